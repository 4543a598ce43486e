// Layers, pages with their effects and wheel inertia, and the page bar.
#include <zimo/ui/Layer.h>

#include <zimo/CSPUtil.h>

#include <objidl.h>
#include <gdiplus.h>

#include <algorithm>

#include "EmbeddedImages.h"

namespace {

// The casts to short sign-extend each half, so a coordinate left of or above the client area, as
// seen during mouse capture, stays negative: 0xFFFB becomes -5, not 65531.
POINT UnpackPoint(LPARAM lParam) {
  return POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
}

// Reverses UnpackPoint for coordinates from -32768 to 32767; anything wider is cut to its low 16
// bits.
LPARAM PackPoint(const POINT& pt) { return MAKELPARAM(static_cast<WORD>(pt.x), static_cast<WORD>(pt.y)); }

// Swaps the bitmap behind a memory DC and stores the new handle in *phBitmap, which keeps
// ownership. The old pixels are not carried over, so the caller has to have the surface redrawn.
void ReplaceBitmap(HDC hDC, HBITMAP* phBitmap, HDC hRefDC, int nWidth, int nHeight) {
  // Sizes are raised to at least 1 so that an empty layer still gets a colour bitmap; GDI returns
  // a 1x1 monochrome one for a zero size.
  HBITMAP hNew = CreateCompatibleBitmap(hRefDC, std::max(nWidth, 1), std::max(nHeight, 1));
  SelectObject(hDC, hNew);
  // The old bitmap is deleted only after the new one is selected, because GDI cannot delete a
  // bitmap that is still selected into a DC.
  if (*phBitmap != nullptr) DeleteObject(*phBitmap);
  *phBitmap = hNew;
}

}  // namespace

// Draws the track and then the thumb over it as vertical one-pixel lines. x is the exclusive right
// edge, so the wide form covers x-5 to x-1 and the narrow one x-3 to x-1. nThumbTop counts from
// y0, and a thumb height of 0 or less draws the track alone.
void UiDrawBar(HDC hDC, int x, int y0, int y1, int nThumbTop, int nThumbHeight, BOOL bWide, HPEN hTrackPen,
               HPEN hThumbPen) {
  // Each entry shortens one column at both ends, which rounds the bar; the middle column keeps its
  // full length.
  static constexpr int kWide[5] = {2, 1, 0, 1, 2};
  static constexpr int kNarrow[3] = {1, 0, 1};
  const int* pInsets = bWide ? kWide : kNarrow;
  const int nColumns = bWide ? 5 : 3;
  HGDIOBJ hOld = SelectObject(hDC, hTrackPen);
  for (int i = 0; i < nColumns; ++i) {
    const int cx = x - nColumns + i;
    MoveToEx(hDC, cx, y0 + pInsets[i], nullptr);
    LineTo(hDC, cx, y1 - pInsets[i]);
  }
  if (nThumbHeight > 0) {
    SelectObject(hDC, hThumbPen);
    const int t0 = y0 + nThumbTop;
    const int t1 = t0 + nThumbHeight;
    for (int i = 0; i < nColumns; ++i) {
      const int cx = x - nColumns + i;
      MoveToEx(hDC, cx, t0 + pInsets[i], nullptr);
      LineTo(hDC, cx, t1 - pInsets[i]);
    }
  }
  // Puts the earlier pen back, so the DC does not hold on to a pen that its owner will later
  // delete.
  SelectObject(hDC, hOld);
}

// ====================================================================== layer

CLayer::CLayer(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CContainer(pParent, nId, x, y, nWidth, nHeight, hRefDC) {
  m_nKind = UI_KIND_LAYER;
  m_nBackMode = UI_BACK_TRANSPARENT;
  // Without a reference DC neither off-screen surface is made, and Resize then skips them because
  // their bitmap handles are null.
  if (hRefDC != nullptr) {
    m_hLayerDC = CreateCompatibleDC(hRefDC);
    ReplaceBitmap(m_hLayerDC, &m_hLayerBitmap, hRefDC, nWidth, nHeight);
    SetBkMode(m_hLayerDC, TRANSPARENT);
    m_hBackdropDC = CreateCompatibleDC(hRefDC);
    ReplaceBitmap(m_hBackdropDC, &m_hBackdropBitmap, hRefDC, nWidth, nHeight);
    SetBkMode(m_hBackdropDC, TRANSPARENT);
  }
}

// Each DC is deleted before its bitmap, since the bitmap is still selected into it. The children
// go first, while the layer's surfaces still exist.
CLayer::~CLayer() {
  DestroyChildren();
  delete m_pShadowImage;
  if (m_hLayerDC != nullptr) DeleteDC(m_hLayerDC);
  if (m_hLayerBitmap != nullptr) DeleteObject(m_hLayerBitmap);
  if (m_hBackdropDC != nullptr) DeleteDC(m_hBackdropDC);
  if (m_hBackdropBitmap != nullptr) DeleteObject(m_hBackdropBitmap);
}

// Visibility comes from the children alone: a layer that is empty or has only hidden children
// counts as hidden, whatever its own flag says.
BOOL CLayer::IsVisible() {
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    if (p->IsVisible()) return TRUE;
  }
  return FALSE;
}

CControlBase* CLayer::GetScrollHost() { return this; }
CControlBase* CLayer::GetPage() { return this; }

// Picks the first visible child in list order, without looking at the mouse position. The input
// handlers below all forward to it, so children further down the list get no input through them
// while an earlier one is visible.
CControlBase* CLayer::InputChild() {
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    if (p->IsVisible()) return p;
  }
  return nullptr;
}

// Parameters are forwarded unchanged, so the child receives points in the layer's coordinates.
// With no visible child, the handlers that return LRESULT give 0.
LRESULT CLayer::OnMouseEnter(WPARAM w, LPARAM l) {
  CControlBase* p = InputChild();
  return p != nullptr ? p->OnMouseEnter(w, l) : 0;
}
LRESULT CLayer::OnMouseMove(WPARAM w, LPARAM l) {
  CControlBase* p = InputChild();
  return p != nullptr ? p->OnMouseMove(w, l) : 0;
}
LRESULT CLayer::OnMouseLeave(WPARAM w, LPARAM l) {
  CControlBase* p = InputChild();
  return p != nullptr ? p->OnMouseLeave(w, l) : 0;
}
LRESULT CLayer::OnMouseWheel(WPARAM w, LPARAM l) {
  CControlBase* p = InputChild();
  return p != nullptr ? p->OnMouseWheel(w, l) : 0;
}
// The handlers that return a control fall back to the layer itself when no child is visible.
CControlBase* CLayer::OnLButtonDown(WPARAM w, LPARAM l) {
  CControlBase* p = InputChild();
  return p != nullptr ? p->OnLButtonDown(w, l) : this;
}
CControlBase* CLayer::OnLButtonUp(WPARAM w, LPARAM l) {
  CControlBase* p = InputChild();
  return p != nullptr ? p->OnLButtonUp(w, l) : this;
}
CControlBase* CLayer::OnClick(WPARAM w, LPARAM l) {
  CControlBase* p = InputChild();
  return p != nullptr ? p->OnClick(w, l) : this;
}
CControlBase* CLayer::OnLButtonDblClk(WPARAM w, LPARAM l) {
  CControlBase* p = InputChild();
  return p != nullptr ? p->OnLButtonDblClk(w, l) : this;
}
CControlBase* CLayer::OnRButtonDown(WPARAM w, LPARAM l) {
  CControlBase* p = InputChild();
  return p != nullptr ? p->OnRButtonDown(w, l) : this;
}
CControlBase* CLayer::OnRButtonUp(WPARAM w, LPARAM l) {
  CControlBase* p = InputChild();
  return p != nullptr ? p->OnRButtonUp(w, l) : this;
}
CControlBase* CLayer::OnRClick(WPARAM w, LPARAM l) {
  CControlBase* p = InputChild();
  return p != nullptr ? p->OnRClick(w, l) : this;
}
LRESULT CLayer::OnKillFocus(WPARAM w, LPARAM l) {
  CControlBase* p = InputChild();
  return p != nullptr ? p->OnKillFocus(w, l) : 0;
}
LRESULT CLayer::OnSetFocus(WPARAM w, LPARAM l) {
  CControlBase* p = InputChild();
  return p != nullptr ? p->OnSetFocus(w, l) : 0;
}
LRESULT CLayer::OnChar(WPARAM w, LPARAM l) {
  CControlBase* p = InputChild();
  return p != nullptr ? p->OnChar(w, l) : 0;
}

// FindById can match a control of another kind, so the kind is checked before the cast to CPage.
CPage* CLayer::FindPage(UINT nId) {
  CControlBase* p = FindById(nId);
  return p != nullptr && p->m_nKind == UI_KIND_PAGE ? static_cast<CPage*>(p) : nullptr;
}

// Routes the message to the page with this id. Id 0 and unknown ids are dropped, and the page's
// own result is discarded, so the caller gets 0 in every case.
LRESULT CLayer::OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  if (nTarget == 0) return 0;
  if (CPage* pPage = FindPage(nTarget)) pPage->OnPageMessage(nTarget, nMsg, wParam, lParam);
  return 0;
}

// Keeps the top-left corner and makes both surfaces anew at the new size. Their old content is
// lost, hence the dirty mark.
void CLayer::Resize(int nWidth, int nHeight) {
  m_rc.right = m_rc.left + nWidth;
  m_rc.bottom = m_rc.top + nHeight;
  MarkDirty();
  if (m_hLayerBitmap != nullptr) ReplaceBitmap(m_hLayerDC, &m_hLayerBitmap, m_hRefDC, nWidth, nHeight);
  if (m_hBackdropBitmap != nullptr) ReplaceBitmap(m_hBackdropDC, &m_hBackdropBitmap, m_hRefDC, nWidth, nHeight);
}

// The page is added before the message goes out, so that a handler can already look it up in this
// layer.
void CLayer::AddPage(CPage* pPage, LPARAM lParam) {
  if (pPage == nullptr) return;
  AddChild(pPage);
  SendPrivMsg(pPage->m_nId, UI_PAGEMSG_CREATED, 0, lParam);
}

LRESULT CLayer::ShowPage(UINT nPageId, BOOL bShow, LPARAM lParam) {
  if (nPageId == 0) return 0;
  if (CPage* pPage = FindPage(nPageId)) pPage->Show(bShow, lParam);
  return 0;
}

// Id 0 means the first child, visible or not, provided it is a page. This differs from ShowPage,
// which ignores id 0.
BOOL CLayer::IsPageInteractive(UINT nPageId) {
  if (nPageId == 0) {
    CControlBase* pFirst = m_pFirstChild;
    return pFirst != nullptr && pFirst->m_nKind == UI_KIND_PAGE ? static_cast<CPage*>(pFirst)->m_bInteractive : 0;
  }
  CPage* pPage = FindPage(nPageId);
  return pPage != nullptr ? pPage->m_bInteractive : 0;
}

// Returns a direct child, not the match itself: either the child that has this id, or the one that
// contains a page with it. A nested match that is not a page is passed over. Id 0 gives this
// layer.
CControlBase* CLayer::FindLayer(UINT nId) {
  if (nId == 0) return this;
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    if (p->m_nId == nId) return p;
    CControlBase* pFound = p->FindById(nId);
    if (pFound != nullptr && pFound->m_nKind == UI_KIND_PAGE) return p;
  }
  return nullptr;
}

// Loads the image once and keeps it until the destructor. If loading fails the pointer stays null,
// Paint leaves the shadow out and a later call tries again.
void CLayer::LoadShadowImage() {
  if (m_pShadowImage != nullptr) return;
  Gdiplus::Image* pImage = nullptr;
  if (SUCCEEDED(LoadImageFromData(kShadowPng, sizeof(kShadowPng), &pImage))) m_pShadowImage = pImage;
}

// Adds a 5-pixel shadow to the right of and below the page, inside the layer surface, and reports
// that extent so that Paint can widen its blend by the same amount.
void CLayer::DrawShadow(CPage* pPage, HDC hTarget, int* pnExtent) {
  const RECT& r = pPage->m_rc;
  const int w = r.right - r.left;
  const int h = r.bottom - r.top;
  // The strips beside the page are first filled with what the target shows there. Paint later
  // blends them along with the page, and without this copy the shadow would lie on stale pixels.
  // The second strip is 5 taller to cover the corner.
  BitBlt(m_hLayerDC, r.left, r.bottom, w, 5, hTarget, r.left, r.bottom, SRCCOPY);
  BitBlt(m_hLayerDC, r.right, r.top, 5, h + 5, hTarget, r.right, r.top, SRCCOPY);
  Gdiplus::Graphics g(m_hLayerDC);
  auto draw = [&](int x, int y, int cw, int ch, int sx, int sy, int sw, int sh) {
    // On a page no larger than 8 pixels in one direction the stretched middle piece has no length
    // left and is skipped.
    if (cw <= 0 || ch <= 0) return;
    g.DrawImage(m_pShadowImage, Gdiplus::Rect(x, y, cw, ch), sx, sy, sw, sh, Gdiplus::UnitPixel);
  };
  // The corner pieces keep their size, while one-pixel slices of the image are stretched between
  // them. For a page 200 wide, the bottom edge is a 6-pixel end starting at 2, a 192-pixel stretch
  // starting at 8, and the corner at 200.
  draw(r.left + 2, r.bottom, 6, 5, 0, 7, 6, 5);
  draw(r.left + 8, r.bottom, w - 8, 5, 6, 7, 1, 5);
  draw(r.right, r.bottom, 5, 5, 7, 7, 5, 5);
  draw(r.right, r.top + 8, 5, h - 8, 7, 6, 5, 1);
  draw(r.right, r.top + 2, 5, 6, 7, 0, 5, 6);
  *pnExtent = 5;
}

// Works in two stages: children that need it are redrawn into the layer surface, then visible
// pages are composed from there onto hDC according to their effect. The origin argument is
// ignored, so hDC is taken to be in layer coordinates.
void CLayer::Paint(HDC hDC, const POINT*, BOOL bForce, BOOL* pbOut) {
  BOOL bLocalOut = FALSE;
  if (pbOut == nullptr) pbOut = &bLocalOut;
  const int nLayerW = Width();
  const int nLayerH = Height();
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    if (!p->IsVisible()) continue;
    if (p->NeedsRepaint() || bForce) p->Paint(m_hLayerDC, nullptr, bForce, pbOut);
    // Pages are composed only once something has reported new output. The loop does not clear this
    // flag itself, so a value set by one child also lets the pages after it through, in list
    // order.
    if (!*pbOut || p->m_nKind != UI_KIND_PAGE) continue;
    auto* pPage = static_cast<CPage*>(p);
    int nExtent = 0;
    if (m_pShadowImage != nullptr) DrawShadow(pPage, hDC, &nExtent);
    const UINT nKind = pPage->m_nEffect;
    if (nKind >= UI_EFFECT_FADE && nKind <= UI_EFFECT_SLIDE_LEFT) {
      // The backdrop covers the whole layer beneath the page. With an alpha format of 0 only the
      // constant alpha counts, so 150 gives about 59 percent backdrop.
      BLENDFUNCTION bf{AC_SRC_OVER, 0, static_cast<BYTE>(std::clamp(pPage->m_nBackdropAlpha, 0, 255)), 0};
      GdiAlphaBlend(hDC, 0, 0, nLayerW, nLayerH, m_hBackdropDC, 0, 0, nLayerW, nLayerH, bf);
    } else if (nKind == UI_EFFECT_PLAIN && pPage->m_dwRop != SRCCOPY && pPage->m_blend.SourceConstantAlpha != 0) {
      // A plain page gets a backdrop only with a raster operation other than SRCCOPY, since a
      // straight copy would cover it within the page area.
      GdiAlphaBlend(hDC, 0, 0, nLayerW, nLayerH, m_hBackdropDC, 0, 0, nLayerW, nLayerH, pPage->m_blend);
    }
    RECT r;
    // Clips to the layer, because a sliding page starts outside it and those pixels do not exist
    // in the layer surface.
    IntersectRect(&r, &pPage->m_rc, &m_rc);
    if (nKind == UI_EFFECT_PLAIN) {
      // For plain pages the constant alpha also acts as a switch: at 0 the page is not copied to
      // the target at all. Show sets it to 150.
      if (pPage->m_blend.SourceConstantAlpha != 0) {
        BitBlt(hDC, r.left, r.top, r.right - r.left, r.bottom - r.top, m_hLayerDC, r.left, r.top, pPage->m_dwRop);
      }
    } else if (nKind >= UI_EFFECT_FADE && nKind <= UI_EFFECT_AUTOCLOSE) {
      const int cw = r.right - r.left + nExtent;
      const int ch = r.bottom - r.top + nExtent;
      if (cw > 0 && ch > 0) {
        BLENDFUNCTION bf{AC_SRC_OVER, 0, static_cast<BYTE>(std::clamp(pPage->m_nPageAlpha, 0, 255)), 0};
        GdiAlphaBlend(hDC, r.left, r.top, cw, ch, m_hLayerDC, r.left, r.top, cw, ch, bf);
      }
    }
  }
  m_bDirty = 0;
}

// ====================================================================== page

CPage::CPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC)
    : CContainer(pParent, nId, x, y, nWidth, nHeight, hRefDC) {
  m_nKind = UI_KIND_PAGE;
  CPage::SetBorderWidth(0);
  // The bar is held apart from the child list, so hit testing, painting, Contains and destruction
  // each handle it explicitly. It must exist before ResizeCanvas runs, which decides whether it
  // shows and where it sits.
  m_pPageBar = new CPageBar(this, nWidth - 5, 0, nHeight, hRefDC);
  m_pPageBar->m_bVisible = 0;
  ResizeCanvas(hRefDC, nWidth, nHeight);
}

CPage::~CPage() {
  delete m_pPageBar;
  // Cleared before the children go, so that code running during their destruction finds no bar
  // instead of a deleted one.
  m_pPageBar = nullptr;
  DestroyChildren();
  if (m_hCanvasDC != nullptr) DeleteDC(m_hCanvasDC);
  if (m_hCanvasBitmap != nullptr) DeleteObject(m_hCanvasBitmap);
}

CControlBase* CPage::GetScrollHost() { return this; }
CControlBase* CPage::GetPage() { return this; }

// Subtracting the scroll offset makes positions derived from this origin move up as the page
// scrolls down.
void CPage::GetOrigin(POINT* pPoint) {
  CControlBase::GetOrigin(pPoint);
  pPoint->y -= m_nScrollOffset;
}

CControlBase* CPage::OwnsControl(CControlBase* pElement) {
  return pElement != nullptr && Contains(pElement, TRUE) ? this : nullptr;
}

// Takes a point in the parent's coordinates. When a child or the bar is hit, the point is
// rewritten for that element; when the page itself is returned, it stays as it was.
CControlBase* CPage::HitTest(POINT* pPoint) {
  if (pPoint == nullptr || !IsVisible() || !PtInRect(&m_rc, *pPoint)) return nullptr;
  // While the page coasts it claims every hit itself, so controls moving under the cursor are not
  // picked.
  if (m_nWheelState == UI_WHEEL_INERTIA) return this;
  POINT ptLocal{pPoint->x - m_rc.left, pPoint->y - m_rc.top};
  // The bar does not scroll, so it is tested before the scroll offset is added, and it wins over
  // content beneath it.
  if (m_pPageBar != nullptr) {
    POINT pt = ptLocal;
    if (CControlBase* pHit = m_pPageBar->HitTest(&pt)) {
      *pPoint = pt;
      return pHit;
    }
  }
  // Converts to content coordinates: with the page top at 20 and an offset of 100, a point at y 50
  // becomes 30 and then 130.
  ptLocal.y += m_nScrollOffset;
  for (CControlBase* p = m_pFirstChild; p != nullptr; p = p->m_pNext) {
    POINT pt = ptLocal;
    CControlBase* pHit = nullptr;
    // A nested page is returned as a whole rather than searched, with the point left in this
    // page's content coordinates, which is what its own HitTest expects.
    if (p->m_nKind != UI_KIND_PAGE) {
      pHit = p->HitTest(&pt);
    } else if (p->IsVisible() && PtInRect(&p->m_rc, pt)) {
      pHit = p;
    }
    if (pHit != nullptr) {
      *pPoint = pt;
      return pHit;
    }
  }
  return this;
}

BOOL CPage::Contains(CControlBase* pElement, BOOL bDeep) {
  if (pElement != nullptr && pElement == m_pPageBar) return TRUE;
  return CContainer::Contains(pElement, bDeep);
}

void CPage::GetVisibleRect(CControlBase* pElement, RECT* pRect) {
  CControlBase::GetVisibleRect(pElement, pRect);
}

// A page that is not interactive ignores losing focus as well as gaining it.
void CPage::SetFocus(BOOL bGain) {
  if (!m_bInteractive) return;
  CControlBase::SetFocus(bGain);
}

int CPage::MaxOffset() const { return std::max(0, ContentHeight() - Height()); }

// Draws the whole content unscrolled into the canvas, then copies out the part that starts at the
// scroll offset. Without a canvas nothing is drawn.
void CPage::Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) {
  BOOL bLocalOut = FALSE;
  if (pbOut == nullptr) pbOut = &bLocalOut;
  RECT r = m_rc;
  if (pOrigin != nullptr) OffsetRect(&r, pOrigin->x, pOrigin->y);
  if (m_hCanvasDC != nullptr) {
    // Cancels the page's own position, so that the content starts at 0,0 on the canvas.
    const POINT ptCanvas{-m_rc.left, -m_rc.top};
    CContainer::Paint(m_hCanvasDC, &ptCanvas, bForce, pbOut);
    if (*pbOut) {
      BitBlt(hDC, r.left, r.top, Width(), Height(), m_hCanvasDC, 0, m_nScrollOffset, SRCCOPY);
      if (m_pPageBar != nullptr && m_pPageBar->m_bVisible) {
        POINT ptBar{(pOrigin != nullptr ? pOrigin->x : 0) + m_rc.left, (pOrigin != nullptr ? pOrigin->y : 0) + m_rc.top};
        // The bar is drawn on the target after the copy, not on the canvas, so it stays in place
        // while the content scrolls.
        m_pPageBar->Draw(hDC, &ptBar);
      }
    }
  }
  m_bDirty = 0;
}

void CPage::PaintBackground(HDC hDC, const POINT*) {
  FillRect(hDC, &m_rcCanvas, m_ahStateBrush[0]);
  // The frame is part of the canvas and would scroll with it, so it is drawn only when the content
  // fits the page.
  if (m_nBorderWidth == 1 && ContentHeight() <= Height()) FrameRect(hDC, &m_rcCanvas, m_hBorderBrush);
  const POINT ptZero{-m_rc.left, -m_rc.top};
  DrawBackImage(hDC, &ptZero);
}

void CPage::PlaceBar() {
  if (m_pPageBar == nullptr) return;
  const int m = static_cast<int>(m_nBorderWidth);
  // Sits against the inner edge of the border: a page 200 wide with a border of 1 puts the bar at
  // 194 to 199.
  m_pPageBar->m_rc = RECT{Width() - m - 5, m, Width() - m, Height() - m};
  m_pPageBar->MarkDirty();
}

void CPage::SetBorderWidth(UINT nWidth) {
  m_nBorderWidth = nWidth;
  if (m_pPageBar == nullptr) return;
  PlaceBar();
  // The border shortens the track, so thumb size and position are worked out again for the same
  // offset.
  if (m_pPageBar->m_bVisible) ScrollTo(m_nScrollOffset);
}

void CPage::Resize(int nWidth, int nHeight) {
  CContainer::Resize(nWidth, nHeight);
  // The canvas takes the page's own height here, so a page with taller content needs ResizeCanvas
  // called again with that height.
  ResizeCanvas(m_hRefDC, nWidth, nHeight);
}

// Drops the old canvas and builds one for the given content size; its pixels are not kept. A null
// DC or a size of 0 or less leaves the page without a canvas.
void CPage::ResizeCanvas(HDC hDC, int nWidth, int nContentHeight) {
  if (m_hCanvasDC != nullptr) DeleteDC(m_hCanvasDC);
  if (m_hCanvasBitmap != nullptr) DeleteObject(m_hCanvasBitmap);
  m_hCanvasDC = nullptr;
  m_hCanvasBitmap = nullptr;
  m_rcCanvas = RECT{0, 0, nWidth, 0};
  if (hDC != nullptr && nContentHeight > 0 && nWidth > 0) {
    m_rcCanvas.bottom = nContentHeight;
    m_hCanvasDC = CreateCompatibleDC(hDC);
    m_hCanvasBitmap = CreateCompatibleBitmap(hDC, nWidth, nContentHeight);
    SelectObject(m_hCanvasDC, m_hCanvasBitmap);
    SetBkMode(m_hCanvasDC, TRANSPARENT);
  }
  if (m_pPageBar != nullptr) {
    m_pPageBar->m_bVisible = Height() < ContentHeight() ? 1 : 0;
    PlaceBar();
    // Clamps the old offset to the new content height and recomputes the thumb.
    if (m_pPageBar->m_bVisible) ScrollTo(m_nScrollOffset);
  }
  MarkDirty();
}

// Clamps the offset and derives the thumb from it. With height 200, content 800 and no border, the
// track is 200 and the thumb 200*200/800 = 50; offset 300 of at most 600 puts the thumb at
// 150*300/600 = 75. Content that fits resets the offset to 0, and the branch condition keeps both
// divisors above zero.
void CPage::ScrollTo(int nOffset) {
  const int h = Height();
  const int c = ContentHeight();
  if (h < c) {
    const int m = static_cast<int>(m_nBorderWidth);
    const unsigned track = static_cast<unsigned>(h - 2 * m);
    const unsigned thumb = track * static_cast<unsigned>(h) / static_cast<unsigned>(c);
    const int nNew = std::clamp(nOffset, 0, c - h);
    if (m_pPageBar != nullptr) {
      m_pPageBar->m_nThumbHeight = static_cast<int>(thumb);
      m_pPageBar->m_nThumbTop =
          static_cast<int>((track - thumb) * static_cast<unsigned>(nNew) / static_cast<unsigned>(c - h));
    }
    m_nScrollOffset = nNew;
  } else {
    m_nScrollOffset = 0;
  }
  MarkDirty();
}

// The argument depends on the effect: a raster operation for plain pages, the delay before closing
// for auto-close, and unused for fades and slides. Animated effects start from alpha 0 so that the
// first showing begins transparent.
void CPage::SetEffect(UINT nKind, UINT nArgument) {
  m_nEffect = nKind;
  if (nKind == UI_EFFECT_PLAIN) {
    m_dwRop = nArgument;
  } else if (nKind >= UI_EFFECT_FADE && nKind <= UI_EFFECT_SLIDE_LEFT) {
    m_nBackdropAlpha = 0;
    m_nPageAlpha = 0;
  } else if (nKind == UI_EFFECT_AUTOCLOSE) {
    m_nAutoCloseDelay = nArgument;
    m_nPageAlpha = 0;
  }
}

// Plain pages switch at once. Other effects set a phase and start timer 1, whose ticks reach
// StepEffect through OnTimer. A page being hidden stays visible until its last step, and lParam
// travels as the timer parameter so that the final SetVisible can report it.
void CPage::Show(BOOL bShow, LPARAM lParam) {
  if (bShow) {
    SetVisible(TRUE, lParam);
    if (m_nEffect == UI_EFFECT_PLAIN) {
      m_blend.SourceConstantAlpha = 150;
    } else {
      // Slides begin just beyond the parent's bottom or right edge and move in from there.
      if (m_pParent != nullptr && m_nEffect == UI_EFFECT_SLIDE_UP) MoveTo(m_rc.left, m_pParent->Height());
      if (m_pParent != nullptr && m_nEffect == UI_EFFECT_SLIDE_LEFT) MoveTo(m_pParent->Width(), m_rc.top);
      m_nPhase = UI_PHASE_SHOWING;
      CControlBase::SetTimer(1, 10, TRUE, static_cast<ULONG_PTR>(lParam));
    }
    SetFocus(TRUE);
    RefreshHover();
    return;
  }
  SetFocus(FALSE);
  if (m_nEffect == UI_EFFECT_PLAIN) {
    SetVisible(FALSE, lParam);
  } else {
    m_nPhase = UI_PHASE_HIDING;
    CControlBase::SetTimer(1, 10, TRUE, static_cast<ULONG_PTR>(lParam));
  }
}

void CPage::SetVisible(BOOL bVisible, LPARAM lParam) {
  MarkDirty();
  m_bVisible = bVisible ? 1 : 0;
  SendPrivMsg(m_nId, UI_PAGEMSG_SHOWN, bVisible ? 1 : 0, lParam);
  if (!bVisible) SendPrivMsg(0, PRIVMSG_SHOW, 1, 0);
}

// Feeds the page a mouse move at the current cursor position, because a page that appears under a
// resting mouse gets no move of its own.
void CPage::RefreshHover() {
  if (!m_bInteractive || m_hWnd == nullptr) return;
  POINT pt;
  if (!GetCursorPos(&pt)) return;
  ScreenToClient(m_hWnd, &pt);
  OnMouseMove(0, PackPoint(pt));
}

// The control under the cursor gets the wheel first; its -1 means not used, and the page then
// tries to scroll. The page returns -1 itself when it cannot move that way, which lets an
// enclosing page take over.
LRESULT CPage::OnMouseWheel(WPARAM wParam, LPARAM lParam) {
  POINT pt = UnpackPoint(lParam);
  CControlBase* pHit = HitTest(&pt);
  if (pHit == nullptr) return 0;
  if (pHit != m_pPageBar && pHit != this) {
    const LRESULT r = pHit->OnMouseWheel(wParam, PackPoint(pt));
    if (r != -1) return r;
  }
  const int nDelta = static_cast<short>(HIWORD(wParam));
  const bool bDown = nDelta < 0 && m_nScrollOffset + Height() < ContentHeight();
  const bool bUp = nDelta > 0 && m_nScrollOffset > 0;
  if (!bDown && !bUp) return -1;
  m_nWheelState = UI_WHEEL_INERTIA;
  // One notch down (-120) gives +40 pixels for the first tick. The value replaces any velocity
  // left from an earlier notch rather than adding to it.
  m_dVelocity = (0 - nDelta) / 120.0 * 40;
  CControlBase::SetTimer(2, 40, TRUE, 0);
  return 0;
}

LRESULT CPage::OnChar(WPARAM wChar, LPARAM lKeyFlags) {
  if (wChar == VK_RETURN) return SendPrivMsg(m_nId, PRIVMSG_NOTIFY, IDOK, lKeyFlags);
  if (wChar == VK_ESCAPE) return SendPrivMsg(m_nId, PRIVMSG_NOTIFY, IDCANCEL, lKeyFlags);
  return CContainer::OnChar(wChar, lKeyFlags);
}

// Advances the running effect by one timer tick and, on the last one, finishes the show or hide.
void CPage::StepEffect(ULONG_PTR nParam) {
  const int nParentW = m_pParent != nullptr ? m_pParent->Width() : 0;
  const int nParentH = m_pParent != nullptr ? m_pParent->Height() : 0;
  const int w = Width();
  const int h = Height();
  bool bDone = false;
  // Read once up front, because the phase is already back to idle when the end of the method needs
  // to know the direction.
  const bool bShowing = m_nPhase == UI_PHASE_SHOWING;
  switch (m_nEffect) {
    case UI_EFFECT_FADE:
      if (bShowing) {
        // The backdrop reaches 150 after 10 ticks and the page 255 after 11, so the page decides
        // when showing ends.
        m_nBackdropAlpha = std::min(150, m_nBackdropAlpha + 15);
        m_nPageAlpha = std::min(255, m_nPageAlpha + 25);
        bDone = m_nPageAlpha >= 255;
      } else {
        m_nBackdropAlpha = std::max(0, m_nBackdropAlpha - 15);
        m_nPageAlpha = std::max(0, m_nPageAlpha - 25);
        // Hiding ends with the backdrop, after 10 ticks. By then the page alpha has only fallen
        // from 255 to 5, so it is set to 0 here.
        if (m_nBackdropAlpha == 0) {
          m_nPageAlpha = 0;
          bDone = true;
        }
      }
      break;
    case UI_EFFECT_SLIDE_UP:
      m_nPageAlpha = 255;
      if (bShowing) {
        // Adds a tenth of what is missing, cut to a whole number: 15, then 13, and so on. Once
        // fewer than 10 are missing the step is 0, so 150 is set outright when the slide ends.
        m_nBackdropAlpha = std::min(150, m_nBackdropAlpha + static_cast<int>((150 - m_nBackdropAlpha) * 0.1));
        int nTop = m_rc.top - static_cast<int>(h * 0.1);
        // Stops one pixel short of the parent's bottom edge. With a parent 600 high and a page of
        // 300, the top goes from 600 in steps of 30 to 300, and the eleventh step is held at 299.
        if (nTop <= nParentH - h - 1) {
          nTop = nParentH - h - 1;
          m_nBackdropAlpha = 150;
          bDone = true;
        }
        OffsetRect(&m_rc, 0, nTop - m_rc.top);
      } else {
        m_nBackdropAlpha = std::max(0, m_nBackdropAlpha - 30);
        OffsetRect(&m_rc, 0, static_cast<int>(h * 0.1));
        if (m_rc.top >= nParentH) {
          m_nBackdropAlpha = 0;
          m_nPageAlpha = 0;
          bDone = true;
        }
      }
      break;
    case UI_EFFECT_SLIDE_LEFT:
      m_nPageAlpha = 255;
      if (bShowing) {
        m_nBackdropAlpha = std::min(150, m_nBackdropAlpha + 15);
        int nLeft = m_rc.left - static_cast<int>(w * 0.1);
        if (nLeft <= nParentW - w - 1) {
          nLeft = nParentW - w - 1;
          m_nBackdropAlpha = 150;
          bDone = true;
        }
        OffsetRect(&m_rc, nLeft - m_rc.left, 0);
      } else {
        m_nBackdropAlpha = std::max(0, m_nBackdropAlpha - 15);
        OffsetRect(&m_rc, static_cast<int>(w * 0.1), 0);
        if (m_rc.left >= nParentW) {
          m_nBackdropAlpha = 0;
          m_nPageAlpha = 0;
          bDone = true;
        }
      }
      break;
    case UI_EFFECT_AUTOCLOSE:
      if (bShowing) {
        m_nPageAlpha = std::min(255, m_nPageAlpha + 25);
        bDone = m_nPageAlpha >= 255;
        // The closing delay starts only once the page is fully opaque, so the fade-in does not use
        // it up.
        if (bDone) CControlBase::SetTimer(3, m_nAutoCloseDelay, FALSE, 0);
      } else {
        m_nPageAlpha = std::max(0, m_nPageAlpha - 10);
        bDone = m_nPageAlpha == 0;
      }
      break;
    default:
      // An effect without animation counts as finished on its first tick, which stops the timer.
      bDone = true;
      break;
  }
  MarkDirty();
  if (!bDone) return;
  // The phase is reset and the timer stopped before any message goes out, so a handler that starts
  // a new effect is not undone here.
  m_nPhase = UI_PHASE_IDLE;
  CControlBase::KillTimer(1);
  if (bShowing) {
    RefreshHover();
    SendPrivMsg(m_nId, UI_PAGEMSG_SHOW_DONE, 0, 0);
  } else {
    // Only now does the page become invisible, and the parameter given to Show is passed on.
    SetVisible(FALSE, static_cast<LPARAM>(nParam));
  }
}

// Timer 1 steps the effect, timer 2 the wheel inertia, and timer 3 asks for the page to be hidden
// when the auto-close delay is over.
LRESULT CPage::OnTimer(UINT nTimerId, ULONG_PTR nParam) {
  if (nTimerId == 1) {
    if (m_nPhase != UI_PHASE_IDLE) StepEffect(nParam);
  } else if (nTimerId == 2) {
    if (m_nWheelState != UI_WHEEL_INERTIA) return 0;
    ScrollTo(m_nScrollOffset + static_cast<int>(m_dVelocity));
    // Reaching either end stops the coasting, whatever velocity is left.
    if (m_nScrollOffset == 0 || m_nScrollOffset == MaxOffset()) m_nWheelState = 0;
    // Each tick keeps three quarters of the velocity, and below 1 pixel the motion ends. One notch
    // moves 40, 30, 22, 16 and so on, 152 pixels over 13 ticks if no end is reached.
    m_dVelocity *= 0.75;
    if (m_dVelocity > -1 && m_dVelocity < 1) m_nWheelState = 0;
    if (m_nWheelState == 0) CControlBase::KillTimer(2);
    MarkDirty();
  } else if (nTimerId == 3) {
    SendPrivMsg(m_nId, PRIVMSG_SHOW, 0, 0);
  }
  return 0;
}

LRESULT CPage::Reserved56(WPARAM, LPARAM) { return 0; }
LRESULT CPage::Reserved57(WPARAM, LPARAM) { return 0; }

// ====================================================================== page bar

CPageBar::CPageBar(CPage* pPage, int x, int y, int nHeight, HDC hRefDC) : CContainer(pPage, 0, x, y, 5, nHeight, hRefDC) {
  m_hThumbPen = CreatePen(PS_SOLID, 1, 0xB4B4B4);
  m_hTrackPen = CreatePen(PS_SOLID, 1, 0xF5F5F5);
}

CPageBar::~CPageBar() {
  // Gives up the capture so that no later mouse event is sent to a deleted bar.
  if (UiGetCaptureElement() == this) {
    UiSetCaptureElement(nullptr);
    ReleaseCapture();
  }
  DeleteObject(m_hThumbPen);
  DeleteObject(m_hTrackPen);
}

LRESULT CPageBar::OnMouseEnter(WPARAM, LPARAM) {
  // A press outlasts re-entry, so the bar keeps its pressed look during a drag.
  if (m_nState != UI_STATE_PRESSED) m_nState = UI_STATE_HOVER;
  MarkDirty();
  return 0;
}

LRESULT CPageBar::OnMouseMove(WPARAM, LPARAM lParam) {
  if (!m_bDragging) return 0;
  auto* pPage = static_cast<CPage*>(m_pParent);
  const POINT pt = UnpackPoint(lParam);
  const int h = pPage->Height();
  const int c = pPage->ContentHeight();
  if (h <= 0) return 0;
  // Scales mouse travel to content travel: with height 200 and content 800, 10 pixels of drag
  // scroll 40. Measuring from the start of the drag keeps rounding from adding up.
  const int nOffset = m_nDragStartOffset + (pt.y - m_nDragStartY) * c / h;
  pPage->ScrollTo(std::clamp(nOffset, 0, std::max(0, c - h)));
  return 0;
}

LRESULT CPageBar::OnMouseLeave(WPARAM, LPARAM) {
  // While the bar holds the capture, leaving it does not end the pressed look; OnLButtonUp does
  // that.
  if (UiGetCaptureElement() != this) {
    m_nState = UI_STATE_NORMAL;
    MarkDirty();
  }
  return 0;
}

LRESULT CPageBar::OnMouseWheel(WPARAM wParam, LPARAM lParam) {
  // The page does not hand the wheel back when the bar is the element hit, so this cannot loop.
  // During a drag the wheel is ignored.
  if (!m_bDragging) m_pParent->OnMouseWheel(wParam, lParam);
  return 0;
}

// Pressing the thumb starts a drag, and pressing the track scrolls towards the press. The point
// and m_rc are both in page coordinates. A hidden bar returns null.
CControlBase* CPageBar::OnLButtonDown(WPARAM, LPARAM lParam) {
  if (!m_bVisible) return nullptr;
  auto* pPage = static_cast<CPage*>(m_pParent);
  const POINT pt = UnpackPoint(lParam);
  const RECT rcThumb{m_rc.left, m_rc.top + m_nThumbTop, m_rc.left + 5, m_rc.top + m_nThumbTop + m_nThumbHeight};
  if (PtInRect(&rcThumb, pt)) {
    m_bDragging = 1;
    UiSetCaptureElement(this);
    if (m_hWnd != nullptr) SetCapture(m_hWnd);
    m_nDragStartY = pt.y;
    m_nDragStartOffset = pPage->m_nScrollOffset;
  } else if (PtInRect(&m_rc, pt)) {
    // A press on the track acts as two wheel notches, up when above the thumb and down when below,
    // so it coasts like the wheel.
    const int nDelta = pt.y < m_rc.top + m_nThumbTop ? 240 : -240;
    // The page's wheel handler expects its parent's coordinates, so the page position is added
    // back.
    const POINT ptParent{pt.x + pPage->m_rc.left, pt.y + pPage->m_rc.top};
    pPage->OnMouseWheel(MAKEWPARAM(0, static_cast<WORD>(static_cast<short>(nDelta))), PackPoint(ptParent));
  }
  m_nState = UI_STATE_PRESSED;
  MarkDirty();
  return this;
}

CControlBase* CPageBar::OnLButtonUp(WPARAM, LPARAM) {
  if (!m_bVisible) return nullptr;
  m_bDragging = 0;
  if (UiGetCaptureElement() == this) UiSetCaptureElement(nullptr);
  ReleaseCapture();
  if (m_nState != UI_STATE_HOVER) {
    m_nState = UI_STATE_NORMAL;
    MarkDirty();
  }
  return this;
}

void CPageBar::Draw(HDC hDC, const POINT* pOrigin) {
  const int ox = pOrigin != nullptr ? pOrigin->x : 0;
  const int oy = pOrigin != nullptr ? pOrigin->y : 0;
  // The bar is 5 columns wide while hovered or pressed and 3 otherwise, with its right edge
  // unchanged.
  UiDrawBar(hDC, ox + m_rc.right, oy + m_rc.top, oy + m_rc.bottom, m_nThumbTop, m_nThumbHeight,
            m_nState == UI_STATE_HOVER || m_nState == UI_STATE_PRESSED, m_hTrackPen, m_hThumbPen);
}
