/*
 * Sends the PIN and wireless commands of the model served by CAPDUPinTovu. Its PIN exchange has
 * the same two halves as that of CAPDUPin, but the PIN type goes out in P2 with the challenge
 * request. The wireless commands join two byte strings into one data field and hand back the
 * token's reply. PIN responses and wireless commands pass their own checks and then, like the
 * challenge requests, go through SendForReply, which sends under the secure class.
 */
#include <zimo/CAPDUPin.h>

#include "APDUCommand.h"

#include <zimo/ZiDefs.h>

#include <cstring>

ZI_TRACE_SOURCE("APDUPinTovu.cpp");

namespace {

// The PIN instructions are the same bytes as in CAPDUPin; the two classes differ in which half of
// the exchange carries the PIN type.
constexpr BYTE INS_CHANGE_PIN = 0x16;
constexpr BYTE INS_VERIFY_PIN = 0x18;
constexpr BYTE INS_WIRELESS_AUTH = 0x1D;
constexpr BYTE INS_WIRELESS_IDENTIFY = 0x1E;

constexpr BYTE P1_REQUEST = 0x00;
constexpr BYTE P1_RESPONSE = 0x01;

constexpr BYTE kZeroPrefix[2] = {0x00, 0x00};

// A secure command with data whose reply (at most wCapacity bytes) goes to
// the caller's buffer; buffer and length are written only on success.
template <std::size_t N>
HRESULT SendForReply(CAPDU& apdu, const wchar_t* pszFunction, BYTE byINS, BYTE byP1, BYTE byP2,
                     const CApduData<N>& data, WORD wCapacity, BYTE* pbyOut, DWORD* pnOutLen) {
  // N is only the capacity of data, so the 2-byte challenge request and the larger response and
  // wireless buffers can share this one sequence of header, data, Le and send.
  HRESULT hr = apdu.SetAPDUHeader(APDU_CLA_SECURE, byINS, byP1, byP2);
  ZI_STEP(pszFunction, L"SetAPDUHeader", hr);
  ZI_STEP(pszFunction, L"SetAPDUData", ZiSetApduData(apdu, data));
  // ChangePIN_Response comes here without a buffer: no Le is set, and pnOutLen, null as well in
  // that call, is not touched.
  if (pbyOut == nullptr) {
    ZI_STEP(pszFunction, L"SendAPDUCmd", apdu.SendAPDUCmd(nullptr, nullptr));
    return ZI_ERR_OK;
  }
  apdu.SetLe(wCapacity);
  // The length starts as the room in pbyOut and is replaced by the length of the reply.
  DWORD nLen = wCapacity;
  ZI_STEP(pszFunction, L"SendAPDUCmd", apdu.SendAPDUCmd(pbyOut, &nLen));
  *pnOutLen = nLen;
  return ZI_ERR_OK;
}

// A response command of this model: P2 stays 0, the PIN type went with the
// challenge. 00 00 and the response travel in the 256-byte buffer.
HRESULT SendResponse(CAPDU& apdu, const wchar_t* pszFunction, BYTE byINS, const BYTE* pbyResponse, DWORD nResponseLen,
                     WORD wCapacity, BYTE* pbyOut, DWORD* pnOutLen) {
  if (!ZiInputPresent(pbyResponse, nResponseLen)) {
    ZI_FAIL(pszFunction, L"CHECK pbyResponse", L"NULL == pbyResponse", ZI_ERR_INVALID_PARAMETER);
  }
  // Must come before the copy, since data holds the 2 prefix bytes and at most 254 of response. A
  // 32-byte response becomes a 34-byte data field.
  if (nResponseLen > ZI_PIN_RESPONSE_MAX_LEN) {
    ZI_FAIL(pszFunction, L"CHECK nResponseLen", L"nResponseLen > 254", ZI_ERR_INVALID_LENGTH);
  }
  CApduData<2 + ZI_PIN_RESPONSE_MAX_LEN> data;
  data.Put(kZeroPrefix, sizeof(kZeroPrefix)).Put(pbyResponse, nResponseLen);
  return SendForReply(apdu, pszFunction, byINS, P1_RESPONSE, 0x00, data, wCapacity, pbyOut, pnOutLen);
}

// The wireless commands: two byte strings back to back.
HRESULT SendWireless(CAPDU& apdu, const wchar_t* pszFunction, BYTE byINS, BYTE byP1, BYTE byP2, const BYTE* pbyFirst,
                     DWORD nFirstLen, const BYTE* pbySecond, DWORD nSecondLen, WORD wCapacity, BYTE* pbyOut,
                     DWORD* pnOutLen) {
  // Unlike a PIN response, a wireless command must have an output buffer: SendForReply would take
  // a null one as a sign that no reply is wanted.
  if (!ZiInputPresent(pbyFirst, nFirstLen) || !ZiInputPresent(pbySecond, nSecondLen) || pbyOut == nullptr ||
      pnOutLen == nullptr) {
    ZI_FAIL(pszFunction, L"CHECK pbyInBuf", L"NULL == pbyInBuf || NULL == pbyOutBuf || NULL == pnOutLen",
                        ZI_ERR_INVALID_PARAMETER);
  }
  CApduData<APDU_MAX_BUFFER> data;
  // No length or separator goes between the parts. With parts of 16 and 32 bytes the second starts
  // at offset 16 and 48 bytes are sent.
  data.Put(pbyFirst, nFirstLen).Put(pbySecond, nSecondLen);
  return SendForReply(apdu, pszFunction, byINS, byP1, byP2, data, wCapacity, pbyOut, pnOutLen);
}

}  // namespace

HRESULT CAPDUPinTovu::GetChallengeCode(BYTE byINS, BYTE byP2, BYTE* pbyChallenge, BYTE* pbyKey) {
  static constexpr wchar_t kFunc[] = L"CAPDUPinTovu::GetChallengeCode";
  if (pbyChallenge == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyChallenge", L"NULL == pbyChallenge", ZI_ERR_INVALID_PARAMETER);
  }
  CApduData<sizeof(kZeroPrefix)> data;
  data.Put(kZeroPrefix, sizeof(kZeroPrefix));
  // Fixed-length copies read from here whatever the reply's length.
  CWipedArray<ZI_PIN_CHALLENGE_REPLY_LEN> reply;
  // SendForReply writes the reply's length through this pointer, so it cannot be null; the copies
  // below go by fixed lengths and do not read it.
  DWORD nLen = 0;
  const HRESULT hr =
      SendForReply(*this, kFunc, byINS, P1_REQUEST, byP2, data, ZI_PIN_CHALLENGE_REPLY_LEN, reply.data(), &nLen);
  // The failed step was traced in SendForReply under this function's name, so it is only passed
  // on. The caller's buffers are still untouched, because the reply goes to the local array first.
  if (hr != ZI_ERR_OK) {
    return hr;
  }
  std::memcpy(pbyChallenge, reply.data(), ZI_PIN_CHALLENGE_LEN);
  if (pbyKey != nullptr) {
    std::memcpy(pbyKey, reply.data() + ZI_PIN_CHALLENGE_LEN, ZI_PIN_CHALLENGE_KEY_LEN);
  }
  return ZI_ERR_OK;
}

// The PIN type becomes P2 here and has to be right at this point, since VerifyPIN_Response has no
// parameter for it.
HRESULT CAPDUPinTovu::VerifyPIN_Request(BYTE byPINType, BYTE* pbyChallenge, BYTE* pbyKey) {
  return GetChallengeCode(INS_VERIFY_PIN, byPINType, pbyChallenge, pbyKey);
}

HRESULT CAPDUPinTovu::ChangePIN_Request(BYTE byPINType, BYTE* pbyChallenge, BYTE* pbyKey) {
  return GetChallengeCode(INS_CHANGE_PIN, byPINType, pbyChallenge, pbyKey);
}

HRESULT CAPDUPinTovu::VerifyPIN_Response(const BYTE* pbyResponse, DWORD nResponseLen, BYTE* pbyAuthCode,
                                         DWORD* pnAuthCodeLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUPinTovu::VerifyPIN_Response";
  // Checked before SendResponse, which would accept a null buffer and send the command without
  // asking for the auth code.
  if (pbyAuthCode == nullptr || pnAuthCodeLen == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyAuthCode", L"NULL == pbyAuthCode || NULL == pnAuthCodeLen",
                        ZI_ERR_INVALID_PARAMETER);
  }
  return SendResponse(*this, kFunc, INS_VERIFY_PIN, pbyResponse, nResponseLen, ZI_AUTH_CODE_LEN, pbyAuthCode,
                      pnAuthCodeLen);
}

HRESULT CAPDUPinTovu::ChangePIN_Response(const BYTE* pbyResponse, DWORD nResponseLen) {
  return SendResponse(*this, L"CAPDUPinTovu::ChangePIN_Response", INS_CHANGE_PIN, pbyResponse, nResponseLen, 0, nullptr,
                      nullptr);
}

HRESULT CAPDUPinTovu::WirelessAuth(BYTE byAlgID, const BYTE* pbyAuthCode, const BYTE* pbyKey, DWORD nKeyLen,
                                   BYTE* pbyOutBuf, DWORD* pnOutLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUPinTovu::WirelessAuth";
  // The auth code comes without a length: ZI_AUTH_CODE_LEN bytes are read from it, and the key
  // follows at that offset in the data field.
  if (pbyAuthCode == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyAuthCode", L"NULL == pbyAuthCode", ZI_ERR_INVALID_PARAMETER);
  }
  // This command has no request and response halves, so P1 is free for the algorithm and P2 stays
  // 0.
  return SendWireless(*this, kFunc, INS_WIRELESS_AUTH, byAlgID, 0x00, pbyAuthCode, ZI_AUTH_CODE_LEN, pbyKey, nKeyLen,
                      ZI_WIRELESS_AUTH_CAPACITY, pbyOutBuf, pnOutLen);
}

HRESULT CAPDUPinTovu::WirelessIdentify_Request(BYTE byAlgID, const BYTE* pbyFirstPart, DWORD nFirstLen,
                                               const BYTE* pbySecondPart, DWORD nSecondLen, BYTE* pbyOutBuf,
                                               DWORD* pnOutLen) {
  // P1 marks the half of the exchange here, so the algorithm moves to P2, unlike in WirelessAuth.
  return SendWireless(*this, L"CAPDUPinTovu::WirelessIdentify_Request", INS_WIRELESS_IDENTIFY, P1_REQUEST, byAlgID,
                      pbyFirstPart, nFirstLen, pbySecondPart, nSecondLen, ZI_WIRELESS_IDENTIFY_CAPACITY, pbyOutBuf,
                      pnOutLen);
}

HRESULT CAPDUPinTovu::WirelessIdentify_Response(BYTE byFlag, const BYTE* pbyFirstPart, DWORD nFirstLen,
                                                const BYTE* pbySecondPart, DWORD nSecondLen, BYTE* pbyOutBuf,
                                                DWORD* pnOutLen) {
  // The second half has the same layout as the first, but P2 carries byFlag in place of the
  // algorithm.
  return SendWireless(*this, L"CAPDUPinTovu::WirelessIdentify_Response", INS_WIRELESS_IDENTIFY, P1_RESPONSE, byFlag,
                      pbyFirstPart, nFirstLen, pbySecondPart, nSecondLen, ZI_WIRELESS_IDENTIFY_CAPACITY, pbyOutBuf,
                      pnOutLen);
}
