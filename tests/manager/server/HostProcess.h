// Starts and stops the delegation server's host: the real tray manager
// (VemoManager.exe beside the test program), which starts the server on a
// system whose major version is 10. Wine is told to report Windows 10 to
// the manager. Peers are named to the server's admission through the
// connection table that the iphlpapi shim completes from the test's
// announcements (DelegationTestKit.h).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "../ManagerProcess.h"

namespace zimo::test {

// Wine reports the version of its per-program setting to the manager.
inline void ManagerRunsOnWindows10() {
  RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\VemoManager.exe", L"Version", REG_SZ, L"win10",
                  sizeof(L"win10"));
}

class CHostProcess {
 public:
  ~CHostProcess() { Stop(); }
  // fnCreated: as CManagerProcess::Start.
  bool Start(const std::function<void(DWORD)>& fnCreated = nullptr) {
    ManagerRunsOnWindows10();
    return m_manager.Start(L"-autorun", fnCreated);
  }
  // The manager's exit code, or STILL_ACTIVE when it did not end in time.
  DWORD Stop() { return m_manager.Stop(); }
  DWORD ProcessId() const { return m_manager.ProcessId(); }

 private:
  CManagerProcess m_manager;
};

// The server alone in a host of the tests' own (DelegationHost.cpp), for
// the byte-level tests: it takes the server's limits for a run and scans
// its own trace for the token's PIN (exit code 5 on a finding).
class CTestHostProcess {
 public:
  ~CTestHostProcess() { Stop(); }
  // strSettings: the server's limits and resolver for this run (DelegationHost.cpp).
  bool Start(const std::wstring& strSettings = L"") {
    const std::wstring strTag = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++m_nStarts);
    const std::wstring strReady = L"ZimoDelegHostReady-" + strTag;
    const std::wstring strStop = L"ZimoDelegHostStop-" + strTag;
    m_hReady = CreateEventW(nullptr, TRUE, FALSE, strReady.c_str());
    m_hStop = CreateEventW(nullptr, TRUE, FALSE, strStop.c_str());
    wchar_t szExe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szExe, MAX_PATH);
    std::wstring strHost(szExe);
    strHost = strHost.substr(0, strHost.find_last_of(L'\\')) + L"\\DelegationHost.exe";
    std::wstring strCommand = L"\"" + strHost + L"\" " + strReady + L" " + strStop + L" " + strSettings;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    if (!CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &m_info)) {
      return false;
    }
    HANDLE rgWait[] = {m_hReady, m_info.hProcess};
    return WaitForMultipleObjects(2, rgWait, FALSE, 60000) == WAIT_OBJECT_0;
  }
  // The host's exit code, or STILL_ACTIVE when it did not end in time.
  DWORD Stop() {
    DWORD dwExit = 0;
    if (m_info.hProcess != nullptr) {
      SetEvent(m_hStop);
      if (WaitForSingleObject(m_info.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(m_info.hProcess, 99);
      GetExitCodeProcess(m_info.hProcess, &dwExit);
      CloseHandle(m_info.hProcess);
      CloseHandle(m_info.hThread);
      m_info = PROCESS_INFORMATION{};
    }
    for (HANDLE* ph : {&m_hReady, &m_hStop}) {
      if (*ph != nullptr) CloseHandle(*ph);
      *ph = nullptr;
    }
    return dwExit;
  }
  DWORD ProcessId() const { return m_info.dwProcessId; }

 private:
  PROCESS_INFORMATION m_info{};
  HANDLE m_hReady = nullptr;
  HANDLE m_hStop = nullptr;
  int m_nStarts = 0;
};

}  // namespace zimo::test
