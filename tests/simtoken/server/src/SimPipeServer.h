// Named-pipe front of the server core: the control pipe and one pipe per
// present token, named after the token's device path.
#pragma once

#include "SimServerCore.h"

#include <zimo/sim/SimPipe.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zimo::sim {

// What an endpoint does with one request; fnAfterReply (may be empty) runs
// once the reply is on its way.
struct SSimPipeReply {
  SSimMessage reply;
  std::function<void()> fnAfterReply;
};
using SimPipeHandler = std::function<SSimPipeReply(const SSimMessage&)>;

// One pipe name: a listener thread keeping a few instances waiting (all of
// them created before Start returns) so that bursts of CreateFile calls do
// not meet ERROR_PIPE_BUSY, and one thread per connection. Closing the
// endpoint breaks every connection.
class CSimPipeEndpoint {
 public:
  CSimPipeEndpoint(std::wstring wstrName, SimPipeHandler fnHandler);
  CSimPipeEndpoint(const CSimPipeEndpoint&) = delete;
  CSimPipeEndpoint& operator=(const CSimPipeEndpoint&) = delete;
  ~CSimPipeEndpoint();

  bool Start();
  // Breaks connections and stops listening; safe from a connection thread.
  void Signal() noexcept;
  // Signal, disconnect every client and wait until no instance of the name
  // accepts connections any more; safe from a connection thread, never from
  // the listener itself. A client's handle is dead once this returns, as a
  // device's open handles are once the system reports it gone.
  void StopListening();
  // Signal and wait for every thread; never from one of its own threads.
  void Close();

 private:
  struct SConnection {
    std::thread thread;
    std::atomic<bool> fDone{false};
    // The connection's pipe while its thread serves it (guarded by m_mutex).
    HANDLE hPipe = nullptr;
  };
  void Listen();
  void Serve(HANDLE hPipe, SConnection* pConnection);
  CSimHandle CreateInstance(bool fFirst);
  void ReapFinished();
  void DisconnectClients();

  const std::wstring m_wstrName;
  const SimPipeHandler m_fnHandler;
  CSimHandle m_hGone;  // manual reset: set once, never cleared
  std::thread m_listener;
  std::mutex m_mutex;
  std::list<SConnection> m_connections;
};

class CSimPipeServer final : public ISimServerListener {
 public:
  explicit CSimPipeServer(CSimServerCore& core);
  ~CSimPipeServer() override;

  bool Start();
  // Until a stop request or the end of hWatch (the test process; may be NULL).
  void Run(HANDLE hWatch);
  void Shutdown();

  void OnTokenInserted(std::uint32_t dwIndex, std::uint64_t qwGeneration, const std::string& strPath) override;
  void OnTokenRemoved(std::uint32_t dwIndex, std::uint64_t qwGeneration) override;
  void OnStopRequested() override {}

 private:
  struct STokenEndpoint {
    std::uint64_t qwGeneration = 0;
    std::unique_ptr<CSimPipeEndpoint> pEndpoint;
  };

  CSimServerCore& m_core;
  CSimHandle m_hStop;
  std::unique_ptr<CSimPipeEndpoint> m_pControl;
  std::mutex m_mutex;
  std::map<std::uint32_t, STokenEndpoint> m_tokens;
  // Endpoints of removed tokens; their threads may still be winding down.
  std::vector<std::pair<std::uint32_t, std::unique_ptr<CSimPipeEndpoint>>> m_retired;
};

}  // namespace zimo::sim
