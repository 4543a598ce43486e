#include <zimo/csp/wire/ConnectionOwner.h>

namespace zimo::csp::wire {

SRowOwner OwnerOfRows(std::span<const SOwnerRow> rows) {
  if (rows.empty()) return {};
  return {rows.front().uPid, rows.front().ullCreated};
}

}  // namespace zimo::csp::wire
