// The manager's utility routines for text and encodings that need no
// system: Base64 with the line rules of the platform's ATL encoder,
// hexadecimal text to bytes, byte reversal, underscore replacement and
// string duplication. Portable. Buffers handed out are new[] buffers that
// the caller frees with delete[]; outputs are written only on success.
#pragma once

#include <zimo/manager/util/UtilCodes.h>

namespace zimo::manager::util {

// Base64 flags: no "=" padding; no CR LF line breaks.
constexpr DWORD BASE64_FLAG_NOPAD = 1;
constexpr DWORD BASE64_FLAG_NOCRLF = 2;
// Characters on a full line of encoded text (19 groups of 4).
constexpr int BASE64_LINE_CHARS = 76;

// The encoder's required size for n bytes and the flags, or 0 when n is
// negative or 4n does not fit a 32-bit signed value.
int Base64EncodeGetRequiredLength(int nSrcLen, DWORD dwFlags);
// The decoder's bound for a text of n characters (n itself).
int Base64DecodeGetRequiredLength(int nSrcLen);
// Encodes into szDest of *pnDestLen characters (no NUL is written);
// *pnDestLen receives the characters written. False for a null argument or
// a buffer smaller than the required size.
bool Base64Encode(const BYTE* pbySrc, int nSrcLen, char* szDest, int* pnDestLen, DWORD dwFlags);
// Decodes, skipping characters outside the alphabet, stopping at nSrcLen or
// at a NUL at the start of a group; *pnDestLen is the room on entry and the
// bytes on return. False for a null argument or too little room.
bool Base64Decode(const char* szSrc, int nSrcLen, BYTE* pbyDest, int* pnDestLen);

// Encodes into a new NUL-terminated text. pnTextLen may be null; else it
// receives the length without the NUL, or 0 after a failure. E_INVALIDARG
// for null data or a null text pointer; E_FAIL when the required length is
// 0 (nothing to encode without line breaks) or too large.
HRESULT Base64EncodeEx(const BYTE* pbyData, int nLength, char** ppszText, int* pnTextLen, DWORD dwFlags);
// Decodes into new bytes (pnDataLen as above); E_FAIL for a text length of
// 0 or less, or a text that does not decode.
HRESULT Base64DecodeEx(const char* pszText, int nTextLen, BYTE** ppbyData, int* pnDataLen);

// Hexadecimal text (digits only, either case) to bytes: the pairs from the
// start, or from the last complete pair backwards when byReverse is 1; an
// odd last digit is ignored; an empty text gives 0 bytes (a 1-byte buffer).
// E_INVALIDARG for a null argument or any other character.
HRESULT ConvertStringToBinaryData(const char* szHexString, BYTE** ppbyBinaryData, int* pnBinaryDataSize,
                                  BYTE byReverse);

// Reverses the first nLength bytes in place; nothing for null or 0.
void SwapChars(char* pchBuffer, unsigned nLength);
// Every "_" of the text becomes a blank; nothing for null.
void ReplaceUnderscoresWithBlanks(wchar_t* pwszText);
// A new[] copy, or null for null or when out of memory.
wchar_t* DuplicateString(const wchar_t* pwszSource);

}  // namespace zimo::manager::util
