// The user-PIN rules: one row per rule and boundary, in the order the rules
// are checked (the first failing one decides), and the bounded length read.
#include <gtest/gtest.h>
#include <zimo/pinapi/UserPinRules.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zimo::pinapi;

std::optional<std::span<const char>> Span(const char* psz) {
  if (psz == nullptr) return std::nullopt;
  return std::span<const char>(psz, std::strlen(psz));
}

TEST(UserPinRules, Table) {
  const SUserPinRules rules{6, 6, 16, "804917"};
  struct SCase {
    const char* pszCurrent;
    const char* pszNew;
    bool bPassed;
    EUserPinRule eRule;
    const wchar_t* pszStep;
    HRESULT hResult;
  };
  const SCase cases[] = {
      {"804917", "Abc123", true, {}, nullptr, 0},
      {"804917", "Abc123Abc123Abc1", true, {}, nullptr, 0},
      {"A1b2C3d4E5f6G7h8", "Zz9876", true, {}, nullptr, 0},
      {nullptr, "Abc123", false, EUserPinRule::CurrentLength, L"Check szCurPIN", USER_PIN_E_INVALID_LENGTH},
      {"80491", "Abc123", false, EUserPinRule::CurrentLength, L"Check szCurPIN", USER_PIN_E_INVALID_LENGTH},
      {"80491780491780491", "Abc123", false, EUserPinRule::CurrentLength, L"Check szCurPIN", USER_PIN_E_INVALID_LENGTH},
      {"804917", nullptr, false, EUserPinRule::NewLength, L"Check szNewPIN", USER_PIN_E_INVALID_LENGTH},
      {"804917", "Abc12", false, EUserPinRule::NewLength, L"Check szNewPIN", USER_PIN_E_INVALID_LENGTH},
      {"804917", "Abc123Abc123Abc12", false, EUserPinRule::NewLength, L"Check szNewPIN", USER_PIN_E_INVALID_LENGTH},
      // Default and current at once: the default rule comes first.
      {"804917", "804917", false, EUserPinRule::NotDefault, L"Check if new PIN same as default PIN",
       USER_PIN_E_REFUSED},
      {"Same123", "Same123", false, EUserPinRule::NotCurrent, L"Check if new PIN same as current PIN",
       USER_PIN_E_REFUSED},
      {"804917", "abc-123", false, EUserPinRule::Characters, L"Check new PIN match the regular expression",
       USER_PIN_E_REFUSED},
      {"804917", "abc 123", false, EUserPinRule::Characters, L"Check new PIN match the regular expression",
       USER_PIN_E_REFUSED},
      {"804917", "abc\xC3\xA9\x31\x32", false, EUserPinRule::Characters,
       L"Check new PIN match the regular expression", USER_PIN_E_REFUSED},
      // Lengths are bytes: the length rule meets a long multi-byte PIN first.
      {"804917", "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD", false,
       EUserPinRule::NewLength, L"Check szNewPIN", USER_PIN_E_INVALID_LENGTH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pszCurrent ? c.pszCurrent : "<null>") + " -> " + (c.pszNew ? c.pszNew : "<null>"));
    const SUserPinVerdict verdict = CheckUserPinChange(rules, Span(c.pszCurrent), Span(c.pszNew));
    EXPECT_EQ(verdict.bPassed, c.bPassed);
    if (!c.bPassed) {
      EXPECT_EQ(verdict.eRule, c.eRule);
      EXPECT_STREQ(verdict.pszStep, c.pszStep);
      EXPECT_EQ(verdict.hResult, c.hResult);
      EXPECT_EQ(UserPinRuleResult(c.eRule), c.hResult);
      EXPECT_STREQ(UserPinRuleStep(c.eRule), c.pszStep);
    }
  }
}

// The current PIN may be as short as the smaller minimum; a new PIN must
// reach the new-PIN minimum.
TEST(UserPinRules, TwoMinimumLengths) {
  const SUserPinRules rules{4, 8, 16, "00000000"};
  EXPECT_TRUE(CheckUserPinChange(rules, Span("1234"), Span("Abcd1234")).bPassed);
  EXPECT_EQ(CheckUserPinChange(rules, Span("1234"), Span("Abc1234")).eRule, EUserPinRule::NewLength);
  EXPECT_EQ(CheckUserPinChange(SUserPinRules{8, 4, 16, ""}, Span("1234"), Span("Abcd")).bPassed, true);
}

// The character rule on the UTF-16 form when one is given: what the bytes
// say does not count then, and a failed conversion (empty) fails it.
TEST(UserPinRules, CharacterRuleOnUtf16) {
  const SUserPinRules rules{6, 6, 16, "804917"};
  const std::wstring good = L"Abc123";
  const std::wstring bad =
      L"Abc\u00E9"
      L"12";
  EXPECT_TRUE(CheckUserPinChange(rules, Span("804917"), Span("Abc123"), std::span<const wchar_t>(good)).bPassed);
  EXPECT_EQ(CheckUserPinChange(rules, Span("804917"), Span("Abc123"), std::span<const wchar_t>(bad)).eRule,
            EUserPinRule::Characters);
  EXPECT_EQ(CheckUserPinChange(rules, Span("804917"), Span("Abc123"), std::span<const wchar_t>()).eRule,
            EUserPinRule::Characters);
}

// MeasurePin reads no further than the longest PIN plus its terminator: a
// buffer of exactly that many bytes without a terminator is enough to say
// "too long" (ASan catches a read past it).
TEST(UserPinRules, BoundedLengthRead) {
  EXPECT_EQ(MeasurePin(nullptr, 16), std::nullopt);
  EXPECT_EQ(MeasurePin("", 16), std::optional<std::size_t>(0));
  EXPECT_EQ(MeasurePin("1234567890123456", 16), std::optional<std::size_t>(16));
  std::vector<char> noTerminator(17, '7');
  EXPECT_EQ(MeasurePin(noTerminator.data(), 16), std::nullopt);
  std::vector<char> sixThenEnd = {'1', '2', '3', '4', '5', '6', '\0'};
  EXPECT_EQ(MeasurePin(sixThenEnd.data(), 16), std::optional<std::size_t>(6));
}

}  // namespace
