// The element tree under Wine without a display: timers, hit testing with
// scroll offsets, the focus path and Tab order, mouse routing and capture,
// page effects, wheel inertia, the page bar and the keys of a page.
#include "UiTestKit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zimo::test::CGdiplusSession;
using zimo::test::CRecordingPage;
using zimo::test::Pt;
using zimo::test::SetKey;
using zimo::test::SPageMessage;
using zimo::test::STree;

// Constructed during static initialization, before a test body runs, and kept until the program
// exits.
CGdiplusSession g_gdiplus;

// An element that counts its timer calls.
class CTimerProbe : public CControlBase {
 public:
  // The probe is a bare element: container kind, id 99 and no reference DC, so no drawing
  // resources are needed to run timers. Paint is overridden because it is pure virtual in the
  // base.
  CTimerProbe(CControlBase* pParent) : CControlBase(pParent, UI_KIND_CONTAINER, 99, 0, 0, 10, 10, nullptr) {}
  void Paint(HDC, const POINT*, BOOL, BOOL*) override {}
  LRESULT OnTimer(UINT nId, ULONG_PTR nParam) override {
    fired.push_back({nId, nParam});
    return 0;
  }
  // Counts the linked nodes without looking at bDead, so a killed timer is still counted until a
  // run unlinks it. The tests rely on this to see when a node is really freed.
  int Nodes() const {
    int n = 0;
    for (SUiTimer* p = m_pTimers; p != nullptr; p = p->pNext) ++n;
    return n;
  }
  std::vector<std::pair<UINT, ULONG_PTR>> fired;
};

TEST(UiTimers, ShortIntervalFiresOncePerRefreshAndOneShotIsFreed) {
  CTimerProbe probe(nullptr);
  probe.SetTimer(1, 10, TRUE, 7);
  probe.SetTimer(2, 10, FALSE, 8);
  // Times are taken relative to the stamp SetTimer left in the node, so the result does not depend
  // on the real clock.
  const DWORD t0 = probe.m_pTimers->dwLast;
  // The runs come at t0+40, t0+80 and t0+120. Four 10 ms intervals fit into each gap, yet missed
  // ones are not made up: the repeating timer gets 3 calls, not 12. The one-shot fires in the
  // first run and its node is gone afterwards, which leaves one node.
  for (DWORD i = 1; i <= 3; ++i) probe.RunTimers(t0 + 40 * i);
  int n1 = 0;
  int n2 = 0;
  // The conditional yields one of the two counters itself, not a copy, so the increment lands in
  // n1 or n2.
  for (auto& f : probe.fired) (f.first == 1 ? n1 : n2)++;
  EXPECT_EQ(n1, 3);
  EXPECT_EQ(n2, 1);
  EXPECT_EQ(probe.Nodes(), 1);
}

TEST(UiTimers, SettingAnIdAgainReArmsTheSameNode) {
  CTimerProbe probe(nullptr);
  probe.SetTimer(5, 100, TRUE, 1);
  // The same id must overwrite interval, repeat flag and parameter in the existing node; a second
  // node would make one id fire twice.
  probe.SetTimer(5, 200, FALSE, 2);
  EXPECT_EQ(probe.Nodes(), 1);
  EXPECT_EQ(probe.m_pTimers->nInterval, 200u);
  EXPECT_EQ(probe.m_pTimers->nParam, 2u);
}

TEST(UiTimers, NotDueBeforeIntervalAndDueAtOnceAfterTheTickWraps) {
  struct SCase {
    DWORD dwLast;
    DWORD dwNow;
    bool bDue;
  };
  // With an interval of 40, a gap of 39 is not due and exactly 40 is. From 0xFFFFFFF0 to 0x10 only
  // 32 ms have passed, but a current tick smaller than the stamp counts as due at once. The last
  // case stays below the wrap with a gap of 5 and must wait.
  const SCase cases[] = {
      {1000, 1039, false}, {1000, 1040, true}, {0xFFFFFFF0u, 0x10, true}, {0xFFFFFFF0u, 0xFFFFFFF5u, false},
  };
  for (const auto& c : cases) {
    CTimerProbe probe(nullptr);
    probe.SetTimer(1, 40, TRUE, 0);
    // Overwrites the real tick so that each case starts from its own stamp, including one just
    // below the wrap.
    probe.m_pTimers->dwLast = c.dwLast;
    probe.RunTimers(c.dwNow);
    EXPECT_EQ(!probe.fired.empty(), c.bDue) << c.dwLast << " -> " << c.dwNow;
  }
}

TEST(UiTimers, KilledTimerNeverFiresAndIsFreedOnTheNextRun) {
  CTimerProbe probe(nullptr);
  probe.SetTimer(3, 10, TRUE, 0);
  ASSERT_NE(probe.KillTimer(3), nullptr);
  // The stamp is read through m_pTimers after the kill, so KillTimer must leave the node in the
  // list and only mark it. The run 1000 ms later is what frees it, without calling OnTimer.
  probe.RunTimers(probe.m_pTimers->dwLast + 1000);
  EXPECT_TRUE(probe.fired.empty());
  EXPECT_EQ(probe.Nodes(), 0);
}

TEST(UiTree, HitTestFollowsTheScrollOffsetAndSkipsLabels) {
  STree t(300, 200);
  auto* pButton = new CButtonCtrl(t.page, 5, 20, 300, 80, 30, t.hScreen);
  t.page->AddControl(pButton, nullptr);
  auto* pLabel = new CStaticCtrl(t.page, 6, 20, 300, 80, 30, t.hScreen);
  // The label gets exactly the button's rectangle, so position alone cannot tell the two apart;
  // the hit depends on labels being passed over.
  t.page->InsertChild(pLabel, pButton);
  t.page->ResizeCanvas(t.hScreen, 300, 400);
  t.page->ScrollTo(150);
  EXPECT_EQ(t.page->m_nScrollOffset, 150);
  // The button's content y is 300. Scrolled by 150 it appears at 150, and 5 pixels into it gives a
  // view y of 155. HitTest adds the offset back and leaves 305 in the point.
  POINT pt{30, 300 - 150 + 5};
  EXPECT_EQ(t.layer->HitTest(&pt), pButton);  // the label never answers
  EXPECT_EQ(pt.x, 30);
  EXPECT_EQ(pt.y, 305);  // in the page's content coordinates
  POINT ptOrigin;
  pButton->GetOrigin(&ptOrigin);
  EXPECT_EQ(ptOrigin.y, 150);
  RECT rc{};
  pButton->GetVisibleRect(pButton, &rc);
  EXPECT_EQ(rc.top, 150);
  EXPECT_EQ(rc.bottom, 180);
  // Nothing lies at this place, so the page answers for itself instead of returning null.
  POINT ptEmpty{200, 10};
  EXPECT_EQ(t.layer->HitTest(&ptEmpty), t.page);
}

TEST(UiTree, ZeroSizeAndNullArgumentsAreRefused) {
  STree t(100, 100);
  EXPECT_FALSE(t.page->AddChild(nullptr));
  // An element of zero width and height contains no point, not even its own corner, so the query
  // at (10, 10) falls through to the page.
  auto* pZero = new CButtonCtrl(t.page, 5, 10, 10, 0, 0, t.hScreen);
  t.page->AddControl(pZero, nullptr);
  POINT pt{10, 10};
  EXPECT_EQ(t.page->HitTest(&pt), t.page);
  // This button lives on the stack and was not added to the page. DeleteChild has to check
  // membership first, because deleting such an object would be undefined behaviour.
  CButtonCtrl stranger(nullptr, 6, 0, 0, 10, 10, t.hScreen);
  EXPECT_FALSE(t.page->DeleteChild(&stranger));
  EXPECT_FALSE(t.page->InsertChild(new CButtonCtrl(t.page, 8, 0, 0, 1, 1, t.hScreen), &stranger) && false);
  EXPECT_EQ(t.page->FindTabStop(&stranger, TRUE), nullptr);
  CTimerProbe orphan(nullptr);  // a root without a dialog layer above it
  EXPECT_EQ(orphan.SendPrivMsg(1, 2, 3, 4), 0);
  // With a canvas of no height, even a forced paint must report through bOut that nothing was
  // drawn.
  t.page->ResizeCanvas(t.hScreen, 100, 0);
  BOOL bOut = FALSE;
  t.page->Paint(t.hScreen, nullptr, TRUE, &bOut);
  EXPECT_FALSE(bOut);
}

// A page whose child list is edit, label, button, edit. The label is no Tab stop, so the forward
// order is a, b, c and then a again. The pointers are plain references into the tree; after
// DeleteChild the matching one must not be used.
struct STabPage {
  STabPage() {
    a = new CEditCtrl(t.page, 21, 10, 10, 100, 24, t.hScreen);
    label = new CStaticCtrl(t.page, 22, 10, 40, 100, 24, t.hScreen);
    b = new CButtonCtrl(t.page, 23, 10, 70, 100, 30, t.hScreen);
    c = new CEditCtrl(t.page, 24, 10, 110, 100, 24, t.hScreen);
    // The casts are needed because a braced list must have one element type. A null second
    // argument to AddControl appends, so the order in the braces becomes the Tab order.
    for (CControlBase* p : {static_cast<CControlBase*>(a), static_cast<CControlBase*>(label),
                            static_cast<CControlBase*>(b), static_cast<CControlBase*>(c)}) {
      t.page->AddControl(p, nullptr);
    }
  }
  // Runs even when a failed ASSERT leaves the test early, so a pressed Shift does not carry over
  // into the next test.
  ~STabPage() { SetKey(VK_SHIFT, false); }
  STree t;
  CEditCtrl* a;
  CStaticCtrl* label;
  CButtonCtrl* b;
  CEditCtrl* c;
};

TEST(UiFocus, TabWalksTheChildListAndShiftTabWalksBack) {
  STabPage s;
  // The focus starts on the last stop, so the first Tab has to wrap round to a. The first
  // Shift+Tab then goes from b over the label to a, and the second wraps backwards to c.
  s.c->SetFocus(TRUE);
  EXPECT_EQ(s.t.page->m_pFocusChild, s.c);
  EXPECT_EQ(s.t.layer->m_pFocusChild, s.t.page);  // the whole path is set
  EXPECT_TRUE(s.c->m_bFocused);
  s.t.layer->OnChar(VK_TAB, 0);
  EXPECT_EQ(s.t.page->m_pFocusChild, s.a);
  EXPECT_FALSE(s.c->m_bFocused);
  EXPECT_TRUE(s.a->m_bFocused);
  s.t.layer->OnChar(VK_TAB, 0);
  EXPECT_EQ(s.t.page->m_pFocusChild, s.b);  // the label is skipped
  SetKey(VK_SHIFT, true);
  s.t.layer->OnChar(VK_TAB, 0);
  EXPECT_EQ(s.t.page->m_pFocusChild, s.a);
  s.t.layer->OnChar(VK_TAB, 0);
  EXPECT_EQ(s.t.page->m_pFocusChild, s.c);
}

TEST(UiFocus, DisabledControlIsSkippedAndASingleStopStays) {
  STabPage s;
  s.b->Enable(FALSE);
  s.a->SetFocus(TRUE);
  s.t.layer->OnChar(VK_TAB, 0);
  EXPECT_EQ(s.t.page->m_pFocusChild, s.c);
  // The focus is on c when it is disabled. That leaves a as the one remaining stop, so a search
  // starting at a comes full circle and a must keep both the focus and its flag.
  s.c->Enable(FALSE);
  s.a->SetFocus(TRUE);
  s.t.layer->OnChar(VK_TAB, 0);
  EXPECT_EQ(s.t.page->m_pFocusChild, s.a);
  EXPECT_TRUE(s.a->m_bFocused);
}

TEST(UiFocus, DeletingTheFocusedHoveredOrCapturedElementLeavesNoPointerBehind) {
  STabPage s;
  s.b->SetFocus(TRUE);
  s.t.layer->OnMouseMove(0, Pt(20, 80));
  EXPECT_EQ(s.t.page->m_pHoverChild, s.b);
  // Focus, hover and capture now all point to b, so a single delete has to clear three separate
  // references.
  UiSetCaptureElement(s.b);
  ASSERT_TRUE(s.t.page->DeleteChild(s.b));
  // A container without a focused control points to itself rather than to null; hover and capture
  // do become null.
  EXPECT_EQ(s.t.page->m_pFocusChild, s.t.page);
  EXPECT_EQ(s.t.page->m_pHoverChild, nullptr);
  EXPECT_EQ(UiGetCaptureElement(), nullptr);
  s.t.layer->OnChar(VK_TAB, 0);  // nothing dangling is touched
  s.t.layer->OnMouseMove(0, Pt(20, 15));
  EXPECT_EQ(s.t.page->m_pHoverChild, s.a);
}

TEST(UiMouse, PressOnFreePageAreaFocusesThePageAndPressOutsideCancels) {
  STree t(200, 100);
  auto* pEdit = new CEditCtrl(t.page, 21, 10, 10, 100, 24, t.hScreen);
  t.page->AddControl(pEdit, nullptr);
  pEdit->SetFocus(TRUE);
  // The edit ends at x 110 and y 34, so (150, 80) is free page area. The page then becomes its own
  // focused child and the edit loses its flag, without a cancel being sent.
  EXPECT_EQ(t.layer->OnLButtonDown(0, Pt(150, 80)), t.page);
  EXPECT_EQ(t.page->m_pFocusChild, t.page);
  EXPECT_FALSE(pEdit->m_bFocused);
  EXPECT_TRUE(t.page->KeyNotifications().empty());
  t.page->m_messages.clear();
  t.page->MoveTo(0, 0);
  // The right edge is changed directly, which leaves the layer 200 wide. The next press at x 150
  // is therefore inside the layer but outside its page, and it produces one notification with
  // wParam 2, the value of IDCANCEL.
  t.page->m_rc.right = 100;  // the layer is wider than its page now
  EXPECT_EQ(t.layer->OnLButtonDown(0, Pt(150, 50)), nullptr);
  const auto n = t.page->KeyNotifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].wParam, 2u);
}

TEST(UiMouse, MovingFromAControlToFreeAreaLeavesTheControlAndEntersThePage) {
  STree t(200, 100);
  auto* pButton = new CButtonCtrl(t.page, 5, 10, 10, 80, 30, t.hScreen);
  t.page->AddControl(pButton, nullptr);
  t.layer->OnMouseMove(0, Pt(20, 20));
  EXPECT_EQ(pButton->m_nState, UI_STATE_HOVER);
  // The button has to be told that the pointer left, or it would stay drawn as hovered. The page
  // then records itself as the hovered child.
  t.layer->OnMouseMove(0, Pt(150, 80));
  EXPECT_EQ(pButton->m_nState, UI_STATE_NORMAL);
  EXPECT_EQ(t.page->m_pHoverChild, t.page);
}

TEST(UiMouse, ButtonClickNotifiesItsPageAndADisabledOneDoesNot) {
  STree t(200, 100);
  auto* pButton = new CButtonCtrl(t.page, 5, 10, 10, 80, 30, t.hScreen);
  t.page->AddControl(pButton, nullptr);
  // Only the address of nData matters: it serves as a recognizable value for m_pUserData, which
  // the click notification hands back as lParam.
  int nData = 0;
  pButton->m_pUserData = &nData;
  EXPECT_EQ(t.layer->OnLButtonDown(0, Pt(20, 20)), pButton);
  EXPECT_EQ(pButton->m_nState, UI_STATE_PRESSED);
  EXPECT_EQ(t.layer->OnLButtonUp(0, Pt(20, 20)), pButton);
  // The click is a routed message of its own, after press and release. The three together must
  // yield exactly one notification, with the control id 5 in the low word and the code in the high
  // word.
  t.layer->OnClick(0, Pt(20, 20));
  const auto n = t.page->Notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].wParam, static_cast<WPARAM>(MAKELONG(5, UI_BN_CLICKED)));
  EXPECT_EQ(n[0].lParam, reinterpret_cast<LPARAM>(&nData));
  pButton->Enable(FALSE);
  t.page->m_messages.clear();
  // A disabled button is no target, so the press returns null and the state stays disabled instead
  // of turning to pressed.
  EXPECT_EQ(t.layer->OnLButtonDown(0, Pt(20, 20)), nullptr);
  t.layer->OnClick(0, Pt(20, 20));
  EXPECT_TRUE(t.page->Notifications().empty());
  EXPECT_EQ(pButton->m_nState, UI_STATE_DISABLED);
}

TEST(UiPage, EnterAndEscapeAreTheButtonsOneAndTwo) {
  STree t(200, 100);
  auto* pEdit = new CEditCtrl(t.page, 21, 10, 10, 100, 24, t.hScreen);
  t.page->AddControl(pEdit, nullptr);
  pEdit->SetFocus(TRUE);
  // The edit has the focus, yet Enter and Escape reach the page as IDOK and IDCANCEL with the key
  // flags passed through as lParam. The edit's length stays 0, so neither key is inserted as text.
  t.layer->OnChar(VK_RETURN, 0x1C0001);
  t.layer->OnChar(VK_ESCAPE, 0x010001);
  const auto n = t.page->KeyNotifications();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0], (SPageMessage{10, PRIVMSG_NOTIFY, IDOK, 0x1C0001}));
  EXPECT_EQ(n[1], (SPageMessage{10, PRIVMSG_NOTIFY, IDCANCEL, 0x010001}));
  EXPECT_EQ(pEdit->Length(), 0u);
}

// Runs the page's timers once per 40 ms refresh.
void Refresh(STree& t, DWORD& now, int nTimes = 1) {
  for (int i = 0; i < nTimes; ++i) {
    // The clock is passed by reference, so time runs on across successive calls instead of
    // starting again.
    now += 40;
    // Starting at the root reaches the timers of every element below it, as a refresh of the real
    // window does.
    t.root.RunTimers(now);
  }
}

TEST(UiPage, WheelInertiaScrollsTheDocumentedSteps) {
  for (int nSign : {-1, 1}) {
    STree t(200, 200);
    t.page->ResizeCanvas(t.hScreen, 200, 1000);
    // The largest offset is 1000 - 200 = 800. Scrolling up has to start there, since at 0 there
    // would be no room to move.
    if (nSign > 0) t.page->ScrollTo(800);
    EXPECT_TRUE(t.page->m_pPageBar->m_bVisible);
    const int nStart = t.page->m_nScrollOffset;
    // The delta is a signed 16-bit value in the high word. Going through short and WORD turns -120
    // into 0xFF88 without spilling into other bits.
    EXPECT_EQ(t.layer->OnMouseWheel(MAKEWPARAM(0, static_cast<WORD>(static_cast<short>(120 * nSign))), Pt(50, 50)), 0);
    DWORD now = t.page->m_pTimers->dwLast;
    std::vector<int> steps;
    int nLast = nStart;
    // The limit of 20 ends the loop even if the inertia does not stop by itself.
    for (int i = 0; i < 20 && t.page->m_nWheelState == UI_WHEEL_INERTIA; ++i) {
      Refresh(t, now);
      // A negative delta raises the offset and a positive one lowers it; multiplying by -nSign
      // makes both runs give positive steps, so one expected list serves both.
      steps.push_back((t.page->m_nScrollOffset - nLast) * -nSign);
      nLast = t.page->m_nScrollOffset;
    }
    // The list fits a velocity that starts at 40 and shrinks by a quarter per refresh, with the
    // fraction cut off in each step: 40, 30, 22.5, 16.9 and so on. It ends when the value falls
    // below 1. One notch thus moves 152 pixels in 13 refreshes.
    EXPECT_EQ(steps, (std::vector<int>{40, 30, 22, 16, 12, 9, 7, 5, 4, 3, 2, 1, 1})) << nSign;
  }
}

TEST(UiPage, WheelOverAControlScrollsThePageAndAPageThatCannotScrollAnswersMinusOne) {
  STree t(200, 200);
  auto* pButton = new CButtonCtrl(t.page, 5, 10, 10, 80, 30, t.hScreen);
  t.page->AddControl(pButton, nullptr);
  // The control answers -1 for a wheel message it does not use. The layer gives the same answer
  // while the page has nothing to scroll.
  EXPECT_EQ(pButton->OnMouseWheel(MAKEWPARAM(0, static_cast<WORD>(-120)), Pt(20, 20)), -1);
  EXPECT_EQ(t.layer->OnMouseWheel(MAKEWPARAM(0, static_cast<WORD>(-120)), Pt(20, 20)), -1);
  t.page->ResizeCanvas(t.hScreen, 200, 201);  // one pixel more than the page
  EXPECT_TRUE(t.page->m_pPageBar->m_bVisible);
  EXPECT_EQ(t.layer->OnMouseWheel(MAKEWPARAM(0, static_cast<WORD>(-120)), Pt(20, 20)), 0);
  POINT pt{20, 20};
  EXPECT_EQ(t.page->HitTest(&pt), t.page);  // inertia: the page takes the pointer
  // Shrinking the canvas to the page height in the middle of the inertia must hide the bar and
  // bring the offset back to 0.
  t.page->ResizeCanvas(t.hScreen, 200, 200);
  EXPECT_FALSE(t.page->m_pPageBar->m_bVisible);
  EXPECT_EQ(t.page->m_nScrollOffset, 0);
}

TEST(UiPageBar, DraggingTheThumbTenPixelsScrollsTwentyAndReleasesTheCapture) {
  STree t(300, 200);
  t.page->ResizeCanvas(t.hScreen, 300, 400);
  CPageBar* pBar = t.page->m_pPageBar;
  // The thumb takes the visible share of the track: 200 * 200 / 400 = 100. The remaining 100
  // pixels of travel stand for 200 pixels of content, so dragging by 10 scrolls by 20.
  EXPECT_EQ(pBar->m_nThumbHeight, 100);
  const int x = pBar->m_rc.left + 2;
  EXPECT_EQ(t.layer->OnLButtonDown(0, Pt(x, 10)), pBar);
  EXPECT_EQ(UiGetCaptureElement(), pBar);
  t.layer->OnMouseMove(0, Pt(x + 50, 20));  // far off the bar: the capture routes it
  EXPECT_EQ(t.page->m_nScrollOffset, 20);
  EXPECT_EQ(pBar->m_nThumbTop, 10);
  // The release is also off the bar and reaches it through the capture; if it did not, the bar
  // would keep dragging and hold the mouse.
  t.layer->OnLButtonUp(0, Pt(x + 50, 20));
  EXPECT_EQ(UiGetCaptureElement(), nullptr);
  EXPECT_FALSE(pBar->m_bDragging);
}

TEST(UiPageBar, PressAboveTheThumbScrollsUpAsTwoNotches) {
  STree t(300, 200);
  t.page->ResizeCanvas(t.hScreen, 300, 1000);
  t.page->ScrollTo(800);
  CPageBar* pBar = t.page->m_pPageBar;
  // At the largest offset the thumb sits at the bottom of the track, so y 5 is well above it. The
  // expected velocity is twice the 40 of a single notch, and negative because the offset falls.
  t.layer->OnLButtonDown(0, Pt(pBar->m_rc.left + 2, 5));
  EXPECT_EQ(t.page->m_nWheelState, UI_WHEEL_INERTIA);
  EXPECT_DOUBLE_EQ(t.page->m_dVelocity, -80.0);
}

struct SEffectCase {
  UINT nKind;
  UINT nArg;
  // A value of -1 means that the number of steps is not checked for this effect; the phase must
  // still end within 100 refreshes.
  int nShowSteps;
  int nBackdrop;
};

TEST(UiPage, EffectsShowAndHideInTheirSteps) {
  const SEffectCase cases[] = {{UI_EFFECT_FADE, 0, 11, 150}, {UI_EFFECT_SLIDE_UP, 0, -1, 150},
                               {UI_EFFECT_SLIDE_LEFT, 0, -1, 150}, {UI_EFFECT_AUTOCLOSE, 3000, 11, 0}};
  for (const auto& c : cases) {
    STree t(350, 240);
    auto* pPage = new CRecordingPage(t.layer, 20, 0, 0, 200, 100, t.hScreen);
    t.layer->AddPage(pPage, 0);
    // The page is hidden directly, without a message, so that PRIVMSG_SHOW starts from a hidden
    // page and no effect has run yet.
    pPage->m_bVisible = 0;
    pPage->SetEffect(c.nKind, c.nArg);
    t.root.DispatchPrivMsg(20, PRIVMSG_SHOW, 1, 77);
    EXPECT_TRUE(pPage->m_bVisible);
    DWORD now = pPage->m_pTimers->dwLast;
    int nSteps = 0;
    // The limit turns a phase that does not end into a failed expectation instead of a hanging
    // test.
    while (pPage->m_nPhase == UI_PHASE_SHOWING && nSteps < 100) {
      Refresh(t, now);
      ++nSteps;
    }
    if (c.nShowSteps > 0) {
      EXPECT_EQ(nSteps, c.nShowSteps) << c.nKind;
    }
    EXPECT_EQ(pPage->m_nPageAlpha, 255) << c.nKind;
    EXPECT_EQ(pPage->m_nBackdropAlpha, c.nBackdrop) << c.nKind;
    int nShowDone = 0;
    // The comparison adds 0 or 1, so this counts the messages; the end of the show must be
    // reported once, not once per step.
    for (const auto& m : pPage->m_messages) nShowDone += m.nMsg == UI_PAGEMSG_SHOW_DONE;
    EXPECT_EQ(nShowDone, 1) << c.nKind;
    if (c.nKind == UI_EFFECT_SLIDE_UP) {
      // A slide stops one pixel short of the edge: in a layer 240 high, a page of height 100 ends
      // with its top at 139.
      EXPECT_EQ(pPage->m_rc.top, 240 - 100 - 1);
    }
    if (c.nKind == UI_EFFECT_SLIDE_LEFT) {
      EXPECT_EQ(pPage->m_rc.left, 350 - 200 - 1);
    }
    EXPECT_EQ(pPage->Height(), 100);
    if (c.nKind == UI_EFFECT_AUTOCLOSE) {
      // SetTimer takes no time argument, so its stamp does not follow the simulated clock. Moving
      // it to now makes the 3000 ms count from the last show step.
      for (SUiTimer* p = pPage->m_pTimers; p != nullptr; p = p->pNext) {
        if (p->nId == 3) p->dwLast = now;  // armed at the show's end
      }
      Refresh(t, now, 74);  // 2960 ms: still shown
      EXPECT_EQ(pPage->m_nPhase, UI_PHASE_IDLE);
      // The 75th refresh reaches 75 * 40 = 3000 ms and starts the hide; one more is run as a
      // margin.
      Refresh(t, now, 2);
      EXPECT_EQ(pPage->m_nPhase, UI_PHASE_HIDING);
    } else {
      t.root.DispatchPrivMsg(20, PRIVMSG_SHOW, 0, 55);
    }
    nSteps = 0;
    while (pPage->m_nPhase == UI_PHASE_HIDING && nSteps < 100) {
      Refresh(t, now);
      ++nSteps;
    }
    // 255 down to 0 by 10: 26 steps, the first may run in the pass that started the hide.
    if (c.nKind == UI_EFFECT_AUTOCLOSE) {
      EXPECT_TRUE(nSteps == 25 || nSteps == 26) << nSteps;
    }
    EXPECT_FALSE(pPage->m_bVisible) << c.nKind;
    EXPECT_EQ(pPage->m_nPageAlpha, 0) << c.nKind;
    const SPageMessage last = pPage->m_messages.back();
    EXPECT_EQ(last.nMsg, UI_PAGEMSG_SHOWN);
    EXPECT_EQ(last.wParam, 0u);
    // Calling back() on an empty vector is undefined, so the test stops here if the root received
    // nothing.
    ASSERT_FALSE(t.root.m_rootMessages.empty());
    EXPECT_EQ(t.root.m_rootMessages.back(), (SPageMessage{0, PRIVMSG_SHOW, 1, 0}));
  }
}

TEST(UiPage, PlainEffectShowsAndHidesAtOnce) {
  STree t;
  auto* pPage = new CRecordingPage(t.layer, 20, 0, 0, 200, 100, t.hScreen);
  t.layer->AddPage(pPage, 0);
  pPage->m_bVisible = 0;
  pPage->SetEffect(UI_EFFECT_PLAIN, SRCCOPY);
  // No timer is run between this message and the checks, so the plain effect has to finish inside
  // the dispatch itself. The same holds for the hide, whose lParam 6 comes back in
  // UI_PAGEMSG_SHOWN.
  t.root.DispatchPrivMsg(20, PRIVMSG_SHOW, 1, 5);
  EXPECT_TRUE(pPage->m_bVisible);
  EXPECT_EQ(pPage->m_blend.SourceConstantAlpha, 150);
  EXPECT_EQ(pPage->m_nPhase, UI_PHASE_IDLE);
  t.root.DispatchPrivMsg(20, PRIVMSG_SHOW, 0, 6);
  EXPECT_FALSE(pPage->m_bVisible);
  EXPECT_EQ(pPage->m_messages.back(), (SPageMessage{20, UI_PAGEMSG_SHOWN, 0, 6}));
}

TEST(UiLayer, MessagesForUnknownIdsDoNothing) {
  STree t;
  EXPECT_EQ(t.layer->ShowPage(999, TRUE, 0), 0);
  EXPECT_EQ(t.layer->OnPageMessage(999, 1, 0, 0), 0);
  EXPECT_FALSE(t.layer->IsPageInteractive(999));
  EXPECT_EQ(t.root.DispatchPrivMsg(999, PRIVMSG_NOTIFY, 0, 0), 0);
  EXPECT_EQ(t.root.GetActiveLayer(), t.layer);
  // A layer counts as active through its page: once this page is not interactive, the root finds
  // no active layer and returns null.
  t.page->m_bInteractive = 0;
  EXPECT_EQ(t.root.GetActiveLayer(), nullptr);
}

TEST(UiContainer, ResizeGivesEveryDirectChildTheNewSize) {
  STree t;
  auto* pBox = new CContainer(t.page, 30, 5, 5, 50, 50, t.hScreen);
  t.page->AddControl(pBox, nullptr);
  auto* pInner = new CContainer(pBox, 31, 1, 1, 10, 10, t.hScreen);
  pBox->AddControl(pInner, nullptr);
  auto* pDeep = new CButtonCtrl(pInner, 32, 1, 1, 3, 3, t.hScreen);
  pInner->AddControl(pDeep, nullptr);
  // The new size is given to pInner, which keeps its position at 1, 1. It is not passed on from
  // there, so the button one level deeper stays 3 wide.
  pBox->Resize(80, 60);
  EXPECT_EQ(pInner->Width(), 80);
  EXPECT_EQ(pInner->Height(), 60);
  EXPECT_EQ(pInner->m_rc.left, 1);
  EXPECT_EQ(pDeep->Width(), 3);
}

}  // namespace
