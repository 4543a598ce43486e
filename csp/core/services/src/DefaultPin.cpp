// The process-wide fallback user PIN.
#include <zimo/CSPDefaultPin.h>

#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/ZiSecureBuffer.h>

#include <cstring>

namespace {

// The buffer, its setting number and their lock. Provider calls already run
// under the device lock, but the fallback PIN is process state that a caller
// outside a provider call (the manager's own code) may touch too, so it
// keeps a lock of its own: m_lock guards m_szPin and m_ulSetting.
class CFallbackPin {
 public:
  CFallbackPin() = default;
  // Library unload: nothing of the PIN stays in the freed image.
  ~CFallbackPin() { ZiSecureZero(m_szPin, sizeof(m_szPin)); }
  CFallbackPin(const CFallbackPin&) = delete;
  CFallbackPin& operator=(const CFallbackPin&) = delete;

  void Set(const char* pszPin, size_t cchPin) {
    AcquireSRWLockExclusive(&m_lock);
    ZiSecureZero(m_szPin, sizeof(m_szPin));
    std::memcpy(m_szPin, pszPin, cchPin);
    m_szPin[cchPin] = '\0';
    // 0 is no setting's number, whatever the count wraps to.
    if (++m_ulSetting == 0) m_ulSetting = 1;
    ReleaseSRWLockExclusive(&m_lock);
  }

  // Wipes the PIN unless another setting replaced it since ulSetting.
  bool Forget(ULONG ulSetting) {
    AcquireSRWLockExclusive(&m_lock);
    const bool bSame = ulSetting == m_ulSetting;
    if (bSame) ZiSecureZero(m_szPin, sizeof(m_szPin));
    ReleaseSRWLockExclusive(&m_lock);
    return bSame;
  }

  HRESULT Copy(LPSTR pszTarget, DWORD cchTarget, DWORD* pdwLen, ULONG* pulSetting) {
    AcquireSRWLockShared(&m_lock);
    const size_t cch = strnlen(m_szPin, sizeof(m_szPin) - 1);
    HRESULT hResult = S_OK;
    if (cch + 1 > cchTarget) {
      hResult = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    } else {
      std::memcpy(pszTarget, m_szPin, cch);
      pszTarget[cch] = '\0';
      if (pdwLen != nullptr) {
        *pdwLen = static_cast<DWORD>(cch);
      }
      if (pulSetting != nullptr) *pulSetting = m_ulSetting;
      hResult = cch != 0 ? S_OK : S_FALSE;
    }
    ReleaseSRWLockShared(&m_lock);
    return hResult;
  }

  bool IsSet() {
    AcquireSRWLockShared(&m_lock);
    const bool bSet = m_szPin[0] != '\0';
    ReleaseSRWLockShared(&m_lock);
    return bSet;
  }

 private:
  SRWLOCK m_lock = SRWLOCK_INIT;
  char m_szPin[CSP_DEFAULT_DEVICE_PIN_CHARS] = {};
  ULONG m_ulSetting = 1;
};

CFallbackPin g_fallbackPin;

}  // namespace

HRESULT SetDefaultDevicePIN(LPCSTR pszUserPIN) {
  static constexpr wchar_t kFn[] = L"SetDefaultDevicePIN";
  CSPTraceHelper trace(kFn);
  if (pszUserPIN == nullptr) {
    CSPTraceFailure(kFn, L"Check szUserPIN", E_INVALIDARG);
    return E_INVALIDARG;
  }
  // Bounded: the text is not trusted to end anywhere near the limit.
  const size_t cchPin = strnlen(pszUserPIN, CSP_DEFAULT_DEVICE_PIN_CHARS);
  if (cchPin >= CSP_DEFAULT_DEVICE_PIN_CHARS) {
    CSPTraceFailure(kFn, L"Check szUserPIN length", E_INVALIDARG);
    return E_INVALIDARG;
  }
  CSPTraceStep(kFn, L"Check szUserPIN length");
  g_fallbackPin.Set(pszUserPIN, cchPin);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Fallback PIN set (%u characters)", static_cast<unsigned>(cchPin));
  return S_OK;
}

HRESULT AcquireDefaultDevicePIN(LPSTR pszPIN, DWORD cchPIN, DWORD* pdwLen, ULONG* pulSetting) {
  static constexpr wchar_t kFn[] = L"AcquireDefaultDevicePIN";
  if (pszPIN == nullptr || cchPIN == 0) {
    CSPTraceFailure(kFn, L"Check parameter", E_INVALIDARG);
    return E_INVALIDARG;
  }
  const HRESULT hResult = g_fallbackPin.Copy(pszPIN, cchPIN, pdwLen, pulSetting);
  if (FAILED(hResult)) {
    CSPTraceFailure(kFn, L"Copy PIN", hResult);
  }
  return hResult;
}

void ForgetRefusedDefaultDevicePIN(ULONG ulSetting) {
  static constexpr wchar_t kFn[] = L"ForgetRefusedDefaultDevicePIN";
  if (g_fallbackPin.Forget(ulSetting)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Fallback PIN refused by the token: forgotten");
  } else {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Fallback PIN set again since: kept");
  }
}

bool HasDefaultDevicePIN() { return g_fallbackPin.IsSet(); }

void ClearDefaultDevicePIN() { g_fallbackPin.Set("", 0); }
