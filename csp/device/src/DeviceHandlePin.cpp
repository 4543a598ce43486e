// PIN verification and the per-process PIN cache of a token.
//
// The PIN comes from one of three places, in this order: the PIN cached in
// this process (protected with the platform's data protection), the default
// PIN (the configuration's, applied automatically when the token still has
// it, or the application's process-wide fallback PIN), or the user through
// the PIN dialog. The policy checks (locked PIN, default PIN refused, a
// cancel moments ago) run before anything is shown to the user.
//
// Every buffer that holds a PIN, plain or protected, is wiped before it is
// freed, and no trace line carries a PIN: only lengths and outcomes.
#include <zimo/CSPDefaultPin.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPUtil.h>
#include <zimo/ZiMiddleware.h>

#include <algorithm>
#include <new>
#include <utility>

#include "DeviceHandleInternal.h"

using zimo::cspdevice::CPINBufferOwner;
using zimo::cspdevice::ConfiguredPinCacheTime;
using zimo::cspdevice::Fail;
using zimo::cspdevice::MidwareStep;
using zimo::cspdevice::Pass;
using zimo::cspdevice::SendDeviceNotice;
using zimo::cspdevice::ShowDialog;
using zimo::cspdevice::WipePINBuffer;

namespace {

constexpr DWORD kCancelHoldOffMs = 1000;
constexpr DWORD kNoticeSpacingMs = 5000;
constexpr DWORD kUserPinType = 1;
// The device library takes a PIN length of one byte.
constexpr DWORD kMaxPinBytes = 255;
// AcquireCachedUserPIN's result when it found no usable cached PIN.
constexpr HRESULT kNoCachedPin = ERROR_INVALID_DATA;

// A tick of 0 stands for "never happened" in the cancel and notice stamps,
// so an event at tick 0 is recorded as 1.
DWORD EventTick(DWORD dwNow) { return dwNow == 0 ? 1 : dwNow; }

// Within dwWindow ms after the event recorded at dwStamp (0: no event yet);
// unsigned arithmetic keeps the window across the wrap of the tick count.
bool WithinWindow(DWORD dwStamp, DWORD dwNow, DWORD dwWindow) { return dwStamp != 0 && dwNow - dwStamp <= dwWindow; }

// -1 keeps a PIN until the process ends; 0 and any other negative value
// mean "do not remember".
bool PinCacheDisabled(LONG lCacheTime) { return lCacheTime != -1 && lCacheTime <= 0; }

// Zero-fills and frees a protected PIN blob.
void WipeBlob(BYTE*& pbyBlob, DWORD& dwLen) {
  if (pbyBlob != nullptr) {
    ZiSecureZero(pbyBlob, dwLen);
    delete[] pbyBlob;
  }
  pbyBlob = nullptr;
  dwLen = 0;
}

// Hands a copy of cbPin PIN bytes to pPIN in a zero-filled buffer of at
// least CSP_PIN_BUFFER_BYTES (the capacity every wiping owner assumes), with
// a NUL after the PIN.
HRESULT StorePIN(PINBuffer* pPIN, const char* pchPin, DWORD cbPin) {
  const size_t cbBuffer = std::max<size_t>(static_cast<size_t>(cbPin) + 1, CSP_PIN_BUFFER_BYTES);
  char* pData = new (std::nothrow) char[cbBuffer]{};
  if (pData == nullptr) {
    return E_OUTOFMEMORY;
  }
  std::memcpy(pData, pchPin, cbPin);
  WipePINBuffer(pPIN);
  pPIN->pData = pData;
  pPIN->dwLength = cbPin;
  return S_OK;
}

}  // namespace

HRESULT CDeviceHandle::VerifyDeviceIdentity(DWORD dwPinIndex, BOOL bRetryAllowed, BOOL bUseCachedPIN, BOOL bCheckExpiry,
                                            BOOL bApplyDefaultPinPolicy, BOOL bSilent) {
  static constexpr wchar_t kFn[] = L"CDeviceHandle::VerifyDeviceIdentity";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"PIN index: 0x%x. Retry allowed: %d. Use cached PIN: %d", dwPinIndex,
                 bRetryAllowed, bUseCachedPIN);
  const BOOL bReady = HasReadyContainer();
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Has ready containers: %d", bReady);

  CPINBufferOwner pin;
  bool bPinAtHand = false;      // the PIN came from the cache or a default PIN
  bool bPolicyChecked = false;  // the default-PIN policy has run in this call
  bool bDefaultCopied = false;  // the automatic default PIN was tried in this call
  ULONG ulFallback = 0;         // the fallback PIN's setting, while pin holds it
  DWORD dwRetry = 0;
  HRESULT hResult = S_OK;

  for (;;) {
    pin.Wipe();
    ulFallback = 0;

    const DWORD dwNow = CSPDeviceTickCount();
    if (WithinWindow(m_dwLastCancel, dwNow, kCancelHoldOffMs)) {
      m_dwLastCancel = EventTick(dwNow);
      hResult = Fail(kFn, L"Check if cancel operation has expired", SCARD_W_CANCELLED_BY_USER);
      break;
    }

    LONG lTriesLeft = 0;
    DWORD dwStatus = 0;
    BOOL bDefaultModified = TRUE;
    hResult = GetDevicePINInfo(kUserPinType, &lTriesLeft, &dwStatus, &bDefaultModified);
    if (FAILED(hResult)) {
      break;
    }
    if (lTriesLeft <= 0) {
      hResult = Fail(kFn, L"Check if device is locked", SCARD_W_CHV_BLOCKED);
      break;
    }

    if (!bDefaultModified) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Default PIN has not been changed yet");
      if (!bPolicyChecked) {
        if (bApplyDefaultPinPolicy && GlobalConfiguration.pinPolicy.dwAcceptDefaultPin == 0 && bReady) {
          hResult = Fail(kFn, L"Check if default PIN is allowed", SCARD_W_SECURITY_VIOLATION);
          break;
        }
        bPolicyChecked = true;
      }
      if (GlobalConfiguration.pinPolicy.dwApplyDefaultPin == 1 && pin.Empty()) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Apply default PIN automatically");
        const char* pszDefault = GlobalConfiguration.pinPolicy.szDefaultUserPin;
        const DWORD cbDefault = static_cast<DWORD>(strnlen(pszDefault, CSP_CONFIG_PIN_CHARS - 1));
        PINBuffer defaultPin{cbDefault, const_cast<char*>(pszDefault)};
        const HRESULT hCache = CacheUserPIN(&defaultPin);
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"CacheUserPIN return: 0x%08x", static_cast<unsigned>(hCache));
        if (!bDefaultCopied) {
          bDefaultCopied = true;
          hResult = StorePIN(pin.Get(), pszDefault, cbDefault);
          if (FAILED(hResult)) {
            hResult = Fail(kFn, L"Copy default PIN", hResult);
            break;
          }
          bPinAtHand = true;
        }
      }
    }

    if (bUseCachedPIN && !bPinAtHand) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Try to acquire cached PIN");
      const HRESULT hCached = AcquireCachedUserPIN(pin.Get(), bCheckExpiry, &ulFallback);
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"AcquireCachedUserPIN return: 0x%08x", static_cast<unsigned>(hCached));
      // A token that left while its PIN state was read cannot take any PIN:
      // asking the user for one would hold the device lock for the dialog's
      // whole time-out and then answer a cancel instead of the removal.
      if (hCached == SCARD_W_REMOVED_CARD) {
        hResult = Fail(kFn, L"Check device presence", hCached);
        break;
      }
      if (!pin.Empty()) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Cached PIN is available");
        bPinAtHand = true;
      }
    }

    if (pin.Empty()) {
      hResult = AcquireUserPIN(dwRetry, lTriesLeft, pin.Get(), bSilent);
      if (FAILED(hResult)) {
        hResult = Fail(kFn, L"AcquireUserPIN", hResult);
        break;
      }
      dwRetry = 1;
    }

    hResult = VerifyUserPIN(kUserPinType, pin.Get(), bSilent);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"VerifyUserPIN return: 0x%08x", static_cast<unsigned>(hResult));
    if (SUCCEEDED(hResult)) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"PIN is correct");
      CacheUserPIN(pin.Get());
      hResult = S_OK;
      break;
    }
    if (hResult == SCARD_W_CANCELLED_BY_USER) {
      hResult = Fail(kFn, L"User canceled operation from KEY", hResult);
      break;
    }
    if (hResult == SCARD_E_TIMEOUT) {
      hResult = Fail(kFn, L"Operation timed out", hResult);
      break;
    }
    if (hResult == SCARD_E_UNEXPECTED) {
      hResult = Fail(kFn, L"Illegal button", hResult);
      break;
    }
    // Not a wrong PIN: the token left during the verification, so the PIN
    // was never judged and neither the cache nor the user is asked again.
    if (hResult == SCARD_W_REMOVED_CARD) {
      hResult = Fail(kFn, L"Check device presence", hResult);
      break;
    }
    // The token waits for its button and this provider does not serve that
    // wait: the PIN was never judged, so it is neither dropped nor asked for
    // again.
    if (hResult == E_INVALIDARG) {
      hResult = Fail(kFn, L"Check button confirmation", hResult);
      break;
    }

    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Wrong user PIN");
    ClearCachedPIN();
    // The fallback PIN is not checked when it is set: a wrong one would
    // cost the token a try at every operation of the process, and an
    // application that retries would block the PIN.
    if (ulFallback != 0) ForgetRefusedDefaultDevicePIN(ulFallback);
    if (bRetryAllowed) {
      if (bSilent) {
        hResult = Fail(kFn, L"Check silent flag", SCARD_W_WRONG_CHV);
        break;
      }
      continue;
    }
    LONG lTriesAfter = 1;
    GetDevicePINInfo(kUserPinType, &lTriesAfter, nullptr, nullptr);
    if (lTriesAfter <= 0) {
      hResult = Fail(kFn, L"Check if device is locked", SCARD_W_CHV_BLOCKED);
      break;
    }
    hResult = Fail(kFn, L"Check if retry is allowed", hResult);
    break;
  }

  pin.Wipe();
  const DWORD dwEnd = CSPDeviceTickCount();
  if (hResult == SCARD_W_CANCELLED_BY_USER) {
    m_dwLastCancel = EventTick(dwEnd);
  }
  if (hResult == SCARD_W_CHV_BLOCKED || hResult == SCARD_W_SECURITY_VIOLATION) {
    if (!WithinWindow(m_dwLastNotice, dwEnd, kNoticeSpacingMs)) {
      m_dwLastNotice = EventTick(dwEnd);
      SendDeviceNotice(hResult == SCARD_W_CHV_BLOCKED ? BMC_USER_PIN_LOCKED : BMC_DEFAULT_PIN_REFUSED,
                       CSP_NOTICE_TO_ALL, m_pszSerialNumber);
    }
  }
  return hResult;
}

HRESULT CDeviceHandle::VerifyUserPIN(DWORD dwPinType, const PINBuffer* pPIN, BOOL bSilent) {
  static constexpr wchar_t kFn[] = L"CDeviceHandle::VerifyUserPIN";
  CSPTraceHelper scope(kFn);
  // A PIN whose length does not fit the device library's one-byte length
  // field (or an empty one) cannot be right; it is judged wrong here rather
  // than sent cut short.
  if (pPIN == nullptr || pPIN->pData == nullptr || pPIN->dwLength == 0 || pPIN->dwLength > kMaxPinBytes) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"PIN length: %u", pPIN != nullptr ? pPIN->dwLength : 0u);
    return Fail(kFn, L"Check PIN length", SCARD_W_WRONG_CHV);
  }
  CSPCallbackContext context{};
  context.pDevice = this;
  context.dwDefaultPinPolicy = 0;
  context.dwSilent = bSilent ? 1 : 0;
  const HRESULT hDevice =
      VerifyPinEx(m_pDevCtx, static_cast<BYTE>(dwPinType), pPIN->pData, static_cast<BYTE>(pPIN->dwLength),
                  &CDeviceHandle::CSPOperationCallback, &context);
  return MidwareStep(kFn, L"Midware.VerifyPINEx", hDevice);
}

HRESULT CDeviceHandle::AcquireUserPIN(BOOL bRetry, LONG lTriesLeft, PINBuffer* pPIN, BOOL bSilent) {
  static constexpr wchar_t kFn[] = L"CDeviceHandle::AcquireUserPIN";
  CSPTraceHelper scope(kFn);
  if (bSilent) {
    return Fail(kFn, L"Check silent flag", NTE_SILENT_CONTEXT);
  }
  if (pPIN == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  WipePINBuffer(pPIN);
  pPIN->pData = new (std::nothrow) char[CSP_PIN_BUFFER_BYTES]{};
  if (pPIN->pData == nullptr) {
    return Fail(kFn, L"Allocate PIN buffer", E_OUTOFMEMORY);
  }

  PopupDialogContext context{};
  context.pDevice = this;
  context.dwRetry = bRetry ? 1 : 0;
  context.lTriesLeft = lTriesLeft;
  context.pPIN = pPIN;

  HRESULT hResult =
      ShowDialog(kFn, CSP_DIALOG_INPUT_PIN, &context, L"PopupDelegatedDialog (Input PIN)", L"PopupDialog(Input PIN)");
  // A dialog that claims more than its buffer holds wrote past it; its
  // answer is not used (and the wipe stays inside the buffer).
  if (SUCCEEDED(hResult) && pPIN->dwLength > CSP_PIN_BUFFER_BYTES) {
    pPIN->dwLength = CSP_PIN_BUFFER_BYTES;
    hResult = Fail(kFn, L"Check PIN size", NTE_BAD_LEN);
  } else if (SUCCEEDED(hResult) && pPIN->dwLength == 0) {
    hResult = Fail(kFn, L"Check PIN size", SCARD_W_CANCELLED_BY_USER);
  }
  if (FAILED(hResult)) {
    if (pPIN->dwLength > CSP_PIN_BUFFER_BYTES) pPIN->dwLength = CSP_PIN_BUFFER_BYTES;
    WipePINBuffer(pPIN, CSP_PIN_BUFFER_BYTES);
    return hResult;
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"PIN length: %u", pPIN->dwLength);
  return S_OK;
}

HRESULT CDeviceHandle::AcquireCachedUserPIN(PINBuffer* pPIN, BOOL bCheckExpiry, ULONG* pulFallback) {
  static constexpr wchar_t kFn[] = L"CDeviceHandle::AcquireCachedUserPIN";
  CSPTraceHelper scope(kFn);
  if (pulFallback != nullptr) *pulFallback = 0;
  if (pPIN == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  // The expiry applies to every caller, whatever bCheckExpiry says: a PIN
  // the user chose to remember for a while is never used after that while.
  (void)bCheckExpiry;

  if (m_pbyLentPin != nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Use the PIN handed to the context");
    BYTE* pbyPlain = nullptr;
    DWORD cbPlain = 0;
    HRESULT hResult = AcquireProtectData(m_pbyLentPin, m_dwLentPinLen, &pbyPlain, &cbPlain);
    if (SUCCEEDED(hResult)) hResult = StorePIN(pPIN, reinterpret_cast<const char*>(pbyPlain), cbPlain);
    if (pbyPlain != nullptr) {
      ZiSecureZero(pbyPlain, static_cast<size_t>(cbPlain) + 1);
      delete[] pbyPlain;
    }
    if (SUCCEEDED(hResult)) return S_OK;
    Fail(kFn, L"Handed-in PIN", hResult);
  }

  if (m_dwCachedPinLen == 0 || m_pbyCachedPin == nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"No cache PIN");
  } else if (PinCacheDisabled(m_lPinCacheTime) || (m_lPinCacheTime != -1 && CSPDeviceTickCount() - m_dwCacheTimeStamp >
                                                                                static_cast<DWORD>(m_lPinCacheTime))) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Cache PIN has expired");
    WipeBlob(m_pbyCachedPin, m_dwCachedPinLen);
    m_dwCacheTimeStamp = 0;
  } else {
    BYTE* pbyPlain = nullptr;
    DWORD cbPlain = 0;
    HRESULT hResult = AcquireProtectData(m_pbyCachedPin, m_dwCachedPinLen, &pbyPlain, &cbPlain);
    if (SUCCEEDED(hResult)) {
      Pass(kFn, L"AcquireProtectData");
      hResult = StorePIN(pPIN, reinterpret_cast<const char*>(pbyPlain), cbPlain);
      if (FAILED(hResult)) Fail(kFn, L"Copy cached PIN", hResult);
    } else {
      Fail(kFn, L"AcquireProtectData", hResult);
    }
    if (pbyPlain != nullptr) {
      ZiSecureZero(pbyPlain, static_cast<size_t>(cbPlain) + 1);
      delete[] pbyPlain;
    }
    return hResult;
  }

  HRESULT hResult = kNoCachedPin;
  char szDefault[CSP_DEFAULT_DEVICE_PIN_CHARS] = {};
  DWORD cbDefault = 0;
  ULONG ulSetting = 0;
  if (AcquireDefaultDevicePIN(szDefault, CSP_DEFAULT_DEVICE_PIN_CHARS, &cbDefault, &ulSetting) == S_OK &&
      cbDefault != 0) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Use default PIN (%u characters)", cbDefault);
    BOOL bDefaultModified = TRUE;
    hResult = GetDevicePINInfo(kUserPinType, nullptr, nullptr, &bDefaultModified);
    if (FAILED(hResult)) {
      Fail(kFn, L"GetDevicePINInfo", hResult);
    } else if (!bDefaultModified) {
      hResult = StorePIN(pPIN, szDefault, cbDefault);
      if (FAILED(hResult)) {
        Fail(kFn, L"Copy default PIN", hResult);
      } else if (pulFallback != nullptr) {
        *pulFallback = ulSetting;
      }
    } else {
      hResult = S_OK;
    }
  }
  ZiSecureZero(szDefault, sizeof(szDefault));
  return hResult;
}

HRESULT CDeviceHandle::CacheUserPIN(const PINBuffer* pPIN) {
  static constexpr wchar_t kFn[] = L"CDeviceHandle::CacheUserPIN";
  CSPTraceHelper scope(kFn);
  if (pPIN == nullptr || pPIN->pData == nullptr || pPIN->dwLength == 0) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  // "Do not remember" keeps nothing at all, and drops what an earlier
  // choice kept.
  if (PinCacheDisabled(m_lPinCacheTime)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"PIN cache disabled");
    WipeBlob(m_pbyCachedPin, m_dwCachedPinLen);
    m_dwCacheTimeStamp = 0;
    return S_OK;
  }
  BYTE* pbyBlob = nullptr;
  DWORD cbBlob = 0;
  const HRESULT hResult =
      CreateProtectData(reinterpret_cast<const BYTE*>(pPIN->pData), pPIN->dwLength, &pbyBlob, &cbBlob);
  if (FAILED(hResult)) {
    if (pbyBlob != nullptr) WipeBlob(pbyBlob, cbBlob);
    return Fail(kFn, L"CreateProtectData", hResult);
  }
  Pass(kFn, L"CreateProtectData");
  WipeBlob(m_pbyCachedPin, m_dwCachedPinLen);
  m_pbyCachedPin = pbyBlob;
  m_dwCachedPinLen = cbBlob;
  m_dwCacheTimeStamp = CSPDeviceTickCount();
  return S_OK;
}

void CDeviceHandle::LendHandedInPIN(const BYTE* pbyProtected, DWORD dwLen) {
  m_pbyLentPin = dwLen != 0 ? pbyProtected : nullptr;
  m_dwLentPinLen = m_pbyLentPin != nullptr ? dwLen : 0;
  m_bLentPinRefused = false;
}

void CDeviceHandle::TakePINState(CSPPinCacheState* pState) {
  static constexpr wchar_t kFn[] = L"CDeviceHandle::TakePINState";
  CSPTraceHelper scope(kFn);
  CSPPinCacheState taken;
  taken.lCacheTime = m_lPinCacheTime;
  taken.dwTimeStamp = m_dwCacheTimeStamp;
  taken.dwLastCancel = m_dwLastCancel;
  taken.dwLastNotice = m_dwLastNotice;
  taken.bLentPinRefused = m_bLentPinRefused;
  // Without room for the copy the PIN is dropped: its owner is asked again.
  if (m_pbyCachedPin != nullptr && m_dwCachedPinLen != 0 && taken.blob.Allocate(m_dwCachedPinLen)) {
    std::memcpy(taken.blob.data(), m_pbyCachedPin, m_dwCachedPinLen);
  }
  WipeBlob(m_pbyCachedPin, m_dwCachedPinLen);
  m_dwCacheTimeStamp = 0;
  // The next holder starts as a process of its own does: with the
  // configured cache time, not "never" (its own choice comes back with
  // its state).
  m_lPinCacheTime = ConfiguredPinCacheTime();
  m_dwLastCancel = 0;
  m_dwLastNotice = 0;
  // A loan is the lender's context's, for one of its operations: it never
  // serves the next holder of the handle.
  m_pbyLentPin = nullptr;
  m_dwLentPinLen = 0;
  m_bLentPinRefused = false;
  if (m_pDevCtx != nullptr) {
    MidwareStep(kFn, L"Midware.ResetSecurity", ResetSecurity(m_pDevCtx));
  }
  if (pState != nullptr) *pState = std::move(taken);
}

void CDeviceHandle::PutPINState(CSPPinCacheState&& state) {
  static constexpr wchar_t kFn[] = L"CDeviceHandle::PutPINState";
  CSPTraceHelper scope(kFn);
  WipeBlob(m_pbyCachedPin, m_dwCachedPinLen);
  m_lPinCacheTime = state.lCacheTime;
  m_dwCacheTimeStamp = state.dwTimeStamp;
  m_dwLastCancel = state.dwLastCancel;
  m_dwLastNotice = state.dwLastNotice;
  m_bLentPinRefused = state.bLentPinRefused;
  if (!state.blob.empty()) {
    m_pbyCachedPin = new (std::nothrow) BYTE[state.blob.size()];
    if (m_pbyCachedPin != nullptr) {
      std::memcpy(m_pbyCachedPin, state.blob.data(), state.blob.size());
      m_dwCachedPinLen = static_cast<DWORD>(state.blob.size());
    } else {
      m_dwCacheTimeStamp = 0;
    }
  }
  state.blob.Release();
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Cached PIN: %d, cache time: %d", HasCachedPIN() ? 1 : 0,
                 static_cast<int>(m_lPinCacheTime));
}

void CDeviceHandle::ClearCachedPIN() {
  static constexpr wchar_t kFn[] = L"CDeviceHandle::ClearCachedPIN";
  CSPTraceHelper scope(kFn);
  // A handed-in PIN on loan goes with the cache: it was refused, or the
  // token's state was reset under it.
  if (m_pbyLentPin != nullptr) m_bLentPinRefused = true;
  m_pbyLentPin = nullptr;
  m_dwLentPinLen = 0;
  WipeBlob(m_pbyCachedPin, m_dwCachedPinLen);
  m_dwCacheTimeStamp = 0;
  // The token forgets its verified state too; whether it could is of no
  // consequence here.
  if (m_pDevCtx != nullptr) {
    MidwareStep(kFn, L"Midware.ResetSecurity", ResetSecurity(m_pDevCtx));
  }
}

void CDeviceHandle::SetCachePINTime(LONG lMilliseconds) {
  static constexpr wchar_t kFn[] = L"CDeviceHandle::SetCachePINTime";
  CSPTraceHelper scope(kFn);
  m_lPinCacheTime = lMilliseconds;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Set PIN cache time to %d millisecond(s)", lMilliseconds);
}

HRESULT CDeviceHandle::ClearDeviceCachedPIN(LPCSTR pszSerialNumber) {
  static constexpr wchar_t kFn[] = L"CDeviceHandle::ClearDeviceCachedPIN";
  CSPTraceHelper scope(kFn);
  CGlobalMutexLock lock;
  CDeviceHandle* pFound = nullptr;
  g_DeviceRegistry.ForEach([&](CDeviceHandle* pDevice) {
    if (pFound == nullptr && pDevice->IsSameDevice(pszSerialNumber)) pFound = pDevice;
  });
  if (pFound == nullptr) {
    return Fail(kFn, L"IsExistedDevice", NTE_BAD_DATA);
  }
  pFound->ClearCachedPIN();
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Cached user PIN of device is cleared");
  return S_OK;
}
