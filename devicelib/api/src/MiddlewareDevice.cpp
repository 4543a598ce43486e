// Devices, containers, PINs and keys.
#include <zimo/CAPDUPin.h>
#include <zimo/CDeviceManager.h>
#include <zimo/CHashObject.h>
#include <zimo/ZiMiddleware.h>

#include "ApiFrame.h"

// Gives callers exported functions to find and open tokens, manage containers, PINs and
// certificates, and use key pairs. Finding, opening and closing go to the device manager;
// OpenDevice yields the device handle the other device functions take, and CloseDevice ends its
// use. Most of the rest check their arguments, lock the token for the length of the call and run
// one operator member. Key objects come from GenerateKeyPair, ImportKeyPair or GetUserKey, serve
// the decrypt, encrypt and verify calls, and are freed by ReleaseKey. HoldDevice and
// ReleaseDeviceHold let a caller keep the token locked across several calls.
ZI_TRACE_SOURCE("MiddlewareDevice.cpp");

// Works from a device name before a device is opened, so there is no handle and no token mutex.
// The caller's two ints are written together on success and left alone on failure.
HRESULT GetDeviceID(int enumDrvType, const char* pszDevName, int* pnVID, int* pnPID) {
  CApiFrame frame(kZiTraceSource, L"GetDeviceID");
  ZI_API_CHECK_PTR(frame, pszDevName);
  ZI_API_CHECK_PTR(frame, pnVID);
  ZI_API_CHECK_PTR(frame, pnPID);
  // The manager writes WORDs while the caller has ints. Passing the caller's pointers with a cast
  // would fill just half of each int; going through these locals widens the values, which are
  // therefore 0 to 65535.
  WORD wVID = 0;
  WORD wPID = 0;
  const HRESULT hResult = ZiDeviceManager().GetDeviceID(static_cast<DWORD>(enumDrvType), pszDevName, &wVID, &wPID);
  if (hResult == ZI_ERR_OK) {
    *pnVID = wVID;
    *pnPID = wPID;
  }
  return ZI_API_FINISH(frame, L"GetDeviceID", hResult);
}

// pnSize is both input and output: it goes in as the caller's size and comes back as whatever the
// manager left in it. A null pszDevNames is passed on.
HRESULT EnumDevice(int enumDrvType, WORD nPID, char* pszDevNames, unsigned* pnSize) {
  CApiFrame frame(kZiTraceSource, L"EnumDevice");
  ZI_API_CHECK(frame, pnSize != nullptr, L"CHECK pCounter", L"!pnSize");
  // The copy is needed because DWORD and unsigned are different types on Windows, so their
  // pointers do not convert. It is written back whatever the result, so a size the manager sets
  // along with an error also reaches the caller.
  DWORD nSize = *pnSize;
  const HRESULT hResult = ZiDeviceManager().EnumDevice(static_cast<DWORD>(enumDrvType), nPID, pszDevNames, &nSize);
  *pnSize = nSize;
  return ZI_API_FINISH(frame, L"EnumDevice", hResult);
}

// The handle stored in ppDevCtx is the pDevCtx of the other functions. It should go back through
// CloseDevice, not through delete, since the device manager is what hands it out.
HRESULT OpenDevice(int enumDrvType, const char* pszDevName, DWORD dwFlags, IDeviceOperator** ppDevCtx) {
  CApiFrame frame(kZiTraceSource, L"OpenDevice");
  ZI_API_CHECK_PTR(frame, pszDevName);
  ZI_API_CHECK_PTR(frame, ppDevCtx);
  return ZI_API_FINISH(frame, L"OpenDevice",
                       ZiDeviceManager().OpenDevice(static_cast<DWORD>(enumDrvType), pszDevName, dwFlags, ppDevCtx));
}

HRESULT CloseDevice(IDeviceOperator** ppDevCtx) {
  CApiFrame frame(kZiTraceSource, L"CloseDevice");
  // The handle the caller passes is read: a missing pointer is refused
  // rather than followed.
  ZI_API_CHECK_PTR(frame, ppDevCtx);
  // The manager gets the pointer to the handle, not the handle, so it can change the caller's
  // variable. Copies the caller made elsewhere are out of its reach.
  return ZI_API_FINISH(frame, L"CloseDevice", ZiDeviceManager().CloseDevice(ppDevCtx));
}

HRESULT CheckDevice(IDeviceOperator* pDevCtx) {
  CApiFrame frame(kZiTraceSource, L"CheckDevice");
  // The token's mutex is not taken: nothing is sent to the token, and a
  // check must not wait behind another program's long operation on it.
  auto* pOperator = ZiHandleAs<CDeviceOperator>(pDevCtx);
  // Each link is followed only if the one before it exists, so a bad handle, a missing context or
  // missing device information ends as a null pTransport. The single check below then covers them
  // together, with the same trace reason for each.
  CDeviceContext* pContext = pOperator != nullptr ? pOperator->GetDeviceContext() : nullptr;
  CDeviceInfo* pInfo = pContext != nullptr ? pContext->GetDeviceHandle() : nullptr;
  IZimoComm* pTransport = pInfo != nullptr ? pInfo->GetHandle() : nullptr;
  ZI_API_CHECK(frame, pTransport != nullptr, L"CHECK_DEV_PCTX", L"pDevCtx == NULL");
  // The answer comes from the transport, past the operator, which is why this function needs no
  // operator lock.
  return ZI_API_FINISH(frame, L"CheckDevice", pTransport->ZImoCheckDevice());
}

// The lock count works out as follows: the frame takes one hold, WaitDevMutex a second, and the
// frame's end returns the first, so one remains. If WaitDevMutex fails, none remains. A successful
// call must be matched by one ReleaseDeviceHold, or other users of the token stay blocked.
HRESULT HoldDevice(IDeviceOperator* pDevCtx) {
  CApiFrame frame(kZiTraceSource, L"HoldDevice");
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  // One hold more, kept past the call; the frame gives back its own.
  return ZI_API_FINISH(frame, L"WaitDevMutex", pOp->GetDeviceContext()->WaitDevMutex());
}

HRESULT ReleaseDeviceHold(IDeviceOperator* pDevCtx) {
  CApiFrame frame(kZiTraceSource, L"ReleaseDeviceHold");
  // The device is not locked the usual way here: the call is there to give back a hold the caller
  // already has, not to take another. It belongs on the thread that called HoldDevice, since the
  // mutex is re-entered by thread.
  auto* pOperator = ZiHandleAs<CDeviceOperator>(pDevCtx);
  CDeviceContext* pContext = pOperator != nullptr ? pOperator->GetDeviceContext() : nullptr;
  ZI_API_CHECK(frame, pContext != nullptr, L"CHECK_DEV_PCTX", L"pDevCtx == NULL");
  return ZI_API_FINISH(frame, L"ReleaseDevMutex", pContext->ReleaseDevMutex());
}

// The names buffer may be null as far as this function goes, but the size pointer may not. Both
// are passed on unchanged, and the operator decides what a null buffer means.
HRESULT EnumContainer(IDeviceOperator* pDevCtx, char* pszContainerNames, unsigned* pnSize) {
  CApiFrame frame(kZiTraceSource, L"EnumContainer");
  ZI_API_CHECK_PTR(frame, pnSize);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"EnumContainer", pOp->EnumContainer(pszContainerNames, pnSize));
}

// The form without a callback: if the token wants something from the user first, the caller sees
// that as the returned code. CreateContainerEx lets the caller act during the operation instead.
HRESULT CreateContainer(IDeviceOperator* pDevCtx, const char* pszContainerName) {
  CApiFrame frame(kZiTraceSource, L"CreateContainer");
  ZI_API_CHECK_PTR(frame, pszContainerName);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"CreateContainer", pOp->CreateContainer(pszContainerName));
}

HRESULT DeleteContainer(IDeviceOperator* pDevCtx, const char* pszContainerName) {
  CApiFrame frame(kZiTraceSource, L"DeleteContainer");
  ZI_API_CHECK_PTR(frame, pszContainerName);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"DeleteContainer", pOp->DeleteContainer(pszContainerName));
}

HRESULT ReadContainer(IDeviceOperator* pDevCtx, ZI_CONTAINER* pContainer) {
  CApiFrame frame(kZiTraceSource, L"ReadContainer");
  ZI_API_CHECK_PTR(frame, pContainer);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  // The second argument is fixed to FALSE and is not offered as a choice to callers of this API.
  return ZI_API_FINISH(frame, L"ReadContainer", pOp->ReadContainer(pContainer, FALSE));
}

HRESULT VerifyPIN(IDeviceOperator* pDevCtx, BYTE byPinType, const char* pszPin, BYTE nPinLen) {
  CApiFrame frame(kZiTraceSource, L"VerifyPIN");
  ZI_API_CHECK_PTR(frame, pszPin);
  // The length is checked before the lock, so a PIN of unacceptable length is turned away without
  // reaching the token.
  ZI_API_CHECK_PIN_LEN(frame, nPinLen);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  // The button-confirm operator's override answers F321 when the token waits
  // for its button; with no callback here, that goes back to the caller.
  return ZI_API_FINISH(frame, L"VerifyPIN", pOp->VerifyPIN(byPinType, pszPin, nPinLen));
}

// Both PINs pass the same pointer and length checks as in VerifyPIN. Whether the old PIN is right
// is answered by the operator's result.
HRESULT ChangePIN(IDeviceOperator* pDevCtx, BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen,
                  const char* pszNewPin, BYTE nNewPinLen) {
  CApiFrame frame(kZiTraceSource, L"ChangePIN");
  ZI_API_CHECK_PTR(frame, pszOldPin);
  ZI_API_CHECK_PIN_LEN(frame, nOldPinLen);
  ZI_API_CHECK_PTR(frame, pszNewPin);
  ZI_API_CHECK_PIN_LEN(frame, nNewPinLen);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"ChangePIN", pOp->ChangePIN(byPinType, pszOldPin, nOldPinLen, pszNewPin, nNewPinLen));
}

// The flag decides how the buffer is judged, so flag, buffer and length are checked in one step.
// kUnlockBufNames supplies the names for this entry, as kResetBufNames does for InitTokenUser.
HRESULT UnlockPIN(IDeviceOperator* pDevCtx, BYTE byUnlockFlag, BYTE* pbyUnlockBuf, unsigned* pnUnlockBufLen) {
  CApiFrame frame(kZiTraceSource, L"UnlockPIN");
  ZI_API_CHECK_ADMIN_BUF(frame, kUnlockBufNames, byUnlockFlag, pbyUnlockBuf, pnUnlockBufLen);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"UnlockPIN", pOp->UnlockPIN(byUnlockFlag, pbyUnlockBuf, pnUnlockBufLen));
}

// The three outputs are required together: a caller interested in just one of them must still pass
// places for the others.
HRESULT GetPINStatus(IDeviceOperator* pDevCtx, BYTE byPinType, BYTE* pnLeftTimes, BYTE* pnSecStatus, BYTE* pnDefault) {
  CApiFrame frame(kZiTraceSource, L"GetPINStatus");
  ZI_API_CHECK_PTR(frame, pnLeftTimes);
  ZI_API_CHECK_PTR(frame, pnSecStatus);
  ZI_API_CHECK_PTR(frame, pnDefault);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  // The operation's fourth output is not offered to callers of this API.
  return ZI_API_FINISH(frame, L"GetPINStatus",
                       pOp->GetPINStatus(byPinType, pnLeftTimes, pnSecStatus, pnDefault, nullptr));
}

HRESULT ExternalAuth(IDeviceOperator* pDevCtx) {
  CApiFrame frame(kZiTraceSource, L"ExternalAuth");
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  // No key given: the operator derives it from the chip serial number.
  return ZI_API_FINISH(frame, L"ExternalAuth", pOp->ExternalAuth(nullptr));
}

HRESULT SetSessionKey(IDeviceOperator* pDevCtx) {
  CApiFrame frame(kZiTraceSource, L"SetSessionKey");
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  // TRUE is fixed here, so callers of this API have no way to ask for the other case.
  return ZI_API_FINISH(frame, L"SetSessionKey", pOp->SetSessionKey(TRUE));
}

HRESULT ResetSecurity(IDeviceOperator* pDevCtx) {
  CApiFrame frame(kZiTraceSource, L"ResetSecurity");
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  // ClearAuthCode does the work, though the step is traced as ResetSecurity; search the operator
  // for the former name.
  return ZI_API_FINISH(frame, L"ResetSecurity", pOp->ClearAuthCode());
}

// Shares its buffer check with InitTokenUserEx, so a change in what a reset flag requires applies
// to both. This form passes no callback.
HRESULT InitTokenUser(IDeviceOperator* pDevCtx, BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen) {
  CApiFrame frame(kZiTraceSource, L"InitTokenUser");
  ZI_API_CHECK_ADMIN_BUF(frame, kResetBufNames, byResetFlag, pbyResetBuf, pnResetBufLen);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"InitTokenUser", pOp->InitTokenUser(byResetFlag, pbyResetBuf, pnResetBufLen));
}

HRESULT GenerateRandom(IDeviceOperator* pDevCtx, BYTE bySource, BYTE nRandLen, BYTE* pbyRandomData) {
  CApiFrame frame(kZiTraceSource, L"GenerateRandom");
  // The accepted lengths are 1 to 128: 0 and 0x81 are refused, 0x80 passes. There are two checks
  // and not one so that the trace says which limit was missed.
  ZI_API_CHECK(frame, nRandLen != 0, L"CHECK nRandLen", L"nRandLen <= 0");
  ZI_API_CHECK(frame, nRandLen <= 0x80, L"CHECK nRandLen", L"nRandLen > 0x80");
  ZI_API_CHECK_PTR(frame, pbyRandomData);
  CDeviceOperator* pOp = nullptr;
  // Held for the host's generator too: one rule for every call on a device.
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"GenerateRandom", pOp->GenerateRandom(bySource, nRandLen, pbyRandomData));
}

// On success the key object belongs to the caller, who frees it with ReleaseKey. It is tied to the
// token, since later calls lock the token through it.
HRESULT GenerateKeyPair(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID,
                        CAsymKeyObject** ppKeyCtx) {
  CApiFrame frame(kZiTraceSource, L"GenerateKeyPair");
  ZI_API_CHECK_PTR(frame, pszContainerName);
  // The operation could skip the key object; a caller of this API always
  // gets one, so the place for it is required.
  ZI_API_CHECK_PTR(frame, ppKeyCtx);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"GenerateKeyPair", pOp->GenerateKeyPair(pszContainerName, byKeySpec, byAlgID, ppKeyCtx));
}

// The encrypted symmetric key and its length are passed on untested, so leaving them out is a
// matter for the operator. The key material and the place for the resulting key object are
// required.
HRESULT ImportKeyPair(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID,
                      const void* pKey, unsigned nKeyLen, const BYTE* pbyEncSymKey, unsigned nEncSymKeyLen,
                      CAsymKeyObject** ppKeyCtx) {
  CApiFrame frame(kZiTraceSource, L"ImportKeyPair");
  ZI_API_CHECK_PTR(frame, pszContainerName);
  ZI_API_CHECK_PTR(frame, pKey);
  ZI_API_CHECK_PTR(frame, ppKeyCtx);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(
      frame, L"ImportKeyPair",
      pOp->ImportKeyPair(pszContainerName, byKeySpec, byAlgID, pKey, nKeyLen, pbyEncSymKey, nEncSymKeyLen, ppKeyCtx));
}

// pbyPubKey is not checked while the algorithm and size pointers are, so a call with a null key
// buffer reaches the operator with a valid size pointer.
HRESULT ExportPublicKey(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID,
                        BYTE* pbyPubKey, unsigned* pnKeySize) {
  CApiFrame frame(kZiTraceSource, L"ExportPublicKey");
  ZI_API_CHECK_PTR(frame, pszContainerName);
  ZI_API_CHECK_PTR(frame, pbyAlgID);
  ZI_API_CHECK_PTR(frame, pnKeySize);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"ExportPublicKey",
                       pOp->ExportPublicKey(pszContainerName, byKeySpec, pbyAlgID, pbyPubKey, pnKeySize));
}

// The certificate goes to a container and key spec, the same pair that ExportCert uses to read it
// back.
HRESULT ImportCert(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, const BYTE* pbyCertBuf,
                   unsigned nCertLen) {
  CApiFrame frame(kZiTraceSource, L"ImportCert");
  ZI_API_CHECK_PTR(frame, pszContainerName);
  ZI_API_CHECK_PTR(frame, pbyCertBuf);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"ImportCert", pOp->ImportCert(pszContainerName, byKeySpec, pbyCertBuf, nCertLen));
}

// The length pointer is required but the buffer is not; a null buffer goes to the operator as it
// is.
HRESULT ExportCert(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE* pbyCertBuf,
                   unsigned* pCertLen) {
  CApiFrame frame(kZiTraceSource, L"ExportCert");
  ZI_API_CHECK_PTR(frame, pszContainerName);
  ZI_API_CHECK_PTR(frame, pCertLen);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"ExportCert", pOp->ExportCert(pszContainerName, byKeySpec, pbyCertBuf, pCertLen));
}

// Gets a key object for a pair that is already in the container, where GenerateKeyPair and
// ImportKeyPair make a new one. The caller frees it with ReleaseKey in the same way.
HRESULT GetUserKey(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID,
                   CAsymKeyObject** ppKeyCtx) {
  CApiFrame frame(kZiTraceSource, L"GetUserKey");
  ZI_API_CHECK_PTR(frame, pszContainerName);
  ZI_API_CHECK_PTR(frame, pbyAlgID);
  ZI_API_CHECK_PTR(frame, ppKeyCtx);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"GetUserKey", pOp->GetUserKey(pszContainerName, byKeySpec, pbyAlgID, ppKeyCtx));
}

HRESULT ReleaseKey(CAsymKeyObject** ppKeyCtx) {
  CApiFrame frame(kZiTraceSource, L"ReleaseKey");
  // The key object is read through this pointer: a missing one is refused
  // rather than followed.
  ZI_API_CHECK_PTR(frame, ppKeyCtx);
  ZI_API_CHECK(frame, ZiIsHandle(*ppKeyCtx), L"CHECK pKeyCtx", L"!pKeyCtx");
  // After this the caller's variable is set to null, but other copies of the pointer still refer
  // to freed memory. No token lock is taken here for the delete, so no other call may be using the
  // key at the time.
  delete *ppKeyCtx;
  *ppKeyCtx = nullptr;
  return ZI_ERR_OK;
}

HRESULT SignRawMessage(void* /*pvArg1*/, void* /*pvArg2*/, void* /*pvArg3*/, void* /*pvArg4*/, BYTE* /*pbySignBuf*/,
                       unsigned* /*pnSignLen*/) {
  CApiFrame frame(kZiTraceSource, L"SignRawMessage");
  // Signing raw messages is not offered; the entry keeps its place in the
  // dispatch record and says so every time.
  return ZI_API_FINISH(frame, L"PrikeySign", ZI_ERR_NOT_SUPPORTED);
}

// The token is locked through the key, so no device handle is needed. nInLen is passed on as
// given, while the output length goes by pointer beside the output buffer.
HRESULT PrikeyDec(CAsymKeyObject* pKeyCtx, const BYTE* pbyInBuf, unsigned nInLen, BYTE* pbyOutBuf, unsigned* pnOutLen) {
  CApiFrame frame(kZiTraceSource, L"PrikeyDec");
  ZI_API_CHECK_PTR(frame, pbyInBuf);
  ZI_API_CHECK_PTR(frame, pbyOutBuf);
  ZI_API_CHECK_PTR(frame, pnOutLen);
  ZI_API_LOCK_KEY(frame, pKeyCtx);
  // No callback: a token asking for the PIN (6982) is answered to the caller.
  return ZI_API_FINISH(frame, L"PrikeyDec",
                       CAsymKeyObjectTovu::PrikeyDec(pKeyCtx, pbyInBuf, nInLen, pbyOutBuf, pnOutLen, nullptr, nullptr));
}

// Finishes the hash on the host and compares the signature against that digest with the public
// key. The checks and the lock come first, so a refused call does not finish the caller's hash
// object.
HRESULT VerifySignature(CAsymKeyObject* pKeyCtx, CHashObject* pHashHandle, const BYTE* pbySignBuf, unsigned nSignLen) {
  CApiFrame frame(kZiTraceSource, L"VerifySignature");
  ZI_API_CHECK_HANDLE(frame, pHashHandle, L"!pHashHandle");
  ZI_API_CHECK_PTR(frame, pbySignBuf);
  ZI_API_LOCK_KEY(frame, pKeyCtx);
  // The plain digest, room for the longest one.
  BYTE rgbyDigest[ZI_MAX_DIGEST_LEN] = {};
  // Goes in as the size of the array and is read afterwards as the digest length, so a shorter
  // digest than the longest one is verified with its own length.
  unsigned nDigestLen = sizeof(rgbyDigest);
  // Final is used here and not FinalAndHeader as in SignHash: PubkeyVerify receives the bare
  // digest plus the hash id, which says which hash it came from. Passing prefixed bytes would give
  // it different input.
  const HRESULT hFinal = frame.Step(L"Final", pHashHandle->Final(rgbyDigest, &nDigestLen), __LINE__);
  if (hFinal != ZI_ERR_OK) {
    return hFinal;
  }
  return ZI_API_FINISH(frame, L"PubkeyVerify",
                       pKeyCtx->PubkeyVerify(pHashHandle->GetHashID(), rgbyDigest, nDigestLen, pbySignBuf, nSignLen));
}

// Takes the key's lock although the operation uses the public key, so it can wait while another
// caller holds the token.
HRESULT PubkeyEnc(CAsymKeyObject* pKeyCtx, const BYTE* pbyInBuf, unsigned nInLen, BYTE* pbyOutBuf, unsigned* pnOutLen) {
  CApiFrame frame(kZiTraceSource, L"PubkeyEnc");
  ZI_API_CHECK_PTR(frame, pbyInBuf);
  ZI_API_CHECK_PTR(frame, pbyOutBuf);
  ZI_API_CHECK_PTR(frame, pnOutLen);
  ZI_API_LOCK_KEY(frame, pKeyCtx);
  return ZI_API_FINISH(frame, L"PubkeyEnc", pKeyCtx->PubkeyEnc(pbyInBuf, nInLen, pbyOutBuf, pnOutLen));
}

// Takes the bytes to sign directly, not a hash object, and works from the device handle because
// the caller has no key object for this key. nRawLen is not limited here.
HRESULT SignWithAdminKey(IDeviceOperator* pDevCtx, const BYTE* pbyRawBuf, unsigned nRawLen, BYTE* pbySignBuf,
                         unsigned* pnSignLen) {
  CApiFrame frame(kZiTraceSource, L"SignWithAdminKey");
  ZI_API_CHECK_PTR(frame, pbyRawBuf);
  ZI_API_CHECK_PTR(frame, pbySignBuf);
  ZI_API_CHECK_PTR(frame, pnSignLen);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"SignWithAdminKey", pOp->SignWithAdminKey(pbyRawBuf, nRawLen, pbySignBuf, pnSignLen));
}
