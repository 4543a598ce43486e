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

#include <cstddef>
#include <string>
#include <vector>

struct SProcessIdentity {
  DWORD dwProcessId = 0;
  DWORD dwSessionId = 0;
  std::vector<BYTE> userSid;
  std::wstring strImagePath;
  // When the process started (FILETIME units); 0 when unknown. A process
  // id names one process at a time, and another once it ended: the start
  // tells them apart.
  ULONGLONG ullStartTime = 0;
};

// When the process of the handle started (FILETIME units); 0 when it
// cannot be told.
ULONGLONG ProcessStartTime(HANDLE hProcess);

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
  // sockaddr_in); 0 when the table as read names no owner for certain: its
  // rows for that end are chosen by OwnerOfRows (<zimo/csp/wire/
  // ConnectionOwner.h>: rows of an end nobody holds any more name nobody,
  // and the live ones must agree). *pullCreated (when not null): when the
  // system made that end of the connection (FILETIME units), 0 when the
  // table does not tell.
  DWORD OwnerOf(const sockaddr_in& local, const sockaddr_in& remote, ULONGLONG* pullCreated = nullptr) const;

 private:
  // The row of the connection in a table whose rows are Row, the first at
  // cbFirst.
  template <typename Row>
  DWORD Find(std::size_t cbFirst, const sockaddr_in& local, const sockaddr_in& remote, ULONGLONG* pullCreated) const;

  std::vector<BYTE> m_table;
  // The rows carry the connections' creation times (the owner-module
  // table); a system without it gives the owner-pid table.
  bool m_bCreationTimes = false;
};

// The owner of a connection as the table reads now (CTcpOwnerTable::OwnerOf).
DWORD QueryTcpConnectionOwner(const sockaddr_in& local, const sockaddr_in& remote);

// Same user and same terminal session as this process.
bool IsSameUserAndSession(const SProcessIdentity& other);

