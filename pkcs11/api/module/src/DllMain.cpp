// The module's entry point: tracing for the life of the module, OpenSSL
// started with no exit handler, and no PIN or session left behind when it is
// unloaded.
#include "ModuleFrame.h"

#include <zimo/CSPTrace.h>
#include <zimo/SoftCrypto.h>
#include <zimo/pkcs11/PinCache.h>

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID pvReserved) {
  switch (dwReason) {
    case DLL_PROCESS_ATTACH:
      ZiTraceRegister();
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"DllMain", L"WPPTRACE Startup");
      // Before the module's first OpenSSL call: an application's thread may
      // still be in the module when its exit() runs, before ExitProcess.
      ZiStartCryptoWithoutExitHandler();
      break;
    case DLL_PROCESS_DETACH:
      // At process exit (pvReserved set) the other threads ended wherever
      // they were, maybe holding a lock of the module's: the trace's (taken
      // by every traced step), a set's, the PIN cache's. Nothing here may
      // take one, or the process never ends; its end takes the trace
      // registration and the module's state along.
      if (pvReserved != nullptr) break;
      zimo::p11::DropModuleState();
      CPinCache::Process().ClearAll();
      ZiTraceUnregister();
      break;
    default:
      break;
  }
  return TRUE;
}
