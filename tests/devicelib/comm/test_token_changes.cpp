// The token's change count shared by the user's processes, as another
// program may have left its section under the name: of another layout
// (refused: its words would be read as counts and stamps), or counted to
// the end of its range (the count goes round past 0, which means "none").
#ifdef _WIN32

#include <zimo/CTokenChanges.h>

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// The section's bytes: magic word, count, then 32 entries of 64 bytes.
constexpr DWORD kSectionSize = 16 + 32 * 64;
constexpr std::size_t kCountOffset = 8;

std::string SectionName(const std::string& strSerial) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string strName = "Local\\ZimoTokenChanges.";
  for (const char ch : strSerial) {
    const auto by = static_cast<unsigned char>(ch);
    strName += kHex[by >> 4];
    strName += kHex[by & 0xF];
  }
  return strName;
}

std::string NewSerial() {
  static unsigned s_nSerials = 0;
  return "TC" + std::to_string(GetCurrentProcessId()) + "." + std::to_string(++s_nSerials);
}

// A mapping of the named section, made or opened by the test itself.
class CRawSection {
 public:
  CRawSection(const std::string& strName, DWORD dwSize) {
    m_h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, dwSize, strName.c_str());
    if (m_h != nullptr) m_p = static_cast<BYTE*>(MapViewOfFile(m_h, FILE_MAP_WRITE, 0, 0, 0));
  }
  ~CRawSection() {
    if (m_p != nullptr) UnmapViewOfFile(m_p);
    if (m_h != nullptr) CloseHandle(m_h);
  }
  CRawSection(const CRawSection&) = delete;
  CRawSection& operator=(const CRawSection&) = delete;
  BYTE* Bytes() const { return m_p; }
  void Put(std::size_t nOffset, std::uint64_t llWord) { std::memcpy(m_p + nOffset, &llWord, sizeof(llWord)); }

 private:
  HANDLE m_h = nullptr;
  BYTE* m_p = nullptr;
};

TEST(TokenChanges, ASectionOfAnotherLayoutUnderTheNameIsRefused) {
  struct SWord {
    std::size_t nOffset;
    std::uint64_t llValue;
  };
  const struct {
    const char* pszWhat;
    DWORD dwSize;
    std::vector<SWord> words;
  } kCases[] = {
      {"a count and stamps at the start, no magic word", 4096, {{0, 7}, {8, 3}, {16, 5}}},
      {"this size, another magic word", kSectionSize, {{0, 0x0123456789ABCDEFull}}},
      {"no magic word, a word further on", kSectionSize, {{kSectionSize - 8, 1}}},
      {"too small for the layout", 8, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszWhat);
    const std::string strSerial = NewSerial();
    CRawSection raw(SectionName(strSerial), c.dwSize);
    ASSERT_NE(raw.Bytes(), nullptr);
    for (const SWord& word : c.words) raw.Put(word.nOffset, word.llValue);
    EXPECT_EQ(CTokenChanges::Open(strSerial.c_str(), static_cast<unsigned>(strSerial.size())), nullptr);
  }
  // A new section is this layout's: two openers share its count.
  const std::string strSerial = NewSerial();
  const auto pFirst = CTokenChanges::Open(strSerial.c_str(), static_cast<unsigned>(strSerial.size()));
  const auto pSecond = CTokenChanges::Open(strSerial.c_str(), static_cast<unsigned>(strSerial.size()));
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
  const auto pChanges = CTokenChanges::Open(strSerial.c_str(), static_cast<unsigned>(strSerial.size()));
  ASSERT_NE(pChanges, nullptr);
  CRawSection raw(SectionName(strSerial), kSectionSize);
  ASSERT_NE(raw.Bytes(), nullptr);
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  raw.Put(kCountOffset, kLast - 1);
  EXPECT_EQ(pChanges->Bump(), kLast);
  EXPECT_EQ(pChanges->Bump(), 1u);
  raw.Put(kCountOffset, kLast);
  std::uint64_t llPrevious = 0;
  EXPECT_EQ(pChanges->StampContainer("c", &llPrevious), 1u);
  EXPECT_EQ(pChanges->ContainerStamp("c"), 1u);
}

}  // namespace

#endif  // _WIN32
