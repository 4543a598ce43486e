// Keys, certificates, token hashing and symmetric keys.
#include <zimo/CDeviceOperator.h>

#include "OperatorTrace.h"

HRESULT CDeviceOperator::GenerateRandom(BYTE bySource, BYTE nRandLen, BYTE* pbyRandomData) {
  (void)bySource;
  (void)nRandLen;
  (void)pbyRandomData;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::GenerateKeyPair(const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID, CAsymKeyObject** ppKeyCtx) {
  (void)pszContainerName;
  (void)byKeySpec;
  (void)byAlgID;
  (void)ppKeyCtx;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ImportEncSessionKey(WORD wKeyID, const BYTE* pbyEncKey, unsigned nEncKeyLen) {
  (void)wKeyID;
  (void)pbyEncKey;
  (void)nEncKeyLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ImportKeyPair(const char* pszContainerName, BYTE byKeyType, BYTE byAlgID, const void* pKeyBuf, unsigned nKeyLen, const BYTE* pbyEncSymKey, unsigned nEncSymKeyLen, CAsymKeyObject** ppKeyCtx) {
  (void)pszContainerName;
  (void)byKeyType;
  (void)byAlgID;
  (void)pKeyBuf;
  (void)nKeyLen;
  (void)pbyEncSymKey;
  (void)nEncSymKeyLen;
  (void)ppKeyCtx;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ExportPublicKey(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID, BYTE* pbyKeyBuf, unsigned* pnKeySize) {
  (void)pszContainerName;
  (void)byKeySpec;
  (void)pbyAlgID;
  (void)pbyKeyBuf;
  (void)pnKeySize;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ImportCert(const char* pszContainerName, BYTE byKeySpec, const BYTE* pbyCertBuf, unsigned nCertLen) {
  (void)pszContainerName;
  (void)byKeySpec;
  (void)pbyCertBuf;
  (void)nCertLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ExportCert(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyCertBuf, unsigned* pnCertLen) {
  (void)pszContainerName;
  (void)byKeySpec;
  (void)pbyCertBuf;
  (void)pnCertLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::NewAsymKey(BYTE byAlgID, WORD wKeyID, CAsymKeyObject** ppKeyCtx) {
  (void)byAlgID;
  (void)wKeyID;
  (void)ppKeyCtx;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::GetUserKey(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID, CAsymKeyObject** ppKeyCtx) {
  (void)pszContainerName;
  (void)byKeySpec;
  (void)pbyAlgID;
  (void)ppKeyCtx;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::GetZValue(const char* pszContainerName, BYTE* pbyZValue) {
  (void)pszContainerName;
  (void)pbyZValue;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::HashInit(BYTE byHashAlgID, void** ppHashHandle) {
  (void)byHashAlgID;
  (void)ppHashHandle;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::HashUpdate(const BYTE* pbyDataBuf, unsigned nDataLen) {
  (void)pbyDataBuf;
  (void)nDataLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::HashFinal(BYTE* pbyDigestBuf, unsigned* pnDigestLen) {
  (void)pbyDigestBuf;
  (void)pnDigestLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::InitSymKey(BYTE byAlgID, BYTE byCryptType, BYTE byMode, const BYTE* pbyKey, const BYTE* pbyIV, CSymKeyHandle** ppSymKeyHandle) {
  (void)byAlgID;
  (void)byCryptType;
  (void)byMode;
  (void)pbyKey;
  (void)pbyIV;
  (void)ppSymKeyHandle;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::SignWithAdminKey(const BYTE* pbyRawBuf, unsigned nRawLen, BYTE* pbySignBuf, unsigned* pnSignLen) {
  (void)pbyRawBuf;
  (void)nRawLen;
  (void)pbySignBuf;
  (void)pnSignLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::WriteCertFile(WORD wKeyID, const BYTE* pbyCertBuf, unsigned nCertLen) {
  (void)wKeyID;
  (void)pbyCertBuf;
  (void)nCertLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ReadCertFile(WORD wKeyID, BYTE* pbyCertBuf, unsigned* pnCertLen) {
  (void)wKeyID;
  (void)pbyCertBuf;
  (void)pnCertLen;
  return ZI_ERR_NOT_SUPPORTED;
}

