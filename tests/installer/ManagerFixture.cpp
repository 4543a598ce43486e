// Stands in for the tray manager where the installer meets it: one instance
// per session through the session-local instance event, quitting when the
// global exit event is set, nothing else held. Built as VemoManager.exe in
// a folder of its own. Exit status 7 when it quit through the exit event,
// so a test can tell that from a process that was ended. With
// "--no-instance" it is merely a program of the same name: no instance
// event, only the wait.
#include <windows.h>

#include <cwchar>
#include <zimo/CSPUtil.h>
#include <zimo/installer/ManagerControl.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  using namespace zimo::installer;
  constexpr wchar_t kInstance[] = L"C13EE2625535";
  WCHAR wszName[kManagerObjectNameChars] = {};
  // The exit event first, as the manager makes it: one found running can be
  // told to quit.
  FormatManagerExitEventName(kInstance, wszName);
  HANDLE hExit = nullptr;
  if (FAILED(CreateNamedEvent(wszName, &hExit, ECSPEventSignal::AdminsOnly))) return 2;
  HANDLE hInstanceEvent = nullptr;
  if (wcsstr(GetCommandLineW(), L"--no-instance") == nullptr) {
    FormatManagerInstanceEventName(kInstance, wszName);
    hInstanceEvent = CreateEventW(nullptr, FALSE, FALSE, wszName);
    if (hInstanceEvent == nullptr) return 1;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      SetEvent(hInstanceEvent);
      CloseHandle(hInstanceEvent);
      CloseHandle(hExit);
      return 0;
    }
  }
  WaitForSingleObject(hExit, INFINITE);
  CloseHandle(hExit);
  if (hInstanceEvent != nullptr) CloseHandle(hInstanceEvent);
  return 7;
}
