// The scroll list (geometry, inertia, blending rows, selection, removal,
// 10,000 rows) and the combo box with its drop-down popup window under Wine
// without a display.
#include "DemoHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using zimo::test::CDemoHost;
using zimo::test::CGdiplusSession;
using zimo::test::CTextList;
using zimo::test::Pt;
using zimo::test::STree;

// Lives at namespace scope, so it is constructed before a test body runs and outlives the trees
// those tests build.
CGdiplusSession g_gdiplus;

// A list of equal rows in a fresh element tree. The list sits at (10, 10) of its page, so a page
// point less 10 in x and y is a list point; the pointer positions in the tests rest on that.
struct SListBed {
  explicit SListBed(int nRows, int nHeight = 100, UINT nMargin = 1) {
    list = new CTextList(t.page, 300, 10, 10, 150, nHeight, t.hScreen);
    list->SetBorderWidth(nMargin);
    t.page->AddControl(list, nullptr);
    for (int i = 0; i < nRows; ++i) items.push_back(L"item " + std::to_wstring(i));
    // A second loop, because the rows are added by the address of their string. Adding while items
    // still grows could reallocate the vector and leave the earlier addresses dangling.
    for (auto& s : items) list->AddItem(&s, TRUE);
  }
  STree t;
  CTextList* list;
  std::vector<std::wstring> items;
};

// Rows are 30 pixels high: four make 120, which is 20 more than the list's 100. The margin of 1
// puts the first row at 1 and the second at 31.
TEST(UiList, GeometryOfFourRowsInAHundredPixelList) {
  SListBed b(4);
  EXPECT_EQ(b.list->ContentHeight(), 120);
  EXPECT_EQ(b.list->MaxOffset(), 20);
  EXPECT_EQ(b.list->GetItemAt(0)->m_rc.top, 1);
  EXPECT_EQ(b.list->GetItemAt(1)->m_rc.top, 31);
  EXPECT_EQ(b.list->GetItemAt(4), nullptr);
  EXPECT_EQ(b.list->SelectIndex(7), -1);
  EXPECT_EQ(b.list->GetVisibleCount(), 4);
  // A hidden row gives up its space: three rows make 90, and the third row moves up to 31, where
  // the hidden one was.
  b.list->ShowItem(&b.items[1], FALSE);
  EXPECT_EQ(b.list->ContentHeight(), 90);
  EXPECT_EQ(b.list->GetItemAt(2)->m_rc.top, 31);
}

TEST(UiList, WheelInertiaAndHitTestingWithTheOffset) {
  SListBed b(40, 100);
  EXPECT_EQ(b.list->OnMouseWheel(MAKEWPARAM(0, static_cast<WORD>(-120)), Pt(20, 20)), 0);
  // The test feeds the timers its own clock from the last tick on, so the steps do not depend on
  // how fast the machine runs.
  DWORD now = b.list->m_pTimers->dwLast;
  std::vector<int> steps;
  int nLast = 0;
  while (b.list->m_nWheelState == UI_WHEEL_INERTIA && steps.size() < 20) {
    b.t.root.RunTimers(now += 40);
    steps.push_back(b.list->m_nScrollOffset - nLast);
    nLast = b.list->m_nScrollOffset;
  }
  // The steps fit a speed that drops to three quarters on each tick and keeps its fraction, with
  // just the moved distance cut to whole pixels: 9.49, 7.11 and 5.33 move 9, 7 and 5. Cutting the
  // speed itself would give 6 after 9. The steps add up to 152.
  EXPECT_EQ(steps, (std::vector<int>{40, 30, 22, 16, 12, 9, 7, 5, 4, 3, 2, 1, 1}));
  EXPECT_EQ(b.list->m_nScrollOffset, 152);
  // Page point (20, 15) is list point (10, 5), content row 157: the sixth row.
  POINT pt{20, 15};
  // Row 5 covers content rows 151 to 180, that is 1 + 5 x 30 onwards, so 157 falls inside it.
  EXPECT_EQ(b.t.page->HitTest(&pt), b.list->GetItemAt(5));
  b.list->SetScrollOffset(0);
  EXPECT_EQ(b.list->OnMouseWheel(MAKEWPARAM(0, 120), Pt(20, 20)), -1);  // the page may scroll
}

TEST(UiList, DraggingTheBarThumbScrollsByContentOverHeight) {
  SListBed b(10, 100);  // content 300: 3 pixels of content per pixel of bar
  CScrollListBar* pBar = b.list->m_pScrollBar;
  // Two pixels inside the bar's left edge. The bar's rectangle is relative to the list, hence the
  // added 10.
  const int x = 10 + pBar->m_rc.left + 2;
  EXPECT_EQ(b.t.layer->OnLButtonDown(0, Pt(x, 10 + 5)), pBar);
  EXPECT_EQ(UiGetCaptureElement(), pBar);
  b.t.layer->OnMouseMove(0, Pt(x - 80, 10 + 5 + 10));  // off the bar: the capture routes it
  // The pointer went 10 pixels down from where it was pressed, and 10 x 3 = 30. The sideways move
  // has no effect.
  EXPECT_EQ(b.list->m_nScrollOffset, 30);
  // Far past the end of the bar: the offset stops at its maximum instead of following to 1500.
  b.t.layer->OnMouseMove(0, Pt(x, 10 + 5 + 500));
  EXPECT_EQ(b.list->m_nScrollOffset, b.list->MaxOffset());
  b.t.layer->OnLButtonUp(0, Pt(x, 10 + 5 + 500));
  EXPECT_EQ(UiGetCaptureElement(), nullptr);
  b.list->RemoveAll();  // rows and bar state go without a capture left behind
  EXPECT_EQ(b.list->m_nScrollOffset, 0);
}

TEST(UiList, RowsBlendInInTwentySixSteps) {
  STree t;
  auto* pList = new CTextList(t.page, 300, 10, 10, 150, 100, t.hScreen);
  t.page->AddControl(pList, nullptr);
  std::wstring item = L"fading";
  CScrollListItem* pRow = pList->AddItem(&item, TRUE);
  EXPECT_EQ(pRow->m_nAlpha, 0u);
  DWORD now = pRow->m_pTimers->dwLast;
  int nSteps = 0;
  while (pRow->m_nAlpha < 255 && nSteps < 40) {
    t.root.RunTimers(now += 40);
    ++nSteps;
  }
  // This fits a rise of 10 a tick: 25 ticks reach 250, and the next one stops at 255.
  EXPECT_EQ(nSteps, 26);
}

TEST(UiList, ClickDeselectsTheOldRowBeforeSelectingTheNewOne) {
  SListBed b(3);
  b.list->SelectIndex(0);
  // Selecting row 0 above may record events of its own; they are dropped so that the check sees
  // the click alone.
  b.list->events.clear();
  // The y is the list's top 10, the margin 1, one row of 30 and 5 more, which is inside the second
  // row.
  b.t.layer->OnLButtonDown(0, Pt(20, 10 + 1 + 30 + 5));
  b.t.layer->OnClick(0, Pt(20, 10 + 1 + 30 + 5));
  EXPECT_EQ(b.list->events, (std::vector<std::wstring>{L"deselect item 0", L"select item 1", L"click item 1"}));
  EXPECT_EQ(b.list->GetSelectedIndex(), 1);
}

TEST(UiList, RemovingTheLastRowShowsTheBlankPageAndHoveredOrFocusedRowsGoSafely) {
  SListBed b(2);
  b.t.layer->OnMouseMove(0, Pt(20, 15));
  CScrollListItem* pFirst = b.list->GetItemAt(0);
  EXPECT_EQ(b.list->m_pHoverRow, pFirst);
  pFirst->SetFocus(TRUE);
  EXPECT_EQ(b.list->m_pFocusChild, pFirst);
  b.list->RemoveItem(pFirst);
  EXPECT_EQ(b.list->m_pHoverRow, nullptr);
  // Focus falls back to the list itself, not to null, when the focused row goes.
  EXPECT_EQ(b.list->m_pFocusChild, b.list);
  b.t.layer->OnMouseMove(0, Pt(20, 16));  // no stale row is touched
  b.list->SetScrollOffset(7);
  b.list->events.clear();
  b.list->DeleteItem(&b.items[1]);
  EXPECT_EQ(b.list->events, (std::vector<std::wstring>{L"removed item 1", L"empty"}));
  EXPECT_TRUE(b.list->m_pBlankPage->m_bVisible);
  EXPECT_EQ(b.list->m_nScrollOffset, 0);
  // The string still exists in the test, but its row is gone, so the lookup finds nothing.
  EXPECT_EQ(b.list->RebuildItem(&b.items[1]), nullptr);
  BOOL bOut = FALSE;
  b.t.page->Paint(b.t.layer->m_hLayerDC, nullptr, TRUE, &bOut);  // an empty list paints
  EXPECT_TRUE(bOut);
}

TEST(UiList, TenThousandRowsScrollAndPaintOnlyTheirBand) {
  SListBed b(10000, 100);
  EXPECT_EQ(b.list->ContentHeight(), 300000);
  b.list->SetScrollOffset(b.list->MaxOffset());
  BOOL bOut = FALSE;
  const DWORD t0 = GetTickCount();
  b.t.page->Paint(b.t.layer->m_hLayerDC, nullptr, TRUE, &bOut);
  EXPECT_TRUE(bOut);
  EXPECT_LT(GetTickCount() - t0, 20000u);  // a bound against hanging, not a timing goal
  b.list->RemoveAll();
  // With no rows the content is the list's height less the margin on both sides: 100 - 2 = 98.
  EXPECT_EQ(b.list->ContentHeight(), 98);
}

// ---------------------------------------------------------------- combo box

struct SComboBed {
  SComboBed() {
    // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(host.Open(100, 100, 300, 200));
    combo = new CComboCtrl(host.page, 40, 20, 20, 200, 26, host.m_hRefDC);
    host.page->AddControl(combo, nullptr);
    host.Show();
  }
  // This body runs before the members are destroyed, so a drop-down left open by a failed test
  // closes while the host and the combo box still exist.
  ~SComboBed() {
    if (Popup() != nullptr) DestroyWindow(Popup());
  }
  HWND Popup() const { return combo->m_pPopup->Window(); }
  // Returns the combo box's notification codes and empties the page's record, so a call sees just
  // what came since the one before. Messages from other controls are dropped too.
  std::vector<UINT> Codes() {
    std::vector<UINT> v;
    for (const auto& m : host.page->Notifications()) {
      if (LOWORD(m.wParam) == 40) v.push_back(HIWORD(m.wParam));
    }
    host.page->m_messages.clear();
    return v;
  }
  void Pump() {
    zimo::ui::PumpMessagesUntil([] { return false; }, 60);
  }
  CDemoHost host;
  CComboCtrl* combo = nullptr;
};

TEST(UiCombo, KeysSelectionAndNotifications) {
  SComboBed b;
  b.combo->SetCurSel(0);
  EXPECT_EQ(b.Codes(), (std::vector<UINT>{UI_CBN_SELENDCANCEL}));  // no items yet
  for (const wchar_t* psz : {L"zero", L"one", L"two"}) b.combo->AddString(psz);
  int nKey = 0;
  for (SScrollMenuItem* p = b.combo->m_pPopup->m_pItems; p != nullptr; p = p->pNext) EXPECT_EQ(p->nKey, nKey++);
  b.combo->SetCurSel(1);
  EXPECT_EQ(b.combo->m_strText, L"one");
  // Choosing another item reports the choice and then the change; choosing the same one again
  // reports no change, and an index out of range cancels and keeps the selection.
  EXPECT_EQ(b.Codes(), (std::vector<UINT>{UI_CBN_SELENDOK, UI_CBN_SELCHANGE}));
  b.combo->SetCurSel(1);
  EXPECT_EQ(b.Codes(), (std::vector<UINT>{UI_CBN_SELENDOK}));
  b.combo->SetCurSel(9);
  EXPECT_EQ(b.Codes(), (std::vector<UINT>{UI_CBN_SELENDCANCEL}));
  EXPECT_EQ(b.combo->GetCurSel(), 1);
}

TEST(UiCombo, PopupOpensTopMostBelowTheBoxAndAMouseClickChooses) {
  SComboBed b;
  for (const wchar_t* psz : {L"zero", L"one", L"two"}) b.combo->AddString(psz);
  b.combo->SetCurSel(0);
  b.Codes();
  EXPECT_EQ(b.combo->OnClick(0, Pt(30, 30)), b.combo);
  HWND hPopup = b.Popup();
  ASSERT_NE(hPopup, nullptr);
  EXPECT_TRUE(b.combo->m_bOpen);
  EXPECT_TRUE(GetWindowLongW(hPopup, GWL_EXSTYLE) & WS_EX_TOPMOST);
  RECT rc;
  GetWindowRect(hPopup, &rc);
  EXPECT_EQ(rc.right - rc.left, 200);
  // Three rows of 24 and a border of 1 at top and bottom: 74.
  EXPECT_EQ(rc.bottom - rc.top, 3 * 24 + 2);
  EXPECT_EQ(rc.left, 100 + 20);
  // One pixel less than the box's bottom edge, so the two borders overlap.
  EXPECT_EQ(rc.top, 100 + 20 + 26 - 1);
  EXPECT_FALSE(b.combo->m_pPopup->Open(0x20000, 0, 0, nullptr));  // already open
  EXPECT_EQ(b.combo->m_pPopup->List()->m_pHoverRow, b.combo->m_pPopup->List()->GetItemAt(0));
  // The third row: y = 1 + 2 x 24 + 5 in the popup.
  SendMessageW(hPopup, WM_LBUTTONDOWN, MK_LBUTTON, Pt(30, 54));
  SendMessageW(hPopup, WM_LBUTTONUP, 0, Pt(30, 54));
  zimo::ui::PumpMessagesUntil([&] { return b.Popup() == nullptr; }, 5000);
  EXPECT_EQ(b.Popup(), nullptr);
  EXPECT_FALSE(b.combo->m_bOpen);
  EXPECT_EQ(b.combo->GetCurSel(), 2);
  EXPECT_EQ(b.combo->m_strText, L"two");
  // A choice made in the drop-down reports the change first, the reverse of SetCurSel.
  EXPECT_EQ(b.Codes(), (std::vector<UINT>{UI_CBN_SELCHANGE, UI_CBN_SELENDOK}));
  EXPECT_EQ(b.combo->m_nState, UI_STATE_PRESSED);
}

TEST(UiCombo, KeysChooseAndFocusLossOrAddStringCancels) {
  SComboBed b;
  for (const wchar_t* psz : {L"zero", L"one", L"two"}) b.combo->AddString(psz);
  b.combo->OnClick(0, 0);
  ASSERT_NE(b.Popup(), nullptr);
  SendMessageW(b.Popup(), WM_KEYDOWN, VK_DOWN, 0);
  SendMessageW(b.Popup(), WM_KEYDOWN, VK_DOWN, 0);
  SendMessageW(b.Popup(), WM_KEYDOWN, VK_RETURN, 0);
  zimo::ui::PumpMessagesUntil([&] { return b.Popup() == nullptr; }, 5000);
  // Nothing was selected before, so the first Down lands on row 0 and the second on row 1.
  EXPECT_EQ(b.combo->GetCurSel(), 1);
  b.Codes();

  b.combo->OnClick(0, 0);
  ASSERT_NE(b.Popup(), nullptr);
  // The message Windows sends when a window loses activation, sent by hand so that the test needs
  // no second window to take the focus.
  SendMessageW(b.Popup(), WM_NCACTIVATE, FALSE, 0);
  zimo::ui::PumpMessagesUntil([&] { return b.Popup() == nullptr; }, 5000);
  EXPECT_EQ(b.Codes(), (std::vector<UINT>{UI_CBN_SELENDCANCEL}));
  EXPECT_EQ(b.combo->GetCurSel(), 1);

  b.combo->OnClick(0, 0);
  ASSERT_NE(b.Popup(), nullptr);
  b.combo->AddString(L"three");
  // Checked without pumping: AddString must have closed the drop-down by the time it returns.
  EXPECT_EQ(b.Popup(), nullptr);
  EXPECT_EQ(b.Codes(), (std::vector<UINT>{UI_CBN_SELENDCANCEL}));
  EXPECT_EQ(b.combo->GetCount(), 4);
}

TEST(UiCombo, PopupIsAsWideAsItsWidestItem) {
  SComboBed b;
  b.combo->AddString(L"short");
  b.combo->AddString(std::wstring(60, L'W').c_str());
  b.combo->OnClick(0, 0);
  ASSERT_NE(b.Popup(), nullptr);
  CScrollMenuList* pList = b.combo->m_pPopup->List();
  const int nWidest = pList->MeasureItem(pList->GetItemAt(1));
  RECT rc;
  GetWindowRect(b.Popup(), &rc);
  // Makes sure that the text, and not the box's own width of 200, decides the width checked next.
  EXPECT_GT(nWidest, 200);
  EXPECT_EQ(rc.right - rc.left, nWidest + 2);
  SendMessageW(b.Popup(), WM_KEYDOWN, VK_ESCAPE, 0);
  zimo::ui::PumpMessagesUntil([&] { return b.Popup() == nullptr; }, 5000);
  EXPECT_EQ(b.Popup(), nullptr);
}

}  // namespace
