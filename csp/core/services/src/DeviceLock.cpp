// The device lock and the provider's other named objects.
#include <zimo/CSPDeviceLock.h>

#include <zimo/CSPConfiguration.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>

#include <sddl.h>

#include <cwchar>

const wchar_t CSP_GLOBAL_MUTEX_GUID[] = L"{4B22BBC4-F739-40eb-9773-4051AB11BD58}";
const wchar_t CSP_POPUP_MUTEX_GUID[] = L"{88BBB646-2EFE-4C07-B41B-595340D31354}";

namespace {

// Everyone may wait for the lock and release it, nothing more: nobody can
// take over the object's owner or DACL. The low mandatory label keeps it
// usable from sandboxed (low-integrity) processes, which must share it.
constexpr wchar_t kGlobalMutexSddl[] = L"D:P(A;;0x00100001;;;WD)S:(ML;;NW;;;LW)";
static_assert(CSP_GLOBAL_MUTEX_ACCESS == 0x00100001);

// The lock's descriptor, parsed once per process: the lock is opened and
// closed around every provider call, and the parse would otherwise be a
// good part of each cycle. Freed when the library unloads; a lock taken
// by another object's destructor after that parses it anew.
struct SGlobalMutexSecurity {
  PVOID pDescriptor = nullptr;
  ~SGlobalMutexSecurity() {
    PVOID p = InterlockedExchangePointer(&pDescriptor, nullptr);
    if (p != nullptr) LocalFree(p);
  }
};
SGlobalMutexSecurity g_globalMutexSecurity;

// Null when the text cannot be parsed (the last error says why); a failed
// parse is tried again by the next caller.
PSECURITY_DESCRIPTOR GlobalMutexSecurity() {
  PVOID pKnown = InterlockedCompareExchangePointer(&g_globalMutexSecurity.pDescriptor, nullptr, nullptr);
  if (pKnown != nullptr) return pKnown;
  PSECURITY_DESCRIPTOR pParsed = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kGlobalMutexSddl, SDDL_REVISION_1, &pParsed, nullptr)) {
    return nullptr;
  }
  // Two first callers at once: one descriptor stays, the other is freed.
  pKnown = InterlockedCompareExchangePointer(&g_globalMutexSecurity.pDescriptor, pParsed, nullptr);
  if (pKnown == nullptr) return pParsed;
  LocalFree(pParsed);
  return pKnown;
}

}  // namespace

void FormatGlobalMutexName(wchar_t* pwszName) {
  swprintf(pwszName, CSP_GLOBAL_MUTEX_NAME_CHARS, L"Global\\MUTEX-%ls-%ls", GlobalConfiguration.identity.wszInstanceId,
           CSP_GLOBAL_MUTEX_GUID);
}

HANDLE OpenGlobalMutexHandle() {
  static constexpr wchar_t kFn[] = L"OpenGlobalMutexHandle";
  wchar_t wszName[CSP_GLOBAL_MUTEX_NAME_CHARS] = {};
  FormatGlobalMutexName(wszName);

  PSECURITY_DESCRIPTOR pSecurity = GlobalMutexSecurity();
  if (pSecurity == nullptr) {
    CSPTraceFailure(kFn, L"Build security descriptor", CSPFoldLastError());
    return nullptr;
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), pSecurity, FALSE};
  // Ask only for what the DACL grants, so that an object another account
  // created opens through the same call.
  HANDLE hMutex = CreateMutexExW(&sa, wszName, 0, CSP_GLOBAL_MUTEX_ACCESS);
  const DWORD dwError = GetLastError();
  if (hMutex != nullptr) {
    return hMutex;
  }
  if (dwError != ERROR_ACCESS_DENIED) {
    CSPTraceFailure(kFn, L"CreateMutex", CSPFoldStatus(dwError));
    return nullptr;
  }
  // A process that may not create in the global namespace can still open the
  // existing lock for waiting.
  hMutex = OpenMutexW(SYNCHRONIZE, FALSE, wszName);
  if (hMutex == nullptr) {
    CSPTraceFailure(kFn, L"OpenMutex", CSPFoldLastError());
    return nullptr;
  }
  CSPTraceStep(kFn, L"OpenMutex");
  return hMutex;
}

CGlobalMutexLock::CGlobalMutexLock(DWORD dwTimeoutMs) : m_hMutex(OpenGlobalMutexHandle()) {
  if (m_hMutex != nullptr) {
    // An abandoned lock leaves this thread the owner as well; the guarded
    // work goes on in both cases.
    m_dwWait = WaitForSingleObject(m_hMutex, dwTimeoutMs);
  }
}

CGlobalMutexLock::~CGlobalMutexLock() {
  if (m_hMutex != nullptr) {
    const DWORD dwError = GetLastError();
    if (IsHeld()) ReleaseMutex(m_hMutex);
    CloseHandle(m_hMutex);
    SetLastError(dwError);
  }
}

DWORD ProbeGlobalMutex(DWORD dwTimeout) {
  const CGlobalMutexLock lock(dwTimeout);
  return lock.WaitResult();
}

BOOL ProbeGlobalNamespace(DWORD dwProcessId, DWORD dwThreadId) {
  wchar_t wszName[CSP_DELEGATION_PROBE_NAME_CHARS] = {};
  swprintf(wszName, CSP_DELEGATION_PROBE_NAME_CHARS, L"Global\\EVENT-%ls-%04X-%04X",
           GlobalConfiguration.identity.wszInstanceId, dwProcessId, dwThreadId);
  HANDLE hMutex = CreateMutexW(nullptr, FALSE, wszName);
  if (hMutex == nullptr) {
    CSPTraceFailure(L"ProbeGlobalNamespace", L"CreateMutex", CSPFoldLastError());
    return FALSE;
  }
  CloseHandle(hMutex);
  return TRUE;
}

void FormatPopupMutexName(DWORD dwProcessId, wchar_t* pwszName) {
  swprintf(pwszName, CSP_POPUP_MUTEX_NAME_CHARS, L"MUTEX-%ls-%ls-%d", CSP_POPUP_MUTEX_GUID,
           GlobalConfiguration.identity.wszInstanceId, static_cast<int>(dwProcessId));
}

HRESULT CreatePopupMutex(DWORD dwProcessId, HANDLE* phMutex) {
  static constexpr wchar_t kFn[] = L"CreatePopupMutex";
  if (phMutex == nullptr) {
    CSPTraceFailure(kFn, L"Check parameter", E_INVALIDARG);
    return E_INVALIDARG;
  }
  *phMutex = nullptr;
  wchar_t wszName[CSP_POPUP_MUTEX_NAME_CHARS] = {};
  FormatPopupMutexName(dwProcessId, wszName);
  HANDLE hMutex = CreateMutexW(nullptr, FALSE, wszName);
  if (hMutex == nullptr) {
    const HRESULT hResult = CSPFoldLastError();
    CSPTraceFailure(kFn, L"CreateMutex", hResult);
    return hResult;
  }
  CSPTraceStep(kFn, L"CreateMutex");
  *phMutex = hMutex;
  return S_OK;
}

BOOL IsPopupMutexPresent(DWORD dwProcessId) {
  wchar_t wszName[CSP_POPUP_MUTEX_NAME_CHARS] = {};
  FormatPopupMutexName(dwProcessId, wszName);
  HANDLE hMutex = OpenMutexW(SYNCHRONIZE, FALSE, wszName);
  if (hMutex == nullptr) {
    return FALSE;
  }
  CloseHandle(hMutex);
  return TRUE;
}
