// The generator precomputation of the crypto library is marked deprecated in
// its 3.0 series but is still its public way to speed up [s]G in verification.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Sm2Internal.h"

#include <zimo/ZiSecureBuffer.h>
#include <zimo/ZiSm3.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>

// Implements SM2 on OpenSSL big numbers and curve points: key generation, the Z hash, signing,
// verification, key derivation, encryption and decryption. An operation first asks CSm2Curve::Get
// for one of two shared read-only curve objects, then turns 32-byte big-endian values into
// numbers, does the point arithmetic and turns the result back into bytes. Public points pass
// through Sm2MakePoint, which refuses coordinates off the curve. Signing and encryption are split
// in two: an inner routine works with a nonce it is given, and an outer one draws random nonces
// and calls it again when a nonce is unusable. Results are mostly 1 for success and 0 for failure,
// or a null pointer where an object is returned.
const BYTE SM2_DEFAULT_USER_ID[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

namespace {

// The recommended curve of GB/T 32918.5.
constexpr SM2_CURVE_BYTES kCurve920 = {
    {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC},
    {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
     0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93},
    {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
     0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7},
    {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
     0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0},
    {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23}};

// The 256-bit prime-field curve of the standard's worked examples.
constexpr SM2_CURVE_BYTES kCurve921 = {
    {0x85, 0x42, 0xD6, 0x9E, 0x4C, 0x04, 0x4F, 0x18, 0xE8, 0xB9, 0x24, 0x35, 0xBF, 0x6F, 0xF7, 0xDE,
     0x45, 0x72, 0x83, 0x91, 0x5C, 0x45, 0x51, 0x7D, 0x72, 0x2E, 0xDB, 0x8B, 0x08, 0xF1, 0xDF, 0xC3},
    {0x78, 0x79, 0x68, 0xB4, 0xFA, 0x32, 0xC3, 0xFD, 0x24, 0x17, 0x84, 0x2E, 0x73, 0xBB, 0xFE, 0xFF,
     0x2F, 0x3C, 0x84, 0x8B, 0x68, 0x31, 0xD7, 0xE0, 0xEC, 0x65, 0x22, 0x8B, 0x39, 0x37, 0xE4, 0x98},
    {0x63, 0xE4, 0xC6, 0xD3, 0xB2, 0x3B, 0x0C, 0x84, 0x9C, 0xF8, 0x42, 0x41, 0x48, 0x4B, 0xFE, 0x48,
     0xF6, 0x1D, 0x59, 0xA5, 0xB1, 0x6B, 0xA0, 0x6E, 0x6E, 0x12, 0xD1, 0xDA, 0x27, 0xC5, 0x24, 0x9A},
    {0x42, 0x1D, 0xEB, 0xD6, 0x1B, 0x62, 0xEA, 0xB6, 0x74, 0x64, 0x34, 0xEB, 0xC3, 0xCC, 0x31, 0x5E,
     0x32, 0x22, 0x0B, 0x3B, 0xAD, 0xD5, 0x0B, 0xDC, 0x4C, 0x4E, 0x6C, 0x14, 0x7F, 0xED, 0xD4, 0x3D},
    {0x06, 0x80, 0x51, 0x2B, 0xCB, 0xB4, 0x2C, 0x07, 0xD4, 0x73, 0x49, 0xD2, 0x15, 0x3B, 0x70, 0xC4,
     0xE5, 0xD7, 0xFD, 0xFC, 0xBF, 0xA3, 0x6E, 0xA1, 0xA8, 0x58, 0x41, 0xB9, 0xE4, 0x6E, 0x09, 0xA2},
    {0x85, 0x42, 0xD6, 0x9E, 0x4C, 0x04, 0x4F, 0x18, 0xE8, 0xB9, 0x24, 0x35, 0xBF, 0x6F, 0xF7, 0xDD,
     0x29, 0x77, 0x20, 0x63, 0x04, 0x85, 0x62, 0x8D, 0x5A, 0xE7, 0x4E, 0xE7, 0xC3, 0x2E, 0x79, 0xB7}};

// Reads the bytes as a big-endian unsigned number. A failed allocation shows up as an empty
// holder, which callers test before they use it.
BnPtr BnFromBytes(const BYTE* pby, std::size_t nLen) { return BnPtr(BN_bin2bn(pby, static_cast<int>(nLen), nullptr)); }

BnPtr BnNew() { return BnPtr(BN_new()); }

// Affine coordinates of a point as 32-byte values.
bool PointToBytes(const EC_GROUP* pGroup, const EC_POINT* pPoint, BYTE* pbyX, BYTE* pbyY, BN_CTX* pCtx) {
  // The point at infinity has no affine coordinates, so it is refused before x and y are asked
  // for.
  if (EC_POINT_is_at_infinity(pGroup, pPoint)) {
    return false;
  }
  BN_CTX_start(pCtx);
  BIGNUM* x = BN_CTX_get(pCtx);
  BIGNUM* y = BN_CTX_get(pCtx);
  // Testing y alone covers both numbers: once BN_CTX_get fails, later calls in the same start/end
  // frame fail too. Both belong to the frame and are not freed here.
  const bool ok = y != nullptr && EC_POINT_get_affine_coordinates(pGroup, pPoint, x, y, pCtx) == 1 &&
                  _SM2_BN2Bytes(x, pbyX) == 1 && _SM2_BN2Bytes(y, pbyY) == 1;
  BN_CTX_end(pCtx);
  return ok;
}

// Draws k uniformly in [1, n-1].
bool DrawNonce(const BIGNUM* pOrder, BIGNUM* pK) {
  // BN_priv_rand_range yields 0 up to pOrder - 1, so only zero has to be drawn again. The bound
  // need not be the curve order: key generation passes n-1 and so gets a value in [1, n-2]. The
  // limit of 64 keeps a generator that returns nothing but zeros from looping forever.
  for (int nTries = 0; nTries < 64; ++nTries) {
    if (BN_priv_rand_range(pK, pOrder) != 1) {
      return false;
    }
    if (!BN_is_zero(pK)) {
      return true;
    }
  }
  return false;
}

// Feeds a 32-byte big-endian form of a number to SM3.
bool HashBn(SM3_CTX* pSm3, const BIGNUM* pBn) {
  // The fixed width matters: a number with leading zero bytes must enter the hash as 32 bytes, or
  // the digest would differ from one computed over the padded form.
  BYTE aby[SM2_COORD_LEN];
  if (_SM2_BN2Bytes(pBn, aby) != 1) {
    return false;
  }
  SM3Update(pSm3, aby, sizeof(aby));
  return true;
}

// KDF output xor'ed over pbyIn into pbyOut; returns the OR of all key-stream
// bytes so the caller can tell an all-zero stream.
BYTE KdfXor(const BYTE* pbyZ, const BYTE* pbyIn, BYTE* pbyOut, std::size_t nLen) {
  // Block number i of the key stream is SM3(Z || i), with i a 32-bit big-endian counter that
  // starts at 1 and Z the 64 bytes x2 || y2. For nLen = 40, counter 1 supplies 32 bytes and
  // counter 2 the last 8. With nLen = 0 the loop does not run and the result is 0, the same answer
  // as for an all-zero stream.
  BYTE byAny = 0;
  std::uint32_t nCounter = 1;
  for (std::size_t nDone = 0; nDone < nLen; ++nCounter) {
    BYTE abyCounter[4] = {static_cast<BYTE>(nCounter >> 24), static_cast<BYTE>(nCounter >> 16),
                          static_cast<BYTE>(nCounter >> 8), static_cast<BYTE>(nCounter)};
    SM3_CTX sm3;
    SM3Init(&sm3);
    SM3Update(&sm3, pbyZ, 2 * SM2_COORD_LEN);
    SM3Update(&sm3, abyCounter, sizeof(abyCounter));
    BYTE abyBlock[SM3_DIGEST_LEN];
    SM3Final(&sm3, abyBlock);
    const std::size_t nTake = nLen - nDone < SM3_DIGEST_LEN ? nLen - nDone : SM3_DIGEST_LEN;
    for (std::size_t i = 0; i < nTake; ++i) {
      byAny |= abyBlock[i];
      // Each input byte is read before the output byte at the same index is written, so pbyIn and
      // pbyOut may be the same buffer. _SM2_KDF relies on this.
      pbyOut[nDone + i] = static_cast<BYTE>(pbyIn[nDone + i] ^ abyBlock[i]);
    }
    nDone += nTake;
    OPENSSL_cleanse(abyBlock, sizeof(abyBlock));
  }
  return byAny;
}

// Computes C3 = SM3(x2 || M || y2). The message sits between the two halves of the shared point,
// hence the split of pbyX2Y2 into two updates.
void HashC3(const BYTE* pbyX2Y2, const BYTE* pbyM, std::size_t nLen, BYTE* pbyC3) {
  SM3_CTX sm3;
  SM3Init(&sm3);
  SM3Update(&sm3, pbyX2Y2, SM2_COORD_LEN);
  SM3Update(&sm3, pbyM, nLen);
  SM3Update(&sm3, pbyX2Y2 + SM2_COORD_LEN, SM2_COORD_LEN);
  SM3Final(&sm3, pbyC3);
}

}  // namespace

// ---------------------------------------------------------------- curves

bool SM2_GetCurveBytes(int nCurveId, SM2_CURVE_BYTES* pOut) {
  // Copies the raw parameters without building a curve object, so this works independently of
  // CSm2Curve::Get. An unknown id leaves *pOut untouched.
  if (pOut == nullptr) {
    return false;
  }
  if (nCurveId == ZI_SM2_CURVE_RECOMMENDED) {
    *pOut = kCurve920;
    return true;
  }
  if (nCurveId == ZI_SM2_CURVE_TEST) {
    *pOut = kCurve921;
    return true;
  }
  return false;
}

// The object owns both the group and its separate copy of the order.
CSm2Curve::~CSm2Curve() {
  EC_GROUP_free(m_pGroup);
  BN_free(m_pOrder);
}

// The first call builds both curves, whichever id it asks for. A build that fails is remembered as
// null for the life of the process and is not tried again. Callers borrow the pointer and must not
// delete it.
const CSm2Curve* CSm2Curve::Get(int nCurveId) {
  // Built once per process on first use; thread-safe by the language's rules
  // for local statics, and read-only afterwards.
  static const CSm2Curve* const s_p920 = [] {
    auto* p = new CSm2Curve();
    if (!p->Build(kCurve920)) {
      delete p;
      return static_cast<CSm2Curve*>(nullptr);
    }
    return p;
  }();
  static const CSm2Curve* const s_p921 = [] {
    auto* p = new CSm2Curve();
    if (!p->Build(kCurve921)) {
      delete p;
      return static_cast<CSm2Curve*>(nullptr);
    }
    return p;
  }();
  if (nCurveId == ZI_SM2_CURVE_RECOMMENDED) {
    return s_p920;
  }
  if (nCurveId == ZI_SM2_CURVE_TEST) {
    return s_p921;
  }
  return nullptr;
}

// Turns the byte parameters into a group with generator, order and cofactor 1. When it returns
// false the object may be half built, and Get deletes it, which releases whatever was already
// stored in the members.
bool CSm2Curve::Build(const SM2_CURVE_BYTES& bytes) {
  m_bytes = bytes;
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr p = BnFromBytes(bytes.p, 32), a = BnFromBytes(bytes.a, 32), b = BnFromBytes(bytes.b, 32);
  BnPtr gx = BnFromBytes(bytes.Gx, 32), gy = BnFromBytes(bytes.Gy, 32), n = BnFromBytes(bytes.n, 32);
  BnPtr one = BnNew();
  // One test after all the conversions is enough, since none of them uses the result of another.
  if (!ctx || !p || !a || !b || !gx || !gy || !n || !one || BN_one(one.get()) != 1) {
    return false;
  }
  m_pGroup = EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get());
  if (m_pGroup == nullptr) {
    return false;
  }
  // The generator can be set only after the group exists, because the point is created for that
  // group. EC_GROUP_set_generator copies the point and the numbers, so the local holders may free
  // theirs.
  EcPointPtr g(EC_POINT_new(m_pGroup));
  if (!g || EC_POINT_set_affine_coordinates(m_pGroup, g.get(), gx.get(), gy.get(), ctx.get()) != 1 ||
      EC_GROUP_set_generator(m_pGroup, g.get(), n.get(), one.get()) != 1) {
    return false;
  }
  // A copy of its own, since n is released at the end of this function while Order() is used for
  // as long as the curve lives.
  m_pOrder = BN_dup(n.get());
  if (m_pOrder == nullptr) {
    return false;
  }
  // The library's generator precomputation serves the public-scalar side
  // of verification ([s]G + [t]P) and is then only read.
  return EC_GROUP_precompute_mult(m_pGroup, ctx.get()) == 1;
}

// Passing no second point and no second scalar reduces the library's general form [a]G + [b]Q to
// [k]G.
bool CSm2Curve::MulGenerator(EC_POINT* pR, const BIGNUM* pK, BN_CTX* pCtx) const {
  return EC_POINT_mul(m_pGroup, pR, pK, nullptr, nullptr, pCtx) == 1;
}

// The gate for public keys and for C1 of a ciphertext. Null means a missing coordinate, a failed
// allocation or a pair that does not satisfy the curve equation; the caller cannot tell which. The
// error queue is cleared so that a refused point leaves no stale entries for later OpenSSL calls
// in this thread.
EcPointPtr Sm2MakePoint(const CSm2Curve& curve, const BIGNUM* pX, const BIGNUM* pY, BN_CTX* pCtx) {
  EcPointPtr point(EC_POINT_new(curve.Group()));
  if (!point || pX == nullptr || pY == nullptr ||
      EC_POINT_set_affine_coordinates(curve.Group(), point.get(), pX, pY, pCtx) != 1 ||
      EC_POINT_is_on_curve(curve.Group(), point.get(), pCtx) != 1 ||
      EC_POINT_is_at_infinity(curve.Group(), point.get())) {
    ERR_clear_error();
    return nullptr;
  }
  return point;
}

// ---------------------------------------------------------------- byte forms

int _SM2_Bytes2BN(const BYTE* pbyIn, BIGNUM* pBn) {
  // Reads exactly 32 bytes, so the caller must supply that many, and overwrites a number it
  // already owns instead of allocating a new one.
  if (pbyIn == nullptr || pBn == nullptr) {
    return 0;
  }
  return BN_bin2bn(pbyIn, SM2_COORD_LEN, pBn) != nullptr ? 1 : 0;
}

// Writes a fixed 32 bytes, padding on the left: the value 5 becomes 31 zero bytes and 0x05. The
// output is zeroed first, so a null, negative or too large number leaves zeros there along with
// the result 0.
int _SM2_BN2Bytes(const BIGNUM* pBn, BYTE* pbyOut) {
  if (pbyOut == nullptr) {
    return 0;
  }
  std::memset(pbyOut, 0, SM2_COORD_LEN);
  if (pBn == nullptr || BN_is_negative(pBn) || BN_num_bytes(pBn) > static_cast<int>(SM2_COORD_LEN)) {
    return 0;
  }
  return BN_bn2binpad(pBn, pbyOut, SM2_COORD_LEN) == static_cast<int>(SM2_COORD_LEN) ? 1 : 0;
}

// Yes/no form of Sm2MakePoint. A result of 0 also covers an unknown curve, a null argument and a
// failed allocation, so it does not prove that the point is off the curve.
int _SM2_PointOnCurve(const BYTE* pbyX, const BYTE* pbyY, int nCurveId) {
  const CSm2Curve* pCurve = CSm2Curve::Get(nCurveId);
  if (pCurve == nullptr || pbyX == nullptr || pbyY == nullptr) {
    return 0;
  }
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr x = BnFromBytes(pbyX, 32), y = BnFromBytes(pbyY, 32);
  if (!ctx || !x || !y) {
    return 0;
  }
  return Sm2MakePoint(*pCurve, x.get(), y.get(), ctx.get()) ? 1 : 0;
}

// ---------------------------------------------------------------- keys and Z

int _SM2_generate_keypair(BYTE* pbyD, BYTE* pbyX, BYTE* pbyY, int nCurveId) {
  const CSm2Curve* pCurve = CSm2Curve::Get(nCurveId);
  if (pCurve == nullptr || pbyD == nullptr || pbyX == nullptr || pbyY == nullptr) {
    return 0;
  }
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr d = BnNew(), range = BnNew();
  EcPointPtr pub(EC_POINT_new(pCurve->Group()));
  // The upper bound of the random draw is exclusive, so n-1 as the bound makes n-2 the largest
  // possible d.
  if (!ctx || !d || !range || !pub || BN_sub(range.get(), pCurve->Order(), BN_value_one()) != 1) {
    return 0;
  }
  // d in [1, n-2]: 1 + d must stay invertible for signing.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // The constant-time flag has to be on d before this line, where d is first used as a scalar.
  if (!DrawNonce(range.get(), d.get()) || !pCurve->MulGenerator(pub.get(), d.get(), ctx.get())) {
    return 0;
  }
  // d goes through a local buffer so that pbyD is written only once the public point has been
  // converted as well. The local copy is wiped on both ways out.
  BYTE abyD[SM2_COORD_LEN];
  if (_SM2_BN2Bytes(d.get(), abyD) != 1 || !PointToBytes(pCurve->Group(), pub.get(), pbyX, pbyY, ctx.get())) {
    OPENSSL_cleanse(abyD, sizeof(abyD));
    return 0;
  }
  std::memcpy(pbyD, abyD, sizeof(abyD));
  OPENSSL_cleanse(abyD, sizeof(abyD));
  return 1;
}

int _SM2_CalculateZValue(const BYTE* pbyId, unsigned nIdLen, const BIGNUM* pA, const BIGNUM* pB,
                         const BIGNUM* pGx, const BIGNUM* pGy, const BIGNUM* pXA, const BIGNUM* pYA, BYTE* pbyZ) {
  // The bit length of the id is stored in two bytes. 8191 bytes give 65528 bits, which still fits;
  // 8192 would give 65536 and wrap to 0.
  if ((pbyId == nullptr && nIdLen != 0) || nIdLen > 8191 || pA == nullptr || pB == nullptr || pGx == nullptr ||
      pGy == nullptr || pXA == nullptr || pYA == nullptr || pbyZ == nullptr) {
    return 0;
  }
  const unsigned nBits = nIdLen * 8;
  const BYTE abyEntl[2] = {static_cast<BYTE>(nBits >> 8), static_cast<BYTE>(nBits)};
  SM3_CTX sm3;
  SM3Init(&sm3);
  SM3Update(&sm3, abyEntl, sizeof(abyEntl));
  SM3Update(&sm3, pbyId, nIdLen);
  // The order a, b, Gx, Gy, xA, yA is part of the definition of Z. The || chain keeps that order
  // and stops at the first number that does not fit in 32 bytes.
  if (!HashBn(&sm3, pA) || !HashBn(&sm3, pB) || !HashBn(&sm3, pGx) || !HashBn(&sm3, pGy) || !HashBn(&sm3, pXA) ||
      !HashBn(&sm3, pYA)) {
    return 0;
  }
  return SM3Final(&sm3, pbyZ) == 1 ? 1 : 0;
}

int _SM2_CalculateDefaultZValue(const BYTE* pbyX, const BYTE* pbyY, BYTE* pbyZ, int nCurveId) {
  const CSm2Curve* pCurve = CSm2Curve::Get(nCurveId);
  if (pCurve == nullptr || pbyX == nullptr || pbyY == nullptr || pbyZ == nullptr) {
    return 0;
  }
  // Every value is already 32 bytes: hash the 210 bytes straight.
  const SM2_CURVE_BYTES& c = pCurve->Bytes();
  // The default id has 16 bytes, that is 128 bits or 0x0080. The total is 2 + 16 + 6 * 32 = 210
  // bytes. This must stay equal to _SM2_CalculateZValue for the same id and curve, so a change of
  // the default id's length has to be carried over here.
  const BYTE abyEntl[2] = {0x00, 0x80};
  SM3_CTX sm3;
  SM3Init(&sm3);
  SM3Update(&sm3, abyEntl, sizeof(abyEntl));
  SM3Update(&sm3, SM2_DEFAULT_USER_ID, sizeof(SM2_DEFAULT_USER_ID));
  SM3Update(&sm3, c.a, 32);
  SM3Update(&sm3, c.b, 32);
  SM3Update(&sm3, c.Gx, 32);
  SM3Update(&sm3, c.Gy, 32);
  SM3Update(&sm3, pbyX, 32);
  SM3Update(&sm3, pbyY, 32);
  return SM3Final(&sm3, pbyZ) == 1 ? 1 : 0;
}

// ---------------------------------------------------------------- signatures

ECDSA_SIG* Sm2SignWithNonce(const CSm2Curve& curve, const BIGNUM* pE, const BIGNUM* pD, const BIGNUM* pK,
                            BN_CTX* pCtx) {
  const BIGNUM* n = curve.Order();
  // Null covers an unusable nonce as well as a failed allocation or calculation; _SM2_sign answers
  // any of them with a new nonce. The caller has already checked that d is in range.
  if (BN_is_zero(pK) || BN_cmp(pK, n) >= 0) {
    return nullptr;
  }
  EcPointPtr kG(EC_POINT_new(curve.Group()));
  BnPtr x1 = BnNew(), r = BnNew(), s = BnNew(), tmp = BnNew(), inv = BnNew(), dPlus1 = BnNew();
  if (!kG || !x1 || !r || !s || !tmp || !inv || !dPlus1) {
    return nullptr;
  }
  BN_set_flags(dPlus1.get(), BN_FLG_CONSTTIME);
  if (!curve.MulGenerator(kG.get(), pK, pCtx) ||
      EC_POINT_get_affine_coordinates(curve.Group(), kG.get(), x1.get(), nullptr, pCtx) != 1 ||
      BN_mod_add(r.get(), pE, x1.get(), n, pCtx) != 1) {
    return nullptr;
  }
  // r = 0 or r + k = n: a new k.
  if (BN_is_zero(r.get()) || BN_add(tmp.get(), r.get(), pK) != 1 || BN_cmp(tmp.get(), n) == 0) {
    return nullptr;
  }
  // s = (1 + d)^-1 * (k - r*d) mod n
  if (BN_add(dPlus1.get(), pD, BN_value_one()) != 1 ||
      BN_mod_inverse(inv.get(), dPlus1.get(), n, pCtx) == nullptr ||
      BN_mod_mul(tmp.get(), r.get(), pD, n, pCtx) != 1 || BN_mod_sub(tmp.get(), pK, tmp.get(), n, pCtx) != 1 ||
      BN_mod_mul(s.get(), inv.get(), tmp.get(), n, pCtx) != 1 || BN_is_zero(s.get())) {
    ERR_clear_error();
    return nullptr;
  }
  ECDSA_SIG* pSig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. The holders therefore let go after
  // it: earlier would leak on failure, and not at all would free both numbers twice.
  if (pSig == nullptr || ECDSA_SIG_set0(pSig, r.get(), s.get()) != 1) {
    ECDSA_SIG_free(pSig);
    return nullptr;
  }
  r.release();
  s.release();
  return pSig;
}

ECDSA_SIG* _SM2_sign(const BIGNUM* pE, const BIGNUM* pD, int nCurveId) {
  const CSm2Curve* pCurve = CSm2Curve::Get(nCurveId);
  if (pCurve == nullptr || pE == nullptr || pD == nullptr) {
    return nullptr;
  }
  // d must lie in [1, n-2] for 1 + d to be invertible.
  BnPtr nMinus1 = BnNew();
  // d = n-1 would make 1 + d equal to n, which is 0 mod n and has no inverse. Checking once here
  // spares 64 useless attempts with such a key.
  if (!nMinus1 || BN_sub(nMinus1.get(), pCurve->Order(), BN_value_one()) != 1 || BN_is_zero(pD) ||
      BN_is_negative(pD) || BN_cmp(pD, nMinus1.get()) >= 0) {
    return nullptr;
  }
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr k = BnNew();
  if (!ctx || !k) {
    return nullptr;
  }
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  for (int nTries = 0; nTries < 64; ++nTries) {
    if (BN_priv_rand_range(k.get(), pCurve->Order()) != 1) {
      return nullptr;
    }
    if (BN_is_zero(k.get())) {
      continue;
    }
    // The signature is owned by the caller, who frees it with ECDSA_SIG_free.
    if (ECDSA_SIG* pSig = Sm2SignWithNonce(*pCurve, pE, pD, k.get(), ctx.get())) {
      return pSig;
    }
  }
  return nullptr;
}

// Accepts when (e + x1) mod n equals r, where (x1, y1) = [s]G + [t]P and t = (r + s) mod n. For a
// genuine signature that point is [k]G, the one the signer took x1 from.
int _SM2_verify(const ECDSA_SIG* pSig, const BIGNUM* pXA, const BIGNUM* pYA, const BIGNUM* pE, int nCurveId) {
  const CSm2Curve* pCurve = CSm2Curve::Get(nCurveId);
  if (pCurve == nullptr || pSig == nullptr || pXA == nullptr || pYA == nullptr || pE == nullptr) {
    return 0;
  }
  const BIGNUM* r = ECDSA_SIG_get0_r(pSig);
  const BIGNUM* s = ECDSA_SIG_get0_s(pSig);
  const BIGNUM* n = pCurve->Order();
  // r and s must lie in [1, n-1]. Without the upper bound r + n would act like r in the sums,
  // giving one signature several encodings.
  if (r == nullptr || s == nullptr || BN_is_zero(r) || BN_is_negative(r) || BN_cmp(r, n) >= 0 || BN_is_zero(s) ||
      BN_is_negative(s) || BN_cmp(s, n) >= 0) {
    return 0;
  }
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr t = BnNew(), x1 = BnNew(), rr = BnNew();
  if (!ctx || !t || !x1 || !rr) {
    return 0;
  }
  EcPointPtr pub = Sm2MakePoint(*pCurve, pXA, pYA, ctx.get());
  EcPointPtr pt(EC_POINT_new(pCurve->Group()));
  // t = 0 would drop the public key out of [s]G + [t]P, so the result would no longer depend on
  // who signed.
  if (!pub || !pt || BN_mod_add(t.get(), r, s, n, ctx.get()) != 1 || BN_is_zero(t.get())) {
    return 0;
  }
  // One call computes both products and their sum. All the inputs are public here, so none of them
  // carries the constant-time flag.
  if (EC_POINT_mul(pCurve->Group(), pt.get(), s, pub.get(), t.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(pCurve->Group(), pt.get()) ||
      EC_POINT_get_affine_coordinates(pCurve->Group(), pt.get(), x1.get(), nullptr, ctx.get()) != 1 ||
      BN_mod_add(rr.get(), pE, x1.get(), n, ctx.get()) != 1) {
    ERR_clear_error();
    return 0;
  }
  return BN_cmp(rr.get(), r) == 0 ? 1 : 0;
}

// Byte-array form of _SM2_verify; each argument is 32 bytes, big-endian. pbyE is the finished
// number e: neither Z nor the message is hashed here.
int _SM2_verify_ex(const BYTE* pbyR, const BYTE* pbyS, const BYTE* pbyX, const BYTE* pbyY, const BYTE* pbyE,
                   int nCurveId) {
  if (pbyR == nullptr || pbyS == nullptr || pbyX == nullptr || pbyY == nullptr || pbyE == nullptr) {
    return 0;
  }
  BnPtr r = BnNew(), s = BnNew(), x = BnNew(), y = BnNew(), e = BnNew();
  EcdsaSigPtr sig(ECDSA_SIG_new());
  if (!r || !s || !x || !y || !e || !sig || _SM2_Bytes2BN(pbyR, r.get()) != 1 || _SM2_Bytes2BN(pbyS, s.get()) != 1 ||
      _SM2_Bytes2BN(pbyX, x.get()) != 1 || _SM2_Bytes2BN(pbyY, y.get()) != 1 || _SM2_Bytes2BN(pbyE, e.get()) != 1) {
    return 0;
  }
  // Up to this call the holders own r and s, so the early return frees them; afterwards the
  // signature object does.
  if (ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return 0;
  }
  r.release();
  s.release();
  return _SM2_verify(sig.get(), x.get(), y.get(), e.get(), nCurveId);
}

// ---------------------------------------------------------------- KDF and encryption

int _SM2_KDF(BYTE* pbyOut, const BYTE* pbyZ, unsigned nKeyBits) {
  if (pbyZ == nullptr || (pbyOut == nullptr && nKeyBits >= 8)) {
    return 0;
  }
  // Rounds down to whole bytes: 130 bits produce 16 bytes. Fewer than 8 bits succeed without
  // writing, which is why a null output is accepted in that case.
  const std::size_t nLen = nKeyBits / 8;
  if (nLen == 0) {
    return 1;
  }
  // KdfXor only combines its stream with an input, so zeroing the buffer and using it as input and
  // output leaves the bare key stream.
  std::memset(pbyOut, 0, nLen);
  KdfXor(pbyZ, pbyOut, pbyOut, nLen);
  return 1;
}

int Sm2EncryptWithNonce(const CSm2Curve& curve, unsigned nLen, const BYTE* pbyM, const EC_POINT* pPB,
                        const BIGNUM* pK, BYTE* pbyOut, BN_CTX* pCtx) {
  // Returns 1 on success, 0 on a failure that ends the operation, and -1 when the key stream was
  // all zero and another nonce is needed.
  if (nLen == 0 || BN_is_zero(pK) || BN_cmp(pK, curve.Order()) >= 0) {
    return 0;
  }
  const EC_GROUP* pGroup = curve.Group();
  EcPointPtr c1(EC_POINT_new(pGroup)), kP(EC_POINT_new(pGroup));
  BYTE abyX1Y1[2 * SM2_COORD_LEN];
  BYTE abyX2Y2[2 * SM2_COORD_LEN];
  // S = [h]PB with h = 1 is PB itself, never at infinity once PB is a point of the curve.
  if (!c1 || !kP || EC_POINT_is_at_infinity(pGroup, pPB) || !curve.MulGenerator(c1.get(), pK, pCtx) ||
      !PointToBytes(pGroup, c1.get(), abyX1Y1, abyX1Y1 + SM2_COORD_LEN, pCtx) ||
      EC_POINT_mul(pGroup, kP.get(), nullptr, pPB, pK, pCtx) != 1 ||
      !PointToBytes(pGroup, kP.get(), abyX2Y2, abyX2Y2 + SM2_COORD_LEN, pCtx)) {
    OPENSSL_cleanse(abyX2Y2, sizeof(abyX2Y2));
    return 0;
  }
  // C3 first: pbyOut + 65 may be M itself.
  BYTE abyC3[SM3_DIGEST_LEN];
  HashC3(abyX2Y2, pbyM, nLen, abyC3);
  BYTE* pbyC2 = pbyOut + 1 + 2 * SM2_COORD_LEN;
  const BYTE byAny = KdfXor(abyX2Y2, pbyM, pbyC2, nLen);
  OPENSSL_cleanse(abyX2Y2, sizeof(abyX2Y2));
  // An all-zero stream would leave the plaintext in C2. When encrypting in place this also means
  // that M is still intact, so the caller can try again with a new nonce.
  if (byAny == 0) {
    return -1;
  }
  // Output layout is 0x04, x1, y1, C2, C3. A 3-byte message takes 100 bytes: C2 at offset 65 and
  // C3 at offset 68.
  pbyOut[0] = 0x04;
  std::memcpy(pbyOut + 1, abyX1Y1, sizeof(abyX1Y1));
  std::memcpy(pbyC2 + nLen, abyC3, sizeof(abyC3));
  return 1;
}

int _SM2_encrypt(unsigned nLen, const BYTE* pbyM, const BIGNUM* pXB, const BIGNUM* pYB, BYTE* pbyOut, int nCurveId) {
  const CSm2Curve* pCurve = CSm2Curve::Get(nCurveId);
  // An empty message has an empty key stream, which always counts as all
  // zero: it could never be encrypted.
  if (pCurve == nullptr || nLen == 0 || pbyM == nullptr || pXB == nullptr || pYB == nullptr || pbyOut == nullptr ||
      nLen > 0xFFFFFFFFu - SM2_CIPHER_OVERHEAD) {
    return 0;
  }
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr k = BnNew();
  if (!ctx || !k) {
    return 0;
  }
  EcPointPtr pb = Sm2MakePoint(*pCurve, pXB, pYB, ctx.get());
  if (!pb) {
    return 0;
  }
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  for (int nTries = 0; nTries < 64; ++nTries) {
    if (!DrawNonce(pCurve->Order(), k.get())) {
      return 0;
    }
    const int nResult = Sm2EncryptWithNonce(*pCurve, nLen, pbyM, pb.get(), k.get(), pbyOut, ctx.get());
    // Only -1 leads to another round; 0 and 1 are final and go straight to the caller.
    if (nResult >= 0) {
      return nResult;
    }
  }
  return 0;
}

int _SM2_decrypt(const BYTE* pbyC, unsigned nCLen, const BIGNUM* pDB, BYTE* pbyM, int nCurveId) {
  const CSm2Curve* pCurve = CSm2Curve::Get(nCurveId);
  // The length must exceed the overhead, so there is at least one message byte and the subtraction
  // below cannot wrap. The lead byte 0x04 marks an uncompressed point, the one form accepted.
  if (pCurve == nullptr || pbyC == nullptr || pDB == nullptr || pbyM == nullptr || nCLen <= SM2_CIPHER_OVERHEAD ||
      pbyC[0] != 0x04) {
    return 0;
  }
  if (BN_is_zero(pDB) || BN_is_negative(pDB) || BN_cmp(pDB, pCurve->Order()) >= 0) {
    return 0;
  }
  const unsigned nLen = nCLen - SM2_CIPHER_OVERHEAD;
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr x1 = BnFromBytes(pbyC + 1, SM2_COORD_LEN), y1 = BnFromBytes(pbyC + 1 + SM2_COORD_LEN, SM2_COORD_LEN);
  if (!ctx || !x1 || !y1) {
    return 0;
  }
  // C1 comes from the ciphertext, so it has to be proved a point of the curve before the private
  // key is multiplied with it.
  EcPointPtr c1 = Sm2MakePoint(*pCurve, x1.get(), y1.get(), ctx.get());
  EcPointPtr dC1(EC_POINT_new(pCurve->Group()));
  BYTE abyX2Y2[2 * SM2_COORD_LEN];
  if (!c1 || !dC1 || EC_POINT_mul(pCurve->Group(), dC1.get(), nullptr, c1.get(), pDB, ctx.get()) != 1 ||
      !PointToBytes(pCurve->Group(), dC1.get(), abyX2Y2, abyX2Y2 + SM2_COORD_LEN, ctx.get())) {
    OPENSSL_cleanse(abyX2Y2, sizeof(abyX2Y2));
    return 0;
  }
  // The plaintext stays in scratch until C3 proves it.
  CSecureBuffer plain(nLen);
  if (plain.size() != nLen) {
    OPENSSL_cleanse(abyX2Y2, sizeof(abyX2Y2));
    return 0;
  }
  const BYTE* pbyC2 = pbyC + 1 + 2 * SM2_COORD_LEN;
  const BYTE byAny = KdfXor(abyX2Y2, pbyC2, plain.data(), nLen);
  BYTE abyU[SM3_DIGEST_LEN];
  HashC3(abyX2Y2, plain.data(), nLen, abyU);
  OPENSSL_cleanse(abyX2Y2, sizeof(abyX2Y2));
  // CRYPTO_memcmp takes the same time wherever the digests differ. A failed check returns before
  // the copy below, so pbyM then holds nothing of the rejected plaintext.
  const bool bGood = byAny != 0 && CRYPTO_memcmp(abyU, pbyC2 + nLen, SM3_DIGEST_LEN) == 0;
  if (!bGood) {
    return 0;
  }
  std::memcpy(pbyM, plain.data(), nLen);
  return 1;
}
