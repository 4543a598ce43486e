// Window utilities under Wine: the parent process id of this process and of a
// child, the owner-window search with windows of two processes, the liveness
// check with a window whose thread answers and one whose thread is blocked,
// and the message filter.
//
// The second process is this same program, started again with a gtest filter
// that selects the worker test and an environment variable that tells it
// what to do.
#include <zimo/WindowUtil.h>
#include <zimo/test/MessagePump.h>
#include <zimo/test/TraceCapture.h>
#include <zimo/test/WorkerProcess.h>

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using zimo::test::PumpUntilSignalled;

using zimo::window::CWindowTree;
using zimo::window::EOwnerMethod;
using zimo::window::SOwnerQuery;
using zimo::window::SWindowNode;

constexpr char kWorkerVariable[] = "ZIMO_WINDOW_WORKER";
constexpr wchar_t kClassName[] = L"ZimoWindowUtilTest";
// Generous bounds for waits on other processes and threads; nothing is timed.
constexpr DWORD kWorkerWaitMs = 120000;
constexpr DWORD kThreadWaitMs = 30000;

// ---------------------------------------------------------------- helpers

void RegisterTestClass() {
  // A function-local static is initialised once even when two threads arrive together, as the main
  // thread and a window thread may. A second RegisterClassW with the same name in this process
  // would fail.
  static const ATOM atom = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    return RegisterClassW(&wc);
  }();
  (void)atom;
}

// A top-level window, or a child of hParent. Children do not notify their
// parent, which may live on a thread that is not pumping.
HWND MakeWindow(HWND hParent, bool bVisible) {
  RegisterTestClass();
  const DWORD dwStyle = (hParent != nullptr ? WS_CHILD : WS_OVERLAPPEDWINDOW) | (bVisible ? WS_VISIBLE : 0);
  const DWORD dwExStyle = hParent != nullptr ? WS_EX_NOPARENTNOTIFY : 0;
  // Null on failure, so callers check it. The window belongs to the calling thread: only that
  // thread can destroy it, and only that thread dispatches its messages.
  return CreateWindowExW(dwExStyle, kClassName, L"window-util test", dwStyle, 0, 0, 120, 80, hParent, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

// Hex without a prefix, the form HandleFromText reads back: handle 0x1A0B2 becomes "1a0b2".
// Sixteen digits and the NUL fit well within the buffer.
std::string HandleText(const void* pv) {
  char sz[32] = {};
  std::snprintf(sz, sizeof(sz), "%llx", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(pv)));
  return sz;
}
// Window handles mean the same window in every process of the desktop, so the number alone can
// travel in the job. Text that is no hex number gives a null handle, which RunOrderWorker's
// IsWindow check rejects.
HWND HandleFromText(const std::string& str) {
  return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(std::strtoull(str.c_str(), nullptr, 16)));
}

// Owns both handles and closes them at the end of its scope; closing them does not end the
// process. Pass it by reference or pointer, since a copy would close the same handles again.
struct SProcess {
  HANDLE hProcess = nullptr;
  HANDLE hThread = nullptr;
  DWORD dwProcessId = 0;
  ~SProcess() {
    if (hThread != nullptr) CloseHandle(hThread);
    if (hProcess != nullptr) CloseHandle(hProcess);
  }
};

// Starts this program as a worker with the given job.
bool StartWorker(const std::string& strJob, DWORD dwFlags, SProcess* pProcess) {
  PROCESS_INFORMATION pi{};
  const bool bStarted = zimo::test::StartWorkerProcess(kWorkerVariable, strJob, "WindowWorker.Run", dwFlags, &pi);
  // Nothing has been written to pProcess yet, so its destructor finds only nulls and closes
  // nothing.
  if (!bStarted) return false;
  pProcess->hProcess = pi.hProcess;
  pProcess->hThread = pi.hThread;
  pProcess->dwProcessId = pi.dwProcessId;
  return true;
}

// The worker's exit code after it ended (pumping this thread meanwhile), or
// a marker when it did not end within the bound.
DWORD FinishWorker(const SProcess& process) {
  // The "order" worker makes a child of this thread's window and brings that window to the front.
  // Both can send messages to this thread, so it has to dispatch them while it waits.
  if (!PumpUntilSignalled(process.hProcess, kWorkerWaitMs)) {
    TerminateProcess(process.hProcess, 99);
    // TerminateProcess only starts the ending, hence a second, bounded wait. The caller sees the
    // marker below, not the 99.
    WaitForSingleObject(process.hProcess, kThreadWaitMs);
    return 0xDEADu;
  }
  // Preset to the marker, so that a failing GetExitCodeProcess is not taken for exit code 0, which
  // means that the worker passed.
  DWORD dwExit = 0xDEADu;
  GetExitCodeProcess(process.hProcess, &dwExit);
  return dwExit;
}

// A second source for the parent id, to compare with GetParentProcessId. No snapshot or no such
// process gives 0xFFFFFFFF, not the 0 that GetParentProcessId gives for an unknown process, so two
// failures cannot look like agreement.
DWORD ToolhelpParentOf(DWORD dwProcessId) {
  const HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (hSnapshot == INVALID_HANDLE_VALUE) return 0xFFFFFFFFu;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  DWORD dwParent = 0xFFFFFFFFu;
  for (BOOL b = Process32FirstW(hSnapshot, &entry); b; b = Process32NextW(hSnapshot, &entry)) {
    if (entry.th32ProcessID == dwProcessId) dwParent = entry.th32ParentProcessID;
  }
  CloseHandle(hSnapshot);
  return dwParent;
}

// ---------------------------------------------------------------- the worker

// What the owner search found at each stage of the preference-order worker.
struct SOrderStages {
  HWND hParentProcessChild = nullptr;  // method 1's window
  HWND hOtherThreadChild = nullptr;    // method 2's window
  HWND hTopLevel = nullptr;            // method 3's window
  HWND hForeground = nullptr;          // the foreground window seen before the last search
  // Entry i is the result after i candidates were taken away: entry 0 with all three present,
  // entry 3 with none left.
  HWND rgFound[4] = {};
};

// Handed by address to OrderStagesThread, which takes the two parent windows from it and writes
// its results through pStages.
struct SOrderJob {
  HWND hParentWindow;   // the first process's window
  HWND hMainThreadTop;  // made by this process's main thread
  SOrderStages* pStages;
};

// Runs on a worker thread: makes the candidate windows of every method, then
// takes them away one by one, searching after each step.
DWORD WINAPI OrderStagesThread(LPVOID pv) {
  auto* pJob = static_cast<SOrderJob*>(pv);
  SOrderStages& s = *pJob->pStages;
  // Hidden is enough here, as methods 1 and 2 do not ask for visibility. This child hangs under a
  // window of the process that started the worker, the next one under a window of this process's
  // other thread.
  s.hParentProcessChild = MakeWindow(pJob->hParentWindow, false);
  s.hOtherThreadChild = MakeWindow(pJob->hMainThreadTop, false);
  // Has to be visible, because method 3 passes over hidden top-level windows.
  s.hTopLevel = MakeWindow(nullptr, true);
  s.rgFound[0] = GetOwnerWindow();
  // The candidates go in order of preference. Taking away a less preferred one first would not
  // change the result and so would prove nothing about the order.
  DestroyWindow(s.hParentProcessChild);
  s.rgFound[1] = GetOwnerWindow();
  DestroyWindow(s.hOtherThreadChild);
  s.rgFound[2] = GetOwnerWindow();
  // What is left of this process is the main thread's window. It is hidden and has no child any
  // more, so neither method 2 nor method 3 accepts it.
  DestroyWindow(s.hTopLevel);
  // Nothing of this process fits any more: the window in front is the
  // answer, though it belongs to the first process.
  SetForegroundWindow(pJob->hParentWindow);
  // Kept apart from the search result, so that a window that could not be brought to the front is
  // told from a search that went wrong.
  s.hForeground = GetForegroundWindow();
  s.rgFound[3] = GetOwnerWindow();
  return 0;
}

// Runs on the worker's main thread. A failed check makes the test program exit with a nonzero
// code, and that code is all the first process learns through FinishWorker.
void RunOrderWorker(const std::string& strArgument) {
  SOrderStages stages;
  // The top window is made here and not in OrderStagesThread, because method 2 needs a parent
  // window whose thread is not the searching one.
  SOrderJob job{HandleFromText(strArgument), MakeWindow(nullptr, false), &stages};
  ASSERT_TRUE(IsWindow(job.hParentWindow));
  ASSERT_NE(job.hMainThreadTop, nullptr);
  const HANDLE hThread = CreateThread(nullptr, 0, OrderStagesThread, &job, 0, nullptr);
  ASSERT_NE(hThread, nullptr);
  // This thread owns the parent of one of the candidate windows, so it keeps dispatching messages
  // while the other thread makes and destroys them.
  const bool bEnded = PumpUntilSignalled(hThread, kWorkerWaitMs);
  CloseHandle(hThread);
  // Done before the assertions, which return from this function when they fail.
  DestroyWindow(job.hMainThreadTop);
  ASSERT_TRUE(bEnded);
  // These come before the comparisons: if a window could not be made and the search also found
  // nothing, null would equal null and the stage would pass.
  ASSERT_NE(stages.hParentProcessChild, nullptr);
  ASSERT_NE(stages.hOtherThreadChild, nullptr);
  ASSERT_NE(stages.hTopLevel, nullptr);
  EXPECT_EQ(stages.rgFound[0], stages.hParentProcessChild) << "method 1: the child of the parent process's window";
  EXPECT_EQ(stages.rgFound[1], stages.hOtherThreadChild) << "method 2: the child of the main thread's window";
  EXPECT_EQ(stages.rgFound[2], stages.hTopLevel) << "method 3: this thread's visible top-level window";
  EXPECT_EQ(stages.hForeground, job.hParentWindow) << "the first process's window could not be put in front";
  EXPECT_EQ(stages.rgFound[3], stages.hForeground) << "the foreground window last";
}

// The worker test: skipped unless this process was started as a worker.
TEST(WindowWorker, Run) {
  const char* pszJob = std::getenv(kWorkerVariable);
  if (pszJob == nullptr) GTEST_SKIP() << "runs only as a worker process";
  const std::string strJob(pszJob);
  // Splits at the first colon: "order:1a0b2" gives mode "order" and argument "1a0b2". A job
  // without a colon fails here, while an empty argument gets through to the mode.
  const size_t nColon = strJob.find(':');
  ASSERT_NE(nColon, std::string::npos);
  const std::string strMode = strJob.substr(0, nColon);
  const std::string strArgument = strJob.substr(nColon + 1);
  if (strMode == "parent") {
    // The argument is the starter's process id in decimal, as std::to_string wrote it.
    EXPECT_EQ(GetParentProcessId(GetCurrentProcessId()), std::strtoul(strArgument.c_str(), nullptr, 10));
  } else if (strMode == "order") {
    RunOrderWorker(strArgument);
  } else {
    // A mistyped mode has to fail: a worker that did nothing would exit with 0 and pass for a
    // success.
    FAIL() << "unknown worker job " << strJob;
  }
}

// ---------------------------------------------------------------- parent process

TEST(GetParentProcessIdTest, ThisProcessAgreesWithTheProcessList) {
  EXPECT_EQ(GetParentProcessId(GetCurrentProcessId()), ToolhelpParentOf(GetCurrentProcessId()));
}

TEST(GetParentProcessIdTest, ChildProcessSeesThisProcessAsItsParent) {
  SProcess child;
  // Suspended, so that it is still there when it is asked about.
  ASSERT_TRUE(StartWorker("parent:" + std::to_string(GetCurrentProcessId()), CREATE_SUSPENDED, &child));
  EXPECT_EQ(GetParentProcessId(child.dwProcessId), GetCurrentProcessId());
  // Without this the worker would never run, and FinishWorker would wait out its whole bound and
  // return the marker.
  ResumeThread(child.hThread);
  EXPECT_EQ(FinishWorker(child), 0u) << "the child's own view of its parent differs";
}

// Windows does not let OpenProcess open id 0, and the other id is far above those normally given
// out. Both have to end in 0 and not in some leftover value.
TEST(GetParentProcessIdTest, UnknownProcessGivesZero) {
  for (const DWORD dwProcessId : {0u, 0xFFFFFFF0u}) {
    EXPECT_EQ(GetParentProcessId(dwProcessId), 0u) << dwProcessId;
  }
}

// ---------------------------------------------------------------- owner window

// A window of this process owns children made by another process, by another
// thread of that process and a visible top-level window of the searching
// thread: the search prefers them in that order, then the foreground window.
TEST(GetOwnerWindowTest, PreferenceOrderWithWindowsOfTwoProcesses) {
  // Visible, so that it can become the foreground window.
  const HWND hParentWindow = MakeWindow(nullptr, true);
  ASSERT_NE(hParentWindow, nullptr);
  SProcess worker;
  // The worker gets the window as hex text and makes its first candidate a child of it, which is
  // what puts windows of two processes into one tree.
  ASSERT_TRUE(StartWorker("order:" + HandleText(hParentWindow), 0, &worker));
  EXPECT_EQ(FinishWorker(worker), 0u) << "the worker's search went another way (see its output above)";
  DestroyWindow(hParentWindow);
}

// The desktop's tree as GetOwnerWindow builds it: children under their
// parents, in the order the enumeration gives them.
TEST(GetOwnerWindowTest, DesktopTreeHoldsNestedChildren) {
  const HWND hTop = MakeWindow(nullptr, false);
  const HWND hChild = MakeWindow(hTop, false);
  const HWND hGrandChild = MakeWindow(hChild, false);
  ASSERT_NE(hGrandChild, nullptr);

  CWindowTree tree;
  tree.BuildFromDesktop();
  ASSERT_NE(tree.Root(), nullptr);
  // The root stands for no real window and has process id 0. The hand-made cases without a parent
  // process id rely on that 0 to match the root.
  EXPECT_EQ(tree.Root()->hWnd, nullptr);
  EXPECT_EQ(tree.Root()->dwProcessId, 0u);
  // The top-level windows of other programs are children of the root too, so the test walks the
  // siblings until it meets its own.
  const SWindowNode* pTop = tree.Root()->pFirstChild;
  while (pTop != nullptr && pTop->hWnd != hTop) pTop = pTop->pNextSibling;
  ASSERT_NE(pTop, nullptr) << "the top-level window is a child of the root";
  EXPECT_EQ(pTop->dwProcessId, GetCurrentProcessId());
  EXPECT_EQ(pTop->dwThreadId, GetCurrentThreadId());
  ASSERT_NE(pTop->pFirstChild, nullptr);
  EXPECT_EQ(pTop->pFirstChild->hWnd, hChild);
  // A grandchild listed flat under hTop would show up here as a sibling of hChild.
  EXPECT_EQ(pTop->pFirstChild->pNextSibling, nullptr);
  ASSERT_NE(pTop->pFirstChild->pFirstChild, nullptr);
  EXPECT_EQ(pTop->pFirstChild->pFirstChild->hWnd, hGrandChild);
  // Destroys the child and the grandchild with it.
  DestroyWindow(hTop);
}

// ---- the search over trees made by hand

constexpr DWORD kSelf = 100;
// Made-up ids. kSelf and kThread are the searching process and thread in each query, kParent is
// the parent process id except where a case passes 0, and kOther never appears in a query.
constexpr DWORD kParent = 50;
constexpr DWORD kOther = 70;
constexpr DWORD kThread = 11;
constexpr DWORD kOtherThread = 12;

// One call of AddChild. The list {-1, 0x20}, {0, 0x21}, {0, 0x22} gives 0x20 under the root with
// the children 0x21 and 0x22, in that order.
struct SNodeSpec {
  int nParent;  // index of an earlier node, -1 for the root
  ULONG_PTR uWnd;
  DWORD dwProcessId;
  DWORD dwThreadId;
  bool bVisible;
};

// A uForeground of 0 means that there is no foreground window, and a uExpected of 0 that the
// search returns null.
struct SSearchCase {
  const char* pszName;
  std::vector<SNodeSpec> nodes;
  DWORD dwParentProcessId;
  ULONG_PTR uForeground;
  ULONG_PTR uExpected;
  EOwnerMethod expected;
};

// The visibility callback takes only a window handle, so the case's set reaches it through this
// pointer, which has to be set before the search starts.
std::set<HWND>* g_pVisible = nullptr;
BOOL WINAPI FakeIsVisible(HWND hWnd) { return g_pVisible->count(hWnd) != 0 ? TRUE : FALSE; }

// Makes a handle from a plain number. No window stands behind it, which is why the query needs
// FakeIsVisible in place of the system's check.
HWND H(ULONG_PTR u) { return reinterpret_cast<HWND>(u); }

TEST(GetOwnerWindowTest, SearchFollowsThePreferences) {
  // Two cases traced: with 0x20 of kParent, its first child 0x21 is not ours, so 0x22 is never
  // considered and foreground 0x99 is the answer. With parent id 0, the root's own process id 0
  // matches and its first child 0x10 is ours, so method 1 returns 0x10 though it is hidden and of
  // another thread.
  const std::vector<SSearchCase> cases = {
      {"method 1 finds the parent process's first child of ours, invisible or not",
       {{-1, 0x10, kOther, 1, true}, {-1, 0x20, kParent, 5, false}, {1, 0x21, kSelf, kThread, false}},
       kParent, 0x99, 0x21, EOwnerMethod::ParentProcess},
      {"method 1 compares only the first child",
       {{-1, 0x20, kParent, 5, false}, {0, 0x21, kParent, 5, false}, {0, 0x22, kSelf, kThread, false}},
       kParent, 0x99, 0x99, EOwnerMethod::Foreground},
      {"method 1 reaches deeper nodes in pre-order before later siblings",
       {{-1, 0x20, kOther, 5, false},
        {0, 0x21, kParent, 6, false},
        {1, 0x22, kSelf, kThread, false},
        {-1, 0x30, kParent, 7, false},
        {3, 0x31, kSelf, kThread, false}},
       kParent, 0, 0x22, EOwnerMethod::ParentProcess},
      {"method 1 wins over method 2 and 3",
       {{-1, 0x10, kSelf, kThread, true},
        {-1, 0x20, kSelf, kOtherThread, false},
        {1, 0x21, kSelf, kThread, false},
        {-1, 0x30, kParent, 5, false},
        {3, 0x31, kSelf, kOtherThread, false}},
       kParent, 0, 0x31, EOwnerMethod::ParentProcess},
      {"method 2 finds our child under another thread's window",
       {{-1, 0x10, kSelf, kThread, true}, {-1, 0x20, kSelf, kOtherThread, false}, {1, 0x21, kSelf, kThread, false}},
       kParent, 0, 0x21, EOwnerMethod::OtherThread},
      {"method 2 needs another thread for the node",
       {{-1, 0x20, kSelf, kThread, false}, {0, 0x21, kSelf, kThread, false}}, kParent, 0, 0, EOwnerMethod::None},
      {"method 2 needs this thread for the child",
       {{-1, 0x20, kSelf, kOtherThread, false}, {0, 0x21, kSelf, kOtherThread, false}}, kParent, 0x99, 0x99,
       EOwnerMethod::Foreground},
      {"method 3 takes the first visible top-level window of this thread",
       {{-1, 0x10, kSelf, kThread, false},
        {-1, 0x11, kSelf, kOtherThread, true},
        {-1, 0x12, kOther, kThread, true},
        {-1, 0x13, kSelf, kThread, true},
        {-1, 0x14, kSelf, kThread, true}},
       kParent, 0x99, 0x13, EOwnerMethod::TopLevel},
      {"method 3 ignores visible children", {{-1, 0x10, kOther, 1, false}, {0, 0x11, kSelf, kThread, true}}, kParent,
       0x99, 0x99, EOwnerMethod::Foreground},
      {"nothing fits: the foreground window, even of another process", {{-1, 0x10, kOther, 1, true}}, kParent, 0x77,
       0x77, EOwnerMethod::Foreground},
      {"nothing fits and no foreground window: null", {{-1, 0x10, kOther, 1, true}}, kParent, 0, 0,
       EOwnerMethod::None},
      {"no parent process id: the root matches when the first top-level window is ours",
       {{-1, 0x10, kSelf, kOtherThread, false}, {-1, 0x20, kSelf, kThread, true}}, 0, 0x99, 0x10,
       EOwnerMethod::ParentProcess},
      {"no parent process id and another process's window first: no root match",
       {{-1, 0x10, kOther, 1, false}, {-1, 0x20, kSelf, kThread, true}}, 0, 0x99, 0x20, EOwnerMethod::TopLevel},
  };
  for (const SSearchCase& c : cases) {
    CWindowTree tree;
    std::vector<SWindowNode*> nodes;
    std::set<HWND> visible;
    for (const SNodeSpec& spec : c.nodes) {
      // A node can only name a parent listed before it; at() throws for an index that has not been
      // added yet.
      SWindowNode* pParent = spec.nParent < 0 ? tree.Root() : nodes.at(spec.nParent);
      nodes.push_back(tree.AddChild(pParent, H(spec.uWnd), spec.dwProcessId, spec.dwThreadId));
      ASSERT_NE(nodes.back(), nullptr);
      if (spec.bVisible) visible.insert(H(spec.uWnd));
    }
    g_pVisible = &visible;
    SOwnerQuery query;
    query.dwProcessId = kSelf;
    query.dwThreadId = kThread;
    query.dwParentProcessId = c.dwParentProcessId;
    query.hForeground = H(c.uForeground);
    query.pfnIsVisible = FakeIsVisible;
    // Starts as a value that the None cases do not expect, so a search that finds nothing and
    // leaves the method unwritten fails there.
    EOwnerMethod method = EOwnerMethod::ParentProcess;
    EXPECT_EQ(zimo::window::SearchOwnerWindow(tree, query, &method), H(c.uExpected)) << c.pszName;
    EXPECT_EQ(method, c.expected) << c.pszName;
    // The set is local to this round, so the pointer is cleared before the set goes away.
    g_pVisible = nullptr;
  }
}

// The tree is 1 with the children 2 and 3, and 4 below 2. That is enough to tell the order of
// siblings, a deeper find and the limits of FindBelow apart.
TEST(GetOwnerWindowTest, TreeKeepsChildrenInOrderAndFindsBelowOnly) {
  CWindowTree tree;
  SWindowNode* pTop = tree.AddChild(tree.Root(), H(1), 1, 1);
  SWindowNode* pA = tree.AddChild(pTop, H(2), 1, 1);
  SWindowNode* pB = tree.AddChild(pTop, H(3), 1, 1);
  SWindowNode* pA1 = tree.AddChild(pA, H(4), 1, 1);
  ASSERT_NE(pA1, nullptr);
  EXPECT_EQ(pTop->pFirstChild, pA);
  EXPECT_EQ(pA->pNextSibling, pB);
  EXPECT_EQ(CWindowTree::FindBelow(pTop, H(4)), pA1);
  EXPECT_EQ(CWindowTree::FindBelow(pTop, H(3)), pB);
  EXPECT_EQ(CWindowTree::FindBelow(pTop, H(1)), nullptr) << "the top node itself is not searched";
  EXPECT_EQ(CWindowTree::FindBelow(pA, H(3)), nullptr) << "siblings of the top node are not searched";
  EXPECT_EQ(tree.AddChild(nullptr, H(5), 1, 1), nullptr);
}

// ---------------------------------------------------------------- liveness

struct SWindowThread {
  // Both events are manual-reset and start unset. Once set they stay set, so it does not matter
  // whether the other side is already waiting.
  HANDLE hReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool bPump = false;
  // Written by the thread before it sets hReady and read by the test after the constructor's wait,
  // so it needs no lock.
  HWND hWnd = nullptr;
  HANDLE hThread = nullptr;

  static DWORD WINAPI Main(LPVOID pv) {
    auto* p = static_cast<SWindowThread*>(pv);
    p->hWnd = MakeWindow(nullptr, false);
    // Set even if the window could not be made; the test then finds hWnd null and stops at its
    // assertion.
    SetEvent(p->hReady);
    if (p->bPump) {
      PumpUntilSignalled(p->hRelease, kWorkerWaitMs);
    } else {
      // Blocked: no message is dispatched until released.
      WaitForSingleObject(p->hRelease, kWorkerWaitMs);
    }
    // Has to happen on this thread, since DestroyWindow refuses a window made by another one.
    DestroyWindow(p->hWnd);
    return 0;
  }
  explicit SWindowThread(bool bPumping) : bPump(bPumping) {
    // Started in the constructor's body, when all fields have their values, because the thread
    // reads bPump and the events through this pointer.
    hThread = CreateThread(nullptr, 0, Main, this, 0, nullptr);
    if (hThread != nullptr) WaitForSingleObject(hReady, kThreadWaitMs);
  }
  ~SWindowThread() {
    // Comes before the wait for the thread, which otherwise would stay in its own wait until that
    // ran out.
    SetEvent(hRelease);
    if (hThread != nullptr) {
      // A blocked thread may get the queued liveness message once released.
      WaitForSingleObject(hThread, kThreadWaitMs);
      CloseHandle(hThread);
    }
    // The events are closed only after the wait for the thread, because it uses hRelease until it
    // is let go.
    CloseHandle(hRelease);
    CloseHandle(hReady);
  }
};

TEST(CheckIfSpecifiedWindowCanBeParentWindowTest, WindowWhoseThreadAnswers) {
  const HWND hOwn = MakeWindow(nullptr, false);
  ASSERT_NE(hOwn, nullptr);
  // Windows hands a message sent within one thread straight to the window procedure, so this case
  // needs no pump.
  EXPECT_EQ(CheckIfSpecifiedWindowCanBeParentWindow(hOwn), TRUE) << "a window of the calling thread";
  DestroyWindow(hOwn);

  SWindowThread pumping(true);
  ASSERT_NE(pumping.hWnd, nullptr);
  EXPECT_EQ(CheckIfSpecifiedWindowCanBeParentWindow(pumping.hWnd), TRUE) << "a window of a pumping thread";
}

TEST(CheckIfSpecifiedWindowCanBeParentWindowTest, WindowWhoseThreadIsBlocked) {
  SWindowThread blocked(false);
  // Makes sure that the FALSE below comes from the blocked thread and not from a null handle.
  ASSERT_NE(blocked.hWnd, nullptr);
  EXPECT_EQ(CheckIfSpecifiedWindowCanBeParentWindow(blocked.hWnd), FALSE);
}

TEST(CheckIfSpecifiedWindowCanBeParentWindowTest, NullOrDestroyedWindow) {
  EXPECT_EQ(CheckIfSpecifiedWindowCanBeParentWindow(nullptr), FALSE);
  const HWND hGone = MakeWindow(nullptr, false);
  ASSERT_NE(hGone, nullptr);
  DestroyWindow(hGone);
  // The handle is not null but no longer names a window, so a check for null alone would not be
  // enough.
  EXPECT_EQ(CheckIfSpecifiedWindowCanBeParentWindow(hGone), FALSE);
}

// ---------------------------------------------------------------- message filter

std::vector<std::pair<UINT, DWORD>> g_filterCalls;
// Has the shape of the system's filter function. It records a call before it decides, so a refused
// message is listed too.
BOOL WINAPI RecordFilter(UINT uMessage, DWORD dwFlag) {
  g_filterCalls.emplace_back(uMessage, dwFlag);
  // Refuses one message: that is only traced, the result stays 0.
  if (uMessage == WM_DEVICECHANGE) {
    // This error, number 5, is what the trace test expects to see behind the result 0.
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

TEST(ChangeUserMsgFilterTest, SucceedsUnderThisSystem) {
  // The list of messages ends at the 0, so 0 itself cannot be passed as a message.
  EXPECT_EQ(ChangeUserMsgFilter(WM_COPYDATA, WM_DEVICECHANGE, 0u), S_OK);
  EXPECT_EQ(ChangeUserMsgFilter(0u), S_OK) << "an empty list";
}

TEST(ChangeUserMsgFilterTest, AddsEachMessageOnNewSystemsOnly) {
  // The message that RecordFilter refuses stands in the middle, so the test also shows that the
  // third is still added and the result stays S_OK.
  const std::vector<UINT> messages = {WM_COPYDATA, WM_DEVICECHANGE, WM_USER + 7};

  g_filterCalls.clear();
  EXPECT_EQ(zimo::window::ChangeUserMsgFilterFor(5, messages, RecordFilter), S_OK);
  EXPECT_TRUE(g_filterCalls.empty()) << "systems before major version 6 have no filter";

  // The list is global and other tests add to it, so each check starts by emptying it.
  g_filterCalls.clear();
  EXPECT_EQ(zimo::window::ChangeUserMsgFilterFor(6, messages, RecordFilter), S_OK);
  // Has to stop the test on a mismatch, since the loop below indexes the recorded calls by the
  // length of messages.
  ASSERT_EQ(g_filterCalls.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(g_filterCalls[i].first, messages[i]);
    EXPECT_EQ(g_filterCalls[i].second, 1u) << "added, not removed";
  }

  EXPECT_EQ(zimo::window::ChangeUserMsgFilterFor(10, messages), S_OK) << "with the system's own filter function";
}

// ---------------------------------------------------------------- trace lines

// "[pid:tid:U] [function] text" as this thread writes it.
std::wstring Line(const std::wstring& strFunction, const std::wstring& strText) {
  // For process 120 and thread 124, Line(L"GetOwnerWindow", L"x") gives "[120:124:U]
  // [GetOwnerWindow] x". It has to be called on the thread that wrote the trace line.
  return L"[" + std::to_wstring(GetCurrentProcessId()) + L":" + std::to_wstring(GetCurrentThreadId()) + L":U] [" +
         strFunction + L"] " + strText;
}

TEST(WindowUtilTrace, DecisionsAndOutcomesAreTraced) {
  zimo::test::CTraceCapture capture;
  const DWORD dwParent = GetParentProcessId(GetCurrentProcessId());
  EXPECT_TRUE(capture.HasText(Line(L"GetParentProcessId", L"<NtQueryInformationProcess> SUCCESS")));
  EXPECT_EQ(GetParentProcessId(0), 0u);
  // Only the start of the code is compared: 0x8007 opens every HRESULT made from a Win32 error,
  // and the error itself is left open.
  EXPECT_TRUE(capture.HasLine({L"[GetParentProcessId] <OpenProcess> FAILURE (0x8007"}));

  GetOwnerWindow();
  EXPECT_TRUE(capture.HasLine({L">>> GetOwnerWindow"}));
  EXPECT_TRUE(capture.HasLine({L"<<< GetOwnerWindow"}));
  EXPECT_TRUE(capture.HasText(Line(L"GetOwnerWindow", L"Parent process ID: " + std::to_wstring(dwParent))));
  EXPECT_TRUE(capture.HasText(Line(L"GetOwnerWindow", L"Search owner window using method 1")));

  EXPECT_EQ(CheckIfSpecifiedWindowCanBeParentWindow(nullptr), FALSE);
  EXPECT_TRUE(capture.HasText(Line(L"CheckIfSpecifiedWindowCanBeParentWindow",
                                   L"Because the window's message loop is not working properly, it cannot be the "
                                   L"parent window")));

  const std::vector<UINT> messages = {WM_COPYDATA, WM_DEVICECHANGE};
  zimo::window::ChangeUserMsgFilterFor(5, messages, RecordFilter);
  EXPECT_TRUE(capture.HasText(Line(L"ChangeUserMsgFilter", L"Doesn't need change message filter")));
  zimo::window::ChangeUserMsgFilterFor(6, messages, RecordFilter);
  EXPECT_TRUE(capture.HasText(Line(L"ChangeUserMsgFilter", L"ChangeWindowMessageFilter: 0 (5)")))
      << "a refused message is traced with its error";
  // The number in brackets is left open, because RecordFilter sets no error when it accepts a
  // message.
  EXPECT_TRUE(capture.HasLine({L"[ChangeUserMsgFilter] ChangeWindowMessageFilter: 1 ("}));
  ChangeUserMsgFilter(WM_COPYDATA, 0u);
  // Matched only up to the label, as the version depends on the system the test runs on.
  EXPECT_TRUE(capture.HasLine({L"[ChangeUserMsgFilter] OS version: "}));
}

}  // namespace
