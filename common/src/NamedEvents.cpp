// Named events with explicit DACLs.
#include "UtilityInternal.h"

using namespace zimo::util;


HRESULT CreateNamedEvent(LPCWSTR pwszName, HANDLE* phEvent, ECSPEventSignal eSignal) {
  CUtilTraceScope scope(L"CreateNamedEvent");
  if (pwszName == nullptr || *pwszName == L'\0') {
    return zimo::Fail(UtilFunction(), L"Check parameter", E_INVALIDARG);
  }
  // Everyone may wait (SYNCHRONIZE); signalling (EVENT_MODIFY_STATE) goes to
  // everyone or only to SYSTEM and administrators. No account may change the
  // event's owner or DACL through these entries. The low mandatory label lets
  // sandboxed (low-integrity) processes use it as well.
  const wchar_t* pwszSddl = eSignal == ECSPEventSignal::Everyone
                                ? L"D:P(A;;0x00100002;;;WD)S:(ML;;NW;;;LW)"
                                : L"D:P(A;;0x00100000;;;WD)(A;;0x00100002;;;SY)(A;;0x00100002;;;BA)S:(ML;;NW;;;LW)";
  PSECURITY_DESCRIPTOR pSecurity = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(pwszSddl, SDDL_REVISION_1, &pSecurity, nullptr)) {
    return zimo::Fail(UtilFunction(), L"Build security descriptor", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"Build security descriptor");
  SECURITY_ATTRIBUTES sa{sizeof(sa), pSecurity, FALSE};
  UtilTraceLine(L"Event name: %ls", pwszName);
  // Ask only for what the DACL grants, so that opening an event another
  // account created succeeds as well.
  HANDLE hEvent = CreateEventExW(&sa, pwszName, CREATE_EVENT_MANUAL_RESET, SYNCHRONIZE | EVENT_MODIFY_STATE);
  const DWORD dwError = GetLastError();
  LocalFree(pSecurity);
  if (hEvent == nullptr) {
    return zimo::Fail(UtilFunction(), L"CreateEvent", CSPFoldStatus(dwError));
  }
  zimo::Pass(UtilFunction(), L"CreateEvent");
  if (dwError == ERROR_ALREADY_EXISTS) {
    UtilTraceLine(L"Event exists: opened");
  }
  if (phEvent != nullptr) {
    *phEvent = hEvent;
  } else {
    CloseHandle(hEvent);
  }
  return S_OK;
}
