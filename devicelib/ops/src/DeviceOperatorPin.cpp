// PIN operations.
#include <zimo/CDeviceOperator.h>

#include "OperatorTrace.h"

HRESULT CDeviceOperator::VerifyPIN(BYTE byPinType, const char* pszPinBuf, BYTE nPinLen) {
  (void)byPinType;
  (void)pszPinBuf;
  (void)nPinLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen, const char* pszNewPin, BYTE nNewPinLen) {
  (void)byPinType;
  (void)pszOldPin;
  (void)nOldPinLen;
  (void)pszNewPin;
  (void)nNewPinLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::UnlockPIN(BYTE byUnlockFlag, BYTE* pbyUnlockBuf, unsigned* pnUnlockBufLen) {
  (void)byUnlockFlag;
  (void)pbyUnlockBuf;
  (void)pnUnlockBufLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::GetPINStatus(BYTE byPinType, BYTE* pnLeftTimes, BYTE* pnSecStatus, BYTE* pnDefault, BYTE* pbyExtraStatus) {
  (void)byPinType;
  (void)pnLeftTimes;
  (void)pnSecStatus;
  (void)pnDefault;
  (void)pbyExtraStatus;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ClearAuthCode() {
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen) {
  (void)byResetFlag;
  (void)pbyResetBuf;
  (void)pnResetBufLen;
  return ZI_ERR_NOT_SUPPORTED;
}

