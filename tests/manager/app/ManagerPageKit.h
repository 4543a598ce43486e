// What the manager's page tests share: the run's language and its
// pictures, the window fully faded in, clicks at window points, and a PIN
// proven through the device library. Windows only.
#pragma once

#include <windows.h>

#include <zimo/ZiMiddleware.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/DialogDriver.h>

#include "ManagerTestKit.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

#ifndef ZIMO_MGR_PICTURE_REF_DIR
#define ZIMO_MGR_PICTURE_REF_DIR "."
#define ZIMO_MGR_PICTURE_OUT_DIR "."
#endif

namespace zimo::test {

inline zimo::sim::SSimTokenIdentity Identity(BYTE byFamily, const std::string& strSerial, BYTE byUnlockMode = 1) {
  zimo::sim::SSimTokenIdentity identity;
  identity.byAlgFamily = byFamily;
  identity.strSerial = strSerial;
  identity.byUnlockMode = byUnlockMode;
  return identity;
}

// The run's language: ZIMO_WINE_LOCALE becomes this program's LC_ALL and
// the manager inherits it with the environment. Each language has its own
// pictures; a locale without a table of its own is left to the English run.
struct SRunLanguage {
  const wchar_t* pszLocale;
  LANGID wUiLanguage;
  const char* pszSuffix;
};
inline constexpr SRunLanguage kRunLanguages[] = {
    {L"en_US.UTF-8", 0x0409, "_en"},
    {L"zh_CN.UTF-8", 0x0804, "_zh"},
    {L"zh_TW.UTF-8", 0x0404, "_zh_tw"},
};

inline const SRunLanguage& RunLanguage() {
  wchar_t wszLocale[64] = {};
  GetEnvironmentVariableW(L"LC_ALL", wszLocale, 64);
  for (const SRunLanguage& language : kRunLanguages) {
    if (std::wcscmp(language.pszLocale, wszLocale) == 0) return language;
  }
  return kRunLanguages[0];
}

// A page's picture in the run's language.
inline std::string Picture(const char* pszPage) { return std::string(pszPage) + RunLanguage().pszSuffix + ".png"; }

// How long a page may take to show what follows a press, a token's task
// and the fades between (much longer than usual on a loaded machine): the
// picture is taken again until it matches or this has passed.
inline constexpr DWORD kPageBoundMs = 30000;

inline void ExpectManagerLooksLike(HWND hWnd, const char* pszPage, DWORD dwBoundMs = 5000) {
  ExpectWindowLooksLike(hWnd, Picture(pszPage).c_str(), ZIMO_MGR_PICTURE_REF_DIR, ZIMO_MGR_PICTURE_OUT_DIR, {},
                        dwBoundMs);
}

// The same, leaving out a part that differs from run to run (a challenge
// the token makes afresh): the reference keeps what that run showed there.
inline void ExpectManagerLooksLikeExcept(HWND hWnd, const char* pszPage, const RECT& rcSkip,
                                         DWORD dwBoundMs = 5000) {
  ExpectWindowLooksLike(hWnd, Picture(pszPage).c_str(), ZIMO_MGR_PICTURE_REF_DIR, ZIMO_MGR_PICTURE_OUT_DIR,
                        [&rcSkip](SPixels& captured, const SPixels& reference) {
                          for (int y = std::max(0L, rcSkip.top); y < std::min<LONG>(captured.h, rcSkip.bottom); ++y) {
                            for (int x = std::max(0L, rcSkip.left); x < std::min<LONG>(captured.w, rcSkip.right);
                                 ++x) {
                              const size_t i = static_cast<size_t>(y) * captured.w + x;
                              captured.argb[i] = reference.argb[i];
                            }
                          }
                        },
                        dwBoundMs);
}

// The window fully faded in.
inline bool WaitShown(HWND hWnd) {
  return WaitUntil(
      [hWnd] {
        BYTE byAlpha = 0;
        DWORD dwFlags = 0;
        return IsWindowVisible(hWnd) && GetLayeredWindowAttributes(hWnd, nullptr, &byAlpha, &dwFlags) &&
               byAlpha == 255;
      },
      30000);
}

// A point of the window, in window pixels from its top-left corner.
inline void ClickIn(HWND hWnd, int x, int y) {
  RECT rc{};
  GetWindowRect(hWnd, &rc);
  ClickAt(rc.left + x, rc.top + y);
}

inline bool TokenTakesPin(const std::string& strPath, const char* pszPin) {
  IDeviceOperator* pDev = nullptr;
  if (OpenDevice(2, strPath.c_str(), 0, &pDev) != ZI_ERR_OK) return false;
  const bool bOk = VerifyPIN(pDev, 1, pszPin, static_cast<BYTE>(std::strlen(pszPin))) == ZI_ERR_OK;
  CloseDevice(&pDev);
  return bOk;
}

}  // namespace zimo::test
