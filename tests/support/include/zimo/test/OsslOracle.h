// OpenSSL 3 as the oracle of the tests: SM2 and RSA public keys built from
// the token's key records, signatures checked and data encrypted the way any
// other program would.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zimo/ZiDefs.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zimo::test {

// An OpenSSL SM2 key from X || Y (|| d).
inline EVP_PKEY* OsslSm2Key(const BYTE* pbyXY, const BYTE* pbyD) {
  std::vector<BYTE> pub(65);
  pub[0] = 0x04;
  std::copy(pbyXY, pbyXY + 64, pub.begin() + 1);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  BIGNUM* d = nullptr;
  if (pbyD != nullptr) {
    d = BN_bin2bn(pbyD, 32, nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, pbyD != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(d);
  return pkey;
}

// Signs or verifies a message with SM3 and an explicit distinguishing id.
inline bool OsslSm2DigestSignOrVerify(EVP_PKEY* pkey, bool sign, const std::vector<BYTE>& msg, std::vector<BYTE>* sig,
                                      const char* id = "1234567812345678") {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_CTX_set1_id(pctx, id, strlen(id));
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  bool ok = false;
  if (sign) {
    std::size_t n = 0;
    ok = EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
         EVP_DigestSign(md, nullptr, &n, msg.data(), msg.size()) == 1;
    if (ok) {
      sig->resize(n);
      ok = EVP_DigestSign(md, sig->data(), &n, msg.data(), msg.size()) == 1;
      sig->resize(n);
    }
  } else {
    ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
         EVP_DigestVerify(md, sig->data(), sig->size(), msg.data(), msg.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

inline bool OsslSm2Crypt(EVP_PKEY* pkey, bool encrypt, const std::vector<BYTE>& in, std::vector<BYTE>* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1;
  std::size_t n = 0;
  ok = ok && (encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &n, in.data(), in.size())
                      : EVP_PKEY_decrypt(ctx, nullptr, &n, in.data(), in.size())) == 1;
  if (ok) {
    out->resize(n);
    ok = (encrypt ? EVP_PKEY_encrypt(ctx, out->data(), &n, in.data(), in.size())
                  : EVP_PKEY_decrypt(ctx, out->data(), &n, in.data(), in.size())) == 1;
    out->resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// OpenSSL's SM2 with SM3 and the id "1234567812345678" over the message.
inline bool OsslSm2VerifiesRaw(const std::vector<BYTE>& xy, const std::vector<BYTE>& msg, const std::vector<BYTE>& rs) {
  // No point (a blob too short for one) verifies nothing.
  if (rs.size() != 64 || xy.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* pDer = nullptr;
  const int nDer = i2d_ECDSA_SIG(sig, &pDer);
  ECDSA_SIG_free(sig);
  std::vector<BYTE> der(pDer, pDer + std::max(nDer, 0));
  OPENSSL_free(pDer);
  EVP_PKEY* pkey = OsslSm2Key(xy.data(), nullptr);
  const bool ok = pkey != nullptr && OsslSm2DigestSignOrVerify(pkey, false, msg, &der);
  EVP_PKEY_free(pkey);
  return ok;
}

inline EVP_PKEY* OsslRsaKey(const ZI_RSA_PUBLIC_KEY& key) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* n = BN_bin2bn(key.Modulus, static_cast<int>(key.ModulusLen), nullptr);
  BIGNUM* e = BN_bin2bn(key.PublicExponent, static_cast<int>(key.PublicExponentLen), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return pkey;
}

// OpenSSL's digest of a device hash id that signs with a DigestInfo, or
// null: a hash missing here fails the check rather than being taken for
// another.
inline const EVP_MD* OsslDigestOfHashId(BYTE byHashID) {
  switch (byHashID) {
    case ZI_ALG_MD5: return EVP_md5();
    case ZI_ALG_SHA1: return EVP_sha1();
    case ZI_ALG_SHA256: return EVP_sha256();
    case ZI_ALG_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

// PKCS #1 v1.5 over the whole message with the hash of that id.
inline bool OsslRsaVerifies(const ZI_RSA_PUBLIC_KEY& key, BYTE byHashID, const std::vector<BYTE>& msg,
                            const std::vector<BYTE>& sig) {
  const EVP_MD* pMd = OsslDigestOfHashId(byHashID);
  if (pMd == nullptr) return false;
  EVP_PKEY* pkey = OsslRsaKey(key);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = pkey != nullptr && EVP_DigestVerifyInit(md, nullptr, pMd, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

inline std::vector<BYTE> OsslRsaEncrypt(const ZI_RSA_PUBLIC_KEY& key, const std::vector<BYTE>& plain) {
  EVP_PKEY* pkey = OsslRsaKey(key);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  std::vector<BYTE> out(key.ModulusLen);
  size_t n = out.size();
  const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  out.resize(ok ? n : 0);
  return out;
}

// A DER certificate for the subject key, signed by a P-256 key made here:
// enough for certificate parsers and stores, it chains nowhere. Valid from
// lDaysBefore days ago for lDaysValid days from now (negative: expired),
// with a subject key identifier when bKeyId. Empty when OpenSSL failed.
inline std::vector<BYTE> OsslIssueCertificate(EVP_PKEY* pSubject, long lSerial,
                                              const char* pszCommonName = "Token Holder", long lDaysValid = 365,
                                              bool bKeyId = false, long lDaysBefore = 0) {
  std::vector<BYTE> der;
  EVP_PKEY* pIssuer = EVP_EC_gen("P-256");
  X509* pCert = X509_new();
  if (pIssuer != nullptr && pCert != nullptr && pSubject != nullptr) {
    X509_set_version(pCert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(pCert), lSerial);
    X509_gmtime_adj(X509_getm_notBefore(pCert), -lDaysBefore * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(pCert), lDaysValid * 24 * 3600);
    X509_NAME* pName = X509_get_subject_name(pCert);
    X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(pszCommonName), -1,
                               -1, 0);
    X509_set_issuer_name(pCert, pName);
    X509_set_pubkey(pCert, pSubject);
    if (bKeyId) {
      X509V3_CTX ctx;
      X509V3_set_ctx(&ctx, pCert, pCert, nullptr, nullptr, 0);
      X509_EXTENSION* pExt = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash");
      if (pExt != nullptr) X509_add_ext(pCert, pExt, -1);
      X509_EXTENSION_free(pExt);
    }
    if (X509_sign(pCert, pIssuer, EVP_sha256()) > 0) {
      unsigned char* p = nullptr;
      const int n = i2d_X509(pCert, &p);
      if (n > 0) der.assign(p, p + n);
      OPENSSL_free(p);
    }
  }
  X509_free(pCert);
  EVP_PKEY_free(pIssuer);
  return der;
}

}  // namespace zimo::test
