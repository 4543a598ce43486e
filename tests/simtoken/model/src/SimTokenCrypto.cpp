#include <zimo/sim/SimTokenCrypto.h>

#include <zimo/SymKeyHandle.h>
#include <zimo/ZiSm2.h>
#include <zimo/ZiSm3.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

namespace zimo::sim {

namespace {

struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const noexcept { ECDSA_SIG_free(p); }
};

BnPtr ToBn(ByteSpan rgb) { return BnPtr(BN_bin2bn(rgb.data(), static_cast<int>(rgb.size()), nullptr)); }

// Big-endian, left-padded to cb bytes; nothing when the number is longer.
std::optional<Bytes> FromBn(const BIGNUM* pBn, std::size_t cb) {
  Bytes rgb(cb);
  if (BN_bn2binpad(pBn, rgb.data(), static_cast<int>(cb)) != static_cast<int>(cb)) {
    return std::nullopt;
  }
  return rgb;
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') {
    return ch - '0';
  }
  if (ch >= 'a' && ch <= 'f') {
    return ch - 'a' + 10;
  }
  if (ch >= 'A' && ch <= 'F') {
    return ch - 'A' + 10;
  }
  return -1;
}

std::optional<CSimSecret> FromHexString(const char* psz) {
  const std::string_view sv(psz);
  if (sv.size() % 2 != 0) {
    return std::nullopt;
  }
  CWipedArray<512> rgb;
  if (sv.size() / 2 > rgb.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < sv.size() / 2; ++i) {
    const int hi = HexValue(sv[2 * i]);
    const int lo = HexValue(sv[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    rgb[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return CSimSecret(ByteSpan(rgb.data(), sv.size() / 2));
}

}  // namespace

bool SimEqualConstTime(ByteSpan a, ByteSpan b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

Bytes SimRandomBytes(std::size_t cb) {
  Bytes rgb(cb);
  if (cb != 0 && RAND_bytes(rgb.data(), static_cast<int>(cb)) != 1) {
    // The token has no other source; a broken generator is a broken test rig.
    std::abort();
  }
  return rgb;
}

unsigned SimCipherBlockLength(std::uint8_t byAlgId) {
  return byAlgId == ZI_ALG_RC4 ? 0 : ZiSymBlockLength(byAlgId);
}

unsigned SimCipherKeyLength(std::uint8_t byAlgId) {
  return SimCipherBlockLength(byAlgId) == 0 ? 0 : ZiSymKeyLength(byAlgId);
}

std::optional<Bytes> SimChannelEncrypt(std::uint8_t byAlgId, ByteSpan rgbKey, ByteSpan rgbIn) {
  const unsigned nBlock = SimCipherBlockLength(byAlgId);
  if (nBlock == 0 || rgbKey.size() < SimCipherKeyLength(byAlgId)) {
    return std::nullopt;
  }
  Bytes rgbOut((rgbIn.size() / nBlock + 1) * nBlock);
  unsigned cbOut = 0;
  if (CSymKeyHandle::Encrypt(byAlgId, rgbKey.data(), rgbIn.data(), static_cast<unsigned>(rgbIn.size()),
                             rgbOut.data(), &cbOut) != S_OK ||
      cbOut != rgbOut.size()) {
    return std::nullopt;
  }
  return rgbOut;
}

std::optional<CSimSecret> SimChannelDecrypt(std::uint8_t byAlgId, ByteSpan rgbKey, ByteSpan rgbIn) {
  const unsigned nBlock = SimCipherBlockLength(byAlgId);
  if (nBlock == 0 || rgbKey.size() < SimCipherKeyLength(byAlgId) || rgbIn.empty() || rgbIn.size() % nBlock != 0) {
    return std::nullopt;
  }
  CSecureBuffer out(rgbIn.size());
  unsigned cbOut = 0;
  if (CSymKeyHandle::Decrypt(byAlgId, rgbKey.data(), rgbIn.data(), static_cast<unsigned>(rgbIn.size()), out.data(),
                             &cbOut) != S_OK ||
      cbOut > rgbIn.size()) {
    return std::nullopt;
  }
  return CSimSecret(ByteSpan(out.data(), cbOut));
}

// The facade pads at its final step, so whole blocks go through its update
// alone; decryption holds the last block back until more input comes, which
// one throw-away block provides.
std::optional<CSimSecret> SimBlockCipher(std::uint8_t byAlgId, bool fEncrypt, bool fEcb, ByteSpan rgbKey,
                                         ByteSpan rgbIv, ByteSpan rgbIn) {
  const unsigned nBlock = SimCipherBlockLength(byAlgId);
  if (nBlock == 0 || rgbKey.size() < SimCipherKeyLength(byAlgId) || rgbIn.size() % nBlock != 0 ||
      (!rgbIv.empty() && rgbIv.size() != nBlock)) {
    return std::nullopt;
  }
  if (rgbIn.empty()) {
    return CSimSecret();
  }
  SYMKEY_CTX* pRaw = nullptr;
  const BYTE byMode = fEcb ? ZI_MODE_ECB : ZI_MODE_CBC;
  const BYTE* pbyIv = rgbIv.empty() ? nullptr : rgbIv.data();
  const HRESULT hr = fEncrypt ? SoftCrypto::SymEncryptInit(&pRaw, byAlgId, byMode, rgbKey.data(), pbyIv)
                             : SoftCrypto::SymDecryptInit(&pRaw, byAlgId, byMode, rgbKey.data(), pbyIv);
  if (hr != S_OK) {
    return std::nullopt;
  }
  std::unique_ptr<SYMKEY_CTX, decltype(&SoftCrypto::SymKeyFree)> ctx(pRaw, &SoftCrypto::SymKeyFree);
  CSecureBuffer out(rgbIn.size() + 2 * nBlock);
  unsigned cbFirst = 0;
  if (SoftCrypto::SymKeyUpdate(ctx.get(), rgbIn.data(), static_cast<unsigned>(rgbIn.size()), out.data(), &cbFirst) !=
      S_OK) {
    return std::nullopt;
  }
  unsigned cbTotal = cbFirst;
  if (!fEncrypt) {
    const std::array<std::uint8_t, 16> rgbFlush{};
    unsigned cbMore = 0;
    if (SoftCrypto::SymKeyUpdate(ctx.get(), rgbFlush.data(), nBlock, out.data() + cbFirst, &cbMore) != S_OK) {
      return std::nullopt;
    }
    cbTotal += cbMore;
  }
  if (cbTotal != rgbIn.size()) {
    return std::nullopt;
  }
  return CSimSecret(ByteSpan(out.data(), cbTotal));
}

std::optional<Bytes> SimDigest(std::uint8_t byHashId, ByteSpan rgbIn) {
  Bytes rgb(ZI_MAX_DIGEST_LEN);
  unsigned cb = 0;
  static const std::uint8_t s_byEmpty = 0;
  if (SoftCrypto::Hash_Digest(byHashId, rgbIn.empty() ? &s_byEmpty : rgbIn.data(), static_cast<unsigned>(rgbIn.size()),
                              rgb.data(), &cb) != S_OK) {
    return std::nullopt;
  }
  rgb.resize(cb);
  return rgb;
}

Bytes SimMd5(ByteSpan rgbIn) { return SimDigest(ZI_ALG_MD5, rgbIn).value_or(Bytes(16, 0)); }

Bytes SimSm3(ByteSpan rgbIn) {
  Bytes rgb(SM3_DIGEST_LEN);
  SM3Digest(rgbIn.data(), rgbIn.size(), rgb.data());
  return rgb;
}

std::optional<Bytes> SimDigestInfoPrefix(std::uint8_t byHashId) {
  switch (byHashId) {
    case ZI_ALG_MD5:
      return Bytes{0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04,
                   0x10};
    case ZI_ALG_SHA1:
      return Bytes{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    case ZI_ALG_SHA256:
      return Bytes{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case ZI_ALG_SHA512:
      return Bytes{0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                   0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    case ZI_ALG_SHA1_MD5:
    case ZI_ALG_SM3:
      return Bytes{};
    default:
      return std::nullopt;
  }
}

std::optional<Bytes> SimPkcs1SignBlock(ByteSpan rgbT, std::size_t k) {
  if (rgbT.size() + 11 > k) {
    return std::nullopt;
  }
  Bytes rgb(k, 0xFF);
  rgb[0] = 0x00;
  rgb[1] = 0x01;
  rgb[k - rgbT.size() - 1] = 0x00;
  std::copy(rgbT.begin(), rgbT.end(), rgb.end() - static_cast<std::ptrdiff_t>(rgbT.size()));
  return rgb;
}

std::optional<CSimSecret> SimPkcs1UnwrapEncryptionBlock(ByteSpan rgbBlock) {
  if (rgbBlock.size() < 11 || rgbBlock[0] != 0x00 || rgbBlock[1] != 0x02) {
    return std::nullopt;
  }
  std::size_t i = 2;
  while (i < rgbBlock.size() && rgbBlock[i] != 0x00) {
    ++i;
  }
  // At least eight bytes of non-zero filler, then the zero separator.
  if (i == rgbBlock.size() || i < 10) {
    return std::nullopt;
  }
  return CSimSecret(rgbBlock.subspan(i + 1));
}

// ---------------------------------------------------------------- RSA

std::optional<CSimRsaKey> CSimRsaKey::Generate(unsigned nBits, std::uint32_t dwExponent) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BnPtr e(BN_new());
  if (!ctx || !e || EVP_PKEY_keygen_init(ctx.get()) != 1 || BN_set_word(e.get(), dwExponent) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(nBits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1) {
    return std::nullopt;
  }
  EVP_PKEY* pRaw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &pRaw) != 1) {
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(pRaw);
  BIGNUM* pN = nullptr;
  BIGNUM* pE = nullptr;
  BIGNUM* pD = nullptr;
  EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &pN);
  EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &pE);
  EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_D, &pD);
  BnPtr n(pN), eOut(pE), d(pD);
  if (!n || !eOut || !d) {
    return std::nullopt;
  }
  const std::size_t k = (nBits + 7) / 8;
  const auto rgbN = FromBn(n.get(), k);
  const auto rgbE = FromBn(eOut.get(), static_cast<std::size_t>(BN_num_bytes(eOut.get())));
  auto rgbD = FromBn(d.get(), k);
  if (!rgbN || !rgbE || !rgbD) {
    return std::nullopt;
  }
  CSimRsaKey key;
  key.m_rgbN = *rgbN;
  key.m_rgbE = *rgbE;
  key.m_d.Assign(*rgbD);
  OPENSSL_cleanse(rgbD->data(), rgbD->size());
  return key;
}

std::optional<CSimRsaKey> CSimRsaKey::FromComponents(ByteSpan rgbN, ByteSpan rgbE, ByteSpan rgbD) {
  BnPtr n = ToBn(rgbN), e = ToBn(rgbE), d = ToBn(rgbD);
  if (!n || !e || !d || BN_num_bits(n.get()) < 512 || BN_is_zero(e.get()) || BN_is_zero(d.get()) ||
      BN_cmp(d.get(), n.get()) >= 0) {
    return std::nullopt;
  }
  const std::size_t k = static_cast<std::size_t>(BN_num_bytes(n.get()));
  CSimRsaKey key;
  key.m_rgbN = *FromBn(n.get(), k);
  key.m_rgbE = *FromBn(e.get(), static_cast<std::size_t>(BN_num_bytes(e.get())));
  key.m_d.Assign(*FromBn(d.get(), k));
  // (x^e)^d must give x back, or the pieces do not form one key.
  Bytes rgbProbe(k, 0x5A);
  rgbProbe[0] = 0x01;
  const auto rgbCipher = key.PublicRaw(rgbProbe);
  if (!rgbCipher) {
    return std::nullopt;
  }
  const auto plain = key.PrivateRaw(*rgbCipher);
  if (!plain || !SimEqualConstTime(plain->Span(), rgbProbe)) {
    return std::nullopt;
  }
  return key;
}

std::optional<CSimRsaKey> CSimRsaKey::FromHex(const char* pszN, const char* pszE, const char* pszD) {
  const auto n = FromHexString(pszN);
  const auto e = FromHexString(pszE);
  const auto d = FromHexString(pszD);
  if (!n || !e || !d) {
    return std::nullopt;
  }
  return FromComponents(n->Span(), e->Span(), d->Span());
}

Bytes CSimRsaKey::Exponent4() const {
  Bytes rgb(4, 0);
  const std::size_t cb = std::min<std::size_t>(4, m_rgbE.size());
  std::copy(m_rgbE.end() - static_cast<std::ptrdiff_t>(cb), m_rgbE.end(), rgb.end() - static_cast<std::ptrdiff_t>(cb));
  return rgb;
}

Bytes CSimRsaKey::PublicBlob() const {
  Bytes rgb = m_rgbN;
  const Bytes rgbE = Exponent4();
  rgb.insert(rgb.end(), rgbE.begin(), rgbE.end());
  return rgb;
}

ZI_RSA_PUBLIC_KEY CSimRsaKey::PublicRecord() const {
  ZI_RSA_PUBLIC_KEY record{};
  std::copy(m_rgbN.begin(), m_rgbN.end(), record.Modulus);
  record.ModulusLen = static_cast<DWORD>(m_rgbN.size());
  const Bytes rgbE = Exponent4();
  std::copy(rgbE.begin(), rgbE.end(), record.PublicExponent);
  record.PublicExponentLen = 4;
  return record;
}

std::optional<CSimSecret> CSimRsaKey::PrivateRaw(ByteSpan rgbIn) const {
  if (rgbIn.size() != m_rgbN.size() || m_d.empty()) {
    return std::nullopt;
  }
  BnPtr x = ToBn(rgbIn), n = ToBn(m_rgbN), d = ToBn(m_d.Span()), r(BN_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!x || !n || !d || !r || !ctx || BN_cmp(x.get(), n.get()) >= 0) {
    return std::nullopt;
  }
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp_mont_consttime(r.get(), x.get(), d.get(), n.get(), ctx.get(), nullptr) != 1) {
    return std::nullopt;
  }
  auto rgb = FromBn(r.get(), m_rgbN.size());
  if (!rgb) {
    return std::nullopt;
  }
  CSimSecret out(*rgb);
  OPENSSL_cleanse(rgb->data(), rgb->size());
  return out;
}

std::optional<Bytes> CSimRsaKey::PublicRaw(ByteSpan rgbIn) const {
  BnPtr x = ToBn(rgbIn), n = ToBn(m_rgbN), e = ToBn(m_rgbE), r(BN_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!x || !n || !e || !r || !ctx || BN_cmp(x.get(), n.get()) >= 0 ||
      BN_mod_exp(r.get(), x.get(), e.get(), n.get(), ctx.get()) != 1) {
    return std::nullopt;
  }
  return FromBn(r.get(), m_rgbN.size());
}

std::optional<Bytes> CSimRsaKey::SignDigest(std::uint8_t byHashId, ByteSpan rgbDigest) const {
  const auto prefix = SimDigestInfoPrefix(byHashId);
  if (!prefix) {
    return std::nullopt;
  }
  Bytes rgbT = *prefix;
  rgbT.insert(rgbT.end(), rgbDigest.begin(), rgbDigest.end());
  const auto block = SimPkcs1SignBlock(rgbT, m_rgbN.size());
  if (!block) {
    return std::nullopt;
  }
  const auto sig = PrivateRaw(*block);
  if (!sig) {
    return std::nullopt;
  }
  return Bytes(sig->Span().begin(), sig->Span().end());
}

std::optional<CSimSecret> CSimRsaKey::Decrypt(ByteSpan rgbCipher) const {
  const auto block = PrivateRaw(rgbCipher);
  if (!block) {
    return std::nullopt;
  }
  return SimPkcs1UnwrapEncryptionBlock(block->Span());
}

// ---------------------------------------------------------------- SM2

std::optional<CSimSm2Key> CSimSm2Key::Generate() {
  CWipedArray<32> rgbD;
  CSimSm2Key key;
  if (_SM2_generate_keypair(rgbD.data(), key.m_rgbX.data(), key.m_rgbY.data()) != 1) {
    return std::nullopt;
  }
  key.m_d.Assign(rgbD);
  return key;
}

namespace {

// [k]P on the recommended curve, P the generator when no point is given.
std::optional<std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>>> Sm2Multiply(
    ByteSpan rgbScalar, ByteSpan rgbPoint = {}) {
  SM2_CURVE_BYTES curve;
  if (!SM2_GetCurveBytes(ZI_SM2_CURVE_RECOMMENDED, &curve) || (!rgbPoint.empty() && rgbPoint.size() != 64)) {
    return std::nullopt;
  }
  BnPtr k = ToBn(rgbScalar), p = ToBn(ByteSpan(curve.p, 32)), a = ToBn(ByteSpan(curve.a, 32));
  BnPtr b = ToBn(ByteSpan(curve.b, 32)), gx = ToBn(ByteSpan(curve.Gx, 32)), gy = ToBn(ByteSpan(curve.Gy, 32));
  BnPtr order = ToBn(ByteSpan(curve.n, 32)), x(BN_new()), y(BN_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!k || !p || !a || !b || !gx || !gy || !order || !x || !y || !ctx) {
    return std::nullopt;
  }
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()), &EC_GROUP_free);
  if (!group) {
    return std::nullopt;
  }
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> g(EC_POINT_new(group.get()), &EC_POINT_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> base(EC_POINT_new(group.get()), &EC_POINT_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), &EC_POINT_free);
  if (!g || !base || !q || EC_POINT_set_affine_coordinates(group.get(), g.get(), gx.get(), gy.get(), ctx.get()) != 1 ||
      EC_GROUP_set_generator(group.get(), g.get(), order.get(), BN_value_one()) != 1) {
    return std::nullopt;
  }
  if (!rgbPoint.empty()) {
    BnPtr px = ToBn(rgbPoint.first(32)), py = ToBn(rgbPoint.subspan(32));
    if (!px || !py || EC_POINT_set_affine_coordinates(group.get(), base.get(), px.get(), py.get(), ctx.get()) != 1 ||
        EC_POINT_is_on_curve(group.get(), base.get(), ctx.get()) != 1) {
      return std::nullopt;
    }
  } else if (EC_POINT_copy(base.get(), g.get()) != 1) {
    return std::nullopt;
  }
  if (EC_POINT_mul(group.get(), q.get(), nullptr, base.get(), k.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group.get(), q.get()) == 1 ||
      EC_POINT_get_affine_coordinates(group.get(), q.get(), x.get(), y.get(), ctx.get()) != 1) {
    return std::nullopt;
  }
  std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> point;
  if (BN_bn2binpad(x.get(), point.first.data(), 32) != 32 || BN_bn2binpad(y.get(), point.second.data(), 32) != 32) {
    return std::nullopt;
  }
  return point;
}

}  // namespace

std::optional<CSimSm2Key> CSimSm2Key::FromPrivate(ByteSpan rgbD) {
  SM2_CURVE_BYTES curve;
  if (rgbD.size() != 32 || !SM2_GetCurveBytes(ZI_SM2_CURVE_RECOMMENDED, &curve)) {
    return std::nullopt;
  }
  // d in [1, n-2]: the signature needs 1 + d to be invertible.
  BnPtr d = ToBn(rgbD), nMinus1 = ToBn(ByteSpan(curve.n, 32));
  if (!d || !nMinus1 || BN_is_zero(d.get()) || !BN_sub_word(nMinus1.get(), 1) || BN_cmp(d.get(), nMinus1.get()) >= 0) {
    return std::nullopt;
  }
  const auto point = Sm2Multiply(rgbD);
  if (!point) {
    return std::nullopt;
  }
  CSimSm2Key key;
  key.m_rgbX = point->first;
  key.m_rgbY = point->second;
  key.m_d.Assign(rgbD);
  return key;
}

std::optional<CSimSecret> CSimSm2Key::Agree(ByteSpan rgbPeerPublic) const {
  const auto point = Sm2Multiply(m_d.Span(), rgbPeerPublic);
  if (!point) {
    return std::nullopt;
  }
  CWipedArray<64> rgbShared;
  std::copy(point->first.begin(), point->first.end(), rgbShared.begin());
  std::copy(point->second.begin(), point->second.end(), rgbShared.begin() + 32);
  CWipedArray<16> rgbKey;
  if (_SM2_KDF(rgbKey.data(), rgbShared.data(), 128) != 1) {
    return std::nullopt;
  }
  return CSimSecret(rgbKey);
}

std::optional<CSimSm2Key> CSimSm2Key::FromHex(const char* pszD) {
  const auto d = FromHexString(pszD);
  if (!d) {
    return std::nullopt;
  }
  return FromPrivate(d->Span());
}

Bytes CSimSm2Key::PublicBlob() const {
  Bytes rgb(m_rgbX.begin(), m_rgbX.end());
  rgb.insert(rgb.end(), m_rgbY.begin(), m_rgbY.end());
  return rgb;
}

std::optional<Bytes> CSimSm2Key::ZValue(ByteSpan rgbUserId) const {
  SM2_CURVE_BYTES curve;
  if (rgbUserId.size() > 8191 || !SM2_GetCurveBytes(ZI_SM2_CURVE_RECOMMENDED, &curve)) {
    return std::nullopt;
  }
  const unsigned nBits = static_cast<unsigned>(rgbUserId.size()) * 8;
  SM3_CTX ctx;
  SM3Init(&ctx);
  const std::uint8_t rgbEntl[2] = {static_cast<std::uint8_t>(nBits >> 8), static_cast<std::uint8_t>(nBits)};
  SM3Update(&ctx, rgbEntl, 2);
  SM3Update(&ctx, rgbUserId.data(), rgbUserId.size());
  SM3Update(&ctx, curve.a, 32);
  SM3Update(&ctx, curve.b, 32);
  SM3Update(&ctx, curve.Gx, 32);
  SM3Update(&ctx, curve.Gy, 32);
  SM3Update(&ctx, m_rgbX.data(), 32);
  SM3Update(&ctx, m_rgbY.data(), 32);
  Bytes rgbZ(32);
  SM3Final(&ctx, rgbZ.data());
  return rgbZ;
}

std::optional<Bytes> CSimSm2Key::SignDigest(ByteSpan rgbE) const {
  if (rgbE.size() != 32 || m_d.empty()) {
    return std::nullopt;
  }
  BnPtr e = ToBn(rgbE), d = ToBn(m_d.Span());
  if (!e || !d) {
    return std::nullopt;
  }
  std::unique_ptr<ECDSA_SIG, SigFree> sig(_SM2_sign(e.get(), d.get()));
  if (!sig) {
    return std::nullopt;
  }
  Bytes rgb(64);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rgb.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rgb.data() + 32, 32) != 32) {
    return std::nullopt;
  }
  return rgb;
}

std::optional<Bytes> CSimSm2Key::SignMessage(ByteSpan rgbUserId, ByteSpan rgbMessage) const {
  const auto z = ZValue(rgbUserId);
  if (!z) {
    return std::nullopt;
  }
  Bytes rgbAll = *z;
  rgbAll.insert(rgbAll.end(), rgbMessage.begin(), rgbMessage.end());
  return SignDigest(SimSm3(rgbAll));
}

std::optional<CSimSecret> CSimSm2Key::Decrypt(ByteSpan rgbCipher) const {
  if (rgbCipher.size() <= SM2_CIPHER_OVERHEAD || m_d.empty()) {
    return std::nullopt;
  }
  BnPtr d = ToBn(m_d.Span());
  CSecureBuffer plain(rgbCipher.size() - SM2_CIPHER_OVERHEAD);
  if (!d || _SM2_decrypt(rgbCipher.data(), static_cast<unsigned>(rgbCipher.size()), d.get(), plain.data()) != 1) {
    return std::nullopt;
  }
  return CSimSecret(plain.span());
}

std::optional<Bytes> SimSm2Encrypt(ByteSpan rgbPublic, ByteSpan rgbPlain) {
  if (rgbPublic.size() != 64 || rgbPlain.empty()) {
    return std::nullopt;
  }
  Bytes rgbOut(rgbPlain.size() + SM2_CIPHER_OVERHEAD);
  unsigned cbOut = static_cast<unsigned>(rgbOut.size());
  if (SoftCrypto::SM2_Encrypt(rgbPublic.data(), rgbPlain.data(), static_cast<unsigned>(rgbPlain.size()),
                              rgbOut.data(), &cbOut) != S_OK) {
    return std::nullopt;
  }
  rgbOut.resize(cbOut);
  return rgbOut;
}

bool SimSm2VerifyMessage(ByteSpan rgbPublic, ByteSpan rgbMessage, ByteSpan rgbSignature) {
  static const std::uint8_t s_byEmpty = 0;
  return rgbPublic.size() == 64 && rgbSignature.size() == 64 &&
         SoftCrypto::SM2_Verify(rgbPublic.data(), rgbMessage.empty() ? &s_byEmpty : rgbMessage.data(),
                                static_cast<unsigned>(rgbMessage.size()), rgbSignature.data(), 64) == S_OK;
}

ByteSpan SimSm2DefaultUserId() { return ByteSpan(SM2_DEFAULT_USER_ID, 16); }

}  // namespace zimo::sim
