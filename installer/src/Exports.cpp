// The plug-in's exports as the installer host calls them, and its entry
// point.
#include <zimo/CSPTrace.h>
#include <zimo/installer/HostStack.h>
#include <zimo/installer/InstallFlow.h>

#include <windows.h>

#include <wincrypt.h>

#include <cwchar>
#include <span>

using namespace zimo::installer;

namespace {

HMODULE g_hModule = nullptr;

constexpr HRESULT kCheckFailed = E_FAIL;
constexpr size_t kProviderNameChars = MAX_PATH;

// What every export does around its work: trace scope, and the thread's
// last error as the host had it.
class CExportFrame {
 public:
  explicit CExportFrame(const wchar_t* pszFunction) : m_dwError(GetLastError()), m_scope(pszFunction) {}
  ~CExportFrame() { SetLastError(m_dwError); }
  CExportFrame(const CExportFrame&) = delete;
  CExportFrame& operator=(const CExportFrame&) = delete;

 private:
  DWORD m_dwError;
  CSPTraceHelper m_scope;
};

// Pops into each field in turn; the first refusal is kept, and the rest of
// the arguments are still taken so that the stack is left as the host
// expects.
HRESULT PopAll(CHostCall* pCall, std::initializer_list<std::span<WCHAR>> fields) {
  HRESULT hFirst = S_OK;
  for (std::span<WCHAR> field : fields) {
    const HRESULT hResult = pCall->Pop(field);
    if (FAILED(hResult) && SUCCEEDED(hFirst)) hFirst = hResult;
  }
  return hFirst;
}

void TraceArguments(const wchar_t* pszFunction, const SFlowArguments& args) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Product ID: %ls", args.wszProductId);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Product name: %ls", args.wszProductName);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"CSP name: %ls", args.wszCspName);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Zimo manager path name: %ls", args.wszManagerPath);
  if (args.bInstall) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Use notify exit: %ls", args.wszUseNotifyExit);
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Run manager: %ls", args.wszRunManager);
  }
}

void RunFlowExport(const wchar_t* pszFunction, bool bInstall, HWND hwndParent, int nStringSize, void* pvStackTop,
                   const SHostExtraParameters* pExtra) {
  CExportFrame frame(pszFunction);
  CHostCall call(nStringSize, pvStackTop);
  SFlowArguments args;
  args.bInstall = bInstall;
  HRESULT hResult =
      bInstall ? PopAll(&call, {std::span(args.wszProductId), std::span(args.wszProductName),
                                std::span(args.wszCspName).first(kInstallCspNameChars), std::span(args.wszManagerPath),
                                std::span(args.wszUseNotifyExit), std::span(args.wszRunManager)})
               : PopAll(&call, {std::span(args.wszProductId), std::span(args.wszProductName),
                                std::span(args.wszCspName), std::span(args.wszManagerPath)});
  TraceArguments(pszFunction, args);
  const bool bSilent = HostRunsSilently(pExtra);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"Silent: %d", bSilent ? 1 : 0);
  if (call.MemoryRanOut()) {
    hResult = zimo::Fail(pszFunction, L"Allocate answer", E_OUTOFMEMORY);
  } else if (FAILED(hResult) || FAILED(hResult = CheckFlowArguments(args))) {
    zimo::Fail(pszFunction, L"Check arguments", hResult);
    // The staged files of a refused call go as those of a failed one do.
    CleanupRefusedCall(args);
  } else {
    hResult = RunFlow(g_hModule, hwndParent, args, bSilent);
  }
  call.AnswerDecimal(hResult);
}

void ReadVersion(const wchar_t* pszFunction, OSVERSIONINFOEXW* pVersion) {
  *pVersion = OSVERSIONINFOEXW{};
  pVersion->dwOSVersionInfoSize = sizeof(*pVersion);
  // A failed query leaves zeros, which every check reads as an old system.
  GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(pVersion));
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"OS version: %d.%d.%d, Service pack: %d.%d",
                 static_cast<int>(pVersion->dwMajorVersion), static_cast<int>(pVersion->dwMinorVersion),
                 static_cast<int>(pVersion->dwBuildNumber), pVersion->wServicePackMajor, pVersion->wServicePackMinor);
}

}  // namespace

extern "C" {

void __cdecl Install(HWND hwndParent, int nStringSize, LPWSTR, void* pvStackTop, const SHostExtraParameters* pExtra) {
  RunFlowExport(L"Install", true, hwndParent, nStringSize, pvStackTop, pExtra);
}

void __cdecl Uninstall(HWND hwndParent, int nStringSize, LPWSTR, void* pvStackTop, const SHostExtraParameters* pExtra) {
  RunFlowExport(L"Uninstall", false, hwndParent, nStringSize, pvStackTop, pExtra);
}

void __cdecl VistaSP1Above(HWND, int nStringSize, LPWSTR, void* pvStackTop) {
  static constexpr wchar_t kFn[] = L"VistaSP1Above";
  CExportFrame frame(kFn);
  CHostCall call(nStringSize, pvStackTop);
  OSVERSIONINFOEXW version;
  ReadVersion(kFn, &version);
  const bool bAbove = version.dwMajorVersion > 6 ||
                      (version.dwMajorVersion == 6 && (version.dwMinorVersion > 0 || version.wServicePackMajor > 0));
  call.AnswerDecimal(bAbove ? S_OK : kCheckFailed);
}

void __cdecl XPSP3KB2836198(HWND, int nStringSize, LPWSTR, void* pvStackTop) {
  static constexpr wchar_t kFn[] = L"XPSP3KB2836198";
  CExportFrame frame(kFn);
  CHostCall call(nStringSize, pvStackTop);
  OSVERSIONINFOEXW version;
  ReadVersion(kFn, &version);
  HRESULT hResult = kCheckFailed;
  if (version.dwMajorVersion != 5) {
    hResult = version.dwMajorVersion > 5 ? S_OK : kCheckFailed;
    if (FAILED(hResult))
      zimo::Fail(kFn, L"Check major version", hResult);
    else
      zimo::Pass(kFn, L"Check major version");
  } else {
    const wchar_t* pwszKey = version.dwMinorVersion == 2
                                 ? L"SOFTWARE\\Microsoft\\Updates\\Windows Server 2003\\SP3\\KB2836198"
                                 : L"SOFTWARE\\Microsoft\\Updates\\Windows XP\\SP4\\KB2836198";
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, pwszKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &hKey) == ERROR_SUCCESS) {
      RegCloseKey(hKey);
      hResult = S_OK;
      zimo::Pass(kFn, L"Check KB2836198");
    } else {
      zimo::Fail(kFn, L"Check KB2836198", hResult);
    }
  }
  call.AnswerDecimal(hResult);
}

void __cdecl CheckIsCSPWorking(HWND, int nStringSize, LPWSTR, void* pvStackTop) {
  static constexpr wchar_t kFn[] = L"CheckIsCSPWorking";
  CExportFrame frame(kFn);
  CHostCall call(nStringSize, pvStackTop);
  WCHAR wszProvider[kProviderNameChars] = {};
  const HRESULT hPop = call.Pop(wszProvider);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"CSP name: %ls", wszProvider);
  DWORD dwCode = 0;
  if (FAILED(hPop)) {
    // Too long for any provider name: refused rather than cut to another.
    dwCode = static_cast<DWORD>(hPop);
  } else if (call.MemoryRanOut()) {
    dwCode = static_cast<DWORD>(E_OUTOFMEMORY);
  } else if (wszProvider[0] == L'\0') {
    // The platform would answer for the type's default provider, which is
    // not the one the installer asks about.
    dwCode = static_cast<DWORD>(E_INVALIDARG);
  } else {
    // The default container of the named provider, as an installer has
    // always asked, but silent: an unattended install must never wait on a
    // PIN or device dialog.
    HCRYPTPROV hProv = 0;
    if (CryptAcquireContextW(&hProv, nullptr, wszProvider, PROV_RSA_FULL, CRYPT_SILENT)) {
      CryptReleaseContext(hProv, 0);
    } else {
      dwCode = GetLastError();
      if (dwCode == 0) dwCode = static_cast<DWORD>(E_FAIL);
    }
  }
  WCHAR wszCode[16] = {};
  swprintf(wszCode, 16, L"%X", static_cast<unsigned>(dwCode));
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"RetCode(hex): %ls", wszCode);
  call.Answer(wszCode);
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  switch (dwReason) {
    case DLL_PROCESS_ATTACH:
      g_hModule = hInstance;
      CSPTraceUseMessageGuid(CSP_TRACE_MSG_GUID_INSTALLER);
      ZiTraceRegister();
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"DllMain", L"WPPTRACE Startup");
      break;
    case DLL_PROCESS_DETACH:
      CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, L"DllMain", L"WPPTRACE Shutdown");
      ZiTraceUnregister();
      break;
    default:
      break;
  }
  return TRUE;
}

}  // extern "C"
