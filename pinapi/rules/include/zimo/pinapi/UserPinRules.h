// The system's rules for a new user PIN, on their own: lengths, the default
// PIN, the current PIN and the character set. The PIN-change library checks
// every change with them, in the order and with the results below; other
// modules that replace a user PIN can apply the same rules through this
// header without the library. Portable; no state, no lock.
//
// PINs are byte strings (what the token receives). Lengths are measured with
// a bounded read, so a PIN without a terminator is never read past the
// longest length the rules could accept.
#pragma once

#include <zimo/winport.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace zimo::pinapi {

// The PIN lengths and the default PIN in force. A current PIN is long enough
// at the smaller of the two minimum lengths, a new PIN at nMinNewLength.
struct SUserPinRules {
  std::size_t nMinLength = 6;
  std::size_t nMinNewLength = 6;
  std::size_t nMaxLength = 16;
  std::string_view defaultPin;  // the configured default user PIN
};

// Results of a refused PIN.
constexpr HRESULT USER_PIN_E_INVALID_LENGTH = static_cast<HRESULT>(0x80070057u);  // E_INVALIDARG
constexpr HRESULT USER_PIN_E_REFUSED = static_cast<HRESULT>(0x8007052Du);         // ERROR_PASSWORD_RESTRICTION

// The rules in the order they are checked; the first one that fails decides.
enum class EUserPinRule {
  CurrentLength,  // current PIN present, smaller minimum .. maximum bytes
  NewLength,      // new PIN present, new-PIN minimum .. maximum bytes
  NotDefault,     // the new PIN differs from the default PIN
  NotCurrent,     // the new PIN differs from the current PIN
  Characters,     // only ASCII digits and letters
};

struct SUserPinVerdict {
  bool bPassed = true;
  EUserPinRule eRule = EUserPinRule::CurrentLength;  // the rule that failed
  HRESULT hResult = 0;
  const wchar_t* pszStep = nullptr;  // the trace step of the failed rule
};

// The trace step name and result of each rule.
const wchar_t* UserPinRuleStep(EUserPinRule eRule);
HRESULT UserPinRuleResult(EUserPinRule eRule);

// The byte length of a NUL-terminated PIN, reading at most nMaxLength + 1
// bytes; nullopt for a null pointer or a PIN longer than nMaxLength (its
// terminator is not looked for beyond that).
std::optional<std::size_t> MeasurePin(const char* pszPin, std::size_t nMaxLength);

// The character rule on the PIN's UTF-16 form: not empty, and every
// character an ASCII digit or letter ("^[0-9a-zA-Z]+$").
bool MeetsPinCharacterRule(std::span<const wchar_t> wszPin);
// The same on the bytes, for callers without a UTF-16 copy.
bool MeetsPinCharacterRule(std::span<const char> pin);

// Checks a change of the current PIN to the new one against the rules (the
// lengths come from MeasurePin; a missing PIN is passed as nullopt). The
// character rule is given the new PIN's UTF-16 form when the caller made
// one, else it runs on the bytes; a caller whose conversion failed passes
// an empty span with bHaveUtf16 set, which fails the rule.
SUserPinVerdict CheckUserPinChange(const SUserPinRules& rules, std::optional<std::span<const char>> currentPin,
                                   std::optional<std::span<const char>> newPin,
                                   std::optional<std::span<const wchar_t>> newPinUtf16 = std::nullopt);

}  // namespace zimo::pinapi
