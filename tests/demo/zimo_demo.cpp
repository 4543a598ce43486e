// The main job on a simulated token, through the flat middleware API as any
// program would run it: find the token, open it, verify the user PIN, make
// (or reuse) an SM2 and an RSA-2048 key pair in their containers, sign a
// sample document with each, and let OpenSSL judge the signatures against
// the public keys the token exports. Then the CryptoAPI provider: registered
// by name, a context on the token's container through advapi32, the shell
// and the CSP, what the provider tells about itself and the token, and the
// same document signed with both keys through CryptoAPI, judged by OpenSSL
// against the public keys the provider exports.
#include <zimo/ZIMOUtil.h>
#include <zimo/ZiDeviceInfoBlock.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/OsslBlobs.h>
#include <zimo/test/OsslOracle.h>
#include <zimo/test/ProviderRegistration.h>

#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// The simulated token's factory user PIN.
constexpr char kUserPin[] = "804917";
constexpr char kDocument[] = "Purchase order 2026-1212: 40 USB tokens, delivery to the east gate, payment on receipt.";

struct SKeyPlan {
  const char* pszContainer;
  BYTE byAlgID;
  BYTE byHashID;
  const char* pszName;
  ALG_ID algHash;  // the same digest's CryptoAPI identifier
};

constexpr SKeyPlan kPlans[] = {
    {"demo-sm2", ZI_ALG_SM2, ZI_ALG_SM3, "SM2 with SM3", 0x800F},
    {"demo-rsa", ZI_ALG_RSA2048, ZI_ALG_SHA256, "RSA-2048 with SHA-256", CALG_SHA_256},
};

std::string Hex(const BYTE* pby, size_t n) {
  std::string text(2 * n + 1, '\0');
  BytesToHex(pby, n, text.data());
  text.resize(2 * n);
  return text;
}

bool Failed(const char* pszWhat, HRESULT hr) {
  if (hr == ZI_ERR_OK) return false;
  std::printf("  %s failed: 0x%08lX\n", pszWhat, static_cast<unsigned long>(hr));
  return true;
}

// The names of the token's containers (a multi-string).
std::vector<std::string> Containers(IDeviceOperator* pDev) {
  std::vector<std::string> names;
  unsigned nSize = 0;
  if (EnumContainer(pDev, nullptr, &nSize) != ZI_ERR_OK || nSize == 0) return names;
  std::vector<char> list(nSize);
  if (EnumContainer(pDev, list.data(), &nSize) != ZI_ERR_OK) return names;
  for (const char* p = list.data(); p < list.data() + nSize && *p != '\0'; p += std::strlen(p) + 1) {
    names.emplace_back(p);
  }
  return names;
}

// The plan's signature key: the one already in its container, or a new one.
HRESULT EnsureKey(IDeviceOperator* pDev, const SKeyPlan& plan, const std::vector<std::string>& containers,
                  CAsymKeyObject** ppKey) {
  bool bHaveContainer = false;
  for (const std::string& name : containers) bHaveContainer = bHaveContainer || name == plan.pszContainer;
  if (bHaveContainer) {
    BYTE byAlgID = 0;
    const HRESULT hr = GetUserKey(pDev, plan.pszContainer, ZI_KEY_SIGNATURE, &byAlgID, ppKey);
    if (hr == ZI_ERR_OK && byAlgID == plan.byAlgID) {
      std::printf("  %s: reusing the key pair in container \"%s\"\n", plan.pszName, plan.pszContainer);
      return ZI_ERR_OK;
    }
    if (*ppKey != nullptr) ReleaseKey(ppKey);
  } else {
    const HRESULT hr = CreateContainer(pDev, plan.pszContainer);
    if (Failed("CreateContainer", hr)) return hr;
  }
  std::printf("  %s: generating a key pair in container \"%s\"\n", plan.pszName, plan.pszContainer);
  return GenerateKeyPair(pDev, plan.pszContainer, ZI_KEY_SIGNATURE, plan.byAlgID, ppKey);
}

// Signs the document on the token and has OpenSSL check the signature.
bool SignAndJudge(IDeviceOperator* pDev, const SKeyPlan& plan, CAsymKeyObject* pKey) {
  const Bytes document(kDocument, kDocument + sizeof(kDocument) - 1);
  // SM3 over an SM2 key starts from the container key's Z value.
  const bool bSm2 = plan.byAlgID == ZI_ALG_SM2;
  CHashObject* pHash = nullptr;
  HRESULT hr = HashInit(bSm2 ? pDev : nullptr, 0, bSm2 ? plan.pszContainer : nullptr, plan.byHashID, &pHash);
  if (Failed("HashInit", hr)) return false;
  hr = HashUpdate(pHash, document.data(), static_cast<unsigned>(document.size()));
  Bytes signature(256);
  unsigned nSignature = static_cast<unsigned>(signature.size());
  if (hr == ZI_ERR_OK) hr = SignHash(pKey, pHash, signature.data(), &nSignature);
  ReleaseHash(&pHash);
  if (Failed("SignHash", hr)) return false;
  signature.resize(nSignature);

  BYTE byAlgID = 0;
  Bytes publicKey(sizeof(ZI_RSA_PUBLIC_KEY));
  unsigned nKey = static_cast<unsigned>(publicKey.size());
  hr = ExportPublicKey(pDev, plan.pszContainer, ZI_KEY_SIGNATURE, &byAlgID, publicKey.data(), &nKey);
  if (Failed("ExportPublicKey", hr)) return false;

  bool bVerified = false;
  if (bSm2) {
    const Bytes xy(publicKey.begin(), publicKey.begin() + 64);
    bVerified = zimo::test::OsslSm2VerifiesRaw(xy, document, signature);
  } else {
    ZI_RSA_PUBLIC_KEY rsa{};
    std::memcpy(&rsa, publicKey.data(), sizeof(rsa));
    bVerified = zimo::test::OsslRsaVerifies(rsa, plan.byHashID, document, signature);
  }
  std::printf("  %s signature (%u bytes): %s\n", plan.pszName, nSignature, Hex(signature.data(), nSignature).c_str());
  std::printf("  OpenSSL %s: %s\n", OpenSSL_version(OPENSSL_VERSION_STRING),
              bVerified ? "the signature verifies" : "the signature does NOT verify");
  return bVerified;
}

bool RunMainJob(const std::string& strPath) {
  IDeviceOperator* pDev = nullptr;
  HRESULT hr = OpenDevice(ZI_DRV_HID, strPath.c_str(), 0, &pDev);
  if (Failed("OpenDevice", hr)) return false;
  ZI_DEVICE_INFO_BLOCK info{};
  if (GetDeviceInfo(pDev, reinterpret_cast<BYTE*>(&info)) == ZI_ERR_OK) {
    std::printf("  %.64s %.64s, serial %.32s, card OS %u.%u\n", info.Manufacturer, info.Model, info.SerialNumber,
                info.COSVersion[0], info.COSVersion[1]);
  }
  bool bAllVerified = false;
  hr = VerifyPIN(pDev, 1, kUserPin, static_cast<BYTE>(sizeof(kUserPin) - 1));
  if (!Failed("VerifyPIN", hr)) {
    std::printf("  user PIN verified\n");
    std::printf("  document: \"%s\"\n", kDocument);
    const std::vector<std::string> containers = Containers(pDev);
    bAllVerified = true;
    for (const SKeyPlan& plan : kPlans) {
      CAsymKeyObject* pKey = nullptr;
      hr = EnsureKey(pDev, plan, containers, &pKey);
      bAllVerified = !Failed("the key pair", hr) && SignAndJudge(pDev, plan, pKey) && bAllVerified;
      if (pKey != nullptr) ReleaseKey(&pKey);
    }
  }
  Failed("CloseDevice", CloseDevice(&pDev));
  return bAllVerified;
}

// A context on the token's SM2 container by the provider's name, through
// CryptoAPI's own loader.
bool ShowProvider() {
  std::string strError;
  if (!zimo::test::RegisterProvider(&strError)) {
    std::printf("  registering the provider failed: %s\n", strError.c_str());
    return false;
  }
  std::printf("provider \"%s\" registered (shell and CSP in the system directory)\n", zimo::test::kProviderName);
  HCRYPTPROV hProv = 0;
  if (!CryptAcquireContextA(&hProv, kPlans[0].pszContainer, zimo::test::kProviderName, PROV_RSA_FULL, 0)) {
    std::printf("  CryptAcquireContext failed: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  bool bOk = true;
  char szText[256] = {};
  DWORD cb = sizeof(szText);
  bOk = CryptGetProvParam(hProv, PP_NAME, reinterpret_cast<BYTE*>(szText), &cb, 0) && bOk;
  std::printf("  name: %s\n", szText);
  DWORD dwVersion = 0;
  cb = sizeof(dwVersion);
  bOk = CryptGetProvParam(hProv, PP_VERSION, reinterpret_cast<BYTE*>(&dwVersion), &cb, 0) && bOk;
  std::printf("  version: 0x%08lX\n", static_cast<unsigned long>(dwVersion));
  cb = sizeof(szText);
  bOk = CryptGetProvParam(hProv, PP_CONTAINER, reinterpret_cast<BYTE*>(szText), &cb, 0) && bOk;
  std::printf("  context on container: %s\n", szText);
  std::printf("  algorithms:\n");
  PROV_ENUMALGS_EX alg{};
  for (DWORD dwFlags = CRYPT_FIRST;; dwFlags = 0) {
    cb = sizeof(alg);
    if (!CryptGetProvParam(hProv, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&alg), &cb, dwFlags)) break;
    std::printf("    0x%04X %-12s %4lu bits (%lu-%lu)  %s\n", alg.aiAlgid, alg.szName,
                static_cast<unsigned long>(alg.dwDefaultLen), static_cast<unsigned long>(alg.dwMinLen),
                static_cast<unsigned long>(alg.dwMaxLen), alg.szLongName);
  }
  bOk = GetLastError() == ERROR_NO_MORE_ITEMS && bOk;
  std::printf("  containers:\n");
  for (DWORD dwFlags = CRYPT_FIRST;; dwFlags = 0) {
    cb = sizeof(szText);
    if (!CryptGetProvParam(hProv, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(szText), &cb, dwFlags)) break;
    std::printf("    %s\n", szText);
  }
  bOk = GetLastError() == ERROR_NO_MORE_ITEMS && bOk;
  BYTE rgbRandom[16] = {};
  bOk = CryptGenRandom(hProv, sizeof(rgbRandom), rgbRandom) && bOk;
  std::printf("  16 random bytes from the token: %s\n", Hex(rgbRandom, sizeof(rgbRandom)).c_str());
  bOk = CryptReleaseContext(hProv, 0) && bOk;
  std::printf("  context released\n");
  return bOk;
}

// The document signed with the container's signature key through
// CryptoAPI (advapi32, the shell, the CSP), and OpenSSL's verdict against
// the PUBLICKEYBLOB the provider exports.
bool SignThroughCryptoApi(const SKeyPlan& plan) {
  HCRYPTPROV hProv = 0;
  if (!CryptAcquireContextA(&hProv, plan.pszContainer, zimo::test::kProviderName, PROV_RSA_FULL, 0)) {
    std::printf("  CryptAcquireContext(%s) failed: 0x%08lX\n", plan.pszContainer,
                static_cast<unsigned long>(GetLastError()));
    return false;
  }
  const Bytes document(kDocument, kDocument + sizeof(kDocument) - 1);
  HCRYPTKEY hKey = 0;
  HCRYPTHASH hHash = 0;
  Bytes blob;
  Bytes signature;
  DWORD cb = 0;
  bool bOk = CryptGetUserKey(hProv, AT_SIGNATURE, &hKey) && CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cb);
  if (bOk) {
    blob.resize(cb);
    bOk = CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cb);
  }
  bOk = bOk && CryptCreateHash(hProv, plan.algHash, 0, 0, &hHash) &&
        CryptHashData(hHash, document.data(), static_cast<DWORD>(document.size()), 0) &&
        CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, nullptr, &cb);
  if (bOk) {
    signature.resize(cb);
    bOk = CryptSignHashA(hHash, AT_SIGNATURE, nullptr, 0, signature.data(), &cb);
    signature.resize(cb);
  }
  if (!bOk) std::printf("  CryptoAPI signature failed: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
  bool bVerified = false;
  if (bOk && plan.byAlgID == ZI_ALG_SM2) {
    bVerified = zimo::test::OsslSm2VerifiesMessage(blob, document, signature);
  } else if (bOk) {
    Bytes digest(32);
    unsigned n = 0;
    EVP_Digest(document.data(), document.size(), digest.data(), &n, EVP_sha256(), nullptr);
    bVerified = zimo::test::OsslRsaVerifiesDigest(blob, EVP_sha256(), digest, signature);
  }
  if (bOk) {
    std::printf("  %s signature through CryptoAPI (%zu bytes, CryptoAPI byte order): %s\n", plan.pszName,
                signature.size(), Hex(signature.data(), signature.size()).c_str());
    std::printf("  OpenSSL against the exported PUBLICKEYBLOB: %s\n",
                bVerified ? "the signature verifies" : "the signature does NOT verify");
  }
  if (hHash != 0) CryptDestroyHash(hHash);
  if (hKey != 0) CryptDestroyKey(hKey);
  CryptReleaseContext(hProv, 0);
  return bOk && bVerified;
}

bool SignDocumentThroughCryptoApi() {
  // The token's PIN comes from the fallback PIN handed in through the
  // provider's vendor parameter, as a program without a user at hand does.
  HCRYPTPROV hEphemeral = 0;
  if (!CryptAcquireContextA(&hEphemeral, nullptr, zimo::test::kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
      !CryptSetProvParam(hEphemeral, 82, reinterpret_cast<const BYTE*>(kUserPin), 0)) {
    std::printf("  the fallback PIN could not be handed in: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  std::printf("the document signed through CryptoAPI\n");
  bool bOk = true;
  for (const SKeyPlan& plan : kPlans) bOk = SignThroughCryptoApi(plan) && bOk;
  CryptReleaseContext(hEphemeral, 0);
  return bOk;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  zimo::sim::CSimTokenServer server;
  if (!server.Start()) {
    std::printf("the simulated-token server did not start\n");
    return 1;
  }
  zimo::sim::SSimTokenIdentity identity;
  identity.strSerial = "DEMO-0001";
  identity.strLabel = "Demo token";
  if (!server.AddToken(identity)) {
    std::printf("the simulated token could not be added\n");
    return 1;
  }

  unsigned nSize = 0;
  HRESULT hr = EnumDevice(ZI_DRV_HID, ZIMO_PID_ANY_F, nullptr, &nSize);
  std::vector<char> names(nSize + 1, '\0');
  if (hr == ZI_ERR_OK && nSize > 0) hr = EnumDevice(ZI_DRV_HID, ZIMO_PID_ANY_F, names.data(), &nSize);
  if (hr != ZI_ERR_OK || nSize == 0 || names[0] == '\0') {
    std::printf("no token found (0x%08lX)\n", static_cast<unsigned long>(hr));
    return 1;
  }
  bool bOk = true;
  for (const char* p = names.data(); *p != '\0'; p += std::strlen(p) + 1) {
    std::printf("token %s\n", p);
    bOk = RunMainJob(p) && bOk;
  }
  bOk = ShowProvider() && bOk;
  bOk = SignDocumentThroughCryptoApi() && bOk;
  std::printf(bOk ? "main job done: every signature verifies, the provider answers through CryptoAPI\n"
                  : "main job FAILED\n");
  return bOk ? 0 : 1;
}
