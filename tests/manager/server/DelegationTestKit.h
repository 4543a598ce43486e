// The test rig of the delegation server. Connections announce which process
// they belong to (this system's connection table names no owners): before
// it connects, a test client writes its local port and its process id under
// a registry key; the test host's resolver reads them there, and its
// admission then checks the announced process for real (same user and
// session). "foreign" in an announcement makes the resolver report another
// user. The value "*" names the process of every connection that announced
// nothing (the library's own reconnections). "made=<FILETIME>" sets when
// the connection's client end was made, as the shim's table reports it.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <zimo/csp/wire/DelegationWire.h>
#include <zimo/test/HostCpu.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zimo::test {

inline constexpr wchar_t kPeerKey[] = L"Software\\ZimoTest\\DelegationPeers";
inline constexpr char kHostPidVariable[] = "ZIMO_DELEG_HOST_PID";

// ullMade: when the connection's client end was made, as the shim's
// owner-module table then reports it (FILETIME units; 0: at each read).
inline void AnnouncePort(WORD wPort, DWORD dwPid, bool bForeign = false, ULONGLONG ullMade = 0) {
  const std::wstring strValue = std::to_wstring(dwPid) + (bForeign ? L" foreign" : L"") +
                                (ullMade != 0 ? L" made=" + std::to_wstring(ullMade) : L"");
  RegSetKeyValueW(HKEY_CURRENT_USER, kPeerKey, std::to_wstring(wPort).c_str(), REG_SZ, strValue.c_str(),
                  static_cast<DWORD>((strValue.size() + 1) * sizeof(wchar_t)));
}

inline void AnnounceDefault(DWORD dwPid) {
  const std::wstring strValue = std::to_wstring(dwPid);
  RegSetKeyValueW(HKEY_CURRENT_USER, kPeerKey, L"*", REG_SZ, strValue.c_str(),
                  static_cast<DWORD>((strValue.size() + 1) * sizeof(wchar_t)));
}

// Who owns the server's end of connections to the delegation port. Where
// it is announced, the shim makes the owner tables from the host's own rows
// and the announcements, without Wine's walk of every process for the
// owners.
inline void AnnounceServer(DWORD dwPid) {
  const std::wstring strValue = std::to_wstring(dwPid);
  RegSetKeyValueW(HKEY_CURRENT_USER, kPeerKey, L"server", REG_SZ, strValue.c_str(),
                  static_cast<DWORD>((strValue.size() + 1) * sizeof(wchar_t)));
}

inline void ClearAnnouncements() { RegDeleteTreeW(HKEY_CURRENT_USER, kPeerKey); }

inline bool ReadAnnouncement(const wchar_t* pszName, DWORD* pdwPid, bool* pbForeign) {
  wchar_t sz[64] = {};
  DWORD cb = sizeof(sz);
  if (RegGetValueW(HKEY_CURRENT_USER, kPeerKey, pszName, RRF_RT_REG_SZ, nullptr, sz, &cb) != ERROR_SUCCESS) {
    return false;
  }
  *pdwPid = static_cast<DWORD>(wcstoul(sz, nullptr, 10));
  *pbForeign = wcsstr(sz, L"foreign") != nullptr;
  return *pdwPid != 0;
}

inline WORD LocalPort(SOCKET s) {
  sockaddr_in local{};
  int cb = sizeof(local);
  getsockname(s, reinterpret_cast<sockaddr*>(&local), &cb);
  return ntohs(local.sin_port);
}

// The kernel's queues at the server's end of one established connection to
// the delegation port: the client's port, the bytes the server has handed
// the system and the client has not taken (its replies waiting), and the
// bytes the client sent that the server has not read (its requests
// waiting).
struct SServerQueues {
  WORD wClientPort = 0;
  unsigned long cbUnsent = 0;
  unsigned long cbUnread = 0;
};

// Calls fn(client port, state, queues) for each server end of a connection
// to the delegation port in the host's connection table (Wine's sockets
// are the host's; drive Z: is the host's root): the state as the table
// writes it ("01" established, "08" closed by the client), the queues as
// "unsent:unread" in hexadecimal. False when the table cannot be read.
template <typename F>
inline bool ForEachServerEnd(F&& fn) {
  const std::string strTable = ReadHostFile(L"Z:\\proc\\net\\tcp");
  // "sl local rem st tx_queue:rx_queue ...", addresses as hex address:port.
  char szLocalPort[8] = {};
  std::snprintf(szLocalPort, sizeof(szLocalPort), ":%04X", static_cast<unsigned>(zimo::csp::wire::kServerPort));
  std::istringstream lines(strTable);
  std::string strLine;
  std::getline(lines, strLine);  // the heading
  if (lines.fail()) return false;
  while (std::getline(lines, strLine)) {
    std::istringstream fields(strLine);
    std::string strSlot, strLocal, strRemote, strState, strQueues;
    if (!(fields >> strSlot >> strLocal >> strRemote >> strState >> strQueues)) continue;
    const size_t nPort = strRemote.find(':');
    if (!strLocal.ends_with(szLocalPort) || nPort == std::string::npos) continue;
    fn(static_cast<WORD>(std::strtoul(strRemote.c_str() + nPort + 1, nullptr, 16)), strState, strQueues);
  }
  return true;
}

// The server's ends of the established connections to the delegation port.
// False when the table cannot be read: a test that needs the queues then
// says so instead of reading an empty list.
inline bool ReadServerQueues(std::vector<SServerQueues>* pQueues) {
  pQueues->clear();
  return ForEachServerEnd([&](WORD wClientPort, const std::string& strState, const std::string& strQueues) {
    const size_t nColon = strQueues.find(':');
    if (strState != "01" || nColon == std::string::npos) return;
    SServerQueues queues;
    queues.wClientPort = wClientPort;
    queues.cbUnsent = std::strtoul(strQueues.c_str(), nullptr, 16);
    queues.cbUnread = std::strtoul(strQueues.c_str() + nColon + 1, nullptr, 16);
    pQueues->push_back(queues);
  });
}

// The state of the server's end of each connection to the delegation port,
// by the client's port; empty when the table cannot be read.
inline std::map<WORD, std::string> ReadServerEndStates() {
  std::map<WORD, std::string> ends;
  ForEachServerEnd([&](WORD wClientPort, const std::string& strState, const std::string&) { ends[wClientPort] = strState; });
  return ends;
}

// A raw protocol connection of a test, announced as process dwPid.
class CRawConnection {
 public:
  // bConnect false: bound and announced only; Connect() connects.
  explicit CRawConnection(DWORD dwPid = GetCurrentProcessId(), bool bAnnounce = true, bool bForeign = false,
                          bool bConnect = true) {
    m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound first, so that the port is announced before the server can
    // look for it.
    if (bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == SOCKET_ERROR) {
      Close();
      return;
    }
    if (bAnnounce) {
      m_wAnnouncedPort = LocalPort(m_socket);
      AnnouncePort(m_wAnnouncedPort, dwPid, bForeign);
    }
    if (bConnect) Connect();
  }
  bool Connect() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(zimo::csp::wire::kServerPort);
    if (m_socket != INVALID_SOCKET &&
        connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == SOCKET_ERROR) {
      Close();
    }
    return Connected();
  }
  ~CRawConnection() { Close(); }
  CRawConnection(const CRawConnection&) = delete;
  CRawConnection& operator=(const CRawConnection&) = delete;

  bool Connected() const { return m_socket != INVALID_SOCKET; }
  void Close() {
    if (m_socket != INVALID_SOCKET) closesocket(m_socket);
    m_socket = INVALID_SOCKET;
    m_surplus.clear();
    // A later connection that gets the same local port must not be taken
    // for this one's process before it announces itself.
    if (m_wAnnouncedPort != 0) {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kPeerKey, std::to_wstring(m_wAnnouncedPort).c_str());
    }
    m_wAnnouncedPort = 0;
  }
  bool Send(std::span<const std::uint8_t> bytes) {
    return send(m_socket, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0) ==
           static_cast<int>(bytes.size());
  }
  // One reply: what arrives within dwWaitMs, until the reply for the
  // operation's items is complete or the server closes; bClosed tells
  // whether it closed. Bytes received beyond a complete reply belong to the
  // replies of requests sent ahead and are kept for the next call: a server
  // that answers two pipelined requests before the client reads puts both
  // replies in one receive.
  std::vector<std::uint8_t> Reply(std::string_view kinds, DWORD dwWaitMs = 10000, bool* pbClosed = nullptr) {
    std::vector<std::uint8_t> bytes = std::move(m_surplus);
    m_surplus.clear();
    const ULONGLONG ullEnd = GetTickCount64() + dwWaitMs;
    bool bClosed = false;
    for (;;) {
      if (bytes.size() >= 8) {
        const auto parsed = zimo::csp::wire::ReadItems(std::span(bytes).subspan(8), kinds,
                                                       zimo::csp::wire::EReadMode::Lenient);
        if (parsed.eResult == zimo::csp::wire::EParse::Complete) {
          const auto itEnd = bytes.begin() + static_cast<std::ptrdiff_t>(8 + parsed.cbUsed);
          m_surplus.assign(itEnd, bytes.end());
          bytes.erase(itEnd, bytes.end());
          break;
        }
      }
      const ULONGLONG ullNow = GetTickCount64();
      if (ullNow >= ullEnd) break;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(m_socket, &readable);
      const DWORD dwLeft = static_cast<DWORD>(ullEnd - ullNow);
      timeval timeout{static_cast<long>(dwLeft / 1000), static_cast<long>((dwLeft % 1000) * 1000)};
      if (select(0, &readable, nullptr, nullptr, &timeout) != 1) break;
      char rgb[0x4000];
      const int n = recv(m_socket, rgb, sizeof(rgb), 0);
      if (n <= 0) {
        bClosed = true;
        break;
      }
      bytes.insert(bytes.end(), rgb, rgb + n);
    }
    if (pbClosed != nullptr) *pbClosed = bClosed;
    return bytes;
  }
  SOCKET Socket() const { return m_socket; }

 private:
  SOCKET m_socket = INVALID_SOCKET;
  WORD m_wAnnouncedPort = 0;
  std::vector<std::uint8_t> m_surplus;
};

// A process of this user that does nothing (this program, started
// suspended) for connections that belong to another process.
class CChildProcess {
 public:
  ~CChildProcess() { End(); }
  bool Start() {
    wchar_t szExe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szExe, MAX_PATH);
    std::wstring strCommand = L"\"" + std::wstring(szExe) + L"\" --gtest_list_tests";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    return CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                          &m_info) != FALSE;
  }
  void End() {
    if (m_info.hProcess == nullptr) return;
    TerminateProcess(m_info.hProcess, 0);
    WaitForSingleObject(m_info.hProcess, 30000);
    CloseHandle(m_info.hProcess);
    CloseHandle(m_info.hThread);
    m_info = PROCESS_INFORMATION{};
  }
  DWORD ProcessId() const { return m_info.dwProcessId; }

 private:
  PROCESS_INFORMATION m_info{};
};

// Requests the tests and the benchmark both send, written as the client
// library writes them.
inline zimo::csp::wire::CMessageWriter AcquireVerifyRequest() {
  zimo::csp::wire::CMessageWriter request(static_cast<std::uint32_t>(zimo::csp::wire::EOp::AcquireContext));
  request.Buffer(nullptr, 0);
  request.Dword(CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
  return request;
}

inline zimo::csp::wire::CMessageWriter ReleaseRequest(std::uint32_t uProv) {
  zimo::csp::wire::CMessageWriter request(static_cast<std::uint32_t>(zimo::csp::wire::EOp::ReleaseContext));
  request.Dword(uProv);
  request.Dword(0);
  return request;
}

inline zimo::csp::wire::CMessageWriter GetProvParamRequest(std::uint32_t uProv, std::uint32_t uParam) {
  static const std::uint8_t byCallerBuffer = 0;
  zimo::csp::wire::CMessageWriter request(static_cast<std::uint32_t>(zimo::csp::wire::EOp::GetProvParam));
  request.Dword(uProv);
  request.Dword(uParam);
  request.Mark(&byCallerBuffer);
  request.Dword(256);
  request.Dword(0);
  return request;
}

// A SHA-256 hash on context uProv.
inline zimo::csp::wire::CMessageWriter CreateHashRequest(std::uint32_t uProv) {
  zimo::csp::wire::CMessageWriter request(static_cast<std::uint32_t>(zimo::csp::wire::EOp::CreateHash));
  request.Dword(uProv);
  request.Dword(CALG_SHA_256);
  request.Dword(0);
  request.Dword(0);
  return request;
}

inline zimo::csp::wire::CMessageWriter GenRandomRequest(std::uint32_t uProv, std::uint32_t cb) {
  zimo::csp::wire::CMessageWriter request(static_cast<std::uint32_t>(zimo::csp::wire::EOp::GenRandom));
  request.Dword(uProv);
  request.Dword(cb);
  return request;
}

}  // namespace zimo::test
