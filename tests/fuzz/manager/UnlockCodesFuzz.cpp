// Feeds arbitrary text to the unlock codes' readers, and arbitrary serial
// numbers, payloads and token answers to their writers:
//   byte 0     bit 0 the mode, bit 1 flag 6, bits 2..7 the size of a
//              hexadecimal reader's output
//   bytes 1-2  the product identifier (little-endian)
//   byte 3     n: the expected serial number's length (n % 24 characters)
//   n bytes    that serial number, then the code text
// Text bytes below 0xF0 are characters as they are; the rest pick wide
// characters a pasted code may hold (surrogates, other scripts' digits, a
// NUL). A reader must answer one of its documented results, name the step
// that failed, and accept only hexadecimal text of its length; what a
// writer makes must read back.
#include <zimo/manager/unlock/UnlockCodes.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

using namespace zimo::manager::unlock;

namespace {

constexpr wchar_t kWide[16] = {0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFF10, 0x0660, 0x00E9, 0x4E2D,
                               0xFEFF, 0x0000, 0x00C4, 0x0130, 0x212A, 0x0041, 0x0061, 0x0030};

std::wstring Widen(std::span<const uint8_t> bytes) {
  std::wstring text;
  text.reserve(bytes.size());
  for (uint8_t b : bytes) text.push_back(b < 0xF0 ? static_cast<wchar_t>(b) : kWide[b & 0x0F]);
  return text;
}

bool IsAsciiHex(std::wstring_view text) {
  return std::all_of(text.begin(), text.end(), [](wchar_t ch) {
    return (ch >= L'0' && ch <= L'9') || (ch >= L'a' && ch <= L'f') || (ch >= L'A' && ch <= L'F');
  });
}

bool Printable(std::wstring_view text) {
  return std::all_of(text.begin(), text.end(), [](wchar_t ch) { return ch >= 0x20 && ch <= 0x7E; });
}

std::wstring FlipAsciiCase(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& ch : out) {
    if (ch >= L'a' && ch <= L'z') {
      ch = static_cast<wchar_t>(ch - L'a' + L'A');
    } else if (ch >= L'A' && ch <= L'Z') {
      ch = static_cast<wchar_t>(ch - L'A' + L'a');
    }
  }
  return out;
}

void ChallengeReader(std::wstring_view code, WORD wPid) {
  ChallengeRecord record{};
  SChallengeInfo info;
  const wchar_t* pszStep = nullptr;
  const HRESULT hr = UnpackChallengeCode(code, wPid, &record, &info, &pszStep);
  if (hr != S_OK) {
    if ((hr != UNLOCK_E_BAD_LENGTH && hr != UNLOCK_E_BAD_DATA && hr != UNLOCK_E_BAD_VERSION) || pszStep == nullptr) {
      __builtin_trap();
    }
    return;
  }
  if (code.size() != CHALLENGE_CODE_CHARS || !IsAsciiHex(code) || info.byVersion > 1 ||
      info.strSerial.size() + CHALLENGE_NONCE_BYTES != record[3] || !Printable(info.strSerial)) {
    __builtin_trap();
  }
  // What it read, written again, reads the same.
  std::wstring strAgain;
  const std::span<const BYTE> data(record.data() + 4, record[3]);
  if (PackChallengeCode(data, info.byVersion, info.byMode, info.byFlag6, wPid, &strAgain) != S_OK) __builtin_trap();
  SChallengeInfo again;
  if (UnpackChallengeCode(strAgain, wPid, &record, &again) != S_OK || again.strSerial != info.strSerial ||
      again.byMode != info.byMode || again.byVersion != info.byVersion || again.byFlag6 != info.byFlag6) {
    __builtin_trap();
  }
}

void AuthReader(std::wstring_view code, WORD wPid, std::wstring_view serial, BYTE byMode) {
  AuthRecord record{};
  BOOL bChecked = FALSE;
  BYTE byFlag6 = 0xFF;
  const wchar_t* pszStep = nullptr;
  const HRESULT hr = UnpackAuthCode(code, wPid, serial, byMode, &record, &bChecked, &byFlag6, &pszStep);
  if (hr != S_OK) {
    if ((hr != UNLOCK_E_BAD_LENGTH && hr != UNLOCK_E_BAD_DATA && hr != UNLOCK_E_BAD_VERSION &&
         hr != UNLOCK_E_OTHER_TOKEN) ||
        pszStep == nullptr || bChecked != FALSE) {
      __builtin_trap();
    }
    return;
  }
  if (code.size() != AUTH_CODE_CHARS || !IsAsciiHex(code) || bChecked != TRUE || byFlag6 > 1) __builtin_trap();
}

// The administrator's side writes an auth code for the serial number and
// the payload; the owner's side must take it (letter case aside).
void AuthRoundTrip(std::wstring_view serial, std::span<const uint8_t> payload, BYTE byMode, BYTE byFlag6, WORD wPid) {
  std::wstring strCode;
  const HRESULT hr = PackAuthCode(AUTH_KIND_RECORD, serial, payload, byMode, byFlag6, wPid, &strCode);
  if (hr != S_OK) {
    if (hr != E_INVALIDARG || !strCode.empty()) __builtin_trap();
    return;
  }
  if (strCode.size() != AUTH_CODE_CHARS || payload.size() > AUTH_PAYLOAD_BYTES) __builtin_trap();
  // A NUL ends the serial field: such a serial number is no token's.
  if (serial.find(L'\0') != std::wstring_view::npos) return;
  for (const std::wstring& strExpected : {std::wstring(serial), FlipAsciiCase(serial)}) {
    AuthRecord record{};
    BOOL bChecked = FALSE;
    BYTE byRead = 0xFF;
    if (UnpackAuthCode(strCode, wPid, strExpected, byMode, &record, &bChecked, &byRead) != S_OK || !bChecked ||
        byRead != (byFlag6 & 1) ||
        !std::equal(payload.begin(), payload.end(), record.begin() + AUTH_PAYLOAD_OFFSET)) {
      __builtin_trap();
    }
  }
  // The other mode is refused.
  AuthRecord record{};
  if (UnpackAuthCode(strCode, wPid, serial, static_cast<BYTE>(byMode ^ 1), &record, nullptr, nullptr) == S_OK) {
    __builtin_trap();
  }
}

// The token's step-1 answer to a challenge code, which the administrator's
// side must read when the serial number is one.
void ChallengeRoundTrip(std::span<const uint8_t> answer, BYTE byMode, BYTE byFlag6, WORD wPid) {
  const std::vector<BYTE> data = ChallengeDataFromAnswer(answer);
  if (data.empty()) {
    if (answer.size() > CHALLENGE_NONCE_BYTES && answer.size() <= CHALLENGE_DATA_BYTES) __builtin_trap();
    return;
  }
  if (data.size() > CHALLENGE_DATA_BYTES || data.size() < CHALLENGE_NONCE_BYTES ||
      !std::equal(data.end() - CHALLENGE_NONCE_BYTES, data.end(), answer.end() - CHALLENGE_NONCE_BYTES)) {
    __builtin_trap();
  }
  std::wstring strCode;
  if (PackChallengeCode(data, 1, byMode, byFlag6, wPid, &strCode) != S_OK) __builtin_trap();
  ChallengeRecord record{};
  SChallengeInfo info;
  const HRESULT hr = UnpackChallengeCode(strCode, wPid, &record, &info);
  const std::span<const BYTE> serial(data.data(), data.size() - CHALLENGE_NONCE_BYTES);
  const bool bReadable = data.size() >= CHALLENGE_MIN_DATA &&
                         std::all_of(serial.begin(), serial.end(), [](BYTE b) { return b >= 0x20 && b <= 0x7E; });
  if ((hr == S_OK) != bReadable) __builtin_trap();
  if (hr == S_OK && (info.byMode != (byMode & 1) || info.byFlag6 != (byFlag6 & 1) ||
                     !std::equal(serial.begin(), serial.end(), info.strSerial.begin(), info.strSerial.end()))) {
    __builtin_trap();
  }
}

void HexReader(std::wstring_view text, size_t cbOut) {
  std::vector<BYTE> out(cbOut, 0xA5);
  if (!HexStringToBinary(text, out)) return;
  if (text.size() / 2 > cbOut) __builtin_trap();
  std::wstring strBack;
  BinaryToHexString(std::span(out).first(text.size() / 2), strBack);
  std::wstring strLower(text.substr(0, strBack.size()));
  for (wchar_t& ch : strLower) {
    if (ch >= L'A' && ch <= L'F') ch = static_cast<wchar_t>(ch - L'A' + L'a');
  }
  if (strBack != strLower) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize) {
  if (nSize < 4) return 0;
  const std::span<const uint8_t> input(pbyData, nSize);
  const BYTE byMode = input[0] & 1;
  const BYTE byFlag6 = (input[0] >> 1) & 1;
  const size_t cbOut = input[0] >> 2;
  const WORD wPid = static_cast<WORD>(input[1] | (input[2] << 8));
  const size_t nSerial = std::min<size_t>(input[3] % 24, nSize - 4);
  const std::wstring strSerial = Widen(input.subspan(4, nSerial));
  const std::span<const uint8_t> rest = input.subspan(4 + nSerial);
  const std::wstring strCode = Widen(rest);

  ChallengeReader(strCode, wPid);
  AuthReader(strCode, wPid, strSerial, byMode);
  HexReader(strCode, cbOut);
  AuthRoundTrip(strSerial, rest.first(std::min<size_t>(rest.size(), AUTH_PAYLOAD_BYTES + 4)), byMode, byFlag6, wPid);
  ChallengeRoundTrip(rest.first(std::min<size_t>(rest.size(), CHALLENGE_DATA_BYTES + 2)), byMode, byFlag6, wPid);
  return 0;
}
