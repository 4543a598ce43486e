// The button-confirm operator on the simulated token: its PIN operations
// with the session renewed on demand, the operations with the caller's
// callback (PIN retry and button wait, on either operator model), the
// button wait itself and the wireless operations.
#include <zimo/sim/SimRootKeys.h>
#include "OperatorBed.h"

#include <zimo/CAsymKeyObject.h>
#include <zimo/SoftCrypto.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/ZiSettings.h>
#include <zimo/test/TraceCapture.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

using zimo::sim::SSimButtonPolicy;
using zimo::sim::SSimCommandRecord;
using zimo::sim::SSimFault;
using zimo::test::BedIdentity;
using zimo::test::Bytes;
using zimo::test::COperatorBed;
using zimo::test::EOperatorModel;
using zimo::test::kAdminPin;
using zimo::test::kFactoryPin;
using zimo::test::kUserPin;

// Instruction bytes the tests look for in the card's command log. For verify, change and reset, P1
// 0 asks for the challenge and P1 1 sends the response, so most counts name both.
constexpr BYTE kInsSessionKey = 0x0A;
constexpr BYTE kInsPinStatus = 0x14;
constexpr BYTE kInsChange = 0x16;
constexpr BYTE kInsVerify = 0x18;
constexpr BYTE kInsWirelessAuth = 0x1D;
constexpr BYTE kInsReset = 0x2B;

// Failures the scripted caller gives as answers. They already have the top bit set, so folding
// leaves them as they are and the tests can expect the same value back.
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x8010006Eu);
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x8010000Au);
constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005u);

// sizeof counts the terminating zero, hence the - 1. This holds only while the PIN constants are
// arrays; for a pointer it would give the pointer's size.
constexpr unsigned kUserPinLen = sizeof(kUserPin) - 1;
constexpr unsigned kAdminPinLen = sizeof(kAdminPin) - 1;
// 16 characters, so the first reset step answers 16 + 16 = 32 bytes with the challenge behind it.
const std::string kSerial = "SN0OPERATOR00001";

// A negative nP1 or nP2 matches any value, so Count(log, kInsVerify) takes in both steps of a
// verification.
size_t Count(const std::vector<SSimCommandRecord>& log, BYTE byIns, int nP1 = -1, int nP2 = -1) {
  size_t n = 0;
  for (const auto& r : log) {
    n += r.byIns == byIns && (nP1 < 0 || r.byP1 == nP1) && (nP2 < 0 || r.byP2 == nP2) ? 1 : 0;
  }
  return n;
}

// Returns the first match, as a pointer into the caller's log. Assigning a new log to the same
// variable ends its validity, so look the record up again after each TakeCommandLog.
const SSimCommandRecord* Find(const std::vector<SSimCommandRecord>& log, BYTE byIns, BYTE byP1) {
  for (const auto& r : log) {
    if (r.byIns == byIns && r.byP1 == byP1) return &r;
  }
  return nullptr;
}

BYTE UserTriesLeft(COperatorBed& bed) { return bed.Card().GetStatus().pins[zimo::sim::kSimPinUser].byTriesLeft; }

// With dwAutoPressAfter 0 the token waits until the test presses the button. In the tests below, 1
// lets the operation finish without a poll and 2 lets it finish after one poll.
SSimButtonPolicy Needs(std::uint32_t dwNeeds, std::uint32_t dwAutoPressAfter = 0) {
  SSimButtonPolicy policy;
  policy.dwNeeds = dwNeeds;
  policy.dwAutoPressAfter = dwAutoPressAfter;
  return policy;
}

// The fault answers the next nCount commands with instruction byIns by the status wSw. A count of
// 1 spoils a command but not its resend; a count of 2 spoils both.
SSimFault StatusFault(BYTE byIns, std::uint16_t wSw, int nCount = 1) {
  SSimFault fault;
  fault.wIns = byIns;
  fault.nCount = nCount;
  fault.eKind = zimo::sim::ESimFault::Status;
  fault.wSw = wSw;
  return fault;
}

// An opened bed whose channel key is already in place: the renewal of the
// first verification is behind it, and a fault injected now meets the
// command it names.
void OpenWithSession(COperatorBed& bed) {
  // A failed ASSERT returns from this helper only, and the calling test goes on; the failure is
  // still recorded.
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  ASSERT_EQ(bed.VerifyUserPin(), ZI_ERR_OK);
  // Throws away the commands of the setup, so that the counts in the tests start from an empty
  // log.
  bed.TakeCommandLog();
}

// What a caller of the callback operations does, scripted: it records what
// it was asked, serves a button wait with WaitPressButton on the same thread
// (as callers do), presses the simulated button at a chosen poll and
// answers polls and PIN requests as told.
struct CCallbackProbe {
  // Needed only when the probe has to press the button; tests that set no nPressAtPoll may leave
  // it null.
  COperatorBed* pBed = nullptr;
  // The codes in the order the calls came in. A wait served inside a callback therefore shows its
  // polls after the code of the operation that asked for it.
  std::vector<DWORD> codes;
  void* pHandle = nullptr;
  bool bCallbackSet = false;
  Bytes dataAsked;    // the record's Data as the operation built it
  Bytes dataAfter;    // and after WaitPressButton
  unsigned nPolls = 0;
  unsigned nPressAtPoll = 0;  // 0: the test never presses
  // ZI_ERR_OK keeps the wait going; any other answer ends it.
  HRESULT hPollAnswer = ZI_ERR_OK;
  bool bRunWait = true;
  // Starts as something other than ZI_ERR_OK, so a wait that was not served cannot pass for one
  // that succeeded.
  HRESULT hWaitResult = ZI_ERR_NOT_SUPPORTED;
  // Left empty, a PIN request is answered with kCancelled.
  std::function<HRESULT()> onInputPin;
  // Runs after dataAfter has been copied: what it changes in the record reaches the waiting
  // operation but not dataAfter.
  std::function<void(ZI_CALLBACK_CONTEXT&)> afterWait;
};

// Handles two kinds of call. Polls and PIN requests carry no record and are answered from the
// script. The other codes bring a ZI_CALLBACK_CONTEXT, which is handed to WaitPressButton; that
// function polls through this same callback, so the call nests with CB_WAIT_STATE.
HRESULT ProbeCallback(DWORD dwCode, void* pCSPContext, void* pMiddlewareConext) {
  auto* const p = static_cast<CCallbackProbe*>(pCSPContext);
  p->codes.push_back(dwCode);
  if (dwCode == CB_WAIT_STATE) {
    EXPECT_EQ(pMiddlewareConext, nullptr);
    ++p->nPolls;
    // The counter is raised first, so 1 means the first poll, and 0 can never match.
    if (p->nPolls == p->nPressAtPoll) p->pBed->Card().PressButton();
    return p->hPollAnswer;
  }
  if (dwCode == CB_INPUT_PIN) {
    EXPECT_EQ(pMiddlewareConext, nullptr);
    return p->onInputPin ? p->onInputPin() : kCancelled;
  }
  auto* const pContext = static_cast<ZI_CALLBACK_CONTEXT*>(pMiddlewareConext);
  EXPECT_NE(pContext, nullptr);
  // EXPECT_NE records the failure but does not stop, so this return keeps the lines below from
  // reading through a null pointer.
  if (pContext == nullptr) return ZI_ERR_INVALID_PARAMETER;
  EXPECT_EQ(pContext->Code, dwCode);
  p->pHandle = pContext->Handle;
  p->bCallbackSet = pContext->Callback == &ProbeCallback;
  // Copied before the wait, because WaitPressButton may write the operation's answer over the
  // request in the same Data.
  p->dataAsked.assign(pContext->Data, pContext->Data + ZI_CALLBACK_DATA_LEN);
  if (!p->bRunWait) return ZI_ERR_OK;
  p->hWaitResult = CTovuOperator::WaitPressButton(pCSPContext, pMiddlewareConext);
  p->dataAfter.assign(pContext->Data, pContext->Data + ZI_CALLBACK_DATA_LEN);
  if (p->afterWait) p->afterWait(*pContext);
  return p->hWaitResult;
}

// Builds the record expected for a PIN verification: type, length, then the PIN from byte 2. The
// rest stays zero, and since the tests compare the whole record, stray bytes behind the PIN would
// show up as well.
Bytes PinRecord(BYTE byType, const std::string& strPin) {
  Bytes data(ZI_CALLBACK_DATA_LEN, 0);
  data[0] = byType;
  data[1] = static_cast<BYTE>(strPin.size());
  std::memcpy(data.data() + 2, strPin.data(), strPin.size());
  return data;
}

// The administrator's answer to a reset's first step (token serial number
// || challenge): the administrator key's signature over it, as an
// administrator's token makes it.
Bytes AdminAnswer(const BYTE* pbyStepOne, std::size_t cbStepOne) {
  // If signing fails, the result is empty Bytes rather than a stop at this point.
  return zimo::sim::SimAdminKeySm2()
      .SignMessage(zimo::sim::SimSm2DefaultUserId(), zimo::sim::ByteSpan(pbyStepOne, cbStepOne))
      .value_or(Bytes{});
}

// ---------------------------------------------------------------- the PIN operations

TEST(TovuVerifyPin, PinTypeGoesWithTheChallengeAndTheSessionIsSetUpOnlyOnDemand) {
  // The bed's administrator PIN differs from the user PIN, so only the
  // right type in the challenge verifies; the last row is a factory token,
  // whose two PINs are the same.
  struct Case {
    BYTE byType;
    std::string strPin;
    bool bFactoryAdminPin;
  };
  for (const Case& c : {Case{ZI_PIN_TYPE_USER, kUserPin, false}, Case{ZI_PIN_TYPE_ADMIN, kAdminPin, false},
                        Case{ZI_PIN_TYPE_ADMIN, kFactoryPin, true}}) {
    SCOPED_TRACE(c.strPin);
    COperatorBed bed;
    if (c.bFactoryAdminPin) {
      // The PIN is set before the bed is opened, so the token is already in its factory state when
      // the operator first meets it.
      ASSERT_TRUE(bed.Card().SetPin(zimo::test::FactoryAdminPinSetting()));
    }
    ASSERT_EQ(bed.Open(), ZI_ERR_OK);
    bed.TakeCommandLog();
    // No channel yet: the first command is refused on the host
    // (0x80070107), a new key is installed and the command sent once.
    ASSERT_EQ(bed.Tovu()->VerifyPIN(c.byType, c.strPin.c_str(), static_cast<BYTE>(c.strPin.size())), ZI_ERR_OK);
    auto log = bed.TakeCommandLog();
    // One new key and, further down, one challenge: the first attempt ended on the host, so it
    // left no verify command in the token's log.
    EXPECT_EQ(Count(log, kInsSessionKey), 1u);
    const auto* pChallenge = Find(log, kInsVerify, 0);
    const auto* pResponse = Find(log, kInsVerify, 1);
    ASSERT_TRUE(pChallenge && pResponse);
    EXPECT_EQ(Count(log, kInsVerify, 0), 1u);
    // On this operator the PIN type travels with the challenge and the response carries P2 0. The
    // plain operator does it the other way round, as the test of both models shows for the
    // response.
    EXPECT_EQ(pChallenge->byP2, c.byType);
    EXPECT_EQ(pResponse->byP2, 0);
    // Two bytes stand before the 128-byte response block; the reset test skips the same two when
    // it compares the payload.
    EXPECT_EQ(pResponse->rgbData.size(), 2u + 128u);
    EXPECT_EQ(bed.Record()->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);
    // The authentication code kept on the host is the start of the token's reply to the response.
    EXPECT_EQ(std::memcmp(bed.Record()->GetAuthCode(), pResponse->rgbReply.data(), ZI_AUTH_CODE_LEN), 0);
    EXPECT_EQ(bed.Card().GetStatus().nVerifiedPin, c.byType);

    // With the channel in place nothing is set up before the challenge.
    ASSERT_EQ(bed.Tovu()->VerifyPIN(c.byType, c.strPin.c_str(), static_cast<BYTE>(c.strPin.size())), ZI_ERR_OK);
    log = bed.TakeCommandLog();
    // A fatal check, because front() on an empty vector is undefined.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().byIns, kInsVerify);
    EXPECT_EQ(Count(log, kInsSessionKey), 0u);
    EXPECT_EQ(Count(log, kInsPinStatus), 0u);
  }
}

TEST(TovuVerifyPin, WrongPinClearsTheAuthCode) {
  COperatorBed bed;
  OpenWithSession(bed);
  ASSERT_EQ(bed.Record()->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);
  // A status word becomes a result by setting the top bit: 0x63C9 gives 0x800063C9. In ISO 7816
  // the last digit of 63Cx is the number of tries left, here 9.
  EXPECT_EQ(bed.Tovu()->VerifyPIN(ZI_PIN_TYPE_USER, "000000", 6), static_cast<HRESULT>(0x800063C9u));
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
  EXPECT_EQ(bed.Tovu()->VerifyPIN(ZI_PIN_TYPE_USER, nullptr, 6), ZI_ERR_INVALID_PARAMETER);
}

// The answers that mean "the channel key must be renewed".
class TovuRenewal : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(TovuRenewal, OneNewSessionKeyAndOneResendThenTheSecondAnswerStands) {
  const std::uint16_t wSw = GetParam();
  // For example, 0x6700 is expected as 0x80006700 and 0x0107 as 0x80000107.
  const HRESULT hAnswer = static_cast<HRESULT>(0x80000000u | wSw);
  COperatorBed bed;
  OpenWithSession(bed);

  // One fault hits the first challenge. The operator installs a key and asks again, which gives
  // two challenges but a single response, since the spoiled challenge was not answered.
  bed.Card().InjectFault(StatusFault(kInsVerify, wSw, 1));
  ASSERT_EQ(bed.VerifyUserPin(), ZI_ERR_OK);
  auto log = bed.TakeCommandLog();
  EXPECT_EQ(Count(log, kInsSessionKey), 1u);
  EXPECT_EQ(Count(log, kInsVerify, 0), 2u);
  EXPECT_EQ(Count(log, kInsVerify, 1), 1u);
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);

  // Two faults hit the challenge and its resend. The counts prove that the renewal is not
  // repeated: still one new key and two challenges, no response, and the token's second answer is
  // returned.
  bed.Card().InjectFault(StatusFault(kInsVerify, wSw, 2));
  EXPECT_EQ(bed.VerifyUserPin(), hAnswer);
  log = bed.TakeCommandLog();
  EXPECT_EQ(Count(log, kInsSessionKey), 1u);
  EXPECT_EQ(Count(log, kInsVerify, 0), 2u);
  EXPECT_EQ(Count(log, kInsVerify, 1), 0u);
  // The code left by the successful verification above must be gone, so a failed renewal counts as
  // a failed verification.
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
}

// 0x0107 stands for any answer whose low bits carry the host's own
// "not in encrypted mode" code.
INSTANTIATE_TEST_SUITE_P(Answers, TovuRenewal, ::testing::Values(0x6700, 0xF525, 0xF526, 0x0107));

TEST(TovuRenewalOther, OtherAnswersAreNotRetried) {
  COperatorBed bed;
  OpenWithSession(bed);
  bed.Card().InjectFault(StatusFault(kInsVerify, 0x6A80, 1));
  EXPECT_EQ(bed.VerifyUserPin(), static_cast<HRESULT>(0x80006A80u));
  const auto log = bed.TakeCommandLog();
  EXPECT_EQ(Count(log, kInsSessionKey), 0u);
  // Counts both steps: the single command is the refused challenge, with neither a resend nor a
  // response after it.
  EXPECT_EQ(Count(log, kInsVerify), 1u);
}

TEST(TovuRenewalOther, ChangeAndResetRenewOnTheirFirstCommand) {
  COperatorBed bed;
  OpenWithSession(bed);
  // The fault names only the instruction, so it meets the change's first command, the request for
  // its challenge. The change then goes through with the resent one, and the call as a whole
  // succeeds.
  bed.Card().InjectFault(StatusFault(kInsChange, 0xF525, 1));
  ASSERT_EQ(bed.Tovu()->ChangePIN(ZI_PIN_TYPE_USER, kUserPin, kUserPinLen, "135790", 6), ZI_ERR_OK);
  auto log = bed.TakeCommandLog();
  EXPECT_EQ(Count(log, kInsSessionKey), 1u);
  EXPECT_EQ(Count(log, kInsChange, 0), 2u);

  BYTE rgbBuf[128] = {};
  unsigned nLen = sizeof(rgbBuf);
  // The same for reset, with another of the renewal answers.
  bed.Card().InjectFault(StatusFault(kInsReset, 0xF526, 1));
  ASSERT_EQ(bed.Tovu()->InitTokenUser(ZI_RESET_KEY_STEP1, rgbBuf, &nLen), ZI_ERR_OK);
  log = bed.TakeCommandLog();
  EXPECT_EQ(Count(log, kInsSessionKey), 1u);
  EXPECT_EQ(Count(log, kInsReset, 0), 2u);
}

TEST(TovuChangePin, ClearsTheAuthCodeWhetherItSucceedsOrNot) {
  COperatorBed bed;
  OpenWithSession(bed);
  ASSERT_EQ(bed.Record()->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);
  ASSERT_EQ(bed.Tovu()->ChangePIN(ZI_PIN_TYPE_USER, kUserPin, kUserPinLen, "135790", 6), ZI_ERR_OK);
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
  const auto log = bed.TakeCommandLog();
  const auto* pChallenge = Find(log, kInsChange, 0);
  const auto* pResponse = Find(log, kInsChange, 1);
  ASSERT_TRUE(pChallenge && pResponse);
  EXPECT_EQ(pChallenge->byP2, ZI_PIN_TYPE_USER);
  EXPECT_EQ(pResponse->byP2, 0);
  // Proves that the new PIN took effect and also fills the authentication code again, so that the
  // failing change below has something to clear.
  EXPECT_EQ(bed.VerifyUserPin("135790"), ZI_ERR_OK);

  ASSERT_EQ(bed.Record()->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);
  EXPECT_EQ(bed.Tovu()->ChangePIN(ZI_PIN_TYPE_USER, "000000", 6, "246802", 6), static_cast<HRESULT>(0x800063C9u));
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);

  // The code is filled once more before the null PIN: the call fails on its arguments alone, and
  // it must still drop the code.
  ASSERT_EQ(bed.VerifyUserPin("135790"), ZI_ERR_OK);
  EXPECT_EQ(bed.Tovu()->ChangePIN(ZI_PIN_TYPE_USER, nullptr, 6, "246802", 6), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
}

TEST(TovuInitTokenUser, EachFlag) {
  COperatorBed bed;
  OpenWithSession(bed);

  // Flag 4 is refused before anything is sent.
  BYTE rgbBuf[128] = {};
  // Carries the buffer's size in and the number of bytes written out, so it has to be set again
  // before a call that needs the full size.
  unsigned nLen = sizeof(rgbBuf);
  EXPECT_EQ(bed.Tovu()->InitTokenUser(4, rgbBuf, &nLen), ZI_ERR_INVALID_FLAG);
  EXPECT_TRUE(bed.TakeCommandLog().empty());

  // Flag 2: serial number, then the challenge.
  ASSERT_EQ(bed.Tovu()->InitTokenUser(ZI_RESET_KEY_STEP1, rgbBuf, &nLen), ZI_ERR_OK);
  // 16 serial characters + 16 challenge bytes = 32. The buffer is kept as it is, because the
  // administrator's answer below signs exactly these bytes.
  ASSERT_EQ(nLen, kSerial.size() + 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rgbBuf), kSerial.size()), kSerial);
  auto log = bed.TakeCommandLog();
  const auto* pChallenge = Find(log, kInsReset, 0);
  ASSERT_NE(pChallenge, nullptr);
  // Checked before memcmp, which would otherwise read past a shorter reply.
  ASSERT_GE(pChallenge->rgbReply.size(), 16u);
  EXPECT_EQ(std::memcmp(rgbBuf + kSerial.size(), pChallenge->rgbReply.data(), 16), 0);
  // The first step stops after the challenge; the response is left to a separate call with the
  // administrator's answer.
  EXPECT_EQ(Count(log, kInsReset, 1), 0u);

  // Flag 3: the administrator's answer, sent unchanged with P2 1.
  Bytes answer = AdminAnswer(rgbBuf, kSerial.size() + 16);
  unsigned nAnswer = static_cast<unsigned>(answer.size());
  ASSERT_EQ(bed.Tovu()->InitTokenUser(ZI_RESET_KEY_STEP2, answer.data(), &nAnswer), ZI_ERR_OK);
  log = bed.TakeCommandLog();
  const auto* pResponse = Find(log, kInsReset, 1);
  ASSERT_NE(pResponse, nullptr);
  EXPECT_EQ(pResponse->byP2, 1);
  // The first two bytes of the command data are not part of the answer and are skipped.
  EXPECT_EQ(Bytes(pResponse->rgbData.begin() + 2, pResponse->rgbData.end()), answer);

  // Flag 1: the administrator PIN proven with a fresh challenge, P2 0; the
  // reset puts the user PIN back to its default.
  zimo::sim::SSimPinSetting setting;
  // Gives the token a user PIN other than the default. Without this the reset would change nothing
  // that could be seen.
  setting.strPin = "975310";
  ASSERT_TRUE(bed.Card().SetPin(setting));
  // InitTokenUser takes its data through a pointer to non-const, so the PIN constant is copied
  // first.
  Bytes adminPin(kAdminPin, kAdminPin + kAdminPinLen);
  nLen = kAdminPinLen;
  ASSERT_EQ(bed.Tovu()->InitTokenUser(ZI_RESET_PIN, adminPin.data(), &nLen), ZI_ERR_OK);
  log = bed.TakeCommandLog();
  pResponse = Find(log, kInsReset, 1);
  ASSERT_NE(pResponse, nullptr);
  EXPECT_EQ(pResponse->byP2, 0);
  EXPECT_TRUE(bed.Card().GetStatus().pins[zimo::sim::kSimPinUser].fDefault);
  EXPECT_EQ(bed.VerifyUserPin(), ZI_ERR_OK);

  // Flag 2 into a buffer that cannot hold serial and challenge.
  nLen = 20;
  // 20 bytes are fewer than the 32 needed. The length is left at 20 and does not report the size
  // required, unlike WirelessAuth, which writes back 256.
  EXPECT_EQ(bed.Tovu()->InitTokenUser(ZI_RESET_KEY_STEP1, rgbBuf, &nLen), ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(nLen, 20u);
}

// ---------------------------------------------------------------- the button wait

TEST(TovuButton, VerifyWithCallbackWaitsForThePressAndCompletes) {
  COperatorBed bed;
  OpenWithSession(bed);
  // OpenWithSession has already verified the PIN. Clearing the code here means that the one found
  // at the end must come from the verification with the button.
  ASSERT_EQ(bed.Tovu()->ClearAuthCode(), ZI_ERR_OK);
  bed.Card().SetButtonPolicy(Needs(zimo::sim::kSimButtonVerify));
  // Remembered to show that a verification which first meets the wait and is then repeated costs
  // no try.
  const BYTE byTries = UserTriesLeft(bed);

  zimo::test::CTraceCapture trace;
  CCallbackProbe probe;
  probe.pBed = &bed;
  probe.nPressAtPoll = 1;
  CDeviceOperator* const pOp = bed.Op();
  ASSERT_EQ(pOp->VerifyPIN(ZI_PIN_TYPE_USER, kUserPin, kUserPinLen, &ProbeCallback, &probe), ZI_ERR_OK);

  // The operation asks once, with its own code, and the single poll comes from the wait inside
  // that callback. A second CB_VERIFY_PIN would mean that the operation had started over.
  EXPECT_EQ(probe.codes, (std::vector<DWORD>{CB_VERIFY_PIN, CB_WAIT_STATE}));
  // The record holds a void pointer made from IDeviceOperator*. The comparison must go through the
  // same base, because a cast between base classes may change the address.
  EXPECT_EQ(probe.pHandle, static_cast<void*>(static_cast<IDeviceOperator*>(pOp)));
  EXPECT_TRUE(probe.bCallbackSet);
  EXPECT_EQ(probe.dataAsked, PinRecord(ZI_PIN_TYPE_USER, kUserPin));
  EXPECT_EQ(probe.hWaitResult, ZI_ERR_OK);
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);
  EXPECT_EQ(bed.Card().GetStatus().nVerifiedPin, ZI_PIN_TYPE_USER);
  EXPECT_EQ(UserTriesLeft(bed), byTries);
  EXPECT_FALSE(bed.Card().GetStatus().fButtonWaiting);

  // The PIN never reaches the trace, in either character width.
  const std::string strPin = kUserPin;
  const std::wstring wstrPin(strPin.begin(), strPin.end());
  for (const auto& record : trace.Records()) {
    for (const auto& arg : record.args) {
      const std::string raw(arg.begin(), arg.end());
      EXPECT_EQ(raw.find(strPin), std::string::npos);
      // The wide PIN is searched for as raw bytes, in the host's own wchar_t size and byte order,
      // since the recorded arguments are bytes too.
      const std::string wide(reinterpret_cast<const char*>(wstrPin.data()), wstrPin.size() * sizeof(wchar_t));
      EXPECT_EQ(raw.find(wide), std::string::npos);
    }
  }
}

TEST(TovuButton, WithoutCallbackTheWaitIsReturnedAndCostsNoTry) {
  COperatorBed bed;
  OpenWithSession(bed);
  bed.Card().SetButtonPolicy(Needs(zimo::sim::kSimButtonVerify));
  const BYTE byTries = UserTriesLeft(bed);
  // With no callback there is nobody to serve the wait, so the token's answer goes straight back
  // to the caller. The code from the setup is dropped all the same.
  EXPECT_EQ(bed.Op()->VerifyPIN(ZI_PIN_TYPE_USER, kUserPin, kUserPinLen, nullptr, nullptr), ZI_ERR_WAIT_BUTTON);
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
  // A wrong PIN meets the wait first, too.
  EXPECT_EQ(bed.Op()->VerifyPIN(ZI_PIN_TYPE_USER, "000000", 6, nullptr, nullptr), ZI_ERR_WAIT_BUTTON);
  // Neither the right PIN nor the wrong one has used up a try.
  EXPECT_EQ(UserTriesLeft(bed), byTries);
}

TEST(TovuButton, AnyAnswerButZeroEndsTheWaitAndCancelsItOnTheToken) {
  // Failures come back unchanged, while the positive 5 is folded like any other result: 5 becomes
  // 0x80070005.
  struct Case {
    HRESULT hPollAnswer;
    HRESULT hExpected;
  };
  for (const Case& c : {Case{kCancelled, kCancelled}, Case{kTimeout, kTimeout}, Case{kEFail, kEFail},
                        Case{5, static_cast<HRESULT>(0x80070005u)}}) {
    SCOPED_TRACE(c.hPollAnswer);
    COperatorBed bed;
    OpenWithSession(bed);
    bed.Card().SetButtonPolicy(Needs(zimo::sim::kSimButtonVerify));
    const BYTE byTries = UserTriesLeft(bed);
    CCallbackProbe probe;
    probe.pBed = &bed;
    probe.hPollAnswer = c.hPollAnswer;
    EXPECT_EQ(bed.Op()->VerifyPIN(ZI_PIN_TYPE_USER, kUserPin, kUserPinLen, &ProbeCallback, &probe), c.hExpected);
    EXPECT_EQ(probe.hWaitResult, c.hExpected);
    // The first answer other than zero ends the wait; the caller is not asked again.
    EXPECT_EQ(probe.nPolls, 1u);
    const auto log = bed.TakeCommandLog();
    ASSERT_FALSE(log.empty());
    // The cancel is a PIN status command for the user PIN. It has to be the last thing sent, since
    // it is what takes the token out of its wait, as the status check below confirms.
    EXPECT_EQ(log.back().byIns, kInsPinStatus);
    EXPECT_EQ(log.back().byP2, ZI_PIN_TYPE_USER);
    EXPECT_FALSE(bed.Card().GetStatus().fButtonWaiting);
    EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
    EXPECT_EQ(UserTriesLeft(bed), byTries);
  }
}

TEST(TovuButton, ChangePinWaitCarriesBothPins) {
  COperatorBed bed;
  OpenWithSession(bed);
  // The token presses its own button after one try, so the repeat inside WaitPressButton succeeds
  // without a poll and the change's own code is the only one recorded.
  bed.Card().SetButtonPolicy(Needs(zimo::sim::kSimButtonChange, 1));
  CCallbackProbe probe;
  probe.pBed = &bed;
  ASSERT_EQ(bed.Op()->ChangePIN(ZI_PIN_TYPE_USER, kUserPin, kUserPinLen, "1357902", 7, &ProbeCallback, &probe),
            ZI_ERR_OK);
  EXPECT_EQ(probe.codes, std::vector<DWORD>{CB_CHANGE_PIN});
  Bytes expected(ZI_CALLBACK_DATA_LEN, 0);
  // The layout is type, old length, old PIN, new length, new PIN: 1 + 1 + 6 + 1 + 7 = 16 bytes.
  // The new length thus sits at byte 8 here, and moves with the old PIN's length. "\x07" stands
  // apart from the digits, which a hex escape would otherwise swallow.
  const std::string strPacked = std::string("\x01\x06", 2) + kUserPin + "\x07" + "1357902";
  std::memcpy(expected.data(), strPacked.data(), strPacked.size());
  EXPECT_EQ(probe.dataAsked, expected);
  // A change completed through the button clears the code just as a plain change does.
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
  EXPECT_EQ(bed.VerifyUserPin("1357902"), ZI_ERR_OK);
}

TEST(TovuButton, ResetWaitCarriesFlagLengthAndData) {
  COperatorBed bed;
  OpenWithSession(bed);
  bed.Card().SetButtonPolicy(Needs(zimo::sim::kSimButtonReset, 1));
  CCallbackProbe probe;
  probe.pBed = &bed;
  Bytes adminPin(kAdminPin, kAdminPin + kAdminPinLen);
  unsigned nLen = kAdminPinLen;
  ASSERT_EQ(bed.Op()->InitTokenUser(ZI_RESET_PIN, adminPin.data(), &nLen, &ProbeCallback, &probe), ZI_ERR_OK);
  EXPECT_EQ(probe.codes, std::vector<DWORD>{CB_INIT_TOKEN_USER});
  Bytes expected(ZI_CALLBACK_DATA_LEN, 0);
  // The flag is byte 0, the length starts at byte 1 with its low byte first, and the data starts
  // at byte 5. The bytes between stay zero for a length this short.
  expected[0] = ZI_RESET_PIN;
  expected[1] = static_cast<BYTE>(kAdminPinLen);
  std::memcpy(expected.data() + 5, kAdminPin, kAdminPinLen);
  EXPECT_EQ(probe.dataAsked, expected);
  // The first response meets the button wait; the second is the one WaitPressButton sends once the
  // button counts as pressed.
  EXPECT_EQ(Count(bed.TakeCommandLog(), kInsReset, 1), 2u);
}

TEST(TovuButton, ResetDataLongerThanTheRecordIsRefusedBeforeAnythingIsSent) {
  COperatorBed bed;
  OpenWithSession(bed);
  // Longer than the length passed below, so the 257 bytes really exist and only the limit of the
  // record can be the reason for the refusal.
  Bytes data(300, 0x41);
  CCallbackProbe probe;
  for (const BYTE byFlag : {ZI_RESET_PIN, ZI_RESET_KEY_STEP2}) {
    // One more than the 256 bytes a reset record carries. It is set inside the loop because the
    // call may write to it.
    unsigned nLen = 257;
    EXPECT_EQ(bed.Op()->InitTokenUser(byFlag, data.data(), &nLen, &ProbeCallback, &probe), ZI_ERR_INVALID_LENGTH);
  }
  EXPECT_TRUE(bed.TakeCommandLog().empty());
  EXPECT_TRUE(probe.codes.empty());
}

TEST(TovuButton, FirstResetStepFinishedDuringTheWaitReachesTheCaller) {
  COperatorBed bed;
  OpenWithSession(bed);
  // This answer puts the first step into the button wait once. The fault is then used up, so the
  // repeat inside WaitPressButton gets its challenge without a poll.
  bed.Card().InjectFault(StatusFault(kInsReset, 0xF321, 1));
  CCallbackProbe probe;
  probe.pBed = &bed;
  Bytes buffer(300, 0xEE);  // more room than the record carries
  unsigned nLen = static_cast<unsigned>(buffer.size());
  ASSERT_EQ(bed.Op()->InitTokenUser(ZI_RESET_KEY_STEP1, buffer.data(), &nLen, &ProbeCallback, &probe), ZI_ERR_OK);
  EXPECT_EQ(probe.codes, std::vector<DWORD>{CB_INIT_TOKEN_USER});
  EXPECT_EQ(probe.dataAsked[0], ZI_RESET_KEY_STEP1);
  // The caller offered 300 bytes, but the record asks for 256 at most: low byte 0, high byte 1,
  // and 1 << 8 = 256.
  EXPECT_EQ(probe.dataAsked[1] | probe.dataAsked[2] << 8, 256);
  ASSERT_EQ(nLen, kSerial.size() + 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), kSerial.size()), kSerial);
  const auto log = bed.TakeCommandLog();
  const SSimCommandRecord* pChallenge = nullptr;
  for (const auto& r : log) {
    // Keeps the last reset command that succeeded, passing over the one that met the injected
    // answer. Its reply holds the challenge the caller must have received.
    if (r.byIns == kInsReset && r.wSw == 0x9000) pChallenge = &r;
  }
  ASSERT_NE(pChallenge, nullptr);
  EXPECT_EQ(std::memcmp(buffer.data() + kSerial.size(), pChallenge->rgbReply.data(), 16), 0);
  // The record held the answer in its entry layout.
  EXPECT_EQ(probe.dataAfter[1], kSerial.size() + 16);
  // The operation copies this part of the record to the caller's buffer, so both must hold the
  // same 32 bytes.
  EXPECT_EQ(std::memcmp(probe.dataAfter.data() + 5, buffer.data(), nLen), 0);
}

TEST(TovuButton, AnAnswerLongerThanTheCallersBufferIsRefused) {
  COperatorBed bed;
  OpenWithSession(bed);
  bed.Card().InjectFault(StatusFault(kInsReset, 0xF321, 1));
  CCallbackProbe probe;
  probe.pBed = &bed;
  // A caller whose record comes back claiming more than the buffer holds.
  probe.afterWait = [](ZI_CALLBACK_CONTEXT& context) { context.Data[1] = 200; };
  Bytes buffer(128, 0);
  unsigned nLen = static_cast<unsigned>(buffer.size());
  // The changed record claims 200 bytes against a buffer of 128. The length in the record is
  // checked against the caller's buffer before anything is accepted, and nLen keeps its value.
  EXPECT_EQ(bed.Op()->InitTokenUser(ZI_RESET_KEY_STEP1, buffer.data(), &nLen, &ProbeCallback, &probe),
            ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(nLen, 128u);
}

TEST(TovuWaitPressButton, RefusesRecordsItCannotServe) {
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  bed.TakeCommandLog();
  CCallbackProbe probe;
  EXPECT_EQ(CTovuOperator::WaitPressButton(&probe, nullptr), ZI_ERR_INVALID_PARAMETER);

  // The braces zero the whole record, so Handle is null and the first call below is refused for
  // that alone.
  ZI_CALLBACK_CONTEXT context{};
  context.Callback = &ProbeCallback;
  context.Code = CB_VERIFY_PIN;
  EXPECT_EQ(CTovuOperator::WaitPressButton(&probe, &context), ZI_ERR_INVALID_PARAMETER);

  // From here on the handle is good, so the code or the lengths must be the reason for a refusal.
  context.Handle = static_cast<IDeviceOperator*>(bed.Op());
  for (const BYTE byCode : {BYTE{0}, BYTE{1}, BYTE{6}, BYTE{11}}) {
    context.Code = byCode;
    EXPECT_EQ(CTovuOperator::WaitPressButton(&probe, &context), ZI_ERR_INVALID_FLAG) << int(byCode);
  }

  // Lengths beyond what the record can carry.
  struct Case {
    BYTE byCode;
    unsigned nOffset;
    BYTE byLen;
  };
  // PIN lengths of 33 and 40 are refused. With Data[1] = 6 the new PIN's length lies at 2 + 6 = 8,
  // the offset of the third row. A digest length of 1 + 256 = 257 and a reset length of 6 + 512 =
  // 518 are refused as well.
  for (const Case& c : {Case{CB_VERIFY_PIN, 1, 33}, Case{CB_CHANGE_PIN, 1, 33}, Case{CB_CHANGE_PIN, 8, 40},
                        Case{CB_SIGN_HASH, 1, 1}, Case{CB_INIT_TOKEN_USER, 2, 2}}) {
    std::memset(context.Data, 0, sizeof(context.Data));
    context.Code = c.byCode;
    // A plausible first length, so the rows with another offset fail on their own byte; rows with
    // offset 1 overwrite it on the next line.
    context.Data[1] = 6;
    context.Data[c.nOffset] = c.byLen;  // sign: 256 + 1; reset: 512 + 6
    if (c.byCode == CB_SIGN_HASH) context.Data[0] = 1;
    EXPECT_EQ(CTovuOperator::WaitPressButton(&probe, &context), ZI_ERR_INVALID_LENGTH) << int(c.byCode);
  }
  // Each refusal above happened on the host: no command was sent and no poll was made.
  EXPECT_TRUE(bed.TakeCommandLog().empty());
  EXPECT_TRUE(probe.codes.empty());
  EXPECT_EQ(CTovuOperator::CancelPressButton(nullptr), ZI_ERR_INVALID_PARAMETER);
}

// A key object whose signature waits for the button a given number of times.
class CWaitingKey : public CAsymKeyObject {
 public:
  explicit CWaitingKey(CDeviceContext* pContext) : m_pContext(pContext) {}
  CDeviceContext* GetDeviceContext() override { return m_pContext; }
  HRESULT SignDigest(const BYTE* pbyDigest, unsigned nLen, BYTE* pbyOut, unsigned* pnOutLen) override {
    // Counts the calls that end in a wait too, so one wait followed by a signature gives 2.
    ++nCalls;
    digest.assign(pbyDigest, pbyDigest + nLen);
    if (nWaits > 0) {
      --nWaits;
      return ZI_ERR_WAIT_BUTTON;
    }
    if (*pnOutLen < 64) return ZI_ERR_BUFFER_TOO_SMALL;
    // Each byte depends on its position (0 gives 0x5A, 63 gives 0x65), so a signature that was
    // shifted or cut short in the record would not match.
    for (unsigned i = 0; i < 64; ++i) pbyOut[i] = static_cast<BYTE>(i ^ 0x5A);
    *pnOutLen = 64;
    return ZI_ERR_OK;
  }
  unsigned nWaits = 0;
  unsigned nCalls = 0;
  Bytes digest;

 private:
  // Not deleted by this class; the bed it comes from must outlive the key.
  CDeviceContext* m_pContext;
};

TEST(TovuWaitPressButton, SignatureComesBackInTheRecord) {
  COperatorBed bed;
  OpenWithSession(bed);
  CWaitingKey key(bed.Context());
  key.nWaits = 1;
  CCallbackProbe probe;
  probe.pBed = &bed;
  ZI_CALLBACK_CONTEXT context{};
  // For CB_SIGN_HASH the handle is a key object, not an operator. The cast fixes the base class
  // before the type is lost in the void pointer.
  context.Handle = static_cast<CAsymKeyObject*>(&key);
  context.Code = CB_SIGN_HASH;
  context.Callback = &ProbeCallback;
  // The digest's length is in bytes 0 and 1, low byte first, and the digest itself starts at byte
  // 2.
  context.Data[0] = 32;
  for (BYTE i = 0; i < 32; ++i) context.Data[2 + i] = i;
  ASSERT_EQ(CTovuOperator::WaitPressButton(&probe, &context), ZI_ERR_OK);
  // The first call waits, one poll answers zero, and the second call signs.
  EXPECT_EQ(key.nCalls, 2u);
  EXPECT_EQ(probe.nPolls, 1u);
  EXPECT_EQ(key.digest.size(), 32u);
  EXPECT_EQ(key.digest[31], 31);
  // The signature takes the digest's place in the same layout, so the length goes from 32 to 64.
  EXPECT_EQ(context.Data[0] | context.Data[1] << 8, 64);
  EXPECT_EQ(context.Data[2], 0x5A);
  EXPECT_EQ(context.Data[2 + 63], 63 ^ 0x5A);

  // A cancel goes to the key's token.
  key.nWaits = 100;
  probe.hPollAnswer = kCancelled;
  bed.TakeCommandLog();
  EXPECT_EQ(CTovuOperator::WaitPressButton(&probe, &context), kCancelled);
  const auto log = bed.TakeCommandLog();
  // The key itself sends nothing, so the one command is the cancel, and it reached the token
  // through the key's GetDeviceContext.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].byIns, kInsPinStatus);
  EXPECT_EQ(log[0].byP2, ZI_PIN_TYPE_USER);
}

TEST(TovuButtonLimit, DefaultsToSixtySecondsWithoutAMachineValue) {
#ifndef _WIN32
  // Left out on Windows, where a value set on the machine could change the limit; the constant
  // itself is checked everywhere.
  EXPECT_EQ(ZiButtonWaitLimitSeconds(), ZI_BUTTON_WAIT_LIMIT_DEFAULT_SECONDS);
#endif
  EXPECT_EQ(ZI_BUTTON_WAIT_LIMIT_DEFAULT_SECONDS, 60u);
}

// ---------------------------------------------------------------- PIN retry

// An operator whose plain operations answer from a script; its context is
// never initialised, so nothing could reach a token.
class CScriptedOperator : public CTovuOperator {
 public:
  // The context is created here and deleted in the destructor below, so the scripted operator owns
  // it.
  CScriptedOperator() : CTovuOperator(new CTovuContext()) {}
  ~CScriptedOperator() override { delete m_pDeviceContext; }

  HRESULT CreateContainer(const char*) override { return Next(); }
  HRESULT DeleteContainer(const char*) override { return Next(); }
  HRESULT GenerateKeyPair(const char*, BYTE, BYTE, CAsymKeyObject**) override { return Next(); }
  HRESULT ImportKeyPair(const char*, BYTE byKeyType, BYTE, const void*, unsigned, const BYTE*, unsigned,
                        CAsymKeyObject**) override {
    // Recorded to show which key types get past the checks of the callback operation.
    keySpecs.push_back(byKeyType);
    return Next();
  }
  HRESULT ImportCert(const char*, BYTE, const BYTE*, unsigned) override { return Next(); }
  HRESULT ImportEncSessionKey(WORD, const BYTE*, unsigned) override { return Next(); }

  // Answers are used from the front, one for each plain call; when they run out, calls succeed.
  std::deque<HRESULT> answers;
  unsigned nCalls = 0;
  std::vector<BYTE> keySpecs;

 private:
  HRESULT Next() {
    ++nCalls;
    if (answers.empty()) return ZI_ERR_OK;
    const HRESULT hr = answers.front();
    answers.pop_front();
    return hr;
  }
};

TEST(TovuPinRetry, AsksForThePinOnceForEachOperation) {
  using FnRun = std::function<HRESULT(CDeviceOperator&, CSP_OPERATION_CALLBACK, void*)>;
  // Static, because the lambdas below capture nothing and could not use a local array otherwise.
  static const BYTE rgbBlob[8] = {};
  // The lambdas take a CDeviceOperator&, since the overrides in CScriptedOperator hide the
  // callback overloads of the same name. The base class's callback version then calls the plain
  // one, which is virtual and lands in the script.
  const std::vector<std::pair<const char*, FnRun>> operations = {
      {"CreateContainer", [](CDeviceOperator& op, auto cb, void* p) { return op.CreateContainer("c", cb, p); }},
      {"DeleteContainer", [](CDeviceOperator& op, auto cb, void* p) { return op.DeleteContainer("c", cb, p); }},
      {"GenerateKeyPair",
       [](CDeviceOperator& op, auto cb, void* p) { return op.GenerateKeyPair("c", 1, ZI_ALG_SM2, nullptr, cb, p); }},
      {"ImportKeyPair",
       [](CDeviceOperator& op, auto cb, void* p) {
         return op.ImportKeyPair("c", ZI_KEY_EXCHANGE, ZI_ALG_SM2, rgbBlob, 8, rgbBlob, 8, nullptr, cb, p);
       }},
      {"ImportCert", [](CDeviceOperator& op, auto cb, void* p) { return op.ImportCert("c", 1, rgbBlob, 8, cb, p); }},
      {"ImportEncSessionKey",
       [](CDeviceOperator& op, auto cb, void* p) { return op.ImportEncSessionKey(0x10, rgbBlob, 8, cb, p); }},
  };
  // nCalls counts calls of the plain operation, nPinAsks the PIN requests. In the first row, call
  // 1 is refused, the PIN is asked for once, and call 2 succeeds: 2 and 1.
  struct Case {
    const char* pszName;
    std::vector<HRESULT> answers;
    bool bCallback;
    HRESULT hPinAnswer;
    HRESULT hExpected;
    unsigned nCalls;
    unsigned nPinAsks;
  };
  // In this table it is the one answer that leads to a PIN request. A second refusal is returned
  // as it is, so a caller whose PIN does not help is not asked for ever.
  const HRESULT k6982 = ZI_ERR_SECURITY_STATUS;
  const Case cases[] = {
      {"verified on request", {k6982, ZI_ERR_OK}, true, ZI_ERR_OK, ZI_ERR_OK, 2, 1},
      {"refused twice", {k6982, k6982}, true, ZI_ERR_OK, k6982, 2, 1},
      {"caller declines", {k6982}, true, kCancelled, kCancelled, 1, 1},
      {"no callback", {k6982}, false, ZI_ERR_OK, k6982, 1, 0},
      {"other failure", {static_cast<HRESULT>(0x80006A88u)}, true, ZI_ERR_OK, static_cast<HRESULT>(0x80006A88u), 1,
       0},
      {"positive result folded", {5}, true, ZI_ERR_OK, static_cast<HRESULT>(0x80070005u), 1, 0},
  };
  for (const auto& [pszOp, fnRun] : operations) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(pszOp) + ": " + c.pszName);
      // A new operator and probe for each row, so that no answer or count is carried over from the
      // row before.
      CScriptedOperator op;
      op.answers.assign(c.answers.begin(), c.answers.end());
      CCallbackProbe probe;
      probe.onInputPin = [&] { return c.hPinAnswer; };
      EXPECT_EQ(fnRun(op, c.bCallback ? &ProbeCallback : nullptr, &probe), c.hExpected);
      EXPECT_EQ(op.nCalls, c.nCalls);
      // The parentheses matter: they build nPinAsks copies of CB_INPUT_PIN, where braces would
      // list two elements.
      EXPECT_EQ(probe.codes, std::vector<DWORD>(c.nPinAsks, CB_INPUT_PIN));
    }
  }
}

TEST(TovuPinRetry, ArgumentChecksComeFirst) {
  CScriptedOperator op;
  CCallbackProbe probe;
  const BYTE rgbBlob[8] = {};
  // The name is qualified because the overrides in CScriptedOperator hide the overloads that take
  // a callback.
  EXPECT_EQ(op.CDeviceOperator::CreateContainer(nullptr, &ProbeCallback, &probe), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(op.CDeviceOperator::DeleteContainer(nullptr, &ProbeCallback, &probe), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(op.CDeviceOperator::GenerateKeyPair(nullptr, 1, ZI_ALG_SM2, nullptr, &ProbeCallback, &probe),
            ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(op.CDeviceOperator::ImportKeyPair("c", ZI_KEY_EXCHANGE, ZI_ALG_SM2, nullptr, 8, rgbBlob, 8, nullptr,
                                              &ProbeCallback, &probe),
            ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(op.CDeviceOperator::ImportCert("c", 1, nullptr, 8, &ProbeCallback, &probe), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(op.CDeviceOperator::ImportEncSessionKey(1, nullptr, 8, &ProbeCallback, &probe),
            ZI_ERR_INVALID_PARAMETER);
  // The bad arguments were refused before the plain operation was tried, and so before anyone
  // could be asked for a PIN.
  EXPECT_EQ(op.nCalls, 0u);
  EXPECT_TRUE(probe.codes.empty());

  // Signature key pairs never come from outside; exchange pairs go on.
  EXPECT_EQ(op.CDeviceOperator::ImportKeyPair("c", ZI_KEY_SIGNATURE, ZI_ALG_SM2, rgbBlob, 8, rgbBlob, 8, nullptr,
                                              &ProbeCallback, &probe),
            ZI_ERR_INVALID_KEY_TYPE);
  EXPECT_EQ(op.nCalls, 0u);
  EXPECT_EQ(op.CDeviceOperator::ImportKeyPair("c", ZI_KEY_EXCHANGE, ZI_ALG_SM2, rgbBlob, 8, rgbBlob, 8, nullptr,
                                              &ProbeCallback, &probe),
            ZI_ERR_OK);
  // One entry only: the signature key was turned away before it reached the plain operation.
  EXPECT_EQ(op.keySpecs, std::vector<BYTE>{ZI_KEY_EXCHANGE});
}

TEST(TovuPinRetry, SignatureKeyImportTouchesNoToken) {
  COperatorBed bed;
  OpenWithSession(bed);
  const BYTE rgbBlob[96] = {};
  CCallbackProbe probe;
  // The channel is open and the PIN verified, so nothing but the key type stands in the way of a
  // command being sent.
  EXPECT_EQ(bed.Op()->ImportKeyPair("c", ZI_KEY_SIGNATURE, ZI_ALG_SM2, rgbBlob, sizeof(rgbBlob), rgbBlob, 16,
                                    nullptr, &ProbeCallback, &probe),
            ZI_ERR_INVALID_KEY_TYPE);
  EXPECT_TRUE(bed.TakeCommandLog().empty());
  EXPECT_TRUE(probe.codes.empty());
}

// ---------------------------------------------------------------- both operator models

// The administrator device keeps the plain operator; the callback
// operations work on it all the same, with its own PIN commands.
TEST(TovuCallbackModels, CallbackOperationsWorkOnEitherOperator) {
  struct Case {
    EOperatorModel eModel;
    WORD wPid;
    BYTE byResponseP2;  // where the PIN type travels in the response
  };
  for (const Case& c : {Case{EOperatorModel::Tovu, 0xF414, 0}, Case{EOperatorModel::Plain, ZI_PID_ADMIN_DEVICE, 1}}) {
    SCOPED_TRACE(c.wPid);
    COperatorBed bed(c.eModel, BedIdentity(ZI_ALG_SM4, c.wPid));
    ASSERT_EQ(bed.Open(), ZI_ERR_OK);
    CDeviceOperator* const pOp = bed.Op();

    // A container needs the PIN: the caller verifies it (with the button)
    // when asked, and the creation is repeated.
    bed.Card().SetButtonPolicy(Needs(zimo::sim::kSimButtonVerify, 2));
    CCallbackProbe probe;
    probe.pBed = &bed;
    // The caller verifies the PIN from inside the request for it, with the same probe. Two
    // operations are thus nested, and their codes end up in one list.
    probe.onInputPin = [&] {
      return pOp->VerifyPIN(ZI_PIN_TYPE_USER, kUserPin, kUserPinLen, &ProbeCallback, &probe);
    };
    ASSERT_EQ(pOp->CreateContainer("retry", &ProbeCallback, &probe), ZI_ERR_OK);
    // The order shows the nesting: CreateContainer asks for the PIN, the verification asks for its
    // wait to be served, and the wait polls once.
    EXPECT_EQ(probe.codes, (std::vector<DWORD>{CB_INPUT_PIN, CB_VERIFY_PIN, CB_WAIT_STATE}));
    EXPECT_EQ(probe.pHandle, static_cast<void*>(static_cast<IDeviceOperator*>(pOp)));
    EXPECT_EQ(probe.dataAsked, PinRecord(ZI_PIN_TYPE_USER, kUserPin));
    EXPECT_EQ(bed.Card().GetStatus().cContainers, 1u);
    EXPECT_EQ(bed.Record()->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);
    const auto log = bed.TakeCommandLog();
    const SSimCommandRecord* pResponse = nullptr;
    for (const auto& r : log) {
      // The response is sent more than once because of the button, so only the one answered with
      // 0x9000 is taken.
      if (r.byIns == kInsVerify && r.byP1 == 1 && r.wSw == 0x9000) pResponse = &r;
    }
    ASSERT_NE(pResponse, nullptr);
    EXPECT_EQ(pResponse->byP2, c.byResponseP2);
  }
}

// ---------------------------------------------------------------- wireless

TEST(TovuWireless, AuthSizesAndAlgorithms) {
  COperatorBed bed;
  OpenWithSession(bed);
  ZI_RSA_PUBLIC_KEY rsa{};
  // The exponent fills the first four bytes with its highest byte first: 0, 0, 0, 3 is the number
  // 3.
  rsa.ModulusLen = 256;
  rsa.PublicExponentLen = 4;
  rsa.Modulus[0] = 0xC1;
  rsa.PublicExponent[3] = 3;
  BYTE rgbSign[256] = {};

  unsigned nSign = 64;
  // An RSA-2048 signature takes 256 bytes. A buffer of 64 is refused on the host, and the size
  // needed is written back.
  EXPECT_EQ(bed.Op()->WirelessAuth(ZI_ALG_RSA2048, &rsa, rgbSign, &nSign), ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(nSign, 256u);
  nSign = 64;
  // An algorithm that is not known sets the length to 0 instead, so the two refusals can be told
  // apart by it.
  EXPECT_EQ(bed.Op()->WirelessAuth(5, &rsa, rgbSign, &nSign), ZI_ERR_INVALID_ALGORITHM);
  EXPECT_EQ(nSign, 0u);
  EXPECT_TRUE(bed.TakeCommandLog().empty());

  // A paired SM2 peer: auth code, then X and Y.
  ZI_SM2_PUBLIC_KEY sm2{};
  for (BYTE i = 0; i < 32; ++i) {
    sm2.X[i] = i;
    sm2.Y[i] = static_cast<BYTE>(0x80 + i);
  }
  nSign = 64;
  ASSERT_EQ(bed.Op()->WirelessAuth(ZI_ALG_SM2, &sm2, rgbSign, &nSign), ZI_ERR_OK);
  EXPECT_EQ(nSign, 64u);
  const auto log = bed.TakeCommandLog();
  const auto* pAuth = Find(log, kInsWirelessAuth, ZI_ALG_SM2);
  ASSERT_NE(pAuth, nullptr);
  // The size is settled first, as the comparisons below read fixed offsets: the code at 0, X at 16
  // and Y at 48.
  ASSERT_EQ(pAuth->rgbData.size(), 16u + 64u);
  EXPECT_EQ(std::memcmp(pAuth->rgbData.data(), bed.Record()->GetAuthCode(), 16), 0);
  EXPECT_EQ(std::memcmp(pAuth->rgbData.data() + 16, sm2.X, 32), 0);
  EXPECT_EQ(std::memcmp(pAuth->rgbData.data() + 48, sm2.Y, 32), 0);
  EXPECT_EQ(Bytes(rgbSign, rgbSign + 64), pAuth->rgbReply);

  // A 65-byte point loses its first byte.
  BYTE rgbPoint[65];
  for (BYTE i = 0; i < 65; ++i) rgbPoint[i] = static_cast<BYTE>(0x40 + i);
  nSign = 64;
  ASSERT_EQ(bed.Op()->WirelessAuth(ZI_ALG_POINT65, rgbPoint, rgbSign, &nSign), ZI_ERR_OK);
  const auto pointLog = bed.TakeCommandLog();
  const auto* pPoint = Find(pointLog, kInsWirelessAuth, ZI_ALG_POINT65);
  ASSERT_NE(pPoint, nullptr);
  // After the 16 bytes of the code come points 1 to 64: the 0x40 at index 0 is dropped and the
  // data begins with 0x41.
  EXPECT_EQ(Bytes(pPoint->rgbData.begin() + 16, pPoint->rgbData.end()), Bytes(rgbPoint + 1, rgbPoint + 65));
}

TEST(TovuWireless, IdentificationSendsSignatureThenKeyAndAFailureDropsTheAuthCode) {
  COperatorBed bed;
  OpenWithSession(bed);
  ASSERT_EQ(bed.Record()->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);
  // The two arrays start with different bytes, so a mix-up of random value and signature would
  // show in the command data.
  const BYTE rgbRandom[16] = {1};
  const BYTE rgbSign[64] = {2};

  // A peer the token never paired: refused, and no answer length.
  ZI_SM2_PUBLIC_KEY sm2{};
  sm2.X[0] = 0x11;
  sm2.Y[31] = 0x22;
  BYTE rgbResponse[16] = {};
  unsigned nResponse = 16;
  EXPECT_EQ(bed.Op()->WirelessIdentifyInit(ZI_ALG_SM2, &sm2, rgbSign, sizeof(rgbSign), rgbResponse, &nResponse),
            static_cast<HRESULT>(0x80006A88u));
  EXPECT_EQ(nResponse, 0u);
  const auto log = bed.TakeCommandLog();
  const SSimCommandRecord* pInit = nullptr;
  for (const auto& r : log) {
    // Instruction 0x1E with P1 0 is the command that starts an identification.
    if (r.byIns == 0x1E && r.byP1 == 0) pInit = &r;
  }
  ASSERT_NE(pInit, nullptr);
  EXPECT_EQ(pInit->byP2, ZI_ALG_SM2);
  // 64 bytes of signature, then X and Y with 32 each: 128 bytes in all. Unlike WirelessAuth, no
  // authentication code goes in front.
  Bytes expected(rgbSign, rgbSign + sizeof(rgbSign));
  expected.insert(expected.end(), sm2.X, sm2.X + 32);
  expected.insert(expected.end(), sm2.Y, sm2.Y + 32);
  EXPECT_EQ(pInit->rgbData, expected);
  nResponse = 16;
  EXPECT_EQ(bed.Op()->WirelessIdentifyInit(9, &sm2, rgbSign, sizeof(rgbSign), rgbResponse, &nResponse),
            ZI_ERR_INVALID_ALGORITHM);
  EXPECT_EQ(nResponse, 0u);
  // Two failed attempts to start an identification have left the code in place. Only the failed
  // WirelessIdentify below drops it.
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);

  // No identification was started: the token refuses.
  EXPECT_EQ(bed.Op()->WirelessIdentify(1, rgbRandom, 16, rgbRandom, 16, rgbSign, 64),
            static_cast<HRESULT>(0x80006985u));
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
}

TEST(TovuWireless, PlainContextAnswersInvalidParameter) {
  // The plain operator's context does not offer the wireless operations, although the callback
  // operations above do work on it.
  COperatorBed bed(EOperatorModel::Plain, BedIdentity(ZI_ALG_SM4, ZI_PID_ADMIN_DEVICE));
  OpenWithSession(bed);
  ZI_SM2_PUBLIC_KEY sm2{};
  BYTE rgbSign[64] = {};
  unsigned nSign = 64;
  EXPECT_EQ(bed.Op()->WirelessAuth(ZI_ALG_SM2, &sm2, rgbSign, &nSign), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(nSign, 0u);
  BYTE rgbResponse[16] = {};
  unsigned nResponse = 16;
  EXPECT_EQ(bed.Op()->WirelessIdentifyInit(ZI_ALG_SM2, &sm2, rgbSign, 64, rgbResponse, &nResponse),
            ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(nResponse, 0u);
  EXPECT_EQ(bed.Op()->WirelessIdentify(1, rgbResponse, 16, rgbResponse, 16, rgbSign, 64), ZI_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(bed.TakeCommandLog().empty());
  // The refusal comes from the host, and the code survives even the failed WirelessIdentify, in
  // contrast to the refusal by the token in the test above.
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), ZI_AUTH_CODE_LEN);
}

}  // namespace
