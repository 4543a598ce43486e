// What the listener, the worker, the core thread and the response handlers
// share: the server's state and the functions one thread's file calls in
// another's.
//
// The slot rules, each with the function that applies it and the test that
// checks it (test_deleg_server's, but CSlotClaimsTest's and CFairnessTest's,
// which are test_deleg_dispatch's):
//  1. At most 63 slots; every other admitted connection waits parked, however many: Park; CCrowdedSlotsTest.ConnectionsBeyondTheSlotsFailNoHonestCallNorAFirstOne.
//  2. Nothing is closed to make room; an admitted process's connection closed with a request's bytes in it is answered not run: CloseAnswered; CDelegationLimitsTest.AConnectionClosedWithARequestInItIsAnsweredAsNotRun.
//  3. A free slot goes to a parked claim (a whole request): the process it was set aside for, else the one holding the fewest slots: ServeParked; CDelegationServerTest.SlotsHeldIdleAreReclaimedForAnotherProcess.
//  4. With every slot taken, the claimant is the process holding the fewest slots, then a first call, then the fewest whole requests waiting, then the least share: CSlotClaims::Choose; CSlotClaimsTest.TheProcessWithFewestRequestsWaitingClaimsFirst.
//  5. The connection that leaves is one with nothing ready, else a request of a process using more of its kind than the claimant and than that kind's users' mean: CSlotClaims::Choose; CSlotClaimsTest.AClaimWeighsItsProcessByTheKindItClaims.
//  6. A process's only connection answered less than kJustAnsweredMs ago stays: SlotViews; CCrowdedSlotsTest.ACallerOnItsOneConnectionWaitsOnlyItsTurns.
//  7. One slot set aside a turn served; one more while token work is held up, for a question of a process without a slot: CSlotClaims::Choose; CSlotClaimsTest.AQuestionsClaimTakesASlotWhileTokenWorkIsHeldUp.
//  8. A draw in turns may leave between its turns, goes on where it stopped, and takes its process's next slot first: SetAside, AssignSocket, ServeParked; CCrowdedSlotsTest.ADrawGivesWayBetweenItsTurnsAndGoesOnWhole.
//  9. Token work goes first while the core thread is free; each kind is ordered by its process's use of that kind: CProcessTurns::Pick; CFairnessTest.TokenWorkGoesFirstAndIsNotWeighedAgainstQuestions.
// (A process's only connection set aside whole once kept its place before
// the claims after it. Once a signer within its share was no longer set
// aside (rule 5's mean of the kind's users) and token work went first (rule
// 9), the signers' simulations held without it, and among processes asking
// on one connection each it held an honest call behind all of them.)
//
// Threads, and which owns what. Each piece of the server's state has one
// owning thread; another thread reads it only under the lock, or through
// the atomic or the hand-over, named here.
//
// Admission: a connection is admitted as the process that the system's
// connection table names for certain at its client's end
// (CTcpOwnerTable::OwnerOf: only live rows that agree name one), of this
// user and session, started before that end was made, and holding fewer
// connections than a process may (DecideAdmission); any other is closed
// unserved.
//
// The threads:
// - The listener (ListenerThread.cpp) takes connections in, has their
//   processes looked up, admits them, parks the admitted ones that find
//   every slot taken (and takes back those the worker set aside), and fills
//   a slot it reserved for each connection it places.
// - The look-up thread (LookupThread.cpp) reads the connection table for a
//   round of connections the listener hands it, one read for all of them,
//   and hands back the process it found for each. A read takes seconds
//   under Wine while processes end; the listener goes on meanwhile (it
//   serves the parked connections, hands slots on, takes connections in),
//   and a connection taken in during a read waits for the next round.
// - The worker (WorkerThread.cpp, Deadlines.cpp) reads, gathers and
//   classifies the assigned slots' requests, serves in turns those that
//   need no token, hands the others to the core thread, sends the replies,
//   sets a slot aside for a parked connection that claims one, and keeps
//   every deadline and the watch on the admitted processes.
//
// More connections than slots (the rules above). The slots
// (settings.dwSlotCount, at most CRYPT_PROV_SLOT_COUNT) hold the
// connections the worker serves; the other admitted connections wait
// parked with the listener, watched for their bytes. When every slot is
// taken and parked connections claim one, the listener names their
// processes (claimants, in the order their connections came to wait, with
// their requests' kinds and how many whole requests each has waiting) and
// asks (bReclaim); the worker chooses the claimant and the connection that
// leaves its slot for it (CSlotClaims, RequestDispatch.h), and hands that
// connection back open, with the bytes it read (setAside), naming the
// process the slot is for (dwGrantPid); the listener parks it again and
// gives the slot to the claimant. A random draw served in turns takes what
// it drew along (SRequestInTurns). So a request is never dropped to make
// room, a busy process's connection is not closed and does not connect
// again to claim anew, and an honest process's request waits, besides its
// turns, for at most one turn served before a slot is set aside for it.
// - The core thread, the token-work thread (CoreThread.cpp), runs one job
//   at a time under the device lock: a turn of a request that needs the
//   token, or a slice of an ended process's release, with the dialogs the
//   work shows.
// - The manager's own thread calls CryptProvTokensToManager holding the
//   device lock. The start and the stop (CryptProvListener.cpp) touch
//   everything, but only before the threads start and after they ended.
//
// Owned by one thread (the CryptProvListener structure's members unless
// said otherwise):
// - The listener: the listening socket and hAccept; the connections taken
//   in and not admitted yet, and the parked ones (locals of its loop); the
//   admission turns and when a round of look-ups starts; its reading of the
//   boot by the clock (ullBootClockHighest).
// - The look-up thread: the peer resolver (pResolver), which it alone
//   calls, and the round it is reading.
// - The worker, besides: the slot claims' pace (slotClaims).
// - The worker: an assigned slot, all of it (its socket, bytes, taken
//   request, reply, times); the process turns (turns) and the turns' clock
//   as it last read it; the ended processes waiting for their release
//   (ended); bJobOut, bLastJobRelease and ullLastHousekeeping.
// - The core thread: its handle to the device lock (hDeviceLock), the
//   times of its job's dialogs (qpcDialogSince, ullDialogMicros) and its
//   job's process (hServedProcess).
// - Nobody, once the threads run: what the start set (the settings, self,
//   the port, qpcFrequency, the events, the slots' events).
//
// Shared, and how:
// - The slot lock (csSlots, CSlotLock) guards each slot's state (idle,
//   reserved, assigned: CSlotHandOver, SlotHandOver.h, which the worker
//   may read without the lock), the watch list of admitted processes
//   (processes: their handles and connection counts), the decision on
//   bReclaim, and the claims' hand-over: claimants (the listener writes,
//   the worker copies), setAside (the worker adds, the listener takes
//   back) and dwGrantPid (the worker sets, the listener clears once
//   served); and the look-ups' hand-over: lookupsAsked and uLookupRound
//   (the listener writes a round there, the look-up thread takes it when
//   hLookupAsked wakes it), lookupsDone and bLookupsDone (the look-up
//   thread writes a round's answers, sets hLookupDone, and the listener
//   takes them). The look-up thread gets the connections' addresses only:
//   the sockets stay the listener's.
//   The listener reserves an idle slot, fills it and makes it assigned
//   last (the hand-over's Assign); from then on the slot is the
//   worker's, which alone makes it idle again (ReleaseSocket). The worker
//   reads a slot's state without the lock: the listener changes only
//   slots the worker leaves alone.
// - The core job (job) is the worker's until it sets bJobOut and
//   hJobReady, then the core thread's until it sets bJobDone (an atomic:
//   the job's results are written before it). Meanwhile the worker reads
//   only the job's inputs (its process), which the core thread never
//   writes.
// - The core lock (core, CCoreHandOver in CoreHandOver.h; CCoreLock) is
//   held by whichever thread runs in the dispatcher and the provider core:
//   the core thread for its job, the worker for a request that needs no
//   token. The core thread hands it over in the dialog's call itself: the
//   provider core tells the thread's dialog watch (CCoreDialogWatch) before
//   the call that shows a dialog and once it has returned, whatever became
//   of the dialog, and the lock is left between the two. The dispatcher and
//   the provider core run only under it, but for the dialog's page, which
//   touches none of what a request that needs no token does (the
//   container, key and hash registries).
// - The object table inside the dispatcher is guarded by its own lock, which
//   every look and change takes, the worker's looks outside the core lock
//   among them, and the listener's at a parked claim's kind: see
//   RequestDispatch.h.
// - The device lock (the system-wide mutex) is the core thread's for its
//   job, never the worker's or the listener's; other processes and the
//   manager's own tasks take it too. The tokens' handles and their PIN
//   state are touched only under it.
// - The PIN table (CProcessPins, ProcessPins.h) changes under the device
//   lock (the core thread's job, or the manager's thread setting a state
//   aside) and its own mutex, under which the worker's looks read it.
// - The ends of the watched processes: the system's pool waits on each
//   (SWatchedProcess::hEndWait), and its thread adds the process's id to
//   endsReported (under endsReportedLock) and wakes the worker, which
//   looks at those processes alone then; the worker does not look at every
//   process at every round, nor at every one when one ended. hEndWait is
//   the worker's alone: it registers the wait under the slot lock, the
//   entry being in the shared list then, and unregisters it (StopWatchingEnd,
//   which waits for a report under way) once the entry left that list, a
//   copy of its own, before the process's handle is closed or handed on
//   to the ended ones; the stop unregisters the waits left after the
//   worker ended and before the worker's wake event is closed, which a
//   report sets.
// - Atomics: ullLockBusySince (since when token work found the device lock
//   held elsewhere, or a dialog of the core thread's job has been up) is
//   set by the core thread and ended by either thread (EndLockWait: an
//   exchange, so one adds the spell to ullLockHeldOffMs); the worker reads
//   both for the turns' clock and the token work's deadlines. bJobDone
//   (the core thread to the worker), bReclaim (the listener to the worker;
//   cleared under the slot lock).
// - The worker's wake (hWorkerWake, an auto-reset event in its wait): the
//   listener, the core thread, the pool's reports and the stop set it
//   (WakeWorker); it is made before the threads start and closed after
//   every one that sets it has ended or been given up. bStopping (the stop
//   to the worker) is set before the stop's wake.
#pragma once

#include <zimo/CSPTrace.h>
#include <zimo/manager/server/CoreHandOver.h>
#include <zimo/manager/server/CryptProvListener.h>
#include <zimo/manager/server/RequestDispatch.h>
#include <zimo/manager/server/SlotHandOver.h>

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace zimo::server {

// The handlers over the provider core of this process. The server's core
// thread serves the requests that need the token and releases processes'
// objects; the worker serves those that need none; one at a time, under
// the server's core lock (CryptProvListener.cpp).
CRequestDispatcher& Dispatcher();

namespace wire = zimo::csp::wire;

// How often the worker keeps time while connections or processes are open.
constexpr DWORD kHousekeepingMs = 200;
// The longest a whole request waits for the device lock that another
// process holds, from its first byte.
constexpr DWORD kRequestLockWaitMs = kMaxLockWaitMs;
// The most objects of an ended process released at once, between turns.
constexpr std::size_t kReleaseSliceObjects = 32;
// How often the listener looks for a connection on its own after a report
// that had none behind it (CryptListenerThread).
constexpr DWORD kAcceptRecheckMs = 200;
// How often the listener, holding an admitted connection that claims a
// slot while every slot is taken, asks the worker again to free one.
constexpr DWORD kReclaimRetryMs = 500;
// A process's only connection, answered less than this long ago with
// nothing ready since, does not leave its slot for another process's: its
// client's next call is on the way (WorkerThread.cpp, SlotViews).
constexpr ULONGLONG kJustAnsweredMs = 500;
// The most a reply's send hands the system at once.
constexpr std::size_t kSendChunkBytes = 0x10000;
// How often a dialog the core thread shows for a client looks whether that
// client's process is still there (CloseDialogOfEndedPeer).
constexpr UINT kPeerCheckMs = 250;
// The dialogs' result for a prompt nobody answered.
constexpr LPARAM kDialogCancelled = static_cast<LPARAM>(0x8010006E);

// What a slot has to serve: nothing, a request (or a turn of one) and
// whether it needs the device lock, or a malformed request to refuse.
enum class EWork { None, Tokenless, Token, Malformed };

// A request served in turns (a large random draw) between its turns: its
// copy, its items, what it has done, and when its first byte came. It
// stays with its connection: when the slot is set aside between two of its
// turns it goes along, and it goes on where it stopped in the slot the
// connection gets next.
struct SRequestInTurns {
  SRequestInTurns() = default;
  // Moved only: a copy's items would point into the bytes of the one
  // copied.
  SRequestInTurns(const SRequestInTurns&) = delete;
  SRequestInTurns& operator=(const SRequestInTurns&) = delete;
  SRequestInTurns(SRequestInTurns&&) = default;
  SRequestInTurns& operator=(SRequestInTurns&&) = default;
  bool bInTurns = false;
  std::uint32_t uOp = 0;
  CWipedBytes request;
  // Its items point into request, whose bytes stay where they are as it
  // moves.
  wire::SParsed parsed{};
  zimo::server::SRequestProgress progress;
  ULONGLONG ullFirstByte = 0;
};

struct SocketSlot {
  // Idle, reserved or assigned (SlotHandOver.h): a reserved slot is the
  // listener's, which fills it and hands it over (AssignSocket); an
  // assigned slot is the worker's until it makes it idle again
  // (ReleaseSocket).
  CSlotHandOver state;
  // The connection and its process, set by the listener before the slot is
  // assigned.
  SOCKET socket = 0;
  HANDLE hEvent = nullptr;
  DWORD dwPeerPid = 0;
  // The peer's process as the watch list holds it (not owned; the list
  // keeps it open while the connection is assigned).
  HANDLE hPeerProcess = nullptr;
  // The worker's own: bytes received and not yet served, with the time
  // the first of them came.
  CRequestReader reader;
  SRequestInTurns turns;
  // The taken request is with the core thread (CoreJob::turns, the slot's
  // turns empty meanwhile); back when the turn is done.
  bool bWithCore = false;
  // Counts the connections the slot has held: a job's result is for the
  // connection it was taken from.
  std::uint32_t uGeneration = 0;
  // The first request's state in the bytes received (as the reader
  // examines it), and what the slot has to serve (the taken request, or
  // else that first one): worked out once as the bytes come or the slot's
  // request changes (Classify), not at every look of the worker.
  CRequestReader::EState eState = CRequestReader::EState::Empty;
  EWork eRequest = EWork::None;
  // Nothing is left in turns (the copy and what was drawn wiped).
  void EndTurns() { turns = SRequestInTurns{}; }
  // When the connection last received or answered a request.
  ULONGLONG ullLastActivity = 0;
  // When its last request was answered, or it was accepted: how long it
  // has been idle when a slot must be given up.
  ULONGLONG ullLastServed = 0;
  // The client closed its end; what it sent before is still served.
  bool bPeerClosed = false;
  // Reading stopped with bytes left (enough was pending); read on after
  // serving.
  bool bReadMore = false;
  // The reply the connection has not taken yet (empty: none), how much of
  // it went, and since when it waits.
  CWipedBytes output;
  std::size_t cbOutputSent = 0;
  ULONGLONG ullOutputSince = 0;
  bool HasOutput() const { return !output.empty(); }
};

// A connection the worker set aside for another process's (CSlotClaims):
// its slot went to that one, and it goes back to the listener's waiting
// connections, open, with what it had read.
struct SSetAside {
  SOCKET socket = INVALID_SOCKET;
  CRequestReader reader;
  bool bReadMore = false;
  bool bClosed = false;
  DWORD dwPid = 0;
  ULONGLONG ullLastActivity = 0;
  SRequestInTurns turns;
};

// A connection of a round of look-ups: the listener's serial number of it
// (never used for another connection), its two ends, and what the look-up
// thread found: its process (bFound), as the connection table named it,
// and when its client's end was made. The process is checked again where
// it is admitted (its start time): its id may name another by then.
struct SPeerLookup {
  std::uint64_t uConnection = 0;
  sockaddr_in local{};
  sockaddr_in peer{};
  bool bFound = false;
  SProcessIdentity identity;
  ULONGLONG ullMade = 0;
};

// A process that holds connections or objects.
struct SWatchedProcess {
  DWORD dwPid = 0;
  HANDLE hProcess = nullptr;
  DWORD nConnections = 0;
  // The system's wait on its end (ProcessEndReported, Deadlines.cpp): the
  // worker registers it at its first look at the process and unregisters
  // it before the handle is closed or goes with the ended ones, the stop
  // before the worker's handle is closed (null: none, and the worker looks
  // at the process at each round instead).
  HANDLE hEndWait = nullptr;
};

// A job of the core thread: a taken request of a slot (its copy, items and
// progress moved out of the slot, so that the slot may go meanwhile) or the
// release of an ended process's objects; and how it ended.
enum class EJobEnd { Served, TimedOut, Stopped };
struct CoreJob {
  bool bRelease = false;
  DWORD k = 0;
  std::uint32_t uGeneration = 0;
  DWORD dwPid = 0;
  HANDLE hProcess = nullptr;
  // The slot's request, taken from it whole and given back whole when it
  // has turns left (none for a release).
  SRequestInTurns turns;
  // Out.
  EJobEnd eEnd = EJobEnd::Served;
  zimo::server::SServed served;
  // The core thread's time the work took, with the lock held, in
  // microseconds.
  std::uint64_t ullMicros = 0;
  // A release: the process's last objects are released and its handle
  // closed (else it goes back to the front of the ended ones for its next
  // slice).
  bool bReleaseDone = false;
};

struct CryptProvListener {
  HANDLE hTerminate = nullptr;
  HANDLE hListenerThread = nullptr;
  HANDLE hWorkerThread = nullptr;
  DWORD dwWorkerThreadId = 0;
  // Ends the worker's wait (WakeWorker): the first handle of it, before
  // the slots' events. Auto-reset: the wait that reports it resets it.
  HANDLE hWorkerWake = nullptr;
  // Set by the stop before it wakes the worker (with hTerminate, which the
  // other threads wait on): read where the wake is taken, a look at
  // hTerminate would cost every wake a call into the system.
  std::atomic<bool> bStopping{false};
  SOCKET listenSocket = 0;
  // Set when a connection waits to be accepted: the listener waits for it
  // or the stop, never in a blocking accept.
  WSAEVENT hAccept = nullptr;
  HANDLE hIdleSlot = nullptr;
  // The listener's: reports of the parked connections (their bytes, or
  // their clients' close).
  HANDLE hWaiting = nullptr;
  CRITICAL_SECTION csSlots;
  bool bLockReady = false;
  WORD wPort = 0;
  // The look-up thread's.
  IPeerResolver* pResolver = nullptr;
  // The look-up thread, and its hand-over with the listener (under the
  // slot lock): the round asked, by its number, with the connections' ends;
  // and the round answered. hLookupAsked (auto-reset) wakes the look-up
  // thread, hLookupDone (auto-reset) the listener.
  HANDLE hLookupThread = nullptr;
  HANDLE hLookupAsked = nullptr;
  HANDLE hLookupDone = nullptr;
  std::vector<SPeerLookup> lookupsAsked;
  std::uint64_t uLookupRound = 0;
  std::vector<SPeerLookup> lookupsDone;
  bool bLookupsDone = false;
  SCryptProvSettings settings;
  // This process's user and session: what a peer must share.
  zimo::server::SPeerProcess self;
  // The listener's: the system clock's reading of the boot at its highest
  // since the start (ClockSetBack).
  ULONGLONG ullBootClockHighest = 0;
  std::array<SocketSlot, CRYPT_PROV_SLOT_COUNT> slots;
  // Under the slot lock.
  std::vector<SWatchedProcess> processes;
  // The worker's: whose turn it is, and which connection leaves its slot
  // for a process whose request waits without one.
  zimo::server::CProcessTurns turns;
  zimo::server::CSlotClaims slotClaims;
  // Under the slot lock: the processes of the listener's waiting
  // connections that claim a slot, with their requests' kinds and counts (the
  // listener's view, as it last asked);
  // the connections the worker set aside, for the listener to take back;
  // and the process the slot set aside last is for (0: none).
  std::vector<zimo::server::CSlotClaims::SClaim> claimants;
  std::vector<SSetAside> setAside;
  DWORD dwGrantPid = 0;
  LARGE_INTEGER qpcFrequency{};
  // The core thread's handle to the device lock (null: none could be had,
  // and requests run unlocked as the provider's calls do then), and since
  // when its token work has found the lock held by another process (0: not
  // now).
  HANDLE hDeviceLock = nullptr;
  std::atomic<ULONGLONG> ullLockBusySince{0};
  // How long, all told, the lock was found held elsewhere while token work
  // waited (spells ended), in milliseconds; the turns' clock stands
  // meanwhile.
  std::atomic<ULONGLONG> ullLockHeldOffMs{0};
  // The worker's: the turns' clock as it last read it.
  std::uint64_t ullLastTurnsClock = 0;
  // The worker's: processes that ended with objects to release, their
  // handles still open so that their ids name no other process meanwhile.
  std::vector<SWatchedProcess> ended;
  // Token work runs on a thread of its own, the core thread: it waits in
  // the device lock's queue, holding its place there, and holds the lock
  // for the work (its thread owns the lock, which the device list takes
  // again inside), while the worker goes on reading, keeping time and
  // serving the requests that need no token.
  HANDLE hCoreThread = nullptr;
  DWORD dwCoreThreadId = 0;
  // Set by the worker when it hands the core thread a job.
  HANDLE hJobReady = nullptr;
  CoreJob job;
  // The worker's: a job is with the core thread.
  bool bJobOut = false;
  // Set by the core thread when the job is done (the worker is woken).
  std::atomic<bool> bJobDone{false};
  // The worker's: the last job was an ended process's release (one goes
  // beside each turn of token work).
  bool bLastJobRelease = false;
  // Held by whichever thread runs in the dispatcher and the provider core:
  // the core thread for its job, the worker for a request that needs no
  // token. The core thread leaves it for the call that shows a dialog
  // (CCoreDialogWatch).
  CCoreHandOver core;
  // The core thread's: since when its job's dialog is up, and how long
  // dialogs were up during the job.
  LARGE_INTEGER qpcDialogSince{};
  std::uint64_t ullDialogMicros = 0;
  // The core thread's: the process of the request being served (null
  // between requests); the watch list owns it and keeps it open meanwhile.
  HANDLE hServedProcess = nullptr;
  ULONGLONG ullLastHousekeeping = 0;
  // Set by the listener while a parked connection claims a slot and every
  // slot is taken; the worker sets one aside (ClaimSlot).
  std::atomic<bool> bReclaim{false};
  // The ids of the watched processes whose end the system's wait reported
  // (a thread of the system's pool adds them), taken by the worker, which
  // then looks at those processes alone for their end. Under their own
  // lock, held for the add or the take alone: the pool's thread takes no
  // other lock, so a wait may be given up (StopWatchingEnd, which waits
  // for the report running) under any lock.
  std::mutex endsReportedLock;
  std::vector<DWORD> endsReported;
};

extern CryptProvListener g_server;

class CSlotLock {
 public:
  explicit CSlotLock(const wchar_t* pszFunction) : m_pszFunction(pszFunction) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, m_pszFunction, L"Enter sock-provider access lock");
    EnterCriticalSection(&g_server.csSlots);
  }
  ~CSlotLock() {
    LeaveCriticalSection(&g_server.csSlots);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, m_pszFunction, L"Leave sock-provider access lock");
  }
  CSlotLock(const CSlotLock&) = delete;
  CSlotLock& operator=(const CSlotLock&) = delete;

 private:
  const wchar_t* m_pszFunction;
};

// The dispatcher and the provider core, one thread at a time: the core
// thread for its job, the worker for a request that needs no token.
class CCoreLock {
 public:
  CCoreLock() { g_server.core.lock(); }
  ~CCoreLock() { g_server.core.unlock(); }
  CCoreLock(const CCoreLock&) = delete;
  CCoreLock& operator=(const CCoreLock&) = delete;
};

constexpr ULONGLONG kNever = ~0ull;

// CryptProvListener.cpp
HRESULT Folded(DWORD dwError);
HRESULT SocketError();
bool Terminating();
void WakeWorker();
SWatchedProcess* FindProcess(DWORD dwPid);
bool ReceivePending(SOCKET s, CRequestReader* pReader, bool* pbReadMore, ULONGLONG* pullLastBytes,
                    bool bShortReadEnds = false);
std::uint64_t Microseconds(const LARGE_INTEGER& qpcStart, const LARGE_INTEGER& qpcEnd);
// ListenerThread.cpp
HRESULT OpenListeningSocket();
SPeerProcess PeerOf(const SProcessIdentity& identity, ULONGLONG ullConnectionMade = 0);
DWORD WINAPI CryptListenerThread(LPVOID);
// LookupThread.cpp
DWORD WINAPI CryptLookupThread(LPVOID);
// WorkerThread.cpp
void ReleaseSocket(DWORD k);
bool FlushOutput(DWORD k);
void RefuseAndClose(DWORD k, std::uint32_t uOp, std::uint32_t uError);
bool RefuseAndKeep(DWORD k, std::uint32_t uError);
EWork WorkOf(DWORD k);
DWORD WINAPI CryptWorkerThread(LPVOID);
// CoreThread.cpp
DWORD WINAPI CryptCoreThread(LPVOID);
BOOL CALLBACK CloseWorkerWindow(HWND hWnd, LPARAM);
// Deadlines.cpp
void EndLockWait();
std::uint64_t TurnsClock();
void KeepTime();
void StopWatchingEnd(SWatchedProcess* pProcess);

}  // namespace zimo::server
