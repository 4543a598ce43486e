// Slot ids: the smallest free id for each new token, ids of tokens that stay
// never change.
#include <gtest/gtest.h>
#include <zimo/pkcs11/SlotIds.h>

#include <vector>

namespace {

// Builds records that carry nothing but an id. Id 0 marks a token that has none yet, so {1, 0, 3}
// is a table with one new token in the middle.
std::vector<P11SlotRecord> Table(const std::vector<std::uint32_t>& ids) {
  std::vector<P11SlotRecord> table(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) table[i].ulSlotID = ids[i];
  return table;
}

std::vector<std::uint32_t> Ids(const std::vector<P11SlotRecord>& table) {
  std::vector<std::uint32_t> ids;
  for (const P11SlotRecord& r : table) ids.push_back(r.ulSlotID);
  return ids;
}

TEST(SlotIds, NewTokensGetTheSmallestFreeId) {
  struct SCase {
    std::vector<std::uint32_t> before, after;
  };
  // In {5, 0, 0, 1} the first new token gets 2, as 1 is taken further down, and the second gets 3,
  // as the 2 just given now counts as taken. Order in the table is kept, and gaps such as 4 stay
  // open.
  for (const SCase& c : {SCase{{1, 0, 3}, {1, 2, 3}}, SCase{{1, 2, 0}, {1, 2, 3}}, SCase{{0, 0}, {1, 2}},
                         SCase{{2, 0}, {2, 1}}, SCase{{3, 1}, {3, 1}}, SCase{{}, {}}, SCase{{5, 0, 0, 1}, {5, 2, 3, 1}}}) {
    auto table = Table(c.before);
    EXPECT_EQ(SetTokenSlotID(table), S_OK);
    EXPECT_EQ(Ids(table), c.after);
  }
}

TEST(SlotIds, FullTableHasNoFreeId) {
  std::uint32_t ulId = 0;
  // A free id is offered only while some record still has id 0. {1, 2} has none, and neither has
  // the empty table, so both are refused.
  EXPECT_EQ(GetNextValidSlotID(Table({1, 2}), &ulId), static_cast<HRESULT>(0x80070006u));
  EXPECT_EQ(GetNextValidSlotID(Table({}), &ulId), static_cast<HRESULT>(0x80070006u));
  EXPECT_EQ(GetNextValidSlotID(Table({2, 0}), &ulId), S_OK);
  EXPECT_EQ(ulId, 1u);
  EXPECT_EQ(GetNextValidSlotID(Table({2, 0}), nullptr), static_cast<HRESULT>(0x80070057u));
}

}  // namespace
