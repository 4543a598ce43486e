#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/SoftCrypto.h>
#include <zimo/pkcs11/P11Dialogs.h>
#include <zimo/pkcs11/P11Resources.h>

// GDI+ needs the COM declarations and min/max in scope.
#include <objbase.h>
#include <algorithm>
using std::max;
using std::min;
#include <gdiplus.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr HRESULT kCancelled = static_cast<HRESULT>(0x8010006Eu);
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x8010000Au);
constexpr HRESULT kWaitCancelled = static_cast<HRESULT>(0x8000F322u);
constexpr HRESULT kWaitTimeout = static_cast<HRESULT>(0x8000F323u);
constexpr UINT_PTR kHookTimer = 1;
constexpr UINT_PTR kCountdownTimer = 1;
constexpr wchar_t kFontFace[] = L"\x5FAE\x8F6F\x96C5\x9ED1";  // 微软雅黑

// The edit that the low-level hook of this thread serves. The hook runs on
// the thread that installed it, which runs the dialog's modal loop, so each
// dialog thread has its own target.
thread_local CPasswordEdit* t_pHookTarget = nullptr;

HFONT MakeFont(int nHeight, int nWeight, bool bUnderline) {
  return CreateFontW(nHeight, -7, 0, 0, nWeight, FALSE, bUnderline ? TRUE : FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_STRING_PRECIS, CLIP_CHARACTER_PRECIS, DEFAULT_QUALITY, 0, kFontFace);
}

void SetString(HMODULE hModule, HWND hDlg, int nId, UINT uString) {
  wchar_t sz[260] = {};
  LoadStringW(hModule, uString, sz, 260);
  SetDlgItemTextW(hDlg, nId, sz);
}

// Centres a window on the work area of its monitor.
void CenterOnWorkArea(HWND hWnd) {
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (!GetMonitorInfoW(MonitorFromWindow(hWnd, MONITOR_DEFAULTTONEAREST), &mi)) return;
  RECT rc{};
  GetWindowRect(hWnd, &rc);
  const int x = mi.rcWork.left + ((mi.rcWork.right - mi.rcWork.left) - (rc.right - rc.left)) / 2;
  const int y = mi.rcWork.top + ((mi.rcWork.bottom - mi.rcWork.top) - (rc.bottom - rc.top)) / 2;
  SetWindowPos(hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// A static control that paints an image at its top-left corner at the
// image's own size.
LRESULT CALLBACK ImageStaticProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  auto* const pImage = reinterpret_cast<Gdiplus::Image*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
  const auto pfnOld = reinterpret_cast<WNDPROC>(GetPropW(hWnd, L"ZimoP11OldProc"));
  switch (uMsg) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(hWnd, &ps);
      RECT rc{};
      GetClientRect(hWnd, &rc);
      FillRect(hdc, &rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      if (pImage != nullptr) {
        Gdiplus::Graphics graphics(hdc);
        const INT iw = static_cast<INT>(pImage->GetWidth());
        const INT ih = static_cast<INT>(pImage->GetHeight());
        if ((GetWindowLongW(hWnd, GWL_STYLE) & SS_CENTERIMAGE) != 0 && iw > 0 && ih > 0) {
          // A picture area: the image fitted into the control, centred.
          const INT cw = rc.right - rc.left, ch = rc.bottom - rc.top;
          const double dScale = std::min({1.0, static_cast<double>(cw) / iw, static_cast<double>(ch) / ih});
          const INT w = static_cast<INT>(iw * dScale), h = static_cast<INT>(ih * dScale);
          graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
          graphics.DrawImage(pImage, (cw - w) / 2, (ch - h) / 2, w, h);
        } else {
          // A banner: at its own size from the top-left corner.
          graphics.DrawImage(pImage, 0, 0, iw, ih);
        }
      }
      EndPaint(hWnd, &ps);
      return 0;
    }
    case WM_NCDESTROY:
      RemovePropW(hWnd, L"ZimoP11OldProc");
      SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(pfnOld));
      break;
    default:
      break;
  }
  return CallWindowProcW(pfnOld, hWnd, uMsg, wParam, lParam);
}

void AttachImageStatic(HWND hStatic, Gdiplus::Image* pImage) {
  if (hStatic == nullptr) return;
  SetWindowLongPtrW(hStatic, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pImage));
  const auto pfnOld = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(hStatic, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ImageStaticProc)));
  SetPropW(hStatic, L"ZimoP11OldProc", reinterpret_cast<HANDLE>(pfnOld));
  InvalidateRect(hStatic, nullptr, TRUE);
}

// Unshifted character to shifted one, US layout.
struct SShiftRow {
  wchar_t c;
  wchar_t shifted;
};
constexpr SShiftRow kShiftRows[] = {
    {0x27, 0x22}, {0x2C, 0x3C}, {0x2D, 0x5F}, {0x2E, 0x3E}, {0x2F, 0x3F}, {0x30, 0x29}, {0x31, 0x21},
    {0x32, 0x40}, {0x33, 0x23}, {0x34, 0x24}, {0x35, 0x25}, {0x36, 0x5E}, {0x37, 0x26}, {0x38, 0x2A},
    {0x39, 0x28}, {0x3B, 0x3A}, {0x3D, 0x2B}, {0x5B, 0x7B}, {0x5C, 0x7C}, {0x5D, 0x7D}, {0x60, 0x7E},
};

// Modifiers pass, whether the hook sees them as the generic or the left and
// right keys, so that Shift, Caps Lock and Ctrl keep their state.
bool IsPassOnKey(DWORD vk) {
  return vk == VK_TAB || vk == VK_RETURN || vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU || vk == VK_CAPITAL ||
         vk == VK_LWIN || vk == VK_RWIN || (vk >= 0xA0 && vk <= 0xA5);
}

bool IsCharacterKey(DWORD vk) {
  return (vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5A) || (vk >= 0x60 && vk <= 0x69) ||
         (vk >= 0xBA && vk <= 0xC0) || (vk >= 0xDB && vk <= 0xDF);
}

bool KeyDown(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

}  // namespace

wchar_t CharFromKeyState(wchar_t c, bool bShift, bool bCapsLock) {
  const bool bLetter = c >= L'A' && c <= L'Z';
  if (bShift) {
    for (const SShiftRow& row : kShiftRows) {
      if (row.c == c) return row.shifted;
    }
    return bCapsLock ? static_cast<wchar_t>(c | 0x20) : c;
  }
  return (bLetter && !bCapsLock) ? static_cast<wchar_t>(c | 0x20) : c;
}

wchar_t GetCharFromKey(UINT vk) {
  // The keypad digits have no character in the key map; they type digits.
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) return static_cast<wchar_t>(L'0' + (vk - VK_NUMPAD0));
  const auto c = static_cast<wchar_t>(MapVirtualKeyW(vk, MAPVK_VK_TO_CHAR) & 0xFFFF);
  const bool bShift = KeyDown(VK_SHIFT) || KeyDown(VK_LSHIFT) || KeyDown(VK_RSHIFT);
  const bool bCaps = (GetKeyState(VK_CAPITAL) & 1) != 0;
  return CharFromKeyState(c, bShift, bCaps);
}

// ---------------------------------------------------------------- CPasswordEdit

CPasswordEdit::~CPasswordEdit() {
  RemoveHook();
  if (m_hEdit != nullptr && IsWindow(m_hEdit) && m_pfnOldProc != nullptr) {
    SetWindowLongPtrW(m_hEdit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnOldProc));
    KillTimer(m_hEdit, kHookTimer);
  }
}

bool CPasswordEdit::Attach(HWND hEdit) {
  static const wchar_t* const kFn = L"CPasswordEdit::Initialize";
  m_hEdit = hEdit;
  m_nCount = 0;
  ZiSecureZero(m_masked.data(), m_masked.size());
  BYTE rgbRandom[kMaxChars] = {};
  if (SoftCrypto::GenRand(kMaxChars, rgbRandom, TRUE) != S_OK) {
    EnableWindow(hEdit, FALSE);
    zimo::Fail(kFn, L"!m_lpbyRandomNumber", E_OUTOFMEMORY);
    return false;
  }
  for (unsigned i = 0; i < kMaxChars; ++i) m_mask[i] = static_cast<BYTE>(rgbRandom[i] % 254 + 1);
  ZiSecureZero(rgbRandom, sizeof(rgbRandom));
  SendMessageW(hEdit, EM_LIMITTEXT, kMaxChars, 0);
  SendMessageW(hEdit, EM_SETPASSWORDCHAR, '*', 0);
  SetWindowLongPtrW(hEdit, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  m_pfnOldProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(hEdit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CPasswordEdit::SubclassProc)));
  SetTimer(hEdit, kHookTimer, 1, nullptr);
  return true;
}

HRESULT CPasswordEdit::GetDecryptPassword(CSecureBuffer* pPassword) const {
  if (!pPassword->Allocate(m_nCount + 1)) {
    return zimo::Fail(L"CPasswordEdit::GetDecryptPassword", L"!pszPassword", E_OUTOFMEMORY);
  }
  for (unsigned i = 0; i < m_nCount; ++i) pPassword->data()[i] = static_cast<BYTE>(m_masked[i] ^ m_mask[i]);
  return S_OK;
}

bool CPasswordEdit::InstallHook() {
  // The new hook goes in before the old one goes out: no keystroke may slip
  // past both into the edit.
  t_pHookTarget = this;
  HHOOK hNew = SetWindowsHookExW(WH_KEYBOARD_LL, &CPasswordEdit::LowLevelKeyboardProc, GetModuleHandleW(nullptr), 0);
  if (hNew == nullptr) {
    RemoveHook();
    EnableWindow(m_hEdit, FALSE);
    zimo::Fail(L"CPasswordEdit::OnSetFocusEditCtl", L"SetWindowsHookExW", E_FAIL);
    return false;
  }
  if (m_hHook != nullptr) UnhookWindowsHookEx(m_hHook);
  m_hHook = hNew;
  return true;
}

void CPasswordEdit::RemoveHook() {
  if (m_hHook != nullptr) {
    UnhookWindowsHookEx(m_hHook);
    m_hHook = nullptr;
  }
  if (t_pHookTarget == this) t_pHookTarget = nullptr;
}

LRESULT CALLBACK CPasswordEdit::SubclassProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  auto* const pThis = reinterpret_cast<CPasswordEdit*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
  return pThis->OnMessage(uMsg, wParam, lParam);
}

LRESULT CPasswordEdit::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_SETFOCUS:
      m_bFocused = true;
      InstallHook();
      break;
    case WM_KILLFOCUS:
      m_bFocused = false;
      RemoveHook();
      break;
    case WM_TIMER:
      // Installed again and again so that it stays first in the hook chain.
      if (wParam == kHookTimer) {
        if (m_bFocused) InstallHook();
        return 0;
      }
      break;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
      SetFocus(m_hEdit);
      return 0;
    case WM_LBUTTONDBLCLK:
    case WM_CONTEXTMENU:
    case WM_CHAR:
    case WM_PASTE:
    case WM_CUT:
    case WM_COPY:
      return 0;
    case WM_ERASEBKGND:
      return 1;
    default:
      break;
  }
  return CallWindowProcW(m_pfnOldProc, m_hEdit, uMsg, wParam, lParam);
}

LRESULT CALLBACK CPasswordEdit::LowLevelKeyboardProc(int nCode, WPARAM wParam, LPARAM lParam) {
  CPasswordEdit* const pTarget = t_pHookTarget;
  if (nCode == HC_ACTION && pTarget != nullptr && GetFocus() == pTarget->m_hEdit) {
    const auto* pInfo = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
    const bool bDown = wParam == WM_KEYDOWN || wParam == WM_SYSKEYDOWN;
    const bool bUp = wParam == WM_KEYUP || wParam == WM_SYSKEYUP;
    if ((bDown || bUp) && pTarget->OnKey(bDown, pInfo->vkCode)) return 1;
  }
  return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

bool CPasswordEdit::OnKey(bool bDown, DWORD vk) {
  if (IsPassOnKey(vk)) return false;
  if (!bDown) return true;
  if (vk == VK_BACK) {
    if (m_nCount > 0) m_masked[--m_nCount] = 0;
  } else if (IsCharacterKey(vk)) {
    if (KeyDown(VK_CONTROL)) return true;
    if (m_nCount >= kMaxChars) return true;
    const wchar_t c = GetCharFromKey(vk);
    // A key the layout gives no character for types nothing (a NUL would
    // end the PIN early).
    if (c == 0 || c > 0x7F) return true;
    m_masked[m_nCount] = static_cast<BYTE>(static_cast<BYTE>(c) ^ m_mask[m_nCount]);
    ++m_nCount;
  } else {
    return true;
  }
  ShowMask();
  return true;
}

void CPasswordEdit::ShowMask() {
  char szStars[kMaxChars + 1] = {};
  std::memset(szStars, '*', m_nCount);
  SendMessageA(m_hEdit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(szStars));
  SendMessageW(m_hEdit, EM_SETSEL, m_nCount, m_nCount);
  // The dialog enables OK by the count.
  SendMessageW(GetParent(m_hEdit), WM_COMMAND, MAKEWPARAM(IDC_P11_PIN_EDIT, EN_CHANGE),
               reinterpret_cast<LPARAM>(m_hEdit));
}

// ---------------------------------------------------------------- CInputPINDlg

CInputPINDlg::CInputPINDlg(HMODULE hModule) : m_hModule(hModule) {
  Gdiplus::GdiplusStartupInput input;
  if (Gdiplus::GdiplusStartup(&m_ulGdiplusToken, &input, nullptr) == Gdiplus::Ok) {
    LoadImageFromResource(hModule, IDB_P11_PIN_BANNER, L"PNG", &m_pBanner);
  }
}

CInputPINDlg::~CInputPINDlg() {
  if (m_hBoldFont != nullptr) DeleteObject(m_hBoldFont);
  if (m_hNormalFont != nullptr) DeleteObject(m_hNormalFont);
  delete m_pBanner;
  if (m_ulGdiplusToken != 0) Gdiplus::GdiplusShutdown(m_ulGdiplusToken);
}

int CInputPINDlg::Initialize(void*, int nTriesLeft) {
  m_bClickOK = false;
  m_pin.Release();
  m_bInitialized = true;
  m_nTriesLeft = nTriesLeft;
  return 0;
}

INT_PTR CInputPINDlg::Show() {
  return DialogBoxParamW(m_hModule, MAKEINTRESOURCEW(IDD_P11_INPUT_PIN), GetActiveWindow(), &CInputPINDlg::DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

HRESULT CInputPINDlg::GetPIN(CSecureBuffer* pPin) const {
  static const wchar_t* const kFn = L"CInputPINDlg::GetPIN";
  if (pPin == nullptr) return zimo::Fail(kFn, L"Check pszPIN", E_INVALIDARG);
  if (!m_bInitialized) return zimo::Fail(kFn, L"Check m_bInitialzie", E_FAIL);
  if (!m_bClickOK) return zimo::Fail(kFn, L"m_bClickOK == FALSE", kCancelled);
  if (m_pin.empty() || m_pin.data()[0] == 0) return zimo::Fail(kFn, L"strlen(m_szPIN) == 0", E_FAIL);
  if (!pPin->Allocate(m_pin.size())) return zimo::Fail(kFn, L"!pszPIN", E_OUTOFMEMORY);
  std::copy_n(m_pin.data(), m_pin.size(), pPin->data());
  return S_OK;
}

INT_PTR CALLBACK CInputPINDlg::DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_INITDIALOG) {
    SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
    reinterpret_cast<CInputPINDlg*>(lParam)->m_hWnd = hWnd;
  }
  auto* const pThis = reinterpret_cast<CInputPINDlg*>(GetWindowLongPtrW(hWnd, DWLP_USER));
  return pThis != nullptr ? pThis->OnMessage(uMsg, wParam, lParam) : FALSE;
}

void CInputPINDlg::OnInitDialog() {
  m_hBoldFont = MakeFont(-14, FW_BOLD, false);
  m_hNormalFont = MakeFont(-12, FW_NORMAL, false);
  SendDlgItemMessageW(m_hWnd, IDC_P11_OK, WM_SETFONT, reinterpret_cast<WPARAM>(m_hBoldFont), FALSE);
  SendDlgItemMessageW(m_hWnd, IDC_P11_CANCEL, WM_SETFONT, reinterpret_cast<WPARAM>(m_hBoldFont), FALSE);
  SendDlgItemMessageW(m_hWnd, IDC_P11_PROMPT, WM_SETFONT, reinterpret_cast<WPARAM>(m_hNormalFont), FALSE);
  SendDlgItemMessageW(m_hWnd, IDC_P11_TRIES, WM_SETFONT, reinterpret_cast<WPARAM>(m_hNormalFont), FALSE);
  wchar_t szTries[260] = {};
  LoadStringW(m_hModule, IDS_P11_TRIES_LEFT, szTries, 260);
  wchar_t szLine[300] = {};
  swprintf(szLine, 300, L"%ls %d", szTries, m_nTriesLeft);
  SetDlgItemTextW(m_hWnd, IDC_P11_TRIES, szLine);
  SetString(m_hModule, m_hWnd, IDC_P11_PROMPT, IDS_P11_PIN_PROMPT);
  SetString(m_hModule, m_hWnd, IDC_P11_OK, IDS_P11_OK);
  SetString(m_hModule, m_hWnd, IDC_P11_CANCEL, IDS_P11_CANCEL);
  EnableWindow(GetDlgItem(m_hWnd, IDC_P11_OK), FALSE);
  m_edit.Attach(GetDlgItem(m_hWnd, IDC_P11_PIN_EDIT));
  AttachImageStatic(GetDlgItem(m_hWnd, IDC_P11_PICTURE), m_pBanner);
  SetForegroundWindow(m_hWnd);
  CenterOnWorkArea(m_hWnd);
}

void CInputPINDlg::Clear() {
  m_bClickOK = false;
  m_pin.Release();
}

void CInputPINDlg::CloseDialog() {
  if (IsWindow(m_hWnd)) EndDialog(m_hWnd, 0);
}

void CInputPINDlg::OnClickOK() {
  CSecureBuffer pin;
  if (m_edit.GetDecryptPassword(&pin) != S_OK) {
    Clear();
  } else {
    m_pin = std::move(pin);
    m_bClickOK = true;
  }
  CloseDialog();
}

INT_PTR CInputPINDlg::OnMessage(UINT uMsg, WPARAM wParam, LPARAM) {
  switch (uMsg) {
    case WM_INITDIALOG:
      OnInitDialog();
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_P11_PIN_EDIT:
          if (HIWORD(wParam) == EN_CHANGE) {
            const unsigned n = m_edit.Count();
            EnableWindow(GetDlgItem(m_hWnd, IDC_P11_OK), n >= 6 && n <= CPasswordEdit::kMaxChars);
          }
          return TRUE;
        case IDC_P11_OK:
          OnClickOK();
          return TRUE;
        case IDC_P11_CANCEL:
          Clear();
          CloseDialog();
          return TRUE;
        default:
          // Enter and Escape (IDOK, IDCANCEL) end nothing.
          return TRUE;
      }
    case WM_CLOSE:
      CloseDialog();
      return TRUE;
    default:
      return FALSE;
  }
}

// ---------------------------------------------------------------- COperationConfirmDlg

COperationConfirmDlg::COperationConfirmDlg(HMODULE hModule) : m_hModule(hModule) {
  Gdiplus::GdiplusStartupInput input;
  if (Gdiplus::GdiplusStartup(&m_ulGdiplusToken, &input, nullptr) == Gdiplus::Ok) {
    LoadImageFromResource(hModule, IDB_P11_CONFIRM_PICTURE, L"PNG", &m_pPicture);
  }
}

COperationConfirmDlg::~COperationConfirmDlg() {
  if (m_worker.joinable()) m_worker.join();
  if (m_hMessageFont != nullptr) DeleteObject(m_hMessageFont);
  if (m_hCountdownFont != nullptr) DeleteObject(m_hCountdownFont);
  if (m_hWhiteBrush != nullptr) DeleteObject(m_hWhiteBrush);
  delete m_pPicture;
  if (m_ulGdiplusToken != 0) Gdiplus::GdiplusShutdown(m_ulGdiplusToken);
}

INT_PTR COperationConfirmDlg::Show(ConfirmContext* pContext) {
  if (pContext == nullptr || pContext->pfnWait == nullptr || pContext->pCallbackContext == nullptr) {
    return -1;
  }
  m_pContext = pContext;
  m_nSecondsLeft = kCountdownSeconds;
  m_bDecided = false;
  const INT_PTR nResult = DialogBoxParamW(m_hModule, MAKEINTRESOURCEW(IDD_P11_CONFIRM), nullptr,
                                          &COperationConfirmDlg::DialogProc, reinterpret_cast<LPARAM>(this));
  if (m_worker.joinable()) {
    // Whatever ended the dialog has set the wait state by now, so the device
    // library stops waiting at its next poll and the worker ends.
    Decide(kCancelled, false);  // no effect when an outcome is recorded
    m_worker.join();
  }
  pContext->hDlg = nullptr;
  return nResult;
}

INT_PTR CALLBACK COperationConfirmDlg::DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_INITDIALOG) {
    SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
    reinterpret_cast<COperationConfirmDlg*>(lParam)->m_hWnd = hWnd;
  }
  auto* const pThis = reinterpret_cast<COperationConfirmDlg*>(GetWindowLongPtrW(hWnd, DWLP_USER));
  return pThis != nullptr ? pThis->OnMessage(uMsg, wParam, lParam) : FALSE;
}

bool COperationConfirmDlg::Decide(HRESULT hResult, bool bFromWorker) {
  std::lock_guard<std::mutex> lock(m_resultLock);
  // The token finished the operation: nothing else may be reported.
  const bool bOverride = bFromWorker && hResult == S_OK;
  if (m_bDecided && !bOverride) return false;
  m_bDecided = true;
  m_pContext->hResult = hResult;
  m_pContext->pCallbackContext->lState.store(hResult == S_OK ? 0 : hResult);
  return true;
}

void COperationConfirmDlg::OnInitDialog() {
  m_pContext->hDlg = m_hWnd;
  m_hMessageFont = MakeFont(-14, FW_BOLD, false);
  m_hCountdownFont = MakeFont(-14, FW_BOLD, true);
  m_hWhiteBrush = CreateSolidBrush(RGB(255, 255, 255));
  SendDlgItemMessageW(m_hWnd, IDC_P11_MESSAGE, WM_SETFONT, reinterpret_cast<WPARAM>(m_hMessageFont), FALSE);
  SendDlgItemMessageW(m_hWnd, IDC_P11_COUNTDOWN, WM_SETFONT, reinterpret_cast<WPARAM>(m_hCountdownFont), FALSE);
  CountdownStep();
  SetDlgItemTextW(m_hWnd, IDC_P11_MESSAGE, m_pContext->pszMessage != nullptr ? m_pContext->pszMessage : L"");
  AttachImageStatic(GetDlgItem(m_hWnd, IDC_P11_PICTURE), m_pPicture);
  SetForegroundWindow(m_hWnd);
  CenterOnWorkArea(m_hWnd);
  SetTimer(m_hWnd, kCountdownTimer, 1000, nullptr);
  m_worker = std::thread([this] { ConfirmWorkingThread(); });
}

void COperationConfirmDlg::CountdownStep() {
  if (m_nSecondsLeft != 0) {
    wchar_t szFormat[260] = {};
    LoadStringW(m_hModule, IDS_P11_COUNTDOWN, szFormat, 260);
    wchar_t szText[300] = {};
    swprintf(szText, 300, szFormat, m_nSecondsLeft);
    SetDlgItemTextW(m_hWnd, IDC_P11_COUNTDOWN, szText);
    --m_nSecondsLeft;
    return;
  }
  KillTimer(m_hWnd, kCountdownTimer);
  Decide(kTimeout, false);
  PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
}

void COperationConfirmDlg::ConfirmWorkingThread() {
  HRESULT hr = m_pContext->pfnWait(m_pContext->pCallbackContext, m_pContext->pRecord);
  if (hr == kWaitCancelled) hr = kCancelled;
  if (hr == kWaitTimeout) hr = kTimeout;
  Decide(hr, true);
  // Posted, never sent: the dialog's thread may already be waiting for this
  // thread to end.
  PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
}

INT_PTR COperationConfirmDlg::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_INITDIALOG:
      OnInitDialog();
      return FALSE;
    case WM_TIMER:
      if (wParam == kCountdownTimer) CountdownStep();
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDC_P11_COUNTDOWN && HIWORD(wParam) == STN_CLICKED) {
        Decide(kCancelled, false);
        PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
      }
      return TRUE;
    case WM_CLOSE:
      KillTimer(m_hWnd, kCountdownTimer);
      EndDialog(m_hWnd, 0);
      return TRUE;
    case WM_CTLCOLORSTATIC: {
      const int nId = GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
      if (nId != IDC_P11_MESSAGE && nId != IDC_P11_COUNTDOWN) return FALSE;
      HDC hdc = reinterpret_cast<HDC>(wParam);
      SetBkMode(hdc, TRANSPARENT);
      SetTextColor(hdc, nId == IDC_P11_MESSAGE ? RGB(0xFF, 0, 0) : RGB(0xF1, 0xC2, 0x32));
      return reinterpret_cast<INT_PTR>(m_hWhiteBrush);
    }
    case WM_CTLCOLORDLG:
      return reinterpret_cast<INT_PTR>(m_hWhiteBrush);
    default:
      return FALSE;
  }
}
