// The device object's containers, keys, certificates and cryptographic
// operations against simulated tokens: the road of a signature from an
// empty token to a signature OpenSSL accepts (the PIN asked for by the token
// in the middle of it), random blocks, the hash/key match, the SM2 cipher
// text retry in the other part order, certificate imports and the caches,
// symmetric SM4 against OpenSSL, secrets kept out of the trace, and missing
// arguments that never reach the token.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zimo/test/OsslOracle.h>
#include <zimo/test/TraceSecrets.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "DeviceHandleBed.h"

namespace zimo::test {
namespace {

using Bytes = std::vector<BYTE>;

constexpr char kDocument[] = "The tenant agrees to the lease of the flat on the second floor.";
constexpr BYTE kSm2Family = 19;
constexpr BYTE kRsaFamily = 3;
// INS of the simulated token's commands counted here.
constexpr std::uint16_t kInsRandom = 0x50;
constexpr std::uint16_t kInsSm2Decrypt = 0x75;

// The device library's result for the token status F001: the status word in the low half under
// 0x8000. The random test builds its expected value from 6A80 in the same way, as 0x80006A80.
constexpr HRESULT kSm2OrderRefused = static_cast<HRESULT>(0x8000F001u);

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToString(const BYTE* pb, size_t cb) { return std::string(reinterpret_cast<const char*>(pb), cb); }

// The subject key as OpenSSL sees it, from the device library's public-key blob.
EVP_PKEY* SubjectKey(BYTE byAlgId, const Bytes& blob) {
  // Either branch returns a key that the caller frees with EVP_PKEY_free.
  if (byAlgId == ZI_ALG_SM2) return OsslSm2Key(blob.data(), nullptr);
  ZI_RSA_PUBLIC_KEY rsa{};
  // The smaller of the two sizes keeps the copy inside both buffers. A blob shorter than the
  // structure leaves the rest of it zero.
  std::memcpy(&rsa, blob.data(), std::min(sizeof(rsa), blob.size()));
  return OsslRsaKey(rsa);
}

// SM4 on OpenSSL with PKCS #7 padding.
Bytes OsslSm4(bool bEncrypt, bool bCbc, const Bytes& key, const Bytes& iv, const Bytes& in) {
  // PKCS #7 adds 1 to 16 bytes, so 32 spare bytes are enough for the padded text.
  Bytes out(in.size() + 32);
  int nOut = 0;
  int nFinal = 0;
  EVP_CIPHER_CTX* pCtx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* pCipher = EVP_CIPHER_fetch(nullptr, bCbc ? "SM4-CBC" : "SM4-ECB", nullptr);
  // The chain stops at the first failing step, so no later call sees a null context or cipher.
  // Padding is on by default in OpenSSL and is not set here.
  const bool bOk = pCtx != nullptr && pCipher != nullptr &&
                   EVP_CipherInit_ex(pCtx, pCipher, nullptr, key.data(), bCbc ? iv.data() : nullptr, bEncrypt) == 1 &&
                   EVP_CipherUpdate(pCtx, out.data(), &nOut, in.data(), static_cast<int>(in.size())) == 1 &&
                   EVP_CipherFinal_ex(pCtx, out.data() + nOut, &nFinal) == 1;
  // Failure comes back as an empty vector, which a caller can tell from success when encrypting
  // because padding makes even an empty text one block long. Both free calls below accept null.
  out.resize(bOk ? static_cast<size_t>(nOut + nFinal) : 0);
  EVP_CIPHER_free(pCipher);
  EVP_CIPHER_CTX_free(pCtx);
  return out;
}

// C1 || C2 || C3 to C1 || C3 || C2.
Bytes CheckValueFirst(const Bytes& c123) {
  // C1 takes 65 bytes (the 04 marker and two coordinates of 32) and C3 takes 32. A text of 39
  // bytes gives 136: C1 at 0 to 64, C2 at 65 to 103, C3 at 104 to 135; the result has C3 at 65 and
  // C2 from 97. The input must hold at least 97 bytes, or the ranges would cross.
  Bytes out(c123.begin(), c123.begin() + 65);
  out.insert(out.end(), c123.end() - 32, c123.end());
  out.insert(out.end(), c123.begin() + 65, c123.end() - 32);
  return out;
}

// The form CNoticeRecorder writes: the code in hex, a space, the serial number. A change of format
// there must be made here too.
std::string Notice741(CDeviceHandle* pDevice) { return std::string("741 ") + pDevice->GetSerialNumber(); }

class CDeviceCryptoTest : public CDeviceHandleTest {
 protected:
  // A loaded token and its server entry.
  CDeviceHandle* Load(BYTE byFamily) {
    CDeviceHandle* pDevice = AddLoadedToken(BedIdentity(byFamily));
    // AddToken stores the entry before the device is loaded, so the last entry is this token's
    // even when loading fails and null is returned.
    m_token = m_tokens.empty() ? zimo::sim::SSimTokenEntry{} : m_tokens.back();
    return pDevice;
  }

  // The token's public key of a container's key spec.
  Bytes PublicKey(CDeviceHandle* pDevice, LPCSTR pszContainer, BYTE byKeySpec, BYTE* pbyAlg = nullptr) {
    BYTE byAlg = 0;
    BYTE* pbyData = nullptr;
    DWORD dwLen = 0;
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. After
    // a failure the blob normally stays empty, and callers check for that.
    EXPECT_EQ(pDevice->ExportPublicKey(pszContainer, byKeySpec, &byAlg, &pbyData, &dwLen), S_OK);
    // The length counts only when a buffer came back, so a null pointer is never moved forward.
    // The caller owns that buffer and frees it with delete[].
    Bytes blob(pbyData, pbyData + (pbyData != nullptr ? dwLen : 0));
    delete[] pbyData;
    if (pbyAlg != nullptr) *pbyAlg = byAlg;
    return blob;
  }

  Bytes CertificateFor(CDeviceHandle* pDevice, LPCSTR pszContainer, BYTE byKeySpec, long lSerial) {
    BYTE byAlg = 0;
    // The public key is read from the token and certified by OpenSSL, so the certificate matches
    // the key pair in the container. The key pair must therefore exist before this is called.
    const Bytes blob = PublicKey(pDevice, pszContainer, byKeySpec, &byAlg);
    EVP_PKEY* pSubject = blob.empty() ? nullptr : SubjectKey(byAlg, blob);
    EXPECT_NE(pSubject, nullptr);
    // An empty result stands for failure. The expectation above has already recorded it, and
    // callers stop on the empty certificate.
    if (pSubject == nullptr) return {};
    Bytes cert = OsslIssueCertificate(pSubject, lSerial);
    EVP_PKEY_free(pSubject);
    return cert;
  }

  std::size_t CountIns(std::uint32_t dwSeq, std::uint16_t wIns) {
    // dwSeq has to be taken with NextSeq right before the operation under test, or earlier
    // commands are counted too. Refused commands and retries count as well, which is how the SM2
    // test sees its two tries. A log that cannot be read counts as 0.
    const auto log = CommandsSince(m_token, dwSeq);
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const auto& r) { return r.byIns == wIns; }));
  }

  // A copy of the entry, so it stays valid when m_tokens grows. Load fills it; CountIns and the
  // fault injections depend on it.
  zimo::sim::SSimTokenEntry m_token;
};

// ---------------------------------------------------------------- the road of a signature

struct SRoad {
  // Serves as the container name on the token too.
  const char* pszName;
  BYTE byFamily;
  BYTE byAlgId;
  // The RSA check in the test names ZI_ALG_SHA256 itself and not this field, so another hash in
  // the RSA row needs a change there as well.
  BYTE byHashId;
};

class CSignatureRoad : public CDeviceCryptoTest, public ::testing::WithParamInterface<SRoad> {};

// Follows one key through its life: container, key pair, certificate, then two signatures. The PIN
// is dropped twice on the way, once together with the cached copy and once without it, to tell the
// dialog from the cache.
TEST_P(CSignatureRoad, PinAskedByTheTokenThenOpenSslAccepts) {
  const SRoad road = GetParam();
  CDeviceHandle* pDevice = Load(road.byFamily);
  ASSERT_NE(pDevice, nullptr);
  const char* const pszContainer = road.pszName;

  // The token asks for the PIN at the first operation that needs it.
  ScriptPin(kUserPin);
  // One answer is scripted for the whole setup. CreateContainer uses it up, and a dialog in any
  // later setup step would find no answer and fail the test.
  ASSERT_EQ(pDevice->CreateContainer(pszContainer, FALSE), S_OK);
  ASSERT_EQ(DialogCalls().size(), 1u);
  EXPECT_EQ(DialogCalls()[0].pDevice, pDevice);
  CAsymKeyObject* pKey = nullptr;
  ASSERT_EQ(pDevice->GenerateKeyPair(pszContainer, CSP_KEYSPEC_SIGNATURE, road.byAlgId, &pKey, FALSE), S_OK);
  ASSERT_NE(pKey, nullptr);
  BYTE byAlg = 0;
  // Exported before any signing; the OpenSSL checks below use this copy, so they do not depend on
  // the library's own verification.
  const Bytes blob = PublicKey(pDevice, pszContainer, CSP_KEYSPEC_SIGNATURE, &byAlg);
  EXPECT_EQ(byAlg, road.byAlgId);
  const Bytes cert = CertificateFor(pDevice, pszContainer, CSP_KEYSPEC_SIGNATURE, 20261213);
  ASSERT_FALSE(cert.empty());
  ASSERT_EQ(pDevice->ImportCertificate(pszContainer, CSP_KEYSPEC_SIGNATURE, cert.data(),
                                       static_cast<DWORD>(cert.size()), FALSE),
            S_OK);
  BYTE* pbyBack = nullptr;
  DWORD dwBack = 0;
  ASSERT_EQ(pDevice->ExportCertificate(pszContainer, CSP_KEYSPEC_SIGNATURE, &pbyBack, &dwBack), S_OK);
  // The certificate must come back byte for byte. The exported buffer belongs to the caller.
  EXPECT_EQ(Bytes(pbyBack, pbyBack + dwBack), cert);
  delete[] pbyBack;

  // Now the token forgets the PIN and this process too: the signature needs
  // it again.
  ASSERT_EQ(::ResetSecurity(pDevice->GetDeviceContext()), ZI_ERR_OK);
  // Needed besides the reset above: with the PIN still cached the signature would go through
  // without a dialog, as the second one does, and the scripted answer would be left over.
  pDevice->ClearCachedPIN();
  const Bytes document = ToBytes(kDocument);
  CHashObject* pHash = nullptr;
  ASSERT_EQ(pDevice->HashInit(pszContainer, road.byHashId, &pHash), S_OK);
  ASSERT_NE(pHash, nullptr);
  ASSERT_EQ(pDevice->HashUpdate(pHash, document.data(), static_cast<DWORD>(document.size())), S_OK);
  ScriptPin(kUserPin);
  Bytes signature(256);
  // Goes in as the room in the buffer and comes back as the signature's length. An RSA-2048
  // signature fills all 256 bytes; an SM2 signature is shorter, so the vector is cut afterwards.
  DWORD dwSig = static_cast<DWORD>(signature.size());
  ASSERT_EQ(pDevice->SignHash(pKey, pHash, signature.data(), &dwSig, FALSE), S_OK);
  signature.resize(dwSig);
  ASSERT_EQ(DialogCalls().size(), 2u) << "the token's 6982 reached the PIN dialog";
  EXPECT_EQ(DialogCalls()[1].pDevice, pDevice);

  // Checks a signature over the document itself, with OpenSSL doing the hashing, so a wrong digest
  // on the device side would show too. For SM2 the first 64 bytes of the blob are passed as the
  // public key.
  auto verifies = [&](const Bytes& sig) {
    if (road.byAlgId == ZI_ALG_SM2) return OsslSm2VerifiesRaw(Bytes(blob.begin(), blob.begin() + 64), document, sig);
    ZI_RSA_PUBLIC_KEY rsa{};
    std::memcpy(&rsa, blob.data(), std::min(sizeof(rsa), blob.size()));
    return OsslRsaVerifies(rsa, ZI_ALG_SHA256, document, sig);
  };
  EXPECT_TRUE(verifies(signature));

  // The host's check accepts it and refuses a changed byte.
  EXPECT_EQ(pDevice->VerifySignature(pKey, pHash, signature.data(), dwSig), S_OK);
  Bytes flipped = signature;
  // Changes one bit in the middle and keeps the length, so the refusal cannot come from a length
  // check.
  flipped[flipped.size() / 2] ^= 0x01;
  EXPECT_TRUE(FAILED(pDevice->VerifySignature(pKey, pHash, flipped.data(), dwSig)));

  // A second signature after the token forgot the PIN again: the cached PIN
  // answers, no dialog.
  ASSERT_EQ(::ResetSecurity(pDevice->GetDeviceContext()), ZI_ERR_OK);
  Bytes second(256);
  DWORD dwSecond = static_cast<DWORD>(second.size());
  // The same hash object is signed again with no new HashInit or HashUpdate; signing and verifying
  // must leave it usable.
  ASSERT_EQ(pDevice->SignHash(pKey, pHash, second.data(), &dwSecond, FALSE), S_OK);
  second.resize(dwSecond);
  // Still two dialogs. No answer was scripted either, so asking again would also fail inside the
  // dialog callback.
  EXPECT_EQ(DialogCalls().size(), 2u);
  EXPECT_TRUE(verifies(second));
  EXPECT_TRUE(m_trace.HasLine({L"CDeviceHandle::SignHash", L"Midware.SignHash", L"SUCCESS"}));

  EXPECT_EQ(pDevice->ReleaseHash(pHash), S_OK);
  EXPECT_EQ(pDevice->ReleaseKey(pKey), S_OK);
  // Scanned last, after the PIN has gone to the token both from the dialog and from the cache.
  EXPECT_FALSE(TraceContains(kUserPin));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, CSignatureRoad,
                         ::testing::Values(SRoad{"road-sm2", kSm2Family, ZI_ALG_SM2, ZI_ALG_SM3},
                                           SRoad{"road-rsa", kRsaFamily, ZI_ALG_RSA2048, ZI_ALG_SHA256}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // container names with their hyphens cannot be used here.
                           return info.param.byAlgId == ZI_ALG_SM2 ? std::string("Sm2") : std::string("Rsa2048");
                         });

// ---------------------------------------------------------------- random

TEST_F(CDeviceCryptoTest, RandomComesInBlocksOfSixteen) {
  CDeviceHandle* pDevice = Load(kSm2Family);
  ASSERT_NE(pDevice, nullptr);
  struct SCase {
    DWORD dwCount;
    // The count divided by 16 and rounded up: 20 bytes need 16 + 4, so two requests; 32 need two,
    // 1 needs one and 0 needs none.
    std::size_t nRequests;
  };
  for (const SCase c : {SCase{20, 2}, SCase{32, 2}, SCase{1, 1}, SCase{0, 0}}) {
    SCOPED_TRACE(c.dwCount);
    // The filler shows which bytes were written. 48 bytes leave at least 16 untouched after the
    // largest request.
    Bytes buffer(48, 0xEE);
    const std::uint32_t dwSeq = NextSeq(m_token);
    ASSERT_EQ(pDevice->GenerateRandom(buffer.data(), c.dwCount), S_OK);
    EXPECT_EQ(CountIns(dwSeq, kInsRandom), c.nRequests);
    // Nothing written past the count.
    EXPECT_TRUE(std::all_of(buffer.begin() + c.dwCount, buffer.end(), [](BYTE b) { return b == 0xEE; }));
    // A single random byte equals the filler once in 256 runs, so this check is kept to the longer
    // requests. They also have the 8 bytes that the trace search needs.
    if (c.dwCount >= 16) {
      EXPECT_FALSE(std::all_of(buffer.begin(), buffer.begin() + c.dwCount, [](BYTE b) { return b == 0xEE; }));
      EXPECT_FALSE(TraceContains(ToString(buffer.data(), 8)));
    }
  }
  // A failed request ends the operation with its mapped result.
  ASSERT_TRUE(s_pServer->InjectStatus(m_token.dwIndex, kInsRandom, 0x6A80, 1));
  Bytes buffer(20);
  // 20 bytes would take two requests; the one injected fault hits the first of them.
  const HRESULT hr = pDevice->GenerateRandom(buffer.data(), 20);
  EXPECT_TRUE(FAILED(hr));
  // Both arguments are the token's status carried in a result code, so the expected value follows
  // the mapping function and is not written out here.
  EXPECT_EQ(hr, MapMidwareError(static_cast<HRESULT>(0x80006A80u), static_cast<HRESULT>(0x80006A80u)));
}

// ---------------------------------------------------------------- hash and container

TEST_F(CDeviceCryptoTest, HashAlgorithmMatchesTheContainersKey) {
  CDeviceHandle* pDevice = Load(kSm2Family);
  ASSERT_NE(pDevice, nullptr);
  struct SContainer {
    const char* pszName;
    DWORD dwExchange;
    DWORD dwSignature;
  };
  for (const SContainer c :
       {SContainer{"m-sm2-sig-rsa-exch", ZI_ALG_RSA2048, ZI_ALG_SM2}, SContainer{"m-rsa", ZI_ALG_RSA1024, 0},
        SContainer{"m-sm2-exch", ZI_ALG_SM2, 0}, SContainer{"m-none", 0, 0}}) {
    // These containers are records in the device object's cache; no key pair is made on the token.
    // The algorithm identifiers are filled in by hand below, which allows combinations without
    // generating keys.
    ASSERT_EQ(pDevice->AddDeviceContainer(c.pszName, 0), S_OK);
    DeviceContainerInfo* pInfo = pDevice->GetDeviceContainer(c.pszName);
    ASSERT_NE(pInfo, nullptr);
    // Index 0 is the exchange key and index 1 the signature key; 0 means there is no such key.
    pInfo->keys[0].dwAlgId = c.dwExchange;
    pInfo->keys[1].dwAlgId = c.dwSignature;
  }
  struct SCase {
    const char* pszName;
    ALG_ID algHash;
    BOOL bExpected;
  };
  // The signature key decides when there is one, otherwise the exchange key. An SM2 key goes with
  // SM3 alone, and an RSA key takes SHA-256 but not SM3. Where there is no key to judge by (no
  // keys, a name that is not cached, or null) the answer is TRUE.
  const SCase cases[] = {
      {"m-sm2-sig-rsa-exch", CALG_SHA1, FALSE},  // judged by the SM2 signature key
      {"m-sm2-sig-rsa-exch", CSP_CALG_SM3, TRUE},
      {"m-rsa", CSP_CALG_SM3, FALSE},
      {"m-rsa", CALG_SHA_256, TRUE},
      {"m-sm2-exch", CALG_SHA_256, FALSE},
      {"m-sm2-exch", CSP_CALG_SM3, TRUE},
      {"m-none", CALG_SHA1, TRUE},
      {"m-none", CSP_CALG_SM3, TRUE},
      {"not-cached", CSP_CALG_SM3, TRUE},
      {nullptr, CALG_SHA1, TRUE},
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(pDevice->IsHashAlgMatchesContainer(c.pszName, c.algHash), c.bExpected)
        << (c.pszName != nullptr ? c.pszName : "(null)") << " 0x" << std::hex << c.algHash;
  }
}

// ---------------------------------------------------------------- SM2 decryption

TEST_F(CDeviceCryptoTest, Sm2CipherTextInTheOtherOrderIsRearrangedOnce) {
  CDeviceHandle* pDevice = Load(kSm2Family);
  ASSERT_NE(pDevice, nullptr);
  ScriptPin(kUserPin);
  ASSERT_EQ(pDevice->CreateContainer("dec", FALSE), S_OK);
  CAsymKeyObject* pKey = nullptr;
  ASSERT_EQ(pDevice->GenerateKeyPair("dec", CSP_KEYSPEC_EXCHANGE, ZI_ALG_SM2, &pKey, FALSE), S_OK);
  // The number of dialogs the setup needed. The checks below compare with it and not with a fixed
  // count.
  const size_t nDialogs = DialogCalls().size();

  const std::string strPlain = "Pay 31 francs to Mme Dupuis, 9 rue Vide";
  const Bytes plain = ToBytes(strPlain);
  // SM2 adds 97 bytes to the text: 65 for C1 and 32 for C3. The other 16 are spare, so the exact
  // size checked below must come from the call and not from the buffer.
  Bytes c123(plain.size() + 97 + 16);
  DWORD dwCipher = static_cast<DWORD>(c123.size());
  ASSERT_EQ(pDevice->AsymmetricKeyEncrypt(pKey, plain.data(), static_cast<DWORD>(plain.size()), c123.data(), &dwCipher),
            S_OK);
  c123.resize(dwCipher);
  ASSERT_EQ(c123.size(), plain.size() + 97);
  // The 04 marker means an uncompressed point, which the fixed offsets in CheckValueFirst rely on.
  ASSERT_EQ(c123[0], 0x04);
  const Bytes c132 = CheckValueFirst(c123);

  // The token refuses the first order: rearranged, decrypted on the second try.
  {
    // Each block works on a copy, because decryption may rearrange the buffer it is given.
    Bytes buffer = c132;
    Bytes out(256);
    DWORD dwOut = static_cast<DWORD>(out.size());
    // A count of 1 fails the first try alone; the second reaches the real decryption and succeeds
    // only if the parts are in the right order by then.
    ASSERT_TRUE(s_pServer->InjectStatus(m_token.dwIndex, kInsSm2Decrypt, 0xF001, 1));
    const std::uint32_t dwSeq = NextSeq(m_token);
    ASSERT_EQ(pDevice->AsymmetricKeyDecrypt(pKey, buffer.data(), dwCipher, out.data(), &dwOut, FALSE), S_OK);
    out.resize(dwOut);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(buffer, c123) << "the caller's buffer is left in C1||C2||C3 order";
    // Two commands: the refused try and one retry.
    EXPECT_EQ(CountIns(dwSeq, kInsSm2Decrypt), 2u);
    EXPECT_TRUE(m_trace.HasLine({L"Convert C1|C3|C2 to C1|C2|C3, then retry"}));
  }
  // The retry fails as well: the buffer is as it came.
  {
    Bytes buffer = c132;
    Bytes out(256);
    DWORD dwOut = static_cast<DWORD>(out.size());
    // A count of 2 refuses the retry as well, so no fault is left over for the next block.
    ASSERT_TRUE(s_pServer->InjectStatus(m_token.dwIndex, kInsSm2Decrypt, 0xF001, 2));
    const HRESULT hr = pDevice->AsymmetricKeyDecrypt(pKey, buffer.data(), dwCipher, out.data(), &dwOut, FALSE);
    EXPECT_EQ(hr, MapMidwareError(kSm2OrderRefused, kSm2OrderRefused));
    // After a failed retry the rearranging has to be undone, so the caller still holds the text it
    // passed in.
    EXPECT_EQ(buffer, c132);
  }
  // Too short to hold C1 and C3: it is never rearranged and no PIN is asked
  // for. The device library refuses such a text before the token sees it,
  // so its answer is the first result here and the injected status stays
  // unused.
  {
    // Both copies of the PIN are dropped so that any request for it would show as a dialog. This
    // state carries over to the last block, which scripts an answer for it.
    ASSERT_EQ(::ResetSecurity(pDevice->GetDeviceContext()), ZI_ERR_OK);
    pDevice->ClearCachedPIN();
    // 96 is one byte less than C1 and C3 together, the longest length that still counts as too
    // short.
    Bytes buffer(c132.begin(), c132.begin() + 96);
    const Bytes before = buffer;
    Bytes out(256);
    DWORD dwOut = static_cast<DWORD>(out.size());
    ASSERT_TRUE(s_pServer->InjectStatus(m_token.dwIndex, kInsSm2Decrypt, 0xF001, 1));
    // The blocks above have already logged the conversion; without clearing, the check for its
    // absence would find their lines.
    m_trace.Clear();
    const HRESULT hr = pDevice->AsymmetricKeyDecrypt(pKey, buffer.data(), 96, out.data(), &dwOut, FALSE);
    EXPECT_EQ(hr, MapMidwareError(ZI_ERR_INVALID_LENGTH, ZI_ERR_INVALID_LENGTH));
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(DialogCalls().size(), nDialogs);
    EXPECT_FALSE(m_trace.HasLine({L"Convert C1|C3|C2"}));
    // The injected status was never used up. Left in place, it would refuse the first decryption
    // of the next block.
    ASSERT_TRUE(s_pServer->ClearFaults(m_token.dwIndex));
  }
  // In the right order and with the PIN asked for by the token.
  {
    Bytes buffer = c123;
    Bytes out(256);
    DWORD dwOut = static_cast<DWORD>(out.size());
    ScriptPin(kUserPin);
    ASSERT_EQ(pDevice->AsymmetricKeyDecrypt(pKey, buffer.data(), dwCipher, out.data(), &dwOut, FALSE), S_OK);
    out.resize(dwOut);
    EXPECT_EQ(out, plain);
    // Exactly one dialog more than in the setup: the token asked once, and the operation then went
    // on to the end.
    EXPECT_EQ(DialogCalls().size(), nDialogs + 1);
  }
  EXPECT_EQ(pDevice->ReleaseKey(pKey), S_OK);
  // Pieces of 8 bytes are searched for, not the whole text, so a trace line that holds only part
  // of it is caught too.
  EXPECT_FALSE(TraceContains(strPlain.substr(0, 8)));
  EXPECT_FALSE(TraceContains(strPlain.substr(20, 8)));
  EXPECT_FALSE(TraceContains(kUserPin));
}

// ---------------------------------------------------------------- certificates and the caches

TEST_F(CDeviceCryptoTest, CertificateImportsKeepTheCachesInStep) {
  CDeviceHandle* pDevice = Load(kSm2Family);
  ASSERT_NE(pDevice, nullptr);
  const std::string strNotice = Notice741(pDevice);

  // Right after the key pair: the pending key spec is cleared.
  ScriptPin(kUserPin);
  ASSERT_EQ(pDevice->CreateContainer("cert-gen", FALSE), S_OK);
  CAsymKeyObject* pKey = nullptr;
  ASSERT_EQ(pDevice->GenerateKeyPair("cert-gen", CSP_KEYSPEC_SIGNATURE, ZI_ALG_SM2, &pKey, FALSE), S_OK);
  EXPECT_EQ(pDevice->ReleaseKey(pKey), S_OK);
  DeviceContainerInfo* pInfo = pDevice->GetDeviceContainer("cert-gen");
  ASSERT_NE(pInfo, nullptr);
  // The key spec stays marked as pending from the making of the key pair until its certificate is
  // imported.
  EXPECT_EQ(pInfo->dwPendingKeySpecs, CSP_KEYSPEC_SIGNATURE);
  const Bytes cert = CertificateFor(pDevice, "cert-gen", CSP_KEYSPEC_SIGNATURE, 741);
  ASSERT_FALSE(cert.empty());
  // Drops the notices of the setup, so the exact comparisons below also prove that the import
  // sends one notice to each recipient and no second.
  m_pNotices->Clear();
  ASSERT_EQ(pDevice->ImportCertificate("cert-gen", CSP_KEYSPEC_SIGNATURE, cert.data(), static_cast<DWORD>(cert.size()),
                                       FALSE),
            S_OK);
  // Looked up again after the import; a pointer from before a call that changes the cache should
  // not be kept.
  pInfo = pDevice->GetDeviceContainer("cert-gen");
  ASSERT_NE(pInfo, nullptr);
  EXPECT_EQ(pInfo->dwPendingKeySpecs, 0u);
  EXPECT_NE(pInfo->keys[1].pCertContext, nullptr);
  EXPECT_EQ(pInfo->keys[1].dwAlgId, ZI_ALG_SM2);
  EXPECT_EQ(m_pNotices->Manager(), std::vector<std::string>{strNotice});
  EXPECT_EQ(m_pNotices->Csp(), std::vector<std::string>{strNotice});

  // A container another program made on the token: the certificate is
  // written, the cache re-read and the import reported as done.
  IDeviceOperator* pDev = pDevice->GetDeviceContext();
  // The calls with :: go straight to the device library, past the device object, so its cache does
  // not learn of the container. The null lookup below confirms this before the import is tried.
  ASSERT_EQ(::CreateContainer(pDev, "cert-other"), ZI_ERR_OK);
  CAsymKeyObject* pOther = nullptr;
  ASSERT_EQ(::GenerateKeyPair(pDev, "cert-other", CSP_KEYSPEC_SIGNATURE, ZI_ALG_SM2, &pOther), ZI_ERR_OK);
  ::ReleaseKey(&pOther);
  ASSERT_EQ(pDevice->GetDeviceContainer("cert-other"), nullptr);
  // Exporting the public key works although the container is not in the cache.
  const Bytes otherCert = CertificateFor(pDevice, "cert-other", CSP_KEYSPEC_SIGNATURE, 742);
  ASSERT_FALSE(otherCert.empty());
  m_pNotices->Clear();
  ASSERT_EQ(pDevice->ImportCertificate("cert-other", CSP_KEYSPEC_SIGNATURE, otherCert.data(),
                                       static_cast<DWORD>(otherCert.size()), FALSE),
            S_OK);
  pInfo = pDevice->GetDeviceContainer("cert-other");
  ASSERT_NE(pInfo, nullptr);
  EXPECT_NE(pInfo->keys[1].pCertContext, nullptr);
  EXPECT_EQ(m_pNotices->Manager(), std::vector<std::string>{strNotice});
  EXPECT_EQ(m_pNotices->Csp(), std::vector<std::string>{strNotice});

  // A refused import is the token's answer; no notice.
  m_pNotices->Clear();
  EXPECT_TRUE(FAILED(pDevice->ImportCertificate("no-such-container", CSP_KEYSPEC_SIGNATURE, otherCert.data(),
                                                static_cast<DWORD>(otherCert.size()), FALSE)));
  // An empty list means something only because it was cleared just before the refused import.
  EXPECT_TRUE(m_pNotices->Manager().empty());

  // Deleting tells everyone to reload the token.
  m_pNotices->Clear();
  ASSERT_EQ(pDevice->DeleteContainer("cert-other", FALSE), S_OK);
  EXPECT_EQ(m_pNotices->Manager(), std::vector<std::string>{strNotice});
  EXPECT_EQ(m_pNotices->Csp(), std::vector<std::string>{strNotice});
  // The first call, without a buffer, asks for the size; the second fills in the names. This reads
  // the token's own list, so it shows that the container is gone there and not just from the
  // cache.
  unsigned nSize = 0;
  ASSERT_EQ(::EnumContainer(pDev, nullptr, &nSize), ZI_ERR_OK);
  // The names follow one another, each closed by a zero, and an empty name ends the list. The two
  // extra zero bytes make sure the loop below finds that end.
  std::vector<char> names(nSize + 2);
  ASSERT_EQ(::EnumContainer(pDev, names.data(), &nSize), ZI_ERR_OK);
  bool bListed = false;
  for (const char* p = names.data(); *p != '\0'; p += std::strlen(p) + 1)
    bListed = bListed || std::strcmp(p, "cert-other") == 0;
  EXPECT_FALSE(bListed);
}

// The token of pDevice as another process opens it: a device context of its
// own, the PIN verified, the container list read (as the device library
// reads it before it changes a container).
void OpenAsAnotherProcess(CDeviceHandle* pDevice, IDeviceOperator** ppOther) {
  // An ASSERT returns from this helper alone, so the caller wraps the call in
  // ASSERT_NO_FATAL_FAILURE. The caller also closes the device context it receives.
  ASSERT_EQ(::OpenDevice(static_cast<int>(GlobalConfiguration.device.dwInterfaceKind), pDevice->GetDeviceName(), 0,
                         ppOther),
            ZI_ERR_OK);
  ASSERT_EQ(::VerifyPIN(*ppOther, 1, kUserPin, static_cast<BYTE>(std::strlen(kUserPin))), ZI_ERR_OK);
  unsigned nSize = 0;
  ASSERT_EQ(::EnumContainer(*ppOther, nullptr, &nSize), ZI_ERR_OK);
}

// Another process deletes a container whose key pair was made here and
// waits for its certificate, or deletes it and makes it again under its
// name with an exchange pair alone. The re-read its notice runs and the
// one-enumeration refresh each follow: a deleted container's record goes;
// one made again is another container, whose keys are read, and the key
// spec made here waits for its certificate no more. A key pair made here
// is kept through either while the token lists it.
TEST_F(CDeviceCryptoTest, ReReadsFollowAContainerAnotherProcessDeletedOrMadeAgain) {
  CDeviceHandle* pDevice = Load(kSm2Family);
  ASSERT_NE(pDevice, nullptr);
  // One answer serves all four rows; a later dialog would find no answer and fail the test.
  ScriptPin(kUserPin);
  const struct {
    const char* pszName;
    // Lets each row run the same steps through either way of re-reading: the full one or the
    // refresh of the names.
    HRESULT (CDeviceHandle::*pfnReRead)();
    bool bMadeAgain;
  } rows[] = {{"gone-reload", &CDeviceHandle::ReadDeviceContainers, false},
              {"gone-refresh", &CDeviceHandle::RefreshContainerNames, false},
              {"again-reload", &CDeviceHandle::ReadDeviceContainers, true},
              {"again-refresh", &CDeviceHandle::RefreshContainerNames, true}};
  for (const auto& row : rows) {
    ASSERT_EQ(pDevice->CreateContainer(row.pszName, FALSE), S_OK);
    CAsymKeyObject* pKey = nullptr;
    ASSERT_EQ(pDevice->GenerateKeyPair(row.pszName, CSP_KEYSPEC_SIGNATURE, ZI_ALG_SM2, &pKey, FALSE), S_OK);
    EXPECT_EQ(pDevice->ReleaseKey(pKey), S_OK);
    // A first re-read while the token still lists the container: the pending mark must survive it.
    // Without this check, code that drops the mark on every re-read would pass the later ones.
    ASSERT_EQ((pDevice->*row.pfnReRead)(), S_OK);
    const DeviceContainerInfo* pInfo = pDevice->GetDeviceContainer(row.pszName);
    ASSERT_NE(pInfo, nullptr) << row.pszName;
    EXPECT_EQ(pInfo->dwPendingKeySpecs, CSP_KEYSPEC_SIGNATURE) << row.pszName;
    // The other process, through a device context of its own.
    IDeviceOperator* pOther = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenAsAnotherProcess(pDevice, &pOther));
    ASSERT_EQ(::DeleteContainer(pOther, row.pszName), ZI_ERR_OK);
    if (row.bMadeAgain) {
      ASSERT_EQ(::CreateContainer(pOther, row.pszName), ZI_ERR_OK);
      CAsymKeyObject* pOtherKey = nullptr;
      // Only an exchange pair is made, so the new container differs from the old one in both key
      // slots. The same kind of pair would leave a stale record looking right.
      ASSERT_EQ(::GenerateKeyPair(pOther, row.pszName, ZI_KEY_EXCHANGE, ZI_ALG_SM2, &pOtherKey), ZI_ERR_OK);
      ::ReleaseKey(&pOtherKey);
    }
    ::CloseDevice(&pOther);

    ASSERT_EQ((pDevice->*row.pfnReRead)(), S_OK);
    // The earlier pointer is replaced, since the re-read may have removed the record it pointed
    // to.
    pInfo = pDevice->GetDeviceContainer(row.pszName);
    if (!row.bMadeAgain) {
      EXPECT_EQ(pInfo, nullptr) << row.pszName;
      // Nothing is left to delete in these rows; the other process has already done it.
      continue;
    }
    ASSERT_NE(pInfo, nullptr) << row.pszName;
    EXPECT_NE(pInfo->keys[0].dwAlgId, 0u) << row.pszName << ": the exchange pair made there";
    EXPECT_EQ(pInfo->keys[1].dwAlgId, 0u) << row.pszName << ": the signature pair made here is gone";
    EXPECT_EQ(pInfo->dwPendingKeySpecs, 0u) << row.pszName;
    EXPECT_EQ(pDevice->DeleteContainer(row.pszName, FALSE), S_OK);
  }
}

// ---------------------------------------------------------------- symmetric keys

TEST_F(CDeviceCryptoTest, Sm4MatchesOpenSslBothWays) {
  CDeviceHandle* pDevice = Load(kSm2Family);
  ASSERT_NE(pDevice, nullptr);
  // The key and the initial value are 16 bytes each, the block and key size of SM4.
  const Bytes key = ToBytes("sixteen byte key");
  const Bytes iv = ToBytes("an initial value");
  // 71 bytes: four full blocks and 7 bytes over, so 9 bytes of padding bring the cipher text to
  // 80.
  const std::string strPlain = "Quarterly figures: revenue up, costs down, crossing several SM4 blocks.";
  const Bytes plain = ToBytes(strPlain);
  zimo::test::RegisterTraceSecret(key, "SM4 key");
  zimo::test::RegisterTraceSecret(plain, "plaintext");

  // Runs one whole operation: init, one update with all the input, then final. Direction 1
  // encrypts and 2 decrypts. *pOut is left alone when init or update fails.
  auto run = [&](BYTE byDirection, BYTE byMode, const Bytes& in, Bytes* pOut) {
    CSymKeyHandle* pSym = nullptr;
    // The initial value is passed in ECB mode too. It must have no effect there, since OsslSm4
    // gives OpenSSL none in that mode.
    HRESULT hr = pDevice->SymmetricKeyInit(byDirection, ZI_ALG_SM4, byMode, key.data(), iv.data(), &pSym);
    if (FAILED(hr)) return hr;
    Bytes out(in.size() + 32);
    DWORD dwUpdate = static_cast<DWORD>(out.size());
    hr = pDevice->SymmetricKeyUpdate(pSym, in.data(), static_cast<DWORD>(in.size()), out.data(), &dwUpdate);
    if (FAILED(hr)) {
      DWORD dwNone = 0;
      // Final is the only call here that ends the operation, so it is made after a failed update
      // as well; its result is ignored in favour of the first error.
      pDevice->SymmetricKeyFinal(pSym, nullptr, &dwNone);
      return hr;
    }
    // Final writes behind what update produced and may use only the room that is left. With 71
    // bytes of input the buffer has 103, so final gets 103 minus the update's length.
    DWORD dwFinal = static_cast<DWORD>(out.size()) - dwUpdate;
    hr = pDevice->SymmetricKeyFinal(pSym, out.data() + dwUpdate, &dwFinal);
    out.resize(dwUpdate + dwFinal);
    *pOut = out;
    return hr;
  };
  for (const BYTE byMode : {ZI_MODE_ECB, ZI_MODE_CBC}) {
    SCOPED_TRACE(byMode == ZI_MODE_ECB ? "ECB" : "CBC");
    const bool bCbc = byMode == ZI_MODE_CBC;
    const Bytes expected = OsslSm4(true, bCbc, key, iv, plain);
    // Checked first, because an empty reference would otherwise show up as a wrong result of the
    // device.
    ASSERT_FALSE(expected.empty()) << "OpenSSL has no SM4";
    Bytes cipher;
    ASSERT_EQ(run(1, byMode, plain, &cipher), S_OK);
    EXPECT_EQ(cipher, expected);
    Bytes back;
    // Decrypts the device's own output, which has just been found equal to OpenSSL's. The padding
    // must be gone from the result for it to equal the plain text.
    ASSERT_EQ(run(2, byMode, cipher, &back), S_OK);
    EXPECT_EQ(back, plain);
    // With 80 bytes of cipher text this looks for the pieces at 0, 24, 48 and 72; the last one
    // ends exactly at byte 80.
    for (size_t i = 0; i + 8 <= cipher.size(); i += 24) EXPECT_FALSE(TraceContains(ToString(cipher.data() + i, 8)));
  }
  // Takes the pieces at 0, 16, 32 and 48. The next would start at 64 and need 72 bytes, one more
  // than there are.
  for (size_t i = 0; i + 8 <= strPlain.size(); i += 16) EXPECT_FALSE(TraceContains(strPlain.substr(i, 8)));
  EXPECT_FALSE(TraceContains(ToString(key.data(), 8)));
  EXPECT_TRUE(m_trace.HasLine({L"CDeviceHandle::SymmetricKeyUpdate", L"Midware.SymKeyUpdate", L"SUCCESS"}));
}

// ---------------------------------------------------------------- secrets of an imported key pair

TEST_F(CDeviceCryptoTest, ImportedKeyPairDecryptsWithoutSecretsInTheTrace) {
  CDeviceHandle* pDevice = Load(kRsaFamily);
  ASSERT_NE(pDevice, nullptr);
  // An RSA-1024 key pair made here, as the record n || d || e.
  EVP_PKEY* pRsa = EVP_RSA_gen(1024);
  ASSERT_NE(pRsa, nullptr);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  BIGNUM* d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pRsa, "n", &n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(pRsa, "e", &e), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(pRsa, "d", &d), 1);
  ZI_RSA_PUBLIC_KEY record{};
  record.ModulusLen = 128;
  // BN_bn2binpad writes a fixed width with zeros in front, so a number with leading zero bytes
  // keeps its place in the record. The usual exponent 65537 becomes 00 01 00 01 in its 4 bytes.
  BN_bn2binpad(n, record.Modulus, 128);
  record.PublicExponentLen = 4;
  BN_bn2binpad(e, record.PublicExponent, 4);
  record.PrivateExponentLen = 128;
  BN_bn2binpad(d, record.PrivateExponent, 128);
  // Kept aside for the trace scan at the end of the test.
  const std::string strPrivate = ToString(record.PrivateExponent, 128);
  BN_free(n);
  BN_free(e);
  // Wipes the private exponent while freeing it; the two public numbers need only BN_free.
  BN_clear_free(d);
  EVP_PKEY_free(pRsa);

  ScriptPin(kUserPin);
  ASSERT_EQ(pDevice->CreateContainer("imported", FALSE), S_OK);
  CAsymKeyObject* pKey = nullptr;
  ASSERT_EQ(pDevice->ImportKeyPair("imported", CSP_KEYSPEC_EXCHANGE, ZI_ALG_RSA1024,
                                   reinterpret_cast<const BYTE*>(&record), sizeof(record), nullptr, 0, &pKey, FALSE),
            S_OK);
  ASSERT_NE(pKey, nullptr);
  BYTE byAlg = 0;
  const Bytes blob = PublicKey(pDevice, "imported", CSP_KEYSPEC_EXCHANGE, &byAlg);
  EXPECT_EQ(byAlg, ZI_ALG_RSA1024);
  ASSERT_GE(blob.size(), 128u);
  // The exported blob begins with the modulus, so equality shows that the container holds the
  // imported pair and not a newly made one.
  EXPECT_TRUE(std::equal(record.Modulus, record.Modulus + 128, blob.begin()));

  // Encrypted on the host, decrypted on the token: the raw block ends with
  // the plain text.
  const std::string strPlain = "Wire 4200 to account 77-1093-55";
  const Bytes plain = ToBytes(strPlain);
  Bytes cipher(256);
  DWORD dwCipher = static_cast<DWORD>(cipher.size());
  ASSERT_EQ(
      pDevice->AsymmetricKeyEncrypt(pKey, plain.data(), static_cast<DWORD>(plain.size()), cipher.data(), &dwCipher),
      S_OK);
  ASSERT_EQ(dwCipher, 128u);
  Bytes out(256);
  DWORD dwOut = static_cast<DWORD>(out.size());
  ASSERT_EQ(pDevice->AsymmetricKeyDecrypt(pKey, cipher.data(), dwCipher, out.data(), &dwOut, FALSE), S_OK);
  out.resize(dwOut);
  // Has to come before the comparison: with a shorter result, stepping back from its end would
  // leave the buffer.
  ASSERT_GE(out.size(), plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.end() - static_cast<std::ptrdiff_t>(plain.size())));
  EXPECT_EQ(pDevice->ReleaseKey(pKey), S_OK);

  // Samples the 128 bytes at 0, 20 and so on up to 120, so both ends of the exponent are covered.
  for (size_t i = 0; i + 8 <= strPrivate.size(); i += 20) {
    EXPECT_FALSE(TraceContains(strPrivate.substr(i, 8))) << "private exponent bytes at " << i;
  }
  // Steps of 7 with pieces of 8 overlap by one byte, so a leaked run of 15 bytes or more within
  // the searched part holds at least one whole piece.
  for (size_t i = 0; i + 8 <= strPlain.size(); i += 7) EXPECT_FALSE(TraceContains(strPlain.substr(i, 8)));
  EXPECT_FALSE(TraceContains(kUserPin));
  EXPECT_TRUE(m_trace.HasLine({L"CDeviceHandle::ImportKeyPair", L"Private key data size:"}));
}

// ---------------------------------------------------------------- bad input

TEST_F(CDeviceCryptoTest, MissingArgumentsNeverReachTheToken) {
  CDeviceHandle* pDevice = Load(kSm2Family);
  ASSERT_NE(pDevice, nullptr);
  BYTE rgb[256] = {};
  DWORD dwLen = sizeof(rgb);
  BYTE byAlg = 0;
  CAsymKeyObject* pNewKey = nullptr;
  CHashObject* pNewHash = nullptr;
  CSymKeyHandle* pNewSym = nullptr;
  // Never looked into: the checks come first.
  auto* pKey = reinterpret_cast<CAsymKeyObject*>(rgb);
  // Stand for real objects only by not being null, so the refusal must come from the other,
  // missing argument. They must never be released.
  auto* pHash = reinterpret_cast<CHashObject*>(rgb);
  auto* pSym = reinterpret_cast<CSymKeyHandle*>(rgb);
  CDeviceHandle* d = pDevice;

  struct SCase {
    const char* pszName;
    // The calls capture by reference and run later in the loop, so the variables above have to
    // outlive the table.
    std::function<HRESULT()> call;
  };
  // The name of a row tells which argument it breaks and is printed on failure. No container "c"
  // exists and no PIN answer is scripted, so a call that got past its check would not end as
  // E_INVALIDARG unnoticed: the command log, the dialog list and the trace are looked at too.
  const SCase cases[] = {
      {"CreateContainer name", [&] { return d->CreateContainer(nullptr, FALSE); }},
      {"DeleteContainer name", [&] { return d->DeleteContainer(nullptr, FALSE); }},
      {"GenerateKeyPair name", [&] { return d->GenerateKeyPair(nullptr, 2, ZI_ALG_SM2, &pNewKey, FALSE); }},
      {"GenerateKeyPair key", [&] { return d->GenerateKeyPair("c", 2, ZI_ALG_SM2, nullptr, FALSE); }},
      {"GetUserKey alg", [&] { return d->GetUserKey("c", 2, nullptr, &pNewKey); }},
      {"GetUserKey key", [&] { return d->GetUserKey("c", 2, &byAlg, nullptr); }},
      {"ReleaseKey", [&] { return d->ReleaseKey(nullptr); }},
      {"ExportPublicKey alg", [&] { return d->ExportPublicKey("c", 2, nullptr, nullptr, &dwLen); }},
      {"ImportKeyPair key",
       [&] { return d->ImportKeyPair("c", 1, ZI_ALG_SM2, nullptr, 96, nullptr, 0, &pNewKey, FALSE); }},
      {"ImportKeyPair object",
       [&] { return d->ImportKeyPair("c", 1, ZI_ALG_SM2, rgb, 96, nullptr, 0, nullptr, FALSE); }},
      {"ImportCertificate cert", [&] { return d->ImportCertificate("c", 2, nullptr, 64, FALSE); }},
      {"ImportCertificate empty", [&] { return d->ImportCertificate("c", 2, rgb, 0, FALSE); }},
      {"ExportCertificate name", [&] { return d->ExportCertificate(nullptr, 2, nullptr, &dwLen); }},
      {"GenerateRandom buffer", [&] { return d->GenerateRandom(nullptr, 16); }},
      {"HashInit out", [&] { return d->HashInit("c", ZI_ALG_SM3, nullptr); }},
      {"HashUpdate hash", [&] { return d->HashUpdate(nullptr, rgb, 4); }},
      {"HashFinal hash", [&] { return d->HashFinal(nullptr, rgb, &dwLen); }},
      {"HashFinal length", [&] { return d->HashFinal(pHash, rgb, nullptr); }},
      {"ReleaseHash", [&] { return d->ReleaseHash(nullptr); }},
      {"SetHashValue hash", [&] { return d->SetHashValue(nullptr, rgb, 32); }},
      {"SetHashValue digest", [&] { return d->SetHashValue(pHash, nullptr, 32); }},
      {"SymmetricKeyInit key", [&] { return d->SymmetricKeyInit(1, ZI_ALG_SM4, 1, nullptr, nullptr, &pNewSym); }},
      {"SymmetricKeyInit out", [&] { return d->SymmetricKeyInit(1, ZI_ALG_SM4, 1, rgb, nullptr, nullptr); }},
      {"SymmetricKeyUpdate handle", [&] { return d->SymmetricKeyUpdate(nullptr, rgb, 16, rgb, &dwLen); }},
      {"SymmetricKeyUpdate output", [&] { return d->SymmetricKeyUpdate(pSym, rgb, 16, nullptr, &dwLen); }},
      {"SymmetricKeyFinal handle", [&] { return d->SymmetricKeyFinal(nullptr, rgb, &dwLen); }},
      {"AsymmetricKeyEncrypt key", [&] { return d->AsymmetricKeyEncrypt(nullptr, rgb, 16, rgb, &dwLen); }},
      {"AsymmetricKeyEncrypt length", [&] { return d->AsymmetricKeyEncrypt(pKey, rgb, 16, rgb, nullptr); }},
      {"AsymmetricKeyDecrypt key", [&] { return d->AsymmetricKeyDecrypt(nullptr, rgb, 113, rgb, &dwLen, FALSE); }},
      {"AsymmetricKeyDecrypt cipher", [&] { return d->AsymmetricKeyDecrypt(pKey, nullptr, 113, rgb, &dwLen, FALSE); }},
      {"AsymmetricKeyDecrypt output", [&] { return d->AsymmetricKeyDecrypt(pKey, rgb, 113, nullptr, &dwLen, FALSE); }},
      {"SignHash key", [&] { return d->SignHash(nullptr, pHash, rgb, &dwLen, FALSE); }},
      {"SignHash hash", [&] { return d->SignHash(pKey, nullptr, rgb, &dwLen, FALSE); }},
      {"SignHash length", [&] { return d->SignHash(pKey, pHash, rgb, nullptr, FALSE); }},
      {"VerifySignature hash", [&] { return d->VerifySignature(pKey, nullptr, rgb, 64); }},
      {"VerifySignature signature", [&] { return d->VerifySignature(pKey, pHash, nullptr, 64); }},
  };
  // Taken after Load, whose own commands to the token must not count.
  const std::uint32_t dwSeq = NextSeq(m_token);
  for (const SCase& c : cases) {
    // Cleared for each row; otherwise the failure line of an earlier row would satisfy the check
    // for this one.
    m_trace.Clear();
    EXPECT_EQ(c.call(), E_INVALIDARG) << c.pszName;
    EXPECT_TRUE(m_trace.HasLine({L"Check parameter", L"FAILURE"})) << c.pszName;
  }
  EXPECT_TRUE(CommandsSince(m_token, dwSeq).empty());
  // The refused calls must leave their output pointers as they were, so a caller has nothing to
  // release after the error.
  EXPECT_EQ(pNewKey, nullptr);
  EXPECT_EQ(pNewHash, nullptr);
  EXPECT_EQ(pNewSym, nullptr);
  EXPECT_TRUE(DialogCalls().empty());
}

}  // namespace
}  // namespace zimo::test
