// The device task proxy: the common frame and the three operations.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/manager/app/DeviceTaskProxy.h>
#include <zimo/manager/devices/ManagerDevices.h>
#include <zimo/manager/server/CryptProvListener.h>

#include <cstring>
#include <vector>

using zimo::Fail;
using zimo::Pass;

namespace zimo::manager {

namespace {

struct SNotice {
  BroadcastMessageCode eCode;
  DWORD dwRecipients;
};

// A device-library answer as the pages see it: a failure mapped (then the
// thread's last error, then E_FAIL), a success 0.
HRESULT Mapped(const wchar_t* pszFunction, const wchar_t* pszStep, HRESULT hrDevice) {
  if (hrDevice >= 0) {
    Pass(pszFunction, pszStep);
    return S_OK;
  }
  return Fail(pszFunction, pszStep, MgrMapMidwareFailure(hrDevice));
}

// The manager answers a token's wait for its button by declining: the
// manager shows no button prompt.
HRESULT ManagerOperationCallback(DWORD /*dwOperationCode*/, void* /*pCSPContext*/, void* /*pMiddlewareContext*/) {
  CSPTraceHelper scope(L"CMainDlg::CSPOperationCallback");
  return MGR_E_BUTTON_DECLINED;
}

// The frame every operation runs in: status page, the lock for the token
// work only, the notices after the lock, the status page hidden, the result
// stored.
template <typename FnWork>
HRESULT RunTask(const wchar_t* pszFunction, PFN_MGR_STATUS pfnStatus, void* pvOwner, DeviceTaskParam* pParam,
                FnWork fnWork) {
  CSPTraceHelper scope(pszFunction);
  if (pParam == nullptr) return Fail(pszFunction, L"Check parameter", E_INVALIDARG);
  pParam->szSerial[sizeof(pParam->szSerial) - 1] = '\0';
  if (pfnStatus != nullptr) pfnStatus(pvOwner, TRUE);
  std::vector<SNotice> notices;
  HRESULT hResult;
  {
    CGlobalMutexLock lock;
    // The handles are the delegation server's too: a PIN this task verifies
    // or caches must serve none of its clients.
    CryptProvTokensToManager();
    CDeviceHandle* pDevice = CManagerDevices::FindListedDevice(pParam->szSerial);
    if (pDevice == nullptr || pDevice->GetDeviceContext() == nullptr) {
      hResult = Fail(pszFunction, L"Find device", MGR_E_TOKEN_REMOVED);
    } else {
      hResult = fnWork(pDevice, notices);
    }
  }
  // Sent with the lock given back (see the header).
  for (const SNotice& notice : notices) {
    NotifyCSPAndMgrWindows(notice.eCode, notice.dwRecipients, pParam->szSerial,
                           GlobalConfiguration.identity.wszInstanceId);
  }
  if (pfnStatus != nullptr) pfnStatus(pvOwner, FALSE);
  pParam->hResult = hResult;
  return hResult;
}

// A PIN the token refused: the tries left of that PIN into the record, and
// a PIN found locked (now or by this very try) announced.
HRESULT AfterPinFailure(CDeviceHandle* pDevice, DeviceTaskParam* pParam, HRESULT hr, std::vector<SNotice>& notices) {
  if (hr != MGR_E_PIN_BLOCKED) {
    LONG lTriesLeft = 0;
    if (FAILED(pDevice->GetDevicePINInfo(pParam->dwPinKind, &lTriesLeft, nullptr, nullptr))) lTriesLeft = 0;
    pParam->dwTriesLeft = lTriesLeft > 0 ? static_cast<DWORD>(lTriesLeft) : 0;
    if (lTriesLeft <= 0 && hr == MGR_E_WRONG_PIN) hr = MGR_E_PIN_BLOCKED;
  }
  if (hr == MGR_E_PIN_BLOCKED) {
    pParam->dwTriesLeft = 0;
    notices.push_back({pParam->dwPinKind == 1 ? BMC_USER_PIN_LOCKED : BMC_ADMIN_PIN_LOCKED, CSP_NOTICE_TO_ALL});
  }
  return hr;
}

// Unlocking the user PIN or resetting the token, proven with the
// administrator PIN (the first data); the token's PIN state or content
// changes, so every process reloads it.
HRESULT AdminPinTask(const wchar_t* pszFunction, PFN_MGR_STATUS pfnStatus, void* pvOwner, DeviceTaskParam* pParam,
                     bool bReset) {
  return RunTask(pszFunction, pfnStatus, pvOwner, pParam, [&](CDeviceHandle* pDevice, std::vector<SNotice>& notices) {
    if (pParam->first.empty() || pParam->first.size() > 0xFF) return Fail(pszFunction, L"Check PIN length", E_INVALIDARG);
    // The PIN kind of the tries left and the lock notice: the
    // administrator's, whatever the page wrote.
    pParam->dwPinKind = 0;
    CWipedBytes pin(pParam->first);
    unsigned nLength = static_cast<unsigned>(pin.size());
    HRESULT hr;
    if (bReset) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Reset device with administrator PIN");
      CSPCallbackContext context{};
      context.pDevice = pDevice;
      hr = Mapped(pszFunction, L"Midware InitTokenUser",
                  ::InitTokenUserEx(pDevice->GetDeviceContext(), ZI_RESET_PIN, pin.data(), &nLength,
                                    &ManagerOperationCallback, &context));
    } else {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Unlock device with administrator PIN");
      hr = Mapped(pszFunction, L"Midware UnlockPIN",
                  ::UnlockPIN(pDevice->GetDeviceContext(), ZI_UNLOCK_PIN, pin.data(), &nLength));
    }
    if (hr >= 0) {
      notices.push_back({BMC_RELOAD_DEVICE, CSP_NOTICE_TO_ALL});
      return S_OK;
    }
    return AfterPinFailure(pDevice, pParam, hr, notices);
  });
}

}  // namespace

HRESULT ProxyUnlockDevicePIN(PFN_MGR_STATUS pfnStatus, void* pvOwner, DeviceTaskParam* pParam) {
  return AdminPinTask(L"CDeviceHandleProxy::UnlockDevicePIN", pfnStatus, pvOwner, pParam, false);
}

HRESULT ProxyResetDevice(PFN_MGR_STATUS pfnStatus, void* pvOwner, DeviceTaskParam* pParam) {
  return AdminPinTask(L"CDeviceHandleProxy::ResetDevice", pfnStatus, pvOwner, pParam, true);
}

HRESULT ProxyChangeDeviceName(PFN_MGR_STATUS pfnStatus, void* pvOwner, DeviceTaskParam* pParam) {
  static const wchar_t* const kFn = L"CDeviceHandleProxy::ChangeDeviceName";
  return RunTask(kFn, pfnStatus, pvOwner, pParam, [&](CDeviceHandle* pDevice, std::vector<SNotice>& notices) {
    // The name travels as text: no NUL inside, terminated for the library.
    std::string strName(pParam->first.begin(), pParam->first.end());
    if (strName.find('\0') != std::string::npos) return Fail(kFn, L"Check name", E_INVALIDARG);
    const HRESULT hr = Mapped(kFn, L"Midware.SetTokenName",
                              ::SetTokenName(pDevice->GetDeviceContext(), strName.c_str(),
                                             static_cast<unsigned>(strName.size())));
    if (hr >= 0) {
      notices.push_back({BMC_DEVICE_NAME_CHANGED, CSP_NOTICE_TO_MANAGER});
      notices.push_back({BMC_RELOAD_DEVICE, CSP_NOTICE_TO_ALL});
    }
    return hr;
  });
}

HRESULT ProxyChangeDevicePIN(PFN_MGR_STATUS pfnStatus, void* pvOwner, DeviceTaskParam* pParam) {
  static const wchar_t* const kFn = L"CDeviceHandleProxy::ChangeDevicePIN";
  return RunTask(kFn, pfnStatus, pvOwner, pParam, [&](CDeviceHandle* pDevice, std::vector<SNotice>& notices) {
    // PINs are at most 16 characters; the lengths travel as single bytes.
    if (pParam->first.size() > 0xFF || pParam->second.size() > 0xFF) return Fail(kFn, L"Check PIN length", E_INVALIDARG);
    // Terminated copies for the library, wiped when they go.
    CWipedBytes current(pParam->first);
    CWipedBytes next(pParam->second);
    current.push_back(0);
    next.push_back(0);
    const auto* pszCurrent = reinterpret_cast<const char*>(current.data());
    const auto* pszNext = reinterpret_cast<const char*>(next.data());
    const BYTE byKind = static_cast<BYTE>(pParam->dwPinKind);
    CSPCallbackContext context{};
    context.pDevice = pDevice;
    HRESULT hr = Mapped(kFn, L"Midware.VerifyPinEx",
                        ::VerifyPinEx(pDevice->GetDeviceContext(), byKind, pszCurrent,
                                      static_cast<BYTE>(pParam->first.size()), &ManagerOperationCallback, &context));
    if (hr >= 0) {
      hr = Mapped(kFn, L"Midware.ChangePINEx",
                  ::ChangePinEx(pDevice->GetDeviceContext(), byKind, pszCurrent,
                                static_cast<BYTE>(pParam->first.size()), pszNext,
                                static_cast<BYTE>(pParam->second.size()), &ManagerOperationCallback, &context));
    }
    if (hr >= 0) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"PIN has been changed. Cache new PIN");
      PINBuffer pin{static_cast<DWORD>(pParam->second.size()), const_cast<char*>(pszNext)};
      const HRESULT hrCache = pDevice->CacheUserPIN(&pin);
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"CacheUserPIN (Changed) return: 0x%08x",
                     static_cast<unsigned>(hrCache));
      if (pParam->dwPinKind == 1) {
        notices.push_back({BMC_USER_PIN_CHANGED, CSP_NOTICE_TO_ALL});
      } else {
        notices.push_back({BMC_ADMIN_PIN_CHANGED, CSP_NOTICE_TO_MANAGER});
      }
      return S_OK;
    }
    return AfterPinFailure(pDevice, pParam, hr, notices);
  });
}

HRESULT ProxyUnlockOrResetByChallengeCode(PFN_MGR_STATUS pfnStatus, void* pvOwner, DeviceTaskParam* pParam) {
  static const wchar_t* const kFn = L"CDeviceHandleProxy::UnlockOrResetByChallengeCode";
  return RunTask(kFn, pfnStatus, pvOwner, pParam, [&](CDeviceHandle* pDevice, std::vector<SNotice>& notices) {
    const bool bFirst = pParam->dwStep == 1;
    CWipedBytes& buffer = bFirst ? pParam->first : pParam->second;
    unsigned nLength = static_cast<unsigned>(buffer.size());
    const BYTE byFlag = bFirst ? 2 : 3;
    HRESULT hr;
    if (pParam->dwMode == 1) {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Reset device step %d", bFirst ? 1 : 2);
      CSPCallbackContext context{};
      context.pDevice = pDevice;
      hr = Mapped(kFn, L"Midware InitTokenUser",
                  ::InitTokenUserEx(pDevice->GetDeviceContext(), byFlag, buffer.data(), &nLength,
                                    &ManagerOperationCallback, &context));
    } else {
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Unlock device step %d", bFirst ? 1 : 2);
      hr = Mapped(kFn, L"Midware UnlockPIN", ::UnlockPIN(pDevice->GetDeviceContext(), byFlag, buffer.data(), &nLength));
    }
    if (bFirst && hr >= 0 && nLength <= buffer.size()) buffer.resize(nLength);
    if (!bFirst && hr >= 0) notices.push_back({BMC_RELOAD_DEVICE, CSP_NOTICE_TO_ALL});
    return hr;
  });
}

}  // namespace zimo::manager
