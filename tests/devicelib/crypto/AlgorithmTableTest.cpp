// The algorithm rows against the algorithms themselves: every length a row
// states is the length the algorithm produces, and every DigestInfo is the
// DER header of a digest of that length, so that callers listing algorithms
// from the rows state the truth.
#include <zimo/SoftCrypto.h>
#include <zimo/ZiAlgorithms.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <span>
#include <set>

namespace {

TEST(AlgorithmTable, IdsAreUniqueAndFoundByLookup) {
  std::set<BYTE> ids;
  for (const ZiCipherAlg& alg : ZiCipherAlgs()) {
    EXPECT_TRUE(ids.insert(alg.byAlgID).second) << static_cast<int>(alg.byAlgID);
    EXPECT_EQ(ZiFindCipherAlg(alg.byAlgID), &alg);
  }
  for (const ZiDigestAlg& alg : ZiDigestAlgs()) {
    EXPECT_TRUE(ids.insert(alg.byAlgID).second) << static_cast<int>(alg.byAlgID);
    EXPECT_EQ(ZiFindDigestAlg(alg.byAlgID), &alg);
  }
  EXPECT_EQ(ZiCipherAlgs().size(), 5u);
  EXPECT_EQ(ZiDigestAlgs().size(), 6u);
  EXPECT_EQ(ZiFindCipherAlg(ZI_ALG_SM3), nullptr);
  EXPECT_EQ(ZiFindDigestAlg(ZI_ALG_SM4), nullptr);
  EXPECT_EQ(ZiSymKeyLength(0), 0u);
  EXPECT_EQ(ZiHashLength(0), 0u);
}

TEST(AlgorithmTable, DigestRowsStateTheDigestTheyProduce) {
  const std::array<BYTE, 3> data = {'a', 'b', 'c'};
  for (const ZiDigestAlg& alg : ZiDigestAlgs()) {
    SCOPED_TRACE(static_cast<int>(alg.byAlgID));
    BYTE oneShot[ZI_MAX_DIGEST_LEN] = {};
    unsigned nOneShot = 0;
    ASSERT_EQ(SoftCrypto::Hash_Digest(alg.byAlgID, data.data(), data.size(), oneShot, &nOneShot), S_OK);
    EXPECT_EQ(nOneShot, alg.nDigestLen);
    EXPECT_EQ(ZiHashLength(alg.byAlgID), alg.nDigestLen);

    HASH_CTX* pCtx = nullptr;
    ASSERT_EQ(SoftCrypto::Hash_Init(&pCtx, alg.byAlgID), S_OK);
    ASSERT_EQ(SoftCrypto::Hash_Update(pCtx, data.data(), 1), S_OK);
    ASSERT_EQ(SoftCrypto::Hash_Update(pCtx, data.data() + 1, 2), S_OK);
    BYTE streamed[ZI_MAX_DIGEST_LEN] = {};
    unsigned nStreamed = 0;
    ASSERT_EQ(SoftCrypto::Hash_Final(pCtx, streamed, &nStreamed), S_OK);
    ASSERT_EQ(nStreamed, alg.nDigestLen);
    EXPECT_EQ(0, std::memcmp(oneShot, streamed, nStreamed));

    std::span<const BYTE> prefix;
    ASSERT_TRUE(ZiDigestInfoPrefix(alg.byAlgID, &prefix));
    EXPECT_EQ(prefix.data(), alg.digestInfo.data());
    if (!prefix.empty()) {
      // SEQUENCE { AlgorithmIdentifier, OCTET STRING of the digest's length }.
      ASSERT_GE(prefix.size(), 4u);
      EXPECT_EQ(prefix[0], 0x30);
      EXPECT_EQ(prefix[1], prefix.size() - 2 + alg.nDigestLen);
      EXPECT_EQ(prefix[prefix.size() - 2], 0x04);
      EXPECT_EQ(prefix[prefix.size() - 1], alg.nDigestLen);
    }
  }
}

TEST(AlgorithmTable, CipherRowsStateTheirKeyAndBlock) {
  const std::array<BYTE, 24> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  const std::array<BYTE, 16> iv = {};
  for (const ZiCipherAlg& alg : ZiCipherAlgs()) {
    SCOPED_TRACE(static_cast<int>(alg.byAlgID));
    EXPECT_EQ(ZiSymKeyLength(alg.byAlgID), alg.nKeyLen);
    EXPECT_EQ(ZiSymBlockLength(alg.byAlgID), alg.nBlockLen);
    ASSERT_LE(alg.nKeyLen, key.size());
    // One block in ECB mode (mode 1): exactly one block comes out of a
    // stream of one block and an empty final step, or the byte for RC4.
    SYMKEY_CTX* pCtx = nullptr;
    ASSERT_EQ(SoftCrypto::SymEncryptInit(&pCtx, alg.byAlgID, 1, key.data(), iv.data()), S_OK);
    std::array<BYTE, 64> out{};
    unsigned nOut = 0;
    ASSERT_EQ(SoftCrypto::SymKeyUpdate(pCtx, key.data(), alg.nBlockLen, out.data(), &nOut), S_OK);
    unsigned nFinal = 0;
    ASSERT_EQ(SoftCrypto::SymKeyFinal(pCtx, out.data() + nOut, &nFinal), S_OK);
    EXPECT_EQ((nOut + nFinal) % alg.nBlockLen, 0u);
    EXPECT_GE(nOut + nFinal, alg.nBlockLen);
  }
}

}  // namespace
