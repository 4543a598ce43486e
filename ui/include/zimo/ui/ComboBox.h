// The combo box and its drop-down: a top-most popup window that is a
// complete toolkit window of its own (a layer, a page and a list with one row
// per item), reporting to its owner through CScrollMenuOwner.
#pragma once

#include <zimo/ui/ControlBase.h>
#include <zimo/ui/DialogLayer.h>
#include <zimo/ui/Layer.h>
#include <zimo/ui/ScrollList.h>

#include <string>

// Popup size flags: as wide as the combo box; at least as wide as it.
constexpr UINT UI_MENU_COMBO_WIDTH = 0x10000;
constexpr UINT UI_MENU_MIN_COMBO_WIDTH = 0x20000;
// Element ids inside the popup.
constexpr UINT UI_MENU_LAYER_ID = 1001;
constexpr UINT UI_MENU_PAGE_ID = 2001;
constexpr UINT UI_MENU_LIST_ID = 3001;

// Both names are needed ahead of their definitions: the owner interface holds a popup pointer, and
// the popup's constructor takes a combo box pointer.
class CScrollMenuCtrl;
class CComboCtrl;

// The callbacks through which a popup reports to whoever opened it. The numbers give the order of
// the virtual functions, with the destructor last, so a new one placed between them would shift
// the rest. Copying is deleted because two owners would otherwise point to the same popup.
class CScrollMenuOwner {
 public:
  // Has to be written out, since declaring the copy constructor, even as deleted, suppresses the
  // implicit default constructor.
  CScrollMenuOwner() = default;
  virtual BOOL OnMenuOpen();                 // 0
  virtual void OnMenuClose();                // 1
  virtual void OnMenuSelect(int nKey);       // 2
  virtual ~CScrollMenuOwner();
  CScrollMenuOwner(const CScrollMenuOwner&) = delete;
  CScrollMenuOwner& operator=(const CScrollMenuOwner&) = delete;

  CScrollMenuCtrl* m_pPopup = nullptr;
  UINT m_bOpen = 0;
};

// One entry of the singly linked list that starts at CScrollMenuCtrl::m_pItems. The string member
// needs its constructor and destructor, so a node must be made with new and released with delete,
// not handled as raw zeroed memory. The plain members have no initial values of their own.
struct SScrollMenuItem {
  int nKey;
  std::wstring strText;
  UINT bSelected;
  UINT nHeight;
  UINT nSpare;
  SScrollMenuItem* pNext;
};

class CScrollMenuList : public CScrollList {
 public:
  CScrollMenuList(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  // The item arrives as an untyped pointer, so it has to be cast back to exactly the type the
  // caller passed in.
  void RegisterItem(CScrollListItem* pRow, void* pItem) override;
  void LayoutItem(CScrollListItem* pRow) override;
  void OnItemHover(CScrollListItem* pRow) override;
  void OnItemLeave(CScrollListItem* pRow) override;
  void OnItemClick(CScrollListItem* pRow) override;
  int MeasureItem(CScrollListItem* pRow);
  void ColourLabel(CScrollListItem* pRow);

  int m_nFontDelta = 0;
};

class CScrollMenuPage : public CPage {
 public:
  CScrollMenuPage(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  LRESULT OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  void Resize(int nWidth, int nHeight) override;
  void SetBorderColor(COLORREF crColor) override;
  void CreateList();

  // Null until a list has been created, so code that can run earlier has to test it.
  CScrollMenuList* m_pList = nullptr;
};

class CScrollMenuCtrl : public CDialogLayer<CScrollMenuCtrl> {
 public:
  CScrollMenuCtrl(CComboCtrl* pCombo, CScrollMenuOwner* pOwner);
  ~CScrollMenuCtrl() override;

  LRESULT SendPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  LRESULT PostTask(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  LRESULT OnPrivateMessage(UINT nMsg, WPARAM wParam, LPARAM lParam);

  SScrollMenuItem* AddItem(int nKey, LPCWSTR pszText);
  BOOL Open(UINT nFlags, int x, int y, HWND hParent);
  // Static because Windows calls a window procedure without an object; the popup it belongs to has
  // to be found from the window.
  static LRESULT CALLBACK MenuWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  LRESULT OnInitDialog(HWND hWnd, BOOL* pbHandled);
  void CalcSize(UINT nFlags, int* pnWidth, int* pnHeight);
  HWND Window() const { return m_hWnd; }
  // Null both before the page exists and while the page has no list yet, so callers must check the
  // result.
  CScrollMenuList* List() const { return m_pPage != nullptr ? m_pPage->m_pList : nullptr; }

  CComboCtrl* m_pCombo = nullptr;
  CScrollMenuOwner* m_pMenuOwner = nullptr;
  CScrollMenuPage* m_pPage = nullptr;
  int m_nFontDelta = 0;
  int m_nMaxVisible = -1;
  UINT m_nItemHeight = 24;
  UINT m_nSizeFlags = 0;
  SScrollMenuItem* m_pItems = nullptr;
};

// The combo box is an element and a menu owner at once. The two bases lie at different addresses
// inside the object, so a pointer that passes through void* must be cast back to the same type it
// was stored from. OnMenuOpen is not overridden, so the default of CScrollMenuOwner applies.
class CComboCtrl : public CControlBase, public CScrollMenuOwner {
 public:
  CComboCtrl(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CComboCtrl() override;

  void OnMenuClose() override;
  void OnMenuSelect(int nKey) override;

  void ResetState() override;
  void SetTextColor(const COLORREF* pColors) override;
  void SetBackColor(const COLORREF* pColors) override;
  BOOL IsTabStop() override;
  void Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) override;
  LRESULT OnMouseEnter(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseLeave(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnKillFocus(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseWheel(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonDown(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnClick(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonDblClk(WPARAM wParam, LPARAM lParam) override;

  void AddString(LPCWSTR pszText);
  void SetCurSel(int nIndex);
  int GetCurSel() const { return m_nSelected; }
  int GetCount() const;
  void SetText(LPCWSTR pszText);
  void SetFrameColor(const COLORREF* pColors);
  // Hides the non-virtual function of the same name in CControlBase: a call through a CControlBase
  // pointer runs the base version instead of this one.
  void EnlargeFont(int nDelta);
  // Closes an open popup as a cancel.
  void ClosePopup();

  std::wstring m_strText;
  // DT_VCENTER takes effect only together with DT_SINGLELINE, so the two belong together.
  // DT_NOPREFIX draws an ampersand in the text as it is instead of underlining the next character.
  UINT m_nFormat = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;
  // Starts at -1, which is no valid index, so nothing is selected until a choice is made.
  int m_nSelected = -1;
  // The three arrays hold one GDI object per visual state, indexed by UI_STATE_NORMAL to
  // UI_STATE_DISABLED. They start as null, so a handle that was not created can be told from a
  // live one.
  HBRUSH m_ahStateBrush[4]{};
  HBRUSH m_ahFrameBrush[4]{};
  HPEN m_ahArrowPen[4]{};
};
