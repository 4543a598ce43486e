// Who owns one end of a loopback connection, as the system's connection
// table names it: the choice among the table's rows for that end's four
// addresses and ports. Both ends of the delegation ask it, the client of
// the server's end and the server of each client's end, through
// CTcpOwnerTable (ProcessIdentity.h), which reads the rows. Portable: the
// rows are handed in.
#pragma once

#include <cstdint>
#include <span>

namespace zimo::csp::wire {

// A connection end's state as the table numbers it (MIB_TCP_STATE_*).
enum class ERowState : std::uint32_t {
  Closed = 1,
  Listen = 2,
  SynSent = 3,
  SynReceived = 4,
  Established = 5,
  FinWait1 = 6,
  FinWait2 = 7,
  CloseWait = 8,
  Closing = 9,
  LastAck = 10,
  TimeWait = 11,
  DeleteTcb = 12,
};

// One row of the table for the end looked up: its state, the process the
// table names as its owner (0: none) and when the system made that end
// (FILETIME units; 0: the table does not tell).
struct SOwnerRow {
  std::uint32_t uState = 0;
  std::uint32_t uPid = 0;
  std::uint64_t ullCreated = 0;
};

// The owner the rows name (uPid 0: none) and when its end was made.
struct SRowOwner {
  std::uint32_t uPid = 0;
  std::uint64_t ullCreated = 0;
};

// The owner the rows name for certain: the one process that every live row
// names (rows of an end nobody holds any more, in TIME_WAIT, closed or
// being deleted, name nobody, whatever owner they carry). None when no row
// is live, or when live rows name different processes or one names none: a
// port one process gave up may be another's at once, and the table may
// hold the earlier end's row beside the new one, in either order. rows:
// every row of the table for the end, in the table's order.
SRowOwner OwnerOfRows(std::span<const SOwnerRow> rows);

}  // namespace zimo::csp::wire
