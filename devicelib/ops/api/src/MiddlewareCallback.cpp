// Wireless authentication, the button wait and the forms with the caller's callback.
#include <zimo/ZiMiddleware.h>

#include "ApiFrame.h"

// The result is fixed before an argument is looked at, so a null pDevCtx gets the same answer as
// an open token, and both pbySignBuf and *pnSignLen keep what the caller put there.
HRESULT WirelessAuth(IDeviceOperator* pDevCtx, BYTE byAlgID, const void* pstKey, BYTE* pbySignBuf, unsigned* pnSignLen) {
  CApiFrame frame(L"WirelessAuth");
  // The code leaves through the frame instead of a bare return, the same way out that the calls
  // reaching the device manager use. The name given here repeats the one given to the frame, so a
  // rename has to change both.
  return ZI_API_FINISH(frame, L"WirelessAuth", ZI_ERR_NOT_SUPPORTED);
}

// Nothing is written to pbyResponseRandom or *pnResponseLen, so a caller must test the result
// before using either as a response.
HRESULT WirelessIdentifyInit(IDeviceOperator* pDevCtx, BYTE byAlgID, const void* pstKey, const BYTE* pbySignBuf, unsigned nSignLen, BYTE* pbyResponseRandom, unsigned* pnResponseLen) {
  CApiFrame frame(L"WirelessIdentifyInit");
  return ZI_API_FINISH(frame, L"WirelessIdentifyInit", ZI_ERR_NOT_SUPPORTED);
}

HRESULT WirelessIdentify(IDeviceOperator* pDevCtx, BYTE byFlag, const BYTE* pbySponsorRandom, unsigned nSponsorLen, const BYTE* pbyResponseRandom, unsigned nResponseLen, const BYTE* pbySignBuf, unsigned nSignLen) {
  CApiFrame frame(L"WirelessIdentify");
  return ZI_API_FINISH(frame, L"WirelessIdentify", ZI_ERR_NOT_SUPPORTED);
}

// Returns at once without waiting. Unlike the other functions here it is given neither an operator
// nor a key object, only the two context pointers, and it reads neither.
HRESULT WaitPressButton(void* pCSPContext, ZI_CALLBACK_CONTEXT* pMiddlewareConext) {
  CApiFrame frame(L"WaitPressButton");
  return ZI_API_FINISH(frame, L"WaitPressButton", ZI_ERR_NOT_SUPPORTED);
}

HRESULT InitTokenUserEx(IDeviceOperator* pDevCtx, BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(L"InitTokenUserEx");
  return ZI_API_FINISH(frame, L"InitTokenUserEx", ZI_ERR_NOT_SUPPORTED);
}

// nPinLen is a BYTE, so a length above 255 is cut down before the call begins: 256 arrives as 0
// and 260 as 4. CSPOperationCB is not called on this path, so the caller sees no PIN request.
HRESULT VerifyPinEx(IDeviceOperator* pDevCtx, BYTE byPinType, const char* pszPin, BYTE nPinLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(L"VerifyPinEx");
  return ZI_API_FINISH(frame, L"VerifyPinEx", ZI_ERR_NOT_SUPPORTED);
}

HRESULT ChangePinEx(IDeviceOperator* pDevCtx, BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen, const char* pszNewPin, BYTE nNewPinLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(L"ChangePinEx");
  return ZI_API_FINISH(frame, L"ChangePinEx", ZI_ERR_NOT_SUPPORTED);
}

// The flat API tells the callback forms apart by the Ex suffix, while CDeviceOperator overloads
// one name: its CreateContainer exists with and without the callback pair.
HRESULT CreateContainerEx(IDeviceOperator* pDevCtx, const char* pszContainerName, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(L"CreateContainerEx");
  return ZI_API_FINISH(frame, L"CreateContainerEx", ZI_ERR_NOT_SUPPORTED);
}

HRESULT DeleteContainerEx(IDeviceOperator* pDevCtx, const char* pszContainerName, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(L"DeleteContainerEx");
  return ZI_API_FINISH(frame, L"DeleteContainerEx", ZI_ERR_NOT_SUPPORTED);
}

// *ppKeyCtx is not written, so a variable the caller left uninitialised stays that way. Only the
// result tells whether there is a key object to use and release.
HRESULT GenerateKeyPairEx(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID, CAsymKeyObject** ppKeyCtx, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(L"GenerateKeyPairEx");
  return ZI_API_FINISH(frame, L"GenerateKeyPairEx", ZI_ERR_NOT_SUPPORTED);
}

HRESULT ImportKeyPairEx(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID, const void* pKey, unsigned nKeyLen, const BYTE* pbyEncSymKey, unsigned nEncSymKeyLen, CAsymKeyObject** ppKeyCtx, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(L"ImportKeyPairEx");
  return ZI_API_FINISH(frame, L"ImportKeyPairEx", ZI_ERR_NOT_SUPPORTED);
}

HRESULT ImportCertEx(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, const BYTE* pbyCertBuf, unsigned nCertLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(L"ImportCertEx");
  return ZI_API_FINISH(frame, L"ImportCertEx", ZI_ERR_NOT_SUPPORTED);
}

// Works from a key object and a hash object with no operator argument. The two handles have
// distinct pointer types, so swapping them does not compile.
HRESULT SignHashEx(CAsymKeyObject* pKeyCtx, CHashObject* pHashHandle, BYTE* pbySignBuf, unsigned* pnSignLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(L"SignHashEx");
  return ZI_API_FINISH(frame, L"SignHashEx", ZI_ERR_NOT_SUPPORTED);
}

// pnOutLen is left alone, so its value after the call is still the capacity the caller stored, not
// a count of decrypted bytes.
HRESULT PrikeyDecEx(CAsymKeyObject* pKeyCtx, const BYTE* pbyInBuf, unsigned nInLen, BYTE* pbyOutBuf, unsigned* pnOutLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(L"PrikeyDecEx");
  return ZI_API_FINISH(frame, L"PrikeyDecEx", ZI_ERR_NOT_SUPPORTED);
}

