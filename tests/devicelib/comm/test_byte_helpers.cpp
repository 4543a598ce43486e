/*
 * Checks the conversions between hex text and bytes, the byte-order helpers and the writer for
 * NUL-separated name lists. The hex parsers run from tables, where malformed text must give 0 or
 * the bytes read before the fault. The other tests use small local buffers, some pre-filled with a
 * marker character so that a missing terminator or a write past the end shows. They share no state
 * and can run in any order.
 */
#include <zimo/ZIMOUtil.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// Widens character by character, which is right only for the ASCII text used in the tables.
std::basic_string<WCHAR> Wide(const char* psz) {
  std::basic_string<WCHAR> s;
  for (; *psz != '\0'; ++psz) s.push_back(static_cast<WCHAR>(*psz));
  return s;
}

// An expected 0 is ambiguous: it is the result for malformed or short text and also for a valid
// "0000".
struct HexQuadCase {
  const char* pszText;
  WORD wExpected;
};

class ParseHexQuadTable : public ::testing::TestWithParam<HexQuadCase> {};

TEST_P(ParseHexQuadTable, ParsesExactlyFourDigits) {
  EXPECT_EQ(ParseHexQuad(Wide(GetParam().pszText).c_str()), GetParam().wExpected);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseHexQuadTable,
                         ::testing::Values(HexQuadCase{"287F", 0x287F}, HexQuadCase{"287f", 0x287F},
                                           HexQuadCase{"F00B&PID", 0xF00B},  // stops after four
                                           HexQuadCase{"28 F", 0},           // a blank spoils it
                                           HexQuadCase{"28G0", 0}, HexQuadCase{"28", 0},  // too short
                                           HexQuadCase{"0000", 0}, HexQuadCase{"ffff", 0xFFFF}));

struct HexBytesCase {
  const char* pszHex;
  size_t nMax;
  std::vector<BYTE> expected;
};

class HexToBytesTable : public ::testing::TestWithParam<HexBytesCase> {};

TEST_P(HexToBytesTable, StopsWhereTheTextStops) {
  std::array<BYTE, 8> out{};
  const size_t n = HexToBytes(GetParam().pszHex, out.data(), GetParam().nMax);
  // The returned count sets how much of the output is compared, so it must not exceed the 8 bytes
  // of the array.
  EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + n), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, HexToBytesTable,
                         ::testing::Values(HexBytesCase{"0aFf10", 8, {0x0A, 0xFF, 0x10}},
                                           HexBytesCase{"0aFf10", 2, {0x0A, 0xFF}},   // bounded by count
                                           HexBytesCase{"0aF", 8, {0x0A}},            // lone last char
                                           HexBytesCase{"0aZZ10", 8, {0x0A}},         // first bad pair
                                           HexBytesCase{"", 8, {}}));

TEST(ByteHelpers, BytesToHexIsUpperCaseAndTerminated) {
  const BYTE data[] = {0x00, 0xAB, 0x7F};
  // Six digits plus the terminator. The 'x' filling makes a missing NUL visible, and the returned
  // 6 does not count it.
  char text[7] = {'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(BytesToHex(data, 3, text), 6u);
  EXPECT_STREQ(text, "00AB7F");
}

TEST(ByteHelpers, ByteAndWordOrder) {
  BYTE buf[4];
  WriteBigEndian(buf, 0x11223344, 4);
  EXPECT_EQ((std::array<BYTE, 4>{buf[0], buf[1], buf[2], buf[3]}), (std::array<BYTE, 4>{0x11, 0x22, 0x33, 0x44}));
  // A width of 2 keeps only the low half of the value: 0x3344 is written and 0x1122 dropped.
  WriteBigEndian(buf, 0x11223344, 2);
  EXPECT_EQ(buf[0], 0x33);
  EXPECT_EQ(buf[1], 0x44);

  BYTE seq[] = {1, 2, 3, 4, 5};
  ReverseByteOrder(seq, 5);
  EXPECT_EQ(std::vector<BYTE>(seq, seq + 5), (std::vector<BYTE>{5, 4, 3, 2, 1}));

  const BYTE value[3] = {0xA1, 0xB2, 0xC3};
  BYTE words[6] = {0, 0, 0, 0, 0, 0};
  WriteReversedWords(words, value, 3);  // units A1B2, C3 00, 00 00 -> reversed
  EXPECT_EQ(std::vector<BYTE>(words, words + 6), (std::vector<BYTE>{0x00, 0x00, 0xC3, 0x00, 0xA1, 0xB2}));

  WORD w = 0x1234;
  EXPECT_EQ(SwapBytes16(&w), 0x3412);
  DWORD d = 0x11223344;
  // The swapped value is both returned and stored in place, as the next line checks.
  EXPECT_EQ(SwapBytes32(&d), 0x44332211u);
  EXPECT_EQ(d, 0x44332211u);
}

TEST(NameList, AppendsNamesAndTheFinalNul) {
  char buf[32];
  CNameListWriter writer(buf, sizeof(buf));
  ASSERT_TRUE(writer.Append("ab"));
  ASSERT_TRUE(writer.Append("cde"));
  // "ab" takes 3 bytes with its NUL, "cde" takes 4, and the closing NUL makes 8.
  EXPECT_EQ(writer.Finish(), 8u);
  EXPECT_EQ(std::string(buf, 8), std::string("ab\0cde\0\0", 8));
}

TEST(NameList, NeverWritesPastTheBuffer) {
  // 9 bytes hold "abc\0" + "def\0" + final NUL; one more name must not fit.
  char buf[10];
  std::fill(std::begin(buf), std::end(buf), '#');
  // The writer is told 9 of the 10 bytes, which leaves the last '#' as a guard. A refused name
  // must leave the list intact, so Finish still returns 9.
  CNameListWriter writer(buf, 9);
  EXPECT_TRUE(writer.Append("abc"));
  EXPECT_TRUE(writer.Append("def"));
  EXPECT_FALSE(writer.Append("g"));
  EXPECT_EQ(writer.Finish(), 9u);
  EXPECT_EQ(buf[9], '#');
}

TEST(NameList, EmptyListHasSizeZero) {
  char buf[4] = {'#', '#', '#', '#'};
  CNameListWriter writer(buf, 4);
  EXPECT_FALSE(writer.Append("toolong"));
  // With no name accepted, Finish returns 0 and writes no closing NUL, so the first '#' survives.
  EXPECT_EQ(writer.Finish(), 0u);
  EXPECT_EQ(buf[0], '#');
}

}  // namespace
