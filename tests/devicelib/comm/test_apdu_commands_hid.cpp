// The command classes over the real HID path (shims, pipe, server): a
// simulated token of the SM family is opened, authenticated, keyed and
// unlocked the way the device operator does it, then walked command by
// command. Results are checked on the host with the product's own crypto
// and against the commands the token logged, so a layout the token cannot
// decode shows up even when the host side happens to agree with itself.
#include <zimo/CDeviceContext.h>
#include <zimo/SoftCrypto.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/HidTokenSession.h>
#include <zimo/test/TokenServerSuite.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zimo::sim::CSimTokenServer;
using zimo::sim::SSimCommandRecord;
using zimo::sim::SSimTokenEntry;
using zimo::sim::SSimTokenIdentity;
using zimo::sim::SSimTokenStatus;

using Bytes = std::vector<BYTE>;

// The tests drive a simulated token through the command objects of a device context and compare
// two independent views: results recomputed on the host and the token's own command log. SetUp
// gives each test a new token and takes it through opening, host authentication, session key and
// user PIN, because the later commands rely on that state. A test then hands rows to Walk, which
// runs them in order and matches the log lines each one caused. Rows share locals captured by
// reference, such as key ids and auth codes, as well as what earlier rows left on the token, so
// moving a row can break those after it.
const Bytes kChipSn = {0x5E, 0xC1, 0x19, 0x00, 0x42, 0x17, 0x3A, 0x9B, 0xC4, 0x08, 0x6D, 0xF0, 0x21, 0x7E, 0x55, 0xA3};
constexpr char kSerial[] = "HID-WALK-0042";
constexpr char kFactoryLabel[] = "factory label";
// SetUp passes no PIN to the token's identity, so this has to be the PIN a new simulated token
// starts with; the PIN status row accordingly expects the default flag to be 1.
constexpr std::string_view kUserPin = "804917";

// The name lengths show up in the expected log lines. The 8 characters here give Lc=26 on creation
// and Lc=8 on opening, while the 7 of the other name give 25 and 7, so renaming a container means
// changing those lines.
constexpr char kSignContainer[] = "hid-sign";
constexpr char kRsaContainer[] = "hid-rsa";

// ------------------------------------------------------------ byte helpers
Bytes Pattern(std::size_t cb, BYTE byMul, BYTE byAdd) {
  Bytes rgb(cb);
  // The sum is cut to a byte, so with an odd byMul the pattern repeats only after 256 bytes.
  // Pattern(n, 7, 3) starts 3, 10, 17.
  for (std::size_t i = 0; i < cb; ++i) rgb[i] = static_cast<BYTE>(i * byMul + byAdd);
  return rgb;
}

Bytes Text(std::string_view sv) { return Bytes(sv.begin(), sv.end()); }

// Zero-filled to a fixed field, as the token keeps its text fields.
Bytes Field(std::string_view sv, std::size_t cb) {
  Bytes rgb = Text(sv);
  rgb.resize(cb, 0);
  return rgb;
}

// The caller must keep ib + cb within rgb; the iterators are formed without a check.
Bytes Slice(std::span<const BYTE> rgb, std::size_t ib, std::size_t cb) {
  return Bytes(rgb.begin() + static_cast<std::ptrdiff_t>(ib), rgb.begin() + static_cast<std::ptrdiff_t>(ib + cb));
}

Bytes Digest(BYTE byHashId, std::span<const BYTE> rgb) {
  Bytes rgbOut(ZI_MAX_DIGEST_LEN);
  unsigned cb = 0;
  // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so do not
  // compile in a function that returns one. The buffer starts at the largest digest size and is
  // then cut to the length the hash reports.
  EXPECT_EQ(SoftCrypto::Hash_Digest(byHashId, rgb.data(), static_cast<unsigned>(rgb.size()), rgbOut.data(), &cb), S_OK);
  rgbOut.resize(cb);
  return rgbOut;
}

// A PKCS #1 v1.5 signature block for a 1024-bit key over a SHA-256 digest:
// the form the button-confirm flows hand to the raw private-key command.
Bytes Pkcs1SignatureBlock(std::span<const BYTE> rgbDigest) {
  static constexpr std::array<BYTE, 19> kSha256Info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes rgb = {0x00, 0x01};
  // resize counts the two bytes already there. With a 32-byte digest the new size is 128 - 19 - 32
  // - 1 = 76, which is 74 bytes of FF, and the separator, prefix and digest then bring the block
  // to exactly 128.
  rgb.resize(128 - kSha256Info.size() - rgbDigest.size() - 1, 0xFF);
  rgb.push_back(0x00);
  rgb.insert(rgb.end(), kSha256Info.begin(), kSha256Info.end());
  rgb.insert(rgb.end(), rgbDigest.begin(), rgbDigest.end());
  return rgb;
}

// SM4 encryption of whole blocks on the host. The token adds no padding;
// the host cipher always pads its last block on encryption, which leaves
// the blocks before it as an unpadded run would make them.
Bytes HostSm4Encrypt(BYTE byMode, std::span<const BYTE> rgbKey, std::span<const BYTE> rgbIv,
                     std::span<const BYTE> rgbIn) {
  CSymKeyHandle handle;
  EXPECT_EQ(handle.SetKey(ZI_ALG_SM4, rgbKey.data(), static_cast<unsigned>(rgbKey.size())), S_OK);
  EXPECT_EQ(handle.Init(ZI_ALG_SM4, ZI_CRYPT_ENCRYPT, byMode, rgbIv.data(), ZI_PAD_NO0), S_OK);
  // The 32 spare bytes leave room for the padding block the host cipher appends.
  Bytes rgbOut(rgbIn.size() + 32);
  auto cb = static_cast<unsigned>(rgbOut.size());
  EXPECT_EQ(handle.Encrypt(rgbIn.data(), static_cast<unsigned>(rgbIn.size()), rgbOut.data(), &cb), S_OK);
  // Cuts the padding block off again, so 96 bytes in give 96 bytes out. A shorter host result
  // stays short, and the caller's size check catches it.
  rgbOut.resize(std::min<std::size_t>(cb, rgbIn.size()));
  return rgbOut;
}

ZI_CONTAINER RecordAt(std::span<const BYTE> rgbList, std::size_t i) {
  ZI_CONTAINER record{};
  // Copied and not cast, since a record at an arbitrary place in a byte list need not be aligned
  // for the struct. The caller must make sure that record i lies wholly within the list.
  std::memcpy(&record, rgbList.data() + i * ZI_CONTAINER_RECORD_LEN, ZI_CONTAINER_RECORD_LEN);
  return record;
}

std::string NameOf(const ZI_CONTAINER& record) {
  // The length comes from the record's header, so the name needs no terminator. The cap keeps a
  // wrong NameLen from reading past the name field.
  return std::string(record.Name, std::min<std::size_t>(record.ContainerHeader.NameLen, ZI_CONTAINER_NAME_LEN));
}

Bytes HeaderBytes(const ZI_CONTAINER& record) {
  // RecordAt fills the struct with the raw bytes of the list, so its leading bytes can be compared
  // directly with the reply to OpenContainer.
  const auto* pby = reinterpret_cast<const BYTE*>(&record);
  return Bytes(pby, pby + ZI_CONTAINER_OPEN_REPLY_LEN);
}

// Must produce the same text as SimDescribeCommand, because Walk compares the lines as strings. It
// serves for lines whose lengths or parameters are computed, for example LogLine(0xB0, 0x4E, 0, 0,
// 6, 76, 0x9000) for the last certificate read.
std::string LogLine(BYTE byCla, BYTE byIns, BYTE byP1, BYTE byP2, std::size_t cbData, unsigned nLe, unsigned nSw) {
  char sz[64];
  std::snprintf(sz, sizeof(sz), "%02X %02X %02X %02X Lc=%u Le=%u -> %04X", byCla, byIns, byP1, byP2,
                static_cast<unsigned>(cbData), nLe, nSw);
  return sz;
}

// ------------------------------------------------------------ the fixture
using zimo::test::EPinForm;

// One row of a walk: what it does (with its own checks) and the commands
// the token must have logged for it; without lines, every command it sent
// must have been decoded and answered 9000.
struct SRow {
  std::string strName;
  // The lambdas mostly capture the test's locals by reference, so a row has to run before the test
  // body that built it returns.
  std::function<void()> fnRun;
  std::vector<std::string> vLog;
};

// A fixture that brings a token to the state most commands need: channel keyed, user PIN verified
// and the auth code in the device record. The tests work through m_context for the command objects
// and m_pRecord for the host's view, while TokenStatus and CommandsSince give the token's view.
class ApduCommandsHid : public zimo::test::CTokenServerSuite<ApduCommandsHid> {
 protected:
  // Every test gets a token of its own.
  void SetUp() override {
    // A fatal assertion leaves only the function it stands in, so calls to helpers that assert are
    // wrapped; without this SetUp would carry on after a failed step.
    ASSERT_NO_FATAL_FAILURE(CTokenServerSuite::SetUp());
    SSimTokenIdentity identity;
    // Fixed identity values let the tests compare the serial numbers read back byte for byte.
    identity.rgbChipSn = kChipSn;
    identity.strSerial = kSerial;
    identity.strLabel = kFactoryLabel;
    ASSERT_TRUE(m_session.AddToken(*s_pServer, identity));
    m_token = m_session.Token();

    ASSERT_EQ(m_session.Open(), ZI_ERR_OK);
    m_pRecord = m_session.Record();
    ASSERT_NO_FATAL_FAILURE(InitialiseRecord());
    ASSERT_NO_FATAL_FAILURE(AuthenticateHost());
    // The host authentication comes first and the PIN after, an order the set-up test checks in
    // the log. The PIN commands are the first to appear with class B4 instead of B0.
    ASSERT_EQ(m_session.SetSessionKey(), ZI_ERR_OK);
    ASSERT_EQ(VerifyPin(EPinForm::Plain, ZI_PIN_TYPE_USER, kUserPin), ZI_ERR_OK);
    // The auth code left by the verified PIN is what AuthCode() hands to the container, key and
    // private-key commands in the tests.
    ASSERT_EQ(m_pRecord->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);
  }

  // gtest calls TearDown even after a fatal failure in SetUp, so this can also run when the
  // session was not fully opened.
  void TearDown() override { m_session.Close(); }

  void InitialiseRecord() {
    zimo::test::SOpenFacts facts;
    ASSERT_EQ(m_session.InitialiseRecord(&facts), ZI_ERR_OK);
    // A shorter reply would leave part of the device information unfilled, and the walks read
    // fields up to offset 214.
    ASSERT_EQ(facts.cbDeviceInfo, ZI_DEVICE_INFO_MAX_LEN);
    ASSERT_EQ(facts.byFamily, ZI_ALG_SM4);
  }

  void AuthenticateHost() {
    zimo::test::SOpenFacts facts;
    const HRESULT hr = m_session.AuthenticateHost(&facts);
    // A length of 0 means that no challenge was noted. The length is tested before the result so
    // that a wrong challenge size is reported as such and not hidden behind the failed
    // authentication.
    if (facts.cbChallenge != 0) {
      ASSERT_EQ(facts.cbChallenge, ZI_EXTERNAL_AUTH_CHALLENGE_LEN);
    }
    ASSERT_EQ(hr, ZI_ERR_OK);
  }

  HRESULT VerifyPin(EPinForm eForm, BYTE byPinType, std::string_view svPin) {
    // The button-confirm form needs the matching PIN class behind the context. A mismatch is
    // reported here by name and ends in E_FAIL, instead of surfacing later as an unexplained
    // status.
    if (eForm == EPinForm::Tovu && dynamic_cast<CAPDUPinTovu*>(m_context.GetAPDUPin()) == nullptr) {
      ADD_FAILURE() << "the context's PIN object is not the button-confirm one";
      return E_FAIL;
    }
    return m_session.VerifyPin(eForm, byPinType, svPin);
  }

  const BYTE* AuthCode() const { return m_pRecord->GetAuthCode(); }

  SSimTokenStatus TokenStatus() {
    // A missing status marks the test as failed but still returns a default one, so callers can go
    // on without checking the optional themselves.
    const auto status = m_session.TokenStatus();
    EXPECT_TRUE(status.has_value());
    return status.value_or(SSimTokenStatus{});
  }

  std::vector<SSimCommandRecord> CommandsSince(std::uint32_t dwFirstSeq) {
    // dwFirstSeq is the first sequence number wanted: 0 gives the log from the start, while Walk
    // passes the number noted before a row.
    const auto log = m_session.CommandsSince(dwFirstSeq);
    EXPECT_TRUE(log.has_value());
    return log.value_or(std::vector<SSimCommandRecord>{});
  }

  static std::vector<std::string> Describe(const std::vector<SSimCommandRecord>& log) {
    std::vector<std::string> vLines;
    for (const SSimCommandRecord& record : log) vLines.push_back(zimo::sim::SimDescribeCommand(record));
    return vLines;
  }

  // Rows run in order: a row may rely on what the rows before it left on
  // the token, so the walk stops at the first fatal failure.
  void Walk(const std::vector<SRow>& vRows) {
    for (const SRow& row : vRows) {
      SCOPED_TRACE(row.strName);
      // The next sequence number is taken before the row runs, so that the log read afterwards
      // holds this row's commands alone. Asking for the status adds no log line itself: the last
      // container row does so and lists just its three commands.
      const std::uint32_t dwFirst = TokenStatus().dwNextSeq;
      row.fnRun();
      const auto log = CommandsSince(dwFirst);
      if (row.vLog.empty()) {
        // Without this check an empty log would pass, since the loop below would have nothing to
        // test.
        EXPECT_FALSE(log.empty()) << "nothing reached the token";
        for (const SSimCommandRecord& record : log) {
          EXPECT_TRUE(record.fDecoded && record.wSw == 0x9000) << zimo::sim::SimDescribeCommand(record);
        }
      } else {
        EXPECT_EQ(Describe(log), row.vLog);
      }
      // An ASSERT inside a row returns only from its lambda, so the walk has to ask for the
      // failure itself. The log is compared before this point, so a failing row still shows what
      // it sent. Failed EXPECTs do not stop the walk.
      if (HasFatalFailure()) return;
    }
  }

  zimo::test::CHidTokenSession m_session;
  SSimTokenEntry m_token;
  // Bound to the context inside m_session, so m_session must stay declared above it: members are
  // initialised in order of declaration.
  CTovuContext& m_context = m_session.Context();
  CDeviceInfo* m_pRecord = nullptr;
};

// ------------------------------------------------------------ the set-up itself
TEST_F(ApduCommandsHid, SetUpAuthenticatesKeysTheChannelAndVerifiesTheUserPin) {
  // The host's view comes first: the record now encrypts its commands. The token's status and log
  // must then agree with it.
  EXPECT_EQ(m_pRecord->GetSecurityMode(), APDU_SEC_ENC);
  const SSimTokenStatus status = TokenStatus();
  EXPECT_TRUE(status.fExternalAuthDone);
  EXPECT_TRUE(status.fSessionValid);
  EXPECT_EQ(status.nVerifiedPin, ZI_PIN_TYPE_USER);
  // The wrapped key is the 32-byte channel cipher of the session key plus
  // the 97 bytes SM2 adds.
  EXPECT_EQ(Describe(CommandsSince(0)), (std::vector<std::string>{
                                            "B0 04 00 00 Lc=0 Le=288 -> 9000",
                                            "B0 04 03 00 Lc=0 Le=16 -> 9000",
                                            "B0 10 00 00 Lc=0 Le=16 -> 9000",
                                            "B0 10 01 00 Lc=32 Le=0 -> 9000",
                                            "B0 07 00 00 Lc=0 Le=128 -> 9000",
                                            "B0 0A 00 00 Lc=129 Le=0 -> 9000",
                                            "B4 18 00 00 Lc=2 Le=148 -> 9000",
                                            "B4 18 01 01 Lc=130 Le=16 -> 9000",
                                        }));
}

// ------------------------------------------------------------ chip and PIN
TEST_F(ApduCommandsHid, ChipAndPinCommands) {
  const Bytes rgbLabel = Field("walk label over hid", ZI_TOKEN_LABEL_LEN);
  // One write piece is 256 bytes, and the 4-byte flash offset in front of it makes the Lc=260
  // expected in the log.
  const Bytes rgbPage = Pattern(ZI_FLASH_WRITE_PIECE, 7, 3);
  constexpr DWORD kFlashOffset = 0x1200;
  // Filled by the user PIN row before any new verification and compared by the last row, so these
  // two must keep their order.
  Bytes rgbFirstAuthCode;

  struct SPinStatus {
    BYTE byMax, byLeft, byDefault, bySecurity;
  };
  const auto expectPinStatus = [this](BYTE byPinType, SPinStatus expected) {
    // The 0xEE presets would show up in the comparison if the command left one of the four outputs
    // unwritten.
    SPinStatus got{0xEE, 0xEE, 0xEE, 0xEE};
    // The outputs come as left, security, default, max, while SPinStatus lists max, left, default,
    // security. An expected {10, 9, 1, 0} thus reads as 9 of 10 tries left, default PIN, not
    // verified.
    ASSERT_EQ(m_context.GetAPDUPin()->GetPINStatus(byPinType, &got.byLeft, &got.bySecurity, &got.byDefault, &got.byMax),
              ZI_ERR_OK);
    EXPECT_EQ(got.byMax, expected.byMax);
    EXPECT_EQ(got.byLeft, expected.byLeft);
    EXPECT_EQ(got.byDefault, expected.byDefault);
    EXPECT_EQ(got.bySecurity, expected.bySecurity);
  };

  Walk({
      {"label set and read back",
       [&] {
         ASSERT_EQ(m_context.GetAPDUChip()->SetTokenLabel(rgbLabel.data()), ZI_ERR_OK);
         Bytes rgbRead(ZI_TOKEN_LABEL_LEN);
         // The length starts at 0 and the call still succeeds, so it is purely an output here and
         // the caller must supply a buffer of the full label size.
         DWORD cbRead = 0;
         ASSERT_EQ(m_context.GetAPDUChip()->GetTokenLabel(rgbRead.data(), &cbRead), ZI_ERR_OK);
         EXPECT_EQ(cbRead, ZI_TOKEN_LABEL_LEN);
         EXPECT_EQ(rgbRead, rgbLabel);
       },
       {"B0 02 00 00 Lc=32 Le=0 -> 9000", "B0 04 01 00 Lc=0 Le=32 -> 9000"}},
      {"device information carries the new label and the serial",
       [&] {
         Bytes rgbInfo(ZI_DEVICE_INFO_MAX_LEN);
         DWORD cbInfo = 0;
         ASSERT_EQ(m_context.GetAPDUChip()->GetDevInfo(rgbInfo.data(), &cbInfo), ZI_ERR_OK);
         ASSERT_EQ(cbInfo, ZI_DEVICE_INFO_MAX_LEN);
         // The reply is checked by raw offsets: text fields of 64 bytes at 4 and 68, the label at
         // 132 and the serial at 164 with 32 bytes each, and the algorithm family at 214.
         EXPECT_EQ(Slice(rgbInfo, 132, 32), rgbLabel);
         EXPECT_EQ(Slice(rgbInfo, 164, 32), Field(kSerial, 32));
         EXPECT_EQ(rgbInfo[214], ZI_ALG_SM4);
         // Text fields end within their field.
         EXPECT_NE(std::find(rgbInfo.begin() + 4, rgbInfo.begin() + 68, 0), rgbInfo.begin() + 68);
         EXPECT_NE(std::find(rgbInfo.begin() + 68, rgbInfo.begin() + 132, 0), rgbInfo.begin() + 132);
       },
       {"B0 04 00 00 Lc=0 Le=288 -> 9000"}},
      {"token serial number",
       [&] {
         // The 0xEE fill tells a zero sent by the token from a byte nobody wrote: the 13-character
         // serial must be followed by three zeros in the 16-byte field.
         Bytes rgbSn(ZI_TOKEN_SN_MAX_LEN, 0xEE);
         DWORD cbSn = 0;
         ASSERT_EQ(m_context.GetAPDUChip()->GetTokenSN(rgbSn.data(), &cbSn), ZI_ERR_OK);
         EXPECT_EQ(cbSn, ZI_TOKEN_SN_MAX_LEN);
         EXPECT_EQ(rgbSn, Field(kSerial, ZI_TOKEN_SN_MAX_LEN));
       },
       {"B0 04 02 00 Lc=0 Le=16 -> 9000"}},
      {"chip serial number",
       [&] {
         Bytes rgbSn(ZI_CHIP_SN_MAX_LEN);
         DWORD cbSn = 0;
         ASSERT_EQ(m_context.GetAPDUChip()->GetChipSN(rgbSn.data(), &cbSn), ZI_ERR_OK);
         EXPECT_EQ(cbSn, kChipSn.size());
         EXPECT_EQ(rgbSn, kChipSn);
       },
       {"B0 04 03 00 Lc=0 Le=16 -> 9000"}},
      {"flash page written and read back through the button-confirm instructions",
       [&] {
         CAPDUChip* pChip = m_context.GetAPDUChip();
         ASSERT_EQ(pChip->WriteFlash(kFlashOffset, rgbPage.data()), ZI_ERR_OK);
         // A read piece is 2048 bytes against 256 written, so 1792 bytes are left over. Filling
         // with 0xEE keeps a buffer that was not written from passing for erased flash, which
         // reads as FF.
         Bytes rgbRead(ZI_FLASH_READ_PIECE_TOVU, 0xEE);
         ASSERT_EQ(pChip->ReadFlash(kFlashOffset, rgbRead.data()), ZI_ERR_OK);
         EXPECT_EQ(Slice(rgbRead, 0, rgbPage.size()), rgbPage);
         // The rest of the piece is flash nobody wrote.
         EXPECT_EQ(Slice(rgbRead, rgbPage.size(), rgbRead.size() - rgbPage.size()),
                   Bytes(rgbRead.size() - rgbPage.size(), 0xFF));
       },
       {"B0 E9 00 00 Lc=260 Le=0 -> 9000", "B0 EA 00 00 Lc=4 Le=2048 -> 9000"}},
      {"user PIN status: full tries, default PIN, user verified",
       [&] {
         rgbFirstAuthCode.assign(AuthCode(), AuthCode() + ZI_AUTH_CODE_LEN);
         expectPinStatus(ZI_PIN_TYPE_USER, {10, 10, 1, 1});
       },
       {"B4 14 00 01 Lc=2 Le=4 -> 9000"}},
      {"administrator PIN status",
       [&] {
         expectPinStatus(ZI_PIN_TYPE_ADMIN, {10, 10, 1, 1});
       },
       {"B4 14 00 00 Lc=2 Le=4 -> 9000"}},
      {"wrong user PIN in the button-confirm form costs a try and the verified state",
       [&] {
         // The status word is returned with 0x8000 above it. The last digit of 63C9 is the number
         // of tries left, the same 9 that the status query reports two lines below.
         EXPECT_EQ(VerifyPin(EPinForm::Tovu, ZI_PIN_TYPE_USER, "000000"), static_cast<HRESULT>(0x800063C9u));
         // A failed verification also empties the host's record, so the code from SetUp is not
         // used any further.
         EXPECT_EQ(m_pRecord->GetAuthCodeLen(), 0u);
         expectPinStatus(ZI_PIN_TYPE_USER, {10, 9, 1, 0});
       },
       {"B4 18 00 01 Lc=2 Le=148 -> 9000", "B4 18 01 00 Lc=130 Le=16 -> 63C9", "B4 14 00 01 Lc=2 Le=4 -> 9000"}},
      {"right user PIN in the button-confirm form restores tries with a fresh auth code",
       [&] {
         ASSERT_EQ(VerifyPin(EPinForm::Tovu, ZI_PIN_TYPE_USER, kUserPin), ZI_ERR_OK);
         EXPECT_EQ(m_pRecord->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);
         // A new verification must issue a new code; getting the earlier one back would mean that
         // it had outlived the failed attempt.
         EXPECT_NE(Bytes(AuthCode(), AuthCode() + ZI_AUTH_CODE_LEN), rgbFirstAuthCode);
         expectPinStatus(ZI_PIN_TYPE_USER, {10, 10, 1, 1});
       },
       {"B4 18 00 01 Lc=2 Le=148 -> 9000", "B4 18 01 00 Lc=130 Le=16 -> 9000", "B4 14 00 01 Lc=2 Le=4 -> 9000"}},
  });
}

// ------------------------------------------------------------ containers, keys, certificates
TEST_F(ApduCommandsHid, ContainerKeyAndCertificateCommands) {
  CAPDUContainer* pContainer = m_context.GetAPDUContainer();
  CAPDUKey* pKey = m_context.GetAPDUKey();
  CAPDUCrypto* pCrypto = m_context.GetAPDUCrypto();
  ZI_CONTAINER signRecord{};
  ZI_CONTAINER rsaRecord{};
  // Both key ids stay 0 until the enumeration row computes them from the container headers, so
  // rows that use keys have to come after it.
  WORD wSignKey = 0;
  WORD wRsaKey = 0;
  ZI_SM2_PUBLIC_KEY sm2Public{};
  // 1100 bytes are four pieces of 256 and one of 76, so the certificate row goes through first,
  // middle and last pieces.
  const Bytes rgbCert = Pattern(1100, 13, 0x30);

  const auto openContainer = [&](const char* pszName) {
    Bytes rgbOut(ZI_CONTAINER_OPEN_REPLY_LEN, 0xEE);
    DWORD cbOut = static_cast<DWORD>(rgbOut.size());
    EXPECT_EQ(pContainer->OpenContainer(pszName, rgbOut.data(), &cbOut), ZI_ERR_OK);
    EXPECT_EQ(cbOut, ZI_CONTAINER_OPEN_REPLY_LEN);
    return rgbOut;
  };
  const auto enumerate = [&] {
    Bytes rgbList(ZI_CONTAINER_ENUM_CAPACITY);
    DWORD cbList = ZI_CONTAINER_ENUM_CAPACITY;
    EXPECT_EQ(pContainer->EnumContainer(rgbList.data(), &cbList), ZI_ERR_OK);
    EXPECT_EQ(cbList % ZI_CONTAINER_RECORD_LEN, 0u);
    // Cuts the list to the length reported, capped so that a reply length above the capacity does
    // not make the vector grow with invented records.
    rgbList.resize(std::min<DWORD>(cbList, ZI_CONTAINER_ENUM_CAPACITY));
    return rgbList;
  };
  // Hands the result back instead of asserting it, because the last row expects a refusal.
  // wSignKey is captured by reference, so the value set by the enumeration row is the one used.
  const auto signWithDigest = [&](const BYTE* pbyAuthCode, std::span<const BYTE> rgbDigest, Bytes& rgbSignature) {
    rgbSignature.assign(ZI_SM2_SIGNATURE_LEN, 0);
    DWORD cbSignature = 0;
    const HRESULT hr = pCrypto->SM2SignDigest(pbyAuthCode, wSignKey, rgbDigest.data(),
                                              static_cast<DWORD>(rgbDigest.size()), rgbSignature.data(), &cbSignature);
    if (hr == ZI_ERR_OK) {
      EXPECT_EQ(cbSignature, ZI_SM2_SIGNATURE_LEN);
    }
    return hr;
  };

  std::vector<std::string> vCertLog;
  for (std::size_t ib = 0; ib < rgbCert.size(); ib += 256) {
    const std::size_t cb = std::min<std::size_t>(256, rgbCert.size() - ib);
    // 24 bytes precede the certificate data in each write, so the five lines carry Lc=280 four
    // times and then Lc=100.
    vCertLog.push_back(LogLine(0xB4, 0x4C, ZiPieceControl(ib == 0, ib + cb == rgbCert.size()), 0, 24 + cb, 0, 0x9000));
  }
  for (std::size_t ib = 0; ib < rgbCert.size(); ib += 256) {
    // The reads ask for what remains, with Le=256 four times and then Le=76.
    vCertLog.push_back(
        LogLine(0xB0, 0x4E, 0, 0, 6, static_cast<unsigned>(std::min<std::size_t>(256, rgbCert.size() - ib)), 0x9000));
  }
  // The last three lines belong to the calls that end the certificate row: the read past the end,
  // the SHA-1 and the reopened container. They must follow the order of those calls.
  vCertLog.push_back("B0 4E 00 00 Lc=6 Le=16 -> 9000");
  vCertLog.push_back("B0 4E 01 00 Lc=4 Le=20 -> 9000");
  vCertLog.push_back("B0 4A 00 00 Lc=8 Le=8 -> 9000");

  Walk({
      {"create two containers",
       [&] {
         ASSERT_EQ(pContainer->CreateContainer(AuthCode(), kSignContainer), ZI_ERR_OK);
         ASSERT_EQ(pContainer->CreateContainer(AuthCode(), kRsaContainer), ZI_ERR_OK);
       },
       {"B4 40 00 00 Lc=26 Le=0 -> 9000", "B4 40 00 00 Lc=25 Le=0 -> 9000"}},
      {"enumerate and split into records",
       [&] {
         const Bytes rgbList = enumerate();
         ASSERT_EQ(rgbList.size(), 2 * ZI_CONTAINER_RECORD_LEN);
         // Takes the records in order of creation; the name checks just below fail if the token
         // lists them otherwise.
         signRecord = RecordAt(rgbList, 0);
         rsaRecord = RecordAt(rgbList, 1);
         EXPECT_EQ(NameOf(signRecord), kSignContainer);
         EXPECT_EQ(NameOf(rsaRecord), kRsaContainer);
         for (const ZI_CONTAINER* pRecord : {&signRecord, &rsaRecord}) {
           EXPECT_EQ(pRecord->ContainerHeader.AlgType, ZI_CTNR_TYPE_SM2);
           EXPECT_EQ(pRecord->ContainerHeader.KeyFlags, 0);
           // The key id base is the container number moved up four bits, so container 2 would have
           // base 0x20 and the low four bits are free to tell its keys apart.
           EXPECT_EQ(pRecord->ContainerHeader.KeyIdBase, pRecord->ContainerHeader.ContainerNo << 4);
         }
         EXPECT_NE(signRecord.ContainerHeader.ContainerNo, rsaRecord.ContainerHeader.ContainerNo);
         wSignKey = ZiContainerKeyID(signRecord.ContainerHeader, ZI_KEY_SIGNATURE);
         wRsaKey = ZiContainerKeyID(rsaRecord.ContainerHeader, ZI_KEY_EXCHANGE);
       },
       {"B0 46 01 01 Lc=2 Le=256 -> 9000"}},
      {"open one: the first 8 bytes of its record",
       [&] { EXPECT_EQ(openContainer(kSignContainer), HeaderBytes(signRecord)); },
       {"B0 4A 00 00 Lc=8 Le=8 -> 9000"}},
      {"SM2 key pair generated in the signature slot and its public key exported",
       [&] {
         ASSERT_EQ(pKey->GenSm2KeyPair(AuthCode(), wSignKey), ZI_ERR_OK);
         ASSERT_EQ(pKey->ExportPublicKey(wSignKey, ZI_ALG_SM2, &sm2Public), ZI_ERR_OK);
         // An SM2 public key is two coordinates of 32 bytes, and the 64 bytes read from X on take
         // in both. All zeros would mean that the export filled nothing.
         EXPECT_NE(Bytes(sm2Public.X, sm2Public.X + 64), Bytes(64, 0));
         // Opened again because signRecord was read before the key existed and still holds empty
         // key flags.
         const Bytes rgbHeader = openContainer(kSignContainer);
         EXPECT_EQ(rgbHeader[1], ZI_CTNR_FLAG_SIGNATURE_KEY);
         EXPECT_EQ(rgbHeader[6], ZI_ALG_SM2);
       },
       {"B4 70 00 00 Lc=20 Le=0 -> 9000", "B0 88 00 00 Lc=4 Le=64 -> 9000", "B0 4A 00 00 Lc=8 Le=8 -> 9000"}},
      {"SM2 signature over a digest verifies on the host",
       [&] {
         const Bytes rgbDigest = Digest(ZI_ALG_SM3, Text("a digest the token signs as it is"));
         Bytes rgbSignature;
         ASSERT_EQ(signWithDigest(AuthCode(), rgbDigest, rgbSignature), ZI_ERR_OK);
         EXPECT_EQ(SoftCrypto::SM2_Verify(sm2Public.X, rgbDigest.data(), rgbSignature.data(), ZI_SM2_SIGNATURE_LEN),
                   S_OK);
         Bytes rgbOther = rgbDigest;
         // One flipped bit must make the check fail, which shows that the verification above did
         // not simply accept any input.
         rgbOther[0] ^= 0x01;
         EXPECT_NE(SoftCrypto::SM2_Verify(sm2Public.X, rgbOther.data(), rgbSignature.data(), ZI_SM2_SIGNATURE_LEN),
                   S_OK);
       },
       {"B4 73 00 00 Lc=52 Le=64 -> 9000"}},
      {"SM2 signature over a 600-byte message verifies on the host",
       [&] {
         const Bytes rgbMessage = Pattern(600, 11, 5);
         Bytes rgbSignature(ZI_SM2_SIGNATURE_LEN);
         DWORD cbSignature = 0;
         // Here the token is given the message itself. It goes out in pieces of 256, 256 and 88
         // bytes, each behind 20 more, hence Lc=276, 276 and 108. The host then verifies with the
         // overload that takes the whole message and its length.
         ASSERT_EQ(pCrypto->SM2SignDisp(AuthCode(), wSignKey, rgbMessage.data(), static_cast<DWORD>(rgbMessage.size()),
                                        rgbSignature.data(), &cbSignature),
                   ZI_ERR_OK);
         EXPECT_EQ(cbSignature, ZI_SM2_SIGNATURE_LEN);
         EXPECT_EQ(SoftCrypto::SM2_Verify(sm2Public.X, rgbMessage.data(), static_cast<unsigned>(rgbMessage.size()),
                                          rgbSignature.data(), ZI_SM2_SIGNATURE_LEN),
                   S_OK);
       },
       {"B4 74 00 00 Lc=36 Le=0 -> 9000", "B4 74 01 00 Lc=276 Le=0 -> 9000", "B4 74 01 00 Lc=276 Le=0 -> 9000",
        "B4 74 01 00 Lc=108 Le=0 -> 9000", "B4 74 02 00 Lc=20 Le=0 -> 9000", "B4 74 03 00 Lc=20 Le=64 -> 9000"}},
      {"host SM2 encryption decrypted by the token",
       [&] {
         const Bytes rgbPlain = Pattern(48, 5, 0x80);
         // The overhead is 97 bytes, so 48 bytes of clear text become 145 of cipher, and the 20
         // bytes in front of them give Lc=165.
         Bytes rgbCipher(rgbPlain.size() + ZI_SM2_CIPHER_OVERHEAD);
         unsigned cbCipher = 0;
         ASSERT_EQ(SoftCrypto::SM2_Encrypt(sm2Public.X, rgbPlain.data(), static_cast<unsigned>(rgbPlain.size()),
                                           rgbCipher.data(), &cbCipher),
                   S_OK);
         ASSERT_EQ(cbCipher, rgbCipher.size());
         Bytes rgbOut(rgbPlain.size());
         DWORD cbOut = 0;
         ASSERT_EQ(pCrypto->SM2Decrypt(AuthCode(), wSignKey, rgbCipher.data(), cbCipher, rgbOut.data(), &cbOut),
                   ZI_ERR_OK);
         EXPECT_EQ(cbOut, rgbPlain.size());
         EXPECT_EQ(rgbOut, rgbPlain);
       },
       {"B4 75 00 00 Lc=165 Le=48 -> 9000"}},
      {"RSA-1024 key pair: a raw private operation on a PKCS #1 block verifies on the host",
       [&] {
         ASSERT_EQ(pKey->GenRsaKeyPair(ZI_ALG_RSA1024, AuthCode(), wRsaKey), ZI_ERR_OK);
         ZI_RSA_PUBLIC_KEY rsaPublic{};
         ASSERT_EQ(pKey->ExportPublicKey(wRsaKey, ZI_ALG_RSA1024, &rsaPublic), ZI_ERR_OK);
         EXPECT_EQ(rsaPublic.ModulusLen, 128u);
         EXPECT_EQ(rsaPublic.PublicExponentLen, 4u);
         // The exponent 65537 comes as a full four-byte big-endian field, which with the 128-byte
         // modulus makes the Le=132 of the export.
         EXPECT_EQ(Bytes(rsaPublic.PublicExponent, rsaPublic.PublicExponent + 4), (Bytes{0x00, 0x01, 0x00, 0x01}));
         const Bytes rgbDigest = Digest(ZI_ALG_SHA256, Text("signed through the raw private-key command"));
         const Bytes rgbBlock = Pkcs1SignatureBlock(rgbDigest);
         Bytes rgbSignature(128);
         DWORD cbSignature = 0;
         // The raw operation works on a block as long as the modulus, so the padding must already
         // be complete when it is handed over.
         ASSERT_EQ(pCrypto->RSAPriKeyRaw(AuthCode(), wRsaKey, ZI_ALG_RSA1024, rgbBlock.data(),
                                         static_cast<DWORD>(rgbBlock.size()), rgbSignature.data(), &cbSignature),
                   ZI_ERR_OK);
         ASSERT_EQ(cbSignature, 128u);
         EXPECT_EQ(SoftCrypto::RSA_Verify(&rsaPublic, ZI_ALG_SHA256, rgbDigest.data(), rgbSignature.data(), 128), S_OK);
         Bytes rgbBack(128);
         unsigned cbBack = 0;
         // Undoing the signature with the public key must give the whole block back, padding
         // included, a stricter check than comparing the digest.
         ASSERT_EQ(SoftCrypto::RSA_Encrypt(&rsaPublic, rgbSignature.data(), 128, rgbBack.data(), &cbBack, 0), S_OK);
         EXPECT_EQ(rgbBack, rgbBlock);
         EXPECT_EQ(openContainer(kRsaContainer)[4], ZI_ALG_RSA1024);
       },
       {"B4 54 01 00 Lc=24 Le=0 -> 9000", "B0 88 00 00 Lc=4 Le=132 -> 9000", "B4 57 00 00 Lc=148 Le=128 -> 9000",
        "B0 4A 00 00 Lc=7 Le=8 -> 9000"}},
      {"certificate written in pieces and read back",
       [&] {
         for (std::size_t ib = 0; ib < rgbCert.size(); ib += 256) {
           const std::size_t cb = std::min<std::size_t>(256, rgbCert.size() - ib);
           // Unlike WriteFile, WriteCert sends one piece per call, so the caller splits the data
           // and marks the first and last pieces. Setting the marks wrongly would also break the
           // match with vCertLog, which is built with the same expressions.
           ASSERT_EQ(pKey->WriteCert(ZiPieceControl(ib == 0, ib + cb == rgbCert.size()), AuthCode(), wSignKey,
                                     static_cast<WORD>(ib), rgbCert.data() + ib, static_cast<DWORD>(cb)),
                     ZI_ERR_OK)
               << "piece at " << ib;
         }
         Bytes rgbRead;
         while (rgbRead.size() < rgbCert.size()) {
           Bytes rgbPiece(256);
           DWORD cbPiece = static_cast<DWORD>(std::min<std::size_t>(256, rgbCert.size() - rgbRead.size()));
           ASSERT_EQ(pKey->ReadCert(wSignKey, static_cast<WORD>(rgbRead.size()), rgbPiece.data(), &cbPiece), ZI_ERR_OK);
           // The loop advances by what the token returned, so an empty piece would keep it running
           // for ever.
           ASSERT_GT(cbPiece, 0u);
           rgbRead.insert(rgbRead.end(), rgbPiece.begin(), rgbPiece.begin() + cbPiece);
         }
         EXPECT_EQ(rgbRead, rgbCert);
         // Preset to 0xEE so that the zeros expected below can only have come from the read.
         Bytes rgbPast(16, 0xEE);
         DWORD cbPast = 16;
         ASSERT_EQ(pKey->ReadCert(wSignKey, static_cast<WORD>(rgbCert.size()), rgbPast.data(), &cbPast), ZI_ERR_OK);
         EXPECT_EQ(rgbPast, Bytes(16, 0)) << "the area past the certificate";
         Bytes rgbSha1(ZI_CERT_SHA1_LEN);
         DWORD cbSha1 = 0;
         ASSERT_EQ(pKey->ReadCertSHA1(0, wSignKey, rgbSha1.data(), &cbSha1), ZI_ERR_OK);
         EXPECT_EQ(cbSha1, ZI_CERT_SHA1_LEN);
         // Hashing all 1100 bytes on the host checks the token's digest over the joined pieces and
         // not over one of them.
         EXPECT_EQ(rgbSha1, Digest(ZI_ALG_SHA1, rgbCert));
         EXPECT_EQ(openContainer(kSignContainer)[7], 1) << "SignCertFlag";
       },
       vCertLog},
      {"delete by name leaves the other container",
       [&] {
         ASSERT_EQ(pContainer->DeleteContainerByName(AuthCode(), kRsaContainer), ZI_ERR_OK);
         const Bytes rgbList = enumerate();
         ASSERT_EQ(rgbList.size(), ZI_CONTAINER_RECORD_LEN);
         EXPECT_EQ(NameOf(RecordAt(rgbList, 0)), kSignContainer);
       },
       {"B4 48 00 01 Lc=26 Le=0 -> 9000", "B0 46 01 01 Lc=2 Le=256 -> 9000"}},
      {"after the auth code is cleared the token refuses container and key commands",
       [&] {
         // AuthCode() points into the record, which is emptied two lines below, so the code is
         // copied while it is still there.
         const Bytes rgbOldCode(AuthCode(), AuthCode() + ZI_AUTH_CODE_LEN);
         ASSERT_EQ(m_context.GetAPDUPin()->ClearAuthCode(), ZI_ERR_OK);
         // The host's copy is dropped by a separate step here, so that the next command goes out
         // without a valid code and the refusal comes from the token, as its log line with 6982
         // shows.
         m_pRecord->SetAuthCode(nullptr, 0);
         EXPECT_EQ(m_pRecord->GetAuthCodeLen(), 0u);
         EXPECT_EQ(pContainer->CreateContainer(AuthCode(), "hid-late"), ZI_ERR_SECURITY_STATUS);
         // Not even the code of the dropped verification still works.
         Bytes rgbSignature;
         EXPECT_EQ(signWithDigest(rgbOldCode.data(), Bytes(32, 0x5A), rgbSignature), ZI_ERR_SECURITY_STATUS);
         // -1 stands for no PIN verified.
         EXPECT_EQ(TokenStatus().nVerifiedPin, -1);
       },
       {"B0 1C 00 00 Lc=2 Le=0 -> 9000", "B4 40 00 00 Lc=26 Le=0 -> 6982", "B4 73 00 00 Lc=52 Le=64 -> 6982"}},
  });
}

// ------------------------------------------------------------ files, random, hash, cipher
struct SHashCase {
  const char* pszName;
  BYTE byHashId;
  // The expected length is given as a number of its own, so the token's reply length is checked
  // before the digests are compared.
  std::size_t cbDigest;
};

// byMode goes into both the token's key reference and the host cipher, so the two sides work in
// the same mode.
struct SCipherCase {
  const char* pszName;
  BYTE byMode;
};

// The rows are collected in a vector first, since the hash and cipher rows are added in loops, and
// a single Walk at the end runs them all.
TEST_F(ApduCommandsHid, FileRandomHashAndCipherCommands) {
  CAPDUFile* pFile = m_context.GetAPDUFile();
  CAPDUKey* pKey = m_context.GetAPDUKey();
  CAPDUCrypto* pCrypto = m_context.GetAPDUCrypto();
  constexpr WORD kFileId = 0x5A01;
  constexpr WORD kFileSize = 700;
  const Bytes rgbFileData = Pattern(600, 3, 0x11);

  std::vector<SRow> vRows = {
      {"file created, written in pieces and read back",
       [&] {
         ASSERT_EQ(pFile->CreateDataFile(kFileId, kFileSize), ZI_ERR_OK);
         ASSERT_EQ(pFile->WriteFile(kFileId, 0, rgbFileData.data(), static_cast<DWORD>(rgbFileData.size())), ZI_ERR_OK);
         // Reads the full 700 bytes although 600 were written, so the read is split into 256, 256
         // and 188 and the last 100 bytes must be FF. The 0xEE fill keeps untouched buffer bytes
         // from matching.
         Bytes rgbRead(kFileSize, 0xEE);
         DWORD cbRead = kFileSize;
         ASSERT_EQ(pFile->ReadFile(kFileId, 0, rgbRead.data(), &cbRead), ZI_ERR_OK);
         ASSERT_EQ(cbRead, kFileSize);
         EXPECT_EQ(Slice(rgbRead, 0, rgbFileData.size()), rgbFileData);
         EXPECT_EQ(Slice(rgbRead, rgbFileData.size(), kFileSize - rgbFileData.size()),
                   Bytes(kFileSize - rgbFileData.size(), 0xFF))
             << "bytes never written";
       },
       {"B0 30 00 00 Lc=6 Le=0 -> 9000", "B0 3A A1 00 Lc=264 Le=0 -> 9000", "B0 3A A0 00 Lc=264 Le=0 -> 9000",
        "B0 3A B0 00 Lc=96 Le=0 -> 9000", "B0 38 00 00 Lc=6 Le=256 -> 9000", "B0 38 00 00 Lc=6 Le=256 -> 9000",
        "B0 38 00 00 Lc=6 Le=188 -> 9000"}},
      {"file information, long and short",
       [&] {
         Bytes rgbInfo(ZI_FILE_INFO_LONG_LEN, 0xEE);
         DWORD cbInfo = static_cast<DWORD>(rgbInfo.size());
         ASSERT_EQ(pFile->GetFileInfo(kFileId, ZI_FILE_INFO_LONG, rgbInfo.data(), &cbInfo), ZI_ERR_OK);
         ASSERT_EQ(cbInfo, ZI_FILE_INFO_LONG_LEN);
         // The first four bytes repeat kFileId and kFileSize in big-endian form, 700 being 0x02BC,
         // so they must change together with those constants.
         Bytes rgbExpected = {0x5A, 0x01, 0x02, 0xBC, 0x01};
         rgbExpected.resize(ZI_FILE_INFO_LONG_LEN, 0);
         EXPECT_EQ(rgbInfo, rgbExpected);
         Bytes rgbSize(8, 0xEE);
         // The length goes in as the capacity, 8, and must come back as the two bytes of the short
         // form.
         DWORD cbSize = static_cast<DWORD>(rgbSize.size());
         ASSERT_EQ(pFile->GetFileInfo(kFileId, ZI_FILE_INFO_SHORT, rgbSize.data(), &cbSize), ZI_ERR_OK);
         ASSERT_EQ(cbSize, ZI_FILE_INFO_SHORT_LEN);
         EXPECT_EQ(Slice(rgbSize, 0, 2), (Bytes{0x02, 0xBC}));
       },
       {"B0 36 01 00 Lc=4 Le=20 -> 9000", "B0 36 00 00 Lc=4 Le=2 -> 9000"}},
      {"a missing file is F102",
       [&] { EXPECT_EQ(pFile->GetFileInfo(0x5A02, ZI_FILE_INFO_SHORT, nullptr, nullptr), ZI_ERR_FILE_NO_EXISTS); },
       {"B0 36 00 00 Lc=4 Le=2 -> F102"}},
      {"random numbers: as many as asked, fresh each time",
       [&] {
         Bytes rgbFirst(32), rgbSecond(32);
         ASSERT_EQ(pKey->GenRandom(32, rgbFirst.data()), ZI_ERR_OK);
         ASSERT_EQ(pKey->GenRandom(32, rgbSecond.data()), ZI_ERR_OK);
         EXPECT_NE(rgbFirst, rgbSecond);
         // One byte longer than the request: the last 0xC3 must survive, while the 255 before it
         // must not all keep that value.
         Bytes rgbLong(256, 0xC3);
         ASSERT_EQ(pKey->GenRandom(255, rgbLong.data()), ZI_ERR_OK);
         EXPECT_EQ(rgbLong[255], 0xC3) << "written past the count";
         EXPECT_NE(Slice(rgbLong, 0, 255), Bytes(255, 0xC3));
       },
       {"B0 50 00 00 Lc=0 Le=32 -> 9000", "B0 50 00 00 Lc=0 Le=32 -> 9000", "B0 50 00 00 Lc=0 Le=255 -> 9000"}},
  };

  // The token's hash session fed in uneven pieces against the host's digest.
  const Bytes rgbHashed = Pattern(700, 17, 9);
  for (const SHashCase& c : {SHashCase{"SM3", ZI_ALG_SM3, 32}, SHashCase{"SHA-256", ZI_ALG_SHA256, 32}}) {
    // The row runs after this loop has ended, so the loop variable c is captured by copy.
    // Capturing it by reference would leave the lambda with a dangling reference; rgbHashed lives
    // until Walk returns.
    vRows.push_back(
        {std::string("hash session, ") + c.pszName,
         [&, c] {
           ASSERT_EQ(pCrypto->HashInit(c.byHashId), ZI_ERR_OK);
           // 700 bytes are fed as 300, 300 and 100, so the token has to carry its hash state
           // across pieces that do not end on a block boundary.
           for (std::size_t ib = 0; ib < rgbHashed.size(); ib += 300) {
             const std::size_t cb = std::min<std::size_t>(300, rgbHashed.size() - ib);
             ASSERT_EQ(pCrypto->HashUpdate(rgbHashed.data() + ib, static_cast<DWORD>(cb)), ZI_ERR_OK);
           }
           Bytes rgbDigest(ZI_HASH_REPLY_CAPACITY);
           DWORD cbDigest = ZI_HASH_REPLY_CAPACITY;
           ASSERT_EQ(pCrypto->HashFinal(rgbDigest.data(), &cbDigest), ZI_ERR_OK);
           ASSERT_EQ(cbDigest, c.cbDigest);
           rgbDigest.resize(cbDigest);
           EXPECT_EQ(rgbDigest, Digest(c.byHashId, rgbHashed));
         },
         {LogLine(0xB0, 0xB6, 0, c.byHashId, 0, 0, 0x9000), "B0 B6 00 00 Lc=300 Le=0 -> 9000",
          "B0 B6 00 00 Lc=300 Le=0 -> 9000", "B0 B6 00 00 Lc=100 Le=0 -> 9000", "B0 B6 00 00 Lc=0 Le=64 -> 9000"}});
  }

  // A token-held SM4 key (reference: algorithm high, mode low) encrypts in
  // an update and a final piece and decrypts back, against the host's SM4.
  const Bytes rgbSymKey = Pattern(16, 29, 0x47);
  const Bytes rgbIv = Pattern(16, 3, 0xA0);
  const Bytes rgbClear = Pattern(96, 7, 0x21);
  for (const SCipherCase& c : {SCipherCase{"CBC", ZI_MODE_CBC}, SCipherCase{"ECB", ZI_MODE_ECB}}) {
    vRows.push_back(
        {std::string("cipher session, SM4 ") + c.pszName,
         [&, c] {
           // For CBC and ECB the references differ in the low byte, so each row imports the key
           // under a reference of its own before it opens a session.
           const auto wKeyRef = static_cast<WORD>(ZI_ALG_SM4 << 8 | c.byMode);
           ASSERT_EQ(pKey->ImportSymKey(wKeyRef, rgbSymKey.data(), static_cast<DWORD>(rgbSymKey.size())), ZI_ERR_OK);
           const Bytes rgbExpected = HostSm4Encrypt(c.byMode, rgbSymKey, rgbIv, rgbClear);
           // Makes sure the host reference has the full 96 bytes before it is compared and later
           // fed to the token as cipher text.
           ASSERT_EQ(rgbExpected.size(), rgbClear.size());

           Bytes rgbCipher;
           Bytes rgbOut(ZI_SYM_REPLY_CAPACITY);
           DWORD cbOut = ZI_SYM_REPLY_CAPACITY;
           ASSERT_EQ(pCrypto->SymEncryptInit(ZI_SYM_DIRECTION_ENCRYPT, wKeyRef, rgbIv.data()), ZI_ERR_OK);
           ASSERT_EQ(pCrypto->SymEncryptUpdate(ZI_SYM_DIRECTION_ENCRYPT, rgbClear.data(), 64, rgbOut.data(), &cbOut),
                     ZI_ERR_OK);
           // The cap at 128, the Le of these commands, bounds the copy even if a larger length is
           // reported.
           rgbCipher.insert(rgbCipher.end(), rgbOut.begin(), rgbOut.begin() + std::min<DWORD>(cbOut, 128));
           // The length is capacity on the way in and byte count on the way out, so it has to be
           // reset before the next call.
           cbOut = ZI_SYM_REPLY_CAPACITY;
           ASSERT_EQ(
               pCrypto->SymEncryptFinal(ZI_SYM_DIRECTION_ENCRYPT, rgbClear.data() + 64, 32, rgbOut.data(), &cbOut),
               ZI_ERR_OK);
           rgbCipher.insert(rgbCipher.end(), rgbOut.begin(), rgbOut.begin() + std::min<DWORD>(cbOut, 128));
           // The update took 64 bytes and the final piece 32. Only the joined output is compared,
           // so it does not matter how the token spreads it over the two replies.
           EXPECT_EQ(rgbCipher, rgbExpected);

           // The direction also selects the instructions: encryption logs A4, A8 and AA,
           // decryption AC, B0 and B2.
           constexpr BYTE kDecrypt = 0;
           Bytes rgbBack;
           cbOut = ZI_SYM_REPLY_CAPACITY;
           ASSERT_EQ(pCrypto->SymEncryptInit(kDecrypt, wKeyRef, rgbIv.data()), ZI_ERR_OK);
           // Decrypts the host's cipher text and not the token's own, so an error the token makes
           // in both directions alike cannot cancel out.
           ASSERT_EQ(pCrypto->SymEncryptUpdate(kDecrypt, rgbExpected.data(), static_cast<DWORD>(rgbExpected.size()),
                                               rgbOut.data(), &cbOut),
                     ZI_ERR_OK);
           rgbBack.insert(rgbBack.end(), rgbOut.begin(), rgbOut.begin() + std::min<DWORD>(cbOut, 128));
           cbOut = ZI_SYM_REPLY_CAPACITY;
           // The final step is sent even without data, and any output it returns is appended in
           // case the token held bytes back from the update.
           ASSERT_EQ(pCrypto->SymEncryptFinal(kDecrypt, nullptr, 0, rgbOut.data(), &cbOut), ZI_ERR_OK);
           rgbBack.insert(rgbBack.end(), rgbOut.begin(), rgbOut.begin() + std::min<DWORD>(cbOut, 128));
           EXPECT_EQ(rgbBack, rgbClear);
         },
         {"B4 A2 00 00 Lc=24 Le=0 -> 9000", "B0 A4 00 00 Lc=32 Le=0 -> 9000", "B0 A8 00 00 Lc=68 Le=128 -> 9000",
          "B0 AA 00 00 Lc=36 Le=128 -> 9000", "B0 AC 00 00 Lc=32 Le=0 -> 9000", "B0 B0 00 00 Lc=100 Le=128 -> 9000",
          "B0 B2 00 00 Lc=4 Le=128 -> 9000"}});
  }

  // Has to stay after both loops and inside this scope, since the rows refer to the key, the data
  // and the command objects declared above.
  Walk(vRows);
}

}  // namespace
