// The session set of one slot: the slot's token object, the table of its
// PKCS#11 sessions with the state of every operation running in them, and
// the slot's login state.
//
// Everything a set holds belongs to one token, and the set's own lock
// guards it: a call holds that lock (CSetScope) for as long as it works on
// the token, so the sessions of one token take turns while the sets of other
// tokens work in parallel. The module lock guards only the session
// manager's list of sets; what the manager reads of a set under it (slot
// ID, token name, whether it was dropped, the highest session ID it handed
// out) never changes under the set's lock or is atomic.
//
// A session ID is the 1-based index of its entry in m_vtrSessionSet; the
// session manager puts it in the low 16 bits of the session handle. Every
// operation answers an HRESULT-style result (0 on success, 0x80070000 | CKR
// for the module's own codes); the C_* layer turns it into a CK_RV through
// ResultToCkRv.
#pragma once

#include <zimo/ZiSecureBuffer.h>
#include <zimo/pkcs11/P11Types.h>
#include <zimo/pkcs11/SoftKeys.h>
#include <zimo/pkcs11/api/SlimLock.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zimo::p11 {

class TokenHandle;
class IP11UserPrompt;
struct SObjectNumbering;
class CSessionObjectStore;

// Operation states, in _SessionEntry::ulHashState and in every
// _OperationInfo::ulOperationState.
constexpr CK_ULONG OPERATION_STATE_NONE = 0;     // no operation; also after a reset
constexpr CK_ULONG OPERATION_STATE_INIT = 1;     // an Init call succeeded
constexpr CK_ULONG OPERATION_STATE_WORK_1 = 2;   // an update answered only the length it needs
constexpr CK_ULONG OPERATION_STATE_WORK = 3;     // an update completed
constexpr CK_ULONG OPERATION_STATE_FINAL_1 = 4;  // a single-part or final call answered only the length
constexpr CK_ULONG OPERATION_STATE_FINAL = 5;    // a single-part or final call completed

// The five operations a session runs, each with its own state.
enum class EP11Operation { Encrypt, Decrypt, Sign, Verify, Digest };
// Most sessions one slot hands out at a time.
constexpr std::size_t MAX_SESSION_COUNT = 0xFFFE;

// Host-side state that belongs to one running operation and to nothing else
// (a cipher stream with its key schedule and IV, a running digest with the
// signer's Z value). Each operation record owns its own, so two sessions, or
// an encryption and a decryption in one session, never share a stream.
class IP11OperationContext {
 public:
  virtual ~IP11OperationContext() = default;
};

// One operation of a session (encryption, decryption, signing, verification).
struct _OperationInfo {
  BYTE bHasParameter = 0;       // signing/verification got an SM2 mechanism with a parameter
  DWORD ulHashAlgID = 0;        // ALG_ID derived from the signing/verification mechanism; 0 otherwise
  CK_OBJECT_HANDLE hKey = 0;    // the key given to Init
  CK_ULONG ulOperationState = OPERATION_STATE_NONE;
  CK_MECHANISM_TYPE ulMechanism = 0;             // the mechanism given to Init
  std::unique_ptr<IP11OperationContext> pContext;  // this operation's own host state, or null

  // Back to a fresh record (a new or reused session entry).
  void Clear() {
    bHasParameter = 0;
    ulHashAlgID = 0;
    hKey = 0;
    ulOperationState = OPERATION_STATE_NONE;
    ulMechanism = 0;
    pContext.reset();
  }
};

// The search of one session. Each session has its own: its own template,
// its own classes to walk and its own resume point.
struct _SessionSearchInfo {
  _SessionSearchInfo() = default;
  // The entries point into the value copies: a copy would point into the
  // original's.
  _SessionSearchInfo(const _SessionSearchInfo&) = delete;
  _SessionSearchInfo& operator=(const _SessionSearchInfo&) = delete;
  _SessionSearchInfo(_SessionSearchInfo&&) = default;
  _SessionSearchInfo& operator=(_SessionSearchInfo&&) = default;

  // The copied template: the application's entries that carry a value, each
  // pointing into its own copy in vtrValues.
  std::vector<CK_ATTRIBUTE> vtrTemplate;
  std::vector<std::vector<BYTE>> vtrValues;
  std::vector<CK_OBJECT_CLASS> vtrClasses;  // the classes to walk, in order
  // The session objects and then the token objects that matched at the
  // search's start, handed out in that order: a search never hands out an
  // object twice nor skips one, whatever is made, destroyed or read again
  // on the token meanwhile (by this application or another).
  std::vector<CK_OBJECT_HANDLE> vtrSessionHits;
  std::size_t nSessionHit = 0;
  std::vector<CK_OBJECT_HANDLE> vtrTokenHits;
  std::size_t nTokenHit = 0;
};

// One session.
struct _SessionEntry {
  CK_FLAGS ulFlags = 0;  // CKF_SERIAL_SESSION, with CKF_RW_SESSION for a read/write session
  BYTE bIsActive = 0;
  BYTE bAdminLogin = 0;  // the last login through this session was CKU_SO
  CK_ULONG ulHashState = OPERATION_STATE_NONE;
  std::unique_ptr<HashHandle> pHashHanle;  // the session's digest, or null
  _OperationInfo stEncryptOperation;
  _OperationInfo stDecryptOperation;
  _OperationInfo stSignOperation;
  _OperationInfo stVerifyOperation;
  std::unique_ptr<_SessionSearchInfo> pstSearchInfo;  // the active search, or null

  // Back to a fresh entry: every state NONE, no digest, no search, no keys.
  void Reset(CK_FLAGS ulNewFlags, BYTE bActive) {
    ulFlags = ulNewFlags;
    bIsActive = bActive;
    bAdminLogin = 0;
    ulHashState = OPERATION_STATE_NONE;
    pHashHanle.reset();
    stEncryptOperation.Clear();
    stDecryptOperation.Clear();
    stSignOperation.Clear();
    stVerifyOperation.Clear();
    pstSearchInfo.reset();
  }
};

class SessionHandle {
 public:
  // pPrompt: what the token layer asks the user through (null: the module's
  // own dialogs). ulIdBase: session IDs of this set start above it, so that
  // the handles of a set that came before it on the same slot id (another
  // token's) never name one of its sessions. pNumbering: the slot id's
  // object numbering, which the sets of the slot id carry on one after
  // another for the same reason (null: the set's own).
  SessionHandle(CK_SLOT_ID ulSlotID, const char* pszTokenName, IP11UserPrompt* pPrompt = nullptr,
                CK_ULONG ulIdBase = 0, std::shared_ptr<SObjectNumbering> pNumbering = nullptr);
  // Forgets the token's cached PINs: a set goes when its token left the
  // slot table or the module is finalised, and nothing of its login may
  // outlive it.
  virtual ~SessionHandle();
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;

  // ---- sessions and login
  HRESULT InitialDeviceStatus();
  // Opens the slot's token object the first time (a token that did not open
  // is tried again at the next session), then a session. A set the manager
  // dropped meanwhile hands out no session: CKR_SLOT_ID_INVALID, as a call
  // after the drop answers.
  HRESULT OpenSession(CK_FLAGS ulFlags, CK_ULONG* pulSessionID);
  HRESULT CreateSession(CK_FLAGS ulFlags, CK_ULONG* pulSessionID);
  HRESULT CloseSession(CK_ULONG ulSessionID);
  HRESULT CloseAllSession();
  HRESULT CheckSessionValid(CK_ULONG ulSessionID) const;
  HRESULT GetSessionInfo(CK_ULONG ulSessionID, CK_FLAGS* pulFlags) const;
  HRESULT GetSessionCount(CK_FLAGS ulMask, CK_ULONG* pulCount) const;
  // The session's state as C_GetSessionInfo reports it, from the slot's
  // login and the session's read/write flag.
  HRESULT GetSessionState(CK_ULONG ulSessionID, CK_STATE* pulState) const;
  HRESULT Login(CK_ULONG ulSessionID, CK_USER_TYPE ulUserType, const BYTE* pbyPIN, CK_ULONG ulPINLen);
  HRESULT Logout(CK_ULONG ulSessionID);
  HRESULT GetPINInfo(CK_ULONG ulSessionID, DWORD* pulRetries, BYTE* pbChanged, BYTE* pbyStatus);

  // ---- session objects (SessionObjects.h): made, read, changed and
  // destroyed in any session, read-only ones too
  HRESULT CreateSessionObject(CK_ULONG ulSessionID, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                              CK_OBJECT_HANDLE* phObject);
  HRESULT DestroySessionObject(CK_ULONG ulSessionID, CK_OBJECT_HANDLE hObject);
  HRESULT GetSessionObjectAttributes(CK_ULONG ulSessionID, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                                     CK_ULONG ulCount);
  HRESULT SetSessionObjectAttributes(CK_ULONG ulSessionID, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate,
                                     CK_ULONG ulCount);

  // ---- object search
  HRESULT FindObjectInit(CK_ULONG ulSessionID, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  HRESULT FindObjects(CK_ULONG ulSessionID, CK_OBJECT_HANDLE* phObject, CK_ULONG ulMaxObjectCount,
                      CK_ULONG* pulObjectCount);
  HRESULT FindObjectsFinal(CK_ULONG ulSessionID);

  // ---- encryption and decryption
  HRESULT EncryptInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  HRESULT Encrypt(CK_ULONG ulSessionID, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pEncryptedData,
                  CK_ULONG* pulEncryptedDataLen);
  HRESULT EncryptUpdate(CK_ULONG ulSessionID, const BYTE* pPart, CK_ULONG ulPartLen, BYTE* pEncryptedPart,
                        CK_ULONG* pulEncryptedPartLen);
  HRESULT EncryptFinal(CK_ULONG ulSessionID, BYTE* pLastEncryptedPart, CK_ULONG* pulLastEncryptedPartLen);
  HRESULT DecryptInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  HRESULT Decrypt(CK_ULONG ulSessionID, const BYTE* pEncryptedData, CK_ULONG ulEncryptedDataLen, BYTE* pData,
                  CK_ULONG* pulDataLen);
  HRESULT DecryptUpdate(CK_ULONG ulSessionID, const BYTE* pEncryptedPart, CK_ULONG ulEncryptedPartLen, BYTE* pPart,
                        CK_ULONG* pulPartLen);
  HRESULT DecryptFinal(CK_ULONG ulSessionID, BYTE* pLastPart, CK_ULONG* pulLastPartLen);

  // ---- signing and verification
  HRESULT SignInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  HRESULT Sign(CK_ULONG ulSessionID, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pSignature,
               CK_ULONG* pulSignatureLen);
  HRESULT SignUpdate(CK_ULONG ulSessionID, const BYTE* pPart, CK_ULONG ulPartLen);
  HRESULT SignFinal(CK_ULONG ulSessionID, BYTE* pSignature, CK_ULONG* pulSignatureLen);
  HRESULT VerifyInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  HRESULT Verify(CK_ULONG ulSessionID, const BYTE* pData, CK_ULONG ulDataLen, const BYTE* pSignature,
                 CK_ULONG ulSignatureLen);

  // ---- digests and the operation reset
  HRESULT DigestInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism);
  HRESULT Digest(CK_ULONG ulSessionID, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pDigest,
                 CK_ULONG* pulDigestLen);
  HRESULT DigestUpdate(CK_ULONG ulSessionID, const BYTE* pPart, CK_ULONG ulPartLen);
  HRESULT DigestFinal(CK_ULONG ulSessionID, BYTE* pDigest, CK_ULONG* pulDigestLen);
  // Every operation state of the session back to NONE.
  HRESULT ResetContextStatus(CK_ULONG ulSessionID);
  HRESULT EndOperation(CK_ULONG ulSessionID, EP11Operation operation);

  // ---- the slot
  // The highest session ID of the table (its base when empty).
  CK_ULONG HighestSessionID() const { return m_ulIdBase + static_cast<CK_ULONG>(m_vtrSessionSet.size()); }
  // The highest session ID this set ever handed out; read by the manager
  // under the module lock alone.
  CK_ULONG HighestSessionIDEver() const { return m_ulHighestEver.load(); }
  // Fixed at construction: read under the module lock alone.
  CK_SLOT_ID SlotID() const { return m_ulSlotID; }
  const char* TokenName() const { return m_szTokenName; }
  // The set's lock: whoever works on the set or its token holds it.
  CSlimLock& Mutex() { return m_mutex; }
  // The manager took the set out of its list (its token left the slot
  // table): a call that reaches the set afterwards answers as if it came
  // after the drop.
  void MarkDropped() { m_bDropped.store(true); }
  bool Dropped() const { return m_bDropped.load(); }
  TokenHandle* Token() const { return m_pTokenHandle.get(); }
  // The set's token object no longer reaches the token it opened: that
  // token has left, perhaps to come back as a new arrival in its place.
  // False before the token object opened. Read under the set's lock.
  bool TokenLeft() const;
  // The slot's session objects (SessionObjects.h).
  CSessionObjectStore& SessionObjects() const { return *m_pSessionObjects; }
  bool UserLoggedIn() const { return m_bUserLogin != 0; }
  bool AdminLoggedIn() const { return m_bAdminLogin != 0; }

 private:
  // The entry of a session ID that CheckSessionValid accepted.
  _SessionEntry& Entry(CK_ULONG ulSessionID) { return m_vtrSessionSet[ulSessionID - 1 - m_ulIdBase]; }
  const _SessionEntry& Entry(CK_ULONG ulSessionID) const { return m_vtrSessionSet[ulSessionID - 1 - m_ulIdBase]; }
  // Drops the slot's login: the flags, the token's verified state and the
  // cached PIN.
  void DropLogin();
  // Ends every running operation of the set whose key its sessions can no
  // longer reach (a private key after the logout).
  void EndUnreachableOperations();
  // Every token object of ulClass that matches the search's template, in
  // the token layer's order, appended to the search's token hits.
  HRESULT CollectClass(_SessionSearchInfo& search, CK_OBJECT_CLASS ulClass);

  CK_SLOT_ID m_ulSlotID = 0;
  CK_ULONG m_ulIdBase = 0;
  CSlimLock m_mutex;
  std::atomic<bool> m_bDropped{false};
  // Raised before a new session's ID is handed out and checked against
  // m_bDropped after: the manager marks the set dropped before it reads
  // this, so either the session is withdrawn or the manager sees its ID.
  std::atomic<CK_ULONG> m_ulHighestEver{0};
  char m_szTokenName[260] = {};
  // Declared before what numbers by it: it goes last.
  std::shared_ptr<SObjectNumbering> m_pNumbering;
  std::unique_ptr<TokenHandle> m_pTokenHandle;
  IP11UserPrompt* m_pPrompt = nullptr;
  BYTE m_bUserLogin = 0;
  BYTE m_bAdminLogin = 0;
  std::vector<_SessionEntry> m_vtrSessionSet;
  std::unique_ptr<CSessionObjectStore> m_pSessionObjects;
};

}  // namespace zimo::p11
