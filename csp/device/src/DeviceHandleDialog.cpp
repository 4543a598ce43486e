// The token a key container without a device name uses, the dialogs shown
// through the provider library's exported dialog entry, and the callback
// the handle gives the device library's operations.
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPUtil.h>
#include <zimo/ZiMiddleware.h>

#include <cwchar>

#include "DeviceHandleInternal.h"

using zimo::cspdevice::Fail;
using zimo::cspdevice::Pass;
using zimo::cspdevice::ShowDialog;

namespace {

// The provider library's dialog entry; same contract as the configuration's
// popup-dialog callback.
constexpr char kDialogExport[] = "DialogImpl";

}  // namespace

// Resolves a device in three ways: the caller's serial number as given, the only registered device
// when none is given, or the user's pick from a dialog when there are several. From the parameter
// check on, *ppDevice is null on every failure, and on success it holds the registry's own
// pointer, not a copy.
HRESULT CDeviceHandle::AcquireActiveDevice(CDeviceHandle** ppDevice, LPCSTR pszSerialNumber) {
  static constexpr wchar_t kFn[] = L"CDeviceHandle::AcquireActiveDevice";
  CSPTraceHelper scope(kFn);
  if (ppDevice == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }
  *ppDevice = nullptr;
  const DWORD dwCount = g_DeviceRegistry.Count();
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Device count: %d", dwCount);
  if (dwCount == 0) {
    return Fail(kFn, L"Check device count", SCARD_E_NO_SMARTCARD);
  }

  LPSTR* ppszSerials = nullptr;
  // The strings and the array holding them belong to this function from here on, so later exits
  // have to pass the delete loop at the end.
  const DWORD dwSerials = g_DeviceRegistry.GetAllNames(&ppszSerials, [](const CDeviceHandle* p) { return p->GetSerialNumber(); });
  if (dwSerials == 0) {
    return Fail(kFn, L"GetAllNames", E_OUTOFMEMORY);
  }

  HRESULT hResult = S_OK;
  LPCSTR pszChosen = pszSerialNumber;
  // With no serial given, one name selects itself without a dialog, while two or more go to the
  // selection dialog.
  if (pszChosen == nullptr && dwSerials == 1) {
    pszChosen = ppszSerials[0];
  } else if (pszChosen == nullptr) {
    PopupDialogContext context{};
    context.dwDeviceCount = dwSerials;
    context.ppszSerials = ppszSerials;
    hResult = ShowDialog(kFn, CSP_DIALOG_SELECT_DEVICE, &context, L"PopupDelegatedDialog (Select device)",
                         L"PopupDialog (Select device)");
    if (FAILED(hResult)) {
      hResult = MapMidwareError(hResult, hResult);
    } else {
      // Only an entry of the offered array counts as a choice.
      for (DWORD i = 0; i < dwSerials; ++i) {
        // This compares addresses, not text: the dialog has to hand back one of the pointers it
        // was offered. An equal string stored elsewhere leaves pszChosen null, which ends below as
        // SCARD_E_NO_SMARTCARD.
        if (context.pszChosenSerial == ppszSerials[i]) pszChosen = ppszSerials[i];
      }
    }
  }

  if (SUCCEEDED(hResult)) {
    CDeviceHandle* pFound = nullptr;
    if (pszChosen != nullptr) {
      g_DeviceRegistry.ForEach([&](CDeviceHandle* pDevice) {
        // ForEach goes on after a match, so the null test is what makes the first matching device
        // win.
        if (pFound == nullptr && pDevice->IsSameDevice(pszChosen)) pFound = pDevice;
      });
    }
    *ppDevice = pFound;
    if (pFound == nullptr) {
      hResult = Fail(kFn, L"Check device handle", SCARD_E_NO_SMARTCARD);
    } else {
      Pass(kFn, L"Check device handle");
    }
  }

  // The names can be freed only after the search, because pszChosen may point into this array.
  for (DWORD i = 0; i < dwSerials; ++i) delete[] ppszSerials[i];
  delete[] ppszSerials;
  return hResult;
}

// ShowDialog comes here when the configuration is delegated. The library is loaded into this
// process, so pContext and the buffers it points to are passed directly, without marshalling.
HRESULT CDeviceHandle::PopupDelegatedDialog(DWORD dwDialogIndex, PopupDialogContext* pContext) {
  static constexpr wchar_t kFn[] = L"CDeviceHandle::PopupDelegatedDialog";
  CSPTraceHelper scope(kFn);
  if (pContext == nullptr) {
    return Fail(kFn, L"Check parameter", E_INVALIDARG);
  }

  wchar_t wszPath[MAX_PATH] = {};
  const UINT cchSystem = GetSystemDirectoryW(wszPath, MAX_PATH);
  // GetSystemDirectoryW returns 0 on failure and the required size when the buffer is too small,
  // so both cases have to be excluded before the result serves as an offset.
  if (cchSystem == 0 || cchSystem >= MAX_PATH) {
    return Fail(kFn, L"GetSystemDirectoryW", CSPFoldLastError());
  }
  // The module name is appended in place. For C:\Windows\System32 cchSystem is 19, which leaves
  // 241 characters including the NUL; swprintf returns a negative value if the rest does not fit.
  const int cchAdded =
      std::swprintf(wszPath + cchSystem, MAX_PATH - cchSystem, L"\\%ls", GlobalConfiguration.identity.wszModuleName);
  if (cchAdded < 0) {
    return Fail(kFn, L"Build CSP file path", HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"CSP file path name: %ws", wszPath);

  // While this mutex exists, the provider library loaded into this process
  // starts in its dialog-only mode (no devices, no detector).
  HANDLE hMutex = nullptr;
  HRESULT hResult = CreatePopupMutex(GetCurrentProcessId(), &hMutex);
  if (FAILED(hResult)) {
    return Fail(kFn, L"CreateMutexW", hResult);
  }
  Pass(kFn, L"CreateMutexW");

  HMODULE hModule = LoadLibraryW(wszPath);
  if (hModule == nullptr) {
    hResult = Fail(kFn, L"LoadLibrary", CSPFoldLastError());
  } else {
    Pass(kFn, L"LoadLibrary");
    const auto pfnDialog =
        reinterpret_cast<PFN_CSP_POPUP_DIALOG>(reinterpret_cast<void*>(GetProcAddress(hModule, kDialogExport)));
    if (pfnDialog == nullptr) {
      // The last error is read here, before FreeLibrary gets a chance to overwrite it.
      hResult = Fail(kFn, L"GetProcAddress", CSPFoldLastError());
    } else {
      Pass(kFn, L"GetProcAddress");
      const auto hDialog = static_cast<HRESULT>(pfnDialog(dwDialogIndex, pContext));
      if (hDialog < 0) {
        hResult = Fail(kFn, L"DialogImpl", hDialog);
      } else {
        Pass(kFn, L"DialogImpl");
        hResult = S_OK;
      }
    }
    // Unloading comes before the mutex is given up, so the mutex covers the whole time this call
    // holds the library.
    FreeLibrary(hModule);
  }
  ReleaseMutex(hMutex);
  CloseHandle(hMutex);
  return hResult;
}

// VerifyUserPIN passes this function to VerifyPinEx together with a CSPCallbackContext on its own
// stack, so the context is valid only during that call.
HRESULT CDeviceHandle::CSPOperationCallback(DWORD dwOperationCode, void* pCSPContext, void* pMiddlewareContext) {
  static constexpr wchar_t kFn[] = L"CDeviceHandle::CSPOperationCallback";
  CSPTraceHelper scope(kFn);
  (void)pMiddlewareContext;
  auto* const pContext = static_cast<CSPCallbackContext*>(pCSPContext);
  if (pContext == nullptr) {
    return Fail(kFn, L"Check pstCallbackContext", E_INVALIDARG);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"pstCallbackContext: %p; WaitState: %#x", pCSPContext,
                 pContext->dwWaitState);
  // The wait state itself is the return value here, not a success or failure code, and it is
  // answered before pDevice is checked.
  if (dwOperationCode == CB_WAIT_STATE) {
    return static_cast<HRESULT>(pContext->dwWaitState);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"dwOperationCode: %d", dwOperationCode);
  if (dwOperationCode != CB_INPUT_PIN) {
    // Button-confirm waits included: this provider does not serve them, so
    // the waiting operation ends at once.
    return Fail(kFn, L"Check dwOperationCode", E_INVALIDARG);
  }
  if (pContext->pDevice == nullptr) {
    return Fail(kFn, L"Check DeviceHandle", E_INVALIDARG);
  }
  // Selector 0 means the cache may be used; any other value defers to the configuration. Selector
  // 1 with dwCallbackCachedPinChoice 0 gives FALSE, so AcquireCachedUserPIN is skipped.
  const BOOL bUseCachedPIN =
      pContext->dwCachedPinSelector == 0 ? TRUE : (GlobalConfiguration.pinPolicy.dwCallbackCachedPinChoice != 0);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Verify PIN. bUseCachedPIN: %d", bUseCachedPIN);
  // Retry is allowed, so a wrong PIN leads to another round until the PIN is accepted, the user
  // cancels or the token locks. With dwSilent set, the first wrong PIN ends the call and no PIN
  // dialog is shown.
  const HRESULT hResult = pContext->pDevice->VerifyDeviceIdentity(
      1, TRUE, bUseCachedPIN, TRUE, pContext->dwDefaultPinPolicy != 0, pContext->dwSilent != 0);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"VerifyDeviceIdentity return %#x", static_cast<unsigned>(hResult));
  return hResult;
}
