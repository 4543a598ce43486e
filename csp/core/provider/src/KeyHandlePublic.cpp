// Another party's RSA public key, imported from a PUBLICKEYBLOB and held on
// the host, so that CryptVerifySignature can check a signature made by a key
// that is not on this token; the host check of a token RSA key's signature
// over a bare digest, and the OAEP encryption with a token RSA key's public
// half, which the device library has no form for.
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/KeyHandle.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <zimo/CSPTrace.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "KeyHandleInternal.h"

using zimo::Fail;

namespace {

// The blob's bytes 52 53 41 31 read as a little-endian DWORD give this value.
constexpr DWORD kRsaMagic = 0x31415352;  // "RSA1"
// ImportPublicKey holds a foreign key's bit length to this range before it computes any size from
// it, so a modulus is 64 to 512 bytes long.
constexpr DWORD kMinRsaBits = 512;
constexpr DWORD kMaxRsaBits = 4096;

// Copies the bytes because a field inside a byte buffer need not be aligned for a DWORD. The
// caller makes sure that four bytes are there.
DWORD ReadDword(const BYTE* pb) {
  DWORD dw = 0;
  std::memcpy(&dw, pb, sizeof(dw));
  return dw;
}

// The digest's algorithm for PKCS #1 v1.5; null for the SSL3 SHA-1 || MD5
// form, which is signed without DigestInfo.
bool DigestOf(ALG_ID algHash, const EVP_MD** ppMd) {
  // The bool result, not the pointer, tells an unknown algorithm apart, since null is also a valid
  // answer. On false *ppMd is left as it was.
  switch (algHash) {
    case CALG_MD5:
      *ppMd = EVP_md5();
      return true;
    case CALG_SHA1:
      *ppMd = EVP_sha1();
      return true;
    case CALG_SHA_256:
      *ppMd = EVP_sha256();
      return true;
    case CALG_SHA_512:
      *ppMd = EVP_sha512();
      return true;
    case CALG_SSL3_SHAMD5:
      *ppMd = nullptr;
      return true;
    default:
      return false;
  }
}

struct SPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct SPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// The RSA key of a checked PUBLICKEYBLOB.
std::unique_ptr<EVP_PKEY, SPkeyFree> RsaKeyOfBlob(const std::vector<BYTE>& blob) {
  // Offset 12 holds the modulus length in bits: 2048 gives the 256 bytes that follow the header.
  // Nothing here compares that length with the blob's size, so the caller must have done it.
  const DWORD dwBytes = ReadDword(blob.data() + 12) / 8;
  std::vector<BYTE> modulus(blob.begin() + CSP_RSA_PUBLICKEYBLOB_HEADER,
                            blob.begin() + CSP_RSA_PUBLICKEYBLOB_HEADER + dwBytes);
  // The blob stores the modulus little-endian, while BN_bin2bn reads big-endian.
  std::reverse(modulus.begin(), modulus.end());
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  if (e != nullptr) BN_set_word(e, ReadDword(blob.data() + 16));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* pkey = nullptr;
  // The builder refers to n and e until OSSL_PARAM_BLD_to_param copies them, so both must live
  // past this chain. Any failed step skips the key's creation and leaves pkey null, which is how
  // the callers learn of it.
  if (n != nullptr && e != nullptr && bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
    std::unique_ptr<EVP_PKEY_CTX, SPkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1) EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params);
  }
  // Reached on success and failure alike. Each of these calls accepts null, and the finished key
  // holds its own copy of the numbers.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return std::unique_ptr<EVP_PKEY, SPkeyFree>(pkey);
}

}  // namespace

// Takes over the checked blob, which ImportPublicKey has already cut to header and modulus. The
// permissions are computed last, once the algorithm and the key length are set.
CKeyHandle::CKeyHandle(CKeyContainer* pOwner, ALG_ID algId, DWORD dwKeyLen, std::vector<BYTE>&& publicKeyBlob)
    : m_pOwner(pOwner), m_dwKeyLen(dwKeyLen), m_hostPublicKey(std::move(publicKeyBlob)) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::CKeyHandle";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Create key handle: %p. Context: %p. Container: %p",
                 static_cast<void*>(this), static_cast<void*>(nullptr), static_cast<void*>(m_pOwner));
  (void)InitializeAlgorithm(algId);
  m_dwPermissions = AllowedPermissions();
}

// Checks a PKCS #1 v1.5 signature given in CryptoAPI's little-endian order. An imported key uses
// the blob it holds; a token key first has its public half exported, and from there both take the
// same path.
HRESULT CKeyHandle::VerifyOnHost(ALG_ID algHash, bool bBareDigest, const BYTE* pbDigest, DWORD dwDigestLen,
                                 const BYTE* pbSignature, DWORD dwSigLen) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::VerifyOnHost";
  CSPTraceHelper scope(kFn);
  const EVP_MD* pMd = nullptr;
  if (!DigestOf(algHash, &pMd)) return Fail(kFn, L"Check hash algorithm", NTE_BAD_ALGID);
  // A bare digest is compared as it stands, without DigestInfo.
  if (bBareDigest) pMd = nullptr;
  // A token key pair's public half, read as its PUBLICKEYBLOB.
  std::vector<BYTE> tokenBlob;
  if (!IsHostPublicKey()) {
    if (m_algId != CALG_RSA_KEYX && m_algId != CALG_RSA_SIGN) return Fail(kFn, L"Check key algorithm", NTE_BAD_KEY);
    DWORD cb = 0;
    // The first call asks only for the size, the second fills the buffer. Either one's failure
    // ends the check with that call's own error.
    HRESULT hResult = ExportPublicKey(nullptr, nullptr, &cb);
    if (FAILED(hResult)) return Fail(kFn, L"ExportPublicKey", hResult);
    tokenBlob.resize(cb);
    hResult = ExportPublicKey(nullptr, tokenBlob.data(), &cb);
    if (FAILED(hResult)) return Fail(kFn, L"ExportPublicKey", hResult);
    // A 1024-bit key needs the header and 128 bytes of modulus.
    if (cb < CSP_RSA_PUBLICKEYBLOB_HEADER + m_dwKeyLen / 8) return Fail(kFn, L"Check key data size", NTE_BAD_KEY);
  }
  const std::vector<BYTE>& blob = IsHostPublicKey() ? m_hostPublicKey : tokenBlob;
  // An RSA signature is exactly as long as the modulus, so a 2048-bit key accepts 256 bytes and no
  // other length.
  if (dwSigLen != m_dwKeyLen / 8) return Fail(kFn, L"Check signature size", NTE_BAD_SIGNATURE);
  auto pkey = RsaKeyOfBlob(blob);
  if (!pkey) return Fail(kFn, L"Make public key", NTE_BAD_KEY);
  // The caller's buffer is const, so the turn to OpenSSL's big-endian order is made on a copy.
  std::vector<BYTE> signature(pbSignature, pbSignature + dwSigLen);
  std::reverse(signature.begin(), signature.end());
  std::unique_ptr<EVP_PKEY_CTX, SPkeyCtxFree> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  // With a digest set, OpenSSL expects a DigestInfo naming that algorithm inside the padding. With
  // none set, it compares the unpadded content directly with the caller's bytes.
  bool bOk = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
             (pMd == nullptr || EVP_PKEY_CTX_set_signature_md(ctx.get(), pMd) == 1);
  // EVP_PKEY_verify answers 0 for a mismatch and may answer a negative value for an error, so only
  // 1 counts as a match.
  bOk = bOk && EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), pbDigest, dwDigestLen) == 1;
  if (!bOk) return Fail(kFn, L"Verify signature", NTE_BAD_SIGNATURE);
  return S_OK;
}

// Encrypts one block into pbOut, which must have room for dwModulus bytes. The cipher text stays
// in OpenSSL's big-endian order; no reversal is done here. OAEP with SHA-1 takes 42 bytes of the
// block, so a 256-byte modulus carries at most 214 bytes of input, and longer input ends in
// NTE_BAD_DATA.
HRESULT CKeyHandle::EncryptOaepOnHost(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD dwModulus) {
  static constexpr wchar_t kFn[] = L"CKeyHandle::EncryptOaepOnHost";
  CSPTraceHelper scope(kFn);
  if ((pbIn == nullptr && dwInLen != 0) || pbOut == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  if (IsHostPublicKey() || (m_algId != CALG_RSA_KEYX && m_algId != CALG_RSA_SIGN)) {
    return Fail(kFn, L"Check key algorithm", NTE_BAD_KEY);
  }
  DWORD cb = 0;
  HRESULT hResult = ExportPublicKey(nullptr, nullptr, &cb);
  if (FAILED(hResult)) return Fail(kFn, L"ExportPublicKey", hResult);
  std::vector<BYTE> blob(cb);
  hResult = ExportPublicKey(nullptr, blob.data(), &cb);
  if (FAILED(hResult)) return Fail(kFn, L"ExportPublicKey", hResult);
  // Both the blob's size and its stated bit length must match dwModulus: 256 needs 2048 bits. This
  // keeps RsaKeyOfBlob's read inside the blob and the output at the size the caller gave.
  if (cb != CSP_RSA_PUBLICKEYBLOB_HEADER + dwModulus || ReadDword(blob.data() + 12) != dwModulus * 8) {
    return Fail(kFn, L"Check key data size", NTE_BAD_KEY);
  }
  auto pkey = RsaKeyOfBlob(blob);
  if (!pkey) return Fail(kFn, L"Make public key", NTE_BAD_KEY);
  // CryptoAPI's OAEP: SHA-1 for the label hash and for MGF1, no label.
  std::unique_ptr<EVP_PKEY_CTX, SPkeyCtxFree> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  // OAEP can encrypt an empty message; this gives OpenSSL a non-null address for it.
  static const BYTE kNoInput = 0;
  // Goes in as the room in pbOut and comes back as the bytes written.
  std::size_t nOut = dwModulus;
  const bool bOk = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                   EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
                   EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) == 1 &&
                   EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) == 1 &&
                   EVP_PKEY_encrypt(ctx.get(), pbOut, &nOut, dwInLen != 0 ? pbIn : &kNoInput, dwInLen) == 1 &&
                   nOut == dwModulus;
  if (!bOk) return Fail(kFn, L"Encrypt with OAEP", NTE_BAD_DATA);
  return S_OK;
}

HRESULT CKeyContainer::ImportPublicKey(const BYTE* pbData, DWORD dwDataLen, CKeyHandle** ppKey) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::ImportPublicKey";
  CSPTraceHelper scope(kFn);
  // The length is tested first, so the fixed fields up to the exponent at offset 16 can be read
  // below.
  if (dwDataLen < CSP_RSA_PUBLICKEYBLOB_HEADER || pbData[0] != PUBLICKEYBLOB || pbData[1] != CUR_BLOB_VERSION) {
    return Fail(kFn, L"Check key blob header", NTE_BAD_DATA);
  }
  const ALG_ID algId = ReadDword(pbData + 4);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Algorithm: 0x%08x", static_cast<unsigned>(algId));
  // An SM2 signature covers the Z value of the container's own key, so only
  // RSA keys of other parties can be checked here.
  if (algId != CALG_RSA_KEYX && algId != CALG_RSA_SIGN) return Fail(kFn, L"Check key algorithm", NTE_NOT_SUPPORTED);
  const DWORD dwBits = ReadDword(pbData + 12);
  // The bit length is bounded before it enters the size sum, which therefore cannot overflow. It
  // must be whole bytes: 1024 bits need 128 after the header. A zero exponent is refused too.
  if (ReadDword(pbData + 8) != kRsaMagic || dwBits < kMinRsaBits || dwBits > kMaxRsaBits || dwBits % 8 != 0 ||
      ReadDword(pbData + 16) == 0 || dwDataLen < CSP_RSA_PUBLICKEYBLOB_HEADER + dwBits / 8) {
    return Fail(kFn, L"Check key data size", NTE_BAD_DATA);
  }
  // Bytes after the modulus are accepted but not kept. The key owns this copy and does not depend
  // on the caller's buffer.
  std::vector<BYTE> blob(pbData, pbData + CSP_RSA_PUBLICKEYBLOB_HEADER + dwBits / 8);
  CKeyHandle* pKey = new (std::nothrow) CKeyHandle(this, algId, dwBits, std::move(blob));
  if (pKey == nullptr) return Fail(kFn, L"Create key object", NTE_NO_MEMORY);
  *ppKey = pKey;
  return S_OK;
}
