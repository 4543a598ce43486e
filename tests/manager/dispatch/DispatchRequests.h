// Requests for the dispatcher's tests, written as a client writes them and
// taken as the server takes them.
#pragma once

#include <zimo/manager/server/RequestDispatch.h>

#include <cstdint>
#include <cstring>

namespace zimo::server::test {

namespace wire = zimo::csp::wire;

// One request as the server takes it: its items copied with the zeros
// after them.
struct SRequest {
  std::uint32_t uOp = 0;
  CWipedBytes copy;
  wire::SParsed parsed;
};

// The whole request taken; false when the reader does not find it whole or
// cannot take it.
inline bool TakeWhole(const wire::CMessageWriter& writer, SRequest* pRequest) {
  CRequestReader reader;
  reader.Append(writer.Bytes(), 1);
  pRequest->uOp = reader.Operation();
  return reader.Examine() == CRequestReader::EState::Whole && reader.Take(&pRequest->copy, &pRequest->parsed);
}

// pszName null: no container name at all.
inline wire::CMessageWriter Acquire(const char* pszName, std::uint32_t dwFlags) {
  wire::CMessageWriter writer(0x10);
  if (pszName == nullptr) {
    writer.Buffer(nullptr, 0);
  } else {
    writer.Buffer(pszName, static_cast<std::uint32_t>(std::strlen(pszName) + 1));
  }
  writer.Dword(dwFlags);
  return writer;
}
inline wire::CMessageWriter Release(std::uint32_t uProv) {
  wire::CMessageWriter writer(0x20);
  writer.Dword(uProv);
  writer.Dword(0);
  return writer;
}
inline wire::CMessageWriter NewHash(std::uint32_t uProv) {
  wire::CMessageWriter writer(0xF0);
  writer.Dword(uProv);
  writer.Dword(0x800C);  // CALG_SHA_256
  writer.Dword(0);
  writer.Dword(0);
  return writer;
}

}  // namespace zimo::server::test
