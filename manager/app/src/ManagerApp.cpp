// The manager's start-up and shutdown.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/SoftCrypto.h>
#include <zimo/csp/DeviceInterface.h>
#include <zimo/manager/app/MainDlg.h>
#include <zimo/manager/app/ManagerApp.h>
#include <zimo/manager/app/ManagerEvents.h>
#include <zimo/manager/devices/ManagerDevices.h>
#include <zimo/manager/server/CryptProvListener.h>

#include <commctrl.h>
#include <objbase.h>
#include <objidl.h>
#include <gdiplus.h>

namespace {

constexpr wchar_t kFn[] = L"wWinMain";

// Ends the process with tokens still loaded (or a worker still inside a
// device operation): nothing of the process may be torn down, since closing
// a token waits for the device lock another process holds. The
// registrations stay for the next start's purge.
[[noreturn]] void EndLeavingTokens(int nExitCode) {
  ZiTraceUnregister();
  CoUninitialize();
  ExitProcess(static_cast<UINT>(nExitCode));
}

}  // namespace

int RunManagerProcess(HINSTANCE hInstance) {
  CoInitialize(nullptr);
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  ZiTraceRegister();
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"WPPTRACE Startup");
  // Before anything calls OpenSSL: a task or server thread that outlived
  // its bounded stop may still be in it when this returns and the C
  // library's exit() runs the process's exit handlers.
  ZiStartCryptoWithoutExitHandler();

  ResetConfiguration();
  ReadModuleVersion(hInstance, GlobalConfiguration.device.wszModuleVersion);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Vemo manager version: %ws", GlobalConfiguration.device.wszModuleVersion);
  // The manager's own values: every dialog a token needs goes through the
  // CSP library (the delegated road), and the SM2 marker is read once.
  InitializeConfiguration(nullptr, &IsSM2BrowserFilePresent);
  GlobalConfiguration.identity.dwDelegated = 1;

  int nExitCode = 0;
  bool bServer = false;
  bool bTokensLeft = false;
  // The exit event exists before the instance event: whoever finds this
  // manager running (the installer, by the instance event) can also ask it
  // to quit while it is still starting, and the request stands in the event
  // until the assistant thread waits for it.
  HANDLE hExitEvent = CreateExitEvent();
  HANDLE hOwnExitEvent = CreateOwnExitEvent();
  HANDLE hInstanceEvent = CheckExistedInstance();
  if (hInstanceEvent != nullptr) {
    Gdiplus::GdiplusStartupInput gdiplusInput;
    ULONG_PTR uGdiplus = 0;
    Gdiplus::GdiplusStartup(&uGdiplus, &gdiplusInput, nullptr);
    if (GlobalConfiguration.osVersion.dwMajorVersion == 10) {
      bServer = true;
      const HRESULT hr = CreateCryptProvListener(CSP_DELEGATION_SERVER_PORT);
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"CreateCryptProvListener return: 0x%08x", static_cast<unsigned>(hr));
    }
    CManagerDevices::LoadAllDevices(TRUE);
    {
      zimo::manager::CMainDlg dlg(hInstance, hInstanceEvent, hExitEvent, hOwnExitEvent);
      nExitCode = dlg.Run();
      // A worker still inside a device operation is waiting for the device
      // lock of another process, which may never come: its server and its
      // tokens wait for the same lock, so the process ends here as when
      // the tokens cannot be unloaded.
      if (!dlg.WorkerEnded(MGR_EXIT_LOCK_WAIT_MS)) {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, kFn, L"Working thread inside a device operation: ending");
        EndLeavingTokens(nExitCode);
      }
    }
    // No request may reach a token object being deleted: the server stops
    // (its worker finishes the request it runs) before the unload.
    if (bServer) {
      DestroyCryptProvListener();
      bServer = false;
    }
    {
      // Bounded: the unload at exit must neither hang behind another
      // process nor run between a probe and a lock taken without limit.
      const CGlobalMutexLock lock(MGR_EXIT_LOCK_WAIT_MS);
      if (lock.IsHeld()) {
        CManagerDevices::UnloadAllDevices(TRUE);
      } else {
        CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, kFn, L"Device lock busy: tokens left loaded");
        bTokensLeft = true;
      }
    }
    Gdiplus::GdiplusShutdown(uGdiplus);
  }
  if (bServer) DestroyCryptProvListener();
  for (HANDLE h : {hInstanceEvent, hExitEvent, hOwnExitEvent}) {
    if (h != nullptr) CloseHandle(h);
  }
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"WPPTRACE Shutdown");
  if (bTokensLeft) EndLeavingTokens(nExitCode);
  ZiTraceUnregister();
  CoUninitialize();
  return nExitCode;
}
