// The listener thread.
//
// The listener thread admits connections: the peer's process must be of
// this user and session and may hold only so many connections. It takes in
// what queues at the port, has the connections looked up by one read of
// the connection table a round (on the look-up thread, LookupThread.cpp:
// the listener never waits for a read, which took seconds under load),
// and admits them by process in turn (the
// process admitted least lately first), not in the order they came, so
// processes that keep connecting hold up a new one for about one admission
// each; the process
// is kept open (a handle the worker waits on) while it holds connections or
// objects, so its objects go when it ends and its id cannot be reused
// meanwhile.
//
// When every slot is taken, an admitted connection waits parked until one
// comes free, or until its whole request came: then the worker sets a slot
// aside for it (CSlotClaims: the slot of a connection with nothing ready,
// else of a busier process's request; at most one a turn served), and that
// connection comes back here, open, with what it had read, to claim a slot
// again when its next request is whole. Nobody is closed to make room, and
// nobody is turned away for lack of a place: as many wait as the system
// gives sockets, each process at most its connections' limit. A
// connection that sends nothing has no slot set aside for it. A connection
// its client closed before it had a slot, with no whole request in it, is
// closed by the listener as soon as that shows: it is not admitted and
// takes no slot. (Connections closed while they queued to be taken were
// each looked up, admitted and given a slot, the first of them in place of
// a live connection, before the worker found them closed: the listener
// drained them one by one, and a new client queued behind them.) Every
// connection of a process it admits that the listener closes with bytes
// of a request taken in is answered: as not run (wire::kNotRun), which
// its client sends again, or as timed out when its request was not whole
// in time. A peer refused for what it is is told nothing.
#include <ws2tcpip.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <optional>
#include <vector>

#include "ServerInternal.h"

namespace zimo::server {
namespace {

// Rounds of look-ups, over every run of the server in this process: a
// round's number names the one table read of its connections.
std::atomic<std::uint64_t> s_uAcceptRounds{0};

DWORD GetIdleSocketSlot() {
  static constexpr wchar_t kFn[] = L"GetIdleSocketSlot";
  CSlotLock lock(kFn);
  for (DWORD k = 0; k < g_server.settings.dwSlotCount; ++k) {
    if (g_server.slots[k].state.Reserve()) {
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

// A connection the listener took and holds until it has a slot: what its
// client sent so far, and whether the client closed it.
struct SAcceptedConnection {
  SOCKET socket = INVALID_SOCKET;
  CRequestReader reader;
  bool bReadMore = false;
  bool bClosed = false;
  // A request it had in turns when the worker set it aside.
  SRequestInTurns turns;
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
  // Filled, then handed to the worker, which looks at an assigned slot
  // without the lock.
  slot.state.Assign([&] {
    ++slot.uGeneration;
    slot.bWithCore = false;
    slot.socket = s;
    slot.dwPeerPid = dwPid;
    const SWatchedProcess* pProcess = FindProcess(dwPid);
    slot.hPeerProcess = pProcess != nullptr ? pProcess->hProcess : nullptr;
    slot.reader = std::move(pConnection->reader);
    // The worker works out what the request needs when the event wakes it
    // (the bytes are read already, and no report of them would come); what
    // its bytes are is known now. Left empty, a connection its client
    // closed behind a whole request was closed unanswered as one with
    // nothing to serve, when the worker looked at the slot before that
    // event.
    slot.eState = slot.reader.Examine();
    slot.eRequest = EWork::None;
    // A request it had in turns when it was set aside goes on here.
    slot.turns = std::exchange(pConnection->turns, SRequestInTurns{});
    slot.ullLastActivity = GetTickCount64();
    slot.ullLastServed = slot.ullLastActivity;
    slot.bPeerClosed = pConnection->bClosed;
    slot.bReadMore = pConnection->bReadMore;
    CWipedBytes().swap(slot.output);
    slot.cbOutputSent = 0;
    slot.ullOutputSince = 0;
    // FD_WRITE: room again for a reply the connection could not take at
    // once.
    WSAEventSelect(s, slot.hEvent, FD_READ | FD_WRITE | FD_CLOSE);
  });
  SetEvent(slot.hEvent);
}

// An admitted connection that found every slot taken, or that the worker
// set aside: it waits here for one, watched for its bytes and its close
// (one event for all of them), and claims a slot only once a whole request
// came (or bytes that are no request, to be refused): then the worker sets
// a slot aside for it (ClaimSlot). One that sends nothing takes a slot only
// when one comes free; it never has another connection set aside for it.
// (Connections closed to make room connected again at once and claimed a
// slot each: 100 processes that kept one connection each took the slots
// from one another hundreds of times, and an honest connection, idle
// between its calls, was as likely to be the one closed.)
struct SParkedConnection {
  SAcceptedConnection connection;
  DWORD dwPid = 0;
  ULONGLONG ullParked = 0;
  // Whether its whole request needs the token, once worked out
  // (ClaimNeedsToken): the request does not change while it waits, so the
  // object table is asked once a request, not on every pass.
  bool bKindKnown = false;
  std::optional<bool> bNeedsToken;
  bool Claims() const {
    const CRequestReader::EState eState = connection.reader.Examine();
    return connection.turns.bInTurns || eState == CRequestReader::EState::Whole ||
           eState == CRequestReader::EState::Malformed;
  }
};

// Whether a parked connection's whole request needs the token, as the
// worker will class it (the object table answers under its own lock); not
// known for a malformed one.
std::optional<bool> ClaimNeedsToken(SParkedConnection* pParked) {
  if (!pParked->bKindKnown) {
    wire::SParsed parsed;
    if (const SRequestInTurns& turns = pParked->connection.turns; turns.bInTurns) {
      pParked->bNeedsToken = Dispatcher().NeedsToken(turns.uOp, turns.parsed, pParked->dwPid);
    } else if (pParked->connection.reader.Peek(&parsed) == CRequestReader::EState::Whole) {
      pParked->bNeedsToken = Dispatcher().NeedsToken(pParked->connection.reader.Operation(), parsed, pParked->dwPid);
    }
    pParked->bKindKnown = true;
  }
  return pParked->bNeedsToken;
}

// Closes a connection the server took bytes from, answering what it
// took: a request in turns, or one whose operation came, is answered
// uError (wire::kNotRun unless told: it never ran, and its client sends it
// again on a new connection). (A first request closed before its last
// bytes came, unanswered, failed its call: the client sends a request
// again after a close without a word only on a connection it kept.)
void CloseAnswered(SOCKET s, const CRequestReader& reader, const SRequestInTurns& turns,
                   std::uint32_t uError = wire::kNotRun) {
  if (turns.bInTurns || reader.Size() >= wire::kRequestHeaderBytes) {
    const CWipedBytes reply = ErrorReply(turns.bInTurns ? turns.uOp : reader.Operation(), uError);
    send(s, reinterpret_cast<const char*>(reply.data()), static_cast<int>(reply.size()), 0);
  }
  closesocket(s);
}

// Closes a parked connection: it takes no slot, and counts no longer.
void DropParked(std::vector<SParkedConnection>* pParked, std::size_t i, const wchar_t* pszWhy,
                std::uint32_t uError = wire::kNotRun) {
  SParkedConnection& parked = (*pParked)[i];
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CryptListenerThread", L"Connection#%d without a slot closed: %s",
                 static_cast<int>(parked.connection.socket), pszWhy);
  CloseAnswered(parked.connection.socket, parked.connection.reader, parked.connection.turns, uError);
  DropAdmission(parked.dwPid);
  pParked->erase(pParked->begin() + static_cast<std::ptrdiff_t>(i));
}

// Parks the admitted connection: what came since it was last read is
// looked at at once. However many wait: a parked connection costs the
// listener one entry of its look (ParkedReported) and the system a socket,
// and each process holds at most its connections' limit (DecideAdmission).
// (At most four a slot waited once: when every process had a whole request
// waiting, a newcomer's was the one closed, answered as not run, and its
// resend met the same full list, for as long as the crowd kept asking.)
void Park(std::vector<SParkedConnection>* pParked, SAcceptedConnection* pConnection, DWORD dwPid) {
  WSAEventSelect(pConnection->socket, g_server.hWaiting, FD_READ | FD_CLOSE);
  SParkedConnection parked;
  parked.connection = std::move(*pConnection);
  parked.dwPid = dwPid;
  parked.ullParked = GetTickCount64();
  pParked->push_back(std::move(parked));
  if (ClosedWithNothingToServe(&pParked->back().connection)) {
    DropParked(pParked, pParked->size() - 1, L"closed by its client");
  }
}

// Takes back the connections the worker set aside (SetAside): they wait
// here as parked ones. True when any came back: what came on them since
// the worker's last read is for the caller's look at the parked ones.
bool TakeSetAside(std::vector<SParkedConnection>* pParked) {
  std::vector<SSetAside> back;
  {
    CSlotLock lock(L"CryptListenerThread");
    back.swap(g_server.setAside);
  }
  for (SSetAside& connection : back) {
    SParkedConnection parked;
    parked.connection.socket = connection.socket;
    parked.connection.reader = std::move(connection.reader);
    parked.connection.bReadMore = connection.bReadMore;
    parked.connection.bClosed = connection.bClosed;
    parked.connection.turns = std::move(connection.turns);
    parked.dwPid = connection.dwPid;
    parked.ullParked = connection.ullLastActivity;
    pParked->push_back(std::move(parked));
  }
  return !back.empty();
}

// Which parked connections have bytes to read or were closed by their
// clients, by one look at all of them (one call into the system, one
// request to Wine's server there); every one when the look fails. Their
// one event says only that some did: a receive on each, at each report,
// cost the listener a call per parked connection, and its calls per
// request served grew with the connections waiting.
std::vector<bool> ParkedReported(const std::vector<SParkedConnection>& parked) {
  std::vector<bool> reported(parked.size(), false);
  if (parked.empty()) return reported;
  std::vector<WSAPOLLFD> looks(parked.size());
  for (std::size_t i = 0; i < parked.size(); ++i) {
    looks[i].fd = parked[i].connection.socket;
    looks[i].events = POLLRDNORM;
  }
  if (WSAPoll(looks.data(), static_cast<ULONG>(looks.size()), 0) == SOCKET_ERROR) {
    Fail(L"CryptListenerThread", L"WSAPoll", SocketError());
    reported.assign(parked.size(), true);
    return reported;
  }
  for (std::size_t i = 0; i < parked.size(); ++i) reported[i] = looks[i].revents != 0;
  return reported;
}

// Reads the parked connections when their event reported (bReport), closes
// those of processes that ended, those their clients closed and those
// whose time ran out (a request still coming past the request bound,
// nothing at all past the idle bound); then gives the slots that are free
// to those that claim one, the process holding the fewest slots first,
// then to the others in the order they came; and when one that claims is
// left, has the worker free a slot.
void ServeParked(std::vector<SParkedConnection>* pParked, bool bReport) {
  // What came on a connection taken back, or its close, since the worker
  // last read it is found by the look at the parked ones below, with the
  // rest: a receive of its own on each mostly found nothing.
  if (TakeSetAside(pParked)) bReport = true;
  const ULONGLONG ullNow = GetTickCount64();
  const SCryptProvSettings& settings = g_server.settings;
  // A process the worker saw end is watched no more: its id may name
  // another process by now, and what its connections hold is no one's.
  const std::vector<bool> reported = bReport ? ParkedReported(*pParked) : std::vector<bool>(pParked->size(), false);
  std::vector<bool> ended(pParked->size(), false);
  {
    CSlotLock lock(L"CryptListenerThread");
    for (std::size_t i = 0; i < pParked->size(); ++i) ended[i] = FindProcess((*pParked)[i].dwPid) == nullptr;
  }
  for (std::size_t i = pParked->size(); i-- > 0;) {
    SParkedConnection& parked = (*pParked)[i];
    const CRequestReader& reader = parked.connection.reader;
    if (ended[i]) {
      DropParked(pParked, i, L"its process ended");
    } else if (reported[i] && ClosedWithNothingToServe(&parked.connection)) {
      DropParked(pParked, i, L"closed by its client");
    } else if (reader.Examine() == CRequestReader::EState::Partial &&
               ullNow - reader.FirstByteTime() >= settings.dwRequestTimeoutMs) {
      DropParked(pParked, i, L"request not whole in time", wire::kTimedOut);
    } else if (reader.Size() == 0 && !parked.connection.turns.bInTurns &&
               ullNow - parked.ullParked >= settings.dwIdleTimeoutMs) {
      DropParked(pParked, i, L"idle");
    }
  }
  std::array<DWORD, CRYPT_PROV_SLOT_COUNT> held{};
  for (;;) {
    DWORD dwGrantPid = 0;
    {
      CSlotLock lock(L"CryptListenerThread");
      for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
        held[k] = g_server.slots[k].state.IsIdle() ? 0 : g_server.slots[k].dwPeerPid;
      }
      dwGrantPid = g_server.dwGrantPid;
    }
    // The process a slot was set aside for first; then the process holding
    // the fewest slots.
    // Of one process's connections, a draw part-way (set aside between two
    // of its turns) first: given to its connection with a new draw, the
    // slot started another, and among 100 busy processes of two
    // connections each every draw went on a turn now and then, and 95 of
    // them had none answered in 40 s.
    std::size_t iNext = pParked->size();
    std::ptrdiff_t nFewest = 0;
    for (std::size_t i = 0; i < pParked->size(); ++i) {
      if (!(*pParked)[i].Claims()) continue;
      const std::ptrdiff_t n = (*pParked)[i].dwPid == dwGrantPid
                                   ? -1
                                   : std::count(held.begin(), held.end(), (*pParked)[i].dwPid);
      const bool bGoesOn = iNext != pParked->size() && n == nFewest &&
                           (*pParked)[i].dwPid == (*pParked)[iNext].dwPid &&
                           (*pParked)[i].connection.turns.bInTurns && !(*pParked)[iNext].connection.turns.bInTurns;
      if (iNext == pParked->size() || n < nFewest || bGoesOn) {
        iNext = i;
        nFewest = n;
      }
    }
    const bool bClaims = iNext != pParked->size();
    if (!bClaims) {
      // Nobody claims: a slot asked for one that went is not set aside
      // (for one that claims nothing).
      if (g_server.bReclaim || dwGrantPid != 0) {
        CSlotLock lock(L"CryptListenerThread");
        g_server.bReclaim = false;
        g_server.dwGrantPid = 0;
        g_server.claimants.clear();
      }
      if (pParked->empty()) return;
      iNext = 0;
    }
    const DWORD k = GetIdleSocketSlot();
    if (k == CRYPT_PROV_SLOT_COUNT) {
      if (bClaims) {
        // The worker chooses whose claim a slot is set aside for: the
        // processes that claim, once each, in the order their connections
        // came to wait, with how many whole requests each has waiting.
        std::vector<zimo::server::CSlotClaims::SClaim> waiting;
        for (SParkedConnection& parked : *pParked) {
          if (parked.Claims()) waiting.push_back({parked.dwPid, ClaimNeedsToken(&parked)});
        }
        std::vector<zimo::server::CSlotClaims::SClaim> claimants = zimo::server::CSlotClaims::ClaimsOf(waiting);
        {
          CSlotLock lock(L"CryptListenerThread");
          g_server.claimants.swap(claimants);
          g_server.bReclaim = true;
        }
        WakeWorker();
      }
      return;
    }
    if ((*pParked)[iNext].dwPid == dwGrantPid) {
      CSlotLock lock(L"CryptListenerThread");
      if (g_server.dwGrantPid == dwGrantPid) g_server.dwGrantPid = 0;
    }
    SParkedConnection& parked = (*pParked)[iNext];
    AssignSocket(&parked.connection, k, parked.dwPid);
    pParked->erase(pParked->begin() + static_cast<std::ptrdiff_t>(iNext));
  }
}

// A connection the listener took in and has not admitted yet: what its
// client sent so far, where its look-up is, and the process the connection
// table named for it (read once for all those taken in together).
enum class ELookup { New, Asked, Resolved };
struct SWaitingConnection {
  SAcceptedConnection connection;
  sockaddr_in peer{};
  // The listener's serial number of the connection: the look-up thread's
  // answer names it so, never by its socket, which a later connection may
  // get once this one is closed.
  std::uint64_t uConnection = 0;
  ELookup eLookup = ELookup::New;
  zimo::server::SPeerProcess candidate;
};

// The listener's own: the serial number of the last connection taken in.
std::uint64_t s_uLastConnection = 0;
// The listener's own: until when the system refuses it sockets (it took no
// more connections then).
ULONGLONG s_ullNoSocketUntil = 0;

// Takes the look-up thread's answers to the round it was handed, when they
// came: each connection of the round is looked up (its process, or none
// found). Answers for a connection no longer waiting are dropped. False
// while the round is still being read.
bool TakeLookups(std::vector<SWaitingConnection>* pWaiting) {
  std::vector<SPeerLookup> done;
  {
    CSlotLock lock(L"CryptListenerThread");
    if (!g_server.bLookupsDone) return false;
    g_server.bLookupsDone = false;
    done.swap(g_server.lookupsDone);
  }
  for (SWaitingConnection& waiting : *pWaiting) {
    if (waiting.eLookup != ELookup::Asked) continue;
    // A connection the stop left unread stays unknown, and so is refused.
    waiting.eLookup = ELookup::Resolved;
    const auto it = std::find_if(done.begin(), done.end(),
                                 [&](const SPeerLookup& lookup) { return lookup.uConnection == waiting.uConnection; });
    if (it != done.end() && it->bFound) waiting.candidate = PeerOf(it->identity, it->ullMade);
  }
  return true;
}

// Looks up the processes of the connections taken in since the last look:
// one read of the connection table for all of them (a read after a
// connection was accepted names its client end), on the look-up thread,
// while the listener goes on. A read walks every connection of the system
// (seconds under Wine), so it comes once a round: when every process with
// a connection looked up and waiting has had one admitted since the last
// read came back (pRoundAdmitted), and no read is under way (*pbLookupOut).
// A connection that comes thus waits for at most the read under way, one
// admission of each other process and its own read before it is looked up,
// and is then admitted next (CAdmissionTurns), however many connections
// the others keep coming.
void ResolveWaiting(std::vector<SWaitingConnection>* pWaiting, std::vector<std::uint32_t>* pRoundAdmitted,
                    bool* pbLookupOut) {
  static constexpr wchar_t kFn[] = L"CryptListenerThread";
  if (*pbLookupOut && TakeLookups(pWaiting)) {
    *pbLookupOut = false;
    // The round's admissions count from the read's answers: those made
    // while it was read do not bring the next read forward.
    pRoundAdmitted->clear();
  }
  if (*pbLookupOut) return;
  bool bAnyNew = false;
  bool bRoundDone = true;
  for (const SWaitingConnection& waiting : *pWaiting) {
    if (waiting.eLookup == ELookup::New) {
      bAnyNew = true;
    } else if (std::find(pRoundAdmitted->begin(), pRoundAdmitted->end(), waiting.candidate.uPid) ==
               pRoundAdmitted->end()) {
      bRoundDone = false;
    }
  }
  if (!bAnyNew || !bRoundDone) return;
  std::vector<SPeerLookup> round;
  for (SWaitingConnection& waiting : *pWaiting) {
    if (waiting.eLookup != ELookup::New) continue;
    sockaddr_in local{};
    int cbLocal = sizeof(local);
    if (getsockname(waiting.connection.socket, reinterpret_cast<sockaddr*>(&local), &cbLocal) == SOCKET_ERROR) {
      Fail(kFn, L"getsockname", SocketError());
      waiting.eLookup = ELookup::Resolved;
      continue;
    }
    waiting.eLookup = ELookup::Asked;
    SPeerLookup lookup;
    lookup.uConnection = waiting.uConnection;
    lookup.local = local;
    lookup.peer = waiting.peer;
    round.push_back(std::move(lookup));
  }
  if (round.empty()) return;
  {
    CSlotLock lock(kFn);
    g_server.lookupsAsked = std::move(round);
    g_server.uLookupRound = ++s_uAcceptRounds;
  }
  *pbLookupOut = true;
  SetEvent(g_server.hLookupAsked);
}

// How far the system's clock has been set back since the server started,
// in FILETIME units: the clock's reading of the boot (the clock less the
// monotonic time since), at its highest so far, less now. A process's start
// and a connection's making are both the clock's times, taken before and
// after such a change.
std::uint64_t ClockSetBack() {
  const ULONGLONG ullBoot = CSPReadClock().ullBoot;
  g_server.ullBootClockHighest = std::max(g_server.ullBootClockHighest, ullBoot);
  return g_server.ullBootClockHighest - ullBoot;
}

// Admits the connection's process, counting the connection; false (traced)
// when it is refused, *pbTooMany when only for the connections its process
// holds already.
bool Admit(zimo::server::SPeerProcess candidate, DWORD* pdwPid, bool* pbTooMany) {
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
  candidate.ullClockSetBack = ClockSetBack();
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
  *pbTooMany = eAdmission == EAdmission::TooManyConnections;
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

// One waiting connection read, admitted and given a slot, or parked until
// one is free or it claims one. What came before it was taken is read
// first: a connection its client has closed already is not admitted, nor
// a slot to fill.
void TakeIn(SWaitingConnection* pWaiting, std::vector<SParkedConnection>* pParked) {
  static constexpr wchar_t kFn[] = L"CryptListenerThread";
  SAcceptedConnection& connection = pWaiting->connection;
  const SOCKET s = connection.socket;
  if (ClosedWithNothingToServe(&connection)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Connection#%d closed by its client before it was taken",
                   static_cast<int>(s));
    closesocket(s);
    return;
  }
  DWORD dwPid = 0;
  bool bTooMany = false;
  if (!Admit(pWaiting->candidate, &dwPid, &bTooMany)) {
    // A peer refused for what it is (another user or session, none known
    // for certain, a connection older than its process) is told nothing;
    // one of a process that holds its connections already is told its
    // request did not run, and sends it again.
    if (bTooMany) {
      CloseAnswered(s, connection.reader, connection.turns);
    } else {
      closesocket(s);
    }
    return;
  }
  // Admitted first, so that only a process that may be served waits for a
  // slot. With others parked it takes its place among them, and what it
  // brought is looked at at once: a request that came with it claims a
  // slot now.
  const DWORD k = pParked->empty() ? GetIdleSocketSlot() : CRYPT_PROV_SLOT_COUNT;
  if (k != CRYPT_PROV_SLOT_COUNT) {
    AssignSocket(&connection, k, dwPid);
    return;
  }
  Park(pParked, &connection, dwPid);
  ServeParked(pParked, false);
}

// Takes in the connections queued at the listening socket, all of them:
// a connection waiting costs a socket, and the system's own limit on
// sockets is the bound (when it refuses one, the listener takes no more
// for kAcceptRecheckMs and serves those it holds meanwhile); those of a
// process that has more waiting than it may hold are closed once looked up
// (DropSurplus). bWait: nothing can be admitted yet, so the listener waits
// for a connection, a read's answers (or the stop) first. False on the
// stop; *pbFailed when the listening socket failed.
bool TakeQueued(std::vector<SWaitingConnection>* pWaiting, bool bWait, DWORD* pdwAcceptWaitMs, DWORD dwParkedWaitMs,
                bool* pbParkedReport, bool* pbFailed) {
  static constexpr wchar_t kFn[] = L"CryptListenerThread";
  *pbFailed = false;
  for (;;) {
    // Without a socket to be had nothing is accepted, nor its report reset:
    // the next pass with one accepts first.
    const ULONGLONG ullNow = GetTickCount64();
    const bool bRoom = ullNow >= s_ullNoSocketUntil;
    if (bRoom) {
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
        // Each reply goes out whole at once; nothing is gained by holding
        // it back. Set once here, not at each slot the connection gets.
        BOOL bNoDelay = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
        SWaitingConnection waiting;
        waiting.connection.socket = s;
        waiting.peer = peer;
        waiting.uConnection = ++s_uLastConnection;
        pWaiting->push_back(std::move(waiting));
        bWait = false;
        continue;
      }
      const int nError = WSAGetLastError();
      if (nError == WSAEMFILE || nError == WSAENOBUFS) {
        // The system gives no more sockets now: what queues waits there
        // until some of those held close.
        Fail(kFn, L"accept", SocketError());
        s_ullNoSocketUntil = ullNow + kAcceptRecheckMs;
        continue;
      }
      if (nError != WSAEWOULDBLOCK) {
        if (Terminating()) return false;
        *pbFailed = true;
        return true;
      }
      // How long the listener waits for a connection's report before it
      // looks again. A connection can be reported after it was already
      // taken (its report and the accept crossed); the accept that follows
      // the report then finds nothing, and Wine's sockets report no further
      // connection until an accept succeeds, so the next client would wait
      // for ever. After such an empty report the listener looks on its own
      // every so often until it takes a connection again.
      if (bWait && bReported && *pdwAcceptWaitMs == INFINITE) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, kFn, L"Connection reported, none to accept: looking every %d ms",
                       static_cast<int>(kAcceptRecheckMs));
        *pdwAcceptWaitMs = kAcceptRecheckMs;
      }
    }
    if (!bWait) return true;
    // hWaiting always: a connection the worker set aside reports there. With
    // connections parked: also a slot come free, and their next look
    // (dwParkedWaitMs).
    HANDLE rgWait[5] = {g_server.hTerminate, g_server.hLookupDone, g_server.hWaiting};
    DWORD nWait = 3;
    if (bRoom) rgWait[nWait++] = g_server.hAccept;
    if (dwParkedWaitMs != INFINITE) rgWait[nWait++] = g_server.hIdleSlot;
    const DWORD dwAcceptWaitMs = bRoom ? *pdwAcceptWaitMs : static_cast<DWORD>(s_ullNoSocketUntil - ullNow);
    const DWORD dwWait = WaitForMultipleObjects(nWait, rgWait, FALSE, std::min(dwAcceptWaitMs, dwParkedWaitMs));
    if (dwWait == WAIT_OBJECT_0) return false;
    const HANDLE hReport = dwWait >= WAIT_OBJECT_0 && dwWait < WAIT_OBJECT_0 + nWait ? rgWait[dwWait - WAIT_OBJECT_0]
                                                                                     : nullptr;
    if (hReport == g_server.hWaiting) *pbParkedReport = true;
    // A connection reported, or the time to look for one on its own: accept.
    const bool bAcceptNow = hReport == g_server.hAccept || (dwWait == WAIT_TIMEOUT && dwAcceptWaitMs < dwParkedWaitMs);
    if (!bAcceptNow) return true;
  }
}

// Closes the waiting connections of processes that have more waiting than
// a process may hold: the admission would refuse them, and each costs a
// socket meanwhile. What came on one is answered as not run, where the
// process is one the admission takes: its client sends it again, once a
// connection of its process has gone. Another is told nothing.
void DropSurplus(std::vector<SWaitingConnection>* pWaiting) {
  std::vector<std::pair<std::uint32_t, DWORD>> counts;
  std::erase_if(*pWaiting, [&](SWaitingConnection& waiting) {
    if (!waiting.candidate.bKnown) return false;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == waiting.candidate.uPid; });
    if (it == counts.end()) it = counts.insert(counts.end(), {waiting.candidate.uPid, 0});
    if (++it->second <= g_server.settings.dwMaxProcessConnections) return false;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, L"CryptListenerThread",
                   L"Process %d has %d connections waiting already: connection#%d closed",
                   static_cast<int>(waiting.candidate.uPid), static_cast<int>(g_server.settings.dwMaxProcessConnections),
                   static_cast<int>(waiting.connection.socket));
    SAcceptedConnection& connection = waiting.connection;
    zimo::server::SPeerProcess candidate = waiting.candidate;
    candidate.ullClockSetBack = ClockSetBack();
    if (zimo::server::DecideAdmission(candidate, g_server.self, 0, g_server.settings.dwMaxProcessConnections) !=
        zimo::server::EAdmission::Admitted) {
      closesocket(connection.socket);
      return true;
    }
    if (!connection.bClosed && !connection.bReadMore) {
      ReceivePending(connection.socket, &connection.reader, &connection.bReadMore, nullptr);
    }
    CloseAnswered(connection.socket, connection.reader, connection.turns);
    return true;
  });
}

}  // namespace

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
  // The processes admitted since the last read of the table came back, and
  // whether a read is under way (the look-up thread's).
  std::vector<std::uint32_t> roundAdmitted;
  bool bLookupOut = false;
  // The admitted connections without a slot.
  std::vector<SParkedConnection> parked;
  while (!Terminating()) {
    bool bFailed = false;
    bool bParkedReport = false;
    const bool bClaims = std::any_of(parked.begin(), parked.end(), [](const SParkedConnection& p) { return p.Claims(); });
    const DWORD dwParkedWaitMs = parked.empty() ? INFINITE : bClaims ? kReclaimRetryMs : kHousekeepingMs;
    // Work in hand: with no read under way, a connection looked up to
    // admit, or new ones to look up.
    const bool bWork = !bLookupOut && !waiting.empty();
    if (!TakeQueued(&waiting, !bWork, &dwAcceptWaitMs, dwParkedWaitMs, &bParkedReport, &bFailed)) break;
    if (bFailed) {
      // A failed accept does not end the service: open the listening
      // socket afresh and go on.
      Fail(kFn, L"accept", SocketError());
      if (g_server.listenSocket != INVALID_SOCKET) closesocket(g_server.listenSocket);
      g_server.listenSocket = INVALID_SOCKET;
      while (!Terminating() && FAILED(OpenListeningSocket())) WaitForSingleObject(g_server.hTerminate, 500);
      continue;
    }
    ServeParked(&parked, bParkedReport || WaitForSingleObject(g_server.hWaiting, 0) == WAIT_OBJECT_0);
    ResolveWaiting(&waiting, &roundAdmitted, &bLookupOut);
    DropSurplus(&waiting);
    // A read starts once each process waiting has had its admission of the
    // round; the next admissions wait for its answers, so that a process
    // that connected meanwhile is among them and goes by its turn. (Admitted
    // during the read, the rest of the last round's connections went
    // first: 39 answers of processes that kept connecting came between a
    // new process's connect and its answer, against about one of each.)
    if (bLookupOut) continue;
    // Of those looked up: the others wait for the next read.
    std::vector<std::uint32_t> pids;
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].eLookup != ELookup::Resolved) continue;
      pids.push_back(waiting[i].candidate.bKnown ? waiting[i].candidate.uPid : 0);
      indexes.push_back(i);
    }
    const std::size_t k = turns.Pick(pids);
    if (k == zimo::server::kNoConnection) continue;
    SWaitingConnection next = std::move(waiting[indexes[k]]);
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(indexes[k]));
    turns.Admitted(pids[k]);
    roundAdmitted.push_back(pids[k]);
    TakeIn(&next, &parked);
  }
  // Stopped: those not taken in yet or without a slot are closed unserved.
  for (const SWaitingConnection& w : waiting) closesocket(w.connection.socket);
  for (const SParkedConnection& p : parked) closesocket(p.connection.socket);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Terminate event is set. Exit");
  return 0;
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

zimo::server::SPeerProcess PeerOf(const SProcessIdentity& identity, ULONGLONG ullConnectionMade) {
  zimo::server::SPeerProcess peer;
  peer.bKnown = identity.dwProcessId != 0;
  peer.uPid = identity.dwProcessId;
  peer.uSession = identity.dwSessionId;
  peer.userSid = identity.userSid;
  peer.ullStartTime = identity.ullStartTime;
  peer.ullConnectionMade = ullConnectionMade;
  return peer;
}

}  // namespace zimo::server

using namespace zimo::server;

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
