// Devices, containers, PINs and keys.
#include <zimo/ZiMiddleware.h>

#include <zimo/CDeviceManager.h>

#include "ApiFrame.h"

// Turns the manager's WORD ids into the int results of the flat API. All three pointers are
// refused here because CDeviceManager::GetDeviceID hands its arguments on without a check of its
// own. On failure neither result is written.
HRESULT GetDeviceID(int enumDrvType, const char* pszDevName, int* pnVID, int* pnPID) {
  CApiFrame frame(L"GetDeviceID");
  ZI_API_CHECK_PTR(frame, pszDevName);
  ZI_API_CHECK_PTR(frame, pnVID);
  ZI_API_CHECK_PTR(frame, pnPID);
  // The manager writes through WORD pointers, so it needs WORD variables of its own; the caller's
  // ints could not be passed without a cast and would then be filled only in part.
  WORD wVID = 0;
  WORD wPID = 0;
  const HRESULT hResult =
      ZiDeviceManager().GetDeviceID(static_cast<DWORD>(enumDrvType), pszDevName, &wVID, &wPID);
  // Both ids are stored together, and only on success, so the caller never sees one new id beside
  // an old one. WORD is unsigned, so product id 0xF00B arrives as 61451 and not as a negative
  // number.
  if (hResult == ZI_ERR_OK) {
    *pnVID = wVID;
    *pnPID = wPID;
  }
  return ZI_API_FINISH(frame, L"GetDeviceID", hResult);
}

// Lists the devices as a multi-string. *pnSize goes both ways: it carries the caller's buffer size
// in and the manager's value out.
HRESULT EnumDevice(int enumDrvType, WORD nPID, char* pszDevNames, unsigned* pnSize) {
  CApiFrame frame(L"EnumDevice");
  // Only the size pointer is required, as it is read next. A null pszDevNames is let through on
  // purpose, since it is how a caller asks for the size alone.
  ZI_API_CHECK(frame, pnSize != nullptr, L"CHECK pCounter", L"!pnSize");
  // The size travels through a DWORD because unsigned* and DWORD* are different pointer types
  // where DWORD is an unsigned long.
  DWORD nSize = *pnSize;
  const HRESULT hResult = ZiDeviceManager().EnumDevice(static_cast<DWORD>(enumDrvType), nPID, pszDevNames, &nSize);
  *pnSize = nSize;
  // *pnSize has been stored by now whatever hResult is, unlike the ids of GetDeviceID, which are
  // stored only on success.
  return ZI_API_FINISH(frame, L"EnumDevice", hResult);
}

// On success the caller owns the operator in *ppDevCtx and gives it back through CloseDevice. On
// failure the variable keeps its old value, so it is best set to null beforehand. dwFlags goes on
// to the operator's Initialize, where bit 0 turns the external authentication off: 1 skips it, 0
// and 2 run it.
HRESULT OpenDevice(int enumDrvType, const char* pszDevName, DWORD dwFlags, IDeviceOperator** ppDevCtx) {
  CApiFrame frame(L"OpenDevice");
  ZI_API_CHECK_PTR(frame, pszDevName);
  ZI_API_CHECK_PTR(frame, ppDevCtx);
  return ZI_API_FINISH(frame, L"OpenDevice",
                       ZiDeviceManager().OpenDevice(static_cast<DWORD>(enumDrvType), pszDevName, dwFlags, ppDevCtx));
}

// Success deletes the operator and sets *ppDevCtx to null; other copies of the pointer are
// dangling from then on. If finalising fails, the operator and the pointer both stay, and the call
// can be repeated.
HRESULT CloseDevice(IDeviceOperator** ppDevCtx) {
  CApiFrame frame(L"CloseDevice");
  // The handle the caller passes is read: a missing pointer is refused
  // rather than followed.
  ZI_API_CHECK_PTR(frame, ppDevCtx);
  // Only the outer pointer has been checked so far. The manager checks the handle itself and
  // answers ZI_ERR_INVALID_PARAMETER when it is missing or of another kind, so closing an already
  // cleared variable again does not delete twice.
  return ZI_API_FINISH(frame, L"CloseDevice", ZiDeviceManager().CloseDevice(ppDevCtx));
}

// *pnSize is not updated, so a size query with a null buffer leaves the caller with the number it
// passed in.
HRESULT EnumContainer(IDeviceOperator* pDevCtx, char* pszContainerNames, unsigned* pnSize) {
  CApiFrame frame(L"EnumContainer");
  return ZI_API_FINISH(frame, L"EnumContainer", ZI_ERR_NOT_SUPPORTED);
}

HRESULT CreateContainer(IDeviceOperator* pDevCtx, const char* pszContainerName) {
  CApiFrame frame(L"CreateContainer");
  return ZI_API_FINISH(frame, L"CreateContainer", ZI_ERR_NOT_SUPPORTED);
}

HRESULT DeleteContainer(IDeviceOperator* pDevCtx, const char* pszContainerName) {
  CApiFrame frame(L"DeleteContainer");
  return ZI_API_FINISH(frame, L"DeleteContainer", ZI_ERR_NOT_SUPPORTED);
}

// CDeviceOperator::ReadContainer has a second parameter, bFromMemoryOnly, that callers of this
// flat form cannot choose.
HRESULT ReadContainer(IDeviceOperator* pDevCtx, ZI_CONTAINER* pContainer) {
  CApiFrame frame(L"ReadContainer");
  return ZI_API_FINISH(frame, L"ReadContainer", ZI_ERR_NOT_SUPPORTED);
}

HRESULT VerifyPIN(IDeviceOperator* pDevCtx, BYTE byPinType, const char* pszPin, BYTE nPinLen) {
  CApiFrame frame(L"VerifyPIN");
  return ZI_API_FINISH(frame, L"VerifyPIN", ZI_ERR_NOT_SUPPORTED);
}

// Each length is a BYTE and is cut down separately, so either PIN can be described with at most
// 255 bytes.
HRESULT ChangePIN(IDeviceOperator* pDevCtx, BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen, const char* pszNewPin, BYTE nNewPinLen) {
  CApiFrame frame(L"ChangePIN");
  return ZI_API_FINISH(frame, L"ChangePIN", ZI_ERR_NOT_SUPPORTED);
}

HRESULT UnlockPIN(IDeviceOperator* pDevCtx, BYTE byUnlockFlag, BYTE* pbyUnlockBuf, unsigned* pnUnlockBufLen) {
  CApiFrame frame(L"UnlockPIN");
  return ZI_API_FINISH(frame, L"UnlockPIN", ZI_ERR_NOT_SUPPORTED);
}

// None of the three status bytes is written, so a zero the caller stored beforehand does not mean
// that no tries are left. The operator's form has a fifth argument, pbyExtraStatus, which this one
// does not offer.
HRESULT GetPINStatus(IDeviceOperator* pDevCtx, BYTE byPinType, BYTE* pnLeftTimes, BYTE* pnSecStatus, BYTE* pnDefault) {
  CApiFrame frame(L"GetPINStatus");
  return ZI_API_FINISH(frame, L"GetPINStatus", ZI_ERR_NOT_SUPPORTED);
}

HRESULT ExternalAuth(IDeviceOperator* pDevCtx) {
  CApiFrame frame(L"ExternalAuth");
  return ZI_API_FINISH(frame, L"ExternalAuth", ZI_ERR_NOT_SUPPORTED);
}

HRESULT SetSessionKey(IDeviceOperator* pDevCtx) {
  CApiFrame frame(L"SetSessionKey");
  return ZI_API_FINISH(frame, L"SetSessionKey", ZI_ERR_NOT_SUPPORTED);
}

HRESULT ResetSecurity(IDeviceOperator* pDevCtx) {
  CApiFrame frame(L"ResetSecurity");
  return ZI_API_FINISH(frame, L"ResetSecurity", ZI_ERR_NOT_SUPPORTED);
}

HRESULT InitTokenUser(IDeviceOperator* pDevCtx, BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen) {
  CApiFrame frame(L"InitTokenUser");
  return ZI_API_FINISH(frame, L"InitTokenUser", ZI_ERR_NOT_SUPPORTED);
}

// nRandLen is a BYTE, so one call can ask for 255 bytes at most. pbyRandomData is not filled here,
// so its content must not be used as random data after this result.
HRESULT GenerateRandom(IDeviceOperator* pDevCtx, BYTE bySource, BYTE nRandLen, BYTE* pbyRandomData) {
  CApiFrame frame(L"GenerateRandom");
  return ZI_API_FINISH(frame, L"GenerateRandom", ZI_ERR_NOT_SUPPORTED);
}

HRESULT GenerateKeyPair(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID, CAsymKeyObject** ppKeyCtx) {
  CApiFrame frame(L"GenerateKeyPair");
  return ZI_API_FINISH(frame, L"GenerateKeyPair", ZI_ERR_NOT_SUPPORTED);
}

HRESULT ImportKeyPair(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID, const void* pKey, unsigned nKeyLen, const BYTE* pbyEncSymKey, unsigned nEncSymKeyLen, CAsymKeyObject** ppKeyCtx) {
  CApiFrame frame(L"ImportKeyPair");
  return ZI_API_FINISH(frame, L"ImportKeyPair", ZI_ERR_NOT_SUPPORTED);
}

HRESULT ExportPublicKey(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID, BYTE* pbyPubKey, unsigned* pnKeySize) {
  CApiFrame frame(L"ExportPublicKey");
  return ZI_API_FINISH(frame, L"ExportPublicKey", ZI_ERR_NOT_SUPPORTED);
}

HRESULT ImportCert(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, const BYTE* pbyCertBuf, unsigned nCertLen) {
  CApiFrame frame(L"ImportCert");
  return ZI_API_FINISH(frame, L"ImportCert", ZI_ERR_NOT_SUPPORTED);
}

HRESULT ExportCert(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE* pbyCertBuf, unsigned* pCertLen) {
  CApiFrame frame(L"ExportCert");
  return ZI_API_FINISH(frame, L"ExportCert", ZI_ERR_NOT_SUPPORTED);
}

// Neither *pbyAlgID nor *ppKeyCtx is set, so the caller has no key object to release afterwards.
HRESULT GetUserKey(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID, CAsymKeyObject** ppKeyCtx) {
  CApiFrame frame(L"GetUserKey");
  return ZI_API_FINISH(frame, L"GetUserKey", ZI_ERR_NOT_SUPPORTED);
}

HRESULT ReleaseKey(CAsymKeyObject** ppKeyCtx) {
  CApiFrame frame(L"ReleaseKey");
  return ZI_API_FINISH(frame, L"ReleaseKey", ZI_ERR_NOT_SUPPORTED);
}

// The first four arguments are untyped, so the compiler checks neither their kind nor their order.
HRESULT SignRawMessage(void* pvArg1, void* pvArg2, void* pvArg3, void* pvArg4, BYTE* pbySignBuf, unsigned* pnSignLen) {
  CApiFrame frame(L"SignRawMessage");
  return ZI_API_FINISH(frame, L"SignRawMessage", ZI_ERR_NOT_SUPPORTED);
}

HRESULT PrikeyDec(CAsymKeyObject* pKeyCtx, const BYTE* pbyInBuf, unsigned nInLen, BYTE* pbyOutBuf, unsigned* pnOutLen) {
  CApiFrame frame(L"PrikeyDec");
  return ZI_API_FINISH(frame, L"PrikeyDec", ZI_ERR_NOT_SUPPORTED);
}

// A result other than ZI_ERR_OK does not by itself mean a wrong signature: here it says that the
// operation is not supported, and pbySignBuf has not been looked at.
HRESULT VerifySignature(CAsymKeyObject* pKeyCtx, CHashObject* pHashHandle, const BYTE* pbySignBuf, unsigned nSignLen) {
  CApiFrame frame(L"VerifySignature");
  return ZI_API_FINISH(frame, L"VerifySignature", ZI_ERR_NOT_SUPPORTED);
}

HRESULT PubkeyEnc(CAsymKeyObject* pKeyCtx, const BYTE* pbyInBuf, unsigned nInLen, BYTE* pbyOutBuf, unsigned* pnOutLen) {
  CApiFrame frame(L"PubkeyEnc");
  return ZI_API_FINISH(frame, L"PubkeyEnc", ZI_ERR_NOT_SUPPORTED);
}

HRESULT SignWithAdminKey(IDeviceOperator* pDevCtx, const BYTE* pbyRawBuf, unsigned nRawLen, BYTE* pbySignBuf, unsigned* pnSignLen) {
  CApiFrame frame(L"SignWithAdminKey");
  return ZI_API_FINISH(frame, L"SignWithAdminKey", ZI_ERR_NOT_SUPPORTED);
}

