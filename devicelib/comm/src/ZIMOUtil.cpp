/*
 * Converts between byte orders, hexadecimal text, character encodings and lists of NUL-separated
 * names. The functions keep no state and work on caller-owned buffers; CNameListWriter alone
 * carries a position from one call to the next. Many of them do not check pointers or sizes, so
 * the caller must supply large enough buffers.
 */
#include <zimo/ZIMOUtil.h>

#include <algorithm>
#include <cstring>

namespace {

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Needs four hex digits in either case: "1A2b" gives 0x1A2B. Anything else gives 0, which cannot
// be told from "0000". A short string is not read past its NUL, because the NUL is no digit and
// ends the loop.
WORD ParseHexQuad(const WCHAR* pszDigits) {
  if (pszDigits == nullptr) {
    return 0;
  }
  unsigned nValue = 0;
  for (int i = 0; i < 4; ++i) {
    const WCHAR ch = pszDigits[i];
    const int nDigit = ch > 0x7F ? -1 : HexValue(static_cast<int>(ch));
    if (nDigit < 0) {
      return 0;
    }
    nValue = (nValue << 4) | static_cast<unsigned>(nDigit);
  }
  return static_cast<WORD>(nValue);
}

BYTE* ReverseByteOrder(BYTE* pbyBuf, size_t nLen) {
  if (pbyBuf != nullptr) {
    std::reverse(pbyBuf, pbyBuf + nLen);
  }
  return pbyBuf;
}

// Writes the low nLen bytes, highest first: 0x1234 with nLen 2 gives 12 34, with nLen 4 gives 00
// 00 12 34. Above 4, just the first four bytes are written.
void WriteBigEndian(BYTE* pbyBuf, DWORD dwValue, size_t nLen) {
  nLen = std::min<size_t>(nLen, 4);
  for (size_t i = 0; i < nLen; ++i) {
    pbyBuf[nLen - 1 - i] = static_cast<BYTE>(dwValue >> (8 * i));
  }
}

// Swaps 2-byte units from both ends inward and keeps the byte order inside each: 11 22 33 44 55 66
// with nWords 3 becomes 55 66 33 44 11 22.
void ReverseWordOrder(BYTE* pbyBuf, size_t nWords) {
  for (size_t i = 0, j = nWords; i + 1 < j; ++i, --j) {
    std::swap_ranges(pbyBuf + 2 * i, pbyBuf + 2 * i + 2, pbyBuf + 2 * (j - 1));
  }
}

void WriteReversedWords(BYTE* pbyBuf, const void* pvValue, size_t nLen) {
  std::memcpy(pbyBuf, pvValue, nLen);
  ReverseWordOrder(pbyBuf, nLen);
}

WORD SwapBytes16(WORD* pwValue) {
  *pwValue = static_cast<WORD>((*pwValue >> 8) | (*pwValue << 8));
  return *pwValue;
}

// Changes the value in place and also returns it: 0x11223344 becomes 0x44332211.
DWORD SwapBytes32(DWORD* pdwValue) {
  const DWORD v = *pdwValue;
  *pdwValue = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
  return *pdwValue;
}

// Stops at the first incomplete or invalid pair and returns the bytes written so far: "1A2G"
// stores 1A and returns 1. Callers compare the count to detect bad input.
size_t HexToBytes(const char* pszHex, BYTE* pbyOut, size_t nMaxBytes) {
  if (pszHex == nullptr || pbyOut == nullptr) {
    return 0;
  }
  size_t nWritten = 0;
  while (nWritten < nMaxBytes && pszHex[0] != '\0' && pszHex[1] != '\0') {
    const int nHigh = HexValue(static_cast<unsigned char>(pszHex[0]));
    const int nLow = HexValue(static_cast<unsigned char>(pszHex[1]));
    if (nHigh < 0 || nLow < 0) {
      break;
    }
    pbyOut[nWritten++] = static_cast<BYTE>((nHigh << 4) | nLow);
    pszHex += 2;
  }
  return nWritten;
}

// pszOut needs 2 * nLen + 1 characters; the returned length leaves out the NUL.
size_t BytesToHex(const BYTE* pbyData, size_t nLen, char* pszOut) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < nLen; ++i) {
    pszOut[2 * i] = kDigits[pbyData[i] >> 4];
    pszOut[2 * i + 1] = kDigits[pbyData[i] & 0x0F];
  }
  pszOut[2 * nLen] = '\0';
  return 2 * nLen;
}

WORD ReadBE16(const BYTE* pby) { return static_cast<WORD>((pby[0] << 8) | pby[1]); }

DWORD ReadBE32(const BYTE* pby) {
  // Widened before shifting, since a byte of 0x80 or more shifted by 24 would overflow a signed
  // int.
  return (static_cast<DWORD>(pby[0]) << 24) | (static_cast<DWORD>(pby[1]) << 16) | (static_cast<DWORD>(pby[2]) << 8) |
         pby[3];
}

void StoreBE16(BYTE* pby, WORD w) {
  pby[0] = static_cast<BYTE>(w >> 8);
  pby[1] = static_cast<BYTE>(w);
}

void StoreBE32(BYTE* pby, DWORD dw) {
  pby[0] = static_cast<BYTE>(dw >> 24);
  pby[1] = static_cast<BYTE>(dw >> 16);
  pby[2] = static_cast<BYTE>(dw >> 8);
  pby[3] = static_cast<BYTE>(dw);
}

// With capacity 10, "abc" needs 0 + 3 + 2 = 5 and moves the position to 4; "de" then needs 8 and
// moves it to 7. An empty name is refused because it would read as the list's end. A refusal
// leaves the list unchanged.
bool CNameListWriter::Append(const char* pszName) {
  const size_t nLen = std::strlen(pszName);
  // The name, its NUL and the list's final NUL must all fit.
  if (m_pszBuffer == nullptr || nLen == 0 || m_nWritten + nLen + 2 > m_nCapacity) {
    return false;
  }
  std::memcpy(m_pszBuffer + m_nWritten, pszName, nLen + 1);
  m_nWritten += static_cast<DWORD>(nLen + 1);
  return true;
}

// Returns the size with the final NUL, 8 in the example above; an empty list writes nothing and
// returns 0.
DWORD CNameListWriter::Finish() {
  if (m_nWritten == 0) {
    return 0;
  }
  m_pszBuffer[m_nWritten] = '\0';
  return m_nWritten + 1;
}

#ifdef _WIN32
namespace {

// With a source length of -1 the API counts the NUL: "abc" yields 4, reported as 3. So 0 stands
// for an empty string as well as a failure.
int ConvertedLength(int nResult) { return nResult > 0 ? nResult - 1 : 0; }

}  // namespace

int WideToAnsi(const WCHAR* pszWide, char* pszOut, int nOutSize) {
  if (pszWide == nullptr || pszOut == nullptr || nOutSize <= 0) return 0;
  return ConvertedLength(WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, pszWide, -1, pszOut, nOutSize, nullptr, nullptr));
}

// MB_COMPOSITE may split an accented letter into base and accent, so pszOut can need more
// characters than the source has.
int AnsiToWide(const char* pszAnsi, WCHAR* pszOut, int nOutSize) {
  if (pszAnsi == nullptr || pszOut == nullptr || nOutSize <= 0) return 0;
  return ConvertedLength(MultiByteToWideChar(CP_ACP, MB_COMPOSITE, pszAnsi, -1, pszOut, nOutSize));
}

int WideToUtf8(const WCHAR* pszWide, char* pszOut, int nOutSize) {
  if (pszWide == nullptr || pszOut == nullptr || nOutSize <= 0) return 0;
  return ConvertedLength(WideCharToMultiByte(CP_UTF8, 0, pszWide, -1, pszOut, nOutSize, nullptr, nullptr));
}

int Utf8ToWide(const char* pszUtf8, WCHAR* pszOut, int nOutSize) {
  if (pszUtf8 == nullptr || pszOut == nullptr || nOutSize <= 0) return 0;
  return ConvertedLength(MultiByteToWideChar(CP_UTF8, 0, pszUtf8, -1, pszOut, nOutSize));
}
#endif
