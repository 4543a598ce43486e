#include <zimo/pkcs11/PinRules.h>

#include <algorithm>

namespace zimo::p11 {

namespace {

bool LengthFits(std::span<const BYTE> pin) { return pin.size() >= kMinUserPinLen && pin.size() <= kMaxUserPinLen; }

bool Same(std::span<const BYTE> a, std::span<const BYTE> b) { return std::ranges::equal(a, b); }

bool IsAsciiAlnum(BYTE by) {
  return (by >= '0' && by <= '9') || (by >= 'a' && by <= 'z') || (by >= 'A' && by <= 'Z');
}

}  // namespace

CK_RV CheckNewUserPin(std::span<const BYTE> oldPin, std::span<const BYTE> newPin,
                      std::span<const BYTE> defaultPin) {
  if (!LengthFits(oldPin) || !LengthFits(newPin)) return CKR_PIN_LEN_RANGE;
  if (Same(newPin, defaultPin)) return CKR_PIN_INVALID;
  if (Same(newPin, oldPin)) return CKR_PIN_INVALID;
  if (!std::ranges::all_of(newPin, IsAsciiAlnum)) return CKR_PIN_INVALID;
  return CKR_OK;
}

}  // namespace zimo::p11
