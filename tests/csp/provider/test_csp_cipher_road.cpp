// Encryption, decryption and key import the way applications reach them:
// CryptoAPI (advapi32) loads the shell, the shell the CSP, the CSP talks to
// a simulated token. OpenSSL is the other party: it makes the keys that
// are imported, wraps session keys under the exported exchange key, reads
// the provider's cipher texts and checks its signatures.
#include <windows.h>
#include <wincrypt.h>
#include <gtest/gtest.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/ProviderSuite.h>

#include <cstring>

#include "CipherOracle.h"

namespace zimo::test {
namespace {

// Drives RSA, SM2 and session keys through CryptoAPI calls on a simulated token and checks the
// results against OpenSSL. A test calls OpenToken first, because GenKey, Import and Sign all work
// on the container context it leaves in m_hProv. Handles that pass through Keep are destroyed by
// TearDown. CryptoAPI carries RSA and SM2 numbers with the lowest byte first and OpenSSL with the
// highest first, so data is reversed wherever it crosses between the two.
constexpr BYTE kRsaFamily = 3;
constexpr BYTE kSmFamily = 19;
constexpr ALG_ID kSm2Exchange = 0xBE00;
constexpr char kUserPin[] = "804917";

class CCipherRoad : public CProviderSuite<CCipherRoad> {
 protected:
  // This static hides the one of the base class, so the base has to be called by hand. The session
  // key test runs single DES and RC4 through OpenSSL 3, which keeps both in its legacy provider.
  static void SetUpTestSuite() {
    KeepTokenShimsLoaded();
    LoadLegacyCiphers();
    CProviderSuite::SetUpTestSuite();
  }
  // Keys go before the context they belong to, and the tokens go last, once nothing is open on
  // them. The zero checks matter because OpenToken can fail before either context exists.
  void TearDown() override {
    for (HCRYPTKEY hKey : m_keys) CryptDestroyKey(hKey);
    if (m_hProv != 0) CryptReleaseContext(m_hProv, 0);
    if (m_hEphemeral != 0) CryptReleaseContext(m_hEphemeral, 0);
    for (const auto& token : m_tokens) s_pServer->RemoveToken(token.dwIndex);
  }

  // A token of the family and a new container on it, its PIN handed in as
  // the fallback so that no dialog is needed.
  bool OpenToken(BYTE byFamily, const char* pszContainer) {
    zimo::sim::SSimTokenIdentity identity;
    identity.byAlgFamily = byFamily;
    // The counter keeps serials apart within the process, the process id between processes: the
    // first token of process 12345 is CR2345X1.
    identity.strSerial = "CR" + std::to_string(GetCurrentProcessId() % 10000) + "X" + std::to_string(++s_nTokens);
    identity.strLabel = "Cipher road";
    const auto entry = s_pServer->AddToken(identity);
    if (!entry) return false;
    // Recorded before the steps that can still fail, so TearDown removes the token even when
    // OpenToken returns false.
    m_tokens.push_back(*entry);
    if (!CryptAcquireContextA(&m_hEphemeral, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return false;
    // The PIN is set on the ephemeral context but serves the container context opened below, so it
    // must be in place before the first attempt there.
    if (!CryptSetProvParam(m_hEphemeral, 82, reinterpret_cast<const BYTE*>(kUserPin), 0)) return false;
    // Unescaped, the name reads \\.\<device path>\<container>. The path ties the container to the
    // token just added.
    const std::string strName = "\\\\.\\" + entry->strDevicePath + "\\" + pszContainer;
    // The provider brings its device list up to date at most once a second
    // by itself: a token that arrived just now may need a moment.
    for (int nTry = 0; nTry < 30; ++nTry) {
      // Any failure is retried, not only a token that has yet to appear, so a lasting error takes
      // 30 waits of 100 ms, about three seconds, to show.
      if (CryptAcquireContextA(&m_hProv, strName.c_str(), kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET)) return true;
      Sleep(100);
    }
    return false;
  }

  // A zero handle is passed on but not stored, so callers can wrap a failed call and still test
  // the result.
  HCRYPTKEY Keep(HCRYPTKEY hKey) {
    if (hKey != 0) m_keys.push_back(hKey);
    return hKey;
  }
  HCRYPTKEY GenKey(ALG_ID algId, DWORD dwBits) {
    HCRYPTKEY hKey = 0;
    // CryptGenKey takes the key length in the upper 16 bits of its flags: 1024 bits becomes
    // 0x04000000. A failure is recorded without ending the test, so callers assert that the handle
    // is not zero.
    EXPECT_TRUE(CryptGenKey(m_hProv, algId, dwBits << 16, &hKey)) << std::hex << GetLastError();
    return Keep(hKey);
  }
  HCRYPTKEY Import(const OBytes& blob, HCRYPTKEY hPubKey = 0) {
    HCRYPTKEY hKey = 0;
    EXPECT_TRUE(CryptImportKey(m_hProv, blob.data(), static_cast<DWORD>(blob.size()), hPubKey, 0, &hKey))
        << std::hex << GetLastError();
    return Keep(hKey);
  }
  OBytes ExportPublic(HCRYPTKEY hKey) {
    DWORD cb = 0;
    // The first call, without a buffer, only asks for the size. A failure of either call gives an
    // empty blob, which the parsers below turn into an empty key.
    if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cb)) return {};
    OBytes blob(cb);
    if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cb)) return {};
    blob.resize(cb);
    return blob;
  }
  // The token key's public half from its PUBLICKEYBLOB, byte order reversed.
  static ZI_RSA_PUBLIC_KEY RsaFromBlob(const OBytes& blob) {
    // The blob is an 8-byte header, then magic, bit length at 12, exponent at 16 and the modulus
    // from 20. A blob too short for its own bit length leaves ModulusLen at 0: 1024 bits need 20 +
    // 128 = 148 bytes.
    ZI_RSA_PUBLIC_KEY key{};
    if (blob.size() < 20) return key;
    DWORD dwBits = 0, dwExponent = 0;
    std::memcpy(&dwBits, blob.data() + 12, 4);
    std::memcpy(&dwExponent, blob.data() + 16, 4);
    const std::size_t k = dwBits / 8;
    if (blob.size() < 20 + k) return key;
    std::reverse_copy(blob.begin() + 20, blob.begin() + 20 + static_cast<std::ptrdiff_t>(k), key.Modulus);
    key.ModulusLen = static_cast<DWORD>(k);
    // The exponent is written highest byte first: 65537 becomes 00 01 00 01.
    for (int i = 0; i < 4; ++i) key.PublicExponent[i] = static_cast<BYTE>(dwExponent >> (24 - 8 * i));
    key.PublicExponentLen = 4;
    return key;
  }
  static OBytes Sm2FromBlob(const OBytes& blob) {
    // The 140 bytes are a 12-byte start and two 64-byte fields for x and y, each with its 32-byte
    // value at the front. The result is x || y, 64 bytes; any other blob size gives an empty
    // result.
    if (blob.size() != 140) return {};
    return Concat({Reversed(OBytes(blob.begin() + 12, blob.begin() + 44)),
                   Reversed(OBytes(blob.begin() + 76, blob.begin() + 108))});
  }

  static OBytes Encrypt(HCRYPTKEY hKey, BOOL bFinal, const OBytes& plain, DWORD dwBufLen, DWORD* pdwError = nullptr) {
    // CryptEncrypt works in place, so the buffer must hold the longer cipher text, and dwBufLen
    // tells the provider how much room there is. Taking the larger size keeps the copy in bounds
    // when a caller passes a dwBufLen below the plain length.
    OBytes buffer(std::max<std::size_t>(dwBufLen, plain.size()));
    std::copy(plain.begin(), plain.end(), buffer.begin());
    DWORD dwLen = static_cast<DWORD>(plain.size());
    const BOOL bOk = CryptEncrypt(hKey, 0, bFinal, 0, buffer.data(), &dwLen, dwBufLen);
    if (pdwError != nullptr) *pdwError = bOk ? 0 : GetLastError();
    if (!bOk) return {};
    buffer.resize(dwLen);
    return buffer;
  }
  // The cipher text is taken by value because CryptDecrypt overwrites it. It is then cut to the
  // length the call reports, which drops the padding.
  static OBytes Decrypt(HCRYPTKEY hKey, BOOL bFinal, OBytes cipher, DWORD* pdwError = nullptr) {
    DWORD dwLen = static_cast<DWORD>(cipher.size());
    const BOOL bOk = CryptDecrypt(hKey, 0, bFinal, 0, cipher.data(), &dwLen);
    if (pdwError != nullptr) *pdwError = bOk ? 0 : GetLastError();
    if (!bOk) return {};
    cipher.resize(dwLen);
    return cipher;
  }
  // A signature of the message by the container's key of that spec, in
  // big-endian order (RSA as one number, SM2 as r || s).
  OBytes Sign(ALG_ID algHash, DWORD dwKeySpec, const OBytes& message, bool bSm2) {
    HCRYPTHASH hHash = 0;
    if (!CryptCreateHash(m_hProv, algHash, 0, 0, &hHash)) return {};
    OBytes signature;
    DWORD cb = 0;
    // The first CryptSignHashA call only yields the length. The key is picked by its spec in the
    // container, not by a handle, so after an import this shows which key the container really
    // holds.
    if (CryptHashData(hHash, message.data(), static_cast<DWORD>(message.size()), 0) &&
        CryptSignHashA(hHash, dwKeySpec, nullptr, 0, nullptr, &cb)) {
      signature.resize(cb);
      if (!CryptSignHashA(hHash, dwKeySpec, nullptr, 0, signature.data(), &cb)) signature.clear();
    }
    CryptDestroyHash(hHash);
    if (signature.empty()) return {};
    if (!bSm2) return Reversed(signature);
    // r and s are reversed one by one; reversing all 64 bytes at once would give s || r.
    return Concat({Reversed(OBytes(signature.begin(), signature.begin() + 32)),
                   Reversed(OBytes(signature.begin() + 32, signature.end()))});
  }

  // Static, so the numbering runs on across the tests of the process.
  static inline unsigned s_nTokens = 0;
  std::vector<zimo::sim::SSimTokenEntry> m_tokens;
  std::vector<HCRYPTKEY> m_keys;
  HCRYPTPROV m_hProv = 0;
  HCRYPTPROV m_hEphemeral = 0;
};

// ---------------------------------------------------------------- RSA and SM2 key pairs

TEST_F(CCipherRoad, RsaAndSm2RoundTripsAndOpenSslCipherTexts) {
  ASSERT_TRUE(OpenToken(kSmFamily, "road-pairs")) << std::hex << GetLastError();
  const OBytes plain = RandomBytes(16);

  const HCRYPTKEY hSm2 = GenKey(kSm2Exchange, 256);
  ASSERT_NE(hSm2, 0u);
  // SM2 adds 96 bytes to the plain text, 64 for the curve point and 32 for the digest, so 16 bytes
  // become 112.
  const OBytes sm2 = Encrypt(hSm2, TRUE, plain, 16 + 96);
  ASSERT_EQ(sm2.size(), 16u + 96u);
  EXPECT_EQ(Decrypt(hSm2, TRUE, sm2), plain);
  const OBytes xy = Sm2FromBlob(ExportPublic(hSm2));
  ASSERT_EQ(xy.size(), 64u);
  // A round trip through the provider alone would also pass if both directions shared the same
  // mistake; a cipher text made by OpenSSL would not.
  EXPECT_EQ(Decrypt(hSm2, TRUE, OsslSm2EncryptCapi(xy, plain)), plain);

  // A second container holds an RSA exchange key on the same token.
  HCRYPTPROV hRsaProv = 0;
  const std::string strName = "\\\\.\\" + m_tokens.back().strDevicePath + "\\road-pairs-rsa";
  ASSERT_TRUE(CryptAcquireContextA(&hRsaProv, strName.c_str(), kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  HCRYPTKEY hRsa = 0;
  ASSERT_TRUE(CryptGenKey(hRsaProv, AT_KEYEXCHANGE, 2048 << 16, &hRsa)) << std::hex << GetLastError();
  // The RSA result is as long as the modulus, 2048 / 8 = 256 bytes, however short the plain text
  // is.
  const OBytes rsa = Encrypt(hRsa, TRUE, plain, 256);
  ASSERT_EQ(rsa.size(), 256u);
  EXPECT_EQ(Decrypt(hRsa, TRUE, rsa), plain);
  DWORD cb = 0;
  ASSERT_TRUE(CryptExportKey(hRsa, 0, PUBLICKEYBLOB, 0, nullptr, &cb));
  OBytes blob(cb);
  ASSERT_TRUE(CryptExportKey(hRsa, 0, PUBLICKEYBLOB, 0, blob.data(), &cb));
  EXPECT_EQ(Decrypt(hRsa, TRUE, Reversed(OsslRsaEncrypt(RsaFromBlob(blob), plain))), plain);
  // These two handles are local and unknown to TearDown, so they are closed here, the key before
  // its context.
  CryptDestroyKey(hRsa);
  CryptReleaseContext(hRsaProv, 0);
}

// ---------------------------------------------------------------- session keys

TEST_F(CCipherRoad, SessionKeysWrappedByOpenSslUnderTheExportedKeyStreamLikeOpenSsl) {
  ASSERT_TRUE(OpenToken(kRsaFamily, "road-session")) << std::hex << GetLastError();
  const HCRYPTKEY hExchange = GenKey(AT_KEYEXCHANGE, 1024);
  ASSERT_NE(hExchange, 0u);
  const ZI_RSA_PUBLIC_KEY pub = RsaFromBlob(ExportPublic(hExchange));
  ASSERT_EQ(pub.ModulusLen, 128u);
  // A null pszEcb marks the stream cipher, which gets neither an IV nor a mode change.
  struct Case {
    ALG_ID algId;
    const char* pszCbc;
    const char* pszEcb;
    std::size_t nKey;
  };
  const Case cases[] = {{CALG_DES, "DES-CBC", "DES-ECB", 8},
                        {CALG_3DES, "DES-EDE3-CBC", "DES-EDE3-ECB", 24},
                        {CALG_RC4, "RC4", nullptr, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszCbc);
    const OBytes key = RandomBytes(c.nKey);
    // A SIMPLEBLOB: type 1, version 2, the session key's algorithm, the algorithm that wraps it,
    // then the wrapped key with its lowest byte first. With the 1024-bit exchange key that makes 8
    // + 4 + 128 = 140 bytes.
    OBytes blob{1, 2, 0, 0};
    PutLe32(blob, c.algId);
    PutLe32(blob, CALG_RSA_KEYX);
    const OBytes wrapped = Reversed(OsslRsaEncrypt(pub, key));
    blob.insert(blob.end(), wrapped.begin(), wrapped.end());
    // No key given: the container's exchange key unwraps.
    const HCRYPTKEY hKey = Import(blob);
    ASSERT_NE(hKey, 0u);
    const OBytes iv = c.pszEcb != nullptr ? RandomBytes(8) : OBytes{};
    if (!iv.empty()) {
      ASSERT_TRUE(CryptSetKeyParam(hKey, KP_IV, iv.data(), 0));
    }
    const OBytes plain = RandomBytes(40);
    const OBytes expected = OsslCipherRun(c.pszCbc, true, key, iv, plain);
    // Thirteen bytes are no multiple of the 8-byte DES block, so the provider has to carry the
    // rest over. One block comes out and 5 bytes stay; with the last 27 they make 32, padded to
    // 40, which just fits the second buffer.
    const OBytes part1 = Encrypt(hKey, FALSE, OBytes(plain.begin(), plain.begin() + 13), 16);
    const OBytes part2 = Encrypt(hKey, TRUE, OBytes(plain.begin() + 13, plain.end()), 40);
    EXPECT_EQ(Concat({part1, part2}), expected);
    // The final call above ended the stream, so decryption starts afresh from the IV, or for RC4
    // from the start of the key stream.
    EXPECT_EQ(Decrypt(hKey, TRUE, expected), plain);
    if (c.pszEcb != nullptr) {
      const DWORD dwMode = CRYPT_MODE_ECB;
      ASSERT_TRUE(CryptSetKeyParam(hKey, KP_MODE, reinterpret_cast<const BYTE*>(&dwMode), 0));
      // Forty bytes already fill five blocks, so padding adds a whole one and the buffer needs 48.
      EXPECT_EQ(Encrypt(hKey, TRUE, plain, 48), OsslCipherRun(c.pszEcb, true, key, {}, plain));
    }
  }
}

TEST_F(CCipherRoad, GeneratedSessionKeysCipherBothWays) {
  ASSERT_TRUE(OpenToken(kSmFamily, "road-genkey")) << std::hex << GetLastError();
  const OBytes plain = RandomBytes(30);
  // With no length in the flags, CryptGenKey uses the algorithm's default. The 30 bytes pad to 32
  // for the DES family and stay 30 for RC4, so a buffer of 32 serves every case.
  for (const ALG_ID algId : {CALG_DES, CALG_3DES, CALG_3DES_112, CALG_RC4}) {
    HCRYPTKEY hKey = 0;
    ASSERT_TRUE(CryptGenKey(m_hProv, algId, 0, &hKey)) << std::hex << algId << " " << GetLastError();
    Keep(hKey);
    const OBytes cipher = Encrypt(hKey, TRUE, plain, 32);
    ASSERT_FALSE(cipher.empty()) << algId;
    EXPECT_EQ(Decrypt(hKey, TRUE, cipher), plain) << algId;
  }
}

// ---------------------------------------------------------------- PRIVATEKEYBLOB imports

TEST_F(CCipherRoad, PlainRsa1024KeyFromOpenSslSignsAndDecrypts) {
  ASSERT_TRUE(OpenToken(kRsaFamily, "road-plain")) << std::hex << GetLastError();
  // The container first gets an exchange key of its own. The import below must take its place,
  // since Sign later asks for AT_KEYEXCHANGE and OpenSSL's key has to verify the result.
  ASSERT_NE(GenKey(AT_KEYEXCHANGE, 1024), 0u);
  // An exponent other than 65537 reaches the token as it is.
  EVP_PKEY* pkey = OsslRsaGenerate(1024, 3);
  ASSERT_NE(pkey, nullptr);
  const HCRYPTKEY hKey = Import(PlainRsaPrivateKeyBlob(pkey));
  ASSERT_NE(hKey, 0u);
  // The exported key is OpenSSL's, exponent 3 included.
  const ZI_RSA_PUBLIC_KEY exported = RsaFromBlob(ExportPublic(hKey));
  const ZI_RSA_PUBLIC_KEY ossl = OsslRsaPublicRecord(pkey);
  ASSERT_EQ(exported.ModulusLen, 128u);
  EXPECT_TRUE(std::equal(ossl.Modulus, ossl.Modulus + 128, exported.Modulus));
  EXPECT_EQ(OBytes(exported.PublicExponent, exported.PublicExponent + 4), (OBytes{0, 0, 0, 3}));

  const OBytes plain = RandomBytes(20);
  const OBytes cipher = Encrypt(hKey, TRUE, plain, 128);
  ASSERT_EQ(cipher.size(), 128u);
  EXPECT_EQ(OsslRsaDecrypt(pkey, Reversed(cipher)), plain);
  const OBytes message = RandomBytes(100);
  const OBytes signature = Sign(CALG_SHA_256, AT_KEYEXCHANGE, message, false);
  EXPECT_TRUE(OsslRsaVerifies(OsslRsaPublicRecord(pkey), ZI_ALG_SHA256, message, signature));
  EVP_PKEY_free(pkey);
}

TEST_F(CCipherRoad, EnvelopedRsa2048KeyFromOpenSslSignsAndDecrypts) {
  ASSERT_TRUE(OpenToken(kRsaFamily, "road-envelope")) << std::hex << GetLastError();
  const HCRYPTKEY hExchange = GenKey(AT_KEYEXCHANGE, 2048);
  ASSERT_NE(hExchange, 0u);
  const ZI_RSA_PUBLIC_KEY wrapKey = RsaFromBlob(ExportPublic(hExchange));
  EVP_PKEY* pkey = OsslRsaGenerate(2048);
  ASSERT_NE(pkey, nullptr);
  // The token's key block (modulus, private exponent, public exponent, zero
  // fill), encrypted under a symmetric key that is itself wrapped for the
  // container's exchange key: the tokens of the RSA family open it with
  // two-key triple DES.
  OBytes block = Concat({OsslRsaPart(pkey, OSSL_PKEY_PARAM_RSA_N, 256), OsslRsaPart(pkey, OSSL_PKEY_PARAM_RSA_D, 256),
                         OsslRsaPart(pkey, OSSL_PKEY_PARAM_RSA_E, 4)});
  // The three parts take 256 + 256 + 4 = 516 bytes; zeros fill the block up to 768.
  block.resize(768, 0);
  const OBytes symKey = RandomBytes(16);
  // The last argument turns padding off: 768 is a multiple of 8, and padding would add another 8
  // bytes.
  const OBytes encrypted = OsslCipherRun("DES-EDE-ECB", true, symKey, {}, block, false);
  ASSERT_EQ(encrypted.size(), 768u);
  const OBytes wrapped = OsslRsaEncrypt(wrapKey, symKey);
  // A DER sequence of three integers and two octet strings, the wrapped key before the encrypted
  // block.
  const OBytes envelope = DerElement(0x30, Concat({DerElement(0x02, {1}), DerElement(0x02, {2}), DerElement(0x02, {3}),
                                                    DerElement(0x04, wrapped), DerElement(0x04, encrypted)}));
  // The blob carries the address of the envelope, not its bytes, so the envelope must stay alive
  // and unmoved until the import returns. Its length is given in bits at offset 16, and the
  // address sits at offset 24.
  OBytes blob{7, 2, 1, 0};
  PutLe32(blob, CALG_RSA_KEYX);
  PutLe32(blob, 0);
  PutLe32(blob, 2048);
  PutLe32(blob, static_cast<std::uint32_t>(envelope.size() * 8));
  PutLe32(blob, 0);
  PutLe64(blob, reinterpret_cast<std::uintptr_t>(envelope.data()));
  const HCRYPTKEY hKey = Import(blob);
  ASSERT_NE(hKey, 0u);

  const OBytes plain = RandomBytes(32);
  EXPECT_EQ(OsslRsaDecrypt(pkey, Reversed(Encrypt(hKey, TRUE, plain, 256))), plain);
  const OBytes message = RandomBytes(64);
  EXPECT_TRUE(OsslRsaVerifies(OsslRsaPublicRecord(pkey), ZI_ALG_SHA256, message,
                              Sign(CALG_SHA_256, AT_KEYEXCHANGE, message, false)));

  // An envelope of four or six elements is refused.
  for (const int nElements : {4, 6}) {
    OBytes content;
    for (int i = 0; i < nElements; ++i) {
      // Four elements lack the encrypted block; six hold both octet strings in their places and
      // one integer too many.
      const OBytes element = i == 3 ? DerElement(0x04, wrapped) : i == 4 ? DerElement(0x04, encrypted)
                                                                         : DerElement(0x02, {1});
      content.insert(content.end(), element.begin(), element.end());
    }
    const OBytes bad = DerElement(0x30, content);
    // The first 16 bytes, up to and including the key length, are reused; only the envelope's
    // length and address change.
    OBytes badBlob(blob.begin(), blob.begin() + 16);
    PutLe32(badBlob, static_cast<std::uint32_t>(bad.size() * 8));
    PutLe32(badBlob, 0);
    PutLe64(badBlob, reinterpret_cast<std::uintptr_t>(bad.data()));
    HCRYPTKEY hBad = 0;
    // Called directly, because Import would report the expected refusal as a failure. The error is
    // read at once, before another call can replace it.
    EXPECT_FALSE(CryptImportKey(m_hProv, badBlob.data(), static_cast<DWORD>(badBlob.size()), 0, 0, &hBad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA)) << nElements;
  }
  EVP_PKEY_free(pkey);
}

TEST_F(CCipherRoad, Sm2KeyInAnEnvelopeIsImportedInEitherPartOrder) {
  ASSERT_TRUE(OpenToken(kSmFamily, "road-sm2")) << std::hex << GetLastError();
  for (const bool bC3First : {false, true}) {
    SCOPED_TRACE(bC3First ? "C1 C3 C2" : "C1 C2 C3");
    // Each pass needs a fresh exchange key and a fresh export, as the import of the pass before
    // has replaced the container's key.
    const HCRYPTKEY hExchange = GenKey(kSm2Exchange, 256);
    ASSERT_NE(hExchange, 0u);
    const OBytes wrapXY = Sm2FromBlob(ExportPublic(hExchange));
    OBytes xy, d;
    ASSERT_TRUE(OsslSm2Generate(&xy, &d));
    const OBytes envelope = OsslSm2EncryptCapi(wrapXY, Concat({xy, d}), bC3First);
    // The 64 bytes of the public key and 32 of the private one make 96, and SM2 adds another 96.
    ASSERT_EQ(envelope.size(), 96u + 96u);
    // Unlike the RSA form, this one has no field for the key length, so the envelope's 192 * 8 =
    // 1536 bits stand at offset 12 and its address at 16.
    OBytes blob{7, 2, 1, 0};
    PutLe32(blob, kSm2Exchange);
    PutLe32(blob, 0);
    PutLe32(blob, static_cast<std::uint32_t>(envelope.size() * 8));
    PutLe64(blob, reinterpret_cast<std::uintptr_t>(envelope.data()));
    const HCRYPTKEY hKey = Import(blob);
    ASSERT_NE(hKey, 0u);
    // The token now holds OpenSSL's key: the exported key is its public
    // half, OpenSSL opens what the provider encrypts, and verifies what it
    // signs.
    EXPECT_EQ(Sm2FromBlob(ExportPublic(hKey)), xy);
    EVP_PKEY* pkey = OsslSm2Key(xy.data(), d.data());
    ASSERT_NE(pkey, nullptr);
    const OBytes plain = RandomBytes(24);
    EXPECT_EQ(OsslSm2DecryptCapi(pkey, Encrypt(hKey, TRUE, plain, 24 + 96)), plain);
    EVP_PKEY_free(pkey);
    const OBytes message = RandomBytes(50);
    EXPECT_TRUE(OsslSm2VerifiesRaw(xy, message, Sign(0x800F, AT_KEYEXCHANGE, message, true)));
  }
}

}  // namespace
}  // namespace zimo::test
