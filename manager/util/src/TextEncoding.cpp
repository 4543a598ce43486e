/*
 * Converts bytes to and from Base64 text, hex digits to bytes, and does small in-place or copying
 * string jobs. The plain Base64 coders fill a caller's buffer, while the Ex forms ask the length
 * function for an upper bound, allocate that much and run the plain coder. The length argument of
 * the coders carries the capacity in and the count out. Results handed out come from new[] through
 * NewZeroed, so the caller owns them and frees them with delete[].
 */
#include <zimo/manager/util/TextEncoding.h>

#include <zimo/CSPTrace.h>

#include "UtilInternal.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace zimo::manager::util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Breaks fall between groups of four characters, so the line length has to stay a multiple of 4.
constexpr int kGroupsPerLine = BASE64_LINE_CHARS / 4;

// Must mirror kAlphabet. Padding and line breaks give -1, which Base64Decode takes as a character
// to skip.
int DecodeChar(unsigned char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

using detail::NewZeroed;

// An upper bound, not the exact length: 4 bytes give 16 / 3 = 5, plus 1 for padding, rounded up to
// 8. With breaks on, length 0 gives 2, room for the break Base64Encode writes and then takes back.
// Negative or too long input gives 0.
int Base64EncodeGetRequiredLength(int nSrcLen, DWORD dwFlags) {
  if (nSrcLen < 0) return 0;
  const long long llSrc4 = static_cast<long long>(nSrcLen) * 4;
  if (llSrc4 > INT_MAX) return 0;
  int nRet = static_cast<int>(llSrc4 / 3);
  if ((dwFlags & BASE64_FLAG_NOPAD) == 0) nRet += nSrcLen % 3;
  const int nCRLFs = (nRet / BASE64_LINE_CHARS + 1) * 2;
  const int nOnLastLine = nRet % BASE64_LINE_CHARS;
  if (nOnLastLine % 4 != 0) nRet += 4 - nOnLastLine % 4;
  if ((dwFlags & BASE64_FLAG_NOCRLF) == 0) nRet += nCRLFs;
  return nRet;
}

// Four characters yield at most three bytes, so the text length is always enough.
int Base64DecodeGetRequiredLength(int nSrcLen) { return nSrcLen < 0 ? 0 : nSrcLen; }

bool Base64Encode(const BYTE* pbySrc, int nSrcLen, char* szDest, int* pnDestLen, DWORD dwFlags) {
  if (pbySrc == nullptr || szDest == nullptr || pnDestLen == nullptr || nSrcLen < 0) return false;
  const int nRequired = Base64EncodeGetRequiredLength(nSrcLen, dwFlags);
  if (nRequired == 0 && nSrcLen != 0) return false;
  // The capacity must reach the bound even if less gets written: 4 bytes without padding or breaks
  // need 8 but write 6.
  if (*pnDestLen < nRequired) return false;
  const bool bLines = (dwFlags & BASE64_FLAG_NOCRLF) == 0;
  int nWritten = 0;
  const int nFullChars = nSrcLen / 3 * 4;
  const int nLines = nFullChars / BASE64_LINE_CHARS;
  // The last pass takes the groups left after the full lines, possibly none. In that case its
  // break is the one removed below, and the break of the full line before it stays.
  for (int nLine = 0; nLine <= nLines; ++nLine) {
    const int nGroups = nLine == nLines ? nFullChars % BASE64_LINE_CHARS / 4 : kGroupsPerLine;
    for (int g = 0; g < nGroups; ++g) {
      const unsigned v = (unsigned{pbySrc[0]} << 16) | (unsigned{pbySrc[1]} << 8) | pbySrc[2];
      pbySrc += 3;
      // Takes six bits at a time from the top: 4D 61 6E gives 19, 22, 5, 46, which is "TWFu".
      for (int k = 0; k < 4; ++k) szDest[nWritten++] = kAlphabet[(v >> (18 - 6 * k)) & 0x3F];
    }
    if (bLines) {
      szDest[nWritten++] = '\r';
      szDest[nWritten++] = '\n';
    }
  }
  // The break after the last line goes, unless it ends a full line.
  if (bLines && nWritten != 0) nWritten -= 2;
  // One leftover byte makes two characters and two bytes make three, before padding: 4D alone
  // becomes "TQ", then "==".
  const int nRest = nSrcLen % 3;
  if (nRest != 0) {
    unsigned v = unsigned{pbySrc[0]} << 16;
    if (nRest == 2) v |= unsigned{pbySrc[1]} << 8;
    for (int k = 0; k <= nRest; ++k) szDest[nWritten++] = kAlphabet[(v >> (18 - 6 * k)) & 0x3F];
    if ((dwFlags & BASE64_FLAG_NOPAD) == 0) {
      for (int k = nRest + 1; k < 4; ++k) szDest[nWritten++] = '=';
    }
  }
  *pnDestLen = nWritten;
  return true;
}

// With a null destination or too little room it still decodes to the end, so the count tells the
// size needed, but the result is false.
bool Base64Decode(const char* szSrc, int nSrcLen, BYTE* pbyDest, int* pnDestLen) {
  if (szSrc == nullptr || pnDestLen == nullptr || nSrcLen < 0) return false;
  const char* const pszEnd = szSrc + nSrcLen;
  int nWritten = 0;
  bool bOverflow = pbyDest == nullptr;
  while (szSrc < pszEnd && *szSrc != '\0') {
    unsigned dwCurrent = 0;
    int nBits = 0;
    for (int i = 0; i < 4 && szSrc < pszEnd;) {
      const int nValue = DecodeChar(static_cast<unsigned char>(*szSrc++));
      if (nValue < 0) continue;
      dwCurrent = (dwCurrent << 6) | static_cast<unsigned>(nValue);
      nBits += 6;
      ++i;
    }
    // A short last group drops its spare bits: "TQ==" has 12 bits, hence one byte.
    const int nBytes = nBits / 8;
    if (!bOverflow && nWritten + nBytes > *pnDestLen) bOverflow = true;
    // Moves a short group up to the top of the 24 bits, so the first byte is always at bits 16 to
    // 23: 0x4D0 shifted by 12 is 0x4D0000.
    dwCurrent <<= 24 - nBits;
    for (int i = 0; i < nBytes; ++i) {
      if (!bOverflow) *pbyDest++ = static_cast<BYTE>((dwCurrent >> 16) & 0xFF);
      dwCurrent <<= 8;
      ++nWritten;
    }
  }
  *pnDestLen = nWritten;
  return !bOverflow;
}

// The length is zeroed up front, but the text pointer is set only on success.
HRESULT Base64EncodeEx(const BYTE* pbyData, int nLength, char** ppszText, int* pnTextLen, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"Base64EncodeEx";
  CSPTraceHelper scope(kFn);
  if (pnTextLen != nullptr) *pnTextLen = 0;
  if (pbyData == nullptr || ppszText == nullptr) return Fail(kFn, L"Check parameter", UTIL_E_INVALIDARG);
  const int nRequired = Base64EncodeGetRequiredLength(nLength, dwFlags);
  if (nRequired <= 0) return Fail(kFn, L"Base64EncodeGetRequiredLength", UTIL_E_FAIL);
  // The extra element holds the terminator, which the bound doesn't count.
  std::unique_ptr<char[]> text(NewZeroed<char>(static_cast<std::size_t>(nRequired) + 1));
  if (!text) return Fail(kFn, L"Allocate buffer", UTIL_E_OUTOFMEMORY);
  int nWritten = nRequired;
  if (!Base64Encode(pbyData, nLength, text.get(), &nWritten, dwFlags)) return Fail(kFn, L"Base64Encode", UTIL_E_FAIL);
  text[nWritten] = '\0';
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Base64 encoded data length: %d", nWritten);
  *ppszText = text.release();
  if (pnTextLen != nullptr) *pnTextLen = nWritten;
  return 0;
}

HRESULT Base64DecodeEx(const char* pszText, int nTextLen, BYTE** ppbyData, int* pnDataLen) {
  static constexpr wchar_t kFn[] = L"Base64DecodeEx";
  CSPTraceHelper scope(kFn);
  if (pnDataLen != nullptr) *pnDataLen = 0;
  if (pszText == nullptr || ppbyData == nullptr) return Fail(kFn, L"Check parameter", UTIL_E_INVALIDARG);
  const int nRequired = Base64DecodeGetRequiredLength(nTextLen);
  if (nRequired <= 0) return Fail(kFn, L"Base64DecodeGetRequiredLength", UTIL_E_FAIL);
  // The spare zero byte ends decoded text like a string; the reported length leaves it out.
  std::unique_ptr<BYTE[]> data(NewZeroed<BYTE>(static_cast<std::size_t>(nRequired) + 1));
  if (!data) return Fail(kFn, L"Allocate buffer", UTIL_E_OUTOFMEMORY);
  int nWritten = nRequired;
  if (!Base64Decode(pszText, nTextLen, data.get(), &nWritten)) return Fail(kFn, L"Base64Decode", UTIL_E_FAIL);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Base64 decoded data length: %d", nWritten);
  *ppbyData = data.release();
  if (pnDataLen != nullptr) *pnDataLen = nWritten;
  return 0;
}

// The outputs are written only on success. An empty string succeeds with size 0 and a non-null
// buffer, which still has to be freed.
HRESULT ConvertStringToBinaryData(const char* szHexString, BYTE** ppbyBinaryData, int* pnBinaryDataSize,
                                  BYTE byReverse) {
  static constexpr wchar_t kFn[] = L"ConvertStringToBinaryData";
  CSPTraceHelper scope(kFn);
  if (szHexString == nullptr) return Fail(kFn, L"Check szHexString", UTIL_E_INVALIDARG);
  if (ppbyBinaryData == nullptr) return Fail(kFn, L"Check ppbyBinaryData", UTIL_E_INVALIDARG);
  if (pnBinaryDataSize == nullptr) return Fail(kFn, L"Check pnBinaryDataSize", UTIL_E_INVALIDARG);
  const std::size_t cch = std::strlen(szHexString);
  if (cch / 2 > static_cast<std::size_t>(INT_MAX)) return Fail(kFn, L"Check szHexString", UTIL_E_INVALIDARG);
  // Every character is checked before allocating, so the conversion below never shifts a -1.
  for (std::size_t i = 0; i < cch; ++i) {
    if (HexValue(szHexString[i]) < 0) return Fail(kFn, L"Check szHexString", UTIL_E_INVALIDARG);
  }
  Pass(kFn, L"Check szHexString");
  const std::size_t nBytes = cch / 2;
  std::unique_ptr<BYTE[]> out(NewZeroed<BYTE>(nBytes));
  if (!out) return Fail(kFn, L"Allocate buffer", UTIL_E_OUTOFMEMORY);
  for (std::size_t i = 0; i < nBytes; ++i) {
    // Reverses the order of the bytes, not of the digits within one: "0102A0" becomes A0 02 01.
    // Values of byReverse other than 1 keep the order.
    const std::size_t nPair = byReverse == 1 ? nBytes - 1 - i : i;
    out[i] = static_cast<BYTE>(HexValue(szHexString[2 * nPair]) << 4 | HexValue(szHexString[2 * nPair + 1]));
  }
  *ppbyBinaryData = out.release();
  *pnBinaryDataSize = static_cast<int>(nBytes);
  return 0;
}

void SwapChars(char* pchBuffer, unsigned nLength) {
  CSPTraceHelper scope(L"SwapChars");
  // Length 0 must leave here, as nLength - 1 would wrap to the largest unsigned value.
  if (pchBuffer == nullptr || nLength == 0) return;
  for (unsigned i = 0, j = nLength - 1; i < j; ++i, --j) {
    const char ch = pchBuffer[i];
    pchBuffer[i] = pchBuffer[j];
    pchBuffer[j] = ch;
  }
}

void ReplaceUnderscoresWithBlanks(wchar_t* pwszText) {
  if (pwszText == nullptr) return;
  for (; *pwszText != L'\0'; ++pwszText) {
    if (*pwszText == L'_') *pwszText = L' ';
  }
}

// Null comes back both for a null source and for a failed allocation.
wchar_t* DuplicateString(const wchar_t* pwszSource) {
  static constexpr wchar_t kFn[] = L"DuplicateString";
  CSPTraceHelper scope(kFn);
  if (pwszSource == nullptr) return nullptr;
  std::size_t cch = 0;
  while (pwszSource[cch] != L'\0') ++cch;
  // The buffer is zeroed, so copying cch characters leaves the terminator in place.
  wchar_t* pwszCopy = NewZeroed<wchar_t>(cch + 1);
  if (pwszCopy == nullptr) {
    Fail(kFn, L"Allocate buffer", UTIL_E_OUTOFMEMORY);
    return nullptr;
  }
  std::memcpy(pwszCopy, pwszSource, cch * sizeof(wchar_t));
  return pwszCopy;
}

}  // namespace zimo::manager::util
