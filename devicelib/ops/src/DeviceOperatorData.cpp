// Token data, flash, card-OS files and the token log.
#include <zimo/CDeviceOperator.h>

#include "OperatorTrace.h"

HRESULT CDeviceOperator::EraseMF() {
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::EraseCOS() {
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::InitTokenFile() {
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::InitTokenApp() {
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::SetTokenLabel(const char* pszLabel, unsigned nLabelLen) {
  (void)pszLabel;
  (void)nLabelLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::GetTokenLabel(char* pszLabel, unsigned* pnLabelLen) {
  (void)pszLabel;
  (void)pnLabelLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::SetTokenSN(const char* pszSN, unsigned nSNLen) {
  (void)pszSN;
  (void)nSNLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::GetTokenSN(char* pszSN, unsigned* pnSNLen) {
  (void)pszSN;
  (void)pnSNLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::WriteFlash(unsigned nOffset, const BYTE* pbyInBuf, unsigned nInLen) {
  (void)nOffset;
  (void)pbyInBuf;
  (void)nInLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ReadFlash(unsigned nOffset, BYTE* pbyOutBuf, unsigned nOutLen) {
  (void)nOffset;
  (void)pbyOutBuf;
  (void)nOutLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::EraseFlash() {
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::GetCosFileInfo(WORD wFileID, BYTE byInfoType, unsigned nBufSize, BYTE* pbyDataBuf) {
  (void)wFileID;
  (void)byInfoType;
  (void)nBufSize;
  (void)pbyDataBuf;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::CreateCosFile(WORD wFileID, WORD wFileSize) {
  (void)wFileID;
  (void)wFileSize;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::DeleteCosFile(WORD wFileID) {
  (void)wFileID;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::WriteCosFile(WORD wOffset, WORD wFileID, const BYTE* pbyInbuf, unsigned nInLen) {
  (void)wOffset;
  (void)wFileID;
  (void)pbyInbuf;
  (void)nInLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ReadCosFile(WORD wOffset, WORD wFileID, BYTE* pbyOutbuf, unsigned* pnOutLen) {
  (void)wOffset;
  (void)wFileID;
  (void)pbyOutbuf;
  (void)pnOutLen;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::RecordZimoLog(const char* pszOpName) {
  (void)pszOpName;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ExportZimoLog(BYTE* pLogInfo, unsigned* pnLogSize) {
  (void)pLogInfo;
  (void)pnLogSize;
  return ZI_ERR_NOT_SUPPORTED;
}

