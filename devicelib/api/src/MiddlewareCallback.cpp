// Wireless authentication, the button wait and the forms with the caller's callback.
//
// The Ex forms run the operator's members with callback on whichever
// operator the handle is (the administrator device has a plain one): the
// callback runs while the token's mutex is held, and a callback that
// verifies the PIN re-enters this API on the same thread, where the mutex is
// taken again without blocking.
#include <zimo/CHashObject.h>
#include <zimo/CTovuOperator.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/ZiSecureBuffer.h>

#include "ApiFrame.h"

// Gives callers exported functions for wireless authentication and for token operations that may
// need the caller to step in through a callback. A call goes through one path: a CApiFrame is
// made, the arguments are checked, the token is locked through the device or key handle, and one
// operator or key member does the work, with its result returned through ZI_API_FINISH. Argument
// checks come before the lock, so a bad argument is refused without waiting for the token.
// WaitPressButton differs: it has no handle and takes no lock, because it is meant to be called
// from within a callback that one of the Ex functions started.
ZI_TRACE_SOURCE("MiddlewareCallback.cpp");

// A required pointer of the wireless entry points, whose reasons read "NULL == p".
#define ZI_API_CHECK_PTR_EQ(frame, p) ZI_API_CHECK(frame, (p) != nullptr, L"CHECK " #p, L"NULL == " #p)

// The pointers are tested here, while byAlgID goes to the operator as given, so an unknown
// algorithm is answered by the operator's result and not by a check in this function.
HRESULT WirelessAuth(IDeviceOperator* pDevCtx, BYTE byAlgID, const void* pstKey, BYTE* pbySignBuf,
                     unsigned* pnSignLen) {
  CApiFrame frame(kZiTraceSource, L"WirelessAuth");
  // The macro builds both trace texts from the argument's spelling: pstKey gives "CHECK pstKey"
  // and "NULL == pstKey". Renaming a parameter therefore changes what appears in the trace.
  ZI_API_CHECK_PTR_EQ(frame, pstKey);
  ZI_API_CHECK_PTR_EQ(frame, pbySignBuf);
  ZI_API_CHECK_PTR_EQ(frame, pnSignLen);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"WirelessAuth", pOp->WirelessAuth(byAlgID, pstKey, pbySignBuf, pnSignLen));
}

// The signature is input here, const with its length by value, whereas WirelessAuth takes the same
// parameter name as an output with a length pointer. The output of this step is the response
// random and its length.
HRESULT WirelessIdentifyInit(IDeviceOperator* pDevCtx, BYTE byAlgID, const void* pstKey, const BYTE* pbySignBuf,
                             unsigned nSignLen, BYTE* pbyResponseRandom, unsigned* pnResponseLen) {
  CApiFrame frame(kZiTraceSource, L"WirelessIdentifyInit");
  ZI_API_CHECK_PTR_EQ(frame, pstKey);
  ZI_API_CHECK_PTR_EQ(frame, pbySignBuf);
  ZI_API_CHECK_PTR_EQ(frame, pbyResponseRandom);
  ZI_API_CHECK_PTR_EQ(frame, pnResponseLen);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(
      frame, L"WirelessIdentifyInit",
      pOp->WirelessIdentifyInit(byAlgID, pstKey, pbySignBuf, nSignLen, pbyResponseRandom, pnResponseLen));
}

// Both randoms and the signature are inputs with lengths by value, so this step returns nothing
// but its HRESULT. The three buffers must be non-null; their lengths are not tested before the
// operator gets them.
HRESULT WirelessIdentify(IDeviceOperator* pDevCtx, BYTE byFlag, const BYTE* pbySponsorRandom, unsigned nSponsorLen,
                         const BYTE* pbyResponseRandom, unsigned nResponseLen, const BYTE* pbySignBuf,
                         unsigned nSignLen) {
  CApiFrame frame(kZiTraceSource, L"WirelessIdentify");
  ZI_API_CHECK_PTR_EQ(frame, pbySponsorRandom);
  ZI_API_CHECK_PTR_EQ(frame, pbyResponseRandom);
  ZI_API_CHECK_PTR_EQ(frame, pbySignBuf);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"WirelessIdentify",
                       pOp->WirelessIdentify(byFlag, pbySponsorRandom, nSponsorLen, pbyResponseRandom, nResponseLen,
                                             pbySignBuf, nSignLen));
}

// CTovuOperator::WaitPressButton is called without an operator object, so both things it works
// with come from the arguments: the caller's own context and the middleware context. The two must
// be non-null.
HRESULT WaitPressButton(void* pCSPContext, ZI_CALLBACK_CONTEXT* pMiddlewareConext) {
  CApiFrame frame(kZiTraceSource, L"WaitPressButton");
  ZI_API_CHECK_PTR(frame, pCSPContext);
  // Called from inside the caller's callback, which already runs under the
  // token's mutex: no lock of its own.
  ZI_API_CHECK(frame, pMiddlewareConext != nullptr, L"CHECK CSPOperationCB", L"!pMiddlewareConext");
  return ZI_API_FINISH(frame, L"WaitPressButton", CTovuOperator::WaitPressButton(pCSPContext, pMiddlewareConext));
}

// Runs the same buffer check with the same name table as InitTokenUser, then adds the callback and
// its context. The flag goes into that check because the buffer and its length are judged together
// with it.
HRESULT InitTokenUserEx(IDeviceOperator* pDevCtx, BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen,
                        CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(kZiTraceSource, L"InitTokenUserEx");
  ZI_API_CHECK_ADMIN_BUF(frame, kResetBufNames, byResetFlag, pbyResetBuf, pnResetBufLen);
  ZI_API_CHECK_PTR(frame, CSPOperationCB);
  ZI_API_CHECK_PTR(frame, pCSPContext);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  // The step is traced under the operator's member name, without the Ex of the entry. The frame's
  // own name tells the two forms apart in a trace.
  return ZI_API_FINISH(frame, L"InitTokenUser",
                       pOp->InitTokenUser(byResetFlag, pbyResetBuf, pnResetBufLen, CSPOperationCB, pCSPContext));
}

// The PIN travels with an explicit length, which is a BYTE and so at most 255 even before
// ZI_API_CHECK_PIN_LEN narrows it. A null context is refused as well as a null callback, so a
// caller whose callback needs no context must still pass some non-null pointer.
HRESULT VerifyPinEx(IDeviceOperator* pDevCtx, BYTE byPinType, const char* pszPin, BYTE nPinLen,
                    CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(kZiTraceSource, L"VerifyPinEx");
  ZI_API_CHECK_PTR(frame, pszPin);
  ZI_API_CHECK_PIN_LEN(frame, nPinLen);
  ZI_API_CHECK_PTR(frame, CSPOperationCB);
  ZI_API_CHECK_PTR(frame, pCSPContext);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"VerifyPIN", pOp->VerifyPIN(byPinType, pszPin, nPinLen, CSPOperationCB, pCSPContext));
}

// Old and new PIN are both checked before the lock, the old one first, so when both are bad the
// old one is the one reported.
HRESULT ChangePinEx(IDeviceOperator* pDevCtx, BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen,
                    const char* pszNewPin, BYTE nNewPinLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(kZiTraceSource, L"ChangePinEx");
  ZI_API_CHECK_PTR(frame, pszOldPin);
  ZI_API_CHECK_PIN_LEN(frame, nOldPinLen);
  ZI_API_CHECK_PTR(frame, pszNewPin);
  ZI_API_CHECK_PIN_LEN(frame, nNewPinLen);
  ZI_API_CHECK_PTR(frame, CSPOperationCB);
  ZI_API_CHECK_PTR(frame, pCSPContext);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(
      frame, L"ChangePIN",
      pOp->ChangePIN(byPinType, pszOldPin, nOldPinLen, pszNewPin, nNewPinLen, CSPOperationCB, pCSPContext));
}

// Has the same effect as CreateContainer but hands the callback pair to the operator, which can
// then call back while the frame still holds the token.
HRESULT CreateContainerEx(IDeviceOperator* pDevCtx, const char* pszContainerName, CSP_OPERATION_CALLBACK CSPOperationCB,
                          void* pCSPContext) {
  CApiFrame frame(kZiTraceSource, L"CreateContainerEx");
  ZI_API_CHECK_PTR(frame, pszContainerName);
  ZI_API_CHECK_PTR(frame, CSPOperationCB);
  ZI_API_CHECK_PTR(frame, pCSPContext);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"CreateContainer", pOp->CreateContainer(pszContainerName, CSPOperationCB, pCSPContext));
}

// The container is chosen by name alone; the name must be non-null, and whether it exists is for
// the operator to answer.
HRESULT DeleteContainerEx(IDeviceOperator* pDevCtx, const char* pszContainerName, CSP_OPERATION_CALLBACK CSPOperationCB,
                          void* pCSPContext) {
  CApiFrame frame(kZiTraceSource, L"DeleteContainerEx");
  ZI_API_CHECK_PTR(frame, pszContainerName);
  ZI_API_CHECK_PTR(frame, CSPOperationCB);
  ZI_API_CHECK_PTR(frame, pCSPContext);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"DeleteContainer", pOp->DeleteContainer(pszContainerName, CSPOperationCB, pCSPContext));
}

// ppKeyCtx is required, as in GenerateKeyPair. A key object received through it belongs to the
// caller and is freed with ReleaseKey.
HRESULT GenerateKeyPairEx(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID,
                          CAsymKeyObject** ppKeyCtx, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(kZiTraceSource, L"GenerateKeyPairEx");
  ZI_API_CHECK_PTR(frame, pszContainerName);
  ZI_API_CHECK_PTR(frame, ppKeyCtx);
  ZI_API_CHECK_PTR(frame, CSPOperationCB);
  ZI_API_CHECK_PTR(frame, pCSPContext);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(
      frame, L"GenerateKeyPair",
      pOp->GenerateKeyPair(pszContainerName, byKeySpec, byAlgID, ppKeyCtx, CSPOperationCB, pCSPContext));
}

// pbyEncSymKey and nEncSymKeyLen are passed on untested, so a call without an encrypted symmetric
// key reaches the operator and is judged there. The key itself and the place for the key object
// must be given.
HRESULT ImportKeyPairEx(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID,
                        const void* pKey, unsigned nKeyLen, const BYTE* pbyEncSymKey, unsigned nEncSymKeyLen,
                        CAsymKeyObject** ppKeyCtx, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(kZiTraceSource, L"ImportKeyPairEx");
  ZI_API_CHECK_PTR(frame, pszContainerName);
  ZI_API_CHECK_PTR(frame, pKey);
  ZI_API_CHECK_PTR(frame, ppKeyCtx);
  ZI_API_CHECK_PTR(frame, CSPOperationCB);
  ZI_API_CHECK_PTR(frame, pCSPContext);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"ImportKeyPair",
                       pOp->ImportKeyPair(pszContainerName, byKeySpec, byAlgID, pKey, nKeyLen, pbyEncSymKey,
                                          nEncSymKeyLen, ppKeyCtx, CSPOperationCB, pCSPContext));
}

// The certificate bytes are const input with their length by value; a zero length is not stopped
// here and goes on to the operator.
HRESULT ImportCertEx(IDeviceOperator* pDevCtx, const char* pszContainerName, BYTE byKeySpec, const BYTE* pbyCertBuf,
                     unsigned nCertLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(kZiTraceSource, L"ImportCertEx");
  ZI_API_CHECK_PTR(frame, pszContainerName);
  ZI_API_CHECK_PTR(frame, pbyCertBuf);
  ZI_API_CHECK_PTR(frame, CSPOperationCB);
  ZI_API_CHECK_PTR(frame, pCSPContext);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"ImportCert",
                       pOp->ImportCert(pszContainerName, byKeySpec, pbyCertBuf, nCertLen, CSPOperationCB, pCSPContext));
}

// Signs in two steps: the hash object is finished into a local buffer, then the key signs those
// bytes. The order of the checks matters, since finishing acts on the hash object: a null output
// pointer or a key that cannot be locked returns before the hash is touched.
HRESULT SignHashEx(CAsymKeyObject* pKeyCtx, CHashObject* pHashHandle, BYTE* pbySignBuf, unsigned* pnSignLen,
                   CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(kZiTraceSource, L"SignHashEx");
  ZI_API_CHECK_HANDLE(frame, pHashHandle, L"!pHashHandle");
  ZI_API_CHECK_PTR(frame, pbySignBuf);
  ZI_API_CHECK_PTR(frame, pnSignLen);
  ZI_API_LOCK_KEY(frame, pKeyCtx);
  // The bytes to sign: the digest, with its DigestInfo prefix for the RSA hashes.
  CWipedArray<128> toSign;
  // Ties the literal 128 of the array to the hash class: if the header limit grows past it, the
  // build stops here instead of FinalAndHeader running past the buffer.
  static_assert(CHashObject::ZI_HASH_HEADER_MAX <= 128);
  unsigned nToSign = static_cast<unsigned>(toSign.size());
  // Step traces an intermediate result and hands the code back, where ZI_API_FINISH is used for
  // the result that ends the call. If finishing the hash fails, the key is not asked to sign.
  if (const HRESULT hFinal = frame.Step(L"Final", pHashHandle->FinalAndHeader(toSign.data(), &nToSign), __LINE__);
      hFinal != ZI_ERR_OK) {
    return hFinal;
  }
  // The hash id goes along with the bytes, because the buffer alone does not say which hash made
  // them. nToSign now holds the length FinalAndHeader reported, not the size of the array.
  return ZI_API_FINISH(frame, L"PrikeySign",
                       CAsymKeyObjectTovu::PrikeySign(pKeyCtx, pHashHandle->GetHashID(), toSign.data(), nToSign,
                                                      pbySignBuf, pnSignLen, CSPOperationCB, pCSPContext));
}

// Takes a key handle and no device handle: the token is reached and locked through the key. The
// input and output buffers and the output length must be non-null, while nInLen is passed on as
// given. PrikeyDec is the same operation with a null callback pair.
HRESULT PrikeyDecEx(CAsymKeyObject* pKeyCtx, const BYTE* pbyInBuf, unsigned nInLen, BYTE* pbyOutBuf, unsigned* pnOutLen,
                    CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  CApiFrame frame(kZiTraceSource, L"PrikeyDecEx");
  ZI_API_CHECK_PTR(frame, pbyInBuf);
  ZI_API_CHECK_PTR(frame, pbyOutBuf);
  ZI_API_CHECK_PTR(frame, pnOutLen);
  ZI_API_LOCK_KEY(frame, pKeyCtx);
  return ZI_API_FINISH(
      frame, L"PrikeyDec",
      CAsymKeyObjectTovu::PrikeyDec(pKeyCtx, pbyInBuf, nInLen, pbyOutBuf, pnOutLen, CSPOperationCB, pCSPContext));
}
