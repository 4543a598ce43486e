// The road of a signature as applications walk it: advapi32 and crypt32
// load the registered provider through the shell, the CSP signs on a
// simulated token, and OpenSSL checks every signature against the public key
// the provider exports, and a signed message as any PKCS #7 reader would.
#include <windows.h>
#include <wincrypt.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/OsslBlobs.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/ProviderSuite.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zimo::test {
namespace {

using Bytes = std::vector<BYTE>;

constexpr ALG_ID kCalgSm3 = 0x800F;
constexpr char kFallbackPin[] = "804917";

const Bytes kDocument = [] {
  const std::string s = "A document signed through CryptoAPI, end to end.\n";
  Bytes b;
  for (int i = 0; i < 20; ++i) b.insert(b.end(), s.begin(), s.end());
  return b;
}();

class CSignatureRoad : public CProviderSuite<CSignatureRoad> {
 protected:
  // One token for the program: the library loads the tokens present at its
  // first call and learns of later ones only from device notices.
  static void SetUpTestSuite() {
    KeepTokenShimsLoaded();
    CProviderSuite::SetUpTestSuite();
    if (s_pServer == nullptr) return;
    zimo::sim::SSimTokenIdentity identity;
    identity.strSerial = "SR" + std::to_string(GetCurrentProcessId() % 10000);
    const auto entry = s_pServer->AddToken(identity);
    if (entry.has_value()) s_token = *entry;
  }
  static void TearDownTestSuite() {
    if (s_pServer != nullptr) s_pServer->RemoveToken(s_token.dwIndex);
    CProviderSuite::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CProviderSuite::SetUp());
    ASSERT_FALSE(s_token.strDevicePath.empty());
    // The fallback PIN answers the token's PIN requests: no dialog here.
    ASSERT_TRUE(CryptAcquireContextA(&m_hEphemeral, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    ASSERT_TRUE(CryptSetProvParam(m_hEphemeral, 82, reinterpret_cast<const BYTE*>(kFallbackPin), 0));
  }
  void TearDown() override {
    if (m_hEphemeral != 0) CryptReleaseContext(m_hEphemeral, 0);
  }

  HCRYPTPROV NewContainer(const char* pszName) {
    HCRYPTPROV hProv = 0;
    EXPECT_TRUE(CryptAcquireContextA(&hProv, pszName, kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        << std::hex << GetLastError();
    return hProv;
  }
  static Bytes ExportPublic(HCRYPTKEY hKey) {
    DWORD cb = 0;
    if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cb)) return {};
    Bytes blob(cb);
    if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cb)) return {};
    blob.resize(cb);
    return blob;
  }
  static HCRYPTHASH HashOf(HCRYPTPROV hProv, ALG_ID alg, const Bytes& data) {
    HCRYPTHASH hHash = 0;
    EXPECT_TRUE(CryptCreateHash(hProv, alg, 0, 0, &hHash)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptHashData(hHash, data.data(), static_cast<DWORD>(data.size()), 0));
    return hHash;
  }
  static Bytes Sign(HCRYPTHASH hHash, DWORD dwKeySpec, DWORD dwFlags = 0) {
    DWORD cb = 0;
    if (!CryptSignHashA(hHash, dwKeySpec, nullptr, dwFlags, nullptr, &cb)) return {};
    Bytes sig(cb);
    if (!CryptSignHashA(hHash, dwKeySpec, nullptr, dwFlags, sig.data(), &cb)) return {};
    sig.resize(cb);
    return sig;
  }
  // A test's own container, released and deleted however the test ends,
  // so that the token (of a few containers) keeps room for the tests after.
  struct SOwnContainer {
    HCRYPTPROV hProv;
    const char* pszName;
    ~SOwnContainer() {
      if (hProv != 0) CryptReleaseContext(hProv, 0);
      HCRYPTPROV hDelete = 0;
      CryptAcquireContextA(&hDelete, pszName, kProviderName, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    }
  };
  // CryptVerifySignature over the document hashed in hProv: 0 or the error.
  static DWORD VerifyCode(HCRYPTPROV hProv, ALG_ID algHash, const Bytes& sig, HCRYPTKEY hKey, DWORD dwFlags) {
    const HCRYPTHASH hHash = HashOf(hProv, algHash, kDocument);
    const BOOL bOk = CryptVerifySignatureA(hHash, sig.data(), static_cast<DWORD>(sig.size()), hKey, nullptr, dwFlags);
    const DWORD dwError = bOk ? 0 : GetLastError();
    CryptDestroyHash(hHash);
    return dwError;
  }

  static inline zimo::sim::SSimTokenEntry s_token{};
  HCRYPTPROV m_hEphemeral = 0;
};

TEST_F(CSignatureRoad, KeyPairsSignAndOpenSslVerifiesTheExportedKey) {
  struct SCase {
    const char* pszContainer;
    ALG_ID algKey;
    DWORD dwBits;
    DWORD dwKeySpec;
    ALG_ID algHash;
    const EVP_MD* (*pfnMd)();
    DWORD dwSigLen;
  };
  const SCase cases[] = {
      {"road-rsa2048", CALG_RSA_SIGN, 2048, AT_SIGNATURE, CALG_SHA_256, &EVP_sha256, 256},
      {"road-rsa1024", CALG_RSA_KEYX, 1024, AT_KEYEXCHANGE, CALG_SHA1, &EVP_sha1, 128},
      {"road-sm2", kCalgSm2Sign, 256, AT_SIGNATURE, kCalgSm3, nullptr, 64},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszContainer);
    const HCRYPTPROV hProv = NewContainer(c.pszContainer);
    ASSERT_NE(hProv, 0u);
    HCRYPTKEY hKey = 0;
    ASSERT_TRUE(CryptGenKey(hProv, c.algKey, c.dwBits << 16, &hKey)) << std::hex << GetLastError();
    const Bytes blob = ExportPublic(hKey);
    ASSERT_FALSE(blob.empty());

    const HCRYPTHASH hHash = HashOf(hProv, c.algHash, kDocument);
    HCRYPTHASH hCopy = 0;
    ASSERT_TRUE(CryptDuplicateHash(hHash, nullptr, 0, &hCopy)) << std::hex << GetLastError();
    const Bytes sig = Sign(hHash, c.dwKeySpec);
    ASSERT_EQ(sig.size(), c.dwSigLen) << std::hex << GetLastError();
    if (c.pfnMd == nullptr) {
      EXPECT_TRUE(OsslSm2VerifiesMessage(blob, kDocument, sig));
    } else {
      Bytes digest(EVP_MAX_MD_SIZE);
      unsigned n = 0;
      EVP_Digest(kDocument.data(), kDocument.size(), digest.data(), &n, c.pfnMd(), nullptr);
      digest.resize(n);
      EXPECT_TRUE(OsslRsaVerifiesDigest(blob, c.pfnMd(), digest, sig));
    }
    // The duplicate, made before the signature, carries the same data.
    EXPECT_TRUE(CryptVerifySignatureA(hCopy, sig.data(), static_cast<DWORD>(sig.size()), hKey, nullptr, 0))
        << std::hex << GetLastError();
    // A short buffer is told the length and left alone.
    const HCRYPTHASH hShort = HashOf(hProv, c.algHash, kDocument);
    Bytes shortBuffer(c.dwSigLen - 1, 0xEE);
    DWORD cb = static_cast<DWORD>(shortBuffer.size());
    EXPECT_FALSE(CryptSignHashA(hShort, c.dwKeySpec, nullptr, 0, shortBuffer.data(), &cb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(cb, c.dwSigLen);
    EXPECT_EQ(shortBuffer, Bytes(c.dwSigLen - 1, 0xEE));

    CryptDestroyHash(hShort);
    CryptDestroyHash(hCopy);
    CryptDestroyHash(hHash);
    CryptDestroyKey(hKey);
    CryptReleaseContext(hProv, 0);
  }
}

// What the PKCS #1 block of an RSA signature holds, by OpenSSL's reading
// (RSA_public_decrypt with PKCS #1 padding): CRYPT_NOHASHOID asks for the
// bare digest, without it the DigestInfo; verification takes the form its
// flags name and no other, whether the key is the token's or an imported
// copy of it.
TEST_F(CSignatureRoad, NoHashOidSignsAndVerifiesTheBareDigest) {
  const HCRYPTPROV hProv = NewContainer("road-nohashoid");
  const SOwnContainer own{hProv, "road-nohashoid"};
  ASSERT_NE(hProv, 0u);
  HCRYPTKEY hKey = 0;
  ASSERT_TRUE(CryptGenKey(hProv, AT_SIGNATURE, 2048u << 16, &hKey)) << std::hex << GetLastError();
  const Bytes blob = ExportPublic(hKey);
  ASSERT_FALSE(blob.empty());
  HCRYPTKEY hImported = 0;
  ASSERT_TRUE(CryptImportKey(m_hEphemeral, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &hImported))
      << std::hex << GetLastError();
  EVP_PKEY* pPublic = OsslBlobKey(blob);
  ASSERT_NE(pPublic, nullptr);
  // The bytes a PKCS #1 v1.5 signature block carries after its padding.
  const auto recovered = [pPublic](Bytes sig) {
    std::reverse(sig.begin(), sig.end());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pPublic, nullptr);
    Bytes out(sig.size());
    size_t cb = out.size();
    const bool bOk = ctx != nullptr && EVP_PKEY_verify_recover_init(ctx) == 1 &&
                     EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                     EVP_PKEY_verify_recover(ctx, out.data(), &cb, sig.data(), sig.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(bOk ? cb : 0);
    return out;
  };

  struct SHash {
    ALG_ID algHash;
    const EVP_MD* (*pfnMd)();
  };
  const SHash hashes[] = {{CALG_MD5, &EVP_md5}, {CALG_SHA1, &EVP_sha1}, {CALG_SHA_256, &EVP_sha256},
                          {CALG_SHA_512, &EVP_sha512}};
  for (const SHash& h : hashes) {
    SCOPED_TRACE(h.algHash);
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(kDocument.data(), kDocument.size(), digest.data(), &n, h.pfnMd(), nullptr);
    digest.resize(n);
    const HCRYPTHASH hBare = HashOf(hProv, h.algHash, kDocument);
    const Bytes bare = Sign(hBare, AT_SIGNATURE, CRYPT_NOHASHOID);
    CryptDestroyHash(hBare);
    ASSERT_EQ(bare.size(), 256u) << std::hex << GetLastError();
    EXPECT_EQ(recovered(bare), digest);
    const HCRYPTHASH hInfo = HashOf(hProv, h.algHash, kDocument);
    const Bytes withInfo = Sign(hInfo, AT_SIGNATURE);
    CryptDestroyHash(hInfo);
    ASSERT_EQ(withInfo.size(), 256u);
    EXPECT_TRUE(OsslRsaVerifiesDigest(blob, h.pfnMd(), digest, withInfo));

    struct SVerify {
      const char* pszWhat;
      const Bytes* pSig;
      DWORD dwFlags;
      DWORD dwExpected;
    };
    const SVerify verifications[] = {
        {"bare digest, CRYPT_NOHASHOID", &bare, CRYPT_NOHASHOID, 0},
        {"DigestInfo, CRYPT_NOHASHOID", &withInfo, CRYPT_NOHASHOID, static_cast<DWORD>(NTE_BAD_SIGNATURE)},
        {"DigestInfo, no flag", &withInfo, 0, 0},
        {"bare digest, no flag", &bare, 0, static_cast<DWORD>(NTE_BAD_SIGNATURE)},
    };
    for (const SVerify& v : verifications) {
      EXPECT_EQ(VerifyCode(hProv, h.algHash, *v.pSig, hKey, v.dwFlags), v.dwExpected) << "token key: " << v.pszWhat;
      EXPECT_EQ(VerifyCode(m_hEphemeral, h.algHash, *v.pSig, hImported, v.dwFlags), v.dwExpected)
          << "imported key: " << v.pszWhat;
    }
  }
  EVP_PKEY_free(pPublic);
  CryptDestroyKey(hImported);
  CryptDestroyKey(hKey);
}

// A flag the provider does not carry out is refused, not ignored: X9.31
// blocks (CRYPT_X931_FORMAT), the unused CRYPT_TYPE2_FORMAT and undefined
// bits; the hash is left as it was and signs afterwards.
TEST_F(CSignatureRoad, SignatureFlagsTheProviderDoesNotCarryOutAreRefused) {
  const HCRYPTPROV hProv = NewContainer("road-flags");
  const SOwnContainer own{hProv, "road-flags"};
  ASSERT_NE(hProv, 0u);
  HCRYPTKEY hKey = 0;
  ASSERT_TRUE(CryptGenKey(hProv, AT_SIGNATURE, 1024u << 16, &hKey)) << std::hex << GetLastError();
  const HCRYPTHASH hHash = HashOf(hProv, CALG_SHA_256, kDocument);
  const DWORD rgdwFlags[] = {CRYPT_X931_FORMAT, CRYPT_TYPE2_FORMAT, 0x100, 0x80000000, CRYPT_NOHASHOID | 0x100};
  for (const DWORD dwFlags : rgdwFlags) {
    SCOPED_TRACE(dwFlags);
    Bytes sig(128, 0xEE);
    DWORD cb = static_cast<DWORD>(sig.size());
    EXPECT_FALSE(CryptSignHashA(hHash, AT_SIGNATURE, nullptr, dwFlags, sig.data(), &cb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_EQ(sig, Bytes(128, 0xEE));
    EXPECT_EQ(VerifyCode(hProv, CALG_SHA_256, sig, hKey, dwFlags), static_cast<DWORD>(NTE_BAD_FLAGS));
  }
  const Bytes sig = Sign(hHash, AT_SIGNATURE);
  ASSERT_EQ(sig.size(), 128u) << std::hex << GetLastError();
  EXPECT_EQ(VerifyCode(hProv, CALG_SHA_256, sig, hKey, 0), 0u);
  CryptDestroyHash(hHash);
  CryptDestroyKey(hKey);
}

// A container holding both SM2 pairs: each key's signature covers its own
// Z value (default user id), so OpenSSL verifies it with that key's public
// key and no other, and the provider's verification agrees.
TEST_F(CSignatureRoad, Sm2SignatureOfEitherKeyCoversThatKeysZ) {
  const HCRYPTPROV hProv = NewContainer("road-sm2-pairs");
  const SOwnContainer own{hProv, "road-sm2-pairs"};
  ASSERT_NE(hProv, 0u);
  struct SPair {
    DWORD dwKeySpec;
    ALG_ID algKey;
    HCRYPTKEY hKey = 0;
    Bytes blob;
  };
  SPair pairs[] = {{AT_SIGNATURE, kCalgSm2Sign, 0, {}}, {AT_KEYEXCHANGE, kCalgSm2Keyx, 0, {}}};
  for (SPair& pair : pairs) {
    ASSERT_TRUE(CryptGenKey(hProv, pair.algKey, 256u << 16, &pair.hKey)) << std::hex << GetLastError();
    pair.blob = ExportPublic(pair.hKey);
    ASSERT_FALSE(pair.blob.empty());
  }
  for (const SPair& signer : pairs) {
    SCOPED_TRACE(signer.dwKeySpec);
    const HCRYPTHASH hHash = HashOf(hProv, kCalgSm3, kDocument);
    const Bytes sig = Sign(hHash, signer.dwKeySpec);
    CryptDestroyHash(hHash);
    ASSERT_EQ(sig.size(), 64u) << std::hex << GetLastError();
    for (const SPair& checker : pairs) {
      const bool bOwn = &checker == &signer;
      EXPECT_EQ(OsslSm2VerifiesMessage(checker.blob, kDocument, sig), bOwn) << "checked by " << checker.dwKeySpec;
      EXPECT_EQ(VerifyCode(hProv, kCalgSm3, sig, checker.hKey, 0), bOwn ? 0u : static_cast<DWORD>(NTE_BAD_SIGNATURE))
          << "checked by " << checker.dwKeySpec;
    }
  }
  for (const SPair& pair : pairs) CryptDestroyKey(pair.hKey);
}

// The certificate store, crypt32's private-key lookup and its PKCS #7
// signer: what a mail or document client does.
TEST_F(CSignatureRoad, SignedMessageFromTheStoresCertificateVerifiesWithOpenSslCms) {
  const char* pszContainer = "road-cms";
  const HCRYPTPROV hProv = NewContainer(pszContainer);
  ASSERT_NE(hProv, 0u);
  HCRYPTKEY hKey = 0;
  ASSERT_TRUE(CryptGenKey(hProv, AT_SIGNATURE, 2048u << 16, &hKey));
  EVP_PKEY* pSubject = OsslBlobKey(ExportPublic(hKey));
  ASSERT_NE(pSubject, nullptr);
  const Bytes cert = OsslIssueCertificate(pSubject, 4242, "Road Signer");
  EVP_PKEY_free(pSubject);
  ASSERT_FALSE(cert.empty());
  ASSERT_TRUE(CryptSetKeyParam(hKey, KP_CERTIFICATE, cert.data(), 0)) << std::hex << GetLastError();
  DWORD cb = 0;
  ASSERT_TRUE(CryptGetKeyParam(hKey, KP_CERTIFICATE, nullptr, &cb, 0));
  Bytes back(cb);
  ASSERT_TRUE(CryptGetKeyParam(hKey, KP_CERTIFICATE, back.data(), &cb, 0));
  EXPECT_EQ(back, cert);
  CryptDestroyKey(hKey);
  CryptReleaseContext(hProv, 0);

  HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
  ASSERT_NE(hStore, nullptr);
  PCCERT_CONTEXT pCert = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, cert.data(), static_cast<DWORD>(cert.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &pCert));
  std::wstring strContainer(pszContainer, pszContainer + std::strlen(pszContainer));
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = strContainer.data();
  info.pwszProvName = const_cast<LPWSTR>(kProviderNameW);
  info.dwProvType = PROV_RSA_FULL;
  info.dwKeySpec = AT_SIGNATURE;
  ASSERT_TRUE(CertSetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));

  HCRYPTPROV hKeyProv = 0;
  DWORD dwKeySpec = 0;
  BOOL bFree = FALSE;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(pCert, 0, nullptr, &hKeyProv, &dwKeySpec, &bFree))
      << std::hex << GetLastError();
  EXPECT_EQ(dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
  char szProvider[128] = {};
  cb = sizeof(szProvider);
  ASSERT_TRUE(CryptGetProvParam(hKeyProv, PP_NAME, reinterpret_cast<BYTE*>(szProvider), &cb, 0));
  EXPECT_STREQ(szProvider, kProviderName);
  if (bFree) CryptReleaseContext(hKeyProv, 0);

  CRYPT_SIGN_MESSAGE_PARA para{};
  para.cbSize = sizeof(para);
  para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  para.pSigningCert = pCert;
  para.HashAlgorithm.pszObjId = const_cast<LPSTR>(szOID_NIST_sha256);
  para.cMsgCert = 1;
  para.rgpMsgCert = &pCert;
  const BYTE* rgpbToBeSigned[] = {kDocument.data()};
  DWORD rgcbToBeSigned[] = {static_cast<DWORD>(kDocument.size())};
  DWORD cbSigned = 0;
  ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, rgpbToBeSigned, rgcbToBeSigned, nullptr, &cbSigned))
      << std::hex << GetLastError();
  Bytes message(cbSigned);
  ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, rgpbToBeSigned, rgcbToBeSigned, message.data(), &cbSigned))
      << std::hex << GetLastError();
  message.resize(cbSigned);
  CertDeleteCertificateFromStore(CertDuplicateCertificateContext(pCert));
  CertFreeCertificateContext(pCert);
  CertCloseStore(hStore, 0);

  // What "openssl cms -verify -noverify" does: the signature over the
  // content and the signed attributes, with the signer's certificate from
  // the message (the test issuer chains nowhere).
  const unsigned char* p = message.data();
  CMS_ContentInfo* pCms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size()));
  ASSERT_NE(pCms, nullptr);
  BIO* pOut = BIO_new(BIO_s_mem());
  EXPECT_EQ(CMS_verify(pCms, nullptr, nullptr, nullptr, pOut, CMS_NO_SIGNER_CERT_VERIFY), 1);
  char* pData = nullptr;
  const long nData = BIO_get_mem_data(pOut, &pData);
  EXPECT_EQ(Bytes(pData, pData + nData), kDocument);
  BIO_free(pOut);
  CMS_ContentInfo_free(pCms);
}

}  // namespace
}  // namespace zimo::test
