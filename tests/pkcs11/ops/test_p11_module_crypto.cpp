// The module's encryption, signatures and digests as an application meets
// them (VemoPKCS11.dll through its function list, simulated tokens over
// HID), every result compared with OpenSSL 3; and the road of a PKCS#11
// signature from the slot list to OpenSSL's verdict on a certificate read
// back from the token.
#include "../DigestMechanismOracle.h"
#include "../SignMechanismOracle.h"
#include "../api/ModuleBed.h"
#include "../attrs/P11Template.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zimo/ZiDefs.h>
#include <zimo/test/DerBuilder.h>
#include <zimo/test/OsslCiphers.h>
#include <zimo/test/OsslOracle.h>

#include <memory>
#include <optional>
#include <set>

using zimo::test::CModuleTest;
using zimo::test::CP11Template;
using zimo::test::OsslCipher;
using zimo::test::OsslDigest;
using Bytes = std::vector<BYTE>;

namespace {

constexpr BYTE kRsaFamily = ZI_ALG_3DES_2KEY;
constexpr BYTE kSm2Family = ZI_ALG_SM4;

Bytes Pattern(std::size_t n, BYTE bySeed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<BYTE>(bySeed + i * 7);
  return out;
}

// OpenSSL's verdict on a signature of msg with the certificate's key: RSA
// PKCS#1 v1.5 with SHA-256, or SM2 with SM3 and the default signer identity.
bool OsslVerifiesWithCertificate(const Bytes& cert, bool bSm2, const Bytes& msg, Bytes sig) {
  const unsigned char* p = cert.data();
  X509* pX509 = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
  if (pX509 == nullptr) return false;
  EVP_PKEY* pKey = X509_get_pubkey(pX509);
  bool ok = false;
  if (bSm2) {
    Bytes xy(64);
    size_t n = 0;
    Bytes pub(65);
    if (EVP_PKEY_get_octet_string_param(pKey, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &n) == 1 && n == 65) {
      std::copy(pub.begin() + 1, pub.end(), xy.begin());
      ok = zimo::test::OsslSm2VerifiesRaw(xy, msg, sig);
    }
  } else {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pKey) == 1 &&
         EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
  }
  EVP_PKEY_free(pKey);
  X509_free(pX509);
  return ok;
}

using OsslKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// OpenSSL's PKCS #1 v1.5 check of a block whose content is the input as it
// stands (no DigestInfo put around it).
bool OsslVerifiesPkcs1Raw(EVP_PKEY* pKey, const Bytes& input, const Bytes& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pKey, nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_verify(ctx, sig.data(), sig.size(), input.data(), input.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// X || Y of an OpenSSL SM2 key.
Bytes Sm2Point(EVP_PKEY* pKey) {
  Bytes pub(65);
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(pKey, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &n) != 1 || n != 65) {
    return {};
  }
  return Bytes(pub.begin() + 1, pub.end());
}

// OpenSSL's SM2 check of r || s over a digest the caller made (the e the
// signature covers, taken as it stands).
bool OsslSm2VerifiesDigest(EVP_PKEY* pKey, const Bytes& digest, const Bytes& rs) {
  if (rs.size() != 64) return false;
  ECDSA_SIG* pSig = ECDSA_SIG_new();
  ECDSA_SIG_set0(pSig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* pDer = nullptr;
  const int nDer = i2d_ECDSA_SIG(pSig, &pDer);
  ECDSA_SIG_free(pSig);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pKey, nullptr);
  const bool ok = nDer > 0 && ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, pDer, static_cast<size_t>(nDer), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(pDer);
  return ok;
}

// OpenSSL's verdict on a signature of a mechanism over its input, by what
// the mechanism means to sign (SignOracleOf's answer).
bool OsslVerifiesMechanism(EVP_PKEY* pKey, const zimo::test::SSignOracle& oracle, const Bytes& input,
                           const Bytes& sig) {
  using zimo::test::ESignInput;
  switch (oracle.input) {
    case ESignInput::AsItStands:
      return oracle.bRsa ? OsslVerifiesPkcs1Raw(pKey, input, sig) : OsslSm2VerifiesDigest(pKey, input, sig);
    case ESignInput::DigestInfo: {
      EVP_MD* pMd = EVP_MD_fetch(nullptr, oracle.pszDigest, nullptr);
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      const bool ok = pMd != nullptr && EVP_DigestVerifyInit(md, nullptr, pMd, nullptr, pKey) == 1 &&
                      EVP_DigestVerify(md, sig.data(), sig.size(), input.data(), input.size()) == 1;
      EVP_MD_CTX_free(md);
      EVP_MD_free(pMd);
      return ok;
    }
    case ESignInput::Sha1Md5: {
      Bytes block = OsslDigest("SHA1", input);
      const Bytes md5 = OsslDigest("MD5", input);
      block.insert(block.end(), md5.begin(), md5.end());
      return OsslVerifiesPkcs1Raw(pKey, block, sig);
    }
    case ESignInput::Sm3WithZ:
      return zimo::test::OsslSm2VerifiesRaw(Sm2Point(pKey), input, sig);
  }
  return false;
}

using zimo::test::Der;

class ModuleCrypto : public CModuleTest {
 protected:
  static void SetUpTestSuite() {
    CModuleTest::SetUpTestSuite();
    s_pLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
    s_pDefault = OSSL_PROVIDER_load(nullptr, "default");
  }
  static void TearDownTestSuite() {
    if (s_pLegacy) OSSL_PROVIDER_unload(s_pLegacy);
    if (s_pDefault) OSSL_PROVIDER_unload(s_pDefault);
    CModuleTest::TearDownTestSuite();
  }

  // One token of the family, its slot found, a read/write session, the user
  // logged in.
  void Start(BYTE byFamily) {
    AddToken(Identity(byFamily));
    const std::vector<CK_SLOT_ID> slots = InitAndSlots();
    ASSERT_EQ(slots.size(), 1u);
    m_slot = slots[0];
    m_hSession = Open(slots[0]);
    ASSERT_EQ(Login(m_hSession), CKR_OK);
  }

  // The mechanisms the slot lists for an operation, in the list's order.
  std::vector<CK_MECHANISM_TYPE> ListedWith(CK_FLAGS flag) {
    CK_ULONG ulCount = 0;
    EXPECT_EQ(P()->C_GetMechanismList(m_slot, nullptr, &ulCount), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> all(ulCount);
    EXPECT_EQ(P()->C_GetMechanismList(m_slot, all.data(), &ulCount), CKR_OK);
    all.resize(ulCount);
    std::vector<CK_MECHANISM_TYPE> out;
    for (const CK_MECHANISM_TYPE ulType : all) {
      CK_MECHANISM_INFO info{};
      EXPECT_EQ(P()->C_GetMechanismInfo(m_slot, ulType, &info), CKR_OK);
      if ((info.flags & flag) != 0) out.push_back(ulType);
    }
    return out;
  }

  void GenerateKeyPair(bool bSm2, const char* pszId, CK_OBJECT_HANDLE* phPub, CK_OBJECT_HANDLE* phPri) {
    CP11Template pub, pri;
    const CK_KEY_TYPE ulType = bSm2 ? CKK_SM2 : CKK_RSA;
    pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, ulType).Bool(CKA_TOKEN, true);
    pub.Ulong(bSm2 ? CKA_SM2_BITS_LENGTH : CKA_MODULUS_BITS, bSm2 ? 256 : 2048).Text(CKA_ID, pszId);
    pri.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, ulType).Bool(CKA_TOKEN, true);
    pri.Bool(CKA_PRIVATE, true).Text(CKA_ID, pszId);
    CK_MECHANISM mech{bSm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    ASSERT_EQ(P()->C_GenerateKeyPair(m_hSession, &mech, pub.data(), pub.size(), pri.data(), pri.size(), phPub, phPri),
              CKR_OK);
  }

  // The public key as OpenSSL's, from the object's attributes.
  EVP_PKEY* PublicKey(CK_OBJECT_HANDLE hPub, bool bSm2) {
    CP11Template t;
    if (bSm2) {
      t.Out(CKA_SM2_X, 32).Out(CKA_SM2_Y, 32);
    } else {
      t.Out(CKA_MODULUS, 256).Out(CKA_PUBLIC_EXPONENT, 8);
    }
    EXPECT_EQ(P()->C_GetAttributeValue(m_hSession, hPub, t.data(), t.size()), CKR_OK);
    if (bSm2) {
      Bytes xy = t.ValueOf(0);
      const Bytes y = t.ValueOf(1);
      xy.insert(xy.end(), y.begin(), y.end());
      return xy.size() == 64 ? zimo::test::OsslSm2Key(xy.data(), nullptr) : nullptr;
    }
    const Bytes n = t.ValueOf(0), e = t.ValueOf(1);
    ZI_RSA_PUBLIC_KEY rec{};
    std::copy(n.begin(), n.end(), rec.Modulus);
    rec.ModulusLen = static_cast<DWORD>(n.size());
    std::copy(e.begin(), e.end(), rec.PublicExponent);
    rec.PublicExponentLen = static_cast<DWORD>(e.size());
    return zimo::test::OsslRsaKey(rec);
  }

  // An output call made twice, as applications do: the length, then the
  // bytes. The length answer must not end the operation.
  template <typename Call>
  Bytes Twice(Call call) {
    CK_ULONG ul = 0;
    EXPECT_EQ(call(nullptr, &ul), CKR_OK);
    Bytes out(ul + 3);
    ul = static_cast<CK_ULONG>(out.size());
    EXPECT_EQ(call(out.data(), &ul), CKR_OK);
    out.resize(ul);
    return out;
  }

  Bytes Sign(CK_MECHANISM_TYPE ulMech, CK_OBJECT_HANDLE hKey, Bytes data) {
    CK_MECHANISM mech{ulMech, nullptr, 0};
    EXPECT_EQ(P()->C_SignInit(m_hSession, &mech, hKey), CKR_OK);
    return Twice([&](BYTE* p, CK_ULONG* pul) {
      return P()->C_Sign(m_hSession, data.data(), static_cast<CK_ULONG>(data.size()), p, pul);
    });
  }
  Bytes SignParts(CK_MECHANISM_TYPE ulMech, CK_OBJECT_HANDLE hKey, Bytes data) {
    CK_MECHANISM mech{ulMech, nullptr, 0};
    EXPECT_EQ(P()->C_SignInit(m_hSession, &mech, hKey), CKR_OK);
    for (std::size_t off = 0; off < data.size(); off += 64) {
      EXPECT_EQ(P()->C_SignUpdate(m_hSession, data.data() + off,
                                  static_cast<CK_ULONG>(std::min<std::size_t>(64, data.size() - off))),
                CKR_OK);
    }
    return Twice([&](BYTE* p, CK_ULONG* pul) { return P()->C_SignFinal(m_hSession, p, pul); });
  }
  CK_RV Verify(CK_MECHANISM_TYPE ulMech, CK_OBJECT_HANDLE hKey, Bytes data, Bytes sig) {
    CK_MECHANISM mech{ulMech, nullptr, 0};
    EXPECT_EQ(P()->C_VerifyInit(m_hSession, &mech, hKey), CKR_OK);
    return P()->C_Verify(m_hSession, data.data(), static_cast<CK_ULONG>(data.size()), sig.data(),
                         static_cast<CK_ULONG>(sig.size()));
  }
  Bytes Encrypt(const CK_MECHANISM& mech, CK_OBJECT_HANDLE hKey, Bytes data) {
    EXPECT_EQ(P()->C_EncryptInit(m_hSession, const_cast<CK_MECHANISM*>(&mech), hKey), CKR_OK);
    return Twice([&](BYTE* p, CK_ULONG* pul) {
      return P()->C_Encrypt(m_hSession, data.data(), static_cast<CK_ULONG>(data.size()), p, pul);
    });
  }
  Bytes Decrypt(const CK_MECHANISM& mech, CK_OBJECT_HANDLE hKey, Bytes data) {
    EXPECT_EQ(P()->C_DecryptInit(m_hSession, const_cast<CK_MECHANISM*>(&mech), hKey), CKR_OK);
    return Twice([&](BYTE* p, CK_ULONG* pul) {
      return P()->C_Decrypt(m_hSession, data.data(), static_cast<CK_ULONG>(data.size()), p, pul);
    });
  }

  static inline OSSL_PROVIDER* s_pLegacy = nullptr;
  static inline OSSL_PROVIDER* s_pDefault = nullptr;
  CK_SLOT_ID m_slot = 0;
  CK_SESSION_HANDLE m_hSession = 0;
};

// ---------------------------------------------------------------- the road of a signature

TEST_F(ModuleCrypto, SignatureRoadFromSlotListToOpenSslVerdict) {
  struct SCase {
    const char* pszWhat;
    BYTE byFamily;
    bool bSm2;
    CK_MECHANISM_TYPE ulMech;
  };
  const SCase kCases[] = {{"RSA-2048", kRsaFamily, false, CKM_SHA256_RSA_PKCS},
                          {"SM2", kSm2Family, true, CKM_SM2_SM3_SIGN}};
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.pszWhat);
    Start(c.byFamily);
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    GenerateKeyPair(c.bSm2, "road#1", &hPub, &hPri);
    // A certificate issued by OpenSSL for the generated key, stored on the token.
    EVP_PKEY* pKey = PublicKey(hPub, c.bSm2);
    ASSERT_NE(pKey, nullptr);
    const Bytes cert = zimo::test::OsslIssueCertificate(pKey, 77);
    EVP_PKEY_free(pKey);
    CP11Template certTemplate;
    certTemplate.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
    certTemplate.Text(CKA_ID, "road#1").Bytes(CKA_VALUE, cert);
    CK_OBJECT_HANDLE hCert = 0;
    ASSERT_EQ(P()->C_CreateObject(m_hSession, certTemplate.data(), certTemplate.size(), &hCert), CKR_OK);
    // The private key found by its CKA_ID alone.
    CP11Template byId;
    byId.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, "road#1");
    const std::vector<CK_OBJECT_HANDLE> found = FindAll(m_hSession, {byId.data(), byId.data() + byId.size()});
    ASSERT_EQ(found.size(), 1u);
    const Bytes doc = Pattern(3000, 0x3C);
    const Bytes sig = Sign(c.ulMech, found[0], doc);
    // The certificate read back, length first.
    CP11Template value;
    value.Null(CKA_VALUE, 0);
    ASSERT_EQ(P()->C_GetAttributeValue(m_hSession, hCert, value.data(), value.size()), CKR_OK);
    CP11Template back;
    back.Out(CKA_VALUE, value[0].ulValueLen);
    ASSERT_EQ(P()->C_GetAttributeValue(m_hSession, hCert, back.data(), back.size()), CKR_OK);
    EXPECT_EQ(back.ValueOf(0), cert);
    EXPECT_TRUE(OsslVerifiesWithCertificate(back.ValueOf(0), c.bSm2, doc, sig));
    EXPECT_TRUE(OsslVerifiesWithCertificate(back.ValueOf(0), c.bSm2, doc, SignParts(c.ulMech, found[0], doc)));
    TearDown();
  }
}

// ---------------------------------------------------------------- asymmetric keys

TEST_F(ModuleCrypto, RsaEncryptOnTheHostDecryptOnTheToken) {
  Start(kRsaFamily);
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  GenerateKeyPair(false, "rsa#2", &hPub, &hPri);
  EVP_PKEY* pKey = PublicKey(hPub, false);
  const CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  for (std::size_t n : {1u, 100u, 245u}) {
    const Bytes plain = Pattern(n, 0x20);
    // OpenSSL's cipher text decrypts on the token, and the module's own too.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pKey, nullptr);
    Bytes cipher(256);
    size_t nCipher = cipher.size();
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &nCipher, plain.data(), plain.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(Decrypt(mech, hPri, cipher), plain);
    const Bytes own = Encrypt(mech, hPub, plain);
    EXPECT_EQ(own.size(), 256u);
    EXPECT_EQ(Decrypt(mech, hPri, own), plain);
  }
  EVP_PKEY_free(pKey);
  // Too long for PKCS#1 padding; the buffer convention on the way.
  Bytes out(256);
  CK_ULONG ul = 255;
  const Bytes plain = Pattern(200, 1);
  ASSERT_EQ(P()->C_EncryptInit(m_hSession, const_cast<CK_MECHANISM*>(&mech), hPub), CKR_OK);
  EXPECT_EQ(P()->C_Encrypt(m_hSession, const_cast<BYTE*>(plain.data()), 200, out.data(), &ul), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ul, 256u);
  const Bytes tooLong = Pattern(246, 1);
  ul = 256;
  EXPECT_EQ(P()->C_Encrypt(m_hSession, const_cast<BYTE*>(tooLong.data()), 246, out.data(), &ul), CKR_DATA_LEN_RANGE);
}

TEST_F(ModuleCrypto, Sm2DecryptsRawAndDerCipherTexts) {
  Start(kSm2Family);
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  GenerateKeyPair(true, "sm2#2", &hPub, &hPri);
  const CK_MECHANISM mech{CKM_SM2_CRYPT, nullptr, 0};
  const Bytes plain = Pattern(70, 0x44);
  EVP_PKEY* pKey = PublicKey(hPub, true);
  Bytes der;
  ASSERT_TRUE(zimo::test::OsslSm2Crypt(pKey, true, plain, &der));
  EVP_PKEY_free(pKey);
  EXPECT_EQ(Decrypt(mech, hPri, der), plain);
  const Bytes raw = Encrypt(mech, hPub, plain);
  ASSERT_EQ(raw.size(), plain.size() + 97);
  EXPECT_EQ(raw[0], 0x04);
  EXPECT_EQ(Decrypt(mech, hPri, raw), plain);
}

// Every signature mechanism the slot lists, found in the list and not named
// here, on a token of its key's family: signed single-part and multi-part,
// each signature checked by OpenSSL against what the mechanism means
// (SignOracleOf) and by C_Verify, a changed one refused. A mechanism whose
// hash or DigestInfo is wrong fails, and so does one the oracle does not
// know: none is left out.
TEST_F(ModuleCrypto, EverySignatureMechanismVerifies) {
  using namespace zimo::test;
  const Bytes msg = Pattern(500, 0x71);
  std::set<CK_MECHANISM_TYPE> listed, checked;
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  for (const bool bSm2 : {false, true}) {
    SCOPED_TRACE(bSm2 ? "SM2 token" : "RSA token");
    Start(bSm2 ? kSm2Family : kRsaFamily);
    GenerateKeyPair(bSm2, "all#1", &hPub, &hPri);
    const OsslKey pKey(PublicKey(hPub, bSm2), &EVP_PKEY_free);
    ASSERT_NE(pKey.get(), nullptr);
    for (const CK_MECHANISM_TYPE ulMech : ListedWith(CKF_SIGN)) {
      SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << ulMech);
      listed.insert(ulMech);
      const std::optional<SSignOracle> oracle = SignOracleOf(ulMech);
      ASSERT_TRUE(oracle.has_value()) << "a signature mechanism SignOracleOf does not know: write what it signs there";
      if (oracle->bRsa == bSm2) continue;  // the other token's
      // A mechanism that signs its input as it stands gets a digest the
      // caller made (32 bytes, as SM2's takes); the others the data.
      const Bytes input = oracle->input == ESignInput::AsItStands ? OsslDigest("SM3", msg) : msg;
      std::vector<Bytes> sigs = {Sign(ulMech, hPri, input)};
      // PKCS #1 v1.5 over an input as it stands has no multi-part form.
      if (!(oracle->bRsa && oracle->input == ESignInput::AsItStands)) sigs.push_back(SignParts(ulMech, hPri, input));
      for (const Bytes& sig : sigs) {
        EXPECT_TRUE(OsslVerifiesMechanism(pKey.get(), *oracle, input, sig));
        EXPECT_EQ(Verify(ulMech, hPub, input, sig), CKR_OK);
      }
      Bytes bad = sigs[0];
      ASSERT_GT(bad.size(), 3u);
      bad[3] ^= 0x10;
      EXPECT_EQ(Verify(ulMech, hPub, input, bad), CKR_SIGNATURE_INVALID);
      checked.insert(ulMech);
    }
    TearDown();
  }
  EXPECT_FALSE(listed.empty());
  EXPECT_EQ(checked, listed) << "a listed signature mechanism neither token signed";
  // CKM_RSA_PKCS signs its input as it stands: the DigestInfo gives the
  // SHA-1 signature of the message, the bare hash another.
  Start(kRsaFamily);
  GenerateKeyPair(false, "raw#1", &hPub, &hPri);
  const Bytes hash = OsslDigest("SHA1", msg);
  Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  info.insert(info.end(), hash.begin(), hash.end());
  const Bytes fromInfo = Sign(CKM_RSA_PKCS, hPri, info);
  const Bytes fromHash = Sign(CKM_RSA_PKCS, hPri, hash);
  EXPECT_NE(fromInfo, fromHash);
  EVP_PKEY* pKey = PublicKey(hPub, false);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, pKey), 1);
  EXPECT_EQ(EVP_DigestVerify(md, fromInfo.data(), fromInfo.size(), msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pKey);
  EXPECT_EQ(Verify(CKM_RSA_PKCS, hPub, info, fromInfo), CKR_OK);
  EXPECT_EQ(Verify(CKM_RSA_PKCS, hPub, hash, fromHash), CKR_OK);
  EXPECT_EQ(Verify(CKM_RSA_PKCS, hPub, hash, fromInfo), CKR_SIGNATURE_INVALID);
}

// ---------------------------------------------------------------- secret keys and digests

TEST_F(ModuleCrypto, SecretKeyCiphersMatchOpenSsl) {
  Start(kRsaFamily);
  struct SCase {
    CK_KEY_TYPE ulType;
    std::size_t nKey;
    CK_MECHANISM_TYPE ulMech;
    const char* pszOssl;
    bool bPad;
    bool bIV;
  };
  const SCase kCases[] = {
      {CKK_DES, 8, CKM_DES_ECB, "DES-ECB", false, false},
      {CKK_DES, 8, CKM_DES_CBC, "DES-CBC", false, true},
      {CKK_DES, 8, CKM_DES_CBC_PAD, "DES-CBC", true, true},
      {CKK_DES3, 24, CKM_DES3_ECB, "DES-EDE3-ECB", false, false},
      {CKK_DES3, 24, CKM_DES3_CBC, "DES-EDE3-CBC", false, true},
      {CKK_DES3, 24, CKM_DES3_CBC_PAD, "DES-EDE3-CBC", true, true},
      {CKK_RC4, 16, CKM_RC4, "RC4", false, false},
  };
  Bytes iv = Pattern(8, 0x90);
  for (const SCase& c : kCases) {
    SCOPED_TRACE(std::string(c.pszOssl) + (c.bPad ? " pad" : ""));
    const Bytes key = Pattern(c.nKey, 0x13);
    CP11Template t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, c.ulType).Bool(CKA_TOKEN, false);
    t.Bool(CKA_ENCRYPT, true).Bool(CKA_DECRYPT, true).Bytes(CKA_VALUE, key);
    CK_OBJECT_HANDLE hKey = 0;
    ASSERT_EQ(P()->C_CreateObject(m_hSession, t.data(), t.size(), &hKey), CKR_OK);
    const CK_MECHANISM mech{c.ulMech, c.bIV ? iv.data() : nullptr, c.bIV ? 8u : 0u};
    const Bytes plain = Pattern(c.bPad || c.ulMech == CKM_RC4 ? 29 : 32, 0x05);
    const Bytes expected = OsslCipher(c.pszOssl, true, c.bPad, key, c.bIV ? iv : Bytes{}, plain);
    EXPECT_EQ(Encrypt(mech, hKey, plain), expected);
    EXPECT_EQ(Decrypt(mech, hKey, expected), plain);
    // Multi-part, an encryption and a decryption on the same key interleaved.
    ASSERT_EQ(P()->C_EncryptInit(m_hSession, const_cast<CK_MECHANISM*>(&mech), hKey), CKR_OK);
    ASSERT_EQ(P()->C_DecryptInit(m_hSession, const_cast<CK_MECHANISM*>(&mech), hKey), CKR_OK);
    Bytes enc, dec;
    for (std::size_t off = 0; off < std::max(plain.size(), expected.size()); off += 8) {
      BYTE buf[32];
      CK_ULONG ul = sizeof(buf);
      if (off < plain.size()) {
        const CK_ULONG n = static_cast<CK_ULONG>(std::min<std::size_t>(8, plain.size() - off));
        ASSERT_EQ(P()->C_EncryptUpdate(m_hSession, const_cast<BYTE*>(plain.data() + off), n, buf, &ul), CKR_OK);
        enc.insert(enc.end(), buf, buf + ul);
      }
      if (off < expected.size()) {
        const CK_ULONG n = static_cast<CK_ULONG>(std::min<std::size_t>(8, expected.size() - off));
        ul = sizeof(buf);
        ASSERT_EQ(P()->C_DecryptUpdate(m_hSession, const_cast<BYTE*>(expected.data() + off), n, buf, &ul), CKR_OK);
        dec.insert(dec.end(), buf, buf + ul);
      }
    }
    BYTE last[32];
    CK_ULONG ul = sizeof(last);
    ASSERT_EQ(P()->C_EncryptFinal(m_hSession, last, &ul), CKR_OK);
    enc.insert(enc.end(), last, last + ul);
    ul = sizeof(last);
    ASSERT_EQ(P()->C_DecryptFinal(m_hSession, last, &ul), CKR_OK);
    dec.insert(dec.end(), last, last + ul);
    EXPECT_EQ(enc, expected);
    EXPECT_EQ(dec, plain);
  }
}

// Every digest mechanism the slot lists, found in the list and not named
// here, against OpenSSL's digest of what the mechanism names
// (DigestOracleOf), single-part and multi-part, the empty message included:
// a mechanism that hashes with another hash fails, and so does one the
// oracle does not know.
TEST_F(ModuleCrypto, EveryDigestMechanismMatchesOpenSsl) {
  using namespace zimo::test;
  Start(kRsaFamily);
  const std::vector<CK_MECHANISM_TYPE> listed = ListedWith(CKF_DIGEST);
  EXPECT_FALSE(listed.empty());
  for (const CK_MECHANISM_TYPE ulMech : listed) {
    const std::optional<SDigestOracle> oracle = DigestOracleOf(ulMech);
    for (std::size_t n : {0u, 1000u}) {
      SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << ulMech << std::dec << " n=" << n);
      ASSERT_TRUE(oracle.has_value()) << "a digest mechanism DigestOracleOf does not know: write its digest there";
      const Bytes data = Pattern(n, 0x66);
      const Bytes expected = OsslDigestOf(*oracle, data);
      CK_MECHANISM mech{ulMech, nullptr, 0};
      ASSERT_EQ(P()->C_DigestInit(m_hSession, &mech), CKR_OK);
      EXPECT_EQ(Twice([&](BYTE* p, CK_ULONG* pul) {
                  return P()->C_Digest(m_hSession, const_cast<BYTE*>(data.data()), static_cast<CK_ULONG>(n), p, pul);
                }),
                expected);
      ASSERT_EQ(P()->C_DigestInit(m_hSession, &mech), CKR_OK);
      if (n != 0) {
        ASSERT_EQ(P()->C_DigestUpdate(m_hSession, const_cast<BYTE*>(data.data()), 10), CKR_OK);
        ASSERT_EQ(P()->C_DigestUpdate(m_hSession, const_cast<BYTE*>(data.data() + 10), static_cast<CK_ULONG>(n - 10)),
                  CKR_OK);
      }
      EXPECT_EQ(Twice([&](BYTE* p, CK_ULONG* pul) { return P()->C_DigestFinal(m_hSession, p, pul); }), expected);
    }
  }
}

// ---------------------------------------------------------------- unwrapping

TEST_F(ModuleCrypto, AnUnwrappedRsaPairDecryptsWhatOpenSslEncryptedForIt) {
  Start(kRsaFamily);
  CK_OBJECT_HANDLE hSignPub = 0, hSignPri = 0, hWrapPub = 0, hWrapPri = 0;
  GenerateKeyPair(false, "u#1", &hSignPub, &hSignPri);
  GenerateKeyPair(false, "u#2", &hWrapPub, &hWrapPri);
  // A new RSA-2048 pair for the exchange slot: N | D | E under a triple-DES
  // key, which travels encrypted to the current exchange key.
  EVP_PKEY* pFresh = EVP_RSA_gen(2048);
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  EVP_PKEY_get_bn_param(pFresh, "n", &n);
  EVP_PKEY_get_bn_param(pFresh, "e", &e);
  EVP_PKEY_get_bn_param(pFresh, "d", &d);
  Bytes block(768, 0);
  BN_bn2binpad(n, block.data(), 256);
  BN_bn2binpad(d, block.data() + 256, 256);
  BN_bn2bin(e, block.data() + 512);
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  const Bytes symKey(16, 0x3C);
  Bytes encSym(256);
  size_t nEncSym = encSym.size();
  EVP_PKEY* pWrapping = PublicKey(hWrapPub, false);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pWrapping, nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, encSym.data(), &nEncSym, symKey.data(), symKey.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pWrapping);
  Bytes encPri(block.size());
  EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
  int nOut = 0, nFinal = 0;
  EVP_EncryptInit_ex(cctx, EVP_des_ede_ecb(), nullptr, symKey.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(cctx, 0);
  EVP_EncryptUpdate(cctx, encPri.data(), &nOut, block.data(), static_cast<int>(block.size()));
  EVP_EncryptFinal_ex(cctx, encPri.data() + nOut, &nFinal);
  EVP_CIPHER_CTX_free(cctx);
  Bytes content;
  for (const Bytes& child : {Der(0x02, {1}), Der(0x06, {0x2A, 0x03}), Der(0x05, {}), Der(0x04, encSym),
                             Der(0x04, encPri)}) {
    content.insert(content.end(), child.begin(), child.end());
  }
  Bytes envelope = Der(0x30, content);

  CP11Template t;
  t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
  t.Bool(CKA_PRIVATE, true).Text(CKA_ID, "u#2");
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  CK_OBJECT_HANDLE hKey = 0;
  ASSERT_EQ(P()->C_UnwrapKey(m_hSession, &mech, hWrapPri, envelope.data(), static_cast<CK_ULONG>(envelope.size()),
                             t.data(), t.size(), &hKey),
            CKR_OK);
  const Bytes plain = Pattern(48, 0x2E);
  Bytes cipher(256);
  size_t nCipher = cipher.size();
  ctx = EVP_PKEY_CTX_new(pFresh, nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &nCipher, plain.data(), plain.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pFresh);
  EXPECT_EQ(Decrypt(mech, hKey, cipher), plain);
}

}  // namespace
