// The combo box, its drop-down popup window, the popup's page and list.
#include <zimo/ui/ComboBox.h>
#include <zimo/ui/Controls.h>

#include <zimo/CSPTrace.h>

#include <algorithm>

namespace {

// Implements a combo box whose choices are kept as a linked list of items in a popup object that
// lives as long as the combo, while the popup's window and rows exist only while it is open. A
// click leads to Open, which creates the window and sends it WM_INITDIALOG; OnInitDialog then
// builds layer, page and list, and CalcSize turns the items into rows. Choosing a row posts
// WM_CLOSE with the row as LPARAM, and the window procedure turns it into an item key for
// OnMenuSelect before it destroys the window. The combo then updates its text and notifies its
// page. Selection survives between openings because it is copied from the rows back to the items.
constexpr wchar_t kDialogClass[] = L"#32770";

// Works on a copy, so the element's own rectangle stays as it was; a null origin means no shift.
// For example {10, 20, 110, 44} with origin (5, 7) gives {15, 27, 115, 51}.
RECT Moved(const RECT& rc, const POINT* pOrigin) {
  RECT r = rc;
  if (pOrigin != nullptr) OffsetRect(&r, pOrigin->x, pOrigin->y);
  return r;
}

}  // namespace

// ====================================================================== owner

BOOL CScrollMenuOwner::OnMenuOpen() {
  // A second open is refused until OnMenuClose clears the flag.
  if (m_bOpen) return FALSE;
  m_bOpen = 1;
  return TRUE;
}

void CScrollMenuOwner::OnMenuClose() { m_bOpen = 0; }
void CScrollMenuOwner::OnMenuSelect(int) {}

// Deletes the popup object and with it the items. For a combo this runs after ~CComboCtrl, which
// has already cut the popup's link back to its owner.
CScrollMenuOwner::~CScrollMenuOwner() {
  delete m_pPopup;
  m_pPopup = nullptr;
}

// ====================================================================== list

CScrollMenuList::CScrollMenuList(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CScrollList(pParent, nId, x, y, nWidth, nHeight, hRefDC) {}

// Selected wins over hovered, and hovered over plain. Does nothing while the row has no label,
// which happens when a selection hook runs during RegisterItem.
void CScrollMenuList::ColourLabel(CScrollListItem* pRow) {
  auto* pLabel = pRow->m_pFirstChild;
  if (pLabel == nullptr) return;
  const COLORREF c = m_crText[pRow->m_bSelected ? 2 : (pRow->m_bHover ? 1 : 0)];
  COLORREF cr[4];
  // The first three states get the same colour, so the row's state decides how the text looks, not
  // the label's own.
  StateColors(cr, c, c, c, 0x838383);
  pLabel->SetTextColor(cr);
  pRow->MarkDirty();
}

void CScrollMenuList::RegisterItem(CScrollListItem* pRow, void* pItem) {
  auto* pNode = static_cast<SScrollMenuItem*>(pItem);
  if (pNode == nullptr) return;
  // Both sides are reduced to true or false, so any nonzero value counts as selected and the hook
  // runs only on a real difference. This comes before ColourLabel below, which needs the final
  // flag to pick the colour.
  if (m_bSelectable && (pRow->m_bSelected != 0) != (pNode->bSelected != 0)) {
    pRow->m_bSelected = pNode->bSelected ? 1 : 0;
    OnItemSelect(pRow, pRow->m_bSelected);
  }
  pRow->m_rc.bottom = pRow->m_rc.top + static_cast<int>(pNode->nHeight);
  // The width of 10 is provisional; LayoutItem sets the real one from the row.
  auto* pLabel = new CStaticCtrl(pRow, 0, 5, 0, 10, static_cast<int>(pNode->nHeight), m_hRefDC);
  pRow->AddChild(pLabel);
  pLabel->SetAutoSize(FALSE);
  // The font must be changed before MeasureItem runs, because the popup's width comes from the
  // text measured in the label's font.
  if (m_nFontDelta != 0) pLabel->EnlargeFont(m_nFontDelta);
  ColourLabel(pRow);
  pLabel->SetText(pNode->strText.c_str());
}

void CScrollMenuList::LayoutItem(CScrollListItem* pRow) {
  if (CControlBase* pLabel = pRow->m_pFirstChild) {
    // Leaves 5 pixels on each side: a row 120 wide gets a label 110 wide at x = 5. MeasureItem
    // adds the same 10 pixels.
    pLabel->SetPosition(5, 0, pRow->Width() - 10, pRow->Height());
  }
}

void CScrollMenuList::OnItemHover(CScrollListItem* pRow) { ColourLabel(pRow); }
void CScrollMenuList::OnItemLeave(CScrollListItem* pRow) { ColourLabel(pRow); }

void CScrollMenuList::OnItemClick(CScrollListItem* pRow) {
  // The rows die with the window, so their selection is saved in the items, where RegisterItem
  // finds it at the next opening.
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    auto* pItem = static_cast<SScrollMenuItem*>(p->m_pUserData);
    if (pItem != nullptr) pItem->bSelected = static_cast<CScrollListItem*>(p)->m_bSelected;
  }
  // Posted, not sent: closing destroys this list and the clicked row, which must not happen while
  // their click handler is still running.
  if (m_hWnd != nullptr) PostMessageW(m_hWnd, WM_CLOSE, 0, reinterpret_cast<LPARAM>(pRow));
}

// DT_CALCRECT only computes the rectangle and draws nothing. Text 80 pixels wide gives 90; without
// a label or a device context the answer is the padding of 10 alone.
int CScrollMenuList::MeasureItem(CScrollListItem* pRow) {
  auto* pLabel = static_cast<CStaticCtrl*>(pRow->m_pFirstChild);
  if (pLabel == nullptr || pLabel->m_hRefDC == nullptr) return 10;
  HGDIOBJ hOld = SelectObject(pLabel->m_hRefDC, pLabel->m_hFont);
  RECT rc{0, 0, 0, 0};
  ::DrawTextW(pLabel->m_hRefDC, pLabel->m_strText.c_str(), -1, &rc,
              DT_CALCRECT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  // The label's font must not stay selected in the DC, which belongs to more than this call.
  SelectObject(pLabel->m_hRefDC, hOld);
  return rc.right - rc.left + 10;
}

// ====================================================================== page

CScrollMenuPage::CScrollMenuPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CPage(pParent, nId, x, y, nWidth, nHeight, hRefDC) {}

// OnInitDialog asks for the list right after AddPage, so it counts on this message having arrived
// by then.
LRESULT CScrollMenuPage::OnPageMessage(UINT, UINT nMsg, WPARAM, LPARAM) {
  if (nMsg == UI_PAGEMSG_CREATED) CreateList();
  return 0;
}

void CScrollMenuPage::Resize(int nWidth, int nHeight) {
  CContainer::Resize(nWidth, nHeight);
  ResizeCanvas(m_hRefDC, nWidth, nHeight);
  if (m_pList != nullptr) m_pList->Resize(nWidth, nHeight);
}

// A colour given before the list exists is dropped here, which is why OnInitDialog colours the
// list once it is there.
void CScrollMenuPage::SetBorderColor(COLORREF crColor) {
  if (m_pList != nullptr) m_pList->SetBorderColor(crColor);
}

// The early return keeps a repeated created message from making a second list. The border set here
// is counted by CalcSize through Margin().
void CScrollMenuPage::CreateList() {
  if (m_pList != nullptr) return;
  m_pList = new CScrollMenuList(this, UI_MENU_LIST_ID, 0, 0, Width(), Height(), m_hRefDC);
  m_pList->SetBorderWidth(1);
  m_pList->m_bFadeIn = 0;
  AddControl(m_pList, nullptr);
}

// ====================================================================== popup

CScrollMenuCtrl::CScrollMenuCtrl(CComboCtrl* pCombo, CScrollMenuOwner* pOwner) : m_pCombo(pCombo), m_pMenuOwner(pOwner) {}

CScrollMenuCtrl::~CScrollMenuCtrl() {
  if (m_hWnd != nullptr && IsWindow(m_hWnd)) {
    // With the user data cleared, MenuWindowProc passes all further messages to DefWindowProcW, so
    // destroying the window neither calls the owner nor enters this half-destroyed object. The
    // children are therefore destroyed below.
    SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
    ::DestroyWindow(m_hWnd);
  }
  DestroyChildren();
  m_pPage = nullptr;
  // Items go after the rows, because the rows hold pointers to them.
  while (m_pItems != nullptr) {
    SScrollMenuItem* pNext = m_pItems->pNext;
    delete m_pItems;
    m_pItems = pNext;
  }
}

// Dispatches at once on the calling thread, with no queue in between, so it must be called on the
// popup's own thread.
LRESULT CScrollMenuCtrl::SendPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  return DispatchPrivMsg(nTarget, nMsg, wParam, lParam);
}

LRESULT CScrollMenuCtrl::PostTask(UINT, UINT, WPARAM, LPARAM) { return 0; }
LRESULT CScrollMenuCtrl::OnPrivateMessage(UINT, WPARAM, LPARAM) { return 0; }

// Appends at the tail, so list order is the position that OnMenuSelect and SetCurSel count. Null
// text is stored as empty text. The height is copied now, so a later change of m_nItemHeight
// affects only items added after it. Duplicate keys are not refused; lookups by key stop at the
// first match.
SScrollMenuItem* CScrollMenuCtrl::AddItem(int nKey, LPCWSTR pszText) {
  auto* pNode = new (std::nothrow) SScrollMenuItem{nKey, pszText != nullptr ? pszText : L"", 0, m_nItemHeight, 0, nullptr};
  if (pNode == nullptr) return nullptr;
  SScrollMenuItem** pp = &m_pItems;
  while (*pp != nullptr) pp = &(*pp)->pNext;
  *pp = pNode;
  return pNode;
}

// The size flags passed in are not used: the popup is at least as wide as the combo. FALSE when
// there is no owner, when it is already open or when the window can't be created; in the last case
// the owner's open mark is taken back.
BOOL CScrollMenuCtrl::Open(UINT, int x, int y, HWND hParent) {
  if (m_pMenuOwner == nullptr || m_pMenuOwner->m_bOpen) return FALSE;
  m_nSizeFlags = UI_MENU_MIN_COMBO_WIDTH;
  m_pMenuOwner->OnMenuOpen();
  HWND hWnd = CreateWindowExW(WS_EX_TOPMOST, kDialogClass, L"", WS_POPUP | WS_SYSMENU | DS_SETFONT | DS_FIXEDSYS, x, y,
                              12, 2, hParent, nullptr, UiGetModule(), this);
  if (hWnd == nullptr) {
    zimo::Fail(L"CScrollMenuCtrl::Open", L"CreateWindowExW", HRESULT_FROM_WIN32(GetLastError()));
    m_pMenuOwner->OnMenuClose();
    return FALSE;
  }
  // The object must be stored before the procedure is replaced, since MenuWindowProc does nothing
  // of its own without it. WM_INITDIALOG is sent by hand because CreateWindowExW, unlike the
  // dialog functions, doesn't send it.
  SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CScrollMenuCtrl::MenuWindowProc));
  SendMessageW(hWnd, WM_INITDIALOG, 0, 0);
  return TRUE;
}

LRESULT CScrollMenuCtrl::OnInitDialog(HWND hWnd, BOOL* pbHandled) {
  // Comes first because the elements below take their size and reference DC from this object. The
  // 12 by 2 size is provisional, as in Open.
  InitUIPaint(UiGetModule(), hWnd, 12, 2, 1, 0);
  auto* pLayer = new CLayer(this, UI_MENU_LAYER_ID, 0, 0, Width(), Height(), m_hRefDC);
  AddChild(pLayer);
  m_pPage = new CScrollMenuPage(pLayer, UI_MENU_PAGE_ID, 0, 0, Width(), Height(), m_hRefDC);
  pLayer->AddPage(m_pPage, 0);
  // Colours and font change must be in the list before CalcSize adds the rows, because
  // RegisterItem reads them while it builds each label.
  if (CScrollMenuList* pList = List()) {
    pList->SetBorderColor(m_crBorder);
    pList->SetRowColors(m_crBack);
    pList->CControlBase::SetTextColor(m_crText);
    pList->m_nFontDelta = m_nFontDelta;
  }
  int nWidth = 0;
  int nHeight = 0;
  CalcSize(m_nSizeFlags, &nWidth, &nHeight);
  Resize(hWnd, m_rcWindow.left, m_rcWindow.top, nWidth, nHeight);
  pLayer->Resize(nWidth, nHeight);
  m_pPage->Resize(nWidth, nHeight);
  if (CScrollMenuList* pList = List()) {
    // Only now do list and page have their final height, which scrolling to the selection depends
    // on.
    pList->ScrollToSelection();
    for (CControlBase* p = pList->m_pFirstChild; p != nullptr; p = p->m_pNext) {
      auto* pRow = static_cast<CScrollListItem*>(p);
      if (pRow->m_bSelected) {
        // Hovering the selected row lets the arrow keys start from it instead of from the first
        // row.
        pList->HoverItem(pRow);
        break;
      }
    }
  }
  FadeIn(FALSE);
  RefreshLayer();
  if (pbHandled != nullptr) *pbHandled = TRUE;
  return 0;
}

// Besides measuring, this adds one row per item to the list, so it must run just once per opening.
// With margin 1 and a widest row of 90 the content is 92 wide: under the minimum flag a combo of
// 120 gives 120 and a combo of 60 gives 92.
void CScrollMenuCtrl::CalcSize(UINT nFlags, int* pnWidth, int* pnHeight) {
  CScrollMenuList* pList = List();
  const int m = pList != nullptr ? pList->Margin() : 0;
  int nWidest = 0;
  int nHeights = 0;
  unsigned nCount = 0;
  for (SScrollMenuItem* p = m_pItems; p != nullptr; p = p->pNext) {
    if (pList != nullptr) {
      CScrollListItem* pRow = pList->AddItem(p, TRUE);
      nWidest = std::max(nWidest, pList->MeasureItem(pRow));
    }
    // Only the first m_nMaxVisible items add height; the rest are reached by scrolling. Twelve
    // items of 20 with a limit of 8 and margin 1 give 162. A negative limit turns into a large
    // unsigned number, so all heights count.
    if (nCount < static_cast<unsigned>(m_nMaxVisible)) nHeights += static_cast<int>(p->nHeight);
    ++nCount;
  }
  const int nContentW = 2 * m + nWidest;
  const int nComboW = m_pCombo != nullptr ? m_pCombo->Width() : 0;
  int w = nContentW;
  // The exact combo width wins if both flags are set, even when the text is wider.
  if (nFlags & UI_MENU_COMBO_WIDTH) {
    w = nComboW;
  } else if (nFlags & UI_MENU_MIN_COMBO_WIDTH) {
    w = nContentW <= nComboW ? nComboW : nContentW;
  }
  *pnWidth = w;
  *pnHeight = 2 * m + nHeights;
}

LRESULT CALLBACK CScrollMenuCtrl::MenuWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  auto* pThis = reinterpret_cast<CScrollMenuCtrl*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
  // Covers the time after WM_NCDESTROY or the destructor has detached the object.
  if (pThis == nullptr) return DefWindowProcW(hWnd, uMsg, wParam, lParam);
  switch (uMsg) {
    case WM_INITDIALOG: {
      BOOL bHandled = FALSE;
      pThis->OnInitDialog(hWnd, &bHandled);
      if (bHandled) return 0;
      break;
    }
    case WM_DESTROY:
      // The press pointers may refer to elements that DestroyChildren is about to delete, so they
      // are cleared first. The items stay for the next opening.
      pThis->m_pLeftPress = nullptr;
      pThis->m_pRightPress = nullptr;
      pThis->DestroyChildren();
      pThis->m_pPage = nullptr;
      pThis->UninitUIPaint();
      return 0;
    case WM_NCDESTROY:
      // Tells the destructor that there is no window left to destroy.
      pThis->m_hWnd = nullptr;
      SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
      break;
    case WM_ERASEBKGND:
      // OnPaint does the drawing, so the background isn't erased first, which would flicker.
      return 0;
    case WM_PAINT:
      pThis->OnPaint(wParam, lParam);
      return 0;
    case WM_TIMER:
      if (wParam == UI_TIMER_REFRESH) {
        pThis->RefreshLayer();
      } else {
        pThis->OnTimer(static_cast<UINT>(wParam), 0);
      }
      return 0;
    case WM_NCACTIVATE:
      // Losing activation, such as by a click elsewhere, closes the popup as a cancel. It is
      // posted so that the window isn't destroyed in the middle of the activation change.
      if (wParam == 0) PostMessageW(hWnd, WM_CLOSE, 0, 0);
      break;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDCANCEL) {
        PostMessageW(hWnd, WM_CLOSE, 0, 0);
        return 0;
      }
      break;
    case WM_CLOSE: {
      // -1 means cancelled and stays in force unless a row with a known item is found. AddString
      // hands out keys from 0 up, so they don't collide with it.
      int nKey = -1;
      if (lParam != 0) {
        const auto* pRow = reinterpret_cast<const CControlBase*>(lParam);
        // Only a row of this popup's list is looked at.
        CScrollMenuList* pList = pThis->List();
        if (pList != nullptr && pList->IsRow(pRow)) {
          for (SScrollMenuItem* p = pThis->m_pItems; p != nullptr; p = p->pNext) {
            if (p == pRow->m_pUserData) {
              nKey = p->nKey;
              break;
            }
          }
        }
      }
      // The owner is told while the window still exists; it is null when the combo is being
      // destroyed.
      if (pThis->m_pMenuOwner != nullptr) pThis->m_pMenuOwner->OnMenuSelect(nKey);
      ::DestroyWindow(hWnd);
      return 0;
    }
    case WM_MOUSEMOVE:
      pThis->OnMouseMoveMsg(wParam, lParam);
      return 0;
    case WM_MOUSELEAVE:
      pThis->OnMouseLeaveMsg(wParam, lParam);
      return 0;
    case WM_LBUTTONDOWN:
      pThis->OnLButtonDownMsg(wParam, lParam);
      return 0;
    case WM_LBUTTONUP:
      pThis->OnLButtonUpMsg(wParam, lParam);
      return 0;
    case WM_LBUTTONDBLCLK:
      pThis->OnLButtonDblClkMsg(wParam, lParam);
      return 0;
    case WM_MOUSEWHEEL:
      pThis->OnMouseWheelMsg(wParam, lParam);
      return 0;
    case WM_KEYDOWN:
      // The popup takes the keyboard while it is open: arrows move the
      // hovered row, Enter chooses it, Escape cancels.
      if (CScrollMenuList* pList = pThis->List()) {
        if (wParam == VK_ESCAPE) {
          PostMessageW(hWnd, WM_CLOSE, 0, 0);
          return 0;
        }
        CScrollListItem* pHover = pList->m_pHoverRow;
        if (wParam == VK_RETURN) {
          if (pHover != nullptr) {
            // Selecting comes first, because OnItemClick copies the rows' selection flags into the
            // items.
            pList->SelectItem(pHover);
            pList->OnItemClick(pHover);
          } else {
            PostMessageW(hWnd, WM_CLOSE, 0, 0);
          }
          return 0;
        }
        if (wParam == VK_DOWN || wParam == VK_UP) {
          CControlBase* pNext = nullptr;
          // With nothing hovered, both Up and Down go to the first row; in an empty list pNext
          // stays null and nothing moves.
          if (pHover == nullptr) {
            pNext = pList->m_pFirstChild;
          } else if (wParam == VK_DOWN) {
            pNext = pHover->m_pNext != nullptr ? pHover->m_pNext : pHover;
          } else {
            // The row before is found by walking the forward links. The first row has none before
            // it and stays hovered, just as Down stays on the last row.
            for (CControlBase* p = pList->m_pFirstChild; p != nullptr; p = p->m_pNext) {
              if (p->m_pNext == pHover) pNext = p;
            }
            if (pNext == nullptr) pNext = pHover;
          }
          if (pNext != nullptr) {
            pList->HoverItem(static_cast<CScrollListItem*>(pNext));
            // Scrolls only as far as needed to show the whole row. With margin 1, list height 162
            // and offset 0, a 20-pixel row whose rectangle starts at 161 has nTop 160 and ends at
            // 180, past the inner height of 160, so the offset becomes 20 or MaxOffset if that is
            // less.
            const int nTop = pNext->m_rc.top - pList->Margin();
            const int nInner = pList->Height() - 2 * pList->Margin();
            if (nTop < pList->m_nScrollOffset) {
              pList->SetScrollOffset(nTop);
            } else if (nTop + pNext->Height() > pList->m_nScrollOffset + nInner) {
              pList->SetScrollOffset(std::min(pList->MaxOffset(), nTop + pNext->Height() - nInner));
            }
          }
          return 0;
        }
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

// ====================================================================== combo

CComboCtrl::CComboCtrl(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CControlBase(pParent, UI_KIND_COMBO, nId, x, y, nWidth, nHeight, hRefDC) {
  // Created first, because the colour setters below pass their colours on to it.
  m_pPopup = new CScrollMenuCtrl(this, this);
  COLORREF cr[4];
  StateColors(cr, 0xFFFFFF, 0xE1A24F, 0xB46E1E, 0xC8C8C8);
  CComboCtrl::SetBackColor(cr);
  StateColors(cr, 0x000000, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF);
  CComboCtrl::SetTextColor(cr);
  StateColors(cr, 0xD7D7D7, 0xD7D7D7, 0xD7D7D7, 0xC8C8C8);
  SetFrameColor(cr);
  m_bReadOnly = 0;
}

CComboCtrl::~CComboCtrl() {
  for (int i = 0; i < 4; ++i) {
    if (m_ahStateBrush[i] != nullptr) DeleteObject(m_ahStateBrush[i]);
    if (m_ahFrameBrush[i] != nullptr) DeleteObject(m_ahFrameBrush[i]);
    if (m_ahArrowPen[i] != nullptr) DeleteObject(m_ahArrowPen[i]);
  }
  // The popup (deleted by the owner part) must not report to a combo box
  // that is going away.
  if (m_pPopup != nullptr) m_pPopup->m_pMenuOwner = nullptr;
}

// Sent, not posted, so the window and its rows are gone on return. The null LPARAM makes it a
// cancel, so the page receives UI_CBN_SELENDCANCEL before this returns.
void CComboCtrl::ClosePopup() {
  if (m_bOpen && m_pPopup != nullptr && m_pPopup->Window() != nullptr) {
    SendMessageW(m_pPopup->Window(), WM_CLOSE, 0, 0);
  }
}

void CComboCtrl::OnMenuClose() {
  m_nState = m_bOpen ? UI_STATE_PRESSED : UI_STATE_NORMAL;
  MarkDirty();
  m_bOpen = 0;
}

// Translates the key into a position, which is what m_nSelected holds. Choosing the current item
// again sends only UI_CBN_SELENDOK; a new one sends UI_CBN_SELCHANGE first, with the text already
// updated so the page can read it. The open mark is cleared after the notifications.
void CComboCtrl::OnMenuSelect(int nKey) {
  if (nKey == -1) {
    NotifyPage(UI_CBN_SELENDCANCEL, reinterpret_cast<LPARAM>(this));
  } else {
    int nPos = -1;
    int i = 0;
    const SScrollMenuItem* pFound = nullptr;
    for (const SScrollMenuItem* p = m_pPopup->m_pItems; p != nullptr; p = p->pNext, ++i) {
      if (p->nKey == nKey) {
        nPos = i;
        pFound = p;
        break;
      }
    }
    if (nPos != m_nSelected) {
      m_nSelected = nPos;
      if (pFound != nullptr) SetText(pFound->strText.c_str());
      NotifyPage(UI_CBN_SELCHANGE, reinterpret_cast<LPARAM>(this));
    }
    NotifyPage(UI_CBN_SELENDOK, reinterpret_cast<LPARAM>(this));
  }
  OnMenuClose();
}

void CComboCtrl::ResetState() {
  // Must come before the state test, since closing the popup changes m_nState itself.
  ClosePopup();
  if (m_nState != UI_STATE_NORMAL) {
    m_nState = UI_STATE_NORMAL;
    MarkDirty();
  }
}

void CComboCtrl::SetTextColor(const COLORREF* pColors) {
  // The base call comes first, because the arrow pens are made from the m_crText it fills.
  CControlBase::SetTextColor(pColors);
  for (int i = 0; i < 4; ++i) {
    if (m_ahArrowPen[i] != nullptr) DeleteObject(m_ahArrowPen[i]);
    m_ahArrowPen[i] = CreatePen(PS_SOLID, 1, m_crText[i]);
  }
  // Only the popup's stored colours change; its list takes them over in OnInitDialog at the next
  // opening.
  if (m_pPopup != nullptr) m_pPopup->CControlBase::SetTextColor(pColors);
}

void CComboCtrl::SetBackColor(const COLORREF* pColors) {
  CControlBase::SetBackColor(pColors);
  for (int i = 0; i < 4; ++i) {
    if (m_ahStateBrush[i] != nullptr) DeleteObject(m_ahStateBrush[i]);
    m_ahStateBrush[i] = CreateSolidBrush(m_crBack[i]);
  }
  if (m_pPopup != nullptr) m_pPopup->CContainer::SetBackColor(pColors);
}

void CComboCtrl::SetFrameColor(const COLORREF* pColors) {
  // The colours are read straight from the argument, which must hold four entries. The popup's
  // border uses only the first.
  if (pColors == nullptr) return;
  for (int i = 0; i < 4; ++i) {
    if (m_ahFrameBrush[i] != nullptr) DeleteObject(m_ahFrameBrush[i]);
    m_ahFrameBrush[i] = CreateSolidBrush(pColors[i]);
  }
  if (m_pPopup != nullptr) m_pPopup->SetBorderColor(pColors[0]);
  MarkDirty();
}

BOOL CComboCtrl::IsTabStop() { return IsVisible() && m_bEnabled; }

void CComboCtrl::Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) {
  // A hidden combo returns with its dirty flag still set, so it is painted once it is visible
  // again.
  if (!(bForce || m_bDirty) || !IsVisible()) return;
  // Only ever set to TRUE, so one flag can collect the result over several elements.
  if (pbOut != nullptr) *pbOut = TRUE;
  const RECT r = Moved(m_rc, pOrigin);
  // Keeps the index within the four-entry brush, pen and colour arrays.
  const UINT s = std::min(m_nState, 3u);
  FillRect(hDC, &r, m_ahStateBrush[s]);
  FrameRect(hDC, &r, m_ahFrameBrush[s]);
  // Centres the 6-pixel arrow: a combo 24 high puts it 9 pixels below the top.
  const int t = r.top + ((r.bottom - r.top) - 6) / 2;
  HGDIOBJ hOldPen = SelectObject(hDC, m_ahArrowPen[s]);
  MoveToEx(hDC, r.right - 20, t + 1, nullptr);
  LineTo(hDC, r.right - 15, t + 6);
  LineTo(hDC, r.right - 9, t);
  SelectObject(hDC, hOldPen);
  if (!m_strText.empty()) {
    HGDIOBJ hOldFont = SelectObject(hDC, m_hFont);
    ::SetTextColor(hDC, m_crText[s]);
    const int nOldMode = SetBkMode(hDC, TRANSPARENT);
    // The text ends 16 pixels before the arrow's left end, so a long text doesn't run into it.
    RECT rText{r.left + 6, r.top, r.right - 36, r.bottom};
    ::DrawTextW(hDC, m_strText.c_str(), -1, &rText, m_nFormat);
    SetBkMode(hDC, nOldMode);
    SelectObject(hDC, hOldFont);
  }
  m_bDirty = 0;
}

LRESULT CComboCtrl::OnMouseEnter(WPARAM, LPARAM) {
  // While the popup is open the pressed look is kept, whatever the mouse does; OnMouseLeave and,
  // through it, OnKillFocus follow the same rule.
  if (m_bEnabled && !m_bOpen) {
    m_nState = UI_STATE_HOVER;
    MarkDirty();
  }
  return 0;
}

LRESULT CComboCtrl::OnMouseLeave(WPARAM, LPARAM) {
  if (m_bEnabled && !m_bOpen) {
    m_nState = UI_STATE_NORMAL;
    MarkDirty();
  }
  return 0;
}

LRESULT CComboCtrl::OnKillFocus(WPARAM wParam, LPARAM lParam) { return OnMouseLeave(wParam, lParam); }

// The wheel scrolls the surrounding host and leaves the selection alone. With no host, or when the
// host is the page itself, the answer is -1.
LRESULT CComboCtrl::OnMouseWheel(WPARAM wParam, LPARAM lParam) {
  CControlBase* pHost = GetScrollHost();
  if (pHost == nullptr || GetPage() == pHost) return -1;
  return pHost->OnMouseWheel(wParam, lParam);
}

CControlBase* CComboCtrl::OnLButtonDown(WPARAM, LPARAM) {
  if (!m_bEnabled || m_bReadOnly) return nullptr;
  m_nState = UI_STATE_PRESSED;
  MarkDirty();
  return this;
}

CControlBase* CComboCtrl::OnClick(WPARAM, LPARAM) {
  if (!m_bEnabled || m_bReadOnly) return nullptr;
  if (m_nState != UI_STATE_PRESSED) {
    m_nState = UI_STATE_PRESSED;
    MarkDirty();
  }
  RECT rcWindow{};
  if (m_hWnd != nullptr) GetWindowRect(m_hWnd, &rcWindow);
  POINT pt;
  GetOrigin(&pt);
  // The casts keep the low 16 bits with their sign, so a position left of the primary monitor such
  // as -300 stays -300.
  const int x = static_cast<short>(static_cast<WORD>(rcWindow.left + pt.x));
  // One pixel less than the height lets the popup cover the combo's bottom frame line: window top
  // 100, origin 40 and height 24 give 163.
  const int y = static_cast<short>(static_cast<WORD>(rcWindow.top + pt.y + Height() - 1));
  m_pPopup->Open(UI_MENU_MIN_COMBO_WIDTH, x, y, m_hWnd);
  return this;
}

// Windows reports the second press of a double click as its own message, so without this a quick
// second click would not open the popup.
CControlBase* CComboCtrl::OnLButtonDblClk(WPARAM wParam, LPARAM lParam) { return OnClick(wParam, lParam); }

void CComboCtrl::AddString(LPCWSTR pszText) {
  // Rows are made only while the popup opens, so an item added to an open one would have no row.
  ClosePopup();
  int nKey = 0;
  // Finds the smallest unused key: with 0, 1 and 3 taken it gives 2. Items added only through here
  // have keys equal to their positions, which SetCurSel relies on.
  for (;;) {
    bool bUsed = false;
    for (const SScrollMenuItem* p = m_pPopup->m_pItems; p != nullptr; p = p->pNext) {
      if (p->nKey == nKey) bUsed = true;
    }
    if (!bUsed) break;
    ++nKey;
  }
  m_pPopup->AddItem(nKey, pszText);
}

int CComboCtrl::GetCount() const {
  int n = 0;
  for (const SScrollMenuItem* p = m_pPopup->m_pItems; p != nullptr; p = p->pNext) ++n;
  return n;
}

void CComboCtrl::SetCurSel(int nIndex) {
  // The old selection is read from the items' flags before the loop below rewrites them.
  int nOld = -1;
  int i = 0;
  for (const SScrollMenuItem* p = m_pPopup->m_pItems; p != nullptr; p = p->pNext, ++i) {
    if (p->bSelected) {
      nOld = i;
      break;
    }
  }
  if (m_pPopup->m_pItems == nullptr) {
    NotifyPage(UI_CBN_SELENDCANCEL, reinterpret_cast<LPARAM>(this));
    return;
  }
  i = 0;
  bool bInRange = false;
  for (SScrollMenuItem* p = m_pPopup->m_pItems; p != nullptr; p = p->pNext, ++i) {
    // Flags are rewritten before the range is known, so an index such as -1 deselects all items,
    // while m_nSelected and the text stay as they were and the page gets a cancel.
    p->bSelected = i == nIndex ? 1 : 0;
    bInRange = bInRange || i == nIndex;
  }
  if (!bInRange) {
    NotifyPage(UI_CBN_SELENDCANCEL, reinterpret_cast<LPARAM>(this));
    return;
  }
  m_nSelected = nIndex;
  for (const SScrollMenuItem* p = m_pPopup->m_pItems; p != nullptr; p = p->pNext) {
    // Looks the text up by key, not position, so it depends on the two being equal.
    if (p->nKey == nIndex) {
      SetText(p->strText.c_str());
      break;
    }
  }
  // Unlike in OnMenuSelect, the page gets UI_CBN_SELENDOK before UI_CBN_SELCHANGE.
  NotifyPage(UI_CBN_SELENDOK, reinterpret_cast<LPARAM>(this));
  if (nOld != nIndex) NotifyPage(UI_CBN_SELCHANGE, reinterpret_cast<LPARAM>(this));
}

void CComboCtrl::SetText(LPCWSTR pszText) {
  // Null is ignored, and an unchanged text causes no repaint. The selection isn't touched.
  if (pszText == nullptr || m_strText == pszText) return;
  m_strText = pszText;
  MarkDirty();
}

void CComboCtrl::EnlargeFont(int nDelta) {
  m_pPopup->m_nFontDelta = nDelta;
  // A negative lfHeight gives the character height, so subtracting enlarges it: -12 with a delta
  // of 2 becomes -14. The popup's labels take the stored delta at the next opening.
  m_lf.lfHeight -= nDelta;
  CreateFontW();
  MarkDirty();
}
