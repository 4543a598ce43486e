// The process-wide fallback PIN.
#include <zimo/CSPDefaultPin.h>
#include <zimo/test/TraceCapture.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The buffer starts full of x and the length at 0xFFFF, so a call that succeeds without writing
// the NUL or the length does not pass for a correct read. S_FALSE is a success code, so an empty
// PIN comes back as an empty string and only a real failure as the marker text.
std::string ReadPin(HRESULT* phResult = nullptr) {
  char szPin[CSP_DEFAULT_DEVICE_PIN_CHARS] = {};
  std::memset(szPin, 'x', sizeof(szPin));
  DWORD dwLen = 0xFFFF;
  const HRESULT hResult = AcquireDefaultDevicePIN(szPin, sizeof(szPin), &dwLen);
  if (phResult != nullptr) *phResult = hResult;
  if (FAILED(hResult)) return "<failed>";
  EXPECT_EQ(dwLen, std::strlen(szPin));
  return szPin;
}

}  // namespace

TEST(CspCorePin, SetReadReplaceAndLimits) {
  // The PIN belongs to the whole process, so a setting left by earlier code would break the check
  // for an empty start.
  ClearDefaultDevicePIN();
  HRESULT hRead = E_FAIL;
  EXPECT_EQ(ReadPin(&hRead), "");
  EXPECT_EQ(hRead, S_FALSE) << "empty at load";
  EXPECT_FALSE(HasDefaultDevicePIN());

  const std::string str31(31, '7');
  const std::string str32(32, '8');
  // Rows build on each other: a refused row expects the PIN left by the row before it, so the 31
  // sevens survive both the 32-byte and the null attempt. Moving a row changes what its neighbours
  // must expect.
  const struct {
    const char* pszName;
    const char* pszPin;
    HRESULT hExpected;
    std::string strAfter;
  } cases[] = {
      {"set", "12345678", S_OK, "12345678"},
      {"shorter replaces without a tail", "123", S_OK, "123"},
      {"31 bytes fit", str31.c_str(), S_OK, str31},
      {"32 bytes refused, old PIN kept", str32.c_str(), E_INVALIDARG, str31},
      {"null refused", nullptr, E_INVALIDARG, str31},
      {"empty clears", "", S_OK, ""},
      {"set again", "804917", S_OK, "804917"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(SetDefaultDevicePIN(test.pszPin), test.hExpected) << test.pszName;
    EXPECT_EQ(ReadPin(&hRead), test.strAfter) << test.pszName;
    EXPECT_EQ(hRead, test.strAfter.empty() ? S_FALSE : S_OK) << test.pszName;
    EXPECT_EQ(HasDefaultDevicePIN(), !test.strAfter.empty()) << test.pszName;
  }

  // A buffer too small for the PIN and its NUL gets nothing.
  char szSmall[6] = "abcde";
  // The last row left 804917, six characters plus a NUL. Six bytes are therefore refused with the
  // buffer untouched, and the seven of szExact are just enough.
  EXPECT_EQ(AcquireDefaultDevicePIN(szSmall, sizeof(szSmall), nullptr), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_STREQ(szSmall, "abcde");
  char szExact[7] = {};
  EXPECT_EQ(AcquireDefaultDevicePIN(szExact, sizeof(szExact), nullptr), S_OK);
  EXPECT_STREQ(szExact, "804917");
  EXPECT_EQ(AcquireDefaultDevicePIN(nullptr, 32, nullptr), E_INVALIDARG);

  ClearDefaultDevicePIN();
  EXPECT_FALSE(HasDefaultDevicePIN());
}

// A refusal forgets the setting the refused copy came from, never one made
// since (another thread may have set the right PIN meanwhile).
TEST(CspCorePin, ForgetsARefusedSettingOnly) {
  const struct {
    const char* pszName;
    bool bSetBetween;
    std::string strAfter;
  } cases[] = {{"refused copy is the current setting", false, ""},
               {"set again between copy and refusal", true, "804917"}};
  for (const auto& test : cases) {
    ASSERT_EQ(SetDefaultDevicePIN("570293"), S_OK);
    char szPin[CSP_DEFAULT_DEVICE_PIN_CHARS] = {};
    ULONG ulSetting = 0;
    ASSERT_EQ(AcquireDefaultDevicePIN(szPin, sizeof(szPin), nullptr, &ulSetting), S_OK);
    EXPECT_NE(ulSetting, 0u) << test.pszName;
    if (test.bSetBetween) {
      ASSERT_EQ(SetDefaultDevicePIN("804917"), S_OK);
    }
    // Forgetting goes by the setting's number, not by the PIN text. In the first row the number is
    // still current and the PIN is cleared; in the second, 804917 was set after 570293 was copied,
    // so the old number no longer applies and 804917 stays.
    ForgetRefusedDefaultDevicePIN(ulSetting);
    EXPECT_EQ(ReadPin(), test.strAfter) << test.pszName;
    // Forgetting twice changes nothing more.
    ForgetRefusedDefaultDevicePIN(ulSetting);
    EXPECT_EQ(ReadPin(), test.strAfter) << test.pszName;
  }
  ClearDefaultDevicePIN();
}

TEST(CspCorePin, NoPinReachesTheTrace) {
  zimo::test::CTraceCapture capture;
  const std::string strPin = "2468013579";
  ASSERT_EQ(SetDefaultDevicePIN(strPin.c_str()), S_OK);
  char szPin[CSP_DEFAULT_DEVICE_PIN_CHARS] = {};
  ASSERT_EQ(AcquireDefaultDevicePIN(szPin, sizeof(szPin), nullptr), S_OK);
  EXPECT_EQ(SetDefaultDevicePIN(std::string(40, '5').c_str()), E_INVALIDARG);
  ClearDefaultDevicePIN();

  const std::wstring wstrPin(strPin.begin(), strPin.end());
  const auto records = capture.Records();
  // Without any records the loops below would pass having checked nothing.
  EXPECT_FALSE(records.empty()) << "the calls are traced";
  for (const auto& record : records) {
    for (size_t i = 0; i < record.args.size(); ++i) {
      // Each argument is searched as raw bytes and as wide text, because a PIN stored in UTF-16
      // has zero bytes between its digits and the narrow search would miss it.
      const auto& arg = record.args[i];
      const std::string narrow(arg.begin(), arg.end());
      EXPECT_EQ(narrow.find(strPin), std::string::npos);
      EXPECT_EQ(record.Text(i).find(wstrPin), std::wstring::npos);
    }
  }
  EXPECT_TRUE(capture.HasLine({L"SetDefaultDevicePIN", L"Check szUserPIN length", L"FAILURE"}));
}
