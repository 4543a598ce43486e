// The algorithm rows against the algorithms themselves: every length a row
// states is the length the algorithm produces, and every DigestInfo is the
// one OpenSSL encodes for the digest the row computes, so that callers
// listing algorithms from the rows state the truth and a signature made
// with a row's prefix verifies elsewhere.
#include <zimo/SoftCrypto.h>
#include <zimo/ZiAlgorithms.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <span>
#include <set>
#include <vector>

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

// Which OpenSSL digests give the same bytes as a row for one input: the
// digest is recognised by what the row computes, not by its id or name, so a
// row that names one algorithm and computes another is caught as well.
struct SDigestMatch {
  std::vector<BYTE> rgbData;
  std::vector<BYTE> rgbDigest;
  std::set<int> nids;
};

void MatchOpenSslDigest(EVP_MD* pMd, void* pArg) {
  auto* pMatch = static_cast<SDigestMatch*>(pArg);
  if ((EVP_MD_get_flags(pMd) & EVP_MD_FLAG_XOF) != 0 ||
      EVP_MD_get_size(pMd) != static_cast<int>(pMatch->rgbDigest.size())) {
    return;
  }
  std::vector<BYTE> out(EVP_MAX_MD_SIZE);
  unsigned nOut = 0;
  if (EVP_Digest(pMatch->rgbData.data(), pMatch->rgbData.size(), out.data(), &nOut, pMd, nullptr) == 1 &&
      nOut == pMatch->rgbDigest.size() && std::memcmp(out.data(), pMatch->rgbDigest.data(), nOut) == 0 &&
      EVP_MD_get_type(pMd) != NID_undef) {
    pMatch->nids.insert(EVP_MD_get_type(pMd));
  }
}

// OpenSSL's DER DigestInfo of a digest of nLen zero bytes under the digest's
// OID with NULL parameters (PKCS #1's form).
std::vector<BYTE> OpenSslDigestInfo(int nid, unsigned nLen) {
  X509_SIG* pSig = X509_SIG_new();
  if (pSig == nullptr) {
    return {};
  }
  X509_ALGOR* pAlg = nullptr;
  ASN1_OCTET_STRING* pDigest = nullptr;
  X509_SIG_getm(pSig, &pAlg, &pDigest);
  const std::vector<BYTE> zeros(nLen);
  std::vector<BYTE> der;
  if (X509_ALGOR_set0(pAlg, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) == 1 &&
      ASN1_OCTET_STRING_set(pDigest, zeros.data(), static_cast<int>(nLen)) == 1) {
    const int nDer = i2d_X509_SIG(pSig, nullptr);
    if (nDer > 0) {
      der.resize(static_cast<std::size_t>(nDer));
      BYTE* p = der.data();
      i2d_X509_SIG(pSig, &p);
    }
  }
  X509_SIG_free(pSig);
  return der;
}

TEST(AlgorithmTable, DigestInfoNamesTheDigestTheRowComputes) {
  unsigned nChecked = 0;
  for (const ZiDigestAlg& alg : ZiDigestAlgs()) {
    if (alg.digestInfo.empty()) {
      continue;  // a form that signs the bare digest
    }
    SCOPED_TRACE(static_cast<int>(alg.byAlgID));
    SDigestMatch match;
    match.rgbData = {'a', 'b', 'c'};
    match.rgbDigest.resize(ZI_MAX_DIGEST_LEN);
    unsigned nDigest = 0;
    ASSERT_EQ(SoftCrypto::Hash_Digest(alg.byAlgID, match.rgbData.data(), static_cast<unsigned>(match.rgbData.size()),
                                      match.rgbDigest.data(), &nDigest),
              S_OK);
    match.rgbDigest.resize(nDigest);
    EVP_MD_do_all_provided(nullptr, &MatchOpenSslDigest, &match);
    ASSERT_EQ(match.nids.size(), 1u) << "OpenSSL digests giving the row's bytes";
    const int nid = *match.nids.begin();
    std::vector<BYTE> want = OpenSslDigestInfo(nid, nDigest);
    ASSERT_GT(want.size(), nDigest) << OBJ_nid2sn(nid);
    want.resize(want.size() - nDigest);
    EXPECT_EQ(std::vector<BYTE>(alg.digestInfo.begin(), alg.digestInfo.end()), want)
        << alg.pszName << " against OpenSSL's " << OBJ_nid2sn(nid);
    ++nChecked;
  }
  EXPECT_GT(nChecked, 0u);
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
