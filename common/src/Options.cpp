// Container names and multi-string options.
#include "UtilityInternal.h"

using namespace zimo::util;

namespace {

// A narrow (ANSI) name made printable in a wide trace line; cut when long.
struct SWideName {
  wchar_t sz[260] = {};
  SWideName(const char* pch, std::size_t nLen) {
    CLastErrorKeeper keep;
    // One element stays free for the terminator, which the conversion does not write for a counted
    // input: a 300-byte name is cut to 259 bytes.
    const int nCut = static_cast<int>(std::min<std::size_t>(nLen, std::size(sz) - 1));
    if (pch == nullptr || nCut == 0 || MultiByteToWideChar(CP_ACP, 0, pch, nCut, sz, nCut) == 0) {
      sz[0] = L'\0';
    }
  }
  explicit SWideName(const char* psz) : SWideName(psz, psz != nullptr ? std::strlen(psz) : 0) {}
};

// Folds only A-Z, so the result does not depend on the locale. A string shorter than the prefix
// fails at its terminator, before anything past it is read; an empty prefix matches every string.
bool StartsWithNoCase(const char* psz, const char* pszPrefix) noexcept {
  for (; *pszPrefix != '\0'; ++psz, ++pszPrefix) {
    const auto a = static_cast<unsigned char>(*psz);
    const auto b = static_cast<unsigned char>(*pszPrefix);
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
  if (pszList == nullptr) {
    return 0;
  }
  std::size_t nOffset = 0;
  while (nOffset < cbList) {
    const std::size_t nLeft = cbList - nOffset;
    const std::size_t nLen = strnlen(pszList + nOffset, nLeft);
    // No terminator in the bytes that are left: the list is cut off.
    if (nLen == nLeft) {
      return 0;
    }
    // The terminator is added before the test for the empty string, so the final one counts too:
    // "ab\0\0" gives 4 with cbList 4, but 0 with cbList 3.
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
  if (pszPrefix == nullptr || ppszValue == nullptr) {
    return;
  }
  const std::size_t nPrefix = std::strlen(pszPrefix);
  // This walk has no bound of its own and relies on MeasureMultiString having found the final
  // empty string. It goes on after a match, so "size=1\0SIZE=2\0\0" with prefix "size=" yields
  // "2". Without a match the caller's value stays as it was.
  for (const char* p = pszList; *p != '\0'; p += std::strlen(p) + 1) {
    if (StartsWithNoCase(p, pszPrefix)) {
      *ppszValue = p + nPrefix;
    }
  }
}

}  // namespace


// Returns the list's size in bytes, or 0 with no value touched when the list is malformed. The
// values point into pszList, not to copies, so they last only as long as it does.
std::size_t ParseMultiStringOptions(LPCSTR pszList, std::size_t cbList, std::span<const SCSPOptionPrefix> prefixes) {
  const std::size_t nSize = MeasureMultiString(pszList, cbList);
  if (nSize == 0) {
    return 0;
  }
  for (const SCSPOptionPrefix& prefix : prefixes) {
    MatchOption(pszList, prefix.pszPrefix, prefix.ppszValue);
  }
  return nSize;
}

// dwPairCount counts pairs: twice as many pointers must follow, each prefix before the address for
// its value.
DWORD ParseMultiStringOptions(LPCSTR pszList, DWORD cbList, DWORD dwPairCount, ...) {
  const std::size_t nSize = MeasureMultiString(pszList, cbList);
  if (nSize == 0) {
    return 0;
  }
  va_list args;
  va_start(args, dwPairCount);
  for (DWORD i = 0; i < dwPairCount; ++i) {
    // Two separate statements fix the reading order, which is unspecified between the arguments of
    // one call.
    LPCSTR pszPrefix = va_arg(args, LPCSTR);
    LPCSTR* ppszValue = va_arg(args, LPCSTR*);
    MatchOption(pszList, pszPrefix, ppszValue);
  }
  va_end(args);
  // Cannot truncate, as the size is at most cbList.
  return static_cast<DWORD>(nSize);
}

// Splits a name into container and device copies that the caller owns. A null output pointer skips
// that copy, and a part the name lacks comes back as null.
HRESULT ParseContainerName(LPCSTR pszName, LPSTR* ppszContainer, LPSTR* ppszDevice) {
  CUtilTraceScope scope(L"ParseContainerName");
  if (ppszContainer != nullptr) {
    *ppszContainer = nullptr;
  }
  if (ppszDevice != nullptr) {
    *ppszDevice = nullptr;
  }
  if (pszName == nullptr) {
    return zimo::Fail(UtilFunction(), L"Check parameter", E_INVALIDARG);
  }
  if (*pszName == '\0') {
    UtilTraceLine(L"Empty container name: default container");
    return S_OK;
  }
  constexpr char kPrefix[] = "\\\\.\\";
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
    // "Reader" and "Reader\" both give a 6-character device and no container; "Reader\key" also
    // gives container "key". An empty rest has no slash, so nRest - 1 is not computed for it.
    if (pchSlash == nullptr || pchSlash == pchDevice + nRest - 1) {
      nDevice = pchSlash == nullptr ? nRest : nRest - 1;
    } else {
      nDevice = static_cast<std::size_t>(pchSlash - pchDevice);
      pchContainer = pchSlash + 1;
      nContainer = std::strlen(pchContainer);
    }
    // Without a device name the name selects nothing.
    if (nDevice == 0) {
      return zimo::Fail(UtilFunction(), L"Check device name", E_INVALIDARG);
    }
  }
  char* pszContainer = nullptr;
  char* pszDevice = nullptr;
  if (pchContainer != nullptr && ppszContainer != nullptr) {
    pszContainer = CopyPart(pchContainer, nContainer);
    if (pszContainer == nullptr) {
      return zimo::Fail(UtilFunction(), L"Allocate buffer", E_OUTOFMEMORY);
    }
  }
  if (pchDevice != nullptr && ppszDevice != nullptr) {
    pszDevice = CopyPart(pchDevice, nDevice);
    if (pszDevice == nullptr) {
      // The outputs are still null here, so the first copy has no other owner.
      delete[] pszContainer;
      return zimo::Fail(UtilFunction(), L"Allocate buffer", E_OUTOFMEMORY);
    }
  }
  if (pchDevice != nullptr) {
    // The device part may run on into the container, hence the explicit length.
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
