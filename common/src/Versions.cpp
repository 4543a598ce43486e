// Module and OS versions.
#include "UtilityInternal.h"

using namespace zimo::util;

namespace {

// Any address inside this module, to find the module itself.
void ModuleAnchor() {}

using PFN_RTL_GET_VERSION = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);

}  // namespace


// Reads the FileVersion string from the file hModule was loaded from; a null hModule means the
// process's executable. A null pwszVersion runs the same checks without a copy. Otherwise it must
// hold CSP_MODULE_VERSION_CHARS characters, and it is written only on success.
HRESULT ReadModuleVersion(HMODULE hModule, LPWSTR pwszVersion) {
  CUtilTraceScope scope(L"ReadModuleVersion");
  wchar_t wszPath[MAX_PATH] = {};
  const DWORD dwPath = GetModuleFileNameW(hModule, wszPath, MAX_PATH);
  // A path that does not fit returns the buffer size, not 0, so a result of 260 means a truncated
  // path. That case gets its own fixed error code.
  if (dwPath == 0 || dwPath >= MAX_PATH) {
    return zimo::Fail(UtilFunction(), L"GetModuleFileName",
                         dwPath == 0 ? CSPFoldLastError() : CSPFoldStatus(ERROR_INSUFFICIENT_BUFFER));
  }
  UtilTraceLine(L"Module path: %ls", wszPath);
  DWORD dwHandle = 0;
  const DWORD dwInfoSize = GetFileVersionInfoSizeW(wszPath, &dwHandle);
  if (dwInfoSize == 0) {
    return zimo::Fail(UtilFunction(), L"GetFileVersionInfoSize", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"GetFileVersionInfoSize");
  std::unique_ptr<BYTE[]> info(NewZeroed<BYTE>(dwInfoSize));
  if (!info) {
    return zimo::Fail(UtilFunction(), L"Allocate buffer", E_OUTOFMEMORY);
  }
  if (!GetFileVersionInfoW(wszPath, 0, dwInfoSize, info.get())) {
    return zimo::Fail(UtilFunction(), L"GetFileVersionInfo", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"GetFileVersionInfo");
  struct SLangCodePage {
    WORD wLanguage;
    WORD wCodePage;
  };
  // VerQueryValueW returns pointers into info rather than copies, so info must outlive both this
  // table and the value read below.
  SLangCodePage* pTranslations = nullptr;
  UINT cbTranslations = 0;
  if (!VerQueryValueW(info.get(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pTranslations),
                      &cbTranslations) ||
      pTranslations == nullptr || cbTranslations < sizeof(SLangCodePage)) {
    return zimo::Fail(UtilFunction(), L"VerQueryValue", CSPFoldStatus(ERROR_RESOURCE_DATA_NOT_FOUND));
  }
  zimo::Pass(UtilFunction(), L"VerQueryValue");
  UtilTraceLine(L"Language count: %lu", static_cast<unsigned long>(cbTranslations / sizeof(SLangCodePage)));
  wchar_t wszQuery[64] = {};
  // Only the first language entry is used. Language 0x0409 with code page 0x04b0 gives
  // \StringFileInfo\040904b0\FileVersion, 36 characters, which fits the 64 of the buffer; the
  // four-digit zero padding is part of the key's format.
  std::swprintf(wszQuery, std::size(wszQuery), L"\\StringFileInfo\\%04x%04x\\%ls", pTranslations[0].wLanguage,
                pTranslations[0].wCodePage, L"FileVersion");
  UtilTraceLine(L"Version query block: %ls", wszQuery);
  LPWSTR pwszValue = nullptr;
  UINT cchValue = 0;
  if (!VerQueryValueW(info.get(), wszQuery, reinterpret_cast<void**>(&pwszValue), &cchValue) ||
      pwszValue == nullptr) {
    return zimo::Fail(UtilFunction(), L"VerQueryValue FileVersion", CSPFoldStatus(ERROR_RESOURCE_DATA_NOT_FOUND));
  }
  zimo::Pass(UtilFunction(), L"VerQueryValue FileVersion");
  if (pwszVersion != nullptr) {
    // The value's length is not trusted to include a terminator: copy at most
    // what both it and the caller's buffer hold.
    std::size_t nCopy = 0;
    while (nCopy < cchValue && nCopy < CSP_MODULE_VERSION_CHARS - 1 && pwszValue[nCopy] != L'\0') {
      ++nCopy;
    }
    std::wmemcpy(pwszVersion, pwszValue, nCopy);
    pwszVersion[nCopy] = L'\0';
  }
  return S_OK;
}

HRESULT ReadModuleVersion(LPWSTR pwszVersion) {
  HMODULE hSelf = nullptr;
  // Finds the module this code is linked into, DLL or executable, from an address inside it. The
  // reference count stays unchanged, so hSelf must not be freed.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&ModuleAnchor), &hSelf)) {
    // The scope is opened on this path only, since the other overload opens its own.
    CUtilTraceScope scope(L"ReadModuleVersion");
    return zimo::Fail(UtilFunction(), L"GetModuleHandleEx", CSPFoldLastError());
  }
  return ReadModuleVersion(hSelf, pwszVersion);
}

// RtlGetVersion reports the real version, whereas GetVersionEx depends on the application's
// manifest. The caller's structure is written only on success.
HRESULT GetOSVersion(OSVERSIONINFOEXW* pVersion) {
  CUtilTraceScope scope(L"GetOSVersion");
  if (pVersion == nullptr) {
    return zimo::Fail(UtilFunction(), L"Check parameter", E_INVALIDARG);
  }
  OSVERSIONINFOEXW info{};
  // The size tells RtlGetVersion that this is the extended structure; without it the service pack
  // fields would not be filled.
  info.dwOSVersionInfoSize = sizeof(info);
  HMODULE hNtDll = LoadLibraryW(L"NtDll.dll");
  if (hNtDll == nullptr) {
    return zimo::Fail(UtilFunction(), L"LoadLibrary", CSPFoldLastError());
  }
  zimo::Pass(UtilFunction(), L"LoadLibrary");
  auto pfnGetVersion = reinterpret_cast<PFN_RTL_GET_VERSION>(GetProcAddress(hNtDll, "RtlGetVersion"));
  if (pfnGetVersion == nullptr) {
    // Folded before FreeLibrary, which may change the last error.
    const HRESULT hr = CSPFoldLastError();
    FreeLibrary(hNtDll);
    return zimo::Fail(UtilFunction(), L"GetProcAddress", hr);
  }
  zimo::Pass(UtilFunction(), L"GetProcAddress");
  const LONG lStatus = pfnGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info));
  FreeLibrary(hNtDll);
  if (lStatus != 0) {
    return zimo::Fail(UtilFunction(), L"RtlGetVersion", CSPFoldStatus(lStatus));
  }
  zimo::Pass(UtilFunction(), L"RtlGetVersion");
  UtilTraceLine(L"OS version: %d.%d.%d Service pack: %d.%d", static_cast<int>(info.dwMajorVersion),
                static_cast<int>(info.dwMinorVersion), static_cast<int>(info.dwBuildNumber),
                static_cast<int>(info.wServicePackMajor), static_cast<int>(info.wServicePackMinor));
  *pVersion = info;
  return S_OK;
}
