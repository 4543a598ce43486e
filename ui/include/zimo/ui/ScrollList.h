// A vertically scrolling list of rows inside a page: rows painted once into
// a cache bitmap, wheel inertia, rows blending in, fading edges, one hovered
// and one or more selected rows. Subclasses give it its look through the ten
// hooks that follow the container's operations.
#pragma once

#include <zimo/ui/ControlBase.h>

// Declares a scrolling list whose rows are themselves containers, each tied to a caller's item
// through an opaque pointer. A caller adds items with AddItem, and a subclass fills each new row
// with controls in RegisterItem and refits them in LayoutItem. Hover, selection and click reach
// the subclass through the other hooks, while the flags on the row hold the state that those hooks
// read. Scroll position, hovered row and colours live in the list and are shared by its rows, its
// scroll bar and the code that drives it.
class CScrollList;

// A row holds whatever its list puts in it: CScrollMenuList adds one label and later reaches it as
// m_pFirstChild. The row's m_pUserData leads back to the caller's item.
class CScrollListItem : public CContainer {
 public:
  CScrollListItem(CScrollList* pList, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CScrollListItem() override;

  LRESULT OnMouseEnter(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseLeave(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseWheel(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnClick(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonDblClk(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnTimer(UINT nTimerId, ULONG_PTR nParam) override;
  void PaintBackground(HDC hDC, const POINT* pOrigin) override;

  void Draw(const DRAWITEMSTRUCT* pRecord, const POINT* pOrigin, BOOL bForce, BOOL* pbOut);
  CScrollList* List() const;

  UINT m_nAlpha = 0;
  void* m_pReserved1 = nullptr;
  void* m_pReserved2 = nullptr;
  // Hover and selection are independent, so both may be set at once; CScrollMenuList then colours
  // the row as selected.
  UINT m_bHover = 0;
  UINT m_bSelected = 0;
};

// Stands in for the rows while the list is empty.
class CScrollListBlankPage : public CScrollListItem {
 public:
  CScrollListBlankPage(CScrollList* pList, int nWidth, int nHeight, HDC hRefDC);
};

class CScrollListBar : public CContainer {
 public:
  CScrollListBar(CScrollList* pList, int x, int y, int nHeight, HDC hRefDC);
  ~CScrollListBar() override;

  LRESULT OnMouseEnter(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseMove(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseLeave(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseWheel(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonDown(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonUp(WPARAM wParam, LPARAM lParam) override;

  void Place();
  void Draw(HDC hDC, const POINT* pOrigin);

  HPEN m_hThumbPen = nullptr;
  HPEN m_hTrackPen = nullptr;
  int m_bDragging = 0;
  int m_nDragStartY = 0;
  int m_nDragStartOffset = 0;

 private:
  CScrollList* List() const;
};

class CScrollList : public CContainer {
 public:
  CScrollList(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CScrollList() override;

  using CContainer::SetBackColor;

  CControlBase* GetScrollHost() override;
  void GetOrigin(POINT* pPoint) override;
  CControlBase* HitTest(POINT* pPoint) override;
  BOOL Contains(CControlBase* pElement, BOOL bDeep) override;
  void GetVisibleRect(CControlBase* pElement, RECT* pRect) override;
  void OnAttach() override;
  void RunTimers(DWORD dwNow) override;
  void Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) override;
  LRESULT OnMouseMove(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseWheel(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnClick(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnTimer(UINT nTimerId, ULONG_PTR nParam) override;
  void SetBorderWidth(UINT nMargin) override;
  void Resize(int nWidth, int nHeight) override;

  // ---- hooks (56..65); the list's own do nothing
  virtual void RegisterBlankPage(CScrollListBlankPage* pBlankPage);    // 56
  // The override must cast pItem back to the type that was given to AddItem. CScrollMenuList sets
  // the row's height and creates its label here, and its popup measures that label as soon as
  // AddItem returns.
  virtual void RegisterItem(CScrollListItem* pRow, void* pItem);       // 57
  // An override refits the row's controls to the row's current size and must cope with a row that
  // has none yet.
  virtual void LayoutItem(CScrollListItem* pRow);                      // 58
  virtual void OnItemHover(CScrollListItem* pRow);                     // 59
  virtual void OnItemLeave(CScrollListItem* pRow);                     // 60
  // The popup also calls this directly for the Enter key, so an override can't count on a mouse
  // message being in progress.
  virtual void OnItemClick(CScrollListItem* pRow);                     // 61
  virtual void OnItemDblClk(CScrollListItem* pRow);                    // 62
  // CScrollMenuList::RegisterItem calls this before the row has its label, so an override must
  // accept a row without children.
  virtual void OnItemSelect(CScrollListItem* pRow, BOOL bSelected);    // 63
  virtual void OnItemRemoved(void* pItem);                             // 64
  virtual void OnListEmpty();                                          // 65

  // The combo popup passes nodes it owns and frees them itself, after the rows that point to them
  // are gone.
  CScrollListItem* AddItem(void* pItem, BOOL bVisible);
  void RemoveItem(CScrollListItem* pRow);
  void DeleteItem(void* pItem);
  void RemoveAll();
  CScrollListItem* RebuildItem(void* pItem);
  void ShowItem(void* pItem, BOOL bVisible);
  CScrollListItem* FindItem(void* pItem);
  CScrollListItem* GetItemAt(int nIndex);
  int GetSelectedIndex();
  int GetVisibleCount();
  // A list 200 wide gives 195. The result isn't clamped, so a width below 5 gives a negative
  // number.
  int GetContentWidth() const { return Width() - 5; }
  // Points into the list itself: four entries, usable only while the list lives.
  const COLORREF* GetRowColors() const { return m_crRow; }
  void SelectItem(CScrollListItem* pRow);
  int SelectIndex(int nIndex);
  void HoverItem(CScrollListItem* pRow);
  void UnhoverItem(CScrollListItem* pRow);
  void SetRowColors(const COLORREF* pColors);
  void SetFadeEdge(COLORREF crColor, int nHeight);
  void SetScrollOffset(int nOffset);
  void ScrollToSelection();
  void CreateCacheDC(HDC hDC, int nHeight);
  void UpdateContentRect();
  void Relayout();
  void PaintRows(BOOL bForce, BOOL* pbOut);
  void DrawFadeEdges(HDC hDC, const RECT& rc);
  int ContentHeight() const { return m_nContentHeight; }
  int MaxOffset() const;
  // The cast keeps sums such as Height() - 2 * Margin() signed, so comparing them with an int
  // offset works for small lists too.
  int Margin() const { return static_cast<int>(m_nBorderWidth); }
  // Lets a caller test a pointer that came through a message before it treats it as a row.
  BOOL IsRow(const CControlBase* pElement) const { return IsDirectChild(pElement); }

  HDC m_hCacheDC = nullptr;
  HBITMAP m_hCacheBitmap = nullptr;
  RECT m_rcCache{};
  UINT m_bFadeEdges = 0;
  COLORREF m_crFade = 0xFFFFFF;
  int m_nFadeHeight = 0;
  UINT m_bFadeIn = 1;
  COLORREF m_crRow[4]{0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xC8C8C8};
  UINT m_bMultiSelect = 0;
  // When 0, CScrollMenuList ignores the selection stored in its items while it fills rows.
  UINT m_bSelectable = 1;
  UINT m_nWheelState = 0;
  int m_nScrollOffset = 0;
  double m_dVelocity = 0;
  CScrollListBlankPage* m_pBlankPage = nullptr;
  CScrollListBar* m_pScrollBar = nullptr;
  // Null while no row is hovered. The popup's arrow keys start from this row, and Enter chooses
  // it.
  CScrollListItem* m_pHoverRow = nullptr;

 private:
  void ClampOffset();
  // Makes the cache bitmap CreateCacheDC asked for; false without one.
  bool EnsureCache();
  HDC m_hCacheRefDC = nullptr;
  // The content height, kept apart from the cache rectangle, which a
  // border-width change may reset.
  int m_nContentHeight = 0;
};
