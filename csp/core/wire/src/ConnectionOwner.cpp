#include <zimo/csp/wire/ConnectionOwner.h>

namespace zimo::csp::wire {
namespace {

// A row of an end that some process holds. A closed end, one in TIME_WAIT
// (its process closed it and may have ended) and one being deleted belong
// to nobody: their port may be another process's already, so such a row
// says nothing of who holds the connection now, whatever owner it names.
// A listening row is no connection's end.
bool IsLive(std::uint32_t uState) {
  return uState >= static_cast<std::uint32_t>(ERowState::SynSent) &&
         uState <= static_cast<std::uint32_t>(ERowState::LastAck);
}

}  // namespace

SRowOwner OwnerOfRows(std::span<const SOwnerRow> rows) {
  SRowOwner owner;
  bool bAny = false;
  for (const SOwnerRow& row : rows) {
    if (!IsLive(row.uState)) continue;
    // Live rows that disagree (or one that names nobody) leave the owner
    // uncertain: naming either could hand one process's connection to
    // another.
    if (row.uPid == 0 || (bAny && row.uPid != owner.uPid)) return {};
    // The earliest making counts: an end made before its process started
    // was not made by it.
    if (!bAny || (row.ullCreated != 0 && (owner.ullCreated == 0 || row.ullCreated < owner.ullCreated))) {
      owner.ullCreated = row.ullCreated;
    }
    owner.uPid = row.uPid;
    bAny = true;
  }
  return owner;
}

}  // namespace zimo::csp::wire
