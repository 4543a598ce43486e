// SM2 pieces shared inside the crypto library and with its known-answer
// tests: the curve objects and the operations with a caller-chosen nonce.
#pragma once

#include <zimo/ZiSm2.h>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>

struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
struct EcPointFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const noexcept { ECDSA_SIG_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointFree>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;

// One curve, built once from its explicit parameters and then only read.
class CSm2Curve {
 public:
  // Null for an id other than 920 and 921.
  static const CSm2Curve* Get(int nCurveId);

  const EC_GROUP* Group() const noexcept { return m_pGroup; }
  const BIGNUM* Order() const noexcept { return m_pOrder; }
  const SM2_CURVE_BYTES& Bytes() const noexcept { return m_bytes; }

  // [k]G for a secret k in [1, n-1]: the crypto library's constant-time
  // ladder (its generator table serves only public scalars).
  bool MulGenerator(EC_POINT* pR, const BIGNUM* pK, BN_CTX* pCtx) const;

  CSm2Curve(const CSm2Curve&) = delete;
  CSm2Curve& operator=(const CSm2Curve&) = delete;
  ~CSm2Curve();

 private:
  CSm2Curve() = default;
  bool Build(const SM2_CURVE_BYTES& bytes);

  EC_GROUP* m_pGroup = nullptr;
  BIGNUM* m_pOrder = nullptr;
  SM2_CURVE_BYTES m_bytes{};
};

// Signature with a given nonce k; null when k does not give a valid
// signature (k = 0, r = 0, r + k = n, s = 0) or on an error.
ECDSA_SIG* Sm2SignWithNonce(const CSm2Curve& curve, const BIGNUM* pE, const BIGNUM* pD, const BIGNUM* pK,
                            BN_CTX* pCtx);
// Encryption with a given nonce k: 1 written, 0 failed, -1 when the key
// stream came out all zero (a new k is needed).
int Sm2EncryptWithNonce(const CSm2Curve& curve, unsigned nLen, const BYTE* pbyM, const EC_POINT* pPB,
                        const BIGNUM* pK, BYTE* pbyOut, BN_CTX* pCtx);
// The public point (x, y), checked to lie on the curve; null otherwise.
EcPointPtr Sm2MakePoint(const CSm2Curve& curve, const BIGNUM* pX, const BIGNUM* pY, BN_CTX* pCtx);
