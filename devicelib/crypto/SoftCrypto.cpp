/*
 * Entry points for random numbers, RSA, SM2, symmetric ciphers and digests, which check their
 * arguments, trace their steps and turn library results into HRESULTs. Two constant tables map
 * algorithm ids to lengths, step names and function pointers, and the cipher and digest functions
 * work through those rows instead of switching on the id. A streaming operation allocates a
 * context in its init call, is fed by updates and ends with the final call, which frees the
 * context even when it fails. The code relies on ZI_FAIL leaving the function: null checks are
 * followed directly by use of the pointer.
 */
#include <zimo/SoftCrypto.h>

#include <zimo/ZiAlgorithms.h>

#include <zimo/ZiSecureBuffer.h>
#include <zimo/ZiSm2.h>
#include <zimo/ZiSm3.h>
#include <zimo/ZiSm4.h>
#include <zimo/ZiTrace.h>

#include "LegacyAlgs.h"
#include "Sm2Internal.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <new>

ZI_TRACE_SOURCE("SoftCrypto.cpp");

// Must run before anything else initialises OpenSSL, because the option only matters at the first
// initialisation. With it OpenSSL registers no atexit handler, so its cleanup does not run by
// itself at process exit.
HRESULT ZiStartCryptoWithoutExitHandler() {
  static constexpr wchar_t kFn[] = L"ZiStartCryptoWithoutExitHandler";
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    ZI_FAIL(kFn, L"OPENSSL_init_crypto", L"1 != OPENSSL_init_crypto", ZI_ERR_ALGORITHM_INIT);
  }
  return ZI_ERR_OK;
}

// One cipher operation: the algorithm's context lives inline so a context is
// a single allocation, wiped as a whole when released.
struct SYMKEY_CTX {
  // Tells which union member is live. It is set once by SymInit and looked up again at each update
  // and final call.
  BYTE algtype;
  // The members share storage, so only the one belonging to algtype may be touched. A new cipher
  // state has to stay plain data, since the context is wiped as raw bytes.
  union {
    DES3_CTX des;
    RC4_STATE rc4;
    SM4_CTX sm4;
  } key;
};

// Hash_Init creates it zeroed, so a slot that was not started holds null and the release function
// can be run at any stage.
struct HASH_CTX {
  BYTE hashtype;
  SM3_CTX sm3;              // hash id 18
  EVP_MD_CTX* pState[2];    // one per part of the other ids (id 14: SHA-1, MD5)
};

namespace {

// The wipe has to come before delete, while the memory still belongs to the context; it removes
// the key schedule and any buffered data. Accepts null.
void FreeSymCtx(SYMKEY_CTX* pCtx) noexcept {
  if (pCtx != nullptr) {
    OPENSSL_cleanse(pCtx, sizeof(*pCtx));
    delete pCtx;
  }
}

// Releases the OpenSSL states first, because the wipe would destroy the pointers to them. A slot
// is null here if it was unused or its final step has already taken it.
void FreeHashCtx(HASH_CTX* pCtx) noexcept {
  if (pCtx != nullptr) {
    DigestFree(pCtx->pState[0]);
    DigestFree(pCtx->pState[1]);
    OPENSSL_cleanse(pCtx, sizeof(*pCtx));
    delete pCtx;
  }
}

// Builds (n, e) from a key record, refusing lengths that do not fit its fields.
bool LoadRsaKey(const ZI_RSA_PUBLIC_KEY* pKey, BnPtr* pN, BnPtr* pE) {
  // The length checks come before the conversions, which read that many bytes from fixed-size
  // fields and take the length as an int.
  if (pKey->ModulusLen == 0 || pKey->ModulusLen > ZI_RSA_MAX_MODULUS_LEN || pKey->PublicExponentLen == 0 ||
      pKey->PublicExponentLen > sizeof(pKey->PublicExponent)) {
    return false;
  }
  pN->reset(BN_bin2bn(pKey->Modulus, static_cast<int>(pKey->ModulusLen), nullptr));
  pE->reset(BN_bin2bn(pKey->PublicExponent, static_cast<int>(pKey->PublicExponentLen), nullptr));
  // A conversion that ran out of memory leaves a null pointer, so both pointers are tested before
  // their values. A zero modulus or exponent is refused here too.
  return *pN && *pE && !BN_is_zero(pN->get()) && !BN_is_zero(pE->get());
}

// Byte length of the key's modulus as a number (leading zero bytes of the
// field do not count), 0 when the record is unusable.
unsigned RsaModulusBytes(const ZI_RSA_PUBLIC_KEY* pKey) {
  BnPtr n, e;
  return LoadRsaKey(pKey, &n, &e) ? static_cast<unsigned>(BN_num_bytes(n.get())) : 0;
}

// DER DigestInfo prefixes of PKCS #1 (RFC 8017, 9.2, note 1).
constexpr BYTE kPrefixMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                               0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr BYTE kPrefixSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr BYTE kPrefixSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr BYTE kPrefixSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

}  // namespace

// ---------------------------------------------------------------- the algorithm rows

namespace {

// Cipher steps over the context's inline key state.
template <int (*Setup)(DES3_CTX*, std::uint32_t, const BYTE*, std::uint32_t, const BYTE*)>
int DesInit(SYMKEY_CTX* pCtx, bool bEncrypt, BYTE byMode, const BYTE* pbyKey, const BYTE* pbyIV) {
  // The cipher function is a template argument, so one wrapper covers the three DES key setups and
  // still yields a plain function pointer for the table. Note that the mode comes after the key in
  // Setup but before it in the wrapper.
  return Setup(&pCtx->key.des, bEncrypt ? DES_DIR_ENCRYPT : DES_DIR_DECRYPT, pbyKey, byMode, pbyIV);
}
template <int (*Update)(DES3_CTX*, const BYTE*, unsigned, BYTE*, unsigned*)>
int DesUpdate(SYMKEY_CTX* pCtx, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) {
  return Update(&pCtx->key.des, pbyIn, nInLen, pbyOut, pnOutLen);
}
template <int (*Final)(DES3_CTX*, BYTE*, unsigned*)>
int DesFinal(SYMKEY_CTX* pCtx, BYTE* pbyOut, unsigned* pnOutLen) {
  return Final(&pCtx->key.des, pbyOut, pnOutLen);
}
// RC4 is a stream cipher with the same operation in both directions, so the direction, mode and IV
// are ignored.
int Rc4Init(SYMKEY_CTX* pCtx, bool, BYTE, const BYTE* pbyKey, const BYTE*) { return rc4key(&pCtx->key.rc4, pbyKey); }
int Rc4Update(SYMKEY_CTX* pCtx, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) {
  return rc4update(&pCtx->key.rc4, pbyIn, nInLen, pbyOut, pnOutLen);
}
// There is no block to complete, so the output buffer is not passed on.
int Rc4Final(SYMKEY_CTX* pCtx, BYTE*, unsigned* pnOutLen) { return rc4final(&pCtx->key.rc4, pnOutLen); }
int Sm4Init(SYMKEY_CTX* pCtx, bool bEncrypt, BYTE byMode, const BYTE* pbyKey, const BYTE* pbyIV) {
  // The mode byte is passed on unchecked, and the SM4 code treats any value other than ECB as CBC.
  return SM4Setup(&pCtx->key.sm4, byMode, bEncrypt, pbyKey, pbyIV);
}
int Sm4Update(SYMKEY_CTX* pCtx, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut, unsigned* pnOutLen) {
  // sm4update takes its output first and the context in the middle, unlike the table's signature;
  // keep this order when editing.
  return sm4update(pbyOut, nInLen, &pCtx->key.sm4, pbyIn, pnOutLen);
}
int Sm4Final(SYMKEY_CTX* pCtx, BYTE* pbyOut, unsigned* pnOutLen) { return sm4final(&pCtx->key.sm4, pbyOut, pnOutLen); }

// Each row holds the id, name, key length and block length in bytes, the step names for the trace,
// and the functions in the order init, update, final. The two 3DES rows differ only in key length
// and setup. A new cipher needs a row here and, if its state is new, a member in the context's
// union.
constexpr ZiCipherAlg kCipherAlgs[] = {
    {ZI_ALG_DES, L"DES", 8, DES_BLOCK_LEN, L"deskey", L"desupdate", L"desfinal", &DesInit<deskey>,
     &DesUpdate<desupdate>, &DesFinal<desfinal>},
    {ZI_ALG_3DES_2KEY, L"3DES TWO KEY", 16, DES_BLOCK_LEN, L"des2key", L"des3update", L"des3final",
     &DesInit<des2key>, &DesUpdate<des3update>, &DesFinal<des3final>},
    {ZI_ALG_3DES_3KEY, L"3DES", 24, DES_BLOCK_LEN, L"des3key", L"des3update", L"des3final", &DesInit<des3key>,
     &DesUpdate<des3update>, &DesFinal<des3final>},
    {ZI_ALG_RC4, L"RC4", 16, 1, L"rc4key", L"rc4update", L"rc4final", &Rc4Init, &Rc4Update, &Rc4Final},
    {ZI_ALG_SM4, L"SM4", 16, SM4_BLOCK_LEN, L"sm4key", L"sm4update", L"sm4final", &Sm4Init, &Sm4Update, &Sm4Final},
};

// Digest parts: an OpenSSL digest in one of the context's two slots, or SM3.
template <BYTE kHashID>
bool EvpInit(HASH_CTX* pCtx, unsigned nSlot) {
  // The slot is the index of the part in the algorithm's row, so a row can have no more than two
  // OpenSSL parts.
  return (pCtx->pState[nSlot] = DigestInit(kHashID)) != nullptr;
}
bool EvpUpdate(HASH_CTX* pCtx, unsigned nSlot, const BYTE* pbyData, unsigned nLen) {
  return DigestUpdate(pCtx->pState[nSlot], pbyData, nLen) == 1;
}
bool EvpFinal(HASH_CTX* pCtx, unsigned nSlot, BYTE* pbyDigest) {
  // The pointer is taken out of the context before the final step; otherwise FreeHashCtx would
  // release the same state a second time.
  EVP_MD_CTX* pState = pCtx->pState[nSlot];
  pCtx->pState[nSlot] = nullptr;  // released by the final step
  return DigestFinal(pState, pbyDigest, nullptr) == 1;
}
template <BYTE kHashID>
bool EvpOneShot(const BYTE* pbyData, unsigned nLen, BYTE* pbyDigest) {
  return DigestOneShot(kHashID, pbyData, nLen, pbyDigest) != 0;
}
bool Sha1Md5OneShot(const BYTE* pbyData, unsigned nLen, BYTE* pbyDigest) {
  // SHA-1 fills bytes 0..19 and MD5 bytes 20..35, the same layout the streaming row produces
  // through its part offsets. If SHA-1 fails, MD5 is not computed.
  return DigestOneShot(ZI_ALG_SHA1, pbyData, nLen, pbyDigest) != 0 &&
         DigestOneShot(ZI_ALG_MD5, pbyData, nLen, pbyDigest + 20) != 0;
}
// The SM3 state lies inside the context, so the slot number is ignored and there is nothing to
// release separately.
bool Sm3Init(HASH_CTX* pCtx, unsigned) { return SM3Init(&pCtx->sm3) == 1; }
bool Sm3Update(HASH_CTX* pCtx, unsigned, const BYTE* pbyData, unsigned nLen) {
  return SM3Update(&pCtx->sm3, pbyData, nLen) == 1;
}
bool Sm3Final(HASH_CTX* pCtx, unsigned, BYTE* pbyDigest) { return SM3Final(&pCtx->sm3, pbyDigest) == 1; }
bool Sm3OneShot(const BYTE* pbyData, unsigned nLen, BYTE* pbyDigest) {
  // SM3Digest reports no result, so success is returned unconditionally; Hash_Digest has checked
  // the pointers before it gets here.
  SM3Digest(pbyData, nLen, pbyDigest);
  return true;
}

// The leading 0 is the offset of this part's output within the digest. The combined SHA-1 and MD5
// row needs MD5 at offset 20 and therefore spells out its own part.
constexpr ZiDigestPart kPartMd5 = {0, L"MD5Init", L"MD5Update", L"MD5Final", &EvpInit<ZI_ALG_MD5>, &EvpUpdate,
                                   &EvpFinal};
constexpr ZiDigestPart kPartSha1 = {0, L"SHA1Init", L"SHA1Update", L"SHA1Final", &EvpInit<ZI_ALG_SHA1>, &EvpUpdate,
                                    &EvpFinal};

// A row's digest length must cover its parts: 20 + 16 = 36 for the combined one. An empty prefix
// means that no DigestInfo header exists for the algorithm, as for the combined digest and SM3.
// The last two entries serve the one-shot path, which needs no context.
constexpr ZiDigestAlg kDigestAlgs[] = {
    {ZI_ALG_MD5, L"MD5", 16, kPrefixMd5, 1, {kPartMd5, {}}, L"Digest", &EvpOneShot<ZI_ALG_MD5>},
    {ZI_ALG_SHA1, L"SHA-1", 20, kPrefixSha1, 1, {kPartSha1, {}}, L"Digest", &EvpOneShot<ZI_ALG_SHA1>},
    {ZI_ALG_SHA256, L"SHA-256", 32, kPrefixSha256, 1,
     {{0, L"SHA256Init", L"SHA256Update", L"SHA256Final", &EvpInit<ZI_ALG_SHA256>, &EvpUpdate, &EvpFinal}, {}},
     L"Digest", &EvpOneShot<ZI_ALG_SHA256>},
    {ZI_ALG_SHA512, L"SHA-512", 64, kPrefixSha512, 1,
     {{0, L"SHA512Init", L"SHA512Update", L"SHA512Final", &EvpInit<ZI_ALG_SHA512>, &EvpUpdate, &EvpFinal}, {}},
     L"Digest", &EvpOneShot<ZI_ALG_SHA512>},
    // SHA-1 in the first 20 bytes, MD5 in the last 16.
    {ZI_ALG_SHA1_MD5, L"SSL3 SHAMD5", 36, {}, 2,
     {kPartSha1, {20, L"MD5Init", L"MD5Update", L"MD5Final", &EvpInit<ZI_ALG_MD5>, &EvpUpdate, &EvpFinal}},
     L"SHA1_MD5", &Sha1Md5OneShot},
    {ZI_ALG_SM3, L"SM3", SM3_DIGEST_LEN, {}, 1,
     {{0, L"SM3Init", L"SM3Update", L"SM3Final", &Sm3Init, &Sm3Update, &Sm3Final}, {}}, L"Digest", &Sm3OneShot},
};

}  // namespace

// The spans refer to constant tables with static storage, so callers may keep them, and pointers
// into them, for the life of the program.
std::span<const ZiCipherAlg> ZiCipherAlgs() { return kCipherAlgs; }
std::span<const ZiDigestAlg> ZiDigestAlgs() { return kDigestAlgs; }

// Returns null for an unknown id, and the callers depend on that to report an unsupported
// algorithm. With so few rows a linear search is enough.
const ZiCipherAlg* ZiFindCipherAlg(BYTE byAlgID) {
  for (const ZiCipherAlg& alg : kCipherAlgs) {
    if (alg.byAlgID == byAlgID) {
      return &alg;
    }
  }
  return nullptr;
}

const ZiDigestAlg* ZiFindDigestAlg(BYTE byHashAlgID) {
  for (const ZiDigestAlg& alg : kDigestAlgs) {
    if (alg.byAlgID == byHashAlgID) {
      return &alg;
    }
  }
  return nullptr;
}

// An unknown id gives 0, so a caller must test the result before dividing or rounding by it. For
// RC4 the result is 1.
unsigned ZiSymBlockLength(BYTE byAlgID) {
  const ZiCipherAlg* pAlg = ZiFindCipherAlg(byAlgID);
  return pAlg != nullptr ? pAlg->nBlockLen : 0;
}

unsigned ZiSymKeyLength(BYTE byAlgID) {
  const ZiCipherAlg* pAlg = ZiFindCipherAlg(byAlgID);
  return pAlg != nullptr ? pAlg->nKeyLen : 0;
}

// True means only that the id is known: the combined digest and SM3 return true with an empty
// span. When the result is false, *pPrefix is left as it was.
bool ZiDigestInfoPrefix(BYTE byHashAlgID, std::span<const BYTE>* pPrefix) {
  const ZiDigestAlg* pAlg = ZiFindDigestAlg(byHashAlgID);
  if (pAlg == nullptr) {
    return false;
  }
  *pPrefix = pAlg->digestInfo;
  return true;
}

unsigned ZiHashLength(BYTE byHashAlgID) {
  const ZiDigestAlg* pAlg = ZiFindDigestAlg(byHashAlgID);
  return pAlg != nullptr ? pAlg->nDigestLen : 0;
}

namespace SoftCrypto {

// ---------------------------------------------------------------- random numbers

HRESULT GenRand(unsigned nLen, BYTE* pRand, BOOL bAllowZero) {
  static const wchar_t* const kFn = L"GenRand";
  if (pRand == nullptr) {
    ZI_FAIL(kFn, L"CHECK pRand", L"!pRand", E_INVALIDARG);
  }
  ZiTraceStep(kFn, L"CHECK pRand");
  for (unsigned nDone = 0; nDone < nLen;) {
    // RAND_bytes takes an int, so a longer request is split. For 3,000,000,000 bytes the first
    // chunk is 2,147,483,647 and the second 852,516,353.
    const unsigned nChunk = nLen - nDone > static_cast<unsigned>(INT_MAX) ? static_cast<unsigned>(INT_MAX) : nLen - nDone;
    if (RAND_bytes(pRand + nDone, static_cast<int>(nChunk)) != 1) {
      // Empties the OpenSSL error queue of this thread, so that a later OpenSSL call is not blamed
      // for this failure.
      ERR_clear_error();
      // Wipes the whole buffer, including chunks that did succeed, so a caller that misses the
      // error does not hold partly random data.
      OPENSSL_cleanse(pRand, nLen);
      ZI_FAIL(kFn, L"RAND_bytes", L"1 != RAND_bytes", ZI_ERR_RANDOM);
    }
    nDone += nChunk;
  }
  ZiTraceStep(kFn, L"RAND_bytes");
  if (!bAllowZero) {
    for (unsigned i = 0; i < nLen; ++i) {
      if (pRand[i] == 0) {
        // Zeros are replaced in place instead of being drawn again, so the loop is bounded by the
        // buffer length.
        pRand[i] = 1;
      }
    }
  }
#ifdef _WIN32
  // Clears the thread's last-error value, so a caller that reads it after success does not see an
  // older error.
  SetLastError(0);
#endif
  return S_OK;
}

// ---------------------------------------------------------------- RSA

HRESULT RSA_PublicEncrypt(const BYTE* in, int inLen, BYTE* out, unsigned* pnOutLen, const ZI_RSA_PUBLIC_KEY* pKey) {
  static const wchar_t* const kFn = L"RSA_PublicEncrypt";
  if (pKey == nullptr) {
    ZI_FAIL(kFn, L"CHECK pKey", L"NULL == pKey", E_INVALIDARG);
  }
  if (out == nullptr) {
    ZI_FAIL(kFn, L"CHECK out", L"NULL == out", E_INVALIDARG);
  }
  if (pnOutLen == nullptr) {
    ZI_FAIL(kFn, L"CHECK pnOutLen", L"NULL == pnOutLen", E_INVALIDARG);
  }
  *pnOutLen = 0;
  if (inLen < 0 || (in == nullptr && inLen != 0)) {
    ZI_FAIL(kFn, L"CHECK in", L"NULL == in || inLen < 0", E_INVALIDARG);
  }
  BnPtr n, e;
  if (!LoadRsaKey(pKey, &n, &e)) {
    ZI_FAIL(kFn, L"RSA_create", L"nLen == 0 || nLen > 256 || NULL == n || NULL == e", NTE_BAD_KEY);
  }
  ZiTraceStep(kFn, L"RSA_create");
  // The output is the modulus length in the record; the raw operation
  // writes the number's own length, which leading zero bytes of the field
  // may make shorter.
  const unsigned nFieldLen = pKey->ModulusLen;
  // The raw result goes to a local buffer first, because its length, and so its place in the
  // output, is known only afterwards.
  BYTE abyOut[ZI_RSA_MAX_MODULUS_LEN];
  const int nEncSize = RsaRawPublic(n.get(), e.get(), inLen, in, abyOut);
  if (nEncSize < 0) {
    ZI_FAIL(kFn, L"RSA_eay_public_decrypt", L"nEncSize < 0", ZI_ERR_RSA_PUBLIC);
  }
  ZiTraceStep(kFn, L"RSA_eay_public_decrypt");
  // Right-aligns the result. If a 256-byte field starts with one zero byte, the operation returns
  // 255 bytes, nPad is 1 and the output is again 256 bytes long.
  const unsigned nPad = nFieldLen - static_cast<unsigned>(nEncSize);
  std::memset(out, 0, nPad);
  std::memcpy(out + nPad, abyOut, static_cast<unsigned>(nEncSize));
  *pnOutLen = nFieldLen;
  return S_OK;
}

// RSA key generation is not offered here, so the call fails whatever the state.
HRESULT RSA_GenKey() {
  ZI_FAIL(L"RSA_GenKey", L"Unsupported function", L"TRUE", NTE_NOT_SUPPORTED);
}

// Verifies a signature over a digest that is already computed. Instead of parsing the recovered
// block it builds the one block that would be correct and compares in full, so no variant of the
// padding is accepted. There is no length for pRawHashData: it must hold as many bytes as the
// algorithm's digest.
HRESULT RSA_Verify(const ZI_RSA_PUBLIC_KEY* pRSAPubKey, BYTE nHashAlgID, const BYTE* pRawHashData,
                   const BYTE* pSignature, unsigned nSigLen) {
  static const wchar_t* const kFn = L"RSA_Verify";
  if (pRSAPubKey == nullptr) {
    ZI_FAIL(kFn, L"CHECK pRSAPubKey", L"NULL == pRSAPubKey", E_INVALIDARG);
  }
  if (pRawHashData == nullptr) {
    ZI_FAIL(kFn, L"CHECK pRawHashData", L"NULL == pRawHashData", E_INVALIDARG);
  }
  if (pSignature == nullptr) {
    ZI_FAIL(kFn, L"CHECK pSignature", L"NULL == pSignature", E_INVALIDARG);
  }
  // RSA_PublicEncrypt takes the length as an int, where a larger value would turn negative.
  if (nSigLen > static_cast<unsigned>(INT_MAX)) {
    ZI_FAIL(kFn, L"CHECK nSigLen", L"nSigLen > INT_MAX", NTE_BAD_SIGNATURE);
  }
  BYTE abyBlock[ZI_RSA_MAX_MODULUS_LEN];
  unsigned nBlockLen = 0;
  HRESULT hResult = RSA_PublicEncrypt(pSignature, static_cast<int>(nSigLen), abyBlock, &nBlockLen, pRSAPubKey);
  if (hResult != S_OK) {
    ZI_FAIL(kFn, L"RSA_PublicEncrypt", L"S_OK != hResult", ZiFoldResult(hResult));
  }
  ZiTraceStep(kFn, L"RSA_PublicEncrypt");
  // SM3 digests are never signed with RSA.
  std::span<const BYTE> prefix;
  // SM3 needs its own test because its prefix lookup succeeds with an empty span. The combined
  // SHA-1 and MD5 digest also has an empty prefix but is accepted.
  if (nHashAlgID == ZI_ALG_SM3 || !ZiDigestInfoPrefix(nHashAlgID, &prefix)) {
    ZI_FAIL(kFn, L"CHECK nHashAlgID", L"TRUE", NTE_NOT_SUPPORTED);
  }
  const BYTE* pbyPrefix = prefix.empty() ? nullptr : prefix.data();
  const unsigned nPrefix = static_cast<unsigned>(prefix.size());
  const unsigned nDigest = ZiHashLength(nHashAlgID);
  ZiTraceStep(kFn, L"CHECK nHashAlgID");
  // 0x00 0x01, at least eight 0xFF, 0x00, prefix, digest: a modulus too
  // short for that cannot carry this signature.
  const unsigned k = nBlockLen;
  // The 11 is three fixed bytes plus at least eight of 0xFF. SHA-256 with its 19-byte prefix and
  // 32-byte digest needs k of at least 62. This check also keeps the subtraction below from
  // wrapping.
  if (k < 11 + nPrefix + nDigest) {
    ZI_FAIL(kFn, L"COMPARE pRawHashData", L"k < 11 + prefix + digest", NTE_BAD_SIGNATURE);
  }
  BYTE abyExpected[ZI_RSA_MAX_MODULUS_LEN];
  // With k = 256 and SHA-256 this is 256 - 3 - 19 - 32 = 202, so the prefix starts at offset 205
  // and the digest at 224, ending exactly at 256.
  const unsigned nFF = k - 3 - nPrefix - nDigest;
  abyExpected[0] = 0x00;
  abyExpected[1] = 0x01;
  std::memset(abyExpected + 2, 0xFF, nFF);
  abyExpected[2 + nFF] = 0x00;
  if (nPrefix != 0) {
    std::memcpy(abyExpected + 3 + nFF, pbyPrefix, nPrefix);
  }
  std::memcpy(abyExpected + 3 + nFF + nPrefix, pRawHashData, nDigest);
  // Compares all k bytes, padding included, in a time that does not depend on where they differ.
  hResult = CRYPTO_memcmp(abyBlock, abyExpected, k) == 0 ? S_OK : NTE_BAD_SIGNATURE;
  if (hResult != S_OK) {
    ZI_FAIL(kFn, L"COMPARE pRawHashData", L"0 != hResult", NTE_BAD_SIGNATURE);
  }
  ZiTraceStep(kFn, L"COMPARE pRawHashData");
  return S_OK;
}

// Overload for the message itself: hashes it, then hands the digest to the overload above. A null
// pRawData is refused even when nLen is 0.
HRESULT RSA_Verify(const ZI_RSA_PUBLIC_KEY* pRSAPubKey, BYTE nHashAlgID, const BYTE* pRawData, unsigned nLen,
                   const BYTE* pSignature, unsigned nSigLen) {
  static const wchar_t* const kFn = L"RSA_Verify";
  if (pRSAPubKey == nullptr) {
    ZI_FAIL(kFn, L"CHECK pRSAPubKey", L"NULL == pRSAPubKey", E_INVALIDARG);
  }
  if (pRawData == nullptr) {
    ZI_FAIL(kFn, L"CHECK pRawData", L"NULL == pRawData", E_INVALIDARG);
  }
  if (pSignature == nullptr) {
    ZI_FAIL(kFn, L"CHECK pSignature", L"NULL == pSignature", E_INVALIDARG);
  }
  // Larger than the longest digest in the table, which is 64 bytes for SHA-512.
  BYTE abyDigest[128];
  unsigned nDigest = 0;
  HRESULT hResult = Hash_Digest(nHashAlgID, pRawData, nLen, abyDigest, &nDigest);
  if (hResult != S_OK) {
    ZI_FAIL(kFn, L"Hash_Digest", L"S_OK != hResult", ZiFoldResult(hResult));
  }
  ZiTraceStep(kFn, L"Hash_Digest");
  hResult = RSA_Verify(pRSAPubKey, nHashAlgID, abyDigest, pSignature, nSigLen);
  if (hResult != S_OK) {
    ZI_FAIL(kFn, L"RSA_Verify", L"S_OK != hResult", ZiFoldResult(hResult));
  }
  ZiTraceStep(kFn, L"RSA_Verify");
  return S_OK;
}

// With nPadingType 1 the data is wrapped in a PKCS #1 v1.5 encryption block; any other value
// encrypts it as it stands. *pEncryptedDataSize is set to 0 first and gets the real length only on
// success. The output buffer must hold the key record's ModulusLen bytes.
HRESULT RSA_Encrypt(const ZI_RSA_PUBLIC_KEY* pRSAPubKey, const BYTE* pPlainData, unsigned nPlainDataSize,
                    BYTE* pEncryptedData, unsigned* pEncryptedDataSize, int nPadingType) {
  static const wchar_t* const kFn = L"RSA_Encrypt";
  if (pRSAPubKey == nullptr) {
    ZI_FAIL(kFn, L"CHECK pRSAPubKey", L"NULL == pRSAPubKey", E_INVALIDARG);
  }
  if (pPlainData == nullptr) {
    ZI_FAIL(kFn, L"CHECK pPlainData", L"NULL == pPlainData", E_INVALIDARG);
  }
  if (pEncryptedData == nullptr) {
    ZI_FAIL(kFn, L"CHECK pEncryptedData", L"NULL == pEncryptedData", E_INVALIDARG);
  }
  if (pEncryptedDataSize == nullptr) {
    ZI_FAIL(kFn, L"CHECK pEncryptedDataSize", L"NULL == pEncryptedDataSize", E_INVALIDARG);
  }
  *pEncryptedDataSize = 0;
  ZiTraceStep(kFn, L"CHECK nPadingType");
  if (nPadingType != 1) {
    // The data forms the whole RSA input here, so the largest modulus size is the limit, and it
    // also keeps the cast to int in range.
    if (nPlainDataSize > ZI_RSA_MAX_MODULUS_LEN) {
      ZI_FAIL(kFn, L"CHECK nPlainDataSize", L"nPlainDataSize > 256", NTE_BAD_LEN);
    }
    unsigned nOut = 0;
    const HRESULT hResult =
        RSA_PublicEncrypt(pPlainData, static_cast<int>(nPlainDataSize), pEncryptedData, &nOut, pRSAPubKey);
    if (hResult != S_OK) {
      ZI_FAIL(kFn, L"RSA_PublicEncrypt", L"S_OK != hResult", ZI_ERR_ALGORITHM_FAILED);
    }
    ZiTraceStep(kFn, L"RSA_PublicEncrypt");
    *pEncryptedDataSize = nOut;
    return S_OK;
  }
  // k counts the modulus as a number; the block must fit below it.
  const unsigned k = RsaModulusBytes(pRSAPubKey);
  if (k == 0) {
    ZI_FAIL(kFn, L"RSA_create", L"nLen == 0 || nLen > 256", NTE_BAD_KEY);
  }
  // k < 11 is tested first because k - 11 is unsigned and would wrap to a huge limit. A 256-byte
  // modulus leaves room for up to 245 bytes of data.
  if (k < 11 || nPlainDataSize > k - 11) {
    ZI_FAIL(kFn, L"CHECK nPlainDataSize", L"nPlainDataSize > pRSAPubKey->nLen - 11", NTE_BAD_LEN);
  }
  ZiTraceStep(kFn, L"CHECK nPlainDataSize");
  // The block holds the plain data, hence the secure buffer instead of an ordinary one. An
  // allocation failure shows up as a wrong size.
  CSecureBuffer block(k);
  if (block.size() != k) {
    ZI_FAIL(kFn, L"New buffer", L"!pBlock", E_OUTOFMEMORY);
  }
  // The length check above guarantees at least 8 random bytes. For k = 256 and 32 bytes of data
  // there are 221, with the separator at offset 223 and the data from 224 to 255.
  const unsigned nRandom = k - 3 - nPlainDataSize;
  BYTE* pbyBlock = block.data();
  pbyBlock[0] = 0x00;
  pbyBlock[1] = 0x02;
  // Without good random padding the block must not go out at all.
  const HRESULT hRand = GenRand(nRandom, pbyBlock + 2, FALSE);
  if (hRand != S_OK) {
    ZI_FAIL(kFn, L"GenRand", L"S_OK != hResult", ZiFoldResult(hRand));
  }
  ZiTraceStep(kFn, L"GenRand");
  // The receiver finds the data by searching for the first zero after the random bytes, which is
  // why those were requested without zeros.
  pbyBlock[2 + nRandom] = 0x00;
  std::memcpy(pbyBlock + 3 + nRandom, pPlainData, nPlainDataSize);
  unsigned nOut = 0;
  // Passes the complete block of k bytes. Its leading zero byte keeps its value below the modulus.
  const HRESULT hResult = RSA_PublicEncrypt(pbyBlock, static_cast<int>(k), pEncryptedData, &nOut, pRSAPubKey);
  if (hResult != S_OK) {
    ZI_FAIL(kFn, L"RSA_PublicEncrypt", L"S_OK != hResult", ZI_ERR_ALGORITHM_FAILED);
  }
  ZiTraceStep(kFn, L"RSA_PublicEncrypt");
  *pEncryptedDataSize = nOut;
  return S_OK;
}

// ---------------------------------------------------------------- SM2

HRESULT SM2_GenKey(BYTE* pSM2Key) {
  static const wchar_t* const kFn = L"SM2_GenKey";
  if (pSM2Key == nullptr) {
    ZI_FAIL(kFn, L"CHECK pSM2Key", L"NULL == pSM2Key", E_INVALIDARG);
  }
  // The pair is built locally, so a failure leaves the caller's buffer untouched. The local copy
  // holds the private key and is wiped on both paths.
  BYTE abyKey[3 * SM2_COORD_LEN];
  if (_SM2_generate_keypair(abyKey + 2 * SM2_COORD_LEN, abyKey, abyKey + SM2_COORD_LEN) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(abyKey, sizeof(abyKey));
    ZI_FAIL(kFn, L"_SM2_generate_keypair", L"ALG_OPENSSL_OK != hResult", NTE_BAD_KEY);
  }
  ZiTraceStep(kFn, L"_SM2_generate_keypair");
  std::memcpy(pSM2Key, abyKey, sizeof(abyKey));
  OPENSSL_cleanse(abyKey, sizeof(abyKey));
  return S_OK;
}

// Computes the SM2 value Z for the default user id. It ties that id, the curve and the public key
// into the digest that gets signed. pZ must hold SM3_DIGEST_LEN bytes.
HRESULT SM2_GetZVal(const BYTE* pSM2PubKey, BYTE* pZ) {
  static const wchar_t* const kFn = L"SM2_GetZVal";
  if (pSM2PubKey == nullptr) {
    ZI_FAIL(kFn, L"CHECK pSM2PubKey", L"NULL == pSM2PubKey", E_INVALIDARG);
  }
  if (pZ == nullptr) {
    ZI_FAIL(kFn, L"CHECK pZ", L"NULL == pZ", E_INVALIDARG);
  }
  if (_SM2_CalculateDefaultZValue(pSM2PubKey, pSM2PubKey + SM2_COORD_LEN, pZ) != 1) {
    ZI_FAIL(kFn, L"_SM2_CalculateDefaultZValue", L"ALG_OPENSSL_OK != hResult", NTE_FAIL);
  }
  ZiTraceStep(kFn, L"_SM2_CalculateDefaultZValue");
  return S_OK;
}

// pHashData is the final digest e, which already includes Z; a plain SM3 of the message will not
// verify. Use the overload with a length for a message. The signature is R followed by S, 32 bytes
// each.
HRESULT SM2_Verify(const BYTE* pSM2PubKey, const BYTE* pHashData, const BYTE* pRawSignatureRS,
                   unsigned nRawSignatureRSSize) {
  static const wchar_t* const kFn = L"SM2_Verify";
  if (pSM2PubKey == nullptr) {
    ZI_FAIL(kFn, L"CHECK pSM2PubKey", L"NULL == pSM2PubKey", E_INVALIDARG);
  }
  if (pHashData == nullptr) {
    ZI_FAIL(kFn, L"CHECK pHashData", L"NULL == pHashData", E_INVALIDARG);
  }
  if (pRawSignatureRS == nullptr) {
    ZI_FAIL(kFn, L"CHECK pRawSignatureRS", L"NULL == pRawSignatureRS", E_INVALIDARG);
  }
  if (nRawSignatureRSSize != 2 * SM2_COORD_LEN) {
    ZI_FAIL(kFn, L"CHECK nRawSignatureRSSize", L"64 != nRawSignatureRSSize", E_INVALIDARG);
  }
  if (_SM2_verify_ex(pRawSignatureRS, pRawSignatureRS + SM2_COORD_LEN, pSM2PubKey, pSM2PubKey + SM2_COORD_LEN,
                     pHashData) != 1) {
    // A signature that does not verify is an ordinary outcome, so whatever OpenSSL queued for it
    // is dropped.
    ERR_clear_error();
    ZI_FAIL(kFn, L"_SM2_verify_ex", L"ALG_OPENSSL_OK != hResult", NTE_BAD_SIGNATURE);
  }
  ZiTraceStep(kFn, L"_SM2_verify_ex");
  return S_OK;
}

// Computes e = SM3(Z || message) and verifies the signature against it. The public key is not
// checked for null here, since SM2_GetZVal does that before it is used.
HRESULT SM2_Verify(const BYTE* pSM2PubKey, const BYTE* pSourceData, unsigned nLen, const BYTE* pRawSignatureRS,
                   unsigned nRawSignatureRSSize) {
  static const wchar_t* const kFn = L"SM2_Verify";
  if (pSourceData == nullptr) {
    ZI_FAIL(kFn, L"CHECK pSourceData", L"NULL == pSourceData", E_INVALIDARG);
  }
  if (pRawSignatureRS == nullptr) {
    ZI_FAIL(kFn, L"CHECK pRawSignatureRS", L"NULL == pRawSignatureRS", E_INVALIDARG);
  }
  // Checked before any hashing, so a signature of the wrong size costs no pass over a long
  // message.
  if (nRawSignatureRSSize != 2 * SM2_COORD_LEN) {
    ZI_FAIL(kFn, L"CHECK nRawSignatureRSSize", L"64 != nRawSignatureRSSize", E_INVALIDARG);
  }
  ZiTraceStep(kFn, L"CHECK nLen");
  BYTE abyZ[SM3_DIGEST_LEN];
  HRESULT hResult = SM2_GetZVal(pSM2PubKey, abyZ);
  if (hResult != S_OK) {
    ZI_FAIL(kFn, L"SM2_GetZVal", L"S_OK != hResult", ZiFoldResult(hResult));
  }
  ZiTraceStep(kFn, L"SM2_GetZVal");
  // A failed digest step ends the verification with its own result.
  HASH_CTX* pHash = nullptr;
  BYTE abyE[ZI_MAX_DIGEST_LEN];
  unsigned nE = 0;
  hResult = Hash_Init(&pHash, ZI_ALG_SM3);
  if (hResult == S_OK) {
    // Z must go in ahead of the message, as the signer did it; the other order gives a different
    // digest.
    hResult = Hash_Update(pHash, abyZ, sizeof(abyZ));
    if (hResult == S_OK && nLen != 0) {
      hResult = Hash_Update(pHash, pSourceData, nLen);
    }
    // Runs even after a failed update, because Hash_Final is also what releases the context. The
    // earlier error takes precedence over its result.
    const HRESULT hFinal = Hash_Final(pHash, abyE, &nE);
    if (hResult == S_OK) {
      hResult = hFinal;
    }
  }
  if (hResult != S_OK) {
    ZI_FAIL(kFn, L"Hash_Final", L"S_OK != hResult", ZiFoldResult(hResult));
  }
  ZiTraceStep(kFn, L"Hash_Final");
  hResult = SM2_Verify(pSM2PubKey, abyE, pRawSignatureRS, nRawSignatureRSSize);
  if (hResult != S_OK) {
    ZI_FAIL(kFn, L"SM2_Verify", L"S_OK != hResult", ZiFoldResult(hResult));
  }
  ZiTraceStep(kFn, L"SM2_Verify");
  return S_OK;
}

// The output is SM2_CIPHER_OVERHEAD bytes longer than the plain text, and pCipherData must have
// room for that. Since the length follows from the input alone, *pCipherLen is set before the work
// starts, so only the return value tells whether ciphertext was written.
HRESULT SM2_Encrypt(const BYTE* pSM2PubKey, const BYTE* pPlainData, unsigned nPlainLen, BYTE* pCipherData,
                    unsigned* pCipherLen) {
  static const wchar_t* const kFn = L"SM2_Encrypt";
  if (pSM2PubKey == nullptr) {
    ZI_FAIL(kFn, L"CHECK pSM2PubKey", L"NULL == pSM2PubKey", E_INVALIDARG);
  }
  if (pPlainData == nullptr) {
    ZI_FAIL(kFn, L"CHECK pPlainData", L"NULL == pPlainData", E_INVALIDARG);
  }
  if (pCipherData == nullptr) {
    ZI_FAIL(kFn, L"CHECK pCipherData", L"NULL == pCipherData", E_INVALIDARG);
  }
  if (pCipherLen == nullptr) {
    ZI_FAIL(kFn, L"CHECK pCipherLen", L"NULL == pCipherLen", E_INVALIDARG);
  }
  // The upper bound keeps the sum of length and overhead from wrapping around in 32 bits. An empty
  // plain text is refused as well.
  if (nPlainLen == 0 || nPlainLen > 0xFFFFFFFFu - SM2_CIPHER_OVERHEAD) {
    *pCipherLen = 0;
    ZI_FAIL(kFn, L"CHECK nPlainLen", L"0 == nPlainLen", NTE_BAD_LEN);
  }
  *pCipherLen = nPlainLen + SM2_CIPHER_OVERHEAD;
  // The holders free the numbers on each early exit below, so the failure branches need no
  // cleanup.
  BnPtr x(BN_new());
  if (!x) {
    ZI_FAIL(kFn, L"BN_new(X)", L"NULL == pbnPubKeyX", NTE_NO_MEMORY);
  }
  BnPtr y(BN_new());
  if (!y) {
    ZI_FAIL(kFn, L"BN_new(Y)", L"NULL == pbnPubKeyY", NTE_NO_MEMORY);
  }
  if (_SM2_Bytes2BN(pSM2PubKey, x.get()) != 1) {
    ZI_FAIL(kFn, L"_SM2_Bytes2BN(X)", L"ALG_OPENSSL_OK != hResult", NTE_BAD_PUBLIC_KEY);
  }
  if (_SM2_Bytes2BN(pSM2PubKey + SM2_COORD_LEN, y.get()) != 1) {
    ZI_FAIL(kFn, L"_SM2_Bytes2BN(Y)", L"ALG_OPENSSL_OK != hResult", NTE_BAD_PUBLIC_KEY);
  }
  ZiTraceStep(kFn, L"_SM2_Bytes2BN");
  if (_SM2_encrypt(nPlainLen, pPlainData, x.get(), y.get(), pCipherData) != 1) {
    ERR_clear_error();
    ZI_FAIL(kFn, L"_SM2_encrypt", L"ALG_OPENSSL_OK != hResult", ZI_ERR_ALGORITHM_FAILED);
  }
  ZiTraceStep(kFn, L"_SM2_encrypt");
  return S_OK;
}

// ---------------------------------------------------------------- symmetric ciphers

namespace {

// Shared by both directions; kFn carries the public function's name so that the trace shows what
// the caller invoked. *ppCipherCtx is written only on success, so after a failure there is nothing
// for the caller to release.
HRESULT SymInit(const wchar_t* kFn, bool bEncrypt, SYMKEY_CTX** ppCipherCtx, BYTE AlgID, BYTE byMode,
                const BYTE* pKey, const BYTE* pIV) {
  if (ppCipherCtx == nullptr) {
    ZI_FAIL(kFn, L"Check ppCipherCtx", L"!ppCipherCtx", E_INVALIDARG);
  }
  if (pKey == nullptr) {
    ZI_FAIL(kFn, L"Check pKey", L"!pKey", E_INVALIDARG);
  }
  // The parentheses zero the whole context, so the cipher setup does not start from leftover heap
  // contents.
  auto* pCtx = new (std::nothrow) SYMKEY_CTX();
  if (pCtx == nullptr) {
    ZI_FAIL(kFn, L"new SYMKEY_CTX", L"!pCtx", ZI_ERR_NO_CIPHER_CONTEXT);
  }
  ZiTraceStep(kFn, L"new SYMKEY_CTX");
  const ZiCipherAlg* const pAlg = ZiFindCipherAlg(AlgID);
  if (pAlg == nullptr) {
    // No smart pointer owns the context in this function, so a new exit between the allocation and
    // the hand-over must free it too.
    FreeSymCtx(pCtx);
    ZI_FAIL(kFn, L"NewSymKey", L"!keyCtx", ZI_ERR_NO_CIPHER_CONTEXT);
  }
  ZiTraceStep(kFn, L"NewSymKey");
  pCtx->algtype = AlgID;
  // pKey carries no length: it must point to as many bytes as ZiSymKeyLength returns for this id.
  if (pAlg->pfnInit(pCtx, bEncrypt, byMode, pKey, pIV) != 1) {
    FreeSymCtx(pCtx);
    ZI_FAIL(kFn, pAlg->pszInitStep, L"ALG_OPENSSL_OK != hResult", ZI_ERR_ALGORITHM_INIT);
  }
  ZiTraceStep(kFn, pAlg->pszInitStep);
  *ppCipherCtx = pCtx;
  return S_OK;
}

}  // namespace

// The direction is fixed here and stored in the key state, which is why the update and final
// functions need no flag for it.
HRESULT SymEncryptInit(SYMKEY_CTX** ppCipherCtx, BYTE AlgID, BYTE byMode, const BYTE* pKey, const BYTE* pIV) {
  return SymInit(L"SymEncryptInit", true, ppCipherCtx, AlgID, byMode, pKey, pIV);
}

HRESULT SymDecryptInit(SYMKEY_CTX** ppCipherCtx, BYTE AlgID, BYTE byMode, const BYTE* pKey, const BYTE* pIV) {
  return SymInit(L"SymDecryptInit", false, ppCipherCtx, AlgID, byMode, pKey, pIV);
}

// Works for both directions. The output can be shorter or longer than the input, because a block
// cipher may hold back a block or release one held earlier; go by *pOutDataLen. A null source is
// refused even for a length of 0.
HRESULT SymKeyUpdate(SYMKEY_CTX* pCipherCtx, const BYTE* pSourceData, unsigned dwSourceDataLen, BYTE* pOutData,
                     unsigned* pOutDataLen) {
  static const wchar_t* const kFn = L"SymKeyUpdate";
  if (pCipherCtx == nullptr) {
    ZI_FAIL(kFn, L"Check pCipherCtx", L"!pCipherCtx", E_INVALIDARG);
  }
  if (pSourceData == nullptr) {
    ZI_FAIL(kFn, L"Check pSourceData", L"!pSourceData", E_INVALIDARG);
  }
  if (pOutData == nullptr) {
    ZI_FAIL(kFn, L"Check pOutData", L"!pOutData", E_INVALIDARG);
  }
  if (pOutDataLen == nullptr) {
    ZI_FAIL(kFn, L"Check pOutDataLen", L"!pOutDataLen", E_INVALIDARG);
  }
  *pOutDataLen = 0;
  ZiTraceStep(kFn, L"Check dwSourceDataLen");
  const ZiCipherAlg* const pAlg = ZiFindCipherAlg(pCipherCtx->algtype);
  if (pAlg == nullptr) {
    ZI_FAIL(kFn, L"CHECK pCipherCtx->algtype", L"TRUE", NTE_NOT_SUPPORTED);
  }
  // A failure does not release the context: the caller still has to end it with the final call or
  // SymKeyFree. The error code is the same for decryption.
  if (pAlg->pfnUpdate(pCipherCtx, pSourceData, dwSourceDataLen, pOutData, pOutDataLen) != 1) {
    ZI_FAIL(kFn, pAlg->pszUpdateStep, L"ALG_OPENSSL_OK != hResult", ZI_ERR_ENCRYPT);
  }
  ZiTraceStep(kFn, pAlg->pszUpdateStep);
  return S_OK;
}

// Ends the operation and consumes the context. The caller must not use or free it afterwards, even
// after an error, with a null context as the only case where nothing is released.
HRESULT SymKeyFinal(SYMKEY_CTX* pCipherCtx, BYTE* pOutData, unsigned* pOutDataLen) {
  static const wchar_t* const kFn = L"SymKeyFinal";
  if (pCipherCtx == nullptr) {
    ZI_FAIL(kFn, L"Check pCipherCtx", L"!pCipherCtx", E_INVALIDARG);
  }
  // From here on the context is released on every path: the final step
  // ends the operation whatever its outcome.
  std::unique_ptr<SYMKEY_CTX, decltype(&FreeSymCtx)> owner(pCipherCtx, &FreeSymCtx);
  if (pOutData == nullptr) {
    ZI_FAIL(kFn, L"Check pOutData", L"!pOutData", E_INVALIDARG);
  }
  if (pOutDataLen == nullptr) {
    ZI_FAIL(kFn, L"Check pOutDataLen", L"!pOutDataLen", E_INVALIDARG);
  }
  *pOutDataLen = 0;
  const ZiCipherAlg* const pAlg = ZiFindCipherAlg(pCipherCtx->algtype);
  if (pAlg == nullptr) {
    ZI_FAIL(kFn, L"CHECK pCipherCtx->algtype", L"TRUE", NTE_NOT_SUPPORTED);
  }
  // For SM4 decryption this is where wrong padding or a truncated input shows up, so data returned
  // by earlier updates is confirmed as complete only once this succeeds.
  if (pAlg->pfnFinal(pCipherCtx, pOutData, pOutDataLen) != 1) {
    *pOutDataLen = 0;
    ZI_FAIL(kFn, pAlg->pszFinalStep, L"ALG_OPENSSL_OK != hResult", ZI_ERR_FINAL);
  }
  ZiTraceStep(kFn, pAlg->pszFinalStep);
  return S_OK;
}

// This and the next three functions only forward. The direction comes from the init call, so the
// encrypt and decrypt names are interchangeable here.
HRESULT SymEncryptUpdate(SYMKEY_CTX* pCipherCtx, const BYTE* pSourceData, unsigned dwSourceDataLen, BYTE* pOutData,
                         unsigned* pOutDataLen) {
  return SymKeyUpdate(pCipherCtx, pSourceData, dwSourceDataLen, pOutData, pOutDataLen);
}

HRESULT SymEncryptFinal(SYMKEY_CTX* pCipherCtx, BYTE* pOutData, unsigned* pOutDataLen) {
  return SymKeyFinal(pCipherCtx, pOutData, pOutDataLen);
}

HRESULT SymDecryptUpdate(SYMKEY_CTX* pCipherCtx, const BYTE* pSourceData, unsigned dwSourceDataLen, BYTE* pOutData,
                         unsigned* pOutDataLen) {
  return SymKeyUpdate(pCipherCtx, pSourceData, dwSourceDataLen, pOutData, pOutDataLen);
}

HRESULT SymDecryptFinal(SYMKEY_CTX* pCipherCtx, BYTE* pOutData, unsigned* pOutDataLen) {
  return SymKeyFinal(pCipherCtx, pOutData, pOutDataLen);
}

// For an operation given up before its final call; after SymKeyFinal the context is already gone.
// Null is accepted.
void SymKeyFree(SYMKEY_CTX* pCipherCtx) { FreeSymCtx(pCipherCtx); }

// ---------------------------------------------------------------- digests

HRESULT Hash_Init(HASH_CTX** ppHashCtx, BYTE nHashAlgid) {
  static const wchar_t* const kFn = L"Hash_Init";
  if (ppHashCtx == nullptr) {
    ZI_FAIL(kFn, L"Check ppHashCtx", L"NULL == ppHashCtx", E_INVALIDARG);
  }
  auto* pCtx = new (std::nothrow) HASH_CTX();
  if (pCtx == nullptr) {
    ZI_FAIL(kFn, L"New pointer", L"!pCtx", E_OUTOFMEMORY);
  }
  // Takes ownership before the first check that can fail. If the second part of the combined
  // digest does not start, the state of the first is released with the context.
  std::unique_ptr<HASH_CTX, decltype(&FreeHashCtx)> owner(pCtx, &FreeHashCtx);
  pCtx->hashtype = nHashAlgid;
  const ZiDigestAlg* const pAlg = ZiFindDigestAlg(nHashAlgid);
  if (pAlg == nullptr) {
    ZI_FAIL(kFn, L"CHECK nHashAlgid", L"TRUE", NTE_NOT_SUPPORTED);
  }
  // A failure names the part that failed; a success, the last part.
  const wchar_t* pszStep = L"";
  for (unsigned i = 0; i < pAlg->nParts; ++i) {
    pszStep = pAlg->parts[i].pszInitStep;
    // The loop index is also the slot number, and the update and final loops must use the same
    // numbering to find the state again.
    if (!pAlg->parts[i].pfnInit(pCtx, i)) {
      ZI_FAIL(kFn, pszStep, L"ALG_OPENSSL_OK != hResult", ZI_ERR_ALGORITHM_INIT);
    }
  }
  ZiTraceStep(kFn, pszStep);
  *ppHashCtx = owner.release();
  return S_OK;
}

// Feeds the same data to each part, so the combined digest runs over the input twice per call. May
// be repeated any number of times; a null pointer is refused even for a length of 0.
HRESULT Hash_Update(HASH_CTX* pHashCtx, const BYTE* pData, unsigned nLen) {
  static const wchar_t* const kFn = L"Hash_Update";
  if (pHashCtx == nullptr) {
    ZI_FAIL(kFn, L"CHECK pHashCtx", L"NULL == pHashCtx", E_INVALIDARG);
  }
  if (pData == nullptr) {
    ZI_FAIL(kFn, L"CHECK pData", L"NULL == pData", E_INVALIDARG);
  }
  ZiTraceStep(kFn, L"CHECK nLen");
  const ZiDigestAlg* const pAlg = ZiFindDigestAlg(pHashCtx->hashtype);
  if (pAlg == nullptr) {
    ZI_FAIL(kFn, L"CHECK pHashCtx->hashtype", L"TRUE", NTE_NOT_SUPPORTED);
  }
  const wchar_t* pszStep = L"";
  for (unsigned i = 0; i < pAlg->nParts; ++i) {
    pszStep = pAlg->parts[i].pszUpdateStep;
    // After a failure the parts may have seen different amounts of data, so the digest should be
    // abandoned. The context still belongs to the caller.
    if (!pAlg->parts[i].pfnUpdate(pHashCtx, i, pData, nLen)) {
      ZI_FAIL(kFn, pszStep, L"ALG_OPENSSL_OK != hResult", ZI_ERR_ALGORITHM_FAILED);
    }
  }
  ZiTraceStep(kFn, pszStep);
  return S_OK;
}

// Writes the digest and consumes the context, also on failure, so a call to Hash_Free afterwards
// would release it twice. pDigest must have room for the algorithm's full digest length.
HRESULT Hash_Final(HASH_CTX* pHashCtx, BYTE* pDigest, unsigned* pLen) {
  static const wchar_t* const kFn = L"Hash_Final";
  if (pHashCtx == nullptr) {
    ZI_FAIL(kFn, L"CHECK pHashCtx", L"NULL == pHashCtx", E_INVALIDARG);
  }
  // The final step ends the digest whatever its outcome.
  std::unique_ptr<HASH_CTX, decltype(&FreeHashCtx)> owner(pHashCtx, &FreeHashCtx);
  if (pDigest == nullptr) {
    ZI_FAIL(kFn, L"CHECK pDigest", L"NULL == pDigest", E_INVALIDARG);
  }
  if (pLen == nullptr) {
    ZI_FAIL(kFn, L"CHECK pLen", L"NULL == pLen", E_INVALIDARG);
  }
  const ZiDigestAlg* const pAlg = ZiFindDigestAlg(pHashCtx->hashtype);
  if (pAlg == nullptr) {
    ZI_FAIL(kFn, L"CHECK pHashCtx->hashtype", L"TRUE", NTE_NOT_SUPPORTED);
  }
  *pLen = pAlg->nDigestLen;
  const wchar_t* pszStep = L"";
  for (unsigned i = 0; i < pAlg->nParts; ++i) {
    pszStep = pAlg->parts[i].pszFinalStep;
    // Each part writes at its own offset. For the combined digest SHA-1 goes to offset 0 and MD5
    // to offset 20, which together fill the 36 bytes reported in *pLen.
    if (!pAlg->parts[i].pfnFinal(pHashCtx, i, pDigest + pAlg->parts[i].nOffset)) {
      ZI_FAIL(kFn, pszStep, L"ALG_OPENSSL_OK != hResult", ZI_ERR_FINAL);
    }
  }
  ZiTraceStep(kFn, pszStep);
  return S_OK;
}

// Hashes one buffer in a single call without allocating a HASH_CTX, giving the same digest as
// init, update and final. *pOutlen is written only on success, and there is no check of the output
// size, so pOutdata must be large enough for the algorithm.
HRESULT Hash_Digest(BYTE nHashAlgID, const BYTE* pIndata, unsigned nInlen, BYTE* pOutdata, unsigned* pOutlen) {
  static const wchar_t* const kFn = L"Hash_Digest";
  if (pIndata == nullptr) {
    ZI_FAIL(kFn, L"CHECK pIndata", L"NULL == pIndata", E_INVALIDARG);
  }
  if (pOutdata == nullptr) {
    ZI_FAIL(kFn, L"CHECK pOutdata", L"NULL == pOutdata", E_INVALIDARG);
  }
  if (pOutlen == nullptr) {
    ZI_FAIL(kFn, L"CHECK pOutlen", L"NULL == pOutlen", E_INVALIDARG);
  }
  ZiTraceStep(kFn, L"CHECK nInlen");
  const ZiDigestAlg* const pAlg = ZiFindDigestAlg(nHashAlgID);
  if (pAlg == nullptr) {
    ZI_FAIL(kFn, L"CHECK nHashAlgID", L"TRUE", NTE_NOT_SUPPORTED);
  }
  if (!pAlg->pfnOneShot(pIndata, nInlen, pOutdata)) {
    ZI_FAIL(kFn, pAlg->pszOneShotStep, L"ALG_OPENSSL_OK != hResult", ZI_ERR_ALGORITHM_FAILED);
  }
  *pOutlen = pAlg->nDigestLen;
  ZiTraceStep(kFn, L"Digest");
  return S_OK;
}

// For a digest given up before Hash_Final; it also releases OpenSSL states that are still open.
// Null is accepted.
void Hash_Free(HASH_CTX* pHashCtx) { FreeHashCtx(pHashCtx); }

}  // namespace SoftCrypto
