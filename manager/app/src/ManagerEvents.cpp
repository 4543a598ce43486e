// The manager's named objects.
#include <zimo/CSPConfiguration.h>
#include <zimo/CSPNotice.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/manager/app/ManagerEvents.h>

#include <aclapi.h>
#include <sddl.h>

#include <cwchar>

using zimo::Fail;

// SYSTEM and administrators: full access; the interactive user: wait and
// set. No lowered integrity label: sandboxed processes reach the manager
// through its window's notices, never through these events.
const wchar_t MGR_EVENT_SDDL[] = L"D:P(A;;0x001F0003;;;SY)(A;;0x001F0003;;;BA)(A;;0x00100002;;;IU)";

// The exit event ends every user's manager: only SYSTEM and the
// administrators (the installer) may set it; the interactive users may wait
// for it and read its owner. Owned by the administrators where the creator
// may name them; an owner could rewrite the DACL.
const wchar_t MGR_EXIT_EVENT_SDDL[] = L"O:BAD:P(A;;0x001F0003;;;SY)(A;;0x001F0003;;;BA)(A;;0x00120000;;;IU)";
const wchar_t MGR_EXIT_EVENT_SDDL_OWN[] = L"D:P(A;;0x001F0003;;;SY)(A;;0x001F0003;;;BA)(A;;0x00120000;;;IU)";

namespace {

// The exit event with one of its descriptors, asking only for what it
// grants the interactive users. *pdwError: the creation's last error.
HANDLE CreateExitEventWith(LPCWSTR pwszSddl, LPCWSTR pwszName, DWORD* pdwError) {
  PSECURITY_DESCRIPTOR pSecurity = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(pwszSddl, SDDL_REVISION_1, &pSecurity, nullptr)) {
    *pdwError = GetLastError();
    return nullptr;
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), pSecurity, FALSE};
  HANDLE hEvent = CreateEventExW(&sa, pwszName, CREATE_EVENT_MANUAL_RESET, SYNCHRONIZE | READ_CONTROL);
  *pdwError = GetLastError();
  LocalFree(pSecurity);
  return hEvent;
}

// An exit event owned by the administrators where this account may name
// them, else by this account (an ordinary user's manager), who may then
// rewrite its DACL. Null with the failure traced.
HANDLE CreateExitEventOwned(const wchar_t* pwszFunction, const wchar_t* pwszStep, LPCWSTR pwszName, DWORD* pdwError) {
  HANDLE hEvent = CreateExitEventWith(MGR_EXIT_EVENT_SDDL, pwszName, pdwError);
  if (hEvent == nullptr && *pdwError == ERROR_INVALID_OWNER) {
    hEvent = CreateExitEventWith(MGR_EXIT_EVENT_SDDL_OWN, pwszName, pdwError);
  }
  if (hEvent == nullptr) Fail(pwszFunction, pwszStep, CSPFoldStatus(*pdwError));
  return hEvent;
}

}  // namespace

BOOL IsAdministrativeOwner(HANDLE hObject) {
  PSID pOwner = nullptr;
  PSECURITY_DESCRIPTOR pSecurity = nullptr;
  if (GetSecurityInfo(hObject, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr, nullptr, nullptr,
                      &pSecurity) != ERROR_SUCCESS) {
    return FALSE;
  }
  const BOOL bAdministrative = pOwner != nullptr && IsValidSid(pOwner) &&
                               (IsWellKnownSid(pOwner, WinBuiltinAdministratorsSid) ||
                                IsWellKnownSid(pOwner, WinLocalSystemSid));
  LocalFree(pSecurity);
  return bAdministrative;
}

HRESULT CreateManagerEvent(LPCWSTR pwszName, BOOL bManualReset, HANDLE* phEvent, DWORD* pdwCreationError) {
  static const wchar_t* const kFn = L"CreateNamedEvent";
  if (pwszName == nullptr || *pwszName == L'\0') return Fail(kFn, L"Check parameter", E_INVALIDARG);
  PSECURITY_DESCRIPTOR pSecurity = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(MGR_EVENT_SDDL, SDDL_REVISION_1, &pSecurity, nullptr)) {
    return Fail(kFn, L"Build security descriptor", CSPFoldLastError());
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), pSecurity, FALSE};
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Event name: %ws", pwszName);
  // Only what the DACL grants the interactive user is asked for, so that an
  // event another account created opens as well.
  HANDLE hEvent = CreateEventExW(&sa, pwszName, bManualReset ? CREATE_EVENT_MANUAL_RESET : 0,
                                 SYNCHRONIZE | EVENT_MODIFY_STATE);
  const DWORD dwError = GetLastError();
  LocalFree(pSecurity);
  if (pdwCreationError != nullptr) *pdwCreationError = dwError;
  if (hEvent == nullptr) {
    const HRESULT hr = Fail(kFn, L"CreateEvent", CSPFoldStatus(dwError));
    SetLastError(dwError);
    return hr;
  }
  zimo::Pass(kFn, L"CreateEvent");
  if (phEvent != nullptr) {
    *phEvent = hEvent;
  } else {
    CloseHandle(hEvent);
  }
  SetLastError(dwError);
  return S_OK;
}

void FormatInstanceEventName(wchar_t (&wszName)[MGR_EVENT_NAME_CHARS]) {
  std::swprintf(wszName, MGR_EVENT_NAME_CHARS, L"EVENT-%ls-%ls", GlobalConfiguration.identity.wszInstanceId,
                MGR_INSTANCE_EVENT_GUID);
}

void FormatExitEventName(wchar_t (&wszName)[MGR_EVENT_NAME_CHARS]) {
  std::swprintf(wszName, MGR_EVENT_NAME_CHARS, L"Global\\EVENT-%ls-%ls", GlobalConfiguration.identity.wszInstanceId,
                MGR_EXIT_EVENT_GUID);
}

void FormatOwnExitEventName(DWORD dwProcessId, wchar_t (&wszName)[MGR_EVENT_NAME_CHARS]) {
  std::swprintf(wszName, MGR_EVENT_NAME_CHARS, L"Global\\EVENT-%ls-%ls-%lu", GlobalConfiguration.identity.wszInstanceId,
                MGR_EXIT_EVENT_GUID, static_cast<unsigned long>(dwProcessId));
}

void FormatManagerClassName(wchar_t (&wszName)[MGR_CLASS_NAME_CHARS]) {
  std::swprintf(wszName, MGR_CLASS_NAME_CHARS, L"%ls.%ls", CSP_NOTICE_MANAGER_CLASS_PREFIX,
                GlobalConfiguration.identity.wszInstanceId);
}

HANDLE CreateExitEvent() {
  static const wchar_t* const kFn = L"CreateExitEvent";
  wchar_t wszName[MGR_EVENT_NAME_CHARS] = {};
  FormatExitEventName(wszName);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Event name: %ws", wszName);
  DWORD dwError = 0;
  HANDLE hEvent = CreateExitEventOwned(kFn, L"CreateNamedEvent (Notify exit event)", wszName, &dwError);
  if (hEvent == nullptr) return nullptr;
  // One found made by an ordinary account is that account's to set (its
  // owner may rewrite the DACL): a request through it is nobody's to make.
  if (dwError == ERROR_ALREADY_EXISTS && !IsAdministrativeOwner(hEvent)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, kFn, L"Exit event not made by an administrator or SYSTEM. Ignored");
    CloseHandle(hEvent);
    return nullptr;
  }
  zimo::Pass(kFn, L"CreateNamedEvent (Notify exit event)");
  return hEvent;
}

HANDLE CreateOwnExitEvent() {
  static const wchar_t* const kFn = L"CreateOwnExitEvent";
  wchar_t wszName[MGR_EVENT_NAME_CHARS] = {};
  FormatOwnExitEventName(GetCurrentProcessId(), wszName);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Event name: %ws", wszName);
  DWORD dwError = 0;
  // Owned by an ordinary user, it lets that user stop this manager only.
  HANDLE hEvent = CreateExitEventOwned(kFn, L"CreateNamedEvent (Own exit event)", wszName, &dwError);
  if (hEvent == nullptr) return nullptr;
  // Named by this process's id, it cannot be anybody else's: one that
  // exists already was made (or is held) by another process.
  if (dwError == ERROR_ALREADY_EXISTS) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_WARNING, kFn, L"Own exit event made by another process. Ignored");
    CloseHandle(hEvent);
    return nullptr;
  }
  zimo::Pass(kFn, L"CreateNamedEvent (Own exit event)");
  return hEvent;
}

HANDLE CheckExistedInstance() {
  static const wchar_t* const kFn = L"CheckExistedInstance";
  CSPTraceHelper scope(kFn);
  wchar_t wszName[MGR_EVENT_NAME_CHARS] = {};
  FormatInstanceEventName(wszName);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"User manager instance: %ws", wszName);
  HANDLE hEvent = nullptr;
  DWORD dwCreation = 0;
  const HRESULT hr = CreateManagerEvent(wszName, FALSE, &hEvent, &dwCreation);
  if (FAILED(hr)) {
    Fail(kFn, L"CreateNamedEvent (Instance)", hr);
    return nullptr;
  }
  if (dwCreation == ERROR_ALREADY_EXISTS) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Vemo manager instance has existed");
    SetEvent(hEvent);
    CloseHandle(hEvent);
    return nullptr;
  }
  return hEvent;
}
