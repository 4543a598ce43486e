#include <zimo/pkcs11/api/SessionManager.h>

#include <zimo/CSPTrace.h>
#include <zimo/pkcs11/PinCache.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <cstring>
#include <new>

namespace zimo::p11 {

namespace {

constexpr HRESULT kHandleInvalid = P11Hr(CKR_SESSION_HANDLE_INVALID);
constexpr HRESULT kSlotInvalid = P11Hr(CKR_SLOT_ID_INVALID);

// How a call refuses a handle that names no session: with the lookup's own
// answer or always as an invalid session handle.
enum class ERefusal { Answer, HandleInvalid };

// Hands a call to the set a session handle names, with the session's ID
// within the set; a handle that names none is refused as kFn's lookup step.
template <typename TCall>
HRESULT OnSession(SessionManager& manager, const wchar_t* kFn, CK_SESSION_HANDLE hSession, ERefusal refusal,
                  TCall&& call) {
  SessionHandle* pSet = nullptr;
  CK_ULONG ulSessionID = 0;
  const HRESULT hr = manager.CheckSessionHandleValid(hSession, &pSet, &ulSessionID);
  if (hr != S_OK) {
    return zimo::Fail(kFn, L"CheckSessionHandleValid", refusal == ERefusal::Answer ? hr : kHandleInvalid);
  }
  return call(*pSet, ulSessionID);
}

}  // namespace

HRESULT GetSlotAndSessionFromSessionHandleID(CK_SESSION_HANDLE hSession, CK_SLOT_ID* pulSlotID,
                                             CK_ULONG* pulSessionID) {
  static const wchar_t* const kFn = L"SessionManager::GetSlotAndSessionFromSessionHandleID";
  const auto u = static_cast<std::uint32_t>(hSession);
  // Handles are 32 bits; anything wider is no handle of this module.
  if (u == 0 || static_cast<CK_SESSION_HANDLE>(u) != hSession) {
    return zimo::Fail(kFn, L"Check ulSessionHandleID", kHandleInvalid);
  }
  *pulSlotID = u >> 16;
  *pulSessionID = u & 0xFFFF;
  return S_OK;
}

HRESULT ConstructSessionHandleID(CK_SLOT_ID ulSlotID, CK_ULONG ulSessionID, CK_SESSION_HANDLE* phSession) {
  static const wchar_t* const kFn = L"SessionManager::ConstructSessionHandleID";
  if (ulSlotID == 0 || ulSlotID > 0xFFFF) return zimo::Fail(kFn, L"Check ulSlotID", kSlotInvalid);
  if (ulSessionID == 0 || ulSessionID > 0xFFFF) return zimo::Fail(kFn, L"Check ulSessionID", kSlotInvalid);
  *phSession = static_cast<CK_SESSION_HANDLE>((ulSlotID << 16) | ulSessionID);
  return S_OK;
}

SessionManager::SessionManager(DeviceHandle* pDeviceHandle, IP11UserPrompt* pPrompt)
    : m_pDeviceHandle(pDeviceHandle), m_pPrompt(pPrompt) {}

SessionManager::~SessionManager() {
  while (!m_vtrSessionHandleSet.empty()) DropSet(m_vtrSessionHandleSet.size() - 1);
}

bool SessionManager::IsSetCurrent(const SessionHandle& set) const {
  CK_SLOT_ID ulSlotID = 0;
  return m_pDeviceHandle->GetSlotIDByTokenName(set.TokenName(), &ulSlotID) == S_OK && ulSlotID == set.SlotID();
}

void SessionManager::DropSet(std::size_t nIndex) {
  SessionHandle& set = *m_vtrSessionHandleSet[nIndex];
  CK_ULONG& ulRetired = m_mapRetiredIds[set.SlotID()];
  ulRetired = std::max(ulRetired, set.HighestSessionID());
  // The token is gone: nothing of its login may outlive it.
  if (set.Token() != nullptr) CPinCache::Process().Clear(set.Token()->Serial());
  m_vtrSessionHandleSet.erase(m_vtrSessionHandleSet.begin() + static_cast<std::ptrdiff_t>(nIndex));
}

void SessionManager::DropStaleSets() {
  for (std::size_t i = m_vtrSessionHandleSet.size(); i-- > 0;) {
    if (!IsSetCurrent(*m_vtrSessionHandleSet[i])) DropSet(i);
  }
}

SessionHandle* SessionManager::FindSet(CK_SLOT_ID ulSlotID) {
  for (std::size_t i = 0; i < m_vtrSessionHandleSet.size(); ++i) {
    SessionHandle& set = *m_vtrSessionHandleSet[i];
    if (set.SlotID() != ulSlotID) continue;
    if (!IsSetCurrent(set)) {
      DropSet(i);
      return nullptr;
    }
    return &set;
  }
  return nullptr;
}

HRESULT SessionManager::CheckSessionHandleValid(CK_SESSION_HANDLE hSession, SessionHandle** ppSet,
                                                CK_ULONG* pulSessionID) {
  static const wchar_t* const kFn = L"SessionManager::CheckSessionHandleValid";
  CK_SLOT_ID ulSlotID = 0;
  CK_ULONG ulSessionID = 0;
  if (GetSlotAndSessionFromSessionHandleID(hSession, &ulSlotID, &ulSessionID) != S_OK) return kHandleInvalid;
  SessionHandle* const pSet = FindSet(ulSlotID);
  if (pSet == nullptr) return zimo::Fail(kFn, L"IsSessionHandleExist", kHandleInvalid);
  *ppSet = pSet;
  *pulSessionID = ulSessionID;
  return S_OK;
}

TokenHandle* SessionManager::GetTokenHandleBySessionHandleID(CK_SESSION_HANDLE hSession) {
  SessionHandle* pSet = nullptr;
  CK_ULONG ulSessionID = 0;
  if (CheckSessionHandleValid(hSession, &pSet, &ulSessionID) != S_OK) return nullptr;
  return pSet->Token();
}

HRESULT SessionManager::CreateSession(CK_SLOT_ID ulSlotID, CK_FLAGS ulFlags, CK_SESSION_HANDLE* phSession) {
  static const wchar_t* const kFn = L"SessionManager::CreateSession";
  CSPTraceHelper trace(kFn);
  if (ulSlotID == 0) return zimo::Fail(kFn, L"Check ulSlotID(1)", kSlotInvalid);
  if (!m_pDeviceHandle->IsSlotValid(ulSlotID)) return zimo::Fail(kFn, L"Check ulSlotID(2)", kSlotInvalid);
  SessionHandle* pSet = FindSet(ulSlotID);
  if (pSet == nullptr) {
    std::string strName;
    if (m_pDeviceHandle->GetTokenNameBySlotID(ulSlotID, &strName) != S_OK) {
      return zimo::Fail(kFn, L"GetTokenNameBySlotID", kSlotInvalid);
    }
    auto pNew = std::unique_ptr<SessionHandle>(new (std::nothrow) SessionHandle(ulSlotID, strName.c_str(), m_pPrompt));
    if (!pNew) return zimo::Fail(kFn, L"new Session Handle", P11Hr(CKR_HOST_MEMORY));
    if (const auto it = m_mapRetiredIds.find(ulSlotID); it != m_mapRetiredIds.end()) {
      // Past 0xF000 the numbers start over: by then the old handles are
      // long forgotten.
      pNew->SetSessionIdBase(it->second < 0xF000 ? it->second : 0);
    }
    const HRESULT hr = pNew->InitialDeviceStatus();
    if (hr != S_OK) return zimo::Fail(kFn, L"InitialDeviceStatus", hr);
    pSet = pNew.get();
    m_vtrSessionHandleSet.push_back(std::move(pNew));
  }
  CK_ULONG ulSessionID = 0;
  HRESULT hr = pSet->CreateSession(ulFlags, &ulSessionID);
  if (hr != S_OK) return zimo::Fail(kFn, L"CreateSession", hr);
  hr = ConstructSessionHandleID(ulSlotID, ulSessionID, phSession);
  if (hr != S_OK) return zimo::Fail(kFn, L"ConstructSessionHandleID", hr);
  return S_OK;
}

HRESULT SessionManager::CloseSession(CK_SESSION_HANDLE hSession) {
  static const wchar_t* const kFn = L"SessionManager::CloseSession";
  return OnSession(*this, kFn, hSession, ERefusal::Answer, [&](SessionHandle& set, CK_ULONG ulSessionID) {
    return set.CloseSession(ulSessionID);
  });
}

HRESULT SessionManager::CloseAllSession(CK_SLOT_ID ulSlotID) {
  static const wchar_t* const kFn = L"SessionManager::CloseAllSession";
  if (ulSlotID == 0) return zimo::Fail(kFn, L"Check ulSlotID(1)", kSlotInvalid);
  if (!m_pDeviceHandle->IsSlotValid(ulSlotID)) return zimo::Fail(kFn, L"Check ulSlotID(2)", kSlotInvalid);
  // A present slot without sessions has none to close.
  SessionHandle* const pSet = FindSet(ulSlotID);
  if (pSet == nullptr) return S_OK;
  return pSet->CloseAllSession();
}

HRESULT SessionManager::GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SLOT_ID* pulSlotID, CK_FLAGS* pulFlags) {
  static const wchar_t* const kFn = L"SessionManager::GetSessionInfo";
  return OnSession(*this, kFn, hSession, ERefusal::HandleInvalid,
                   [&](SessionHandle& set, CK_ULONG ulSessionID) -> HRESULT {
                     const HRESULT hr = set.GetSessionInfo(ulSessionID, pulFlags);
                     if (hr != S_OK) return zimo::Fail(kFn, L"GetSessionInfo", hr);
                     if (pulSlotID != nullptr) *pulSlotID = set.SlotID();
                     return S_OK;
                   });
}

HRESULT SessionManager::GetSessionState(CK_SESSION_HANDLE hSession, CK_STATE* pulState) {
  SessionHandle* pSet = nullptr;
  CK_ULONG ulSessionID = 0;
  const HRESULT hr = CheckSessionHandleValid(hSession, &pSet, &ulSessionID);
  if (hr != S_OK) return hr;
  return pSet->GetSessionState(ulSessionID, pulState);
}

HRESULT SessionManager::GetSessionCount(CK_SLOT_ID ulSlotID, CK_FLAGS ulMask, CK_ULONG* pulCount) {
  static const wchar_t* const kFn = L"SessionManager::GetSessionCount";
  if (ulSlotID == 0) return zimo::Fail(kFn, L"Check ulSlotID(1)", kSlotInvalid);
  if (!m_pDeviceHandle->IsSlotValid(ulSlotID)) return zimo::Fail(kFn, L"Check ulSlotID(2)", kSlotInvalid);
  SessionHandle* const pSet = FindSet(ulSlotID);
  if (pSet == nullptr) {
    *pulCount = 0;
    return S_OK;
  }
  return pSet->GetSessionCount(ulMask, pulCount);
}

HRESULT SessionManager::Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE ulUserType, const BYTE* pbyPIN,
                              CK_ULONG ulPINLen) {
  static const wchar_t* const kFn = L"SessionManager::Login";
  return OnSession(*this, kFn, hSession, ERefusal::Answer, [&](SessionHandle& set, CK_ULONG ulSessionID) {
    return set.Login(ulSessionID, ulUserType, pbyPIN, ulPINLen);
  });
}

HRESULT SessionManager::Logout(CK_SESSION_HANDLE hSession) {
  static const wchar_t* const kFn = L"SessionManager::Logout";
  return OnSession(*this, kFn, hSession, ERefusal::Answer, [&](SessionHandle& set, CK_ULONG ulSessionID) {
    return set.Logout(ulSessionID);
  });
}

HRESULT SessionManager::GetPINInfo(CK_SESSION_HANDLE hSession, DWORD* pulRetries, BYTE* pbChanged, BYTE* pbyStatus) {
  static const wchar_t* const kFn = L"SessionManager::GetPINInfo";
  return OnSession(*this, kFn, hSession, ERefusal::Answer, [&](SessionHandle& set, CK_ULONG ulSessionID) {
    return set.GetPINInfo(ulSessionID, pulRetries, pbChanged, pbyStatus);
  });
}

HRESULT SessionManager::GetSessionRights(CK_SESSION_HANDLE hSession, bool* pbUserLoggedIn, bool* pbReadWrite) {
  SessionHandle* pSet = nullptr;
  CK_ULONG ulSessionID = 0;
  HRESULT hr = CheckSessionHandleValid(hSession, &pSet, &ulSessionID);
  if (hr != S_OK) return hr;
  CK_FLAGS ulFlags = 0;
  hr = pSet->GetSessionInfo(ulSessionID, &ulFlags);
  if (hr != S_OK) return hr;
  *pbUserLoggedIn = pSet->UserLoggedIn();
  *pbReadWrite = (ulFlags & CKF_RW_SESSION) != 0;
  return S_OK;
}

// ---------------------------------------------------------------- search

HRESULT SessionManager::FindObjectInit(CK_SESSION_HANDLE hSession, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  static const wchar_t* const kFn = L"SessionManager::FindObjectInit";
  return OnSession(*this, kFn, hSession, ERefusal::HandleInvalid, [&](SessionHandle& set, CK_ULONG ulSessionID) {
    return set.FindObjectInit(ulSessionID, pTemplate, ulCount);
  });
}

HRESULT SessionManager::FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* phObject, CK_ULONG ulMaxObjectCount,
                                    CK_ULONG* pulObjectCount) {
  static const wchar_t* const kFn = L"SessionManager::FindObjects";
  if (phObject == nullptr) return zimo::Fail(kFn, L"Check phObject", P11Hr(CKR_ARGUMENTS_BAD));
  if (ulMaxObjectCount == 0) return zimo::Fail(kFn, L"Check ulMaxObjectCount", P11Hr(CKR_ARGUMENTS_BAD));
  if (pulObjectCount == nullptr) return zimo::Fail(kFn, L"Check pulObjectCount", P11Hr(CKR_ARGUMENTS_BAD));
  return OnSession(*this, kFn, hSession, ERefusal::HandleInvalid, [&](SessionHandle& set, CK_ULONG ulSessionID) {
    return set.FindObjects(ulSessionID, phObject, ulMaxObjectCount, pulObjectCount);
  });
}

HRESULT SessionManager::FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  static const wchar_t* const kFn = L"SessionManager::FindObjectsFinal";
  return OnSession(*this, kFn, hSession, ERefusal::HandleInvalid, [&](SessionHandle& set, CK_ULONG ulSessionID) {
    return set.FindObjectsFinal(ulSessionID);
  });
}

// ---------------------------------------------------------------- forwarders

// Every cryptographic call: the handle names a set, the set runs the
// operation with the session ID and the remaining arguments unchanged.
#define ZIMO_P11_FORWARD(Name, ...)                                                     \
  do {                                                                                  \
    static const wchar_t* const kFn = L"SessionManager::" #Name;                        \
    return OnSession(*this, kFn, hSession, ERefusal::HandleInvalid,                     \
                     [&](SessionHandle& set, CK_ULONG ulSessionID) -> HRESULT {         \
                       const HRESULT hr =                                               \
                           P11Fold(set.Name(ulSessionID __VA_OPT__(, ) __VA_ARGS__));   \
                       if (hr != S_OK) return zimo::Fail(kFn, L"" #Name, hr);           \
                       return S_OK;                                                     \
                     });                                                                \
  } while (false)

HRESULT SessionManager::EncryptInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_P11_FORWARD(EncryptInit, pMechanism, hKey);
}
HRESULT SessionManager::Encrypt(CK_SESSION_HANDLE hSession, const BYTE* pData, CK_ULONG ulDataLen,
                                BYTE* pEncryptedData, CK_ULONG* pulEncryptedDataLen) {
  ZIMO_P11_FORWARD(Encrypt, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}
HRESULT SessionManager::EncryptUpdate(CK_SESSION_HANDLE hSession, const BYTE* pPart, CK_ULONG ulPartLen,
                                      BYTE* pEncryptedPart, CK_ULONG* pulEncryptedPartLen) {
  ZIMO_P11_FORWARD(EncryptUpdate, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}
HRESULT SessionManager::EncryptFinal(CK_SESSION_HANDLE hSession, BYTE* pLastEncryptedPart,
                                     CK_ULONG* pulLastEncryptedPartLen) {
  ZIMO_P11_FORWARD(EncryptFinal, pLastEncryptedPart, pulLastEncryptedPartLen);
}
HRESULT SessionManager::DecryptInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_P11_FORWARD(DecryptInit, pMechanism, hKey);
}
HRESULT SessionManager::Decrypt(CK_SESSION_HANDLE hSession, const BYTE* pEncryptedData, CK_ULONG ulEncryptedDataLen,
                                BYTE* pData, CK_ULONG* pulDataLen) {
  ZIMO_P11_FORWARD(Decrypt, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}
HRESULT SessionManager::DecryptUpdate(CK_SESSION_HANDLE hSession, const BYTE* pEncryptedPart,
                                      CK_ULONG ulEncryptedPartLen, BYTE* pPart, CK_ULONG* pulPartLen) {
  ZIMO_P11_FORWARD(DecryptUpdate, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}
HRESULT SessionManager::DecryptFinal(CK_SESSION_HANDLE hSession, BYTE* pLastPart, CK_ULONG* pulLastPartLen) {
  ZIMO_P11_FORWARD(DecryptFinal, pLastPart, pulLastPartLen);
}
HRESULT SessionManager::SignInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_P11_FORWARD(SignInit, pMechanism, hKey);
}
HRESULT SessionManager::Sign(CK_SESSION_HANDLE hSession, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pSignature,
                             CK_ULONG* pulSignatureLen) {
  ZIMO_P11_FORWARD(Sign, pData, ulDataLen, pSignature, pulSignatureLen);
}
HRESULT SessionManager::SignUpdate(CK_SESSION_HANDLE hSession, const BYTE* pPart, CK_ULONG ulPartLen) {
  ZIMO_P11_FORWARD(SignUpdate, pPart, ulPartLen);
}
HRESULT SessionManager::SignFinal(CK_SESSION_HANDLE hSession, BYTE* pSignature, CK_ULONG* pulSignatureLen) {
  ZIMO_P11_FORWARD(SignFinal, pSignature, pulSignatureLen);
}
HRESULT SessionManager::VerifyInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_P11_FORWARD(VerifyInit, pMechanism, hKey);
}
HRESULT SessionManager::Verify(CK_SESSION_HANDLE hSession, const BYTE* pData, CK_ULONG ulDataLen,
                               const BYTE* pSignature, CK_ULONG ulSignatureLen) {
  ZIMO_P11_FORWARD(Verify, pData, ulDataLen, pSignature, ulSignatureLen);
}
HRESULT SessionManager::DigestInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism) {
  ZIMO_P11_FORWARD(DigestInit, pMechanism);
}
HRESULT SessionManager::Digest(CK_SESSION_HANDLE hSession, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pDigest,
                               CK_ULONG* pulDigestLen) {
  ZIMO_P11_FORWARD(Digest, pData, ulDataLen, pDigest, pulDigestLen);
}
HRESULT SessionManager::DigestUpdate(CK_SESSION_HANDLE hSession, const BYTE* pPart, CK_ULONG ulPartLen) {
  ZIMO_P11_FORWARD(DigestUpdate, pPart, ulPartLen);
}
HRESULT SessionManager::DigestFinal(CK_SESSION_HANDLE hSession, BYTE* pDigest, CK_ULONG* pulDigestLen) {
  ZIMO_P11_FORWARD(DigestFinal, pDigest, pulDigestLen);
}
HRESULT SessionManager::ResetContextStatus(CK_SESSION_HANDLE hSession) { ZIMO_P11_FORWARD(ResetContextStatus); }
HRESULT SessionManager::EndOperation(CK_SESSION_HANDLE hSession, EP11Operation operation) {
  ZIMO_P11_FORWARD(EndOperation, operation);
}

#undef ZIMO_P11_FORWARD

}  // namespace zimo::p11
