// A real window carrying a toolkit tree, for the tests that need one (the
// combo box's popup, the pictures) and for the paint benchmark; and the demo
// page: labels in English and Chinese, buttons in every state, a password
// edit, a combo box and a list of 20 rows.
#pragma once

#include "UiTestKit.h"

#include <zimo/ui/ComboBox.h>
#include <zimo/ui/UiWindow.h>

#include <string>
#include <vector>

namespace zimo::test {

// Joins a real window with the root of a control tree: ProcessWindowMessage passes window messages
// into the tree, and SendPrivMsg dispatches the private messages its controls send. Open must
// succeed before Show or BuildDemoPage, since layer and page are null until then.
class CDemoHost : public zimo::ui::CWindowBase, public CDialogLayer<CDemoHost> {
 public:
  using CDialogLayer<CDemoHost>::m_hWnd;

  ~CDemoHost() override {
    // The tree goes before UninitUIPaint, because its layer and page were built on the host's
    // reference DC.
    DestroyChildren();
    if (CControlBase::m_hWnd != nullptr) UninitUIPaint();
  }

  // Creates the window at (x, y) and binds the tree to it (timer mode 1:
  // window timer 100 refreshes every 40 ms).
  bool Open(int x, int y, int w, int h) {
    // RECT takes edges, not sizes: Open(100, 50, 350, 240) gives {100, 50, 450, 290}.
    const RECT rc{x, y, x + w, y + h};
    if (Create(L"ZimoUiDemoHost", nullptr, rc, L"Zimo UI demo", WS_POPUP, 0) == nullptr) return false;
    InitUIPaint(GetModuleHandleW(nullptr), Handle(), w, h, 1, 0);
    m_nAlpha = 255;
    // 255 is fully opaque, the same value m_nAlpha holds.
    SetLayeredWindowAttributes(Handle(), 0, 255, LWA_ALPHA);
    layer = new CLayer(this, 1, 0, 0, w, h, m_hRefDC);
    AddChild(layer);
    page = new CRecordingPage(layer, 10, 0, 0, w, h, m_hRefDC);
    layer->AddPage(page, 0);
    return true;
  }

  void Show() {
    // Shows the window without activating it, so the focus stays where it was.
    ShowWindow(Handle(), SW_SHOWNOACTIVATE);
    MarkDirty();
    // Refreshes at once instead of waiting for the next timer tick.
    RefreshLayer();
  }

  LRESULT SendPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override {
    return DispatchPrivMsg(nTarget, nMsg, wParam, lParam);
  }
  // Unlike CTestRoot, answers 0 and records nothing.
  LRESULT OnPrivateMessage(UINT, WPARAM, LPARAM) { return 0; }

  // Returns TRUE for the messages it handles, with lResult as their answer, and FALSE for the
  // others.
  BOOL ProcessWindowMessage(HWND, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult) override {
    lResult = 0;
    switch (uMsg) {
      case WM_TIMER:
        if (wParam == UI_TIMER_REFRESH) {
          RefreshLayer();
        } else {
          OnTimer(static_cast<UINT>(wParam), 0);
        }
        return TRUE;
      case WM_PAINT:
        OnPaint(wParam, lParam);
        return TRUE;
      case WM_ERASEBKGND:
        // Non-zero tells Windows that the background is done, so it is not erased before OnPaint
        // draws.
        lResult = 1;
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
      case WM_MOUSEWHEEL:
        OnMouseWheelMsg(wParam, lParam);
        return TRUE;
      case WM_CHAR:
        OnCharMsg(wParam, lParam);
        return TRUE;
      default:
        return FALSE;
    }
  }

  CLayer* layer = nullptr;
  CRecordingPage* page = nullptr;
};

// A list whose rows carry one label with the item's text.
class CTextList : public CScrollList {
 public:
  using CScrollList::CScrollList;
  // Items are pointers to std::wstring. The label leaves 8 pixels free on each side, so a row 100
  // wide gets a label of 84.
  void RegisterItem(CScrollListItem* pRow, void* pItem) override {
    auto* pLabel = new CStaticCtrl(pRow, 0, 8, 0, pRow->Width() - 16, pRow->Height(), m_hRefDC);
    pRow->AddChild(pLabel);
    // Switched off before the text is set, so the label keeps the row's width instead of shrinking
    // to the text.
    pLabel->SetAutoSize(FALSE);
    pLabel->SetText(static_cast<const std::wstring*>(pItem)->c_str());
    ++registered;
  }
  void OnItemSelect(CScrollListItem* pRow, BOOL bSelected) override {
    // Reads the string through m_pUserData, so that must hold the pointer given to AddItem.
    events.push_back((bSelected ? L"select " : L"deselect ") + *static_cast<std::wstring*>(pRow->m_pUserData));
  }
  void OnItemClick(CScrollListItem* pRow) override {
    events.push_back(L"click " + *static_cast<std::wstring*>(pRow->m_pUserData));
  }
  // The string is read here, so an item must stay valid until its removal has been reported.
  void OnItemRemoved(void* pItem) override { events.push_back(L"removed " + *static_cast<std::wstring*>(pItem)); }
  void OnListEmpty() override { events.push_back(L"empty"); }
  int registered = 0;
  std::vector<std::wstring> events;
};

// The controls of the demo page, for the tests and the benchmark.
struct SDemoPage {
  CStaticCtrl* english = nullptr;
  CStaticCtrl* chinese = nullptr;
  CButtonCtrl* buttons[4]{};
  CEditCtrl* password = nullptr;
  CComboCtrl* combo = nullptr;
  CTextList* list = nullptr;
  // The list holds pointers to these strings, so the vector must not grow or go away while the
  // list uses them.
  std::vector<std::wstring> rows;
};

constexpr int kDemoWidth = 350;
constexpr int kDemoHeight = 240;

// Needs a fresh SDemoPage: rows are appended, and growing a used vector could move strings that an
// earlier list still points to.
inline void BuildDemoPage(CPage* page, HDC hDC, SDemoPage* pDemo) {
  SDemoPage& d = *pDemo;
  d.english = new CStaticCtrl(page, 101, 15, 10, 320, 20, hDC);
  page->AddControl(d.english, nullptr);
  d.english->SetText(L"Enter the user PIN of your key");
  d.chinese = new CStaticCtrl(page, 102, 15, 32, 320, 20, hDC);
  page->AddControl(d.chinese, nullptr);
  d.chinese->SetText(L"\x8BF7\x8F93\x5165\x60A8\x7684\x5BC6\x94A5\x7528\x6237\x53E3\x4EE4");
  const wchar_t* captions[4] = {L"OK", L"Hover", L"Pressed", L"Disabled"};
  for (int i = 0; i < 4; ++i) {
    // A step of 80 with a width of 72 puts the buttons at 15, 95, 175 and 255; the last ends at
    // 327, inside the page's 350.
    d.buttons[i] = new CButtonCtrl(page, 1 + i, 15 + i * 80, 58, 72, 30, hDC);
    page->AddControl(d.buttons[i], nullptr);
    d.buttons[i]->SetText(captions[i]);
  }
  // The states are set directly, as no mouse takes part; button 0 keeps its normal state.
  d.buttons[1]->m_nState = UI_STATE_HOVER;
  d.buttons[2]->m_nState = UI_STATE_PRESSED;
  d.buttons[3]->Enable(FALSE);
  d.password = new CEditCtrl(page, 201, 15, 100, 200, 26, hDC);
  page->AddControl(d.password, nullptr);
  d.password->AddStyle(UI_ES_PASSWORD);
  d.password->SetText(L"123456");
  d.combo = new CComboCtrl(page, 202, 15, 136, 200, 26, hDC);
  page->AddControl(d.combo, nullptr);
  for (const wchar_t* psz : {L"Do not remember", L"Remember 10 minutes", L"\x8BB0\x4F4F\x53E3\x4EE4"}) {
    d.combo->AddString(psz);
  }
  d.combo->SetCurSel(1);
  d.list = new CTextList(page, 203, 230, 100, 105, 130, hDC);
  d.list->SetBorderWidth(1);
  d.list->m_bFadeIn = 0;
  COLORREF crRows[4];
  StateColors(crRows, 0xFFFFFF, 0xF5F5F5, 0xF7E6D4, 0xC8C8C8);
  d.list->SetRowColors(crRows);
  page->AddControl(d.list, nullptr);
  d.rows.reserve(20);
  for (int i = 1; i <= 20; ++i) d.rows.push_back(L"Row " + std::to_wstring(i));
  // Addresses are taken only once all 20 strings are in place.
  for (auto& row : d.rows) d.list->AddItem(&row, TRUE);
  d.list->SelectIndex(9);
  // Must follow the adding of the rows, since the scroll range depends on them. Half the range
  // shows the list away from both ends.
  d.list->SetScrollOffset(d.list->MaxOffset() / 2);
}

}  // namespace zimo::test
