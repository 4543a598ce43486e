// Registers the CSP with CryptoAPI in the running (Wine) system the way the
// installer will: the shell and the CSP library copied into the system
// directory, and the machine key
//   Software\Microsoft\Cryptography\Defaults\Provider\<provider name>
// with "Image Path" naming the shell there and "Type" 1 (PROV_RSA_FULL).
// The one registration of the test rig: the loader tests, the benchmark and
// the main job use it.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

namespace zimo::test {

inline constexpr char kProviderName[] = "Vemo CSP v6.0 (TALMEK)";
inline constexpr wchar_t kProviderNameW[] = L"Vemo CSP v6.0 (TALMEK)";
inline constexpr wchar_t kCspFileName[] = L"VemoCSP.TALMEK.dll";
inline constexpr wchar_t kShellFileName[] = L"VemoCSP.TALMEK.S.dll";

// The folder of the running program (where the build puts both libraries).
inline std::wstring ProgramFolder() {
  wchar_t sz[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, sz, MAX_PATH);
  std::wstring s(sz);
  return s.substr(0, s.find_last_of(L'\\'));
}

inline std::vector<char> ReadWholeFile(const std::wstring& strPath) {
  std::vector<char> data;
  HANDLE h = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return data;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 30)) {
    data.resize(static_cast<size_t>(size.QuadPart));
    DWORD dwRead = 0;
    if (!ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &dwRead, nullptr) || dwRead != data.size()) {
      data.clear();
    }
  }
  CloseHandle(h);
  return data;
}

// Copies when the target differs (a library in use elsewhere cannot be
// replaced, and need not be when it is the same).
inline bool CopyIfChanged(const std::wstring& strFrom, const std::wstring& strTo, std::string* pError) {
  const auto from = ReadWholeFile(strFrom);
  if (from.empty()) {
    *pError = "cannot read the built library";
    return false;
  }
  if (ReadWholeFile(strTo) == from) return true;
  if (!CopyFileW(strFrom.c_str(), strTo.c_str(), FALSE)) {
    *pError = "cannot copy into the system directory, error " + std::to_string(GetLastError());
    return false;
  }
  return true;
}

// Programs that load the CSP library (directly or through CryptoAPI) and do
// not import the shim hid.dll and setupapi.dll themselves call this first:
// the shims then stay loaded for the program's life. Otherwise they would go
// with the CSP's first unload while Wine's own hid.dll (which the hid shim
// loads to pass calls through) stays, and a later load of the CSP would bind
// to Wine's by name.
inline void KeepTokenShimsLoaded() {
  LoadLibraryW(L"hid.dll");
  LoadLibraryW(L"setupapi.dll");
  // The transports load these from the system folder only; loaded here
  // from the program's folder first, the shims are the ones they find.
  LoadLibraryW(L"winscard.dll");
  LoadLibraryW(L"winusb.dll");
}

// Copies both libraries from strFrom (default: this program's folder) into
// the system directory and writes the provider's key. False with a reason
// when something failed.
inline bool RegisterProvider(std::string* pError, const std::wstring& strFrom = ProgramFolder()) {
  wchar_t szSystem[MAX_PATH] = {};
  if (GetSystemDirectoryW(szSystem, MAX_PATH) == 0) {
    *pError = "no system directory";
    return false;
  }
  const std::wstring strSystem(szSystem);
  for (const wchar_t* pszFile : {kCspFileName, kShellFileName}) {
    if (!CopyIfChanged(strFrom + L"\\" + pszFile, strSystem + L"\\" + pszFile, pError)) return false;
  }
  const std::wstring strKey = std::wstring(L"Software\\Microsoft\\Cryptography\\Defaults\\Provider\\") + kProviderNameW;
  HKEY hKey = nullptr;
  LONG lResult = RegCreateKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey,
                                 nullptr);
  if (lResult != ERROR_SUCCESS) {
    *pError = "cannot create the provider key, error " + std::to_string(lResult);
    return false;
  }
  const std::wstring strImage = strSystem + L"\\" + kShellFileName;
  const DWORD dwType = PROV_RSA_FULL;
  const DWORD dwSigInFile = 0;
  lResult = RegSetValueExW(hKey, L"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(strImage.c_str()),
                           static_cast<DWORD>((strImage.size() + 1) * sizeof(wchar_t)));
  if (lResult == ERROR_SUCCESS) {
    lResult = RegSetValueExW(hKey, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwType), sizeof(dwType));
  }
  if (lResult == ERROR_SUCCESS) {
    lResult =
        RegSetValueExW(hKey, L"SigInFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwSigInFile), sizeof(DWORD));
  }
  RegCloseKey(hKey);
  if (lResult != ERROR_SUCCESS) {
    *pError = "cannot write the provider's values, error " + std::to_string(lResult);
    return false;
  }
  return true;
}

}  // namespace zimo::test
