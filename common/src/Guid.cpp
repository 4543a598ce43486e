// GUID strings.
#include "UtilityInternal.h"

using namespace zimo::util;


// Writes a newly created GUID as text to the caller's buffer, which must have room for
// CSP_GUID_STRING_CHARS wide characters including the terminator; the size is taken on trust, only
// a null pointer is refused.
HRESULT CreateGUIDString(LPWSTR pwszGUID) {
  CUtilTraceScope scope(L"CreateGUIDString");
  if (pwszGUID == nullptr) {
    return zimo::Fail(UtilFunction(), L"Check parameter", E_INVALIDARG);
  }
  GUID guid{};
  const HRESULT hr = CoCreateGuid(&guid);
  if (FAILED(hr)) {
    return zimo::Fail(UtilFunction(), L"Create GUID", hr);
  }
  zimo::Pass(UtilFunction(), L"Create GUID");
  if (StringFromGUID2(guid, pwszGUID, static_cast<int>(CSP_GUID_STRING_CHARS)) == 0) {
    return zimo::Fail(UtilFunction(), L"StringFromGUID2", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"StringFromGUID2");
  return S_OK;
}
