// The tokens' default PINs as a machine setting: an administrators-only HKLM
// value changes "the default PIN" at every door at once (the provider's
// configuration, which the manager and the PIN-change library read, and the
// PKCS#11 module's C_SetPIN); a value in the user's hive, under a key others
// may write, or not a PIN by the rules leaves the factory PIN. The registry
// is the Wine prefix's own; the tests run alone (they change what every other
// test program of the prefix would read).
#include "ModuleBed.h"

#include <zimo/CSPConfiguration.h>
#include <zimo/ZiDefaultPins.h>
#include <zimo/test/MachineSettingKey.h>
#include <zimo/test/TraceCapture.h>
#include <zimo/test/TraceSecrets.h>

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using zimo::test::CModuleTest;
using Bytes = std::vector<BYTE>;

using zimo::test::kFactoryPin;
constexpr char kIssuerUserPin[] = "Iss7Usr42";
constexpr char kIssuerAdminPin[] = "Adm!n 0042";
constexpr char kOtherPin[] = "Qwe12345";

// A string value's bytes as REG_SZ holds them: UTF-16 with its terminator.
Bytes Utf16z(std::wstring_view text) {
  Bytes bytes((text.size() + 1) * sizeof(wchar_t), 0);
  std::memcpy(bytes.data(), text.data(), text.size() * sizeof(wchar_t));
  return bytes;
}

// The tokens' key in one hive, made for a test and removed after it.
class CTokensSetting : public zimo::test::CMachineSettingKey {
 public:
  explicit CTokensSetting(HKEY hRoot) : CMachineSettingKey(hRoot, ZI_TOKENS_REG_PATH) {}
  void SetBoth(std::wstring_view user, std::wstring_view admin) {
    Set(ZI_DEFAULT_USER_PIN_REG_VALUE, Utf16z(user), REG_SZ);
    Set(ZI_DEFAULT_ADMIN_PIN_REG_VALUE, Utf16z(admin), REG_SZ);
  }
};

// The default PINs the provider's configuration holds, as the manager and
// the PIN-change library read them.
struct SConfigured {
  std::string strUser;
  std::string strAdmin;
};
SConfigured Configured() {
  EXPECT_EQ(ResetConfiguration(), S_OK);
  InitializeConfiguration(nullptr);
  return {GlobalConfiguration.pinPolicy.szDefaultUserPin, GlobalConfiguration.pinPolicy.szDefaultAdminPin};
}

std::string Read(EZiDefaultPin ePin) {
  char szPin[17] = {};
  const std::size_t cch = ZiReadDefaultPin(ePin, 6, 16, szPin);
  EXPECT_EQ(cch, std::strlen(szPin));
  return szPin;
}

class DefaultPinSetting : public CModuleTest {
 protected:
  static void SetUpTestSuite() {
    CModuleTest::SetUpTestSuite();
    zimo::test::RegisterTraceSecretText(kIssuerUserPin, "issuer's default user PIN");
    zimo::test::RegisterTraceSecretText(kIssuerAdminPin, "issuer's default administrator PIN");
    zimo::test::RegisterTraceSecretText(kOtherPin, "a changed user PIN");
  }
  void TearDown() override {
    CModuleTest::TearDown();
    RemoveSetting(HKEY_LOCAL_MACHINE);
    RemoveSetting(HKEY_CURRENT_USER);
  }
  static void RemoveSetting(HKEY hRoot) { RegDeleteKeyExW(hRoot, ZI_TOKENS_REG_PATH, KEY_WOW64_64KEY, 0); }

  // A fresh token (user PIN 804917) in a read/write session.
  CK_SESSION_HANDLE FreshSession() {
    AddToken();
    const auto slots = InitAndSlots();
    EXPECT_EQ(slots.size(), 1u);
    return slots.empty() ? 0 : Open(slots.front());
  }
  static CK_RV SetPin(CK_SESSION_HANDLE h, const char* pszOld, const char* pszNew) {
    return P()->C_SetPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pszOld)),
                         static_cast<CK_ULONG>(std::strlen(pszOld)),
                         reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pszNew)),
                         static_cast<CK_ULONG>(std::strlen(pszNew)));
  }
  // What C_SetPIN makes of the factory PIN as a new PIN: refused while it is
  // the default, taken once the setting names another.
  void ExpectFactoryPinIsTheDefault(bool bDefault) {
    const CK_SESSION_HANDLE h = FreshSession();
    ASSERT_EQ(SetPin(h, kFactoryPin, kOtherPin), CKR_OK);
    EXPECT_EQ(SetPin(h, kOtherPin, kFactoryPin), bDefault ? CKR_PIN_INVALID : CKR_OK);
  }
};

TEST_F(DefaultPinSetting, WithoutTheSettingTheFactoryPinEverywhere) {
  RemoveSetting(HKEY_LOCAL_MACHINE);
  zimo::test::CTraceCapture capture;
  const SConfigured configured = Configured();
  EXPECT_EQ(configured.strUser, kFactoryPin);
  EXPECT_EQ(configured.strAdmin, kFactoryPin);
  EXPECT_TRUE(capture.HasLine({L"DefaultUserPin not set: the factory PIN"}));
  EXPECT_TRUE(capture.HasLine({L"DefaultAdminPin not set: the factory PIN"}));
  ExpectFactoryPinIsTheDefault(true);
}

TEST_F(DefaultPinSetting, AnIssuersPinIsTheDefaultAtEveryDoor) {
  CTokensSetting setting(HKEY_LOCAL_MACHINE);
  setting.SetBoth(L"Iss7Usr42", L"Adm!n 0042");
  const SConfigured configured = Configured();
  EXPECT_EQ(configured.strUser, kIssuerUserPin);
  EXPECT_EQ(configured.strAdmin, kIssuerAdminPin);

  const CK_SESSION_HANDLE h = FreshSession();
  // Refused as the new PIN with the answer the factory PIN gets without the
  // setting; the factory PIN is just another PIN now.
  EXPECT_EQ(SetPin(h, kFactoryPin, kIssuerUserPin), CKR_PIN_INVALID);
  ASSERT_EQ(SetPin(h, kFactoryPin, kOtherPin), CKR_OK);
  EXPECT_EQ(SetPin(h, kOtherPin, kFactoryPin), CKR_OK);

  // Taken away again: the factory PIN is the default once more, at once.
  setting.Remove();
  EXPECT_EQ(Configured().strUser, kFactoryPin);
  ASSERT_EQ(SetPin(h, kFactoryPin, kOtherPin), CKR_OK);
  EXPECT_EQ(SetPin(h, kOtherPin, kFactoryPin), CKR_PIN_INVALID);
}

TEST_F(DefaultPinSetting, OnlyAPinByTheRulesCounts) {
  struct SCase {
    const char* pszName;
    DWORD dwType;
    Bytes value;
    const char* pszExpected;  // the PIN in force
    const wchar_t* pszWhy;    // the trace's reason when refused
  };
  const Bytes kBinaryPin(kIssuerUserPin, kIssuerUserPin + std::strlen(kIssuerUserPin));
  Bytes oddLength = Utf16z(L"Iss7Usr42");
  oddLength.push_back(0);
  Bytes unterminated = Utf16z(L"Iss7Usr42");
  unterminated.resize(unterminated.size() - sizeof(wchar_t));
  const SCase cases[] = {
      {"six characters", REG_SZ, Utf16z(L"Ab1234"), "Ab1234", nullptr},
      {"sixteen, with every printable kind", REG_SZ, Utf16z(L" ~!Zz09#(){}|;:'"), " ~!Zz09#(){}|;:'", nullptr},
      {"stored without its terminator", REG_SZ, unterminated, kIssuerUserPin, nullptr},
      {"five characters", REG_SZ, Utf16z(L"Ab123"), kFactoryPin, L"too short"},
      {"empty", REG_SZ, Utf16z(L""), kFactoryPin, L"too short"},
      {"seventeen characters", REG_SZ, Utf16z(L"Ab345678901234567"), kFactoryPin, L"too long"},
      {"a thousand characters", REG_SZ, Utf16z(std::wstring(1000, L'7')), kFactoryPin, L"too long"},
      {"a tab", REG_SZ, Utf16z(L"Iss7\tUsr42"), kFactoryPin, L"not printable ASCII"},
      {"a letter outside ASCII", REG_SZ, Utf16z(L"Iss7\u00E9Usr42"), kFactoryPin, L"not printable ASCII"},
      {"a NUL within", REG_SZ, Utf16z(std::wstring_view(L"Iss7\0Usr42", 10)), kFactoryPin, L"not printable ASCII"},
      {"an odd byte count", REG_SZ, oddLength, kFactoryPin, L"not a string"},
      {"REG_BINARY", REG_BINARY, kBinaryPin, kFactoryPin, L"not REG_SZ"},
      {"REG_EXPAND_SZ", REG_EXPAND_SZ, Utf16z(L"Iss7Usr42"), kFactoryPin, L"not REG_SZ"},
      {"REG_MULTI_SZ", REG_MULTI_SZ, Utf16z(std::wstring_view(L"Iss7Usr42\0", 10)), kFactoryPin, L"not REG_SZ"},
      {"REG_DWORD", REG_DWORD, Bytes{0x39, 0x30, 0x00, 0x00}, kFactoryPin, L"not REG_SZ"},
  };
  CTokensSetting setting(HKEY_LOCAL_MACHINE);
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    setting.Set(ZI_DEFAULT_USER_PIN_REG_VALUE, c.value, c.dwType);
    setting.Set(ZI_DEFAULT_ADMIN_PIN_REG_VALUE, c.value, c.dwType);
    zimo::test::CTraceCapture capture;
    const SConfigured configured = Configured();
    EXPECT_EQ(configured.strUser, c.pszExpected);
    EXPECT_EQ(configured.strAdmin, c.pszExpected);
    EXPECT_EQ(Read(EZiDefaultPin::User), c.pszExpected);
    if (c.pszWhy != nullptr) {
      for (const wchar_t* pszValue : {L"DefaultUserPin", L"DefaultAdminPin"}) {
        EXPECT_TRUE(capture.HasLine({std::wstring(pszValue) + L" ignored: " + c.pszWhy + L": the factory PIN"}))
            << std::string(pszValue, pszValue + wcslen(pszValue));
      }
    }
  }
}

TEST_F(DefaultPinSetting, TheUsersHiveIsNoPlaceForIt) {
  RemoveSetting(HKEY_LOCAL_MACHINE);
  CTokensSetting setting(HKEY_CURRENT_USER);
  setting.SetBoth(L"Iss7Usr42", L"Adm!n 0042");
  const SConfigured configured = Configured();
  EXPECT_EQ(configured.strUser, kFactoryPin);
  EXPECT_EQ(configured.strAdmin, kFactoryPin);
  ExpectFactoryPinIsTheDefault(true);
}

TEST_F(DefaultPinSetting, AKeyOthersMayWriteIsIgnored) {
  struct SCase {
    const wchar_t* pszSddl;
    const char* pszExpected;
    const wchar_t* pszWhy;
  };
  const SCase cases[] = {
      // Everyone may set values.
      {L"O:BAD:(A;;KA;;;BA)(A;;KA;;;SY)(A;;KR;;;BU)(A;;KW;;;WD)", kFactoryPin,
       L"somebody other than an administrator may write it"},
      // A plain user owns it, and may rewrite its DACL whenever it likes.
      {L"O:BUD:(A;;KA;;;BA)(A;;KA;;;SY)(A;;KR;;;BU)", kFactoryPin, L"its owner is not an administrator"},
      // Administrators only, users reading: the setting counts.
      {L"O:BAD:(A;;KA;;;BA)(A;;KA;;;SY)(A;;KR;;;BU)", kIssuerUserPin, nullptr},
  };
  CTokensSetting setting(HKEY_LOCAL_MACHINE);
  setting.SetBoth(L"Iss7Usr42", L"Adm!n 0042");
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::string(c.pszSddl, c.pszSddl + wcslen(c.pszSddl)));
    setting.SetSecurity(c.pszSddl);
    zimo::test::CTraceCapture capture;
    EXPECT_EQ(Configured().strUser, c.pszExpected);
    EXPECT_EQ(Read(EZiDefaultPin::Admin), c.pszWhy != nullptr ? kFactoryPin : kIssuerAdminPin);
    if (c.pszWhy != nullptr) {
      EXPECT_TRUE(capture.HasLine({std::wstring(L"DefaultUserPin ignored: ") + c.pszWhy + L": the factory PIN"}));
    }
  }
  // The module takes the same word: a key others may write names no default.
  setting.SetSecurity(cases[0].pszSddl);
  ExpectFactoryPinIsTheDefault(true);
}

}  // namespace
