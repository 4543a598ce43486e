// CryptoAPI key blobs and signatures read by OpenSSL 3 the way another
// program would: a PUBLICKEYBLOB (RSA or SM2, little-endian numbers) becomes
// an EVP_PKEY, and a CryptoAPI-order signature is checked against a digest
// or a message.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zimo/test/OsslOracle.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zimo::test {

inline constexpr unsigned kCalgSm2Keyx = 0xBE00;
inline constexpr unsigned kCalgSm2Sign = 0x3E00;

inline unsigned BlobDword(const std::vector<BYTE>& blob, size_t nOffset) {
  unsigned v = 0;
  if (blob.size() >= nOffset + 4) std::memcpy(&v, blob.data() + nOffset, 4);
  return v;
}

inline bool IsSm2Blob(const std::vector<BYTE>& blob) {
  const unsigned alg = BlobDword(blob, 4);
  return alg == kCalgSm2Keyx || alg == kCalgSm2Sign;
}

// X || Y (big-endian) of an SM2 PUBLICKEYBLOB.
inline std::vector<BYTE> Sm2BlobPoint(const std::vector<BYTE>& blob) {
  std::vector<BYTE> xy(64);
  if (blob.size() < 140) return {};
  std::reverse_copy(blob.begin() + 12, blob.begin() + 44, xy.begin());
  std::reverse_copy(blob.begin() + 76, blob.begin() + 108, xy.begin() + 32);
  return xy;
}

// The RSA public key of a PUBLICKEYBLOB in the device library's record form.
inline ZI_RSA_PUBLIC_KEY RsaBlobKey(const std::vector<BYTE>& blob) {
  ZI_RSA_PUBLIC_KEY key{};
  const unsigned bits = BlobDword(blob, 12);
  if (BlobDword(blob, 8) != 0x31415352 || bits == 0 || bits > 2048 || blob.size() < 20 + bits / 8) return key;
  key.ModulusLen = bits / 8;
  std::reverse_copy(blob.begin() + 20, blob.begin() + 20 + bits / 8, key.Modulus);
  const unsigned e = BlobDword(blob, 16);
  const BYTE be[4] = {static_cast<BYTE>(e >> 24), static_cast<BYTE>(e >> 16), static_cast<BYTE>(e >> 8),
                      static_cast<BYTE>(e)};
  std::memcpy(key.PublicExponent, be, 4);
  key.PublicExponentLen = 4;
  return key;
}

// The key of either blob form, or null.
inline EVP_PKEY* OsslBlobKey(const std::vector<BYTE>& blob) {
  if (IsSm2Blob(blob)) {
    const auto xy = Sm2BlobPoint(blob);
    return xy.empty() ? nullptr : OsslSm2Key(xy.data(), nullptr);
  }
  const ZI_RSA_PUBLIC_KEY key = RsaBlobKey(blob);
  return key.ModulusLen == 0 ? nullptr : OsslRsaKey(key);
}

// An RSA PKCS #1 v1.5 signature (CryptoAPI order) over a digest. A null md
// checks the bare digest without DigestInfo (the SSL3 SHA-1 || MD5 form).
inline bool OsslRsaVerifiesDigest(const std::vector<BYTE>& blob, const EVP_MD* pMd, const std::vector<BYTE>& digest,
                                  std::vector<BYTE> sig) {
  std::reverse(sig.begin(), sig.end());
  EVP_PKEY* pkey = OsslBlobKey(blob);
  EVP_PKEY_CTX* ctx = pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  if (ok && pMd != nullptr) ok = EVP_PKEY_CTX_set_signature_md(ctx, pMd) == 1;
  ok = ok && EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// An SM2 signature (CryptoAPI order: r and s each little-endian) over the
// message with SM3, the key's Z value and the id "1234567812345678".
inline bool OsslSm2VerifiesMessage(const std::vector<BYTE>& blob, const std::vector<BYTE>& msg,
                                   std::vector<BYTE> sig) {
  if (sig.size() != 64) return false;
  std::reverse(sig.begin(), sig.begin() + 32);
  std::reverse(sig.begin() + 32, sig.end());
  return OsslSm2VerifiesRaw(Sm2BlobPoint(blob), msg, sig);
}

}  // namespace zimo::test
