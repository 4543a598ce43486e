// The encryption, decryption, signing, verification and digest operations
// of a session set: each finds its session entry and the slot's token
// object and hands them to the session operations.
#include <zimo/pkcs11/api/SessionHandle.h>
#include <zimo/pkcs11/api/SessionObjects.h>
#include <zimo/pkcs11/ops/SessionCrypto.h>
#include <zimo/pkcs11/ops/TokenCryptoSource.h>
#include <zimo/pkcs11/token/TokenHandle.h>

#include <utility>

namespace zimo::p11 {

namespace {

using ops::CSessionCrypto;
using ops::P11SessionRef;

// What one operation call works on; the keys' faces (the session's own
// keys in front of the token's) live for the call.
class COperationScope {
 public:
  // The entry pointer may be null, since the macro below passes null when the session check
  // failed. The scope must stay where it was built, because m_ref holds the address of its own
  // m_keys.
  COperationScope(const SessionHandle& set, HRESULT hrSession, _SessionEntry* pEntry)
      : m_source(set.Token()), m_keys(&set.SessionObjects(), set.UserLoggedIn(), &m_source) {
    // The failed check travels inside the reference: CSessionCrypto is called even then and finds
    // the session's result here.
    m_ref.hrSession = hrSession;
    // A non-null pCrypto therefore implies that hrSession is S_OK.
    m_ref.pCrypto = hrSession == S_OK ? pEntry : nullptr;
    // Without a token object the whole key source is left out, session keys included, so a null
    // pToken stands for a slot that has no token.
    m_ref.pToken = set.Token() != nullptr ? &m_keys : nullptr;
  }
  // Valid only while the scope lives, as pToken points into it.
  const P11SessionRef& Ref() const { return m_ref; }

 private:
  // Must be declared before m_keys, which is constructed with its address; members are built in
  // this order and destroyed in reverse.
  ops::CTokenCryptoSource m_source;
  CSessionKeySource m_keys;
  P11SessionRef m_ref;
};

}  // namespace

// Expands to two declarations and a return that ends in the bare function name, so the argument
// list written after the macro completes the call. It has to be a method's last statement, in a
// method whose parameter is called ulSessionID. Entry() is evaluated only after CheckSessionValid
// returned S_OK.
#define ZIMO_SESSION_OPERATION(call)                                                   \
  const HRESULT hrSession = CheckSessionValid(ulSessionID);                           \
  COperationScope scope(*this, hrSession, hrSession == S_OK ? &Entry(ulSessionID) : nullptr); \
  return CSessionCrypto::call

// hKey is passed on as a plain handle; the key source in the scope carries the login state as it
// is at this call.
HRESULT SessionHandle::EncryptInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_SESSION_OPERATION(EncryptInit)(scope.Ref(), pMechanism, hKey);
}

// This layer checks only the session. Null pointers, buffer sizes and lengths go through
// untouched, and the HRESULT comes back unchanged.
HRESULT SessionHandle::Encrypt(CK_ULONG ulSessionID, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pEncryptedData,
                               CK_ULONG* pulEncryptedDataLen) {
  ZIMO_SESSION_OPERATION(Encrypt)(scope.Ref(), pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

HRESULT SessionHandle::EncryptUpdate(CK_ULONG ulSessionID, const BYTE* pPart, CK_ULONG ulPartLen, BYTE* pEncryptedPart,
                                     CK_ULONG* pulEncryptedPartLen) {
  ZIMO_SESSION_OPERATION(EncryptUpdate)(scope.Ref(), pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

HRESULT SessionHandle::EncryptFinal(CK_ULONG ulSessionID, BYTE* pLastEncryptedPart, CK_ULONG* pulLastEncryptedPartLen) {
  ZIMO_SESSION_OPERATION(EncryptFinal)(scope.Ref(), pLastEncryptedPart, pulLastEncryptedPartLen);
}

HRESULT SessionHandle::DecryptInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_SESSION_OPERATION(DecryptInit)(scope.Ref(), pMechanism, hKey);
}

HRESULT SessionHandle::Decrypt(CK_ULONG ulSessionID, const BYTE* pEncryptedData, CK_ULONG ulEncryptedDataLen,
                               BYTE* pData, CK_ULONG* pulDataLen) {
  ZIMO_SESSION_OPERATION(Decrypt)(scope.Ref(), pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

HRESULT SessionHandle::DecryptUpdate(CK_ULONG ulSessionID, const BYTE* pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                                     BYTE* pPart, CK_ULONG* pulPartLen) {
  ZIMO_SESSION_OPERATION(DecryptUpdate)(scope.Ref(), pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

HRESULT SessionHandle::DecryptFinal(CK_ULONG ulSessionID, BYTE* pLastPart, CK_ULONG* pulLastPartLen) {
  ZIMO_SESSION_OPERATION(DecryptFinal)(scope.Ref(), pLastPart, pulLastPartLen);
}

HRESULT SessionHandle::SignInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_SESSION_OPERATION(SignInit)(scope.Ref(), pMechanism, hKey);
}

HRESULT SessionHandle::Sign(CK_ULONG ulSessionID, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pSignature,
                            CK_ULONG* pulSignatureLen) {
  ZIMO_SESSION_OPERATION(Sign)(scope.Ref(), pData, ulDataLen, pSignature, pulSignatureLen);
}

HRESULT SessionHandle::SignUpdate(CK_ULONG ulSessionID, const BYTE* pPart, CK_ULONG ulPartLen) {
  ZIMO_SESSION_OPERATION(SignUpdate)(scope.Ref(), pPart, ulPartLen);
}

HRESULT SessionHandle::SignFinal(CK_ULONG ulSessionID, BYTE* pSignature, CK_ULONG* pulSignatureLen) {
  ZIMO_SESSION_OPERATION(SignFinal)(scope.Ref(), pSignature, pulSignatureLen);
}

HRESULT SessionHandle::VerifyInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  ZIMO_SESSION_OPERATION(VerifyInit)(scope.Ref(), pMechanism, hKey);
}

// The signature is input here, so its length goes by value, unlike in Sign.
HRESULT SessionHandle::Verify(CK_ULONG ulSessionID, const BYTE* pData, CK_ULONG ulDataLen, const BYTE* pSignature,
                              CK_ULONG ulSignatureLen) {
  ZIMO_SESSION_OPERATION(Verify)(scope.Ref(), pData, ulDataLen, pSignature, ulSignatureLen);
}

// A digest takes no key handle, which is why EndUnreachableOperations has no digest row.
HRESULT SessionHandle::DigestInit(CK_ULONG ulSessionID, const CK_MECHANISM* pMechanism) {
  ZIMO_SESSION_OPERATION(DigestInit)(scope.Ref(), pMechanism);
}

HRESULT SessionHandle::Digest(CK_ULONG ulSessionID, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pDigest,
                              CK_ULONG* pulDigestLen) {
  ZIMO_SESSION_OPERATION(Digest)(scope.Ref(), pData, ulDataLen, pDigest, pulDigestLen);
}

HRESULT SessionHandle::DigestUpdate(CK_ULONG ulSessionID, const BYTE* pPart, CK_ULONG ulPartLen) {
  ZIMO_SESSION_OPERATION(DigestUpdate)(scope.Ref(), pPart, ulPartLen);
}

HRESULT SessionHandle::DigestFinal(CK_ULONG ulSessionID, BYTE* pDigest, CK_ULONG* pulDigestLen) {
  ZIMO_SESSION_OPERATION(DigestFinal)(scope.Ref(), pDigest, pulDigestLen);
}

HRESULT SessionHandle::ResetContextStatus(CK_ULONG ulSessionID) {
  ZIMO_SESSION_OPERATION(ResetContextStatus)(scope.Ref());
}

// Also called by EndUnreachableOperations, which names one operation at a time.
HRESULT SessionHandle::EndOperation(CK_ULONG ulSessionID, EP11Operation operation) {
  ZIMO_SESSION_OPERATION(EndOperation)(scope.Ref(), operation);
}

#undef ZIMO_SESSION_OPERATION

// Ends the operations whose key can no longer be found with the present login state, session
// objects and token. It reads that state as it stands, so a change such as a logout must already
// be made when this runs.
void SessionHandle::EndUnreachableOperations() {
  ops::CTokenCryptoSource source(Token());
  // One key source serves the whole sweep, built like the one in COperationScope; source has to
  // outlive it.
  CSessionKeySource keys(m_pSessionObjects.get(), m_bUserLogin != 0, &source);
  for (std::size_t i = 0; i < m_vtrSessionSet.size(); ++i) {
    _SessionEntry& entry = m_vtrSessionSet[i];
    // Inactive entries are passed over but still counted, which keeps the index in step with the
    // session ID.
    if (entry.bIsActive == 0) continue;
    // Only the operations that hold a key handle are listed. The pointers refer to the live entry,
    // not to copies.
    const std::pair<EP11Operation, const _OperationInfo*> operations[] = {
        {EP11Operation::Encrypt, &entry.stEncryptOperation},
        {EP11Operation::Decrypt, &entry.stDecryptOperation},
        {EP11Operation::Sign, &entry.stSignOperation},
        {EP11Operation::Verify, &entry.stVerifyOperation},
    };
    for (const auto& [operation, pInfo] : operations) {
      const CK_ULONG ulState = pInfo->ulOperationState;
      // Tested before the lookup, so the hKey of an operation in either state is never consulted.
      if (ulState == OPERATION_STATE_NONE || ulState == OPERATION_STATE_FINAL) continue;
      if (!keys.IsObjectHandleIDValid(pInfo->hKey, nullptr, nullptr)) {
        // IDs are one-based above m_ulIdBase: with a base of 256, index 2 gives session 259. The
        // result is dropped, so one failure does not stop the sweep.
        EndOperation(m_ulIdBase + static_cast<CK_ULONG>(i) + 1, operation);
      }
    }
  }
}

}  // namespace zimo::p11
