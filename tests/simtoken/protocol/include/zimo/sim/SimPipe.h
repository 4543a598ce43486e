// Named-pipe transport of the simulated-token protocol (Windows only): handle
// owners, exact reads and writes with cancellation, one request/reply
// exchange, and the control channel every client opens.
#pragma once

#include <zimo/sim/SimProtocol.h>

#include <windows.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zimo::sim {

// Owns a kernel handle; NULL and INVALID_HANDLE_VALUE both mean none.
class CSimHandle {
 public:
  CSimHandle() = default;
  explicit CSimHandle(HANDLE h) noexcept : m_h(h) {}
  CSimHandle(CSimHandle&& other) noexcept : m_h(other.Release()) {}
  CSimHandle& operator=(CSimHandle&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  CSimHandle(const CSimHandle&) = delete;
  CSimHandle& operator=(const CSimHandle&) = delete;
  ~CSimHandle() { Reset(); }

  HANDLE Get() const noexcept { return m_h; }
  bool Valid() const noexcept { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }
  explicit operator bool() const noexcept { return Valid(); }
  HANDLE Release() noexcept {
    HANDLE h = m_h;
    m_h = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) noexcept {
    if (Valid()) {
      ::CloseHandle(m_h);
    }
    m_h = h;
  }

 private:
  HANDLE m_h = nullptr;
};

enum class ESimIo {
  Ok,
  Failed,     // the pipe broke or the bytes made no message
  Cancelled,  // hCancel was signalled first
};

std::wstring SimWiden(std::string_view sv);
std::string SimNarrow(std::wstring_view wsv);
// "\\.\pipe\" + name.
std::wstring SimPipePath(std::string_view svName);

// Exact transfers on a pipe handle; hEvent is a manual-reset event owned by
// the caller, hCancel (may be NULL) aborts a transfer that waits.
ESimIo SimPipeWrite(HANDLE hPipe, HANDLE hEvent, HANDLE hCancel, std::span<const std::uint8_t> rgb);
ESimIo SimPipeRead(HANDLE hPipe, HANDLE hEvent, HANDLE hCancel, std::span<std::uint8_t> rgb);
ESimIo SimPipeReadMessage(HANDLE hPipe, HANDLE hEvent, HANDLE hCancel, SSimMessage& msg);
ESimIo SimPipeWriteMessage(HANDLE hPipe, HANDLE hEvent, HANDLE hCancel, const SSimMessage& msg);
// Request out, reply in; false when the pipe broke or the reply is for
// another op.
bool SimPipeTransact(HANDLE hPipe, HANDLE hEvent, const SSimMessage& request, SSimMessage& reply);

// Opens the client end of a pipe for overlapped I/O, waiting up to
// dwTimeoutMs while every instance is busy. Invalid when the pipe does not
// exist (last error kept).
CSimHandle SimPipeConnect(const std::wstring& wstrPath, DWORD dwTimeoutMs);

// A connection to the control endpoint of one server.
class CSimControlChannel {
 public:
  static std::optional<CSimControlChannel> Open(std::string_view svServerId, DWORD dwTimeoutMs = 5000);
  bool Transact(const SSimMessage& request, SSimMessage& reply);
  // The body of an Ok reply, or nothing.
  std::optional<std::vector<std::uint8_t>> Call(ESimOp eOp, std::vector<std::uint8_t> rgbBody = {});
  std::optional<std::vector<SSimTokenEntry>> List();

 private:
  CSimControlChannel(CSimHandle hPipe, CSimHandle hEvent) : m_hPipe(std::move(hPipe)), m_hEvent(std::move(hEvent)) {}
  CSimHandle m_hPipe;
  CSimHandle m_hEvent;
};

// The server id this process was pointed at (ZIMOSIM_ID), if any.
std::optional<std::string> SimServerIdFromEnvironment();

}  // namespace zimo::sim
