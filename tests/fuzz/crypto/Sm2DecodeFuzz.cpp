// Fuzz target: the decoders and checks that SM2 ciphertexts and signatures
// from outside pass through. The first byte picks the path, the rest is the
// input. Every path must end in a clean result: no crash, no hang, no
// out-of-bounds access, and a ciphertext must never decrypt to anything but
// what was encrypted.
#include <zimo/SoftCrypto.h>
#include <zimo/ZiSm2.h>

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A fixed key pair (the private key of the standard's worked example) so a
// crash reproduces from its input alone.
struct FixedKey {
  BYTE pair[96];
  BIGNUM* d = nullptr;
  FixedKey() {
    static const BYTE kD[32] = {0x39, 0x45, 0x20, 0x8F, 0x7B, 0x21, 0x44, 0xB1, 0x3F, 0x36, 0xE3,
                                0x8A, 0xC6, 0xD3, 0x9F, 0x95, 0x88, 0x93, 0x93, 0x69, 0x28, 0x60,
                                0xB5, 0x1A, 0x42, 0xFB, 0x81, 0xEF, 0x4D, 0xF7, 0xC5, 0xB8};
    d = BN_bin2bn(kD, 32, nullptr);
    std::memcpy(pair + 64, kD, 32);
    // The public point [d]G on a group built from the curve's constants.
    SM2_CURVE_BYTES c;
    SM2_GetCurveBytes(ZI_SM2_CURVE_RECOMMENDED, &c);
    BN_CTX* ctx = BN_CTX_new();
    EC_GROUP* g = nullptr;
    BIGNUM *p = BN_bin2bn(c.p, 32, nullptr), *a = BN_bin2bn(c.a, 32, nullptr), *b = BN_bin2bn(c.b, 32, nullptr);
    BIGNUM *gx = BN_bin2bn(c.Gx, 32, nullptr), *gy = BN_bin2bn(c.Gy, 32, nullptr), *n = BN_bin2bn(c.n, 32, nullptr);
    g = EC_GROUP_new_curve_GFp(p, a, b, ctx);
    EC_POINT* gen = EC_POINT_new(g);
    EC_POINT_set_affine_coordinates(g, gen, gx, gy, ctx);
    EC_GROUP_set_generator(g, gen, n, BN_value_one());
    EC_POINT* pub = EC_POINT_new(g);
    EC_POINT_mul(g, pub, d, nullptr, nullptr, ctx);
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(g, pub, x, y, ctx);
    BN_bn2binpad(x, pair, 32);
    BN_bn2binpad(y, pair + 32, 32);
    for (BIGNUM* v : {p, a, b, gx, gy, n, x, y}) BN_free(v);
    EC_POINT_free(gen);
    EC_POINT_free(pub);
    EC_GROUP_free(g);
    BN_CTX_free(ctx);
  }
};

const FixedKey& Key() {
  static const FixedKey k;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) {
    return 0;
  }
  const FixedKey& key = Key();
  const BYTE mode = data[0] % 5;
  const BYTE* in = data + 1;
  const unsigned n = static_cast<unsigned>(size - 1);
  std::vector<BYTE> out(n + 128);
  switch (mode) {
    case 0: {  // DER SM2Cipher through the key-record decryption
      unsigned len = static_cast<unsigned>(out.size());
      if (SM2_EcDecrypt(ZI_SM2_CURVE_RECOMMENDED, key.pair, in, n, out.data(), &len) == 1 && len > n) {
        std::abort();
      }
      break;
    }
    case 1: {  // DER signature over a fixed digest
      const BYTE tbs[32] = {1, 2, 3};
      SM2_EcVerify(ZI_SM2_CURVE_RECOMMENDED, key.pair, tbs, sizeof(tbs), in, n);
      BYTE rs[64];
      SM2Signature_FromDer(in, n, rs);
      break;
    }
    case 2: {  // raw 04 || x || y || C2 || C3
      _SM2_decrypt(in, n, key.d, out.data());
      break;
    }
    case 3: {  // DER to raw and back: a decoded form re-encodes within bounds
      unsigned rawLen = static_cast<unsigned>(out.size());
      if (SM2Cipher_ToRaw(in, n, out.data(), &rawLen) == 1) {
        std::vector<BYTE> der(rawLen + 16);
        unsigned derLen = static_cast<unsigned>(der.size());
        if (SM2Cipher_FromRaw(out.data(), rawLen, der.data(), &derLen) != 1) {
          std::abort();
        }
      }
      break;
    }
    default: {  // raw r || s and a public key from the input
      if (n >= 64 + 64 + 32) {
        SoftCrypto::SM2_Verify(in, in + 64 + 64, in + 64, 64u);
        _SM2_PointOnCurve(in, in + 32);
      } else if (n >= 64) {
        SoftCrypto::SM2_Verify(key.pair, in, n, in, 64u);
      }
      break;
    }
  }
  return 0;
}
