// What a key container answers to CryptGetProvParam and CryptSetProvParam,
// and its random numbers.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDefaultPin.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPNotice.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/ZiDefs.h>
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/ProviderModule.h>
#include <zimo/csp/wire/ProvParams.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ProviderAlgorithms.h"
#include "ProviderInternal.h"

using zimo::Fail;
using zimo::Pass;
using zimo::csp::AnswerDword;
using zimo::csp::AnswerList;
using zimo::csp::AnswerString;

namespace {

// The step between the RSA key sizes the token makes (1024 and 2048 bits).
constexpr DWORD kRsaKeySizeStep = 1024;

constexpr DWORD kEnumAlgsSize = sizeof(PROV_ENUMALGS);        // 32
constexpr DWORD kEnumAlgsExSize = sizeof(PROV_ENUMALGS_EX);  // 88
static_assert(kEnumAlgsSize == 32 && kEnumAlgsExSize == 88);

// The row a non-size enumeration call answers, and where the next call
// starts. A size query moves nothing, so "ask the size, then fetch" sees
// every entry once; CRYPT_FIRST starts over.
struct SEnumStep {
  DWORD dwRow;
  bool bAdvance;
};
SEnumStep EnumStep(DWORD dwNext, const BYTE* pbData, DWORD dwFlags) {
  return SEnumStep{(dwFlags & CRYPT_FIRST) != 0 ? 0u : dwNext, pbData != nullptr};
}

template <size_t N>
void CopyName(char (&szTarget)[N], const char* pszSource, DWORD* pdwLen) {
  std::memset(szTarget, 0, N);
  const size_t n = std::min(std::strlen(pszSource), N - 1);
  std::memcpy(szTarget, pszSource, n);
  *pdwLen = static_cast<DWORD>(n + 1);
}

}  // namespace

// ---------------------------------------------------------------- dispatch

HRESULT CKeyContainer::GetProvParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::GetProvParam";
  CSPTraceHelper scope(kFn);
  if (m_pDevice == nullptr && GlobalConfiguration.hooks.pfnGetProvParam == nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device handle is null. Check dwParam");
    if (!zimo::csp::wire::AnsweredWithoutToken(dwParam)) {
      return Fail(kFn, L"Check dwParam", E_INVALIDARG);
    }
  }

  HRESULT hResult = S_OK;
  const wchar_t* pszStep = nullptr;
  switch (dwParam) {
    case PP_ENUMALGS:
      pszStep = L"EnumAlgorithm";
      hResult = EnumAlgorithm(pbData, pdwDataLen, dwFlags);
      break;
    case PP_ENUMCONTAINERS:
      pszStep = L"EnumContainerName";
      hResult = EnumContainerName(pbData, pdwDataLen, dwFlags);
      break;
    case PP_IMPTYPE:
      pszStep = L"GetImplementType";
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Implement type: 0x%08x", CRYPT_IMPL_HARDWARE);
      hResult = AnswerDword(L"CKeyContainer::GetImplementType", L"Check buffer size", CRYPT_IMPL_HARDWARE, pbData,
                            pdwDataLen);
      break;
    case PP_NAME:
      pszStep = L"GetCSPName";
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"CSP name buffer: %p. Buffer size: %d", static_cast<void*>(pbData),
                     static_cast<int>(*pdwDataLen));
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"CSP name: %ws",
                     CTraceUtf8(GlobalConfiguration.identity.szCSPName).c_str());
      hResult = AnswerString(L"CKeyContainer::GetCSPName", GlobalConfiguration.identity.szCSPName, pbData, pdwDataLen);
      break;
    case PP_VERSION:
      pszStep = L"GetCSPVersion";
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"CSP version: 0x%08x", GlobalConfiguration.identity.dwCSPVersion);
      hResult = AnswerDword(L"CKeyContainer::GetCSPVersion", L"Check buffer size",
                            GlobalConfiguration.identity.dwCSPVersion, pbData, pdwDataLen);
      break;
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
      pszStep = L"GetContainerName";
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container name buffer: %p. Buffer size: %d",
                     static_cast<void*>(pbData), static_cast<int>(*pdwDataLen));
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container name: %ws", CTraceUtf8(m_szName).c_str());
      // A context that holds no container (CRYPT_VERIFYCONTEXT) names none,
      // as the platform's providers answer.
      hResult = AnswerString(L"CKeyContainer::GetContainerName", m_pDevice != nullptr ? m_szName : "", pbData,
                             pdwDataLen);
      break;
    case PP_SIG_KEYSIZE_INC:
    case PP_KEYX_KEYSIZE_INC:
      pszStep = L"GetKeySizeIncrement";
      hResult = AnswerDword(L"CKeyContainer::GetKeySizeIncrement", L"Check buffer size", kRsaKeySizeStep, pbData,
                            pdwDataLen);
      break;
    case PP_KEYSET_SEC_DESCR:
      pszStep = L"GetKeysetSecurityDescriptor";
      hResult = GetKeysetSecurityDescriptor(pbData, pdwDataLen, dwFlags);
      break;
    case PP_PROVTYPE:
      pszStep = L"GetProviderType";
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider type: 0x%08x", PROV_RSA_FULL);
      hResult =
          AnswerDword(L"CKeyContainer::GetProviderType", L"Check buffer size", PROV_RSA_FULL, pbData, pdwDataLen);
      break;
    case PP_KEYSTORAGE:
      pszStep = L"GetKeysToRage";
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Key to range: 0x%08x", CRYPT_SEC_DESCR);
      hResult = AnswerDword(L"CKeyContainer::GetKeysToRage", L"Check buffer size", CRYPT_SEC_DESCR, pbData, pdwDataLen);
      break;
    case PP_ENUMALGS_EX:
      pszStep = L"EnumAlgorithmEx";
      hResult = EnumAlgorithmEx(pbData, pdwDataLen, dwFlags);
      break;
    case PP_KEYSET_TYPE: {
      pszStep = L"GetKeysetType";
      const DWORD dwType = m_dwMachineKeySet != 0 ? CRYPT_MACHINE_KEYSET : 0;
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Keyset type: 0x%08x", dwType);
      hResult = AnswerDword(L"CKeyContainer::GetKeysetType", L"Check buffer size", dwType, pbData, pdwDataLen);
      break;
    }
    case PP_USE_HARDWARE_RNG:
      pszStep = L"UseHardwareRandom";
      hResult = UseHardwareRandom(pbData, dwFlags);
      break;
    case PP_KEYSPEC:
      pszStep = L"GetKeySpec";
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Key spec: 0x%08x", AT_KEYEXCHANGE | AT_SIGNATURE);
      hResult = AnswerDword(L"CKeyContainer::GetKeySpec", L"Check buffer size", AT_KEYEXCHANGE | AT_SIGNATURE, pbData,
                            pdwDataLen);
      break;
    case PP_SMARTCARD_READER:
      pszStep = L"GetSmartCardReader";
      hResult = GetSmartCardReader(pbData, pdwDataLen);
      break;
    case CSP_PP_DEVICE_SN:
      pszStep = L"GetDeviceSN";
      hResult = GetDeviceSN(pbData, pdwDataLen);
      break;
    case CSP_PP_USER_PIN_DEFAULT:
      pszStep = L"GetUserPINState(IsDefault)";
      hResult = GetUserPINState(dwParam, pbData, pdwDataLen);
      break;
    case CSP_PP_USER_PIN_LOCKED:
      pszStep = L"GetUserPINState(IsLock)";
      hResult = GetUserPINState(dwParam, pbData, pdwDataLen);
      break;
    default:
      if (GlobalConfiguration.hooks.pfnGetProvParam != nullptr) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"About to call CryptGetProvParamEntry");
        pszStep = L"CallbackEntry:CryptGetProvParamEntry";
        hResult = GlobalConfiguration.hooks.pfnGetProvParam(dwParam, pbData, pdwDataLen, dwFlags);
        break;
      }
      return Fail(kFn, L"Not supported parameter", NTE_NOT_SUPPORTED);
  }
  if (hResult != S_OK) return Fail(kFn, pszStep, hResult);
  Pass(kFn, pszStep);
  return S_OK;
}

HRESULT CKeyContainer::SetProvParam(DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::SetProvParam";
  CSPTraceHelper scope(kFn);
  HRESULT hResult = S_OK;
  const wchar_t* pszStep = nullptr;
  switch (dwParam) {
    case PP_CLIENT_HWND:
      pszStep = L"SetClientWindow";
      hResult = SetClientWindow(pbData);
      break;
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN:
      pszStep = L"SetPIN";
      hResult = SetPIN(reinterpret_cast<LPCSTR>(pbData), dwFlags);
      break;
    case CSP_PP_CLEAN_PIN:
      pszStep = L"CleanPIN";
      hResult = CleanPIN(dwFlags);
      break;
    case CSP_PP_DEFAULT_DEVICE_PIN:
      pszStep = L"SetDefaultDevicePIN";
      hResult = SetDefaultDevicePIN(reinterpret_cast<LPCSTR>(pbData));
      break;
    default:
      return Fail(kFn, L"Not supported parameter", CSP_E_SETPARAM_NOT_SUPPORTED);
  }
  if (hResult != S_OK) return Fail(kFn, pszStep, hResult);
  Pass(kFn, pszStep);
  return S_OK;
}

// ---------------------------------------------------------------- enumerations

HRESULT CKeyContainer::EnumAlgorithm(BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::EnumAlgorithm";
  CSPTraceHelper scope(kFn);
  if (pbData != nullptr && *pdwDataLen < kEnumAlgsSize) {
    return zimo::csp::ShortBuffer(kFn, L"Check buffer size", kEnumAlgsSize, pdwDataLen);
  }
  const std::vector<zimo::csp::SProviderAlgorithm> rows = zimo::csp::ProviderAlgorithms();
  const SEnumStep step = EnumStep(m_dwAlgIndex, pbData, dwFlags);
  if (step.dwRow >= rows.size()) {
    if ((dwFlags & CRYPT_FIRST) != 0) m_dwAlgIndex = 0;
    return Fail(kFn, L"Check algorithm index", CSP_E_NO_MORE_ITEMS);
  }
  if (pbData != nullptr) {
    PROV_ENUMALGS row{};
    row.aiAlgid = rows[step.dwRow].aiAlgid;
    row.dwBitLen = rows[step.dwRow].dwDefaultLen;
    CopyName(row.szName, rows[step.dwRow].pszName, &row.dwNameLen);
    std::memcpy(pbData, &row, kEnumAlgsSize);
  }
  m_dwAlgIndex = step.bAdvance ? step.dwRow + 1 : step.dwRow;
  *pdwDataLen = kEnumAlgsSize;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"PROV_ENUMALGS size: %d", static_cast<int>(kEnumAlgsSize));
  return S_OK;
}

HRESULT CKeyContainer::EnumAlgorithmEx(BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::EnumAlgorithmEx";
  CSPTraceHelper scope(kFn);
  if (pbData != nullptr && *pdwDataLen < kEnumAlgsExSize) {
    return zimo::csp::ShortBuffer(kFn, L"Check buffer size", kEnumAlgsExSize, pdwDataLen);
  }
  const std::vector<zimo::csp::SProviderAlgorithm> rows = zimo::csp::ProviderAlgorithms();
  const SEnumStep step = EnumStep(m_dwAlgExIndex, pbData, dwFlags);
  if (step.dwRow >= rows.size()) {
    if ((dwFlags & CRYPT_FIRST) != 0) m_dwAlgExIndex = 0;
    return Fail(kFn, L"Check algorithm index", CSP_E_NO_MORE_ITEMS);
  }
  if (pbData != nullptr) {
    const auto& source = rows[step.dwRow];
    PROV_ENUMALGS_EX row{};
    row.aiAlgid = source.aiAlgid;
    row.dwDefaultLen = source.dwDefaultLen;
    row.dwMinLen = source.dwMinLen;
    row.dwMaxLen = source.dwMaxLen;
    row.dwProtocols = source.dwProtocols;
    CopyName(row.szName, source.pszName, &row.dwNameLen);
    CopyName(row.szLongName, source.pszLongName, &row.dwLongNameLen);
    std::memcpy(pbData, &row, kEnumAlgsExSize);
  }
  m_dwAlgExIndex = step.bAdvance ? step.dwRow + 1 : step.dwRow;
  *pdwDataLen = kEnumAlgsExSize;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"PROV_ENUMALGS_EX size: %d", static_cast<int>(kEnumAlgsExSize));
  return S_OK;
}

HRESULT CKeyContainer::EnumContainerName(BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::EnumContainerName";
  CSPTraceHelper scope(kFn);
  const SEnumStep step = EnumStep(m_dwContainerIndex, pbData, dwFlags);
  if ((dwFlags & CRYPT_FIRST) != 0) m_dwContainerIndex = 0;
  // A walk starts from what the tokens hold now, with the containers other
  // processes made or deleted since this one last looked, and keeps that
  // list for its items: the tokens' lists may be read again before the next
  // item (an acquisition by name, another thread, a notice), and their
  // order would then move under the running index.
  if ((dwFlags & CRYPT_FIRST) != 0 || !m_bEnumerationRead) {
    zimo::csp::RefreshEveryContainerList();
    m_enumeratedNames.clear();
    g_DeviceRegistry.ForEach([&](CDeviceHandle* pDevice) {
      for (const DeviceContainerInfo* pInfo = pDevice->GetContainerList(); pInfo != nullptr; pInfo = pInfo->pNext) {
        m_enumeratedNames.emplace_back(pInfo->szName);
      }
    });
    m_bEnumerationRead = true;
  }

  if (step.dwRow >= m_enumeratedNames.size()) return Fail(kFn, L"Check container index", CSP_E_NO_MORE_ITEMS);
  const char* const pszName = m_enumeratedNames[step.dwRow].c_str();
  if (pbData != nullptr) {
    const size_t cch = std::strlen(pszName);
    if (cch >= *pdwDataLen) return zimo::csp::ShortBuffer(kFn, L"Check buffer size", CSP_CONTAINER_NAME_CHARS, pdwDataLen);
    std::memcpy(pbData, pszName, cch + 1);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container name: %ws", CTraceUtf8(pszName).c_str());
  }
  m_dwContainerIndex = step.bAdvance ? step.dwRow + 1 : step.dwRow;
  *pdwDataLen = CSP_CONTAINER_NAME_CHARS;
  return S_OK;
}

// ---------------------------------------------------------------- other parameters

// The provider keeps no security descriptor of its own for a container (the
// token guards it with its PIN); an everyone-may-do-anything descriptor
// would misinform the caller, so the parameter is not supported.
HRESULT CKeyContainer::GetKeysetSecurityDescriptor(BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::GetKeysetSecurityDescriptor";
  CSPTraceHelper scope(kFn);
  return Fail(kFn, L"Check security descriptor", NTE_NOT_SUPPORTED);
}

HRESULT CKeyContainer::UseHardwareRandom(BYTE* pbData, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::UseHardwareRandom";
  CSPTraceHelper scope(kFn);
  if (pbData != nullptr || dwFlags != 0) return Fail(kFn, L"Check buffer and flags", E_INVALIDARG);
  return S_OK;
}

HRESULT CKeyContainer::GetSmartCardReader(BYTE* pbData, DWORD* pdwDataLen) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::GetSmartCardReader";
  CSPTraceHelper scope(kFn);
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (GlobalConfiguration.device.dwInterfaceKind != CSP_INTERFACE_CCID || pDevice == nullptr) {
    return Fail(kFn, L"Check if device type is CCID", E_INVALIDARG);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device name: %ws", CTraceUtf8(pDevice->GetDeviceName()).c_str());
  return AnswerString(kFn, pDevice->GetDeviceName(), pbData, pdwDataLen);
}

HRESULT CKeyContainer::GetDeviceSN(BYTE* pbData, DWORD* pdwDataLen) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::GetDeviceSN";
  CSPTraceHelper scope(kFn);
  if (pdwDataLen == nullptr) return Fail(kFn, L"Check pdwDeviceSNLen", E_INVALIDARG);
  std::string list;
  const auto append = [&](CDeviceHandle* pDevice) {
    LPCSTR pszSerial = pDevice->GetSerialNumber();
    if (pszSerial == nullptr) return;
    list.append(pszSerial, strnlen(pszSerial, CSP_DEVICE_SN_MAX));
    list.push_back('\0');
  };
  if (CDeviceHandle* pDevice = GetDeviceHandle(); pDevice != nullptr) {
    append(pDevice);
  } else if (m_pDevice == nullptr) {
    g_DeviceRegistry.ForEach(append);
  }
  list.push_back('\0');
  return AnswerList(kFn, list.data(), static_cast<DWORD>(list.size()), pbData, pdwDataLen);
}

HRESULT CKeyContainer::GetUserPINState(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::GetUserPINState";
  CSPTraceHelper scope(kFn);
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr) return Fail(kFn, L"Check device handle", E_INVALIDARG);
  // The bits are read again: the PIN may have been changed or locked since
  // the token was loaded.
  pDevice->UpdatePINState();
  const DWORD dwState = pDevice->GetPINState();
  DWORD dwValue = 0;
  if (dwParam == CSP_PP_USER_PIN_DEFAULT) {
    dwValue = (dwState & DPS_USER_PIN_DEFAULT) != 0 ? 1 : 0;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Is user PIN default: %d", static_cast<int>(dwValue));
  } else {
    dwValue = (dwState & DPS_USER_PIN_LOCKED) != 0 ? 1 : 0;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Is user PIN locked: %d", static_cast<int>(dwValue));
  }
  return AnswerDword(kFn, L"Buffer too small", dwValue, pbData, pdwDataLen);
}

HRESULT CKeyContainer::SetClientWindow(const BYTE* pbData) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::SetClientWindow";
  CSPTraceHelper scope(kFn);
  HWND hWnd = nullptr;
  std::memcpy(&hWnd, pbData, sizeof(hWnd));
  if (!IsWindow(hWnd)) return Fail(kFn, L"Check window handle", CSP_E_INVALID_WINDOW);
  m_hClientWindow = hWnd;
  return S_OK;
}

// A handed-in PIN is cached only once the token has accepted it: a wrong
// PIN kept in the cache would be replayed by every later operation, each
// replay burning one of the token's tries.
HRESULT CKeyContainer::SetPIN(LPCSTR pszPIN, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::SetPIN";
  CSPTraceHelper scope(kFn);
  if (GlobalConfiguration.pinPolicy.dwAllowHandedInPin == 0) {
    return Fail(kFn, L"External PIN is not allowed", NTE_NOT_SUPPORTED);
  }
  const size_t cbPin = strnlen(pszPIN, CSP_HANDED_IN_PIN_MAX + 1);
  if (cbPin > CSP_HANDED_IN_PIN_MAX) return Fail(kFn, L"Check PIN length", CSP_E_BAD_PIN_LENGTH);
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr) return Fail(kFn, L"Check device handle", MissingTokenResult(this));

  const PINBuffer pin{static_cast<DWORD>(cbPin), const_cast<char*>(pszPIN)};
  if (GlobalConfiguration.features.dwVerifyHandedInPin == 1) {
    LONG lTriesLeft = 0;
    BOOL bDefaultModified = TRUE;
    HRESULT hResult = pDevice->GetDevicePINInfo(1, &lTriesLeft, nullptr, &bDefaultModified);
    if (FAILED(hResult)) return Fail(kFn, L"GetDevicePINInfo", hResult);
    if (lTriesLeft <= 0) return Fail(kFn, L"Check if device is locked", SCARD_W_CHV_BLOCKED);
    if (!bDefaultModified && GlobalConfiguration.pinPolicy.dwAcceptDefaultPin == 0 && pDevice->HasReadyContainer()) {
      return Fail(kFn, L"Check if default PIN is allowed", SCARD_W_SECURITY_VIOLATION);
    }
    hResult = pDevice->VerifyUserPIN(1, &pin, m_dwSilent);
    if (FAILED(hResult)) return Fail(kFn, L"VerifyDeviceIdentity", hResult);
  }
  HRESULT hResult = pDevice->CacheUserPIN(&pin);
  if (FAILED(hResult)) return Fail(kFn, L"CacheUserPIN", hResult);
  // The context keeps the PIN too, so that none of its operations asks
  // for it again, whatever the token's cache keeps.
  BYTE* pbyBlob = nullptr;
  DWORD cbBlob = 0;
  hResult = CreateProtectData(reinterpret_cast<const BYTE*>(pszPIN), static_cast<DWORD>(cbPin), &pbyBlob, &cbBlob);
  CSecureBuffer blob(cbBlob);
  if (SUCCEEDED(hResult) && !blob.empty()) std::memcpy(blob.data(), pbyBlob, cbBlob);
  if (pbyBlob != nullptr) {
    ZiSecureZero(pbyBlob, cbBlob);
    delete[] pbyBlob;
  }
  if (FAILED(hResult)) return Fail(kFn, L"CreateProtectData", hResult);
  if (blob.empty()) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
  m_handedInPin = std::move(blob);
  return S_OK;
}

CDeviceHandle* CKeyContainer::LendHandedInPIN() {
  if (m_handedInPin.empty()) return nullptr;
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice != nullptr) pDevice->LendHandedInPIN(m_handedInPin.data(), static_cast<DWORD>(m_handedInPin.size()));
  return pDevice;
}

void CKeyContainer::EndHandedInPINLoan(CDeviceHandle* pDevice) {
  // The token may have gone during the operation, and its object with it.
  if (pDevice == nullptr || !g_DeviceRegistry.Contains(pDevice)) return;
  if (pDevice->HandedInPINRefused()) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"CKeyContainer::EndHandedInPINLoan", L"Handed-in PIN refused: forgotten");
    m_handedInPin.Release();
  }
  pDevice->LendHandedInPIN(nullptr, 0);
}

HRESULT CKeyContainer::CleanPIN(DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::CleanPIN";
  CSPTraceHelper scope(kFn);
  CDeviceHandle* pDevice = GetDeviceHandle();
  if (pDevice == nullptr) return Fail(kFn, L"Check device handle", MissingTokenResult(this));
  m_handedInPin.Release();
  pDevice->ClearCachedPIN();
  if ((dwFlags & 1) != 0) {
    std::unique_ptr<char[]> serial(DuplicateString(pDevice->GetSerialNumber() != nullptr ? pDevice->GetSerialNumber() : ""));
    if (!serial) return Fail(kFn, L"Allocate buffer", E_OUTOFMEMORY);
    NotifyCSPAndMgrWindows(BMC_CLEAN_CACHED_PIN, CSP_NOTICE_TO_CSP, serial.get(),
                           GlobalConfiguration.identity.wszInstanceId);
  }
  return S_OK;
}

// The value carries no length of its own: it is the bytes up to the first
// NUL. A UTF-16 text of ASCII characters therefore reads as its first
// character alone ("804917" as "8"), which no token takes as a PIN: kept, it
// would cost a try at the next operation that offers it. Every non-empty
// value shorter than the shortest PIN the token takes is refused for that
// reason, so that such a text is an error at once instead.
HRESULT CKeyContainer::SetDefaultDevicePIN(LPCSTR pszPIN) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::SetDefaultDevicePIN";
  CSPTraceHelper scope(kFn);
  const size_t cchPin = strnlen(pszPIN, CSP_DEFAULT_DEVICE_PIN_CHARS);
  if (cchPin >= CSP_DEFAULT_DEVICE_PIN_CHARS) return Fail(kFn, L"Check szUserPIN length", E_INVALIDARG);
  if (cchPin != 0 && cchPin < PIN_MIN_LENGTH) return Fail(kFn, L"Check szUserPIN is a PIN", E_INVALIDARG);
  const HRESULT hResult = ::SetDefaultDevicePIN(pszPIN);
  if (FAILED(hResult)) return Fail(kFn, L"SetDefaultDevicePIN", hResult);
  return S_OK;
}

// ---------------------------------------------------------------- random numbers

HRESULT CKeyContainer::GenerateRandom(BYTE* pbBuffer, DWORD dwLen) {
  static constexpr wchar_t kFn[] = L"CKeyContainer::GenerateRandom";
  CSPTraceHelper scope(kFn);
  if (m_pDevice != nullptr) {
    CDeviceHandle* pDevice = GetDeviceHandle();
    if (pDevice == nullptr) return Fail(kFn, L"Check device handle", MissingTokenResult(this));
    const HRESULT hResult = pDevice->GenerateRandom(pbBuffer, dwLen);
    if (FAILED(hResult)) return Fail(kFn, L"GenerateRandom", hResult);
    return S_OK;
  }
  // A context without a container of its own (CRYPT_VERIFYCONTEXT) draws
  // from the first loaded token, and only a process without any token uses
  // the platform's generator. The first token may be one pulled out whose
  // removal has not been noticed yet (the detector's notice still queued,
  // the list refreshed only now and then): its failure makes the list be
  // refreshed, and the token now first, or the platform, serves. A token
  // that is still there answers for itself.
  const auto first = [] { return g_DeviceRegistry.FindIf([](const CDeviceHandle*) { return true; }); };
  for (CDeviceHandle* pDevice = first(); pDevice != nullptr; pDevice = first()) {
    const HRESULT hResult = pDevice->GenerateRandom(pbBuffer, dwLen);
    if (SUCCEEDED(hResult)) return S_OK;
    const std::string strFailed = pDevice->GetDeviceName();
    zimo::Fail(kFn, L"GenerateRandom (first token)", hResult);
    CSPRefreshDeviceList();
    if (zimo::csp::FindDeviceByName(strFailed.c_str()) != nullptr) return Fail(kFn, L"GenerateRandom", hResult);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"No device specified. Call GenerateRandomNumber");
  const HRESULT hResult = GenerateRandomNumber(pbBuffer, dwLen);
  if (FAILED(hResult)) return Fail(kFn, L"GenerateRandomNumber", hResult);
  return S_OK;
}
