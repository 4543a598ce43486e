// The listener, the worker and the connection slots.
#include <zimo/manager/server/CryptProvListener.h>

#include <ws2tcpip.h>
#include <zimo/CSPTrace.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "ServerInternal.h"

namespace {
namespace wire = zimo::csp::wire;
using zimo::Fail;
using zimo::Pass;

constexpr DWORD kIdle = 0;
constexpr DWORD kReserved = 1;
constexpr DWORD kAssigned = 2;
// Zero bytes kept after a request's items: a core operation that reads a
// fixed length from a short item (a 64-byte IV, a DWORD) reads zeros, never
// past the buffer.
constexpr std::size_t kRequestPadding = 256;
// One request: its id and the largest items a message may carry.
constexpr std::size_t kMaxRequestBytes = wire::kRequestHeaderBytes + wire::kMaxItemBytes;
// How long a reply may wait for a client that does not read.
constexpr DWORD kSendTimeoutMs = 5000;

struct SocketSlot {
  SOCKET socket = 0;
  WSAEVENT hEvent = nullptr;
  DWORD dwState = kIdle;
  DWORD dwPeerPid = 0;
  // Bytes of requests received and not yet served.
  std::vector<std::uint8_t> pending;
  // When the first byte of the pending request came (0: none pending).
  ULONGLONG ullPendingSince = 0;
};

struct CryptProvListener {
  HANDLE hTerminate = nullptr;
  HANDLE hListenerThread = nullptr;
  HANDLE hWorkerThread = nullptr;
  SOCKET listenSocket = 0;
  HANDLE hIdleSlot = nullptr;
  CRITICAL_SECTION csSlots;
  bool bLockReady = false;
  WORD wPort = 0;
  IPeerResolver* pResolver = nullptr;
  std::array<SocketSlot, CRYPT_PROV_SLOT_COUNT> slots;
};

CryptProvListener g_server;
CTcpTablePeerResolver g_tableResolver;

HRESULT Folded(DWORD dwError) {
  if (dwError == 0) return E_FAIL;
  if (static_cast<HRESULT>(dwError) < 0) return static_cast<HRESULT>(dwError);
  return static_cast<HRESULT>(0x80070000u | (dwError & 0xFFFFu) | (dwError & 0x20000000u));
}

HRESULT SocketError() {
  const int nError = WSAGetLastError();
  return Folded(nError != 0 ? static_cast<DWORD>(nError) : GetLastError());
}

class CSlotLock {
 public:
  explicit CSlotLock(const wchar_t* pszFunction) : m_pszFunction(pszFunction) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, m_pszFunction, L"Enter sock-provider access lock");
    EnterCriticalSection(&g_server.csSlots);
  }
  ~CSlotLock() {
    LeaveCriticalSection(&g_server.csSlots);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, m_pszFunction, L"Leave sock-provider access lock");
  }
  CSlotLock(const CSlotLock&) = delete;
  CSlotLock& operator=(const CSlotLock&) = delete;

 private:
  const wchar_t* m_pszFunction;
};

bool Terminating() { return WaitForSingleObject(g_server.hTerminate, 0) == WAIT_OBJECT_0; }

HRESULT OpenListeningSocket() {
  static constexpr wchar_t kFn[] = L"CreateCryptProvListener";
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Fail(kFn, L"socket", SocketError());
  Pass(kFn, L"socket");
  // Nobody else may take the port over while the server holds it.
  BOOL bExclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&bExclusive), sizeof(bExclusive));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(g_server.wPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == SOCKET_ERROR) {
    const HRESULT hr = SocketError();
    closesocket(s);
    return Fail(kFn, L"bind", hr);
  }
  Pass(kFn, L"bind");
  if (listen(s, SOMAXCONN) == SOCKET_ERROR) {
    const HRESULT hr = SocketError();
    closesocket(s);
    return Fail(kFn, L"listen", hr);
  }
  Pass(kFn, L"listen");
  g_server.listenSocket = s;
  return S_OK;
}

DWORD GetIdleSocketSlot() {
  static constexpr wchar_t kFn[] = L"GetIdleSocketSlot";
  CSlotLock lock(kFn);
  for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
    if (g_server.slots[k].dwState == kIdle) {
      g_server.slots[k].dwState = kReserved;
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"#%d slot is dispatched", static_cast<int>(k));
      return k;
    }
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"No available slot could be dispated");
  return CRYPT_PROV_SLOT_COUNT;
}

void UnreserveSlot(DWORD k) {
  CSlotLock lock(L"GetIdleSocketSlot");
  g_server.slots[k].dwState = kIdle;
}

void AssignSocket(SOCKET s, DWORD k, DWORD dwPid) {
  static constexpr wchar_t kFn[] = L"AssignSocket";
  CSlotLock lock(kFn);
  SocketSlot& slot = g_server.slots[k];
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"#%d slot is assigned to connection#%d", static_cast<int>(k),
                 static_cast<int>(s));
  slot.dwState = kAssigned;
  slot.socket = s;
  slot.dwPeerPid = dwPid;
  slot.pending.clear();
  slot.ullPendingSince = 0;
  // Each reply goes out whole at once; nothing is gained by holding it back.
  BOOL bNoDelay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
  WSAEventSelect(s, slot.hEvent, FD_READ | FD_CLOSE);
}

// Closes slot k's connection; when it was its process's last one, the
// process's objects go with it (device lock first, then the slot lock).
void ReleaseSocket(DWORD k) {
  static constexpr wchar_t kFn[] = L"ReleaseSocket";
  CSPTraceHelper scope(kFn);
  DWORD dwPid = 0;
  bool bLast = false;
  {
    CSlotLock lock(kFn);
    SocketSlot& slot = g_server.slots[k];
    if (slot.dwState != kAssigned) return;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"#%d slot is returned from connection#%d", static_cast<int>(k),
                   static_cast<int>(slot.socket));
    dwPid = slot.dwPeerPid;
    WSAEventSelect(slot.socket, slot.hEvent, 0);
    WSAResetEvent(slot.hEvent);
    if (slot.socket != 0 && slot.socket != INVALID_SOCKET) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Close socket: %d", static_cast<int>(slot.socket));
      closesocket(slot.socket);
    }
    slot.socket = 0;
    slot.dwPeerPid = 0;
    slot.pending.clear();
    slot.pending.shrink_to_fit();
    slot.ullPendingSince = 0;
    bLast = std::none_of(g_server.slots.begin(), g_server.slots.end(), [&](const SocketSlot& other) {
      return other.dwState == kAssigned && other.dwPeerPid == dwPid;
    });
  }
  if (bLast) zimo::server::ReleaseProcessObjects(dwPid);
  {
    CSlotLock lock(kFn);
    g_server.slots[k].dwState = kIdle;
  }
  SetEvent(g_server.hIdleSlot);
}

// Sends the whole reply on the non-blocking socket, waiting a bounded time
// for a client that reads slowly.
bool SendAll(SOCKET s, std::span<const std::uint8_t> bytes) {
  static constexpr wchar_t kFn[] = L"CCryptDataSerializer::Send";
  std::size_t cbSent = 0;
  while (cbSent < bytes.size()) {
    const int nChunk = static_cast<int>(std::min<std::size_t>(bytes.size() - cbSent, 0x10000));
    const int n = send(s, reinterpret_cast<const char*>(bytes.data() + cbSent), nChunk, 0);
    if (n > 0) {
      cbSent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(s, &writable);
      timeval timeout{static_cast<long>(kSendTimeoutMs / 1000), 0};
      if (select(0, nullptr, &writable, nullptr, &timeout) == 1) continue;
    }
    Fail(kFn, L"send", SocketError());
    return false;
  }
  Pass(kFn, L"send");
  return true;
}

// Refuses what is pending on slot k: a header-only reply with the code,
// then the connection is closed, so the stream never goes out of step.
void RefuseAndClose(DWORD k, std::uint32_t uOp, std::uint32_t uError) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, L"CryptWorkerThread", L"Refuse request %08X on #%d slot: 0x%08x", uOp,
                 static_cast<int>(k), uError);
  const auto reply = zimo::server::ErrorReply(uOp, uError);
  SendAll(g_server.slots[k].socket, reply);
  ReleaseSocket(k);
}

// Reads what the connection has; false when it closed or failed.
bool ReceiveAvailable(DWORD k) {
  SocketSlot& slot = g_server.slots[k];
  std::uint8_t rgb[0x4000];
  for (;;) {
    const int n = recv(slot.socket, reinterpret_cast<char*>(rgb), sizeof(rgb), 0);
    if (n > 0) {
      if (slot.pending.empty()) slot.ullPendingSince = GetTickCount64();
      slot.pending.insert(slot.pending.end(), rgb, rgb + n);
      // Less than a full buffer: the client sent all it had for now (a
      // client sends one request and waits for its reply); the event
      // selection reports anything that follows.
      if (static_cast<std::size_t>(n) < sizeof(rgb)) return true;
      // Far more than one request can hold: the client is not speaking the
      // protocol; stop reading, the pending bytes will be refused.
      if (slot.pending.size() > kMaxRequestBytes + sizeof(rgb)) return true;
      continue;
    }
    if (n == 0) return false;
    return WSAGetLastError() == WSAEWOULDBLOCK;
  }
}

// Serves every whole request pending on slot k; false when the slot was
// released on the way.
bool ServePending(DWORD k) {
  SocketSlot& slot = g_server.slots[k];
  while (slot.dwState == kAssigned && slot.pending.size() >= wire::kRequestHeaderBytes) {
    const std::uint32_t uOp = wire::LoadWord(slot.pending.data());
    const wire::SOperation* pOperation = wire::FindOperation(uOp);
    if (pOperation == nullptr) {
      RefuseAndClose(k, uOp, wire::kInvalidData);
      return false;
    }
    const std::span<const std::uint8_t> items(slot.pending.data() + wire::kRequestHeaderBytes,
                                              slot.pending.size() - wire::kRequestHeaderBytes);
    wire::SParsed parsed = wire::ReadItems(items, pOperation->request, wire::EReadMode::Strict);
    if (parsed.eResult == wire::EParse::NeedMore && slot.pending.size() >= kMaxRequestBytes) {
      parsed.eResult = wire::EParse::Malformed;
    }
    if (parsed.eResult == wire::EParse::Malformed) {
      RefuseAndClose(k, uOp, wire::kInvalidData);
      return false;
    }
    if (parsed.eResult == wire::EParse::NeedMore) return true;
    // The whole request is here: copy it out with zeros after it and run
    // it; only now is the device lock taken.
    std::vector<std::uint8_t> request;
    try {
      request.assign(parsed.cbUsed + kRequestPadding, 0);
    } catch (const std::bad_alloc&) {
      RefuseAndClose(k, uOp, wire::kOutOfMemory);
      return false;
    }
    std::memcpy(request.data(), items.data(), parsed.cbUsed);
    slot.pending.erase(slot.pending.begin(),
                       slot.pending.begin() + static_cast<std::ptrdiff_t>(wire::kRequestHeaderBytes + parsed.cbUsed));
    slot.ullPendingSince = slot.pending.empty() ? 0 : GetTickCount64();
    const wire::SParsed own = wire::ReadItems(std::span(request.data(), parsed.cbUsed), pOperation->request,
                                              wire::EReadMode::Strict);
    const zimo::server::SServed served = zimo::server::ServeRequest(uOp, own, slot.dwPeerPid);
    if (!SendAll(slot.socket, served.reply) || served.bClose) {
      ReleaseSocket(k);
      return false;
    }
  }
  return true;
}

// Requests whose bytes stopped coming: answered with a time-out, closed.
void RefuseStalled() {
  const ULONGLONG ullNow = GetTickCount64();
  for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
    SocketSlot& slot = g_server.slots[k];
    if (slot.dwState == kAssigned && slot.ullPendingSince != 0 &&
        ullNow - slot.ullPendingSince >= CRYPT_PROV_REQUEST_TIMEOUT_MS) {
      RefuseAndClose(k, slot.pending.size() >= 4 ? wire::LoadWord(slot.pending.data()) : 0, wire::kTimedOut);
    }
  }
}

DWORD WINAPI CryptWorkerThread(LPVOID) {
  static constexpr wchar_t kFn[] = L"CryptWorkerThread";
  CSPTraceHelper scope(kFn);
  HANDLE rgWait[1 + CRYPT_PROV_SLOT_COUNT];
  rgWait[0] = g_server.hTerminate;
  for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) rgWait[1 + k] = g_server.slots[k].hEvent;
  for (;;) {
    const bool bPending = std::any_of(g_server.slots.begin(), g_server.slots.end(),
                                      [](const SocketSlot& s) { return s.ullPendingSince != 0; });
    const DWORD dwWait = WaitForMultipleObjects(static_cast<DWORD>(std::size(rgWait)), rgWait, FALSE,
                                                bPending ? 250 : INFINITE);
    if (dwWait == WAIT_TIMEOUT) {
      RefuseStalled();
      continue;
    }
    if (dwWait == WAIT_FAILED || dwWait >= WAIT_OBJECT_0 + std::size(rgWait)) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, kFn, L"Something wrong ?");
      Sleep(10);
      continue;
    }
    if (dwWait == WAIT_OBJECT_0) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Terminate event is set. Exit");
      return 0;
    }
    const DWORD k = dwWait - WAIT_OBJECT_0 - 1;
    SocketSlot& slot = g_server.slots[k];
    if (slot.dwState != kAssigned) {
      WSAResetEvent(slot.hEvent);
      continue;
    }
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Connection#%d from #%d slot", static_cast<int>(slot.socket),
                   static_cast<int>(k));
    WSANETWORKEVENTS events{};
    if (WSAEnumNetworkEvents(slot.socket, slot.hEvent, &events) == SOCKET_ERROR) {
      // One broken connection is closed; the others go on being served.
      Fail(kFn, L"WSAEnumNetworkEvents", SocketError());
      ReleaseSocket(k);
      continue;
    }
    bool bOpen = true;
    if ((events.lNetworkEvents & (FD_READ | FD_CLOSE)) != 0) {
      if ((events.lNetworkEvents & FD_READ) != 0 && events.iErrorCode[FD_READ_BIT] != 0) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, kFn, L"Error occured when receiving data");
      }
      // A close may come with the last request: serve what came, then close.
      bOpen = ReceiveAvailable(k);
      if (!ServePending(k)) continue;
    }
    if (!bOpen || (events.lNetworkEvents & FD_CLOSE) != 0) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Socket (%d) was closed", static_cast<int>(slot.socket));
      ReleaseSocket(k);
    }
  }
}

bool Admit(SOCKET s, const sockaddr_in& peer, DWORD* pdwPid) {
  static constexpr wchar_t kFn[] = L"CryptListenerThread";
  sockaddr_in local{};
  int cbLocal = sizeof(local);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &cbLocal) == SOCKET_ERROR) {
    Fail(kFn, L"getsockname", SocketError());
    return false;
  }
  SProcessIdentity identity;
  if (!g_server.pResolver->ResolvePeer(local, peer, &identity) || identity.dwProcessId == 0) {
    Fail(kFn, L"Resolve peer process", E_ACCESSDENIED);
    return false;
  }
  if (!IsSameUserAndSession(identity)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, kFn, L"Process %d is of another user or session",
                   static_cast<int>(identity.dwProcessId));
    Fail(kFn, L"Check peer user", E_ACCESSDENIED);
    return false;
  }
  *pdwPid = identity.dwProcessId;
  return true;
}

DWORD WINAPI CryptListenerThread(LPVOID) {
  static constexpr wchar_t kFn[] = L"CryptListenerThread";
  CSPTraceHelper scope(kFn);
  while (!Terminating()) {
    const DWORD k = GetIdleSocketSlot();
    if (k == CRYPT_PROV_SLOT_COUNT) {
      HANDLE rgWait[] = {g_server.hTerminate, g_server.hIdleSlot};
      if (WaitForMultipleObjects(2, rgWait, FALSE, INFINITE) == WAIT_OBJECT_0) break;
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Socket slot is available now");
      continue;
    }
    sockaddr_in peer{};
    int cbPeer = sizeof(peer);
    const SOCKET s = accept(g_server.listenSocket, reinterpret_cast<sockaddr*>(&peer), &cbPeer);
    if (s == INVALID_SOCKET) {
      UnreserveSlot(k);
      if (Terminating()) break;
      // A failed accept does not end the service: open the listening
      // socket afresh and go on.
      Fail(kFn, L"accept", SocketError());
      if (g_server.listenSocket != INVALID_SOCKET) closesocket(g_server.listenSocket);
      g_server.listenSocket = INVALID_SOCKET;
      while (!Terminating() && FAILED(OpenListeningSocket())) WaitForSingleObject(g_server.hTerminate, 500);
      continue;
    }
    Pass(kFn, L"accept");
    DWORD dwPid = 0;
    if (!Admit(s, peer, &dwPid)) {
      closesocket(s);
      UnreserveSlot(k);
      continue;
    }
    AssignSocket(s, k, dwPid);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Terminate event is set. Exit");
  return 0;
}

}  // namespace

bool CTcpTablePeerResolver::ResolvePeer(const sockaddr_in& local, const sockaddr_in& peer,
                                        SProcessIdentity* pIdentity) {
  // The client's end of the connection is the row whose local end is the
  // peer's address.
  const DWORD dwPid = QueryTcpConnectionOwner(peer, local);
  return dwPid != 0 && QueryProcessIdentity(dwPid, pIdentity);
}

HRESULT CreateCryptProvListener(WORD wPort, IPeerResolver* pResolver) {
  static constexpr wchar_t kFn[] = L"CreateCryptProvListener";
  CSPTraceHelper scope(kFn);
  g_server.hTerminate = nullptr;
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  InitializeCriticalSection(&g_server.csSlots);
  g_server.bLockReady = true;
  g_server.wPort = wPort;
  g_server.pResolver = pResolver != nullptr ? pResolver : &g_tableResolver;
  g_server.hTerminate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_server.hTerminate == nullptr) return Fail(kFn, L"CreateEvent (terminate)", Folded(GetLastError()));
  Pass(kFn, L"CreateEvent (terminate)");
  g_server.hIdleSlot = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_server.hIdleSlot == nullptr) return Fail(kFn, L"CreateEvent (idle sock)", Folded(GetLastError()));
  Pass(kFn, L"CreateEvent (idle sock)");
  for (SocketSlot& slot : g_server.slots) {
    slot = SocketSlot{};
    slot.hEvent = WSACreateEvent();
    if (slot.hEvent == WSA_INVALID_EVENT) {
      slot.hEvent = nullptr;
      return Fail(kFn, L"WSACreateEvent", SocketError());
    }
  }
  Pass(kFn, L"WSACreateEvent");
  g_server.listenSocket = INVALID_SOCKET;
  if (const HRESULT hr = OpenListeningSocket(); FAILED(hr)) return hr;
  g_server.hListenerThread = CreateThread(nullptr, 0, CryptListenerThread, &g_server, 0, nullptr);
  if (g_server.hListenerThread == nullptr) return Fail(kFn, L"CreateThread (listener)", Folded(GetLastError()));
  Pass(kFn, L"CreateThread (listener)");
  g_server.hWorkerThread = CreateThread(nullptr, 0, CryptWorkerThread, &g_server, 0, nullptr);
  if (g_server.hWorkerThread == nullptr) return Fail(kFn, L"CreateThread (worker)", Folded(GetLastError()));
  Pass(kFn, L"CreateThread (worker)");
  return S_OK;
}

void DestroyCryptProvListener() {
  static constexpr wchar_t kFn[] = L"DestroyCryptProvListener";
  CSPTraceHelper scope(kFn);
  if (g_server.hTerminate != nullptr) SetEvent(g_server.hTerminate);
  if (g_server.listenSocket != 0 && g_server.listenSocket != INVALID_SOCKET) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Close socket: %d", static_cast<int>(g_server.listenSocket));
    closesocket(g_server.listenSocket);
  }
  g_server.listenSocket = INVALID_SOCKET;
  for (HANDLE* phThread : {&g_server.hListenerThread, &g_server.hWorkerThread}) {
    if (*phThread != nullptr) {
      WaitForSingleObject(*phThread, 5000);
      CloseHandle(*phThread);
      *phThread = nullptr;
    }
  }
  // The threads are gone: every connection still open is closed and its
  // process's objects released. The connections are reset rather than
  // closed gracefully, so that none lingers on the port and a server
  // started again at once can bind it; their clients reconnect.
  if (g_server.bLockReady) {
    for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
      const SOCKET s = g_server.slots[k].socket;
      if (g_server.slots[k].dwState == kAssigned && s != 0 && s != INVALID_SOCKET) {
        const linger reset{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof(reset));
      }
      ReleaseSocket(k);
    }
  }
  for (SocketSlot& slot : g_server.slots) {
    if (slot.hEvent != nullptr) WSACloseEvent(slot.hEvent);
    slot.hEvent = nullptr;
  }
  for (HANDLE* ph : {&g_server.hIdleSlot, &g_server.hTerminate}) {
    if (*ph != nullptr) CloseHandle(*ph);
    *ph = nullptr;
  }
  if (g_server.bLockReady) DeleteCriticalSection(&g_server.csSlots);
  g_server.bLockReady = false;
  WSACleanup();
}

DWORD CryptProvAssignedSlotCount() {
  if (!g_server.bLockReady) return 0;
  CSlotLock lock(L"CryptProvAssignedSlotCount");
  return static_cast<DWORD>(std::count_if(g_server.slots.begin(), g_server.slots.end(),
                                          [](const SocketSlot& s) { return s.dwState == kAssigned; }));
}
