// The rules a new user PIN meets before the token is asked to take it, the
// same the PIN-change library applies: both PINs 6 to 16 bytes, the new
// one neither the token's default PIN (the machine's, ZiDefaultPins.h) nor
// the current one, and made of
// ASCII letters and digits only.
#pragma once

#include <zimo/pkcs11/P11Types.h>

#include <span>

namespace zimo::p11 {

inline constexpr CK_ULONG kMinUserPinLen = 6;
inline constexpr CK_ULONG kMaxUserPinLen = 16;

// CKR_OK, CKR_PIN_LEN_RANGE (a PIN of the wrong length) or CKR_PIN_INVALID
// (the default PIN, the current PIN again, or another character). The
// checks run in that order.
CK_RV CheckNewUserPin(std::span<const BYTE> oldPin, std::span<const BYTE> newPin,
                      std::span<const BYTE> defaultPin);

}  // namespace zimo::p11
