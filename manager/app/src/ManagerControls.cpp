// The link control, the check box and the list of tokens.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPUtil.h>
#include <zimo/manager/app/ManagerControls.h>
#include <zimo/manager/app/ManagerIds.h>

#include <algorithm>
#include <cwchar>
#include <vector>

namespace zimo::manager {

// Builds the device list's rows from token records and supplies the link and check box controls,
// with helpers for resource strings, images and static text. RegisterItem turns one
// SManagerDeviceRow into child controls whose vertical positions follow from the containers and
// certificates found in it. Each link made there carries in m_pUserData the address of an
// SLinkTarget kept in the list's m_targets, and a press hands that pointer to the page. Targets
// are keyed by the item pointer, so they must be dropped when the item is removed or its row is
// built again.
std::wstring MgrText(UINT nId) {
  wchar_t wsz[512] = {};
  const int n = LoadStringW(UiGetModule(), nId, wsz, 512);
  return std::wstring(wsz, n > 0 ? static_cast<size_t>(n) : 0);
}

// Takes ownership of the buffer UTF8ToUTF16 allocates and frees it with delete[] once it is
// copied. A failed conversion gives an empty string, so callers can't tell it from empty input.
std::wstring MgrWiden(const std::string& str) {
  LPWSTR pwsz = nullptr;
  if (FAILED(UTF8ToUTF16(str.c_str(), &pwsz, static_cast<int*>(nullptr))) || pwsz == nullptr) return {};
  std::wstring result(pwsz);
  delete[] pwsz;
  return result;
}

// The returned MgrImage owns the picture. A load failure gives a null one, which callers pass on
// through get() without a check.
MgrImage MgrLoadImage(UINT nId) {
  Gdiplus::Image* pImage = nullptr;
  if (FAILED(LoadImageFromResource(UiGetModule(), nId, L"PNG", &pImage))) return nullptr;
  return MgrImage(pImage);
}

// The size passed in is meant to hold, so auto-sizing goes off before the text is set. A caller
// that wants the control to fit its text turns it on again and sets the text afterwards, as the
// lock badge does.
CStaticCtrl* MgrAddStatic(CContainer* pParent, UINT nId, int x, int y, int w, int h, const std::wstring& strText) {
  auto* p = new CStaticCtrl(pParent, nId, x, y, w, h, pParent->m_hRefDC);
  pParent->AddControl(p, nullptr);
  p->SetAutoSize(FALSE);
  if (!strText.empty()) p->SetText(strText.c_str());
  return p;
}

// ====================================================================== link

CHyperLinkCtrl::CHyperLinkCtrl(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CControlBase(pParent, UI_KIND_BUTTON, nId, x, y, nWidth, nHeight, hRefDC), m_nMaxWidth(nWidth) {
  m_nBackMode = UI_BACK_TRANSPARENT;
  // COLORREF is laid out as 0x00BBGGRR, so 0xCE6500 is a blue (red 0, green 0x65, blue 0xCE). The
  // last value is for the disabled state.
  StateColors(m_crText, 0xCE6500, 0xCE6500, 0xCE6500, 0x838383);
  RebuildFonts();
}

CHyperLinkCtrl::~CHyperLinkCtrl() {
  if (m_hUnderlineFont != nullptr) DeleteObject(m_hUnderlineFont);
  if (m_hBackBrush != nullptr) DeleteObject(m_hBackBrush);
}

// The underlined font is m_lf with only the underline added. Whatever changes m_lf must call this
// and then Measure, or the link keeps its old look and a width that no longer fits the text.
void CHyperLinkCtrl::RebuildFonts() {
  CreateFontW();
  if (m_hUnderlineFont != nullptr) DeleteObject(m_hUnderlineFont);
  LOGFONTW lf = m_lf;
  lf.lfUnderline = TRUE;
  m_hUnderlineFont = CreateFontIndirectW(&lf);
}

// Shrinks the link to its text so that only the words react to the mouse, never going beyond the
// width given at construction. For a link at left 100 with a maximum of 80, text 50 wide sets
// right to 150 and text 120 wide sets it to 180, where Paint adds an ellipsis. Without a reference
// DC the rectangle stays as it is.
void CHyperLinkCtrl::Measure() {
  if (m_hRefDC == nullptr) return;
  HGDIOBJ hOld = SelectObject(m_hRefDC, m_hUnderlineFont);
  RECT rc = m_rc;
  DrawTextW(m_hRefDC, m_strText.c_str(), -1, &rc, m_nFormat | DT_CALCRECT);
  SelectObject(m_hRefDC, hOld);
  rc.right = std::min<LONG>(rc.right, m_rc.left + m_nMaxWidth);
  // The height stays the caller's: the text is centred in it.
  m_rc.right = rc.right;
}

void CHyperLinkCtrl::SetText(LPCWSTR pszText) {
  m_strText = pszText != nullptr ? pszText : L"";
  Measure();
  MarkDirty();
}

void CHyperLinkCtrl::SetText(UINT nStringId, UINT cchBuffer) {
  // At least one element is needed: LoadStringW treats a buffer size of 0 as a request for a
  // pointer to the resource itself. The zero fill makes a missing string come out empty.
  std::vector<wchar_t> buf(std::max<UINT>(cchBuffer, 1), L'\0');
  LoadStringW(UiGetModule(), nStringId, buf.data(), static_cast<int>(buf.size()));
  SetText(buf.data());
}

// Until this is first called there is no brush and Paint leaves the background alone. The previous
// brush is deleted here, the last one in the destructor.
void CHyperLinkCtrl::SetBackColor(COLORREF crColor) {
  StateColors(m_crBack, crColor, crColor, crColor, crColor);
  if (m_hBackBrush != nullptr) DeleteObject(m_hBackBrush);
  m_hBackBrush = CreateSolidBrush(crColor);
  MarkDirty();
}

void CHyperLinkCtrl::SetBold(BOOL bBold) {
  m_lf.lfWeight = bBold ? FW_BOLD : FW_NORMAL;
  RebuildFonts();
  Measure();
  MarkDirty();
}

void CHyperLinkCtrl::EscalateTextSize(int nDelta) {
  // A negative lfHeight means character height, so subtracting enlarges the text: -12 with a delta
  // of 1 becomes -13.
  m_lf.lfHeight -= nDelta;
  RebuildFonts();
  Measure();
  MarkDirty();
}

BOOL CHyperLinkCtrl::IsTabStop() { return IsVisible() && m_bEnabled; }

void CHyperLinkCtrl::Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) {
  if ((bForce || m_bDirty) && IsVisible()) {
    RECT r = m_rc;
    if (pOrigin != nullptr) OffsetRect(&r, pOrigin->x, pOrigin->y);
    if (m_hBackBrush != nullptr) FillRect(hDC, &r, m_hBackBrush);
    // The enabled flag overrides m_nState, since Hover stops updating that state once the link is
    // disabled and may have left it at hover.
    const UINT nState = m_bEnabled ? m_nState : UI_STATE_DISABLED;
    const bool bUnderline = nState == UI_STATE_HOVER || nState == UI_STATE_PRESSED;
    HGDIOBJ hOld = SelectObject(hDC, bUnderline ? m_hUnderlineFont : m_hFont);
    ::SetTextColor(hDC, m_crText[nState]);
    const int nOldMode = SetBkMode(hDC, TRANSPARENT);
    DrawTextW(hDC, m_strText.c_str(), -1, &r, m_nFormat | DT_WORD_ELLIPSIS);
    SetBkMode(hDC, nOldMode);
    SelectObject(hDC, hOld);
    if (pbOut != nullptr) *pbOut = TRUE;
  }
  m_bDirty = 0;
}

// Shared by the mouse and focus handlers. A disabled link changes neither the cursor nor its
// state.
void CHyperLinkCtrl::Hover(BOOL bHover) {
  if (!m_bEnabled) return;
  SetCursorShape(bHover ? IDC_HAND : IDC_ARROW);
  m_nState = bHover ? UI_STATE_HOVER : UI_STATE_NORMAL;
  MarkDirty();
}

LRESULT CHyperLinkCtrl::OnMouseEnter(WPARAM, LPARAM) {
  Hover(TRUE);
  return 0;
}
LRESULT CHyperLinkCtrl::OnMouseMove(WPARAM, LPARAM) {
  Hover(TRUE);
  return 0;
}
LRESULT CHyperLinkCtrl::OnMouseLeave(WPARAM, LPARAM) {
  Hover(FALSE);
  return 0;
}
LRESULT CHyperLinkCtrl::OnKillFocus(WPARAM, LPARAM) {
  Hover(FALSE);
  return 0;
}

LRESULT CHyperLinkCtrl::OnMouseWheel(WPARAM wParam, LPARAM lParam) {
  if (!m_bEnabled) return 0;
  CControlBase* pHost = GetScrollHost();
  // The wheel goes to the scrolling ancestor so that the list still scrolls with the pointer over
  // a link. The comparison with this prevents endless recursion, and -1 is returned when there is
  // no other host.
  return pHost != nullptr && pHost != this ? pHost->OnMouseWheel(wParam, lParam) : -1;
}

// On the press, not the release: the page acts at once.
CControlBase* CHyperLinkCtrl::OnLButtonDown(WPARAM, LPARAM) {
  // The page receives the user data as the LPARAM, which for the list's links is the SLinkTarget
  // pointer. A disabled link sends nothing.
  if (m_bEnabled) NotifyPage(UI_BN_CLICKED, reinterpret_cast<LPARAM>(m_pUserData));
  return this;
}
// Windows can report the second of two quick presses as a double click, so it is handled like any
// other press.
CControlBase* CHyperLinkCtrl::OnLButtonDblClk(WPARAM wParam, LPARAM lParam) { return OnLButtonDown(wParam, lParam); }

// ====================================================================== check box

CCheckBoxCtrl::CCheckBoxCtrl(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CButtonCtrl(pParent, nId, x, y, nWidth, nHeight, hRefDC) {
  // The caption must start right beside the box, so the centring flag is cleared.
  m_nFormat &= ~static_cast<UINT>(DT_CENTER);
  COLORREF cr[4];
  StateColors(cr, 0x000000, 0x000000, 0x000000, 0x838383);
  CControlBase::SetTextColor(cr);
}

CCheckBoxCtrl::~CCheckBoxCtrl() = default;

void CCheckBoxCtrl::SetCheck(BOOL bChecked) {
  m_bChecked = bChecked ? 1 : 0;
  MarkDirty();
}

void CCheckBoxCtrl::Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) {
  // A hidden box returns before the dirty mark is cleared, so it is still drawn once it becomes
  // visible.
  if (!(bForce || m_bDirty) || !IsVisible()) return;
  if (pbOut != nullptr) *pbOut = TRUE;
  RECT r = m_rc;
  if (pOrigin != nullptr) OffsetRect(&r, pOrigin->x, pOrigin->y);
  const UINT s = m_bEnabled ? std::min(m_nState, 3u) : UI_STATE_DISABLED;
  // The box: its frame in the state's colour, the inside in the state's
  // back colour, the tick in three parallel strokes.
  const int nTop = r.top + (Height() - 12) / 2;
  RECT rcBox{r.left, nTop, r.left + 13, nTop + 13};
  // The frame is what remains of a 13 by 13 square after its inner 11 by 11 part is filled over,
  // leaving one pixel on each side.
  FillRect(hDC, &rcBox, m_ahStateBrush[s]);
  RECT rcInner{rcBox.left + 1, rcBox.top + 1, rcBox.right - 1, rcBox.bottom - 1};
  FillRect(hDC, &rcInner, m_ahHollowBrush[s]);
  if (m_bChecked) {
    HGDIOBJ hOld = SelectObject(hDC, m_ahFramePen[s]);
    // Each pass draws the same tick one pixel lower, which makes the stroke three pixels thick.
    // From the inner corner the first goes (2,4), (4,6), (9,1) and the last (2,6), (4,8), (9,3).
    for (int k = 0; k < 3; ++k) {
      const POINT tick[3] = {{rcInner.left + 2, rcInner.top + 4 + k},
                             {rcInner.left + 4, rcInner.top + 6 + k},
                             {rcInner.left + 9, rcInner.top + 1 + k}};
      Polyline(hDC, tick, 3);
    }
    SelectObject(hDC, hOld);
  }
  if (!m_strCaption.empty()) {
    RECT rText = r;
    // 13 pixels of box plus a gap of 4.
    rText.left += 17;
    HGDIOBJ hOld = SelectObject(hDC, m_hFont);
    ::SetTextColor(hDC, m_crText[s]);
    const int nOldMode = SetBkMode(hDC, TRANSPARENT);
    ::DrawTextW(hDC, m_strCaption.c_str(), -1, &rText, m_nFormat);
    SetBkMode(hDC, nOldMode);
    SelectObject(hDC, hOld);
  }
  m_bDirty = 0;
}

CControlBase* CCheckBoxCtrl::OnClick(WPARAM, LPARAM) {
  if (!m_bEnabled) return nullptr;
  // The state flips before the page is told, so a handler that reads the box sees the new value.
  SetCheck(!m_bChecked);
  NotifyPage(UI_BN_CLICKED, reinterpret_cast<LPARAM>(m_pUserData));
  return this;
}

CControlBase* CCheckBoxCtrl::OnLButtonDblClk(WPARAM wParam, LPARAM lParam) { return OnClick(wParam, lParam); }

// ====================================================================== list of tokens

CDeviceDetailsList::CDeviceDetailsList(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight,
                                       HDC hRefDC)
    : CScrollList(pParent, nId, x, y, nWidth, nHeight, hRefDC),
      m_pEmptyImage(MgrLoadImage(MGR_IDB_NO_DEVICE)),
      m_pTokenImage(MgrLoadImage(MGR_IDB_TOKEN)),
      m_pLockedImage(MgrLoadImage(MGR_IDB_TOKEN_LOCKED)),
      m_pCertImage(MgrLoadImage(MGR_IDB_CERTIFICATE)) {
  // Rows can't be selected; the links inside them are what the user acts on.
  m_bSelectable = 0;
}

CDeviceDetailsList::~CDeviceDetailsList() = default;

LRESULT CDeviceDetailsList::OnPageMessage(UINT, UINT, WPARAM, LPARAM) { return 0; }

// The returned address is stored in a link's m_pUserData, so entries must not move while others
// are added or removed. It stays valid until DropTargets is called for the same item.
SLinkTarget* CDeviceDetailsList::AddTarget(const void* pItem, SLinkTarget target) {
  m_targets.emplace_back(pItem, std::move(target));
  return &m_targets.back().second;
}

void CDeviceDetailsList::DropTargets(const void* pItem) {
  m_targets.remove_if([pItem](const auto& entry) { return entry.first == pItem; });
}

void CDeviceDetailsList::OnItemRemoved(void* pItem) { DropTargets(pItem); }

void CDeviceDetailsList::RegisterBlankPage(CScrollListBlankPage* pBlank) {
  if (pBlank == nullptr) return;
  CStaticCtrl* pPicture = MgrAddStatic(pBlank, MGR_ID_LIST_EMPTY_PICTURE, 110, 56, 279, 97, L"");
  pPicture->SetBackMode(UI_BACK_TRANSPARENT);
  // The control gets a plain pointer while the list keeps ownership. The images are loaded once
  // and shared by all rows, so they must outlive the controls that show them.
  pPicture->SetImage(m_pEmptyImage.get());
  CStaticCtrl* pText = MgrAddStatic(pBlank, MGR_ID_LIST_EMPTY_TEXT, 0, 180, Width(), 24, L"");
  pText->SetBold(TRUE);
  pText->SetCenter();
  pText->SetTextColor(static_cast<COLORREF>(0xCECEC7));
  pText->SetText(MgrText(MGR_IDS_NO_DEVICE).c_str());
}

void CDeviceDetailsList::RegisterItem(CScrollListItem* pRow, void* pItem) {
  const auto* pDevice = static_cast<const SManagerDeviceRow*>(pItem);
  if (pRow == nullptr || pDevice == nullptr) return;
  // Building a row again for the same item would otherwise pile up targets from its earlier links.
  DropTargets(pItem);
  const int W = pRow->Width();
  const DWORD dwState = pDevice->dwPINState;
  // Either locked PIN changes the icon and adds the badge, but only a locked user PIN affects the
  // change and unlock links below.
  const bool bLocked = (dwState & (DPS_USER_PIN_LOCKED | DPS_ADMIN_PIN_LOCKED)) != 0;
  const bool bUserLocked = (dwState & DPS_USER_PIN_LOCKED) != 0;
  const CSPPinPolicy& policy = GlobalConfiguration.pinPolicy;
  const CSPFeatureSwitches& features = GlobalConfiguration.features;
  COLORREF cr[4];
  StateColors(cr, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF);
  pRow->SetBackColor(cr);

  // The token's icon column: a badge under it when a PIN is locked.
  int nMinHeight = 136;
  CStaticCtrl* pIcon = MgrAddStatic(pRow, MGR_ID_ROW_ICON, 10, 24, 60, 76, L"");
  pIcon->SetBackMode(UI_BACK_TRANSPARENT);
  pIcon->SetImage(bLocked ? m_pLockedImage.get() : m_pTokenImage.get());
  if (bLocked) {
    const bool bAdminLocked = (dwState & DPS_ADMIN_PIN_LOCKED) != 0;
    const UINT nText = bUserLocked && bAdminLocked ? MGR_IDS_LOCKED_BOTH : bUserLocked ? MGR_IDS_LOCKED_USER
                                                                                      : MGR_IDS_LOCKED_ADMIN;
    CStaticCtrl* pBadge = MgrAddStatic(pRow, MGR_ID_ROW_BADGE, 0, 112, 80, 18, L"");
    pBadge->EnlargeFont(-1);
    pBadge->SetAutoSize(TRUE);
    pBadge->SetText(MgrText(nText).c_str());
    pBadge->SetBackMode(UI_BACK_OPAQUE);
    pBadge->SetBackColor(static_cast<COLORREF>(0x2727E2));
    pBadge->SetTextColor(static_cast<COLORREF>(0xFFFFFF));
    // Centred only now, because the width depends on the text just set. A badge 60 wide lands at
    // (80 - 60) / 2 + 5 = 15.
    pBadge->SetPosition((80 - pBadge->Width()) / 2 + 5, 112, pBadge->Width(), 18);
    nMinHeight = 156;
  }

  // Name: the serial number unless the switches say otherwise. The rename
  // link shows the token's name; a token without one shows its serial
  // number there, or the link would have nothing to press.
  if (features.dwNameLink != 0) {
    const std::wstring strName = MgrWiden(pDevice->strTokenName.empty() ? pDevice->strSerial : pDevice->strTokenName);
    auto* pName = new CHyperLinkCtrl(pRow, MGR_ID_ROW_NAME_LINK, 80, 24, 440, 20, m_hRefDC);
    pRow->AddControl(pName, nullptr);
    pName->SetBold(TRUE);
    pName->EscalateTextSize(1);
    pName->SetText(strName.c_str());
    // The target carries the serial number even when the link shows the token's name. The
    // container name and key spec stay empty because this link concerns the whole token.
    pName->m_pUserData = AddTarget(pItem, {pDevice->strSerial, {}, 0});
  } else {
    const std::wstring strName = MgrWiden(features.dwNameLabel != 0 ? pDevice->strTokenName : pDevice->strSerial);
    CStaticCtrl* pName = MgrAddStatic(pRow, MGR_ID_ROW_NAME, 80, 24, std::min(440, W - 260), 20, strName);
    pName->SetBold(TRUE);
    pName->EnlargeFont(1);
    pName->SetWordEllipsis();
  }

  // Action links, from the right edge.
  auto addLink = [&](UINT nId, int x, int w, UINT nText) {
    auto* pLink = new CHyperLinkCtrl(pRow, nId, x, 24, w, 20, m_hRefDC);
    pRow->AddControl(pLink, nullptr);
    COLORREF crLink[4];
    StateColors(crLink, 0x9A5806, 0x9A5806, 0x9A5806, 0x838383);
    pLink->SetTextColor(crLink);
    pLink->SetText(nText, 256);
    pLink->m_pUserData = AddTarget(pItem, {pDevice->strSerial, {}, 0});
    return pLink;
  };
  // The unlock link moves into the change link's place when that one is switched off. With W = 600
  // it starts at 424 beside a change link at 512, or at 512 without one; the reset link starts 60
  // to its left.
  int xUnlock = W - 88 - (policy.dwChangePinLink != 0 ? 88 : 0);
  if (policy.dwChangePinLink != 0) {
    CHyperLinkCtrl* pChange = addLink(MGR_ID_ROW_CHANGE_PIN, W - 88, 80, MGR_IDS_LINK_CHANGE_PIN);
    if (bUserLocked) pChange->Enable(FALSE);
  }
  // An unlock mode of 0 hides this link whatever the policy says, and the reset link needs mode 1
  // exactly. The caption depends on whether the user PIN is locked now.
  if (policy.dwUnlockPinLink != 0 && pDevice->byUnlockMode != 0) {
    addLink(MGR_ID_ROW_UNLOCK, xUnlock, 88, bUserLocked ? MGR_IDS_LINK_UNLOCK : MGR_IDS_LINK_FORGOT);
  }
  if (policy.dwResetLink != 0 && pDevice->byUnlockMode == 1) {
    addLink(MGR_ID_ROW_RESET, xUnlock - 60, 70, MGR_IDS_LINK_RESET);
  }

  // Certificates, one group per container.
  int y = 39;
  for (const SManagerContainerRow& container : pDevice->containers) {
    y += 10;
    CStaticCtrl* pTag = MgrAddStatic(pRow, MGR_ID_ROW_ALG_TAG, 82, y, 70, 18,
                                  container.dwAlgId == MGR_ALG_SM2 ? L" SM2 " : L" RSA ");
    pTag->SetAutoSize(TRUE);
    pTag->SetBold(TRUE);
    pTag->SetBackMode(UI_BACK_OPAQUE);
    pTag->SetBackColor(static_cast<COLORREF>(0xC8C8C8));
    pTag->SetTextColor(static_cast<COLORREF>(0xFFFFFF));
    y += 20;
    for (const SManagerCertRow& cert : container.certs) {
      CStaticCtrl* pCertIcon = MgrAddStatic(pRow, MGR_ID_ROW_CERT_ICON, 82, y, 16, 16, L"");
      pCertIcon->SetBackMode(UI_BACK_TRANSPARENT);
      pCertIcon->SetImage(m_pCertImage.get());
      auto* pLink = new CHyperLinkCtrl(pRow, MGR_ID_ROW_CERT_LINK, 100, y, W - 110, 18, m_hRefDC);
      pRow->AddControl(pLink, nullptr);
      COLORREF crCert[4];
      const COLORREF crText = cert.nState == MGR_CERT_STATE_EXPIRED ? 0x999999 : 0x444444;
      StateColors(crCert, crText, crText, crText, 0x838383);
      pLink->SetTextColor(crCert);
      pLink->SetText(cert.strSubject.c_str());
      // Certificate links also carry the container name and key spec, which together with the
      // serial number tell the page which certificate was pressed.
      pLink->m_pUserData = AddTarget(pItem, {pDevice->strSerial, container.strName, cert.dwKeySpec});
      y += 18;
      if (cert.nState == MGR_CERT_STATE_OK) continue;
      wchar_t wszLine[256] = {};
      if (cert.nState == MGR_CERT_STATE_DUE) {
        // The format comes from the string resources, so its placeholders must match the
        // arguments: the days left here, and month, day, year in that order for the expired line.
        std::swprintf(wszLine, 256, MgrText(MGR_IDS_CERT_DUE_LINE).c_str(), cert.nDaysLeft);
      } else {
        SYSTEMTIME st{};
        // The conversion keeps UTC, so the date shown can differ by a day from the local one.
        FileTimeToSystemTime(&cert.ftNotAfter, &st);
        std::swprintf(wszLine, 256, MgrText(MGR_IDS_CERT_EXPIRED_LINE).c_str(), st.wMonth, st.wDay, st.wYear);
      }
      MgrAddStatic(pRow, MGR_ID_ROW_CERT_STATE, 100, y, W - 110, 18, wszLine)
          ->SetTextColor(static_cast<COLORREF>(cert.nState == MGR_CERT_STATE_DUE ? 0x0080FF : 0x0000FF));
      y += 18;
    }
  }
  // The minimum leaves room for the icon, and for the badge when there is one. With y at 87 the
  // row takes the minimum of 136; a second such container brings y to 135 and the height to 159.
  const int nHeight = std::max(y + 24, nMinHeight);
  pRow->SetPosition(pRow->m_rc.left, pRow->m_rc.top, W, nHeight);
  // Added last because its position depends on the final height: it fills the row's bottom pixel
  // line.
  CStaticCtrl* pSeparator = MgrAddStatic(pRow, MGR_ID_ROW_SEPARATOR, 8, nHeight - 1, W - 16, 1, L"");
  pSeparator->SetBackMode(UI_BACK_OPAQUE);
  pSeparator->SetBackColor(static_cast<COLORREF>(0xECECEC));
}

}  // namespace zimo::manager
