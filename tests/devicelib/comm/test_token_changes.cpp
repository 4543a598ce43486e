// The token's change count shared by the user's processes, as another
// program may have left its section under the name: of another layout
// (refused: its words would be read as counts and stamps), or counted to
// the end of its range (the count goes round past 0, which means "none").
#ifdef _WIN32

#include <zimo/CTokenChanges.h>
#include <zimo/test/TakenChangeSection.h>

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using zimo::test::CTakenChangeSection;
using EOwner = zimo::test::CTakenChangeSection::EOwner;

// The section's bytes: magic word, count, then 32 entries of 80 bytes.
constexpr DWORD kSectionSize = 16 + 32 * 80;
constexpr std::size_t kCountOffset = 8;

std::string NewSerial() {
  static unsigned s_nSerials = 0;
  return "TC" + std::to_string(GetCurrentProcessId()) + "." + std::to_string(++s_nSerials);
}

std::unique_ptr<CTokenChanges> Open(const std::string& strSerial) {
  return CTokenChanges::Open(strSerial.c_str(), static_cast<unsigned>(strSerial.size()));
}

// Sections the user owns, as the middleware makes them, but not of its
// layout; and one of another owner.
TEST(TokenChanges, ASectionOfAnotherLayoutOrOwnerUnderTheNameIsRefused) {
  const struct {
    const char* pszWhat;
    EOwner owner;
    DWORD dwSize;
    std::vector<std::uint64_t> words;
  } kCases[] = {
      {"a count and stamps at the start, no magic word", EOwner::User, 4096, {7, 3, 5}},
      {"this size, another magic word", EOwner::User, kSectionSize, {0x0123456789ABCDEFull}},
      {"no magic word, a word further on", EOwner::User, kSectionSize, {0, 0, 0, 1}},
      {"made first with default security", EOwner::DefaultSecurity, kSectionSize, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszWhat);
    const std::string strSerial = NewSerial();
    const CTakenChangeSection taken(strSerial, c.owner, c.dwSize, c.words);
    ASSERT_TRUE(taken.Made());
    EXPECT_EQ(Open(strSerial), nullptr);
  }
  // Taken as the middleware takes it, of this layout: opened, and two
  // openers share its count.
  const std::string strSerial = NewSerial();
  const CTakenChangeSection taken(strSerial, EOwner::User, kSectionSize, {});
  ASSERT_TRUE(taken.Made());
  const auto pFirst = Open(strSerial);
  const auto pSecond = Open(strSerial);
  ASSERT_NE(pFirst, nullptr);
  ASSERT_NE(pSecond, nullptr);
  const std::uint64_t llCount = pFirst->Bump();
  EXPECT_NE(llCount, 0u);
  EXPECT_EQ(pSecond->Count(), llCount);
}

// 0 is "no stamp" to every reader: a count that reached the end of its
// range goes on at 1, for the count and for the stamps it gives.
TEST(TokenChanges, TheCountGoesRoundPastZero) {
  const std::string strSerial = NewSerial();
  CTakenChangeSection taken(strSerial, EOwner::User, kSectionSize, {});
  ASSERT_TRUE(taken.Made());
  const auto pChanges = Open(strSerial);
  ASSERT_NE(pChanges, nullptr);
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  taken.Put(kCountOffset, kLast - 1);
  EXPECT_EQ(pChanges->Bump(), kLast);
  EXPECT_EQ(pChanges->Bump(), 1u);
  taken.Put(kCountOffset, kLast);
  EXPECT_EQ(pChanges->StampContainer("c"), 1u);
  EXPECT_EQ(pChanges->ContainerStamp("c"), 1u);
}

}  // namespace

#endif  // _WIN32
