// The external-authentication master key: the default, and on Windows the
// machine-wide override, taken only when it is well formed.
#include <zimo/ZiMasterKey.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Vector equality checks length as well as bytes, so a key of another size could not pass as the
// default.
const std::vector<BYTE> kDefault = {0x3c, 0x5e, 0x81, 0xb0, 0x6f, 0xa2, 0x4d, 0x97,
                                    0xe0, 0xb8, 0x5c, 0x13, 0xa6, 0xf2, 0xd4, 0xe8};

// The key is fetched anew on each call, which lets a test write a registry value first and then
// see its effect here.
std::vector<BYTE> KeyInForce() {
  BYTE key[ZI_MASTER_KEY_LEN] = {};
  ZiGetMasterKey(key);
  return std::vector<BYTE>(key, key + ZI_MASTER_KEY_LEN);
}

TEST(MasterKey, DefaultsToTheIssuersKey) { EXPECT_EQ(KeyInForce(), kDefault); }

#ifdef _WIN32
// Writes the machine-wide value for one test and removes it afterwards.
class MasterKeyOverride : public ::testing::Test {
 protected:
  // Deletes the whole key rather than one value, and runs even when a test body stopped at a
  // failed assertion.
  void TearDown() override { RegDeleteKeyW(HKEY_LOCAL_MACHINE, ZI_MASTER_KEY_REG_PATH); }

  void Write(DWORD dwType, const std::vector<BYTE>& value) {
    HKEY hKey = nullptr;
    // Needs the right to write under HKEY_LOCAL_MACHINE; without it the assertion leaves Write
    // before a value is set.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ZI_MASTER_KEY_REG_PATH, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(hKey, ZI_MASTER_KEY_REG_VALUE, 0, dwType, value.data(), static_cast<DWORD>(value.size()));
    RegCloseKey(hKey);
  }
};

TEST_F(MasterKeyOverride, AWellFormedMachineValueReplacesTheDefault) {
  const std::vector<BYTE> other(16, 0x5A);
  Write(REG_BINARY, other);
  EXPECT_EQ(KeyInForce(), other);
}

TEST_F(MasterKeyOverride, MalformedValuesLeaveTheDefault) {
  struct Case {
    const char* pszName;
    DWORD dwType;
    std::vector<BYTE> value;
  };
  // Each row breaks one rule only: 15 and 17 bytes lie on either side of 16, and the last has the
  // right length under the wrong type.
  const Case cases[] = {
      {"short", REG_BINARY, std::vector<BYTE>(15, 0x5A)},
      {"long", REG_BINARY, std::vector<BYTE>(17, 0x5A)},
      {"wrong type", REG_SZ, std::vector<BYTE>(16, 0x41)},
  };
  for (const Case& c : cases) {
    // The value name is the same each time, so a row overwrites the one before it.
    Write(c.dwType, c.value);
    EXPECT_EQ(KeyInForce(), kDefault) << c.pszName;
  }
}
#endif

}  // namespace
