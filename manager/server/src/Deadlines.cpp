// The worker's clocks: the turns' clock, the deadlines of the slots and the
// ends of the watched processes.
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPTrace.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <vector>

#include "ServerInternal.h"

namespace zimo::server {
namespace {

// When an assigned slot without a reply going out falls due (kNever: not
// by that clock): its request still coming times out (from its first byte,
// whatever came after it); its token work stops waiting for the lock held
// by another process (the request served in turns, when there is one,
// comes first: the bytes read after it are the next one's, on their own
// clock, which is looked at once the one before is answered when that one
// is with the core thread; a request with the core thread waits there, on
// the same clock); the connection, idle, is closed.
struct SSlotDeadlines {
  ULONGLONG ullRequest = kNever;
  ULONGLONG ullLock = kNever;
  ULONGLONG ullIdle = kNever;
};

SSlotDeadlines DeadlinesOf(DWORD k) {
  const SocketSlot& slot = g_server.slots[k];
  const SCryptProvSettings& settings = g_server.settings;
  SSlotDeadlines due;
  // Not while the request before it is with the core thread: its refusal
  // closes the connection, and that one's answer goes first.
  if (slot.eState == CRequestReader::EState::Partial && !slot.bWithCore) {
    due.ullRequest = slot.reader.FirstByteTime() + settings.dwRequestTimeoutMs;
  }
  const ULONGLONG ullBusySince = g_server.ullLockBusySince.load();
  if (ullBusySince != 0 && WorkOf(k) == EWork::Token) {
    const ULONGLONG ullFirstByte = slot.turns.bInTurns ? slot.turns.ullFirstByte : slot.reader.FirstByteTime();
    due.ullLock = std::max(ullFirstByte, ullBusySince) + kRequestLockWaitMs;
  }
  if (!slot.turns.bInTurns && !slot.bWithCore && slot.reader.Size() == 0) {
    due.ullIdle = slot.ullLastActivity + settings.dwIdleTimeoutMs;
  }
  return due;
}

// A watched process ended (pvPid: its id): the worker looks at it at its
// next round. A thread of the system's pool; it takes the reports' lock
// alone.
VOID CALLBACK ProcessEndReported(PVOID pvPid, BOOLEAN) {
  {
    std::lock_guard lock(g_server.endsReportedLock);
    g_server.endsReported.push_back(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(pvPid)));
  }
  WakeWorker();
}

// The ids of the processes whose end was reported since the last take.
std::vector<DWORD> TakeEndsReported() {
  std::vector<DWORD> reported;
  std::lock_guard lock(g_server.endsReportedLock);
  reported.swap(g_server.endsReported);
  return reported;
}

}  // namespace

// The system's wait on the process's end is given up (it may be running:
// this waits for it) before its handle is closed or handed on.
void StopWatchingEnd(SWatchedProcess* pProcess) {
  if (pProcess->hEndWait == nullptr) return;
  UnregisterWaitEx(pProcess->hEndWait, INVALID_HANDLE_VALUE);
  pProcess->hEndWait = nullptr;
}

// The spell of the lock held elsewhere while token work waited is over (the
// core thread had the lock, or the worker has no token work left): its
// time is added to the time held off. Either thread, once.
void EndLockWait() {
  const ULONGLONG ullSince = g_server.ullLockBusySince.exchange(0);
  if (ullSince != 0) g_server.ullLockHeldOffMs += GetTickCount64() - ullSince;
}

// The turns' clock in microseconds: the time the worker could serve token
// work, which stands while another process holds the lock and such work
// waits. Never back (a spell ending is seen in two steps): the worker's
// own.
std::uint64_t TurnsClock() {
  std::uint64_t& ullLast = g_server.ullLastTurnsClock;
  const ULONGLONG ullNow = GetTickCount64();
  const ULONGLONG ullSince = g_server.ullLockBusySince.load();
  const ULONGLONG ullHeldOff = g_server.ullLockHeldOffMs.load() + (ullSince != 0 && ullNow > ullSince ? ullNow - ullSince : 0);
  ullLast = std::max<std::uint64_t>(ullLast, static_cast<std::uint64_t>(ullNow - std::min(ullHeldOff, ullNow)) * 1000);
  return ullLast;
}

// Stalled requests are answered with a time-out (from their first byte,
// whatever came after it), idle connections closed, the ends of processes
// seen. A whole request waits for its turn, however long the ones before it
// take: timed out, it failed a client for the server's own queue (many
// threads of delegated processes each with a request in at once); but it
// waits at most the bound for the device lock held by another process,
// counted from its first byte or from when the lock was found held,
// whichever is later, and is then answered as the provider answers a
// device that stayed busy, its connection closed (the client reconnects
// at its next call, its objects kept).
void KeepTime() {
  const ULONGLONG ullNow = GetTickCount64();
  g_server.ullLastHousekeeping = ullNow;
  const SCryptProvSettings& settings = g_server.settings;
  for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
    SocketSlot& slot = g_server.slots[k];
    if (!slot.state.IsAssigned()) continue;
    if (slot.HasOutput()) {
      // A reply not taken in time closes its connection; one that found
      // room since the last report goes on.
      if (ullNow - slot.ullOutputSince >= settings.dwSendTimeoutMs) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, L"CryptWorkerThread", L"Reply on #%d slot not taken in time",
                       static_cast<int>(k));
        ReleaseSocket(k);
      } else if (!FlushOutput(k)) {
        ReleaseSocket(k);
      }
      continue;
    }
    const SSlotDeadlines due = DeadlinesOf(k);
    if (ullNow >= due.ullRequest) {
      RefuseAndClose(k, slot.reader.Operation(), wire::kTimedOut);
    } else if (ullNow >= due.ullLock) {
      Fail(L"CryptWorkerThread", L"Wait for the device lock", SCARD_E_TIMEOUT);
      // The request served in turns, when there is one, is the one waiting.
      RefuseAndKeep(k, static_cast<std::uint32_t>(SCARD_E_TIMEOUT));
    } else if (ullNow >= due.ullIdle) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CryptWorkerThread", L"Connection#%d on #%d slot is idle",
                     static_cast<int>(slot.socket), static_cast<int>(k));
      ReleaseSocket(k);
    }
  }
  // Processes that ended; and those without connections or objects, which
  // need no watching. The process of the core thread's job stays watched
  // until the job is done: its handle is the dialog's look at its end. A
  // process's end is told by the system's wait on it: the processes are
  // looked at only when one ended (or when a wait could not be had). A
  // look at each at every round cost the worker a call into the system
  // per watched process five times a second, however few requests came.
  const DWORD dwJobPid = g_server.bJobOut ? g_server.job.dwPid : 0;
  // A reported id names the watched process whose handle the wait was
  // on: that handle, still open, keeps the id from naming another. An
  // older report for an id whose entry is another process's now is
  // answered by that process's own handle, not yet signalled.
  const std::vector<DWORD> endsReported = TakeEndsReported();
  std::vector<SWatchedProcess> ended;
  std::vector<SWatchedProcess> closing;
  {
    CSlotLock lock(L"CryptWorkerThread");
    for (auto it = g_server.processes.begin(); it != g_server.processes.end();) {
      const bool bEnded =
          (it->hEndWait == nullptr ||
           std::find(endsReported.begin(), endsReported.end(), it->dwPid) != endsReported.end()) &&
          WaitForSingleObject(it->hProcess, 0) == WAIT_OBJECT_0;
      // The object table answers under its own lock, held for table work
      // alone (RequestDispatch.h), so the look waits for no job of the
      // core thread.
      const bool bHasObjects = bEnded || it->nConnections != 0 || it->dwPid == dwJobPid ||
                               zimo::server::Dispatcher().ProcessHasObjects(it->dwPid);
      if (bEnded) {
        // A connection of an ended process may still be assigned: it is
        // closed below and counts for nobody.
        ended.push_back(*it);
        g_server.turns.Forget(it->dwPid, true);
        it = g_server.processes.erase(it);
      } else if (!bHasObjects) {
        closing.push_back(*it);
        g_server.turns.Forget(it->dwPid, false);
        it = g_server.processes.erase(it);
      } else {
        // Watched on: its end from here on is reported (at once when it
        // ended meanwhile).
        if (it->hEndWait == nullptr &&
            !RegisterWaitForSingleObject(&it->hEndWait, it->hProcess, ProcessEndReported,
                                         reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(it->dwPid)), INFINITE,
                                         WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD)) {
          it->hEndWait = nullptr;
        }
        ++it;
      }
    }
  }
  // The entries left the list: their waits are the worker's alone now, and
  // are given up outside the slot lock, so that the wait for a report under
  // way holds up no listener.
  for (SWatchedProcess& process : closing) StopWatchingEnd(&process);
  for (SWatchedProcess& process : ended) {
    StopWatchingEnd(&process);
    for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
      if (g_server.slots[k].state.IsAssigned() && g_server.slots[k].dwPeerPid == process.dwPid) ReleaseSocket(k);
    }
    // Its objects go under the device lock, on the core thread: the
    // release waits aside, holding up nobody.
    const bool bHasObjects =
        process.dwPid == dwJobPid || zimo::server::Dispatcher().ProcessHasObjects(process.dwPid);
    if (bHasObjects) {
      g_server.ended.push_back(process);
    } else {
      closing.push_back(process);
    }
  }
  for (const SWatchedProcess& process : closing) CloseHandle(process.hProcess);
}

}  // namespace zimo::server
