// The manager's members over the process's device list: every one takes the
// device lock for its whole run and hands out copies.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPNotice.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/manager/devices/ManagerDevices.h>

#include <cstring>

using zimo::Fail;

namespace {

// Folds ASCII A to Z alone, so the result does not depend on the locale and other bytes must match
// exactly: "aB1" equals "Ab1". A null on either side equals nothing, not even another null.
// Testing one side for the terminator is enough, because the two characters are known to be equal
// by then.
bool EqualsNoCase(LPCSTR a, LPCSTR b) {
  if (a == nullptr || b == nullptr) return false;
  for (;; ++a, ++b) {
    const char ca = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    const char cb = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
}

// The listed token with a non-empty serial number equal to the given one.
CDeviceHandle* FindBySerial(LPCSTR pszSerialNumber) {
  // An empty serial number is refused here, so a request without one cannot land on a token that
  // reports none.
  if (pszSerialNumber == nullptr || *pszSerialNumber == '\0') return nullptr;
  return g_DeviceRegistry.FindIf([pszSerialNumber](const CDeviceHandle* pDevice) {
    return pDevice->GetSerialNumber() != nullptr && *pDevice->GetSerialNumber() != '\0' &&
           EqualsNoCase(pDevice->GetSerialNumber(), pszSerialNumber);
  });
}

// Leaves the comparison to IsDevice and passes the name on unchecked. The members that call it
// refuse a null name first.
CDeviceHandle* FindByName(LPCSTR pszDeviceName) {
  return g_DeviceRegistry.FindIf(
      [pszDeviceName](const CDeviceHandle* pDevice) { return pDevice->IsDevice(pszDeviceName) != FALSE; });
}

}  // namespace

// Turns a failed device call into the code to report. S_OK from the mapping is not accepted as an
// answer: the folded last error is tried next, then E_FAIL.
HRESULT MgrMapMidwareFailure(HRESULT hrDevice) {
  HRESULT hr = MapMidwareError(hrDevice, hrDevice);
  if (hr == S_OK) hr = CSPFoldLastError();
  if (hr == S_OK) hr = E_FAIL;
  // A positive HRESULT passes FAILED() as a success, so a plain status left by the steps above is
  // folded before it is returned.
  if (hr > 0) hr = CSPFoldStatus(hr);
  return hr;
}

// Takes no lock and returns the listed object itself, not a copy. The caller must hold the device
// lock for as long as it uses the pointer, since RemoveDevice deletes the object.
CDeviceHandle* CManagerDevices::FindListedDevice(LPCSTR pszSerialNumber) { return FindBySerial(pszSerialNumber); }

// Copies what the manager shows of a token into a row that stays valid after the lock is released.
// It takes no lock, so the caller must hold it. A null row is ignored, which is what makes the row
// optional in the members that pass theirs on.
void CManagerDevices::FillRow(const CDeviceHandle* pDevice, SManagerDeviceRow* pRow) {
  if (pRow == nullptr || pDevice == nullptr) return;
  // A std::string must not be assigned a null pointer, so a missing serial number becomes an empty
  // string.
  pRow->strSerial = pDevice->GetSerialNumber() != nullptr ? pDevice->GetSerialNumber() : "";
  pRow->strDeviceName = pDevice->GetDeviceName();
  pRow->strTokenName = pDevice->GetTokenName() != nullptr ? pDevice->GetTokenName() : "";
  pRow->dwPINState = pDevice->GetPINState();
  pRow->nCertState = GetCertificatesState(pDevice);
  pRow->bHasReadyContainer = pDevice->HasReadyContainer();
  pRow->byUnlockMode = pDevice->GetAppInfo()[8];
  // The caller may pass a row that was filled before; without this the old containers would stay
  // in front of the new ones.
  pRow->containers.clear();
  FILETIME ftNow{};
  GetSystemTimeAsFileTime(&ftNow);
  for (const DeviceContainerInfo* p = pDevice->GetContainerList(); p != nullptr; p = p->pNext) {
    // The second key entry decides the algorithm and the first is used when the second has none:
    // ids of 0 in keys[1] and 1 in keys[0] give 1. With both 0 the container fails the next test
    // and is left out.
    const DWORD dwAlg = p->keys[1].dwAlgId != 0 ? p->keys[1].dwAlgId : p->keys[0].dwAlgId;
    if (dwAlg != 1 && dwAlg != 7 && dwAlg != MGR_ALG_SM2) continue;
    SManagerContainerRow container;
    container.strName = p->szName;
    container.dwAlgId = dwAlg;
    // Key spec 1 is stored at keys[0] and key spec 2 at keys[1], hence the index dwSpec - 1.
    for (DWORD dwSpec : {1u, 2u}) {
      const PCCERT_CONTEXT pCert = p->keys[dwSpec - 1].pCertContext;
      if (pCert == nullptr || pCert->pCertInfo == nullptr) continue;
      SManagerCertRow cert;
      cert.dwKeySpec = dwSpec;
      // One element more than the 128 passed to the call, and zeroed, so the text is terminated
      // even if the call writes nothing.
      wchar_t wszSubject[129] = {};
      CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &pCert->pCertInfo->Subject,
                     CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG, wszSubject,
                     128);
      cert.strSubject = wszSubject;
      // The encoded bytes are copied because the context belongs to the token's list, which may be
      // gone when the row is read.
      cert.encoded.assign(pCert->pbCertEncoded, pCert->pbCertEncoded + pCert->cbCertEncoded);
      cert.nState = GetCertificateExpireState(pCert, ftNow, GlobalConfiguration.pinPolicy.dwCertWarningDays,
                                              &cert.nDaysLeft);
      cert.ftNotAfter = pCert->pCertInfo->NotAfter;
      container.certs.push_back(std::move(cert));
    }
    // A container with no certificate in either key entry gets no row.
    if (!container.certs.empty()) pRow->containers.push_back(std::move(container));
  }
}

// ---------------------------------------------------------------- the list

HRESULT CManagerDevices::LoadAllDevices(BOOL bRegister) {
  static const wchar_t* const kFn = L"CDeviceHandle::LoadAllDevices";
  CSPTraceHelper scope(kFn);
  CGlobalMutexLock lock;
  const HRESULT hResult = CDeviceHandle::LoadAllDevices();
  if (bRegister) {
    // Also after a failed token: the tokens that did load are the user's,
    // and the purge of what an earlier run left must happen either way.
    const HRESULT hrRegister = RegisterCertsToBrowser(nullptr);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"RegisterCertsToBrowser return: 0x%08x",
                   static_cast<unsigned>(hrRegister));
  }
  // The load alone decides the result; a failed registration is traced and goes no further.
  return hResult;
}

void CManagerDevices::UnloadAllDevices(BOOL bRemove) {
  static const wchar_t* const kFn = L"CDeviceHandle::UnloadAllDevices";
  CSPTraceHelper scope(kFn);
  CGlobalMutexLock lock;
  CDeviceHandle::UnloadAllDevices();
  if (bRemove) {
    // The list has already been unloaded, so no token is named here, unlike in RemoveDevice, which
    // passes its token while the object still exists.
    const HRESULT hr = RemoveCertsFromBrowser(nullptr);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"RemoveCertsFromBrowser return: 0x%08x", static_cast<unsigned>(hr));
  }
}

// Returns S_OK for a newly listed token and S_FALSE for one that was already listed. Both pass
// SUCCEEDED(), so a caller that needs the difference must compare the value.
HRESULT CManagerDevices::AddDevice(LPCSTR pszDeviceName, BOOL bRegister, SManagerDeviceRow* pRow) {
  static const wchar_t* const kFn = L"CDeviceHandle::AddDevice";
  CSPTraceHelper scope(kFn);
  if (pszDeviceName == nullptr) return Fail(kFn, L"Check szDeviceName", E_INVALIDARG);
  CGlobalMutexLock lock;
  // A token already listed is neither opened again nor registered again, whatever bRegister says;
  // its row is filled from the existing object.
  if (CDeviceHandle* pListed = FindByName(pszDeviceName)) {
    FillRow(pListed, pRow);
    return S_FALSE;
  }
  CDeviceHandle* pDevice = nullptr;
  const HRESULT hResult = CDeviceHandle::AddDevice(pszDeviceName, &pDevice);
  if (FAILED(hResult)) return hResult;
  if (bRegister) {
    const HRESULT hr = RegisterCertsToBrowser(pDevice);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"RegisterCertsToBrowser return: 0x%08x", static_cast<unsigned>(hr));
  }
  FillRow(pDevice, pRow);
  return S_OK;
}

HRESULT CManagerDevices::ReloadDevice(LPCSTR pszSerialNumber, BOOL bRegister, SManagerDeviceRow* pRow) {
  static const wchar_t* const kFn = L"CDeviceHandle::ReloadDevice";
  CSPTraceHelper scope(kFn);
  CGlobalMutexLock lock;
  CDeviceHandle* pDevice = FindBySerial(pszSerialNumber);
  if (pDevice == nullptr) return Fail(kFn, L"Check device object", NTE_NOT_FOUND);
  const HRESULT hResult = pDevice->UpdateDeviceInformation();
  // Filled before the result is checked, so the caller sees the token's state after a failed
  // update too. The row is left untouched only when the serial number matches no token.
  FillRow(pDevice, pRow);
  if (FAILED(hResult)) return Fail(kFn, L"UpdateDeviceInformation", hResult);
  if (bRegister) {
    const HRESULT hr = RegisterCertsToBrowser(pDevice);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"RegisterCertsToBrowser return: 0x%08x", static_cast<unsigned>(hr));
  }
  return S_OK;
}

// The order matters: the store is cleaned and the serial number and certificates are saved while
// the object exists, then the token leaves the list, and only then are the remaining tokens
// searched for the same certificates.
HRESULT CManagerDevices::RemoveDevice(LPCSTR pszDeviceName, BOOL bRemove, std::string* pstrSerial) {
  static const wchar_t* const kFn = L"CDeviceHandle::RemoveDevice";
  CSPTraceHelper scope(kFn);
  if (pszDeviceName == nullptr) return Fail(kFn, L"Check parameter", E_INVALIDARG);
  CGlobalMutexLock lock;
  CDeviceHandle* pDevice = FindByName(pszDeviceName);
  if (pDevice == nullptr) return Fail(kFn, L"GetDeviceHandle", NTE_NOT_FOUND);
  if (bRemove) {
    const HRESULT hr = RemoveCertsFromBrowser(pDevice);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"RemoveCertsFromBrowser return: 0x%08x", static_cast<unsigned>(hr));
  }
  // The caller learns which token went by its serial number: the object is
  // deleted right below.
  if (pstrSerial != nullptr) *pstrSerial = pDevice->GetSerialNumber() != nullptr ? pDevice->GetSerialNumber() : "";
  // Duplicating a context adds a reference, which keeps the certificate valid after the token that
  // held it is deleted. Each reference taken here is released at the end, whether or not bRemove
  // is set.
  std::vector<PCCERT_CONTEXT> gone;
  for (const DeviceContainerInfo* p = pDevice->GetContainerList(); p != nullptr; p = p->pNext) {
    for (const DeviceKeyEntry& key : p->keys) {
      if (key.pCertContext != nullptr) gone.push_back(CertDuplicateCertificateContext(key.pCertContext));
    }
  }
  g_DeviceRegistry.Remove(pDevice);
  // A certificate another token also holds stayed in the store, still naming
  // the removed token's container: it is bound to the remaining holder.
  if (bRemove) {
    // The return ends the visit to one token, not the whole walk. A token sharing two of the
    // certificates is therefore registered once, and a further holder still gets its turn.
    g_DeviceRegistry.ForEach([&gone](const CDeviceHandle* pHolder) {
      for (PCCERT_CONTEXT pCert : gone) {
        if (QueryCertificate(pHolder, pCert)) {
          RegisterCertsToBrowser(pHolder);
          return;
        }
      }
    });
  }
  for (PCCERT_CONTEXT pCert : gone) CertFreeCertificateContext(pCert);
  return S_OK;
}

BOOL CManagerDevices::IsListedDevice(LPCSTR pszDeviceName) {
  if (pszDeviceName == nullptr) return FALSE;
  CGlobalMutexLock lock;
  return FindByName(pszDeviceName) != nullptr;
}

// ---------------------------------------------------------------- states

BOOL CManagerDevices::QueryAbnormalPINDevice(SManagerDeviceRow* pRow) {
  CGlobalMutexLock lock;
  // Stops at the first token in list order with any PIN state bit set, so other affected tokens
  // are not reported. With a null row the call is a plain yes or no.
  const CDeviceHandle* pFound =
      g_DeviceRegistry.FindIf([](const CDeviceHandle* pDevice) { return pDevice->GetPINState() != 0; });
  if (pFound == nullptr) return FALSE;
  FillRow(pFound, pRow);
  return TRUE;
}

BOOL CManagerDevices::QueryAbnormalCertDevice(SManagerDeviceRow* pRow) {
  CGlobalMutexLock lock;
  // Matches due certificates as well as expired ones. The token found is evaluated and traced a
  // second time when FillRow computes its state.
  const CDeviceHandle* pFound = g_DeviceRegistry.FindIf(
      [](const CDeviceHandle* pDevice) { return GetCertificatesState(pDevice) != MGR_CERT_STATE_OK; });
  if (pFound == nullptr) return FALSE;
  FillRow(pFound, pRow);
  return TRUE;
}

BOOL CManagerDevices::QueryDevice(LPCSTR pszSerialNumber, SManagerDeviceRow* pRow) {
  CGlobalMutexLock lock;
  // A null or empty serial number finds nothing and so gives FALSE.
  const CDeviceHandle* pFound = FindBySerial(pszSerialNumber);
  if (pFound == nullptr) return FALSE;
  FillRow(pFound, pRow);
  return TRUE;
}

std::vector<SManagerDeviceRow> CManagerDevices::Snapshot() {
  // Declared before the lock, so the lock is released before the rows could be destroyed. The rows
  // are copies and need no lock afterwards.
  std::vector<SManagerDeviceRow> rows;
  CGlobalMutexLock lock;
  g_DeviceRegistry.ForEach([&rows](const CDeviceHandle* pDevice) {
    SManagerDeviceRow row;
    FillRow(pDevice, &row);
    rows.push_back(std::move(row));
  });
  return rows;
}

// TRUE means the device reports no tries left for this PIN. FALSE also covers an unknown token and
// a failed query, so it does not prove that the PIN is usable. *pbNeedReload is only ever set to
// TRUE, so the caller must initialise it to FALSE.
BOOL CManagerDevices::IsDeviceLocked(LPCSTR pszSerialNumber, DWORD dwPinType, BOOL* pbNeedReload) {
  static const wchar_t* const kFn = L"CDeviceHandle::IsDeviceLocked";
  CSPTraceHelper scope(kFn);
  CGlobalMutexLock lock;
  CDeviceHandle* pDevice = FindBySerial(pszSerialNumber);
  if (pDevice == nullptr) {
    Fail(kFn, L"IsExistedDevice", NTE_BAD_DATA);
    return FALSE;
  }
  LONG lTriesLeft = 0;
  const HRESULT hResult = pDevice->GetDevicePINInfo(dwPinType, &lTriesLeft, nullptr, nullptr);
  if (FAILED(hResult)) {
    Fail(kFn, L"GetDevicePINInfo", MgrMapMidwareFailure(hResult));
    return FALSE;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device PIN state: 0x%x", static_cast<unsigned>(pDevice->GetPINState()));
  if (lTriesLeft > 0) {
    Fail(kFn, L"Check attempt times", E_FAIL);
    return FALSE;
  }
  // PIN type 1 selects the user PIN's bit; any other value selects the administrator PIN's.
  const DWORD dwBit = dwPinType == 1 ? DPS_USER_PIN_LOCKED : DPS_ADMIN_PIN_LOCKED;
  // The device reports no tries left but the token's PIN state lacks the locked bit, so the two
  // disagree and the caller is told to reload. With type 1, 0 tries and state 0, the result is
  // TRUE with *pbNeedReload TRUE.
  if ((pDevice->GetPINState() & dwBit) == 0) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Need reload device");
    if (pbNeedReload != nullptr) *pbNeedReload = TRUE;
  }
  return TRUE;
}

BOOL CManagerDevices::IsDefaultUserPINInUse(LPCSTR pszSerialNumber) {
  static const wchar_t* const kFn = L"CDeviceHandle::IsDefaultUserPINInUse";
  CSPTraceHelper scope(kFn);
  CGlobalMutexLock lock;
  CDeviceHandle* pDevice = FindBySerial(pszSerialNumber);
  if (pDevice == nullptr) {
    Fail(kFn, L"IsExistedDevice", NTE_BAD_DATA);
    return FALSE;
  }
  // Starts as modified, so if the query succeeds without setting it, the PIN is not reported as
  // the default.
  BOOL bModified = TRUE;
  const HRESULT hResult = pDevice->GetDevicePINInfo(1, nullptr, nullptr, &bModified);
  if (FAILED(hResult)) {
    Fail(kFn, L"GetDevicePINInfo", MgrMapMidwareFailure(hResult));
    return FALSE;
  }
  return bModified ? FALSE : TRUE;
}

HRESULT CManagerDevices::GetPINIfDefault(LPCSTR pszSerialNumber, char* pszPIN, DWORD cchPIN) {
  static const wchar_t* const kFn = L"CDeviceHandle::GetPINIfDefault";
  CSPTraceHelper scope(kFn);
  // A null buffer is allowed and just asks whether the PIN is still the default. A real one must
  // hold the full CSP_CONFIG_PIN_CHARS, because the copy below writes that many bytes however
  // short the PIN is.
  if (pszPIN != nullptr && cchPIN < CSP_CONFIG_PIN_CHARS) return Fail(kFn, L"Check buffer", E_INVALIDARG);
  CGlobalMutexLock lock;
  CDeviceHandle* pDevice = FindBySerial(pszSerialNumber);
  if (pDevice == nullptr) return Fail(kFn, L"Check device object", NTE_NOT_FOUND);
  BOOL bModified = TRUE;
  const HRESULT hResult = pDevice->GetDevicePINInfo(0, nullptr, nullptr, &bModified);
  if (FAILED(hResult)) return Fail(kFn, L"GetDevicePINInfo", MgrMapMidwareFailure(hResult));
  // A changed PIN gets its own code, so the caller can tell it from a missing token or a failed
  // query. The buffer has not been written at this point.
  if (bModified) return Fail(kFn, L"Check if PIN is modified", HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  if (pszPIN != nullptr) {
    std::memcpy(pszPIN, GlobalConfiguration.pinPolicy.szDefaultAdminPin, CSP_CONFIG_PIN_CHARS);
    // Terminates the text even if the configured value fills its whole field.
    pszPIN[CSP_CONFIG_PIN_CHARS - 1] = '\0';
  }
  return S_OK;
}

// ---------------------------------------------------------------- certificate states

int CManagerDevices::GetCertificateExpireState(PCCERT_CONTEXT pCert, const FILETIME& ftNow, DWORD dwWarningDays,
                                               int* pnDaysLeft) {
  // An empty key entry counts as OK and so cannot worsen a token's state. *pnDaysLeft is not
  // written in this case.
  if (pCert == nullptr || pCert->pCertInfo == nullptr) return MGR_CERT_STATE_OK;
  // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  const auto toInt = [](const FILETIME& ft) {
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  };
  // FILETIME counts units of 100 nanoseconds, 10,000,000 to the second. The subtraction is signed,
  // so a certificate past its end gives a negative number.
  const LONGLONG llSeconds = (toInt(pCert->pCertInfo->NotAfter) - toInt(ftNow)) / 10000000;
  const double dDays = static_cast<double>(llSeconds) / 86400.0;
  // The cast drops the fraction towards zero: 36 hours left gives 1.5 and reports 1 day. Twelve
  // hours past the end gives -0.5 and reports 0 days although the state is expired, so callers
  // must judge expiry by the state, not by the days.
  if (pnDaysLeft != nullptr) *pnDaysLeft = static_cast<int>(dDays);
  if (dDays < 0) return MGR_CERT_STATE_EXPIRED;
  // The limit itself is outside the warning: with 30 warning days, 29.9 days left is due and
  // exactly 30 is OK. With 0 warning days nothing is ever due.
  if (dDays < static_cast<double>(dwWarningDays)) return MGR_CERT_STATE_DUE;
  return MGR_CERT_STATE_OK;
}

// Every certificate counts: a due certificate in an earlier container must
// not hide an expired one behind it.
int CManagerDevices::GetCertificatesState(const CDeviceHandle* pDevice) {
  static const wchar_t* const kFn = L"CDeviceHandle::GetCertificatesState";
  if (pDevice == nullptr) return MGR_CERT_STATE_OK;
  FILETIME ftNow{};
  GetSystemTimeAsFileTime(&ftNow);
  int nState = MGR_CERT_STATE_OK;
  for (const DeviceContainerInfo* p = pDevice->GetContainerList(); p != nullptr; p = p->pNext) {
    // Looks at every key entry whatever its algorithm, whereas FillRow leaves out containers of
    // other algorithms. A row can therefore carry a due or expired state with no listed
    // certificate that explains it.
    for (const DeviceKeyEntry& key : p->keys) {
      const int n = GetCertificateExpireState(key.pCertContext, ftNow,
                                              GlobalConfiguration.pinPolicy.dwCertWarningDays, nullptr);
      // Keeps the worst state seen, which relies on the state constants being numbered in order of
      // severity.
      if (n > nState) nState = n;
    }
  }
  if (nState != MGR_CERT_STATE_OK) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Certificate on device [%ws] %ws",
                   CTraceUtf8(pDevice->GetSerialNumber() != nullptr ? pDevice->GetSerialNumber() : "").c_str(),
                   nState == MGR_CERT_STATE_DUE ? L"is due to expire" : L"has expired");
  }
  return nState;
}

// Two certificates are the same when their encoded bytes are identical. It takes no lock, so the
// caller must hold it while the token's containers are walked.
BOOL CManagerDevices::QueryCertificate(const CDeviceHandle* pDevice, PCCERT_CONTEXT pCert) {
  if (pDevice == nullptr || pCert == nullptr) return FALSE;
  for (const DeviceContainerInfo* p = pDevice->GetContainerList(); p != nullptr; p = p->pNext) {
    for (const DeviceKeyEntry& key : p->keys) {
      const PCCERT_CONTEXT pOwn = key.pCertContext;
      // Lengths are compared first, so memcmp does not read past the end of the shorter encoding.
      if (pOwn != nullptr && pOwn->cbCertEncoded == pCert->cbCertEncoded &&
          std::memcmp(pOwn->pbCertEncoded, pCert->pbCertEncoded, pCert->cbCertEncoded) == 0) {
        return TRUE;
      }
    }
  }
  return FALSE;
}
