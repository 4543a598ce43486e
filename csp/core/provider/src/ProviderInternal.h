// Helpers shared by the provider core's sources.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <zimo/CSPDeviceHandle.h>
#include <zimo/CSPTrace.h>
#include <zimo/CTokenActHold.h>
#include <zimo/csp/KeyPairIdentity.h>
#include <zimo/csp/ProviderCore.h>

#include <cstring>
#include <optional>

class CKeyContainer;
class CKeyHandle;

// One operation of a context on its container, and on one key pair of it
// (dwKeySpec; 0: none in particular), through one key handle (pKey; null:
// the pair of that spec the container holds now). Check answers whether
// the container the context was opened on is still there and, for a key
// handle, whether its pair is still the one it was got for.
//
// EHold::ForCommands holds the token's mutex while the object lives, so
// that no program deletes or makes a container or a pair between the check
// and the token commands the call sends under it. EHold::None holds
// nothing: the call either sends no command after the check, or checks
// again once its commands are answered (AgreesWith) and hands out nothing
// when that check differs. Every change writes its stamp before the token
// makes it, so the second check sees any change a command met.
//
// The hold and the check are the device library's CTokenActHold, the same
// the PKCS#11 module acts under; this class keeps what the context and the
// key handle knew and the provider's answers. Where the change count is
// open, the check is memory reads. Where it is not, it reads the pair's
// public key from the token (one command): the container counts as gone
// when a pair the context knew is another or gone. A context without a container, or whose token has left, holds
// nothing and passes (its call answers for the missing token). Made and
// ended on one thread, under the device lock.
class CContainerOperation {
 public:
  enum class EHold { ForCommands, None };
  explicit CContainerOperation(CKeyContainer* pContainer, DWORD dwKeySpec = 0, const CKeyHandle* pKey = nullptr,
                               EHold eHold = EHold::ForCommands);
  CContainerOperation(const CContainerOperation&) = delete;
  CContainerOperation& operator=(const CContainerOperation&) = delete;
  // 0 while the container is the one the context was opened on and the
  // key handle's pair the one it was got for; hGone, traced as
  // pszFunction's step, once the container is gone; NTE_BAD_KEY once the
  // pair is another; the failure to take the mutex.
  HRESULT Check(const wchar_t* pszFunction, HRESULT hGone) const;
  // The identity of the container's pair of dwKeySpec as the check read
  // it: a key handle got under this operation names that pair.
  const SKeyPairIdentity& PairNow() const { return m_pairNow; }
  // Whether the pair read now (a later operation's) is still the one this
  // one read: false when another was made in its place meanwhile.
  bool AgreesWith(const CContainerOperation& later) const { return m_pairNow == later.m_pairNow; }

 private:
  std::optional<CTokenActHold> m_act;
  HRESULT m_hHold = S_OK;
  bool m_bGone = false;
  bool m_bPairAnother = false;
  SKeyPairIdentity m_pairNow;
};

// The identity of the container's pair of dwKeySpec now: its stamp where
// the change count is open, else its public key read from the token
// (empty when there is none). Under a hold of the token when a command
// follows that must meet that pair.
// phRead, where given, gets the token read's result (S_OK with a count).
SKeyPairIdentity ReadKeyPairIdentity(CDeviceHandle* pDevice, LPCSTR pszContainer, DWORD dwKeySpec,
                                     HRESULT* phRead = nullptr);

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
