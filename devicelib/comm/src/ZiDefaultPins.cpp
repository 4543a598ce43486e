// The tokens' default PINs: the issuer's machine setting when it is safe and
// sound, the factory PIN otherwise.
#include <zimo/ZiDefaultPins.h>

#include <zimo/ZiSecureBuffer.h>
#include <zimo/ZiTrace.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#ifdef _WIN32
#include "ZiAdminKey.h"
#endif

namespace {

std::size_t UseFactoryPin(std::span<char> pin) {
  constexpr std::size_t nFactory = sizeof(ZI_FACTORY_DEFAULT_PIN) - 1;
  if (pin.size() <= nFactory) {
    if (!pin.empty()) pin[0] = '\0';
    return 0;
  }
  std::memcpy(pin.data(), ZI_FACTORY_DEFAULT_PIN, nFactory + 1);
  return nFactory;
}

#ifdef _WIN32
constexpr wchar_t kDefaultPinFn[] = L"ZiReadDefaultPin";

// "<value> <what>: the factory PIN". Nothing of the value itself.
void TraceFactory(const wchar_t* pszValue, const wchar_t* pszWhy) {
  wchar_t szNote[160];
  std::swprintf(szNote, std::size(szNote), L"%ls %ls: the factory PIN", pszValue, pszWhy);
  ZiTraceNote(kDefaultPinFn, szNote);
}

// The value's characters when it is a REG_SZ PIN by the rules; its length,
// or 0 with *ppszWhy saying what is wrong. Only wiped memory holds it.
std::size_t ReadPinValue(HKEY hKey, const wchar_t* pszValue, std::size_t nMinLen, std::size_t nMaxLen,
                         std::span<char> pin, const wchar_t** ppszWhy) {
  // Room for the longest PIN, its terminator and one character more, so
  // that a longer value shows as such instead of being cut.
  CSecureBuffer data((nMaxLen + 2) * sizeof(wchar_t));
  if (data.empty()) {
    *ppszWhy = L"cannot be read (out of memory)";
    return 0;
  }
  DWORD dwType = 0;
  DWORD cbData = static_cast<DWORD>(data.size());
  const LSTATUS status = RegQueryValueExW(hKey, pszValue, nullptr, &dwType, data.data(), &cbData);
  if (status == ERROR_FILE_NOT_FOUND) {
    *ppszWhy = L"not set";
    return 0;
  }
  if (status == ERROR_MORE_DATA) {
    *ppszWhy = dwType == REG_SZ ? L"ignored: too long" : L"ignored: not REG_SZ";
    return 0;
  }
  if (status != ERROR_SUCCESS) {
    *ppszWhy = L"ignored: unreadable";
    return 0;
  }
  if (dwType != REG_SZ) {
    *ppszWhy = L"ignored: not REG_SZ";
    return 0;
  }
  if (cbData % sizeof(wchar_t) != 0) {
    *ppszWhy = L"ignored: not a string";
    return 0;
  }
  const auto* pwch = reinterpret_cast<const wchar_t*>(data.data());
  std::size_t cch = cbData / sizeof(wchar_t);
  if (cch != 0 && pwch[cch - 1] == L'\0') {
    --cch;  // the terminator, stored or not as the writer chose
  }
  if (cch < nMinLen || cch > nMaxLen) {
    *ppszWhy = cch < nMinLen ? L"ignored: too short" : L"ignored: too long";
    return 0;
  }
  // Printable ASCII only: any token takes such a PIN from every dialog and
  // code page alike, and a control character or a NUL within is no PIN.
  if (!std::all_of(pwch, pwch + cch, [](wchar_t ch) { return ch >= 0x20 && ch <= 0x7E; })) {
    *ppszWhy = L"ignored: not printable ASCII";
    return 0;
  }
  std::transform(pwch, pwch + cch, pin.begin(), [](wchar_t ch) { return static_cast<char>(ch); });
  pin[cch] = '\0';
  return cch;
}
#endif

}  // namespace

std::size_t ZiReadDefaultPin(EZiDefaultPin ePin, std::size_t nMinLen, std::size_t nMaxLen, std::span<char> pin) {
  if (pin.empty()) {
    return 0;
  }
  pin[0] = '\0';
  nMinLen = std::max<std::size_t>(nMinLen, 1);
  nMaxLen = std::min(nMaxLen, pin.size() - 1);
#ifdef _WIN32
  const wchar_t* pszValue =
      ePin == EZiDefaultPin::Admin ? ZI_DEFAULT_ADMIN_PIN_REG_VALUE : ZI_DEFAULT_USER_PIN_REG_VALUE;
  CZiRegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ZI_TOKENS_REG_PATH, 0, KEY_READ | KEY_WOW64_64KEY, &key.h) !=
      ERROR_SUCCESS) {
    TraceFactory(pszValue, L"not set");
    return UseFactoryPin(pin);
  }
  const wchar_t* pszWhy = L"";
  if (!ZiWritableByAdministratorsOnly(key.h, &pszWhy)) {
    wchar_t szWhy[96];
    std::swprintf(szWhy, std::size(szWhy), L"ignored: %ls", pszWhy);
    TraceFactory(pszValue, szWhy);
    return UseFactoryPin(pin);
  }
  if (const std::size_t cch = ReadPinValue(key.h, pszValue, nMinLen, nMaxLen, pin, &pszWhy); cch != 0) {
    return cch;
  }
  TraceFactory(pszValue, pszWhy);
#else
  (void)ePin;
  (void)nMinLen;
#endif
  return UseFactoryPin(pin);
}
