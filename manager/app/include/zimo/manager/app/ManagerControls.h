// The manager's own controls on the toolkit: a text link that underlines
// itself under the pointer and reports a press, a check box, and the main
// page's list of tokens, one row per token with its state badge, action
// links and certificates. Windows only.
#pragma once

#include <zimo/manager/devices/ManagerDevices.h>
#include <zimo/ui/Controls.h>
#include <zimo/ui/ScrollList.h>

#include <objidl.h>
#include <gdiplus.h>

#include <list>
#include <memory>
#include <string>

namespace zimo::manager {

// Text of the module's string table.
std::wstring MgrText(UINT nId);
// UTF-8 (a serial number) as wide text; empty when it does not convert.
std::wstring MgrWiden(const std::string& str);
// A picture of the module's PNG resources, released with its owner; null
// when it does not load (the control then shows nothing there).
using MgrImage = std::unique_ptr<Gdiplus::Image>;
MgrImage MgrLoadImage(UINT nId);
// A static of a page or row, not auto-sized, with its text.
CStaticCtrl* MgrAddStatic(CContainer* pParent, UINT nId, int x, int y, int w, int h, const std::wstring& strText);

class CHyperLinkCtrl : public CControlBase {
 public:
  CHyperLinkCtrl(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CHyperLinkCtrl() override;

  BOOL IsTabStop() override;
  void Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) override;
  LRESULT OnMouseEnter(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseMove(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseLeave(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnMouseWheel(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonDown(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonDblClk(WPARAM wParam, LPARAM lParam) override;
  LRESULT OnKillFocus(WPARAM wParam, LPARAM lParam) override;

  void SetText(LPCWSTR pszText);
  void SetText(UINT nStringId, UINT cchBuffer);
  void SetBackColor(COLORREF crColor);
  void SetBold(BOOL bBold);
  void EscalateTextSize(int nDelta);
  const std::wstring& Text() const { return m_strText; }

 private:
  void RebuildFonts();
  void Measure();
  void Hover(BOOL bHover);

  std::wstring m_strText;
  UINT m_nFormat = DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
  HFONT m_hUnderlineFont = nullptr;
  HBRUSH m_hBackBrush = nullptr;
  int m_nMaxWidth;
};

// A check box drawn by the toolkit: a 13-pixel box at the left edge with
// its caption to the right; a click (or double click) on an enabled box
// turns the tick over and tells the page like a button.
class CCheckBoxCtrl : public CButtonCtrl {
 public:
  CCheckBoxCtrl(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CCheckBoxCtrl() override;

  void Paint(HDC hDC, const POINT* pOrigin, BOOL bForce, BOOL* pbOut) override;
  CControlBase* OnClick(WPARAM wParam, LPARAM lParam) override;
  CControlBase* OnLButtonDblClk(WPARAM wParam, LPARAM lParam) override;

  void SetCheck(BOOL bChecked);
  BOOL GetCheck() const { return m_bChecked; }

 private:
  DWORD m_bChecked = 0;
};

// What a link of a row names: the token by its serial number and, for a
// certificate, the container and key spec. Owned by the row, so it lives
// exactly as long as the link that carries it.
struct SLinkTarget {
  std::string strSerial;
  std::string strContainer;
  DWORD dwKeySpec = 0;
};

class CDeviceDetailsList : public CScrollList {
 public:
  CDeviceDetailsList(CControlBase* pParent, UINT nId, int x, int y, int nWidth, int nHeight, HDC hRefDC);
  ~CDeviceDetailsList() override;

  LRESULT OnPageMessage(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override;
  void RegisterBlankPage(CScrollListBlankPage* pBlankPage) override;
  // pItem is the SManagerDeviceRow the page keeps for the token.
  void RegisterItem(CScrollListItem* pRow, void* pItem) override;
  void OnItemRemoved(void* pItem) override;

 private:
  MgrImage m_pEmptyImage;
  MgrImage m_pTokenImage;
  MgrImage m_pLockedImage;
  MgrImage m_pCertImage;
  // The link targets of each row, dropped when the row is rebuilt or goes.
  std::list<std::pair<const void*, SLinkTarget>> m_targets;
  SLinkTarget* AddTarget(const void* pItem, SLinkTarget target);
  void DropTargets(const void* pItem);
};

}  // namespace zimo::manager
