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
#include <zimo/test/OsslBlobs.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/ProviderSuite.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zimo::test {
namespace {

using Bytes = std::vector<BYTE>;

constexpr char kUserPin[] = "804917";  // the simulated token's user PIN
constexpr DWORD kSetFallbackPin = 82;  // the provider's process-wide fallback PIN
constexpr DWORD kCleanPin = 81;        // the token forgets its cached PIN and verified state
constexpr BYTE kSm2Family = 19;
constexpr BYTE kRsaFamily = 3;
// What a row answers when the call succeeded but gave the wrong answer.
constexpr DWORD kWrongAnswer = 0xE0000001;

DWORD Code(BOOL bOk) { return bOk ? 0 : GetLastError(); }

bool IsRsaRun() {
  const char* psz = std::getenv("ZIMO_TEST_TOKEN_FAMILY");
  return psz != nullptr && std::strcmp(psz, "rsa") == 0;
}

// An RSA key pair of OpenSSL's and its PUBLICKEYBLOB as CryptoAPI writes it.
struct SRsaPeer {
  EVP_PKEY* pKey = nullptr;
  Bytes blob;
  ~SRsaPeer() { EVP_PKEY_free(pKey); }
};

std::unique_ptr<SRsaPeer> MakeRsaPeer(unsigned nBits, unsigned long ulExponent, ALG_ID algId) {
  auto peer = std::make_unique<SRsaPeer>();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, ulExponent);
  const bool bMade = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                     EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(nBits)) == 1 &&
                     EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_keygen(ctx, &peer->pKey) == 1;
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  if (!bMade) return nullptr;
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(peer->pKey, OSSL_PKEY_PARAM_RSA_N, &n);
  Bytes modulus(nBits / 8);
  BN_bn2binpad(n, modulus.data(), static_cast<int>(modulus.size()));
  BN_free(n);
  peer->blob = {PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  const DWORD rgdwHeader[] = {algId, 0x31415352 /* RSA1 */, nBits, static_cast<DWORD>(ulExponent)};
  const BYTE* pb = reinterpret_cast<const BYTE*>(rgdwHeader);
  peer->blob.insert(peer->blob.end(), pb, pb + sizeof(rgdwHeader));
  peer->blob.insert(peer->blob.end(), modulus.rbegin(), modulus.rend());
  return peer;
}

// A PKCS #1 v1.5 SHA-256 signature by the peer, in CryptoAPI's byte order.
Bytes PeerSignature(const SRsaPeer& peer, const Bytes& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t cb = 0;
  Bytes sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, peer.pKey) == 1 &&
      EVP_DigestSign(ctx, nullptr, &cb, message.data(), message.size()) == 1) {
    sig.resize(cb);
    if (EVP_DigestSign(ctx, sig.data(), &cb, message.data(), message.size()) != 1) sig.clear();
  }
  EVP_MD_CTX_free(ctx);
  std::reverse(sig.begin(), sig.end());
  return sig;
}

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

class CApplicationBehaviour : public CProviderSuite<CApplicationBehaviour> {
 protected:
  static void SetUpTestSuite() {
    KeepTokenShimsLoaded();
    CProviderSuite::SetUpTestSuite();
    if (s_pServer == nullptr) return;
    zimo::sim::SSimTokenIdentity identity;
    identity.byAlgFamily = IsRsaRun() ? kRsaFamily : kSm2Family;
    identity.strSerial = (IsRsaRun() ? "AR" : "AS") + std::to_string(GetCurrentProcessId() % 10000);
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
  }

  static inline zimo::sim::SSimTokenEntry s_token{};
};

// State the rows share, released at the end whatever happened.
struct SState {
  HCRYPTPROV hVerify = 0;
  HCRYPTPROV hMain = 0;
  HCRYPTKEY hImported = 0;
  std::vector<HCRYPTPROV> contexts;
  std::vector<HCRYPTKEY> keys;
  ~SState() {
    for (HCRYPTKEY h : keys) CryptDestroyKey(h);
    for (HCRYPTPROV h : contexts) CryptReleaseContext(h, 0);
  }
  HCRYPTPROV Keep(HCRYPTPROV h) {
    if (h != 0) contexts.push_back(h);
    return h;
  }
  HCRYPTKEY KeepKey(HCRYPTKEY h) {
    if (h != 0) keys.push_back(h);
    return h;
  }
};

DWORD Acquire(HCRYPTPROV* phProv, const char* pszContainer, DWORD dwFlags) {
  return Code(CryptAcquireContextA(phProv, pszContainer, kProviderName, PROV_RSA_FULL, dwFlags));
}

DWORD ReadDword(HCRYPTPROV hProv, DWORD dwParam, DWORD dwFlags, DWORD* pdwValue) {
  DWORD cb = sizeof(DWORD);
  return Code(CryptGetProvParam(hProv, dwParam, reinterpret_cast<BYTE*>(pdwValue), &cb, dwFlags));
}

DWORD KeyDword(HCRYPTKEY hKey, DWORD dwParam, DWORD dwExpected) {
  DWORD dwValue = 0;
  DWORD cb = sizeof(dwValue);
  if (!CryptGetKeyParam(hKey, dwParam, reinterpret_cast<BYTE*>(&dwValue), &cb, 0)) return GetLastError();
  return dwValue == dwExpected ? 0 : kWrongAnswer;
}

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
  DWORD dwResult = Code(CryptHashData(hHash, data.data(), static_cast<DWORD>(data.size()), 0));
  Bytes value(64);
  DWORD cb = static_cast<DWORD>(value.size());
  if (dwResult == 0) dwResult = Code(CryptGetHashParam(hHash, HP_HASHVAL, value.data(), &cb, 0));
  CryptDestroyHash(hHash);
  if (dwResult != 0) return dwResult;
  value.resize(cb);
  const EVP_MD* pMd = DigestOf(algId);
  if (pMd == nullptr) return 0;
  Bytes expected(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), expected.data(), &n, pMd, nullptr);
  expected.resize(n);
  return value == expected ? 0 : kWrongAnswer;
}

// A SHA-1 signature by the context's signature key.
DWORD SignWith(HCRYPTPROV hProv) {
  HCRYPTHASH hHash = 0;
  if (!CryptCreateHash(hProv, CALG_SHA1, 0, 0, &hHash)) return GetLastError();
  const BYTE rgb[] = {1, 2, 3};
  DWORD dwResult = Code(CryptHashData(hHash, rgb, sizeof(rgb), 0));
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
    DWORD cb = sizeof(szName);
    if (!CryptGetProvParam(hProv, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(szName), &cb, dwFlags)) {
      return GetLastError() == ERROR_NO_MORE_ITEMS ? kWrongAnswer : GetLastError();
    }
    if (strName == szName) return 0;
    dwFlags = 0;
  }
}

// The hash algorithms the provider lists.
std::vector<ALG_ID> ListedHashes(HCRYPTPROV hProv) {
  std::vector<ALG_ID> hashes;
  PROV_ENUMALGS row{};
  DWORD dwFlags = CRYPT_FIRST;
  for (;;) {
    DWORD cb = sizeof(row);
    if (!CryptGetProvParam(hProv, PP_ENUMALGS, reinterpret_cast<BYTE*>(&row), &cb, dwFlags)) break;
    if (GET_ALG_CLASS(row.aiAlgid) == ALG_CLASS_HASH) hashes.push_back(row.aiAlgid);
    dwFlags = 0;
  }
  return hashes;
}

struct SRow {
  std::string strWhat;
  std::function<DWORD()> fn;
  DWORD dwExpected;
};

TEST_F(CApplicationBehaviour, EveryRowAnswersTheStandardCode) {
  const bool bRsa = IsRsaRun();
  const std::string strSuffix = std::to_string(GetCurrentProcessId() % 10000);
  const std::string strMain = "app-main-" + strSuffix;
  const std::string strSm2 = "app-sm2-" + strSuffix;
  const Bytes document(300, 0x5A);
  SState s;

  // The peers' keys whose PUBLICKEYBLOBs are imported.
  const auto peer1024 = MakeRsaPeer(1024, 65537, CALG_RSA_KEYX);
  const auto peer2048 = MakeRsaPeer(2048, 3, CALG_RSA_SIGN);
  const auto peerKeyx2048 = MakeRsaPeer(2048, 17, CALG_RSA_KEYX);
  const auto peerSign1024 = MakeRsaPeer(1024, 0x10001, CALG_RSA_SIGN);
  ASSERT_TRUE(peer1024 && peer2048 && peerKeyx2048 && peerSign1024);

  std::vector<SRow> rows = {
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
         if (Acquire(&s.hMain, strMain.c_str(), 0) == 0) return kWrongAnswer;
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

      // ---- user keys
      {"GetUserKey of a key the container lacks",
       [&] {
         HCRYPTKEY h = 0;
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
         return dw != 0 ? dw : rnd != Bytes(32, 0) ? 0 : kWrongAnswer;
       },
       0},
  };

  // A PUBLICKEYBLOB goes into any context and answers its parameters.
  struct SImport {
    const char* pszWhat;
    const SRsaPeer* pPeer;
    ALG_ID algId;
    DWORD dwBits;
    bool bVerifyContext;
  };
  const SImport imports[] = {
      {"RSA_KEYX 1024 e=65537", peer1024.get(), CALG_RSA_KEYX, 1024, true},
      {"RSA_SIGN 2048 e=3", peer2048.get(), CALG_RSA_SIGN, 2048, true},
      {"RSA_KEYX 2048 e=17", peerKeyx2048.get(), CALG_RSA_KEYX, 2048, false},
      {"RSA_SIGN 1024 e=65537", peerSign1024.get(), CALG_RSA_SIGN, 1024, false},
  };
  for (const SImport& imp : imports) {
    const std::string strWhere = std::string(imp.pszWhat) + (imp.bVerifyContext ? " (verification)" : " (container)");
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
                      return Code(CryptGetKeyParam(*hKey, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&dw), &cb, 0));
                    },
                    0});
    rows.push_back({"export equals import " + strWhere,
                    [&imp, hKey] {
                      Bytes blob;
                      const DWORD dw = ExportPublic(*hKey, &blob);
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
    const Bytes sig = PeerSignature(*peer2048, document);
    HCRYPTHASH hHash = 0;
    if (!CryptCreateHash(s.hVerify, CALG_SHA_256, 0, 0, &hHash)) return GetLastError();
    DWORD dw = Code(CryptHashData(hHash, signedData.data(), static_cast<DWORD>(signedData.size()), 0));
    if (dw == 0) dw = Code(CryptVerifySignatureA(hHash, sig.data(), static_cast<DWORD>(sig.size()), hKey, nullptr, 0));
    CryptDestroyHash(hHash);
    return dw;
  };
  Bytes changed = document;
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
                      s.Keep(hProv);
                      HCRYPTKEY h = 0;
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

  // A PIN handed to a context, and silent contexts.
  const auto silentContext = [&](bool bWithPin, DWORD* pdwCode) {
    HCRYPTPROV h = 0;
    *pdwCode = Acquire(&h, strMain.c_str(), CRYPT_SILENT);
    if (*pdwCode == 0 && bWithPin) {
      *pdwCode = Code(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kUserPin), 0));
    }
    return s.Keep(h);
  };
  // The token forgets what it was told: its cached PIN and verified state.
  const auto forget = [&] {
    const BYTE rgbNone[] = {0};
    CryptSetProvParam(s.hVerify, kSetFallbackPin, rgbNone, 0);
    return Code(CryptSetProvParam(s.hMain, kCleanPin, rgbNone, 0));
  };
  rows.push_back({"a silent context signs without the PIN",
                  [&] {
                    DWORD dw = 0;
                    const HCRYPTPROV h = silentContext(false, &dw);
                    if (dw == 0) dw = forget();
                    return dw != 0 ? dw : SignWith(h);
                  },
                  static_cast<DWORD>(NTE_SILENT_CONTEXT)});
  rows.push_back({"a silent context with PP_SIGNATURE_PIN signs after the token forgot it",
                  [&] {
                    DWORD dw = 0;
                    const HCRYPTPROV h = silentContext(true, &dw);
                    if (dw == 0) dw = forget();
                    return dw != 0 ? dw : SignWith(h);
                  },
                  0});

  // Every hash the provider lists, in a context without a token's key.
  HCRYPTPROV hList = 0;
  ASSERT_EQ(Acquire(&hList, nullptr, CRYPT_VERIFYCONTEXT), 0u);
  const std::vector<ALG_ID> hashes = ListedHashes(hList);
  CryptReleaseContext(hList, 0);
  ASSERT_FALSE(hashes.empty());
  for (const ALG_ID algId : hashes) {
    char szWhat[64] = {};
    std::snprintf(szWhat, sizeof(szWhat), "hash 0x%04x in a verification context", static_cast<unsigned>(algId));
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

  for (const SRow& row : rows) {
    SetLastError(0);
    const DWORD dwCode = row.fn();
    EXPECT_EQ(dwCode, row.dwExpected) << (bRsa ? "[RSA token] " : "[SM2 token] ") << row.strWhat << ": 0x"
                                      << std::hex << dwCode << ", expected 0x" << row.dwExpected;
  }
}

}  // namespace
}  // namespace zimo::test
