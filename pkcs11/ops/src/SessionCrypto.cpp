/*
 * Carries out a session's encrypt, decrypt, sign, verify and digest calls, running secret-key
 * ciphers and multi-part hashes on the host and passing container-key work to the token object. An
 * Init checks the session, key and mechanism, then fills the operation's record and sets it to
 * INIT; a digest keeps its state and hash object directly in the session entry. Later calls pass
 * an admission table keyed by that state, and those with output settle its length before the
 * cryptographic work. Between calls a record's pContext holds the cipher context or gathered
 * signature input.
 */
#include <zimo/CAPDUCrypto.h>
#include <zimo/CSPTrace.h>
#include <zimo/SoftCrypto.h>
#include <zimo/ZiDefs.h>
#include <zimo/pkcs11/Sm2Cipher.h>
#include <zimo/pkcs11/TemplateReaders.h>
#include <zimo/pkcs11/ops/CryptoMechanisms.h>
#include <zimo/pkcs11/ops/SessionCrypto.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace zimo::p11::ops {

namespace {

constexpr HRESULT Rv(CK_RV rv) { return P11Hr(rv); }

// The largest length a CK_ULONG of the module carries.
constexpr std::uint64_t kMaxOutput = 0xFFFFFFFFu;

// An SM2 signature is the two numbers r and s, 32 bytes each.
constexpr std::size_t kSm2SignatureLen = 64;
// 1 + 32 + 32 + 32 = 97 bytes around C2 in the raw form: the 04 byte, the two coordinates and the
// hash.
constexpr std::size_t kSm2CipherOverhead = 97;  // 04 || X || Y ... C3
// The same parts without the leading 04 byte, 32 + 32 + 32 = 96, as the decoded form has them.
constexpr std::size_t kSm2DecodedOverhead = 96;  // X || Y ... C3
// The token deciphers one SM2 cipher text per command, its raw form (04,
// the point, the hash and C2) at most as long as the command's buffer: a
// longer plain text would make a cipher text nobody could decipher here.
constexpr std::size_t kSm2MaxPlain = ZI_SM2_DECRYPT_MAX_CIPHER - kSm2CipherOverhead;
// kSm2MaxPlain subtracts this overhead from the token's limit, so both definitions must stay equal
// or the limit would be off by the difference.
static_assert(kSm2CipherOverhead == ZI_SM2_CIPHER_OVERHEAD);

// Which calls each state admits, by call kind (rows) and state (columns).
// An operation is single-part or multi-part from its first call on: a
// single-part call that only answered a length (FINAL_1) admits only the
// single-part call; an update, or a final call's length answer (WORK),
// admits only updates and the final call. A call of the other kind is
// refused with CKR_OPERATION_ACTIVE (the entry point then ends the
// operation, as it does after any failure); with no operation (NONE,
// FINAL) every call is CKR_OPERATION_NOT_INITIALIZED.
enum ECall { kSingle = 0, kUpdate = 1, kFinal = 2 };
// The state's numeric value is the column index, so the columns must stay in the order of the
// OPERATION_STATE_* values. A state above kOpFinal is refused before the array is read. For
// example, an EncryptUpdate that only answered a length leaves WORK_1; EncryptFinal is then
// admitted, but a single-part Encrypt is not.
struct SAdmission {
  bool rgb[3][6];
  bool Admits(ECall call, CK_ULONG ulState) const { return ulState <= kOpFinal && rgb[call][ulState]; }
  // The refusal of a call the state does not admit.
  static HRESULT Refusal(const wchar_t* kFn, CK_ULONG ulState) {
    // With nothing running the caller has to call Init first, which is a different answer from
    // mixing call kinds in a running operation.
    if (ulState == kOpNone || ulState >= kOpFinal) {
      return zimo::Fail(kFn, L"Check state is not none or final", P11Hr(CKR_OPERATION_NOT_INITIALIZED));
    }
    return zimo::Fail(kFn, L"Check single-part and multi-part calls are not mixed", P11Hr(CKR_OPERATION_ACTIVE));
  }
};
//                                 NONE   INIT   WORK_1 WORK   FINAL_1 FINAL
constexpr SAdmission kOperationStates{{{false, true, false, false, true, false},    // single-part
                                       {false, true, true, true, false, false},     // update
                                       {false, true, true, true, false, false}}};   // final (INIT: empty input)
// The three names share one table, so a change to kOperationStates changes ciphers, signatures and
// digests together. Verify is checked through kCipherStates.
constexpr const SAdmission& kCipherStates = kOperationStates;
constexpr const SAdmission& kSignStates = kOperationStates;
constexpr const SAdmission& kDigestStates = kOperationStates;

// Translates the CryptoAPI algorithm of a secret key into the id the host cipher understands.
struct SSecretCipher {
  DWORD dwAlgId;
  BYTE byZiAlg;
};
constexpr SSecretCipher kSecretCiphers[] = {
    {P11_CALG_DES, ZI_ALG_DES},
    {P11_CALG_3DES, ZI_ALG_3DES_3KEY},
    {P11_CALG_RC4, ZI_ALG_RC4},
};

// CipherInit uses the result without a null check, so each secret-key algorithm named in the
// cipher mechanism table needs a row in kSecretCiphers.
const SSecretCipher* FindSecretCipher(DWORD dwAlgId) {
  for (const SSecretCipher& row : kSecretCiphers) {
    if (row.dwAlgId == dwAlgId) return &row;
  }
  return nullptr;
}


// The record's cipher context, or null.
CP11CipherContext* CipherOf(const P11OperationRecord& record) {
  // Null both when the record has no working state and when that state has no cipher, as after an
  // Init with a container key.
  const CP11OperationWork* pWork = WorkOf(record);
  return pWork != nullptr ? pWork->pCipher.get() : nullptr;
}

// The record's working state, made when it has none.
CP11OperationWork& Work(P11OperationRecord& record) {
  if (CP11OperationWork* pWork = WorkOf(record)) return *pWork;
  auto pWork = std::make_unique<CP11OperationWork>();
  // The reference is taken before ownership moves into the record. It stays valid until the
  // record's pContext is reset or replaced, so callers must not keep it across either.
  CP11OperationWork& work = *pWork;
  record.pContext = std::move(pWork);
  return work;
}

// Covers container keys only. Secret always answers false because CipherInit compares a secret
// key's algorithm with the mechanism row itself.
bool KeyFits(EKeyKind kind, DWORD dwType) {
  switch (kind) {
    case EKeyKind::Rsa:
      return dwType == P11_KEY_RSA1024 || dwType == P11_KEY_RSA2048;
    case EKeyKind::Sm2:
      return dwType == P11_KEY_SM2;
    case EKeyKind::Secret:
      return false;
  }
  return false;
}

// What the token layer's failures say that the operation passes on as
// itself. Anything not here is the operation's own failure.
struct STokenFailureRow {
  std::uint32_t dwCode;
  std::uint32_t dwMask;
  HRESULT hrAnswer;  // 0: the code itself (the C_* boundary maps it)
};
constexpr STokenFailureRow kTokenFailures[] = {
    {0x80070001u, 0xFFFFFFFFu, Rv(CKR_FUNCTION_CANCELED)},  // PIN dialog cancelled or not shown
    {0x8010006Eu, 0xFFFFFFFFu, Rv(CKR_FUNCTION_CANCELED)},  // button confirmation cancelled
    {0x8010000Au, 0xFFFFFFFFu, Rv(CKR_FUNCTION_CANCELED)},  // button confirmation timed out
    {0x80070050u, 0xFFFFFFFFu, Rv(CKR_FUNCTION_CANCELED)},
    {0x8010006Cu, 0xFFFFFFFFu, Rv(CKR_PIN_LOCKED)},         // no tries left
    {0x80006983u, 0xFFFFFFFFu, Rv(CKR_PIN_LOCKED)},
    {0x800063C0u, 0xFFFFFFF0u, Rv(CKR_PIN_INCORRECT)},      // wrong PIN, tries left in the low nibble
    // The key's object is no longer the one the handle names (made again by
    // another program since the handle was handed out).
    {0x80070082u, 0xFFFFFFFFu, Rv(CKR_KEY_HANDLE_INVALID)},
    {0x8007000Eu, 0xFFFFFFFFu, Rv(CKR_HOST_MEMORY)},
    {0x80070102u, 0xFFFFFFFFu, Rv(CKR_HOST_MEMORY)},
    {0x80070032u, 0xFFFFFFFFu, Rv(CKR_DEVICE_REMOVED)},
    {0x80070030u, 0xFFFFFFFFu, 0},                          // the token is not there
    {0x80070111u, 0xFFFFFFFFu, 0},                          // the device is gone
    {0x80070201u, 0xFFFFFFFFu, 0},                          // the device does not open
    {0x8007048Fu, 0xFFFFFFFFu, 0},                          // device not connected
    {0x80100069u, 0xFFFFFFFFu, 0},                          // card removed
    {0x80100017u, 0xFFFFFFFFu, 0},                          // reader unavailable
};

// The output convention: true when the call goes on to its work; otherwise
// *phr holds the answer and *pulLen the needed length.
bool OutputConvention(const wchar_t* kFn, const wchar_t* pszStep, const BYTE* pOut, CK_ULONG* pulLen,
                      std::uint64_t nNeeded, CK_ULONG* pulState, CK_ULONG ulLengthOnlyState, HRESULT* phr) {
  // Checked in 64 bits before the cast to CK_ULONG below, which could otherwise cut a long length
  // down to a small one. The second limit matters where CK_ULONG is itself narrower than the
  // needed value.
  if (nNeeded > kMaxOutput || nNeeded > std::numeric_limits<CK_ULONG>::max()) {
    *pulLen = 0;
    *phr = zimo::Fail(kFn, L"Check output length", Rv(CKR_DATA_LEN_RANGE));
    return false;
  }
  // The caller's capacity has to be read first, because the same variable is overwritten with the
  // needed length on the next line. With 5 bytes offered and 8 needed, the caller gets
  // CKR_BUFFER_TOO_SMALL and finds 8 there.
  const CK_ULONG ulCapacity = *pulLen;
  *pulLen = static_cast<CK_ULONG>(nNeeded);
  // A null output pointer is a length question whatever capacity came with it. It moves the state
  // to the one the caller named, which fixes the operation as single-part or multi-part from here
  // on.
  if (pOut == nullptr) {
    *pulState = ulLengthOnlyState;
    zimo::Pass(kFn, L"Answer the output length");
    *phr = S_OK;
    return false;
  }
  // Unlike a length answer, a short buffer leaves the state alone, so the same call can be
  // repeated with a larger buffer.
  if (ulCapacity < nNeeded) {
    *phr = zimo::Fail(kFn, pszStep, Rv(CKR_BUFFER_TOO_SMALL));
    return false;
  }
  return true;
}

// The common checks of a single-part, update or final call up to the key:
// the session, the state, the token object, the key handle.
HRESULT CheckCall(const wchar_t* kFn, const P11SessionRef& ref, P11OperationRecord P11SessionCrypto::*pRecord,
                  const SAdmission& states, ECall call, P11OperationRecord** ppRecord, CK_OBJECT_CLASS* pulClass,
                  DWORD* pdwSpec) {
  // The member pointer picks which of the session's four records the call works on, so the same
  // checks serve all the key operations. The out parameter ppRecord is set only on success;
  // callers must not use it after a failure.
  if (ref.hrSession != S_OK || ref.pCrypto == nullptr) {
    return zimo::Fail(kFn, L"Check ulSessionID", Rv(CKR_SESSION_HANDLE_INVALID));
  }
  P11OperationRecord& record = ref.pCrypto->*pRecord;
  // The state comes before the token and key checks: with no operation running, the handle in the
  // record is left over or unset and must not be looked up.
  if (!states.Admits(call, record.ulOperationState)) return SAdmission::Refusal(kFn, record.ulOperationState);
  if (ref.pToken == nullptr) return zimo::Fail(kFn, L"Check pTokenHandle", Rv(CKR_SESSION_HANDLE_INVALID));
  // The handle was valid at Init, but the object may have gone since then, so it is looked up
  // again on each call. The lookup also supplies the class that the callers branch on.
  if (!ref.pToken->IsObjectHandleIDValid(record.hKey, pulClass, pdwSpec)) {
    return zimo::Fail(kFn, L"Check hKey invalid", Rv(CKR_KEY_HANDLE_INVALID));
  }
  *ppRecord = &record;
  return S_OK;
}

// True while an operation runs: from its Init until a call ends it (a
// final or single-part call that did its work, or any failure but a short
// buffer). A length answer leaves it running.
bool IsRunning(CK_ULONG ulState) { return ulState != kOpNone && ulState != kOpFinal; }

// An Init while the same kind of operation runs in the session is refused
// and the running one goes on: the application ends it first (its final
// call, or a failure).
HRESULT CheckNotRunning(const wchar_t* kFn, CK_ULONG ulState) {
  if (IsRunning(ulState)) return zimo::Fail(kFn, L"Check no operation of this kind runs", Rv(CKR_OPERATION_ACTIVE));
  return S_OK;
}

// The key must allow the operation (its CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN
// or CKA_VERIFY).
HRESULT CheckKeyUsage(const wchar_t* kFn, IP11CryptoToken* pToken, CK_OBJECT_HANDLE hKey, DWORD dwNeeded) {
  DWORD dwUsage = 0;
  const HRESULT hr = P11Fold(pToken->GetKeyUsage(hKey, &dwUsage));
  if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyUsage", hr);
  // Each caller passes a single usage bit. The test asks for a common bit, so a mask of several
  // bits would pass when just one of them is granted.
  if ((dwUsage & dwNeeded) == 0) return zimo::Fail(kFn, L"Check key usage", Rv(CKR_KEY_FUNCTION_NOT_PERMITTED));
  return S_OK;
}

// The checks a key operation's Init starts with: the session, no operation
// of the kind running, the mechanism, the token object, the key handle.
HRESULT CheckKeyInit(const wchar_t* kFn, const P11SessionRef& ref, P11OperationRecord P11SessionCrypto::*pRecord,
                     const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey, CK_OBJECT_CLASS* pulClass,
                     DWORD* pdwSpec) {
  if (ref.hrSession != S_OK || ref.pCrypto == nullptr) {
    return zimo::Fail(kFn, L"Check ulSessionID", Rv(CKR_SESSION_HANDLE_INVALID));
  }
  // This comes before the mechanism and key checks, so an Init during a running operation is
  // answered CKR_OPERATION_ACTIVE even if its other arguments are also wrong.
  if (HRESULT hr = CheckNotRunning(kFn, (ref.pCrypto->*pRecord).ulOperationState); hr != S_OK) return hr;
  if (pMechanism == nullptr) return zimo::Fail(kFn, L"Check pMechanism", Rv(CKR_ARGUMENTS_BAD));
  if (ref.pToken == nullptr) return zimo::Fail(kFn, L"Check pTokenHandle", Rv(CKR_SESSION_HANDLE_INVALID));
  if (!ref.pToken->IsObjectHandleIDValid(hKey, pulClass, pdwSpec)) {
    return zimo::Fail(kFn, L"Check hKey invalid", Rv(CKR_KEY_HANDLE_INVALID));
  }
  return S_OK;
}

// Key size in bytes of a container key (the RSA modulus; 32 for SM2).
HRESULT KeyBytes(const wchar_t* kFn, IP11CryptoToken* pToken, CK_OBJECT_HANDLE hKey, DWORD* pdwType,
                 DWORD* pdwBytes) {
  // The byte length found here sets the output size of RSA operations and the exact input length
  // of an RSA decryption or verification, for example 1024 / 8 = 128.
  HRESULT hr = P11Fold(pToken->GetKeyObjectType(hKey, pdwType));
  if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyObjectType", hr);
  DWORD dwBits = 0;
  hr = P11Fold(GetKeyBitsLengthFromKeyType(static_cast<BYTE>(*pdwType), &dwBits));
  // The type was cut to one byte for the lookup, so a value above 0xFF has to be refused even when
  // the lookup succeeded. A type of 0x101 would otherwise be read as 1, the code of an RSA-1024
  // key.
  if (hr != S_OK || *pdwType > 0xFF) return zimo::Fail(kFn, L"GetKeyBitsLengthFromKeyType", hr != S_OK ? hr : Rv(CKR_KEY_TYPE_INCONSISTENT));
  *pdwBytes = dwBits / 8;
  return S_OK;
}

// ---------------------------------------------------------------- cipher Init

HRESULT CipherInit(const wchar_t* kFn, const P11SessionRef& ref, bool bEncrypt, const CK_MECHANISM* pMechanism,
                   CK_OBJECT_HANDLE hKey) {
  // The steps up to the cipher context work on locals, and the record is written only after they
  // have succeeded. A refused Init therefore leaves the record as it was, with no half-filled
  // operation in it.
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  if (HRESULT hrCheck = CheckKeyInit(kFn, ref, bEncrypt ? &P11SessionCrypto::stEncryptOperation
                                                        : &P11SessionCrypto::stDecryptOperation,
                                     pMechanism, hKey, &ulClass, &dwSpec);
      hrCheck != S_OK) {
    return hrCheck;
  }
  DWORD dwType = 0;
  HRESULT hr = P11Fold(ref.pToken->GetKeyObjectType(hKey, &dwType));
  if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyObjectType", hr);
  const SCipherMechanism* pRow = FindCipherMechanism(pMechanism->mechanism);
  if (pRow == nullptr) return zimo::Fail(kFn, L"Not support mechanism", Rv(CKR_MECHANISM_INVALID));
  // The row's kind decides the whole path: a secret key gets a host cipher context, while a
  // container key only has its handle and mechanism recorded and does its work on the token later.
  const bool bSecret = pRow->kind == EKeyKind::Secret;
  // A secret key fits only its own cipher's mechanisms, a container key
  // never those.
  const bool bFits = bSecret ? (ulClass == CKO_SECRET_KEY && dwType == pRow->dwSecretAlg)
                             : (ulClass != CKO_SECRET_KEY && KeyFits(pRow->kind, dwType));
  if (!bFits) return zimo::Fail(kFn, pRow->pszStep, Rv(CKR_KEY_TYPE_INCONSISTENT));
  hr = CheckKeyUsage(kFn, ref.pToken, hKey, bEncrypt ? P11_USAGE_ENCRYPT : P11_USAGE_DECRYPT);
  if (hr != S_OK) return hr;

  std::unique_ptr<CP11CipherContext> pCipher;
  if (bSecret) {
    SymKeyHandle* pKey = nullptr;
    hr = P11Fold(ref.pToken->GetSymKeyHandle(hKey, &pKey));
    if (hr != S_OK || pKey == nullptr) return zimo::Fail(kFn, L"GetSymKeyHandle", hr != S_OK ? hr : Rv(CKR_KEY_HANDLE_INVALID));
    // A parameter counts as an IV only with both a pointer and a length; either one missing means
    // no IV, not an error.
    const bool bHasIV = pMechanism->pParameter != nullptr && pMechanism->ulParameterLen > 0;
    // The length is compared for ECB mechanisms as well, so a parameter of the wrong size is
    // refused there even though its bytes would not be used. IVBits counts bits, so a 64-bit IV
    // means 8 bytes.
    if (bHasIV && pMechanism->ulParameterLen != pKey->IVBits() / 8) {
      return zimo::Fail(kFn, L"Check IV size", Rv(CKR_MECHANISM_PARAM_INVALID));
    }
    const SSecretCipher* pCipherRow = FindSecretCipher(pRow->dwSecretAlg);
    CP11CipherContext::SParams params;
    params.byZiAlg = pCipherRow->byZiAlg;
    params.bEncrypt = bEncrypt;
    params.bCbc = pRow->bCbc;
    params.bPad = pRow->bPad;
    // The spans for key and IV only refer to the key object's and the caller's memory; they are
    // used up by Start within this call and not kept in the record.
    params.key = pKey->KeyValue();
    // Without a parameter the operation starts from a zero IV, never from
    // one an earlier operation gave; an ECB mechanism does not use it.
    if (bHasIV && pRow->bCbc) {
      params.iv = std::span<const BYTE>(static_cast<const BYTE*>(pMechanism->pParameter), pMechanism->ulParameterLen);
    }
    // Tested ahead of Start, which would report an empty key as a wrong key length; here it is
    // answered as a bad key handle.
    if (params.key.empty()) return zimo::Fail(kFn, L"SymEncryptInit", Rv(CKR_KEY_HANDLE_INVALID));
    hr = CP11CipherContext::Start(params, &pCipher);
    if (hr != S_OK) return zimo::Fail(kFn, L"SymEncryptInit", Rv(CKR_FUNCTION_FAILED));
  }
  P11OperationRecord& record = bEncrypt ? ref.pCrypto->stEncryptOperation : ref.pCrypto->stDecryptOperation;
  // Drops what an earlier, finished operation may have left. For a container key nothing replaces
  // it, and that null context is what makes CipherOf answer null.
  record.pContext.reset();
  if (pCipher) {
    auto pWork = std::make_unique<CP11OperationWork>();
    pWork->pCipher = std::move(pCipher);
    record.pContext = std::move(pWork);
  }
  record.hKey = hKey;
  record.ulMechanism = pMechanism->mechanism;
  record.ulOperationState = kOpInit;
  zimo::Pass(kFn, L"Set operation state");
  return S_OK;
}

// The secret-key class rules of the update and final calls.
HRESULT SecretOnly(const wchar_t* kFn, CK_OBJECT_CLASS ulClass, const P11OperationRecord& record) {
  // A container key has no multi-part form. A private key is answered with CKR_FUNCTION_FAILED,
  // another non-secret class with CKR_OBJECT_HANDLE_INVALID.
  if (ulClass == CKO_PRIVATE_KEY) return zimo::Fail(kFn, L"AymKey not support encryptUpdate", Rv(CKR_FUNCTION_FAILED));
  if (ulClass != CKO_SECRET_KEY) return zimo::Fail(kFn, L"Unsupport object type", Rv(CKR_OBJECT_HANDLE_INVALID));
  // The update and final calls dereference CipherOf without testing it again and rely on this
  // check.
  if (CipherOf(record) == nullptr) return zimo::Fail(kFn, L"Check cipher context", Rv(CKR_OPERATION_NOT_INITIALIZED));
  return S_OK;
}

// The checks of a multi-part cipher call: those of every call, then the
// secret-key class rules.
HRESULT CheckCipherCall(const wchar_t* kFn, const P11SessionRef& ref, bool bEncrypt, ECall call,
                        P11OperationRecord** ppRecord) {
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  HRESULT hr = CheckCall(kFn, ref, bEncrypt ? &P11SessionCrypto::stEncryptOperation : &P11SessionCrypto::stDecryptOperation,
                         kCipherStates, call, ppRecord, &ulClass, &dwSpec);
  // ppRecord is filled only when CheckCall succeeds, so the class rules must not run after a
  // failure.
  if (hr == S_OK) hr = SecretOnly(kFn, ulClass, **ppRecord);
  return hr;
}

HRESULT CipherUpdate(const wchar_t* kFn, const P11SessionRef& ref, bool bEncrypt, const BYTE* pIn, CK_ULONG ulInLen,
                     BYTE* pOut, CK_ULONG* pulOutLen) {
  if (pulOutLen == nullptr) return zimo::Fail(kFn, L"Check pulPartLen is NULL", Rv(CKR_ARGUMENTS_BAD));
  P11OperationRecord* pRecord = nullptr;
  HRESULT hr = CheckCipherCall(kFn, ref, bEncrypt, kUpdate, &pRecord);
  if (hr == S_OK && pIn == nullptr && ulInLen != 0) hr = zimo::Fail(kFn, L"Check pPart", Rv(CKR_ARGUMENTS_BAD));
  if (hr != S_OK) {
    *pulOutLen = 0;
    return hr;
  }
  // The bound is what the caller must offer, not what it will get. Decrypting 16 DES bytes in a
  // fresh operation asks for 16, but writes 8 because the last block is held back. Encrypting 5
  // bytes asks for 0, so a buffer of length 0 is enough and the 5 bytes wait in the context.
  if (!OutputConvention(kFn, L"Check *pulPartLen", pOut, pulOutLen, CipherOf(*pRecord)->UpdateBound(ulInLen),
                        &pRecord->ulOperationState, kOpWork1, &hr)) {
    return hr;
  }
  DWORD dwOut = 0;
  hr = CipherOf(*pRecord)->Update(std::span<const BYTE>(pIn, ulInLen), pOut, &dwOut);
  // The state is not changed on this path, and the context stays in the record until the operation
  // is ended.
  if (hr != S_OK) {
    *pulOutLen = 0;
    return zimo::Fail(kFn, bEncrypt ? L"SymEncryptUpdate" : L"SymDecryptUpdate", hr);
  }
  *pulOutLen = dwOut;
  // Set even when no byte came out, since the context now holds input and a single-part call must
  // no longer be admitted.
  pRecord->ulOperationState = kOpWork;
  zimo::Pass(kFn, bEncrypt ? L"SymEncryptUpdate" : L"SymDecryptUpdate");
  return S_OK;
}

HRESULT CipherFinal(const wchar_t* kFn, const P11SessionRef& ref, bool bEncrypt, BYTE* pOut, CK_ULONG* pulOutLen) {
  if (pulOutLen == nullptr) return zimo::Fail(kFn, L"Check pulLastPartLen is NULL", Rv(CKR_ARGUMENTS_BAD));
  P11OperationRecord* pRecord = nullptr;
  HRESULT hr = CheckCipherCall(kFn, ref, bEncrypt, kFinal, &pRecord);
  DWORD dwNeeded = 0;
  if (hr == S_OK) {
    // The pending length is judged before the output convention, so an incomplete block is
    // reported even to a caller that only asks for the length. With 5 DES bytes pending and no
    // padding, encryption answers CKR_DATA_LEN_RANGE.
    hr = CipherOf(*pRecord)->FinalBound(&dwNeeded);
    if (hr != S_OK) zimo::Fail(kFn, L"Check input length", hr);
  }
  if (hr != S_OK) {
    *pulOutLen = 0;
    return hr;
  }
  // For a padded decryption the length is a full block, since the true count is known only after
  // the padding is read. The caller may be asked for 8 and then receive 3.
  if (!OutputConvention(kFn, L"Check *pulLastPartLen", pOut, pulOutLen, dwNeeded, &pRecord->ulOperationState,
                        kOpWork, &hr)) {
    return hr;
  }
  DWORD dwOut = 0;
  hr = CipherOf(*pRecord)->Final(pOut, &dwOut);
  // The final step spends the context whatever its outcome.
  pRecord->pContext.reset();
  if (hr != S_OK) {
    *pulOutLen = 0;
    // NONE and FINAL both refuse further calls and both allow a new Init; NONE marks that the
    // operation failed.
    pRecord->ulOperationState = kOpNone;
    return zimo::Fail(kFn, bEncrypt ? L"SymEncryptFinal" : L"SymDecryptFinal", hr);
  }
  *pulOutLen = dwOut;
  pRecord->ulOperationState = kOpFinal;
  zimo::Pass(kFn, bEncrypt ? L"SymEncryptFinal" : L"SymDecryptFinal");
  return S_OK;
}

// Single-part secret-key cipher: the whole input through the operation's
// context, into a working buffer, then out.
HRESULT CipherWhole(const wchar_t* kFn, P11OperationRecord* pRecord, std::span<const BYTE> in, std::uint64_t nNeeded,
                    BYTE* pOut, CK_ULONG* pulOutLen) {
  CP11CipherContext& cipher = *CipherOf(*pRecord);
  const wchar_t* const pszStep = cipher.Encrypting() ? L"SymEncryptUpdate" : L"SymDecryptUpdate";
  // The result reaches the caller's buffer only after the last step succeeded, so a wrong padding
  // leaves no partial plain text there. It also lets input and output overlap, because the input
  // is read completely before the output is written.
  CSecureBuffer work;
  // The two extra 16-byte blocks leave room beyond nNeeded, so a total that turns out too long can
  // be detected below instead of overrunning the buffer.
  if (!work.Allocate(static_cast<std::size_t>(nNeeded) + 2 * 16)) {
    *pulOutLen = 0;
    return zimo::Fail(kFn, L"New buffer", Rv(CKR_HOST_MEMORY));
  }
  DWORD dwUpdated = 0;
  HRESULT hr = cipher.Update(in, work.data(), &dwUpdated);
  DWORD dwLast = 0;
  // Final continues where Update stopped. Encrypting 10 bytes with padded DES writes 8 in Update
  // and 8 in Final, which matches the 16 that the caller computed as nNeeded.
  if (hr == S_OK) hr = cipher.Final(work.data() + dwUpdated, &dwLast);
  // Final has spent the context, or Update failed and it cannot be continued, so it is dropped
  // before the result is examined.
  pRecord->pContext.reset();
  if (hr != S_OK || static_cast<std::uint64_t>(dwUpdated) + dwLast > nNeeded) {
    *pulOutLen = 0;
    pRecord->ulOperationState = kOpNone;
    return zimo::Fail(kFn, pszStep, hr != S_OK ? hr : Rv(CKR_FUNCTION_FAILED));
  }
  std::memcpy(pOut, work.data(), static_cast<std::size_t>(dwUpdated) + dwLast);
  *pulOutLen = dwUpdated + dwLast;
  pRecord->ulOperationState = kOpFinal;
  return S_OK;
}

// ---------------------------------------------------------------- signing helpers

HRESULT SignKeyChecks(const wchar_t* kFn, IP11CryptoToken* pToken, CK_OBJECT_HANDLE hKey, DWORD dwSpec,
                      std::string* pContainer, DWORD* pdwContainerSpec) {
  HRESULT hr = S_OK;
  // Only the signing calls pass a container name to fill, because PriKeySignHash addresses the key
  // by name and key spec. The Init calls and verification work by handle and pass null.
  if (pContainer != nullptr) {
    hr = P11Fold(pToken->GetContainerName(hKey, pContainer, pdwContainerSpec));
    if (hr != S_OK) return zimo::Fail(kFn, L"pTokenHandle->GetObjectInfo", hr);
  }
  // Either key pair signs (CKA_SIGN true), whatever else its container
  // holds; the container's kind only has to be readable.
  (void)dwSpec;
  DWORD dwKind = 0;
  hr = P11Fold(pToken->GetContainerType(hKey, &dwKind));
  if (hr != S_OK) return zimo::Fail(kFn, L"GetContainerType", hr);
  return S_OK;
}

HRESULT SignOrVerifyInit(const wchar_t* kFn, const P11SessionRef& ref, bool bSign, const CK_MECHANISM* pMechanism,
                         CK_OBJECT_HANDLE hKey) {
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  if (HRESULT hrCheck = CheckKeyInit(kFn, ref, bSign ? &P11SessionCrypto::stSignOperation
                                                     : &P11SessionCrypto::stVerifyOperation,
                                     pMechanism, hKey, &ulClass, &dwSpec);
      hrCheck != S_OK) {
    return hrCheck;
  }
  // Signing takes the private half and verification the public half; handing in the other one of
  // the pair is a key type error.
  if (ulClass != (bSign ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY)) {
    return zimo::Fail(kFn, bSign ? L"Sign only support CKO_PRIVATE_KEY" : L"Sign only support CKO_PUBLIC_KEY",
                      Rv(CKR_KEY_TYPE_INCONSISTENT));
  }
  if (HRESULT hrUsage = CheckKeyUsage(kFn, ref.pToken, hKey, bSign ? P11_USAGE_SIGN : P11_USAGE_VERIFY);
      hrUsage != S_OK) {
    return hrUsage;
  }
  HRESULT hr = SignKeyChecks(kFn, ref.pToken, hKey, dwSpec, nullptr, nullptr);
  if (hr != S_OK) return hr;
  DWORD dwType = 0;
  hr = P11Fold(ref.pToken->GetKeyObjectType(hKey, &dwType));
  if (hr != S_OK) return zimo::Fail(kFn, L"GetKeyObjectType", hr);
  const SSignMechanism* pRow = FindSignMechanism(pMechanism->mechanism);
  if (pRow == nullptr) return zimo::Fail(kFn, L"Not support mechanism", Rv(CKR_MECHANISM_INVALID));
  // The mechanism row names RSA or SM2, and both RSA sizes fit an RSA row, so CKM_SHA256_RSA_PKCS
  // works with a 1024-bit or a 2048-bit key but not with an SM2 key.
  if (!KeyFits(pRow->kind, dwType)) {
    return zimo::Fail(kFn, pRow->kind == EKeyKind::Sm2 ? L"Check ulKeyType (CKM_SM2_CRYPT)" : L"Check ulKeyType (CKM_RSA_PKCS)",
                      Rv(CKR_KEY_TYPE_INCONSISTENT));
  }
  P11OperationRecord& record = bSign ? ref.pCrypto->stSignOperation : ref.pCrypto->stVerifyOperation;
  // Input gathered by an earlier signature must go before the new one starts; otherwise
  // StartSignInput would find bSignStarted set and append to it.
  record.pContext.reset();
  record.bHasParameter =
      pRow->bTakesParameter && pMechanism->pParameter != nullptr && pMechanism->ulParameterLen > 0 ? 1 : 0;
  // This value later decides the signing path: IsDigestInput reads it to tell a ready digest from
  // a message that still has to be hashed.
  record.ulHashAlgID = pRow->dwHashAlgId;
  record.ulMechanism = pMechanism->mechanism;
  record.hKey = hKey;
  record.ulOperationState = kOpInit;
  zimo::Pass(kFn, L"Set operation state");
  return S_OK;
}

// True for mechanisms whose input is signed as given. In that case StartSignInput makes no hash
// object, and a null pHash is what tells SignUpdate and SignFinal to use rawInput.
bool IsDigestInput(DWORD dwAlgId) { return dwAlgId == P11_CALG_RSA_SIGN || dwAlgId == P11_CALG_SM2_SIGN; }

// Starts the multi-part input of a signature: a running hash (after the
// key's Z value for SM2 with SM3) or the gathered digest.
HRESULT StartSignInput(const wchar_t* kFn, IP11CryptoToken* pToken, P11OperationRecord* pRecord) {
  // Called by each SignUpdate and again by SignFinal, so it must act only once. When SignFinal
  // comes with no update before it, this is where the hash of the empty message is set up.
  if (Work(*pRecord).bSignStarted) return S_OK;
  Work(*pRecord).rawInput.clear();
  if (!IsDigestInput(pRecord->ulHashAlgID)) {
    auto pHash = std::make_unique<HashHandle>();
    HRESULT hr = pHash->Init(pRecord->ulHashAlgID);
    if (hr != S_OK) return zimo::Fail(kFn, L"pHashHandle->Init", Rv(CKR_FUNCTION_FAILED));
    // The SM2 signature scheme hashes Z, a 32-byte value derived from the signer's public key,
    // ahead of the message. It must enter the hash before the first message byte, which is why it
    // is done at the start and needs the public key from the token.
    if (pRecord->ulHashAlgID == P11_CALG_SM3) {
      P11PublicKey key;
      hr = pToken->ExportPubKey(pRecord->hKey, &key);
      if (hr != S_OK) return zimo::Fail(kFn, L"ExportPubKey", TokenFailure(hr, Rv(CKR_FUNCTION_FAILED)));
      // Both coordinates must be exactly 32 bytes, because they are copied into fixed halves of a
      // 64-byte buffer. A shorter one would leave part of that buffer unset, and a longer one
      // would run past its half.
      if (key.x.size() != 32 || key.y.size() != 32) return zimo::Fail(kFn, L"Check SM2 key", Rv(CKR_FUNCTION_FAILED));
      BYTE rgbXY[64];
      std::copy(key.x.begin(), key.x.end(), rgbXY);
      std::copy(key.y.begin(), key.y.end(), rgbXY + 32);
      BYTE rgbZ[32] = {};
      if (SoftCrypto::SM2_GetZVal(rgbXY, rgbZ) != S_OK) return zimo::Fail(kFn, L"SM2_GetZVal", Rv(CKR_FUNCTION_FAILED));
      hr = pHash->Update(rgbZ, sizeof(rgbZ));
      if (hr != S_OK) return zimo::Fail(kFn, L"pHashHandle->Update", Rv(CKR_FUNCTION_FAILED));
    }
    // The hash is stored only when it is fully prepared. After a failure above, pHash stays null
    // and bSignStarted false, so a half-made hash without Z cannot be picked up by a later call.
    Work(*pRecord).pHash = std::move(pHash);
  }
  Work(*pRecord).bSignStarted = true;
  return S_OK;
}

}  // namespace

// The gathered input is overwritten with zeros before the vector frees it. Resetting a record's
// pContext is enough to trigger this.
CP11OperationWork::~CP11OperationWork() { std::fill(rawInput.begin(), rawInput.end(), 0); }

CP11OperationWork* WorkOf(const P11OperationRecord& record) {
  // Answers null for an empty context and also for a context of another type, so callers need only
  // one test.
  return dynamic_cast<CP11OperationWork*>(record.pContext.get());
}

HRESULT TokenFailure(HRESULT hrToken, HRESULT hrOwn) {
  const auto dwCode = static_cast<std::uint32_t>(hrToken);
  // Expects the token layer's own code, before P11Fold, since the rows are compared with raw
  // values. A success code matches no row and yields hrOwn; callers use that when the call
  // succeeded but returned more bytes than fit.
  for (const STokenFailureRow& row : kTokenFailures) {
    if ((dwCode & row.dwMask) == row.dwCode) return row.hrAnswer != 0 ? row.hrAnswer : hrToken;
  }
  return hrOwn;
}

// ---------------------------------------------------------------- encryption

HRESULT CSessionCrypto::EncryptInit(const P11SessionRef& ref, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  static const wchar_t* const kFn = L"SessionHandle::EncryptInit";
  CSPTraceHelper trace(kFn);
  return CipherInit(kFn, ref, true, pMechanism, hKey);
}

HRESULT CSessionCrypto::DecryptInit(const P11SessionRef& ref, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  static const wchar_t* const kFn = L"SessionHandle::DecryptInit";
  CSPTraceHelper trace(kFn);
  return CipherInit(kFn, ref, false, pMechanism, hKey);
}

HRESULT CSessionCrypto::Encrypt(const P11SessionRef& ref, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pEncryptedData,
                                CK_ULONG* pulEncryptedDataLen) {
  static const wchar_t* const kFn = L"SessionHandle::Encrypt";
  CSPTraceHelper trace(kFn);
  // Without a length pointer there is nowhere to put an answer, so this is tested before the
  // state. On the later failures the length is set to 0, except for a short buffer, which reports
  // the needed length.
  if (pulEncryptedDataLen == nullptr) return zimo::Fail(kFn, L"Check pulEncryptedDataLen is NULL", Rv(CKR_ARGUMENTS_BAD));
  P11OperationRecord* pRecord = nullptr;
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  HRESULT hr = CheckCall(kFn, ref, &P11SessionCrypto::stEncryptOperation, kCipherStates, kSingle, &pRecord, &ulClass,
                         &dwSpec);
  if (hr == S_OK && pData == nullptr && ulDataLen != 0) hr = zimo::Fail(kFn, L"Check pData", Rv(CKR_ARGUMENTS_BAD));
  if (hr != S_OK) {
    *pulEncryptedDataLen = 0;
    return hr;
  }
  const std::span<const BYTE> data(pData, ulDataLen);
  if (ulClass == CKO_PUBLIC_KEY) {
    DWORD dwType = 0;
    DWORD dwBytes = 0;
    hr = KeyBytes(kFn, ref.pToken, pRecord->hKey, &dwType, &dwBytes);
    if (hr != S_OK) {
      *pulEncryptedDataLen = 0;
      return hr;
    }
    const bool bSm2 = dwType == P11_KEY_SM2;
    // PKCS #1 v1.5 pads at most k - 11 bytes; a whole modulus would go out
    // unpadded, which no decryption of this mechanism takes back.
    const std::uint64_t nMaxPlain = bSm2 ? kSm2MaxPlain : (dwBytes > 11 ? dwBytes - 11 : 0);
    // RSA-1024 takes at most 128 - 11 = 117 bytes and RSA-2048 at most 245. The check stands
    // before the output convention, so a length question about an input that cannot be encrypted
    // is refused as well.
    if (ulDataLen > nMaxPlain) {
      *pulEncryptedDataLen = 0;
      return zimo::Fail(kFn, L"Check plain text length", Rv(CKR_DATA_LEN_RANGE));
    }
    // An RSA result always fills the modulus, while an SM2 result grows with the input: 32 bytes
    // of plain text need 32 + 97 = 129. The sum is made in 64 bits.
    const std::uint64_t nNeeded = bSm2 ? std::uint64_t{ulDataLen} + kSm2CipherOverhead : dwBytes;
    if (!OutputConvention(kFn, L"Check *pulEncryptedDataLen", pEncryptedData, pulEncryptedDataLen, nNeeded,
                          &pRecord->ulOperationState, kOpFinal1, &hr)) {
      return hr;
    }
    // Taken from the key type instead of the record. The two agree, because CipherInit admitted
    // only a mechanism whose kind fits the key.
    const CK_MECHANISM_TYPE ulMechanism = bSm2 ? CKM_SM2_CRYPT : CKM_RSA_PKCS;
    std::vector<BYTE> cipher;
    hr = ref.pToken->PubKeyEncrypt(pRecord->hKey, ulMechanism, data, &cipher);
    // The size is tested together with the result, because the copy below relies on the capacity
    // having been compared with nNeeded. An oversized answer with S_OK becomes CKR_FUNCTION_FAILED
    // through TokenFailure.
    if (hr != S_OK || cipher.size() > nNeeded) {
      *pulEncryptedDataLen = 0;
      return zimo::Fail(kFn, L"AsymEncrypt", TokenFailure(hr, Rv(CKR_FUNCTION_FAILED)));
    }
    std::copy(cipher.begin(), cipher.end(), pEncryptedData);
    *pulEncryptedDataLen = static_cast<CK_ULONG>(cipher.size());
    pRecord->ulOperationState = kOpFinal;
    zimo::Pass(kFn, L"AsymEncrypt");
    return S_OK;
  }
  if (ulClass == CKO_SECRET_KEY && CipherOf(*pRecord)) {
    CP11CipherContext& cipher = *CipherOf(*pRecord);
    const unsigned nBlock = cipher.BlockLength();
    std::uint64_t nNeeded = ulDataLen;
    if (cipher.Padding()) {
      // Padding always adds between 1 byte and a full block: 10 bytes become 8 * (1 + 1) = 16, and
      // 16 bytes become 24. The product is 64-bit, so a length of 0xFFFFFFFF gives 0x100000000 and
      // is refused by OutputConvention instead of wrapping to 0.
      nNeeded = std::uint64_t{nBlock} * (ulDataLen / nBlock + 1);
    } else if (ulDataLen % nBlock != 0) {
      *pulEncryptedDataLen = 0;
      return zimo::Fail(kFn, L"Check plain text length", Rv(CKR_DATA_LEN_RANGE));
    }
    if (!OutputConvention(kFn, L"Check *pulEncryptedDataLen", pEncryptedData, pulEncryptedDataLen, nNeeded,
                          &pRecord->ulOperationState, kOpFinal1, &hr)) {
      return hr;
    }
    // CipherWhole sets the length and the state itself on success. From its cipher step on, it
    // also ends the operation when that step fails.
    hr = CipherWhole(kFn, pRecord, data, nNeeded, pEncryptedData, pulEncryptedDataLen);
    if (hr == S_OK) zimo::Pass(kFn, L"SymEncryptFinal");
    return hr;
  }
  *pulEncryptedDataLen = 0;
  return zimo::Fail(kFn, L"Unsupport object type", Rv(CKR_OBJECT_HANDLE_INVALID));
}

HRESULT CSessionCrypto::EncryptUpdate(const P11SessionRef& ref, const BYTE* pPart, CK_ULONG ulPartLen,
                                      BYTE* pEncryptedPart, CK_ULONG* pulEncryptedPartLen) {
  static const wchar_t* const kFn = L"SessionHandle::EncryptUpdate";
  CSPTraceHelper trace(kFn);
  return CipherUpdate(kFn, ref, true, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

HRESULT CSessionCrypto::EncryptFinal(const P11SessionRef& ref, BYTE* pLastEncryptedPart,
                                     CK_ULONG* pulLastEncryptedPartLen) {
  static const wchar_t* const kFn = L"SessionHandle::EncryptFinal";
  CSPTraceHelper trace(kFn);
  return CipherFinal(kFn, ref, true, pLastEncryptedPart, pulLastEncryptedPartLen);
}

// ---------------------------------------------------------------- decryption

HRESULT CSessionCrypto::Decrypt(const P11SessionRef& ref, const BYTE* pEncryptedData, CK_ULONG ulEncryptedDataLen,
                                BYTE* pData, CK_ULONG* pulDataLen) {
  static const wchar_t* const kFn = L"SessionHandle::Decrypt";
  CSPTraceHelper trace(kFn);
  if (pulDataLen == nullptr) return zimo::Fail(kFn, L"Check pulDataLen is NULL", Rv(CKR_ARGUMENTS_BAD));
  P11OperationRecord* pRecord = nullptr;
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  HRESULT hr = CheckCall(kFn, ref, &P11SessionCrypto::stDecryptOperation, kCipherStates, kSingle, &pRecord, &ulClass,
                         &dwSpec);
  if (hr == S_OK && pEncryptedData == nullptr && ulEncryptedDataLen != 0) {
    hr = zimo::Fail(kFn, L"Check pEncryptedData", Rv(CKR_ARGUMENTS_BAD));
  }
  if (hr != S_OK) {
    *pulDataLen = 0;
    return hr;
  }
  const std::span<const BYTE> input(pEncryptedData, ulEncryptedDataLen);
  if (ulClass == CKO_PRIVATE_KEY) {
    DWORD dwType = 0;
    DWORD dwBytes = 0;
    hr = KeyBytes(kFn, ref.pToken, pRecord->hKey, &dwType, &dwBytes);
    if (hr != S_OK) {
      *pulDataLen = 0;
      return hr;
    }
    // For RSA the plain text length is unknown until the padding is removed, so the full modulus
    // is asked for and the real, shorter length is reported after the work.
    std::uint64_t nNeeded = dwBytes;
    if (dwType == P11_KEY_SM2) {
      // Shorter input cannot hold a point and a hash in either form, so it is refused before a
      // decode is tried.
      if (ulEncryptedDataLen < kSm2DecodedOverhead) {
        *pulDataLen = 0;
        return zimo::Fail(kFn, L"Check sm2 cipher length > 96 bytes", Rv(CKR_ENCRYPTED_DATA_LEN_RANGE));
      }
      // The length of C2: from the DER form when the input is one, else
      // from the raw form 04 || X || Y || C2 || C3.
      std::vector<BYTE> decoded;
      // The DER reading is tried first, and the raw layout is assumed only if that fails. A
      // decoded form of 128 bytes gives 128 - 96 = 32, and a raw input of 129 bytes gives 129 - 97
      // = 32. The decoded copy serves only this calculation; the token gets the caller's input
      // unchanged.
      if (Decode_SM2Cipher(pEncryptedData, ulEncryptedDataLen, &decoded) == S_OK &&
          decoded.size() >= kSm2DecodedOverhead) {
        nNeeded = decoded.size() - kSm2DecodedOverhead;
      } else if (ulEncryptedDataLen >= kSm2CipherOverhead) {
        nNeeded = ulEncryptedDataLen - kSm2CipherOverhead;
      } else {
        *pulDataLen = 0;
        return zimo::Fail(kFn, L"Check sm2 cipher length > 96 bytes", Rv(CKR_ENCRYPTED_DATA_LEN_RANGE));
      }
      // The same limit as in Encrypt, so what was encrypted here can be decrypted here, and a
      // longer input is refused before the token is asked.
      if (nNeeded > kSm2MaxPlain) {
        *pulDataLen = 0;
        return zimo::Fail(kFn, L"Check sm2 cipher length within the token's command", Rv(CKR_ENCRYPTED_DATA_LEN_RANGE));
      }
    } else if (ulEncryptedDataLen != dwBytes) {
      *pulDataLen = 0;
      return zimo::Fail(kFn, L"Check rsa cipher length equals modulus bits", Rv(CKR_ENCRYPTED_DATA_LEN_RANGE));
    }
    if (!OutputConvention(kFn, L"Check *pulDataLen", pData, pulDataLen, nNeeded, &pRecord->ulOperationState,
                          kOpFinal1, &hr)) {
      return hr;
    }
    CSecureBuffer plain;
    hr = ref.pToken->PriKeyDecrypt(pRecord->hKey, input, &plain);
    // The length was promised to the caller before the token ran, so a longer plain text is
    // refused rather than copied. TokenFailure turns that case into CKR_ENCRYPTED_DATA_INVALID.
    if (hr != S_OK || plain.size() > nNeeded) {
      *pulDataLen = 0;
      return zimo::Fail(kFn, L"AsymDecrypt", TokenFailure(hr, Rv(CKR_ENCRYPTED_DATA_INVALID)));
    }
    // An empty result may have no data pointer, and memcpy must not be given a null one even for
    // zero bytes.
    if (!plain.empty()) std::memcpy(pData, plain.data(), plain.size());
    *pulDataLen = static_cast<CK_ULONG>(plain.size());
    pRecord->ulOperationState = kOpFinal;
    zimo::Pass(kFn, L"AsymDecrypt");
    return S_OK;
  }
  if (ulClass == CKO_SECRET_KEY && CipherOf(*pRecord)) {
    const unsigned nBlock = CipherOf(*pRecord)->BlockLength();
    // A padded cipher text has at least one block, since even an empty plain text is padded to a
    // full one. Without padding an empty input is accepted and gives an empty output.
    if (ulEncryptedDataLen % nBlock != 0 || (CipherOf(*pRecord)->Padding() && ulEncryptedDataLen == 0)) {
      *pulDataLen = 0;
      return zimo::Fail(kFn, L"Check cipher text length", Rv(CKR_ENCRYPTED_DATA_LEN_RANGE));
    }
    // The input length is an upper bound for the output. With padding, 16 bytes of cipher text ask
    // for a 16-byte buffer and may then deliver only 10.
    if (!OutputConvention(kFn, L"Check *pulDataLen", pData, pulDataLen, ulEncryptedDataLen,
                          &pRecord->ulOperationState, kOpFinal1, &hr)) {
      return hr;
    }
    hr = CipherWhole(kFn, pRecord, input, ulEncryptedDataLen, pData, pulDataLen);
    if (hr == S_OK) zimo::Pass(kFn, L"SymDecryptFinal");
    return hr;
  }
  *pulDataLen = 0;
  return zimo::Fail(kFn, L"Unsupport object type", Rv(CKR_OBJECT_HANDLE_INVALID));
}

HRESULT CSessionCrypto::DecryptUpdate(const P11SessionRef& ref, const BYTE* pEncryptedPart,
                                      CK_ULONG ulEncryptedPartLen, BYTE* pPart, CK_ULONG* pulPartLen) {
  static const wchar_t* const kFn = L"SessionHandle::DecryptUpdate";
  CSPTraceHelper trace(kFn);
  return CipherUpdate(kFn, ref, false, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

HRESULT CSessionCrypto::DecryptFinal(const P11SessionRef& ref, BYTE* pLastPart, CK_ULONG* pulLastPartLen) {
  static const wchar_t* const kFn = L"SessionHandle::DecryptFinal";
  CSPTraceHelper trace(kFn);
  return CipherFinal(kFn, ref, false, pLastPart, pulLastPartLen);
}

// ---------------------------------------------------------------- signing

HRESULT CSessionCrypto::SignInit(const P11SessionRef& ref, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  static const wchar_t* const kFn = L"SessionHandle::SignInit";
  CSPTraceHelper trace(kFn);
  return SignOrVerifyInit(kFn, ref, true, pMechanism, hKey);
}

HRESULT CSessionCrypto::VerifyInit(const P11SessionRef& ref, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  static const wchar_t* const kFn = L"SessionHandle::VerifyInit";
  CSPTraceHelper trace(kFn);
  return SignOrVerifyInit(kFn, ref, false, pMechanism, hKey);
}

namespace {

// The checks shared by Sign and SignFinal up to the needed length.
HRESULT SignPrepare(const wchar_t* kFn, const P11SessionRef& ref, ECall call, CK_ULONG* pulSignatureLen,
                    P11OperationRecord** ppRecord, std::string* pContainer, DWORD* pdwSpec, std::uint64_t* pnNeeded) {
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  HRESULT hr = CheckCall(kFn, ref, &P11SessionCrypto::stSignOperation, kSignStates, call, ppRecord, &ulClass, &dwSpec);
  if (hr == S_OK && ulClass != CKO_PRIVATE_KEY) {
    hr = zimo::Fail(kFn, L"Sign only support CKO_PRIVATE_KEY", Rv(CKR_KEY_TYPE_INCONSISTENT));
  }
  // Fills the caller's spec from the container lookup; the local dwSpec comes from the handle
  // check and is passed in separately. Signing by name needs the former.
  if (hr == S_OK) hr = SignKeyChecks(kFn, ref.pToken, (*ppRecord)->hKey, dwSpec, pContainer, pdwSpec);
  DWORD dwType = 0;
  DWORD dwBytes = 0;
  if (hr == S_OK) hr = KeyBytes(kFn, ref.pToken, (*ppRecord)->hKey, &dwType, &dwBytes);
  if (hr != S_OK) {
    *pulSignatureLen = 0;
    return hr;
  }
  *pnNeeded = dwType == P11_KEY_SM2 ? kSm2SignatureLen : dwBytes;
  return S_OK;
}

}  // namespace

HRESULT CSessionCrypto::Sign(const P11SessionRef& ref, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pSignature,
                             CK_ULONG* pulSignatureLen) {
  static const wchar_t* const kFn = L"SessionHandle::Sign";
  CSPTraceHelper trace(kFn);
  if (pulSignatureLen == nullptr) return zimo::Fail(kFn, L"Check pulSignatureLen is NULL", Rv(CKR_ARGUMENTS_BAD));
  if (pData == nullptr && ulDataLen != 0) {
    *pulSignatureLen = 0;
    return zimo::Fail(kFn, L"Check pData", Rv(CKR_ARGUMENTS_BAD));
  }
  P11OperationRecord* pRecord = nullptr;
  std::string strContainer;
  DWORD dwSpec = 0;
  std::uint64_t nNeeded = 0;
  // Reaches the token for the key's name and size even when only the length is asked, so a missing
  // device can already show at that point.
  HRESULT hr = SignPrepare(kFn, ref, kSingle, pulSignatureLen, &pRecord, &strContainer, &dwSpec, &nNeeded);
  if (hr != S_OK) return hr;
  if (!OutputConvention(kFn, L"Check *pulSignatureLen", pSignature, pulSignatureLen, nNeeded,
                        &pRecord->ulOperationState, kOpFinal1, &hr)) {
    return hr;
  }
  const std::span<const BYTE> data(pData, ulDataLen);
  std::vector<BYTE> signature;
  // There are three ways to sign: a ready digest goes straight to the token, a non-empty message
  // goes there together with its hash algorithm, and an empty message is hashed on the host first.
  if (IsDigestInput(pRecord->ulHashAlgID)) {
    hr = ref.pToken->PriKeySignHash(strContainer.c_str(), dwSpec, pRecord->ulHashAlgID, data, &signature);
    // The token signs digests of its own hashes only: an input of another
    // length is out of the mechanism's range here.
    if (hr != S_OK) {
      // One token code is singled out as a wrong input length. TokenFailure still comes first, so
      // a cancelled PIN dialog or a removed device is not reported as bad data.
      const HRESULT hrOwn = hr == static_cast<HRESULT>(0x80070021u) ? Rv(CKR_DATA_LEN_RANGE) : Rv(CKR_DATA_INVALID);
      hr = zimo::Fail(kFn, L"SignHash for digest", TokenFailure(hr, hrOwn));
    }
  } else if (!data.empty()) {
    hr = ref.pToken->PriKeySignData(pRecord->hKey, pRecord->ulHashAlgID, data, &signature);
    if (hr != S_OK) hr = zimo::Fail(kFn, L"SignHash for data", TokenFailure(hr, Rv(CKR_DATA_INVALID)));
  } else {
    // The empty message: its digest is made here, as a multi-part signature
    // makes it.
    pRecord->pContext.reset();
    hr = StartSignInput(kFn, ref.pToken, pRecord);
    // pHash is set here: this branch is reached only for hashing mechanisms, and for those
    // StartSignInput stores a hash whenever it succeeds.
    if (hr == S_OK && Work(*pRecord).pHash->Final() != S_OK) hr = zimo::Fail(kFn, L"pHashHandle->Final", Rv(CKR_FUNCTION_FAILED));
    if (hr == S_OK) {
      // The hash already includes Z, so the token must sign it as a finished SM2 digest; leaving
      // the algorithm at SM3 would name the message form instead.
      const DWORD dwAlg = pRecord->ulHashAlgID == P11_CALG_SM3 ? P11_CALG_SM2_SIGN : pRecord->ulHashAlgID;
      hr = ref.pToken->PriKeySignHash(strContainer.c_str(), dwSpec, dwAlg,
                                      std::span<const BYTE>(Work(*pRecord).pHash->Digest(), Work(*pRecord).pHash->DigestLength()),
                                      &signature);
      if (hr != S_OK) hr = zimo::Fail(kFn, L"SignHash for data", TokenFailure(hr, Rv(CKR_DATA_INVALID)));
    }
    pRecord->pContext.reset();
  }
  // OutputConvention guaranteed room for nNeeded bytes only, so a longer signature must not reach
  // the copy. A shorter one is passed on with its own length.
  if (hr == S_OK && signature.size() > nNeeded) hr = zimo::Fail(kFn, L"Check signature length", Rv(CKR_FUNCTION_FAILED));
  if (hr != S_OK) {
    *pulSignatureLen = 0;
    return hr;
  }
  std::copy(signature.begin(), signature.end(), pSignature);
  *pulSignatureLen = static_cast<CK_ULONG>(signature.size());
  pRecord->ulOperationState = kOpFinal;
  zimo::Pass(kFn, L"SignHash");
  return S_OK;
}

HRESULT CSessionCrypto::SignUpdate(const P11SessionRef& ref, const BYTE* pPart, CK_ULONG ulPartLen) {
  static const wchar_t* const kFn = L"SessionHandle::SignUpdate";
  CSPTraceHelper trace(kFn);
  if (pPart == nullptr && ulPartLen != 0) return zimo::Fail(kFn, L"Check pPart", Rv(CKR_ARGUMENTS_BAD));
  P11OperationRecord* pRecord = nullptr;
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  HRESULT hr = CheckCall(kFn, ref, &P11SessionCrypto::stSignOperation, kSignStates, kUpdate, &pRecord, &ulClass, &dwSpec);
  if (hr != S_OK) return hr;
  // The raw PKCS #1 v1.5 signature signs one input as it stands: the
  // mechanism has no multi-part form.
  if (pRecord->ulMechanism == CKM_RSA_PKCS || pRecord->ulMechanism == CKM_RSA_X_509) {
    return zimo::Fail(kFn, L"Check mechanism is multi-part", Rv(CKR_FUNCTION_NOT_SUPPORTED));
  }
  // The first update sets up the input and later ones find it ready. For SM2 with SM3 this means
  // the first update also fetches the public key from the token.
  hr = StartSignInput(kFn, ref.pToken, pRecord);
  if (hr != S_OK) return hr;
  if (Work(*pRecord).pHash) {
    // An empty part skips the hash but still moves the state to WORK, so the operation counts as
    // multi-part afterwards.
    if (ulPartLen != 0 && Work(*pRecord).pHash->Update(pPart, ulPartLen) != S_OK) {
      return zimo::Fail(kFn, L"DigestUpdate when signing", Rv(CKR_FUNCTION_FAILED));
    }
  } else {
    // After 500 gathered bytes a part of 12 still fits and one of 13 is refused. The check
    // precedes the insert, so a refused part leaves the gathered input unchanged.
    if (Work(*pRecord).rawInput.size() + ulPartLen > kMaxRawSignInput) {
      return zimo::Fail(kFn, L"DigestUpdate when signing", Rv(CKR_DATA_LEN_RANGE));
    }
    Work(*pRecord).rawInput.insert(Work(*pRecord).rawInput.end(), pPart, pPart + ulPartLen);
  }
  pRecord->ulOperationState = kOpWork;
  zimo::Pass(kFn, L"DigestUpdate when signing");
  return S_OK;
}

HRESULT CSessionCrypto::SignFinal(const P11SessionRef& ref, BYTE* pSignature, CK_ULONG* pulSignatureLen) {
  static const wchar_t* const kFn = L"SessionHandle::SignFinal";
  CSPTraceHelper trace(kFn);
  if (pulSignatureLen == nullptr) return zimo::Fail(kFn, L"Check pulSignatureLen is NULL", Rv(CKR_ARGUMENTS_BAD));
  P11OperationRecord* pRecord = nullptr;
  std::string strContainer;
  DWORD dwSpec = 0;
  std::uint64_t nNeeded = 0;
  HRESULT hr = SignPrepare(kFn, ref, kFinal, pulSignatureLen, &pRecord, &strContainer, &dwSpec, &nNeeded);
  if (hr != S_OK) return hr;
  if (pRecord->ulMechanism == CKM_RSA_PKCS || pRecord->ulMechanism == CKM_RSA_X_509) {
    *pulSignatureLen = 0;
    return zimo::Fail(kFn, L"Check mechanism is multi-part", Rv(CKR_FUNCTION_NOT_SUPPORTED));
  }
  // A length answer consumes nothing: the input gathered so far stays, and
  // the operation is a multi-part one from here on.
  if (!OutputConvention(kFn, L"Check *pulSignatureLen", pSignature, pulSignatureLen, nNeeded,
                        &pRecord->ulOperationState, kOpWork, &hr)) {
    return hr;
  }
  // This stands after the length answer and the buffer check, so neither of them starts or
  // finishes the hash. Finishing it earlier would make a repeated SignFinal sign something else.
  hr = StartSignInput(kFn, ref.pToken, pRecord);
  std::vector<BYTE> signature;
  if (hr == S_OK) {
    DWORD dwAlg = pRecord->ulHashAlgID;
    // The span refers to memory inside the working state, either rawInput or the hash object's
    // digest. The record's pContext must therefore not be reset until the token has signed.
    std::span<const BYTE> digest(Work(*pRecord).rawInput);
    if (Work(*pRecord).pHash) {
      if (Work(*pRecord).pHash->Final() != S_OK) {
        hr = zimo::Fail(kFn, L"Digest final", Rv(CKR_FUNCTION_FAILED));
      } else {
        digest = std::span<const BYTE>(Work(*pRecord).pHash->Digest(), Work(*pRecord).pHash->DigestLength());
        // SM3 over Z || data is the digest the SM2 signature takes.
        if (dwAlg == P11_CALG_SM3) dwAlg = P11_CALG_SM2_SIGN;
      }
    }
    if (hr == S_OK) {
      hr = ref.pToken->PriKeySignHash(strContainer.c_str(), dwSpec, dwAlg, digest, &signature);
      // Codes the table knows are mapped as usual; for the rest the folded form of the token's own
      // code is the answer, not one fixed code as in Sign.
      if (hr != S_OK) hr = zimo::Fail(kFn, L"SignHashValue", TokenFailure(hr, P11Fold(hr)));
    }
  }
  if (hr == S_OK && signature.size() > nNeeded) hr = zimo::Fail(kFn, L"Check signature length", Rv(CKR_FUNCTION_FAILED));
  // The operation ends here, signed or not: its input is spent.
  pRecord->pContext.reset();
  if (hr != S_OK) {
    *pulSignatureLen = 0;
    pRecord->ulOperationState = kOpNone;
    return hr;
  }
  std::copy(signature.begin(), signature.end(), pSignature);
  *pulSignatureLen = static_cast<CK_ULONG>(signature.size());
  pRecord->ulOperationState = kOpFinal;
  zimo::Pass(kFn, L"SignHashValue");
  return S_OK;
}

namespace {

// C_Verify's work once its operation is found; its result ends the
// operation either way.
HRESULT VerifyWith(const wchar_t* kFn, const P11SessionRef& ref, const P11OperationRecord& record,
                   CK_OBJECT_CLASS ulClass, DWORD dwSpec, const BYTE* pData, CK_ULONG ulDataLen,
                   const BYTE* pSignature, CK_ULONG ulSignatureLen) {
  // A signature pointer is required, while the data pointer may be null when its length is 0; that
  // case gets its own answer further down.
  if ((pData == nullptr && ulDataLen != 0) || pSignature == nullptr) {
    return zimo::Fail(kFn, L"Check pData and pSignature", Rv(CKR_ARGUMENTS_BAD));
  }
  if (ulClass != CKO_PUBLIC_KEY) return zimo::Fail(kFn, L"Sign only support CKO_PRIVATE_KEY", Rv(CKR_KEY_TYPE_INCONSISTENT));
  HRESULT hr = SignKeyChecks(kFn, ref.pToken, record.hKey, dwSpec, nullptr, nullptr);
  if (hr != S_OK) return hr;
  DWORD dwType = 0;
  DWORD dwBytes = 0;
  hr = KeyBytes(kFn, ref.pToken, record.hKey, &dwType, &dwBytes);
  if (hr != S_OK) return hr;
  // An RSA signature is as long as the modulus, 128 bytes for RSA-1024. For SM2 only a length of 0
  // is refused here, and the rest is left to the token.
  if (dwType != P11_KEY_SM2 && ulSignatureLen != dwBytes) {
    return zimo::Fail(kFn, L"Check signature length", Rv(CKR_SIGNATURE_LEN_RANGE));
  }
  if (ulSignatureLen == 0) return zimo::Fail(kFn, L"Check signature length", Rv(CKR_SIGNATURE_LEN_RANGE));
  if (ulDataLen == 0) return zimo::Fail(kFn, L"Check data length", Rv(CKR_DATA_LEN_RANGE));
  hr = ref.pToken->PubKeyVerify(record.hKey, record.ulHashAlgID, std::span<const BYTE>(pData, ulDataLen),
                                std::span<const BYTE>(pSignature, ulSignatureLen));
  if (hr != S_OK) {
    // A digest input of a length the algorithm does not take is the data's
    // fault; every other refusal is the signature's.
    const HRESULT hrOwn = hr == static_cast<HRESULT>(0x80070021u) ? Rv(CKR_DATA_LEN_RANGE) : Rv(CKR_SIGNATURE_INVALID);
    // What the user or the device did keeps its own code, so a removed device is not mistaken for
    // a bad signature.
    return zimo::Fail(kFn, L"VerifyHash", TokenFailure(hr, hrOwn));
  }
  zimo::Pass(kFn, L"VerifyHash");
  return S_OK;
}

}  // namespace

HRESULT CSessionCrypto::Verify(const P11SessionRef& ref, const BYTE* pData, CK_ULONG ulDataLen, const BYTE* pSignature,
                               CK_ULONG ulSignatureLen) {
  static const wchar_t* const kFn = L"SessionHandle::Verify";
  CSPTraceHelper trace(kFn);
  P11OperationRecord* pRecord = nullptr;
  CK_OBJECT_CLASS ulClass = 0;
  DWORD dwSpec = 0;
  HRESULT hr = CheckCall(kFn, ref, &P11SessionCrypto::stVerifyOperation, kCipherStates, kSingle, &pRecord, &ulClass,
                         &dwSpec);
  // A call refused by these checks leaves the record alone. Only once the operation has been found
  // does the outcome of VerifyWith end it.
  if (hr != S_OK) return hr;
  // A verification has no length to answer: the call ends its operation,
  // whatever the outcome.
  hr = VerifyWith(kFn, ref, *pRecord, ulClass, dwSpec, pData, ulDataLen, pSignature, ulSignatureLen);
  pRecord->pContext.reset();
  pRecord->ulOperationState = hr == S_OK ? kOpFinal : kOpNone;
  return hr;
}

// ---------------------------------------------------------------- digests

HRESULT CSessionCrypto::DigestInit(const P11SessionRef& ref, const CK_MECHANISM* pMechanism) {
  static const wchar_t* const kFn = L"SessionHandle::DigestInit";
  CSPTraceHelper trace(kFn);
  if (ref.hrSession != S_OK || ref.pCrypto == nullptr) {
    return zimo::Fail(kFn, L"Check ulSessionID", Rv(CKR_SESSION_HANDLE_INVALID));
  }
  // A digest has neither key nor token object, so its running check reads the separate hash state
  // and the token is not needed at all.
  if (HRESULT hr = CheckNotRunning(kFn, ref.pCrypto->ulHashState); hr != S_OK) return hr;
  if (pMechanism == nullptr) return zimo::Fail(kFn, L"Check pMechanism", Rv(CKR_ARGUMENTS_BAD));
  const SDigestMechanism* pRow = FindDigestMechanism(pMechanism->mechanism);
  if (pRow == nullptr) return zimo::Fail(kFn, L"Check hash mechanism success", Rv(CKR_MECHANISM_INVALID));
  auto pHash = std::make_unique<HashHandle>();
  // The new hash is prepared in a local and replaces the old object only when it is ready, so a
  // failure here leaves the session's digest as it was.
  if (pHash->Init(pRow->dwHashAlgId) != S_OK) return zimo::Fail(kFn, L"pHashHandle->Init", Rv(CKR_FUNCTION_FAILED));
  ref.pCrypto->pHashHanle = std::move(pHash);
  ref.pCrypto->ulHashState = kOpInit;
  zimo::Pass(kFn, L"pHashHandle->Init");
  return S_OK;
}

namespace {

HRESULT DigestChecks(const wchar_t* kFn, const P11SessionRef& ref, ECall call, bool bFinishedRefused) {
  if (ref.hrSession != S_OK || ref.pCrypto == nullptr) {
    return zimo::Fail(kFn, L"Check ulSessionID", Rv(CKR_SESSION_HANDLE_INVALID));
  }
  // The object is tested before the state because the callers dereference it. ResetContextStatus
  // leaves the object in place and clears only the state, so both tests are needed.
  if (!ref.pCrypto->pHashHanle) return zimo::Fail(kFn, L"Check pHashHanle is not NULL", Rv(CKR_OPERATION_NOT_INITIALIZED));
  if (!kDigestStates.Admits(call, ref.pCrypto->ulHashState)) return SAdmission::Refusal(kFn, ref.pCrypto->ulHashState);
  // Digest and DigestUpdate pass true, since a finished hash can take no more input. DigestFinal
  // passes false and can still read the result of a finished one.
  if (bFinishedRefused && ref.pCrypto->pHashHanle->IsFinal()) {
    return zimo::Fail(kFn, L"Check pHashHandle->m_bFinal", Rv(CKR_OPERATION_NOT_INITIALIZED));
  }
  return S_OK;
}

}  // namespace

HRESULT CSessionCrypto::Digest(const P11SessionRef& ref, const BYTE* pData, CK_ULONG ulDataLen, BYTE* pDigest,
                               CK_ULONG* pulDigestLen) {
  static const wchar_t* const kFn = L"SessionHandle::Digest";
  CSPTraceHelper trace(kFn);
  if (pulDigestLen == nullptr) return zimo::Fail(kFn, L"Check pulDigestLen is NULL", Rv(CKR_ARGUMENTS_BAD));
  HRESULT hr = DigestChecks(kFn, ref, kSingle, true);
  if (hr == S_OK && pData == nullptr && ulDataLen != 0) hr = zimo::Fail(kFn, L"Check pData", Rv(CKR_ARGUMENTS_BAD));
  if (hr != S_OK) {
    *pulDigestLen = 0;
    return hr;
  }
  HashHandle& hash = *ref.pCrypto->pHashHanle;
  // The length comes from the hash object, 32 for SHA-256 for instance. A null buffer moves the
  // state to FINAL_1, after which only another Digest call is admitted.
  if (!OutputConvention(kFn, L"Check *pulDigestLen", pDigest, pulDigestLen, hash.DigestLength(),
                        &ref.pCrypto->ulHashState, kOpFinal1, &hr)) {
    return hr;
  }
  if (ulDataLen != 0 && hash.Update(pData, ulDataLen) != S_OK) {
    *pulDigestLen = 0;
    return zimo::Fail(kFn, L"pHashHandle->Update", Rv(CKR_FUNCTION_FAILED));
  }
  if (hash.Final() != S_OK) {
    *pulDigestLen = 0;
    ref.pCrypto->pHashHanle.reset();
    ref.pCrypto->ulHashState = kOpNone;
    return zimo::Fail(kFn, L"pHashHandle->Final", Rv(CKR_FUNCTION_FAILED));
  }
  // The result lives in the hash object, so it must be copied out before the reset below destroys
  // that object and leaves the local reference dangling.
  std::memcpy(pDigest, hash.Digest(), hash.DigestLength());
  *pulDigestLen = hash.DigestLength();
  ref.pCrypto->pHashHanle.reset();
  ref.pCrypto->ulHashState = kOpFinal;
  zimo::Pass(kFn, L"pHashHandle->Final");
  return S_OK;
}

HRESULT CSessionCrypto::DigestUpdate(const P11SessionRef& ref, const BYTE* pPart, CK_ULONG ulPartLen) {
  static const wchar_t* const kFn = L"SessionHandle::DigestUpdate";
  CSPTraceHelper trace(kFn);
  if (pPart == nullptr && ulPartLen != 0) return zimo::Fail(kFn, L"Check pPart", Rv(CKR_ARGUMENTS_BAD));
  HRESULT hr = DigestChecks(kFn, ref, kUpdate, true);
  if (hr != S_OK) return hr;
  // An empty part is accepted without touching the hash, and the operation still counts as
  // multi-part from here.
  if (ulPartLen != 0 && ref.pCrypto->pHashHanle->Update(pPart, ulPartLen) != S_OK) {
    return zimo::Fail(kFn, L"pHashHandle->Update", Rv(CKR_FUNCTION_FAILED));
  }
  ref.pCrypto->ulHashState = kOpWork;
  return S_OK;
}

HRESULT CSessionCrypto::DigestFinal(const P11SessionRef& ref, BYTE* pDigest, CK_ULONG* pulDigestLen) {
  static const wchar_t* const kFn = L"SessionHandle::DigestFinal";
  CSPTraceHelper trace(kFn);
  if (pulDigestLen == nullptr) return zimo::Fail(kFn, L"Check pulDigestLen is NULL", Rv(CKR_ARGUMENTS_BAD));
  HRESULT hr = DigestChecks(kFn, ref, kFinal, false);
  if (hr != S_OK) {
    *pulDigestLen = 0;
    return hr;
  }
  HashHandle& hash = *ref.pCrypto->pHashHanle;
  if (!OutputConvention(kFn, L"Check *pulDigestLen", pDigest, pulDigestLen, hash.DigestLength(),
                        &ref.pCrypto->ulHashState, kOpWork, &hr)) {
    return hr;
  }
  // Finishing is skipped for a hash that is already final, so its stored digest is handed out
  // unchanged. With no update before it, a fresh hash is finished here and gives the digest of the
  // empty message.
  if (!hash.IsFinal() && hash.Final() != S_OK) {
    *pulDigestLen = 0;
    ref.pCrypto->pHashHanle.reset();
    ref.pCrypto->ulHashState = kOpNone;
    return zimo::Fail(kFn, L"pHashHandle->Update", Rv(CKR_FUNCTION_FAILED));
  }
  std::memcpy(pDigest, hash.Digest(), hash.DigestLength());
  *pulDigestLen = hash.DigestLength();
  ref.pCrypto->pHashHanle.reset();
  ref.pCrypto->ulHashState = kOpFinal;
  zimo::Pass(kFn, L"pHashHandle->Final");
  return S_OK;
}

HRESULT CSessionCrypto::ResetContextStatus(const P11SessionRef& ref) {
  static const wchar_t* const kFn = L"SessionHandle::ResetContextStatus";
  if (ref.hrSession != S_OK || ref.pCrypto == nullptr) {
    return zimo::Fail(kFn, L"Check ulSessionID", Rv(CKR_SESSION_HANDLE_INVALID));
  }
  P11SessionCrypto& crypto = *ref.pCrypto;
  // Only the state is cleared. The object that stays behind is unusable, because NONE admits no
  // digest call, and the next DigestInit replaces it.
  crypto.ulHashState = kOpNone;
  for (P11OperationRecord* pRecord : {&crypto.stEncryptOperation, &crypto.stDecryptOperation, &crypto.stSignOperation,
                                      &crypto.stVerifyOperation}) {
    // Resetting pContext also zeroes gathered signature input and frees a cipher context through
    // their destructors.
    pRecord->ulOperationState = kOpNone;
    pRecord->pContext.reset();
  }
  zimo::Pass(kFn, L"Reset operation states");
  return S_OK;
}

HRESULT CSessionCrypto::EndOperation(const P11SessionRef& ref, EP11Operation operation) {
  static const wchar_t* const kFn = L"SessionHandle::EndOperation";
  if (ref.hrSession != S_OK || ref.pCrypto == nullptr) {
    return zimo::Fail(kFn, L"Check ulSessionID", Rv(CKR_SESSION_HANDLE_INVALID));
  }
  P11SessionCrypto& crypto = *ref.pCrypto;
  P11OperationRecord* pRecord = nullptr;
  switch (operation) {
    case EP11Operation::Encrypt: pRecord = &crypto.stEncryptOperation; break;
    case EP11Operation::Decrypt: pRecord = &crypto.stDecryptOperation; break;
    case EP11Operation::Sign: pRecord = &crypto.stSignOperation; break;
    case EP11Operation::Verify: pRecord = &crypto.stVerifyOperation; break;
    case EP11Operation::Digest:
      // The digest has no operation record, so it is ended here and returns at once. Unlike
      // ResetContextStatus, this also releases the hash object.
      crypto.ulHashState = kOpNone;
      crypto.pHashHanle.reset();
      zimo::Pass(kFn, L"End the digest");
      return S_OK;
  }
  // Reached when the value matches none of the cases, as with a number cast to the enum; without
  // the test the lines below would write through a null pointer.
  if (pRecord == nullptr) return zimo::Fail(kFn, L"Check operation", Rv(CKR_ARGUMENTS_BAD));
  pRecord->ulOperationState = kOpNone;
  pRecord->pContext.reset();
  zimo::Pass(kFn, L"End the operation");
  return S_OK;
}

}  // namespace zimo::p11::ops
