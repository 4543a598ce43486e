#include <zimo/CAPDUPin.h>

#include <zimo/ZiTrace.h>

HRESULT CAPDUPin::SetSessionKey(const BYTE* pbyData, DWORD nLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUPin::SetSessionKey";
  HRESULT hr = SetAPDUHeader(APDU_CLA_PLAIN, 0x0A, 0x00, 0x00);
  if (hr == ZI_ERR_OK) {
    hr = SetAPDUData(nLen, pbyData);
    if (hr != ZI_ERR_OK) {
      ZI_TRACE_FAIL(kFunc, L"SetAPDUData", L"ZI_ERR_OK != hResult", hr);
      return hr;
    }
  }
  hr = ZiFoldResult(SendAPDUCmd(nullptr, nullptr));
  if (hr != ZI_ERR_OK) {
    ZI_TRACE_FAIL(kFunc, L"SendAPDUCmd", L"ZI_ERR_OK != hResult", hr);
    return hr;
  }
  ZiTraceStep(kFunc, L"SendAPDUCmd");
  return ZI_ERR_OK;
}

HRESULT CAPDUPin::CheckSessionKey() {
  static constexpr wchar_t kFunc[] = L"CAPDUPin::CheckSessionKey";
  // The PIN status of the administrator PIN, read over the secure channel:
  // any answer proves the token still knows the key.
  SetAPDUHeader(APDU_CLA_SECURE, 0x14, 0x00, 0x00);
  static constexpr BYTE kPrefix[2] = {0x00, 0x00};
  HRESULT hr = SetAPDUData(2, kPrefix);
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  SetLe(4);
  BYTE status[4] = {};
  DWORD nLen = sizeof(status);
  hr = ZiFoldResult(SendAPDUCmd(status, &nLen));
  if (hr != ZI_ERR_OK) {
    ZI_TRACE_FAIL(kFunc, L"SendAPDUCmd", L"ZI_ERR_OK != hResult", hr);
  }
  return hr;
}
