// The CSP library's exports: DllMain, the 25 provider entry points and the
// dialog entry point.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPTrace.h>
#include <zimo/csp/DelegationClient.h>
#include <zimo/csp/ProviderCore.h>
#include <zimo/csp/ProviderModule.h>
#include <zimo/csp/dialogs/MainDlg.h>

#include <string_view>

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pvReserved) {
  // The loader runs this inside the caller's own calls: advapi32 unloads the
  // provider when an acquisition fails, and the caller must still read why
  // it failed. Nothing done here may change the thread's last error.
  const DWORD dwLastError = GetLastError();
  switch (dwReason) {
    case DLL_PROCESS_ATTACH:
      CSPProcessAttach(hInstance);
      break;
    case DLL_THREAD_ATTACH:
      CSPThreadAttach();
      break;
    case DLL_THREAD_DETACH:
      CSPThreadDetach();
      break;
    case DLL_PROCESS_DETACH:
      CSPProcessDetach(pvReserved != nullptr);
      break;
    default:
      break;
  }
  SetLastError(dwLastError);
  return TRUE;
}

// Each export is the frame around the core operation of the same name.
#define ZIMO_CSP_UNPAREN(...) __VA_ARGS__
#define ZIMO_CSP_DEFINE_EXPORT(name, params, args)                                                          \
  extern "C" BOOL WINAPI name params {                                                                      \
    return CSPExportFrame(L## #name, std::wstring_view(L## #name) == L"CPAcquireContext", CPCore##name,     \
                          CPCore##name##Request, ZIMO_CSP_UNPAREN args);                                    \
  }
#define CPCoreCPAcquireContext CPCoreAcquireContext
#define CPCoreCPReleaseContext CPCoreReleaseContext
#define CPCoreCPGenKey CPCoreGenKey
#define CPCoreCPDeriveKey CPCoreDeriveKey
#define CPCoreCPDestroyKey CPCoreDestroyKey
#define CPCoreCPSetKeyParam CPCoreSetKeyParam
#define CPCoreCPGetKeyParam CPCoreGetKeyParam
#define CPCoreCPSetProvParam CPCoreSetProvParam
#define CPCoreCPGetProvParam CPCoreGetProvParam
#define CPCoreCPSetHashParam CPCoreSetHashParam
#define CPCoreCPGetHashParam CPCoreGetHashParam
#define CPCoreCPExportKey CPCoreExportKey
#define CPCoreCPImportKey CPCoreImportKey
#define CPCoreCPEncrypt CPCoreEncrypt
#define CPCoreCPDecrypt CPCoreDecrypt
#define CPCoreCPCreateHash CPCoreCreateHash
#define CPCoreCPHashData CPCoreHashData
#define CPCoreCPHashSessionKey CPCoreHashSessionKey
#define CPCoreCPSignHash CPCoreSignHash
#define CPCoreCPDestroyHash CPCoreDestroyHash
#define CPCoreCPVerifySignature CPCoreVerifySignature
#define CPCoreCPGenRandom CPCoreGenRandom
#define CPCoreCPGetUserKey CPCoreGetUserKey
#define CPCoreCPDuplicateHash CPCoreDuplicateHash
#define CPCoreCPDuplicateKey CPCoreDuplicateKey
ZIMO_CSP_ENTRY_POINTS(ZIMO_CSP_DEFINE_EXPORT)

// Shows a PIN-entry (0) or device-choice (1) dialog for another process of
// the system; the block belongs to the caller. No lock, any mode.
extern "C" DWORD WINAPI DialogImpl(DWORD dwDialogIndex, PopupDialogContext* pContext) {
  static constexpr wchar_t kFn[] = L"DialogImpl";
  DWORD dwError = GetLastError();
  TracePrintf(CSP_TRACE_LEVEL_INFO, L"[%d:%d:U] >>> %ws", CSPTraceProcessId(), CSPTraceThreadId(), kFn);
  SetLastError(dwError);
  const DWORD dwResult = CSPDialogEntry(dwDialogIndex, pContext);
  dwError = GetLastError();
  TracePrintf(CSP_TRACE_LEVEL_INFO, L"[%d:%d:U] <<< %ws", CSPTraceProcessId(), CSPTraceThreadId(), kFn);
  SetLastError(dwError);
  return dwResult;
}
