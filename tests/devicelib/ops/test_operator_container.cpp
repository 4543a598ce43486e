// Containers through the operator: enumeration in two calls, create, open
// and delete, and the container cache that answers the key and certificate
// operations without a token command.
#include "OperatorBed.h"

#include <zimo/SoftCrypto.h>
#include <zimo/test/TraceCapture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zimo::test::BedIdentity;
using zimo::test::COperatorBed;
using zimo::test::kUserPin;

// Compared with the logged instruction to show that an uncached read costs exactly this one
// command.
constexpr BYTE kInsOpenContainer = 0x4A;

// An operator on the bed's context whose cache a test can shape; it does
// not own the context.
class CCacheOperator : public CDeviceOperator {
 public:
  using CDeviceOperator::CDeviceOperator;
  // Returned by reference, so a test can plant records that no token ever sent and check the
  // lookup rules apart from the token's numbering.
  std::vector<ZI_CONTAINER>& Cache() { return m_vtrContainerCache; }
};

// Everything but the name is zero. A short name gets its NUL from that zero fill; one of exactly
// the field's length fills the field and has no NUL, which is a legal record. Longer names are cut
// to the field.
ZI_CONTAINER NamedRecord(const std::string& strName) {
  ZI_CONTAINER record{};
  std::memcpy(record.Name, strName.data(), std::min<size_t>(strName.size(), sizeof(record.Name)));
  return record;
}

// Each test gets a fresh token with the user PIN verified, since creating and deleting containers
// is refused without it.
class OperatorContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_bed.Open(), ZI_ERR_OK);
    ASSERT_EQ(m_bed.VerifyUserPin(), ZI_ERR_OK);
  }

  CDeviceOperator* Op() { return m_bed.Op(); }

  void Create(const std::string& strName) { ASSERT_EQ(Op()->CreateContainer(strName.c_str()), ZI_ERR_OK) << strName; }

  // Does two jobs: a null buffer asks for the size of the listing, and the same call refills the
  // cache from the token. Several tests call it only for the second effect. The odd starting value
  // makes an output that was never written stand out.
  unsigned SizeQuery() {
    unsigned nSize = 12345;
    EXPECT_EQ(Op()->EnumContainer(nullptr, &nSize), ZI_ERR_OK);
    return nSize;
  }

  // With TRUE the answer may come from the cache alone, so ZI_ERR_INVALID_CONTAINER means "not
  // cached" even if the token has the container. This is how the tests look into the cache. The
  // caller's record is overwritten first, so nothing from an earlier read remains in it.
  HRESULT ReadFromMemory(const std::string& strName, ZI_CONTAINER* pRecord) {
    *pRecord = NamedRecord(strName);
    return Op()->ReadContainer(pRecord, TRUE);
  }

  COperatorBed m_bed;
};

TEST_F(OperatorContainer, EmptyTokenReportsSizeZeroAndEmptiesTheCache) {
  Create("old");
  // Three characters of "old", its NUL and the final NUL.
  ASSERT_EQ(SizeQuery(), 5u);
  // The token loses its container behind the operator's back.
  ASSERT_EQ(Op()->DeleteContainer("old"), ZI_ERR_OK);
  // Zero and not one: with no names, the final NUL is not counted either.
  EXPECT_EQ(SizeQuery(), 0u);
  ZI_CONTAINER record;
  EXPECT_EQ(ReadFromMemory("old", &record), ZI_ERR_INVALID_CONTAINER);
  // The listing of an empty cache writes nothing.
  char rgchGuard[4] = {'x', 'x', 'x', 'x'};
  // A value other than the expected 0, so the check below proves that the call set it.
  unsigned nSize = 7;
  EXPECT_EQ(Op()->EnumContainer(rgchGuard, &nSize), ZI_ERR_OK);
  EXPECT_EQ(nSize, 0u);
  EXPECT_EQ(rgchGuard[0], 'x');
}

TEST_F(OperatorContainer, ListingHoldsEachNameWithItsNulAndAFinalNul) {
  Create("a");
  Create("bc");
  const unsigned nSize = SizeQuery();
  ASSERT_EQ(nSize, 6u);
  // The four extra bytes are guards that reveal a write beyond the listing.
  std::vector<char> buffer(nSize + 4, '#');
  unsigned nListed = nSize;
  // Taking the log empties it, so what is taken next belongs to the listing alone.
  m_bed.TakeCommandLog();
  ASSERT_EQ(Op()->EnumContainer(buffer.data(), &nListed), ZI_ERR_OK);
  EXPECT_TRUE(m_bed.TakeCommandLog().empty()) << "the listing comes from the cache";
  EXPECT_EQ(nListed, 6u);
  const std::vector<char> expected = {'a', '\0', 'b', 'c', '\0', '\0', '#', '#', '#', '#'};
  EXPECT_EQ(buffer, expected);
}

TEST_F(OperatorContainer, ListingThatOutgrewTheSizeQueryIsRefused) {
  Create("a");
  const unsigned nSize = SizeQuery();
  // One character, its NUL and the final NUL.
  ASSERT_EQ(nSize, 3u);
  // A plain read caches a container the size query never counted.
  Create("bc");
  ZI_CONTAINER record{};
  std::memcpy(record.Name, "bc", 2);
  // FALSE allows a miss in the cache to go to the token, and the record found there is added. The
  // cache now holds two names while the caller's buffer was sized for one.
  ASSERT_EQ(Op()->ReadContainer(&record, FALSE), ZI_ERR_OK);
  std::vector<char> buffer(nSize + 4, '#');
  unsigned nListed = nSize;
  // The listing now needs 6 bytes and only 3 are offered. The call reports the size needed and
  // writes nothing at all, so a caller can allocate again and retry without having seen half a
  // list.
  EXPECT_EQ(Op()->EnumContainer(buffer.data(), &nListed), ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(nListed, 6u);
  EXPECT_EQ(buffer, std::vector<char>(nSize + 4, '#'));
}

TEST_F(OperatorContainer, FullLengthNameIsListedAndFoundWithoutNul) {
  const std::string strLong(ZI_CONTAINER_NAME_LEN, 'N');
  Create(strLong);
  // The name fills its field without a NUL, yet the listing adds one after it, and then the final
  // one.
  ASSERT_EQ(SizeQuery(), ZI_CONTAINER_NAME_LEN + 2);
  std::vector<char> buffer(ZI_CONTAINER_NAME_LEN + 2, '#');
  unsigned nListed = static_cast<unsigned>(buffer.size());
  ASSERT_EQ(Op()->EnumContainer(buffer.data(), &nListed), ZI_ERR_OK);
  EXPECT_EQ(std::string(buffer.data(), ZI_CONTAINER_NAME_LEN), strLong);
  EXPECT_EQ(buffer[ZI_CONTAINER_NAME_LEN], '\0');
  EXPECT_EQ(buffer[ZI_CONTAINER_NAME_LEN + 1], '\0');

  ZI_CONTAINER record;
  EXPECT_EQ(ReadFromMemory(strLong, &record), ZI_ERR_OK);
  EXPECT_EQ(record.ContainerHeader.ContainerNo, 1);
  // One byte more names no container, even though the cached name is its prefix.
  const std::string strLonger = strLong + "X";
  WORD wKeyID = 0;
  m_bed.TakeCommandLog();
  // Tried with and without leave to ask the token. Neither form may send a command: a name too
  // long for the field is refused outright, and is not cut down to match the cached one.
  EXPECT_EQ(Op()->GetContainerInfo(strLonger.c_str(), ZI_KEY_EXCHANGE, nullptr, &wKeyID, nullptr, TRUE),
            ZI_ERR_INVALID_CONTAINER);
  EXPECT_EQ(Op()->GetContainerInfo(strLonger.c_str(), ZI_KEY_EXCHANGE, nullptr, &wKeyID, nullptr, FALSE),
            ZI_ERR_INVALID_CONTAINER);
  EXPECT_TRUE(m_bed.TakeCommandLog().empty());
}

TEST_F(OperatorContainer, CachedReadCopiesTheHeaderOnlyAndSendsNothing) {
  Create("a");
  Create("bc");
  ASSERT_EQ(SizeQuery(), 6u);
  ZI_CONTAINER record = NamedRecord("bc");
  // Bytes after the caller's NUL stay as the caller left them.
  record.Name[3] = 'Z';
  // Filled with a value that no checked field should hold, so each match below shows that the
  // field was really copied from the cache.
  std::memset(&record.ContainerHeader, 0xEE, sizeof(record.ContainerHeader));
  m_bed.TakeCommandLog();
  // FALSE permits a token command, but a cache hit is answered first and none is sent.
  ASSERT_EQ(Op()->ReadContainer(&record, FALSE), ZI_ERR_OK);
  EXPECT_TRUE(m_bed.TakeCommandLog().empty());
  EXPECT_EQ(record.ContainerHeader.ContainerNo, 2);
  // The second container has base 0x20; its key ids are built on this value.
  EXPECT_EQ(record.ContainerHeader.KeyIdBase, 0x20);
  EXPECT_EQ(record.ContainerHeader.NameLen, 2);
  EXPECT_EQ(record.ContainerHeader.ExchKeyAlg, 0);
  EXPECT_EQ(record.Name[3], 'Z');
}

TEST_F(OperatorContainer, NewContainerIsNotCachedUntilReadOrQueried) {
  Create("first");
  ZI_CONTAINER record;
  EXPECT_EQ(ReadFromMemory("first", &record), ZI_ERR_INVALID_CONTAINER);

  // A plain read asks the token once and caches the record.
  record = NamedRecord("first");
  // Drops the command of the creation, so the count below covers the read alone.
  m_bed.TakeCommandLog();
  ASSERT_EQ(Op()->ReadContainer(&record, FALSE), ZI_ERR_OK);
  const auto log = m_bed.TakeCommandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].byIns, kInsOpenContainer);
  EXPECT_EQ(record.ContainerHeader.ContainerNo, 1);
  EXPECT_EQ(record.ContainerHeader.NameLen, 5);
  EXPECT_EQ(ReadFromMemory("first", &record), ZI_ERR_OK);
  // The read from memory just before this was served without the token.
  EXPECT_TRUE(m_bed.TakeCommandLog().empty());

  // A size query caches the next one.
  Create("second");
  EXPECT_EQ(ReadFromMemory("second", &record), ZI_ERR_INVALID_CONTAINER);
  SizeQuery();
  EXPECT_EQ(ReadFromMemory("second", &record), ZI_ERR_OK);
  EXPECT_EQ(record.ContainerHeader.ContainerNo, 2);

  // The token's own answer passes through and nothing is cached.
  record = NamedRecord("missing");
  // The low 16 bits carry the token's status word, 6A88, unchanged.
  EXPECT_EQ(Op()->ReadContainer(&record, FALSE), static_cast<HRESULT>(0x80006A88u));
  EXPECT_EQ(ReadFromMemory("missing", &record), ZI_ERR_INVALID_CONTAINER);
}

TEST_F(OperatorContainer, DeleteDropsTheCachedRecord) {
  Create("a");
  Create("bc");
  SizeQuery();
  ASSERT_EQ(Op()->DeleteContainer("a"), ZI_ERR_OK);
  ZI_CONTAINER record;
  EXPECT_EQ(ReadFromMemory("a", &record), ZI_ERR_INVALID_CONTAINER);
  EXPECT_EQ(ReadFromMemory("bc", &record), ZI_ERR_OK);
  // Exactly the size that is left: two characters, the NUL of the name and the final NUL.
  std::vector<char> buffer(4, '#');
  unsigned nListed = static_cast<unsigned>(buffer.size());
  ASSERT_EQ(Op()->EnumContainer(buffer.data(), &nListed), ZI_ERR_OK);
  EXPECT_EQ(nListed, 4u);
  EXPECT_EQ(buffer, (std::vector<char>{'b', 'c', '\0', '\0'}));

  // A container the cache never saw: deleted on the token, cache as it was.
  Create("new");
  // This container was never read or counted, so the delete finds no cached record to drop. That
  // must not turn into an error or disturb the others.
  ASSERT_EQ(Op()->DeleteContainer("new"), ZI_ERR_OK);
  EXPECT_EQ(ReadFromMemory("bc", &record), ZI_ERR_OK);
  // The token's refusal passes through.
  EXPECT_EQ(Op()->DeleteContainer("new"), static_cast<HRESULT>(0x80006A88u));
}

// A token honours the list's Le of 256: with six or more containers it
// sends the first five, which is what the listing shows; the others stay
// reachable by name, through the token.
TEST_F(OperatorContainer, SixAndMoreContainersListFiveAndTheRestAreFoundByName) {
  for (const char* pszName : {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"}) Create(pszName);
  // Six records take 300 bytes, so 50 each, and a reply of 256 bytes has room for five whole ones.
  // Five names of two characters with their NULs make 15 bytes, and the final NUL makes 16.
  ASSERT_EQ(SizeQuery(), 16u);
  std::vector<char> buffer(16, '#');
  unsigned nListed = static_cast<unsigned>(buffer.size());
  ASSERT_EQ(Op()->EnumContainer(buffer.data(), &nListed), ZI_ERR_OK);
  // The explicit length is needed because the text holds NULs: without it the expected string
  // would end after "c1".
  EXPECT_EQ(std::string(buffer.data(), nListed), std::string("c1\0c2\0c3\0c4\0c5\0\0", 16));
  ZI_CONTAINER record;
  EXPECT_EQ(ReadFromMemory("c6", &record), ZI_ERR_INVALID_CONTAINER);
  for (const char* pszName : {"c6", "c8"}) {
    record = NamedRecord(pszName);
    ASSERT_EQ(Op()->ReadContainer(&record, FALSE), ZI_ERR_OK) << pszName;
    // The token numbers containers in order of creation, so the digit in the name is the number to
    // expect.
    EXPECT_EQ(record.ContainerHeader.ContainerNo, pszName[1] - '0');
  }
  // Deleting one of the five lets the sixth into the list.
  ASSERT_EQ(Op()->DeleteContainer("c2"), ZI_ERR_OK);
  // The size is 16 as before, since c6 takes the place of c2, so it takes the lookup that follows
  // to show that the list has moved on.
  EXPECT_EQ(SizeQuery(), 16u);
  EXPECT_EQ(ReadFromMemory("c6", &record), ZI_ERR_OK);
}

// A token that ignores Le and sends all six records: the reply is refused
// rather than cut, and the cache stays as it was.
TEST_F(OperatorContainer, ReplyOfSixRecordsIsRefusedAndTheCacheKept) {
  for (const char* pszName : {"c1", "c2", "c3", "c4", "c5"}) Create(pszName);
  ASSERT_EQ(SizeQuery(), 16u);
  Create("c6");  // the token's list is now 300 bytes
  // Armed for a single 0x46 reply, after the creations and the first listing have passed normally.
  m_bed.Card().InjectFault({0x46, 1, zimo::sim::ESimFault::IgnoreLe, 0, 0});
  unsigned nSize = 99;
  EXPECT_TRUE(ZiFailed(Op()->EnumContainer(nullptr, &nSize)));
  // A failed query sets the size to zero, so a caller that overlooks the error does not go on with
  // a stale number.
  EXPECT_EQ(nSize, 0u);
  ZI_CONTAINER record;
  EXPECT_EQ(ReadFromMemory("c5", &record), ZI_ERR_OK);
  EXPECT_EQ(ReadFromMemory("c6", &record), ZI_ERR_INVALID_CONTAINER);
}

TEST_F(OperatorContainer, KeyIdFromTheRealRecord) {
  for (const char* pszName : {"one", "two", "three"}) Create(pszName);
  SizeQuery();
  // Preset to a value that is no expected answer. The 0 below shows that it was written and that
  // the container has no signature key yet.
  BYTE byAlgID = 0xAA;
  WORD wKeyID = 0;
  WORD wKeyID2 = 0;
  ASSERT_EQ(Op()->GetContainerInfo("three", ZI_KEY_SIGNATURE, &byAlgID, &wKeyID, &wKeyID2, TRUE), ZI_ERR_OK);
  // The high byte is the container number, 3; the low byte is the container's base, 0x30, plus 2
  // for the signature key.
  EXPECT_EQ(wKeyID, 0x0332);
  EXPECT_EQ(wKeyID2, 0x0332);
  EXPECT_EQ(byAlgID, 0);
}

TEST_F(OperatorContainer, KeyIdRuleAndAlgorithmFromTheCache) {
  // A second operator on the same context with a cache of its own, so the planted record does not
  // touch the bed's operator.
  CCacheOperator op(m_bed.Context());
  ZI_CONTAINER record = NamedRecord("shaped");
  record.ContainerHeader.ContainerNo = 3;
  // Not the base that a token gives its third container. If the operator worked the base out from
  // the number instead of reading this field, the ids below would differ.
  record.ContainerHeader.KeyIdBase = 0x10;
  record.ContainerHeader.ExchKeyAlg = ZI_ALG_RSA2048;
  record.ContainerHeader.SignKeyAlg = ZI_ALG_SM2;
  record.ContainerHeader.NameLen = 6;
  op.Cache().push_back(record);

  struct Case {
    BYTE byKeySpec;
    WORD wKeyID;
    BYTE byAlgID;
  };
  // The id is the number 3 in the high byte and 0x10 plus the key spec in the low byte: 0x0312 for
  // signature and 0x0311 for exchange. A key spec of 0 adds nothing, giving 0x0310, and reports
  // the exchange key's algorithm.
  for (const Case c : {Case{ZI_KEY_SIGNATURE, 0x0312, ZI_ALG_SM2}, Case{ZI_KEY_EXCHANGE, 0x0311, ZI_ALG_RSA2048},
                       Case{0, 0x0310, ZI_ALG_RSA2048}}) {
    BYTE byAlgID = 0;
    WORD wKeyID = 0;
    WORD wKeyID2 = 0;
    // The two calls leave out different outputs, which shows that each of them is optional and
    // that both id outputs follow the same rule.
    ASSERT_EQ(op.GetContainerInfo("shaped", c.byKeySpec, &byAlgID, nullptr, &wKeyID2, TRUE), ZI_ERR_OK);
    ASSERT_EQ(op.GetContainerInfo("shaped", c.byKeySpec, nullptr, &wKeyID, nullptr, TRUE), ZI_ERR_OK);
    EXPECT_EQ(wKeyID, c.wKeyID) << int(c.byKeySpec);
    EXPECT_EQ(wKeyID2, c.wKeyID) << int(c.byKeySpec);
    EXPECT_EQ(byAlgID, c.byAlgID) << int(c.byKeySpec);
  }
  // A prefix of a cached name names no container.
  EXPECT_EQ(op.GetContainerInfo("shape", ZI_KEY_SIGNATURE, nullptr, nullptr, nullptr, TRUE), ZI_ERR_INVALID_CONTAINER);
}

TEST_F(OperatorContainer, UpdatesChangeOnlyCachedRecords) {
  Create("a");
  SizeQuery();
  CDeviceOperator* pOp = Op();
  // The effect is read back from memory, so these checks see the cached record itself and not a
  // new answer from the token.
  EXPECT_EQ(pOp->UpdateContainerKeyType("a", ZI_KEY_SIGNATURE, ZI_ALG_SM2), ZI_ERR_OK);
  ZI_CONTAINER record;
  ASSERT_EQ(ReadFromMemory("a", &record), ZI_ERR_OK);
  EXPECT_EQ(record.ContainerHeader.AlgType, ZI_CTNR_TYPE_SM2);
  EXPECT_EQ(record.ContainerHeader.SignKeyAlg, ZI_ALG_SM2);
  EXPECT_EQ(record.ContainerHeader.ExchKeyAlg, 0);

  EXPECT_EQ(pOp->UpdateContainerKeyType("a", ZI_KEY_EXCHANGE, ZI_ALG_RSA1024), ZI_ERR_OK);
  EXPECT_EQ(pOp->UpdateContainerCertFlag("a", ZI_KEY_SIGNATURE), ZI_ERR_OK);
  ASSERT_EQ(ReadFromMemory("a", &record), ZI_ERR_OK);
  // The container's type follows the key set last, now RSA, while the SM2 signature key recorded
  // earlier keeps its own algorithm field.
  EXPECT_EQ(record.ContainerHeader.AlgType, ZI_CTNR_TYPE_RSA);
  EXPECT_EQ(record.ContainerHeader.ExchKeyAlg, ZI_ALG_RSA1024);
  EXPECT_EQ(record.ContainerHeader.SignKeyAlg, ZI_ALG_SM2);
  EXPECT_EQ(record.ContainerHeader.SignCertFlag, 1);
  EXPECT_EQ(record.ContainerHeader.ExchCertFlag, 0);
  EXPECT_EQ(pOp->UpdateContainerCertFlag("a", ZI_KEY_EXCHANGE), ZI_ERR_OK);
  ASSERT_EQ(ReadFromMemory("a", &record), ZI_ERR_OK);
  EXPECT_EQ(record.ContainerHeader.ExchCertFlag, 1);

  // Not cached: success, nothing added, no command.
  m_bed.TakeCommandLog();
  // Must exist before the two updates, so that their trace lines are collected.
  zimo::test::CTraceCapture capture;
  EXPECT_EQ(pOp->UpdateContainerKeyType("zz", ZI_KEY_EXCHANGE, ZI_ALG_SM2), ZI_ERR_OK);
  EXPECT_EQ(pOp->UpdateContainerCertFlag("zz", ZI_KEY_EXCHANGE), ZI_ERR_OK);
  EXPECT_TRUE(m_bed.TakeCommandLog().empty());
  EXPECT_EQ(ReadFromMemory("zz", &record), ZI_ERR_INVALID_CONTAINER);
  bool bNoted = false;
  for (const auto& r : capture.Records()) {
    for (size_t i = 0; i < r.args.size(); ++i) {
      // As the updates return success for an unknown name, the trace is the only place where the
      // miss can be noticed.
      if (r.Text(i).find(L"No found container named zz from memory.") != std::wstring::npos) bNoted = true;
    }
  }
  EXPECT_TRUE(bNoted);
}

TEST_F(OperatorContainer, LogResultIsTracedAndNeverChangesTheResult) {
  zimo::test::CTraceCapture capture;
  EXPECT_EQ(Op()->CreateContainer("logged"), ZI_ERR_OK);
  EXPECT_EQ(Op()->DeleteContainer("logged"), ZI_ERR_OK);
  // Counted over all arguments of all records, so the test does not depend on where in a record
  // the text appears. The create and the delete should add one line each.
  int nLogLines = 0;
  for (const auto& r : capture.Records()) {
    for (size_t i = 0; i < r.args.size(); ++i) {
      if (r.Text(i).find(L"RecordZimoLog [HRESULT:0x") != std::wstring::npos) ++nLogLines;
    }
  }
  EXPECT_EQ(nLogLines, 2);
}

// Kept out of the fixture, which would verify the PIN. The token's refusal has to arrive as its
// own code and not as a general failure.
TEST(OperatorContainerNoPin, TokenRefusalPassesThrough) {
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  EXPECT_EQ(bed.Op()->CreateContainer("x"), ZI_ERR_SECURITY_STATUS);
  EXPECT_EQ(bed.Op()->DeleteContainer("x"), ZI_ERR_SECURITY_STATUS);
}

TEST(OperatorContainerArgs, NullArgumentsAreRefused) {
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  CDeviceOperator* pOp = bed.Op();
  // Left unset on purpose: the only call that receives it is refused for its missing size, so the
  // buffer is not used.
  char szNames[8];
  // Clears what opening the token logged. The log has to be empty after all the calls below, which
  // shows that the null checks come before any command.
  bed.TakeCommandLog();
  EXPECT_EQ(pOp->EnumContainer(nullptr, nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(pOp->EnumContainer(szNames, nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(pOp->CreateContainer(nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(pOp->DeleteContainer(nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(pOp->ReadContainer(nullptr, FALSE), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(pOp->GetContainerInfo(nullptr, 1, nullptr, nullptr, nullptr, FALSE), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(pOp->UpdateContainerKeyType(nullptr, 1, ZI_ALG_SM2), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(pOp->UpdateContainerCertFlag(nullptr, 1), ZI_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(bed.TakeCommandLog().empty());
}

}  // namespace
