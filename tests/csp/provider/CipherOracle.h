// OpenSSL as the other end of the provider's ciphers and key imports: what
// a program that speaks CryptoAPI's blob formats would build (SIMPLEBLOBs,
// PRIVATEKEYBLOBs and their vendor envelopes) and how it would read the
// provider's cipher texts.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <zimo/test/OsslOracle.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zimo::test {

using OBytes = std::vector<BYTE>;

// The legacy provider holds DES and RC4; load it once for the program.
inline void LoadLegacyCiphers() {
  static OSSL_PROVIDER* s_pLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* s_pDefault = OSSL_PROVIDER_load(nullptr, "default");
  (void)s_pLegacy;
  (void)s_pDefault;
}

inline OBytes Reversed(OBytes bytes) {
  std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

inline OBytes RandomBytes(std::size_t n) {
  OBytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

inline OBytes Concat(std::initializer_list<OBytes> parts) {
  OBytes out;
  for (const OBytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline void PutLe32(OBytes& out, std::uint32_t dw) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(dw >> (8 * i)));
}

inline void PutLe64(OBytes& out, std::uint64_t qw) {
  PutLe32(out, static_cast<std::uint32_t>(qw));
  PutLe32(out, static_cast<std::uint32_t>(qw >> 32));
}

// ---------------------------------------------------------------- symmetric ciphers

// One whole EVP cipher run (PKCS #5 padding for block ciphers).
inline OBytes OsslCipherRun(const char* pszName, bool bEncrypt, const OBytes& key, const OBytes& iv, const OBytes& in,
                            bool bPadding = true) {
  LoadLegacyCiphers();
  EVP_CIPHER* pCipher = EVP_CIPHER_fetch(nullptr, pszName, nullptr);
  if (pCipher == nullptr) return {};
  EVP_CIPHER_CTX* pCtx = EVP_CIPHER_CTX_new();
  OBytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  bool ok = EVP_CipherInit_ex(pCtx, pCipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), bEncrypt) == 1;
  EVP_CIPHER_CTX_set_padding(pCtx, bPadding ? 1 : 0);
  ok = ok && EVP_CipherUpdate(pCtx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1;
  ok = ok && EVP_CipherFinal_ex(pCtx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(pCtx);
  EVP_CIPHER_free(pCipher);
  if (!ok) return {};
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// ---------------------------------------------------------------- RSA

// A fresh RSA key pair made by OpenSSL.
inline EVP_PKEY* OsslRsaGenerate(unsigned nBits, unsigned nExponent = 65537) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  BIGNUM* e = BN_new();
  BN_set_word(e, nExponent);
  if (EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(nBits)) == 1 &&
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1) {
    EVP_PKEY_keygen(ctx, &pkey);
  }
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return pkey;
}

// A big-endian number of a key, n bytes wide.
inline OBytes OsslRsaPart(EVP_PKEY* pkey, const char* pszName, std::size_t n) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(pkey, pszName, &bn);
  OBytes out(n);
  if (bn != nullptr) BN_bn2binpad(bn, out.data(), static_cast<int>(n));
  BN_clear_free(bn);
  return out;
}

inline ZI_RSA_PUBLIC_KEY OsslRsaPublicRecord(EVP_PKEY* pkey) {
  ZI_RSA_PUBLIC_KEY key{};
  const int nBytes = EVP_PKEY_get_size(pkey);
  const OBytes n = OsslRsaPart(pkey, OSSL_PKEY_PARAM_RSA_N, static_cast<std::size_t>(nBytes));
  const OBytes e = OsslRsaPart(pkey, OSSL_PKEY_PARAM_RSA_E, 4);
  std::copy(n.begin(), n.end(), key.Modulus);
  key.ModulusLen = static_cast<DWORD>(n.size());
  std::copy(e.begin(), e.end(), key.PublicExponent);
  key.PublicExponentLen = 4;
  return key;
}

// PKCS #1 v1.5 decryption (or raw, without padding) with OpenSSL's key.
inline OBytes OsslRsaDecrypt(EVP_PKEY* pkey, const OBytes& cipher, int nPadding = RSA_PKCS1_PADDING) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  OBytes out(static_cast<std::size_t>(EVP_PKEY_get_size(pkey)));
  std::size_t n = out.size();
  const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, nPadding) == 1 &&
                  EVP_PKEY_decrypt(ctx, out.data(), &n, cipher.data(), cipher.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? n : 0);
  return out;
}

// A whole block encrypted without padding: the RSA function itself, for
// blocks that are not PKCS #1.
inline OBytes OsslRsaRawEncrypt(const ZI_RSA_PUBLIC_KEY& key, const OBytes& block) {
  EVP_PKEY* pkey = OsslRsaKey(key);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  OBytes out(key.ModulusLen);
  std::size_t n = out.size();
  const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &n, block.data(), block.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  out.resize(ok ? n : 0);
  return out;
}

// The plain PRIVATEKEYBLOB of an RSA-1024 key: BLOBHEADER, RSAPUBKEY, then
// modulus, primes, exponents, coefficient and private exponent, each
// little-endian.
inline OBytes PlainRsaPrivateKeyBlob(EVP_PKEY* pkey) {
  const std::size_t k = static_cast<std::size_t>(EVP_PKEY_get_size(pkey));
  OBytes blob{7, 2, 0, 0};
  PutLe32(blob, 0xA400);
  PutLe32(blob, 0x32415352);  // "RSA2"
  PutLe32(blob, static_cast<std::uint32_t>(k * 8));
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  PutLe32(blob, static_cast<std::uint32_t>(BN_get_word(e)));
  BN_free(e);
  const struct {
    const char* pszName;
    std::size_t n;
  } parts[] = {{OSSL_PKEY_PARAM_RSA_N, k},           {OSSL_PKEY_PARAM_RSA_FACTOR1, k / 2},
               {OSSL_PKEY_PARAM_RSA_FACTOR2, k / 2},  {OSSL_PKEY_PARAM_RSA_EXPONENT1, k / 2},
               {OSSL_PKEY_PARAM_RSA_EXPONENT2, k / 2}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k / 2},
               {OSSL_PKEY_PARAM_RSA_D, k}};
  for (const auto& part : parts) {
    const OBytes le = Reversed(OsslRsaPart(pkey, part.pszName, part.n));
    blob.insert(blob.end(), le.begin(), le.end());
  }
  return blob;
}

// ---------------------------------------------------------------- DER

inline OBytes DerElement(BYTE byTag, const OBytes& content) {
  OBytes out{byTag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<BYTE>(content.size()));
  } else if (content.size() < 0x100) {
    out.insert(out.end(), {0x81, static_cast<BYTE>(content.size())});
  } else {
    out.insert(out.end(), {0x82, static_cast<BYTE>(content.size() >> 8), static_cast<BYTE>(content.size())});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Reads one element at pos: tag, content; false when malformed.
inline bool DerRead(const OBytes& in, std::size_t& pos, BYTE* pbyTag, OBytes* pContent) {
  if (pos + 2 > in.size()) return false;
  *pbyTag = in[pos++];
  std::size_t n = in[pos++];
  if (n & 0x80) {
    const std::size_t nBytes = n & 0x7F;
    if (nBytes == 0 || nBytes > 2 || pos + nBytes > in.size()) return false;
    n = 0;
    for (std::size_t i = 0; i < nBytes; ++i) n = n << 8 | in[pos++];
  }
  if (pos + n > in.size()) return false;
  pContent->assign(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + n));
  pos += n;
  return true;
}

// An INTEGER's content as a 32-byte big-endian number.
inline OBytes Fixed32(const OBytes& integer) {
  OBytes v = integer;
  while (v.size() > 32 && v.front() == 0) v.erase(v.begin());
  OBytes out(32 - std::min<std::size_t>(32, v.size()), 0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// ---------------------------------------------------------------- SM2 cipher texts

// The parts of OpenSSL's SM2 cipher text (SEQUENCE { x, y, C3, C2 }).
struct SSm2Parts {
  OBytes x, y, c3, c2;
};

inline bool SplitOsslSm2Cipher(const OBytes& der, SSm2Parts* pParts) {
  std::size_t pos = 0;
  BYTE byTag = 0;
  OBytes seq;
  if (!DerRead(der, pos, &byTag, &seq) || byTag != 0x30) return false;
  pos = 0;
  OBytes x, y;
  if (!DerRead(seq, pos, &byTag, &x) || byTag != 0x02) return false;
  if (!DerRead(seq, pos, &byTag, &y) || byTag != 0x02) return false;
  if (!DerRead(seq, pos, &byTag, &pParts->c3) || byTag != 0x04) return false;
  if (!DerRead(seq, pos, &byTag, &pParts->c2) || byTag != 0x04) return false;
  pParts->x = Fixed32(x);
  pParts->y = Fixed32(y);
  return true;
}

// OpenSSL's SM2 encryption of plain under the public key X || Y, as
// CryptoAPI carries it: X || Y || C2 || C3 (bC3First: X || Y || C3 || C2).
inline OBytes OsslSm2EncryptCapi(const OBytes& xy, const OBytes& plain, bool bC3First = false) {
  EVP_PKEY* pkey = OsslSm2Key(xy.data(), nullptr);
  OBytes der;
  const bool ok = pkey != nullptr && OsslSm2Crypt(pkey, true, plain, &der);
  EVP_PKEY_free(pkey);
  SSm2Parts parts;
  if (!ok || !SplitOsslSm2Cipher(der, &parts)) return {};
  return bC3First ? Concat({parts.x, parts.y, parts.c3, parts.c2}) : Concat({parts.x, parts.y, parts.c2, parts.c3});
}

inline OBytes DerInteger(const OBytes& bigEndian) {
  OBytes v = bigEndian;
  while (v.size() > 1 && v.front() == 0) v.erase(v.begin());
  if (v.front() & 0x80) v.insert(v.begin(), 0);
  return DerElement(0x02, v);
}

// X || Y || C2 || C3 back into OpenSSL's form, decrypted with its key.
inline OBytes OsslSm2DecryptCapi(EVP_PKEY* pkey, const OBytes& capi) {
  if (capi.size() < 96) return {};
  const OBytes x(capi.begin(), capi.begin() + 32), y(capi.begin() + 32, capi.begin() + 64);
  const OBytes c2(capi.begin() + 64, capi.end() - 32), c3(capi.end() - 32, capi.end());
  const OBytes der = DerElement(0x30, Concat({DerInteger(x), DerInteger(y), DerElement(0x04, c3), DerElement(0x04, c2)}));
  OBytes plain;
  if (!OsslSm2Crypt(pkey, false, der, &plain)) return {};
  return plain;
}

// A fresh SM2 key pair: X || Y and d, big-endian.
inline bool OsslSm2Generate(OBytes* pXY, OBytes* pD) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  if (pkey == nullptr) return false;
  OBytes pub(65);
  std::size_t n = 0;
  EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &n);
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
  pD->assign(32, 0);
  BN_bn2binpad(d, pD->data(), 32);
  BN_clear_free(d);
  EVP_PKEY_free(pkey);
  pXY->assign(pub.begin() + 1, pub.end());
  return n == 65;
}

}  // namespace zimo::test
