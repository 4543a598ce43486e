// The provider core's frame and its operations on contexts.
#include <zimo/csp/ProviderCore.h>

#include <zimo/CSPConfiguration.h>
#include <zimo/CSPTrace.h>
#include <zimo/CSPUtil.h>
#include <zimo/csp/HashHandle.h>
#include <zimo/csp/KeyContainer.h>
#include <zimo/csp/KeyHandle.h>

#include <cstdint>
#include <cstring>

#include "ProviderInternal.h"

using zimo::Fail;
using zimo::Pass;

namespace {

BOOL Finish(const wchar_t* pszFunction, HRESULT hResult) { return zimo::csp::FinishCoreCall(pszFunction, hResult); }

CKeyContainer* FindContainer(HCRYPTPROV hProv) { return g_ContainerRegistry.Find(hProv); }

// The name a context was asked for, for the trace.
const wchar_t* NameForTrace(LPCSTR pszContainer, DWORD dwFlags, CTraceUtf8& text) {
  return pszContainer != nullptr ? text.c_str() : L"<NULL>";
}

}  // namespace

namespace {

// A token's status word travels as 0x8000 followed by SW1 SW2. It means
// nothing to a CryptoAPI caller: each one reaches it as the code a provider
// answers for the same condition, and one that is not listed as NTE_FAIL.
struct SStatusWordRow {
  WORD wStatus;
  WORD wMask;
  HRESULT hResult;
};

constexpr SStatusWordRow kStatusWords[] = {
    {0x63C0, 0xFFF0, SCARD_W_WRONG_CHV},  // wrong PIN, the tries left in the low bits
    {0x6700, 0xFFFF, NTE_BAD_LEN},
    {0x6982, 0xFFFF, SCARD_W_CARD_NOT_AUTHENTICATED},
    {0x6983, 0xFFFF, SCARD_W_CHV_BLOCKED},
    {0x6985, 0xFFFF, SCARD_W_SECURITY_VIOLATION},
    {0x6A80, 0xFFFF, NTE_BAD_DATA},
    {0x6A82, 0xFFFF, NTE_BAD_KEYSET},                 // no such file: the container
    {0x6A84, 0xFFFF, NTE_TOKEN_KEYSET_STORAGE_FULL},  // no room left on the token
    {0x6A88, 0xFFFF, NTE_BAD_KEYSET},                 // no such referenced data: the container
    {0x6A89, 0xFFFF, NTE_EXISTS},
    {0x6D00, 0xFFFF, NTE_NOT_SUPPORTED},
    {0x6E00, 0xFFFF, NTE_NOT_SUPPORTED},
    {0xF001, 0xFFFF, NTE_BAD_DATA},  // an SM2 cipher text the token cannot read
    {0xF003, 0xFFFF, NTE_BAD_DATA},
    {0xF102, 0xFFFF, NTE_BAD_KEYSET},
    {0xF321, 0xFFFF, SCARD_E_TIMEOUT},  // the token's button was not pressed
    {0xF322, 0xFFFF, SCARD_W_CANCELLED_BY_USER},
    {0xF323, 0xFFFF, SCARD_E_TIMEOUT},
    {0xF525, 0xFFFF, SCARD_E_COMM_DATA_LOST},  // the secure channel needs a new session
    {0xF526, 0xFFFF, SCARD_E_COMM_DATA_LOST},
    {0xF527, 0xFFFF, SCARD_W_WRONG_CHV},
};

bool IsTokenStatusWord(HRESULT hResult) {
  const auto u = static_cast<std::uint32_t>(hResult);
  if ((u & 0xFFFF0000u) != 0x80000000u) return false;
  const std::uint32_t uStatus = u & 0xFFFFu;
  // 0x8000FFFF is E_UNEXPECTED, not a status word.
  return (uStatus >= 0x6000u && uStatus <= 0x6FFFu) || (uStatus >= 0x9000u && uStatus <= 0x9FFFu) ||
         (uStatus >= 0xF000u && uStatus < 0xFFFFu);
}

}  // namespace

HRESULT CSPMapTokenStatus(HRESULT hResult) {
  if (!IsTokenStatusWord(hResult)) return hResult;
  const auto wStatus = static_cast<WORD>(static_cast<std::uint32_t>(hResult) & 0xFFFFu);
  for (const SStatusWordRow& row : kStatusWords) {
    if ((wStatus & row.wMask) == row.wStatus) return row.hResult;
  }
  return NTE_FAIL;
}

DWORD CSPCoreLastError(HRESULT hResult) {
  switch (hResult) {
    case static_cast<HRESULT>(0x800700EAu):
      return ERROR_MORE_DATA;
    case static_cast<HRESULT>(0x80070103u):
      return ERROR_NO_MORE_ITEMS;
    default:
      return static_cast<DWORD>(CSPMapTokenStatus(hResult));
  }
}

BOOL CPCoreAcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, PVTableProvStruc pVTable) {
  static constexpr wchar_t kFn[] = L"CPCoreAcquireContext";
  CSPTraceHelper scope(kFn);
  // An empty name asks for no particular container, as a null one does.
  if (pszContainer != nullptr && *pszContainer == '\0') pszContainer = nullptr;
  {
    CTraceUtf8 name(pszContainer != nullptr ? pszContainer : "");
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider(addr): %p. Container: [%ws], Flag: 0x%08x, pVTable: %p",
                   static_cast<void*>(phProv), NameForTrace(pszContainer, dwFlags, name), dwFlags,
                   static_cast<void*>(pVTable));
  }
  if (phProv == nullptr || pVTable == nullptr) {
    return Finish(kFn, Fail(kFn, L"Check parameters", ERROR_INVALID_PARAMETER));
  }
  CKeyContainer::WalkVirtualTable(pVTable);

  LPCSTR pszSerialOption = nullptr;
  if ((dwFlags & CSP_ACQUIRE_OPTIONS) != 0 && pszContainer != nullptr) {
    // The list is read only up to a bound: a list without its final empty
    // string is refused rather than read past its end.
    const SCSPOptionPrefix prefixes[] = {{"SN:", &pszSerialOption}};
    if (ParseMultiStringOptions(pszContainer, CSP_ACQUIRE_OPTION_LIST_MAX, prefixes) == 0) {
      return Finish(kFn, Fail(kFn, L"ParseMultiStringOptions", ERROR_INVALID_PARAMETER));
    }
  }

  CKeyContainer* pContainer = nullptr;
  HRESULT hResult = S_OK;
  if ((dwFlags & CRYPT_NEWKEYSET) != 0) {
    // Whether the name is taken is the token's to say (the container may
    // have been deleted under a context that still names it, and a context
    // may name a container that was never made).
    hResult = CKeyContainer::CreateNewContainer(pszContainer, dwFlags, pszSerialOption, &pContainer);
    if (FAILED(hResult)) return Finish(kFn, Fail(kFn, L"CreateNewContainer", hResult));
    Pass(kFn, L"CreateNewContainer");
  } else if ((dwFlags & CRYPT_DELETEKEYSET) != 0) {
    if (GlobalConfiguration.features.dwAllowDeleteKeySet == 0) {
      return Finish(kFn, Fail(kFn, L"Check delete container flag", NTE_NOT_SUPPORTED));
    }
    hResult = CKeyContainer::DeleteContainer(pszContainer, dwFlags);
    if (FAILED(hResult)) return Finish(kFn, Fail(kFn, L"DeleteContainer", hResult));
    Pass(kFn, L"DeleteContainer");
    return Finish(kFn, S_OK);
  } else if (pszContainer != nullptr) {
    hResult = CKeyContainer::CreateRegisteredContainer(pszContainer, dwFlags, &pContainer);
    if (FAILED(hResult)) return Finish(kFn, Fail(kFn, L"CreateRegisteredContainer", hResult));
    Pass(kFn, L"CreateRegisteredContainer");
  } else {
    hResult = CKeyContainer::CreateEphemeralContainer(dwFlags, &pContainer);
    if (FAILED(hResult)) return Finish(kFn, Fail(kFn, L"CreateEphemeralContainer", hResult));
    Pass(kFn, L"CreateEphemeralContainer");
  }

  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container object: %p", static_cast<void*>(pContainer));
  if (!g_ContainerRegistry.Add(pContainer)) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Delete pointer: %p", static_cast<void*>(pContainer));
    delete pContainer;
    return Finish(kFn, Fail(kFn, L"Register container", NTE_NO_MEMORY));
  }
  *phProv = reinterpret_cast<HCRYPTPROV>(pContainer);
  return Finish(kFn, S_OK);
}

BOOL CPCoreReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CPCoreReleaseContext";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p, Flags: 0x%08x", reinterpret_cast<void*>(hProv), dwFlags);
  if (hProv == 0) return Finish(kFn, Fail(kFn, L"Check parameters", ERROR_INVALID_PARAMETER));
  CKeyContainer* pContainer = FindContainer(hProv);
  if (pContainer == nullptr) return Finish(kFn, Fail(kFn, L"Check container value", ERROR_INVALID_PARAMETER));
  // Its key and hash handles go with it: they would otherwise keep the
  // address of a deleted owner, and a context acquired later at the same
  // address would take them for its own.
  g_HashRegistry.RemoveIf([&](const CHashHandle* p) { return p->GetOwner() == pContainer; });
  g_KeyRegistry.RemoveIf([&](const CKeyHandle* p) { return p->GetOwner() == pContainer; });
  g_ContainerRegistry.Remove(pContainer);
  // The call defines no flag. The context is gone all the same: the
  // platform forgets the handle whatever the provider answers.
  if (dwFlags != 0) return Finish(kFn, Fail(kFn, L"Check flags", NTE_BAD_FLAGS));
  return Finish(kFn, S_OK);
}

BOOL CPCoreSetProvParam(HCRYPTPROV hProv, DWORD dwParam, CONST BYTE* pbData, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CPCoreSetProvParam";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p, dwParam: 0x%08x, Data: %p. Flags: %d",
                 reinterpret_cast<void*>(hProv), dwParam, static_cast<const void*>(pbData), static_cast<int>(dwFlags));
  if (hProv == 0 || pbData == nullptr) return Finish(kFn, Fail(kFn, L"Check parameters", ERROR_INVALID_PARAMETER));
  CKeyContainer* pContainer = FindContainer(hProv);
  if (pContainer == nullptr) return Finish(kFn, Fail(kFn, L"Check container value", ERROR_INVALID_PARAMETER));
  const HRESULT hResult = pContainer->SetProvParam(dwParam, pbData, dwFlags);
  if (hResult != S_OK) return Finish(kFn, Fail(kFn, L"SetProvParam", hResult));
  Pass(kFn, L"SetProvParam");
  return Finish(kFn, S_OK);
}

BOOL CPCoreGetProvParam(HCRYPTPROV hProv, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen, DWORD dwFlags) {
  static constexpr wchar_t kFn[] = L"CPCoreGetProvParam";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Provider: %p. dwParam: %d. Data: %p. DataLen(addr): %p. Flags: %d",
                 reinterpret_cast<void*>(hProv), static_cast<int>(dwParam), static_cast<void*>(pbData),
                 static_cast<void*>(pcbDataLen), static_cast<int>(dwFlags));
  if (hProv == 0 || pcbDataLen == nullptr) return Finish(kFn, Fail(kFn, L"Check parameter", ERROR_INVALID_PARAMETER));
  CKeyContainer* pContainer = FindContainer(hProv);
  if (pContainer == nullptr) return Finish(kFn, Fail(kFn, L"Check container value", ERROR_INVALID_PARAMETER));
  const HRESULT hResult = pContainer->GetProvParam(dwParam, pbData, pcbDataLen, dwFlags);
  if (hResult != S_OK) return Finish(kFn, Fail(kFn, L"GetProvParam", hResult));
  Pass(kFn, L"GetProvParam");
  if (pbData != nullptr) {
    CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Returned data:");
    TraceHexDump(pbData, *pcbDataLen);
  }
  return Finish(kFn, S_OK);
}

BOOL CPCoreGenRandom(HCRYPTPROV hProv, DWORD cbLen, LPBYTE pbBuffer) {
  static constexpr wchar_t kFn[] = L"CPCoreGenRandom";
  CSPTraceHelper scope(kFn);
  CSP_TRACE_LINE(CSP_TRACE_LEVEL_INFO, kFn, L"Container: 0x%08x. Buffer: %p. Random size: %d",
                 static_cast<unsigned>(hProv), static_cast<void*>(pbBuffer), static_cast<int>(cbLen));
  if (hProv == 0 || cbLen == 0 || pbBuffer == nullptr) {
    return Finish(kFn, Fail(kFn, L"Check parameter", ERROR_INVALID_PARAMETER));
  }
  CKeyContainer* pContainer = FindContainer(hProv);
  if (pContainer == nullptr) return Finish(kFn, Fail(kFn, L"Check container value", ERROR_INVALID_PARAMETER));
  const HRESULT hResult = pContainer->GenerateRandom(pbBuffer, cbLen);
  if (hResult != S_OK) return Finish(kFn, Fail(kFn, L"GenerateRandom", hResult));
  Pass(kFn, L"GenerateRandom");
  return Finish(kFn, S_OK);
}

