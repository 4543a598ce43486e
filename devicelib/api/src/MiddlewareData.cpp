// Hashing, symmetric keys and token data.
#include <zimo/CAPDUChip.h>
#include <zimo/CAsymKeyObject.h>
#include <zimo/CHashObject.h>
#include <zimo/SymKeyHandle.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/ZiSecureBuffer.h>

#include <cstring>
#include <memory>

#include "ApiFrame.h"

// Gives callers exported functions for hashing, symmetric keys, and the token's labels, flash and
// card files. Hash objects live on the host: HashInit creates one, HashUpdate feeds it, HashFinal
// or SignHash finishes it and ReleaseHash frees it, and the token is needed just for the SM2 Z
// value and for signing. A symmetric key handle is created under the token's lock, and SymKeyFinal
// both finishes and frees it. The remaining functions check their arguments, lock the token
// through the device handle and pass the call to one operator member, whose result is returned.
ZI_TRACE_SOURCE("MiddlewareData.cpp");

namespace {

// byFlag of HashInit asking for a hash computed on the token.
constexpr BYTE kHashOnToken = 1;
// Length of an SM2 Z value (an SM3 digest).
constexpr unsigned kZValueLen = 32;
// Room for what FinalAndHeader writes: the longest DigestInfo prefix and
// the longest digest, rounded up.
constexpr unsigned kSignInputLen = 128;
// SignHash gives FinalAndHeader an array of this size, so a larger header limit must stop the
// build and not overrun the array at run time.
static_assert(CHashObject::ZI_HASH_HEADER_MAX <= kSignInputLen);
// Flash requests are whole 256-byte pages within the 2 MiB flash.
constexpr unsigned kFlashPageAlign = 256;
// 0x200000 is 2,097,152 bytes, or 8192 pages of 256. The checks below compare with <=, so a
// request for exactly this many bytes passes and one byte more is refused.
constexpr unsigned kMaxFlashSize = 0x200000;

}  // namespace

// ---------------------------------------------------------------- hashing

HRESULT HashInit(IDeviceOperator* pDevCtx, BYTE byFlag, const char* pszContainerName, BYTE byHashAlgID,
                 CHashObject** ppHashHandle) {
  // The hash starts in one of two states: empty, or, for SM3 with a container name, already fed
  // with that container's Z value. The caller's pointer is written just on success and keeps its
  // old value on failure.
  CApiFrame frame(kZiTraceSource, L"HashInit");
  ZI_API_CHECK_PTR(frame, ppHashHandle);
  // Refused before an object exists, so there is nothing to free. A flag with another value goes
  // on to the host hash.
  if (byFlag == kHashOnToken) {
    frame.Check(false, __LINE__, L"Unsupported HashInit", L"TRUE", ZI_ERR_NOT_SUPPORTED);
    return ZI_ERR_NOT_SUPPORTED;
  }
  CHashObject* pRaw = nullptr;
  // The result is not acted on at once, because the branch below handles failure together with the
  // plain hash, and both are traced there as the end of the call.
  HRESULT hResult = CHashObject::Initialize(byHashAlgID, &pRaw);
  // Owned here until the caller gets it: every failure below frees it.
  std::unique_ptr<CHashObject> pHash(hResult == ZI_ERR_OK ? pRaw : nullptr);
  // Three cases end here: no container name, an algorithm other than SM3, or a failed Initialize.
  // A SHA-256 hash with a container name, for example, ignores the name. pDevCtx is not looked at
  // on this path, so a plain hash needs no open device.
  if (pszContainerName == nullptr || byHashAlgID != ZI_ALG_SM3 || hResult != ZI_ERR_OK) {
    hResult = ZI_API_FINISH(frame, L"CHashHandle::Initialize", hResult);
    // release() gives up ownership as the pointer is stored. Using get() here would leave the
    // caller with an object that the unique_ptr deletes on return.
    if (hResult == ZI_ERR_OK) {
      *ppHashHandle = pHash.release();
    }
    return hResult;
  }
  // Just a step in this case: the call still has the Z value to read, and its final result is that
  // of Update.
  ZiTraceStep(frame.Entry(), L"CHashHandle::Initialize");

  // An SM2 signature covers SM3(Z || message): the container's Z value goes
  // in first, read from the token under its mutex.
  CDeviceOperator* pOp = nullptr;
  // A handle that cannot be locked returns from here, and the unique_ptr frees the new hash
  // object.
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  // GetZValue is given the array without a size, so the array must not be made smaller than the 32
  // bytes of an SM3 digest.
  BYTE rgbZValue[kZValueLen] = {};
  hResult = pOp->GetZValue(pszContainerName, rgbZValue);
  // The token is not needed after this, so the mutex goes back before the tracing and hashing
  // instead of when the frame ends. pOp must not be used below this line.
  frame.Unlock();
  // The Z value is traced by the name of the step it belongs to.
  hResult = frame.Step(L"HashUpdate", hResult, __LINE__);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  // The Z value has to be the first input. Each later HashUpdate then appends message bytes, which
  // gives SM3 over the 32 bytes of Z followed by the message.
  hResult = ZI_API_FINISH(frame, L"Update", pHash->Update(rgbZValue, kZValueLen));
  if (hResult == ZI_ERR_OK) {
    *ppHashHandle = pHash.release();
  }
  return hResult;
}

// Hands a ready digest to the hash object, so that a caller who hashed elsewhere can still use the
// functions that take a hash handle. The length is passed on as given, and the result of Set tells
// whether it was accepted.
HRESULT HashSet(CHashObject* pHashHandle, const BYTE* pbyDigestBuf, unsigned nDigestLen) {
  CApiFrame frame(kZiTraceSource, L"HashSet");
  ZI_API_CHECK_HANDLE(frame, pHashHandle, L"!pHashHandle");
  ZI_API_CHECK_PTR(frame, pbyDigestBuf);
  return ZI_API_FINISH(frame, L"Set", pHashHandle->Set(pbyDigestBuf, nDigestLen));
}

// May be called repeatedly to feed a message in pieces. A null buffer is refused even when
// nDataLen is 0, so for an empty message either skip the call or pass a non-null pointer.
HRESULT HashUpdate(CHashObject* pHashHandle, const BYTE* pbyDataBuf, unsigned nDataLen) {
  CApiFrame frame(kZiTraceSource, L"HashUpdate");
  ZI_API_CHECK_HANDLE(frame, pHashHandle, L"!pHashHandle");
  ZI_API_CHECK_PTR(frame, pbyDataBuf);
  return ZI_API_FINISH(frame, L"Update", pHashHandle->Update(pbyDataBuf, nDataLen));
}

// Answers a size query, a short buffer or a full copy. For a 32-byte digest, a null buffer returns
// OK with the length set to 32, a 20-byte buffer returns ZI_ERR_BUFFER_TOO_SMALL with the length
// set to 32, and a 64-byte buffer receives 32 bytes with the length set to 32. Final runs in each
// of these cases, the size query included.
HRESULT HashFinal(CHashObject* pHashHandle, BYTE* pbyDigest, unsigned* pnDigestLen) {
  CApiFrame frame(kZiTraceSource, L"HashFinal");
  ZI_API_CHECK_HANDLE(frame, pHashHandle, L"!pHashHandle");
  // A digest buffer comes with its size: without it the copy could not be
  // bounded.
  if (pbyDigest != nullptr) {
    // The size comparison further down dereferences pnDigestLen without testing it again and
    // relies on this check.
    ZI_API_CHECK_PTR(frame, pnDigestLen);
  }
  // Final writes here and not into the caller's buffer, because the digest length is known only
  // after it has run.
  CWipedArray<ZI_MAX_DIGEST_LEN> digest;
  unsigned nDigestLen = 0;
  const HRESULT hResult = pHashHandle->Final(digest.data(), &nDigestLen);
  // On failure neither the caller's buffer nor the length is changed.
  if (hResult != ZI_ERR_OK) {
    return ZI_API_FINISH(frame, L"Final", hResult);
  }
  if (pbyDigest == nullptr) {
    // Both pointers may be null: the hash is then finished and nothing is reported but the result.
    if (pnDigestLen != nullptr) {
      *pnDigestLen = nDigestLen;
    }
    return ZI_API_FINISH(frame, L"Final", ZI_ERR_OK);
  }
  if (*pnDigestLen < nDigestLen) {
    *pnDigestLen = nDigestLen;
    // The needed length is stored before this return, so the caller can allocate that much and
    // call again. The buffer itself is untouched: a digest is not cut to fit.
    frame.Check(false, __LINE__, L"CHECK *pnDigestLen SIZE", L"*pnDigestLen < nDigestLen", ZI_ERR_BUFFER_TOO_SMALL);
    return ZI_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(pbyDigest, digest.data(), nDigestLen);
  *pnDigestLen = nDigestLen;
  return ZI_API_FINISH(frame, L"Final", ZI_ERR_OK);
}

// The form of SignHashEx without a callback. The hash is finished and prefixed on the host, then
// the key signs the result; checks and lock come first, so that a refused call leaves the hash
// object as it was.
HRESULT SignHash(CAsymKeyObject* pKeyCtx, CHashObject* pHashHandle, BYTE* pbySignBuf, unsigned* pnSignLen) {
  CApiFrame frame(kZiTraceSource, L"SignHash");
  ZI_API_CHECK_HANDLE(frame, pHashHandle, L"!pHashHandle");
  ZI_API_CHECK_PTR(frame, pbySignBuf);
  ZI_API_CHECK_PTR(frame, pnSignLen);
  ZI_API_LOCK_KEY(frame, pKeyCtx);
  CWipedArray<kSignInputLen> toSign;
  unsigned nToSign = 0;
  // nToSign comes back as the number of bytes to sign, prefix included where there is one. A
  // failure here ends the call before the key is used.
  const HRESULT hResult = frame.Step(L"Final", pHashHandle->FinalAndHeader(toSign.data(), &nToSign), __LINE__);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  // The null pair stands for the callback and its context: the caller gets the signing result
  // directly and has no chance to step in during the operation.
  return ZI_API_FINISH(frame, L"PrikeySign",
                       CAsymKeyObjectTovu::PrikeySign(pKeyCtx, pHashHandle->GetHashID(), toSign.data(), nToSign,
                                                      pbySignBuf, pnSignLen, nullptr, nullptr));
}

HRESULT ReleaseHash(CHashObject** ppHashHandle) {
  CApiFrame frame(kZiTraceSource, L"ReleaseHash");
  // The handle is read through the caller's pointer: a missing pointer is
  // refused rather than followed.
  ZI_API_CHECK_PTR(frame, ppHashHandle);
  ZI_API_CHECK(frame, ZiIsHandle(*ppHashHandle), L"CHECK pHashHandle", L"!pHashHandle");
  // The caller's variable is cleared next, so it does not keep a dangling pointer. Other copies of
  // the handle are not cleared and must not be used again.
  delete *ppHashHandle;
  *ppHashHandle = nullptr;
  ZiTraceNote(frame.Entry(), L"CHashObject::Release");
  return ZI_API_FINISH(frame, L"ReleaseHash", ZI_ERR_OK);
}

// ---------------------------------------------------------------- symmetric keys

HRESULT SymKeyInit(IDeviceOperator* pDevCtx, BYTE byAlgID, BYTE byCryptType, BYTE byMode, const BYTE* pbyKey,
                   const BYTE* pbyIV, CSymKeyHandle** ppSymKeyHandle) {
  // Creates the handle that SymKeyUpdate and SymKeyFinal work on. pbyIV is the one pointer not
  // tested, so a null one reaches the operator together with the mode. The token is locked for
  // this creation only; the two later calls take just the symmetric key handle and lock nothing
  // here.
  CApiFrame frame(kZiTraceSource, L"SymKeyInit");
  ZI_API_CHECK_PTR(frame, pbyKey);
  ZI_API_CHECK_PTR(frame, ppSymKeyHandle);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"InitSymKey",
                       pOp->InitSymKey(byAlgID, byCryptType, byMode, pbyKey, pbyIV, ppSymKeyHandle));
}

// Input and output are separate buffers, each with its own length, and the output length goes by
// pointer. The handle stays valid whatever the result, and is freed by SymKeyFinal.
HRESULT SymKeyUpdate(CSymKeyHandle* pSymKeyHandle, const BYTE* pbyInBuf, unsigned nInLen, BYTE* pbyOutBuf,
                     unsigned* pnOutLen) {
  CApiFrame frame(kZiTraceSource, L"SymKeyUpdate");
  ZI_API_CHECK_HANDLE(frame, pSymKeyHandle, L"pSymKeyHandle == NULL");
  ZI_API_CHECK_PTR(frame, pbyInBuf);
  ZI_API_CHECK_PTR(frame, pbyOutBuf);
  ZI_API_CHECK_PTR(frame, pnOutLen);
  return ZI_API_FINISH(frame, L"Update", pSymKeyHandle->Update(pbyInBuf, nInLen, pbyOutBuf, pnOutLen));
}

// The handle is taken by value, so the caller's own variable cannot be cleared here. It must be
// treated as gone after this call, even when the result is an error such as one about the output
// buffer, since a second try would use freed memory.
HRESULT SymKeyFinal(CSymKeyHandle* pSymKeyHandle, BYTE* pbyOutBuf, unsigned* pnOutLen) {
  CApiFrame frame(kZiTraceSource, L"SymKeyFinal");
  ZI_API_CHECK_HANDLE(frame, pSymKeyHandle, L"pSymKeyHandle == NULL");
  // The final step is the handle's last: it goes whatever the step gave, so
  // a caller never holds a handle that can neither finish nor be freed.
  std::unique_ptr<CSymKeyHandle> pHandle(pSymKeyHandle);
  // The result is kept in a variable because the handle is freed before the return. The output
  // pointers go to Final without a check of their own.
  const HRESULT hResult = ZI_API_FINISH(frame, L"Final", pHandle->Final(pbyOutBuf, pnOutLen));
  pHandle.reset();
  return hResult;
}

// ---------------------------------------------------------------- card-OS controls and token data

HRESULT EraseMF(IDeviceOperator* pDevCtx) {
  // The device handle is the sole argument, so locking it is the one thing that can refuse the
  // call before the operator runs. The frame gives the lock back when the function returns.
  CApiFrame frame(kZiTraceSource, L"EraseMF");
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"EraseMF", pOp->EraseMF());
}

HRESULT EraseCOS(IDeviceOperator* pDevCtx) {
  CApiFrame frame(kZiTraceSource, L"EraseCOS");
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"EraseCOS", pOp->EraseCOS());
}

HRESULT InitTokenFile(IDeviceOperator* pDevCtx) {
  CApiFrame frame(kZiTraceSource, L"InitTokenFile");
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"InitTokenFile", pOp->InitTokenFile());
}

// Runs the operator's InitTokenApp and traces the step by that name; look for it, not for
// InitTokenConfig, when following the operator in a trace.
HRESULT InitTokenConfig(IDeviceOperator* pDevCtx) {
  CApiFrame frame(kZiTraceSource, L"InitTokenConfig");
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"InitTokenApp", pOp->InitTokenApp());
}

// Neither output comes with a size, so the caller must offer room for whatever the operator
// writes; this layer has no length to compare with.
HRESULT GetTokenAppInfo(IDeviceOperator* pDevCtx, char* pszAppName, BYTE* pAppInfo) {
  CApiFrame frame(kZiTraceSource, L"GetTokenAppInfo");
  ZI_API_CHECK_PTR(frame, pszAppName);
  ZI_API_CHECK_PTR(frame, pAppInfo);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"GetTokenAppInfo", pOp->GetTokenAppInfo(pszAppName, pAppInfo));
}

// As with GetTokenAppInfo, the raw byte pointer has no size beside it, and the caller is
// responsible for the room.
HRESULT GetDeviceInfo(IDeviceOperator* pDevCtx, BYTE* pDevInfo) {
  CApiFrame frame(kZiTraceSource, L"GetDeviceInfo");
  ZI_API_CHECK_PTR(frame, pDevInfo);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"GetDeviceInfo", pOp->GetDeviceInfo(pDevInfo));
}

// What callers know as the token's name is the label on the operator's side. The length is given
// explicitly, so this function does not look for a terminator.
HRESULT SetTokenName(IDeviceOperator* pDevCtx, const char* pszTokenName, unsigned nNameLen) {
  CApiFrame frame(kZiTraceSource, L"SetTokenName");
  ZI_API_CHECK_PTR(frame, pszTokenName);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"SetTokenLabel", pOp->SetTokenLabel(pszTokenName, nNameLen));
}

// Only the length pointer is required. A null name buffer goes through to the operator with it.
HRESULT GetTokenName(IDeviceOperator* pDevCtx, char* pszTokenName, unsigned* pnNameLen) {
  CApiFrame frame(kZiTraceSource, L"GetTokenName");
  ZI_API_CHECK_PTR(frame, pnNameLen);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"GetTokenLabel", pOp->GetTokenLabel(pszTokenName, pnNameLen));
}

// A length of 16 passes and 17 is refused with ZI_ERR_INVALID_LENGTH. There is no lower limit
// here, so 0 reaches the operator.
HRESULT SetTokenSN(IDeviceOperator* pDevCtx, const char* pszTokenSN, unsigned nSNLen) {
  CApiFrame frame(kZiTraceSource, L"SetTokenSN");
  ZI_API_CHECK_PTR(frame, pszTokenSN);
  // The serial number field holds 16 bytes: a longer value is refused before
  // the token is locked rather than cut.
  ZI_API_CHECK_CODE(frame, nSNLen <= ZI_TOKEN_SN_MAX_LEN, L"CHECK nSNLen", L"nSNLen > 0x10", ZI_ERR_INVALID_LENGTH);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"SetTokenSN", pOp->SetTokenSN(pszTokenSN, nSNLen));
}

HRESULT GetTokenSN(IDeviceOperator* pDevCtx, char* pszTokenSN, unsigned* pnSNLen) {
  CApiFrame frame(kZiTraceSource, L"GetTokenSN");
  ZI_API_CHECK_PTR(frame, pnSNLen);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"GetTokenSN", pOp->GetTokenSN(pszTokenSN, pnSNLen));
}

// ---------------------------------------------------------------- flash
//
// Offsets are byte addresses, handed to the operator as they come: the
// alignment checked here is the one the flash pages need.

HRESULT WriteFlash(IDeviceOperator* pDevCtx, WORD nOffset, const BYTE* pbyInBuf, unsigned nInLen) {
  CApiFrame frame(kZiTraceSource, L"WriteFlash");
  // The offset must be a multiple of 256: 0x0300 is 768, three pages, and passes, while 0x0310
  // leaves a remainder of 16 and is refused.
  ZI_API_CHECK(frame, nOffset % kFlashPageAlign == 0, L"CHECK nOffset", L"(nOffset % 256) != 0");
  ZI_API_CHECK_PTR(frame, pbyInBuf);
  // A length that is too large has its own code, ZI_ERR_INVALID_LENGTH, so a caller can tell it
  // from a misaligned offset or a null buffer.
  ZI_API_CHECK_CODE(frame, nInLen <= kMaxFlashSize, L"CHECK nInLen", L"nInLen > MAX_FLASH_SIZE", ZI_ERR_INVALID_LENGTH);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"WriteFlash", pOp->WriteFlash(nOffset, pbyInBuf, nInLen));
}

// The length goes by value, so there is no count of bytes read to return; the caller has just the
// HRESULT to go by. Offset and length limits are those of WriteFlash.
HRESULT ReadFlash(IDeviceOperator* pDevCtx, WORD nOffset, BYTE* pbyOutBuf, unsigned nOutLen) {
  CApiFrame frame(kZiTraceSource, L"ReadFlash");
  ZI_API_CHECK(frame, nOffset % kFlashPageAlign == 0, L"CHECK nOffset", L"(nOffset % 256) != 0");
  ZI_API_CHECK_PTR(frame, pbyOutBuf);
  ZI_API_CHECK_CODE(frame, nOutLen <= kMaxFlashSize, L"CHECK nOutLen", L"nOutLen > MAX_FLASH_SIZE",
                    ZI_ERR_INVALID_LENGTH);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"ReadFlash", pOp->ReadFlash(nOffset, pbyOutBuf, nOutLen));
}

// Takes no offset or length, so a caller cannot limit the erase to some pages.
HRESULT EraseFlash(IDeviceOperator* pDevCtx) {
  CApiFrame frame(kZiTraceSource, L"EraseFlash");
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"EraseFlash", pOp->EraseFlash());
}

// ---------------------------------------------------------------- card-OS files

HRESULT GetCosFileInfo(IDeviceOperator* pDevCtx, WORD wFileID, BYTE byInfoType, unsigned nInfoLen, BYTE* pbyInfo) {
  CApiFrame frame(kZiTraceSource, L"GetCosFileInfo");
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"GetCosFileInfo", pOp->GetCosFileInfo(wFileID, byInfoType, nInfoLen, pbyInfo));
}

// The size is a WORD, which limits a file created through this call to 65535 bytes.
HRESULT CreateCosFile(IDeviceOperator* pDevCtx, WORD wFileID, WORD wFileSize) {
  CApiFrame frame(kZiTraceSource, L"CreateCosFile");
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"CreateCosFile", pOp->CreateCosFile(wFileID, wFileSize));
}

// The operator takes the offset before the file id.
HRESULT WriteCosFile(IDeviceOperator* pDevCtx, WORD wFileID, WORD wOffset, const BYTE* pbyInBuf, unsigned nInLen) {
  CApiFrame frame(kZiTraceSource, L"WriteCosFile");
  ZI_API_CHECK_PTR(frame, pbyInBuf);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  // Offset and file id are both WORDs, so the compiler would accept them in the wrong order
  // without a warning. Keep the swap when editing this call.
  return ZI_API_FINISH(frame, L"WriteCosFile", pOp->WriteCosFile(wOffset, wFileID, pbyInBuf, nInLen));
}

HRESULT ReadCosFile(IDeviceOperator* pDevCtx, WORD wFileID, WORD wOffset, BYTE* pbyOutBuf, unsigned* pnOutLen) {
  CApiFrame frame(kZiTraceSource, L"ReadCosFile");
  ZI_API_CHECK_PTR(frame, pnOutLen);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  // The same swap as in WriteCosFile: offset first, then file id. The buffer may be null as far as
  // this function is concerned, but the length pointer may not.
  return ZI_API_FINISH(frame, L"ReadCosFile", pOp->ReadCosFile(wOffset, wFileID, pbyOutBuf, pnOutLen));
}

HRESULT DeleteCosFile(IDeviceOperator* pDevCtx, WORD wFileID) {
  CApiFrame frame(kZiTraceSource, L"DeleteCosFile");
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  return ZI_API_FINISH(frame, L"DeleteCosFile", pOp->DeleteCosFile(wFileID));
}

// The twin of GetTokenAppInfo that the callers use.
HRESULT GetTovuAppInfo(IDeviceOperator* pDevCtx, char* pszAppName, BYTE* pAppInfo) {
  CApiFrame frame(kZiTraceSource, L"GetTovuAppInfo");
  ZI_API_CHECK_PTR(frame, pszAppName);
  ZI_API_CHECK_PTR(frame, pAppInfo);
  CDeviceOperator* pOp = nullptr;
  ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
  // Calls the same operator member as GetTokenAppInfo and traces the same step name, so the entry
  // name in the frame is what tells the two apart. A change to one should be made to the other.
  return ZI_API_FINISH(frame, L"GetTokenAppInfo", pOp->GetTokenAppInfo(pszAppName, pAppInfo));
}
