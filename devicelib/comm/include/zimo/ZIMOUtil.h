// Byte-order, hexadecimal and multi-string helpers of the transports.
#pragma once

#include <zimo/winport.h>

#include <cstddef>
#include <span>

// Four wide hex digits, most significant first; any other character gives 0.
WORD ParseHexQuad(const WCHAR* pszDigits);

BYTE* ReverseByteOrder(BYTE* pbyBuf, size_t nLen);
// The low nLen bytes of dwValue, big-endian.
void WriteBigEndian(BYTE* pbyBuf, DWORD dwValue, size_t nLen);
void ReverseWordOrder(BYTE* pbyBuf, size_t nWords);
// Copies nLen bytes of pvValue into pbyBuf (which holds 2*nLen bytes), then
// reverses the order of its first nLen 16-bit units.
void WriteReversedWords(BYTE* pbyBuf, const void* pvValue, size_t nLen);
WORD SwapBytes16(WORD* pwValue);
DWORD SwapBytes32(DWORD* pdwValue);
// Pairs of hex characters to bytes, at most nMaxBytes; stops at the end, a lone
// last character or the first non-hex character. Returns the bytes written.
size_t HexToBytes(const char* pszHex, BYTE* pbyOut, size_t nMaxBytes);
// 2n upper-case hex characters and a NUL; returns the text length.
size_t BytesToHex(const BYTE* pbyData, size_t nLen, char* pszOut);

WORD ReadBE16(const BYTE* pby);
DWORD ReadBE32(const BYTE* pby);
void StoreBE16(BYTE* pby, WORD w);
void StoreBE32(BYTE* pby, DWORD dw);

// Appends names to a caller's multi-string buffer without ever writing past
// it: a name that does not fit together with the final NUL is not appended.
class CNameListWriter {
 public:
  CNameListWriter(char* pszBuffer, DWORD nCapacity) : m_pszBuffer(pszBuffer), m_nCapacity(nCapacity) {}
  // False when the name does not fit; nothing is written then.
  bool Append(const char* pszName);
  bool Full() const { return m_nWritten + 1 >= m_nCapacity; }
  // Writes the final NUL and returns the list size (0 for an empty list).
  DWORD Finish();

 private:
  char* m_pszBuffer;
  DWORD m_nCapacity;
  DWORD m_nWritten = 0;
};

#ifdef _WIN32
int WideToAnsi(const WCHAR* pszWide, char* pszOut, int nOutSize);
int AnsiToWide(const char* pszAnsi, WCHAR* pszOut, int nOutSize);
int WideToUtf8(const WCHAR* pszWide, char* pszOut, int nOutSize);
int Utf8ToWide(const char* pszUtf8, WCHAR* pszOut, int nOutSize);
#endif
