// The scroll list, its rows, its blank page and its bar.
#include <zimo/ui/ScrollList.h>
#include <zimo/ui/Layer.h>

#include <zimo/CSPTrace.h>

#include <objidl.h>
#include <gdiplus.h>

#include <algorithm>

namespace {

// The casts to short keep the sign. Coordinates go negative when a captured mouse moves above or
// left of the window, and a word of 0xFFF6 must then read as -10, not 65526.
POINT UnpackPoint(LPARAM lParam) {
  return POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
}

LPARAM PackPoint(const POINT& pt) { return MAKELPARAM(static_cast<WORD>(pt.x), static_cast<WORD>(pt.y)); }

// AddItem creates each row at this height. Relayout later stacks rows by the height they have by
// then, so RegisterItem can still change it.
constexpr int kRowHeight = 30;

}  // namespace

// ====================================================================== row

CScrollListItem::CScrollListItem(CScrollList* pList, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CContainer(pList, nId, x, y, nWidth, nHeight, hRefDC) {
  SetBorderWidth(0);
}

CScrollListItem::~CScrollListItem() = default;

// The cast is unchecked. It holds because the constructor accepts only a CScrollList as parent.
CScrollList* CScrollListItem::List() const { return static_cast<CScrollList*>(m_pParent); }

LRESULT CScrollListItem::OnMouseEnter(WPARAM, LPARAM) {
  if (List() != nullptr) List()->HoverItem(this);
  return 0;
}

LRESULT CScrollListItem::OnMouseLeave(WPARAM, LPARAM) {
  if (List() != nullptr) List()->UnhoverItem(this);
  return 0;
}

LRESULT CScrollListItem::OnMouseWheel(WPARAM wParam, LPARAM lParam) {
  if (List() != nullptr) List()->OnMouseWheel(wParam, lParam);
  return 0;
}

// Selection comes first, so OnItemClick already sees the row selected if the list allows selection
// at all. The blank page is a CScrollListItem too and has to be kept out of both steps.
CControlBase* CScrollListItem::OnClick(WPARAM, LPARAM) {
  CScrollList* pList = List();
  if (pList != nullptr && this != pList->m_pBlankPage && pList->IsRow(this)) {
    pList->SelectItem(this);
    pList->OnItemClick(this);
  }
  return nullptr;
}

CControlBase* CScrollListItem::OnLButtonDblClk(WPARAM, LPARAM) {
  CScrollList* pList = List();
  if (pList != nullptr && this != pList->m_pBlankPage && pList->IsRow(this)) {
    pList->SelectItem(this);
    pList->OnItemDblClk(this);
  }
  return nullptr;
}

// Steps the fade that AddItem and RebuildItem start at alpha 0. After 25 ticks alpha is 250; the
// 26th gives 260, which is capped at 255 and stops the timer. From then on Draw takes its direct
// path.
LRESULT CScrollListItem::OnTimer(UINT nTimerId, ULONG_PTR) {
  if (nTimerId != 1) return 0;
  m_nAlpha += 10;
  if (m_nAlpha >= 256) {
    m_nAlpha = 255;
    KillTimer(1);
  }
  MarkDirty();
  return 0;
}

// Selection wins over hover when both flags are set.
void CScrollListItem::PaintBackground(HDC hDC, const POINT* pOrigin) {
  RECT rc = m_rc;
  if (pOrigin != nullptr) OffsetRect(&rc, pOrigin->x, pOrigin->y);
  FillRect(hDC, &rc, m_ahStateBrush[m_bSelected ? 2 : (m_bHover ? 1 : 0)]);
}

// Paints the row into the list's cache bitmap, whose coordinates leave out the margin. An opaque
// row is painted straight in, shifted back by pOrigin: with a margin of 1, a row at (1, 1) lands
// at (0, 0). A fading row is painted into a temporary bitmap of its own size and then blended in.
void CScrollListItem::Draw(const DRAWITEMSTRUCT* pRecord, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) {
  const BOOL bPaintForce = bForce ? TRUE : static_cast<BOOL>(m_bDirty);
  if (m_nAlpha >= 255) {
    const POINT pt{-pOrigin->x, -pOrigin->y};
    Paint(pRecord->hDC, &pt, bPaintForce, pbOut);
    return;
  }
  const RECT& r = pRecord->rcItem;
  const int w = r.right - r.left;
  const int h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return;
  HDC hTemp = CreateCompatibleDC(pRecord->hDC);
  HBITMAP hBitmap = CreateCompatibleBitmap(pRecord->hDC, w, h);
  if (hTemp == nullptr || hBitmap == nullptr) {
    if (hBitmap != nullptr) DeleteObject(hBitmap);
    if (hTemp != nullptr) DeleteDC(hTemp);
    return;
  }
  HGDIOBJ hOld = SelectObject(hTemp, hBitmap);
  SetBkMode(hTemp, TRANSPARENT);
  // Brings the row's corner to (0, 0) of the temporary bitmap. With a margin of 1, the second
  // 30-pixel row has m_rc.top 31 and r.top 30, and 31 - 30 - 1 is 0.
  const POINT pt{-r.left - pOrigin->x, -r.top - pOrigin->y};
  BOOL bOut = FALSE;
  // The new bitmap holds nothing of the row yet, so the row is painted in full whatever its dirty
  // flag says.
  Paint(hTemp, &pt, TRUE, &bOut);
  if (pbOut != nullptr && bOut) *pbOut = TRUE;
  if (bOut || (pbOut != nullptr && *pbOut)) {
    // An alpha format of 0 means that only the constant m_nAlpha counts, not any alpha stored in
    // the pixels.
    BLENDFUNCTION bf{AC_SRC_OVER, 0, static_cast<BYTE>(m_nAlpha), 0};
    GdiAlphaBlend(pRecord->hDC, r.left, r.top, w, h, hTemp, 0, 0, w, h, bf);
  }
  // GDI does not delete a bitmap that is still selected into a DC, so the old one goes back first.
  SelectObject(hTemp, hOld);
  DeleteObject(hBitmap);
  DeleteDC(hTemp);
}

CScrollListBlankPage::CScrollListBlankPage(CScrollList* pList, int nWidth, int nHeight, HDC hRefDC)
    : CScrollListItem(pList, 0, 0, 0, nWidth, nHeight, hRefDC) {
  m_nAlpha = 255;
}

// ====================================================================== bar

CScrollListBar::CScrollListBar(CScrollList* pList, int x, int y, int nHeight, HDC hRefDC)
    : CContainer(pList, 0, x, y, 5, nHeight, hRefDC) {
  m_hThumbPen = CreatePen(PS_SOLID, 1, 0xB4B4B4);
  m_hTrackPen = CreatePen(PS_SOLID, 1, 0xF5F5F5);
}

// A bar destroyed in the middle of a drag must give up the capture, or the toolkit would keep a
// pointer to a dead element.
CScrollListBar::~CScrollListBar() {
  if (UiGetCaptureElement() == this) {
    UiSetCaptureElement(nullptr);
    ReleaseCapture();
  }
  DeleteObject(m_hThumbPen);
  DeleteObject(m_hTrackPen);
}

CScrollList* CScrollListBar::List() const { return static_cast<CScrollList*>(m_pParent); }

// Keeps the bar 5 pixels wide against the right edge, inside the margin and in list coordinates.
// In a list 200 wide with a margin of 1 it spans x 194 to 199. Call it whenever the size or the
// margin changes.
void CScrollListBar::Place() {
  const CScrollList* pList = List();
  const int m = pList->Margin();
  m_rc = RECT{pList->Width() - m - 5, m, pList->Width() - m, pList->Height() - m};
  MarkDirty();
}

// Scales the view and the offset down to the track. With a view of 200, content of 1000 and no
// margin, the thumb is 200 * 200 / 1000 = 40 high, and offset 400 puts it at 160 * 400 / 800 = 80.
// The early return for content that fits also keeps c - h from being zero.
void CScrollListBar::Draw(HDC hDC, const POINT* pOrigin) {
  const CScrollList* pList = List();
  const int h = pList->Height();
  const int c = pList->ContentHeight();
  if (!m_bVisible || c <= h || h <= 0) return;
  const int m = pList->Margin();
  const int track = h - 2 * m;
  const int thumb = h * track / c;
  const int top = (track - thumb) * pList->m_nScrollOffset / (c - h);
  const int ox = pOrigin != nullptr ? pOrigin->x : 0;
  const int oy = pOrigin != nullptr ? pOrigin->y : 0;
  UiDrawBar(hDC, ox + m_rc.right, oy + m_rc.top, oy + m_rc.bottom, top, thumb,
            m_nState == UI_STATE_HOVER || m_nState == UI_STATE_PRESSED, m_hTrackPen, m_hThumbPen);
}

LRESULT CScrollListBar::OnMouseEnter(WPARAM, LPARAM) {
  if (m_nState != UI_STATE_PRESSED) m_nState = UI_STATE_HOVER;
  MarkDirty();
  return 0;
}

// Works from the position and offset saved at the press, not from the last move, so rounding does
// not add up. With a view of 200 and content of 1000, dragging 10 pixels down adds 10 * 1000 / 200
// = 50 to the starting offset.
LRESULT CScrollListBar::OnMouseMove(WPARAM, LPARAM lParam) {
  if (!m_bDragging) return 0;
  CScrollList* pList = List();
  const int h = pList->Height();
  const int c = pList->ContentHeight();
  if (h <= 0) return 0;
  const POINT pt = UnpackPoint(lParam);
  pList->m_nScrollOffset = std::clamp(static_cast<int>(m_nDragStartOffset + (pt.y - m_nDragStartY) * c / h), 0, std::max(0, c - h));
  pList->MarkDirty();
  return 0;
}

// While the bar holds the capture the cursor may leave it, and the pressed look stays until the
// button is released.
LRESULT CScrollListBar::OnMouseLeave(WPARAM, LPARAM) {
  if (UiGetCaptureElement() != this) {
    m_nState = UI_STATE_NORMAL;
    MarkDirty();
  }
  return 0;
}

// During a drag the wheel is ignored, because both would be setting the same scroll offset.
LRESULT CScrollListBar::OnMouseWheel(WPARAM wParam, LPARAM lParam) {
  if (!m_bDragging) List()->OnMouseWheel(wParam, lParam);
  return 0;
}

// A press on the thumb starts a drag, and a press elsewhere on the track scrolls towards the
// cursor. The thumb is tested first because it lies inside m_rc. When the content fits there is
// nothing to drag and the press is not claimed.
CControlBase* CScrollListBar::OnLButtonDown(WPARAM, LPARAM lParam) {
  CScrollList* pList = List();
  const int h = pList->Height();
  const int c = pList->ContentHeight();
  if (c <= h || h <= 0) return nullptr;
  const POINT pt = UnpackPoint(lParam);
  const int nThumbH = h * h / c;
  const int nTop = (h - nThumbH) * pList->m_nScrollOffset / (c - h);
  const RECT rcThumb{m_rc.left, m_rc.top + nTop, m_rc.left + 5, m_rc.top + nTop + nThumbH};
  if (PtInRect(&rcThumb, pt)) {
    m_bDragging = 1;
    UiSetCaptureElement(this);
    if (m_hWnd != nullptr) SetCapture(m_hWnd);
    m_nDragStartY = pt.y;
    m_nDragStartOffset = pList->m_nScrollOffset;
  } else if (PtInRect(&m_rc, pt)) {
    // Acts as two wheel notches. The delta travels in the high word, as in a real wheel message,
    // and OnMouseWheel reads it back as a signed short, so -240 survives the trip through WORD.
    const int nDelta = pt.y < rcThumb.top ? 240 : -240;
    const POINT ptParent{pt.x + pList->m_rc.left, pt.y + pList->m_rc.top};
    pList->OnMouseWheel(MAKEWPARAM(0, static_cast<WORD>(static_cast<short>(nDelta))), PackPoint(ptParent));
  }
  m_nState = UI_STATE_PRESSED;
  MarkDirty();
  return this;
}

CControlBase* CScrollListBar::OnLButtonUp(WPARAM, LPARAM) {
  m_bDragging = 0;
  if (UiGetCaptureElement() == this) UiSetCaptureElement(nullptr);
  ReleaseCapture();
  if (m_nState != UI_STATE_HOVER) {
    m_nState = UI_STATE_NORMAL;
    MarkDirty();
  }
  return this;
}

// ====================================================================== list

CScrollList::CScrollList(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CContainer(pParent, nId, x, y, nWidth, nHeight, hRefDC) {
  m_nKind = UI_KIND_SCROLLLIST;
  COLORREF cr[4];
  StateColors(cr, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xC8C8C8);
  CContainer::SetBackColor(cr);
  m_nBorderWidth = 0;
  CreateCacheDC(hRefDC, nHeight);
  // The bar and the blank page are owned through these two pointers and are not in the child
  // chain. Code that walks the rows, such as HitTest, Contains or Resize, has to deal with them
  // separately.
  m_pScrollBar = new CScrollListBar(this, nWidth - 5, 0, nHeight, hRefDC);
  m_pBlankPage = new CScrollListBlankPage(this, nWidth, nHeight, hRefDC);
  CScrollList::SetBorderWidth(0);
}

// The two parts outside the child chain are deleted by hand, and their pointers are cleared
// because other methods test them for null. The cache DC goes before its bitmap, since the bitmap
// is still selected into it.
CScrollList::~CScrollList() {
  m_pHoverRow = nullptr;
  delete m_pBlankPage;
  m_pBlankPage = nullptr;
  delete m_pScrollBar;
  m_pScrollBar = nullptr;
  DestroyChildren();
  if (m_hCacheDC != nullptr) DeleteDC(m_hCacheDC);
  if (m_hCacheBitmap != nullptr) DeleteObject(m_hCacheBitmap);
}

CControlBase* CScrollList::GetScrollHost() { return this; }

// Gives the origin of the scrolled content, not of the frame, so positions worked out from it
// match what is on screen. Call CControlBase::GetOrigin for the frame itself.
void CScrollList::GetOrigin(POINT* pPoint) {
  CControlBase::GetOrigin(pPoint);
  pPoint->y -= m_nScrollOffset;
}

int CScrollList::MaxOffset() const { return std::max(0, m_nContentHeight - Height()); }

// Takes a point in the parent's coordinates and returns the deepest element found there. pPoint is
// rewritten to the coordinates of that search only when a part or row is hit; when the list itself
// is returned it stays as it was.
CControlBase* CScrollList::HitTest(POINT* pPoint) {
  if (pPoint == nullptr || !IsVisible() || !PtInRect(&m_rc, *pPoint)) return nullptr;
  // While the content is still gliding, rows are not hit, so they do not take hover or clicks as
  // they pass under the cursor.
  if (m_nWheelState == UI_WHEEL_INERTIA) return this;
  POINT ptLocal{pPoint->x - m_rc.left, pPoint->y - m_rc.top};
  // The bar does not scroll, so it is tested before the offset is added. It also comes ahead of
  // the rows because it is drawn over them.
  if (m_pScrollBar != nullptr && m_pScrollBar->m_bVisible && m_nContentHeight > Height()) {
    POINT pt = ptLocal;
    if (CControlBase* pHit = m_pScrollBar->HitTest(&pt)) {
      *pPoint = pt;
      return pHit;
    }
  }
  // Rows are placed in content coordinates. With an offset of 60 and no margin, a point 10 pixels
  // below the top of the list is at 70, inside the third 30-pixel row.
  ptLocal.y += m_nScrollOffset;
  if (m_pFirstChild == nullptr) {
    POINT pt = ptLocal;
    if (m_pBlankPage != nullptr) {
      if (CControlBase* pHit = m_pBlankPage->HitTest(&pt)) {
        *pPoint = pt;
        return pHit;
      }
    }
    return this;
  }
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    POINT pt = ptLocal;
    if (CControlBase* pHit = p->HitTest(&pt)) {
      *pPoint = pt;
      return pHit;
    }
  }
  return this;
}

// Adds the bar and the blank page, which the walk over the children would not find.
BOOL CScrollList::Contains(CControlBase* pElement, BOOL bDeep) {
  if (pElement == nullptr) return FALSE;
  if (pElement == m_pScrollBar) return TRUE;
  if (m_pBlankPage != nullptr && (pElement == m_pBlankPage || (bDeep && m_pBlankPage->Contains(pElement, TRUE)))) {
    return TRUE;
  }
  return CContainer::Contains(pElement, bDeep);
}

void CScrollList::GetVisibleRect(CControlBase* pElement, RECT* pRect) { CControlBase::GetVisibleRect(pElement, pRect); }

void CScrollList::OnAttach() { RegisterBlankPage(m_pBlankPage); }

// The blank page is outside the child chain, so its timers are run here, and only while the list
// is empty.
void CScrollList::RunTimers(DWORD dwNow) {
  if (m_pFirstChild == nullptr && m_pBlankPage != nullptr) m_pBlankPage->RunTimers(dwNow);
  CContainer::RunTimers(dwNow);
}

// Drops the old cache and records what EnsureCache needs to build the next one. With a null DC or
// an empty size nothing is recorded, and PaintRows then draws no rows. The DC is deleted first
// because the bitmap is still selected into it.
void CScrollList::CreateCacheDC(HDC hDC, int nHeight) {
  if (m_hCacheDC != nullptr) DeleteDC(m_hCacheDC);
  if (m_hCacheBitmap != nullptr) DeleteObject(m_hCacheBitmap);
  m_hCacheDC = nullptr;
  m_hCacheBitmap = nullptr;
  m_hCacheRefDC = nullptr;
  m_rcCache = RECT{0, 0, Width(), 0};
  if (hDC == nullptr || nHeight <= 0 || Width() <= 0) return;
  m_rcCache.bottom = nHeight;
  // The bitmap itself is made when the list next paints: adding many rows
  // in a row then costs one bitmap, not one per row.
  m_hCacheRefDC = hDC;
}

bool CScrollList::EnsureCache() {
  if (m_hCacheDC != nullptr) return true;
  if (m_hCacheRefDC == nullptr) return false;
  HDC hDC = m_hCacheRefDC;
  // Cleared before the attempt, so a failed allocation is reported once and not on every paint.
  // The next CreateCacheDC call allows another try.
  m_hCacheRefDC = nullptr;
  m_hCacheBitmap = CreateCompatibleBitmap(hDC, Width(), m_rcCache.bottom);
  if (m_hCacheBitmap == nullptr) {
    // A list taller than the system can hold in one bitmap draws no rows
    // rather than failing later.
    zimo::Fail(L"CScrollList::CreateCacheDC", L"CreateCompatibleBitmap", E_OUTOFMEMORY);
    return false;
  }
  m_hCacheDC = CreateCompatibleDC(hDC);
  SelectObject(m_hCacheDC, m_hCacheBitmap);
  SetBkMode(m_hCacheDC, TRANSPARENT);
  return true;
}

// Only visible rows count: three 30-pixel rows with one hidden give 60. With no rows at all the
// content is as high as the inside of the frame, so there is nothing to scroll. Run it before
// CreateCacheDC, which is handed the resulting height.
void CScrollList::UpdateContentRect() {
  int nContent = 0;
  bool bAnyRow = false;
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    bAnyRow = true;
    if (p->m_bVisible) nContent += p->Height();
  }
  if (!bAnyRow) nContent = Height() - 2 * Margin();
  m_nContentHeight = nContent;
  m_rcCache = RECT{0, 0, Width() - 2 * Margin(), nContent};
}

// Stacks the visible rows from the top without gaps. Hidden rows are skipped and keep their old
// rectangle until they are shown and laid out again. Run it after any change to a row's height,
// visibility or place in the chain.
void CScrollList::Relayout() {
  int y = Margin() == 0 ? 0 : 1;
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    if (!p->m_bVisible) continue;
    const int h = p->Height();
    p->m_rc.top = y;
    p->m_rc.bottom = y + h;
    p->MarkDirty();
    y += h;
  }
  if (UiGetCaptureElement() == m_pScrollBar) UiSetCaptureElement(nullptr);
  ReleaseCapture();
}

// Needs an up-to-date m_nContentHeight and does not mark the list dirty; the callers do both.
void CScrollList::ClampOffset() { m_nScrollOffset = std::clamp(m_nScrollOffset, 0, MaxOffset()); }

// The row joins the chain before RegisterItem runs, so the hook works on an attached row and may
// fill or resize it. Layout, content height and cache follow in that order, since each relies on
// the one before. pItem is only stored as the row's key and is not freed here.
CScrollListItem* CScrollList::AddItem(void* pItem, BOOL bVisible) {
  if (m_pFirstChild == nullptr && m_pBlankPage != nullptr) m_pBlankPage->m_bVisible = 0;
  UpdateContentRect();
  auto* pRow = new CScrollListItem(this, 0, Margin(), Margin(), Width() - 2 * Margin(), kRowHeight, m_hRefDC);
  AddControl(pRow, nullptr);
  pRow->SetBackColor(m_crRow);
  pRow->m_pUserData = pItem;
  RegisterItem(pRow, pItem);
  pRow->m_bVisible = bVisible ? 1 : 0;
  Relayout();
  UpdateContentRect();
  CreateCacheDC(m_hRefDC, m_nContentHeight);
  if (m_bFadeIn) {
    pRow->m_nAlpha = 0;
    pRow->SetTimer(1, 10, TRUE, 0);
  } else {
    pRow->m_nAlpha = 255;
  }
  MarkDirty();
  return pRow;
}

// Ignores null and anything that is not a direct child. The hooks run last, when layout, offset
// and blank page already match the shorter list, and OnListEmpty follows OnItemRemoved.
void CScrollList::RemoveItem(CScrollListItem* pRow) {
  if (pRow == nullptr || !IsDirectChild(pRow)) return;
  // Read now because DeleteChild destroys the row, and OnItemRemoved still needs the key.
  void* pItem = pRow->m_pUserData;
  if (m_pHoverRow == pRow) m_pHoverRow = nullptr;
  DeleteChild(pRow);
  ValidateFocusChild();
  Relayout();
  UpdateContentRect();
  CreateCacheDC(m_hRefDC, m_nContentHeight);
  if (m_pFirstChild != nullptr) {
    ClampOffset();
  } else {
    m_nScrollOffset = 0;
    if (m_pBlankPage != nullptr) m_pBlankPage->m_bVisible = 1;
  }
  MarkDirty();
  OnItemRemoved(pItem);
  if (m_pFirstChild == nullptr) OnListEmpty();
}

// Compares pointers only. If two rows were added with the same pItem, the first in the chain is
// found.
CScrollListItem* CScrollList::FindItem(void* pItem) {
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    if (p->m_pUserData == pItem) return static_cast<CScrollListItem*>(p);
  }
  return nullptr;
}

void CScrollList::DeleteItem(void* pItem) {
  if (CScrollListItem* pRow = FindItem(pItem)) RemoveItem(pRow);
}

// Each row goes through RemoveItem, so OnItemRemoved fires for every one and OnListEmpty after the
// last. The loop ends only when the chain is empty, so a hook that adds a row each time would keep
// it running.
void CScrollList::RemoveAll() {
  while (m_pFirstChild != nullptr) RemoveItem(static_cast<CScrollListItem*>(m_pFirstChild));
}

// Refills an existing row in place: its children are destroyed and RegisterItem builds them again,
// while the row keeps its position, key and selection. Pointers to the old children are invalid
// afterwards.
CScrollListItem* CScrollList::RebuildItem(void* pItem) {
  CScrollListItem* pRow = FindItem(pItem);
  if (pRow == nullptr) return nullptr;
  // A captured child is about to be destroyed, so the capture is dropped. A capture held by the
  // row itself stays, because the row survives.
  if (pRow->Contains(UiGetCaptureElement(), TRUE) && UiGetCaptureElement() != pRow) {
    UiSetCaptureElement(nullptr);
    ReleaseCapture();
  }
  // Focus and hover are moved off the children before they are destroyed, so neither is left
  // pointing at one.
  pRow->m_pFocusChild = pRow;
  pRow->m_pHoverChild = nullptr;
  pRow->DestroyChildren();
  RegisterItem(pRow, pItem);
  Relayout();
  UpdateContentRect();
  CreateCacheDC(m_hRefDC, m_nContentHeight);
  ClampOffset();
  if (m_bFadeIn) {
    pRow->m_nAlpha = 0;
    pRow->SetTimer(1, 10, TRUE, 0);
  } else {
    pRow->m_nAlpha = 255;
  }
  MarkDirty();
  return pRow;
}

// Compares truth values, so a call that changes nothing costs no layout or new cache. A hidden row
// stays in the chain and keeps its index and selection.
void CScrollList::ShowItem(void* pItem, BOOL bVisible) {
  CScrollListItem* pRow = FindItem(pItem);
  if (pRow == nullptr || (pRow->m_bVisible != 0) == (bVisible != 0)) return;
  pRow->m_bVisible = bVisible ? 1 : 0;
  MarkDirty();
  Relayout();
  UpdateContentRect();
  CreateCacheDC(m_hRefDC, m_nContentHeight);
  ClampOffset();
}

// The index counts hidden rows too, as in GetSelectedIndex. An index outside the list gives null.
CScrollListItem* CScrollList::GetItemAt(int nIndex) {
  if (nIndex < 0) return nullptr;
  CControlBase* p = m_pFirstChild;
  for (int i = 0; p != nullptr && i < nIndex; ++i) p = p->m_pNext;
  return static_cast<CScrollListItem*>(p);
}

// In a multi-select list this is only the first selected row; -1 means there is none.
int CScrollList::GetSelectedIndex() {
  int i = 0;
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext, ++i) {
    if (static_cast<CScrollListItem*>(p)->m_bSelected) return i;
  }
  return -1;
}

int CScrollList::GetVisibleCount() {
  int n = 0;
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) n += p->m_bVisible ? 1 : 0;
  return n;
}

// In single-select mode the other rows are cleared first, so OnItemSelect reports FALSE for the
// old row before TRUE for the new one. A null row then just clears the selection. A row already
// selected is not reported again, and with m_bSelectable off nothing changes.
void CScrollList::SelectItem(CScrollListItem* pRow) {
  if (!m_bMultiSelect) {
    for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
      auto* pOther = static_cast<CScrollListItem*>(p);
      if (pOther != pRow && pOther->m_bSelected && m_bSelectable) {
        pOther->m_bSelected = 0;
        pOther->MarkDirty();
        OnItemSelect(pOther, FALSE);
      }
    }
  }
  if (pRow != nullptr && !pRow->m_bSelected && m_bSelectable) {
    pRow->m_bSelected = 1;
    pRow->MarkDirty();
    OnItemSelect(pRow, TRUE);
  }
}

int CScrollList::SelectIndex(int nIndex) {
  CScrollListItem* pRow = GetItemAt(nIndex);
  if (pRow == nullptr) return -1;
  SelectItem(pRow);
  return nIndex;
}

// The previous row gets its leave call before the new one gets its hover call. The child check
// covers a remembered row that no longer belongs to the list.
void CScrollList::HoverItem(CScrollListItem* pRow) {
  if (m_pHoverRow != nullptr && m_pHoverRow != m_pBlankPage && IsDirectChild(m_pHoverRow)) {
    m_pHoverRow->m_bHover = 0;
    m_pHoverRow->MarkDirty();
    m_pHoverRow->SetFocus(FALSE);
    OnItemLeave(m_pHoverRow);
  }
  if (pRow == nullptr || pRow == m_pBlankPage) return;
  pRow->m_bHover = 1;
  pRow->MarkDirty();
  OnItemHover(pRow);
  m_pHoverRow = pRow;
}

void CScrollList::UnhoverItem(CScrollListItem* pRow) {
  if (pRow != nullptr && pRow != m_pBlankPage && IsDirectChild(pRow)) {
    pRow->m_bHover = 0;
    pRow->MarkDirty();
    OnItemLeave(pRow);
  }
  m_pHoverRow = nullptr;
}

// Reads four colours. AddItem applies them to each new row, so rows already in the list keep
// theirs.
void CScrollList::SetRowColors(const COLORREF* pColors) {
  if (pColors == nullptr) return;
  for (int i = 0; i < 4; ++i) m_crRow[i] = pColors[i];
}

void CScrollList::SetFadeEdge(COLORREF crColor, int nHeight) {
  m_crFade = crColor;
  m_nFadeHeight = nHeight;
  m_bFadeEdges = 1;
  MarkDirty();
}

// Stores the offset unchecked; the caller keeps it between 0 and MaxOffset().
void CScrollList::SetScrollOffset(int nOffset) {
  m_nScrollOffset = nOffset;
  MarkDirty();
}

void CScrollList::ScrollToSelection() {
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    if (!static_cast<CScrollListItem*>(p)->m_bSelected) continue;
    POINT pt;
    p->GetOrigin(&pt);
    POINT ptList;
    CControlBase::GetOrigin(&ptList);
    const int y = pt.y - ptList.y;
    if (y + p->Height() > Height()) {
      m_nScrollOffset = y + p->Height() - Height() + 1;
      MarkDirty();
    }
    return;
  }
}

void CScrollList::SetBorderWidth(UINT nMargin) {
  m_nBorderWidth = nMargin;
  const int m = Margin();
  m_rcCache = RECT{0, 0, Width() - 2 * m, m_rcCache.bottom != 0 ? Height() - 2 * m : 0};
  if (m_pScrollBar != nullptr) m_pScrollBar->Place();
  MarkDirty();
}

// Rows take the new width but keep their height, so their vertical positions stay valid.
// LayoutItem should therefore not change a row's height, because no Relayout follows it.
void CScrollList::Resize(int nWidth, int nHeight) {
  m_rc.right = m_rc.left + nWidth;
  m_rc.bottom = m_rc.top + nHeight;
  MarkDirty();
  UpdateContentRect();
  CreateCacheDC(m_hRefDC, m_nContentHeight);
  if (m_pScrollBar != nullptr) m_pScrollBar->Place();
  if (m_pBlankPage != nullptr) m_pBlankPage->CContainer::Resize(nWidth, nHeight);
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    auto* pRow = static_cast<CScrollListItem*>(p);
    pRow->CContainer::Resize(nWidth - 2 * Margin(), pRow->Height());
    LayoutItem(pRow);
  }
}

// Draws into the cache in content coordinates and sets pbOut, which must not be null, when
// something changed. Rows outside the band are left stale in the cache, so whoever changes the
// offset must also mark the list dirty; the next paint then redraws the new band in full.
void CScrollList::PaintRows(BOOL bForce, BOOL* pbOut) {
  if (!EnsureCache()) return;
  const POINT ptOrigin{Margin(), Margin()};
  DRAWITEMSTRUCT record{};
  record.CtlType = 0;
  record.CtlID = m_nId;
  record.hDC = m_hCacheDC;
  if (m_pFirstChild == nullptr) {
    if (m_pBlankPage == nullptr) return;
    if (bForce || m_bDirty) {
      FillRect(m_hCacheDC, &m_rcCache, m_ahStateBrush[0]);
      m_bDirty = 0;
      *pbOut = TRUE;
    }
    record.rcItem = RECT{0, 0, Width(), Height()};
    m_pBlankPage->Draw(&record, &ptOrigin, bForce, pbOut);
    return;
  }
  if (bForce || m_bDirty) {
    FillRect(m_hCacheDC, &m_rcCache, m_ahStateBrush[0]);
    m_bDirty = 0;
    *pbOut = TRUE;
  }
  // Only the band on screen is drawn: a long list costs what a short one does.
  const int nBandTop = m_nScrollOffset;
  const int nBandBottom = m_nScrollOffset + Height();
  int y = 0;
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    if (!p->m_bVisible) continue;
    const int h = p->Height();
    // With an offset of 60 and a view of 100 the band is 60 to 160. Rows of 30 at 0 and 30 are
    // skipped, those at 60 to 150 are drawn, and the loop stops at 180.
    if (y + h > nBandTop && y < nBandBottom) {
      record.rcItem = RECT{0, y, p->Width(), y + h};
      static_cast<CScrollListItem*>(p)->Draw(&record, &ptOrigin, bForce, pbOut);
    }
    y += h;
    if (y >= nBandBottom) break;
  }
}

// Each fade appears only where content continues beyond that edge. Both colours share the same RGB
// and differ only in alpha, so the fade takes on no other tint. The width leaves the 5 pixels of
// the bar free.
void CScrollList::DrawFadeEdges(HDC hDC, const RECT& r) {
  const int m = Margin();
  const Gdiplus::Color opaque(0xFF, GetRValue(m_crFade), GetGValue(m_crFade), GetBValue(m_crFade));
  const Gdiplus::Color clear(0x00, GetRValue(m_crFade), GetGValue(m_crFade), GetBValue(m_crFade));
  const int w = Width() - 5;
  Gdiplus::Graphics g(hDC);
  if (m_nScrollOffset > 0) {
    // The brush reaches one pixel beyond the filled area above and below. GDI+ gradients repeat at
    // their bounds, and a brush of the exact size can show a line of the opposite colour at the
    // edge.
    Gdiplus::LinearGradientBrush top(Gdiplus::Rect(r.left + m, r.top + m - 1, w, m_nFadeHeight + 2), opaque, clear,
                                     Gdiplus::LinearGradientModeVertical);
    g.FillRectangle(&top, r.left + m, r.top + m, w, m_nFadeHeight);
  }
  if (m_nScrollOffset < m_nContentHeight - Height()) {
    Gdiplus::LinearGradientBrush bottom(
        Gdiplus::Rect(r.left + m, r.bottom - m_nFadeHeight - m - 1, w, m_nFadeHeight + 2), clear, opaque,
        Gdiplus::LinearGradientModeVertical);
    g.FillRectangle(&bottom, r.left + m, r.bottom - m - m_nFadeHeight, w, m_nFadeHeight);
  }
}

// Rows are brought up to date in the cache, then the visible part is copied out. Fades, border and
// bar follow in that order, so each lies on top of the one before. If nothing changed, the copy
// and all that follows are skipped.
void CScrollList::Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) {
  BOOL bLocalOut = FALSE;
  if (pbOut == nullptr) pbOut = &bLocalOut;
  RECT r = m_rc;
  if (pOrigin != nullptr) OffsetRect(&r, pOrigin->x, pOrigin->y);
  const BOOL bWasDirty = m_bDirty;
  if (bForce || m_bDirty) {
    FillRect(hDC, &r, m_ahStateBrush[0]);
    *pbOut = TRUE;
  }
  PaintRows(bForce ? TRUE : bWasDirty, pbOut);
  if (*pbOut) {
    const int m = Margin();
    if (m_hCacheDC != nullptr) {
      BitBlt(hDC, r.left + m, r.top + m, Width() - 2 * m, Height() - 2 * m, m_hCacheDC, 0, m_nScrollOffset, SRCCOPY);
    }
    if (m_bFadeEdges) DrawFadeEdges(hDC, r);
    if (m == 1) FrameRect(hDC, &r, m_hBorderBrush);
    // The bar's rectangle is relative to the list, so the list's own position is added.
    const POINT ptBar{(pOrigin != nullptr ? pOrigin->x : 0) + m_rc.left, (pOrigin != nullptr ? pOrigin->y : 0) + m_rc.top};
    if (m_pScrollBar != nullptr) m_pScrollBar->Draw(hDC, &ptBar);
  }
  // During a glide the list stays dirty, so the next paint draws it again.
  if (m_nWheelState == UI_WHEEL_INERTIA) {
    MarkDirty();
  } else {
    m_bDirty = 0;
  }
}

LRESULT CScrollList::OnMouseMove(WPARAM wParam, LPARAM lParam) {
  if (m_pHoverRow != nullptr) UnhoverItem(m_pHoverRow);
  if (m_pScrollBar != nullptr) m_pScrollBar->OnMouseMove(wParam, lParam);
  return 0;
}

// Starts a glide that OnTimer carries out; the offset does not move yet. A new notch replaces the
// current speed and does not add to it. At the end of the content the result is -1, or 0 inside a
// layer.
LRESULT CScrollList::OnMouseWheel(WPARAM wParam, LPARAM) {
  const int nDelta = static_cast<short>(HIWORD(wParam));
  const bool bDown = nDelta < 0 && m_nScrollOffset + Height() < m_nContentHeight;
  const bool bUp = nDelta > 0 && m_nScrollOffset > 0;
  if (bDown || bUp) {
    m_nWheelState = UI_WHEEL_INERTIA;
    // One notch down is -120 and gives a speed of 40 pixels per tick; down is positive because the
    // offset grows.
    m_dVelocity = (0 - nDelta) / 120.0 * 40;
    CControlBase::SetTimer(2, 40, TRUE, 0);
    return 0;
  }
  return m_pParent != nullptr && m_pParent->m_nKind == UI_KIND_LAYER ? 0 : -1;
}

// A click that reaches the list itself, not a row, clears the whole selection.
CControlBase* CScrollList::OnClick(WPARAM, LPARAM) {
  if (!m_bSelectable) return nullptr;
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    auto* pRow = static_cast<CScrollListItem*>(p);
    if (pRow->m_bSelected) {
      pRow->m_bSelected = 0;
      pRow->MarkDirty();
      OnItemSelect(pRow, FALSE);
    }
  }
  return nullptr;
}

// Moves by the whole pixels of the speed, then cuts the speed by a quarter. One notch starts at
// 40, then 30, then 22, and comes to rest after 13 ticks and 152 pixels. Reaching either end stops
// the glide at once.
LRESULT CScrollList::OnTimer(UINT nTimerId, ULONG_PTR) {
  if (nTimerId != 2 || m_nWheelState != UI_WHEEL_INERTIA) return 0;
  m_nScrollOffset += static_cast<int>(m_dVelocity);
  if (m_nScrollOffset < 0) {
    m_nScrollOffset = 0;
    m_nWheelState = 0;
  } else if (m_nScrollOffset > m_nContentHeight - Height()) {
    m_nScrollOffset = std::max(0, m_nContentHeight - Height());
    m_nWheelState = 0;
  }
  m_dVelocity *= 0.75;
  if (m_dVelocity > -1 && m_dVelocity < 1) m_nWheelState = 0;
  if (m_nWheelState == 0) CControlBase::KillTimer(2);
  MarkDirty();
  return 0;
}

// These hooks do nothing here, so the list works without any of them being filled in.
void CScrollList::RegisterBlankPage(CScrollListBlankPage*) {}
void CScrollList::RegisterItem(CScrollListItem*, void*) {}
void CScrollList::LayoutItem(CScrollListItem*) {}
void CScrollList::OnItemHover(CScrollListItem*) {}
void CScrollList::OnItemLeave(CScrollListItem*) {}
void CScrollList::OnItemClick(CScrollListItem*) {}
void CScrollList::OnItemDblClk(CScrollListItem*) {}
void CScrollList::OnItemSelect(CScrollListItem*, BOOL) {}
void CScrollList::OnItemRemoved(void*) {}
void CScrollList::OnListEmpty() {}
