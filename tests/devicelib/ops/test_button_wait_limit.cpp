// The machine's limit on a button wait: a caller whose callback keeps
// answering "go on" still gets its operation back, with the token's wait
// cancelled. The limit is a machine-wide registry value, so these tests
// write it and run alone; without a registry there is nothing to set.
#include "OperatorBed.h"

#include <zimo/ZiSettings.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using zimo::test::COperatorBed;
using zimo::test::kUserPin;

// The code VerifyPIN is expected to return when the limit, not the user or the callback, ends the
// wait.
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x8010000Au);

#ifdef _WIN32
// Writes the limit under HKEY_LOCAL_MACHINE, which normally takes administrator rights. TearDown
// runs even after a failed assertion, so the value does not leak into the next test.
class ButtonWaitLimit : public ::testing::Test {
 protected:
  void TearDown() override {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ZI_SETTINGS_REG_PATH, 0, KEY_SET_VALUE, &hKey) == ERROR_SUCCESS) {
      RegDeleteValueW(hKey, ZI_BUTTON_WAIT_LIMIT_REG_VALUE);
      RegCloseKey(hKey);
    }
  }

  void Write(DWORD dwType, const std::vector<BYTE>& value) {
    HKEY hKey = nullptr;
    // Creates the key if it is absent. A failed ASSERT leaves only this helper, not the test that
    // called it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ZI_SETTINGS_REG_PATH, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(hKey, ZI_BUTTON_WAIT_LIMIT_REG_VALUE, 0, dwType, value.data(), static_cast<DWORD>(value.size()));
    RegCloseKey(hKey);
  }
  void WriteSeconds(DWORD dwSeconds) {
    Write(REG_DWORD, std::vector<BYTE>(reinterpret_cast<const BYTE*>(&dwSeconds),
                                       reinterpret_cast<const BYTE*>(&dwSeconds) + sizeof(dwSeconds)));
  }
};
#else
class ButtonWaitLimit : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test bodies from running; the empty writers below only let them
  // compile.
  void SetUp() override { GTEST_SKIP() << "the limit is a Windows machine setting"; }
  void WriteSeconds(DWORD) {}
  void Write(DWORD, const std::vector<BYTE>&) {}
};
#endif

struct SPolls {
  unsigned nPolls = 0;
};

// Answers each wait poll with success and counts it, so the callback itself never ends the wait.
// Other codes go on to the operator's own button handler.
HRESULT PatientCallback(DWORD dwCode, void* pCSPContext, void* pMiddlewareConext) {
  auto* const p = static_cast<SPolls*>(pCSPContext);
  if (dwCode == CB_WAIT_STATE) {
    ++p->nPolls;
    return ZI_ERR_OK;  // the caller would wait for ever
  }
  return CTovuOperator::WaitPressButton(pCSPContext, pMiddlewareConext);
}

TEST_F(ButtonWaitLimit, MachineValueIsReadOnlyWhenWellFormed) {
  EXPECT_EQ(ZiButtonWaitLimitSeconds(), ZI_BUTTON_WAIT_LIMIT_DEFAULT_SECONDS);
  WriteSeconds(7);
  EXPECT_EQ(ZiButtonWaitLimitSeconds(), 7u);
  WriteSeconds(0);
  // Zero does not mean "no wait" or "no limit"; it falls back to the default.
  EXPECT_EQ(ZiButtonWaitLimitSeconds(), ZI_BUTTON_WAIT_LIMIT_DEFAULT_SECONDS);
#ifdef _WIN32
  // Four bytes, the size of a DWORD, so only the value's type can give it away. The binary value
  // below even holds the same bytes as a DWORD of 5.
  Write(REG_SZ, std::vector<BYTE>{'5', 0, 0, 0});
  EXPECT_EQ(ZiButtonWaitLimitSeconds(), ZI_BUTTON_WAIT_LIMIT_DEFAULT_SECONDS);
  Write(REG_BINARY, std::vector<BYTE>{5, 0, 0, 0});
  EXPECT_EQ(ZiButtonWaitLimitSeconds(), ZI_BUTTON_WAIT_LIMIT_DEFAULT_SECONDS);
#endif
}

TEST_F(ButtonWaitLimit, ReachingTheLimitCancelsTheWait) {
  WriteSeconds(1);
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  // Runs before the button policy is set, so this first verification needs no press.
  ASSERT_EQ(bed.VerifyUserPin(), ZI_ERR_OK);
  zimo::sim::SSimButtonPolicy policy;
  policy.dwNeeds = zimo::sim::kSimButtonVerify;
  bed.Card().SetButtonPolicy(policy);
  const BYTE byTries = bed.Card().GetStatus().pins[zimo::sim::kSimPinUser].byTriesLeft;
  // Drops the commands sent so far, so that the log read later belongs to the limited wait alone.
  bed.TakeCommandLog();

  SPolls polls;
  EXPECT_EQ(bed.Op()->VerifyPIN(ZI_PIN_TYPE_USER, kUserPin, sizeof(kUserPin) - 1, &PatientCallback, &polls),
            kTimeout);
  EXPECT_GE(polls.nPolls, 1u);
  const auto log = bed.TakeCommandLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().byIns, 0x14);
  EXPECT_EQ(log.back().byP2, ZI_PIN_TYPE_USER);
  // The card must not be left waiting for a press, and the abandoned verification must not cost a
  // PIN try.
  EXPECT_FALSE(bed.Card().GetStatus().fButtonWaiting);
  EXPECT_EQ(bed.Card().GetStatus().pins[zimo::sim::kSimPinUser].byTriesLeft, byTries);
  EXPECT_EQ(bed.Record()->GetAuthCodeLen(), 0u);
}

}  // namespace
