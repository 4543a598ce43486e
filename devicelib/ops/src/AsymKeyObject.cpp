// Key objects of the token's key pairs: private-key operations go to the
// token with the auth code of the last PIN verification, public-key
// operations run on the host with a public key exported afresh each time
// (the object keeps no key material of its own).
#include <zimo/CAsymKeyObject.h>

#include <zimo/SoftCrypto.h>
#include <zimo/ZiSecureBuffer.h>

#include "OperatorTrace.h"

#include <climits>
#include <cstdint>
#include <cstring>

// Runs encryption, decryption, signing and verification for SM2 and RSA key pairs. Callers enter
// through PubkeyEnc, PubkeyVerify, PrikeyDec and PrikeySign of the base class, which check
// arguments and room and then call the virtual operation of CSM2DevObj or CRSADevObj. The
// private-key entries also confirm the session key first, a step the virtual operations do not
// take themselves. Device context, key id and algorithm id are the state shared by all of them and
// must be set before the first operation.
ZI_TRACE_SOURCE("AsymKeyObject.cpp");

namespace {

constexpr unsigned kSm3DigestLen = 32;
constexpr unsigned kSm2SignatureLen = ZI_SM2_SIGNATURE_LEN;
constexpr unsigned kSm2CipherOverhead = ZI_SM2_CIPHER_OVERHEAD;
// Counts the bytes PKCS #1 v1.5 needs around the data: 00, the block type, at least eight padding
// bytes and a closing 00. A 256-byte modulus therefore takes at most 245 bytes of data.
constexpr unsigned kPkcs1Overhead = 11;

// What every token operation of a key needs from its context.
struct STokenAccess {
  // The pointers are borrowed from the context and collected anew for each operation, so a later
  // PIN verification or context change is picked up by the next call.
  const BYTE* pbyAuthCode = nullptr;
  CAPDUCrypto* pCrypto = nullptr;
  CAPDUKey* pKey = nullptr;
};

// Succeeds only when auth code, crypto commands and key commands are all present. Public-key
// operations go through it too, so they also fail with ZI_ERR_INVALID_HANDLE when there is no auth
// code, although they use just pKey.
bool GetTokenAccess(CDeviceContext* pDevCtx, STokenAccess* pAccess) {
  if (pDevCtx == nullptr) {
    return false;
  }
  const CDeviceInfo* pRecord = pDevCtx->GetDeviceHandle();
  pAccess->pbyAuthCode = pRecord != nullptr ? pRecord->GetAuthCode() : nullptr;
  pAccess->pCrypto = pDevCtx->GetAPDUCrypto();
  pAccess->pKey = pDevCtx->GetAPDUKey();
  return pAccess->pbyAuthCode != nullptr && pAccess->pCrypto != nullptr && pAccess->pKey != nullptr;
}

// The key's public half, exported afresh: the object keeps no key material.
HRESULT ExportKey(const wchar_t* pszFunction, const STokenAccess& access, WORD wKeyID, BYTE byAlgID, void* pvKey) {
  // The buffer is untyped, so its structure must match the algorithm id: the SM2 callers pass a
  // ZI_SM2_PUBLIC_KEY, the RSA callers a ZI_RSA_PUBLIC_KEY. Nothing here can detect a mismatch.
  const HRESULT hResult = access.pKey->ExportPublicKey(wKeyID, byAlgID, pvKey);
  ZI_STEP(pszFunction, L"ExportPublicKey", hResult);
  return ZI_ERR_OK;
}

// The token half of a private-key operation: the caller's room checked
// against the length the token returns (the command classes take no
// capacity), the command run and traced, its length passed out.
template <class TCommand>
HRESULT RunOnToken(const wchar_t* pszFunction, const wchar_t* pszStep, const wchar_t* pszRoomReason,
                   unsigned nResultLen, unsigned* pnOutLen, TCommand&& command) {
  // Has to come before the command, which could otherwise write past the caller's buffer.
  // *pnOutLen keeps the caller's value on this exit; the required length is reported one level up,
  // in RunPrivateKeyOperation.
  if (*pnOutLen < nResultLen) {
    ZI_FAIL(pszFunction, L"CHECK *pnOutlen SIZE", pszRoomReason, ZI_ERR_BUFFER_TOO_SMALL);
  }
  // The command is told the expected result length rather than the caller's possibly larger room,
  // and replaces it with the length it produced.
  DWORD nOut = nResultLen;
  const HRESULT hResult = command(&nOut);
  ZI_STEP(pszFunction, pszStep, hResult);
  *pnOutLen = static_cast<unsigned>(nOut);
  return ZI_ERR_OK;
}

}  // namespace

// ---------------------------------------------------------------- CAsymKeyObject

CAsymKeyObject::~CAsymKeyObject() = default;
// Stores the bare pointer and takes no ownership, so the context must outlive the key object or be
// replaced here first.
void CAsymKeyObject::SetDeviceContext(CDeviceContext* pDevCtx) { m_pDevCtx = pDevCtx; }
CDeviceContext* CAsymKeyObject::GetDeviceContext() { return m_pDevCtx; }
// The id names the key on the token in every private-key command and public-key export; changing
// it redirects the next operation to another key.
void CAsymKeyObject::SetKeyID(WORD wKeyID) { m_wKeyID = wKeyID; }
WORD CAsymKeyObject::GetKeyID() { return m_wKeyID; }
BYTE CAsymKeyObject::GetAlgID() { return m_byAlgID; }
void CAsymKeyObject::SetAlgID(BYTE byAlgID) { m_byAlgID = byAlgID; }
// From here to Verify stand the defaults for a key type that does not implement an operation. The
// SM2 and RSA classes override them, and the entry points below reach those overrides by virtual
// dispatch.
unsigned CAsymKeyObject::GetResultLength(BYTE, unsigned) { return ZI_ERR_NOT_SUPPORTED_RAW; }
HRESULT CAsymKeyObject::Decrypt(const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED_RAW; }
HRESULT CAsymKeyObject::SignDisp(BYTE, const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED_RAW; }
HRESULT CAsymKeyObject::SignDigest(const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED_RAW; }
HRESULT CAsymKeyObject::Encrypt(const BYTE*, unsigned, BYTE*, unsigned*) { return ZI_ERR_NOT_SUPPORTED_RAW; }
HRESULT CAsymKeyObject::Verify(BYTE, const BYTE*, unsigned, const BYTE*, unsigned) { return ZI_ERR_NOT_SUPPORTED_RAW; }

// Needs no session key step, because the encryption itself runs on the host. pnOutLen is checked
// before anything else since the failure exits after it write through it.
HRESULT CAsymKeyObject::PubkeyEnc(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CAsymKeyObject::PubkeyEnc";
  ZI_CHECK_PTR(kFn, pnOutLen);
  if (m_pDevCtx == nullptr) {
    *pnOutLen = 0;
    ZI_FAIL(kFn, L"CHECK m_pDevCtx", L"NULL == m_pDevCtx", ZI_ERR_INVALID_HANDLE);
  }
  ZI_CHECK_PTR(kFn, pbyIn);
  ZI_CHECK_PTR(kFn, pbyOut);
  // For SM2, a 32-byte input needs 129 bytes. With less room the call stores 129 in *pnOutLen and
  // fails with ZI_ERR_BUFFER_TOO_SMALL, which serves as a length query; pbyOut must still be
  // non-null to get this far.
  const unsigned nOutlen = GetResultLength(ZI_KEYOP_ENCRYPT, nInLen);
  if (*pnOutLen < nOutlen) {
    *pnOutLen = nOutlen;
    ZI_FAIL(kFn, L"CHECK *pbyOutLen SIZE", L"*pbyOutLen < nOutlen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  ZiTraceStep(kFn, L"CHECK *pbyOutLen SIZE");
  // Encrypt works on a local length, so that after a failure *pnOutLen holds the computed size and
  // not whatever the operation left behind.
  unsigned nLen = nOutlen;
  const HRESULT hResult = Encrypt(pbyIn, nInLen, pbyOut, &nLen);
  *pnOutLen = hResult == ZI_ERR_OK ? nLen : nOutlen;
  ZI_STEP(kFn, L"Encrypt", hResult);
  return ZI_ERR_OK;
}

HRESULT CAsymKeyObject::PubkeyVerify(BYTE byHashID, const BYTE* pbyDigest, unsigned nDigestLen, const BYTE* pbySign,
                                     unsigned nSignLen) {
  static const wchar_t* const kFn = L"CAsymKeyObject::PubkeyVerify";
  if (m_pDevCtx == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDevCtx", L"NULL == m_pDevCtx", ZI_ERR_INVALID_HANDLE);
  }
  ZI_CHECK_PTR(kFn, pbyDigest);
  ZI_CHECK_PTR(kFn, pbySign);
  // The signature must have exactly the key's length: 64 bytes for SM2, 128 or 256 for RSA. The
  // check sits here because the Verify overrides pass nSignLen on without comparing it.
  const unsigned nOutlen = GetResultLength(ZI_KEYOP_VERIFY, nSignLen);
  if (nSignLen != nOutlen) {
    ZI_FAIL(kFn, L"CHECK nSignlen", L"nSignlen != nOutlen", ZI_ERR_INVALID_PARAMETER);
  }
  ZiTraceStep(kFn, L"CHECK nSignlen");
  const HRESULT hResult = Verify(byHashID, pbyDigest, nDigestLen, pbySign, nSignLen);
  ZI_STEP(kFn, L"Verify", hResult);
  return ZI_ERR_OK;
}

// The private-key half shared by decryption and signing: the caller's room
// checked against the key's result length, the channel confirmed, the
// operation run on the token. *pnOutLen is written on every exit.
template <class FnOperation>
static HRESULT RunPrivateKeyOperation(const wchar_t* pszFunction, CAsymKeyObject& key, CDeviceContext* pDevCtx,
                                      BYTE byOperation, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut,
                                      unsigned* pnOutLen, const wchar_t* pszStep, FnOperation&& fnOperation) {
  // Comes first because the exits below store a length through this pointer.
  ZI_CHECK_PTR(pszFunction, pnOutLen);
  if (pDevCtx == nullptr) {
    *pnOutLen = 0;
    ZI_FAIL(pszFunction, L"CHECK m_pDevCtx", L"NULL == m_pDevCtx", ZI_ERR_INVALID_HANDLE);
  }
  ZI_CHECK_PTR(pszFunction, pbyIn);
  ZI_CHECK_PTR(pszFunction, pbyOut);
  // The length depends on the operation as well as the key: an SM2 decryption derives it from the
  // input, while a signature has a fixed size.
  const unsigned nOutlen = key.GetResultLength(byOperation, nInLen);
  if (*pnOutLen < nOutlen) {
    *pnOutLen = nOutlen;
    ZI_FAIL(pszFunction, L"CHECK *pnOutlen SIZE", L"*pnOutlen < nOutlen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  ZiTraceStep(pszFunction, L"CHECK *pnOutlen SIZE");
  *pnOutLen = nOutlen;
  // The session key must be in place before the token command goes out. FALSE asks for it without
  // forcing a renewal. *pnOutLen already holds the expected length, so a failure here still
  // reports it.
  HRESULT hResult = pDevCtx->SetSessionKey(FALSE);
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(pszFunction, L"SetSessionKey", L"hResult != ZI_ERR_OK", ZiFoldResult(hResult));
  }
  ZiTraceStep(pszFunction, L"SetSessionKey");
  // Passes the exact result length to the operation, whose own room check then compares equal
  // values. That inner check matters when a virtual operation is called directly.
  unsigned nLen = nOutlen;
  hResult = fnOperation(&nLen);
  *pnOutLen = hResult == ZI_ERR_OK ? nLen : nOutlen;
  ZI_STEP(pszFunction, pszStep, hResult);
  return ZI_ERR_OK;
}

// The lambda lets the shared routine run all its checks and the session key step before the
// virtual Decrypt is called.
HRESULT CAsymKeyObject::PrikeyDec(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) {
  return RunPrivateKeyOperation(L"CAsymKeyObject::PrikeyDec", *this, m_pDevCtx, ZI_KEYOP_DECRYPT, pbyIn, nInLen,
                                pbyOut, pnOutLen, L"Decrypt",
                                [&](unsigned* pnLen) { return Decrypt(pbyIn, nInLen, pbyOut, pnLen); });
}

HRESULT CAsymKeyObject::PrikeySign(BYTE byMode, BYTE byHashID, const BYTE* pbyData, unsigned nLen, BYTE* pbyOut,
                                   unsigned* pnOutLen) {
  // Mode 1 hands over the data with its hash id for SignDisp; any other value treats the data as a
  // finished digest or block, and byHashID is then ignored.
  const bool bMessage = byMode == 1;
  return RunPrivateKeyOperation(L"CAsymKeyObject::PrikeySign", *this, m_pDevCtx, ZI_KEYOP_SIGN, pbyData, nLen, pbyOut,
                                pnOutLen, bMessage ? L"SignDisp" : L"SignDigest", [&](unsigned* pnSignLen) {
                                  return bMessage ? SignDisp(byHashID, pbyData, nLen, pbyOut, pnSignLen)
                                                  : SignDigest(pbyData, nLen, pbyOut, pnSignLen);
                                });
}

// ---------------------------------------------------------------- CSM2DevObj

unsigned CSM2DevObj::GetResultLength(BYTE byOperation, unsigned nInLen) {
  // Plain and cipher text differ by a fixed 97 bytes: encrypting 32 bytes gives 129, decrypting
  // 129 gives 32, and decrypting 96 gives 0 instead of wrapping to a huge unsigned value.
  switch (byOperation) {
    case ZI_KEYOP_ENCRYPT:
      // An input no length can describe the cipher text of needs more room
      // than any buffer has.
      return nInLen <= UINT_MAX - kSm2CipherOverhead ? nInLen + kSm2CipherOverhead : UINT_MAX;
    case ZI_KEYOP_DECRYPT:
      // A cipher text shorter than its overhead holds no plain text; the
      // decryption refuses it.
      return nInLen >= kSm2CipherOverhead ? nInLen - kSm2CipherOverhead : 0;
    case ZI_KEYOP_SIGN:
    case ZI_KEYOP_VERIFY:
      return kSm2SignatureLen;
    default:
      return 0;
  }
}

HRESULT CSM2DevObj::Decrypt(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CSM2DevObj::Decrypt";
  ZI_CHECK_PTR(kFn, pbyIn);
  ZI_CHECK_PTR(kFn, pbyOut);
  ZI_CHECK_PTR(kFn, pnOutLen);
  STokenAccess access;
  if (!GetTokenAccess(m_pDevCtx, &access)) {
    ZI_FAIL(kFn, L"CHECK m_pDevCtx", L"NULL == m_pDevCtx", ZI_ERR_INVALID_HANDLE);
  }
  // The command writes the whole plain text: the caller's room must hold it.
  if (nInLen >= kSm2CipherOverhead && *pnOutLen < nInLen - kSm2CipherOverhead) {
    ZI_FAIL(kFn, L"CHECK *pnOutlen SIZE", L"*pnOutlen < nInlen - 97", ZI_ERR_BUFFER_TOO_SMALL);
  }
  // Starts from the caller's full room and not from a fixed result size, since the plain length
  // varies with the input; the command then stores the actual length. Through PrikeyDec the room
  // is already exactly nInLen - 97.
  DWORD nPlain = *pnOutLen;
  const HRESULT hResult = access.pCrypto->SM2Decrypt(access.pbyAuthCode, m_wKeyID, pbyIn, nInLen, pbyOut, &nPlain);
  ZI_STEP(kFn, L"SM2Decrypt", hResult);
  *pnOutLen = static_cast<unsigned>(nPlain);
  return ZI_ERR_OK;
}

HRESULT CSM2DevObj::SignDisp(BYTE byHashID, const BYTE* pbyData, unsigned nLen, BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CSM2DevObj::SignDisp";
  ZI_CHECK_PTR(kFn, pbyData);
  ZI_CHECK_PTR(kFn, pbyOut);
  ZI_CHECK_PTR(kFn, pnOutLen);
  // SM3 is the sole hash accepted for SM2, and it is checked here because the id is not passed on
  // to the command.
  if (byHashID != ZI_ALG_SM3) {
    ZI_FAIL(kFn, L"CHECK byHashID", L"byHashID != ZI_ALG_SM3", ZI_ERR_INVALID_ALGORITHM);
  }
  STokenAccess access;
  if (!GetTokenAccess(m_pDevCtx, &access)) {
    ZI_FAIL(kFn, L"CHECK m_pDevCtx", L"NULL == m_pDevCtx", ZI_ERR_INVALID_HANDLE);
  }
  return RunOnToken(kFn, L"SM2SignDisp", L"*pnOutlen < 64", kSm2SignatureLen, pnOutLen, [&](DWORD* pnSign) {
    return access.pCrypto->SM2SignDisp(access.pbyAuthCode, m_wKeyID, pbyData, nLen, pbyOut, pnSign);
  });
}

HRESULT CSM2DevObj::SignDigest(const BYTE* pbyDigest, unsigned nLen, BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CSM2DevObj::SignDigest";
  ZI_CHECK_PTR(kFn, pbyDigest);
  ZI_CHECK_PTR(kFn, pbyOut);
  ZI_CHECK_PTR(kFn, pnOutLen);
  // The digest goes to the token as it is, so it must already be a complete 32-byte SM3 value.
  if (nLen != kSm3DigestLen) {
    ZI_FAIL(kFn, L"CHECK nInlen", L"nInlen != SM3_DIGEST_LENGTH", ZI_ERR_INVALID_LENGTH);
  }
  STokenAccess access;
  if (!GetTokenAccess(m_pDevCtx, &access)) {
    ZI_FAIL(kFn, L"CHECK m_pDevCtx", L"NULL == m_pDevCtx", ZI_ERR_INVALID_HANDLE);
  }
  return RunOnToken(kFn, L"SM2SignDigest", L"*pnOutlen < 64", kSm2SignatureLen, pnOutLen, [&](DWORD* pnSign) {
    return access.pCrypto->SM2SignDigest(access.pbyAuthCode, m_wKeyID, pbyDigest, nLen, pbyOut, pnSign);
  });
}

HRESULT CSM2DevObj::Encrypt(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CSM2DevObj::Encrypt";
  ZI_CHECK_PTR(kFn, pbyIn);
  ZI_CHECK_PTR(kFn, pbyOut);
  ZI_CHECK_PTR(kFn, pnOutLen);
  STokenAccess access;
  if (!GetTokenAccess(m_pDevCtx, &access)) {
    ZI_FAIL(kFn, L"CHECK m_pDevCtx", L"NULL == m_pDevCtx", ZI_ERR_INVALID_HANDLE);
  }
  // The software encryption takes no capacity: the room is checked here.
  if (*pnOutLen < static_cast<std::uint64_t>(nInLen) + kSm2CipherOverhead) {
    // The sum is formed in 64 bits: in 32 bits an input length of 0xFFFFFFFF plus 97 would wrap to
    // 96, and a tiny buffer would pass.
    ZI_FAIL(kFn, L"CHECK *pnOutlen SIZE", L"*pnOutlen < nInlen + 97", ZI_ERR_BUFFER_TOO_SMALL);
  }
  ZI_SM2_PUBLIC_KEY stPubKey{};
  HRESULT hResult = ExportKey(kFn, access, m_wKeyID, ZI_ALG_SM2, &stPubKey);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  // Collects the length locally, so *pnOutLen changes only after a successful encryption. A
  // failure is reported as ZI_ERR_ENCRYPT whatever the software routine returned.
  unsigned nCipher = 0;
  hResult = SM2_Encrypt(stPubKey.X, pbyIn, nInLen, pbyOut, &nCipher);
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"SM2_Encrypt", L"ZI_ERR_OK != hResult", ZI_ERR_ENCRYPT);
  }
  ZiTraceStep(kFn, L"SM2_Encrypt");
  *pnOutLen = nCipher;
  return ZI_ERR_OK;
}

HRESULT CSM2DevObj::Verify(BYTE, const BYTE* pbyDigest, unsigned nDigestLen, const BYTE* pbySign,
                           unsigned nSignLen) {
  static const wchar_t* const kFn = L"CSM2DevObj::Verify";
  ZI_CHECK_PTR(kFn, pbyDigest);
  ZI_CHECK_PTR(kFn, pbySign);
  // SM2_Verify receives the digest without a length, so a shorter buffer would be read past its
  // end. The hash id parameter is unnamed because SM3 is implied.
  if (nDigestLen != kSm3DigestLen) {
    ZI_FAIL(kFn, L"CHECK nHashlen", L"nHashlen != SM3_DIGEST_LENGTH", ZI_ERR_INVALID_LENGTH);
  }
  STokenAccess access;
  if (!GetTokenAccess(m_pDevCtx, &access)) {
    ZI_FAIL(kFn, L"CHECK m_pDevCtx", L"NULL == m_pDevCtx", ZI_ERR_INVALID_HANDLE);
  }
  ZI_SM2_PUBLIC_KEY stPubKey{};
  HRESULT hResult = ExportKey(kFn, access, m_wKeyID, ZI_ALG_SM2, &stPubKey);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  hResult = SM2_Verify(stPubKey.X, pbyDigest, pbySign, nSignLen);
  if (hResult != ZI_ERR_OK) {
    // A signature that does not match and any other failure of the routine both come out as
    // ZI_ERR_VERIFY; an export failure keeps its own code from ExportKey.
    ZI_FAIL(kFn, L"SM2_Verify", L"ZI_ERR_OK != hResult", ZI_ERR_VERIFY);
  }
  ZiTraceStep(kFn, L"SM2_Verify");
  return ZI_ERR_OK;
}

// ---------------------------------------------------------------- CRSADevObj

void CRSADevObj::SetAlgID(BYTE byAlgID) {
  // Keeps the operation length in step with the algorithm: 2048 bits give 256 bytes, 1024 bits
  // give 128. Any other id is stored too but leaves the length as it was, so the id must be set
  // through this method before the key is used.
  if (byAlgID == ZI_ALG_RSA2048) {
    m_nSignlen = 256;
  } else if (byAlgID == ZI_ALG_RSA1024) {
    m_nSignlen = 128;
  }
  m_byAlgID = byAlgID;
}

// Operation and input length play no part: encryption, decryption and signatures are all sized by
// the modulus length that SetAlgID chose.
unsigned CRSADevObj::GetResultLength(BYTE, unsigned) { return m_nSignlen; }

HRESULT CRSADevObj::Decrypt(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CRSADevObj::Decrypt";
  ZI_CHECK_PTR(kFn, pbyIn);
  ZI_CHECK_PTR(kFn, pbyOut);
  ZI_CHECK_PTR(kFn, pnOutLen);
  // The input must fill the modulus exactly. The output room is a full modulus length as well, and
  // no padding is removed here: the caller gets what the command wrote.
  if (nInLen != m_nSignlen) {
    ZI_FAIL(kFn, L"CHECK nInlen", L"nInlen != m_nSignlen", ZI_ERR_INVALID_LENGTH);
  }
  STokenAccess access;
  if (!GetTokenAccess(m_pDevCtx, &access)) {
    ZI_FAIL(kFn, L"CHECK m_pDevCtx", L"NULL == m_pDevCtx", ZI_ERR_INVALID_HANDLE);
  }
  return RunOnToken(kFn, L"RSAPriKeyRaw", L"*pnOutlen < m_nSignlen", m_nSignlen, pnOutLen, [&](DWORD* pnOut) {
    return access.pCrypto->RSAPriKeyRaw(access.pbyAuthCode, m_wKeyID, m_byAlgID, pbyIn, nInLen, pbyOut, pnOut);
  });
}

HRESULT CRSADevObj::SignDisp(BYTE byHashID, const BYTE* pbyData, unsigned nLen, BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CRSADevObj::SignDisp";
  ZI_CHECK_PTR(kFn, pbyData);
  ZI_CHECK_PTR(kFn, pbyOut);
  ZI_CHECK_PTR(kFn, pnOutLen);
  STokenAccess access;
  if (!GetTokenAccess(m_pDevCtx, &access)) {
    ZI_FAIL(kFn, L"CHECK m_pDevCtx", L"NULL == m_pDevCtx", ZI_ERR_INVALID_HANDLE);
  }
  // Unlike the SM2 version, this passes the hash id on to the token and leaves judging it to the
  // command.
  return RunOnToken(kFn, L"RSASignDisp", L"*pnOutlen < m_nSignlen", m_nSignlen, pnOutLen, [&](DWORD* pnSign) {
    return access.pCrypto->RSASignDisp(access.pbyAuthCode, m_wKeyID, m_byAlgID, byHashID, pbyData, nLen, pbyOut,
                                       pnSign);
  });
}

HRESULT CRSADevObj::SignDigest(const BYTE* pbyDigest, unsigned nLen, BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CRSADevObj::SignDigest";
  ZI_CHECK_PTR(kFn, pbyDigest);
  ZI_CHECK_PTR(kFn, pbyOut);
  ZI_CHECK_PTR(kFn, pnOutLen);
  STokenAccess access;
  if (!GetTokenAccess(m_pDevCtx, &access)) {
    ZI_FAIL(kFn, L"CHECK m_pDevCtx", L"NULL == m_pDevCtx", ZI_ERR_INVALID_HANDLE);
  }
  const unsigned n = m_nSignlen;
  // The padded block below is a fixed array of ZI_RSA_MAX_MODULUS_LEN bytes; a longer modulus
  // would overrun it.
  if (n > ZI_RSA_MAX_MODULUS_LEN) {
    ZI_FAIL(kFn, L"CHECK m_nSignlen", L"m_nSignlen > 256", ZI_ERR_INVALID_LENGTH);
  }
  // 00 01 ... (PKCS #1 v1.5) or 00 ... BC (PSS, ISO/IEC 9796-2) is a block the
  // caller encoded itself.
  const bool bBlock = nLen >= 2 && pbyDigest[0] == 0x00 && (pbyDigest[1] == 0x01 || pbyDigest[nLen - 1] == 0xBC);
  // Declared outside the branch because pbyBlock may point into it until the token command at the
  // end has run.
  CWipedArray<ZI_RSA_MAX_MODULUS_LEN> block;
  const BYTE* pbyBlock = pbyDigest;
  if (bBlock) {
    // A block the caller encoded goes to the token unchanged, so it must already be as long as the
    // modulus.
    if (nLen != n) {
      ZI_FAIL(kFn, L"CHECK nInlen", L"nInlen != m_nSignlen", ZI_ERR_INVALID_LENGTH);
    }
    ZiTraceStep(kFn, L"CHECK nInlen");
  } else {
    // The first test keeps n - 11 from wrapping below zero; the second leaves at least eight FF
    // bytes of padding.
    if (n < kPkcs1Overhead || nLen > n - kPkcs1Overhead) {
      ZI_FAIL(kFn, L"CHECK nInlen", L"nInlen > m_nSignlen - 11", ZI_ERR_INVALID_LENGTH);
    }
    // Builds 00 01 FF..FF 00 followed by the data. With n = 256 and 51 bytes (a 19-byte DigestInfo
    // prefix and a SHA-256 digest) nFF is 202: FF fills offsets 2 to 203, the 00 sits at 204 and
    // the data runs from 205 to 255. No DigestInfo prefix is added here, so the caller supplies
    // it, as CHashObject::FinalAndHeader does.
    const unsigned nFF = n - nLen - 3;
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block.data() + 2, 0xFF, nFF);
    block[2 + nFF] = 0x00;
    if (nLen != 0) {
      std::memcpy(block.data() + 3 + nFF, pbyDigest, nLen);
    }
    pbyBlock = block.data();
    ZiTraceStep(kFn, L"PKCS#1 Padding");
  }
  // Sends n bytes and not nLen, because either branch leaves pbyBlock pointing at a full
  // modulus-sized block.
  return RunOnToken(kFn, L"RSAPriKeyRaw", L"*pnOutlen < m_nSignlen", n, pnOutLen, [&](DWORD* pnSign) {
    return access.pCrypto->RSAPriKeyRaw(access.pbyAuthCode, m_wKeyID, m_byAlgID, pbyBlock, n, pbyOut, pnSign);
  });
}

HRESULT CRSADevObj::Encrypt(const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) {
  static const wchar_t* const kFn = L"CRSADevObj::Encrypt";
  ZI_CHECK_PTR(kFn, pbyIn);
  ZI_CHECK_PTR(kFn, pbyOut);
  ZI_CHECK_PTR(kFn, pnOutLen);
  STokenAccess access;
  if (!GetTokenAccess(m_pDevCtx, &access)) {
    ZI_FAIL(kFn, L"CHECK m_pDevCtx", L"NULL == m_pDevCtx", ZI_ERR_INVALID_HANDLE);
  }
  ZI_RSA_PUBLIC_KEY stPubKey{};
  HRESULT hResult = ExportKey(kFn, access, m_wKeyID, m_byAlgID, &stPubKey);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  // Sizes follow the exported key itself, not m_nSignlen.
  const unsigned nModulus = stPubKey.ModulusLen;
  // Padding 1 is for a message that still needs padding and so may be at most 245 bytes under a
  // 256-byte modulus. Input starting 00 02 counts as already padded, must fill the modulus exactly
  // and goes out with padding 3.
  int nPadding = 1;
  if (nInLen >= 2 && pbyIn[0] == 0x00 && pbyIn[1] == 0x02) {
    if (nInLen != nModulus) {
      ZI_FAIL(kFn, L"CHECK nInlen", L"nInlen != stPubKey.nLen", ZI_ERR_INVALID_LENGTH);
    }
    nPadding = 3;
  } else if (nModulus < kPkcs1Overhead || nInLen > nModulus - kPkcs1Overhead) {
    ZI_FAIL(kFn, L"CHECK nInlen", L"nInlen > stPubKey.nLen - 11", ZI_ERR_INVALID_LENGTH);
  }
  ZiTraceStep(kFn, L"CHECK nInlen");
  // The software encryption takes no capacity: the room is checked here.
  if (*pnOutLen < nModulus) {
    ZI_FAIL(kFn, L"CHECK *pnOutlen SIZE", L"*pnOutlen < stPubKey.nLen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  unsigned nCipher = 0;
  hResult = RSA_Encrypt(&stPubKey, pbyIn, nInLen, pbyOut, &nCipher, nPadding);
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"RSA_Encrypt", L"ZI_ERR_OK != hResult", ZI_ERR_ENCRYPT);
  }
  ZiTraceStep(kFn, L"RSA_Encrypt");
  *pnOutLen = nCipher;
  return ZI_ERR_OK;
}

HRESULT CRSADevObj::Verify(BYTE byHashID, const BYTE* pbyDigest, unsigned nDigestLen, const BYTE* pbySign,
                           unsigned nSignLen) {
  static const wchar_t* const kFn = L"CRSADevObj::Verify";
  ZI_CHECK_PTR(kFn, pbyDigest);
  ZI_CHECK_PTR(kFn, pbySign);
  // The length is checked against the hash id because RSA_Verify gets no digest length. The
  // combined SHA1_MD5 id expects both digests together, 20 + 16 = 36 bytes.
  unsigned nExpected = 0;
  switch (byHashID) {
    case ZI_ALG_MD5:
      nExpected = 16;
      break;
    case ZI_ALG_SHA1:
      nExpected = 20;
      break;
    case ZI_ALG_SHA256:
      nExpected = 32;
      break;
    case ZI_ALG_SHA512:
      nExpected = 64;
      break;
    case ZI_ALG_SHA1_MD5:
      nExpected = 36;
      break;
    default:
      ZI_FAIL(kFn, L"CHECK byHashID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }
  if (nDigestLen != nExpected) {
    ZI_FAIL(kFn, L"CHECK nHashlen", L"nHashlen != nDigestLen", ZI_ERR_INVALID_LENGTH);
  }
  STokenAccess access;
  if (!GetTokenAccess(m_pDevCtx, &access)) {
    ZI_FAIL(kFn, L"CHECK m_pDevCtx", L"NULL == m_pDevCtx", ZI_ERR_INVALID_HANDLE);
  }
  ZI_RSA_PUBLIC_KEY stPubKey{};
  HRESULT hResult = ExportKey(kFn, access, m_wKeyID, m_byAlgID, &stPubKey);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  // The signature length is handed on unchecked here; PubkeyVerify compares it with the key's
  // length beforehand.
  hResult = RSA_Verify(&stPubKey, byHashID, pbyDigest, pbySign, nSignLen);
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, L"RSA_Verify", L"ZI_ERR_OK != hResult", ZI_ERR_VERIFY);
  }
  ZiTraceStep(kFn, L"RSA_Verify");
  return ZI_ERR_OK;
}
