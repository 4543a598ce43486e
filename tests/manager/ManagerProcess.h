// Starts and stops the real tray manager (VemoManager.exe beside the test
// program) the way a logon and the installer do: started with a command
// line, ready once its main window exists (the tokens are loaded and their
// certificates registered by then), ended through its global exit event.
#pragma once

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>

namespace zimo::test {

inline constexpr wchar_t kManagerClass[] = L"ATL:0D19DD55.C13EE2625535";
inline constexpr wchar_t kManagerExitEvent[] = L"Global\\EVENT-C13EE2625535-{E949A7DC-8FB3-409B-A9BE-10EA2D711A56}";
inline constexpr wchar_t kManagerInstanceEvent[] = L"EVENT-C13EE2625535-{88BBB646-2EFE-4C07-B41B-595340D31354}";
// The DACL of the exit event as a manager that cannot name the
// administrators as its owner (an ordinary user's) makes it.
inline constexpr wchar_t kOrdinaryUsersExitEventSddl[] =
    L"D:P(A;;0x001F0003;;;SY)(A;;0x001F0003;;;BA)(A;;0x00120000;;;IU)";

// The exit event of the manager running as that process.
inline std::wstring OwnExitEventName(DWORD dwProcessId) {
  return std::wstring(kManagerExitEvent) + L"-" + std::to_wstring(dwProcessId);
}

inline std::wstring ManagerPath() {
  wchar_t szExe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, szExe, MAX_PATH);
  std::wstring str(szExe);
  return str.substr(0, str.find_last_of(L'\\')) + L"\\VemoManager.exe";
}

struct SManagerWindowCount {
  DWORD dwPid;
  int n;
  HWND hLast;
};

inline BOOL CALLBACK CountManagerWindowProc(HWND hWnd, LPARAM lParam) {
  auto* p = reinterpret_cast<SManagerWindowCount*>(lParam);
  wchar_t szClass[64] = {};
  GetClassNameW(hWnd, szClass, 64);
  DWORD dwOwner = 0;
  GetWindowThreadProcessId(hWnd, &dwOwner);
  if (_wcsicmp(szClass, kManagerClass) == 0 && (p->dwPid == 0 || dwOwner == p->dwPid)) {
    ++p->n;
    p->hLast = hWnd;
  }
  return TRUE;
}

// The manager windows of a process (every process when dwPid is 0).
inline int CountManagerWindows(DWORD dwPid, HWND* phLast = nullptr) {
  SManagerWindowCount count{dwPid, 0, nullptr};
  EnumWindows(&CountManagerWindowProc, reinterpret_cast<LPARAM>(&count));
  if (phLast != nullptr) *phLast = count.hLast;
  return count.n;
}

// Runs the manager with a command line and waits for it to end: its exit
// code, or STILL_ACTIVE when it did not end within the bound.
inline DWORD RunManagerToEnd(const std::wstring& strArgs, DWORD dwTimeoutMs = 60000) {
  std::wstring strCommand = L"\"" + ManagerPath() + L"\" " + strArgs;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return static_cast<DWORD>(-1);
  }
  DWORD dwExit = STILL_ACTIVE;
  if (WaitForSingleObject(pi.hProcess, dwTimeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &dwExit);
  else TerminateProcess(pi.hProcess, 99);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return dwExit;
}

class CManagerProcess {
 public:
  ~CManagerProcess() { Stop(); }

  // fnCreated, when given, runs with the new process's id before the
  // process runs its first instruction.
  bool Start(const std::wstring& strArgs = L"-autorun", const std::function<void(DWORD)>& fnCreated = nullptr) {
    std::wstring strCommand = L"\"" + ManagerPath() + L"\" " + strArgs;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    if (!CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, fnCreated ? CREATE_SUSPENDED : 0, nullptr,
                        nullptr, &si, &m_info)) {
      return false;
    }
    if (fnCreated) {
      fnCreated(m_info.dwProcessId);
      ResumeThread(m_info.hThread);
    }
    const ULONGLONG ullEnd = GetTickCount64() + 120000;
    while (GetTickCount64() < ullEnd) {
      // The window comes once the tokens are loaded; the exit event exists
      // from the start of the process, so Stop() reaches it at any time.
      if (CountManagerWindows(m_info.dwProcessId, &m_hWnd) > 0) return true;
      if (WaitForSingleObject(m_info.hProcess, 50) == WAIT_OBJECT_0) {
        GetExitCodeProcess(m_info.hProcess, &m_dwExit);
        std::fprintf(stderr, "the manager ended before its window came, code 0x%08lx\n",
                     static_cast<unsigned long>(m_dwExit));
        return false;
      }
    }
    std::fprintf(stderr, "no manager window within the bound\n");
    return false;
  }

  // Sets the exit event as the installer does and waits for the end: the
  // exit code, or STILL_ACTIVE when it did not end in time.
  DWORD Stop(DWORD dwTimeoutMs = 60000) {
    if (m_info.hProcess == nullptr) return m_dwExit;
    HANDLE hExit = OpenEventW(EVENT_MODIFY_STATE, FALSE, kManagerExitEvent);
    if (hExit != nullptr) SetEvent(hExit);
    if (WaitForSingleObject(m_info.hProcess, dwTimeoutMs) != WAIT_OBJECT_0) TerminateProcess(m_info.hProcess, 99);
    // Cleared as the installer clears it before it starts a manager again:
    // the event is manual-reset and outlives the manager while a handle is
    // open, and the next manager would take the request as its own.
    if (hExit != nullptr) {
      ResetEvent(hExit);
      CloseHandle(hExit);
    }
    GetExitCodeProcess(m_info.hProcess, &m_dwExit);
    CloseHandle(m_info.hProcess);
    CloseHandle(m_info.hThread);
    m_info = PROCESS_INFORMATION{};
    m_hWnd = nullptr;
    return m_dwExit;
  }

  DWORD ProcessId() const { return m_info.dwProcessId; }
  HANDLE Process() const { return m_info.hProcess; }
  HWND Window() const { return m_hWnd; }

 private:
  PROCESS_INFORMATION m_info{};
  HWND m_hWnd = nullptr;
  DWORD m_dwExit = 0;
};

}  // namespace zimo::test
