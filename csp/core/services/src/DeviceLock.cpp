// The device lock and the provider's other named objects.
#include <zimo/CSPDeviceLock.h>

#include <zimo/CSPConfiguration.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>

#include <sddl.h>

#include <cwchar>
#include <memory>
#include <new>
#include <utility>

const wchar_t CSP_GLOBAL_MUTEX_GUID[] = L"{4B22BBC4-F739-40eb-9773-4051AB11BD58}";
const wchar_t CSP_POPUP_MUTEX_GUID[] = L"{88BBB646-2EFE-4C07-B41B-595340D31354}";

namespace {

// Everyone may wait for the lock and release it, nothing more: nobody can
// take over the object's owner or DACL. The mandatory label decides which
// integrity levels get even that. Where sandboxed (low-integrity)
// processes delegate (major version 10), they never take the lock: the
// server takes it for them, and a medium label that refuses lower levels
// reading, writing and waiting keeps them from holding every other process
// off the tokens. Before that they run the provider themselves and must
// share the lock, so the label is low.
constexpr wchar_t kGlobalMutexSddl[] = L"D:P(A;;0x00100001;;;WD)S:(ML;;NWNRNX;;;ME)";
constexpr wchar_t kGlobalMutexSddlShared[] = L"D:P(A;;0x00100001;;;WD)S:(ML;;NW;;;LW)";
static_assert(CSP_GLOBAL_MUTEX_ACCESS == 0x00100001);

// The lock's descriptors, each parsed once per process: the lock is opened
// again whenever the configuration names another instance, and a lock taken
// by another object's destructor after the library's objects are gone opens
// its own handle. Freed when the library unloads; such a late lock parses
// them anew. One slot per text: [0] the shared one, [1] major version 10's.
struct SGlobalMutexSecurity {
  PVOID rgpDescriptor[2] = {};
  ~SGlobalMutexSecurity() {
    for (PVOID& pSlot : rgpDescriptor) {
      PVOID p = InterlockedExchangePointer(&pSlot, nullptr);
      if (p != nullptr) LocalFree(p);
    }
  }
};
SGlobalMutexSecurity g_globalMutexSecurity;

// Null when the text cannot be parsed (the last error says why); a failed
// parse is tried again by the next caller.
PSECURITY_DESCRIPTOR GlobalMutexSecurity(DWORD dwMajorVersion) {
  const bool bVersion10 = dwMajorVersion == 10;
  PVOID* ppSlot = &g_globalMutexSecurity.rgpDescriptor[bVersion10 ? 1 : 0];
  PVOID pKnown = InterlockedCompareExchangePointer(ppSlot, nullptr, nullptr);
  if (pKnown != nullptr) return pKnown;
  PSECURITY_DESCRIPTOR pParsed = nullptr;
  const wchar_t* pwszSddl = bVersion10 ? kGlobalMutexSddl : kGlobalMutexSddlShared;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(pwszSddl, SDDL_REVISION_1, &pParsed, nullptr)) {
    return nullptr;
  }
  // Two first callers at once: one descriptor stays, the other is freed.
  pKnown = InterlockedCompareExchangePointer(ppSlot, pParsed, nullptr);
  if (pKnown == nullptr) return pParsed;
  LocalFree(pParsed);
  return pKnown;
}

}  // namespace

void FormatGlobalMutexName(wchar_t* pwszName) {
  swprintf(pwszName, CSP_GLOBAL_MUTEX_NAME_CHARS, L"Global\\MUTEX-%ls-%ls", GlobalConfiguration.identity.wszInstanceId,
           CSP_GLOBAL_MUTEX_GUID);
}

HANDLE CreateGlobalMutexNamed(const wchar_t* pwszName, DWORD dwMajorVersion) {
  static constexpr wchar_t kFn[] = L"OpenGlobalMutexHandle";
  PSECURITY_DESCRIPTOR pSecurity = GlobalMutexSecurity(dwMajorVersion);
  if (pSecurity == nullptr) {
    const DWORD dwError = GetLastError();
    CSPTraceFailure(kFn, L"Build security descriptor", CSPFoldStatus(dwError));
    SetLastError(dwError);
    return nullptr;
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), pSecurity, FALSE};
  // Ask only for what the DACL grants, so that an object another account
  // created opens through the same call.
  HANDLE hMutex = CreateMutexExW(&sa, pwszName, 0, CSP_GLOBAL_MUTEX_ACCESS);
  DWORD dwError = GetLastError();
  if (hMutex != nullptr) {
    return hMutex;
  }
  if (dwError != ERROR_ACCESS_DENIED) {
    CSPTraceFailure(kFn, L"CreateMutex", CSPFoldStatus(dwError));
    SetLastError(dwError);
    return nullptr;
  }
  // A process that may not create in the global namespace can still open the
  // existing lock for waiting.
  hMutex = OpenMutexW(SYNCHRONIZE, FALSE, pwszName);
  if (hMutex == nullptr) {
    dwError = GetLastError();
    CSPTraceFailure(kFn, L"OpenMutex", CSPFoldStatus(dwError));
    SetLastError(dwError);
    return nullptr;
  }
  CSPTraceStep(kFn, L"OpenMutex");
  return hMutex;
}

namespace {

HANDLE OpenGlobalMutexHandleByName(const wchar_t* pwszName) {
  return CreateGlobalMutexNamed(pwszName, GlobalConfiguration.osVersion.dwMajorVersion);
}

}  // namespace

// One open handle of the device lock, with the name it was opened under.
// The process keeps one (g_keptLock.pHandle) for as long as the name stays
// the same: opening and closing the named object around every provider call
// cost two of its four round trips to the object manager, and all the
// object's guarantees (exclusion, abandonment, its DACL) are the object's,
// not the handle's. Each take holds a reference, so a handle the process no
// longer keeps (the configuration was read again and named another
// instance) stays open until its last take has given the lock back.
struct SGlobalMutexHandle {
  HANDLE hMutex = nullptr;
  LONG nRefs = 0;
  wchar_t wszName[CSP_GLOBAL_MUTEX_NAME_CHARS] = {};
};

namespace {

// Plain data, so that it stays usable after the library's objects are gone:
// a lock taken by another object's destructor after g_keptLockCloser
// opens and closes its own handle.
struct SKeptGlobalMutex {
  SRWLOCK lock = SRWLOCK_INIT;
  SGlobalMutexHandle* pHandle = nullptr;
  bool bClosed = false;  // the library is unloading: nothing is kept any more
};
constinit SKeptGlobalMutex g_keptLock;

// Under g_keptLock.lock.
void DropReference(SGlobalMutexHandle* pHandle) {
  if (--pHandle->nRefs == 0) {
    CloseHandle(pHandle->hMutex);
    delete pHandle;
  }
}

SGlobalMutexHandle* TakeGlobalMutexHandle() {
  wchar_t wszName[CSP_GLOBAL_MUTEX_NAME_CHARS] = {};
  FormatGlobalMutexName(wszName);
  AcquireSRWLockExclusive(&g_keptLock.lock);
  SGlobalMutexHandle* pKept = g_keptLock.pHandle;
  if (pKept != nullptr && std::wcscmp(pKept->wszName, wszName) == 0) {
    ++pKept->nRefs;
    ReleaseSRWLockExclusive(&g_keptLock.lock);
    return pKept;
  }
  ReleaseSRWLockExclusive(&g_keptLock.lock);

  // A first take, or the name changed: open outside the SRW lock (a round
  // trip to the object manager), then keep the handle unless another thread
  // kept one of the same name meanwhile.
  auto pFresh = std::unique_ptr<SGlobalMutexHandle>(new (std::nothrow) SGlobalMutexHandle);
  if (pFresh == nullptr) return nullptr;
  std::wmemcpy(pFresh->wszName, wszName, CSP_GLOBAL_MUTEX_NAME_CHARS);
  pFresh->hMutex = OpenGlobalMutexHandleByName(wszName);
  if (pFresh->hMutex == nullptr) return nullptr;
  pFresh->nRefs = 1;  // this take's
  AcquireSRWLockExclusive(&g_keptLock.lock);
  SGlobalMutexHandle* pResult = pFresh.release();
  pKept = g_keptLock.pHandle;
  if (pKept != nullptr && std::wcscmp(pKept->wszName, wszName) == 0) {
    ++pKept->nRefs;
    DropReference(pResult);
    pResult = pKept;
  } else if (!g_keptLock.bClosed) {
    if (pKept != nullptr) DropReference(pKept);
    ++pResult->nRefs;  // the process's
    g_keptLock.pHandle = pResult;
  }
  ReleaseSRWLockExclusive(&g_keptLock.lock);
  return pResult;
}

void GiveBackGlobalMutexHandle(SGlobalMutexHandle* pHandle) {
  AcquireSRWLockExclusive(&g_keptLock.lock);
  DropReference(pHandle);
  ReleaseSRWLockExclusive(&g_keptLock.lock);
}

// Closes the kept handle when the library unloads. A process that is ending
// may have lost a thread inside the few instructions that hold the SRW lock:
// then the handle is left to the system rather than waited for.
struct SKeptGlobalMutexCloser {
  ~SKeptGlobalMutexCloser() {
    if (!TryAcquireSRWLockExclusive(&g_keptLock.lock)) return;
    g_keptLock.bClosed = true;
    if (g_keptLock.pHandle != nullptr) {
      DropReference(std::exchange(g_keptLock.pHandle, nullptr));
    }
    ReleaseSRWLockExclusive(&g_keptLock.lock);
  }
};
SKeptGlobalMutexCloser g_keptLockCloser;

}  // namespace

HANDLE OpenGlobalMutexHandle() {
  wchar_t wszName[CSP_GLOBAL_MUTEX_NAME_CHARS] = {};
  FormatGlobalMutexName(wszName);
  return OpenGlobalMutexHandleByName(wszName);
}

CGlobalMutexLock::CGlobalMutexLock(DWORD dwTimeoutMs) : m_pHandle(TakeGlobalMutexHandle()) {
  if (m_pHandle != nullptr) {
    // An abandoned lock leaves this thread the owner as well; the guarded
    // work goes on in both cases.
    m_dwWait = WaitForSingleObject(m_pHandle->hMutex, dwTimeoutMs);
  }
}

CGlobalMutexLock::~CGlobalMutexLock() {
  if (m_pHandle != nullptr) {
    const DWORD dwError = GetLastError();
    if (IsHeld()) ReleaseMutex(m_pHandle->hMutex);
    GiveBackGlobalMutexHandle(m_pHandle);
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
