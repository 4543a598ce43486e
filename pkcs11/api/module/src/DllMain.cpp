// The module's entry point: tracing for the life of the module, OpenSSL
// started with no exit handler, and no PIN left behind when it goes.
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
      // At process exit (pvReserved set) other threads are gone mid-call;
      // the cache's lock may be held by one of them, so only an unload
      // wipes it.
      if (pvReserved == nullptr) CPinCache::Process().ClearAll();
      ZiTraceUnregister();
      break;
    default:
      break;
  }
  return TRUE;
}
