// PIN operations of the plain operator on the simulated token: the verified
// state kept in the device record, the try counter, PIN change, the unlock
// and reset exchanges with their three flags, the status bytes and dropping
// the verified state; and that no PIN or PIN digest ever reaches the trace.
#include <zimo/sim/SimRootKeys.h>
#include "OperatorBed.h"

#include <zimo/SoftCrypto.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/test/TraceCapture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using zimo::test::BedIdentity;
using zimo::test::Bytes;
using zimo::test::COperatorBed;
using zimo::test::EOperatorModel;
using zimo::test::kAdminPin;
using zimo::test::kUserPin;
using Log = std::vector<zimo::sim::SSimCommandRecord>;

// Instruction bytes used to find the PIN commands in the token's log. Exchanges made of a
// challenge and a response use the same byte for both commands and differ in P1.
constexpr BYTE kInsPinStatus = 0x14;
constexpr BYTE kInsChange = 0x16;
constexpr BYTE kInsVerify = 0x18;
constexpr BYTE kInsUnlock = 0x1A;
constexpr BYTE kInsClearAuthCode = 0x1C;
constexpr BYTE kInsReset = 0x2B;
// Nine characters in mixed case. The trace scan lower-cases both this PIN and the captured text,
// or it would miss a differently cased copy.
constexpr char kNewPin[] = "Np4c#71xq";
constexpr char kWrongPin[] = "135790";

// Computes the digest on the host, so that the trace scan can look for a PIN in hashed form.
Bytes Md5(const std::string& str) {
  BYTE rgb[64] = {};
  unsigned n = sizeof(rgb);
  EXPECT_EQ(SoftCrypto::Hash_Digest(ZI_ALG_MD5, reinterpret_cast<const BYTE*>(str.data()),
                                    static_cast<unsigned>(str.size()), rgb, &n),
            ZI_ERR_OK);
  return Bytes(rgb, rgb + n);
}

// Lower-case digits only, because the texts it is searched in have been lower-cased.
std::string Hex(const Bytes& rgb) {
  static const char kDigits[] = "0123456789abcdef";
  std::string str;
  for (const BYTE by : rgb) {
    str += kDigits[by >> 4];
    str += kDigits[by & 15];
  }
  return str;
}

// Tells how many commands an operation took, whatever other commands were sent around it.
size_t CountIns(const Log& log, BYTE byIns) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const auto& r) { return r.byIns == byIns; }));
}

// Searches from the end, so in a two-command exchange it finds the response. The pointer refers
// into the given log, which must outlive it, and is null when no record matches.
const zimo::sim::SSimCommandRecord* LastIns(const Log& log, BYTE byIns) {
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->byIns == byIns) return &*it;
  }
  return nullptr;
}

// The plain operator's verification, also on a button-confirm bed whose own
// override is not under test here.
HRESULT PlainVerify(COperatorBed& bed, const std::string& strPin, BYTE byType = ZI_PIN_TYPE_USER) {
  // The qualified name calls the base version directly and bypasses virtual dispatch. The length
  // travels in one BYTE, so the PIN must not exceed 255 bytes.
  return bed.Op()->CDeviceOperator::VerifyPIN(byType, strPin.c_str(), static_cast<BYTE>(strPin.size()));
}

HRESULT PlainChange(COperatorBed& bed, const std::string& strOld, const std::string& strNew,
                    BYTE byType = ZI_PIN_TYPE_USER) {
  return bed.Op()->CDeviceOperator::ChangePIN(byType, strOld.c_str(), static_cast<BYTE>(strOld.size()),
                                              strNew.c_str(), static_cast<BYTE>(strNew.size()));
}

// A privileged command with the auth code the device record holds.
HRESULT CreateContainerWithRecordedCode(COperatorBed& bed, const char* pszName) {
  // The buffer starts zeroed, so with no code recorded the command carries 16 zero bytes. It goes
  // to the command layer and not through the operator, which makes the answer the token's own
  // decision.
  BYTE rgbCode[ZI_AUTH_CODE_LEN] = {};
  std::memcpy(rgbCode, bed.Record()->GetAuthCode(), bed.Record()->GetAuthCodeLen());
  return bed.Context()->GetAPDUContainer()->CreateContainer(rgbCode, pszName);
}

// The host's side of the verified state, empty when no code is stored.
Bytes RecordedAuthCode(COperatorBed& bed) {
  const BYTE* pby = bed.Record()->GetAuthCode();
  return Bytes(pby, pby + bed.Record()->GetAuthCodeLen());
}

// The token's side of the same state, read straight from the simulator. Tests compare both to see
// that host and token agree.
Bytes CardAuthCode(COperatorBed& bed) {
  const auto span = bed.Card().GetState().v.authCode.Span();
  return Bytes(span.begin(), span.end());
}

// What an administrator's token answers to the first step's output (token
// serial number || challenge): its administrator key's signature over it.
Bytes AdminAnswer(const Bytes& rgbStepOne) {
  // An empty answer stands for a failed signature.
  return zimo::sim::SimAdminKeySm2().SignMessage(zimo::sim::SimSm2DefaultUserId(), rgbStepOne).value_or(Bytes{});
}

// ---------------------------------------------------------------- VerifyPIN

TEST(OperatorPinVerify, SuccessKeepsTheAuthCodeTheTokenReturned) {
  // Follows the verified state from absent to user to administrator. The same privileged command
  // is tried before and after the PIN, so the stored code is shown to be what opens it.
  COperatorBed bed(EOperatorModel::Plain);
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
  ASSERT_EQ(bed.Op()->SetSessionKey(FALSE), ZI_ERR_OK);
  // No code is recorded yet, so the command goes out with zeros and the token refuses it for its
  // security status.
  EXPECT_EQ(CreateContainerWithRecordedCode(bed, "before"), ZI_ERR_SECURITY_STATUS);

  ASSERT_EQ(bed.VerifyUserPin(), ZI_ERR_OK);
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);
  // Comparing with the simulator's own value shows that the recorded bytes are the ones the token
  // issued, and not just 16 bytes of something.
  EXPECT_EQ(RecordedAuthCode(bed), CardAuthCode(bed));
  EXPECT_EQ(bed.Card().GetStatus().nVerifiedPin, zimo::sim::kSimPinUser);
  EXPECT_EQ(CreateContainerWithRecordedCode(bed, "after"), ZI_ERR_OK);

  // The proof travels encrypted (128 bytes behind 00 00) with the type in P2.
  const Log log = bed.TakeCommandLog();
  const auto* pResponse = LastIns(log, kInsVerify);
  // The checks below dereference the record, so the test has to stop here when no verify command
  // was logged.
  ASSERT_NE(pResponse, nullptr);
  EXPECT_EQ(pResponse->byP1, 1);
  EXPECT_EQ(pResponse->byP2, ZI_PIN_TYPE_USER);
  EXPECT_TRUE(pResponse->fSecure);
  EXPECT_EQ(pResponse->rgbData.size(), 2u + 128u);

  // The administrator PIN verifies with P2 00; the new code replaces the old.
  const Bytes userCode = RecordedAuthCode(bed);
  ASSERT_EQ(PlainVerify(bed, kAdminPin, ZI_PIN_TYPE_ADMIN), ZI_ERR_OK);
  EXPECT_EQ(bed.Card().GetStatus().nVerifiedPin, zimo::sim::kSimPinAdmin);
  EXPECT_EQ(RecordedAuthCode(bed), CardAuthCode(bed));
  // Each verification yields a new code, so a copy kept from the user's login is stale from here
  // on.
  EXPECT_NE(RecordedAuthCode(bed), userCode);
}

// Spends every try with a wrong PIN and checks result and record after each. With 10 tries the
// results run from 0x800063C9 down to 0x800063C0, the low digit being the tries left.
TEST(OperatorPinVerify, WrongPinCountsDownThenLocksAndDropsTheAuthCode) {
  COperatorBed bed(EOperatorModel::Plain);
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  const BYTE byMax = bed.Card().GetStatus().pins[zimo::sim::kSimPinUser].byMaxTries;
  ASSERT_EQ(byMax, 10);
  for (int nLeft = byMax - 1; nLeft >= 0; --nLeft) {
    // A verified state before each wrong try, so its loss is seen each time.
    if (nLeft == byMax - 1) {
      ASSERT_EQ(bed.VerifyUserPin(), ZI_ERR_OK);
    } else {
      // Puts a made-up code into the record instead of verifying again, because a successful
      // verification would refill the try counter and the lock would not be reached.
      ASSERT_TRUE(bed.Record()->SetAuthCode(reinterpret_cast<const BYTE*>("0123456789abcdef"), 16) == ZI_ERR_OK);
    }
    ASSERT_EQ(bed.Record()->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);
    EXPECT_EQ(bed.VerifyUserPin(kWrongPin), static_cast<HRESULT>(0x800063C0u | static_cast<unsigned>(nLeft)))
        << "tries left " << nLeft;
    EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
    // The bytes themselves are wiped as well as the length, so the old code cannot be read from
    // the record afterwards.
    for (BYTE i = 0; i < ZI_AUTH_CODE_LEN; ++i) EXPECT_EQ(bed.Record()->GetAuthCode()[i], 0);
  }
  // Locked: even the right PIN is refused.
  EXPECT_EQ(bed.VerifyUserPin(kWrongPin), ZI_ERR_PIN_BLOCKED);
  EXPECT_EQ(bed.VerifyUserPin(), ZI_ERR_PIN_BLOCKED);
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
}

// Both calls succeed only if the length argument, and not a terminating NUL, decides which bytes
// belong to the PIN.
TEST(OperatorPinVerify, HashesOnlyTheGivenLength) {
  COperatorBed bed(EOperatorModel::Plain);
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  // The PIN followed by bytes that are not part of it.
  const std::string strPadded = std::string(kUserPin) + "XYZ";
  EXPECT_EQ(bed.Op()->VerifyPIN(ZI_PIN_TYPE_USER, strPadded.c_str(), 6), ZI_ERR_OK);
  // Without a terminating NUL: exactly the given bytes are read.
  const char rgchPin[6] = {'8', '0', '4', '9', '1', '7'};
  EXPECT_EQ(bed.Op()->VerifyPIN(ZI_PIN_TYPE_USER, rgchPin, sizeof(rgchPin)), ZI_ERR_OK);
}

TEST(OperatorPinVerify, TransportFailureEndsTheStepAndDropsTheAuthCode) {
  COperatorBed bed(EOperatorModel::Plain);
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  ASSERT_EQ(bed.VerifyUserPin(), ZI_ERR_OK);
  // One fault only, so it hits the first verify command sent and later ones would work again. The
  // status word 6A80 comes back as 0x80006A80.
  bed.Card().InjectFault({.wIns = kInsVerify, .nCount = 1, .eKind = zimo::sim::ESimFault::Status, .wSw = 0x6A80});
  EXPECT_EQ(bed.VerifyUserPin(), static_cast<HRESULT>(0x80006A80u));
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
  // No try was spent on it.
  EXPECT_EQ(bed.Card().GetStatus().pins[zimo::sim::kSimPinUser].byTriesLeft, 10);
}

// ---------------------------------------------------------------- ChangePIN

struct ChangeCase {
  // One attempt to change the PIN: the old PIN given and the result it must have. The name becomes
  // part of the test's name.
  const char* pszName;
  const char* pszOld;
  HRESULT hrExpected;
};

class OperatorPinChange : public ::testing::TestWithParam<ChangeCase> {};

// The record, the token and a privileged command must all show the verified state gone, whether
// the change succeeds or fails. The checks after that depend on which PIN is now valid.
TEST_P(OperatorPinChange, AlwaysDropsTheAuthCode) {
  const ChangeCase c = GetParam();
  COperatorBed bed(EOperatorModel::Plain);
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  // Without a verified state to begin with, its loss could not be seen.
  ASSERT_EQ(bed.VerifyUserPin(), ZI_ERR_OK);
  BYTE byDefault = 0xEE;
  ASSERT_EQ(bed.Op()->GetPINStatus(ZI_PIN_TYPE_USER, nullptr, nullptr, &byDefault, nullptr), ZI_ERR_OK);
  EXPECT_EQ(byDefault, 1);

  zimo::test::CTraceCapture capture;
  EXPECT_EQ(bed.Op()->ChangePIN(ZI_PIN_TYPE_USER, c.pszOld, static_cast<BYTE>(std::strlen(c.pszOld)), kNewPin,
                                static_cast<BYTE>(std::strlen(kNewPin))),
            c.hrExpected);
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
  // -1 means that the token counts neither PIN as verified.
  EXPECT_EQ(bed.Card().GetStatus().nVerifiedPin, -1);
  EXPECT_EQ(CreateContainerWithRecordedCode(bed, "c"), ZI_ERR_SECURITY_STATUS);

  // The token-log write follows a success only, and its result is traced,
  // never returned.
  bool bLogTraced = false;
  // Matches the line only up to the start of the result code, since the test does not fix what the
  // log write returns.
  for (const auto& r : capture.Records()) {
    if (!r.args.empty() && r.Text(0).starts_with(L"[CDeviceOperator::ChangePIN] RecordZimoLog [HRESULT:0x")) {
      bLogTraced = true;
    }
  }
  EXPECT_EQ(bLogTraced, c.hrExpected == ZI_ERR_OK);

  // Set to a value the token does not report, so that an output left unwritten cannot pass as 0 or
  // 1.
  byDefault = 0xEE;
  ASSERT_EQ(bed.Op()->GetPINStatus(ZI_PIN_TYPE_USER, nullptr, nullptr, &byDefault, nullptr), ZI_ERR_OK);
  if (c.hrExpected == ZI_ERR_OK) {
    EXPECT_EQ(byDefault, 0);
    // The change refilled the counter, so the old PIN, now wrong, costs the first of ten tries and
    // leaves 9.
    EXPECT_EQ(bed.VerifyUserPin(kUserPin), static_cast<HRESULT>(0x800063C9u));
    EXPECT_EQ(bed.VerifyUserPin(kNewPin), ZI_ERR_OK);
    EXPECT_EQ(RecordedAuthCode(bed), CardAuthCode(bed));
    // Back to the default PIN: the token says so again.
    EXPECT_EQ(PlainChange(bed, kNewPin, kUserPin), ZI_ERR_OK);
    ASSERT_EQ(bed.Op()->GetPINStatus(ZI_PIN_TYPE_USER, nullptr, nullptr, &byDefault, nullptr), ZI_ERR_OK);
    EXPECT_EQ(byDefault, 1);
  } else {
    EXPECT_EQ(byDefault, 1);
    // The failed change already took one try and left 9. The new PIN never became valid, so trying
    // it leaves 8.
    EXPECT_EQ(bed.VerifyUserPin(kNewPin), static_cast<HRESULT>(0x800063C8u));
    EXPECT_EQ(bed.VerifyUserPin(kUserPin), ZI_ERR_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, OperatorPinChange,
                         ::testing::Values(ChangeCase{"Success", kUserPin, ZI_ERR_OK},
                                           ChangeCase{"WrongOldPin", kWrongPin, static_cast<HRESULT>(0x800063C9u)}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// A change takes two commands, and the second carries the PIN type in P2 and 2 + 128 bytes of
// data. The administrator PIN is used so that P2 has to follow the argument.
TEST(OperatorPinChangeBlock, CarriesTheTypeAndOneEncryptedBlock) {
  COperatorBed bed(EOperatorModel::Plain);
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  bed.TakeCommandLog();
  ASSERT_EQ(PlainChange(bed, kAdminPin, "12345678", ZI_PIN_TYPE_ADMIN), ZI_ERR_OK);
  const Log log = bed.TakeCommandLog();
  ASSERT_EQ(CountIns(log, kInsChange), 2u);
  const auto* pResponse = LastIns(log, kInsChange);
  EXPECT_EQ(pResponse->byP1, 1);
  EXPECT_EQ(pResponse->byP2, ZI_PIN_TYPE_ADMIN);
  EXPECT_EQ(pResponse->rgbData.size(), 2u + 128u);
  EXPECT_EQ(PlainVerify(bed, "12345678", ZI_PIN_TYPE_ADMIN), ZI_ERR_OK);
}

// ------------------------------------------------- UnlockPIN, InitTokenUser

struct AdminCase {
  // One flow to run. byIns must be the instruction of the operation that bReset selects, because
  // the tests count commands by it.
  const char* pszName;
  EOperatorModel eModel;
  BYTE byFamily;
  BYTE byIns;
  bool bReset;
};

HRESULT CallAdmin(const AdminCase& c, COperatorBed& bed, BYTE byFlag, BYTE* pbyBuf, unsigned* pnLen) {
  // The plain forms, also where a derived operator replaces one of them.
  return c.bReset ? bed.Op()->CDeviceOperator::InitTokenUser(byFlag, pbyBuf, pnLen)
                  : bed.Op()->CDeviceOperator::UnlockPIN(byFlag, pbyBuf, pnLen);
}

// Runs the same checks over unlock and reset, which share their flags and exchanges and differ in
// the instruction byte and in what happens to the PIN.
class OperatorPinAdmin : public ::testing::TestWithParam<AdminCase> {
 protected:
  void SetUp() override {
    const AdminCase& c = GetParam();
    // Built here and not as a plain member, since model and identity come from the test parameter.
    m_bed = std::make_unique<COperatorBed>(c.eModel, BedIdentity(c.byFamily));
    ASSERT_EQ(m_bed->Open(), ZI_ERR_OK);
  }
  HRESULT Call(BYTE byFlag, BYTE* pbyBuf, unsigned* pnLen) {
    return CallAdmin(GetParam(), *m_bed, byFlag, pbyBuf, pnLen);
  }
  // Blocks the user PIN, so that an unlock or reset shows.
  void BlockUserPin() {
    // Sets the tries left to 0 and keeps the maximum. The verification that follows confirms the
    // lock, so a later success can only come from the unlock or reset.
    ASSERT_TRUE(m_bed->Card().SetPin({zimo::sim::kSimPinUser, "", zimo::sim::kSimKeep, 0}));
    ASSERT_EQ(PlainVerify(*m_bed, kUserPin), ZI_ERR_PIN_BLOCKED);
  }
  void ExpectUserPinBack() {
    // The counter is read before the PIN is tried, since a successful verification would refill it
    // and hide a counter that had not been restored.
    EXPECT_EQ(m_bed->Card().GetStatus().pins[zimo::sim::kSimPinUser].byTriesLeft, 10);
    EXPECT_EQ(PlainVerify(*m_bed, kUserPin), ZI_ERR_OK);
  }
  std::unique_ptr<COperatorBed> m_bed;
};

// Flag STEP1 fetches what the administrator has to sign: 16 bytes of serial number followed by 16
// bytes of challenge, 32 in all. One command with P1 = 00 fetches the challenge.
TEST_P(OperatorPinAdmin, StepOneReturnsSerialAndChallenge) {
  const AdminCase& c = GetParam();
  m_bed->TakeCommandLog();
  BYTE rgbBuf[128];
  std::memset(rgbBuf, 0xEE, sizeof(rgbBuf));
  unsigned nLen = sizeof(rgbBuf);
  ASSERT_EQ(Call(ZI_UNLOCK_KEY_STEP1, rgbBuf, &nLen), ZI_ERR_OK);
  const std::string strSerial = BedIdentity().strSerial;
  ASSERT_EQ(strSerial.size(), 16u);
  ASSERT_EQ(nLen, strSerial.size() + 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rgbBuf), strSerial.size()), strSerial);
  const auto& pending = m_bed->Card().GetState().v.pinChallenge;
  ASSERT_TRUE(pending.has_value());
  // The simulator keeps the pending challenge together with the instruction that asked for it, so
  // unlock and reset each need a first step of their own.
  EXPECT_EQ(pending->byIns, c.byIns);
  EXPECT_EQ(Bytes(rgbBuf + 16, rgbBuf + 32), pending->rgbChallenge);
  EXPECT_EQ(rgbBuf[32], 0xEE) << "written past serial and challenge";

  const Log log = m_bed->TakeCommandLog();
  ASSERT_EQ(CountIns(log, c.byIns), 1u);
  EXPECT_EQ(LastIns(log, c.byIns)->byP1, 0);

  // Exactly serial + challenge fits; one byte less is refused untouched.
  nLen = 32;
  EXPECT_EQ(Call(ZI_UNLOCK_KEY_STEP1, rgbBuf, &nLen), ZI_ERR_OK);
  EXPECT_EQ(nLen, 32u);
  std::memset(rgbBuf, 0xEE, sizeof(rgbBuf));
  nLen = 31;
  EXPECT_EQ(Call(ZI_UNLOCK_KEY_STEP1, rgbBuf, &nLen), ZI_ERR_BUFFER_TOO_SMALL);
  // Unlike the public-key export, this refusal leaves the length as the caller gave it and does
  // not report the size needed.
  EXPECT_EQ(nLen, 31u);
  EXPECT_TRUE(std::all_of(rgbBuf, rgbBuf + sizeof(rgbBuf), [](BYTE by) { return by == 0xEE; }));
}

// Plays the whole exchange: first step, signature by the administrator key, second step. The
// answer must reach the token byte for byte, with only the two zero bytes put before it.
TEST_P(OperatorPinAdmin, StepTwoSendsTheAdministratorsAnswerUnchanged) {
  const AdminCase& c = GetParam();
  if (c.bReset) {
    // Moves the user PIN away from its default, so that its return after a reset is visible.
    ASSERT_EQ(PlainChange(*m_bed, kUserPin, kNewPin), ZI_ERR_OK);
  }
  BlockUserPin();
  BYTE rgbBuf[128] = {};
  unsigned nLen = sizeof(rgbBuf);
  ASSERT_EQ(Call(ZI_UNLOCK_KEY_STEP1, rgbBuf, &nLen), ZI_ERR_OK);
  Bytes answer = AdminAnswer(Bytes(rgbBuf, rgbBuf + nLen));
  // Kept apart because the call takes a writable buffer and length; both are compared afterwards
  // to show that they were only read.
  const Bytes sent = answer;
  unsigned nAnswer = static_cast<unsigned>(answer.size());
  m_bed->TakeCommandLog();
  ASSERT_EQ(Call(ZI_UNLOCK_KEY_STEP2, answer.data(), &nAnswer), ZI_ERR_OK);
  EXPECT_EQ(nAnswer, sent.size());
  EXPECT_EQ(answer, sent);

  const Log log = m_bed->TakeCommandLog();
  ASSERT_EQ(CountIns(log, c.byIns), 1u);
  const auto* pResponse = LastIns(log, c.byIns);
  EXPECT_EQ(pResponse->byP1, 1);
  // P2 = 01 marks an answer made with the administrator key. The flow that proves the
  // administrator PIN sends P2 = 00 in the same place.
  EXPECT_EQ(pResponse->byP2, 1);
  Bytes expected{0x00, 0x00};
  expected.insert(expected.end(), sent.begin(), sent.end());
  EXPECT_EQ(pResponse->rgbData, expected);
  // Unlock keeps the user PIN; reset puts the default back.
  ExpectUserPinBack();
  if (c.bReset) {
    BYTE byDefault = 0;
    ASSERT_EQ(m_bed->Op()->GetPINStatus(ZI_PIN_TYPE_USER, nullptr, nullptr, &byDefault, nullptr), ZI_ERR_OK);
    EXPECT_EQ(byDefault, 1);
  }
}

// The wrong answer costs one of the ten administrator tries and also uses up the challenge.
// Sending it again is therefore refused with 6985 and not counted as a second wrong try.
TEST_P(OperatorPinAdmin, StepTwoWrongAnswerCostsAnAdministratorTry) {
  BYTE rgbBuf[128] = {};
  unsigned nLen = sizeof(rgbBuf);
  ASSERT_EQ(Call(ZI_UNLOCK_KEY_STEP1, rgbBuf, &nLen), ZI_ERR_OK);
  Bytes answer(32, 0x5A);
  unsigned nAnswer = static_cast<unsigned>(answer.size());
  EXPECT_EQ(Call(ZI_UNLOCK_KEY_STEP2, answer.data(), &nAnswer), static_cast<HRESULT>(0x800063C9u));
  // Without a first step the token has no challenge to answer.
  EXPECT_EQ(Call(ZI_UNLOCK_KEY_STEP2, answer.data(), &nAnswer), static_cast<HRESULT>(0x80006985u));
}

// The length has to be checked before the buffer is read and before the two prefix bytes are
// added: 0xFFFFFFFF + 2 would wrap to 1 in 32 bits and look short.
TEST_P(OperatorPinAdmin, StepTwoLongerThanOneCommandIsRefusedUnsent) {
  Bytes answer(ZI_PIN_RESPONSE_MAX_LEN + 1, 0x11);
  unsigned nAnswer = static_cast<unsigned>(answer.size());
  m_bed->TakeCommandLog();
  EXPECT_EQ(Call(ZI_UNLOCK_KEY_STEP2, answer.data(), &nAnswer), ZI_ERR_INVALID_LENGTH);
  EXPECT_TRUE(m_bed->TakeCommandLog().empty());
  nAnswer = 0xFFFFFFFFu;
  EXPECT_EQ(Call(ZI_UNLOCK_KEY_STEP2, answer.data(), &nAnswer), ZI_ERR_INVALID_LENGTH);
  EXPECT_TRUE(m_bed->TakeCommandLog().empty());
}

// With this flag the buffer holds the administrator PIN itself, and one call runs both commands of
// the exchange. A wrong PIN comes first and must leave 9 tries.
TEST_P(OperatorPinAdmin, FlagOneProvesTheAdministratorPin) {
  const AdminCase& c = GetParam();
  BlockUserPin();
  std::string strWrong = "87654321";
  unsigned nLen = static_cast<unsigned>(strWrong.size());
  EXPECT_EQ(Call(ZI_UNLOCK_PIN, reinterpret_cast<BYTE*>(strWrong.data()), &nLen), static_cast<HRESULT>(0x800063C9u));

  // Only *pnLen bytes are the PIN.
  std::string strAdmin = std::string(kAdminPin) + "tail";
  nLen = static_cast<unsigned>(std::strlen(kAdminPin));
  m_bed->TakeCommandLog();
  ASSERT_EQ(Call(ZI_UNLOCK_PIN, reinterpret_cast<BYTE*>(strAdmin.data()), &nLen), ZI_ERR_OK);
  EXPECT_EQ(nLen, std::strlen(kAdminPin));
  const Log log = m_bed->TakeCommandLog();
  ASSERT_EQ(CountIns(log, c.byIns), 2u);
  const auto* pResponse = LastIns(log, c.byIns);
  EXPECT_EQ(pResponse->byP1, 1);
  EXPECT_EQ(pResponse->byP2, 0);
  EXPECT_EQ(pResponse->rgbData.size(), 2u + 128u);
  // The right PIN has refilled the counter, which stood at 9 after the wrong one.
  EXPECT_EQ(m_bed->Card().GetStatus().pins[zimo::sim::kSimPinAdmin].byTriesLeft, 10);
  ExpectUserPinBack();
}

// Flags 1 to 3 are the only valid ones. Both kinds of refusal come without a command and leave the
// length as it was.
TEST_P(OperatorPinAdmin, RefusesUnknownFlagsAndMissingArguments) {
  BYTE rgbBuf[128] = {};
  unsigned nLen = sizeof(rgbBuf);
  m_bed->TakeCommandLog();
  // The flag is printed as an int because a BYTE would appear as a character in the failure
  // message.
  for (const BYTE byFlag : {0, 4, 0x80, 0xFF}) {
    EXPECT_EQ(Call(byFlag, rgbBuf, &nLen), ZI_ERR_INVALID_FLAG) << int(byFlag);
  }
  for (const BYTE byFlag : {1, 2, 3}) {
    EXPECT_EQ(Call(byFlag, nullptr, &nLen), ZI_ERR_INVALID_PARAMETER) << int(byFlag);
    EXPECT_EQ(Call(byFlag, rgbBuf, nullptr), ZI_ERR_INVALID_PARAMETER) << int(byFlag);
  }
  EXPECT_TRUE(m_bed->TakeCommandLog().empty());
  EXPECT_EQ(nLen, sizeof(rgbBuf));
}

// Covers both operations with both algorithm families on the plain model, plus unlock on a Tovu
// bed, where the qualified calls in CallAdmin still run the base version.
INSTANTIATE_TEST_SUITE_P(
    Flows, OperatorPinAdmin,
    ::testing::Values(AdminCase{"UnlockPlainSm", EOperatorModel::Plain, ZI_ALG_SM4, kInsUnlock, false},
                      AdminCase{"UnlockPlainRsa", EOperatorModel::Plain, ZI_ALG_3DES_2KEY, kInsUnlock, false},
                      AdminCase{"UnlockTovuSm", EOperatorModel::Tovu, ZI_ALG_SM4, kInsUnlock, false},
                      AdminCase{"ResetPlainSm", EOperatorModel::Plain, ZI_ALG_SM4, kInsReset, true},
                      AdminCase{"ResetPlainRsa", EOperatorModel::Plain, ZI_ALG_3DES_2KEY, kInsReset, true}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A reset also removes the containers. One is created first so that the count is seen to fall from
// 1 to 0.
TEST(OperatorPinReset, EmptiesTheApplication) {
  COperatorBed bed(EOperatorModel::Plain);
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  ASSERT_EQ(bed.VerifyUserPin(), ZI_ERR_OK);
  ASSERT_EQ(CreateContainerWithRecordedCode(bed, "gone"), ZI_ERR_OK);
  ASSERT_EQ(bed.Card().GetStatus().cContainers, 1u);
  std::string strAdmin = kAdminPin;
  unsigned nLen = static_cast<unsigned>(strAdmin.size());
  ASSERT_EQ(bed.Op()->InitTokenUser(ZI_RESET_PIN, reinterpret_cast<BYTE*>(strAdmin.data()), &nLen), ZI_ERR_OK);
  EXPECT_EQ(bed.Card().GetStatus().cContainers, 0u);
}

// ------------------------------------------------------------- GetPINStatus

class OperatorPinStatus : public ::testing::TestWithParam<EOperatorModel> {};

// Calls the query with every combination of null and valid destinations. The four reply bytes
// arrive in another order than the parameters take them, so each has a distinct slot to be checked
// in.
TEST_P(OperatorPinStatus, MapsTheReplyBytesAndSkipsNullDestinations) {
  COperatorBed bed(GetParam());
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  ASSERT_EQ(PlainVerify(bed, kUserPin), ZI_ERR_OK);
  // Reply: max tries 12, tries left 7, default 1, security state 1 (user).
  ASSERT_TRUE(bed.Card().SetPin({zimo::sim::kSimPinUser, "", 12, 7}));
  const BYTE rgbReply[4] = {12, 7, 1, 1};
  bed.TakeCommandLog();
  for (unsigned nMask = 0; nMask < 16; ++nMask) {
    // Each slot starts as 0xEE, and one whose mask bit is clear must keep that value.
    BYTE rgbOut[4] = {0xEE, 0xEE, 0xEE, 0xEE};  // left, security, default, extra
    auto pick = [&](unsigned i) { return (nMask & (1u << i)) != 0 ? &rgbOut[i] : nullptr; };
    ASSERT_EQ(bed.Op()->GetPINStatus(ZI_PIN_TYPE_USER, pick(0), pick(1), pick(2), pick(3)), ZI_ERR_OK) << nMask;
    // Reply {12, 7, 1, 1} becomes left 7, security 1, default 1, extra 12. With mask 5 only left
    // and default are asked for, so the outputs read 7, EE, 1, EE.
    const BYTE rgbExpected[4] = {rgbReply[1], rgbReply[3], rgbReply[2], rgbReply[0]};
    for (unsigned i = 0; i < 4; ++i) {
      EXPECT_EQ(rgbOut[i], (nMask & (1u << i)) != 0 ? rgbExpected[i] : 0xEE) << "mask " << nMask << " out " << i;
    }
    // Sent even with no destination at all (beside the channel's probe,
    // which asks for the administrator PIN).
    const Log log = bed.TakeCommandLog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const auto& r) { return r.byIns == kInsPinStatus && r.byP2 == ZI_PIN_TYPE_USER; }),
              1)
        << "mask " << nMask;
    EXPECT_EQ(LastIns(log, kInsPinStatus)->byP2, ZI_PIN_TYPE_USER);
  }

  // The administrator PIN: P2 00, its own counter and flag (the bed's
  // administrator PIN is not the factory one).
  BYTE byLeft = 0, bySec = 0xEE, byDefault = 0xEE, byExtra = 0;
  ASSERT_EQ(bed.Op()->GetPINStatus(ZI_PIN_TYPE_ADMIN, &byLeft, &bySec, &byDefault, &byExtra), ZI_ERR_OK);
  EXPECT_EQ(byLeft, 10);
  EXPECT_EQ(byExtra, 10);
  EXPECT_EQ(byDefault, 0);
  // Still 1 although the administrator PIN is asked about: the security state tells which PIN is
  // verified, and that is the user's.
  EXPECT_EQ(bySec, 1);
  // The temporary log lives until the end of this expression, so the pointer into it is still
  // valid when P2 is read.
  EXPECT_EQ(LastIns(bed.TakeCommandLog(), kInsPinStatus)->byP2, ZI_PIN_TYPE_ADMIN);

  // A token's refusal (here of a PIN type it does not know) comes back as
  // it is, the destinations untouched.
  byLeft = 0xEE;
  EXPECT_EQ(bed.Op()->GetPINStatus(2, &byLeft, nullptr, nullptr, nullptr),
            static_cast<HRESULT>(0x80006A86u));
  EXPECT_EQ(byLeft, 0xEE);
}

// ------------------------------------------------------------ ClearAuthCode

TEST_P(OperatorPinStatus, ClearAuthCodeDropsTheVerifiedState) {
  // Goes through three states: no code stored, a code stored, and a token that refuses. The token
  // is told in each of them, but the record is cleared only after a stored code has been dropped
  // successfully.
  COperatorBed bed(GetParam());
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);

  // Nothing stored: the token is told all the same, the record stays empty.
  {
    zimo::test::CTraceCapture capture;
    bed.TakeCommandLog();
    EXPECT_EQ(bed.Op()->ClearAuthCode(), ZI_ERR_OK);
    EXPECT_EQ(CountIns(bed.TakeCommandLog(), kInsClearAuthCode), 1u);
    EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
    EXPECT_TRUE(capture.HasText(L"CDeviceOperator::ClearAuthCode - m_pDeviceContext->GetAPDUPin()->ClearAuthCode"));
    EXPECT_FALSE(
        capture.HasText(L"CDeviceOperator::ClearAuthCode - m_pDeviceContext->GetDeviceHandle()->SetAuthCode"));
  }

  // Stored: both sides forget it.
  ASSERT_EQ(PlainVerify(bed, kUserPin), ZI_ERR_OK);
  const Bytes oldCode = RecordedAuthCode(bed);
  ASSERT_EQ(oldCode.size(), ZI_AUTH_CODE_LEN);
  {
    // A fresh capture, so the line it finds must come from this call and not from the one above.
    zimo::test::CTraceCapture capture;
    EXPECT_EQ(bed.Op()->ClearAuthCode(), ZI_ERR_OK);
    EXPECT_TRUE(capture.HasText(L"CDeviceOperator::ClearAuthCode - m_pDeviceContext->GetDeviceHandle()->SetAuthCode"));
  }
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
  EXPECT_EQ(bed.Card().GetStatus().nVerifiedPin, -1);
  // Sends the old code straight to the token. The refusal shows that the token has dropped it too,
  // and that not just the host's copy is gone.
  EXPECT_EQ(bed.Context()->GetAPDUContainer()->CreateContainer(oldCode.data(), "late"), ZI_ERR_SECURITY_STATUS);

  // A refusal keeps the record as it was.
  ASSERT_EQ(PlainVerify(bed, kUserPin), ZI_ERR_OK);
  bed.Card().InjectFault(
      {.wIns = kInsClearAuthCode, .nCount = 1, .eKind = zimo::sim::ESimFault::Status, .wSw = 0x6F00});
  EXPECT_EQ(bed.Op()->ClearAuthCode(), static_cast<HRESULT>(0x80006F00u));
  // The code stays because the token may still hold the verified state it belongs to; host and
  // token would otherwise disagree.
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);
}

INSTANTIATE_TEST_SUITE_P(Models, OperatorPinStatus, ::testing::Values(EOperatorModel::Plain, EOperatorModel::Tovu),
                         [](const auto& info) {
                           return std::string(info.param == EOperatorModel::Plain ? "Plain" : "Tovu");
                         });

// ---------------------------------------------------------- NULL arguments

TEST(OperatorPinArguments, NullPinsAreRefusedBeforeAnyCommand) {
  // The PIN is verified first, so that the stored code can be seen to survive the refused calls.
  COperatorBed bed(EOperatorModel::Plain);
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  ASSERT_EQ(bed.VerifyUserPin(), ZI_ERR_OK);
  bed.TakeCommandLog();
  EXPECT_EQ(bed.Op()->VerifyPIN(ZI_PIN_TYPE_USER, nullptr, 6), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.Op()->ChangePIN(ZI_PIN_TYPE_USER, nullptr, 6, kNewPin, 9), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.Op()->ChangePIN(ZI_PIN_TYPE_USER, kUserPin, 6, nullptr, 9), ZI_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(bed.TakeCommandLog().empty());
  // A refused call is no failed verification: the verified state stays.
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);
}

// -------------------------------------------------------------- Trace scan

std::string Lower(std::string str) {
  // The characters pass through unsigned char because tolower is undefined for negative values
  // other than EOF.
  std::transform(str.begin(), str.end(), str.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return str;
}

// Every argument of every message as text, read both as wide and as narrow
// characters, lower-cased.
std::vector<std::string> CapturedTexts(const zimo::test::CTraceCapture& capture) {
  // Each argument yields two texts. Read as narrow bytes, wide text has zero bytes between its
  // characters and would hide a PIN, so both readings are needed.
  std::vector<std::string> texts;
  for (const auto& r : capture.Records()) {
    for (size_t i = 0; i < r.args.size(); ++i) {
      std::string strWide;
      // Keeps the low 7 bits of each wide character, which is enough for PINs and hex digits, as
      // these are plain ASCII.
      for (const wchar_t ch : r.Text(i)) strWide += static_cast<char>(ch & 0x7F);
      texts.push_back(Lower(strWide));
      texts.emplace_back(Lower(std::string(r.args[i].begin(), r.args[i].end())));
    }
  }
  return texts;
}

// Runs right and wrong PINs, changes, unlock and reset under one capture, then searches the
// collected text. The capture is created before the bed and outlives it, so opening and closing
// the bed are covered too.
TEST(OperatorPinTrace, NoPinOrPinDigestReachesTheTrace) {
  zimo::test::CTraceCapture capture;
  {
    COperatorBed bed(EOperatorModel::Plain);
    ASSERT_EQ(bed.Open(), ZI_ERR_OK);
    EXPECT_EQ(bed.VerifyUserPin(), ZI_ERR_OK);
    EXPECT_EQ(bed.VerifyUserPin(kWrongPin), static_cast<HRESULT>(0x800063C9u));
    // The counter carries over from the wrong PIN just before: that left 9 tries, and this wrong
    // old PIN leaves 8.
    EXPECT_EQ(PlainChange(bed, kWrongPin, kNewPin), static_cast<HRESULT>(0x800063C8u));
    EXPECT_EQ(PlainChange(bed, kUserPin, kNewPin), ZI_ERR_OK);
    EXPECT_EQ(bed.VerifyUserPin(kNewPin), ZI_ERR_OK);
    EXPECT_EQ(PlainVerify(bed, kAdminPin, ZI_PIN_TYPE_ADMIN), ZI_ERR_OK);
    std::string strAdmin = kAdminPin;
    unsigned nLen = static_cast<unsigned>(strAdmin.size());
    EXPECT_EQ(bed.Op()->UnlockPIN(ZI_UNLOCK_PIN, reinterpret_cast<BYTE*>(strAdmin.data()), &nLen), ZI_ERR_OK);
    // The length can be used again because the unlock leaves it unchanged.
    EXPECT_EQ(bed.Op()->InitTokenUser(ZI_RESET_PIN, reinterpret_cast<BYTE*>(strAdmin.data()), &nLen), ZI_ERR_OK);
    BYTE rgbBuf[128] = {};
    nLen = sizeof(rgbBuf);
    ASSERT_EQ(bed.Op()->UnlockPIN(ZI_UNLOCK_KEY_STEP1, rgbBuf, &nLen), ZI_ERR_OK);
    Bytes answer = AdminAnswer(Bytes(rgbBuf, rgbBuf + nLen));
    unsigned nAnswer = static_cast<unsigned>(answer.size());
    EXPECT_EQ(bed.Op()->UnlockPIN(ZI_UNLOCK_KEY_STEP2, answer.data(), &nAnswer), ZI_ERR_OK);
  }

  const std::vector<std::string> texts = CapturedTexts(capture);
  // The scan saw the PIN operations' own lines.
  bool bSawVerify = false;
  for (const auto& text : texts) {
    bSawVerify |= text.find("cdeviceoperator::verifypin - m_pdevicecontext->getapdupin()->verifypin_response") !=
                  std::string::npos;
  }
  // Proves that the capture and the conversion to text work; without it, an empty or unreadable
  // capture would pass the search below.
  EXPECT_TRUE(bSawVerify);

  for (const std::string& strPin : {std::string(kUserPin), std::string(kNewPin), std::string(kWrongPin),
                                   std::string(kAdminPin)}) {
    // Three forms of each PIN are searched for: the characters themselves, their bytes in hex and
    // the MD5 digest in hex, all in lower case like the texts.
    const std::vector<std::string> forbidden = {Lower(strPin), Hex(Bytes(strPin.begin(), strPin.end())),
                                                Hex(Md5(strPin))};
    for (const auto& needle : forbidden) {
      for (const auto& text : texts) {
        EXPECT_EQ(text.find(needle), std::string::npos) << "\"" << needle << "\" in trace line: " << text;
      }
    }
  }
}

}  // namespace
