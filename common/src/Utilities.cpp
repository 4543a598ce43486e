// String, encoding and system utilities (see CSPUtil.h).
#include <zimo/CSPUtil.h>

#include <zimo/CSPTrace.h>

#include <objbase.h>
#include <sddl.h>
#include <wincrypt.h>
#include <winver.h>
// RtlGenRandom (SystemFunction036 of advapi32).
#include <ntsecapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include <gdiplus.h>

namespace {

// ---------------------------------------------------------------- tracing
// The utilities write through these few functions only. The scope remembers
// the function it traces (per thread, restored on exit so nested utilities
// name themselves), so steps and lines carry it without repeating it at
// every call. None of them changes the thread's last-error value.

thread_local const wchar_t* t_pszUtilFunction = L"CSPUtil";

// Meant to live on the stack: scopes must end in the reverse order of their creation, or the wrong
// name is put back. Only the pointer to the name is kept, so the text has to outlive the scope;
// the callers here pass literals.
class CUtilTraceScope {
 public:
  // The outer name is saved in the initializer list, before the body overwrites it.
  explicit CUtilTraceScope(const wchar_t* pszFunction) : m_helper(pszFunction), m_pszOuter(t_pszUtilFunction) {
    t_pszUtilFunction = pszFunction;
  }
  ~CUtilTraceScope() { t_pszUtilFunction = m_pszOuter; }
  CUtilTraceScope(const CUtilTraceScope&) = delete;
  CUtilTraceScope& operator=(const CUtilTraceScope&) = delete;

 private:
  CSPTraceHelper m_helper;
  const wchar_t* m_pszOuter;
};

// Formats into a fixed stack buffer, so tracing allocates nothing here, and returns before any
// formatting when the level is off. The arguments are still evaluated by the caller either way.
void UtilTraceLine(const wchar_t* pszFormat, ...) {
  CLastErrorKeeper keep;
  if (!ZiTraceEnabled(CSP_TRACE_FLAG_LEVEL1)) {
    return;
  }
  wchar_t szText[CSP_TRACE_MAX_LINE_CHARS + 1] = {};
  va_list args;
  va_start(args, pszFormat);
  std::vswprintf(szText, std::size(szText), pszFormat, args);
  va_end(args);
  // Ends the text even when the formatted line did not fit the buffer.
  szText[CSP_TRACE_MAX_LINE_CHARS] = L'\0';
  // The finished text goes through %ws instead of being used as a format, so a percent sign in a
  // traced name or path is printed as it is.
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, t_pszUtilFunction, L"%ws", szText);
}

void UtilTraceStep(const wchar_t* pszStep) { CSPTraceStep(t_pszUtilFunction, pszStep); }

// Traces the failed step and hands its result back.
HRESULT UtilTraceFail(const wchar_t* pszStep, HRESULT hr) {
  // Callers pass CSPFoldLastError() as the argument, so the error is read before this tracing
  // starts.
  CSPTraceFailure(t_pszUtilFunction, pszStep, hr);
  return hr;
}

// A narrow (ANSI) name made printable in a wide trace line; cut when long.
struct SWideName {
  wchar_t sz[260] = {};
  SWideName(const char* pch, std::size_t nLen) {
    CLastErrorKeeper keep;
    // Leaves one element for the terminator: a name of 300 bytes is cut to 259. The array starts
    // zeroed and the conversion writes no terminator for a counted input, so that last element
    // ends the text.
    const int nCut = static_cast<int>(std::min<std::size_t>(nLen, std::size(sz) - 1));
    // A null, empty or unconvertible name becomes an empty string, so sz can be printed in every
    // case.
    if (pch == nullptr || nCut == 0 || MultiByteToWideChar(CP_ACP, 0, pch, nCut, sz, nCut) == 0) {
      sz[0] = L'\0';
    }
  }
  explicit SWideName(const char* psz) : SWideName(psz, psz != nullptr ? std::strlen(psz) : 0) {}
};

// ---------------------------------------------------------------- helpers

template <typename T>
T* NewZeroed(std::size_t nCount) noexcept {
  // The trailing parentheses zero the elements, and nothrow turns a failed allocation into null,
  // which the callers test. The block is released with delete[].
  return new (std::nothrow) T[nCount]();
}

// Well-formed UTF-16: every surrogate is part of a high-low pair.
bool IsWellFormedUTF16(LPCWSTR pwsz) noexcept {
  for (const WCHAR* p = pwsz; *p != 0; ++p) {
    if (*p >= 0xD800 && *p <= 0xDBFF) {
      // Reading p[1] stays within the string: at worst it is the terminator, which is not a low
      // surrogate and so ends the check with false.
      if (p[1] < 0xDC00 || p[1] > 0xDFFF) {
        return false;
      }
      // Moves onto the low half so that the loop's increment lands after the pair.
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
    // Default range of a second byte. The lead bytes E0, ED, F0 and F4 narrow it, because there
    // the second byte decides whether the value is a long form, a surrogate or beyond U+10FFFF.
    // For instance F0 80 is refused and F0 90 accepted.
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
      return false;
    }
    // Checked before the remaining trail bytes: a terminator here ends the check, so the loop
    // below never reads past the end of the string.
    if (p[1] < byLow || p[1] > byHigh) {
      return false;
    }
    for (int i = 2; i <= nTrail; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) {
        return false;
      }
    }
    // Skips the lead byte and its trail bytes: E2 82 AC has nTrail 2 and advances by 3.
    p += nTrail + 1;
  }
  return true;
}

const HRESULT kBadUnicode = CSPFoldStatus(ERROR_NO_UNICODE_TRANSLATION);

// Converts well-formed UTF-16 into a new[] UTF-8 string; *pnBytes includes
// the terminating zero.
HRESULT ConvertToUTF8(LPCWSTR pwszUTF16, const wchar_t* pszQueryStep, char** ppsz, int* pnBytes) {
  // Runs before the platform call so that a lone surrogate gives kBadUnicode and is traced as its
  // own step.
  if (!IsWellFormedUTF16(pwszUTF16)) {
    return UtilTraceFail(L"Check UTF-16 data", kBadUnicode);
  }
  // First of two calls: with no output buffer it returns the size needed, terminator included
  // because of the -1. pszQueryStep lets each caller name this step in the trace.
  const int nBytes =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pwszUTF16, -1, nullptr, 0, nullptr, nullptr);
  if (nBytes <= 0) {
    return UtilTraceFail(pszQueryStep, CSPFoldLastError());
  }
  UtilTraceStep(pszQueryStep);
  std::unique_ptr<char[]> buffer(NewZeroed<char>(static_cast<std::size_t>(nBytes)));
  if (!buffer) {
    return UtilTraceFail(L"Allocate buffer", E_OUTOFMEMORY);
  }
  // The second call must fill exactly the size that was queried; any other count is treated as
  // failure, and unique_ptr then frees the buffer. The outputs are set only after this point.
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pwszUTF16, -1, buffer.get(), nBytes, nullptr, nullptr) !=
      nBytes) {
    return UtilTraceFail(L"WideCharToMultiByte", CSPFoldLastError());
  }
  UtilTraceStep(L"WideCharToMultiByte");
  *ppsz = buffer.release();
  *pnBytes = nBytes;
  return S_OK;
}

// The stream an image was decoded from. A base class listed before the image,
// so that it is built before the image reads it and released after the image
// is disposed of (GDI+ may read the stream for as long as the image lives).
class CStreamOwner {
 protected:
  explicit CStreamOwner(IStream* pStream) noexcept : m_pStream(pStream) {}
  ~CStreamOwner() {
    // The image base is already destroyed when this runs, since bases are destroyed in reverse
    // order. The stream was created to free its memory block on its last release.
    if (m_pStream != nullptr) {
      m_pStream->Release();
    }
  }
  CStreamOwner(const CStreamOwner&) = delete;
  CStreamOwner& operator=(const CStreamOwner&) = delete;

 private:
  IStream* m_pStream;
};

// An image that owns its stream (which owns its memory block): deleting the
// image releases all three.
class CStreamImage final : private CStreamOwner, public Gdiplus::Image {
 public:
  // Takes over the caller's reference to pStream.
  explicit CStreamImage(IStream* pStream) : CStreamOwner(pStream), Gdiplus::Image(pStream, FALSE) {}
};

// Any address inside this module, to find the module itself.
void ModuleAnchor() {}

using PFN_RTL_GET_VERSION = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);

// Folds only the letters A to Z, by adding 32 ('A' 65 becomes 'a' 97), so the result does not
// depend on the locale. Bytes from 0x80 up must match exactly. An empty prefix matches every
// string.
bool StartsWithNoCase(const char* psz, const char* pszPrefix) noexcept {
  for (; *pszPrefix != '\0'; ++psz, ++pszPrefix) {
    const auto a = static_cast<unsigned char>(*psz);
    const auto b = static_cast<unsigned char>(*pszPrefix);
    // The text ended before the prefix did, so it cannot start with it.
    if (a == 0) {
      return false;
    }
    const auto la = (a >= 'A' && a <= 'Z') ? a + 32 : a;
    const auto lb = (b >= 'A' && b <= 'Z') ? b + 32 : b;
    if (la != lb) {
      return false;
    }
  }
  return true;
}

// Size of the list with its final empty string, or 0 when it does not end
// within cbList bytes.
std::size_t MeasureMultiString(LPCSTR pszList, std::size_t cbList) noexcept {
  // Zero serves as the failure value because a complete list takes at least one byte, its final
  // empty string.
  if (pszList == nullptr) {
    return 0;
  }
  std::size_t nOffset = 0;
  while (nOffset < cbList) {
    const std::size_t nLeft = cbList - nOffset;
    // The search is bounded by the bytes left, and reaching that bound means the current string
    // has no terminator inside the list.
    const std::size_t nLen = strnlen(pszList + nOffset, nLeft);
    if (nLen == nLeft) {
      return 0;
    }
    // Counts the terminator too. For "a", "b" and the final empty string in 5 bytes the offset
    // goes 2, 4, 5 and 5 is returned; with cbList 4 the loop ends at 4 and the list is refused.
    nOffset += nLen + 1;
    if (nLen == 0) {
      return nOffset;
    }
  }
  return 0;
}

// Points *ppszValue after the prefix in the last string of a measured list
// that starts with it.
void MatchOption(LPCSTR pszList, LPCSTR pszPrefix, LPCSTR* ppszValue) noexcept {
  // A pair with a null half is skipped without affecting the others.
  if (pszPrefix == nullptr || ppszValue == nullptr) {
    return;
  }
  const std::size_t nPrefix = std::strlen(pszPrefix);
  // strlen has no bound here, so the list must first have passed MeasureMultiString. The walk does
  // not stop at a match: with prefix "x=", the strings "x=1" and "X=2" leave the value at "2".
  // Without a match *ppszValue keeps what the caller put there. The value points into the list and
  // is valid only as long as the list is.
  for (const char* p = pszList; *p != '\0'; p += std::strlen(p) + 1) {
    if (StartsWithNoCase(p, pszPrefix)) {
      *ppszValue = p + nPrefix;
    }
  }
}

// Copies a part that need not be terminated itself; the extra zeroed byte ends it. Returns null
// when memory runs out, and otherwise a block to release with delete[].
char* CopyPart(const char* pch, std::size_t nLen) noexcept {
  char* psz = NewZeroed<char>(nLen + 1);
  if (psz != nullptr) {
    std::memcpy(psz, pch, nLen);
  }
  return psz;
}

}  // namespace

// ---------------------------------------------------------------- results

HRESULT CSPFoldLastError() noexcept { return CSPFoldStatus(static_cast<std::int64_t>(GetLastError())); }

// ---------------------------------------------------------------- GUIDs

HRESULT CreateGUIDString(LPWSTR pwszGUID) {
  // The caller's buffer must hold CSP_GUID_STRING_CHARS wide characters, because that is the size
  // promised to StringFromGUID2 and there is no length parameter to check. The text has the
  // registry form, with braces and hyphens.
  CUtilTraceScope scope(L"CreateGUIDString");
  if (pwszGUID == nullptr) {
    return UtilTraceFail(L"Check parameter", E_INVALIDARG);
  }
  GUID guid{};
  const HRESULT hr = CoCreateGuid(&guid);
  if (FAILED(hr)) {
    return UtilTraceFail(L"Create GUID", hr);
  }
  UtilTraceStep(L"Create GUID");
  if (StringFromGUID2(guid, pwszGUID, static_cast<int>(CSP_GUID_STRING_CHARS)) == 0) {
    return UtilTraceFail(L"StringFromGUID2", CSPFoldLastError());
  }
  UtilTraceStep(L"StringFromGUID2");
  return S_OK;
}

// ---------------------------------------------------------------- data protection

namespace {

// Copies a platform blob into a new[] buffer with one zero byte after it and
// releases the platform's buffer (wiped first: it may hold the secret).
HRESULT TakePlatformBlob(DATA_BLOB& blob, BYTE** ppbyOut, DWORD* pdwOutLen) {
  // A failed allocation is not reported at once: the platform buffer still has to be wiped and
  // freed, so the null is tested only after that.
  BYTE* pby = NewZeroed<BYTE>(static_cast<std::size_t>(blob.cbData) + 1);
  if (pby != nullptr && blob.cbData != 0) {
    std::memcpy(pby, blob.pbData, blob.cbData);
  }
  // The length is kept because blob is cleared before the result is handed out.
  const DWORD dwLen = blob.cbData;
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  blob.pbData = nullptr;
  blob.cbData = 0;
  if (pby == nullptr) {
    return UtilTraceFail(L"Allocate buffer", E_OUTOFMEMORY);
  }
  UtilTraceLine(L"Allocated buffer: %p (%d * %d)", static_cast<void*>(pby), static_cast<int>(dwLen) + 1, 1);
  *ppbyOut = pby;
  if (pdwOutLen != nullptr) {
    *pdwOutLen = dwLen;
  }
  return S_OK;
}

}  // namespace

// Encrypts under the current user's credentials, as flags 0 do not ask for machine scope. No extra
// entropy is given, so AcquireProtectData must pass none either. The blob length is optional, and
// the caller releases the blob with delete[].
HRESULT CreateProtectData(const BYTE* pbyData, DWORD dwDataLen, BYTE** ppbyBlob, DWORD* pdwBlobLen) {
  CUtilTraceScope scope(L"CreateProtectData");
  if (pbyData == nullptr || dwDataLen == 0 || ppbyBlob == nullptr) {
    return UtilTraceFail(L"Check parameter", E_INVALIDARG);
  }
  UtilTraceLine(L"Machine key set: %ls", L"FALSE");
  // DATA_BLOB has no const form; the cast is only for the type, as the call reads its input.
  DATA_BLOB in{dwDataLen, const_cast<BYTE*>(pbyData)};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"ZimoCSPSecureData", nullptr, nullptr, nullptr, 0, &out)) {
    return UtilTraceFail(L"CryptProtectData", CSPFoldLastError());
  }
  UtilTraceStep(L"CryptProtectData");
  return TakePlatformBlob(out, ppbyBlob, pdwBlobLen);
}

// Reverses CreateProtectData and normally works only for the user who protected the data. An
// altered blob makes the platform call fail, and the outputs are then left alone. The result is
// plain data in a new[] block, so wiping it before delete[] is up to the caller.
HRESULT AcquireProtectData(const BYTE* pbyBlob, DWORD dwBlobLen, BYTE** ppbyData, DWORD* pdwDataLen) {
  CUtilTraceScope scope(L"AcquireProtectData");
  if (pbyBlob == nullptr || dwBlobLen == 0 || ppbyData == nullptr) {
    return UtilTraceFail(L"Check parameter", E_INVALIDARG);
  }
  UtilTraceLine(L"Machine key set: %ls", L"FALSE");
  DATA_BLOB in{dwBlobLen, const_cast<BYTE*>(pbyBlob)};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    return UtilTraceFail(L"CryptUnprotectData", CSPFoldLastError());
  }
  UtilTraceStep(L"CryptUnprotectData");
  return TakePlatformBlob(out, ppbyData, pdwDataLen);
}

// ---------------------------------------------------------------- bytes

void SwapByteOrder(BYTE* pbyData, DWORD dwLen) {
  CUtilTraceScope scope(L"SwapByteOrder");
  if (pbyData == nullptr || dwLen < 2) {
    return;
  }
  // Turns round the whole buffer, not each word in it: 01 02 03 04 becomes 04 03 02 01. A second
  // call restores the original order.
  std::reverse(pbyData, pbyData + dwLen);
}

// ---------------------------------------------------------------- UTF-8 / UTF-16

HRESULT UTF16ToUTF8(LPCWSTR pwszUTF16, LPSTR* ppszUTF8, int* pnUTF8Len) {
  // Returns the string, its length without the terminator, or both, depending on which outputs are
  // given. With neither, it still checks that the text can be converted.
  CUtilTraceScope scope(L"UTF16ToUTF8");
  if (pwszUTF16 == nullptr) {
    return UtilTraceFail(L"Check parameter", E_INVALIDARG);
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
    // Only the length was wanted, and ConvertToUTF8 handed over ownership of the string, so it is
    // freed here.
    delete[] psz;
  }
  return S_OK;
}

// The string and its length are both required here. A bare nullptr as third argument would fit
// both overloads and not compile, so callers need a typed pointer.
HRESULT UTF16ToUTF8(LPCWSTR pwszUTF16, LPSTR* ppszUTF8, DWORD* pdwUTF8Len) {
  CUtilTraceScope scope(L"UTF16ToUTF8");
  if (pwszUTF16 == nullptr) {
    return UtilTraceFail(L"Check pwszUTF16", E_INVALIDARG);
  }
  if (ppszUTF8 == nullptr) {
    return UtilTraceFail(L"Check ppszUTF8", E_INVALIDARG);
  }
  if (pdwUTF8Len == nullptr) {
    return UtilTraceFail(L"Check pdwUTF8Len", E_INVALIDARG);
  }
  char* psz = nullptr;
  int nBytes = 0;
  // The empty string has its own path so that the caller still gets a block to delete[], holding
  // one zero byte, with length 0.
  if (*pwszUTF16 == L'\0') {
    psz = NewZeroed<char>(1);
    if (psz == nullptr) {
      return UtilTraceFail(L"Allocate buffer", E_OUTOFMEMORY);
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

// Validates first, then makes the usual pair of calls, size and conversion. An empty input gives
// an empty string of length 0. The caller frees the result with delete[].
HRESULT UTF8ToUTF16(LPCSTR pszUTF8, LPWSTR* ppwszUTF16, int* pnUTF16Len) {
  CUtilTraceScope scope(L"UTF8ToUTF16");
  if (pszUTF8 == nullptr) {
    return UtilTraceFail(L"Check parameter", E_INVALIDARG);
  }
  UtilTraceLine(L"UTF8 data Length: %d", static_cast<int>(std::strlen(pszUTF8) + 1));
  if (!IsWellFormedUTF8(pszUTF8)) {
    return UtilTraceFail(L"Check UTF-8 data", kBadUnicode);
  }
  // The count is in UTF-16 units with the terminator: F0 9F 98 80 gives 3, a surrogate pair and
  // the zero, and the reported length is then 2.
  const int nChars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pszUTF8, -1, nullptr, 0);
  if (nChars <= 0) {
    return UtilTraceFail(L"MultiByteToWideChar (Query)", CSPFoldLastError());
  }
  UtilTraceStep(L"MultiByteToWideChar (Query)");
  std::unique_ptr<WCHAR[]> buffer(NewZeroed<WCHAR>(static_cast<std::size_t>(nChars)));
  if (!buffer) {
    return UtilTraceFail(L"Allocate buffer", E_OUTOFMEMORY);
  }
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pszUTF8, -1, buffer.get(), nChars) != nChars) {
    return UtilTraceFail(L"MultiByteToWideChar", CSPFoldLastError());
  }
  UtilTraceStep(L"MultiByteToWideChar");
  UtilTraceLine(L"UTF16 data Length: %d", nChars);
  if (pnUTF16Len != nullptr) {
    *pnUTF16Len = nChars - 1;
  }
  if (ppwszUTF16 != nullptr) {
    *ppwszUTF16 = buffer.release();
  }
  return S_OK;
}

// ---------------------------------------------------------------- images

HRESULT LoadImageFromData(const BYTE* pbyData, DWORD dwSize, Gdiplus::Image** ppImage) {
  // The bytes are copied, so the caller may free pbyData on return. GDI+ must have been started
  // beforehand, and the image has to be deleted before it is shut down.
  CUtilTraceScope scope(L"LoadImageFromData");
  if (pbyData == nullptr || dwSize == 0 || ppImage == nullptr) {
    return UtilTraceFail(L"Check parameter", E_INVALIDARG);
  }
  UtilTraceLine(L"Image data size: %lu", static_cast<unsigned long>(dwSize));
  // Streams over global memory need a movable block.
  HGLOBAL hBlock = GlobalAlloc(GMEM_MOVEABLE, dwSize);
  if (hBlock == nullptr) {
    return UtilTraceFail(L"GlobalAlloc", CSPFoldLastError());
  }
  UtilTraceStep(L"GlobalAlloc");
  void* pvBlock = GlobalLock(hBlock);
  if (pvBlock == nullptr) {
    // The error is read before GlobalFree, which could replace it.
    const HRESULT hr = CSPFoldLastError();
    GlobalFree(hBlock);
    return UtilTraceFail(L"GlobalLock", hr);
  }
  UtilTraceStep(L"GlobalLock");
  std::memcpy(pvBlock, pbyData, dwSize);
  GlobalUnlock(hBlock);
  // The stream owns the block from here on.
  IStream* pStream = nullptr;
  // TRUE makes the stream free the block on its last release. Until the call succeeds the block
  // still belongs to this function, so the failure path frees it.
  const HRESULT hrStream = CreateStreamOnHGlobal(hBlock, TRUE, &pStream);
  if (FAILED(hrStream) || pStream == nullptr) {
    GlobalFree(hBlock);
    return UtilTraceFail(L"CreateStreamOnHGlobal", FAILED(hrStream) ? hrStream : E_POINTER);
  }
  UtilTraceStep(L"CreateStreamOnHGlobal");
  // The image takes the stream's reference and releases it with itself.
  auto* pImage = new CStreamImage(pStream);
  if (pImage == nullptr) {
    pStream->Release();
    return UtilTraceFail(L"FromStream", E_OUTOFMEMORY);
  }
  // A GDI+ constructor reports undecodable data only through its status. Deleting through the
  // virtual destructor also releases the stream and its block, so neither is released here a
  // second time.
  if (pImage->GetLastStatus() != Gdiplus::Ok) {
    delete static_cast<Gdiplus::Image*>(pImage);
    return UtilTraceFail(L"FromStream", E_POINTER);
  }
  UtilTraceStep(L"FromStream");
  *ppImage = pImage;
  return S_OK;
}

// Finds the resource by number and type and hands its bytes to LoadImageFromData. A null hModule
// means the executable of the process. The caller deletes the returned image.
HRESULT LoadImageFromResource(HMODULE hModule, UINT nResourceId, LPCWSTR pwszType, Gdiplus::Image** ppImage) {
  CUtilTraceScope scope(L"LoadImageFromResource");
  if (pwszType == nullptr || ppImage == nullptr) {
    return UtilTraceFail(L"Check parameter", E_INVALIDARG);
  }
  HRSRC hResource = FindResourceW(hModule, MAKEINTRESOURCEW(nResourceId), pwszType);
  if (hResource == nullptr) {
    return UtilTraceFail(L"FindResource", CSPFoldLastError());
  }
  UtilTraceStep(L"FindResource");
  const DWORD dwSize = SizeofResource(hModule, hResource);
  if (dwSize == 0) {
    return UtilTraceFail(L"SizeofResource", CSPFoldLastError());
  }
  UtilTraceStep(L"SizeofResource");
  HGLOBAL hData = LoadResource(hModule, hResource);
  if (hData == nullptr) {
    return UtilTraceFail(L"LoadResource", CSPFoldLastError());
  }
  UtilTraceStep(L"LoadResource");
  const void* pvData = LockResource(hData);
  if (pvData == nullptr) {
    // Saved before FreeResource so that the reported error is that of the failed step.
    const HRESULT hr = CSPFoldLastError();
    FreeResource(hData);
    return UtilTraceFail(L"LockResource", hr);
  }
  // The image keeps its own copy: the resource is not referred to afterwards.
  const HRESULT hr = LoadImageFromData(static_cast<const BYTE*>(pvData), dwSize, ppImage);
  FreeResource(hData);
  if (FAILED(hr)) {
    return UtilTraceFail(L"LoadImageFromData", hr);
  }
  UtilTraceStep(L"LoadImageFromData");
  return S_OK;
}

// ---------------------------------------------------------------- versions

HRESULT ReadModuleVersion(HMODULE hModule, LPWSTR pwszVersion) {
  // Reads the FileVersion text from the version resource of the module's file. A null hModule
  // means the executable. pwszVersion may be null, which only tests that the text exists;
  // otherwise it must hold CSP_MODULE_VERSION_CHARS characters.
  CUtilTraceScope scope(L"ReadModuleVersion");
  wchar_t wszPath[MAX_PATH] = {};
  const DWORD dwPath = GetModuleFileNameW(hModule, wszPath, MAX_PATH);
  // A return value equal to the buffer size means that the path was cut, and a cut path would name
  // another file or none.
  if (dwPath == 0 || dwPath >= MAX_PATH) {
    return UtilTraceFail(L"GetModuleFileName",
                         dwPath == 0 ? CSPFoldLastError() : CSPFoldStatus(ERROR_INSUFFICIENT_BUFFER));
  }
  UtilTraceLine(L"Module path: %ls", wszPath);
  DWORD dwHandle = 0;
  const DWORD dwInfoSize = GetFileVersionInfoSizeW(wszPath, &dwHandle);
  if (dwInfoSize == 0) {
    return UtilTraceFail(L"GetFileVersionInfoSize", CSPFoldLastError());
  }
  UtilTraceStep(L"GetFileVersionInfoSize");
  std::unique_ptr<BYTE[]> info(NewZeroed<BYTE>(dwInfoSize));
  if (!info) {
    return UtilTraceFail(L"Allocate buffer", E_OUTOFMEMORY);
  }
  if (!GetFileVersionInfoW(wszPath, 0, dwInfoSize, info.get())) {
    return UtilTraceFail(L"GetFileVersionInfo", CSPFoldLastError());
  }
  UtilTraceStep(L"GetFileVersionInfo");
  struct SLangCodePage {
    WORD wLanguage;
    WORD wCodePage;
  };
  // Receives a pointer into the info block, not a copy; pwszValue below does too, so info has to
  // live until the text has been copied.
  SLangCodePage* pTranslations = nullptr;
  UINT cbTranslations = 0;
  // The size comes back in bytes, and there must be room for at least one language and code page
  // pair before element 0 is read. A size of 8 means two pairs.
  if (!VerQueryValueW(info.get(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pTranslations),
                      &cbTranslations) ||
      pTranslations == nullptr || cbTranslations < sizeof(SLangCodePage)) {
    return UtilTraceFail(L"VerQueryValue", CSPFoldStatus(ERROR_RESOURCE_DATA_NOT_FOUND));
  }
  UtilTraceStep(L"VerQueryValue");
  UtilTraceLine(L"Language count: %lu", static_cast<unsigned long>(cbTranslations / sizeof(SLangCodePage)));
  wchar_t wszQuery[64] = {};
  // Only the first pair is used. Language 0x0409 with code page 0x04B0 gives
  // \StringFileInfo\040904b0\FileVersion, 36 characters, which fits the 64 of wszQuery.
  std::swprintf(wszQuery, std::size(wszQuery), L"\\StringFileInfo\\%04x%04x\\%ls", pTranslations[0].wLanguage,
                pTranslations[0].wCodePage, L"FileVersion");
  UtilTraceLine(L"Version query block: %ls", wszQuery);
  LPWSTR pwszValue = nullptr;
  UINT cchValue = 0;
  if (!VerQueryValueW(info.get(), wszQuery, reinterpret_cast<void**>(&pwszValue), &cchValue) ||
      pwszValue == nullptr) {
    return UtilTraceFail(L"VerQueryValue FileVersion", CSPFoldStatus(ERROR_RESOURCE_DATA_NOT_FOUND));
  }
  UtilTraceStep(L"VerQueryValue FileVersion");
  if (pwszVersion != nullptr) {
    // The value's length is not trusted to include a terminator: copy at most
    // what both it and the caller's buffer hold.
    std::size_t nCopy = 0;
    // The length is tested before the character, so nothing beyond cchValue is read. Longer text
    // is cut to CSP_MODULE_VERSION_CHARS - 1, leaving room for the zero written below.
    while (nCopy < cchValue && nCopy < CSP_MODULE_VERSION_CHARS - 1 && pwszValue[nCopy] != L'\0') {
      ++nCopy;
    }
    std::wmemcpy(pwszVersion, pwszValue, nCopy);
    pwszVersion[nCopy] = L'\0';
  }
  return S_OK;
}

// Reports the version of the module this code is linked into, which inside a DLL is the DLL and
// not the executable.
HRESULT ReadModuleVersion(LPWSTR pwszVersion) {
  HMODULE hSelf = nullptr;
  // The handle is looked up from an address, and the reference count is left as it was, so there
  // is no FreeLibrary to match.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&ModuleAnchor), &hSelf)) {
    // Opened only on this path, because the other overload opens its own scope under the same
    // name.
    CUtilTraceScope scope(L"ReadModuleVersion");
    return UtilTraceFail(L"GetModuleHandleEx", CSPFoldLastError());
  }
  return ReadModuleVersion(hSelf, pwszVersion);
}

// Asks RtlGetVersion, which does not adjust its answer to the program's manifest as GetVersionEx
// does. The result goes to a local first, so *pVersion is unchanged on failure, and the caller
// need not set its size field.
HRESULT GetOSVersion(OSVERSIONINFOEXW* pVersion) {
  CUtilTraceScope scope(L"GetOSVersion");
  if (pVersion == nullptr) {
    return UtilTraceFail(L"Check parameter", E_INVALIDARG);
  }
  OSVERSIONINFOEXW info{};
  // The size tells RtlGetVersion that this is the extended structure, so that it also fills in the
  // service pack numbers traced below.
  info.dwOSVersionInfoSize = sizeof(info);
  HMODULE hNtDll = LoadLibraryW(L"NtDll.dll");
  if (hNtDll == nullptr) {
    return UtilTraceFail(L"LoadLibrary", CSPFoldLastError());
  }
  UtilTraceStep(L"LoadLibrary");
  auto pfnGetVersion = reinterpret_cast<PFN_RTL_GET_VERSION>(GetProcAddress(hNtDll, "RtlGetVersion"));
  if (pfnGetVersion == nullptr) {
    // Read before FreeLibrary can change the thread's last error.
    const HRESULT hr = CSPFoldLastError();
    FreeLibrary(hNtDll);
    return UtilTraceFail(L"GetProcAddress", hr);
  }
  UtilTraceStep(L"GetProcAddress");
  const LONG lStatus = pfnGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info));
  // Balances LoadLibraryW. The status is already in lStatus, and the function pointer is not used
  // again.
  FreeLibrary(hNtDll);
  if (lStatus != 0) {
    return UtilTraceFail(L"RtlGetVersion", CSPFoldStatus(lStatus));
  }
  UtilTraceStep(L"RtlGetVersion");
  UtilTraceLine(L"OS version: %d.%d.%d Service pack: %d.%d", static_cast<int>(info.dwMajorVersion),
                static_cast<int>(info.dwMinorVersion), static_cast<int>(info.dwBuildNumber),
                static_cast<int>(info.wServicePackMajor), static_cast<int>(info.wServicePackMinor));
  *pVersion = info;
  return S_OK;
}

// ---------------------------------------------------------------- names and options

std::size_t ParseMultiStringOptions(LPCSTR pszList, std::size_t cbList, std::span<const SCSPOptionPrefix> prefixes) {
  // The whole list is measured before any matching, since MatchOption relies on its final empty
  // string. A list that fails here returns 0 with every value pointer untouched; otherwise the
  // result is the bytes used, which can be fewer than cbList.
  const std::size_t nSize = MeasureMultiString(pszList, cbList);
  if (nSize == 0) {
    return 0;
  }
  for (const SCSPOptionPrefix& prefix : prefixes) {
    MatchOption(pszList, prefix.pszPrefix, prefix.ppszValue);
  }
  return nSize;
}

// Takes dwPairCount pairs, each an LPCSTR prefix followed by an LPCSTR* for its value. The
// compiler cannot check variable arguments, so a wrong count or type makes va_arg read garbage.
DWORD ParseMultiStringOptions(LPCSTR pszList, DWORD cbList, DWORD dwPairCount, ...) {
  const std::size_t nSize = MeasureMultiString(pszList, cbList);
  if (nSize == 0) {
    return 0;
  }
  va_list args;
  va_start(args, dwPairCount);
  for (DWORD i = 0; i < dwPairCount; ++i) {
    // Read in separate statements to keep the order fixed: prefix first, then its output.
    LPCSTR pszPrefix = va_arg(args, LPCSTR);
    LPCSTR* ppszValue = va_arg(args, LPCSTR*);
    MatchOption(pszList, pszPrefix, ppszValue);
  }
  va_end(args);
  // Loses nothing, as the measured size never exceeds cbList.
  return static_cast<DWORD>(nSize);
}

// Splits a name into container and device. "abc" is a container alone, "\\.\dev" or "\\.\dev\" a
// device alone, and "\\.\dev\abc" both. A part that is absent stays null. Either output may be
// null, and the strings returned are separate new[] blocks for the caller to delete[].
HRESULT ParseContainerName(LPCSTR pszName, LPSTR* ppszContainer, LPSTR* ppszDevice) {
  CUtilTraceScope scope(L"ParseContainerName");
  // Cleared before the first check, so that after any failure the outputs hold null and not an old
  // pointer.
  if (ppszContainer != nullptr) {
    *ppszContainer = nullptr;
  }
  if (ppszDevice != nullptr) {
    *ppszDevice = nullptr;
  }
  if (pszName == nullptr) {
    return UtilTraceFail(L"Check parameter", E_INVALIDARG);
  }
  // An empty name is valid and succeeds with both outputs null.
  if (*pszName == '\0') {
    UtilTraceLine(L"Empty container name: default container");
    return S_OK;
  }
  constexpr char kPrefix[] = "\\\\.\\";
  // sizeof counts the terminator, so this is 4, the characters of the prefix.
  constexpr std::size_t nPrefix = sizeof(kPrefix) - 1;
  const char* pchContainer = nullptr;
  std::size_t nContainer = 0;
  const char* pchDevice = nullptr;
  std::size_t nDevice = 0;
  if (std::strncmp(pszName, kPrefix, nPrefix) != 0) {
    pchContainer = pszName;
    nContainer = std::strlen(pszName);
    UtilTraceLine(L"Type III container name: %ls", SWideName(pszName).sz);
  } else {
    pchDevice = pszName + nPrefix;
    const std::size_t nRest = std::strlen(pchDevice);
    const char* pchSlash = std::strchr(pchDevice, '\\');
    // No backslash, or one only at the very end, means that no container follows. For "dev\" nRest
    // is 4 and the slash is at index 3, so nDevice becomes 3.
    if (pchSlash == nullptr || pchSlash == pchDevice + nRest - 1) {
      nDevice = pchSlash == nullptr ? nRest : nRest - 1;
    } else {
      // The first backslash is the divider and later ones belong to the container: "dev\a\b" gives
      // device "dev" and container "a\b".
      nDevice = static_cast<std::size_t>(pchSlash - pchDevice);
      pchContainer = pchSlash + 1;
      nContainer = std::strlen(pchContainer);
    }
    // Without a device name the name selects nothing.
    if (nDevice == 0) {
      return UtilTraceFail(L"Check device name", E_INVALIDARG);
    }
  }
  char* pszContainer = nullptr;
  char* pszDevice = nullptr;
  if (pchContainer != nullptr && ppszContainer != nullptr) {
    pszContainer = CopyPart(pchContainer, nContainer);
    if (pszContainer == nullptr) {
      return UtilTraceFail(L"Allocate buffer", E_OUTOFMEMORY);
    }
  }
  if (pchDevice != nullptr && ppszDevice != nullptr) {
    pszDevice = CopyPart(pchDevice, nDevice);
    if (pszDevice == nullptr) {
      // The container copy has not been handed out yet, so it would leak if it were not freed
      // here.
      delete[] pszContainer;
      return UtilTraceFail(L"Allocate buffer", E_OUTOFMEMORY);
    }
  }
  if (pchDevice != nullptr) {
    // The length is passed because the device part is not terminated: in the full form a backslash
    // and the container follow it.
    const SWideName device(pchDevice, nDevice);
    if (pchContainer != nullptr) {
      UtilTraceLine(L"Type I container name: \\\\.\\%ls\\%ls", device.sz, SWideName(pchContainer).sz);
    } else {
      UtilTraceLine(L"Type II container name: \\\\.\\%ls", device.sz);
    }
  }
  if (ppszContainer != nullptr) {
    *ppszContainer = pszContainer;
  }
  if (ppszDevice != nullptr) {
    *ppszDevice = pszDevice;
  }
  return S_OK;
}

// ---------------------------------------------------------------- buffers

HRESULT CopyMemoryWithReallocBuffer(const BYTE* pbyData, DWORD dwLen, BYTE** ppbyBuffer, DWORD* pdwCapacity,
                                    DWORD* pdwUsed) {
  // Appends dwLen bytes to a growing buffer. Start with a null buffer and both counts 0, then pass
  // the same three variables each time. The buffer must come from new[], as growing deletes it,
  // and pbyData must not point into it, because the old block is gone before the new bytes are
  // copied.
  CUtilTraceScope scope(L"CopyMemoryWithReallocBuffer");
  // Besides null pointers this refuses inconsistent state: more bytes used than the capacity, or a
  // capacity without a buffer.
  if ((pbyData == nullptr && dwLen != 0) || ppbyBuffer == nullptr || pdwCapacity == nullptr || pdwUsed == nullptr ||
      *pdwUsed > *pdwCapacity || (*ppbyBuffer == nullptr && *pdwCapacity != 0)) {
    return UtilTraceFail(L"Check parameter", E_INVALIDARG);
  }
  // Sizes are worked out in 64 bits: a 32-bit sum or doubling could wrap
  // round to a buffer smaller than the data.
  const std::uint64_t nNeeded = static_cast<std::uint64_t>(*pdwUsed) + dwLen;
  if (nNeeded > MAXDWORD) {
    return UtilTraceFail(L"Check size", E_OUTOFMEMORY);
  }
  if (*pdwCapacity < nNeeded) {
    // Based on the old capacity and not on the bytes used, so that small appends do not reallocate
    // each time. With 3000 of 4096 used and 2000 to add, 5000 are needed but 6096 are wanted, and
    // the block size is doubled until it reaches that.
    const std::uint64_t nWanted = static_cast<std::uint64_t>(dwLen) + *pdwCapacity;
    std::uint64_t nCapacity = CSP_COPY_BUFFER_BLOCK;
    while (nCapacity < nWanted) {
      nCapacity *= 2;
    }
    // The capacity must fit a DWORD. The cut cannot make it too small, since nNeeded was already
    // checked against the same limit.
    nCapacity = std::min<std::uint64_t>(nCapacity, MAXDWORD);
    BYTE* pbyNew = NewZeroed<BYTE>(static_cast<std::size_t>(nCapacity));
    if (pbyNew == nullptr) {
      return UtilTraceFail(L"Allocate buffer", E_OUTOFMEMORY);
    }
    UtilTraceLine(L"Allocate new buffer to store raw data (%d)", static_cast<int>(nCapacity));
    if (*ppbyBuffer != nullptr) {
      std::memcpy(pbyNew, *ppbyBuffer, *pdwUsed);
      // The data being collected may be a secret (data to be hashed).
      SecureZeroMemory(*ppbyBuffer, *pdwUsed);
      delete[] *ppbyBuffer;
    }
    *ppbyBuffer = pbyNew;
    *pdwCapacity = static_cast<DWORD>(nCapacity);
  }
  // Skipped for an empty append, where pbyData and even the buffer may be null.
  if (dwLen != 0) {
    std::memcpy(*ppbyBuffer + *pdwUsed, pbyData, dwLen);
  }
  *pdwUsed += dwLen;
  return S_OK;
}

// A count of 0 succeeds without touching the buffer, which may then be null.
HRESULT GenerateRandomNumber(BYTE* pbyBuffer, DWORD dwCount) {
  CUtilTraceScope scope(L"GenerateRandomNumber");
  if (pbyBuffer == nullptr && dwCount != 0) {
    return UtilTraceFail(L"Check parameter", E_INVALIDARG);
  }
  if (dwCount == 0) {
    return S_OK;
  }
  // The system's cryptographic generator: these bytes may become keys.
  if (!RtlGenRandom(pbyBuffer, dwCount)) {
    return UtilTraceFail(L"RtlGenRandom", CSPFoldLastError());
  }
  UtilTraceStep(L"RtlGenRandom");
  UtilTraceLine(L"Random data length: %lu", static_cast<unsigned long>(dwCount));
  return S_OK;
}

// Returns null both for a null input and when memory runs out; only the second is traced as a
// failure. The caller frees the copy with delete[].
LPSTR DuplicateString(LPCSTR pszString) {
  CUtilTraceScope scope(L"DuplicateString");
  if (pszString == nullptr) {
    return nullptr;
  }
  const std::size_t nLen = std::strlen(pszString);
  char* psz = CopyPart(pszString, nLen);
  if (psz == nullptr) {
    UtilTraceFail(L"Allocate buffer", E_OUTOFMEMORY);
  }
  return psz;
}

// ---------------------------------------------------------------- events

HRESULT CreateNamedEvent(LPCWSTR pwszName, HANDLE* phEvent, ECSPEventSignal eSignal) {
  // Creates the named event or opens the existing one. A new event starts unsignalled and stays
  // signalled once set, until it is reset. For an existing event the descriptor built here is not
  // applied; it keeps the one it was created with.
  CUtilTraceScope scope(L"CreateNamedEvent");
  if (pwszName == nullptr || *pwszName == L'\0') {
    return UtilTraceFail(L"Check parameter", E_INVALIDARG);
  }
  // Everyone may wait (SYNCHRONIZE); signalling (EVENT_MODIFY_STATE) goes to
  // everyone or only to SYSTEM and administrators. No account may change the
  // event's owner or DACL through these entries. The low mandatory label lets
  // sandboxed (low-integrity) processes use it as well.
  const wchar_t* pwszSddl = eSignal == ECSPEventSignal::Everyone
                                ? L"D:P(A;;0x00100002;;;WD)S:(ML;;NW;;;LW)"
                                : L"D:P(A;;0x00100000;;;WD)(A;;0x00100002;;;SY)(A;;0x00100002;;;BA)S:(ML;;NW;;;LW)";
  PSECURITY_DESCRIPTOR pSecurity = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(pwszSddl, SDDL_REVISION_1, &pSecurity, nullptr)) {
    return UtilTraceFail(L"Build security descriptor", CSPFoldLastError());
  }
  UtilTraceStep(L"Build security descriptor");
  // FALSE keeps child processes from inheriting the handle.
  SECURITY_ATTRIBUTES sa{sizeof(sa), pSecurity, FALSE};
  UtilTraceLine(L"Event name: %ls", pwszName);
  // Ask only for what the DACL grants, so that opening an event another
  // account created succeeds as well.
  HANDLE hEvent = CreateEventExW(&sa, pwszName, CREATE_EVENT_MANUAL_RESET, SYNCHRONIZE | EVENT_MODIFY_STATE);
  // Taken straight after the call, before LocalFree can change it. It is needed on success too,
  // since ERROR_ALREADY_EXISTS comes together with a valid handle.
  const DWORD dwError = GetLastError();
  LocalFree(pSecurity);
  if (hEvent == nullptr) {
    return UtilTraceFail(L"CreateEvent", CSPFoldStatus(dwError));
  }
  UtilTraceStep(L"CreateEvent");
  if (dwError == ERROR_ALREADY_EXISTS) {
    UtilTraceLine(L"Event exists: opened");
  }
  if (phEvent != nullptr) {
    *phEvent = hEvent;
  } else {
    // Without an output the handle is closed at once, and a newly created event then disappears
    // unless another handle to it is open.
    CloseHandle(hEvent);
  }
  return S_OK;
}
