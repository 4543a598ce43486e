// The button-confirm model's operator.
#include <zimo/CTovuOperator.h>

#include "OperatorTrace.h"

CTovuOperator::CTovuOperator(CTovuContext* pDeviceContext) : CDeviceOperator(pDeviceContext) {
  m_nReadPageSize = 2048;
  ZiTraceNote(L"CTovuOperator", L"Constructor");
}

CTovuOperator::~CTovuOperator() {
  ZiTraceNote(L"CTovuOperator", L"Destructor");
}

HRESULT CTovuOperator::VerifyPIN(BYTE byPinType, const char* pszPinBuf, BYTE nPinLen) {
  return CDeviceOperator::VerifyPIN(byPinType, pszPinBuf, nPinLen);
}

HRESULT CTovuOperator::ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen, const char* pszNewPin,
                                 BYTE nNewPinLen) {
  return CDeviceOperator::ChangePIN(byPinType, pszOldPin, nOldPinLen, pszNewPin, nNewPinLen);
}

HRESULT CTovuOperator::InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen) {
  return CDeviceOperator::InitTokenUser(byResetFlag, pbyResetBuf, pnResetBufLen);
}

HRESULT CTovuOperator::WaitPressButton(void* pCSPContext, void* pCallbackContext) {
  (void)pCSPContext;
  (void)pCallbackContext;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CTovuOperator::CancelPressButton(CDeviceContext* pDeviceContext) {
  (void)pDeviceContext;
  return ZI_ERR_NOT_SUPPORTED;
}
