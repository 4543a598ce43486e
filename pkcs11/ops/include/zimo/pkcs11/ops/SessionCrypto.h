// The cryptographic operations of one PKCS#11 session: encryption,
// decryption, signing, verification and digests, each with its own state
// machine and its own working state (cipher context, running hash), over
// the slot's token object.
//
// Every single-part, update and final call follows one output convention:
// it works out the length it needs before any cryptographic work; a null
// output pointer answers that length with CKR_OK and ends nothing; a
// caller's length below it answers CKR_BUFFER_TOO_SMALL with that length
// and ends nothing; otherwise the call does the work. Lengths are computed
// in 64 bits and refused when the answer would not fit a CK_ULONG.
//
// Results are HRESULT-style: 0, or 0x80070000 | CKR, or a code of the token
// layer that the C_* boundary maps (a removed device, for example).
#pragma once

#include <zimo/pkcs11/SoftKeys.h>
#include <zimo/pkcs11/api/SessionHandle.h>
#include <zimo/pkcs11/ops/CipherContext.h>
#include <zimo/pkcs11/ops/CryptoToken.h>

#include <memory>
#include <vector>

namespace zimo::p11::ops {

// Operation states of each record and of the digest.
constexpr CK_ULONG kOpNone = OPERATION_STATE_NONE;
constexpr CK_ULONG kOpInit = OPERATION_STATE_INIT;
constexpr CK_ULONG kOpWork1 = OPERATION_STATE_WORK_1;
constexpr CK_ULONG kOpWork = OPERATION_STATE_WORK;
constexpr CK_ULONG kOpFinal1 = OPERATION_STATE_FINAL_1;
constexpr CK_ULONG kOpFinal = OPERATION_STATE_FINAL;

// The records the operations keep their state in: the session entry's.
using P11OperationRecord = _OperationInfo;
using P11SessionCrypto = _SessionEntry;

// The host-side working state of one operation, in its record's context.
class CP11OperationWork final : public IP11OperationContext {
 public:
  ~CP11OperationWork() override;
  std::unique_ptr<CP11CipherContext> pCipher;  // secret-key encryption or decryption
  std::unique_ptr<HashHandle> pHash;           // multi-part signing of a hashing mechanism
  std::vector<BYTE> rawInput;                  // multi-part signing of a digest mechanism
  bool bSignStarted = false;                   // multi-part signing has begun gathering
};

// The record's working state, or null.
CP11OperationWork* WorkOf(const P11OperationRecord& record);

// What an operation works on: the session's check result (0, or the code
// the session check gave), its state and the slot's token object (null when
// the slot has none).
struct P11SessionRef {
  HRESULT hrSession = S_OK;
  P11SessionCrypto* pCrypto = nullptr;
  IP11CryptoToken* pToken = nullptr;
};

// The longest input one multi-part signature of a digest mechanism gathers.
constexpr std::size_t kMaxRawSignInput = 512;

class CSessionCrypto {
 public:
  static HRESULT EncryptInit(const P11SessionRef& ref, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  static HRESULT Encrypt(const P11SessionRef& ref, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pEncryptedData,
                         CK_ULONG* pulEncryptedDataLen);
  static HRESULT EncryptUpdate(const P11SessionRef& ref, const BYTE* pPart, CK_ULONG ulPartLen, BYTE* pEncryptedPart,
                               CK_ULONG* pulEncryptedPartLen);
  static HRESULT EncryptFinal(const P11SessionRef& ref, BYTE* pLastEncryptedPart, CK_ULONG* pulLastEncryptedPartLen);
  static HRESULT DecryptInit(const P11SessionRef& ref, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  static HRESULT Decrypt(const P11SessionRef& ref, const BYTE* pEncryptedData, CK_ULONG ulEncryptedDataLen,
                         BYTE* pData, CK_ULONG* pulDataLen);
  static HRESULT DecryptUpdate(const P11SessionRef& ref, const BYTE* pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                               BYTE* pPart, CK_ULONG* pulPartLen);
  static HRESULT DecryptFinal(const P11SessionRef& ref, BYTE* pLastPart, CK_ULONG* pulLastPartLen);

  static HRESULT SignInit(const P11SessionRef& ref, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  static HRESULT Sign(const P11SessionRef& ref, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pSignature,
                      CK_ULONG* pulSignatureLen);
  static HRESULT SignUpdate(const P11SessionRef& ref, const BYTE* pPart, CK_ULONG ulPartLen);
  static HRESULT SignFinal(const P11SessionRef& ref, BYTE* pSignature, CK_ULONG* pulSignatureLen);
  static HRESULT VerifyInit(const P11SessionRef& ref, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  static HRESULT Verify(const P11SessionRef& ref, const BYTE* pData, CK_ULONG ulDataLen, const BYTE* pSignature,
                        CK_ULONG ulSignatureLen);

  static HRESULT DigestInit(const P11SessionRef& ref, const CK_MECHANISM* pMechanism);
  static HRESULT Digest(const P11SessionRef& ref, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pDigest,
                        CK_ULONG* pulDigestLen);
  static HRESULT DigestUpdate(const P11SessionRef& ref, const BYTE* pPart, CK_ULONG ulPartLen);
  static HRESULT DigestFinal(const P11SessionRef& ref, BYTE* pDigest, CK_ULONG* pulDigestLen);

  // Ends every operation of the session (all five states NONE, the working
  // state of each released); key handles and the digest object stay.
  static HRESULT ResetContextStatus(const P11SessionRef& ref);
  // Ends one operation (its state NONE, its working state released).
  static HRESULT EndOperation(const P11SessionRef& ref, EP11Operation operation);
};

// The code a failed token-layer call is reported with by an operation whose
// own failure code is hrOwn: what the user or the device did (a cancelled
// PIN dialog or button, a wrong or locked PIN, a removed device, no memory)
// passes as its own standard code; anything else becomes hrOwn.
HRESULT TokenFailure(HRESULT hrToken, HRESULT hrOwn);

}  // namespace zimo::p11::ops
