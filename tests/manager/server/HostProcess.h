// Starts and stops the delegation test host (VemoManager.exe beside the
// test program).
#pragma once

#include <windows.h>

#include <string>

namespace zimo::test {

class CHostProcess {
 public:
  ~CHostProcess() { Stop(); }
  // strSettings: the server's limits for this run (DelegationHost.cpp).
  bool Start(const std::wstring& strSettings = L"") {
    const std::wstring strTag = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++m_nStarts);
    const std::wstring strReady = L"ZimoDelegHostReady-" + strTag;
    const std::wstring strStop = L"ZimoDelegHostStop-" + strTag;
    m_hReady = CreateEventW(nullptr, TRUE, FALSE, strReady.c_str());
    m_hStop = CreateEventW(nullptr, TRUE, FALSE, strStop.c_str());
    wchar_t szExe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szExe, MAX_PATH);
    std::wstring strHost(szExe);
    strHost = strHost.substr(0, strHost.find_last_of(L'\\')) + L"\\VemoManager.exe";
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
