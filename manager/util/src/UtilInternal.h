// What the utility routines' sources share: zeroed new[] buffers, bounded
// lengths, handle owners, the last error as a result, and the step that
// runs a UTF-16 routine for its UTF-8 form.
#pragma once

#include <zimo/CSPTrace.h>
#include <zimo/manager/util/UtilCodes.h>

#include <cstddef>
#include <memory>
#include <new>

#ifdef _WIN32
#include <windows.h>

#include <zimo/CSPUtil.h>
#include <zimo/manager/util/FilesAndHashes.h>
#endif

namespace zimo::manager::util::detail {

// A zeroed new[] buffer of n elements (one for n = 0), or null.
template <class T>
T* NewZeroed(std::size_t n) {
  return new (std::nothrow) T[n == 0 ? 1 : n]();
}

// Characters before the NUL, reading at most nMax + 1; nMax + 1 when longer.
inline std::size_t BoundedLength(const wchar_t* pwsz, std::size_t nMax) {
  std::size_t n = 0;
  while (n <= nMax && pwsz[n] != L'\0') ++n;
  return n;
}

// A path fits its 260-character buffer.
inline bool PathFits(const wchar_t* pwszPath) {
  return BoundedLength(pwszPath, UTIL_MAX_PATH - 1) < UTIL_MAX_PATH;
}

#ifdef _WIN32
// The last error as a result: 0 is E_FAIL, others keep their code.
inline HRESULT LastError() { return CSPFoldLastError(); }

struct SHandle {
  HANDLE h = nullptr;
  SHandle() = default;
  SHandle(const SHandle&) = delete;
  SHandle& operator=(const SHandle&) = delete;
  ~SHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The UTF-8 form of a routine: converts pszUtf8 (step
// "StringUTF8ToUTF16(Path)"), runs fnRoutine on the UTF-16 text and frees
// it; a failure of the routine is traced under pszStep.
template <class Fn>
HRESULT WithUtf16Path(const wchar_t* pszFunction, const char* pszUtf8, const wchar_t* pszStep, Fn&& fnRoutine) {
  wchar_t* pwsz = nullptr;
  HRESULT hResult = StringUTF8ToUTF16(pszUtf8, &pwsz);
  if (FAILED(hResult)) return Fail(pszFunction, L"StringUTF8ToUTF16(Path)", hResult);
  Pass(pszFunction, L"StringUTF8ToUTF16(Path)");
  const std::unique_ptr<wchar_t[]> owner(pwsz);
  hResult = fnRoutine(static_cast<const wchar_t*>(pwsz));
  if (FAILED(hResult)) return Fail(pszFunction, pszStep, hResult);
  Pass(pszFunction, pszStep);
  return 0;
}
#endif

}  // namespace zimo::manager::util::detail
