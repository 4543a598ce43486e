// The DES block routine and key schedule come from the crypto library's
// low-level DES functions: single DES is not offered by its default provider,
// and the low-level routines link the same way natively and for Windows.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "LegacyAlgs.h"

#include <zimo/ZiDefs.h>

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstring>
#include <memory>
#include <vector>

// Provides single and triple DES with padding, RC4, message digests and the bare RSA public
// operation. For DES, a key function fills the context, des3update runs data through it and
// des3final settles the padding, in that order; between calls the context carries the unfinished
// block and the chaining value. RC4 likewise keeps its position in its state. A digest state from
// DigestInit is ended by DigestFinal or DigestFree, while RsaRawPublic keeps nothing between
// calls. The assertion guards the cast in Schedule: the stage's byte array must be exactly as
// large as the library's key schedule.
static_assert(sizeof(DES_key_schedule) == sizeof(DES_STAGE::abySchedule));

namespace {

DES_key_schedule* Schedule(DES_STAGE& stage) noexcept {
  return reinterpret_cast<DES_key_schedule*>(stage.abySchedule);
}

// Reads 8 key bytes. The unchecked variant accepts wrong parity and weak keys, so no key is
// refused here. The local key copy is wiped once the schedule is made.
void SetStage(DES_STAGE& stage, const BYTE* pbyKey, bool bEncrypt) noexcept {
  DES_cblock key;
  std::memcpy(key, pbyKey, sizeof(key));
  DES_set_key_unchecked(&key, Schedule(stage));
  stage.nEncrypt = bEncrypt ? DES_ENCRYPT : DES_DECRYPT;
  OPENSSL_cleanse(key, sizeof(key));
}

// Resets all but the stage schedules, so a context can be keyed again for a new message. Without
// an IV the chaining value starts as zeros.
void CommonSetup(DES3_CTX* pCtx, std::uint32_t nDirection, std::uint32_t nMode, const BYTE* pbyIV,
                 std::uint32_t nStages) noexcept {
  pCtx->nStages = nStages;
  pCtx->nMode = nMode;
  pCtx->nDirection = nDirection;
  if (pbyIV != nullptr) {
    std::memcpy(pCtx->abyIV, pbyIV, DES_BLOCK_LEN);
  } else {
    std::memset(pCtx->abyIV, 0, DES_BLOCK_LEN);
  }
  std::memset(pCtx->abyBuffer, 0, DES_BLOCK_LEN);
  pCtx->nBuffered = 0;
}

// The stages in order on one block.
void Stages(DES3_CTX* pCtx, const BYTE* pbyIn, BYTE* pbyOut) noexcept {
  DES_cblock block;
  std::memcpy(block, pbyIn, DES_BLOCK_LEN);
  for (std::uint32_t i = 0; i < pCtx->nStages; ++i) {
    DES_cblock out;
    DES_ecb_encrypt(&block, &out, Schedule(pCtx->stage[i]), pCtx->stage[i].nEncrypt);
    std::memcpy(block, out, DES_BLOCK_LEN);
  }
  std::memcpy(pbyOut, block, DES_BLOCK_LEN);
}

// Mode 1 treats each block alone; every other mode value chains blocks as in CBC. abyIV holds the
// previous ciphertext block, which is what makes a message split over several updates come out the
// same as in one piece.
void ModeBlock(DES3_CTX* pCtx, const BYTE* pbyIn, BYTE* pbyOut) noexcept {
  if (pCtx->nMode == 1) {
    Stages(pCtx, pbyIn, pbyOut);
    return;
  }
  if (pCtx->nDirection == DES_DIR_ENCRYPT) {
    BYTE abyTmp[DES_BLOCK_LEN];
    for (unsigned i = 0; i < DES_BLOCK_LEN; ++i) {
      abyTmp[i] = static_cast<BYTE>(pbyIn[i] ^ pCtx->abyIV[i]);
    }
    Stages(pCtx, abyTmp, pbyOut);
    std::memcpy(pCtx->abyIV, pbyOut, DES_BLOCK_LEN);
    return;
  }
  // The ciphertext is saved first because it becomes the next chaining value, and pbyOut may be
  // the same memory as pbyIn.
  BYTE abySaved[DES_BLOCK_LEN];
  std::memcpy(abySaved, pbyIn, DES_BLOCK_LEN);
  Stages(pCtx, abySaved, pbyOut);
  for (unsigned i = 0; i < DES_BLOCK_LEN; ++i) {
    pbyOut[i] ^= pCtx->abyIV[i];
  }
  std::memcpy(pCtx->abyIV, abySaved, DES_BLOCK_LEN);
}

}  // namespace

int deskey(DES3_CTX* pCtx, std::uint32_t nDirection, const BYTE* pbyKey, std::uint32_t nMode, const BYTE* pbyIV) {
  if (pCtx == nullptr || pbyKey == nullptr) {
    return 0;
  }
  CommonSetup(pCtx, nDirection, nMode, pbyIV, 1);
  SetStage(pCtx->stage[0], pbyKey, nDirection == DES_DIR_ENCRYPT);
  return 1;
}

// Takes 16 key bytes and uses the first 8 twice: encrypt, decrypt, encrypt when encrypting, and
// the opposite operations when decrypting. As the outer keys are equal, the key order is the same
// both ways.
int des2key(DES3_CTX* pCtx, std::uint32_t nDirection, const BYTE* pbyKey, std::uint32_t nMode, const BYTE* pbyIV) {
  if (pCtx == nullptr || pbyKey == nullptr) {
    return 0;
  }
  CommonSetup(pCtx, nDirection, nMode, pbyIV, 3);
  const bool bEncrypt = nDirection == DES_DIR_ENCRYPT;
  SetStage(pCtx->stage[0], pbyKey, bEncrypt);
  SetStage(pCtx->stage[1], pbyKey + 8, !bEncrypt);
  SetStage(pCtx->stage[2], pbyKey, bEncrypt);
  return 1;
}

int des3key(DES3_CTX* pCtx, std::uint32_t nDirection, const BYTE* pbyKey, std::uint32_t nMode, const BYTE* pbyIV) {
  if (pCtx == nullptr || pbyKey == nullptr) {
    return 0;
  }
  CommonSetup(pCtx, nDirection, nMode, pbyIV, 3);
  if (nDirection == DES_DIR_ENCRYPT) {
    SetStage(pCtx->stage[0], pbyKey, true);
    SetStage(pCtx->stage[1], pbyKey + 8, false);
    SetStage(pCtx->stage[2], pbyKey + 16, true);
  } else {
    SetStage(pCtx->stage[0], pbyKey + 16, false);
    SetStage(pCtx->stage[1], pbyKey + 8, true);
    SetStage(pCtx->stage[2], pbyKey, false);
  }
  return 1;
}

// Writes whole blocks only and keeps the rest in the context. When decrypting, the last whole
// block is held back too, since it may carry the padding: 16 bytes into an empty context give 8
// out and leave 8 buffered. The output can therefore be up to 7 bytes longer than the input when
// encrypting, and up to 8 when decrypting.
int des3update(DES3_CTX* pCtx, const BYTE* pbyIn, unsigned nLen, BYTE* pbyOut, unsigned* pOutLen) {
  if (pCtx == nullptr || (pbyIn == nullptr && nLen != 0) || (pbyOut == nullptr && nLen != 0) ||
      pOutLen == nullptr || pCtx->nBuffered > DES_BLOCK_LEN) {
    return 0;
  }
  const bool bEncrypt = pCtx->nDirection == DES_DIR_ENCRYPT;
  unsigned nWritten = 0;
  unsigned nBuffered = pCtx->nBuffered;
  // Completes the buffered block. When decrypting, input that fills it exactly is not enough, as
  // that block may be the last: with 3 bytes buffered, 5 more are just stored, while 6 release the
  // block. With 8 buffered, nTake is 0 and any further byte releases it.
  if (nBuffered > 0 && nLen >= DES_BLOCK_LEN - nBuffered && (bEncrypt || nLen != DES_BLOCK_LEN - nBuffered)) {
    const unsigned nTake = DES_BLOCK_LEN - nBuffered;
    std::memcpy(pCtx->abyBuffer + nBuffered, pbyIn, nTake);
    ModeBlock(pCtx, pCtx->abyBuffer, pbyOut);
    nWritten = DES_BLOCK_LEN;
    nBuffered = 0;
    pbyIn += nTake;
    nLen -= nTake;
  }
  while (nLen >= DES_BLOCK_LEN) {
    if (!bEncrypt && nLen == DES_BLOCK_LEN && nBuffered == 0) {
      break;  // the last whole block waits for the final step
    }
    ModeBlock(pCtx, pbyIn, pbyOut + nWritten);
    nWritten += DES_BLOCK_LEN;
    pbyIn += DES_BLOCK_LEN;
    nLen -= DES_BLOCK_LEN;
  }
  // What is left always fits: fewer than 8 bytes in total when encrypting, at most 8 when
  // decrypting.
  if (nLen > 0) {
    std::memcpy(pCtx->abyBuffer + nBuffered, pbyIn, nLen);
    nBuffered += nLen;
  }
  pCtx->nBuffered = nBuffered;
  *pOutLen = nWritten;
  return 1;
}

// Encrypting always adds padding, so the output grows even for whole blocks. Decrypting checks and
// removes it; with nothing buffered it succeeds with no output, and with a partial block it fails.
int des3final(DES3_CTX* pCtx, BYTE* pbyOut, unsigned* pOutLen) {
  if (pCtx == nullptr || pbyOut == nullptr || pOutLen == nullptr || pCtx->nBuffered > DES_BLOCK_LEN) {
    return 0;
  }
  const unsigned nBuffered = pCtx->nBuffered;
  if (pCtx->nDirection == DES_DIR_ENCRYPT) {
    unsigned nWritten = 0;
    unsigned nFill = nBuffered;
    if (nBuffered == DES_BLOCK_LEN) {
      ModeBlock(pCtx, pCtx->abyBuffer, pbyOut);
      nWritten = DES_BLOCK_LEN;
      nFill = 0;
    }
    // Each padding byte states the padding's length: 5 buffered bytes are followed by three bytes
    // of 3, and an empty buffer becomes eight bytes of 8.
    std::memset(pCtx->abyBuffer + nFill, static_cast<int>(DES_BLOCK_LEN - nFill), DES_BLOCK_LEN - nFill);
    ModeBlock(pCtx, pCtx->abyBuffer, pbyOut + nWritten);
    *pOutLen = nWritten + DES_BLOCK_LEN;
    pCtx->nBuffered = 0;
    return 1;
  }
  if (nBuffered == 0) {
    *pOutLen = 0;
    return 1;
  }
  if (nBuffered != DES_BLOCK_LEN) {
    return 0;
  }
  BYTE abyPlain[DES_BLOCK_LEN];
  BYTE abyIV[DES_BLOCK_LEN];
  // ModeBlock moves the chaining value on, so it is kept to be put back if the padding proves
  // wrong. The buffered block also stays, and the context is then as it was before the call.
  std::memcpy(abyIV, pCtx->abyIV, DES_BLOCK_LEN);
  ModeBlock(pCtx, pCtx->abyBuffer, abyPlain);
  const unsigned nPad = abyPlain[DES_BLOCK_LEN - 1];
  // The range is checked before the loop, which would otherwise index before the block. A last
  // byte of 3 requires the last three bytes to be 3.
  bool bGood = nPad >= 1 && nPad <= DES_BLOCK_LEN;
  for (unsigned i = 0; bGood && i < nPad; ++i) {
    bGood = abyPlain[DES_BLOCK_LEN - 1 - i] == nPad;
  }
  if (!bGood) {
    std::memcpy(pCtx->abyIV, abyIV, DES_BLOCK_LEN);
    OPENSSL_cleanse(abyPlain, sizeof(abyPlain));
    return 0;
  }
  // A padding length of 8 copies nothing: the whole block was padding.
  std::memcpy(pbyOut, abyPlain, DES_BLOCK_LEN - nPad);
  *pOutLen = DES_BLOCK_LEN - nPad;
  pCtx->nBuffered = 0;
  OPENSSL_cleanse(abyPlain, sizeof(abyPlain));
  return 1;
}

int desupdate(DES3_CTX* pCtx, const BYTE* pbyIn, unsigned nLen, BYTE* pbyOut, unsigned* pOutLen) {
  return des3update(pCtx, pbyIn, nLen, pbyOut, pOutLen);
}

int desfinal(DES3_CTX* pCtx, BYTE* pbyOut, unsigned* pOutLen) { return des3final(pCtx, pbyOut, pOutLen); }

// Reads RC4_KEY_LEN key bytes, repeated over the 256 steps of the shuffle. The index j is a BYTE,
// so its sums wrap modulo 256 as the cipher requires.
int rc4key(RC4_STATE* pState, const BYTE* pbyKey) {
  if (pState == nullptr || pbyKey == nullptr) {
    return 0;
  }
  for (unsigned i = 0; i < 256; ++i) {
    pState->S[i] = static_cast<BYTE>(i);
  }
  BYTE j = 0;
  for (unsigned i = 0; i < 256; ++i) {
    j = static_cast<BYTE>(j + pState->S[i] + pbyKey[i % RC4_KEY_LEN]);
    const BYTE t = pState->S[i];
    pState->S[i] = pState->S[j];
    pState->S[j] = t;
  }
  pState->i = 0;
  pState->j = 0;
  return 1;
}

// Encrypts and decrypts alike, since the keystream is XORed in. Both indices are stored back at
// the end, so the next call continues the keystream where this one stopped.
int rc4update(RC4_STATE* pState, const BYTE* pbyIn, unsigned nLen, BYTE* pbyOut, unsigned* pOutLen) {
  if (pState == nullptr || (nLen != 0 && (pbyIn == nullptr || pbyOut == nullptr)) || pOutLen == nullptr) {
    return 0;
  }
  BYTE i = pState->i;
  BYTE j = pState->j;
  for (unsigned n = 0; n < nLen; ++n) {
    i = static_cast<BYTE>(i + 1);
    const BYTE si = pState->S[i];
    j = static_cast<BYTE>(j + si);
    const BYTE sj = pState->S[j];
    pState->S[i] = sj;
    pState->S[j] = si;
    pbyOut[n] = static_cast<BYTE>(pbyIn[n] ^ pState->S[static_cast<BYTE>(si + sj)]);
  }
  pState->i = i;
  pState->j = j;
  *pOutLen = nLen;
  return 1;
}

// A stream cipher holds nothing back and adds no padding, so there is nothing to write.
int rc4final(RC4_STATE* pState, unsigned* pOutLen) {
  if (pState == nullptr || pOutLen == nullptr) {
    return 0;
  }
  *pOutLen = 0;
  return 1;
}

void DES3Cleanse(DES3_CTX* pCtx) {
  if (pCtx != nullptr) {
    OPENSSL_cleanse(pCtx, sizeof(*pCtx));
  }
}

void RC4Cleanse(RC4_STATE* pState) {
  if (pState != nullptr) {
    OPENSSL_cleanse(pState, sizeof(*pState));
  }
}

// ---------------------------------------------------------------- digests

namespace {

const EVP_MD* DigestOf(BYTE byHashId) {
  switch (byHashId) {
    case ZI_ALG_MD5:
      return EVP_md5();
    case ZI_ALG_SHA1:
      return EVP_sha1();
    case ZI_ALG_SHA256:
      return EVP_sha256();
    case ZI_ALG_SHA512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

}  // namespace

// Must list the same algorithms as DigestOf; 0 means an unknown one.
unsigned DigestLength(BYTE byHashId) {
  switch (byHashId) {
    case ZI_ALG_MD5:
      return 16;
    case ZI_ALG_SHA1:
      return 20;
    case ZI_ALG_SHA256:
      return 32;
    case ZI_ALG_SHA512:
      return 64;
    default:
      return 0;
  }
}

// The caller owns the returned state and must end it once, by DigestFinal or DigestFree. Null
// means an unknown algorithm or a failure in the library.
EVP_MD_CTX* DigestInit(BYTE byHashId) {
  const EVP_MD* pMd = DigestOf(byHashId);
  if (pMd == nullptr) {
    return nullptr;
  }
  EVP_MD_CTX* pState = EVP_MD_CTX_new();
  if (pState == nullptr) {
    return nullptr;
  }
  if (EVP_DigestInit_ex(pState, pMd, nullptr) != 1) {
    EVP_MD_CTX_free(pState);
    return nullptr;
  }
  return pState;
}

int DigestUpdate(EVP_MD_CTX* pState, const BYTE* pbyData, std::size_t nLen) {
  if (pState == nullptr) {
    return 0;
  }
  // An empty piece succeeds even with a null pointer.
  if (nLen == 0) {
    return 1;
  }
  if (pbyData == nullptr) {
    return 0;
  }
  return EVP_DigestUpdate(pState, pbyData, nLen) == 1 ? 1 : 0;
}

// Frees the state on every path, failures included, so it must not be used or freed afterwards.
// With a null argument *pnLen is left untouched.
int DigestFinal(EVP_MD_CTX* pState, BYTE* pbyDigest, unsigned* pnLen) {
  if (pState == nullptr || pbyDigest == nullptr) {
    EVP_MD_CTX_free(pState);
    return 0;
  }
  unsigned nLen = 0;
  const int ok = EVP_DigestFinal_ex(pState, pbyDigest, &nLen);
  EVP_MD_CTX_free(pState);
  if (pnLen != nullptr) {
    *pnLen = nLen;
  }
  return ok == 1 ? 1 : 0;
}

void DigestFree(EVP_MD_CTX* pState) { EVP_MD_CTX_free(pState); }

unsigned DigestOneShot(BYTE byHashId, const BYTE* pbyData, std::size_t nLen, BYTE* pbyDigest) {
  const EVP_MD* pMd = DigestOf(byHashId);
  if (pMd == nullptr || pbyDigest == nullptr || (pbyData == nullptr && nLen != 0)) {
    return 0;
  }
  // Gives the library a valid pointer when the input is null and empty; with length 0 the byte is
  // not read.
  static const BYTE kEmpty = 0;
  unsigned nOut = 0;
  if (EVP_Digest(pbyData != nullptr ? pbyData : &kEmpty, nLen, pbyDigest, &nOut, pMd, nullptr) != 1) {
    return 0;
  }
  return nOut;
}

// ---------------------------------------------------------------- raw RSA

namespace {

struct BnCtxFree {
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
// The numbers hold the input and the result, so their memory is wiped before it is released.
struct BnClearFree {
  void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
};
struct MontFree {
  void operator()(BN_MONT_CTX* p) const noexcept { BN_MONT_CTX_free(p); }
};

constexpr int kMaxModulusBits = 16384;
constexpr int kSmallModulusBits = 3072;
constexpr int kMaxSmallExponentBits = 64;

}  // namespace

// Computes from^E mod N with no padding added or checked. Returns the modulus length in bytes,
// which pbyTo must have room for, or -1 with pbyTo unchanged. With N = 3233 and E = 17, input 65
// gives 2790, written as 0A E6.
int RsaRawPublic(const BIGNUM* pN, const BIGNUM* pE, int nFromLen, const BYTE* pbyFrom, BYTE* pbyTo) {
  if (pN == nullptr || pE == nullptr || pbyTo == nullptr || nFromLen < 0 || (pbyFrom == nullptr && nFromLen != 0)) {
    return -1;
  }
  const int nBits = BN_num_bits(pN);
  if (nBits > kMaxModulusBits || BN_is_zero(pN) || BN_ucmp(pN, pE) <= 0) {
    return -1;
  }
  // Bounds the work: above 3072 modulus bits the exponent may have at most 64 bits.
  if (nBits > kSmallModulusBits && BN_num_bits(pE) > kMaxSmallExponentBits) {
    return -1;
  }
  // The Montgomery form needs an odd modulus; every RSA modulus is odd.
  if (!BN_is_odd(pN)) {
    return -1;
  }
  const int k = BN_num_bytes(pN);
  if (nFromLen > k) {
    return -1;
  }
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  std::unique_ptr<BIGNUM, BnClearFree> f(BN_new());
  std::unique_ptr<BIGNUM, BnClearFree> c(BN_new());
  std::unique_ptr<BN_MONT_CTX, MontFree> mont(BN_MONT_CTX_new());
  if (!ctx || !f || !c || !mont) {
    return -1;
  }
  // Length alone is not enough, as the number must also be below N: with N = 3233, two bytes
  // holding 3233 or more are refused. For empty input pbyTo merely serves as a non-null pointer;
  // no byte is read and the number is 0.
  if (BN_bin2bn(nFromLen != 0 ? pbyFrom : pbyTo, nFromLen, f.get()) == nullptr || BN_ucmp(f.get(), pN) >= 0) {
    return -1;
  }
  if (BN_MONT_CTX_set(mont.get(), pN, ctx.get()) != 1 ||
      BN_mod_exp_mont(c.get(), f.get(), pE, pN, ctx.get(), mont.get()) != 1) {
    return -1;
  }
  std::vector<BYTE> work(static_cast<std::size_t>(k));
  // Pads with leading zeros to k bytes, so a result of 1 under a two-byte modulus is written as 00
  // 01.
  if (BN_bn2binpad(c.get(), work.data(), k) != k) {
    OPENSSL_cleanse(work.data(), work.size());
    return -1;
  }
  std::memcpy(pbyTo, work.data(), work.size());
  OPENSSL_cleanse(work.data(), work.size());
  return k;
}
