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
// whole requests, serves them in turns shared by client process (the
// process that used the worker least of late goes next, whatever number of
// connections or processes the others have; CProcessTurns), and keeps time for
// stalled requests, idle connections, slow readers and ended processes on
// every round, busy or not. It never waits for a client, nor for anything
// another process can lengthen: a reply the connection cannot take now
// stays with its slot and goes out as the client reads (that connection's
// next request waits for it meanwhile); a large random draw goes a turn at
// a time; and while another process holds the device lock the requests
// that need it and the release of ended processes' objects wait aside, the
// worker waiting for the lock in the same wait as for the connections'
// bytes, each request at most the bound from its first byte, while the
// requests that need no token go on being served without it.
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
// How often a dialog the worker shows for a client looks whether that
// client's process is still there (CloseDialogOfEndedPeer).
constexpr UINT kPeerCheckMs = 250;
// The dialogs' result for a prompt nobody answered.
constexpr LPARAM kDialogCancelled = static_cast<LPARAM>(0x8010006E);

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
  // The worker's handle to the device lock (null: none could be had, and
  // requests run unlocked as the provider's calls do then), and since when
  // a request has found it held by another process (0: not now).
  HANDLE hDeviceLock = nullptr;
  ULONGLONG ullLockBusySince = 0;
  // The worker's: how long, all told, the lock was found held elsewhere
  // while token work waited (spells ended), in milliseconds; the turns'
  // clock stands meanwhile.
  ULONGLONG ullLockHeldOffMs = 0;
  // The worker's: processes that ended with objects to release, their
  // handles still open so that their ids name no other process meanwhile.
  std::vector<SWatchedProcess> ended;
  // The worker's: the process of the request being served (null between
  // requests); the watch list owns it and keeps it open meanwhile.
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

// Ends the worker's wait at once: it may be waiting in the device lock's
// queue with neither the stop nor a slot wanted among what it waits for
// (see CryptWorkerThread).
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

// Slot k's connection read on; false when it closed or failed.
bool ReceiveAvailable(DWORD k) {
  SocketSlot& slot = g_server.slots[k];
  return ReceivePending(slot.socket, &slot.reader, &slot.bReadMore, &slot.ullLastActivity);
}

// Serves a turn of slot k: the request it serves in turns, or the first
// request pending, whole as Examine said; false when the slot was released
// on the way or the request goes on in a later turn.
bool ServeOne(DWORD k) {
  SocketSlot& slot = g_server.slots[k];
  if (!slot.bInTurns) {
    // Copied out with zeros after it, then run.
    slot.uTurnsOp = slot.reader.Operation();
    slot.ullTurnsFirstByte = slot.reader.FirstByteTime();
    if (!slot.reader.Take(&slot.turnsRequest, &slot.turnsParsed)) {
      RefuseAndClose(k, slot.uTurnsOp, wire::kOutOfMemory);
      return false;
    }
    slot.bInTurns = true;
  }
  g_server.hServedProcess = slot.hPeerProcess;
  zimo::server::SServed served =
      zimo::server::Dispatcher().Serve(slot.uTurnsOp, slot.turnsParsed, slot.dwPeerPid, &slot.progress);
  g_server.hServedProcess = nullptr;
  if (!served.bDone) return false;
  slot.EndTurns();
  if (!QueueReply(k, std::move(served.reply)) || served.bClose) {
    ReleaseSocket(k);
    return false;
  }
  const ULONGLONG ullNow = GetTickCount64();
  slot.ullLastActivity = ullNow;
  slot.ullLastServed = ullNow;
  return true;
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

// What slot k has to serve: nothing, a request (or a turn of one) and
// whether it needs the device lock, or a malformed request to refuse.
enum class EWork { None, Tokenless, Token, Malformed };
EWork WorkOf(DWORD k) {
  const SocketSlot& slot = g_server.slots[k];
  if (slot.dwState != kAssigned || slot.HasOutput()) return EWork::None;
  if (slot.bInTurns) {
    return zimo::server::Dispatcher().NeedsToken(slot.uTurnsOp, slot.turnsParsed, slot.dwPeerPid) ? EWork::Token
                                                                                                   : EWork::Tokenless;
  }
  wire::SParsed parsed;
  switch (slot.reader.Peek(&parsed)) {
    case CRequestReader::EState::Whole:
      return zimo::server::Dispatcher().NeedsToken(slot.reader.Operation(), parsed, slot.dwPeerPid) ? EWork::Token
                                                                                                    : EWork::Tokenless;
    case CRequestReader::EState::Malformed:
      return EWork::Malformed;
    default:
      return EWork::None;
  }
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
    view.bMayGiveWay = !slot.HasOutput();
    view.ullLastServed = slot.ullLastServed;
  }
  return views;
}

// The spell of the lock held elsewhere while token work waited is over.
void EndLockWait() {
  if (g_server.ullLockBusySince == 0) return;
  g_server.ullLockHeldOffMs += GetTickCount64() - g_server.ullLockBusySince;
  g_server.ullLockBusySince = 0;
}

// The turns' clock in microseconds: the time the worker could serve token
// work, which stands while another process holds the lock and such work
// waits.
std::uint64_t TurnsClock() {
  const ULONGLONG ullNow = GetTickCount64();
  const ULONGLONG ullHeldOff =
      g_server.ullLockHeldOffMs + (g_server.ullLockBusySince != 0 ? ullNow - g_server.ullLockBusySince : 0);
  return static_cast<std::uint64_t>(ullNow - std::min(ullHeldOff, ullNow)) * 1000;
}

// Takes the device lock for the worker if it is free now (true when it
// holds it, or there is none to take). Never waits: while another process
// holds it, the work that needs it waits aside and the worker waits for
// the lock together with the connections.
bool TryDeviceLock(bool* pbHeld) {
  if (*pbHeld || g_server.hDeviceLock == nullptr) return true;
  const DWORD dwWait = WaitForSingleObject(g_server.hDeviceLock, 0);
  *pbHeld = dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED;
  if (*pbHeld) {
    EndLockWait();
  } else if (g_server.ullLockBusySince == 0) {
    g_server.ullLockBusySince = GetTickCount64();
  }
  return *pbHeld;
}

// A slice of the release of the first ended process's objects, under the
// device lock: a process that ended holding thousands of objects is
// released between turns, a slice beside each, not in one hold of the
// worker.
void ReleaseOneEndedProcess(bool* pbHeld) {
  if (g_server.ended.empty() || !TryDeviceLock(pbHeld)) return;
  const SWatchedProcess process = g_server.ended.front();
  // The handle is still held: the id names no other process yet.
  if (!zimo::server::Dispatcher().ReleaseProcessObjects(process.dwPid, kReleaseSliceObjects)) return;
  g_server.ended.erase(g_server.ended.begin());
  CloseHandle(process.hProcess);
}

// Refuses malformed requests and closes connections their clients closed
// with nothing left to serve; then serves one request, the next by the
// fairness rule, when the device lock is (or can at once be) the worker's.
// False when nothing was served.
bool ServeNextReady(bool* pbHeld) {
  for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
    SocketSlot& slot = g_server.slots[k];
    // A connection whose last reply is still going out waits for it.
    if (slot.dwState != kAssigned || slot.HasOutput()) continue;
    const CRequestReader::EState eState = slot.reader.Examine();
    if (eState == CRequestReader::EState::Malformed) {
      RefuseAndClose(k, slot.reader.Operation(), wire::kInvalidData);
    } else if (eState != CRequestReader::EState::Whole && slot.bPeerClosed) {
      // A close may come with the last request: what came is served first.
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CryptWorkerThread", L"Socket (%d) was closed",
                     static_cast<int>(slot.socket));
      ReleaseSocket(k);
    }
  }
  const auto views = SlotViews();
  std::size_t k = zimo::server::kNoConnection;
  if (*pbHeld) {
    // The wait won the lock from the processes that work in direct mode:
    // it goes to a request that needs it. Spent on one that needs none and
    // given back, it could be lost to them again and again, until the
    // requests waiting for it ran out their bound.
    auto tokenWork = views;
    for (zimo::server::SConnectionView& view : tokenWork) view.bReady = view.bReady && view.bNeedsToken;
    k = g_server.turns.Pick(tokenWork, false);
  }
  if (k == zimo::server::kNoConnection) k = g_server.turns.Pick(views, false);
  // The lock is another process's: the requests that need none go on.
  if (k != zimo::server::kNoConnection && views[k].bNeedsToken && !TryDeviceLock(pbHeld)) {
    k = g_server.turns.Pick(views, true);
  }
  if (k == zimo::server::kNoConnection) return false;
  SocketSlot& slot = g_server.slots[k];
  const DWORD dwPid = slot.dwPeerPid;
  LARGE_INTEGER qpcStart{};
  LARGE_INTEGER qpcEnd{};
  QueryPerformanceCounter(&qpcStart);
  const bool bAnswered = ServeOne(static_cast<DWORD>(k));
  QueryPerformanceCounter(&qpcEnd);
  // The turn's cost: the worker's time it took, in microseconds, whether
  // it needed the token or not. Charged the least there is, a process that
  // only asks questions always had the least use and went first, so eight
  // connections keeping questions in held every signature of another
  // process back for seconds.
  const auto ullTicks = static_cast<std::uint64_t>(qpcEnd.QuadPart - qpcStart.QuadPart);
  const auto ullFrequency = static_cast<std::uint64_t>(std::max<LONGLONG>(g_server.qpcFrequency.QuadPart, 1));
  const std::uint64_t ullCost = ullTicks / ullFrequency * 1000000 + ullTicks % ullFrequency * 1000000 / ullFrequency;
  g_server.turns.Served(k, dwPid, ullCost, TurnsClock());
  if (bAnswered && slot.bReadMore && !ReceiveAvailable(static_cast<DWORD>(k))) {
    slot.bPeerClosed = true;
  }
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
// clock); the connection, idle, is closed.
struct SSlotDeadlines {
  ULONGLONG ullRequest = kNever;
  ULONGLONG ullLock = kNever;
  ULONGLONG ullIdle = kNever;
};

SSlotDeadlines DeadlinesOf(DWORD k) {
  const SocketSlot& slot = g_server.slots[k];
  const SCryptProvSettings& settings = g_server.settings;
  SSlotDeadlines due;
  if (slot.reader.Examine() == CRequestReader::EState::Partial) {
    due.ullRequest = slot.reader.FirstByteTime() + settings.dwRequestTimeoutMs;
  }
  if (g_server.ullLockBusySince != 0 && WorkOf(k) == EWork::Token) {
    const ULONGLONG ullFirstByte = slot.bInTurns ? slot.ullTurnsFirstByte : slot.reader.FirstByteTime();
    due.ullLock = std::max(ullFirstByte, g_server.ullLockBusySince) + kRequestLockWaitMs;
  }
  if (!slot.bInTurns && slot.reader.Size() == 0) due.ullIdle = slot.ullLastActivity + settings.dwIdleTimeoutMs;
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
  // need no watching.
  std::vector<SWatchedProcess> ended;
  std::vector<HANDLE> closing;
  {
    CSlotLock lock(L"CryptWorkerThread");
    for (auto it = g_server.processes.begin(); it != g_server.processes.end();) {
      const bool bEnded = WaitForSingleObject(it->hProcess, 0) == WAIT_OBJECT_0;
      if (bEnded) {
        // A connection of an ended process may still be assigned: it is
        // closed below and counts for nobody.
        ended.push_back(*it);
        g_server.turns.Forget(it->dwPid, true);
        it = g_server.processes.erase(it);
      } else if (it->nConnections == 0 && !zimo::server::Dispatcher().ProcessHasObjects(it->dwPid)) {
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
    // Its objects go under the device lock, when the worker has it: the
    // release waits aside, holding up nobody.
    if (zimo::server::Dispatcher().ProcessHasObjects(process.dwPid)) {
      g_server.ended.push_back(process);
    } else {
      closing.push_back(process.hProcess);
    }
  }
  for (const HANDLE h : closing) CloseHandle(h);
}

// How long the worker may stay in the device lock's queue before anything
// falls due (KeepTime), in milliseconds. Leaving the wait puts it at the end
// of the queue again, behind every caller that asked meanwhile: callers in
// direct mode that queue one behind the other, each holding the lock a
// while, kept it from ever reaching the front when it looked round five
// times a second. A reply going out is flushed at every round, as before.
DWORD MsUntilSomethingIsDue() {
  const ULONGLONG ullNow = GetTickCount64();
  ULONGLONG ullDue = ullNow + kRequestLockWaitMs;
  for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
    const SocketSlot& slot = g_server.slots[k];
    if (slot.dwState != kAssigned) continue;
    if (slot.HasOutput()) {
      ullDue = ullNow;
      break;
    }
    const SSlotDeadlines due = DeadlinesOf(k);
    ullDue = std::min({ullDue, due.ullRequest, due.ullLock, due.ullIdle});
  }
  // Not before the round's interval: KeepTime runs no sooner.
  ullDue = std::max(ullDue, g_server.ullLastHousekeeping + kHousekeepingMs);
  return ullDue > ullNow ? static_cast<DWORD>(ullDue - ullNow) : 0;
}

// Every slot is taken and an admitted connection waits for one: a
// connection of the process holding the most slots gives way, the one of
// them answered longest ago (a reply going out is never cut off). Request
// bytes are no claim on a slot: a client that keeps a request coming on
// every connection would otherwise hold its slots for ever. What the
// connection holds is dropped unrun, so its client may send it again on a
// new connection.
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
  return !g_server.processes.empty() || !g_server.ended.empty() ||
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

// Runs on the worker, from the modal loop of a dialog it shows for a
// delegated call (nothing else takes its messages). The server serves one
// request at a time: a PIN dialog left up for a client that has ended
// would hold every other client until the dialog's own time-out, so it is
// closed as cancelled at once.
VOID CALLBACK CloseDialogOfEndedPeer(HWND, UINT, UINT_PTR, DWORD) {
  const HANDLE hProcess = g_server.hServedProcess;
  if (hProcess == nullptr || WaitForSingleObject(hProcess, 0) != WAIT_OBJECT_0) return;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CryptWorkerThread", L"The client of the dialog has ended: cancelled");
  EnumThreadWindows(GetCurrentThreadId(), CloseWorkerDialog, 0);
}

DWORD WINAPI CryptWorkerThread(LPVOID) {
  static constexpr wchar_t kFn[] = L"CryptWorkerThread";
  CSPTraceHelper scope(kFn);
  // A thread timer costs nothing while the worker waits on its events: it
  // is only looked at when a dialog's loop takes the thread's messages.
  const UINT_PTR uPeerTimer = SetTimer(nullptr, 0, kPeerCheckMs, &CloseDialogOfEndedPeer);
  if (uPeerTimer == 0) Fail(kFn, L"SetTimer (peer check)", Folded(GetLastError()));
  HANDLE rgWait[1 + CRYPT_PROV_SLOT_COUNT];
  rgWait[0] = g_server.hTerminate;
  for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) rgWait[1 + k] = g_server.slots[k].hEvent;
  for (;;) {
    // Work in hand: only a look at the events; otherwise wait, and keep
    // time while anything is open. Work that found the device lock held by
    // another process waits for it here, with the connections: the first
    // handle is then the lock instead of the stop, which the worker sees
    // within a round of housekeeping.
    const SPendingWork work = PendingWork();
    if (!work.bToken) EndLockWait();
    const bool bWaitForLock = work.bToken && g_server.ullLockBusySince != 0 && g_server.hDeviceLock != nullptr;
    rgWait[0] = bWaitForLock ? g_server.hDeviceLock : g_server.hTerminate;
    const bool bWorkInHand = (work.bToken && !bWaitForLock) || work.bOther;
    const DWORD dwTimeout = bWorkInHand    ? 0
                            : bWaitForLock ? MsUntilSomethingIsDue()
                            : AnythingToWatch() ? kHousekeepingMs
                                                : INFINITE;
    // Alertable: the listener and the stop wake it (WakeWorker).
    const DWORD dwWait =
        WaitForMultipleObjectsEx(static_cast<DWORD>(std::size(rgWait)), rgWait, FALSE, dwTimeout, TRUE);
    // Whether the worker holds the device lock now: its wait took it, or a
    // look below does; given back before the next wait.
    bool bHeld = bWaitForLock && (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED_0);
    // The stop is not in the wait while the lock is: looked at apart then.
    if (bWaitForLock ? Terminating() : dwWait == WAIT_OBJECT_0) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Terminate event is set. Exit");
      if (bHeld) ReleaseMutex(g_server.hDeviceLock);
      if (uPeerTimer != 0) KillTimer(nullptr, uPeerTimer);
      return 0;
    }
    if (dwWait == WAIT_FAILED) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, kFn, L"Something wrong ?");
      Sleep(10);
      continue;
    }
    if (bHeld) {
      // The lock came first in the wait, which then took no connection's
      // report: every connection that reported meanwhile is read now, so
      // that the requests that came while the lock was held elsewhere are
      // all in the turn the next one is chosen by.
      EndLockWait();
      for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
        if (g_server.slots[k].dwState == kAssigned && WaitForSingleObject(g_server.slots[k].hEvent, 0) == WAIT_OBJECT_0) {
          TakeNetworkEvents(k);
        }
      }
    } else if (dwWait != WAIT_TIMEOUT && dwWait != WAIT_IO_COMPLETION) {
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
    ServeNextReady(&bHeld);
    ReleaseOneEndedProcess(&bHeld);
    if (bHeld) ReleaseMutex(g_server.hDeviceLock);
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

// A dialog the worker shows for a delegated call is closed as cancelled, so
// that the call ends and the worker sees the stop.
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
  g_server.ended.clear();
  g_server.ullLastHousekeeping = GetTickCount64();
  // The worker's own handle to the device lock (the configuration names
  // it): it waits for the lock together with the connections.
  g_server.hDeviceLock = OpenGlobalMutexHandle();
  if (g_server.hDeviceLock == nullptr) Fail(kFn, L"Open the device lock", Folded(GetLastError()));
  g_server.hTerminate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_server.hTerminate == nullptr) return Fail(kFn, L"CreateEvent (terminate)", Folded(GetLastError()));
  Pass(kFn, L"CreateEvent (terminate)");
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
  return S_OK;
}

void DestroyCryptProvListener() {
  static constexpr wchar_t kFn[] = L"DestroyCryptProvListener";
  CSPTraceHelper scope(kFn);
  if (g_server.hTerminate != nullptr) SetEvent(g_server.hTerminate);
  WakeWorker();
  // Both threads use the slots, the events and the lock to their last
  // instruction: nothing is torn down before they ended. The listener
  // waits for the stop or a connection, never in a blocking accept; the
  // worker may be inside a provider call: a send gives up at the stop, a
  // dialog is closed (again now and then, in case it was about to open).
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
  if (g_server.hWorkerThread != nullptr) {
    while (WaitForSingleObject(g_server.hWorkerThread, 250) == WAIT_TIMEOUT) {
      EnumThreadWindows(g_server.dwWorkerThreadId, CloseWorkerWindow, 0);
    }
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
  for (HANDLE* ph : {&g_server.hIdleSlot, &g_server.hWaiting, &g_server.hTerminate, &g_server.hDeviceLock}) {
    if (*ph != nullptr) CloseHandle(*ph);
    *ph = nullptr;
  }
  if (g_server.bLockReady) DeleteCriticalSection(&g_server.csSlots);
  g_server.bLockReady = false;
  WSACleanup();
}

DWORD CryptProvAssignedSlotCount() {
  if (!g_server.bLockReady) return 0;
  CSlotLock lock(L"CryptProvAssignedSlotCount");
  return static_cast<DWORD>(std::count_if(g_server.slots.begin(), g_server.slots.end(),
                                          [](const SocketSlot& s) { return s.dwState == kAssigned; }));
}
