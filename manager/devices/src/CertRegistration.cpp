// The tokens' certificates in the current user's "MY" store, bound to their
// key containers through this provider. The store mirrors the device list:
// registration on load, arrival and reload; removal on removal and at exit;
// a purge of this provider's orphans before every registration. Runs inside
// the device lock of the list member that calls it.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/manager/devices/ManagerDevices.h>

#include <shlobj.h>

#include <cwchar>
#include <memory>
#include <vector>

using zimo::Fail;

namespace {

constexpr wchar_t kKeyFolder[] = L"\\Microsoft\\SystemCertificates\\My\\Keys\\";
constexpr DWORD kSubjectChars = 512;

// The user's "MY" store, closed with the object.
class CUserStore {
 public:
  CUserStore()
      : m_hStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                               CERT_SYSTEM_STORE_CURRENT_USER, L"MY")) {}
  ~CUserStore() {
    if (m_hStore != nullptr) CertCloseStore(m_hStore, 0);
  }
  CUserStore(const CUserStore&) = delete;
  CUserStore& operator=(const CUserStore&) = delete;
  HCERTSTORE Get() const { return m_hStore; }

 private:
  HCERTSTORE m_hStore;
};

// The configured provider name in UTF-16.
std::wstring ProviderName() {
  LPWSTR pwsz = nullptr;
  if (FAILED(UTF8ToUTF16(GlobalConfiguration.identity.szCSPName, &pwsz, static_cast<int*>(nullptr)))) return {};
  std::wstring str(pwsz);
  delete[] pwsz;
  return str;
}

void TraceSubject(const wchar_t* pszFunction, PCCERT_CONTEXT pCert) {
  wchar_t wszSubject[kSubjectChars] = {};
  CertNameToStrW(X509_ASN_ENCODING, &pCert->pCertInfo->Subject,
                 CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG, wszSubject,
                 kSubjectChars);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Cert subject: %ws", wszSubject);
}

// The key link of a store entry: the provider and container its
// key-provider property names (empty when it has none).
struct SKeyLink {
  std::wstring strProvider;
  std::wstring strContainer;
  bool bPresent = false;
};

SKeyLink ReadKeyLink(PCCERT_CONTEXT pCert) {
  SKeyLink link;
  DWORD cb = 0;
  if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb) || cb == 0) return link;
  std::unique_ptr<BYTE[]> pbyInfo(new (std::nothrow) BYTE[cb]{});
  if (!pbyInfo || !CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, pbyInfo.get(), &cb)) {
    return link;
  }
  const auto* pInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(pbyInfo.get());
  link.bPresent = true;
  if (pInfo->pwszProvName != nullptr) link.strProvider = pInfo->pwszProvName;
  if (pInfo->pwszContainerName != nullptr) link.strContainer = pInfo->pwszContainerName;
  return link;
}

// TRUE when the entry's key link names one of the token's containers.
bool NamesContainerOf(const CDeviceHandle* pDevice, const SKeyLink& link) {
  for (const DeviceContainerInfo* pContainer = pDevice->GetContainerList(); pContainer != nullptr;
       pContainer = pContainer->pNext) {
    LPWSTR pwszContainer = nullptr;
    if (FAILED(UTF8ToUTF16(pContainer->szName, &pwszContainer, static_cast<int*>(nullptr)))) continue;
    const std::unique_ptr<wchar_t[]> owner(pwszContainer);
    if (link.strContainer == pwszContainer) return true;
  }
  return false;
}

bool HeldByListedDevice(PCCERT_CONTEXT pCert, const CDeviceHandle* pExcept) {
  return g_DeviceRegistry.FindIf([&](const CDeviceHandle* pDevice) {
           return pDevice != pExcept && CManagerDevices::QueryCertificate(pDevice, pCert);
         }) != nullptr;
}

// Deletes the chosen certificates of the store. The choice is made over one
// whole enumeration first, so a deletion never cuts the walk short; every
// deletion is tried and the first failure kept.
template <class Pred>
HRESULT DeleteMatching(const wchar_t* pszFunction, HCERTSTORE hStore, const wchar_t* pszWhat, Pred pred,
                       SStoreRunCounts* pCounts) {
  std::vector<PCCERT_CONTEXT> chosen;
  for (PCCERT_CONTEXT p = CertEnumCertificatesInStore(hStore, nullptr); p != nullptr;
       p = CertEnumCertificatesInStore(hStore, p)) {
    TraceSubject(pszFunction, p);
    if (pred(p)) chosen.push_back(CertDuplicateCertificateContext(p));
  }
  HRESULT hrFirst = S_OK;
  for (PCCERT_CONTEXT p : chosen) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"%ws", pszWhat);
    const HRESULT hrKey = CManagerDevices::RemoveCachedKeyFile(p);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"RemoveCachedKeyFile return: 0x%08x",
                   static_cast<unsigned>(hrKey));
    // The deletion releases the context, failed or not.
    if (!CertDeleteCertificateFromStore(p)) {
      const HRESULT hr = Fail(pszFunction, L"CertDeleteCertificateFromStore", CSPFoldLastError());
      if (SUCCEEDED(hrFirst)) hrFirst = hr;
    } else if (pCounts != nullptr) {
      ++pCounts->dwRemoved;
    }
  }
  // The deletions are written now: a registry store may otherwise keep them
  // in memory only (Wine's does, until a commit).
  if (!chosen.empty()) CertControlStore(hStore, CERT_STORE_CTRL_COMMIT_FORCE_FLAG, CERT_STORE_CTRL_COMMIT, nullptr);
  return hrFirst;
}

}  // namespace

BOOL CManagerDevices::IsLegalCertificate(PCCERT_CONTEXT pCert, LPCWSTR pwszProvider) {
  static const wchar_t* const kFn = L"CDeviceHandle::IsLegalCertificate";
  if (pCert == nullptr || pwszProvider == nullptr) return FALSE;
  DWORD cb = 0;
  if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb) || cb == 0) {
    return FALSE;  // no key-provider property: someone else's certificate
  }
  std::unique_ptr<BYTE[]> pbyInfo(new (std::nothrow) BYTE[cb]{});
  if (!pbyInfo) {
    Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
    return FALSE;
  }
  if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, pbyInfo.get(), &cb)) {
    Fail(kFn, L"CertGetCertificateContextProperty", CSPFoldLastError());
    return FALSE;
  }
  const auto* pInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(pbyInfo.get());
  return pInfo->pwszProvName != nullptr && _wcsicmp(pInfo->pwszProvName, pwszProvider) == 0;
}

HRESULT CManagerDevices::FormatCachedKeyFilePath(LPCWSTR pwszAppData, const BYTE* pbyKeyId, DWORD cbKeyId,
                                                 wchar_t (&wszPath)[MAX_PATH]) {
  if (pwszAppData == nullptr || (pbyKeyId == nullptr && cbKeyId != 0)) return E_INVALIDARG;
  const size_t cchBase = std::wcslen(pwszAppData);
  const size_t cchFolder = std::wcslen(kKeyFolder);
  // Whole or nothing: a cut identifier would name (and delete) another file.
  if (cchBase + cchFolder + 2 * static_cast<size_t>(cbKeyId) + 1 > MAX_PATH) {
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  wchar_t* p = wszPath;
  std::wmemcpy(p, pwszAppData, cchBase);
  p += cchBase;
  std::wmemcpy(p, kKeyFolder, cchFolder);
  p += cchFolder;
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  for (DWORD i = 0; i < cbKeyId; ++i) {
    *p++ = kHex[pbyKeyId[i] >> 4];
    *p++ = kHex[pbyKeyId[i] & 0x0F];
  }
  *p = L'\0';
  return S_OK;
}

HRESULT CManagerDevices::RemoveCachedKeyFile(PCCERT_CONTEXT pCert) {
  static const wchar_t* const kFn = L"CDeviceHandle::RemoveCachedKeyFile";
  if (pCert == nullptr || pCert->pCertInfo == nullptr) return E_INVALIDARG;
  PCERT_EXTENSION pExtension = CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, pCert->pCertInfo->cExtension,
                                                 pCert->pCertInfo->rgExtension);
  if (pExtension == nullptr) return Fail(kFn, L"CertFindExtension", CSPFoldLastError());
  DWORD cb = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, szOID_SUBJECT_KEY_IDENTIFIER,
                           pExtension->Value.pbData, pExtension->Value.cbData, CRYPT_DECODE_NOCOPY_FLAG, nullptr,
                           nullptr, &cb)) {
    return Fail(kFn, L"CryptDecodeObjectEx (Query)", CSPFoldLastError());
  }
  std::unique_ptr<BYTE[]> pbyDecoded(new (std::nothrow) BYTE[cb]{});
  if (!pbyDecoded) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, szOID_SUBJECT_KEY_IDENTIFIER,
                           pExtension->Value.pbData, pExtension->Value.cbData, CRYPT_DECODE_NOCOPY_FLAG, nullptr,
                           pbyDecoded.get(), &cb)) {
    return Fail(kFn, L"CryptDecodeObjectEx", CSPFoldLastError());
  }
  const auto* pKeyId = reinterpret_cast<const CRYPT_DATA_BLOB*>(pbyDecoded.get());
  wchar_t wszAppData[MAX_PATH] = {};
  HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_DEFAULT, wszAppData);
  if (FAILED(hr)) return Fail(kFn, L"SHGetFolderPathW", hr);
  wchar_t wszPath[MAX_PATH] = {};
  hr = FormatCachedKeyFilePath(wszAppData, pKeyId->pbData, pKeyId->cbData, wszPath);
  if (FAILED(hr)) return Fail(kFn, L"Format key file path", hr);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Key file path name: %ws", wszPath);
  if (!DeleteFileW(wszPath)) return Fail(kFn, L"DeleteFile", CSPFoldLastError());
  return S_OK;
}

HRESULT CManagerDevices::RegisterCertsToBrowser(const CDeviceHandle* pDevice, SStoreRunCounts* pCounts) {
  static const wchar_t* const kFn = L"CDeviceHandle::RegisterCertsToBrowser";
  CSPTraceHelper scope(kFn);
  const BOOL bSM2 = GlobalConfiguration.features.dwSM2MarkerPresent != 0;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"%ws register SM2 certificates to browser",
                 bSM2 ? L"Need" : L"Doesn't need");
  const std::wstring strProvider = ProviderName();
  if (strProvider.empty()) return Fail(kFn, L"UTF8ToUTF16", E_OUTOFMEMORY);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"CSP name: %ws", strProvider.c_str());
  CUserStore store;
  if (store.Get() == nullptr) return Fail(kFn, L"CertOpenStore", CSPFoldLastError());

  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Scan certificates registered in MY store");
  HRESULT hrFirst = DeleteMatching(
      kFn, store.Get(), L"Remove invalid certificate from store",
      [&](PCCERT_CONTEXT p) { return IsLegalCertificate(p, strProvider.c_str()) && !HeldByListedDevice(p, nullptr); },
      pCounts);

  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Preparing to register certificates");
  DWORD dwAdded = 0;
  DWORD dwLeftAlone = 0;
  g_DeviceRegistry.ForEach([&](const CDeviceHandle* pHolder) {
    if (pDevice != nullptr && pHolder != pDevice) return;
    for (const DeviceContainerInfo* pContainer = pHolder->GetContainerList(); pContainer != nullptr;
         pContainer = pContainer->pNext) {
      for (DWORD i = 0; i < 2; ++i) {
        const DeviceKeyEntry& key = pContainer->keys[i];
        if (key.pCertContext == nullptr) continue;
        const DWORD dwKeySpec = i == 0 ? CSP_KEYSPEC_EXCHANGE : CSP_KEYSPEC_SIGNATURE;
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Key spec: 0x%02x. Zimo alg ID: 0x%x. Container: %ws",
                       static_cast<unsigned>(dwKeySpec), static_cast<unsigned>(key.dwAlgId),
                       CTraceUtf8(pContainer->szName).c_str());
        if (key.dwAlgId == MGR_ALG_SM2 && !bSM2) {
          CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Certificate needn't register. Skip.");
          continue;
        }
        // The user's own entry of the same certificate (bound to another
        // provider, or to none: imported from a file, say) stays as it is:
        // replaced, it would be bound to the token and deleted with it.
        if (PCCERT_CONTEXT pExisting = CertFindCertificateInStore(store.Get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                                  0, CERT_FIND_EXISTING, key.pCertContext, nullptr)) {
          const SKeyLink link = ReadKeyLink(pExisting);
          CertFreeCertificateContext(pExisting);
          if (_wcsicmp(link.strProvider.c_str(), strProvider.c_str()) != 0) {
            CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, kFn, L"Certificate already in store, key of %ws. Left as it is.",
                           link.bPresent ? link.strProvider.c_str() : L"no provider");
            ++dwLeftAlone;
            continue;
          }
        }
        const HRESULT hrKey = RemoveCachedKeyFile(key.pCertContext);
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"RemoveCachedKeyFile return: 0x%08x",
                       static_cast<unsigned>(hrKey));
        LPWSTR pwszContainer = nullptr;
        if (FAILED(UTF8ToUTF16(pContainer->szName, &pwszContainer, static_cast<int*>(nullptr)))) {
          if (SUCCEEDED(hrFirst)) hrFirst = Fail(kFn, L"UTF8ToUTF16 (Container)", E_OUTOFMEMORY);
          continue;
        }
        std::unique_ptr<wchar_t[]> containerOwner(pwszContainer);
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = pwszContainer;
        info.pwszProvName = const_cast<LPWSTR>(strProvider.c_str());
        info.dwProvType = PROV_RSA_FULL;
        info.dwFlags = 0;
        info.cProvParam = 0;
        info.rgProvParam = nullptr;
        info.dwKeySpec = dwKeySpec;
        // Each certificate on its own: one that the store refuses does not
        // keep the others out.
        if (!CertSetCertificateContextProperty(key.pCertContext, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
          const HRESULT hr = Fail(kFn, L"CertSetCertificateContextProperty", CSPFoldLastError());
          if (SUCCEEDED(hrFirst)) hrFirst = hr;
          continue;
        }
        if (!CertAddCertificateContextToStore(store.Get(), key.pCertContext, CERT_STORE_ADD_REPLACE_EXISTING,
                                              nullptr)) {
          const HRESULT hr = Fail(kFn, L"CertAddCertificateContextToStore", CSPFoldLastError());
          if (SUCCEEDED(hrFirst)) hrFirst = hr;
          continue;
        }
        ++dwAdded;
      }
    }
  });
  // Written now, as the purge's deletions are: closed without a commit,
  // Wine's registry store left these additions unwritten after the purge
  // had committed, and when an equal certificate of a second token
  // replaced the first one's.
  if (dwAdded != 0) CertControlStore(store.Get(), CERT_STORE_CTRL_COMMIT_FORCE_FLAG, CERT_STORE_CTRL_COMMIT, nullptr);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Certificates registered: %u. Left to the user's own entries: %u",
                 static_cast<unsigned>(dwAdded), static_cast<unsigned>(dwLeftAlone));
  if (pCounts != nullptr) {
    pCounts->dwAdded += dwAdded;
    pCounts->dwLeftAlone += dwLeftAlone;
  }
  return hrFirst;
}

HRESULT CManagerDevices::RemoveCertsFromBrowser(const CDeviceHandle* pDevice, SStoreRunCounts* pCounts) {
  static const wchar_t* const kFn = L"CDeviceHandle::RemoveCertsFromBrowser";
  CSPTraceHelper scope(kFn);
  const std::wstring strProvider = ProviderName();
  if (strProvider.empty()) return Fail(kFn, L"UTF8ToUTF16", E_OUTOFMEMORY);
  CUserStore store;
  if (store.Get() == nullptr) return Fail(kFn, L"CertOpenStore", CSPFoldLastError());
  return DeleteMatching(
      kFn, store.Get(), L"Remove existed certificate from store",
      [&](PCCERT_CONTEXT p) {
        if (!IsLegalCertificate(p, strProvider.c_str())) return false;
        if (pDevice == nullptr) return true;
        // Only what the registration wrote for this token: bound to one of
        // its containers. A certificate another inserted token also holds
        // stays: that token's key still answers for it.
        return NamesContainerOf(pDevice, ReadKeyLink(p)) && QueryCertificate(pDevice, p) != FALSE &&
               !HeldByListedDevice(p, pDevice);
      },
      pCounts);
}
