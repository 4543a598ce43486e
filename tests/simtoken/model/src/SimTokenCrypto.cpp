/*
 * Carries out the simulated token's cryptography on top of OpenSSL, together with the public-key
 * operations of its peer. Cipher calls check their input and meet in RunCipher, and digests meet
 * in RunDigest. RSA keys combine a raw modular power with PKCS #1 blocks built here, while SM2
 * works on curve points through a CSm2Math made for each call. Refused input or a failed OpenSSL
 * call generally comes back as an empty optional or false, but a missing SM3 or a failed random
 * generator ends the process. Secret results travel as CSimSecret, and callers must test the
 * optional before using it.
 */
#include <zimo/sim/SimTokenCrypto.h>

#include <zimo/test/TraceSecrets.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace zimo::sim {

void SimNoteSecret(ByteSpan rgbSecret, const char* pszWhat) { zimo::test::RegisterTraceSecret(rgbSecret, pszWhat); }

// Registers a plaintext only when it holds at least eight different byte values. Sixteen zero
// bytes count as one value and are skipped; the bytes 0 to 7 repeated twice reach exactly eight
// and are registered. A plaintext shorter than eight bytes can therefore not qualify.
void SimNotePlaintext(ByteSpan rgbPlain, const char* pszWhat) {
  constexpr std::size_t kMinDistinctBytes = 8;
  std::bitset<256> seen;
  for (const std::uint8_t by : rgbPlain) seen.set(by);
  if (seen.count() >= kMinDistinctBytes) SimNoteSecret(rgbPlain, pszWhat);
}

namespace {

// Clears the number before freeing it, because private exponents, primes and nonces pass through
// BnPtr.
struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
// Clears as well: shared points hold the coordinates from which message keys are derived.
struct PointFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
struct GroupFree {
  void operator()(EC_GROUP* p) const noexcept { EC_GROUP_free(p); }
};

// Reads big-endian. An empty span gives the number 0 and not a null pointer, so callers that need
// a non-zero value must test for it.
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

// Takes an even number of digits in either case, at most 512 bytes' worth. Any other character, a
// space or an "0x" prefix included, refuses the whole string. "010001" becomes the bytes 01 00 01.
std::optional<CSimSecret> FromHexString(const char* psz) {
  const std::string_view sv(psz);
  if (sv.size() % 2 != 0 || sv.size() / 2 > 512) {
    return std::nullopt;
  }
  CSimWipedBytes rgb(sv.size() / 2);
  for (std::size_t i = 0; i < sv.size() / 2; ++i) {
    const int hi = HexValue(sv[2 * i]);
    const int lo = HexValue(sv[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    rgb.data()[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return CSimSecret(rgb.span());
}

// ---------------------------------------------------------------- ciphers

const EVP_CIPHER* CipherOf(std::uint8_t byAlgId, bool fEcb) {
  // Single DES has entries in the length tables below but none here, so RunCipher refuses it. The
  // three lists have to be kept in step when a cipher is added.
  switch (byAlgId) {
    case kSimAlgSm4:
      return fEcb ? EVP_sm4_ecb() : EVP_sm4_cbc();
    case kSimAlg3Des2Key:
      return fEcb ? EVP_des_ede_ecb() : EVP_des_ede_cbc();
    case kSimAlg3Des3Key:
      return fEcb ? EVP_des_ede3_ecb() : EVP_des_ede3_cbc();
    default:
      return nullptr;
  }
}

// One pass of a block cipher over the whole input.
std::optional<CSimSecret> RunCipher(std::uint8_t byAlgId, bool fEncrypt, bool fEcb, bool fPadding, ByteSpan rgbKey,
                                    ByteSpan rgbIv, ByteSpan rgbIn) {
  const EVP_CIPHER* pCipher = CipherOf(byAlgId, fEcb);
  const unsigned nBlock = SimCipherBlockLength(byAlgId);
  // A key longer than the cipher needs is accepted, and OpenSSL reads just its leading bytes. An
  // IV is either left out or exactly one block long; any other length would let OpenSSL read past
  // it or ignore part of it.
  if (pCipher == nullptr || rgbKey.size() < SimCipherKeyLength(byAlgId) ||
      (!rgbIv.empty() && rgbIv.size() != nBlock)) {
    return std::nullopt;
  }
  // CBC without an IV runs from a zero block. The channel functions rely on this, so both ends
  // must start the same way.
  std::array<std::uint8_t, 16> rgbZeroIv{};
  const std::uint8_t* pbyIv = fEcb ? nullptr : rgbIv.empty() ? rgbZeroIv.data() : rgbIv.data();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), pCipher, nullptr, rgbKey.data(), pbyIv, fEncrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), fPadding ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // Leaves room for what Update and Final can write. With padding, 16 bytes under SM4 grow to 32,
  // well inside the 48 reserved.
  CSimWipedBytes out(rgbIn.size() + 2 * nBlock);
  int cbUpdate = 0;
  int cbFinal = 0;
  // Gives OpenSSL a real address when the input span is empty and its data pointer may be null.
  // With padding on, an empty input still encrypts to one full block.
  static const std::uint8_t s_byEmpty = 0;
  // When decrypting with padding, the Final step is where bad padding shows up as a failure.
  // Without padding, it fails if the input did not end on a block boundary.
  if (EVP_CipherUpdate(ctx.get(), out.data(), &cbUpdate, rgbIn.empty() ? &s_byEmpty : rgbIn.data(),
                       static_cast<int>(rgbIn.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + cbUpdate, &cbFinal) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(cbUpdate + cbFinal));
  return CSimSecret(out.span());
}

// ---------------------------------------------------------------- digests

const EVP_MD* DigestOf(std::uint8_t byHashId) {
  switch (byHashId) {
    case kSimAlgMd5:
      return EVP_md5();
    case kSimAlgSha1:
      return EVP_sha1();
    case kSimAlgSha256:
      return EVP_sha256();
    case kSimAlgSha512:
      return EVP_sha512();
    case kSimAlgSm3:
      return EVP_sm3();
    default:
      return nullptr;
  }
}

// Hashes the parts as if they were joined, without building the joined buffer. The null that
// DigestOf returns for an unknown id is refused here, so callers can pass it straight through.
std::optional<Bytes> RunDigest(const EVP_MD* pMd, std::initializer_list<ByteSpan> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (pMd == nullptr || !ctx || EVP_DigestInit_ex(ctx.get(), pMd, nullptr) != 1) {
    return std::nullopt;
  }
  for (const ByteSpan part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
      return std::nullopt;
    }
  }
  Bytes rgb(EVP_MAX_MD_SIZE);
  unsigned cb = 0;
  if (EVP_DigestFinal_ex(ctx.get(), rgb.data(), &cb) != 1) {
    return std::nullopt;
  }
  // The buffer starts at the largest digest size and is cut to the real one, for example 32 bytes
  // for SM3.
  rgb.resize(cb);
  return rgb;
}

Bytes Sm3Of(std::initializer_list<ByteSpan> parts) {
  auto rgb = RunDigest(EVP_sm3(), parts);
  if (!rgb) {
    // SM3 missing from the library is a broken test rig.
    std::abort();
  }
  return *rgb;
}

}  // namespace

// Lengths are compared openly; the contents go through CRYPTO_memcmp, whose running time does not
// depend on where the first difference lies. Two empty spans are equal.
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

// Returns 0 for an unknown cipher. Callers must test for that before they divide by the result, as
// SimChannelDecrypt and SimBlockCipher do.
unsigned SimCipherBlockLength(std::uint8_t byAlgId) {
  switch (byAlgId) {
    case kSimAlgSm4:
      return 16;
    case kSimAlgDes:
    case kSimAlg3Des2Key:
    case kSimAlg3Des3Key:
      return 8;
    default:
      return 0;
  }
}

// CSimCard::ChannelAlg takes a family byte as a channel cipher when this returns 16. A new 16-byte
// entry here can thus give another token family a secure channel.
unsigned SimCipherKeyLength(std::uint8_t byAlgId) {
  switch (byAlgId) {
    case kSimAlgSm4:
    case kSimAlg3Des2Key:
      return 16;
    case kSimAlgDes:
      return 8;
    case kSimAlg3Des3Key:
      return 24;
    default:
      return 0;
  }
}

// Padding adds between one byte and a whole block. A 16-byte challenge comes out as 32 bytes under
// SM4 and as 24 under two-key triple DES.
std::optional<Bytes> SimChannelEncrypt(std::uint8_t byAlgId, ByteSpan rgbKey, ByteSpan rgbIn) {
  const auto out = RunCipher(byAlgId, true, false, true, rgbKey, {}, rgbIn);
  if (!out) {
    return std::nullopt;
  }
  return Bytes(out->Span().begin(), out->Span().end());
}

// A wrong key usually shows as bad padding, but it can also yield plausible padding by chance.
// Callers therefore check the content too: OpenSecureBody compares the rolling value and the
// length field.
std::optional<CSimSecret> SimChannelDecrypt(std::uint8_t byAlgId, ByteSpan rgbKey, ByteSpan rgbIn) {
  const unsigned nBlock = SimCipherBlockLength(byAlgId);
  if (nBlock == 0 || rgbIn.empty() || rgbIn.size() % nBlock != 0) {
    return std::nullopt;
  }
  return RunCipher(byAlgId, false, false, true, rgbKey, {}, rgbIn);
}

// Neither adds nor checks padding, so the input must be whole blocks. SealSecureReply uses this to
// send a body whose padding it has spoilt itself.
std::optional<CSimSecret> SimBlockCipher(std::uint8_t byAlgId, bool fEncrypt, bool fEcb, ByteSpan rgbKey,
                                         ByteSpan rgbIv, ByteSpan rgbIn) {
  const unsigned nBlock = SimCipherBlockLength(byAlgId);
  if (nBlock == 0 || rgbIn.size() % nBlock != 0) {
    return std::nullopt;
  }
  // Empty input succeeds with an empty result before the key, the IV or the cipher's availability
  // is looked at.
  if (rgbIn.empty()) {
    return CSimSecret();
  }
  return RunCipher(byAlgId, fEncrypt, fEcb, false, rgbKey, rgbIv, rgbIn);
}

std::optional<Bytes> SimDigest(std::uint8_t byHashId, ByteSpan rgbIn) {
  // The combined digest is 36 bytes, with the 20 of SHA-1 first and the 16 of MD5 after them.
  if (byHashId == kSimAlgSha1Md5) {
    auto rgbSha1 = RunDigest(EVP_sha1(), {rgbIn});
    const auto rgbMd5 = RunDigest(EVP_md5(), {rgbIn});
    if (!rgbSha1 || !rgbMd5) {
      return std::nullopt;
    }
    rgbSha1->insert(rgbSha1->end(), rgbMd5->begin(), rgbMd5->end());
    return rgbSha1;
  }
  return RunDigest(DigestOf(byHashId), {rgbIn});
}

Bytes SimMd5(ByteSpan rgbIn) { return SimDigest(kSimAlgMd5, rgbIn).value_or(Bytes(16, 0)); }

Bytes SimSm3(ByteSpan rgbIn) { return Sm3Of({rgbIn}); }

// There are three outcomes: a prefix to put before the digest, an empty prefix for hashes whose
// digest is signed bare, and nothing for an unknown id. Callers must keep the last two apart,
// since the empty prefix is a valid answer.
std::optional<Bytes> SimDigestInfoPrefix(std::uint8_t byHashId) {
  switch (byHashId) {
    case kSimAlgMd5:
      return Bytes{0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04,
                   0x10};
    case kSimAlgSha1:
      return Bytes{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    case kSimAlgSha256:
      return Bytes{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case kSimAlgSha512:
      return Bytes{0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                   0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    case kSimAlgSha1Md5:
    case kSimAlgSm3:
      return Bytes{};
    default:
      return std::nullopt;
  }
}

// Builds 00 01 FF..FF 00 T with k bytes in total. The 11 covers the three fixed bytes and at least
// eight of filler. For k = 128 and a SHA-1 T of 15 + 20 = 35 bytes, the zero separator lands at
// index 92 after 90 filler bytes.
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
  // A separator in the last byte is valid and gives an empty message, because the subspan then
  // starts right at the end of the block.
  return CSimSecret(rgbBlock.subspan(i + 1));
}

// ---------------------------------------------------------------- RSA

namespace {

// Odd primes below 2^13 (1027 of them), the sieve a candidate passes before
// any modular exponentiation.
const std::vector<BN_ULONG>& SievePrimes() {
  static const std::vector<BN_ULONG> s_rgPrimes = [] {
    constexpr unsigned kLimit = 1u << 13;
    std::vector<bool> composite(kLimit);
    std::vector<BN_ULONG> rg;
    for (unsigned i = 3; i < kLimit; i += 2) {
      if (composite[i]) continue;
      rg.push_back(i);
      // Smaller multiples of i were already marked by smaller primes, and the step of 2i passes
      // over the even ones: for 3 it marks 9, 15, 21. The square of the largest i is about 67
      // million and fits an unsigned int.
      for (unsigned j = i * i; j < kLimit; j += 2 * i) composite[j] = true;
    }
    return rg;
  }();
  return s_rgPrimes;
}

// Miller-Rabin rounds with random bases that leave a random candidate of
// nBits composite with probability below 2^-128 (Damgard, Landrock and
// Pomerance's bound, as OpenSSL 1.1.1 counted them). OpenSSL 3 runs 64
// rounds on every prime it keeps, whatever its length: most of the time of
// a key pair, and key pairs are most of the simulated token's work.
int MillerRabinRounds(int nBits) {
  // Larger candidates need fewer rounds for the same bound. The 512-bit primes of a 1024-bit key
  // and the 1024-bit primes of a 2048-bit key both get 5, and the 2048-bit primes of a 4096-bit
  // key get 4.
  return nBits >= 1345 ? 4 : nBits >= 476 ? 5 : nBits >= 400 ? 6 : nBits >= 347 ? 7 : nBits >= 308 ? 8 : 27;
}

struct MontFree {
  void operator()(BN_MONT_CTX* p) const noexcept { BN_MONT_CTX_free(p); }
};

// 1: n (odd, above 3) is a probable prime; 0: composite; -1: OpenSSL failed.
int MillerRabin(const BIGNUM* n, int nRounds, BN_CTX* ctx) {
  BnPtr n1(BN_new()), d(BN_new()), range(BN_new()), a(BN_new()), x(BN_new());
  std::unique_ptr<BN_MONT_CTX, MontFree> mont(BN_MONT_CTX_new());
  if (!n1 || !d || !range || !a || !x || !mont || BN_copy(n1.get(), n) == nullptr || BN_sub_word(n1.get(), 1) != 1 ||
      BN_copy(range.get(), n) == nullptr || BN_sub_word(range.get(), 3) != 1 || BN_MONT_CTX_set(mont.get(), n, ctx) != 1) {
    return -1;
  }
  // Writes n - 1 as 2^s times an odd d. Since n is odd, bit 0 of n - 1 is clear and the search can
  // start at 1. For n = 13, 12 gives s = 2 and d = 3.
  int s = 1;
  while (!BN_is_bit_set(n1.get(), s)) ++s;
  if (BN_rshift(d.get(), n1.get(), s) != 1) return -1;
  for (int nRound = 0; nRound < nRounds; ++nRound) {
    // a in [2, n - 2]
    if (BN_priv_rand_range_ex(a.get(), range.get(), 0, ctx) != 1 || BN_add_word(a.get(), 2) != 1 ||
        BN_mod_exp_mont(x.get(), a.get(), d.get(), n, ctx, mont.get()) != 1) {
      return -1;
    }
    // Starting at 1 or n - 1 means this base has nothing to say against n, so the next one is
    // tried.
    if (BN_is_one(x.get()) || BN_cmp(x.get(), n1.get()) == 0) continue;
    bool fWitnessFails = false;
    // Squares at most s - 1 times, looking for n - 1. Reaching 1 first means that the value before
    // was a square root of 1 other than 1 and n - 1, which a prime modulus does not have.
    // fWitnessFails is set when the base could not show n to be composite.
    for (int j = 1; j < s && !fWitnessFails; ++j) {
      if (BN_mod_mul(x.get(), x.get(), x.get(), n, ctx) != 1) return -1;
      if (BN_is_one(x.get())) return 0;
      fWitnessFails = BN_cmp(x.get(), n1.get()) == 0;
    }
    if (!fWitnessFails) return 0;
  }
  return 1;
}

// A probable prime of exactly nBits with its top two bits set: a random odd
// start, then the next odd numbers that no sieve prime divides, each tested
// until one passes (a new start after 2^16 steps).
bool GenerateProbablePrime(BIGNUM* prime, int nBits, BN_CTX* ctx) {
  const std::vector<BN_ULONG>& rgPrimes = SievePrimes();
  std::vector<BN_ULONG> rgResidue(rgPrimes.size());
  const int nRounds = MillerRabinRounds(nBits);
  constexpr BN_ULONG kMaxDelta = 1u << 16;
  for (;;) {
    // With the top two bits set, each prime is at least 3/4 of 2^nBits. The product of two is then
    // at least 9/16 of the full range, which is above one half, so the modulus does not come out a
    // bit short.
    if (BN_priv_rand_ex(prime, nBits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD, 0, ctx) != 1) return false;
    for (std::size_t i = 0; i < rgPrimes.size(); ++i) {
      // The big divisions are done once per start. Each later candidate needs only small
      // arithmetic on these residues. BN_mod_word reports failure as the all-ones word.
      rgResidue[i] = BN_mod_word(prime, rgPrimes[i]);
      if (rgResidue[i] == static_cast<BN_ULONG>(-1)) return false;
    }
    BN_ULONG delta = 0;
    for (BN_ULONG step = 0; step < kMaxDelta; step += 2) {
      bool fDivisible = false;
      for (std::size_t i = 0; i < rgPrimes.size() && !fDivisible; ++i) {
        // If the start leaves 5 modulo 7, step 2 gives 7 and the candidate is skipped. A candidate
        // equal to a sieve prime would be skipped as well, so nBits must be well above 13; the
        // caller here passes at least 512.
        fDivisible = (rgResidue[i] + step) % rgPrimes[i] == 0;
      }
      if (fDivisible) continue;
      // prime already stands at the last candidate tested, delta above the start, so just the
      // difference is added. After a test at step 4, a candidate at step 10 adds 6.
      if (BN_add_word(prime, step - delta) != 1) return false;
      delta = step;
      // Adding the step can carry past the top bit. Such a number is too long for the key, so a
      // new start is drawn.
      if (BN_num_bits(prime) != nBits) break;
      const int nPrime = MillerRabin(prime, nRounds, ctx);
      if (nPrime < 0) return false;
      if (nPrime == 1) return true;
    }
  }
}

// d for a key of 1024 bits or more from two primes of half its length each.
// OpenSSL's own generation of a 2048-bit key follows SP 800-56B (auxiliary
// primes and their checks): two and a half times the time of two primes
// found directly. It accepts the same exponents (odd, above 2^16), and its
// keys are as random: two independent primes with their top two bits set,
// so that n has exactly nBits.
BnPtr GenerateRsaPrivateExponent(unsigned nBits, const BIGNUM* e, BnPtr* pN) {
  // The secure variants take their memory from OpenSSL's secure heap if the process has set one
  // up, and from the ordinary heap otherwise.
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr p(BN_secure_new()), q(BN_secure_new()), p1(BN_secure_new()), q1(BN_secure_new());
  BnPtr gcd(BN_new()), lcm(BN_secure_new()), d(BN_secure_new()), n(BN_new());
  if (!ctx || !p || !q || !p1 || !q1 || !gcd || !lcm || !d || !n) return nullptr;
  // Draws primes until prime - 1 shares no factor with e, and leaves prime - 1 in less. With a
  // common factor, e would have no inverse below and BN_mod_inverse would fail.
  const auto primeFor = [&](BIGNUM* prime, BIGNUM* less) {
    for (;;) {
      if (!GenerateProbablePrime(prime, static_cast<int>(nBits / 2), ctx.get()) ||
          BN_sub(less, prime, BN_value_one()) != 1 || BN_gcd(gcd.get(), less, e, ctx.get()) != 1) {
        return false;
      }
      if (BN_is_one(gcd.get())) return true;
    }
  };
  for (;;) {
    if (!primeFor(p.get(), p1.get()) || !primeFor(q.get(), q1.get())) return nullptr;
    // Equal primes would make n a square, whose root gives the key away.
    if (BN_cmp(p.get(), q.get()) == 0) continue;
    // d = e^-1 mod lcm(p-1, q-1), and above 2^(nBits/2) as SP 800-56B
    // wants it (else the primes are drawn again).
    if (BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1 || BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
        BN_mul(lcm.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
        BN_div(lcm.get(), nullptr, lcm.get(), gcd.get(), ctx.get()) != 1 ||
        BN_mod_inverse(d.get(), e, lcm.get(), ctx.get()) == nullptr) {
      return nullptr;
    }
    // If either length is off, both primes are drawn again. Neither p nor q is handed on: the key
    // works with n and d alone.
    if (BN_num_bits(n.get()) == static_cast<int>(nBits) && BN_num_bits(d.get()) > static_cast<int>(nBits / 2)) break;
  }
  *pN = std::move(n);
  return d;
}

}  // namespace

// Takes one of three ways. An even length from 1024 bits with an odd exponent above 2^16 uses the
// prime search above. An even length from 2048 bits with any other exponent is refused. Everything
// else goes to OpenSSL. All successful ways end in keyOf, so the stored form is the same.
std::optional<CSimRsaKey> CSimRsaKey::Generate(unsigned nBits, std::uint32_t dwExponent) {
  // n and d take the key's whole length; d leaves no copy behind.
  const std::size_t k = (nBits + 7) / 8;
  // Pads n and d to k bytes, 128 for a 1024-bit key, so a d with leading zero bytes keeps its full
  // length. The exponent keeps its natural length.
  const auto keyOf = [k](const BIGNUM* n, const BIGNUM* e, const BIGNUM* d) -> std::optional<CSimRsaKey> {
    const auto rgbN = FromBn(n, k);
    const auto rgbE = FromBn(e, static_cast<std::size_t>(BN_num_bytes(e)));
    auto rgbD = FromBn(d, k);
    if (!rgbN || !rgbE || !rgbD) return std::nullopt;
    CSimRsaKey key;
    key.m_rgbN = *rgbN;
    key.m_rgbE = *rgbE;
    key.m_d.Assign(*rgbD);
    OPENSSL_cleanse(rgbD->data(), rgbD->size());
    return key;
  };
  // Shorter keys (and any key with an exponent a 2048-bit one may not have)
  // keep OpenSSL's generation and what it refuses.
  const bool fDirectExponent = dwExponent % 2 == 1 && dwExponent > 0x10000;
  if (nBits >= 2048 && nBits % 2 == 0 && !fDirectExponent) return std::nullopt;
  if (nBits >= 1024 && nBits % 2 == 0 && fDirectExponent) {
    BnPtr e(BN_new());
    BnPtr n;
    if (!e || BN_set_word(e.get(), dwExponent) != 1) return std::nullopt;
    const BnPtr d = GenerateRsaPrivateExponent(nBits, e.get(), &n);
    if (!d) return std::nullopt;
    return keyOf(n.get(), e.get(), d.get());
  }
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
  // OpenSSL allocates a number for each pointer that comes in null, and the BnPtr objects below
  // take ownership. A failed call leaves its pointer null, which the joint test then catches.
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
  return keyOf(n.get(), eOut.get(), d.get());
}

// Rebuilds a key from stored or fixture bytes. Leading zeros of n are dropped, so k is the true
// modulus length that PrivateRaw later demands of its input. The test d < n also guarantees that d
// fits k bytes, which is why the FromBn results can be used without a check.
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
  // The small first byte puts the probe below any n whose top byte is above 01, and so below any
  // modulus that fills its top byte. PublicRaw refuses a value that is not below n, and the key
  // would then be refused too.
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

// Right-aligns the exponent in four bytes: 01 00 01 becomes 00 01 00 01.
Bytes CSimRsaKey::Exponent4() const {
  Bytes rgb(4, 0);
  const std::size_t cb = std::min<std::size_t>(4, m_rgbE.size());
  std::copy(m_rgbE.end() - static_cast<std::ptrdiff_t>(cb), m_rgbE.end(), rgb.end() - static_cast<std::ptrdiff_t>(cb));
  return rgb;
}

// The modulus followed by the four-byte exponent, 132 bytes for a 1024-bit key.
// SimRsaVerifyMessage splits it by cutting off the last four bytes, and the card signs this same
// form as its authentication key.
Bytes CSimRsaKey::PublicBlob() const {
  Bytes rgb = m_rgbN;
  const Bytes rgbE = Exponent4();
  rgb.insert(rgb.end(), rgbE.begin(), rgbE.end());
  return rgb;
}

// Raises the input to d modulo n, for signing and decryption alike, without looking at any
// padding. The input must be exactly as long as the modulus and, as a number, below it. The result
// has the same length, leading zeros included.
std::optional<CSimSecret> CSimRsaKey::PrivateRaw(ByteSpan rgbIn) const {
  if (rgbIn.size() != m_rgbN.size() || m_d.empty()) {
    return std::nullopt;
  }
  BnPtr x = ToBn(rgbIn), n = ToBn(m_rgbN), d = ToBn(m_d.Span()), r(BN_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!x || !n || !d || !r || !ctx || BN_cmp(x.get(), n.get()) >= 0) {
    return std::nullopt;
  }
  // Marks the exponent so that OpenSSL picks constant-time code for it. The Montgomery power needs
  // an odd modulus and fails on an even one.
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

// Asks only that the value be below n; a shorter input is fine. The output is padded to the
// modulus length, which is the length PrivateRaw accepts.
std::optional<Bytes> CSimRsaKey::PublicRaw(ByteSpan rgbIn) const {
  BnPtr x = ToBn(rgbIn), n = ToBn(m_rgbN), e = ToBn(m_rgbE), r(BN_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!x || !n || !e || !r || !ctx || BN_cmp(x.get(), n.get()) >= 0 ||
      BN_mod_exp(r.get(), x.get(), e.get(), n.get(), ctx.get()) != 1) {
    return std::nullopt;
  }
  return FromBn(r.get(), m_rgbN.size());
}

// The hash id picks the prefix and nothing else: the digest is taken as given, and its length is
// not compared with the hash. What must hold is that prefix and digest leave 11 bytes of the
// modulus free.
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

// A wrong length, a value not below n and bad padding all end in the same empty result, which
// OnSetSessionKey answers with one status.
std::optional<CSimSecret> CSimRsaKey::Decrypt(ByteSpan rgbCipher) const {
  const auto block = PrivateRaw(rgbCipher);
  if (!block) {
    return std::nullopt;
  }
  return SimPkcs1UnwrapEncryptionBlock(block->Span());
}

// ---------------------------------------------------------------- SM2

namespace {

// The recommended curve with its order and a context for one computation.
class CSm2Math {
 public:
  // Either allocation can fail, so Ok() has to hold before the group's order is used. The BN_CTX
  // is scratch space that must not be shared between threads, and each computation makes its own.
  CSm2Math() : m_group(EC_GROUP_new_by_curve_name(NID_sm2)), m_ctx(BN_CTX_new()) {}
  bool Ok() const noexcept { return m_group && m_ctx; }
  const EC_GROUP* Group() const noexcept { return m_group.get(); }
  // The order belongs to the group: callers must not free it or keep it longer than this object.
  const BIGNUM* Order() const noexcept { return EC_GROUP_get0_order(m_group.get()); }
  BN_CTX* Ctx() const noexcept { return m_ctx.get(); }

  PointPtr NewPoint() const { return PointPtr(EC_POINT_new(m_group.get())); }
  // X || Y (64 bytes) as a point of the curve; nothing when it is none.
  PointPtr PointOf(ByteSpan rgbXY) const {
    if (rgbXY.size() != 64) {
      return nullptr;
    }
    BnPtr x = ToBn(rgbXY.first(32)), y = ToBn(rgbXY.subspan(32));
    PointPtr point = NewPoint();
    // The curve test matters because Decrypt and Agree multiply the resulting point by the private
    // scalar, and that is meaningful for points of this curve alone.
    if (!x || !y || !point ||
        EC_POINT_set_affine_coordinates(Group(), point.get(), x.get(), y.get(), Ctx()) != 1 ||
        EC_POINT_is_on_curve(Group(), point.get(), Ctx()) != 1 || EC_POINT_is_at_infinity(Group(), point.get())) {
      return nullptr;
    }
    return point;
  }
  // X || Y of a finite point.
  std::optional<CSimSecret> Coordinates(const EC_POINT* pPoint) const {
    BnPtr x(BN_new()), y(BN_new());
    if (!x || !y || EC_POINT_is_at_infinity(Group(), pPoint) ||
        EC_POINT_get_affine_coordinates(Group(), pPoint, x.get(), y.get(), Ctx()) != 1) {
      return std::nullopt;
    }
    // Each coordinate takes a fixed 32 bytes. Without the padding, a coordinate with a leading
    // zero byte would shift everything hashed after it, and the two sides would derive different
    // keys.
    CSimWipedBytes rgb(64);
    if (BN_bn2binpad(x.get(), rgb.data(), 32) != 32 || BN_bn2binpad(y.get(), rgb.data() + 32, 32) != 32) {
      return std::nullopt;
    }
    return CSimSecret(rgb.span());
  }
  // k in [1, n-1], random.
  BnPtr RandomScalar() const {
    BnPtr k(BN_new());
    // The draw covers 0 to n - 1, so zero is drawn again. A generator failure ends the loop and
    // returns null.
    while (k && BN_priv_rand_range(k.get(), Order()) == 1) {
      if (!BN_is_zero(k.get())) {
        return k;
      }
    }
    return nullptr;
  }
  // Curve coefficients and generator, 32 bytes each, for the Z value.
  std::optional<Bytes> CurveBytes() const {
    BnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    if (!p || !a || !b || !gx || !gy || EC_GROUP_get_curve(Group(), p.get(), a.get(), b.get(), Ctx()) != 1 ||
        EC_POINT_get_affine_coordinates(Group(), EC_GROUP_get0_generator(Group()), gx.get(), gy.get(), Ctx()) != 1) {
      return std::nullopt;
    }
    Bytes rgb(128);
    // The order a, b, Gx, Gy is the one that the Z hash needs. The prime p is fetched along with a
    // and b but is not part of the output.
    const BIGNUM* rgp[] = {a.get(), b.get(), gx.get(), gy.get()};
    for (std::size_t i = 0; i < 4; ++i) {
      if (BN_bn2binpad(rgp[i], rgb.data() + 32 * i, 32) != 32) {
        return std::nullopt;
      }
    }
    return rgb;
  }

 private:
  std::unique_ptr<EC_GROUP, GroupFree> m_group;
  BnCtxPtr m_ctx;
};

// SimSm2VerifyMessage hashes this id, so a message signed by SignMessage under a different one
// does not verify there.
constexpr std::uint8_t kDefaultUserId[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                             '1', '2', '3', '4', '5', '6', '7', '8'};

std::optional<Bytes> ZValueOf(ByteSpan rgbPublic, ByteSpan rgbUserId) {
  CSm2Math math;
  const auto curve = math.Ok() ? math.CurveBytes() : std::nullopt;
  // The id's length in bits must fit two bytes: 8191 bytes make 65528 bits, while 8192 would make
  // 65536 and wrap to 0.
  if (!curve || rgbUserId.size() > 8191 || rgbPublic.size() != 64) {
    return std::nullopt;
  }
  const unsigned nBits = static_cast<unsigned>(rgbUserId.size()) * 8;
  // Big-endian bit length: the 16-byte default id gives 128 bits, written as 00 80.
  const std::uint8_t rgbEntl[2] = {static_cast<std::uint8_t>(nBits >> 8), static_cast<std::uint8_t>(nBits)};
  return Sm3Of({ByteSpan(rgbEntl), rgbUserId, ByteSpan(*curve), rgbPublic});
}

// r || s over e with the scalar d.
std::optional<Bytes> Sm2Sign(const BIGNUM* pD, ByteSpan rgbE) {
  CSm2Math math;
  // The inverse of 1 + d does not depend on the nonce, so it is worked out once, before the loop.
  BnPtr e = ToBn(rgbE), one(BN_new()), dPlus1Inv(BN_new()), r(BN_new()), s(BN_new()), t(BN_new());
  PointPtr kG = math.NewPoint();
  if (!math.Ok() || !e || !one || !dPlus1Inv || !r || !s || !t || !kG || BN_one(one.get()) != 1 ||
      BN_mod_add(t.get(), pD, one.get(), math.Order(), math.Ctx()) != 1 ||
      BN_mod_inverse(dPlus1Inv.get(), t.get(), math.Order(), math.Ctx()) == nullptr) {
    return std::nullopt;
  }
  // Each try draws a new k. The cases that force another try are extremely rare, and the limit
  // merely keeps the loop finite.
  for (int nTry = 0; nTry < 64; ++nTry) {
    BnPtr k = math.RandomScalar();
    if (!k || EC_POINT_mul(math.Group(), kG.get(), k.get(), nullptr, nullptr, math.Ctx()) != 1) {
      return std::nullopt;
    }
    const auto xy = math.Coordinates(kG.get());
    BnPtr x1 = xy ? ToBn(xy->Span().first(32)) : nullptr;
    if (!x1 || BN_mod_add(r.get(), e.get(), x1.get(), math.Order(), math.Ctx()) != 1) {
      return std::nullopt;
    }
    // r = 0 or r + k = n: another k.
    if (BN_is_zero(r.get()) || BN_add(t.get(), r.get(), k.get()) != 1) {
      continue;
    }
    // Both r and k are below n, so their sum is below 2n, and n is the one multiple of the order
    // it can hit. The sum is therefore formed without reduction.
    if (BN_cmp(t.get(), math.Order()) == 0) {
      continue;
    }
    // s = (1 + d)^-1 (k - r d) mod n.
    if (BN_mod_mul(t.get(), r.get(), pD, math.Order(), math.Ctx()) != 1 ||
        BN_mod_sub(t.get(), k.get(), t.get(), math.Order(), math.Ctx()) != 1 ||
        BN_mod_mul(s.get(), dPlus1Inv.get(), t.get(), math.Order(), math.Ctx()) != 1) {
      return std::nullopt;
    }
    if (BN_is_zero(s.get())) {
      continue;
    }
    // Both halves are padded to 32 bytes, because SimSm2VerifyDigest splits the signature at the
    // middle.
    Bytes rgb(64);
    if (BN_bn2binpad(r.get(), rgb.data(), 32) != 32 || BN_bn2binpad(s.get(), rgb.data() + 32, 32) != 32) {
      return std::nullopt;
    }
    return rgb;
  }
  return std::nullopt;
}

}  // namespace

// RandomScalar can return n - 1, which FromPrivate refuses, so an empty result is possible even
// when OpenSSL works. InstallIdentitySecrets repeats the call until it has a key.
std::optional<CSimSm2Key> CSimSm2Key::Generate() {
  CSm2Math math;
  BnPtr d = math.Ok() ? math.RandomScalar() : nullptr;
  if (!d) {
    return std::nullopt;
  }
  CSimWipedBytes rgbD(32);
  if (BN_bn2binpad(d.get(), rgbD.data(), 32) != 32) {
    return std::nullopt;
  }
  return FromPrivate(rgbD.span());
}

// Computes the public point as d times the generator, so a key loaded from its scalar has matching
// halves. The scalar must be exactly 32 bytes, leading zeros included.
std::optional<CSimSm2Key> CSimSm2Key::FromPrivate(ByteSpan rgbD) {
  CSm2Math math;
  if (rgbD.size() != 32 || !math.Ok()) {
    return std::nullopt;
  }
  // d in [1, n-2]: the signature needs 1 + d to be invertible.
  BnPtr d = ToBn(rgbD), nMinus1(BN_dup(math.Order()));
  PointPtr q = math.NewPoint();
  if (!d || !nMinus1 || !q || BN_is_zero(d.get()) || BN_sub_word(nMinus1.get(), 1) != 1 ||
      BN_cmp(d.get(), nMinus1.get()) >= 0 ||
      EC_POINT_mul(math.Group(), q.get(), d.get(), nullptr, nullptr, math.Ctx()) != 1) {
    return std::nullopt;
  }
  const auto xy = math.Coordinates(q.get());
  if (!xy) {
    return std::nullopt;
  }
  CSimSm2Key key;
  std::copy_n(xy->data(), 32, key.m_rgbX.begin());
  std::copy_n(xy->data() + 32, 32, key.m_rgbY.begin());
  key.m_d.Assign(rgbD);
  return key;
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

std::optional<Bytes> CSimSm2Key::ZValue(ByteSpan rgbUserId) const { return ZValueOf(PublicBlob(), rgbUserId); }

// Signs the 32 bytes as they stand and mixes in no user id. The card's authentication key is
// signed in this form; SignMessage puts the Z value in front first.
std::optional<Bytes> CSimSm2Key::SignDigest(ByteSpan rgbE) const {
  if (rgbE.size() != 32 || m_d.empty()) {
    return std::nullopt;
  }
  BnPtr d = ToBn(m_d.Span());
  if (!d) {
    return std::nullopt;
  }
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  return Sm2Sign(d.get(), rgbE);
}

// Hashes Z and the message together, which binds the signature to the user id and the public key.
// SimSm2VerifyMessage repeats the same two steps.
std::optional<Bytes> CSimSm2Key::SignMessage(ByteSpan rgbUserId, ByteSpan rgbMessage) const {
  const auto z = ZValue(rgbUserId);
  if (!z) {
    return std::nullopt;
  }
  return SignDigest(Sm3Of({ByteSpan(*z), rgbMessage}));
}

// Joins SM3(Z || 1), SM3(Z || 2) and so on, with the counter as four big-endian bytes, until cbOut
// bytes are filled. For 48 bytes it takes all 32 of the first block and 16 of the second. A length
// of 0 gives an empty secret.
CSimSecret SimSm2Kdf(ByteSpan rgbZ, std::size_t cbOut) {
  CSimWipedBytes out(cbOut);
  std::size_t ib = 0;
  for (std::uint32_t dwCounter = 1; ib < cbOut; ++dwCounter) {
    const std::uint8_t rgbCounter[4] = {static_cast<std::uint8_t>(dwCounter >> 24),
                                        static_cast<std::uint8_t>(dwCounter >> 16),
                                        static_cast<std::uint8_t>(dwCounter >> 8), static_cast<std::uint8_t>(dwCounter)};
    Bytes rgbBlock = Sm3Of({rgbZ, ByteSpan(rgbCounter)});
    const std::size_t cb = std::min(rgbBlock.size(), cbOut - ib);
    std::copy_n(rgbBlock.begin(), cb, out.data() + ib);
    OPENSSL_cleanse(rgbBlock.data(), rgbBlock.size());
    ib += cb;
  }
  return CSimSecret(out.span());
}

// 04 || x1 || y1 || C2 || C3; C3 = SM3(x2 || M || y2). A cipher text of the
// bare 97 bytes carries an empty message.
std::optional<CSimSecret> CSimSm2Key::Decrypt(ByteSpan rgbCipher) const {
  CSm2Math math;
  if (rgbCipher.size() < kSimSm2CipherOverhead || rgbCipher[0] != 0x04 || m_d.empty() || !math.Ok()) {
    return std::nullopt;
  }
  PointPtr c1 = math.PointOf(rgbCipher.subspan(1, 64));
  BnPtr d = ToBn(m_d.Span());
  PointPtr shared = math.NewPoint();
  if (!c1 || !d || !shared) {
    return std::nullopt;
  }
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (EC_POINT_mul(math.Group(), shared.get(), nullptr, c1.get(), d.get(), math.Ctx()) != 1) {
    return std::nullopt;
  }
  const auto xy = math.Coordinates(shared.get());
  if (!xy) {
    return std::nullopt;
  }
  // The overhead of 97 is 1 for the leading byte, 64 for the point and 32 for the hash. A 129-byte
  // input thus holds a 32-byte message at offsets 65 to 96.
  const std::size_t cbPlain = rgbCipher.size() - kSimSm2CipherOverhead;
  const ByteSpan rgbC2 = rgbCipher.subspan(65, cbPlain);
  const CSimSecret t = SimSm2Kdf(xy->Span(), cbPlain);
  // An all-zero key stream would mean that C2 is the message itself, and it is refused. The size
  // test is needed because all_of is true for an empty range, which would turn away the empty
  // message.
  if (cbPlain != 0 && std::all_of(t.Span().begin(), t.Span().end(), [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  CSimWipedBytes plain(cbPlain);
  for (std::size_t i = 0; i < cbPlain; ++i) {
    plain.data()[i] = static_cast<std::uint8_t>(rgbC2[i] ^ t.data()[i]);
  }
  // The hash covers the recovered message between the two shared coordinates. The plaintext leaves
  // the function only if it matches, so a changed C2 or a wrong key gives nothing.
  const Bytes rgbU = Sm3Of({xy->Span().first(32), plain.span(), xy->Span().subspan(32)});
  if (!SimEqualConstTime(rgbU, rgbCipher.last(32))) {
    return std::nullopt;
  }
  return CSimSecret(plain.span());
}

// Both sides reach the same point, since d1 times (d2 G) equals d2 times (d1 G), and derive 16 key
// bytes from it. The same pair of keys therefore gives the same result each time. A key without a
// scalar counts as d = 0, which leads to the point at infinity, and Coordinates refuses that.
std::optional<CSimSecret> CSimSm2Key::Agree(ByteSpan rgbPeerPublic) const {
  CSm2Math math;
  PointPtr peer = math.Ok() ? math.PointOf(rgbPeerPublic) : nullptr;
  BnPtr d = ToBn(m_d.Span());
  PointPtr shared = math.NewPoint();
  if (!peer || !d || !shared ||
      EC_POINT_mul(math.Group(), shared.get(), nullptr, peer.get(), d.get(), math.Ctx()) != 1) {
    return std::nullopt;
  }
  const auto xy = math.Coordinates(shared.get());
  if (!xy) {
    return std::nullopt;
  }
  return SimSm2Kdf(xy->Span(), 16);
}

bool SimSm2PointOnCurve(ByteSpan rgbPublic) {
  CSm2Math math;
  return math.Ok() && math.PointOf(rgbPublic) != nullptr;
}

// Produces the layout that CSimSm2Key::Decrypt reads, 97 bytes longer than the message. An empty
// message is refused here, although Decrypt accepts one.
std::optional<Bytes> SimSm2Encrypt(ByteSpan rgbPublic, ByteSpan rgbPlain) {
  CSm2Math math;
  PointPtr p = math.Ok() ? math.PointOf(rgbPublic) : nullptr;
  if (!p || rgbPlain.empty()) {
    return std::nullopt;
  }
  PointPtr c1 = math.NewPoint(), shared = math.NewPoint();
  for (int nTry = 0; nTry < 64 && c1 && shared; ++nTry) {
    BnPtr k = math.RandomScalar();
    // c1 is k times the generator and shared is k times the public point. The holder of d gets the
    // same shared point as d times c1.
    if (!k || EC_POINT_mul(math.Group(), c1.get(), k.get(), nullptr, nullptr, math.Ctx()) != 1 ||
        EC_POINT_mul(math.Group(), shared.get(), nullptr, p.get(), k.get(), math.Ctx()) != 1) {
      return std::nullopt;
    }
    const auto x1y1 = math.Coordinates(c1.get());
    const auto xy = math.Coordinates(shared.get());
    if (!x1y1 || !xy) {
      return std::nullopt;
    }
    const CSimSecret t = SimSm2Kdf(xy->Span(), rgbPlain.size());
    // Such a stream would leave the message readable, so another k is drawn, up to the limit of
    // 64.
    if (std::all_of(t.Span().begin(), t.Span().end(), [](std::uint8_t b) { return b == 0; })) {
      continue;
    }
    Bytes rgbOut{0x04};
    rgbOut.insert(rgbOut.end(), x1y1->Span().begin(), x1y1->Span().end());
    for (std::size_t i = 0; i < rgbPlain.size(); ++i) {
      rgbOut.push_back(static_cast<std::uint8_t>(rgbPlain[i] ^ t.data()[i]));
    }
    const Bytes rgbC3 = Sm3Of({xy->Span().first(32), rgbPlain, xy->Span().subspan(32)});
    rgbOut.insert(rgbOut.end(), rgbC3.begin(), rgbC3.end());
    return rgbOut;
  }
  return std::nullopt;
}

// Recomputes x1 from s G + t P with t = r + s. For a signature made by Sm2Sign, s + t d = s (1 +
// d) + r d = k, so the sum is the signer's k G and (e + x1) mod n gives r again.
bool SimSm2VerifyDigest(ByteSpan rgbPublic, ByteSpan rgbE, ByteSpan rgbSignature) {
  CSm2Math math;
  PointPtr p = math.Ok() ? math.PointOf(rgbPublic) : nullptr;
  if (!p || rgbE.size() != 32 || rgbSignature.size() != 64) {
    return false;
  }
  BnPtr r = ToBn(rgbSignature.first(32)), s = ToBn(rgbSignature.subspan(32)), e = ToBn(rgbE), t(BN_new()),
        rCheck(BN_new());
  PointPtr sum = math.NewPoint();
  // r and s must lie in 1 to n - 1, and t must not be zero, because the public key would then drop
  // out of the sum. The digest may exceed n; the modular addition reduces it.
  if (!r || !s || !e || !t || !rCheck || !sum || BN_is_zero(r.get()) || BN_is_zero(s.get()) ||
      BN_cmp(r.get(), math.Order()) >= 0 || BN_cmp(s.get(), math.Order()) >= 0 ||
      BN_mod_add(t.get(), r.get(), s.get(), math.Order(), math.Ctx()) != 1 || BN_is_zero(t.get()) ||
      EC_POINT_mul(math.Group(), sum.get(), s.get(), p.get(), t.get(), math.Ctx()) != 1) {
    return false;
  }
  const auto xy = math.Coordinates(sum.get());
  BnPtr x1 = xy ? ToBn(xy->Span().first(32)) : nullptr;
  return x1 && BN_mod_add(rCheck.get(), e.get(), x1.get(), math.Order(), math.Ctx()) == 1 &&
         BN_cmp(rCheck.get(), r.get()) == 0;
}

bool SimSm2VerifyMessage(ByteSpan rgbPublic, ByteSpan rgbMessage, ByteSpan rgbSignature) {
  const auto z = ZValueOf(rgbPublic, SimSm2DefaultUserId());
  return z && SimSm2VerifyDigest(rgbPublic, Sm3Of({ByteSpan(*z), rgbMessage}), rgbSignature);
}

bool SimRsaVerifyMessage(ByteSpan rgbPublic, std::uint8_t byHashId, ByteSpan rgbMessage, ByteSpan rgbSignature) {
  // Needs the four exponent bytes and a modulus of at least 65 bytes.
  if (rgbPublic.size() < 5 + 64) {
    return false;
  }
  const ByteSpan rgbN = rgbPublic.first(rgbPublic.size() - 4);
  const auto prefix = SimDigestInfoPrefix(byHashId);
  const auto rgbDigest = SimDigest(byHashId, rgbMessage);
  if (!prefix || !rgbDigest || rgbSignature.size() != rgbN.size()) {
    return false;
  }
  Bytes rgbT = *prefix;
  rgbT.insert(rgbT.end(), rgbDigest->begin(), rgbDigest->end());
  // Builds the one block a correct signature must open to and compares it whole. Nothing is parsed
  // out of the opened block, so a difference in the filler, the prefix or the digest fails alike.
  const auto rgbBlock = SimPkcs1SignBlock(rgbT, rgbN.size());
  BnPtr x = ToBn(rgbSignature), n = ToBn(rgbN), e = ToBn(rgbPublic.last(4)), r(BN_new());
  BnCtxPtr ctx(BN_CTX_new());
  if (!rgbBlock || !x || !n || !e || !r || !ctx || BN_cmp(x.get(), n.get()) >= 0 ||
      BN_mod_exp(r.get(), x.get(), e.get(), n.get(), ctx.get()) != 1) {
    return false;
  }
  const auto rgbOpened = FromBn(r.get(), rgbN.size());
  return rgbOpened && SimEqualConstTime(*rgbOpened, *rgbBlock);
}

ByteSpan SimSm2DefaultUserId() { return ByteSpan(kDefaultUserId); }

}  // namespace zimo::sim
