// The window object behind a toolkit host window.
#include <zimo/ui/UiWindow.h>

namespace zimo::ui {

// The user data is cleared first, so messages sent during destruction go to DefWindowProcW and not
// to an object that is being torn down. OnFinalMessage is therefore not called on this path.
CWindowBase::~CWindowBase() {
  if (m_hWnd != nullptr && IsWindow(m_hWnd)) {
    SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
    ::DestroyWindow(m_hWnd);
  }
}

// Registers the class on first use. Returns null if this object already has a window.
HWND CWindowBase::Create(LPCWSTR pszClass, HWND hParent, const RECT& rc, LPCWSTR pszTitle, DWORD dwStyle,
                         DWORD dwExStyle, HINSTANCE hInstance) {
  if (pszClass == nullptr || m_hWnd != nullptr) return nullptr;
  if (hInstance == nullptr) hInstance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  if (!GetClassInfoExW(hInstance, pszClass, &wc)) {
    wc.cbSize = sizeof(wc);
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &CWindowBase::WindowProc;
    wc.hInstance = hInstance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = pszClass;
    // Another thread may register the class after the lookup, and that counts as success.
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
  }
  // Passing this lets WindowProc bind the object during WM_NCCREATE, before this call returns.
  return CreateWindowExW(dwExStyle, pszClass, pszTitle != nullptr ? pszTitle : L"", dwStyle, rc.left, rc.top,
                         rc.right - rc.left, rc.bottom - rc.top, hParent, nullptr, hInstance, this);
}

BOOL CWindowBase::DestroyWindow() {
  if (m_hWnd == nullptr) return FALSE;
  return ::DestroyWindow(m_hWnd);
}

void CWindowBase::OnFinalMessage(HWND) {}

// Messages that arrive before WM_NCCREATE find no object and get default handling.
LRESULT CALLBACK CWindowBase::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  auto* pThis = reinterpret_cast<CWindowBase*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
  if (uMsg == WM_NCCREATE) {
    pThis = static_cast<CWindowBase*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    if (pThis != nullptr) {
      pThis->m_hWnd = hWnd;
      SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pThis));
    }
  }
  if (pThis == nullptr) return DefWindowProcW(hWnd, uMsg, wParam, lParam);
  LRESULT lResult = 0;
  if (!pThis->ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult)) {
    lResult = DefWindowProcW(hWnd, uMsg, wParam, lParam);
  }
  // This is the window's last message. OnFinalMessage may delete the object: m_hWnd is already
  // null, so the destructor will not destroy the window again, and pThis is not used afterwards.
  if (uMsg == WM_NCDESTROY) {
    SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
    pThis->m_hWnd = nullptr;
    pThis->OnFinalMessage(hWnd);
  }
  return lResult;
}

}  // namespace zimo::ui
