// The slot session set: sessions, session checks, login and logout.
#include <zimo/pkcs11/api/SessionHandle.h>

#include <zimo/CSPTrace.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/pkcs11/PinCache.h>
#include <zimo/pkcs11/api/CkrMapping.h>
#include <zimo/pkcs11/api/ProtectedPathPin.h>
#include <zimo/pkcs11/api/SessionObjects.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <algorithm>
#include <cstring>

namespace zimo::p11 {

// The token is not contacted here; the first OpenSession does that. The object store takes a raw
// pointer out of m_pNumbering, so the numbering must be initialised before the store and outlive
// it. Without a shared numbering the set makes its own.
SessionHandle::SessionHandle(CK_SLOT_ID ulSlotID, const char* pszTokenName, IP11UserPrompt* pPrompt,
                             CK_ULONG ulIdBase, std::shared_ptr<SObjectNumbering> pNumbering)
    : m_ulSlotID(ulSlotID), m_ulIdBase(ulIdBase), m_ulHighestEver(ulIdBase),
      m_pNumbering(pNumbering ? std::move(pNumbering) : std::make_shared<SObjectNumbering>()), m_pPrompt(pPrompt),
      m_pSessionObjects(std::make_unique<CSessionObjectStore>(ulSlotID, m_pNumbering.get())) {
  if (pszTokenName != nullptr) {
    const std::size_t nLen = strnlen(pszTokenName, sizeof(m_szTokenName) - 1);
    std::memcpy(m_szTokenName, pszTokenName, nLen);
    m_szTokenName[nLen] = '\0';
  }
}

// A cached PIN must not outlast the set. The cache is keyed by the token's serial, so there is
// nothing to clear if the token was never opened.
SessionHandle::~SessionHandle() {
  if (m_pTokenHandle) CPinCache::Process().Clear(m_pTokenHandle->Serial());
}

// A set that has not opened its token yet does not count as having lost it.
bool SessionHandle::TokenLeft() const { return m_pTokenHandle && m_pTokenHandle->CheckDevice() != S_OK; }

HRESULT SessionHandle::InitialDeviceStatus() {
  static const wchar_t* const kFn = L"SessionHandle::InitialDeviceStatus";
  TokenHandle* pToken = nullptr;
  const HRESULT hr = P11Fold(TokenHandle::CreateRegisteredTokenHandle(m_ulSlotID, m_szTokenName, TRUE, &pToken, m_pPrompt,
                                                                     m_pNumbering.get()));
  if (hr != S_OK) {
    // A failed call may still have produced an object. m_pTokenHandle stays empty, so the next
    // OpenSession tries again.
    delete pToken;
    return zimo::Fail(kFn, L"CreateRegisteredTokenHandle with TRUE flag", hr);
  }
  m_pTokenHandle.reset(pToken);
  zimo::Pass(kFn, L"CreateRegisteredTokenHandle with TRUE flag");
  return S_OK;
}

HRESULT SessionHandle::OpenSession(CK_FLAGS ulFlags, CK_ULONG* pulSessionID) {
  static const wchar_t* const kFn = L"SessionHandle::OpenSession";
  if (pulSessionID == nullptr) return zimo::Fail(kFn, L"Check pulSessionID", P11Hr(CKR_ARGUMENTS_BAD));
  HRESULT hr = S_OK;
  if (!m_pTokenHandle) {
    hr = InitialDeviceStatus();
    if (hr != S_OK) return zimo::Fail(kFn, L"InitialDeviceStatus", hr);
  }
  CK_ULONG ulSessionID = 0;
  hr = CreateSession(ulFlags, &ulSessionID);
  if (hr != S_OK) return zimo::Fail(kFn, L"CreateSession", hr);
  // Raised before the drop is looked at: a manager that drops the set
  // meanwhile either retires this ID or is seen here.
  CK_ULONG ulHighest = m_ulHighestEver.load();
  // Raises the highest ID without ever lowering it. With 5 stored and 7 to store, a failed
  // exchange reloads ulHighest; if another thread has stored 9 meanwhile, the loop ends and 9
  // stays.
  while (ulHighest < ulSessionID && !m_ulHighestEver.compare_exchange_weak(ulHighest, ulSessionID)) {
  }
  if (Dropped()) {
    // Takes the new session back. The entry is removed only at the end of the vector, because an
    // ID is a position and removal in the middle would shift the IDs behind it.
    Entry(ulSessionID).Reset(ulFlags, 0);
    if (ulSessionID == HighestSessionID()) m_vtrSessionSet.pop_back();
    return zimo::Fail(kFn, L"Check the token is still in its slot", P11Hr(CKR_SLOT_ID_INVALID));
  }
  *pulSessionID = ulSessionID;
  return S_OK;
}

// Appends entries until the limit is reached and only then reuses closed ones, which keeps a
// closed session's ID out of use for as long as possible. The ID is base + index + 1: with base
// 0x100 the entry at index 2 is 0x103.
HRESULT SessionHandle::CreateSession(CK_FLAGS ulFlags, CK_ULONG* pulSessionID) {
  static const wchar_t* const kFn = L"SessionHandle::CreateSession";
  if (pulSessionID == nullptr) return zimo::Fail(kFn, L"Check pulSessionID", P11Hr(CKR_ARGUMENTS_BAD));
  // The security officer works in read/write sessions only.
  if (m_bAdminLogin != 0 && (ulFlags & CKF_RW_SESSION) == 0) {
    return zimo::Fail(kFn, L"Check SO session", P11Hr(CKR_SESSION_READ_WRITE_SO_EXISTS));
  }
  // IDs are 16 bits in the handle: at most 0xFFFE entries, fewer above a
  // base.
  const std::size_t nLimit = std::min<std::size_t>(MAX_SESSION_COUNT, 0xFFFF - std::min<CK_ULONG>(m_ulIdBase, 0xFFFF));
  // With base 0x100 the limit is 0xFFFF - 0x100 = 0xFEFF, so the last ID is exactly 0xFFFF. A base
  // of 0xFFFF or more leaves room for none, and the call ends in CKR_SESSION_COUNT.
  if (m_vtrSessionSet.size() < nLimit) {
    _SessionEntry& entry = m_vtrSessionSet.emplace_back();
    entry.Reset(ulFlags, 1);
    *pulSessionID = HighestSessionID();
    return S_OK;
  }
  for (std::size_t i = 0; i < m_vtrSessionSet.size(); ++i) {
    if (m_vtrSessionSet[i].bIsActive == 0) {
      m_vtrSessionSet[i].Reset(ulFlags, 1);
      *pulSessionID = m_ulIdBase + static_cast<CK_ULONG>(i + 1);
      return S_OK;
    }
  }
  return zimo::Fail(kFn, L"check max session limit", P11Hr(CKR_SESSION_COUNT));
}

HRESULT SessionHandle::CheckSessionValid(CK_ULONG ulSessionID) const {
  static const wchar_t* const kFn = L"SessionHandle::CheckSessionValid";
  // The range is checked before Entry is used. The base itself is no ID: with base 0x100 and three
  // entries, 0x101 to 0x103 pass.
  if (ulSessionID <= m_ulIdBase || ulSessionID > HighestSessionID()) {
    return zimo::Fail(kFn, L"Check ulSessionID(1)", P11Hr(CKR_SESSION_HANDLE_INVALID));
  }
  if (Entry(ulSessionID).bIsActive == 0) {
    return zimo::Fail(kFn, L"Check session active", P11Hr(CKR_SESSION_CLOSED));
  }
  if (!m_pTokenHandle) return zimo::Fail(kFn, L"Check Token handle is valid", P11Hr(CKR_SESSION_HANDLE_INVALID));
  return S_OK;
}

HRESULT SessionHandle::CloseSession(CK_ULONG ulSessionID) {
  static const wchar_t* const kFn = L"SessionHandle::CloseSession";
  const HRESULT hr = CheckSessionValid(ulSessionID);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckSessionValid", hr);
  _SessionEntry& entry = Entry(ulSessionID);
  // The entry is marked inactive but stays in place, so the IDs of the other sessions do not move.
  entry.Reset(entry.ulFlags, 0);
  // A session's objects live as long as the session.
  m_pSessionObjects->DropSession(ulSessionID);
  // The login belongs to the application's sessions: once the last one is
  // gone, nobody is logged in any more and the token must not stay open
  // for the next caller.
  CK_ULONG ulOpen = 0;
  // Mask 0 counts every active session, whatever its flags.
  GetSessionCount(0, &ulOpen);
  if (ulOpen == 0) DropLogin();
  return S_OK;
}

// The entries are removed, not just marked, so right afterwards an old ID is out of range and
// gives CKR_SESSION_HANDLE_INVALID instead of CKR_SESSION_CLOSED.
HRESULT SessionHandle::CloseAllSession() {
  m_vtrSessionSet.clear();
  m_pSessionObjects->Clear();
  DropLogin();
  return S_OK;
}

// Ends the login when the sessions are gone. Unlike Logout it cannot fail: the flags are cleared
// first, and a failed reset is only traced. The PIN cache is cleared even if nobody was logged in,
// while the device is reset only after a login.
void SessionHandle::DropLogin() {
  static const wchar_t* const kFn = L"SessionHandle::DropLogin";
  const bool bWasLoggedIn = m_bUserLogin != 0 || m_bAdminLogin != 0;
  m_bUserLogin = 0;
  m_bAdminLogin = 0;
  if (!m_pTokenHandle) return;
  CPinCache::Process().Clear(m_pTokenHandle->Serial());
  if (bWasLoggedIn) m_pTokenHandle->ForgetUserLogin();
  if (bWasLoggedIn && m_pTokenHandle->Device() != nullptr) {
    // A token that is gone has nothing left to reset.
    if (P11Fold(ResetSecurity(m_pTokenHandle->Device())) != S_OK) zimo::Fail(kFn, L"ResetTokenStatus", P11_E_FAIL);
  }
}

// pulFlags may be null, which makes the call a plain validity check.
HRESULT SessionHandle::GetSessionInfo(CK_ULONG ulSessionID, CK_FLAGS* pulFlags) const {
  static const wchar_t* const kFn = L"SessionHandle::GetSessionInfo";
  const HRESULT hr = CheckSessionValid(ulSessionID);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckSessionValid", hr);
  if (pulFlags != nullptr) *pulFlags = Entry(ulSessionID).ulFlags;
  return S_OK;
}

HRESULT SessionHandle::GetSessionCount(CK_FLAGS ulMask, CK_ULONG* pulCount) const {
  CK_ULONG ulCount = 0;
  for (const _SessionEntry& entry : m_vtrSessionSet) {
    // All bits of the mask must be set in the entry's flags.
    if (entry.bIsActive != 0 && (entry.ulFlags & ulMask) == ulMask) ++ulCount;
  }
  if (pulCount != nullptr) *pulCount = ulCount;
  return S_OK;
}

// The login belongs to the whole set, read/write to the one session. With the user logged in, a
// session with CKF_RW_SESSION reports CKS_RW_USER_FUNCTIONS and one without it
// CKS_RO_USER_FUNCTIONS. pulState must not be null.
HRESULT SessionHandle::GetSessionState(CK_ULONG ulSessionID, CK_STATE* pulState) const {
  static const wchar_t* const kFn = L"SessionHandle::GetSessionState";
  const HRESULT hr = CheckSessionValid(ulSessionID);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckSessionValid", hr);
  const bool bReadWrite = (Entry(ulSessionID).ulFlags & CKF_RW_SESSION) != 0;
  if (m_bAdminLogin != 0 && bReadWrite) {
    *pulState = CKS_RW_SO_FUNCTIONS;
  } else if (m_bUserLogin != 0) {
    *pulState = bReadWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  } else {
    *pulState = bReadWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  }
  return S_OK;
}

// Verifies the PIN on the token and sets the login flag only after that succeeds, so a refused PIN
// leaves nobody logged in. The flag holds for every session of the set, not just the one named.
HRESULT SessionHandle::Login(CK_ULONG ulSessionID, CK_USER_TYPE ulUserType, const BYTE* pbyPIN, CK_ULONG ulPINLen) {
  static const wchar_t* const kFn = L"SessionHandle::Login";
  CSPTraceHelper trace(kFn);
  HRESULT hr = CheckSessionValid(ulSessionID);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckSessionValid", hr);
  if (ulUserType != CKU_USER && ulUserType != CKU_SO) {
    return zimo::Fail(kFn, L"Check userType", P11Hr(CKR_USER_TYPE_INVALID));
  }
  // One login per token at a time, as the standard has it.
  if (m_bUserLogin != 0 || m_bAdminLogin != 0) {
    const bool bSame = ulUserType == CKU_USER ? m_bUserLogin != 0 : m_bAdminLogin != 0;
    // These codes need the customer bit. Plain 0x80070104 has a row in ResultToCkRv that turns it
    // into CKR_DATA_LEN_RANGE; 0xA0070104 matches no row and comes out as 0x104,
    // CKR_USER_ANOTHER_ALREADY_LOGGED_IN.
    return zimo::Fail(kFn, L"Check logged in",
                      bSame ? P11OwnHr(CKR_USER_ALREADY_LOGGED_IN) : P11OwnHr(CKR_USER_ANOTHER_ALREADY_LOGGED_IN));
  }
  _SessionEntry& entry = Entry(ulSessionID);
  if (ulUserType == CKU_USER) {
    // No PIN, or the protected-path value: the PIN is asked on the module's
    // own dialog (or taken from this token's cache) and never passes
    // through the application.
    const bool bProtected = pbyPIN == nullptr ? ulPINLen == 0 : IsProtectedPathPin({pbyPIN, ulPINLen});
    // A null PIN with a length other than 0 contradicts itself and is not taken as a request for
    // the dialog.
    if (pbyPIN == nullptr && !bProtected) return zimo::Fail(kFn, L"Check pbyPIN", P11Hr(CKR_ARGUMENTS_BAD));
    if (bProtected) {
      hr = P11Fold(m_pTokenHandle->CheckUserPIN());
      if (hr != S_OK) return zimo::Fail(kFn, L"m_pTokenHandle->CheckUserPIN", hr);
    } else {
      hr = P11Fold(m_pTokenHandle->ZimoVerifyPIN(static_cast<BYTE>(USER_PIN_INDEX), pbyPIN, ulPINLen));
      if (hr != S_OK) return zimo::Fail(kFn, L"m_pTokenHandle->CheckPIN", hr);
    }
    m_bUserLogin = 1;
    entry.bAdminLogin = 0;
    // The container list is read again with the user's rights.
    m_pTokenHandle->LoadContainerInfo();
    return S_OK;
  }
  // The security officer has no dialog path, so the PIN must come from the caller.
  if (pbyPIN == nullptr) return zimo::Fail(kFn, L"Check pbyPIN", P11Hr(CKR_ARGUMENTS_BAD));
  CK_ULONG ulAll = 0;
  CK_ULONG ulReadWrite = 0;
  GetSessionCount(0, &ulAll);
  GetSessionCount(CKF_RW_SESSION, &ulReadWrite);
  // Three open sessions with two read/write ones mean that one is read-only, and the login is
  // refused. Afterwards CreateSession refuses new read-only sessions, so the two never exist
  // together.
  if (ulAll != ulReadWrite) return zimo::Fail(kFn, L"Check read-only sessions", P11Hr(CKR_SESSION_READ_ONLY_EXISTS));
  hr = P11Fold(m_pTokenHandle->ZimoVerifyPIN(static_cast<BYTE>(ADMIN_PIN_INDEX), pbyPIN, ulPINLen));
  if (hr != S_OK) return zimo::Fail(kFn, L"m_pTokenHandle->GetPIN", hr);
  m_bAdminLogin = 1;
  entry.bAdminLogin = 1;
  return S_OK;
}

HRESULT SessionHandle::Logout(CK_ULONG ulSessionID) {
  static const wchar_t* const kFn = L"SessionHandle::Logout";
  HRESULT hr = CheckSessionValid(ulSessionID);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckSessionValid", hr);
  if (m_bUserLogin == 0 && m_bAdminLogin == 0) {
    return zimo::Fail(kFn, L"Check logged in", P11OwnHr(CKR_USER_NOT_LOGGED_IN));
  }
  // The token is reset before the flags and the cache are cleared. If the reset fails, the login
  // stays on record and Logout can be called again.
  if (m_pTokenHandle->Device() != nullptr) {
    hr = P11Fold(ResetSecurity(m_pTokenHandle->Device()));
    if (hr != S_OK) return zimo::Fail(kFn, L"ResetTokenStatus", hr);
  }
  CPinCache::Process().Clear(m_pTokenHandle->Serial());
  m_pTokenHandle->ForgetUserLogin();
  m_bUserLogin = 0;
  m_bAdminLogin = 0;
  EndUnreachableOperations();
  return S_OK;
}

// Reports on the administrator's PIN while the security officer is logged in, otherwise on the
// user's, also when nobody is logged in. Each output may be null, and none is written unless the
// token answered.
HRESULT SessionHandle::GetPINInfo(CK_ULONG ulSessionID, DWORD* pulRetries, BYTE* pbChanged, BYTE* pbyStatus) {
  static const wchar_t* const kFn = L"SessionHandle::GetPINInfo";
  HRESULT hr = CheckSessionValid(ulSessionID);
  if (hr != S_OK) return zimo::Fail(kFn, L"CheckSessionValid", hr);
  DWORD dwRetries = 0;
  BYTE bChanged = 0;
  BYTE byStatus = 0;
  const bool bAdmin = m_bAdminLogin != 0;
  hr = P11Fold(m_pTokenHandle->GetPINInfo(static_cast<BYTE>(bAdmin ? ADMIN_PIN_INDEX : USER_PIN_INDEX), &dwRetries,
                                          &bChanged, &byStatus));
  if (hr != S_OK) return zimo::Fail(kFn, bAdmin ? L"GetPINInfo(Admin)" : L"GetPINInfo(User)", hr);
  if (pulRetries != nullptr) *pulRetries = dwRetries;
  if (pbChanged != nullptr) *pbChanged = bChanged;
  if (pbyStatus != nullptr) *pbyStatus = byStatus;
  return S_OK;
}

}  // namespace zimo::p11
