// The two codes of unlocking a token through an administrator: the
// challenge code (a 40-byte record as 80 hexadecimal characters) that the
// owner's manager shows, and the auth code (an 88-byte record as 176
// characters) that the administrator's side answers with. Both records end
// in a checksum of the bytes before it (SHA-1 digest bytes 0, 2, 4 and 6);
// numbers are little-endian; writers use lowercase digits, readers accept
// either case and refuse every other character.
//
// The readers run their checks in a fixed order and stop at the first that
// fails; each check is traced by its step name, and *ppszFailedStep (may be
// null) receives the name of the one that failed. Portable.
#pragma once

#include <zimo/winport.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zimo::manager::unlock {

// The product identifier both records carry (the token's USB product id).
constexpr WORD UNLOCK_PRODUCT_ID = 0xF414;

constexpr size_t CHALLENGE_RECORD_BYTES = 40;
constexpr size_t CHALLENGE_CODE_CHARS = 80;
constexpr size_t CHALLENGE_DATA_BYTES = 32;  // serial number, then the token's 16-byte challenge
constexpr size_t CHALLENGE_NONCE_BYTES = 16;
constexpr BYTE CHALLENGE_MIN_DATA = 20;
constexpr BYTE CHALLENGE_MAX_DATA = 32;

constexpr size_t AUTH_RECORD_BYTES = 88;
constexpr size_t AUTH_CODE_CHARS = 176;
constexpr size_t AUTH_SERIAL_BYTES = 16;
constexpr size_t AUTH_PAYLOAD_OFFSET = 20;
constexpr size_t AUTH_PAYLOAD_BYTES = 64;

// Modes of both records (flags bit 0).
constexpr BYTE UNLOCK_MODE_UNLOCK = 0;  // unlock the user PIN
constexpr BYTE UNLOCK_MODE_RESET = 1;   // reset the token

// Kinds of PackAuthCode.
constexpr DWORD AUTH_KIND_RECORD = 1;  // the 88-byte auth record
// any other kind: the payload alone as hexadecimal text

// Results of the readers.
constexpr HRESULT UNLOCK_E_BAD_LENGTH = static_cast<HRESULT>(0x80070018u);    // ERROR_BAD_LENGTH
constexpr HRESULT UNLOCK_E_BAD_VERSION = static_cast<HRESULT>(0x80090007u);   // NTE_BAD_VER
constexpr HRESULT UNLOCK_E_BAD_DATA = static_cast<HRESULT>(0x80090005u);      // NTE_BAD_DATA
constexpr HRESULT UNLOCK_E_OTHER_TOKEN = static_cast<HRESULT>(0x8007000Fu);   // ERROR_INVALID_DRIVE
constexpr HRESULT UNLOCK_E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

using ChallengeRecord = std::array<BYTE, CHALLENGE_RECORD_BYTES>;
using AuthRecord = std::array<BYTE, AUTH_RECORD_BYTES>;

// Two lowercase digits per byte, appended to strText.
void BinaryToHexString(std::span<const BYTE> data, std::wstring& strText);
// Pairs of digits (either case) to bytes, for half the text's length (an odd
// last character is ignored). False, with pbyOut untouched past the first
// bad pair, when a pair holds anything but two hexadecimal digits or the
// output is too small.
bool HexStringToBinary(std::wstring_view text, std::span<BYTE> out);
// SHA-1 of the bytes, digest bytes 0, 2, 4 and 6.
std::array<BYTE, 4> CalculateUnlockCheckSum(std::span<const BYTE> data);

// The data of a challenge record from the token's step-1 answer: its serial
// number field (zero-padded to 16 bytes by the token) without the padding,
// then the 16-byte challenge. Empty for an answer shorter than 17 bytes or
// longer than 32.
std::vector<BYTE> ChallengeDataFromAnswer(std::span<const BYTE> answer);

// The challenge code of data (the token's step-1 answer: serial number then
// its 16-byte challenge). E_INVALIDARG, strCode untouched, for more than 32
// bytes of data.
HRESULT PackChallengeCode(std::span<const BYTE> data, BYTE byVersion, BYTE byMode, BYTE byFlag6, WORD wProductId,
                          std::wstring* pstrCode);

// The administrator side's reader. pRecord receives the record from the
// version check on (also when a later check fails); the other outputs only
// on success and may be null.
struct SChallengeInfo {
  BYTE byMode = 0;
  BYTE byVersion = 0;
  BYTE byFlag6 = 0;
  std::wstring strSerial;
};
HRESULT UnpackChallengeCode(std::wstring_view code, WORD wExpectedProductId, ChallengeRecord* pRecord,
                            SChallengeInfo* pInfo, const wchar_t** ppszFailedStep = nullptr);

// The administrator side's writer. Kind 1: the auth record for that serial
// number (at most 16 bytes as UTF-8) and payload (at most 64 bytes); any
// other kind: the payload's digits alone. E_INVALIDARG, strCode untouched,
// for a serial or payload that does not fit.
HRESULT PackAuthCode(DWORD dwKind, std::wstring_view serial, std::span<const BYTE> payload, BYTE byMode,
                     BYTE byFlag6, WORD wProductId, std::wstring* pstrCode);

// The owner side's reader: the code must be an auth record for this product,
// this token (serial number, letter case of ASCII letters ignored) and this
// mode. pRecord receives the bytes once the characters are checked;
// pbChecked and pbyFlag6 (may be null) only on success.
HRESULT UnpackAuthCode(std::wstring_view code, WORD wExpectedProductId, std::wstring_view expectedSerial,
                       BYTE byExpectedMode, AuthRecord* pRecord, BOOL* pbChecked, BYTE* pbyFlag6,
                       const wchar_t** ppszFailedStep = nullptr);

}  // namespace zimo::manager::unlock
