// Operations with the caller's callback; wireless authentication.
#include <zimo/CDeviceOperator.h>

#include "OperatorTrace.h"

HRESULT CDeviceOperator::VerifyPIN(BYTE byPinType, const char* pszPin, BYTE nPinLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  (void)byPinType;
  (void)pszPin;
  (void)nPinLen;
  (void)CSPOperationCB;
  (void)pCSPContext;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen, const char* pszNewPin, BYTE nNewPinLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  (void)byPinType;
  (void)pszOldPin;
  (void)nOldPinLen;
  (void)pszNewPin;
  (void)nNewPinLen;
  (void)CSPOperationCB;
  (void)pCSPContext;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  (void)byResetFlag;
  (void)pbyResetBuf;
  (void)pnResetBufLen;
  (void)CSPOperationCB;
  (void)pCSPContext;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::CreateContainer(const char* pszContainerName, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  (void)pszContainerName;
  (void)CSPOperationCB;
  (void)pCSPContext;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::DeleteContainer(const char* pszContainerName, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  (void)pszContainerName;
  (void)CSPOperationCB;
  (void)pCSPContext;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::GenerateKeyPair(const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID, CAsymKeyObject** ppKey, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  (void)pszContainerName;
  (void)byKeySpec;
  (void)byAlgID;
  (void)ppKey;
  (void)CSPOperationCB;
  (void)pCSPContext;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ImportKeyPair(const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID, const void* pKeyBuf, unsigned nKeyLen, const BYTE* pbyEncSymKey, unsigned nEncSymKeyLen, CAsymKeyObject** ppKey, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  (void)pszContainerName;
  (void)byKeySpec;
  (void)byAlgID;
  (void)pKeyBuf;
  (void)nKeyLen;
  (void)pbyEncSymKey;
  (void)nEncSymKeyLen;
  (void)ppKey;
  (void)CSPOperationCB;
  (void)pCSPContext;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ImportCert(const char* pszContainerName, BYTE byKeySpec, const BYTE* pbyCertBuf, unsigned nCertLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  (void)pszContainerName;
  (void)byKeySpec;
  (void)pbyCertBuf;
  (void)nCertLen;
  (void)CSPOperationCB;
  (void)pCSPContext;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ImportEncSessionKey(WORD wKeyID, const BYTE* pbySymKeyBuf, unsigned nSymKeyLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  (void)wKeyID;
  (void)pbySymKeyBuf;
  (void)nSymKeyLen;
  (void)CSPOperationCB;
  (void)pCSPContext;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::WirelessAuth(BYTE byAlgID, const void* pstKey, BYTE* pbySignBuf, unsigned* pnSignLen) {
  (void)byAlgID; (void)pstKey; (void)pbySignBuf; (void)pnSignLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::WirelessIdentifyInit(BYTE byAlgID, const void* pstKey, const BYTE* pbySignBuf,
                                              unsigned nSignLen, BYTE* pbyResponseRandom, unsigned* pnResponseLen) {
  (void)byAlgID; (void)pstKey; (void)pbySignBuf; (void)nSignLen; (void)pbyResponseRandom; (void)pnResponseLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::WirelessIdentify(BYTE byFlag, const BYTE* pbySponsorRandom, unsigned nSponsorLen,
                                          const BYTE* pbyResponseRandom, unsigned nResponseLen,
                                          const BYTE* pbySignBuf, unsigned nSignLen) {
  (void)byFlag; (void)pbySponsorRandom; (void)nSponsorLen; (void)pbyResponseRandom; (void)nResponseLen;
  (void)pbySignBuf; (void)nSignLen;
  return ZI_ERR_NOT_SUPPORTED;
}
