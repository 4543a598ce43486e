// Waiting in tests that own windows: the thread keeps dispatching its
// messages (sent ones included) while it waits, so windows of other threads
// and processes that send to it are never blocked by the test itself.
#pragma once

#include <windows.h>

namespace zimo::test {

// Waits for hObject while dispatching this thread's messages; false when
// the bound passed.
inline bool PumpUntilSignalled(HANDLE hObject, DWORD dwBoundMs) {
  const ULONGLONG ullEnd = GetTickCount64() + dwBoundMs;
  for (;;) {
    const ULONGLONG ullNow = GetTickCount64();
    if (ullNow >= ullEnd) return false;
    const DWORD dwWait =
        MsgWaitForMultipleObjects(1, &hObject, FALSE, static_cast<DWORD>(ullEnd - ullNow), QS_ALLINPUT);
    if (dwWait == WAIT_OBJECT_0) return true;
    if (dwWait != WAIT_OBJECT_0 + 1) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

}  // namespace zimo::test
