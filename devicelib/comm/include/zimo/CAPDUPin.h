// Command classes of the token's PIN and session commands: the channel key,
// external authentication, PIN status, the challenge and response halves of
// PIN verification, change, unlock and reset, and clearing the verified
// state. The button-confirm model sends the PIN type with the challenge and
// adds the wireless authentication commands.
#pragma once

#include <zimo/CAPDU.h>

constexpr BYTE ZI_PIN_TYPE_ADMIN = 0;
constexpr BYTE ZI_PIN_TYPE_USER = 1;

// The challenge reply: challenge, then the token's RSA-1024 key as modulus
// (128) and exponent (4).
constexpr DWORD ZI_PIN_CHALLENGE_LEN = 16;
constexpr DWORD ZI_PIN_CHALLENGE_KEY_LEN = 132;
constexpr DWORD ZI_PIN_CHALLENGE_REPLY_LEN = ZI_PIN_CHALLENGE_LEN + ZI_PIN_CHALLENGE_KEY_LEN;
// Responses travel behind two zero bytes in a 256-byte buffer.
constexpr DWORD ZI_PIN_RESPONSE_MAX_LEN = 254;
constexpr DWORD ZI_EXTERNAL_AUTH_CHALLENGE_LEN = 16;
constexpr DWORD ZI_PIN_STATUS_LEN = 4;
// Reply capacities of the wireless commands.
constexpr DWORD ZI_WIRELESS_AUTH_CAPACITY = 64;
constexpr DWORD ZI_WIRELESS_IDENTIFY_CAPACITY = 16;

// Outputs are written only on success; output buffers hold the command's
// capacity (ZI_AUTH_CODE_LEN for an auth code).
class CAPDUPin : public CAPDU {
 public:
  using CAPDU::CAPDU;

  // Installs a wrapped channel key (B0 0A).
  HRESULT SetSessionKey(const BYTE* pbyData, DWORD nLen);
  // 0 when the token still answers over the current channel key: the
  // administrator PIN's status, read with no destinations.
  HRESULT CheckSessionKey();

  HRESULT ExternalAuth_Request(BYTE* pbyChallenge, DWORD* pnChallengeLen);
  HRESULT ExternalAuth_Response(const BYTE* pbyData, DWORD nLen);

  // The four status bytes; each destination may be NULL.
  HRESULT GetPINStatus(BYTE byPINType, BYTE* pnLeftTimes, BYTE* pnSecStatus, BYTE* pnDefault, BYTE* pbyExtraStatus);

  // Challenge (ZI_PIN_CHALLENGE_LEN) and the token's key
  // (ZI_PIN_CHALLENGE_KEY_LEN; pbyKey may be NULL when it is not wanted).
  HRESULT GetChallengeCode(BYTE byINS, BYTE* pbyChallenge, BYTE* pbyKey);
  HRESULT VerifyPIN_Request(BYTE* pbyChallenge, BYTE* pbyKey);
  HRESULT ChangePIN_Request(BYTE* pbyChallenge, BYTE* pbyKey);
  HRESULT UnlockPIN_Request(BYTE* pbyChallenge, BYTE* pbyKey);
  HRESULT ResetApplication_Request(BYTE* pbyChallenge, BYTE* pbyKey);

  // Responses of at most ZI_PIN_RESPONSE_MAX_LEN bytes.
  HRESULT VerifyPIN_Response(BYTE byPINType, const BYTE* pbyResponse, DWORD nResponseLen, BYTE* pbyAuthCode,
                             DWORD* pnAuthCodeLen);
  HRESULT ChangePIN_Response(BYTE byPINType, const BYTE* pbyResponse, DWORD nResponseLen);
  // byFlag ZI_UNLOCK_PIN (1) sends P2 0, any other flag P2 1.
  HRESULT UnlockPIN_Response(BYTE byFlag, const BYTE* pbyResponse, DWORD nResponseLen);
  HRESULT ResetApplication_Response(BYTE byFlag, const BYTE* pbyResponse, DWORD nResponseLen);
  HRESULT ResetResponse(BYTE byINS, BYTE byP2, const BYTE* pbyResponse, DWORD nResponseLen);

  // The token drops its PIN-verified state.
  HRESULT ClearAuthCode();
};

class CAPDUPinTovu : public CAPDUPin {
 public:
  using CAPDUPin::CAPDUPin;

  // The PIN type travels in P2 of the challenge request. These hide the
  // plain forms on purpose: through a CAPDUPinTovu only the model's own
  // forms can be picked.
  HRESULT GetChallengeCode(BYTE byINS, BYTE byP2, BYTE* pbyChallenge, BYTE* pbyKey);
  HRESULT VerifyPIN_Request(BYTE byPINType, BYTE* pbyChallenge, BYTE* pbyKey);
  HRESULT ChangePIN_Request(BYTE byPINType, BYTE* pbyChallenge, BYTE* pbyKey);
  HRESULT VerifyPIN_Response(const BYTE* pbyResponse, DWORD nResponseLen, BYTE* pbyAuthCode, DWORD* pnAuthCodeLen);
  HRESULT ChangePIN_Response(const BYTE* pbyResponse, DWORD nResponseLen);

  // The auth code (ZI_AUTH_CODE_LEN bytes) and the peer's public key; the
  // answer holds at most ZI_WIRELESS_AUTH_CAPACITY bytes.
  HRESULT WirelessAuth(BYTE byAlgID, const BYTE* pbyAuthCode, const BYTE* pbyKey, DWORD nKeyLen, BYTE* pbyOutBuf,
                       DWORD* pnOutLen);
  // Two parts sent back to back; the answer holds at most
  // ZI_WIRELESS_IDENTIFY_CAPACITY bytes.
  HRESULT WirelessIdentify_Request(BYTE byAlgID, const BYTE* pbyFirstPart, DWORD nFirstLen, const BYTE* pbySecondPart,
                                   DWORD nSecondLen, BYTE* pbyOutBuf, DWORD* pnOutLen);
  HRESULT WirelessIdentify_Response(BYTE byFlag, const BYTE* pbyFirstPart, DWORD nFirstLen, const BYTE* pbySecondPart,
                                    DWORD nSecondLen, BYTE* pbyOutBuf, DWORD* pnOutLen);
};
