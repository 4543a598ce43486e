// The provider shell: the library that CryptoAPI loads as the registered
// provider image. On the first CPAcquireContext of a process it loads the
// CSP library from its own folder (its own file name without ".S") and
// from then on hands each of its 25 provider entry points to the CSP's entry
// point of the same name, arguments and last error unchanged. It links
// nothing of the rest of the system and traces through event tracing of its
// own under the system's provider GUID.
#include <windows.h>
#include <evntrace.h>
#include <wmistr.h>
#include <zimo/csp/ProviderTypes.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// ------------------------------------------------------------ tracing

// {5C8F2A58-369A-44F0-9235-C05ECB1DD73E}
constexpr GUID kControlGuid = {0x5C8F2A58, 0x369A, 0x44F0, {0x92, 0x35, 0xC0, 0x5E, 0xCB, 0x1D, 0xD7, 0x3E}};
// {4B74A61A-5444-F400-D029-EFFF4AE1BFD5}
constexpr GUID kMessageGuid = {0x4B74A61A, 0x5444, 0xF400, {0xD0, 0x29, 0xEF, 0xFF, 0x4A, 0xE1, 0xBF, 0xD5}};
constexpr UCHAR kEnableFlag = 0x08;
constexpr USHORT kMessageNumber = 10;
constexpr ULONG kMessageFlags = 0x2B;  // sequence, GUID, time stamp, system information
constexpr size_t kLineChars = 1024;
constexpr size_t kLineCount = 1021;

std::atomic<TRACEHANDLE> g_hLogger{0};
std::atomic<ULONG> g_ulEnableFlags{0};
TRACEHANDLE g_hRegistration = 0;

ULONG WINAPI TraceControl(WMIDPREQUESTCODE code, PVOID, ULONG*, PVOID pBuffer) {
  if (code == WMI_ENABLE_EVENTS) {
    const TRACEHANDLE hLogger = GetTraceLoggerHandle(pBuffer);
    g_ulEnableFlags.store(GetTraceEnableFlags(hLogger));
    g_hLogger.store(hLogger);
  } else if (code == WMI_DISABLE_EVENTS) {
    g_ulEnableFlags.store(0);
    g_hLogger.store(0);
  }
  return ERROR_SUCCESS;
}

void RegisterTracing() {
  TRACE_GUID_REGISTRATION registration = {const_cast<GUID*>(&kMessageGuid), nullptr};
  RegisterTraceGuidsW(TraceControl, nullptr, const_cast<GUID*>(&kControlGuid), 1, &registration, nullptr, nullptr,
                      &g_hRegistration);
}

void UnregisterTracing() {
  if (g_hRegistration != 0) UnregisterTraceGuids(g_hRegistration);
  g_hRegistration = 0;
  g_hLogger.store(0);
  g_ulEnableFlags.store(0);
}

// One line; never changes the thread's last error; nothing is formatted
// while no session listens.
void TracePrintf(const wchar_t* pszFormat, ...) {
  const DWORD dwError = GetLastError();
  const TRACEHANDLE hLogger = g_hLogger.load();
  if (hLogger != 0 && (g_ulEnableFlags.load() & kEnableFlag) != 0) {
    wchar_t szLine[kLineChars] = {};
    va_list args;
    va_start(args, pszFormat);
    _vsnwprintf(szLine, kLineCount, pszFormat, args);
    va_end(args);
    szLine[kLineCount] = L'\0';
    const wchar_t* pszText = szLine[0] != L'\0' ? szLine : L"<NULL>";
    const size_t cb = (std::wcslen(pszText) + 1) * sizeof(wchar_t);
    TraceMessage(hLogger, kMessageFlags, const_cast<GUID*>(&kMessageGuid), kMessageNumber, pszText, cb, nullptr);
  }
  SetLastError(dwError);
}

DWORD Pid() { return GetCurrentProcessId(); }
DWORD Tid() { return GetCurrentThreadId(); }

class CSPTraceHelper {
 public:
  explicit CSPTraceHelper(const wchar_t* pszFunction) : m_pszFunction(pszFunction) {
    TracePrintf(L"[%d:%d:U] Enter (%ws)", Pid(), Tid(), m_pszFunction);
  }
  virtual ~CSPTraceHelper() { TracePrintf(L"[%d:%d:U] Exit (%ws)", Pid(), Tid(), m_pszFunction); }
  CSPTraceHelper(const CSPTraceHelper&) = delete;
  CSPTraceHelper& operator=(const CSPTraceHelper&) = delete;

 private:
  const wchar_t* m_pszFunction;
};

void HostFileName(wchar_t (&szName)[MAX_PATH]) {
  wchar_t szPath[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, szPath, MAX_PATH);
  const wchar_t* pszSlash = std::wcsrchr(szPath, L'\\');
  std::wcsncpy(szName, pszSlash != nullptr ? pszSlash + 1 : szPath, MAX_PATH - 1);
  szName[MAX_PATH - 1] = L'\0';
}

// ------------------------------------------------------------ the CSP

constexpr DWORD kLoadFailed = 0x114;                                         // what CPAcquireContext reports
constexpr DWORD kNotLoaded = 0x80004022;                                     // any other export before the load
constexpr HRESULT kLoadFailure = static_cast<HRESULT>(0x8011041Du);          // LoadCSPModule's own failure

#define ZIMO_SHELL_ENTRY_NAME(name, params, args) #name,
constexpr const char* kEntryNames[CSP_ENTRY_POINT_COUNT] = {ZIMO_CSP_ENTRY_POINTS(ZIMO_SHELL_ENTRY_NAME)};
#undef ZIMO_SHELL_ENTRY_NAME

enum EEntry {
#define ZIMO_SHELL_ENTRY_INDEX(name, params, args) k##name,
  ZIMO_CSP_ENTRY_POINTS(ZIMO_SHELL_ENTRY_INDEX)
#undef ZIMO_SHELL_ENTRY_INDEX
};

HMODULE g_hShell = nullptr;
std::atomic<FARPROC> g_rgpfnEntries[CSP_ENTRY_POINT_COUNT] = {};
// Published after all 25 entry points: a non-null handle always comes with
// a complete table.
std::atomic<HMODULE> g_hCSP{nullptr};

HRESULT FoldLastError() {
  const DWORD dwError = GetLastError();
  if (dwError == 0) return E_FAIL;
  if (static_cast<LONG>(dwError) < 0) return static_cast<HRESULT>(dwError);
  return static_cast<HRESULT>(0x80070000u | (dwError & 0xFFFFu) | (dwError & 0x20000000u));
}

// The CSP's path from the shell's: the last ".S" of the file name, case
// ignored, and everything after it replaced by the extension. Only the file
// name is searched, so a ".S" in a folder name never cuts the path.
bool DeriveCSPPath(wchar_t (&szPath)[MAX_PATH]) {
  wchar_t* pszFile = std::wcsrchr(szPath, L'\\');
  pszFile = pszFile != nullptr ? pszFile + 1 : szPath;
  wchar_t* pszExtension = std::wcsrchr(pszFile, L'.');
  if (pszExtension == nullptr) return false;
  wchar_t* pszMarker = nullptr;
  for (wchar_t* p = pszFile; p[0] != L'\0' && p[1] != L'\0'; ++p) {
    if (p[0] == L'.' && (p[1] == L'S' || p[1] == L's') && p < pszExtension) pszMarker = p;
  }
  if (pszMarker == nullptr) return false;
  std::memmove(pszMarker, pszExtension, (std::wcslen(pszExtension) + 1) * sizeof(wchar_t));
  return true;
}

// Loads the library with the shell's own activation context (its manifest)
// active, so that the manifest's dependencies apply to it as well.
HMODULE LoadWithShellContext(const wchar_t* pszPath) {
  ACTCTXW context{};
  context.cbSize = sizeof(context);
  context.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
  context.hModule = g_hShell;
  context.lpResourceName = MAKEINTRESOURCEW(2);
  HANDLE hContext = CreateActCtxW(&context);
  ULONG_PTR uCookie = 0;
  const bool bActive = hContext != INVALID_HANDLE_VALUE && ActivateActCtx(hContext, &uCookie);
  HMODULE hModule = LoadLibraryW(pszPath);
  const DWORD dwError = GetLastError();
  if (bActive) DeactivateActCtx(0, uCookie);
  if (hContext != INVALID_HANDLE_VALUE) ReleaseActCtx(hContext);
  SetLastError(dwError);
  return hModule;
}

HRESULT LoadCSPModule() {
  static constexpr wchar_t kFn[] = L"LoadCSPModule";
  CSPTraceHelper scope(kFn);
  if (g_hCSP.load(std::memory_order_acquire) != nullptr) return S_OK;
  TracePrintf(L"[%d:%d:U] [%ws] Loading CSP dll", Pid(), Tid(), kFn);

  wchar_t szPath[MAX_PATH] = {};
  const DWORD cch = GetModuleFileNameW(g_hShell, szPath, MAX_PATH);
  if (cch == 0 || cch >= MAX_PATH || !DeriveCSPPath(szPath)) {
    TracePrintf(L"[%d:%d:U] [%ws] <%ws> FAILURE (0x%08x)", Pid(), Tid(), kFn, L"Derive CSP path",
                static_cast<unsigned>(kLoadFailure));
    return kLoadFailure;
  }
  TracePrintf(L"[%d:%d:U] [%ws] Find dll file path %ws", Pid(), Tid(), kFn, szPath);

  HMODULE hModule = LoadWithShellContext(szPath);
  if (hModule == nullptr) {
    TracePrintf(L"[%d:%d:U] [%ws] <%ws> FAILURE (0x%08x)", Pid(), Tid(), kFn, L"LoadLibraryW",
                static_cast<unsigned>(kLoadFailure));
    return kLoadFailure;
  }
  TracePrintf(L"[%d:%d:U] [%ws] <%ws> SUCCESS", Pid(), Tid(), kFn, L"LoadLibraryW");

  FARPROC rgpfn[CSP_ENTRY_POINT_COUNT] = {};
  for (int i = 0; i < CSP_ENTRY_POINT_COUNT; ++i) {
    rgpfn[i] = GetProcAddress(hModule, kEntryNames[i]);
    wchar_t szName[32] = {};
    for (int j = 0; kEntryNames[i][j] != '\0' && j < 31; ++j) szName[j] = static_cast<wchar_t>(kEntryNames[i][j]);
    if (rgpfn[i] == nullptr) {
      const HRESULT hResult = FoldLastError();
      TracePrintf(L"[%d:%d:U] [%ws] <%ws> FAILURE (0x%08x)", Pid(), Tid(), kFn, szName,
                  static_cast<unsigned>(hResult));
      FreeLibrary(hModule);
      return hResult;
    }
    TracePrintf(L"[%d:%d:U] [%ws] <%ws> SUCCESS", Pid(), Tid(), kFn, szName);
  }
  // Two threads may both get here; each holds its own reference and both
  // store the same pointers. The one whose handle is not published gives
  // its reference back.
  for (int i = 0; i < CSP_ENTRY_POINT_COUNT; ++i) {
    g_rgpfnEntries[i].store(rgpfn[i], std::memory_order_relaxed);
  }
  HMODULE hExpected = nullptr;
  if (!g_hCSP.compare_exchange_strong(hExpected, hModule, std::memory_order_release, std::memory_order_acquire)) {
    FreeLibrary(hModule);
  }
  TracePrintf(L"[%d:%d:U] [%ws] CSP dll loaded complete", Pid(), Tid(), kFn);
  return S_OK;
}

template <typename Pfn>
Pfn Entry(EEntry eEntry) {
  return reinterpret_cast<Pfn>(g_rgpfnEntries[eEntry].load(std::memory_order_relaxed));
}

}  // namespace

// ------------------------------------------------------------ exports

// Process attach traces and keeps the module handle, nothing more. Like the
// CSP's, it does no COM work: it runs under the loader lock on whichever
// thread of the host loaded the provider, where CoInitialize would fix that
// thread's apartment behind the host's back (and could fail, or deadlock,
// when COM is busy elsewhere). Neither the shell nor the CSP it forwards to
// uses COM, so there is nothing to initialise.
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  static constexpr wchar_t kFn[] = L"DllMain";
  // The loader runs this inside the caller's own calls: advapi32 unloads the
  // provider when an acquisition fails, and the caller must still read why
  // it failed. Nothing done here may change the thread's last error.
  const DWORD dwLastError = GetLastError();
  switch (dwReason) {
    case DLL_PROCESS_ATTACH: {
      RegisterTracing();
      TracePrintf(L"[%d:%d:U] [%ws] WPPTRACE Startup", Pid(), Tid(), kFn);
      wchar_t szHost[MAX_PATH];
      HostFileName(szHost);
      TracePrintf(L"[%d:%d:U] [%ws] PROCESS(%ws) ATTACHED", Pid(), Tid(), kFn, szHost);
      g_hShell = hInstance;
      break;
    }
    case DLL_THREAD_ATTACH:
      TracePrintf(L"[%d:%d:U] [%ws] THREAD ATTACHED", Pid(), Tid(), kFn);
      break;
    case DLL_THREAD_DETACH:
      TracePrintf(L"[%d:%d:U] [%ws] THREAD DETACHED", Pid(), Tid(), kFn);
      break;
    case DLL_PROCESS_DETACH: {
      wchar_t szHost[MAX_PATH];
      HostFileName(szHost);
      TracePrintf(L"[%d:%d:U] [%ws] PROCESS(%ws) DETACHED", Pid(), Tid(), kFn, szHost);
      if (HMODULE hCSP = g_hCSP.exchange(nullptr); hCSP != nullptr) FreeLibrary(hCSP);
      TracePrintf(L"[%d:%d:U] [%ws] WPPTRACE Shutdown", Pid(), Tid(), kFn);
      UnregisterTracing();
      break;
    }
    default:
      break;
  }
  SetLastError(dwLastError);
  return TRUE;
}

// The forwarding frame of every export.
#define ZIMO_SHELL_UNPAREN(...) __VA_ARGS__
#define ZIMO_SHELL_DEFINE_EXPORT(name, params, args)                                       \
  extern "C" BOOL WINAPI name params {                                                     \
    TracePrintf(L"[%d:%d:U] Enter (%ws)", Pid(), Tid(), L## #name);                        \
    BOOL bResult = FALSE;                                                                  \
    bool bLoadFailed = false;                                                              \
    if (k##name == kCPAcquireContext && g_hCSP.load(std::memory_order_acquire) == nullptr) { \
      if (LoadCSPModule() != S_OK) {                                                       \
        bLoadFailed = true;                                                                \
        SetLastError(kLoadFailed);                                                         \
      }                                                                                    \
    }                                                                                      \
    if (!bLoadFailed) {                                                                    \
      if (g_hCSP.load(std::memory_order_acquire) == nullptr) {                             \
        SetLastError(kNotLoaded);                                                          \
      } else {                                                                             \
        bResult = Entry<PFN_##name>(k##name)(ZIMO_SHELL_UNPAREN args);                      \
      }                                                                                    \
    }                                                                                      \
    TracePrintf(L"[%d:%d:U] Exit (%ws)", Pid(), Tid(), L## #name);                         \
    return bResult;                                                                        \
  }
ZIMO_CSP_ENTRY_POINTS(ZIMO_SHELL_DEFINE_EXPORT)
