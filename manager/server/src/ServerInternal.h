// What the listener and the response handlers share.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <zimo/csp/wire/DelegationWire.h>

#include <cstdint>
#include <vector>

namespace zimo::server {

struct SServed {
  std::vector<std::uint8_t> reply;
  // The request was refused as malformed: the reply is its header only and
  // the connection is closed after it.
  bool bClose = false;
};

// Runs one whole request of process dwPid (its items read, pointing into a
// buffer with zero bytes after them) under the device lock; returns the
// reply.
SServed ServeRequest(std::uint32_t uOp, const zimo::csp::wire::SParsed& request, DWORD dwPid);

// The header-only reply that refuses a request.
std::vector<std::uint8_t> ErrorReply(std::uint32_t uOp, std::uint32_t uError);

// Releases every object that process dwPid obtained and still holds (its
// hashes, keys and contexts), under the device lock: its last connection
// has closed.
void ReleaseProcessObjects(DWORD dwPid);

// How many objects (contexts, keys, hashes) the table holds, for the trace.
DWORD ObjectCount();

}  // namespace zimo::server
