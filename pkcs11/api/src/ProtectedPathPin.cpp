/*
 * Supplies the fixed-length value that a caller passes as PIN to ask for protected PIN entry, and
 * compares a given PIN with it. The current user's registry value goes before the machine's, and a
 * built-in default serves if neither can be read.
 */
#include <zimo/pkcs11/api/ProtectedPathPin.h>

#include <windows.h>

#include <algorithm>

namespace zimo::p11 {

namespace {

bool ReadSetting(HKEY hRoot, std::array<BYTE, PROTECTED_PATH_PIN_LEN>* pValue) {
  // The spare byte lets a value one byte too long be read and then refused by its length.
  std::array<BYTE, PROTECTED_PATH_PIN_LEN + 1> buffer{};
  DWORD dwType = 0;
  DWORD cbValue = static_cast<DWORD>(buffer.size());
  const LSTATUS status = RegGetValueW(hRoot, L"Software\\VORN\\VemoPKCS11", L"ProtectedPathPin", RRF_RT_REG_BINARY,
                                      &dwType, buffer.data(), &cbValue);
  if (status != ERROR_SUCCESS || cbValue != PROTECTED_PATH_PIN_LEN) return false;
  std::copy_n(buffer.begin(), PROTECTED_PATH_PIN_LEN, pValue->begin());
  return true;
}

}  // namespace

std::array<BYTE, PROTECTED_PATH_PIN_LEN> ProtectedPathPin() {
  std::array<BYTE, PROTECTED_PATH_PIN_LEN> value{};
  if (ReadSetting(HKEY_CURRENT_USER, &value) || ReadSetting(HKEY_LOCAL_MACHINE, &value)) return value;
  return kDefaultProtectedPathPin;
}

bool IsProtectedPathPin(std::span<const BYTE> pin) {
  if (pin.size() != PROTECTED_PATH_PIN_LEN) return false;
  const auto value = ProtectedPathPin();
  return std::equal(pin.begin(), pin.end(), value.begin());
}

}  // namespace zimo::p11
