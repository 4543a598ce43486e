// The server's state, its start and its stop, and what the threads share.
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <vector>

#include "ServerInternal.h"

namespace zimo::server {
namespace {

CTcpTablePeerResolver g_tableResolver;

// A server thread's start: its name for debuggers and the system's thread
// lists (the benchmark counts the calls of the listener, worker and look-up
// threads by them), then its work. Named by the thread itself: named by
// its creator before it ran, under Wine a thread's name often never
// reached the host's list. SetThreadDescription came with Windows 10
// 1607: looked up, and left out where it is missing. Fixed entries, one a
// thread, for the server's life.
struct SNamedThread {
  LPTHREAD_START_ROUTINE pfnThread;
  const wchar_t* pszName;
};
constexpr SNamedThread kLookupThread{CryptLookupThread, L"Deleg lookup"};
constexpr SNamedThread kListenerThread{CryptListenerThread, L"Deleg listener"};
constexpr SNamedThread kWorkerThread{CryptWorkerThread, L"Deleg worker"};
constexpr SNamedThread kCoreThread{CryptCoreThread, L"Deleg core"};

DWORD WINAPI NamedThreadStart(LPVOID pvThread) {
  const auto* pThread = static_cast<const SNamedThread*>(pvThread);
  using PFN_SetThreadDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE hKernel = GetModuleHandleW(L"kernel32.dll");
  const auto pfn = hKernel != nullptr ? reinterpret_cast<PFN_SetThreadDescription>(
                                            reinterpret_cast<void*>(GetProcAddress(hKernel, "SetThreadDescription")))
                                      : nullptr;
  if (pfn != nullptr) pfn(GetCurrentThread(), pThread->pszName);
  return pThread->pfnThread(&g_server);
}

HANDLE CreateNamedThread(const SNamedThread& thread, DWORD* pdwThreadId) {
  return CreateThread(nullptr, 0, NamedThreadStart, const_cast<SNamedThread*>(&thread), 0, pdwThreadId);
}

}  // namespace

CryptProvListener g_server;

HRESULT Folded(DWORD dwError) {
  if (dwError == 0) return E_FAIL;
  if (static_cast<HRESULT>(dwError) < 0) return static_cast<HRESULT>(dwError);
  return static_cast<HRESULT>(0x80070000u | (dwError & 0xFFFFu) | (dwError & 0x20000000u));
}

HRESULT SocketError() {
  const int nError = WSAGetLastError();
  return Folded(nError != 0 ? static_cast<DWORD>(nError) : GetLastError());
}

bool Terminating() { return WaitForSingleObject(g_server.hTerminate, 0) == WAIT_OBJECT_0; }

// Ends the worker's wait at once: for the stop, a slot wanted, the core
// thread's job done, a process's end. One event for all, the first of the
// 64 handles its wait may take (the rest are the slots'), so that each
// wake is one call: a wake by an APC to the worker's thread cost the core
// thread's hand-back two requests to Wine's server (the APC's queueing,
// and a look for more once it ran) where the event's is one.
void WakeWorker() {
  if (g_server.hWorkerWake != nullptr) SetEvent(g_server.hWorkerWake);
}

// Under the slot lock.
SWatchedProcess* FindProcess(DWORD dwPid) {
  for (SWatchedProcess& process : g_server.processes) {
    if (process.dwPid == dwPid) return &process;
  }
  return nullptr;
}

// Reads what connection s has into *pReader, until the receive would
// block; false when its client closed it or it failed. *pbReadMore: reading
// stopped with bytes left; *pullLastBytes (when not null): when bytes last
// came (left as it was when none did). Only a receive that finds the
// connection empty re-arms the read event for certain: stopping at the end
// of the first whole request left the bytes of a request sent right behind
// it unreported now and then under Wine, and that client waited for an
// answer that never came. bShortReadEnds: a receive that got less than it
// asked for ends the reading too. It emptied the connection (a stream
// receive takes what is there up to its size), and every receive re-arms
// the read event: bytes that come after it set the event again, and so
// would bytes left (Windows sets it at once when some remain; Wine's
// server looks at the socket again once the receive is done). Under Wine
// the receive that would block is three requests to its server on every
// request served.
bool ReceivePending(SOCKET s, CRequestReader* pReader, bool* pbReadMore, ULONGLONG* pullLastBytes,
                    bool bShortReadEnds) {
  CWipedArray<0x4000> rgb;
  *pbReadMore = false;
  for (;;) {
    // Far more than one request can hold: the client is not speaking the
    // protocol, or it sent requests ahead; read on once some are served.
    if (pReader->Size() > CRequestReader::kMaxRequestBytes + rgb.size()) {
      *pbReadMore = true;
      return true;
    }
    const int n = recv(s, reinterpret_cast<char*>(rgb.data()), static_cast<int>(rgb.size()), 0);
    if (n > 0) {
      const ULONGLONG ullNow = GetTickCount64();
      if (pullLastBytes != nullptr) *pullLastBytes = ullNow;
      pReader->Append(std::span(rgb.data(), static_cast<std::size_t>(n)), ullNow);
      if (pReader->Examine() == CRequestReader::EState::Malformed) return true;
      if (bShortReadEnds && static_cast<std::size_t>(n) < rgb.size()) return true;
      continue;
    }
    if (n == 0) return false;
    const int nError = WSAGetLastError();
    if (nError == WSAEWOULDBLOCK) return true;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_ERROR, L"CryptWorkerThread", L"Error occured when receiving data");
    return false;
  }
}

std::uint64_t Microseconds(const LARGE_INTEGER& qpcStart, const LARGE_INTEGER& qpcEnd) {
  const auto ullTicks = static_cast<std::uint64_t>(std::max<LONGLONG>(qpcEnd.QuadPart - qpcStart.QuadPart, 0));
  const auto ullFrequency = static_cast<std::uint64_t>(std::max<LONGLONG>(g_server.qpcFrequency.QuadPart, 1));
  return ullTicks / ullFrequency * 1000000 + ullTicks % ullFrequency * 1000000 / ullFrequency;
}

}  // namespace zimo::server

using namespace zimo::server;
using zimo::Fail;
using zimo::Pass;

HRESULT CreateCryptProvListener(WORD wPort, IPeerResolver* pResolver, const SCryptProvSettings* pSettings) {
  static constexpr wchar_t kFn[] = L"CreateCryptProvListener";
  CSPTraceHelper scope(kFn);
  g_server.hTerminate = nullptr;
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  InitializeCriticalSection(&g_server.csSlots);
  g_server.bLockReady = true;
  g_server.wPort = wPort;
  g_server.pResolver = pResolver != nullptr ? pResolver : &g_tableResolver;
  g_server.settings = pSettings != nullptr ? *pSettings : SCryptProvSettings{};
  g_server.settings.dwSlotCount = std::clamp<DWORD>(g_server.settings.dwSlotCount, 1, CRYPT_PROV_SLOT_COUNT);
  g_server.processes.clear();
  // The clock's reading of the boot now: the clock set back from here on
  // is measured (ClockSetBack).
  g_server.ullBootClockHighest = CSPReadClock().ullBoot;
  SProcessIdentity self;
  g_server.self = QueryProcessIdentity(GetCurrentProcessId(), &self) ? PeerOf(self) : zimo::server::SPeerProcess{};
  g_server.turns = zimo::server::CProcessTurns{};
  g_server.slotClaims = zimo::server::CSlotClaims{};
  g_server.setAside.clear();
  g_server.claimants.clear();
  g_server.dwGrantPid = 0;
  g_server.lookupsAsked.clear();
  g_server.lookupsDone.clear();
  g_server.bLookupsDone = false;
  QueryPerformanceFrequency(&g_server.qpcFrequency);
  g_server.ullLockBusySince = 0;
  g_server.ullLockHeldOffMs = 0;
  g_server.ullLastTurnsClock = 0;
  g_server.ended.clear();
  g_server.job = CoreJob{};
  g_server.bJobOut = false;
  g_server.bJobDone = false;
  g_server.bStopping = false;
  g_server.endsReported.clear();
  g_server.bLastJobRelease = false;
  g_server.ullDialogMicros = 0;
  g_server.ullLastHousekeeping = GetTickCount64();
  // The core thread's own handle to the device lock (the configuration
  // names it).
  g_server.hDeviceLock = OpenGlobalMutexHandle();
  if (g_server.hDeviceLock == nullptr) Fail(kFn, L"Open the device lock", Folded(GetLastError()));
  g_server.hTerminate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_server.hTerminate == nullptr) return Fail(kFn, L"CreateEvent (terminate)", Folded(GetLastError()));
  Pass(kFn, L"CreateEvent (terminate)");
  g_server.hJobReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_server.hJobReady == nullptr) return Fail(kFn, L"CreateEvent (core job)", Folded(GetLastError()));
  g_server.hWorkerWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_server.hWorkerWake == nullptr) return Fail(kFn, L"CreateEvent (worker's wake)", Folded(GetLastError()));
  g_server.hIdleSlot = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_server.hIdleSlot == nullptr) return Fail(kFn, L"CreateEvent (idle sock)", Folded(GetLastError()));
  Pass(kFn, L"CreateEvent (idle sock)");
  g_server.hAccept = WSACreateEvent();
  if (g_server.hAccept == WSA_INVALID_EVENT) {
    g_server.hAccept = nullptr;
    return Fail(kFn, L"WSACreateEvent (accept)", SocketError());
  }
  // Auto-reset, as the slots' events.
  g_server.hWaiting = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_server.hWaiting == nullptr) return Fail(kFn, L"CreateEvent (waiting connection)", Folded(GetLastError()));
  g_server.hLookupAsked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_server.hLookupAsked == nullptr) return Fail(kFn, L"CreateEvent (look-up asked)", Folded(GetLastError()));
  g_server.hLookupDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_server.hLookupDone == nullptr) return Fail(kFn, L"CreateEvent (look-up done)", Folded(GetLastError()));
  for (SocketSlot& slot : g_server.slots) {
    // Every slot was made idle and emptied at the last stop.
    slot.state.MakeIdle();
    // Auto-reset: the wait that reports a slot resets its event, which
    // spares a reset call per request.
    slot.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (slot.hEvent == nullptr) return Fail(kFn, L"CreateEvent (slot)", Folded(GetLastError()));
  }
  Pass(kFn, L"CreateEvent (slot)");
  g_server.listenSocket = INVALID_SOCKET;
  if (const HRESULT hr = OpenListeningSocket(); FAILED(hr)) return hr;
  g_server.hLookupThread = CreateNamedThread(kLookupThread, nullptr);
  if (g_server.hLookupThread == nullptr) return Fail(kFn, L"CreateThread (look-up)", Folded(GetLastError()));
  Pass(kFn, L"CreateThread (look-up)");
  g_server.hListenerThread = CreateNamedThread(kListenerThread, nullptr);
  if (g_server.hListenerThread == nullptr) return Fail(kFn, L"CreateThread (listener)", Folded(GetLastError()));
  Pass(kFn, L"CreateThread (listener)");
  g_server.hWorkerThread = CreateNamedThread(kWorkerThread, &g_server.dwWorkerThreadId);
  if (g_server.hWorkerThread == nullptr) return Fail(kFn, L"CreateThread (worker)", Folded(GetLastError()));
  Pass(kFn, L"CreateThread (worker)");
  g_server.hCoreThread = CreateNamedThread(kCoreThread, &g_server.dwCoreThreadId);
  if (g_server.hCoreThread == nullptr) return Fail(kFn, L"CreateThread (core)", Folded(GetLastError()));
  Pass(kFn, L"CreateThread (core)");
  return S_OK;
}

void DestroyCryptProvListener() {
  static constexpr wchar_t kFn[] = L"DestroyCryptProvListener";
  CSPTraceHelper scope(kFn);
  if (g_server.hTerminate != nullptr) SetEvent(g_server.hTerminate);
  g_server.bStopping = true;
  WakeWorker();
  // The threads use the slots, the events and the locks to their last
  // instruction: nothing is torn down before they ended. The listener
  // waits for the stop or a connection, never in a blocking accept; a
  // send of the worker gives up at the stop; the core thread may be inside
  // a provider call: its wait for the lock ends at the stop, a dialog it
  // shows is closed (again now and then, in case it was about to open).
  if (g_server.hListenerThread != nullptr) {
    WaitForSingleObject(g_server.hListenerThread, INFINITE);
    CloseHandle(g_server.hListenerThread);
    g_server.hListenerThread = nullptr;
  }
  // A read under way ends first (the rest of its round goes unread); its
  // thread touches the hand-over under the slot lock to its end.
  if (g_server.hLookupThread != nullptr) {
    WaitForSingleObject(g_server.hLookupThread, INFINITE);
    CloseHandle(g_server.hLookupThread);
    g_server.hLookupThread = nullptr;
  }
  g_server.lookupsAsked.clear();
  g_server.lookupsDone.clear();
  g_server.bLookupsDone = false;
  if (g_server.listenSocket != 0 && g_server.listenSocket != INVALID_SOCKET) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Close socket: %d", static_cast<int>(g_server.listenSocket));
    closesocket(g_server.listenSocket);
  }
  g_server.listenSocket = INVALID_SOCKET;
  // The core thread wakes the worker when its job is done: the worker's
  // wake event stays open until the core thread has ended too.
  if (g_server.hWorkerThread != nullptr) WaitForSingleObject(g_server.hWorkerThread, INFINITE);
  if (g_server.hCoreThread != nullptr) {
    while (WaitForSingleObject(g_server.hCoreThread, 250) == WAIT_TIMEOUT) {
      EnumThreadWindows(g_server.dwCoreThreadId, CloseWorkerWindow, 0);
    }
    CloseHandle(g_server.hCoreThread);
    g_server.hCoreThread = nullptr;
  }
  // The system's waits on the watched processes' ends go before the
  // worker's wake event: a report under way sets it (WakeWorker), and one
  // left running past its close would set a closed handle, or whatever
  // object its value names by then. Giving a wait up waits for its report
  // under way.
  for (SWatchedProcess& process : g_server.processes) StopWatchingEnd(&process);
  if (g_server.hWorkerThread != nullptr) {
    CloseHandle(g_server.hWorkerThread);
    g_server.hWorkerThread = nullptr;
  }
  // The threads are gone: every connection still open is closed and its
  // process's objects released. The connections are reset rather than
  // closed gracefully, so that none lingers on the port and a server
  // started again at once can bind it; their clients reconnect.
  if (g_server.bLockReady) {
    for (DWORD k = 0; k < CRYPT_PROV_SLOT_COUNT; ++k) {
      const SOCKET s = g_server.slots[k].socket;
      if (g_server.slots[k].state.IsAssigned() && s != 0 && s != INVALID_SOCKET) {
        const linger reset{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof(reset));
      }
      ReleaseSocket(k);
    }
    for (SWatchedProcess& process : g_server.processes) {
      zimo::server::Dispatcher().ReleaseProcessObjects(process.dwPid);
      CloseHandle(process.hProcess);
    }
    g_server.processes.clear();
    // Connections a slot set aside that the listener never took back.
    for (const SSetAside& connection : g_server.setAside) closesocket(connection.socket);
    g_server.setAside.clear();
    // A release handed to the core thread and not (wholly) run.
    if (g_server.job.bRelease && !g_server.job.bReleaseDone) {
      g_server.ended.push_back(SWatchedProcess{g_server.job.dwPid, g_server.job.hProcess});
    }
    g_server.job = CoreJob{};
    for (const SWatchedProcess& process : g_server.ended) {
      zimo::server::Dispatcher().ReleaseProcessObjects(process.dwPid);
      CloseHandle(process.hProcess);
    }
    g_server.ended.clear();
  }
  for (SocketSlot& slot : g_server.slots) {
    if (slot.hEvent != nullptr) CloseHandle(slot.hEvent);
    slot.hEvent = nullptr;
  }
  if (g_server.hAccept != nullptr) WSACloseEvent(g_server.hAccept);
  g_server.hAccept = nullptr;
  for (HANDLE* ph : {&g_server.hIdleSlot, &g_server.hWaiting, &g_server.hLookupAsked, &g_server.hLookupDone,
                     &g_server.hTerminate, &g_server.hDeviceLock, &g_server.hJobReady, &g_server.hWorkerWake}) {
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
                                          [](const SocketSlot& s) { return s.state.IsAssigned(); }));
}
