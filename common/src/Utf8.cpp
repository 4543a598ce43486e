// Strict UTF-8 and UTF-16 conversions.
#include "UtilityInternal.h"

using namespace zimo::util;

namespace {

// Well-formed UTF-16: every surrogate is part of a high-low pair.
bool IsWellFormedUTF16(LPCWSTR pwsz) noexcept {
  for (const WCHAR* p = pwsz; *p != 0; ++p) {
    if (*p >= 0xD800 && *p <= 0xDBFF) {
      // A high half at the end of the string fails here too, because p[1] is then the terminating
      // zero, which lies below 0xDC00. D83D DE00 passes, D83D 0041 does not.
      if (p[1] < 0xDC00 || p[1] > 0xDFFF) {
        return false;
      }
      // Steps over the low half; left in place, the next round would take it for a lone surrogate.
      ++p;
    } else if (*p >= 0xDC00 && *p <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Well-formed UTF-8: shortest forms only, no encoded surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool IsWellFormedUTF8(LPCSTR psz) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(psz);
  while (*p != 0) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int nTrail = 0;
    // These bounds apply to the second byte alone. E0 raises the lower one, as E0 80 AF would be a
    // long form of '/'; ED cuts the upper one, as ED A0 80 would be U+D800; F0 and F4 likewise
    // keep out long forms and U+110000 upwards.
    unsigned char byLow = 0x80;
    unsigned char byHigh = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      nTrail = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      nTrail = 2;
      if (c == 0xE0) byLow = 0xA0;
      if (c == 0xED) byHigh = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      nTrail = 3;
      if (c == 0xF0) byLow = 0x90;
      if (c == 0xF4) byHigh = 0x8F;
    } else {
      // Reached by stray trail bytes (80 to BF), by C0 and C1, which could only start long forms,
      // and by F5 and above.
      return false;
    }
    // A sequence cut short by the terminator fails here or in the loop below, before any later
    // byte is read, since zero is under both lower bounds.
    if (p[1] < byLow || p[1] > byHigh) {
      return false;
    }
    for (int i = 2; i <= nTrail; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) {
        return false;
      }
    }
    p += nTrail + 1;
  }
  return true;
}

const HRESULT kBadUnicode = CSPFoldStatus(ERROR_NO_UNICODE_TRANSLATION);

// Converts well-formed UTF-16 into a new[] UTF-8 string; *pnBytes includes
// the terminating zero.
HRESULT ConvertToUTF8(LPCWSTR pwszUTF16, const wchar_t* pszQueryStep, char** ppsz, int* pnBytes) {
  if (!IsWellFormedUTF16(pwszUTF16)) {
    return zimo::Fail(UtilFunction(), L"Check UTF-16 data", kBadUnicode);
  }
  // The length -1 makes the call count the terminator as well, so even an empty string gives 1 and
  // zero can only mean failure. U+00E9 alone gives 3: two bytes and the zero.
  const int nBytes =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pwszUTF16, -1, nullptr, 0, nullptr, nullptr);
  if (nBytes <= 0) {
    return zimo::Fail(UtilFunction(), pszQueryStep, CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), pszQueryStep);
  std::unique_ptr<char[]> buffer(NewZeroed<char>(static_cast<std::size_t>(nBytes)));
  if (!buffer) {
    return zimo::Fail(UtilFunction(), L"Allocate buffer", E_OUTOFMEMORY);
  }
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pwszUTF16, -1, buffer.get(), nBytes, nullptr, nullptr) !=
      nBytes) {
    return zimo::Fail(UtilFunction(), L"WideCharToMultiByte", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"WideCharToMultiByte");
  *ppsz = buffer.release();
  *pnBytes = nBytes;
  return S_OK;
}

}  // namespace


// Both outputs are optional. The length leaves out the terminator, and the string, when asked for,
// is a new[] block the caller releases with delete[]. On failure neither output is written.
HRESULT UTF16ToUTF8(LPCWSTR pwszUTF16, LPSTR* ppszUTF8, int* pnUTF8Len) {
  CUtilTraceScope scope(L"UTF16ToUTF8");
  if (pwszUTF16 == nullptr) {
    return zimo::Fail(UtilFunction(), L"Check parameter", E_INVALIDARG);
  }
  UtilTraceLine(L"UFT16 data size: %d", static_cast<int>(std::wcslen(pwszUTF16) + 1));
  char* psz = nullptr;
  int nBytes = 0;
  const HRESULT hr = ConvertToUTF8(pwszUTF16, L"WideCharToMultiByte (Query)", &psz, &nBytes);
  if (FAILED(hr)) {
    return hr;
  }
  UtilTraceLine(L"UTF8 data size: %d", nBytes);
  if (pnUTF8Len != nullptr) {
    *pnUTF8Len = nBytes - 1;
  }
  if (ppszUTF8 != nullptr) {
    *ppszUTF8 = psz;
  } else {
    delete[] psz;
  }
  return S_OK;
}

// Unlike the int overload, this one requires both outputs and checks them before it converts
// anything.
HRESULT UTF16ToUTF8(LPCWSTR pwszUTF16, LPSTR* ppszUTF8, DWORD* pdwUTF8Len) {
  CUtilTraceScope scope(L"UTF16ToUTF8");
  if (pwszUTF16 == nullptr) {
    return zimo::Fail(UtilFunction(), L"Check pwszUTF16", E_INVALIDARG);
  }
  if (ppszUTF8 == nullptr) {
    return zimo::Fail(UtilFunction(), L"Check ppszUTF8", E_INVALIDARG);
  }
  if (pdwUTF8Len == nullptr) {
    return zimo::Fail(UtilFunction(), L"Check pdwUTF8Len", E_INVALIDARG);
  }
  char* psz = nullptr;
  int nBytes = 0;
  // An empty string skips the conversion and still yields an allocated one-byte string, with
  // length 0.
  if (*pwszUTF16 == L'\0') {
    psz = NewZeroed<char>(1);
    if (psz == nullptr) {
      return zimo::Fail(UtilFunction(), L"Allocate buffer", E_OUTOFMEMORY);
    }
    nBytes = 1;
  } else {
    const HRESULT hr = ConvertToUTF8(pwszUTF16, L"WideCharToMultiByte length", &psz, &nBytes);
    if (FAILED(hr)) {
      return hr;
    }
  }
  *ppszUTF8 = psz;
  *pdwUTF8Len = static_cast<DWORD>(nBytes - 1);
  return S_OK;
}

// Checks the bytes, asks for the size, then converts into a buffer of exactly that size. The
// length is in UTF-16 units without the terminator: E2 82 AC gives 1, a character above U+FFFF
// gives 2.
HRESULT UTF8ToUTF16(LPCSTR pszUTF8, LPWSTR* ppwszUTF16, int* pnUTF16Len) {
  CUtilTraceScope scope(L"UTF8ToUTF16");
  if (pszUTF8 == nullptr) {
    return zimo::Fail(UtilFunction(), L"Check parameter", E_INVALIDARG);
  }
  UtilTraceLine(L"UTF8 data Length: %d", static_cast<int>(std::strlen(pszUTF8) + 1));
  if (!IsWellFormedUTF8(pszUTF8)) {
    return zimo::Fail(UtilFunction(), L"Check UTF-8 data", kBadUnicode);
  }
  const int nChars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pszUTF8, -1, nullptr, 0);
  if (nChars <= 0) {
    return zimo::Fail(UtilFunction(), L"MultiByteToWideChar (Query)", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"MultiByteToWideChar (Query)");
  std::unique_ptr<WCHAR[]> buffer(NewZeroed<WCHAR>(static_cast<std::size_t>(nChars)));
  if (!buffer) {
    return zimo::Fail(UtilFunction(), L"Allocate buffer", E_OUTOFMEMORY);
  }
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pszUTF8, -1, buffer.get(), nChars) != nChars) {
    return zimo::Fail(UtilFunction(), L"MultiByteToWideChar", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"MultiByteToWideChar");
  UtilTraceLine(L"UTF16 data Length: %d", nChars);
  if (pnUTF16Len != nullptr) {
    *pnUTF16Len = nChars - 1;
  }
  // When the caller wants only the length, the buffer stays with unique_ptr and is freed on
  // return.
  if (ppwszUTF16 != nullptr) {
    *ppwszUTF16 = buffer.release();
  }
  return S_OK;
}
