// The module's session manager: turns session handles into a slot's session
// set and a session ID, opens sessions, and forwards every session call.
//
// A session handle is slot ID << 16 | session ID; 0 is never valid. A
// session set belongs to one token: the slot id and the device name the
// slot table paired it with. Once the table no longer pairs them (the token
// was removed, or another token now has the slot id) the set is dropped
// with its sessions, login and cached PIN, and its handles stay invalid: a
// set made later for the same slot id numbers its sessions above the old
// ones.
#pragma once

#include <zimo/pkcs11/api/DeviceHandle.h>
#include <zimo/pkcs11/api/SessionHandle.h>

#include <map>
#include <memory>
#include <vector>

namespace zimo::p11 {

HRESULT GetSlotAndSessionFromSessionHandleID(CK_SESSION_HANDLE hSession, CK_SLOT_ID* pulSlotID,
                                             CK_ULONG* pulSessionID);
HRESULT ConstructSessionHandleID(CK_SLOT_ID ulSlotID, CK_ULONG ulSessionID, CK_SESSION_HANDLE* phSession);

class SessionManager {
 public:
  // pDeviceHandle: the module's slot table (not owned). pPrompt: what the
  // token objects ask the user through (null: the module's dialogs).
  explicit SessionManager(DeviceHandle* pDeviceHandle, IP11UserPrompt* pPrompt = nullptr);
  virtual ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Drops every set whose token the slot table no longer pairs with its
  // slot id; called after each refresh of the table.
  void DropStaleSets();

  // ---- lookups
  HRESULT CheckSessionHandleValid(CK_SESSION_HANDLE hSession, SessionHandle** ppSet, CK_ULONG* pulSessionID);
  TokenHandle* GetTokenHandleBySessionHandleID(CK_SESSION_HANDLE hSession);
  // The set of a slot, or null.
  SessionHandle* FindSet(CK_SLOT_ID ulSlotID);

  // ---- sessions and login
  HRESULT CreateSession(CK_SLOT_ID ulSlotID, CK_FLAGS ulFlags, CK_SESSION_HANDLE* phSession);
  HRESULT CloseSession(CK_SESSION_HANDLE hSession);
  HRESULT CloseAllSession(CK_SLOT_ID ulSlotID);
  HRESULT GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SLOT_ID* pulSlotID, CK_FLAGS* pulFlags);
  HRESULT GetSessionState(CK_SESSION_HANDLE hSession, CK_STATE* pulState);
  HRESULT GetSessionCount(CK_SLOT_ID ulSlotID, CK_FLAGS ulMask, CK_ULONG* pulCount);
  HRESULT Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE ulUserType, const BYTE* pbyPIN, CK_ULONG ulPINLen);
  HRESULT Logout(CK_SESSION_HANDLE hSession);
  HRESULT GetPINInfo(CK_SESSION_HANDLE hSession, DWORD* pulRetries, BYTE* pbChanged, BYTE* pbyStatus);
  // The session's rights towards the token layer.
  HRESULT GetSessionRights(CK_SESSION_HANDLE hSession, bool* pbUserLoggedIn, bool* pbReadWrite);

  // ---- search
  HRESULT FindObjectInit(CK_SESSION_HANDLE hSession, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  HRESULT FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* phObject, CK_ULONG ulMaxObjectCount,
                      CK_ULONG* pulObjectCount);
  HRESULT FindObjectsFinal(CK_SESSION_HANDLE hSession);

  // ---- operation forwarders
  HRESULT EncryptInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  HRESULT Encrypt(CK_SESSION_HANDLE hSession, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pEncryptedData,
                  CK_ULONG* pulEncryptedDataLen);
  HRESULT EncryptUpdate(CK_SESSION_HANDLE hSession, const BYTE* pPart, CK_ULONG ulPartLen, BYTE* pEncryptedPart,
                        CK_ULONG* pulEncryptedPartLen);
  HRESULT EncryptFinal(CK_SESSION_HANDLE hSession, BYTE* pLastEncryptedPart, CK_ULONG* pulLastEncryptedPartLen);
  HRESULT DecryptInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  HRESULT Decrypt(CK_SESSION_HANDLE hSession, const BYTE* pEncryptedData, CK_ULONG ulEncryptedDataLen, BYTE* pData,
                  CK_ULONG* pulDataLen);
  HRESULT DecryptUpdate(CK_SESSION_HANDLE hSession, const BYTE* pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                        BYTE* pPart, CK_ULONG* pulPartLen);
  HRESULT DecryptFinal(CK_SESSION_HANDLE hSession, BYTE* pLastPart, CK_ULONG* pulLastPartLen);
  HRESULT SignInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  HRESULT Sign(CK_SESSION_HANDLE hSession, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pSignature,
               CK_ULONG* pulSignatureLen);
  HRESULT SignUpdate(CK_SESSION_HANDLE hSession, const BYTE* pPart, CK_ULONG ulPartLen);
  HRESULT SignFinal(CK_SESSION_HANDLE hSession, BYTE* pSignature, CK_ULONG* pulSignatureLen);
  HRESULT VerifyInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  HRESULT Verify(CK_SESSION_HANDLE hSession, const BYTE* pData, CK_ULONG ulDataLen, const BYTE* pSignature,
                 CK_ULONG ulSignatureLen);
  HRESULT DigestInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism);
  HRESULT Digest(CK_SESSION_HANDLE hSession, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pDigest,
                 CK_ULONG* pulDigestLen);
  HRESULT DigestUpdate(CK_SESSION_HANDLE hSession, const BYTE* pPart, CK_ULONG ulPartLen);
  HRESULT DigestFinal(CK_SESSION_HANDLE hSession, BYTE* pDigest, CK_ULONG* pulDigestLen);
  HRESULT ResetContextStatus(CK_SESSION_HANDLE hSession);
  // Ends one operation of the session (its state NONE, its working state
  // released); the others go on.
  HRESULT EndOperation(CK_SESSION_HANDLE hSession, EP11Operation operation);

 private:
  // True while the slot table still pairs the set's token with its slot id.
  bool IsSetCurrent(const SessionHandle& set) const;
  void DropSet(std::size_t nIndex);

  DeviceHandle* m_pDeviceHandle;
  IP11UserPrompt* m_pPrompt;
  std::vector<std::unique_ptr<SessionHandle>> m_vtrSessionHandleSet;
  // Per slot id: the highest session ID a dropped set handed out.
  std::map<CK_SLOT_ID, CK_ULONG> m_mapRetiredIds;
};

}  // namespace zimo::p11
