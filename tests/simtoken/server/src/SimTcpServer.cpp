/*
 * Carries simulator messages over loopback TCP, with one thread that accepts and one thread per
 * connection. A connection thread reads a request, hands it to the server core as a device or a
 * control request, and sends the reply before it reads the next. The connection list and the token
 * bindings in it are shared under one mutex. Blocked threads are released by shutting their
 * sockets down, and a served descriptor is closed after its thread is joined. The client at the
 * end runs the same exchange from the other side.
 */
#include "SimTcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zimo::sim {

namespace {

// send may take part of the span, so the loop goes on from where it stopped: of 20 bytes with 12
// taken, the next call gets the last 8. MSG_NOSIGNAL makes a write to a closed peer return an
// error; SIGPIPE would by default end the process.
bool SendAll(int fd, std::span<const std::uint8_t> rgb) {
  while (!rgb.empty()) {
    const ssize_t cb = ::send(fd, rgb.data(), rgb.size(), MSG_NOSIGNAL);
    if (cb < 0 && errno == EINTR) {
      continue;
    }
    if (cb <= 0) {
      return false;
    }
    rgb = rgb.subspan(static_cast<std::size_t>(cb));
  }
  return true;
}

bool RecvAll(int fd, std::span<std::uint8_t> rgb) {
  while (!rgb.empty()) {
    const ssize_t cb = ::recv(fd, rgb.data(), rgb.size(), 0);
    if (cb < 0 && errno == EINTR) {
      continue;
    }
    // End of stream (0) counts as failure, between messages too; that is how the loop in Serve
    // ends when a client leaves.
    if (cb <= 0) {
      return false;
    }
    rgb = rgb.subspan(static_cast<std::size_t>(cb));
  }
  return true;
}

bool RecvMessage(int fd, SSimMessage& msg) {
  std::array<std::uint8_t, kSimHeaderSize> rgbHeader{};
  if (!RecvAll(fd, rgbHeader)) {
    return false;
  }
  const auto header = SimDecodeHeader(rgbHeader);
  if (!header) {
    return false;
  }
  msg.eOp = header->eOp;
  msg.eStatus = header->eStatus;
  msg.rgbBody.resize(header->cbBody);
  return RecvAll(fd, msg.rgbBody);
}

// Relies on the numbering of ESimOp: whatever lies below CtlPing goes to HandleDevice and needs a
// binding.
bool IsDeviceOp(ESimOp eOp) { return static_cast<std::uint16_t>(eOp) < static_cast<std::uint16_t>(ESimOp::CtlPing); }

}  // namespace

CSimTcpServer::CSimTcpServer(CSimServerCore& core) : m_core(core) {}

CSimTcpServer::~CSimTcpServer() { Stop(); }

std::optional<std::uint16_t> CSimTcpServer::Start() {
  m_fdListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fdListen < 0) {
    return std::nullopt;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t cbAddr = sizeof(addr);
  if (::bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_fdListen, 16) != 0 ||
      ::getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &cbAddr) != 0) {
    ::close(m_fdListen);
    m_fdListen = -1;
    return std::nullopt;
  }
  m_acceptor = std::thread(&CSimTcpServer::Accept, this);
  return ntohs(addr.sin_port);
}

void CSimTcpServer::Accept() {
  for (;;) {
    const int fd = ::accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;  // the listening socket was shut down
    }
    const int fNoDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &fNoDelay, sizeof(fNoDelay));
    // Stop sets the flag under this same lock, so a new connection is either listed before Stop
    // shuts the sockets down or closed here.
    std::lock_guard lock(m_mutex);
    if (m_fStopping) {
      ::close(fd);
      return;
    }
    // A list keeps its elements in place, so the pointer given to the thread stays valid as more
    // connections arrive.
    SConnection& connection = m_connections.emplace_back();
    connection.fd = fd;
    connection.thread = std::thread(&CSimTcpServer::Serve, this, &connection);
  }
}

void CSimTcpServer::Serve(SConnection* pConnection) {
  SSimMessage request;
  while (RecvMessage(pConnection->fd, request)) {
    SSimMessage reply;
    bool fRemoveToken = false;
    std::optional<SSimDeviceBinding> binding;
    {
      std::lock_guard lock(m_mutex);
      binding = pConnection->binding;
    }
    if (request.eOp == ESimOp::DevOpen) {
      CSimReader reader(request.rgbBody);
      const std::string strPath = reader.Str();
      binding = reader.Done() ? m_core.BindDevicePath(strPath) : std::nullopt;
      {
        std::lock_guard lock(m_mutex);
        pConnection->binding = binding;
      }
      reply = SimMakeReply(request, binding ? ESimStatus::Ok : ESimStatus::NoSuchToken);
    } else if (IsDeviceOp(request.eOp)) {
      if (binding) {
        SSimDeviceResult result = m_core.HandleDevice(*binding, request);
        reply = std::move(result.reply);
        fRemoveToken = result.fRemoveToken;
      } else {
        reply = SimMakeReply(request, ESimStatus::NotConnected);
      }
    } else {
      reply = m_core.HandleControl(request);
    }
    if (!SendAll(pConnection->fd, SimEncodeMessage(reply))) {
      break;
    }
    // The reply goes out first because the removal leads to OnTokenRemoved, which shuts this
    // connection down. m_mutex must be free here, as that callback locks it.
    if (fRemoveToken) {
      m_core.RemoveToken(binding->dwIndex);
    }
  }
  ::shutdown(pConnection->fd, SHUT_RDWR);
}

void CSimTcpServer::OnTokenRemoved(std::uint32_t dwIndex, std::uint64_t qwGeneration) {
  std::lock_guard lock(m_mutex);
  for (SConnection& connection : m_connections) {
    // A connection opened after the token came back has the same index but another generation, so
    // it stays up.
    if (connection.binding && connection.binding->dwIndex == dwIndex &&
        connection.binding->qwGeneration == qwGeneration) {
      ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
}

void CSimTcpServer::Stop() {
  {
    std::lock_guard lock(m_mutex);
    if (m_fdListen < 0) {
      return;
    }
    m_fStopping = true;
    ::shutdown(m_fdListen, SHUT_RDWR);
    for (SConnection& connection : m_connections) {
      ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
  // The joins run without the lock, since the threads being joined may still need it. Once the
  // acceptor has ended, nothing adds to the list.
  if (m_acceptor.joinable()) {
    m_acceptor.join();
  }
  for (SConnection& connection : m_connections) {
    connection.thread.join();
    ::close(connection.fd);
  }
  m_connections.clear();
  ::close(m_fdListen);
  m_fdListen = -1;
}

CSimTcpClient::~CSimTcpClient() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

bool CSimTcpClient::Connect(std::uint16_t wPort) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(wPort);
  return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool CSimTcpClient::Transact(const SSimMessage& request, SSimMessage& reply) {
  return SendAll(m_fd, SimEncodeMessage(request)) && RecvMessage(m_fd, reply) && reply.eOp == request.eOp;
}

}  // namespace zimo::sim
