#include "SimPipeServer.h"

#include <array>
#include <cstdio>
#include <vector>

namespace zimo::sim {

namespace {

// Instances waiting for CreateFile at any time on each pipe name. A client
// thread may hold two connections the listener has not seen yet: the device
// library opens a HID token, reads its ids (answered off the handle, with no
// request) and closes it, then opens it for good; only that second handle's
// first request waits for the listener. Eight threads opening one token at
// once must never meet ERROR_PIPE_BUSY, which a device never answers: that
// is 16 opens before the listener may run at all, and on a loaded machine
// it may not (one open in eight threads' was refused with exactly 16).
// Twice that keeps room while staying under the 63 one wait can watch.
constexpr int kPendingInstances = 32;
constexpr DWORD kPipeBuffer = 64 * 1024;

}  // namespace

CSimPipeEndpoint::CSimPipeEndpoint(std::wstring wstrName, SimPipeHandler fnHandler)
    : m_wstrName(std::move(wstrName)),
      m_fnHandler(std::move(fnHandler)),
      m_hGone(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CSimPipeEndpoint::~CSimPipeEndpoint() { Close(); }

CSimHandle CSimPipeEndpoint::CreateInstance(bool fFirst) {
  return CSimHandle(::CreateNamedPipeW(
      m_wstrName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (fFirst ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0,
      nullptr));
}

bool CSimPipeEndpoint::Start() {
  if (!m_hGone) {
    return false;
  }
  // Every waiting instance exists before the token is reported present: a
  // client opening the name right after (several at once, as concurrent
  // transports do) must never meet ERROR_PIPE_BUSY because the listener
  // thread has not been scheduled yet. Fail here, not in the listener, if
  // the name is taken or malformed.
  std::array<HANDLE, kPendingInstances> rghInstances{};
  for (int i = 0; i < kPendingInstances; ++i) {
    CSimHandle hInstance = CreateInstance(i == 0);
    if (!hInstance) {
      std::fprintf(stderr, "zimosim: cannot create pipe %ls (error %lu)\n", m_wstrName.c_str(), ::GetLastError());
      for (int j = 0; j < i; ++j) {
        ::CloseHandle(rghInstances[j]);
      }
      return false;
    }
    rghInstances[i] = hInstance.Release();
  }
  m_listener = std::thread([this, rghInstances] {
    // A client may connect to an instance before ConnectNamedPipe is called
    // on it, so every instance that exists must be one the loop below
    // watches.
    struct SPending {
      CSimHandle hPipe;
      CSimHandle hEvent;
      OVERLAPPED ov{};
      bool fConnectedEarly = false;  // ConnectNamedPipe found a client already
    };
    SPending rgPending[kPendingInstances];
    auto arm = [&](SPending& pending, CSimHandle hPipe) {
      pending.hPipe = std::move(hPipe);
      pending.ov = OVERLAPPED{};
      pending.ov.hEvent = pending.hEvent.Get();
      pending.fConnectedEarly = false;
      ::ResetEvent(pending.hEvent.Get());
      if (!pending.hPipe) {
        return false;
      }
      if (!::ConnectNamedPipe(pending.hPipe.Get(), &pending.ov)) {
        const DWORD dwError = ::GetLastError();
        if (dwError == ERROR_PIPE_CONNECTED) {
          // No I/O was started, and Wine leaves the OVERLAPPED looking
          // pending: asking it for a result would report "incomplete".
          pending.fConnectedEarly = true;
          ::SetEvent(pending.hEvent.Get());
        } else if (dwError != ERROR_IO_PENDING) {
          pending.hPipe.Reset();
          return false;
        }
      }
      return true;
    };
    HANDLE rgWait[kPendingInstances + 1] = {m_hGone.Get()};
    for (int i = 0; i < kPendingInstances; ++i) {
      rgPending[i].hEvent.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      rgWait[i + 1] = rgPending[i].hEvent.Get();
      arm(rgPending[i], CSimHandle(rghInstances[i]));
    }
    for (;;) {
      const DWORD dwWait = ::WaitForMultipleObjects(kPendingInstances + 1, rgWait, FALSE, INFINITE);
      if (dwWait == WAIT_OBJECT_0 || dwWait < WAIT_OBJECT_0 || dwWait > WAIT_OBJECT_0 + kPendingInstances) {
        break;
      }
      // Every instance taken is replaced before any connection's thread
      // starts, and passes repeat until one finds none taken: a client's
      // first request then waits for every connection it made before, so
      // the connections the listener has not seen are never more than the
      // bound above. Starting a thread is most of a pass under Wine; clients
      // that open and close the name without a request meanwhile would take
      // its last waiting instances.
      std::vector<CSimHandle> connected;
      std::vector<SPending*> unarmed;
      for (bool fTaken = true; fTaken;) {
        fTaken = false;
        for (SPending& pending : rgPending) {
          if (::WaitForSingleObject(pending.hEvent.Get(), 0) != WAIT_OBJECT_0) {
            continue;
          }
          DWORD cbIgnored = 0;
          const bool fConnected =
              pending.hPipe &&
              (pending.fConnectedEarly || ::GetOverlappedResult(pending.hPipe.Get(), &pending.ov, &cbIgnored, FALSE) ||
               ::GetLastError() == ERROR_PIPE_CONNECTED);
          if (fConnected) {
            connected.push_back(std::move(pending.hPipe));
            fTaken = true;
          }
          // Resets the slot's event, so a slot that fails is not seen again
          // before the retry below.
          if (!arm(pending, CreateInstance(false))) {
            unarmed.push_back(&pending);
          }
        }
      }
      if (!connected.empty()) {
        std::lock_guard lock(m_mutex);
        ReapFinished();
        for (CSimHandle& hConnected : connected) {
          SConnection& connection = m_connections.emplace_back();
          connection.hPipe = hConnected.Get();
          connection.thread = std::thread(&CSimPipeEndpoint::Serve, this, hConnected.Release(), &connection);
        }
      }
      if (!unarmed.empty()) {
        // Out of instances for now; try again shortly rather than spin.
        ::Sleep(10);
        for (SPending* pPending : unarmed) {
          ::SetEvent(pPending->hEvent.Get());
        }
      }
    }
    for (SPending& pending : rgPending) {
      if (pending.hPipe && !pending.fConnectedEarly) {
        ::CancelIoEx(pending.hPipe.Get(), &pending.ov);
        DWORD cbIgnored = 0;
        ::GetOverlappedResult(pending.hPipe.Get(), &pending.ov, &cbIgnored, TRUE);
      }
    }
  });
  return true;
}

void CSimPipeEndpoint::Serve(HANDLE hPipeRaw, SConnection* pConnection) {
  CSimHandle hPipe(hPipeRaw);
  CSimHandle hEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  while (hEvent) {
    SSimMessage request;
    if (SimPipeReadMessage(hPipe.Get(), hEvent.Get(), m_hGone.Get(), request) != ESimIo::Ok) {
      break;
    }
    SSimPipeReply reply = m_fnHandler(request);
    if (SimPipeWriteMessage(hPipe.Get(), hEvent.Get(), m_hGone.Get(), reply.reply) != ESimIo::Ok) {
      break;
    }
    if (reply.fnAfterReply) {
      ::FlushFileBuffers(hPipe.Get());
      reply.fnAfterReply();
    }
  }
  {
    std::lock_guard lock(m_mutex);
    ::DisconnectNamedPipe(hPipe.Get());
    pConnection->hPipe = nullptr;
  }
  pConnection->fDone = true;
}

// The client's end learns at once, without a request of its own, that its
// token left: its next transfer or PeekNamedPipe fails. The connection's
// thread ends its pending read on its own.
void CSimPipeEndpoint::DisconnectClients() {
  std::lock_guard lock(m_mutex);
  for (SConnection& connection : m_connections) {
    if (connection.hPipe != nullptr) {
      ::DisconnectNamedPipe(connection.hPipe);
    }
  }
}

void CSimPipeEndpoint::ReapFinished() {
  for (auto it = m_connections.begin(); it != m_connections.end();) {
    if (it->fDone) {
      it->thread.join();
      it = m_connections.erase(it);
    } else {
      ++it;
    }
  }
}

void CSimPipeEndpoint::Signal() noexcept {
  if (m_hGone) {
    ::SetEvent(m_hGone.Get());
  }
}

void CSimPipeEndpoint::StopListening() {
  Signal();
  if (m_listener.joinable()) {
    m_listener.join();
  }
  // After the listener: a client that connected meanwhile is in the list.
  DisconnectClients();
}

void CSimPipeEndpoint::Close() {
  StopListening();
  // Joined outside the lock, which a connection's thread takes as it ends;
  // the spliced nodes keep the addresses those threads hold.
  std::list<SConnection> connections;
  {
    std::lock_guard lock(m_mutex);
    connections.splice(connections.end(), m_connections);
  }
  for (SConnection& connection : connections) {
    connection.thread.join();
  }
}

CSimPipeServer::CSimPipeServer(CSimServerCore& core)
    : m_core(core), m_hStop(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CSimPipeServer::~CSimPipeServer() { Shutdown(); }

bool CSimPipeServer::Start() {
  m_pControl = std::make_unique<CSimPipeEndpoint>(SimPipePath(SimControlPipeName(m_core.GetServerId())),
                                                  [this](const SSimMessage& request) {
                                                    SSimPipeReply reply{m_core.HandleControl(request), {}};
                                                    if (request.eOp == ESimOp::CtlStop) {
                                                      // Stop only after the client has its answer.
                                                      reply.fnAfterReply = [this] { ::SetEvent(m_hStop.Get()); };
                                                    }
                                                    return reply;
                                                  });
  return m_hStop && m_pControl->Start();
}

void CSimPipeServer::Run(HANDLE hWatch) {
  const HANDLE rgh[2] = {m_hStop.Get(), hWatch};
  ::WaitForMultipleObjects(hWatch ? 2 : 1, rgh, FALSE, INFINITE);
}

void CSimPipeServer::Shutdown() {
  // The core may still call back while endpoints close; detach it first.
  m_core.SetListener(nullptr);
  std::vector<std::unique_ptr<CSimPipeEndpoint>> endpoints;
  {
    std::lock_guard lock(m_mutex);
    for (auto& [dwIndex, token] : m_tokens) {
      endpoints.push_back(std::move(token.pEndpoint));
    }
    m_tokens.clear();
    for (auto& [dwIndex, pEndpoint] : m_retired) {
      endpoints.push_back(std::move(pEndpoint));
    }
    m_retired.clear();
  }
  if (m_pControl) {
    endpoints.push_back(std::move(m_pControl));
  }
  for (auto& pEndpoint : endpoints) {
    pEndpoint->Signal();
  }
  for (auto& pEndpoint : endpoints) {
    pEndpoint->Close();
  }
}

void CSimPipeServer::OnTokenInserted(std::uint32_t dwIndex, std::uint64_t qwGeneration, const std::string& strPath) {
  const SSimDeviceBinding binding{dwIndex, qwGeneration};
  auto pEndpoint = std::make_unique<CSimPipeEndpoint>(SimWiden(strPath), [this, binding](const SSimMessage& request) {
    SSimDeviceResult result = m_core.HandleDevice(binding, request);
    SSimPipeReply reply{std::move(result.reply), {}};
    if (result.fRemoveToken) {
      reply.fnAfterReply = [this, binding] { m_core.RemoveToken(binding.dwIndex); };
    }
    return reply;
  });
  // Instances of the token's last insertion must be gone before the name is
  // claimed again, or stale connections could land on them. Inserts never
  // come from a device connection, so waiting for those threads is safe.
  std::vector<std::unique_ptr<CSimPipeEndpoint>> stale;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_tokens.find(dwIndex);
    if (it != m_tokens.end()) {
      stale.push_back(std::move(it->second.pEndpoint));
      m_tokens.erase(it);
    }
    for (auto itRetired = m_retired.begin(); itRetired != m_retired.end();) {
      if (itRetired->first == dwIndex) {
        stale.push_back(std::move(itRetired->second));
        itRetired = m_retired.erase(itRetired);
      } else {
        ++itRetired;
      }
    }
  }
  for (auto& pStale : stale) {
    pStale->Close();
  }
  if (!pEndpoint->Start()) {
    return;
  }
  std::lock_guard lock(m_mutex);
  m_tokens[dwIndex] = STokenEndpoint{qwGeneration, std::move(pEndpoint)};
}

void CSimPipeServer::OnTokenRemoved(std::uint32_t dwIndex, std::uint64_t qwGeneration) {
  std::lock_guard lock(m_mutex);
  auto it = m_tokens.find(dwIndex);
  if (it == m_tokens.end() || it->second.qwGeneration != qwGeneration) {
    return;
  }
  // Possibly called from one of this endpoint's connection threads, so the
  // connections are only signalled; the listener is joined so that a removed
  // token's name is gone before the removal is reported.
  it->second.pEndpoint->StopListening();
  m_retired.emplace_back(dwIndex, std::move(it->second.pEndpoint));
  m_tokens.erase(it);
}

}  // namespace zimo::sim
