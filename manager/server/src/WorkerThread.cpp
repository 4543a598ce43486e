// The worker thread.
//
// The worker thread owns each slot's bytes: it reads what arrives, gathers
// whole requests, works out once what each needs (Classify), serves them
// in turns shared by client process (the process that used the worker
// least of late goes next, whatever number of connections or processes the
// others have; CProcessTurns), and keeps time for stalled requests, idle
// connections, slow readers and ended processes on every round, busy or
// not. It never waits for a client, nor for anything another process can
// lengthen: a reply the connection cannot take now stays with its slot and
// goes out as the client reads (that connection's next request waits for
// it meanwhile); a large random draw goes a turn at a time; and a turn
// that needs the device lock, and the release of an ended process's
// objects, go to the core thread, which waits for the lock (keeping its
// place in the lock's queue, each request at most the bound from its first
// byte) and holds it for the work, a dialog the work shows included,
// while the worker goes on serving the requests that need no token.
#include <ws2tcpip.h>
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

// Starts slot k's reply; false when the connection failed.
bool QueueReply(DWORD k, CWipedBytes reply) {
  SocketSlot& slot = g_server.slots[k];
  slot.output = std::move(reply);
  slot.cbOutputSent = 0;
  slot.ullOutputSince = GetTickCount64();
  return FlushOutput(k);
}

// Works out, once as slot k's bytes or its taken request change, what it
// has to serve: the state of the first request in its bytes (parsed in
// place) and whether the request to serve needs the token. A release
// classed as needing none may come to need it when its process's other
// connections make keys or hashes on that context before it runs: the
// dispatcher then refuses to run it without the token, and it waits for
// the core thread (ServeHere).
void Classify(DWORD k) {
  SocketSlot& slot = g_server.slots[k];
  wire::SParsed parsed;
  slot.eState = slot.reader.Peek(&parsed);
  auto needs = [&](std::uint32_t uOp, const wire::SParsed& request) {
    // The object table answers under its own lock: a release (whether its
    // context holds keys or hashes) or an object at its process's cap is
    // told without waiting for the core thread's job.
    const bool bToken = zimo::server::Dispatcher().NeedsToken(uOp, request, slot.dwPeerPid);
    return bToken ? EWork::Token : EWork::Tokenless;
  };
  if (slot.turns.bInTurns) {
    slot.eRequest = needs(slot.turns.uOp, slot.turns.parsed);
  } else if (slot.eState == CRequestReader::EState::Whole) {
    slot.eRequest = needs(slot.reader.Operation(), parsed);
  } else {
    slot.eRequest = slot.eState == CRequestReader::EState::Malformed ? EWork::Malformed : EWork::None;
  }
}

// Slot k's connection read on; false when it closed or failed. A receive
// that got less than it asked for ends the reading: the slot's event
// reports what comes after it, a close too. A close the system reported
// together with the bytes before it (the event taken once for both) shows
// at the next receive, or with the idle time-out or its process's end;
// under Wine a close is reported only once those bytes were read.
bool ReceiveAvailable(DWORD k) {
  SocketSlot& slot = g_server.slots[k];
  const bool bOpen = ReceivePending(slot.socket, &slot.reader, &slot.bReadMore, &slot.ullLastActivity, true);
  Classify(k);
  return bOpen;
}

// Slot k's first request, whole as its class said, taken out to be served
// (unless a request is taken already: one served in turns); false when the
// slot was released on the way.
bool TakeRequest(DWORD k) {
  SocketSlot& slot = g_server.slots[k];
  if (slot.turns.bInTurns) return true;
  // Copied out with zeros after it.
  slot.turns.uOp = slot.reader.Operation();
  slot.turns.ullFirstByte = slot.reader.FirstByteTime();
  if (!slot.reader.Take(&slot.turns.request, &slot.turns.parsed)) {
    RefuseAndClose(k, slot.turns.uOp, wire::kOutOfMemory);
    return false;
  }
  slot.turns.bInTurns = true;
  return true;
}

// The answer refusing a request read whole, on a connection that stays.
zimo::server::SServed Refusal(std::uint32_t uOp, std::uint32_t uError) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, L"CryptWorkerThread", L"Refuse request %08X: 0x%08x", uOp, uError);
  zimo::server::SServed served;
  served.reply = zimo::server::RefusalReply(uOp, uError);
  return served;
}

// Slot k's request is answered: the reply goes out, and what the
// connection holds next is looked at. False when the slot was released.
bool Answer(DWORD k, zimo::server::SServed served) {
  SocketSlot& slot = g_server.slots[k];
  slot.EndTurns();
  if (!QueueReply(k, std::move(served.reply)) || served.bClose) {
    ReleaseSocket(k);
    return false;
  }
  const ULONGLONG ullNow = GetTickCount64();
  slot.ullLastActivity = ullNow;
  slot.ullLastServed = ullNow;
  if (slot.bReadMore) {
    if (!ReceiveAvailable(k)) slot.bPeerClosed = true;
  } else {
    Classify(k);
  }
  return true;
}

// Serves slot k's request that needs no token, here on the worker, without
// the device lock; returns the worker's time the turn took, in
// microseconds: taking the request, the dispatcher and the reply's send
// (not the wait for the core lock, which is the core thread's work for
// another process). Charged the dispatcher's time alone, a question cost a
// tenth of what it took the worker, and a process keeping 64 questions
// outstanding went before a signer's next request for about a second
// after each signature.
std::uint64_t ServeHere(DWORD k) {
  SocketSlot& slot = g_server.slots[k];
  LARGE_INTEGER qpcStart{};
  LARGE_INTEGER qpcLockWait{};
  LARGE_INTEGER qpcLocked{};
  LARGE_INTEGER qpcEnd{};
  QueryPerformanceCounter(&qpcStart);
  if (!TakeRequest(k)) return 0;
  zimo::server::SServed served;
  QueryPerformanceCounter(&qpcLockWait);
  {
    const CCoreLock lock;
    QueryPerformanceCounter(&qpcLocked);
    served = zimo::server::Dispatcher().Serve(slot.turns.uOp, slot.turns.parsed, slot.dwPeerPid, &slot.turns.progress,
                                              false);
  }
  if (served.bNeedsToken) {
    // Its class changed since its bytes came: it waits for the core thread.
    Classify(k);
  } else if (served.bDone) {
    Answer(k, std::move(served));
  } else {
    Classify(k);
  }
  QueryPerformanceCounter(&qpcEnd);
  const std::uint64_t ullWhole = Microseconds(qpcStart, qpcEnd);
  return ullWhole - std::min(ullWhole, Microseconds(qpcLockWait, qpcLocked));
}

// Hands the core thread slot k's request (or its next turn), which needs
// the token: the request goes with the job, and the slot waits for it.
void HandToCore(DWORD k) {
  SocketSlot& slot = g_server.slots[k];
  if (!TakeRequest(k)) return;
  CoreJob& job = g_server.job;
  job = CoreJob{};
  job.k = k;
  job.uGeneration = slot.uGeneration;
  job.dwPid = slot.dwPeerPid;
  job.hProcess = slot.hPeerProcess;
  // Moved, so that the items read in place keep pointing into the copy.
  job.turns = std::exchange(slot.turns, SRequestInTurns{});
  slot.bWithCore = true;
  // What follows in its bytes, for their own deadline; what it has to
  // serve is worked out when the job is done.
  wire::SParsed next;
  slot.eState = slot.reader.Peek(&next);
  slot.eRequest = EWork::None;
  g_server.bJobOut = true;
  SetEvent(g_server.hJobReady);
}

// Hands the core thread the release of the first ended process's objects.
void HandReleaseToCore() {
  CoreJob& job = g_server.job;
  job = CoreJob{};
  job.bRelease = true;
  job.dwPid = g_server.ended.front().dwPid;
  job.hProcess = g_server.ended.front().hProcess;
  g_server.ended.erase(g_server.ended.begin());
  g_server.bJobOut = true;
  SetEvent(g_server.hJobReady);
}

// Takes in what slot k reported. The slot's event resets itself when the
// worker's wait takes it, before the connection is read, so bytes or a
// close arriving after the last receive set it again; a close shows as the
// end of the bytes (or a receive error). The event alone, not
// WSAEnumNetworkEvents, which under Wine is three round trips to its
// server.
void TakeNetworkEvents(DWORD k) {
  static constexpr wchar_t kFn[] = L"CryptWorkerThread";
  SocketSlot& slot = g_server.slots[k];
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Connection#%d from #%d slot", static_cast<int>(slot.socket),
                 static_cast<int>(k));
  if (!ReceiveAvailable(k)) slot.bPeerClosed = true;
  if (slot.HasOutput() && !FlushOutput(k)) ReleaseSocket(k);
}

// The worker's view of the slots for the choices of the fairness rule;
// bClaims: for a slot claim, which connection may leave its slot.
std::array<zimo::server::SConnectionView, CRYPT_PROV_SLOT_COUNT> SlotViews(bool bClaims = false) {
  std::array<zimo::server::SConnectionView, CRYPT_PROV_SLOT_COUNT> views{};
  const ULONGLONG ullNow = GetTickCount64();
  // Which slots hold their process's only connection (the watch list's
  // counts, under the slot lock).
  std::array<bool, CRYPT_PROV_SLOT_COUNT> bOnly{};
  if (bClaims) {
    CSlotLock lock(L"CryptWorkerThread");
    for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
      if (!g_server.slots[k].state.IsAssigned()) continue;
      const SWatchedProcess* pProcess = FindProcess(g_server.slots[k].dwPeerPid);
      bOnly[k] = pProcess != nullptr && pProcess->nConnections == 1;
    }
  }
  for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
    const SocketSlot& slot = g_server.slots[k];
    if (!slot.state.IsAssigned()) continue;
    zimo::server::SConnectionView& view = views[k];
    view.bAssigned = true;
    view.uPid = slot.dwPeerPid;
    const EWork eWork = WorkOf(k);
    view.bReady = eWork == EWork::Tokenless || eWork == EWork::Token;
    view.bNeedsToken = eWork == EWork::Token;
    view.bInTurns = slot.turns.bInTurns;
    // A process's only connection, answered a moment ago with nothing of
    // it ready yet, stays: its client's next call is on the way (a
    // signature is four in a row). Set aside between its calls, each
    // request of an honest process among 100 busy ones waited for a slot
    // behind every busy process's claim and then for its turn, twice the
    // turns of the bound, and a signature took 55 s against the bound's
    // 20.4 s. A process of many connections is not kept so: those that
    // just had their answers are the ones that make room for a claim.
    // A draw in turns may leave between two of its turns (SetAside takes
    // what it drew with it): kept in its slot until it ended, among 100
    // processes drawing 2 KB a slot changed hands only as a draw ended,
    // about three a second, and an honest call that waited for one took
    // 36 s.
    view.bMayGiveWay = !slot.HasOutput() && !slot.bWithCore &&
                       (view.bReady || ullNow - slot.ullLastServed >= kJustAnsweredMs || !bOnly[k]);
    view.ullLastServed = slot.ullLastServed;
  }
  return views;
}

// The core thread's job is done: its turn is charged and its answer goes
// out (a request that waited out the lock's bound is answered as the
// provider answers a device that stayed busy, its connection closed; one
// served in turns goes back to its slot for the next). A result for a
// connection that went meanwhile is dropped (wiped).
void FinishJob() {
  g_server.bJobDone = false;
  g_server.bJobOut = false;
  CoreJob job;
  std::swap(job, g_server.job);
  g_server.bLastJobRelease = job.bRelease;
  if (job.bRelease) {
    if (!job.bReleaseDone) g_server.ended.insert(g_server.ended.begin(), SWatchedProcess{job.dwPid, job.hProcess});
    return;
  }
  SocketSlot& slot = g_server.slots[job.k];
  if (!slot.state.IsAssigned() || !slot.bWithCore || slot.uGeneration != job.uGeneration) {
    if (job.eEnd == EJobEnd::Served) {
      g_server.turns.Served(job.k, job.dwPid, job.ullMicros, TurnsClock(), true);
      g_server.slotClaims.TurnServed();
    }
    return;
  }
  // The turn's cost: the core thread's work and the worker's send of its
  // answer, as for a turn served here.
  LARGE_INTEGER qpcStart{};
  LARGE_INTEGER qpcEnd{};
  QueryPerformanceCounter(&qpcStart);
  slot.bWithCore = false;
  switch (job.eEnd) {
    case EJobEnd::TimedOut:
      // The request came back from the core thread: the slot's bytes hold
      // only what came after it.
      Fail(L"CryptWorkerThread", L"Wait for the device lock", SCARD_E_TIMEOUT);
      Answer(job.k, Refusal(job.turns.uOp, static_cast<std::uint32_t>(SCARD_E_TIMEOUT)));
      break;
    case EJobEnd::Stopped:
      break;
    case EJobEnd::Served:
      if (job.served.bDone) {
        Answer(job.k, std::move(job.served));
      } else {
        slot.turns = std::move(job.turns);
        Classify(job.k);
      }
      break;
  }
  QueryPerformanceCounter(&qpcEnd);
  if (job.eEnd == EJobEnd::Served) {
    // The bound the turns keep is stated in turns of this budget.
    if (job.ullMicros > std::uint64_t{zimo::server::kTurnBudgetMs} * 1000) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, L"CryptWorkerThread", L"Turn of request %08X took %d us, over %d ms",
                     job.turns.uOp, static_cast<int>(job.ullMicros), static_cast<int>(zimo::server::kTurnBudgetMs));
    }
    g_server.turns.Served(job.k, job.dwPid, job.ullMicros + Microseconds(qpcStart, qpcEnd), TurnsClock(), true);
    g_server.slotClaims.TurnServed();
  }
}

// Refuses malformed requests and closes connections their clients closed
// with nothing left to serve; then takes the next turn by the fairness
// rule: one that needs the token goes to the core thread (when it has no
// job: else only those that need none are chosen from), one that needs
// none is served here; beside each turn of token work an ended process's
// release goes to the core thread. False when nothing was served.
bool ServeNextReady() {
  for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
    SocketSlot& slot = g_server.slots[k];
    // A connection whose last reply is still going out waits for it, and
    // one whose request is with the core thread for that.
    if (!slot.state.IsAssigned() || slot.HasOutput() || slot.bWithCore) continue;
    if (slot.eState == CRequestReader::EState::Malformed) {
      RefuseAndClose(k, slot.reader.Operation(), wire::kInvalidData);
    } else if (slot.eState != CRequestReader::EState::Whole && slot.bPeerClosed) {
      // A close may come with the last request: what came is served first.
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CryptWorkerThread", L"Socket (%d) was closed",
                     static_cast<int>(slot.socket));
      ReleaseSocket(k);
    }
  }
  const auto views = SlotViews();
  const bool bTokenReady =
      std::any_of(views.begin(), views.end(), [](const auto& view) { return view.bReady && view.bNeedsToken; });
  bool bServed = false;
  if (!g_server.bJobOut && !g_server.ended.empty() && (!g_server.bLastJobRelease || !bTokenReady)) {
    HandReleaseToCore();
    bServed = true;
  }
  const std::size_t k = g_server.turns.Pick(views, g_server.bJobOut);
  if (k == zimo::server::kNoConnection) return bServed;
  if (views[k].bNeedsToken) {
    HandToCore(static_cast<DWORD>(k));
    return true;
  }
  const DWORD dwPid = g_server.slots[k].dwPeerPid;
  // The turn's cost: the worker's time it took, in microseconds, though it
  // needed no token. Charged the least there is, a process that only asks
  // questions always had the least use and went first, so eight
  // connections keeping questions in held every signature of another
  // process back for seconds. It is charged to the process's questions,
  // which order its questions alone (CProcessTurns).
  const std::uint64_t ullMicros = ServeHere(static_cast<DWORD>(k));
  g_server.turns.Served(k, dwPid, ullMicros, TurnsClock(), false);
  g_server.slotClaims.TurnServed();
  return true;
}

// What the slots have to serve: requests that need the device lock (or an
// ended process's release, which does), and others.
struct SPendingWork {
  bool bToken = false;
  bool bOther = false;
};
SPendingWork PendingWork() {
  SPendingWork work;
  work.bToken = !g_server.ended.empty();
  for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
    switch (WorkOf(k)) {
      case EWork::Token:
        work.bToken = true;
        break;
      // A malformed one is refused in the next round.
      case EWork::Tokenless:
      case EWork::Malformed:
        work.bOther = true;
        break;
      case EWork::None:
        break;
    }
  }
  return work;
}

// Slot's connection gone from it (closed, or handed back to the listener):
// the slot keeps nothing of it and is idle again. The worker's, under the
// slot lock.
void EmptySlot(SocketSlot& slot) {
  slot.socket = 0;
  slot.dwPeerPid = 0;
  slot.hPeerProcess = nullptr;
  slot.reader.Clear();
  slot.EndTurns();
  // A job of the connection still with the core thread is for nobody now.
  slot.bWithCore = false;
  ++slot.uGeneration;
  slot.eState = CRequestReader::EState::Empty;
  slot.eRequest = EWork::None;
  slot.bPeerClosed = false;
  slot.bReadMore = false;
  CWipedBytes().swap(slot.output);
  slot.cbOutputSent = 0;
  slot.ullOutputSince = 0;
  slot.state.MakeIdle();
}

// Slot k's connection leaves its slot, open, for a connection of process
// dwFor that waits without one: it goes back to the listener's waiting
// connections with what it read (its reports go there from now on), and
// claims a slot again when its next request is whole. It keeps counting as
// its process's connection.
void SetAside(DWORD k, DWORD dwFor) {
  static constexpr wchar_t kFn[] = L"CryptWorkerThread";
  {
    CSlotLock lock(kFn);
    SocketSlot& slot = g_server.slots[k];
    if (!slot.state.IsAssigned()) return;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Connection#%d of process %d leaves #%d slot for process %d",
                   static_cast<int>(slot.socket), static_cast<int>(slot.dwPeerPid), static_cast<int>(k),
                   static_cast<int>(dwFor));
    WSAEventSelect(slot.socket, g_server.hWaiting, FD_READ | FD_CLOSE);
    WSAResetEvent(slot.hEvent);
    SSetAside connection;
    connection.socket = slot.socket;
    connection.reader = std::move(slot.reader);
    slot.reader.Clear();
    connection.bReadMore = slot.bReadMore;
    connection.bClosed = slot.bPeerClosed;
    connection.dwPid = slot.dwPeerPid;
    connection.ullLastActivity = slot.ullLastActivity;
    // A request in turns goes along, what it drew with it.
    connection.turns = std::exchange(slot.turns, SRequestInTurns{});
    g_server.setAside.push_back(std::move(connection));
    EmptySlot(slot);
    g_server.dwGrantPid = dwFor;
    g_server.bReclaim = false;
  }
  g_server.slotClaims.SetAside();
  // One report: the listener's pass for it takes the connection back and
  // finds the slot idle under the same lock. (A report of the idle slot
  // too cost the listener a second pass, and the worker another wake, for
  // nothing.)
  SetEvent(g_server.hWaiting);
}

// Every slot is taken and admitted connections claim one (their whole
// request came): a slot is set aside for the claimant of the least use,
// its connection going back among those without a slot, open (CSlotClaims:
// nothing ready first, else a request of a busier process; at most one a
// turn served). Nobody is closed to make room: a busy process's connection
// closed for another connected again at once and claimed a slot of its
// own, and an honest process's was as likely to be the one closed.
void ClaimSlot() {
  static constexpr wchar_t kFn[] = L"CryptWorkerThread";
  std::vector<zimo::server::CSlotClaims::SClaim> claimants;
  {
    // The listener may have found a slot come free since it asked: then
    // nobody leaves one for nothing (it takes that slot, and the request
    // with it, under this lock).
    CSlotLock lock(kFn);
    if (!g_server.bReclaim ||
        std::any_of(g_server.slots.begin(), g_server.slots.begin() + g_server.settings.dwSlotCount,
                    [](const SocketSlot& s) { return s.state.IsIdle(); }) ||
        g_server.claimants.empty()) {
      g_server.bReclaim = false;
      return;
    }
    claimants = g_server.claimants;
  }
  const auto views = SlotViews(true);
  // With a job out, the core thread takes no token work until it is done.
  const zimo::server::CSlotClaims::SChoice choice =
      g_server.slotClaims.Choose(views, claimants, g_server.turns, g_server.bJobOut);
  // None may leave now: asked again after the next turn.
  if (choice.kSetAside == zimo::server::kNoConnection) return;
  SetAside(static_cast<DWORD>(choice.kSetAside), choice.uClaimant);
}

// The highest slot that holds a connection (0 when none does). Read
// without the lock, as the worker reads slots' states.
DWORD LastAssignedSlot() {
  for (DWORD k = g_server.settings.dwSlotCount; k-- > 1;) {
    if (g_server.slots[k].state.IsAssigned()) return k;
  }
  return 0;
}

bool AnythingToWatch() {
  CSlotLock lock(L"CryptWorkerThread");
  return !g_server.processes.empty() || !g_server.ended.empty() || g_server.bJobOut ||
         std::any_of(g_server.slots.begin(), g_server.slots.end(), [](const SocketSlot& s) { return !s.state.IsIdle(); });
}

}  // namespace

// Closes slot k's connection. The process's objects stay: they belong to
// the process, which may go on with another connection.
void ReleaseSocket(DWORD k) {
  static constexpr wchar_t kFn[] = L"ReleaseSocket";
  CSPTraceHelper scope(kFn);
  {
    CSlotLock lock(kFn);
    SocketSlot& slot = g_server.slots[k];
    if (!slot.state.IsAssigned()) return;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"#%d slot is returned from connection#%d", static_cast<int>(k),
                   static_cast<int>(slot.socket));
    WSAEventSelect(slot.socket, slot.hEvent, 0);
    WSAResetEvent(slot.hEvent);
    if (slot.socket != 0 && slot.socket != INVALID_SOCKET) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Close socket: %d", static_cast<int>(slot.socket));
      closesocket(slot.socket);
    }
    if (SWatchedProcess* pProcess = FindProcess(slot.dwPeerPid); pProcess != nullptr && pProcess->nConnections != 0) {
      --pProcess->nConnections;
    }
    EmptySlot(slot);
  }
  SetEvent(g_server.hIdleSlot);
}

// Hands slot k's reply to the system as far as the connection takes it
// now; false when the connection failed. The rest waits for room (FD_WRITE,
// or the next round of housekeeping).
bool FlushOutput(DWORD k) {
  static constexpr wchar_t kFn[] = L"CCryptDataSerializer::Send";
  SocketSlot& slot = g_server.slots[k];
  while (slot.cbOutputSent < slot.output.size()) {
    const std::size_t cbChunk = std::min(slot.output.size() - slot.cbOutputSent, kSendChunkBytes);
    const int n = send(slot.socket, reinterpret_cast<const char*>(slot.output.data() + slot.cbOutputSent),
                       static_cast<int>(cbChunk), 0);
    if (n > 0) {
      slot.cbOutputSent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return true;
    Fail(kFn, L"send", SocketError());
    return false;
  }
  CWipedBytes().swap(slot.output);
  slot.cbOutputSent = 0;
  slot.ullOutputSince = 0;
  slot.ullLastActivity = GetTickCount64();
  Pass(kFn, L"send");
  return true;
}

// Refuses slot k's request, taken (served in turns) or whole at the front
// of its bytes, and keeps the connection: the request was read whole, so
// the stream stays in step, and the client's next call goes on it. (Closed,
// it would make the client connect again, and a new connection's admission
// takes about a second among hundreds of processes.) False when the slot
// was released on the way.
bool RefuseAndKeep(DWORD k, std::uint32_t uError) {
  if (!TakeRequest(k)) return false;
  return Answer(k, Refusal(g_server.slots[k].turns.uOp, uError));
}

// Refuses what is pending on slot k: a header-only reply with the code,
// then the connection is closed, so the stream never goes out of step. The
// refusal goes only if the connection takes it at once: nothing more will
// be read from it.
void RefuseAndClose(DWORD k, std::uint32_t uOp, std::uint32_t uError) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, L"CryptWorkerThread", L"Refuse request %08X on #%d slot: 0x%08x", uOp,
                 static_cast<int>(k), uError);
  QueueReply(k, zimo::server::ErrorReply(uOp, uError));
  ReleaseSocket(k);
}

// What slot k has to serve now: nothing while its reply goes out or its
// request is with the core thread, else its class.
EWork WorkOf(DWORD k) {
  const SocketSlot& slot = g_server.slots[k];
  if (!slot.state.IsAssigned() || slot.HasOutput() || slot.bWithCore) return EWork::None;
  return slot.eRequest;
}

DWORD WINAPI CryptWorkerThread(LPVOID) {
  static constexpr wchar_t kFn[] = L"CryptWorkerThread";
  CSPTraceHelper scope(kFn);
  HANDLE rgWait[1 + CRYPT_PROV_SLOT_COUNT];
  rgWait[0] = g_server.hWorkerWake;
  for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) rgWait[1 + k] = g_server.slots[k].hEvent;
  for (;;) {
    if (g_server.bJobDone) FinishJob();
    // Work in hand: only a look at the events; otherwise wait, and keep
    // time while anything is open. Token work waits for the core thread
    // (whose end wakes this wait) while it has a job.
    const SPendingWork work = PendingWork();
    if (!work.bToken && !g_server.bJobOut) EndLockWait();
    const bool bWorkInHand = work.bOther || (work.bToken && !g_server.bJobOut);
    const DWORD dwTimeout = bWorkInHand ? 0 : AnythingToWatch() ? kHousekeepingMs : INFINITE;
    // The listener, the core thread, the pool's reports and the stop wake
    // it (WakeWorker); the stop sets bStopping first.
    const DWORD dwWait = WaitForMultipleObjects(static_cast<DWORD>(std::size(rgWait)), rgWait, FALSE, dwTimeout);
    if (dwWait == WAIT_OBJECT_0 && g_server.bStopping) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Terminate event is set. Exit");
      return 0;
    }
    if (dwWait == WAIT_FAILED) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, kFn, L"Something wrong ?");
      Sleep(10);
      continue;
    }
    if (dwWait != WAIT_TIMEOUT && dwWait != WAIT_OBJECT_0) {
      // Every slot that reported takes its bytes in, not only the first.
      // The wait names the first (none before it reported); the next is
      // found by one look at the events of the slots after it up to the
      // last one assigned (it names the first of them that is set, and
      // resets it), until a look finds none: a look is a call into the
      // system (a round trip to Wine's server there), so a wake costs one
      // more than the slots that reported, and none more when no slot
      // after the first holds a connection. (A look at each later slot's
      // event cost every wake as many calls as slots were taken, and a
      // request without token work nearly four times as long.) A slot
      // assigned meanwhile, past the last, keeps its event set for the
      // next wait.
      const DWORD nSlots = LastAssignedSlot() + 1;
      for (DWORD k = dwWait - WAIT_OBJECT_0 - 1; k < nSlots;) {
        if (g_server.slots[k].state.IsAssigned()) TakeNetworkEvents(k);
        const DWORD nLater = nSlots - k - 1;
        if (nLater == 0) break;
        const DWORD dwNext = WaitForMultipleObjects(nLater, rgWait + 2 + k, FALSE, 0);
        if (dwNext >= WAIT_OBJECT_0 + nLater) break;
        k += 1 + (dwNext - WAIT_OBJECT_0);
      }
    }
    if (g_server.bJobDone) FinishJob();
    ServeNextReady();
    if (GetTickCount64() - g_server.ullLastHousekeeping >= kHousekeepingMs) KeepTime();
    if (g_server.bReclaim) ClaimSlot();
  }
}

}  // namespace zimo::server
