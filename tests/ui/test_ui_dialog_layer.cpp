// The dialog layer with its private messages and task worker, in a real
// (hidden) window under Wine's null display driver: the fades, the pump on
// window timer 100, sends at the head and posts at the tail, the bounded
// send from another thread, the worker running tasks in order and its stop,
// the position next to the taskbar, and the click rule of the press element.
#include "UiTestKit.h"

#include <gtest/gtest.h>
#include <zimo/ui/PrivMsg.h>
#include <zimo/ui/UiWindow.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

using zimo::test::SPageMessage;

class CHost : public zimo::ui::CWindowBase,
              public CDialogLayer<CHost>,
              public CPrivMsg<CHost>,
              public CAsyncTask<CHost> {
 public:
  using CDialogLayer<CHost>::m_hWnd;

  ~CHost() override {
    TaskShutdown();
    DestroyChildren();
    if (CControlBase::m_hWnd != nullptr) UninitUIPaint();
  }

  bool Open() {
    const RECT rc{10, 10, 60, 60};
    if (Create(L"ZimoUiDialogLayerHost", nullptr, rc, L"", WS_POPUP, 0) == nullptr) return false;
    InitUIPaint(GetModuleHandleW(nullptr), Handle(), 50, 40, 1, 0);
    return true;
  }

  LRESULT SendPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override {
    return CPrivMsg<CHost>::SendPrivMsg(nTarget, nMsg, wParam, lParam);
  }
  LRESULT PostPrivMsg(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override {
    return QueuePost(nTarget, nMsg, wParam, lParam);
  }
  LRESULT PostTask(UINT nTarget, UINT nMsg, WPARAM wParam, LPARAM lParam) override {
    return Append(nTarget, nMsg, wParam, lParam);
  }

  LRESULT OnPrivateMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) {
    if (nMsg == 0) {
      PumpOne();
      return 0;
    }
    handled.push_back({GetCurrentThreadId() == CPrivMsg<CHost>::OwnerThread() ? 0u : 1u, nMsg, wParam, lParam});
    if (nMsg == PRIVMSG_SHOW) OnShowDialog(wParam, lParam);
    return static_cast<LRESULT>(wParam) * 10;
  }

  // Task worker: records the order; task 0x7FF blocks until released.
  UINT ExecuteTask() {
    UINT nTarget = 0;
    UINT nMsg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    if (!PopTask(&nTarget, &nMsg, &wParam, &lParam)) return 1;
    if (nMsg == PRIVMSG_NOTIFY && nTarget == 0) return 0;
    if (nMsg == 0x7FF) WaitForSingleObject(reinterpret_cast<HANDLE>(lParam), INFINITE);
    tasks.push_back(static_cast<int>(wParam));
    workerThreads.push_back(GetCurrentThreadId());
    return 1;
  }

  BOOL ProcessWindowMessage(HWND, UINT uMsg, WPARAM wParam, LPARAM, LRESULT& lResult) override {
    lResult = 0;
    if (uMsg != WM_TIMER) return FALSE;
    if (wParam == UI_TIMER_REFRESH) {
      ++ticks;
      OnPrivateMessage(0, 0, 0);
      RefreshLayer();
    } else {
      OnTimer(static_cast<UINT>(wParam), 0);
    }
    return TRUE;
  }

  std::vector<SPageMessage> handled;  // nTarget: 0 on the owner thread
  std::vector<int> tasks;
  std::vector<DWORD> workerThreads;
  int ticks = 0;
};

std::vector<UINT> Codes(const std::vector<SPageMessage>& v) {
  std::vector<UINT> out;
  for (const auto& m : v) out.push_back(m.nMsg);
  return out;
}

// A bound against hanging only: each wait ends as soon as what it waits for
// holds, and a loaded machine may take seconds to get there.
bool PumpUntil(const std::function<bool()>& pred, DWORD dwMs = 60000) {
  return zimo::ui::PumpMessagesUntil(pred, dwMs);
}

TEST(UiDialogLayer, FadeInTakesSevenStepsAndFadeOutClosesOnce) {
  CHost host;
  ASSERT_TRUE(host.Open());
  EXPECT_EQ(host.Alpha(), 0);
  host.FadeIn(FALSE);
  std::vector<int> alphas;
  for (int i = 0; i < 7; ++i) {
    host.OnTimer(UI_TIMER_FADE_IN, 0);
    alphas.push_back(host.Alpha());
  }
  EXPECT_EQ(alphas, (std::vector<int>{40, 80, 120, 160, 200, 240, 255}));
  EXPECT_EQ(host.m_bFading, 0u);
  EXPECT_TRUE(IsWindowVisible(host.Handle()));

  host.FadeOut(0x8010006E);
  for (int i = 0; i < 10; ++i) host.OnTimer(UI_TIMER_FADE_OUT, 0);
  EXPECT_EQ(host.Alpha(), 0);
  ASSERT_EQ(host.handled.size(), 1u);
  EXPECT_EQ(host.handled[0], (SPageMessage{0, PRIVMSG_CLOSED, 0, static_cast<LPARAM>(0x8010006Eu)}));
  EXPECT_FALSE(IsWindowVisible(host.Handle()));
}

TEST(UiDialogLayer, FadeOutDuringFadeInFallsFromWhereItStandsWithTheLastResult) {
  CHost host;
  ASSERT_TRUE(host.Open());
  host.FadeIn(TRUE);
  host.OnTimer(UI_TIMER_FADE_IN, 0);
  host.OnTimer(UI_TIMER_FADE_IN, 0);
  host.OnTimer(UI_TIMER_FADE_IN, 0);
  ASSERT_EQ(host.Alpha(), 120);
  host.FadeOut(1);
  host.FadeOut(2);
  host.OnTimer(UI_TIMER_FADE_OUT, 0);
  EXPECT_EQ(host.Alpha(), 80);
  host.OnTimer(UI_TIMER_FADE_OUT, 0);
  host.OnTimer(UI_TIMER_FADE_OUT, 0);
  ASSERT_EQ(host.handled.size(), 1u);
  EXPECT_EQ(host.handled[0].lParam, 2);
}

TEST(UiDialogLayer, RealTimersFadeInAndOutAndThePumpRunsOnTimer100) {
  CHost host;
  ASSERT_TRUE(host.Open());
  host.PostPrivMsg(0, 0x501, 1, 0);
  host.PostPrivMsg(0, 0x502, 2, 0);
  host.FadeIn(TRUE);
  ASSERT_TRUE(PumpUntil([&] { return host.Alpha() == 255 && host.handled.size() == 2; }));
  EXPECT_EQ(Codes(host.handled), (std::vector<UINT>{0x501, 0x502}));
  // One message per tick: two messages took at least two ticks.
  EXPECT_GE(host.ticks, 2);
  host.SendPrivMsg(0, PRIVMSG_SHOW, 0, 7);  // a page asks to close with 7
  ASSERT_TRUE(PumpUntil([&] { return host.handled.size() == 4; }));
  EXPECT_EQ(host.handled[3], (SPageMessage{0, PRIVMSG_CLOSED, 0, 7}));
}

TEST(UiDialogLayer, SendsFromOtherThreadsGoAtTheHeadPostsAtTheTail) {
  CHost host;
  ASSERT_TRUE(host.Open());
  host.PostPrivMsg(0, 0x600, 0, 0);
  LRESULT r1 = -1;
  LRESULT r2 = -1;
  std::thread t1([&] { r1 = host.SendPrivMsg(0, 0x601, 1, 0); });
  while (host.QueuedCount() < 2) Sleep(1);
  std::thread t2([&] { r2 = host.SendPrivMsg(0, 0x602, 2, 0); });
  while (host.QueuedCount() < 3) Sleep(1);
  while (host.PumpOne()) {
  }
  t1.join();
  t2.join();
  EXPECT_EQ(Codes(host.handled), (std::vector<UINT>{0x602, 0x601, 0x600}));
  EXPECT_EQ(r1, 10);
  EXPECT_EQ(r2, 20);
}

TEST(UiDialogLayer, SendOnTheOwnerThreadDispatchesAtOnce) {
  CHost host;
  ASSERT_TRUE(host.Open());
  EXPECT_EQ(host.SendPrivMsg(0, 0x700, 4, 0), 40);
  ASSERT_EQ(host.handled.size(), 1u);
  EXPECT_EQ(host.QueuedCount(), 0u);
}

TEST(UiDialogLayer, SendFromAnotherThreadIsBoundedAndEndsWhenThePumpStops) {
  CHost host;
  ASSERT_TRUE(host.Open());
  host.SetSendTimeout(200);
  LRESULT r = 0;
  std::thread t([&] { r = host.SendPrivMsg(0, 0x801, 1, 0); });
  t.join();
  EXPECT_EQ(r, UI_PRIVMSG_TIMED_OUT);
  EXPECT_EQ(host.QueuedCount(), 0u) << "a sender that gave up left its message queued";

  host.SetSendTimeout(INFINITE);
  std::thread t2([&] { r = host.SendPrivMsg(0, 0x802, 1, 0); });
  while (host.QueuedCount() < 1) Sleep(1);
  host.StopPump();
  t2.join();
  EXPECT_EQ(r, UI_PRIVMSG_PUMP_STOPPED);
  EXPECT_EQ(host.PostPrivMsg(0, 0x803, 0, 0), 0);
  std::thread t3([&] { r = host.SendPrivMsg(0, 0x804, 1, 0); });
  t3.join();
  EXPECT_EQ(r, UI_PRIVMSG_PUMP_STOPPED);
  EXPECT_TRUE(host.handled.empty());
}

TEST(UiDialogLayer, WorkerRunsTasksInOrderOnItsOwnThreadAndStops) {
  CHost host;
  ASSERT_TRUE(host.Open());
  ASSERT_TRUE(host.StartTaskThread());
  for (int i = 1; i <= 50; ++i) ASSERT_TRUE(host.Append(0, 0x900, static_cast<WPARAM>(i), 0));
  ASSERT_TRUE(PumpUntil([&] { return host.tasks.size() == 50; }));
  std::vector<int> expected;
  for (int i = 1; i <= 50; ++i) expected.push_back(i);
  EXPECT_EQ(host.tasks, expected);
  for (DWORD id : host.workerThreads) EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_TRUE(host.TaskShutdown2());
  EXPECT_EQ(host.TaskThreadHandle(), nullptr);
}

// A worker that ends at once is not waited for a whole step: the shutdown
// returns when the thread ends. A shutdown that slept its step takes at
// least the step every time; a loaded machine holds one up now and then,
// so the quickest of a few shutdowns is the one held to the step.
TEST(UiDialogLayer, ShutdownOfAWorkerThatEndsAtOnceTakesLessThanAStep) {
  constexpr int kShutdowns = 5;
  ULONGLONG ullQuickest = ~0ull;
  for (int i = 0; i < kShutdowns; ++i) {
    CHost host;
    ASSERT_TRUE(host.Open());
    ASSERT_TRUE(host.StartTaskThread());
    ASSERT_TRUE(host.Append(0, 0x900, 1, 0));
    ASSERT_TRUE(PumpUntil([&] { return host.tasks.size() == 1; }));
    const ULONGLONG ullStart = GetTickCount64();
    EXPECT_TRUE(host.TaskShutdown2());
    ullQuickest = std::min(ullQuickest, GetTickCount64() - ullStart);
    EXPECT_EQ(host.TaskThreadHandle(), nullptr);
  }
  EXPECT_LT(ullQuickest, UI_TASK_SHUTDOWN_STEP_MS) << "the quickest of " << kShutdowns << " shutdowns";
}

TEST(UiDialogLayer, StopWithATaskInFlightKeepsTheWorkerUntilItEnds) {
  CHost host;
  ASSERT_TRUE(host.Open());
  ASSERT_TRUE(host.StartTaskThread());
  HANDLE hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(host.Append(0, 0x7FF, 1, reinterpret_cast<LPARAM>(hRelease)));
  ASSERT_TRUE(host.Append(0, 0x900, 2, 0));
  Sleep(50);
  EXPECT_FALSE(host.TaskShutdown2());
  EXPECT_NE(host.TaskThreadHandle(), nullptr) << "the handle of a running worker was closed";
  EXPECT_TRUE(host.TaskThreadRunning());
  SetEvent(hRelease);
  // The worker finishes its task, runs the one queued before the stop, takes
  // the quit task and ends; a second stop then closes it.
  ASSERT_TRUE(PumpUntil([&] { return !host.TaskThreadRunning(); }));
  EXPECT_EQ(host.tasks, (std::vector<int>{1, 2}));
  EXPECT_TRUE(host.TaskShutdown());
  CloseHandle(hRelease);
}

TEST(UiDialogLayer, PlaceNearTrayByTaskbarSide) {
  struct {
    RECT rcWork;
    POINT expected;
  } const cases[] = {
      {{0, 0, 1280, 984}, {1280 - 503 - 5, 984 - 300 - 5}},     // bottom or right
      {{48, 0, 1280, 1024}, {48 + 5, 1024 - 300 - 5}},          // left
      {{0, 40, 1280, 1024}, {1280 - 503 - 5, 40 + 5}},          // top
      {{-1280, -20, 0, 1004}, {0, 0}},                          // neither
  };
  for (const auto& c : cases) {
    const POINT pt = CDialogLayer<CHost>::TrayPosition(c.rcWork, 503, 300);
    EXPECT_EQ(pt.x, c.expected.x);
    EXPECT_EQ(pt.y, c.expected.y);
  }
  CHost host;
  ASSERT_TRUE(host.Open());
  host.PlaceNearTray();
  RECT rcWork{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &rcWork, 0);
  const POINT pt = CDialogLayer<CHost>::TrayPosition(rcWork, 50, 40);
  RECT rc{};
  GetWindowRect(host.Handle(), &rc);
  EXPECT_EQ(rc.left, pt.x);
  EXPECT_EQ(rc.top, pt.y);
}

TEST(UiDialogLayer, PressAndReleaseOnOneElementClicks) {
  CHost host;
  ASSERT_TRUE(host.Open());
  auto* pLayer = new CLayer(&host, 1, 0, 0, 50, 40, host.m_hRefDC);
  host.AddChild(pLayer);
  auto* pPage = new zimo::test::CRecordingPage(pLayer, 10, 0, 0, 50, 40, host.m_hRefDC);
  pLayer->AddPage(pPage, 0);
  auto* pA = new CButtonCtrl(pPage, 21, 0, 0, 20, 20, host.m_hRefDC);
  pPage->AddControl(pA, nullptr);
  auto* pB = new CButtonCtrl(pPage, 22, 25, 0, 20, 20, host.m_hRefDC);
  pPage->AddControl(pB, nullptr);
  auto clicks = [&] {
    int n = 0;
    for (const auto& m : pPage->Notifications()) {
      if (HIWORD(m.wParam) == UI_BN_CLICKED && (LOWORD(m.wParam) == 21 || LOWORD(m.wParam) == 22)) ++n;
    }
    return n;
  };
  host.OnLButtonDownMsg(MK_LBUTTON, zimo::test::Pt(5, 5));
  host.OnLButtonUpMsg(0, zimo::test::Pt(30, 5));
  EXPECT_EQ(clicks(), 0);
  host.OnLButtonDownMsg(MK_LBUTTON, zimo::test::Pt(5, 5));
  host.OnLButtonUpMsg(0, zimo::test::Pt(6, 6));
  EXPECT_EQ(clicks(), 1);
}

}  // namespace
