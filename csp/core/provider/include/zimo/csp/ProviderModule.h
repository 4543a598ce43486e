// The provider library's life in a process: the mode it decides at process
// attach, the frame around each of its 25 provider entry points, and what
// process detach gives back.
//
// Modes: direct (the core runs here against the tokens this process loads),
// popup-dialog (the library was loaded by a process of the system only to
// show a delegated dialog; it loads no token) and delegated (the process may
// not create objects in the global namespace; every call would go to the
// delegation server). The mode is decided once per load and never changes.
//
// Process attach only decides the mode: it runs under the loader lock, so it
// neither waits on the device lock nor initialises COM. Direct mode loads the
// inserted tokens at the first provider call, under the device lock.
// Windows only.
#pragma once

#include <windows.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPTrace.h>

enum class ECSPModuleMode : DWORD { Direct = 0, PopupDialog = 1, Delegated = 2 };

// DllMain's four notifications. bProcessEnding: the detach comes with the
// end of the process (DllMain's reserved argument set), not with an unload.
void CSPProcessAttach(HINSTANCE hInstance);
void CSPProcessDetach(bool bProcessEnding);
void CSPThreadAttach();
void CSPThreadDetach();

ECSPModuleMode CSPModuleMode();
HINSTANCE CSPModuleInstance();

// What the frame does under the device lock before the core call: loads the
// tokens once in direct mode, and, for CPAcquireContext, starts the device
// detection of the process.
void CSPBeforeCoreCall(bool bAcquireContext);

// Loads the tokens inserted since the list was last read and drops those
// removed (direct mode only; the caller holds the device lock).
void CSPRefreshDeviceList();

// The frame of each provider export: entry and exit lines that keep the
// thread's last error, the delegated branch (the delegation client's request
// of the same operation), the device lock held for the core call. The result
// and last error are the core's, or the server's.
template <typename Core, typename Request, typename... Args>
BOOL CSPExportFrame(const wchar_t* pszExport, bool bAcquireContext, Core core, Request request, Args... args) {
  {
    const DWORD dwError = GetLastError();
    TracePrintf(CSP_TRACE_LEVEL_INFO, L"[%d:%d:U] >>> %ws", CSPTraceProcessId(), CSPTraceThreadId(), pszExport);
    SetLastError(dwError);
  }
  BOOL bResult = FALSE;
  if (CSPModuleMode() == ECSPModuleMode::Delegated) {
    bResult = request(args...);
  } else {
    CGlobalMutexLock lock;
    CSPBeforeCoreCall(bAcquireContext);
    bResult = core(args...);
  }
  const DWORD dwError = GetLastError();
  TracePrintf(CSP_TRACE_LEVEL_INFO, L"[%d:%d:U] <<< %ws", CSPTraceProcessId(), CSPTraceThreadId(), pszExport);
  SetLastError(dwError);
  return bResult;
}
