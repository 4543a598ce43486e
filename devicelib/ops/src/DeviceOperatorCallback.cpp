// Operations with the caller's callback, and the wireless authentication
// and identification of the button-confirm model.
//
// They work on every operator: each runs the operator's own slot, so a
// button-confirm token gets its model's PIN operations and the
// administrator device its plain ones. The callback record carries PINs and
// reset data; it is wiped however the operation ends, and none of it is
// ever traced.
#include <zimo/CDeviceOperator.h>

#include <zimo/ZiSecureBuffer.h>

#include "OperatorTrace.h"

#include <algorithm>
#include <cstdint>
#include <vector>

ZI_TRACE_SOURCE("TovuOperator.cpp");

// These operations belong to the button-confirm family in the trace, on
// whichever operator they run.

namespace {

// Most bytes of reset data the callback record carries.
constexpr unsigned kRecordResetMax = 256;

// Writes the lowest byte first whatever the host's byte order: 256 becomes 00 01 00 00.
void StoreLE32(BYTE* pby, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) {
    pby[i] = static_cast<BYTE>(n >> (8 * i));
  }
}
// Each byte is widened to 32 unsigned bits before the shift; otherwise a top byte of 0x80 or more
// would be shifted into the sign bit of an int.
std::uint32_t LoadLE32(const BYTE* pby) {
  return static_cast<std::uint32_t>(pby[0]) | (static_cast<std::uint32_t>(pby[1]) << 8) |
         (static_cast<std::uint32_t>(pby[2]) << 16) | (static_cast<std::uint32_t>(pby[3]) << 24);
}

// The record handed to the callback when the token waits for its button:
// zero-filled when made, wiped when the operation is over.
class CCallbackRecord {
 public:
  // Keeps the operator and the callback as plain pointers and owns neither. The code is cut to one
  // byte, and Ask later passes that stored byte on.
  CCallbackRecord(IDeviceOperator* pOperator, DWORD dwCode, CSP_OPERATION_CALLBACK CSPOperationCB) : m_record{} {
    m_record.Handle = pOperator;
    m_record.Code = static_cast<BYTE>(dwCode);
    m_record.Callback = CSPOperationCB;
  }
  ~CCallbackRecord() { ZiSecureZero(&m_record, sizeof(m_record)); }
  // A copy would be a second place holding PINs or reset data, so the record can only be passed by
  // reference or pointer.
  CCallbackRecord(const CCallbackRecord&) = delete;
  CCallbackRecord& operator=(const CCallbackRecord&) = delete;

  BYTE* Data() { return m_record.Data; }
  // The callback gets the record itself, not a copy. It can therefore leave an answer in Data,
  // which InitTokenUser reads back after the call.
  HRESULT Ask(void* pCSPContext) { return m_record.Callback(m_record.Code, pCSPContext, &m_record); }

 private:
  ZI_CALLBACK_CONTEXT m_record;
};

// Runs an operation; when the token wants the user PIN first (6982), asks
// the callback once to verify it and runs the operation again.
template <class FnOperation>
HRESULT RunWithPinRetry(const wchar_t* pszFunction, const wchar_t* pszStep, CSP_OPERATION_CALLBACK CSPOperationCB,
                        void* pCSPContext, FnOperation&& fnOperation) {
  // Without a callback there is nobody to ask for the PIN, so the first ZI_ERR_SECURITY_STATUS
  // goes straight back to the caller.
  bool bRetryLeft = CSPOperationCB != nullptr;
  for (;;) {
    HRESULT hResult = fnOperation();
    if (hResult == ZI_ERR_SECURITY_STATUS && bRetryLeft) {
      // Spent before the callback is asked, so the operation runs twice at most. If it answers
      // 6982, the PIN is verified and it answers 6982 again, that second result is final.
      bRetryLeft = false;
      // The callback's result takes the place of the operation's: when the holder cancels or the
      // PIN is wrong, the caller sees that reason and not the security status.
      hResult = CSPOperationCB(CB_INPUT_PIN, pCSPContext, nullptr);
      if (hResult == ZI_ERR_OK) {
        ZiTraceStep(pszFunction, L"CSPOperationCB(CB_INPUT_PIN)");
        continue;
      }
    }
    // Reached by a success, by any other error, by a refused PIN request and by a second security
    // status; only a failure leaves through this step.
    ZI_STEP(pszFunction, pszStep, hResult);
    return ZI_ERR_OK;
  }
}

// The peer's public key as the wireless commands send it, and the length of
// the token's answer for that algorithm.
HRESULT PackPeerKey(const wchar_t* pszFunction, BYTE byAlgID, const void* pstKey, std::vector<BYTE>& packed,
                    unsigned* pnSignLen) {
  // The layout behind pstKey is chosen by byAlgID alone, so the caller must pass the structure
  // that belongs to the algorithm. The old content of packed is replaced.
  const auto* const pby = static_cast<const BYTE*>(pstKey);
  switch (byAlgID) {
    case ZI_ALG_POINT65:
      // Skips the first of the 65 bytes and keeps the other 64, at offsets 1 to 64.
      packed.assign(pby + 1, pby + 65);
      *pnSignLen = 64;
      return ZI_ERR_OK;
    case ZI_ALG_RSA2048: {
      const auto* const pKey = static_cast<const ZI_RSA_PUBLIC_KEY*>(pstKey);
      // Both lengths come from the caller's structure and steer the copies below, so one larger
      // than its field would read past it.
      if (pKey->ModulusLen > sizeof(pKey->Modulus) || pKey->PublicExponentLen > sizeof(pKey->PublicExponent)) {
        ZI_FAIL(pszFunction, L"CHECK pstKey", L"length > field", ZI_ERR_INVALID_LENGTH);
      }
      // Modulus and exponent follow each other with no length between them, each with its stated
      // length: 256 and 4 bytes make 260.
      packed.assign(pKey->Modulus, pKey->Modulus + pKey->ModulusLen);
      packed.insert(packed.end(), pKey->PublicExponent, pKey->PublicExponent + pKey->PublicExponentLen);
      *pnSignLen = 256;
      return ZI_ERR_OK;
    }
    case ZI_ALG_SM2: {
      const auto* const pKey = static_cast<const ZI_SM2_PUBLIC_KEY*>(pstKey);
      // The coordinates go out as whole fields, X first, because this structure is packed without
      // any length of its own.
      packed.assign(pKey->X, pKey->X + sizeof(pKey->X));
      packed.insert(packed.end(), pKey->Y, pKey->Y + sizeof(pKey->Y));
      *pnSignLen = 64;
      return ZI_ERR_OK;
    }
    default:
      ZI_FAIL(pszFunction, L"CHECK byAlgID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }
}

}  // namespace

// Tries the operator's plain VerifyPIN first and turns to the callback only when the token waits
// for its button. With no callback, ZI_ERR_WAIT_BUTTON itself goes back to the caller.
HRESULT CDeviceOperator::VerifyPIN(BYTE byPinType, const char* pszPin, BYTE nPinLen,
                                   CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  static const wchar_t* const kFn = L"CTovuOperator::VerifyPIN";
  // The record has room for a PIN of the longest accepted length only.
  if (nPinLen > PIN_MAX_LENGTH) {
    ZI_FAIL(kFn, L"CHECK nPinLen", L"nPinLen > PIN_MAX_LENGTH", ZI_ERR_INVALID_LENGTH);
  }
  HRESULT hResult = VerifyPIN(byPinType, pszPin, nPinLen);
  if (hResult == ZI_ERR_WAIT_BUTTON && CSPOperationCB != nullptr) {
    CCallbackRecord record(this, CB_VERIFY_PIN, CSPOperationCB);
    BYTE* const pbyData = record.Data();
    // Record layout: PIN type, PIN length, then the PIN without a terminator. A PIN of 6
    // characters fills Data[2] to Data[7].
    pbyData[0] = byPinType;
    pbyData[1] = nPinLen;
    std::copy_n(reinterpret_cast<const BYTE*>(pszPin), nPinLen, pbyData + 2);
    // From here on the callback's answer is the result of the whole operation, replacing the wait
    // status.
    hResult = record.Ask(pCSPContext);
  }
  ZI_STEP(kFn, L"VerifyPIN", hResult);
  return ZI_ERR_OK;
}

HRESULT CDeviceOperator::ChangePIN(BYTE byPinType, const char* pszOldPin, BYTE nOldPinLen, const char* pszNewPin,
                                   BYTE nNewPinLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  static const wchar_t* const kFn = L"CTovuOperator::ChangePIN";
  // Both lengths are checked before the token is asked, so a PIN the record could not carry is
  // refused whether or not a button wait would follow.
  if (nOldPinLen > PIN_MAX_LENGTH || nNewPinLen > PIN_MAX_LENGTH) {
    ZI_FAIL(kFn, L"CHECK nOldPinLen, nNewPinLen", L"length > PIN_MAX_LENGTH", ZI_ERR_INVALID_LENGTH);
  }
  HRESULT hResult = ChangePIN(byPinType, pszOldPin, nOldPinLen, pszNewPin, nNewPinLen);
  if (hResult == ZI_ERR_WAIT_BUTTON && CSPOperationCB != nullptr) {
    CCallbackRecord record(this, CB_CHANGE_PIN, CSPOperationCB);
    // Each PIN follows its own length, so the place of the second depends on the first. With
    // lengths 6 and 8 the old PIN is at 2 to 7, the new length at 8 and the new PIN at 9 to 16.
    BYTE* pbyData = record.Data();
    *pbyData++ = byPinType;
    *pbyData++ = nOldPinLen;
    pbyData = std::copy_n(reinterpret_cast<const BYTE*>(pszOldPin), nOldPinLen, pbyData);
    *pbyData++ = nNewPinLen;
    std::copy_n(reinterpret_cast<const BYTE*>(pszNewPin), nNewPinLen, pbyData);
    hResult = record.Ask(pCSPContext);
  }
  ZI_STEP(kFn, L"ChangePIN", hResult);
  return ZI_ERR_OK;
}

// Runs one step of the user reset, with the button wait handled by the callback. pnResetBufLen has
// two meanings: for the first step it is the room for the answer, for the other flags the length
// of the data brought in.
HRESULT CDeviceOperator::InitTokenUser(BYTE byResetFlag, BYTE* pbyResetBuf, unsigned* pnResetBufLen,
                                       CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  static const wchar_t* const kFn = L"CTovuOperator::InitTokenUser";
  ZI_CHECK_PTR(kFn, pbyResetBuf);
  ZI_CHECK_PTR(kFn, pnResetBufLen);
  // Saved before the plain call, which gets the pointer and can overwrite the length; the record
  // and the room check below need the caller's own figure.
  const unsigned nBufLen = *pnResetBufLen;
  // Flags 1 and 3 bring data that the record must carry whole. The first
  // step's length is only the room for its answer: the record offers what
  // it can hold, and the answer is checked against the caller's room.
  if (byResetFlag != ZI_RESET_KEY_STEP1 && nBufLen > kRecordResetMax) {
    ZI_FAIL(kFn, L"CHECK *pnResetBufLen", L"*pnResetBufLen > 256", ZI_ERR_INVALID_LENGTH);
  }
  HRESULT hResult = InitTokenUser(byResetFlag, pbyResetBuf, pnResetBufLen);
  if (hResult == ZI_ERR_WAIT_BUTTON && CSPOperationCB != nullptr) {
    CCallbackRecord record(this, CB_INIT_TOKEN_USER, CSPOperationCB);
    BYTE* const pbyData = record.Data();
    // Only the first step can be cut here: room for 1024 bytes is offered as 256. For the other
    // flags the check above has already refused anything longer.
    const unsigned nRecordLen = std::min(nBufLen, kRecordResetMax);
    pbyData[0] = byResetFlag;
    // The length takes Data[1] to Data[4], so the reset data starts at Data[5]. The answer is read
    // back from the same places.
    StoreLE32(pbyData + 1, nRecordLen);
    std::copy_n(pbyResetBuf, nRecordLen, pbyData + 5);
    hResult = record.Ask(pCSPContext);
    // For the other flags nothing is read back from the record, and buffer and length stay as the
    // plain call left them.
    if (hResult == ZI_ERR_OK && byResetFlag == ZI_RESET_KEY_STEP1) {
      // Serial number and challenge of a first step finished during the
      // wait come back in the record.
      const std::uint32_t nAnswer = LoadLE32(pbyData + 1);
      // The length was written by the callback and is checked against the record before it steers
      // a copy: 300 is refused, 256 still passes.
      if (nAnswer > kRecordResetMax) {
        ZI_FAIL(kFn, L"CHECK pCallbackContext->Data", L"length > 256", ZI_ERR_INVALID_LENGTH);
      }
      // Second limit, the caller's own room: an answer of 200 bytes for a buffer of 128 is refused
      // whole and nothing is copied, rather than cut short.
      if (nAnswer > nBufLen) {
        ZI_FAIL(kFn, L"CHECK *pnResetBufLen", L"*pnResetBufLen < nAnswerLen", ZI_ERR_BUFFER_TOO_SMALL);
      }
      std::copy_n(pbyData + 5, nAnswer, pbyResetBuf);
      *pnResetBufLen = nAnswer;
    }
  }
  ZI_STEP(kFn, L"InitTokenUser", hResult);
  return ZI_ERR_OK;
}

// The work is done by the plain CreateContainer, handed over as a lambda so that it can be run
// again after a PIN request. The lambda holds references to the arguments, which is sound because
// it is used only before this call returns.
HRESULT CDeviceOperator::CreateContainer(const char* pszContainerName, CSP_OPERATION_CALLBACK CSPOperationCB,
                                         void* pCSPContext) {
  static const wchar_t* const kFn = L"CTovuOperator::CreateContainer";
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_PARAMETER);
  }
  ZI_CHECK_PTR(kFn, pszContainerName);
  return RunWithPinRetry(kFn, L"CreateContainer", CSPOperationCB, pCSPContext,
                         [&] { return CreateContainer(pszContainerName); });
}

HRESULT CDeviceOperator::DeleteContainer(const char* pszContainerName, CSP_OPERATION_CALLBACK CSPOperationCB,
                                         void* pCSPContext) {
  static const wchar_t* const kFn = L"CTovuOperator::DeleteContainer";
  if (m_pDeviceContext == nullptr) {
    ZI_FAIL(kFn, L"CHECK m_pDeviceContext", L"NULL == m_pDeviceContext", ZI_ERR_INVALID_PARAMETER);
  }
  ZI_CHECK_PTR(kFn, pszContainerName);
  return RunWithPinRetry(kFn, L"DeleteContainer", CSPOperationCB, pCSPContext,
                         [&] { return DeleteContainer(pszContainerName); });
}

// Every argument goes unchanged into each try, so a run repeated after the PIN request asks for
// the same container, key use and algorithm.
HRESULT CDeviceOperator::GenerateKeyPair(const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID,
                                         CAsymKeyObject** ppKey, CSP_OPERATION_CALLBACK CSPOperationCB,
                                         void* pCSPContext) {
  static const wchar_t* const kFn = L"CTovuOperator::GenerateKeyPair";
  ZI_CHECK_PTR(kFn, pszContainerName);
  return RunWithPinRetry(kFn, L"GenerateKeyPair", CSPOperationCB, pCSPContext,
                         [&] { return GenerateKeyPair(pszContainerName, byKeySpec, byAlgID, ppKey); });
}

HRESULT CDeviceOperator::ImportKeyPair(const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID,
                                       const void* pKeyBuf, unsigned nKeyLen, const BYTE* pbyEncSymKey,
                                       unsigned nEncSymKeyLen, CAsymKeyObject** ppKey,
                                       CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  static const wchar_t* const kFn = L"CTovuOperator::ImportKeyPair";
  ZI_CHECK_PTR(kFn, pszContainerName);
  ZI_CHECK_PTR(kFn, pKeyBuf);
  // Only exchange key pairs come in from outside; signature keys are born
  // on the token.
  if (byKeySpec != ZI_KEY_EXCHANGE) {
    // Refused before the token or the callback is involved, so a signature key never leads to a
    // PIN request.
    ZI_FAIL(kFn, L"CHECK byKeyType", L"ZI_KEY_EXCHANGE != byKeyType", ZI_ERR_INVALID_KEY_TYPE);
  }
  return RunWithPinRetry(kFn, L"ImportKeyPair", CSPOperationCB, pCSPContext, [&] {
    return ImportKeyPair(pszContainerName, ZI_KEY_EXCHANGE, byAlgID, pKeyBuf, nKeyLen, pbyEncSymKey, nEncSymKeyLen,
                         ppKey);
  });
}

// The certificate buffer has to stay valid and unchanged while the callback runs, because a second
// try reads it again.
HRESULT CDeviceOperator::ImportCert(const char* pszContainerName, BYTE byKeySpec, const BYTE* pbyCertBuf,
                                    unsigned nCertLen, CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  static const wchar_t* const kFn = L"CTovuOperator::ImportCert";
  ZI_CHECK_PTR(kFn, pszContainerName);
  ZI_CHECK_PTR(kFn, pbyCertBuf);
  return RunWithPinRetry(kFn, L"ImportCert", CSPOperationCB, pCSPContext,
                         [&] { return ImportCert(pszContainerName, byKeySpec, pbyCertBuf, nCertLen); });
}

// Follows the same PIN rule as the container operations: one request at most, then the import runs
// once more with the same key data.
HRESULT CDeviceOperator::ImportEncSessionKey(WORD wKeyID, const BYTE* pbySymKeyBuf, unsigned nSymKeyLen,
                                             CSP_OPERATION_CALLBACK CSPOperationCB, void* pCSPContext) {
  static const wchar_t* const kFn = L"CTovuOperator::ImportEncSessionKey";
  ZI_CHECK_PTR(kFn, pbySymKeyBuf);
  return RunWithPinRetry(kFn, L"ImportEncSessionKey", CSPOperationCB, pCSPContext,
                         [&] { return ImportEncSessionKey(wKeyID, pbySymKeyBuf, nSymKeyLen); });
}

// What every wireless operation starts from: a context with its device
// record and the button-confirm model's PIN commands (other models have
// none, and answer 0x80070101).
static HRESULT WirelessTarget(CDeviceContext* pContext, const wchar_t* pszFunction, CDeviceInfo** ppRecord,
                              CAPDUPinTovu** ppPin) {
  // The checks run in the order of use, and the outputs can be used only after ZI_ERR_OK: a
  // failure at the last check has already filled in the device record.
  if (pContext == nullptr) {
    ZI_FAIL(pszFunction, L"CHECK pDeviceContext", L"NULL == pDeviceContext", ZI_ERR_INVALID_PARAMETER);
  }
  *ppRecord = pContext->GetDeviceHandle();
  if (*ppRecord == nullptr) {
    ZI_FAIL(pszFunction, L"CHECK pDeviceHandle", L"NULL == pDeviceHandle", ZI_ERR_INVALID_PARAMETER);
  }
  *ppPin = dynamic_cast<CAPDUPinTovu*>(pContext->GetAPDUPin());
  // The cast gives null both for another model's PIN commands and for a context that has none, so
  // one check covers the two cases.
  if (*ppPin == nullptr) {
    ZI_FAIL(pszFunction, L"DYNAMIC_CAST m_pApduPin", L"NULL == pApduPinTovu", ZI_ERR_INVALID_PARAMETER);
  }
  return ZI_ERR_OK;
}

// Sends the packed peer key together with the authentication code from the device record and
// returns the token's answer. WirelessIdentify puts that code into the record, so a successful
// identification is expected to come first.
HRESULT CDeviceOperator::WirelessAuth(BYTE byAlgID, const void* pstKey, BYTE* pbySignBuf, unsigned* pnSignLen) {
  static const wchar_t* const kFn = L"CTovuOperator::WirelessAuth";
  ZI_CHECK_PTR(kFn, pnSignLen);
  // Read at once, because the guard below overwrites the caller's variable on every later exit.
  const unsigned nCapacity = *pnSignLen;
  // The length goes back on every exit: 0 until the algorithm is known, then
  // what the algorithm answers, on success what the token answered.
  unsigned nSignLenOut = 0;
  struct CWriteBack {
    unsigned* pnOut;
    // A reference, not a copy, so the guard writes the value as it stands at the exit. It is
    // declared after nSignLenOut and so is destroyed before it.
    const unsigned& nValue;
    ~CWriteBack() { *pnOut = nValue; }
  } writeBack{pnSignLen, nSignLenOut};

  CDeviceInfo* pRecord = nullptr;
  CAPDUPinTovu* pPin = nullptr;
  if (const HRESULT hTarget = WirelessTarget(m_pDeviceContext, kFn, &pRecord, &pPin); hTarget != ZI_ERR_OK) {
    return hTarget;
  }
  ZI_CHECK_PTR(kFn, pstKey);
  ZI_CHECK_PTR(kFn, pbySignBuf);

  std::vector<BYTE> packed;
  unsigned nSignLen = 0;
  HRESULT hResult = PackPeerKey(kFn, byAlgID, pstKey, packed, &nSignLen);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  // From here on a failing exit reports the length the algorithm needs, 64 or 256, where earlier
  // ones report 0.
  nSignLenOut = nSignLen;
  // A caller can use this to learn the size: with ZI_ALG_RSA2048 and room for 64 bytes it gets
  // ZI_ERR_BUFFER_TOO_SMALL and the length 256, before a session key is asked for.
  if (nCapacity < nSignLen) {
    ZI_FAIL(kFn, L"CHECK *pnSignLen SIZE", L"*pnSignLen < signLen", ZI_ERR_BUFFER_TOO_SMALL);
  }

  hResult = SetSessionKey(FALSE);
  ZI_STEP(kFn, L"SetSessionKey", hResult);
  BYTE rgbAnswer[ZI_WIRELESS_AUTH_CAPACITY] = {};
  DWORD nAnswer = sizeof(rgbAnswer);
  hResult = pPin->WirelessAuth(byAlgID, pRecord->GetAuthCode(), packed.data(), static_cast<DWORD>(packed.size()),
                               rgbAnswer, &nAnswer);
  ZI_STEP(kFn, L"pApduPinTovu->WirelessAuth", hResult);
  nAnswer = std::min<DWORD>(nAnswer, sizeof(rgbAnswer));
  std::copy_n(rgbAnswer, nAnswer, pbySignBuf);
  nSignLenOut = nAnswer;
  return ZI_ERR_OK;
}

// Starts an identification: the peer's signature and packed key go to the token, and its answer
// comes back for use in WirelessIdentify. pnResponseLen is output only, so the caller's buffer
// must have room for ZI_WIRELESS_IDENTIFY_CAPACITY bytes.
HRESULT CDeviceOperator::WirelessIdentifyInit(BYTE byAlgID, const void* pstKey, const BYTE* pbySignBuf,
                                              unsigned nSignLen, BYTE* pbyResponseRandom, unsigned* pnResponseLen) {
  static const wchar_t* const kFn = L"CTovuOperator::WirelessIdentifyInit";
  ZI_CHECK_PTR(kFn, pnResponseLen);
  *pnResponseLen = 0;
  CDeviceInfo* pRecord = nullptr;
  CAPDUPinTovu* pPin = nullptr;
  if (const HRESULT hTarget = WirelessTarget(m_pDeviceContext, kFn, &pRecord, &pPin); hTarget != ZI_ERR_OK) {
    return hTarget;
  }
  ZI_CHECK_PTR(kFn, pstKey);
  ZI_CHECK_PTR(kFn, pbySignBuf);
  ZI_CHECK_PTR(kFn, pbyResponseRandom);

  std::vector<BYTE> packed;
  unsigned nAnswerLen = 0;
  HRESULT hResult = PackPeerKey(kFn, byAlgID, pstKey, packed, &nAnswerLen);
  if (hResult != ZI_ERR_OK) {
    return hResult;
  }
  // Asked for after the pointers and the key have been checked, so a call with a bad argument ends
  // before the channel is touched.
  hResult = SetSessionKey(FALSE);
  ZI_STEP(kFn, L"SetSessionKey", hResult);
  BYTE rgbAnswer[ZI_WIRELESS_IDENTIFY_CAPACITY] = {};
  DWORD nAnswer = sizeof(rgbAnswer);
  hResult = pPin->WirelessIdentify_Request(byAlgID, pbySignBuf, nSignLen, packed.data(),
                                           static_cast<DWORD>(packed.size()), rgbAnswer, &nAnswer);
  ZI_STEP(kFn, L"pApduPinTovu->WirelessIdentify_Request", hResult);
  // Keeps the copy inside the local array even if the command reports a longer answer than the
  // room it was given.
  nAnswer = std::min<DWORD>(nAnswer, sizeof(rgbAnswer));
  std::copy_n(rgbAnswer, nAnswer, pbyResponseRandom);
  *pnResponseLen = nAnswer;
  return ZI_ERR_OK;
}

// Finishes the identification: the token gets both random values and the signature, and its
// authentication code is kept in the device record. The code is not handed to the caller; success
// or failure is all that comes back.
HRESULT CDeviceOperator::WirelessIdentify(BYTE byFlag, const BYTE* pbySponsorRandom, unsigned nSponsorLen,
                                          const BYTE* pbyResponseRandom, unsigned nResponseLen,
                                          const BYTE* pbySignBuf, unsigned nSignLen) {
  static const wchar_t* const kFn = L"CTovuOperator::WirelessIdentify";
  CDeviceInfo* pRecord = nullptr;
  CAPDUPinTovu* pPin = nullptr;
  if (const HRESULT hTarget = WirelessTarget(m_pDeviceContext, kFn, &pRecord, &pPin); hTarget != ZI_ERR_OK) {
    return hTarget;
  }
  ZI_CHECK_PTR(kFn, pbySponsorRandom);
  ZI_CHECK_PTR(kFn, pbyResponseRandom);
  ZI_CHECK_PTR(kFn, pbySignBuf);

  // The token gets one block with the sponsor's random first, and the order matters because no
  // lengths travel inside it. With 32 bytes each, the sponsor's are at 0 to 31 and the responder's
  // at 32 to 63.
  std::vector<BYTE> randoms(pbySponsorRandom, pbySponsorRandom + nSponsorLen);
  randoms.insert(randoms.end(), pbyResponseRandom, pbyResponseRandom + nResponseLen);
  CWipedArray<ZI_WIRELESS_IDENTIFY_CAPACITY> authCode;
  DWORD nAuthCode = static_cast<DWORD>(authCode.size());
  const HRESULT hResult = pPin->WirelessIdentify_Response(byFlag, randoms.data(), static_cast<DWORD>(randoms.size()),
                                                          pbySignBuf, nSignLen, authCode.data(), &nAuthCode);
  // Handled by hand and not with ZI_STEP, since the stored code must be cleared before the
  // function returns; a code from an earlier identification would otherwise remain in use.
  if (hResult != ZI_ERR_OK) {
    // A failed identification leaves the host without a verified state.
    pRecord->SetAuthCode(nullptr, 0);
    ZI_FAIL(kFn, L"pApduPinTovu->WirelessIdentify_Response", ZI_REASON_STEP_FAILED, ZiFoldResult(hResult));
  }
  ZiTraceStep(kFn, L"pApduPinTovu->WirelessIdentify_Response");
  // Stores at most ZI_AUTH_CODE_LEN bytes; a longer answer is cut and a shorter one keeps its own
  // length. WirelessAuth reads the code from this record.
  pRecord->SetAuthCode(authCode.data(), std::min<DWORD>(nAuthCode, ZI_AUTH_CODE_LEN));
  return ZI_ERR_OK;
}
