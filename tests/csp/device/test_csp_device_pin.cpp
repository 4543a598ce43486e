// PIN verification, the PIN cache, the operation callback, the choice of a
// device and the delegated dialog of the CSP device object, on simulated
// tokens with the scripted PIN dialog and the test clock.
#include <zimo/CSPDefaultPin.h>
#include <zimo/sim/SimProtocol.h>

#include <algorithm>
#include <cctype>

#include "DeviceHandleBed.h"

namespace zimo::test {
namespace {

constexpr HRESULT kWrongChv = static_cast<HRESULT>(0x8010006Bu);
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x8010006Eu);
constexpr HRESULT kBlocked = static_cast<HRESULT>(0x8010006Cu);
constexpr HRESULT kSecurityViolation = static_cast<HRESULT>(0x8010006Au);
constexpr HRESULT kNoSmartcard = static_cast<HRESULT>(0x8010000Cu);
constexpr HRESULT kSilentContext = static_cast<HRESULT>(0x80090022u);
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kBadData = static_cast<HRESULT>(0x80090005u);
constexpr char kWrongPin[] = "570293";
// A PIN the token holds while still flagging it as the default one.
constexpr char kFallbackPin[] = "613572";

// A PIN to hand to the handle, in a buffer of the dialog's size or more.
class CPin {
 public:
  explicit CPin(const std::string& strPin) : m_data(strPin.begin(), strPin.end()) {
    m_data.resize(std::max<size_t>(m_data.size() + 1, CSP_PIN_BUFFER_BYTES), '\0');
    m_pin.dwLength = static_cast<DWORD>(strPin.size());
    m_pin.pData = m_data.data();
  }
  const PINBuffer* Get() const { return &m_pin; }

 private:
  std::vector<char> m_data;
  PINBuffer m_pin{};
};

class CDevicePinTest : public CDeviceHandleTest {
 protected:
  void TearDown() override {
    ClearDefaultDevicePIN();
    CDeviceHandleTest::TearDown();
  }

  // A loaded token and its server entry.
  CDeviceHandle* LoadToken(zimo::sim::SSimTokenEntry* pEntry = nullptr) {
    CDeviceHandle* pDevice = AddLoadedToken();
    if (pEntry != nullptr) *pEntry = m_tokens.back();
    return pDevice;
  }

  zimo::sim::SSimPinStatus UserPin(const zimo::sim::SSimTokenEntry& token) {
    const auto status = s_pServer->GetTokenStatus(token.dwIndex);
    EXPECT_TRUE(status.has_value());
    return status ? status->pins[zimo::sim::kSimPinUser] : zimo::sim::SSimPinStatus{};
  }

  // The usual interactive verification: retry allowed, cached PIN used with
  // the expiry test, no default-PIN policy.
  static HRESULT Verify(CDeviceHandle* pDevice, BOOL bSilent = FALSE) {
    return pDevice->VerifyDeviceIdentity(1, TRUE, TRUE, TRUE, FALSE, bSilent);
  }

  static void Cache(CDeviceHandle* pDevice, const std::string& strPin) {
    CPin pin(strPin);
    ASSERT_EQ(pDevice->CacheUserPIN(pin.Get()), S_OK);
    ASSERT_TRUE(pDevice->HasCachedPIN());
  }

  // The cached PIN as text ("" when none would be handed out).
  static std::string CachedPin(CDeviceHandle* pDevice) {
    PINBuffer pin{0, nullptr};
    pDevice->AcquireCachedUserPIN(&pin, TRUE);
    std::string strPin(pin.pData != nullptr ? pin.pData : "", pin.dwLength);
    if (pin.pData != nullptr) {
      std::fill_n(pin.pData, std::max<DWORD>(pin.dwLength, CSP_PIN_BUFFER_BYTES), '\0');
      delete[] pin.pData;
    }
    return strPin;
  }
};

// ---------------------------------------------------------------- the PIN from the dialog

TEST_F(CDevicePinTest, DialogPinIsVerifiedCachedAndUsedAgainWithoutDialog) {
  zimo::sim::SSimTokenEntry token;
  CDeviceHandle* pDevice = LoadToken(&token);
  ASSERT_NE(pDevice, nullptr);
  ASSERT_EQ(pDevice->GetCachePINTime(), -1);

  ScriptPin(kUserPin);
  ASSERT_EQ(Verify(pDevice), S_OK);
  ASSERT_EQ(DialogCalls().size(), 1u);
  EXPECT_EQ(DialogCalls()[0].dwIndex, CSP_DIALOG_INPUT_PIN);
  EXPECT_EQ(DialogCalls()[0].pDevice, pDevice);
  EXPECT_EQ(DialogCalls()[0].dwRetry, 0u);
  EXPECT_EQ(DialogCalls()[0].lTriesLeft, 10);
  EXPECT_TRUE(pDevice->HasCachedPIN());
  EXPECT_EQ(s_pServer->GetTokenStatus(token.dwIndex)->nVerifiedPin, zimo::sim::kSimPinUser);
  EXPECT_TRUE(m_trace.HasLine({L"PIN is correct"}));

  // Cache time -1: the cached PIN serves for ever, the dialog stays away.
  // Forgotten: the dialog again, then the cache for ever.
  ASSERT_EQ(CDeviceHandle::ClearDeviceCachedPIN(pDevice->GetSerialNumber()), S_OK);
  ScriptPin(kUserPin);
  ASSERT_EQ(Verify(pDevice), S_OK);
  AdvanceTestTick(0x7FFFFFFFu);
  ASSERT_EQ(Verify(pDevice), S_OK);
  AdvanceTestTick(0x7FFFFFFFu);
  ASSERT_EQ(Verify(pDevice), S_OK);
  EXPECT_EQ(DialogCalls().size(), 2u);
  EXPECT_TRUE(m_trace.HasLine({L"Cached PIN is available"}));
  EXPECT_EQ(UserPin(token).byTriesLeft, 10);
}

TEST_F(CDevicePinTest, WrongThenRightPinAsksAgainWithRetryFlagAndTriesLeft) {
  zimo::sim::SSimTokenEntry token;
  CDeviceHandle* pDevice = LoadToken(&token);
  ASSERT_NE(pDevice, nullptr);
  ScriptPin(kWrongPin);
  ScriptPin(kUserPin);
  ASSERT_EQ(Verify(pDevice), S_OK);
  ASSERT_EQ(DialogCalls().size(), 2u);
  EXPECT_EQ(DialogCalls()[0].dwRetry, 0u);
  EXPECT_EQ(DialogCalls()[0].lTriesLeft, 10);
  EXPECT_EQ(DialogCalls()[1].dwRetry, 1u);
  EXPECT_EQ(DialogCalls()[1].lTriesLeft, 9);
  EXPECT_EQ(CachedPin(pDevice), kUserPin);
  EXPECT_EQ(UserPin(token).byTriesLeft, 10);
  EXPECT_TRUE(m_trace.HasLine({L"Wrong user PIN"}));
}

// Ways a verification ends without success, each on a fresh token.
struct SFailureCase {
  const char* pszName;
  const char* pszCachedPin;            // cached before the call (null: none)
  std::vector<SDialogAnswer> answers;  // the dialog's answers
  BOOL bRetryAllowed;
  BOOL bSilent;
  HRESULT hExpected;
  size_t nDialogs;
  int nTriesLeft;  // the token's user tries afterwards
  bool bCachedAfter;
};

TEST_F(CDevicePinTest, FailuresEndWithTheirResult) {
  const SFailureCase cases[] = {
      {"wrong cached PIN, silent", kWrongPin, {}, TRUE, TRUE, kWrongChv, 0, 9, false},
      {"wrong cached PIN, no retry", kWrongPin, {}, FALSE, FALSE, kWrongChv, 0, 9, false},
      {"silent, dialog needed", nullptr, {}, TRUE, TRUE, kSilentContext, 0, 10, false},
      {"dialog cancelled", nullptr, {SDialogAnswer{0x8010006E, {}, {}, {}}}, TRUE, FALSE, kCancelled, 1, 10, false},
      {"empty PIN confirmed", nullptr, {SDialogAnswer{0, "", {}, {}}}, TRUE, FALSE, kCancelled, 1, 10, false},
      {"wrong dialog PIN, no retry",
       nullptr,
       {SDialogAnswer{0, kWrongPin, {}, {}}},
       FALSE,
       FALSE,
       kWrongChv,
       1,
       9,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    DialogScript() = SDialogScript{};
    zimo::sim::SSimTokenEntry token;
    CDeviceHandle* pDevice = LoadToken(&token);
    ASSERT_NE(pDevice, nullptr);
    if (c.pszCachedPin != nullptr) Cache(pDevice, c.pszCachedPin);
    for (const auto& answer : c.answers) DialogScript().answers.push_back(answer);
    EXPECT_EQ(pDevice->VerifyDeviceIdentity(1, c.bRetryAllowed, TRUE, TRUE, FALSE, c.bSilent), c.hExpected);
    EXPECT_EQ(DialogCalls().size(), c.nDialogs);
    EXPECT_EQ(UserPin(token).byTriesLeft, c.nTriesLeft);
    EXPECT_EQ(pDevice->HasCachedPIN(), c.bCachedAfter);
    EXPECT_TRUE(DialogScript().answers.empty());
    // Leave the hold-off of a cancel behind before the next case.
    AdvanceTestTick(2000);
  }
}

// ---------------------------------------------------------------- cancel hold-off

TEST_F(CDevicePinTest, CancelHoldsOffFurtherRequestsForOneSecond) {
  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);
  ScriptDialogResult(0x8010006E);
  ASSERT_EQ(Verify(pDevice), kCancelled);
  ASSERT_EQ(DialogCalls().size(), 1u);

  // Within 1000 ms: refused at once, and the hold-off starts again.
  AdvanceTestTick(1000);
  EXPECT_EQ(Verify(pDevice), kCancelled);
  EXPECT_EQ(DialogCalls().size(), 1u);
  EXPECT_TRUE(m_trace.HasLine({L"Check if cancel operation has expired", L"FAILURE"}));

  AdvanceTestTick(1001);
  ScriptPin(kUserPin);
  EXPECT_EQ(Verify(pDevice), S_OK);
  EXPECT_EQ(DialogCalls().size(), 2u);
}

TEST_F(CDevicePinTest, CancelHoldOffKeepsAcrossTickWrapAndIgnoresYoungClock) {
  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);
  // A young process (tick below one second) with no cancel yet asks the user.
  SetTestTick(500);
  ScriptPin(kUserPin, 0);
  ASSERT_EQ(Verify(pDevice), S_OK);
  ASSERT_EQ(DialogCalls().size(), 1u);

  // A cancel just before the wrap still holds off just after it.
  SetTestTick(0xFFFFFF00u);
  ScriptDialogResult(0x8010006E);
  ASSERT_EQ(Verify(pDevice), kCancelled);
  AdvanceTestTick(0x200);
  EXPECT_EQ(Verify(pDevice), kCancelled);
  EXPECT_EQ(DialogCalls().size(), 2u);

  // A cancel at tick 0 counts as a cancel (the hold-off renewed at 0x100
  // is long over by the next wrap).
  SetTestTick(0);
  ScriptDialogResult(0x8010006E);
  ASSERT_EQ(Verify(pDevice), kCancelled);
  AdvanceTestTick(999);
  EXPECT_EQ(Verify(pDevice), kCancelled);
  EXPECT_EQ(DialogCalls().size(), 3u);
}

// ---------------------------------------------------------------- locked token and default-PIN policy

TEST_F(CDevicePinTest, LockedTokenFailsBeforeAnyDialogWithSpacedNotices) {
  zimo::sim::SSimTokenEntry token;
  CDeviceHandle* pDevice = LoadToken(&token);
  ASSERT_NE(pDevice, nullptr);
  zimo::sim::SSimPinSetting blocked;
  blocked.byTriesLeft = 0;
  ASSERT_TRUE(s_pServer->SetPin(token.dwIndex, blocked));
  const std::vector<std::string> expected{"742 " + std::string(pDevice->GetSerialNumber())};

  EXPECT_EQ(Verify(pDevice), kBlocked);
  EXPECT_TRUE(DialogCalls().empty());
  EXPECT_EQ(m_pNotices->Csp(), expected);
  EXPECT_EQ(m_pNotices->Manager(), expected);

  m_pNotices->Clear();
  AdvanceTestTick(5000);
  EXPECT_EQ(Verify(pDevice), kBlocked);
  EXPECT_TRUE(m_pNotices->Csp().empty());
  EXPECT_TRUE(m_pNotices->Manager().empty());

  AdvanceTestTick(1);
  EXPECT_EQ(Verify(pDevice), kBlocked);
  EXPECT_EQ(m_pNotices->Csp(), expected);
  EXPECT_EQ(m_pNotices->Manager(), expected);
  EXPECT_TRUE(DialogCalls().empty());
}

struct SPolicyCase {
  const char* pszName;
  DWORD dwPendingKeySpecs;  // of the one cached container (~0u: no container)
  BOOL bApplyPolicy;
  bool bRefused;
};

TEST_F(CDevicePinTest, DefaultPinPolicyRefusesOnlyTokensWithReadyContainers) {
  const SPolicyCase cases[] = {
      {"ready container, policy applied", 0, TRUE, true},
      {"ready container, policy not asked for", 0, FALSE, false},
      {"only a pending container", CSP_KEYSPEC_SIGNATURE, TRUE, false},
      {"no container", ~0u, TRUE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    GlobalConfiguration.pinPolicy.dwAcceptDefaultPin = 0;
    DialogScript() = SDialogScript{};
    m_pNotices->Clear();
    AdvanceTestTick(6000);

    CDeviceHandle* pDevice = LoadToken();
    ASSERT_NE(pDevice, nullptr);
    if (c.dwPendingKeySpecs != ~0u) {
      ASSERT_EQ(pDevice->AddDeviceContainer("policy", c.dwPendingKeySpecs), S_OK);
    }
    if (!c.bRefused) ScriptPin(kUserPin);
    const HRESULT hResult = pDevice->VerifyDeviceIdentity(1, TRUE, TRUE, TRUE, c.bApplyPolicy, FALSE);
    if (c.bRefused) {
      EXPECT_EQ(hResult, kSecurityViolation);
      EXPECT_TRUE(DialogCalls().empty());
      const std::vector<std::string> expected{"746 " + std::string(pDevice->GetSerialNumber())};
      EXPECT_EQ(m_pNotices->Csp(), expected);
      EXPECT_EQ(m_pNotices->Manager(), expected);
    } else {
      EXPECT_EQ(hResult, S_OK);
      EXPECT_EQ(DialogCalls().size(), 1u);
      EXPECT_TRUE(m_pNotices->Csp().empty());
    }
  }
}

TEST_F(CDevicePinTest, DefaultPinIsAppliedAutomaticallyWhileTheTokenHasIt) {
  GlobalConfiguration.pinPolicy.dwApplyDefaultPin = 1;
  zimo::sim::SSimTokenEntry token;
  CDeviceHandle* pDevice = LoadToken(&token);
  ASSERT_NE(pDevice, nullptr);
  EXPECT_EQ(Verify(pDevice), S_OK);
  EXPECT_TRUE(DialogCalls().empty());
  EXPECT_EQ(CachedPin(pDevice), kUserPin);
  EXPECT_TRUE(m_trace.HasLine({L"Apply default PIN automatically"}));

  // Once the token's PIN is no longer the default, the user is asked.
  ASSERT_EQ(ChangePIN(pDevice->GetDeviceContext(), 1, kUserPin, 6, kChangedPin, 6), S_OK);
  pDevice->ClearCachedPIN();
  ScriptPin(kChangedPin);
  EXPECT_EQ(Verify(pDevice), S_OK);
  EXPECT_EQ(DialogCalls().size(), 1u);
}

// ---------------------------------------------------------------- the cache and its time

TEST_F(CDevicePinTest, CacheTimeExpiresOnTheTestClockForEveryCaller) {
  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);
  pDevice->SetCachePINTime(5000);
  EXPECT_EQ(pDevice->GetCachePINTime(), 5000);
  EXPECT_TRUE(m_trace.HasLine({L"Set PIN cache time to 5000 millisecond(s)"}));
  ScriptPin(kUserPin);
  ASSERT_EQ(Verify(pDevice), S_OK);
  ASSERT_EQ(DialogCalls().size(), 1u);

  // Used at +4999 (which caches it again from then on) ...
  AdvanceTestTick(4999);
  ASSERT_EQ(Verify(pDevice), S_OK);
  EXPECT_EQ(DialogCalls().size(), 1u);

  // ... past its time at +5001, even for a caller that skips the expiry
  // test: the expired PIN is wiped and the user is asked.
  AdvanceTestTick(5001);
  ScriptPin(kUserPin);
  EXPECT_EQ(pDevice->VerifyDeviceIdentity(1, TRUE, TRUE, FALSE, FALSE, FALSE), S_OK);
  EXPECT_EQ(DialogCalls().size(), 2u);
  EXPECT_TRUE(m_trace.HasLine({L"Cache PIN has expired"}));

  AdvanceTestTick(5001);
  PINBuffer pin{0, nullptr};
  EXPECT_EQ(pDevice->AcquireCachedUserPIN(&pin, FALSE), static_cast<HRESULT>(ERROR_INVALID_DATA));
  EXPECT_EQ(pin.dwLength, 0u);
  EXPECT_EQ(pin.pData, nullptr);
  EXPECT_FALSE(pDevice->HasCachedPIN());
}

TEST_F(CDevicePinTest, CacheTimeZeroKeepsNothing) {
  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);
  // The dialog's "do not remember": nothing cached after the verification.
  ScriptPin(kUserPin, 0);
  ASSERT_EQ(Verify(pDevice), S_OK);
  EXPECT_EQ(pDevice->GetCachePINTime(), 0);
  EXPECT_FALSE(pDevice->HasCachedPIN());
  EXPECT_TRUE(m_trace.HasLine({L"PIN cache disabled"}));

  pDevice->SetCachePINTime(-1);
  Cache(pDevice, kUserPin);
  pDevice->SetCachePINTime(0);
  EXPECT_EQ(CachedPin(pDevice), "");  // not handed out even at the same tick
  // Caching with time 0 drops the PIN an earlier choice kept.
  pDevice->SetCachePINTime(-1);
  Cache(pDevice, kUserPin);
  pDevice->SetCachePINTime(0);
  CPin pin(kUserPin);
  EXPECT_EQ(pDevice->CacheUserPIN(pin.Get()), S_OK);
  EXPECT_FALSE(pDevice->HasCachedPIN());

  // Nothing kept: the next verification asks again.
  ScriptPin(kUserPin);
  EXPECT_EQ(Verify(pDevice), S_OK);
  EXPECT_EQ(DialogCalls().size(), 2u);
}

TEST_F(CDevicePinTest, WrongCachedPinIsDroppedAndTheUserAskedWithoutRetryFlag) {
  zimo::sim::SSimTokenEntry token;
  CDeviceHandle* pDevice = LoadToken(&token);
  ASSERT_NE(pDevice, nullptr);
  Cache(pDevice, kWrongPin);
  ScriptPin(kUserPin);
  ASSERT_EQ(Verify(pDevice), S_OK);
  ASSERT_EQ(DialogCalls().size(), 1u);
  EXPECT_EQ(DialogCalls()[0].dwRetry, 0u);
  EXPECT_EQ(DialogCalls()[0].lTriesLeft, 9);
  EXPECT_EQ(CachedPin(pDevice), kUserPin);
}

TEST_F(CDevicePinTest, DefaultDevicePinServesOnlyWhileTheTokenPinIsDefault) {
  zimo::sim::SSimTokenEntry token;
  CDeviceHandle* pDevice = LoadToken(&token);
  ASSERT_NE(pDevice, nullptr);
  ASSERT_EQ(SetDefaultDevicePIN(kUserPin), S_OK);
  EXPECT_EQ(Verify(pDevice), S_OK);
  EXPECT_TRUE(DialogCalls().empty());
  EXPECT_TRUE(m_trace.HasLine({L"Use default PIN"}));

  ASSERT_EQ(ChangePIN(pDevice->GetDeviceContext(), 1, kUserPin, 6, kChangedPin, 6), S_OK);
  pDevice->ClearCachedPIN();
  PINBuffer pin{0, nullptr};
  EXPECT_EQ(pDevice->AcquireCachedUserPIN(&pin, TRUE), S_OK);
  EXPECT_EQ(pin.dwLength, 0u);
  EXPECT_EQ(pin.pData, nullptr);

  ScriptPin(kChangedPin);
  EXPECT_EQ(Verify(pDevice), S_OK);
  ASSERT_EQ(DialogCalls().size(), 1u);
  EXPECT_EQ(DialogCalls()[0].dwRetry, 0u);
  EXPECT_EQ(CachedPin(pDevice), kChangedPin);
}

// The fallback PIN is taken unchecked; once the token refused it, it is
// forgotten, so that a process that keeps asking costs the token one try
// and not one per operation, and a later setting is tried again.
TEST_F(CDevicePinTest, RefusedFallbackPinCostsTheTokenOneTry) {
  const struct {
    const char* pszWhat;
    BOOL bRetryAllowed;
  } rows[] = {{"retry allowed", TRUE}, {"no retry", FALSE}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pszWhat);
    zimo::sim::SSimTokenEntry token;
    CDeviceHandle* pDevice = LoadToken(&token);
    ASSERT_NE(pDevice, nullptr);
    const auto verify = [&] { return pDevice->VerifyDeviceIdentity(1, row.bRetryAllowed, TRUE, TRUE, FALSE, TRUE); };
    // The tries the token has left, as a number.
    const auto triesLeft = [&] { return static_cast<int>(UserPin(token).byTriesLeft); };
    const int nMax = triesLeft();
    ASSERT_GT(nMax, 3);

    ASSERT_EQ(SetDefaultDevicePIN(kWrongPin), S_OK);
    EXPECT_EQ(verify(), kWrongChv);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(verify(), kSilentContext) << "call " << i + 2;
    EXPECT_EQ(triesLeft(), nMax - 1);
    EXPECT_FALSE(HasDefaultDevicePIN());

    // Set again, the same wrong text is one more try, once.
    ASSERT_EQ(SetDefaultDevicePIN(kWrongPin), S_OK);
    EXPECT_EQ(verify(), kWrongChv);
    EXPECT_EQ(verify(), kSilentContext);
    EXPECT_EQ(triesLeft(), nMax - 2);

    // The right one serves, and stays.
    ASSERT_EQ(SetDefaultDevicePIN(kUserPin), S_OK);
    EXPECT_EQ(verify(), S_OK);
    EXPECT_EQ(triesLeft(), nMax);
    EXPECT_TRUE(HasDefaultDevicePIN());
    EXPECT_TRUE(DialogCalls().empty());
    ClearDefaultDevicePIN();
  }
}

TEST_F(CDevicePinTest, ClearDeviceCachedPinBySerialNumber) {
  CDeviceHandle* pFirst = LoadToken();
  CDeviceHandle* pSecond = LoadToken();
  ASSERT_NE(pFirst, nullptr);
  ASSERT_NE(pSecond, nullptr);
  Cache(pFirst, kUserPin);
  Cache(pSecond, kUserPin);

  std::string strLower = pFirst->GetSerialNumber();
  for (char& ch : strLower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(CDeviceHandle::ClearDeviceCachedPIN(strLower.c_str()), S_OK);
  EXPECT_FALSE(pFirst->HasCachedPIN());
  EXPECT_TRUE(pSecond->HasCachedPIN());
  EXPECT_TRUE(m_trace.HasLine({L"Cached user PIN of device is cleared"}));

  EXPECT_EQ(CDeviceHandle::ClearDeviceCachedPIN("NOSUCHSERIAL"), kBadData);
  EXPECT_EQ(CDeviceHandle::ClearDeviceCachedPIN(nullptr), kBadData);
  EXPECT_TRUE(pSecond->HasCachedPIN());
}

// ---------------------------------------------------------------- PINs the token never sees

TEST_F(CDevicePinTest, PinThatDoesNotFitTheLengthByteIsRefusedWithoutSendingIt) {
  zimo::sim::SSimTokenEntry token;
  CDeviceHandle* pDevice = LoadToken(&token);
  ASSERT_NE(pDevice, nullptr);
  // 256 and 260 would reach the token as 0 and 4 bytes.
  for (const size_t cb : {size_t{0}, size_t{256}, size_t{260}}) {
    SCOPED_TRACE(cb);
    std::string strPin(cb, '8');
    if (cb >= 6) strPin.replace(0, 6, kUserPin);
    CPin pin(strPin);
    const auto seq = NextSeq(token);
    EXPECT_EQ(pDevice->VerifyUserPIN(1, pin.Get(), FALSE), kWrongChv);
    EXPECT_EQ(NextSeq(token), seq);
  }
  EXPECT_TRUE(m_trace.HasLine({L"Check PIN length", L"FAILURE"}));

  // Cached, it is a wrong PIN like any other: dropped, the user asked.
  Cache(pDevice, std::string(256, '8'));
  EXPECT_EQ(pDevice->VerifyDeviceIdentity(1, FALSE, TRUE, TRUE, FALSE, FALSE), kWrongChv);
  EXPECT_FALSE(pDevice->HasCachedPIN());
  Cache(pDevice, std::string(256, '8'));
  ScriptPin(kUserPin);
  EXPECT_EQ(Verify(pDevice), S_OK);
  ASSERT_EQ(DialogCalls().size(), 1u);
  EXPECT_EQ(DialogCalls()[0].dwRetry, 0u);
  EXPECT_EQ(UserPin(token).byTriesLeft, 10);
}

TEST_F(CDevicePinTest, ButtonConfirmWaitEndsVerificationWithoutDroppingTheCache) {
  zimo::sim::SSimTokenEntry token;
  CDeviceHandle* pDevice = LoadToken(&token);
  ASSERT_NE(pDevice, nullptr);
  zimo::sim::SSimButtonPolicy policy;
  policy.dwNeeds = zimo::sim::kSimButtonVerify;
  ASSERT_TRUE(s_pServer->SetButtonPolicy(token.dwIndex, policy));

  // From the dialog: shown once, not again.
  ScriptPin(kUserPin);
  EXPECT_EQ(Verify(pDevice), kInvalidArg);
  EXPECT_EQ(DialogCalls().size(), 1u);
  EXPECT_FALSE(m_trace.HasLine({L"Wrong user PIN"}));

  // From the cache: no dialog, the cached PIN stays.
  Cache(pDevice, kUserPin);
  EXPECT_EQ(Verify(pDevice), kInvalidArg);
  EXPECT_EQ(DialogCalls().size(), 1u);
  EXPECT_TRUE(pDevice->HasCachedPIN());
  EXPECT_EQ(UserPin(token).byTriesLeft, 10);
}

// ---------------------------------------------------------------- no PIN in the trace

TEST_F(CDevicePinTest, NoPinReachesTheTrace) {
  // Dialog (wrong, then right), cache, automatic default PIN.
  GlobalConfiguration.pinPolicy.dwApplyDefaultPin = 1;
  CDeviceHandle* pDefault = LoadToken();
  ASSERT_NE(pDefault, nullptr);
  ASSERT_EQ(Verify(pDefault), S_OK);

  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);
  ASSERT_EQ(ChangePIN(pDevice->GetDeviceContext(), 1, kUserPin, 6, kChangedPin, 6), S_OK);
  ScriptPin(kWrongPin);
  ScriptPin(kChangedPin);
  ASSERT_EQ(Verify(pDevice), S_OK);
  ASSERT_EQ(Verify(pDevice), S_OK);
  ASSERT_EQ(DialogCalls().size(), 2u);

  // The process-wide fallback PIN, on a token that flags its PIN default.
  GlobalConfiguration.pinPolicy.dwApplyDefaultPin = 0;
  zimo::sim::SSimTokenEntry token;
  CDeviceHandle* pFallback = LoadToken(&token);
  ASSERT_NE(pFallback, nullptr);
  zimo::sim::SSimPinSetting setting;
  setting.strPin = kFallbackPin;
  setting.byDefault = 1;
  ASSERT_TRUE(s_pServer->SetPin(token.dwIndex, setting));
  ASSERT_EQ(SetDefaultDevicePIN(kFallbackPin), S_OK);
  ASSERT_EQ(Verify(pFallback), S_OK);
  EXPECT_EQ(DialogCalls().size(), 2u);

  for (const char* pszPin : {kUserPin, kChangedPin, kWrongPin, kFallbackPin}) {
    EXPECT_FALSE(TraceContains(pszPin)) << pszPin;
  }
}

// ---------------------------------------------------------------- the operation callback

TEST_F(CDevicePinTest, CallbackAnswersWaitStateAndRefusesWhatItDoesNotServe) {
  CSPCallbackContext context{};
  for (const DWORD dwWait : {0u, 0x8010006Eu, 0x8010000Au}) {
    context.dwWaitState = dwWait;
    EXPECT_EQ(CDeviceHandle::CSPOperationCallback(CB_WAIT_STATE, &context, nullptr), static_cast<HRESULT>(dwWait));
  }
  context.dwWaitState = 0;
  for (const DWORD dwCode : {CB_VERIFY_PIN, CB_CHANGE_PIN, CB_SIGN_HASH, CB_INIT_TOKEN_USER, DWORD{7}}) {
    SCOPED_TRACE(dwCode);
    EXPECT_EQ(CDeviceHandle::CSPOperationCallback(dwCode, &context, nullptr), kInvalidArg);
  }
  EXPECT_EQ(CDeviceHandle::CSPOperationCallback(CB_INPUT_PIN, &context, nullptr), kInvalidArg);
  EXPECT_EQ(CDeviceHandle::CSPOperationCallback(CB_WAIT_STATE, nullptr, nullptr), kInvalidArg);
  EXPECT_TRUE(DialogCalls().empty());
}

TEST_F(CDevicePinTest, CallbackVerifiesThePinAnOperationNeeds) {
  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);

  // Silent: the PIN would need the dialog.
  CSPCallbackContext context{};
  context.pDevice = pDevice;
  context.dwSilent = 1;
  EXPECT_EQ(CreateContainerEx(pDevice->GetDeviceContext(), "silent", &CDeviceHandle::CSPOperationCallback, &context),
            kSilentContext);
  EXPECT_TRUE(DialogCalls().empty());

  context.dwSilent = 0;
  ScriptPin(kUserPin);
  EXPECT_EQ(CreateContainerEx(pDevice->GetDeviceContext(), "callback", &CDeviceHandle::CSPOperationCallback, &context),
            S_OK);
  ASSERT_EQ(DialogCalls().size(), 1u);
  EXPECT_EQ(DialogCalls()[0].pDevice, pDevice);
  EXPECT_TRUE(pDevice->HasCachedPIN());
  EXPECT_TRUE(m_trace.HasLine({L"Verify PIN. bUseCachedPIN: 1"}));
}

// ---------------------------------------------------------------- the active device

TEST_F(CDevicePinTest, ActiveDeviceIsTheOnlyOneTheNamedOneOrTheChosenOne) {
  CDeviceHandle* pDevice = reinterpret_cast<CDeviceHandle*>(1);
  EXPECT_EQ(CDeviceHandle::AcquireActiveDevice(&pDevice, nullptr), kNoSmartcard);
  EXPECT_EQ(pDevice, nullptr);

  CDeviceHandle* pFirst = LoadToken();
  ASSERT_NE(pFirst, nullptr);
  EXPECT_EQ(CDeviceHandle::AcquireActiveDevice(&pDevice, nullptr), S_OK);
  EXPECT_EQ(pDevice, pFirst);

  CDeviceHandle* pSecond = LoadToken();
  ASSERT_NE(pSecond, nullptr);
  EXPECT_EQ(CDeviceHandle::AcquireActiveDevice(&pDevice, pSecond->GetSerialNumber()), S_OK);
  EXPECT_EQ(pDevice, pSecond);
  EXPECT_TRUE(DialogCalls().empty());

  EXPECT_EQ(CDeviceHandle::AcquireActiveDevice(&pDevice, "NOSUCHSERIAL"), kNoSmartcard);
  EXPECT_EQ(pDevice, nullptr);

  // Two tokens and no serial number: the user picks one.
  DialogScript().answers.push_back(SDialogAnswer{0, {}, {}, pSecond->GetSerialNumber()});
  EXPECT_EQ(CDeviceHandle::AcquireActiveDevice(&pDevice, nullptr), S_OK);
  EXPECT_EQ(pDevice, pSecond);
  ASSERT_EQ(DialogCalls().size(), 1u);
  EXPECT_EQ(DialogCalls()[0].dwIndex, CSP_DIALOG_SELECT_DEVICE);
  const std::vector<std::string> offered{pFirst->GetSerialNumber(), pSecond->GetSerialNumber()};
  EXPECT_EQ(DialogCalls()[0].serials, offered);

  // Nothing picked, or the dialog cancelled.
  DialogScript().answers.push_back(SDialogAnswer{0, {}, {}, {}});
  EXPECT_EQ(CDeviceHandle::AcquireActiveDevice(&pDevice, nullptr), kNoSmartcard);
  EXPECT_EQ(pDevice, nullptr);
  ScriptDialogResult(0x8010006E);
  EXPECT_EQ(CDeviceHandle::AcquireActiveDevice(&pDevice, nullptr), kCancelled);
  EXPECT_EQ(pDevice, nullptr);
}

// ---------------------------------------------------------------- the delegated dialog

TEST_F(CDevicePinTest, DelegatedDialogWithoutUsableLibraryFailsAndLeavesNoMutex) {
  struct SCase {
    const wchar_t* pwszModule;
    HRESULT hExpected;
  };
  const SCase cases[] = {
      {L"NoSuchCspModule.dll", static_cast<HRESULT>(0x8007007Eu)},  // not in the system directory
      {L"kernel32.dll", static_cast<HRESULT>(0x8007007Fu)},         // no dialog export
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<unsigned>(c.hExpected));
    wcscpy_s(GlobalConfiguration.identity.wszModuleName, CSP_CONFIG_MODULE_NAME_CHARS, c.pwszModule);
    PopupDialogContext context{};
    EXPECT_EQ(CDeviceHandle::PopupDelegatedDialog(CSP_DIALOG_INPUT_PIN, &context), c.hExpected);
    EXPECT_FALSE(IsPopupMutexPresent(GetCurrentProcessId()));
  }
  EXPECT_TRUE(m_trace.HasLine({L"CSP file path name: ", L"NoSuchCspModule.dll"}));

  // A delegated PIN request ends with the same failure, nothing shown.
  CDeviceHandle* pDevice = LoadToken();
  ASSERT_NE(pDevice, nullptr);
  wcscpy_s(GlobalConfiguration.identity.wszModuleName, CSP_CONFIG_MODULE_NAME_CHARS, L"NoSuchCspModule.dll");
  GlobalConfiguration.identity.dwDelegated = 1;
  EXPECT_EQ(Verify(pDevice), static_cast<HRESULT>(0x8007007Eu));
  EXPECT_TRUE(DialogCalls().empty());
  EXPECT_FALSE(IsPopupMutexPresent(GetCurrentProcessId()));
}

}  // namespace
}  // namespace zimo::test
