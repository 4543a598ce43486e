// The delegation client: per-thread connections, one exchange per call.
#include <zimo/csp/DelegationClient.h>

#include <ws2tcpip.h>
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/ProcessIdentity.h>
#include <zimo/csp/ProviderCore.h>
#include <zimo/csp/wire/DelegationWire.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <utility>
#include <vector>

using zimo::Fail;
using zimo::Pass;
namespace wire = zimo::csp::wire;

const wchar_t CSP_MANAGER_EXECUTABLE[] = L"VemoManager.exe";

namespace {

class CTableServerCheck : public IDelegationServerCheck {
 public:
  DWORD ServerProcessId(const sockaddr_in& local, const sockaddr_in& server) override {
    // The server's end: the row whose local end is the server's address.
    return QueryTcpConnectionOwner(server, local);
  }
};
CTableServerCheck g_tableCheck;
IDelegationServerCheck* g_pCheck = &g_tableCheck;

CSPDelegationClientState& State() { return GlobalConfiguration.delegation; }

HRESULT SocketResult() {
  DWORD c = static_cast<DWORD>(WSAGetLastError());
  if (c == 0) c = GetLastError();
  if (c == 0) return E_FAIL;
  if (static_cast<HRESULT>(c) < 0) return static_cast<HRESULT>(c);
  return static_cast<HRESULT>(((c & 0x20000000u) != 0 ? 0xA0070000u : 0x80070000u) | (c & 0xFFFFu));
}

void CloseTraced(const wchar_t* pszFunction, SOCKET s) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Close socket: %d", static_cast<int>(s));
  closesocket(s);
}

// HashData's data goes in pieces that fit one message with its other items.
constexpr DWORD kHashPieceBytes = 0xF0000;

// The calling thread's connection if it has one (not checked, not made).
SOCKET ExistingThreadSocket();
// A server process as the client checked it at the connect: its id and its
// start time. The same server is the same id and the same start, both
// known: a manager that started since with the id of one that ended is
// another server, which may have run a request the first one took in.
struct SServerProcess {
  DWORD dwPid = 0;
  ULONGLONG ullStart = 0;
  bool IsSameAs(const SServerProcess& other) const {
    return dwPid != 0 && ullStart != 0 && dwPid == other.dwPid && ullStart == other.ullStart;
  }
};
// The server process of the calling thread's connection (none: 0).
SServerProcess ThreadServer();
// When a request went out, by the system's clock, and the clock's reading
// of the boot then (CSPReadClock).
using SSendTime = SCSPClockReading;
SSendTime SendTimeNow();
// Whether the server process of the calling thread's connection had ended
// before the request sent at sent went out.
bool ThreadServerEndedBefore(const SSendTime& sent);

// The manager's installed image as the installer recorded it; empty when
// there is none.
std::wstring InstalledManagerPath() {
  wchar_t szPath[MAX_PATH * 2] = {};
  DWORD cb = sizeof(szPath) - sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, CSP_MANAGER_SETTINGS_KEY, CSP_MANAGER_IMAGE_PATH_VALUE, RRF_RT_REG_SZ, nullptr,
                   szPath, &cb) != ERROR_SUCCESS) {
    return {};
  }
  return szPath;
}

// The listener must be the installed manager of this user and session.
// *pdwPid, *pullStart: the server's process, its id and start time;
// *phProcess: that process, held (null when the system refused it, or a
// process that started since has its id).
bool IsManager(SOCKET s, DWORD* pdwPid, ULONGLONG* pullStart, HANDLE* phProcess) {
  static constexpr wchar_t kFn[] = L"AcquireThreadSocket";
  sockaddr_in local{};
  sockaddr_in server{};
  int cbLocal = sizeof(local);
  int cbServer = sizeof(server);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &cbLocal) == SOCKET_ERROR ||
      getpeername(s, reinterpret_cast<sockaddr*>(&server), &cbServer) == SOCKET_ERROR) {
    Fail(kFn, L"Check server process", SocketResult());
    return false;
  }
  const DWORD dwPid = g_pCheck->ServerProcessId(local, server);
  SProcessIdentity identity;
  if (dwPid == 0 || !QueryProcessIdentity(dwPid, &identity)) {
    Fail(kFn, L"Check server process", E_ACCESSDENIED);
    return false;
  }
  const std::wstring strInstalled = InstalledManagerPath();
  const bool bInstalledImage =
      !strInstalled.empty() && _wcsicmp(identity.strImagePath.c_str(), strInstalled.c_str()) == 0;
  if (!bInstalledImage || !IsSameUserAndSession(identity)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, kFn, L"Process %d on the server port is not the manager",
                   static_cast<int>(dwPid));
    Fail(kFn, L"Check server process", E_ACCESSDENIED);
    return false;
  }
  Pass(kFn, L"Check server process");
  *pdwPid = dwPid;
  *pullStart = identity.ullStartTime;
  *phProcess = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwPid);
  if (*phProcess != nullptr && (identity.ullStartTime == 0 || ProcessStartTime(*phProcess) != identity.ullStartTime)) {
    CloseHandle(*phProcess);
    *phProcess = nullptr;
  }
  return true;
}

bool IsConnectionError(int nError) {
  return nError == WSAECONNABORTED || nError == WSAECONNRESET || nError == WSAENOTCONN || nError == WSAENOTSOCK;
}

bool IsClosedByServer(SOCKET s) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now{0, 0};
  if (select(0, &readable, nullptr, nullptr, &now) != 1) return false;
  char ch = 0;
  const int n = recv(s, &ch, 1, MSG_PEEK);
  return n <= 0;
}

// Sends all bytes; SOCKET_ERROR or the count.
int SendWhole(SOCKET s, std::span<const std::uint8_t> bytes) {
  std::size_t cbSent = 0;
  while (cbSent < bytes.size()) {
    const int n = send(s, reinterpret_cast<const char*>(bytes.data() + cbSent),
                       static_cast<int>(bytes.size() - cbSent), 0);
    if (n == SOCKET_ERROR) return SOCKET_ERROR;
    cbSent += static_cast<std::size_t>(n);
  }
  return static_cast<int>(cbSent);
}

// The pauses before a request the server did not run is sent again: short
// at first (a slot is set aside within a turn or two), never long.
constexpr DWORD kNotRunFirstPauseMs = 10;
constexpr DWORD kNotRunLongestPauseMs = 250;

// One exchange of a request function.
class CExchange {
 public:
  CExchange(const wchar_t* pszFunction, wire::EOp eOp)
      : m_pszFunction(pszFunction), m_uOp(static_cast<std::uint32_t>(eOp)), m_writer(m_uOp) {}

  wire::CMessageWriter& Request() { return m_writer; }
  const wire::SItem& Item(std::size_t i) const { return m_parsed.items[i]; }

  // Sends the request and reads the reply; the HRESULT of the exchange
  // (the server's status once it arrived). Sets the thread's last error to
  // the server's status, or 170 when no reply came.
  HRESULT Run() {
    m_hResult = Exchange();
    return m_hResult;
  }
  // The status word of the reply.
  std::uint32_t Status() const { return m_uStatus; }
  bool Ok() const { return m_hResult == S_OK; }

 private:
  HRESULT Exchange() {
    const wire::SOperation* pOperation = wire::FindOperation(m_uOp);
    // More than one message carries.
    if (!m_writer.Fits()) return Local(Fail(m_pszFunction, L"Send", NTE_BAD_LEN));
    // A connection kept from an earlier call may have been closed by the
    // server meanwhile (idle, or its slot given to another process).
    bool bKept = ExistingThreadSocket() != INVALID_SOCKET;
    SOCKET s = AcquireThreadSocket(0);
    if (s == INVALID_SOCKET) return Local(Fail(m_pszFunction, L"Send", static_cast<HRESULT>(wire::kConnectionInvalid)));
    CWipedArray<0x4000> rgb;
    const ULONGLONG ullStart = GetTickCount64();
    DWORD dwPauseMs = kNotRunFirstPauseMs;
    for (;;) {
      // When the request goes out: a server that had ended before it ran
      // nothing of it.
      const SSendTime sent = SendTimeNow();
      if (const HRESULT hr = Send(&s, &bKept); hr != S_OK) return hr;
      // The server the request went to.
      const SServerProcess server = ThreadServer();
      // The header, then the items until the operation's list is complete
      // (or the server closed the connection after a refusal); whatever one
      // receive brings is taken, header and items alike.
      bool bClosedUnanswered = false;
      // The server had ended before the request went out: it ran nothing
      // of it (known before the connection goes).
      bool bServerEndedBefore = false;
      while (m_bytes.size() < wire::kReplyHeaderBytes) {
        const int nRead = recv(s, reinterpret_cast<char*>(rgb.data()), static_cast<int>(rgb.size()), 0);
        if (nRead <= 0) {
          bClosedUnanswered = m_bytes.empty() && (nRead == 0 || IsConnectionError(WSAGetLastError()));
          bServerEndedBefore = bClosedUnanswered && bKept && ThreadServerEndedBefore(sent);
          // Closed, failed or timed out: a reply that still comes would be
          // read as the next call's.
          ReleaseThreadSocket();
          break;
        }
        m_bytes.insert(m_bytes.end(), rgb.data(), rgb.data() + nRead);
      }
      if (m_bytes.size() >= wire::kReplyHeaderBytes && !NotRun()) break;
      if (m_bytes.size() >= wire::kReplyHeaderBytes) {
        // The server took the request in and did not run it (too many
        // connections waited for its slots), and closed the connection: sent
        // again on a new one, to the same server, after a pause that grows,
        // for as long as the call's reply time lasts.
        ReleaseThreadSocket();
        CWipedBytes().swap(m_bytes);
        if (GetTickCount64() - ullStart + dwPauseMs >= State().dwReplyTimeoutMs) return NoReply(L"recv (not run)");
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CCryptDataSerializer::Recv", L"Request not run. Send again in %d ms",
                       static_cast<int>(dwPauseMs));
        Sleep(dwPauseMs);
        dwPauseMs = std::min(dwPauseMs * 2, kNotRunLongestPauseMs);
        bKept = false;
        s = AcquireThreadSocket(1);
        if (s == INVALID_SOCKET) return Local(Fail(L"CCryptDataSerializer::Send", L"AcquireThreadSocket", SocketResult()));
        if (!ThreadServer().IsSameAs(server)) return NoReply(L"recv (not run)");
        continue;
      }
      // A kept connection the server closed without a word: it gave the
      // slot to another process (the connection had been idle longest, or
      // its request had not run yet), it closed it as idle, or it ended;
      // what it had or what reached the closed connection never ran. Sent
      // once more on a new connection, and only to the same server or
      // after a server that had ended before the request went out: a
      // manager that ended after running the request and before its reply
      // left no server, or a new one, and the request may have had its
      // effect.
      if (!bClosedUnanswered || !bKept) return NoReply(L"recv (operation id)");
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CCryptDataSerializer::Recv",
                     L"Connection closed before the request was taken. Try to re-connect");
      bKept = false;
      s = AcquireThreadSocket(1);
      if (s == INVALID_SOCKET) return Local(Fail(L"CCryptDataSerializer::Send", L"AcquireThreadSocket", SocketResult()));
      if (const SServerProcess now = ThreadServer(); !now.IsSameAs(server) && !bServerEndedBefore) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, L"CCryptDataSerializer::Recv",
                       L"Another server process (%d, was %d, or one that started since with its id): the request"
                       L" is not sent again",
                       static_cast<int>(now.dwPid), static_cast<int>(server.dwPid));
        return NoReply(L"recv (operation id)");
      }
    }
    const std::uint32_t uReplyId = wire::LoadWord(m_bytes.data());
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CCryptDataSerializer::Recv", L"[Sponsor#%d] Operation ID: %08X (%08X)",
                   static_cast<int>(s), uReplyId, wire::ReplyId(m_uOp));
    if (!wire::IsReplyTo(uReplyId, m_uOp)) {
      // Out of step: whatever follows belongs to no request of ours.
      ReleaseThreadSocket();
      SetLastError(ERROR_BUSY);
      return Fail(L"CCryptDataSerializer::Recv", L"Check operation ID", wire::kInvalidData);
    }
    m_uStatus = wire::LoadWord(m_bytes.data() + 4);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CCryptDataSerializer::Recv", L"[Sponsor#%d] Last error: %08X",
                   static_cast<int>(s), m_uStatus);
    bool bEnd = false;
    for (;;) {
      m_parsed = wire::ReadItems(std::span(m_bytes).subspan(wire::kReplyHeaderBytes), pOperation->reply,
                                 wire::EReadMode::Lenient, bEnd);
      if (m_parsed.eResult != wire::EParse::NeedMore) break;
      const int nRead = recv(s, reinterpret_cast<char*>(rgb.data()), static_cast<int>(rgb.size()), 0);
      if (nRead <= 0) {
        bEnd = true;
        ReleaseThreadSocket();
        continue;
      }
      m_bytes.insert(m_bytes.end(), rgb.data(), rgb.data() + nRead);
    }
    if (m_parsed.eResult == wire::EParse::Malformed) {
      ReleaseThreadSocket();
      return NoReply(L"recv (data)");
    }
    SetLastError(m_uStatus);
    if (m_uStatus == 0) {
      // A reply cut short cannot be a success.
      if (m_parsed.bTruncated) return NoReply(L"recv (data)");
      return S_OK;
    }
    return static_cast<HRESULT>(m_uStatus) < 0 ? static_cast<HRESULT>(m_uStatus)
                                               : static_cast<HRESULT>(0x80070000u | (m_uStatus & 0xFFFFu));
  }

  // Sends the request on *ps; a connection the send finds closed by the
  // server (it went away, restarted or closed it as idle) is replaced once
  // and the request sent on the new one. S_OK, or the failure (the last
  // error set).
  HRESULT Send(SOCKET* ps, bool* pbKept) {
    // Nothing is looked at before the send: under Wine a look at the
    // connection is two requests to Wine's server on every call. A kept
    // connection the server closed meanwhile mostly takes the request and
    // answers with its close; the exchange then sends it again on a new
    // one (Exchange).
    int n = SendWhole(*ps, m_writer.Bytes());
    int nError = n == SOCKET_ERROR ? WSAGetLastError() : 0;
    if (n == SOCKET_ERROR && (IsConnectionError(nError) || IsClosedByServer(*ps))) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CCryptDataSerializer::Send", L"Connection wes closed. Try to re-connect");
      *pbKept = false;
      *ps = AcquireThreadSocket(1);
      if (*ps == INVALID_SOCKET) {
        return Local(Fail(L"CCryptDataSerializer::Send", L"AcquireThreadSocket", SocketResult()));
      }
      Pass(L"CCryptDataSerializer::Send", L"AcquireThreadSocket");
      n = SendWhole(*ps, m_writer.Bytes());
      nError = n == SOCKET_ERROR ? WSAGetLastError() : 0;
    }
    if (n == SOCKET_ERROR) {
      // Part of the request may have gone (a send that timed out): the
      // connection is out of step.
      WSASetLastError(nError);
      const HRESULT hr = SocketResult();
      ReleaseThreadSocket();
      return Local(Fail(m_pszFunction, L"Send", hr));
    }
    return S_OK;
  }

  // The reply is the server's "not run" for this request.
  bool NotRun() const {
    return wire::IsReplyTo(wire::LoadWord(m_bytes.data()), m_uOp) && wire::LoadWord(m_bytes.data() + 4) == wire::kNotRun;
  }

  // A failure of this side: the HRESULT is also the last error.
  static HRESULT Local(HRESULT hr) {
    SetLastError(static_cast<DWORD>(hr));
    return hr;
  }

  HRESULT NoReply(const wchar_t* pszStep) {
    Fail(L"CCryptDataSerializer::Recv", pszStep, wire::kBusy);
    SetLastError(ERROR_BUSY);
    return static_cast<HRESULT>(wire::kBusy);
  }

  const wchar_t* m_pszFunction;
  std::uint32_t m_uOp;
  wire::CMessageWriter m_writer;
  // The reply: plaintext, exported keys.
  CWipedBytes m_bytes;
  wire::SParsed m_parsed{};
  std::uint32_t m_uStatus = 0;
  HRESULT m_hResult = E_FAIL;
};

// The end of every request function: the trace, the thread's last error
// (the server's code, 0 on success) and the BOOL.
BOOL Finish(const wchar_t* pszFunction, HRESULT hResult) {
  DWORD dwError = GetLastError();
  if (hResult == S_OK) dwError = 0;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"ErrorCode: %#x", static_cast<unsigned>(hResult));
  SetLastError(static_cast<DWORD>(CSPMapTokenStatus(static_cast<HRESULT>(dwError))));
  return hResult == S_OK ? TRUE : FALSE;
}

// A local refusal: nothing was sent.
BOOL Refuse(const wchar_t* pszFunction, const wchar_t* pszStep, HRESULT hResult) {
  Fail(pszFunction, pszStep, hResult);
  SetLastError(static_cast<DWORD>(hResult));
  return FALSE;
}

std::uint32_t Low32(ULONG_PTR u) { return static_cast<std::uint32_t>(u); }

// A handle result: the low 32 bits hold the reply's id, 0 on failure.
template <typename H>
void StoreHandle(H* ph, const CExchange& exchange) {
  const std::uint32_t uId = exchange.Item(0).uValue;
  *ph = static_cast<H>(uId == 0xFFFFFFFF ? 0 : uId);
}

// The get family, ExportKey and SignHash: copy the reply's data into the
// caller's buffer; a size query or a "more data" answer gives the length.
void CopyOutput(const CExchange& exchange, BYTE* pbData, DWORD* pdwDataLen) {
  const wire::SItem& data = exchange.Item(0);
  const std::uint32_t uLength = exchange.Item(1).uValue;
  if (exchange.Ok()) {
    if (pbData != nullptr) {
      const DWORD n = std::min<DWORD>(*pdwDataLen, uLength);
      *pdwDataLen = n;
      if (data.bPresent) std::memcpy(pbData, data.pb, std::min<DWORD>(n, data.cb));
    } else {
      *pdwDataLen = uLength;
    }
  } else if (exchange.Status() == ERROR_MORE_DATA && uLength != 0xFFFFFFFF) {
    *pdwDataLen = uLength;
  }
}

template <typename H>
BOOL NewHandleRequest(const wchar_t* pszFunction, wire::EOp eOp, H* ph, auto&& write) {
  CSPTraceHelper scope(pszFunction);
  if (ph == nullptr) return Refuse(pszFunction, L"Send", E_INVALIDARG);
  CExchange exchange(pszFunction, eOp);
  write(exchange.Request());
  const HRESULT hr = exchange.Run();
  // As in direct mode, a failed call leaves the caller's handle alone.
  if (hr == S_OK) StoreHandle(ph, exchange);
  return Finish(pszFunction, hr);
}

BOOL PlainRequest(const wchar_t* pszFunction, wire::EOp eOp, auto&& write) {
  CSPTraceHelper scope(pszFunction);
  CExchange exchange(pszFunction, eOp);
  write(exchange.Request());
  return Finish(pszFunction, exchange.Run());
}

BOOL OutputRequest(const wchar_t* pszFunction, wire::EOp eOp, BYTE* pbData, DWORD* pdwDataLen, auto&& write) {
  CSPTraceHelper scope(pszFunction);
  if (pdwDataLen == nullptr) return Refuse(pszFunction, L"Send", E_INVALIDARG);
  CExchange exchange(pszFunction, eOp);
  write(exchange.Request());
  const HRESULT hr = exchange.Run();
  CopyOutput(exchange, pbData, pdwDataLen);
  return Finish(pszFunction, hr);
}

// How many bytes of a parameter value travel; 0 for a certificate that is
// no DER element (nothing of it can be sent whole).
std::uint32_t SetParamLength(DWORD dwParam, const BYTE* pbData, DWORD dwIvBytes) {
  if (pbData == nullptr) return 0;
  if (dwParam == KP_CERTIFICATE) {
    if (pbData[0] != 0x30) return 0;
    const BYTE byLength = pbData[1];
    const std::size_t cbHead = byLength < 0x80 ? 2 : 2 + std::min<std::size_t>(byLength & 0x7F, 3);
    return wire::DerElementLength(std::span(pbData, cbHead)).value_or(0);
  }
  if (dwIvBytes != 0) return dwIvBytes;
  return sizeof(DWORD);
}

DWORD QueryLength(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, DWORD dwParam) {
  DWORD dwValue = 0;
  DWORD cb = sizeof(dwValue);
  const DWORD dwError = GetLastError();
  const BOOL b = hHash != 0
                     ? CPCoreGetHashParamRequest(hProv, hHash, dwParam, reinterpret_cast<BYTE*>(&dwValue), &cb, 0)
                     : CPCoreGetKeyParamRequest(hProv, hKey, dwParam, reinterpret_cast<BYTE*>(&dwValue), &cb, 0);
  SetLastError(dwError);
  return b ? dwValue : 0;
}

// A key's and a hash's parameters and end travel alike: the context, the
// object, then what the call names.
BOOL DestroyRequest(const wchar_t* pszFunction, wire::EOp eOp, HCRYPTPROV hProv, ULONG_PTR hObject) {
  return PlainRequest(pszFunction, eOp, [&](wire::CMessageWriter& w) {
    w.Dword(Low32(hProv));
    w.Dword(Low32(hObject));
  });
}

BOOL SetParamRequest(const wchar_t* pszFunction, wire::EOp eOp, HCRYPTPROV hProv, ULONG_PTR hObject, DWORD dwParam,
                     const BYTE* pbData, std::uint32_t cb, DWORD dwFlags) {
  return PlainRequest(pszFunction, eOp, [&](wire::CMessageWriter& w) {
    w.Dword(Low32(hProv));
    w.Dword(Low32(hObject));
    w.Dword(dwParam);
    w.Buffer(pbData, cb);
    w.Dword(dwFlags);
  });
}

BOOL GetParamRequest(const wchar_t* pszFunction, wire::EOp eOp, HCRYPTPROV hProv, ULONG_PTR hObject, DWORD dwParam,
                     LPBYTE pbData, LPDWORD pcbDataLen, DWORD dwFlags) {
  return OutputRequest(pszFunction, eOp, pbData, pcbDataLen, [&](wire::CMessageWriter& w) {
    w.Dword(Low32(hProv));
    w.Dword(Low32(hObject));
    w.Dword(dwParam);
    w.Mark(pbData);
    w.Dword(*pcbDataLen);
    w.Dword(dwFlags);
  });
}

// A new connection to the server, checked and set up; INVALID_SOCKET
// (traced) when there is none or the listener is not the manager.
SOCKET ConnectToManager(DWORD* pdwServerPid, ULONGLONG* pullServerStart, HANDLE* phServerProcess) {
  static constexpr wchar_t kFn[] = L"AcquireThreadSocket";
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    Fail(kFn, L"socket", SocketResult());
    return INVALID_SOCKET;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(State().wServerPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bOk = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != SOCKET_ERROR;
  if (!bOk) Fail(kFn, L"connect", SocketResult());
  if (bOk) bOk = IsManager(s, pdwServerPid, pullServerStart, phServerProcess);
  if (!bOk) {
    CloseTraced(kFn, s);
    return INVALID_SOCKET;
  }
  BOOL bNoDelay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
  // A server that takes no request or gives no reply does not hold the
  // calling thread for ever.
  const DWORD dwTimeout = State().dwReplyTimeoutMs;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
  return s;
}

}  // namespace

void SetDelegationServerCheck(IDelegationServerCheck* pCheck) { g_pCheck = pCheck != nullptr ? pCheck : &g_tableCheck; }

int InitializeCryptSponsor(WORD wPort) {
  State().pSocketList = nullptr;
  InitializeCriticalSection(&State().csListLock);
  WSADATA data;
  const int nResult = WSAStartup(MAKEWORD(2, 2), &data);
  State().wServerPort = wPort;
  State().dwReplyTimeoutMs = CSP_DELEGATION_REPLY_TIMEOUT_MS;
  return nResult;
}

int DestroyCryptSponsor() {
  static constexpr wchar_t kFn[] = L"DestroyCryptSponsor";
  for (ThreadSocketEntry* p = State().pSocketList; p != nullptr;) {
    ThreadSocketEntry* pNext = p->pNext;
    if (p->socket != INVALID_SOCKET) CloseTraced(kFn, p->socket);
    if (p->hServerProcess != nullptr) CloseHandle(p->hServerProcess);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Delete pointer: %p", static_cast<void*>(p));
    delete p;
    p = pNext;
  }
  State().pSocketList = nullptr;
  DeleteCriticalSection(&State().csListLock);
  return WSACleanup();
}

SOCKET AcquireThreadSocket(int nReconnect) {
  static constexpr wchar_t kFn[] = L"AcquireThreadSocket";
  CSPTraceHelper scope(kFn);
  const DWORD dwThread = GetCurrentThreadId();
  // The lock covers the list only: a connection is made and checked
  // outside it, so that one thread's connect (which may wait for a busy
  // server) holds up none of the process's other threads. Only this thread
  // adds or removes the entry of its id, so nothing can take its place
  // between the look-up and the insertion below.
  SOCKET sStale = INVALID_SOCKET;
  HANDLE hStaleServer = nullptr;
  EnterCriticalSection(&State().csListLock);
  ThreadSocketEntry** ppLink = &State().pSocketList;
  while (*ppLink != nullptr && (*ppLink)->dwThreadId != dwThread) ppLink = &(*ppLink)->pNext;
  if (*ppLink != nullptr) {
    ThreadSocketEntry* pEntry = *ppLink;
    if (nReconnect == 0 && pEntry->socket != INVALID_SOCKET) {
      LeaveCriticalSection(&State().csListLock);
      return pEntry->socket;
    }
    sStale = pEntry->socket;
    hStaleServer = pEntry->hServerProcess;
    *ppLink = pEntry->pNext;
    delete pEntry;
  }
  LeaveCriticalSection(&State().csListLock);
  if (sStale != INVALID_SOCKET) CloseTraced(kFn, sStale);
  if (hStaleServer != nullptr) CloseHandle(hStaleServer);

  auto* pEntry = new (std::nothrow) ThreadSocketEntry{dwThread, INVALID_SOCKET, 0, 0, nullptr, nullptr};
  if (pEntry == nullptr) {
    Fail(kFn, L"Allocate pointer", E_OUTOFMEMORY);
    return INVALID_SOCKET;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Allocated pointer: %p (%d)", static_cast<void*>(pEntry),
                 static_cast<int>(sizeof(*pEntry)));
  const SOCKET s = ConnectToManager(&pEntry->dwServerPid, &pEntry->ullServerStart, &pEntry->hServerProcess);
  if (s == INVALID_SOCKET) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Delete pointer: %p", static_cast<void*>(pEntry));
    delete pEntry;
    return INVALID_SOCKET;
  }
  pEntry->socket = s;
  EnterCriticalSection(&State().csListLock);
  pEntry->pNext = State().pSocketList;
  State().pSocketList = pEntry;
  LeaveCriticalSection(&State().csListLock);
  return s;
}

namespace {
// The calling thread's kept connection, a copy of its entry (the socket
// INVALID_SOCKET, the server 0 and null when the thread has none). Its
// handles stay open while the thread uses them: only the thread removes
// its entry.
ThreadSocketEntry ThreadConnection() {
  const DWORD dwThread = GetCurrentThreadId();
  ThreadSocketEntry connection{dwThread, INVALID_SOCKET, 0, 0, nullptr, nullptr};
  EnterCriticalSection(&State().csListLock);
  for (const ThreadSocketEntry* p = State().pSocketList; p != nullptr; p = p->pNext) {
    if (p->dwThreadId == dwThread) {
      connection = *p;
      connection.pNext = nullptr;
      break;
    }
  }
  LeaveCriticalSection(&State().csListLock);
  return connection;
}

SOCKET ExistingThreadSocket() { return ThreadConnection().socket; }

SServerProcess ThreadServer() {
  const ThreadSocketEntry connection = ThreadConnection();
  return {connection.dwServerPid, connection.ullServerStart};
}

ULONGLONG Ticks(const FILETIME& ft) { return static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime; }

// How far the system's clock may fall behind where the monotonic one puts
// it over one exchange without being taken as set back (FILETIME units):
// the clock is read coarse (a clock tick, about 16 ms on Windows), and it
// may be slewed meanwhile.
constexpr ULONGLONG kClockSlack = 100 * 10000;

// The coarse clock, as a process's end is stamped, never a finer one: read
// before the send, it is never later than the stamp of an end that came
// after the send.
SSendTime SendTimeNow() { return CSPReadClock(); }

bool ThreadServerEndedBefore(const SSendTime& sent) {
  const HANDLE hServer = ThreadConnection().hServerProcess;
  FILETIME ftCreated{}, ftEnded{}, ftKernel{}, ftUser{};
  if (hServer == nullptr || WaitForSingleObject(hServer, 0) != WAIT_OBJECT_0 ||
      !GetProcessTimes(hServer, &ftCreated, &ftEnded, &ftKernel, &ftUser)) {
    return false;
  }
  // A clock set back after the send could stamp an end that came after it
  // earlier than the send: the clock's reading of the boot (the clock less
  // the monotonic time since) must not have dropped since, and the end must
  // lie before the send by more than the slack.
  const SSendTime now = SendTimeNow();
  return now.ullBoot + kClockSlack >= sent.ullBoot && Ticks(ftEnded) + kClockSlack < sent.ullClock;
}
}  // namespace

void ReleaseThreadSocket() {
  SOCKET sGone = INVALID_SOCKET;
  HANDLE hGoneServer = nullptr;
  EnterCriticalSection(&State().csListLock);
  const DWORD dwThread = GetCurrentThreadId();
  for (ThreadSocketEntry** ppLink = &State().pSocketList; *ppLink != nullptr; ppLink = &(*ppLink)->pNext) {
    ThreadSocketEntry* pEntry = *ppLink;
    if (pEntry->dwThreadId != dwThread) continue;
    *ppLink = pEntry->pNext;
    sGone = pEntry->socket;
    hGoneServer = pEntry->hServerProcess;
    delete pEntry;
    break;
  }
  LeaveCriticalSection(&State().csListLock);
  if (sGone != INVALID_SOCKET) closesocket(sGone);
  if (hGoneServer != nullptr) CloseHandle(hGoneServer);
}

// ---------------------------------------------------------------- requests

BOOL CPCoreAcquireContextRequest(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, PVTableProvStruc) {
  static constexpr wchar_t kFn[] = L"CPCoreAcquireContextRequest";
  std::uint32_t cbName = 0;
  if (pszContainer != nullptr) {
    // The name with its NUL; with the option flag the option strings and
    // the empty string that ends them, read no further than the core would.
    const char* const pEnd = pszContainer + CSP_ACQUIRE_OPTION_LIST_MAX;
    const char* p = pszContainer;
    auto skipString = [&] {
      while (p < pEnd && *p != '\0') ++p;
      if (p == pEnd) return false;
      ++p;
      return true;
    };
    bool bEnded = skipString();
    if (bEnded && (dwFlags & CSP_ACQUIRE_OPTIONS) != 0) {
      for (;;) {
        if (p == pEnd) {
          bEnded = false;
          break;
        }
        if (*p == '\0') {
          ++p;
          break;
        }
        if (!skipString()) {
          bEnded = false;
          break;
        }
      }
    }
    if (!bEnded) {
      CSPTraceHelper scope(kFn);
      return Refuse(kFn, L"Check container name", ERROR_INVALID_PARAMETER);
    }
    cbName = static_cast<std::uint32_t>(p - pszContainer);
  }
  return NewHandleRequest(kFn, wire::EOp::AcquireContext, phProv, [&](wire::CMessageWriter& w) {
    w.Buffer(pszContainer, cbName);
    w.Dword(dwFlags);
  });
}

BOOL CPCoreReleaseContextRequest(HCRYPTPROV hProv, DWORD dwFlags) {
  return PlainRequest(L"CPCoreReleaseContextRequest", wire::EOp::ReleaseContext, [&](wire::CMessageWriter& w) {
    w.Dword(Low32(hProv));
    w.Dword(dwFlags);
  });
}

BOOL CPCoreSetProvParamRequest(HCRYPTPROV hProv, DWORD dwParam, CONST BYTE* pbData, DWORD dwFlags) {
  std::uint32_t cb = 0;
  if (pbData != nullptr) {
    // PINs travel as their text: the two standard parameters and the
    // token's default PIN.
    cb = (dwParam == PP_KEYEXCHANGE_PIN || dwParam == PP_SIGNATURE_PIN || dwParam == CSP_PP_DEFAULT_DEVICE_PIN)
             ? static_cast<std::uint32_t>(strnlen(reinterpret_cast<const char*>(pbData), wire::kMaxItemBytes - 64)) + 1
             : sizeof(DWORD);
  }
  return PlainRequest(L"CPCoreSetProvParamRequest", wire::EOp::SetProvParam, [&](wire::CMessageWriter& w) {
    w.Dword(Low32(hProv));
    w.Dword(dwParam);
    w.Buffer(pbData, cb);
    w.Dword(dwFlags);
  });
}

BOOL CPCoreGetProvParamRequest(HCRYPTPROV hProv, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen, DWORD dwFlags) {
  return OutputRequest(L"CPCoreGetProvParamRequest", wire::EOp::GetProvParam, pbData, pcbDataLen,
                       [&](wire::CMessageWriter& w) {
                         w.Dword(Low32(hProv));
                         w.Dword(dwParam);
                         w.Mark(pbData);
                         w.Dword(*pcbDataLen);
                         w.Dword(dwFlags);
                       });
}

BOOL CPCoreGenRandomRequest(HCRYPTPROV hProv, DWORD cbLen, LPBYTE pbBuffer) {
  static constexpr wchar_t kFn[] = L"CPCoreGenRandomRequest";
  CSPTraceHelper scope(kFn);
  // The server draws at most a piece per request, so that the other
  // clients are served between the pieces of a large request; the first
  // failure ends the call.
  DWORD cbDone = 0;
  do {
    const DWORD cbPiece = std::min<DWORD>(cbLen - cbDone, wire::kMaxRandomRequestBytes);
    CExchange exchange(kFn, wire::EOp::GenRandom);
    exchange.Request().Dword(Low32(hProv));
    exchange.Request().Dword(cbPiece);
    const HRESULT hr = exchange.Run();
    if (hr == S_OK && pbBuffer != nullptr && exchange.Item(0).bPresent) {
      std::memcpy(pbBuffer + cbDone, exchange.Item(0).pb, std::min<DWORD>(cbPiece, exchange.Item(0).cb));
    }
    if (hr != S_OK) return Finish(kFn, hr);
    cbDone += cbPiece;
  } while (cbDone < cbLen);
  return Finish(kFn, S_OK);
}

BOOL CPCoreGenKeyRequest(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  return NewHandleRequest(L"CPCoreGenKeyRequest", wire::EOp::GenKey, phKey, [&](wire::CMessageWriter& w) {
    w.Dword(Low32(hProv));
    w.Dword(Algid);
    w.Dword(dwFlags);
  });
}

BOOL CPCoreDeriveKeyRequest(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
  return NewHandleRequest(L"CPCoreDeriveKeyRequest", wire::EOp::DeriveKey, phKey, [&](wire::CMessageWriter& w) {
    w.Dword(Low32(hProv));
    w.Dword(Algid);
    w.Dword(Low32(hBaseData));
    w.Dword(dwFlags);
  });
}

BOOL CPCoreGetUserKeyRequest(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  return NewHandleRequest(L"CPCoreGetUserKeyRequest", wire::EOp::GetUserKey, phUserKey,
                          [&](wire::CMessageWriter& w) {
                            w.Dword(Low32(hProv));
                            w.Dword(dwKeySpec);
                          });
}

BOOL CPCoreDuplicateKeyRequest(HCRYPTPROV hProv, HCRYPTKEY hKey, LPDWORD, DWORD dwFlags, HCRYPTKEY* phKey) {
  return NewHandleRequest(L"CPCoreDuplicateKeyRequest", wire::EOp::DuplicateKey, phKey, [&](wire::CMessageWriter& w) {
    w.Dword(Low32(hProv));
    w.Dword(Low32(hKey));
    w.Dword(dwFlags);
  });
}

BOOL CPCoreDestroyKeyRequest(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  return DestroyRequest(L"CPCoreDestroyKeyRequest", wire::EOp::DestroyKey, hProv, hKey);
}

BOOL CPCoreSetKeyParamRequest(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, CONST BYTE* pbData, DWORD dwFlags) {
  // An IV travels as long as the key's block, which the caller's buffer
  // holds; never more than that is read from it.
  DWORD dwIvBytes = 0;
  if (dwParam == KP_IV && pbData != nullptr) {
    dwIvBytes = std::clamp<DWORD>(QueryLength(hProv, hKey, 0, KP_BLOCKLEN) / 8, 1, 64);
  }
  const std::uint32_t cb = SetParamLength(dwParam, pbData, dwIvBytes);
  if (pbData != nullptr && cb == 0) {
    // As the core answers a value that is no certificate; the server would
    // refuse it as malformed.
    CSPTraceHelper scope(L"CPCoreSetKeyParamRequest");
    return Refuse(L"CPCoreSetKeyParamRequest", L"Check certificate data header", NTE_BAD_DATA);
  }
  return SetParamRequest(L"CPCoreSetKeyParamRequest", wire::EOp::SetKeyParam, hProv, hKey, dwParam, pbData, cb,
                         dwFlags);
}

BOOL CPCoreGetKeyParamRequest(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen,
                              DWORD dwFlags) {
  return GetParamRequest(L"CPCoreGetKeyParamRequest", wire::EOp::GetKeyParam, hProv, hKey, dwParam, pbData,
                         pcbDataLen, dwFlags);
}

BOOL CPCoreExportKeyRequest(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                            LPBYTE pbData, LPDWORD pcbDataLen) {
  return OutputRequest(L"CPCoreExportKeyRequest", wire::EOp::ExportKey, pbData, pcbDataLen,
                       [&](wire::CMessageWriter& w) {
                         w.Dword(Low32(hProv));
                         w.Dword(Low32(hKey));
                         w.Dword(Low32(hPubKey));
                         w.Dword(dwBlobType);
                         w.Dword(dwFlags);
                         w.Mark(pbData);
                         w.Dword(*pcbDataLen);
                       });
}

BOOL CPCoreImportKeyRequest(HCRYPTPROV hProv, CONST BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                            HCRYPTKEY* phKey) {
  static constexpr wchar_t kFn[] = L"CPCoreImportKeyRequest";
  const std::span<const std::uint8_t> blob(pbData, pbData != nullptr ? cbDataLen : 0);
  if (wire::IsRefusedPrivateKeyBlob(blob)) {
    CSPTraceHelper scope(kFn);
    return Refuse(kFn, L"Check encrypt flag", NTE_BAD_DATA);
  }
  // The envelope of an encrypted vendor record is held by address in this
  // process; it travels as an item of its own.
  const BYTE* pbEnvelope = nullptr;
  std::uint32_t cbEnvelope = 0;
  if (const auto field = wire::EnvelopeFieldOf(blob, wire::kRecordPointerWidth);
      field && field->bEncrypted && blob.size() >= field->cbOffset + field->cbSize) {
    std::uint64_t uAddress = 0;
    for (std::size_t i = 0; i < field->cbSize; ++i) {
      uAddress |= static_cast<std::uint64_t>(blob[field->cbOffset + i]) << (8 * i);
    }
    // A 32-bit caller's address has a zero high half; anything else is no
    // address of this process.
    if (uAddress > UINTPTR_MAX) uAddress = 0;
    pbEnvelope = reinterpret_cast<const BYTE*>(static_cast<std::uintptr_t>(uAddress));
    cbEnvelope = std::min(wire::LoadWord(blob.data() + field->cbLengthOffset) / 8, wire::kMaxItemBytes / 2);
    if (pbEnvelope == nullptr) cbEnvelope = 0;
  }
  return NewHandleRequest(kFn, wire::EOp::ImportKey, phKey, [&](wire::CMessageWriter& w) {
    w.Dword(Low32(hProv));
    w.Buffer(pbData, static_cast<std::uint32_t>(blob.size()));
    w.Dword(Low32(hPubKey));
    w.Dword(dwFlags);
    w.Buffer(pbEnvelope, cbEnvelope);
  });
}

BOOL CPCoreCreateHashRequest(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  return NewHandleRequest(L"CPCoreCreateHashRequest", wire::EOp::CreateHash, phHash, [&](wire::CMessageWriter& w) {
    w.Dword(Low32(hProv));
    w.Dword(Algid);
    w.Dword(Low32(hKey));
    w.Dword(dwFlags);
  });
}

BOOL CPCoreDuplicateHashRequest(HCRYPTPROV hProv, HCRYPTHASH hHash, LPDWORD, DWORD dwFlags, HCRYPTHASH* phHash) {
  return NewHandleRequest(L"CPCoreDuplicateHashRequest", wire::EOp::DuplicateHash, phHash,
                          [&](wire::CMessageWriter& w) {
                            w.Dword(Low32(hProv));
                            w.Dword(Low32(hHash));
                            w.Dword(dwFlags);
                          });
}

BOOL CPCoreDestroyHashRequest(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  return DestroyRequest(L"CPCoreDestroyHashRequest", wire::EOp::DestroyHash, hProv, hHash);
}

BOOL CPCoreSetHashParamRequest(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, CONST BYTE* pbData, DWORD dwFlags) {
  // A hash value travels as long as the hash, which the caller's buffer
  // holds.
  DWORD dwValueBytes = 0;
  if (dwParam == HP_HASHVAL && pbData != nullptr) {
    dwValueBytes = std::clamp<DWORD>(QueryLength(hProv, 0, hHash, HP_HASHSIZE), 1, 64);
  }
  const std::uint32_t cb = SetParamLength(dwParam, pbData, dwValueBytes);
  return SetParamRequest(L"CPCoreSetHashParamRequest", wire::EOp::SetHashParam, hProv, hHash, dwParam, pbData, cb,
                         dwFlags);
}

BOOL CPCoreGetHashParamRequest(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen,
                               DWORD dwFlags) {
  return GetParamRequest(L"CPCoreGetHashParamRequest", wire::EOp::GetHashParam, hProv, hHash, dwParam, pbData,
                         pcbDataLen, dwFlags);
}

BOOL CPCoreHashDataRequest(HCRYPTPROV hProv, HCRYPTHASH hHash, CONST BYTE* pbData, DWORD cbDataLen, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CPCoreHashDataRequest";
  // Hashing is incremental: data larger than a message goes in pieces, one
  // request each, as the caller could have sent them; the first failure
  // ends the call.
  DWORD cbDone = 0;
  do {
    const DWORD cbPiece = pbData != nullptr ? std::min(cbDataLen - cbDone, kHashPieceBytes) : cbDataLen;
    const BOOL b = PlainRequest(kFn, wire::EOp::HashData, [&](wire::CMessageWriter& w) {
      w.Dword(Low32(hProv));
      w.Dword(Low32(hHash));
      w.Buffer(pbData != nullptr ? pbData + cbDone : nullptr, cbPiece);
      w.Dword(dwFlags);
    });
    if (!b || pbData == nullptr) return b;
    cbDone += cbPiece;
  } while (cbDone < cbDataLen);
  return TRUE;
}

BOOL CPCoreHashSessionKeyRequest(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
  return PlainRequest(L"CPCoreHashSessionKeyRequest", wire::EOp::HashSessionKey, [&](wire::CMessageWriter& w) {
    w.Dword(Low32(hProv));
    w.Dword(Low32(hHash));
    w.Dword(Low32(hKey));
    w.Dword(dwFlags);
  });
}

namespace {
std::uint32_t WideBytes(LPCWSTR psz) {
  return psz != nullptr ? static_cast<std::uint32_t>((wcsnlen(psz, wire::kMaxItemBytes / 4) + 1) * sizeof(WCHAR)) : 0;
}
}  // namespace

BOOL CPCoreSignHashRequest(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                           LPBYTE pbSignature, LPDWORD pcbSigLen) {
  return OutputRequest(L"CPCoreSignHashRequest", wire::EOp::SignHash, pbSignature, pcbSigLen,
                       [&](wire::CMessageWriter& w) {
                         w.Dword(Low32(hProv));
                         w.Dword(Low32(hHash));
                         w.Dword(dwKeySpec);
                         w.Buffer(szDescription, WideBytes(szDescription));
                         w.Dword(dwFlags);
                         w.Mark(pbSignature);
                         w.Dword(*pcbSigLen);
                       });
}

BOOL CPCoreVerifySignatureRequest(HCRYPTPROV hProv, HCRYPTHASH hHash, CONST BYTE* pbSignature, DWORD cbSigLen,
                                  HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
  return PlainRequest(L"CPCoreVerifySignatureRequest", wire::EOp::VerifySignature, [&](wire::CMessageWriter& w) {
    w.Dword(Low32(hProv));
    w.Dword(Low32(hHash));
    w.Buffer(pbSignature, cbSigLen);
    w.Dword(Low32(hPubKey));
    w.Buffer(szDescription, WideBytes(szDescription));
    w.Dword(dwFlags);
  });
}

BOOL CPCoreEncryptRequest(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, LPBYTE pbData,
                          LPDWORD pcbDataLen, DWORD cbBufLen) {
  static constexpr wchar_t kFn[] = L"CPCoreEncryptRequest";
  CSPTraceHelper scope(kFn);
  if (pcbDataLen == nullptr) return Refuse(kFn, L"Send", E_INVALIDARG);
  CExchange exchange(kFn, wire::EOp::Encrypt);
  auto& w = exchange.Request();
  w.Dword(Low32(hProv));
  w.Dword(Low32(hKey));
  w.Dword(Low32(hHash));
  w.Dword(static_cast<DWORD>(fFinal));
  w.Dword(dwFlags);
  w.Buffer(pbData, *pcbDataLen);
  // A null buffer asks for the length alone: the buffer travels absent and
  // the data length where the buffer size goes, which such a query does not
  // read; a request with a buffer keeps its bytes.
  w.Dword(pbData != nullptr ? cbBufLen : *pcbDataLen);
  const HRESULT hr = exchange.Run();
  const wire::SItem& result = exchange.Item(0);
  // A size query's answer is the length alone, in an absent buffer.
  const bool bLength = result.bPresent || (pbData == nullptr && result.bSized);
  if (bLength && (hr == S_OK || exchange.Status() != 0)) *pcbDataLen = result.cb;
  if (hr == S_OK && result.bPresent && pbData != nullptr) {
    std::memcpy(pbData, result.pb, std::min<DWORD>(result.cb, cbBufLen));
  }
  return Finish(kFn, hr);
}

BOOL CPCoreDecryptRequest(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, LPBYTE pbData,
                          LPDWORD pcbDataLen) {
  static constexpr wchar_t kFn[] = L"CPCoreDecryptRequest";
  CSPTraceHelper scope(kFn);
  if (pbData == nullptr || pcbDataLen == nullptr) return Refuse(kFn, L"Send", E_INVALIDARG);
  const DWORD cbIn = *pcbDataLen;
  CExchange exchange(kFn, wire::EOp::Decrypt);
  auto& w = exchange.Request();
  w.Dword(Low32(hProv));
  w.Dword(Low32(hKey));
  w.Dword(Low32(hHash));
  w.Dword(static_cast<DWORD>(fFinal));
  w.Dword(dwFlags);
  w.Buffer(pbData, cbIn);
  const HRESULT hr = exchange.Run();
  if (hr == S_OK) {
    const wire::SItem& result = exchange.Item(0);
    // Plaintext never outgrows the cipher text it came from.
    const DWORD cb = result.bPresent ? std::min<DWORD>(result.cb, cbIn) : 0;
    if (cb != 0) std::memcpy(pbData, result.pb, cb);
    *pcbDataLen = cb;
  }
  return Finish(kFn, hr);
}
