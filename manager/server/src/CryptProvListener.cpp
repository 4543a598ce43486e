// The listener, the worker and the connection slots.
//
// The listener thread admits connections: the peer's process must be of
// this user and session and may hold only so many connections. It takes in
// what queues at the port, looks the connections up by one read of the
// connection table a round, and admits them by process in turn (the
// process admitted least lately first), not in the order they came, so
// processes that keep connecting hold up a new one for about one admission
// each; the process
// is kept open (a handle the worker waits on) while it holds connections or
// objects, so its objects go when it ends and its id cannot be reused
// meanwhile.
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
//
// When every slot is taken, a connection of an admitted process waiting
// for one has the worker close a connection of the process holding the
// most slots: the one of them answered longest ago, whatever request bytes
// it holds (no reply going out); its client connects again at its next
// call. A connection its client closed before it had a slot, with no whole
// request in it, is closed by the listener as soon as that shows: it is
// not admitted, takes no slot and has nobody closed for it. (Connections
// closed while they queued to be taken were each looked up, admitted and
// given a slot, the first of them in place of a live connection, before
// the worker found them closed: the listener drained them one by one, and
// a new client queued behind them.)
#include <zimo/manager/server/CryptProvListener.h>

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

namespace {
namespace wire = zimo::csp::wire;
using zimo::Fail;
using zimo::Pass;

constexpr DWORD kIdle = 0;
constexpr DWORD kReserved = 1;
constexpr DWORD kAssigned = 2;
using zimo::server::CRequestReader;
// How often the worker keeps time while connections or processes are open.
constexpr DWORD kHousekeepingMs = 200;
// The longest a whole request waits for the device lock that another
// process holds, from its first byte.
constexpr DWORD kRequestLockWaitMs = 10000;
// The most objects of an ended process released at once, between turns.
constexpr std::size_t kReleaseSliceObjects = 32;
// How often the listener looks for a connection on its own after a report
// that had none behind it (CryptListenerThread).
constexpr DWORD kAcceptRecheckMs = 200;
// How often the listener, holding an admitted connection while every slot
// is taken, asks the worker again to free one.
constexpr DWORD kReclaimRetryMs = 500;
// The most connections taken in and waiting to be admitted.
constexpr std::size_t kMaxWaitingConnections = 4 * CRYPT_PROV_SLOT_COUNT;
// Rounds of look-ups, over every run of the server in this process: a
// round's number names the one table read of its connections.
std::atomic<std::uint64_t> s_uAcceptRounds{0};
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

struct SocketSlot {
  // Set by the listener under the slot lock; read by the worker.
  SOCKET socket = 0;
  HANDLE hEvent = nullptr;
  DWORD dwState = kIdle;
  DWORD dwPeerPid = 0;
  // The peer's process as the watch list holds it (not owned; the list
  // keeps it open while the connection is assigned).
  HANDLE hPeerProcess = nullptr;
  // The worker's own: bytes received and not yet served, with the time
  // the first of them came.
  CRequestReader reader;
  // A request served in turns (a large random draw) between its turns: its
  // copy, its items, what it has done, and when its first byte came.
  bool bInTurns = false;
  std::uint32_t uTurnsOp = 0;
  CWipedBytes turnsRequest;
  wire::SParsed turnsParsed{};
  zimo::server::SRequestProgress progress;
  ULONGLONG ullTurnsFirstByte = 0;
  // The taken request (bInTurns) is with the core thread, its copy,
  // items and progress with it (CoreJob); back when the turn is done.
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
  void EndTurns() {
    bInTurns = false;
    CWipedBytes().swap(turnsRequest);
    turnsParsed = wire::SParsed{};
    CWipedBytes().swap(progress.drawn);
  }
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

// A process that holds connections or objects.
struct SWatchedProcess {
  DWORD dwPid = 0;
  HANDLE hProcess = nullptr;
  DWORD nConnections = 0;
};

// A job of the core thread: a taken request of a slot (its copy, items and
// progress moved out of the slot, so that the slot may go meanwhile) or the
// release of an ended process's objects; and how it ended.
enum class EJobEnd { Served, TimedOut, Stopped };
struct CoreJob {
  bool bRelease = false;
  DWORD k = 0;
  std::uint32_t uGeneration = 0;
  std::uint32_t uOp = 0;
  DWORD dwPid = 0;
  HANDLE hProcess = nullptr;
  CWipedBytes request;
  wire::SParsed parsed{};
  zimo::server::SRequestProgress progress;
  ULONGLONG ullFirstByte = 0;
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
  // The worker's thread for the listener's and the stop's wake-ups (see
  // WakeWorker): set once the worker runs, cleared before it is closed.
  std::atomic<HANDLE> hWorkerToWake{nullptr};
  SOCKET listenSocket = 0;
  // Set when a connection waits to be accepted: the listener waits for it
  // or the stop, never in a blocking accept.
  WSAEVENT hAccept = nullptr;
  HANDLE hIdleSlot = nullptr;
  // The listener's: reports of the connection it holds while it waits for
  // a slot for it (its bytes, or its client's close).
  HANDLE hWaiting = nullptr;
  CRITICAL_SECTION csSlots;
  bool bLockReady = false;
  WORD wPort = 0;
  IPeerResolver* pResolver = nullptr;
  SCryptProvSettings settings;
  // This process's user and session: what a peer must share.
  zimo::server::SPeerProcess self;
  std::array<SocketSlot, CRYPT_PROV_SLOT_COUNT> slots;
  // Under the slot lock.
  std::vector<SWatchedProcess> processes;
  // The worker's: whose turn it is.
  zimo::server::CProcessTurns turns;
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
  // token and for its looks at the object table. The core thread leaves
  // it while it shows a dialog (CoreDialogHook).
  CRITICAL_SECTION csCore;
  // The core thread's: the dialogs it shows for its job now, since when
  // one is up, and how long they were up during the job.
  std::vector<HWND> dialogs;
  LARGE_INTEGER qpcDialogSince{};
  std::uint64_t ullDialogMicros = 0;
  bool bCoreServing = false;
  // The core thread's: the process of the request being served (null
  // between requests); the watch list owns it and keeps it open meanwhile.
  HANDLE hServedProcess = nullptr;
  ULONGLONG ullLastHousekeeping = 0;
  // Set by the listener while it holds an admitted connection and every
  // slot is taken; the worker frees the longest-idle one.
  std::atomic<bool> bReclaim{false};
};

CryptProvListener g_server;
CTcpTablePeerResolver g_tableResolver;

HRESULT Folded(DWORD dwError) {
  if (dwError == 0) return E_FAIL;
  if (static_cast<HRESULT>(dwError) < 0) return static_cast<HRESULT>(dwError);
  return static_cast<HRESULT>(0x80070000u | (dwError & 0xFFFFu) | (dwError & 0x20000000u));
}

HRESULT SocketError() {
  const int nError = WSAGetLastError();
  return Folded(nError != 0 ? static_cast<DWORD>(nError) : GetLastError());
}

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

bool Terminating() { return WaitForSingleObject(g_server.hTerminate, 0) == WAIT_OBJECT_0; }

VOID CALLBACK WakeUp(ULONG_PTR) {}

// Ends the worker's wait at once: a slot wanted and the core thread's job
// done have no handle in its wait (the 64 it may wait on are the stop's
// and the slots').
void WakeWorker() {
  const HANDLE hWorker = g_server.hWorkerToWake.load();
  if (hWorker != nullptr) QueueUserAPC(WakeUp, hWorker, 0);
}

HRESULT OpenListeningSocket() {
  static constexpr wchar_t kFn[] = L"CreateCryptProvListener";
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Fail(kFn, L"socket", SocketError());
  Pass(kFn, L"socket");
  // Nobody else may take the port over while the server holds it.
  BOOL bExclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&bExclusive), sizeof(bExclusive));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(g_server.wPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == SOCKET_ERROR) {
    const HRESULT hr = SocketError();
    closesocket(s);
    return Fail(kFn, L"bind", hr);
  }
  Pass(kFn, L"bind");
  if (listen(s, SOMAXCONN) == SOCKET_ERROR) {
    const HRESULT hr = SocketError();
    closesocket(s);
    return Fail(kFn, L"listen", hr);
  }
  Pass(kFn, L"listen");
  WSAEventSelect(s, g_server.hAccept, FD_ACCEPT);
  g_server.listenSocket = s;
  return S_OK;
}

DWORD GetIdleSocketSlot() {
  static constexpr wchar_t kFn[] = L"GetIdleSocketSlot";
  CSlotLock lock(kFn);
  for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
    if (g_server.slots[k].dwState == kIdle) {
      g_server.slots[k].dwState = kReserved;
      // A request to free a slot, made before this one came free on its
      // own, is void: the worker decides under this lock.
      g_server.bReclaim = false;
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"#%d slot is dispatched", static_cast<int>(k));
      return k;
    }
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"No available slot could be dispated");
  return CRYPT_PROV_SLOT_COUNT;
}

bool ReceivePending(SOCKET s, CRequestReader* pReader, bool* pbReadMore, ULONGLONG* pullLastBytes);

// A connection the listener took and holds until it has a slot: what its
// client sent so far, and whether the client closed it.
struct SAcceptedConnection {
  SOCKET socket = INVALID_SOCKET;
  CRequestReader reader;
  bool bReadMore = false;
  bool bClosed = false;
};

// Reads what the accepted connection has; true when its client closed it
// with no whole request in it: nothing in it can be answered, and it needs
// no slot. A whole request that came before the close is served, as on a
// slot.
bool ClosedWithNothingToServe(SAcceptedConnection* pConnection) {
  if (!pConnection->bClosed && !pConnection->bReadMore &&
      !ReceivePending(pConnection->socket, &pConnection->reader, &pConnection->bReadMore, nullptr)) {
    pConnection->bClosed = true;
  }
  return pConnection->bClosed && pConnection->reader.Examine() != CRequestReader::EState::Whole;
}

enum class ESlotWait { Slot, Stop, ClosedByClient };

// A free slot for the connection, reserved in *pk; while every slot is
// taken the worker is asked to free the longest-idle one, and the
// connection is watched meanwhile: a client that closes it before it has
// a slot has nobody's connection closed for it.
ESlotWait WaitForSlot(SAcceptedConnection* pConnection, DWORD* pk) {
  bool bWatched = false;
  for (;;) {
    *pk = GetIdleSocketSlot();
    if (*pk != CRYPT_PROV_SLOT_COUNT) return ESlotWait::Slot;
    if (!bWatched) {
      // Its bytes and its close are reported from now on; what came since
      // it was last read is looked at before anyone gives way for it.
      WSAEventSelect(pConnection->socket, g_server.hWaiting, FD_READ | FD_CLOSE);
      bWatched = true;
      if (ClosedWithNothingToServe(pConnection)) return ESlotWait::ClosedByClient;
    }
    g_server.bReclaim = true;
    WakeWorker();
    HANDLE rgWait[] = {g_server.hTerminate, g_server.hIdleSlot, g_server.hWaiting};
    const DWORD dwWait = WaitForMultipleObjects(3, rgWait, FALSE, kReclaimRetryMs);
    if (dwWait == WAIT_OBJECT_0) return ESlotWait::Stop;
    if (dwWait == WAIT_OBJECT_0 + 2 && ClosedWithNothingToServe(pConnection)) {
      // Withdrawn under the lock the worker decides under; a connection
      // it closed already leaves an idle slot for the next one.
      CSlotLock lock(L"CryptListenerThread");
      g_server.bReclaim = false;
      return ESlotWait::ClosedByClient;
    }
  }
}

// Under the slot lock.
SWatchedProcess* FindProcess(DWORD dwPid) {
  for (SWatchedProcess& process : g_server.processes) {
    if (process.dwPid == dwPid) return &process;
  }
  return nullptr;
}

// An admitted connection that never got a slot counts no longer.
void DropAdmission(DWORD dwPid) {
  CSlotLock lock(L"CryptListenerThread");
  if (SWatchedProcess* pProcess = FindProcess(dwPid); pProcess != nullptr && pProcess->nConnections != 0) {
    --pProcess->nConnections;
  }
}

// Slot k takes the connection, with what was read from it meanwhile.
void AssignSocket(SAcceptedConnection* pConnection, DWORD k, DWORD dwPid) {
  static constexpr wchar_t kFn[] = L"AssignSocket";
  const SOCKET s = pConnection->socket;
  CSlotLock lock(kFn);
  SocketSlot& slot = g_server.slots[k];
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"#%d slot is assigned to connection#%d", static_cast<int>(k),
                 static_cast<int>(s));
  slot.dwState = kAssigned;
  ++slot.uGeneration;
  slot.bWithCore = false;
  // The worker works out what came meanwhile when the event wakes it: the
  // bytes are read already, and no report of them would come.
  slot.eState = CRequestReader::EState::Empty;
  slot.eRequest = EWork::None;
  slot.socket = s;
  slot.dwPeerPid = dwPid;
  const SWatchedProcess* pProcess = FindProcess(dwPid);
  slot.hPeerProcess = pProcess != nullptr ? pProcess->hProcess : nullptr;
  slot.reader = std::move(pConnection->reader);
  slot.EndTurns();
  slot.ullLastActivity = GetTickCount64();
  slot.ullLastServed = slot.ullLastActivity;
  slot.bPeerClosed = pConnection->bClosed;
  slot.bReadMore = pConnection->bReadMore;
  CWipedBytes().swap(slot.output);
  slot.cbOutputSent = 0;
  slot.ullOutputSince = 0;
  // Each reply goes out whole at once; nothing is gained by holding it back.
  BOOL bNoDelay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
  // FD_WRITE: room again for a reply the connection could not take at once.
  WSAEventSelect(s, slot.hEvent, FD_READ | FD_WRITE | FD_CLOSE);
  SetEvent(slot.hEvent);
}

// Closes slot k's connection. The process's objects stay: they belong to
// the process, which may go on with another connection.
void ReleaseSocket(DWORD k) {
  static constexpr wchar_t kFn[] = L"ReleaseSocket";
  CSPTraceHelper scope(kFn);
  {
    CSlotLock lock(kFn);
    SocketSlot& slot = g_server.slots[k];
    if (slot.dwState != kAssigned) return;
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
    slot.dwState = kIdle;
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

// Starts slot k's reply; false when the connection failed.
bool QueueReply(DWORD k, CWipedBytes reply) {
  SocketSlot& slot = g_server.slots[k];
  slot.output = std::move(reply);
  slot.cbOutputSent = 0;
  slot.ullOutputSince = GetTickCount64();
  return FlushOutput(k);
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

// Reads what connection s has into *pReader, until the receive would
// block; false when its client closed it or it failed. *pbReadMore: reading
// stopped with bytes left; *pullLastBytes (when not null): when bytes last
// came (left as it was when none did). Only a receive that would block
// re-arms the read event for certain: stopping at the end of the first
// whole request left the bytes of a request sent right behind it
// unreported now and then under Wine, and that client waited for an answer
// that never came.
bool ReceivePending(SOCKET s, CRequestReader* pReader, bool* pbReadMore, ULONGLONG* pullLastBytes) {
  CWipedArray<0x4000> rgb;
  *pbReadMore = false;
  for (;;) {
    // Far more than one request can hold: the client is not speaking the
    // protocol, or it sent requests ahead; read on once some are served.
    if (pReader->Size() > CRequestReader::kMaxRequestBytes + rgb.size()) {
      *pbReadMore = true;
      return true;
    }
    const int n = recv(s, reinterpret_cast<char*>(rgb.data()), static_cast<int>(rgb.size()), 0);
    if (n > 0) {
      const ULONGLONG ullNow = GetTickCount64();
      if (pullLastBytes != nullptr) *pullLastBytes = ullNow;
      pReader->Append(std::span(rgb.data(), static_cast<std::size_t>(n)), ullNow);
      if (pReader->Examine() == CRequestReader::EState::Malformed) return true;
      continue;
    }
    if (n == 0) return false;
    const int nError = WSAGetLastError();
    if (nError == WSAEWOULDBLOCK) return true;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, L"CryptWorkerThread", L"Error occured when receiving data");
    return false;
  }
}

// The dispatcher and the provider core, one thread at a time: the core
// thread for its job, the worker for a request that needs no token and for
// its looks at the object table.
class CCoreLock {
 public:
  CCoreLock() { EnterCriticalSection(&g_server.csCore); }
  ~CCoreLock() { LeaveCriticalSection(&g_server.csCore); }
  CCoreLock(const CCoreLock&) = delete;
  CCoreLock& operator=(const CCoreLock&) = delete;
};

std::uint64_t Microseconds(const LARGE_INTEGER& qpcStart, const LARGE_INTEGER& qpcEnd) {
  const auto ullTicks = static_cast<std::uint64_t>(std::max<LONGLONG>(qpcEnd.QuadPart - qpcStart.QuadPart, 0));
  const auto ullFrequency = static_cast<std::uint64_t>(std::max<LONGLONG>(g_server.qpcFrequency.QuadPart, 1));
  return ullTicks / ullFrequency * 1000000 + ullTicks % ullFrequency * 1000000 / ullFrequency;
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
    // Only a release looks at the object table (whether its context holds
    // keys or hashes), which the core thread may be changing; the rest are
    // told by their bytes, without waiting for a job.
    const bool bTable = uOp == static_cast<std::uint32_t>(wire::EOp::ReleaseContext);
    if (bTable) EnterCriticalSection(&g_server.csCore);
    const bool bToken = zimo::server::Dispatcher().NeedsToken(uOp, request, slot.dwPeerPid);
    if (bTable) LeaveCriticalSection(&g_server.csCore);
    return bToken ? EWork::Token : EWork::Tokenless;
  };
  if (slot.bInTurns) {
    slot.eRequest = needs(slot.uTurnsOp, slot.turnsParsed);
  } else if (slot.eState == CRequestReader::EState::Whole) {
    slot.eRequest = needs(slot.reader.Operation(), parsed);
  } else {
    slot.eRequest = slot.eState == CRequestReader::EState::Malformed ? EWork::Malformed : EWork::None;
  }
}

// Slot k's connection read on; false when it closed or failed.
bool ReceiveAvailable(DWORD k) {
  SocketSlot& slot = g_server.slots[k];
  const bool bOpen = ReceivePending(slot.socket, &slot.reader, &slot.bReadMore, &slot.ullLastActivity);
  Classify(k);
  return bOpen;
}

// Slot k's first request, whole as its class said, taken out to be served
// (unless a request is taken already: one served in turns); false when the
// slot was released on the way.
bool TakeRequest(DWORD k) {
  SocketSlot& slot = g_server.slots[k];
  if (slot.bInTurns) return true;
  // Copied out with zeros after it.
  slot.uTurnsOp = slot.reader.Operation();
  slot.ullTurnsFirstByte = slot.reader.FirstByteTime();
  if (!slot.reader.Take(&slot.turnsRequest, &slot.turnsParsed)) {
    RefuseAndClose(k, slot.uTurnsOp, wire::kOutOfMemory);
    return false;
  }
  slot.bInTurns = true;
  return true;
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
    served = zimo::server::Dispatcher().Serve(slot.uTurnsOp, slot.turnsParsed, slot.dwPeerPid, &slot.progress,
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
  job.uOp = slot.uTurnsOp;
  job.dwPid = slot.dwPeerPid;
  job.hProcess = slot.hPeerProcess;
  // Swapped, so that the items read in place keep pointing into the copy.
  job.request.swap(slot.turnsRequest);
  job.parsed = slot.turnsParsed;
  job.progress.drawn.swap(slot.progress.drawn);
  job.ullFirstByte = slot.ullTurnsFirstByte;
  slot.bInTurns = false;
  slot.turnsParsed = wire::SParsed{};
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

// What slot k has to serve now: nothing while its reply goes out or its
// request is with the core thread, else its class.
EWork WorkOf(DWORD k) {
  const SocketSlot& slot = g_server.slots[k];
  if (slot.dwState != kAssigned || slot.HasOutput() || slot.bWithCore) return EWork::None;
  return slot.eRequest;
}

// The worker's view of the slots for the choices of the fairness rule.
std::array<zimo::server::SConnectionView, CRYPT_PROV_SLOT_COUNT> SlotViews() {
  std::array<zimo::server::SConnectionView, CRYPT_PROV_SLOT_COUNT> views{};
  for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
    const SocketSlot& slot = g_server.slots[k];
    if (slot.dwState != kAssigned) continue;
    zimo::server::SConnectionView& view = views[k];
    view.bAssigned = true;
    view.uPid = slot.dwPeerPid;
    const EWork eWork = WorkOf(k);
    view.bReady = eWork == EWork::Tokenless || eWork == EWork::Token;
    view.bNeedsToken = eWork == EWork::Token;
    view.bMayGiveWay = !slot.HasOutput() && !slot.bWithCore;
    view.ullLastServed = slot.ullLastServed;
  }
  return views;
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
  if (slot.dwState != kAssigned || !slot.bWithCore || slot.uGeneration != job.uGeneration) {
    if (job.eEnd == EJobEnd::Served) g_server.turns.Served(job.k, job.dwPid, job.ullMicros, TurnsClock());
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
      Fail(L"CryptWorkerThread", L"Wait for the device lock", SCARD_E_TIMEOUT);
      RefuseAndClose(job.k, job.uOp, static_cast<std::uint32_t>(SCARD_E_TIMEOUT));
      break;
    case EJobEnd::Stopped:
      break;
    case EJobEnd::Served:
      if (job.served.bDone) {
        Answer(job.k, std::move(job.served));
      } else {
        slot.bInTurns = true;
        slot.uTurnsOp = job.uOp;
        slot.turnsRequest.swap(job.request);
        slot.turnsParsed = job.parsed;
        slot.progress.drawn.swap(job.progress.drawn);
        slot.ullTurnsFirstByte = job.ullFirstByte;
        Classify(job.k);
      }
      break;
  }
  QueryPerformanceCounter(&qpcEnd);
  if (job.eEnd == EJobEnd::Served) {
    g_server.turns.Served(job.k, job.dwPid, job.ullMicros + Microseconds(qpcStart, qpcEnd), TurnsClock());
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
    if (slot.dwState != kAssigned || slot.HasOutput() || slot.bWithCore) continue;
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
  // process back for seconds.
  const std::uint64_t ullMicros = ServeHere(static_cast<DWORD>(k));
  g_server.turns.Served(k, dwPid, ullMicros, TurnsClock());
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

constexpr ULONGLONG kNever = ~0ull;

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
    const ULONGLONG ullFirstByte = slot.bInTurns ? slot.ullTurnsFirstByte : slot.reader.FirstByteTime();
    due.ullLock = std::max(ullFirstByte, ullBusySince) + kRequestLockWaitMs;
  }
  if (!slot.bInTurns && !slot.bWithCore && slot.reader.Size() == 0) {
    due.ullIdle = slot.ullLastActivity + settings.dwIdleTimeoutMs;
  }
  return due;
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
    if (slot.dwState != kAssigned) continue;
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
      RefuseAndClose(k, slot.bInTurns ? slot.uTurnsOp : slot.reader.Operation(),
                     static_cast<std::uint32_t>(SCARD_E_TIMEOUT));
    } else if (ullNow >= due.ullIdle) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CryptWorkerThread", L"Connection#%d on #%d slot is idle",
                     static_cast<int>(slot.socket), static_cast<int>(k));
      ReleaseSocket(k);
    }
  }
  // Processes that ended; and those without connections or objects, which
  // need no watching. The process of the core thread's job stays watched
  // until the job is done: its handle is the dialog's look at its end.
  const DWORD dwJobPid = g_server.bJobOut ? g_server.job.dwPid : 0;
  std::vector<SWatchedProcess> ended;
  std::vector<HANDLE> closing;
  {
    CSlotLock lock(L"CryptWorkerThread");
    for (auto it = g_server.processes.begin(); it != g_server.processes.end();) {
      const bool bEnded = WaitForSingleObject(it->hProcess, 0) == WAIT_OBJECT_0;
      // The object table is looked at only when the core thread is not in
      // it: under the slot lock, a wait for a long job would hold up the
      // listener; the look is made again in the next round.
      bool bHasObjects = true;
      if (!bEnded && it->nConnections == 0 && it->dwPid != dwJobPid && TryEnterCriticalSection(&g_server.csCore)) {
        bHasObjects = zimo::server::Dispatcher().ProcessHasObjects(it->dwPid);
        LeaveCriticalSection(&g_server.csCore);
      }
      if (bEnded) {
        // A connection of an ended process may still be assigned: it is
        // closed below and counts for nobody.
        ended.push_back(*it);
        g_server.turns.Forget(it->dwPid, true);
        it = g_server.processes.erase(it);
      } else if (!bHasObjects) {
        closing.push_back(it->hProcess);
        g_server.turns.Forget(it->dwPid, false);
        it = g_server.processes.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const SWatchedProcess& process : ended) {
    for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
      if (g_server.slots[k].dwState == kAssigned && g_server.slots[k].dwPeerPid == process.dwPid) ReleaseSocket(k);
    }
    // Its objects go under the device lock, on the core thread: the
    // release waits aside, holding up nobody.
    bool bHasObjects = process.dwPid == dwJobPid;
    if (!bHasObjects) {
      const CCoreLock coreLock;
      bHasObjects = zimo::server::Dispatcher().ProcessHasObjects(process.dwPid);
    }
    if (bHasObjects) {
      g_server.ended.push_back(process);
    } else {
      closing.push_back(process.hProcess);
    }
  }
  for (const HANDLE h : closing) CloseHandle(h);
}

// Every slot is taken and an admitted connection waits for one: a
// connection of the process holding the most slots gives way, the one of
// them answered longest ago (a reply going out is never cut off, nor a
// request with the core thread). Request bytes are no claim on a slot: a
// client that keeps a request coming on every connection would otherwise
// hold its slots for ever. What the connection holds is dropped unrun, so
// its client may send it again on a new connection.
void ReclaimIdleSlot() {
  static constexpr wchar_t kFn[] = L"CryptWorkerThread";
  {
    // The listener may have found a slot come free since it asked: then
    // nobody is closed for nothing (it takes that slot, and the request
    // with it, under this lock).
    CSlotLock lock(kFn);
    if (!g_server.bReclaim ||
        std::any_of(g_server.slots.begin(), g_server.slots.end(), [](const SocketSlot& s) { return s.dwState == kIdle; })) {
      return;
    }
    g_server.bReclaim = false;
  }
  const auto views = SlotViews();
  const std::size_t k = zimo::server::PickConnectionToEvict(views);
  if (k == zimo::server::kNoConnection) return;
  const SocketSlot& slot = g_server.slots[k];
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Every slot is taken: connection#%d of process %d on #%d slot closed",
                 static_cast<int>(slot.socket), static_cast<int>(slot.dwPeerPid), static_cast<int>(k));
  ReleaseSocket(static_cast<DWORD>(k));
}

bool AnythingToWatch() {
  CSlotLock lock(L"CryptWorkerThread");
  return !g_server.processes.empty() || !g_server.ended.empty() || g_server.bJobOut ||
         std::any_of(g_server.slots.begin(), g_server.slots.end(), [](const SocketSlot& s) { return s.dwState != kIdle; });
}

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
// the dispatcher or the provider core, so the core lock is left from the
// dialog's making to its end, and the worker serves requests that need no
// token meanwhile. What the dialog's page uses (the token's handle, the
// configuration) is no part of what those requests touch: the object
// table and the container, key and hash registries. Its time is not
// charged to the job's process: the worker's time went to others.
LRESULT CALLBACK CoreDialogHook(int nCode, WPARAM wParam, LPARAM lParam) {
  if (g_server.bCoreServing && (nCode == HCBT_CREATEWND || nCode == HCBT_DESTROYWND)) {
    const HWND hWnd = reinterpret_cast<HWND>(wParam);
    std::vector<HWND>& dialogs = g_server.dialogs;
    if (nCode == HCBT_CREATEWND) {
      wchar_t szClass[16] = {};
      GetClassNameW(hWnd, szClass, static_cast<int>(std::size(szClass)));
      const auto* pCreate = reinterpret_cast<const CBT_CREATEWNDW*>(lParam);
      const bool bTopLevel = pCreate == nullptr || pCreate->lpcs == nullptr || (pCreate->lpcs->style & WS_CHILD) == 0;
      if (bTopLevel && std::wcscmp(szClass, L"#32770") == 0) {
        dialogs.push_back(hWnd);
        if (dialogs.size() == 1) {
          QueryPerformanceCounter(&g_server.qpcDialogSince);
          // Token work waits for the lock this call keeps as for a lock
          // held elsewhere: at most the bound, the turns' clock standing.
          ULONGLONG ullNone = 0;
          g_server.ullLockBusySince.compare_exchange_strong(ullNone, GetTickCount64());
          LeaveCriticalSection(&g_server.csCore);
        }
      }
    } else if (const auto it = std::find(dialogs.begin(), dialogs.end(), hWnd); it != dialogs.end()) {
      dialogs.erase(it);
      if (dialogs.empty()) {
        EnterCriticalSection(&g_server.csCore);
        EndLockWait();
        LARGE_INTEGER qpcNow{};
        QueryPerformanceCounter(&qpcNow);
        g_server.ullDialogMicros += Microseconds(g_server.qpcDialogSince, qpcNow);
      }
    }
  }
  return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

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
        job.bRelease ? kNever : std::max(job.ullFirstByte, g_server.ullLockBusySince.load()) + kRequestLockWaitMs;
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
  EnterCriticalSection(&g_server.csCore);
  QueryPerformanceCounter(&qpcStart);
  g_server.ullDialogMicros = 0;
  g_server.bCoreServing = true;
  g_server.hServedProcess = job.hProcess;
  if (job.bRelease) {
    // The handle is still held: the id names no other process yet. A slice
    // at a time: a process that ended holding thousands of objects is
    // released between turns, not in one hold of the lock.
    job.bReleaseDone = zimo::server::Dispatcher().ReleaseProcessObjects(job.dwPid, kReleaseSliceObjects);
  } else {
    job.served = zimo::server::Dispatcher().Serve(job.uOp, job.parsed, job.dwPid, &job.progress);
  }
  g_server.hServedProcess = nullptr;
  g_server.bCoreServing = false;
  QueryPerformanceCounter(&qpcEnd);
  if (g_server.dialogs.empty()) {
    LeaveCriticalSection(&g_server.csCore);
  } else {
    // A dialog seen made and never seen going: the lock was left at its
    // making and not taken back.
    g_server.dialogs.clear();
  }
  if (bHeld) ReleaseMutex(g_server.hDeviceLock);
  if (job.bRelease && job.bReleaseDone) CloseHandle(job.hProcess);
  const std::uint64_t ullMicros = Microseconds(qpcStart, qpcEnd);
  job.ullMicros = ullMicros - std::min(ullMicros, g_server.ullDialogMicros);
}

DWORD WINAPI CryptCoreThread(LPVOID) {
  static constexpr wchar_t kFn[] = L"CryptCoreThread";
  CSPTraceHelper scope(kFn);
  // Without it a dialog holds the worker up, as when one thread did all.
  const HHOOK hHook = SetWindowsHookExW(WH_CBT, CoreDialogHook, nullptr, GetCurrentThreadId());
  if (hHook == nullptr) Fail(kFn, L"SetWindowsHookEx (dialogs)", Folded(GetLastError()));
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
  if (hHook != nullptr) UnhookWindowsHookEx(hHook);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Terminate event is set. Exit");
  return 0;
}

DWORD WINAPI CryptWorkerThread(LPVOID) {
  static constexpr wchar_t kFn[] = L"CryptWorkerThread";
  CSPTraceHelper scope(kFn);
  HANDLE rgWait[1 + CRYPT_PROV_SLOT_COUNT];
  rgWait[0] = g_server.hTerminate;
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
    // Alertable: the listener, the core thread and the stop wake it
    // (WakeWorker).
    const DWORD dwWait =
        WaitForMultipleObjectsEx(static_cast<DWORD>(std::size(rgWait)), rgWait, FALSE, dwTimeout, TRUE);
    if (dwWait == WAIT_OBJECT_0) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Terminate event is set. Exit");
      return 0;
    }
    if (dwWait == WAIT_FAILED) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, kFn, L"Something wrong ?");
      Sleep(10);
      continue;
    }
    if (dwWait != WAIT_TIMEOUT && dwWait != WAIT_IO_COMPLETION) {
      // Every slot that reported takes its bytes in, not only the first.
      // The wait names the first; none before it reported, and of those
      // after it only connections are looked at (the wait or the look
      // resets the event it takes): each look is a call into the
      // system (a round trip to Wine's server there), and looking at all 63
      // slots made a request without token work nearly four times as long.
      const DWORD dwFirst = dwWait - WAIT_OBJECT_0 - 1;
      for (DWORD k = dwFirst; k < CRYPT_PROV_SLOT_COUNT; ++k) {
        SocketSlot& slot = g_server.slots[k];
        if (k != dwFirst && (slot.dwState != kAssigned || WaitForSingleObject(slot.hEvent, 0) != WAIT_OBJECT_0)) {
          continue;
        }
        if (slot.dwState == kAssigned) TakeNetworkEvents(k);
      }
    }
    if (g_server.bJobDone) FinishJob();
    ServeNextReady();
    if (GetTickCount64() - g_server.ullLastHousekeeping >= kHousekeepingMs) KeepTime();
    if (g_server.bReclaim) ReclaimIdleSlot();
  }
}

zimo::server::SPeerProcess PeerOf(const SProcessIdentity& identity, ULONGLONG ullConnectionMade = 0) {
  zimo::server::SPeerProcess peer;
  peer.bKnown = identity.dwProcessId != 0;
  peer.uPid = identity.dwProcessId;
  peer.uSession = identity.dwSessionId;
  peer.userSid = identity.userSid;
  peer.ullStartTime = identity.ullStartTime;
  peer.ullConnectionMade = ullConnectionMade;
  return peer;
}

// A connection the listener took in and has not admitted yet: what its
// client sent so far, and the process the connection table named for it
// (read once for all those taken in together).
struct SWaitingConnection {
  SAcceptedConnection connection;
  sockaddr_in peer{};
  bool bResolved = false;
  zimo::server::SPeerProcess candidate;
};

// Looks up the processes of the connections taken in since the last look:
// one read of the connection table for all of them (a read after a
// connection was accepted names its client end). A read walks every
// connection of the system (a few hundred milliseconds under Wine), so it
// comes once a round: when every process with a connection looked up and
// waiting has had one admitted since the last read (pRoundAdmitted). A
// connection that comes thus waits for at most one admission of each
// other process and a read before it is looked up, and is then admitted
// next (CAdmissionTurns), however many connections the others keep
// coming.
void ResolveWaiting(std::vector<SWaitingConnection>* pWaiting, std::vector<std::uint32_t>* pRoundAdmitted) {
  static constexpr wchar_t kFn[] = L"CryptListenerThread";
  bool bAnyNew = false;
  bool bRoundDone = true;
  for (const SWaitingConnection& waiting : *pWaiting) {
    if (!waiting.bResolved) {
      bAnyNew = true;
    } else if (std::find(pRoundAdmitted->begin(), pRoundAdmitted->end(), waiting.candidate.uPid) ==
               pRoundAdmitted->end()) {
      bRoundDone = false;
    }
  }
  if (!bAnyNew || !bRoundDone) return;
  pRoundAdmitted->clear();
  std::uint64_t uRound = 0;
  for (SWaitingConnection& waiting : *pWaiting) {
    if (waiting.bResolved) continue;
    if (uRound == 0) uRound = ++s_uAcceptRounds;
    waiting.bResolved = true;
    sockaddr_in local{};
    int cbLocal = sizeof(local);
    if (getsockname(waiting.connection.socket, reinterpret_cast<sockaddr*>(&local), &cbLocal) == SOCKET_ERROR) {
      Fail(kFn, L"getsockname", SocketError());
      continue;
    }
    SProcessIdentity identity;
    ULONGLONG ullMade = 0;
    if (g_server.pResolver->ResolvePeer(local, waiting.peer, uRound, &identity, &ullMade)) {
      waiting.candidate = PeerOf(identity, ullMade);
    }
  }
}

// Admits the connection's process, counting the connection; false (traced)
// when it is refused.
bool Admit(zimo::server::SPeerProcess candidate, DWORD* pdwPid) {
  static constexpr wchar_t kFn[] = L"CryptListenerThread";
  using zimo::server::EAdmission;
  // Held while the process has connections or objects: its end is seen,
  // and its id is not given to another process meanwhile. The process held
  // must be the one looked up: one that started since has that id anew.
  HANDLE hProcess =
      candidate.bKnown ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, candidate.uPid) : nullptr;
  if (hProcess != nullptr && ProcessStartTime(hProcess) != candidate.ullStartTime) {
    CloseHandle(hProcess);
    hProcess = nullptr;
  }
  if (hProcess == nullptr) candidate.bKnown = false;
  EAdmission eAdmission = EAdmission::UnknownPeer;
  {
    CSlotLock lock(kFn);
    SWatchedProcess* pProcess = candidate.bKnown ? FindProcess(candidate.uPid) : nullptr;
    eAdmission = zimo::server::DecideAdmission(candidate, g_server.self, pProcess != nullptr ? pProcess->nConnections : 0,
                                               g_server.settings.dwMaxProcessConnections);
    if (eAdmission == EAdmission::Admitted) {
      if (pProcess == nullptr) {
        g_server.processes.push_back({candidate.uPid, hProcess, 1});
        hProcess = nullptr;
      } else {
        ++pProcess->nConnections;
      }
    }
  }
  if (hProcess != nullptr) CloseHandle(hProcess);
  switch (eAdmission) {
    case EAdmission::Admitted:
      *pdwPid = candidate.uPid;
      return true;
    case EAdmission::UnknownPeer:
      Fail(kFn, L"Resolve peer process", E_ACCESSDENIED);
      return false;
    case EAdmission::OtherUser:
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, kFn, L"Process %d is of another user or session",
                     static_cast<int>(candidate.uPid));
      Fail(kFn, L"Check peer user", E_ACCESSDENIED);
      return false;
    case EAdmission::OlderThanProcess:
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, kFn, L"Connection older than process %d, whose id it names",
                     static_cast<int>(candidate.uPid));
      Fail(kFn, L"Check peer start", E_ACCESSDENIED);
      return false;
    case EAdmission::TooManyConnections:
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, kFn, L"Process %d holds %d connections already",
                     static_cast<int>(candidate.uPid), static_cast<int>(g_server.settings.dwMaxProcessConnections));
      Fail(kFn, L"Check connections of the process", E_ACCESSDENIED);
      return false;
  }
  return false;
}

// One waiting connection read, admitted and given a slot; false when the
// stop came meanwhile. What came before it was taken is read first: a
// connection its client has closed already is not admitted, nor a slot to
// fill.
bool TakeIn(SWaitingConnection* pWaiting) {
  static constexpr wchar_t kFn[] = L"CryptListenerThread";
  SAcceptedConnection& connection = pWaiting->connection;
  const SOCKET s = connection.socket;
  if (ClosedWithNothingToServe(&connection)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Connection#%d closed by its client before it was taken",
                   static_cast<int>(s));
    closesocket(s);
    return true;
  }
  DWORD dwPid = 0;
  if (!Admit(pWaiting->candidate, &dwPid)) {
    closesocket(s);
    return true;
  }
  // Admitted first, so that only a process that may be served has an idle
  // connection of another closed for it.
  DWORD k = CRYPT_PROV_SLOT_COUNT;
  const ESlotWait eWait = WaitForSlot(&connection, &k);
  if (eWait != ESlotWait::Slot) {
    if (eWait == ESlotWait::ClosedByClient) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Connection#%d closed by its client while it waited for a slot",
                     static_cast<int>(s));
    }
    closesocket(s);
    DropAdmission(dwPid);
    return eWait != ESlotWait::Stop;
  }
  AssignSocket(&connection, k, dwPid);
  return true;
}

// Takes in the connections queued at the listening socket, as many as
// there is room for; those of a process that has as many waiting as it
// may hold are closed at once once looked up. bWait: nothing waits yet, so
// the listener waits for a connection (or the stop) first. False on the
// stop; *pbFailed when the listening socket failed.
bool TakeQueued(std::vector<SWaitingConnection>* pWaiting, bool bWait, DWORD* pdwAcceptWaitMs, bool* pbFailed) {
  static constexpr wchar_t kFn[] = L"CryptListenerThread";
  *pbFailed = false;
  while (pWaiting->size() < kMaxWaitingConnections) {
    const bool bReported = WaitForSingleObject(g_server.hAccept, 0) == WAIT_OBJECT_0;
    // Reset only before a wait: a report that crossed an accept made
    // without a wait is what sends the listener looking on its own; reset
    // there, it was lost, and the next client waited for ever.
    if (bWait) WSAResetEvent(g_server.hAccept);
    sockaddr_in peer{};
    int cbPeer = sizeof(peer);
    const SOCKET s = accept(g_server.listenSocket, reinterpret_cast<sockaddr*>(&peer), &cbPeer);
    if (s != INVALID_SOCKET) {
      *pdwAcceptWaitMs = INFINITE;
      Pass(kFn, L"accept");
      SWaitingConnection waiting;
      waiting.connection.socket = s;
      waiting.peer = peer;
      pWaiting->push_back(std::move(waiting));
      bWait = false;
      continue;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      if (Terminating()) return false;
      *pbFailed = true;
      return true;
    }
    if (!bWait) return true;
    // How long the listener waits for a connection's report before it looks
    // again. A connection can be reported after it was already taken (its
    // report and the accept crossed); the accept that follows the report
    // then finds nothing, and Wine's sockets report no further connection
    // until an accept succeeds, so the next client would wait for ever.
    // After such an empty report the listener looks on its own every so
    // often until it takes a connection again.
    if (bReported && *pdwAcceptWaitMs == INFINITE) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, kFn, L"Connection reported, none to accept: looking every %d ms",
                     static_cast<int>(kAcceptRecheckMs));
      *pdwAcceptWaitMs = kAcceptRecheckMs;
    }
    HANDLE rgWait[] = {g_server.hTerminate, g_server.hAccept};
    if (WaitForMultipleObjects(2, rgWait, FALSE, *pdwAcceptWaitMs) == WAIT_OBJECT_0) return false;
  }
  return true;
}

// Closes the waiting connections of processes that have more waiting than
// a process may hold: the admission would refuse them, and they would
// keep others' out of the waiting room.
void DropSurplus(std::vector<SWaitingConnection>* pWaiting) {
  std::vector<std::pair<std::uint32_t, DWORD>> counts;
  std::erase_if(*pWaiting, [&](const SWaitingConnection& waiting) {
    if (!waiting.candidate.bKnown) return false;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == waiting.candidate.uPid; });
    if (it == counts.end()) it = counts.insert(counts.end(), {waiting.candidate.uPid, 0});
    if (++it->second <= g_server.settings.dwMaxProcessConnections) return false;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, L"CryptListenerThread",
                   L"Process %d has %d connections waiting already: connection#%d closed",
                   static_cast<int>(waiting.candidate.uPid), static_cast<int>(g_server.settings.dwMaxProcessConnections),
                   static_cast<int>(waiting.connection.socket));
    closesocket(waiting.connection.socket);
    return true;
  });
}

DWORD WINAPI CryptListenerThread(LPVOID) {
  static constexpr wchar_t kFn[] = L"CryptListenerThread";
  CSPTraceHelper scope(kFn);
  DWORD dwAcceptWaitMs = INFINITE;
  // The connections taken in and not admitted yet. They are admitted by
  // process in turn, not in the order they came (CAdmissionTurns): while
  // processes keep connecting, each connection's look-up and admission
  // take a while, and one that came behind a crowd of them waited for all.
  std::vector<SWaitingConnection> waiting;
  zimo::server::CAdmissionTurns turns;
  // The processes admitted since the last read of the table.
  std::vector<std::uint32_t> roundAdmitted;
  while (!Terminating()) {
    bool bFailed = false;
    if (!TakeQueued(&waiting, waiting.empty(), &dwAcceptWaitMs, &bFailed)) break;
    if (bFailed) {
      // A failed accept does not end the service: open the listening
      // socket afresh and go on.
      Fail(kFn, L"accept", SocketError());
      if (g_server.listenSocket != INVALID_SOCKET) closesocket(g_server.listenSocket);
      g_server.listenSocket = INVALID_SOCKET;
      while (!Terminating() && FAILED(OpenListeningSocket())) WaitForSingleObject(g_server.hTerminate, 500);
      continue;
    }
    ResolveWaiting(&waiting, &roundAdmitted);
    DropSurplus(&waiting);
    // Of those looked up: the others wait for the next read.
    std::vector<std::uint32_t> pids;
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (!waiting[i].bResolved) continue;
      pids.push_back(waiting[i].candidate.bKnown ? waiting[i].candidate.uPid : 0);
      indexes.push_back(i);
    }
    const std::size_t k = turns.Pick(pids);
    if (k == zimo::server::kNoConnection) continue;
    SWaitingConnection next = std::move(waiting[indexes[k]]);
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(indexes[k]));
    turns.Admitted(pids[k]);
    roundAdmitted.push_back(pids[k]);
    if (!TakeIn(&next)) break;
  }
  // Stopped: those not taken in yet are closed unserved.
  for (const SWaitingConnection& w : waiting) closesocket(w.connection.socket);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Terminate event is set. Exit");
  return 0;
}

// A dialog the core thread shows for a delegated call is closed as
// cancelled, so that the call ends and the core thread sees the stop.
BOOL CALLBACK CloseWorkerWindow(HWND hWnd, LPARAM) {
  PostMessageW(hWnd, WM_CLOSE, 0, kDialogCancelled);
  return TRUE;
}

}  // namespace

bool CTcpTablePeerResolver::ResolvePeer(const sockaddr_in& local, const sockaddr_in& peer, std::uint64_t uRound,
                                        SProcessIdentity* pIdentity, ULONGLONG* pullMade) {
  if (!m_bRead || m_uRound != uRound) {
    m_bRead = m_table.Read();
    m_uRound = uRound;
    m_identities.clear();
  }
  // The client's end of the connection is the row whose local end is the
  // peer's address. The round's table answers for it, also when it names
  // no owner: read after the accept, it saw the connection as it was.
  const DWORD dwPid = m_bRead ? m_table.OwnerOf(peer, local, pullMade) : 0;
  if (dwPid == 0) return false;
  // A process's identity is looked up once a round, however many of its
  // connections came together.
  const auto it = std::find_if(m_identities.begin(), m_identities.end(),
                               [&](const SProcessIdentity& known) { return known.dwProcessId == dwPid; });
  if (it != m_identities.end()) {
    *pIdentity = *it;
    return true;
  }
  if (!QueryProcessIdentity(dwPid, pIdentity)) return false;
  m_identities.push_back(*pIdentity);
  return true;
}

HRESULT CreateCryptProvListener(WORD wPort, IPeerResolver* pResolver, const SCryptProvSettings* pSettings) {
  static constexpr wchar_t kFn[] = L"CreateCryptProvListener";
  CSPTraceHelper scope(kFn);
  g_server.hTerminate = nullptr;
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  InitializeCriticalSection(&g_server.csSlots);
  g_server.bLockReady = true;
  g_server.wPort = wPort;
  g_server.pResolver = pResolver != nullptr ? pResolver : &g_tableResolver;
  g_server.settings = pSettings != nullptr ? *pSettings : SCryptProvSettings{};
  g_server.processes.clear();
  SProcessIdentity self;
  g_server.self = QueryProcessIdentity(GetCurrentProcessId(), &self) ? PeerOf(self) : zimo::server::SPeerProcess{};
  g_server.turns = zimo::server::CProcessTurns{};
  QueryPerformanceFrequency(&g_server.qpcFrequency);
  g_server.ullLockBusySince = 0;
  g_server.ullLockHeldOffMs = 0;
  g_server.ullLastTurnsClock = 0;
  g_server.ended.clear();
  g_server.job = CoreJob{};
  g_server.bJobOut = false;
  g_server.bJobDone = false;
  g_server.bLastJobRelease = false;
  g_server.dialogs.clear();
  g_server.bCoreServing = false;
  InitializeCriticalSection(&g_server.csCore);
  g_server.ullLastHousekeeping = GetTickCount64();
  // The core thread's own handle to the device lock (the configuration
  // names it).
  g_server.hDeviceLock = OpenGlobalMutexHandle();
  if (g_server.hDeviceLock == nullptr) Fail(kFn, L"Open the device lock", Folded(GetLastError()));
  g_server.hTerminate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_server.hTerminate == nullptr) return Fail(kFn, L"CreateEvent (terminate)", Folded(GetLastError()));
  Pass(kFn, L"CreateEvent (terminate)");
  g_server.hJobReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_server.hJobReady == nullptr) return Fail(kFn, L"CreateEvent (core job)", Folded(GetLastError()));
  g_server.hIdleSlot = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_server.hIdleSlot == nullptr) return Fail(kFn, L"CreateEvent (idle sock)", Folded(GetLastError()));
  Pass(kFn, L"CreateEvent (idle sock)");
  g_server.hAccept = WSACreateEvent();
  if (g_server.hAccept == WSA_INVALID_EVENT) {
    g_server.hAccept = nullptr;
    return Fail(kFn, L"WSACreateEvent (accept)", SocketError());
  }
  // Auto-reset, as the slots' events.
  g_server.hWaiting = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_server.hWaiting == nullptr) return Fail(kFn, L"CreateEvent (waiting connection)", Folded(GetLastError()));
  for (SocketSlot& slot : g_server.slots) {
    slot = SocketSlot{};
    // Auto-reset: the wait that reports a slot resets its event, which
    // spares a reset call per request.
    slot.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (slot.hEvent == nullptr) return Fail(kFn, L"CreateEvent (slot)", Folded(GetLastError()));
  }
  Pass(kFn, L"CreateEvent (slot)");
  g_server.listenSocket = INVALID_SOCKET;
  if (const HRESULT hr = OpenListeningSocket(); FAILED(hr)) return hr;
  g_server.hListenerThread = CreateThread(nullptr, 0, CryptListenerThread, &g_server, 0, nullptr);
  if (g_server.hListenerThread == nullptr) return Fail(kFn, L"CreateThread (listener)", Folded(GetLastError()));
  Pass(kFn, L"CreateThread (listener)");
  g_server.hWorkerThread = CreateThread(nullptr, 0, CryptWorkerThread, &g_server, 0, &g_server.dwWorkerThreadId);
  if (g_server.hWorkerThread == nullptr) return Fail(kFn, L"CreateThread (worker)", Folded(GetLastError()));
  g_server.hWorkerToWake = g_server.hWorkerThread;
  Pass(kFn, L"CreateThread (worker)");
  g_server.hCoreThread = CreateThread(nullptr, 0, CryptCoreThread, &g_server, 0, &g_server.dwCoreThreadId);
  if (g_server.hCoreThread == nullptr) return Fail(kFn, L"CreateThread (core)", Folded(GetLastError()));
  Pass(kFn, L"CreateThread (core)");
  return S_OK;
}

void DestroyCryptProvListener() {
  static constexpr wchar_t kFn[] = L"DestroyCryptProvListener";
  CSPTraceHelper scope(kFn);
  if (g_server.hTerminate != nullptr) SetEvent(g_server.hTerminate);
  WakeWorker();
  // The threads use the slots, the events and the locks to their last
  // instruction: nothing is torn down before they ended. The listener
  // waits for the stop or a connection, never in a blocking accept; a
  // send of the worker gives up at the stop; the core thread may be inside
  // a provider call: its wait for the lock ends at the stop, a dialog it
  // shows is closed (again now and then, in case it was about to open).
  if (g_server.hListenerThread != nullptr) {
    WaitForSingleObject(g_server.hListenerThread, INFINITE);
    CloseHandle(g_server.hListenerThread);
    g_server.hListenerThread = nullptr;
  }
  if (g_server.listenSocket != 0 && g_server.listenSocket != INVALID_SOCKET) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Close socket: %d", static_cast<int>(g_server.listenSocket));
    closesocket(g_server.listenSocket);
  }
  g_server.listenSocket = INVALID_SOCKET;
  // The core thread wakes the worker when its job is done: the worker's
  // handle stays open until the core thread has ended too.
  if (g_server.hWorkerThread != nullptr) WaitForSingleObject(g_server.hWorkerThread, INFINITE);
  if (g_server.hCoreThread != nullptr) {
    while (WaitForSingleObject(g_server.hCoreThread, 250) == WAIT_TIMEOUT) {
      EnumThreadWindows(g_server.dwCoreThreadId, CloseWorkerWindow, 0);
    }
    CloseHandle(g_server.hCoreThread);
    g_server.hCoreThread = nullptr;
  }
  if (g_server.hWorkerThread != nullptr) {
    g_server.hWorkerToWake = nullptr;
    CloseHandle(g_server.hWorkerThread);
    g_server.hWorkerThread = nullptr;
  }
  // The threads are gone: every connection still open is closed and its
  // process's objects released. The connections are reset rather than
  // closed gracefully, so that none lingers on the port and a server
  // started again at once can bind it; their clients reconnect.
  if (g_server.bLockReady) {
    for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
      const SOCKET s = g_server.slots[k].socket;
      if (g_server.slots[k].dwState == kAssigned && s != 0 && s != INVALID_SOCKET) {
        const linger reset{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof(reset));
      }
      ReleaseSocket(k);
    }
    for (const SWatchedProcess& process : g_server.processes) {
      zimo::server::Dispatcher().ReleaseProcessObjects(process.dwPid);
      CloseHandle(process.hProcess);
    }
    g_server.processes.clear();
    // A release handed to the core thread and not (wholly) run.
    if (g_server.job.bRelease && !g_server.job.bReleaseDone) {
      g_server.ended.push_back(SWatchedProcess{g_server.job.dwPid, g_server.job.hProcess});
    }
    g_server.job = CoreJob{};
    for (const SWatchedProcess& process : g_server.ended) {
      zimo::server::Dispatcher().ReleaseProcessObjects(process.dwPid);
      CloseHandle(process.hProcess);
    }
    g_server.ended.clear();
  }
  for (SocketSlot& slot : g_server.slots) {
    if (slot.hEvent != nullptr) CloseHandle(slot.hEvent);
    slot.hEvent = nullptr;
  }
  if (g_server.hAccept != nullptr) WSACloseEvent(g_server.hAccept);
  g_server.hAccept = nullptr;
  for (HANDLE* ph : {&g_server.hIdleSlot, &g_server.hWaiting, &g_server.hTerminate, &g_server.hDeviceLock,
                     &g_server.hJobReady}) {
    if (*ph != nullptr) CloseHandle(*ph);
    *ph = nullptr;
  }
  if (g_server.bLockReady) {
    DeleteCriticalSection(&g_server.csSlots);
    DeleteCriticalSection(&g_server.csCore);
  }
  g_server.bLockReady = false;
  WSACleanup();
}

DWORD CryptProvAssignedSlotCount() {
  if (!g_server.bLockReady) return 0;
  CSlotLock lock(L"CryptProvAssignedSlotCount");
  return static_cast<DWORD>(std::count_if(g_server.slots.begin(), g_server.slots.end(),
                                          [](const SocketSlot& s) { return s.dwState == kAssigned; }));
}
