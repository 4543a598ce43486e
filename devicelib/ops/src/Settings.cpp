#include <zimo/ZiSettings.h>

#include <zimo/ZiSecureBuffer.h>

#include <algorithm>

#ifdef _WIN32
namespace {

// Reads one value of the settings key into pbyBuffer; the type and the byte
// count come back. False when the key or the value cannot be read.
bool QueryValue(const wchar_t* pszValueName, BYTE* pbyBuffer, DWORD* pcbBuffer, DWORD* pdwType) {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ZI_SETTINGS_REG_PATH, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) {
    return false;
  }
  const LSTATUS status = RegQueryValueExW(hKey, pszValueName, nullptr, pdwType, pbyBuffer, pcbBuffer);
  RegCloseKey(hKey);
  return status == ERROR_SUCCESS;
}

}  // namespace
#endif

bool ZiReadMachineDword(const wchar_t* pszValueName, DWORD* pdwValue) {
  if (pszValueName == nullptr || pdwValue == nullptr) {
    return false;
  }
#ifdef _WIN32
  DWORD dwValue = 0;
  DWORD dwType = 0;
  DWORD cbValue = sizeof(dwValue);
  if (!QueryValue(pszValueName, reinterpret_cast<BYTE*>(&dwValue), &cbValue, &dwType) || dwType != REG_DWORD ||
      cbValue != sizeof(dwValue)) {
    return false;
  }
  *pdwValue = dwValue;
  return true;
#else
  return false;
#endif
}

bool ZiReadMachineBinary(const wchar_t* pszValueName, BYTE* pbyValue, DWORD nLen) {
  if (pszValueName == nullptr || pbyValue == nullptr || nLen == 0) {
    return false;
  }
#ifdef _WIN32
  // One byte more than wanted, so that a longer value is seen as such
  // instead of being cut to size.
  CSecureBuffer value(static_cast<std::size_t>(nLen) + 1);
  if (value.empty()) {
    return false;
  }
  DWORD dwType = 0;
  DWORD cbValue = nLen + 1;
  if (!QueryValue(pszValueName, value.data(), &cbValue, &dwType) || dwType != REG_BINARY || cbValue != nLen) {
    return false;
  }
  std::copy_n(value.data(), nLen, pbyValue);
  return true;
#else
  return false;
#endif
}

DWORD ZiButtonWaitLimitSeconds() {
  DWORD dwSeconds = 0;
  if (ZiReadMachineDword(ZI_BUTTON_WAIT_LIMIT_REG_VALUE, &dwSeconds) && dwSeconds != 0) {
    return dwSeconds;
  }
  return ZI_BUTTON_WAIT_LIMIT_DEFAULT_SECONDS;
}
