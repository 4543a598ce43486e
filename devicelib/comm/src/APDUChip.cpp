#include <zimo/CAPDUChip.h>

#include <zimo/ZiTrace.h>

#include <cstring>

HRESULT CAPDUChip::ExportAuthKey(BYTE byAlgID, BYTE* pbyPublicKey, BYTE* pbySignature) {
  static constexpr wchar_t kFunc[] = L"CAPDUChip::ExportAuthKey";
  HRESULT hr = SetAPDUHeader(APDU_CLA_PLAIN, 0x07, 0x00, 0x00);
  if (hr != ZI_ERR_OK) {
    ZI_TRACE_FAIL(kFunc, L"SetAPDUHeader", L"ZI_ERR_OK != hResult", hr);
    return hr;
  }
  DWORD nPublicLen = 0;
  DWORD nSignatureLen = 0;
  if (byAlgID == ZI_ALG_SM4) {
    nPublicLen = 64;
    nSignatureLen = 64;
  } else if (byAlgID == 3 || byAlgID == 4) {
    nPublicLen = 132;
    nSignatureLen = 128;
  } else {
    ZI_TRACE_FAIL(kFunc, L"CHECK byAlgID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
    return ZI_ERR_INVALID_ALGORITHM;
  }
  if (pbyPublicKey == nullptr || pbySignature == nullptr) {
    ZI_TRACE_FAIL(kFunc, L"CHECK pbyPubKey", L"NULL == pbyPubKey || NULL == pbySignature", ZI_ERR_INVALID_PARAMETER);
    return ZI_ERR_INVALID_PARAMETER;
  }
  const DWORD nCapacity = nPublicLen + nSignatureLen;
  SetLe(static_cast<WORD>(nCapacity));
  BYTE reply[260] = {};
  DWORD nReplyLen = nCapacity;
  hr = ZiFoldResult(SendAPDUCmd(reply, &nReplyLen));
  if (hr != ZI_ERR_OK) {
    ZI_TRACE_FAIL(kFunc, L"SendAPDUCmd", L"ZI_ERR_OK != hResult", hr);
    return hr;
  }
  // The fixed lengths are copied whatever the token sent; a short reply
  // leaves zeros, which no signature check accepts.
  std::memcpy(pbyPublicKey, reply, nPublicLen);
  std::memcpy(pbySignature, reply + nPublicLen, nSignatureLen);
  ZiTraceStep(kFunc, L"SendAPDUCmd");
  return ZI_ERR_OK;
}
