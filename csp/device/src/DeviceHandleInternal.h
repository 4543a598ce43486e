// Shared by the sources of CDeviceHandle: the tick source, step tracing and
// the owner of a PIN held in a PINBuffer.
#pragma once

#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPNotice.h>
#include <zimo/CSPTrace.h>
#include <zimo/ZiSecureBuffer.h>

#include <cstring>

// Milliseconds since start-up, wrapping like GetTickCount. Every time
// decision of the handle (PIN cache expiry, cancel hold-off, notice spacing)
// reads this one function, which lives alone in its own source file.
DWORD CSPDeviceTickCount();

namespace zimo::cspdevice {

using zimo::Fail;
using zimo::Pass;

// A middleware call's step: traced either way, the failure mapped with
// MapMidwareError(hr, hrFallback). Returns 0 or the mapped failure.
inline HRESULT MidwareStep(const wchar_t* pszFunction, const wchar_t* pszStep, HRESULT hrDevice, HRESULT hrFallback) {
  if (SUCCEEDED(hrDevice)) {
    CSPTraceStep(pszFunction, pszStep);
    return S_OK;
  }
  return Fail(pszFunction, pszStep, MapMidwareError(hrDevice, hrFallback));
}
inline HRESULT MidwareStep(const wchar_t* pszFunction, const wchar_t* pszStep, HRESULT hrDevice) {
  return MidwareStep(pszFunction, pszStep, hrDevice, hrDevice);
}

// The PIN-cache time a holder starts with: the configured choice, as in a
// process that has not chosen otherwise.
inline LONG ConfiguredPinCacheTime() noexcept {
  const DWORD dwOption = GlobalConfiguration.pinPolicy.dwSelectedPinCacheOption;
  return dwOption < CSP_CONFIG_PIN_CACHE_OPTIONS ? GlobalConfiguration.pinPolicy.lPinCacheOptions[dwOption] : 0;
}

// ASCII case-insensitive equality of two narrow strings (device paths,
// serial numbers, container names); false when either is null.
inline bool EqualsNoCase(LPCSTR pszA, LPCSTR pszB) noexcept {
  if (pszA == nullptr || pszB == nullptr) return false;
  const auto fold = [](char ch) noexcept { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
  for (;; ++pszA, ++pszB) {
    if (fold(*pszA) != fold(*pszB)) return false;
    if (*pszA == '\0') return true;
  }
}

// Whether a serial number read from the token has an acceptable length
// (4 to 16 characters). The token keeps it in a zero-padded field, so the
// text up to the first NUL within the cbField bytes it returned counts, not
// the field.
inline bool IsTokenSerialLengthValid(LPCSTR pszSerial, DWORD cbField) noexcept {
  DWORD cch = 0;
  while (cch < cbField && pszSerial[cch] != '\0') ++cch;
  return cch >= CSP_DEVICE_SN_MIN && cch <= CSP_DEVICE_SN_MAX;
}

// Zero-fills and frees a PINBuffer's data; the length becomes 0. cbCapacity
// covers buffers allocated larger than the PIN they hold (a dialog's).
inline void WipePINBuffer(PINBuffer* pPIN, DWORD cbCapacity = 0) noexcept {
  if (pPIN == nullptr) return;
  if (pPIN->pData != nullptr) {
    ZiSecureZero(pPIN->pData, pPIN->dwLength > cbCapacity ? pPIN->dwLength : cbCapacity);
    delete[] pPIN->pData;
  }
  pPIN->pData = nullptr;
  pPIN->dwLength = 0;
}

// A PINBuffer that wipes itself when it goes out of scope. Buffers it is
// handed always hold at least CSP_PIN_BUFFER_BYTES or dwLength bytes,
// whichever the allocator chose; the wipe covers the larger.
class CPINBufferOwner {
 public:
  CPINBufferOwner() = default;
  ~CPINBufferOwner() { Wipe(); }
  CPINBufferOwner(const CPINBufferOwner&) = delete;
  CPINBufferOwner& operator=(const CPINBufferOwner&) = delete;

  PINBuffer* Get() noexcept { return &m_pin; }
  const PINBuffer* Get() const noexcept { return &m_pin; }
  bool Empty() const noexcept { return m_pin.dwLength == 0 || m_pin.pData == nullptr; }
  void Wipe() noexcept { WipePINBuffer(&m_pin, m_cbCapacity); }
  // Records the capacity of a buffer allocated for the PIN.
  void SetCapacity(DWORD cbCapacity) noexcept { m_cbCapacity = cbCapacity; }

 private:
  PINBuffer m_pin{0, nullptr};
  DWORD m_cbCapacity = CSP_PIN_BUFFER_BYTES;
};

// Sends a notice about this token to the chosen recipients with the
// configuration's instance identifier.
inline void SendDeviceNotice(BroadcastMessageCode eCode, DWORD dwRecipients, LPCSTR pszSerial) {
  const LPCWSTR pwszInstance = GlobalConfiguration.identity.wszInstanceId[0] != L'\0'
                                   ? GlobalConfiguration.identity.wszInstanceId
                                   : CSP_NOTICE_DEFAULT_INSTANCE_ID;
  NotifyCSPAndMgrWindows(eCode, dwRecipients, pszSerial, pwszInstance);
}

// A dialog's answer as a result: 0 confirmed, a negative value passes as
// it is, a positive one is a Win32 error.
inline HRESULT DialogResult(DWORD dwDialog) {
  if (dwDialog == 0) return S_OK;
  const auto hResult = static_cast<HRESULT>(dwDialog);
  return hResult < 0 ? hResult : HRESULT_FROM_WIN32(dwDialog);
}

// The thread's dialog watch told of one dialog's call, on every way out.
class CWatchedDialog {
 public:
  CWatchedDialog() : m_pWatch(ThreadDialogWatch()) {
    if (m_pWatch != nullptr) m_pWatch->DialogShowing();
  }
  ~CWatchedDialog() {
    if (m_pWatch != nullptr) m_pWatch->DialogEnded();
  }
  CWatchedDialog(const CWatchedDialog&) = delete;
  CWatchedDialog& operator=(const CWatchedDialog&) = delete;

 private:
  ICSPDialogWatch* m_pWatch;
};

// Shows dialog dwIndex the way this process is set up to: through the
// provider library when it runs delegated, else through the configured
// callback; the thread's dialog watch is told of the call either way.
inline HRESULT ShowDialog(const wchar_t* pszFunction, DWORD dwIndex, PopupDialogContext* pContext,
                          const wchar_t* pszDelegatedStep, const wchar_t* pszCallbackStep) {
  if (GlobalConfiguration.identity.dwDelegated) {
    HRESULT hResult = S_OK;
    {
      const CWatchedDialog watched;
      hResult = CDeviceHandle::PopupDelegatedDialog(dwIndex, pContext);
    }
    if (FAILED(hResult)) return Fail(pszFunction, pszDelegatedStep, hResult);
    Pass(pszFunction, pszDelegatedStep);
    return S_OK;
  }
  if (GlobalConfiguration.hooks.pfnPopupDialog == nullptr) {
    return Fail(pszFunction, pszCallbackStep, E_UNEXPECTED);
  }
  HRESULT hResult = S_OK;
  {
    const CWatchedDialog watched;
    hResult = DialogResult(GlobalConfiguration.hooks.pfnPopupDialog(dwIndex, pContext));
  }
  if (FAILED(hResult)) return Fail(pszFunction, pszCallbackStep, hResult);
  Pass(pszFunction, pszCallbackStep);
  return S_OK;
}

}  // namespace zimo::cspdevice
