// Layers (full-window containers composing their pages), pages (scrollable
// containers with show and hide effects) and the page's thin scroll bar.
#pragma once

#include <zimo/ui/ControlBase.h>

// Page effect kinds.
constexpr UINT UI_EFFECT_PLAIN = 1;
constexpr UINT UI_EFFECT_FADE = 2;
constexpr UINT UI_EFFECT_SLIDE_UP = 3;
constexpr UINT UI_EFFECT_SLIDE_LEFT = 4;
constexpr UINT UI_EFFECT_AUTOCLOSE = 5;

// Effect phases.
constexpr UINT UI_PHASE_IDLE = 0;
constexpr UINT UI_PHASE_SHOWING = 1;
// While a page is in this phase, CDialogLayer::GetActiveLayer passes over its whole layer, so the
// layer gets no input.
constexpr UINT UI_PHASE_HIDING = 2;

// The wheel state while inertia scrolls.
constexpr UINT UI_WHEEL_INERTIA = 4;

class CPage;

// A layer stands between the dialog layer and the pages. CDialogLayer hands it input only while it
// is the active layer, and private messages by page id. It has two pairs of device context and
// bitmap of its own, one for the layer and one for the backdrop.
class CLayer : public CContainer {
 public:
  CLayer(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CLayer() override;

  // CDialogLayer asks this both before painting a layer and when choosing the active one, so the
  // answer affects drawing and input alike.
  BOOL IsVisible() override;
  CControlBase* GetScrollHost() override;
  CControlBase* GetPage() override;
  void Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) override;
  LRESULT OnMouseEnter(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseMove(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseLeave(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseWheel(WPARAM wParam, LPARAM lParam) override;
  // CDialogLayer stores the returned element and compares it with the one from OnLButtonUp.
  // OnClick follows only if the two are equal and not null, so both methods must name the same
  // element for the same spot.
  CControlBase* OnLButtonDown(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonUp(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnClick(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonDblClk(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnRButtonDown(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnRButtonUp(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnRClick(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnKillFocus(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnSetFocus(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnChar(WPARAM wChar, LPARAM lKeyFlags) override;
  // Receives the private messages for this layer's pages except PRIVMSG_SHOW, which the dialog
  // layer turns into a ShowPage call. nTarget is the id the message was addressed to.
  LRESULT OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  void Resize(int nWidth, int nHeight) override;

  void AddPage(CPage* pPage, LPARAM lParam);
  LRESULT ShowPage(UINT nPageId, BOOL bShow, LPARAM lParam);
  BOOL IsPageInteractive(UINT nPageId);
  // id 0: this layer; otherwise the direct child with the id or the direct
  // child below which a page has the id.
  CControlBase* FindLayer(UINT nId);
  void LoadShadowImage();
  void DrawShadow(CPage* pPage, HDC hTarget, int* pnExtent);
  // The first visible child: where all input goes.
  CControlBase* InputChild();
  // The page with that id below the layer, or null.
  CPage* FindPage(UINT nId);

  Gdiplus::Image* m_pShadowImage = nullptr;
  HDC m_hLayerDC = nullptr;
  // A bitmap cannot be deleted while it is selected into a device context, so each pair has to be
  // taken apart in that order.
  HBITMAP m_hLayerBitmap = nullptr;
  HDC m_hBackdropDC = nullptr;
  HBITMAP m_hBackdropBitmap = nullptr;
};

class CPageBar;

// A page has a canvas with its own device context, bitmap and rectangle, so its content can be
// taller than the page itself. The scroll offset, wheel state and velocity belong to scrolling;
// the phase, effect and alpha fields belong to showing and hiding.
class CPage : public CContainer {
 public:
  CPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CPage() override;

  using CContainer::SetBackColor;

  CControlBase* GetScrollHost() override;
  CControlBase* GetPage() override;
  void GetOrigin(POINT* pPoint) override;
  CControlBase* OwnsControl(CControlBase* pElement) override;
  CControlBase* HitTest(POINT* pPoint) override;
  BOOL Contains(CControlBase* pElement, BOOL bDeep) override;
  void GetVisibleRect(CControlBase* pElement, RECT* pRect) override;
  void SetFocus(BOOL bGain) override;
  void Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) override;
  LRESULT OnMouseWheel(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnChar(WPARAM wChar, LPARAM lKeyFlags) override;
  LRESULT OnTimer(UINT nTimerId, ULONG_PTR nParam) override;
  void PaintBackground(HDC hDC, const POINT* pOrigin) override;
  void SetBorderWidth(UINT nWidth) override;
  void Resize(int nWidth, int nHeight) override;
  // Two spare operations after the container's; they answer 0.
  virtual LRESULT Reserved56(WPARAM wParam, LPARAM lParam);
  virtual LRESULT Reserved57(WPARAM wParam, LPARAM lParam);

  void ResizeCanvas(HDC hDC, int nWidth, int nContentHeight);
  void ScrollTo(int nOffset);
  void SetEffect(UINT nKind, UINT nArgument);
  void Show(BOOL bShow, LPARAM lParam);
  void SetVisible(BOOL bVisible, LPARAM lParam);
  void RefreshHover();
  // The height of the whole canvas, not of the visible part: a canvas from 0 to 900 gives 900 even
  // in a page 400 pixels high.
  int ContentHeight() const { return m_rcCanvas.bottom - m_rcCanvas.top; }
  int MaxOffset() const;

  HDC m_hCanvasDC = nullptr;
  HBITMAP m_hCanvasBitmap = nullptr;
  RECT m_rcCanvas{};
  UINT m_nWheelState = 0;
  int m_nScrollOffset = 0;
  // A double can hold speeds of less than a pixel, while the scroll offset is a whole number of
  // pixels.
  double m_dVelocity = 0;
  // Read from outside by CDialogLayer::GetActiveLayer, so a page left in UI_PHASE_HIDING would
  // keep its layer from becoming active.
  UINT m_nPhase = UI_PHASE_IDLE;
  UINT m_nEffect = UI_EFFECT_PLAIN;
  DWORD m_dwRop = SRCCOPY;
  UINT m_nAutoCloseDelay = 0;
  int m_nBackdropAlpha = 0;
  int m_nPageAlpha = 0;
  // The constant alpha of 255 means opaque, and the last 0 means that the source's per-pixel alpha
  // is not used. The second member has to be 0.
  BLENDFUNCTION m_blend{AC_SRC_OVER, 0, 255, 0};
  CPageBar* m_pPageBar = nullptr;
  // Only the flag of a layer's first page counts when the active layer is chosen. Setting it to 0
  // there lets input pass to another layer.
  UINT m_bInteractive = 1;

 private:
  void StepEffect(ULONG_PTR nParam);
  void PlaceBar();
};

// The bar belongs to one page, given to its constructor, and keeps the pointer position and scroll
// offset of the drag's start alongside the thumb's geometry.
class CPageBar : public CContainer {
 public:
  CPageBar(CPage* pPage, int x, int y, int nHeight, HDC hRefDC);
  ~CPageBar() override;

  LRESULT OnMouseEnter(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseMove(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseLeave(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseWheel(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonDown(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonUp(WPARAM wParam, LPARAM lParam) override;

  // The bar does not override Paint; its drawing is this separate call, which takes the same kind
  // of origin.
  void Draw(HDC hDC, const POINT* pOrigin);

  // Both pens start as null and are GDI objects, so they must be deleted when no longer used.
  HPEN m_hThumbPen = nullptr;
  HPEN m_hTrackPen = nullptr;
  int m_bDragging = 0;
  int m_nDragStartY = 0;
  int m_nDragStartOffset = 0;
  int m_nThumbHeight = 0;
  int m_nThumbTop = 0;
};

// Draws the rounded track and thumb of a 5-pixel scroll bar whose right edge
// is x, shared by the page bar and the list bar.
void UiDrawBar(HDC hDC, int x, int y0, int y1, int nThumbTop, int nThumbHeight, BOOL bWide, HPEN hTrackPen,
               HPEN hThumbPen);
