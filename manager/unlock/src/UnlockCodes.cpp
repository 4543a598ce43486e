// The challenge and auth codes: records, their text and the readers' checks.
#include <zimo/CSPTrace.h>
#include <zimo/manager/unlock/UnlockCodes.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace zimo::manager::unlock {

namespace {

// Gives the digit's value 0 to 15, or -1 for anything else; since no digit is negative, callers
// test the sign alone. The letters start at 10, so both 'c' and 'C' give 2 + 10 = 12.
int HexValue(wchar_t ch) {
  if (ch >= L'0' && ch <= L'9') return ch - L'0';
  if (ch >= L'a' && ch <= L'f') return ch - L'a' + 10;
  if (ch >= L'A' && ch <= L'F') return ch - L'A' + 10;
  return -1;
}

// An empty text counts as not hexadecimal, because all_of alone would accept it.
bool IsHexText(std::wstring_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t ch) { return HexValue(ch) >= 0; });
}

wchar_t FoldAscii(char32_t ch) { return static_cast<wchar_t>(ch >= U'A' && ch <= U'Z' ? ch - U'A' + U'a' : ch); }

// Strict UTF-8 to code points (no overlong forms, no surrogates); false for
// anything else.
bool DecodeUtf8(std::span<const BYTE> bytes, std::u32string& out) {
  for (size_t i = 0; i < bytes.size();) {
    const BYTE b = bytes[i];
    size_t n = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      // The lead byte's low bits start the code point, n counts the continuation bytes to come,
      // and min is the smallest value that needs this length. For C3 A9, cp starts at 3 and
      // becomes (3 << 6) | 0x29 = 0xE9.
      n = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The last continuation byte is at i + n, so it must lie inside the input before the loop
    // below reads it.
    if (i + n >= bytes.size() && n != 0) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // C0 80 decodes to 0, which is below the two-byte minimum 0x80, so this second spelling of the
    // same character is refused here, as are surrogates and values past the Unicode range.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += n + 1;
  }
  return true;
}

// Wide text (UTF-16 on Windows, UTF-32 elsewhere) to code points; false for
// a lone surrogate.
bool DecodeWide(std::wstring_view text, std::u32string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = static_cast<char32_t>(text[i]);
    // Keeps the 16 bits of a code unit, whatever the signedness of a two-byte wchar_t.
    if constexpr (sizeof(wchar_t) == 2) cp &= 0xFFFF;
    // A high surrogate needs a low one right after it. As the last character it fails the size
    // test and falls to the next branch, which refuses it.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
      const char32_t lo = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      // Each half carries 10 bits above the 0x10000 base: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600. The extra ++i skips the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      return false;
    }
    out.push_back(cp);
  }
  return true;
}

// Decodes the whole text first, so a lone surrogate fails before anything is appended to out. The
// number of bytes can exceed the number of characters: U+00E9 becomes the two bytes C3 A9.
bool EncodeUtf8(std::wstring_view text, std::string& out) {
  std::u32string cps;
  if (!DecodeWide(text, cps)) return false;
  for (char32_t cp : cps) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

WORD ReadU16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

// Low byte first whatever the machine's byte order: 0xF414 is stored as 14 F4, so a code for that
// product begins with "14f4".
void WriteU16(BYTE* p, WORD w) {
  p[0] = static_cast<BYTE>(w & 0xFF);
  p[1] = static_cast<BYTE>(w >> 8);
}

// One check of a reader: traced by its step name either way.
struct CStepRunner {
  const wchar_t* pszFunction;
  const wchar_t** ppszFailedStep;
  // Callers return at once on a negative result, so the step stored is the first that failed; it
  // is left alone when the check passes. The pointer stored is the caller's step text itself, not
  // a copy, which stays valid because the readers pass string literals.
  HRESULT Check(bool bPassed, const wchar_t* pszStep, HRESULT hrFailure) const {
    if (bPassed) {
      zimo::Pass(pszFunction, pszStep);
      return S_OK;
    }
    if (ppszFailedStep != nullptr) *ppszFailedStep = pszStep;
    return zimo::Fail(pszFunction, pszStep, hrFailure);
  }
};

}  // namespace

void BinaryToHexString(std::span<const BYTE> data, std::wstring& strText) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  // Makes room for the text already there plus two digits per byte, as the digits are appended.
  strText.reserve(strText.size() + data.size() * 2);
  for (BYTE b : data) {
    strText.push_back(kDigits[b >> 4]);
    strText.push_back(kDigits[b & 0x0F]);
  }
}

bool HexStringToBinary(std::wstring_view text, std::span<BYTE> out) {
  const size_t nPairs = text.size() / 2;
  // Tested before any write, so too small an output is left untouched.
  if (out.size() < nPairs) return false;
  for (size_t i = 0; i < nPairs; ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<BYTE>((hi << 4) | lo);
  }
  return true;
}

std::array<BYTE, 4> CalculateUnlockCheckSum(std::span<const BYTE> data) {
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int cbDigest = 0;
  EVP_Digest(data.data(), data.size(), digest, &cbDigest, EVP_sha1(), nullptr);
  // A SHA-1 digest has 20 bytes, so index 6 is well inside it.
  return {digest[0], digest[2], digest[4], digest[6]};
}

std::vector<BYTE> ChallengeDataFromAnswer(std::span<const BYTE> answer) {
  if (answer.size() <= CHALLENGE_NONCE_BYTES || answer.size() > CHALLENGE_DATA_BYTES) return {};
  const auto serial = answer.first(answer.size() - CHALLENGE_NONCE_BYTES);
  const auto nonce = answer.last(CHALLENGE_NONCE_BYTES);
  // Stops at the first zero byte, or takes the whole field when there is none. A 32-byte answer
  // whose field is "ABCD" and 12 zeros gives 4 + 16 = 20 bytes, the least UnpackChallengeCode
  // accepts.
  std::vector<BYTE> data(serial.begin(), std::find(serial.begin(), serial.end(), BYTE{0}));
  data.insert(data.end(), nonce.begin(), nonce.end());
  return data;
}

HRESULT PackChallengeCode(std::span<const BYTE> data, BYTE byVersion, BYTE byMode, BYTE byFlag6, WORD wProductId,
                          std::wstring* pstrCode) {
  static const wchar_t* const kFn = L"PackChallengeCode";
  if (pstrCode == nullptr) return zimo::Fail(kFn, L"Check pstrCode", E_INVALIDARG);
  if (data.size() > CHALLENGE_DATA_BYTES) return zimo::Fail(kFn, L"Check data length", E_INVALIDARG);
  // Starts all zero, so the bytes after shorter data are zero and the checksum covers them as
  // such.
  ChallengeRecord record{};
  WriteU16(record.data(), wProductId);
  // Flags: mode in bit 0, version in bits 1 to 3, byFlag6 in bit 6. Version 1, mode 1 and flag 1
  // give 0x40 | 0x02 | 0x01 = 0x43. Bit 7 stays clear, which the challenge reader requires. Higher
  // bits of the arguments are dropped.
  record[2] = static_cast<BYTE>(((byFlag6 & 1) << 6) | ((byVersion & 7) << 1) | (byMode & 1));
  record[3] = static_cast<BYTE>(data.size());
  // At most 32 bytes from offset 4 end at 36, just where the checksum begins.
  std::copy(data.begin(), data.end(), record.begin() + 4);
  const auto sum = CalculateUnlockCheckSum(std::span(record).first(36));
  std::copy(sum.begin(), sum.end(), record.begin() + 36);
  std::wstring strCode;
  BinaryToHexString(record, strCode);
  *pstrCode = std::move(strCode);
  return S_OK;
}

HRESULT UnpackChallengeCode(std::wstring_view code, WORD wExpectedProductId, ChallengeRecord* pRecord,
                            SChallengeInfo* pInfo, const wchar_t** ppszFailedStep) {
  static const wchar_t* const kFn = L"UnpackChallengeCode";
  CSPTraceHelper scope(kFn);
  if (pRecord == nullptr) return zimo::Fail(kFn, L"Check pRecord", E_INVALIDARG);
  const CStepRunner step{kFn, ppszFailedStep};
  HRESULT hr = step.Check(code.size() == CHALLENGE_CODE_CHARS, L"Check UKeyChallengeCode length", UNLOCK_E_BAD_LENGTH);
  if (hr < 0) return hr;
  hr = step.Check(IsHexText(code), L"Check challenge code charactor", UNLOCK_E_BAD_DATA);
  if (hr < 0) return hr;
  ChallengeRecord& record = *pRecord;
  record.fill(0);
  // The result needs no test: 80 checked digits make exactly the 40 bytes of the record.
  HexStringToBinary(code, record);
  const auto sum = CalculateUnlockCheckSum(std::span(record).first(36));
  const BYTE byFlags = record[2];
  const BYTE byVersion = static_cast<BYTE>((byFlags >> 1) & 7);
  // Comes before the checksum comparison, so a record of another version is reported as such even
  // if its checksum differs too. The field holds 0 to 7; 0 and 1 are accepted.
  hr = step.Check(byVersion <= 1, L"Check challenge code version", UNLOCK_E_BAD_VERSION);
  if (hr < 0) return hr;
  hr = step.Check(std::equal(sum.begin(), sum.end(), record.begin() + 36), L"Check CheckSum", UNLOCK_E_BAD_DATA);
  if (hr < 0) return hr;
  hr = step.Check(ReadU16(record.data()) == wExpectedProductId, L"Check DevicePID", UNLOCK_E_BAD_DATA);
  if (hr < 0) return hr;
  hr = step.Check((byFlags & 0x80) == 0, L"Check Flag", UNLOCK_E_BAD_DATA);
  if (hr < 0) return hr;
  const BYTE cbData = record[3];
  // Must come before the serial span is formed, since a count below 16 would make its length
  // negative and wrap. The range 20 to 32 means a serial of 4 to 16 characters.
  hr = step.Check(cbData >= CHALLENGE_MIN_DATA && cbData <= CHALLENGE_MAX_DATA, L"Check UKeyChallengeCodeLen",
                  UNLOCK_E_BAD_DATA);
  if (hr < 0) return hr;
  const std::span<const BYTE> serial(record.data() + 4, cbData - CHALLENGE_NONCE_BYTES);
  hr = step.Check(std::all_of(serial.begin(), serial.end(), [](BYTE b) { return b >= 0x20 && b <= 0x7E; }),
                  L"Check DeviceSN", UNLOCK_E_BAD_DATA);
  if (hr < 0) return hr;
  if (pInfo != nullptr) {
    pInfo->byMode = byFlags & 1;
    pInfo->byVersion = byVersion;
    pInfo->byFlag6 = (byFlags >> 6) & 1;
    // Widening byte by byte is correct here because the check above admits only printable ASCII.
    pInfo->strSerial.assign(serial.begin(), serial.end());
  }
  return S_OK;
}

HRESULT PackAuthCode(DWORD dwKind, std::wstring_view serial, std::span<const BYTE> payload, BYTE byMode,
                     BYTE byFlag6, WORD wProductId, std::wstring* pstrCode) {
  static const wchar_t* const kFn = L"PackAuthCode";
  if (pstrCode == nullptr) return zimo::Fail(kFn, L"Check pstrCode", E_INVALIDARG);
  if (payload.size() > AUTH_PAYLOAD_BYTES) return zimo::Fail(kFn, L"Check payload length", E_INVALIDARG);
  std::wstring strCode;
  // The payload's digits have no product id, flags or checksum, and serial, mode and flag are not
  // looked at; UnpackAuthCode reads only the record kind.
  if (dwKind != AUTH_KIND_RECORD) {
    BinaryToHexString(payload, strCode);
    *pstrCode = std::move(strCode);
    return S_OK;
  }
  std::string strSerial;
  // The limit counts UTF-8 bytes, not characters: nine characters of two bytes each make 18 and
  // are refused.
  if (!EncodeUtf8(serial, strSerial) || strSerial.size() > AUTH_SERIAL_BYTES) {
    return zimo::Fail(kFn, L"Check serial number", E_INVALIDARG);
  }
  AuthRecord record{};
  WriteU16(record.data(), wProductId);
  // 0x82 sets bit 7, the mark of an auth record, and version 1 in bits 1 to 3. A reset with
  // byFlag6 0 gives 0x83, from which the reader gets (0x83 >> 1) & 7 = 1.
  record[2] = static_cast<BYTE>(0x82 | (byMode & 1) | ((byFlag6 & 1) << 6));
  record[3] = 0;
  // At most 16 bytes from offset 4 end at the payload's offset 20. The zeros after a shorter
  // serial tell the reader where it ends.
  std::memcpy(record.data() + 4, strSerial.data(), strSerial.size());
  // Up to 64 bytes fill offsets 20 to 83. A shorter payload is followed by zeros, and its length
  // is not recorded.
  std::copy(payload.begin(), payload.end(), record.begin() + AUTH_PAYLOAD_OFFSET);
  const auto sum = CalculateUnlockCheckSum(std::span(record).first(84));
  std::copy(sum.begin(), sum.end(), record.begin() + 84);
  BinaryToHexString(record, strCode);
  *pstrCode = std::move(strCode);
  return S_OK;
}

HRESULT UnpackAuthCode(std::wstring_view code, WORD wExpectedProductId, std::wstring_view expectedSerial,
                       BYTE byExpectedMode, AuthRecord* pRecord, BOOL* pbChecked, BYTE* pbyFlag6,
                       const wchar_t** ppszFailedStep) {
  static const wchar_t* const kFn = L"UnpackAuthCode";
  CSPTraceHelper scope(kFn);
  if (pRecord == nullptr) return zimo::Fail(kFn, L"Check pRecord", E_INVALIDARG);
  const CStepRunner step{kFn, ppszFailedStep};
  HRESULT hr = step.Check(code.size() == AUTH_CODE_CHARS, L"Check code length", UNLOCK_E_BAD_LENGTH);
  if (hr < 0) return hr;
  // A pair that is not two hexadecimal digits would become some byte the
  // checksum might still accept: such a code is refused outright.
  hr = step.Check(IsHexText(code), L"Check auth-code charactor", UNLOCK_E_BAD_DATA);
  if (hr < 0) return hr;
  AuthRecord& record = *pRecord;
  // Overwrites all 88 bytes, as 176 checked digits make exactly that many, so nothing of the
  // caller's earlier contents remains.
  HexStringToBinary(code, record);
  const BYTE byFlags = record[2];
  hr = step.Check(((byFlags >> 1) & 7) == 1, L"Check auth-code version", UNLOCK_E_BAD_VERSION);
  if (hr < 0) return hr;
  const auto sum = CalculateUnlockCheckSum(std::span(record).first(84));
  hr = step.Check(std::equal(sum.begin(), sum.end(), record.begin() + 84), L"Verify CheckSum", UNLOCK_E_BAD_DATA);
  if (hr < 0) return hr;
  hr = step.Check((byFlags & 0x80) != 0, L"Check Flag (IsAuthCode)", UNLOCK_E_BAD_DATA);
  if (hr < 0) return hr;
  // Only bit 0 of the expected mode counts, just as PackAuthCode stores only that bit.
  hr = step.Check((byFlags & 1) == (byExpectedMode & 1), L"Check Flag (IsReset)", UNLOCK_E_BAD_DATA);
  if (hr < 0) return hr;
  hr = step.Check(ReadU16(record.data()) == wExpectedProductId, L"Check if device PID is match", UNLOCK_E_BAD_DATA);
  if (hr < 0) return hr;
  // The serial field: its bytes up to the first zero (a 16-byte serial has
  // none), as UTF-8; compared with ASCII letters folded.
  const BYTE* pbySerial = record.data() + 4;
  const size_t cbSerial = std::find(pbySerial, pbySerial + AUTH_SERIAL_BYTES, BYTE{0}) - pbySerial;
  std::u32string stored;
  std::u32string expected;
  // Both sides become code points, so the comparison does not depend on the width of wchar_t. Text
  // that is ill-formed on either side counts as a mismatch, and equal sizes keep the loop's index
  // valid for both.
  bool bMatch = DecodeUtf8(std::span(pbySerial, cbSerial), stored) && DecodeWide(expectedSerial, expected) &&
                stored.size() == expected.size();
  for (size_t i = 0; bMatch && i < stored.size(); ++i) bMatch = FoldAscii(stored[i]) == FoldAscii(expected[i]);
  hr = step.Check(bMatch, L"Check if device sn is match", UNLOCK_E_OTHER_TOKEN);
  if (hr < 0) return hr;
  // The outputs are written after the last check, so a refused code leaves them as they were.
  if (pbyFlag6 != nullptr) *pbyFlag6 = (byFlags >> 6) & 1;
  if (pbChecked != nullptr) *pbChecked = TRUE;
  return S_OK;
}

}  // namespace zimo::manager::unlock
