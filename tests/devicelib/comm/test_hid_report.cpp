/*
 * Checks the arithmetic behind a HID exchange with no device involved: which feature report
 * carries a frame, how long to wait before the first poll and after busy answers, and how much of
 * a received report is the reply. The tests share no state, so they can run in any order. Tables
 * cover the edges of the length rules, and a sweep covers the frame lengths in between.
 */
#include <zimo/ZiHidReport.h>

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

namespace {

constexpr DWORD kFeatureLen = 2057;

struct ReportCase {
  DWORD nLen;
  DWORD nFeatureLen;
  BYTE byId;
  DWORD nReportLen;
};

class ReportIdTable : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportIdTable, PicksIdAndLengthByFrameLength) {
  BYTE byId = 0;
  DWORD nLen = 0;
  ASSERT_EQ(ZiHidReportForLength(GetParam().nLen, GetParam().nFeatureLen, &byId, &nLen), ZI_ERR_OK);
  EXPECT_EQ(byId, GetParam().byId);
  EXPECT_EQ(nLen, GetParam().nReportLen);
}

// Lengths include the report id byte. Reports start at 9 bytes and grow in steps of 32, so id n
// holds 9 + 32 * (n - 1): 42 needs id 3 with 73 bytes, and id 65 ends at 2057. A buffer longer
// than the feature report gets the feature length instead, with id 11 at 329 and id 12 at 330 and
// 2057.
INSTANTIATE_TEST_SUITE_P(Table, ReportIdTable,
                         ::testing::Values(ReportCase{9, kFeatureLen, 1, 9},        // 8-byte command
                                           ReportCase{10, kFeatureLen, 2, 41},
                                           ReportCase{41, kFeatureLen, 2, 41},      // 40-byte command
                                           ReportCase{42, kFeatureLen, 3, 73},      // 41-byte command
                                           ReportCase{2057, kFeatureLen, 65, 2057}, // the largest frame
                                           ReportCase{2080, kFeatureLen, 12, 2057}, // receive buffer
                                           ReportCase{400, 329, 11, 329},           // short feature report
                                           ReportCase{400, 330, 12, 330}));

TEST(ReportId, RefusesShortBuffersAndNullOutputs) {
  BYTE byId = 0;
  DWORD nLen = 0;
  EXPECT_EQ(ZiHidReportForLength(8, kFeatureLen, &byId, &nLen), NTE_BAD_LEN);
  EXPECT_EQ(ZiHidReportForLength(9, kFeatureLen, nullptr, &nLen), E_INVALIDARG);
  EXPECT_EQ(ZiHidReportForLength(9, kFeatureLen, &byId, nullptr), E_INVALIDARG);
}

TEST(ReportId, EveryFrameThatFitsGetsAReportThatHoldsIt) {
  // The upper bound matters as much as the lower: rounding up to a step must not pass the feature
  // length.
  for (DWORD n = 9; n <= kFeatureLen; ++n) {
    BYTE byId = 0;
    DWORD nLen = 0;
    ASSERT_EQ(ZiHidReportForLength(n, kFeatureLen, &byId, &nLen), ZI_ERR_OK);
    ASSERT_GE(nLen, n) << n;
    ASSERT_LE(nLen, kFeatureLen) << n;
  }
}

TEST(BusyWait, SevenBusyAnswersWaitTheBackOffSchedule) {
  std::vector<DWORD> waits;
  for (unsigned i = 0; i < 7; ++i) waits.push_back(ZiHidBusyWaitMs(i));
  EXPECT_EQ(waits, (std::vector<DWORD>{2, 8, 40, 50, 1000, 100, 1000}));
  EXPECT_EQ(std::accumulate(waits.begin(), waits.end(), DWORD{0}), 2200u);
  // An index past the seven listed waits stays at 1000 ms.
  EXPECT_EQ(ZiHidBusyWaitMs(100), 1000u);
}

// The timer is raised only around waits shorter than a tick: a command's
// first millisecond and the first busy polls, not a busy token's or a
// button's second, nor the final signing phase's.
TEST(BusyWait, OnlyWaitsShorterThanATickRaiseTheTimer) {
  struct SCase {
    DWORD nWaitMs;
    bool bFine;
  };
  const SCase cases[] = {{1, true}, {2, true}, {8, true}, {15, true}, {16, false},
                         {40, false}, {100, false}, {1000, false}};
  for (const SCase& c : cases) EXPECT_EQ(ZiHidWaitNeedsFineTimer(c.nWaitMs), c.bFine) << c.nWaitMs;
}

TEST(FirstWait, OnlyTheFinalSigningPhaseWaitsLong) {
  const std::array<BYTE, 8> smSign = {0xB4, 0x58, 0x03, 0x00, 0, 0, 0, 0};
  const std::array<BYTE, 8> rsaSign = {0xB4, 0x74, 0x03, 0x00, 0, 0, 0, 0};
  // Command and phase must both match: this one differs from smSign only in its third byte, while
  // the next has 0x03 there but a different first pair.
  const std::array<BYTE, 8> smInit = {0xB4, 0x58, 0x01, 0x00, 0, 0, 0, 0};
  const std::array<BYTE, 8> other = {0xB0, 0x04, 0x03, 0x00, 0, 0, 0, 0};
  EXPECT_EQ(ZiHidFirstWaitMs(smSign), 1000u);
  EXPECT_EQ(ZiHidFirstWaitMs(rsaSign), 1000u);
  EXPECT_EQ(ZiHidFirstWaitMs(smInit), 1u);
  EXPECT_EQ(ZiHidFirstWaitMs(other), 1u);
}

struct ReplyCase {
  const char* pszName;
  std::vector<BYTE> payload;
  DWORD nCallerLen;
  HRESULT hrExpected;
  DWORD nExpectedLen;
};

class TakeReplyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(TakeReplyTable, BoundsTheStatedLength) {
  const ReplyCase& c = GetParam();
  // The 8 extra bytes are a guard: the byte right after the caller's length must still be 0xEE, on
  // failure as well as success.
  std::vector<BYTE> reply(c.nCallerLen + 8, 0xEE);
  DWORD nLen = c.nCallerLen;
  EXPECT_EQ(ZiHidTakeReply(c.payload, reply.data(), &nLen), c.hrExpected) << c.pszName;
  if (c.hrExpected == ZI_ERR_OK) {
    EXPECT_EQ(nLen, c.nExpectedLen);
    EXPECT_TRUE(std::equal(reply.begin(), reply.begin() + nLen, c.payload.begin()));
  }
  EXPECT_EQ(reply[c.nCallerLen], 0xEE) << "wrote past the caller's buffer";
}

// Bytes 2 and 3 give the data length, high byte first, and the reply is that plus the 4-byte
// header: the first row states 2, so 6 of its 8 bytes count. 0x0800 states 2048 where 2 arrived,
// and a length of 3 needs 7 bytes where the caller has 6.
INSTANTIATE_TEST_SUITE_P(
    Table, TakeReplyTable,
    ::testing::Values(ReplyCase{"data", {0x90, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0, 0}, 64, ZI_ERR_OK, 6},
                      ReplyCase{"zero length", {0x90, 0x00, 0x00, 0x00, 0, 0}, 64, ZI_ERR_OK, 4},
                      ReplyCase{"status only", {0x63, 0xC2, 0x00, 0x00}, 4, ZI_ERR_OK, 4},
                      ReplyCase{"states more than received", {0x90, 0x00, 0x08, 0x00, 1, 2}, 4096,
                                ZI_ERR_INVALID_LENGTH, 0},
                      ReplyCase{"header cut", {0x90, 0x00}, 64, ZI_ERR_INVALID_LENGTH, 0},
                      ReplyCase{"caller buffer short", {0x90, 0x00, 0x00, 0x03, 1, 2, 3}, 6,
                                ZI_ERR_BUFFER_TOO_SMALL, 0}));

}  // namespace
