// The value an application passes to C_Login as the user PIN to have the
// module take the PIN on its own dialog (the protected authentication path)
// instead. It is a setting: the machine's or the user's
// Software\VORN\VemoPKCS11 value "ProtectedPathPin" (REG_BINARY, exactly
// 10 bytes) replaces the default, the user's first.
#pragma once

#include <zimo/winport.h>

#include <array>
#include <span>

namespace zimo::p11 {

constexpr std::size_t PROTECTED_PATH_PIN_LEN = 10;
// The default: ten printable bytes that no token accepts as a PIN of its
// own format.
inline constexpr std::array<BYTE, PROTECTED_PATH_PIN_LEN> kDefaultProtectedPathPin = {
    '#', 'P', 'R', 'O', 'T', 'E', 'C', 'T', 'E', 'D'};

// The value in force (the setting, read at every call, or the default).
std::array<BYTE, PROTECTED_PATH_PIN_LEN> ProtectedPathPin();
// True when pin is exactly that value.
bool IsProtectedPathPin(std::span<const BYTE> pin);

}  // namespace zimo::p11
