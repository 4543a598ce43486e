// The CSP's popup dialog host and its two pages.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/WindowUtil.h>
#include <zimo/ZiSecureBuffer.h>
#include <zimo/csp/DeviceInterface.h>
#include <zimo/csp/dialogs/CSPDialogResources.h>
#include <zimo/csp/dialogs/MainDlg.h>

#include <objidl.h>
#include <gdiplus.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

#include "BannerImage.h"

using zimo::Fail;
using zimo::Pass;

namespace {

// Runs the modal popup and its two pages, for PIN entry and for the choice of a device.
// ShowPopupDialog picks the page and starts ShowModal; WM_INITDIALOG then sets up the window, its
// hook and timer, and builds the page, which gets the caller's context block in its creation
// message. A page writes the answer into that block and sends PRIVMSG_SHOW with a result code, and
// OnClose finally ends the dialog with such a code. WM_DESTROY takes the page, hook, timer and
// device notification down again, so the same object can be shown a second time.
constexpr DWORD kCancelled = 0x8010006E;  // SCARD_W_CANCELLED_BY_USER
constexpr DWORD kRemoved = 0x80100069;    // SCARD_W_REMOVED_CARD
// Capacity of the text buffers in characters, terminating zero included.
constexpr size_t kTextChars = 128;

// The one dialog of this process that the character hook serves.
CMainDlg* g_pHookTarget = nullptr;

// Finds the module by the address of this very function, so the result is the DLL or program this
// code is linked into, not the process's main program. The reference count stays unchanged, so the
// handle must not be freed.
HMODULE DialogModule() {
  HMODULE hModule = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&DialogModule)), &hModule);
  return hModule;
}

// One text of the module's string table, in the language the platform's
// resource loader picks for the user (falling back by its own rules when
// the table has none for the user's language). An id the table lacks gives
// an empty text.
class CDialogText {
 public:
  explicit CDialogText(UINT nId) { LoadStringW(DialogModule(), nId, m_wszText, static_cast<int>(kTextChars)); }
  // The pointer leads into the object itself. With a temporary, as in the calls below, it is valid
  // only until the end of that full expression.
  operator LPCWSTR() const { return m_wszText; }

 private:
  wchar_t m_wszText[kTextChars] = {};
};

// The caller owns the image. Null on failure is allowed: SetupPage then sets no background image.
Gdiplus::Image* LoadBanner() {
  Gdiplus::Image* pImage = nullptr;
  if (FAILED(LoadImageFromData(kBannerPng, sizeof(kBannerPng), &pImage))) return nullptr;
  return pImage;
}

// Folds ASCII letters only and compares every other byte exactly. "Ab1" equals "aB1", while "ab"
// and "abc" differ at the third byte, zero against 'c'. A null on either side gives false, even
// when both are null.
bool EqualsNoCase(LPCSTR a, LPCSTR b) {
  if (a == nullptr || b == nullptr) return false;
  for (;; ++a, ++b) {
    const auto fa = static_cast<char>((*a >= 'A' && *a <= 'Z') ? *a - 'A' + 'a' : *a);
    const auto fb = static_cast<char>((*b >= 'A' && *b <= 'Z') ? *b - 'A' + 'a' : *b);
    if (fa != fb) return false;
    if (*a == '\0') return true;
  }
}

// The image is handed back through ppBanner because the page has to delete it in its destructor.
void SetupPage(CPage* pPage, Gdiplus::Image** ppBanner) {
  pPage->SetBorderWidth(1);
  pPage->m_bDragMovesWindow = 1;
  *ppBanner = LoadBanner();
  if (*ppBanner != nullptr) pPage->SetBackImage(*ppBanner);
}

// Places both buttons side by side along the bottom edge. With a page of 350 by 200, OK covers x 1
// to 175 and Cancel x 176 to 350, both starting at y 169 and 30 high.
void MakeButtons(CPage* pPage, UINT nOkId, UINT nCancelId, CButtonCtrl** ppOk, CButtonCtrl** ppCancel) {
  const int w = pPage->Width();
  const int h = pPage->Height();
  COLORREF cr[4];
  *ppOk = new CButtonCtrl(pPage, nOkId, 1, h - 31, w / 2 - 1, 30, pPage->m_hRefDC);
  pPage->AddControl(*ppOk, nullptr);
  (*ppOk)->SetText(CDialogText(IDS_CSP_OK));
  StateColors(cr, 0x4F4B4A, 0x606060, 0x282828, 0xC8C8C8);
  (*ppOk)->SetBackColor(cr);
  *ppCancel = new CButtonCtrl(pPage, nCancelId, w / 2 + 1, h - 31, w / 2 - 1, 30, pPage->m_hRefDC);
  pPage->AddControl(*ppCancel, nullptr);
  (*ppCancel)->SetText(CDialogText(IDS_CSP_CANCEL));
  (*ppCancel)->SetEmptyStyle(1);
  StateColors(cr, 0x4F4B4A, 0x8C8C8C, 0x282828, 0xC8C8C8);
  (*ppCancel)->SetBackColor(cr);
}

void ComboColors(CComboCtrl* pCombo) {
  COLORREF cr[4];
  StateColors(cr, 0xFFFFFF, 0xF1F1F1, 0xD7D7D7, 0xC8C8C8);
  pCombo->SetBackColor(cr);
  StateColors(cr, 0, 0, 0, 0x838383);
  pCombo->SetTextColor(cr);
  StateColors(cr, 0xD7D7D7, 0x4F4B4A, 0x4F4B4A, 0xB5B2AD);
  pCombo->SetFrameColor(cr);
}

}  // namespace

// ---------------------------------------------------------------- PIN page

CInputPINPage::CInputPINPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CPage(pParent, nId, x, y, nWidth, nHeight, hRefDC) {
  SetupPage(this, &m_pBanner);
}

// The image is detached before it is deleted, because the base class destructor runs afterwards
// and must not find a dangling background pointer.
CInputPINPage::~CInputPINPage() {
  DestroyChildren();
  SetBackImage(nullptr);
  delete m_pBanner;
}

// Control notifications carry the control id in the low word and the event code in the high word
// of wParam, as WM_COMMAND does. The handlers finish by sending PRIVMSG_SHOW with the dialog's
// result in lParam.
LRESULT CInputPINPage::OnPageMessage(UINT, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  if (nMsg == UI_PAGEMSG_CREATED) {
    OnCreate(reinterpret_cast<PopupDialogContext*>(lParam));
  } else if (nMsg == UI_PAGEMSG_DEVICE_REMOVED) {
    OnDeviceChange(wParam, reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam));
  } else if (nMsg == PRIVMSG_NOTIFY) {
    const UINT nId = LOWORD(wParam);
    const UINT nCode = HIWORD(wParam);
    if (nId == CSP_PIN_EDIT_ID && nCode == UI_EN_CHANGE) {
      UpdateOkState();
    } else if (nId == CSP_PIN_OK_ID && nCode == UI_BN_CLICKED) {
      if (m_pOk->m_bEnabled) OnButtonClicked_OK();
    } else if (nId == IDOK && nCode == 0) {
      // IDOK with code 0 is a confirmation that does not come from the OK button's own id. The
      // button is disabled first, so a repeated confirmation fails the test above and cannot run
      // the handler twice.
      if (m_pOk != nullptr && m_pOk->m_bEnabled) {
        m_pOk->Enable(FALSE);
        OnButtonClicked_OK();
      }
    } else if (nId == CSP_PIN_CANCEL_ID && nCode == UI_BN_CLICKED) {
      SendPrivMsg(0, PRIVMSG_SHOW, 0, static_cast<LPARAM>(kCancelled));
    }
  }
  return 0;
}

// Builds the controls from the context block and the PIN policy. The positions fit the two heights
// chosen in CMainDlg::InitializeDialog, so the two places must be changed together.
void CInputPINPage::OnCreate(PopupDialogContext* pContext) {
  m_pContext = pContext;
  const int w = Width();
  const CSPPinPolicy& policy = GlobalConfiguration.pinPolicy;
  COLORREF cr[4];

  m_pPrompt = new CStaticCtrl(this, CSP_PIN_PROMPT_ID, 18, 82, w - 36, 26, m_hRefDC);
  AddControl(m_pPrompt, nullptr);
  m_pPrompt->SetAutoSize(FALSE);
  // After a failed attempt the prompt becomes the retry text, with the number of tries left put
  // into its %d.
  if (pContext != nullptr && pContext->dwRetry != 0) {
    wchar_t wszText[kTextChars] = {};
    std::swprintf(wszText, kTextChars, CDialogText(IDS_CSP_PIN_RETRY), static_cast<int>(pContext->lTriesLeft));
    m_pPrompt->SetText(wszText);
    // A COLORREF is laid out as 0x00BBGGRR, so 0x2727E2 is a red.
    StateColors(cr, 0x2727E2, 0x2727E2, 0x2727E2, 0x838383);
    m_pPrompt->SetTextColor(cr);
  } else {
    m_pPrompt->SetText(CDialogText(IDS_CSP_PIN_PROMPT));
  }

  m_pEdit = new CEditCtrl(this, CSP_PIN_EDIT_ID, 20, 112, w - 40, 32, m_hRefDC);
  AddControl(m_pEdit, nullptr);
  m_pEdit->AddStyle(UI_ES_PASSWORD);
  StateColors(cr, 0xD7D7D7, 0x4F4B4A, 0x4F4B4A, 0xB5B2AD);
  m_pEdit->SetFrameColor(cr);
  // A configured maximum of 0 means 16 characters. Either way the limit stays one below the size
  // of the caller's PIN buffer.
  m_pEdit->SetMaxLength(std::min<DWORD>(policy.dwMaxPinLength != 0 ? policy.dwMaxPinLength : 16,
                                        CSP_PIN_BUFFER_BYTES - 1));
  m_pEdit->LoadCapsLockIcon();

  // With one option or none there is nothing to choose, so m_pCacheCombo stays null and the OK
  // handler leaves the device's cache time alone.
  if (policy.dwPinCacheOptionCount > 1) {
    m_pCacheCombo = new CComboCtrl(this, CSP_PIN_CACHE_COMBO_ID, 20, 166, w - 40, 24, m_hRefDC);
    AddControl(m_pCacheCombo, nullptr);
    ComboColors(m_pCacheCombo);
    m_pCacheCombo->EnlargeFont(-1);
    // The configured count is capped at the constant for the option array, so the loop cannot run
    // past it. Every option adds exactly one row, which keeps the row index equal to the option
    // index that OnButtonClicked_OK uses.
    const DWORD dwCount = std::min<DWORD>(policy.dwPinCacheOptionCount, CSP_CONFIG_PIN_CACHE_OPTIONS);
    for (DWORD i = 0; i < dwCount; ++i) {
      const LONG l = policy.lPinCacheOptions[i];
      if (l == 0) {
        m_pCacheCombo->AddString(CDialogText(IDS_CSP_CACHE_NONE));
      } else if (l == -1) {
        m_pCacheCombo->AddString(CDialogText(IDS_CSP_CACHE_FOREVER));
      } else {
        wchar_t wszItem[kTextChars] = {};
        // Options are in milliseconds, and division drops the remainder: 30000 shows as 30
        // seconds, 60000 as 1 minute and 90000 also as 1 minute.
        if (l < 60000) {
          std::swprintf(wszItem, kTextChars, CDialogText(IDS_CSP_CACHE_SECONDS), static_cast<int>(l / 1000));
        } else {
          std::swprintf(wszItem, kTextChars, CDialogText(IDS_CSP_CACHE_MINUTES), static_cast<int>(l / 60000));
        }
        m_pCacheCombo->AddString(wszItem);
      }
    }
    // A stored selection beyond the list falls back to the last row: index 5 with three options
    // selects row 2.
    m_pCacheCombo->SetCurSel(static_cast<int>(std::min<DWORD>(policy.dwSelectedPinCacheOption, dwCount - 1)));
  }

  MakeButtons(this, CSP_PIN_OK_ID, CSP_PIN_CANCEL_ID, &m_pOk, &m_pCancel);
  // The edit is still empty here; UpdateOkState enables the button once a change makes the PIN
  // long enough.
  m_pOk->Enable(FALSE);
  m_pEdit->SetFocus(TRUE);
}

void CInputPINPage::UpdateOkState() {
  const CSPPinPolicy& policy = GlobalConfiguration.pinPolicy;
  // The lower of the two minimums counts, so a PIN that satisfies either rule can be entered. With
  // 6 and 4, OK becomes available at four characters; with a minimum of 0, one character is still
  // required.
  const DWORD dwMin = std::min(policy.dwMinPinLength, policy.dwMinNewPinLength);
  m_pOk->Enable(m_pEdit->Length() >= dwMin && m_pEdit->Length() > 0);
}

// Applies the cache choice, then carries the PIN from the edit through a UTF-16 copy and a UTF-8
// copy into the caller's buffer. Both intermediate copies are overwritten on the way and the edit
// is cleared before the result is sent.
void CInputPINPage::OnButtonClicked_OK() {
  static constexpr wchar_t kFn[] = L"CInputPINPage::OnButtonClicked_OK";
  CSPTraceHelper scope(kFn);
  CSPPinPolicy& policy = GlobalConfiguration.pinPolicy;
  // Without a buffer the PIN cannot be delivered, so the result is the cancel code; 0 would tell
  // the caller that a PIN had been entered.
  if (m_pContext == nullptr || m_pContext->pPIN == nullptr || m_pContext->pPIN->pData == nullptr) {
    Fail(kFn, L"Check PINBuffer", E_INVALIDARG);
    SendPrivMsg(0, PRIVMSG_SHOW, 0, static_cast<LPARAM>(kCancelled));
    return;
  }
  if (m_pCacheCombo != nullptr && m_pCacheCombo->GetCurSel() >= 0 && m_pContext->pDevice != nullptr) {
    const auto nSel = static_cast<DWORD>(m_pCacheCombo->GetCurSel());
    // Stored in the process-wide policy, so the next PIN page opens with the same row selected.
    // The device receives the option's value, not its index.
    policy.dwSelectedPinCacheOption = nSel;
    m_pContext->pDevice->SetCachePINTime(policy.lPinCacheOptions[nSel]);
  }
  wchar_t wszPin[kTextChars] = {};
  {
    CEditPlainText text = m_pEdit->GetRawText();
    // At most 127 characters are copied, so the last element of the zero-filled array always ends
    // the string. The inner block destroys the plain-text object before the conversion starts.
    const size_t cch = std::min<size_t>(text.length(), kTextChars - 1);
    std::memcpy(wszPin, text.c_str(), cch * sizeof(wchar_t));
  }
  LPSTR pszUtf8 = nullptr;
  DWORD cbUtf8 = 0;
  const HRESULT hr = UTF16ToUTF8(wszPin, &pszUtf8, &cbUtf8);
  // Cleared before the result is examined, so success and failure both leave no PIN in this array.
  ZiSecureZero(wszPin, sizeof(wszPin));
  if (SUCCEEDED(hr) && pszUtf8 != nullptr) {
    // The caller's buffer holds CSP_PIN_BUFFER_BYTES; the PIN is shorter
    // than the edit's limit, so nothing is cut in practice.
    const DWORD cb = std::min<DWORD>(cbUtf8, CSP_PIN_BUFFER_BYTES - 1);
    std::memcpy(m_pContext->pPIN->pData, pszUtf8, cb);
    m_pContext->pPIN->dwLength = cb;
  } else {
    Fail(kFn, L"UTF16ToUTF8", hr);
  }
  if (pszUtf8 != nullptr) {
    // The bytes must be overwritten before delete[], since freed heap memory may keep its
    // contents.
    ZiSecureZero(pszUtf8, cbUtf8);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Delete buffer: %p", static_cast<void*>(pszUtf8));
    delete[] pszUtf8;
  }
  // The edit's own copy goes too.
  m_pEdit->Clear();
  SendPrivMsg(0, PRIVMSG_SHOW, 0, 0);
}

// Ends the dialog only if the removed device is the one the PIN is meant for. The interface path
// in the notification is converted to UTF-8 and compared with the device's name without regard to
// ASCII case. If the path cannot be read or converted, the dialog stays open.
void CInputPINPage::OnDeviceChange(WPARAM, const DEV_BROADCAST_HDR* pRecord) {
  static constexpr wchar_t kFn[] = L"CInputPINPage::OnDeviceChange";
  wchar_t wszPath[CSP_INTERFACE_PATH_CHARS];
  if (m_pContext == nullptr || m_pContext->pDevice == nullptr || !ReadDeviceInterfacePath(pRecord, wszPath)) return;
  LPSTR pszName = nullptr;
  DWORD cb = 0;
  if (FAILED(UTF16ToUTF8(wszPath, &pszName, &cb))) return;
  // The block's device names itself: the check must not depend on this
  // process's device list, which is empty when the dialog is shown for
  // another module.
  const bool bSame = EqualsNoCase(m_pContext->pDevice->GetDeviceName(), pszName);
  delete[] pszName;
  if (bSame) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Removed device is current device");
    SendPrivMsg(0, PRIVMSG_SHOW, 0, static_cast<LPARAM>(kRemoved));
  } else {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Removed device isn't current device");
  }
}

// ---------------------------------------------------------------- device page

CSelectDevicePage::CSelectDevicePage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight,
                                     HDC hRefDC)
    : CPage(pParent, nId, x, y, nWidth, nHeight, hRefDC) {
  SetupPage(this, &m_pBanner);
}

CSelectDevicePage::~CSelectDevicePage() {
  DestroyChildren();
  SetBackImage(nullptr);
  delete m_pBanner;
}

LRESULT CSelectDevicePage::OnPageMessage(UINT, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  if (nMsg == UI_PAGEMSG_CREATED) {
    OnCreate(reinterpret_cast<PopupDialogContext*>(lParam));
  } else if (nMsg == UI_PAGEMSG_DEVICE_REMOVED) {
    // Unlike the PIN page, this page does not compare names: a removal that
    // CMainDlg::OnDeviceChange lets through ends the choice, because the list was built before it
    // and may hold the missing token.
    SendPrivMsg(0, PRIVMSG_SHOW, 0, static_cast<LPARAM>(kRemoved));
  } else if (nMsg == PRIVMSG_NOTIFY) {
    const UINT nId = LOWORD(wParam);
    const UINT nCode = HIWORD(wParam);
    if (nId == CSP_DEV_OK_ID && nCode == UI_BN_CLICKED) {
      if (m_pOk->m_bEnabled) OnButtonClicked_OK();
    } else if (nId == IDOK && nCode == 0) {
      if (m_pOk != nullptr && m_pOk->m_bEnabled) {
        // Disabled first for the same reason as on the PIN page: a second confirmation must not
        // run the handler again.
        m_pOk->Enable(FALSE);
        OnButtonClicked_OK();
      }
    } else if (nId == CSP_DEV_CANCEL_ID && nCode == UI_BN_CLICKED) {
      SendPrivMsg(0, PRIVMSG_SHOW, 0, static_cast<LPARAM>(kCancelled));
    }
  }
  return 0;
}

// Fills the list with the caller's serial numbers, converted from UTF-8. Row 0 is selected from
// the start, so OK is left enabled here and no counterpart to UpdateOkState is needed.
void CSelectDevicePage::OnCreate(PopupDialogContext* pContext) {
  static constexpr wchar_t kFn[] = L"CSelectDevicePage::OnCreate";
  m_pContext = pContext;
  const int w = Width();
  const int h = Height();
  m_pPrompt = new CStaticCtrl(this, CSP_DEV_PROMPT_ID, 24, h - 110, w - 48, 26, m_hRefDC);
  AddControl(m_pPrompt, nullptr);
  m_pPrompt->SetAutoSize(FALSE);
  m_pPrompt->SetText(CDialogText(IDS_CSP_CHOOSE_DEVICE));
  m_pCombo = new CComboCtrl(this, CSP_DEV_COMBO_ID, 24, h - 80, w - 48, 26, m_hRefDC);
  AddControl(m_pCombo, nullptr);
  ComboColors(m_pCombo);
  if (pContext != nullptr && pContext->ppszSerials != nullptr) {
    for (DWORD i = 0; i < pContext->dwDeviceCount; ++i) {
      LPWSTR pwsz = nullptr;
      int cch = 0;
      if (pContext->ppszSerials[i] == nullptr || FAILED(UTF8ToUTF16(pContext->ppszSerials[i], &pwsz, &cch))) {
        // A blank row stands in for a missing or unconvertible serial, which keeps the later rows
        // at the same index as in ppszSerials.
        m_pCombo->AddString(L"");
        continue;
      }
      m_pCombo->AddString(pwsz);
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Delete buffer: %p", static_cast<void*>(pwsz));
      delete[] pwsz;
    }
  }
  m_pCombo->SetCurSel(0);
  MakeButtons(this, CSP_DEV_OK_ID, CSP_DEV_CANCEL_ID, &m_pOk, &m_pCancel);
  m_pCombo->SetFocus(TRUE);
}

// Finds the choice by its text, not by its row: the shown string goes back to UTF-8 and is
// compared with the caller's serials.
void CSelectDevicePage::OnButtonClicked_OK() {
  static constexpr wchar_t kFn[] = L"CSelectDevicePage::OnButtonClicked_OK";
  CSPTraceHelper scope(kFn);
  if (m_pContext != nullptr && m_pContext->ppszSerials != nullptr) {
    wchar_t wszText[kTextChars] = {};
    std::swprintf(wszText, kTextChars, L"%ls", m_pCombo->m_strText.c_str());
    LPSTR pszUtf8 = nullptr;
    DWORD cb = 0;
    if (SUCCEEDED(UTF16ToUTF8(wszText, &pszUtf8, &cb))) {
      // The result points into the caller's own array, so nothing is allocated for it and it lives
      // as long as that array's strings. The loop stops at the first match, so the first of two
      // equal serials wins; with no match it stays null.
      m_pContext->pszChosenSerial = nullptr;
      for (DWORD i = 0; i < m_pContext->dwDeviceCount && m_pContext->pszChosenSerial == nullptr; ++i) {
        if (EqualsNoCase(m_pContext->ppszSerials[i], pszUtf8)) m_pContext->pszChosenSerial = m_pContext->ppszSerials[i];
      }
    }
    delete[] pszUtf8;
  }
  SendPrivMsg(0, PRIVMSG_SHOW, 0, 0);
}

// ---------------------------------------------------------------- the dialog

CMainDlg::CMainDlg() { CContainer::SetBackColor(static_cast<COLORREF>(0xFFFFFF)); }

// UninitializeDialog sets the base class's m_hWnd to null, so painting is torn down here only if
// that did not happen before.
CMainDlg::~CMainDlg() {
  DestroyChildren();
  if (CControlBase::m_hWnd != nullptr) UninitUIPaint();
}

// Not null only between InitializeDialog and UninitializeDialog, so it tells whether a popup is up
// as well as which one.
CMainDlg* CMainDlg::Current() { return g_pHookTarget; }

LRESULT CMainDlg::SendPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  return CPrivMsg<CMainDlg>::SendPrivMsg(nTarget, nMsg, wParam, lParam);
}
// Only queues the message. It is delivered from the refresh timer through ProcessPendingMessages,
// one message per tick.
LRESULT CMainDlg::PostPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  return QueuePost(nTarget, nMsg, wParam, lParam);
}

void CMainDlg::ProcessPendingMessages() {
  OnPrivateMessage(0, 0, 0);
  RefreshLayer();
}

// Message 0 is the pump tick and takes one message off the queue. PRIVMSG_SHOW passes the page's
// result on to OnShowDialog, and PRIVMSG_CLOSED ends the modal loop with the result in lParam.
LRESULT CMainDlg::OnPrivateMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) {
  if (nMsg == 0) {
    PumpOne();
  } else if (nMsg == PRIVMSG_CLOSED) {
    OnClose(lParam);
  } else if (nMsg == PRIVMSG_SHOW) {
    OnShowDialog(wParam, lParam);
  }
  return 0;
}

// Blocks until the dialog has ended. Parameter errors and a popup already in use are reported as
// failure codes before any window or GDI+ state is created.
DWORD CMainDlg::ShowPopupDialog(DWORD dwDialogIndex, PopupDialogContext* pContext) {
  static constexpr wchar_t kFn[] = L"CMainDlg::ShowPopupDialog";
  CSPTraceHelper scope(kFn);
  if (pContext == nullptr) return static_cast<DWORD>(Fail(kFn, L"Check parameter", E_INVALIDARG));
  if (g_pHookTarget != nullptr) return static_cast<DWORD>(Fail(kFn, L"Check popup in use", E_UNEXPECTED));
  CMainDlg dlg;
  dlg.m_pContext = pContext;
  // The index decides the page in the caller's block, which later selects both the window height
  // and the page class. An index other than these two leaves dwPage as the caller set it.
  if (dwDialogIndex == CSP_DIALOG_INPUT_PIN) pContext->dwPage = CSP_PAGE_INPUT_PIN;
  if (dwDialogIndex == CSP_DIALOG_SELECT_DEVICE) pContext->dwPage = CSP_PAGE_SELECT_DEVICE;

  // GDI+ has to run before the dialog opens, because the page constructors load their banner
  // through it, and it stays up across a second attempt.
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR uToken = 0;
  Gdiplus::GdiplusStartup(&uToken, &input, nullptr);
  DefWindowProcW(nullptr, WM_NULL, 0, 0);

  HWND hOwner = GetOwnerWindow();
  if (hOwner != nullptr && !CheckIfSpecifiedWindowCanBeParentWindow(hOwner)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn,
                   L"CheckIfSpecifiedWindowCanBeParentWindow(0x%x) return FALSE, change the owner window to desktop",
                   static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(hOwner)));
    hOwner = nullptr;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"PopupDialog, uDialogIndex is %d, hOwnerWindow is %p",
                 static_cast<int>(dwDialogIndex), static_cast<void*>(hOwner));
  INT_PTR nResult = dlg.ShowModal(hOwner);
  // Read directly after the dialog returns, before the trace calls can change the thread's last
  // error.
  DWORD dwLast = GetLastError();
  HRESULT hrLast = dwLast == 0 ? S_OK : HRESULT_FROM_WIN32(dwLast);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Dialog return: 0x%08x, LastError: %#x", static_cast<unsigned>(nResult),
                 static_cast<unsigned>(hrLast));
  // Windows can refuse the owner window. Error 5 becomes 0x80070005, which is E_ACCESSDENIED, and
  // the dialog is tried once more without an owner. Other failures, and a refusal without an
  // owner, are returned as they are.
  if (nResult == -1 && hrLast == E_ACCESSDENIED && hOwner != nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn,
                   L"DoModal failed with ERROR_ACCESS_DENIED. PopupDialog.DoModal return: %#x, LastError: %#x. (A "
                   L"common scenario is that the process calling CSP is a websocket control)",
                   static_cast<unsigned>(nResult), static_cast<unsigned>(hrLast));
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Set desktop as parent window and DoModal again.");
    nResult = dlg.ShowModal(nullptr);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Dialog return: 0x%08x", static_cast<unsigned>(nResult));
  Gdiplus::GdiplusShutdown(uToken);
  return static_cast<DWORD>(nResult);
}

// Builds the dialog template in memory, so no dialog resource is needed. DialogBoxIndirectParamW
// reads the menu, class, title, point size and face name directly behind DLGTEMPLATE, so the order
// of these members is fixed. The zeros from tpl{} mean no menu, the standard dialog class and an
// empty title.
INT_PTR CMainDlg::ShowModal(HWND hOwner) {
  // The template of dialog 101: no controls, a top-most tool popup.
  struct alignas(4) STemplate {
    DLGTEMPLATE dlg;
    WORD wMenu;
    WORD wClass;
    WORD wTitle;
    WORD wPointSize;
    wchar_t wszFace[13];
  } tpl{};
  // DS_SETFONT is what makes Windows expect the point size and face name at the end of the
  // template.
  tpl.dlg.style = WS_POPUP | DS_SETFONT | DS_FIXEDSYS;
  tpl.dlg.dwExtendedStyle = WS_EX_TOPMOST | WS_EX_TOOLWINDOW;
  tpl.dlg.cdit = 0;
  tpl.dlg.cx = 316;
  tpl.dlg.cy = 183;
  tpl.wPointSize = 8;
  std::wcscpy(tpl.wszFace, L"MS Shell Dlg");
  // Clears an older error, so that the value ShowPopupDialog reads afterwards is not left over
  // from an earlier call.
  SetLastError(0);
  return DialogBoxIndirectParamW(DialogModule(), &tpl.dlg, hOwner, &CMainDlg::DialogProc,
                                 reinterpret_cast<LPARAM>(this));
}

// Connects the window with its object: WM_INITDIALOG brings the object pointer in lParam, and
// DWLP_USER keeps it for later messages.
INT_PTR CALLBACK CMainDlg::DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  CMainDlg* pThis = nullptr;
  if (uMsg == WM_INITDIALOG) {
    pThis = reinterpret_cast<CMainDlg*>(lParam);
    SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
    pThis->OnInitDialog(hWnd);
    return TRUE;
  }
  pThis = reinterpret_cast<CMainDlg*>(GetWindowLongPtrW(hWnd, DWLP_USER));
  // Messages such as WM_SETFONT arrive before WM_INITDIALOG, when no object is stored yet, and are
  // left to the default handling.
  if (pThis == nullptr) return FALSE;
  LRESULT lResult = 0;
  if (!pThis->ProcessWindowMessage(uMsg, wParam, lParam, lResult)) return FALSE;
  // A dialog procedure returns only whether it handled the message; the message's actual result
  // has to be stored in DWLP_MSGRESULT.
  SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, lResult);
  return TRUE;
}

// Returns TRUE for handled messages, with their result in lResult, and FALSE to let the dialog
// manager do its default work.
BOOL CMainDlg::ProcessWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult) {
  lResult = 0;
  switch (uMsg) {
    case WM_DESTROY:
      if (m_pLayer != nullptr) {
        // The controls go before UninitializeDialog ends painting. Clearing the two pointers keeps
        // a later device event from reaching a page that is gone.
        DestroyChildren();
        m_pLayer = nullptr;
        m_pPage = nullptr;
      }
      UninitializeDialog();
      return TRUE;
    case WM_SETFOCUS:
      if (SetForegroundWindow(m_hDlg)) {
        if (CControlBase* pActive = GetActiveLayer()) pActive->OnSetFocus(wParam, lParam);
      }
      return TRUE;
    case WM_KILLFOCUS:
      OnKillFocusMsg(wParam, lParam);
      return TRUE;
    case WM_PAINT:
      OnPaint(wParam, lParam);
      return TRUE;
    case WM_MOUSEMOVE:
      OnMouseMoveMsg(wParam, lParam);
      return TRUE;
    case WM_MOUSELEAVE:
      OnMouseLeaveMsg(wParam, lParam);
      return TRUE;
    case WM_LBUTTONDOWN:
      OnLButtonDownMsg(wParam, lParam);
      return TRUE;
    case WM_LBUTTONUP:
      OnLButtonUpMsg(wParam, lParam);
      return TRUE;
    case WM_LBUTTONDBLCLK:
      OnLButtonDblClkMsg(wParam, lParam);
      return TRUE;
    case WM_MOUSEWHEEL:
      OnMouseWheelMsg(wParam, lParam);
      return TRUE;
    case WM_CHAR:
      OnCharMsg(wParam, lParam);
      return TRUE;
    case WM_ERASEBKGND:
      // Reports the background as erased, so Windows does not fill it and cause flicker before the
      // toolkit paints.
      lResult = 1;
      return TRUE;
    case WM_SETCURSOR:
      return LOWORD(lParam) != static_cast<WORD>(HTERROR) ? TRUE : FALSE;
    case WM_COMMAND:
      // The dialog manager turns Enter and Escape into IDOK and IDCANCEL commands. They are turned
      // back into characters here, so the active layer handles them like other keys.
      if (LOWORD(wParam) == IDOK) {
        if (CControlBase* pActive = GetActiveLayer()) pActive->OnChar(VK_RETURN, 0);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        if (CControlBase* pActive = GetActiveLayer()) pActive->OnChar(VK_ESCAPE, 0);
        return TRUE;
      }
      return FALSE;
    case WM_TIMER:
      if (wParam == UI_TIMER_REFRESH) {
        ProcessPendingMessages();
      } else if (wParam == CSP_DLG_TIMER_TIMEOUT) {
        // Nobody answered: the device lock its caller holds is given back.
        ::KillTimer(m_hDlg, CSP_DLG_TIMER_TIMEOUT);
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CMainDlg::ProcessWindowMessage", L"Dialog timed out");
        // Uses the same code as the Cancel button, so the caller cannot tell a time-out from a
        // cancellation.
        FadeOut(static_cast<LPARAM>(kCancelled));
      } else {
        OnTimer(static_cast<UINT>(wParam), 0);
      }
      return TRUE;
    case WM_DEVICECHANGE:
      OnDeviceChange(wParam, lParam);
      lResult = TRUE;
      return TRUE;
    case WM_DISPLAYCHANGE:
      Center();
      InvalidateRect(m_hDlg, nullptr, FALSE);
      return TRUE;
    case WM_SETTINGCHANGE:
      // Only a change of the work area, such as a moved taskbar, affects the position.
      if (wParam != SPI_SETWORKAREA) return FALSE;
      Center();
      InvalidateRect(m_hDlg, nullptr, FALSE);
      return TRUE;
    case WM_CLOSE:
      OnClose(lParam);
      return TRUE;
    default:
      return FALSE;
  }
}

void CMainDlg::OnInitDialog(HWND hWnd) {
  // Has to come first: the device notification, the timer and the hook's window test all use
  // m_hDlg.
  m_hDlg = hWnd;
  InitializeDialog();
  RegisterControls();
}

// Sets up everything UninitializeDialog undoes. Painting must be initialised here before
// RegisterControls runs, since the controls take their size and reference DC from it.
void CMainDlg::InitializeDialog() {
  m_hNotify = RegisterHIDDeviceNotification(m_hDlg);
  g_pHookTarget = this;
  // The hook covers this thread only, which is the one that runs the modal loop.
  m_hHook = SetWindowsHookExW(WH_GETMESSAGE, &CMainDlg::GetMessageHookProc, nullptr, GetCurrentThreadId());
  int nHeight = 0;
  switch (m_pContext->dwPage) {
    case CSP_PAGE_INPUT_PIN:
      // The taller page makes room for the cache list, which ends at y 190. At height 240 the
      // buttons start at 209; at 200 they start at 169 and would cover it. The test must agree
      // with the one in CInputPINPage::OnCreate.
      nHeight = GlobalConfiguration.pinPolicy.dwPinCacheOptionCount < 2 ? 200 : 240;
      break;
    case 5102:
      nHeight = 350;
      break;
    case CSP_PAGE_SELECT_DEVICE:
      nHeight = 200;
      break;
    default:
      break;
  }
  if (nHeight == 0) return;
  InitUIPaint(DialogModule(), m_hDlg, CSP_DLG_WIDTH, nHeight, 1, 0);
  Center();
  // A configured time-out of 0 means the dialog waits without limit.
  if (GlobalConfiguration.dialogs.dwDialogTimeoutMs != 0) {
    ::SetTimer(m_hDlg, CSP_DLG_TIMER_TIMEOUT, GlobalConfiguration.dialogs.dwDialogTimeoutMs, nullptr);
  }
  FadeIn(TRUE);
}

void CMainDlg::RegisterControls() {
  // A null handle means painting was not set up, so there is nothing to place controls on.
  if (CControlBase::m_hWnd == nullptr) return;
  const int w = m_rc.right - m_rc.left;
  const int h = m_rc.bottom - m_rc.top;
  m_pLayer = new CLayer(this, CSP_DLG_LAYER_ID, 0, 0, w, h, m_hRefDC);
  AddChild(m_pLayer);
  if (m_pContext->dwPage == CSP_PAGE_INPUT_PIN) {
    m_pPage = new CInputPINPage(m_pLayer, CSP_PAGE_INPUT_PIN, 0, 0, w, h, m_hRefDC);
  } else if (m_pContext->dwPage == CSP_PAGE_SELECT_DEVICE) {
    m_pPage = new CSelectDevicePage(m_pLayer, CSP_PAGE_SELECT_DEVICE, 0, 0, w, h, m_hRefDC);
  }
  if (m_pPage != nullptr) {
    // AddPage sends the page its creation message with the block.
    m_pLayer->AddPage(m_pPage, reinterpret_cast<LPARAM>(m_pContext));
  }
  MarkDirty();
  RefreshLayer();
}

// Every handle is reset after its release, which lets a second ShowModal on the same object start
// afresh and makes the destructor skip the painting teardown.
void CMainDlg::UninitializeDialog() {
  if (m_hHook != nullptr) UnhookWindowsHookEx(m_hHook);
  m_hHook = nullptr;
  if (g_pHookTarget == this) g_pHookTarget = nullptr;
  UnregisterHIDDeviceNotification(m_hNotify);
  m_hNotify = nullptr;
  if (CControlBase::m_hWnd != nullptr) {
    ::KillTimer(m_hDlg, CSP_DLG_TIMER_TIMEOUT);
    UninitUIPaint();
    CControlBase::m_hWnd = nullptr;
  }
  // Nothing can answer a message queued from now on.
  StopPump();
}

// Takes characters out of the message loop before the dialog manager can treat them as keyboard
// navigation. Only messages actually removed from the queue count; a mere peek would otherwise
// deliver the same character twice.
LRESULT CALLBACK CMainDlg::GetMessageHookProc(int nCode, WPARAM wParam, LPARAM lParam) {
  auto* pMsg = reinterpret_cast<MSG*>(lParam);
  if (nCode == HC_ACTION && wParam == PM_REMOVE && pMsg != nullptr && pMsg->message == WM_CHAR &&
      g_pHookTarget != nullptr && pMsg->hwnd == g_pHookTarget->m_hDlg) {
    if (CControlBase* pActive = g_pHookTarget->GetActiveLayer()) pActive->OnChar(pMsg->wParam, pMsg->lParam);
    // Handled here: the dialog's own WM_CHAR branch must not see it again.
    pMsg->message = WM_NULL;
    return 0;
  }
  return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

// Passes on completed removals of devices that match the configured vendor and product ids; the
// page then decides whether the removal concerns it.
void CMainDlg::OnDeviceChange(WPARAM wParam, LPARAM lParam) {
  static constexpr wchar_t kFn[] = L"CMainDlg::OnDeviceChange";
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device event: 0x%08x", static_cast<unsigned>(wParam));
  if (wParam != DBT_DEVICEREMOVECOMPLETE) return;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device plugged out");
  const auto* pRecord = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
  if (pRecord != nullptr && m_pPage != nullptr &&
      IsSpecifiedVendorDevice(pRecord, GlobalConfiguration.device.dwUsbVendorId,
                              GlobalConfiguration.device.dwUsbProductId)) {
    // Sent rather than posted, because the record behind lParam belongs to Windows and is valid
    // only while WM_DEVICECHANGE is being handled.
    SendPrivMsg(m_pContext->dwPage, UI_PAGEMSG_DEVICE_REMOVED, wParam, lParam);
  }
}

void CMainDlg::OnClose(LPARAM lResult) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CMainDlg::OnClose", L"EndDialog");
  // The cast to DWORD keeps the low 32 bits. In a 64-bit process 0x8010006E therefore stays a
  // positive value and cannot be mistaken for the -1 of a failed dialog.
  EndDialog(m_hDlg, static_cast<INT_PTR>(static_cast<DWORD>(lResult)));
}

// Centres over the owner or, without a usable one, in the work area of the nearest monitor. It
// runs at start and again when the display or work area changes.
void CMainDlg::Center() {
  RECT rc{};
  GetWindowRect(m_hDlg, &rc);
  const int w = rc.right - rc.left;
  const int h = rc.bottom - rc.top;
  RECT rcArea{};
  HWND hOwner = GetWindow(m_hDlg, GW_OWNER);
  // A minimised window reports a position far off the screen, so a hidden or minimised owner is
  // not used.
  if (hOwner != nullptr && IsWindowVisible(hOwner) && !IsIconic(hOwner)) {
    GetWindowRect(hOwner, &rcArea);
  } else {
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    GetMonitorInfoW(MonitorFromWindow(m_hDlg, MONITOR_DEFAULTTONEAREST), &mi);
    rcArea = mi.rcWork;
  }
  // With a work area from 0 to 1920 and a width of 350, x becomes (1920 - 350) / 2 = 785. Adding
  // the left edge keeps this right on monitors that do not start at 0.
  const int x = rcArea.left + (rcArea.right - rcArea.left - w) / 2;
  const int y = rcArea.top + (rcArea.bottom - rcArea.top - h) / 2;
  SetWindowPos(m_hDlg, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Keeps the stored screen rectangle in step with the move just made.
  m_rcWindow = RECT{x, y, x + w, y + h};
}

extern "C" DWORD CSPDialogEntry(DWORD dwDialogIndex, PopupDialogContext* pContext) {
  return CMainDlg::ShowPopupDialog(dwDialogIndex, pContext);
}
