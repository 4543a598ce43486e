// What CryptoAPI applications rely on, written the way an application writes
// it: advapi32 finds the provider by its registered name, and every row of
// the table is one behaviour with the code a platform provider answers for
// it (0 for success). The rows run in order on one simulated token, an SM2
// token or an RSA token (ZIMO_TEST_TOKEN_FAMILY=rsa; the build registers the
// program once for each).
#include <windows.h>
#include <wincrypt.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/HostCpu.h>
#include <zimo/test/OsslBlobs.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/ProviderSuite.h>
#include <zimo/test/WorkerProcess.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zimo::test {
namespace {

using Bytes = std::vector<BYTE>;

// Drives the provider through advapi32 against one simulated token and compares the code each step
// answers with an expected one. Most checks are rows: closures that return 0, a system code or one
// of two marker codes, run in list order because later rows use handles and containers that
// earlier rows left behind. OpenSSL plays the other party, making the keys, blobs, cipher texts
// and signatures the provider has to agree with. The program also starts itself as a worker
// process, for the tests that need a second process on the same token.
constexpr char kUserPin[] = "804917";  // the simulated token's user PIN
constexpr DWORD kSetFallbackPin = 82;  // the provider's process-wide fallback PIN
constexpr DWORD kCleanPin = 81;        // the token forgets its cached PIN and verified state
constexpr BYTE kSm2Family = 19;
constexpr BYTE kRsaFamily = 3;
// What a row answers when the call succeeded but gave the wrong answer.
constexpr DWORD kWrongAnswer = 0xE0000001;
// What a row answers when a step before the call it checks failed, whose
// code could otherwise pass for the answer expected of that call.
constexpr DWORD kEarlierStepFailed = 0xE0000002;

// The CryptoAPI call sits in the argument, so it has finished when the last error is read and
// nothing runs in between. Callers store the result before they destroy a hash or key, since that
// clean-up may change the last error.
DWORD Code(BOOL bOk) { return bOk ? 0 : GetLastError(); }

// Only the exact lower-case value selects the RSA token; an unset variable or any other text gives
// the SM2 run.
bool IsRsaRun() {
  const char* psz = std::getenv("ZIMO_TEST_TOKEN_FAMILY");
  return psz != nullptr && std::strcmp(psz, "rsa") == 0;
}

// An RSA key pair of OpenSSL's and its PUBLICKEYBLOB as CryptoAPI writes it.
struct SRsaPeer {
  // Owned by the struct and freed once by the destructor. A copied peer would free it twice, so
  // peers live in a unique_ptr and are passed on by reference.
  EVP_PKEY* pKey = nullptr;
  Bytes blob;
  // EVP_PKEY_free accepts null, so a peer whose key generation failed is destroyed the same way.
  ~SRsaPeer() { EVP_PKEY_free(pKey); }
};

// Generates the pair, then lays the public half out as a blob: 4 header bytes, four DWORDs and the
// modulus with its lowest byte first. For 1024 bits that makes 4 + 16 + 128 = 148 bytes. nBits has
// to be a multiple of 8, because the modulus width is nBits / 8. Null means that OpenSSL refused a
// step.
std::unique_ptr<SRsaPeer> MakeRsaPeer(unsigned nBits, unsigned long ulExponent, ALG_ID algId) {
  auto peer = std::make_unique<SRsaPeer>();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, ulExponent);
  // The steps are chained so that the first failure stops the rest: key length and exponent can
  // only be set after keygen_init, and they must be set before the key is generated.
  const bool bMade = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                     EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(nBits)) == 1 &&
                     EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_keygen(ctx, &peer->pKey) == 1;
  // The set1 call took its own copy of the exponent, so this one is freed whether or not the key
  // was made.
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  if (!bMade) return nullptr;
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(peer->pKey, OSSL_PKEY_PARAM_RSA_N, &n);
  // The padded conversion fills the whole width with leading zeros, which keeps the blob's length
  // fixed by nBits.
  Bytes modulus(nBits / 8);
  BN_bn2binpad(n, modulus.data(), static_cast<int>(modulus.size()));
  BN_free(n);
  peer->blob = {PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  // Copied as memory, these DWORDs come out little-endian on the host, as the blob wants them.
  // After the 4 header bytes the algorithm lies at offset 4, the magic at 8, the bit length at 12
  // and the exponent at 16, which is where PrivateKeyBlob reads the exponent back.
  const DWORD rgdwHeader[] = {algId, 0x31415352 /* RSA1 */, nBits, static_cast<DWORD>(ulExponent)};
  const BYTE* pb = reinterpret_cast<const BYTE*>(rgdwHeader);
  peer->blob.insert(peer->blob.end(), pb, pb + sizeof(rgdwHeader));
  // OpenSSL gave the modulus with its highest byte first; the reverse iterators append it lowest
  // byte first.
  peer->blob.insert(peer->blob.end(), modulus.rbegin(), modulus.rend());
  return peer;
}

// A PKCS #1 v1.5 SHA-256 signature by the peer, in CryptoAPI's byte order.
Bytes PeerSignature(const SRsaPeer& peer, const Bytes& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t cb = 0;
  Bytes sig;
  // With a null output the call only reports how much room the signature needs. The call after it
  // writes the signature, 256 bytes for a 2048-bit key, and a failure there leaves an empty
  // result.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, peer.pKey) == 1 &&
      EVP_DigestSign(ctx, nullptr, &cb, message.data(), message.size()) == 1) {
    sig.resize(cb);
    if (EVP_DigestSign(ctx, sig.data(), &cb, message.data(), message.size()) != 1) sig.clear();
  }
  EVP_MD_CTX_free(ctx);
  // OpenSSL writes an RSA signature highest byte first, and CryptVerifySignature takes it lowest
  // byte first.
  std::reverse(sig.begin(), sig.end());
  return sig;
}

// The OpenSSL digest for an algorithm the provider may list. Null tells HashAndCompare that it has
// nothing to compare with, so a hash added to the provider is held to its value only once it has a
// case here.
const EVP_MD* DigestOf(ALG_ID algId) {
  switch (algId) {
    case CALG_MD5:
      return EVP_md5();
    case CALG_SHA1:
      return EVP_sha1();
    case CALG_SHA_256:
      return EVP_sha256();
    case CALG_SHA_384:
      return EVP_sha384();
    case CALG_SHA_512:
      return EVP_sha512();
    case 0x800F:
      return EVP_sm3();
    default:
      return nullptr;
  }
}

// Set in a worker process of this program (zimo/test/WorkerProcess.h) to
// the job it does on its parent's token.
constexpr char kWorkerVariable[] = "ZIMO_CSP_APP_WORKER";

// With no buffer the function returns the size the value needs, terminator included, so 0 means
// that the variable does not exist.
bool IsWorker() { return GetEnvironmentVariableA(kWorkerVariable, nullptr, 0) != 0; }

// One token serves the whole suite, so containers, cached PIN and retry counter carry over from
// one test to the next. A test that leaves containers behind takes places the next test counts on,
// and the large table keeps several of its own.
class CApplicationBehaviour : public CProviderSuite<CApplicationBehaviour> {
 protected:
  static void SetUpTestSuite() {
    // Called ahead of the worker check, so that it takes effect in a worker process as well.
    KeepTokenShimsLoaded();
    // A worker uses the provider its parent registered and the token of the
    // server its parent started.
    if (IsWorker()) return;
    CProviderSuite::SetUpTestSuite();
    if (s_pServer == nullptr) return;
    zimo::sim::SSimTokenIdentity identity;
    identity.byAlgFamily = IsRsaRun() ? kRsaFamily : kSm2Family;
    // The process id's last digits go into the serial number: process 51234 gets AR1234 in the RSA
    // run and AS1234 in the SM2 run.
    identity.strSerial = (IsRsaRun() ? "AR" : "AS") + std::to_string(GetCurrentProcessId() % 10000);
    const auto entry = s_pServer->AddToken(identity);
    // When the token could not be added, s_token keeps its empty device path, and SetUp then fails
    // each test with a clear message instead of letting its rows fail one by one.
    if (entry.has_value()) s_token = *entry;
  }
  static void TearDownTestSuite() {
    // The token is removed before the base class's teardown, and only when there is a server to
    // ask.
    if (s_pServer != nullptr) s_pServer->RemoveToken(s_token.dwIndex);
    CProviderSuite::TearDownTestSuite();
  }
  void SetUp() override {
    if (IsWorker()) return;
    // A fatal failure inside the base SetUp only returns from that function. The macro makes this
    // one return too, so that the check below does not run on a half-made suite.
    ASSERT_NO_FATAL_FAILURE(CProviderSuite::SetUp());
    ASSERT_FALSE(s_token.strDevicePath.empty());
  }

  // Filled once for the suite. The index is used to read the token's status and to remove it, the
  // device path to build container names in the device form.
  static inline zimo::sim::SSimTokenEntry s_token{};
};

// State the rows share, released at the end whatever happened.
struct SState {
  HCRYPTPROV hVerify = 0;
  HCRYPTPROV hMain = 0;
  HCRYPTKEY hImported = 0;
  HCRYPTPROV hPfx = 0;
  HCRYPTKEY hPfxKey = 0;
  HCRYPTPROV hSm2 = 0;
  std::vector<HCRYPTPROV> contexts;
  std::vector<HCRYPTKEY> keys;
  ~SState() {
    // Keys go first: a key handle belongs to the context it was made in and is no longer valid
    // once that context is released.
    for (HCRYPTKEY h : keys) CryptDestroyKey(h);
    for (HCRYPTPROV h : contexts) CryptReleaseContext(h, 0);
  }
  // Takes the 0 that a failed acquisition leaves and ignores it, so callers can hand in the handle
  // before they look at the code. The handle comes back unchanged for use in the same expression.
  HCRYPTPROV Keep(HCRYPTPROV h) {
    if (h != 0) contexts.push_back(h);
    return h;
  }
  // The same for keys. A key handed in here must not be destroyed by the row as well, or the
  // destructor would destroy it a second time.
  HCRYPTKEY KeepKey(HCRYPTKEY h) {
    if (h != 0) keys.push_back(h);
    return h;
  }
};

// Goes through advapi32 by the provider's registered name and turns the result into a row code.
// With CRYPT_DELETEKEYSET CryptoAPI hands back no usable context, which is why the callers that
// delete a container neither keep nor release the handle.
DWORD Acquire(HCRYPTPROV* phProv, const char* pszContainer, DWORD dwFlags) {
  return Code(CryptAcquireContextA(phProv, pszContainer, kProviderName, PROV_RSA_FULL, dwFlags));
}

DWORD ReadDword(HCRYPTPROV hProv, DWORD dwParam, DWORD dwFlags, DWORD* pdwValue) {
  DWORD cb = sizeof(DWORD);
  return Code(CryptGetProvParam(hProv, dwParam, reinterpret_cast<BYTE*>(pdwValue), &cb, dwFlags));
}

// Folds the read and the comparison into one row code: the call's own error if it fails, 0 if the
// value is the expected one, and kWrongAnswer if, say, KP_KEYLEN answers 2048 where 1024 was
// expected.
DWORD KeyDword(HCRYPTKEY hKey, DWORD dwParam, DWORD dwExpected) {
  DWORD dwValue = 0;
  DWORD cb = sizeof(dwValue);
  if (!CryptGetKeyParam(hKey, dwParam, reinterpret_cast<BYTE*>(&dwValue), &cb, 0)) return GetLastError();
  return dwValue == dwExpected ? 0 : kWrongAnswer;
}

// Asks for the size with a null buffer, then exports. The second resize trims the blob to what was
// really written, so that callers can compare it byte for byte with another blob.
DWORD ExportPublic(HCRYPTKEY hKey, Bytes* pBlob) {
  DWORD cb = 0;
  if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cb)) return GetLastError();
  pBlob->resize(cb);
  if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, pBlob->data(), &cb)) return GetLastError();
  pBlob->resize(cb);
  return 0;
}

// CreateHash, HashData, HP_HASHVAL: the value must be the digest.
DWORD HashAndCompare(HCRYPTPROV hProv, ALG_ID algId, const Bytes& data) {
  HCRYPTHASH hHash = 0;
  if (!CryptCreateHash(hProv, algId, 0, 0, &hHash)) return GetLastError();
  // From here on each step runs only if the one before gave 0, so that the first failing code
  // survives until the hash has been destroyed.
  DWORD dwResult = Code(CryptHashData(hHash, data.data(), static_cast<DWORD>(data.size()), 0));
  // 64 bytes hold the longest digest DigestOf knows, SHA-512; the call sets cb to the real length,
  // and the value is cut to it before the comparison.
  Bytes value(64);
  DWORD cb = static_cast<DWORD>(value.size());
  if (dwResult == 0) dwResult = Code(CryptGetHashParam(hHash, HP_HASHVAL, value.data(), &cb, 0));
  CryptDestroyHash(hHash);
  if (dwResult != 0) return dwResult;
  value.resize(cb);
  const EVP_MD* pMd = DigestOf(algId);
  // Without an OpenSSL counterpart the row passes as soon as the provider has hashed the data and
  // given a value.
  if (pMd == nullptr) return 0;
  Bytes expected(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), expected.data(), &n, pMd, nullptr);
  expected.resize(n);
  return value == expected ? 0 : kWrongAnswer;
}

// A SHA-1 signature by the context's signature key.
DWORD SignWith(HCRYPTPROV hProv) {
  // Hashes three bytes and signs them, and returns only the code; the signature itself is not
  // looked at. The PIN rows use it as the operation that needs the user PIN: it answers 0 when a
  // PIN was found, NTE_SILENT_CONTEXT when none was and no dialog is allowed, and
  // SCARD_W_WRONG_CHV when the token refused the one offered.
  HCRYPTHASH hHash = 0;
  if (!CryptCreateHash(hProv, CALG_SHA1, 0, 0, &hHash)) return GetLastError();
  const BYTE rgb[] = {1, 2, 3};
  DWORD dwResult = Code(CryptHashData(hHash, rgb, sizeof(rgb), 0));
  // Far more than the keys here need (128 bytes for RSA-1024), so a short buffer cannot be the
  // reason for a failure.
  Bytes sig(1024);
  DWORD cb = static_cast<DWORD>(sig.size());
  if (dwResult == 0) dwResult = Code(CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, sig.data(), &cb));
  CryptDestroyHash(hHash);
  return dwResult;
}

// Whether PP_ENUMCONTAINERS, started with CRYPT_FIRST, names the container.
DWORD EnumeratesContainer(HCRYPTPROV hProv, const std::string& strName) {
  char szName[256] = {};
  DWORD dwFlags = CRYPT_FIRST;
  for (;;) {
    // The call overwrites cb with the length of the name it returned, so the full buffer size is
    // set again on each turn; otherwise a short name would leave too little room for a longer one
    // after it.
    DWORD cb = sizeof(szName);
    if (!CryptGetProvParam(hProv, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(szName), &cb, dwFlags)) {
      // Reaching the end of the list means that the name is not on it, which is reported as
      // kWrongAnswer. Any other error is passed on, so that a broken listing is not taken for a
      // missing container.
      return GetLastError() == ERROR_NO_MORE_ITEMS ? kWrongAnswer : GetLastError();
    }
    if (strName == szName) return 0;
    // CRYPT_FIRST starts the listing over, so it may go only with the first call; kept on, the
    // loop would see the same first name again and again.
    dwFlags = 0;
  }
}

// The hash algorithms the provider lists.
std::vector<ALG_ID> ListedHashes(HCRYPTPROV hProv) {
  // Walks the provider's algorithm list and keeps the entries of the hash class. CALG_SHA_256,
  // 0x800C, has the class bits 0x8000 and is kept; CALG_3DES, 0x6603, has 0x6000 and is not.
  std::vector<ALG_ID> hashes;
  PROV_ENUMALGS row{};
  DWORD dwFlags = CRYPT_FIRST;
  for (;;) {
    DWORD cb = sizeof(row);
    // The end of the list and a failure both stop the walk here, so the caller checks that the
    // result is not empty.
    if (!CryptGetProvParam(hProv, PP_ENUMALGS, reinterpret_cast<BYTE*>(&row), &cb, dwFlags)) break;
    if (GET_ALG_CLASS(row.aiAlgid) == ALG_CLASS_HASH) hashes.push_back(row.aiAlgid);
    dwFlags = 0;
  }
  return hashes;
}

// The peer's key as a PRIVATEKEYBLOB, the way CryptExportKey writes it and
// a PFX import hands it on: RSA2, then every number little-endian.
Bytes PrivateKeyBlob(const SRsaPeer& peer, unsigned nBits) {
  // Builds the plain private key blob: the 20 header bytes, then seven numbers at fixed widths.
  // For 1024 bits that is 20 + 128 + 5 * 64 + 128 = 596 bytes. An empty result means that OpenSSL
  // could not give one of the numbers.
  Bytes blob = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  // The public exponent is read back from offset 16 of the peer's PUBLICKEYBLOB, so that both
  // blobs of a peer carry the same one.
  const DWORD rgdwHeader[] = {CALG_RSA_KEYX, 0x32415352 /* RSA2 */, nBits, BlobDword(peer.blob, 16)};
  const BYTE* pb = reinterpret_cast<const BYTE*>(rgdwHeader);
  blob.insert(blob.end(), pb, pb + sizeof(rgdwHeader));
  // The blob has no tags; a reader knows each number only by its place and width. The order of
  // this table is therefore the format: modulus, two primes, two exponents, coefficient, private
  // exponent.
  const struct {
    const char* pszParam;
    unsigned nBytes;
  } numbers[] = {{OSSL_PKEY_PARAM_RSA_N, nBits / 8},         {OSSL_PKEY_PARAM_RSA_FACTOR1, nBits / 16},
                 {OSSL_PKEY_PARAM_RSA_FACTOR2, nBits / 16},   {OSSL_PKEY_PARAM_RSA_EXPONENT1, nBits / 16},
                 {OSSL_PKEY_PARAM_RSA_EXPONENT2, nBits / 16}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, nBits / 16},
                 {OSSL_PKEY_PARAM_RSA_D, nBits / 8}};
  for (const auto& number : numbers) {
    BIGNUM* bn = nullptr;
    Bytes bytes(number.nBytes);
    // The padded conversion answers -1 when a number is wider than its place. The check catches
    // that, since a number cut short would shift or spoil what follows it.
    if (EVP_PKEY_get_bn_param(peer.pKey, number.pszParam, &bn) != 1 ||
        BN_bn2lebinpad(bn, bytes.data(), static_cast<int>(bytes.size())) < 0) {
      BN_free(bn);
      return {};
    }
    BN_free(bn);
    blob.insert(blob.end(), bytes.begin(), bytes.end());
  }
  return blob;
}

// A SHA-256 signature by the context's key of that spec, checked by OpenSSL
// with the peer's key.
DWORD SignedForPeer(HCRYPTPROV hProv, DWORD dwKeySpec, const SRsaPeer& peer, const Bytes& message) {
  HCRYPTHASH hHash = 0;
  if (!CryptCreateHash(hProv, CALG_SHA_256, 0, 0, &hHash)) return GetLastError();
  DWORD dwResult = Code(CryptHashData(hHash, message.data(), static_cast<DWORD>(message.size()), 0));
  // 512 bytes hold the signature of a key of up to 4096 bits, twice what the largest key here
  // needs.
  Bytes sig(512);
  DWORD cb = static_cast<DWORD>(sig.size());
  if (dwResult == 0) dwResult = Code(CryptSignHashA(hHash, dwKeySpec, nullptr, 0, sig.data(), &cb));
  CryptDestroyHash(hHash);
  if (dwResult != 0) return dwResult;
  sig.resize(cb);
  // The provider's signature comes lowest byte first; OpenSSL verifies it highest byte first.
  std::reverse(sig.begin(), sig.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Checking with the peer's key, not with one exported from the provider, shows that the
  // container signs with the very key that was imported into it.
  const bool bVerified = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, peer.pKey) == 1 &&
                         EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // A signature OpenSSL rejects is reported as NTE_BAD_SIGNATURE, so the message tells it apart
  // from a signing call that failed with a code of its own.
  return bVerified ? 0 : static_cast<DWORD>(NTE_BAD_SIGNATURE);
}

// OpenSSL's RSA encryption (PKCS #1 v1.5, or OAEP with SHA-1 and no label
// as CryptoAPI's CRYPT_OAEP has it) with the peer's key, in CryptoAPI's
// byte order; and its decryption of a CryptoAPI cipher text, empty when the
// padding is not what it was told.
EVP_PKEY_CTX* PeerCipherContext(const SRsaPeer& peer, bool bEncrypt, int nPadding) {
  // Sets up a context for one operation and one padding. The caller owns the result; null means
  // that some step was refused, and the callers turn that into an empty result.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(peer.pKey, nullptr);
  const bool bOk = ctx != nullptr && (bEncrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                   EVP_PKEY_CTX_set_rsa_padding(ctx, nPadding) == 1 &&
                   (nPadding != RSA_PKCS1_OAEP_PADDING || (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 &&
                                                           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1));
  if (bOk) return ctx;
  EVP_PKEY_CTX_free(ctx);
  return nullptr;
}
Bytes PeerEncrypt(const SRsaPeer& peer, const Bytes& plain, int nPadding) {
  EVP_PKEY_CTX* ctx = PeerCipherContext(peer, true, nPadding);
  // The buffer is as large as the modulus, the length of any RSA cipher text of this key; n goes
  // in as the room and comes out as the length written.
  Bytes cipher(static_cast<std::size_t>(EVP_PKEY_get_size(peer.pKey)));
  std::size_t n = cipher.size();
  const bool bOk = ctx != nullptr && EVP_PKEY_encrypt(ctx, cipher.data(), &n, plain.data(), plain.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  // Empty means that the encryption failed. A caller that sends the result on would then see the
  // provider refuse an empty cipher text.
  cipher.resize(bOk ? n : 0);
  std::reverse(cipher.begin(), cipher.end());
  return cipher;
}
Bytes PeerDecrypt(const SRsaPeer& peer, Bytes capi, int nPadding) {
  // The parameter is a copy, so it can be turned round in place without touching the caller's
  // cipher text.
  std::reverse(capi.begin(), capi.end());
  EVP_PKEY_CTX* ctx = PeerCipherContext(peer, false, nPadding);
  Bytes plain(capi.size());
  std::size_t n = plain.size();
  const bool bOk = ctx != nullptr && EVP_PKEY_decrypt(ctx, plain.data(), &n, capi.data(), capi.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  // A padding that does not match makes the decryption fail and the result empty, which differs
  // from the expected text in the rows that compare it.
  plain.resize(bOk ? n : 0);
  return plain;
}

// An OAEP cipher text whose block does not also read as PKCS #1 v1.5: the
// block's second byte is random, and where it is 02 (one block in 256) a
// PKCS #1 v1.5 reading takes most such blocks, as any such reading must.
// The rows that read OAEP cipher text without CRYPT_OAEP expect NTE_BAD_DATA.
Bytes PeerEncryptOaepOnly(const SRsaPeer& peer, const Bytes& plain) {
  Bytes cipher;
  // One block in 256 has to be thrown away, so a second try is already rare; the limit only keeps
  // the loop from running on without end.
  for (int nTries = 0; nTries < 64; ++nTries) {
    cipher = PeerEncrypt(peer, plain, RSA_PKCS1_OAEP_PADDING);
    // Decrypting without padding gives the whole block back, 256 bytes for this key size: a
    // leading 00, then the masked seed. Index 1 is the seed's first byte, the one a PKCS #1 v1.5
    // reading would want to be 02.
    const Bytes block = PeerDecrypt(peer, cipher, RSA_NO_PADDING);
    // A failure of OpenSSL ends the loop as well, since another try would meet it again; what came
    // out is then returned as it is.
    if (cipher.empty() || block.size() < 2 || block[1] != 0x02) break;
  }
  return cipher;
}

// CryptEncrypt of the text in one final call with these flags; the cipher
// text, or empty with the error in *pdwError.
Bytes EncryptFlagged(HCRYPTKEY hKey, DWORD dwFlags, const Bytes& plain, DWORD* pdwError) {
  Bytes data = plain;
  // CryptEncrypt works in place and needs room for padding or a whole RSA block. 32 bytes of text
  // get a buffer of 544, which holds the 256-byte block of a 2048-bit key as well as a block
  // cipher's extra 8 bytes.
  data.resize(std::max<std::size_t>(plain.size() + 512, 512));
  // Goes in as the length of the text and comes out as the length of the cipher text; the size of
  // the buffer is passed separately.
  DWORD cb = static_cast<DWORD>(plain.size());
  *pdwError = Code(CryptEncrypt(hKey, 0, TRUE, dwFlags, data.data(), &cb, static_cast<DWORD>(data.size())));
  data.resize(*pdwError == 0 ? cb : 0);
  return data;
}
// CryptDecrypt with these flags: 0 when the plain text is the expected one.
DWORD DecryptsTo(HCRYPTKEY hKey, DWORD dwFlags, Bytes cipher, const Bytes& expected) {
  // CryptDecrypt overwrites the cipher text with the plain text, so the function works on its own
  // copy and cuts it to the length that comes back.
  DWORD cb = static_cast<DWORD>(cipher.size());
  if (!CryptDecrypt(hKey, 0, TRUE, dwFlags, cipher.data(), &cb)) return GetLastError();
  cipher.resize(cb);
  return cipher == expected ? 0 : kWrongAnswer;
}

// A SIMPLEBLOB of a session key wrapped under the key-exchange algorithm.
Bytes SimpleBlob(ALG_ID algKey, ALG_ID algWrap, const Bytes& wrapped) {
  // The label algKey stands in the header at offset 4, the wrapping algorithm at offset 8 and the
  // wrapped key from offset 12. A key wrapped with RSA-2048 gives 12 + 256 = 268 bytes. Nothing
  // checks that the label fits the wrapped bytes, which is what the rows with a wrong label rely
  // on.
  Bytes blob = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0};
  const DWORD rgdwAlgs[] = {algKey, algWrap};
  const BYTE* pb = reinterpret_cast<const BYTE*>(rgdwAlgs);
  blob.insert(blob.end(), pb, pb + sizeof(rgdwAlgs));
  blob.insert(blob.end(), wrapped.begin(), wrapped.end());
  return blob;
}

// Whether a 3DES key ciphers as OpenSSL does with those key bytes (CBC,
// the IV set through KP_IV, or zero bytes when bSetIv is false).
DWORD CiphersLike3Des(HCRYPTKEY hKey, const Bytes& key, bool bSetIv = true) {
  const Bytes iv(8, bSetIv ? 0x1F : 0x00);
  // Without bSetIv the key is left as it came, and the comparison then shows that it streams from
  // eight zero bytes. The key has to be fresh for that: data ciphered earlier without a final call
  // would have moved its chain on.
  if (bSetIv && !CryptSetKeyParam(hKey, KP_IV, iv.data(), 0)) return GetLastError();
  // 40 bytes are five whole blocks, so the padding adds a sixth and both sides must give 48 bytes.
  const Bytes plain(40, 0x6B);
  DWORD dwError = 0;
  const Bytes cipher = EncryptFlagged(hKey, 0, plain, &dwError);
  if (dwError != 0) return dwError;
  Bytes expected(plain.size() + 16);
  int n1 = 0;
  int n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool bOk = EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                   EVP_EncryptUpdate(ctx, expected.data(), &n1, plain.data(), static_cast<int>(plain.size())) == 1 &&
                   EVP_EncryptFinal_ex(ctx, expected.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  expected.resize(bOk ? static_cast<std::size_t>(n1 + n2) : 0);
  // A failure on OpenSSL's side counts as a wrong answer too, so the row cannot pass without a
  // real comparison.
  return bOk && cipher == expected ? 0 : kWrongAnswer;
}

#ifndef ZIMO_SOURCE_DIR
#error ZIMO_SOURCE_DIR must name the source tree, whose docs/provider.md the rows hold to the provider
#endif

// docs/provider.md's paragraph after the marker <!-- pszMarker: ... -->, its
// lines joined by single spaces (how it is wrapped is not the promise).
std::string ProviderPageParagraph(const char* pszMarker) {
  // The source directory is given without a drive, so Z: is put in front: a tree at /src is read
  // as Z:/src/docs/provider.md.
  std::wstring strPath = L"Z:";
  for (const char* p = ZIMO_SOURCE_DIR "/docs/provider.md"; *p != '\0'; ++p) {
    // Each byte is widened on its own, by way of unsigned char so that one above 0x7F does not
    // turn negative. This is right for ASCII paths.
    strPath += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  }
  const std::string strPage = ReadHostFile(strPath);
  const std::size_t nMarker = strPage.find(std::string("<!-- ") + pszMarker + ":");
  // A missing marker gives an empty string, which equals neither expected paragraph, so the row
  // that compares it fails.
  if (nMarker == std::string::npos) return {};
  std::size_t nLine = strPage.find('\n', nMarker);
  std::string strParagraph;
  // nLine stands on the line break before the line to read next. The paragraph ends at an empty
  // line, where the next character is a line break again, or at the end of the page.
  while (nLine != std::string::npos && nLine + 1 < strPage.size() && strPage[nLine + 1] != '\n') {
    const std::size_t nEnd = strPage.find('\n', nLine + 1);
    // A last line without a line break is taken to the end of the page, since substr reads npos as
    // everything that is left.
    const std::string strLine = strPage.substr(nLine + 1, nEnd == std::string::npos ? nEnd : nEnd - nLine - 1);
    strParagraph += (strParagraph.empty() ? "" : " ") + strLine;
    nLine = nEnd;
  }
  return strParagraph;
}

// What docs/provider.md promises of verification contexts, held by the rows
// that follow its check; a change of either is a change of both.
constexpr char kVerifyContextParagraph[] =
    "Verification contexts. CRYPT_VERIFYCONTEXT is examined only when no container is named. Without a name the "
    "context opens no container and holds no key of a token: CryptGetUserKey answers NTE_NO_KEY, and CryptSignHash "
    "and a PIN set on it (PP_KEYEXCHANGE_PIN, PP_SIGNATURE_PIN) answer NTE_BAD_DATA. With a name the flag changes "
    "nothing: the context opens that container (with CRYPT_NEWKEYSET it creates it), CryptGetUserKey gives the "
    "container's keys, and CryptSignHash signs with the token's key, asking for the PIN in the provider's dialog when "
    "it has none (see \"Handing in the PIN\" above), or answering NTE_SILENT_CONTEXT instead when the context was "
    "acquired with CRYPT_SILENT. An application that wants no prompt adds CRYPT_SILENT.";

// What docs/provider.md promises of sizes and of the parameters that answer
// otherwise, held by the rows that follow its check.
constexpr char kSizesAndParametersParagraph[] =
    "Sizes and parameters. Every call that returns bytes (CryptGetProvParam, CryptGetKeyParam, CryptGetHashParam, "
    "CryptExportKey, CryptSignHash, CryptEncrypt) answers a null buffer with the size and a buffer too short with "
    "ERROR_MORE_DATA and the size. These parameters answer otherwise, as a caller of advapi32 sees them. KP_IV of a "
    "key whose IV was never set answers NTE_BAD_DATA, for a null buffer as for any other: a block cipher's session "
    "key streams from an IV of zero bytes until CryptSetKeyParam sets one, and KP_IV then answers by the rule above "
    "(8 bytes); an RC4 key takes none (E_INVALIDARG). KP_MODE is set only: CryptSetKeyParam takes CRYPT_MODE_CBC (a "
    "session key's first mode), CRYPT_MODE_ECB and any other number, which a block cipher's next CryptEncrypt or "
    "CryptDecrypt answers with NTE_BAD_ALGID, and CryptGetKeyParam of KP_MODE answers NTE_NOT_SUPPORTED. "
    "PP_KEYSET_SEC_DESCR is neither read nor set (the token guards its containers with its PIN, not with a "
    "descriptor): CryptGetProvParam answers NTE_NOT_SUPPORTED on a context of a token's container and E_INVALIDARG "
    "(0x80070057) on a CRYPT_VERIFYCONTEXT context without a container name, and CryptSetProvParam answers 0x80070032 "
    "(ERROR_NOT_SUPPORTED as an HRESULT) on either, as it does for every parameter the provider does not set.";

// A call that returns bytes: fn(buffer or null, in: its size, out: the
// length) -> BOOL.
using FnSized = std::function<BOOL(BYTE*, DWORD*)>;

// A null buffer asks for the size; a buffer one byte short is refused with
// ERROR_MORE_DATA and that size; a buffer of that size takes the answer.
DWORD AnswersSizes(const FnSized& fn) {
  // Runs the three stages one after another and stops at the first that is off. For a KP_IV of 8
  // bytes the call must report 8 for null, refuse 7 with ERROR_MORE_DATA and report 8 again, then
  // succeed with 8.
  DWORD cbNeeded = 0;
  if (!fn(nullptr, &cbNeeded)) return GetLastError();
  if (cbNeeded == 0) return kWrongAnswer;
  // The allocation is 16 bytes larger than the call is told. Only the length in cb tells it that
  // the buffer is too short.
  Bytes buffer(cbNeeded + 16);
  DWORD cb = cbNeeded - 1;
  if (fn(buffer.data(), &cb)) return kWrongAnswer;
  if (GetLastError() != ERROR_MORE_DATA) return GetLastError();
  if (cb != cbNeeded) return kWrongAnswer;
  cb = cbNeeded;
  if (!fn(buffer.data(), &cb)) return GetLastError();
  // The answer may be shorter than the size reported for a null buffer, but neither empty nor
  // longer.
  return cb != 0 && cb <= cbNeeded ? 0 : kWrongAnswer;
}

// CryptEncrypt of 16 bytes in a buffer of *pcb bytes (none for a null one).
BOOL EncryptSized(HCRYPTKEY hKey, BYTE* pb, DWORD* pcb) {
  // Fits CryptEncrypt to the shape AnswersSizes expects. There the length going in is the room in
  // the buffer, while CryptEncrypt wants the length of the text in the same parameter and the room
  // in another, so the two are swapped over here. With 3DES the 16 bytes need 24: the stages pass
  // 0, 23 and 24.
  const DWORD cbBuffer = pb != nullptr ? *pcb : 0;
  // At least 16 bytes, because the call is told of 16 bytes of text whatever room it is offered.
  // The cipher text lands here and is dropped: pb only says whether a buffer was given.
  Bytes data(cbBuffer > 16 ? cbBuffer : 16, 0x33);
  DWORD cb = 16;
  const BOOL bOk = CryptEncrypt(hKey, 0, TRUE, 0, pb != nullptr ? data.data() : nullptr, &cb, cbBuffer);
  *pcb = cb;
  return bOk;
}

// CryptEncrypt and CryptDecrypt of one block with a key.
DWORD EncryptWith(HCRYPTKEY hKey) {
  // Only the code matters here. The buffer leaves ample room for the cipher text, so a refusal has
  // to come from the key.
  Bytes data(256, 0x21);
  DWORD cb = 16;
  return Code(CryptEncrypt(hKey, 0, TRUE, 0, data.data(), &cb, static_cast<DWORD>(data.size())));
}
// The bytes are no real cipher text. It serves the rows in which the key itself must be refused,
// with NTE_BAD_KEY or NTE_PERM; cbCipher only gives the data a believable length.
DWORD DecryptWith(HCRYPTKEY hKey, DWORD cbCipher) {
  Bytes data(cbCipher, 0x21);
  DWORD cb = cbCipher;
  return Code(CryptDecrypt(hKey, 0, TRUE, 0, data.data(), &cb));
}

// A whole text through a session key and back: the size query answers the
// length the encryption gives, and the decryption gives the text back.
DWORD RoundTrip(HCRYPTKEY hKey, const Bytes& plain) {
  DWORD cbNeeded = static_cast<DWORD>(plain.size());
  if (!CryptEncrypt(hKey, 0, TRUE, 0, nullptr, &cbNeeded, 0)) return GetLastError();
  Bytes data = plain;
  // Never smaller than the text, so that the whole text is still in the buffer for the call that
  // encrypts it in place.
  data.resize(std::max<std::size_t>(cbNeeded, plain.size()));
  DWORD cb = static_cast<DWORD>(plain.size());
  if (!CryptEncrypt(hKey, 0, TRUE, 0, data.data(), &cb, static_cast<DWORD>(data.size()))) return GetLastError();
  // The size promised for a null buffer must be the size delivered: 300 bytes of text give 304
  // under a block cipher and 300 under RC4. The text must also have changed, so that a key which
  // ciphers nothing does not pass.
  if (cb != cbNeeded || std::equal(plain.begin(), plain.end(), data.begin())) return kWrongAnswer;
  // The encryption was a final one, which sets the key back to its starting state, so the same key
  // can decrypt from the beginning. cb already holds the length of the cipher text.
  if (!CryptDecrypt(hKey, 0, TRUE, 0, data.data(), &cb)) return GetLastError();
  return cb == plain.size() && std::equal(plain.begin(), plain.end(), data.begin()) ? 0 : kWrongAnswer;
}

// The final decryption of two blocks whose plain text ends in 0, which no
// padding ends with: a block cipher's key in the given mode encrypts them
// as they are (not final), then decrypts them as the last of a text.
DWORD DecryptBadPadding(HCRYPTKEY hKey, DWORD dwMode) {
  // Mode 0 means that KP_MODE is left alone; the RC4 rows pass it, having no block mode.
  if (dwMode != 0 && !CryptSetKeyParam(hKey, KP_MODE, reinterpret_cast<const BYTE*>(&dwMode), 0)) {
    return GetLastError();
  }
  Bytes data(16, 0x42);
  // PKCS #5 padding ends in a byte from 1 to 8, so a final 0 cannot be taken for padding. In CBC
  // the second block depends only on the cipher text of the first, so its last byte comes back as
  // 0 whatever IV the decryption starts from.
  data.back() = 0;
  DWORD cb = static_cast<DWORD>(data.size());
  // A call that is not final adds no padding, so 16 bytes must stay 16. If this step fails, the
  // marker code keeps its error from passing for the NTE_BAD_DATA expected of the decryption.
  if (!CryptEncrypt(hKey, 0, FALSE, 0, data.data(), &cb, cb) || cb != data.size()) return kEarlierStepFailed;
  return Code(CryptDecrypt(hKey, 0, TRUE, 0, data.data(), &cb));
}

// One check: the text for the failure message, the closure that does the work and the code it must
// return. The closures mostly hold references to a test's local variables, so rows have to be run
// before that test returns.
struct SRow {
  std::string strWhat;
  std::function<DWORD()> fn;
  DWORD dwExpected;
};

// Run in a child process by ContainersAnotherProcessMakesAndDeletesAreSeen
// and ProcessesThatDeleteAContainerEndCleanly: "make <name>" makes the
// container with a signature key pair, "delete <name> <name>..." deletes
// the containers; the test fails at the first failing call. "delete-exit
// <name>..." deletes and then ends the process at once, as an application
// that returns from main after its delete does (its code 0 when every call
// went through), and "delete-hold-exit <name>..." the same without
// releasing its verification context first.
TEST_F(CApplicationBehaviour, WorkerMakesOrDeletesAContainer) {
  char szJob[128] = {};
  // In an ordinary run the variable is not set and the test skips itself; it does its work only in
  // a process started by RunWorker.
  if (GetEnvironmentVariableA(kWorkerVariable, szJob, sizeof(szJob)) == 0) GTEST_SKIP() << "worker only";
  const std::string strJob = szJob;
  // The first space parts the verb from the names. A job without one has no name to work on and
  // fails here.
  const std::size_t nSpace = strJob.find(' ');
  ASSERT_NE(nSpace, std::string::npos);
  const std::string strName = strJob.substr(nSpace + 1);
  const std::string strVerb = strJob.substr(0, nSpace);
  const bool bEnds = strVerb == "delete-exit" || strVerb == "delete-hold-exit";
  // Registered before the provider is loaded, this runs last of the exit
  // handlers, as an application's own work at exit (files flushed, logs
  // written) does: whatever a library handed to the process's exit runs
  // before it, while the library's threads still run, as they do until
  // ExitProcess.
  if (bEnds) std::atexit(+[] { Sleep(300); });
  DWORD dwCode = 0;
  HCRYPTPROV hVerify = 0;
  dwCode = Acquire(&hVerify, nullptr, CRYPT_VERIFYCONTEXT);
  if (dwCode == 0) {
    // The fallback PIN belongs to one process, so the worker has to set its own; what the parent
    // set does not reach it. Without it the token's PIN request would have no answer here.
    dwCode = Code(CryptSetProvParam(hVerify, kSetFallbackPin, reinterpret_cast<const BYTE*>(kUserPin), 0));
  }
  if (dwCode == 0 && strVerb == "make") {
    HCRYPTPROV hProv = 0;
    dwCode = Acquire(&hProv, strName.c_str(), CRYPT_NEWKEYSET);
    HCRYPTKEY hKey = 0;
    if (dwCode == 0) dwCode = Code(CryptGenKey(hProv, AT_SIGNATURE, 0, &hKey));
    if (hKey != 0) CryptDestroyKey(hKey);
    if (hProv != 0) CryptReleaseContext(hProv, 0);
  } else {
    // nAt stands on the space before the next name. For a job of delete, a and b it is 6, then 8,
    // and npos after the last name. The loop stops at the first failure. It also does nothing when
    // an earlier step failed, since this branch is entered then as well, even for make.
    for (std::size_t nAt = nSpace; dwCode == 0 && nAt != std::string::npos;) {
      const std::size_t nNext = strJob.find(' ', nAt + 1);
      const std::string strOne = strJob.substr(nAt + 1, nNext == std::string::npos ? nNext : nNext - nAt - 1);
      HCRYPTPROV hProv = 0;
      dwCode = Acquire(&hProv, strOne.c_str(), CRYPT_DELETEKEYSET);
      nAt = nNext;
    }
  }
  // For delete-hold-exit the context is left open on purpose, so that the process ends while it
  // still holds it.
  if (hVerify != 0 && strVerb != "delete-hold-exit") CryptReleaseContext(hVerify, 0);
  // Leaves at once through the exit handlers instead of returning to the test framework, so the
  // code the parent sees is 0 or 1 unless the ending itself goes wrong. For the other verbs the
  // check below decides how the test, and with it the process, ends.
  if (bEnds) std::exit(dwCode == 0 ? 0 : 1);
  EXPECT_EQ(dwCode, 0u) << strJob << ": 0x" << std::hex << dwCode;
}

// The exit code of a worker process doing strJob (see above); what it
// answered when it could not be started or did not end.
DWORD RunWorker(const std::string& strJob) {
  PROCESS_INFORMATION info{};
  if (!StartWorkerProcess(kWorkerVariable, strJob, "CApplicationBehaviour.WorkerMakesOrDeletesAContainer", 0,
                          &info)) {
    return kEarlierStepFailed;
  }
  // Stays in place when the child is still running after two minutes or its code cannot be read,
  // so that neither looks like a finished job.
  DWORD dwExit = kEarlierStepFailed;
  if (WaitForSingleObject(info.hProcess, 120000) == WAIT_OBJECT_0) GetExitCodeProcess(info.hProcess, &dwExit);
  // Starting a process hands out a thread handle and a process handle, and both have to be closed.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return dwExit;
}

// A process that deleted a container ends as any other: its delete's
// notice sets this process's own detector reloading the token, and the
// process's end must not meet that work halfway. Each child deletes a
// container this process made and ends at once; its exit code is its
// job's (0), never an exception's. Enough children, in each case, that an
// end that fails one time in four cannot pass.
TEST_F(CApplicationBehaviour, ProcessesThatDeleteAContainerEndCleanly) {
  const bool bRsa = IsRsaRun();
  const std::string strSuffix = std::to_string(GetCurrentProcessId() % 10000);
  constexpr int kChildren = 8;
  const struct {
    const char* pszWhat;
    bool bHeldHere;       // this process holds contexts on the token meanwhile
    const char* pszJob;   // the child's job
  } cases[] = {{"no context held here, child releases its context and ends", false, "delete-exit"},
               {"no context held here, child ends holding its context", false, "delete-hold-exit"},
               {"contexts held here, child releases its context and ends", true, "delete-exit"},
               {"contexts held here, child ends holding its context", true, "delete-hold-exit"}};
  int nCase = 0;
  for (const auto& test : cases) {
    // Declared inside the loop, so that the contexts and keys of one case are released before the
    // next begins; a case without held contexts must not inherit any.
    SState s;
    ASSERT_EQ(Acquire(&s.hVerify, nullptr, CRYPT_VERIFYCONTEXT), 0u);
    s.Keep(s.hVerify);
    ASSERT_TRUE(CryptSetProvParam(s.hVerify, kSetFallbackPin, reinterpret_cast<const BYTE*>(kUserPin), 0));
    if (test.bHeldHere) {
      HCRYPTPROV hHeld = 0;
      ASSERT_EQ(Acquire(&hHeld, ("held-" + strSuffix).c_str(), CRYPT_NEWKEYSET), 0u);
      s.Keep(hHeld);
      HCRYPTKEY hKey = 0;
      ASSERT_TRUE(CryptGenKey(hHeld, AT_SIGNATURE, 0, &hKey));
      s.KeepKey(hKey);
    }
    std::vector<std::string> failures;
    for (int i = 0; i < kChildren; ++i) {
      // The case, the child and the run are all in the name: child 5 of case 2 in process 51234
      // works on del25-1234.
      const std::string strName = "del" + std::to_string(nCase) + std::to_string(i) + "-" + strSuffix;
      HCRYPTPROV hMade = 0;
      ASSERT_EQ(Acquire(&hMade, strName.c_str(), CRYPT_NEWKEYSET), 0u) << strName;
      HCRYPTKEY hKey = 0;
      ASSERT_TRUE(CryptGenKey(hMade, AT_SIGNATURE, 0, &hKey)) << strName;
      CryptDestroyKey(hKey);
      // This process lets go of the container before the child deletes it, so in the first two
      // cases it holds no container's context while the child runs.
      CryptReleaseContext(hMade, 0);
      const DWORD dwExit = RunWorker(std::string(test.pszJob) + " " + strName);
      // The codes are collected instead of stopping the test, so that the message can say how many
      // of the eight children ended badly and how.
      if (dwExit != 0) {
        char szExit[16];
        std::snprintf(szExit, sizeof(szExit), "0x%08lX", static_cast<unsigned long>(dwExit));
        failures.push_back(szExit);
      }
      // Gone whatever the child's end was: the table after this one counts
      // the token's places.
      HCRYPTPROV hGone = 0;
      // The result is not checked: when the child did its job the container is already gone, and
      // the call fails as it should.
      Acquire(&hGone, strName.c_str(), CRYPT_DELETEKEYSET);
    }
    EXPECT_TRUE(failures.empty()) << (bRsa ? "[RSA token] " : "[SM2 token] ") << test.pszWhat << ": "
                                  << failures.size() << " of " << kChildren << " children ended with "
                                  << ::testing::PrintToString(failures);
    if (test.bHeldHere) {
      HCRYPTPROV hGone = 0;
      // The container is deleted while its context is still open here; s releases the context and
      // the key when the case ends.
      Acquire(&hGone, ("held-" + strSuffix).c_str(), CRYPT_DELETEKEYSET);
    }
    ++nCase;
  }
}

// Another process's containers, seen by a process that keeps running: one
// made there is listed, opened and not made again here; one deleted there
// (with a key pair made here and no certificate yet) is neither listed nor
// opened, and can be made again.
TEST_F(CApplicationBehaviour, ContainersAnotherProcessMakesAndDeletesAreSeen) {
  const bool bRsa = IsRsaRun();
  const std::string strSuffix = std::to_string(GetCurrentProcessId() % 10000);
  const std::string strKept = "kc1-" + strSuffix;
  const std::string strMadeThere = "xs1-" + strSuffix;
  const std::string strDeletedThere = "xs2-" + strSuffix;
  SState s;
  ASSERT_EQ(Acquire(&s.hVerify, nullptr, CRYPT_VERIFYCONTEXT), 0u);
  s.Keep(s.hVerify);
  ASSERT_TRUE(CryptSetProvParam(s.hVerify, kSetFallbackPin, reinterpret_cast<const BYTE*>(kUserPin), 0));

  // 0 when the child's job went through.
  const auto inChild = [](const std::string& strJob) -> DWORD {
    // Any failure of the child becomes the marker code, so that it cannot match an NTE code which
    // a row expects.
    return RunWorker(strJob) == 0 ? 0 : kEarlierStepFailed;
  };
  // Opens the container and looks for its signature key, so a container that is found but came
  // without its key pair fails too. The handles stay open until the test ends, as in a program
  // that keeps running.
  const auto open = [&](const std::string& strName) {
    HCRYPTPROV h = 0;
    DWORD dw = Acquire(&h, strName.c_str(), 0);
    s.Keep(h);
    HCRYPTKEY hKey = 0;
    if (dw == 0) dw = Code(CryptGetUserKey(h, AT_SIGNATURE, &hKey));
    s.KeepKey(hKey);
    return dw;
  };
  // With bKeyPair false the container stays empty, which is enough for a row that only wants to
  // see it listed or refused as existing.
  const auto make = [&](const std::string& strName, bool bKeyPair) {
    HCRYPTPROV h = 0;
    DWORD dw = Acquire(&h, strName.c_str(), CRYPT_NEWKEYSET);
    s.Keep(h);
    HCRYPTKEY hKey = 0;
    if (dw == 0 && bKeyPair) dw = Code(CryptGenKey(h, AT_SIGNATURE, 0, &hKey));
    s.KeepKey(hKey);
    return dw;
  };
  const auto deleted = [&](const std::string& strName) {
    HCRYPTPROV h = 0;
    return Acquire(&h, strName.c_str(), CRYPT_DELETEKEYSET);
  };
  // 0 when the listing names the container, kWrongAnswer when it does not.
  const auto listed = [&](const std::string& strName) { return EnumeratesContainer(s.hVerify, strName); };
  const auto notListed = [&](const std::string& strName) {
    // Swaps the two answers of the listing: found becomes kWrongAnswer and not found becomes 0.
    // Any other error is passed on, so that a listing that failed does not count as the container
    // being gone.
    const DWORD dw = listed(strName);
    return dw == 0 ? kWrongAnswer : dw == kWrongAnswer ? 0 : dw;
  };

  // The rows build on each other: the child's container must exist before it is opened here, and
  // both containers must have been seen here before the child deletes them, since the point is
  // whether this process notices the change.
  const std::vector<SRow> rows = {
      {"a container made here, listed", [&] { DWORD dw = make(strKept, false); return dw != 0 ? dw : listed(strKept); },
       0},
      {"another process makes a container with a key pair", [&] { return inChild("make " + strMadeThere); }, 0},
      {"the container made there, listed here", [&] { return listed(strMadeThere); }, 0},
      {"the container made there, opened here with its key", [&] { return open(strMadeThere); }, 0},
      {"the container made there, not made again here", [&] { return make(strMadeThere, false); },
       static_cast<DWORD>(NTE_EXISTS)},
      {"a container made here with a key pair and no certificate",
       [&] { DWORD dw = make(strDeletedThere, true); return dw != 0 ? dw : listed(strDeletedThere); }, 0},
      {"another process deletes it and the one it made",
       [&] { return inChild("delete " + strDeletedThere + " " + strMadeThere); }, 0},
      {"the container deleted there, not listed here", [&] { return notListed(strDeletedThere); }, 0},
      {"the container deleted there, not opened here", [&] { return open(strDeletedThere); },
       static_cast<DWORD>(NTE_BAD_KEYSET)},
      {"the container deleted there, made again here", [&] { return make(strDeletedThere, true); }, 0},
      {"the container deleted there, not listed here either", [&] { return notListed(strMadeThere); }, 0},
      {"the container deleted there, not opened here either", [&] { return open(strMadeThere); },
       static_cast<DWORD>(NTE_BAD_KEYSET)},
      {"the container made here first, still listed", [&] { return listed(strKept); }, 0},
  };
  for (const SRow& row : rows) {
    // Cleared so that an error left by the row before cannot be read as this row's answer.
    SetLastError(0);
    const DWORD dwCode = row.fn();
    EXPECT_EQ(dwCode, row.dwExpected) << (bRsa ? "[RSA token] " : "[SM2 token] ") << row.strWhat << ": 0x"
                                      << std::hex << dwCode << ", expected 0x" << row.dwExpected;
  }
  // The table after this one counts the containers it keeps against the
  // token's five.
  deleted(strKept);
  // The results are ignored, since strMadeThere should be gone already. The two checks after this
  // show that the others went as well.
  deleted(strDeletedThere);
  deleted(strMadeThere);
  EXPECT_EQ(notListed(strKept), 0u);
  EXPECT_EQ(notListed(strDeletedThere), 0u);
}

// Parameter 82 is taken unchecked. A wrong one costs the token one try at
// the first operation that needs the PIN, and is forgotten then: a silent
// application that keeps signing does not block the PIN. A later one is
// tried again.
TEST_F(CApplicationBehaviour, ARefusedFallbackPinCostsTheTokenOneTry) {
  const bool bRsa = IsRsaRun();
  const std::string strName = "fb-" + std::to_string(GetCurrentProcessId() % 10000);
  constexpr char kWrongPin[] = "570293";
  const BYTE rgbNone[] = {0};
  SState s;
  ASSERT_EQ(Acquire(&s.hVerify, nullptr, CRYPT_VERIFYCONTEXT), 0u);
  s.Keep(s.hVerify);
  ASSERT_TRUE(CryptSetProvParam(s.hVerify, kSetFallbackPin, reinterpret_cast<const BYTE*>(kUserPin), 0));
  HCRYPTPROV hMade = 0;
  ASSERT_EQ(Acquire(&hMade, strName.c_str(), CRYPT_NEWKEYSET), 0u);
  s.Keep(hMade);
  HCRYPTKEY hKey = 0;
  ASSERT_TRUE(CryptGenKey(hMade, AT_SIGNATURE, 0, &hKey));
  s.KeepKey(hKey);
  // A second context on the same container, which may not show a dialog. A signature through it
  // can use only a PIN the provider or the token already has.
  HCRYPTPROV hSilent = 0;
  ASSERT_EQ(Acquire(&hSilent, strName.c_str(), CRYPT_SILENT), 0u);
  s.Keep(hSilent);
  // Reads the counter from the simulated token itself and not through the provider, so what the
  // provider believes plays no part. -1 stands for a status that could not be read.
  const auto triesLeft = [] {
    const auto status = s_pServer->GetTokenStatus(s_token.dwIndex);
    return status ? static_cast<int>(status->pins[zimo::sim::kSimPinUser].byTriesLeft) : -1;
  };
  const int nMax = triesLeft();
  // Also catches the -1. A counter that is nearly used up could block the PIN during the test and
  // spoil the tests after it.
  ASSERT_GT(nMax, 3);

  // The token forgets the PIN this process gave it, then gets a wrong one.
  ASSERT_TRUE(CryptSetProvParam(hSilent, kCleanPin, rgbNone, 0));
  // Only the fallback PIN is replaced. Had the token kept its verified state, the signature below
  // would succeed without the wrong PIN ever being offered.
  ASSERT_TRUE(CryptSetProvParam(s.hVerify, kSetFallbackPin, reinterpret_cast<const BYTE*>(kWrongPin), 0));
  std::vector<DWORD> answers;
  // If the provider kept offering the wrong PIN, five signatures would cost five tries and block a
  // token that allows no more than that. Forgetting it after the first leaves the counter down by
  // one.
  for (int i = 0; i < 5; ++i) answers.push_back(SignWith(hSilent));
  const std::string strFamily = bRsa ? "[RSA token] " : "[SM2 token] ";
  // The first is the token's answer; the rest find no PIN to offer.
  const std::vector<DWORD> expected = {static_cast<DWORD>(SCARD_W_WRONG_CHV), static_cast<DWORD>(NTE_SILENT_CONTEXT),
                                       static_cast<DWORD>(NTE_SILENT_CONTEXT), static_cast<DWORD>(NTE_SILENT_CONTEXT),
                                       static_cast<DWORD>(NTE_SILENT_CONTEXT)};
  EXPECT_EQ(answers, expected) << strFamily;
  EXPECT_EQ(triesLeft(), nMax - 1) << strFamily << "five silent signatures";

  // The right one, set again, serves.
  ASSERT_TRUE(CryptSetProvParam(s.hVerify, kSetFallbackPin, reinterpret_cast<const BYTE*>(kUserPin), 0));
  EXPECT_EQ(SignWith(hSilent), 0u) << strFamily;
  // A correct PIN sets the token's counter back to its maximum, so the tests that follow start
  // with all tries left.
  EXPECT_EQ(triesLeft(), nMax) << strFamily;

  HCRYPTPROV hGone = 0;
  EXPECT_EQ(Acquire(&hGone, strName.c_str(), CRYPT_DELETEKEYSET), 0u);
}

TEST_F(CApplicationBehaviour, EveryRowAnswersTheStandardCode) {
  const bool bRsa = IsRsaRun();
  // At most four digits. It keeps container names of different runs apart and goes into the name
  // lengths worked out below.
  const std::string strSuffix = std::to_string(GetCurrentProcessId() % 10000);
  const std::string strMain = "app-main-" + strSuffix;
  const std::string strSm2 = "app-sm2-" + strSuffix;
  // 300 is not a multiple of 8: it makes 37 whole blocks and 4 bytes, so a block cipher pads it to
  // 304 and the sizes before and after differ.
  const Bytes document(300, 0x5A);
  SState s;

  // The peers' keys whose PUBLICKEYBLOBs are imported.
  const auto peer1024 = MakeRsaPeer(1024, 65537, CALG_RSA_KEYX);
  const auto peer2048 = MakeRsaPeer(2048, 3, CALG_RSA_SIGN);
  const auto peerKeyx2048 = MakeRsaPeer(2048, 17, CALG_RSA_KEYX);
  const auto peerSign1024 = MakeRsaPeer(1024, 0x10001, CALG_RSA_SIGN);
  // A missing peer would be dereferenced while the rows are built, so the test stops here if
  // OpenSSL could not make one.
  ASSERT_TRUE(peer1024 && peer2048 && peerKeyx2048 && peerSign1024);

  // Names whose tails differ, so that their containers are two.
  const std::string strLong40 = std::string(35 - strSuffix.size(), 'F') + "long-" + strSuffix;
  // The padding letters make up for the length of the suffix: with four digits there are 51
  // letters, the 5 bytes of the middle part and the digits, 60 in all. With a shorter suffix the
  // name still has 60 bytes.
  const std::string strLong60 = std::string(55 - strSuffix.size(), 'S') + "long-" + strSuffix;
  const auto openAndRelease = [](const std::string& strName) {
    HCRYPTPROV h = 0;
    const DWORD dw = Acquire(&h, strName.c_str(), 0);
    if (h != 0) CryptReleaseContext(h, 0);
    return dw;
  };
  // The first failing step's code: creation, opening by the same name (and
  // its key there), deletion by the same name.
  const auto madeOpenedDeleted = [&](const std::string& strName) {
    HCRYPTPROV hMade = 0;
    DWORD dw = Acquire(&hMade, strName.c_str(), CRYPT_NEWKEYSET);
    if (dw != 0) return dw;
    HCRYPTKEY hKey = 0;
    dw = Code(CryptGenKey(hMade, AT_SIGNATURE, 0, &hKey));
    if (hKey != 0) CryptDestroyKey(hKey);
    // Released before the container is opened again, so that the second acquisition has to find it
    // by name and not by a context that is still open.
    CryptReleaseContext(hMade, 0);
    if (dw != 0) return dw;
    HCRYPTPROV hOpened = 0;
    dw = Acquire(&hOpened, strName.c_str(), 0);
    if (dw != 0) return dw;
    dw = Code(CryptGetUserKey(hOpened, AT_SIGNATURE, &hKey));
    if (hKey != 0) CryptDestroyKey(hKey);
    CryptReleaseContext(hOpened, 0);
    if (dw != 0) return dw;
    HCRYPTPROV hDelete = 0;
    return Acquire(&hDelete, strName.c_str(), CRYPT_DELETEKEYSET);
  };
  // Names of n bytes, unique to the run; the device form of a name.
  const auto nameOf = [&](std::size_t n, char c) { return std::string(n - strSuffix.size(), c) + strSuffix; };
  // Used alone, with nothing after the last backslash, it names the token and no container; one of
  // the PIN rows hands the PIN to such a context.
  const std::string strDevice = "\\\\.\\" + s_token.strDevicePath + "\\";
  // A container made by one name (PP_CONTAINER answering strContainer) with
  // a signature key, then each of the other names opens it and finds the
  // key, the last one deletes it, and after that none of them opens it.
  const auto madeReachedDeleted = [&](const std::string& strMake, const std::string& strContainer,
                                      const std::vector<std::string>& others) {
    HCRYPTPROV hMade = 0;
    DWORD dw = Acquire(&hMade, strMake.c_str(), CRYPT_NEWKEYSET);
    if (dw != 0) return dw;
    char szName[256] = {};
    DWORD cb = sizeof(szName);
    HCRYPTKEY hKey = 0;
    dw = Code(CryptGetProvParam(hMade, PP_CONTAINER, reinterpret_cast<BYTE*>(szName), &cb, 0));
    // The container must report the plain name even when it was made by the device form. Only then
    // is the key made, so a wrong name shows as kWrongAnswer at once.
    if (dw == 0) dw = strContainer == szName ? Code(CryptGenKey(hMade, AT_SIGNATURE, 0, &hKey)) : kWrongAnswer;
    if (hKey != 0) CryptDestroyKey(hKey);
    CryptReleaseContext(hMade, 0);
    for (const std::string& strOther : others) {
      // Looks at the code of the creation on the first turn and at that of the name before on
      // later turns, so the loop stops at the first failure with its code.
      if (dw != 0) return dw;
      HCRYPTPROV hOpened = 0;
      dw = Acquire(&hOpened, strOther.c_str(), 0);
      if (dw != 0) return dw;
      dw = Code(CryptGetUserKey(hOpened, AT_SIGNATURE, &hKey));
      if (hKey != 0) CryptDestroyKey(hKey);
      CryptReleaseContext(hOpened, 0);
    }
    HCRYPTPROV hDelete = 0;
    // Deletion goes by the last name in the list, so the order in which a caller lists the names
    // decides which form is tried for deleting. The list must not be empty.
    if (dw == 0) dw = Acquire(&hDelete, others.back().c_str(), CRYPT_DELETEKEYSET);
    for (const std::string& strOther : others) {
      // After the deletion each form has to answer NTE_BAD_KEYSET. Anything else, success
      // included, counts as a wrong answer, since a container still reachable by one of its names
      // was not deleted.
      if (dw == 0 && openAndRelease(strOther) != static_cast<DWORD>(NTE_BAD_KEYSET)) dw = kWrongAnswer;
    }
    return dw;
  };
  // Two 60-byte names that share their last 39 bytes.
  const std::string strShared = nameOf(39, 'T');
  // 21 + 39 = 60 bytes. The two names differ only in their first 21, so a provider that told long
  // names apart by their tails alone would take them for one container.
  const std::string strLongA = std::string(21, 'A') + strShared;
  const std::string strLongB = std::string(21, 'B') + strShared;

  // Nothing in here runs until the loop at the end of the test. Handles such as s.hVerify are
  // still 0 while the rows are built, so a closure has to refer to them and read them when it
  // runs; a value copied now would be that 0.
  std::vector<SRow> rows = {
      // ---- the process's first acquisition fails: advapi32 unloads the
      // provider again, and the caller must still see why
      {"first acquisition, of a missing container",
       [&] {
         HCRYPTPROV h = 0;
         const DWORD dw = Acquire(&h, ("app-none-" + strSuffix).c_str(), 0);
         s.Keep(h);
         return dw;
       },
       static_cast<DWORD>(NTE_BAD_KEYSET)},
      // ---- a context that needs no token, no PIN and no container
      {"CRYPT_VERIFYCONTEXT", [&] { return Acquire(&s.hVerify, nullptr, CRYPT_VERIFYCONTEXT); }, 0},
      // The test's stand-in for the user: the PIN the token asks for.
      {"fallback PIN set",
       [&] { return Code(CryptSetProvParam(s.hVerify, kSetFallbackPin, reinterpret_cast<const BYTE*>(kUserPin), 0)); },
       0},

      // ---- open, else create
      {"open a missing container",
       [&] {
         HCRYPTPROV h = 0;
         const DWORD dw = Acquire(&h, strMain.c_str(), 0);
         s.Keep(h);
         return dw;
       },
       static_cast<DWORD>(NTE_BAD_KEYSET)},
      {"delete a missing container",
       [&] {
         HCRYPTPROV h = 0;
         return Acquire(&h, strMain.c_str(), CRYPT_DELETEKEYSET);
       },
       static_cast<DWORD>(NTE_BAD_KEYSET)},
      {"open, else create",
       [&] {
         // Opening has to fail first, because no earlier row made this container; if it succeeds,
         // something was left over and the row says so.
         if (Acquire(&s.hMain, strMain.c_str(), 0) == 0) return kWrongAnswer;
         // Acquire has only read the last error, so it can be read once more here.
         if (GetLastError() != static_cast<DWORD>(NTE_BAD_KEYSET)) return GetLastError();
         const DWORD dw = Acquire(&s.hMain, strMain.c_str(), CRYPT_NEWKEYSET);
         s.Keep(s.hMain);
         return dw;
       },
       0},
      {"create an existing container (open in the process)",
       [&] {
         HCRYPTPROV h = 0;
         const DWORD dw = Acquire(&h, strMain.c_str(), CRYPT_NEWKEYSET);
         s.Keep(h);
         return dw;
       },
       static_cast<DWORD>(NTE_EXISTS)},
      {"open the created container",
       [&] {
         HCRYPTPROV h = 0;
         const DWORD dw = Acquire(&h, strMain.c_str(), 0);
         s.Keep(h);
         return dw;
       },
       0},

      // ---- a name longer than a container keeps finds the container it
      // made, when opened and when deleted (40: one byte over, 60: well over)
      {"NEWKEYSET, open and delete by a 40-byte name", [&] { return madeOpenedDeleted(strLong40); }, 0},
      {"open the container deleted by a 40-byte name", [&] { return openAndRelease(strLong40); },
       static_cast<DWORD>(NTE_BAD_KEYSET)},
      {"NEWKEYSET, open and delete by a 60-byte name", [&] { return madeOpenedDeleted(strLong60); }, 0},
      {"open the container deleted by a 60-byte name", [&] { return openAndRelease(strLong60); },
       static_cast<DWORD>(NTE_BAD_KEYSET)},

      // ---- the device form "\\.\<token path>\<name>" names the container
      // <name> on that token, for creation, opening and deletion alike
      {"device form, 5-byte name: made, opened by both forms, deleted",
       [&] {
         // The letter and four digits, such as R1234. The length must not be below that of the
         // suffix, because nameOf subtracts the one from the other.
         const std::string strName = nameOf(5, 'R');
         return madeReachedDeleted(strDevice + strName, strName, {strName, strDevice + strName});
       },
       0},
      {"device form, 20-byte name: made, opened by both forms, deleted",
       [&] {
         const std::string strName = nameOf(20, 'E');
         return madeReachedDeleted(strDevice + strName, strName, {strName, strDevice + strName});
       },
       0},
      {"device form, 38-byte name: made, opened by both forms, deleted",
       [&] {
         const std::string strName = nameOf(38, 'N');
         // The names stand in the other order than in the two rows above, so this container, made
         // by the device form, is deleted by its plain name.
         return madeReachedDeleted(strDevice + strName, strName, {strDevice + strName, strName});
       },
       0},
      {"plain name made, opened and deleted in the device form",
       [&] {
         const std::string strName = nameOf(12, 'P');
         // The opposite direction: the plain name makes the container, and only the device form is
         // used to open and delete it.
         return madeReachedDeleted(strName, strName, {strDevice + strName});
       },
       0},

      // ---- a long name reaches the container it made and no other
      {"60-byte name A made, with a key",
       [&] {
         HCRYPTPROV h = 0;
         DWORD dw = Acquire(&h, strLongA.c_str(), CRYPT_NEWKEYSET);
         if (dw != 0) return dw;
         HCRYPTKEY hKey = 0;
         dw = Code(CryptGenKey(h, AT_SIGNATURE, 0, &hKey));
         if (hKey != 0) CryptDestroyKey(hKey);
         // Only the context is released. The container stays on the token for the three rows that
         // follow, the last of which deletes it.
         CryptReleaseContext(h, 0);
         return dw;
       },
       0},
      {"open by B, which ends in A's last 39 bytes", [&] { return openAndRelease(strLongB); },
       static_cast<DWORD>(NTE_BAD_KEYSET)},
      {"delete by B",
       [&] {
         HCRYPTPROV h = 0;
         return Acquire(&h, strLongB.c_str(), CRYPT_DELETEKEYSET);
       },
       static_cast<DWORD>(NTE_BAD_KEYSET)},
      {"A's key after B was tried",
       [&] {
         HCRYPTPROV h = 0;
         DWORD dw = Acquire(&h, strLongA.c_str(), 0);
         if (dw != 0) return dw;
         HCRYPTKEY hKey = 0;
         // Finding the key shows that the attempt to delete by B took neither A's container nor
         // what is in it.
         dw = Code(CryptGetUserKey(h, AT_SIGNATURE, &hKey));
         if (hKey != 0) CryptDestroyKey(hKey);
         CryptReleaseContext(h, 0);
         if (dw != 0) return dw;
         return Acquire(&h, strLongA.c_str(), CRYPT_DELETEKEYSET);
       },
       0},

      // ---- user keys
      {"GetUserKey of a key the container lacks",
       [&] {
         HCRYPTKEY h = 0;
         // Has to run before the row that makes a signature key in this container, or the key
         // would be found.
         const DWORD dw = Code(CryptGetUserKey(s.hMain, AT_SIGNATURE, &h));
         s.KeepKey(h);
         return dw;
       },
       static_cast<DWORD>(NTE_NO_KEY)},
      {"GetUserKey in a verification context",
       [&] {
         HCRYPTKEY h = 0;
         const DWORD dw = Code(CryptGetUserKey(s.hVerify, AT_KEYEXCHANGE, &h));
         s.KeepKey(h);
         return dw;
       },
       static_cast<DWORD>(NTE_NO_KEY)},
      {"GenKey AT_SIGNATURE, length 0: RSA 1024",
       [&] {
         HCRYPTKEY h = 0;
         // The upper half of the flags carries the key length, and 0 asks for the default. This
         // key stays in the container and serves the later rows that sign, export or try to
         // encrypt with it.
         if (!CryptGenKey(s.hMain, AT_SIGNATURE, 0, &h)) return GetLastError();
         s.KeepKey(h);
         return KeyDword(h, KP_KEYLEN, 1024);
       },
       0},
      {"the container's key pair exports its PUBLICKEYBLOB",
       [&] {
         HCRYPTKEY h = 0;
         if (!CryptGetUserKey(s.hMain, AT_SIGNATURE, &h)) return GetLastError();
         s.KeepKey(h);
         Bytes blob;
         const DWORD dw = ExportPublic(h, &blob);
         if (dw != 0) return dw;
         // 148 bytes are the 20 header bytes and a 128-byte modulus; offset 4 holds the key's
         // algorithm, which must name a signature key and not an exchange key.
         return blob.size() == 20 + 128 && BlobDword(blob, 4) == CALG_RSA_SIGN ? 0 : kWrongAnswer;
       },
       0},

      // ---- flags and hashes that take no data
      {"HashData with an undefined flag",
       [&] {
         HCRYPTHASH h = 0;
         if (!CryptCreateHash(s.hVerify, CALG_SHA1, 0, 0, &h)) return GetLastError();
         const DWORD dw = Code(CryptHashData(h, document.data(), 8, 0x2));
         CryptDestroyHash(h);
         return dw;
       },
       static_cast<DWORD>(NTE_BAD_FLAGS)},
      {"HashData into CALG_SSL3_SHAMD5",
       [&] {
         HCRYPTHASH h = 0;
         if (!CryptCreateHash(s.hVerify, CALG_SSL3_SHAMD5, 0, 0, &h)) return GetLastError();
         // This hash is meant to be given a finished MD5 and SHA-1 pair, 16 + 20 bytes, through
         // HP_HASHVAL. It has no way to digest data, so the call must be refused.
         const DWORD dw = Code(CryptHashData(h, document.data(), 8, 0));
         CryptDestroyHash(h);
         return dw;
       },
       static_cast<DWORD>(NTE_BAD_ALGID)},
      {"ReleaseContext with an undefined flag",
       [&] {
         HCRYPTPROV h = 0;
         const DWORD dw = Acquire(&h, nullptr, CRYPT_VERIFYCONTEXT);
         if (dw != 0) return dw;
         // CryptoAPI releases the context even when it refuses the flag, so h is not kept for a
         // second release.
         return Code(CryptReleaseContext(h, 1));
       },
       static_cast<DWORD>(NTE_BAD_FLAGS)},

      // ---- provider parameters
      {"PP_SIG_KEYSIZE_INC",
       [&] {
         DWORD dw = 0;
         const DWORD dwResult = ReadDword(s.hVerify, PP_SIG_KEYSIZE_INC, 0, &dw);
         return dwResult != 0 ? dwResult : dw == 1024 ? 0 : kWrongAnswer;
       },
       0},
      {"PP_KEYX_KEYSIZE_INC",
       [&] {
         DWORD dw = 0;
         const DWORD dwResult = ReadDword(s.hMain, PP_KEYX_KEYSIZE_INC, 0, &dw);
         return dwResult != 0 ? dwResult : dw == 1024 ? 0 : kWrongAnswer;
       },
       0},
      {"PP_ENUMCONTAINERS in a verification context", [&] { return EnumeratesContainer(s.hVerify, strMain); }, 0},
      {"PP_ENUMCONTAINERS in a container's context", [&] { return EnumeratesContainer(s.hMain, strMain); }, 0},
      {"PP_ENUMCONTAINERS in a silent context",
       [&] {
         HCRYPTPROV h = 0;
         const DWORD dw = Acquire(&h, strMain.c_str(), CRYPT_SILENT);
         if (dw != 0) return dw;
         s.Keep(h);
         return EnumeratesContainer(h, strMain);
       },
       0},
      {"PP_CONTAINER under CRYPT_DEFAULT_CONTAINER_OPTIONAL: no container",
       [&] {
         HCRYPTPROV h = 0;
         DWORD dw = Acquire(&h, nullptr, CRYPT_VERIFYCONTEXT | CRYPT_DEFAULT_CONTAINER_OPTIONAL);
         if (dw != 0) return dw;
         s.Keep(h);
         // The buffer starts with a letter in it, so a call that writes nothing cannot pass for
         // one that answers an empty name. An empty name is one byte long, its terminator.
         char sz[64] = "x";
         DWORD cb = sizeof(sz);
         dw = Code(CryptGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE*>(sz), &cb, 0));
         return dw != 0 ? dw : cb == 1 && sz[0] == '\0' ? 0 : kWrongAnswer;
       },
       0},

      // ---- verification: random numbers, public keys, signatures
      {"GenRandom in a verification context",
       [&] {
         Bytes rnd(32, 0);
         const DWORD dw = Code(CryptGenRandom(s.hVerify, static_cast<DWORD>(rnd.size()), rnd.data()));
         // 32 random bytes that are all zero have a chance of 1 in 2 to the 256th, so zeros mean
         // that the buffer was not filled.
         return dw != 0 ? dw : rnd != Bytes(32, 0) ? 0 : kWrongAnswer;
       },
       0},
  };

  // A PUBLICKEYBLOB goes into any context and answers its parameters.
  struct SImport {
    const char* pszWhat;
    // Points into a peer owned by a unique_ptr of this test, which lives until the rows have run.
    const SRsaPeer* pPeer;
    ALG_ID algId;
    DWORD dwBits;
    bool bVerifyContext;
  };
  // The closures made from this table keep references to its entries, so it must stay in scope
  // until the row loop. The entries cover both key specs, both lengths and both kinds of context.
  const SImport imports[] = {
      {"RSA_KEYX 1024 e=65537", peer1024.get(), CALG_RSA_KEYX, 1024, true},
      {"RSA_SIGN 2048 e=3", peer2048.get(), CALG_RSA_SIGN, 2048, true},
      {"RSA_KEYX 2048 e=17", peerKeyx2048.get(), CALG_RSA_KEYX, 2048, false},
      {"RSA_SIGN 1024 e=65537", peerSign1024.get(), CALG_RSA_SIGN, 1024, false},
  };
  for (const SImport& imp : imports) {
    const std::string strWhere = std::string(imp.pszWhat) + (imp.bVerifyContext ? " (verification)" : " (container)");
    // One handle shared by the five rows of an entry: the import row fills it when it runs, and
    // the others read it afterwards. If the import fails, they work on 0 and fail as well.
    auto hKey = std::make_shared<HCRYPTKEY>(0);
    rows.push_back({"ImportKey PUBLICKEYBLOB " + strWhere,
                    [&s, &imp, hKey] {
                      const HCRYPTPROV hProv = imp.bVerifyContext ? s.hVerify : s.hMain;
                      const DWORD dw = Code(CryptImportKey(hProv, imp.pPeer->blob.data(),
                                                           static_cast<DWORD>(imp.pPeer->blob.size()), 0, 0, hKey.get()));
                      s.KeepKey(*hKey);
                      return dw;
                    },
                    0});
    rows.push_back({"KP_ALGID " + strWhere, [&imp, hKey] { return KeyDword(*hKey, KP_ALGID, imp.algId); }, 0});
    rows.push_back({"KP_KEYLEN " + strWhere, [&imp, hKey] { return KeyDword(*hKey, KP_KEYLEN, imp.dwBits); }, 0});
    rows.push_back({"KP_PERMISSIONS " + strWhere,
                    [hKey] {
                      DWORD dw = 0;
                      DWORD cb = sizeof(dw);
                      // Only asks that the parameter can be read; the value is not compared. The
                      // exact permissions are checked further down, on the container's own keys.
                      return Code(CryptGetKeyParam(*hKey, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&dw), &cb, 0));
                    },
                    0});
    rows.push_back({"export equals import " + strWhere,
                    [&imp, hKey] {
                      Bytes blob;
                      const DWORD dw = ExportPublic(*hKey, &blob);
                      // Byte for byte, header included, so key spec, length, exponent and byte
                      // order all have to survive the way in and out.
                      return dw != 0 ? dw : blob == imp.pPeer->blob ? 0 : kWrongAnswer;
                    },
                    0});
  }

  // Signatures of another party, checked in a verification context: over
  // the document signed, and over a changed one.
  const auto verifyPeer = [&](const Bytes& signedData) {
    HCRYPTKEY hKey = 0;
    if (!CryptImportKey(s.hVerify, peer2048->blob.data(), static_cast<DWORD>(peer2048->blob.size()), 0, 0, &hKey)) {
      return GetLastError();
    }
    s.KeepKey(hKey);
    // The peer signs the unchanged document whatever is being checked; only the data hashed by the
    // provider differs between the two rows.
    const Bytes sig = PeerSignature(*peer2048, document);
    HCRYPTHASH hHash = 0;
    if (!CryptCreateHash(s.hVerify, CALG_SHA_256, 0, 0, &hHash)) return GetLastError();
    DWORD dw = Code(CryptHashData(hHash, signedData.data(), static_cast<DWORD>(signedData.size()), 0));
    if (dw == 0) dw = Code(CryptVerifySignatureA(hHash, sig.data(), static_cast<DWORD>(sig.size()), hKey, nullptr, 0));
    CryptDestroyHash(hHash);
    return dw;
  };
  Bytes changed = document;
  // Flips a single bit, 0x5A to 0x5B in the eighth byte, which has to be enough for the signature
  // to fail.
  changed[7] ^= 1;
  rows.push_back({"VerifySignature with an imported key", [&] { return verifyPeer(document); }, 0});
  rows.push_back({"VerifySignature of a changed document", [&] { return verifyPeer(changed); },
                  static_cast<DWORD>(NTE_BAD_SIGNATURE)});

  // The SM2 key pairs of an SM2 token, made at their default length.
  if (!bRsa) {
    rows.push_back({"GenKey CALG_SM2 exchange key, length 0: 256",
                    [&] {
                      HCRYPTPROV hProv = 0;
                      DWORD dw = Acquire(&hProv, strSm2.c_str(), CRYPT_NEWKEYSET);
                      if (dw != 0) return dw;
                      // Later rows reach the SM2 container through this handle: the OAEP refusals,
                      // the signature key rows and the size row for SM2. They therefore have to
                      // come after this one.
                      s.hSm2 = s.Keep(hProv);
                      HCRYPTKEY h = 0;
                      // The algorithm id asks for SM2. A plain key spec would not do: AT_SIGNATURE
                      // gave the main container an RSA key in both runs.
                      if (!CryptGenKey(hProv, kCalgSm2Keyx, 0, &h)) return GetLastError();
                      s.KeepKey(h);
                      return KeyDword(h, KP_KEYLEN, 256);
                    },
                    0});
  } else {
    rows.push_back({"GenKey AT_KEYEXCHANGE, length 0: RSA 1024",
                    [&] {
                      HCRYPTKEY h = 0;
                      if (!CryptGenKey(s.hMain, AT_KEYEXCHANGE, 0, &h)) return GetLastError();
                      s.KeepKey(h);
                      return KeyDword(h, KP_KEYLEN, 1024);
                    },
                    0});
  }

  // ---- PFX-style: a new container, then the private key imported into it
  const auto peerPfx = MakeRsaPeer(1024, 65537, CALG_RSA_KEYX);
  ASSERT_TRUE(peerPfx);
  const Bytes pfxBlob = PrivateKeyBlob(*peerPfx, 1024);
  ASSERT_FALSE(pfxBlob.empty());
  rows.push_back({"ImportKey PRIVATEKEYBLOB into a new container",
                  [&] {
                    DWORD dw = Acquire(&s.hPfx, ("app-pfx-" + strSuffix).c_str(), CRYPT_NEWKEYSET);
                    if (dw != 0) return dw;
                    s.Keep(s.hPfx);
                    // Flags of 0 leave the key non-exportable, which the later row that asks for a
                    // PRIVATEKEYBLOB depends on. The handle in s.hPfxKey is used by the permission
                    // and size rows as well.
                    dw = Code(CryptImportKey(s.hPfx, pfxBlob.data(), static_cast<DWORD>(pfxBlob.size()), 0, 0,
                                             &s.hPfxKey));
                    s.KeepKey(s.hPfxKey);
                    return dw;
                  },
                  0});
  rows.push_back({"the imported key signs and OpenSSL verifies",
                  [&] { return SignedForPeer(s.hPfx, AT_KEYEXCHANGE, *peerPfx, document); }, 0});
  // Today's PFX files hold 2048-bit keys, in the same plain form; a second
  // one then replaces the first as the container's exchange key.
  const auto peerPfx2048 = MakeRsaPeer(2048, 65537, CALG_RSA_KEYX);
  const auto peerPfx2048Next = MakeRsaPeer(2048, 3, CALG_RSA_KEYX);
  ASSERT_TRUE(peerPfx2048 && peerPfx2048Next);
  const Bytes pfxBlob2048 = PrivateKeyBlob(*peerPfx2048, 2048);
  const Bytes pfxBlob2048Next = PrivateKeyBlob(*peerPfx2048Next, 2048);
  ASSERT_FALSE(pfxBlob2048.empty() || pfxBlob2048Next.empty());
  // Filled by the next row and read by the rows after it through references. The container stays
  // for the rest of the table: the OAEP, KP_IV and KP_MODE rows unwrap their session keys in it.
  HCRYPTPROV hPfx2048 = 0;
  const auto importInto2048 = [&](const Bytes& blob) {
    HCRYPTKEY h = 0;
    const DWORD dw = Code(CryptImportKey(hPfx2048, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &h));
    s.KeepKey(h);
    // The length read back shows that the handle stands for the 2048-bit key and not for a key of
    // the default length, 1024.
    return dw != 0 ? dw : KeyDword(h, KP_KEYLEN, 2048);
  };
  rows.push_back({"ImportKey a 2048-bit PRIVATEKEYBLOB into a new container",
                  [&] {
                    const DWORD dw = Acquire(&hPfx2048, ("app-pfx2048-" + strSuffix).c_str(), CRYPT_NEWKEYSET);
                    if (dw != 0) return dw;
                    s.Keep(hPfx2048);
                    return importInto2048(pfxBlob2048);
                  },
                  0});
  rows.push_back({"the imported 2048-bit key signs and OpenSSL verifies",
                  [&] { return SignedForPeer(hPfx2048, AT_KEYEXCHANGE, *peerPfx2048, document); }, 0});
  // From here on the container's exchange key is peerPfx2048Next, the key the OAEP rows decrypt
  // and encrypt with on OpenSSL's side. Moving those rows ahead of this one would set two
  // different keys against each other.
  rows.push_back({"ImportKey a 2048-bit PRIVATEKEYBLOB over an RSA-2048 exchange key",
                  [&] { return importInto2048(pfxBlob2048Next); }, 0});
  rows.push_back({"the replacing 2048-bit key signs and OpenSSL verifies",
                  [&] { return SignedForPeer(hPfx2048, AT_KEYEXCHANGE, *peerPfx2048Next, document); }, 0});

  // ---- CRYPT_OAEP: OAEP with SHA-1 and no label on an RSA key, as OpenSSL
  // pads it; never the v1.5 padding the caller asked to avoid. The
  // container's RSA-2048 exchange key is OpenSSL's peerPfx2048Next.
  const SRsaPeer& oaepPeer = *peerPfx2048Next;
  const auto exchangeOf = [&](HCRYPTPROV hProv, HCRYPTKEY* phKey) {
    const DWORD dw = Code(CryptGetUserKey(hProv, AT_KEYEXCHANGE, phKey));
    s.KeepKey(*phKey);
    return dw;
  };
  const Bytes secret(32, 0x7E);
  const Bytes key3Des(24, 0x4D);
  // A SIMPLEBLOB under that label holding those key bytes, wrapped by
  // OpenSSL with that padding, imported with those flags: the code, then
  // KP_KEYLEN of the key made.
  const auto importLabelled = [&](ALG_ID algLabel, std::size_t nKeyBytes, int nPadding, DWORD dwFlags,
                                  DWORD dwKeyLen) {
    // Both the number of key bytes and the label are free, so a blob can claim one cipher and hold
    // a key for another. Under RSA-2048 up to 214 bytes fit with OAEP, so 24 are no trouble for
    // the wrapping itself.
    const Bytes blob = SimpleBlob(algLabel, CALG_RSA_KEYX, PeerEncrypt(oaepPeer, Bytes(nKeyBytes, 0x4D), nPadding));
    HCRYPTKEY hKey = 0;
    const DWORD dw = Code(CryptImportKey(hPfx2048, blob.data(), static_cast<DWORD>(blob.size()), 0, dwFlags, &hKey));
    s.KeepKey(hKey);
    // The length is compared only when the import succeeded. In rows that expect a refusal
    // dwKeyLen comes into play only if the blob is wrongly accepted, and then the row fails either
    // way.
    return dw != 0 ? dw : KeyDword(hKey, KP_KEYLEN, dwKeyLen);
  };
  struct SOaepRow {
    const char* pszWhat;
    // Receives a fresh handle to the container's exchange key. The import rows ignore it, since
    // CryptImportKey finds that key through the context.
    std::function<DWORD(HCRYPTKEY)> fn;
    DWORD dwExpected;
  };
  const SOaepRow oaepRows[] = {
      {"Encrypt CRYPT_OAEP: OpenSSL opens it as OAEP",
       [&](HCRYPTKEY h) {
         DWORD dw = 0;
         const Bytes cipher = EncryptFlagged(h, CRYPT_OAEP, secret, &dw);
         if (dw != 0) return dw;
         return cipher.size() == 256 && PeerDecrypt(oaepPeer, cipher, RSA_PKCS1_OAEP_PADDING) == secret ? 0
                                                                                                       : kWrongAnswer;
       },
       0},
      {"Encrypt CRYPT_OAEP of 214 bytes, the most a 2048-bit block holds",
       [&](HCRYPTKEY h) {
         DWORD dw = 0;
         // An OAEP block with SHA-1 loses two digests and two bytes: 256 - 2 * 20 - 2 = 214.
         const Bytes longest(214, 0x3C);
         const Bytes cipher = EncryptFlagged(h, CRYPT_OAEP, longest, &dw);
         if (dw != 0) return dw;
         return PeerDecrypt(oaepPeer, cipher, RSA_PKCS1_OAEP_PADDING) == longest ? 0 : kWrongAnswer;
       },
       0},
      {"Encrypt CRYPT_OAEP of 215 bytes",
       [&](HCRYPTKEY h) {
         DWORD dw = 0;
         EncryptFlagged(h, CRYPT_OAEP, Bytes(215, 0x3C), &dw);
         return dw;
       },
       static_cast<DWORD>(NTE_BAD_LEN)},
      {"Encrypt CRYPT_OAEP size query of 215 bytes: the block's length, the data is checked when it comes",
       [&](HCRYPTKEY h) {
         DWORD cb = 215;
         const DWORD dw = Code(CryptEncrypt(h, 0, TRUE, CRYPT_OAEP, nullptr, &cb, 0));
         if (dw != 0) return dw;
         // The text is one byte too long, yet with a null buffer only the size is asked for, and
         // that is the 256-byte block whatever the text.
         return cb == 256 ? 0 : kWrongAnswer;
       },
       0},
      {"Decrypt CRYPT_OAEP of OpenSSL's OAEP cipher text",
       [&](HCRYPTKEY h) { return DecryptsTo(h, CRYPT_OAEP, PeerEncrypt(oaepPeer, secret, RSA_PKCS1_OAEP_PADDING), secret); },
       0},
      {"Decrypt CRYPT_OAEP of OpenSSL's PKCS #1 v1.5 cipher text",
       [&](HCRYPTKEY h) { return DecryptsTo(h, CRYPT_OAEP, PeerEncrypt(oaepPeer, secret, RSA_PKCS1_PADDING), secret); },
       static_cast<DWORD>(NTE_BAD_DATA)},
      {"Decrypt without flags of OpenSSL's OAEP cipher text",
       [&](HCRYPTKEY h) { return DecryptsTo(h, 0, PeerEncryptOaepOnly(oaepPeer, secret), secret); },
       static_cast<DWORD>(NTE_BAD_DATA)},
      {"Decrypt CRYPT_DECRYPT_RSA_NO_PADDING_CHECK",
       [&](HCRYPTKEY h) {
         return DecryptsTo(h, CRYPT_DECRYPT_RSA_NO_PADDING_CHECK, PeerEncrypt(oaepPeer, secret, RSA_PKCS1_PADDING),
                           secret);
       },
       static_cast<DWORD>(NTE_BAD_FLAGS)},
      {"ImportKey CRYPT_OAEP of a SIMPLEBLOB OpenSSL wrapped with OAEP",
       [&](HCRYPTKEY) {
         const Bytes blob = SimpleBlob(CALG_3DES, CALG_RSA_KEYX, PeerEncrypt(oaepPeer, key3Des, RSA_PKCS1_OAEP_PADDING));
         HCRYPTKEY hKey = 0;
         const DWORD dw =
             Code(CryptImportKey(hPfx2048, blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_OAEP, &hKey));
         s.KeepKey(hKey);
         // Ciphering like OpenSSL with the same 24 bytes shows that the key came out of the OAEP
         // block whole and in the right byte order, which the import's success alone would not.
         return dw != 0 ? dw : CiphersLike3Des(hKey, key3Des);
       },
       0},
      {"ImportKey CRYPT_OAEP of a SIMPLEBLOB wrapped with PKCS #1 v1.5",
       [&](HCRYPTKEY) {
         const Bytes blob = SimpleBlob(CALG_3DES, CALG_RSA_KEYX, PeerEncrypt(oaepPeer, key3Des, RSA_PKCS1_PADDING));
         HCRYPTKEY hKey = 0;
         const DWORD dw =
             Code(CryptImportKey(hPfx2048, blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_OAEP, &hKey));
         s.KeepKey(hKey);
         return dw;
       },
       static_cast<DWORD>(NTE_BAD_DATA)},
      {"ImportKey without flags of a SIMPLEBLOB wrapped with OAEP",
       [&](HCRYPTKEY) {
         // Uses the variant whose block cannot start like a PKCS #1 v1.5 one; a plain OAEP block
         // would now and then be accepted by chance and make this row fail.
         const Bytes blob = SimpleBlob(CALG_3DES, CALG_RSA_KEYX, PeerEncryptOaepOnly(oaepPeer, key3Des));
         HCRYPTKEY hKey = 0;
         const DWORD dw = Code(CryptImportKey(hPfx2048, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &hKey));
         s.KeepKey(hKey);
         return dw;
       },
       static_cast<DWORD>(NTE_BAD_DATA)},
      // A key of another length than its label's cipher takes is refused,
      // never cut to fit, as docs/provider.md says.
      {"ImportKey CRYPT_OAEP of a SIMPLEBLOB labelled DES holding 8 key bytes",
       [&](HCRYPTKEY) { return importLabelled(CALG_DES, 8, RSA_PKCS1_OAEP_PADDING, CRYPT_OAEP, 64); }, 0},
      {"ImportKey CRYPT_OAEP of a SIMPLEBLOB labelled DES holding 24 key bytes",
       [&](HCRYPTKEY) { return importLabelled(CALG_DES, 24, RSA_PKCS1_OAEP_PADDING, CRYPT_OAEP, 64); },
       static_cast<DWORD>(NTE_BAD_DATA)},
      {"ImportKey (PKCS #1 v1.5) of a SIMPLEBLOB labelled DES holding 24 key bytes",
       [&](HCRYPTKEY) { return importLabelled(CALG_DES, 24, RSA_PKCS1_PADDING, 0, 64); },
       static_cast<DWORD>(NTE_BAD_DATA)},
      {"ImportKey (PKCS #1 v1.5) of a SIMPLEBLOB labelled 3DES holding 16 key bytes",
       [&](HCRYPTKEY) { return importLabelled(CALG_3DES, 16, RSA_PKCS1_PADDING, 0, 192); },
       static_cast<DWORD>(NTE_BAD_DATA)},
      {"ImportKey (PKCS #1 v1.5) of a SIMPLEBLOB labelled two-key 3DES holding 24 key bytes",
       [&](HCRYPTKEY) { return importLabelled(CALG_3DES_112, 24, RSA_PKCS1_PADDING, 0, 128); },
       static_cast<DWORD>(NTE_BAD_DATA)},
      {"ImportKey (PKCS #1 v1.5) of a SIMPLEBLOB labelled two-key 3DES holding 16 key bytes",
       [&](HCRYPTKEY) { return importLabelled(CALG_3DES_112, 16, RSA_PKCS1_PADDING, 0, 128); }, 0},
      {"ImportKey CRYPT_OAEP of a SIMPLEBLOB labelled RC4 holding 24 key bytes",
       [&](HCRYPTKEY) { return importLabelled(CALG_RC4, 24, RSA_PKCS1_OAEP_PADDING, CRYPT_OAEP, 128); },
       static_cast<DWORD>(NTE_BAD_DATA)},
  };
  for (const SOaepRow& row : oaepRows) {
    rows.push_back({std::string(row.pszWhat) + " (RSA-2048 exchange key)",
                    [&, row] {
                      HCRYPTKEY h = 0;
                      const DWORD dw = exchangeOf(hPfx2048, &h);
                      // The marker keeps a failure to fetch the key apart from the refusals these
                      // rows expect. The row is captured by value, since the loop variable
                      // changes.
                      return dw != 0 ? kEarlierStepFailed : row.fn(h);
                    },
                    row.dwExpected});
  }
  // OAEP is an RSA padding: an SM2 key or a session key refuses the flag
  // instead of ciphering without it.
  rows.push_back({"Encrypt CRYPT_OAEP with a 3DES session key (verification)",
                  [&] {
                    HCRYPTKEY h = 0;
                    const DWORD dw = Code(CryptGenKey(s.hVerify, CALG_3DES, 0, &h));
                    s.KeepKey(h);
                    if (dw != 0) return kEarlierStepFailed;
                    DWORD dwError = 0;
                    // The cipher text is dropped, as only the code matters. If the provider
                    // ignored the flag, dwError would be 0 and the row would fail.
                    EncryptFlagged(h, CRYPT_OAEP, secret, &dwError);
                    return dwError;
                  },
                  static_cast<DWORD>(NTE_BAD_FLAGS)});
  if (!bRsa) {
    // The SM2 exchange key's cipher text of the 3DES key bytes.
    auto sm2Wrapped = std::make_shared<Bytes>();
    // This row also produces the cipher text that the next four share. It stays empty until then,
    // and they answer the marker code if they find it so.
    rows.push_back({"Encrypt CRYPT_OAEP with an SM2 exchange key",
                    [&, sm2Wrapped] {
                      HCRYPTKEY h = 0;
                      if (exchangeOf(s.hSm2, &h) != 0) return kEarlierStepFailed;
                      DWORD dw = 0;
                      *sm2Wrapped = EncryptFlagged(h, 0, key3Des, &dw);
                      if (dw != 0) return kEarlierStepFailed;
                      // The same key has just encrypted the same bytes without the flag, so a
                      // refusal now can only come from the flag. dw is overwritten with that
                      // answer.
                      EncryptFlagged(h, CRYPT_OAEP, key3Des, &dw);
                      return dw;
                    },
                    static_cast<DWORD>(NTE_BAD_FLAGS)});
    rows.push_back({"Decrypt CRYPT_OAEP with an SM2 exchange key",
                    [&, sm2Wrapped] {
                      HCRYPTKEY h = 0;
                      if (exchangeOf(s.hSm2, &h) != 0 || sm2Wrapped->empty()) return kEarlierStepFailed;
                      return DecryptsTo(h, CRYPT_OAEP, *sm2Wrapped, key3Des);
                    },
                    static_cast<DWORD>(NTE_BAD_FLAGS)});
    rows.push_back({"ImportKey CRYPT_OAEP of a SIMPLEBLOB wrapped with SM2",
                    [&, sm2Wrapped] {
                      if (sm2Wrapped->empty()) return kEarlierStepFailed;
                      const Bytes blob = SimpleBlob(CALG_3DES, kCalgSm2Keyx, *sm2Wrapped);
                      HCRYPTKEY hKey = 0;
                      const DWORD dw = Code(
                          CryptImportKey(s.hSm2, blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_OAEP, &hKey));
                      s.KeepKey(hKey);
                      return dw;
                    },
                    static_cast<DWORD>(NTE_BAD_FLAGS)});
    rows.push_back({"ImportKey without flags of that SIMPLEBLOB",
                    [&, sm2Wrapped] {
                      if (sm2Wrapped->empty()) return kEarlierStepFailed;
                      const Bytes blob = SimpleBlob(CALG_3DES, kCalgSm2Keyx, *sm2Wrapped);
                      HCRYPTKEY hKey = 0;
                      const DWORD dw =
                          Code(CryptImportKey(s.hSm2, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &hKey));
                      s.KeepKey(hKey);
                      // The blob refused with the flag in the row before is good without it, down
                      // to the key bytes; the earlier refusal was about the flag and not about the
                      // blob.
                      return dw != 0 ? dw : CiphersLike3Des(hKey, key3Des);
                    },
                    0});
    rows.push_back({"ImportKey of the same 24 key bytes wrapped with SM2, labelled DES",
                    [&, sm2Wrapped] {
                      if (sm2Wrapped->empty()) return kEarlierStepFailed;
                      // The wrapped bytes are unchanged and only the label differs. DES takes 8
                      // key bytes and the blob holds 24, so the import must refuse it instead of
                      // using the first 8.
                      const Bytes blob = SimpleBlob(CALG_DES, kCalgSm2Keyx, *sm2Wrapped);
                      HCRYPTKEY hKey = 0;
                      const DWORD dw =
                          Code(CryptImportKey(s.hSm2, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &hKey));
                      s.KeepKey(hKey);
                      return dw;
                    },
                    static_cast<DWORD>(NTE_BAD_DATA)});
  }

  // ---- key specs kept apart: a signature key neither encrypts nor decrypts
  const auto signatureKey = [&](HCRYPTPROV hProv, HCRYPTKEY* phKey) {
    const DWORD dw = Code(CryptGetUserKey(hProv, AT_SIGNATURE, phKey));
    s.KeepKey(*phKey);
    return dw;
  };
  rows.push_back({"Encrypt with an RSA signature key",
                  [&] {
                    HCRYPTKEY h = 0;
                    const DWORD dw = signatureKey(s.hMain, &h);
                    return dw != 0 ? dw : EncryptWith(h);
                  },
                  static_cast<DWORD>(NTE_BAD_KEY)});
  rows.push_back({"Decrypt with an RSA signature key",
                  [&] {
                    HCRYPTKEY h = 0;
                    const DWORD dw = signatureKey(s.hMain, &h);
                    // 128 bytes are one whole block of the 1024-bit key, so the length gives no
                    // reason to refuse.
                    return dw != 0 ? dw : DecryptWith(h, 128);
                  },
                  static_cast<DWORD>(NTE_BAD_KEY)});
  if (!bRsa) {
    rows.push_back({"GenKey CALG_SM2 signature key",
                    [&] {
                      HCRYPTKEY h = 0;
                      // Goes into the container that already holds the SM2 exchange key; the two
                      // rows after this one need it there.
                      const DWORD dw = Code(CryptGenKey(s.hSm2, kCalgSm2Sign, 0, &h));
                      s.KeepKey(h);
                      return dw;
                    },
                    0});
    rows.push_back({"Encrypt with an SM2 signature key",
                    [&] {
                      HCRYPTKEY h = 0;
                      const DWORD dw = signatureKey(s.hSm2, &h);
                      return dw != 0 ? dw : EncryptWith(h);
                    },
                    static_cast<DWORD>(NTE_BAD_KEY)});
    rows.push_back({"Decrypt with an SM2 signature key",
                    [&] {
                      HCRYPTKEY h = 0;
                      const DWORD dw = signatureKey(s.hSm2, &h);
                      // An SM2 cipher text is 64 bytes of point, 32 bytes of hash and the text
                      // itself; 96 + 16 stands for 16 bytes of text.
                      return dw != 0 ? dw : DecryptWith(h, 96 + 16);
                    },
                    static_cast<DWORD>(NTE_BAD_KEY)});
  }

  // ---- export and permissions: what a key answers is what it allows
  constexpr DWORD kExchangePermissions = CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_IMPORT_KEY;
  // Reading and writing alone, 0x08 + 0x10 = 0x18, in line with the refusals to encrypt and
  // decrypt above. The exchange set adds encryption, decryption and key import for 0x9B and lacks
  // CRYPT_EXPORT, because the key was imported without being made exportable.
  constexpr DWORD kSignaturePermissions = CRYPT_READ | CRYPT_WRITE;
  rows.push_back({"ExportKey PRIVATEKEYBLOB of a non-exportable key",
                  [&] {
                    // The whole blob of this key would be 596 bytes, so a buffer that is too short
                    // cannot be what makes the call fail.
                    Bytes blob(2048);
                    DWORD cb = static_cast<DWORD>(blob.size());
                    return Code(CryptExportKey(s.hPfxKey, 0, PRIVATEKEYBLOB, 0, blob.data(), &cb));
                  },
                  static_cast<DWORD>(NTE_BAD_KEY_STATE)});
  rows.push_back({"KP_PERMISSIONS of an exchange key",
                  [&] { return KeyDword(s.hPfxKey, KP_PERMISSIONS, kExchangePermissions); }, 0});
  rows.push_back({"KP_PERMISSIONS of a signature key",
                  [&] {
                    HCRYPTKEY h = 0;
                    const DWORD dw = signatureKey(s.hMain, &h);
                    return dw != 0 ? dw : KeyDword(h, KP_PERMISSIONS, kSignaturePermissions);
                  },
                  0});
  rows.push_back({"KP_PERMISSIONS with CRYPT_EXPORT on a non-exportable key",
                  [&] {
                    const DWORD dwPermissions = kExchangePermissions | CRYPT_EXPORT;
                    const DWORD dw = Code(
                        CryptSetKeyParam(s.hPfxKey, KP_PERMISSIONS, reinterpret_cast<const BYTE*>(&dwPermissions), 0));
                    // The permissions are read again after the refusal, with the refusal's code
                    // already saved. If the call had failed but still changed them, this answer
                    // would come first and the row would fail.
                    const DWORD dwAfter = KeyDword(s.hPfxKey, KP_PERMISSIONS, kExchangePermissions);
                    return dwAfter != 0 ? dwAfter : dw;
                  },
                  static_cast<DWORD>(NTE_BAD_DATA)});
  rows.push_back({"KP_PERMISSIONS without CRYPT_DECRYPT: decryption refused",
                  [&] {
                    HCRYPTKEY h = 0;
                    // Takes a handle of its own instead of s.hPfxKey, which the size rows still
                    // encrypt with later on.
                    DWORD dw = Code(CryptGetUserKey(s.hPfx, AT_KEYEXCHANGE, &h));
                    s.KeepKey(h);
                    const DWORD dwPermissions = CRYPT_ENCRYPT | CRYPT_READ;
                    if (dw == 0) {
                      dw = Code(CryptSetKeyParam(h, KP_PERMISSIONS, reinterpret_cast<const BYTE*>(&dwPermissions), 0));
                    }
                    // Shows that the reduced set was really taken before the decryption is tried;
                    // otherwise a refusal could have another cause.
                    if (dw == 0) dw = KeyDword(h, KP_PERMISSIONS, dwPermissions);
                    return dw != 0 ? dw : DecryptWith(h, 128);
                  },
                  static_cast<DWORD>(NTE_PERM)});

  // ---- every call that returns bytes: size query, short buffer, answer
  auto hSizes = std::make_shared<HCRYPTHASH>(0);
  auto hSession = std::make_shared<HCRYPTKEY>(0);
  auto hSm2Exchange = std::make_shared<HCRYPTKEY>(0);
  // Only the calls are described here; the row pushed right after this table makes the hash and
  // the session key they use. SignHash and HP_HASHVAL finish that hash, after which it takes no
  // more data, so all of its data goes in beforehand.
  const std::vector<std::pair<std::string, FnSized>> sized = {
      {"GetProvParam PP_CONTAINER",
       [&](BYTE* pb, DWORD* pcb) { return CryptGetProvParam(s.hPfx, PP_CONTAINER, pb, pcb, 0); }},
      {"GetProvParam PP_NAME",
       [&](BYTE* pb, DWORD* pcb) { return CryptGetProvParam(s.hVerify, PP_NAME, pb, pcb, 0); }},
      {"GetKeyParam KP_ALGID",
       [&](BYTE* pb, DWORD* pcb) { return CryptGetKeyParam(s.hPfxKey, KP_ALGID, pb, pcb, 0); }},
      {"GetKeyParam KP_PERMISSIONS",
       [&](BYTE* pb, DWORD* pcb) { return CryptGetKeyParam(s.hPfxKey, KP_PERMISSIONS, pb, pcb, 0); }},
      {"GetHashParam HP_ALGID",
       [&, hSizes](BYTE* pb, DWORD* pcb) { return CryptGetHashParam(*hSizes, HP_ALGID, pb, pcb, 0); }},
      {"GetHashParam HP_HASHSIZE",
       [&, hSizes](BYTE* pb, DWORD* pcb) { return CryptGetHashParam(*hSizes, HP_HASHSIZE, pb, pcb, 0); }},
      {"SignHash",
       [&, hSizes](BYTE* pb, DWORD* pcb) { return CryptSignHashA(*hSizes, AT_KEYEXCHANGE, nullptr, 0, pb, pcb); }},
      {"GetHashParam HP_HASHVAL",
       [&, hSizes](BYTE* pb, DWORD* pcb) { return CryptGetHashParam(*hSizes, HP_HASHVAL, pb, pcb, 0); }},
      {"ExportKey PUBLICKEYBLOB",
       [&](BYTE* pb, DWORD* pcb) { return CryptExportKey(s.hPfxKey, 0, PUBLICKEYBLOB, 0, pb, pcb); }},
      {"Encrypt, PKCS #1", [&](BYTE* pb, DWORD* pcb) { return EncryptSized(s.hPfxKey, pb, pcb); }},
      {"Encrypt, 3DES session key", [&, hSession](BYTE* pb, DWORD* pcb) { return EncryptSized(*hSession, pb, pcb); }},
  };
  rows.push_back({"a hash and a session key for the size rows",
                  [&, hSizes, hSession] {
                    if (!CryptCreateHash(s.hPfx, CALG_SHA_256, 0, 0, hSizes.get())) return GetLastError();
                    DWORD dw = Code(CryptHashData(*hSizes, document.data(), static_cast<DWORD>(document.size()), 0));
                    if (dw == 0) dw = Code(CryptGenKey(s.hPfx, CALG_3DES, 0, hSession.get()));
                    s.KeepKey(*hSession);
                    return dw;
                  },
                  0});
  for (const auto& [strWhat, fn] : sized) {
    // The init-capture copies the function out of the structured binding, which could not be
    // captured by name before C++20, and lets the row outlive the loop step.
    rows.push_back({"sizes: " + strWhat, [fn = fn] { return AnswersSizes(fn); }, 0});
  }
  if (!bRsa) {
    rows.push_back({"sizes: Encrypt, SM2",
                    [&, hSm2Exchange] {
                      const DWORD dw = Code(CryptGetUserKey(s.hSm2, AT_KEYEXCHANGE, hSm2Exchange.get()));
                      s.KeepKey(*hSm2Exchange);
                      if (dw != 0) return dw;
                      const HCRYPTKEY h = *hSm2Exchange;
                      return AnswersSizes([h](BYTE* pb, DWORD* pcb) { return EncryptSized(h, pb, pcb); });
                    },
                    0});
  }
  rows.push_back({"the size rows' hash released", [hSizes] { return Code(CryptDestroyHash(*hSizes)); }, 0});

  // ---- session keys: a context without a token ciphers them on the host
  // as a token's context does, and in either a last block whose padding is
  // wrong is bad data, not a short buffer (RC4 has no padding)
  struct SSessionAlg {
    const char* pszName;
    ALG_ID algId;
    // False for RC4, a stream cipher: it has no mode and no padding, so it gets one decryption row
    // instead of two and expects 0 there.
    bool bBlock;
  };
  const SSessionAlg sessionAlgs[] = {
      {"DES", CALG_DES, true}, {"3DES", CALG_3DES, true}, {"3DES_112", CALG_3DES_112, true}, {"RC4", CALG_RC4, false}};
  const auto genSession = [&s](HCRYPTPROV hProv, ALG_ID algId, HCRYPTKEY* phKey) {
    const DWORD dw = Code(CryptGenKey(hProv, algId, 0, phKey));
    s.KeepKey(*phKey);
    return dw;
  };
  // Each block cipher gives three rows in each of the two contexts and RC4 gives two, so 3 * 2 * 3
  // + 2 * 2 = 22 rows.
  for (const SSessionAlg& alg : sessionAlgs) {
    for (const bool bVerify : {true, false}) {
      const std::string strWhere = std::string(alg.pszName) + (bVerify ? " (verification)" : " (container)");
      // A closure instead of a handle, because neither context exists yet while the rows are
      // built.
      const auto context = [&s, bVerify] { return bVerify ? s.hVerify : s.hPfx; };
      rows.push_back({"Encrypt and Decrypt, " + strWhere,
                      [&, alg, context] {
                        HCRYPTKEY h = 0;
                        const DWORD dw = genSession(context(), alg.algId, &h);
                        return dw != 0 ? dw : RoundTrip(h, document);
                      },
                      0});
      for (const DWORD dwMode : {DWORD{CRYPT_MODE_CBC}, DWORD{CRYPT_MODE_ECB}}) {
        if (!alg.bBlock && dwMode == CRYPT_MODE_ECB) continue;
        rows.push_back(
            {std::string("Decrypt a last block without padding, ") + (dwMode == CRYPT_MODE_ECB ? "ECB " : "") + strWhere,
             [&, alg, context, dwMode] {
               HCRYPTKEY h = 0;
               const DWORD dw = genSession(context(), alg.algId, &h);
               // RC4 is passed 0, so that KP_MODE is not set on a key that has no mode.
               return dw != 0 ? dw : DecryptBadPadding(h, alg.bBlock ? dwMode : 0);
             },
             alg.bBlock ? static_cast<DWORD>(NTE_BAD_DATA) : 0});
      }
    }
  }
  // ---- a session key is made at the length PP_ENUMALGS_EX lists for its
  // cipher (none asked: that one) and at no other; KP_KEYLEN counts the
  // key's bytes, parity bits of the DES family included
  struct SSessionLength {
    ALG_ID algId;
    DWORD dwAsked;
    DWORD dwExpected;
    // What KP_KEYLEN must answer when the key is made; it goes unused in the entries that expect a
    // refusal.
    DWORD dwKeyLen;
  };
  // The lengths asked for are those without parity bits, and KP_KEYLEN counts them in: each 7 bits
  // asked for fill a byte, so 56 becomes 64, 112 becomes 128 and 168 becomes 192. RC4 has no
  // parity bits, and its 128 stays 128.
  const SSessionLength sessionLengths[] = {
      {CALG_RC4, 0, 0, 128},
      {CALG_RC4, 128, 0, 128},
      {CALG_RC4, 40, static_cast<DWORD>(NTE_BAD_FLAGS), 0},
      {CALG_RC4, 56, static_cast<DWORD>(NTE_BAD_FLAGS), 0},
      {CALG_RC4, 64, static_cast<DWORD>(NTE_BAD_FLAGS), 0},
      {CALG_RC4, 136, static_cast<DWORD>(NTE_BAD_FLAGS), 0},
      {CALG_DES, 56, 0, 64},
      {CALG_DES, 128, static_cast<DWORD>(NTE_BAD_FLAGS), 0},
      {CALG_3DES, 168, 0, 192},
      {CALG_3DES, 112, static_cast<DWORD>(NTE_BAD_FLAGS), 0},
      {CALG_3DES_112, 0, 0, 128},
      {CALG_3DES_112, 112, 0, 128},
      {CALG_3DES_112, 168, static_cast<DWORD>(NTE_BAD_FLAGS), 0},
  };
  for (const SSessionLength& c : sessionLengths) {
    char szWhat[96] = {};
    std::snprintf(szWhat, sizeof(szWhat), "GenKey 0x%04x asking %u bits (verification)",
                  static_cast<unsigned>(c.algId), static_cast<unsigned>(c.dwAsked));
    rows.push_back({szWhat,
                    [&s, c] {
                      HCRYPTKEY h = 0;
                      // CryptGenKey takes the length in the upper 16 bits of the flags: 128 bits
                      // are passed as 0x00800000, and 0 asks for the default.
                      const DWORD dw = Code(CryptGenKey(s.hVerify, c.algId, c.dwAsked << 16, &h));
                      s.KeepKey(h);
                      return dw != 0 ? dw : KeyDword(h, KP_KEYLEN, c.dwKeyLen);
                    },
                    c.dwExpected});
  }
  rows.push_back({"PP_ENUMALGS_EX lists two-key 3DES at 112 bits",
                  [&] {
                    PROV_ENUMALGS_EX row{};
                    // The flag is cleared in the loop's step, so that only the first call starts
                    // the listing.
                    for (DWORD dwFlags = CRYPT_FIRST;; dwFlags = 0) {
                      DWORD cb = sizeof(row);
                      if (!CryptGetProvParam(s.hVerify, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&row), &cb, dwFlags)) {
                        return GetLastError() == ERROR_NO_MORE_ITEMS ? kWrongAnswer : GetLastError();
                      }
                      if (row.aiAlgid == CALG_3DES_112) break;
                    }
                    // Default, smallest and largest are all 112, so the list offers no other
                    // length, in line with the refusal of 168 in the table above.
                    return row.dwDefaultLen == 112 && row.dwMinLen == 112 && row.dwMaxLen == 112 ? 0 : kWrongAnswer;
                  },
                  0});

  // ---- a session key keeps the cipher its bytes are for
  const std::pair<ALG_ID, ALG_ID> algidChanges[] = {
      {CALG_3DES, CALG_DES}, {CALG_DES, CALG_3DES}, {CALG_RC4, CALG_3DES}, {CALG_3DES_112, CALG_3DES}};
  for (const auto& [algFrom, algTo] : algidChanges) {
    char szWhat[96] = {};
    std::snprintf(szWhat, sizeof(szWhat), "SetKeyParam KP_ALGID 0x%04x -> 0x%04x (verification)",
                  static_cast<unsigned>(algFrom), static_cast<unsigned>(algTo));
    // The two algorithms are captured by value through initialisers, as structured bindings cannot
    // be captured by name before C++20.
    rows.push_back({szWhat,
                    [&, algFrom = algFrom, algTo = algTo] {
                      HCRYPTKEY h = 0;
                      DWORD dw = genSession(s.hVerify, algFrom, &h);
                      if (dw != 0) return kEarlierStepFailed;
                      const DWORD dwAlg = algTo;
                      dw = Code(CryptSetKeyParam(h, KP_ALGID, reinterpret_cast<const BYTE*>(&dwAlg), 0));
                      // Refused or not, the key is still what it was.
                      const DWORD dwStill = KeyDword(h, KP_ALGID, algFrom);
                      const DWORD dwWorks = RoundTrip(h, document);
                      // What happened to the key is reported ahead of the refusal: a call that
                      // answered NTE_BAD_TYPE but changed the algorithm, or left the key unable to
                      // cipher, must not pass.
                      return dwStill != 0 ? dwStill : dwWorks != 0 ? dwWorks : dw;
                    },
                    static_cast<DWORD>(NTE_BAD_TYPE)});
  }

  // ---- a key's copy: a session key's ciphers as the original does
  for (const ALG_ID algId : {ALG_ID{CALG_3DES}, ALG_ID{CALG_RC4}}) {
    char szWhat[96] = {};
    std::snprintf(szWhat, sizeof(szWhat), "DuplicateKey of a 0x%04x session key ciphers alike",
                  static_cast<unsigned>(algId));
    rows.push_back({szWhat,
                    [&, algId] {
                      HCRYPTKEY h = 0;
                      if (genSession(s.hVerify, algId, &h) != 0) return kEarlierStepFailed;
                      HCRYPTKEY hCopy = 0;
                      const DWORD dw = Code(CryptDuplicateKey(h, nullptr, 0, &hCopy));
                      s.KeepKey(hCopy);
                      if (dw != 0) return dw;
                      Bytes one = document;
                      Bytes two = document;
                      // Room for the padding of a block cipher: the 300 bytes become 304 under
                      // 3DES, within the 308 available.
                      one.resize(document.size() + 8);
                      two.resize(document.size() + 8);
                      DWORD cbOne = static_cast<DWORD>(document.size());
                      DWORD cbTwo = cbOne;
                      // Both calls are final and start from the same state, so equal keys must
                      // give equal bytes. Comparing the whole buffers is sound, because what lies
                      // behind the cipher text is zero in both.
                      if (!CryptEncrypt(h, 0, TRUE, 0, one.data(), &cbOne, static_cast<DWORD>(one.size())) ||
                          !CryptEncrypt(hCopy, 0, TRUE, 0, two.data(), &cbTwo, static_cast<DWORD>(two.size()))) {
                        return GetLastError();
                      }
                      return cbOne == cbTwo && one == two ? RoundTrip(hCopy, document) : kWrongAnswer;
                    },
                    0});
  }
  rows.push_back({"DuplicateKey of a session key in the middle of a stream",
                  [&] {
                    HCRYPTKEY h = 0;
                    if (genSession(s.hVerify, CALG_3DES, &h) != 0) return kEarlierStepFailed;
                    Bytes data(16, 0x42);
                    DWORD cb = static_cast<DWORD>(data.size());
                    // Not final, so the key now stands in the middle of a chain. That state is
                    // what makes the copy below impossible; a failure here would prove nothing and
                    // gets the marker code.
                    if (!CryptEncrypt(h, 0, FALSE, 0, data.data(), &cb, cb)) return kEarlierStepFailed;
                    HCRYPTKEY hCopy = 0;
                    const DWORD dw = Code(CryptDuplicateKey(h, nullptr, 0, &hCopy));
                    s.KeepKey(hCopy);
                    return dw;
                  },
                  static_cast<DWORD>(NTE_BAD_KEY_STATE)});
  rows.push_back({"GetUserKey of key spec 3",
                  [&] {
                    HCRYPTKEY h = 0;
                    // CryptoAPI knows the key specs 1 for exchange and 2 for signature; 3 names
                    // neither.
                    const DWORD dw = Code(CryptGetUserKey(s.hMain, 3, &h));
                    s.KeepKey(h);
                    return dw;
                  },
                  static_cast<DWORD>(NTE_BAD_KEY)});

  rows.push_back({"sizes: Encrypt, 3DES session key (verification)",
                  [&] {
                    HCRYPTKEY h = 0;
                    const DWORD dw = genSession(s.hVerify, CALG_3DES, &h);
                    // The handle is captured by value, since the closure is a separate function
                    // object, and the rows' own key is kept alive by s.
                    return dw != 0 ? dw : AnswersSizes([h](BYTE* pb, DWORD* pcb) { return EncryptSized(h, pb, pcb); });
                  },
                  0});
  rows.push_back({"Encrypt with a hash (verification): the hash takes the plain text",
                  [&] {
                    HCRYPTKEY hKey = 0;
                    DWORD dw = genSession(s.hVerify, CALG_3DES, &hKey);
                    HCRYPTHASH hHash = 0;
                    if (dw == 0) dw = Code(CryptCreateHash(s.hVerify, CALG_SHA_256, 0, 0, &hHash));
                    if (dw != 0) return dw;
                    Bytes data = document;
                    data.resize(document.size() + 8);
                    DWORD cb = static_cast<DWORD>(document.size());
                    // With a hash handle CryptEncrypt feeds the plain text to the hash before it
                    // ciphers it in place, all in one call.
                    dw = Code(CryptEncrypt(hKey, hHash, TRUE, 0, data.data(), &cb, static_cast<DWORD>(data.size())));
                    Bytes value(32);
                    DWORD cbValue = static_cast<DWORD>(value.size());
                    if (dw == 0) dw = Code(CryptGetHashParam(hHash, HP_HASHVAL, value.data(), &cbValue, 0));
                    CryptDestroyHash(hHash);
                    if (dw != 0) return dw;
                    Bytes expected(32);
                    EVP_Digest(document.data(), document.size(), expected.data(), nullptr, EVP_sha256(), nullptr);
                    // The digest is of the 300 bytes of the document, so a provider that hashed
                    // the cipher text or the padding along with it would fail here.
                    return value == expected ? 0 : kWrongAnswer;
                  },
                  0});
  rows.push_back({"ImportKey SIMPLEBLOB (verification): no exchange key to unwrap it",
                  [&] {
                    Bytes blob = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0};
                    const DWORD rgdwAlgs[] = {CALG_3DES, CALG_RSA_KEYX};
                    const BYTE* pb = reinterpret_cast<const BYTE*>(rgdwAlgs);
                    blob.insert(blob.end(), pb, pb + sizeof(rgdwAlgs));
                    // The 128 bytes stand where a key wrapped by RSA-1024 would be, which makes
                    // the blob 12 + 128 = 140 bytes. They need not be real, since the context has
                    // no exchange key to try on them.
                    blob.resize(blob.size() + 128, 0x5C);
                    HCRYPTKEY h = 0;
                    const DWORD dw =
                        Code(CryptImportKey(s.hVerify, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &h));
                    s.KeepKey(h);
                    return dw;
                  },
                  static_cast<DWORD>(NTE_NO_KEY)});

  // ---- a deleted container is gone, and a name only this process's
  // contexts hold is free on the token
  const std::string strGone = "app-gone-" + strSuffix;
  rows.push_back({"DELETEKEYSET of a container that held a key",
                  [&] {
                    HCRYPTPROV hProv = 0;
                    DWORD dw = Acquire(&hProv, strGone.c_str(), CRYPT_NEWKEYSET);
                    if (dw != 0) return dw;
                    // The context and the key stay open while the container is deleted, and the
                    // row that makes the name again needs that context to be still there.
                    s.Keep(hProv);
                    HCRYPTKEY h = 0;
                    dw = Code(CryptGenKey(hProv, AT_SIGNATURE, 0, &h));
                    s.KeepKey(h);
                    if (dw != 0) return dw;
                    HCRYPTPROV hDelete = 0;
                    return Acquire(&hDelete, strGone.c_str(), CRYPT_DELETEKEYSET);
                  },
                  0});
  rows.push_back({"open the deleted container",
                  [&] {
                    HCRYPTPROV h = 0;
                    const DWORD dw = Acquire(&h, strGone.c_str(), 0);
                    s.Keep(h);
                    return dw;
                  },
                  static_cast<DWORD>(NTE_BAD_KEYSET)});
  rows.push_back({"delete the deleted container again",
                  [&] {
                    HCRYPTPROV h = 0;
                    return Acquire(&h, strGone.c_str(), CRYPT_DELETEKEYSET);
                  },
                  static_cast<DWORD>(NTE_BAD_KEYSET)});
  // Deleted again once made: the token's list shows five containers, and
  // the rows below make one more beside the ones this run keeps.
  rows.push_back({"NEWKEYSET of the deleted name, still held by a context",
                  [&] {
                    HCRYPTPROV h = 0;
                    const DWORD dw = Acquire(&h, strGone.c_str(), CRYPT_NEWKEYSET);
                    s.Keep(h);
                    HCRYPTPROV hDelete = 0;
                    // Deletes what it just made even though h and the earlier context are still
                    // open on that name.
                    return dw != 0 ? dw : Acquire(&hDelete, strGone.c_str(), CRYPT_DELETEKEYSET);
                  },
                  0});

  // A PIN handed to a context, and silent contexts.
  const auto silentContext = [&](bool bWithPin, DWORD* pdwCode) {
    HCRYPTPROV h = 0;
    *pdwCode = Acquire(&h, strMain.c_str(), CRYPT_SILENT);
    // The PIN is given to this one context and not to the process, so it is there for operations
    // on this context whatever the fallback PIN is.
    if (*pdwCode == 0 && bWithPin) {
      *pdwCode = Code(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kUserPin), 0));
    }
    return s.Keep(h);
  };
  // The token forgets what it was told: its cached PIN and verified state.
  const auto forget = [&] {
    const BYTE rgbNone[] = {0};
    // Two places can hold a PIN, and both are cleared: the process's fallback and the token's
    // cached state. If either were left, the next signature could find a PIN, and the rows that
    // expect NTE_SILENT_CONTEXT would fail.
    CryptSetProvParam(s.hVerify, kSetFallbackPin, rgbNone, 0);
    return Code(CryptSetProvParam(s.hMain, kCleanPin, rgbNone, 0));
  };
  rows.push_back({"a silent context signs without the PIN",
                  [&] {
                    DWORD dw = 0;
                    const HCRYPTPROV h = silentContext(false, &dw);
                    // The context is acquired first and the token made to forget afterwards, so
                    // nothing done while acquiring can leave a PIN behind.
                    if (dw == 0) dw = forget();
                    return dw != 0 ? dw : SignWith(h);
                  },
                  static_cast<DWORD>(NTE_SILENT_CONTEXT)});
  rows.push_back({"a silent context with PP_SIGNATURE_PIN signs after the token forgot it",
                  [&] {
                    DWORD dw = 0;
                    const HCRYPTPROV h = silentContext(true, &dw);
                    // The order is the point: the context is told the PIN, then the token and the
                    // process forget it, and the signature can succeed only if the context kept
                    // its own copy.
                    if (dw == 0) dw = forget();
                    return dw != 0 ? dw : SignWith(h);
                  },
                  0});

  // Creating a container needs the user PIN, and CRYPT_NEWKEYSET has no
  // context yet to hand it to: it is handed in first, to a context that
  // reaches the token, or as the process's fallback PIN.
  const std::string strPinRoad = "app-pin-road-" + strSuffix;
  const auto silentlyMadeAndDeleted = [&] {
    HCRYPTPROV h = 0;
    const DWORD dw = Acquire(&h, strPinRoad.c_str(), CRYPT_NEWKEYSET | CRYPT_SILENT);
    if (dw != 0) return dw;
    // The context is released before the deletion. That is silent as well, so it too has to get by
    // without a dialog.
    CryptReleaseContext(h, 0);
    return Acquire(&h, strPinRoad.c_str(), CRYPT_DELETEKEYSET | CRYPT_SILENT);
  };
  // After the token forgot the PIN, it is handed to the context acquired by
  // that name with those flags; then a silent NEWKEYSET.
  const auto pinHandedTo = [&](const char* pszName, DWORD dwFlags, DWORD dwParam) {
    DWORD dw = forget();
    HCRYPTPROV h = 0;
    if (dw == 0) dw = Acquire(&h, pszName, dwFlags);
    s.Keep(h);
    if (dw == 0) dw = Code(CryptSetProvParam(h, dwParam, reinterpret_cast<const BYTE*>(kUserPin), 0));
    // A failure while the PIN is handed in becomes the marker code; the answer proper is that of
    // the silent creation and deletion.
    return dw != 0 ? kEarlierStepFailed : silentlyMadeAndDeleted();
  };
  rows.push_back({"silent NEWKEYSET with no PIN handed in",
                  [&] {
                    const DWORD dw = forget();
                    return dw != 0 ? dw : silentlyMadeAndDeleted();
                  },
                  static_cast<DWORD>(NTE_SILENT_CONTEXT)});
  rows.push_back({"PP_SIGNATURE_PIN on a verification context",
                  [&] {
                    return Code(
                        CryptSetProvParam(s.hVerify, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kUserPin), 0));
                  },
                  static_cast<DWORD>(NTE_BAD_DATA)});
  rows.push_back({"silent NEWKEYSET after the PIN went to the token's \\\\.\\<path>\\ context",
                  [&] { return pinHandedTo(strDevice.c_str(), CRYPT_DEFAULT_CONTAINER_OPTIONAL, PP_SIGNATURE_PIN); },
                  0});
  rows.push_back({"silent NEWKEYSET after the PIN went to an existing container's context",
                  [&] { return pinHandedTo(strMain.c_str(), 0, PP_KEYEXCHANGE_PIN); }, 0});
  rows.push_back({"silent NEWKEYSET after the PIN went in as parameter 82",
                  [&] {
                    DWORD dw = forget();
                    const BYTE* pbPin = reinterpret_cast<const BYTE*>(kUserPin);
                    if (dw == 0) dw = Code(CryptSetProvParam(s.hVerify, kSetFallbackPin, pbPin, 0));
                    // parameter 82 is set after forget, which clears it; in the other order the
                    // PIN would be gone again before the container is made.
                    return dw != 0 ? kEarlierStepFailed : silentlyMadeAndDeleted();
                  },
                  0});

  // ---- verification contexts, clause by clause as docs/provider.md states them
  rows.push_back({"docs/provider.md: the verification-context paragraph is the one these rows hold",
                  [] {
                    return ProviderPageParagraph("verify-context") == kVerifyContextParagraph ? 0 : kWrongAnswer;
                  },
                  0});
  const auto verifyContext = [&](const char* pszName, DWORD dwExtraFlags, HCRYPTPROV* phProv) {
    // Only the flag is added here, and the name is passed on as given, because the rows compare a
    // verification context with a name to one without.
    const DWORD dw = Acquire(phProv, pszName, CRYPT_VERIFYCONTEXT | dwExtraFlags);
    s.Keep(*phProv);
    return dw;
  };
  rows.push_back({"no name: CryptGetUserKey",
                  [&] {
                    HCRYPTPROV h = 0;
                    HCRYPTKEY hKey = 0;
                    if (verifyContext(nullptr, 0, &h) != 0) return kEarlierStepFailed;
                    const DWORD dw = Code(CryptGetUserKey(h, AT_SIGNATURE, &hKey));
                    s.KeepKey(hKey);
                    return dw;
                  },
                  static_cast<DWORD>(NTE_NO_KEY)});
  rows.push_back({"no name: CryptSignHash",
                  [&] {
                    HCRYPTPROV h = 0;
                    return verifyContext(nullptr, 0, &h) != 0 ? kEarlierStepFailed : SignWith(h);
                  },
                  static_cast<DWORD>(NTE_BAD_DATA)});
  for (const DWORD dwParam : {DWORD{PP_KEYEXCHANGE_PIN}, DWORD{PP_SIGNATURE_PIN}}) {
    rows.push_back({dwParam == PP_KEYEXCHANGE_PIN ? "no name: PP_KEYEXCHANGE_PIN" : "no name: PP_SIGNATURE_PIN",
                    [&, dwParam] {
                      HCRYPTPROV h = 0;
                      if (verifyContext(nullptr, 0, &h) != 0) return kEarlierStepFailed;
                      return Code(CryptSetProvParam(h, dwParam, reinterpret_cast<const BYTE*>(kUserPin), 0));
                    },
                    static_cast<DWORD>(NTE_BAD_DATA)});
  }
  rows.push_back({"a name: the container opened, CryptGetUserKey gives its key",
                  [&] {
                    HCRYPTPROV h = 0;
                    if (verifyContext(strMain.c_str(), 0, &h) != 0) return kEarlierStepFailed;
                    char szName[256] = {};
                    DWORD cb = sizeof(szName);
                    DWORD dw = Code(CryptGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE*>(szName), &cb, 0));
                    // The context must report the named container, which shows that the flag did
                    // not turn the request into a context without one.
                    if (dw == 0 && strMain != szName) return kWrongAnswer;
                    HCRYPTKEY hKey = 0;
                    if (dw == 0) dw = Code(CryptGetUserKey(h, AT_SIGNATURE, &hKey));
                    s.KeepKey(hKey);
                    // RSA in both runs: the main container's signature key was made by key spec,
                    // and the SM2 keys live in a container of their own.
                    return dw != 0 ? dw : KeyDword(hKey, KP_ALGID, CALG_RSA_SIGN);
                  },
                  0});
  rows.push_back({"a name and CRYPT_SILENT: CryptSignHash without the PIN",
                  [&] {
                    HCRYPTPROV h = 0;
                    if (verifyContext(strMain.c_str(), CRYPT_SILENT, &h) != 0 || forget() != 0) return kEarlierStepFailed;
                    return SignWith(h);
                  },
                  static_cast<DWORD>(NTE_SILENT_CONTEXT)});
  rows.push_back({"a name: CryptSignHash signs with the PIN the user gives",
                  [&] {
                    HCRYPTPROV h = 0;
                    if (verifyContext(strMain.c_str(), 0, &h) != 0 || forget() != 0) return kEarlierStepFailed;
                    // The fallback PIN stands in for the user's answer.
                    const BYTE* pbPin = reinterpret_cast<const BYTE*>(kUserPin);
                    // forget has just cleared the fallback PIN, so it has to be set again here,
                    // between that and the signature.
                    if (!CryptSetProvParam(s.hVerify, kSetFallbackPin, pbPin, 0)) return kEarlierStepFailed;
                    return SignWith(h);
                  },
                  0});
  rows.push_back({"a name and CRYPT_NEWKEYSET: the container made, then opened and deleted without the flag",
                  [&] {
                    const std::string strName = "app-verify-new-" + strSuffix;
                    HCRYPTPROV h = 0;
                    DWORD dw = verifyContext(strName.c_str(), CRYPT_NEWKEYSET, &h);
                    if (dw != 0) return dw;
                    HCRYPTPROV hOpened = 0;
                    // Opened without the verification flag, which shows that the container really
                    // is on the token and does not exist in the first context alone.
                    dw = Acquire(&hOpened, strName.c_str(), 0);
                    s.Keep(hOpened);
                    if (dw != 0) return dw;
                    HCRYPTPROV hDelete = 0;
                    return Acquire(&hDelete, strName.c_str(), CRYPT_DELETEKEYSET);
                  },
                  0});

  // ---- sizes, and the parameters that answer otherwise, clause by clause
  // as docs/provider.md states them
  rows.push_back({"docs/provider.md: the sizes-and-parameters paragraph is the one these rows hold",
                  [] {
                    return ProviderPageParagraph("sizes-and-parameters") == kSizesAndParametersParagraph ? 0
                                                                                                   : kWrongAnswer;
                  },
                  0});
  // A 3DES session key of known bytes in the RSA-2048 container, as
  // imported from a SIMPLEBLOB.
  const auto known3Des = [&](HCRYPTKEY* phKey) {
    // A generated session key would do for a round trip, but not here: OpenSSL must cipher with
    // the same bytes, so they are chosen on this side and imported.
    const Bytes blob = SimpleBlob(CALG_3DES, CALG_RSA_KEYX, PeerEncrypt(oaepPeer, key3Des, RSA_PKCS1_PADDING));
    const DWORD dw = Code(CryptImportKey(hPfx2048, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, phKey));
    s.KeepKey(*phKey);
    return dw;
  };
  // KP_IV read from a session key whose IV was never set, into a buffer of
  // that many bytes (none: null).
  const auto ivNeverSet = [&](ALG_ID algId, DWORD cbBuffer) {
    HCRYPTKEY h = 0;
    if (genSession(s.hVerify, algId, &h) != 0) return kEarlierStepFailed;
    Bytes buffer(16, 0);
    DWORD cb = cbBuffer;
    // cb holds the size the row claims, while the buffer itself is always 16 bytes long; 0 is
    // turned into a null pointer.
    return Code(CryptGetKeyParam(h, KP_IV, cbBuffer == 0 ? nullptr : buffer.data(), &cb, 0));
  };
  // Null, too short and exactly enough: all three must answer NTE_BAD_DATA, so the missing IV is
  // noticed before the buffer is looked at.
  for (const DWORD cbBuffer : {0u, 3u, 8u}) {
    rows.push_back({"KP_IV never set, 3DES, a buffer of " + std::to_string(cbBuffer) + " bytes (0: null)",
                    [&, cbBuffer] { return ivNeverSet(CALG_3DES, cbBuffer); }, static_cast<DWORD>(NTE_BAD_DATA)});
  }
  rows.push_back({"KP_IV never set, RC4, null", [&] { return ivNeverSet(CALG_RC4, 0); },
                  static_cast<DWORD>(NTE_BAD_DATA)});
  rows.push_back({"a block cipher streams from an IV of zero bytes until KP_IV sets one",
                  [&] {
                    HCRYPTKEY h = 0;
                    return known3Des(&h) != 0 ? kEarlierStepFailed : CiphersLike3Des(h, key3Des, false);
                  },
                  0});
  rows.push_back({"sizes: GetKeyParam KP_IV once set, 8 bytes",
                  [&] {
                    HCRYPTKEY h = 0;
                    const Bytes iv(8, 0x2E);
                    if (genSession(s.hVerify, CALG_3DES, &h) != 0 || !CryptSetKeyParam(h, KP_IV, iv.data(), 0)) {
                      return kEarlierStepFailed;
                    }
                    DWORD cb = 0;
                    if (!CryptGetKeyParam(h, KP_IV, nullptr, &cb, 0)) return GetLastError();
                    // The size is checked for 8 here, because AnswersSizes only asks that the
                    // answers agree with one another.
                    if (cb != 8) return kWrongAnswer;
                    return AnswersSizes([h](BYTE* pb, DWORD* pcb) { return CryptGetKeyParam(h, KP_IV, pb, pcb, 0); });
                  },
                  0});
  rows.push_back({"SetKeyParam KP_IV of an RC4 key",
                  [&] {
                    HCRYPTKEY h = 0;
                    const Bytes iv(8, 0x2E);
                    return genSession(s.hVerify, CALG_RC4, &h) != 0 ? kEarlierStepFailed
                                                                    : Code(CryptSetKeyParam(h, KP_IV, iv.data(), 0));
                  },
                  static_cast<DWORD>(E_INVALIDARG)});
  // KP_MODE set to this mode, then one block encrypted; 0 when the cipher
  // text is OpenSSL's in that mode from the key's bytes and a zero IV.
  const auto modeSetAndUsed = [&](DWORD dwMode, const EVP_CIPHER* pCipher) {
    HCRYPTKEY h = 0;
    if (known3Des(&h) != 0) return kEarlierStepFailed;
    // A mode refused here returns its own code. For CFB the setting must be taken and only the
    // encryption refused, so a refusal already at this point passes only if it carries that same
    // code.
    if (!CryptSetKeyParam(h, KP_MODE, reinterpret_cast<const BYTE*>(&dwMode), 0)) return GetLastError();
    const Bytes plain(16, 0x6B);
    DWORD dwError = 0;
    const Bytes cipher = EncryptFlagged(h, 0, plain, &dwError);
    // The CFB row ends here with the expected NTE_BAD_ALGID; its OpenSSL cipher would be used only
    // if the provider did encrypt.
    if (dwError != 0) return dwError;
    Bytes expected(plain.size() + 16);
    int n1 = 0;
    int n2 = 0;
    // Used by CBC, and ignored by ECB, which has no chain. Both pad 16 bytes to 24.
    const Bytes iv(8, 0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool bOk = EVP_EncryptInit_ex(ctx, pCipher, nullptr, key3Des.data(), iv.data()) == 1 &&
                     EVP_EncryptUpdate(ctx, expected.data(), &n1, plain.data(), static_cast<int>(plain.size())) == 1 &&
                     EVP_EncryptFinal_ex(ctx, expected.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    expected.resize(bOk ? static_cast<std::size_t>(n1 + n2) : 0);
    return bOk && cipher == expected ? 0 : kWrongAnswer;
  };
  rows.push_back({"KP_MODE CRYPT_MODE_CBC set, then used",
                  [&] { return modeSetAndUsed(CRYPT_MODE_CBC, EVP_des_ede3_cbc()); }, 0});
  rows.push_back({"KP_MODE CRYPT_MODE_ECB set, then used",
                  [&] { return modeSetAndUsed(CRYPT_MODE_ECB, EVP_des_ede3_ecb()); }, 0});
  rows.push_back({"KP_MODE CRYPT_MODE_CFB taken, then the next CryptEncrypt",
                  [&] { return modeSetAndUsed(CRYPT_MODE_CFB, EVP_des_ede3_cfb64()); },
                  static_cast<DWORD>(NTE_BAD_ALGID)});
  for (const DWORD cbBuffer : {0u, 4u}) {
    rows.push_back({"GetKeyParam KP_MODE, a buffer of " + std::to_string(cbBuffer) + " bytes (0: null)",
                    [&, cbBuffer] {
                      HCRYPTKEY h = 0;
                      if (genSession(s.hVerify, CALG_3DES, &h) != 0) return kEarlierStepFailed;
                      DWORD dwMode = 0;
                      DWORD cb = cbBuffer;
                      // With 4 bytes there is room for a DWORD, so the answer NTE_NOT_SUPPORTED
                      // cannot be due to the buffer.
                      return Code(CryptGetKeyParam(h, KP_MODE, cbBuffer == 0 ? nullptr : reinterpret_cast<BYTE*>(&dwMode),
                                                   &cb, 0));
                    },
                    static_cast<DWORD>(NTE_NOT_SUPPORTED)});
  }
  struct SDescriptorRow {
    const char* pszWhat;
    bool bVerifyContext;
    bool bSet;
    DWORD dwParam;
    // Only the reading calls are told this size; CryptSetProvParam has no length parameter and is
    // given the buffer alone.
    DWORD cbBuffer;  // 0: null
    DWORD dwExpected;
  };
  const SDescriptorRow descriptorRows[] = {
      {"GetProvParam PP_KEYSET_SEC_DESCR, a token's container, null", false, false, PP_KEYSET_SEC_DESCR, 0,
       static_cast<DWORD>(NTE_NOT_SUPPORTED)},
      {"GetProvParam PP_KEYSET_SEC_DESCR, a token's container, 256 bytes", false, false, PP_KEYSET_SEC_DESCR, 256,
       static_cast<DWORD>(NTE_NOT_SUPPORTED)},
      {"GetProvParam PP_KEYSET_SEC_DESCR, verification, null", true, false, PP_KEYSET_SEC_DESCR, 0,
       static_cast<DWORD>(E_INVALIDARG)},
      {"GetProvParam PP_KEYSET_SEC_DESCR, verification, 256 bytes", true, false, PP_KEYSET_SEC_DESCR, 256,
       static_cast<DWORD>(E_INVALIDARG)},
      {"SetProvParam PP_KEYSET_SEC_DESCR, a token's container", false, true, PP_KEYSET_SEC_DESCR, 256, 0x80070032},
      {"SetProvParam PP_KEYSET_SEC_DESCR, verification", true, true, PP_KEYSET_SEC_DESCR, 256, 0x80070032},
      {"SetProvParam PP_NAME, a parameter the provider does not set", false, true, PP_NAME, 256, 0x80070032},
  };
  for (const SDescriptorRow& row : descriptorRows) {
    rows.push_back({row.pszWhat,
                    [&s, row] {
                      const HCRYPTPROV hProv = row.bVerifyContext ? s.hVerify : s.hPfx;
                      // An absolute descriptor that grants nothing, for the set.
                      Bytes buffer(256, 0);
                      // Only the rows that set need a real descriptor. If it cannot be prepared
                      // the row answers the marker code, so a refusal by the provider always
                      // concerns a well-formed one.
                      if (row.bSet && !InitializeSecurityDescriptor(buffer.data(), SECURITY_DESCRIPTOR_REVISION)) {
                        return kEarlierStepFailed;
                      }
                      BYTE* pb = row.cbBuffer == 0 ? nullptr : buffer.data();
                      DWORD cb = row.cbBuffer;
                      // For the security descriptor CryptoAPI takes the part of it that is meant
                      // in the flags; here that is the access list.
                      return row.bSet ? Code(CryptSetProvParam(hProv, row.dwParam, pb, DACL_SECURITY_INFORMATION))
                                      : Code(CryptGetProvParam(hProv, row.dwParam, pb, &cb, DACL_SECURITY_INFORMATION));
                    },
                    row.dwExpected});
  }

  // Every hash the provider lists, in a context without a token's key.
  HCRYPTPROV hList = 0;
  // A context of its own, because the list is needed now to build the rows, while s.hVerify is
  // filled only when they run.
  ASSERT_EQ(Acquire(&hList, nullptr, CRYPT_VERIFYCONTEXT), 0u);
  const std::vector<ALG_ID> hashes = ListedHashes(hList);
  CryptReleaseContext(hList, 0);
  // An empty list would add no rows, and the test would pass without having tried a single hash.
  ASSERT_FALSE(hashes.empty());
  for (const ALG_ID algId : hashes) {
    char szWhat[64] = {};
    std::snprintf(szWhat, sizeof(szWhat), "hash 0x%04x in a verification context", static_cast<unsigned>(algId));
    // This hash refuses data, as an earlier row checks, so HashAndCompare cannot be used on it;
    // being able to create it is enough.
    if (algId == CALG_SSL3_SHAMD5) {
      rows.push_back({szWhat,
                      [&s] {
                        HCRYPTHASH h = 0;
                        const DWORD dw = Code(CryptCreateHash(s.hVerify, CALG_SSL3_SHAMD5, 0, 0, &h));
                        if (h != 0) CryptDestroyHash(h);
                        return dw;
                      },
                      0});
      continue;
    }
    rows.push_back({szWhat, [&s, &document, algId] { return HashAndCompare(s.hVerify, algId, document); }, 0});
  }

  // Runs the rows in the order they were pushed. A mismatch is recorded and the loop goes on, so
  // one run shows all rows that differ, though a failed row can bring down later ones that use its
  // handle or container.
  for (const SRow& row : rows) {
    SetLastError(0);
    const DWORD dwCode = row.fn();
    EXPECT_EQ(dwCode, row.dwExpected) << (bRsa ? "[RSA token] " : "[SM2 token] ") << row.strWhat << ": 0x"
                                      << std::hex << dwCode << ", expected 0x" << row.dwExpected;
  }
}

}  // namespace
}  // namespace zimo::test
