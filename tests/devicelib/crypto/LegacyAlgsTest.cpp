/*
 * Checks DES, triple DES, RC4, streamed digests and raw RSA against fixed vectors and against
 * OpenSSL's own results. The DES tests go mostly through one runner that sets up a context, feeds
 * the input whole or in pieces and finishes it, so a case differs only in its key setup function,
 * mode and split. Output of the code under test is compared with the EVP helpers, or decrypted
 * again and compared with the plaintext. The RC4 and digest tests drive init, update and final
 * directly, and the RSA tests generate a fresh key each time.
 */
#include <zimo/ZiDefs.h>

#include "LegacyAlgs.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <memory>

#include "CryptoTestUtil.h"

namespace {

using KeySetup = int (*)(DES3_CTX*, std::uint32_t, const BYTE*, std::uint32_t, const BYTE*);

// Runs a whole buffer through a DES-family context: update, then final.
Bytes DesRun(KeySetup setup, std::uint32_t dir, const Bytes& key, std::uint32_t mode, const Bytes& iv,
             const Bytes& in, bool* pOk = nullptr, const std::vector<std::size_t>& pieces = {}) {
  // The context lives on the stack for one run, so nothing carries over from one call to the next.
  DES3_CTX ctx;
  // An empty IV reaches the setup function as a null pointer, which is how the ECB cases and the
  // CBC cases without an IV call it.
  EXPECT_EQ(setup(&ctx, dir, key.data(), mode, iv.empty() ? nullptr : iv.data()), 1);
  // The setup function also selects the update and final pair: deskey goes with desupdate and
  // desfinal, while des2key and des3key share the des3 pair.
  const bool single = setup == &deskey;
  // Two blocks beyond the input leave room for the padding block that encryption adds.
  Bytes out(in.size() + 16);
  std::size_t at = 0, written = 0;
  // Input and output advance separately, since an update may hold bytes back and return fewer than
  // it was given.
  auto feed = [&](std::size_t n) {
    unsigned got = 0;
    const int ok = single ? desupdate(&ctx, in.data() + at, static_cast<unsigned>(n), out.data() + written, &got)
                          : des3update(&ctx, in.data() + at, static_cast<unsigned>(n), out.data() + written, &got);
    EXPECT_EQ(ok, 1);
    at += n;
    written += got;
  };
  for (std::size_t n : pieces) {
    // A piece that would run past the input is skipped, so the same split list works for short
    // inputs too.
    if (at + n <= in.size()) feed(n);
  }
  // Feeds whatever the pieces left over. With empty input, or when the pieces used it all up, this
  // is an update of zero bytes, which must also succeed.
  feed(in.size() - at);
  unsigned got = 0;
  const int ok = single ? desfinal(&ctx, out.data() + written, &got) : des3final(&ctx, out.data() + written, &got);
  // A failed final is reported through pOk and is not a test failure here, because some tests
  // expect it. Callers that pass no pOk see only the shorter output.
  if (pOk != nullptr) *pOk = ok == 1;
  // When final fails its bytes are not counted, and the result holds just what the updates wrote.
  out.resize(written + (ok == 1 ? got : 0));
  return out;
}

// One known answer. The hex fields are decoded by FromHex, and mode is 1 for ECB and 2 for CBC.
struct DesKat {
  const char* name;
  KeySetup setup;
  std::uint32_t mode;
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;  // without the padding block
};

// DES vectors from destest and FIPS PUB 81; the triple-DES CBC vector from
// destest (all as in OpenSSL's evpciph test data).
const DesKat kDesKats[] = {
    {"DES-ECB zero", &deskey, 1, "0000000000000000", "", "0000000000000000", "8cfea8d96f823e1f"},
    {"DES-ECB ones", &deskey, 1, "ffffffffffffffff", "", "ffffffffffffffff", "73a52c3eeccc17a8"},
    {"DES-ECB 3000", &deskey, 1, "3000000000000000", "", "1000000000000001", "9535776b0354416a"},
    {"DES-ECB 0123", &deskey, 1, "0123456789abcdef", "", "1111111111111111", "17668dfc7292532d"},
    {"DES-ECB fedc", &deskey, 1, "fedcba9876543210", "", "0123456789abcdef", "edaaf3af3b677032"},
    {"DES-CBC FIPS 81", &deskey, 2, "0123456789abcdef", "1234567890abcdef", "4e0cc1c04a23d746", "e5dd25c78d168577"},
    {"DES-EDE3-CBC", &des3key, 2, "0123456789abcdeff1e0d3c2b5a49786fedcba9876543210", "fedcba9876543210",
     "37363534333231204e0cc1c04a23d74668652074696d6520666f722000000000",
     "3fe301c962ac01d02213763c1cbd4cdc799657c064ecf5d41c673812cfde9675"},
};

TEST(Des, KnownAnswers) {
  for (const auto& k : kDesKats) {
    const Bytes plain = FromHex(k.plain), want = FromHex(k.cipher);
    const Bytes got = DesRun(k.setup, DES_DIR_ENCRYPT, FromHex(k.key), k.mode, FromHex(k.iv), plain);
    ASSERT_EQ(got.size(), plain.size() + 8) << k.name;  // a whole padding block follows
    // Compares only the leading blocks, as the vector does not cover the padding block. Eight
    // bytes of plaintext give 16 bytes here, of which the first 8 are checked.
    EXPECT_EQ(ToHex(Bytes(got.begin(), got.begin() + static_cast<long>(want.size()))), k.cipher) << k.name;
    bool ok = false;
    // Decrypts the full output including its padding block, so final can strip the padding and
    // give back exactly the plaintext.
    EXPECT_EQ(DesRun(k.setup, DES_DIR_DECRYPT, FromHex(k.key), k.mode, FromHex(k.iv), got, &ok), plain) << k.name;
    EXPECT_TRUE(ok) << k.name;
  }
}

// Ties an OpenSSL cipher name to the matching setup function, key length in bytes and mode. The
// name and the other fields must describe the same cipher, or the comparison means nothing.
struct TripleCase {
  const char* cipher;
  KeySetup setup;
  std::size_t keyLen;
  std::uint32_t mode;
};
const TripleCase kTriples[] = {
    {"DES-EDE-ECB", &des2key, 16, 1},
    {"DES-EDE-CBC", &des2key, 16, 2},
    {"DES-EDE3-ECB", &des3key, 24, 1},
    {"DES-EDE3-CBC", &des3key, 24, 2},
};

// Both sides pad, so whole outputs are compared: 7 bytes become 8, 8 become 16 and 100 become 104.
TEST(Des, TripleDesMatchesOpenSslForEveryLength) {
  const Bytes iv = Pattern(8, 77);
  for (const auto& t : kTriples) {
    const Bytes key = Pattern(t.keyLen, 5);
    // The lengths lie at zero and just below, on and just above block boundaries, with one longer
    // run.
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 100u}) {
      const Bytes plain = Pattern(n, static_cast<std::uint32_t>(n + 3));
      const Bytes useIv = t.mode == 1 ? Bytes{} : iv;
      const Bytes want = EvpCipher(t.cipher, true, key, useIv, plain);
      EXPECT_EQ(ToHex(DesRun(t.setup, DES_DIR_ENCRYPT, key, t.mode, useIv, plain)), ToHex(want))
          << t.cipher << " length " << n;
      bool ok = false;
      // Decrypts OpenSSL's ciphertext, not our own, so an error that cancels itself out in a round
      // trip would still show.
      EXPECT_EQ(DesRun(t.setup, DES_DIR_DECRYPT, key, t.mode, useIv, want, &ok), plain) << t.cipher << " " << n;
      EXPECT_TRUE(ok);
    }
  }
}

// EDE with equal keys collapses to one DES operation, in both directions.
TEST(Des, EqualKeysCollapseToSingleDes) {
  // With K1 = K2 = K3 the middle decryption undoes the first encryption, and one DES encryption
  // remains.
  const Bytes k1 = FromHex("0123456789abcdef");
  Bytes two = k1, three = k1;
  two.insert(two.end(), k1.begin(), k1.end());
  // Appending the doubled key to k1 gives three copies, 24 bytes.
  three.insert(three.end(), two.begin(), two.end());
  const Bytes plain = Pattern(40, 9);
  for (std::uint32_t mode : {1u, 2u}) {
    const Bytes single = DesRun(&deskey, DES_DIR_ENCRYPT, k1, mode, {}, plain);
    EXPECT_EQ(DesRun(&des2key, DES_DIR_ENCRYPT, two, mode, {}, plain), single) << "mode " << mode;
    EXPECT_EQ(DesRun(&des3key, DES_DIR_ENCRYPT, three, mode, {}, plain), single) << "mode " << mode;
    EXPECT_EQ(DesRun(&des2key, DES_DIR_DECRYPT, two, mode, {}, single), plain);
    EXPECT_EQ(DesRun(&des3key, DES_DIR_DECRYPT, three, mode, {}, single), plain);
  }
}

TEST(Des, StreamingAndHoldBack) {
  // 61 bytes are not a multiple of 8, so encryption adds 3 padding bytes and whole is 64 bytes
  // long.
  const Bytes key = Pattern(24, 1), plain = Pattern(61, 2);
  const Bytes whole = DesRun(&des3key, DES_DIR_ENCRYPT, key, 2, {}, plain);
  // The splits cover an empty update, a block completed by a second piece, whole blocks and a mix.
  // In {3, 5, 8, 0, 9} the pieces take 25 bytes and the runner feeds the rest in one go.
  for (const auto& split : std::vector<std::vector<std::size_t>>{{0}, {1}, {8}, {7, 1}, {3, 5, 8, 0, 9}, {16, 16}}) {
    EXPECT_EQ(DesRun(&des3key, DES_DIR_ENCRYPT, key, 2, {}, plain, nullptr, split), whole);
    EXPECT_EQ(DesRun(&des3key, DES_DIR_DECRYPT, key, 2, {}, whole, nullptr, split), plain);
    EXPECT_EQ(DesRun(&deskey, DES_DIR_DECRYPT, key, 2, {}, DesRun(&deskey, DES_DIR_ENCRYPT, key, 2, {}, plain),
                     nullptr, split),
              plain);
  }
  // Decrypting 16 bytes in one update yields 8 and holds 8 back.
  DES3_CTX ctx;
  // Uses the context directly instead of the runner, because the count after a single update and
  // the buffered bytes must be visible.
  des3key(&ctx, DES_DIR_DECRYPT, key.data(), 2, nullptr);
  Bytes out(32);
  unsigned n = 0;
  ASSERT_EQ(des3update(&ctx, whole.data(), 16, out.data(), &n), 1);
  // The last full block has to wait: only final knows that no more input follows and that this
  // block carries the padding.
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(ctx.nBuffered, 8u);
}

TEST(Des, EmptyStreamIsOnePaddingBlock) {
  const Bytes key = Pattern(16, 4);
  const Bytes got = DesRun(&des2key, DES_DIR_ENCRYPT, key, 1, {}, {});
  // The expected block is eight bytes of 0x08 encrypted with OpenSSL's padding turned off, which
  // is what padding an empty message produces.
  EXPECT_EQ(ToHex(got), ToHex(EvpCipher("DES-EDE-ECB", true, key, {}, FromHex("0808080808080808"), false)));
}

TEST(Des, PartialOrBadFinalBlockFails) {
  const Bytes key = Pattern(24, 6);
  const Bytes cipher = DesRun(&des3key, DES_DIR_ENCRYPT, key, 2, {}, Pattern(20, 1));
  bool ok = true;
  // 20 bytes encrypt to 24. Dropping one leaves 23, so final meets an incomplete block.
  DesRun(&des3key, DES_DIR_DECRYPT, key, 2, {}, Bytes(cipher.begin(), cipher.end() - 1), &ok);
  EXPECT_FALSE(ok);
  // A last block whose plaintext ends in 0x09 (more than a block of padding).
  const Bytes raw = EvpCipher("DES-EDE3-ECB", true, key, {}, FromHex("0102030405060709"), false);
  // Padding was off when raw was made, so its final plaintext byte stays 0x09. Valid padding for
  // 8-byte blocks runs from 1 to 8.
  DesRun(&des3key, DES_DIR_DECRYPT, key, 1, {}, raw, &ok);
  EXPECT_FALSE(ok);
}

// ---------------------------------------------------------------- RC4

TEST(Rc4, KnownAnswers) {
  struct Row {
    const char* key;
    const char* plain;
    const char* cipher;
  } rows[] = {
      // RFC 6229, 128-bit keys, offset 0
      {"0102030405060708090a0b0c0d0e0f10", "00000000000000000000000000000000", "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"ebb46227c6cc8b37641910833222772a", "00000000000000000000000000000000", "720c94b63edf44e131d950ca211a5a30"},
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef", "75b7878099e0c596"},
      {"ef012345ef012345ef012345ef012345", "0000000000000000000000000000000000000000",
       "d6a141a7ec3c38dfbd615a1162e1c7ba36b67858"},
  };
  for (const auto& r : rows) {
    RC4_STATE st;
    ASSERT_EQ(rc4key(&st, FromHex(r.key).data()), 1);
    const Bytes plain = FromHex(r.plain);
    Bytes out(plain.size());
    unsigned n = 0;
    // In two pieces: the key stream continues across updates.
    const unsigned half = static_cast<unsigned>(plain.size() / 2);
    // Both updates write into one buffer. Had the key stream restarted at the second piece, the
    // second half would differ from the vector.
    ASSERT_EQ(rc4update(&st, plain.data(), half, out.data(), &n), 1);
    EXPECT_EQ(n, half);
    ASSERT_EQ(rc4update(&st, plain.data() + half, static_cast<unsigned>(plain.size()) - half, out.data() + half, &n),
              1);
    // Where the plaintext is all zeros, the output is the key stream itself.
    EXPECT_EQ(ToHex(out), r.cipher) << r.key;
    ASSERT_EQ(rc4final(&st, &n), 1);
    // n still holds the size of the last piece before the call, so final must set it to zero
    // itself.
    EXPECT_EQ(n, 0u);
  }
}

TEST(Rc4, UsesOnlySixteenKeyBytes) {
  // The longer key's extra bytes are ignored.
  const Bytes key20 = FromHex("ebb46227c6cc8b37641910833222772a00000000");
  RC4_STATE st;
  rc4key(&st, key20.data());
  Bytes zero(16), out(16);
  unsigned n = 0;
  rc4update(&st, zero.data(), 16, out.data(), &n);
  // This is the key stream that the same first 16 key bytes give in the known answers, so the four
  // appended bytes had no effect.
  EXPECT_EQ(ToHex(out), "720c94b63edf44e131d950ca211a5a30");
  EXPECT_EQ(rc4key(nullptr, key20.data()), 0);
  EXPECT_EQ(rc4key(&st, nullptr), 0);
}

// ---------------------------------------------------------------- digests

TEST(Digests, StreamingMatchesOpenSsl) {
  struct Row {
    BYTE id;
    const char* name;
  } rows[] = {{ZI_ALG_MD5, "MD5"}, {ZI_ALG_SHA1, "SHA1"}, {ZI_ALG_SHA256, "SHA256"}, {ZI_ALG_SHA512, "SHA512"}};
  const Bytes msg = Pattern(1000, 3);
  for (const auto& r : rows) {
    EVP_MD_CTX* st = DigestInit(r.id);
    ASSERT_NE(st, nullptr) << r.name;
    // An update of zero bytes must succeed and leave the digest unchanged.
    ASSERT_EQ(DigestUpdate(st, msg.data(), 0), 1);
    // 333 is a multiple of neither 64 nor 128, the block sizes of these digests, so a partial
    // block must carry over into the next update.
    ASSERT_EQ(DigestUpdate(st, msg.data(), 333), 1);
    ASSERT_EQ(DigestUpdate(st, msg.data() + 333, msg.size() - 333), 1);
    // 64 bytes fit the longest digest here, SHA-512. The buffer is cut to the reported length
    // before comparing.
    Bytes out(64);
    unsigned n = 0;
    ASSERT_EQ(DigestFinal(st, out.data(), &n), 1);
    out.resize(n);
    EXPECT_EQ(n, DigestLength(r.id));
    EXPECT_EQ(out, EvpDigest(r.name, msg)) << r.name;
    Bytes one(64);
    // The one-shot form returns the digest length instead of filling in a count.
    EXPECT_EQ(DigestOneShot(r.id, msg.data(), msg.size(), one.data()), n);
    one.resize(n);
    EXPECT_EQ(one, out);
  }
  EXPECT_EQ(DigestInit(ZI_ALG_SM3), nullptr);  // SM3 is not a library digest here
}

// ---------------------------------------------------------------- raw RSA

struct RsaKey {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY* pkey = nullptr;
  // Owns all three pointers, and the OpenSSL free functions accept null, so a partly filled key
  // can be destroyed. Keep it behind the unique_ptr: a plain copy would share the pointers and
  // free them twice.
  ~RsaKey() {
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(pkey);
  }
};

std::unique_ptr<RsaKey> MakeRsa(unsigned bits) {
  auto k = std::make_unique<RsaKey>();
  k->pkey = EVP_RSA_gen(bits);
  // Because n starts out null, OpenSSL allocates the number, and the destructor frees it.
  EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_N, &k->n);
  EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_E, &k->e);
  return k;
}

TEST(RawRsa, MatchesOpenSslNoPadding) {
  auto key = MakeRsa(1024);
  ASSERT_NE(key->n, nullptr);
  const int k = BN_num_bytes(key->n);
  Bytes in = Pattern(static_cast<std::size_t>(k), 2);
  // A 1024-bit modulus has its top bit set, so its first byte is at least 0x80 and a leading 0x01
  // keeps the input smaller.
  in[0] = 0x01;  // below n
  Bytes ours(static_cast<std::size_t>(k));
  ASSERT_EQ(RsaRawPublic(key->n, key->e, k, in.data(), ours.data()), k);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->pkey, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  // Without padding OpenSSL computes the bare power modulo n, and the input must be exactly as
  // long as the modulus.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  Bytes theirs(static_cast<std::size_t>(k));
  std::size_t outLen = theirs.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, theirs.data(), &outLen, in.data(), in.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(ours, theirs);
}

TEST(RawRsa, EdgeInputs) {
  auto key = MakeRsa(1024);
  const int k = BN_num_bytes(key->n);
  // One byte more than k, filled with 0xAA, serves as a marker to show writes past the result.
  Bytes nBytes(static_cast<std::size_t>(k)), out(static_cast<std::size_t>(k) + 1, 0xAA);
  BN_bn2bin(key->n, nBytes.data());

  EXPECT_EQ(RsaRawPublic(key->n, key->e, k, nBytes.data(), out.data()), -1) << "input equal to n";
  Bytes zero(static_cast<std::size_t>(k), 0);
  ASSERT_EQ(RsaRawPublic(key->n, key->e, k, zero.data(), out.data()), k);
  // A zero result still fills all k bytes, replacing the 0xAA filler.
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + k, [](BYTE b) { return b == 0; })) << "0^e is 0";
  const BYTE two = 2;
  ASSERT_EQ(RsaRawPublic(key->n, key->e, 1, &two, out.data()), k) << "one byte in, k bytes out";
  EXPECT_EQ(out[static_cast<std::size_t>(k)], 0xAA) << "nothing past k";
  // The value is zero and thus below n, so only the length can be the reason for rejecting it.
  Bytes longer(static_cast<std::size_t>(k) + 1, 0);
  EXPECT_EQ(RsaRawPublic(key->n, key->e, k + 1, longer.data(), out.data()), -1) << "input longer than k";
  // The arguments are swapped on purpose: the small exponent stands as modulus and the large
  // modulus as exponent.
  EXPECT_EQ(RsaRawPublic(key->e, key->n, 1, &two, out.data()), -1) << "modulus not above the exponent";
  EXPECT_EQ(RsaRawPublic(key->n, key->e, -1, &two, out.data()), -1);
}

}  // namespace
