// Which process the connection table names at one end of a delegation
// connection, from the rows the table holds for that end's addresses and
// ports. A port given up by one process may be taken again at once by
// another (on loopback, a port whose last connection waits in TIME_WAIT
// too), so the table can hold a row of an end nobody holds any more beside
// the live one, in either order, or rows that disagree.
#include <gtest/gtest.h>
#include <zimo/csp/wire/ConnectionOwner.h>

#include <vector>

namespace zimo::csp::wire {
namespace {

constexpr std::uint32_t S(ERowState eState) { return static_cast<std::uint32_t>(eState); }

constexpr std::uint32_t kLive = S(ERowState::Established);
constexpr std::uint32_t kHonest = 1000;
constexpr std::uint32_t kOther = 2000;

struct SCase {
  const char* pszName;
  std::vector<SOwnerRow> rows;
  // The process the rows name for certain (0: none), and when its end was
  // made.
  std::uint32_t uPid;
  std::uint64_t ullCreated;
};

TEST(ConnectionOwner, AnEndIsNamedOnlyByTheLiveRowsThatAgree) {
  const SCase cases[] = {
      {"no row", {}, 0, 0},
      {"one live row", {{kLive, kHonest, 50}}, kHonest, 50},
      {"an end closing, still its process's", {{S(ERowState::FinWait2), kHonest, 50}}, kHonest, 50},
      {"an end whose peer closed", {{S(ERowState::CloseWait), kHonest, 50}}, kHonest, 50},
      {"a live row naming nobody", {{kLive, 0, 50}}, 0, 0},
      // What a port taken again leaves behind: the earlier end's row.
      {"only a row in TIME_WAIT", {{S(ERowState::TimeWait), kOther, 10}}, 0, 0},
      {"only a closed row", {{S(ERowState::Closed), kOther, 10}}, 0, 0},
      {"only a row being deleted", {{S(ERowState::DeleteTcb), kOther, 10}}, 0, 0},
      {"a TIME_WAIT row of another process before the live one",
       {{S(ERowState::TimeWait), kOther, 10}, {kLive, kHonest, 50}},
       kHonest,
       50},
      {"a TIME_WAIT row naming nobody before the live one",
       {{S(ERowState::TimeWait), 0, 10}, {kLive, kHonest, 50}},
       kHonest,
       50},
      {"a closed row of another process after the live one",
       {{kLive, kHonest, 50}, {S(ERowState::Closed), kOther, 10}},
       kHonest,
       50},
      {"live rows naming two processes", {{kLive, kOther, 10}, {kLive, kHonest, 50}}, 0, 0},
      {"live rows naming two processes, the other second", {{kLive, kHonest, 50}, {kLive, kOther, 10}}, 0, 0},
      {"a live row naming nobody beside one naming a process", {{kLive, 0, 10}, {kLive, kHonest, 50}}, 0, 0},
      // The earlier making: an end made before its process started is not
      // that process's (the admission refuses it).
      {"live rows naming one process", {{kLive, kHonest, 50}, {S(ERowState::FinWait1), kHonest, 40}}, kHonest, 40},
      {"live rows naming one process, one without a time", {{kLive, kHonest, 0}, {kLive, kHonest, 40}}, kHonest, 40},
  };
  int nWrong = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const SRowOwner owner = OwnerOfRows(c.rows);
    EXPECT_EQ(owner.uPid, c.uPid);
    if (c.uPid != 0) {
      EXPECT_EQ(owner.ullCreated, c.ullCreated);
    }
    if (owner.uPid != c.uPid || (c.uPid != 0 && owner.ullCreated != c.ullCreated)) ++nWrong;
  }
  EXPECT_EQ(nWrong, 0) << "of " << std::size(cases) << " cases";
}

}  // namespace
}  // namespace zimo::csp::wire
