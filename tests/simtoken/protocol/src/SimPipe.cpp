/*
 * Moves framed messages over Windows named pipes with overlapped I/O and gives control clients a
 * simple call interface on top. Reads and writes go through Transfer, which waits on the caller's
 * event and, if one is given, a cancel handle; TransferAll repeats it until a byte count is met,
 * and the message functions add the header. A pipe and its event serve one transfer at a time, a
 * request first and then its reply. SimPipeConnect opens the client end, and CSimControlChannel
 * keeps that pipe together with its event and turns replies into optional results.
 */
#include <zimo/sim/SimPipe.h>

#include <algorithm>

namespace zimo::sim {

namespace {

enum class EDirection { Read, Write };

// Starts one transfer and waits for it; returns the bytes moved. A message
// bigger than the read (ERROR_MORE_DATA) is a partial read, not a failure.
// ReadFile and WriteFile reset the event themselves as the transfer starts:
// a ResetEvent of our own would be one more round trip to Wine's server on
// every transfer, of which a signature makes eight.
ESimIo Transfer(EDirection eDirection, HANDLE hPipe, HANDLE hEvent, HANDLE hCancel, std::uint8_t* pb, DWORD cb,
                DWORD& cbDone) {
  OVERLAPPED ov{};
  ov.hEvent = hEvent;
  cbDone = 0;
  const BOOL fOk = eDirection == EDirection::Read ? ::ReadFile(hPipe, pb, cb, nullptr, &ov)
                                                  : ::WriteFile(hPipe, pb, cb, nullptr, &ov);
  if (!fOk) {
    const DWORD dwError = ::GetLastError();
    if (dwError != ERROR_IO_PENDING && dwError != ERROR_MORE_DATA) {
      return ESimIo::Failed;
    }
    // ERROR_MORE_DATA means the read has already completed with a full buffer, so only a pending
    // transfer has anything to wait for.
    if (dwError == ERROR_IO_PENDING) {
      const HANDLE rgh[2] = {hEvent, hCancel};
      // Without a cancel handle the count is 1, so the null second entry is not looked at.
      const DWORD dwWait = ::WaitForMultipleObjects(hCancel ? 2 : 1, rgh, FALSE, INFINITE);
      // The I/O event stands first, so when both handles are signalled the finished transfer wins
      // over the cancel. A failed wait also lands here and is reported as Cancelled.
      if (dwWait != WAIT_OBJECT_0) {
        // The OVERLAPPED lives on this stack: the I/O must be over before
        // returning, whether the cancel caught it or not.
        ::CancelIoEx(hPipe, &ov);
        ::GetOverlappedResult(hPipe, &ov, &cbDone, TRUE);
        return ESimIo::Cancelled;
      }
    }
  }
  // The transfer is over by now, so this does not wait. It is also where the byte count comes from
  // when the call finished at once, since ReadFile and WriteFile were given no count pointer.
  if (!::GetOverlappedResult(hPipe, &ov, &cbDone, FALSE) && ::GetLastError() != ERROR_MORE_DATA) {
    return ESimIo::Failed;
  }
  // Zero bytes for a non-empty request must be a failure: the loops that call this would otherwise
  // repeat without progress.
  return cbDone == 0 && cb != 0 ? ESimIo::Failed : ESimIo::Ok;
}

// Repeats partial transfers until cb bytes have moved; a count of zero returns Ok without touching
// the pipe. After Failed or Cancelled some bytes may already have moved, and the caller is not
// told how many.
ESimIo TransferAll(EDirection eDirection, HANDLE hPipe, HANDLE hEvent, HANDLE hCancel, std::uint8_t* pb,
                   std::size_t cb) {
  while (cb > 0) {
    DWORD cbDone = 0;
    // The cap of 1 MiB keeps the count within a DWORD. A message with the largest body, 256 KiB,
    // plus its header still fits one chunk and so goes out in one write.
    const DWORD cbChunk = static_cast<DWORD>(std::min<std::size_t>(cb, 1u << 20));
    const ESimIo eIo = Transfer(eDirection, hPipe, hEvent, hCancel, pb, cbChunk, cbDone);
    if (eIo != ESimIo::Ok) {
      return eIo;
    }
    pb += cbDone;
    cb -= cbDone;
  }
  return ESimIo::Ok;
}

}  // namespace

std::wstring SimWiden(std::string_view sv) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
  if (sv.empty()) {
    return {};
  }
  // The first call only measures. Passing the length explicitly lets the view lack a terminator
  // and keeps one out of the count.
  const int cch = ::MultiByteToWideChar(CP_UTF8, 0, sv.data(), static_cast<int>(sv.size()), nullptr, 0);
  std::wstring wstr(static_cast<std::size_t>(cch), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, sv.data(), static_cast<int>(sv.size()), wstr.data(), cch);
  return wstr;
}

std::string SimNarrow(std::wstring_view wsv) {
  if (wsv.empty()) {
    return {};
  }
  const int cb =
      ::WideCharToMultiByte(CP_UTF8, 0, wsv.data(), static_cast<int>(wsv.size()), nullptr, 0, nullptr, nullptr);
  std::string str(static_cast<std::size_t>(cb), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wsv.data(), static_cast<int>(wsv.size()), str.data(), cb, nullptr, nullptr);
  return str;
}

std::wstring SimPipePath(std::string_view svName) { return L"\\\\.\\pipe\\" + SimWiden(svName); }

ESimIo SimPipeWrite(HANDLE hPipe, HANDLE hEvent, HANDLE hCancel, std::span<const std::uint8_t> rgb) {
  // The cast only lets both directions share one pointer type; WriteFile does not modify the
  // buffer.
  return TransferAll(EDirection::Write, hPipe, hEvent, hCancel, const_cast<std::uint8_t*>(rgb.data()), rgb.size());
}

ESimIo SimPipeRead(HANDLE hPipe, HANDLE hEvent, HANDLE hCancel, std::span<std::uint8_t> rgb) {
  return TransferAll(EDirection::Read, hPipe, hEvent, hCancel, rgb.data(), rgb.size());
}

// Requests and replies alternate on a connection, so a read never meets
// more than one message: the first read takes whatever has arrived (usually
// all of it) and only a large remainder costs a second one.
ESimIo SimPipeReadMessage(HANDLE hPipe, HANDLE hEvent, HANDLE hCancel, SSimMessage& msg) {
  // Bodies of up to 4096 bytes can arrive together with their header. A body of 10000 bytes leaves
  // 10008 - 4104 = 5904 for the second read.
  std::vector<std::uint8_t> rgb(kSimHeaderSize + 4096);
  std::size_t cbHave = 0;
  while (cbHave < kSimHeaderSize) {
    DWORD cbDone = 0;
    const ESimIo eIo = Transfer(EDirection::Read, hPipe, hEvent, hCancel, rgb.data() + cbHave,
                                static_cast<DWORD>(rgb.size() - cbHave), cbDone);
    if (eIo != ESimIo::Ok) {
      return eIo;
    }
    cbHave += cbDone;
  }
  const auto header = SimDecodeHeader(std::span(rgb).first(kSimHeaderSize));
  // SimDecodeHeader has bounded cbBody, which limits the resize below. Bytes beyond the announced
  // body have nowhere to go: 20 received with cbBody 4 exceeds 12 and fails.
  if (!header || cbHave > kSimHeaderSize + header->cbBody) {
    return ESimIo::Failed;
  }
  msg.eOp = header->eOp;
  msg.eStatus = header->eStatus;
  msg.rgbBody.resize(header->cbBody);
  const std::size_t cbBodyHave = cbHave - kSimHeaderSize;
  std::copy_n(rgb.begin() + kSimHeaderSize, cbBodyHave, msg.rgbBody.begin());
  return SimPipeRead(hPipe, hEvent, hCancel, std::span(msg.rgbBody).subspan(cbBodyHave));
}

// One write per message keeps a message-mode reader's view whole.
ESimIo SimPipeWriteMessage(HANDLE hPipe, HANDLE hEvent, HANDLE hCancel, const SSimMessage& msg) {
  return SimPipeWrite(hPipe, hEvent, hCancel, SimEncodeMessage(msg));
}

// Waits without a cancel handle. True means a reply with the request's op arrived; its status is
// left for the caller to check.
bool SimPipeTransact(HANDLE hPipe, HANDLE hEvent, const SSimMessage& request, SSimMessage& reply) {
  return SimPipeWriteMessage(hPipe, hEvent, nullptr, request) == ESimIo::Ok &&
         SimPipeReadMessage(hPipe, hEvent, nullptr, reply) == ESimIo::Ok && reply.eOp == request.eOp;
}

CSimHandle SimPipeConnect(const std::wstring& wstrPath, DWORD dwTimeoutMs) {
  const ULONGLONG qwDeadline = ::GetTickCount64() + dwTimeoutMs;
  for (;;) {
    CSimHandle hPipe(::CreateFileW(wstrPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr));
    // Only a busy pipe is worth another try; a pipe that does not exist fails at once, however
    // long the timeout.
    if (hPipe || ::GetLastError() != ERROR_PIPE_BUSY) {
      return hPipe;
    }
    // Checking the deadline first keeps the wait above zero, which WaitNamedPipeW would take as
    // the server's default timeout. Its result is not needed, since another client may take the
    // free instance first and only CreateFileW can tell.
    const ULONGLONG qwNow = ::GetTickCount64();
    if (qwNow >= qwDeadline) {
      ::SetLastError(ERROR_PIPE_BUSY);
      return {};
    }
    ::WaitNamedPipeW(wstrPath.c_str(), static_cast<DWORD>(std::min<ULONGLONG>(qwDeadline - qwNow, 1000)));
  }
}

std::optional<CSimControlChannel> CSimControlChannel::Open(std::string_view svServerId, DWORD dwTimeoutMs) {
  CSimHandle hPipe = SimPipeConnect(SimPipePath(SimControlPipeName(svServerId)), dwTimeoutMs);
  CSimHandle hEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!hPipe || !hEvent) {
    return std::nullopt;
  }
  return CSimControlChannel(std::move(hPipe), std::move(hEvent));
}

bool CSimControlChannel::Transact(const SSimMessage& request, SSimMessage& reply) {
  return SimPipeTransact(m_hPipe.Get(), m_hEvent.Get(), request, reply);
}

// Transport failure, a mismatched op and any status but Ok all become nullopt; a caller that needs
// the status uses Transact. A successful reply without a body is an engaged, empty vector.
std::optional<std::vector<std::uint8_t>> CSimControlChannel::Call(ESimOp eOp, std::vector<std::uint8_t> rgbBody) {
  SSimMessage reply;
  if (!Transact(SSimMessage{eOp, ESimStatus::Ok, std::move(rgbBody)}, reply) || reply.eStatus != ESimStatus::Ok) {
    return std::nullopt;
  }
  return std::move(reply.rgbBody);
}

std::optional<std::vector<SSimTokenEntry>> CSimControlChannel::List() {
  const auto rgbBody = Call(ESimOp::CtlList);
  if (!rgbBody) {
    return std::nullopt;
  }
  return SimParseList(*rgbBody);
}

std::optional<std::string> SimServerIdFromEnvironment() {
  wchar_t wsz[256];
  const std::wstring wstrName = SimWiden(kSimServerIdVariable);
  const DWORD cch = ::GetEnvironmentVariableW(wstrName.c_str(), wsz, static_cast<DWORD>(std::size(wsz)));
  // When the buffer is too small the call returns the size needed, terminator included, so 256 or
  // more means the value did not fit. Zero covers an unset and an empty variable.
  if (cch == 0 || cch >= std::size(wsz)) {
    return std::nullopt;
  }
  return SimNarrow(std::wstring_view(wsz, cch));
}

}  // namespace zimo::sim
