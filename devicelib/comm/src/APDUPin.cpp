/*
 * Builds the token's PIN, authentication and session key commands and sends them through the CAPDU
 * base. A PIN operation takes two calls: a request fetches a challenge, and optionally a key, into
 * the caller's buffers, and the matching response call sends the caller's answer. Both halves use
 * the same instruction byte and differ in P1. Header, data and Le are set on the object itself
 * before the send, so one object can carry only one command at a time.
 */
#include <zimo/CAPDUPin.h>

#include "APDUCommand.h"

#include <zimo/ZiDefs.h>

#include <algorithm>
#include <array>
#include <cstring>

ZI_TRACE_SOURCE("APDUPin.cpp");

namespace {

constexpr BYTE INS_SET_SESSION_KEY = 0x0A;
constexpr BYTE INS_EXTERNAL_AUTH = 0x10;
constexpr BYTE INS_PIN_STATUS = 0x14;
constexpr BYTE INS_CHANGE_PIN = 0x16;
constexpr BYTE INS_VERIFY_PIN = 0x18;
constexpr BYTE INS_UNLOCK_PIN = 0x1A;
constexpr BYTE INS_CLEAR_AUTH_CODE = 0x1C;
constexpr BYTE INS_RESET_APPLICATION = 0x2B;

// P1 tells the two halves of an exchange apart: verifying a PIN sends INS_VERIFY_PIN with P1 0 for
// the challenge and again with P1 1 for the response.
constexpr BYTE P1_REQUEST = 0x00;
constexpr BYTE P1_RESPONSE = 0x01;

// Leads the data of each PIN response, and is the whole data field of the PIN challenge, status
// and clear commands.
constexpr BYTE kZeroPrefix[2] = {0x00, 0x00};

// Header, optional data and a send without reply, each step traced.
HRESULT SendNoReply(CAPDU& apdu, const wchar_t* pszFunction, BYTE byCLA, BYTE byINS, BYTE byP1, BYTE byP2,
                    const BYTE* pbyData, DWORD nLen) {
  // ZI_STEP has to leave the function when a step fails, as nothing further down looks at the
  // result again and the end returns ZI_ERR_OK.
  HRESULT hr = apdu.SetAPDUHeader(byCLA, byINS, byP1, byP2);
  ZI_STEP(pszFunction, L"SetAPDUHeader", hr);
  // A null pointer means a command without a data field, whatever nLen says.
  if (pbyData != nullptr) {
    ZI_STEP(pszFunction, L"SetAPDUData", apdu.SetAPDUData(nLen, pbyData));
  }
  ZI_STEP(pszFunction, L"SendAPDUCmd", apdu.SendAPDUCmd(nullptr, nullptr));
  return ZI_ERR_OK;
}

// A response command: 00 00 and the response in the 256-byte buffer; with
// pbyOut the reply (at most wCapacity bytes) goes there.
HRESULT SendResponse(CAPDU& apdu, const wchar_t* pszFunction, BYTE byINS, BYTE byP2, const BYTE* pbyResponse,
                     DWORD nResponseLen, WORD wCapacity, BYTE* pbyOut, DWORD* pnOutLen) {
  if (!ZiInputPresent(pbyResponse, nResponseLen)) {
    ZI_FAIL(pszFunction, L"CHECK pbyResponse", L"NULL == pbyResponse", ZI_ERR_INVALID_PARAMETER);
  }
  // The limit must hold before the copy: data has room for 2 prefix bytes and 254 response bytes,
  // 256 in all. A 16-byte response makes an 18-byte data field.
  if (nResponseLen > ZI_PIN_RESPONSE_MAX_LEN) {
    ZI_FAIL(pszFunction, L"CHECK nResponseLen", L"nResponseLen > 254", ZI_ERR_INVALID_LENGTH);
  }
  HRESULT hr = apdu.SetAPDUHeader(APDU_CLA_SECURE, byINS, P1_RESPONSE, byP2);
  ZI_STEP(pszFunction, L"SetAPDUHeader", hr);
  CApduData<2 + ZI_PIN_RESPONSE_MAX_LEN> data;
  data.Put(kZeroPrefix, sizeof(kZeroPrefix)).Put(pbyResponse, nResponseLen);
  ZI_STEP(pszFunction, L"SetAPDUData", ZiSetApduData(apdu, data));
  // Without an output buffer no Le is set and wCapacity is not used; the change, unlock and reset
  // responses come this way with 0 and two nulls.
  if (pbyOut == nullptr) {
    ZI_STEP(pszFunction, L"SendAPDUCmd", apdu.SendAPDUCmd(nullptr, nullptr));
    return ZI_ERR_OK;
  }
  apdu.SetLe(wCapacity);
  // Goes in as the room in pbyOut and comes back as the reply's length. A caller that gives pbyOut
  // must give pnOutLen too, since it is written without a check.
  DWORD nLen = wCapacity;
  ZI_STEP(pszFunction, L"SendAPDUCmd", apdu.SendAPDUCmd(pbyOut, &nLen));
  *pnOutLen = nLen;
  return ZI_ERR_OK;
}

}  // namespace

HRESULT CAPDUPin::SetSessionKey(const BYTE* pbyData, DWORD nLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUPin::SetSessionKey";
  // SendNoReply takes null as a command without data, so a missing key must be stopped here or the
  // command would go out empty.
  if (pbyData == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyData", L"NULL == pbyData", ZI_ERR_INVALID_PARAMETER);
  }
  return SendNoReply(*this, kFunc, APDU_CLA_PLAIN, INS_SET_SESSION_KEY, 0x00, 0x00, pbyData, nLen);
}

// Probes the channel with the admin PIN status, which goes out under the secure class. With four
// null destinations a short reply passes as well, so only the result of the command counts.
HRESULT CAPDUPin::CheckSessionKey() { return GetPINStatus(ZI_PIN_TYPE_ADMIN, nullptr, nullptr, nullptr, nullptr); }

HRESULT CAPDUPin::ExternalAuth_Request(BYTE* pbyChallenge, DWORD* pnChallengeLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUPin::ExternalAuth_Request";
  if (pbyChallenge == nullptr || pnChallengeLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyChallenge", L"NULL == pbyChallenge || NULL == pnChallengeLen",
                        ZI_ERR_INVALID_PARAMETER);
  }
  HRESULT hr = SetAPDUHeader(APDU_CLA_PLAIN, INS_EXTERNAL_AUTH, P1_REQUEST, 0x00);
  ZI_STEP(kFunc, L"SetAPDUHeader", hr);
  // pbyChallenge needs room for ZI_EXTERNAL_AUTH_CHALLENGE_LEN bytes: the caller's *pnChallengeLen
  // is not read as a capacity, only overwritten with the reply's length.
  SetLe(ZI_EXTERNAL_AUTH_CHALLENGE_LEN);
  DWORD nLen = ZI_EXTERNAL_AUTH_CHALLENGE_LEN;
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(pbyChallenge, &nLen));
  *pnChallengeLen = nLen;
  return ZI_ERR_OK;
}

HRESULT CAPDUPin::ExternalAuth_Response(const BYTE* pbyData, DWORD nLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUPin::ExternalAuth_Response";
  if (pbyData == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyData", L"NULL == pbyData", ZI_ERR_INVALID_PARAMETER);
  }
  // Same instruction as the request, with P1 set to 1; the data goes out as given, without the two
  // zero bytes of a PIN response.
  return SendNoReply(*this, kFunc, APDU_CLA_PLAIN, INS_EXTERNAL_AUTH, P1_RESPONSE, 0x00, pbyData, nLen);
}

HRESULT CAPDUPin::GetPINStatus(BYTE byPINType, BYTE* pnLeftTimes, BYTE* pnSecStatus, BYTE* pnDefault,
                               BYTE* pbyExtraStatus) {
  static constexpr wchar_t kFunc[] = L"CAPDUPin::GetPINStatus";
  HRESULT hr = SetAPDUHeader(APDU_CLA_SECURE, INS_PIN_STATUS, 0x00, 0x00);
  ZI_STEP(kFunc, L"SetAPDUHeader", hr);
  // SetAPDUHeader has just put 0 in P2, so the PIN type must be filled in after it.
  SetP2(byPINType);
  ZI_STEP(kFunc, L"SetAPDUData", SetAPDUData(sizeof(kZeroPrefix), kZeroPrefix));
  SetLe(ZI_PIN_STATUS_LEN);
  std::array<BYTE, ZI_PIN_STATUS_LEN> status{};
  DWORD nLen = ZI_PIN_STATUS_LEN;
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(status.data(), &nLen));
  // The table follows the byte order of the reply, not the order of the parameters. A reply of 00
  // 05 01 00 sets *pnLeftTimes to 5, *pnDefault to 1 and the other two to 0.
  BYTE* const destinations[ZI_PIN_STATUS_LEN] = {pbyExtraStatus, pnLeftTimes, pnDefault, pnSecStatus};
  // A short reply would report zeros as the tries left and the flags; only
  // the channel probe, which reads nothing, may do with it.
  const bool bWanted = std::any_of(std::begin(destinations), std::end(destinations),
                                   [](const BYTE* p) { return p != nullptr; });
  if (bWanted && nLen < ZI_PIN_STATUS_LEN) {
    ZI_FAIL(kFunc, L"CHECK nLen", L"nLen < 4", ZI_ERR_INVALID_LENGTH);
  }
  for (DWORD i = 0; i < ZI_PIN_STATUS_LEN; ++i) {
    if (destinations[i] != nullptr) {
      *destinations[i] = status[i];
    }
  }
  return ZI_ERR_OK;
}

HRESULT CAPDUPin::GetChallengeCode(BYTE byINS, BYTE* pbyChallenge, BYTE* pbyKey) {
  static constexpr wchar_t kFunc[] = L"CAPDUPin::GetChallengeCode";
  if (pbyChallenge == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyChallenge", L"NULL == pbyChallenge", ZI_ERR_INVALID_PARAMETER);
  }
  HRESULT hr = SetAPDUHeader(APDU_CLA_SECURE, byINS, P1_REQUEST, 0x00);
  ZI_STEP(kFunc, L"SetAPDUHeader", hr);
  ZI_STEP(kFunc, L"SetAPDUData", SetAPDUData(sizeof(kZeroPrefix), kZeroPrefix));
  SetLe(ZI_PIN_CHALLENGE_REPLY_LEN);
  // Fixed-length copies read from here whatever the reply's length.
  CWipedArray<ZI_PIN_CHALLENGE_REPLY_LEN> reply;
  DWORD nLen = ZI_PIN_CHALLENGE_REPLY_LEN;
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(reply.data(), &nLen));
  // The challenge comes first in the reply and the key right behind it. Both copies have fixed
  // lengths and no capacity is passed in, so the caller's buffers must hold the full lengths.
  std::memcpy(pbyChallenge, reply.data(), ZI_PIN_CHALLENGE_LEN);
  if (pbyKey != nullptr) {
    std::memcpy(pbyKey, reply.data() + ZI_PIN_CHALLENGE_LEN, ZI_PIN_CHALLENGE_KEY_LEN);
  }
  return ZI_ERR_OK;
}

// The PIN type is not part of this request; VerifyPIN_Response gives it in P2.
HRESULT CAPDUPin::VerifyPIN_Request(BYTE* pbyChallenge, BYTE* pbyKey) {
  return GetChallengeCode(INS_VERIFY_PIN, pbyChallenge, pbyKey);
}

HRESULT CAPDUPin::ChangePIN_Request(BYTE* pbyChallenge, BYTE* pbyKey) {
  return GetChallengeCode(INS_CHANGE_PIN, pbyChallenge, pbyKey);
}

HRESULT CAPDUPin::UnlockPIN_Request(BYTE* pbyChallenge, BYTE* pbyKey) {
  return GetChallengeCode(INS_UNLOCK_PIN, pbyChallenge, pbyKey);
}

HRESULT CAPDUPin::ResetApplication_Request(BYTE* pbyChallenge, BYTE* pbyKey) {
  return GetChallengeCode(INS_RESET_APPLICATION, pbyChallenge, pbyKey);
}

HRESULT CAPDUPin::VerifyPIN_Response(BYTE byPINType, const BYTE* pbyResponse, DWORD nResponseLen, BYTE* pbyAuthCode,
                                     DWORD* pnAuthCodeLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUPin::VerifyPIN_Response";
  // SendResponse takes a null buffer to mean that no reply is wanted, so without this check a call
  // could succeed and lose the auth code.
  if (pbyAuthCode == nullptr || pnAuthCodeLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyAuthCode", L"NULL == pbyAuthCode || NULL == pnAuthCodeLen",
                        ZI_ERR_INVALID_PARAMETER);
  }
  return SendResponse(*this, kFunc, INS_VERIFY_PIN, byPINType, pbyResponse, nResponseLen, ZI_AUTH_CODE_LEN, pbyAuthCode,
                      pnAuthCodeLen);
}

HRESULT CAPDUPin::ChangePIN_Response(BYTE byPINType, const BYTE* pbyResponse, DWORD nResponseLen) {
  return SendResponse(*this, L"CAPDUPin::ChangePIN_Response", INS_CHANGE_PIN, byPINType, pbyResponse, nResponseLen, 0,
                      nullptr, nullptr);
}

HRESULT CAPDUPin::UnlockPIN_Response(BYTE byFlag, const BYTE* pbyResponse, DWORD nResponseLen) {
  // ZI_UNLOCK_PIN gives P2 0; any other flag value gives 1.
  return ResetResponse(INS_UNLOCK_PIN, byFlag == ZI_UNLOCK_PIN ? 0x00 : 0x01, pbyResponse, nResponseLen);
}

HRESULT CAPDUPin::ResetApplication_Response(BYTE byFlag, const BYTE* pbyResponse, DWORD nResponseLen) {
  return ResetResponse(INS_RESET_APPLICATION, byFlag == ZI_RESET_PIN ? 0x00 : 0x01, pbyResponse, nResponseLen);
}

// Unlock and reset differ only in instruction and P2. Failures of both are traced under this
// function's name, not under that of the public method.
HRESULT CAPDUPin::ResetResponse(BYTE byINS, BYTE byP2, const BYTE* pbyResponse, DWORD nResponseLen) {
  return SendResponse(*this, L"CAPDUPin::ResetResponse", byINS, byP2, pbyResponse, nResponseLen, 0, nullptr, nullptr);
}

HRESULT CAPDUPin::ClearAuthCode() {
  // Two zero bytes, not an empty data field: the token expects the prefix.
  return SendNoReply(*this, L"CAPDUPin::ClearAuthCode", APDU_CLA_PLAIN, INS_CLEAR_AUTH_CODE, 0x00, 0x00, kZeroPrefix,
                     sizeof(kZeroPrefix));
}
