// A settings key in one hive (the registry's 64-bit view), made for a test
// and removed after it: machine settings that count only from an
// administrators-only HKLM key (issuer roots, the tokens' default PINs) are
// also tried from the user's hive and under a DACL others may write.
#pragma once

#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <vector>

namespace zimo::test {

class CMachineSettingKey {
 public:
  CMachineSettingKey(HKEY hRoot, const wchar_t* pszPath) : m_hRoot(hRoot), m_pszPath(pszPath) {
    Remove();
    EXPECT_EQ(RegCreateKeyExW(m_hRoot, m_pszPath, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &m_hKey,
                              nullptr),
              ERROR_SUCCESS);
  }
  ~CMachineSettingKey() { Remove(); }
  CMachineSettingKey(const CMachineSettingKey&) = delete;
  CMachineSettingKey& operator=(const CMachineSettingKey&) = delete;

  void Set(const wchar_t* pszName, const std::vector<BYTE>& value, DWORD dwType) {
    ASSERT_EQ(RegSetValueExW(m_hKey, pszName, 0, dwType, value.data(), static_cast<DWORD>(value.size())),
              ERROR_SUCCESS);
  }
  // Replaces the key's owner and DACL with those an SDDL string describes.
  // Both: Wine reports a default owner (Administrators) only for a key whose
  // security nobody set, and takes the caller's user once anything is set.
  void SetSecurity(const wchar_t* pszSddl) {
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(pszSddl, SDDL_REVISION_1, &pDescriptor, nullptr));
    const LSTATUS status =
        RegSetKeySecurity(m_hKey, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, pDescriptor);
    LocalFree(pDescriptor);
    ASSERT_EQ(status, ERROR_SUCCESS);
  }
  void Remove() {
    if (m_hKey != nullptr) {
      RegCloseKey(m_hKey);
      m_hKey = nullptr;
    }
    RegDeleteKeyExW(m_hRoot, m_pszPath, KEY_WOW64_64KEY, 0);
  }

 private:
  HKEY m_hRoot;
  const wchar_t* m_pszPath;
  HKEY m_hKey = nullptr;
};

}  // namespace zimo::test
