// The provider core's keys, hashes and signatures, called directly on
// simulated tokens; every signature is checked by OpenSSL against the
// public key the provider exports.
#include <zimo/CSPUtil.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/test/OsslBlobs.h>

#include <openssl/evp.h>

#include <algorithm>
#include <functional>

#include "ProviderCoreBed.h"

namespace zimo::test {
namespace {

// Drives the CPCore functions directly, so a failure here points at the provider's logic and not
// at library loading. A test typically opens a container through the fixture, makes a key pair,
// exports its public half as a CryptoAPI blob and lets OpenSSL judge what the token signed.
// Refusals go through Call, whose result carries the return value and the last error. Hashes have
// a life cycle that the tests lean on: data may be added until the value is read, supplied or
// signed, so repeated signatures and verifications each take a fresh hash. Several tests also
// compare the token's sequence counter before and after a step to show which calls reach the
// token.
constexpr DWORD kInvalidParameter = ERROR_INVALID_PARAMETER;
DWORD Err(HRESULT hr) { return static_cast<DWORD>(hr); }

// 300 bytes span several blocks of each digest used here, including the 128-byte blocks of
// SHA-512. The step of 7 makes neighbouring bytes differ: 3, 10, 17 and so on, wrapping at index
// 37, where 262 is stored as 6.
const Bytes kMessage = [] {
  Bytes b(300);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<BYTE>(i * 7 + 3);
  return b;
}();

// Helpers that return a value use EXPECT or an empty result, because the ASSERT macros need a void
// function. A failed step therefore shows up as a zero handle or an empty buffer, which the
// calling test has to check.
class CProviderKeys : public CProviderCoreTest {
 protected:
  // A new container on a token that answers its PIN from the fallback PIN.
  HCRYPTPROV NewContainer(const char* pszName) {
    // The token is made once per test and shared by later containers, so two containers of one
    // test live on the same token. That also keeps Token() pointing at the token whose commands
    // are being counted.
    if (m_pDevice == nullptr) m_pDevice = TokenWithFallbackPin();
    return Acquire(pszName, CRYPT_NEWKEYSET);
  }
  HCRYPTKEY GenKey(HCRYPTPROV hProv, ALG_ID alg, DWORD dwFlags) {
    HCRYPTKEY hKey = 0;
    EXPECT_TRUE(CPCoreGenKey(hProv, alg, dwFlags, &hKey)) << std::hex << GetLastError();
    return hKey;
  }
  // Asks for the size with a null buffer, then exports into a buffer of that size and trims it to
  // the length the second call reports. Empty means that one of the two calls failed.
  Bytes ExportPublic(HCRYPTPROV hProv, HCRYPTKEY hKey) {
    DWORD cb = 0;
    if (!CPCoreExportKey(hProv, hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cb)) return {};
    Bytes blob(cb);
    if (!CPCoreExportKey(hProv, hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cb)) return {};
    blob.resize(cb);
    return blob;
  }
  HCRYPTHASH HashOf(HCRYPTPROV hProv, ALG_ID alg, const Bytes& data) {
    HCRYPTHASH hHash = 0;
    EXPECT_TRUE(CPCoreCreateHash(hProv, alg, 0, 0, &hHash)) << std::hex << GetLastError();
    EXPECT_TRUE(CPCoreHashData(hProv, hHash, data.data(), static_cast<DWORD>(data.size()), 0));
    return hHash;
  }
  // The 64 bytes hold the longest digest used here, SHA-512, and cb comes back as the real length.
  // Reading the value finishes the hash: HashData on it is refused afterwards.
  Bytes HashValue(HCRYPTPROV hProv, HCRYPTHASH hHash) {
    Bytes value(64);
    DWORD cb = static_cast<DWORD>(value.size());
    if (!CPCoreGetHashParam(hProv, hHash, HP_HASHVAL, value.data(), &cb, 0)) return {};
    value.resize(cb);
    return value;
  }
  // Size query, then the signature.
  Bytes Sign(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec) {
    // The size query leaves the hash open; the second call does the signing and finishes it. cb
    // goes in as the buffer size and comes out as the signature length, and a failure of either
    // call gives an empty result, which is why callers check the size first.
    DWORD cb = 0;
    if (!CPCoreSignHash(hProv, hHash, dwKeySpec, nullptr, 0, nullptr, &cb)) return {};
    Bytes sig(cb);
    if (!CPCoreSignHash(hProv, hHash, dwKeySpec, nullptr, 0, sig.data(), &cb)) return {};
    sig.resize(cb);
    return sig;
  }
  // Needs a token to have been added, so call NewContainer before it; front() on an empty list is
  // undefined.
  const zimo::sim::SSimTokenEntry& Token() const { return m_tokens.front(); }

  // Null until the first NewContainer of the test, so a test that uses the device directly must
  // open a container first. The fixture does not delete it.
  CDeviceHandle* m_pDevice = nullptr;
};

TEST_F(CProviderKeys, GeneratedKeyPairsAnswerTheirParameters) {
  struct SCase {
    const char* pszName;
    ALG_ID alg;
    DWORD dwFlags;
    DWORD dwError;
    ALG_ID algKey;
    DWORD dwBits;
    DWORD dwBlobSize;
  };
  // The upper 16 bits of the flags carry the key length in bits, so 1024u << 16 is 0x04000000 and
  // leaves the low half free for flags such as CRYPT_EXPORTABLE. An RSA public blob is an 8-byte
  // header, a 12-byte RSAPUBKEY and the modulus: 8 + 12 + 128 = 148 bytes for 1024 bits, 8 + 12 +
  // 256 = 276 for 2048.
  const SCase cases[] = {
      {"rsa1024 keyx", CALG_RSA_KEYX, 1024u << 16 | CRYPT_EXPORTABLE, 0, CALG_RSA_KEYX, 1024, 148},
      {"rsa2048 by spec", AT_KEYEXCHANGE, 2048u << 16, 0, CALG_RSA_KEYX, 2048, 276},
      {"rsa1024 sign", AT_SIGNATURE, 1024u << 16, 0, CALG_RSA_SIGN, 1024, 148},
      {"sm2 keyx", kCalgSm2Keyx, 256u << 16, 0, kCalgSm2Keyx, 256, 140},
      {"sm2 sign", kCalgSm2Sign, 256u << 16, 0, kCalgSm2Sign, 256, 140},
      {"no size: the default", CALG_RSA_KEYX, 0, 0, CALG_RSA_KEYX, 1024, 148},
      {"sm2 of rsa size", kCalgSm2Keyx, 1024u << 16, Err(NTE_BAD_TYPE), 0, 0, 0},
      {"create iv", CALG_RSA_KEYX, 1024u << 16 | CRYPT_CREATE_IV, Err(NTE_BAD_FLAGS), 0, 0, 0},
      {"aes", CALG_AES_128, 128u << 16, Err(NTE_NOT_SUPPORTED), 0, 0, 0},
  };
  // Refusals share one container; each key pair gets one of its own.
  const HCRYPTPROV hRefusing = NewContainer("gen-refused");
  ASSERT_NE(hRefusing, 0u);
  // Counts successful pairs only, as the refusal branch leaves the loop body before the increment.
  // The container names thus run gen-0 to gen-5 without gaps.
  int nContainer = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::string strName = "gen-" + std::to_string(nContainer);
    const HCRYPTPROV hProv = c.dwError != 0 ? hRefusing : NewContainer(strName.c_str());
    ASSERT_NE(hProv, 0u);
    // A marker value: a refused call must leave the caller's handle variable as it was.
    HCRYPTKEY hKey = 0x77;
    const SCall call = Call([&] { return CPCoreGenKey(hProv, c.alg, c.dwFlags, &hKey); });
    EXPECT_EQ(call.dwError, c.dwError);
    if (c.dwError != 0) {
      EXPECT_EQ(hKey, 0x77u);
      continue;
    }
    DWORD dwValue = 0;
    DWORD cb = sizeof(dwValue);
    ASSERT_TRUE(CPCoreGetKeyParam(hProv, hKey, KP_ALGID, reinterpret_cast<BYTE*>(&dwValue), &cb, 0));
    EXPECT_EQ(dwValue, c.algKey);
    ASSERT_TRUE(CPCoreGetKeyParam(hProv, hKey, KP_KEYLEN, reinterpret_cast<BYTE*>(&dwValue), &cb, 0));
    EXPECT_EQ(dwValue, c.dwBits);
    const Bytes blob = ExportPublic(hProv, hKey);
    ASSERT_EQ(blob.size(), c.dwBlobSize);
    // Offset 4 is the algorithm field of the blob header, which follows the type, version and
    // reserved bytes. In an RSA blob the RSAPUBKEY starts at offset 8 with the magic, the letters
    // RSA1 read as a little-endian number, and has the public exponent at offset 16.
    EXPECT_EQ(BlobDword(blob, 4), c.algKey);
    if (!IsSm2Blob(blob)) {
      EXPECT_EQ(BlobDword(blob, 8), 0x31415352u);
      EXPECT_EQ(BlobDword(blob, 16), 65537u);
    }
    // The same key read back from the token exports the same blob.
    HCRYPTKEY hUser = 0;
    const DWORD dwSpec = (c.algKey == CALG_RSA_SIGN || c.algKey == kCalgSm2Sign) ? AT_SIGNATURE : AT_KEYEXCHANGE;
    ASSERT_TRUE(CPCoreGetUserKey(hProv, dwSpec, &hUser));
    EXPECT_EQ(ExportPublic(hProv, hUser), blob);
    // The token's list shows five containers: each pair's goes once it has
    // answered.
    HCRYPTPROV hDeleted = 0;
    // Without this the six successful cases and gen-refused would add up to seven containers, more
    // than the list shows. Deleting as the loop goes keeps it at two at a time.
    EXPECT_TRUE(CPCoreAcquireContext(&hDeleted, strName.c_str(), CRYPT_DELETEKEYSET, m_vtable.get()));
    ++nContainer;
  }
}

TEST_F(CProviderKeys, SignaturesOfEveryDigestVerifyWithOpenSsl) {
  struct SCase {
    ALG_ID alg;
    const EVP_MD* (*pfnMd)();  // null: the bare digest (SSL3 SHA-1 || MD5)
  };
  const SCase cases[] = {
      {CALG_MD5, &EVP_md5},       {CALG_SHA1, &EVP_sha1},  {CALG_SHA_256, &EVP_sha256},
      {CALG_SHA_512, &EVP_sha512}, {CALG_SSL3_SHAMD5, nullptr},
  };
  const HCRYPTPROV hProv = NewContainer("sign-rsa");
  ASSERT_NE(hProv, 0u);
  const HCRYPTKEY hKey = GenKey(hProv, AT_SIGNATURE, 2048u << 16);
  const Bytes blob = ExportPublic(hProv, hKey);
  // The SSL3 SHA-1 || MD5 hash takes no data, only its value: MD5 then
  // SHA-1 of the message.
  Bytes ssl3(EVP_MAX_MD_SIZE);
  // MD5 fills bytes 0 to 15 and SHA-1 is written right behind it at offset nMd5, giving 16 + 20 =
  // 36 bytes. The buffer starts at EVP_MAX_MD_SIZE, which is 64, so both fit before the resize.
  unsigned nMd5 = 0;
  unsigned nSha1 = 0;
  EVP_Digest(kMessage.data(), kMessage.size(), ssl3.data(), &nMd5, EVP_md5(), nullptr);
  EVP_Digest(kMessage.data(), kMessage.size(), ssl3.data() + nMd5, &nSha1, EVP_sha1(), nullptr);
  ssl3.resize(nMd5 + nSha1);
  // Builds a new hash on each call because signing or verifying uses one up. Every case needs
  // three: one to sign, one for the good check and one for the altered signature.
  const auto hashOf = [&](ALG_ID alg) {
    if (alg != CALG_SSL3_SHAMD5) return HashOf(hProv, alg, kMessage);
    HCRYPTHASH hHash = 0;
    EXPECT_TRUE(CPCoreCreateHash(hProv, alg, 0, 0, &hHash));
    EXPECT_TRUE(CPCoreSetHashParam(hProv, hHash, HP_HASHVAL, ssl3.data(), 0));
    return hHash;
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.alg);
    const HCRYPTHASH hHash = hashOf(c.alg);
    const Bytes sig = Sign(hProv, hHash, AT_SIGNATURE);
    ASSERT_EQ(sig.size(), 256u);
    // Read after signing on purpose: a finished hash still gives out its value. For the four
    // ordinary digests it is compared with OpenSSL's own result, so the signature check below
    // rests on a digest known to be right.
    const Bytes digest = HashValue(hProv, hHash);
    if (c.pfnMd != nullptr) {
      Bytes expected(EVP_MAX_MD_SIZE);
      unsigned n = 0;
      EVP_Digest(kMessage.data(), kMessage.size(), expected.data(), &n, c.pfnMd(), nullptr);
      expected.resize(n);
      EXPECT_EQ(digest, expected);
    }
    EXPECT_TRUE(OsslRsaVerifiesDigest(blob, c.pfnMd != nullptr ? c.pfnMd() : nullptr, digest, sig));
    // The provider agrees, and refuses a signature with one bit changed.
    const HCRYPTHASH hCheck = hashOf(c.alg);
    EXPECT_TRUE(CPCoreVerifySignature(hProv, hCheck, sig.data(), 256, hKey, nullptr, 0)) << std::hex << GetLastError();
    Bytes bad = sig;
    bad[5] ^= 1;
    const HCRYPTHASH hBad = hashOf(c.alg);
    EXPECT_FALSE(CPCoreVerifySignature(hProv, hBad, bad.data(), 256, hKey, nullptr, 0));
  }
}

TEST_F(CProviderKeys, Sm2SignatureIsOverTheZValueOfTheKey) {
  const HCRYPTPROV hProv = NewContainer("sign-sm2");
  ASSERT_NE(hProv, 0u);
  const HCRYPTKEY hKey = GenKey(hProv, kCalgSm2Sign, 256u << 16);
  const Bytes blob = ExportPublic(hProv, hKey);
  // Plain SHA-1 does not fit an SM2 container.
  HCRYPTHASH hRefused = 0;
  EXPECT_EQ(Call([&] { return CPCoreCreateHash(hProv, CALG_SHA1, 0, 0, &hRefused); }).dwError, Err(NTE_BAD_ALGID));
  const HCRYPTHASH hHash = HashOf(hProv, CSP_CALG_SM3, kMessage);
  const Bytes sig = Sign(hProv, hHash, AT_SIGNATURE);
  // r and s are 32 bytes each. OpenSSL is handed the message and not a digest, so the check passes
  // only if the provider mixed in the same Z value, which depends on the signer's public key.
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(OsslSm2VerifiesMessage(blob, kMessage, sig));
  const HCRYPTHASH hCheck = HashOf(hProv, CSP_CALG_SM3, kMessage);
  EXPECT_TRUE(CPCoreVerifySignature(hProv, hCheck, sig.data(), 64, hKey, nullptr, 0));
  // Shorter than r and s: refused, nothing read past the end.
  const HCRYPTHASH hShort = HashOf(hProv, CSP_CALG_SM3, kMessage);
  EXPECT_EQ(Call([&] { return CPCoreVerifySignature(hProv, hShort, sig.data(), 40, hKey, nullptr, 0); }).dwError,
            Err(NTE_BAD_SIGNATURE));
}

// The Z value comes from the public key kept with the container list: a
// warm signature is the signing command alone. A key pair made again in the
// container drops the kept key, and the next signature is over the new
// key's Z value.
TEST_F(CProviderKeys, AWarmSm2SignatureIsOneCommandAndFollowsANewKeyPair) {
  const HCRYPTPROV hProv = NewContainer("warm-sm2");
  ASSERT_NE(hProv, 0u);
  const Bytes oldBlob = ExportPublic(hProv, GenKey(hProv, kCalgSm2Sign, 256u << 16));
  // Destroys its hash each time, so repeated calls start from the same state and leave no handles
  // behind.
  const auto signOnce = [&] {
    const HCRYPTHASH hHash = HashOf(hProv, CSP_CALG_SM3, kMessage);
    const Bytes sig = Sign(hProv, hHash, AT_SIGNATURE);
    CPCoreDestroyHash(hProv, hHash);
    return sig;
  };
  // This first signature stays outside the counted loop, since it may still have to fetch what the
  // later ones find already kept.
  EXPECT_TRUE(OsslSm2VerifiesMessage(oldBlob, kMessage, signOnce()));
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t dwSeq = NextSeq(Token());
    const Bytes sig = signOnce();
    // The counted span covers creating the hash, feeding it, the size query, the signature and
    // destroying the hash. A difference of 1 therefore means that SM3 hashing and the size query
    // send nothing and that the public key is not read again.
    EXPECT_EQ(NextSeq(Token()) - dwSeq, 1u) << "token commands of warm signature " << i;
    EXPECT_TRUE(OsslSm2VerifiesMessage(oldBlob, kMessage, sig));
  }
  const Bytes newBlob = ExportPublic(hProv, GenKey(hProv, kCalgSm2Sign, 256u << 16));
  ASSERT_FALSE(newBlob.empty());
  ASSERT_NE(newBlob, oldBlob);
  const Bytes sig = signOnce();
  // Both checks are needed. A signature by the new key over the old key's Z value would fail here,
  // and one still made with the old key would pass the line below.
  EXPECT_TRUE(OsslSm2VerifiesMessage(newBlob, kMessage, sig));
  EXPECT_FALSE(OsslSm2VerifiesMessage(oldBlob, kMessage, sig));
}

TEST_F(CProviderKeys, SizeQueryAndShortBufferLeaveTheHashOpenAndTheTokenAlone) {
  const HCRYPTPROV hProv = NewContainer("query");
  ASSERT_NE(hProv, 0u);
  const HCRYPTKEY hKey = GenKey(hProv, AT_KEYEXCHANGE, 1024u << 16);
  const Bytes blob = ExportPublic(hProv, hKey);
  const Bytes head(kMessage.begin(), kMessage.begin() + 100);
  const Bytes tail(kMessage.begin() + 100, kMessage.end());
  const HCRYPTHASH hHash = HashOf(hProv, CALG_SHA_256, head);

  // Taken after the first 100 bytes were hashed, so the comparison below covers just the size
  // query and the short-buffer call.
  const std::uint32_t dwSeq = NextSeq(Token());
  DWORD cb = 0;
  ASSERT_TRUE(CPCoreSignHash(hProv, hHash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &cb));
  EXPECT_EQ(cb, 128u);
  // The fill pattern shows whether a refused call wrote part of a signature: 100 bytes are offered
  // for 128, and all 100 must still be 0xCC while cb reports the size needed.
  Bytes shortBuffer(100, 0xCC);
  cb = static_cast<DWORD>(shortBuffer.size());
  const SCall shortCall = Call([&] { return CPCoreSignHash(hProv, hHash, AT_KEYEXCHANGE, nullptr, 0, shortBuffer.data(), &cb); });
  EXPECT_EQ(shortCall.dwError, static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(cb, 128u);
  EXPECT_EQ(shortBuffer, Bytes(100, 0xCC));
  EXPECT_EQ(NextSeq(Token()), dwSeq) << "a size query or a short buffer reached the token";

  // Still open: the rest of the data goes in, and one signature covers all.
  ASSERT_TRUE(CPCoreHashData(hProv, hHash, tail.data(), static_cast<DWORD>(tail.size()), 0));
  // The signature must match the digest of all 300 bytes. Had the size query or the refused call
  // closed or reset the hash, either the 200-byte tail would have been refused or the digest would
  // cover the tail alone.
  const Bytes sig = Sign(hProv, hHash, AT_KEYEXCHANGE);
  ASSERT_EQ(sig.size(), 128u);
  Bytes digest(32);
  unsigned n = 0;
  EVP_Digest(kMessage.data(), kMessage.size(), digest.data(), &n, EVP_sha256(), nullptr);
  EXPECT_TRUE(OsslRsaVerifiesDigest(blob, EVP_sha256(), digest, sig));
  // Finished now: more data is refused.
  EXPECT_EQ(Call([&] { return CPCoreHashData(hProv, hHash, tail.data(), 4, 0); }).dwError, Err(NTE_BAD_HASH_STATE));
}

TEST_F(CProviderKeys, HashParametersAndSuppliedValues) {
  const HCRYPTPROV hProv = NewContainer("hashes");
  ASSERT_NE(hProv, 0u);
  const HCRYPTKEY hKey = GenKey(hProv, AT_SIGNATURE, 1024u << 16);
  const Bytes blob = ExportPublic(hProv, hKey);
  struct SCase {
    ALG_ID alg;
    DWORD dwSize;
  };
  for (const SCase& c : {SCase{CALG_MD5, 16}, SCase{CALG_SHA1, 20}, SCase{CALG_SHA_256, 32}, SCase{CALG_SHA_512, 64},
                         SCase{CALG_SSL3_SHAMD5, 36}}) {
    SCOPED_TRACE(c.alg);
    HCRYPTHASH hHash = 0;
    ASSERT_TRUE(CPCoreCreateHash(hProv, c.alg, 0, 0, &hHash));
    DWORD dwValue = 0;
    DWORD cb = sizeof(dwValue);
    ASSERT_TRUE(CPCoreGetHashParam(hProv, hHash, HP_ALGID, reinterpret_cast<BYTE*>(&dwValue), &cb, 0));
    EXPECT_EQ(dwValue, c.alg);
    ASSERT_TRUE(CPCoreGetHashParam(hProv, hHash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&dwValue), &cb, 0));
    EXPECT_EQ(dwValue, c.dwSize);
    // Two bytes cannot hold the four-byte answer, so the call fails and writes the needed size, 4,
    // back into cb.
    cb = 2;
    EXPECT_EQ(Call([&] { return CPCoreGetHashParam(hProv, hHash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&dwValue), &cb, 0); }).dwError,
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(cb, 4u);
    // A supplied value is signed as it is, and may be replaced.
    Bytes value(c.dwSize, 0x5A);
    ASSERT_TRUE(CPCoreSetHashParam(hProv, hHash, HP_HASHVAL, value.data(), 0));
    // The second value differs from the first so that the OpenSSL check below, which uses the 0x3C
    // bytes, fails if the replacement was ignored.
    value.assign(c.dwSize, 0x3C);
    ASSERT_TRUE(CPCoreSetHashParam(hProv, hHash, HP_HASHVAL, value.data(), 0));
    // Data is refused after a value, and always by the SSL3 hash.
    EXPECT_EQ(Call([&] { return CPCoreHashData(hProv, hHash, kMessage.data(), 8, 0); }).dwError,
              Err(c.alg == CALG_SSL3_SHAMD5 ? NTE_BAD_ALGID : NTE_BAD_HASH_STATE));
    const Bytes sig = Sign(hProv, hHash, AT_SIGNATURE);
    // The SSL3 hash has no digest of its own in OpenSSL, so a null here asks for a check over the
    // bare 36 bytes.
    const EVP_MD* pMd = c.alg == CALG_MD5 ? EVP_md5() : c.alg == CALG_SHA1 ? EVP_sha1() : c.alg == CALG_SHA_256 ? EVP_sha256()
                        : c.alg == CALG_SHA_512 ? EVP_sha512() : nullptr;
    EXPECT_TRUE(OsslRsaVerifiesDigest(blob, pMd, value, sig));
  }
  // A value read from the device cannot be replaced afterwards.
  const HCRYPTHASH hRead = HashOf(hProv, CALG_SHA1, kMessage);
  EXPECT_EQ(HashValue(hProv, hRead).size(), 20u);
  const Bytes value(20, 1);
  // A supplied value may be replaced, as the loop above shows, but a computed one may not: once it
  // has been read, a different value would no longer belong to the data that was hashed.
  EXPECT_EQ(Call([&] { return CPCoreSetHashParam(hProv, hRead, HP_HASHVAL, value.data(), 0); }).dwError,
            Err(NTE_BAD_HASH_STATE));
  EXPECT_EQ(Call([&] { return CPCoreSetHashParam(hProv, hRead, HP_HMAC_INFO, value.data(), 0); }).dwError,
            Err(CSP_E_SETPARAM_NOT_SUPPORTED));
  DWORD cb = 4;
  BYTE rgb[4];
  // The known parameters are HP_HASHVAL, 2, and HP_HASHSIZE, 4; 3 falls in the gap between them.
  EXPECT_EQ(Call([&] { return CPCoreGetHashParam(hProv, hRead, 3, rgb, &cb, 0); }).dwError, Err(E_INVALIDARG));
}

TEST_F(CProviderKeys, DuplicatedHashCarriesItsStateAndEmptyInputHashesNothing) {
  const HCRYPTPROV hProv = NewContainer("dup-hash");
  ASSERT_NE(hProv, 0u);
  // Splitting at 77 leaves one full 64-byte SHA-256 block and 13 bytes waiting. A duplicate must
  // carry both the running state and the waiting bytes, or the two digests will differ.
  const Bytes head(kMessage.begin(), kMessage.begin() + 77);
  const Bytes tail(kMessage.begin() + 77, kMessage.end());
  const HCRYPTHASH hHash = HashOf(hProv, CALG_SHA_256, head);
  // A null pointer is accepted when the length is 0. The comparison with OpenSSL at the end shows
  // that the call added nothing to the digest.
  ASSERT_TRUE(CPCoreHashData(hProv, hHash, nullptr, 0, 0)) << std::hex << GetLastError();
  HCRYPTHASH hCopy = 0;
  ASSERT_TRUE(CPCoreDuplicateHash(hProv, hHash, nullptr, 0, &hCopy));
  ASSERT_TRUE(CPCoreHashData(hProv, hHash, tail.data(), static_cast<DWORD>(tail.size()), 0));
  ASSERT_TRUE(CPCoreHashData(hProv, hCopy, tail.data(), static_cast<DWORD>(tail.size()), 0));
  const Bytes value = HashValue(hProv, hHash);
  EXPECT_EQ(HashValue(hProv, hCopy), value);
  Bytes expected(32);
  unsigned n = 0;
  EVP_Digest(kMessage.data(), kMessage.size(), expected.data(), &n, EVP_sha256(), nullptr);
  EXPECT_EQ(value, expected);
  // A finished hash duplicates finished; a supplied value comes along.
  HCRYPTHASH hFinished = 0;
  ASSERT_TRUE(CPCoreDuplicateHash(hProv, hHash, nullptr, 0, &hFinished));
  EXPECT_EQ(HashValue(hProv, hFinished), value);
  EXPECT_EQ(Call([&] { return CPCoreHashData(hProv, hFinished, tail.data(), 4, 0); }).dwError, Err(NTE_BAD_HASH_STATE));
  // Destroying the original leaves the copy.
  EXPECT_TRUE(CPCoreDestroyHash(hProv, hHash));
  EXPECT_EQ(HashValue(hProv, hCopy), value);
  // Duplicates need somewhere to go.
  EXPECT_EQ(Call([&] { return CPCoreDuplicateHash(hProv, hCopy, nullptr, 0, nullptr); }).dwError, kInvalidParameter);
}

// Both pairs sit in one container and have the same size, so the choice of key is the only
// difference between the two checks. A provider that took the container's signature key instead of
// the handle it was given would accept the second one too.
TEST_F(CProviderKeys, VerificationUsesTheKeyItIsGiven) {
  const HCRYPTPROV hProv = NewContainer("verify-two");
  ASSERT_NE(hProv, 0u);
  const HCRYPTKEY hExchange = GenKey(hProv, AT_KEYEXCHANGE, 1024u << 16);
  const HCRYPTKEY hSignature = GenKey(hProv, AT_SIGNATURE, 1024u << 16);
  const HCRYPTHASH hHash = HashOf(hProv, CALG_SHA1, kMessage);
  const Bytes sig = Sign(hProv, hHash, AT_SIGNATURE);
  ASSERT_EQ(sig.size(), 128u);
  const HCRYPTHASH hGood = HashOf(hProv, CALG_SHA1, kMessage);
  EXPECT_TRUE(CPCoreVerifySignature(hProv, hGood, sig.data(), 128, hSignature, nullptr, 0));
  const HCRYPTHASH hWrong = HashOf(hProv, CALG_SHA1, kMessage);
  EXPECT_FALSE(CPCoreVerifySignature(hProv, hWrong, sig.data(), 128, hExchange, nullptr, 0));
}

TEST_F(CProviderKeys, AnImportedPublicKeyChecksAnotherContainersSignature) {
  const HCRYPTPROV hSigner = NewContainer("signer");
  const HCRYPTPROV hChecker = NewContainer("checker");
  ASSERT_NE(hSigner, 0u);
  ASSERT_NE(hChecker, 0u);
  const HCRYPTKEY hSignerKey = GenKey(hSigner, AT_SIGNATURE, 1024u << 16);
  const HCRYPTKEY hCheckerKey = GenKey(hChecker, AT_SIGNATURE, 1024u << 16);
  const Bytes blob = ExportPublic(hSigner, hSignerKey);
  const Bytes sig = Sign(hSigner, HashOf(hSigner, CALG_SHA_256, kMessage), AT_SIGNATURE);
  ASSERT_EQ(sig.size(), 128u);

  HCRYPTKEY hImported = 0;
  // Imported into a context whose container has a signature key of its own. The checks below thus
  // tell whether verification follows the imported handle or falls back on the container's key.
  ASSERT_TRUE(CPCoreImportKey(hChecker, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &hImported))
      << std::hex << GetLastError();
  EXPECT_TRUE(CPCoreVerifySignature(hChecker, HashOf(hChecker, CALG_SHA_256, kMessage), sig.data(), 128, hImported,
                                    nullptr, 0))
      << std::hex << GetLastError();
  // The checker's own key of the same spec is another key.
  EXPECT_EQ(Call([&] { return CPCoreVerifySignature(hChecker, HashOf(hChecker, CALG_SHA_256, kMessage), sig.data(),
                                                    128, hCheckerKey, nullptr, 0); }).bOk,
            FALSE);
  Bytes bad = sig;
  bad[0] ^= 0x80;
  EXPECT_EQ(Call([&] { return CPCoreVerifySignature(hChecker, HashOf(hChecker, CALG_SHA_256, kMessage), bad.data(),
                                                    128, hImported, nullptr, 0); }).dwError,
            Err(NTE_BAD_SIGNATURE));
  // Such a key is no token key: no certificate; a duplicate is the same
  // public key.
  DWORD cb = 0;
  EXPECT_EQ(Call([&] { return CPCoreGetKeyParam(hChecker, hImported, KP_CERTIFICATE, nullptr, &cb, 0); }).dwError,
            Err(NTE_NOT_SUPPORTED));
  HCRYPTKEY hCopy = 0;
  ASSERT_TRUE(CPCoreDuplicateKey(hChecker, hImported, nullptr, 0, &hCopy)) << std::hex << GetLastError();
  EXPECT_TRUE(CPCoreVerifySignature(hChecker, HashOf(hChecker, CALG_SHA_256, kMessage), sig.data(), 128, hCopy,
                                    nullptr, 0))
      << std::hex << GetLastError();

  // Blobs that do not hold what they claim.
  struct SCase {
    const char* pszName;
    size_t nLen;
    size_t nPatchOffset;
    BYTE byPatch;
    DWORD dwError;
  };
  // Each row cuts the good blob to nLen and then overwrites one byte. In the first two rows the
  // byte is the PUBLICKEYBLOB type, 0x06, which is already there, so only the length is wrong: 147
  // of 148 bytes, and 16 bytes, which end before the public exponent. Offset 8 is the first letter
  // of the magic, and offset 5 is the second byte of the algorithm. The patch offset must stay
  // below nLen, as changed is indexed without a check.
  const SCase cases[] = {
      {"truncated modulus", blob.size() - 1, 0, 0x06, Err(NTE_BAD_DATA)},
      {"header only", 16, 0, 0x06, Err(NTE_BAD_DATA)},
      {"wrong magic", blob.size(), 8, 'X', Err(NTE_BAD_DATA)},
      {"sm2 key", blob.size(), 5, 0xBE, Err(NTE_NOT_SUPPORTED)},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    Bytes changed(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(c.nLen));
    changed[c.nPatchOffset] = c.byPatch;
    HCRYPTKEY hRefused = 0x55;
    EXPECT_EQ(Call([&] { return CPCoreImportKey(hChecker, changed.data(), static_cast<DWORD>(changed.size()), 0, 0,
                                                &hRefused); }).dwError,
              c.dwError);
    EXPECT_EQ(hRefused, 0x55u);
  }
}

TEST_F(CProviderKeys, KeyParametersKeepTheirKind) {
  const HCRYPTPROV hProv = NewContainer("params");
  ASSERT_NE(hProv, 0u);
  const HCRYPTKEY hKey = GenKey(hProv, AT_KEYEXCHANGE, 1024u << 16);
  struct SCase {
    const char* pszName;
    DWORD dwParam;
    DWORD dwValue;
    DWORD dwError;
  };
  // The rows share one key and run in order, so the reads after the loop show what is left of
  // them. Of the permissions, 0x1FF lies within the defined bits but asks for more than the key
  // has, while 0x200 is a bit above them, hence the different errors. The algorithm goes to
  // signature and back, and the refused rows must not disturb either setting.
  const SCase cases[] = {
      {"permissions the key cannot have", KP_PERMISSIONS, 0x1FF, Err(NTE_BAD_DATA)},
      {"permissions given up", KP_PERMISSIONS, CRYPT_ENCRYPT | CRYPT_READ, 0},
      {"permissions beyond", KP_PERMISSIONS, 0x200, Err(NTE_BAD_FLAGS)},
      {"algid to signature", KP_ALGID, CALG_RSA_SIGN, 0},
      {"algid back by spec", KP_ALGID, AT_KEYEXCHANGE, 0},
      {"algid to a session key", KP_ALGID, CALG_DES, Err(NTE_BAD_TYPE)},
      {"algid to sm2", KP_ALGID, kCalgSm2Keyx, Err(NTE_BAD_TYPE)},
      {"algid unknown", KP_ALGID, 0x660E, Err(NTE_NOT_SUPPORTED)},
      {"unknown parameter", 99, 0, Err(NTE_NOT_SUPPORTED)},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(Call([&] { return CPCoreSetKeyParam(hProv, hKey, c.dwParam, reinterpret_cast<const BYTE*>(&c.dwValue), 0); }).dwError,
              c.dwError);
  }
  DWORD dwValue = 0;
  DWORD cb = sizeof(dwValue);
  ASSERT_TRUE(CPCoreGetKeyParam(hProv, hKey, KP_ALGID, reinterpret_cast<BYTE*>(&dwValue), &cb, 0));
  EXPECT_EQ(dwValue, static_cast<DWORD>(CALG_RSA_KEYX));
  ASSERT_TRUE(CPCoreGetKeyParam(hProv, hKey, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&dwValue), &cb, 0));
  EXPECT_EQ(dwValue, static_cast<DWORD>(CRYPT_ENCRYPT | CRYPT_READ));
  // A null buffer makes this a size query, answered in cb with the size of a DWORD.
  ASSERT_TRUE(CPCoreGetKeyParam(hProv, hKey, KP_BLOCKLEN, nullptr, &cb, 0));
  EXPECT_EQ(cb, 4u);
  cb = 3;
  EXPECT_EQ(Call([&] { return CPCoreGetKeyParam(hProv, hKey, KP_KEYLEN, reinterpret_cast<BYTE*>(&dwValue), &cb, 0); }).dwError,
            static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(cb, 4u);
  // Only public key blobs leave the provider: a token key is not exportable.
  cb = 0;
  EXPECT_EQ(Call([&] { return CPCoreExportKey(hProv, hKey, 0, PRIVATEKEYBLOB, 0, nullptr, &cb); }).dwError,
            Err(NTE_BAD_KEY_STATE));
  EXPECT_EQ(Call([&] { return CPCoreExportKey(hProv, hKey, 0, SIMPLEBLOB, 0, nullptr, &cb); }).dwError,
            Err(NTE_NOT_SUPPORTED));
  // One byte less than the 148 of a 1024-bit RSA public blob: the call must fail and report the
  // full size.
  cb = 147;
  Bytes blob(147);
  EXPECT_EQ(Call([&] { return CPCoreExportKey(hProv, hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cb); }).dwError,
            static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(cb, 148u);
}

TEST_F(CProviderKeys, CertificatesAreWrittenOnlyForTheirOwnKey) {
  const HCRYPTPROV hProv = NewContainer("cert");
  ASSERT_NE(hProv, 0u);
  const HCRYPTKEY hKey = GenKey(hProv, AT_KEYEXCHANGE, 2048u << 16);
  const HCRYPTKEY hOther = GenKey(hProv, AT_SIGNATURE, 2048u << 16);
  EVP_PKEY* pOwn = OsslBlobKey(ExportPublic(hProv, hKey));
  EVP_PKEY* pOther = OsslBlobKey(ExportPublic(hProv, hOther));
  ASSERT_NE(pOwn, nullptr);
  ASSERT_NE(pOther, nullptr);
  const Bytes cert = OsslIssueCertificate(pOwn, 11);
  const Bytes otherCert = OsslIssueCertificate(pOther, 12);
  EVP_PKEY_free(pOwn);
  EVP_PKEY_free(pOther);
  // KP_CERTIFICATE is set without a length, so the size has to come from the DER header. 0x82
  // means that two length bytes follow, and the certificate takes 4 bytes plus that length.
  ASSERT_EQ(cert[1], 0x82);

  EXPECT_EQ(Call([&] { return CPCoreSetKeyParam(hProv, hKey, KP_CERTIFICATE, otherCert.data(), 0); }).dwError,
            Err(NTE_BAD_DATA));
  // The one-byte length form: 0x81 announces one length byte, 0x10 gives 16 bytes of content, and
  // 3 + 16 is the 0x13 the buffer is resized to. The buffer is as long as its header claims, so
  // reading by that header stays within it.
  Bytes shortForm = {0x30, 0x81, 0x10};
  shortForm.resize(0x13);
  EXPECT_EQ(Call([&] { return CPCoreSetKeyParam(hProv, hKey, KP_CERTIFICATE, shortForm.data(), 0); }).dwError,
            Err(NTE_BAD_DATA));
  DWORD cb = 0;
  // Also shows that the two refused writes above stored nothing.
  EXPECT_FALSE(CPCoreGetKeyParam(hProv, hKey, KP_CERTIFICATE, nullptr, &cb, 0)) << "no certificate yet";

  ASSERT_TRUE(CPCoreSetKeyParam(hProv, hKey, KP_CERTIFICATE, cert.data(), 0)) << std::hex << GetLastError();
  cb = 0;
  ASSERT_TRUE(CPCoreGetKeyParam(hProv, hKey, KP_CERTIFICATE, nullptr, &cb, 0));
  EXPECT_EQ(cb, cert.size());
  Bytes back(cb);
  // One byte too few: the call fails and puts the full size back into cb, which must be set again
  // before the read that succeeds.
  cb = static_cast<DWORD>(cert.size() - 1);
  EXPECT_EQ(Call([&] { return CPCoreGetKeyParam(hProv, hKey, KP_CERTIFICATE, back.data(), &cb, 0); }).dwError,
            static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(cb, cert.size());
  cb = static_cast<DWORD>(back.size());
  ASSERT_TRUE(CPCoreGetKeyParam(hProv, hKey, KP_CERTIFICATE, back.data(), &cb, 0));
  EXPECT_EQ(back, cert);
}

TEST_F(CProviderKeys, DuplicatedKeysAndHandlesOfOtherContexts) {
  const HCRYPTPROV hProv = NewContainer("dup-key");
  ASSERT_NE(hProv, 0u);
  // A second context on the same container. Token, container and key are the same for both, so the
  // refusals below can come only from the handles belonging to the other context.
  const HCRYPTPROV hOtherProv = Acquire("dup-key", 0);
  ASSERT_NE(hOtherProv, 0u);
  const HCRYPTKEY hKey = GenKey(hProv, AT_KEYEXCHANGE, 1024u << 16);
  HCRYPTKEY hCopy = 0;
  ASSERT_TRUE(CPCoreDuplicateKey(hProv, hKey, nullptr, 0, &hCopy));
  EXPECT_NE(hCopy, hKey);
  const Bytes blob = ExportPublic(hProv, hKey);
  ASSERT_TRUE(CPCoreDestroyKey(hProv, hKey));
  // The duplicate has to work after the original handle is gone, so the two cannot share one
  // lifetime.
  EXPECT_EQ(ExportPublic(hProv, hCopy), blob);
  EXPECT_EQ(Call([&] { return CPCoreDuplicateKey(hProv, hCopy, nullptr, 0, nullptr); }).dwError, kInvalidParameter);

  // Another context's key or hash is no handle of this one, used or not.
  const HCRYPTHASH hHash = HashOf(hProv, CALG_SHA1, kMessage);
  HCRYPTHASH hNew = 0;
  EXPECT_EQ(Call([&] { return CPCoreCreateHash(hOtherProv, CALG_SHA1, hCopy, 0, &hNew); }).dwError, kInvalidParameter);
  EXPECT_EQ(Call([&] { return CPCoreDestroyKey(hOtherProv, hCopy); }).dwError, kInvalidParameter);
  EXPECT_EQ(Call([&] { return CPCoreHashData(hOtherProv, hHash, kMessage.data(), 1, 0); }).dwError, kInvalidParameter);
  // The refused destroy through the other context must not have removed the key.
  EXPECT_EQ(ExportPublic(hProv, hCopy), blob);

  // Releasing a context takes its handles along.
  ASSERT_TRUE(CPCoreReleaseContext(hProv, 0));
  // The registries are global, so zero means that no context at all has a key or hash left.
  // hOtherProv is still open but never got one, as its calls above were refused.
  EXPECT_EQ(g_KeyRegistry.Count(), 0u);
  EXPECT_EQ(g_HashRegistry.Count(), 0u);
}

TEST_F(CProviderKeys, OperationsWithoutTheirArgumentsOrOnUnsupportedPaths) {
  const HCRYPTPROV hProv = NewContainer("bad");
  ASSERT_NE(hProv, 0u);
  const HCRYPTKEY hKey = GenKey(hProv, AT_SIGNATURE, 1024u << 16);
  const HCRYPTHASH hHash = HashOf(hProv, CALG_SHA1, kMessage);
  BYTE rgb[8] = {};
  DWORD cb = sizeof(rgb);
  HCRYPTKEY hOut = 0;
  // All arguments are zero, yet the answer is not supported instead of invalid parameter: the
  // refusal comes before the arguments are looked at.
  const std::pair<const char*, std::function<BOOL()>> refused[] = {
      {"derive", [&] { return CPCoreDeriveKey(0, CALG_RC4, 0, 0, nullptr); }},
      {"hash session key", [&] { return CPCoreHashSessionKey(0, 0, 0, 0); }},
  };
  for (const auto& [pszName, fn] : refused) {
    SCOPED_TRACE(pszName);
    EXPECT_EQ(Call(fn).dwError, Err(NTE_NOT_SUPPORTED));
  }
  // std::function gives lambdas of different types one element type, so they fit in a table. They
  // capture by reference and run against the live context, key and hash, which the last check of
  // the test uses again.
  const std::pair<const char*, std::function<BOOL()>> invalid[] = {
      {"sign with description", [&] { return CPCoreSignHash(hProv, 0, AT_SIGNATURE, L"x", 0, nullptr, &cb); }},
      {"verify with description", [&] { return CPCoreVerifySignature(hProv, hHash, rgb, 8, hKey, L"x", 0); }},
      {"sign without length", [&] { return CPCoreSignHash(hProv, hHash, AT_SIGNATURE, nullptr, 0, rgb, nullptr); }},
      {"gen key without out", [&] { return CPCoreGenKey(hProv, AT_SIGNATURE, 1024u << 16, nullptr); }},
      {"destroyed key", [&] { return CPCoreDestroyKey(hProv, hKey + 1); }},
      {"duplicate null provider", [&] { return CPCoreDuplicateHash(0, hHash, nullptr, 0, nullptr); }},
  };
  for (const auto& [pszName, fn] : invalid) {
    SCOPED_TRACE(pszName);
    EXPECT_EQ(Call(fn).dwError, kInvalidParameter);
  }
  // A container holds no key of another spec.
  EXPECT_EQ(Call([&] { return CPCoreGetUserKey(hProv, 3, &hOut); }).dwError, Err(NTE_BAD_KEY));
  // The key is still usable after all that.
  EXPECT_EQ(Sign(hProv, hHash, AT_SIGNATURE).size(), 128u);
}

TEST_F(CProviderKeys, ARemovedTokenFailsOperationsButReleasesCleanly) {
  const HCRYPTPROV hProv = NewContainer("removed");
  ASSERT_NE(hProv, 0u);
  const HCRYPTKEY hKey = GenKey(hProv, AT_SIGNATURE, 1024u << 16);
  const HCRYPTHASH hHash = HashOf(hProv, CALG_SHA1, kMessage);
  // Takes the device off the library's list while the context, key and hash are still open. The
  // test does not use m_pDevice after this line.
  ASSERT_EQ(CDeviceHandle::RemoveDevice(m_pDevice->GetDeviceName()), S_OK);
  DWORD cb = 256;
  BYTE rgb[256];
  // The answer for a card that left, not for a caller's mistake.
  EXPECT_EQ(Call([&] { return CPCoreHashData(hProv, hHash, rgb, 4, 0); }).dwError, Err(SCARD_W_REMOVED_CARD));
  EXPECT_EQ(Call([&] { return CPCoreSignHash(hProv, hHash, AT_SIGNATURE, nullptr, 0, rgb, &cb); }).dwError,
            Err(SCARD_W_REMOVED_CARD));
  cb = sizeof(rgb);
  EXPECT_EQ(Call([&] { return CPCoreExportKey(hProv, hKey, 0, PUBLICKEYBLOB, 0, rgb, &cb); }).dwError,
            Err(SCARD_W_REMOVED_CARD));
  // Destroying and releasing must work without the token, or a caller could not get rid of its
  // handles once the card is out.
  EXPECT_TRUE(CPCoreDestroyHash(hProv, hHash));
  EXPECT_TRUE(CPCoreDestroyKey(hProv, hKey));
  EXPECT_TRUE(CPCoreReleaseContext(hProv, 0));
}

TEST_F(CProviderKeys, ASignatureAsksForThePinOnceThenUsesTheCache) {
  const HCRYPTPROV hProv = NewContainer("pin-road");
  ASSERT_NE(hProv, 0u);
  const HCRYPTKEY hKey = GenKey(hProv, AT_SIGNATURE, 1024u << 16);
  const Bytes blob = ExportPublic(hProv, hKey);
  // Nothing verified, nothing to answer with: the token will ask.
  ClearDefaultDevicePIN();
  // A PIN could come from three places: the fallback PIN, the one cached in the device handle, and
  // the login still standing on the token. All three must go, or the signature would succeed
  // without a dialog.
  m_pDevice->ClearCachedPIN();
  ASSERT_EQ(::ResetSecurity(m_pDevice->GetDeviceContext()), ZI_ERR_OK);

  ScriptPin("000000");
  ScriptPin(kUserPin, -1);
  const HCRYPTHASH hFirst = HashOf(hProv, CALG_SHA_256, kMessage);
  const Bytes first = Sign(hProv, hFirst, AT_SIGNATURE);
  ASSERT_EQ(first.size(), 128u) << std::hex << GetLastError();
  // One dialog for the wrong PIN and one for the right one. The size query inside Sign adds none.
  EXPECT_EQ(DialogCalls().size(), 2u) << "a wrong PIN is asked again";
  Bytes digest(32);
  unsigned n = 0;
  EVP_Digest(kMessage.data(), kMessage.size(), digest.data(), &n, EVP_sha256(), nullptr);
  EXPECT_TRUE(OsslRsaVerifiesDigest(blob, EVP_sha256(), digest, first));

  // Only the token's login is dropped this time. The token needs the PIN again, and the unchanged
  // dialog count shows that it came from the cache.
  ASSERT_EQ(::ResetSecurity(m_pDevice->GetDeviceContext()), ZI_ERR_OK);
  const HCRYPTHASH hSecond = HashOf(hProv, CALG_SHA_256, kMessage);
  EXPECT_EQ(Sign(hProv, hSecond, AT_SIGNATURE).size(), 128u);
  EXPECT_EQ(DialogCalls().size(), 2u) << "the cached PIN answers the second signature";
  EXPECT_FALSE(TraceContains(kUserPin));
}

TEST_F(CProviderKeys, ADefaultPinIsAnnouncedAfterSigningAtMostEveryFiveSeconds) {
  const HCRYPTPROV hProv = NewContainer("default-pin");
  ASSERT_NE(hProv, 0u);
  GenKey(hProv, AT_SIGNATURE, 1024u << 16);
  ASSERT_EQ(m_pDevice->UpdatePINState(), S_OK);
  ASSERT_NE(m_pDevice->GetPINState() & DPS_USER_PIN_DEFAULT, 0u) << "the simulated token keeps its factory PIN";
  const std::string strNotice = std::string("746 ") + m_pDevice->GetSerialNumber();
  struct SStep {
    DWORD dwSwitch;
    DWORD dwAdvanceMs;
    size_t nNotices;  // recorded by each recipient so far
  };
  // The time is added before each signature and the count is a running total. With the switch off,
  // 6 s bring no notice; switched on, the next signature brings the first. One second later
  // nothing is added, and 5 s after that, 6 s since the first notice, comes the second.
  const SStep steps[] = {{0, 6000, 0}, {1, 6000, 1}, {1, 1000, 1}, {1, 5000, 2}};
  m_pNotices->Clear();
  for (const SStep& step : steps) {
    GlobalConfiguration.pinPolicy.dwNotifyDefaultPinAfterSign = step.dwSwitch;
    // Moves the test clock instead of sleeping, so the test checks the interval without waiting
    // for it.
    AdvanceTestTick(step.dwAdvanceMs);
    const HCRYPTHASH hHash = HashOf(hProv, CALG_SHA1, kMessage);
    ASSERT_EQ(Sign(hProv, hHash, AT_SIGNATURE).size(), 128u);
    // Builds a list of nNotices equal strings, so the comparison checks the text as well as the
    // number, for each of the two recipients.
    EXPECT_EQ(m_pNotices->Manager(), std::vector<std::string>(step.nNotices, strNotice));
    EXPECT_EQ(m_pNotices->Csp(), std::vector<std::string>(step.nNotices, strNotice));
  }
}

}  // namespace
}  // namespace zimo::test
