// C_CreateObject through the token object: secret keys in the session, and
// public keys, certificates and private keys as views of the containers.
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

// Prepare opens a token with one container "c1" and keeps its public key in m_pub. TokenKey
// rebuilds an OpenSSL key from that, so it gives a usable key just after Prepare has run.
class Objects : public CTokenTest {
 protected:
  void Prepare(BYTE byFamily, BYTE byAlg, BYTE byKeySpec = ZI_KEY_SIGNATURE) {
    AddToken(Identity(byFamily));
    MakeKeyContainer("c1", byKeySpec, byAlg);
    ASSERT_EQ(OpenTokenHandle(), S_OK);
    m_prompt.pins = {zimo::test::kTokenUserPin};
    const ContainerEntry* pEntry = m_pToken->FindContainerByName("c1");
    ASSERT_NE(pEntry, nullptr);
    CK_OBJECT_HANDLE hPub = 0;
    // byKeySpec is used both for making the pair and as the pair in the handle, so this line
    // relies on the two sets of constants having the same numbers.
    ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PUBLIC_KEY, byKeySpec, pEntry->wObjectId, &hPub), S_OK);
    ASSERT_EQ(m_pToken->ExportPubKey(hPub, &m_pub), S_OK);
  }
  // An x coordinate is present for SM2 keys alone, so it decides which kind of key is built. The
  // SM2 helper takes x and y as one run of bytes. The caller owns the result and must release it
  // with EVP_PKEY_free.
  EVP_PKEY* TokenKey() const {
    if (!m_pub.x.empty()) {
      Bytes xy = m_pub.x;
      xy.insert(xy.end(), m_pub.y.begin(), m_pub.y.end());
      return zimo::test::OsslSm2Key(xy.data(), nullptr);
    }
    return RsaKey(m_pub.modulus, m_pub.exponent);
  }
  // Takes modulus and exponent separately, which lets a test build a key with the token's modulus
  // and a different exponent. The result is the caller's to free.
  static EVP_PKEY* RsaKey(const Bytes& n, const Bytes& e) {
    ZI_RSA_PUBLIC_KEY rec{};
    std::copy(n.begin(), n.end(), rec.Modulus);
    rec.ModulusLen = static_cast<DWORD>(n.size());
    std::copy(e.begin(), e.end(), rec.PublicExponent);
    rec.PublicExponentLen = static_cast<DWORD>(e.size());
    return zimo::test::OsslRsaKey(rec);
  }
  P11PublicKey m_pub;
};

TEST_F(Objects, SecretKeysLiveInTheSessionOnly) {
  AddToken();
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  // DES3 with 16 bytes is refused by its length and gets another code than AES, which is refused
  // although 16 bytes is a proper AES length.
  struct {
    CK_KEY_TYPE ulType;
    std::size_t nLen;
    bool bToken;
    HRESULT hr;
  } const kCases[] = {
      {CKK_DES, 8, false, S_OK},
      {CKK_DES3, 24, false, S_OK},
      {CKK_RC4, 16, false, S_OK},
      {CKK_DES, 8, true, static_cast<HRESULT>(0x80070013u)},   // no token objects
      {CKK_AES, 16, false, static_cast<HRESULT>(0x80070013u)},  // no mechanism takes it: refused by its value
      {CKK_DES3, 16, false, static_cast<HRESULT>(0x80070006u)},  // not the key length
  };
  std::vector<CK_OBJECT_HANDLE> made;
  for (const auto& c : kCases) {
    CP11Template t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, c.ulType).Bool(CKA_TOKEN, c.bToken);
    t.Bool(CKA_ENCRYPT, true).Text(CKA_LABEL, "session").Bytes(CKA_VALUE, Bytes(c.nLen, 0x21));
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(m_pToken->CreateSymKeyObjectByAttributes(t.data(), t.size(), &h), c.hr) << c.ulType;
    if (c.hr == S_OK) {
      EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(h, nullptr, nullptr));
      SymKeyHandle* pKey = nullptr;
      ASSERT_EQ(m_pToken->GetSymKeyHandle(h, &pKey), S_OK);
      // Compared for equality and not as a bit test: the key may have the one usage its template
      // asked for and no other.
      EXPECT_EQ(pKey->Usage(), P11_USAGE_ENCRYPT);
      made.push_back(h);
    }
  }
  ASSERT_EQ(made.size(), 3u);
  // Initialising the handle again drops the session's keys. The old handles must then be refused
  // and not lead to anything that takes their place.
  ASSERT_EQ(m_pToken->InitializeTokenHandle(FALSE), S_OK);
  for (CK_OBJECT_HANDLE h : made) EXPECT_FALSE(m_pToken->IsObjectHandleIDValid(h, nullptr, nullptr));
}

TEST_F(Objects, APublicKeyObjectMustBeTheContainersKey) {
  Prepare(kRsaFamily, ZI_ALG_RSA2048);
  // Makes a template that is complete apart from the two key values, so each refusal below comes
  // from the one thing that was changed or added.
  auto templ = [&](const Bytes& n, const Bytes& e) {
    CP11Template t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true).Text(CKA_ID, "c1#1");
    t.Bytes(CKA_MODULUS, n).Bytes(CKA_PUBLIC_EXPONENT, e);
    return t;
  };
  Bytes other = m_pub.modulus;
  // A byte well inside the modulus is changed, so the length and the first hundred bytes still
  // agree and the whole number has to be compared.
  other[100] ^= 1;
  CK_OBJECT_HANDLE h = 0;
  CP11Template wrongModulus = templ(other, m_pub.exponent);
  EXPECT_EQ(m_pToken->CreatePublicKeyObjectByAttributes(wrongModulus.data(), wrongModulus.size(), &h),
            static_cast<HRESULT>(0x800700D1u));
  CP11Template wrongExponent = templ(m_pub.modulus, {3});
  EXPECT_EQ(m_pToken->CreatePublicKeyObjectByAttributes(wrongExponent.data(), wrongExponent.size(), &h),
            static_cast<HRESULT>(0x800700D1u));
  CP11Template sm2 = templ(m_pub.modulus, m_pub.exponent);
  // The RSA values are right, but an attribute of another key type beside them is enough for the
  // mismatch error. CKA_PRIVATE below gets a different code, because there the value is wrong for
  // the class and not for the key.
  sm2.Bytes(CKA_SM2_X, Bytes(32, 1));
  EXPECT_EQ(m_pToken->CreatePublicKeyObjectByAttributes(sm2.data(), sm2.size(), &h), static_cast<HRESULT>(0x800700D1u));
  CP11Template priv = templ(m_pub.modulus, m_pub.exponent);
  priv.Bool(CKA_PRIVATE, true);
  EXPECT_EQ(m_pToken->CreatePublicKeyObjectByAttributes(priv.data(), priv.size(), &h), static_cast<HRESULT>(0x80070013u));
  // With a leading zero octet the modulus is the same integer.
  Bytes padded{0};
  padded.insert(padded.end(), m_pub.modulus.begin(), m_pub.modulus.end());
  CP11Template good = templ(padded, m_pub.exponent);
  // A usage flag that differs from what a public key normally allows does not stop the creation;
  // the key values decide.
  good.Bool(CKA_VERIFY, false);
  ASSERT_EQ(m_pToken->CreatePublicKeyObjectByAttributes(good.data(), good.size(), &h), S_OK);
  EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(h, nullptr, nullptr));
  // The byte below the slot number tells class and pair apart: 0x22 for this public signature key,
  // 0x31 for the private exchange key imported further down.
  EXPECT_EQ((h >> 16) & 0xFF, 0x22u);
}

TEST_F(Objects, ACertificateIsWrittenOnlyForTheWholeContainerKey) {
  Prepare(kRsaFamily, ZI_ALG_RSA2048);
  auto templ = [](const Bytes& cert, const char* pszId) {
    CP11Template t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
    t.Text(CKA_ID, pszId).Bytes(CKA_VALUE, cert);
    return t;
  };
  // The same modulus with another exponent: no prefix comparison lets it in.
  EVP_PKEY* pSameModulus = RsaKey(m_pub.modulus, {3});
  // A key with nothing in common with the container's. Together with the key that shares its
  // modulus it covers a full and a partial mismatch.
  EVP_PKEY* pOther = EVP_RSA_gen(2048);
  EVP_PKEY* pToken = TokenKey();
  const Bytes certSameModulus = zimo::test::OsslIssueCertificate(pSameModulus, 1);
  const Bytes certOther = zimo::test::OsslIssueCertificate(pOther, 2);
  const Bytes certGood = zimo::test::OsslIssueCertificate(pToken, 3);
  // The keys are released before the assertions, which return from the test when they fail.
  EVP_PKEY_free(pSameModulus);
  EVP_PKEY_free(pOther);
  EVP_PKEY_free(pToken);
  ASSERT_FALSE(certSameModulus.empty());
  ASSERT_FALSE(certGood.empty());
  CK_OBJECT_HANDLE h = 0;
  for (const Bytes* pCert : {&certSameModulus, &certOther}) {
    CP11Template t = templ(*pCert, "c1#1");
    EXPECT_EQ(m_pToken->CreateCertificateObjectByAttributes(t.data(), t.size(), &h), static_cast<HRESULT>(0x80070013u));
  }
  // A correct certificate for a container that does not exist. It gets another error than a
  // certificate with the wrong key, so the two causes stay distinguishable.
  CP11Template noContainer = templ(certGood, "c9#1");
  EXPECT_EQ(m_pToken->CreateCertificateObjectByAttributes(noContainer.data(), noContainer.size(), &h),
            static_cast<HRESULT>(0x80070006u));
  // None of the three refused calls may have left a certificate on the token; the count is read
  // from the token's status and not from the handle's list.
  EXPECT_EQ(Status().cCertificates, 0u);
  CP11Template good = templ(certGood, "c1#1");
  ASSERT_EQ(m_pToken->CreateCertificateObjectByAttributes(good.data(), good.size(), &h), S_OK);
  EXPECT_EQ(Status().cCertificates, 1u);
  Bytes back;
  ASSERT_EQ(m_pToken->ExportCertificate(h, &back), S_OK);
  EXPECT_EQ(back, certGood);
  // After the reload the list comes from the token again, so a handle that is still valid shows
  // that the certificate was stored there and that its handle is stable.
  ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
  EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(h, nullptr, nullptr));
}

TEST_F(Objects, Sm2CertificateMatchesByItsPoint) {
  Prepare(ZI_ALG_SM4, ZI_ALG_SM2);
  EVP_PKEY* pToken = TokenKey();
  const Bytes cert = zimo::test::OsslIssueCertificate(pToken, 4);
  EVP_PKEY_free(pToken);
  ASSERT_FALSE(cert.empty());
  // Calls the check itself and writes nothing, so matching an SM2 key is tested apart from storing
  // a certificate.
  ASSERT_EQ(m_pToken->CheckCertMatchedWithContainer(cert, "c1", P11_AT_SIGNATURE), S_OK);
  Bytes otherXY(64);
  EVP_PKEY* pOther = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  ASSERT_NE(pOther, nullptr);
  const Bytes certOther = zimo::test::OsslIssueCertificate(pOther, 5);
  EVP_PKEY_free(pOther);
  // Another point on the same curve. Key type and length agree, so the coordinates alone can tell
  // the two apart.
  EXPECT_NE(m_pToken->CheckCertMatchedWithContainer(certOther, "c1", P11_AT_SIGNATURE), S_OK);
}

TEST_F(Objects, APrivateKeyTemplateImportsIntoANewContainer) {
  AddToken(Identity(kRsaFamily));
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  m_prompt.pins = {zimo::test::kTokenUserPin};
  // The PIN is verified before the import, so a refusal below has to do with the template and not
  // with a missing login.
  ASSERT_EQ(m_pToken->CheckUserPIN(), S_OK);
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  EVP_PKEY_get_bn_param(pkey, "n", &n);
  EVP_PKEY_get_bn_param(pkey, "e", &e);
  EVP_PKEY_get_bn_param(pkey, "d", &d);
  // BN_num_bytes gives the shortest length, without leading zeros. The private exponent can
  // therefore come out shorter than the 256 bytes of the modulus.
  Bytes bn(BN_num_bytes(n)), be(BN_num_bytes(e)), bd(BN_num_bytes(d));
  BN_bn2bin(n, bn.data());
  BN_bn2bin(e, be.data());
  BN_bn2bin(d, bd.data());
  BN_free(n);
  BN_free(e);
  // The private exponent is wiped as it is freed; the other two numbers are public and need no
  // wiping.
  BN_clear_free(d);
  EVP_PKEY_free(pkey);
  auto templ = [&](const Bytes& dValue) {
    CP11Template t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true);
    t.Text(CKA_ID, "imp#2").Bytes(CKA_MODULUS, bn).Bytes(CKA_PUBLIC_EXPONENT, be).Bytes(CKA_PRIVATE_EXPONENT, dValue);
    return t;
  };
  CK_OBJECT_HANDLE h = 0;
  // One byte longer than a 2048-bit modulus of 256 bytes. The template must be rejected before its
  // container is made, as the count of zero below confirms.
  Bytes longD(257, 0x7F);
  CP11Template bad = templ(longD);
  EXPECT_NE(m_pToken->CreateRSAPriKeyObjectByAttributes(bad.data(), bad.size(), &h), S_OK);
  EXPECT_EQ(Status().cContainers, 0u) << "a refused template made a container";
  CP11Template good = templ(bd);
  ASSERT_EQ(m_pToken->CreateRSAPriKeyObjectByAttributes(good.data(), good.size(), &h), S_OK);
  EXPECT_EQ((h >> 16) & 0xFF, 0x31u);
  const Bytes msg(64, 0x19);
  Bytes sig;
  ASSERT_EQ(m_pToken->PriKeySignData(h, P11_CALG_SHA_256, msg, &sig), S_OK);
  ZI_RSA_PUBLIC_KEY rec{};
  std::copy(bn.begin(), bn.end(), rec.Modulus);
  rec.ModulusLen = static_cast<DWORD>(bn.size());
  std::copy(be.begin(), be.end(), rec.PublicExponent);
  rec.PublicExponentLen = static_cast<DWORD>(be.size());
  // The signature was made by the token with the imported key and is checked by OpenSSL with the
  // original public half. It verifies just when the private exponent arrived intact.
  EXPECT_TRUE(zimo::test::OsslRsaVerifies(rec, ZI_ALG_SHA256, msg, sig));
}

class Destroy : public Objects {
 protected:
  // An RSA token: "single" with a signature pair and its certificate,
  // "double" with both pairs.
  void SetUp() override {
    Objects::SetUp();
    AddToken(Identity(kRsaFamily));
    MakeKeyContainer("single", ZI_KEY_SIGNATURE, ZI_ALG_RSA2048);
    MakeKeyContainer("double", ZI_KEY_SIGNATURE, ZI_ALG_RSA2048);
    CAsymKeyObject* pKey = nullptr;
    ASSERT_EQ(GenerateKeyPair(Other(), "double", ZI_KEY_EXCHANGE, ZI_ALG_RSA2048, &pKey), S_OK);
    ReleaseKey(&pKey);
    P11PublicKey pub;
    ZI_RSA_PUBLIC_KEY raw{};
    BYTE byAlg = 0;
    unsigned nSize = sizeof(raw);
    // The public key is exported through Other() because the token handle is opened last, when
    // both containers and the certificate are in place and will be in its list.
    ASSERT_EQ(ExportPublicKey(Other(), "single", ZI_KEY_SIGNATURE, &byAlg, reinterpret_cast<BYTE*>(&raw), &nSize), S_OK);
    EVP_PKEY* pSubject = zimo::test::OsslRsaKey(raw);
    const Bytes cert = zimo::test::OsslIssueCertificate(pSubject, 7);
    EVP_PKEY_free(pSubject);
    ASSERT_EQ(ImportCert(Other(), "single", ZI_KEY_SIGNATURE, cert.data(), static_cast<unsigned>(cert.size())), S_OK);
    ASSERT_EQ(OpenTokenHandle(), S_OK);
    m_prompt.pins = {zimo::test::kTokenUserPin};
  }
  CK_OBJECT_HANDLE H(CK_OBJECT_CLASS ulClass, const char* pszName, DWORD dwSpec) {
    const ContainerEntry* pEntry = m_pToken->FindContainerByName(pszName);
    EXPECT_NE(pEntry, nullptr) << pszName;
    CK_OBJECT_HANDLE h = 0;
    if (pEntry != nullptr) {
      EXPECT_EQ(m_pToken->ConstructObjectHandleID(ulClass, dwSpec, pEntry->wObjectId, &h), S_OK);
    }
    return h;
  }
  // The second flag is the read/write one: the row that sets it to false below stands for a
  // read-only session and is refused.
  static constexpr P11SessionRights kRW{true, true};
};

TEST_F(Destroy, AKeyGoesWithItsContainerOrStaysAndTheCallFails) {
  const CK_OBJECT_HANDLE hPriv = H(CKO_PRIVATE_KEY, "single", P11_AT_SIGNATURE);
  const CK_OBJECT_HANDLE hPub = H(CKO_PUBLIC_KEY, "single", P11_AT_SIGNATURE);
  const CK_OBJECT_HANDLE hCert = H(CKO_CERTIFICATE, "single", P11_AT_SIGNATURE);
  // The last row keeps the lower three bytes of a valid handle and replaces the slot, so 0x01 in
  // the top byte becomes 0x05. The object part is right, and the handle must still be refused.
  const struct {
    const char* pszWhat;
    CK_OBJECT_HANDLE h;
    P11SessionRights rights;
    HRESULT hr;
  } kRefused[] = {
      {"signature key beside an exchange pair", H(CKO_PRIVATE_KEY, "double", P11_AT_SIGNATURE), kRW,
       TOKEN_E_ACTION_PROHIBITED},
      {"exchange public key beside a signature pair", H(CKO_PUBLIC_KEY, "double", P11_AT_KEYEXCHANGE), kRW,
       TOKEN_E_ACTION_PROHIBITED},
      {"certificate beside its key", hCert, kRW, TOKEN_E_ACTION_PROHIBITED},
      {"read-only session", hPriv, {true, false}, static_cast<HRESULT>(0x800700B5u)},
      {"another slot's handle", (hPriv & 0x00FFFFFFu) | 0x05000000u, kRW, P11_E_OBJECT_HANDLE_INVALID},
  };
  for (const auto& c : kRefused) {
    EXPECT_EQ(m_pToken->DestroyObject(c.h, c.rights), c.hr) << c.pszWhat;
    // Just the prohibited deletions leave a handle that must go on working. The one with the
    // foreign slot was not valid to begin with.
    if (c.hr == TOKEN_E_ACTION_PROHIBITED) {
      EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(c.h, nullptr, nullptr)) << c.pszWhat;
    }
  }
  EXPECT_EQ(Status().cContainers, 2u);
  EXPECT_EQ(Status().cCertificates, 1u);

  // A public key never takes its private key with it; the private key
  // takes the container.
  EXPECT_EQ(m_pToken->DestroyObject(hPub, kRW), TOKEN_E_ACTION_PROHIBITED);
  EXPECT_EQ(Status().cContainers, 2u);
  // Removing the container takes everything in it along: the certificate count drops to 0, and the
  // handles of the private key, the public key and the certificate are all refused afterwards.
  ASSERT_EQ(m_pToken->DestroyObject(hPriv, kRW), S_OK);
  EXPECT_EQ(Status().cContainers, 1u);
  EXPECT_EQ(Status().cCertificates, 0u);
  for (CK_OBJECT_HANDLE h : {hPriv, hPub, hCert}) {
    EXPECT_FALSE(m_pToken->IsObjectHandleIDValid(h, nullptr, nullptr)) << std::hex << h;
  }
  EXPECT_EQ(m_pToken->DestroyObject(hPub, kRW), P11_E_OBJECT_HANDLE_INVALID);
  // A container made again under the name is another one.
  MakeKeyContainer("single", ZI_KEY_SIGNATURE, ZI_ALG_RSA2048);
  ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
  // The name is the same as before, but the old handle must not reach the new key. Handles are
  // built from the container's object id and not from its name.
  EXPECT_FALSE(m_pToken->IsObjectHandleIDValid(hPriv, nullptr, nullptr));
  EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(H(CKO_PRIVATE_KEY, "single", P11_AT_SIGNATURE), nullptr, nullptr));
}

TEST_F(Destroy, APairAnotherProgramPutBesideTheKeyIsKept) {
  // Taken before the second pair is generated, and the list is not reloaded afterwards.
  // DestroyObject has to notice the new pair on the token, or it would delete a key this handle
  // does not know about.
  const CK_OBJECT_HANDLE hPriv = H(CKO_PRIVATE_KEY, "single", P11_AT_SIGNATURE);
  CAsymKeyObject* pKey = nullptr;
  ASSERT_EQ(GenerateKeyPair(Other(), "single", ZI_KEY_EXCHANGE, ZI_ALG_RSA2048, &pKey), S_OK);
  ReleaseKey(&pKey);
  // Both counts are compared with this snapshot, so a deletion that removed one pair and kept the
  // container would be noticed too.
  const auto before = Status();
  EXPECT_EQ(m_pToken->DestroyObject(hPriv, kRW), TOKEN_E_ACTION_PROHIBITED);
  EXPECT_EQ(Status().cContainers, before.cContainers);
  EXPECT_EQ(Status().cKeyPairs, before.cKeyPairs);
  EXPECT_TRUE(m_pToken->IsObjectHandleIDValid(hPriv, nullptr, nullptr));
}

TEST_F(Destroy, ACertificateAloneTakesItsContainer) {
  ASSERT_EQ(CreateContainer(Other(), "certonly"), S_OK);
  EVP_PKEY* pSubject = EVP_RSA_gen(2048);
  const Bytes cert = zimo::test::OsslIssueCertificate(pSubject, 8);
  EVP_PKEY_free(pSubject);
  ASSERT_EQ(ImportCert(Other(), "certonly", ZI_KEY_EXCHANGE, cert.data(), static_cast<unsigned>(cert.size())), S_OK);
  // The container was made after the token was opened, so without a reload H would not find its
  // name.
  ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
  const CK_OBJECT_HANDLE hCert = H(CKO_CERTIFICATE, "certonly", P11_AT_KEYEXCHANGE);
  ASSERT_TRUE(m_pToken->IsObjectHandleIDValid(hCert, nullptr, nullptr));
  // With no key pair beside it the certificate may go, in contrast to the one in "single". The
  // container would be empty, so it is removed as well, leaving "single" and "double".
  ASSERT_EQ(m_pToken->DestroyObject(hCert, kRW), S_OK);
  EXPECT_EQ(Status().cContainers, 2u);
  EXPECT_EQ(m_pToken->FindContainerByName("certonly"), nullptr);
}

TEST_F(Destroy, ASecretKeyGoesOnceAndItsPlaceIsNotReused) {
  CP11Template t;
  t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES).Bool(CKA_TOKEN, false).Bytes(CKA_VALUE, Bytes(8, 3));
  CK_OBJECT_HANDLE h1 = 0, h2 = 0;
  ASSERT_EQ(m_pToken->CreateSymKeyObjectByAttributes(t.data(), t.size(), &h1), S_OK);
  // A session object: no read/write session needed.
  EXPECT_EQ(m_pToken->DestroyObject(h1, P11SessionRights{}), S_OK);
  // A second deletion of the same handle is reported as an invalid handle and not accepted
  // silently.
  EXPECT_EQ(m_pToken->DestroyObject(h1, P11SessionRights{}), P11_E_OBJECT_HANDLE_INVALID);
  ASSERT_EQ(m_pToken->CreateSymKeyObjectByAttributes(t.data(), t.size(), &h2), S_OK);
  // Both keys come from the same template, so a difference can come from the handle alone. If the
  // freed place were given out again, the stale h1 would name the new key.
  EXPECT_NE(h1, h2);
  EXPECT_FALSE(m_pToken->IsObjectHandleIDValid(h1, nullptr, nullptr));
}

}  // namespace
