#include <zimo/pkcs11/PinRules.h>

#include <zimo/pinapi/UserPinRules.h>

#include <string_view>

namespace zimo::p11 {

namespace {

std::span<const char> Chars(std::span<const BYTE> pin) {
  return {reinterpret_cast<const char*>(pin.data()), pin.size()};
}

}  // namespace

// The PIN-change library's rules, answered in PKCS#11's codes: a length out
// of range is CKR_PIN_LEN_RANGE, every other refusal CKR_PIN_INVALID.
CK_RV CheckNewUserPin(std::span<const BYTE> oldPin, std::span<const BYTE> newPin,
                      std::span<const BYTE> defaultPin) {
  pinapi::SUserPinRules rules;
  rules.nMinLength = kMinUserPinLen;
  rules.nMinNewLength = kMinUserPinLen;
  rules.nMaxLength = kMaxUserPinLen;
  rules.defaultPin = std::string_view(reinterpret_cast<const char*>(defaultPin.data()), defaultPin.size());
  const pinapi::SUserPinVerdict verdict = pinapi::CheckUserPinChange(rules, Chars(oldPin), Chars(newPin));
  if (verdict.bPassed) return CKR_OK;
  const bool bLength =
      verdict.eRule == pinapi::EUserPinRule::CurrentLength || verdict.eRule == pinapi::EUserPinRule::NewLength;
  return bLength ? CKR_PIN_LEN_RANGE : CKR_PIN_INVALID;
}

}  // namespace zimo::p11
