// The frame every flat entry point runs: a scope trace, argument checks that
// trace their step or their failure, the token's mutex taken through the
// device handle or the key object and released on every path, and the
// operation's result traced and folded.
//
// Each source names itself once with ZI_TRACE_SOURCE and hands that name to
// its frames, so a failure line's file and line point at one check.
//
//   HRESULT VerifyPIN(IDeviceOperator* pDevCtx, ...) {
//     CApiFrame frame(kZiTraceSource, L"VerifyPIN");
//     ZI_API_CHECK_PTR(frame, pszPin);
//     ZI_API_CHECK(frame, nPinLen >= 4 && nPinLen <= 32, L"CHECK nPinLen", L"...");
//     CDeviceOperator* pOp = nullptr;
//     ZI_API_LOCK_DEVICE(frame, pDevCtx, pOp);
//     return frame.Finish(L"VerifyPIN", pOp->VerifyPIN(...));
//   }
#pragma once

#include <zimo/CAPDUPin.h>
#include <zimo/CAsymKeyObject.h>
#include <zimo/CDeviceOperator.h>
#include <zimo/ZiDefs.h>
#include <zimo/ZiTrace.h>

class CApiFrame {
 public:
  CApiFrame(const char* pszSource, const wchar_t* pszEntry)
      : m_scope(pszEntry), m_pszSource(pszSource), m_pszEntry(pszEntry) {}
  ~CApiFrame() { Unlock(); }
  CApiFrame(const CApiFrame&) = delete;
  CApiFrame& operator=(const CApiFrame&) = delete;

  // A check: its step line when it holds, else the failure line and false.
  bool Check(bool bHolds, int nLine, const wchar_t* pszStep, const wchar_t* pszReason,
             HRESULT hFail = ZI_ERR_INVALID_PARAMETER) {
    return CheckAt(bHolds, m_pszSource, nLine, pszStep, pszReason, hFail);
  }

  // A check written in another source (the shared checks below): its
  // failure line carries that source's name and line.
  bool CheckAt(bool bHolds, const char* pszSource, int nLine, const wchar_t* pszStep, const wchar_t* pszReason,
               HRESULT hFail = ZI_ERR_INVALID_PARAMETER) {
    if (bHolds) {
      ZiTraceStep(m_pszEntry, pszStep);
      return true;
    }
    ZiTraceFailure(pszSource, nLine, m_pszEntry, pszStep, pszReason, hFail);
    return false;
  }

  // CHECK_DEV_PCTX and the device's mutex. A handle of another kind (a key
  // or hash object passed by mistake) is refused like a missing one.
  HRESULT LockDevice(IDeviceOperator* pDevCtx, int nLine, CDeviceOperator** ppOperator) {
    auto* pOperator = ZiHandleAs<CDeviceOperator>(pDevCtx);
    if (!Check(pOperator != nullptr && pOperator->GetDeviceContext() != nullptr, nLine, L"CHECK_DEV_PCTX",
               L"pDevCtx == NULL")) {
      return ZI_ERR_INVALID_PARAMETER;
    }
    *ppOperator = pOperator;
    return Lock(pOperator->GetDeviceContext(), nLine);
  }

  // CHECK_ASYMKEY_PCTX and the mutex of the key's device. A handle of
  // another kind is refused like a missing key.
  HRESULT LockKey(CAsymKeyObject* pKeyCtx, int nLine) {
    auto* pKey = ZiHandleAs<CAsymKeyObject>(pKeyCtx);
    CDeviceContext* pContext = pKey != nullptr ? pKey->GetDeviceContext() : nullptr;
    if (!Check(pContext != nullptr, nLine, L"CHECK_ASYMKEY_PCTX", L"pKeyCtx == NULL")) {
      return ZI_ERR_INVALID_PARAMETER;
    }
    return Lock(pContext, nLine);
  }

  // Gives the mutex back at once: the release comes before the result of the
  // operation is looked at.
  void Unlock() {
    if (m_pLocked != nullptr) {
      m_pLocked->ReleaseDevMutex();
      m_pLocked = nullptr;
    }
  }

  // The end of every entry point: the mutex released, the operation's step
  // line or its folded failure.
  HRESULT Finish(const wchar_t* pszStep, HRESULT hResult, int nLine) {
    Unlock();
    if (hResult == ZI_ERR_OK) {
      ZiTraceStep(m_pszEntry, pszStep);
      return ZI_ERR_OK;
    }
    const HRESULT hFolded = ZiFoldResult(hResult);
    ZiTraceFailure(m_pszSource, nLine, m_pszEntry, pszStep, L"ZI_ERR_OK != hResult", hFolded);
    return hFolded;
  }

  // One intermediate step of an entry point that runs several: its step
  // line, or the mutex released and the folded failure traced.
  HRESULT Step(const wchar_t* pszStep, HRESULT hResult, int nLine) {
    if (hResult == ZI_ERR_OK) {
      ZiTraceStep(m_pszEntry, pszStep);
      return ZI_ERR_OK;
    }
    return Finish(pszStep, hResult, nLine);
  }

  const wchar_t* Entry() const { return m_pszEntry; }

 private:
  HRESULT Lock(CDeviceContext* pContext, int nLine) {
    const HRESULT hResult = ZiFoldResult(pContext->WaitDevMutex());
    if (hResult != ZI_ERR_OK) {
      ZiTraceFailure(m_pszSource, nLine, m_pszEntry, L"WaitDevMutex", L"ZI_ERR_OK != hResult", hResult);
      return hResult;
    }
    ZiTraceStep(m_pszEntry, L"WaitDevMutex");
    m_pLocked = pContext;
    return ZI_ERR_OK;
  }

  TraceHelper m_scope;
  const char* m_pszSource;
  const wchar_t* m_pszEntry;
  CDeviceContext* m_pLocked = nullptr;
};

// A check that returns the failure code from the entry point.
#define ZI_API_CHECK(frame, cond, step, reason)                   \
  do {                                                            \
    if (!(frame).Check((cond), __LINE__, (step), (reason))) {     \
      return ZI_ERR_INVALID_PARAMETER;                            \
    }                                                             \
  } while (0)

// As ZI_API_CHECK with a code of its own (the length checks).
#define ZI_API_CHECK_CODE(frame, cond, step, reason, code)            \
  do {                                                                \
    if (!(frame).Check((cond), __LINE__, (step), (reason), (code))) { \
      return (code);                                                  \
    }                                                                 \
  } while (0)

// A required pointer: step "CHECK p", reason "!p".
#define ZI_API_CHECK_PTR(frame, p) ZI_API_CHECK(frame, (p) != nullptr, L"CHECK " #p, L"!" #p)

// A required handle of the kind its parameter names: one of another kind is
// refused with the same line and code as a missing one.
template <class T>
bool ZiIsHandle(T* pHandle) noexcept {
  return ZiHandleAs<T>(pHandle) != nullptr;
}
#define ZI_API_CHECK_HANDLE(frame, p, reason) ZI_API_CHECK(frame, ZiIsHandle(p), L"CHECK " #p, (reason))

#define ZI_API_LOCK_DEVICE(frame, pDevCtx, pOperator)                              \
  do {                                                                             \
    const HRESULT hLock_ = (frame).LockDevice((pDevCtx), __LINE__, &(pOperator)); \
    if (hLock_ != ZI_ERR_OK) {                                                     \
      return hLock_;                                                               \
    }                                                                              \
  } while (0)

#define ZI_API_LOCK_KEY(frame, pKeyCtx)                          \
  do {                                                           \
    const HRESULT hLock_ = (frame).LockKey((pKeyCtx), __LINE__); \
    if (hLock_ != ZI_ERR_OK) {                                   \
      return hLock_;                                             \
    }                                                            \
  } while (0)

#define ZI_API_FINISH(frame, step, hr) (frame).Finish((step), (hr), __LINE__)

// A PIN length of 4 to 32 bytes: step "CHECK n", reason naming the limits.
#define ZI_API_CHECK_PIN_LEN(frame, n)                                           \
  ZI_API_CHECK(frame, (n) >= PIN_MIN_LENGTH && (n) <= PIN_MAX_LENGTH, L"CHECK " #n, \
               L"" #n " < PIN_MIN_LENGTH || " #n " > PIN_MAX_LENGTH")

// The trace names of the unlock and the reset flow's buffer checks.
struct SAdminBufNames {
  const wchar_t* pszBufStep;
  const wchar_t* pszBufReason;
  const wchar_t* pszLenStep;
  const wchar_t* pszLenReason;
  const wchar_t* pszFlagStep;
  const wchar_t* pszPinReason;
  const wchar_t* pszStep1Reason;
};

inline constexpr SAdminBufNames kUnlockBufNames = {
    L"CHECK pbyUnlockBuf",
    L"NULL == pbyUnlockBuf",
    L"CHECK pnUnlockBufLen",
    L"NULL == pnUnlockBufLen",
    L"CHECK byUnlockType and nUnlockBufLen",
    L"ZI_UNLOCK_PIN == byUnlockFlag && (nUnlockBufLen < PIN_MIN_LENGTH || nUnlockBufLen > PIN_MAX_LENGTH)",
    L"ZI_UNLOCK_KEY_STEP1 == byUnlockFlag && nUnlockBufLen < RSA_MODULUS_1024LEN"};

inline constexpr SAdminBufNames kResetBufNames = {
    L"CHECK pbyResetBuf",
    L"NULL == pbyResetBuf",
    L"CHECK pnResetBufLen",
    L"NULL == pnResetBufLen",
    L"CHECK byResetFlag and nResetBufLen",
    L"ZI_RESET_PIN == byResetFlag && (nResetBufLen < PIN_MIN_LENGTH || nResetBufLen > PIN_MAX_LENGTH)",
    L"ZI_RESET_KEY_STEP1 == byResetFlag && nResetBufLen < RSA_MODULUS_1024LEN"};

// The buffer of the unlock and reset flows: present, with its length
// (which is read, so the pointer must be there too), a PIN's length for
// flag 1 and room for serial number and challenge for flag 2. Flag 3 (the
// administrator's answer) passes with any length: the operator and the
// command refuse only an answer that does not fit one command. Other flags
// pass; the operator refuses them. Written once for both flows, each check
// traces this file's name and its own line.
inline HRESULT ZiCheckAdminBuf(CApiFrame& frame, const SAdminBufNames& names, BYTE byFlag, const BYTE* pbyBuf,
                               const unsigned* pnLen) {
  static constexpr char kSource[] = "ApiFrame.h";
  if (!frame.CheckAt(pbyBuf != nullptr, kSource, __LINE__, names.pszBufStep, names.pszBufReason)) {
    return ZI_ERR_INVALID_PARAMETER;
  }
  if (!frame.CheckAt(pnLen != nullptr, kSource, __LINE__, names.pszLenStep, names.pszLenReason)) {
    return ZI_ERR_INVALID_PARAMETER;
  }
  const unsigned nLen = *pnLen;
  if (byFlag == ZI_UNLOCK_PIN && (nLen < PIN_MIN_LENGTH || nLen > PIN_MAX_LENGTH)) {
    frame.CheckAt(false, kSource, __LINE__, names.pszFlagStep, names.pszPinReason);
    return ZI_ERR_INVALID_PARAMETER;
  }
  if (byFlag == ZI_UNLOCK_KEY_STEP1 && nLen < RSA_MODULUS_1024LEN) {
    frame.CheckAt(false, kSource, __LINE__, names.pszFlagStep, names.pszStep1Reason);
    return ZI_ERR_INVALID_PARAMETER;
  }
  frame.CheckAt(true, kSource, __LINE__, names.pszFlagStep, L"");
  return ZI_ERR_OK;
}

#define ZI_API_CHECK_ADMIN_BUF(frame, names, flag, buf, pnLen)                         \
  do {                                                                                 \
    const HRESULT hCheck_ = ZiCheckAdminBuf((frame), (names), (flag), (buf), (pnLen)); \
    if (hCheck_ != ZI_ERR_OK) {                                                        \
      return hCheck_;                                                                  \
    }                                                                                  \
  } while (0)
