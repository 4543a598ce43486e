// The road of a signature through the flat API, as a signing program walks
// it: enumerate, open, verify the PIN, create a container, generate a key
// pair, store the certificate a CA issued for the token's public key, hash
// the document, sign with SignHashEx, and verify the signature with OpenSSL
// against the key in the certificate read back from the token. Then a token
// pulled between calls and put back.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <zimo/test/OsslOracle.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FlatApiBed.h"

namespace {

using Bytes = std::vector<BYTE>;
using zimo::test::CFlatApiTest;
using zimo::test::FlatIdentity;
using zimo::test::OsslIssueCertificate;

constexpr char kDocument[] = "I agree to the terms of the lease, signed on the twelfth of December.";

struct SRoad {
  const char* pszName;
  BYTE byAlgID;
  BYTE byHashID;
};

class FlatSignatureRoad : public CFlatApiTest, public ::testing::WithParamInterface<SRoad> {};

// The subject key as OpenSSL sees it, from the token's public-key blob.
EVP_PKEY* SubjectKey(BYTE byAlgID, const Bytes& blob) {
  if (byAlgID == ZI_ALG_SM2) return zimo::test::OsslSm2Key(blob.data(), nullptr);
  ZI_RSA_PUBLIC_KEY rsa{};
  std::memcpy(&rsa, blob.data(), sizeof(rsa));
  return zimo::test::OsslRsaKey(rsa);
}

// Verifies with the public key of the certificate as it came back.
bool CertificateKeyVerifies(const SRoad& road, const Bytes& cert, const Bytes& document, const Bytes& signature) {
  const unsigned char* p = cert.data();
  X509* pCert = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
  if (pCert == nullptr) return false;
  EVP_PKEY* pKey = X509_get0_pubkey(pCert);
  bool bOk = false;
  if (road.byAlgID == ZI_ALG_SM2) {
    unsigned char rgbPoint[65] = {};
    size_t nPoint = 0;
    if (pKey != nullptr && EVP_PKEY_get_octet_string_param(pKey, "pub", rgbPoint, sizeof(rgbPoint), &nPoint) == 1 &&
        nPoint == 65) {
      bOk = zimo::test::OsslSm2VerifiesRaw(Bytes(rgbPoint + 1, rgbPoint + 65), document, signature);
    }
  } else {
    EVP_MD_CTX* pMd = EVP_MD_CTX_new();
    bOk = pKey != nullptr && EVP_DigestVerifyInit(pMd, nullptr, EVP_sha256(), nullptr, pKey) == 1 &&
          EVP_DigestVerify(pMd, signature.data(), signature.size(), document.data(), document.size()) == 1;
    EVP_MD_CTX_free(pMd);
  }
  X509_free(pCert);
  return bOk;
}

HRESULT NeverAsked(DWORD, void*, void*) { return static_cast<HRESULT>(0x8010006Eu); }

TEST_P(FlatSignatureRoad, FromEnumerationToOpenSslVerdict) {
  const SRoad road = GetParam();
  AddToken();
  unsigned nSize = 0;
  ASSERT_EQ(EnumDevice(ZI_DRV_HID, ZIMO_PID_ANY_F, nullptr, &nSize), ZI_ERR_OK);
  std::vector<char> names(nSize);
  ASSERT_EQ(EnumDevice(ZI_DRV_HID, ZIMO_PID_ANY_F, names.data(), &nSize), ZI_ERR_OK);
  bool bListed = false;
  for (const char* p = names.data(); *p != '\0'; p += std::strlen(p) + 1)
    bListed = bListed || m_token.strDevicePath == p;
  ASSERT_TRUE(bListed) << "the token is not enumerated";

  ASSERT_EQ(OpenDevice(ZI_DRV_HID, m_token.strDevicePath.c_str(), 0, &m_pDev), ZI_ERR_OK);
  ASSERT_EQ(VerifyUserPin(), ZI_ERR_OK);
  ASSERT_EQ(CreateContainerEx(m_pDev, road.pszName, NeverAsked, this), ZI_ERR_OK);
  CAsymKeyObject* pKey = nullptr;
  ASSERT_EQ(GenerateKeyPairEx(m_pDev, road.pszName, ZI_KEY_SIGNATURE, road.byAlgID, &pKey, NeverAsked, this),
            ZI_ERR_OK);

  BYTE byAlgID = 0;
  Bytes blob(sizeof(ZI_RSA_PUBLIC_KEY));
  unsigned nBlob = static_cast<unsigned>(blob.size());
  ASSERT_EQ(ExportPublicKey(m_pDev, road.pszName, ZI_KEY_SIGNATURE, &byAlgID, blob.data(), &nBlob), ZI_ERR_OK);
  EXPECT_EQ(byAlgID, road.byAlgID);
  EVP_PKEY* pSubject = SubjectKey(road.byAlgID, blob);
  ASSERT_NE(pSubject, nullptr);
  const Bytes cert = OsslIssueCertificate(pSubject, 20261212);
  EVP_PKEY_free(pSubject);
  ASSERT_FALSE(cert.empty());
  ASSERT_EQ(ImportCertEx(m_pDev, road.pszName, ZI_KEY_SIGNATURE, cert.data(), static_cast<unsigned>(cert.size()),
                         NeverAsked, this),
            ZI_ERR_OK);

  const Bytes document(kDocument, kDocument + sizeof(kDocument) - 1);
  CHashObject* pHash = nullptr;
  // SM3 over an SM2 key starts from the container key's Z value.
  ASSERT_EQ(HashInit(m_pDev, 0, road.pszName, road.byHashID, &pHash), ZI_ERR_OK);
  ASSERT_EQ(HashUpdate(pHash, document.data(), static_cast<unsigned>(document.size())), ZI_ERR_OK);
  Bytes signature(256);
  unsigned nSignature = static_cast<unsigned>(signature.size());
  ASSERT_EQ(SignHashEx(pKey, pHash, signature.data(), &nSignature, NeverAsked, this), ZI_ERR_OK);
  signature.resize(nSignature);
  EXPECT_EQ(ReleaseHash(&pHash), ZI_ERR_OK);
  EXPECT_EQ(ReleaseKey(&pKey), ZI_ERR_OK);

  unsigned nCert = 0;
  ASSERT_EQ(ExportCert(m_pDev, road.pszName, ZI_KEY_SIGNATURE, nullptr, &nCert), ZI_ERR_OK);
  Bytes back(nCert);
  ASSERT_EQ(ExportCert(m_pDev, road.pszName, ZI_KEY_SIGNATURE, back.data(), &nCert), ZI_ERR_OK);
  EXPECT_EQ(back, cert);
  EXPECT_TRUE(CertificateKeyVerifies(road, back, document, signature)) << road.pszName;
}

INSTANTIATE_TEST_SUITE_P(Algorithms, FlatSignatureRoad,
                         ::testing::Values(SRoad{"road-sm2", ZI_ALG_SM2, ZI_ALG_SM3},
                                           SRoad{"road-rsa", ZI_ALG_RSA2048, ZI_ALG_SHA256}),
                         [](const ::testing::TestParamInfo<SRoad>& info) {
                           return info.param.byAlgID == ZI_ALG_SM2 ? std::string("Sm2") : std::string("Rsa2048");
                         });

class FlatPulledToken : public CFlatApiTest {};

TEST_F(FlatPulledToken, ResultCodesWhileAwayThenOpensAgain) {
  ASSERT_EQ(AddAndOpen(), ZI_ERR_OK);
  ASSERT_EQ(VerifyUserPin(), ZI_ERR_OK);
  ASSERT_TRUE(s_pServer->RemoveToken(m_token.dwIndex));

  // Every call on the stale handle ends in a result code.
  BYTE rgbStatus[3] = {};
  EXPECT_TRUE(ZiFailed(GetPINStatus(m_pDev, 1, &rgbStatus[0], &rgbStatus[1], &rgbStatus[2])));
  unsigned nSize = 0;
  EXPECT_TRUE(ZiFailed(EnumContainer(m_pDev, nullptr, &nSize)));
  EXPECT_TRUE(ZiFailed(VerifyUserPin()));
  BYTE rgbRandom[8] = {};
  EXPECT_TRUE(ZiFailed(GenerateRandom(m_pDev, 1, sizeof(rgbRandom), rgbRandom)));
  IDeviceOperator* pOther = nullptr;
  EXPECT_TRUE(ZiFailed(OpenDevice(ZI_DRV_HID, m_token.strDevicePath.c_str(), 0, &pOther)));
  EXPECT_EQ(pOther, nullptr);
  EXPECT_EQ(CloseDevice(&m_pDev), ZI_ERR_OK);

  ASSERT_TRUE(s_pServer->InsertToken(m_token.dwIndex));
  ASSERT_EQ(OpenDevice(ZI_DRV_HID, m_token.strDevicePath.c_str(), 0, &m_pDev), ZI_ERR_OK);
  EXPECT_EQ(VerifyUserPin(), ZI_ERR_OK);
  EXPECT_EQ(EnumContainer(m_pDev, nullptr, &nSize), ZI_ERR_OK);
}

}  // namespace
