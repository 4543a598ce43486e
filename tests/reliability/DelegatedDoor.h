// The delegated door: the CSP in a process put in delegated mode for real
// (its probe name taken by an object of another type before the provider
// loads, on a system that reports Windows 10), which reaches the tokens
// through the manager's delegation server in the real tray manager. The
// server admits a connection by the owner of the client's end, which the
// iphlpapi shim reads from the tests' announcements (tests/manager/server):
// a delegated worker is announced as the owner of every connection that
// announces nothing while its threads connect, so they are started one
// after the other.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPUtil.h>

#include <cwchar>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../manager/server/DelegationTestKit.h"
#include "../manager/server/HostProcess.h"
#include "RelWorkers.h"

namespace zimo::test {

inline constexpr char kDelegatedDoor[] = "deleg";

// The name the provider's namespace probe creates for a process's loading
// thread; taken by another object, the provider runs delegated.
inline std::wstring DelegationProbeName(DWORD dwPid, DWORD dwTid) {
  wchar_t sz[128];
  std::swprintf(sz, 128, L"Global\\EVENT-%ls-%04X-%04X", CSP_CONFIG_INSTANCE_ID, dwPid, dwTid);
  return sz;
}

// Wine reports the version of its per-program setting to this program.
inline std::wstring ProgramAppDefaultsKey() {
  wchar_t szExe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, szExe, MAX_PATH);
  const wchar_t* pszName = wcsrchr(szExe, L'\\') != nullptr ? wcsrchr(szExe, L'\\') + 1 : szExe;
  return std::wstring(L"Software\\Wine\\AppDefaults\\") + pszName;
}

// The manager with its delegation server, for the length of a test: the
// installed manager recorded as the installer does, this program's workers
// on Windows 10 (the provider delegates there only), the announcements
// cleared before and after.
class CDelegationManager {
 public:
  bool Start() {
    ClearAnnouncements();
    wchar_t szExe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szExe, MAX_PATH);
    std::wstring strManager(szExe);
    strManager = strManager.substr(0, strManager.find_last_of(L'\\') + 1) + L"VemoManager.exe";
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, CSP_MANAGER_SETTINGS_KEY, CSP_MANAGER_IMAGE_PATH_VALUE, REG_SZ,
                    strManager.c_str(), static_cast<DWORD>((strManager.size() + 1) * sizeof(wchar_t)));
    RegSetKeyValueW(HKEY_CURRENT_USER, ProgramAppDefaultsKey().c_str(), L"Version", REG_SZ, L"win10",
                    sizeof(L"win10"));
    return StartHost();
  }
  // Stopped and started again, the announcements of the workers kept: the
  // stopped manager's exit code, STILL_ACTIVE when it did not end in time,
  // or 0xFFFFFFFF when the new one did not start.
  DWORD Restart() {
    const DWORD dwExit = m_host.Stop();
    return StartHost() ? dwExit : 0xFFFFFFFFu;
  }
  // The manager's exit code.
  DWORD Stop() {
    const DWORD dwExit = m_host.Stop();
    RegDeleteKeyValueW(HKEY_CURRENT_USER, ProgramAppDefaultsKey().c_str(), L"Version");
    ClearAnnouncements();
    return dwExit;
  }
  ~CDelegationManager() { Stop(); }
  DWORD ProcessId() const { return m_host.ProcessId(); }

 private:
  // The provider in a delegated worker checks that the server's end of its
  // connection is the installed manager's: announced before the manager
  // runs, so that no client finds the ended one's there.
  bool StartHost() {
    return m_host.Start([](DWORD dwPid) { AnnounceServer(dwPid); });
  }
  CHostProcess m_host;
};

// A delegated worker, started suspended so that its probe name is taken
// before its provider loads. Announced as the owner of unannounced
// connections until the next one is started.
class CDelegatedWorker {
 public:
  CDelegatedWorker(const std::string& strJob, const char* pszFilter) {
    PROCESS_INFORMATION info{};
    if (!StartWorkerProcess(kRelWorkerVariable, strJob, pszFilter, CREATE_SUSPENDED, &info)) return;
    m_hSquatter = CreateEventW(nullptr, TRUE, FALSE, DelegationProbeName(info.dwProcessId, info.dwThreadId).c_str());
    AnnounceDefault(info.dwProcessId);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    m_hProcess = info.hProcess;
  }
  ~CDelegatedWorker() {
    if (m_hSquatter != nullptr) CloseHandle(m_hSquatter);
  }
  CDelegatedWorker(const CDelegatedWorker&) = delete;
  CDelegatedWorker& operator=(const CDelegatedWorker&) = delete;

  // The process handle, handed over to the caller; null when it did not start.
  HANDLE TakeProcess() {
    HANDLE h = m_hProcess;
    m_hProcess = nullptr;
    return h;
  }

 private:
  HANDLE m_hProcess = nullptr;
  HANDLE m_hSquatter = nullptr;
};

// What a delegated call answers when the manager's server went away or
// came back as a new process: the reply cut short (ERROR_BUSY, also as its
// HRESULT), no connection to be had (refused, or none stored), or a handle
// of the server that ended, which the new one does not know.
inline bool IsServerGoneCode(DWORD dwCode) {
  constexpr DWORD kCodes[] = {170, 0x800700AAu, 10061, 0x8007274Du, 1229, 0x800704CDu, 10053,
                              0x80072745u, 10054, 0x80072746u, 87};
  for (const DWORD dw : kCodes) {
    if (dw == dwCode) return true;
  }
  return false;
}

// A raw request of process dwPid to the server (the connection announced
// as that process's): the reply's status and its first item's value, or
// 0xFFFFFFFF for both when no whole reply came.
struct SRawAnswer {
  std::uint32_t uStatus = 0xFFFFFFFF;
  std::uint32_t uValue = 0xFFFFFFFF;
};
inline SRawAnswer RawExchange(DWORD dwPid, const zimo::csp::wire::CMessageWriter& request) {
  namespace wire = zimo::csp::wire;
  SRawAnswer answer;
  CRawConnection connection(dwPid);
  if (!connection.Connected() || !connection.Send(request.Bytes())) return answer;
  const wire::SOperation* op = wire::FindOperation(wire::LoadWord(request.Bytes().data()));
  const std::string_view kinds = op != nullptr ? op->reply : "";
  const auto bytes = connection.Reply(kinds, 30000);
  if (bytes.size() < 8) return answer;
  answer.uStatus = wire::LoadWord(bytes.data() + 4);
  const auto items = wire::ReadItems(std::span(bytes).subspan(8), kinds, wire::EReadMode::Lenient, true);
  if (items.eResult == wire::EParse::Complete && !kinds.empty()) answer.uValue = items.items[0].uValue;
  return answer;
}
// A verification context of process dwPid; 0 when none was had.
inline std::uint32_t RawAcquireVerifyContext(DWORD dwPid) {
  zimo::csp::wire::CMessageWriter request(0x10);
  request.Buffer(nullptr, 0);
  request.Dword(CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
  const SRawAnswer answer = RawExchange(dwPid, request);
  return answer.uStatus == 0 ? answer.uValue : 0;
}
// The status of random bytes asked for through context uProv by process dwPid.
inline std::uint32_t RawGenRandomStatus(DWORD dwPid, std::uint32_t uProv) {
  zimo::csp::wire::CMessageWriter request(0x50);
  request.Dword(uProv);
  request.Dword(8);
  return RawExchange(dwPid, request).uStatus;
}

// Established connections to the server's port on this machine (the
// client ends): a delegated worker's threads each hold one once they made a
// call.
inline int DelegationConnections() {
  ULONG cb = 0;
  GetTcpTable(nullptr, &cb, FALSE);
  std::vector<BYTE> buffer(cb + 1024);
  cb = static_cast<ULONG>(buffer.size());
  if (GetTcpTable(reinterpret_cast<PMIB_TCPTABLE>(buffer.data()), &cb, FALSE) != NO_ERROR) return 0;
  const auto* pTable = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
  int n = 0;
  for (DWORD i = 0; i < pTable->dwNumEntries; ++i) {
    const MIB_TCPROW& row = pTable->table[i];
    if (row.dwState == MIB_TCP_STATE_ESTAB && ntohs(static_cast<u_short>(row.dwRemotePort)) == zimo::csp::wire::kServerPort) ++n;
  }
  return n;
}

// In the worker: whether the provider of this process runs delegated (the
// probe name is another object's, and the system reports Windows 10).
inline bool ThisProcessDelegates() {
  // The version as the provider reads it (the platform's own, which no
  // compatibility setting of the program lowers).
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (FAILED(GetOSVersion(&version))) return false;
  HANDLE hProbe = OpenEventW(SYNCHRONIZE, FALSE, DelegationProbeName(GetCurrentProcessId(), GetCurrentThreadId()).c_str());
  if (hProbe != nullptr) CloseHandle(hProbe);
  return version.dwMajorVersion == 10 && hProbe != nullptr;
}

}  // namespace zimo::test
