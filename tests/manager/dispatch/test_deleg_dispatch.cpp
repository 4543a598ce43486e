// The delegation server's bookkeeping without sockets: when a pending
// request's first byte came, which request is served next, which
// connection leaves its slot when every slot is taken, which requests need the
// token, a random draw served in turns, a process's cap of objects and the
// release of an ended process's objects in slices.
#include <gtest/gtest.h>
#include <zimo/manager/server/RequestDispatch.h>

#include "DispatchRequests.h"
#include "FakeServerCore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zimo::server {
namespace {
namespace wire = zimo::csp::wire;
using test::Acquire;
using test::CFakeCore;
using test::NewHash;
using test::Release;
using test::SRequest;
using test::TakeWhole;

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

// Connections as (process, ready, cost of each of its turns); the picks of
// a number of turns, each served request ready again at once (clients
// that always have one in).
struct SConn {
  std::uint32_t uPid;
  bool bReady;
  std::uint64_t ullCost = 1;
  bool bNeedsToken = false;
};
std::vector<SConnectionView> Views(const std::vector<SConn>& conns) {
  std::vector<SConnectionView> views;
  for (const SConn& c : conns) {
    SConnectionView v;
    v.bAssigned = true;
    v.uPid = c.uPid;
    v.bReady = c.bReady;
    v.bNeedsToken = c.bNeedsToken;
    views.push_back(v);
  }
  return views;
}
// The turns' clock: each turn takes its cost, and nothing else passes,
// except while it stands (the lock held elsewhere).
struct SClockedTurns {
  explicit SClockedTurns(std::uint64_t ullHalfLife = CProcessTurns::kDefaultHalfLife) : turns(ullHalfLife) {}
  std::size_t Serve(std::span<const SConnectionView> views, std::size_t k, std::uint64_t ullCost) {
    if (!bStanding) ullNow += ullCost;
    turns.Served(k, views[k].uPid, ullCost, ullNow, views[k].bNeedsToken);
    return k;
  }
  // Time passes with no turn served.
  void Pass(std::uint64_t ull) {
    if (!bStanding) ullNow += ull;
  }
  CProcessTurns turns;
  std::uint64_t ullNow = 0;
  bool bStanding = false;
};
std::vector<std::uint32_t> Picks(SClockedTurns& clocked, const std::vector<SConn>& conns, int nPicks,
                                 bool bTokenlessOnly = false) {
  const auto views = Views(conns);
  std::vector<std::uint32_t> picks;
  for (int i = 0; i < nPicks; ++i) {
    const std::size_t k = clocked.turns.Pick(views, bTokenlessOnly);
    if (k == kNoConnection) break;
    picks.push_back(views[k].uPid);
    clocked.Serve(views, k, conns[k].ullCost);
  }
  return picks;
}
std::vector<std::uint32_t> Picks(const std::vector<SConn>& conns, int nPicks) {
  SClockedTurns clocked;
  return Picks(clocked, conns, nPicks);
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
  SClockedTurns clocked;
  const std::vector<SConn> conns = {{4, true}, {8, false}, {4, true}, {4, true}};
  const auto views = Views(conns);
  std::vector<std::size_t> ks;
  for (int i = 0; i < 6; ++i) ks.push_back(clocked.Serve(views, clocked.turns.Pick(views, false), 1));
  EXPECT_EQ(ks, (std::vector<std::size_t>{0, 2, 3, 0, 2, 3}));
  EXPECT_EQ(Picks({{8, false}, {3, false}}, 5), std::vector<std::uint32_t>{});
}

// Processes that each keep draws in on several connections, a draw served
// in turns: a process's turns go to its draw part-way until it ends, so
// that its draws end one after another, each within its own turns, rather
// than all together once every one of them had all its turns. (Taken one
// connection after the other, each of 100 processes' two 2 KB draws went
// on together, a turn of each in every two of the process's, and none
// ended within two minutes.) Rows: processes, connections each, turns a
// draw; every process's draws must end at its draw-th turn, twice that,
// and so on.
struct SDrawersCase {
  int nProcesses;
  int nConnections;
  int nDrawTurns;
};
TEST(CFairnessTest, AProcesssDrawPartWayTakesItsTurnsUntilItEnds) {
  for (const SDrawersCase& c : {SDrawersCase{2, 2, 8}, SDrawersCase{3, 4, 3}, SDrawersCase{5, 2, 16}}) {
    SCOPED_TRACE(testing::Message() << c.nProcesses << " processes x " << c.nConnections << " connections, draws of "
                                    << c.nDrawTurns << " turns");
    struct SDrawer {
      std::uint32_t uPid;
      int nLeft;
      bool bInTurns = false;
    };
    // The slots hold the processes' connections interleaved, as they came.
    std::vector<SDrawer> drawers;
    for (int i = 0; i < c.nConnections; ++i) {
      for (int p = 0; p < c.nProcesses; ++p) drawers.push_back({static_cast<std::uint32_t>(10 + p), c.nDrawTurns});
    }
    SClockedTurns clocked;
    std::map<std::uint32_t, int> processTurns;
    std::map<std::uint32_t, std::vector<int>> endedAt;
    for (int t = 0; t < c.nProcesses * c.nDrawTurns * 3; ++t) {
      std::vector<SConnectionView> views;
      for (const SDrawer& d : drawers) {
        SConnectionView v;
        v.bAssigned = true;
        v.uPid = d.uPid;
        v.bReady = true;
        v.bNeedsToken = true;
        v.bInTurns = d.bInTurns;
        views.push_back(v);
      }
      const std::size_t k = clocked.turns.Pick(views, false);
      ASSERT_NE(k, kNoConnection);
      clocked.Serve(views, k, 1000);
      SDrawer& d = drawers[k];
      const int nTurn = ++processTurns[d.uPid];
      d.bInTurns = --d.nLeft > 0;
      if (d.nLeft == 0) {
        endedAt[d.uPid].push_back(nTurn);
        d.nLeft = c.nDrawTurns;
      }
    }
    for (const auto& [uPid, ended] : endedAt) {
      std::vector<int> expected;
      for (std::size_t i = 1; i <= ended.size(); ++i) expected.push_back(static_cast<int>(i) * c.nDrawTurns);
      EXPECT_EQ(ended, expected) << "process " << uPid << "'s draws ended at these of its turns";
    }
    EXPECT_EQ(endedAt.size(), static_cast<std::size_t>(c.nProcesses));
  }
}

// The worker's time, not its requests, is what is shared: a process whose
// turns cost ten times as much gets a tenth as many.
TEST(CFairnessTest, ProcessesShareTheWorkersTimeNotItsTurns) {
  const auto picks = Picks({{1, true, 100}, {2, true, 10}, {2, true, 10}}, 220);
  const auto n1 = std::count(picks.begin(), picks.end(), 1u);
  const auto n2 = std::count(picks.begin(), picks.end(), 2u);
  EXPECT_EQ(n1 + n2, 220);
  EXPECT_NEAR(static_cast<double>(n1 * 100), static_cast<double>(n2 * 10), 200.0) << n1 << " and " << n2 << " turns";
}

// A process that asks little waits for the turn in service and then goes,
// however many processes and connections keep the worker busy and however
// long their turns take.
struct SBusyCase {
  const char* pszName;
  int nBusyProcesses;
  int nConnectionsEach;
  std::uint64_t ullBusyCost;
  // Less than any busy process had of the worker between two of its calls.
  std::uint64_t ullLightCost;
};

TEST(CFairnessTest, AProcessThatAsksLittleGoesNextWhateverKeepsTheWorkerBusy) {
  const SBusyCase cases[] = {
      {"two processes of 21 connections drawing random bytes", 2, 21, 80000, 2000},
      {"six processes of one connection each", 6, 1, 80000, 2000},
      {"many cheap turns", 5, 4, 50, 20},
  };
  constexpr std::uint32_t kLight = 3;
  for (const SBusyCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    std::vector<SConn> conns = {{kLight, true, c.ullLightCost}};
    SClockedTurns clocked;
    // The light process called once before the others came.
    Picks(clocked, conns, 1);
    conns.back().bReady = false;
    for (int p = 0; p < c.nBusyProcesses; ++p) {
      for (int i = 0; i < c.nConnectionsEach; ++i) conns.push_back({static_cast<std::uint32_t>(100 + p), true, c.ullBusyCost});
    }
    // The busy ones have kept the worker busy for a while.
    Picks(clocked, conns, 50);
    // The light one calls now and then, and several times in a row (a
    // signature is four requests): each time it is next.
    for (int nCall = 0; nCall < 12; ++nCall) {
      SCOPED_TRACE("call " + std::to_string(nCall));
      conns.front().bReady = true;
      const auto views = Views(conns);
      const std::size_t k = clocked.turns.Pick(views, false);
      ASSERT_NE(k, kNoConnection);
      EXPECT_EQ(views[k].uPid, kLight);
      clocked.Serve(views, k, conns[k].ullCost);
      conns.front().bReady = false;
      // One turn of another process while its next request comes.
      Picks(clocked, conns, nCall % 4 == 3 ? 7 : 1);
    }
  }
}

// Every turn is charged the worker's time it took, a question that needs
// no token too: a process keeping questions in on eight connections uses
// the worker as much as one drawing random numbers, and a signer's steps
// (a quarter of a second's token time a second, four requests) each go
// next. Charged the least there is, the questions always had the least
// use, and each step waited until the signer's use decayed below theirs.
TEST(CFairnessTest, AFloodOfQuestionsIsChargedItsTimeAndHoldsNoSignatureBack) {
  constexpr std::uint32_t kSigner = 3;
  constexpr std::uint32_t kFlooder = 50;
  // Microseconds: a question's turn, a signature step's.
  constexpr std::uint64_t kQuestion = 300;
  constexpr std::uint64_t kStep = 60000;
  SClockedTurns clocked;
  // The signer signed once before the flood came.
  std::vector<SConn> conns = {{kSigner, true, kStep, true}};
  Picks(clocked, conns, 4);
  conns.front().bReady = false;
  for (int i = 0; i < 8; ++i) conns.push_back({kFlooder, true, kQuestion, false});
  // The flood has gone on for a second.
  Picks(clocked, conns, 1000000 / static_cast<int>(kQuestion));
  for (int nSignature = 0; nSignature < 10; ++nSignature) {
    SCOPED_TRACE("signature " + std::to_string(nSignature));
    for (int nStep = 0; nStep < 4; ++nStep) {
      conns.front().bReady = true;
      const auto views = Views(conns);
      const std::size_t k = clocked.turns.Pick(views, false);
      ASSERT_NE(k, kNoConnection);
      EXPECT_EQ(views[k].uPid, kSigner) << "step " << nStep;
      clocked.Serve(views, k, conns[k].ullCost);
      conns.front().bReady = false;
      // The flood's turns while the next step comes back.
      Picks(clocked, conns, 3);
    }
    // A second of the flood alone until the next signature.
    Picks(clocked, conns, 1000000 / static_cast<int>(kQuestion));
  }
}

// Processes seen for the first time start at the mean use: a burst of new
// ones gets no turn ahead of a process that asked less.
TEST(CFairnessTest, NewProcessesGetNoTurnAheadOfOneThatAskedLess) {
  SClockedTurns clocked;
  std::vector<SConn> conns = {{3, true, 500}, {100, true, 80000}, {101, true, 80000}};
  Picks(clocked, conns, 20);
  for (std::uint32_t uPid = 200; uPid < 230; ++uPid) conns.push_back({uPid, true, 80000});
  const auto views = Views(conns);
  EXPECT_EQ(views[clocked.turns.Pick(views, false)].uPid, 3u);
}

// A process back from a pause gets the use it let decay, no more: after a
// few turns of its own the others are served again, in alternation.
TEST(CFairnessTest, AProcessBackFromAPauseDoesNotTakeTheWorkerOver) {
  constexpr std::uint64_t kHalfLife = 100;
  SClockedTurns clocked(kHalfLife);
  std::vector<SConn> conns = {{1, true, 10}, {2, true, 10}, {3, true, 10}};
  Picks(clocked, conns, 30);
  conns[2].bReady = false;
  Picks(clocked, conns, 200);
  conns[2].bReady = true;
  const auto picks = Picks(clocked, conns, 60);
  // What process 3 let decay in its pause is about the others' use: each
  // of them had half the worker for 2000 units, some 72 units of use with
  // a half-life of 100, so 3 catches up in about 8 turns of 10.
  const auto itOthers = std::find_if(picks.begin(), picks.end(), [](std::uint32_t u) { return u != 3; });
  EXPECT_LE(itOthers - picks.begin(), 9) << "the process back from its pause held the worker too long";
  const auto nLater = std::count(itOthers, picks.end(), 3u);
  const auto nAfter = picks.end() - itOthers;
  EXPECT_NEAR(static_cast<double>(nLater), static_cast<double>(nAfter) / 3.0, 2.0) << "no equal share after it caught up";
}

// Processes the device lock held off (only requests that need no token
// were served meanwhile, the turns' clock standing) have not asked little:
// once it is free, the process that asked little still goes first.
TEST(CFairnessTest, ProcessesTheLockHeldOffDoNotSeemToHaveAskedLittle) {
  SClockedTurns clocked;
  std::vector<SConn> conns = {{3, true, 5, true}, {1, true, 80000, true}, {2, true, 80000, true}};
  Picks(clocked, conns, 1);
  conns[0].bReady = false;
  Picks(clocked, conns, 40);
  // The lock is held elsewhere: the light process's questions go on.
  conns.push_back({3, true, 1000, false});
  clocked.bStanding = true;
  for (int i = 0; i < 200; ++i) {
    Picks(clocked, conns, 1, true);
    clocked.Pass(4 * CProcessTurns::kDefaultHalfLife / 200);
  }
  clocked.bStanding = false;
  conns.pop_back();
  conns[0].bReady = true;
  const auto views = Views(conns);
  EXPECT_EQ(views[clocked.turns.Pick(views, false)].uPid, 3u);
}

// Leaving (no connection nor object left) and coming back buys no earlier
// turn; a process that ended leaves nothing to a new one with its id, and
// one gone quiet is forgotten once its use is down to the mean.
TEST(CFairnessTest, LeavingAndComingBackBuysNoEarlierTurn) {
  SClockedTurns clocked;
  std::vector<SConn> conns = {{2, true, 10}, {1, true, 1000}};
  Picks(clocked, conns, 1);
  conns[0].bReady = false;
  Picks(clocked, conns, 40);
  clocked.turns.Forget(1, false);
  EXPECT_EQ(clocked.turns.ProcessCount(), 2u) << "a process that used more than the mean was forgotten as it left";
  conns[0].bReady = true;
  auto views = Views(conns);
  EXPECT_EQ(views[clocked.turns.Pick(views, false)].uPid, 2u);
  clocked.turns.Forget(1, true);
  EXPECT_EQ(clocked.turns.ProcessCount(), 1u);
  clocked.turns.Forget(2, false);
  EXPECT_EQ(clocked.turns.ProcessCount(), 0u);
}

// Token work goes first while the token-work thread is free, each kind
// ordered by its own use: a signer whose one step cost as much as a
// hundred questions is not behind every asker's next question.
// (Weighed against the questions, its step waited until its use had
// decayed below theirs: a signature took 25-57 s among processes asking
// questions.)
TEST(CFairnessTest, TokenWorkGoesFirstAndIsNotWeighedAgainstQuestions) {
  SClockedTurns clocked;
  std::vector<SConn> conns;
  for (std::uint32_t uPid = 10; uPid < 30; ++uPid) conns.push_back({uPid, true, 300, false});
  Picks(clocked, conns, 100);
  conns.push_back({9, true, 30000, true});
  const std::vector<std::uint32_t> first = Picks(clocked, conns, 1);
  ASSERT_EQ(first, std::vector<std::uint32_t>{9});
  // Its next step comes at once: it is again the one process of its kind.
  EXPECT_EQ(Picks(clocked, conns, 1), std::vector<std::uint32_t>{9});
  // With the token-work thread busy, the questions go on.
  EXPECT_NE(Picks(clocked, conns, 1, true), std::vector<std::uint32_t>{9});
}

// While another process holds the device lock, the request that needs it
// waits and the best of those that do not is taken.
TEST(CFairnessTest, WithTheLockBusyTheRequestsThatNeedNoTokenGoOn) {
  SClockedTurns clocked;
  const std::vector<SConn> conns = {{1, true, 10, true}, {2, true, 10, false}, {3, true, 10, true}, {2, true, 10, true}};
  const auto views = Views(conns);
  const std::size_t kAny = clocked.turns.Pick(views, false);
  EXPECT_EQ(views[kAny].uPid, 1u);
  const std::size_t kTokenless = clocked.turns.Pick(views, true);
  EXPECT_EQ(kTokenless, 1u);
  EXPECT_EQ(Picks(clocked, {{1, true, 10, true}, {3, true, 10, true}}, 5, true), std::vector<std::uint32_t>{});
}

// A process that ends while its turn is out (with the core thread) is
// forgotten as it ends; the turn's charge that comes after finds it gone
// and brings it not back. (Each such process was noted again for ever: a
// thousand of them beside two live ones left 1,002 entries, lowering every
// newcomer's start and lengthening every pick.)
TEST(CFairnessTest, AProcessThatEndedDuringItsTurnIsNotNotedAgain) {
  SClockedTurns clocked;
  std::vector<SConn> conns = {{1, true, 10}, {2, true, 10}, {0, false, 10}};
  Picks(clocked, conns, 2);
  conns[0].bReady = conns[1].bReady = false;
  conns[2].bReady = true;
  for (std::uint32_t uPid = 100; uPid < 1100; ++uPid) {
    conns[2].uPid = uPid;
    const auto views = Views(conns);
    const std::size_t k = clocked.turns.Pick(views, false);
    ASSERT_EQ(k, 2u);
    clocked.turns.Forget(uPid, true);
    clocked.Serve(views, k, 10);
  }
  EXPECT_EQ(clocked.turns.ProcessCount(), 2u);
}

// A refusal on a connection the server keeps (token work that waited past
// the device lock's bound) is read whole by the client without a close,
// and the next reply's bytes behind it stay for the next call: for every
// operation, the reply's items as its list has them, none present. A
// header-only refusal is whole only once its connection closes.
TEST(CRefusalReplyTest, EveryOperationsRefusalReadsWholeWithoutAClose) {
  constexpr std::uint32_t kBusy = 0x8010000A;
  for (const wire::SOperation& op : wire::Operations()) {
    const std::uint32_t uOp = static_cast<std::uint32_t>(op.eOp);
    const CWipedBytes reply = RefusalReply(uOp, kBusy);
    ASSERT_GE(reply.size(), wire::kReplyHeaderBytes) << op.pszName;
    EXPECT_EQ(wire::LoadWord(reply.data()), wire::ReplyId(uOp)) << op.pszName;
    EXPECT_EQ(wire::LoadWord(reply.data() + 4), kBusy) << op.pszName;
    std::vector<std::uint8_t> stream(reply.begin(), reply.end());
    const std::size_t cbItems = stream.size() - wire::kReplyHeaderBytes;
    stream.insert(stream.end(), {0x51, 0, 0, 0});
    const wire::SParsed parsed =
        wire::ReadItems(std::span(stream).subspan(wire::kReplyHeaderBytes), op.reply, wire::EReadMode::Lenient);
    ASSERT_EQ(parsed.eResult, wire::EParse::Complete) << op.pszName;
    EXPECT_EQ(parsed.cbUsed, cbItems) << op.pszName;
    ASSERT_EQ(parsed.nItems, op.reply.size()) << op.pszName;
    for (std::size_t i = 0; i < parsed.nItems; ++i) {
      EXPECT_FALSE(parsed.items[i].bPresent) << op.pszName << " item " << i;
      if (op.reply[i] == 'D') {
        EXPECT_EQ(parsed.items[i].uValue, 0u) << op.pszName << " item " << i;
      }
    }
  }
}

// Slots as (process, may give way, answered at, a whole request waits) and
// each process's use; the claimants; which slot is set aside.
struct SSetAsideCase {
  const char* pszName;
  std::vector<std::tuple<std::uint32_t, bool, std::uint64_t, bool>> conns;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> uses;
  std::vector<std::uint32_t> claimants;
  std::uint32_t uClaimant;
  std::size_t kExpected;
};

TEST(CSlotClaimsTest, ASlotIsSetAsideForTheClaimantThatAsksLeast) {
  const SSetAsideCase cases[] = {
      {"nothing ready: the longest idle of the largest holder, though another's is idler",
       {{1, true, 5, false}, {2, true, 50, false}, {2, true, 40, false}, {2, true, 60, false}}, {}, {9}, 9, 2},
      {"a connection whose reply is going out stays",
       {{1, true, 5, false}, {2, false, 1, false}, {2, true, 40, false}, {2, false, 2, false}}, {}, {9}, 9, 2},
      {"nothing ready goes before a waiting request of a busier process",
       {{1, true, 5, true}, {2, true, 10, true}, {3, true, 20, false}}, {{1, 900}, {2, 900}, {9, 1}}, {9}, 9, 2},
      {"every slot has a request: the busiest process's, answered longest ago",
       {{1, true, 5, true}, {2, true, 20, true}, {2, true, 10, true}}, {{1, 100}, {2, 900}, {9, 1}}, {9}, 9, 2},
      {"every slot has a request: a holder of more slots before one busier on its one connection",
       {{1, true, 5, true}, {2, true, 20, true}, {2, true, 10, true}}, {{1, 500}, {2, 400}, {9, 1}}, {9}, 9, 2},
      {"a claimant never takes a slot from a process that asks less",
       {{1, true, 5, true}, {2, true, 20, true}}, {{1, 100}, {2, 200}, {9, 500}}, {9}, 9, kNoConnection},
      {"of the claimants, the one that asks least",
       {{1, true, 5, true}, {2, true, 20, true}}, {{1, 100}, {2, 900}, {7, 600}, {8, 50}}, {7, 8}, 8, 1},
      {"a claimant holding no slot before one that holds some, though it asks more",
       {{7, true, 5, false}, {2, true, 20, true}}, {{2, 900}, {7, 10}, {8, 600}}, {7, 8}, 8, 0},
      {"no connection of the claimant's own process is set aside",
       {{8, true, 5, false}, {2, true, 20, true}}, {{2, 900}, {8, 50}}, {8}, 8, 1},
      {"nobody may give way", {{1, false, 9, true}, {2, false, 1, false}}, {{1, 900}}, {9}, 9, kNoConnection},
  };
  for (const SSetAsideCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    std::vector<SConnectionView> views;
    for (const auto& [uPid, bMay, ullServed, bReady] : c.conns) {
      views.push_back({true, uPid, bReady, bMay, ullServed});
    }
    // A free slot between them counts for nobody.
    views.insert(views.begin() + 1, SConnectionView{});
    CProcessTurns turns;
    std::uint64_t ullNow = 0;
    // Every process noted at once, at no use, then charged its own.
    std::vector<SConnectionView> all;
    for (const auto& [uPid, ullUse] : c.uses) all.push_back({true, uPid, true, true, 0});
    if (!all.empty()) {
      ASSERT_NE(turns.Pick(all, false), kNoConnection);
    }
    for (std::size_t i = 0; i < c.uses.size(); ++i) turns.Served(i, c.uses[i].first, c.uses[i].second, ++ullNow, false);
    // Kinds not known: each process's use of both kinds together counts.
    std::vector<CSlotClaims::SClaim> claims;
    for (const std::uint32_t uPid : c.claimants) claims.push_back({uPid, std::nullopt});
    const CSlotClaims::SChoice choice = CSlotClaims().Choose(views, std::span(claims), turns);
    EXPECT_EQ(choice.uClaimant, c.uClaimant);
    const std::size_t kExpected = c.kExpected == kNoConnection ? kNoConnection : c.kExpected + (c.kExpected >= 1);
    EXPECT_EQ(choice.kSetAside, kExpected);
  }
}

// Claims whose kinds the listener told: a process is weighed by its use of
// the kind it claims. Slots as (process, may give way,
// answered at, a whole request waits, it needs the token); each process's
// use of token work and of questions; the claims.
struct SKindClaimCase {
  const char* pszName;
  std::vector<std::tuple<std::uint32_t, bool, std::uint64_t, bool, bool>> conns;
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> uses;
  std::vector<CSlotClaims::SClaim> claims;
  std::uint32_t uClaimant;
  std::size_t kExpected;
};

// The slots' views of conns, and each process's use served once in
// order into *pTurns.
void SlotsAndUses(const std::vector<std::tuple<std::uint32_t, bool, std::uint64_t, bool, bool>>& conns,
                  const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>>& uses,
                  std::vector<SConnectionView>* pViews, CProcessTurns* pTurns) {
  for (const auto& [uPid, bMay, ullServed, bReady, bToken] : conns) {
    SConnectionView view{true, uPid, bReady, bMay, ullServed};
    view.bNeedsToken = bToken;
    pViews->push_back(view);
  }
  std::vector<SConnectionView> all;
  for (const auto& use : uses) all.push_back({true, std::get<0>(use), true, true, 0});
  ASSERT_NE(pTurns->Pick(all, false), kNoConnection);
  std::uint64_t ullNow = 0;
  for (std::size_t i = 0; i < uses.size(); ++i) {
    const auto& [uPid, ullToken, ullQuestions] = uses[i];
    if (ullToken != 0) pTurns->Served(i, uPid, ullToken, ++ullNow, true);
    if (ullQuestions != 0) pTurns->Served(i, uPid, ullQuestions, ++ullNow, false);
  }
}

// Each process's use served once in order, then the choice among c's
// claims.
void ExpectChoice(const SKindClaimCase& c) {
  SCOPED_TRACE(c.pszName);
  std::vector<SConnectionView> views;
  CProcessTurns turns;
  ASSERT_NO_FATAL_FAILURE(SlotsAndUses(c.conns, c.uses, &views, &turns));
  const CSlotClaims::SChoice choice = CSlotClaims().Choose(views, std::span(c.claims), turns);
  EXPECT_EQ(choice.uClaimant, c.uClaimant);
  EXPECT_EQ(choice.kSetAside, c.kExpected);
}

TEST(CSlotClaimsTest, AClaimWeighsItsProcessByTheKindItClaims) {
  const SKindClaimCase cases[] = {
      {"a signer asking questions too goes before busier signers",
       {{2, true, 5, false, true}}, {{2, 0, 0}, {7, 10, 500}, {8, 100, 0}, {9, 120, 0}},
       {{8, true}, {7, true}, {9, true}}, 7, 0},
      {"a process's first call goes before a claim that came before it",
       {{2, true, 5, false, true}}, {{2, 0, 0}, {6, 400, 0}}, {{6, true}, {5, false}}, 5, 0},
      {"a signer among processes asking questions is at its kind's mean: an asker above its own leaves",
       {{2, true, 5, true, true}, {3, true, 6, true, false}}, {{2, 500, 0}, {3, 0, 150}, {4, 0, 50}, {5, 0, 100}},
       {{4, false}}, 4, 1},
      {"a claim of a process holding a slot waits behind one holding none",
       {{2, true, 5, false, true}, {7, true, 9, true, true}}, {{2, 0, 0}, {6, 10, 0}, {7, 300, 0}},
       {{7, true}, {6, true}}, 6, 0},
  };
  for (const SKindClaimCase& c : cases) ExpectChoice(c);
}

// Of processes holding as many slots, the one with the fewest whole
// requests waiting goes first: a busy process's use decays while it waits
// without a slot, so by use alone a process asking now and then waited
// behind every busy one. Claims as (process, needs the token, whole
// requests its process has waiting).
TEST(CSlotClaimsTest, TheProcessWithFewestRequestsWaitingClaimsFirst) {
  const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> uses{
      {2, 200, 0}, {5, 0, 50}, {6, 0, 20}, {7, 0, 500}, {8, 10, 0}, {9, 10, 0}};
  const SKindClaimCase cases[] = {
      {"a question on a process's one connection goes before busy processes' decayed claims",
       {{2, true, 5, false, true}}, uses, {{8, true, 2}, {9, true, 2}, {5, false, 1}}, 5, 0},
      {"as many waiting: the least share first",
       {{2, true, 5, false, true}}, uses, {{5, false, 1}, {8, true, 1}}, 8, 0},
      {"a process holding fewer slots still goes first",
       {{2, true, 5, false, true}, {5, true, 9, false, false}}, uses, {{5, false, 1}, {8, true, 2}}, 8,
       0},
      {"a first call still goes first", {{2, true, 5, false, true}}, uses, {{5, false, 1}, {4, false, 3}},
       4, 0},
  };
  for (const SKindClaimCase& c : cases) ExpectChoice(c);
}

// A slot was set aside since the last turn and every slot's request needs
// the token, whose work is held up (the device lock kept elsewhere, a
// dialog up): no turn comes for as long. A claim that needs no token, of a
// process holding no slot, goes then, once; any other waits for the turn.
// Slots as in SKindClaimCase; the claims; whether token work is held up;
// the slots set aside since the last turn; the claimant and the slot set
// aside.
struct SHeldUpCase {
  const char* pszName;
  std::vector<std::tuple<std::uint32_t, bool, std::uint64_t, bool, bool>> conns;
  std::vector<CSlotClaims::SClaim> claims;
  bool bTokenlessOnly;
  int nSetAside;
  std::uint32_t uClaimant;
  std::size_t kExpected;
};

TEST(CSlotClaimsTest, AQuestionsClaimTakesASlotWhileTokenWorkIsHeldUp) {
  const std::vector<std::tuple<std::uint32_t, bool, std::uint64_t, bool, bool>> busy{
      {1, true, 5, true, true}, {1, true, 6, true, true}, {2, true, 7, true, true}};
  auto withQuestionReady = busy;
  withQuestionReady.push_back({2, true, 8, true, false});
  const SHeldUpCase cases[] = {
      {"a question's claim takes a slot of the busiest", busy, {{9, false}}, true, 1, 9, 0},
      {"the pace holds while a turn may come", busy, {{9, false}}, false, 1, 9, kNoConnection},
      {"a claim that needs the token waits for the turn", busy, {{8, true}}, true, 1, 8, kNoConnection},
      {"the question's claim goes, not the token claim before it", busy, {{8, true}, {9, false}}, true, 1, 9, 0},
      {"a question ready in a slot is the turn that comes", withQuestionReady, {{9, false}}, true, 1, 9,
       kNoConnection},
      {"a question of a process holding a slot is served there", busy, {{2, false}}, true, 1, 2, kNoConnection},
      {"one such claim before a turn, not two", busy, {{9, false}}, true, 2, 9, kNoConnection},
      {"it takes no process's only slot", {{1, true, 5, true, true}, {2, true, 7, true, true}}, {{9, false}}, true, 1,
       9, kNoConnection},
  };
  const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> uses{
      {1, 900, 0}, {2, 800, 0}, {8, 300, 0}, {9, 10, 5}};
  for (const SHeldUpCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    std::vector<SConnectionView> views;
    CProcessTurns turns;
    ASSERT_NO_FATAL_FAILURE(SlotsAndUses(c.conns, uses, &views, &turns));
    CSlotClaims claims;
    for (int i = 0; i < c.nSetAside; ++i) claims.SetAside();
    const CSlotClaims::SChoice choice = claims.Choose(views, std::span(c.claims), turns, c.bTokenlessOnly);
    if (c.kExpected != kNoConnection) {
      EXPECT_EQ(choice.uClaimant, c.uClaimant);
    }
    EXPECT_EQ(choice.kSetAside, c.kExpected);
  }
}

// The server's slots and its connections without a slot, served turn by
// turn with the portable choices, as the worker and the listener make
// them: each round a free slot goes to a connection that claims one, else
// one slot is set aside for a claimant; then one turn is served. Busy
// processes have a request in again as soon as theirs is answered; an
// honest process calls now and then on its one connection, and new
// processes make one call each. Nobody is closed: every connection waits
// for a slot as long as it takes. A call fails when it waits more turns
// than the bound allows among the busy processes (its client would have
// given up). (The server once kept four connections a slot waiting and
// closed the rest: more one-connection processes asking than that, and
// every first call was the one closed, as often as it came again.)
struct SClientsCase {
  const char* pszName;
  int nBusy;              // one connection each, a costly turn
  int nCheap;             // processes of kCheapPerProcess connections, a cheap turn each
  int nIdle;              // one connection each, answered once, silent since
  int nAskers = 0;        // one connection each, a cheap question again as soon as answered
  int nSlots = 63;
  int nRounds = 900;
  // The honest process calls every so many rounds: among askers, no more
  // often than each of them is served (it asks no more than they do).
  int nHonestEvery = 25;
};
constexpr int kCheapPerProcess = 24;
// Turns' costs in microseconds: a 256-byte draw from the token, a question
// answered from the server's tables.
constexpr std::uint64_t kDrawTurn = 16000;
constexpr std::uint64_t kQuestion = 300;

struct SSimConnection {
  std::uint32_t uPid = 0;
  std::uint64_t ullCost = 1;
  bool bBusy = false;
  bool bReady = false;
  bool bOpen = true;
  int nSlot = -1;
  std::uint64_t ullServed = 0;
  std::uint64_t ullReadySince = 0;
  // New processes come before it asked: those after are sharers too.
  int nFirstCallsBefore = 0;
};

struct SSimResult {
  int nHonestCalls = 0;
  int nHonestFailed = 0;
  int nFirstCalls = 0;
  int nFirstFailed = 0;
  std::uint64_t ullLongestWait = 0;
  // Slots set aside for other processes while the honest call waited
  // whole without one.
  int nHonestClaimsLost = 0;
};

SSimResult Simulate(const SClientsCase& c, int nRounds) {
  const int nSlots = c.nSlots;
  std::vector<SSimConnection> conns;
  std::vector<int> slots(static_cast<std::size_t>(nSlots), -1);
  std::vector<int> waiting;  // connections without a slot, in the order they came
  CProcessTurns turns;
  CSlotClaims claims;
  std::uint64_t ullClock = 0;
  SSimResult result;
  const int nBusyProcesses = c.nBusy + c.nCheap + c.nAskers;
  // The bound in the turns' time: the turns ahead, each as long as the
  // longest; the busy processes and the new ones that come meanwhile are
  // the sharers.
  const std::uint64_t ullLongestTurn = c.nBusy != 0 ? kDrawTurn : kQuestion;
  const std::uint32_t uHonest = 50000;
  // Connections arrive without a slot, and take a free one if there is.
  auto readmit = [&](int i) {
    if (const auto it = std::find(slots.begin(), slots.end(), -1); it != slots.end()) {
      *it = i;
      conns[i].nSlot = static_cast<int>(it - slots.begin());
      return;
    }
    waiting.push_back(i);
  };
  auto arrive = [&](SSimConnection conn) {
    conns.push_back(conn);
    readmit(static_cast<int>(conns.size() - 1));
  };
  std::uint32_t uNextPid = 1;
  for (int i = 0; i < c.nBusy; ++i) arrive({uNextPid++, kDrawTurn, true, true});
  for (int i = 0; i < c.nCheap; ++i, ++uNextPid) {
    for (int j = 0; j < kCheapPerProcess; ++j) arrive({uNextPid, kQuestion, true, true});
  }
  for (int i = 0; i < c.nIdle; ++i) arrive({uNextPid++, kQuestion, false, false});
  for (int i = 0; i < c.nAskers; ++i) arrive({uNextPid++, kQuestion, true, true});
  arrive({uHonest, kQuestion, false, false});
  const int iHonest = static_cast<int>(conns.size() - 1);
  std::uint32_t uNewcomer = 60000;
  auto views = [&] {
    std::vector<SConnectionView> v(static_cast<std::size_t>(nSlots));
    for (int k = 0; k < nSlots; ++k) {
      if (slots[k] < 0) continue;
      const SSimConnection& conn = conns[slots[k]];
      v[k] = {true, conn.uPid, conn.bReady, true, conn.ullServed};
      v[k].bNeedsToken = conn.ullCost == kDrawTurn;
    }
    return v;
  };
  auto place = [&](std::size_t iWaiting, int k) {
    const int i = waiting[iWaiting];
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(iWaiting));
    slots[k] = i;
    conns[i].nSlot = k;
  };
  bool bCoreBusy = false;
  for (int nRound = 0; nRound < nRounds; ++nRound) {
    // Once every attacker is up, the honest process calls every 25 rounds
    // and a new process comes every 15.
    if (nRound >= 100 && nRound % c.nHonestEvery == 0 && !conns[iHonest].bReady) {
      conns[iHonest].bReady = true;
      conns[iHonest].ullReadySince = ullClock;
      conns[iHonest].nFirstCallsBefore = result.nFirstCalls;
      ++result.nHonestCalls;
    }
    if (nRound >= 100 && nRound % 15 == 7) {
      arrive({uNewcomer++, kQuestion, false, true, true, -1, 0, ullClock, result.nFirstCalls});
      ++result.nFirstCalls;
    }
    // Free slots go to connections that claim one first, then to the others.
    for (int k = 0; k < nSlots; ++k) {
      if (slots[k] >= 0 || waiting.empty()) continue;
      const auto it = std::find_if(waiting.begin(), waiting.end(), [&](int i) { return conns[i].bReady; });
      place(it != waiting.end() ? static_cast<std::size_t>(it - waiting.begin()) : 0, k);
    }
    // The listener's claims (CSlotClaims::ClaimsOf, as ServeParked makes
    // them): each process once for its request's kind, with how many whole
    // requests it has waiting.
    std::vector<CSlotClaims::SClaim> claiming;
    for (int i : waiting) {
      if (conns[i].bReady) claiming.push_back({conns[i].uPid, conns[i].ullCost == kDrawTurn});
    }
    const std::vector<CSlotClaims::SClaim> claimants = CSlotClaims::ClaimsOf(claiming);
    if (!claimants.empty()) {
      const CSlotClaims::SChoice choice = claims.Choose(views(), std::span(claimants), turns);
      const bool bHonestWaits = conns[iHonest].bReady && conns[iHonest].nSlot < 0 && conns[iHonest].bOpen;
      if (choice.kSetAside != kNoConnection && bHonestWaits && choice.uClaimant != uHonest) {
        ++result.nHonestClaimsLost;
      }
      if (choice.kSetAside != kNoConnection) {
        const int k = static_cast<int>(choice.kSetAside);
        conns[slots[k]].nSlot = -1;
        waiting.push_back(slots[k]);
        slots[k] = -1;
        claims.SetAside();
        const auto it = std::find_if(waiting.begin(), waiting.end(),
                                     [&](int i) { return conns[i].bReady && conns[i].uPid == choice.uClaimant; });
        place(static_cast<std::size_t>(it - waiting.begin()), k);
      }
    }
    const auto v = views();
    // A token turn goes to the token-work thread: the next turn picked
    // while it runs is a question's.
    const std::size_t k = turns.Pick(v, bCoreBusy);
    bCoreBusy = k != kNoConnection && v[k].bNeedsToken;
    if (k == kNoConnection) continue;
    SSimConnection& conn = conns[slots[k]];
    ullClock += conn.ullCost;
    turns.Served(k, conn.uPid, conn.ullCost, ullClock, v[k].bNeedsToken);
    claims.TurnServed();
    conn.ullServed = ullClock;
    if (conn.bBusy) continue;
    conn.bReady = false;
    // Its own turn counts as one of those it waits for.
    const std::uint64_t ullWaited = ullClock - conn.ullReadySince;
    result.ullLongestWait = std::max(result.ullLongestWait, ullWaited);
    const auto nSharers = static_cast<std::uint64_t>(nBusyProcesses + result.nFirstCalls - conn.nFirstCallsBefore);
    const bool bLate = ullWaited > TurnsAhead(nSharers) * ullLongestTurn;
    if (conn.uPid == uHonest) result.nHonestFailed += bLate;
    if (conn.uPid >= 60000) {
      result.nFirstFailed += bLate;
      // Done: the new process ends.
      conn.bOpen = false;
      slots[k] = -1;
    }
  }
  // Calls still waiting past the bound.
  for (const SSimConnection& conn : conns) {
    const auto nSharers = static_cast<std::uint64_t>(nBusyProcesses + result.nFirstCalls - conn.nFirstCallsBefore);
    const bool bFailed =
        conn.bOpen && conn.bReady && ullClock - conn.ullReadySince > TurnsAhead(nSharers) * ullLongestTurn;
    if (conn.uPid == uHonest) result.nHonestFailed += bFailed;
    if (conn.uPid >= 60000) result.nFirstFailed += bFailed;
  }
  return result;
}

TEST(CSlotClaimsTest, MoreConnectionsThanSlotsDropNoHonestCallAndHoldItWithinTheBound) {
  const SClientsCase cases[] = {
      {"100 busy processes", 100, 0, 0},
      {"14 processes of 24 cheap connections", 0, 14, 0},
      {"100 idle processes", 0, 0, 100},
      {"all of them at once", 100, 14, 100},
      // More one-connection processes asking than the slots and four
      // waiting a slot once held, an honest process among them asking no
      // more than each, at the scale of the server's test (340 on 63 slots
      // held too, but took 50 s under the sanitizers).
      {"40 processes asking on one connection each, 3 slots", 0, 0, 0, 40, 3, 2000, 50},
  };
  for (const SClientsCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const SSimResult r = Simulate(c, c.nRounds);
    EXPECT_GE(r.nHonestCalls, 15);
    EXPECT_GE(r.nFirstCalls, 50);
    EXPECT_EQ(r.nFirstFailed, 0);
    EXPECT_EQ(r.nHonestFailed, 0);
    // A process's first call may go ahead of the honest call, nothing else,
    // where it asks less than the others; among askers like it, it is one
    // of them.
    if (c.nAskers == 0) EXPECT_LE(r.nHonestClaimsLost, r.nHonestCalls);
    std::printf("[ figures ] %s: %d honest calls, %d first calls, longest wait %llu us of the turns,"
                " %d slots set aside for others while the honest call waited\n",
                c.pszName, r.nHonestCalls, r.nFirstCalls, static_cast<unsigned long long>(r.ullLongestWait),
                r.nHonestClaimsLost);
  }
}

// The bench's honest process among processes drawing random bytes, served
// as the worker, its core thread and the listener serve them: one token
// turn at a time with the core thread; meanwhile one request that needs no
// token, served once that turn has left the core lock; a slot set aside for
// a claim at most once a turn served. The honest process asks the
// provider's name (no token) every 100 ms on its one connection and signs
// (four token requests in a row) every second; each busy process keeps a
// 2 KB draw (eight turns) in on each of its two connections. Counted for
// each of the honest process's token requests: the turns served from the
// moment it was whole to its own, and of those, the ones before it had a
// slot.
struct SSignerCase {
  const char* pszName;
  int nBusy;
  std::uint64_t ullDrawTurn;  // a draw's turn of token work
  std::uint64_t ullQuestion;  // a question's turn on the worker
  std::uint64_t ullSignStep;  // a signature step's token work
  // One busy process also keeps questions in on eight connections more.
  bool bFlooder = false;
};
struct SSignerResult {
  int nRequests = 0;
  int nLate = 0;  // waited more turns than TurnsAhead(nBusy)
  std::uint64_t ullMostTurns = 0;
  std::uint64_t ullMostTurnsForSlot = 0;
  int nFlooderTokenTurns = 0;
  int nMostOtherTokenTurns = 0;
};

// The simulations' set-aside: slot k's connection goes to the end of the
// parked list (noting whether it left with its request whole), and the
// claimant's first ready parked connection takes the slot; its index.
template <class TConn, class FReady>
int MoveIntoSlot(std::vector<TConn>* pConns, std::vector<int>* pSlots, std::vector<int>* pParked, std::size_t k,
                 std::uint32_t uClaimant, CSlotClaims* pClaims, const FReady& ready) {
  std::vector<TConn>& conns = *pConns;
  const int iOut = (*pSlots)[k];
  conns[iOut].nSlot = -1;
  pParked->push_back(iOut);
  pClaims->SetAside();
  const auto it = std::find_if(pParked->begin(), pParked->end(),
                               [&](int i) { return ready(conns[i]) && conns[i].uPid == uClaimant; });
  const int iIn = *it;
  pParked->erase(it);
  (*pSlots)[k] = iIn;
  conns[iIn].nSlot = static_cast<int>(k);
  return iIn;
}

SSignerResult SimulateSigner(const SSignerCase& c, std::uint64_t ullSeconds) {
  constexpr std::uint64_t kMs = 1000;
  constexpr int kSlots = 63;
  constexpr int kDrawTurns = 8;
  // How soon a client has its next request in after an answer.
  constexpr std::uint64_t kBusyResend = 2 * kMs;
  constexpr std::uint64_t kHonestStep = 1 * kMs;
  enum class EKind { Tokenless, Token };
  struct SConn {
    std::uint32_t uPid = 0;
    bool bHonest = false;
    int nSlot = -1;
    // The next request: whole from ullWhole on (kNever: none coming).
    std::uint64_t ullWhole = 0;
    EKind eKind = EKind::Token;
    int nTurnsLeft = 0;
    bool bInTurns = false;
    bool bWithCore = false;
    std::uint64_t ullServed = 0;
    // The honest request's count of turns served since it was whole, and
    // of those before it had a slot.
    std::uint64_t nTurnsWaited = 0;
    std::uint64_t nTurnsForSlot = 0;
  };
  constexpr std::uint64_t kNone = ~0ull;
  std::vector<SConn> conns;
  std::vector<int> slots(kSlots, -1);
  std::vector<int> parked;
  CProcessTurns turns;
  CSlotClaims claims;
  std::uint64_t ullNow = 0;
  SSignerResult result;
  for (int p = 0; p < c.nBusy; ++p) {
    for (int i = 0; i < 2; ++i) {
      SConn conn;
      conn.uPid = static_cast<std::uint32_t>(100 + p);
      conn.nTurnsLeft = kDrawTurns;
      conns.push_back(conn);
    }
  }
  constexpr std::uint32_t kFlooder = 100;
  constexpr std::uint32_t iHonestPid = 7;
  std::map<std::uint32_t, int> tokenTurns;
  for (int i = 0; c.bFlooder && i < 8; ++i) {
    SConn conn;
    conn.uPid = kFlooder;
    conn.eKind = EKind::Tokenless;
    conn.nTurnsLeft = 1;
    conns.push_back(conn);
  }
  SConn honest;
  honest.uPid = iHonestPid;
  honest.bHonest = true;
  honest.eKind = EKind::Tokenless;
  honest.nTurnsLeft = 1;
  honest.ullWhole = kNone;
  conns.push_back(honest);
  const int iHonest = static_cast<int>(conns.size() - 1);
  // Each busy process had its context (a question) answered before its
  // draws began, as the bench's busy processes do, all alike before the
  // clock starts: the turns count it from then on, parked or not, and the
  // processes waiting for a slot weigh in the mean use. The honest
  // signer's steps then put it above that mean for a moment, and its one
  // connection leaves its slot with a step whole, as the server's did in
  // the bench (2 cores, 100 busy processes: once or more each step).
  // Counted only from their first draw served, the parked processes kept
  // the mean above the signer, and its connection never left its slot.
  for (int p = 0; p < c.nBusy; ++p) {
    SConnectionView context;
    context.bAssigned = true;
    context.uPid = static_cast<std::uint32_t>(100 + p);
    context.bReady = true;
    turns.Pick(std::span(&context, 1), false);
    turns.Served(0, context.uPid, c.ullQuestion, ullNow, false);
  }
  // Every connection came in the order made; those past the slots park.
  for (int i = 0; i < static_cast<int>(conns.size()); ++i) {
    if (i < kSlots) {
      slots[i] = i;
      conns[i].nSlot = i;
    } else {
      parked.push_back(i);
    }
  }
  // The honest process's calls: a name every 100 ms, a signature of four
  // steps once a second has passed since the last.
  int nStep = 0;  // 0: the name; 1-4: the signature's steps
  std::uint64_t ullNextSignature = 0;
  const std::uint64_t ullHonestFrom = 5000 * kMs;
  conns[iHonest].ullWhole = ullHonestFrom;
  ullNextSignature = ullHonestFrom + 1000 * kMs;
  auto ready = [&](const SConn& conn) { return !conn.bWithCore && (conn.bInTurns || conn.ullWhole <= ullNow); };
  auto views = [&] {
    std::vector<SConnectionView> v(kSlots);
    for (int k = 0; k < kSlots; ++k) {
      if (slots[k] < 0) continue;
      const SConn& conn = conns[slots[k]];
      v[k].bAssigned = true;
      v[k].uPid = conn.uPid;
      v[k].bReady = ready(conn);
      v[k].bNeedsToken = conn.eKind == EKind::Token;
      // A process's only connection stays a while after its answer. A draw
      // may leave between two of its turns, and takes its turns left with
      // it.
      v[k].bMayGiveWay = !conn.bWithCore && (v[k].bReady || !conn.bHonest || ullNow - conn.ullServed >= 500 * kMs);
      v[k].ullLastServed = conn.ullServed;
    }
    return v;
  };
  auto turnServed = [&](int iServed) {
    claims.TurnServed();
    SConn& h = conns[iHonest];
    if (iServed != iHonest && h.eKind == EKind::Token && h.ullWhole <= ullNow && !h.bWithCore) {
      ++h.nTurnsWaited;
      if (h.nSlot < 0) ++h.nTurnsForSlot;
    }
  };
  // A turn of connection i ends now: its request done or its next turn due.
  auto turnDone = [&](int i, std::uint64_t ullCost) {
    SConn& conn = conns[i];
    conn.bWithCore = false;
    turns.Served(static_cast<std::size_t>(conn.nSlot), conn.uPid, ullCost, ullNow, conn.eKind == EKind::Token);
    turnServed(i);
    if (--conn.nTurnsLeft > 0) {
      conn.bInTurns = true;
      return;
    }
    conn.bInTurns = false;
    conn.ullServed = ullNow;
    if (!conn.bHonest) {
      conn.nTurnsLeft = conn.eKind == EKind::Token ? kDrawTurns : 1;
      conn.ullWhole = ullNow + (conn.eKind == EKind::Token ? kBusyResend : 0);
      return;
    }
    conn.nTurnsLeft = 1;
    if (nStep == 0 && ullNow >= ullNextSignature) {
      nStep = 1;
    } else if (nStep > 0 && nStep < 4) {
      ++nStep;
    } else {
      if (nStep == 4) ullNextSignature = ullNow + 1000 * kMs;
      nStep = 0;
    }
    conn.eKind = nStep == 0 ? EKind::Tokenless : EKind::Token;
    conn.ullWhole = ullNow + (nStep == 0 ? 100 * kMs : kHonestStep);
  };
  auto costOf = [&](const SConn& conn) {
    if (conn.eKind == EKind::Tokenless) return c.ullQuestion;
    return conn.bHonest ? c.ullSignStep : c.ullDrawTurn;
  };
  int iJob = -1;
  std::uint64_t ullJobEnd = 0;
  while (ullNow < ullSeconds * 1000 * kMs) {
    // The listener's claims, made as ServeParked makes them
    // (CSlotClaims::ClaimsOf): each process once for each kind, in the order
    // its connections came to wait, with how many whole requests it has
    // waiting (two for a busy process whose connections are both parked).
    std::vector<CSlotClaims::SClaim> waiting;
    for (const int i : parked) {
      if (ready(conns[i])) {
        waiting.push_back({conns[i].uPid, conns[i].eKind == EKind::Token});
      }
    }
    const std::vector<CSlotClaims::SClaim> claimants = CSlotClaims::ClaimsOf(waiting);
    if (!claimants.empty()) {
      const CSlotClaims::SChoice choice = claims.Choose(views(), std::span(claimants), turns);
      if (choice.kSetAside != kNoConnection) {
        MoveIntoSlot(&conns, &slots, &parked, choice.kSetAside, choice.uClaimant, &claims, ready);
      }
    }
    if (iJob >= 0) {
      // A request that needs no token is served once the job leaves the
      // core lock; the job's turn is charged after it.
      ullNow = std::max(ullNow, ullJobEnd);
      const auto v = views();
      const std::size_t k = turns.Pick(v, true);
      if (k != kNoConnection) {
        ullNow += costOf(conns[slots[k]]);
        turnDone(slots[k], costOf(conns[slots[k]]));
      }
      const int i = std::exchange(iJob, -1);
      turnDone(i, costOf(conns[i]));
    } else {
      const auto v = views();
      const std::size_t k = turns.Pick(v, false);
      if (k == kNoConnection) {
        ullNow += kMs;
        continue;
      }
      SConn& conn = conns[slots[k]];
      if (conn.bHonest && conn.eKind == EKind::Token) {
        ++result.nRequests;
        result.nLate += conn.nTurnsWaited > TurnsAhead(static_cast<std::uint64_t>(c.nBusy));
        result.ullMostTurns = std::max(result.ullMostTurns, conn.nTurnsWaited);
        result.ullMostTurnsForSlot = std::max(result.ullMostTurnsForSlot, conn.nTurnsForSlot);
        conn.nTurnsWaited = 0;
        conn.nTurnsForSlot = 0;
      }
      if (conn.eKind == EKind::Token) {
        ++tokenTurns[conn.uPid];
        conn.bWithCore = true;
        iJob = slots[k];
        ullJobEnd = ullNow + costOf(conn);
      } else {
        ullNow += costOf(conn);
        turnDone(slots[k], costOf(conn));
      }
    }
  }
  // The token turns of each busy process: the flooder's against the most
  // of any other's.
  for (const auto& [uPid, n] : tokenTurns) {
    if (uPid == kFlooder) {
      result.nFlooderTokenTurns = n;
    } else if (uPid != iHonestPid) {
      result.nMostOtherTokenTurns = std::max(result.nMostOtherTokenTurns, n);
    }
  }
  return result;
}

TEST(CFairnessTest, AnHonestSignerAmongManyBusyProcessesWaitsNoMoreTurnsThanTheBound) {
  const SSignerCase cases[] = {
      {"60 busy processes", 60, 30000, 1000, 2000},
      {"100 busy processes", 100, 30000, 1000, 2000},
      {"100 busy processes, short draw turns", 100, 10000, 1000, 2000},
      {"100 busy processes, one of them flooding questions", 100, 30000, 1000, 2000, true},
      // Its steps take it above the mean and out of its slot while every
      // slot holds a draw part-way: a slot must come free between a draw's
      // turns (kept until the draw ended, a step waited 256 turns).
      {"100 busy processes, longer signature steps", 100, 30000, 1000, 8000},
  };
  for (const SSignerCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const SSignerResult r = SimulateSigner(c, 60);
    EXPECT_GE(r.nRequests, 40);
    EXPECT_EQ(r.nLate, 0);
    // Questions earn no token turn.
    EXPECT_LE(r.nFlooderTokenTurns, r.nMostOtherTokenTurns);
    std::printf("[ figures ] %s: %d honest token requests, %d late; most turns ahead %llu (bound %llu), %llu of them"
                " for a slot; the flooder's token turns %d, the most of another busy process %d\n",
                c.pszName, r.nRequests, r.nLate, static_cast<unsigned long long>(r.ullMostTurns),
                static_cast<unsigned long long>(TurnsAhead(static_cast<std::uint64_t>(c.nBusy))),
                static_cast<unsigned long long>(r.ullMostTurnsForSlot), r.nFlooderTokenTurns, r.nMostOtherTokenTurns);
  }
}

// A few slots, more busy processes of one connection each than slots, and
// an honest process calling on its one kept connection. Every busy
// connection that leaves its slot does so with a whole request (its
// client sends the next at once); the honest connection leaves its slot idle when its caller pauses past
// the while a just-answered connection stays. Its calls then claim a slot
// behind whatever busy claims keep coming. A call that waits a second of
// turns, several times its bound, has failed: past the bound a wait found
// no end (the client library gives up at 20 s).
struct SKeptPlacesCase {
  const char* pszName;
  int nSlots;
  int nBusy;
  std::uint64_t ullBusyTurn;  // a busy request's turn
  bool bBusyToken;            // the busy requests need the token
};
struct SKeptPlacesResult {
  int nCalls = 0;
  int nFailed = 0;
  int nLate = 0;  // waited more turns than TurnsAhead(nBusy)
  std::uint64_t ullMostTurns = 0;
};

SKeptPlacesResult SimulateKeptPlaces(const SKeptPlacesCase& c, int nCalls) {
  constexpr std::uint64_t kMs = 1000;
  constexpr std::uint64_t kCallLimit = 1000 * kMs;
  constexpr std::uint64_t kJustAnswered = 500 * kMs;
  constexpr std::uint64_t kBusyResend = 200;
  constexpr std::uint64_t kHonestTurn = 300;
  constexpr std::uint64_t kNever = ~0ull;
  struct SConn {
    std::uint32_t uPid = 0;
    bool bHonest = false;
    int nSlot = -1;
    std::uint64_t ullWhole = 0;  // its next request is whole from then on
    std::uint64_t ullServed = 0;
  };
  std::vector<SConn> conns;
  for (int p = 0; p < c.nBusy; ++p) conns.push_back({static_cast<std::uint32_t>(100 + p)});
  conns.push_back({7, true, -1, kNever});
  const int iHonest = static_cast<int>(conns.size() - 1);
  std::vector<int> slots(static_cast<std::size_t>(c.nSlots), -1);
  std::vector<int> parked;  // in the order they came
  for (int i = 0; i < static_cast<int>(conns.size()); ++i) {
    if (i < c.nSlots) {
      slots[i] = i;
      conns[i].nSlot = i;
    } else {
      parked.push_back(i);
    }
  }
  CProcessTurns turns;
  CSlotClaims claims;
  SKeptPlacesResult result;
  std::uint64_t ullNow = 0;
  bool bCoreBusy = false;
  // The honest calls start once the busy ones are up; every other pause
  // is longer than a just-answered connection stays in its slot (a loaded
  // machine's caller is late).
  conns[iHonest].ullWhole = 1000 * kMs;
  std::uint64_t nTurnsWaited = 0;
  auto ready = [&](const SConn& conn) { return conn.ullWhole <= ullNow; };
  auto nextCall = [&] {
    ++result.nCalls;
    nTurnsWaited = 0;
    conns[iHonest].ullWhole = result.nCalls >= nCalls ? kNever : ullNow + (result.nCalls % 2 ? 600 : 50) * kMs;
  };
  while (result.nCalls < nCalls) {
    SConn& honest = conns[iHonest];
    if (ready(honest) && ullNow - honest.ullWhole > kCallLimit) {
      ++result.nFailed;
      nextCall();
    }
    // The listener's claims, in the order the connections came.
    std::vector<CSlotClaims::SClaim> claimants;
    for (const int i : parked) {
      if (ready(conns[i])) claimants.push_back({conns[i].uPid, !conns[i].bHonest && c.bBusyToken, 1});
    }
    std::vector<SConnectionView> v(slots.size());
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const SConn& conn = conns[slots[k]];
      v[k] = {true, conn.uPid, ready(conn), ready(conn) || ullNow - conn.ullServed >= kJustAnswered, conn.ullServed};
      v[k].bNeedsToken = !conn.bHonest && c.bBusyToken;
    }
    if (!claimants.empty()) {
      const CSlotClaims::SChoice choice = claims.Choose(v, std::span(claimants), turns);
      if (choice.kSetAside != kNoConnection) {
        const std::size_t k = choice.kSetAside;
        const int iIn = MoveIntoSlot(&conns, &slots, &parked, k, choice.uClaimant, &claims, ready);
        v[k] = {true, conns[iIn].uPid, true, true, conns[iIn].ullServed};
        v[k].bNeedsToken = !conns[iIn].bHonest && c.bBusyToken;
      }
    }
    // A token turn goes to the token-work thread: the next turn picked
    // while it runs is a question's.
    const std::size_t k = turns.Pick(v, bCoreBusy);
    bCoreBusy = k != kNoConnection && v[k].bNeedsToken;
    if (k == kNoConnection) {
      ullNow += kMs;
      continue;
    }
    SConn& conn = conns[slots[k]];
    const std::uint64_t ullCost = conn.bHonest ? kHonestTurn : c.ullBusyTurn;
    ullNow += ullCost;
    turns.Served(k, conn.uPid, ullCost, ullNow, !conn.bHonest && c.bBusyToken);
    claims.TurnServed();
    conn.ullServed = ullNow;
    if (!conn.bHonest) {
      conn.ullWhole = ullNow + kBusyResend;
      if (ready(honest)) ++nTurnsWaited;
      continue;
    }
    result.nLate += nTurnsWaited > TurnsAhead(static_cast<std::uint64_t>(c.nBusy));
    result.ullMostTurns = std::max(result.ullMostTurns, nTurnsWaited);
    nextCall();
  }
  return result;
}

TEST(CFairnessTest, AnHonestCallerGetsASlotAmongBusyProcessesThatKeepTheirPlaces) {
  const SKeptPlacesCase cases[] = {
      {"3 slots, 6 busy processes asking questions", 3, 6, 300, false},
      {"3 slots, 6 busy processes drawing from the token", 3, 6, 16000, true},
      {"8 slots, 30 busy processes asking questions", 8, 30, 300, false},
  };
  for (const SKeptPlacesCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const SKeptPlacesResult r = SimulateKeptPlaces(c, 30);
    EXPECT_EQ(r.nFailed, 0);
    EXPECT_EQ(r.nLate, 0);
    std::printf("[ figures ] %s: %d honest calls, %d failed, %d late; most turns ahead %llu (bound %llu)\n", c.pszName,
                r.nCalls, r.nFailed, r.nLate, static_cast<unsigned long long>(r.ullMostTurns),
                static_cast<unsigned long long>(TurnsAhead(static_cast<std::uint64_t>(c.nBusy))));
  }
}

// A connection made before the process it names started is refused (an
// earlier holder of the id made it). The system's clock set back after the
// process started gives its later connections earlier times than its
// start: they are refused only when older by more than the clock went back
// (each was refused, until the clock came back past the process's start).
TEST(CAdmissionTest, AClockSetBackRefusesNoNewConnectionOfAProcess) {
  constexpr std::uint64_t kMinute = 600000000;  // in FILETIME units
  constexpr std::uint64_t kStart = 1000 * kMinute;
  SPeerProcess self;
  self.bKnown = true;
  self.uPid = 1;
  self.uSession = 1;
  self.userSid = {1, 2, 3};
  struct SCase {
    const char* pszName;
    std::uint64_t ullMade;
    std::uint64_t ullSetBack;
    EAdmission eExpected;
  };
  const SCase cases[] = {
      {"made a minute before the process started", kStart - kMinute, 0, EAdmission::OlderThanProcess},
      {"made a minute after the process started", kStart + kMinute, 0, EAdmission::Admitted},
      {"made after the clock went back an hour", kStart - 59 * kMinute, 60 * kMinute, EAdmission::Admitted},
      {"made before the process, by more than the clock went back", kStart - 61 * kMinute, 60 * kMinute,
       EAdmission::OlderThanProcess},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SPeerProcess peer = self;
    peer.uPid = 7;
    peer.ullStartTime = kStart;
    peer.ullConnectionMade = c.ullMade;
    peer.ullClockSetBack = c.ullSetBack;
    EXPECT_EQ(DecideAdmission(peer, self, 0, 24), c.eExpected);
  }
}

// The listener admits the connections it took in by process in turn, not
// in the order they came: a process that connects once, behind processes
// that keep many connections coming, waits at most one admission of each
// of them; they take turns, each connection of one in the order it came.
TEST(CAdmissionTest, ConnectionsAreAdmittedByProcessInTurn) {
  CAdmissionTurns turns;
  // Ten processes with four connections waiting each, then a newcomer.
  std::vector<std::uint32_t> pending;
  for (int round = 0; round < 4; ++round) {
    for (std::uint32_t uPid = 100; uPid < 110; ++uPid) pending.push_back(uPid);
  }
  // The first admissions: one of each busy process, in the order they came.
  std::vector<std::uint32_t> admitted;
  auto admitNext = [&] {
    const std::size_t k = turns.Pick(pending);
    EXPECT_NE(k, kNoConnection);
    if (k == kNoConnection) return 0u;
    const std::uint32_t uPid = pending[k];
    turns.Admitted(uPid);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
    // Each busy process connects again as soon as one of its connections
    // is taken.
    if (uPid != 7) pending.push_back(uPid);
    admitted.push_back(uPid);
    return uPid;
  };
  for (int i = 0; i < 3; ++i) admitNext();
  EXPECT_EQ(admitted, (std::vector<std::uint32_t>{100, 101, 102}));
  // The newcomer waits at most one admission of each other process, not
  // for the 37 connections that came before it.
  pending.push_back(7);
  int nBefore = 0;
  while (admitNext() != 7 && nBefore < 50) ++nBefore;
  EXPECT_LE(nBefore, 10);
  // Every busy process once in each ten admissions, whatever it keeps
  // waiting.
  admitted.clear();
  for (int i = 0; i < 30; ++i) admitNext();
  for (int window = 0; window < 3; ++window) {
    std::vector<std::uint32_t> ten(admitted.begin() + window * 10, admitted.begin() + window * 10 + 10);
    std::sort(ten.begin(), ten.end());
    EXPECT_EQ(std::adjacent_find(ten.begin(), ten.end()), ten.end()) << "a process admitted twice in a turn";
  }
  EXPECT_EQ(turns.Pick(std::vector<std::uint32_t>{}), kNoConnection);
}

SRequest Taken(const wire::CMessageWriter& writer) {
  SRequest request;
  EXPECT_TRUE(TakeWhole(writer, &request));
  return request;
}
SServed ServeWhole(CRequestDispatcher& dispatcher, const wire::CMessageWriter& writer, std::uint32_t uPid) {
  const SRequest request = Taken(writer);
  SRequestProgress progress;
  SServed served = dispatcher.Serve(request.uOp, request.parsed, uPid, &progress);
  EXPECT_TRUE(served.bDone);
  return served;
}

// A request served turn after turn until done (at most nMax turns); the
// turns it took. A turn that is not the last answers nothing yet.
SServed ServeTurns(CRequestDispatcher& dispatcher, const SRequest& request, SRequestProgress* pProgress,
                   std::size_t nMax, std::size_t* pnTurns) {
  SServed served;
  *pnTurns = 0;
  do {
    served = dispatcher.Serve(request.uOp, request.parsed, 1, pProgress);
    ++*pnTurns;
    if (!served.bDone) {
      EXPECT_TRUE(served.reply.empty());
    }
  } while (!served.bDone && *pnTurns < nMax);
  return served;
}
std::uint32_t ReplyWord(const SServed& served, std::size_t nAt) {
  return wire::LoadWord(served.reply.data() + nAt);
}
wire::CMessageWriter GetParam(std::uint32_t uProv, std::uint32_t dwParam) {
  wire::CMessageWriter writer(0x40);
  writer.Dword(uProv);
  writer.Dword(dwParam);
  writer.Mark(nullptr);
  writer.Dword(0);
  writer.Dword(0);
  return writer;
}
wire::CMessageWriter Random(std::uint32_t uProv, std::uint32_t cb) {
  wire::CMessageWriter writer(0x50);
  writer.Dword(uProv);
  writer.Dword(cb);
  return writer;
}
wire::CMessageWriter NewKey(std::uint32_t uProv) {
  wire::CMessageWriter writer(0x60);
  writer.Dword(uProv);
  writer.Dword(0x6610);  // CALG_AES_256
  writer.Dword(0);
  return writer;
}
wire::CMessageWriter CopyHash(std::uint32_t uProv, std::uint32_t uHash) {
  wire::CMessageWriter writer(0x100);
  writer.Dword(uProv);
  writer.Dword(uHash);
  writer.Dword(0);
  return writer;
}
wire::CMessageWriter DropHash(std::uint32_t uProv, std::uint32_t uHash) {
  wire::CMessageWriter writer(0x110);
  writer.Dword(uProv);
  writer.Dword(uHash);
  return writer;
}
// The id a reply that makes an object carries (after its 8-byte header,
// the item's type word and its length).
std::uint32_t NewId(const SServed& served) { return ReplyWord(served, 16); }

TEST(CRequestDispatcherTest, RequestsThatNeedNoTokenAreToldApart) {
  constexpr std::uint32_t kPid = 40;
  constexpr std::uint32_t kVerify = 0xF0000000;  // CRYPT_VERIFYCONTEXT
  CFakeCore core;
  CRequestDispatcher dispatcher(core);
  const std::uint32_t uBare = NewId(ServeWhole(dispatcher, Acquire(nullptr, kVerify), kPid));
  const std::uint32_t uNamed = NewId(ServeWhole(dispatcher, Acquire("c1", 0), kPid));
  const std::uint32_t uWithHash = NewId(ServeWhole(dispatcher, Acquire("", kVerify), kPid));
  ASSERT_NE(NewId(ServeWhole(dispatcher, NewHash(uWithHash), kPid)), 0u);
  const std::uint32_t uOthers = NewId(ServeWhole(dispatcher, Acquire(nullptr, kVerify), kPid + 1));
  // How each was entered: the acquisitions without a name needed no token.
  EXPECT_EQ(core.m_enteredWithToken, (std::vector<bool>{false, true, false, true, false}));
  struct SCase {
    const char* pszName;
    wire::CMessageWriter request;
    bool bNeedsToken;
  };
  const SCase cases[] = {
      {"a context without a name", Acquire(nullptr, kVerify), false},
      {"a context with an empty name", Acquire("", 0), false},
      {"a named container", Acquire("c1", kVerify), true},
      {"a new container without a name", Acquire(nullptr, 0x8), true},
      {"a container deleted without a name", Acquire(nullptr, 0x10), true},
      {"the provider's name, of a bare context", GetParam(uBare, 4), false},
      {"the provider's name, of a token's context", GetParam(uNamed, 4), false},
      {"the container's name", GetParam(uNamed, 6), false},
      {"the containers on the token", GetParam(uNamed, 2), true},
      {"the algorithms", GetParam(uBare, 1), true},
      {"the release of a bare context", Release(uBare), false},
      {"the release of a token's context", Release(uNamed), true},
      {"the release of a bare context that holds a hash", Release(uWithHash), true},
      {"the release of no context", Release(0), false},
      {"the release of another process's context", Release(uOthers), false},
      {"random bytes of a bare context", Random(uBare, 16), true},
      {"a hash", NewHash(uBare), true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const SRequest request = Taken(c.request);
    EXPECT_EQ(dispatcher.NeedsToken(request.uOp, request.parsed, kPid), c.bNeedsToken);
  }
}

struct SDrawCase {
  const char* pszName;
  std::uint32_t cbAsked;
  std::size_t nFailingDraw;
  std::vector<std::uint32_t> draws;
  std::uint32_t uStatus;
};

// A large draw holds the worker a turn at a time; the reply carries what
// every turn drew, in order, or zeros when a turn failed.
TEST(CRequestDispatcherTest, ALargeRandomDrawGoesATurnAtATime) {
  const SDrawCase cases[] = {
      {"the largest piece", wire::kMaxRandomRequestBytes, 0, std::vector<std::uint32_t>(8, kRandomTurnBytes), 0},
      {"a turn and a bit", kRandomTurnBytes + 44, 0, {kRandomTurnBytes, 44}, 0},
      {"less than a turn", 16, 0, {16}, 0},
      {"the third turn fails", wire::kMaxRandomRequestBytes, 3, std::vector<std::uint32_t>(3, kRandomTurnBytes),
       0x8010002F},
  };
  for (const SDrawCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CFakeCore core;
    core.m_nFailingDraw = c.nFailingDraw;
    CRequestDispatcher dispatcher(core);
    const std::uint32_t uProv = NewId(ServeWhole(dispatcher, Acquire(nullptr, 0), 1));
    const SRequest request = Taken(Random(uProv, c.cbAsked));
    SRequestProgress progress;
    std::size_t nTurns = 0;
    const SServed served = ServeTurns(dispatcher, request, &progress, 20, &nTurns);
    EXPECT_EQ(core.m_draws, c.draws);
    EXPECT_EQ(nTurns, c.draws.size());
    EXPECT_TRUE(progress.drawn.empty()) << "the bytes drawn were left with the connection";
    ASSERT_GE(served.reply.size(), 20u + c.cbAsked);
    EXPECT_EQ(ReplyWord(served, 4), c.uStatus);
    // The buffer item: its type word, its length, an address word, the
    // bytes.
    EXPECT_EQ(ReplyWord(served, 12), c.cbAsked);
    const std::uint8_t* pb = served.reply.data() + 20;
    for (std::uint32_t i = 0; i < c.cbAsked; ++i) {
      const auto byExpected = static_cast<std::uint8_t>(c.uStatus != 0 ? 0 : 1 + i / kRandomTurnBytes);
      ASSERT_EQ(pb[i], byExpected) << "byte " << i;
    }
  }
}

// A token whose draws come back slowly (every process waiting for a core)
// draws no more a turn than the last draw's pace fits in the turn budget:
// the bound the turns keep is stated in turns of that budget. Here a byte
// takes 400 us: the first turn, of kRandomTurnBytes, takes about 100 ms,
// and every one after it at most 125 bytes (a machine that makes the
// sleeps longer only makes the turns shorter). Every byte asked for still
// comes, in order.
TEST(CRequestDispatcherTest, ARandomDrawsTurnFitsTheTurnBudgetAtTheTokensPace) {
  constexpr std::uint32_t kMicrosPerByte = 400;
  CFakeCore core;
  core.m_uDrawMicrosPerByte = kMicrosPerByte;
  CRequestDispatcher dispatcher(core);
  const std::uint32_t uProv = NewId(ServeWhole(dispatcher, Acquire(nullptr, 0), 1));
  const SRequest request = Taken(Random(uProv, wire::kMaxRandomRequestBytes));
  SRequestProgress progress;
  std::size_t nTurns = 0;
  const SServed served = ServeTurns(dispatcher, request, &progress, 200, &nTurns);
  ASSERT_TRUE(served.bDone);
  ASSERT_GE(core.m_draws.size(), 2u);
  EXPECT_EQ(core.m_draws.front(), kRandomTurnBytes);
  std::uint32_t cbDrawn = 0;
  for (std::size_t i = 0; i < core.m_draws.size(); ++i) {
    cbDrawn += core.m_draws[i];
    if (i == 0 || i + 1 == core.m_draws.size()) continue;
    EXPECT_LE(core.m_draws[i] * kMicrosPerByte, kTurnBudgetMs * 1000u) << "turn " << i;
    EXPECT_EQ(core.m_draws[i] % kRandomCommandBytes, 0u) << "turn " << i;
  }
  EXPECT_EQ(cbDrawn, wire::kMaxRandomRequestBytes);
  EXPECT_EQ(nTurns, core.m_draws.size());
  ASSERT_GE(served.reply.size(), 20u + wire::kMaxRandomRequestBytes);
  EXPECT_EQ(ReplyWord(served, 4), 0u);
  // Each byte is its draw's number: the turns' bytes in the order drawn.
  const std::uint8_t* pb = served.reply.data() + 20;
  std::uint32_t i = 0;
  for (std::size_t d = 0; d < core.m_draws.size(); ++d) {
    for (std::uint32_t j = 0; j < core.m_draws[d]; ++j, ++i) ASSERT_EQ(pb[i], d + 1) << "byte " << i;
  }
}

// A process holds at most kMaxProcessObjects objects: one more is answered
// NTE_NO_MEMORY, without reaching the core or waiting for the token, and
// the connection stays; what makes no object still runs, a process that
// lets one go may have one again, and another process is not held to the
// first one's count.
TEST(CRequestDispatcherTest, AProcessGetsNoObjectPastItsCap) {
  constexpr std::uint32_t kPid = 7;
  constexpr std::uint32_t kVerify = 0xF0000000;  // CRYPT_VERIFYCONTEXT
  CFakeCore core;
  CRequestDispatcher dispatcher(core);
  const std::uint32_t uProv = NewId(ServeWhole(dispatcher, Acquire(nullptr, kVerify), kPid));
  const std::uint32_t uHash = NewId(ServeWhole(dispatcher, NewHash(uProv), kPid));
  ASSERT_NE(uHash, 0u);
  while (dispatcher.ProcessObjectCount(kPid) < kMaxProcessObjects) {
    ASSERT_NE(NewId(ServeWhole(dispatcher, Acquire(nullptr, kVerify), kPid)), 0u);
  }
  struct SCase {
    const char* pszName;
    wire::CMessageWriter request;
  };
  const SCase cases[] = {
      {"a context", Acquire(nullptr, kVerify)},
      {"a named container", Acquire("c1", 0)},
      {"a hash", NewHash(uProv)},
      {"a copy of a hash", CopyHash(uProv, uHash)},
      {"a key", NewKey(uProv)},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::size_t nEntered = core.m_enteredWithToken.size();
    const SRequest request = Taken(c.request);
    EXPECT_FALSE(dispatcher.NeedsToken(request.uOp, request.parsed, kPid));
    const SServed served = ServeWhole(dispatcher, c.request, kPid);
    EXPECT_EQ(ReplyWord(served, 4), kNoMemory);
    EXPECT_EQ(NewId(served), 0u);
    EXPECT_FALSE(served.bClose);
    EXPECT_EQ(core.m_enteredWithToken.size(), nEntered) << "the core was reached";
  }
  EXPECT_EQ(dispatcher.ProcessObjectCount(kPid), kMaxProcessObjects);
  EXPECT_EQ(ReplyWord(ServeWhole(dispatcher, Random(uProv, 16), kPid), 4), 0u);
  EXPECT_NE(NewId(ServeWhole(dispatcher, Acquire(nullptr, kVerify), kPid + 1)), 0u);
  EXPECT_EQ(ReplyWord(ServeWhole(dispatcher, DropHash(uProv, uHash), kPid), 4), 0u);
  EXPECT_NE(NewId(ServeWhole(dispatcher, NewHash(uProv), kPid)), 0u);
  EXPECT_EQ(NewId(ServeWhole(dispatcher, NewHash(uProv), kPid)), 0u);
}

// An ended process's objects go a slice at a time, each slice at most the
// objects asked for: each context's hashes, then its keys, then the
// context, each through the core once; the core's PIN state for it with
// the last slice; the other processes' objects stay.
TEST(CRequestDispatcherTest, AnEndedProcessIsReleasedInSlices) {
  constexpr std::uint32_t kEnded = 11;
  constexpr std::uint32_t kOther = 12;
  CFakeCore core;
  CRequestDispatcher dispatcher(core);
  for (int i = 0; i < 300; ++i) ASSERT_NE(NewId(ServeWhole(dispatcher, Acquire(nullptr, 0), kOther)), 0u);
  struct SContext {
    CoreHandle hProv;
    std::vector<CoreHandle> hashes;
    std::vector<CoreHandle> keys;
  };
  std::map<CoreHandle, SContext> contexts;
  for (int c = 0; c < 3; ++c) {
    const std::uint32_t uProv = NewId(ServeWhole(dispatcher, Acquire(nullptr, 0), kEnded));
    SContext& context = contexts[core.Last()];
    context.hProv = core.Last();
    for (int i = 0; i < c + 1; ++i) {
      ASSERT_NE(NewId(ServeWhole(dispatcher, NewHash(uProv), kEnded)), 0u);
      context.hashes.push_back(core.Last());
      ASSERT_NE(NewId(ServeWhole(dispatcher, NewKey(uProv), kEnded)), 0u);
      context.keys.push_back(core.Last());
    }
  }
  const std::size_t nHeld = dispatcher.ProcessObjectCount(kEnded);
  ASSERT_EQ(nHeld, 3u + 2 * (1 + 2 + 3));
  constexpr std::size_t kSlice = 4;
  std::size_t nSlices = 0;
  bool bDone = false;
  while (!bDone && nSlices < 100) {
    const std::size_t nGoneBefore = core.m_gone.size();
    bDone = dispatcher.ReleaseProcessObjects(kEnded, kSlice);
    ++nSlices;
    EXPECT_LE(core.m_gone.size() - nGoneBefore, kSlice);
    EXPECT_EQ(dispatcher.ProcessHasObjects(kEnded), !bDone);
  }
  EXPECT_EQ(nSlices, (nHeld + kSlice - 1) / kSlice);
  EXPECT_EQ(dispatcher.ProcessObjectCount(kOther), 300u);
  EXPECT_EQ(dispatcher.ObjectCount(), 300u);
  // Each context's own went before it, hashes before keys, each once.
  ASSERT_EQ(core.m_gone.size(), nHeld);
  std::map<CoreHandle, CoreHandle> contextOf;
  for (const auto& [hProv, context] : contexts) {
    for (const CoreHandle h : context.hashes) contextOf[h] = hProv;
    for (const CoreHandle h : context.keys) contextOf[h] = hProv;
  }
  std::map<CoreHandle, char> seen;
  auto was = [&](CoreHandle h) { return seen.contains(h) ? seen.at(h) : '-'; };
  for (const auto& [chKind, h] : core.m_gone) {
    SCOPED_TRACE(std::string(1, chKind) + " " + std::to_string(h));
    EXPECT_EQ(was(h), '-') << "gone twice";
    seen[h] = chKind;
    if (chKind == 'c') {
      ASSERT_TRUE(contexts.contains(h));
      for (const CoreHandle hChild : contexts[h].hashes) EXPECT_EQ(was(hChild), 'h');
      for (const CoreHandle hChild : contexts[h].keys) EXPECT_EQ(was(hChild), 'k');
      continue;
    }
    ASSERT_TRUE(contextOf.contains(h));
    EXPECT_EQ(was(contextOf[h]), '-') << "after its context";
    if (chKind == 'h') {
      for (const CoreHandle hKey : contexts[contextOf[h]].keys) EXPECT_EQ(was(hKey), '-') << "a key before a hash";
    }
  }
}


constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kBadFlags = 0x80090009;  // NTE_BAD_FLAGS
constexpr std::uint32_t kParamContainer = 6;     // PP_CONTAINER

// A core that keeps its objects as ours does: each at an address, which
// the next object of its kind takes once it is freed (an allocator's last
// freed first, a size class per kind); a context's keys and hashes freed
// with it, and a release with a flag refused after the context is gone; a
// handle it does not hold, or a key or hash of another context, refused
// as ERROR_INVALID_PARAMETER. A context answers its container's name.
class CAddressCore final : public CFakeCore {
 public:
  std::uint32_t AcquireContext(CoreHandle* ph, const char* pszName, std::uint32_t) override {
    return Make('c', 0, pszName != nullptr ? pszName : "", ph);
  }
  std::uint32_t ReleaseContext(CoreHandle h, std::uint32_t dwFlags) override {
    if (!Holds(h, 'c', 0)) return kInvalidParameter;
    for (auto it = m_live.begin(); it != m_live.end();) {
      it = it->second.hOwner == h ? Free(it) : std::next(it);
    }
    Free(m_live.find(h));
    return dwFlags != 0 ? kBadFlags : 0;
  }
  std::uint32_t GetProvParam(CoreHandle h, std::uint32_t dwParam, std::uint8_t* pb, std::uint32_t* pcb,
                             std::uint32_t) override {
    if (!Holds(h, 'c', 0) || dwParam != kParamContainer) return kInvalidParameter;
    const std::string& name = m_live.at(h).name;
    if (pb != nullptr) std::memcpy(pb, name.c_str(), std::min<std::size_t>(*pcb, name.size() + 1));
    *pcb = static_cast<std::uint32_t>(name.size() + 1);
    return 0;
  }
  std::uint32_t GenKey(CoreHandle hProv, std::uint32_t, std::uint32_t, CoreHandle* ph) override {
    return Holds(hProv, 'c', 0) ? Make('k', hProv, "", ph) : kInvalidParameter;
  }
  std::uint32_t CreateHash(CoreHandle hProv, std::uint32_t, CoreHandle hKey, std::uint32_t,
                           CoreHandle* ph) override {
    if (!Holds(hProv, 'c', 0) || (hKey != 0 && !Holds(hKey, 'k', hProv))) return kInvalidParameter;
    return Make('h', hProv, "", ph);
  }
  // Draws through a live context only, as the provider core does; the
  // contexts drawn through, turn by turn.
  std::uint32_t GenRandom(CoreHandle h, std::uint32_t cb, std::uint8_t* pb) override {
    if (!Holds(h, 'c', 0)) return kInvalidParameter;
    m_drawnThrough.push_back(h);
    return CFakeCore::GenRandom(h, cb, pb);
  }
  std::vector<CoreHandle> m_drawnThrough;
  std::uint32_t DestroyKey(CoreHandle hProv, CoreHandle h) override { return Destroy(hProv, h, 'k'); }
  std::uint32_t DestroyHash(CoreHandle hProv, CoreHandle h) override { return Destroy(hProv, h, 'h'); }
  std::uint32_t GetKeyParam(CoreHandle hProv, CoreHandle h, std::uint32_t, std::uint8_t*, std::uint32_t* pcb,
                            std::uint32_t) override {
    *pcb = 0;
    return Holds(h, 'k', hProv) ? 0 : kInvalidParameter;
  }
  std::uint32_t HashData(CoreHandle hProv, CoreHandle h, const std::uint8_t*, std::uint32_t,
                         std::uint32_t) override {
    return Holds(h, 'h', hProv) ? 0 : kInvalidParameter;
  }

  // The context goes, with its keys and hashes, without the server seeing
  // it.
  void LetGo(CoreHandle hProv) { ReleaseContext(hProv, 0); }
  bool Holds(CoreHandle h, char chKind, CoreHandle hOwner) const {
    const auto it = m_live.find(h);
    return it != m_live.end() && it->second.chKind == chKind && it->second.hOwner == hOwner;
  }
  std::size_t LiveCount() const { return m_live.size(); }
  CoreHandle Made() const { return m_hMade; }
  // What a destroy answers once the object is gone (0: success).
  std::uint32_t m_uDestroyAnswer = 0;

 private:
  struct SObject {
    char chKind;
    CoreHandle hOwner;
    std::string name;
  };
  std::uint32_t Make(char chKind, CoreHandle hOwner, std::string name, CoreHandle* ph) {
    std::vector<CoreHandle>& freed = m_freed[chKind];
    CoreHandle h = 0;
    if (freed.empty()) {
      h = m_hNext += 0x40;
    } else {
      h = freed.back();
      freed.pop_back();
    }
    m_live[h] = SObject{chKind, hOwner, std::move(name)};
    *ph = m_hMade = h;
    return 0;
  }
  std::map<CoreHandle, SObject>::iterator Free(std::map<CoreHandle, SObject>::iterator it) {
    m_freed[it->second.chKind].push_back(it->first);
    return m_live.erase(it);
  }
  std::uint32_t Destroy(CoreHandle hProv, CoreHandle h, char chKind) {
    if (!Holds(hProv, 'c', 0) || !Holds(h, chKind, hProv)) return kInvalidParameter;
    Free(m_live.find(h));
    return m_uDestroyAnswer;
  }
  std::map<CoreHandle, SObject> m_live;
  std::map<char, std::vector<CoreHandle>> m_freed;
  CoreHandle m_hNext = 0x10000;
  CoreHandle m_hMade = 0;
};

wire::CMessageWriter ReleaseWith(std::uint32_t uProv, std::uint32_t dwFlags) {
  wire::CMessageWriter writer(0x20);
  writer.Dword(uProv);
  writer.Dword(dwFlags);
  return writer;
}
wire::CMessageWriter ContainerName(std::uint32_t uProv) {
  wire::CMessageWriter writer(0x40);
  writer.Dword(uProv);
  writer.Dword(kParamContainer);
  writer.Mark(reinterpret_cast<const void*>(1));
  writer.Dword(64);
  writer.Dword(0);
  return writer;
}
wire::CMessageWriter DropKey(std::uint32_t uProv, std::uint32_t uKey) {
  wire::CMessageWriter writer(0xA0);
  writer.Dword(uProv);
  writer.Dword(uKey);
  return writer;
}
wire::CMessageWriter KeyParam(std::uint32_t uProv, std::uint32_t uKey) {
  wire::CMessageWriter writer(0xC0);
  writer.Dword(uProv);
  writer.Dword(uKey);
  writer.Dword(7);  // KP_KEYLEN
  writer.Mark(nullptr);
  writer.Dword(0);
  writer.Dword(0);
  return writer;
}
wire::CMessageWriter HashSome(std::uint32_t uProv, std::uint32_t uHash) {
  wire::CMessageWriter writer(0x140);
  writer.Dword(uProv);
  writer.Dword(uHash);
  writer.Buffer("data", 4);
  writer.Dword(0);
  return writer;
}
std::uint32_t Status(const SServed& served) { return ReplyWord(served, 4); }

// One process's context with a key and a hash, their ids and the
// addresses the core gave them.
struct SHeld {
  std::uint32_t uProv = 0, uKey = 0, uHash = 0;
  CoreHandle hProv = 0, hKey = 0, hHash = 0;
};
SHeld MakeHeld(CRequestDispatcher& dispatcher, CAddressCore& core, const char* pszName, std::uint32_t uPid) {
  SHeld held;
  held.uProv = NewId(ServeWhole(dispatcher, Acquire(pszName, 0), uPid));
  held.hProv = core.Made();
  held.uKey = NewId(ServeWhole(dispatcher, NewKey(held.uProv), uPid));
  held.hKey = core.Made();
  held.uHash = NewId(ServeWhole(dispatcher, NewHash(held.uProv), uPid));
  held.hHash = core.Made();
  return held;
}

struct SGoneCase {
  const char* pszName;
  // How process 1's context, key and hash go in the core.
  void (*pfnLetGo)(CRequestDispatcher&, CAddressCore&, const SHeld&);
};

// Process 1's context, key and hash go in the core; process 2 then gets a
// context ("lent-box"), a key and a hash at the very addresses. Nothing
// process 1 asks through its old ids reaches process 2's objects: each is
// refused as for a stale handle, makes nothing, and process 2's objects all
// stay (a plain release of the old id releases nothing of process 2's).
TEST(CRequestDispatcherTest, AnIdOfAGoneObjectReachesNoOtherProcesssObject) {
  constexpr std::uint32_t kA = 1;
  constexpr std::uint32_t kB = 2;
  const SGoneCase gone[] = {
      // The core lets the context go, then refuses the flag.
      {"released with a flag",
       [](CRequestDispatcher& d, CAddressCore&, const SHeld& a) {
         EXPECT_EQ(Status(ServeWhole(d, ReleaseWith(a.uProv, 1), kA)), kBadFlags);
       }},
      // However they went: the address handed out again tells.
      {"gone without the server seeing it", [](CRequestDispatcher&, CAddressCore& core, const SHeld& a) {
         core.LetGo(a.hProv);
       }},
  };
  for (const SGoneCase& g : gone) {
    SCOPED_TRACE(g.pszName);
    CAddressCore core;
    CRequestDispatcher dispatcher(core);
    const SHeld a = MakeHeld(dispatcher, core, "a-box", kA);
    g.pfnLetGo(dispatcher, core, a);
    const SHeld b = MakeHeld(dispatcher, core, "lent-box", kB);
    ASSERT_EQ(std::tie(b.hProv, b.hKey, b.hHash), std::tie(a.hProv, a.hKey, a.hHash)) << "addresses not reused";
    struct SAsk {
      const char* pszName;
      wire::CMessageWriter request;
    };
    const SAsk asks[] = {
        {"the container's name", ContainerName(a.uProv)},
        {"a new hash", NewHash(a.uProv)},
        {"a new key", NewKey(a.uProv)},
        {"hashing data", HashSome(a.uProv, a.uHash)},
        {"the key's length", KeyParam(a.uProv, a.uKey)},
        {"destroying the hash", DropHash(a.uProv, a.uHash)},
        {"destroying the key", DropKey(a.uProv, a.uKey)},
        {"a plain release", Release(a.uProv)},
    };
    for (const SAsk& ask : asks) {
      SCOPED_TRACE(ask.pszName);
      EXPECT_EQ(Status(ServeWhole(dispatcher, ask.request, kA)), kInvalidParameter);
    }
    EXPECT_TRUE(core.Holds(b.hProv, 'c', 0) && core.Holds(b.hKey, 'k', b.hProv) && core.Holds(b.hHash, 'h', b.hProv));
    EXPECT_EQ(core.LiveCount(), 3u) << "an object made through an old id";
    const SServed name = ServeWhole(dispatcher, ContainerName(b.uProv), kB);
    ASSERT_EQ(Status(name), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(name.reply.data() + 20), "lent-box");
    EXPECT_EQ(Status(ServeWhole(dispatcher, HashSome(b.uProv, b.uHash), kB)), 0u);
    EXPECT_EQ(Status(ServeWhole(dispatcher, KeyParam(b.uProv, b.uKey), kB)), 0u);
    EXPECT_EQ(dispatcher.ProcessObjectCount(kA), 0u);
    EXPECT_EQ(dispatcher.ProcessObjectCount(kB), 3u);
  }
}

// A key or hash handed to the core's destroy with its own context is gone
// whatever the core answers: the next one the process makes at its address
// is not reached through the old id, and the process's count drops. One of
// another context is not handed over, and stays.
TEST(CRequestDispatcherTest, AKeyOrHashHandedToItsDestroyIsGoneWhateverTheCoreAnswers) {
  constexpr std::uint32_t kPid = 5;
  constexpr std::uint32_t kBadKey = 0x80090003;  // NTE_BAD_KEY
  CAddressCore core;
  core.m_uDestroyAnswer = kBadKey;
  CRequestDispatcher dispatcher(core);
  const SHeld held = MakeHeld(dispatcher, core, "box", kPid);
  const std::uint32_t uOther = NewId(ServeWhole(dispatcher, Acquire("other", 0), kPid));
  EXPECT_EQ(Status(ServeWhole(dispatcher, DropKey(uOther, held.uKey), kPid)), kInvalidParameter);
  EXPECT_EQ(Status(ServeWhole(dispatcher, DropHash(uOther, held.uHash), kPid)), kInvalidParameter);
  EXPECT_EQ(dispatcher.ProcessObjectCount(kPid), 4u);
  EXPECT_EQ(Status(ServeWhole(dispatcher, DropKey(held.uProv, held.uKey), kPid)), kBadKey);
  EXPECT_EQ(Status(ServeWhole(dispatcher, DropHash(held.uProv, held.uHash), kPid)), kBadKey);
  EXPECT_EQ(dispatcher.ProcessObjectCount(kPid), 2u);
  const std::uint32_t uNewKey = NewId(ServeWhole(dispatcher, NewKey(held.uProv), kPid));
  ASSERT_EQ(core.Made(), held.hKey) << "address not reused";
  const std::uint32_t uNewHash = NewId(ServeWhole(dispatcher, NewHash(held.uProv), kPid));
  ASSERT_EQ(core.Made(), held.hHash) << "address not reused";
  EXPECT_EQ(Status(ServeWhole(dispatcher, KeyParam(held.uProv, held.uKey), kPid)), kInvalidParameter);
  EXPECT_EQ(Status(ServeWhole(dispatcher, HashSome(held.uProv, held.uHash), kPid)), kInvalidParameter);
  EXPECT_EQ(Status(ServeWhole(dispatcher, KeyParam(held.uProv, uNewKey), kPid)), 0u);
  EXPECT_EQ(Status(ServeWhole(dispatcher, HashSome(held.uProv, uNewHash), kPid)), 0u);
}

// A draw served in turns keeps its request and what it drew while its
// connection waits without a slot (the server carries them with the
// connection), and each turn names its context again by id, under the
// object table's lock. When the context goes between two turns and another
// process's context is made at its address, the draw's next turn reaches
// nothing: it is refused, and none of what it drew goes out.
TEST(CRequestDispatcherTest, ADrawWhoseContextWentBetweenTurnsReachesNoOtherContext) {
  constexpr std::uint32_t kA = 1;
  constexpr std::uint32_t kB = 2;
  CAddressCore core;
  CRequestDispatcher dispatcher(core);
  const std::uint32_t uProv = NewId(ServeWhole(dispatcher, Acquire("a-box", 0), kA));
  const CoreHandle hProv = core.Made();
  const SRequest request = Taken(Random(uProv, wire::kMaxRandomRequestBytes));
  SRequestProgress progress;
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(dispatcher.Serve(request.uOp, request.parsed, kA, &progress).bDone);
  ASSERT_EQ(Status(ServeWhole(dispatcher, Release(uProv), kA)), 0u);
  const std::uint32_t uOther = NewId(ServeWhole(dispatcher, Acquire("lent-box", 0), kB));
  ASSERT_EQ(core.Made(), hProv) << "address not reused";
  const SServed served = dispatcher.Serve(request.uOp, request.parsed, kA, &progress);
  ASSERT_TRUE(served.bDone);
  EXPECT_EQ(Status(served), kInvalidParameter);
  ASSERT_GE(served.reply.size(), 20u + wire::kMaxRandomRequestBytes);
  EXPECT_TRUE(std::all_of(served.reply.begin() + 20, served.reply.begin() + 20 + wire::kMaxRandomRequestBytes,
                          [](std::uint8_t b) { return b == 0; }))
      << "bytes drawn before the context went were sent";
  EXPECT_EQ(core.m_drawnThrough, std::vector<CoreHandle>(2, hProv)) << "a turn drew through another context";
  EXPECT_EQ(Status(ServeWhole(dispatcher, ContainerName(uOther), kB)), 0u);
}

}  // namespace
}  // namespace zimo::server
