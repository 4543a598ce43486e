// The token's own data through the operator: label and serial number, the
// flash area in pages, card-OS data files, the token log ring, the slots this
// operator does not provide and the argument checks.
#include "OperatorBed.h"

#include <zimo/test/TraceCapture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

using zimo::sim::SSimCommandRecord;
using zimo::test::Bytes;
using zimo::test::COperatorBed;
using zimo::test::EOperatorModel;

constexpr BYTE kInsSetLabel = 0x02;
constexpr BYTE kInsSetSn = 0x03;
constexpr BYTE kInsWriteFlash = 0xE2;
constexpr BYTE kInsWriteFlashTovu = 0xE9;
constexpr BYTE kInsReadFlash = 0xE3;
constexpr BYTE kInsReadFlashTovu = 0xEA;
constexpr BYTE kInsCreateFile = 0x30;
constexpr BYTE kInsFileInfo = 0x36;
constexpr BYTE kInsReadFile = 0x38;
constexpr BYTE kInsWriteFile = 0x3A;

// Other refusals by the token come back as 0x80000000 with its status word in the low half, for
// example 0x6B00 as 0x80006B00. A missing file is expected as this code, also when the status
// 0xF102 is injected below.
const HRESULT kErrFileMissing = ZI_ERR_FILE_NO_EXISTS;

// Copies the matching records in the order they were sent. The result owns its records, so it
// stays valid when the log passed in is a temporary, as in WithIns(bed.TakeCommandLog(), ...).
std::vector<SSimCommandRecord> WithIns(const std::vector<SSimCommandRecord>& log, BYTE byIns) {
  std::vector<SSimCommandRecord> out;
  std::copy_if(log.begin(), log.end(), std::back_inserter(out), [&](const auto& r) { return r.byIns == byIns; });
  return out;
}

// One match in one argument is enough. Arguments shorter than a wide character are skipped before
// Text reads them as a string.
bool HasTraceContaining(const zimo::test::CTraceCapture& capture, const std::wstring& text) {
  for (const auto& r : capture.Records()) {
    for (size_t i = 0; i < r.args.size(); ++i) {
      if (r.args[i].size() >= sizeof(wchar_t) && r.Text(i).find(text) != std::wstring::npos) return true;
    }
  }
  return false;
}

// Since 7 is odd, i * 7 runs through all 256 byte values within a page, but it repeats from page
// to page. Adding i >> 8 makes neighbouring pages differ: with seed 3, byte 0 is 3, byte 1 is 10
// and byte 256 is 4 instead of 3. Pages swapped or sent twice therefore show up in a comparison.
Bytes Pattern(size_t n, BYTE bySeed) {
  Bytes rgb(n);
  for (size_t i = 0; i < n; ++i) rgb[i] = static_cast<BYTE>(bySeed + i * 7 + (i >> 8));
  return rgb;
}

// ---------------------------------------------------------------- unsupported and NULL

TEST(OperatorDataUnsupported, FourSlotsRefuseWithoutACommand) {
  COperatorBed bed(EOperatorModel::Plain);
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  const std::vector<std::pair<const char*, HRESULT (CDeviceOperator::*)()>> slots = {
      {"EraseMF", &CDeviceOperator::EraseMF},
      {"EraseCOS", &CDeviceOperator::EraseCOS},
      {"InitTokenFile", &CDeviceOperator::InitTokenFile},
      {"InitTokenApp", &CDeviceOperator::InitTokenApp},
  };
  for (const auto& [pszName, pfn] : slots) {
    SCOPED_TRACE(pszName);
    zimo::test::CTraceCapture capture;
    // Opening the token has sent commands of its own. They are drained here so that the log
    // checked after the call holds only what the slot sent.
    bed.TakeCommandLog();
    EXPECT_EQ((bed.Op()->*pfn)(), ZI_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(bed.TakeCommandLog().empty());
    EXPECT_TRUE(HasTraceContaining(capture, L"Unsupported function"));
  }
}

TEST(OperatorDataArguments, NullPointersRefusedWithoutACommand) {
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  CDeviceOperator* op = bed.Op();
  // The buffer and its length are valid partners for the NULL argument in each case, so the NULL
  // is the only ground for a refusal.
  BYTE rgb[1024] = {};
  unsigned n = sizeof(rgb);
  // The lambdas capture op, rgb and n by reference and run only in the loop below, while these
  // locals still exist. A new case has to pair its NULL with otherwise usable arguments.
  const std::vector<std::pair<const char*, std::function<HRESULT()>>> cases = {
      {"SetTokenLabel", [&] { return op->SetTokenLabel(nullptr, 4); }},
      {"GetTokenLabel", [&] { return op->GetTokenLabel(reinterpret_cast<char*>(rgb), nullptr); }},
      {"SetTokenSN", [&] { return op->SetTokenSN(nullptr, 4); }},
      {"GetTokenSN", [&] { return op->GetTokenSN(reinterpret_cast<char*>(rgb), nullptr); }},
      {"WriteFlash", [&] { return op->WriteFlash(0, nullptr, 16); }},
      {"ReadFlash", [&] { return op->ReadFlash(0, nullptr, 16); }},
      {"WriteCosFile", [&] { return op->WriteCosFile(0, 0x1001, nullptr, 4); }},
      {"ReadCosFile buffer", [&] { return op->ReadCosFile(0, 0x1001, nullptr, &n); }},
      {"ReadCosFile length", [&] { return op->ReadCosFile(0, 0x1001, rgb, nullptr); }},
      {"RecordZimoLog", [&] { return op->RecordZimoLog(nullptr); }},
      {"ExportZimoLog buffer", [&] { return op->ExportZimoLog(nullptr, &n); }},
      {"ExportZimoLog size", [&] { return op->ExportZimoLog(rgb, nullptr); }},
  };
  bed.TakeCommandLog();
  for (const auto& [pszName, fn] : cases) {
    SCOPED_TRACE(pszName);
    EXPECT_EQ(fn(), ZI_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(bed.TakeCommandLog().empty());
  }
}

// ---------------------------------------------------------------- label and serial number

TEST(OperatorDataLabel, LengthLimitAndZeroPaddedField) {
  // The lengths sit on both sides of the limit: 0 and 32 are accepted, 33 is not. The empty label
  // is a valid one and writes a field of 32 zeros.
  struct Case {
    std::string strLabel;
    HRESULT hr;
  };
  const Case cases[] = {
      {"", ZI_ERR_OK},
      {"Team key", ZI_ERR_OK},
      {std::string(32, 'L'), ZI_ERR_OK},
      {std::string(33, 'X'), ZI_ERR_INVALID_LENGTH},
  };
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strLabel.size());
    // auto makes a copy here, so the comparison after a refused call is against the bytes from
    // before it.
    const auto before = bed.Card().GetState().rgbLabel;
    bed.TakeCommandLog();
    ASSERT_EQ(bed.Op()->SetTokenLabel(c.strLabel.data(), static_cast<unsigned>(c.strLabel.size())), c.hr);
    const auto log = bed.TakeCommandLog();
    if (c.hr != ZI_ERR_OK) {
      EXPECT_TRUE(log.empty());
      EXPECT_EQ(bed.Card().GetState().rgbLabel, before);
      continue;
    }
    // One command carrying the whole 32-byte field, zeros after the label.
    const auto sent = WithIns(log, kInsSetLabel);
    ASSERT_EQ(sent.size(), 1u);
    // The expected field is built as the whole 32 bytes: "Team key" gives 8 characters and 24
    // zeros. The same bytes serve for the command sent and for the value read back, so a leftover
    // of a longer earlier label would fail both.
    Bytes expected(32, 0);
    std::copy(c.strLabel.begin(), c.strLabel.end(), expected.begin());
    EXPECT_EQ(sent[0].rgbData, expected);

    // Read back: the length query, then the field as the token keeps it.
    unsigned nLen = 0;
    ASSERT_EQ(bed.Op()->GetTokenLabel(nullptr, &nLen), ZI_ERR_OK);
    EXPECT_EQ(nLen, 32u);
    char szLabel[40] = {};
    // The length is capacity on the way in and value length on the way out. The token's field
    // counts in full, so 32 comes back even for the empty label.
    nLen = sizeof(szLabel);
    ASSERT_EQ(bed.Op()->GetTokenLabel(szLabel, &nLen), ZI_ERR_OK);
    EXPECT_EQ(Bytes(szLabel, szLabel + nLen), expected);
    EXPECT_EQ(szLabel[32], 0) << "nothing written past the value";
  }
  // A buffer one byte short is refused and told the length.
  char szShort[31] = {};
  unsigned nShort = sizeof(szShort);
  EXPECT_EQ(bed.Op()->GetTokenLabel(szShort, &nShort), ZI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(nShort, 32u);
}

TEST(OperatorDataSerial, LengthLimitQueryAndShortBuffer) {
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);

  // Over 16 bytes never reaches the token.
  bed.TakeCommandLog();
  const std::string strLong(17, '9');
  EXPECT_EQ(bed.Op()->SetTokenSN(strLong.data(), 17), ZI_ERR_INVALID_LENGTH);
  EXPECT_TRUE(bed.TakeCommandLog().empty());

  // These 14 characters travel as 14 bytes. Unlike the label, the serial number is not padded
  // before it is sent; the two zeros that fill the 16-byte field first appear when it is read
  // back.
  const std::string strSn = "ZK-2026-000042";
  ASSERT_EQ(bed.Op()->SetTokenSN(strSn.data(), static_cast<unsigned>(strSn.size())), ZI_ERR_OK);
  const auto sent = WithIns(bed.TakeCommandLog(), kInsSetSn);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rgbData, Bytes(strSn.begin(), strSn.end()));
  const std::string strFull(16, 'F');
  EXPECT_EQ(bed.Op()->SetTokenSN(strFull.data(), 16), ZI_ERR_OK);
  // The short number is set again after the one that fills the field. If the token kept old bytes,
  // the last two would read 'F' instead of zero in the checks below.
  ASSERT_EQ(bed.Op()->SetTokenSN(strSn.data(), static_cast<unsigned>(strSn.size())), ZI_ERR_OK);

  // The token answers its whole 16-byte field.
  Bytes expected(16, 0);
  std::copy(strSn.begin(), strSn.end(), expected.begin());
  struct Case {
    bool bBuffer;
    unsigned nCapacity;
    HRESULT hr;
  };
  const Case cases[] = {
      {false, 0, ZI_ERR_OK},                   // length query
      {true, 15, ZI_ERR_BUFFER_TOO_SMALL},     // one byte short
      {true, 0, ZI_ERR_BUFFER_TOO_SMALL},
      {true, 16, ZI_ERR_OK},
      {true, 32, ZI_ERR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nCapacity);
    char szSn[40];
    std::memset(szSn, 0xCC, sizeof(szSn));
    // Whatever the capacity, and also for the length query, the call must leave 16 here. A caller
    // refused with 15 learns from it how much to allocate.
    unsigned nLen = c.nCapacity;
    EXPECT_EQ(bed.Op()->GetTokenSN(c.bBuffer ? szSn : nullptr, &nLen), c.hr);
    EXPECT_EQ(nLen, 16u);
    if (c.bBuffer && c.hr == ZI_ERR_OK) {
      EXPECT_EQ(Bytes(szSn, szSn + 16), expected);
      EXPECT_EQ(static_cast<BYTE>(szSn[16]), 0xCC) << "no NUL added";
    } else if (c.bBuffer) {
      EXPECT_EQ(static_cast<BYTE>(szSn[0]), 0xCC) << "a refused buffer stays untouched";
    }
  }
}

// ---------------------------------------------------------------- card-OS files

TEST(OperatorDataCosFile, InformationTypesAndSizes) {
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  // Both numbers have two different bytes, so a swapped byte order cannot go unnoticed: the size
  // 0x0123 is 01 23 in the token's record and 23 01 as a little-endian number.
  ASSERT_EQ(bed.Op()->CreateCosFile(0x1234, 0x0123), ZI_ERR_OK);

  struct Case {
    BYTE byType;
    unsigned nBufSize;
    HRESULT hr;
    Bytes expected;
  };
  // The record starts with the file number as 12 34 and the size as 01 23, both high byte first.
  // Type 1 hands these 20 bytes over unchanged, while type 0 returns only the size and turns it
  // round.
  Bytes longInfo(20, 0);
  longInfo[0] = 0x12;
  longInfo[1] = 0x34;
  longInfo[2] = 0x01;
  longInfo[3] = 0x23;
  longInfo[4] = 0x01;
  const Case cases[] = {
      {0, 2, ZI_ERR_OK, {0x23, 0x01}},  // the size, reversed into a little-endian number
      {0, 64, ZI_ERR_OK, {0x23, 0x01}},
      {0, 1, ZI_ERR_BUFFER_TOO_SMALL, {}},
      {1, 20, ZI_ERR_OK, longInfo},     // the record in the token's order
      {1, 19, ZI_ERR_BUFFER_TOO_SMALL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.byType) << " size " << c.nBufSize);
    BYTE rgb[64];
    std::memset(rgb, 0xCC, sizeof(rgb));
    EXPECT_EQ(bed.Op()->GetCosFileInfo(0x1234, c.byType, c.nBufSize, rgb), c.hr);
    if (c.hr == ZI_ERR_OK) {
      EXPECT_EQ(Bytes(rgb, rgb + c.expected.size()), c.expected);
      // The byte right after the answer must keep its filler even when the caller offers more
      // room, as with 64 bytes for a 2-byte size. The refused cases check the first byte, so no
      // partial answer is allowed either.
      EXPECT_EQ(rgb[c.expected.size()], 0xCC);
    } else {
      EXPECT_EQ(rgb[0], 0xCC);
    }
  }
  // Without a buffer only the existence is asked.
  EXPECT_EQ(bed.Op()->GetCosFileInfo(0x1234, 0, 0, nullptr), ZI_ERR_OK);
  BYTE rgb[32] = {};
  EXPECT_EQ(bed.Op()->GetCosFileInfo(0x4321, 0, sizeof(rgb), rgb), kErrFileMissing);
  EXPECT_EQ(bed.Op()->GetCosFileInfo(0x4321, 1, 0, nullptr), kErrFileMissing);
}

TEST(OperatorDataCosFile, CreateWriteReadDelete) {
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  CDeviceOperator* op = bed.Op();
  // The write below covers bytes 50 to 649 of the 700, leaving a gap at both ends. The gaps keep
  // the 0xFF that a new file is filled with.
  ASSERT_EQ(op->CreateCosFile(0x2001, 700), ZI_ERR_OK);
  EXPECT_EQ(op->CreateCosFile(0x2001, 700), static_cast<HRESULT>(0x80006A89u)) << "exists";

  const Bytes data = Pattern(600, 3);
  ASSERT_EQ(op->WriteCosFile(50, 0x2001, data.data(), static_cast<unsigned>(data.size())), ZI_ERR_OK);
  Bytes back(700, 0);
  unsigned nLen = 700;
  ASSERT_EQ(op->ReadCosFile(0, 0x2001, back.data(), &nLen), ZI_ERR_OK);
  EXPECT_EQ(nLen, 700u);
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 50, [](BYTE b) { return b == 0xFF; }));
  EXPECT_EQ(Bytes(back.begin() + 50, back.begin() + 650), data);
  // Comparing with the card's own copy ties the read to the stored file, including the last 50
  // bytes that the two checks above leave out.
  EXPECT_EQ(bed.Card().GetState().files.at(0x2001), back);

  // Reading past the end reports what came before the failing piece.
  nLen = 300;
  EXPECT_EQ(op->ReadCosFile(500, 0x2001, back.data(), &nLen), static_cast<HRESULT>(0x80006B00u));
  EXPECT_EQ(nLen, 200u);

  ASSERT_EQ(op->DeleteCosFile(0x2001), ZI_ERR_OK);
  EXPECT_EQ(op->DeleteCosFile(0x2001), kErrFileMissing);
  // The failed read above has changed nLen, so it is set again before its next use as a capacity.
  nLen = 16;
  EXPECT_EQ(op->ReadCosFile(0, 0x2001, back.data(), &nLen), kErrFileMissing);
}

// ---------------------------------------------------------------- flash

struct FlashModel {
  EOperatorModel eModel;
  BYTE byWriteIns;
  BYTE byReadIns;
  unsigned nReadPage;
};

const FlashModel kFlashModels[] = {
    {EOperatorModel::Plain, kInsWriteFlash, kInsReadFlash, 256},
    {EOperatorModel::Tovu, kInsWriteFlashTovu, kInsReadFlashTovu, 2048},
};

TEST(OperatorDataFlash, ShortLastPageIsFilledWithErasedBytes) {
  for (const FlashModel& m : kFlashModels) {
    SCOPED_TRACE(m.nReadPage);
    COperatorBed bed(m.eModel);
    ASSERT_EQ(bed.Open(), ZI_ERR_OK);
    // 300 bytes make one full page of 256 and a rest of 44, the smallest number of commands that
    // shows both the address step and the filling.
    const Bytes data = Pattern(300, 11);
    bed.TakeCommandLog();
    ASSERT_EQ(bed.Op()->WriteFlash(0x1200, data.data(), 300), ZI_ERR_OK);
    const auto log = bed.TakeCommandLog();
    ASSERT_EQ(log.size(), 2u);
    const DWORD rgdwAddress[] = {0x1200, 0x1300};
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(log[i].byIns, m.byWriteIns);
      ASSERT_EQ(log[i].rgbData.size(), 4u + 256u);
      // The page address leads the command data, high byte first, so 0x1300 is sent as 00 00 13
      // 00. The first byte is widened before the shift because shifting it by 24 as an int could
      // reach the sign bit.
      const DWORD dwAddress = static_cast<DWORD>(log[i].rgbData[0]) << 24 | log[i].rgbData[1] << 16 |
                              log[i].rgbData[2] << 8 | log[i].rgbData[3];
      EXPECT_EQ(dwAddress, rgdwAddress[i]);
    }
    EXPECT_EQ(Bytes(log[0].rgbData.begin() + 4, log[0].rgbData.end()), Bytes(data.begin(), data.begin() + 256));
    Bytes second(data.begin() + 256, data.end());  // 44 data bytes
    second.resize(256, 0xFF);                      // and 212 erased ones
    EXPECT_EQ(Bytes(log[1].rgbData.begin() + 4, log[1].rgbData.end()), second);

    // Nothing to write sends nothing.
    EXPECT_EQ(bed.Op()->WriteFlash(0, data.data(), 0), ZI_ERR_OK);
    // A real pointer is needed even for a length of zero, because a NULL buffer is refused on its
    // own account. The empty log afterwards covers both the write and the read.
    BYTE by = 0;
    EXPECT_EQ(bed.Op()->ReadFlash(0, &by, 0), ZI_ERR_OK);
    EXPECT_TRUE(bed.TakeCommandLog().empty());
  }
}

TEST(OperatorDataFlash, ByteOffsetsRoundTripOnBothModels) {
  struct Case {
    unsigned nOffset;
    unsigned nLen;
  };
  const Case cases[] = {
      {0, 256}, {0, 300}, {0x100, 2048 + 300}, {0x4000, 5000}, {0x1FF000, 4096},  // the last 4 KiB
  };
  for (const FlashModel& m : kFlashModels) {
    COperatorBed bed(m.eModel);
    ASSERT_EQ(bed.Open(), ZI_ERR_OK);
    // The cases share one card and are not separated by an erase. The second overwrites the first
    // at offset 0 and the third overlaps the second, so a write must replace what is there.
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "page " << m.nReadPage << " offset " << c.nOffset << " len " << c.nLen);
      // The seed keeps the two cases at offset 0 apart: a length of 256 gives seed 0 and 300 gives
      // 44. Data left from the first case cannot pass for the second.
      const Bytes data = Pattern(c.nLen, static_cast<BYTE>(c.nOffset + c.nLen));
      ASSERT_EQ(bed.Op()->WriteFlash(c.nOffset, data.data(), c.nLen), ZI_ERR_OK);
      // The offset is the token's byte address.
      const Bytes& flash = bed.Card().GetState().rgbFlash;
      // This has to stop the test on failure, since the iterators built next would otherwise run
      // past the end of the vector.
      ASSERT_GE(flash.size(), size_t{c.nOffset} + c.nLen);
      EXPECT_EQ(Bytes(flash.begin() + c.nOffset, flash.begin() + c.nOffset + c.nLen), data);

      bed.TakeCommandLog();
      Bytes back(c.nLen + 8, 0xCC);
      ASSERT_EQ(bed.Op()->ReadFlash(c.nOffset, back.data(), c.nLen), ZI_ERR_OK);
      EXPECT_EQ(Bytes(back.begin(), back.begin() + c.nLen), data);
      EXPECT_TRUE(std::all_of(back.begin() + c.nLen, back.end(), [](BYTE b) { return b == 0xCC; }))
          << "nothing written past the caller's length";
      const auto reads = WithIns(bed.TakeCommandLog(), m.byReadIns);
      // The number of reads is the length divided by the read page, rounded up. For 5000 bytes
      // that is 20 commands with pages of 256 and 3 with pages of 2048.
      EXPECT_EQ(reads.size(), (c.nLen + m.nReadPage - 1) / m.nReadPage);
    }
    // A read that would leave the flash fails with the token's answer.
    Bytes back(512);
    // The flash ends at 0x200000, so this address is the first one outside it. The host lets it
    // through and the refusal is the token's, unlike the wrapping ranges below: 0xFFFFFF00 + 512
    // would come out as 0x100 in 32 bits.
    EXPECT_EQ(bed.Op()->ReadFlash(0x200000, back.data(), 16), static_cast<HRESULT>(0x80006B00u));
    // An address range that wraps around 4 GiB is refused before any command.
    bed.TakeCommandLog();
    EXPECT_EQ(bed.Op()->WriteFlash(0xFFFFFF00u, back.data(), 512), ZI_ERR_INVALID_LENGTH);
    EXPECT_EQ(bed.Op()->ReadFlash(0xFFFFFF00u, back.data(), 512), ZI_ERR_INVALID_LENGTH);
    EXPECT_TRUE(bed.TakeCommandLog().empty());
  }
}

TEST(OperatorDataFlash, EraseAndFailingPage) {
  COperatorBed bed(EOperatorModel::Plain);
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  const Bytes data = Pattern(600, 5);
  ASSERT_EQ(bed.Op()->WriteFlash(0, data.data(), 600), ZI_ERR_OK);
  ASSERT_EQ(bed.Op()->EraseFlash(), ZI_ERR_OK);
  // The buffer starts as zeros so that the 0xFF bytes can only have come from the read.
  Bytes back(600, 0);
  ASSERT_EQ(bed.Op()->ReadFlash(0, back.data(), 600), ZI_ERR_OK);
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](BYTE b) { return b == 0xFF; }));

  // The second page would leave the flash: the write ends there with the
  // token's answer, the first page written.
  bed.TakeCommandLog();
  // The three pages would start at 0x1FFF00, 0x200000 and 0x200100. The first fits, the second is
  // refused and the third must not be sent, hence two write commands.
  EXPECT_EQ(bed.Op()->WriteFlash(0x200000 - 256, data.data(), 600), static_cast<HRESULT>(0x80006B00u));
  EXPECT_EQ(WithIns(bed.TakeCommandLog(), kInsWriteFlash).size(), 2u);
  const Bytes& flash = bed.Card().GetState().rgbFlash;
  EXPECT_EQ(Bytes(flash.end() - 256, flash.end()), Bytes(data.begin(), data.begin() + 256));

  // A page the token refuses ends the write at once.
  bed.Card().InjectFault({.wIns = kInsWriteFlash, .nCount = 1, .eKind = zimo::sim::ESimFault::Status, .wSw = 0x6581});
  EXPECT_EQ(bed.Op()->WriteFlash(0x1000, data.data(), 600), static_cast<HRESULT>(0x80006581u));
  EXPECT_EQ(WithIns(bed.TakeCommandLog(), kInsWriteFlash).size(), 1u);
}

// ---------------------------------------------------------------- token log

struct LogEntry {
  unsigned nSlot;
  BYTE bySeq;
};

// A log image: every byte 0xFF, the listed sequence numbers set.
Bytes LogImage(const std::vector<LogEntry>& entries) {
  Bytes rgb(ZI_LOG_FILE_SIZE, 0xFF);
  for (const LogEntry& e : entries) {
    rgb[e.nSlot * ZI_LOG_ENTRY_LEN] = e.bySeq;
    // The four bytes include the NUL, so bytes 1 to 4 of the entry are set and bytes 5 to 15 stay
    // 0xFF. The ring test relies on these leftovers to see which bytes a new entry replaces.
    std::memcpy(&rgb[e.nSlot * ZI_LOG_ENTRY_LEN + 1], "Old", 4);
  }
  return rgb;
}

// Slots first..last numbered from bySeq on, modulo 255.
std::vector<LogEntry> NumberedRun(unsigned nFirst, unsigned nLast, int nSeq) {
  std::vector<LogEntry> entries;
  for (unsigned i = nFirst; i <= nLast; ++i, ++nSeq) {
    entries.push_back({i, static_cast<BYTE>(((nSeq % 255) + 255) % 255)});
  }
  return entries;
}

std::vector<LogEntry> Join(std::vector<LogEntry> a, const std::vector<LogEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The slot and number are those expected of the next entry, not of the newest one in the image.
// The image is ignored when there is no file.
struct LogCase {
  const char* pszName;
  bool bFile;
  Bytes image;
  unsigned nSlot;
  BYTE bySeq;
};

// The newest entry is where the numbering breaks off, not where the number is highest. In the case
// wrapped at slot 5, slots 6 to 58 hold 202 to 254, slots 59 to 63 hold 0 to 4 and slots 0 to 5
// hold 5 to 10, so 11 goes into slot 6 although 254 stands in slot 58.
std::vector<LogCase> LogCases() {
  return {
      {"no log file yet", false, {}, 0, 0},
      {"empty file", true, LogImage({}), 0, 0},
      {"entries 0 to 9 used", true, LogImage(NumberedRun(0, 9, 0)), 10, 10},
      {"all used, newest 63 in slot 63", true, LogImage(NumberedRun(0, 63, 0)), 0, 64},
      // Newest 10 in slot 5; the ring continues with 202 (10 + 192) in slot 6.
      {"newest in slot 5, wrapped", true, LogImage(Join(NumberedRun(0, 5, 5), NumberedRun(6, 63, 202))), 6, 11},
      {"newest in slot 40, no wrap", true, LogImage(Join(NumberedRun(0, 40, 100), NumberedRun(41, 63, 77))), 41, 141},
      {"newest 254, then empty", true, LogImage(NumberedRun(0, 3, 251)), 4, 0},
      {"all used, newest 254 in slot 63", true, LogImage(NumberedRun(0, 63, 191)), 0, 0},
      {"newest 254 in slot 10", true, LogImage(Join(NumberedRun(0, 10, 244), NumberedRun(11, 63, 191))), 11, 0},
      // A file that reads as zeros keeps reusing entry 0.
      {"all zero", true, Bytes(ZI_LOG_FILE_SIZE, 0), 0, 1},
  };
}

TEST(OperatorDataLog, NextEntryFollowsTheRing) {
  for (const LogCase& c : LogCases()) {
    SCOPED_TRACE(c.pszName);
    COperatorBed bed;
    ASSERT_EQ(bed.Open(), ZI_ERR_OK);
    CDeviceOperator* op = bed.Op();
    if (c.bFile) {
      ASSERT_EQ(op->CreateCosFile(ZI_LOG_FILE_ID, ZI_LOG_FILE_SIZE), ZI_ERR_OK);
      ASSERT_EQ(op->WriteCosFile(0, ZI_LOG_FILE_ID, c.image.data(), ZI_LOG_FILE_SIZE), ZI_ERR_OK);
    }
    // The file set up above was created and written with the same instructions that are counted
    // below, so those commands have to leave the log first.
    bed.TakeCommandLog();
    const auto tBefore = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_EQ(op->RecordZimoLog("CreCtnr"), ZI_ERR_OK);
    const auto tAfter = static_cast<std::uint32_t>(std::time(nullptr));
    const auto log = bed.TakeCommandLog();

    const auto creates = WithIns(log, kInsCreateFile);
    if (c.bFile) {
      EXPECT_TRUE(creates.empty());
    } else {
      ASSERT_EQ(creates.size(), 1u);
      EXPECT_EQ(creates[0].rgbData, (Bytes{0x00, 0x00, 0xA0, 0x00, 0x04, 0x00}));  // 0xA000, 1024 bytes
    }
    // One write of exactly the chosen entry.
    const auto writes = WithIns(log, kInsWriteFile);
    ASSERT_EQ(writes.size(), 1u);
    const Bytes& w = writes[0].rgbData;
    ASSERT_EQ(w.size(), 8u + ZI_LOG_ENTRY_LEN);
    // The checked header bytes are the file number, the offset and the length, each high byte
    // first. Slot 41 starts at 41 * 16 = 656, sent as 02 90, and the length is always one entry of
    // 16 bytes.
    EXPECT_EQ((Bytes{w[2], w[3], w[4], w[5], w[6], w[7]}),
              (Bytes{0xA0, 0x00, static_cast<BYTE>((c.nSlot * 16) >> 8), static_cast<BYTE>(c.nSlot * 16), 0x00, 0x10}));

    BYTE rgbLog[ZI_LOG_FILE_SIZE] = {};
    unsigned nEntries = 0;
    ASSERT_EQ(op->ExportZimoLog(rgbLog, &nEntries), ZI_ERR_OK);
    // The count covers all entries of the file, used or not; a caller tells the empty ones by
    // their 0xFF number.
    EXPECT_EQ(nEntries, ZI_LOG_ENTRY_COUNT);
    const BYTE* e = rgbLog + c.nSlot * ZI_LOG_ENTRY_LEN;
    EXPECT_EQ(e[0], c.bySeq);
    EXPECT_STREQ(reinterpret_cast<const char*>(e + 1), "CreCtnr");
    // The time is stored low byte first in the entry's last four bytes. It can only be bounded by
    // the clock readings taken around the call.
    const std::uint32_t tEntry = e[12] | e[13] << 8 | e[14] << 16 | static_cast<std::uint32_t>(e[15]) << 24;
    EXPECT_GE(tEntry, tBefore);
    EXPECT_LE(tEntry, tAfter);
    // Every other byte is as it was, the name field's tail after the NUL too.
    const Bytes before = c.bFile ? c.image : Bytes(ZI_LOG_FILE_SIZE, 0xFF);
    const size_t nEntry = c.nSlot * ZI_LOG_ENTRY_LEN;
    // "CreCtnr" and its NUL end at byte 8 of the entry, so bytes 9 to 11 are the unused rest of
    // the name field. They keep the old content of the slot.
    EXPECT_EQ(Bytes(e + 9, e + 12), Bytes(before.begin() + nEntry + 9, before.begin() + nEntry + 12));
    Bytes expected = before;
    // The new entry has been checked field by field and holds a time that cannot be predicted, so
    // it is copied into the expectation. The comparison then covers the other 63 entries.
    std::copy(e, e + ZI_LOG_ENTRY_LEN, expected.begin() + nEntry);
    EXPECT_EQ(Bytes(rgbLog, rgbLog + ZI_LOG_FILE_SIZE), expected);
  }
}

TEST(OperatorDataLog, SuccessiveEntriesAndLongNames) {
  COperatorBed bed(EOperatorModel::Plain);
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  // The last name has 16 characters, while the name field has 11 bytes between the sequence number
  // and the time.
  const char* const names[] = {"CreCtnr", "ChgPin", "ImpKeyP", "ANameMuchTooLong"};
  for (const char* psz : names) ASSERT_EQ(bed.Op()->RecordZimoLog(psz), ZI_ERR_OK);
  BYTE rgbLog[ZI_LOG_FILE_SIZE] = {};
  unsigned nEntries = 0;
  ASSERT_EQ(bed.Op()->ExportZimoLog(rgbLog, &nEntries), ZI_ERR_OK);
  EXPECT_EQ(nEntries, 64u);
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(rgbLog[i * 16], i);
  }
  EXPECT_STREQ(reinterpret_cast<const char*>(rgbLog + 16 + 1), "ChgPin");
  // Cut to ten characters so that the NUL stays inside the name field.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rgbLog + 48 + 1)), "ANameMuchT");
  EXPECT_EQ(rgbLog[4 * 16], 0xFF) << "next entry still empty";
}

TEST(OperatorDataLog, FailuresLeaveTheLogAlone) {
  using zimo::sim::ESimFault;
  struct Case {
    const char* pszName;
    bool bFile;
    std::vector<zimo::sim::SSimFault> faults;
    HRESULT hr;
    size_t nInfoAsked;  // file information commands sent
  };
  // Each row breaks one step in the order in which an entry is recorded: ask for the file, create
  // it if missing, read it, write the entry. The first row needs a count of 2, because the
  // question is repeated after the creation and both answers must say missing.
  const Case cases[] = {
      // Still missing after a successful creation: asked once more, then given up.
      {"missing after create", false, {{.wIns = kInsFileInfo, .nCount = 2, .eKind = ESimFault::Status, .wSw = 0xF102}},
       kErrFileMissing, 2},
      {"create fails", false, {{.wIns = kInsCreateFile, .nCount = 1, .eKind = ESimFault::Status, .wSw = 0x6A84}},
       static_cast<HRESULT>(0x80006A84u), 1},
      {"information fails otherwise", true,
       {{.wIns = kInsFileInfo, .nCount = 1, .eKind = ESimFault::Status, .wSw = 0x6F00}},
       static_cast<HRESULT>(0x80006F00u), 1},
      {"read fails", true, {{.wIns = kInsReadFile, .nCount = 1, .eKind = ESimFault::Status, .wSw = 0x6F00}},
       static_cast<HRESULT>(0x80006F00u), 1},
      {"write fails", true, {{.wIns = kInsWriteFile, .nCount = 1, .eKind = ESimFault::Status, .wSw = 0x6581}},
       static_cast<HRESULT>(0x80006581u), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    COperatorBed bed;
    ASSERT_EQ(bed.Open(), ZI_ERR_OK);
    if (c.bFile) {
      const Bytes image = LogImage(NumberedRun(0, 2, 0));
      ASSERT_EQ(bed.Op()->CreateCosFile(ZI_LOG_FILE_ID, ZI_LOG_FILE_SIZE), ZI_ERR_OK);
      ASSERT_EQ(bed.Op()->WriteCosFile(0, ZI_LOG_FILE_ID, image.data(), ZI_LOG_FILE_SIZE), ZI_ERR_OK);
    }
    const auto filesBefore = bed.Card().GetState().files;
    // The faults go in only after the setup, which itself creates and writes the file and would
    // otherwise use them up.
    for (const auto& f : c.faults) bed.Card().InjectFault(f);
    bed.TakeCommandLog();
    EXPECT_EQ(bed.Op()->RecordZimoLog("DelCtnr"), c.hr);
    const auto log = bed.TakeCommandLog();
    EXPECT_EQ(WithIns(log, kInsFileInfo).size(), c.nInfoAsked);
    // Without a file at the start the stored files may rightly change: in the first row the
    // creation succeeds before the call gives up.
    if (c.bFile) {
      EXPECT_EQ(bed.Card().GetState().files, filesBefore);
    }
    if (std::string(c.pszName) != "write fails") {
      EXPECT_TRUE(WithIns(log, kInsWriteFile).empty());
    }
  }
}

TEST(OperatorDataLog, ShortLogFileIsNotWritten) {
  // A 0xA000 file of 512 bytes: the whole-file read fails part way and no
  // entry is placed.
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  ASSERT_EQ(bed.Op()->CreateCosFile(ZI_LOG_FILE_ID, 512), ZI_ERR_OK);
  bed.TakeCommandLog();
  EXPECT_EQ(bed.Op()->RecordZimoLog("WriCert"), static_cast<HRESULT>(0x80006B00u));
  EXPECT_TRUE(WithIns(bed.TakeCommandLog(), kInsWriteFile).empty());
  EXPECT_EQ(bed.Card().GetState().files.at(ZI_LOG_FILE_ID), Bytes(512, 0xFF));
  BYTE rgbLog[ZI_LOG_FILE_SIZE];
  // An unlikely count is set beforehand so that the check after the failed export shows the output
  // was left alone.
  unsigned nEntries = 99;
  EXPECT_EQ(bed.Op()->ExportZimoLog(rgbLog, &nEntries), static_cast<HRESULT>(0x80006B00u));
  EXPECT_EQ(nEntries, 99u);
}

// Recording creates a missing log file, whereas exporting reports it missing and leaves the token
// as it was.
TEST(OperatorDataLog, ExportDoesNotCreateTheFile) {
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  BYTE rgbLog[ZI_LOG_FILE_SIZE];
  unsigned nEntries = 99;
  bed.TakeCommandLog();
  EXPECT_EQ(bed.Op()->ExportZimoLog(rgbLog, &nEntries), kErrFileMissing);
  EXPECT_EQ(nEntries, 99u);
  EXPECT_TRUE(WithIns(bed.TakeCommandLog(), kInsCreateFile).empty());
  EXPECT_FALSE(bed.Card().GetState().files.contains(ZI_LOG_FILE_ID));
}

}  // namespace
