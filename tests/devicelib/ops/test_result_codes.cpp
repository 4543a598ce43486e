/*
 * Checks, against fixed expected values, how results are folded into failure codes and how the
 * shared records are laid out. The table runs ZiFoldResult on each row and compares as unsigned,
 * so the bit patterns can be read; zero and the negative rows come back unchanged. ZiFoldWin32 is
 * tested apart from the table because it turns zero into a failure too.
 */
#include <zimo/ZiDefs.h>

#include <gtest/gtest.h>

#include <cstddef>

namespace {

struct FoldCase {
  std::int64_t nInput;
  std::uint32_t nExpected;
};

class ResultFolding : public ::testing::TestWithParam<FoldCase> {};

TEST_P(ResultFolding, FoldsPositiveResultsIntoFailures) {
  EXPECT_EQ(static_cast<std::uint32_t>(ZiFoldResult(GetParam().nInput)), GetParam().nExpected);
}

INSTANTIATE_TEST_SUITE_P(Table, ResultFolding,
                         ::testing::Values(FoldCase{0, 0},                          // success stays
                                           FoldCase{5, 0x80070005u},                // Win32 error
                                           FoldCase{0x20000005, 0xA0070005u},       // customer bit kept
                                           FoldCase{0x12345678, 0x80075678u},       // only the low word
                                           FoldCase{0x7FFFFFFF, 0xA007FFFFu},       // largest positive
                                           FoldCase{static_cast<std::int32_t>(0x80006982u), 0x80006982u},
                                           FoldCase{static_cast<std::int32_t>(0x80070101u), 0x80070101u}));

TEST(ResultFolding, Win32ErrorZeroIsStillAFailure) {
  // Folding GetLastError() after a failed call must never yield success.
  EXPECT_LT(ZiFoldWin32(0), 0);
  // 1167 is 0x48F, which lands in the low word under 0x80070000.
  EXPECT_EQ(static_cast<std::uint32_t>(ZiFoldWin32(1167)), 0x8007048Fu);
}

TEST(SharedRecords, LayoutsMatchTheWireRecords) {
  // Each 256-byte array is followed by a 4-byte length: 256 + 4 = 260, 260 + 256 = 516, 516 + 4 =
  // 520, 520 + 256 = 776.
  EXPECT_EQ(offsetof(ZI_RSA_PUBLIC_KEY, ModulusLen), 256u);
  EXPECT_EQ(offsetof(ZI_RSA_PUBLIC_KEY, PublicExponent), 260u);
  EXPECT_EQ(offsetof(ZI_RSA_PUBLIC_KEY, PublicExponentLen), 516u);
  EXPECT_EQ(offsetof(ZI_RSA_PUBLIC_KEY, PrivateExponent), 520u);
  EXPECT_EQ(offsetof(ZI_RSA_PUBLIC_KEY, PrivateExponentLen), 776u);
  EXPECT_EQ(offsetof(ZI_SM2_PUBLIC_KEY, Y), 32u);
  EXPECT_EQ(sizeof(ZI_CALLBACK_CONTEXT::Data), 263u);
}

}  // namespace
