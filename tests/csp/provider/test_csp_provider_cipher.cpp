// The provider core's ciphers called directly on simulated tokens: RSA and
// SM2 encryption and decryption against OpenSSL, session keys unwrapped
// from SIMPLEBLOBs and streamed, and the bad input of each. Every key,
// plain text and session key the tests hold is registered with the
// program's trace scan.
#include <zimo/csp/KeyHandle.h>
#include <zimo/test/TraceSecrets.h>

#include <functional>

#include "CipherOracle.h"
#include "ProviderCoreBed.h"

namespace zimo::test {
namespace {

// The NTE_ and SCARD_ codes are signed HRESULTs while GetLastError gives an unsigned DWORD. The
// cast lets EXPECT_EQ compare the two without a sign mismatch.
DWORD Err(HRESULT hr) { return static_cast<DWORD>(hr); }

// The family byte picks the token identity in OpenToken, and the tests choose the key pair to fit
// it: RSA pairs on family 3, SM2 pairs on family 19.
constexpr BYTE kRsaFamily = 3;
constexpr BYTE kSmFamily = 19;
// Instruction bytes as the simulator's command log records them. CommandsSince counts them to show
// whether a decryption reached the token, and the SM2 one also names the command that gets an
// injected status.
constexpr BYTE kInsSm2Decrypt = 0x75;
constexpr BYTE kInsRsaDecrypt = 0x58;

// The outcome of one cipher call: the last error and the buffer.
struct SCipherCall {
  // 0 on success. The helpers set the last error to 0xDEADBEEF before the call, so a provider
  // function that never touched it shows up as that value.
  DWORD dwError;
  // Cut to the length the provider returned. It stays empty after a failure, so a test that
  // compares only data still fails when the call did.
  OBytes data;
};

// Fixture for direct calls into the provider core. OpenToken must come first: it sets the device
// and container that MakeKeyPair and TokenPublic work on. The usual path is OpenToken,
// MakeKeyPair, then Encrypt or Decrypt, with OpenSSL working from the public key that was read
// back.
class CProviderCipher : public CProviderCoreTest {
 protected:
  void SetUp() override {
    CProviderCoreTest::SetUp();
    // The OpenSSL side of the comparisons needs single DES and RC4, which OpenSSL 3 keeps in its
    // legacy provider, apart from the default one.
    LoadLegacyCiphers();
  }
  void TearDown() override {
    // Handles that a test does not destroy itself, such as the exchange keys from OpenKeyPair, are
    // still registered here. They are dropped while the base fixture is still up, so the order of
    // these two calls matters.
    g_KeyRegistry.Clear();
    CProviderCoreTest::TearDown();
  }

  // A token of the family with a new container opened as a context.
  HCRYPTPROV OpenToken(BYTE byFamily, const char* pszContainer) {
    // A second OpenToken in one test moves m_pDevice and m_strContainer to the new token, so
    // checks that read the earlier token back have to come before it.
    m_pDevice = TokenWithFallbackPin(BedIdentity(byFamily));
    // 0 stands for failure here and in the key helpers; the tests stop on it with ASSERT_NE.
    if (m_pDevice == nullptr) return 0;
    m_strContainer = pszContainer;
    EXPECT_EQ(m_pDevice->CreateContainer(pszContainer, FALSE), S_OK);
    // Unescaped, the name reads \\.\device\container, which ties the context to the container made
    // one line earlier instead of a default one.
    const std::string strName = std::string("\\\\.\\") + m_pDevice->GetDeviceName() + "\\" + pszContainer;
    return Acquire(strName.c_str(), 0);
  }

  // A key pair made on the token and its handle as CryptGetUserKey gives
  // it; *pPublic receives the token's public key (RSA record or X || Y).
  HCRYPTKEY MakeKeyPair(HCRYPTPROV hProv, DWORD dwKeySpec, BYTE byDeviceAlg, OBytes* pPublic = nullptr) {
    // The pair is generated through the device, not through the context, and lands in
    // m_strContainer. hProv must therefore be the context of the latest OpenToken, or the handle
    // opened at the end would belong to another container.
    CAsymKeyObject* pObject = nullptr;
    const HRESULT hr = m_pDevice->GenerateKeyPair(m_strContainer.c_str(), static_cast<BYTE>(dwKeySpec), byDeviceAlg,
                                                  &pObject, FALSE);
    EXPECT_EQ(hr, S_OK) << "GenerateKeyPair";
    if (hr != S_OK) return 0;
    // The object that generation hands back is not used further. It is released at once, and the
    // test's handle comes from OpenKeyPair instead.
    m_pDevice->ReleaseKey(pObject);
    if (pPublic != nullptr) *pPublic = TokenPublic(dwKeySpec);
    return OpenKeyPair(hProv, dwKeySpec);
  }

  HCRYPTKEY OpenKeyPair(HCRYPTPROV hProv, DWORD dwKeySpec) {
    // The context's own GetUserKey: a handle knows the pair it was got for.
    CKeyHandle* pKey = nullptr;
    // An HCRYPTPROV of the provider core is the address of its CKeyContainer, so the cast reaches
    // the context object directly.
    const HRESULT hr = reinterpret_cast<CKeyContainer*>(hProv)->GetUserKey(dwKeySpec, &pKey);
    EXPECT_EQ(hr, S_OK) << "GetUserKey";
    if (hr != S_OK) return 0;
    // The handle value is the object's own address. Registering it before it is given out puts it
    // among the handles that TearDown clears.
    g_KeyRegistry.Add(pKey);
    return reinterpret_cast<HCRYPTKEY>(pKey);
  }

  // Asks the token for the public key anew on each call, so after an import it shows what the
  // token now holds. The result is empty when the export fails.
  OBytes TokenPublic(DWORD dwKeySpec) {
    BYTE byAlg = 0;
    BYTE* pbyData = nullptr;
    DWORD dwLen = 0;
    if (m_pDevice->ExportPublicKey(m_strContainer.c_str(), static_cast<BYTE>(dwKeySpec), &byAlg, &pbyData, &dwLen) !=
        S_OK) {
      return {};
    }
    // The algorithm the token reports decides the size: 64 bytes for SM2, which is 32 of X and 32
    // of Y, otherwise one whole RSA record. The exported array belongs to the caller, hence the
    // delete[] after the copy.
    OBytes out(pbyData, pbyData + (byAlg == ZI_ALG_SM2 ? 64 : sizeof(ZI_RSA_PUBLIC_KEY)));
    delete[] pbyData;
    return out;
  }
  // Copies at most one record into a zeroed struct. A record that is too short or empty leaves the
  // remaining fields 0, including ModulusLen, and the size checks in the tests then fail.
  static ZI_RSA_PUBLIC_KEY AsRsaRecord(const OBytes& record) {
    ZI_RSA_PUBLIC_KEY key{};
    std::memcpy(&key, record.data(), std::min(record.size(), sizeof(key)));
    return key;
  }

  static SCipherCall Encrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, BOOL bFinal, const OBytes& plain, DWORD dwBufLen) {
    // The buffer is one byte longer than the larger of the room and the text, and filled with
    // 0xCD. With 16 bytes of text and room for 16, index 16 is the guard. If the text is longer
    // than the room, that index holds text, so the guard check compares it with itself and the
    // unchanged-data check after a failure covers it.
    OBytes buffer(std::max<std::size_t>(dwBufLen, plain.size()) + 1, 0xCD);
    std::copy(plain.begin(), plain.end(), buffer.begin());
    DWORD dwLen = static_cast<DWORD>(plain.size());
    // A marker that no expected result uses. The check after the call wants 0 exactly when the
    // call succeeded, so the provider has to clear the last error itself on success.
    SetLastError(0xDEADBEEF);
    const BOOL bOk = CPCoreEncrypt(hProv, hKey, 0, bFinal, 0, buffer.data(), &dwLen, dwBufLen);
    const DWORD dwError = GetLastError();
    EXPECT_EQ(bOk != FALSE, dwError == 0);
    // Nothing is ever written past the room the caller gave.
    EXPECT_EQ(buffer[dwBufLen], plain.size() > dwBufLen ? buffer[dwBufLen] : 0xCD);
    if (!bOk) {
      // A short buffer is told the length it needs; nothing else changes it.
      if (dwError != ERROR_MORE_DATA) {
        EXPECT_EQ(dwLen, plain.size()) << "a failed call changed the length";
      }
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin())) << "a failed call changed the data";
      return {dwError, {}};
    }
    // On success dwLen holds the cipher text length, which for a block cipher's final call is
    // longer than the input because of the padding.
    buffer.resize(dwLen);
    return {dwError, buffer};
  }
  // Decryption works in place: dwLen goes in as the cipher text length and comes back as the plain
  // text length. The extra 0xCD byte at the end catches a write past the input. A failed call, bad
  // padding included, must leave both length and data as they were, so no half-decrypted text
  // reaches the caller.
  static SCipherCall Decrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, BOOL bFinal, const OBytes& cipher) {
    OBytes buffer = cipher;
    buffer.push_back(0xCD);
    DWORD dwLen = static_cast<DWORD>(cipher.size());
    SetLastError(0xDEADBEEF);
    const BOOL bOk = CPCoreDecrypt(hProv, hKey, 0, bFinal, 0, buffer.data(), &dwLen);
    const DWORD dwError = GetLastError();
    EXPECT_EQ(bOk != FALSE, dwError == 0);
    EXPECT_EQ(buffer[cipher.size()], 0xCD);
    if (!bOk) {
      EXPECT_EQ(dwLen, cipher.size()) << "a failed call changed the length";
      EXPECT_TRUE(std::equal(cipher.begin(), cipher.end(), buffer.begin())) << "a failed call changed the data";
      return {dwError, {}};
    }
    buffer.resize(dwLen);
    return {dwError, buffer};
  }

  // Counts the commands with this instruction byte in the last token's log, starting at sequence
  // number dwSeq. Take dwSeq from NextSeq just before the calls under test, otherwise commands of
  // the set-up are counted too.
  std::size_t CommandsSince(std::uint32_t dwSeq, BYTE byIns) {
    const auto log = s_pServer->GetCommandLog(m_tokens.back().dwIndex, dwSeq)
                         .value_or(std::vector<zimo::sim::SSimCommandRecord>{});
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const auto& r) { return r.byIns == byIns; }));
  }
  // The number the token's next command will get. Passed to CommandsSince, it leaves out what has
  // been logged so far.
  std::uint32_t NextSeq() {
    const auto status = s_pServer->GetTokenStatus(m_tokens.back().dwIndex);
    return status ? status->dwNextSeq : 0;
  }

  // Registers the bytes before any provider call can see them, so the trace scan knows the value
  // from its first use.
  static OBytes Secret(std::size_t n, const char* pszLabel) {
    OBytes bytes = RandomBytes(n);
    RegisterTraceSecret(bytes, pszLabel);
    return bytes;
  }

  // Device and container of the latest OpenToken. MakeKeyPair and TokenPublic use these two
  // whatever context they are given.
  CDeviceHandle* m_pDevice = nullptr;
  std::string m_strContainer;
};

// ---------------------------------------------------------------- RSA

TEST_F(CProviderCipher, RsaEncryptionIsPkcs1LittleEndianBothWaysWithOpenSsl) {
  const HCRYPTPROV hProv = OpenToken(kRsaFamily, "rsa-enc");
  ASSERT_NE(hProv, 0u);
  // Both sizes are generated in the same container and key slot. The record, k and the handle are
  // therefore fetched anew in each pass.
  for (const BYTE byAlg : {ZI_ALG_RSA1024, ZI_ALG_RSA2048}) {
    OBytes record;
    const HCRYPTKEY hKey = MakeKeyPair(hProv, AT_KEYEXCHANGE, byAlg, &record);
    ASSERT_NE(hKey, 0u);
    const ZI_RSA_PUBLIC_KEY key = AsRsaRecord(record);
    // The modulus length in bytes: 128 for RSA-1024, 256 for RSA-2048. An RSA cipher text has
    // exactly this length however short the plain text is.
    const DWORD k = key.ModulusLen;
    const OBytes plain = Secret(16, "RSA plain text");

    const SCipherCall enc = Encrypt(hProv, hKey, TRUE, plain, k);
    ASSERT_EQ(enc.dwError, 0u);
    ASSERT_EQ(enc.data.size(), k);
    // Little-endian: the big-endian block reversed, which the token opens.
    const SCipherCall dec = Decrypt(hProv, hKey, TRUE, enc.data);
    ASSERT_EQ(dec.dwError, 0u);
    EXPECT_EQ(dec.data, plain);

    // OpenSSL's PKCS #1 v1.5 cipher text, reversed, is the provider's too.
    const OBytes ossl = OsslRsaEncrypt(key, plain);
    ASSERT_EQ(ossl.size(), k);
    EXPECT_EQ(Decrypt(hProv, hKey, TRUE, Reversed(ossl)).data, plain);

    // Room and length limits, refused before anything moves.
    EXPECT_EQ(Encrypt(hProv, hKey, TRUE, plain, k - 1).dwError, static_cast<DWORD>(ERROR_MORE_DATA));
    // PKCS #1 v1.5 takes at least 11 bytes of the block: 00 02, eight padding bytes and the 00
    // separator. For RSA-1024 the longest text is 128 - 11 = 117 bytes, so 118 is refused here and
    // 117 passes on the next line.
    EXPECT_EQ(Encrypt(hProv, hKey, TRUE, OBytes(k - 10, 0x41), k).dwError, Err(NTE_BAD_LEN));
    EXPECT_EQ(Encrypt(hProv, hKey, TRUE, OBytes(k - 11, 0x41), k).dwError, 0u);
    // A caller's block that looks ready-made is still only data.
    OBytes looksPadded(k, 0x33);
    looksPadded[0] = 0x00;
    looksPadded[1] = 0x02;
    // The block is k bytes long and so over the k - 11 limit. Accepting it would mean the provider
    // had taken the leading 00 02 for finished padding and skipped its own.
    EXPECT_EQ(Encrypt(hProv, hKey, TRUE, looksPadded, k).dwError, Err(NTE_BAD_LEN));
  }
}

// OpenSSL encrypts hand-built blocks without adding any padding, which gives each case control
// over the bytes the token sees after decryption. The malformed blocks must end in the same
// NTE_BAD_DATA, so the error does not tell a caller which check failed.
TEST_F(CProviderCipher, RsaDecryptionRefusesEveryMalformedBlockWithOneError) {
  const HCRYPTPROV hProv = OpenToken(kRsaFamily, "rsa-bad");
  ASSERT_NE(hProv, 0u);
  OBytes record;
  const HCRYPTKEY hKey = MakeKeyPair(hProv, AT_KEYEXCHANGE, ZI_ALG_RSA1024, &record);
  ASSERT_NE(hKey, 0u);
  const ZI_RSA_PUBLIC_KEY key = AsRsaRecord(record);
  const std::size_t k = key.ModulusLen;

  // 00 02, nPadding non-zero bytes, 00, the rest message.
  const auto Block = [&](BYTE byFirst, BYTE bySecond, std::size_t nPadding, bool bSeparator) {
    // The filler 0x5A is non-zero and serves both as padding and as message, so the only thing
    // that divides them is the separator at 2 + nPadding. With nPadding 8 and k 128 the separator
    // is at index 10 and the message is the 117 bytes from index 11.
    OBytes block(k, 0x5A);
    block[0] = byFirst;
    block[1] = bySecond;
    if (bSeparator) block[2 + nPadding] = 0x00;
    return block;
  };
  struct Case {
    const char* pszName;
    OBytes block;
    bool bAccepted;
  };
  // The accepted cases sit on the two edges. Eight padding bytes are the minimum, and k - 4 of
  // them put the separator at index 126 of 128, leaving a message of one byte. Seven padding bytes
  // put it at index 9, one too early.
  const Case cases[] = {
      {"eight padding bytes", Block(0x00, 0x02, 8, true), true},
      {"long padding, one message byte", Block(0x00, 0x02, k - 4, true), true},
      {"seven padding bytes", Block(0x00, 0x02, 7, true), false},
      {"no separator", Block(0x00, 0x02, 0, false), false},
      {"block type 1", Block(0x00, 0x01, 20, true), false},
      {"block type 0", Block(0x00, 0x00, 20, true), false},
  };
  for (const Case& c : cases) {
    const OBytes cipher = OsslRsaRawEncrypt(key, c.block);
    ASSERT_EQ(cipher.size(), k) << c.pszName;
    const SCipherCall call = Decrypt(hProv, hKey, TRUE, Reversed(cipher));
    if (c.bAccepted) {
      // The search starts at index 2 because byte 0 is itself 00 and would be found first. The
      // expected message is what follows the separator.
      const std::size_t nSeparator = std::find(c.block.begin() + 2, c.block.end(), 0x00) - c.block.begin();
      EXPECT_EQ(call.data, OBytes(c.block.begin() + static_cast<std::ptrdiff_t>(nSeparator + 1), c.block.end()))
          << c.pszName;
    } else {
      EXPECT_EQ(call.dwError, Err(NTE_BAD_DATA)) << c.pszName;
    }
  }

  // Cipher texts not of the modulus length never reach the token.
  const std::uint32_t dwSeq = NextSeq();
  // One byte short, one byte long and far too short. The log count after the loop proves that the
  // length check came before any RSA decryption command.
  for (const std::size_t n : {k - 1, k + 1, std::size_t{1}}) {
    EXPECT_EQ(Decrypt(hProv, hKey, TRUE, OBytes(n, 0x11)).dwError, Err(NTE_BAD_DATA)) << n;
  }
  EXPECT_EQ(CommandsSince(dwSeq, kInsRsaDecrypt), 0u);
}

// ---------------------------------------------------------------- SM2

TEST_F(CProviderCipher, Sm2CipherTextsAreXYC2C3WithoutThePointMarker) {
  const HCRYPTPROV hProv = OpenToken(kSmFamily, "sm2-enc");
  ASSERT_NE(hProv, 0u);
  OBytes xy;
  const HCRYPTKEY hKey = MakeKeyPair(hProv, AT_KEYEXCHANGE, ZI_ALG_SM2, &xy);
  ASSERT_NE(hKey, 0u);
  const OBytes plain = Secret(10, "SM2 plain text");

  // An SM2 cipher text is 96 bytes longer than its plain text: 32 of X, 32 of Y and 32 of C3, with
  // C2 as long as the text. Ten bytes give 106, so room for 105 is one byte short.
  EXPECT_EQ(Encrypt(hProv, hKey, TRUE, plain, 105).dwError, static_cast<DWORD>(ERROR_MORE_DATA));
  const SCipherCall enc = Encrypt(hProv, hKey, TRUE, plain, 106);
  ASSERT_EQ(enc.dwError, 0u);
  ASSERT_EQ(enc.data.size(), 106u);
  EXPECT_EQ(Decrypt(hProv, hKey, TRUE, enc.data).data, plain);

  // OpenSSL's cipher text in CryptoAPI's order opens on the token.
  const OBytes ossl = OsslSm2EncryptCapi(xy, plain);
  ASSERT_EQ(ossl.size(), 106u);
  EXPECT_EQ(Decrypt(hProv, hKey, TRUE, ossl).data, plain);
  // X || Y || C3 || C2 opens too, on a token that asks for the other order.
  ASSERT_TRUE(s_pServer->InjectStatus(m_tokens.back().dwIndex, kInsSm2Decrypt, 0xF001, 1));
  // The last argument puts C3 ahead of C2. The injected status makes the token turn down the order
  // it was sent, and the plain text must still come out.
  EXPECT_EQ(Decrypt(hProv, hKey, TRUE, OsslSm2EncryptCapi(xy, plain, true)).data, plain);

  // C1 and C3 alone hold nothing: refused before any token command.
  const std::uint32_t dwSeq = NextSeq();
  // 96 bytes are X, Y and C3 with an empty C2, the longest input that still carries no text. 64
  // and 1 do not even hold the fixed parts.
  for (const std::size_t n : {std::size_t{96}, std::size_t{64}, std::size_t{1}}) {
    EXPECT_EQ(Decrypt(hProv, hKey, TRUE, OBytes(n, 0x22)).dwError, Err(NTE_BAD_DATA)) << n;
  }
  EXPECT_EQ(CommandsSince(dwSeq, kInsSm2Decrypt), 0u);
}

TEST_F(CProviderCipher, DecryptionOnATokenWithoutAVerifiedPinAsksOnceUnlessSilent) {
  const HCRYPTPROV hProv = OpenToken(kSmFamily, "pin-road");
  ASSERT_NE(hProv, 0u);
  OBytes xy;
  const HCRYPTKEY hKey = MakeKeyPair(hProv, AT_KEYEXCHANGE, ZI_ALG_SM2, &xy);
  ASSERT_NE(hKey, 0u);
  const OBytes plain = Secret(16, "SM2 plain text");
  const OBytes cipher = OsslSm2EncryptCapi(xy, plain);
  // No fallback, no cached PIN, the token's verification reset.
  ClearDefaultDevicePIN();
  // With the fallback gone as well, the next private key operation has no PIN to draw on. The
  // cipher text was prepared before this point, and OpenSSL needs only the public key for that.
  m_pDevice->ClearCachedPIN();

  // A silent context shows nothing and fails.
  const std::string strName = std::string("\\\\.\\") + m_pDevice->GetDeviceName() + "\\" + m_strContainer;
  // A second context on the same container, differing only in CRYPT_SILENT. It needs its own key
  // handle, since a handle belongs to the context it was got from. This part has to run before the
  // dialog is answered, because afterwards the device has a cached PIN.
  const HCRYPTPROV hSilent = Acquire(strName.c_str(), CRYPT_SILENT);
  ASSERT_NE(hSilent, 0u);
  const HCRYPTKEY hSilentKey = OpenKeyPair(hSilent, AT_KEYEXCHANGE);
  ASSERT_NE(hSilentKey, 0u);
  EXPECT_EQ(Decrypt(hSilent, hSilentKey, TRUE, cipher).dwError, Err(NTE_SILENT_CONTEXT));
  EXPECT_TRUE(DialogScript().calls.empty());

  // The PIN dialog answers once; the cached PIN serves the next call.
  RegisterTraceSecretText(kUserPin, "user PIN");
  // Only one answer is queued. The dialog count must stay at 1 through the second decryption,
  // which shows that it used the cached PIN and did not ask again.
  DialogScript().answers.push_back(SDialogAnswer{0, kUserPin, -1, {}});
  EXPECT_EQ(Decrypt(hProv, hKey, TRUE, cipher).data, plain);
  EXPECT_EQ(DialogScript().calls.size(), 1u);
  EXPECT_EQ(Decrypt(hProv, hKey, TRUE, cipher).data, plain);
  EXPECT_EQ(DialogScript().calls.size(), 1u);
}

// ---------------------------------------------------------------- session keys

struct SSessionCipher {
  // One row per cipher, shared by the streaming tests. A null pszEcb marks the stream cipher, and
  // the loops use it to leave out the IV, the padding and the ECB part.
  const char* pszName;
  ALG_ID algId;
  const char* pszCbc;  // OpenSSL's name of the CBC (or stream) cipher
  const char* pszEcb;  // null for the stream cipher
  // Length in bytes with the DES parity bits included. A DES key is 8 bytes, so KP_KEYLEN is
  // expected to give 64 and not 56.
  std::size_t nKey;
};

const SSessionCipher kSessionCiphers[] = {
    {"DES", CALG_DES, "DES-CBC", "DES-ECB", 8},
    {"3DES", CALG_3DES, "DES-EDE3-CBC", "DES-EDE3-ECB", 24},
    {"3DES_112", CALG_3DES_112, "DES-EDE-CBC", "DES-EDE-ECB", 16},
    {"RC4", CALG_RC4, "RC4", nullptr, 16},
};

// Adds the session key path to the fixture: a random key is wrapped by OpenSSL for the token's
// exchange key, packed by SimpleBlob, brought in by Import and run through Stream. The result is
// compared with OsslCipherRun, which is given the same raw key.
class CSessionKeys : public CProviderCipher {
 protected:
  // A SIMPLEBLOB of the key wrapped by OpenSSL under the token key.
  static OBytes SimpleBlob(ALG_ID algId, ALG_ID algWrap, const OBytes& wrapped) {
    // Blob type 1 and version 2, followed by two reserved bytes. With the session algorithm and
    // the wrapping algorithm, four bytes each, the header is 12 bytes long and the wrapped key
    // starts at offset 12.
    OBytes blob{1, 2, 0, 0};
    PutLe32(blob, algId);
    PutLe32(blob, algWrap);
    blob.insert(blob.end(), wrapped.begin(), wrapped.end());
    return blob;
  }
  // hPubKey is the handle of the key that unwraps the blob. The last error is kept only on
  // failure; success is reported as 0 without looking at it.
  static SCipherCall Import(HCRYPTPROV hProv, const OBytes& blob, HCRYPTKEY hPubKey, HCRYPTKEY* phKey) {
    SetLastError(0xDEADBEEF);
    const BOOL bOk = CPCoreImportKey(hProv, blob.data(), static_cast<DWORD>(blob.size()), hPubKey, 0, phKey);
    return {bOk ? 0u : GetLastError(), {}};
  }
  // Streams the text through the key in the given chunk sizes, the last
  // call final.
  static OBytes Stream(HCRYPTPROV hProv, HCRYPTKEY hKey, bool bEncrypt, const OBytes& in,
                       const std::vector<std::size_t>& chunks) {
    OBytes out;
    std::size_t nPos = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const bool bFinal = i + 1 == chunks.size();
      // The last chunk takes whatever is left, and its listed size is not used. With 45 bytes, {5,
      // 16, 0} runs as 5, 16 and 24, and {45} is a single final call.
      const std::size_t n = bFinal ? in.size() - nPos : chunks[i];
      const OBytes part(in.begin() + static_cast<std::ptrdiff_t>(nPos),
                        in.begin() + static_cast<std::ptrdiff_t>(nPos + n));
      nPos += n;
      // Encryption can return more than it was given, because bytes held back from earlier chunks
      // and the padding come on top. After 5 and 16 bytes, 5 are left over; with the last 24 that
      // makes 29, padded to 32, which fits in 24 + 16 = 40.
      const SCipherCall call = bEncrypt ? Encrypt(hProv, hKey, bFinal, part, static_cast<DWORD>(n + 16))
                                        : Decrypt(hProv, hKey, bFinal, part);
      EXPECT_EQ(call.dwError, 0u) << "chunk " << i;
      out.insert(out.end(), call.data.begin(), call.data.end());
    }
    return out;
  }
};

TEST_F(CSessionKeys, UnwrappedByRsaOrSm2AndStreamedLikeOpenSsl) {
  for (const BYTE byFamily : {kRsaFamily, kSmFamily}) {
    const bool bSm2 = byFamily == kSmFamily;
    const HCRYPTPROV hProv = OpenToken(byFamily, bSm2 ? "sess-sm2" : "sess-rsa");
    ASSERT_NE(hProv, 0u);
    OBytes pub;
    const HCRYPTKEY hExchange =
        MakeKeyPair(hProv, AT_KEYEXCHANGE, bSm2 ? ZI_ALG_SM2 : ZI_ALG_RSA2048, &pub);
    ASSERT_NE(hExchange, 0u);
    for (const SSessionCipher& c : kSessionCiphers) {
      SCOPED_TRACE(std::string(c.pszName) + (bSm2 ? " under SM2" : " under RSA"));
      const OBytes key = Secret(c.nKey, "session key");
      // OpenSSL gives the RSA block big-endian, while a SIMPLEBLOB carries it little-endian, hence
      // the reversal. The SM2 helper already returns the parts in CryptoAPI's order.
      const OBytes wrapped =
          bSm2 ? OsslSm2EncryptCapi(pub, key) : Reversed(OsslRsaEncrypt(AsRsaRecord(pub), key));
      ASSERT_FALSE(wrapped.empty());
      HCRYPTKEY hKey = 0;
      ASSERT_EQ(Import(hProv, SimpleBlob(c.algId, bSm2 ? 0xBE00 : 0xA400, wrapped), hExchange, &hKey).dwError, 0u);

      // Eight bytes is the block size of the DES family. RC4 has no IV, so KP_IV is not set for
      // it.
      const OBytes iv = c.pszEcb != nullptr ? RandomBytes(8) : OBytes{};
      if (!iv.empty()) {
        ASSERT_TRUE(CPCoreSetKeyParam(hProv, hKey, KP_IV, iv.data(), 0));
      }
      // 45 is no multiple of 8, so the block ciphers end in a partly filled block: 5 bytes of text
      // and 3 of padding, 48 bytes in all. RC4 gives back 45.
      const OBytes plain = Secret(45, "session plain text");
      const OBytes expected = OsslCipherRun(c.pszCbc, true, key, iv, plain);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(Stream(hProv, hKey, true, plain, {5, 16, 0}), expected);
      // After the final call the next stream starts over from the IV.
      EXPECT_EQ(Stream(hProv, hKey, true, plain, {45}), expected);
      EXPECT_EQ(Stream(hProv, hKey, false, expected, {expected.size()}), plain);
      // A non-final decryption with a block cipher needs whole blocks, hence 8 and 16. RC4 has no
      // blocks, and the odd 3-byte chunk checks that the key stream carries on at the right byte.
      EXPECT_EQ(Stream(hProv, hKey, false, expected, c.pszEcb == nullptr ? std::vector<std::size_t>{8, 3, 0}
                                                                          : std::vector<std::size_t>{8, 16, 0}),
                plain);

      if (c.pszEcb != nullptr) {
        const DWORD dwEcb = CRYPT_MODE_ECB;
        // The mode is changed on the same handle after its streams have ended with a final call.
        // From here the result must not depend on the IV set before.
        ASSERT_TRUE(CPCoreSetKeyParam(hProv, hKey, KP_MODE, reinterpret_cast<const BYTE*>(&dwEcb), 0));
        const OBytes ecb = OsslCipherRun(c.pszEcb, true, key, {}, plain);
        EXPECT_EQ(Stream(hProv, hKey, true, plain, {16, 0}), ecb);
        EXPECT_EQ(Stream(hProv, hKey, false, ecb, {48}), plain);
        EXPECT_EQ(Stream(hProv, hKey, false, ecb, {16, 8, 0}), plain);
      }
      EXPECT_TRUE(CPCoreDestroyKey(hProv, hKey));
    }
  }
}

TEST_F(CSessionKeys, StreamsEndCleanlyAndTheOtherDirectionStartsItsOwn) {
  const HCRYPTPROV hProv = OpenToken(kRsaFamily, "sess-state");
  ASSERT_NE(hProv, 0u);
  OBytes pub;
  const HCRYPTKEY hExchange = MakeKeyPair(hProv, AT_KEYEXCHANGE, ZI_ALG_RSA1024, &pub);
  ASSERT_NE(hExchange, 0u);
  const OBytes key = Secret(8, "DES key");
  HCRYPTKEY hKey = 0;
  ASSERT_EQ(Import(hProv, SimpleBlob(CALG_DES, 0xA400, Reversed(OsslRsaEncrypt(AsRsaRecord(pub), key))), hExchange,
                   &hKey)
                .dwError,
            0u);
  // A fixed IV is enough here. What matters is that each new stream starts from it again, which
  // repeating the same plain text and expecting the same bytes shows.
  const OBytes iv(8, 0x0F);
  ASSERT_TRUE(CPCoreSetKeyParam(hProv, hKey, KP_IV, iv.data(), 0));
  // Sixteen bytes are two full blocks, so the final call adds a whole block of padding and the
  // cipher text is 24 bytes.
  const OBytes plain = Secret(16, "DES plain text");
  const OBytes expected = OsslCipherRun("DES-CBC", true, key, iv, plain);

  // Room: a non-final call needs the input rounded up to blocks; the final
  // one the padding block too, checked before the stream moves.
  EXPECT_EQ(Encrypt(hProv, hKey, FALSE, OBytes(5, 1), 7).dwError, static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(Encrypt(hProv, hKey, TRUE, plain, 16).dwError, static_cast<DWORD>(ERROR_MORE_DATA));
  // Also shows that the two refused calls left nothing behind. Had the 5 bytes of the first one
  // been kept, this text would no longer start on a block boundary and would not match.
  EXPECT_EQ(Encrypt(hProv, hKey, TRUE, plain, 24).data, expected);

  // An encryption left open; a decryption starts its own stream and
  // reads the whole text right; the next encryption starts afresh.
  ASSERT_EQ(Encrypt(hProv, hKey, FALSE, OBytes(plain.begin(), plain.begin() + 8), 8).dwError, 0u);
  // The encryption before it has one block behind it and no final call. If both directions shared
  // one chaining value, the first block here would come out wrong.
  EXPECT_EQ(Decrypt(hProv, hKey, TRUE, expected).data, plain);
  EXPECT_EQ(Encrypt(hProv, hKey, TRUE, plain, 24).data, expected);

  // A final step that fails (bad padding) ends its stream: the next one
  // opens cleanly.
  // Its last plain byte is 0, which no padding ends with (a flipped cipher
  // byte would leave valid padding now and then).
  OBytes badPad(plain.begin(), plain.begin() + 8);
  badPad.insert(badPad.end(), {1, 2, 3, 4, 5, 6, 7, 0});
  // The last argument turns OpenSSL's padding off. The 16 bytes are encrypted as they are, and the
  // wrong final byte reaches the provider's padding check.
  const OBytes garbled = OsslCipherRun("DES-CBC", true, key, iv, badPad, false);
  EXPECT_EQ(Decrypt(hProv, hKey, TRUE, garbled).dwError, Err(NTE_BAD_DATA));
  EXPECT_EQ(Decrypt(hProv, hKey, TRUE, expected).data, plain);

  // Cipher text in part blocks is refused before the stream moves. Every
  // call gives back as much as it took, less only the final padding: the
  // caller's buffer is no longer than the call's input.
  EXPECT_EQ(Decrypt(hProv, hKey, FALSE, OBytes(expected.begin(), expected.begin() + 5)).dwError, Err(NTE_BAD_DATA));
  // 13 bytes make 16 of cipher text: one full block, then 5 bytes of text with 3 of padding.
  const OBytes text13 = Secret(13, "DES plain text");
  const OBytes cipher13 = OsslCipherRun("DES-CBC", true, key, iv, text13);
  // The first block must come back from this call. A stream that held it until the final call
  // would then owe 13 bytes for an input of 8, more than the caller's buffer has room for.
  EXPECT_EQ(Decrypt(hProv, hKey, FALSE, OBytes(cipher13.begin(), cipher13.begin() + 8)).data,
            OBytes(text13.begin(), text13.begin() + 8));
  EXPECT_EQ(Decrypt(hProv, hKey, TRUE, OBytes(cipher13.begin() + 8, cipher13.end())).data,
            OBytes(text13.begin() + 8, text13.end()));
  EXPECT_EQ(Decrypt(hProv, hKey, TRUE, cipher13).data, text13);

  // A new IV starts a new stream from it.
  ASSERT_EQ(Encrypt(hProv, hKey, FALSE, OBytes(plain.begin(), plain.begin() + 8), 8).dwError, 0u);
  ASSERT_TRUE(CPCoreSetKeyParam(hProv, hKey, KP_IV, iv.data(), 0));
  // Without the restart, this text would be chained to the block encrypted two calls earlier and
  // the first 8 bytes would already differ.
  EXPECT_EQ(Encrypt(hProv, hKey, TRUE, plain, 24).data, expected);

  // A mode the ciphers do not know is taken, then refused at use.
  const DWORD dwCfb = CRYPT_MODE_CFB;
  ASSERT_TRUE(CPCoreSetKeyParam(hProv, hKey, KP_MODE, reinterpret_cast<const BYTE*>(&dwCfb), 0));
  EXPECT_EQ(Encrypt(hProv, hKey, TRUE, plain, 24).dwError, Err(NTE_BAD_ALGID));

  // RC4 rounds nothing; the buffer needs the input's length only.
  const OBytes rc4Key = Secret(16, "RC4 key");
  HCRYPTKEY hRc4 = 0;
  ASSERT_EQ(Import(hProv, SimpleBlob(CALG_RC4, 0xA400, Reversed(OsslRsaEncrypt(AsRsaRecord(pub), rc4Key))),
                   hExchange, &hRc4)
                .dwError,
            0u);
  EXPECT_EQ(Encrypt(hProv, hRc4, TRUE, OBytes(5, 7), 4).dwError, static_cast<DWORD>(ERROR_MORE_DATA));
  // The refused call before must not have advanced the key stream, since these bytes match RC4
  // from its start. All 5 come out although the call is not final.
  EXPECT_EQ(Encrypt(hProv, hRc4, FALSE, OBytes(5, 7), 5).data, OsslCipherRun("RC4", true, rc4Key, {}, OBytes(5, 7)));
}

// Each blob departs from a good one in one respect, so the code it gets belongs to that respect.
// Damaged or contradictory blobs give NTE_BAD_DATA; blob types and algorithms the import does not
// handle give NTE_NOT_SUPPORTED.
TEST_F(CSessionKeys, SimpleBlobsThatHoldNoUsableKeyAreRefused) {
  const HCRYPTPROV hProv = OpenToken(kRsaFamily, "sess-bad");
  ASSERT_NE(hProv, 0u);
  OBytes pub;
  const HCRYPTKEY hExchange = MakeKeyPair(hProv, AT_KEYEXCHANGE, ZI_ALG_RSA1024, &pub);
  ASSERT_NE(hExchange, 0u);
  const ZI_RSA_PUBLIC_KEY rsa = AsRsaRecord(pub);
  const OBytes desKey = Secret(8, "DES key");
  const OBytes wrappedDes = Reversed(OsslRsaEncrypt(rsa, desKey));
  OBytes badVersion = SimpleBlob(CALG_DES, 0xA400, wrappedDes);
  // Byte 1 of the blob is its version; the good blobs carry 2.
  badVersion[1] = 3;
  struct Case {
    const char* pszName;
    OBytes blob;
    HRESULT hr;
  };
  // The OBytes(n, 9) keys are wrapped correctly, so RSA opens them and only the length can be
  // wrong for the named algorithm. The eight-byte blob stops right after the session algorithm,
  // and the twelve-byte one has a full header with no wrapped key behind it.
  const Case cases[] = {
      {"twelve bytes", SimpleBlob(CALG_DES, 0xA400, {}), NTE_BAD_DATA},
      {"eight bytes", OBytes{1, 2, 0, 0, 1, 0x66, 0, 0}, NTE_BAD_DATA},
      {"wrapped by a signature algorithm", SimpleBlob(CALG_DES, 0x2400, wrappedDes), NTE_BAD_DATA},
      {"wrapped by a session algorithm", SimpleBlob(CALG_DES, CALG_RC4, wrappedDes), NTE_BAD_DATA},
      {"wrapped by SM2, unwrapped by RSA", SimpleBlob(CALG_DES, 0xBE00, wrappedDes), NTE_BAD_DATA},
      {"version 3", badVersion, NTE_BAD_DATA},
      {"wrapped block one byte short", SimpleBlob(CALG_DES, 0xA400, OBytes(wrappedDes.begin() + 1, wrappedDes.end())),
       NTE_BAD_DATA},
      {"a 3DES key of 8 bytes", SimpleBlob(CALG_3DES, 0xA400, wrappedDes), NTE_BAD_DATA},
      {"a DES key of 4 bytes", SimpleBlob(CALG_DES, 0xA400, Reversed(OsslRsaEncrypt(rsa, OBytes(4, 9)))), NTE_BAD_DATA},
      {"a DES key of 24 bytes", SimpleBlob(CALG_DES, 0xA400, Reversed(OsslRsaEncrypt(rsa, OBytes(24, 9)))),
       NTE_BAD_DATA},
      {"a two-key 3DES key of 24 bytes",
       SimpleBlob(CALG_3DES_112, 0xA400, Reversed(OsslRsaEncrypt(rsa, OBytes(24, 9)))), NTE_BAD_DATA},
      {"an RC4 key of 24 bytes", SimpleBlob(CALG_RC4, 0xA400, Reversed(OsslRsaEncrypt(rsa, OBytes(24, 9)))),
       NTE_BAD_DATA},
      {"a 3DES key of 16 bytes", SimpleBlob(CALG_3DES, 0xA400, Reversed(OsslRsaEncrypt(rsa, OBytes(16, 9)))),
       NTE_BAD_DATA},
      {"AES-128", SimpleBlob(0x660E, 0xA400, Reversed(OsslRsaEncrypt(rsa, OBytes(16, 9)))), NTE_NOT_SUPPORTED},
      {"a key pair's algorithm", SimpleBlob(CALG_RSA_KEYX, 0xA400, wrappedDes), NTE_NOT_SUPPORTED},
      {"unknown blob type", OBytes{9, 2, 0, 0, 1, 0x66, 0, 0, 0, 0xA4, 0, 0, 1}, NTE_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    HCRYPTKEY hKey = 0;
    EXPECT_EQ(Import(hProv, c.blob, hExchange, &hKey).dwError, Err(c.hr)) << c.pszName;
    // A refused import must leave the caller's handle at 0, so that nobody goes on to use or
    // destroy a key that was never made.
    EXPECT_EQ(hKey, 0u) << c.pszName;
  }
  // A session key unwraps nothing.
  HCRYPTKEY hDes = 0;
  // The same blob that fails below imports here under the exchange key. The later NTE_BAD_KEY is
  // therefore about the unwrapping handle and not about the blob.
  ASSERT_EQ(Import(hProv, SimpleBlob(CALG_DES, 0xA400, wrappedDes), hExchange, &hDes).dwError, 0u);
  HCRYPTKEY hKey = 0;
  EXPECT_EQ(Import(hProv, SimpleBlob(CALG_DES, 0xA400, wrappedDes), hDes, &hKey).dwError, Err(NTE_BAD_KEY));
}

TEST_F(CSessionKeys, ASessionKeyKeepsTheCipherOfItsBytes) {
  const HCRYPTPROV hProv = OpenToken(kRsaFamily, "sess-algid");
  ASSERT_NE(hProv, 0u);
  OBytes pub;
  const HCRYPTKEY hExchange = MakeKeyPair(hProv, AT_KEYEXCHANGE, ZI_ALG_RSA1024, &pub);
  ASSERT_NE(hExchange, 0u);
  const OBytes key = Secret(8, "DES key");
  HCRYPTKEY hKey = 0;
  ASSERT_EQ(Import(hProv, SimpleBlob(CALG_DES, 0xA400, Reversed(OsslRsaEncrypt(AsRsaRecord(pub), key))), hExchange,
                   &hKey)
                .dwError,
            0u);
  // Eight key bytes are no triple-DES key or RC4 key of 16, and the same
  // algorithm again changes nothing either: KP_ALGID moves no session key.
  for (const ALG_ID algId : {CALG_3DES, CALG_3DES_112, CALG_RC4, CALG_DES}) {
    EXPECT_EQ(Call([&] { return CPCoreSetKeyParam(hProv, hKey, KP_ALGID, reinterpret_cast<const BYTE*>(&algId), 0); })
                  .dwError,
              Err(NTE_BAD_TYPE))
        << algId;
  }
  // Read back after the four refused changes to show that the handle still reports DES. The
  // encryption that follows checks that it also still works as DES.
  DWORD dwAlg = 0;
  DWORD cb = sizeof(dwAlg);
  ASSERT_TRUE(CPCoreGetKeyParam(hProv, hKey, KP_ALGID, reinterpret_cast<BYTE*>(&dwAlg), &cb, 0));
  EXPECT_EQ(dwAlg, static_cast<DWORD>(CALG_DES));
  // Eight bytes fill one block exactly, so padding adds a second and the room of 16 is just
  // enough.
  EXPECT_EQ(Encrypt(hProv, hKey, TRUE, OBytes(8, 1), 16).data, OsslCipherRun("DES-CBC", true, key, {}, OBytes(8, 1)));
}

TEST_F(CSessionKeys, GeneratedSessionKeysAreRandomKeysOfTheirCipher) {
  const HCRYPTPROV hProv = OpenToken(kSmFamily, "sess-gen");
  ASSERT_NE(hProv, 0u);
  // The keys are made by the container object itself, not by an import. The test registers each
  // new handle so that the CPCore calls can be given it.
  auto* pContainer = reinterpret_cast<CKeyContainer*>(hProv);
  const OBytes plain = Secret(21, "session plain text");
  for (const SSessionCipher& c : kSessionCiphers) {
    CKeyHandle* pKey = nullptr;
    ASSERT_EQ(pContainer->GenerateSymmetricKey(c.algId, &pKey), S_OK) << c.pszName;
    ASSERT_TRUE(g_KeyRegistry.Add(pKey));
    const auto hKey = reinterpret_cast<HCRYPTKEY>(pKey);
    DWORD dwBits = 0;
    DWORD cb = sizeof(dwBits);
    ASSERT_TRUE(CPCoreGetKeyParam(hProv, hKey, KP_KEYLEN, reinterpret_cast<BYTE*>(&dwBits), &cb, 0));
    EXPECT_EQ(dwBits, c.nKey * 8) << c.pszName;
    // The key is random and the test never sees its bytes, so OpenSSL has nothing to compare with.
    // The test checks the length, that the text changed, and that decryption brings it back. 21
    // bytes become 24 with padding, or stay 21 under RC4.
    const OBytes cipher = Encrypt(hProv, hKey, TRUE, plain, 32).data;
    EXPECT_EQ(cipher.size(), c.pszEcb != nullptr ? 24u : 21u) << c.pszName;
    EXPECT_NE(OBytes(cipher.begin(), cipher.begin() + 21), plain) << c.pszName;
    EXPECT_EQ(Decrypt(hProv, hKey, TRUE, cipher).data, plain) << c.pszName;
  }
  CKeyHandle* pKey = nullptr;
  // The algorithm the SIMPLEBLOB test calls AES-128 is turned down here with the same code, and
  // the out pointer stays null.
  EXPECT_EQ(pContainer->GenerateSymmetricKey(0x660E, &pKey), NTE_NOT_SUPPORTED);
  EXPECT_EQ(pKey, nullptr);
}

// A context without a token (CRYPT_VERIFYCONTEXT) streams its session keys
// through the same host ciphers as a token's context: OpenSSL's bytes in
// both directions and both modes, and a last block whose padding is wrong
// is bad data, never a short buffer.
TEST_F(CSessionKeys, AContextWithoutATokenStreamsLikeOpenSsl) {
  const HCRYPTPROV hProv = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(hProv, 0u);
  const OBytes plain = Secret(45, "session plain text");
  for (const SSessionCipher& c : kSessionCiphers) {
    SCOPED_TRACE(c.pszName);
    const OBytes key = Secret(c.nKey, "session key");
    // Without a token there is no exchange key to unwrap a blob with, so the raw key bytes go
    // straight into a CKeyHandle bound to this context.
    CSecureBuffer keyData(key.size());
    std::copy(key.begin(), key.end(), keyData.data());
    auto* pKey = new CKeyHandle(reinterpret_cast<CKeyContainer*>(hProv), c.algId, std::move(keyData));
    ASSERT_TRUE(g_KeyRegistry.Add(pKey));
    const auto hKey = reinterpret_cast<HCRYPTKEY>(pKey);
    const OBytes iv = c.pszEcb != nullptr ? RandomBytes(8) : OBytes{};
    if (!iv.empty()) {
      ASSERT_TRUE(CPCoreSetKeyParam(hProv, hKey, KP_IV, iv.data(), 0));
    }
    const OBytes expected = OsslCipherRun(c.pszCbc, true, key, iv, plain);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Stream(hProv, hKey, true, plain, {5, 16, 0}), expected);
    // The chunks suit both kinds of cipher: 8, 16 and 24 of the 48 bytes for the block ciphers, 8,
    // 16 and 21 of the 45 for RC4.
    EXPECT_EQ(Stream(hProv, hKey, false, expected, {8, 16, 0}), plain);
    // RC4 has neither padding nor modes, so the rest of the loop does not apply. Its key is
    // destroyed here because continue passes over the call at the end of the loop.
    if (c.pszEcb == nullptr) {
      EXPECT_TRUE(CPCoreDestroyKey(hProv, hKey));
      continue;
    }
    // Its last plain byte is 0, which no padding ends with.
    OBytes badPad = plain;
    // Cut to two whole blocks so that OpenSSL can encrypt it with padding turned off. In the
    // provider, the zero then stands where the padding length is read.
    badPad.resize(16);
    badPad.back() = 0;
    EXPECT_EQ(Decrypt(hProv, hKey, TRUE, OsslCipherRun(c.pszCbc, true, key, iv, badPad, false)).dwError,
              Err(NTE_BAD_DATA));
    // The failed decryption above was a final call and ended its stream, so the mode changes
    // between streams and not in the middle of one.
    const DWORD dwEcb = CRYPT_MODE_ECB;
    ASSERT_TRUE(CPCoreSetKeyParam(hProv, hKey, KP_MODE, reinterpret_cast<const BYTE*>(&dwEcb), 0));
    const OBytes ecb = OsslCipherRun(c.pszEcb, true, key, {}, plain);
    EXPECT_EQ(Stream(hProv, hKey, true, plain, {16, 0}), ecb);
    EXPECT_EQ(Stream(hProv, hKey, false, ecb, {16, 8, 0}), plain);
    // The bad padding is tried again in ECB, because the padding check must hold in both modes and
    // not only when blocks are chained.
    EXPECT_EQ(Decrypt(hProv, hKey, TRUE, OsslCipherRun(c.pszEcb, true, key, {}, badPad, false)).dwError,
              Err(NTE_BAD_DATA));
    EXPECT_TRUE(CPCoreDestroyKey(hProv, hKey));
  }
  // The loop has destroyed its keys by now, so the context is released with no session key of this
  // test left on it.
  EXPECT_TRUE(CPCoreReleaseContext(hProv, 0));
}

// ---------------------------------------------------------------- key pairs imported

constexpr BYTE kInsImportSm2 = 0x72;

// Fixture for importing key pairs, either as a plain RSA blob or as an envelope encrypted to the
// container's exchange key. The tests prove an import by reading the public key back from the
// token and by exchanging cipher texts with OpenSSL, which holds the same private key.
class CPrivateKeys : public CProviderCipher {
 protected:
  // dwLen lets a test claim fewer bytes than the blob holds, to check what the provider does at
  // the cut; 0 means the whole blob. No unwrapping key is passed, so for an envelope the provider
  // has to find the exchange key itself.
  static SCipherCall Import(HCRYPTPROV hProv, const OBytes& blob, HCRYPTKEY* phKey, DWORD dwLen = 0) {
    SetLastError(0xDEADBEEF);
    const BOOL bOk = CPCoreImportKey(hProv, blob.data(), dwLen != 0 ? dwLen : static_cast<DWORD>(blob.size()), 0, 0,
                                     phKey);
    return {bOk ? 0u : GetLastError(), {}};
  }
  // The blob carries the envelope's address, not its bytes, so the envelope must stay alive and
  // unmoved until the import has read it. In the RSA form the length in bits is at offset 16 and
  // the address at 24, 32 bytes in all. The SM2 form has no dwBits and no filler, and ends at 24.
  static OBytes EnvelopeBlob(ALG_ID algId, DWORD dwBits, const OBytes& envelope) {
    OBytes blob{7, 2, 1, 0};
    PutLe32(blob, algId);
    PutLe32(blob, 0);
    if (algId == CALG_RSA_KEYX) {
      PutLe32(blob, dwBits);
      PutLe32(blob, static_cast<std::uint32_t>(envelope.size() * 8));
      PutLe32(blob, 0);
    } else {
      PutLe32(blob, static_cast<std::uint32_t>(envelope.size() * 8));
    }
    PutLe64(blob, reinterpret_cast<std::uintptr_t>(envelope.data()));
    return blob;
  }
  // The RSA-2048 envelope of OpenSSL's key for the container's exchange key:
  // the token's key block under a two-key triple-DES key (the RSA family's
  // wrapping cipher), that key encrypted to the exchange key.
  static OBytes RsaEnvelope(EVP_PKEY* pkey, const ZI_RSA_PUBLIC_KEY& wrapKey, int nElements = 5) {
    OBytes block = Concat({OsslRsaPart(pkey, OSSL_PKEY_PARAM_RSA_N, 256), OsslRsaPart(pkey, OSSL_PKEY_PARAM_RSA_D, 256),
                           OsslRsaPart(pkey, OSSL_PKEY_PARAM_RSA_E, 4)});
    // Modulus, private exponent and public exponent take 256 + 256 + 4 = 516 bytes, and zeros fill
    // the block up to 768. The private exponent is therefore bytes 256 to 511, the range
    // registered on the next line.
    block.resize(768, 0);
    RegisterTraceSecret(OBytes(block.begin() + 256, block.begin() + 512), "imported RSA private exponent");
    const OBytes symKey = Secret(16, "envelope key");
    // 768 is a multiple of 8, so the block is encrypted without padding and keeps its length.
    const OBytes encrypted = OsslCipherRun("DES-EDE-ECB", true, symKey, {}, block, false);
    const OBytes wrapped = OsslRsaEncrypt(wrapKey, symKey);
    OBytes content;
    for (int i = 0; i < nElements; ++i) {
      // Elements 0 to 2 are small integers, element 3 is the wrapped key and element 4 the
      // encrypted key block, both as octet strings. A count of 4 leaves the key block out and 6
      // adds one integer more, which gives the malformed envelopes their shape.
      const OBytes element = i == 3 ? DerElement(0x04, wrapped)
                             : i == 4 ? DerElement(0x04, encrypted)
                                      : DerElement(0x02, {static_cast<BYTE>(i + 1)});
      content.insert(content.end(), element.begin(), element.end());
    }
    return DerElement(0x30, content);
  }
  // The token's public key is OpenSSL's: the import reached the token.
  void ExpectTokenHolds(EVP_PKEY* pkey, std::size_t k) {
    // Compares only the k modulus bytes in use and four exponent bytes. The length is asserted
    // first, so a key of another size is reported as such and not as a difference in the bytes.
    const ZI_RSA_PUBLIC_KEY token = AsRsaRecord(TokenPublic(AT_KEYEXCHANGE));
    const ZI_RSA_PUBLIC_KEY ossl = OsslRsaPublicRecord(pkey);
    ASSERT_EQ(token.ModulusLen, k);
    EXPECT_TRUE(std::equal(ossl.Modulus, ossl.Modulus + k, token.Modulus));
    EXPECT_TRUE(std::equal(ossl.PublicExponent, ossl.PublicExponent + 4, token.PublicExponent));
  }
};

TEST_F(CPrivateKeys, PlainRsa1024KeyKeepsItsOwnExponentAndDecryptsOpenSslText) {
  const HCRYPTPROV hProv = OpenToken(kRsaFamily, "imp-plain");
  ASSERT_NE(hProv, 0u);
  ASSERT_NE(MakeKeyPair(hProv, AT_KEYEXCHANGE, ZI_ALG_RSA1024), 0u);
  // Exponent 3 instead of the usual 65537, so that an import which put in a fixed exponent would
  // be noticed when the token's key is compared.
  EVP_PKEY* pkey = OsslRsaGenerate(1024, 3);
  ASSERT_NE(pkey, nullptr);
  const OBytes blob = PlainRsaPrivateKeyBlob(pkey);
  // The blob starts with an 8-byte header and 12 bytes of RSA fields, then the 128-byte modulus.
  // What follows offset 148 is private and is registered with the trace scan before the import
  // sees it.
  RegisterTraceSecret(OBytes(blob.begin() + 20 + 128, blob.end()), "imported RSA private parts");
  RegisterTraceSecret(OsslRsaPart(pkey, OSSL_PKEY_PARAM_RSA_D, 128), "imported RSA private exponent");
  HCRYPTKEY hKey = 0;
  ASSERT_EQ(Import(hProv, blob, &hKey).dwError, 0u);
  ExpectTokenHolds(pkey, 128);
  DWORD dwAlg = 0, cb = sizeof(dwAlg);
  ASSERT_TRUE(CPCoreGetKeyParam(hProv, hKey, KP_ALGID, reinterpret_cast<BYTE*>(&dwAlg), &cb, 0));
  EXPECT_EQ(dwAlg, static_cast<DWORD>(CALG_RSA_KEYX));

  const OBytes plain = Secret(20, "RSA plain text");
  // This direction checks the public half, as OpenSSL opens the text with its own private key. The
  // next line checks the private half, which now exists on the token.
  EXPECT_EQ(OsslRsaDecrypt(pkey, Reversed(Encrypt(hProv, hKey, TRUE, plain, 128).data)), plain);
  EXPECT_EQ(Decrypt(hProv, hKey, TRUE, Reversed(OsslRsaEncrypt(OsslRsaPublicRecord(pkey), plain))).data, plain);
  EVP_PKEY_free(pkey);
}

TEST_F(CPrivateKeys, EnvelopedRsa2048KeyOpensOnTheToken) {
  const HCRYPTPROV hProv = OpenToken(kRsaFamily, "imp-env");
  ASSERT_NE(hProv, 0u);
  OBytes record;
  // This pair serves only to wrap the envelope. The import puts OpenSSL's key in its place as the
  // exchange key, and ExpectTokenHolds then finds the new modulus in the same slot.
  ASSERT_NE(MakeKeyPair(hProv, AT_KEYEXCHANGE, ZI_ALG_RSA2048, &record), 0u);
  EVP_PKEY* pkey = OsslRsaGenerate(2048);
  ASSERT_NE(pkey, nullptr);
  const OBytes envelope = RsaEnvelope(pkey, AsRsaRecord(record));
  HCRYPTKEY hKey = 0;
  ASSERT_EQ(Import(hProv, EnvelopeBlob(CALG_RSA_KEYX, 2048, envelope), &hKey).dwError, 0u);
  ExpectTokenHolds(pkey, 256);
  const OBytes plain = Secret(32, "RSA plain text");
  EXPECT_EQ(OsslRsaDecrypt(pkey, Reversed(Encrypt(hProv, hKey, TRUE, plain, 256).data)), plain);
  EXPECT_EQ(Decrypt(hProv, hKey, TRUE, Reversed(OsslRsaEncrypt(OsslRsaPublicRecord(pkey), plain))).data, plain);
  EVP_PKEY_free(pkey);
}

TEST_F(CPrivateKeys, Sm2EnvelopeInTheOtherPartOrderIsRetriedOnce) {
  const HCRYPTPROV hProv = OpenToken(kSmFamily, "imp-sm2");
  ASSERT_NE(hProv, 0u);
  struct Case {
    bool bC3First;
    std::size_t nImports;  // commands the import sends
  };
  // A new wrapping pair is made in each pass because a successful import replaces the exchange
  // key. An envelope for the old pair could not be opened in the second pass.
  for (const Case c : {Case{false, 1}, Case{true, 2}}) {
    OBytes wrapXY;
    ASSERT_NE(MakeKeyPair(hProv, AT_KEYEXCHANGE, ZI_ALG_SM2, &wrapXY), 0u);
    OBytes xy, d;
    ASSERT_TRUE(OsslSm2Generate(&xy, &d));
    RegisterTraceSecret(d, "imported SM2 private key");
    // The envelope holds X, Y and the private key d, 64 + 32 = 96 bytes, and is 192 bytes long
    // once encrypted.
    const OBytes envelope = OsslSm2EncryptCapi(wrapXY, Concat({xy, d}), c.bC3First);
    const std::uint32_t dwSeq = NextSeq();
    HCRYPTKEY hKey = 0;
    ASSERT_EQ(Import(hProv, EnvelopeBlob(0xBE00, 256, envelope), &hKey).dwError, 0u) << c.bC3First;
    // One command when C2 comes first. With C3 first the token refuses the first try, and the
    // provider swaps the parts and sends a second.
    EXPECT_EQ(CommandsSince(dwSeq, kInsImportSm2), c.nImports) << c.bC3First;
    EXPECT_EQ(TokenPublic(AT_KEYEXCHANGE), xy);
    EVP_PKEY* pkey = OsslSm2Key(xy.data(), d.data());
    const OBytes plain = Secret(12, "SM2 plain text");
    EXPECT_EQ(OsslSm2DecryptCapi(pkey, Encrypt(hProv, hKey, TRUE, plain, 12 + 96).data), plain);
    EVP_PKEY_free(pkey);
  }
  // An envelope that opens in neither order fails with the token's answer
  // after the one retry.
  OBytes wrapXY = TokenPublic(AT_KEYEXCHANGE);
  OBytes envelope = OsslSm2EncryptCapi(wrapXY, RandomBytes(96));
  // Offset 70 lies behind the 64 bytes of X and Y, in C2 as this envelope is laid out. With the
  // parts swapped the hash check fails as well, so the token refuses both tries.
  envelope[70] ^= 0x01;
  const std::uint32_t dwSeq = NextSeq();
  HCRYPTKEY hKey = 0;
  // The token's status word reaches the caller as the provider's code.
  EXPECT_EQ(Import(hProv, EnvelopeBlob(0xBE00, 256, envelope), &hKey).dwError, Err(NTE_BAD_DATA));
  // Exactly two commands: the retry is made once and does not go round again when it fails too.
  EXPECT_EQ(CommandsSince(dwSeq, kInsImportSm2), 2u);
}

TEST_F(CPrivateKeys, BlobsThatDoNotHoldTheirFormAreRefusedBeforeTheToken) {
  const HCRYPTPROV hProv = OpenToken(kRsaFamily, "imp-bad");
  ASSERT_NE(hProv, 0u);
  OBytes record;
  ASSERT_NE(MakeKeyPair(hProv, AT_KEYEXCHANGE, ZI_ALG_RSA2048, &record), 0u);
  EVP_PKEY* pkey1024 = OsslRsaGenerate(1024);
  EVP_PKEY* pkey2048 = OsslRsaGenerate(2048);
  ASSERT_NE(pkey1024, nullptr);
  ASSERT_NE(pkey2048, nullptr);
  const OBytes plain = PlainRsaPrivateKeyBlob(pkey1024);
  const OBytes env5 = RsaEnvelope(pkey2048, AsRsaRecord(record));
  const OBytes env4 = RsaEnvelope(pkey2048, AsRsaRecord(record), 4);
  const OBytes env6 = RsaEnvelope(pkey2048, AsRsaRecord(record), 6);
  OBytes plain2048 = PlainRsaPrivateKeyBlob(pkey2048);
  OBytes enveloped1024 = plain;
  // Byte 2 of the blob marks an envelope, as in EnvelopeBlob. Setting it turns a plain RSA-1024
  // blob into one that claims to be enveloped.
  enveloped1024[2] = 1;
  OBytes badVersion = plain;
  badVersion[1] = 1;
  OBytes signatureAlg = plain;
  // The algorithm is stored little-endian from offset 4, so byte 5 is its second byte. Changing it
  // from 0xA4 to 0x24 turns 0xA400 into 0x2400, the RSA signature algorithm.
  signatureAlg[5] = 0x24;
  // The address field holds a bogus address: a blob too short to hold the
  // whole field must never be followed there.
  OBytes cutAddress = EnvelopeBlob(CALG_RSA_KEYX, 2048, env5);
  for (int i = 24; i < 32; ++i) cutAddress[i] = 0x10;
  OBytes emptyEnvelope = EnvelopeBlob(CALG_RSA_KEYX, 2048, env5);
  // Bytes 16 to 19 are the envelope's length in bits. With a length of 0 and a bogus address, the
  // import must refuse on the length alone and never read from the address.
  for (int i = 16; i < 20; ++i) emptyEnvelope[i] = 0;
  for (int i = 24; i < 32; ++i) emptyEnvelope[i] = 0x10;
  struct Case {
    const char* pszName;
    OBytes blob;
    DWORD dwLen;
    HRESULT hr;
  };
  // The third column is the length passed to the import, with 0 for the whole blob. 31 cuts the
  // last byte off the address field of a 32-byte blob, so any address read from it would be
  // incomplete.
  const Case cases[] = {
      {"plain RSA one byte short", plain, static_cast<DWORD>(plain.size() - 1), NTE_BAD_DATA},
      {"plain RSA header only", plain, 8, NTE_BAD_DATA},
      // A whole plain RSA-2048 blob imports (the PFX road); one cut short
      // never reaches the token.
      {"plain RSA-2048 one byte short", plain2048, static_cast<DWORD>(plain2048.size() - 1), NTE_BAD_DATA},
      {"enveloped RSA-1024", enveloped1024, 0, NTE_BAD_DATA},
      {"version 1", badVersion, 0, NTE_BAD_DATA},
      {"signature algorithm", signatureAlg, 0, NTE_BAD_DATA},
      {"an SM2 blob into an RSA container", EnvelopeBlob(0xBE00, 256, OBytes(128, 1)), 0, NTE_BAD_DATA},
      {"envelope of four elements", EnvelopeBlob(CALG_RSA_KEYX, 2048, env4), 0, NTE_BAD_DATA},
      {"envelope of six elements", EnvelopeBlob(CALG_RSA_KEYX, 2048, env6), 0, NTE_BAD_DATA},
      {"address field cut short", cutAddress, 31, NTE_BAD_DATA},
      {"no envelope", emptyEnvelope, 0, NTE_BAD_DATA},
  };
  // Taken after the wrapping pair was generated, so the count after the loop covers the refused
  // imports alone.
  const std::uint32_t dwSeq = NextSeq();
  for (const Case& c : cases) {
    HCRYPTKEY hKey = 0;
    EXPECT_EQ(Import(hProv, c.blob, &hKey, c.dwLen).dwError, Err(c.hr)) << c.pszName;
    EXPECT_EQ(hKey, 0u) << c.pszName;
  }
  EXPECT_EQ(CommandsSince(dwSeq, 0x56), 0u) << "an RSA key reached the token";
  EVP_PKEY_free(pkey1024);
  EVP_PKEY_free(pkey2048);
}

// A PFX import brings a plain key into a new container: it becomes the
// exchange key. An envelope is wrapped for an exchange key already there.
TEST_F(CPrivateKeys, APlainKeyBecomesTheExchangeKeyOfAnEmptyContainer) {
  const HCRYPTPROV hProv = OpenToken(kRsaFamily, "imp-none");
  ASSERT_NE(hProv, 0u);
  EVP_PKEY* pkey = OsslRsaGenerate(1024);
  ASSERT_NE(pkey, nullptr);
  HCRYPTKEY hKey = 0;
  // No MakeKeyPair has run, so the container is empty at this point and the slot that
  // ExpectTokenHolds reads can only have been filled by this import.
  ASSERT_EQ(Import(hProv, PlainRsaPrivateKeyBlob(pkey), &hKey).dwError, 0u);
  ExpectTokenHolds(pkey, 128);
  const OBytes plain = Secret(20, "RSA plain text");
  EXPECT_EQ(Decrypt(hProv, hKey, TRUE, Reversed(OsslRsaEncrypt(OsslRsaPublicRecord(pkey), plain))).data, plain);
  EVP_PKEY_free(pkey);

  const HCRYPTPROV hEmpty = OpenToken(kSmFamily, "imp-none-env");
  ASSERT_NE(hEmpty, 0u);
  HCRYPTKEY hEnveloped = 0;
  // 192 bytes is the length of a real SM2 envelope: 96 for X, Y and d, and 96 that encryption
  // adds. The size gives no reason to refuse it, which leaves the missing exchange key.
  EXPECT_EQ(Import(hEmpty, EnvelopeBlob(0xBE00, 256, RandomBytes(96 + 96)), &hEnveloped).dwError, Err(NTE_NO_KEY));
  EXPECT_EQ(hEnveloped, 0u);
}

// ---------------------------------------------------------------- a token that goes

TEST_F(CSessionKeys, ATokenRemovedMidContextFailsTheCiphersButNotTheirRelease) {
  const HCRYPTPROV hProv = OpenToken(kRsaFamily, "sess-gone");
  ASSERT_NE(hProv, 0u);
  OBytes pub;
  const HCRYPTKEY hExchange = MakeKeyPair(hProv, AT_KEYEXCHANGE, ZI_ALG_RSA1024, &pub);
  ASSERT_NE(hExchange, 0u);
  const OBytes key = Secret(8, "DES key");
  HCRYPTKEY hDes = 0;
  ASSERT_EQ(Import(hProv, SimpleBlob(CALG_DES, 0xA400, Reversed(OsslRsaEncrypt(AsRsaRecord(pub), key))), hExchange,
                   &hDes)
                .dwError,
            0u);
  // A stream left open when the token goes.
  ASSERT_EQ(Encrypt(hProv, hDes, FALSE, OBytes(8, 1), 8).dwError, 0u);
  // Made while the token is still present, so that the later decryption gets a well-formed block
  // and fails only because the token is gone.
  const OBytes cipher = Encrypt(hProv, hExchange, TRUE, OBytes(8, 2), 128).data;
  ASSERT_EQ(cipher.size(), 128u);

  // The simulated token goes first, then the device list is told. The DES key must fail after that
  // too, although its bytes were unwrapped earlier and a stream is open on it.
  ASSERT_TRUE(s_pServer->RemoveToken(m_tokens.back().dwIndex));
  ASSERT_EQ(CDeviceHandle::RemoveDevice(m_pDevice->GetDeviceName()), S_OK);
  // The token's own answer for a card that left, not a caller's mistake.
  EXPECT_EQ(Encrypt(hProv, hDes, TRUE, OBytes(8, 1), 16).dwError, Err(SCARD_W_REMOVED_CARD));
  EXPECT_EQ(Encrypt(hProv, hExchange, TRUE, OBytes(8, 2), 128).dwError, Err(SCARD_W_REMOVED_CARD));
  EXPECT_EQ(Decrypt(hProv, hExchange, TRUE, cipher).dwError, Err(SCARD_W_REMOVED_CARD));
  // Release has to work without the token, even for the key whose stream never got its final call.
  // The keys go before the context they belong to.
  EXPECT_TRUE(CPCoreDestroyKey(hProv, hDes));
  EXPECT_TRUE(CPCoreDestroyKey(hProv, hExchange));
  EXPECT_TRUE(CPCoreReleaseContext(hProv, 0));
}

}  // namespace
}  // namespace zimo::test
