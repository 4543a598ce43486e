// What the sources of the shared utilities share: their includes, the
// tracing scope that names the current utility, and a few small helpers.
// Failed and passed steps go through the provider's pair, zimo::Fail and
// zimo::Pass, under the name of the innermost scope (UtilFunction()).
#pragma once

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

#include <cstddef>

namespace zimo::util {

// The utilities write through these few functions only. The scope remembers
// the function it traces (per thread, restored on exit so nested utilities
// name themselves), so steps and lines carry it without repeating it at
// every call. None of them changes the thread's last-error value.

// The function the innermost scope of this thread traces.
inline thread_local const wchar_t* t_pszUtilFunction = L"CSPUtil";

class CUtilTraceScope {
 public:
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

inline const wchar_t* UtilFunction() { return t_pszUtilFunction; }

// A printf-style information line under the current utility's name.
void UtilTraceLine(const wchar_t* pszFormat, ...);

template <typename T>
T* NewZeroed(std::size_t nCount) noexcept {
  return new (std::nothrow) T[nCount]();
}

inline char* CopyPart(const char* pch, std::size_t nLen) noexcept {
  char* psz = NewZeroed<char>(nLen + 1);
  if (psz != nullptr) {
    std::memcpy(psz, pch, nLen);
  }
  return psz;
}

}  // namespace zimo::util
