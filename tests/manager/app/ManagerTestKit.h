// The test rig of the manager: a simulated-token server for the suite,
// tokens provisioned through the device library with key pairs and
// certificates made by OpenSSL, the provider registered as the installer
// does, and the user's "MY" store read the way any CryptoAPI client reads it.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zimo/ZiDefs.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/OsslOracle.h>
#include <zimo/test/ProviderRegistration.h>
#include <zimo/test/ProviderSuite.h>
#include <zimo/test/TokenPins.h>

#include <shlobj.h>

#include <memory>
#include <string>
#include <vector>

#include "../ManagerProcess.h"

namespace zimo::test {

using Bytes = std::vector<BYTE>;

inline constexpr BYTE kSm2Family = 19;
inline constexpr BYTE kRsaFamily = 3;
inline constexpr char kTokenPin[] = "804917";
// The administrator PIN of these tests' tokens: the factory one, like the
// user's (the pictures show the PIN typed).
inline constexpr const auto& kTokenAdminPin = kFactoryPin;
inline constexpr char kChangedUserPin[] = "275319";

// One key pair with its certificate on a token.
struct SCertPlan {
  std::string strContainer;
  BYTE byKeySpec = ZI_KEY_SIGNATURE;
  BYTE byAlgId = ZI_ALG_RSA2048;
  std::string strSubject;   // the certificate's common name
  long lDaysValid = 365;    // NotAfter from now (negative: expired)
  bool bKeyId = true;       // with a subject key identifier
};

// A certificate for the key, issued by a throw-away P-256 issuer, valid
// since 400 days ago.
inline Bytes IssueCertificate(EVP_PKEY* pSubject, const std::string& strCommonName, long lDaysValid, bool bKeyId,
                              long lSerial) {
  return OsslIssueCertificate(pSubject, lSerial, strCommonName.c_str(), lDaysValid, bKeyId, 400);
}

// Makes the containers with their key pairs and certificates on a token;
// the certificates made, in plan order (empty on failure). With pReuse each
// container gets that certificate (another token's) instead of a new one.
inline std::vector<Bytes> ProvisionToken(const std::string& strDevicePath, const std::vector<SCertPlan>& plans,
                                         long lSerialBase = 1000, const Bytes* pReuse = nullptr) {
  std::vector<Bytes> certs;
  IDeviceOperator* pDev = nullptr;
  if (OpenDevice(2 /* HID */, strDevicePath.c_str(), 0, &pDev) != ZI_ERR_OK) return {};
  bool bOk = VerifyPIN(pDev, 1, kTokenPin, static_cast<BYTE>(sizeof(kTokenPin) - 1)) == ZI_ERR_OK;
  long lSerial = lSerialBase;
  for (const SCertPlan& plan : plans) {
    if (!bOk) break;
    bOk = CreateContainer(pDev, plan.strContainer.c_str()) == ZI_ERR_OK;
    CAsymKeyObject* pKey = nullptr;
    bOk = bOk && GenerateKeyPair(pDev, plan.strContainer.c_str(), plan.byKeySpec, plan.byAlgId, &pKey) == ZI_ERR_OK;
    if (pKey != nullptr) ReleaseKey(&pKey);
    BYTE rgbKey[1024] = {};
    unsigned cbKey = sizeof(rgbKey);
    BYTE byAlg = 0;
    bOk = bOk && ExportPublicKey(pDev, plan.strContainer.c_str(), plan.byKeySpec, &byAlg, rgbKey, &cbKey) == ZI_ERR_OK;
    if (!bOk) break;
    EVP_PKEY* pSubject = nullptr;
    if (byAlg == ZI_ALG_SM2) {
      pSubject = OsslSm2Key(rgbKey, nullptr);
    } else {
      ZI_RSA_PUBLIC_KEY rsa{};
      std::memcpy(&rsa, rgbKey, std::min<size_t>(sizeof(rsa), cbKey));
      pSubject = OsslRsaKey(rsa);
    }
    Bytes cert = pReuse == nullptr ? IssueCertificate(pSubject, plan.strSubject, plan.lDaysValid, plan.bKeyId, lSerial++)
                                   : *pReuse;
    EVP_PKEY_free(pSubject);
    bOk = !cert.empty() &&
          ImportCert(pDev, plan.strContainer.c_str(), plan.byKeySpec, cert.data(), static_cast<unsigned>(cert.size())) ==
              ZI_ERR_OK;
    certs.push_back(std::move(cert));
  }
  CloseDevice(&pDev);
  if (!bOk) certs.clear();
  return certs;
}

// ---------------------------------------------------------------- the user's store

class CMyStore {
 public:
  CMyStore() : m_hStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY")) {}
  ~CMyStore() {
    if (m_hStore != nullptr) CertCloseStore(m_hStore, 0);
  }
  HCERTSTORE Get() const { return m_hStore; }

  // The certificate with these encoded bytes (the caller frees it), or null.
  PCCERT_CONTEXT Find(const Bytes& cert) const {
    CRYPT_HASH_BLOB hash{};
    BYTE rgbHash[20] = {};
    DWORD cb = sizeof(rgbHash);
    if (!CryptHashCertificate(0, CALG_SHA1, 0, cert.data(), static_cast<DWORD>(cert.size()), rgbHash, &cb)) {
      return nullptr;
    }
    hash.cbData = cb;
    hash.pbData = rgbHash;
    return CertFindCertificateInStore(m_hStore, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
  }
  bool Holds(const Bytes& cert) const {
    PCCERT_CONTEXT p = Find(cert);
    if (p != nullptr) CertFreeCertificateContext(p);
    return p != nullptr;
  }
  // Certificates whose key-provider property names this provider (any case).
  int CountOfProvider() const {
    int n = 0;
    for (PCCERT_CONTEXT p = CertEnumCertificatesInStore(m_hStore, nullptr); p != nullptr;
         p = CertEnumCertificatesInStore(m_hStore, p)) {
      if (_wcsicmp(ProviderOf(p).c_str(), kProviderNameW) == 0) ++n;
    }
    return n;
  }
  static std::wstring ProviderOf(PCCERT_CONTEXT p) {
    DWORD cb = 0;
    if (!CertGetCertificateContextProperty(p, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) return {};
    std::vector<BYTE> buf(cb);
    if (!CertGetCertificateContextProperty(p, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &cb)) return {};
    const auto* pInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    return pInfo->pwszProvName != nullptr ? pInfo->pwszProvName : L"";
  }
  // Adds a certificate with a key-provider property of the given provider.
  bool AddWithProvider(const Bytes& cert, LPCWSTR pwszProvider, LPCWSTR pwszContainer) {
    PCCERT_CONTEXT p = nullptr;
    if (!CertAddEncodedCertificateToStore(m_hStore, X509_ASN_ENCODING, cert.data(), static_cast<DWORD>(cert.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &p)) {
      return false;
    }
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(pwszContainer);
    info.pwszProvName = const_cast<LPWSTR>(pwszProvider);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    const bool bOk = CertSetCertificateContextProperty(p, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) != FALSE;
    CertFreeCertificateContext(p);
    return bOk;
  }
  // Writes what was added, for other processes to see while this store
  // stays open.
  void Commit() {
    CertControlStore(m_hStore, CERT_STORE_CTRL_COMMIT_FORCE_FLAG, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  // Removes every certificate (a clean store for the next test).
  void Clear() {
    for (;;) {
      PCCERT_CONTEXT p = CertEnumCertificatesInStore(m_hStore, nullptr);
      if (p == nullptr) break;
      if (!CertDeleteCertificateFromStore(p)) break;
    }
    // Wine writes a registry store's deletions only when the store is
    // committed by force.
    CertControlStore(m_hStore, CERT_STORE_CTRL_COMMIT_FORCE_FLAG, CERT_STORE_CTRL_COMMIT, nullptr);
  }

 private:
  HCERTSTORE m_hStore;
};

// The user's application-data folder.
inline std::wstring AppDataFolder() {
  wchar_t sz[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_DEFAULT, sz);
  return sz;
}

// Plants the key file the system caches for a store entry (named by its key
// identifier in the user's MY key folder) and answers its path, or "" when
// the entry has no key identifier or the file cannot be made.
inline std::wstring PlantCachedKeyFile(PCCERT_CONTEXT pCert) {
  BYTE rgbKeyId[64] = {};
  DWORD cbKeyId = sizeof(rgbKeyId);
  if (!CertGetCertificateContextProperty(pCert, CERT_KEY_IDENTIFIER_PROP_ID, rgbKeyId, &cbKeyId)) return {};
  const std::wstring strFolder = AppDataFolder() + L"\\Microsoft\\SystemCertificates\\My\\Keys";
  SHCreateDirectoryExW(nullptr, strFolder.c_str(), nullptr);
  std::wstring strFile = strFolder + L"\\";
  for (DWORD i = 0; i < cbKeyId; ++i) {
    wchar_t sz[3] = {};
    swprintf(sz, 3, L"%02x", rgbKeyId[i]);
    strFile += sz;
  }
  HANDLE h = CreateFileW(strFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  CloseHandle(h);
  return strFile;
}

// The SM2 registration marker: created or removed before a start.
inline void SetSm2Marker(bool bPresent) {
  const std::wstring strFolder = AppDataFolder() + L"\\VORN\\Vemo";
  const std::wstring strFile = strFolder + L"\\sm2browser.spt";
  if (bPresent) {
    SHCreateDirectoryExW(nullptr, strFolder.c_str(), nullptr);
    HANDLE h = CreateFileW(strFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  } else {
    DeleteFileW(strFile.c_str());
  }
}

// The system version Wine reports to the manager ("win7", "win10"): the
// manager starts its delegation server on major version 10 only.
inline void SetManagerWindowsVersion(const wchar_t* pszVersion) {
  RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\VemoManager.exe", L"Version", REG_SZ, pszVersion,
                  static_cast<DWORD>((wcslen(pszVersion) + 1) * sizeof(wchar_t)));
}

// How long a test waits for the machine-wide device lock (the CSP's own
// CGlobalMutexLock, its name from this build's configuration): bounded, so
// that a test never hangs behind another program of the run.
inline constexpr DWORD kDeviceLockWaitMs = 10000;

// Waits (with the caller's bound) until the predicate holds.
template <class Pred>
bool WaitUntil(Pred pred, DWORD dwBoundMs = 30000) {
  const ULONGLONG ullEnd = GetTickCount64() + dwBoundMs;
  while (!pred()) {
    if (GetTickCount64() >= ullEnd) return false;
    Sleep(50);
  }
  return true;
}

// The suites' rig: one token server, the provider registered, the manager
// run as Windows 7 (no delegation server, so these tests leave its port to
// the delegation tests, which run it as Windows 10), a clean "MY" store and
// no SM2 marker before each test; the test's manager and tokens go after it.
class CManagerFixture : public CProviderSuite<CManagerFixture> {
 protected:
  static void SetUpTestSuite() {
    SetManagerWindowsVersion(L"win7");
    KeepTokenShimsLoaded();
    CProviderSuite::SetUpTestSuite();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CProviderSuite::SetUp());
    CMyStore().Clear();
    SetSm2Marker(false);
  }
  void TearDown() override {
    if (m_manager.Process() != nullptr) {
      EXPECT_EQ(m_manager.Stop(), 0u);
    }
    for (const auto& token : m_tokens) s_pServer->RemoveToken(token.dwIndex);
    m_tokens.clear();
    SetSm2Marker(false);
  }

  // A copy: the list grows under earlier references.
  zimo::sim::SSimTokenEntry AddToken(const zimo::sim::SSimTokenIdentity& identity) {
    auto entry = s_pServer->AddToken(identity);
    EXPECT_TRUE(entry.has_value());
    if (!entry) return {};
    m_tokens.push_back(*entry);
    return m_tokens.back();
  }

  std::vector<zimo::sim::SSimTokenEntry> m_tokens;
  CManagerProcess m_manager;
};

}  // namespace zimo::test
