// iphlpapi.dll shim: the system's connection table with the owners the
// tests name. The delegation server admits a peer only by the owner of the
// client's end of its connection, and the tests must be able to stand for
// other processes and other accounts on one machine. A test that connects
// announces, under
//   HKCU\Software\ZimoTest\DelegationPeers
// its local port with its process id ("<pid>" or "<pid> foreign" for a
// process of another account; "*" names the process of every connection
// that announced nothing). This shim sets the owner of the client's end of
// each established connection to the delegation port from there (0 when
// nothing is announced), whatever the system reported; the server's end
// gets the process announced as "server", when one is. Whatever reads the
// table (the server's admission, the client's check of its server) then
// runs unchanged. A
// "foreign" owner is given as a process id no process has, which the
// admission refuses as it refuses another account. In the owner-module
// table (Wine reports no creation times) a client end announced with
// "made=<FILETIME>" was made then, and any other client end of the
// delegation port at the time of the read: a connection older than the
// process it names stands for one handed on by a process that ended,
// whose id another process got. Everything else passes to Wine's builtin.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cwchar>
#include <string>

#include "ShimSupport.h"
#include "iphlpapi_passthrough.inc"

extern "C" void* zsimiphlpapi_pt_slots[];

namespace {

constexpr wchar_t kPeerKey[] = L"Software\\ZimoTest\\DelegationPeers";
constexpr USHORT kDelegationPort = 62484;
// No process has this id (ids are multiples of 4).
constexpr DWORD kForeignPid = 0x7FFFFFF1;

using PFN_TABLE = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);
PFN_TABLE g_pfnBuiltin = nullptr;

// A port as the table stores it (network order in the low 16 bits); no
// ws2_32 here, which itself imports this DLL.
USHORT PortOf(DWORD dwPort) { return static_cast<USHORT>(((dwPort & 0xFF) << 8) | ((dwPort >> 8) & 0xFF)); }

// *pullMade (when not null): the announced creation time, 0 when none.
bool ReadAnnouncement(const wchar_t* pszName, DWORD* pdwPid, ULONGLONG* pullMade = nullptr) {
  wchar_t sz[96] = {};
  DWORD cb = sizeof(sz);
  if (RegGetValueW(HKEY_CURRENT_USER, kPeerKey, pszName, RRF_RT_REG_SZ, nullptr, sz, &cb) != ERROR_SUCCESS) {
    return false;
  }
  const DWORD dwPid = static_cast<DWORD>(wcstoul(sz, nullptr, 10));
  if (dwPid == 0) return false;
  *pdwPid = wcsstr(sz, L"foreign") != nullptr ? kForeignPid : dwPid;
  if (pullMade != nullptr) {
    const wchar_t* pszMade = wcsstr(sz, L"made=");
    *pullMade = pszMade != nullptr ? wcstoull(pszMade + 5, nullptr, 10) : 0;
  }
  return true;
}

// The announced owner of a client port, as the system's table names it: at
// once. Every test client announces its port before it connects; a port
// without its own announcement is named by the default, or by nobody. A
// wait for announcements that might still come was no table's behaviour:
// it held every look-up that met a client end announcing nothing (half a
// second for each of a new delegated process's first two looks, the
// client's and the server's), and one that met connections closing (their
// rows still established, their announcements gone) for up to 2 s.
DWORD AnnouncedOwner(USHORT wPort, ULONGLONG* pullMade) {
  DWORD dwPid = 0;
  *pullMade = 0;
  if (ReadAnnouncement(std::to_wstring(wPort).c_str(), &dwPid, pullMade)) return dwPid;
  return ReadAnnouncement(L"*", &dwPid) ? dwPid : 0;
}

}  // namespace

namespace {

// Sets the owners (and, in the owner-module table, the client ends'
// creation times) of the delegation port's established connections.
template <typename Table>
void NameOwners(Table* pTable, bool bCreationTimes) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG ullNow = static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
  for (DWORD i = 0; i < pTable->dwNumEntries; ++i) {
    auto& row = pTable->table[i];
    if (row.dwState != MIB_TCP_STATE_ESTAB) continue;
    DWORD dwServer = 0;
    if (PortOf(row.dwLocalPort) == kDelegationPort && ReadAnnouncement(L"server", &dwServer)) {
      row.dwOwningPid = dwServer;
    }
    if (PortOf(row.dwRemotePort) != kDelegationPort) continue;
    ULONGLONG ullMade = 0;
    row.dwOwningPid = AnnouncedOwner(PortOf(row.dwLocalPort), &ullMade);
    if constexpr (requires { row.liCreateTimestamp; }) {
      if (bCreationTimes) row.liCreateTimestamp.QuadPart = static_cast<LONGLONG>(ullMade != 0 ? ullMade : ullNow);
    }
  }
}

}  // namespace

extern "C" DWORD WINAPI GetExtendedTcpTable(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf,
                                            TCP_TABLE_CLASS eClass, ULONG ulReserved) {
  if (g_pfnBuiltin == nullptr) return ERROR_NOT_SUPPORTED;
  const DWORD dwResult = g_pfnBuiltin(pTcpTable, pdwSize, bOrder, ulAf, eClass, ulReserved);
  if (dwResult != NO_ERROR || pTcpTable == nullptr || ulAf != AF_INET) return dwResult;
  if (eClass == TCP_TABLE_OWNER_PID_ALL || eClass == TCP_TABLE_OWNER_PID_CONNECTIONS) {
    NameOwners(static_cast<MIB_TCPTABLE_OWNER_PID*>(pTcpTable), false);
  } else if (eClass == TCP_TABLE_OWNER_MODULE_ALL || eClass == TCP_TABLE_OWNER_MODULE_CONNECTIONS) {
    NameOwners(static_cast<MIB_TCPTABLE_OWNER_MODULE*>(pTcpTable), true);
  }
  return dwResult;
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    ::DisableThreadLibraryCalls(hInstance);
    HMODULE hBuiltin = zimo::shim::ShimLoadBuiltin(L"iphlpapi.dll", hInstance);
    zimo::shim::ShimBindSlots(hBuiltin, kzsimiphlpapiPassThroughNames, zsimiphlpapi_pt_slots);
    g_pfnBuiltin = zimo::shim::ShimBuiltinProc<PFN_TABLE>(hBuiltin, "GetExtendedTcpTable");
    zimo::shim::ShimPinSelf(hInstance);
  }
  return TRUE;
}
