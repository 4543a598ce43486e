// OpenSSL's own SM2 as the interoperability oracle.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "CryptoTestUtil.h"

// An OpenSSL SM2 key from X || Y (|| d).
inline EVP_PKEY* OsslSm2Key(const BYTE* pbyXY, const BYTE* pbyD) {
  // An uncompressed point is the byte 0x04 followed by X and Y of 32 bytes each: 1 + 64 = 65.
  Bytes pub(65);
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
  // The builder keeps only references to pub and d until this call copies them, so both must live
  // up to here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  // Stays null if the import fails. The caller owns the returned key and frees it with
  // EVP_PKEY_free.
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, pbyD != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // Wipes the private number before freeing it, and accepts the null left by a public-only key.
  BN_clear_free(d);
  return pkey;
}

// Signs or verifies a message with SM3 and an explicit distinguishing id.
inline bool OsslSm2DigestSignOrVerify(EVP_PKEY* pkey, bool sign, const Bytes& msg, Bytes* sig,
                                      const char* id = "1234567812345678") {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
  // SM2 hashes the id together with the public key ahead of the message, so signer and verifier
  // need the same id, set before the digest init.
  EVP_PKEY_CTX_set1_id(pctx, id, strlen(id));
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  bool ok = false;
  if (sign) {
    std::size_t n = 0;
    ok = EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
         EVP_DigestSign(md, nullptr, &n, msg.data(), msg.size()) == 1;
    if (ok) {
      // The first call gave an upper bound. The DER signature may be shorter, hence the second
      // resize.
      sig->resize(n);
      ok = EVP_DigestSign(md, sig->data(), &n, msg.data(), msg.size()) == 1;
      sig->resize(n);
    }
  } else {
    ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
         EVP_DigestVerify(md, sig->data(), sig->size(), msg.data(), msg.size()) == 1;
  }
  // The digest context does not own pctx but still refers to it, so it goes first.
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

inline bool OsslSm2Crypt(EVP_PKEY* pkey, bool encrypt, const Bytes& in, Bytes* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1;
  std::size_t n = 0;
  // The null output asks for an upper bound; the real call then sets the exact length. Ciphertext
  // is in OpenSSL's ASN.1 form, not bare concatenated fields.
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
