/*
 * Decides whether one user PIN may replace another. CheckUserPinChange stops at the first broken
 * rule and builds its verdict from the kRules table, which the two lookup functions read as well.
 * Raw pointers go through MeasurePin first, because the checks trust the size of the spans they
 * are given.
 */
#include <zimo/pinapi/UserPinRules.h>

#include <algorithm>
#include <cstring>

namespace zimo::pinapi {

namespace {

struct SRuleRow {
  EUserPinRule eRule;
  const wchar_t* pszStep;
  HRESULT hResult;
};

// Step names as the library's trace writes them.
constexpr SRuleRow kRules[] = {
    {EUserPinRule::CurrentLength, L"Check szCurPIN", USER_PIN_E_INVALID_LENGTH},
    {EUserPinRule::NewLength, L"Check szNewPIN", USER_PIN_E_INVALID_LENGTH},
    {EUserPinRule::NotDefault, L"Check if new PIN same as default PIN", USER_PIN_E_REFUSED},
    {EUserPinRule::NotCurrent, L"Check if new PIN same as current PIN", USER_PIN_E_REFUSED},
    {EUserPinRule::Characters, L"Check new PIN match the regular expression", USER_PIN_E_REFUSED},
};

const SRuleRow& Row(EUserPinRule eRule) {
  for (const auto& row : kRules) {
    if (row.eRule == eRule) return row;
  }
  // A value outside the enum gets the first row, so callers always have a valid reference.
  return kRules[0];
}

template <class Ch>
bool IsAsciiAlnum(Ch ch) {
  // Plain ranges keep the locale out of it, and bytes above 0x7F fail whether char is signed or
  // not.
  return (ch >= Ch('0') && ch <= Ch('9')) || (ch >= Ch('a') && ch <= Ch('z')) || (ch >= Ch('A') && ch <= Ch('Z'));
}

bool SameBytes(std::span<const char> a, std::string_view b) {
  // The size test must come first: std::equal reads a.size() bytes from b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool InRange(std::size_t n, std::size_t nMin, std::size_t nMax) { return n >= nMin && n <= nMax; }

}  // namespace

const wchar_t* UserPinRuleStep(EUserPinRule eRule) { return Row(eRule).pszStep; }
HRESULT UserPinRuleResult(EUserPinRule eRule) { return Row(eRule).hResult; }

std::optional<std::size_t> MeasurePin(const char* pszPin, std::size_t nMaxLength) {
  if (pszPin == nullptr) return std::nullopt;
  // At most the longest PIN and its terminator are read: nothing past
  // them is touched, whatever follows in the caller's memory.
  std::size_t n = 0;
  while (n <= nMaxLength && pszPin[n] != '\0') ++n;
  // With a maximum of 16, a 16-byte PIN stops at n = 16 and passes; a 17th non-zero byte makes n
  // 17.
  if (n > nMaxLength) return std::nullopt;
  return n;
}

bool MeetsPinCharacterRule(std::span<const wchar_t> wszPin) {
  // all_of is true for an empty range, hence the separate test.
  return !wszPin.empty() && std::all_of(wszPin.begin(), wszPin.end(), IsAsciiAlnum<wchar_t>);
}

bool MeetsPinCharacterRule(std::span<const char> pin) {
  return !pin.empty() && std::all_of(pin.begin(), pin.end(), IsAsciiAlnum<char>);
}

SUserPinVerdict CheckUserPinChange(const SUserPinRules& rules, std::optional<std::span<const char>> currentPin,
                                   std::optional<std::span<const char>> newPin,
                                   std::optional<std::span<const wchar_t>> newPinUtf16) {
  const auto refuse = [](EUserPinRule eRule) {
    const SRuleRow& row = Row(eRule);
    // Initialised by position: SUserPinVerdict has the result before the step, the reverse of
    // SRuleRow.
    return SUserPinVerdict{false, eRule, row.hResult, row.pszStep};
  };
  // With minimums 6 and 8, a 6-byte current PIN passes but a new one needs 8.
  const std::size_t nMinCurrent = std::min(rules.nMinLength, rules.nMinNewLength);
  if (!currentPin || !InRange(currentPin->size(), nMinCurrent, rules.nMaxLength)) {
    return refuse(EUserPinRule::CurrentLength);
  }
  if (!newPin || !InRange(newPin->size(), rules.nMinNewLength, rules.nMaxLength)) {
    return refuse(EUserPinRule::NewLength);
  }
  if (SameBytes(*newPin, rules.defaultPin)) return refuse(EUserPinRule::NotDefault);
  if (SameBytes(*newPin, std::string_view(currentPin->data(), currentPin->size()))) {
    return refuse(EUserPinRule::NotCurrent);
  }
  // A present but empty UTF-16 span does not fall back to the bytes.
  const bool bCharacters = newPinUtf16 ? MeetsPinCharacterRule(*newPinUtf16) : MeetsPinCharacterRule(*newPin);
  if (!bCharacters) return refuse(EUserPinRule::Characters);
  return SUserPinVerdict{};
}

}  // namespace zimo::pinapi
