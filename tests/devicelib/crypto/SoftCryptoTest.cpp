/*
 * Exercises the SoftCrypto facade: argument checks, random numbers, RSA, SM2, symmetric ciphers
 * and digests, mostly by comparing results with OpenSSL. Key pairs are made afresh at run time and
 * copied into the facade's own formats, a length-prefixed record for RSA and a flat byte array for
 * SM2. Cipher and digest contexts follow one order of calls: init allocates, updates stream data,
 * and the final step produces the tail and releases the context, while the free calls serve
 * contexts that never reach it. Failures of the random generator are simulated by keeping a
 * CFailingRandom object in scope.
 */
#include <zimo/SoftCrypto.h>
#include <zimo/ZiAlgorithms.h>
#include <zimo/ZiSm2.h>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "CryptoTestUtil.h"
#include "RandFailure.h"
#include "Sm2OpenSsl.h"

namespace {

// Ids no row of a table takes, read from the table itself: a row added
// later never turns a case that expects a refusal into an accepted one.
template <typename Row>
std::vector<BYTE> IdsWithoutRow(const Row* (*pfnFind)(BYTE)) {
  std::vector<BYTE> ids;
  // The counter is wider than a BYTE on purpose of the bound: a BYTE would wrap from 0xFF to 0 and
  // the loop would never end.
  for (unsigned id = 0; id <= 0xFF; ++id) {
    if (pfnFind(static_cast<BYTE>(id)) == nullptr) ids.push_back(static_cast<BYTE>(id));
  }
  return ids;
}

// One past the largest digest id: no digest row has it.
BYTE IdPastTheDigestRows() {
  BYTE byLargest = 0;
  for (const ZiDigestAlg& alg : ZiDigestAlgs()) byLargest = std::max(byLargest, alg.byAlgID);
  // Relies on the largest id being below 0xFF, since the cast would turn 256 into 0.
  return static_cast<BYTE>(byLargest + 1);
}

// ---------------------------------------------------------------- argument checks

TEST(SoftCryptoArgs, NullPointersAndBadSizesGetTheirCodes) {
  ZI_RSA_PUBLIC_KEY rsa{};
  BYTE buf[512] = {};
  BYTE key[24] = {};
  unsigned n = 0;
  SYMKEY_CTX* sym = nullptr;
  HASH_CTX* hash = nullptr;
  // Both contexts must exist before the table runs, because the update rows need a valid context
  // to show that another argument caused the refusal.
  ASSERT_EQ(SoftCrypto::Hash_Init(&hash, ZI_ALG_SM3), S_OK);
  ASSERT_EQ(SoftCrypto::SymEncryptInit(&sym, ZI_ALG_SM4, 2, key, nullptr), S_OK);
  struct Row {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  };
  // The RSA record stays all zero, which by itself earns NTE_BAD_KEY. The rows that expect
  // E_INVALIDARG with that record therefore also fix the order of the checks: null pointers come
  // before the key. In the same way the empty SM2 message is refused for its length before the
  // zero key is looked at. An SM2 signature has to be exactly 64 bytes, so 63 and 65 are both
  // tried.
  const Row rows[] = {
      {"GenRand pRand", [&] { return SoftCrypto::GenRand(4, nullptr, TRUE); }, E_INVALIDARG},
      {"RSA_PublicEncrypt pKey", [&] { return SoftCrypto::RSA_PublicEncrypt(buf, 1, buf, &n, nullptr); }, E_INVALIDARG},
      {"RSA_PublicEncrypt out", [&] { return SoftCrypto::RSA_PublicEncrypt(buf, 1, nullptr, &n, &rsa); }, E_INVALIDARG},
      {"RSA_PublicEncrypt pnOutLen", [&] { return SoftCrypto::RSA_PublicEncrypt(buf, 1, buf, nullptr, &rsa); },
       E_INVALIDARG},
      {"RSA_PublicEncrypt in", [&] { return SoftCrypto::RSA_PublicEncrypt(nullptr, 1, buf, &n, &rsa); }, E_INVALIDARG},
      {"RSA_PublicEncrypt zero key", [&] { return SoftCrypto::RSA_PublicEncrypt(buf, 1, buf, &n, &rsa); }, NTE_BAD_KEY},
      {"RSA_GenKey", [&] { return SoftCrypto::RSA_GenKey(); }, NTE_NOT_SUPPORTED},
      {"RSA_Verify(data) key", [&] { return SoftCrypto::RSA_Verify(nullptr, ZI_ALG_SHA1, buf, 1u, buf, 128u); },
       E_INVALIDARG},
      {"RSA_Verify(data) data", [&] { return SoftCrypto::RSA_Verify(&rsa, ZI_ALG_SHA1, nullptr, 1u, buf, 128u); },
       E_INVALIDARG},
      {"RSA_Verify(data) sig", [&] { return SoftCrypto::RSA_Verify(&rsa, ZI_ALG_SHA1, buf, 1u, nullptr, 128u); },
       E_INVALIDARG},
      {"RSA_Verify(hash) key", [&] { return SoftCrypto::RSA_Verify(nullptr, ZI_ALG_SHA1, buf, buf, 128u); },
       E_INVALIDARG},
      {"RSA_Verify(hash) hash",
       [&] { return SoftCrypto::RSA_Verify(&rsa, ZI_ALG_SHA1, static_cast<const BYTE*>(nullptr), buf, 128u); },
       E_INVALIDARG},
      {"RSA_Verify(hash) sig",
       [&] { return SoftCrypto::RSA_Verify(&rsa, ZI_ALG_SHA1, buf, static_cast<const BYTE*>(nullptr), 128u); },
       E_INVALIDARG},
      {"RSA_Encrypt key", [&] { return SoftCrypto::RSA_Encrypt(nullptr, buf, 1, buf, &n, 1); }, E_INVALIDARG},
      {"RSA_Encrypt plain", [&] { return SoftCrypto::RSA_Encrypt(&rsa, nullptr, 1, buf, &n, 1); }, E_INVALIDARG},
      {"RSA_Encrypt out", [&] { return SoftCrypto::RSA_Encrypt(&rsa, buf, 1, nullptr, &n, 1); }, E_INVALIDARG},
      {"RSA_Encrypt outlen", [&] { return SoftCrypto::RSA_Encrypt(&rsa, buf, 1, buf, nullptr, 1); }, E_INVALIDARG},
      {"SM2_GenKey", [&] { return SoftCrypto::SM2_GenKey(nullptr); }, E_INVALIDARG},
      {"SM2_GetZVal key", [&] { return SoftCrypto::SM2_GetZVal(nullptr, buf); }, E_INVALIDARG},
      {"SM2_GetZVal z", [&] { return SoftCrypto::SM2_GetZVal(buf, nullptr); }, E_INVALIDARG},
      {"SM2_Verify(msg) data", [&] { return SoftCrypto::SM2_Verify(buf, nullptr, 1u, buf, 64u); }, E_INVALIDARG},
      {"SM2_Verify(msg) sig", [&] { return SoftCrypto::SM2_Verify(buf, buf, 1u, nullptr, 64u); }, E_INVALIDARG},
      {"SM2_Verify(msg) size 63", [&] { return SoftCrypto::SM2_Verify(buf, buf, 1u, buf, 63u); }, E_INVALIDARG},
      {"SM2_Verify(msg) key", [&] { return SoftCrypto::SM2_Verify(nullptr, buf, 1u, buf, 64u); }, E_INVALIDARG},
      {"SM2_Verify(hash) key", [&] { return SoftCrypto::SM2_Verify(nullptr, buf, buf, 64u); }, E_INVALIDARG},
      {"SM2_Verify(hash) hash", [&] { return SoftCrypto::SM2_Verify(buf, nullptr, buf, 64u); }, E_INVALIDARG},
      {"SM2_Verify(hash) sig", [&] { return SoftCrypto::SM2_Verify(buf, buf, nullptr, 64u); }, E_INVALIDARG},
      {"SM2_Verify(hash) size 65", [&] { return SoftCrypto::SM2_Verify(buf, buf, buf, 65u); }, E_INVALIDARG},
      {"SM2_Encrypt key", [&] { return SoftCrypto::SM2_Encrypt(nullptr, buf, 1, buf, &n); }, E_INVALIDARG},
      {"SM2_Encrypt plain", [&] { return SoftCrypto::SM2_Encrypt(buf, nullptr, 1, buf, &n); }, E_INVALIDARG},
      {"SM2_Encrypt out", [&] { return SoftCrypto::SM2_Encrypt(buf, buf, 1, nullptr, &n); }, E_INVALIDARG},
      {"SM2_Encrypt outlen", [&] { return SoftCrypto::SM2_Encrypt(buf, buf, 1, buf, nullptr); }, E_INVALIDARG},
      {"SM2_Encrypt empty", [&] { return SoftCrypto::SM2_Encrypt(buf, buf, 0, buf, &n); }, NTE_BAD_LEN},
      {"SymEncryptInit ctx", [&] { return SoftCrypto::SymEncryptInit(nullptr, ZI_ALG_SM4, 2, key, nullptr); },
       E_INVALIDARG},
      {"SymEncryptInit key", [&] { return SoftCrypto::SymEncryptInit(&sym, ZI_ALG_SM4, 2, nullptr, nullptr); },
       E_INVALIDARG},
      {"SymDecryptInit ctx", [&] { return SoftCrypto::SymDecryptInit(nullptr, ZI_ALG_SM4, 2, key, nullptr); },
       E_INVALIDARG},
      {"SymDecryptInit key", [&] { return SoftCrypto::SymDecryptInit(&sym, ZI_ALG_SM4, 2, nullptr, nullptr); },
       E_INVALIDARG},
      {"SymKeyUpdate ctx", [&] { return SoftCrypto::SymKeyUpdate(nullptr, buf, 16, buf, &n); }, E_INVALIDARG},
      {"SymKeyUpdate in", [&] { return SoftCrypto::SymKeyUpdate(sym, nullptr, 16, buf, &n); }, E_INVALIDARG},
      {"SymKeyUpdate out", [&] { return SoftCrypto::SymKeyUpdate(sym, buf, 16, nullptr, &n); }, E_INVALIDARG},
      {"SymKeyUpdate outlen", [&] { return SoftCrypto::SymKeyUpdate(sym, buf, 16, buf, nullptr); }, E_INVALIDARG},
      {"SymKeyFinal ctx", [&] { return SoftCrypto::SymKeyFinal(nullptr, buf, &n); }, E_INVALIDARG},
      {"Hash_Init ctx", [&] { return SoftCrypto::Hash_Init(nullptr, ZI_ALG_SM3); }, E_INVALIDARG},
      {"Hash_Update ctx", [&] { return SoftCrypto::Hash_Update(nullptr, buf, 1); }, E_INVALIDARG},
      {"Hash_Update data", [&] { return SoftCrypto::Hash_Update(hash, nullptr, 1); }, E_INVALIDARG},
      {"Hash_Final ctx", [&] { return SoftCrypto::Hash_Final(nullptr, buf, &n); }, E_INVALIDARG},
      {"Hash_Digest in", [&] { return SoftCrypto::Hash_Digest(ZI_ALG_SM3, nullptr, 1, buf, &n); }, E_INVALIDARG},
      {"Hash_Digest out", [&] { return SoftCrypto::Hash_Digest(ZI_ALG_SM3, buf, 1, nullptr, &n); }, E_INVALIDARG},
      {"Hash_Digest outlen", [&] { return SoftCrypto::Hash_Digest(ZI_ALG_SM3, buf, 1, buf, nullptr); },
       E_INVALIDARG},
  };
  // The lambdas capture by reference and run here, so they see the contexts created above. Two
  // rows pass &sym to an init that must fail; if a refused init overwrote the pointer, the final
  // step after the loop would no longer succeed.
  for (const auto& row : rows) {
    EXPECT_EQ(row.call(), row.expected) << row.name;
  }
  // The context-taking entries left both contexts usable.
  EXPECT_EQ(SoftCrypto::SymKeyFinal(sym, buf, &n), S_OK);
  EXPECT_EQ(SoftCrypto::Hash_Final(hash, buf, &n), S_OK);
  // A final step with a missing output still releases its context (ASan
  // would report the leak otherwise).
  ASSERT_EQ(SoftCrypto::SymEncryptInit(&sym, ZI_ALG_SM4, 2, key, nullptr), S_OK);
  // After this call sym must be neither used nor freed, although the call failed: its context is
  // already gone. The same holds for hash two lines below.
  EXPECT_EQ(SoftCrypto::SymKeyFinal(sym, nullptr, &n), E_INVALIDARG);
  ASSERT_EQ(SoftCrypto::Hash_Init(&hash, ZI_ALG_SHA256), S_OK);
  EXPECT_EQ(SoftCrypto::Hash_Final(hash, buf, nullptr), E_INVALIDARG);
}

// Zero lengths are valid input wherever an empty value means something, and
// get a clear code where it does not.
TEST(SoftCryptoArgs, ZeroLengths) {
  // A real key is needed here, as a zero record would be refused as NTE_BAD_KEY before the empty
  // input mattered.
  EVP_PKEY* pkey = EVP_RSA_gen(1024);
  // Both start as null so that OpenSSL allocates the numbers; the test then owns them and frees
  // them.
  BIGNUM *nBn = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &nBn);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  ZI_RSA_PUBLIC_KEY rsa{};
  // BN_bn2bin writes big-endian bytes without leading zeros and returns their count, so the
  // modulus gives 128 here. The usual exponent 65537 gives three bytes, 01 00 01.
  rsa.ModulusLen = static_cast<DWORD>(BN_bn2bin(nBn, rsa.Modulus));
  rsa.PublicExponentLen = static_cast<DWORD>(BN_bn2bin(e, rsa.PublicExponent));
  BN_free(nBn);
  BN_free(e);
  EVP_PKEY_free(pkey);
  BYTE pair[96];
  ASSERT_EQ(SoftCrypto::SM2_GenKey(pair), S_OK);
  BYTE buf[256] = {}, key[16] = {};
  unsigned n = 0;
  SYMKEY_CTX* sym = nullptr;
  ASSERT_EQ(SoftCrypto::SymEncryptInit(&sym, ZI_ALG_SM4, 2, key, nullptr), S_OK);
  HASH_CTX* hash = nullptr;
  ASSERT_EQ(SoftCrypto::Hash_Init(&hash, ZI_ALG_SHA256), S_OK);
  struct Row {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  };
  // An empty RSA input is the number 0, whose power is 0 again, and an empty message can still be
  // padded. An empty RSA signature is well formed as an argument but cannot verify, hence
  // NTE_BAD_SIGNATURE and not E_INVALIDARG. Earlier rows write into buf, so the later signature
  // row reads leftover output; its result does not hang on particular bytes.
  const Row rows[] = {
      {"GenRand", [&] { return SoftCrypto::GenRand(0, buf, FALSE); }, S_OK},
      {"RSA_PublicEncrypt of nothing is 0", [&] { return SoftCrypto::RSA_PublicEncrypt(buf, 0, buf, &n, &rsa); },
       S_OK},
      {"RSA_Encrypt of nothing", [&] { return SoftCrypto::RSA_Encrypt(&rsa, buf, 0, buf, &n, 1); }, S_OK},
      {"RSA_Verify empty signature",
       [&] { return SoftCrypto::RSA_Verify(&rsa, ZI_ALG_SHA256, buf, static_cast<const BYTE*>(buf), 0u); },
       NTE_BAD_SIGNATURE},
      {"SM2_Verify empty message, bad signature", [&] { return SoftCrypto::SM2_Verify(pair, buf, 0u, buf, 64u); },
       NTE_BAD_SIGNATURE},
      {"SM2_Encrypt empty message", [&] { return SoftCrypto::SM2_Encrypt(pair, buf, 0, buf, &n); }, NTE_BAD_LEN},
      {"SymKeyUpdate nothing", [&] { return SoftCrypto::SymKeyUpdate(sym, buf, 0, buf, &n); }, S_OK},
      {"Hash_Update nothing", [&] { return SoftCrypto::Hash_Update(hash, buf, 0); }, S_OK},
      {"Hash_Digest of nothing", [&] { return SoftCrypto::Hash_Digest(ZI_ALG_SM3, buf, 0, buf, &n); }, S_OK},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.call(), row.expected) << row.name;
  }
  EXPECT_EQ(SoftCrypto::SymKeyFinal(sym, buf, &n), S_OK);
  // Nothing was fed, so the whole output is one padding block of 16 bytes. Had the empty update
  // counted as data, this length or the digest below would differ.
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(SoftCrypto::Hash_Final(hash, buf, &n), S_OK);
  EXPECT_EQ(ToHex(buf, n), ToHex(EvpDigest("SHA256", {})));
}

TEST(SoftCryptoArgs, UnknownAlgorithmIds) {
  BYTE key[24] = {}, buf[64];
  unsigned n = 0;
  // A non-null marker that is never followed. Starting from null, an init that clears the pointer
  // on refusal would go unnoticed.
  SYMKEY_CTX* sym = reinterpret_cast<SYMKEY_CTX*>(&n);  // must stay untouched
  SYMKEY_CTX* const before = sym;
  const std::vector<BYTE> notCiphers = IdsWithoutRow(&ZiFindCipherAlg);
  // Holds only if no two rows share an id. With 5 rows of which two had the same id, 252 ids would
  // be free instead of 251.
  ASSERT_EQ(notCiphers.size(), 256 - ZiCipherAlgs().size());
  for (BYTE id : notCiphers) {
    EXPECT_EQ(SoftCrypto::SymEncryptInit(&sym, id, 2, key, nullptr), ZI_ERR_NO_CIPHER_CONTEXT) << int(id);
    EXPECT_EQ(SoftCrypto::SymDecryptInit(&sym, id, 2, key, nullptr), ZI_ERR_NO_CIPHER_CONTEXT) << int(id);
    EXPECT_EQ(sym, before);
  }
  HASH_CTX* hash = nullptr;
  const std::vector<BYTE> notDigests = IdsWithoutRow(&ZiFindDigestAlg);
  ASSERT_EQ(notDigests.size(), 256 - ZiDigestAlgs().size());
  for (BYTE id : notDigests) {
    EXPECT_EQ(SoftCrypto::Hash_Init(&hash, id), NTE_NOT_SUPPORTED) << int(id);
    // The pointer was null before as well, so this shows that a refused init hands out no context.
    EXPECT_EQ(hash, nullptr);
    EXPECT_EQ(SoftCrypto::Hash_Digest(id, key, 4, buf, &n), NTE_NOT_SUPPORTED) << int(id);
  }
}

// ---------------------------------------------------------------- random numbers

TEST(SoftCryptoRandom, NoZeroBytesWhenAsked) {
  // 524288 bytes give an expected 2048 hits per value, enough to make the counts below steady.
  std::vector<BYTE> buf(256 * 2048);
  ASSERT_EQ(SoftCrypto::GenRand(static_cast<unsigned>(buf.size()), buf.data(), FALSE), S_OK);
  std::array<unsigned, 256> count{};
  for (BYTE b : buf) ++count[b];
  EXPECT_EQ(count[0], 0u);
  // 0x01 takes the zeros' share too: about twice any other value.
  const double others = static_cast<double>(buf.size() - count[1]) / 254.0;
  EXPECT_GT(count[1], 1.6 * others);
  EXPECT_LT(count[1], 2.4 * others);
  EXPECT_EQ(SoftCrypto::GenRand(0, buf.data(), FALSE), S_OK);
}

TEST(SoftCryptoRandom, GeneratorFailureIsReported) {
  BYTE buf[16];
  // The object is never referred to again: its mere existence makes the generator fail. The effect
  // has to end with the scope, as later tests generate keys.
  CFailingRandom failing;
  EXPECT_EQ(SoftCrypto::GenRand(sizeof(buf), buf, TRUE), ZI_ERR_RANDOM);
}

// ---------------------------------------------------------------- RSA

class SoftCryptoRsa : public ::testing::TestWithParam<unsigned> {
 protected:
  // Makes a new OpenSSL key of the parameter's bit size and copies its public half into the
  // facade's record. The private half stays in m_pkey, for signing and decrypting on the OpenSSL
  // side.
  void SetUp() override {
    m_pkey = EVP_RSA_gen(GetParam());
    ASSERT_NE(m_pkey, nullptr);
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(m_pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(m_pkey, OSSL_PKEY_PARAM_RSA_E, &e);
    // m_key has no initializer, and the copies below fill just the bytes the numbers need. Without
    // this the rest of the record would be indeterminate.
    std::memset(&m_key, 0, sizeof(m_key));
    m_key.ModulusLen = static_cast<DWORD>(BN_bn2bin(n, m_key.Modulus));
    m_key.PublicExponentLen = static_cast<DWORD>(BN_bn2bin(e, m_key.PublicExponent));
    BN_free(n);
    BN_free(e);
  }
  // Also runs when SetUp stopped at its assertion; freeing a null key does nothing.
  void TearDown() override { EVP_PKEY_free(m_pkey); }
  // Modulus length in bytes, 128 or 256 for the sizes used here. It is also the length of a
  // signature and of a ciphertext.
  unsigned K() const { return m_key.ModulusLen; }

  // Signs tbs as it stands, without hashing it. With md set, OpenSSL wraps the bytes in a
  // DigestInfo for that hash, so tbs must have the digest's length; with a null md the bare bytes
  // are padded.
  Bytes OsslSign(const EVP_MD* md, const Bytes& tbs) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    if (md != nullptr) EVP_PKEY_CTX_set_signature_md(ctx, md);
    Bytes sig(K());
    std::size_t n = sig.size();
    EXPECT_EQ(EVP_PKEY_sign(ctx, sig.data(), &n, tbs.data(), tbs.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    sig.resize(n);
    return sig;
  }
  Bytes OsslDecrypt(const Bytes& c) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_pkey, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    Bytes out(K());
    std::size_t n = out.size();
    const int ok = EVP_PKEY_decrypt(ctx, out.data(), &n, c.data(), c.size());
    EVP_PKEY_CTX_free(ctx);
    // A failed decryption comes back empty. The caller compares with plaintexts of at least one
    // byte, so a failure cannot pass for a match.
    out.resize(ok == 1 ? n : 0);
    return out;
  }

  EVP_PKEY* m_pkey = nullptr;
  ZI_RSA_PUBLIC_KEY m_key;
};

TEST_P(SoftCryptoRsa, VerifiesOpenSslSignaturesForEveryHash) {
  struct Row {
    BYTE id;
    const char* name;
  } rows[] = {{ZI_ALG_MD5, "MD5"}, {ZI_ALG_SHA1, "SHA1"}, {ZI_ALG_SHA256, "SHA256"}, {ZI_ALG_SHA512, "SHA512"}};
  const Bytes msg = Pattern(300, 1);
  for (const auto& r : rows) {
    const Bytes digest = EvpDigest(r.name, msg);
    // The fetched digest is reference counted and belongs to the test, which releases it once the
    // signature exists.
    EVP_MD* md = EVP_MD_fetch(nullptr, r.name, nullptr);
    Bytes sig = OsslSign(md, digest);
    EVP_MD_free(md);
    EXPECT_EQ(SoftCrypto::RSA_Verify(&m_key, r.id, digest.data(), sig.data(), static_cast<unsigned>(sig.size())), S_OK)
        << r.name;
    // The overload with a message length hashes msg itself, so it must accept the same signature
    // as the call above that got the finished digest.
    EXPECT_EQ(SoftCrypto::RSA_Verify(&m_key, r.id, msg.data(), static_cast<unsigned>(msg.size()), sig.data(),
                                     static_cast<unsigned>(sig.size())),
              S_OK)
        << r.name;
    // One flipped bit changes the whole recovered block, so the padding or the digest no longer
    // fits.
    sig[sig.size() / 2] ^= 1;
    EXPECT_EQ(SoftCrypto::RSA_Verify(&m_key, r.id, digest.data(), sig.data(), static_cast<unsigned>(sig.size())),
              NTE_BAD_SIGNATURE)
        << r.name;
  }
}

TEST_P(SoftCryptoRsa, Sha1Md5HasNoDigestInfo) {
  const Bytes msg = Pattern(77, 2);
  Bytes both(36);
  unsigned n = 0;
  ASSERT_EQ(SoftCrypto::Hash_Digest(ZI_ALG_SHA1_MD5, msg.data(), static_cast<unsigned>(msg.size()), both.data(), &n),
            S_OK);
  // 20 bytes of SHA-1 followed by 16 of MD5.
  ASSERT_EQ(n, 36u);
  const Bytes sig = OsslSign(nullptr, both);  // PKCS #1 type 1 over the bare 36 bytes
  EXPECT_EQ(SoftCrypto::RSA_Verify(&m_key, ZI_ALG_SHA1_MD5, both.data(), sig.data(), static_cast<unsigned>(sig.size())),
            S_OK);
  // The signature is the valid one from above, so the refusal can come only from the id: an
  // unknown digest is reported as unsupported, not as a bad signature.
  EXPECT_EQ(SoftCrypto::RSA_Verify(&m_key, IdPastTheDigestRows(), both.data(), sig.data(),
                                   static_cast<unsigned>(sig.size())),
            NTE_NOT_SUPPORTED);
}

TEST_P(SoftCryptoRsa, EncryptionPaddingLimitsAndDecryptsInOpenSsl) {
  // 256 bytes hold a ciphertext of the largest key used, 2048 bits.
  Bytes out(256);
  unsigned n = 0;
  // Type 2 padding costs at least 11 bytes: 00 02, eight non-zero random bytes and a closing 00. A
  // 1024-bit key thus takes up to 117 bytes and refuses 118; a 2048-bit key takes up to 245.
  for (unsigned len : {1u, K() / 2, K() - 11}) {
    const Bytes plain = Pattern(len, len);
    ASSERT_EQ(SoftCrypto::RSA_Encrypt(&m_key, plain.data(), len, out.data(), &n, 1), S_OK) << len;
    EXPECT_EQ(n, K());
    EXPECT_EQ(OsslDecrypt(Bytes(out.begin(), out.begin() + n)), plain) << len;
  }
  const Bytes tooLong = Pattern(K() - 10, 3);
  EXPECT_EQ(SoftCrypto::RSA_Encrypt(&m_key, tooLong.data(), K() - 10, out.data(), &n, 1), NTE_BAD_LEN);
  // The length still held K from the last success, so a refused call has to reset it to 0.
  EXPECT_EQ(n, 0u);
  // Raw: the data as given, which must lie below n.
  Bytes raw(K(), 0xFF);
  // K bytes of 0xFF are the largest number of that length, which no modulus of K bytes exceeds.
  EXPECT_EQ(SoftCrypto::RSA_Encrypt(&m_key, raw.data(), K(), out.data(), &n, 0), ZI_ERR_ALGORITHM_FAILED);
  // The modulus has a non-zero top byte, so a leading 00 puts the value below it whatever the
  // other bytes are.
  raw[0] = 0x00;
  EXPECT_EQ(SoftCrypto::RSA_Encrypt(&m_key, raw.data(), K(), out.data(), &n, 0), S_OK);
  EXPECT_EQ(n, K());
}

TEST_P(SoftCryptoRsa, RandomFailureSendsNothing) {
  // The 0xEE fill and the 99 are markers: after the failure the length must be 0 and no output
  // byte may have changed, so neither padding nor plaintext has leaked into the buffer.
  Bytes out(256, 0xEE);
  unsigned n = 99;
  const Bytes plain = Pattern(16, 1);
  // Comes after SetUp has generated the key, which itself needs working random numbers.
  CFailingRandom failing;
  EXPECT_EQ(SoftCrypto::RSA_Encrypt(&m_key, plain.data(), 16, out.data(), &n, 1), ZI_ERR_RANDOM);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](BYTE b) { return b == 0xEE; }));
}

TEST_P(SoftCryptoRsa, KeyRecordLengthsAreChecked) {
  Bytes out(256), sig(K(), 1);
  unsigned n = 0;
  // 257 is one more than the longest modulus these tests use. 0xFFFFFFFF is -1 when read as a
  // signed int and would slip under a signed upper limit, and 0 leaves no number at all.
  struct Row {
    const char* name;
    DWORD modLen;
    DWORD expLen;
  } rows[] = {{"modulus 257", 257, m_key.PublicExponentLen},
              {"modulus 0xFFFFFFFF", 0xFFFFFFFFu, m_key.PublicExponentLen},
              {"modulus 0", 0, m_key.PublicExponentLen},
              {"exponent 257", m_key.ModulusLen, 257},
              {"exponent 0", m_key.ModulusLen, 0}};
  for (const auto& r : rows) {
    // Copies the good key and changes just the lengths, so the bytes cannot be the reason for the
    // refusal.
    ZI_RSA_PUBLIC_KEY bad = m_key;
    bad.ModulusLen = r.modLen;
    bad.PublicExponentLen = r.expLen;
    EXPECT_EQ(SoftCrypto::RSA_PublicEncrypt(sig.data(), 1, out.data(), &n, &bad), NTE_BAD_KEY) << r.name;
    EXPECT_EQ(SoftCrypto::RSA_Verify(&bad, ZI_ALG_SHA256, sig.data(), sig.data(), K()), NTE_BAD_KEY) << r.name;
    EXPECT_EQ(SoftCrypto::RSA_Encrypt(&bad, sig.data(), 4, out.data(), &n, 1), NTE_BAD_KEY) << r.name;
  }
  // An input at or above n, or longer than the modulus.
  Bytes big(K(), 0xFF);
  EXPECT_EQ(SoftCrypto::RSA_PublicEncrypt(big.data(), static_cast<int>(K()), out.data(), &n, &m_key),
            ZI_ERR_RSA_PUBLIC);
  // big holds K bytes, one fewer than announced, so the call must refuse by the length alone
  // before it reads the signature.
  EXPECT_EQ(SoftCrypto::RSA_Verify(&m_key, ZI_ALG_SHA256, big.data(), big.data(), K() + 1), ZI_ERR_RSA_PUBLIC);
}

// 2048 bits give a 256-byte modulus, the largest length the tests expect to be accepted; 257 is
// refused above.
INSTANTIATE_TEST_SUITE_P(Sizes, SoftCryptoRsa, ::testing::Values(1024u, 2048u));

TEST(SoftCryptoRsaSmall, DigestLongerThanTheModulusIsABadSignature) {
  EVP_PKEY* pkey = EVP_RSA_gen(512);
  BIGNUM *nBn = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &nBn);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  ZI_RSA_PUBLIC_KEY key{};
  key.ModulusLen = static_cast<DWORD>(BN_bn2bin(nBn, key.Modulus));
  key.PublicExponentLen = static_cast<DWORD>(BN_bn2bin(e, key.PublicExponent));
  BN_free(nBn);
  BN_free(e);
  EVP_PKEY_free(pkey);
  // A SHA-512 DigestInfo takes 83 bytes and its padding at least 11 more, but a 512-bit modulus
  // has room for 64. No signature can match, and the code must say so without building a block
  // that does not fit. Bytes of 0x02 keep the signature below the modulus, whose top bit is set,
  // so the range check is not what refuses it.
  Bytes digest(64, 1), sig(64, 2);
  EXPECT_EQ(SoftCrypto::RSA_Verify(&key, ZI_ALG_SHA512, digest.data(), sig.data(), 64u), NTE_BAD_SIGNATURE);
}

// ---------------------------------------------------------------- SM2

class SoftCryptoSm2 : public ::testing::Test {
 protected:
  // Here the facade makes the pair and OpenSSL imports it, the reverse of the RSA fixture. A pair
  // that OpenSSL refuses stops the test at once.
  void SetUp() override {
    ASSERT_EQ(SoftCrypto::SM2_GenKey(m_pair), S_OK);
    m_pkey = OsslSm2Key(m_pair, m_pair + 64);
    ASSERT_NE(m_pkey, nullptr);
  }
  void TearDown() override { EVP_PKEY_free(m_pkey); }
  // Three 32-byte parts: X, Y and the private key from offset 64. Calls that need just the public
  // key take the same pointer and use the first 64 bytes.
  BYTE m_pair[96];
  EVP_PKEY* m_pkey = nullptr;
};

TEST_F(SoftCryptoSm2, GeneratedKeyIsOnTheCurve) { EXPECT_EQ(_SM2_PointOnCurve(m_pair, m_pair + 32), 1); }

TEST_F(SoftCryptoSm2, VerifiesOpenSslSignaturesInBothForms) {
  const Bytes msg = Pattern(123, 4);
  Bytes der;
  ASSERT_TRUE(OsslSm2DigestSignOrVerify(m_pkey, true, msg, &der));
  Bytes rs(64);
  // OpenSSL produces the signature as DER, while the facade takes r and s as two plain 32-byte
  // numbers.
  ASSERT_EQ(SM2Signature_FromDer(der.data(), static_cast<unsigned>(der.size()), rs.data()), 1);
  EXPECT_EQ(SoftCrypto::SM2_Verify(m_pair, msg.data(), static_cast<unsigned>(msg.size()), rs.data(), 64u), S_OK);
  // Digest form: e = SM3(Z || M).
  Bytes z(32), e(32);
  unsigned n = 0;
  // Z is a hash over the signer id, the curve parameters and the public key. Both libraries must
  // arrive at the same Z, or the OpenSSL signature would not verify.
  ASSERT_EQ(SoftCrypto::SM2_GetZVal(m_pair, z.data()), S_OK);
  Bytes zm = z;
  zm.insert(zm.end(), msg.begin(), msg.end());
  ASSERT_EQ(SoftCrypto::Hash_Digest(ZI_ALG_SM3, zm.data(), static_cast<unsigned>(zm.size()), e.data(), &n), S_OK);
  EXPECT_EQ(SoftCrypto::SM2_Verify(m_pair, e.data(), rs.data(), 64u), S_OK);
  // Byte 10 lies in r. Both forms must notice, the one that hashes the message and the one that
  // gets e ready-made.
  rs[10] ^= 1;
  EXPECT_EQ(SoftCrypto::SM2_Verify(m_pair, msg.data(), static_cast<unsigned>(msg.size()), rs.data(), 64u),
            NTE_BAD_SIGNATURE);
  EXPECT_EQ(SoftCrypto::SM2_Verify(m_pair, e.data(), rs.data(), 64u), NTE_BAD_SIGNATURE);
  // An empty message is a valid message.
  Bytes emptySig;
  // Gives the empty message a real address, because an empty vector may hand out a null pointer
  // and null data is refused.
  const BYTE none = 0;
  ASSERT_TRUE(OsslSm2DigestSignOrVerify(m_pkey, true, {}, &emptySig));
  ASSERT_EQ(SM2Signature_FromDer(emptySig.data(), static_cast<unsigned>(emptySig.size()), rs.data()), 1);
  EXPECT_EQ(SoftCrypto::SM2_Verify(m_pair, &none, 0u, rs.data(), 64u), S_OK);
}

TEST_F(SoftCryptoSm2, EncryptionReportsNPlus97AndDecryptsInOpenSsl) {
  // The 97 extra bytes are the 04 marker, 64 bytes of curve point and a 32-byte SM3 value, so a
  // message of 1 byte gives 98.
  for (unsigned len : {1u, 16u, 32u, 200u}) {
    const Bytes msg = Pattern(len, len);
    Bytes raw(len + 97);
    unsigned n = 0;
    ASSERT_EQ(SoftCrypto::SM2_Encrypt(m_pair, msg.data(), len, raw.data(), &n), S_OK);
    EXPECT_EQ(n, len + 97);
    EXPECT_EQ(raw[0], 0x04);
    Bytes der(400);
    // Carries the room in der into the call and the length written out of it.
    unsigned d = static_cast<unsigned>(der.size());
    ASSERT_EQ(SM2Cipher_FromRaw(raw.data(), n, der.data(), &d), 1);
    der.resize(d);
    Bytes plain;
    ASSERT_TRUE(OsslSm2Crypt(m_pkey, false, der, &plain));
    EXPECT_EQ(plain, msg);
  }
}

TEST_F(SoftCryptoSm2, BadKeysAndRandomFailure) {
  BYTE off[64];
  std::memcpy(off, m_pair, 64);
  // One changed bit in X with the same Y takes the point off the curve, short of a negligible
  // chance.
  off[0] ^= 0x40;
  const Bytes msg = Pattern(10, 1);
  Bytes out(200);
  unsigned n = 0;
  EXPECT_EQ(SoftCrypto::SM2_Encrypt(off, msg.data(), 10, out.data(), &n), ZI_ERR_ALGORITHM_FAILED);
  Bytes rs(64, 1), e(32, 2);
  // The same bad point gives a different code here: encryption reports a failed algorithm,
  // verification a bad signature.
  EXPECT_EQ(SoftCrypto::SM2_Verify(off, e.data(), rs.data(), 64u), NTE_BAD_SIGNATURE);
  // From here on random numbers fail, so this has to follow the checks above. Encryption then
  // returns the same code as for a bad point, and key generation returns NTE_BAD_KEY.
  CFailingRandom failing;
  EXPECT_EQ(SoftCrypto::SM2_Encrypt(m_pair, msg.data(), 10, out.data(), &n), ZI_ERR_ALGORITHM_FAILED);
  BYTE pair[96];
  EXPECT_EQ(SoftCrypto::SM2_GenKey(pair), NTE_BAD_KEY);
}

// ---------------------------------------------------------------- symmetric ciphers

struct CipherCase {
  BYTE id;
  const char* oracle;  // OpenSSL name in CBC mode, or null
  // As oracle, for ECB; null when there is nothing to compare with.
  const char* oracleEcb;
};
// The rows without oracle names are checked by round trips and by comparing splits, not against
// OpenSSL.
const CipherCase kCiphers[] = {{ZI_ALG_DES, nullptr, nullptr},
                               {ZI_ALG_3DES_2KEY, "DES-EDE-CBC", "DES-EDE-ECB"},
                               {ZI_ALG_3DES_3KEY, "DES-EDE3-CBC", "DES-EDE3-ECB"},
                               {ZI_ALG_RC4, nullptr, nullptr},
                               {ZI_ALG_SM4, "SM4-CBC", "SM4-ECB"}};

// Runs the facade over the input in the given pieces; empty on a failure.
Bytes FacadeCipher(bool encrypt, BYTE id, BYTE mode, const Bytes& key, const Bytes& iv, const Bytes& in,
                   const std::vector<std::size_t>& pieces, HRESULT* pFinal = nullptr) {
  SYMKEY_CTX* ctx = nullptr;
  // An empty iv becomes a null pointer, the facade's way of being given none.
  const HRESULT hr = encrypt ? SoftCrypto::SymEncryptInit(&ctx, id, mode, key.data(), iv.empty() ? nullptr : iv.data())
                             : SoftCrypto::SymDecryptInit(&ctx, id, mode, key.data(), iv.empty() ? nullptr : iv.data());
  EXPECT_EQ(hr, S_OK);
  Bytes out(in.size() + 64);
  std::size_t at = 0, written = 0;
  // An empty vector may return a null data pointer, which the update would refuse, so empty input
  // borrows this byte's address.
  static const BYTE kNone = 0;
  auto feed = [&](std::size_t n) {
    unsigned got = 0;
    EXPECT_EQ(SoftCrypto::SymKeyUpdate(ctx, in.empty() ? &kNone : in.data() + at, static_cast<unsigned>(n),
                                       out.data() + written, &got),
              S_OK);
    // An update may release a block buffered earlier, so its output can exceed its input, but by
    // no more than 16 bytes.
    EXPECT_LE(got, n + 16);
    at += n;
    written += got;
  };
  for (std::size_t n : pieces) {
    // A piece that does not fit is skipped and the later ones are still tried; Stream in the SM4
    // tests stops there instead.
    if (at + n <= in.size()) feed(n);
  }
  feed(in.size() - at);
  unsigned got = 0;
  // No SymKeyFree follows: the helper relies on the final step releasing the context whether it
  // succeeds or fails.
  const HRESULT hrFinal = SoftCrypto::SymKeyFinal(ctx, out.data() + written, &got);
  if (pFinal != nullptr) *pFinal = hrFinal;
  // Decrypting an empty message also gives an empty result, so a caller that expects a failure
  // must read pFinal.
  if (hrFinal != S_OK) return {};
  EXPECT_LE(got, ZI_SYM_FINAL_MAX);
  out.resize(written + got);
  return out;
}

TEST(SoftCryptoSym, StreamingEqualsOneShotForEveryCipherAndMode) {
  const std::vector<std::vector<std::size_t>> splits = {
      {}, {0}, {1}, {7, 0, 1}, {8}, {15}, {16}, {17, 0, 0}, {3, 5, 7, 11, 13}, {64, 0, 1}, {99},
  };
  // 16 bytes suffice for the longest block; a cipher with 8-byte blocks uses the first 8, and the
  // OpenSSL call below is cut to match.
  const Bytes plain = Pattern(100, 9), iv = Pattern(16, 8);
  for (const auto& c : kCiphers) {
    const Bytes key = Pattern(ZiSymKeyLength(c.id), c.id);
    for (BYTE mode : {BYTE{1}, BYTE{2}}) {
      const Bytes whole = FacadeCipher(true, c.id, mode, key, iv, plain, {});
      for (const auto& split : splits) {
        EXPECT_EQ(FacadeCipher(true, c.id, mode, key, iv, plain, split), whole)
            << int(c.id) << " mode " << int(mode) << " split of " << split.size();
        // The splits now apply to the ciphertext, whose length depends on the cipher: 100 bytes
        // become 104 with 8-byte blocks, 112 with SM4 and stay 100 with RC4.
        EXPECT_EQ(FacadeCipher(false, c.id, mode, key, iv, whole, split), plain)
            << int(c.id) << " mode " << int(mode) << " split of " << split.size();
      }
      const char* oracle = mode == 1 ? c.oracleEcb : c.oracle;
      if (oracle != nullptr) {
        const unsigned block = ZiSymBlockLength(c.id);
        // The facade got an IV in ECB mode too, while OpenSSL gets none, so equal output also
        // shows that ECB ignores it.
        EXPECT_EQ(ToHex(whole), ToHex(EvpCipher(oracle, true, key,
                                                mode == 1 ? Bytes{} : Bytes(iv.begin(), iv.begin() + block), plain)))
            << oracle;
      }
    }
  }
}

TEST(SoftCryptoSym, WholeBlocksGainAPaddingBlock) {
  for (const auto& c : kCiphers) {
    const unsigned block = ZiSymBlockLength(c.id);
    // 32 bytes are whole blocks for both block sizes, so the padding adds a full block: 40 bytes
    // with DES, 48 with SM4. RC4 is a stream cipher and keeps 32.
    const Bytes key = Pattern(ZiSymKeyLength(c.id), 1), plain = Pattern(4 * 8, 2);
    const Bytes out = FacadeCipher(true, c.id, 2, key, {}, plain, {});
    EXPECT_EQ(out.size(), c.id == ZI_ALG_RC4 ? plain.size() : plain.size() + block) << int(c.id);
  }
}

TEST(SoftCryptoSym, BadPaddingAndPartialBlocksFailTheFinalStep) {
  for (const auto& c : kCiphers) {
    // Without blocks or padding RC4 has nothing that this final step could refuse.
    if (c.id == ZI_ALG_RC4) continue;
    const unsigned block = ZiSymBlockLength(c.id);
    const Bytes key = Pattern(ZiSymKeyLength(c.id), 3);
    const Bytes cipher = FacadeCipher(true, c.id, 1, key, {}, Pattern(3 * block, 4), {});
    HRESULT hr = S_OK;
    // Without its padding block the last data block carries no valid padding
    // (its plaintext bytes are not a run of equal pad values).
    Bytes noPad(cipher.begin(), cipher.end() - block);
    Bytes plainLast(block, 0x41);
    plainLast[block - 1] = 0x00;
    // The control case: encrypted with its padding block, a text ending in 00 decrypts without
    // complaint, so the failure below is due to the missing block alone.
    FacadeCipher(false, c.id, 1, key, {}, FacadeCipher(true, c.id, 1, key, {}, plainLast, {}), {}, &hr);
    EXPECT_EQ(hr, S_OK);
    // ECB decrypts a block without looking at its neighbours, so cutting off the padding block
    // still yields plainLast, whose last byte 00 is no valid pad count.
    Bytes raw = FacadeCipher(true, c.id, 1, key, {}, plainLast, {});
    raw.resize(block);  // the block ending 0x00, without its padding block
    FacadeCipher(false, c.id, 1, key, {}, raw, {}, &hr);
    EXPECT_EQ(hr, ZI_ERR_FINAL) << int(c.id) << " pad byte 00";
    // One byte less leaves the last block incomplete: 31 of 32 bytes for DES, 63 of 64 for SM4.
    FacadeCipher(false, c.id, 1, key, {}, Bytes(cipher.begin(), cipher.end() - 1), {}, &hr);
    EXPECT_EQ(hr, ZI_ERR_FINAL) << int(c.id) << " partial block";
  }
}

// ---------------------------------------------------------------- digests

TEST(SoftCryptoHash, StreamingEqualsOneShotAndOpenSsl) {
  struct Row {
    BYTE id;
    const char* name;
    unsigned len;
  } rows[] = {{ZI_ALG_MD5, "MD5", 16},       {ZI_ALG_SHA1, "SHA1", 20}, {ZI_ALG_SHA256, "SHA256", 32},
              {ZI_ALG_SHA512, "SHA512", 64}, {ZI_ALG_SM3, "SM3", 32},   {ZI_ALG_SHA1_MD5, nullptr, 36}};
  // 257 is one more than a multiple of both 64 and 128, the block sizes of these digests, so the
  // last block starts with a single byte.
  const Bytes msg = Pattern(257, 5);
  // The pieces meet block edges in different ways: {0, 0, 63, 1} fills 64 bytes exactly, {128,
  // 128} leaves one byte over. A new split must not add up to more than 257, because the loop
  // below does not check and the remaining length would wrap.
  const std::vector<std::vector<std::size_t>> splits = {{}, {0}, {1}, {64}, {0, 0, 63, 1}, {128, 128}, {256}};
  for (const auto& r : rows) {
    Bytes want;
    if (r.name != nullptr) {
      want = EvpDigest(r.name, msg);
    } else {
      // The combined digest has no OpenSSL name in the table, so the expected value is joined from
      // two, SHA-1 first.
      want = EvpDigest("SHA1", msg);
      const Bytes md5 = EvpDigest("MD5", msg);
      want.insert(want.end(), md5.begin(), md5.end());
    }
    Bytes one(64);
    unsigned n = 0;
    ASSERT_EQ(SoftCrypto::Hash_Digest(r.id, msg.data(), static_cast<unsigned>(msg.size()), one.data(), &n), S_OK);
    EXPECT_EQ(n, r.len);
    one.resize(n);
    EXPECT_EQ(one, want) << int(r.id);
    for (const auto& split : splits) {
      // Each split needs its own context, as Hash_Final uses it up.
      HASH_CTX* ctx = nullptr;
      ASSERT_EQ(SoftCrypto::Hash_Init(&ctx, r.id), S_OK);
      std::size_t at = 0;
      for (std::size_t piece : split) {
        ASSERT_EQ(SoftCrypto::Hash_Update(ctx, msg.data() + at, static_cast<unsigned>(piece)), S_OK);
        at += piece;
      }
      ASSERT_EQ(SoftCrypto::Hash_Update(ctx, msg.data() + at, static_cast<unsigned>(msg.size() - at)), S_OK);
      Bytes out(64);
      ASSERT_EQ(SoftCrypto::Hash_Final(ctx, out.data(), &n), S_OK);
      out.resize(n);
      EXPECT_EQ(out, want) << int(r.id) << " split of " << split.size();
    }
  }
}

// Covers callers that give up between init and the final step. Nothing here can assert the release
// itself; a leak shows up only under a leak checker.
TEST(SoftCryptoHash, AbandonedContextsAreReleased) {
  HASH_CTX* ctx = nullptr;
  ASSERT_EQ(SoftCrypto::Hash_Init(&ctx, ZI_ALG_SHA1_MD5), S_OK);
  SoftCrypto::Hash_Free(ctx);
  SYMKEY_CTX* sym = nullptr;
  const Bytes key(16, 1);
  ASSERT_EQ(SoftCrypto::SymEncryptInit(&sym, ZI_ALG_SM4, 2, key.data(), nullptr), S_OK);
  SoftCrypto::SymKeyFree(sym);
  // Null is accepted by both free calls, so cleanup code need not test its pointer first.
  SoftCrypto::SymKeyFree(nullptr);
  SoftCrypto::Hash_Free(nullptr);
}

}  // namespace
