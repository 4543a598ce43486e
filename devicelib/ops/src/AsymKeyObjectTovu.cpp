// The button-confirm model's key object: the token asks the holder to press
// its button before a signature or a decryption, and the operator's callback
// carries the digest out and the signature back.
#include <zimo/CAsymKeyObject.h>

#include <zimo/ZiSecureBuffer.h>

#include "OperatorTrace.h"

#include <cstring>

ZI_TRACE_SOURCE("AsymKeyObjectTovu.cpp");

namespace {

// The callback record carries a 16-bit length and then the digest, later
// the signature.
constexpr unsigned kCallbackPayloadMax = ZI_CALLBACK_DATA_LEN - sizeof(WORD);

// The callback record holds a digest and then a signature: it is wiped
// whichever way the operation ends.
struct CWipedCallbackContext {
  ZI_CALLBACK_CONTEXT ctx{};
  CWipedCallbackContext() = default;
  ~CWipedCallbackContext() { ZiSecureZero(&ctx, sizeof(ctx)); }
  CWipedCallbackContext(const CWipedCallbackContext&) = delete;
  CWipedCallbackContext& operator=(const CWipedCallbackContext&) = delete;
};

// 00 01 opens a PKCS #1 v1.5 signature block; the callback record must be
// able to carry it.
bool IsSignatureBlock(const BYTE* pbyIn, unsigned nInLen) {
  return pbyIn != nullptr && nInLen > 2 && nInLen <= kCallbackPayloadMax && pbyIn[0] == 0x00 && pbyIn[1] == 0x01;
}

// The button wait of a signature: the callback record carries the signing
// input out (the confirm dialog signs again until the holder presses or
// refuses) and the signature back. *pnOutLen: the signature's length, or
// the room it needs.
HRESULT SignAfterButton(const wchar_t* pszFunction, CAsymKeyObject* pKey, const BYTE* pbyIn, unsigned nInLen,
                        BYTE* pbyOut, unsigned nCapacity, unsigned* pnOutLen, CSP_OPERATION_CALLBACK CSPOperationCB,
                        void* pCSPContext) {
  CWipedCallbackContext record;
  record.ctx.Handle = pKey;
  record.ctx.Code = static_cast<BYTE>(CB_SIGN_HASH);
  const WORD wInLen = static_cast<WORD>(nInLen);
  std::memcpy(record.ctx.Data, &wInLen, sizeof(wInLen));
  std::memcpy(record.ctx.Data + sizeof(WORD), pbyIn, nInLen);
  record.ctx.Callback = CSPOperationCB;
  const HRESULT r = CSPOperationCB(CB_SIGN_HASH, pCSPContext, &record.ctx);
  if (r != ZI_ERR_OK) {
    return r;
  }
  WORD wSignLen = 0;
  std::memcpy(&wSignLen, record.ctx.Data, sizeof(wSignLen));
  if (wSignLen > kCallbackPayloadMax) {
    ZI_FAIL(pszFunction, L"CHECK Data length", L"nSignLen > 261", ZI_ERR_INVALID_LENGTH);
  }
  if (wSignLen > nCapacity) {
    *pnOutLen = wSignLen;
    ZI_FAIL(pszFunction, L"CHECK *pbyOutLen SIZE", L"*pnOutlen < nSignLen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  std::memcpy(pbyOut, record.ctx.Data + sizeof(WORD), wSignLen);
  *pnOutLen = wSignLen;
  ZiTraceStep(pszFunction, L"CB_SIGN_HASH");
  return ZI_ERR_OK;
}

}  // namespace

// ---------------------------------------------------------------- CAsymKeyObjectTovu

CAsymKeyObjectTovu::CAsymKeyObjectTovu() { ZiTraceNote(L"CAsymKeyObjectTovu", L"Constructor"); }

CAsymKeyObjectTovu::~CAsymKeyObjectTovu() { ZiTraceNote(L"CAsymKeyObjectTovu", L"Destructor"); }

HRESULT CAsymKeyObjectTovu::PrikeySign(CAsymKeyObject* pKey, BYTE, const BYTE* pbyDigest, unsigned nDigestLen,
                                       BYTE* pbyOut, unsigned* pnOutLen, CSP_OPERATION_CALLBACK CSPOperationCB,
                                       void* pCSPContext) {
  static const wchar_t* const kFn = L"CAsymKeyObjectTovu::PrikeySign";
  ZI_CHECK_PTR(kFn, pnOutLen);
  ZI_CHECK_PTR(kFn, pKey);
  CDeviceContext* pDeviceContext = pKey->GetDeviceContext();
  if (pDeviceContext == nullptr) {
    *pnOutLen = 0;
    ZI_FAIL(kFn, L"CHECK pDeviceContext", L"NULL == pDeviceContext", ZI_ERR_INVALID_HANDLE);
  }
  ZI_CHECK_PTR(kFn, pbyDigest);
  ZI_CHECK_PTR(kFn, pbyOut);
  const unsigned nCapacity = *pnOutLen;
  unsigned nOutlen = pKey->GetResultLength(ZI_KEYOP_SIGN, nDigestLen);
  *pnOutLen = nOutlen;
  if (nCapacity < nOutlen) {
    ZI_FAIL(kFn, L"CHECK *pbyOutLen SIZE", L"*pnOutlen < nOutlen", ZI_ERR_BUFFER_TOO_SMALL);
  }
  // A digest the button wait could not hand over is no digest of any key.
  if (nDigestLen > kCallbackPayloadMax) {
    ZI_FAIL(kFn, L"CHECK nDigestLen", L"nDigestLen > 261", ZI_ERR_INVALID_LENGTH);
  }
  ZiTraceStep(kFn, L"CHECK *pbyOutLen SIZE");

  bool bRenewalLeft = true;
  bool bPinRequestLeft = true;
  HRESULT r = ZI_ERR_OK;
  for (;;) {
    unsigned nLen = nOutlen;
    r = pKey->SignDigest(pbyDigest, nDigestLen, pbyOut, &nLen);
    if (r == ZI_ERR_OK) {
      nOutlen = nLen;
      break;
    }
    if (ZiAsksForNewSession(r) && bRenewalLeft) {
      bRenewalLeft = false;
      const HRESULT hRenew = pDeviceContext->SetSessionKey(TRUE);
      if (hRenew != ZI_ERR_OK) {
        // r only asks the library for a new channel key, which means nothing
        // to a caller; why there is none (most often a token pulled while
        // it was being set up) does.
        r = ZiFoldResult(hRenew);
        break;
      }
      ZiTraceStep(kFn, L"SetSessionKey");
      continue;
    }
    if (r == ZI_ERR_SECURITY_STATUS && CSPOperationCB != nullptr && bPinRequestLeft) {
      bPinRequestLeft = false;
      r = CSPOperationCB(CB_INPUT_PIN, pCSPContext, nullptr);
      if (r != ZI_ERR_OK) {
        break;
      }
      ZiTraceStep(kFn, L"CB_INPUT_PIN");
      continue;
    }
    if (r == ZI_ERR_WAIT_BUTTON && CSPOperationCB != nullptr) {
      unsigned nSigned = nOutlen;
      r = SignAfterButton(kFn, pKey, pbyDigest, nDigestLen, pbyOut, nCapacity, &nSigned, CSPOperationCB,
                          pCSPContext);
      if (r == ZI_ERR_OK || r == ZI_ERR_BUFFER_TOO_SMALL) nOutlen = nSigned;
      break;
    }
    break;
  }
  *pnOutLen = nOutlen;
  ZI_STEP(kFn, L"SignDigest", r);
  return ZI_ERR_OK;
}

HRESULT CAsymKeyObjectTovu::PrikeyDec(CAsymKeyObject* pKey, const BYTE* pbyIn, unsigned nInLen, BYTE* pbyOut,
                                      unsigned* pnOutLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  static const wchar_t* const kFn = L"CAsymKeyObjectTovu::PrikeyDec";
  ZI_CHECK_PTR(kFn, pnOutLen);
  ZI_CHECK_PTR(kFn, pKey);
  const unsigned nCapacity = *pnOutLen;
  bool bPinRequestLeft = true;
  unsigned nLen = nCapacity;
  HRESULT r = ZI_ERR_OK;
  for (;;) {
    // Every try offers the caller's whole room again.
    nLen = nCapacity;
    r = pKey->PrikeyDec(pbyIn, nInLen, pbyOut, &nLen);
    // A PKCS #1 v1.5 signature block (00 01 ...) the caller padded itself
    // is a signature to the token: it waits for the button as for one, and
    // the key's signature takes the block as it stands.
    if (r == ZI_ERR_WAIT_BUTTON && CSPOperationCB != nullptr && IsSignatureBlock(pbyIn, nInLen)) {
      nLen = nCapacity;
      r = SignAfterButton(kFn, pKey, pbyIn, nInLen, pbyOut, nCapacity, &nLen, CSPOperationCB, pCSPContext);
      break;
    }
    if (r == ZI_ERR_SECURITY_STATUS && CSPOperationCB != nullptr && bPinRequestLeft) {
      bPinRequestLeft = false;
      const HRESULT hPin = CSPOperationCB(CB_INPUT_PIN, pCSPContext, nullptr);
      if (hPin == ZI_ERR_OK) {
        ZiTraceStep(kFn, L"CB_INPUT_PIN");
        continue;
      }
      r = hPin;
    }
    break;
  }
  *pnOutLen = nLen;
  ZI_STEP(kFn, L"PrikeyDec", r);
  return ZI_ERR_OK;
}
