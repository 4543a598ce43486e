// Who is at the other end of a loopback connection: the owning process of a
// TCP connection as the system's connection table reports it, and that
// process's user, session (the terminal session, not the logon session: an
// elevated process of the same user has a logon session of its own) and
// image. The delegation client uses it to
// make sure it talks to the manager, the server to admit only processes of
// its own user and session.
//
// The lookup needs a system that reports connection owners: where the table
// reports no owner (process id 0), the owner is unknown and callers refuse.
// Windows only.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

struct SProcessIdentity {
  DWORD dwProcessId = 0;
  DWORD dwSessionId = 0;
  std::vector<BYTE> userSid;
  std::wstring strImagePath;
};

// The identity of a process; false when it cannot be opened or queried.
bool QueryProcessIdentity(DWORD dwProcessId, SProcessIdentity* pIdentity);

// The system's IPv4 TCP connection table with the owners, as read at one
// moment. Reading it is one walk of every connection of the system (under
// Wine a few hundred milliseconds), so a caller with many connections to
// look up reads it once for all of them that existed when it was read.
class CTcpOwnerTable {
 public:
  // Reads the table now; false when it cannot be read.
  bool Read();
  // The owner of the connection whose local end is (local, port) and remote
  // end (remote, port) (addresses and ports in network order, as in a
  // sockaddr_in); 0 when the table as read has no such row or names no
  // owner.
  DWORD OwnerOf(const sockaddr_in& local, const sockaddr_in& remote) const;

 private:
  std::vector<BYTE> m_table;
};

// The owner of a connection as the table reads now (CTcpOwnerTable::OwnerOf).
DWORD QueryTcpConnectionOwner(const sockaddr_in& local, const sockaddr_in& remote);

// Same user and same terminal session as this process.
bool IsSameUserAndSession(const SProcessIdentity& other);

