// Key-pair generation through the token object from PKCS#11 templates,
// against simulated tokens; every new key signs for OpenSSL.
#include "TokenBed.h"
#include "../attrs/P11Template.h"

#include <openssl/evp.h>
#include <zimo/test/OsslOracle.h>

using namespace zimo::p11;
using zimo::test::CP11Template;
using zimo::test::CTokenTest;
using Bytes = std::vector<BYTE>;

namespace {

constexpr BYTE kRsaFamily = ZI_ALG_3DES_2KEY;

struct SGenCase {
  const char* pszName;
  BYTE byFamily;
  CK_MECHANISM_TYPE ulMechanism;
  CK_KEY_TYPE ulKeyType;
  CK_ATTRIBUTE_TYPE ulBitsType;
  CK_ULONG ulBits;
  const char* pszId;
  DWORD dwSpec;
};

class KeyPairs : public CTokenTest, public ::testing::WithParamInterface<SGenCase> {
 protected:
  static void Templates(const SGenCase& c, CP11Template* pPub, CP11Template* pPri, const char* pszPriId = nullptr) {
    pPub->Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, c.ulKeyType).Bool(CKA_TOKEN, true);
    pPub->Ulong(c.ulBitsType, c.ulBits).Text(CKA_ID, c.pszId);
    pPri->Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, c.ulKeyType).Bool(CKA_TOKEN, true);
    pPri->Bool(CKA_PRIVATE, true).Text(CKA_ID, pszPriId != nullptr ? pszPriId : c.pszId);
  }
};

TEST_P(KeyPairs, GeneratedPairSignsForOpenSsl) {
  const SGenCase& c = GetParam();
  AddToken(Identity(c.byFamily));
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  m_prompt.pins = {zimo::test::kTokenUserPin};
  CP11Template pub, pri;
  Templates(c, &pub, &pri);
  CK_MECHANISM mechanism{c.ulMechanism, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  ASSERT_EQ(m_pToken->GenerateKeyPairByAttributes(&mechanism, pub.data(), pub.size(), pri.data(), pri.size(), &hPub,
                                                  &hPri),
            S_OK);
  EXPECT_EQ((hPub >> 16) & 0xFF, 0x20u | c.dwSpec);
  EXPECT_EQ((hPri >> 16) & 0xFF, 0x30u | c.dwSpec);
  EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(hPub, nullptr, nullptr));
  EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(hPri, nullptr, nullptr));
  EXPECT_EQ(Status().cContainers, 1u);
  P11PublicKey key;
  ASSERT_EQ(m_pToken->ExportPubKey(hPub, &key), S_OK);
  const Bytes msg(200, 0x5A);
  Bytes sig;
  if (c.ulKeyType == CKK_SM2) {
    ASSERT_EQ(m_pToken->PriKeySignData(hPri, P11_CALG_SM3, msg, &sig), S_OK);
    Bytes xy = key.x;
    xy.insert(xy.end(), key.y.begin(), key.y.end());
    EXPECT_TRUE(zimo::test::OsslSm2VerifiesRaw(xy, msg, sig));
  } else {
    ASSERT_EQ(key.modulus.size() * 8, c.ulBits);
    ASSERT_EQ(m_pToken->PriKeySignData(hPri, P11_CALG_SHA_256, msg, &sig), S_OK);
    ZI_RSA_PUBLIC_KEY rec{};
    std::copy(key.modulus.begin(), key.modulus.end(), rec.Modulus);
    rec.ModulusLen = static_cast<DWORD>(key.modulus.size());
    std::copy(key.exponent.begin(), key.exponent.end(), rec.PublicExponent);
    rec.PublicExponentLen = static_cast<DWORD>(key.exponent.size());
    EXPECT_TRUE(zimo::test::OsslRsaVerifies(rec, ZI_ALG_SHA256, msg, sig));
  }
  // The handles name the same objects after the list is read again.
  ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
  EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(hPri, nullptr, nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    Algorithms, KeyPairs,
    ::testing::Values(SGenCase{"Rsa2048Signature", kRsaFamily, CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, CKA_MODULUS_BITS,
                               2048, "c1#1", P11_AT_SIGNATURE},
                      SGenCase{"Rsa2048Exchange", kRsaFamily, CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, CKA_MODULUS_BITS,
                               2048, "c1#2", P11_AT_KEYEXCHANGE},
                      SGenCase{"Sm2Signature", ZI_ALG_SM4, CKM_SM2_KEY_PAIR_GEN, CKK_SM2, CKA_SM2_BITS_LENGTH, 256,
                               "c1#1", P11_AT_SIGNATURE},
                      SGenCase{"Sm2Exchange", ZI_ALG_SM4, CKM_SM2_KEY_PAIR_GEN, CKK_SM2, CKA_SM2_BITS_LENGTH, 256,
                               "c1#2", P11_AT_KEYEXCHANGE}),
    [](const ::testing::TestParamInfo<SGenCase>& info) { return std::string(info.param.pszName); });

class KeyPairFailures : public KeyPairs {};

TEST_F(KeyPairFailures, AFailedGenerationRemovesOnlyTheContainerItMade) {
  const SGenCase c{"", ZI_ALG_SM4, CKM_SM2_KEY_PAIR_GEN, CKK_SM2, CKA_SM2_BITS_LENGTH, 256, "new#1", P11_AT_SIGNATURE};
  AddToken(Identity(c.byFamily));
  // Another program's container, still empty, and one with a key.
  ASSERT_EQ(OtherVerify(), S_OK);
  ASSERT_EQ(CreateContainer(Other(), "theirs"), S_OK);
  MakeKeyContainer("keyed", ZI_KEY_SIGNATURE, ZI_ALG_SM2);
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  m_prompt.pins = {zimo::test::kTokenUserPin};
  ASSERT_EQ(m_pToken->CheckUserPIN(), S_OK);
  CK_MECHANISM mechanism{c.ulMechanism, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  for (const char* pszId : {"new#1", "theirs#1"}) {
    ASSERT_TRUE(s_pServer->InjectStatus(m_token.dwIndex, 0x70, 0x6A84, 1));  // the token is full
    CP11Template pub, pri;
    SGenCase named = c;
    named.pszId = pszId;
    Templates(named, &pub, &pri);
    EXPECT_NE(m_pToken->GenerateKeyPairByAttributes(&mechanism, pub.data(), pub.size(), pri.data(), pri.size(), &hPub,
                                                    &hPri),
              S_OK)
        << pszId;
  }
  EXPECT_EQ(Status().cContainers, 2u) << "the new container stayed, or another program's went";
  IDeviceOperator* pOther = Other();
  ZI_CONTAINER record{};
  std::strcpy(record.Name, "theirs");
  record.ContainerHeader.NameLen = 6;
  EXPECT_EQ(ReadContainer(pOther, &record), S_OK);
}

TEST_F(KeyPairFailures, TemplatesThatDisagreeAreRefusedBeforeTheToken) {
  const SGenCase c{"", ZI_ALG_SM4, CKM_SM2_KEY_PAIR_GEN, CKK_SM2, CKA_SM2_BITS_LENGTH, 256, "c1#1", P11_AT_SIGNATURE};
  AddToken(Identity(c.byFamily));
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  const std::uint32_t dwBefore = Status().dwNextSeq;
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  struct {
    const char* pszPriId;
    CK_MECHANISM_TYPE ulMechanism;
    HRESULT hr;
  } const kCases[] = {
      {"c1#2", CKM_SM2_KEY_PAIR_GEN, static_cast<HRESULT>(0x800700D0u)},   // another key spec
      {"c2#1", CKM_SM2_KEY_PAIR_GEN, static_cast<HRESULT>(0x800700D0u)},   // another container
      {"c1#1", CKM_RSA_PKCS, static_cast<HRESULT>(0x80070070u)},           // not a generation mechanism
  };
  for (const auto& k : kCases) {
    CP11Template pub, pri;
    Templates(c, &pub, &pri, k.pszPriId);
    CK_MECHANISM mechanism{k.ulMechanism, nullptr, 0};
    EXPECT_EQ(m_pToken->GenerateKeyPairByAttributes(&mechanism, pub.data(), pub.size(), pri.data(), pri.size(), &hPub,
                                                    &hPri),
              k.hr)
        << k.pszPriId;
  }
  EXPECT_EQ(Status().dwNextSeq, dwBefore);
  EXPECT_EQ(Status().cContainers, 0u);
}

}  // namespace
