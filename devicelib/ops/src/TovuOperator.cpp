// The button-confirm model's operator: PIN operations over the model's own
// PIN commands that renew the session key only when the token asks for it,
// and the button wait that the caller runs from its callback.
//
// PINs, proofs, reset data and auth codes stay in wiped buffers and are
// never traced; the trace carries steps, lengths and results only.
#include <zimo/CTovuOperator.h>

#include <zimo/CAsymKeyObject.h>
#include <zimo/ZiSecureBuffer.h>
#include <zimo/ZiSettings.h>

#include "OperatorTrace.h"
#include "PinProof.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

ZI_TRACE_SOURCE("TovuOperator.cpp");

namespace {

// What a caller's callback answers when its owner gave up or its own time
// ran out; also what the machine's wait limit ends a wait with.
constexpr HRESULT kCancelledByUser = static_cast<HRESULT>(0x8010006Eu);
constexpr HRESULT kWaitTimeout = static_cast<HRESULT>(0x8010000Au);

// Between two tries of a waiting operation.
constexpr auto kButtonPollInterval = std::chrono::milliseconds(300);

// Bounds of the callback record's fields.
constexpr unsigned kRecordPinMax = PIN_MAX_LENGTH;
constexpr unsigned kRecordDigestMax = 256;
constexpr unsigned kRecordSignatureMax = 256;
constexpr unsigned kRecordResetMax = 256;

// Sends the first command of an operation; when the token asks for a new
// session key, installs one and sends the command once more. The second
// answer stands, whatever it is.
template <class FnCommand>
HRESULT SendRenewingSession(CDeviceOperator& op, const wchar_t* pszFunction, FnCommand&& fnCommand) {
  const HRESULT hResult = fnCommand();
  if (!ZiAsksForNewSession(hResult)) {
    return hResult;
  }
  const HRESULT hSession = op.SetSessionKey(TRUE);
  ZI_STEP(pszFunction, L"SetSessionKey", hSession);
  return fnCommand();
}

CAPDUPinTovu* ModelPinCommands(CDeviceContext* pContext) {
  return pContext != nullptr ? dynamic_cast<CAPDUPinTovu*>(pContext->GetAPDUPin()) : nullptr;
}

std::uint16_t LoadLE16(const BYTE* pby) { return static_cast<std::uint16_t>(pby[0] | (pby[1] << 8)); }
void StoreLE16(BYTE* pby, unsigned n) {
  pby[0] = static_cast<BYTE>(n);
  pby[1] = static_cast<BYTE>(n >> 8);
}
std::uint32_t LoadLE32(const BYTE* pby) {
  return static_cast<std::uint32_t>(pby[0]) | (static_cast<std::uint32_t>(pby[1]) << 8) |
         (static_cast<std::uint32_t>(pby[2]) << 16) | (static_cast<std::uint32_t>(pby[3]) << 24);
}
void StoreLE32(BYTE* pby, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) {
    pby[i] = static_cast<BYTE>(n >> (8 * i));
  }
}

// The arguments of a waiting operation, copied out of the callback record
// into buffers that are wiped however the wait ends.
struct SWaitArgs {
  BYTE byType = 0;  // PIN type, or reset flag
  CWipedArray<kRecordPinMax> pin;
  BYTE nPinLen = 0;
  CWipedArray<kRecordPinMax> newPin;
  BYTE nNewPinLen = 0;
  CWipedArray<kRecordDigestMax> digest;
  unsigned nDigestLen = 0;
  CWipedArray<kRecordSignatureMax> signature;
  unsigned nSignatureLen = 0;
  CWipedArray<kRecordResetMax> reset;
  unsigned nResetLen = 0;
};

// Reads the record's Data by its code; false when a length in it exceeds
// what the record can hold.
bool ReadWaitArgs(const ZI_CALLBACK_CONTEXT& context, SWaitArgs& args) {
  const BYTE* const pby = context.Data;
  switch (context.Code) {
    case CB_VERIFY_PIN:
      args.byType = pby[0];
      args.nPinLen = pby[1];
      if (args.nPinLen > kRecordPinMax) return false;
      std::copy_n(pby + 2, args.nPinLen, args.pin.data());
      return true;
    case CB_CHANGE_PIN: {
      args.byType = pby[0];
      args.nPinLen = pby[1];
      if (args.nPinLen > kRecordPinMax) return false;
      std::copy_n(pby + 2, args.nPinLen, args.pin.data());
      const BYTE* const pbyNew = pby + 2 + args.nPinLen;
      args.nNewPinLen = pbyNew[0];
      if (args.nNewPinLen > kRecordPinMax) return false;
      std::copy_n(pbyNew + 1, args.nNewPinLen, args.newPin.data());
      return true;
    }
    case CB_SIGN_HASH:
      args.nDigestLen = LoadLE16(pby);
      if (args.nDigestLen > kRecordDigestMax) return false;
      std::copy_n(pby + 2, args.nDigestLen, args.digest.data());
      args.nSignatureLen = kRecordSignatureMax;
      return true;
    case CB_INIT_TOKEN_USER:
      args.byType = pby[0];
      args.nResetLen = LoadLE32(pby + 1);
      if (args.nResetLen > kRecordResetMax) return false;
      std::copy_n(pby + 5, args.nResetLen, args.reset.data());
      return true;
    default:
      return false;
  }
}

}  // namespace

CTovuOperator::CTovuOperator(CTovuContext* pDeviceContext) : CDeviceOperator(pDeviceContext) {
  m_nReadPageSize = 2048;
  ZiTraceNote(L"CTovuOperator", L"Constructor");
}

CTovuOperator::~CTovuOperator() {
  ZiTraceNote(L"CTovuOperator", L"Destructor");
}

HRESULT CTovuOperator::VerifyPIN(BYTE byPinType, const char* pszPinBuf, BYTE nPinLen) {
  static const wchar_t* const kFn = L"CTovuOperator::VerifyPIN";
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_PARAMETER);
  }
  ZI_CHECK_PTR(kFn, pszPinBuf);
  CAPDUPinTovu* const pPin = ModelPinCommands(m_pDeviceContext);
  if (pPin == nullptr) {
    ZI_FAIL(kFn, L"DYNAMIC_CAST m_pApduPin", L"NULL == pApduPinTovu", ZI_ERR_INVALID_PARAMETER);
  }
  CDeviceInfo* const pRecord = m_pDeviceContext->GetDeviceHandle();
  CAuthCodeDrop dropOnFailure(pRecord);

  CWipedArray<ZI_PIN_CHALLENGE_LEN> challenge;
  BYTE rgbKey[ZI_PIN_CHALLENGE_KEY_LEN] = {};
  HRESULT hResult = SendRenewingSession(
      *this, kFn, [&] { return pPin->VerifyPIN_Request(byPinType, challenge.data(), rgbKey); });
  ZI_STEP(kFn, L"pApduPinTovu->VerifyPIN_Request", hResult);

  CPinCipher cipher;
  unsigned nCipher = 0;
  hResult = ZiPinResponse(kZiTraceSource, kFn, reinterpret_cast<const BYTE*>(pszPinBuf), nPinLen, challenge.data(), rgbKey,
                          cipher, &nCipher);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }

  CWipedArray<ZI_AUTH_CODE_LEN> authCode;
  DWORD nAuthCode = ZI_AUTH_CODE_LEN;
  hResult = pPin->VerifyPIN_Response(cipher.data(), nCipher, authCode.data(), &nAuthCode);
  ZI_STEP(kFn, L"pApduPinTovu->VerifyPIN_Response", hResult);
  pRecord->SetAuthCode(authCode.data(), std::min<DWORD>(nAuthCode, ZI_AUTH_CODE_LEN));
  dropOnFailure.Disarm();
  return ZI_ERR_OK;
}

HRESULT CTovuOperator::ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen, const char* pszNewPin,
                                 BYTE nNewPinLen) {
  static const wchar_t* const kFn = L"CTovuOperator::ChangePIN";
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_PARAMETER);
  }
  // Success or not, the owner verifies again before the next privileged
  // command.
  CAuthCodeDrop dropAlways(m_pDeviceContext->GetDeviceHandle());
  ZI_CHECK_PTR(kFn, pszOldPin);
  ZI_CHECK_PTR(kFn, pszNewPin);
  CAPDUPinTovu* const pPin = ModelPinCommands(m_pDeviceContext);
  if (pPin == nullptr) {
    ZI_FAIL(kFn, L"DYNAMIC_CAST m_pApduPin", L"NULL == pApduPinTovu", ZI_ERR_INVALID_PARAMETER);
  }

  CWipedArray<ZI_PIN_CHALLENGE_LEN> challenge;
  BYTE rgbKey[ZI_PIN_CHALLENGE_KEY_LEN] = {};
  HRESULT hResult = SendRenewingSession(
      *this, kFn, [&] { return pPin->ChangePIN_Request(byPinType, challenge.data(), rgbKey); });
  ZI_STEP(kFn, L"pApduPinTovu->ChangePIN_Request", hResult);

  CPinCipher cipher;
  unsigned nCipher = 0;
  hResult = ZiChangePinResponse(kZiTraceSource, kFn, reinterpret_cast<const BYTE*>(pszOldPin), nOldPinLen,
                                reinterpret_cast<const BYTE*>(pszNewPin), nNewPinLen, challenge.data(), rgbKey, cipher,
                                &nCipher);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }

  hResult = pPin->ChangePIN_Response(cipher.data(), nCipher);
  ZI_STEP(kFn, L"pApduPinTovu->ChangePIN_Response", hResult);
  ZiTraceLogResult(kFn, RecordZimoLog("ChgPin"));
  return ZI_ERR_OK;
}

HRESULT CTovuOperator::InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen) {
  static const wchar_t* const kFn = L"CTovuOperator::InitTokenUser";
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_PARAMETER);
  }
  ZI_CHECK_PTR(kFn, pbyResetBuf);
  ZI_CHECK_PTR(kFn, pnResetBufLen);
  if (byResetFlag != ZI_RESET_PIN && byResetFlag != ZI_RESET_KEY_STEP1 && byResetFlag != ZI_RESET_KEY_STEP2) {
    ZI_FAIL(kFn, L"CHECK byResetFlag", L"TRUE", ZI_ERR_INVALID_FLAG);
  }
  // The administrator's answer goes out in one response command: a longer
  // one could only be cut short, so it is refused before anything is sent.
  if (byResetFlag == ZI_RESET_KEY_STEP2 && *pnResetBufLen > ZI_PIN_RESPONSE_MAX_LEN) {
    ZI_FAIL(kFn, L"CHECK *pnResetBufLen", L"*pnResetBufLen > 254", ZI_ERR_INVALID_LENGTH);
  }
  CAPDUPin* const pPin = m_pDeviceContext->GetAPDUPin();
  static const wchar_t* const kRequestStep = L"m_pDeviceContext->GetAPDUPin()->ResetApplication_Request";
  static const wchar_t* const kResponseStep = L"m_pDeviceContext->GetAPDUPin()->ResetApplication_Response";

  HRESULT hResult = ZI_ERR_OK;
  if (byResetFlag == ZI_RESET_KEY_STEP2) {
    hResult = SendRenewingSession(
        *this, kFn, [&] { return pPin->ResetApplication_Response(byResetFlag, pbyResetBuf, *pnResetBufLen); });
    ZI_STEP(kFn, kResponseStep, hResult);
    ZiTraceLogResult(kFn, RecordZimoLog("RstApp"));
    return ZI_ERR_OK;
  }

  CWipedArray<ZI_PIN_CHALLENGE_LEN> challenge;
  BYTE rgbKey[ZI_PIN_CHALLENGE_KEY_LEN] = {};
  hResult = SendRenewingSession(*this, kFn,
                                [&] { return pPin->ResetApplication_Request(challenge.data(), rgbKey); });
  ZI_STEP(kFn, kRequestStep, hResult);

  if (byResetFlag == ZI_RESET_KEY_STEP1) {
    // The serial number lands in a buffer of the command's capacity first:
    // the caller's buffer receives it only once serial and challenge fit.
    BYTE rgbSerial[ZI_TOKEN_SN_MAX_LEN] = {};
    DWORD nSerial = sizeof(rgbSerial);
    hResult = m_pDeviceContext->GetAPDUChip()->GetTokenSN(rgbSerial, &nSerial);
    ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUChip()->GetTokenSN", hResult);
    nSerial = std::min<DWORD>(nSerial, ZI_TOKEN_SN_MAX_LEN);
    const unsigned nNeeded = static_cast<unsigned>(nSerial) + ZI_PIN_CHALLENGE_LEN;
    if (*pnResetBufLen < nNeeded) {
      ZI_FAIL(kFn, L"CHECK *pnResetBufLen", L"*pnResetBufLen < nSNLen + 16", ZI_ERR_BUFFER_TOO_SMALL);
    }
    std::copy_n(rgbSerial, nSerial, pbyResetBuf);
    std::copy_n(challenge.data(), ZI_PIN_CHALLENGE_LEN, pbyResetBuf + nSerial);
    *pnResetBufLen = nNeeded;
    return ZI_ERR_OK;
  }

  CPinCipher cipher;
  unsigned nCipher = 0;
  hResult = ZiPinResponse(kZiTraceSource, kFn, pbyResetBuf, *pnResetBufLen, challenge.data(), rgbKey, cipher, &nCipher);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  hResult = pPin->ResetApplication_Response(byResetFlag, cipher.data(), nCipher);
  ZI_STEP(kFn, kResponseStep, hResult);
  ZiTraceLogResult(kFn, RecordZimoLog("RstApp"));
  return ZI_ERR_OK;
}

HRESULT CTovuOperator::WaitPressButton(void* pCSPContext, void* pCallbackContext) {
  static const wchar_t* const kFn = L"CTovuOperator::WaitPressButton";
  if (pCallbackContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK pMiddlewareConext", L"NULL == pCallbackContext", ZI_ERR_INVALID_PARAMETER);
  }
  auto* const pContext = static_cast<ZI_CALLBACK_CONTEXT*>(pCallbackContext);
  if (pContext->Handle == nullptr) {
    ZI_FAIL(kFn, L"CHECK pCallbackContext->Handle", L"NULL == pDevOptr", ZI_ERR_INVALID_PARAMETER);
  }
  const BYTE byCode = pContext->Code;
  if (byCode < CB_VERIFY_PIN || byCode > CB_INIT_TOKEN_USER) {
    ZI_FAIL(kFn, L"CHECK pCallbackContext->Code", L"TRUE", ZI_ERR_INVALID_FLAG);
  }
  // Without the callback nobody could ever end a wait the token keeps up.
  if (pContext->Callback == nullptr) {
    ZI_FAIL(kFn, L"CHECK pCallbackContext->Callback", L"NULL == pCallbackContext->Callback", ZI_ERR_INVALID_PARAMETER);
  }
  SWaitArgs args;
  if (!ReadWaitArgs(*pContext, args)) {
    ZI_FAIL(kFn, L"CHECK pCallbackContext->Data", L"length > field", ZI_ERR_INVALID_LENGTH);
  }

  // The device whose wait a cancel ends, and the step named in the trace.
  IDeviceOperator* pOperator = nullptr;
  CAsymKeyObject* pKey = nullptr;
  CDeviceContext* pDevice = nullptr;
  const wchar_t* pszStep = nullptr;
  if (byCode == CB_SIGN_HASH) {
    pKey = static_cast<CAsymKeyObject*>(pContext->Handle);
    pDevice = pKey->GetDeviceContext();
    pszStep = L"SignDigest";
  } else {
    pOperator = static_cast<IDeviceOperator*>(pContext->Handle);
    if (auto* pDeviceOperator = dynamic_cast<CDeviceOperator*>(pOperator)) {
      pDevice = pDeviceOperator->GetDeviceContext();
    }
    pszStep = byCode == CB_VERIFY_PIN ? L"VerifyPIN" : byCode == CB_CHANGE_PIN ? L"ChangePIN" : L"InitTokenUser";
  }

  const unsigned nResetIn = args.nResetLen;
  const auto runOperation = [&]() -> HRESULT {
    switch (byCode) {
      case CB_VERIFY_PIN:
        return pOperator->VerifyPIN(args.byType, reinterpret_cast<const char*>(args.pin.data()), args.nPinLen);
      case CB_CHANGE_PIN:
        return pOperator->ChangePIN(args.byType, reinterpret_cast<const char*>(args.pin.data()), args.nPinLen,
                                    reinterpret_cast<const char*>(args.newPin.data()), args.nNewPinLen);
      case CB_SIGN_HASH:
        args.nSignatureLen = kRecordSignatureMax;
        return pKey->SignDigest(args.digest.data(), args.nDigestLen, args.signature.data(), &args.nSignatureLen);
      default: {
        // A first reset step writes into the buffer it was given: each try
        // starts again from the length the record carried.
        unsigned nLen = nResetIn;
        const HRESULT hr = pOperator->InitTokenUser(args.byType, args.reset.data(), &nLen);
        args.nResetLen = nLen;
        return hr;
      }
    }
  };

  // The machine's limit holds whatever the callback answers: a caller that
  // never says stop must not keep the token (and its mutex) for ever.
  const auto limit = std::chrono::seconds(ZiButtonWaitLimitSeconds());
  const auto start = std::chrono::steady_clock::now();
  HRESULT hResult = ZI_ERR_OK;
  for (;;) {
    hResult = runOperation();
    if (hResult != ZI_ERR_WAIT_BUTTON) {
      break;
    }
    HRESULT hState = pContext->Callback(CB_WAIT_STATE, pCSPContext, nullptr);
    if (hState == ZI_ERR_OK && std::chrono::steady_clock::now() - start >= limit) {
      ZiTraceNote(kFn, L"ButtonWaitLimitSeconds reached");
      hState = kWaitTimeout;
    }
    if (hState != ZI_ERR_OK) {
      // Any answer but "go on" ends the wait, and the token must stop
      // waiting too, or its next command would still find it waiting.
      const HRESULT hCancel = CancelPressButton(pDevice);
      wchar_t szLine[ZI_TRACE_LINE_CHARS];
      ZiFormatTraceLine(szLine, L"CancelPressButton [HRESULT:0x%x]", static_cast<unsigned>(hCancel));
      ZiTraceNote(kFn, szLine);
      hResult = ZiFoldResult(hState);
      ZI_FAIL(kFn, L"Callback(CB_WAIT_STATE)", hState == kCancelledByUser ? L"SCARD_W_CANCELLED_BY_USER"
                                               : hState == kWaitTimeout   ? L"SCARD_E_TIMEOUT"
                                                                          : L"ZI_ERR_OK != hWaitState", hResult);
    }
    std::this_thread::sleep_for(kButtonPollInterval);
  }
  if (hResult != ZI_ERR_OK) {
    ZI_FAIL(kFn, pszStep, ZI_REASON_STEP_FAILED, ZiFoldResult(hResult));
  }

  if (byCode == CB_SIGN_HASH) {
    const unsigned nSignature = std::min(args.nSignatureLen, kRecordSignatureMax);
    StoreLE16(pContext->Data, nSignature);
    std::copy_n(args.signature.data(), nSignature, pContext->Data + 2);
  } else if (byCode == CB_INIT_TOKEN_USER && args.byType == ZI_RESET_KEY_STEP1) {
    // Serial number and challenge go back to the operation that waits, in
    // the layout the record came with.
    const unsigned nReset = std::min(args.nResetLen, kRecordResetMax);
    StoreLE32(pContext->Data + 1, nReset);
    std::copy_n(args.reset.data(), nReset, pContext->Data + 5);
  }
  ZiTraceStep(kFn, pszStep);
  return ZI_ERR_OK;
}

HRESULT CTovuOperator::CancelPressButton(CDeviceContext* pDeviceContext) {
  static const wchar_t* const kFn = L"CTovuOperator::CancelPressButton";
  ZI_CHECK_PTR(kFn, pDeviceContext);
  // The user PIN's status query ends the token's wait; the status itself is
  // of no interest here.
  const HRESULT hResult =
      pDeviceContext->GetAPDUPin()->GetPINStatus(ZI_PIN_TYPE_USER, nullptr, nullptr, nullptr, nullptr);
  ZI_STEP(kFn, L"m_pDeviceContext->GetAPDUPin()->GetPINStatus", hResult);
  return ZI_ERR_OK;
}
