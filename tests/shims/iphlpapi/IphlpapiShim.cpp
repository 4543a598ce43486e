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
// whose id another process got. Where "server" is announced, the owner
// tables are made from the host's own rows (Z:\proc\net\tcp) and the
// announcements, every other connection owned by nobody, rather than from
// Wine's, which names each row's owner by walking every process's handles.
// Everything else passes to Wine's builtin.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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

// The announcements as one read of the key finds them: name to value.
using CAnnouncements = std::map<std::wstring, std::wstring>;

CAnnouncements ReadAnnouncements() {
  CAnnouncements announcements;
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kPeerKey, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) return announcements;
  for (DWORD i = 0;; ++i) {
    wchar_t szName[64] = {};
    wchar_t szValue[96] = {};
    DWORD cchName = static_cast<DWORD>(std::size(szName));
    DWORD cbValue = sizeof(szValue) - sizeof(wchar_t);
    DWORD dwType = 0;
    const LSTATUS status = RegEnumValueW(hKey, i, szName, &cchName, nullptr, &dwType,
                                         reinterpret_cast<BYTE*>(szValue), &cbValue);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_SUCCESS && dwType == REG_SZ) announcements[szName] = szValue;
  }
  RegCloseKey(hKey);
  return announcements;
}

// The process an announcement names (0: none, or a broken one); *pullMade
// (when not null): the announced creation time, 0 when none. One the
// enumeration did not see is read on its own: values deleted while the key
// is enumerated shift the others' indexes, and the enumeration skips some.
DWORD AnnouncedPid(const CAnnouncements& announcements, const std::wstring& strName, ULONGLONG* pullMade = nullptr) {
  if (pullMade != nullptr) *pullMade = 0;
  std::wstring strValue;
  if (const auto it = announcements.find(strName); it != announcements.end()) {
    strValue = it->second;
  } else {
    wchar_t sz[96] = {};
    DWORD cb = sizeof(sz) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_CURRENT_USER, kPeerKey, strName.c_str(), RRF_RT_REG_SZ, nullptr, sz, &cb) != ERROR_SUCCESS) {
      return 0;
    }
    strValue = sz;
  }
  const DWORD dwPid = static_cast<DWORD>(wcstoul(strValue.c_str(), nullptr, 10));
  if (dwPid == 0) return 0;
  if (pullMade != nullptr) {
    const wchar_t* pszMade = wcsstr(strValue.c_str(), L"made=");
    *pullMade = pszMade != nullptr ? wcstoull(pszMade + 5, nullptr, 10) : 0;
  }
  return wcsstr(strValue.c_str(), L"foreign") != nullptr ? kForeignPid : dwPid;
}

// The announced owner of a client port, as the system's table names it: at
// once. Every test client announces its port before it connects; a port
// without its own announcement is named by the default, or by nobody. A
// wait for announcements that might still come was no table's behaviour:
// it held every look-up that met a client end announcing nothing (half a
// second for each of a new delegated process's first two looks, the
// client's and the server's), and one that met connections closing (their
// rows still established, their announcements gone) for up to 2 s.
DWORD AnnouncedOwner(const CAnnouncements& announcements, USHORT wPort, ULONGLONG* pullMade) {
  if (const DWORD dwPid = AnnouncedPid(announcements, std::to_wstring(wPort), pullMade); dwPid != 0) return dwPid;
  return AnnouncedPid(announcements, L"*");
}

}  // namespace

namespace {

// Sets the owners (and, in the owner-module table, the client ends'
// creation times) of the delegation port's established connections.
template <typename Table>
void NameOwners(Table* pTable, bool bCreationTimes) {
  const CAnnouncements announcements = ReadAnnouncements();
  const DWORD dwServer = AnnouncedPid(announcements, L"server");
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG ullNow = static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
  for (DWORD i = 0; i < pTable->dwNumEntries; ++i) {
    auto& row = pTable->table[i];
    if (row.dwState != MIB_TCP_STATE_ESTAB) continue;
    if (PortOf(row.dwLocalPort) == kDelegationPort && dwServer != 0) row.dwOwningPid = dwServer;
    if (PortOf(row.dwRemotePort) != kDelegationPort) continue;
    ULONGLONG ullMade = 0;
    row.dwOwningPid = AnnouncedOwner(announcements, PortOf(row.dwLocalPort), &ullMade);
    if constexpr (requires { row.liCreateTimestamp; }) {
      if (bCreationTimes) row.liCreateTimestamp.QuadPart = static_cast<LONGLONG>(ullMade != 0 ? ullMade : ullNow);
    }
  }
}

// The host's own table of IPv4 connections (Wine's sockets are the
// host's), as rows without owners; false when it cannot be read.
bool ReadHostRows(bool bListeners, std::vector<MIB_TCPROW>* pRows) {
  HANDLE hFile = CreateFileW(L"Z:\\proc\\net\\tcp", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return false;
  std::string strTable;
  char rgch[16384];
  DWORD cbRead = 0;
  while (ReadFile(hFile, rgch, sizeof(rgch), &cbRead, nullptr) && cbRead != 0) strTable.append(rgch, cbRead);
  CloseHandle(hFile);
  // The kernel's states, 1 to 11, as the table's.
  static constexpr DWORD kStates[] = {0,
                                      MIB_TCP_STATE_ESTAB,
                                      MIB_TCP_STATE_SYN_SENT,
                                      MIB_TCP_STATE_SYN_RCVD,
                                      MIB_TCP_STATE_FIN_WAIT1,
                                      MIB_TCP_STATE_FIN_WAIT2,
                                      MIB_TCP_STATE_TIME_WAIT,
                                      MIB_TCP_STATE_CLOSED,
                                      MIB_TCP_STATE_CLOSE_WAIT,
                                      MIB_TCP_STATE_LAST_ACK,
                                      MIB_TCP_STATE_LISTEN,
                                      MIB_TCP_STATE_CLOSING};
  pRows->clear();
  std::size_t ib = strTable.find('\n');  // past the heading
  if (ib == std::string::npos) return false;
  while (ib < strTable.size()) {
    const std::size_t ibEnd = std::min(strTable.find('\n', ib + 1), strTable.size());
    const std::string strLine = strTable.substr(ib + 1, ibEnd - ib - 1);
    ib = ibEnd;
    unsigned uSlot = 0, uLocalAddr = 0, uLocalPort = 0, uRemoteAddr = 0, uRemotePort = 0, uState = 0;
    // "sl: local_address:port rem_address:port st ...": the addresses as the
    // kernel holds them (network order), the ports in host order.
    if (std::sscanf(strLine.c_str(), " %u: %x:%x %x:%x %x", &uSlot, &uLocalAddr, &uLocalPort, &uRemoteAddr,
                    &uRemotePort, &uState) != 6 ||
        uState >= std::size(kStates) || kStates[uState] == 0) {
      continue;
    }
    if (!bListeners && kStates[uState] == MIB_TCP_STATE_LISTEN) continue;
    MIB_TCPROW row{};
    row.dwState = kStates[uState];
    row.dwLocalAddr = uLocalAddr;
    row.dwLocalPort = PortOf(uLocalPort);
    row.dwRemoteAddr = uRemoteAddr;
    row.dwRemotePort = kStates[uState] == MIB_TCP_STATE_LISTEN ? 0 : PortOf(uRemotePort);
    pRows->push_back(row);
  }
  return true;
}

// The owner table of class Table from the host's rows: the delegation
// port's ends named from the announcements (NameOwners), every other row
// owned by nobody. Sizes as the system answers them.
template <typename Table>
DWORD OwnerTableFromHost(const std::vector<MIB_TCPROW>& rows, PVOID pTcpTable, PDWORD pdwSize, bool bCreationTimes) {
  using Row = std::remove_reference_t<decltype(std::declval<Table>().table[0])>;
  const DWORD cbNeeded = static_cast<DWORD>(offsetof(Table, table) + std::max<std::size_t>(rows.size(), 1) * sizeof(Row));
  if (pTcpTable == nullptr || *pdwSize < cbNeeded) {
    *pdwSize = cbNeeded;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  auto* pTable = static_cast<Table*>(pTcpTable);
  std::memset(pTable, 0, cbNeeded);
  pTable->dwNumEntries = static_cast<DWORD>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row& row = pTable->table[i];
    row.dwState = rows[i].dwState;
    row.dwLocalAddr = rows[i].dwLocalAddr;
    row.dwLocalPort = rows[i].dwLocalPort;
    row.dwRemoteAddr = rows[i].dwRemoteAddr;
    row.dwRemotePort = rows[i].dwRemotePort;
  }
  NameOwners(pTable, bCreationTimes);
  return NO_ERROR;
}

}  // namespace

extern "C" DWORD WINAPI GetExtendedTcpTable(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf,
                                            TCP_TABLE_CLASS eClass, ULONG ulReserved) {
  if (g_pfnBuiltin == nullptr) return ERROR_NOT_SUPPORTED;
  const bool bPidClass = eClass == TCP_TABLE_OWNER_PID_ALL || eClass == TCP_TABLE_OWNER_PID_CONNECTIONS;
  const bool bModuleClass = eClass == TCP_TABLE_OWNER_MODULE_ALL || eClass == TCP_TABLE_OWNER_MODULE_CONNECTIONS;
  // Wine names each row's owner by a walk of every process's handles, per
  // row: with a few hundred connections a read took seconds, where the
  // system's table answers at once, and the delegation server's look-ups
  // measured Wine's walk. Where the server's owner is announced, every
  // owner the tests rely on comes from the announcements: the table is
  // made from the host's own rows, other connections owned by nobody.
  if (ulAf == AF_INET && (bPidClass || bModuleClass) && pdwSize != nullptr &&
      AnnouncedPid(CAnnouncements{}, L"server") != 0) {
    std::vector<MIB_TCPROW> rows;
    const bool bListeners = eClass == TCP_TABLE_OWNER_PID_ALL || eClass == TCP_TABLE_OWNER_MODULE_ALL;
    if (ReadHostRows(bListeners, &rows)) {
      if (bOrder) {
        std::sort(rows.begin(), rows.end(), [](const MIB_TCPROW& a, const MIB_TCPROW& b) {
          return std::tie(a.dwLocalAddr, a.dwLocalPort, a.dwRemoteAddr, a.dwRemotePort) <
                 std::tie(b.dwLocalAddr, b.dwLocalPort, b.dwRemoteAddr, b.dwRemotePort);
        });
      }
      return bPidClass ? OwnerTableFromHost<MIB_TCPTABLE_OWNER_PID>(rows, pTcpTable, pdwSize, false)
                       : OwnerTableFromHost<MIB_TCPTABLE_OWNER_MODULE>(rows, pTcpTable, pdwSize, true);
    }
  }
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
