// The look-up thread: the connection table read for the listener.
//
// The listener hands it a round of connections taken in (their ends only;
// the sockets stay the listener's) and goes on. It reads the table once for
// the round (the resolver reads it at the round's first look-up) and hands
// back each connection's process. Under Wine a read walks every process's
// handles: a few milliseconds on an idle machine, but 2-7 s while the
// processes of the same prefix end on a loaded one. Read on the listener,
// it stopped everything else there meanwhile: no parked connection got a
// slot, none the worker set aside was taken back, nothing was accepted,
// and an honest call whose connection waited parked went unanswered.
#include <zimo/CSPTrace.h>

#include <utility>
#include <vector>

#include "ServerInternal.h"

namespace zimo::server {

DWORD WINAPI CryptLookupThread(LPVOID) {
  static constexpr wchar_t kFn[] = L"CryptLookupThread";
  CSPTraceHelper scope(kFn);
  const HANDLE rgWait[] = {g_server.hTerminate, g_server.hLookupAsked};
  for (;;) {
    // Anything but a round asked (the stop, or a wait that failed) ends
    // the thread: the listener then admits nobody more, as at the stop.
    if (WaitForMultipleObjects(static_cast<DWORD>(std::size(rgWait)), rgWait, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
      break;
    }
    std::vector<SPeerLookup> round;
    std::uint64_t uRound = 0;
    {
      CSlotLock lock(kFn);
      round.swap(g_server.lookupsAsked);
      uRound = g_server.uLookupRound;
    }
    if (round.empty()) continue;
    for (SPeerLookup& lookup : round) {
      // At the stop the rest of the round goes unread: its connections are
      // closed unserved.
      if (Terminating()) break;
      lookup.bFound =
          g_server.pResolver->ResolvePeer(lookup.local, lookup.peer, uRound, &lookup.identity, &lookup.ullMade);
    }
    {
      CSlotLock lock(kFn);
      g_server.lookupsDone = std::move(round);
      g_server.bLookupsDone = true;
    }
    SetEvent(g_server.hLookupDone);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Terminate event is set. Exit");
  return 0;
}

}  // namespace zimo::server
