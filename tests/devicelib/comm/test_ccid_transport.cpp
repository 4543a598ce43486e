// The CCID transport against the simulated token, through the real PC/SC
// entry points (served by the winscard shim): reader enumeration by the
// product id in the ATR, command frames cut into chained APDUs, long replies
// fetched with GET RESPONSE, card resets and pulled readers, and the flat
// API's signature road, PIN prompt and button wait over CCID.
#include <zimo/CAsymKeyObject.h>
#include <zimo/CHashObject.h>
#include <zimo/CZimoCCID.h>
#include <zimo/IZimoComm.h>
#include <zimo/ZIMOUtil.h>
#include <zimo/sim/SimPipe.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/OsslOracle.h>
#include <zimo/test/TraceCapture.h>
#include <zimo/test/TokenServerSuite.h>

#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../api/FlatApiBed.h"

namespace {

using zimo::test::transport::Frame;
using zimo::test::transport::SendFrame;
using zimo::test::transport::SplitNames;

using zimo::sim::CSimTokenServer;
using zimo::sim::ESimTransport;
using zimo::sim::SSimTokenEntry;
using zimo::sim::SSimTokenIdentity;
using Bytes = std::vector<BYTE>;

// Seconds. Normal exchanges end by their answer, so this value passes unused except where a test
// stalls the shim and picks a shorter time-out of its own.
constexpr DWORD kTimeout = 30;
// PC/SC errors already carry the failure bit of an HRESULT, so the tests expect the service's
// codes unchanged. This one is SCARD_E_UNKNOWN_READER, the next SCARD_E_NO_READERS_AVAILABLE.
constexpr HRESULT kUnknownReader = static_cast<HRESULT>(0x80100009u);
constexpr HRESULT kNoReaders = static_cast<HRESULT>(0x8010002Eu);

// The shim's test controls.
struct SApdu {
  // The fifth byte has two meanings: for a command piece it is the length of the data sent (Lc),
  // for GET RESPONSE the length asked for (Le), where 00 stands for 256.
  std::array<BYTE, 5> header;  // CLA INS P1 P2 Lc/Le
  WORD wSw;
  // Needed so that whole vectors of exchanges can be compared with EXPECT_EQ.
  friend bool operator==(const SApdu&, const SApdu&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of SApdu.
// Without it a failed comparison of logs would print raw bytes.
std::ostream& operator<<(std::ostream& os, const SApdu& apdu) {
  char sz[40];
  // The text is 22 characters long, such as "80 10 00 00 08 -> 9000", so it fits the 40-character
  // buffer with its NUL.
  std::snprintf(sz, sizeof(sz), "%02X %02X %02X %02X %02X -> %04X", apdu.header[0], apdu.header[1], apdu.header[2],
                apdu.header[3], apdu.header[4], apdu.wSw);
  return os << sz;
}

// Wraps the extra exports through which the winscard shim is steered and watched. What is armed
// here stays in the shim, outside any one test, so the fixture's TearDown has to disarm it or the
// next test inherits it.
class CShim {
 public:
  static CShim& Get() {
    static CShim s_shim;
    return s_shim;
  }
  // False when the library did not load, and also when a winscard.dll without these extra exports
  // was loaded instead of the shim. The other methods call through the pointers unchecked, so this
  // must hold before any of them is used.
  bool Loaded() const {
    return m_pfnTakeLog != nullptr && m_pfnResetAfter != nullptr && m_pfnStall != nullptr &&
           m_pfnForgeList != nullptr && m_pfnQueueAnswer != nullptr;
  }
  // The exchanges that went through since the last call (those answered
  // with a reset or an error are not logged).
  std::vector<SApdu> TakeApdus() {
    // One record is 7 bytes: the 5 header bytes, then the status word with its high byte first.
    // The call returns the number of records, not of bytes, and there is room for 4096 of them.
    std::vector<BYTE> rgb(7 * 4096);
    const DWORD c = m_pfnTakeLog(rgb.data(), static_cast<DWORD>(rgb.size()));
    std::vector<SApdu> apdus;
    for (DWORD i = 0; i < c; ++i) {
      SApdu apdu{};
      std::copy_n(rgb.begin() + 7 * i, 5, apdu.header.begin());
      // The status word is put together by hand because the log stores it big-endian: bytes 61 24
      // become 0x6124.
      apdu.wSw = static_cast<WORD>((rgb[7 * i + 5] << 8) | rgb[7 * i + 6]);
      apdus.push_back(apdu);
    }
    return apdus;
  }
  // While armed, every GET RESPONSE gets cbData bytes and 61 bySw2 from the
  // shim itself, each after nDelayMs.
  void StallGetResponse(bool fOn, BYTE bySw2 = 0, DWORD cbData = 0, DWORD nDelayMs = 0) {
    m_pfnStall(fOn ? TRUE : FALSE, bySw2, cbData, nDelayMs);
  }
  // After every nPieces chained pieces the card is reset, nTimes in all.
  void ResetCardAfterChainedPieces(DWORD nPieces, DWORD nTimes = 1) { m_pfnResetAfter(nPieces, nTimes); }
  // The service lists exactly these characters as its readers (an empty
  // list: the server's readers again).
  void ForgeReaderList(const std::wstring& wstrList) {
    // The length goes along with the pointer because the lists under test hold NULs in their
    // middle, or lack the final one. A null pointer, not a zero length alone, is what ends the
    // forgery.
    m_pfnForgeList(wstrList.empty() ? nullptr : wstrList.data(), static_cast<DWORD>(wstrList.size()));
  }
  // The next transmit gets these bytes and reports nReported as their length.
  void QueueAnswer(const Bytes& answer, DWORD nReported) {
    m_pfnQueueAnswer(answer.data(), static_cast<DWORD>(answer.size()), nReported);
  }
  void QueueAnswer(const Bytes& answer) { QueueAnswer(answer, static_cast<DWORD>(answer.size())); }
  // A null pointer with MAXDWORD means "drop", which keeps it apart from a queued empty answer:
  // that one has length 0, and data() of an empty vector may be null as well.
  void DropAnswers() { m_pfnQueueAnswer(nullptr, MAXDWORD, 0); }
  template <typename Fn>
  Fn Proc(const char* pszName) const {
    // The step through void* avoids the warning compilers give for a direct cast between unrelated
    // function pointer types. The result is null when the name is not exported, so callers must
    // check it.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m_hModule, pszName)));
  }

 private:
  // A failed load or a missing export leaves its pointer null and is reported by Loaded(), not
  // here. The module is not freed again, so the pointers stay good until the process ends.
  CShim() {
    m_hModule = LoadLibraryW(L"winscard.dll");
    if (m_hModule != nullptr) {
      m_pfnTakeLog = reinterpret_cast<DWORD(WINAPI*)(BYTE*, DWORD)>(
          reinterpret_cast<void*>(GetProcAddress(m_hModule, "ZimoSimCcidTakeApduLog")));
      m_pfnResetAfter = reinterpret_cast<void(WINAPI*)(DWORD, DWORD)>(
          reinterpret_cast<void*>(GetProcAddress(m_hModule, "ZimoSimCcidResetAfterChainedPieces")));
      m_pfnStall = reinterpret_cast<void(WINAPI*)(BOOL, BYTE, DWORD, DWORD)>(
          reinterpret_cast<void*>(GetProcAddress(m_hModule, "ZimoSimCcidStallGetResponse")));
      m_pfnForgeList = reinterpret_cast<void(WINAPI*)(const wchar_t*, DWORD)>(
          reinterpret_cast<void*>(GetProcAddress(m_hModule, "ZimoSimCcidForgeReaderList")));
      m_pfnQueueAnswer = reinterpret_cast<void(WINAPI*)(const BYTE*, DWORD, DWORD)>(
          reinterpret_cast<void*>(GetProcAddress(m_hModule, "ZimoSimCcidQueueAnswer")));
    }
  }
  HMODULE m_hModule = nullptr;
  DWORD(WINAPI* m_pfnTakeLog)(BYTE*, DWORD) = nullptr;
  void(WINAPI* m_pfnResetAfter)(DWORD, DWORD) = nullptr;
  void(WINAPI* m_pfnStall)(BOOL, BYTE, DWORD, DWORD) = nullptr;
  void(WINAPI* m_pfnForgeList)(const wchar_t*, DWORD) = nullptr;
  void(WINAPI* m_pfnQueueAnswer)(const BYTE*, DWORD, DWORD) = nullptr;
};

// The head is taken by value and extended, so the caller's vector is left as it was and can be
// used in several cases.
Bytes Concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// P1 and P2 are fixed at zero, so comparing a log with these values also checks that the transport
// leaves both bytes zero.
SApdu Apdu(BYTE byCla, BYTE byIns, BYTE byLen, WORD wSw) { return SApdu{{byCla, byIns, 0x00, 0x00, byLen}, wSw}; }

// Big-endian, as the body of the flash commands carries it: 0x10000 becomes 00 01 00 00.
Bytes FlashOffset(DWORD nOffset) { return {BYTE(nOffset >> 24), BYTE(nOffset >> 16), BYTE(nOffset >> 8), BYTE(nOffset)}; }

// The tokens belong to the whole suite, while each test opens its own transport to s_user. A test
// that removes a token must insert it again before it ends, since later tests count on finding all
// three readers.
class CcidTransport : public zimo::test::CTokenServerSuite<CcidTransport> {
 protected:
  static void SetUpTestSuite() {
    CTokenServerSuite::SetUpTestSuite();
    // Without a server the AddToken calls below would dereference a null pointer.
    if (s_pServer == nullptr) return;
    // The product ids all differ among the CCID tokens, so a filtered listing can name exactly one
    // of them. The HID token shares 0xF414 with this one, so a listing for that id also shows
    // whether HID devices are kept out.
    s_user = *s_pServer->AddToken(Identity(0xF414, "CCIDUSER001", ESimTransport::Ccid));
    s_admin = *s_pServer->AddToken(Identity(0xF00B, "CCIDADMIN01", ESimTransport::Ccid));
    s_other = *s_pServer->AddToken(Identity(0x1234, "CCIDOTHER01", ESimTransport::Ccid));
    // A HID token is no reader.
    s_hid = *s_pServer->AddToken(Identity(0xF414, "CCIDHID0001", ESimTransport::Hid));
  }

  static SSimTokenIdentity Identity(WORD wPid, const char* pszSerial, ESimTransport eTransport) {
    SSimTokenIdentity identity;
    identity.wPid = wPid;
    identity.strSerial = pszSerial;
    identity.eTransport = eTransport;
    return identity;
  }
  // The name is built from the server's tag and the token's index, not from its serial number, so
  // it stays the same when a token is removed and inserted again.
  static std::string Reader(const SSimTokenEntry& entry) {
    return zimo::sim::SimFormatReaderName(s_pServer->GetTag(), entry.dwIndex);
  }

  // The size goes in as the capacity and comes back as the number of characters used. On failure
  // the list is emptied, so a test cannot mistake names from an earlier call for a result.
  static HRESULT Enumerate(WORD wPid, std::vector<std::string>* pNames) {
    std::vector<char> names(4160);
    DWORD nSize = static_cast<DWORD>(names.size());
    const HRESULT hr = ZImoEnumDevice(ZI_DRV_CCID, ZIMO_VID, wPid, names.data(), &nSize);
    *pNames = hr == ZI_ERR_OK ? SplitNames(names.data(), nSize) : std::vector<std::string>{};
    return hr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CTokenServerSuite::SetUp());
    ASSERT_TRUE(CShim::Get().Loaded()) << "the winscard shim is not beside the test";
    ASSERT_EQ(ZImoOpenDevice(Reader(s_user).c_str(), &m_pTransport, ZI_DRV_CCID), ZI_ERR_OK);
    // Drained last, so that exchanges made by the previous test or by opening the device do not
    // show up in the log a test compares.
    CShim::Get().TakeApdus();
  }
  // Everything armed is undone before the device is closed, so closing meets a shim that behaves
  // normally. This also runs after a fatal failure in the test body, which is why tests may return
  // early while a stall or a forged list is still active.
  void TearDown() override {
    CShim::Get().ResetCardAfterChainedPieces(0, 0);
    CShim::Get().StallGetResponse(false);
    CShim::Get().ForgeReaderList({});
    CShim::Get().DropAnswers();
    // Null when the open in SetUp failed, or when a test closed the transport and could not open
    // it again.
    if (m_pTransport != nullptr) {
      EXPECT_EQ(ZImoCloseDevice(m_pTransport), ZI_ERR_OK);
    }
  }

  HRESULT Send(const std::vector<BYTE>& frame, std::vector<BYTE>& reply, DWORD nTimeout = kTimeout) {
    return SendFrame(m_pTransport, frame, reply, nTimeout);
  }
  // The token answers a plain command normally.
  void ExpectAnswers() {
    // Sends the command for the serial number. The reply is a 2-byte status, a 2-byte big-endian
    // length, then the data, so the 11 characters of the serial start at offset 4. This exchange
    // is logged too: take the log before calling this, or drain it afterwards.
    Bytes reply;
    ASSERT_EQ(Send(Frame(0x04, 0x02, 16), reply), ZI_ERR_OK);
    ASSERT_GE(reply.size(), 4u + 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data() + 4), 11), "CCIDUSER001");
  }

  static SSimTokenEntry s_user, s_admin, s_other, s_hid;
  IZimoComm* m_pTransport = nullptr;
};

SSimTokenEntry CcidTransport::s_user, CcidTransport::s_admin, CcidTransport::s_other, CcidTransport::s_hid;

// ---------------------------------------------------------------- enumeration and ids

TEST_F(CcidTransport, ListsReadersWhosePidInTheAtrMatches) {
  struct Case {
    WORD wPid;
    std::set<std::string> expected;
  };
  // The shim lists a reader without the marker first; it is never listed.
  const Case cases[] = {
      {0xF000, {Reader(s_user), Reader(s_admin), Reader(s_other)}},  // any PID at all
      {0xF00B, {Reader(s_admin)}},
      {0xF414, {Reader(s_user)}},
      {0x1234, {Reader(s_other)}},
      {0x0001, {}},
  };
  // A product id that matches no reader, such as 0x0001, is a success with an empty list. Only a
  // service that has no reader at all makes the enumeration fail, as
  // NoReaderAttachedFailsTheEnumeration checks.
  for (const Case& c : cases) {
    std::vector<std::string> names;
    ASSERT_EQ(Enumerate(c.wPid, &names), ZI_ERR_OK);
    // Compared as sets, so the order in which the service lists its readers does not matter here.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.expected) << std::hex << c.wPid;
    for (const std::string& name : names) {
      EXPECT_NE(name.find("MIRDA "), std::string::npos);
      EXPECT_NE(name.find("CCID"), std::string::npos);
    }
  }
}

TEST_F(CcidTransport, EnumerationStaysInsideTheCallersBuffer) {
  // A list of k names takes k * (nName + 1) + 1 characters: each name with its NUL, plus the empty
  // name that ends the list.
  const DWORD nName = static_cast<DWORD>(Reader(s_user).size());  // every reader name is as long
  struct Case {
    const char* pszName;
    DWORD nSize;
    size_t cNames;
  };
  // One name needs nName + 2 characters, so with nName + 1 it is left out altogether rather than
  // handed over without its end. Two names need 2 * nName + 3, so 2 * nName + 5 leaves two
  // characters spare, too few for a third name.
  const Case cases[] = {
      {"no room at all", 0, 0},
      {"one name without the final NUL", nName + 1, 0},
      {"exactly one name", nName + 2, 1},
      {"two names and a bit", 2 * nName + 5, 2},
      {"room for all", 4160, 3},
  };
  for (const Case& c : cases) {
    // Longer than the largest size passed in, so the character just behind the claimed buffer
    // exists in every case and still holds its mark if nothing wrote there.
    std::vector<char> names(4200, '#');
    DWORD nSize = c.nSize;
    ASSERT_EQ(ZImoEnumDevice(ZI_DRV_CCID, ZIMO_VID, 0xF000, names.data(), &nSize), ZI_ERR_OK) << c.pszName;
    EXPECT_LE(nSize, c.nSize) << c.pszName;
    EXPECT_EQ(SplitNames(names.data(), nSize).size(), c.cNames) << c.pszName;
    EXPECT_EQ(names[c.nSize], '#') << c.pszName << ": wrote past the caller's buffer";
    if (c.cNames == 0) {
      EXPECT_EQ(nSize, 0u) << c.pszName;
    }
  }
}

TEST_F(CcidTransport, NoReaderAttachedFailsTheEnumeration) {
  for (const auto& entry : {s_user, s_admin, s_other}) ASSERT_TRUE(s_pServer->RemoveToken(entry.dwIndex));
  std::vector<std::string> names;
  EXPECT_EQ(Enumerate(0xF000, &names), kNoReaders);
  // The tokens go back in for the tests that follow, and the second listing shows that the failure
  // was not remembered.
  for (const auto& entry : {s_user, s_admin, s_other}) ASSERT_TRUE(s_pServer->InsertToken(entry.dwIndex));
  ASSERT_EQ(Enumerate(0xF000, &names), ZI_ERR_OK);
  EXPECT_EQ(names.size(), 3u);
}

TEST_F(CcidTransport, DeviceIdComesFromTheAtr) {
  WORD wVid = 0;
  WORD wPid = 0;
  ASSERT_EQ(ZImoGetDeviceID(ZI_DRV_CCID, Reader(s_admin).c_str(), &wVid, &wPid), ZI_ERR_OK);
  EXPECT_EQ(wVid, ZIMO_VID);
  EXPECT_EQ(wPid, 0xF00B);
  EXPECT_EQ(ZImoGetDeviceID(ZI_DRV_CCID, "MIRDA Nobody CCID 0", &wVid, &wPid), kUnknownReader);

  // Asked of an open transport, the query leaves its own connection alone.
  CZimoCCID ccid;
  // A separate object is used because the method under test is the one on an open transport, not
  // the flat function that takes a driver number.
  ASSERT_EQ(ccid.ZImoOpenDevice(Reader(s_user).c_str()), ZI_ERR_OK);
  ASSERT_EQ(ccid.ZImoGetDeviceID(Reader(s_other).c_str(), &wVid, &wPid), ZI_ERR_OK);
  EXPECT_EQ(wPid, 0x1234);
  const Bytes frame = Frame(0x04, 0x02, 16);
  BYTE reply[64] = {};
  DWORD nLen = sizeof(reply);
  ASSERT_EQ(ccid.ZImoSendCommand(frame.data(), static_cast<DWORD>(frame.size()), reply, &nLen, kTimeout), ZI_ERR_OK);
  // The serial tells which card answered. Had the query for s_other replaced the open connection,
  // this would read CCIDOTHER01.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply + 4), 11), "CCIDUSER001");
  EXPECT_EQ(ccid.ZImoCloseDevice(), ZI_ERR_OK);
}

// ---------------------------------------------------------------- framing

TEST_F(CcidTransport, FramesGoAsChainedPiecesOfAtMost255Bytes) {
  struct Case {
    size_t nFrame;
    std::vector<SApdu> expected;
  };
  // The length byte holds at most 255, so 256 bytes go as 255 + 1 and 511 as 255 + 255 + 1. Class
  // 0x90 is 0x80 with the chaining bit 0x10 set and means that more follows; the last or only
  // piece has class 0x80.
  const Case cases[] = {
      {8, {Apdu(0x80, 0x10, 8, 0x9000)}},
      {255, {Apdu(0x80, 0x10, 0xFF, 0x9000)}},
      {256, {Apdu(0x90, 0x10, 0xFF, 0x9000), Apdu(0x80, 0x10, 0x01, 0x9000)}},
      {511, {Apdu(0x90, 0x10, 0xFF, 0x9000), Apdu(0x90, 0x10, 0xFF, 0x9000), Apdu(0x80, 0x10, 0x01, 0x9000)}},
  };
  for (const Case& c : cases) {
    // An instruction the token does not know: its answer is a short frame.
    Bytes reply;
    // The frame header is 8 bytes, so a body of nFrame - 8 gives a frame of exactly nFrame bytes.
    ASSERT_EQ(Send(Frame(0xEE, 0x00, 0, Bytes(c.nFrame - 8, 0x5A)), reply), ZI_ERR_OK) << c.nFrame;
    // Two layers of status meet here: 6D 00 is the token's word inside its frame, with a data
    // length of zero, while the log shows 9000 from the card layer for the same exchange.
    EXPECT_EQ(reply, (Bytes{0x6D, 0x00, 0x00, 0x00})) << c.nFrame;
    EXPECT_EQ(CShim::Get().TakeApdus(), c.expected) << c.nFrame;
  }
}

TEST_F(CcidTransport, LongRepliesAreFetchedWithGetResponse) {
  Bytes reply;
  // 292 bytes: 256 in the first response, 36 more announced by 61 24.
  ASSERT_EQ(Send(Frame(0x04, 0x00, 288), reply), ZI_ERR_OK);
  // 4 bytes of reply header and 288 of data. Less the 256 of the first response, 36 are left,
  // which is 0x24.
  ASSERT_EQ(reply.size(), 292u);
  EXPECT_EQ(ReadBE16(reply.data()), 0x9000);
  EXPECT_EQ(ReadBE16(reply.data() + 2), 288);
  EXPECT_EQ(CShim::Get().TakeApdus(), (std::vector<SApdu>{Apdu(0x80, 0x10, 8, 0x6124), Apdu(0x80, 0xC0, 0x24, 0x9000)}));

  // 2052 bytes: 61 00 asks for 256 at a time, the last 4 come with 61 04.
  ASSERT_EQ(Send(Frame(0xEA, 0x00, 2048, FlashOffset(0x10000)), reply), ZI_ERR_OK);
  ASSERT_EQ(reply.size(), 2052u);
  EXPECT_EQ(ReadBE16(reply.data()), 0x9000);
  EXPECT_EQ(ReadBE16(reply.data() + 2), 2048);
  std::vector<SApdu> expected = {Apdu(0x80, 0x10, 12, 0x6100)};
  // The command's own response brings 256 of the 2052 bytes and leaves 1796. Six fetches of 256
  // leave 260, so each of them still reports 61 00; the seventh leaves 4 and reports 61 04.
  for (int i = 0; i < 6; ++i) expected.push_back(Apdu(0x80, 0xC0, 0x00, 0x6100));
  expected.push_back(Apdu(0x80, 0xC0, 0x00, 0x6104));
  expected.push_back(Apdu(0x80, 0xC0, 0x04, 0x9000));
  EXPECT_EQ(CShim::Get().TakeApdus(), expected);
}

TEST_F(CcidTransport, GatheredRepliesAreBoundedByTheReceiveBuffer) {
  struct Case {
    const char* pszName;
    DWORD nExtra;  // bytes the token adds to a 2052-byte reply
    DWORD nCallerLen;
    HRESULT hrExpected;
  };
  // The receive buffer must hold the reply and the card's 2-byte status word: 2052 + 26 + 2 is
  // exactly 2080, and one more byte is refused. In the last case the reply itself is sound, but
  // the caller offers 2051 bytes for 2052.
  const Case cases[] = {
      {"fills the 2080-byte buffer but its status word", 26, 4096, ZI_ERR_OK},
      {"one byte more than the buffer holds", 27, 4096, ZI_ERR_INVALID_LENGTH},
      {"far more", 600, 4096, ZI_ERR_INVALID_LENGTH},
      {"more than the caller holds", 0, 2051, ZI_ERR_BUFFER_TOO_SMALL},
  };
  const Bytes frame = Frame(0xEA, 0x00, 2048, FlashOffset(0));
  for (const Case& c : cases) {
    if (c.nExtra > 0) {
      ASSERT_TRUE(s_pServer->InjectFault(s_user.dwIndex, {0xEA, 1, zimo::sim::ESimFault::OverlongData, 0, c.nExtra}));
    }
    // The 16 bytes behind the length given to the call stay 0xEE unless the transport writes too
    // far. They belong to the vector, so an overrun shows as a failed check and not as damaged
    // memory.
    Bytes reply(c.nCallerLen + 16, 0xEE);
    DWORD nLen = c.nCallerLen;
    EXPECT_EQ(ZImoSendCommand(m_pTransport, frame.data(), static_cast<DWORD>(frame.size()), reply.data(), &nLen,
                              kTimeout),
              c.hrExpected)
        << c.pszName;
    if (c.hrExpected == ZI_ERR_OK) {
      EXPECT_EQ(nLen, 2052u + c.nExtra) << c.pszName;
    }
    EXPECT_EQ(reply[c.nCallerLen], 0xEE) << c.pszName << ": wrote past the caller's buffer";
    // After a refused reply the next command must get its own answer, not what was left over from
    // the long one.
    ExpectAnswers();
  }
}

// A reader or card that keeps answering 61xx must neither hang the caller,
// who holds the token's mutex, nor keep it past the exchange's time-out.
TEST_F(CcidTransport, GetResponseNeedsProgressAndEndsAtTheTimeout) {
  struct Case {
    const char* pszName;
    DWORD cbData;     // bytes each GET RESPONSE delivers
    DWORD nDelayMs;   // how long each takes
    DWORD nTimeout;   // the exchange's time-out, seconds
    HRESULT hrExpected;
    size_t nMaxGetResponses;  // the loop's bound; unbounded would be ~2000
  };
  // A fetch without data is no progress and ends the exchange at once, hence one GET RESPONSE. One
  // byte at a time is progress, so there only the time-out helps: 1 s at 250 ms each is about four
  // fetches, and 12 leaves slack for a slow machine.
  const Case cases[] = {
      {"61 10 with no data, for ever", 0, 0, kTimeout, ZI_ERR_INVALID_LENGTH, 1},
      {"one byte every 250 ms, for ever", 1, 250, 1, ZiFoldWin32(ERROR_TIMEOUT), 12},
  };
  // 292 bytes: the first response announces 36 more with 61 24.
  const Bytes frame = Frame(0x04, 0x00, 288);
  for (const Case& c : cases) {
    CShim::Get().TakeApdus();  // what the previous case's check sent
    CShim::Get().StallGetResponse(true, 0x10, c.cbData, c.nDelayMs);
    Bytes reply(4096, 0xEE);
    DWORD nLen = static_cast<DWORD>(reply.size());
    EXPECT_EQ(ZImoSendCommand(m_pTransport, frame.data(), static_cast<DWORD>(frame.size()), reply.data(), &nLen,
                              c.nTimeout),
              c.hrExpected)
        << c.pszName;
    // Disarmed before the assertions, so that ExpectAnswers below talks to the token again and not
    // to the stalling shim.
    CShim::Get().StallGetResponse(false);
    const std::vector<SApdu> apdus = CShim::Get().TakeApdus();
    ASSERT_FALSE(apdus.empty()) << c.pszName;
    EXPECT_EQ(apdus.front(), Apdu(0x80, 0x10, 8, 0x6124)) << c.pszName;
    // The first record is the command itself; the rest are fetches.
    const size_t nGetResponses = apdus.size() - 1;
    EXPECT_GE(nGetResponses, 1u) << c.pszName;
    EXPECT_LE(nGetResponses, c.nMaxGetResponses) << c.pszName;
    for (size_t i = 1; i < apdus.size(); ++i) {
      // The first asks for what the frame's answer announced, the rest for
      // what each stalled answer did.
      EXPECT_EQ(apdus[i], Apdu(0x80, 0xC0, i == 1 ? 0x24 : 0x10, 0x6110)) << c.pszName;
    }
    ExpectAnswers();
  }
}

TEST_F(CcidTransport, TokenStatusTravelsInTheFrameReaderStatusIsTheResult) {
  // The token's own status words are data of a successful exchange.
  for (const WORD wSw : {0x6982, 0xF321, 0x63C2}) {
    // The injected status is used up by one command. ExpectAnswers at the end sends the same
    // instruction 0x04 and counts on a normal answer.
    ASSERT_TRUE(s_pServer->InjectStatus(s_user.dwIndex, 0x04, wSw));
    Bytes reply;
    ASSERT_EQ(Send(Frame(0x04, 0x02, 16), reply), ZI_ERR_OK) << std::hex << wSw;
    EXPECT_EQ(reply, (Bytes{BYTE(wSw >> 8), BYTE(wSw), 0x00, 0x00})) << std::hex << wSw;
  }
  // A status word of the card's ISO layer ends the exchange as a result:
  // here a frame longer than the card gathers.
  Bytes reply;
  // The card's status word becomes the low half of an HRESULT under 0x8007, so 6A80 turns into
  // 0x80076A80. The caller can thereby tell it from a token status, which arrives in the reply
  // together with ZI_ERR_OK.
  EXPECT_EQ(Send(Frame(0xEE, 0x00, 0, Bytes(9000, 0x11)), reply), static_cast<HRESULT>(0x80076A80u));
  ExpectAnswers();
}

// What the card's ISO layer answers to APDUs the transport never sends, and
// how a reset shows until the host reconnects, through the PC/SC calls.
TEST_F(CcidTransport, TheCardsIsoLayerAnswersMalformedApdusWithStatusWords) {
  // The PC/SC functions are fetched from the loaded shim and called directly, because the
  // transport builds only well-formed APDUs and reconnects by itself after a reset, which would
  // hide both things tested here.
  const CShim& shim = CShim::Get();
  const auto pfnEstablish = shim.Proc<decltype(&SCardEstablishContext)>("SCardEstablishContext");
  const auto pfnConnect = shim.Proc<decltype(&SCardConnectA)>("SCardConnectA");
  const auto pfnTransmit = shim.Proc<decltype(&SCardTransmit)>("SCardTransmit");
  const auto pfnReconnect = shim.Proc<decltype(&SCardReconnect)>("SCardReconnect");
  const auto pfnDisconnect = shim.Proc<decltype(&SCardDisconnect)>("SCardDisconnect");
  const auto pfnRelease = shim.Proc<decltype(&SCardReleaseContext)>("SCardReleaseContext");
  ASSERT_TRUE(pfnEstablish && pfnConnect && pfnTransmit && pfnReconnect && pfnDisconnect && pfnRelease);
  SCARDCONTEXT hContext = 0;
  ASSERT_EQ(pfnEstablish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &hContext), SCARD_S_SUCCESS);
  SCARDHANDLE hCard = 0;
  DWORD nProtocol = 0;
  // The admin token is used, so the handle, the half-sent frame and the reset below do not touch
  // the card that the fixture's transport has open.
  ASSERT_EQ(pfnConnect(hContext, Reader(s_admin).c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                       &hCard, &nProtocol),
            SCARD_S_SUCCESS);
  // The send header has to name the protocol the connection settled on, since both T=0 and T=1
  // were offered.
  const SCARD_IO_REQUEST pci{nProtocol, sizeof(SCARD_IO_REQUEST)};
  const auto transmit = [&](const Bytes& apdu, Bytes* pResponse) {
    pResponse->assign(600, 0);
    // SCardTransmit overwrites the length with the size of the answer, so it must be set to the
    // full capacity again for each call.
    DWORD nLen = static_cast<DWORD>(pResponse->size());
    const LONG nResult =
        pfnTransmit(hCard, &pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, pResponse->data(), &nLen);
    // A failed call leaves an empty response, so bytes of an earlier exchange cannot satisfy a
    // later comparison.
    pResponse->resize(nResult == SCARD_S_SUCCESS ? nLen : 0);
    return nResult;
  };
  struct Case {
    const char* pszName;
    Bytes apdu;
    Bytes expected;
  };
  // Each answer ends with the card layer's status word. Only the last case reaches the token: its
  // reply frame 6D 00 00 00 comes first and 90 00 from the card layer follows. The others are
  // turned down earlier and consist of the status word alone.
  const Case cases[] = {
      {"GET RESPONSE with nothing pending", {0x80, 0xC0, 0x00, 0x00, 0x00}, {0x69, 0x85}},
      {"Lc longer than the data", {0x80, 0x10, 0x00, 0x00, 0x05, 0x01}, {0x67, 0x00}},
      {"no data at all", {0x80, 0x10, 0x00, 0x00}, {0x67, 0x00}},
      {"another instruction", {0x80, 0x12, 0x00, 0x00, 0x01, 0x00}, {0x6D, 0x00}},
      {"another class", {0x00, 0x10, 0x00, 0x00, 0x01, 0x00}, {0x6E, 0x00}},
      {"a whole frame in one piece", {0x80, 0x10, 0x00, 0x00, 0x08, 0xB0, 0xEE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       {0x6D, 0x00, 0x00, 0x00, 0x90, 0x00}},
  };
  Bytes response;
  for (const Case& c : cases) {
    ASSERT_EQ(transmit(c.apdu, &response), SCARD_S_SUCCESS) << c.pszName;
    EXPECT_EQ(response, c.expected) << c.pszName;
  }
  // A reset drops the piece gathered so far, and the handle reports it until
  // it reconnects; the next piece then starts a frame of its own.
  const Bytes chained = {0x90, 0x10, 0x00, 0x00, 0x04, 0xB0, 0xEE, 0x00, 0x00};
  const Bytes last = {0x80, 0x10, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(transmit(chained, &response), SCARD_S_SUCCESS);
  EXPECT_EQ(response, (Bytes{0x90, 0x00}));
  ASSERT_TRUE(s_pServer->ResetCard(s_admin.dwIndex));
  EXPECT_EQ(transmit(last, &response), SCARD_W_RESET_CARD);
  // Sent a second time because the report has to last: reading it once does not clear it, only
  // SCardReconnect does.
  EXPECT_EQ(transmit(last, &response), SCARD_W_RESET_CARD);
  ASSERT_EQ(pfnReconnect(hCard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &nProtocol), SCARD_S_SUCCESS);
  ASSERT_EQ(transmit(chained, &response), SCARD_S_SUCCESS);
  ASSERT_EQ(transmit(last, &response), SCARD_S_SUCCESS);
  EXPECT_EQ(response, (Bytes{0x6D, 0x00, 0x00, 0x00, 0x90, 0x00}));
  EXPECT_EQ(pfnDisconnect(hCard, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(pfnRelease(hContext), SCARD_S_SUCCESS);
  // The APDUs sent here directly are in the same log as the transport's, so they are dropped.
  CShim::Get().TakeApdus();
}

// ---------------------------------------------------------------- recovery and bad input

TEST_F(CcidTransport, ResetCardIsReconnectedTransparently) {
  // The reset happens between two commands. No piece had been accepted before it, so the transport
  // can reconnect and send the command again without the caller noticing.
  ASSERT_TRUE(s_pServer->ResetCard(s_user.dwIndex));
  ExpectAnswers();
  // The reset answer itself never reaches the log: only the retry does.
  EXPECT_EQ(CShim::Get().TakeApdus(), (std::vector<SApdu>{Apdu(0x80, 0x10, 8, 0x9000)}));
}

TEST_F(CcidTransport, ResetInTheMiddleOfAChainedCommandNeverMakesAMixedFrame) {
  struct Case {
    const char* pszName;
    DWORD nResets;  // by another application, each after one chained piece
    HRESULT hrExpected;
    std::vector<SApdu> apdus;  // what went through (the reset answers are not logged)
  };
  // The write is 268 bytes: a chained piece of 255 and a tail of 13 (0x0D). In the first case the
  // log shows the first piece twice, once before the reset and once for the new start, but the
  // tail only once. In the second case no tail gets through.
  const Case cases[] = {
      // The tail piece meets the reset and is not sent again on its own: the
      // command starts over from its first piece.
      {"reset once",
       1,
       ZI_ERR_OK,
       {Apdu(0x90, 0x10, 0xFF, 0x9000), Apdu(0x90, 0x10, 0xFF, 0x9000), Apdu(0x80, 0x10, 0x0D, 0x9000)}},
      // Reset again during the new start: the command fails, nothing ran.
      {"reset twice",
       2,
       ZI_ERR_INVALID_DEVICE,
       {Apdu(0x90, 0x10, 0xFF, 0x9000), Apdu(0x90, 0x10, 0xFF, 0x9000)}},
  };
  // Each case writes a page of its own, 0x200 and then 0x300, so data written by the first case
  // cannot be taken for the result of the second.
  DWORD nOffset = 0x200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Taken before the write, so the command log fetched later starts at this command and leaves
    // out everything earlier.
    const std::uint32_t dwSeq = s_pServer->GetTokenStatus(s_user.dwIndex)->dwNextSeq;
    Bytes page(256);
    // 7 is odd, so the 256 bytes of a page are all different, and data that was shifted or put
    // together from the wrong pieces would not compare equal.
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<BYTE>(i * 7 + c.nResets);
    Bytes body = FlashOffset(nOffset);
    body.insert(body.end(), page.begin(), page.end());
    const Bytes write = Frame(0xE2, 0x00, 0, body);
    // 8 bytes of frame header, 4 of flash offset and 256 of data. The expected tail length 0x0D
    // depends on this sum.
    ASSERT_EQ(write.size(), 268u);

    CShim::Get().ResetCardAfterChainedPieces(1, c.nResets);
    Bytes reply;
    // The shim's log is taken right after this call, because the read-back further down adds
    // exchanges of its own.
    ASSERT_EQ(Send(write, reply), c.hrExpected);
    EXPECT_EQ(CShim::Get().TakeApdus(), c.apdus);
    CShim::Get().ResetCardAfterChainedPieces(0, 0);
    // The card ran the whole frame once, or nothing at all.
    const auto log = *s_pServer->GetCommandLog(s_user.dwIndex, dwSeq);
    if (c.hrExpected == ZI_ERR_OK) {
      EXPECT_EQ(reply, (Bytes{0x90, 0x00, 0x00, 0x00}));
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].byIns, 0xE2);
      // The body has to arrive whole and in order, with the offset in front. A frame made of the
      // first piece twice, or of the tail alone, would differ here.
      EXPECT_EQ(log[0].rgbData, body);
    } else {
      EXPECT_TRUE(log.empty());
    }

    // The transport goes on working, and the token opens again afresh.
    ASSERT_EQ(Send(Frame(0xE3, 0x00, 256, FlashOffset(nOffset)), reply), ZI_ERR_OK);
    ASSERT_EQ(reply.size(), 4u + 256u);
    // Compares two truth values: the page must hold the new data after a success and must not hold
    // it after a failure.
    EXPECT_EQ(Bytes(reply.begin() + 4, reply.end()) == page, c.hrExpected == ZI_ERR_OK);
    ASSERT_EQ(ZImoCloseDevice(m_pTransport), ZI_ERR_OK);
    // Cleared between closing and opening, so that TearDown does not close the old transport a
    // second time if the open below fails.
    m_pTransport = nullptr;
    ASSERT_EQ(ZImoOpenDevice(Reader(s_user).c_str(), &m_pTransport, ZI_DRV_CCID), ZI_ERR_OK);
    ExpectAnswers();
    CShim::Get().TakeApdus();
    nOffset += 0x100;
  }
}

// The transport's numbered message nMessage from pszFunc, with the result
// text when one is given.
bool HasCcidMessage(const zimo::test::CTraceCapture& capture, USHORT nMessage, const wchar_t* pszFunc,
                    const wchar_t* pszResult = nullptr) {
  // The first argument of such a record is the function's name. When a result text is asked for,
  // the record must have exactly two arguments, so a message with more of them does not match even
  // if its second text does.
  for (const auto& record : capture.Records()) {
    if (record.nMessage == nMessage && !record.args.empty() && record.Text(0) == pszFunc &&
        (pszResult == nullptr || (record.args.size() == 2 && record.Text(1) == pszResult))) {
      return true;
    }
  }
  return false;
}

TEST_F(CcidTransport, APulledTokenFailsThenTheTransportReopensIt) {
  ASSERT_TRUE(s_pServer->RemoveToken(s_user.dwIndex));
  Bytes reply;
  {
    // The lost connection is reopened once; the reader is gone, so that fails.
    zimo::test::CTraceCapture capture;
    EXPECT_EQ(Send(Frame(0x04, 0x02, 16), reply), kUnknownReader);
    // 0x800701B1 is the Win32 error ERROR_NO_SUCH_DEVICE (433, 0x1B1) as an HRESULT. It appears in
    // the trace only: the caller gets the error of the failed reopen.
    EXPECT_TRUE(HasCcidMessage(capture, 16, L"CZimoCCID::ZimoTransmit", L"0x800701B1"));
    EXPECT_TRUE(HasCcidMessage(capture, 12, L"CZimoCCID::ZImoReopenDevice"));
    EXPECT_TRUE(HasCcidMessage(capture, 13, L"CZimoCCID::ZImoReopenDevice", L"0x00000000"));
    EXPECT_TRUE(HasCcidMessage(capture, 14, L"CZimoCCID::ZImoReopenDevice", L"0x00000000"));
    EXPECT_TRUE(capture.HasLine({L"CZimoCCID::ZImoOpenDevice - Failed SCardConnect",
                                 L"[Reason:SCARD_S_SUCCESS != hResult]"}));
    EXPECT_TRUE(capture.HasLine({L"CZimoCCID::ZimoTransmit - ZImoReopenDevice"}));
  }
  {
    // The name was kept: the next command tries the reader again first.
    zimo::test::CTraceCapture capture;
    EXPECT_EQ(Send(Frame(0x04, 0x02, 16), reply), kUnknownReader);
    // Here the reopen comes from ZImoSendCommand before anything is transmitted, while in the
    // first block it came from ZimoTransmit after the transmit had failed.
    EXPECT_TRUE(HasCcidMessage(capture, 15, L"CZimoCCID::ZImoSendCommand"));
    EXPECT_TRUE(capture.HasLine({L"CZimoCCID::ZImoSendCommand - ZImoReopenDevice"}));
  }
  ASSERT_TRUE(s_pServer->InsertToken(s_user.dwIndex));
  // The reader name was kept: the next command reopens it by itself.
  ExpectAnswers();
}

TEST_F(CcidTransport, AReaderThatVanishesAfterListingFailsToOpenThenOpens) {
  std::vector<std::string> names;
  ASSERT_EQ(Enumerate(0xF00B, &names), ZI_ERR_OK);
  ASSERT_EQ(names, std::vector<std::string>{Reader(s_admin)});
  ASSERT_TRUE(s_pServer->RemoveToken(s_admin.dwIndex));
  IZimoComm* pTransport = nullptr;
  EXPECT_EQ(ZImoOpenDevice(names[0].c_str(), &pTransport, ZI_DRV_CCID), kUnknownReader);
  // A failed open leaves the pointer null, so there is nothing to close before the second try.
  EXPECT_EQ(pTransport, nullptr);
  ASSERT_TRUE(s_pServer->InsertToken(s_admin.dwIndex));
  ASSERT_EQ(ZImoOpenDevice(names[0].c_str(), &pTransport, ZI_DRV_CCID), ZI_ERR_OK);
  const Bytes frame = Frame(0x04, 0x02, 16);
  BYTE reply[64] = {};
  DWORD nLen = sizeof(reply);
  EXPECT_EQ(ZImoSendCommand(pTransport, frame.data(), static_cast<DWORD>(frame.size()), reply, &nLen, kTimeout),
            ZI_ERR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply + 4), 11), "CCIDADMIN01");
  // This transport is local to the test, and TearDown closes only the fixture's own.
  EXPECT_EQ(ZImoCloseDevice(pTransport), ZI_ERR_OK);
}

TEST_F(CcidTransport, ReaderNamesOf64CharactersOrMoreAreRefused) {
  struct Case {
    size_t nLen;
    HRESULT hrExpected;
  };
  // 63 characters pass the length check, and the service then answers that it knows no such
  // reader. From 64 on the name is refused before the service is asked, which the trace line below
  // tells apart.
  for (const Case c : {Case{63, kUnknownReader}, Case{64, ZI_ERR_INVALID_DEVICE_NAME},
                       Case{300, ZI_ERR_INVALID_DEVICE_NAME}}) {
    // The fixed parts are 6 and 4 characters, so nLen - 10 fillers give the exact length. Both
    // markers are present, so the name can be refused for its length alone.
    const std::string name = "MIRDA " + std::string(c.nLen - 10, 'x') + "CCID";
    ASSERT_EQ(name.size(), c.nLen);
    IZimoComm* pTransport = nullptr;
    zimo::test::CTraceCapture capture;
    EXPECT_EQ(ZImoOpenDevice(name.c_str(), &pTransport, ZI_DRV_CCID), c.hrExpected) << c.nLen;
    EXPECT_EQ(capture.HasLine({L"CZimoCCID::ZImoOpenDevice - CHECK pszDevName"}), c.nLen >= 64) << c.nLen;
    EXPECT_EQ(pTransport, nullptr);
    WORD wVid = 0;
    WORD wPid = 0;
    EXPECT_EQ(ZImoGetDeviceID(ZI_DRV_CCID, name.c_str(), &wVid, &wPid), c.hrExpected) << c.nLen;
  }
}

// What the smart-card service lists is outside input: a list cut short, a
// count that lies, empty or overlong names never take the walk out of the
// list or the caller's buffer.
TEST_F(CcidTransport, MalformedReaderListsStayInsideTheList) {
  const std::wstring user = zimo::sim::SimWiden(Reader(s_user));
  const std::wstring admin = zimo::sim::SimWiden(Reader(s_admin));
  // Built by count, because a string made from the literal L"\0" would be empty.
  const std::wstring nul(1, L'\0');
  const std::wstring overlong = L"MIRDA " + std::wstring(130, L'x') + L" CCID";
  struct Case {
    const char* pszName;
    std::wstring wstrList;
    HRESULT hrExpected;
    std::vector<std::string> expected;
  };
  // A name counts only with its NUL inside the counted characters, so an unfinished last name is
  // left out, while a missing final empty name does no harm. "MIRDA" has to come before "CCID". A
  // name that passes this test but cannot be opened fails the whole enumeration, even with a good
  // reader behind it.
  const Case cases[] = {
      {"well formed", user + nul + admin + nul + nul, ZI_ERR_OK, {Reader(s_user), Reader(s_admin)}},
      {"no final empty name", user + nul + admin + nul, ZI_ERR_OK, {Reader(s_user), Reader(s_admin)}},
      {"last name without its NUL", user + nul + admin, ZI_ERR_OK, {Reader(s_user)}},
      {"count ends inside the first name", user.substr(0, 9), ZI_ERR_OK, {}},
      {"only the final NUL", nul, ZI_ERR_OK, {}},
      {"an empty name ends the list", nul + user + nul + nul, ZI_ERR_OK, {}},
      {"markers in another order are no token", L"CCID MIRDA" + nul + user + nul + nul, ZI_ERR_OK, {Reader(s_user)}},
      {"a name too long for the code page is passed over", overlong + nul + admin + nul + nul, ZI_ERR_OK,
       {Reader(s_admin)}},
      {"a candidate that is no reader fails the walk", L"MIRDA ghost CCID" + nul + user + nul + nul, kUnknownReader,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    CShim::Get().ForgeReaderList(c.wstrList);
    std::vector<char> names(4160, '#');
    // Less than the 4160 characters really there, so that writing past the stated capacity lands
    // on a '#' the test can look at.
    const DWORD nCapacity = 300;
    DWORD nSize = nCapacity;
    EXPECT_EQ(ZImoEnumDevice(ZI_DRV_CCID, ZIMO_VID, 0xF000, names.data(), &nSize), c.hrExpected);
    if (c.hrExpected == ZI_ERR_OK) {
      EXPECT_EQ(SplitNames(names.data(), nSize), c.expected);
      EXPECT_EQ(nSize == 0, c.expected.empty());
    }
    EXPECT_EQ(names[nCapacity], '#') << "wrote past the caller's buffer";
  }
  // With the forged list gone, the three real readers must appear again, which shows that no state
  // was left over from the malformed lists.
  CShim::Get().ForgeReaderList({});
  std::vector<std::string> names;
  ASSERT_EQ(Enumerate(0xF000, &names), ZI_ERR_OK);
  EXPECT_EQ(names.size(), 3u);
}

// What the service hands back from a transmit is outside input too: too
// short for a status word, longer than the buffer it was given, or a GET
// RESPONSE that brings nothing or more than it was asked for.
TEST_F(CcidTransport, MalformedTransmitAnswersGetResultCodesNeverOverruns) {
  // A complete token reply: status 9000, data length 2 and two data bytes. The card layer's own
  // status word is not part of it and has to be cut off before the caller sees it.
  const Bytes ok = {0x90, 0x00, 0x00, 0x02, 0xAB, 0xCD};
  struct SAnswer {
    Bytes rgb;
    // Kept apart from the number of bytes, so that an answer can claim more than it brings.
    DWORD nReported;
  };
  const auto answer = [](Bytes rgb) {
    // The size is read before the bytes are moved, since the moved-from vector no longer has a
    // dependable size.
    const auto n = static_cast<DWORD>(rgb.size());
    return SAnswer{std::move(rgb), n};
  };
  struct Case {
    const char* pszName;
    std::vector<SAnswer> answers;
    DWORD nCallerLen;
    HRESULT hrExpected;
    Bytes expected;  // the reply handed on when the exchange succeeds
  };
  // 2081 is one more than the receive buffer of 2080 bytes. In the case that fetches what was
  // asked, 90 00 comes before 61 04, then 00 02 AB CD before 90 00; without the two card status
  // words that makes the same six bytes as the sound answer. The last case offers 5 bytes for
  // those 6.
  const Case cases[] = {
      {"a sound answer", {answer(Concat(ok, {0x90, 0x00}))}, 64, ZI_ERR_OK, ok},
      {"a status word alone", {answer({0x90, 0x00})}, 64, ZI_ERR_OK, {}},
      {"nothing at all", {answer({})}, 64, ZI_ERR_INVALID_LENGTH, {}},
      {"one byte", {answer({0x90})}, 64, ZI_ERR_INVALID_LENGTH, {}},
      {"a length past the receive buffer", {SAnswer{{0x90, 0x00}, 2081}}, 4096, ZI_ERR_INVALID_LENGTH, {}},
      {"a length past everything", {SAnswer{{0x90, 0x00}, MAXDWORD}}, 4096, ZI_ERR_INVALID_LENGTH, {}},
      {"the reader's own status word", {answer({0x6A, 0x82})}, 64, static_cast<HRESULT>(0x80076A82u), {}},
      {"GET RESPONSE brings nothing", {answer({0x61, 0x08}), answer({})}, 64, ZI_ERR_INVALID_LENGTH, {}},
      {"GET RESPONSE brings one byte", {answer({0x61, 0x08}), answer({0x90})}, 64, ZI_ERR_INVALID_LENGTH, {}},
      {"GET RESPONSE brings more than asked",
       {answer({0x61, 0x02}), SAnswer{{0xAB, 0xCD, 0xEF, 0x01, 0x90, 0x00}, 6}}, 64, ZI_ERR_INVALID_LENGTH, {}},
      {"GET RESPONSE brings what was asked",
       {answer({0x90, 0x00, 0x61, 0x04}), answer({0x00, 0x02, 0xAB, 0xCD, 0x90, 0x00})}, 64, ZI_ERR_OK, ok},
      {"a status word inside GET RESPONSE",
       {answer({0x90, 0x00, 0x61, 0x04}), answer({0x69, 0x85})}, 64, static_cast<HRESULT>(0x80076985u), {}},
      {"more than the caller holds", {answer(Concat(ok, {0x90, 0x00}))}, 5, ZI_ERR_BUFFER_TOO_SMALL, {}},
  };
  const Bytes frame = Frame(0x04, 0x02, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // The answers are used in the order they are queued, one for each transmit: the first for the
    // command, the second for the GET RESPONSE that follows it.
    for (const SAnswer& a : c.answers) CShim::Get().QueueAnswer(a.rgb, a.nReported);
    Bytes reply(c.nCallerLen + 16, 0xEE);
    DWORD nLen = c.nCallerLen;
    EXPECT_EQ(ZImoSendCommand(m_pTransport, frame.data(), static_cast<DWORD>(frame.size()), reply.data(), &nLen,
                              kTimeout),
              c.hrExpected);
    if (c.hrExpected == ZI_ERR_OK) {
      EXPECT_EQ(Bytes(reply.begin(), reply.begin() + nLen), c.expected);
    }
    EXPECT_EQ(reply[c.nCallerLen], 0xEE) << "wrote past the caller's buffer";
    // An exchange may end before it has used all its answers, and one left behind would be served
    // to ExpectAnswers.
    CShim::Get().DropAnswers();
    CShim::Get().TakeApdus();
    ExpectAnswers();
  }
}

// These calls have to fail on their arguments or the closed state alone, so the test uses no
// fixture and starts no token server.
TEST(CcidTransportArguments, ClosedTransportsAndBadArguments) {
  CZimoCCID ccid;
  EXPECT_EQ(ccid.ZImoCloseDevice(), ZI_ERR_INVALID_HANDLE);
  BYTE cmd[8] = {};
  BYTE reply[16] = {};
  DWORD nLen = sizeof(reply);
  // This object was never opened, so it has no reader name to fall back on and fails outright
  // instead of trying to reopen a reader.
  EXPECT_EQ(ccid.ZImoSendCommand(cmd, 8, reply, &nLen, 1), ZI_ERR_INVALID_DEVICE);
  EXPECT_EQ(ccid.ZImoOpenDevice(nullptr), ZI_ERR_INVALID_PARAMETER);
  WORD wVid = 0;
  EXPECT_EQ(ccid.ZImoGetDeviceID("MIRDA x CCID", &wVid, nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ccid.ZImoEnumDevice(ZIMO_VID, 0xF000, nullptr, nullptr), ZI_ERR_INVALID_PARAMETER);
}

// At most ten reader names are examined, the decoy the shim lists first
// among them: of eleven tokens, nine are listed.
TEST(CcidTransportReaders, OnlyTheFirstTenReadersAreExamined) {
  // A server of its own, because the test needs an exact number of readers, in a known order.
  CSimTokenServer server;
  ASSERT_TRUE(server.Start());
  std::vector<std::string> readers;
  for (int i = 0; i < 11; ++i) {
    SSimTokenIdentity identity;
    identity.eTransport = ESimTransport::Ccid;
    const auto entry = server.AddToken(identity);
    ASSERT_TRUE(entry.has_value());
    readers.push_back(zimo::sim::SimFormatReaderName(server.GetTag(), entry->dwIndex));
  }
  std::vector<char> names(4160);
  DWORD nSize = static_cast<DWORD>(names.size());
  ASSERT_EQ(ZImoEnumDevice(ZI_DRV_CCID, ZIMO_VID, 0xF000, names.data(), &nSize), ZI_ERR_OK);
  // Ten names are examined and the decoy takes one of those places, so the first nine tokens
  // remain. The vectors are compared in order, so this also checks that readers are listed in the
  // order they were added.
  readers.resize(9);
  EXPECT_EQ(SplitNames(names.data(), nSize), readers);
}

// ---------------------------------------------------------------- the flat API over CCID

using zimo::test::CFlatApiTest;
using zimo::test::FlatIdentity;
using zimo::test::kFlatUserPin;

// Without the terminating NUL, which sizeof counts but the PIN does not contain.
constexpr BYTE kUserPinLen = sizeof(kFlatUserPin) - 1;

// Travels through the API as the caller's context pointer and comes back in each callback. It only
// borrows the device and the server, and must live until the call it was passed to has returned;
// both users keep it on the stack around the call.
struct SCaller {
  IDeviceOperator* pDev = nullptr;
  CSimTokenServer* pServer = nullptr;
  std::uint32_t dwToken = 0;
  std::vector<DWORD> codes;
};

// Plays the application's part. For a PIN prompt it verifies the PIN, for a pending button it
// starts the wait, and during the wait it presses the simulated button. It passes itself on to
// VerifyPinEx, so calls can nest. Each code is recorded before it is handled, which keeps the
// outer one ahead of the inner ones.
HRESULT CallerCallback(DWORD dwCode, void* pCSPContext, void* pMiddlewareConext) {
  auto* const pCaller = static_cast<SCaller*>(pCSPContext);
  pCaller->codes.push_back(dwCode);
  switch (dwCode) {
    case CB_INPUT_PIN:
      return VerifyPinEx(pCaller->pDev, 1, kFlatUserPin, kUserPinLen, CallerCallback, pCaller);
    case CB_VERIFY_PIN:
      // The middleware's context is cast and used only for this code; the other branches do not
      // touch it.
      return WaitPressButton(pCaller, static_cast<ZI_CALLBACK_CONTEXT*>(pMiddlewareConext));
    case CB_WAIT_STATE:
      pCaller->pServer->PressButton(pCaller->dwToken);
      return ZI_ERR_OK;
    default:
      // An unexpected code is refused and not ignored, so that it shows in the result as well as
      // in the recorded codes.
      return ZI_ERR_NOT_SUPPORTED;
  }
}

class CcidFlatApi : public CFlatApiTest {
 protected:
  // A token of the transport, opened through the flat API; returns the name
  // it was opened by.
  std::string AddAndOpenOver(ESimTransport eTransport) {
    SSimTokenIdentity identity = FlatIdentity();
    identity.eTransport = eTransport;
    AddToken(identity);
    const std::string strName = eTransport == ESimTransport::Ccid
                                    ? zimo::sim::SimFormatReaderName(s_pServer->GetTag(), m_token.dwIndex)
                                    : m_token.strDevicePath;
    // The enumerator's value is passed on as the driver number, so the two sets of values have to
    // agree. EXPECT is used because a function that returns a value cannot contain ASSERT; callers
    // therefore check m_pDev themselves.
    EXPECT_EQ(OpenDevice(static_cast<int>(eTransport), strName.c_str(), 0, &m_pDev), ZI_ERR_OK);
    return strName;
  }
};

TEST_F(CcidFlatApi, SignatureRoadFromEnumerationToOpenSslVerdict) {
  const std::string strReader = AddAndOpenOver(ESimTransport::Ccid);
  ASSERT_NE(m_pDev, nullptr);
  unsigned nSize = 4160;
  std::vector<char> names(nSize);
  ASSERT_EQ(EnumDevice(ZI_DRV_CCID, ZIMO_PID_ANY_F, names.data(), &nSize), ZI_ERR_OK);
  // The list must hold exactly this reader, so it also shows that the decoy is filtered out when
  // the flat API does the listing.
  EXPECT_EQ(SplitNames(names.data(), nSize), std::vector<std::string>{strReader});

  constexpr char kContainer[] = "ccid-road";
  // Creating a container needs a verified PIN; the next test shows the refusal without it.
  ASSERT_EQ(VerifyUserPin(), ZI_ERR_OK);
  ASSERT_EQ(CreateContainer(m_pDev, kContainer), ZI_ERR_OK);
  CAsymKeyObject* pKey = nullptr;
  ASSERT_EQ(GenerateKeyPair(m_pDev, kContainer, ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pKey), ZI_ERR_OK);
  // The key object comes back as a raw pointer that the caller owns. Taking it over at once frees
  // it even when a later assertion leaves the test.
  std::unique_ptr<CAsymKeyObject> key(pKey);
  ZI_SM2_PUBLIC_KEY pub{};
  BYTE byAlg = 0;
  unsigned nPub = sizeof(pub);
  ASSERT_EQ(ExportPublicKey(m_pDev, kContainer, ZI_KEY_SIGNATURE, &byAlg, reinterpret_cast<BYTE*>(&pub), &nPub),
            ZI_ERR_OK);
  EXPECT_EQ(byAlg, ZI_ALG_SM2);
  // The two 32-byte coordinates one after the other, the form in which the OpenSSL check takes the
  // public key.
  Bytes xy(pub.X, pub.X + 32);
  xy.insert(xy.end(), pub.Y, pub.Y + 32);

  const std::string strDocument = "Signed over a smart-card reader on the twelfth of December.";
  const Bytes document(strDocument.begin(), strDocument.end());
  CHashObject* pHash = nullptr;
  ASSERT_EQ(HashInit(m_pDev, 0, kContainer, ZI_ALG_SM3, &pHash), ZI_ERR_OK);
  ASSERT_EQ(HashUpdate(pHash, document.data(), static_cast<unsigned>(document.size())), ZI_ERR_OK);
  Bytes signature(128);
  unsigned nSignature = static_cast<unsigned>(signature.size());
  ASSERT_EQ(SignHash(key.get(), pHash, signature.data(), &nSignature), ZI_ERR_OK);
  signature.resize(nSignature);
  // Released before the assertion on the length, so the hash object is not left behind if that one
  // ends the test.
  EXPECT_EQ(ReleaseHash(&pHash), ZI_ERR_OK);
  // An SM2 signature in raw form is two 32-byte numbers side by side, without a DER wrapping.
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(zimo::test::OsslSm2VerifiesRaw(xy, document, signature));

  // A certificate long enough to come back through GET RESPONSE.
  Bytes cert(1500);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<BYTE>(i * 13 + 1);
  // A DER sequence header that states the length.
  cert[0] = 0x30;
  cert[1] = 0x82;
  // The header states what follows it: 1500 - 4 = 1496 is 0x05D8, so the certificate starts with
  // 30 82 05 D8. The rest is filler.
  StoreBE16(cert.data() + 2, static_cast<WORD>(cert.size() - 4));
  CShim::Get().TakeApdus();
  ASSERT_EQ(ImportCert(m_pDev, kContainer, ZI_KEY_SIGNATURE, cert.data(), static_cast<unsigned>(cert.size())),
            ZI_ERR_OK);
  unsigned nCert = 4096;
  Bytes back(nCert);
  ASSERT_EQ(ExportCert(m_pDev, kContainer, ZI_KEY_SIGNATURE, back.data(), &nCert), ZI_ERR_OK);
  back.resize(nCert);
  EXPECT_EQ(back, cert);
  const auto apdus = CShim::Get().TakeApdus();
  // 1500 bytes do not fit one piece of 255, so the import has to show class 0x90, and the export
  // instruction 0xC0. Without these two checks the round trip could pass without using either
  // path.
  EXPECT_TRUE(std::any_of(apdus.begin(), apdus.end(), [](const SApdu& a) { return a.header[0] == 0x90; }));
  EXPECT_TRUE(std::any_of(apdus.begin(), apdus.end(), [](const SApdu& a) { return a.header[1] == 0xC0; }));
}

// The token's 6982 and F321 reach the operator as 0x8000xxxx over either
// transport, so the PIN prompt and the button wait behave the same.
TEST_F(CcidFlatApi, PinPromptAndButtonWaitWorkAsOverHid) {
  // Each round adds and opens a token of its own, so the second starts without a verified PIN and
  // without containers.
  for (const ESimTransport eTransport : {ESimTransport::Hid, ESimTransport::Ccid}) {
    SCOPED_TRACE(eTransport == ESimTransport::Hid ? "HID" : "CCID");
    AddAndOpenOver(eTransport);
    ASSERT_NE(m_pDev, nullptr);
    SCaller caller{m_pDev, s_pServer.get(), m_token.dwIndex, {}};

    // Without a callback there is nobody to ask for the PIN, so the refusal goes straight to the
    // caller.
    EXPECT_EQ(CreateContainer(m_pDev, "needs-pin"), ZI_ERR_SECURITY_STATUS);
    ASSERT_EQ(CreateContainerEx(m_pDev, "needs-pin", CallerCallback, &caller), ZI_ERR_OK);
    // No button is required yet, so verifying the PIN inside the callback raises no further codes.
    EXPECT_EQ(caller.codes, std::vector<DWORD>{CB_INPUT_PIN});
    // One container, not two: the refused first attempt left nothing behind.
    EXPECT_EQ(s_pServer->GetTokenStatus(m_token.dwIndex)->cContainers, 1u);

    zimo::sim::SSimButtonPolicy policy;
    policy.dwNeeds = zimo::sim::kSimButtonVerify;
    ASSERT_TRUE(s_pServer->SetButtonPolicy(m_token.dwIndex, policy));
    // The prompt from above is dropped, so that the first recorded code belongs to the call below.
    caller.codes.clear();
    ASSERT_EQ(VerifyPinEx(m_pDev, 1, kFlatUserPin, kUserPinLen, CallerCallback, &caller), ZI_ERR_OK);
    ASSERT_GE(caller.codes.size(), 2u);
    EXPECT_EQ(caller.codes[0], CB_VERIFY_PIN);
    // The number of wait callbacks depends on timing, so only their kind is checked, along with
    // there being at least one.
    EXPECT_TRUE(std::all_of(caller.codes.begin() + 1, caller.codes.end(), [](DWORD d) { return d == CB_WAIT_STATE; }));
    const auto status = s_pServer->GetTokenStatus(m_token.dwIndex);
    EXPECT_EQ(status->nVerifiedPin, 1);
    // Shows that the token really answered "waiting for the button" at least once, so the
    // verification did not simply succeed at the first try.
    EXPECT_GE(status->cButtonWaitAnswers, 1u);
    EXPECT_EQ(CloseDevice(&m_pDev), ZI_ERR_OK);
  }
}

}  // namespace
