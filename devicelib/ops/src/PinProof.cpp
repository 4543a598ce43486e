/*
 * Turns a PIN or other secret into the encrypted block that a token's response command carries.
 * Data runs from the secret through its digest and the challenge to one RSA block, and the first
 * step that fails ends the chain with its result. Nothing is kept between calls, so the caller
 * must hand in the challenge and the key that came from the same request. The caller also passes
 * its source and function names, which the trace lines carry.
 */
#include "PinProof.h"

#include <zimo/SoftCrypto.h>

#include "OperatorTrace.h"

#include <algorithm>
#include <memory>

namespace {

struct HashCtxFree {
  void operator()(HASH_CTX* p) const noexcept { SoftCrypto::Hash_Free(p); }
};

}  // namespace

HRESULT ZiPinDigest(const char* kZiTraceSource, const wchar_t* pszFunction, const BYTE* pbySecret, unsigned nSecretLen,
                    CPinDigest& digest) {
  unsigned nLen = static_cast<unsigned>(digest.size());
  const HRESULT hResult = SoftCrypto::Hash_Digest(ZI_ALG_MD5, pbySecret, nSecretLen, digest.data(), &nLen);
  // A successful call that yields a length other than 16 counts as a failure too; having no error
  // code to fold, it is reported as ZI_ERR_ALGORITHM_FAILED.
  if (hResult != ZI_ERR_OK || nLen != ZI_MD5_LEN) {
    ZI_FAIL(pszFunction, L"Hash_Digest", L"ZI_ERR_OK != hResult", hResult != ZI_ERR_OK ? ZiFoldResult(hResult) : ZI_ERR_ALGORITHM_FAILED);
  }
  ZiTraceStep(pszFunction, L"Hash_Digest");
  return ZI_ERR_OK;
}

HRESULT ZiPinProof(const char* kZiTraceSource, const wchar_t* pszFunction, const BYTE* pbySecret, unsigned nSecretLen,
                   const BYTE* pbyChallenge, CPinDigest& proof) {
  CPinDigest inner;
  HRESULT hResult = ZiPinDigest(kZiTraceSource, pszFunction, pbySecret, nSecretLen, inner);
  // The failure was already traced inside ZiPinDigest, so it is passed on as it is.
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  HASH_CTX* pRaw = nullptr;
  hResult = SoftCrypto::Hash_Init(&pRaw, ZI_ALG_MD5);
  ZI_STEP(pszFunction, L"Hash_Init", hResult);
  // Hash_Final releases the context itself; until then this owner does.
  std::unique_ptr<HASH_CTX, HashCtxFree> pCtx(pRaw);
  hResult = SoftCrypto::Hash_Update(pCtx.get(), inner.data(), ZI_MD5_LEN);
  // The challenge is added only if the digest went in, so the one check below covers both updates.
  if (hResult == ZI_ERR_OK) {
    hResult = SoftCrypto::Hash_Update(pCtx.get(), pbyChallenge, ZI_PIN_CHALLENGE_LEN);
  }
  ZI_STEP(pszFunction, L"Hash_Update", hResult);
  unsigned nLen = static_cast<unsigned>(proof.size());
  // release() empties the owner before the call, so the context is not freed a second time, even
  // when Hash_Final fails.
  hResult = SoftCrypto::Hash_Final(pCtx.release(), proof.data(), &nLen);
  if (hResult != ZI_ERR_OK || nLen != ZI_MD5_LEN) {
    ZI_FAIL(pszFunction, L"Hash_Final", L"ZI_ERR_OK != hResult", hResult != ZI_ERR_OK ? ZiFoldResult(hResult) : ZI_ERR_ALGORITHM_FAILED);
  }
  ZiTraceStep(pszFunction, L"Hash_Final");
  return ZI_ERR_OK;
}

HRESULT ZiEncryptForToken(const char* kZiTraceSource, const wchar_t* pszFunction, const BYTE* pbyChallengeKey,
                          const BYTE* pbyBlock, unsigned nBlockLen, CPinCipher& cipher, unsigned* pnCipherLen) {
  ZI_RSA_PUBLIC_KEY key{};
  // The challenge key is read as 132 bytes: the modulus in bytes 0 to 127, the exponent in bytes
  // 128 to 131.
  std::copy_n(pbyChallengeKey, ZI_PIN_PROOF_CIPHER_LEN, key.Modulus);
  key.ModulusLen = ZI_PIN_PROOF_CIPHER_LEN;
  std::copy_n(pbyChallengeKey + ZI_PIN_PROOF_CIPHER_LEN, 4, key.PublicExponent);
  key.PublicExponentLen = 4;
  unsigned nLen = static_cast<unsigned>(cipher.size());
  // The padding takes at least 11 of the 128 bytes, so a block may hold up to 117; the callers
  // here send 16 or 32.
  const HRESULT hResult = SoftCrypto::RSA_Encrypt(&key, pbyBlock, nBlockLen, cipher.data(), &nLen, 1);
  ZI_STEP(pszFunction, L"RSA_Encrypt", hResult);
  *pnCipherLen = nLen;
  return ZI_ERR_OK;
}

HRESULT ZiPinResponse(const char* kZiTraceSource, const wchar_t* pszFunction, const BYTE* pbySecret, unsigned nSecretLen,
                      const BYTE* pbyChallenge, const BYTE* pbyChallengeKey, CPinCipher& cipher,
                      unsigned* pnCipherLen) {
  CPinDigest proof;
  const HRESULT hResult = ZiPinProof(kZiTraceSource, pszFunction, pbySecret, nSecretLen, pbyChallenge, proof);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  return ZiEncryptForToken(kZiTraceSource, pszFunction, pbyChallengeKey, proof.data(), ZI_MD5_LEN, cipher, pnCipherLen);
}

HRESULT ZiChangePinResponse(const char* kZiTraceSource, const wchar_t* pszFunction, const BYTE* pbyOldPin,
                            unsigned nOldPinLen, const BYTE* pbyNewPin, unsigned nNewPinLen,
                            const BYTE* pbyChallenge, const BYTE* pbyChallengeKey, CPinCipher& cipher,
                            unsigned* pnCipherLen) {
  CWipedArray<2 * ZI_MD5_LEN> block;
  {
    // This inner scope ends before the encryption, so both intermediate values are wiped by then
    // and only the joined block remains.
    CPinDigest oldProof;
    HRESULT hResult = ZiPinProof(kZiTraceSource, pszFunction, pbyOldPin, nOldPinLen, pbyChallenge, oldProof);
    if (hResult != ZI_ERR_OK) {
      return hResult;
    }
    CPinDigest newDigest;
    hResult = ZiPinDigest(kZiTraceSource, pszFunction, pbyNewPin, nNewPinLen, newDigest);
    if (hResult != ZI_ERR_OK) {
      return hResult;
    }
    // Bytes 0 to 15 hold the old PIN's proof, bytes 16 to 31 the new PIN's digest.
    std::copy_n(oldProof.data(), ZI_MD5_LEN, block.data());
    std::copy_n(newDigest.data(), ZI_MD5_LEN, block.data() + ZI_MD5_LEN);
  }
  return ZiEncryptForToken(kZiTraceSource, pszFunction, pbyChallengeKey, block.data(), static_cast<unsigned>(block.size()),
                           cipher, pnCipherLen);
}
