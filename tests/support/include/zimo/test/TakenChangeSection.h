// A token's shared change-count section (Local\ZimoTokenChanges.<serial in
// hexadecimal>) made first by the test, as another program of the user
// may have made it before the middleware: with the user as owner and only
// entry of its DACL (as the middleware makes it) or with default
// security, of the size asked, its first words as given. Held open, and so
// alive under its name, while the object lives.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zimo::test {

inline std::string ChangeSectionName(const std::string& strSerial) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string strName = "Local\\ZimoTokenChanges.";
  for (const char ch : strSerial) {
    const auto by = static_cast<unsigned char>(ch);
    strName += kHex[by >> 4];
    strName += kHex[by & 0xF];
  }
  return strName;
}

class CTakenChangeSection {
 public:
  enum class EOwner { User, DefaultSecurity };

  CTakenChangeSection(const std::string& strSerial, EOwner owner, DWORD dwSize,
                      const std::vector<std::uint64_t>& words) {
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, FALSE};
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    if (owner == EOwner::User) {
      const std::string strSid = UserSid();
      const std::string strSddl = "O:" + strSid + "D:P(A;;GA;;;" + strSid + ")";
      if (strSid.empty() ||
          !ConvertStringSecurityDescriptorToSecurityDescriptorA(strSddl.c_str(), SDDL_REVISION_1, &pDescriptor,
                                                                nullptr)) {
        return;
      }
      attributes.lpSecurityDescriptor = pDescriptor;
    }
    m_hSection = CreateFileMappingA(INVALID_HANDLE_VALUE, owner == EOwner::User ? &attributes : nullptr,
                                    PAGE_READWRITE, 0, dwSize, ChangeSectionName(strSerial).c_str());
    const bool bNew = m_hSection != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
    if (pDescriptor != nullptr) LocalFree(pDescriptor);
    if (!bNew) return;
    m_pView = static_cast<BYTE*>(MapViewOfFile(m_hSection, FILE_MAP_WRITE, 0, 0, 0));
    if (m_pView == nullptr) return;
    std::size_t nOffset = 0;
    for (const std::uint64_t llWord : words) {
      if (nOffset + sizeof(llWord) > dwSize) return;
      Put(nOffset, llWord);
      nOffset += sizeof(llWord);
    }
    m_bMade = true;
  }
  ~CTakenChangeSection() {
    if (m_pView != nullptr) UnmapViewOfFile(m_pView);
    if (m_hSection != nullptr) CloseHandle(m_hSection);
  }
  CTakenChangeSection(const CTakenChangeSection&) = delete;
  CTakenChangeSection& operator=(const CTakenChangeSection&) = delete;

  // Made new by this object, its words written.
  bool Made() const { return m_bMade; }
  void Put(std::size_t nOffset, std::uint64_t llWord) { std::memcpy(m_pView + nOffset, &llWord, sizeof(llWord)); }

 private:
  static std::string UserSid() {
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return {};
    DWORD dwSize = 0;
    GetTokenInformation(hToken, TokenUser, nullptr, 0, &dwSize);
    std::unique_ptr<BYTE[]> pBuffer(new BYTE[dwSize != 0 ? dwSize : 1]);
    std::string strSid;
    char* pszSid = nullptr;
    if (GetTokenInformation(hToken, TokenUser, pBuffer.get(), dwSize, &dwSize) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(pBuffer.get())->User.Sid, &pszSid)) {
      strSid = pszSid;
      LocalFree(pszSid);
    }
    CloseHandle(hToken);
    return strSid;
  }

  HANDLE m_hSection = nullptr;
  BYTE* m_pView = nullptr;
  bool m_bMade = false;
};

}  // namespace zimo::test
