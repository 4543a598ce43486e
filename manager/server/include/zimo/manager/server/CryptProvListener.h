// The delegation server inside the manager: a listening socket on
// 127.0.0.1, 63 connection slots, a listener thread that accepts into free
// slots, a worker thread that gathers each connection's requests and runs
// those that need no token, and a core thread that runs the others, one at
// a time, under the device lock, all with the provider core of this
// process.
//
// Only processes of this process's user and terminal session are served: each
// accepted connection's peer is resolved to its process (IPeerResolver, on a
// look-up thread of the server's own, one call at a time) and
// refused when unknown or foreign, or when the connection is older than
// the process (its id was reused). Handles on the wire are 32-bit ids of the
// server's own table, bound to the process that obtained them; the core's
// objects stay inside this process. A process's objects live as long as the
// process (whatever its connections do) and are released when it ends.
// Which thread owns each piece of the server's state, and which lock
// guards what the others read: the top of src/ServerInternal.h. Windows
// only.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <zimo/csp/ProcessIdentity.h>

#include <cstdint>
#include <vector>

// Resolves the process at the other end of an accepted connection.
class IPeerResolver {
 public:
  virtual ~IPeerResolver() = default;
  // local: this end of the connection, peer: the client's end. uRound: the
  // listener's round of accepts the connection came in; every connection
  // of a round was accepted before the round's first look-up. False when
  // the owner cannot be told. *pullMade: when the client's end was made
  // (FILETIME units), 0 when the resolver cannot tell; a connection made
  // before its named owner started is refused.
  virtual bool ResolvePeer(const sockaddr_in& local, const sockaddr_in& peer, std::uint64_t uRound,
                           SProcessIdentity* pIdentity, ULONGLONG* pullMade) = 0;
};

// The system's connection table with owner process ids (the default), read
// once a round: a table read after a connection was accepted names its
// client's end and no connection that held the same ends before, and a
// round of connections queued together costs one read, not one each.
class CTcpTablePeerResolver : public IPeerResolver {
 public:
  bool ResolvePeer(const sockaddr_in& local, const sockaddr_in& peer, std::uint64_t uRound,
                   SProcessIdentity* pIdentity, ULONGLONG* pullMade) override;

 private:
  CTcpOwnerTable m_table;
  bool m_bRead = false;
  std::uint64_t m_uRound = 0;
  // The processes looked up this round.
  std::vector<SProcessIdentity> m_identities;
};

constexpr DWORD CRYPT_PROV_SLOT_COUNT = 63;

// The server's limits. A client that stops mid-request or reads its replies
// slowly loses its connection; when every slot is taken and another
// process's request waits, a connection leaves its slot for it without
// being closed (one with nothing ready first); the others go on being
// served, one request of each process in turn.
struct SCryptProvSettings {
  // Connections one process may hold at once; more are refused at once, so
  // that the slots left stay for the other processes.
  DWORD dwMaxProcessConnections = 24;
  // A connection without a request for this long is closed; its process's
  // objects stay (the client reconnects at its next call).
  DWORD dwIdleTimeoutMs = 120000;
  // A request not whole this long after its first byte (however its
  // bytes are paced, whatever came before it) is answered with a time-out
  // and its connection closed.
  DWORD dwRequestTimeoutMs = 5000;
  // One reply must be taken whole within this long, or its connection is
  // closed.
  DWORD dwSendTimeoutMs = 5000;
  // The slots served, at most CRYPT_PROV_SLOT_COUNT (fewer: a test's
  // crowd of connections at a scale it can afford). Up to four times as
  // many admitted connections wait without one.
  DWORD dwSlotCount = CRYPT_PROV_SLOT_COUNT;
};

// Starts the server on 127.0.0.1:wPort. pResolver (kept, not owned; null:
// the system's connection table) resolves the peers, called on the server's
// look-up thread until the stop; pSettings (copied;
// null: the defaults) sets the limits. 0 or the folded code of the first
// failed step.
HRESULT CreateCryptProvListener(WORD wPort, IPeerResolver* pResolver = nullptr,
                                const SCryptProvSettings* pSettings = nullptr);
// Stops both threads and closes every connection; the objects of the
// connections' processes are released. A provider call the worker is
// running ends first: a dialog it shows is closed as cancelled, a reply it
// sends is given up.
void DestroyCryptProvListener();

// Counts for tests and the manager's status: connections assigned now.
DWORD CryptProvAssignedSlotCount();

// The manager's own token work (a task of its pages) is about to run in
// this process, its caller holding the device lock. The server serves its
// clients with the same token handles: the PIN state of the client served
// last is taken out of them and kept for that client, and what the task
// leaves on them (a PIN it verified or cached) is wiped before any
// client's next request, so that no client signs on a PIN the user typed
// into the manager. Does nothing when no client's state is on the handles
// (or the server never ran).
void CryptProvTokensToManager();
