// The delegation server's bookkeeping without sockets: when a pending
// request's first byte came, which request is served next, and which
// connection gives way when every slot is taken.
#include <gtest/gtest.h>
#include <zimo/manager/server/RequestDispatch.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace zimo::server {
namespace {
namespace wire = zimo::csp::wire;

std::vector<std::uint8_t> ReleaseRequest(std::uint32_t uProv) {
  wire::CMessageWriter writer(0x20);
  writer.Dword(uProv);
  writer.Dword(0);
  const auto bytes = writer.Bytes();
  return {bytes.begin(), bytes.end()};
}

// Pieces of a byte stream with the time each came; after the pieces, every
// whole request is taken and the time of the first pending byte compared.
struct SPiece {
  std::size_t cbFrom;
  std::size_t cbTo;
  std::uint64_t ullTime;
};
struct SArrivalCase {
  const char* pszName;
  std::vector<SPiece> pieces;
  std::uint64_t ullFirstBeforeTake;
  std::uint64_t ullFirstAfterTake;
};

TEST(CRequestReaderTest, ARequestsDeadlineRunsFromItsOwnFirstByte) {
  // Two requests of 28 bytes each, back to back.
  std::vector<std::uint8_t> stream = ReleaseRequest(1);
  const std::size_t cb = stream.size();
  ASSERT_EQ(cb, 28u);
  const auto second = ReleaseRequest(2);
  stream.insert(stream.end(), second.begin(), second.end());
  const SArrivalCase cases[] = {
      {"one request in pieces, nothing after it", {{0, 4, 10}, {4, 16, 20}, {16, 28, 30}}, 10, 0},
      // The next request's head came with the end of the first: its time
      // is that piece's, however late the first one is taken.
      {"the next request's head with the end of the first", {{0, 10, 10}, {10, 32, 20}, {32, 40, 40}}, 10, 20},
      {"the next request in a piece of its own", {{0, 28, 10}, {28, 30, 15}, {30, 56, 99}}, 10, 15},
      {"the first request alone, whole", {{0, 28, 5}}, 5, 0},
  };
  for (const SArrivalCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CRequestReader reader;
    EXPECT_EQ(reader.FirstByteTime(), 0u);
    for (const SPiece& piece : c.pieces) {
      reader.Append(std::span(stream).subspan(piece.cbFrom, piece.cbTo - piece.cbFrom), piece.ullTime);
    }
    EXPECT_EQ(reader.FirstByteTime(), c.ullFirstBeforeTake);
    ASSERT_EQ(reader.Examine(), CRequestReader::EState::Whole);
    CWipedBytes copy;
    wire::SParsed parsed;
    ASSERT_TRUE(reader.Take(&copy, &parsed));
    EXPECT_EQ(parsed.items[0].uValue, 1u);
    EXPECT_EQ(reader.FirstByteTime(), c.ullFirstAfterTake);
  }
}

// A client that sends a byte at a time, each later than the one before,
// never makes its request younger than its first byte, however many pieces
// it sends; and the next request, started a byte at a time after the first
// was complete, counts from its own first byte or earlier.
TEST(CRequestReaderTest, BytesPacedOneByOneNeverMakeARequestYounger) {
  std::vector<std::uint8_t> stream = ReleaseRequest(1);
  const auto second = ReleaseRequest(2);
  stream.insert(stream.end(), second.begin(), second.end());
  CRequestReader reader;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    reader.Append(std::span(stream).subspan(i, 1), 100 + i);
    EXPECT_EQ(reader.FirstByteTime(), 100u) << "byte " << i;
  }
  CWipedBytes copy;
  wire::SParsed parsed;
  ASSERT_TRUE(reader.Take(&copy, &parsed));
  EXPECT_GT(reader.FirstByteTime(), 0u);
  // Its first byte came at 100 + 28.
  EXPECT_LE(reader.FirstByteTime(), 128u) << "the second request counts from later than its first byte";
  reader.Clear();
  EXPECT_EQ(reader.FirstByteTime(), 0u);
}

// Connections as (process, ready); the picks of a number of rounds, each
// served request ready again at once (clients that always have one in).
struct SConn {
  std::uint32_t uPid;
  bool bReady;
};
std::vector<std::uint32_t> Picks(const std::vector<SConn>& conns, int nPicks) {
  std::vector<SConnectionView> views;
  for (const SConn& c : conns) {
    SConnectionView v;
    v.bAssigned = true;
    v.uPid = c.uPid;
    v.bReady = c.bReady;
    views.push_back(v);
  }
  std::vector<std::uint32_t> picks;
  std::uint32_t uLast = 0;
  std::size_t nCursor = 0;
  for (int i = 0; i < nPicks; ++i) {
    const std::size_t k = PickNextRequest(views, uLast, nCursor);
    if (k == kNoConnection) break;
    picks.push_back(views[k].uPid);
    uLast = views[k].uPid;
    nCursor = k + 1;
  }
  return picks;
}

TEST(CFairnessTest, RequestsAreTakenInTurnByProcessNotByConnection) {
  // Process 7 with 21 connections, 9 with 21, and 5 with one.
  std::vector<SConn> conns;
  for (int i = 0; i < 21; ++i) conns.push_back({7, true});
  conns.push_back({5, true});
  for (int i = 0; i < 21; ++i) conns.push_back({9, true});
  const auto picks = Picks(conns, 30);
  ASSERT_EQ(picks.size(), 30u);
  std::map<std::uint32_t, int> served;
  for (std::size_t i = 0; i < picks.size(); ++i) {
    ++served[picks[i]];
    if (i >= 3) {
      EXPECT_EQ(picks[i], picks[i - 3]) << "pick " << i << " left the round's order";
    }
  }
  EXPECT_EQ(served[5], 10);
  EXPECT_EQ(served[7], 10);
  EXPECT_EQ(served[9], 10);
}

TEST(CFairnessTest, EachConnectionOfAProcessIsServedInTurn) {
  // Process 4's three connections, among another's that are not ready.
  const auto picksOf = [](const std::vector<SConn>& conns) {
    std::vector<SConnectionView> views;
    for (const SConn& c : conns) views.push_back({true, c.uPid, c.bReady, true, 0});
    std::vector<std::size_t> ks;
    std::size_t nCursor = 0;
    for (int i = 0; i < 6; ++i) {
      const std::size_t k = PickNextRequest(views, 4, nCursor);
      ks.push_back(k);
      nCursor = k + 1;
    }
    return ks;
  };
  EXPECT_EQ(picksOf({{4, true}, {8, false}, {4, true}, {4, true}}), (std::vector<std::size_t>{0, 2, 3, 0, 2, 3}));
  EXPECT_EQ(Picks({{8, false}, {3, false}}, 5), std::vector<std::uint32_t>{});
}

struct SEvictCase {
  const char* pszName;
  // (process, may give way, answered at)
  std::vector<std::tuple<std::uint32_t, bool, std::uint64_t>> conns;
  std::size_t kExpected;
};

TEST(CFairnessTest, TheProcessHoldingMostSlotsGivesWayFirst) {
  const SEvictCase cases[] = {
      {"the longest idle of the largest holder, though another's is idler",
       {{1, true, 5}, {2, true, 50}, {2, true, 40}, {2, true, 60}},
       2},
      {"a tie of holders: the idler connection of either",
       {{1, true, 30}, {1, true, 20}, {2, true, 10}, {2, true, 70}},
       2},
      {"a connection whose reply is going out stays",
       {{1, true, 5}, {2, false, 1}, {2, true, 40}, {2, false, 2}},
       2},
      {"a holder whose every reply is going out: the next one gives way",
       {{1, true, 9}, {2, false, 1}, {2, false, 2}},
       0},
      {"nobody may give way", {{1, false, 9}, {2, false, 1}}, kNoConnection},
  };
  for (const SEvictCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    std::vector<SConnectionView> views;
    for (const auto& [uPid, bMay, ullServed] : c.conns) views.push_back({true, uPid, false, bMay, ullServed});
    // A free slot between them counts for nobody.
    views.insert(views.begin() + 1, SConnectionView{});
    const std::size_t kExpected = c.kExpected == kNoConnection ? kNoConnection : c.kExpected + (c.kExpected >= 1);
    EXPECT_EQ(PickConnectionToEvict(views), kExpected);
  }
}

}  // namespace
}  // namespace zimo::server
