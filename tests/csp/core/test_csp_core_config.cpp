// The configuration record with the shipped values.
#include <zimo/CSPConfiguration.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

DWORD TestPopup(DWORD, PopupDialogContext*) { return 0; }
BOOL TestWeakPin(LPCSTR) { return TRUE; }
BOOL MarkerPresent() { return TRUE; }

// Resets before initializing so that fields changed by one test do not leak into the next; the
// delegation state is the exception, which the last test covers. A failed ASSERT returns from this
// helper only, and the calling test runs on.
void InitRecord(const CSPHookBlock* pHooks = nullptr) {
  ASSERT_EQ(ResetConfiguration(), S_OK);
  InitializeConfiguration(pHooks);
}

// Holds both sides as DWORD so that one loop can check fields of different groups. The signed
// PIN-cache options need a cast for this: -1 is compared as 0xFFFFFFFF.
struct SValueCase {
  const char* pszField;
  DWORD dwActual;
  DWORD dwExpected;
};

}  // namespace

TEST(CspCoreConfig, ShippedValues) {
  InitRecord();
  const CSPConfiguration& c = GlobalConfiguration;
  const SValueCase cases[] = {
      {"allow delete key set", c.features.dwAllowDeleteKeySet, 1},
      {"allow signature key pairs", c.features.dwAllowSignatureKeyPair, 1},
      {"name link", c.features.dwNameLink, 0},
      {"name label", c.features.dwNameLabel, 0},
      {"max token-name length", c.features.dwMaxTokenNameLength, 0},
      {"SM2 marker (no reader)", c.features.dwSM2MarkerPresent, 0},
      {"device open flags", c.features.dwDeviceOpenFlags, 0},
      {"prefer SM2 default container", c.features.dwPreferSM2DefaultContainer, 0},
      {"verify handed-in PIN", c.features.dwVerifyHandedInPin, 1},
      {"callback cached-PIN choice", c.pinPolicy.dwCallbackCachedPinChoice, 0},
      {"allow handed-in PIN", c.pinPolicy.dwAllowHandedInPin, 1},
      {"accept default PIN", c.pinPolicy.dwAcceptDefaultPin, 1},
      {"warn default PIN", c.pinPolicy.dwWarnDefaultPin, 1},
      {"change-PIN link", c.pinPolicy.dwChangePinLink, 1},
      {"unlock-PIN link", c.pinPolicy.dwUnlockPinLink, 1},
      {"reset link", c.pinPolicy.dwResetLink, 0},
      {"fill default PIN", c.pinPolicy.dwFillDefaultPin, 0},
      {"apply default PIN", c.pinPolicy.dwApplyDefaultPin, 0},
      {"notify default PIN after signing", c.pinPolicy.dwNotifyDefaultPinAfterSign, 0},
      {"PIN-cache option 0", static_cast<DWORD>(c.pinPolicy.lPinCacheOptions[0]), 0xFFFFFFFF},
      {"PIN-cache option 1", static_cast<DWORD>(c.pinPolicy.lPinCacheOptions[1]), 0},
      {"option count", c.pinPolicy.dwPinCacheOptionCount, 1},
      {"selected option", c.pinPolicy.dwSelectedPinCacheOption, 0},
      {"certificate warning days", c.pinPolicy.dwCertWarningDays, 90},
      {"minimum PIN length", c.pinPolicy.dwMinPinLength, 6},
      {"minimum new-PIN length", c.pinPolicy.dwMinNewPinLength, 6},
      {"maximum PIN length", c.pinPolicy.dwMaxPinLength, 16},
      {"USB product id", c.device.dwUsbProductId, 0xF414},
      {"USB vendor id", c.device.dwUsbVendorId, 0x287F},
      {"interface kind", c.device.dwInterfaceKind, 2},
      {"COS major", c.device.dwCosVersionMajor, 1},
      {"COS minor", c.device.dwCosVersionMinor, 0},
      {"delegated (this process may create global objects)", c.identity.dwDelegated, 0},
      {"OS version size", c.osVersion.dwOSVersionInfoSize, 284},
      {"hash count", c.hashTable.dwCount, 6},
  };
  for (const SValueCase& test : cases) {
    EXPECT_EQ(test.dwActual, test.dwExpected) << test.pszField;
  }
  EXPECT_STREQ(c.pinPolicy.szDefaultUserPin, "804917");
  EXPECT_STREQ(c.pinPolicy.szDefaultAdminPin, "804917");
  EXPECT_STREQ(c.identity.szCSPName, "Vemo CSP v6.0 (TALMEK)");
  EXPECT_STREQ(c.identity.wszInstanceId, L"C13EE2625535");
  EXPECT_STREQ(c.identity.wszModuleName, L"VemoCSP.TALMEK.dll");
  EXPECT_STREQ(c.device.wszCcidReaderPrefix, L"");
  EXPECT_EQ(c.features.pwszSM2StoreName, nullptr);
  EXPECT_NE(c.osVersion.dwMajorVersion, 0u);
  // Comparing the whole block with zeros covers each hook at once, so a hook added to the block
  // later is checked too.
  const CSPHookBlock noHooks{};
  EXPECT_EQ(std::memcmp(&c.hooks, &noHooks, sizeof(noHooks)), 0) << "no hook without a block";

  // Initializes over the existing record without a reset. The marker field follows the callback's
  // answer: the call without one gave 0 above, and TRUE from MarkerPresent gives 1.
  InitializeConfiguration(nullptr, MarkerPresent);
  EXPECT_EQ(GlobalConfiguration.features.dwSM2MarkerPresent, 1u);
}

TEST(CspCoreConfig, HashTable) {
  InitRecord();
  const HashAlgorithmEntry expected[] = {
      {0x8003, 10, 16, 1}, {0x8004, 11, 20, 1}, {0x800C, 12, 32, 1},
      {0x800E, 13, 64, 1}, {0x8008, 14, 36, 1}, {0x800F, 18, 32, 1},
  };
  ASSERT_EQ(GlobalConfiguration.hashTable.dwCount, 6u);
  for (size_t i = 0; i < 6; ++i) {
    const HashAlgorithmEntry& row = GlobalConfiguration.hashTable.rows[i];
    EXPECT_EQ(std::memcmp(&row, &expected[i], sizeof(row)), 0) << "row " << i;
    // The lookup must return the address of the row inside the global table, not of a copy, so the
    // pointers are compared.
    EXPECT_EQ(FindHashAlgorithm(expected[i].dwAlgId), &row) << "row " << i;
  }
  // Rows past the count must stay zero. That makes the lookup of id 0 below worth a check: a
  // search running past dwCount would match row 6.
  for (size_t i = 6; i < CSP_CONFIG_MAX_HASH_ROWS; ++i) {
    const HashAlgorithmEntry zero{};
    EXPECT_EQ(std::memcmp(&GlobalConfiguration.hashTable.rows[i], &zero, sizeof(zero)), 0) << "row " << i;
  }
  EXPECT_EQ(FindHashAlgorithm(0x800D), nullptr) << "SHA-384 is not offered";
  EXPECT_EQ(FindHashAlgorithm(0), nullptr) << "a zero row is never a match";
}

TEST(CspCoreConfig, CspVersionFromModuleVersion) {
  const struct {
    const wchar_t* pwszVersion;
    DWORD dwExpected;
  } cases[] = {
      {L"6.0.1.2", 0x01020600},   {L"6.0.300.2", 0x2C020600}, {L"6.0", 0x00000600},
      {L"", 0},                   {L"x.1.2.3", 0x02030001},   {L"6..1.2", 0x00000600},
      {L"12345678.1.1.1", 0x8700},  // the first part is cut at 7 characters and the scan stops
      {L"1.2.3.4 beta", 0x03040102},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(ComputeCSPVersion(test.pwszVersion), test.dwExpected) << testing::PrintToString(test.pwszVersion);
  }

  // InitRecord does not fit here: the module version has to be written between the reset and the
  // initialization that derives dwCSPVersion from it.
  ResetConfiguration();
  wcscpy(GlobalConfiguration.device.wszModuleVersion, L"6.0.1.2");
  InitializeConfiguration(nullptr);
  EXPECT_EQ(GlobalConfiguration.identity.dwCSPVersion, 0x01020600u);
}

TEST(CspCoreConfig, ResetAndInitializeAgainGiveTheSameRecord) {
  CSPHookBlock hooks{};
  hooks.pfnWeakPin = TestWeakPin;
  hooks.pfnPopupDialog = TestPopup;
  InitRecord(&hooks);
  EXPECT_EQ(GlobalConfiguration.hooks.pfnPopupDialog, &TestPopup);
  EXPECT_EQ(GlobalConfiguration.hooks.pfnWeakPin, nullptr) << "only the popup callback is taken";

  // The delegation client state belongs to its own code and survives.
  GlobalConfiguration.delegation.wServerPort = CSP_DELEGATION_SERVER_PORT;
  // The list pointer is only stored and compared in this test, never followed, so the address of a
  // local will do. It has to leave the global record before hooks goes out of scope, hence the
  // last line.
  auto* pList = reinterpret_cast<ThreadSocketEntry*>(&hooks);
  GlobalConfiguration.delegation.pSocketList = pList;
  CSPConfiguration first;
  // memcpy carries padding bytes along, which a plain assignment need not do, and the memcmp below
  // compares the whole record with its padding.
  std::memcpy(&first, &GlobalConfiguration, sizeof(first));

  InitRecord(&hooks);
  EXPECT_EQ(std::memcmp(&first, &GlobalConfiguration, sizeof(first)), 0);
  EXPECT_EQ(GlobalConfiguration.delegation.wServerPort, 62484);
  EXPECT_EQ(GlobalConfiguration.delegation.pSocketList, pList);

  InitRecord(nullptr);
  EXPECT_EQ(GlobalConfiguration.hooks.pfnPopupDialog, nullptr);
  GlobalConfiguration.delegation.pSocketList = nullptr;
}
