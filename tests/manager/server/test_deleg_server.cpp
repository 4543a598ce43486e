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
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "DelegationTestKit.h"
#include "HostProcess.h"

namespace zimo::test {
namespace {
namespace wire = zimo::csp::wire;

constexpr std::uint32_t kInvalidParameter = 87;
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
  static wire::CMessageWriter AcquireVerifyContext() {
    wire::CMessageWriter request(0x10);
    request.Buffer(nullptr, 0);
    request.Dword(CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    return request;
  }
  static std::uint32_t Acquire(CRawConnection& connection) {
    const SReply reply = Exchange(connection, AcquireVerifyContext());
    EXPECT_EQ(reply.uStatus, 0u);
    return reply.items.items[0].uValue;
  }
  static wire::CMessageWriter Release(std::uint32_t uProv) {
    wire::CMessageWriter request(0x20);
    request.Dword(uProv);
    request.Dword(0);
    return request;
  }
  static wire::CMessageWriter GenRandom(std::uint32_t uProv, std::uint32_t cb) {
    wire::CMessageWriter request(0x50);
    request.Dword(uProv);
    request.Dword(cb);
    return request;
  }

  // A new container of this connection with a signature key pair on the
  // token: the context and the key.
  static std::pair<std::uint32_t, std::uint32_t> NewKeyPair(CRawConnection& connection, const char* pszName) {
    const std::uint32_t uEph = Acquire(connection);
    wire::CMessageWriter pin(0x30);
    pin.Dword(uEph);
    pin.Dword(82);
    pin.Buffer(kUserPin, sizeof(kUserPin));
    pin.Dword(0);
    EXPECT_EQ(Exchange(connection, pin).uStatus, 0u);
    wire::CMessageWriter acquire(0x10);
    acquire.Buffer(pszName, static_cast<std::uint32_t>(std::strlen(pszName) + 1));
    acquire.Dword(CRYPT_NEWKEYSET | CRYPT_SILENT);
    SReply reply = Exchange(connection, acquire, 60000);
    EXPECT_EQ(reply.uStatus, 0u);
    const std::uint32_t uProv = reply.items.items[0].uValue;
    wire::CMessageWriter genKey(0x60);
    genKey.Dword(uProv);
    genKey.Dword(AT_SIGNATURE);
    genKey.Dword(2048u << 16);
    reply = Exchange(connection, genKey, 60000);
    EXPECT_EQ(reply.uStatus, 0u);
    EXPECT_EQ(Exchange(connection, Release(uEph)).uStatus, 0u);
    return {uProv, reply.items.items[0].uValue};
  }
  static void DeleteContainer(CRawConnection& connection, const char* pszName) {
    wire::CMessageWriter remove(0x10);
    remove.Buffer(pszName, static_cast<std::uint32_t>(std::strlen(pszName) + 1));
    remove.Dword(CRYPT_DELETEKEYSET | CRYPT_SILENT);
    EXPECT_EQ(Exchange(connection, remove, 60000).uStatus, 0u);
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

TEST_F(CDelegationServerTest, ReleaseOfAnUnknownHandleIsAnsweredWithItsCodeByteForByte) {
  CRawConnection connection;
  ASSERT_TRUE(connection.Connected());
  const SReply reply = Exchange(connection, Release(0x00ABCDEF));
  EXPECT_EQ(reply.bytes, (std::vector<std::uint8_t>{0x21, 0, 0, 0, 0x57, 0, 0, 0}));
}

TEST_F(CDelegationServerTest, ContextRandomSizeQueryAndReleaseTwice) {
  CRawConnection connection;
  const std::uint32_t uProv = Acquire(connection);
  ASSERT_NE(uProv, 0u);
  SReply reply = Exchange(connection, GenRandom(uProv, 16));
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

  EXPECT_EQ(Exchange(connection, Release(uProv)).uStatus, 0u);
  reply = Exchange(connection, Release(uProv));
  EXPECT_EQ(reply.uStatus, kInvalidParameter);
  EXPECT_FALSE(reply.bClosed);
  EXPECT_EQ(Exchange(connection, GenRandom(uProv, 4)).uStatus, kInvalidParameter);
}

// Another process that keeps the device lock (a hostile one, or a long
// token operation of a program in direct mode) costs a request at most the
// server's bound (10 s): it is answered as a device that stayed busy
// (SCARD_E_TIMEOUT) and its connection closed, and the next request is
// served as soon as the lock is free.
TEST_F(CDelegationServerTest, ALockKeptElsewhereGetsABusyAnswerWithinTheBound) {
  constexpr ULONGLONG kBoundMs = 10000;
  ResetConfiguration();
  InitializeConfiguration(nullptr);
  CRawConnection connection;
  ASSERT_TRUE(connection.Connected());
  {
    const CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    const ULONGLONG ullSent = GetTickCount64();
    const SReply reply = Exchange(connection, AcquireVerifyContext(), static_cast<DWORD>(kBoundMs * 2));
    const ULONGLONG ullWaited = GetTickCount64() - ullSent;
    EXPECT_EQ(reply.uId, 0x11u);
    EXPECT_EQ(reply.uStatus, static_cast<std::uint32_t>(SCARD_E_TIMEOUT)) << "no busy answer in " << ullWaited << " ms";
    EXPECT_GE(ullWaited + 100, kBoundMs) << "answered busy before the bound";
    EXPECT_LT(ullWaited, kBoundMs + 5000);
    EXPECT_TRUE(ClosedAfter(connection, reply));
  }
  CRawConnection next;
  const std::uint32_t uProv = Acquire(next);
  EXPECT_NE(uProv, 0u);
  EXPECT_EQ(Exchange(next, Release(uProv)).uStatus, 0u);
}

TEST_F(CDelegationServerTest, RequestSplitByteByByteIsServedWhole) {
  CRawConnection connection;
  const std::uint32_t uProv = Acquire(connection);
  const auto request = GenRandom(uProv, 32);
  for (const std::uint8_t by : request.Bytes()) {
    ASSERT_TRUE(connection.Send(std::span(&by, 1)));
    Sleep(2);
  }
  const SReply reply = Read(connection, 0x50);
  EXPECT_EQ(reply.uStatus, 0u);
  EXPECT_EQ(reply.items.items[0].cb, 32u);
  EXPECT_EQ(Exchange(connection, Release(uProv)).uStatus, 0u);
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
    const auto second = GenRandom(uProv, 8);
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
  EXPECT_EQ(Exchange(connection, Release(uProv)).uStatus, 0u);
}

TEST_F(CDelegationServerTest, StalledClientHoldsNobodyUpAndIsTimedOut) {
  CRawConnection stalled;
  const std::uint8_t rgHead[] = {0x50, 0, 0, 0};
  ASSERT_TRUE(stalled.Send(rgHead));
  // Another client goes on meanwhile, quickly.
  CRawConnection other;
  const ULONGLONG ullStart = GetTickCount64();
  const std::uint32_t uProv = Acquire(other);
  EXPECT_EQ(Exchange(other, GenRandom(uProv, 8)).uStatus, 0u);
  EXPECT_LT(GetTickCount64() - ullStart, 3000u);
  EXPECT_EQ(Exchange(other, Release(uProv)).uStatus, 0u);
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
    const auto request = GenRandom(0x1234, 16);
    ASSERT_TRUE(gone.Send(request.Bytes().subspan(0, 10)));
    gone.Close();
  }
  // The others are served at once, and the slots came back.
  CRawConnection other;
  const std::uint32_t uProv = Acquire(other);
  EXPECT_EQ(Exchange(other, GenRandom(uProv, 8)).uStatus, 0u);
  EXPECT_EQ(Exchange(other, Release(uProv)).uStatus, 0u);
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
  EXPECT_EQ(Exchange(connection, Release(uProv)).uStatus, 0u);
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
  EXPECT_EQ(Exchange(connection, Release(uProv)).uStatus, 0u);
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
  SReply reply = Exchange(connection, GenRandom(uProv, 0x7FFFFFFF));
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
  EXPECT_EQ(Exchange(connection, Release(uProv)).uStatus, 0u);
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
  EXPECT_EQ(Exchange(connection, Release(uProv)).uStatus, 0u);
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
  SReply reply = Exchange(hostile, GenRandom(uProv, 0xF0000), 30000);
  EXPECT_EQ(reply.uStatus, 0x80090004u) << "a megabyte drawn in one request";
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
    const auto piece = GenRandom(uProv, wire::kMaxRandomRequestBytes);
    ahead.insert(ahead.end(), piece.Bytes().begin(), piece.Bytes().end());
    const auto mark = AcquireVerifyContext();
    ahead.insert(ahead.end(), mark.Bytes().begin(), mark.Bytes().end());
  }
  ASSERT_TRUE(hostile.Send(ahead));
  ullStart = GetTickCount64();
  const SReply honestReply = Exchange(honest, AcquireVerifyContext(), 60000);
  const ULONGLONG ullHonest = GetTickCount64() - ullStart;
  ASSERT_EQ(honestReply.uStatus, 0u);
  const std::uint32_t uHonestMark = honestReply.items.items[0].uValue;
  EXPECT_LT(ullHonest, 20000u);
  // Done before the pieces are read, which on a slow machine takes longer
  // than a connection may stay idle.
  EXPECT_EQ(Exchange(honest, Release(uHonestMark)).uStatus, 0u);
  EXPECT_EQ(Exchange(honest, Release(uHonest)).uStatus, 0u);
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
  for (const std::uint32_t u : marks) EXPECT_EQ(Exchange(hostile, Release(u)).uStatus, 0u);
  EXPECT_EQ(Exchange(hostile, Release(uProv)).uStatus, 0u);
}

TEST_F(CDelegationServerTest, AnotherProcesssHandleIsRefused) {
  CRawConnection mine;
  const std::uint32_t uProv = Acquire(mine);
  ASSERT_NE(uProv, 0u);
  // A connection of another process of the same user (the token server).
  CRawConnection theirs(s_pServer->GetProcessId());
  EXPECT_EQ(Exchange(theirs, GenRandom(uProv, 8)).uStatus, kInvalidParameter);
  EXPECT_EQ(Exchange(theirs, Release(uProv)).uStatus, kInvalidParameter);
  // Still the owner's, on a second connection of the owner too.
  CRawConnection mineAgain;
  EXPECT_EQ(Exchange(mineAgain, GenRandom(uProv, 8)).uStatus, 0u);
  EXPECT_EQ(Exchange(mineAgain, Release(uProv)).uStatus, 0u);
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
    connection.Send(AcquireVerifyContext().Bytes());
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
  EXPECT_EQ(Exchange(later, GenRandom(uProv, 8)).uStatus, 0u) << "the context went with its connection";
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
      ASSERT_TRUE(connection->Send(Release(0).Bytes()));
      const SReply reply = Read(*connection, 0x20, 15000);
      if (reply.uStatus == kInvalidParameter) {
        ++nServed;
      } else {
        EXPECT_TRUE(reply.bClosed);
        EXPECT_EQ(reply.cbTotal, 0u);
      }
    }
    EXPECT_EQ(nServed, 24);
    // Another process, all of these still open and idle.
    CRawConnection theirs(s_pServer->GetProcessId());
    EXPECT_EQ(Exchange(theirs, Release(0)).uStatus, kInvalidParameter);
  }
}

// Three processes of the user hold every slot with idle connections (each
// below its own limit): a fourth process is served at once, in the slot of
// the connection idle longest; the others stay.
TEST_F(CDelegationServerTest, SlotsHeldIdleAreReclaimedForAnotherProcess) {
  CChildProcess rgProcesses[3];
  for (CChildProcess& process : rgProcesses) ASSERT_TRUE(process.Start());
  std::vector<std::unique_ptr<CRawConnection>> clients;
  for (int i = 0; i < 63; ++i) {
    clients.push_back(std::make_unique<CRawConnection>(rgProcesses[i / 24].ProcessId()));
    ASSERT_TRUE(clients.back()->Connected());
    ASSERT_EQ(Exchange(*clients.back(), Release(0)).uStatus, kInvalidParameter) << "client " << i;
  }
  CRawConnection newcomer;
  ASSERT_TRUE(newcomer.Connected());
  const ULONGLONG ullStart = GetTickCount64();
  const SReply reply = Exchange(newcomer, AcquireVerifyContext(), 30000);
  const ULONGLONG ullWaited = GetTickCount64() - ullStart;
  ASSERT_EQ(reply.uStatus, 0u) << "no slot for a new process";
  EXPECT_LT(ullWaited, 10000u);
  EXPECT_EQ(Exchange(newcomer, Release(reply.items.items[0].uValue)).uStatus, 0u);
  // The oldest connection went; the rest are served as before.
  bool bClosed = false;
  clients.front()->Reply("", 10000, &bClosed);
  EXPECT_TRUE(bClosed) << "the connection idle longest was kept";
  for (std::size_t i = 1; i < clients.size(); i += 31) {
    EXPECT_EQ(Exchange(*clients[i], Release(0)).uStatus, kInvalidParameter) << "client " << i;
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
    ASSERT_TRUE(client->Send(Release(0).Bytes()));
    next = std::make_unique<CRawConnection>(rgPids[(i + 1) % 2], true, false, false);
    ASSERT_EQ(Read(*client, 0x20, 5000).uStatus, kInvalidParameter) << "client " << i;
    previous = std::move(client);
  }
}

// Service goes round the client processes, not their connections: two
// processes with 21 connections each, every one with a request in, and a
// third with one. The requests all come while the device lock is held
// elsewhere, so that all wait together; once it is free, the third
// process's request is served within the first round, after at most one
// request of each other process (the object ids tell the order served).
TEST_F(CDelegationServerTest, RequestsAreServedInTurnByProcessNotByConnection) {
  constexpr int kPerProcess = 21;
  ConfigurationForTheLock();
  CChildProcess rgProcesses[2];
  std::vector<std::unique_ptr<CRawConnection>> many;
  for (int i = 0; i < 2 * kPerProcess; ++i) {
    if (i % kPerProcess == 0) {
      ASSERT_TRUE(rgProcesses[i / kPerProcess].Start());
    }
    many.push_back(std::make_unique<CRawConnection>(rgProcesses[i / kPerProcess].ProcessId()));
    ASSERT_EQ(Exchange(*many.back(), Release(0)).uStatus, kInvalidParameter) << "connection " << i;
  }
  CRawConnection single;
  ASSERT_EQ(Exchange(single, Release(0)).uStatus, kInvalidParameter);
  ULONGLONG ullReleased = 0;
  {
    const CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    for (auto& connection : many) ASSERT_TRUE(connection->Send(AcquireVerifyContext().Bytes()));
    ASSERT_TRUE(single.Send(AcquireVerifyContext().Bytes()));
    // Everything is in when the lock comes free. (A server that does not
    // read while the lock is held elsewhere reads it all afterwards.)
    WaitFor([] { return NothingUnread(); }, 5000);
    ullReleased = GetTickCount64();
  }
  const SReply reply = Read(single, 0x10, 60000);
  const ULONGLONG ullServed = GetTickCount64() - ullReleased;
  ASSERT_EQ(reply.uStatus, 0u);
  const std::uint32_t uSingle = reply.items.items[0].uValue;
  int nBefore = 0;
  for (auto& connection : many) {
    const SReply theirs = Read(*connection, 0x10, 60000);
    ASSERT_EQ(theirs.uStatus, 0u);
    if (theirs.items.items[0].uValue < uSingle) ++nBefore;
  }
  EXPECT_LE(nBefore, 2) << nBefore << " requests of the other processes were served first (" << ullServed << " ms)";
  std::printf("[ figures ] one process among two of %d connections each: served after %d of theirs, %llu ms\n",
              kPerProcess, nBefore, static_cast<unsigned long long>(ullServed));
  EXPECT_EQ(Exchange(single, Release(uSingle)).uStatus, 0u);
}

// Processes that keep a request coming on every slot (the rest of one and
// the head of the next, every second, each request whole well within its
// time) hold no slot for ever: the process holding the most slots gives one
// up for another process, and the connection of a process that holds one
// slot is never the one closed.
TEST_F(CDelegationServerTest, RequestsKeptComingOnEverySlotGiveWayToAnotherProcess) {
  constexpr int kPerProcess = 21;
  CRawConnection honest;
  ASSERT_EQ(Exchange(honest, Release(0)).uStatus, kInvalidParameter);
  CChildProcess rgProcesses[3];
  std::vector<std::unique_ptr<CRawConnection>> hoarders;
  const auto request = Release(0);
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
    const SReply reply = Exchange(honest, Release(0), 30000);
    ASSERT_EQ(reply.uStatus, kInvalidParameter) << "call " << nCalls;
    ASSERT_FALSE(reply.bClosed) << "call " << nCalls;
    Sleep(100);
  }
  // A process that has no connection yet gets a slot.
  CRawConnection newcomer(s_pServer->GetProcessId());
  const ULONGLONG ullStart = GetTickCount64();
  const SReply reply = Exchange(newcomer, AcquireVerifyContext(), 30000);
  const ULONGLONG ullWaited = GetTickCount64() - ullStart;
  ASSERT_EQ(reply.uStatus, 0u) << "no slot for another process";
  std::printf("[ figures ] %d calls on one slot among 63 hoarded; a new process served in %llu ms\n", nCalls,
              static_cast<unsigned long long>(ullWaited));
  EXPECT_EQ(Exchange(newcomer, Release(reply.items.items[0].uValue)).uStatus, 0u);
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
  for (auto& connection : connections) ASSERT_EQ(Exchange(*connection, Release(0)).uStatus, kInvalidParameter);
  {
    const CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    const ULONGLONG ullSent = GetTickCount64();
    for (auto& connection : connections) ASSERT_TRUE(connection->Send(AcquireVerifyContext().Bytes()));
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const SReply reply = Read(*connections[i], 0x10, static_cast<DWORD>(kBoundMs * 4));
      const ULONGLONG ullWaited = GetTickCount64() - ullSent;
      EXPECT_EQ(reply.uStatus, static_cast<std::uint32_t>(SCARD_E_TIMEOUT)) << "request " << i;
      EXPECT_LT(ullWaited, kBoundMs + 5000) << "request " << i << " waited for those before it";
      EXPECT_TRUE(ClosedAfter(*connections[i], reply)) << "request " << i;
    }
  }
  CRawConnection next;
  const std::uint32_t uProv = Acquire(next);
  EXPECT_NE(uProv, 0u);
  EXPECT_EQ(Exchange(next, Release(uProv)).uStatus, 0u);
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
  ASSERT_NE(Acquire(childConnection), 0u);
  CRawConnection malformed;
  ASSERT_EQ(Exchange(malformed, Release(0)).uStatus, kInvalidParameter);
  CRawConnection waiting;
  ASSERT_EQ(Exchange(waiting, Release(0)).uStatus, kInvalidParameter);
  {
    const CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    child.End();
    bool bClosed = false;
    childConnection.Reply("", 15000, &bClosed);
    ASSERT_TRUE(bClosed) << "the server did not see the process end";
    // An unknown operation: refused and closed, nothing to run.
    const auto unknown = Words({0x7770, 0});
    ASSERT_TRUE(malformed.Send(unknown));
    const SReply refusal = Read(malformed, 0x7770, 5000);
    EXPECT_EQ(refusal.cbTotal, 8u) << "the refusal waited for the lock";
    EXPECT_EQ(refusal.uStatus, wire::kInvalidData);
    const ULONGLONG ullSent = GetTickCount64();
    const SReply reply = Exchange(waiting, AcquireVerifyContext(), static_cast<DWORD>(kBoundMs * 3));
    const ULONGLONG ullWaited = GetTickCount64() - ullSent;
    EXPECT_EQ(reply.uStatus, static_cast<std::uint32_t>(SCARD_E_TIMEOUT));
    EXPECT_LT(ullWaited, kBoundMs + 5000) << "the request waited for the release";
  }
  CRawConnection next;
  const std::uint32_t uProv = Acquire(next);
  EXPECT_NE(uProv, 0u);
  EXPECT_EQ(Exchange(next, Release(uProv)).uStatus, 0u);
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
      const auto request = GenRandom(uProv, wire::kMaxRandomRequestBytes);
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

// A request's time runs from its first byte: its head came with the end
// of a request that then waited for the device lock, and the rest never
// came. It is refused as soon as the one before it was served, its time
// long gone; it did not start again when that one was taken.
TEST_F(CDelegationLimitsTest, ARequestBehindAnotherCountsFromItsOwnFirstByte) {
  Restart(L"request=5500");
  ConfigurationForTheLock();
  CRawConnection connection;
  ASSERT_EQ(Exchange(connection, Release(0)).uStatus, kInvalidParameter);
  const auto head = Release(0);
  std::vector<std::uint8_t> bytes(head.Bytes().begin(), head.Bytes().end());
  const auto next = GenRandom(0, 8);
  bytes.insert(bytes.end(), next.Bytes().begin(), next.Bytes().begin() + 4);
  {
    const CGlobalMutexLock lock;
    ASSERT_TRUE(lock.IsHeld());
    ASSERT_TRUE(connection.Send(bytes));
    Sleep(7000);
  }
  const SReply first = Read(connection, 0x20, 15000);
  EXPECT_EQ(first.uStatus, kInvalidParameter);
  const ULONGLONG ullFirst = GetTickCount64();
  const SReply second = Read(connection, 0x50, 15000);
  const ULONGLONG ullAfter = GetTickCount64() - ullFirst;
  EXPECT_EQ(second.uId, 0x51u);
  EXPECT_EQ(second.uStatus, wire::kTimedOut);
  EXPECT_EQ(second.cbTotal, 8u);
  EXPECT_LT(ullAfter, 3000u) << "the request's time started again when the one before it was served";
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
  EXPECT_EQ(Exchange(again, GenRandom(uProv, 8)).uStatus, 0u);
  EXPECT_EQ(Exchange(again, Release(uProv)).uStatus, 0u);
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
  const SReply reply = Exchange(other, AcquireVerifyContext(), 60000);
  EXPECT_EQ(reply.uStatus, 0u) << "another client was held up";
  EXPECT_EQ(Exchange(other, Release(reply.items.items[0].uValue)).uStatus, 0u);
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
  const SReply reply = Exchange(honest, AcquireVerifyContext(), 60000);
  ASSERT_EQ(reply.uStatus, 0u) << "another client was held up";
  EXPECT_EQ(Exchange(honest, GenRandom(reply.items.items[0].uValue, 16)).uStatus, 0u);
  EXPECT_EQ(Exchange(honest, Release(reply.items.items[0].uValue)).uStatus, 0u);
  EXPECT_LT(GetTickCount64() - ullStart, 10000u);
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
// be answered. The listener is held by connections nobody announced (it
// looks for their owners a while, then refuses them), so the closed ones
// are closed before it comes to them. Their clients close their
// sending side: to the server that is the close, and their owner stays
// known, so they would be admitted.
TEST_F(CDelegationServerTest, ConnectionsClosedBeforeTheyAreTakenLeaveEverySlotAlone) {
  // The state of the server's end of each connection to the delegation
  // port, by client port ("01" established, "08" closed by the client).
  const auto serverEnds = [] {
    std::map<WORD, std::string> ends;
    std::istringstream lines(ReadHostFile(L"Z:\\proc\\net\\tcp"));
    char szPort[8] = {};
    std::snprintf(szPort, sizeof(szPort), ":%04X", static_cast<unsigned>(wire::kServerPort));
    std::string strLine;
    std::getline(lines, strLine);  // the heading
    while (std::getline(lines, strLine)) {
      std::istringstream fields(strLine);
      std::string strSlot, strLocal, strRemote, strState;
      if (!(fields >> strSlot >> strLocal >> strRemote >> strState) || !strLocal.ends_with(szPort)) continue;
      const size_t nColon = strRemote.find(':');
      if (nColon == std::string::npos) continue;
      ends[static_cast<WORD>(std::strtoul(strRemote.c_str() + nColon + 1, nullptr, 16))] = strState;
    }
    return ends;
  };
  CChildProcess rgHolders[3];
  std::vector<std::unique_ptr<CRawConnection>> holders;
  for (int i = 0; i < 63; ++i) {
    if (i % 21 == 0) {
      ASSERT_TRUE(rgHolders[i / 21].Start());
    }
    holders.push_back(std::make_unique<CRawConnection>(rgHolders[i / 21].ProcessId()));
    ASSERT_EQ(Exchange(*holders.back(), Release(0)).uStatus, kInvalidParameter) << "holder " << i;
  }
  std::vector<std::unique_ptr<CRawConnection>> unknown;
  for (int i = 0; i < 4; ++i) {
    unknown.push_back(std::make_unique<CRawConnection>(GetCurrentProcessId(), false));
    ASSERT_TRUE(unknown.back()->Connected());
  }
  CChildProcess closer;
  ASSERT_TRUE(closer.Start());
  const auto request = Release(0);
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
  // Every close has reached the server's ends while the listener is still
  // at the unannounced connections before them.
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
  // The server lets go of them all.
  const auto released = [](const std::string& str) { return str != "01" && str != "08"; };
  EXPECT_TRUE(WaitFor([&] { return closedAt(serverEnds(), released); }, 60000))
      << "connections closed by their clients are still held";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const SReply reply = Exchange(*holders[i], Release(0));
    EXPECT_EQ(reply.uStatus, kInvalidParameter) << "holder " << i << " lost its slot to a closed connection";
    EXPECT_FALSE(reply.bClosed) << "holder " << i;
  }
  // A whole request that came before the close is still answered.
  CRawConnection last(closer.ProcessId());
  ASSERT_TRUE(last.Send(request.Bytes()));
  ASSERT_EQ(shutdown(last.Socket(), SD_SEND), 0);
  EXPECT_EQ(Read(last, 0x20).uStatus, kInvalidParameter) << "a request sent before the close went unanswered";
}

}  // namespace
}  // namespace zimo::test
