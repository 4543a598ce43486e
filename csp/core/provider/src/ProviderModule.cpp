// Process and thread notifications of the provider library and the mode it
// works in.
#include <zimo/csp/ProviderModule.h>

#include <zimo/CSPConfiguration.h>
#include <zimo/CSPDefaultPin.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPDeviceLock.h>
#include <zimo/CSPUtil.h>
#include <zimo/SoftCrypto.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/csp/DelegationClient.h>
#include <zimo/csp/DeviceDetect.h>
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/dialogs/MainDlg.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "ProviderInternal.h"

namespace {
constexpr wchar_t kDllMain[] = L"DllMain";

HINSTANCE g_hModule = nullptr;
ECSPModuleMode g_eMode = ECSPModuleMode::Direct;
// Direct mode: the tokens are loaded at the first provider call (under the
// device lock, which the frame holds).
bool g_bTokensLoaded = false;
// When the device list was last brought up to date, and how often an
// acquisition does it at most (a container that is not found does it at
// once).
ULONGLONG g_ullLastRefresh = 0;
constexpr ULONGLONG kRefreshIntervalMs = 1000;
// Room for the device names of a refresh: a few tokens' paths.
constexpr unsigned kRefreshNamesBuffer = 4096;

// The host executable's file name, for the attach and detach lines.
void HostFileName(wchar_t (&szName)[MAX_PATH]) {
  wchar_t szPath[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, szPath, MAX_PATH);
  const wchar_t* pszSlash = std::wcsrchr(szPath, L'\\');
  std::wcsncpy(szName, pszSlash != nullptr ? pszSlash + 1 : szPath, MAX_PATH - 1);
  szName[MAX_PATH - 1] = L'\0';
}

}  // namespace

ECSPModuleMode CSPModuleMode() { return g_eMode; }
HINSTANCE CSPModuleInstance() { return g_hModule; }

void CSPProcessAttach(HINSTANCE hInstance) {
  ZiTraceRegister();
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kDllMain, L"WPPTRACE Startup");
  wchar_t szHost[MAX_PATH];
  HostFileName(szHost);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kDllMain, L"PROCESS(%ws) ATTACHED", szHost);
  g_hModule = hInstance;

  ResetConfiguration();
  ReadModuleVersion(hInstance, GlobalConfiguration.device.wszModuleVersion);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kDllMain, L"Vemo CSP version: %ws", GlobalConfiguration.device.wszModuleVersion);
  // A PIN or token choice that needs the user is asked in this library's
  // own popup dialog.
  CSPHookBlock hooks{};
  hooks.pfnPopupDialog = &CMainDlg::ShowPopupDialog;
  InitializeConfiguration(&hooks);

  if (GlobalConfiguration.identity.dwDelegated != 0) {
    g_eMode = ECSPModuleMode::Delegated;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kDllMain, L"IN DELEGATED MODE");
    InitializeCryptSponsor(CSP_DELEGATION_SERVER_PORT);
    return;
  }
  wchar_t szPopup[CSP_POPUP_MUTEX_NAME_CHARS];
  FormatPopupMutexName(GetCurrentProcessId(), szPopup);
  HANDLE hPopup = OpenMutexW(SYNCHRONIZE, FALSE, szPopup);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kDllMain, L"hMutex = 0x%x, GetLastError = 0x%x",
                 static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(hPopup)),
                 static_cast<unsigned>(hPopup == nullptr ? GetLastError() : 0));
  if (hPopup != nullptr) {
    CloseHandle(hPopup);
    g_eMode = ECSPModuleMode::PopupDialog;
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kDllMain, L"IN POPUP_DIALOG MODE");
    return;
  }
  g_eMode = ECSPModuleMode::Direct;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kDllMain, L"IN DIRECT MODE");
  // Before anything of the library calls OpenSSL: the detector's threads
  // may be in it (a reload a notice asked for) when the application's
  // exit() runs, and ExitProcess stops them only after that.
  ZiStartCryptoWithoutExitHandler();
}

void CSPThreadAttach() { CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kDllMain, L"THREAD ATTACHED"); }

void CSPThreadDetach() {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kDllMain, L"THREAD DETACHED");
  if (g_eMode == ECSPModuleMode::Delegated) ReleaseThreadSocket();
}

void CSPProcessDetach(bool bProcessEnding) {
  if (bProcessEnding) {
    // The process is ending and its other threads are gone, stopped
    // wherever they were: maybe inside the provider, holding the trace's
    // lock (every traced step takes it) or the device lock. Nothing here
    // takes a lock, or the process never ends: no trace line, no
    // unregistration, no object given back. The registries leave their
    // objects to the system (the C runtime's destructors run next), which
    // closes the tokens' handles; closing one sends the token nothing. The
    // unload's wait of up to 5 s for the device lock would only hold up the
    // end of every process while another process uses a token.
    g_bRegistriesLeftAtExit = true;
    return;
  }
  wchar_t szHost[MAX_PATH];
  HostFileName(szHost);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kDllMain, L"PROCESS(%ws) DETACHED", szHost);
  if (g_eMode == ECSPModuleMode::Delegated) {
    DestroyCryptSponsor();
  } else {
    // The device detector is not stopped here: its stop waits for its
    // threads, which cannot end while this thread holds the loader lock.
    // Nor does it need stopping: each of its threads keeps this library
    // loaded while it runs, so a FreeLibrary reaches this point only once
    // they have ended. The token objects and the contexts are given back
    // only when the lock is free: an unload while another process holds it
    // leaves them. The lock is kept from the bounded wait to the end of the
    // unload: given back between them, another process could take it, and
    // the unload's own wait would then be an unbounded one under the loader
    // lock.
    const CGlobalMutexLock lock(CSP_GLOBAL_MUTEX_PROBE_TIMEOUT);
    if (lock.WaitResult() == WAIT_OBJECT_0) {
      g_ContainerRegistry.Clear();
      CDeviceHandle::UnloadAllDevices();
    }
  }
  ClearDefaultDevicePIN();
  g_bTokensLoaded = false;
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kDllMain, L"WPPTRACE Shutdown");
  ZiTraceUnregister();
}

// The device detector follows the platform's arrival and removal notices;
// a token whose notice has not been served yet (or that the platform never
// announced to this process) is still found here: tokens inserted since are
// loaded and tokens removed are dropped. Only a change costs token commands;
// an unchanged set costs one enumeration of the token interfaces.
void CSPRefreshDeviceList() {
  if (g_eMode != ECSPModuleMode::Direct) return;
  g_ullLastRefresh = GetTickCount64();
  const int nKind = static_cast<int>(GlobalConfiguration.device.dwInterfaceKind);
  const WORD wPid = static_cast<WORD>(GlobalConfiguration.device.dwUsbProductId);
  // Each call of EnumDevice is a whole enumeration, a size query too: the
  // names of an unchanged set fit the first buffer, so a refresh pays one;
  // only a longer list asks again at the size it was told.
  unsigned nSize = kRefreshNamesBuffer;
  std::unique_ptr<char[]> names(new (std::nothrow) char[nSize + 2]{});
  if (!names) return;
  HRESULT hResult = ::EnumDevice(nKind, wPid, names.get(), &nSize);
  if (hResult == ZI_ERR_BUFFER_TOO_SMALL && nSize > kRefreshNamesBuffer) {
    names.reset(new (std::nothrow) char[nSize + 2]{});
    if (!names) return;
    hResult = ::EnumDevice(nKind, wPid, names.get(), &nSize);
  }
  if (FAILED(hResult)) return;
  bool bNew = false;
  DWORD dwListed = 0;
  for (const char* p = names.get(); p < names.get() + nSize && *p != '\0'; p += std::strlen(p) + 1) {
    if (zimo::csp::FindDeviceByName(p) != nullptr) {
      ++dwListed;
    } else {
      bNew = true;
    }
  }
  if (bNew) CDeviceHandle::LoadAllDevices();
  if (dwListed < g_DeviceRegistry.Count()) {
    for (DWORD i = g_DeviceRegistry.Count(); i > 0; --i) {
      LPSTR pszRemoved = nullptr;
      if (FAILED(CDeviceHandle::SearchDeviceToRemove(&pszRemoved)) || pszRemoved == nullptr) break;
      CDeviceHandle::RemoveDevice(pszRemoved);
      delete[] pszRemoved;
    }
  }
}

void CSPBeforeCoreCall(bool bAcquireContext) {
  if (g_eMode != ECSPModuleMode::Direct) return;
  // Started once per process (later calls return at once), never from
  // DllMain: its threads must be able to start. Its failure leaves the
  // provider working on the list it refreshes itself.
  if (bAcquireContext) CDeviceDetect::AddDeviceDetect(g_hModule);
  if (!g_bTokensLoaded) {
    g_bTokensLoaded = true;
    g_ullLastRefresh = GetTickCount64();
    CDeviceHandle::LoadAllDevices();
  } else if (bAcquireContext && GetTickCount64() - g_ullLastRefresh >= kRefreshIntervalMs) {
    CSPRefreshDeviceList();
  }
}
