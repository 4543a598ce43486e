// The calling thread as the same user without the administrators group, as
// an ordinary interactive user is (under Wine the test user is an
// administrator), until the object ends. Windows only.
#pragma once

#include <windows.h>
#include <sddl.h>

namespace zimo::test {

class CNonAdministrator {
 public:
  CNonAdministrator() {
    HANDLE hProcessToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &hProcessToken)) return;
    BYTE rgbAdmins[SECURITY_MAX_SID_SIZE] = {};
    DWORD cbAdmins = sizeof(rgbAdmins);
    HANDLE hRestricted = nullptr;
    if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, rgbAdmins, &cbAdmins)) {
      SID_AND_ATTRIBUTES disabled{rgbAdmins, 0};
      CreateRestrictedToken(hProcessToken, 0, 1, &disabled, 0, nullptr, 0, nullptr, &hRestricted);
    }
    CloseHandle(hProcessToken);
    if (hRestricted == nullptr) return;
    HANDLE hImpersonation = nullptr;
    if (DuplicateToken(hRestricted, SecurityImpersonation, &hImpersonation)) {
      m_bActive = SetThreadToken(nullptr, hImpersonation) != FALSE;
      CloseHandle(hImpersonation);
    }
    CloseHandle(hRestricted);
  }
  ~CNonAdministrator() {
    if (m_bActive) RevertToSelf();
  }
  CNonAdministrator(const CNonAdministrator&) = delete;
  CNonAdministrator& operator=(const CNonAdministrator&) = delete;
  bool Active() const { return m_bActive; }

 private:
  bool m_bActive = false;
};

// A named object made by an ordinary user of this session (the calling
// thread without the administrators group) with the DACL of pwszSddl, as
// another user's program would make it first: fnCreate(security attributes)
// makes it. Null when it cannot be made.
template <typename FnCreate>
HANDLE CreateAsOrdinaryUser(const wchar_t* pwszSddl, FnCreate fnCreate) {
  const CNonAdministrator user;
  if (!user.Active()) return nullptr;
  PSECURITY_DESCRIPTOR pSd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(pwszSddl, SDDL_REVISION_1, &pSd, nullptr)) return nullptr;
  SECURITY_ATTRIBUTES sa{sizeof(sa), pSd, FALSE};
  const HANDLE hObject = fnCreate(&sa);
  LocalFree(pSd);
  return hObject;
}

inline HANDLE CreateEventAsOrdinaryUser(const wchar_t* pwszName, const wchar_t* pwszSddl) {
  return CreateAsOrdinaryUser(pwszSddl,
                              [pwszName](SECURITY_ATTRIBUTES* pSa) { return CreateEventW(pSa, TRUE, FALSE, pwszName); });
}

inline HANDLE CreateMutexAsOrdinaryUser(const wchar_t* pwszName, const wchar_t* pwszSddl) {
  return CreateAsOrdinaryUser(pwszSddl,
                              [pwszName](SECURITY_ATTRIBUTES* pSa) { return CreateMutexW(pSa, FALSE, pwszName); });
}

}  // namespace zimo::test
