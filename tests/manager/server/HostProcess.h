// Starts and stops the delegation server's host: the real tray manager
// (VemoManager.exe beside the test program), which starts the server on a
// system whose major version is 10. Wine is told to report Windows 10 to
// the manager. Peers are named to the server's admission through the
// connection table that the iphlpapi shim completes from the test's
// announcements (DelegationTestKit.h).
#pragma once

#include <windows.h>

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
  bool Start() {
    ManagerRunsOnWindows10();
    return m_manager.Start(L"-autorun");
  }
  // The manager's exit code, or STILL_ACTIVE when it did not end in time.
  DWORD Stop() { return m_manager.Stop(); }
  DWORD ProcessId() const { return m_manager.ProcessId(); }

 private:
  CManagerProcess m_manager;
};

}  // namespace zimo::test
