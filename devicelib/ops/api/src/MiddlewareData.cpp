// Hashing, symmetric keys and token data.
#include <zimo/ZiMiddleware.h>

#include "ApiFrame.h"

// *ppHashHandle stays as the caller set it, so a failed call gives no handle to pass on to the
// update and final calls. CDeviceOperator::HashInit has a different shape: it takes only the
// algorithm and a void** handle, with no flag or container name.
HRESULT HashInit(IDeviceOperator* pDevCtx, BYTE byFlag, const char* pszContainerName, BYTE byHashAlgID, CHashObject** ppHashHandle) {
  CApiFrame frame(L"HashInit");
  return ZI_API_FINISH(frame, L"HashInit", ZI_ERR_NOT_SUPPORTED);
}

HRESULT HashSet(CHashObject* pHashHandle, const BYTE* pbyDigestBuf, unsigned nDigestLen) {
  CApiFrame frame(L"HashSet");
  return ZI_API_FINISH(frame, L"HashSet", ZI_ERR_NOT_SUPPORTED);
}

HRESULT HashUpdate(CHashObject* pHashHandle, const BYTE* pbyDataBuf, unsigned nDataLen) {
  CApiFrame frame(L"HashUpdate");
  return ZI_API_FINISH(frame, L"HashUpdate", ZI_ERR_NOT_SUPPORTED);
}

// *pnDigestLen is not changed and so must not be read as a digest size unless the result is
// ZI_ERR_OK.
HRESULT HashFinal(CHashObject* pHashHandle, BYTE* pbyDigest, unsigned* pnDigestLen) {
  CApiFrame frame(L"HashFinal");
  return ZI_API_FINISH(frame, L"HashFinal", ZI_ERR_NOT_SUPPORTED);
}

HRESULT SignHash(CAsymKeyObject* pKeyCtx, CHashObject* pHashHandle, BYTE* pbySignBuf, unsigned* pnSignLen) {
  CApiFrame frame(L"SignHash");
  return ZI_API_FINISH(frame, L"SignHash", ZI_ERR_NOT_SUPPORTED);
}

// Takes the address of the handle, as CloseDevice does, but leaves *ppHashHandle as it was. A null
// result in the caller's variable is therefore no test for success here.
HRESULT ReleaseHash(CHashObject** ppHashHandle) {
  CApiFrame frame(L"ReleaseHash");
  return ZI_API_FINISH(frame, L"ReleaseHash", ZI_ERR_NOT_SUPPORTED);
}

// The byte arguments sit side by side as algorithm, direction and mode, all of type BYTE, so the
// compiler accepts them in a wrong order without complaint.
HRESULT SymKeyInit(IDeviceOperator* pDevCtx, BYTE byAlgID, BYTE byCryptType, BYTE byMode, const BYTE* pbyKey, const BYTE* pbyIV, CSymKeyHandle** ppSymKeyHandle) {
  CApiFrame frame(L"SymKeyInit");
  return ZI_API_FINISH(frame, L"SymKeyInit", ZI_ERR_NOT_SUPPORTED);
}

// No output is produced and *pnOutLen keeps its old value. A loop that advances its output pointer
// by that value has to check the result first.
HRESULT SymKeyUpdate(CSymKeyHandle* pSymKeyHandle, const BYTE* pbyInBuf, unsigned nInLen, BYTE* pbyOutBuf, unsigned* pnOutLen) {
  CApiFrame frame(L"SymKeyUpdate");
  return ZI_API_FINISH(frame, L"SymKeyUpdate", ZI_ERR_NOT_SUPPORTED);
}

HRESULT SymKeyFinal(CSymKeyHandle* pSymKeyHandle, BYTE* pbyOutBuf, unsigned* pnOutLen) {
  CApiFrame frame(L"SymKeyFinal");
  return ZI_API_FINISH(frame, L"SymKeyFinal", ZI_ERR_NOT_SUPPORTED);
}

// Sends nothing to the token: the operator is not touched, so the call changes no state on the
// device.
HRESULT EraseMF(IDeviceOperator* pDevCtx) {
  CApiFrame frame(L"EraseMF");
  return ZI_API_FINISH(frame, L"EraseMF", ZI_ERR_NOT_SUPPORTED);
}

HRESULT EraseCOS(IDeviceOperator* pDevCtx) {
  CApiFrame frame(L"EraseCOS");
  return ZI_API_FINISH(frame, L"EraseCOS", ZI_ERR_NOT_SUPPORTED);
}

HRESULT InitTokenFile(IDeviceOperator* pDevCtx) {
  CApiFrame frame(L"InitTokenFile");
  return ZI_API_FINISH(frame, L"InitTokenFile", ZI_ERR_NOT_SUPPORTED);
}

HRESULT InitTokenConfig(IDeviceOperator* pDevCtx) {
  CApiFrame frame(L"InitTokenConfig");
  return ZI_API_FINISH(frame, L"InitTokenConfig", ZI_ERR_NOT_SUPPORTED);
}

HRESULT GetTokenAppInfo(IDeviceOperator* pDevCtx, char* pszAppName, BYTE* pAppInfo) {
  CApiFrame frame(L"GetTokenAppInfo");
  return ZI_API_FINISH(frame, L"GetTokenAppInfo", ZI_ERR_NOT_SUPPORTED);
}

HRESULT GetDeviceInfo(IDeviceOperator* pDevCtx, BYTE* pDevInfo) {
  CApiFrame frame(L"GetDeviceInfo");
  return ZI_API_FINISH(frame, L"GetDeviceInfo", ZI_ERR_NOT_SUPPORTED);
}

// CDeviceOperator declares no SetTokenName. The members there with the same parameter shapes as
// this pair are SetTokenLabel and GetTokenLabel.
HRESULT SetTokenName(IDeviceOperator* pDevCtx, const char* pszTokenName, unsigned nNameLen) {
  CApiFrame frame(L"SetTokenName");
  return ZI_API_FINISH(frame, L"SetTokenName", ZI_ERR_NOT_SUPPORTED);
}

HRESULT GetTokenName(IDeviceOperator* pDevCtx, char* pszTokenName, unsigned* pnNameLen) {
  CApiFrame frame(L"GetTokenName");
  return ZI_API_FINISH(frame, L"GetTokenName", ZI_ERR_NOT_SUPPORTED);
}

HRESULT SetTokenSN(IDeviceOperator* pDevCtx, const char* pszTokenSN, unsigned nSNLen) {
  CApiFrame frame(L"SetTokenSN");
  return ZI_API_FINISH(frame, L"SetTokenSN", ZI_ERR_NOT_SUPPORTED);
}

HRESULT GetTokenSN(IDeviceOperator* pDevCtx, char* pszTokenSN, unsigned* pnSNLen) {
  CApiFrame frame(L"GetTokenSN");
  return ZI_API_FINISH(frame, L"GetTokenSN", ZI_ERR_NOT_SUPPORTED);
}

// The offset is a WORD here but an unsigned in CDeviceOperator::WriteFlash, so this form can name
// offsets 0 to 65535 only; 65536 would arrive as 0.
HRESULT WriteFlash(IDeviceOperator* pDevCtx, WORD nOffset, const BYTE* pbyInBuf, unsigned nInLen) {
  CApiFrame frame(L"WriteFlash");
  return ZI_API_FINISH(frame, L"WriteFlash", ZI_ERR_NOT_SUPPORTED);
}

// The length is passed by value, unlike ReadCosFile, so this form has no way to report a shorter
// read than was asked for.
HRESULT ReadFlash(IDeviceOperator* pDevCtx, WORD nOffset, BYTE* pbyOutBuf, unsigned nOutLen) {
  CApiFrame frame(L"ReadFlash");
  return ZI_API_FINISH(frame, L"ReadFlash", ZI_ERR_NOT_SUPPORTED);
}

HRESULT EraseFlash(IDeviceOperator* pDevCtx) {
  CApiFrame frame(L"EraseFlash");
  return ZI_API_FINISH(frame, L"EraseFlash", ZI_ERR_NOT_SUPPORTED);
}

HRESULT GetCosFileInfo(IDeviceOperator* pDevCtx, WORD wFileID, BYTE byInfoType, unsigned nInfoLen, BYTE* pbyInfo) {
  CApiFrame frame(L"GetCosFileInfo");
  return ZI_API_FINISH(frame, L"GetCosFileInfo", ZI_ERR_NOT_SUPPORTED);
}

HRESULT CreateCosFile(IDeviceOperator* pDevCtx, WORD wFileID, WORD wFileSize) {
  CApiFrame frame(L"CreateCosFile");
  return ZI_API_FINISH(frame, L"CreateCosFile", ZI_ERR_NOT_SUPPORTED);
}

// The file id comes before the offset here, while CDeviceOperator::WriteCosFile takes the offset
// first. Both are WORD, so arguments forwarded in this order would compile there and swap meaning:
// file 0xA000 at offset 16 would become file 0x0010 at offset 40960.
HRESULT WriteCosFile(IDeviceOperator* pDevCtx, WORD wFileID, WORD wOffset, const BYTE* pbyInBuf, unsigned nInLen) {
  CApiFrame frame(L"WriteCosFile");
  return ZI_API_FINISH(frame, L"WriteCosFile", ZI_ERR_NOT_SUPPORTED);
}

// The same difference in order applies as for WriteCosFile: the operator's ReadCosFile expects the
// offset before the file id. *pnOutLen is left unchanged.
HRESULT ReadCosFile(IDeviceOperator* pDevCtx, WORD wFileID, WORD wOffset, BYTE* pbyOutBuf, unsigned* pnOutLen) {
  CApiFrame frame(L"ReadCosFile");
  return ZI_API_FINISH(frame, L"ReadCosFile", ZI_ERR_NOT_SUPPORTED);
}

HRESULT DeleteCosFile(IDeviceOperator* pDevCtx, WORD wFileID) {
  CApiFrame frame(L"DeleteCosFile");
  return ZI_API_FINISH(frame, L"DeleteCosFile", ZI_ERR_NOT_SUPPORTED);
}

HRESULT GetTovuAppInfo(IDeviceOperator* pDevCtx, char* pszAppName, BYTE* pAppInfo) {
  CApiFrame frame(L"GetTovuAppInfo");
  return ZI_API_FINISH(frame, L"GetTovuAppInfo", ZI_ERR_NOT_SUPPORTED);
}

