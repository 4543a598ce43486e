// Helpers shared by the provider core's sources.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPTrace.h>
#include <zimo/csp/ProviderCore.h>

#include <cstring>

class CKeyContainer;

// One operation of a context on its container: while it lives, the token's
// mutex is held, so that no program deletes or makes a container in the
// meantime, and Check answers whether the container the context was opened
// on is still there. A context without a container, or whose token has
// left, holds nothing and passes (its call answers for the missing token).
// Made and ended on one thread, under the device lock.
class CContainerOperation {
 public:
  explicit CContainerOperation(const CKeyContainer* pContainer);
  CContainerOperation(const CContainerOperation&) = delete;
  CContainerOperation& operator=(const CContainerOperation&) = delete;
  // 0 while the container is the one the context was opened on; hGone,
  // traced as pszFunction's step, once it is gone; the failure to take the
  // mutex.
  HRESULT Check(const wchar_t* pszFunction, HRESULT hGone) const;

 private:
  CTokenHold m_hold;
  bool m_bGone = false;
};

namespace zimo::csp {

// The result rule of every core operation: the last error carries the
// result, TRUE exactly for 0. A positive (Win32-style) code is a failure
// like any other non-zero one.
inline BOOL FinishCoreCall(const wchar_t* pszFunction, HRESULT hResult) {
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, pszFunction, L"ErrorCode: %#x", static_cast<unsigned>(hResult));
  SetLastError(CSPCoreLastError(hResult));
  return hResult == S_OK ? TRUE : FALSE;
}

inline char LowerAscii(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Equal texts, ASCII letters compared without regard to case.
inline bool EqualsNoCaseA(const char* pszA, const char* pszB) {
  for (;; ++pszA, ++pszB) {
    if (LowerAscii(*pszA) != LowerAscii(*pszB)) return false;
    if (*pszA == '\0') return true;
  }
}

// The first loaded token whose device name is this one (case ignored).
inline CDeviceHandle* FindDeviceByName(LPCSTR pszDeviceName) {
  return g_DeviceRegistry.FindIf([&](const CDeviceHandle* p) { return p->IsDevice(pszDeviceName) != FALSE; });
}

// The first loaded token, in list order, whose cached list holds the container.
inline CDeviceHandle* FindDeviceByContainer(LPCSTR pszContainer) {
  return g_DeviceRegistry.FindIf([&](const CDeviceHandle* p) { return p->QueryContainer(pszContainer) != FALSE; });
}

// Every loaded token's container list brought to what the token lists now
// (one enumeration each; a token that does not answer keeps its list).
inline void RefreshEveryContainerList() {
  g_DeviceRegistry.ForEach([](CDeviceHandle* pDevice) { pDevice->RefreshContainerNames(); });
}

// A buffer too short for the answer: the caller is told the size it needs
// with ERROR_MORE_DATA, as CryptoAPI's callers expect of every call that
// returns bytes.
inline HRESULT ShortBuffer(const wchar_t* pszFunction, const wchar_t* pszStep, DWORD dwNeeded, DWORD* pdwDataLen) {
  *pdwDataLen = dwNeeded;
  return Fail(pszFunction, pszStep, static_cast<HRESULT>(0x800700EAu));
}

// The four ways a provider parameter is answered.

// DWORD: a size query answers 4, and so does a buffer under 4 bytes.
inline HRESULT AnswerDword(const wchar_t* pszFunction, const wchar_t* pszShortStep, DWORD dwValue, BYTE* pbData,
                           DWORD* pdwDataLen) {
  if (pbData != nullptr) {
    if (*pdwDataLen < sizeof(DWORD)) return ShortBuffer(pszFunction, pszShortStep, sizeof(DWORD), pdwDataLen);
    std::memcpy(pbData, &dwValue, sizeof(DWORD));
  }
  *pdwDataLen = sizeof(DWORD);
  return S_OK;
}

// String: the text with its NUL.
inline HRESULT AnswerString(const wchar_t* pszFunction, const char* pszText, BYTE* pbData, DWORD* pdwDataLen) {
  const DWORD cb = static_cast<DWORD>(std::strlen(pszText)) + 1;
  if (pbData != nullptr) {
    if (*pdwDataLen < cb) return ShortBuffer(pszFunction, L"Check buffer size", cb, pdwDataLen);
    std::memcpy(pbData, pszText, cb);
  }
  *pdwDataLen = cb;
  return S_OK;
}

// List: cbList bytes.
inline HRESULT AnswerList(const wchar_t* pszFunction, const void* pvList, DWORD cbList, BYTE* pbData,
                          DWORD* pdwDataLen) {
  if (pbData != nullptr) {
    if (*pdwDataLen < cbList) return ShortBuffer(pszFunction, L"Buffer too small", cbList, pdwDataLen);
    std::memcpy(pbData, pvList, cbList);
  }
  *pdwDataLen = cbList;
  return S_OK;
}

}  // namespace zimo::csp
