// The main page, the change-PIN, challenge, administrator-PIN and rename
// pages, and the about, status and message pages.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/ZiSecureBuffer.h>
#include <zimo/manager/app/ManagerIds.h>
#include <zimo/manager/app/ManagerPages.h>
#include <zimo/manager/unlock/UnlockCodes.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

using zimo::Fail;

namespace zimo::manager {

namespace {

// A printed text, its inserted values included, has to fit in 511 characters plus the terminator.
constexpr size_t kTextChars = 512;

// The text of nId is itself the format string. The compiler can't check the arguments against its
// specifiers, so callers cast each value to the exact type the text expects: int for lengths and
// tries, unsigned for result codes. Changing a specifier in the text means changing the cast too.
template <typename... Args>
std::wstring Format(UINT nId, Args... args) {
  wchar_t wsz[kTextChars] = {};
  std::swprintf(wsz, kTextChars, MgrText(nId).c_str(), args...);
  return wsz;
}

// Creates the button and adds it to the page before styling it, and returns it so that callers can
// go on to set the font, the image or the enabled state. Picture buttons pass 0 for nText. Hollow
// and filled buttons differ in the empty style and in the second of the four state colours.
CButtonCtrl* AddButton(CPage* pPage, UINT nId, int x, int y, int w, int h, UINT nText, bool bHollow) {
  auto* p = new CButtonCtrl(pPage, nId, x, y, w, h, pPage->m_hRefDC);
  pPage->AddControl(p, nullptr);
  p->SetTextById(nText, 256);
  COLORREF cr[4];
  if (bHollow) {
    p->SetEmptyStyle(1);
    StateColors(cr, 0x4F4B4A, 0x8C8C8C, 0x282828, 0xC8C8C8);
  } else {
    StateColors(cr, 0x4F4B4A, 0x606060, 0x282828, 0xC8C8C8);
  }
  p->SetBackColor(cr);
  return p;
}

// Builds the masked edit that the PIN pages share. bRestrict is set for a PIN being chosen; the
// current and the administrator PIN are entered without it, since a PIN already on the token may
// hold other characters.
CEditCtrl* AddPinEdit(CPage* pPage, UINT nId, int x, int y, int w, int h, UINT nPrompt, bool bRestrict) {
  auto* p = new CEditCtrl(pPage, nId, x, y, w, h, pPage->m_hRefDC);
  pPage->AddControl(p, nullptr);
  p->AddStyle(UI_ES_PASSWORD);
  COLORREF cr[4];
  StateColors(cr, 0xD7D7D7, 0x4F4B4A, 0x4F4B4A, 0xB5B2AD);
  p->SetFrameColor(cr);
  const DWORD dwMax = GlobalConfiguration.pinPolicy.dwMaxPinLength;
  // A configured maximum counts when it is non-zero and below the size of the configuration's PIN
  // buffer; otherwise 16 applies. So 8 gives 8, while 0 gives 16.
  p->SetMaxLength(dwMax != 0 && dwMax < CSP_CONFIG_PIN_CHARS ? dwMax : 16);
  p->SetPromptTextById(nPrompt, 256);
  if (bRestrict) p->SetTextRestrict(L"^[0-9a-zA-Z]+$");
  p->LoadCapsLockIcon();
  return p;
}

// The edit's text as UTF-8 in a wiped buffer; empty when it does not convert.
CWipedBytes EditUtf8(const CEditCtrl* pEdit) {
  // The result carries no terminator, because its length comes from strlen. A caller that needs a
  // C string has to append the zero itself, as CChangePINPage::OnOk does for the weak-PIN hook.
  CEditPlainText text = pEdit->GetRawText();
  CWipedBytes out;
  LPSTR psz = nullptr;
  DWORD cb = 0;
  if (SUCCEEDED(UTF16ToUTF8(text.c_str(), &psz, &cb)) && psz != nullptr) {
    out.assign(psz, psz + std::strlen(psz));
    // The intermediate copy is wiped before it is freed; once deleted it can no longer be reached,
    // and the PIN would stay in the heap.
    ZiSecureZero(psz, std::strlen(psz));
  }
  delete[] psz;
  return out;
}

// Puts a UTF-8 PIN into an edit; the UTF-16 copy is wiped.
void AssignUtf8(CEditCtrl* pEdit, const char* pszUtf8) {
  // When the conversion fails the edit keeps the text it had. The count cch is in UTF-16 units,
  // hence the multiplication by sizeof(wchar_t) for the wipe.
  LPWSTR pwsz = nullptr;
  int cch = 0;
  if (SUCCEEDED(UTF8ToUTF16(pszUtf8, &pwsz, &cch)) && pwsz != nullptr) {
    pEdit->AssignText(pwsz);
    ZiSecureZero(pwsz, static_cast<size_t>(cch) * sizeof(wchar_t));
  }
  delete[] pwsz;
}

// The token's PIN, while it is still the default one, into the edit. The
// state is the row's, read by the working thread under the device lock:
// asking the token here would make the window wait for that lock, which
// another process may hold for minutes.
void FillPinIfDefault(CEditCtrl* pEdit, const SManagerDeviceRow* pRow) {
  // Three things must hold before the edit is touched: a row was handed over, it names a token,
  // and its PIN state has the default bit. Otherwise the edit stays as it is.
  if (pRow == nullptr || pRow->strSerial.empty() || (pRow->dwPINState & DPS_ADMIN_PIN_DEFAULT) == 0) return;
  AssignUtf8(pEdit, GlobalConfiguration.pinPolicy.szDefaultAdminPin);
}

// Lengths are compared first, so wmemcmp reads no further than either text reaches. The comparison
// is exact and case-sensitive, and two empty edits count as the same.
bool SameText(const CEditCtrl* pA, const CEditCtrl* pB) {
  CEditPlainText a = pA->GetRawText();
  CEditPlainText b = pB->GetRawText();
  return a.length() == b.length() && std::wmemcmp(a.c_str(), b.c_str(), a.length()) == 0;
}

// The record and the text it points to are borrowed: they live until this call returns. The
// message page therefore has to take what it needs while it handles the show, and
// CMessagePage::OnShown copies nothing of the pointer into a member.
void ShowMessage(CControlBase* pFrom, DWORD dwKind, const std::wstring& strText) {
  SMessageRecord record{dwKind, 0, strText.c_str()};
  pFrom->SendPrivMsg(MGR_PAGE_MESSAGE, PRIVMSG_SHOW, 1, reinterpret_cast<LPARAM>(&record));
}

// The system's certificate view, from cryptui.dll in the system folder by
// its full path (not every tool chain ships its import library).
void ViewCertificateContext(PCCERT_CONTEXT pCert, HWND hOwner) {
  using PFN_VIEW = BOOL(WINAPI*)(DWORD, const void*, HWND, LPCWSTR, DWORD, void*);
  constexpr DWORD kCertificateContext = 1;  // CERT_STORE_CERTIFICATE_CONTEXT
  wchar_t wszPath[MAX_PATH] = {};
  const UINT cch = GetSystemDirectoryW(wszPath, MAX_PATH);
  // The appended name has 12 characters. With MAX_PATH at 260 the longest folder accepted is 247:
  // 247 + 12 = 259, plus the terminator. A folder too long for the buffer makes the call return
  // the size it needs, which this test refuses as well.
  if (cch == 0 || cch + 12 >= MAX_PATH) return;
  std::wcscat(wszPath, L"\\cryptui.dll");
  HMODULE hModule = LoadLibraryW(wszPath);
  // Without the library or its export nothing is shown and nothing is reported; the link then
  // simply has no effect.
  if (hModule == nullptr) return;
  const auto pfnView = reinterpret_cast<PFN_VIEW>(GetProcAddress(hModule, "CryptUIDlgViewContext"));
  if (pfnView != nullptr) pfnView(kCertificateContext, pCert, hOwner, nullptr, 0, nullptr);
  // Released after the view has returned, because the view's code runs from this module.
  FreeLibrary(hModule);
}

}  // namespace

// ====================================================================== page bases

LRESULT CManagerPage::OnPageMessage(UINT, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  // Routes the window's messages to the virtual methods of the pages. UI_PAGEMSG_CREATED has to
  // come before the first UI_PAGEMSG_SHOWN: OnShown and OnHidden use the controls that OnCreate
  // made and don't test them for null. Task results take the default branch to OnMessage, so they
  // get through while the page is busy.
  switch (nMsg) {
    case UI_PAGEMSG_CREATED:
      OnCreate();
      break;
    case UI_PAGEMSG_SHOWN:
      // Cleared on showing and on hiding alike, so a page left busy when it was hidden takes input
      // again the next time it opens.
      m_bBusy = 0;
      if (wParam != 0) {
        OnShown(lParam);
      } else {
        OnHidden();
      }
      break;
    case MGR_TASK_DEVICE_CHANGE:
      if (lParam != 0) OnDeviceChange(*reinterpret_cast<const DeviceChangeParam*>(lParam));
      break;
    case PRIVMSG_NOTIFY:
      // While a task runs, all notices of the controls are dropped, Cancel and Escape included.
      // The user can neither submit twice nor close the page until the result handler clears
      // m_bBusy or the page is shown or hidden by message.
      if (m_bBusy == 0) OnNotify(LOWORD(wParam), HIWORD(wParam), lParam);
      break;
    default:
      OnMessage(nMsg, wParam, lParam);
      break;
  }
  return 0;
}

void CManagerPage::OnDeviceChange(const DeviceChangeParam& change) {
  // By default a page cares about removals alone. CMainPage overrides this to handle arrivals and
  // to pass removals on to the other pages.
  if (change.dwKind == MGR_CHANGE_REMOVAL) OnDeviceRemoved(change.strSerial);
}

CDeviceTaskPage::CDeviceTaskPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC,
                                 const SRemovalRule& removal)
    : CManagerPage(pParent, nId, x, y, nWidth, nHeight, hRefDC), m_removal(removal) {
  SetEffect(UI_EFFECT_FADE, 0);
  // The page starts hidden and waits for a PRIVMSG_SHOW that names its token.
  m_bVisible = 0;
}

// Stamps the parameter with the page's serial and hands it to the working thread. The result comes
// back to OnMessage under the same task number, with the parameter in lParam. False means nothing
// was posted and the page is idle again.
bool CDeviceTaskPage::PostDeviceTask(UINT nTask, std::unique_ptr<DeviceTaskParam> pParam) {
  static const wchar_t* const kFn = L"CDeviceTaskPage::PostDeviceTask";
  // At most size - 1 characters are copied. For a serial that long strncpy writes no terminator,
  // so the last byte has to be zero from the parameter's creation.
  std::strncpy(pParam->szSerial, m_strSerial.c_str(), sizeof(pParam->szSerial) - 1);
  // Both flags are set before the post, so the page already counts as occupied when the task can
  // start. m_bInTransaction decides how a removal is treated, m_bBusy blocks input.
  m_bInTransaction = TRUE;
  m_bBusy = 1;
  if (PostTask(m_nId, nTask, 0, reinterpret_cast<LPARAM>(pParam.get()))) {
    // From here the task owns the parameter, and the page's result handler takes it back into a
    // unique_ptr. Releasing it before PostTask succeeded would leak it on failure.
    pParam.release();
    return true;
  }
  Fail(kFn, L"Post task", E_OUTOFMEMORY);
  // Undone on failure, since no result will arrive to clear them and the page would ignore its
  // controls. The parameter is freed by pParam on return.
  m_bInTransaction = FALSE;
  m_bBusy = 0;
  return false;
}

void CDeviceTaskPage::Close(DWORD dwKind, const std::wstring& strText) {
  // Set before the page is hidden, so that a removal reported from now on finds the close already
  // decided and does not close or announce it again. The next OnShown clears it.
  m_bClosePending = TRUE;
  SendPrivMsg(m_nId, PRIVMSG_SHOW, 0, 0);
  // An empty text closes the page silently, and dwKind then has no effect.
  if (!strText.empty()) ShowMessage(this, dwKind, strText);
}

// Only this page's token (by identity: the object is gone), and only once.
void CDeviceTaskPage::OnDeviceRemoved(const std::string& strSerial) {
  if (strSerial.empty() || strSerial != m_strSerial || m_bClosePending || !m_bVisible) return;
  // With a task running, a page without bEvenInTransaction stays open and just notes the removal.
  // Its result handler later finds m_bClosePending set and does the closing, so the page is still
  // there to receive the result and free the parameter.
  if (m_bInTransaction && !m_removal.bEvenInTransaction) {
    m_bClosePending = TRUE;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, m_removal.pszFunction, L"In trasanction. Close pending");
    return;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, m_removal.pszFunction, L"%ws", m_removal.pszCloseTrace);
  Close(MGR_MESSAGE_REMOVED, m_removal.bMessage ? MgrText(MGR_IDS_DEVICE_REMOVED) : std::wstring());
}

// ====================================================================== main page

CMainPage::CMainPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CManagerPage(pParent, nId, x, y, nWidth, nHeight, hRefDC),
      m_pHeaderImage(MgrLoadImage(MGR_IDB_HEADER)),
      m_pAboutImage(MgrLoadImage(MGR_IDB_ABOUT)),
      m_pCloseImage(MgrLoadImage(MGR_IDB_CLOSE)) {
  // The pictures are handed to the controls as raw pointers, here and in OnCreate. The page's own
  // members keep them alive, so they must not be reset while the controls exist.
  SetBorderWidth(1);
  SetBackColor(static_cast<COLORREF>(0xF0F0F0));
  SetBackImage(m_pHeaderImage.get());
}

CMainPage::~CMainPage() = default;

void CMainPage::OnDeviceChange(const DeviceChangeParam& change) {
  if (change.dwKind == MGR_CHANGE_ARRIVAL) {
    // The row the working thread copied: this thread never waits for the
    // device lock, which another process may hold for as long as it likes.
    if (!change.row.strSerial.empty()) AddRow(change.row);
  } else if (change.dwKind == MGR_CHANGE_REMOVAL) {
    if (SManagerDeviceRow* pRow = FindRow(change.strSerial)) {
      // The list holds the address of the row, so its item goes first; destroying the row before
      // that would leave the item pointing at freed memory.
      m_pList->DeleteItem(pRow);
      // Compared by address, so exactly the row found above is erased.
      m_rows.remove_if([pRow](const SManagerDeviceRow& r) { return &r == pRow; });
    }
    // Passed on even when no row matched, because a page may be open on a token that the list no
    // longer shows. Each page compares the serial with its own and ignores the others. The change
    // is handed over by pointer and is valid during the call.
    for (UINT nPage : {MGR_PAGE_CHALLENGE, MGR_PAGE_RENAME, MGR_PAGE_CHANGE_PIN, MGR_PAGE_UNLOCK_PIN, MGR_PAGE_RESET}) {
      SendPrivMsg(nPage, MGR_TASK_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(&change));
    }
  }
}

// Takes a request to open the change-PIN page for a serial, and fresh rows from the working thread
// after a reload or an administrator-PIN change. lParam points to a string for the first and to a
// row for the others, so the message has to be checked before the cast.
void CMainPage::OnMessage(UINT nMsg, WPARAM, LPARAM lParam) {
  if (nMsg == MGR_PAGEMSG_CHANGE_PIN_OF) {
    const auto* pstrSerial = reinterpret_cast<const std::string*>(lParam);
    if (pstrSerial == nullptr) return;
    if (const SManagerDeviceRow* pRow = FindRow(*pstrSerial)) {
      SManagerDeviceRow row(*pRow);
      SendPrivMsg(MGR_PAGE_CHANGE_PIN, PRIVMSG_SHOW, 1, reinterpret_cast<LPARAM>(&row));
    }
    return;
  }
  if (nMsg != BMC_RELOAD_DEVICE && nMsg != BMC_ADMIN_PIN_CHANGED) return;
  const auto* pFresh = reinterpret_cast<const SManagerDeviceRow*>(lParam);
  if (pFresh == nullptr) return;
  if (SManagerDeviceRow* pRow = FindRow(pFresh->strSerial)) {
    *pRow = *pFresh;
    // The fresh row was assigned into the existing one, so the address the list holds stays valid
    // and the item just has to be rebuilt from it. A row with an unknown serial is ignored: a
    // reload does not add a token.
    m_pList->RebuildItem(pRow);
  }
}

void CMainPage::OnCreate() {
  static const wchar_t* const kFn = L"CMainPage::OnCreate";
  const int W = Width();
  const int H = Height();
  // The header band (the page's picture) with the product's name.
  auto* pHeader = MgrAddStatic(this, 0, 20, 0, W - 96, 64, MgrText(MGR_IDS_TRAY_TIP));
  pHeader->SetTextColor(static_cast<COLORREF>(0xFFFFFF));
  pHeader->SetBold(TRUE);
  pHeader->EnlargeFont(3);
  // One pixel stays free at the left, right and bottom for the page's border. With a page of 600
  // by 400 the list covers x 1 to 599 and y 64 to 399. It has to exist before AddRow is called
  // below.
  m_pList = new CDeviceDetailsList(this, MGR_ID_DEVICE_LIST, 1, 64, W - 2, H - 65, m_hRefDC);
  AddControl(m_pList, nullptr);
  m_pList->SetFadeEdge(0xFFFFFF, 30);
  // Each button's strip holds its normal, hover and pressed frames.
  const RECT rcFrame{0, 0, 28, 28};
  AddButton(this, MGR_ID_ABOUT_BUTTON, W - 56, 0, 28, 28, 0, false)->SetImage(m_pAboutImage.get(), rcFrame, FALSE);
  AddButton(this, MGR_ID_CLOSE_BUTTON, W - 28, 0, 28, 28, 0, false)->SetImage(m_pCloseImage.get(), rcFrame, FALSE);
  // Tokens already known when the page is created are listed here, later ones through
  // OnDeviceChange. A token reported both ways appears once, because AddRow skips a serial it
  // already has.
  const std::vector<SManagerDeviceRow> rows = CManagerDevices::Snapshot();
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device count: %d", static_cast<int>(rows.size()));
  for (const SManagerDeviceRow& row : rows) AddRow(row);
}

// Stores the row and gives the list the address of the stored copy. That needs a container whose
// elements don't move when others are added or removed, as m_rows provides; a vector would break
// the list's pointers. For a known serial the old row stays unchanged: new contents come in
// through OnMessage.
void CMainPage::AddRow(const SManagerDeviceRow& row) {
  if (FindRow(row.strSerial) != nullptr) return;
  m_rows.push_back(row);
  m_pList->AddItem(&m_rows.back(), TRUE);
}

// The pointer is valid until that row is removed. Callers that open another page with it pass a
// copy instead.
SManagerDeviceRow* CMainPage::FindRow(const std::string& strSerial) {
  for (SManagerDeviceRow& row : m_rows) {
    if (row.strSerial == strSerial) return &row;
  }
  return nullptr;
}

void CMainPage::OnNotify(UINT nId, UINT nCode, LPARAM lParam) {
  // Holds a link target for the row links alone. It is cast here but not read until the ids of the
  // other controls have been dealt with and null is ruled out.
  const auto* pTarget = reinterpret_cast<const SLinkTarget*>(lParam);
  // Tested before the click code, because these two ids count whatever code comes with them.
  if (nId == MGR_ID_ESCAPE || nId == IDCANCEL) {
    SendPrivMsg(0, PRIVMSG_SHOW, 0, 0);
    return;
  }
  if (nCode != UI_BN_CLICKED) return;
  if (nId == MGR_ID_CLOSE_BUTTON) {
    SendPrivMsg(0, PRIVMSG_SHOW, 0, 0);
    return;
  }
  if (nId == MGR_ID_ABOUT_BUTTON) {
    SendPrivMsg(MGR_PAGE_ABOUT, PRIVMSG_SHOW, 1, 0);
    return;
  }
  if (pTarget == nullptr) return;
  if (nId == MGR_ID_ROW_CERT_LINK) {
    ViewCertificate(*pTarget);
    return;
  }
  // The row as the working thread last read it (every arrival and reload
  // hands it over): reading the list here would wait for the device lock,
  // and the window would stop answering while another process holds it.
  // A copy: the page it opens keeps it while the list may change.
  const SManagerDeviceRow* pListed = FindRow(pTarget->strSerial);
  if (pListed == nullptr) return;
  SManagerDeviceRow row(*pListed);
  switch (nId) {
    case MGR_ID_ROW_NAME_LINK:
      SendPrivMsg(MGR_PAGE_RENAME, PRIVMSG_SHOW, 1, reinterpret_cast<LPARAM>(&row));
      break;
    case MGR_ID_ROW_CHANGE_PIN:
      SendPrivMsg(MGR_PAGE_CHANGE_PIN, PRIVMSG_SHOW, 1, reinterpret_cast<LPARAM>(&row));
      break;
    case MGR_ID_ROW_UNLOCK:
    case MGR_ID_ROW_RESET: {
      const bool bReset = nId == MGR_ID_ROW_RESET;
      // Mode 0 leads both links to the administrator-PIN pages and mode 1 leads both to the
      // challenge page. Any other value separates them: with 2, unlocking uses a challenge while
      // resetting uses the PIN page.
      const bool bChallenge = bReset ? row.byUnlockMode == 1 : row.byUnlockMode != 0;
      if (bChallenge) {
        // The record points to the local copy of the row, and both end with this block. The
        // challenge page takes the serial and the mode from them while it is being shown. Mode 1
        // is a reset, 0 an unlock.
        SChallengeShow show{&row, bReset ? 1u : 0u};
        SendPrivMsg(MGR_PAGE_CHALLENGE, PRIVMSG_SHOW, 1, reinterpret_cast<LPARAM>(&show));
      } else {
        SendPrivMsg(bReset ? MGR_PAGE_RESET : MGR_PAGE_UNLOCK_PIN, PRIVMSG_SHOW, 1, reinterpret_cast<LPARAM>(&row));
      }
      break;
    }
    default:
      break;
  }
}

// Finds the certificate by container name and key specification in the row last handed over,
// without asking the token. If the token, the container or the key is no longer listed, or the
// bytes don't parse as a certificate, nothing opens.
void CMainPage::ViewCertificate(const SLinkTarget& target) {
  const SManagerDeviceRow* pRow = FindRow(target.strSerial);
  if (pRow == nullptr) return;
  for (const SManagerContainerRow& container : pRow->containers) {
    if (container.strName != target.strContainer) continue;
    for (const SManagerCertRow& cert : container.certs) {
      if (cert.dwKeySpec != target.dwKeySpec) continue;
      PCCERT_CONTEXT pCert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                          cert.encoded.data(),
                                                          static_cast<DWORD>(cert.encoded.size()));
      if (pCert == nullptr) return;
      // The context has its own copy of the encoded bytes, so the row may change or go while the
      // view is open. After the view the code touches the context alone and returns, leaving both
      // loops without another look at the row.
      ViewCertificateContext(pCert, m_hWnd);
      CertFreeCertificateContext(pCert);
      return;
    }
  }
}

// ====================================================================== about, status, message

CAboutPage::CAboutPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CManagerPage(pParent, nId, x, y, nWidth, nHeight, hRefDC) {
  SetEffect(UI_EFFECT_SLIDE_UP, 0);
  m_bVisible = 0;
}

void CAboutPage::OnCreate() {
  const int W = Width();
  auto* pTitle = MgrAddStatic(this, MGR_ID_ABOUT_TITLE, 32, 16, W - 64, 20,
                              MgrText(MGR_IDS_ABOUT) + L" " + MgrText(MGR_IDS_TRAY_TIP));
  pTitle->SetBold(TRUE);
  pTitle->SetTextColor(static_cast<COLORREF>(0x323232));
  auto* pLine = MgrAddStatic(this, MGR_ID_ROW_SEPARATOR, 32, 44, W - 64, 1, L"");
  pLine->SetBackMode(UI_BACK_OPAQUE);
  pLine->SetBackColor(static_cast<COLORREF>(0xC8C8C8));
  auto* pVersion = MgrAddStatic(this, MGR_ID_ABOUT_VERSION, 32, 52, W - 64, 20,
                                MgrText(MGR_IDS_VERSION) + GlobalConfiguration.device.wszModuleVersion);
  pVersion->SetTextColor(static_cast<COLORREF>(0x323232));
  auto* pRights = MgrAddStatic(this, MGR_ID_ABOUT_RIGHTS, 32, 72, W - 64, 20, MgrText(MGR_IDS_RIGHTS));
  pRights->SetTextColor(static_cast<COLORREF>(0x323232));
  AddButton(this, MGR_ID_ABOUT_OK, W - 120, 68, 88, 24, MGR_IDS_OK, false);
}

void CAboutPage::OnShown(LPARAM) { ResetState(); }
void CAboutPage::OnHidden() { ResetState(); }

void CAboutPage::OnNotify(UINT nId, UINT nCode, LPARAM) {
  // The click code matters for the button; the keyboard's IDOK and IDCANCEL close the page with
  // any code.
  if ((nId == MGR_ID_ABOUT_OK && nCode == UI_BN_CLICKED) || nId == IDCANCEL || nId == IDOK) {
    SendPrivMsg(MGR_PAGE_ABOUT, PRIVMSG_SHOW, 0, 0);
  }
}

CStatusPage::CStatusPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CManagerPage(pParent, nId, x, y, nWidth, nHeight, hRefDC) {
  SetBackColor(static_cast<COLORREF>(0x000000));
  m_dwRop = 0xEE0086;
  m_bVisible = 0;
}

void CStatusPage::OnCreate() {
  m_pText = MgrAddStatic(this, MGR_ID_STATUS_TEXT, 30, Height() / 2 - 10, Width() - 60, 20, L"");
  m_pText->SetTextColor(static_cast<COLORREF>(0xFFFFFF));
  m_pText->EnlargeFont(-1);
  m_pText->SetCenter();
}

// Any other parameter keeps the text of the previous show.
void CStatusPage::OnShown(LPARAM lParam) {
  if (lParam == 0 || lParam == 1) {
    m_pText->SetText(MgrText(lParam == 1 ? MGR_IDS_PROCESSING : MGR_IDS_LOADING).c_str());
  }
}

CMessagePage::CMessagePage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CManagerPage(pParent, nId, x, y, nWidth, nHeight, hRefDC),
      m_pKindImages{MgrLoadImage(MGR_IDB_MESSAGE_SUCCESS), MgrLoadImage(MGR_IDB_MESSAGE_FAILURE),
                    MgrLoadImage(MGR_IDB_MESSAGE_WARNING), MgrLoadImage(MGR_IDB_MESSAGE_INFO)} {
  SetEffect(UI_EFFECT_AUTOCLOSE, 3000);
  SetBorderWidth(1);
  m_bVisible = 0;
}

void CMessagePage::OnCreate() {
  // The parent's width is the reference, because OnShown resizes this page to fit each message and
  // its own width then says nothing about the room available.
  const int nParentW = m_pParent != nullptr ? m_pParent->Width() : Width();
  m_pIcon = MgrAddStatic(this, MGR_ID_MESSAGE_ICON, 16, (Height() - 16) / 2, 16, 16, L"");
  m_pIcon->SetBackMode(UI_BACK_TRANSPARENT);
  m_pText = MgrAddStatic(this, MGR_ID_MESSAGE_TEXT, 40, (Height() - 24) / 2, nParentW - 64, 24, L"");
  m_pText->EnlargeFont(1);
  m_pText->SetTextColor(static_cast<COLORREF>(0x464646));
  m_pText->SetWordEllipsis();
}

void CMessagePage::OnShown(LPARAM lParam) {
  const auto* pRecord = reinterpret_cast<const SMessageRecord*>(lParam);
  // Without a record or a text the page keeps what it showed before, its size included.
  if (pRecord == nullptr || pRecord->pszText == nullptr) return;
  const int nParentW = m_pParent != nullptr ? m_pParent->Width() : Width();
  // Measured at its full width and without the ellipsis, which would cut
  // the text to the width an earlier message left.
  m_pText->SetPosition(40, m_pText->m_rc.top, nParentW - 64, 24);
  RECT rc{0, 0, nParentW, 24};
  // DT_CALCRECT measures without drawing and widens rc to the text. The ellipsis formats are taken
  // out for the measurement only; m_nFormat itself keeps them for drawing.
  m_pText->CalcTextRect(pRecord->pszText,
                        (m_pText->m_nFormat & ~(DT_WORD_ELLIPSIS | DT_END_ELLIPSIS | DT_PATH_ELLIPSIS)) | DT_CALCRECT,
                        &rc);
  // The 64 extra pixels hold the icon and the margins, and a long text is limited to the parent
  // less 16. In a parent 600 wide, a text of 200 gives a page of 264 placed at x 168. A text of
  // 700 gives 584 at x 8, and the text control cuts it with an ellipsis.
  const int nWidth = std::min<int>((rc.right - rc.left) + 64, nParentW - 16);
  SetPosition((nParentW - nWidth) / 2, m_rc.top, nWidth, Height());
  m_pText->SetPosition(40, m_pText->m_rc.top, nWidth - 48, 24);
  m_pText->SetText(pRecord->pszText);
  // The index follows the order in which the constructor loads the pictures: success, failure,
  // warning, information. Kinds above 3 share the last one.
  m_pIcon->SetImage(m_pKindImages[std::min<DWORD>(pRecord->dwKind, 3)].get());
}

// ====================================================================== change-PIN page

CChangePINPage::CChangePINPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CDeviceTaskPage(pParent, nId, x, y, nWidth, nHeight, hRefDC,
                      {L"CChangePINPage::OnDeviceRemoved", L"Close change PIN dialog due to device removal", true,
                       false}) {}

// Runs on each hide, whether by Cancel, success or removal, so the PINs don't wait in the edits
// for the next opening. A task already posted is not affected: it carries its own copies.
void CChangePINPage::OnHidden() {
  m_pCurrent->Clear();
  m_pNew->Clear();
  m_pConfirm->Clear();
}

void CChangePINPage::OnMessage(UINT nMsg, WPARAM, LPARAM lParam) {
  if (nMsg == MGR_TASK_CHANGE_PIN) OnResult(reinterpret_cast<DeviceTaskParam*>(lParam));
}

void CChangePINPage::OnNotify(UINT nId, UINT nCode, LPARAM) {
  if ((nId == MGR_ID_CPIN_CURRENT || nId == MGR_ID_CPIN_NEW || nId == MGR_ID_CPIN_CONFIRM) && nCode == UI_EN_CHANGE) {
    UpdateOkState();
  } else if (nId == MGR_ID_CPIN_OK && nCode == UI_BN_CLICKED) {
    // IDOK arrives from the keyboard whatever the button looks like, so the button's enabled state
    // is checked in both branches. It is the one record of whether the input is complete.
    if (m_pOk->m_bEnabled) OnOk();
  } else if (nId == IDOK) {
    if (m_pOk->m_bEnabled) {
      // Switched off before submitting, so that a repeated Enter finds it disabled.
      m_pOk->Enable(FALSE);
      OnOk();
    }
  } else if ((nId == MGR_ID_CPIN_CANCEL && nCode == UI_BN_CLICKED) || nId == IDCANCEL) {
    SendPrivMsg(MGR_PAGE_CHANGE_PIN, PRIVMSG_SHOW, 0, 0);
  }
}

void CChangePINPage::OnCreate() {
  const int W = Width();
  const int H = Height();
  const CSPPinPolicy& policy = GlobalConfiguration.pinPolicy;
  auto* pTitle = MgrAddStatic(this, MGR_ID_CPIN_TITLE, 0, 0, W, 38, MgrText(MGR_IDS_CPIN_TITLE));
  pTitle->SetCenter();
  pTitle->EnlargeFont(2);
  auto* pLine = MgrAddStatic(this, MGR_ID_CPIN_SEPARATOR, 0, 38, W, 2, L"");
  pLine->SetBackMode(UI_BACK_OPAQUE);
  // A COLORREF is 0x00BBGGRR, with red in the lowest byte. So 0x9A5806 is a blue line, and
  // 0x2727E2, used for the message below, is red.
  pLine->SetBackColor(static_cast<COLORREF>(0x9A5806));
  m_pMessage = MgrAddStatic(this, MGR_ID_CPIN_MESSAGE, 32, 48, W - 64, 20, L"");
  m_pMessage->SetTextColor(static_cast<COLORREF>(0x2727E2));
  // The current PIN is taken without the character restriction, the new one and its confirmation
  // with it.
  m_pCurrent = AddPinEdit(this, MGR_ID_CPIN_CURRENT, 32, 72, W - 64, 28, MGR_IDS_CPIN_CURRENT, false);
  m_pNew = AddPinEdit(this, MGR_ID_CPIN_NEW, 32, 112, W - 64, 28, MGR_IDS_CPIN_NEW, true);
  m_pConfirm = AddPinEdit(this, MGR_ID_CPIN_CONFIRM, 32, 152, W - 64, 28, MGR_IDS_CPIN_CONFIRM, true);
  // Equal limits get a hint with one number, for example 8 and 8. Different ones, such as 6 and
  // 16, get the hint with a range, whose text has to take two integers in this order.
  const std::wstring strHint = policy.dwMinNewPinLength == policy.dwMaxPinLength
                                   ? Format(MGR_IDS_CPIN_HINT_FIXED, static_cast<int>(policy.dwMinNewPinLength))
                                   : Format(MGR_IDS_CPIN_HINT_RANGE, static_cast<int>(policy.dwMinNewPinLength),
                                            static_cast<int>(policy.dwMaxPinLength));
  auto* pHint = MgrAddStatic(this, MGR_ID_CPIN_HINT, 32, 192, W - 64, 40, strHint);
  pHint->SetMultiLine();
  m_pOk = AddButton(this, MGR_ID_CPIN_OK, 32, H - 48, 152, 32, MGR_IDS_OK, false);
  m_pOk->EnlargeFont(2);
  m_pOk->Enable(FALSE);
  AddButton(this, MGR_ID_CPIN_CANCEL, W - 184, H - 48, 152, 32, MGR_IDS_CANCEL, true)->EnlargeFont(2);
}

void CChangePINPage::OnShown(LPARAM lParam) {
  const auto* pRow = reinterpret_cast<const SManagerDeviceRow*>(lParam);
  // The serial is copied and the row not kept, since the sender's copy ends with the message.
  // Tasks and removals refer to the token by this serial.
  m_strSerial = pRow != nullptr ? pRow->strSerial : std::string();
  ResetState();
  // A blocked PIN left all three edits disabled in OnResult, so each opening has to enable them
  // again.
  for (CEditCtrl* p : {m_pCurrent, m_pNew, m_pConfirm}) p->Enable(TRUE);
  SetMessage({});
  if (GlobalConfiguration.pinPolicy.dwFillDefaultPin != 0) FillPinIfDefault(m_pCurrent, pRow);
  m_bInTransaction = FALSE;
  // Close left this set. If it stayed so, OnDeviceRemoved would ignore the removal of the token
  // now shown.
  m_bClosePending = FALSE;
  // Focus is taken only when the manager is already the foreground window.
  if (m_hWnd != nullptr && GetForegroundWindow() == m_hWnd) m_pCurrent->SetFocus(TRUE);
  // Comes after the filling, so that a current PIN put in by the page is counted.
  UpdateOkState();
}

void CChangePINPage::SetMessage(const std::wstring& strText) {
  m_pMessage->SetText(strText.c_str());
}

// Decides from the three edits whether OK is available and whether the mismatch text is shown. It
// runs after each change in an edit and after each result.
void CChangePINPage::UpdateOkState() {
  const CSPPinPolicy& policy = GlobalConfiguration.pinPolicy;
  // The current PIN may date from a looser rule, so the smaller minimum applies to it, but at
  // least 1. With minimums of 6 and 8 it needs 6 characters and the new PIN 8; with 0 and 8 it
  // still needs one.
  const UINT nMinCurrent = std::min(policy.dwMinPinLength, policy.dwMinNewPinLength);
  const UINT nMinNew = policy.dwMinNewPinLength;
  // Equal lengths are required before the texts are compared. The mismatch message therefore
  // doesn't appear while the confirmation is still shorter than the new PIN.
  const bool bLengths = m_pCurrent->Length() >= std::max(nMinCurrent, 1u) && m_pNew->Length() >= nMinNew &&
                        m_pConfirm->Length() >= nMinNew && m_pNew->Length() == m_pConfirm->Length();
  if (!bLengths) {
    m_pOk->Enable(FALSE);
    return;
  }
  if (!SameText(m_pNew, m_pConfirm)) {
    SetMessage(MgrText(MGR_IDS_CPIN_MISMATCH));
    return;
  }
  // Removes the mismatch text and no other, so a message such as the number of tries left stays
  // readable while the user types.
  if (m_pMessage->m_strText == MgrText(MGR_IDS_CPIN_MISMATCH)) SetMessage({});
  m_pOk->Enable(TRUE);
}

// Refuses the new PIN with a reason and lets the user choose again; the current PIN stays entered.
// All edits give up the focus before the new-PIN edit takes it. With a minimum above zero, the
// emptied edits make UpdateOkState disable OK and return before it could touch the message.
void CChangePINPage::RefuseWith(UINT nText) {
  SetMessage(MgrText(nText));
  m_pNew->Clear();
  m_pConfirm->Clear();
  for (CEditCtrl* p : {m_pCurrent, m_pNew, m_pConfirm}) p->SetFocus(FALSE);
  m_pNew->SetFocus(TRUE);
  UpdateOkState();
}

// Runs the checks in a fixed order, and the first that fails gives the message: confirmation,
// default PIN, current PIN, allowed characters, then the weak-PIN hook. The token is involved only
// after all of them, through the posted task.
void CChangePINPage::OnOk() {
  static const wchar_t* const kFn = L"CChangePINPage::OnOk";
  CSPTraceHelper scope(kFn);
  if (!SameText(m_pNew, m_pConfirm)) return RefuseWith(MGR_IDS_CPIN_MISMATCH);
  {
    // The system-wide default PIN, compared as UTF-16.
    LPWSTR pwszDefault = nullptr;
    int cchDefault = 0;
    // The outcome is kept in a flag instead of returning at once, so the converted default PIN is
    // wiped and freed on both paths.
    bool bDefault = false;
    if (SUCCEEDED(UTF8ToUTF16(GlobalConfiguration.pinPolicy.szDefaultUserPin, &pwszDefault, &cchDefault)) &&
        pwszDefault != nullptr) {
      CEditPlainText next = m_pNew->GetRawText();
      // The converted count is compared directly with the edit's length, so it has to exclude the
      // terminator.
      bDefault = static_cast<int>(next.length()) == cchDefault &&
                 std::wmemcmp(next.c_str(), pwszDefault, next.length()) == 0;
      ZiSecureZero(pwszDefault, static_cast<size_t>(cchDefault) * sizeof(wchar_t));
    }
    delete[] pwszDefault;
    if (bDefault) return RefuseWith(MGR_IDS_CPIN_SAME_AS_DEFAULT);
  }
  if (SameText(m_pNew, m_pCurrent)) return RefuseWith(MGR_IDS_CPIN_SAME_AS_CURRENT);
  if (!m_pNew->IsTextValid()) return RefuseWith(MGR_IDS_CPIN_IRREGULAR);
  {
    CEditPlainText next = m_pNew->GetRawText();
    // Tests the ASCII ranges itself, independently of the edit's pattern and of the locale. An
    // accented letter or a full-width digit is refused even though it is a letter or digit in
    // Unicode.
    for (UINT i = 0; i < next.length(); ++i) {
      const wchar_t ch = next.c_str()[i];
      const bool bAllowed = (ch >= L'0' && ch <= L'9') || (ch >= L'a' && ch <= L'z') || (ch >= L'A' && ch <= L'Z');
      if (!bAllowed) return RefuseWith(MGR_IDS_CPIN_IRREGULAR);
    }
  }
  auto pParam = std::make_unique<DeviceTaskParam>();
  // The order is the contract with the task: the current PIN in first, the new one in second.
  pParam->first = EditUtf8(m_pCurrent);
  pParam->second = EditUtf8(m_pNew);
  if (GlobalConfiguration.hooks.pfnWeakPin != nullptr) {
    // The hook expects a terminated string. The zero goes onto a separate wiped copy, because in
    // pParam->second it would become part of the PIN sent to the token.
    CWipedBytes terminated(pParam->second);
    terminated.push_back(0);
    // A return of 1 means the PIN is too weak; any other value lets it pass.
    if (GlobalConfiguration.hooks.pfnWeakPin(reinterpret_cast<const char*>(terminated.data())) == 1) {
      return RefuseWith(MGR_IDS_CPIN_IRREGULAR);
    }
  }
  pParam->dwPinKind = 1;
  if (!PostDeviceTask(MGR_TASK_CHANGE_PIN, std::move(pParam))) return;
  for (CEditCtrl* p : {m_pCurrent, m_pNew, m_pConfirm}) p->SetFocus(FALSE);
}

void CChangePINPage::OnResult(DeviceTaskParam* pParam) {
  static const wchar_t* const kFn = L"CChangePINPage::OnResult";
  // Ownership is taken before anything else, so the parameter with its two PINs is freed on each
  // path out, and a null parameter does no harm.
  const std::unique_ptr<DeviceTaskParam> owned(pParam);
  if (pParam == nullptr) return;
  const HRESULT hr = pParam->hResult;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Change PIN result: 0x%08x", static_cast<unsigned>(hr));
  m_bInTransaction = FALSE;
  // Success is tested before m_bClosePending: a PIN that was changed is reported as changed even
  // if the token was pulled out before the result arrived.
  if (hr >= 0) {
    Close(MGR_MESSAGE_SUCCESS, MgrText(MGR_IDS_CPIN_SUCCESS));
  } else if (hr == MGR_E_TOKEN_REMOVED || m_bClosePending) {
    Close(MGR_MESSAGE_REMOVED_IN_TASK, MgrText(MGR_IDS_DEVICE_REMOVED));
  } else if (hr == MGR_E_PIN_BLOCKED) {
    SetMessage(MgrText(MGR_IDS_USER_PIN_LOCKED));
    for (CEditCtrl* p : {m_pCurrent, m_pNew, m_pConfirm}) {
      // Clearing and disabling go together here, as no further entry can succeed. OnShown enables
      // the edits for the next token.
      p->Clear();
      p->Enable(FALSE);
    }
  } else if (hr == MGR_E_CANCELLED) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"User canceled operation");
    Close(MGR_MESSAGE_SUCCESS, {});
  } else if (hr == MGR_E_TIMEOUT) {
    SetMessage(MgrText(MGR_IDS_OPERATION_TIMEOUT));
  } else if (hr == MGR_E_WRONG_PIN) {
    SetMessage(Format(MGR_IDS_WRONG_PIN_TRIES, static_cast<int>(pParam->dwTriesLeft)));
    // The new PIN and its confirmation are kept after a wrong current PIN, so the user retypes one
    // field.
    m_pCurrent->Clear();
    m_pCurrent->SetFocus(TRUE);
  } else {
    SetMessage(Format(MGR_IDS_CPIN_FAILED, static_cast<unsigned>(hr)));
  }
  UpdateOkState();
  if (hr == MGR_E_PIN_BLOCKED) m_pOk->Enable(FALSE);
  // Notices that reach the page before this line are still dropped as busy, which is why OK is
  // brought up to date by the explicit call above.
  m_bBusy = 0;
}

// ====================================================================== challenge page

namespace unlock = zimo::manager::unlock;

CChallengePage::CChallengePage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CDeviceTaskPage(pParent, nId, x, y, nWidth, nHeight, hRefDC,
                      {L"CChallengePage::OnDeviceRemoved", L"Close reset PIN dialog due to device removal", false,
                       false}) {}

// The auth-code edit is left disabled, and it stays so on the next opening until a new challenge
// has arrived.
void CChallengePage::OnHidden() {
  m_pAuth->Clear();
  m_pAuth->SetFocus(FALSE);
  m_pAuth->Enable(FALSE);
  m_pStatus->SetText(L"");
}

void CChallengePage::OnMessage(UINT nMsg, WPARAM, LPARAM lParam) {
  if (nMsg == MGR_TASK_CHALLENGE) OnChallengeFinished(reinterpret_cast<DeviceTaskParam*>(lParam));
}

void CChallengePage::OnNotify(UINT nId, UINT nCode, LPARAM) {
  if (nId == IDOK) {
    if (m_pOk->m_bEnabled) {
      m_pOk->Enable(FALSE);
      OnButtonClicked_OK();
    }
  } else if (nId == MGR_ID_CHAL_COPY && nCode == UI_BN_CLICKED) {
    CopyDataToClip();
  } else if (nId == MGR_ID_CHAL_AUTH && nCode == UI_EN_CHANGE) {
    OnEditChange_AuthCode();
  } else if (nId == MGR_ID_CHAL_OK && nCode == UI_BN_CLICKED) {
    if (m_pOk->m_bEnabled) OnButtonClicked_OK();
  } else if ((nId == MGR_ID_CHAL_CANCEL && nCode == UI_BN_CLICKED) || nId == IDCANCEL) {
    SendPrivMsg(MGR_PAGE_CHALLENGE, PRIVMSG_SHOW, 0, 0);
  }
}

void CChallengePage::OnCreate() {
  const int W = Width();
  const int H = Height();
  m_pTitle = MgrAddStatic(this, MGR_ID_CHAL_TITLE, 0, 0, W, 42, L"");
  m_pTitle->SetCenter();
  m_pTitle->EnlargeFont(2);
  auto* pLine = MgrAddStatic(this, MGR_ID_CHAL_SEPARATOR, 0, 42, W, 3, L"");
  pLine->SetBackMode(UI_BACK_OPAQUE);
  pLine->SetBackColor(static_cast<COLORREF>(0x9A5806));
  m_pStatus = MgrAddStatic(this, MGR_ID_CHAL_STATIC, 32, 52, W - 64, 24, L"");
  m_pStatus->SetTextColor(static_cast<COLORREF>(0x2727E2));
  MgrAddStatic(this, MGR_ID_CHAL_STEP1, 32, 76, W - 64, 24, MgrText(MGR_IDS_CHAL_STEP1));
  COLORREF cr[4];
  m_pCode = new CEditCtrl(this, MGR_ID_CHAL_CODE, 32, 100, W - 172, 28, m_hRefDC);
  AddControl(m_pCode, nullptr);
  m_pCode->SetMaxLength(unlock::CHALLENGE_CODE_CHARS);
  StateColors(cr, 0x787878, 0x787878, 0x787878, 0x838383);
  m_pCode->SetTextColor(cr);
  // The code is for reading and copying, so the edit stays disabled throughout; the program fills
  // it with AssignText.
  m_pCode->Enable(FALSE);
  AddButton(this, MGR_ID_CHAL_COPY, W - 120, 100, 88, 28, MGR_IDS_COPY, false);
  MgrAddStatic(this, MGR_ID_CHAL_STEP2, 32, 132, W - 64, 24, MgrText(MGR_IDS_CHAL_STEP2));
  m_pAuth = new CEditCtrl(this, MGR_ID_CHAL_AUTH, 32, 156, W - 172, 28, m_hRefDC);
  AddControl(m_pAuth, nullptr);
  m_pAuth->SetMaxLength(unlock::AUTH_CODE_CHARS);
  m_pAuth->SetTextRestrict(L"^\\w+$");
  m_pAuth->ShowClearButton(TRUE);
  // The auth code is normally pasted. An earlier code is cleared first, so two codes don't run
  // together in the edit.
  m_pAuth->EnablePaste(TRUE);
  m_pAuth->SetRightClickPaste(TRUE);
  m_pAuth->SetClearBeforePaste(TRUE);
  m_pAuth->SetPromptTextById(MGR_IDS_PASTE_PROMPT, 256);
  StateColors(cr, 0xD7D7D7, 0x4F4B4A, 0x4F4B4A, 0xB5B2AD);
  m_pAuth->SetFrameColor(cr);
  // Enabled in OnChallengeFinished once there is a challenge to answer.
  m_pAuth->Enable(FALSE);
  m_pNote = MgrAddStatic(this, MGR_ID_CHAL_STATIC, 32, 188, W - 64, 60, L"");
  m_pNote->SetMultiLine();
  m_pNote->SetTextColor(static_cast<COLORREF>(0x0080FF));
  m_pOk = AddButton(this, MGR_ID_CHAL_OK, 32, H - 48, 152, 32, MGR_IDS_OK, false);
  m_pOk->Enable(FALSE);
  AddButton(this, MGR_ID_CHAL_CANCEL, W - 184, H - 48, 152, 32, MGR_IDS_CANCEL, true);
}

void CChallengePage::OnShown(LPARAM lParam) {
  const auto* pShow = reinterpret_cast<const SChallengeShow*>(lParam);
  m_strSerial = pShow != nullptr && pShow->pRow != nullptr ? pShow->pRow->strSerial : std::string();
  m_dwMode = pShow != nullptr ? pShow->dwMode : 0;
  const bool bReset = m_dwMode == 1;
  m_pTitle->SetText(MgrText(bReset ? MGR_IDS_RESET_DEVICE_TITLE : MGR_IDS_RESET_PIN_TITLE).c_str());
  const std::wstring strNote = MgrText(bReset ? MGR_IDS_RESET_DEVICE_NOTE : MGR_IDS_RESET_PIN_NOTE);
  // The explanation centred between the auth-code edit and the buttons.
  RECT rcText{0, 0, Width() - 64, 0};
  // The width is fixed by rcText, and the measurement extends its bottom to the height of the
  // wrapped text.
  m_pNote->CalcTextRect(strNote.c_str(), m_pNote->m_nFormat | DT_CALCRECT, &rcText);
  const int nTop = 156 + 28 + 4;
  const int nBottom = Height() - 48 - 4;
  // For a page 320 high the room is from 188 to 268, that is 80. A text of 40 gives a gap of 20
  // and is placed at 208 with a height of 40. A text taller than the room gets a gap of 0 and the
  // whole room.
  const int nGap = std::max(0, static_cast<int>((nBottom - nTop) - (rcText.bottom - rcText.top)) / 2);
  m_pNote->SetPosition(32, nTop + nGap, Width() - 64, std::max(0, nBottom - nTop - 2 * nGap));
  m_pNote->SetText(strNote.c_str());
  ResetState();
  AppendGetChallengeCodeTask();
  m_bInTransaction = FALSE;
  m_bClosePending = FALSE;
}

void CChallengePage::AppendGetChallengeCodeTask() {
  // Without a serial there is no token to ask, so no task is posted and the page does not become
  // busy.
  if (m_strSerial.empty()) return;
  auto pParam = std::make_unique<DeviceTaskParam>();
  pParam->dwPinKind = 0;
  // The task's answer comes back in this buffer, from which OnChallengeFinished takes the
  // challenge. Step 1 asks for a challenge; step 0, posted by OnButtonClicked_OK, sends the
  // answer.
  pParam->first.assign(128, 0);
  pParam->dwStep = 1;
  pParam->dwMode = m_dwMode;
  PostDeviceTask(MGR_TASK_CHALLENGE, std::move(pParam));
}

// Decodes the typed code against the product, this token's serial and the page's mode. Used both
// to judge the input and to send it, so the two can't disagree. The record holds the decoded
// secret part, so the caller wipes it after use.
HRESULT CChallengePage::UnpackEdit(std::array<BYTE, 88>* pRecord) {
  CEditPlainText text = m_pAuth->GetRawText();
  const std::wstring serial = MgrWiden(m_strSerial);
  return unlock::UnpackAuthCode(std::wstring_view(text.c_str(), text.length()), unlock::UNLOCK_PRODUCT_ID, serial,
                                static_cast<BYTE>(m_dwMode), pRecord, nullptr, nullptr);
}

void CChallengePage::OnEditChange_AuthCode() {
  // Off first, so that both early returns leave it off. An empty edit returns without touching the
  // status line, and the refusal shown by OnChallengeFinished thus survives the clearing of the
  // edit.
  m_pOk->Enable(FALSE);
  if (m_pAuth->Length() == 0) return;
  unlock::AuthRecord record{};
  const HRESULT hr = UnpackEdit(&record);
  // Only the verdict is needed here; the decoded record is wiped at once and made anew when OK is
  // pressed.
  ZiSecureZero(record.data(), record.size());
  if (hr < 0) {
    m_pStatus->SetText(MgrText(MGR_IDS_AUTH_FORMAT).c_str());
    return;
  }
  m_pOk->Enable(TRUE);
  m_pStatus->SetText(L"");
}

void CChallengePage::OnButtonClicked_OK() {
  static const wchar_t* const kFn = L"CChallengePage::OnButtonClicked_OK";
  CSPTraceHelper scope(kFn);
  unlock::AuthRecord record{};
  if (UnpackEdit(&record) < 0) {
    m_pStatus->SetText(MgrText(MGR_IDS_AUTH_FORMAT).c_str());
    return;
  }
  auto pParam = std::make_unique<DeviceTaskParam>();
  pParam->dwPinKind = 0;
  // The payload alone goes to the token, cut out of the record at its fixed place. The task has
  // its own copy, so the record can be wiped before the post.
  pParam->second.assign(record.begin() + unlock::AUTH_PAYLOAD_OFFSET,
                        record.begin() + unlock::AUTH_PAYLOAD_OFFSET + unlock::AUTH_PAYLOAD_BYTES);
  ZiSecureZero(record.data(), record.size());
  pParam->dwStep = 0;
  pParam->dwMode = m_dwMode;
  PostDeviceTask(MGR_TASK_CHALLENGE, std::move(pParam));
}

void CChallengePage::CopyDataToClip() {
  wchar_t wszCode[unlock::CHALLENGE_CODE_CHARS + 1] = {};
  m_pCode->GetText(wszCode, static_cast<UINT>(std::size(wszCode)));
  char szCode[unlock::CHALLENGE_CODE_CHARS + 1] = {};
  // The length of -1 makes the conversion include the terminator.
  WideCharToMultiByte(CP_ACP, 0, wszCode, -1, szCode, sizeof(szCode), nullptr, nullptr);
  const size_t cch = std::strlen(szCode);
  if (OpenClipboard(m_hWnd)) {
    EmptyClipboard();
    // One byte more than the text, and zeroed, so the block ends in the terminator that CF_TEXT
    // requires although just cch bytes are copied.
    HGLOBAL hBlock = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, cch + 1);
    if (hBlock != nullptr) {
      if (void* pv = GlobalLock(hBlock)) {
        std::memcpy(pv, szCode, cch);
        GlobalUnlock(hBlock);
      }
      // After a successful call the clipboard owns the block and it must not be freed here. On
      // failure it is still this method's.
      if (SetClipboardData(CF_TEXT, hBlock) == nullptr) GlobalFree(hBlock);
    }
    CloseClipboard();
  }
  ShowMessage(this, MGR_MESSAGE_SUCCESS, MgrText(MGR_IDS_COPIED));
}

// Handles both steps of the exchange, told apart by dwStep. A removal noted while the task ran
// comes before either and closes the page whatever the result says.
void CChallengePage::OnChallengeFinished(DeviceTaskParam* pParam) {
  static const wchar_t* const kFn = L"CChallengePage::OnChallengeFinished";
  const std::unique_ptr<DeviceTaskParam> owned(pParam);
  if (pParam == nullptr) return;
  const HRESULT hr = pParam->hResult;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Operation result: %#x", static_cast<unsigned>(hr));
  m_bInTransaction = FALSE;
  const bool bReset = m_dwMode == 1;
  if (m_bClosePending) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device removed");
    Close(MGR_MESSAGE_REMOVED, MgrText(MGR_IDS_DEVICE_REMOVED));
  } else if (pParam->dwStep == 1) {
    std::wstring strCode;
    const std::vector<BYTE> data = unlock::ChallengeDataFromAnswer(pParam->first);
    // Three things have to succeed before an auth code can be entered: the task, the extraction of
    // the challenge, and the packing of it for display together with the mode.
    if (hr >= 0 && !data.empty() &&
        unlock::PackChallengeCode(data, 1, static_cast<BYTE>(m_dwMode), 0, unlock::UNLOCK_PRODUCT_ID, &strCode) >= 0) {
      m_pCode->AssignText(strCode.c_str());
      m_pAuth->Enable(TRUE);
      m_pAuth->SetFocus(TRUE);
    } else {
      // No challenge from the token: an older code must not stay on screen
      // for an administrator to answer.
      m_pCode->AssignText(L"");
      m_pAuth->Enable(FALSE);
    }
  } else if (hr >= 0) {
    Close(MGR_MESSAGE_SUCCESS, MgrText(bReset ? MGR_IDS_RESET_DEVICE_DONE : MGR_IDS_RESET_PIN_DONE));
  } else if (hr == MGR_E_TOKEN_REMOVED) {
    Close(MGR_MESSAGE_REMOVED, MgrText(MGR_IDS_DEVICE_REMOVED));
  } else if (hr == MGR_E_WRONG_PIN) {
    m_pStatus->SetText(MgrText(MGR_IDS_AUTH_REFUSED).c_str());
    m_pAuth->Clear();
    m_pAuth->SetFocus(TRUE);
    m_pCode->AssignText(L"");
    // A refused answer needs a new challenge, so the old code is taken off the screen and the
    // fetch posted at once. Busy is cleared first for the case that nothing gets posted; a
    // successful post sets it again. The early return keeps the code below from clearing it while
    // the fetch runs.
    m_bBusy = 0;
    AppendGetChallengeCodeTask();
    return;
  } else {
    m_pStatus->SetText(
        Format(bReset ? MGR_IDS_RESET_DEVICE_FAILED : MGR_IDS_RESET_PIN_FAILED, static_cast<unsigned>(hr)).c_str());
  }
  m_bBusy = 0;
  OnEditChange_AuthCode();
}


// ====================================================================== administrator-PIN pages

struct SAdminPinPageKind {
  // Everything in which the unlock and the reset page differ, so that CAdminPINPage can serve
  // both. The two constants below are filled by position: a new field has to be added at the same
  // place in both, and swapping two ids of the same type would go unnoticed by the compiler.
  UINT nPage;
  UINT nTask;
  bool bReset;
  UINT nTitleId, nSeparatorId, nNoteId, nPinId, nOkId, nCancelId;
  UINT nTitle, nNote, nPrompt;
  int yNote, hNote, hPin;
  UINT nInsertKey, nConfirm;  // the confirmation form's line: administrator key, plain confirmation
  UINT nDone, nFailed;
  SRemovalRule removal;
};

namespace {

const SAdminPinPageKind kUnlockPage{
    MGR_PAGE_UNLOCK_PIN, MGR_TASK_UNLOCK_PIN, false,
    MGR_ID_UNLOCK_TITLE, MGR_ID_UNLOCK_SEPARATOR, MGR_ID_UNLOCK_NOTE, MGR_ID_UNLOCK_PIN, MGR_ID_UNLOCK_OK,
    MGR_ID_UNLOCK_CANCEL,
    MGR_IDS_LINK_UNLOCK, MGR_IDS_RESET_PIN_NOTE, MGR_IDS_UNLOCK_PIN_PROMPT,
    55, 40, 26,
    MGR_IDS_UNLOCK_INSERT_KEY, MGR_IDS_UNLOCK_CONFIRM,
    MGR_IDS_RESET_PIN_DONE, MGR_IDS_RESET_PIN_FAILED,
    {L"CUnlockPINPage::OnDeviceRemoved", L"Close unlock PIN dialog due to device removal", true, true},
};

const SAdminPinPageKind kResetPage{
    MGR_PAGE_RESET, MGR_TASK_RESET_DEVICE, true,
    MGR_ID_RESET_TITLE, MGR_ID_RESET_SEPARATOR, MGR_ID_RESET_NOTE, MGR_ID_RESET_PIN, MGR_ID_RESET_OK,
    MGR_ID_RESET_CANCEL,
    MGR_IDS_RESET_DEVICE_TITLE, MGR_IDS_RESET_DEVICE_NOTE, MGR_IDS_RESET_PIN_PROMPT,
    120, 72, 32,
    MGR_IDS_RESET_INSERT_KEY, MGR_IDS_RESET_CONFIRM,
    MGR_IDS_RESET_DEVICE_DONE, MGR_IDS_RESET_DEVICE_FAILED,
    {L"CResetDevicePage::OnDeviceRemoved", L"Close reset PIN dialog due to device removal", true, false},
};

constexpr HRESULT kTooManyAdminKeys = static_cast<HRESULT>(0x800704D6u);
constexpr HRESULT kNoAdminKey = static_cast<HRESULT>(0x8010006Fu);

// An entered PIN is long enough at the smaller of the two minimum lengths.
UINT MinEnteredPinLength() {
  const CSPPinPolicy& policy = GlobalConfiguration.pinPolicy;
  // Never below 1, so an empty edit doesn't pass. Minimums of 8 and 6 give 6; 0 and 6 give 1.
  return std::max(std::min(policy.dwMinPinLength, policy.dwMinNewPinLength), 1ul);
}

}  // namespace

CAdminPINPage::CAdminPINPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC,
                             const SAdminPinPageKind& kind)
    : CDeviceTaskPage(pParent, nId, x, y, nWidth, nHeight, hRefDC, kind.removal), m_kind(kind) {}

CUnlockPINPage::CUnlockPINPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CAdminPINPage(pParent, nId, x, y, nWidth, nHeight, hRefDC, kUnlockPage) {}

CResetDevicePage::CResetDevicePage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight,
                                   HDC hRefDC)
    : CAdminPINPage(pParent, nId, x, y, nWidth, nHeight, hRefDC, kResetPage) {}

void CAdminPINPage::OnCreate() {
  const int W = Width();
  const int H = Height();
  auto* pTitle = MgrAddStatic(this, m_kind.nTitleId, 0, 0, W, 42, MgrText(m_kind.nTitle));
  pTitle->SetCenter();
  pTitle->EnlargeFont(2);
  auto* pLine = MgrAddStatic(this, m_kind.nSeparatorId, 0, 42, W, 2, L"");
  pLine->SetBackMode(UI_BACK_OPAQUE);
  pLine->SetBackColor(static_cast<COLORREF>(0x9A5806));
  m_pInfo = MgrAddStatic(this, MGR_ID_ADMIN_INFO, 32, 56, W - 64, 48, L"");
  m_pInfo->SetMultiLine();
  // Both the information line and the PIN edit start invisible. OnShown then chooses between two
  // forms: a plain confirmation without the edit, or the entry of a PIN.
  m_pInfo->m_bVisible = 0;
  // The position from the table holds until the first OnShown, which moves the note to suit the
  // form it chooses.
  m_pNote = MgrAddStatic(this, m_kind.nNoteId, 32, m_kind.yNote, W - 64, m_kind.hNote, MgrText(m_kind.nNote));
  m_pNote->SetMultiLine();
  m_pNote->SetTextColor(static_cast<COLORREF>(0x0080FF));
  m_pPin = AddPinEdit(this, m_kind.nPinId, 32, 80, W - 64, m_kind.hPin, m_kind.nPrompt, false);
  m_pPin->m_bVisible = 0;
  m_pOk = AddButton(this, m_kind.nOkId, 32, H - 48, 152, 32, MGR_IDS_OK, false);
  m_pOk->EnlargeFont(2);
  AddButton(this, m_kind.nCancelId, W - 184, H - 48, 152, 32, MGR_IDS_CANCEL, true)->EnlargeFont(2);
}

void CAdminPINPage::OnShown(LPARAM lParam) {
  const auto* pRow = reinterpret_cast<const SManagerDeviceRow*>(lParam);
  m_strSerial = pRow != nullptr ? pRow->strSerial : std::string();
  const BYTE byUnlockMode = pRow != nullptr ? pRow->byUnlockMode : 0;
  const CSPPinPolicy& policy = GlobalConfiguration.pinPolicy;
  ResetState();
  m_pInfo->m_bVisible = 0;
  m_pPin->Clear();
  // The PIN filled in: for an unlock the token's administrator answers with
  // a key, the configured default PIN; else, with the fill switch, the
  // token's PIN while it is still the default.
  if (!m_kind.bReset && byUnlockMode != 0) {
    AssignUtf8(m_pPin, policy.szDefaultUserPin);
  } else if (policy.dwFillDefaultPin != 0) {
    FillPinIfDefault(m_pPin, pRow);
  }
  // The same rule as in CMainPage::OnNotify: a reset counts mode 1 alone, an unlock each non-zero
  // mode. With mode 2 the unlock page asks for confirmation, while the reset page may still ask
  // for a PIN.
  const bool bKeyAnswer = m_kind.bReset ? byUnlockMode == 1 : byUnlockMode != 0;
  // The confirmation form is also used without a key, when default PINs are filled in and
  // dwChangePinLink is 0.
  const bool bConfirmation = bKeyAnswer || (policy.dwFillDefaultPin != 0 && policy.dwChangePinLink == 0);
  if (bConfirmation) {
    m_pInfo->SetPosition(32, 72, Width() - 64, 48);
    m_pInfo->SetTextColor(static_cast<COLORREF>(0x000000));
    m_pInfo->SetText(MgrText(bKeyAnswer ? m_kind.nInsertKey : m_kind.nConfirm).c_str());
    m_pInfo->m_bVisible = 1;
    m_pNote->SetPosition(32, 112, Width() - 64, 72);
    // Hidden and disabled but not cleared: Submit reads this edit in both forms, so a PIN filled
    // in above is sent from here. OK is enabled directly, because UpdateOkState does nothing while
    // the edit is invisible.
    m_pPin->Enable(FALSE);
    m_pPin->m_bVisible = 0;
    m_pOk->Enable(TRUE);
  } else {
    // Under the title rather than at y 56: a failure's two lines would
    // otherwise run under the PIN edit at y 80.
    m_pInfo->SetPosition(32, 46, Width() - 64, 34);
    // The edit starts at 80 and is 26 or 32 high, so it ends at 112 at the latest, clear of the
    // note at 120.
    m_pNote->SetPosition(32, 120, Width() - 64, 72);
    m_pPin->Enable(TRUE);
    m_pPin->m_bVisible = 1;
    m_pPin->SetFocus(TRUE);
    // A PIN filled in above is as good as one typed.
    UpdateOkState();
  }
  MarkDirty();
  m_bInTransaction = FALSE;
  m_bClosePending = FALSE;
}

// Also removes a PIN that was filled in without being shown.
void CAdminPINPage::OnHidden() { m_pPin->Clear(); }

void CAdminPINPage::OnMessage(UINT nMsg, WPARAM, LPARAM lParam) {
  // The task number comes from the page's kind, so each of the two pages accepts the results of
  // its own task.
  if (nMsg == m_kind.nTask) OnResult(reinterpret_cast<DeviceTaskParam*>(lParam));
}

void CAdminPINPage::OnNotify(UINT nId, UINT nCode, LPARAM) {
  if (nId == m_kind.nPinId && nCode == UI_EN_CHANGE) {
    UpdateOkState();
  } else if ((nId == m_kind.nOkId && nCode == UI_BN_CLICKED) || nId == IDOK) {
    if (m_pOk->m_bEnabled) {
      m_pOk->Enable(FALSE);
      Submit();
    }
  } else if ((nId == m_kind.nCancelId && nCode == UI_BN_CLICKED) || nId == IDCANCEL) {
    SendPrivMsg(m_kind.nPage, PRIVMSG_SHOW, 0, 0);
  }
}

void CAdminPINPage::UpdateOkState() {
  // In the confirmation form there is no length to judge, so the button keeps the state others
  // gave it.
  if (!m_pPin->m_bVisible) return;
  m_pOk->Enable(m_pPin->Length() >= MinEnteredPinLength() ? TRUE : FALSE);
}

void CAdminPINPage::SetInfo(const std::wstring& strText) {
  // The colour is set each time, because the confirmation form writes black text into this same
  // line and a failure has to stand out in red.
  m_pInfo->SetTextColor(static_cast<COLORREF>(0x2727E2));
  m_pInfo->SetText(strText.c_str());
  m_pInfo->m_bVisible = 1;
  m_pInfo->MarkDirty();
}

void CAdminPINPage::Submit() {
  auto pParam = std::make_unique<DeviceTaskParam>();
  pParam->dwPinKind = 0;
  pParam->first = EditUtf8(m_pPin);
  if (!PostDeviceTask(m_kind.nTask, std::move(pParam))) {
    UpdateOkState();
    return;
  }
  m_pPin->SetFocus(FALSE);
}

void CAdminPINPage::OnResult(DeviceTaskParam* pParam) {
  static const wchar_t* const kFn = L"CAdminPINPage::OnResult";
  const std::unique_ptr<DeviceTaskParam> owned(pParam);
  if (pParam == nullptr) return;
  const HRESULT hr = pParam->hResult;
  if (m_kind.bReset) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Reset device result: 0x%08x", static_cast<unsigned>(hr));
  } else {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Unlock user PIN result: 0x%08x", static_cast<unsigned>(hr));
  }
  // Remembered before it is cleared: the branches below decide anew whether the page ends up
  // closed, and Close sets the flag again.
  const BOOL bClosed = m_bClosePending;
  m_bInTransaction = FALSE;
  m_bClosePending = FALSE;
  if (bClosed) {
    // The token went while the task ran: a page still open closes with
    // "Device removed"; one that closed at once has nothing more to show.
    if (m_bVisible) {
      Close(MGR_MESSAGE_REMOVED_IN_TASK, MgrText(MGR_IDS_DEVICE_REMOVED));
    } else {
      // Put back, so that a page already closed keeps counting as closed until it is shown again.
      m_bClosePending = TRUE;
    }
  } else if (hr >= 0) {
    Close(MGR_MESSAGE_SUCCESS, MgrText(m_kind.nDone));
  } else if (hr == MGR_E_TOKEN_REMOVED) {
    Close(MGR_MESSAGE_REMOVED_IN_TASK, MgrText(MGR_IDS_DEVICE_REMOVED));
  } else if (hr == MGR_E_CANCELLED) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"User canceled operation");
    Close(MGR_MESSAGE_SUCCESS, {});
  } else if (hr == kTooManyAdminKeys) {
    SetInfo(MgrText(MGR_IDS_TOO_MANY_ADMIN_KEYS));
  } else if (hr == MGR_E_TIMEOUT) {
    SetInfo(MgrText(MGR_IDS_OPERATION_TIMEOUT));
    if (!m_kind.bReset) m_pPin->Clear();
    m_pPin->SetFocus(TRUE);
  } else if (hr == MGR_E_WRONG_PIN) {
    // The reset page tells how many tries are left; the unlock page uses a text without a number.
    SetInfo(m_kind.bReset ? Format(MGR_IDS_WRONG_PIN_TRIES, static_cast<int>(pParam->dwTriesLeft))
                          : MgrText(MGR_IDS_ADMIN_WRONG_PIN));
    m_pPin->Clear();
    m_pPin->SetFocus(TRUE);
  } else if (hr == MGR_E_PIN_BLOCKED) {
    SetInfo(MgrText(MGR_IDS_ADMIN_PIN_LOCKED));
    m_pPin->Enable(FALSE);
  } else if (hr == kNoAdminKey) {
    SetInfo(MgrText(MGR_IDS_NO_ADMIN_KEY));
  } else {
    SetInfo(Format(m_kind.nFailed, static_cast<unsigned>(hr)));
  }
  m_bBusy = 0;
  UpdateOkState();
  // Has to follow UpdateOkState: the blocked PIN is still in the edit and long enough, so that
  // call would have enabled OK.
  if (hr == MGR_E_PIN_BLOCKED) m_pOk->Enable(FALSE);
}

// ====================================================================== rename page

namespace {

// The longest name the edit takes: the configured limit, else what the
// token's name field holds.
UINT TokenNameLimit() {
  constexpr UINT kTokenNameField = 32;
  const DWORD dwLimit = GlobalConfiguration.features.dwMaxTokenNameLength;
  // A limit of 16 gives 16, while 0 or 40 gives 32. OnCreate uses the result for the edit and for
  // the hint, so the two agree.
  return dwLimit != 0 && dwLimit < kTokenNameField ? dwLimit : kTokenNameField;
}

}  // namespace

CChangeDevNamePage::CChangeDevNamePage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight,
                                       HDC hRefDC)
    : CDeviceTaskPage(pParent, nId, x, y, nWidth, nHeight, hRefDC,
                      {L"CChangeDevNamePage::OnDeviceRemoved", L"Close change device name dialog due to device removal",
                       true, false}) {}

void CChangeDevNamePage::OnCreate() {
  const int W = Width();
  const int H = Height();
  auto* pTitle = MgrAddStatic(this, MGR_ID_RENAME_TITLE, 0, 0, W, 42, MgrText(MGR_IDS_RENAME_TITLE));
  pTitle->SetCenter();
  pTitle->SetBold(TRUE);
  pTitle->EnlargeFont(1);
  auto* pLine = MgrAddStatic(this, MGR_ID_RENAME_SEPARATOR, 0, 42, W, 3, L"");
  pLine->SetBackMode(UI_BACK_OPAQUE);
  pLine->SetBackColor(static_cast<COLORREF>(0x9A5806));
  MgrAddStatic(this, MGR_ID_RENAME_PROMPT, 20, 60, W - 40, 20, MgrText(MGR_IDS_RENAME_PROMPT))->EnlargeFont(-1);
  m_pName = new CEditCtrl(this, MGR_ID_RENAME_EDIT, 20, 85, W - 40, 26, m_hRefDC);
  AddControl(m_pName, nullptr);
  m_pName->SetMaxLength(TokenNameLimit());
  COLORREF cr[4];
  StateColors(cr, 0xD7D7D7, 0x4F4B4A, 0x4F4B4A, 0xB5B2AD);
  m_pName->SetFrameColor(cr);
  auto* pHint = MgrAddStatic(this, MGR_ID_RENAME_HINT, 20, 125, W - 40, 60,
                             Format(MGR_IDS_RENAME_HINT, static_cast<int>(TokenNameLimit())));
  pHint->SetMultiLine();
  pHint->EnlargeFont(-1);
  pHint->SetTextColor(static_cast<COLORREF>(0x0046EA));
  // The buttons share the bottom edge with one pixel free around them. For a width of 320, OK
  // covers 1 to 160 and Cancel 161 to 320.
  m_pOk = AddButton(this, MGR_ID_RENAME_OK, 1, H - 31, W / 2 - 1, 30, MGR_IDS_OK, false);
  m_pOk->Enable(FALSE);
  AddButton(this, MGR_ID_RENAME_CANCEL, W / 2 + 1, H - 31, W / 2 - 1, 30, MGR_IDS_CANCEL, true);
}

void CChangeDevNamePage::OnShown(LPARAM lParam) {
  const auto* pRow = reinterpret_cast<const SManagerDeviceRow*>(lParam);
  m_strSerial = pRow != nullptr ? pRow->strSerial : std::string();
  ResetState();
  m_pName->SetFocus(TRUE);
  m_bVisible = 1;
  m_bInTransaction = FALSE;
  m_bClosePending = FALSE;
  // The edit is empty at this point, since OnHidden clears it and the old name is not filled in,
  // so OK starts disabled.
  UpdateOkState();
}

void CChangeDevNamePage::OnHidden() { m_pName->Clear(); }

void CChangeDevNamePage::OnMessage(UINT nMsg, WPARAM, LPARAM lParam) {
  if (nMsg == MGR_TASK_CHANGE_NAME) OnResult(reinterpret_cast<DeviceTaskParam*>(lParam));
}

void CChangeDevNamePage::OnNotify(UINT nId, UINT nCode, LPARAM) {
  if (nId == MGR_ID_RENAME_EDIT && nCode == UI_EN_CHANGE) {
    UpdateOkState();
  } else if ((nId == MGR_ID_RENAME_OK && nCode == UI_BN_CLICKED) || nId == IDOK) {
    if (m_pOk->m_bEnabled) {
      m_pOk->Enable(FALSE);
      Submit();
    }
  } else if ((nId == MGR_ID_RENAME_CANCEL && nCode == UI_BN_CLICKED) || nId == IDCANCEL) {
    SendPrivMsg(MGR_PAGE_RENAME, PRIVMSG_SHOW, 0, 0);
  }
}

// A name, and not one that starts with a space.
void CChangeDevNamePage::UpdateOkState() {
  CEditPlainText name = m_pName->GetRawText();
  m_pOk->Enable(name.length() != 0 && name.c_str()[0] != L' ' ? TRUE : FALSE);
}

void CChangeDevNamePage::Submit() {
  auto pParam = std::make_unique<DeviceTaskParam>();
  pParam->dwPinKind = 0;
  pParam->first = EditUtf8(m_pName);
  // An empty result means no name or one that did not convert, and it isn't posted. The order
  // matters: the move on the right happens only after the emptiness test, and pParam must not be
  // used after it.
  if (pParam->first.empty() || !PostDeviceTask(MGR_TASK_CHANGE_NAME, std::move(pParam))) {
    UpdateOkState();
    return;
  }
  m_pName->SetFocus(FALSE);
}

void CChangeDevNamePage::OnResult(DeviceTaskParam* pParam) {
  static const wchar_t* const kFn = L"CChangeDevNamePage::OnResult";
  const std::unique_ptr<DeviceTaskParam> owned(pParam);
  if (pParam == nullptr) return;
  const HRESULT hr = pParam->hResult;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Change device name result: 0x%08x", static_cast<unsigned>(hr));
  const BOOL bClosed = m_bClosePending;
  m_bInTransaction = FALSE;
  m_bClosePending = FALSE;
  // A removal during the task comes before the result, even a successful one, and closes the page
  // without a message. The empty text makes the message kind irrelevant here and in the other
  // silent closes below.
  if (bClosed) {
    Close(MGR_MESSAGE_FAILURE, {});
  } else if (hr >= 0) {
    Close(MGR_MESSAGE_SUCCESS, MgrText(MGR_IDS_RENAME_DONE));
  } else if (hr == MGR_E_CANCELLED) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"User canceled operation");
    Close(MGR_MESSAGE_FAILURE, {});
  } else if (hr == MGR_E_TIMEOUT) {
    m_pName->Clear();
    m_pName->SetFocus(TRUE);
    // The page stays open with an emptied edit, and the timeout is shown on the message page, as
    // this page has no status line of its own.
    ShowMessage(this, MGR_MESSAGE_FAILURE, MgrText(MGR_IDS_OPERATION_TIMEOUT));
  } else if (hr == MGR_E_TOKEN_REMOVED) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device removed");
    Close(MGR_MESSAGE_FAILURE, {});
  } else {
    wchar_t wszText[128] = {};
    // Without a hook the page closes and shows the failure text. A hook may change both through
    // these pointers; a return of 1 means it supplied the text.
    BOOL bClose = TRUE;
    BOOL bMessage = TRUE;
    const PFN_CSP_ERROR_TEXT pfnCustom = GlobalConfiguration.hooks.pfnErrorText;
    if (pfnCustom != nullptr &&
        pfnCustom(hr, UiGetModule(), wszText, static_cast<DWORD>(std::size(wszText)), &bClose, &bMessage) == 1) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Custom error: 0x%08x", static_cast<unsigned>(hr));
      // The hook may have filled the buffer to the end, so the last character is forced to zero
      // before it is read as a string.
      wszText[std::size(wszText) - 1] = L'\0';
    } else {
      std::swprintf(wszText, std::size(wszText), MgrText(MGR_IDS_RENAME_FAILED).c_str(), static_cast<unsigned>(hr));
    }
    // With bMessage off the text becomes empty. Together with bClose that gives a silent close;
    // without bClose nothing is shown and the page stays open for another try.
    const std::wstring strText = bMessage ? std::wstring(wszText) : std::wstring();
    if (bClose) {
      Close(MGR_MESSAGE_FAILURE, strText);
    } else if (!strText.empty()) {
      ShowMessage(this, MGR_MESSAGE_FAILURE, strText);
    }
  }
  m_bBusy = 0;
  // After a close the edit has been cleared and OK goes off; on a page still open the name left in
  // the edit can be sent again.
  UpdateOkState();
}

}  // namespace zimo::manager
