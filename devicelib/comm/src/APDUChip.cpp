/*
 * Builds the token-level commands: label and serial number, auth key handling, the erase steps and
 * flash access. Pointers are checked first; then a method sets the header, adds data if there is
 * some, announces the reply capacity with SetLe when a reply is expected, and sends. SendPlain and
 * ReadValue carry the commands that only send or only receive, while the key methods build their
 * own frames and cut up a reply of fixed layout. The pending frame lives in the object, so the
 * steps of one command must not be mixed with those of another.
 */
#include <zimo/CAPDUChip.h>

#include "APDUCommand.h"

#include <zimo/ZiDefs.h>

#include <array>
#include <cstring>

ZI_TRACE_SOURCE("APDUChip.cpp");

namespace {

constexpr BYTE INS_SET_LABEL = 0x02;
constexpr BYTE INS_SET_SN = 0x03;
constexpr BYTE INS_GET_INFO = 0x04;
constexpr BYTE INS_INIT_AUTH_KEY = 0x05;
constexpr BYTE INS_IMPORT_AUTH_KEY = 0x06;
constexpr BYTE INS_EXPORT_AUTH_KEY = 0x07;
constexpr BYTE INS_ERASE_COS = 0x08;
constexpr BYTE INS_ERASE_MF = 0x09;
constexpr BYTE INS_ERASE_FLASH = 0xE1;
constexpr BYTE INS_WRITE_FLASH = 0xE2;
constexpr BYTE INS_READ_FLASH = 0xE3;

// P1 of INS 04 picks the value read.
constexpr BYTE INFO_DEVICE = 0x00;
constexpr BYTE INFO_LABEL = 0x01;
constexpr BYTE INFO_TOKEN_SN = 0x02;
constexpr BYTE INFO_CHIP_SN = 0x03;

// The key replies have a fixed layout, so offsets follow from these sizes: an RSA public key takes
// 128 + 4 = 132 bytes, and 260 together with its signature.
constexpr DWORD SM2_POINT_LEN = 64;
constexpr DWORD SM2_SIGNATURE_LEN = 64;
constexpr DWORD RSA_MODULUS_LEN = 128;
constexpr DWORD RSA_EXPONENT_LEN = 4;
constexpr DWORD RSA_SIGNATURE_LEN = 128;

// The algorithm id names a symmetric cipher but decides the kind of key pair: both 3DES ids mean
// RSA, ZI_ALG_SM4 means SM2, and the callers refuse other ids.
bool IsRsaAuthAlg(BYTE byAlgID) { return byAlgID == ZI_ALG_3DES_2KEY || byAlgID == ZI_ALG_3DES_3KEY; }

// A plain command without reply; no data step when pbyData is NULL.
HRESULT SendPlain(CAPDU& apdu, const wchar_t* pszFunction, BYTE byINS, BYTE byP1, const BYTE* pbyData, DWORD nLen) {
  HRESULT hr = apdu.SetAPDUHeader(APDU_CLA_PLAIN, byINS, byP1, 0x00);
  ZI_STEP(pszFunction, L"SetAPDUHeader", hr);
  if (pbyData != nullptr) {
    ZI_STEP(pszFunction, L"SetAPDUData", apdu.SetAPDUData(nLen, pbyData));
  }
  ZI_STEP(pszFunction, L"SendAPDUCmd", apdu.SendAPDUCmd(nullptr, nullptr));
  return ZI_ERR_OK;
}

// A plain command without data whose reply goes to the caller's buffer.
HRESULT ReadValue(CAPDU& apdu, const wchar_t* pszFunction, BYTE byINS, BYTE byP1, WORD wCapacity, BYTE* pbyOutBuf,
                  DWORD* pnOutLen) {
  // Only the pointers are checked. The incoming *pnOutLen is not read, so the caller's buffer must
  // hold wCapacity bytes whatever length it passes in.
  if (pbyOutBuf == nullptr || pnOutLen == nullptr) {
    ZI_FAIL(pszFunction, L"CHECK pbyOutBuf", L"NULL == pbyOutBuf || NULL == pnOutLen",
                        ZI_ERR_INVALID_PARAMETER);
  }
  HRESULT hr = apdu.SetAPDUHeader(APDU_CLA_PLAIN, byINS, byP1, 0x00);
  ZI_STEP(pszFunction, L"SetAPDUHeader", hr);
  apdu.SetLe(wCapacity);
  // The frame writes the caller's buffer only on success, so a failure
  // leaves buffer and length as they were.
  DWORD nLen = wCapacity;
  ZI_STEP(pszFunction, L"SendAPDUCmd", apdu.SendAPDUCmd(pbyOutBuf, &nLen));
  *pnOutLen = nLen;
  return ZI_ERR_OK;
}

}  // namespace

// Takes no length: ZI_TOKEN_LABEL_LEN bytes are read from pbyLabel, so the caller must pad a
// shorter label to that size.
HRESULT CAPDUChip::SetTokenLabel(const BYTE* pbyLabel) {
  static constexpr wchar_t kFunc[] = L"CAPDUChip::SetTokenLabel";
  if (pbyLabel == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyLabel", L"NULL == pbyLabel", ZI_ERR_INVALID_PARAMETER);
  }
  return SendPlain(*this, kFunc, INS_SET_LABEL, 0x00, pbyLabel, ZI_TOKEN_LABEL_LEN);
}

// Accepts 0 to 16 bytes. A null pointer with length 0 is valid and sends the command without a
// data step.
HRESULT CAPDUChip::SetTokenSN(const BYTE* pbyTokenSN, DWORD nTokenSNLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUChip::SetTokenSN";
  if (nTokenSNLen > ZI_TOKEN_SN_MAX_LEN) {
    ZI_FAIL(kFunc, L"CHECK nTokenSNLen", L"nTokenSNLen > 0x10", ZI_ERR_INVALID_LENGTH);
  }
  if (!ZiInputPresent(pbyTokenSN, nTokenSNLen)) {
    ZI_FAIL(kFunc, L"CHECK pbyTokenSN", L"NULL == pbyTokenSN", ZI_ERR_INVALID_PARAMETER);
  }
  return SendPlain(*this, kFunc, INS_SET_SN, 0x00, pbyTokenSN, nTokenSNLen);
}

// The four getters share one INS and differ in P1 and capacity. This one needs a buffer of
// ZI_DEVICE_INFO_MAX_LEN bytes.
HRESULT CAPDUChip::GetDevInfo(BYTE* pbyDevInfo, DWORD* pnDevInfoLen) {
  return ReadValue(*this, L"CAPDUChip::GetDevInfo", INS_GET_INFO, INFO_DEVICE, ZI_DEVICE_INFO_MAX_LEN, pbyDevInfo,
                   pnDevInfoLen);
}

// The buffer must hold ZI_TOKEN_LABEL_LEN bytes, the same size that SetTokenLabel sends.
HRESULT CAPDUChip::GetTokenLabel(BYTE* pbyLabel, DWORD* pnLabelLen) {
  return ReadValue(*this, L"CAPDUChip::GetTokenLabel", INS_GET_INFO, INFO_LABEL, ZI_TOKEN_LABEL_LEN, pbyLabel,
                   pnLabelLen);
}

// The buffer must hold ZI_TOKEN_SN_MAX_LEN bytes even if a shorter number was stored;
// *pnTokenSNLen then gives the length received.
HRESULT CAPDUChip::GetTokenSN(BYTE* pbyTokenSN, DWORD* pnTokenSNLen) {
  return ReadValue(*this, L"CAPDUChip::GetTokenSN", INS_GET_INFO, INFO_TOKEN_SN, ZI_TOKEN_SN_MAX_LEN, pbyTokenSN,
                   pnTokenSNLen);
}

HRESULT CAPDUChip::GetChipSN(BYTE* pbyChipSN, DWORD* pnChipSNLen) {
  return ReadValue(*this, L"CAPDUChip::GetChipSN", INS_GET_INFO, INFO_CHIP_SN, ZI_CHIP_SN_MAX_LEN, pbyChipSN,
                   pnChipSNLen);
}

// Sends the optional input and unpacks the public key from the reply. pvPublicKey is untyped: it
// must point to a ZI_SM2_PUBLIC_KEY when byAlgID is ZI_ALG_SM4 and to a ZI_RSA_PUBLIC_KEY for the
// 3DES ids, because the casts below follow byAlgID alone.
HRESULT CAPDUChip::InitAuthKey(BYTE byAlgID, const BYTE* pbyInData, DWORD nInLen, void* pvPublicKey) {
  static constexpr wchar_t kFunc[] = L"CAPDUChip::InitAuthKey";
  if (pvPublicKey == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pPubKey", L"NULL == pPubKey", ZI_ERR_INVALID_PARAMETER);
  }
  if (!ZiInputPresent(pbyInData, nInLen)) {
    ZI_FAIL(kFunc, L"CHECK pbyInData", L"NULL == pbyInData", ZI_ERR_INVALID_PARAMETER);
  }
  HRESULT hr = SetAPDUHeader(APDU_CLA_PLAIN, INS_INIT_AUTH_KEY, 0x00, 0x00);
  ZI_STEP(kFunc, L"SetAPDUHeader", hr);
  if (pbyInData != nullptr) {
    ZI_STEP(kFunc, L"SetAPDUData", SetAPDUData(nInLen, pbyInData));
  }
  const bool bSm2 = byAlgID == ZI_ALG_SM4;
  // An unsupported algorithm is refused after header and data have been set, but still before
  // SendAPDUCmd.
  if (!bSm2 && !IsRsaAuthAlg(byAlgID)) {
    ZI_FAIL(kFunc, L"CHECK byAlgID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }
  // 64 bytes for an SM2 point or 132 for RSA; the reply array has the larger size and serves both.
  const DWORD nCapacity = bSm2 ? SM2_POINT_LEN : RSA_MODULUS_LEN + RSA_EXPONENT_LEN;
  SetLe(static_cast<WORD>(nCapacity));
  // Fixed-length copies below read from here, so a short reply leaves zeros
  // rather than stale bytes.
  std::array<BYTE, RSA_MODULUS_LEN + RSA_EXPONENT_LEN> reply{};
  DWORD nReplyLen = nCapacity;
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(reply.data(), &nReplyLen));
  if (bSm2) {
    auto* pKey = static_cast<ZI_SM2_PUBLIC_KEY*>(pvPublicKey);
    // X comes first and Y follows directly, so the size of the X field is also the offset of Y.
    // The key struct is not touched unless the send succeeded.
    std::memcpy(pKey->X, reply.data(), sizeof(pKey->X));
    std::memcpy(pKey->Y, reply.data() + sizeof(pKey->X), sizeof(pKey->Y));
  } else {
    auto* pKey = static_cast<ZI_RSA_PUBLIC_KEY*>(pvPublicKey);
    // Bytes 0 to 127 are the modulus and 128 to 131 the exponent, copied in the order received.
    // The RSA struct also carries lengths, which are set to these fixed sizes.
    std::memcpy(pKey->Modulus, reply.data(), RSA_MODULUS_LEN);
    pKey->ModulusLen = RSA_MODULUS_LEN;
    std::memcpy(pKey->PublicExponent, reply.data() + RSA_MODULUS_LEN, RSA_EXPONENT_LEN);
    pKey->PublicExponentLen = RSA_EXPONENT_LEN;
  }
  return ZI_ERR_OK;
}

// Sends the two parts as two commands under one INS, P1 0 and then P1 1. Both pointers are checked
// before either command, so a missing second part cannot leave the first one applied alone.
HRESULT CAPDUChip::ImportAuthKey(const BYTE* pbyFirstPart, DWORD nFirstLen, const BYTE* pbySecondPart,
                                 DWORD nSecondLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUChip::ImportAuthKey";
  if (!ZiInputPresent(pbyFirstPart, nFirstLen) || !ZiInputPresent(pbySecondPart, nSecondLen)) {
    ZI_FAIL(kFunc, L"CHECK pbyFirstPart", L"NULL == pbyFirstPart || NULL == pbySecondPart",
                        ZI_ERR_INVALID_PARAMETER);
  }
  // Set once for both commands; SetP1 below changes just the phase in this header.
  HRESULT hr = SetAPDUHeader(APDU_CLA_PLAIN, INS_IMPORT_AUTH_KEY, 0x00, 0x00);
  ZI_STEP(kFunc, L"SetAPDUHeader", hr);
  ZI_STEP(kFunc, L"SetAPDUData(P1=0x00)", SetAPDUData(nFirstLen, pbyFirstPart));
  ZI_STEP(kFunc, L"SendAPDUCmd(P1=0x00)", SendAPDUCmd(nullptr, nullptr));
  // The first part has taken effect; a failure from here on is not undone.
  SetP1(0x01);
  ZI_STEP(kFunc, L"SetAPDUData(P1=0x01)", SetAPDUData(nSecondLen, pbySecondPart));
  ZI_STEP(kFunc, L"SendAPDUCmd(P1=0x01)", SendAPDUCmd(nullptr, nullptr));
  return ZI_ERR_OK;
}

// Gets the public key and a signature in one reply and returns no lengths. The caller's buffers
// must hold 64 and 64 bytes for ZI_ALG_SM4, or 132 and 128 bytes for the 3DES ids.
HRESULT CAPDUChip::ExportAuthKey(BYTE byAlgID, BYTE* pbyPublicKey, BYTE* pbySignature) {
  static constexpr wchar_t kFunc[] = L"CAPDUChip::ExportAuthKey";
  if (pbyPublicKey == nullptr || pbySignature == nullptr) {
    ZI_FAIL(kFunc, L"CHECK pbyPubKey", L"NULL == pbyPubKey || NULL == pbySignature",
                        ZI_ERR_INVALID_PARAMETER);
  }
  HRESULT hr = SetAPDUHeader(APDU_CLA_PLAIN, INS_EXPORT_AUTH_KEY, 0x00, 0x00);
  ZI_STEP(kFunc, L"SetAPDUHeader", hr);
  DWORD nPublicLen = 0;
  DWORD nSignatureLen = 0;
  if (byAlgID == ZI_ALG_SM4) {
    nPublicLen = SM2_POINT_LEN;
    nSignatureLen = SM2_SIGNATURE_LEN;
  } else if (IsRsaAuthAlg(byAlgID)) {
    nPublicLen = RSA_MODULUS_LEN + RSA_EXPONENT_LEN;
    nSignatureLen = RSA_SIGNATURE_LEN;
  } else {
    ZI_FAIL(kFunc, L"CHECK byAlgID", L"TRUE", ZI_ERR_INVALID_ALGORITHM);
  }
  // 64 + 64 = 128 bytes for SM2 and 132 + 128 = 260 for RSA. The second sum does not fit in one
  // byte, hence the 16-bit Le.
  const DWORD nCapacity = nPublicLen + nSignatureLen;
  SetLe(static_cast<WORD>(nCapacity));
  std::array<BYTE, RSA_MODULUS_LEN + RSA_EXPONENT_LEN + RSA_SIGNATURE_LEN> reply{};
  DWORD nReplyLen = nCapacity;
  ZI_STEP(kFunc, L"SendAPDUCmd", SendAPDUCmd(reply.data(), &nReplyLen));
  // The fixed lengths are copied whatever the token sent; a short reply
  // leaves zeros, which no signature check accepts.
  std::memcpy(pbyPublicKey, reply.data(), nPublicLen);
  // The signature starts right behind the public key, at offset 64 or 132.
  std::memcpy(pbySignature, reply.data() + nPublicLen, nSignatureLen);
  return ZI_ERR_OK;
}

// First half of a two-step exchange: P1 0 fetches the challenge, and EraseCOS_Response answers it
// with P1 1 under the same INS. The buffer must hold ZI_ERASE_CHALLENGE_LEN bytes.
HRESULT CAPDUChip::EraseCOS_Request(BYTE* pbyChallenge, DWORD* pnChallengeLen) {
  return ReadValue(*this, L"CAPDUChip::EraseCOS_Request", INS_ERASE_COS, 0x00, ZI_ERASE_CHALLENGE_LEN, pbyChallenge,
                   pnChallengeLen);
}

// Answers the challenge from EraseCOS_Request, so that call has to come first. The caller computes
// the answer; it is passed on as given.
HRESULT CAPDUChip::EraseCOS_Response(const BYTE* pbyResponse, DWORD nResponseLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUChip::EraseCOS_Response";
  if (!ZiInputPresent(pbyResponse, nResponseLen)) {
    ZI_FAIL(kFunc, L"CHECK pbyResponse", L"NULL == pbyResponse", ZI_ERR_INVALID_PARAMETER);
  }
  return SendPlain(*this, kFunc, INS_ERASE_COS, 0x01, pbyResponse, nResponseLen);
}

// The same exchange as for the COS, but under its own INS, so a challenge fetched here is to be
// answered through EraseMF_Response.
HRESULT CAPDUChip::EraseMF_Request(BYTE* pbyChallenge, DWORD* pnChallengeLen) {
  return ReadValue(*this, L"CAPDUChip::EraseMF_Request", INS_ERASE_MF, 0x00, ZI_ERASE_CHALLENGE_LEN, pbyChallenge,
                   pnChallengeLen);
}

HRESULT CAPDUChip::EraseMF_Response(const BYTE* pbyResponse, DWORD nResponseLen) {
  static constexpr wchar_t kFunc[] = L"CAPDUChip::EraseMF_Response";
  if (!ZiInputPresent(pbyResponse, nResponseLen)) {
    ZI_FAIL(kFunc, L"CHECK pbyResponse", L"NULL == pbyResponse", ZI_ERR_INVALID_PARAMETER);
  }
  return SendPlain(*this, kFunc, INS_ERASE_MF, 0x01, pbyResponse, nResponseLen);
}

// A single command without data or challenge, unlike the two erase operations above.
HRESULT CAPDUChip::EraseFlash() {
  return SendPlain(*this, L"CAPDUChip::EraseFlash", INS_ERASE_FLASH, 0x00, nullptr, 0);
}

// The flash senders trace under their caller's source name (the chip
// models' sources share them), so it arrives as kZiTraceSource.
HRESULT CAPDUChip::SendFlashWrite(const char* kZiTraceSource, const wchar_t* pszFunction, BYTE byIns, DWORD dwOffset,
                                  const BYTE* pbyData) {
  if (pbyData == nullptr) {
    ZI_FAIL(pszFunction, L"CHECK pbyData", L"NULL == pbyData", ZI_ERR_INVALID_PARAMETER);
  }
  ZI_STEP(pszFunction, L"SetAPDUHeader", SetAPDUHeader(APDU_CLA_PLAIN, byIns, 0x00, 0x00));
  CApduData<4 + ZI_FLASH_WRITE_PIECE> data;
  // The offset goes out big-endian, so 0x00012345 becomes 00 01 23 45, followed by one full piece.
  // pbyData must have ZI_FLASH_WRITE_PIECE readable bytes; a shorter last piece has to be padded
  // by the caller.
  data.PutBE32(dwOffset).Put(pbyData, ZI_FLASH_WRITE_PIECE);
  ZI_STEP(pszFunction, L"SetAPDUData", ZiSetApduData(*this, data));
  ZI_STEP(pszFunction, L"SendAPDUCmd", SendAPDUCmd(nullptr, nullptr));
  return ZI_ERR_OK;
}

HRESULT CAPDUChip::SendFlashRead(const char* kZiTraceSource, const wchar_t* pszFunction, BYTE byIns, DWORD nPiece,
                                 DWORD dwOffset, BYTE* pbyOutBuf) {
  if (pbyOutBuf == nullptr) {
    ZI_FAIL(pszFunction, L"CHECK pbyOutBuf", L"NULL == pbyOutBuf", ZI_ERR_INVALID_PARAMETER);
  }
  ZI_STEP(pszFunction, L"SetAPDUHeader", SetAPDUHeader(APDU_CLA_PLAIN, byIns, 0x00, 0x00));
  CApduData<4> data;
  data.PutBE32(dwOffset);
  ZI_STEP(pszFunction, L"SetAPDUData", ZiSetApduData(*this, data));
  // nPiece is both the announced capacity and the room needed in pbyOutBuf. It must fit in 16
  // bits, since the cast drops anything above.
  SetLe(static_cast<WORD>(nPiece));
  DWORD nLen = nPiece;
  ZI_STEP(pszFunction, L"SendAPDUCmd", SendAPDUCmd(pbyOutBuf, &nLen));
  return ZI_ERR_OK;
}

// Writes one piece per call; for more data the caller loops and advances dwOffset.
HRESULT CAPDUChip::WriteFlash(DWORD dwOffset, const BYTE* pbyData) {
  return SendFlashWrite(kZiTraceSource, L"CAPDUChip::WriteFlash", INS_WRITE_FLASH, dwOffset, pbyData);
}

// Reads at most ZI_FLASH_READ_PIECE bytes per call, and pbyOutBuf must have room for all of them.
HRESULT CAPDUChip::ReadFlash(DWORD dwOffset, BYTE* pbyOutBuf) {
  return SendFlashRead(kZiTraceSource, L"CAPDUChip::ReadFlash", INS_READ_FLASH, ZI_FLASH_READ_PIECE, dwOffset, pbyOutBuf);
}
