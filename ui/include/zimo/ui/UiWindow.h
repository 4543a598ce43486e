// The small window layer the toolkit's hosts stand on: a window object bound
// to its HWND, a message map kept as a table of handlers, and a class
// registered once per name. The toolkit's elements have no windows; only the
// window that carries a tree (a dialog, a drop-down popup, a test host) is
// one of these.
#pragma once

#include <windows.h>

#include <algorithm>
#include <span>

namespace zimo::ui {

// One entry of a message map: messages uFirst..uLast go to the handler.
// The handler sets bHandled to FALSE to let the default procedure run too.
template <class T>
struct SMessageEntry {
  UINT uFirst;
  UINT uLast;
  LRESULT (T::*pfnHandler)(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
};

class CWindowBase {
 public:
  CWindowBase() = default;
  virtual ~CWindowBase();
  CWindowBase(const CWindowBase&) = delete;
  CWindowBase& operator=(const CWindowBase&) = delete;

  // Registers pszClass (once per process) and creates the window; the
  // object receives every message from WM_NCCREATE on. nullptr on failure.
  HWND Create(LPCWSTR pszClass, HWND hParent, const RECT& rc, LPCWSTR pszTitle, DWORD dwStyle, DWORD dwExStyle,
              HINSTANCE hInstance = nullptr);
  BOOL DestroyWindow();
  HWND Handle() const { return m_hWnd; }

  // The message map's dispatcher; answers TRUE when a handler took it.
  virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult) = 0;
  // Called after WM_NCDESTROY, when the handle is no longer valid.
  virtual void OnFinalMessage(HWND hWnd);

 protected:
  HWND m_hWnd = nullptr;

 private:
  static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
};

// Walks a message map: the first entry whose range holds the message and
// whose handler leaves bHandled TRUE answers it.
template <class T>
BOOL DispatchMessageMap(T* pThis, std::span<const SMessageEntry<T>> map, UINT uMsg, WPARAM wParam, LPARAM lParam,
                        LRESULT& lResult) {
  for (const auto& entry : map) {
    if (uMsg < entry.uFirst || uMsg > entry.uLast) continue;
    BOOL bHandled = TRUE;
    const LRESULT r = (pThis->*entry.pfnHandler)(uMsg, wParam, lParam, bHandled);
    if (bHandled) {
      lResult = r;
      return TRUE;
    }
  }
  return FALSE;
}

// Runs the calling thread's messages until the predicate holds or the bound
// passes; FALSE on the bound or on WM_QUIT.
template <class Pred>
BOOL PumpMessagesUntil(Pred pred, DWORD dwBoundMs) {
  const ULONGLONG ullEnd = GetTickCount64() + dwBoundMs;
  while (!pred()) {
    const ULONGLONG ullNow = GetTickCount64();
    if (ullNow >= ullEnd) return FALSE;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(ullEnd - ullNow, 10)),
                              QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return FALSE;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return TRUE;
}

}  // namespace zimo::ui
