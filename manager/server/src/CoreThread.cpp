// The core thread: token work and the release of ended processes' objects,
// under the device lock, with the dialogs they show.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPTrace.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cwchar>

#include "ServerInternal.h"

namespace zimo::server {
namespace {

// Only dialogs: the thread's other windows (the system's own among them)
// stay for the next client.
BOOL CALLBACK CloseWorkerDialog(HWND hWnd, LPARAM) {
  wchar_t szClass[16] = {};
  GetClassNameW(hWnd, szClass, static_cast<int>(std::size(szClass)));
  if (std::wcscmp(szClass, L"#32770") == 0) PostMessageW(hWnd, WM_CLOSE, 0, kDialogCancelled);
  return TRUE;
}

// Runs on the core thread, from the modal loop of a dialog it shows for a
// delegated call (nothing else takes its messages). The dialog keeps the
// device lock, and the token work of every other client waits for it
// (and gives up at the bound): one left up for a client that has ended is
// closed as cancelled at once.
VOID CALLBACK CloseDialogOfEndedPeer(HWND, UINT, UINT_PTR, DWORD) {
  const HANDLE hProcess = g_server.hServedProcess;
  if (hProcess == nullptr || WaitForSingleObject(hProcess, 0) != WAIT_OBJECT_0) return;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CryptCoreThread", L"The client of the dialog has ended: cancelled");
  EnumThreadWindows(GetCurrentThreadId(), CloseWorkerDialog, 0);
}

// The core thread's dialogs: while one is up for its job (a PIN asked of a
// person, who may never answer) the job waits for that person, not for
// the dispatcher or the provider core, so the core lock is left for the
// call that shows the dialog, and the worker serves requests that need no
// token meanwhile. The provider core tells of the call itself, from before
// it to its return, whatever became of the window (one turned down at its
// making never reports its end): the lock is always back before the core
// goes on. What the dialog's page uses (the token's handle, the
// configuration) is no part of what those requests touch: the object
// table and the container, key and hash registries. Its time is not
// charged to the job's process: the worker's time went to others.
class CCoreDialogWatch final : public ICSPDialogWatch {
 public:
  void DialogShowing() override {
    if (g_server.core.DialogsUp() == 0) {
      QueryPerformanceCounter(&g_server.qpcDialogSince);
      // Token work waits for the lock this call keeps as for a lock held
      // elsewhere: at most the bound, the turns' clock standing.
      ULONGLONG ullNone = 0;
      g_server.ullLockBusySince.compare_exchange_strong(ullNone, GetTickCount64());
    }
    g_server.core.DialogShowing();
  }
  void DialogEnded() override {
    if (!g_server.core.DialogEnded()) return;
    EndLockWait();
    LARGE_INTEGER qpcNow{};
    QueryPerformanceCounter(&qpcNow);
    g_server.ullDialogMicros += Microseconds(g_server.qpcDialogSince, qpcNow);
  }
};

// Waits for the device lock for the core thread's job: until it has it,
// the stop comes, or (for a request) the bound passes, counted from the
// request's first byte or from when the lock was found held, whichever is
// later. Nothing else ends the wait: it is the server's one place in the
// lock's queue, kept while the worker serves other requests (each wake of
// a wait for the lock puts the waiter at the end of the queue again, and
// callers in direct mode that queue one behind the other, each holding the
// lock a while, then kept the server from ever reaching the front).
EJobEnd TakeDeviceLock(const CoreJob& job, bool* pbHeld) {
  *pbHeld = false;
  if (g_server.hDeviceLock == nullptr) return EJobEnd::Served;
  DWORD dwWait = WaitForSingleObject(g_server.hDeviceLock, 0);
  if (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_ABANDONED) {
    ULONGLONG ullNone = 0;
    g_server.ullLockBusySince.compare_exchange_strong(ullNone, GetTickCount64());
    const ULONGLONG ullDue =
        job.bRelease ? kNever : std::max(job.turns.ullFirstByte, g_server.ullLockBusySince.load()) + kRequestLockWaitMs;
    const ULONGLONG ullNow = GetTickCount64();
    const DWORD dwTimeout = ullDue == kNever ? INFINITE : ullDue > ullNow ? static_cast<DWORD>(ullDue - ullNow) : 0;
    HANDLE rgWait[] = {g_server.hDeviceLock, g_server.hTerminate};
    dwWait = WaitForMultipleObjects(2, rgWait, FALSE, dwTimeout);
    if (dwWait == WAIT_OBJECT_0 + 1) return EJobEnd::Stopped;
    // Timed out, the lock is still another's: other token work waits on,
    // on the same clock.
    if (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_ABANDONED_0) return EJobEnd::TimedOut;
    EndLockWait();
  }
  *pbHeld = true;
  return EJobEnd::Served;
}

// The core thread's job, under the device lock: a request's turn, or an
// ended process's release.
void RunJob() {
  CoreJob& job = g_server.job;
  bool bHeld = false;
  job.eEnd = TakeDeviceLock(job, &bHeld);
  if (job.eEnd != EJobEnd::Served) {
    if (job.bRelease && job.eEnd == EJobEnd::Stopped) {
      // Released at the stop as the other processes' are: what it wipes
      // must not be left behind (the release waits for the lock itself).
      const CCoreLock lock;
      zimo::server::Dispatcher().ReleaseProcessObjects(job.dwPid);
      CloseHandle(job.hProcess);
      job.bReleaseDone = true;
    }
    return;
  }
  LARGE_INTEGER qpcStart{};
  LARGE_INTEGER qpcEnd{};
  g_server.core.lock();
  QueryPerformanceCounter(&qpcStart);
  g_server.ullDialogMicros = 0;
  g_server.hServedProcess = job.hProcess;
  if (job.bRelease) {
    // The handle is still held: the id names no other process yet. A slice
    // at a time: a process that ended holding thousands of objects is
    // released between turns, not in one hold of the lock.
    job.bReleaseDone = zimo::server::Dispatcher().ReleaseProcessObjects(job.dwPid, kReleaseSliceObjects);
  } else {
    job.served = zimo::server::Dispatcher().Serve(job.turns.uOp, job.turns.parsed, job.dwPid, &job.turns.progress);
  }
  g_server.hServedProcess = nullptr;
  QueryPerformanceCounter(&qpcEnd);
  g_server.core.unlock();
  if (bHeld) ReleaseMutex(g_server.hDeviceLock);
  if (job.bRelease && job.bReleaseDone) CloseHandle(job.hProcess);
  const std::uint64_t ullMicros = Microseconds(qpcStart, qpcEnd);
  job.ullMicros = ullMicros - std::min(ullMicros, g_server.ullDialogMicros);
}

}  // namespace

DWORD WINAPI CryptCoreThread(LPVOID) {
  static constexpr wchar_t kFn[] = L"CryptCoreThread";
  CSPTraceHelper scope(kFn);
  // Without it a dialog holds the worker up, as when one thread did all.
  CCoreDialogWatch dialogWatch;
  SetThreadDialogWatch(&dialogWatch);
  // A thread timer costs nothing while the thread waits on its events: it
  // is only looked at when a dialog's loop takes the thread's messages.
  const UINT_PTR uPeerTimer = SetTimer(nullptr, 0, kPeerCheckMs, &CloseDialogOfEndedPeer);
  if (uPeerTimer == 0) Fail(kFn, L"SetTimer (peer check)", Folded(GetLastError()));
  for (;;) {
    HANDLE rgWait[] = {g_server.hTerminate, g_server.hJobReady};
    if (WaitForMultipleObjects(2, rgWait, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
    RunJob();
    g_server.bJobDone = true;
    WakeWorker();
  }
  if (uPeerTimer != 0) KillTimer(nullptr, uPeerTimer);
  SetThreadDialogWatch(nullptr);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Terminate event is set. Exit");
  return 0;
}

// A dialog the core thread shows for a delegated call is closed as
// cancelled, so that the call ends and the core thread sees the stop.
BOOL CALLBACK CloseWorkerWindow(HWND hWnd, LPARAM) {
  PostMessageW(hWnd, WM_CLOSE, 0, kDialogCancelled);
  return TRUE;
}

}  // namespace zimo::server
