// Whether a machine setting's key is one only administrators can change: a
// setting that steers every user's tokens counts only then.
#include "ZiAdminKey.h"

#include <vector>

#include <sddl.h>

namespace {

// Who may hold a right to change the setting: the administrators, the
// system and the installer service.
bool IsAdministrativeSid(PSID pSid) {
  if (pSid == nullptr || !IsValidSid(pSid)) {
    return false;
  }
  if (IsWellKnownSid(pSid, WinBuiltinAdministratorsSid) || IsWellKnownSid(pSid, WinLocalSystemSid)) {
    return true;
  }
  PSID pInstaller = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1850242994-2283738004", &pInstaller)) {
    return false;
  }
  const bool bInstaller = EqualSid(pSid, pInstaller) != FALSE;
  LocalFree(pInstaller);
  return bInstaller;
}

}  // namespace

// Owner and every grant of a changing right checked. Deny entries only take
// rights away; an entry that applies only to subkeys (inherit-only) grants
// nothing here; an allow entry of a kind not understood counts as a grant.
bool ZiWritableByAdministratorsOnly(HKEY hKey, const wchar_t** ppszWhy) {
  constexpr SECURITY_INFORMATION kInfo = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD cbDescriptor = 0;
  RegGetKeySecurity(hKey, kInfo, nullptr, &cbDescriptor);
  std::vector<BYTE> descriptor(cbDescriptor);
  if (cbDescriptor == 0 || RegGetKeySecurity(hKey, kInfo, descriptor.data(), &cbDescriptor) != ERROR_SUCCESS) {
    *ppszWhy = L"its security cannot be read";
    return false;
  }
  PSECURITY_DESCRIPTOR pDescriptor = descriptor.data();
  PSID pOwner = nullptr;
  BOOL bDefaulted = FALSE;
  if (!GetSecurityDescriptorOwner(pDescriptor, &pOwner, &bDefaulted) || !IsAdministrativeSid(pOwner)) {
    *ppszWhy = L"its owner is not an administrator";
    return false;
  }
  BOOL bPresent = FALSE;
  PACL pDacl = nullptr;
  if (!GetSecurityDescriptorDacl(pDescriptor, &bPresent, &pDacl, &bDefaulted) || !bPresent || pDacl == nullptr) {
    *ppszWhy = L"it has no DACL (anybody may write it)";
    return false;
  }
  constexpr ACCESS_MASK kChangingRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | WRITE_DAC |
                                          WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
  for (DWORD i = 0; i < pDacl->AceCount; ++i) {
    void* pvAce = nullptr;
    if (!GetAce(pDacl, i, &pvAce)) {
      *ppszWhy = L"its DACL cannot be read";
      return false;
    }
    const auto* pHeader = static_cast<const ACE_HEADER*>(pvAce);
    if ((pHeader->AceFlags & INHERIT_ONLY_ACE) != 0 || pHeader->AceType == ACCESS_DENIED_ACE_TYPE ||
        pHeader->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE || pHeader->AceType == SYSTEM_AUDIT_ACE_TYPE) {
      continue;
    }
    if (pHeader->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      *ppszWhy = L"its DACL grants rights in a form not understood";
      return false;
    }
    const auto* pAllowed = static_cast<const ACCESS_ALLOWED_ACE*>(pvAce);
    if ((pAllowed->Mask & kChangingRights) != 0 &&
        !IsAdministrativeSid(const_cast<DWORD*>(&pAllowed->SidStart))) {
      *ppszWhy = L"somebody other than an administrator may write it";
      return false;
    }
  }
  return true;
}
