// Key operations of the token object against simulated tokens: every
// signature checked by OpenSSL, decryption of what OpenSSL encrypted,
// host-side encryption and verification, imports of keys and certificates.
#include "TokenBed.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zimo/ZiAlgorithms.h>
#include <zimo/test/OsslOracle.h>
#include <zimo/test/TraceCapture.h>

using namespace zimo::p11;
using zimo::test::CTokenTest;
using Bytes = std::vector<BYTE>;

namespace {

constexpr BYTE kRsaFamily = ZI_ALG_3DES_2KEY;

Bytes Pattern(std::size_t n, BYTE bySeed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<BYTE>(bySeed + i * 7);
  return out;
}

Bytes Digest(const EVP_MD* pMd, const Bytes& msg) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(msg.data(), msg.size(), out.data(), &n, pMd, nullptr);
  out.resize(n);
  return out;
}

using zimo::test::RsaRecord;

// PKCS#1 v1.5 signature check of a digest (with its DigestInfo for pMd, or
// bare for a null pMd, as the SHA-1 || MD5 form is signed).
bool OsslRsaVerifiesDigest(const P11PublicKey& key, const EVP_MD* pMd, const Bytes& digest, const Bytes& sig) {
  EVP_PKEY* pkey = zimo::test::OsslRsaKey(RsaRecord(key));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            (pMd == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, pMd) == 1) &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// An SM2 signature (r | s or DER) over the 32-byte e as it stands.
bool OsslSm2VerifiesDigest(const P11PublicKey& key, const Bytes& e, Bytes sig) {
  if (sig.size() == 64) {
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
    unsigned char* p = nullptr;
    const int n = i2d_ECDSA_SIG(s, &p);
    ECDSA_SIG_free(s);
    sig.assign(p, p + std::max(n, 0));
    OPENSSL_free(p);
  }
  Bytes xy = key.x;
  xy.insert(xy.end(), key.y.begin(), key.y.end());
  EVP_PKEY* pkey = zimo::test::OsslSm2Key(xy.data(), nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, sig.data(), sig.size(), e.data(), e.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

Bytes RawRsa(const P11PublicKey& key, const Bytes& block) {
  EVP_PKEY* pkey = zimo::test::OsslRsaKey(RsaRecord(key));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  Bytes out(key.modulus.size());
  size_t n = out.size();
  const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &n, block.data(), block.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  out.resize(ok ? n : 0);
  return out;
}

class KeyOperations : public CTokenTest {
 protected:
  // A token of the family with one key pair in container "c1#1", the token
  // object on it and the handles of the pair's objects.
  void Prepare(BYTE byFamily, BYTE byAlg, BYTE byKeySpec = ZI_KEY_SIGNATURE, WORD wPid = 0xF414) {
    AddToken(Identity(byFamily, wPid));
    MakeKeyContainer("c1#1", byKeySpec, byAlg);
    ASSERT_EQ(OpenTokenHandle(), S_OK);
    const ContainerEntry* pEntry = m_pToken->FindContainerByName("c1#1");
    ASSERT_NE(pEntry, nullptr);
    m_dwSpec = byKeySpec;
    ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PRIVATE_KEY, byKeySpec, pEntry->wObjectId, &m_hPrivate), S_OK);
    ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PUBLIC_KEY, byKeySpec, pEntry->wObjectId, &m_hPublic), S_OK);
    ASSERT_EQ(m_pToken->ExportPubKey(m_hPublic, &m_pub), S_OK);
    m_prompt.pins = {zimo::test::kTokenUserPin};
  }
  std::uint32_t Commands() { return Status().dwNextSeq; }

  DWORD m_dwSpec = 0;
  CK_OBJECT_HANDLE m_hPrivate = 0;
  CK_OBJECT_HANDLE m_hPublic = 0;
  P11PublicKey m_pub;
};

// ---------------------------------------------------------------- RSA signatures

// CKM_RSA_PKCS signs its input as it stands: a DigestInfo gives the
// standard signature of its digest, a bare digest is signed without one.
// OpenSSL's raw PKCS #1 v1.5 check takes every signature. Every hash of the
// device library's table that has a DigestInfo is tried, found in the table:
// its DigestInfo goes the key's road for a hash (SplitDigestInfo knows it),
// and OpenSSL's digest for the id must be what the DigestInfo names.
TEST_F(KeyOperations, RsaPkcsSignsItsInputAsItStands) {
  Prepare(kRsaFamily, ZI_ALG_RSA2048);
  ASSERT_EQ(m_pub.modulus.size(), 256u);
  const Bytes msg = Pattern(1000, 3);
  int nHashes = 0;
  for (const ZiDigestAlg& row : ZiDigestAlgs()) {
    if (row.digestInfo.empty()) continue;
    ++nHashes;
    SCOPED_TRACE(static_cast<int>(row.byAlgID));
    const EVP_MD* const pMd = zimo::test::OsslDigestOfHashId(row.byAlgID);
    ASSERT_NE(pMd, nullptr) << "a hash OsslDigestOfHashId does not know";
    const Bytes digest = Digest(pMd, msg);
    ASSERT_EQ(digest.size(), row.nDigestLen);
    Bytes info(row.digestInfo.begin(), row.digestInfo.end());
    info.insert(info.end(), digest.begin(), digest.end());
    Bytes fromInfo;
    {
      zimo::test::CTraceCapture capture;
      ASSERT_EQ(m_pToken->PriKeySignHash("c1#1", m_dwSpec, P11_CALG_RSA_SIGN, info, &fromInfo), S_OK);
      EXPECT_TRUE(capture.HasLine({L"[TokenHandle::SignWithHash] <SignHash> SUCCESS"}))
          << "the DigestInfo was not taken for the hash's: signed as raw input";
    }
    EXPECT_TRUE(OsslRsaVerifiesDigest(m_pub, pMd, digest, fromInfo)) << info.size();
    EXPECT_TRUE(OsslRsaVerifiesDigest(m_pub, nullptr, info, fromInfo)) << info.size();
    Bytes bare;
    ASSERT_EQ(m_pToken->PriKeySignHash("c1#1", m_dwSpec, P11_CALG_RSA_SIGN, digest, &bare), S_OK) << digest.size();
    EXPECT_TRUE(OsslRsaVerifiesDigest(m_pub, nullptr, digest, bare)) << digest.size();
    EXPECT_FALSE(OsslRsaVerifiesDigest(m_pub, pMd, digest, bare)) << digest.size();
    // The host's check is the same raw one.
    EXPECT_EQ(m_pToken->PubKeyVerify(m_hPublic, P11_CALG_RSA_SIGN, info, fromInfo), S_OK);
    EXPECT_EQ(m_pToken->PubKeyVerify(m_hPublic, P11_CALG_RSA_SIGN, digest, bare), S_OK);
    EXPECT_NE(m_pToken->PubKeyVerify(m_hPublic, P11_CALG_RSA_SIGN, digest, fromInfo), S_OK);
    EXPECT_NE(m_pToken->PubKeyVerify(m_hPublic, P11_CALG_RSA_SIGN, info, bare), S_OK);
  }
  EXPECT_GT(nHashes, 0);
  // A SHA-1 || MD5 pair, a prefix that is no DigestInfo of its length, the
  // longest input: all signed as they stand.
  Bytes pair = Digest(EVP_sha1(), msg);
  const Bytes md5 = Digest(EVP_md5(), msg);
  pair.insert(pair.end(), md5.begin(), md5.end());
  for (const Bytes& input : {pair, Bytes(35, 0x30), Pattern(245, 0x61)}) {
    Bytes sig;
    ASSERT_EQ(m_pToken->PriKeySignHash("c1#1", m_dwSpec, P11_CALG_RSA_SIGN, input, &sig), S_OK) << input.size();
    EXPECT_TRUE(OsslRsaVerifiesDigest(m_pub, nullptr, input, sig)) << input.size();
    EXPECT_EQ(m_pToken->PubKeyVerify(m_hPublic, P11_CALG_RSA_SIGN, input, sig), S_OK) << input.size();
  }
  EXPECT_EQ(m_prompt.triesShown.size(), 1u) << "one PIN dialog for the whole run";
}

TEST_F(KeyOperations, RsaSignaturesOfDataVerifyOnTheHostAndWithOpenSsl) {
  Prepare(kRsaFamily, ZI_ALG_RSA2048);
  const Bytes msg = Pattern(333, 9);
  Bytes sig;
  ASSERT_EQ(m_pToken->PriKeySignData(m_hPrivate, P11_CALG_SHA_256, msg, &sig), S_OK);
  EXPECT_TRUE(zimo::test::OsslRsaVerifies(RsaRecord(m_pub), ZI_ALG_SHA256, msg, sig));
  EXPECT_EQ(m_pToken->PubKeyVerify(m_hPublic, P11_CALG_SHA_256, msg, sig), S_OK);
  sig[10] ^= 1;
  EXPECT_NE(m_pToken->PubKeyVerify(m_hPublic, P11_CALG_SHA_256, msg, sig), S_OK);
}

TEST_F(KeyOperations, InputsOutOfTheMechanismsRangeAreRefusedBeforeTheToken) {
  Prepare(kRsaFamily, ZI_ALG_RSA2048);
  // RSA-2048 signs at most 256 - 11 bytes; SM2 a 32-byte digest.
  const struct {
    DWORD dwAlg;
    Bytes input;
  } kCases[] = {
      {P11_CALG_RSA_SIGN, Bytes(246, 1)}, {P11_CALG_RSA_SIGN, Bytes(256, 1)}, {P11_CALG_RSA_SIGN, Bytes(300, 1)},
      {P11_CALG_SM2_SIGN, Bytes(31, 1)},  {P11_CALG_SM2_SIGN, Bytes(34, 1)},
  };
  const std::uint32_t dwBefore = Commands();
  for (const auto& c : kCases) {
    Bytes sig;
    EXPECT_EQ(m_pToken->PriKeySignHash("c1#1", m_dwSpec, c.dwAlg, c.input, &sig), static_cast<HRESULT>(0x80070021u))
        << c.input.size();
    EXPECT_TRUE(sig.empty());
  }
  EXPECT_EQ(Commands(), dwBefore);
  EXPECT_TRUE(m_prompt.triesShown.empty());
  // The host's check answers the same for an input too long to be signed.
  EXPECT_EQ(m_pToken->PubKeyVerify(m_hPublic, P11_CALG_RSA_SIGN, Bytes(246, 1), Bytes(256, 1)),
            static_cast<HRESULT>(0x80070021u));
}

// ---------------------------------------------------------------- SM2 signatures

TEST_F(KeyOperations, Sm2SignsADigestAndDataWithSm3OverZ) {
  Prepare(ZI_ALG_SM4, ZI_ALG_SM2);
  const Bytes e = Pattern(32, 0x51);
  Bytes sig;
  ASSERT_EQ(m_pToken->PriKeySignHash("c1#1", m_dwSpec, P11_CALG_SM2_SIGN, e, &sig), S_OK);
  EXPECT_TRUE(OsslSm2VerifiesDigest(m_pub, e, sig));
  EXPECT_EQ(m_pToken->PubKeyVerify(m_hPublic, P11_CALG_SM2_SIGN, e, sig), S_OK);

  const Bytes msg = Pattern(500, 0x22);
  ASSERT_EQ(m_pToken->PriKeySignData(m_hPrivate, P11_CALG_SM3, msg, &sig), S_OK);
  Bytes xy = m_pub.x;
  xy.insert(xy.end(), m_pub.y.begin(), m_pub.y.end());
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(zimo::test::OsslSm2VerifiesRaw(xy, msg, sig));
  EXPECT_EQ(m_pToken->PubKeyVerify(m_hPublic, P11_CALG_SM3, msg, sig), S_OK);
  // Its DER form verifies alike (r or s with a leading zero octet included).
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* p = nullptr;
  const int n = i2d_ECDSA_SIG(s, &p);
  ECDSA_SIG_free(s);
  const Bytes der(p, p + n);
  OPENSSL_free(p);
  EXPECT_EQ(m_pToken->PubKeyVerify(m_hPublic, P11_CALG_SM3, msg, der), S_OK);
  EXPECT_NE(m_pToken->PubKeyVerify(m_hPublic, P11_CALG_SM3, Pattern(500, 0x23), sig), S_OK);
}

// ---------------------------------------------------------------- decryption

TEST_F(KeyOperations, RsaDecryptsWhatOpenSslEncryptedAndRefusesBadBlocksAlike) {
  Prepare(kRsaFamily, ZI_ALG_RSA2048, ZI_KEY_EXCHANGE);
  const Bytes plain = Pattern(40, 0x61);
  const Bytes cipher = zimo::test::OsslRsaEncrypt(RsaRecord(m_pub), plain);
  ASSERT_EQ(cipher.size(), 256u);
  CSecureBuffer out;
  ASSERT_EQ(m_pToken->PriKeyDecrypt(m_hPrivate, cipher, &out), S_OK);
  EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), plain);

  // Blocks of the wrong type, without the end of the padding, with a short
  // padding string: one error for all.
  Bytes wrongType(256, 0x55);
  wrongType[0] = 0;
  wrongType[1] = 1;
  wrongType[100] = 0;
  Bytes noEnd(256, 0x55);
  noEnd[0] = 0;
  noEnd[1] = 2;
  Bytes shortPad(256, 0x55);
  shortPad[0] = 0;
  shortPad[1] = 2;
  shortPad[5] = 0;
  for (const Bytes& block : {wrongType, noEnd, shortPad}) {
    EXPECT_EQ(m_pToken->PriKeyDecrypt(m_hPrivate, RawRsa(m_pub, block), &out), static_cast<HRESULT>(0x80070006u));
  }
  // Cipher texts not of the modulus length.
  for (std::size_t n : {255u, 257u, 128u}) {
    EXPECT_NE(m_pToken->PriKeyDecrypt(m_hPrivate, Bytes(n, 1), &out), S_OK) << n;
  }
}

TEST_F(KeyOperations, RsaHostEncryptionHonoursTheMechanism) {
  Prepare(kRsaFamily, ZI_ALG_RSA2048, ZI_KEY_EXCHANGE);
  Bytes cipher;
  const Bytes plain = Pattern(245, 1);  // k - 11
  ASSERT_EQ(m_pToken->PubKeyEncrypt(m_hPublic, CKM_RSA_PKCS, plain, &cipher), S_OK);
  CSecureBuffer out;
  ASSERT_EQ(m_pToken->PriKeyDecrypt(m_hPrivate, cipher, &out), S_OK);
  EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), plain);
  // One byte more does not fit the padding, even at the modulus length.
  EXPECT_EQ(m_pToken->PubKeyEncrypt(m_hPublic, CKM_RSA_PKCS, Pattern(246, 1), &cipher), P11Hr(CKR_DATA_LEN_RANGE));
  EXPECT_EQ(m_pToken->PubKeyEncrypt(m_hPublic, CKM_RSA_PKCS, Pattern(256, 1), &cipher), P11Hr(CKR_DATA_LEN_RANGE));
  // Raw RSA only by its mechanism and only at the modulus length.
  Bytes block(256, 0x33);
  block[0] = 0;
  ASSERT_EQ(m_pToken->PubKeyEncrypt(m_hPublic, CKM_RSA_X_509, block, &cipher), S_OK);
  EXPECT_EQ(cipher, RawRsa(m_pub, block));
  EXPECT_EQ(m_pToken->PubKeyEncrypt(m_hPublic, CKM_RSA_X_509, Pattern(100, 1), &cipher), P11Hr(CKR_DATA_LEN_RANGE));
}

TEST_F(KeyOperations, Sm2DecryptsRawAndDerFormsFromOpenSsl) {
  Prepare(ZI_ALG_SM4, ZI_ALG_SM2, ZI_KEY_EXCHANGE);
  const Bytes plain = Pattern(47, 0x70);
  Bytes xy = m_pub.x;
  xy.insert(xy.end(), m_pub.y.begin(), m_pub.y.end());
  EVP_PKEY* pkey = zimo::test::OsslSm2Key(xy.data(), nullptr);
  Bytes der;
  ASSERT_TRUE(zimo::test::OsslSm2Crypt(pkey, true, plain, &der));
  EVP_PKEY_free(pkey);
  CSecureBuffer out;
  ASSERT_EQ(m_pToken->PriKeyDecrypt(m_hPrivate, der, &out), S_OK);
  EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), plain);
  // The host's own encryption, raw 04 | C1 | C2 | C3.
  Bytes raw;
  ASSERT_EQ(m_pToken->PubKeyEncrypt(m_hPublic, CKM_SM2_CRYPT, plain, &raw), S_OK);
  ASSERT_EQ(raw.size(), plain.size() + 97);
  ASSERT_EQ(m_pToken->PriKeyDecrypt(m_hPrivate, raw, &out), S_OK);
  EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), plain);
}

// ---------------------------------------------------------------- imports

TEST_F(KeyOperations, ImportedRsaKeySignsForOpenSslAndLongPartsAreRefused) {
  AddToken(Identity(kRsaFamily));
  ASSERT_EQ(OtherVerify(), S_OK);
  MakeKeyContainer("imp#1", ZI_KEY_SIGNATURE, ZI_ALG_RSA2048);
  ASSERT_EQ(OpenTokenHandle(), S_OK);
  m_prompt.pins = {zimo::test::kTokenUserPin};
  ASSERT_EQ(m_pToken->CheckUserPIN(), S_OK);
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  ASSERT_NE(pkey, nullptr);
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  EVP_PKEY_get_bn_param(pkey, "n", &n);
  EVP_PKEY_get_bn_param(pkey, "e", &e);
  EVP_PKEY_get_bn_param(pkey, "d", &d);
  Bytes bn(BN_num_bytes(n)), be(BN_num_bytes(e)), bd(256);
  BN_bn2bin(n, bn.data());
  BN_bn2bin(e, be.data());
  BN_bn2binpad(d, bd.data(), 256);
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  EVP_PKEY_free(pkey);

  EXPECT_EQ(m_pToken->ImportRSAPrivateKey("imp#1", P11_AT_KEYEXCHANGE, bn, be, Bytes(257, 1)),
            static_cast<HRESULT>(0x80070057u));
  EXPECT_EQ(m_pToken->ImportRSAPrivateKey("imp#1", P11_AT_KEYEXCHANGE, bn, Bytes(257, 1), bd),
            static_cast<HRESULT>(0x80070057u));
  EXPECT_EQ(m_pToken->ImportRSAPrivateKey("nothing#1", P11_AT_KEYEXCHANGE, bn, be, bd),
            static_cast<HRESULT>(0x80004005u));
  ASSERT_EQ(m_pToken->ImportRSAPrivateKey("imp#1", P11_AT_KEYEXCHANGE, bn, be, bd), S_OK);
  const ContainerEntry* pEntry = m_pToken->FindContainerByName("imp#1");
  ASSERT_NE(pEntry, nullptr);
  EXPECT_EQ(pEntry->stContainer.ContainerHeader.ExchKeyAlg, ZI_ALG_RSA2048);
  // After a reload the imported pair shows as the exchange key objects.
  ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
  pEntry = m_pToken->FindContainerByName("imp#1");
  ASSERT_NE(pEntry, nullptr);
  EXPECT_EQ(pEntry->bExchPriKeyEnabled, 1);
  EXPECT_EQ(pEntry->bExchPubKeyEnabled, 1);
  Bytes sig;
  const Bytes digest = Digest(EVP_sha256(), Pattern(64, 5));
  ASSERT_EQ(m_pToken->PriKeySignHash("imp#1", P11_AT_KEYEXCHANGE, P11_CALG_SHA_256, digest, &sig), S_OK);
  P11PublicKey pub;
  pub.modulus = bn;
  pub.exponent = be;
  EXPECT_TRUE(OsslRsaVerifiesDigest(pub, EVP_sha256(), digest, sig));
}

TEST_F(KeyOperations, CertificatesAreWrittenReadBackAndCachedPerContainer) {
  Prepare(ZI_ALG_SM4, ZI_ALG_SM2);
  Bytes xy = m_pub.x;
  xy.insert(xy.end(), m_pub.y.begin(), m_pub.y.end());
  EVP_PKEY* pkey = zimo::test::OsslSm2Key(xy.data(), nullptr);
  const Bytes cert = zimo::test::OsslIssueCertificate(pkey, 77);
  EVP_PKEY_free(pkey);
  ASSERT_FALSE(cert.empty());
  ASSERT_EQ(m_pToken->CheckUserPIN(), S_OK);
  ASSERT_EQ(m_pToken->ImportCertificate("c1#1", P11_AT_SIGNATURE, cert), S_OK);
  // The object shows once the list is read again.
  ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
  const ContainerEntry* pEntry = m_pToken->FindContainerByName("c1#1");
  ASSERT_NE(pEntry, nullptr);
  EXPECT_EQ(pEntry->bSignCertEnabled, 1);
  CK_OBJECT_HANDLE hCert = 0;
  ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_CERTIFICATE, P11_AT_SIGNATURE, pEntry->wObjectId, &hCert), S_OK);
  Bytes back;
  ASSERT_EQ(m_pToken->ExportCertificate(hCert, &back), S_OK);
  EXPECT_EQ(back, cert);
  const std::uint32_t dwBefore = Commands();
  ASSERT_EQ(m_pToken->ExportCertificate(hCert, &back), S_OK);
  EXPECT_EQ(Commands(), dwBefore) << "the second read came from the token";
  EXPECT_EQ(back, cert);
  // A reload drops the cache.
  ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
  const std::uint32_t dwReload = Commands();
  ASSERT_EQ(m_pToken->ExportCertificate(hCert, &back), S_OK);
  EXPECT_GT(Commands(), dwReload);
  // A private-key handle is no certificate.
  EXPECT_NE(m_pToken->ExportCertificate(m_hPrivate, &back), S_OK);
}

// ---------------------------------------------------------------- warm operations

// One private-key operation per case, each checked against OpenSSL: a
// signature of a digest or of data (SM2 with SM3 over Z), or the decryption
// of what was encrypted for the key on the host. A warm one costs what the
// flat API's costs: the signature itself, or the decryption after the
// device library's check of its secure session.
enum class EWarmOp { SignDigest, SignData, Decrypt };

struct SWarmCase {
  const char* pszName;
  BYTE byFamily;
  BYTE byAlg;
  BYTE byKeySpec;
  EWarmOp eOp;
  std::uint32_t dwWarmCommands;
};

const SWarmCase kWarmCases[] = {
    {"RsaSignature", kRsaFamily, ZI_ALG_RSA2048, ZI_KEY_SIGNATURE, EWarmOp::SignDigest, 1},
    {"Sm2Signature", ZI_ALG_SM4, ZI_ALG_SM2, ZI_KEY_SIGNATURE, EWarmOp::SignDigest, 1},
    {"RsaSignatureOfData", kRsaFamily, ZI_ALG_RSA2048, ZI_KEY_SIGNATURE, EWarmOp::SignData, 1},
    {"Sm2SignatureOfData", ZI_ALG_SM4, ZI_ALG_SM2, ZI_KEY_SIGNATURE, EWarmOp::SignData, 1},
    {"RsaDecryption", kRsaFamily, ZI_ALG_RSA2048, ZI_KEY_EXCHANGE, EWarmOp::Decrypt, 2},
    {"Sm2Decryption", ZI_ALG_SM4, ZI_ALG_SM2, ZI_KEY_EXCHANGE, EWarmOp::Decrypt, 2},
};

class WarmKeyOperations : public KeyOperations, public ::testing::WithParamInterface<SWarmCase> {
 protected:
  void SetUp() override {
    KeyOperations::SetUp();
    const SWarmCase& c = GetParam();
    Prepare(c.byFamily, c.byAlg, c.byKeySpec);
    MakeInput();
  }
  // The cipher text for the current public key (made on the host before
  // any counting starts).
  void MakeInput() {
    if (GetParam().eOp != EWarmOp::Decrypt) return;
    const CK_MECHANISM_TYPE ulMech = GetParam().byAlg == ZI_ALG_SM2 ? CKM_SM2_CRYPT : CKM_RSA_PKCS;
    ASSERT_EQ(m_pToken->PubKeyEncrypt(m_hPublic, ulMech, m_plain, &m_cipher), S_OK);
  }
  HRESULT Run() {
    const bool bSm2 = GetParam().byAlg == ZI_ALG_SM2;
    if (GetParam().eOp == EWarmOp::Decrypt) {
      CSecureBuffer out;
      const HRESULT hr = m_pToken->PriKeyDecrypt(m_hPrivate, m_cipher, &out);
      if (hr == S_OK) {
        EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), m_plain);
      }
      return hr;
    }
    Bytes sig;
    if (GetParam().eOp == EWarmOp::SignData) {
      const HRESULT hr = m_pToken->PriKeySignData(m_hPrivate, bSm2 ? P11_CALG_SM3 : P11_CALG_SHA_256, m_plain, &sig);
      if (hr == S_OK) {
        Bytes xy = m_pub.x;
        xy.insert(xy.end(), m_pub.y.begin(), m_pub.y.end());
        EXPECT_TRUE(bSm2 ? zimo::test::OsslSm2VerifiesRaw(xy, m_plain, sig)
                         : zimo::test::OsslRsaVerifies(RsaRecord(m_pub), ZI_ALG_SHA256, m_plain, sig));
      }
      return hr;
    }
    // RSA: the digest's DigestInfo, which goes to the key's signature.
    Bytes input = m_digest;
    if (!bSm2) {
      const ZiDigestAlg* const pAlg = ZiFindDigestAlg(ZI_ALG_SHA256);
      EXPECT_NE(pAlg, nullptr);
      if (pAlg != nullptr) input.insert(input.begin(), pAlg->digestInfo.begin(), pAlg->digestInfo.end());
    }
    const HRESULT hr =
        m_pToken->PriKeySignHash("c1#1", m_dwSpec, bSm2 ? P11_CALG_SM2_SIGN : P11_CALG_RSA_SIGN, input, &sig);
    if (hr == S_OK) {
      EXPECT_TRUE(bSm2 ? OsslSm2VerifiesDigest(m_pub, m_digest, sig)
                       : OsslRsaVerifiesDigest(m_pub, EVP_sha256(), m_digest, sig));
    }
    return hr;
  }
  // Token commands one operation sent.
  std::uint32_t Cost(HRESULT hrExpected = S_OK) {
    const std::uint32_t dwBefore = Commands();
    EXPECT_EQ(Run(), hrExpected);
    return Commands() - dwBefore;
  }
  // Another program logs the token out.
  void ResetBehindTheTokenObject() { ASSERT_EQ(ResetSecurity(Other()), S_OK); }

  const Bytes m_digest = Digest(EVP_sha256(), Pattern(90, 0x13));
  const Bytes m_plain = Pattern(40, 0x31);
  Bytes m_cipher;
};

TEST_P(WarmKeyOperations, AWarmOperationSendsOnlyTheOperationsOwnCommands) {
  const std::uint32_t dwWarm = GetParam().dwWarmCommands;
  ASSERT_EQ(Run(), S_OK);
  EXPECT_EQ(Cost(), dwWarm);
  EXPECT_EQ(Cost(), dwWarm);
  EXPECT_EQ(m_prompt.triesShown.size(), 1u);
}

TEST_P(WarmKeyOperations, AfterAnotherProgramsLogoutTheCachedPinServesWithoutADialog) {
  ASSERT_EQ(Run(), S_OK);
  ResetBehindTheTokenObject();
  const std::uint32_t dwWarm = GetParam().dwWarmCommands;
  EXPECT_GT(Cost(), dwWarm) << "the token's refusal ran the PIN road";
  EXPECT_EQ(m_prompt.triesShown.size(), 1u);
  // Verified again: warm once more.
  EXPECT_EQ(Cost(), dwWarm);
}

TEST_P(WarmKeyOperations, AfterAnotherProgramsLogoutWithoutCachedPinTheDialogIsAskedOncePerOperation) {
  ASSERT_EQ(Run(), S_OK);
  // The user cancels: the operation ends with the dialog's answer, asked
  // once.
  ResetBehindTheTokenObject();
  CPinCache::Process().ClearAll();
  Cost(P11_E_PIN_DIALOG);
  EXPECT_EQ(m_prompt.triesShown.size(), 2u);
  // A stale cached PIN is dropped after its one try and the user asked.
  const std::string strWrong = "000000";
  ASSERT_EQ(CPinCache::Process().Store(m_token.identity.strSerial, USER_PIN_INDEX,
                                       std::span(reinterpret_cast<const BYTE*>(strWrong.data()), strWrong.size())),
            S_OK);
  m_prompt.pins = {zimo::test::kTokenUserPin};
  Cost();
  EXPECT_EQ(m_prompt.triesShown.size(), 3u);
  EXPECT_TRUE(CPinCache::Process().Has(m_token.identity.strSerial, USER_PIN_INDEX));
  EXPECT_EQ(Cost(), GetParam().dwWarmCommands);
  // Locked meanwhile: the message, no dialog.
  ResetBehindTheTokenObject();
  CPinCache::Process().ClearAll();
  zimo::sim::SSimPinSetting setting;
  setting.byTriesLeft = 0;
  ASSERT_TRUE(s_pServer->SetPin(m_token.dwIndex, setting));
  Cost(P11_E_PIN_LOCKED);
  EXPECT_EQ(m_prompt.nLockedShown, 1);
  EXPECT_EQ(m_prompt.triesShown.size(), 3u);
}

// A wrong PIN given on an operation's road costs a try as a wrong login
// does: the token object remembers it (CKF_USER_PIN_COUNT_LOW) until a
// right one.
TEST_P(WarmKeyOperations, AWrongPinOnAnOperationsRoadIsRememberedUntilARightOne) {
  ASSERT_EQ(Run(), S_OK);
  EXPECT_FALSE(m_pToken->UserPinFailed());
  ResetBehindTheTokenObject();
  CPinCache::Process().ClearAll();
  m_prompt.pins = {"000000"};
  EXPECT_NE(Run(), S_OK);
  EXPECT_TRUE(m_pToken->UserPinFailed());
  m_prompt.pins = {zimo::test::kTokenUserPin};
  EXPECT_EQ(Run(), S_OK);
  EXPECT_FALSE(m_pToken->UserPinFailed());
}

TEST_P(WarmKeyOperations, AReloadedListOpensTheReplacedContainersKeyAgain) {
  ASSERT_EQ(Run(), S_OK);
  // Another program replaces the container: the name now stands for a
  // new key in another place on the token, another object whose handles
  // are not the old ones'.
  ASSERT_EQ(OtherVerify(), S_OK);
  ASSERT_EQ(DeleteContainer(Other(), "c1#1"), S_OK);
  MakeKeyContainer("filler#1", GetParam().byKeySpec, GetParam().byAlg);
  MakeKeyContainer("c1#1", GetParam().byKeySpec, GetParam().byAlg);
  ASSERT_EQ(m_pToken->LoadContainerInfo(), S_OK);
  P11PublicKey fresh;
  EXPECT_EQ(m_pToken->ExportPubKey(m_hPublic, &fresh), P11_E_OBJECT_HANDLE_INVALID);
  const ContainerEntry* pEntry = m_pToken->FindContainerByName("c1#1");
  ASSERT_NE(pEntry, nullptr);
  CK_OBJECT_HANDLE hPublic = 0;
  ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PUBLIC_KEY, m_dwSpec, pEntry->wObjectId, &hPublic), S_OK);
  EXPECT_NE(hPublic, m_hPublic);
  ASSERT_EQ(m_pToken->ExportPubKey(hPublic, &fresh), S_OK);
  ASSERT_NE(fresh.modulus.empty() ? fresh.x : fresh.modulus, m_pub.modulus.empty() ? m_pub.x : m_pub.modulus);
  EXPECT_FALSE(m_pToken->IsObjectHandleIDValid(m_hPrivate, nullptr, nullptr));
  m_hPublic = hPublic;
  ASSERT_EQ(m_pToken->ConstructObjectHandleID(CKO_PRIVATE_KEY, m_dwSpec, pEntry->wObjectId, &m_hPrivate), S_OK);
  m_pub = fresh;
  MakeInput();
  EXPECT_EQ(Run(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, WarmKeyOperations, ::testing::ValuesIn(kWarmCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------- button confirm

class ButtonConfirm : public KeyOperations {
 protected:
  void SetUp() override {
    KeyOperations::SetUp();
    PrepareWithButton(ZI_ALG_SM4, ZI_ALG_SM2);
  }
  // A token of the family whose every signature waits for its button.
  void PrepareWithButton(BYTE byFamily, BYTE byAlg) {
    Prepare(byFamily, byAlg);
    zimo::sim::SSimButtonPolicy policy;
    policy.dwNeeds = zimo::sim::kSimButtonSign;
    ASSERT_TRUE(s_pServer->SetButtonPolicy(m_token.dwIndex, policy));
  }
};

TEST_F(ButtonConfirm, SigningRunsTheConfirmAndGivesTheSignature) {
  const Bytes e = Pattern(32, 0x44);
  Bytes sig;
  ASSERT_EQ(m_pToken->PriKeySignHash("c1#1", m_dwSpec, P11_CALG_SM2_SIGN, e, &sig), S_OK);
  ASSERT_EQ(m_prompt.confirmCodes.size(), 1u);
  EXPECT_EQ(m_prompt.confirmCodes[0], CB_SIGN_HASH);
  EXPECT_TRUE(OsslSm2VerifiesDigest(m_pub, e, sig));
}

TEST_F(ButtonConfirm, ACancelledConfirmIsReportedAsCancelledNeverAsTheWaitAnswer) {
  m_prompt.bPress = false;
  Bytes sig;
  const HRESULT hr = m_pToken->PriKeySignHash("c1#1", m_dwSpec, P11_CALG_SM2_SIGN, Pattern(32, 0x44), &sig);
  EXPECT_EQ(hr, P11_E_CONFIRM_CANCELLED) << std::hex << hr;
  EXPECT_NE(hr, ZI_ERR_WAIT_BUTTON);
  EXPECT_TRUE(sig.empty());
}

// A raw RSA signature block waits for the button as a signature does: the
// confirm runs, the signature comes back, and a refusal is a refusal.
class RsaButtonConfirm : public ButtonConfirm {
 protected:
  void SetUp() override {
    KeyOperations::SetUp();
    PrepareWithButton(kRsaFamily, ZI_ALG_RSA1024);
  }
};

TEST_F(RsaButtonConfirm, RawSigningRunsTheConfirmAndGivesTheSignature) {
  const Bytes input = Pattern(31, 0x45);
  Bytes sig;
  ASSERT_EQ(m_pToken->PriKeySignHash("c1#1", m_dwSpec, P11_CALG_RSA_SIGN, input, &sig), S_OK);
  ASSERT_EQ(m_prompt.confirmCodes.size(), 1u);
  EXPECT_EQ(m_prompt.confirmCodes[0], CB_SIGN_HASH);
  EXPECT_TRUE(OsslRsaVerifiesDigest(m_pub, nullptr, input, sig));
}

TEST_F(RsaButtonConfirm, ACancelledRawSigningIsCancelledAndTheTokenStopsWaiting) {
  m_prompt.bPress = false;
  Bytes sig;
  const HRESULT hr = m_pToken->PriKeySignHash("c1#1", m_dwSpec, P11_CALG_RSA_SIGN, Pattern(31, 0x45), &sig);
  EXPECT_EQ(hr, P11_E_CONFIRM_CANCELLED) << std::hex << hr;
  EXPECT_TRUE(sig.empty());
  // The next signature finds a token that waits for nothing older.
  m_prompt.bPress = true;
  const Bytes input = Pattern(100, 0x46);
  ASSERT_EQ(m_pToken->PriKeySignHash("c1#1", m_dwSpec, P11_CALG_RSA_SIGN, input, &sig), S_OK);
  EXPECT_TRUE(OsslRsaVerifiesDigest(m_pub, nullptr, input, sig));
}

}  // namespace

namespace {

// ---------------------------------------------------------------- SM2 agreement

TEST_F(KeyOperations, Sm2AgreementChecksTheKeyAndIsNotSupportedRatherThanZeros) {
  Prepare(ZI_ALG_SM4, ZI_ALG_SM2, ZI_KEY_EXCHANGE);
  Bytes own = m_pub.x;
  own.insert(own.end(), m_pub.y.begin(), m_pub.y.end());
  Bytes master(16, 0xEE);
  EXPECT_EQ(m_pToken->SM2GenerateAgreementKey(m_hPrivate, own.data(), own.data(), own.data(), own.data(),
                                              own.data(), 0, 16, master.data()),
            P11Hr(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(master, Bytes(16, 0xEE));
  // The signature pair's handle (same container layout) is refused first.
  CK_OBJECT_HANDLE hSign = (m_hPrivate & ~0x000F0000u) | (P11_AT_SIGNATURE << 16);
  EXPECT_NE(m_pToken->SM2GenerateAgreementKey(hSign, own.data(), own.data(), own.data(), own.data(), own.data(), 0,
                                              16, master.data()),
            S_OK);
}

TEST_F(KeyOperations, Sm2AgreementRefusesAnRsaExchangeKey) {
  Prepare(kRsaFamily, ZI_ALG_RSA2048, ZI_KEY_EXCHANGE);
  Bytes any(64, 1);
  Bytes master(16, 0);
  EXPECT_EQ(m_pToken->SM2GenerateAgreementKey(m_hPrivate, any.data(), any.data(), any.data(), any.data(), any.data(),
                                              0, 16, master.data()),
            static_cast<HRESULT>(0x80070063u));
}

}  // namespace
