/*
 * Checks SM2 signing, encryption, key generation and DER conversion against fixed worked examples,
 * against deliberately damaged input and against OpenSSL. Small helpers turn bytes into bignums
 * and back, always as 32-byte big-endian halves, so a key is X || Y, a signature r || s and a key
 * record X || Y || d. The worked examples call the variants that take a nonce, because only a
 * fixed nonce gives output that can be compared byte for byte; tests with random nonces check
 * round trips instead. Two fixtures make a fresh key pair for each test, one for refusals and one
 * shared with an OpenSSL key object.
 */
#include <zimo/ZiSm2.h>
#include <zimo/ZiSm3.h>

#include "Sm2Internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "CryptoTestUtil.h"
#include "RandFailure.h"
#include "Sm2OpenSsl.h"

namespace {

// Reads big-endian bytes. A bignum does not remember leading zeros, so the way back to bytes has
// to go through _SM2_BN2Bytes, which restores the 32-byte width.
BnPtr Bn(const Bytes& b) { return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
BnPtr BnHex(const char* hex) { return Bn(FromHex(hex)); }

// Public key X || Y of a private scalar on a curve.
Bytes PublicOf(int curveId, const BIGNUM* d) {
  const CSm2Curve* curve = CSm2Curve::Get(curveId);
  BnCtxPtr ctx(BN_CTX_new());
  EcPointPtr p(EC_POINT_new(curve->Group()));
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_TRUE(curve->MulGenerator(p.get(), d, ctx.get()));
  BnPtr x(BN_new()), y(BN_new());
  EC_POINT_get_affine_coordinates(curve->Group(), p.get(), x.get(), y.get(), ctx.get());
  Bytes xy(64);
  // Each coordinate is padded to 32 bytes, so y starts at offset 32 even when x has leading zeros.
  _SM2_BN2Bytes(x.get(), xy.data());
  _SM2_BN2Bytes(y.get(), xy.data() + 32);
  return xy;
}

Bytes SigBytes(const ECDSA_SIG* sig) {
  // r and s stay owned by the signature object; only their fixed-width bytes are copied out, r at
  // 0 and s at 32.
  Bytes rs(64);
  _SM2_BN2Bytes(ECDSA_SIG_get0_r(sig), rs.data());
  _SM2_BN2Bytes(ECDSA_SIG_get0_s(sig), rs.data() + 32);
  return rs;
}

Bytes Sm3(const Bytes& data) {
  Bytes out(32);
  SM3Digest(data.data(), data.size(), out.data());
  return out;
}

// e = SM3(Z || M) with the given identity.
Bytes MessageDigest(int curveId, const Bytes& id, const Bytes& xy, const Bytes& msg) {
  SM2_CURVE_BYTES c;
  EXPECT_TRUE(SM2_GetCurveBytes(curveId, &c));
  // The curve constants and both key halves go in as bignums, so the Z calculation itself has to
  // bring them back to 32 bytes each.
  BnPtr a = Bn(Bytes(c.a, c.a + 32)), b = Bn(Bytes(c.b, c.b + 32)), gx = Bn(Bytes(c.Gx, c.Gx + 32)),
        gy = Bn(Bytes(c.Gy, c.Gy + 32)), x = Bn(Bytes(xy.begin(), xy.begin() + 32)),
        y = Bn(Bytes(xy.begin() + 32, xy.end()));
  Bytes z(32);
  EXPECT_EQ(_SM2_CalculateZValue(id.data(), static_cast<unsigned>(id.size()), a.get(), b.get(), gx.get(), gy.get(),
                                 x.get(), y.get(), z.data()),
            1);
  // Z goes in front of the message, which ties the digest to the identity, the curve and the
  // public key. For an empty message e is simply SM3(Z).
  Bytes zm = z;
  zm.insert(zm.end(), msg.begin(), msg.end());
  return Sm3(zm);
}

// ---------------------------------------------------------------- worked examples

struct SignExample {
  const char* name;
  int curve;
  // Identity hashed into Z; a different one gives a different e and so another signature.
  const char* id;
  const char* d;
  // Fixed nonce. With the same d and e it yields the same r and s, which is what makes the
  // expected values below comparable.
  const char* k;
  const char* r;
  const char* s;
};

// GB/T 32918 worked examples: the test curve with "ALICE123@YAHOO.COM", and
// the recommended curve with the default identity (GB/T 32918.5 Annex A).
const SignExample kSignExamples[] = {
    {"test curve", ZI_SM2_CURVE_TEST, "ALICE123@YAHOO.COM",
     "128B2FA8BD433C6C068C8D803DFF79792A519A55171B1B650C23661D15897263",
     "6CB28D99385C175C94F94E934817663FC176D925DD72B727260DBAAE1FB2F96F",
     "40F1EC59F793D9F49E09DCEF49130D4194F79FB1EED2CAA55BACDB49C4E755D1",
     "6FC6DAC32C5D5CF10C77DFB20F7C2EB667A457872FB09EC56327A67EC7DEEBE7"},
    {"recommended curve", ZI_SM2_CURVE_RECOMMENDED, "1234567812345678",
     "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8",
     "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21",
     "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3",
     "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA"},
};

TEST(Sm2Example, SignatureOnItsOwnCurve) {
  for (const auto& ex : kSignExamples) {
    BnPtr d = BnHex(ex.d), k = BnHex(ex.k);
    const Bytes xy = PublicOf(ex.curve, d.get());
    const Bytes e = MessageDigest(ex.curve, FromString(ex.id), xy, FromString("message digest"));
    BnPtr eBn = Bn(e);
    BnCtxPtr ctx(BN_CTX_new());
    // The digest is passed as a number and the nonce is given, so no random source influences the
    // result.
    EcdsaSigPtr sig(Sm2SignWithNonce(*CSm2Curve::Get(ex.curve), eBn.get(), d.get(), k.get(), ctx.get()));
    ASSERT_TRUE(sig) << ex.name;
    const Bytes rs = SigBytes(sig.get());
    // The expected r and s are joined as hex text and parsed again, so letter case cannot cause a
    // mismatch.
    EXPECT_EQ(ToHex(rs), ToHex(FromHex(std::string(ex.r) + ex.s))) << ex.name;
    EXPECT_EQ(_SM2_verify_ex(rs.data(), rs.data() + 32, xy.data(), xy.data() + 32, e.data(), ex.curve), 1) << ex.name;
    // The other curve does not accept the point at all.
    const int other = ex.curve == ZI_SM2_CURVE_TEST ? ZI_SM2_CURVE_RECOMMENDED : ZI_SM2_CURVE_TEST;
    // The key is a point of the first curve only. Passing the other curve's id must end in a plain
    // 0, not in a verification with mixed parameters.
    EXPECT_EQ(_SM2_verify_ex(rs.data(), rs.data() + 32, xy.data(), xy.data() + 32, e.data(), other), 0) << ex.name;
  }
}

TEST(Sm2Example, DefaultZValueMatchesTheGeneralForm) {
  BnPtr d = BnHex(kSignExamples[1].d);
  const Bytes xy = PublicOf(ZI_SM2_CURVE_RECOMMENDED, d.get());
  Bytes z(32);
  ASSERT_EQ(_SM2_CalculateDefaultZValue(xy.data(), xy.data() + 32, z.data()), 1);
  // 210 bytes hashed: ENTL, the id, a, b, Gx, Gy, xA, yA.
  SM2_CURVE_BYTES c;
  SM2_GetCurveBytes(ZI_SM2_CURVE_RECOMMENDED, &c);
  // ENTL is the length of the identity in bits, big-endian: 16 bytes * 8 = 128 = 0x0080.
  Bytes input = {0x00, 0x80};
  input.insert(input.end(), SM2_DEFAULT_USER_ID, SM2_DEFAULT_USER_ID + 16);
  for (const BYTE* p : {c.a, c.b, c.Gx, c.Gy}) input.insert(input.end(), p, p + 32);
  input.insert(input.end(), xy.begin(), xy.end());
  // 2 + 16 + 4 * 32 + 64 = 210, which guards the hand-built input before its hash is used as the
  // expected value.
  ASSERT_EQ(input.size(), 210u);
  EXPECT_EQ(z, Sm3(input));
}

TEST(Sm2Example, ZValueKeepsLeadingZerosOfACoordinate) {
  // These coordinates are made up, not derived from a key; the Z calculation is expected to hash
  // them as they are. If leading zeros were dropped, x would supply 30 bytes and y one byte, so
  // 177 bytes would be hashed instead of 210.
  Bytes xy(64, 0);
  xy[2] = 0x12;  // x = 0x0000 12 ... : hashed as 32 bytes with its zeros
  xy[63] = 0x34;
  Bytes z(32);
  ASSERT_EQ(_SM2_CalculateDefaultZValue(xy.data(), xy.data() + 32, z.data()), 1);
  SM2_CURVE_BYTES c;
  SM2_GetCurveBytes(ZI_SM2_CURVE_RECOMMENDED, &c);
  Bytes input = {0x00, 0x80};
  input.insert(input.end(), SM2_DEFAULT_USER_ID, SM2_DEFAULT_USER_ID + 16);
  for (const BYTE* p : {c.a, c.b, c.Gx, c.Gy}) input.insert(input.end(), p, p + 32);
  input.insert(input.end(), xy.begin(), xy.end());
  EXPECT_EQ(z, Sm3(input));
}

struct CryptExample {
  const char* name;
  int curve;
  const char* d;
  const char* k;
  const char* raw;  // 04 || x1 || y1 || C2 || C3
};

const CryptExample kCryptExamples[] = {
    {"test curve", ZI_SM2_CURVE_TEST, "1649AB77A00637BD5E2EFE283FBF353534AA7F7CB89463F208DDBC2920BB0DA0",
     "4C62EEFD6ECFC2B95B92FD6C3D9575148AFA17425546D49018E5388D49DD7B4F",
     "04"
     "245C26FB68B1DDDDB12C4B6BF9F2B6D5FE60A383B0D18D1C4144ABF17F6252E7"
     "76CB9264C2A7E88E52B19903FDC47378F605E36811F5C07423A24B84400F01B8"
     "650053A89B41C418B0C3AAD00D886C00286467"
     "9C3D7360C30156FAB7C80A0276712DA9D8094A634B766D3A285E07480653426D"},
    {"recommended curve", ZI_SM2_CURVE_RECOMMENDED,
     "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8",
     "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21",
     "04"
     "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
     "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"
     "21886CA989CA9C7D58087307CA93092D651EFA"
     "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766"},
};

TEST(Sm2Example, EncryptionAndDecryptionOnItsOwnCurve) {
  const Bytes msg = FromString("encryption standard");
  for (const auto& ex : kCryptExamples) {
    const CSm2Curve& curve = *CSm2Curve::Get(ex.curve);
    BnPtr d = BnHex(ex.d), k = BnHex(ex.k);
    const Bytes xy = PublicOf(ex.curve, d.get());
    BnPtr x = Bn(Bytes(xy.begin(), xy.begin() + 32)), y = Bn(Bytes(xy.begin() + 32, xy.end()));
    BnCtxPtr ctx(BN_CTX_new());
    EcPointPtr pb = Sm2MakePoint(curve, x.get(), y.get(), ctx.get());
    ASSERT_TRUE(pb);
    // The raw form adds 97 bytes to the message: 1 for the 04 prefix, 64 for the point C1 and 32
    // for the hash C3. The 19-byte message here gives 116.
    Bytes out(msg.size() + 97);
    ASSERT_EQ(Sm2EncryptWithNonce(curve, static_cast<unsigned>(msg.size()), msg.data(), pb.get(), k.get(),
                                  out.data(), ctx.get()),
              1);
    EXPECT_EQ(ToHex(out), ToHex(FromHex(ex.raw))) << ex.name;
    Bytes back(msg.size());
    // The decryption side takes the private scalar and the whole raw ciphertext; the plaintext
    // length follows from the total, 116 - 97 = 19.
    ASSERT_EQ(_SM2_decrypt(out.data(), static_cast<unsigned>(out.size()), d.get(), back.data(), ex.curve), 1);
    EXPECT_EQ(back, msg) << ex.name;
  }
}

TEST(Sm2Example, DerFormOfTheRecommendedCurveExample) {
  // GM/T 0009 layout: the y coordinate needs a leading 00 in DER.
  const Bytes raw = FromHex(kCryptExamples[1].raw);
  Bytes der(200);
  // The length is passed both ways: the buffer's capacity goes in, the number of bytes written
  // comes out.
  unsigned n = static_cast<unsigned>(der.size());
  ASSERT_EQ(SM2Cipher_FromRaw(raw.data(), static_cast<unsigned>(raw.size()), der.data(), &n), 1);
  der.resize(n);
  // DER puts the hash before C2, while the raw form has C2 first, so the conversion also reorders.
  // The y value starts with E8, whose top bit would make an INTEGER negative, hence 33 bytes with
  // a 00 in front. The sequence length is 34 + 35 + 34 + 21 = 124 = 0x7C.
  EXPECT_EQ(ToHex(der), ToHex(FromHex("307C"
                                      "0220"
                                      "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
                                      "022100"
                                      "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"
                                      "0420"
                                      "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766"
                                      "0413"
                                      "21886CA989CA9C7D58087307CA93092D651EFA")));
  Bytes back(raw.size());
  unsigned m = static_cast<unsigned>(back.size());
  // The way back must drop the 00 before y and swap the hash and C2 again to reproduce the raw
  // bytes.
  ASSERT_EQ(SM2Cipher_ToRaw(der.data(), n, back.data(), &m), 1);
  EXPECT_EQ(back, raw);
}

TEST(Sm2Kdf, BlocksAndPartialOutput) {
  const Bytes z = Pattern(64, 1);
  Bytes out(33);
  // The output length is given in bits, so 8 * 33 asks for 33 bytes: one full SM3 block and one
  // byte of the next.
  ASSERT_EQ(_SM2_KDF(out.data(), z.data(), 8 * 33), 1);
  Bytes in1 = z, in2 = z;
  // Each block hashes the 64 input bytes followed by a 32-bit big-endian counter that starts at 1,
  // not 0.
  for (BYTE b : {0, 0, 0, 1}) in1.push_back(b);
  for (BYTE b : {0, 0, 0, 2}) in2.push_back(b);
  Bytes want = Sm3(in1);
  // Only the first byte of the second block is used; the remaining 31 must not be written, as the
  // output has no room for them.
  want.push_back(Sm3(in2)[0]);
  EXPECT_EQ(out, want);
  EXPECT_EQ(_SM2_KDF(nullptr, z.data(), 8), 0);
}

// ---------------------------------------------------------------- keys, curves

TEST(Sm2Keys, GeneratedPairsWorkOnBothCurves) {
  for (int curve : {ZI_SM2_CURVE_RECOMMENDED, ZI_SM2_CURVE_TEST}) {
    BYTE d[32], xy[64];
    // x and y are separate output pointers; aiming them at the two halves of one array gives the X
    // || Y layout used elsewhere.
    ASSERT_EQ(_SM2_generate_keypair(d, xy, xy + 32, curve), 1);
    EXPECT_EQ(_SM2_PointOnCurve(xy, xy + 32, curve), 1);
    BnPtr dBn(BN_bin2bn(d, 32, nullptr));
    const Bytes e = Pattern(32, 3);
    BnPtr eBn = Bn(e);
    EcdsaSigPtr sig(_SM2_sign(eBn.get(), dBn.get(), curve));
    ASSERT_TRUE(sig) << curve;
    const Bytes rs = SigBytes(sig.get());
    EXPECT_EQ(_SM2_verify_ex(rs.data(), rs.data() + 32, xy, xy + 32, e.data(), curve), 1) << curve;
    const Bytes msg = Pattern(70, 4);
    BnPtr x(BN_bin2bn(xy, 32, nullptr)), y(BN_bin2bn(xy + 32, 32, nullptr));
    Bytes c(msg.size() + 97), back(msg.size());
    // The nonce is random here, so the ciphertext differs on each run and only the round trip can
    // be compared.
    ASSERT_EQ(_SM2_encrypt(static_cast<unsigned>(msg.size()), msg.data(), x.get(), y.get(), c.data(), curve), 1);
    ASSERT_EQ(_SM2_decrypt(c.data(), static_cast<unsigned>(c.size()), dBn.get(), back.data(), curve), 1);
    EXPECT_EQ(back, msg);
  }
}

TEST(Sm2Keys, UnknownCurveIsRefused) {
  BYTE d[32], xy[64];
  // Each call has its own way to refuse an unknown id: 0 from key generation, a null curve
  // pointer, and false from the byte lookup.
  EXPECT_EQ(_SM2_generate_keypair(d, xy, xy + 32, 415), 0);
  EXPECT_EQ(CSm2Curve::Get(920 + 2), nullptr);
  SM2_CURVE_BYTES c;
  EXPECT_FALSE(SM2_GetCurveBytes(1, &c));
}

TEST(Sm2Keys, ByteForms) {
  BnPtr big(BN_new());
  // 2^256 is the smallest number that does not fit in 32 bytes.
  BN_set_bit(big.get(), 256);  // 33 bytes
  BYTE out[32];
  // The AA filling proves that the zeros found afterwards were written by the failing call and
  // were not there before.
  std::memset(out, 0xAA, sizeof(out));
  EXPECT_EQ(_SM2_BN2Bytes(big.get(), out), 0);
  EXPECT_TRUE(std::all_of(out, out + 32, [](BYTE b) { return b == 0; }));
  BnPtr small(BN_new());
  // A short number lands at the right-hand end: 0x1234 becomes 30 zero bytes, then 12 34.
  BN_set_word(small.get(), 0x1234);
  ASSERT_EQ(_SM2_BN2Bytes(small.get(), out), 1);
  EXPECT_EQ(out[30], 0x12);
  EXPECT_EQ(out[31], 0x34);
  EXPECT_EQ(out[0], 0x00);
}

// Curves are built on first use from whichever thread comes first, then
// shared read-only.
TEST(Sm2Keys, ConcurrentUseFromManyThreads) {
  std::vector<std::thread> threads;
  // One counter per thread, so the threads write to different elements and need no lock. The main
  // thread looks at them only after joining.
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it; failures by reference, which
    // holds because the threads are joined before the vector goes out of scope.
    threads.emplace_back([t, &failures] {
      // Even threads use one curve and odd threads the other, so both curves are wanted by three
      // threads at once.
      const int curve = t % 2 == 0 ? ZI_SM2_CURVE_RECOMMENDED : ZI_SM2_CURVE_TEST;
      for (int i = 0; i < 4; ++i) {
        BYTE d[32], xy[64];
        // Without a key pair the rest of the round has nothing to work on, so the failure is
        // counted once and the round skipped.
        if (_SM2_generate_keypair(d, xy, xy + 32, curve) != 1) { ++failures[t]; continue; }
        BnPtr dBn(BN_bin2bn(d, 32, nullptr)), x(BN_bin2bn(xy, 32, nullptr)), y(BN_bin2bn(xy + 32, 32, nullptr));
        // The seed differs for each thread and round; thread 5 in round 3 uses 53.
        const Bytes e = Pattern(32, static_cast<std::uint32_t>(t * 10 + i));
        BnPtr eBn(BN_bin2bn(e.data(), 32, nullptr));
        EcdsaSigPtr sig(_SM2_sign(eBn.get(), dBn.get(), curve));
        if (!sig || _SM2_verify(sig.get(), x.get(), y.get(), eBn.get(), curve) != 1) ++failures[t];
        Bytes c(e.size() + 97), back(e.size());
        if (_SM2_encrypt(32, e.data(), x.get(), y.get(), c.data(), curve) != 1 ||
            _SM2_decrypt(c.data(), static_cast<unsigned>(c.size()), dBn.get(), back.data(), curve) != 1 ||
            back != e) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(6, 0));
}

// ---------------------------------------------------------------- bad signatures

class Sm2Bad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The curve argument is left to its default throughout this fixture. A failed ASSERT here
    // keeps the test body from running on a half-made key or signature.
    ASSERT_EQ(_SM2_generate_keypair(m_d, m_xy, m_xy + 32), 1);
    m_e = Pattern(32, 9);
    BnPtr d(BN_bin2bn(m_d, 32, nullptr)), e = Bn(m_e);
    EcdsaSigPtr sig(_SM2_sign(e.get(), d.get()));
    ASSERT_TRUE(sig);
    m_rs = SigBytes(sig.get());
    SM2_CURVE_BYTES c;
    SM2_GetCurveBytes(ZI_SM2_CURVE_RECOMMENDED, &c);
    // The group order is the exclusive upper bound for r and s. It is taken from the recommended
    // curve and so has to belong to the same curve as the default used above.
    m_n.assign(c.n, c.n + 32);
  }
  // Checks r || s against the fixture's digest. A null key means the fixture's own, so a test can
  // vary either the signature or the key and keep the rest valid.
  int Verify(const Bytes& rs, const BYTE* xy = nullptr) {
    if (xy == nullptr) xy = m_xy;
    return _SM2_verify_ex(rs.data(), rs.data() + 32, xy, xy + 32, m_e.data());
  }

  BYTE m_d[32];
  BYTE m_xy[64];
  Bytes m_e, m_rs, m_n;
};

TEST_F(Sm2Bad, SignaturesOutOfRangeOrAltered) {
  // The untouched signature must pass first; otherwise the refusals below would prove nothing.
  ASSERT_EQ(Verify(m_rs), 1);
  BnPtr n = Bn(m_n), r = Bn(Bytes(m_rs.begin(), m_rs.begin() + 32));
  BnPtr negR(BN_new());
  BN_sub(negR.get(), n.get(), r.get());  // s = n - r gives r + s = n = 0 mod n
  Bytes negRBytes(32);
  _SM2_BN2Bytes(negR.get(), negRBytes.data());
  Bytes zero(32, 0), nPlus(32);
  // n + 1 equals 1 modulo n, so a verifier that reduced its input instead of checking the range
  // would treat it as an ordinary value.
  BnPtr np1(BN_dup(n.get()));
  BN_add_word(np1.get(), 1);
  _SM2_BN2Bytes(np1.get(), nPlus.data());
  // Joins two 32-byte halves, so a row can replace r or s and leave the other one genuine.
  auto with = [&](const Bytes& r32, const Bytes& s32) {
    Bytes rs = r32;
    rs.insert(rs.end(), s32.begin(), s32.end());
    return rs;
  };
  const Bytes rPart(m_rs.begin(), m_rs.begin() + 32), sPart(m_rs.begin() + 32, m_rs.end());
  struct Row {
    const char* name;
    Bytes rs;
  } rows[] = {
      {"r = 0", with(zero, sPart)},        {"s = 0", with(rPart, zero)},
      {"r = n", with(m_n, sPart)},         {"s = n", with(rPart, m_n)},
      {"r = n + 1", with(nPlus, sPart)},   {"s = n + 1", with(rPart, nPlus)},
      {"r + s = n", with(rPart, negRBytes)}, {"r and s swapped", with(sPart, rPart)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Verify(row.rs), 0) << row.name;
  }
  // Bits 0, 100 and 255 fall into r, bits 256 and 511 into s. Bit 100 is bit 4 of byte 12, since
  // 100 = 12 * 8 + 4.
  for (std::size_t bit : {0u, 100u, 255u, 256u, 511u}) {
    Bytes flipped = m_rs;
    flipped[bit / 8] ^= static_cast<BYTE>(1u << (bit % 8));
    EXPECT_EQ(Verify(flipped), 0) << "bit " << bit;
  }
}

TEST_F(Sm2Bad, PublicKeysOffTheCurve) {
  BYTE off[64];
  std::memcpy(off, m_xy, 64);
  // For one x the curve has at most the two values y and p - y, so changing the last bit of y
  // practically always leaves the curve.
  off[63] ^= 1;
  EXPECT_EQ(Verify(m_rs, off), 0);
  EXPECT_EQ(_SM2_PointOnCurve(off, off + 32), 0);
  BYTE zero[64] = {};
  // (0, 0) does not satisfy the curve equation because the constant b is not zero.
  EXPECT_EQ(Verify(m_rs, zero), 0) << "(0, 0) is not a point";
  BnPtr x(BN_bin2bn(off, 32, nullptr)), y(BN_bin2bn(off + 32, 32, nullptr));
  BYTE msg[4] = {1, 2, 3, 4};
  Bytes c(4 + 97);
  // Encryption has to refuse the bad key as well, not only verification.
  EXPECT_EQ(_SM2_encrypt(4, msg, x.get(), y.get(), c.data()), 0);
}

TEST_F(Sm2Bad, CiphertextsThatMustNotDecrypt) {
  const Bytes msg = Pattern(20, 1);
  BnPtr x(BN_bin2bn(m_xy, 32, nullptr)), y(BN_bin2bn(m_xy + 32, 32, nullptr)), d(BN_bin2bn(m_d, 32, nullptr));
  // With 20 message bytes the parts are: 04 at 0, C1 at 1 to 64, C2 at 65 to 84 and C3 at 85 to
  // 116, 117 bytes in total. The offsets in the rows below rely on this.
  Bytes good(msg.size() + 97);
  ASSERT_EQ(_SM2_encrypt(static_cast<unsigned>(msg.size()), msg.data(), x.get(), y.get(), good.data()), 1);
  // Flips bits in a copy, so the rows stay independent of each other. Mask 06 turns the prefix 04
  // into 02, and mask 04 turns it into 00.
  auto changed = [&](std::size_t at, BYTE mask) {
    Bytes c = good;
    c[at] ^= mask;
    return c;
  };
  Bytes notPoint = good;
  std::memset(notPoint.data() + 1, 0, 64);  // C1 = (0, 0): the encoding some use for infinity
  struct Row {
    const char* name;
    Bytes c;
  } rows[] = {
      {"first byte 02", changed(0, 0x06)},
      {"first byte 00", changed(0, 0x04)},
      {"C1 off the curve", changed(64, 0x01)},
      {"C1 at (0, 0)", notPoint},
      {"C3 bit flipped", changed(good.size() - 1, 0x80)},
      {"C2 bit flipped", changed(70, 0x01)},
      {"97 bytes", Bytes(good.begin(), good.begin() + 97)},
      {"96 bytes", Bytes(good.begin(), good.begin() + 96)},
      {"1 byte", Bytes(1, 0x04)},
  };
  for (const auto& row : rows) {
    // The buffer is larger than the plaintext and filled with a marker, so a write of even part of
    // it would show.
    Bytes out(good.size(), 0x5A);
    EXPECT_EQ(_SM2_decrypt(row.c.data(), static_cast<unsigned>(row.c.size()), d.get(), out.data()), 0) << row.name;
    // Nothing of an unchecked plaintext reaches the caller.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](BYTE b) { return b == 0x5A; })) << row.name;
  }
  // The same key still opens the unchanged ciphertext, so the refusals come from the changes made
  // and not from a bad setup.
  Bytes out(msg.size());
  ASSERT_EQ(_SM2_decrypt(good.data(), static_cast<unsigned>(good.size()), d.get(), out.data()), 1);
  EXPECT_EQ(out, msg);
}

TEST_F(Sm2Bad, EmptyMessageIsRefused) {
  BnPtr x(BN_bin2bn(m_xy, 32, nullptr)), y(BN_bin2bn(m_xy + 32, 32, nullptr));
  // A real address, so that the refusal cannot be put down to a null message pointer.
  BYTE dummy = 0;
  Bytes c(97);
  EXPECT_EQ(_SM2_encrypt(0, &dummy, x.get(), y.get(), c.data()), 0);
  unsigned n = 0;
  // The key-record call reports this failure as -1, the lower-level call above as 0; callers
  // cannot test both in the same way.
  EXPECT_EQ(SM2_EcEncrypt(ZI_SM2_CURVE_RECOMMENDED, m_xy, &dummy, 0, c.data(), &n), -1);
}

TEST_F(Sm2Bad, RandomFailureFailsCleanly) {
  BnPtr x(BN_bin2bn(m_xy, 32, nullptr)), y(BN_bin2bn(m_xy + 32, 32, nullptr)), d(BN_bin2bn(m_d, 32, nullptr));
  BnPtr e = Bn(m_e);
  // SetUp has already made the key and the digest, so only the three calls below meet the failing
  // random source. The object has to stay alive until the last of them.
  CFailingRandom failing;
  BYTE msg[8] = {1}, kd[32], kxy[64];
  Bytes c(8 + 97);
  EXPECT_EQ(_SM2_encrypt(8, msg, x.get(), y.get(), c.data()), 0);
  EXPECT_EQ(_SM2_sign(e.get(), d.get()), nullptr);
  EXPECT_EQ(_SM2_generate_keypair(kd, kxy, kxy + 32), 0);
}

// ---------------------------------------------------------------- DER forms

// A nonce whose C1 has an x-coordinate with a leading zero byte: its DER
// INTEGER has fewer than 32 significant bytes.
TEST(Sm2Der, ShortCoordinateDecryptsHereAndInOpenSsl) {
  BYTE d[32], xy[64];
  ASSERT_EQ(_SM2_generate_keypair(d, xy, xy + 32), 1);
  const CSm2Curve& curve = *CSm2Curve::Get(ZI_SM2_CURVE_RECOMMENDED);
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr x(BN_bin2bn(xy, 32, nullptr)), y(BN_bin2bn(xy + 32, 32, nullptr));
  EcPointPtr pb = Sm2MakePoint(curve, x.get(), y.get(), ctx.get());
  const Bytes msg = FromString("short coordinate");
  Bytes raw(msg.size() + 97);
  BnPtr k(BN_new());
  bool found = false;
  // C1 is the nonce times the generator and does not depend on the key, so the search stops at the
  // same nonce on each run. About one nonce in 512 fits, which makes 4999 tries ample.
  for (BN_ULONG v = 1; v < 5000 && !found; ++v) {
    BN_set_word(k.get(), v);
    ASSERT_EQ(Sm2EncryptWithNonce(curve, static_cast<unsigned>(msg.size()), msg.data(), pb.get(), k.get(),
                                  raw.data(), ctx.get()),
              1);
    // raw[0] is the 04 prefix, so x starts at raw[1]. The second test matters too: with raw[2] at
    // 80 or above DER would put a 00 in front and the INTEGER would be 32 bytes long again.
    found = raw[1] == 0x00 && raw[2] < 0x80;
  }
  ASSERT_TRUE(found);
  Bytes der(300);
  unsigned n = static_cast<unsigned>(der.size());
  ASSERT_EQ(SM2Cipher_FromRaw(raw.data(), static_cast<unsigned>(raw.size()), der.data(), &n), 1);
  der.resize(n);
  // der[3] is the length of x only while the sequence length takes a single byte. That holds here:
  // at most 33 + 35 + 34 + 18 = 120 bytes of content, below 128.
  EXPECT_LT(der[3], 0x20) << "the x INTEGER is shorter than 32 bytes";

  Bytes plain(msg.size());
  unsigned m = static_cast<unsigned>(plain.size());
  BYTE pair[96];
  // Key record layout: the public X || Y first, the private scalar in the last 32 bytes.
  std::memcpy(pair, xy, 64);
  std::memcpy(pair + 64, d, 32);
  ASSERT_EQ(SM2_EcDecrypt(ZI_SM2_CURVE_RECOMMENDED, pair, der.data(), n, plain.data(), &m), 1);
  EXPECT_EQ(plain, msg);

  EVP_PKEY* pkey = OsslSm2Key(xy, d);
  Bytes theirs;
  // The false argument asks for decryption; OpenSSL reads the same DER bytes and must also cope
  // with the short INTEGER.
  ASSERT_TRUE(OsslSm2Crypt(pkey, false, der, &theirs));
  EXPECT_EQ(theirs, msg);
  EVP_PKEY_free(pkey);
}

TEST(Sm2Der, MalformedCiphertexts) {
  const Bytes good = FromHex(
      "307C0220" "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
      "022100" "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"
      "0420" "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766"
      "0413" "21886CA989CA9C7D58087307CA93092D651EFA");
  // Offsets into the good encoding: sequence length at 1, x at 4, y's length at 37 and its 00 at
  // 38, hash length at 72, C2 tag at 105. Rows built with this change one byte only.
  auto with = [&](std::size_t at, BYTE v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  // The lengths here are consistent, 0x21 for x and 0x7D for the sequence, so the refusal has to
  // come from x being too large for 32 bytes.
  Bytes longX = FromHex("307D0221" "0104EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
                        "022100" "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"
                        "0420" "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766"
                        "0413" "21886CA989CA9C7D58087307CA93092D651EFA");
  Bytes negativeY = good;
  // Both lengths are lowered along with the removed byte, so the encoding is well formed and the
  // only thing wrong is that E8 now makes y negative.
  negativeY.erase(negativeY.begin() + 38);  // drop the 00 in front of E8...
  negativeY[37] = 0x20;
  negativeY[1] = 0x7B;
  struct Row {
    const char* name;
    Bytes der;
  } rows[] = {
      {"not a sequence", with(0, 0x31)},
      {"sequence too long", with(1, 0x7D)},
      {"sequence too short", with(1, 0x7B)},
      {"trailing byte", trailing},
      {"x of 33 significant bytes", longX},
      {"negative y", negativeY},
      {"hash of 19 bytes", with(72, 0x13)},
      {"C2 tag not octet string", with(105, 0x13)},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"empty", {}},
      {"indefinite length", with(1, 0x80)},
  };
  for (const auto& row : rows) {
    Bytes raw(400);
    unsigned n = static_cast<unsigned>(raw.size());
    EXPECT_EQ(SM2Cipher_ToRaw(row.der.data(), static_cast<unsigned>(row.der.size()), raw.data(), &n), 0)
        << row.name;
  }
  Bytes raw(97 + 19);
  unsigned n = 97 + 18;  // one byte short
  EXPECT_EQ(SM2Cipher_ToRaw(good.data(), static_cast<unsigned>(good.size()), raw.data(), &n), 0);
  // The capacity is set again because the call may change it. 97 + 19 = 116 bytes is exactly
  // enough and must be accepted.
  n = 97 + 19;
  EXPECT_EQ(SM2Cipher_ToRaw(good.data(), static_cast<unsigned>(good.size()), raw.data(), &n), 1);
}

TEST(Sm2Der, SignatureForms) {
  Bytes rs(64, 0);
  rs[31] = 0x01;  // r = 1
  rs[32] = 0x80;  // s with the top bit set
  Bytes der(80);
  unsigned n = static_cast<unsigned>(der.size());
  ASSERT_EQ(SM2Signature_ToDer(rs.data(), der.data(), &n), 1);
  der.resize(n);
  // 30 26, then 02 01 01 for r, then 02 21 00 for the start of s. r shrinks to one byte while s
  // grows to 33, so the content is 3 + 35 = 38 = 0x26 bytes.
  EXPECT_EQ(ToHex(der).substr(0, 16), "3026020101022100");
  Bytes back(64);
  // Decoding has to pad r back to 32 bytes; otherwise s would not begin at offset 32.
  ASSERT_EQ(SM2Signature_FromDer(der.data(), n, back.data()), 1);
  EXPECT_EQ(back, rs);
  // FF as a one-byte INTEGER means -1, and 00 01 spells 1 with a byte more than DER allows.
  const Bytes bad[] = {
      FromHex("3005020100020100") /* sequence length wrong */,
      FromHex("30060201ff020101") /* negative r */,
      FromHex("3007020200010201 01") /* needless leading zero */,
      FromHex("3025022101" "0000000000000000000000000000000000000000000000000000000000000000" "020101"),
  };
  for (const auto& b : bad) {
    EXPECT_EQ(SM2Signature_FromDer(b.data(), static_cast<unsigned>(b.size()), back.data()), 0) << ToHex(b);
  }
}

// ---------------------------------------------------------------- key-record operations

TEST(Sm2KeyRecords, SignVerifyEncryptDecrypt) {
  for (int curve : {ZI_SM2_CURVE_RECOMMENDED, ZI_SM2_CURVE_TEST}) {
    BYTE pair[96];
    ASSERT_EQ(_SM2_generate_keypair(pair + 64, pair, pair + 32, curve), 1);
    unsigned n = 0;
    // A null output buffer asks for the size needed. The answer is the maximum for a signature,
    // not the length the next one will have.
    ASSERT_EQ(SM2_EcSign(curve, pair, nullptr, 0, nullptr, &n), 1);
    EXPECT_EQ(n, SM2_MAX_DER_SIGNATURE_LEN);
    Bytes sig(n);
    unsigned small = n - 1;
    const Bytes tbs = Pattern(32, 2);
    // One byte less than the maximum is refused whatever the length of this signature, so callers
    // have to provide the full maximum.
    EXPECT_EQ(SM2_EcSign(curve, pair, tbs.data(), 32, sig.data(), &small), 0) << "too small a buffer";
    for (std::size_t len : {32u, 20u, 1u, 40u}) {
      // n holds the length of the previous signature by now and has to be set back to the capacity
      // before each call.
      n = static_cast<unsigned>(sig.size());
      // tbs has 32 bytes, so the length is capped at 32. For 40 this signs the first 32 only, and
      // the branch below signs again with the full input.
      ASSERT_EQ(SM2_EcSign(curve, pair, tbs.data(), static_cast<unsigned>(std::min(len, tbs.size())), sig.data(), &n),
                1);
      const Bytes longer = Pattern(len, 2);
      Bytes in(tbs.begin(), tbs.begin() + static_cast<long>(std::min(len, tbs.size())));
      if (len > 32) {
        in = longer;
        n = static_cast<unsigned>(sig.size());
        ASSERT_EQ(SM2_EcSign(curve, pair, in.data(), static_cast<unsigned>(in.size()), sig.data(), &n), 1);
      }
      EXPECT_EQ(SM2_EcVerify(curve, pair, in.data(), static_cast<unsigned>(in.size()), sig.data(), n), 1)
          << "curve " << curve << " tbs " << len;
      Bytes other = in;
      other[0] ^= 1;
      // A signature that does not match gives -1 here, while _SM2_verify_ex gives 0.
      EXPECT_EQ(SM2_EcVerify(curve, pair, other.data(), static_cast<unsigned>(other.size()), sig.data(), n), -1);
    }
    const Bytes msg = Pattern(50, 3);
    unsigned need = 0;
    // The size query for encryption yields an upper bound: the coordinates vary in DER length, so
    // the real ciphertext may come out shorter.
    ASSERT_EQ(SM2_EcEncrypt(curve, pair, msg.data(), 50, nullptr, &need), 1);
    Bytes der(need);
    unsigned tooSmall = 100;
    EXPECT_EQ(SM2_EcEncrypt(curve, pair, msg.data(), 50, der.data(), &tooSmall), -1);
    unsigned got = need;
    ASSERT_EQ(SM2_EcEncrypt(curve, pair, msg.data(), 50, der.data(), &got), 1);
    EXPECT_LE(got, need);
    unsigned plainLen = 0;
    // Here the query gives the exact plaintext length, which can be read off the ciphertext.
    ASSERT_EQ(SM2_EcDecrypt(curve, pair, der.data(), got, nullptr, &plainLen), 1);
    EXPECT_EQ(plainLen, 50u);
    Bytes plain(plainLen);
    // One byte less than the plaintext needs.
    unsigned shortCap = 49;
    EXPECT_EQ(SM2_EcDecrypt(curve, pair, der.data(), got, plain.data(), &shortCap), -1);
    ASSERT_EQ(SM2_EcDecrypt(curve, pair, der.data(), got, plain.data(), &plainLen), 1);
    EXPECT_EQ(plain, msg);
  }
  BYTE pair[96] = {};
  unsigned n = 100;
  BYTE buf[100];
  EXPECT_EQ(SM2_EcSign(415, pair, buf, 32, buf, &n), -1);
  EXPECT_EQ(SM2_EcVerify(415, pair, buf, 32, buf, 70), -1);
}

// ---------------------------------------------------------------- OpenSSL interoperability

class Sm2Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(_SM2_generate_keypair(m_pair + 64, m_pair, m_pair + 32), 1);
    // Both libraries work with the same key: the public half from the start of the record, the
    // scalar from offset 64.
    m_pkey = OsslSm2Key(m_pair, m_pair + 64);
    ASSERT_NE(m_pkey, nullptr);
  }
  // Also correct after a failed SetUp, since m_pkey starts as null and EVP_PKEY_free ignores null.
  void TearDown() override { EVP_PKEY_free(m_pkey); }
  BYTE m_pair[96];
  EVP_PKEY* m_pkey = nullptr;
};

TEST_F(Sm2Interop, OurSignaturesVerifyInOpenSsl) {
  for (std::size_t len : {0u, 1u, 14u, 100u}) {
    const Bytes msg = Pattern(len, static_cast<std::uint32_t>(len));
    Bytes xy(m_pair, m_pair + 64);
    // OpenSSL is handed the message and not e, so it computes Z itself. The signature verifies
    // only if both sides use the same identity and layout.
    const Bytes e = MessageDigest(ZI_SM2_CURVE_RECOMMENDED, FromString("1234567812345678"), xy, msg);
    BnPtr eBn = Bn(e), d(BN_bin2bn(m_pair + 64, 32, nullptr));
    EcdsaSigPtr sig(_SM2_sign(eBn.get(), d.get()));
    ASSERT_TRUE(sig);
    const Bytes rs = SigBytes(sig.get());
    // 80 bytes are enough: two INTEGERs of at most 35 bytes and a 2-byte header make 72.
    Bytes der(80);
    unsigned n = static_cast<unsigned>(der.size());
    ASSERT_EQ(SM2Signature_ToDer(rs.data(), der.data(), &n), 1);
    der.resize(n);
    EXPECT_TRUE(OsslSm2DigestSignOrVerify(m_pkey, false, msg, &der)) << "length " << len;
  }
}

TEST_F(Sm2Interop, OpenSslSignaturesVerifyHere) {
  for (std::size_t len : {0u, 1u, 14u, 100u}) {
    const Bytes msg = Pattern(len, static_cast<std::uint32_t>(len) + 50);
    Bytes der;
    // True asks OpenSSL to sign and fill der; the false in the test above asks it to verify.
    ASSERT_TRUE(OsslSm2DigestSignOrVerify(m_pkey, true, msg, &der));
    Bytes rs(64);
    ASSERT_EQ(SM2Signature_FromDer(der.data(), static_cast<unsigned>(der.size()), rs.data()), 1);
    Bytes xy(m_pair, m_pair + 64);
    const Bytes e = MessageDigest(ZI_SM2_CURVE_RECOMMENDED, FromString("1234567812345678"), xy, msg);
    EXPECT_EQ(_SM2_verify_ex(rs.data(), rs.data() + 32, m_pair, m_pair + 32, e.data()), 1) << "length " << len;
  }
}

TEST_F(Sm2Interop, CiphertextsCrossBothWays) {
  BnPtr x(BN_bin2bn(m_pair, 32, nullptr)), y(BN_bin2bn(m_pair + 32, 32, nullptr)),
      d(BN_bin2bn(m_pair + 64, 32, nullptr));
  // Enough rounds that OpenSSL's own output has short coordinates too
  // (about one in 128 ciphertexts).
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 1 to 40. A 40-byte message can have up to 146 bytes of DER content, past
    // the 127 that a one-byte length can express, so short and long length forms both occur.
    const Bytes msg = Pattern(1 + round % 40, static_cast<std::uint32_t>(round));
    Bytes raw(msg.size() + 97);
    ASSERT_EQ(_SM2_encrypt(static_cast<unsigned>(msg.size()), msg.data(), x.get(), y.get(), raw.data()), 1);
    Bytes der(300);
    unsigned n = static_cast<unsigned>(der.size());
    ASSERT_EQ(SM2Cipher_FromRaw(raw.data(), static_cast<unsigned>(raw.size()), der.data(), &n), 1);
    der.resize(n);
    Bytes theirs;
    ASSERT_TRUE(OsslSm2Crypt(m_pkey, false, der, &theirs)) << "round " << round;
    EXPECT_EQ(theirs, msg);

    Bytes osslDer;
    ASSERT_TRUE(OsslSm2Crypt(m_pkey, true, msg, &osslDer));
    // Exactly the raw size, with no slack: a short coordinate in OpenSSL's output has to be padded
    // back to 32 bytes to fill it correctly.
    Bytes ourRaw(msg.size() + 97);
    unsigned m = static_cast<unsigned>(ourRaw.size());
    ASSERT_EQ(SM2Cipher_ToRaw(osslDer.data(), static_cast<unsigned>(osslDer.size()), ourRaw.data(), &m), 1)
        << "round " << round;
    Bytes plain(msg.size());
    ASSERT_EQ(_SM2_decrypt(ourRaw.data(), m, d.get(), plain.data()), 1) << "round " << round;
    EXPECT_EQ(plain, msg);
  }
}

}  // namespace
