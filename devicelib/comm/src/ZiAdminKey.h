// Machine settings that steer every user's tokens (issuer roots, the
// tokens' default PINs) count only from a key nobody but an administrator
// can change. Windows only.
#pragma once

#include <zimo/winport.h>

// An open registry key, closed when it goes.
struct CZiRegKey {
  HKEY h = nullptr;
  CZiRegKey() = default;
  ~CZiRegKey() {
    if (h != nullptr) RegCloseKey(h);
  }
  CZiRegKey(const CZiRegKey&) = delete;
  CZiRegKey& operator=(const CZiRegKey&) = delete;
};

// True when the key's owner is an administrator (the administrators, the
// system or the installer service) and its DACL grants a right to change it
// to nobody else. Otherwise false, with *ppszWhy (a literal) saying why.
bool ZiWritableByAdministratorsOnly(HKEY hKey, const wchar_t** ppszWhy);
