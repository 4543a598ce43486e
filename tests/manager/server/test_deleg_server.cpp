// The delegation server in its test host, spoken to byte by byte: whole
// requests gathered before they run, refusals that keep the stream in step,
// handles bound to the process that obtained them, admission by process,
// and the 63 connection slots.
#include <gtest/gtest.h>
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/DialogInput.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/TokenServerSuite.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "DelegationTestKit.h"
#include "HostProcess.h"

namespace zimo::test {
namespace {
namespace wire = zimo::csp::wire;

constexpr std::uint32_t kInvalidParameter = 87;
// The token's command that draws random numbers, 16 bytes a command.
constexpr std::uint8_t kInsRandom = 0x50;
constexpr int kRandomPerCommand = 16;
// The most bytes one turn of the worker draws for a request.
constexpr int kRandomPerTurn = 256;
constexpr int kCommandsPerTurn = kRandomPerTurn / kRandomPerCommand;
constexpr char kUserPin[] = "804917";

std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t u : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  return bytes;
}

struct SReply {
  std::uint32_t uId = 0;
  std::uint32_t uStatus = 0xFFFFFFFF;
  wire::SParsed items{};
  bool bClosed = false;
  std::size_t cbTotal = 0;
  std::vector<std::uint8_t> bytes;
};

class CRequestPressure;

class CDelegationServerTest : public CTokenServerSuite<CDelegationServerTest> {
 protected:
  static void SetUpTestSuite() {
    KeepTokenShimsLoaded();
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    ClearAnnouncements();
    CTokenServerSuite::SetUpTestSuite();
    if (!s_pServer) return;
    zimo::sim::SSimTokenIdentity identity;
    identity.strSerial = "DLG" + std::to_string(GetCurrentProcessId() % 10000);
    const auto token = s_pServer->AddToken(identity);
    if (token) s_dwToken = token->dwIndex;
    s_pHost = std::make_unique<CTestHostProcess>();
    if (!s_pHost->Start()) s_pHost.reset();
  }
  static void TearDownTestSuite() {
    if (s_pHost) {
      EXPECT_EQ(s_pHost->Stop(), 0u) << "the host did not stop cleanly";
    }
    s_pHost.reset();
    CTokenServerSuite::TearDownTestSuite();
    ClearAnnouncements();
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CTokenServerSuite::SetUp());
    ASSERT_TRUE(s_pHost != nullptr) << "the delegation host did not start";
  }

  static SReply Exchange(CRawConnection& connection, const wire::CMessageWriter& request, DWORD dwWaitMs = 10000) {
    const std::uint32_t uOp = wire::LoadWord(request.Bytes().data());
    EXPECT_TRUE(connection.Send(request.Bytes()));
    return Read(connection, uOp, dwWaitMs);
  }
  static SReply Read(CRawConnection& connection, std::uint32_t uOp, DWORD dwWaitMs = 10000) {
    const wire::SOperation* op = wire::FindOperation(uOp);
    SReply reply;
    reply.bytes = connection.Reply(op != nullptr ? op->reply : "", dwWaitMs, &reply.bClosed);
    reply.cbTotal = reply.bytes.size();
    if (reply.bytes.size() >= 8) {
      reply.uId = wire::LoadWord(reply.bytes.data());
      reply.uStatus = wire::LoadWord(reply.bytes.data() + 4);
      reply.items = wire::ReadItems(std::span(reply.bytes).subspan(8), op != nullptr ? op->reply : "",
                                    wire::EReadMode::Lenient, true);
    }
    return reply;
  }
  // Whether the server closed the connection after this reply (and sent
  // nothing more).
  static bool ClosedAfter(CRawConnection& connection, const SReply& reply) {
    if (reply.bClosed) return true;
    bool bClosed = false;
    const auto more = connection.Reply("B", 5000, &bClosed);
    return bClosed && more.empty();
  }
  // Defined after CRequestPressure.
  static void AddPressureProcesses(std::span<CChildProcess> processes, CRequestPressure* pPressure,
                                   std::vector<std::unique_ptr<CRawConnection>>* pSetup);
  static std::uint32_t Acquire(CRawConnection& connection) {
    const SReply reply = Exchange(connection, AcquireVerifyRequest());
    EXPECT_EQ(reply.uStatus, 0u);
    return reply.items.items[0].uValue;
  }

  // The PIN handed to this connection's process as its fallback PIN (on an
  // ephemeral context, returned), then the container acquired with dwFlags.
  static std::pair<std::uint32_t, SReply> AcquireWithPin(CRawConnection& connection, const char* pszName,
                                                         std::uint32_t dwFlags) {
    const std::uint32_t uEph = Acquire(connection);
    wire::CMessageWriter pin(0x30);
    pin.Dword(uEph);
    pin.Dword(82);
    pin.Buffer(kUserPin, sizeof(kUserPin));
    pin.Dword(0);
    EXPECT_EQ(Exchange(connection, pin).uStatus, 0u);
    wire::CMessageWriter acquire(0x10);
    acquire.Buffer(pszName, static_cast<std::uint32_t>(std::strlen(pszName) + 1));
    acquire.Dword(dwFlags);
    SReply reply = Exchange(connection, acquire, 60000);
    EXPECT_EQ(reply.uStatus, 0u);
    return {uEph, std::move(reply)};
  }
  // A new container of this connection's process on the token (its PIN
  // given first): the context; with puKey, a signature key pair in it too.
  static std::uint32_t NewContainer(CRawConnection& connection, const char* pszName, std::uint32_t* puKey = nullptr) {
    const auto [uEph, made] = AcquireWithPin(connection, pszName, CRYPT_NEWKEYSET | CRYPT_SILENT);
    const std::uint32_t uProv = made.items.items[0].uValue;
    if (puKey != nullptr) {
      wire::CMessageWriter genKey(0x60);
      genKey.Dword(uProv);
      genKey.Dword(AT_SIGNATURE);
      genKey.Dword(2048u << 16);
      const SReply reply = Exchange(connection, genKey, 60000);
      EXPECT_EQ(reply.uStatus, 0u);
      *puKey = reply.items.items[0].uValue;
    }
    EXPECT_EQ(Exchange(connection, ReleaseRequest(uEph)).uStatus, 0u);
    return uProv;
  }
  // An existing container for this connection's process, its PIN given
  // first: the context.
  static std::uint32_t OpenContainer(CRawConnection& connection, const char* pszName) {
    const auto [uEph, opened] = AcquireWithPin(connection, pszName, CRYPT_SILENT);
    EXPECT_EQ(Exchange(connection, ReleaseRequest(uEph)).uStatus, 0u);
    return opened.items.items[0].uValue;
  }
  static std::pair<std::uint32_t, std::uint32_t> NewKeyPair(CRawConnection& connection, const char* pszName) {
    std::uint32_t uKey = 0;
    const std::uint32_t uProv = NewContainer(connection, pszName, &uKey);
    return {uProv, uKey};
  }
  static void DeleteContainer(CRawConnection& connection, const char* pszName) {
    wire::CMessageWriter remove(0x10);
    remove.Buffer(pszName, static_cast<std::uint32_t>(std::strlen(pszName) + 1));
    remove.Dword(CRYPT_DELETEKEYSET | CRYPT_SILENT);
    EXPECT_EQ(Exchange(connection, remove, 60000).uStatus, 0u);
  }

  static wire::CMessageWriter HashData(std::uint32_t uProv, std::uint32_t uHash) {
    static constexpr char kData[] = "the honest process's document";
    wire::CMessageWriter request(0x140);
    request.Dword(uProv);
    request.Dword(uHash);
    request.Buffer(kData, sizeof(kData) - 1);
    request.Dword(0);
    return request;
  }
  static wire::CMessageWriter SignHash(std::uint32_t uProv, std::uint32_t uHash) {
    static const std::uint8_t byCallerBuffer = 0;
    wire::CMessageWriter request(0x160);
    request.Dword(uProv);
    request.Dword(uHash);
    request.Dword(AT_SIGNATURE);
    request.Buffer(nullptr, 0);
    request.Dword(0);
    request.Mark(&byCallerBuffer);
    request.Dword(512);
    return request;
  }
  static wire::CMessageWriter DestroyHash(std::uint32_t uProv, std::uint32_t uHash) {
    wire::CMessageWriter request(0x110);
    request.Dword(uProv);
    request.Dword(uHash);
    return request;
  }
  // A reply's items as values: a buffer's bytes (its address word is the
  // server's own), a DWORD's value.
  static std::vector<std::vector<std::uint8_t>> ItemsOf(const SReply& reply) {
    std::vector<std::vector<std::uint8_t>> items;
    for (std::size_t i = 0; i < reply.items.nItems; ++i) {
      const wire::SItem& item = reply.items.items[i];
      if (item.eKind == wire::EItem::Dword) {
        items.push_back(Words({item.uValue}));
      } else {
        std::vector<std::uint8_t> bytes = Words({item.bPresent ? 1u : 0u, item.cb});
        if (item.bPresent) bytes.insert(bytes.end(), item.pb, item.pb + item.cb);
        items.push_back(std::move(bytes));
      }
    }
    return items;
  }
  // Whether anything came on the connection (a reply, or the close) that
  // has not been read yet.
  static bool Answered(CRawConnection& connection) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(connection.Socket(), &readable);
    timeval none{0, 0};
    return select(0, &readable, nullptr, nullptr, &none) == 1;
  }
  // Which of the connections have something not yet read (as Answered),
  // waiting at most dwWaitMs for the first of them: one call for them all.
  // A crowd's thread that looked at each connection in turn and slept a
  // millisecond between rounds kept Wine's server busy for nothing. A null
  // or unconnected connection has nothing.
  static std::vector<bool> AnsweredOf(std::span<CRawConnection* const> connections, DWORD dwWaitMs) {
    std::vector<bool> answered(connections.size(), false);
    std::vector<WSAPOLLFD> looks;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (connections[i] == nullptr || !connections[i]->Connected()) continue;
      looks.push_back({connections[i]->Socket(), POLLRDNORM, 0});
      at.push_back(i);
    }
    if (looks.empty()) {
      Sleep(dwWaitMs);
      return answered;
    }
    if (WSAPoll(looks.data(), static_cast<ULONG>(looks.size()), static_cast<INT>(dwWaitMs)) == SOCKET_ERROR) {
      // Not expected; look at each in turn, as before.
      Sleep(1);
      for (const std::size_t i : at) answered[i] = Answered(*connections[i]);
      return answered;
    }
    for (std::size_t k = 0; k < looks.size(); ++k) {
      if ((looks[k].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0) answered[at[k]] = true;
    }
    return answered;
  }

  // The sequence number the token gives its next command.
  static std::uint32_t NextCommand() {
    const auto status = s_pServer->GetTokenStatus(s_dwToken);
    EXPECT_TRUE(status.has_value());
    return status ? status->dwNextSeq : 0;
  }
  // The random-number commands the token ran from command uFirst on: up to
  // uEnd, or, when own is given, up to the command that drew those bytes
  // (the caller's own, not counted). bFound: that command was there;
  // bWhole: the log still held every command from uFirst.
  struct SRandomCommands {
    int nCount = 0;
    bool bFound = false;
    bool bWhole = true;
  };
  static SRandomCommands RandomCommands(std::uint32_t uFirst, std::uint32_t uEnd,
                                        std::span<const std::uint8_t> own = {}) {
    SRandomCommands result;
    const auto log = s_pServer->GetCommandLog(s_dwToken, uFirst);
    EXPECT_TRUE(log.has_value()) << "the token's log could not be read";
    if (!log) return result;
    result.bWhole = log->empty() || log->front().dwSeq == uFirst;
    for (const zimo::sim::SSimCommandRecord& record : *log) {
      if (record.dwSeq >= uEnd) break;
      if (record.byIns != kInsRandom) continue;
      if (!own.empty() && std::ranges::equal(record.rgbReply, own)) {
        result.bFound = true;
        break;
      }
      ++result.nCount;
    }
    return result;
  }

  // Whether every connection of the list has bytes at the server's end
  // that its client has not taken: replies waiting in the system, the
  // connection's buffers full.
  static bool RepliesBackedUp(const std::vector<std::unique_ptr<CRawConnection>>& connections) {
    std::vector<SServerQueues> queues;
    if (!ReadServerQueues(&queues)) return false;
    return std::all_of(connections.begin(), connections.end(), [&](const auto& connection) {
      const WORD wPort = LocalPort(connection->Socket());
      return std::any_of(queues.begin(), queues.end(),
                         [&](const SServerQueues& q) { return q.wClientPort == wPort && q.cbUnsent > 0; });
    });
  }
  // Whether the server has read everything its clients sent.
  static bool NothingUnread() {
    std::vector<SServerQueues> queues;
    return ReadServerQueues(&queues) &&
           std::none_of(queues.begin(), queues.end(), [](const SServerQueues& q) { return q.cbUnread > 0; });
  }
  static void ConfigurationForTheLock() {
    ResetConfiguration();
    InitializeConfiguration(nullptr);
  }

  static inline std::unique_ptr<CTestHostProcess> s_pHost;
  static inline std::uint32_t s_dwToken = 0;
};

// Other processes that keep the worker busy: each of their connections
// keeps nAhead requests outstanding, one sent again as each reply comes
// (or dwPauseMs after it), from a thread of its own. A connection the
// server closes (a request that waited out the device lock) is opened again
// for its process, whose context it names.
class CRequestPressure {
 public:
  using FRequest = wire::CMessageWriter (*)(std::uint32_t uProv);
  CRequestPressure(FRequest pfnRequest, int nAhead, DWORD dwPauseMs = 0)
      : m_pfnRequest(pfnRequest), m_nAhead(nAhead), m_dwPauseMs(dwPauseMs) {}
  ~CRequestPressure() { Stop(); }
  CRequestPressure(const CRequestPressure&) = delete;
  CRequestPressure& operator=(const CRequestPressure&) = delete;
  void Add(DWORD dwPid, std::uint32_t uProv) { m_peers.push_back({dwPid, uProv, nullptr, {}, {}}); }
  void Start() {
    m_bStop = false;
    m_thread = std::thread([this] { Run(); });
  }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    for (SPeer& peer : m_peers) peer.connection.reset();
  }
  int Replies() const { return m_nReplies; }
  int Refusals() const { return m_nRefusals; }

 private:
  struct SPeer {
    DWORD dwPid;
    std::uint32_t uProv;
    std::unique_ptr<CRawConnection> connection;
    std::vector<std::uint8_t> received;
    // When each request owed after a pause goes (oldest first).
    std::deque<ULONGLONG> due;
  };
  void SendOne(SPeer& peer) { peer.connection->Send(m_pfnRequest(peer.uProv).Bytes()); }
  void Run() {
    const std::uint32_t uOp = wire::LoadWord(m_pfnRequest(0).Bytes().data());
    const std::string_view kinds = wire::FindOperation(uOp)->reply;
    while (!m_bStop) {
      fd_set readable;
      FD_ZERO(&readable);
      ULONGLONG ullWaitMs = 50;
      const ULONGLONG ullNow = GetTickCount64();
      for (SPeer& peer : m_peers) {
        if (peer.connection == nullptr) {
          peer.connection = std::make_unique<CRawConnection>(peer.dwPid);
          peer.received.clear();
          peer.due.clear();
          for (int i = 0; i < m_nAhead; ++i) SendOne(peer);
        }
        while (!peer.due.empty() && peer.due.front() <= ullNow) {
          peer.due.pop_front();
          SendOne(peer);
        }
        if (!peer.due.empty()) ullWaitMs = std::min(ullWaitMs, peer.due.front() - ullNow);
        FD_SET(peer.connection->Socket(), &readable);
      }
      timeval wait{0, static_cast<long>(ullWaitMs * 1000)};
      if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
      for (SPeer& peer : m_peers) {
        if (!FD_ISSET(peer.connection->Socket(), &readable)) continue;
        char rgb[0x4000];
        const int n = recv(peer.connection->Socket(), rgb, sizeof(rgb), 0);
        if (n <= 0) {
          if (peer.received.size() >= wire::kReplyHeaderBytes) ++m_nRefusals;
          peer.connection.reset();
          continue;
        }
        peer.received.insert(peer.received.end(), rgb, rgb + n);
        while (peer.received.size() >= wire::kReplyHeaderBytes) {
          const auto parsed = wire::ReadItems(std::span(peer.received).subspan(wire::kReplyHeaderBytes), kinds,
                                              wire::EReadMode::Lenient);
          if (parsed.eResult != wire::EParse::Complete) break;
          if (wire::LoadWord(peer.received.data() + 4) == 0) {
            ++m_nReplies;
          } else {
            ++m_nRefusals;
          }
          peer.received.erase(peer.received.begin(),
                              peer.received.begin() + static_cast<std::ptrdiff_t>(wire::kReplyHeaderBytes + parsed.cbUsed));
          if (m_dwPauseMs == 0) {
            SendOne(peer);
          } else {
            peer.due.push_back(GetTickCount64() + m_dwPauseMs);
          }
        }
      }
    }
  }

  FRequest m_pfnRequest;
  int m_nAhead;
  DWORD m_dwPauseMs;
  std::vector<SPeer> m_peers;
  std::thread m_thread;
  std::atomic<bool> m_bStop = false;
  std::atomic<int> m_nReplies = 0;
  std::atomic<int> m_nRefusals = 0;
};

// Connections that each keep two requests for the most random bytes a
// request may ask outstanding.
class CRandomPressure : public CRequestPressure {
 public:
  CRandomPressure()
      : CRequestPressure(
            [](std::uint32_t uProv) {
              wire::CMessageWriter request(0x50);
              request.Dword(uProv);
              request.Dword(wire::kMaxRandomRequestBytes);
              return request;
            },
            2) {}
};

// Starts each process, makes it a context on a connection of its own (kept
// in *pSetup, open until the test ends) and adds it to the pressure.
void CDelegationServerTest::AddPressureProcesses(std::span<CChildProcess> processes, CRequestPressure* pPressure,
                                                std::vector<std::unique_ptr<CRawConnection>>* pSetup) {
  for (CChildProcess& process : processes) {
    ASSERT_TRUE(process.Start());
    pSetup->push_back(std::make_unique<CRawConnection>(process.ProcessId()));
    const std::uint32_t uProv = Acquire(*pSetup->back());
    ASSERT_NE(uProv, 0u);
    pPressure->Add(process.ProcessId(), uProv);
  }
}

// Stops a test's threads and its pressure on every way out, a failed
// assertion's too: the flag set, the threads joined, then fnStop.
class CStopThreadsAtExit {
 public:
  CStopThreadsAtExit(std::atomic<bool>& bStop, std::vector<std::thread>& threads, std::function<void()> fnStop)
      : m_bStop(bStop), m_threads(threads), m_fnStop(std::move(fnStop)) {}
  ~CStopThreadsAtExit() {
    m_bStop = true;
    for (std::thread& thread : m_threads) thread.join();
    m_fnStop();
  }
  CStopThreadsAtExit(const CStopThreadsAtExit&) = delete;
  CStopThreadsAtExit& operator=(const CStopThreadsAtExit&) = delete;

 private:
  std::atomic<bool>& m_bStop;
  std::vector<std::thread>& m_threads;
  std::function<void()> m_fnStop;
};

TEST_F(CDelegationServerTest, ReleaseOfAnUnknownHandleIsAnsweredWithItsCodeByteForByte) {
  CRawConnection connection;
  ASSERT_TRUE(connection.Connected());
  const SReply reply = Exchange(connection, ReleaseRequest(0x00ABCDEF));
  EXPECT_EQ(reply.bytes, (std::vector<std::uint8_t>{0x21, 0, 0, 0, 0x57, 0, 0, 0}));
}

TEST_F(CDelegationServerTest, ContextRandomSizeQueryAndReleaseTwice) {
  CRawConnection connection;
  const std::uint32_t uProv = Acquire(connection);
  ASSERT_NE(uProv, 0u);
  SReply reply = Exchange(connection, GenRandomRequest(uProv, 16));
  EXPECT_EQ(reply.uId, 0x51u);
  EXPECT_EQ(reply.uStatus, 0u);
  EXPECT_TRUE(reply.items.items[0].bPresent);
  EXPECT_EQ(reply.items.items[0].cb, 16u);

  // A size query: an absent buffer and the length.
  wire::CMessageWriter query(0x40);
  query.Dword(uProv);
  query.Dword(PP_NAME);
  query.Mark(nullptr);
  query.Dword(0);
  query.Dword(0);
  reply = Exchange(connection, query);
  EXPECT_EQ(reply.uStatus, 0u);
  EXPECT_FALSE(reply.items.items[0].bPresent);
  EXPECT_EQ(reply.items.items[1].uValue, sizeof("Vemo CSP v6.0 (TALMEK)"));

  EXPECT_EQ(Exchange(connection, ReleaseRequest(uProv)).uStatus, 0u);
  reply = Exchange(connection, ReleaseRequest(uProv));
  EXPECT_EQ(reply.uStatus, kInvalidParameter);
  EXPECT_FALSE(reply.bClosed);
  EXPECT_EQ(Exchange(connection, GenRandomRequest(uProv, 4)).uStatus, kInvalidParameter);
}

// Another process that keeps the device lock (a hostile one, or a long
// token operation of a program in direct mode) costs a request at most the
// server's bound (10 s): it is answered as a device that stayed busy
// (SCARD_E_TIMEOUT) on a connection that stays open, and the next request
// on it is served as soon as the lock is free (closed, the client's next
// call would pay a new connection's admission).
TEST_F(CDelegationServerTest, ALockKeptElsewhereGetsABusyAnswerWithinTheBound) {
  constexpr ULONGLONG kBoundMs = 10000;
  ResetConfiguration();
  InitializeConfiguration(nullptr);
  CRawConnection connection;
  ASSERT_TRUE(connection.Connected());
  // A verify context needs no token; the random numbers drawn on it do.
  const std::uint32_t uProv = Acquire(connection);
  ASSERT_NE(uProv, 0u);
  {
    const CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    const ULONGLONG ullSent = GetTickCount64();
    const SReply reply = Exchange(connection, GenRandomRequest(uProv, 16), static_cast<DWORD>(kBoundMs * 3));
    const ULONGLONG ullWaited = GetTickCount64() - ullSent;
    EXPECT_EQ(reply.uId, 0x51u);
    EXPECT_EQ(reply.uStatus, static_cast<std::uint32_t>(SCARD_E_TIMEOUT)) << "no busy answer in " << ullWaited << " ms";
    EXPECT_GE(ullWaited + 100, kBoundMs) << "answered busy before the bound";
    // A wait that starts over (or never ends) costs at least a second bound;
    // a loaded machine adds seconds to one, not another ten.
    EXPECT_LT(ullWaited, 2 * kBoundMs) << "the request waited the bound more than once";
    EXPECT_FALSE(reply.bClosed) << "the connection was closed with the busy answer";
  }
  EXPECT_EQ(Exchange(connection, GenRandomRequest(uProv, 16)).uStatus, 0u);
  EXPECT_EQ(Exchange(connection, ReleaseRequest(uProv)).uStatus, 0u);
}

// Direct-mode callers that queue for the device lock one behind the other,
// each holding it briefly, hand it on in the order they asked. The server's
// token work queues among them and gets the lock in its turn. It used to
// leave the queue at every look at its connections (five times a second)
// and join again at the end: behind three holders of 300 ms it never came
// to the front and was answered SCARD_E_TIMEOUT after 10 s.
TEST_F(CDelegationServerTest, TokenWorkTakesItsTurnAmongCallersQueuedForTheLock) {
  constexpr int kHolders = 3;
  constexpr DWORD kHoldMs = 300;
  ConfigurationForTheLock();
  CRawConnection connection;
  ASSERT_TRUE(connection.Connected());
  const std::uint32_t uProv = Acquire(connection);
  ASSERT_NE(uProv, 0u);
  std::atomic<bool> bStop{false};
  std::atomic<int> nHolds{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.emplace_back([&] {
      while (!bStop) {
        const CGlobalMutexLock lock;
        if (!lock.IsHeld()) break;
        ++nHolds;
        Sleep(kHoldMs);
      }
    });
  }
  // The queue has formed: each holder has had the lock once.
  while (nHolds < kHolders) Sleep(10);
  ULONGLONG ullLongestMs = 0;
  for (int n = 0; n < 3; ++n) {
    const ULONGLONG ullSent = GetTickCount64();
    const SReply reply = Exchange(connection, GenRandomRequest(uProv, 16), 30000);
    const ULONGLONG ullWaited = GetTickCount64() - ullSent;
    ullLongestMs = std::max(ullLongestMs, ullWaited);
    EXPECT_EQ(reply.uStatus, 0u) << "request " << n << " answered after " << ullWaited << " ms";
    if (reply.uStatus != 0 || reply.bClosed) break;
  }
  bStop = true;
  for (auto& holder : holders) holder.join();
  std::printf("[ figures ] token work behind %d callers queued for the lock (holds of %lu ms): longest wait %llu ms\n",
              kHolders, static_cast<unsigned long>(kHoldMs), ullLongestMs);
  EXPECT_EQ(Exchange(connection, ReleaseRequest(uProv)).uStatus, 0u);
}

// Callers in direct mode that each keep the device lock for seconds and
// queue for it again at once, while another process asks a question that
// needs no token every few milliseconds: the server's token work waits in
// the lock's queue among the callers and keeps its place there while the
// questions are served, so each step of a signature gets the lock after
// at most the two holds ahead of it. Each question used to take the waiting
// worker out of the queue and put it at the end again, behind the caller
// that had just queued: it never reached the front, and the signature's
// first step was answered SCARD_E_TIMEOUT at 10 s. Dozens of questions
// come in each hold, so a worker that still left the queue for each would
// be put back behind both callers in every hold; questions sent without
// pause cost five times the processor time and catch nothing more.
TEST_F(CDelegationServerTest, TokenWorkKeepsItsPlaceInTheLocksQueueWhileQuestionsAreServed) {
  constexpr int kHolders = 2;
  constexpr DWORD kHoldMs = 2000;
  constexpr DWORD kQuestionPauseMs = 20;
  ConfigurationForTheLock();
  CRawConnection honest;
  ASSERT_TRUE(honest.Connected());
  const auto [uProv, uKey] = NewKeyPair(honest, "queue-box");
  ASSERT_NE(uKey, 0u);
  CChildProcess asker;
  ASSERT_TRUE(asker.Start());
  CRawConnection setup(asker.ProcessId());
  const std::uint32_t uAskerProv = Acquire(setup);
  ASSERT_NE(uAskerProv, 0u);
  CRequestPressure questions([](std::uint32_t uVerify) { return GetProvParamRequest(uVerify, PP_NAME); }, 1,
                             kQuestionPauseMs);
  questions.Add(asker.ProcessId(), uAskerProv);
  std::atomic<bool> bStop{false};
  std::atomic<int> nHolds{0};
  std::vector<std::thread> holders;
  const CStopThreadsAtExit join(bStop, holders, [&] { questions.Stop(); });
  questions.Start();
  for (int i = 0; i < kHolders; ++i) {
    holders.emplace_back([&] {
      while (!bStop) {
        const CGlobalMutexLock lock;
        if (!lock.IsHeld()) break;
        ++nHolds;
        for (DWORD dw = 0; dw < kHoldMs && !bStop; dw += 50) Sleep(50);
      }
    });
  }
  // The queue has formed: each holder has had the lock once.
  ASSERT_TRUE(WaitFor([&] { return nHolds >= kHolders; }, 30000));
  const int nQuestionsBefore = questions.Replies();
  ULONGLONG ullLongestMs = 0;
  auto step = [&](const wire::CMessageWriter& request, const char* pszStep) {
    const ULONGLONG ullSent = GetTickCount64();
    const SReply reply = Exchange(honest, request, 60000);
    const ULONGLONG ullWaited = GetTickCount64() - ullSent;
    ullLongestMs = std::max(ullLongestMs, ullWaited);
    EXPECT_EQ(reply.uStatus, 0u) << pszStep << " answered after " << ullWaited << " ms";
    return reply;
  };
  SReply reply = step(CreateHashRequest(uProv), "create hash");
  ASSERT_EQ(reply.uStatus, 0u);
  const std::uint32_t uHash = reply.items.items[0].uValue;
  ASSERT_EQ(step(HashData(uProv, uHash), "hash data").uStatus, 0u);
  reply = step(SignHash(uProv, uHash), "sign");
  ASSERT_EQ(reply.uStatus, 0u);
  EXPECT_EQ(reply.items.items[0].cb, 256u);
  ASSERT_EQ(step(DestroyHash(uProv, uHash), "destroy hash").uStatus, 0u);
  EXPECT_GT(questions.Replies(), nQuestionsBefore) << "no question was answered meanwhile";
  bStop = true;
  std::printf("[ figures ] a signature's steps behind %d callers holding the lock %lu ms each, a question "
              "%lu ms after each answer: longest step %llu ms, %d questions answered meanwhile\n",
              kHolders, static_cast<unsigned long>(kHoldMs), static_cast<unsigned long>(kQuestionPauseMs),
              static_cast<unsigned long long>(ullLongestMs), questions.Replies() - nQuestionsBefore);
  for (std::thread& holder : holders) holder.join();
  holders.clear();
  EXPECT_EQ(Exchange(honest, ReleaseRequest(uProv), 30000).uStatus, 0u);
  DeleteContainer(honest, "queue-box");
}

TEST_F(CDelegationServerTest, RequestSplitByteByByteIsServedWhole) {
  CRawConnection connection;
  const std::uint32_t uProv = Acquire(connection);
  const auto request = GenRandomRequest(uProv, 32);
  for (const std::uint8_t by : request.Bytes()) {
    ASSERT_TRUE(connection.Send(std::span(&by, 1)));
    Sleep(2);
  }
  const SReply reply = Read(connection, 0x50);
  EXPECT_EQ(reply.uStatus, 0u);
  EXPECT_EQ(reply.items.items[0].cb, 32u);
  EXPECT_EQ(Exchange(connection, ReleaseRequest(uProv)).uStatus, 0u);
}

// Requests sent ahead in one piece are each answered, in order, whatever
// falls in the server's first receive: the server reads a connection only
// up to the end of its first whole request, and what is left must report
// itself again. The first request's sizes lie around the server's receive
// buffer (16 KB).
TEST_F(CDelegationServerTest, RequestsSentTogetherAreEachAnsweredInOrder) {
  CRawConnection connection;
  const std::uint32_t uProv = Acquire(connection);
  ASSERT_NE(uProv, 0u);
  auto hashData = [&](std::uint32_t cbData) {
    const std::vector<std::uint8_t> data(cbData, 0x5A);
    wire::CMessageWriter request(0x140);
    request.Dword(uProv);
    request.Dword(0x00ABCDEF);  // no such hash: answered without the core
    request.Buffer(data.data(), cbData);
    request.Dword(0);
    return request;
  };
  const std::size_t cbFrame = hashData(0).Bytes().size();
  for (const std::size_t cbFirst : {std::size_t{0x4000} - 1, std::size_t{0x4000}, std::size_t{0x4000} + 1,
                                    std::size_t{0xA000}}) {
    SCOPED_TRACE("first request of " + std::to_string(cbFirst) + " bytes");
    const auto first = hashData(static_cast<std::uint32_t>(cbFirst - cbFrame));
    ASSERT_EQ(first.Bytes().size(), cbFirst);
    const auto second = GenRandomRequest(uProv, 8);
    std::vector<std::uint8_t> both(first.Bytes().begin(), first.Bytes().end());
    both.insert(both.end(), second.Bytes().begin(), second.Bytes().end());
    ASSERT_TRUE(connection.Send(both));
    const SReply firstReply = Read(connection, 0x140);
    EXPECT_EQ(firstReply.uId, 0x141u);
    EXPECT_EQ(firstReply.uStatus, kInvalidParameter);
    const SReply secondReply = Read(connection, 0x50);
    EXPECT_EQ(secondReply.uId, 0x51u) << "the request left after the first was not answered";
    EXPECT_EQ(secondReply.uStatus, 0u);
  }
  EXPECT_EQ(Exchange(connection, ReleaseRequest(uProv)).uStatus, 0u);
}

TEST_F(CDelegationServerTest, StalledClientHoldsNobodyUpAndIsTimedOut) {
  CRawConnection stalled;
  const std::uint8_t rgHead[] = {0x50, 0, 0, 0};
  ASSERT_TRUE(stalled.Send(rgHead));
  // Another client goes on meanwhile: its reply comes while the stalled
  // request is still pending. A server that waited for the rest of the
  // stalled one would have timed it out (the request limit, 5 s) before
  // answering anyone else, so its refusal would already be there; one
  // exchange on a loaded machine takes well under that limit.
  CRawConnection other;
  const std::uint32_t uProv = Acquire(other);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(stalled.Socket(), &readable);
  timeval now{0, 0};
  EXPECT_EQ(select(0, &readable, nullptr, nullptr, &now), 0) << "the other client was served after the stall's time-out";
  EXPECT_EQ(Exchange(other, GenRandomRequest(uProv, 8)).uStatus, 0u);
  EXPECT_EQ(Exchange(other, ReleaseRequest(uProv)).uStatus, 0u);
  // The stalled one gets a header-only refusal, then the close.
  const SReply reply = Read(stalled, 0x50, 15000);
  EXPECT_EQ(reply.uId, 0x51u);
  EXPECT_EQ(reply.uStatus, wire::kTimedOut);
  EXPECT_EQ(reply.cbTotal, 8u);
  EXPECT_TRUE(ClosedAfter(stalled, reply));
}

TEST_F(CDelegationServerTest, ClientGoneMidRequestFreesItsSlotAndRunsNothing) {
  for (int i = 0; i < 3; ++i) {
    CRawConnection gone;
    const auto request = GenRandomRequest(0x1234, 16);
    ASSERT_TRUE(gone.Send(request.Bytes().subspan(0, 10)));
    gone.Close();
  }
  // The others are served at once, and the slots came back.
  CRawConnection other;
  const std::uint32_t uProv = Acquire(other);
  EXPECT_EQ(Exchange(other, GenRandomRequest(uProv, 8)).uStatus, 0u);
  EXPECT_EQ(Exchange(other, ReleaseRequest(uProv)).uStatus, 0u);
}

TEST_F(CDelegationServerTest, EncryptedKeyRecordWithoutItsEnvelopeIsRefused) {
  CRawConnection connection;
  const std::uint32_t uProv = Acquire(connection);
  // An SM2 record marked encrypted whose address field names memory of the
  // sender; no envelope item came with it.
  std::uint8_t rgRecord[24] = {7, 2, 1, 0, 0x00, 0xBE, 0, 0, 0, 0, 0, 0, 0x08, 0x05, 0, 0,
                               0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0};
  wire::CMessageWriter import(0xE0);
  import.Dword(uProv);
  import.Buffer(rgRecord, sizeof(rgRecord));
  import.Dword(0);
  import.Dword(0);
  import.Buffer(nullptr, 0);
  const SReply reply = Exchange(connection, import);
  EXPECT_EQ(reply.uStatus, wire::kBadData);
  EXPECT_EQ(reply.items.items[0].uValue, 0u);
  EXPECT_EQ(Exchange(connection, ReleaseRequest(uProv)).uStatus, 0u);
}

// A certificate item of 4 bytes whose DER header claims 65539: the core
// would read 64 KB past the request (trace dump, parse, token write).
TEST_F(CDelegationServerTest, CertificateItemShorterThanItsDerLengthIsRefusedBeforeTheCoreRuns) {
  CRawConnection connection;
  const auto [uProv, uKey] = NewKeyPair(connection, "cert-box");
  ASSERT_NE(uKey, 0u);
  std::vector<std::uint8_t> request = Words({0xB0, 1, 4, uProv, 1, 4, uKey, 1, 4, KP_CERTIFICATE, 2, 4, 0x1000});
  request.insert(request.end(), {0x30, 0x82, 0xFF, 0xFF});
  const auto flags = Words({1, 4, 0});
  request.insert(request.end(), flags.begin(), flags.end());
  ASSERT_EQ(request.size(), 68u);
  {
    CRawConnection hostile;
    ASSERT_TRUE(hostile.Send(request));
    const SReply reply = Read(hostile, 0xB0);
    EXPECT_EQ(reply.uId, 0xB1u);
    EXPECT_EQ(reply.uStatus, wire::kInvalidData);
    EXPECT_EQ(reply.cbTotal, 8u);
    EXPECT_TRUE(ClosedAfter(hostile, reply));
  }
  // A whole certificate of the wrong key still reaches the core, which
  // answers it as in direct mode.
  std::vector<std::uint8_t> cert = {0x30, 0x82, 0x00, 0x04, 0x02, 0x02, 0x01, 0x00};
  wire::CMessageWriter whole(0xB0);
  for (const std::uint32_t u : {uProv, uKey, static_cast<std::uint32_t>(KP_CERTIFICATE)}) whole.Dword(u);
  whole.Buffer(cert.data(), static_cast<std::uint32_t>(cert.size()));
  whole.Dword(0);
  const SReply reply = Exchange(connection, whole);
  EXPECT_EQ(reply.uId, 0xB1u);
  EXPECT_NE(reply.uStatus, 0u);
  EXPECT_NE(reply.uStatus, wire::kInvalidData);
  EXPECT_FALSE(reply.bClosed);
  EXPECT_EQ(Exchange(connection, ReleaseRequest(uProv)).uStatus, 0u);
  DeleteContainer(connection, "cert-box");
}

TEST_F(CDelegationServerTest, MalformedRequestsGetAHeaderOnlyRefusalAndTheClose) {
  struct SCase {
    const char* pszName;
    std::vector<std::uint8_t> bytes;
    std::uint32_t uReplyId;
  };
  auto words = [](std::initializer_list<std::uint32_t> ws) {
    std::vector<std::uint8_t> b;
    for (std::uint32_t w : ws)
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return b;
  };
  auto nameWithoutNul = words({0x10, 2, 3, 0x1000});
  nameWithoutNul.insert(nameWithoutNul.end(), {'a', 'b', 'c'});
  const auto flags = words({1, 4, 0});
  nameWithoutNul.insert(nameWithoutNul.end(), flags.begin(), flags.end());
  auto descriptionWithoutNul = words({0x160, 1, 4, 1, 1, 4, 2, 1, 4, 2, 2, 4, 0x1000});
  descriptionWithoutNul.insert(descriptionWithoutNul.end(), {'d', 0, 'e', 0});
  const auto rest = words({1, 4, 0, 2, 0, 0, 1, 4, 0});
  descriptionWithoutNul.insert(descriptionWithoutNul.end(), rest.begin(), rest.end());
  const SCase cases[] = {
      {"unknown operation id", words({0x45, 1, 4, 0}), 0x46},
      {"DWORD item of length 8", words({0x50, 1, 8, 1, 1, 4, 16}), 0x51},
      {"buffer where a DWORD belongs", words({0x20, 2, 0, 0, 1, 4, 0}), 0x21},
      {"item longer than a message may be", words({0x140, 1, 4, 1, 1, 4, 2, 2, 0x200000, 1}), 0x141},
      {"container name without its terminator", nameWithoutNul, 0x11},
      {"description without its terminator", descriptionWithoutNul, 0x161},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CRawConnection connection;
    ASSERT_TRUE(connection.Send(c.bytes));
    const SReply reply = Read(connection, 0x45);
    EXPECT_EQ(reply.uId, c.uReplyId);
    EXPECT_EQ(reply.uStatus, wire::kInvalidData);
    EXPECT_EQ(reply.cbTotal, 8u);
    EXPECT_TRUE(ClosedAfter(connection, reply));
  }
}

TEST_F(CDelegationServerTest, ClientChosenSizesAreCappedBeforeAllocation) {
  CRawConnection connection;
  const std::uint32_t uProv = Acquire(connection);
  SReply reply = Exchange(connection, GenRandomRequest(uProv, 0x7FFFFFFF));
  EXPECT_EQ(reply.uStatus, 0x80090004u);
  EXPECT_FALSE(reply.items.items[0].bPresent);
  // An Encrypt claiming a 4 GiB buffer is served with what a reply can
  // carry (the key handle is none here, so the core refuses it).
  wire::CMessageWriter encrypt(0x180);
  for (std::uint32_t u : {uProv, 0x1234u, 0u, 1u, 0u}) encrypt.Dword(u);
  const std::uint8_t rgData[16] = {};
  encrypt.Buffer(rgData, sizeof(rgData));
  encrypt.Dword(0xFFFFFFFF);
  reply = Exchange(connection, encrypt);
  EXPECT_EQ(reply.uId, 0x181u);
  EXPECT_NE(reply.uStatus, 0u);
  EXPECT_NE(reply.uStatus, wire::kInvalidData);
  EXPECT_FALSE(reply.bClosed);
  // The connection is still in step.
  EXPECT_EQ(Exchange(connection, ReleaseRequest(uProv)).uStatus, 0u);
}

// A size query of an Encrypt is answered with the length alone: a request
// of a hundred bytes fetched a megabyte of zeros before, which a client
// that reads nothing left for the server to push.
TEST_F(CDelegationServerTest, LengthOnlyEncryptIsAnsweredWithTheLengthAlone) {
  CRawConnection connection;
  const std::uint32_t uProv = Acquire(connection);
  wire::CMessageWriter genKey(0x60);
  for (std::uint32_t u : {uProv, static_cast<std::uint32_t>(CALG_3DES), 0u}) genKey.Dword(u);
  SReply reply = Exchange(connection, genKey);
  ASSERT_EQ(reply.uStatus, 0u);
  const std::uint32_t uKey = reply.items.items[0].uValue;
  wire::CMessageWriter query(0x180);
  for (std::uint32_t u : {uProv, uKey, 0u, 1u, 0u}) query.Dword(u);
  query.Buffer(nullptr, 0);
  query.Dword(0xF0000);
  reply = Exchange(connection, query);
  EXPECT_EQ(reply.uId, 0x181u);
  EXPECT_EQ(reply.uStatus, 0u);
  EXPECT_EQ(reply.cbTotal, 20u) << "the answer carried a buffer nobody sent";
  EXPECT_FALSE(reply.items.items[0].bPresent);
  EXPECT_TRUE(reply.items.items[0].bSized);
  EXPECT_EQ(reply.items.items[0].cb, 0xF0008u) << "the padded length";
  EXPECT_EQ(Exchange(connection, ReleaseRequest(uProv)).uStatus, 0u);
}

// The token draws random numbers 16 bytes a command under the device lock:
// a request for a megabyte held every other client for over a minute. The
// server takes a piece at a time (the client sends larger requests in
// pieces), and another client is served between the pieces of one that
// asks for many. Each piece is followed by a request that makes an object:
// object ids are handed out in the order the server serves, so the other
// client's id tells how many pieces went before it, whatever the worker
// did after it.
TEST_F(CDelegationServerTest, LargeRandomRequestHoldsNobodyUp) {
  CRawConnection hostile;
  const std::uint32_t uProv = Acquire(hostile);
  ASSERT_NE(uProv, 0u);
  ULONGLONG ullStart = GetTickCount64();
  SReply reply = Exchange(hostile, GenRandomRequest(uProv, 0xF0000), 30000);
  EXPECT_EQ(reply.uStatus, 0x80090004u) << "a megabyte drawn in one request";
  // Drawing the megabyte costs over a minute; a refusal, milliseconds even
  // on a loaded machine.
  EXPECT_LT(GetTickCount64() - ullStart, 20000u);
  EXPECT_FALSE(reply.bClosed);
  // The other client is in first; then pieces that keep the token busy
  // for seconds are sent ahead.
  CRawConnection honest;
  const std::uint32_t uHonest = Acquire(honest);
  ASSERT_NE(uHonest, 0u);
  constexpr int kPieces = 24;
  std::vector<std::uint8_t> ahead;
  for (int i = 0; i < kPieces; ++i) {
    const auto piece = GenRandomRequest(uProv, wire::kMaxRandomRequestBytes);
    ahead.insert(ahead.end(), piece.Bytes().begin(), piece.Bytes().end());
    const auto mark = AcquireVerifyRequest();
    ahead.insert(ahead.end(), mark.Bytes().begin(), mark.Bytes().end());
  }
  ASSERT_TRUE(hostile.Send(ahead));
  ullStart = GetTickCount64();
  const SReply honestReply = Exchange(honest, AcquireVerifyRequest(), 60000);
  const ULONGLONG ullHonest = GetTickCount64() - ullStart;
  ASSERT_EQ(honestReply.uStatus, 0u);
  const std::uint32_t uHonestMark = honestReply.items.items[0].uValue;
  // Done before the pieces are read, which on a slow machine takes longer
  // than a connection may stay idle.
  EXPECT_EQ(Exchange(honest, ReleaseRequest(uHonestMark)).uStatus, 0u);
  EXPECT_EQ(Exchange(honest, ReleaseRequest(uHonest)).uStatus, 0u);
  // Every piece is answered whole, in order, each with its mark.
  std::vector<std::uint32_t> marks;
  for (int i = 0; i < kPieces; ++i) {
    SCOPED_TRACE("piece " + std::to_string(i));
    const SReply piece = Read(hostile, 0x50, 120000);
    ASSERT_EQ(piece.uId, 0x51u);
    EXPECT_EQ(piece.uStatus, 0u);
    EXPECT_EQ(piece.items.items[0].cb, wire::kMaxRandomRequestBytes);
    const SReply mark = Read(hostile, 0x10, 120000);
    ASSERT_EQ(mark.uStatus, 0u);
    marks.push_back(mark.items.items[0].uValue);
  }
  // Served before the other client: a piece or two, never most of them.
  const auto nBefore = std::count_if(marks.begin(), marks.end(), [&](std::uint32_t u) { return u < uHonestMark; });
  EXPECT_LE(nBefore, 2) << "the other client waited for " << nBefore << " pieces (" << ullHonest << " ms)";
  for (const std::uint32_t u : marks) EXPECT_EQ(Exchange(hostile, ReleaseRequest(u)).uStatus, 0u);
  EXPECT_EQ(Exchange(hostile, ReleaseRequest(uProv)).uStatus, 0u);
}

TEST_F(CDelegationServerTest, AnotherProcesssHandleIsRefused) {
  CRawConnection mine;
  const std::uint32_t uProv = Acquire(mine);
  ASSERT_NE(uProv, 0u);
  // A connection of another process of the same user (the token server).
  CRawConnection theirs(s_pServer->GetProcessId());
  EXPECT_EQ(Exchange(theirs, GenRandomRequest(uProv, 8)).uStatus, kInvalidParameter);
  EXPECT_EQ(Exchange(theirs, ReleaseRequest(uProv)).uStatus, kInvalidParameter);
  // Still the owner's, on a second connection of the owner too.
  CRawConnection mineAgain;
  EXPECT_EQ(Exchange(mineAgain, GenRandomRequest(uProv, 8)).uStatus, 0u);
  EXPECT_EQ(Exchange(mineAgain, ReleaseRequest(uProv)).uStatus, 0u);
}

TEST_F(CDelegationServerTest, UnknownOwnerAndAnotherUserAreNotAdmitted) {
  struct SCase {
    const char* pszName;
    bool bAnnounce;
    bool bForeign;
  };
  for (const SCase& c : {SCase{"unknown owner", false, false}, SCase{"another user", true, true}}) {
    SCOPED_TRACE(c.pszName);
    CRawConnection connection(GetCurrentProcessId(), c.bAnnounce, c.bForeign);
    ASSERT_TRUE(connection.Connected());
    connection.Send(AcquireVerifyRequest().Bytes());
    const SReply reply = Read(connection, 0x10, 15000);
    EXPECT_TRUE(reply.bClosed);
    EXPECT_EQ(reply.cbTotal, 0u) << "a refused peer gets nothing";
  }
}

// A process's objects outlive its connections (a thread that acquired a
// context ends, an idle connection is closed) and go when the process ends.
TEST_F(CDelegationServerTest, ObjectsLiveAsLongAsTheirProcess) {
  CChildProcess child;
  ASSERT_TRUE(child.Start());
  std::uint32_t uProv = 0;
  {
    CRawConnection connection(child.ProcessId());
    uProv = Acquire(connection);
    ASSERT_NE(uProv, 0u);
  }
  Sleep(500);
  CRawConnection later(child.ProcessId());
  EXPECT_EQ(Exchange(later, GenRandomRequest(uProv, 8)).uStatus, 0u) << "the context went with its connection";
  // The process ends: its connections close, its objects go.
  child.End();
  bool bClosed = false;
  later.Reply("", 30000, &bClosed);
  EXPECT_TRUE(bClosed) << "a connection of an ended process stayed open";
}

// One process may hold only so many connections; the others are closed at
// once and every other process is still served. (Each round is a process
// of its own, so that no connection of an earlier one still counts.)
TEST_F(CDelegationServerTest, OneProcessCannotTakeEverySlot) {
  for (const int nConnections : {64, 200}) {
    SCOPED_TRACE(nConnections);
    CChildProcess process;
    ASSERT_TRUE(process.Start());
    std::vector<std::unique_ptr<CRawConnection>> mine;
    for (int i = 0; i < nConnections; ++i) {
      mine.push_back(std::make_unique<CRawConnection>(process.ProcessId()));
      ASSERT_TRUE(mine.back()->Connected());
    }
    int nServed = 0;
    for (auto& connection : mine) {
      ASSERT_TRUE(connection->Send(ReleaseRequest(0).Bytes()));
      const SReply reply = Read(*connection, 0x20, 15000);
      if (reply.uStatus == kInvalidParameter) {
        ++nServed;
      } else {
        // Closed at once: before its request came, with nothing; after, with
        // the request answered as not run (the client sends it again).
        EXPECT_TRUE(reply.cbTotal == 0 || (reply.cbTotal == 8 && reply.uStatus == wire::kNotRun))
            << reply.cbTotal << " bytes, status 0x" << std::hex << reply.uStatus;
        EXPECT_TRUE(ClosedAfter(*connection, reply));
      }
    }
    EXPECT_EQ(nServed, 24);
    // Another process, all of these still open and idle.
    CRawConnection theirs(s_pServer->GetProcessId());
    EXPECT_EQ(Exchange(theirs, ReleaseRequest(0)).uStatus, kInvalidParameter);
  }
}

// Three processes of the user hold every slot with idle connections (each
// below its own limit): a fourth process is served at once, in the slot the
// connection idle longest leaves open; every connection stays.
TEST_F(CDelegationServerTest, SlotsHeldIdleAreReclaimedForAnotherProcess) {
  CChildProcess rgProcesses[3];
  for (CChildProcess& process : rgProcesses) ASSERT_TRUE(process.Start());
  std::vector<std::unique_ptr<CRawConnection>> clients;
  for (int i = 0; i < 63; ++i) {
    clients.push_back(std::make_unique<CRawConnection>(rgProcesses[i / 24].ProcessId()));
    ASSERT_TRUE(clients.back()->Connected());
    ASSERT_EQ(Exchange(*clients.back(), ReleaseRequest(0)).uStatus, kInvalidParameter) << "client " << i;
  }
  CRawConnection newcomer;
  ASSERT_TRUE(newcomer.Connected());
  const ULONGLONG ullStart = GetTickCount64();
  const SReply reply = Exchange(newcomer, AcquireVerifyRequest(), 60000);
  const ULONGLONG ullWaited = GetTickCount64() - ullStart;
  ASSERT_EQ(reply.uStatus, 0u) << "no slot for a new process";
  // Without a slot taken back it waits for an idle connection's time-out
  // (120 s); a loaded machine takes seconds to admit it.
  EXPECT_LT(ullWaited, 30000u) << "the new process waited for an idle connection to time out";
  EXPECT_EQ(Exchange(newcomer, ReleaseRequest(reply.items.items[0].uValue)).uStatus, 0u);
  // The connection idle longest left its slot, open: nobody was closed to
  // make room, and it and the rest are served as before.
  bool bClosed = false;
  clients.front()->Reply("", 2000, &bClosed);
  EXPECT_FALSE(bClosed) << "a connection was closed to make room";
  EXPECT_EQ(Exchange(*clients.front(), ReleaseRequest(0)).uStatus, kInvalidParameter) << "the one set aside";
  for (std::size_t i = 1; i < clients.size(); i += 31) {
    EXPECT_EQ(Exchange(*clients[i], ReleaseRequest(0)).uStatus, kInvalidParameter) << "client " << i;
  }
}

// Clients that come one after another, each the instant the one before was
// answered, are each taken at once. Now and then a connection's report
// reaches the listener only after it took the connection; the next client
// must not wait for a report that never comes (one connection in several
// hundred here). Each client is bound and announced while the one before
// waits for its answer, so that nothing stands between that answer and
// the next connect; two processes take turns, so that no process's limit
// is met by closes the server has yet to see.
TEST_F(CDelegationServerTest, ClientsOneAfterAnotherAreEachServed) {
  const DWORD rgPids[] = {GetCurrentProcessId(), s_pServer->GetProcessId()};
  auto next = std::make_unique<CRawConnection>(rgPids[0], true, false, false);
  std::unique_ptr<CRawConnection> previous;
  for (int i = 0; i < 1500; ++i) {
    auto client = std::move(next);
    ASSERT_TRUE(client->Connect()) << "client " << i;
    previous.reset();
    ASSERT_TRUE(client->Send(ReleaseRequest(0).Bytes()));
    next = std::make_unique<CRawConnection>(rgPids[(i + 1) % 2], true, false, false);
    ASSERT_EQ(Read(*client, 0x20, 5000).uStatus, kInvalidParameter) << "client " << i;
    previous = std::move(client);
  }
}

// Service goes round the client processes, not their connections: two
// processes with 21 connections each, every one with a request in, and a
// third with one. The requests need the token and all come while the
// device lock is held elsewhere, so that all wait together; once it is
// free, the third process's request is served within the first round,
// after at most one request of each other process (the hashes' object ids
// tell the order served).
TEST_F(CDelegationServerTest, RequestsAreServedInTurnByProcessNotByConnection) {
  constexpr int kPerProcess = 21;
  ConfigurationForTheLock();
  // The process that asks little was there before the others: a process
  // seen for the first time starts at the mean use, and theirs is the
  // time their 21 connections each took to set up.
  CRawConnection single;
  const std::uint32_t uSingleProv = Acquire(single);
  ASSERT_NE(uSingleProv, 0u);
  CChildProcess rgProcesses[2];
  std::uint32_t rgProvs[2] = {};
  std::vector<std::unique_ptr<CRawConnection>> many;
  for (int i = 0; i < 2 * kPerProcess; ++i) {
    if (i % kPerProcess == 0) {
      ASSERT_TRUE(rgProcesses[i / kPerProcess].Start());
    }
    many.push_back(std::make_unique<CRawConnection>(rgProcesses[i / kPerProcess].ProcessId()));
    if (i % kPerProcess == 0) {
      rgProvs[i / kPerProcess] = Acquire(*many.back());
      ASSERT_NE(rgProvs[i / kPerProcess], 0u);
    } else {
      ASSERT_EQ(Exchange(*many.back(), ReleaseRequest(0)).uStatus, kInvalidParameter) << "connection " << i;
    }
  }
  ULONGLONG ullReleased = 0;
  {
    const CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    for (int i = 0; i < 2 * kPerProcess; ++i) {
      ASSERT_TRUE(many[static_cast<std::size_t>(i)]->Send(CreateHashRequest(rgProvs[i / kPerProcess]).Bytes()));
    }
    ASSERT_TRUE(single.Send(CreateHashRequest(uSingleProv).Bytes()));
    // Everything is in when the lock comes free. (A server that does not
    // read while the lock is held elsewhere reads it all afterwards.)
    WaitFor([] { return NothingUnread(); }, 5000);
    ullReleased = GetTickCount64();
  }
  const SReply reply = Read(single, 0xF0, 60000);
  const ULONGLONG ullServed = GetTickCount64() - ullReleased;
  ASSERT_EQ(reply.uStatus, 0u);
  const std::uint32_t uSingle = reply.items.items[0].uValue;
  int nBefore = 0;
  for (auto& connection : many) {
    const SReply theirs = Read(*connection, 0xF0, 60000);
    ASSERT_EQ(theirs.uStatus, 0u);
    if (theirs.items.items[0].uValue < uSingle) ++nBefore;
  }
  EXPECT_LE(nBefore, 2) << nBefore << " requests of the other processes were served first (" << ullServed << " ms)";
  std::printf("[ figures ] one process among two of %d connections each: served after %d of theirs, %llu ms\n",
              kPerProcess, nBefore, static_cast<unsigned long long>(ullServed));
  EXPECT_EQ(Exchange(single, ReleaseRequest(uSingleProv)).uStatus, 0u);
}

// Requests that need no token are answered while another process keeps
// the device lock, each as it is when the lock is free, and none of them
// reaches the token; a request that needs the token, sent before them on
// another connection of the same process, still waits for the lock
// meanwhile, and is served once it is free.
TEST_F(CDelegationServerTest, RequestsThatNeedNoTokenAreAnsweredWhileTheLockIsKeptElsewhere) {
  constexpr ULONGLONG kBoundMs = 10000;
  ConfigurationForTheLock();
  CRawConnection connection;
  ASSERT_TRUE(connection.Connected());
  const std::uint32_t uVerify = Acquire(connection);
  ASSERT_NE(uVerify, 0u);
  const std::uint32_t uNamed = NewContainer(connection, "tokenless-box");
  ASSERT_NE(uNamed, 0u);
  // Contexts to release, one for the answer with the lock free and one
  // for the answer while it is kept.
  const std::uint32_t rgSpare[2] = {Acquire(connection), Acquire(connection)};
  auto acquire = [](const char* pszName, std::uint32_t cbName, std::uint32_t dwFlags) {
    wire::CMessageWriter request(0x10);
    request.Buffer(pszName, cbName);
    request.Dword(dwFlags);
    return request;
  };
  struct SCase {
    std::string strName;
    std::function<wire::CMessageWriter(int nRun)> request;
  };
  std::vector<SCase> cases = {
      {"verify context", [&](int) { return AcquireVerifyRequest(); }},
      {"context without a name", [&](int) { return acquire(nullptr, 0, CRYPT_SILENT); }},
      {"context of an empty name", [&](int) { return acquire("", 1, CRYPT_VERIFYCONTEXT); }},
      {"release of no context", [&](int) { return ReleaseRequest(0); }},
      {"release of an unknown id", [&](int) { return ReleaseRequest(0x00ABCDEF); }},
      {"release of a verify context", [&](int nRun) { return ReleaseRequest(rgSpare[nRun]); }},
      {"name on no context", [&](int) { return GetProvParamRequest(0x00ABCDEF, PP_NAME); }},
  };
  const std::pair<const char*, std::uint32_t> params[] = {
      {"PP_NAME", PP_NAME},
      {"PP_VERSION", PP_VERSION},
      {"PP_IMPTYPE", PP_IMPTYPE},
      {"PP_PROVTYPE", PP_PROVTYPE},
      {"PP_KEYSTORAGE", PP_KEYSTORAGE},
      {"PP_KEYSPEC", PP_KEYSPEC},
      {"PP_SIG_KEYSIZE_INC", PP_SIG_KEYSIZE_INC},
      {"PP_KEYX_KEYSIZE_INC", PP_KEYX_KEYSIZE_INC},
      {"PP_CONTAINER", PP_CONTAINER},
      {"PP_UNIQUE_CONTAINER", PP_UNIQUE_CONTAINER},
      {"PP_KEYSET_TYPE", PP_KEYSET_TYPE},
  };
  for (const auto& [pszParam, uParam] : params) {
    cases.push_back({std::string(pszParam) + " of a verify context", [&, uParam = uParam](int) {
                       return GetProvParamRequest(uVerify, uParam);
                     }});
    cases.push_back({std::string(pszParam) + " of a container's context", [&, uParam = uParam](int) {
                       return GetProvParamRequest(uNamed, uParam);
                     }});
  }
  std::vector<std::uint32_t> acquired;
  // Each request's answer while nothing keeps the lock.
  std::vector<SReply> expected;
  for (const SCase& c : cases) {
    const auto request = c.request(0);
    expected.push_back(Exchange(connection, request));
    ASSERT_FALSE(expected.back().bClosed) << c.strName;
    if (wire::LoadWord(request.Bytes().data()) == 0x10) acquired.push_back(expected.back().items.items[0].uValue);
  }
  CRawConnection beside;
  ASSERT_TRUE(beside.Connected());
  ULONGLONG ullBesideSent = 0;
  {
    const CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    ASSERT_TRUE(beside.Send(GenRandomRequest(uVerify, 16).Bytes()));
    ullBesideSent = GetTickCount64();
    const std::uint32_t uHeldFrom = NextCommand();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const SCase& c = cases[i];
      SCOPED_TRACE(c.strName);
      const auto request = c.request(1);
      const std::uint32_t uOp = wire::LoadWord(request.Bytes().data());
      const SReply reply = Exchange(connection, request, static_cast<DWORD>(kBoundMs + 5000));
      EXPECT_NE(reply.uStatus, static_cast<std::uint32_t>(SCARD_E_TIMEOUT)) << "it waited for the lock";
      EXPECT_FALSE(reply.bClosed);
      EXPECT_EQ(reply.uStatus, expected[i].uStatus);
      if (uOp == 0x10) {
        EXPECT_NE(reply.items.items[0].uValue, 0u);
        acquired.push_back(reply.items.items[0].uValue);
      } else {
        EXPECT_EQ(ItemsOf(reply), ItemsOf(expected[i]));
      }
      // Answered before the request beside it: that one still waits.
      ASSERT_FALSE(Answered(beside)) << "the request that needs the token was answered while the lock was kept";
    }
    // Nothing reached the token while another process kept its lock.
    EXPECT_EQ(NextCommand(), uHeldFrom) << "token commands ran without the lock";
  }
  const SReply besideReply = Read(beside, 0x50, static_cast<DWORD>(kBoundMs + 5000));
  const ULONGLONG ullBeside = GetTickCount64() - ullBesideSent;
  if (besideReply.uStatus == static_cast<std::uint32_t>(SCARD_E_TIMEOUT)) {
    // Only when the lock was kept past the bound.
    EXPECT_GE(ullBeside + 100, kBoundMs);
  } else {
    EXPECT_EQ(besideReply.uStatus, 0u);
    EXPECT_EQ(besideReply.items.items[0].cb, 16u);
  }
  for (const std::uint32_t uProv : acquired) EXPECT_EQ(Exchange(connection, ReleaseRequest(uProv)).uStatus, 0u);
  EXPECT_EQ(Exchange(connection, ReleaseRequest(uNamed)).uStatus, 0u);
  EXPECT_EQ(Exchange(connection, ReleaseRequest(uVerify)).uStatus, 0u);
  DeleteContainer(connection, "tokenless-box");
}

// Processes that keep the worker drawing the most random numbers a request
// may ask, two requests outstanding on each of their connections, hold
// another process up for at most the turn in service and one more: the
// other's request for 16 bytes and its question that needs no token each
// see at most two turns of theirs run first. Counted in the token's
// commands: the others' random-number commands from a look at the token's
// log just after the request went (the turn in service then may have begun
// before) to its answer (for the 16 bytes, the token's command that drew
// them; for the question, a look after the answer came, which may find a
// third turn begun).
TEST_F(CDelegationServerTest, ProcessesDrawingLargeRandomNumbersHoldAnotherUpForATurnOrTwo) {
  constexpr int kProcesses = 5;
  constexpr int kRounds = 8;
  CChildProcess rgProcesses[kProcesses];
  std::vector<std::unique_ptr<CRawConnection>> setup;
  CRandomPressure pressure;
  ASSERT_NO_FATAL_FAILURE(AddPressureProcesses(rgProcesses, &pressure, &setup));
  CRawConnection honest;
  const std::uint32_t uProv = Acquire(honest);
  ASSERT_NE(uProv, 0u);
  pressure.Start();
  ASSERT_TRUE(WaitFor([&] { return pressure.Replies() >= kProcesses; }, 120000)) << "the others drew nothing";
  int nWorstToken = 0;
  int nWorstTokenless = 0;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    ASSERT_TRUE(honest.Send(GenRandomRequest(uProv, 16).Bytes()));
    std::uint32_t uFirst = NextCommand();
    SReply reply = Read(honest, 0x50, 60000);
    ASSERT_EQ(reply.uStatus, 0u);
    ASSERT_EQ(reply.items.items[0].cb, 16u);
    const SRandomCommands token =
        RandomCommands(uFirst, ~0u, std::span(reply.items.items[0].pb, reply.items.items[0].cb));
    ASSERT_TRUE(token.bWhole) << "the token's log lost commands of the wait";
    ASSERT_TRUE(token.bFound) << "the token's command for the 16 bytes is not in its log";
    EXPECT_LE(token.nCount, 2 * kCommandsPerTurn) << "random numbers drawn for others before 16 bytes of this one";
    nWorstToken = std::max(nWorstToken, token.nCount);

    ASSERT_TRUE(honest.Send(GetProvParamRequest(uProv, PP_NAME).Bytes()));
    uFirst = NextCommand();
    reply = Read(honest, 0x40, 60000);
    const std::uint32_t uEnd = NextCommand();
    ASSERT_EQ(reply.uStatus, 0u);
    const SRandomCommands tokenless = RandomCommands(uFirst, uEnd);
    ASSERT_TRUE(tokenless.bWhole) << "the token's log lost commands of the wait";
    EXPECT_LE(tokenless.nCount, 3 * kCommandsPerTurn) << "random numbers drawn for others before a name";
    nWorstTokenless = std::max(nWorstTokenless, tokenless.nCount);
  }
  const int nReplies = pressure.Replies();
  pressure.Stop();
  EXPECT_EQ(pressure.Refusals(), 0) << "requests of the others were refused";
  std::printf("[ figures ] %d processes drawing %u bytes a request (%d answered): at most %d of their random-number "
              "commands before 16 bytes of another, %d before its name (%d a turn)\n",
              kProcesses, wire::kMaxRandomRequestBytes, nReplies, nWorstToken, nWorstTokenless, kCommandsPerTurn);
  EXPECT_EQ(Exchange(honest, ReleaseRequest(uProv)).uStatus, 0u);
}

// A process that keeps the worker busy with questions that need no token
// (eight connections, each with eight PP_NAME requests outstanding) pays
// for them as for any other work: a signer's steps each go after at most a
// question or two. Questions used to be charged the least there is, so the
// flooder always had the least use and went first, and each step waited
// until the signer's use had decayed below it: a signature took 17 s.
TEST_F(CDelegationServerTest, AFloodOfQuestionsHoldsNoSignatureBack) {
  constexpr int kConnections = 8;
  constexpr int kAhead = 8;
  constexpr int kSignatures = 5;
  // The questions going first cost a signature 17 s on a quiet machine,
  // seconds of the server's use decay, however fast the machine. A loaded
  // machine slows the signature alone as much as the one among questions:
  // the bound is the same signature's time with no flood, four times (its
  // steps), and a few seconds that tell the two apart.
  constexpr ULONGLONG kMarginMs = 4000;
  ConfigurationForTheLock();
  // The key pair is another process's making: its generation's seconds of
  // token time are that process's use, not the signer's.
  CChildProcess maker;
  ASSERT_TRUE(maker.Start());
  {
    CRawConnection makerConnection(maker.ProcessId());
    std::uint32_t uMadeKey = 0;
    const std::uint32_t uMadeProv = NewContainer(makerConnection, "flood-box", &uMadeKey);
    ASSERT_NE(uMadeKey, 0u);
    EXPECT_EQ(Exchange(makerConnection, ReleaseRequest(uMadeProv), 30000).uStatus, 0u);
  }
  CRawConnection honest;
  ASSERT_TRUE(honest.Connected());
  const std::uint32_t uProv = OpenContainer(honest, "flood-box");
  ASSERT_NE(uProv, 0u);
  CChildProcess flooder;
  ASSERT_TRUE(flooder.Start());
  CRawConnection setup(flooder.ProcessId());
  const std::uint32_t uFlooderProv = Acquire(setup);
  ASSERT_NE(uFlooderProv, 0u);
  // Two connections a thread, so that the server always finds questions
  // waiting.
  constexpr int kThreads = kConnections / 2;
  std::vector<std::unique_ptr<CRequestPressure>> floods;
  for (int i = 0; i < kThreads; ++i) {
    floods.push_back(std::make_unique<CRequestPressure>(
        [](std::uint32_t uVerify) { return GetProvParamRequest(uVerify, PP_NAME); }, kAhead));
    for (int j = 0; j < kConnections / kThreads; ++j) floods.back()->Add(flooder.ProcessId(), uFlooderProv);
  }
  const auto replies = [&] {
    int n = 0;
    for (const auto& flood : floods) n += flood->Replies();
    return n;
  };
  // The signature's four steps; its time in ms, or 0 once a step failed.
  const auto sign = [&]() -> ULONGLONG {
    const ULONGLONG ullStart = GetTickCount64();
    SReply reply = Exchange(honest, CreateHashRequest(uProv), 60000);
    EXPECT_EQ(reply.uStatus, 0u);
    if (reply.uStatus != 0) return 0;
    const std::uint32_t uHash = reply.items.items[0].uValue;
    EXPECT_EQ(Exchange(honest, HashData(uProv, uHash), 60000).uStatus, 0u);
    reply = Exchange(honest, SignHash(uProv, uHash), 60000);
    EXPECT_EQ(reply.uStatus, 0u);
    EXPECT_EQ(reply.items.items[0].cb, 256u);
    const bool bDestroyed = Exchange(honest, DestroyHash(uProv, uHash), 60000).uStatus == 0;
    EXPECT_TRUE(bDestroyed);
    if (reply.uStatus != 0 || !bDestroyed) return 0;
    return std::max<ULONGLONG>(GetTickCount64() - ullStart, 1);
  };
  // The longer of two, as the loaded machine makes it now.
  const ULONGLONG ullAloneMs = std::max(sign(), sign());
  ASSERT_NE(ullAloneMs, 0u);
  const ULONGLONG ullBoundMs = kMarginMs + 4 * ullAloneMs;
  for (auto& flood : floods) flood->Start();
  ASSERT_TRUE(WaitFor([&] { return replies() >= 4 * kConnections * kAhead; }, 60000)) << "no flood";
  ULONGLONG ullWorstMs = 0;
  for (int n = 0; n < kSignatures; ++n) {
    SCOPED_TRACE("signature " + std::to_string(n));
    const int nRepliesBefore = replies();
    const ULONGLONG ullMs = sign();
    ASSERT_NE(ullMs, 0u);
    ullWorstMs = std::max(ullWorstMs, ullMs);
    EXPECT_LT(ullMs, ullBoundMs) << "the questions went first";
    EXPECT_GT(replies(), nRepliesBefore) << "the flood stopped during the signature";
    Sleep(200);
  }
  const int nReplies = replies();
  for (auto& flood : floods) {
    flood->Stop();
    EXPECT_EQ(flood->Refusals(), 0);
  }
  std::printf("[ figures ] %d connections of one process with %d questions each outstanding (%d answered): "
              "longest signature %llu ms (%llu ms alone)\n",
              kConnections, kAhead, nReplies, static_cast<unsigned long long>(ullWorstMs),
              static_cast<unsigned long long>(ullAloneMs));
  EXPECT_EQ(Exchange(honest, ReleaseRequest(uProv), 30000).uStatus, 0u);
  DeleteContainer(honest, "flood-box");
}

// Processes that keep a request coming on every slot (the rest of one and
// the head of the next, every second, each request whole well within its
// time) hold no slot for ever: the process holding the most slots gives one
// up for another process, and the connection of a process that holds one
// slot is never the one closed.
TEST_F(CDelegationServerTest, RequestsKeptComingOnEverySlotGiveWayToAnotherProcess) {
  constexpr int kPerProcess = 21;
  CRawConnection honest;
  ASSERT_EQ(Exchange(honest, ReleaseRequest(0)).uStatus, kInvalidParameter);
  CChildProcess rgProcesses[3];
  std::vector<std::unique_ptr<CRawConnection>> hoarders;
  const auto request = ReleaseRequest(0);
  const std::span<const std::uint8_t> bytes = request.Bytes();
  for (int i = 0; i < 3 * kPerProcess; ++i) {
    if (i % kPerProcess == 0) {
      ASSERT_TRUE(rgProcesses[i / kPerProcess].Start());
    }
    hoarders.push_back(std::make_unique<CRawConnection>(rgProcesses[i / kPerProcess].ProcessId()));
    ASSERT_TRUE(hoarders.back()->Connected());
    ASSERT_TRUE(hoarders.back()->Send(bytes.subspan(0, 4)));
  }
  std::atomic<bool> bStop = false;
  std::thread pacer([&] {
    std::vector<std::uint8_t> next(bytes.begin() + 4, bytes.end());
    next.insert(next.end(), bytes.begin(), bytes.begin() + 4);
    while (!bStop) {
      for (auto& connection : hoarders) connection->Send(next);
      for (int i = 0; i < 10 && !bStop; ++i) Sleep(100);
    }
  });
  // Stopped on every way out, a failed assertion's too.
  const std::unique_ptr<std::thread, void (*)(std::thread*)> joiner(&pacer, [](std::thread* p) { p->join(); });
  struct SStop {
    std::atomic<bool>& b;
    ~SStop() { b = true; }
  } stop{bStop};
  // The honest process goes on calling on its one connection.
  int nCalls = 0;
  for (const ULONGLONG ullEnd = GetTickCount64() + 6000; GetTickCount64() < ullEnd; ++nCalls) {
    const SReply reply = Exchange(honest, ReleaseRequest(0), 30000);
    ASSERT_EQ(reply.uStatus, kInvalidParameter) << "call " << nCalls;
    ASSERT_FALSE(reply.bClosed) << "call " << nCalls;
    Sleep(100);
  }
  // A process that has no connection yet gets a slot.
  CRawConnection newcomer(s_pServer->GetProcessId());
  const ULONGLONG ullStart = GetTickCount64();
  const SReply reply = Exchange(newcomer, AcquireVerifyRequest(), 30000);
  const ULONGLONG ullWaited = GetTickCount64() - ullStart;
  ASSERT_EQ(reply.uStatus, 0u) << "no slot for another process";
  std::printf("[ figures ] %d calls on one slot among 63 hoarded; a new process served in %llu ms\n", nCalls,
              static_cast<unsigned long long>(ullWaited));
  EXPECT_EQ(Exchange(newcomer, ReleaseRequest(reply.items.items[0].uValue)).uStatus, 0u);
}

// Every attack at once: processes that keep every slot coming (the rest of
// one request and the head of the next, every second), processes that keep
// the most random numbers a request may ask outstanding, another process
// keeping the device lock two seconds at a time, and a process owning
// objects that ends while the lock is kept. A process that asks little goes
// on being served throughout: its questions that need no token also while
// the lock is kept, a signature a second; none is refused, and each
// question waits for at most two turns of the others, a third allowed for
// the look at the token's log after the answer came, and one turn of each
// drawing process beside (counted in the others' random-number commands
// the token ran meanwhile).
TEST_F(CDelegationServerTest, AProcessThatAsksLittleIsServedThroughEveryAttackAtOnce) {
  constexpr int kHoarders = 3;
  constexpr int kPerHoarder = 21;
  constexpr int kDrawers = 4;
  constexpr DWORD kHoldMs = 2000;
  constexpr DWORD kFreeMs = 300;
  constexpr ULONGLONG kHonestMs = 20000;
  ConfigurationForTheLock();
  CRawConnection honest;
  ASSERT_TRUE(honest.Connected());
  const auto [uBox, uKey] = NewKeyPair(honest, "honest-box");
  ASSERT_NE(uKey, 0u);
  // The lambdas below capture it: clang 14 captures no structured binding.
  const std::uint32_t uSignProv = uBox;
  const std::uint32_t uVerify = Acquire(honest);
  ASSERT_NE(uVerify, 0u);
  // One signature: each step's reply and the random-number commands the
  // token ran meanwhile. Quietly first: what the steps draw themselves.
  int nWorstCommands = 0;
  int nWorstTokenCommands = 0;
  ULONGLONG ullWorstMs = 0;
  // bTokenless: the step needs no token, and is held to the bound; a step
  // that needs the token waits for the lock with the drawers, which the
  // lock's holds leave with as little of the token as this process, so it
  // shares the token with them and its wait is only printed.
  auto step = [&](const wire::CMessageWriter& request, int nOwn, const char* pszStep, bool bTokenless) {
    const ULONGLONG ullSent = GetTickCount64();
    EXPECT_TRUE(honest.Send(request.Bytes()));
    const std::uint32_t uFirst = NextCommand();
    SReply reply = Read(honest, wire::LoadWord(request.Bytes().data()), 30000);
    ullWorstMs = std::max(ullWorstMs, GetTickCount64() - ullSent);
    const SRandomCommands others = RandomCommands(uFirst, NextCommand());
    EXPECT_TRUE(others.bWhole) << pszStep << ": the token's log lost commands of the wait";
    const int nCount = others.nCount - nOwn;
    if (bTokenless) {
      EXPECT_LE(nCount, (3 + kDrawers) * kCommandsPerTurn) << pszStep << ": random numbers drawn for others first";
      nWorstCommands = std::max(nWorstCommands, nCount);
    } else {
      nWorstTokenCommands = std::max(nWorstTokenCommands, nCount);
    }
    return std::make_pair(reply, others.nCount);
  };
  constexpr int kSteps = 4;
  static constexpr const char* kStepNames[kSteps] = {"create hash", "hash data", "sign", "destroy hash"};
  int rgOwn[kSteps] = {};
  auto sign = [&](bool bQuiet) {
    auto [reply, nCount] = step(CreateHashRequest(uSignProv), bQuiet ? 0 : rgOwn[0], kStepNames[0], false);
    if (bQuiet) rgOwn[0] = nCount;
    ASSERT_EQ(reply.uStatus, 0u) << kStepNames[0];
    ASSERT_FALSE(reply.bClosed) << kStepNames[0];
    const std::uint32_t uHash = reply.items.items[0].uValue;
    const wire::CMessageWriter rest[] = {HashData(uSignProv, uHash), SignHash(uSignProv, uHash),
                                         DestroyHash(uSignProv, uHash)};
    for (int i = 1; i < kSteps; ++i) {
      std::tie(reply, nCount) = step(rest[i - 1], bQuiet ? 0 : rgOwn[i], kStepNames[i], false);
      if (bQuiet) rgOwn[i] = nCount;
      ASSERT_EQ(reply.uStatus, 0u) << kStepNames[i];
      ASSERT_FALSE(reply.bClosed) << kStepNames[i];
      if (i == 2) {
        EXPECT_EQ(reply.items.items[0].cb, 256u) << "a signature of the 2048-bit key";
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(sign(true));

  // A process that owns objects whose release needs the lock.
  CChildProcess owner;
  ASSERT_TRUE(owner.Start());
  CRawConnection ownerConnection(owner.ProcessId());
  const std::uint32_t uOwned = Acquire(ownerConnection);
  ASSERT_NE(uOwned, 0u);
  ASSERT_EQ(Exchange(ownerConnection, CreateHashRequest(uOwned)).uStatus, 0u);
  // The processes that draw random numbers.
  CChildProcess rgDrawers[kDrawers];
  CRandomPressure pressure;
  for (CChildProcess& drawer : rgDrawers) {
    ASSERT_TRUE(drawer.Start());
    CRawConnection connection(drawer.ProcessId());
    const std::uint32_t uProv = Acquire(connection);
    ASSERT_NE(uProv, 0u);
    pressure.Add(drawer.ProcessId(), uProv);
  }
  // The processes that keep every slot coming.
  CChildProcess rgHoarders[kHoarders];
  std::vector<std::unique_ptr<CRawConnection>> hoarders;
  const auto hoard = ReleaseRequest(0);
  const std::span<const std::uint8_t> bytes = hoard.Bytes();
  for (int i = 0; i < kHoarders * kPerHoarder; ++i) {
    if (i % kPerHoarder == 0) {
      ASSERT_TRUE(rgHoarders[i / kPerHoarder].Start());
    }
    hoarders.push_back(std::make_unique<CRawConnection>(rgHoarders[i / kPerHoarder].ProcessId()));
    hoarders.back()->Send(bytes.subspan(0, 4));
  }

  // Every thread stops on every way out, a failed assertion's too.
  std::atomic<bool> bStop = false;
  // Odd while the lock is kept: counts its takes and its releases.
  std::atomic<int> nLockEdges = 0;
  std::vector<std::thread> threads;
  const CStopThreadsAtExit join(bStop, threads, [&] { pressure.Stop(); });
  pressure.Start();
  threads.emplace_back([&] {
    std::vector<std::uint8_t> next(bytes.begin() + 4, bytes.end());
    next.insert(next.end(), bytes.begin(), bytes.begin() + 4);
    while (!bStop) {
      for (auto& connection : hoarders) connection->Send(next);
      for (int i = 0; i < 10 && !bStop; ++i) Sleep(100);
    }
  });
  threads.emplace_back([&] {
    bool bOwnerEnded = false;
    while (!bStop) {
      {
        const CGlobalMutexLock lock(30000);
        if (lock.IsHeld()) {
          ++nLockEdges;
          if (!bOwnerEnded) owner.End();
          bOwnerEnded = true;
          for (DWORD dw = 0; dw < kHoldMs && !bStop; dw += 100) Sleep(100);
          ++nLockEdges;
        }
      }
      for (DWORD dw = 0; dw < kFreeMs && !bStop; dw += 100) Sleep(100);
    }
  });

  int nNames = 0;
  int nNamesInAHold = 0;
  int nSignatures = 0;
  ULONGLONG ullLastSignature = 0;
  const std::uint32_t uAttackFirst = NextCommand();
  for (const ULONGLONG ullEnd = GetTickCount64() + kHonestMs; GetTickCount64() < ullEnd;) {
    const int nEdgesBefore = nLockEdges;
    const SReply reply = step(GetProvParamRequest(uVerify, PP_NAME), 0, "name", true).first;
    ASSERT_EQ(reply.uStatus, 0u) << "name " << nNames;
    ASSERT_FALSE(reply.bClosed) << "name " << nNames;
    ++nNames;
    if (nEdgesBefore % 2 == 1 && nLockEdges == nEdgesBefore) ++nNamesInAHold;
    // A signature a second, whether the lock is free now or not: it waits
    // for it (at most a hold), and a loaded machine may never find it free
    // at the moment it looks. That a name needs no lock is the test
    // above's. Signing without a pause would make this process as busy as
    // the others, and then it rightly waits its share.
    if (nSignatures == 0 || GetTickCount64() - ullLastSignature >= 1000) {
      ASSERT_NO_FATAL_FAILURE(sign(false)) << "signature " << nSignatures;
      ++nSignatures;
      ullLastSignature = GetTickCount64();
    }
    Sleep(50);
  }
  // A request of theirs may take longer than the test to be drawn whole:
  // what the token drew tells that they drew.
  EXPECT_GT(RandomCommands(uAttackFirst, NextCommand()).nCount, 0) << "the others drew nothing";
  // The owner's end was seen: its connection closed.
  bool bClosed = false;
  ownerConnection.Reply("", 15000, &bClosed);
  EXPECT_TRUE(bClosed) << "the server did not see the owner end";
  std::printf("[ figures ] every attack at once: %d names (%d within a hold of the lock), %d signatures; longest "
              "wait %llu ms, at most %d random-number commands of others during a name, %d during a signature's "
              "step (%d a turn)\n",
              nNames, nNamesInAHold, nSignatures, static_cast<unsigned long long>(ullWorstMs), nWorstCommands,
              nWorstTokenCommands, kCommandsPerTurn);
  bStop = true;
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  pressure.Stop();
  EXPECT_EQ(Exchange(honest, ReleaseRequest(uVerify)).uStatus, 0u);
  EXPECT_EQ(Exchange(honest, ReleaseRequest(uSignProv), 30000).uStatus, 0u);
  DeleteContainer(honest, "honest-box");
}

// Requests that wait for the device lock another process keeps each wait
// the bound once, together: not the bound times their place in a queue.
TEST_F(CDelegationServerTest, RequestsWaitingForTheLockEachWaitTheBoundOnce) {
  constexpr ULONGLONG kBoundMs = 10000;
  ConfigurationForTheLock();
  CChildProcess rgProcesses[2];
  std::vector<std::unique_ptr<CRawConnection>> connections;
  connections.push_back(std::make_unique<CRawConnection>());
  for (CChildProcess& process : rgProcesses) {
    ASSERT_TRUE(process.Start());
    connections.push_back(std::make_unique<CRawConnection>(process.ProcessId()));
  }
  // Each process's context, made before the lock is taken: random numbers
  // drawn on it need the token.
  std::vector<std::uint32_t> provs;
  for (auto& connection : connections) {
    provs.push_back(Acquire(*connection));
    ASSERT_NE(provs.back(), 0u);
  }
  {
    const CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    for (std::size_t i = 0; i < connections.size(); ++i) {
      ASSERT_TRUE(connections[i]->Send(GenRandomRequest(provs[i], 16).Bytes()));
    }
    // Measured from the first answer, whichever connection it comes on,
    // which a loaded machine delays as much as the rest: a request that
    // waited for those before it comes a whole bound after the one ahead,
    // the last two bounds after the first.
    fd_set any;
    FD_ZERO(&any);
    for (auto& connection : connections) FD_SET(connection->Socket(), &any);
    timeval wait{static_cast<long>(kBoundMs * 4 / 1000), 0};
    ASSERT_GT(select(0, &any, nullptr, nullptr, &wait), 0) << "no request was answered";
    const ULONGLONG ullFirst = GetTickCount64();
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const SReply reply = Read(*connections[i], 0x50, static_cast<DWORD>(kBoundMs * 4));
      const ULONGLONG ullAfterFirst = GetTickCount64() - ullFirst;
      EXPECT_EQ(reply.uStatus, static_cast<std::uint32_t>(SCARD_E_TIMEOUT)) << "request " << i;
      EXPECT_LT(ullAfterFirst, kBoundMs) << "request " << i << " waited for those before it";
    }
  }
  // Each connection kept, each served at once now that the lock is free.
  for (std::size_t i = 0; i < connections.size(); ++i) {
    EXPECT_EQ(Exchange(*connections[i], GenRandomRequest(provs[i], 16)).uStatus, 0u) << "request " << i;
    EXPECT_EQ(Exchange(*connections[i], ReleaseRequest(provs[i])).uStatus, 0u) << "request " << i;
  }
}

// The release of an ended process's objects needs the device lock; while
// another process keeps it, the release waits aside: a refusal that needs
// no lock goes out at once, and a request waits its own bound, not the
// release's.
TEST_F(CDelegationServerTest, AnEndedProcesssReleaseWaitsAsideForTheLock) {
  constexpr ULONGLONG kBoundMs = 10000;
  ConfigurationForTheLock();
  CChildProcess child;
  ASSERT_TRUE(child.Start());
  CRawConnection childConnection(child.ProcessId());
  // A hash: an object whose release needs the token.
  const std::uint32_t uChildProv = Acquire(childConnection);
  ASSERT_NE(uChildProv, 0u);
  ASSERT_EQ(Exchange(childConnection, CreateHashRequest(uChildProv)).uStatus, 0u);
  CRawConnection malformed;
  ASSERT_EQ(Exchange(malformed, ReleaseRequest(0)).uStatus, kInvalidParameter);
  CRawConnection waiting;
  const std::uint32_t uWaitingProv = Acquire(waiting);
  ASSERT_NE(uWaitingProv, 0u);
  {
    const CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    child.End();
    bool bClosed = false;
    childConnection.Reply("", 15000, &bClosed);
    ASSERT_TRUE(bClosed) << "the server did not see the process end";
    const ULONGLONG ullEndSeen = GetTickCount64();
    // An unknown operation: refused and closed, nothing to run.
    const auto unknown = Words({0x7770, 0});
    ASSERT_TRUE(malformed.Send(unknown));
    const SReply refusal = Read(malformed, 0x7770, 5000);
    EXPECT_EQ(refusal.cbTotal, 8u) << "the refusal waited for the lock";
    EXPECT_EQ(refusal.uStatus, wire::kInvalidData);
    const ULONGLONG ullSent = GetTickCount64();
    const SReply reply = Exchange(waiting, GenRandomRequest(uWaitingProv, 16), static_cast<DWORD>(kBoundMs * 3));
    const ULONGLONG ullWaited = GetTickCount64() - ullSent;
    EXPECT_EQ(reply.uStatus, static_cast<std::uint32_t>(SCARD_E_TIMEOUT));
    // Behind the release it would wait out the release's bound (begun about
    // when the end was seen) and then its own; on its own, one bound and
    // whatever a loaded machine adds, far less than the second bound.
    const ULONGLONG ullBehindRelease = 2 * kBoundMs - std::min(kBoundMs, ullSent - ullEndSeen);
    EXPECT_LT(ullWaited + 1000, ullBehindRelease) << "the request waited for the release";
  }
  CRawConnection next;
  EXPECT_EQ(Exchange(next, GenRandomRequest(uWaitingProv, 16)).uStatus, 0u);
  EXPECT_EQ(Exchange(next, ReleaseRequest(uWaitingProv)).uStatus, 0u);
}

// The limits of a host started for one test, the suite's host put back
// after it.
class CDelegationLimitsTest : public CDelegationServerTest {
 protected:
  void Restart(const wchar_t* pszSettings) {
    s_pHost->Stop();
    s_pHost = std::make_unique<CTestHostProcess>();
    ASSERT_TRUE(s_pHost->Start(pszSettings));
  }
  // The same without a token in the machine: a verify context's random
  // numbers then come from the platform, so the large replies below are
  // made at once (the token's own generator would keep the worker busy for
  // minutes and the test would measure the token, not the server).
  void RestartWithoutToken(const wchar_t* pszSettings) {
    s_pHost->Stop();
    ASSERT_TRUE(s_pServer->RemoveToken(s_dwToken));
    m_bTokenOut = true;
    s_pHost = std::make_unique<CTestHostProcess>();
    ASSERT_TRUE(s_pHost->Start(pszSettings));
  }
  bool m_bTokenOut = false;
  // 4000 requests for a piece of random bytes each (8 MB of replies from
  // 112 KB of requests), sent ahead without reading: far more than the
  // connection buffers.
  static void AskForLargeRepliesAhead(CRawConnection& slow) {
    const std::uint32_t uProv = Acquire(slow);
    ASSERT_NE(uProv, 0u);
    std::vector<std::uint8_t> ahead;
    for (int i = 0; i < 4000; ++i) {
      const auto request = GenRandomRequest(uProv, wire::kMaxRandomRequestBytes);
      ahead.insert(ahead.end(), request.Bytes().begin(), request.Bytes().end());
    }
    ASSERT_TRUE(slow.Send(ahead));
  }
  void TearDown() override {
    if (s_pHost != nullptr) {
      EXPECT_EQ(s_pHost->Stop(), 0u) << "the host did not stop cleanly";
    }
    if (m_bTokenOut) {
      EXPECT_TRUE(s_pServer->InsertToken(s_dwToken));
    }
    s_pHost = std::make_unique<CTestHostProcess>();
    if (!s_pHost->Start()) s_pHost.reset();
  }
};

// Connections that queue at the listener together are admitted by one read
// of the system's connection table, not one read each: each read walks
// every connection of the system (under Wine 0.1-0.3 s), so a burst of 40
// connections, each sending a request and closing, held a client that
// connected behind them for 40 reads before it was even taken in.
TEST_F(CDelegationLimitsTest, ConnectionsQueuedTogetherAreAdmittedByOneReadOfTheTable) {
  ASSERT_NO_FATAL_FAILURE(Restart(L"resolver=table"));
  const auto request = ReleaseRequest(0);
  constexpr int kBurst = 40;
  // What one connection on its own takes, with as many others open as the
  // burst will hold (a read's cost grows with the table): its admission
  // reads the table once. The quickest of three, the nearest to one read.
  ULONGLONG ullAloneMs = ~0ULL;
  {
    // The others are sent their requests together and read afterwards: one
    // at a time, each cost a read of the table of its own (40 reads, about
    // half of this test's CPU), and all that matters here is that they are
    // open.
    CChildProcess rgHolders[2];
    std::vector<std::unique_ptr<CRawConnection>> open;
    for (int i = 0; i < kBurst; ++i) {
      if (i % (kBurst / 2) == 0) {
        ASSERT_TRUE(rgHolders[i / (kBurst / 2)].Start());
      }
      open.push_back(std::make_unique<CRawConnection>(rgHolders[i / (kBurst / 2)].ProcessId()));
      ASSERT_TRUE(open.back()->Send(request.Bytes())) << "connection " << i;
    }
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_EQ(Read(*open[i], wire::LoadWord(request.Bytes().data()), 120000).uStatus, kInvalidParameter)
          << "connection " << i;
    }
    for (int i = 0; i < 3; ++i) {
      const ULONGLONG ullStart = GetTickCount64();
      CRawConnection alone;
      ASSERT_EQ(Exchange(alone, request).uStatus, kInvalidParameter);
      ullAloneMs = std::min(ullAloneMs, GetTickCount64() - ullStart);
    }
  }
  CChildProcess burster;
  ASSERT_TRUE(burster.Start());
  {
    std::vector<std::unique_ptr<CRawConnection>> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.push_back(std::make_unique<CRawConnection>(burster.ProcessId()));
      ASSERT_TRUE(burst.back()->Send(request.Bytes()));
    }
  }
  const ULONGLONG ullStart = GetTickCount64();
  CRawConnection behind;
  const SReply reply = Exchange(behind, request, 120000);
  const ULONGLONG ullBehindMs = GetTickCount64() - ullStart;
  std::printf("[ figures ] a connection alone: %llu ms; behind %d queued connections: %llu ms\n", ullAloneMs, kBurst,
              ullBehindMs);
  EXPECT_EQ(reply.uStatus, kInvalidParameter);
  // A few reads at most (the burst may come in two or three rounds). One
  // read a connection costs about kBurst times a connection alone; half
  // that leaves a loaded machine several times the few reads it needs.
  EXPECT_LT(ullBehindMs, kBurst / 2 * ullAloneMs) << "the connections before it were looked up one by one";
}

// The connection table names the owner of a connection's client end by its
// process id, which is another process's once the first one ended. A
// connection made before the process it names started was made by an
// earlier holder of that id, which handed it on and ended: it is not
// admitted as the process that holds the id now. One made after the
// process started is.
TEST_F(CDelegationLimitsTest, AConnectionOlderThanTheProcessItNamesIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Restart(L"resolver=table"));
  CChildProcess child;
  ASSERT_TRUE(child.Start());
  HANDLE hChild = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child.ProcessId());
  ASSERT_NE(hChild, nullptr);
  FILETIME started{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(hChild, &started, &exited, &kernel, &user));
  CloseHandle(hChild);
  const ULONGLONG ullStarted = static_cast<ULONGLONG>(started.dwHighDateTime) << 32 | started.dwLowDateTime;
  constexpr ULONGLONG kSecond = 10000000;  // in FILETIME units
  struct SCase {
    const char* pszName;
    ULONGLONG ullMade;
    bool bAdmitted;
  };
  const SCase cases[] = {
      {"made a minute before the process started", ullStarted - 60 * kSecond, false},
      {"made a second after the process started", ullStarted + kSecond, true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CRawConnection connection(child.ProcessId(), false, false, false);
    const WORD wPort = LocalPort(connection.Socket());
    AnnouncePort(wPort, child.ProcessId(), false, c.ullMade);
    ASSERT_TRUE(connection.Connect());
    const SReply reply = Exchange(connection, ReleaseRequest(0), 15000);
    if (c.bAdmitted) {
      EXPECT_EQ(reply.uStatus, kInvalidParameter);
    } else {
      EXPECT_TRUE(reply.bClosed);
      EXPECT_EQ(reply.cbTotal, 0u) << "a connection older than its process was served";
    }
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kPeerKey, std::to_wstring(wPort).c_str());
  }
}

// Processes that keep connecting hold up no new process's first
// connection: the listener admits by process in turn, not in the order the
// connections came. Ten processes each loop four connections (connect, one
// request, close) while a new process connects once; between its connect
// and its answer the server admits and answers about one connection of
// each other process, not the crowd that queued before it (in the order
// they came, all 40 sockets' connections at least, which took 21.6 s
// under load).
TEST_F(CDelegationLimitsTest, ANewProcessIsAdmittedInTurnAmongProcessesThatKeepConnecting) {
  ASSERT_NO_FATAL_FAILURE(Restart(L"resolver=table"));
  constexpr int kChurners = 10;
  constexpr int kSocketsEach = 4;
  std::vector<std::unique_ptr<CChildProcess>> churners;
  for (int i = 0; i < kChurners; ++i) {
    churners.push_back(std::make_unique<CChildProcess>());
    ASSERT_TRUE(churners.back()->Start());
  }
  std::atomic<bool> bStop = false;
  // When each churner's answers came.
  std::mutex mutex;
  std::vector<ULONGLONG> answered;
  std::vector<std::thread> threads;
  for (int i = 0; i < kChurners * kSocketsEach; ++i) {
    threads.emplace_back([&, dwPid = churners[i / kSocketsEach]->ProcessId()] {
      while (!bStop) {
        CRawConnection connection(dwPid);
        if (!connection.Connected() || !connection.Send(ReleaseRequest(0).Bytes())) continue;
        bool bClosed = false;
        const auto reply = connection.Reply("", 30000, &bClosed);
        if (reply.size() >= 8) {
          const std::lock_guard guard(mutex);
          answered.push_back(GetTickCount64());
        }
      }
    });
  }
  // The crowd queues first.
  Sleep(3000);
  CChildProcess newcomer;
  ASSERT_TRUE(newcomer.Start());
  const ULONGLONG ullConnected = GetTickCount64();
  CRawConnection connection(newcomer.ProcessId());
  const SReply reply = Exchange(connection, ReleaseRequest(0), 60000);
  const ULONGLONG ullAnswered = GetTickCount64();
  bStop = true;
  for (std::thread& thread : threads) thread.join();
  std::size_t nBetween = 0;
  std::size_t nAll = 0;
  {
    const std::lock_guard guard(mutex);
    nAll = answered.size();
    nBetween = static_cast<std::size_t>(std::count_if(
        answered.begin(), answered.end(), [&](ULONGLONG ull) { return ull > ullConnected && ull < ullAnswered; }));
  }
  std::printf("[ figures ] the new process answered after %llu ms; %zu churning connections answered meanwhile (%zu in"
              " all)\n",
              ullAnswered - ullConnected, nBetween, nAll);
  EXPECT_EQ(reply.uStatus, kInvalidParameter) << "the new process was not served";
  // A round of the others' admissions before its look-up and one being
  // answered as it came, with some slack: well below the one connection of
  // each of the 40 sockets that the order of coming put before it.
  EXPECT_LE(nBetween, static_cast<std::size_t>(3 * kChurners)) << "it waited for the connections that came before it";
}

// A request's time runs from its first byte: its head came with the end
// of a request that then waited for the device lock, and the rest never
// came. It is refused as soon as the one before it was served, its time
// long gone; it did not start again when that one was taken.
TEST_F(CDelegationLimitsTest, ARequestBehindAnotherCountsFromItsOwnFirstByte) {
  // A time started again costs the whole limit, so it is as long as the
  // hold below (just past it) leaves the first request's lock wait well
  // under its bound (10 s).
  constexpr ULONGLONG kRequestMs = 7000;
  ASSERT_NO_FATAL_FAILURE(Restart((L"request=" + std::to_wstring(kRequestMs)).c_str()));
  ConfigurationForTheLock();
  CRawConnection connection;
  const std::uint32_t uProv = Acquire(connection);
  ASSERT_NE(uProv, 0u);
  // The first request needs the token, so that it waits for the lock.
  const auto head = GenRandomRequest(uProv, 8);
  std::vector<std::uint8_t> bytes(head.Bytes().begin(), head.Bytes().end());
  const auto next = GenRandomRequest(0, 8);
  bytes.insert(bytes.end(), next.Bytes().begin(), next.Bytes().begin() + 4);
  {
    const CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    ASSERT_TRUE(connection.Send(bytes));
    Sleep(static_cast<DWORD>(kRequestMs + 500));
  }
  const SReply first = Read(connection, 0x50, 15000);
  EXPECT_EQ(first.uStatus, 0u);
  const ULONGLONG ullFirst = GetTickCount64();
  const SReply second = Read(connection, 0x50, 15000);
  const ULONGLONG ullAfter = GetTickCount64() - ullFirst;
  EXPECT_EQ(second.uId, 0x51u);
  EXPECT_EQ(second.uStatus, wire::kTimedOut);
  EXPECT_EQ(second.cbTotal, 8u);
  // Half the limit: a time started again costs all of it, the refusal that
  // follows the reply at once a loaded machine's few hundred milliseconds.
  EXPECT_LT(ullAfter, kRequestMs / 2) << "the request's time started again when the one before it was served";
}

// The core thread's dialog makes token work wait as for a lock held
// elsewhere, from its making to its end: at most the bound (10 s) from
// then or from the request's first byte, whichever is later. A dialog
// whose making was reported and then failed (another hook on the thread
// turned it down, so no end is ever reported) ends that spell with its
// call. The spell was left on while token work kept coming: from 10 s
// after the dialog, a request whose first byte came before then was
// refused as busy the moment it waited for the lock at all. Here such a
// request (its head sent before the dialog, its last byte once the bound
// has passed) is made whole while the test holds the lock for a second:
// it waits for the lock and is served.
TEST_F(CDelegationLimitsTest, ADialogThatFailedToAppearLeavesTokenWorkNoLockBoundRunning) {
  constexpr ULONGLONG kBoundMs = 10000;
  constexpr int kPressureProcesses = 3;
  ASSERT_NO_FATAL_FAILURE(Restart(L"request=60000 dialog=aborted"));
  ConfigurationForTheLock();
  CRawConnection waiting;
  const std::uint32_t uWaitingProv = Acquire(waiting);
  ASSERT_NE(uWaitingProv, 0u);
  const auto draw = GenRandomRequest(uWaitingProv, 16);
  const std::span<const std::uint8_t> drawBytes = draw.Bytes();
  // Token work queued without a gap from before the dialog to the end: the
  // worker ends a spell when it has none.
  CChildProcess rgProcesses[kPressureProcesses];
  std::vector<std::unique_ptr<CRawConnection>> setup;
  CRandomPressure pressure;
  ASSERT_NO_FATAL_FAILURE(AddPressureProcesses(rgProcesses, &pressure, &setup));
  pressure.Start();
  ASSERT_TRUE(WaitFor([&] { return pressure.Replies() >= kPressureProcesses; }, 60000)) << "the others drew nothing";
  // A process without a PIN makes a container: the token asks for one.
  CChildProcess asker;
  ASSERT_TRUE(asker.Start());
  CRawConnection asking(asker.ProcessId());
  wire::CMessageWriter make(0x10);
  static constexpr char kContainer[] = "aborted-dialog-box";
  make.Buffer(kContainer, sizeof(kContainer));
  make.Dword(CRYPT_NEWKEYSET);
  // The draw's first byte before the dialog; its last once the bound has
  // passed.
  ASSERT_TRUE(waiting.Send(drawBytes.first(drawBytes.size() - 1)));
  const SReply asked = Exchange(asking, make, 60000);
  ASSERT_EQ(asked.uStatus, static_cast<std::uint32_t>(SCARD_W_CANCELLED_BY_USER)) << "no dialog was asked for";
  // Past the bound of a spell begun at the dialog's making.
  Sleep(static_cast<DWORD>(kBoundMs + 300));
  ASSERT_EQ(pressure.Refusals(), 0) << "the others' draws were refused";
  ASSERT_FALSE(Answered(waiting));
  {
    const CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    ASSERT_TRUE(waiting.Send(drawBytes.last(1)));
    // Rounds of the worker's housekeeping (every 200 ms): a refusal comes
    // meanwhile.
    Sleep(1000);
  }
  const SReply reply = Read(waiting, 0x50, 60000);
  EXPECT_EQ(reply.uStatus, 0u) << "answered busy though the lock was held elsewhere for a second";
  pressure.Stop();
  EXPECT_EQ(pressure.Refusals(), 0) << "the others' draws were refused";
  // On a connection of its own: a refusal closes the one it came on.
  CRawConnection release;
  EXPECT_EQ(Exchange(release, ReleaseRequest(uWaitingProv)).uStatus, 0u);
}

// A connection the server closes after it took in bytes of a request is
// answered as not run, which the client library sends again on a new
// connection: a first request, too, and one whose last bytes had not come.
// Here connections beyond their process's limit, each with a whole
// request, and a request's head waiting for a slot when its process
// ends. (Both were closed without a word: the client sends a request
// again after such a close only on a connection it kept, so a first call
// failed.)
TEST_F(CDelegationLimitsTest, AConnectionClosedWithARequestInItIsAnsweredAsNotRun) {
  {
    SCOPED_TRACE("beyond the process's limit");
    ASSERT_NO_FATAL_FAILURE(Restart(L"connections=1"));
    CChildProcess process;
    ASSERT_TRUE(process.Start());
    const auto release = ReleaseRequest(0);
    std::vector<std::unique_ptr<CRawConnection>> mine;
    for (int i = 0; i < 3; ++i) {
      mine.push_back(std::make_unique<CRawConnection>(process.ProcessId()));
      ASSERT_TRUE(mine.back()->Send(release.Bytes()));
    }
    int nServed = 0;
    int nNotRun = 0;
    for (auto& connection : mine) {
      const SReply reply = Read(*connection, wire::LoadWord(release.Bytes().data()), 15000);
      nServed += reply.uStatus == kInvalidParameter ? 1 : 0;
      nNotRun += reply.uStatus == wire::kNotRun ? 1 : 0;
    }
    EXPECT_EQ(nServed, 1);
    EXPECT_EQ(nNotRun, 2) << "connections closed unanswered";
  }
  {
    SCOPED_TRACE("a request's head waiting for a slot, its process ended");
    ASSERT_NO_FATAL_FAILURE(Restart(L"slots=1"));
    CRawConnection holder;
    ASSERT_NE(Acquire(holder), 0u);
    CChildProcess process;
    ASSERT_TRUE(process.Start());
    CRawConnection waiting(process.ProcessId());
    const auto request = GenRandomRequest(1, 16);
    ASSERT_TRUE(waiting.Send(request.Bytes().first(6)));
    Sleep(500);
    process.End();
    const SReply reply = Read(waiting, wire::LoadWord(request.Bytes().data()), 4000);
    EXPECT_EQ(reply.uStatus, wire::kNotRun);
  }
}

TEST_F(CDelegationLimitsTest, IdleConnectionIsClosedAndItsProcessKeepsItsObjects) {
  Restart(L"idle=1500");
  CRawConnection idle;
  const std::uint32_t uProv = Acquire(idle);
  ASSERT_NE(uProv, 0u);
  bool bClosed = false;
  idle.Reply("", 60000, &bClosed);
  EXPECT_TRUE(bClosed) << "an idle connection was kept";
  CRawConnection again;
  EXPECT_EQ(Exchange(again, GenRandomRequest(uProv, 8)).uStatus, 0u);
  EXPECT_EQ(Exchange(again, ReleaseRequest(uProv)).uStatus, 0u);
}

// A client that sends requests ahead and reads their large replies a byte
// a second loses its connection; another client is served meanwhile.
TEST_F(CDelegationLimitsTest, SlowReaderIsDroppedAndHoldsNobodyUp) {
  RestartWithoutToken(L"send=1000");
  CRawConnection slow;
  ASSERT_NO_FATAL_FAILURE(AskForLargeRepliesAhead(slow));
  std::atomic<bool> bStop = false;
  std::thread reader([&] {
    char ch = 0;
    while (!bStop && recv(slow.Socket(), &ch, 1, 0) == 1) Sleep(1000);
  });
  CRawConnection other;
  const SReply reply = Exchange(other, AcquireVerifyRequest(), 60000);
  EXPECT_EQ(reply.uStatus, 0u) << "another client was held up";
  EXPECT_EQ(Exchange(other, ReleaseRequest(reply.items.items[0].uValue)).uStatus, 0u);
  bStop = true;
  slow.Close();
  reader.join();
}

// Clients that read none of their replies, with a limit that would let
// them keep a reply waiting for ten minutes: their replies wait with their
// connections, and the worker goes on serving the others.
TEST_F(CDelegationLimitsTest, ClientsThatReadNoRepliesHoldNobodyUp) {
  RestartWithoutToken(L"send=600000");
  std::vector<std::unique_ptr<CRawConnection>> hostile;
  for (int i = 0; i < 4; ++i) {
    hostile.push_back(std::make_unique<CRawConnection>());
    ASSERT_NO_FATAL_FAILURE(AskForLargeRepliesAhead(*hostile.back()));
  }
  // Their replies fill what the connections buffer: the server's ends
  // hold bytes their clients have not taken.
  std::vector<SServerQueues> queues;
  ASSERT_TRUE(ReadServerQueues(&queues)) << "the host's connection table cannot be read";
  ASSERT_TRUE(WaitFor([&] { return RepliesBackedUp(hostile); }, 60000)) << "the replies never filled the buffers";
  CRawConnection honest;
  const ULONGLONG ullStart = GetTickCount64();
  const SReply reply = Exchange(honest, AcquireVerifyRequest(), 60000);
  ASSERT_EQ(reply.uStatus, 0u) << "another client was held up";
  EXPECT_EQ(Exchange(honest, GenRandomRequest(reply.items.items[0].uValue, 16)).uStatus, 0u);
  EXPECT_EQ(Exchange(honest, ReleaseRequest(reply.items.items[0].uValue)).uStatus, 0u);
  // A worker held by a client that reads nothing is held for the send
  // limit (600 s); a loaded machine serves these three in seconds.
  EXPECT_LT(GetTickCount64() - ullStart, 60000u);
  // Nothing of theirs was lost meanwhile: the first reply is there whole.
  for (auto& connection : hostile) {
    const SReply first = Read(*connection, 0x50);
    EXPECT_EQ(first.uId, 0x51u);
    EXPECT_EQ(first.uStatus, 0u);
    EXPECT_EQ(first.items.items[0].cb, wire::kMaxRandomRequestBytes);
  }
}

// A stop while replies wait for a client that reads none: the host ends
// cleanly.
TEST_F(CDelegationLimitsTest, StopDuringASlowSendEndsCleanly) {
  RestartWithoutToken(L"send=600000");
  std::vector<std::unique_ptr<CRawConnection>> slow;
  slow.push_back(std::make_unique<CRawConnection>());
  ASSERT_NO_FATAL_FAILURE(AskForLargeRepliesAhead(*slow.back()));
  // The replies fill what the connection buffers; then the send waits.
  std::vector<SServerQueues> queues;
  ASSERT_TRUE(ReadServerQueues(&queues)) << "the host's connection table cannot be read";
  ASSERT_TRUE(WaitFor([&] { return RepliesBackedUp(slow); }, 60000)) << "the replies never filled the buffer";
  EXPECT_EQ(s_pHost->Stop(), 0u) << "the host did not stop cleanly";
}

// Connections whose clients closed them before the server took them (they
// queued while every slot was taken and the listener was busy) take no
// slot and have nobody's connection closed for them: nothing in them can
// be answered. The look-ups are held by connections nobody announced (the
// host looks for their owners a while, then they are refused), so the
// closed ones are closed before the listener comes to admit them. Their
// clients close their
// sending side: to the server that is the close, and their owner stays
// known, so they would be admitted.
TEST_F(CDelegationServerTest, ConnectionsClosedBeforeTheyAreTakenLeaveEverySlotAlone) {
  // The state of the server's end of each connection to the delegation
  // port, by client port ("01" established, "08" closed by the client).
  const auto serverEnds = [] { return ReadServerEndStates(); };
  CChildProcess rgHolders[3];
  std::vector<std::unique_ptr<CRawConnection>> holders;
  for (int i = 0; i < 63; ++i) {
    if (i % 21 == 0) {
      ASSERT_TRUE(rgHolders[i / 21].Start());
    }
    holders.push_back(std::make_unique<CRawConnection>(rgHolders[i / 21].ProcessId()));
    ASSERT_EQ(Exchange(*holders.back(), ReleaseRequest(0)).uStatus, kInvalidParameter) << "holder " << i;
  }
  std::vector<std::unique_ptr<CRawConnection>> unknown;
  for (int i = 0; i < 4; ++i) {
    unknown.push_back(std::make_unique<CRawConnection>(GetCurrentProcessId(), false));
    ASSERT_TRUE(unknown.back()->Connected());
  }
  CChildProcess closer;
  ASSERT_TRUE(closer.Start());
  const auto request = ReleaseRequest(0);
  std::vector<std::unique_ptr<CRawConnection>> closed;
  for (int i = 0; i < 8; ++i) {
    closed.push_back(std::make_unique<CRawConnection>(closer.ProcessId()));
    ASSERT_TRUE(closed.back()->Send(request.Bytes().subspan(0, 4)));
    ASSERT_EQ(shutdown(closed.back()->Socket(), SD_SEND), 0);
  }
  const auto closedAt = [&](const std::map<WORD, std::string>& ends, auto pred) {
    return std::all_of(closed.begin(), closed.end(), [&](const auto& c) {
      const auto it = ends.find(LocalPort(c->Socket()));
      return pred(it == ends.end() ? std::string() : it->second);
    });
  };
  // Every close has reached the server's ends while the unannounced
  // connections before them are still being looked up.
  std::map<WORD, std::string> ends;
  ASSERT_TRUE(WaitFor(
      [&] {
        ends = serverEnds();
        return closedAt(ends, [](const std::string& str) { return str == "08"; });
      },
      30000))
      << "the closes never reached the server's ends";
  ASSERT_EQ(ends[LocalPort(unknown.back()->Socket())], "01")
      << "the listener came to the closed connections before their close (the machine stalled for seconds)";
  // The server lets go of them all, seconds later (once the listener is
  // past the unannounced connections). Each look reads the whole connection
  // table, milliseconds of this process's time: four looks a second, where
  // fifty were most of the case's processor time.
  const auto released = [](const std::string& str) { return str != "01" && str != "08"; };
  EXPECT_TRUE(WaitFor([&] { return closedAt(serverEnds(), released); }, 60000, 250))
      << "connections closed by their clients are still held";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const SReply reply = Exchange(*holders[i], ReleaseRequest(0));
    EXPECT_EQ(reply.uStatus, kInvalidParameter) << "holder " << i << " lost its slot to a closed connection";
    EXPECT_FALSE(reply.bClosed) << "holder " << i;
  }
  // A whole request that came before the close is still answered.
  CRawConnection last(closer.ProcessId());
  ASSERT_TRUE(last.Send(request.Bytes()));
  ASSERT_EQ(shutdown(last.Socket(), SD_SEND), 0);
  EXPECT_EQ(Read(last, 0x20).uStatus, kInvalidParameter) << "a request sent before the close went unanswered";
}

// Processes that keep connections open and send nothing cost the others
// nothing: 12 processes hold 72 such connections for the 63 slots, each
// connection opened again at once whenever the server closes it (as an
// attacker would). Once their first requests are answered none of them is
// closed for another that sent nothing; an honest process's call and a new
// process's first call are each served, with at most one of them closed
// for it, and nothing churns after.
TEST_F(CDelegationServerTest, IdleProcessesTakeNoSlotFromOneAnother) {
  constexpr int kProcesses = 12;
  constexpr int kPerProcess = 6;
  struct SIdler {
    DWORD dwPid = 0;
    std::unique_ptr<CRawConnection> connection;
    bool bAnswered = false;
  };
  CChildProcess rgProcesses[kProcesses];
  std::vector<SIdler> idlers;
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_TRUE(rgProcesses[i].Start());
    for (int j = 0; j < kPerProcess; ++j) idlers.push_back({rgProcesses[i].ProcessId(), nullptr, false});
  }
  // Each connection asks for a context once; one the server closes is
  // opened again at once and sends nothing more (the request again when
  // it was closed unanswered, as the client library does).
  std::atomic<int> nClosed = 0;
  std::atomic<int> nAnswered = 0;
  std::atomic<bool> bStop = false;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (SIdler& idler : idlers) {
      idler.connection = std::make_unique<CRawConnection>(idler.dwPid);
      idler.connection->Send(AcquireVerifyRequest().Bytes());
    }
    std::vector<CRawConnection*> connections(idlers.size());
    while (!bStop) {
      for (std::size_t i = 0; i < idlers.size(); ++i) connections[i] = idlers[i].connection.get();
      const std::vector<bool> answered = AnsweredOf(connections, 50);
      for (std::size_t i = 0; i < idlers.size(); ++i) {
        if (!answered[i]) continue;
        SIdler& idler = idlers[i];
        char rgb[0x1000];
        if (recv(idler.connection->Socket(), rgb, sizeof(rgb), 0) > 0) {
          if (!idler.bAnswered) ++nAnswered;
          idler.bAnswered = true;
          continue;
        }
        ++nClosed;
        idler.connection = std::make_unique<CRawConnection>(idler.dwPid);
        if (!idler.bAnswered) idler.connection->Send(AcquireVerifyRequest().Bytes());
      }
    }
  });
  const CStopThreadsAtExit stopper(bStop, threads, [&] { idlers.clear(); });
  ASSERT_TRUE(WaitFor([&] { return nAnswered == kProcesses * kPerProcess; }, 60000))
      << nAnswered << " of the idle connections had their context";
  // Settled: each connection closed for another's first request came back
  // with nothing to send (half a second without a close; with slots taken
  // from one another that never comes).
  int nSettled = nClosed;
  for (int i = 0; i < 10; ++i) {
    Sleep(500);
    if (nClosed == nSettled) break;
    nSettled = nClosed;
  }
  Sleep(1500);
  EXPECT_EQ(nClosed - nSettled, 0) << "connections that sent nothing took slots from one another";
  // An honest process calls on a new connection (its kept one was closed
  // as idle), and a new process makes its first call.
  CRawConnection honest;
  const SReply question = Exchange(honest, ReleaseRequest(0), 30000);
  EXPECT_EQ(question.uStatus, kInvalidParameter) << "the honest process's call went unanswered";
  CRawConnection newcomer(s_pServer->GetProcessId());
  const SReply first = Exchange(newcomer, AcquireVerifyRequest(), 30000);
  ASSERT_EQ(first.uStatus, 0u) << "the new process's first call went unanswered";
  EXPECT_EQ(Exchange(newcomer, ReleaseRequest(first.items.items[0].uValue)).uStatus, 0u);
  Sleep(500);
  EXPECT_LE(nClosed - nSettled, 2) << "more idle connections were closed than the two calls needed";
  std::printf("[ figures ] %d connections closed in all, %d after the idle ones settled\n", nClosed.load(),
              nClosed - nSettled);
}


// More connections than slots, at a scale the suite affords: three slots,
// and crowds of other processes' connections around an honest process
// that calls every so often and new processes that each make a first
// call. Every crowd connection a server closes connects again at once
// (and, if it was the idle kind, asks again). The honest calls go as the
// client library's do: a kept connection found closed before the call is
// replaced, and a request answered as not run is sent again on a new one.
// A call fails when the server closes its connection with its request
// unanswered (the request was dropped: the library sends it once more only
// on a kept connection, and a first call never), or when its tries take
// 20 s. (Twelve connections waited at most once: more one-connection
// processes asking than the places, and a first call, closed as not run
// each time it came, never got in.)
struct SCrowdCase {
  const char* pszName;
  int nProcesses;
  int nPerProcess;
  // Sends a question again as soon as one is answered; else asks for a
  // context once, and again only when its connection was closed.
  bool bBusy;
};

class CCrowdedSlotsTest : public CDelegationLimitsTest {
 protected:
  // One call as the client library makes it; true when it was answered,
  // false when its request was dropped.
  static bool Call(std::unique_ptr<CRawConnection>* pConnection, DWORD dwPid, const wire::CMessageWriter& request,
                   std::uint32_t uExpected) {
    for (const ULONGLONG ullEnd = GetTickCount64() + 20000; GetTickCount64() < ullEnd;) {
      if (*pConnection == nullptr || !(*pConnection)->Connected() || Answered(**pConnection)) {
        *pConnection = std::make_unique<CRawConnection>(dwPid);
      }
      const SReply reply = Exchange(**pConnection, request, 20000);
      if (reply.cbTotal >= 8 && reply.uStatus == wire::kNotRun) {
        pConnection->reset();
        Sleep(10);
        continue;
      }
      return reply.cbTotal >= 8 && reply.uStatus == uExpected;
    }
    return false;
  }
  // A crowd thread's loop: nPerProcess connections of each process, each
  // sending question again as soon as it is answered (counted in
  // *pnAnswered); one the server closes is dropped. bOneWait: the thread
  // waits on all of them at once; else it looks at each in turn, a
  // millisecond apart.
  static void RunCrowd(std::vector<std::unique_ptr<CRawConnection>>* pCrowd, const std::vector<CChildProcess>& processes,
                       int nPerProcess, const wire::CMessageWriter& question, std::atomic<int>* pnAnswered,
                       const std::atomic<bool>& bStop, bool bOneWait) {
    std::vector<std::unique_ptr<CRawConnection>>& crowd = *pCrowd;
    for (const CChildProcess& process : processes) {
      for (int j = 0; j < nPerProcess; ++j) {
        crowd.push_back(std::make_unique<CRawConnection>(process.ProcessId()));
        crowd.back()->Send(question.Bytes());
      }
    }
    std::vector<CRawConnection*> connections(crowd.size());
    while (!bStop) {
      std::vector<bool> answered(crowd.size(), false);
      if (bOneWait) {
        for (std::size_t k = 0; k < crowd.size(); ++k) connections[k] = crowd[k].get();
        answered = AnsweredOf(connections, 50);
      } else {
        for (std::size_t k = 0; k < crowd.size(); ++k) answered[k] = crowd[k] != nullptr && Answered(*crowd[k]);
      }
      for (std::size_t k = 0; k < crowd.size(); ++k) {
        if (!answered[k]) continue;
        char rgb[0x1000];
        if (recv(crowd[k]->Socket(), rgb, sizeof(rgb), 0) <= 0) {
          crowd[k].reset();
          continue;
        }
        ++*pnAnswered;
        crowd[k]->Send(question.Bytes());
      }
      if (!bOneWait) Sleep(1);
    }
  }
};

TEST_F(CCrowdedSlotsTest, ConnectionsBeyondTheSlotsFailNoHonestCallNorAFirstOne) {
  const SCrowdCase cases[] = {
      {"busy processes, a connection each", 6, 1, true},
      {"cheap questions on more connections than may wait", 4, 8, true},
      {"idle processes that ask again when closed", 12, 1, false},
      {"more processes asking on one connection each than slots and four a slot", 20, 1, true},
  };
  for (const SCrowdCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    ASSERT_NO_FATAL_FAILURE(Restart(L"slots=3"));
    std::vector<CChildProcess> processes(static_cast<std::size_t>(c.nProcesses));
    for (CChildProcess& process : processes) ASSERT_TRUE(process.Start());
    CChildProcess newcomers[3];
    for (CChildProcess& process : newcomers) ASSERT_TRUE(process.Start());
    struct SMember {
      DWORD dwPid = 0;
      std::unique_ptr<CRawConnection> connection;
    };
    std::vector<SMember> crowd;
    for (const CChildProcess& process : processes) {
      for (int j = 0; j < c.nPerProcess; ++j) crowd.push_back({process.ProcessId(), nullptr});
    }
    const auto question = ReleaseRequest(0);
    const auto acquire = AcquireVerifyRequest();
    const std::span<const std::uint8_t> ask = c.bBusy ? question.Bytes() : acquire.Bytes();
    std::atomic<int> nAnswered = 0;
    std::atomic<int> nClosed = 0;
    std::atomic<bool> bStop = false;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (SMember& member : crowd) {
        member.connection = std::make_unique<CRawConnection>(member.dwPid);
        member.connection->Send(ask);
      }
      std::vector<CRawConnection*> connections(crowd.size());
      while (!bStop) {
        for (std::size_t i = 0; i < crowd.size(); ++i) connections[i] = crowd[i].connection.get();
        const std::vector<bool> answered = AnsweredOf(connections, 50);
        for (std::size_t i = 0; i < crowd.size(); ++i) {
          if (!answered[i]) continue;
          SMember& member = crowd[i];
          char rgb[0x1000];
          if (recv(member.connection->Socket(), rgb, sizeof(rgb), 0) > 0) {
            ++nAnswered;
            if (c.bBusy) member.connection->Send(ask);
            continue;
          }
          ++nClosed;
          member.connection = std::make_unique<CRawConnection>(member.dwPid);
          member.connection->Send(ask);
        }
      }
    });
    const CStopThreadsAtExit stopper(bStop, threads, [&] { crowd.clear(); });
    ASSERT_TRUE(WaitFor([&] { return nAnswered >= static_cast<int>(crowd.size()); }, 30000))
        << nAnswered << " answers to the crowd";
    std::unique_ptr<CRawConnection> honest;
    int nCalls = 0;
    int nFailed = 0;
    int nFirstFailed = 0;
    // A number of calls, not a spell of time: a loaded machine makes fewer
    // calls in a spell, and the case needs enough of them, and every
    // newcomer's first call, to judge.
    constexpr int kHonestCalls = 30;
    for (; nCalls < kHonestCalls; ++nCalls) {
      nFailed += !Call(&honest, GetCurrentProcessId(), question, kInvalidParameter);
      if (nCalls % 10 == 5 && nCalls / 10 < static_cast<int>(std::size(newcomers))) {
        std::unique_ptr<CRawConnection> first;
        nFirstFailed += !Call(&first, newcomers[nCalls / 10].ProcessId(), acquire, 0);
      }
      Sleep(50);
    }
    EXPECT_EQ(nFailed, 0) << "of " << nCalls << " honest calls";
    EXPECT_EQ(nFirstFailed, 0) << "of 3 new processes' first calls";
    std::printf("[ figures ] %s: %d honest calls, %d failed; %d first calls failed; %d crowd closes\n", c.pszName,
                nCalls, nFailed, nFirstFailed, nClosed.load());
  }
}

// A process that calls on its one connection, call after call, among busy
// processes whose connections outnumber the slots: each call waits for at
// most the turns of the bound, TurnsAhead(N) = N + 2 (RequestDispatch.h),
// counted as the busy processes' answers between its request and its
// reply. Every other call draws random bytes from the token, as a signer's
// steps need it. Its connection, with nothing ready just after each
// answer, used to leave its slot then, and each call waited for a slot
// behind the busy processes' claims and then for its turn.
TEST_F(CCrowdedSlotsTest, ACallerOnItsOneConnectionWaitsOnlyItsTurns) {
  struct SCase {
    int nBusy;
    int nPerProcess;
  };
  constexpr int kCalls = 40;
  for (const SCase c : {SCase{6, 2}}) {
    SCOPED_TRACE(testing::Message() << c.nBusy << " processes of " << c.nPerProcess << " connections");
    ASSERT_NO_FATAL_FAILURE(Restart(L"slots=3"));
    std::vector<CChildProcess> processes(static_cast<std::size_t>(c.nBusy));
    for (CChildProcess& process : processes) ASSERT_TRUE(process.Start());
    std::vector<std::unique_ptr<CRawConnection>> crowd;
    const auto question = ReleaseRequest(0);
    std::atomic<int> nAnswered = 0;
    std::atomic<bool> bStop = false;
    std::vector<std::thread> threads;
    // Looked at in turn: answered at once (AnsweredOf), the crowd asked
    // more often and the case cost twice the processor time.
    threads.emplace_back([&] { RunCrowd(&crowd, processes, c.nPerProcess, question, &nAnswered, bStop, false); });
    const CStopThreadsAtExit stopper(bStop, threads, [&] { crowd.clear(); });
    ASSERT_TRUE(WaitFor([&] { return nAnswered >= 4 * c.nBusy * c.nPerProcess; }, 30000)) << nAnswered << " answers";
    CRawConnection caller(GetCurrentProcessId());
    const std::uint32_t uProv = Acquire(caller);
    ASSERT_NE(uProv, 0u);
    // It asks no more than each busy process: its next call once each
    // could have had a turn. (Calling as fast as answered, it asks more
    // than each, and may wait behind them, as a process above its share
    // does.)
    const auto pause = [&] {
      const int nAfter = nAnswered;
      WaitFor([&] { return nAnswered - nAfter >= c.nBusy; }, 5000);
    };
    pause();
    int nWorst = 0;
    int nOver = 0;
    for (int i = 0; i < kCalls; ++i) {
      const int nBefore = nAnswered;
      if (i % 2 == 0) {
        ASSERT_EQ(Exchange(caller, question, 20000).uStatus, kInvalidParameter) << "call " << i;
      } else {
        ASSERT_EQ(Exchange(caller, GenRandomRequest(uProv, 16), 20000).uStatus, 0u) << "call " << i;
      }
      const int nWaited = nAnswered - nBefore;
      nWorst = std::max(nWorst, nWaited);
      // Answers that came before the request may be counted after it (the
      // crowd's reader polls): one a crowd connection at most, beyond the
      // bound.
      nOver += nWaited > c.nBusy + 2 + c.nBusy * c.nPerProcess ? 1 : 0;
      pause();
    }
    std::printf("[ figures ] %d calls on one connection among %d busy processes of %d connections: at most %d of"
                " their answers during one, %d calls over the bound of %d turns\n",
                kCalls, c.nBusy, c.nPerProcess, nWorst, nOver, c.nBusy + 2);
    EXPECT_EQ(nOver, 0) << "calls that waited for more turns than the bound";
  }
}

// A slot whose connection is in the middle of a large random draw gives
// way to a claim between two of the draw's turns, and the draw goes on
// where it stopped once its connection has a slot again. Two slots, each
// holding the connection of a process that draws the most bytes a request
// may ask for, one request after another; a question on a new connection
// claims a slot again and again. It waits for a turn, not for a draw to
// end: most questions are answered before either draw in progress is.
// Every draw comes back whole. (A slot in turns never gave way: among 100
// processes drawing so, a slot changed hands only as a draw ended, about
// three a second, and an honest call waiting for one waited 36 s.)
TEST_F(CCrowdedSlotsTest, ADrawGivesWayBetweenItsTurnsAndGoesOnWhole) {
  constexpr int kQuestions = 20;
  ASSERT_NO_FATAL_FAILURE(Restart(L"slots=2"));
  // Two processes: one busy process alone is the mean of the busy, and
  // never asks more than it.
  CChildProcess drawers[2];
  std::unique_ptr<CRawConnection> drawing[2];
  std::uint32_t rguProv[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(drawers[i].Start());
    drawing[i] = std::make_unique<CRawConnection>(drawers[i].ProcessId());
    rguProv[i] = Acquire(*drawing[i]);
    ASSERT_NE(rguProv[i], 0u);
  }
  std::atomic<int> nDraws = 0;
  std::atomic<int> nBad = 0;
  std::atomic<bool> bStop = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, p = drawing[i].get(), draw = GenRandomRequest(rguProv[i], wire::kMaxRandomRequestBytes)] {
      while (!bStop) {
        const SReply reply = Exchange(*p, draw, 30000);
        const bool bWhole = reply.cbTotal >= 8 && reply.uStatus == 0 && reply.items.items[0].bPresent &&
                            reply.items.items[0].cb == wire::kMaxRandomRequestBytes;
        nBad += bWhole ? 0 : 1;
        ++nDraws;
        if (!bWhole) break;
      }
    });
  }
  const CStopThreadsAtExit stopper(bStop, threads, [&] {
    for (auto& connection : drawing) connection.reset();
  });
  ASSERT_TRUE(WaitFor([&] { return nDraws >= 4; }, 30000)) << nDraws << " draws";
  const auto question = ReleaseRequest(0);
  int nAfterADraw = 0;
  for (int i = 0; i < kQuestions; ++i) {
    // Long enough for the draw that took the last question's slot back to
    // be under way again: both slots in the middle of a draw.
    Sleep(250);
    CRawConnection asker(GetCurrentProcessId());
    const int nBefore = nDraws;
    ASSERT_EQ(Exchange(asker, question, 20000).uStatus, kInvalidParameter) << "question " << i;
    nAfterADraw += nDraws > nBefore ? 1 : 0;
  }
  bStop = true;
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  std::printf("[ figures ] %d questions among draws in both slots: %d answered only after a draw ended; %d draws,"
              " %d not whole\n",
              kQuestions, nAfterADraw, nDraws.load(), nBad.load());
  EXPECT_EQ(nBad, 0) << "draws that did not come back whole";
  // A question that comes as a draw has a turn or two left may wait for it
  // anyway: 0 or 1 of 20 did in five runs, 19 of 20 on the old rule.
  EXPECT_LT(nAfterADraw, kQuestions * 3 / 4) << "questions that waited for a draw to end";
}

// Connections are looked up while the listener goes on: a process whose
// kept connection waits parked is served while other connections' owners
// are read. Here the test host's resolver stands for a slow read: it
// waits 2 s for the announcement of a connection that never makes one
// (the system's table took 2-7 s a read under load, while processes of the
// prefix ended). A first such connection holds the look-ups while twelve
// more queue behind it, and all twelve are then looked up together (24 s).
// Meanwhile an honest process calls every so often on its kept connection,
// which leaves its slot between calls to busy processes' claims. (Read on
// the listener, the look-ups held every parked call until they were done,
// and a call waited them out.)
TEST_F(CCrowdedSlotsTest, ParkedCallsAreServedWhileConnectionsAreLookedUp) {
  constexpr int kBusy = 4;
  constexpr int kUnknown = 12;
  ASSERT_NO_FATAL_FAILURE(Restart(L"slots=3"));
  std::vector<CChildProcess> processes(kBusy);
  for (CChildProcess& process : processes) ASSERT_TRUE(process.Start());
  std::vector<std::unique_ptr<CRawConnection>> crowd;
  const auto question = ReleaseRequest(0);
  std::atomic<int> nAnswered = 0;
  std::atomic<bool> bStop = false;
  std::vector<std::thread> threads;
  threads.emplace_back([&] { RunCrowd(&crowd, processes, 1, question, &nAnswered, bStop, true); });
  const CStopThreadsAtExit stopper(bStop, threads, [&] { crowd.clear(); });
  ASSERT_TRUE(WaitFor([&] { return nAnswered >= 4 * kBusy; }, 30000)) << nAnswered << " answers";
  // The honest connection is admitted, and then left idle long enough to
  // leave its slot for a busy process's claim (a look at the claims every
  // kReclaimRetryMs, once it was answered kJustAnsweredMs ago).
  std::unique_ptr<CRawConnection> honest;
  ASSERT_TRUE(Call(&honest, GetCurrentProcessId(), question, kInvalidParameter));
  Sleep(2000);
  // Unannounced: each is refused once looked up, and its close says so.
  std::vector<std::unique_ptr<CRawConnection>> unknown;
  unknown.push_back(std::make_unique<CRawConnection>(GetCurrentProcessId(), false));
  Sleep(200);
  for (int i = 0; i < kUnknown; ++i) unknown.push_back(std::make_unique<CRawConnection>(GetCurrentProcessId(), false));
  const auto lookedUp = [&] {
    return std::all_of(unknown.begin(), unknown.end(), [](const auto& c) { return Answered(*c); });
  };
  int nCalls = 0;
  int nFailed = 0;
  // A pause longer than a connection keeps its slot after an answer: each
  // call finds it parked again.
  for (const ULONGLONG ullEnd = GetTickCount64() + 180000; !lookedUp() && GetTickCount64() < ullEnd; ++nCalls) {
    Sleep(700);
    nFailed += !Call(&honest, GetCurrentProcessId(), question, kInvalidParameter);
  }
  std::printf("[ figures ] %d honest calls while %d connections were looked up, %d failed\n", nCalls, kUnknown + 1,
              nFailed);
  EXPECT_TRUE(lookedUp()) << "the unannounced connections were never refused";
  EXPECT_EQ(nFailed, 0) << "of " << nCalls << " honest calls";
}

// What the server's host costs in system calls (HostCpu.h: its reads and
// writes, two for each request to Wine's server) must not grow with the
// processes it watches while nothing is asked. (A look at every watched
// process five times a second made the manager's calls grow with the
// processes that hold objects in it; bench_delegation counts the calls
// per turn served among busy processes.)
class CServerCallsTest : public CDelegationLimitsTest {
 protected:
  // The host's reads and writes since the sample before (process by
  // process: a host that ended in between counts nothing).
  static std::uint64_t HostCallsSince(const CHostCpu& cpu, const SHostCalls& before) {
    const SHostCalls calls = cpu.Calls(EHostProcess::Manager) - before;
    return calls.ullReads + calls.ullWrites;
  }
};

TEST_F(CServerCallsTest, WatchedProcessesCostNoCallsWhileNothingIsAsked) {
  const CHostCpu cpu;
  ASSERT_TRUE(cpu.Found()) << "the prefix's processes were not found under Z:\\proc";
  // Processes that each hold a verify context (so the server watches
  // them) and ask nothing: the host's calls over a spell, with few of them
  // and with many.
  constexpr DWORD kSpellMs = 2000;
  struct SCase {
    int nProcesses;
    std::uint64_t ullCalls;
  };
  SCase cases[] = {{2, 0}, {12, 0}};
  std::vector<std::unique_ptr<CChildProcess>> processes;
  for (SCase& c : cases) {
    while (static_cast<int>(processes.size()) < c.nProcesses) {
      processes.push_back(std::make_unique<CChildProcess>());
      ASSERT_TRUE(processes.back()->Start());
      CRawConnection connection(processes.back()->ProcessId());
      ASSERT_NE(Acquire(connection), 0u);
    }
    // The processes kept for their objects. The fewest calls of three
    // spells: work left over from the connections' closes (on a loaded
    // machine, taken in late) falls in one spell, not in all three.
    c.ullCalls = ~0ull;
    for (int nSpell = 0; nSpell < 3; ++nSpell) {
      const SHostCalls before = cpu.Calls(EHostProcess::Manager);
      Sleep(kSpellMs);
      c.ullCalls = std::min(c.ullCalls, HostCallsSince(cpu, before));
    }
  }
  const double dPerProcessSecond = static_cast<double>(cases[1].ullCalls - std::min(cases[1].ullCalls, cases[0].ullCalls)) /
                                   (cases[1].nProcesses - cases[0].nProcesses) / (kSpellMs / 1000.0);
  std::printf("[ figures ] the host's system calls in %.0f s without requests: %llu watching %d processes, %llu"
              " watching %d; %.2f a second for each one more\n",
              kSpellMs / 1000.0, static_cast<unsigned long long>(cases[0].ullCalls), cases[0].nProcesses,
              static_cast<unsigned long long>(cases[1].ullCalls), cases[1].nProcesses, dPerProcessSecond);
  EXPECT_LT(dPerProcessSecond, 1.0) << "the server looks at every watched process at every round";
}

}  // namespace
}  // namespace zimo::test
