// The command frame: plain and secure layouts, the rolling value, status
// words and the bounds on every buffer.
#include <zimo/CAPDU.h>
#include <zimo/test/FakeTransport.h>

#include <gtest/gtest.h>

#include <array>

namespace {

using zimo::test::Bytes;
using zimo::test::CFakeTransport;
using zimo::test::ChannelDecrypt;
using zimo::test::Reply;
using zimo::test::SecureReply;

// The first two bytes, 0x10 and 0x32, matter on their own: they are the rolling value expected in
// the first secure command after the key is set.
constexpr std::array<BYTE, 16> kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                       0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Connects a CAPDU through its device record to a fake transport, which records sent frames and
// returns queued replies. Tests start without a session key; those that need the secure channel
// call StartSession first.
class ApduFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    m_record.SetHandle(&m_transport);
    // Must match the algorithm the tests pass to ChannelDecrypt and SecureReply, or the two ends
    // could not read each other's bodies.
    m_record.SetAlgFamily(ZI_ALG_SM4);
  }
  // Detaches the record while the transport still exists, since the handle points at a member of
  // this fixture.
  void TearDown() override { m_record.SetHandle(nullptr); }

  // A failed ASSERT leaves only this helper, not the calling test, so the test would carry on
  // after reporting the failure.
  void StartSession() { ASSERT_EQ(m_record.SetTransKey(kKey.data()), ZI_ERR_OK); }

  // A command with the given header and data, Le and reply buffer.
  HRESULT Send(BYTE byCla, const Bytes& data, WORD wLe, Bytes* pReply, DWORD nCapacity = 4096) {
    // INS, P1 and P2 are fixed, as only class, body and Le vary here. The same m_apdu serves
    // repeated calls, so nothing of a longer earlier body may remain: a test sends 4075 bytes
    // after 4097.
    m_apdu.SetAPDUHeader(byCla, 0x36, 0x01, 0x02);
    if (!data.empty()) {
      // EXPECT is needed because ASSERT can only be used in functions returning void.
      EXPECT_EQ(m_apdu.SetAPDUData(static_cast<DWORD>(data.size()), data.data()), ZI_ERR_OK);
    }
    m_apdu.SetLe(wLe);
    if (pReply == nullptr) return m_apdu.SendAPDUCmd(nullptr, nullptr);
    // Eight extra bytes of 0xEE behind the stated capacity act as a guard zone.
    pReply->assign(nCapacity + 8, 0xEE);
    // Passes the capacity in and receives the reply length.
    DWORD nLen = nCapacity;
    const HRESULT hr = m_apdu.SendAPDUCmd(pReply->data(), &nLen);
    EXPECT_EQ((*pReply)[nCapacity], 0xEE) << "wrote past the caller's buffer";
    // After a failure the reply is emptied whatever the length says, so tests cannot take leftover
    // 0xEE bytes for data.
    pReply->resize(hr == ZI_ERR_OK ? nLen : 0);
    return hr;
  }

  // Members are destroyed in reverse order, so the transport outlives the record, and the record
  // outlives the CAPDU that was given its address.
  CFakeTransport m_transport;
  CDeviceInfo m_record;
  CAPDU m_apdu{&m_record};
};

TEST_F(ApduFrame, PlainCommandLayout) {
  Bytes reply;
  ASSERT_EQ(Send(0xB0, {1, 2, 3, 4, 5}, 0x0100, &reply), ZI_ERR_OK);
  ASSERT_EQ(m_transport.Sent().size(), 1u);
  // After the four header bytes come Lc and Le, two bytes each with the high byte first: 5 becomes
  // 00 05 and 0x0100 becomes 01 00. The data follows Le.
  EXPECT_EQ(m_transport.Sent()[0].bytes, (Bytes{0xB0, 0x36, 0x01, 0x02, 0x00, 0x05, 0x01, 0x00, 1, 2, 3, 4, 5}));
}

TEST_F(ApduFrame, AnyOtherClassGoesPlain) {
  // Class 0x80 is neither of the two the frame uses, and it goes out as 0xB0 without needing a
  // session.
  ASSERT_EQ(Send(0x80, {}, 0, nullptr), ZI_ERR_OK);
  EXPECT_EQ(m_transport.Sent()[0].Cla(), 0xB0);
}

TEST_F(ApduFrame, SecureCommandCarriesRollingValueAndLcUnderTheSessionKey) {
  StartSession();
  const Bytes data(16, 0xA5);
  ASSERT_EQ(Send(0xB4, data, 0, nullptr), ZI_ERR_OK);
  const auto& frame = m_transport.Sent().at(0);
  EXPECT_EQ(frame.Cla(), 0xB4);
  EXPECT_EQ(frame.BodyLen(), 0x0020);  // 20 plain bytes padded to 32
  const Bytes plain = ChannelDecrypt(ZI_ALG_SM4, kKey.data(), frame.Body());
  // Before any reply has supplied a rolling value, the first two key bytes take its place. Lc
  // follows as 00 10 and counts only the 16 data bytes, not the four in front.
  Bytes expected = {kKey[0], kKey[1], 0x00, 0x10};
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(plain, expected);
}

TEST_F(ApduFrame, SecureRepliesHandOverTheNextRollingValue) {
  StartSession();
  m_transport.Queue(SecureReply(0x9000, ZI_ALG_SM4, kKey.data(), {0x7E, 0x57}, {0xCA, 0xFE}));
  Bytes reply;
  ASSERT_EQ(Send(0xB4, {1}, 2, &reply), ZI_ERR_OK);
  // The caller sees only the data; the rolling value is removed and kept in the record.
  EXPECT_EQ(reply, (Bytes{0xCA, 0xFE}));
  EXPECT_EQ(Bytes(m_record.GetRollingValue(), m_record.GetRollingValue() + 2), (Bytes{0x7E, 0x57}));

  // The next command carries it; a status-only reply keeps it.
  m_transport.Queue(Reply(0x9000));
  ASSERT_EQ(Send(0xB4, {2}, 0, nullptr), ZI_ERR_OK);
  const Bytes plain = ChannelDecrypt(ZI_ALG_SM4, kKey.data(), m_transport.Sent().at(1).Body());
  ASSERT_GE(plain.size(), 2u);
  EXPECT_EQ(plain[0], 0x7E);
  EXPECT_EQ(plain[1], 0x57);
  EXPECT_EQ(m_record.GetRollingValue()[0], 0x7E);
}

// StartSession is left out deliberately: without a key the command must fail, not fall back to a
// plain frame.
TEST_F(ApduFrame, SecureCommandWithoutSessionKeyIsRefusedLocally) {
  EXPECT_EQ(Send(0xB4, {1, 2}, 0, nullptr), ZI_ERR_SECURITY_MODE);
  EXPECT_TRUE(m_transport.Sent().empty());
}

// One raw reply and its result. The bytes are the status word, a two-byte length and the data;
// expected is compared only when the result is ZI_ERR_OK.
struct ReplyCase {
  const char* pszName;
  Bytes reply;
  DWORD nCapacity;
  HRESULT hrExpected;
  Bytes expected;
};

// Uses WithParamInterface because ApduFrame already derives from ::testing::Test; TestWithParam
// would bring in a second Test base.
class ApduReplies : public ApduFrame, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ApduReplies, MapsStatusWordsAndBoundsData) {
  const ReplyCase& c = GetParam();
  m_transport.Queue(c.reply);
  Bytes reply;
  EXPECT_EQ(Send(0xB0, {}, 0, &reply, c.nCapacity), c.hrExpected) << c.pszName;
  if (c.hrExpected == ZI_ERR_OK) {
    EXPECT_EQ(reply, c.expected) << c.pszName;
  }
}

// Status words other than 0x9000 come back with the top bit set: 0x63C2 gives 0x800063C2. The
// length field decides how much data counts: with length 1, the FF FF after 0x42 is ignored, while
// length 5 with two bytes present is an error.
INSTANTIATE_TEST_SUITE_P(
    Table, ApduReplies,
    ::testing::Values(
        ReplyCase{"data", Reply(0x9000, {1, 2, 3}), 3, ZI_ERR_OK, {1, 2, 3}},
        ReplyCase{"caller too short", Reply(0x9000, {1, 2, 3}), 2, ZI_ERR_BUFFER_TOO_SMALL, {}},
        ReplyCase{"wrong PIN", Reply(0x63C2), 16, static_cast<HRESULT>(0x800063C2u), {}},
        ReplyCase{"error with data gives no data", Reply(0x6982, {9, 9}), 16, static_cast<HRESULT>(0x80006982u), {}},
        ReplyCase{"unknown status word", Reply(0x1234), 16, static_cast<HRESULT>(0x80001234u), {}},
        ReplyCase{"time-out reply", Reply(0x05B4), 16, static_cast<HRESULT>(0x800005B4u), {}},
        ReplyCase{"garbage after the stated data", {0x90, 0x00, 0x00, 0x01, 0x42, 0xFF, 0xFF}, 16, ZI_ERR_OK, {0x42}},
        ReplyCase{"shorter than its length field", {0x90, 0x00, 0x00, 0x05, 1, 2}, 16, ZI_ERR_INVALID_LENGTH, {}},
        ReplyCase{"shorter than a header", {0x90, 0x00}, 16, ZI_ERR_INVALID_LENGTH, {}}));

TEST_F(ApduFrame, BrokenSecureRepliesFailWithoutTouchingTheChannel) {
  StartSession();
  // A copy, because GetRollingValue returns a pointer into the record and could not show a later
  // change.
  const Bytes before(m_record.GetRollingValue(), m_record.GetRollingValue() + 2);
  // Bad padding: a body that decrypts to garbage.
  m_transport.Queue(Reply(0x9000, Bytes(16, 0x5A)));
  Bytes reply;
  // Checks only for a negative HRESULT, so any failure code is accepted for a body that cannot be
  // decrypted.
  EXPECT_LT(Send(0xB4, {1}, 0, &reply), 0);
  // A body that is not a whole number of blocks.
  m_transport.Queue(Reply(0x9000, Bytes(7, 0x5A)));
  EXPECT_LT(Send(0xB4, {1}, 0, &reply), 0);
  // Decrypts, but shorter than the rolling value and its companion bytes.
  m_transport.Queue(Reply(0x9000, zimo::test::ChannelEncrypt(ZI_ALG_SM4, kKey.data(), {0x01, 0x02})));
  EXPECT_EQ(Send(0xB4, {1}, 0, &reply), ZI_ERR_INVALID_LENGTH);
  EXPECT_EQ(Bytes(m_record.GetRollingValue(), m_record.GetRollingValue() + 2), before);
  EXPECT_EQ(m_record.GetSecurityMode(), APDU_SEC_ENC);
}

TEST_F(ApduFrame, RefusesBodiesThatDoNotFitTheBuffers) {
  // Plain: 4096 bytes fit, 4097 do not.
  EXPECT_EQ(Send(0xB0, Bytes(4096, 1), 0, nullptr), ZI_ERR_OK);
  EXPECT_EQ(Send(0xB0, Bytes(4097, 1), 0, nullptr), ZI_ERR_INVALID_LENGTH);
  // Secure: Lc + 4 padded to the block must fit; 4075 + 4 pads to 4080,
  // 4092 + 4 pads to 4112.
  StartSession();
  // Drops the frames sent so far, so that the final count covers the secure commands alone.
  m_transport.ClearSent();
  EXPECT_EQ(Send(0xB4, Bytes(4075, 1), 0, nullptr), ZI_ERR_OK);
  // 4092 + 4 is exactly 4096, a whole number of blocks, yet padding still adds a full block of 16
  // and pushes the body over the limit.
  EXPECT_EQ(Send(0xB4, Bytes(4092, 1), 0, nullptr), ZI_ERR_INVALID_LENGTH);
  EXPECT_EQ(m_transport.Sent().size(), 1u);
}

TEST_F(ApduFrame, TransportFailuresComeThroughFolded) {
  m_transport.FailNext(5);
  // The transport error lands in the low word of a Win32-facility HRESULT: 5 becomes 0x80070005.
  EXPECT_EQ(Send(0xB0, {}, 0, nullptr), static_cast<HRESULT>(0x80070005u));
}

TEST(ApduData, GrowsByOffsetAndKeepsContent) {
  CDeviceInfo record;
  CAPDU apdu(&record);
  apdu.SetAPDUHeader(0xB0, 1, 0, 0);
  const BYTE first[] = {1, 2, 3};
  const BYTE later[] = {9, 9};
  // This overload takes offset, data, length, whereas the one used in Send takes length, data. Lc
  // becomes the end of the write, 2 + 3 = 5.
  ASSERT_EQ(apdu.SetAPDUData(2, first, 3), ZI_ERR_OK);  // zero-filled before the offset
  EXPECT_EQ(apdu.GetLc(), 5);
  ASSERT_EQ(apdu.SetAPDUData(4, later, 2), ZI_ERR_OK);  // grows by one
  EXPECT_EQ(apdu.GetLc(), 6);
  ASSERT_EQ(apdu.SetAPDUData(0, later, 2), ZI_ERR_OK);  // in place
  EXPECT_EQ(apdu.GetLc(), 6);
  // 0xFFFF + 2 does not fit in the 16-bit Lc, so the call must fail rather than wrap round to a
  // small length.
  EXPECT_EQ(apdu.SetAPDUData(0xFFFF, later, 2), ZI_ERR_INVALID_LENGTH);
  EXPECT_EQ(apdu.SetLc(10), ZI_ERR_OK);
  EXPECT_EQ(apdu.GetLc(), 10);
}

}  // namespace
