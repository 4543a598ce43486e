// Loopback TCP front of the server core, for native tests that have no
// named pipes. A connection is a control connection until it sends DevOpen
// with a device path; from then on it also carries that token's device
// requests, and breaks when the token is removed.
#pragma once

#include "SimServerCore.h"

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace zimo::sim {

class CSimTcpServer final : public ISimServerListener {
 public:
  explicit CSimTcpServer(CSimServerCore& core);
  CSimTcpServer(const CSimTcpServer&) = delete;
  CSimTcpServer& operator=(const CSimTcpServer&) = delete;
  ~CSimTcpServer() override;

  // Listens on 127.0.0.1 at a port the system picks; returns that port.
  std::optional<std::uint16_t> Start();
  void Stop();

  void OnTokenInserted(std::uint32_t, std::uint64_t, const std::string&) override {}
  void OnTokenRemoved(std::uint32_t dwIndex, std::uint64_t qwGeneration) override;
  void OnStopRequested() override {}

 private:
  struct SConnection {
    int fd = -1;
    std::optional<SSimDeviceBinding> binding;
    std::thread thread;
  };
  void Accept();
  void Serve(SConnection* pConnection);

  CSimServerCore& m_core;
  int m_fdListen = -1;
  std::thread m_acceptor;
  std::mutex m_mutex;  // guards m_connections and each binding
  std::list<SConnection> m_connections;
  bool m_fStopping = false;
};

// Client side of one TCP connection, for tests.
class CSimTcpClient {
 public:
  CSimTcpClient() = default;
  CSimTcpClient(const CSimTcpClient&) = delete;
  CSimTcpClient& operator=(const CSimTcpClient&) = delete;
  ~CSimTcpClient();

  bool Connect(std::uint16_t wPort);
  // False when the connection broke or the reply is not for this request.
  bool Transact(const SSimMessage& request, SSimMessage& reply);

 private:
  int m_fd = -1;
};

}  // namespace zimo::sim
