// The delegation server inside the manager: a listening socket on
// 127.0.0.1, 63 connection slots, a listener thread that accepts into free
// slots and a worker thread that gathers each connection's requests and runs
// them, one at a time, under the device lock, with the provider core of this
// process.
//
// Only processes of this process's user and logon session are served: each
// accepted connection's peer is resolved to its process (IPeerResolver) and
// refused when unknown or foreign. Handles on the wire are 32-bit ids of the
// server's own table, bound to the process that obtained them; the core's
// objects stay inside this process. Windows only.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <zimo/csp/ProcessIdentity.h>

// Resolves the process at the other end of an accepted connection.
class IPeerResolver {
 public:
  virtual ~IPeerResolver() = default;
  // local: this end of the connection, peer: the client's end. False when
  // the owner cannot be told.
  virtual bool ResolvePeer(const sockaddr_in& local, const sockaddr_in& peer, SProcessIdentity* pIdentity) = 0;
};

// The system's connection table with owner process ids (the default).
class CTcpTablePeerResolver : public IPeerResolver {
 public:
  bool ResolvePeer(const sockaddr_in& local, const sockaddr_in& peer, SProcessIdentity* pIdentity) override;
};

constexpr DWORD CRYPT_PROV_SLOT_COUNT = 63;
// A request whose bytes stop coming for this long is answered with a
// time-out and its connection closed; other connections go on meanwhile.
constexpr DWORD CRYPT_PROV_REQUEST_TIMEOUT_MS = 5000;

// Starts the server on 127.0.0.1:wPort. pResolver (kept, not owned; null:
// the system's connection table) resolves the peers. 0 or the folded code of
// the first failed step.
HRESULT CreateCryptProvListener(WORD wPort, IPeerResolver* pResolver = nullptr);
// Stops both threads and closes every connection; the objects of the
// connections' processes are released.
void DestroyCryptProvListener();

// Counts for tests and the manager's status: connections assigned now.
DWORD CryptProvAssignedSlotCount();
