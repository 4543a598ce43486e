// PIN operations: verification, change, the administrator-assisted unlock
// and application reset, the PIN status and dropping the verified state.
// No PIN leaves the host: each proof is hashed with a fresh challenge and
// encrypted under the key the token issued with it. PINs, digests, change
// blocks and auth codes stay in wiped buffers and are never traced; the
// trace carries steps, lengths and results only.
#include <zimo/CDeviceOperator.h>

#include <zimo/ZiSecureBuffer.h>

#include "OperatorTrace.h"
#include "PinProof.h"

#include <algorithm>

ZI_TRACE_SOURCE("DeviceOperator.cpp");

namespace {

// The unlock and the application reset run the same exchange with their
// own instruction; only the command halves, the names and the log entry
// differ.
struct SAdminFlow {
  const wchar_t* pszFunction;
  const wchar_t* pszBufCheck;     // "CHECK pbyUnlockBuf"
  const wchar_t* pszBufReason;    // "NULL == pbyUnlockBuf"
  const wchar_t* pszLenCheck;     // "CHECK pnUnlockBufLen"
  const wchar_t* pszLenReason;    // "NULL == pnUnlockBufLen"
  const wchar_t* pszFlagCheck;    // "CHECK byUnlockFlag"
  const wchar_t* pszSizeCheck;    // "CHECK *pnUnlockBufLen"
  const wchar_t* pszTooLong;      // "*pnUnlockBufLen > 254"
  const wchar_t* pszTooShort;     // "*pnUnlockBufLen < nSNLen + 16"
  const wchar_t* pszRequestStep;  // "m_pDeviceContext->GetAPDUPin()->UnlockPIN_Request"
  const wchar_t* pszResponseStep;
  HRESULT (CAPDUPin::*pfnRequest)(BYTE* pbyChallenge, BYTE* pbyKey);
  HRESULT (CAPDUPin::*pfnResponse)(BYTE byFlag, const BYTE* pbyResponse, DWORD nResponseLen);
  const char* pszLogName;
};

const SAdminFlow kUnlockFlow = {
    L"CDeviceOperator::UnlockPIN",
    L"CHECK pbyUnlockBuf",
    L"NULL == pbyUnlockBuf",
    L"CHECK pnUnlockBufLen",
    L"NULL == pnUnlockBufLen",
    L"CHECK byUnlockFlag",
    L"CHECK *pnUnlockBufLen",
    L"*pnUnlockBufLen > 254",
    L"*pnUnlockBufLen < nSNLen + 16",
    L"m_pDeviceContext->GetAPDUPin()->UnlockPIN_Request",
    L"m_pDeviceContext->GetAPDUPin()->UnlockPIN_Response",
    &CAPDUPin::UnlockPIN_Request,
    &CAPDUPin::UnlockPIN_Response,
    "UnlkPin",
};

const SAdminFlow kResetFlow = {
    L"CDeviceOperator::InitTokenUser",
    L"CHECK pbyResetBuf",
    L"NULL == pbyResetBuf",
    L"CHECK pnResetBufLen",
    L"NULL == pnResetBufLen",
    L"CHECK byResetFlag",
    L"CHECK *pnResetBufLen",
    L"*pnResetBufLen > 254",
    L"*pnResetBufLen < nSNLen + 16",
    L"m_pDeviceContext->GetAPDUPin()->ResetApplication_Request",
    L"m_pDeviceContext->GetAPDUPin()->ResetApplication_Response",
    &CAPDUPin::ResetApplication_Request,
    &CAPDUPin::ResetApplication_Response,
    "RstApp",
};

// Flag 1: the buffer is a PIN, proven like a verification. Flag 2: the
// token's serial number and a fresh challenge go back to the caller for an
// administrator to answer. Flag 3: that answer goes to the token as it is.
HRESULT RunAdminFlow(CDeviceOperator& op, const SAdminFlow& flow, BYTE byFlag, BYTE* pbyBuf, unsigned* pnLen) {
  const wchar_t* const kFn = flow.pszFunction;
  if (pbyBuf == nullptr) {
    ZI_FAIL(kFn, flow.pszBufCheck, flow.pszBufReason, ZI_ERR_INVALID_PARAMETER);
  }
  if (pnLen == nullptr) {
    ZI_FAIL(kFn, flow.pszLenCheck, flow.pszLenReason, ZI_ERR_INVALID_PARAMETER);
  }
  if (byFlag != ZI_UNLOCK_PIN && byFlag != ZI_UNLOCK_KEY_STEP1 && byFlag != ZI_UNLOCK_KEY_STEP2) {
    ZI_FAIL(kFn, flow.pszFlagCheck, L"TRUE", ZI_ERR_INVALID_FLAG);
  }
  // The administrator's answer goes out in one response command: a longer
  // one could only be cut short, so it is refused before anything is sent.
  if (byFlag == ZI_UNLOCK_KEY_STEP2 && *pnLen > ZI_PIN_RESPONSE_MAX_LEN) {
    ZI_FAIL(kFn, flow.pszSizeCheck, flow.pszTooLong, ZI_ERR_INVALID_LENGTH);
  }
  CDeviceContext* const pContext = op.GetDeviceContext();
  if (pContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_HANDLE);
  }

  HRESULT hResult = op.SetSessionKey(FALSE);
  ZI_STEP(kFn, L"SetSessionKey", hResult);
  CAPDUPin* const pPin = pContext->GetAPDUPin();

  if (byFlag == ZI_UNLOCK_KEY_STEP2) {
    hResult = (pPin->*flow.pfnResponse)(byFlag, pbyBuf, *pnLen);
    ZI_STEP(kFn, flow.pszResponseStep, hResult);
    ZiTraceLogResult(kFn, op.RecordZimoLog(flow.pszLogName));
    return ZI_ERR_OK;
  }

  CWipedArray<ZI_PIN_CHALLENGE_LEN> challenge;
  if (byFlag == ZI_UNLOCK_KEY_STEP1) {
    hResult = (pPin->*flow.pfnRequest)(challenge.data(), nullptr);
    ZI_STEP(kFn, flow.pszRequestStep, hResult);
    // The serial number lands in a buffer of the command's capacity first:
    // the caller's buffer receives it only once serial and challenge are
    // known to fit.
    BYTE rgbSerial[ZI_TOKEN_SN_MAX_LEN] = {};
    DWORD nSerial = sizeof(rgbSerial);
    hResult = pContext->GetAPDUChip()->GetTokenSN(rgbSerial, &nSerial);
    ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUChip()->GetTokenSN", hResult);
    nSerial = std::min<DWORD>(nSerial, ZI_TOKEN_SN_MAX_LEN);
    const unsigned nNeeded = static_cast<unsigned>(nSerial) + ZI_PIN_CHALLENGE_LEN;
    if (*pnLen < nNeeded) {
      ZI_FAIL(kFn, flow.pszSizeCheck, flow.pszTooShort, ZI_ERR_BUFFER_TOO_SMALL);
    }
    std::copy_n(rgbSerial, nSerial, pbyBuf);
    std::copy_n(challenge.data(), ZI_PIN_CHALLENGE_LEN, pbyBuf + nSerial);
    *pnLen = nNeeded;
    return ZI_ERR_OK;
  }

  // Flag 1.
  BYTE rgbKey[ZI_PIN_CHALLENGE_KEY_LEN] = {};
  hResult = (pPin->*flow.pfnRequest)(challenge.data(), rgbKey);
  ZI_STEP(kFn, flow.pszRequestStep, hResult);
  CPinCipher cipher;
  unsigned nCipher = 0;
  hResult = ZiPinResponse(kZiTraceSource, kFn, pbyBuf, *pnLen, challenge.data(), rgbKey, cipher, &nCipher);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  hResult = (pPin->*flow.pfnResponse)(byFlag, cipher.data(), nCipher);
  ZI_STEP(kFn, flow.pszResponseStep, hResult);
  ZiTraceLogResult(kFn, op.RecordZimoLog(flow.pszLogName));
  return ZI_ERR_OK;
}

}  // namespace

HRESULT CDeviceOperator::VerifyPIN(BYTE byPinType, const char* pszPinBuf, BYTE nPinLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::VerifyPIN";
  ZI_CHECK_PTR(kFn, pszPinBuf);
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_HANDLE);
  }
  // Whatever step fails, the host no longer counts the token as verified:
  // a stale auth code would only earn refusals later.
  CDeviceInfo* const pRecord = m_pDeviceContext->GetDeviceHandle();
  CAuthCodeDrop dropOnFailure(pRecord);

  HRESULT hResult = SetSessionKey(FALSE);
  ZI_STEP(kFn, L"SetSessionKey", hResult);

  CAPDUPin* const pPin = m_pDeviceContext->GetAPDUPin();
  CWipedArray<ZI_PIN_CHALLENGE_LEN> challenge;
  BYTE rgbKey[ZI_PIN_CHALLENGE_KEY_LEN] = {};
  hResult = pPin->VerifyPIN_Request(challenge.data(), rgbKey);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUPin()->VerifyPIN_Request", hResult);

  CPinCipher cipher;
  unsigned nCipher = 0;
  hResult = ZiPinResponse(kZiTraceSource, kFn, reinterpret_cast<const BYTE*>(pszPinBuf), nPinLen, challenge.data(), rgbKey,
                          cipher, &nCipher);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }

  CWipedArray<ZI_AUTH_CODE_LEN> authCode;
  DWORD nAuthCode = ZI_AUTH_CODE_LEN;
  hResult = pPin->VerifyPIN_Response(byPinType, cipher.data(), nCipher, authCode.data(), &nAuthCode);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUPin()->VerifyPIN_Response", hResult);
  pRecord->SetAuthCode(authCode.data(), std::min<DWORD>(nAuthCode, ZI_AUTH_CODE_LEN));
  dropOnFailure.Disarm();
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen, const char* pszNewPin,
                                   BYTE nNewPinLen) {
  static const wchar_t* const kFn = L"CDeviceOperator::ChangePIN";
  ZI_CHECK_PTR(kFn, pszOldPin);
  ZI_CHECK_PTR(kFn, pszNewPin);
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_HANDLE);
  }
  // Success or not, the owner verifies again before the next privileged
  // command: the token drops its verified state on a change.
  CAuthCodeDrop dropAlways(m_pDeviceContext->GetDeviceHandle());

  HRESULT hResult = SetSessionKey(FALSE);
  ZI_STEP(kFn, L"SetSessionKey", hResult);

  CAPDUPin* const pPin = m_pDeviceContext->GetAPDUPin();
  CWipedArray<ZI_PIN_CHALLENGE_LEN> challenge;
  BYTE rgbKey[ZI_PIN_CHALLENGE_KEY_LEN] = {};
  hResult = pPin->ChangePIN_Request(challenge.data(), rgbKey);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUPin()->ChangePIN_Request", hResult);

  CPinCipher cipher;
  unsigned nCipher = 0;
  hResult = ZiChangePinResponse(kZiTraceSource, kFn, reinterpret_cast<const BYTE*>(pszOldPin), nOldPinLen,
                                reinterpret_cast<const BYTE*>(pszNewPin), nNewPinLen, challenge.data(), rgbKey, cipher,
                                &nCipher);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }

  hResult = pPin->ChangePIN_Response(byPinType, cipher.data(), nCipher);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUPin()->ChangePIN_Response", hResult);
  ZiTraceLogResult(kFn, RecordZimoLog("ChgPin"));
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::UnlockPIN(BYTE byUnlockFlag, BYTE* pbyUnlockBuf, unsigned* pnUnlockBufLen) {
  return RunAdminFlow(*this, kUnlockFlow, byUnlockFlag, pbyUnlockBuf, pnUnlockBufLen);
}

HRESULT CDeviceOperator::GetPINStatus(BYTE byPinType, BYTE* pnLeftTimes, BYTE* pnSecStatus, BYTE* pnDefault,
                                      BYTE* pbyExtraStatus) {
  static const wchar_t* const kFn = L"CDeviceOperator::GetPINStatus";
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_HANDLE);
  }
  HRESULT hResult = SetSessionKey(FALSE);
  ZI_STEP(kFn, L"SetSessionKey", hResult);
  // The command class places reply byte 1 in pnLeftTimes, 3 in pnSecStatus,
  // 2 in pnDefault and 0 in pbyExtraStatus, skipping NULL destinations.
  hResult = m_pDeviceContext->GetAPDUPin()->GetPINStatus(byPinType, pnLeftTimes, pnSecStatus, pnDefault,
                                                        pbyExtraStatus);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUPin()->GetPINStatus", hResult);
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::ClearAuthCode() {
  static const wchar_t* const kFn = L"CDeviceOperator::ClearAuthCode";
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_HANDLE);
  }
  HRESULT hResult = m_pDeviceContext->GetAPDUPin()->ClearAuthCode();
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUPin()->ClearAuthCode", hResult);
  CDeviceInfo* const pRecord = m_pDeviceContext->GetDeviceHandle();
  if (pRecord->GetAuthCodeLen() != 0) {
    hResult = pRecord->SetAuthCode(nullptr, 0);
    ZI_STEP(kFn, L"m_pDeviceContext->GetDeviceHandle()->SetAuthCode", hResult);
  }
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen) {
  return RunAdminFlow(*this, kResetFlow, byResetFlag, pbyResetBuf, pnResetBufLen);
}
