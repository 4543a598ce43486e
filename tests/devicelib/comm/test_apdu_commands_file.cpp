// File commands: file information, the chunking of writes and reads, data
// files, the file system and the application.
#include "test_apdu_commands_fixture.h"

namespace zimo::test::apdu {
namespace {

// Each table row pairs an operation on the file command object with scripted token answers and the
// decoded APDUs, result and output expected of it. FileCases builds the rows, and the
// parameterised test hands each one to RunCase, which runs it on a fresh bed. Once the scripted
// answers run out the bed replies 9000 without data, so write rows that expect success need no
// answers. The two tests at the end cover what a row cannot express: a token that keeps answering
// with nothing, and several refused calls on one bed.
constexpr WORD kLogFile = 0xA000;

// The data comes from Seq(nLen), and a row rebuilds the same sequence for its expected pieces, so
// both sides must keep the same length. The outcome stays untouched because a write hands nothing
// back.
CommandCase::Operation Write(WORD wOffset, DWORD nLen) {
  return [wOffset, nLen](CCommandBed& b, Outcome&) {
    const Bytes data = Seq(nLen);
    return b.m_file.WriteFile(kLogFile, wOffset, data.data(), nLen);
  };
}

CommandCase::Operation Read(WORD wOffset, DWORD nWanted) {
  // nWanted serves twice, as the size of the buffer and as the preset length, since ReadFile takes
  // the wanted count in *n and returns the count read there. CallOut keeps the bytes only on
  // success but the length always, which is why a failed read of 512 bytes can still expect {{},
  // 256}.
  return [wOffset, nWanted](CCommandBed& b, Outcome& o) {
    return CallOut(
        o, nWanted, [&](BYTE* p, DWORD* n) { return b.m_file.ReadFile(kLogFile, wOffset, p, n); }, nWanted);
  };
}

CommandCase::Operation Info(BYTE byFlag, DWORD nBuffer) {
  // The buffer size is also the length passed in, so it acts as the capacity: 19 with the long
  // form is one byte short of the 20-byte reply and must give ZI_ERR_BUFFER_TOO_SMALL with the
  // length still 19.
  return [byFlag, nBuffer](CCommandBed& b, Outcome& o) {
    return CallOut(
        o, nBuffer, [&](BYTE* p, DWORD* n) { return b.m_file.GetFileInfo(kLogFile, byFlag, p, n); }, nBuffer);
  };
}

// One write piece: 00 00 · file id · offset · length · the bytes.
Apdu WritePiece(BYTE byP1, WORD wOffset, const Bytes& all, DWORD nFrom, DWORD nLen) {
  // wOffset is the position in the file and nFrom the position in the source data. They part ways
  // when a write does not start at 0: the second piece of 257 bytes written at 16 has file offset
  // 272 but source index 256.
  return Plain(0x3A, byP1, 0x00, 0,
               Cat({BE16(0), BE16(kLogFile), BE16(wOffset), BE16(static_cast<WORD>(nLen)), Slice(all, nFrom, nLen)}));
}

Apdu ReadPiece(WORD wOffset, WORD wLe) {
  // The wanted count travels as Le, not in the body. After a short reply both values move: 100
  // bytes received of 300 make the next piece offset 100 with Le 200.
  return Plain(0x38, 0x00, 0x00, wLe, Cat({BE16(0), BE16(kLogFile), BE16(wOffset)}));
}

// RunCase also fails a row whose scripted answers are not used up, so a row that must send nothing
// has to leave its answers empty. CaseName turns punctuation and spaces into underscores, and
// gtest wants unique parameter names, so two row names must differ in more than punctuation.
std::vector<CommandCase> FileCases() {
  const Bytes info = Cat({BE16(0), BE16(kLogFile)});
  return {
      // --- GetFileInfo
      {"GetFileInfo as a presence test",
       [](CCommandBed& b, Outcome&) { return b.m_file.GetFileInfo(kLogFile, 0, nullptr, nullptr); },
       {Ok(BE16(1024))},
       {Plain(0x36, 0x00, 0x00, 2, info)}},
      {"GetFileInfo of a missing file",
       [](CCommandBed& b, Outcome&) { return b.m_file.GetFileInfo(kLogFile, 0, nullptr, nullptr); },
       {Status(0xF102)},
       {Plain(0x36, 0x00, 0x00, 2, info)},
       ZI_ERR_FILE_NO_EXISTS},
      {"GetFileInfo short form",
       Info(0, 2),
       {Ok(BE16(1024))},
       {Plain(0x36, 0x00, 0x00, 2, info)},
       ZI_ERR_OK,
       {BE16(1024), 2}},
      {"GetFileInfo long form",
       Info(1, 32),
       {Ok(Seq(20))},
       {Plain(0x36, 0x01, 0x00, 20, info)},
       ZI_ERR_OK,
       {Seq(20), 20}},
      {"GetFileInfo into a buffer too short",
       Info(1, 19),
       {Ok(Seq(20))},
       {Plain(0x36, 0x01, 0x00, 20, info)},
       ZI_ERR_BUFFER_TOO_SMALL,
       {{}, 19}},
      {"GetFileInfo reply over the capacity",
       Info(0, 32),
       {Ok(Seq(3))},
       {Plain(0x36, 0x00, 0x00, 2, info)},
       ZI_ERR_BUFFER_TOO_SMALL,
       {{}, 32}},
      {"GetFileInfo with flag 2 sends nothing", Info(2, 32), {}, {}, ZI_ERR_INVALID_FLAG, {{}, 32}},

      // --- WriteFile: control byte A0/B0, +1 on the first piece
      {"WriteFile of 600 bytes in three pieces",
       Write(0, 600),
       {},
       {WritePiece(0xA1, 0, Seq(600), 0, 256), WritePiece(0xA0, 256, Seq(600), 256, 256),
        WritePiece(0xB0, 512, Seq(600), 512, 88)}},
      {"WriteFile of 100 bytes in one piece", Write(0, 100), {}, {WritePiece(0xB1, 0, Seq(100), 0, 100)}},
      {"WriteFile of 256 bytes in one piece", Write(16, 256), {}, {WritePiece(0xB1, 16, Seq(256), 0, 256)}},
      {"WriteFile of 257 bytes in two pieces",
       Write(16, 257),
       {},
       {WritePiece(0xA1, 16, Seq(257), 0, 256), WritePiece(0xB0, 272, Seq(257), 256, 1)}},
      {"WriteFile of nothing sends nothing", Write(0, 0), {}, {}},
      {"WriteFile of 65537 bytes sends nothing", Write(0, 65537), {}, {}, ZI_ERR_INVALID_LENGTH},
      {"WriteFile of 65536 bytes ends at the last offset",
       [](CCommandBed& b, Outcome& o) {
         // 65536 bytes make 256 pieces, too many to list, so this row condenses the frames into
         // its outcome instead of expecting them as APDUs.
         const Bytes data(65536, 0x5A);
         const HRESULT hr = b.m_file.WriteFile(kLogFile, 0, data.data(), 65536);
         const auto sent = b.Sent();
         o.len = static_cast<DWORD>(sent.size());
         // Bytes 4 and 5 of a write body hold the file offset, after two zero bytes and the file
         // id. The last of 256 pieces starts at 255 * 256 = 65280, which is FF 00.
         o.out = {sent.front().p1, sent.back().p1, sent.back().data[4], sent.back().data[5]};
         // RunCase compares the bed's frames with the row's empty APDU list afterwards, so the
         // frames already condensed have to be removed here.
         b.m_fake.ClearSent();
         return hr;
       },
       {},
       {},
       ZI_ERR_OK,
       {{0xA1, 0xB0, 0xFF, 0x00}, 256}},
      {"WriteFile past 64 KiB would wrap", Write(0xFF00, 257), {}, {}, ZI_ERR_INVALID_LENGTH},
      {"WriteFile up to 64 KiB", Write(0xFF00, 256), {}, {WritePiece(0xB1, 0xFF00, Seq(256), 0, 256)}},
      {"WriteFile stops at the first failing piece",
       Write(0, 600),
       {Ok(), Status(0x6A84)},
       {WritePiece(0xA1, 0, Seq(600), 0, 256), WritePiece(0xA0, 256, Seq(600), 256, 256)},
       static_cast<HRESULT>(0x80006A84u)},

      // --- ReadFile: pieces of at most 256, the output grows by each reply
      {"ReadFile of 1024 bytes in four pieces",
       Read(0, 1024),
       {Ok(Seq(256, 0)), Ok(Seq(256, 1)), Ok(Seq(256, 2)), Ok(Seq(256, 3))},
       {ReadPiece(0, 256), ReadPiece(256, 256), ReadPiece(512, 256), ReadPiece(768, 256)},
       ZI_ERR_OK,
       {Cat({Seq(256, 0), Seq(256, 1), Seq(256, 2), Seq(256, 3)}), 1024}},
      {"ReadFile asks only for what is still wanted",
       Read(100, 300),
       {Ok(Seq(256)), Ok(Seq(44, 9))},
       {ReadPiece(100, 256), ReadPiece(356, 44)},
       ZI_ERR_OK,
       {Cat({Seq(256), Seq(44, 9)}), 300}},
      {"ReadFile follows short pieces",
       Read(0, 300),
       {Ok(Seq(100, 1)), Ok(Seq(150, 2)), Ok(Seq(50, 3))},
       {ReadPiece(0, 256), ReadPiece(100, 200), ReadPiece(250, 50)},
       ZI_ERR_OK,
       {Cat({Seq(100, 1), Seq(150, 2), Seq(50, 3)}), 300}},
      {"ReadFile ends on an empty piece",
       Read(0, 512),
       {Ok(Seq(256)), Ok()},
       {ReadPiece(0, 256), ReadPiece(256, 256)},
       ZI_ERR_INVALID_LENGTH,
       {{}, 256}},
      {"ReadFile reports what was read before a failure",
       Read(0, 512),
       {Ok(Seq(256)), Status(0x6B00)},
       {ReadPiece(0, 256), ReadPiece(256, 256)},
       static_cast<HRESULT>(0x80006B00u),
       {{}, 256}},
      {"ReadFile of nothing sends nothing", Read(0, 0), {}, {}, ZI_ERR_OK, {{}, 0}},
      {"ReadFile of 65537 bytes", Read(0, 65537), {}, {}, ZI_ERR_INVALID_LENGTH, {{}, 0}},
      {"ReadFile past 64 KiB would wrap", Read(0xFF00, 257), {}, {}, ZI_ERR_INVALID_LENGTH, {{}, 0}},
      {"ReadFile piece over the capacity",
       Read(0, 16),
       {Ok(Seq(17))},
       {ReadPiece(0, 16)},
       ZI_ERR_BUFFER_TOO_SMALL,
       {{}, 0}},

      // --- data files, file system, application
      {"CreateDataFile",
       [](CCommandBed& b, Outcome&) { return b.m_file.CreateDataFile(kLogFile, 1024); },
       {},
       {Plain(0x30, 0x00, 0x00, 0, Cat({BE16(0), BE16(kLogFile), BE16(1024)}))}},
      {"DeleteDataFile",
       [](CCommandBed& b, Outcome&) { return b.m_file.DeleteDataFile(kLogFile); },
       {},
       {Plain(0x32, 0x00, 0x00, 0, Cat({BE16(0), BE16(kLogFile)}))}},
      {"CreateFileSystem",
       [](CCommandBed& b, Outcome&) { return b.m_file.CreateFileSystem(); },
       {},
       {Plain(0x3E, 0x00, 0x00, 0)}},
      {"CreateApplication",
       [](CCommandBed& b, Outcome&) { return b.m_file.CreateApplication(0x1234, Seq(10).data(), 10); },
       {},
       {Secure(0x20, 0x00, 0x00, 0, Cat({BE16(0x1234), Seq(10)}))}},
      {"CreateApplication of 254 bytes",
       [](CCommandBed& b, Outcome&) { return b.m_file.CreateApplication(0x1234, Seq(254).data(), 254); },
       {},
       {Secure(0x20, 0x00, 0x00, 0, Cat({BE16(0x1234), Seq(254)}))}},
      {"CreateApplication of 255 bytes sends nothing",
       [](CCommandBed& b, Outcome&) { return b.m_file.CreateApplication(0x1234, Seq(255).data(), 255); },
       {},
       {},
       ZI_ERR_INVALID_LENGTH},
      {"OpenApplication",
       [](CCommandBed& b, Outcome& o) {
         // No preset length is given, so CallOut starts from kUntouched and the expected 72 shows
         // that the call wrote the length itself.
         return CallOut(o, 72, [&](BYTE* p, DWORD* n) { return b.m_file.OpenApplication(p, n); });
       },
       {Ok(Seq(72))},
       {Plain(0x2A, 0x00, 0x00, 72, BE16(0))},
       ZI_ERR_OK,
       {Seq(72), 72}},
      {"OpenApplication failure leaves the length",
       [](CCommandBed& b, Outcome& o) {
         // The same kUntouched preset must survive a refused command. ReadFile differs here: it
         // reports a count even when it fails.
         return CallOut(o, 72, [&](BYTE* p, DWORD* n) { return b.m_file.OpenApplication(p, n); });
       },
       {Status(0x6A82)},
       {Plain(0x2A, 0x00, 0x00, 72, BE16(0))},
       static_cast<HRESULT>(0x80006A82u),
       {{}, kUntouched}},
  };
}

class FileCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(FileCommands, Table) { RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Apdu, FileCommands, ::testing::ValuesIn(FileCases()), CaseName());

TEST(FileCommandChecks, ReadFileNeverLoopsOnEmptyPieces) {
  CCommandBed bed;
  // A token that never sends data: the read must end after one piece. The
  // token gives up after a few pieces so that a read that loops fails here
  // instead of hanging.
  size_t nAsked = 0;
  // This replaces the bed's scripted responder. Requests 1 to 7 get 9000 without data and the
  // eighth onwards gets 6F00.
  bed.m_fake.SetResponder([&nAsked](const SentFrame&) { return Reply(++nAsked < 8 ? 0x9000 : 0x6F00); });
  Bytes buf(1024);
  DWORD nLen = 1024;
  // An empty piece with 9000 is an error while bytes are still wanted; returning ZI_ERR_OK would
  // pass off a short read as complete.
  EXPECT_EQ(bed.m_file.ReadFile(kLogFile, 0, buf.data(), &nLen), ZI_ERR_INVALID_LENGTH);
  EXPECT_EQ(nLen, 0u);
  // A count of one shows that the empty piece itself ended the read and not the 6F00 fallback.
  EXPECT_EQ(bed.m_fake.Sent().size(), 1u);
}

TEST(FileCommandChecks, MissingArgumentsAreRefusedBeforeSending) {
  CCommandBed bed;
  BYTE buf[16] = {};
  DWORD nLen = 16;
  EXPECT_EQ(bed.m_file.WriteFile(kLogFile, 0, nullptr, 16), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_file.ReadFile(kLogFile, 0, nullptr, &nLen), ZI_ERR_INVALID_PARAMETER);
  // The refused read has still set the length from 16 to 0, so a caller does not take its own
  // capacity for a byte count.
  EXPECT_EQ(nLen, 0u);
  EXPECT_EQ(bed.m_file.ReadFile(kLogFile, 0, buf, nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_file.CreateApplication(1, nullptr, 4), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_file.OpenApplication(nullptr, &nLen), ZI_ERR_INVALID_PARAMETER);
  // Checked once for the five calls above: one frame from any of them would fail it.
  EXPECT_TRUE(bed.Sent().empty());
}

}  // namespace
}  // namespace zimo::test::apdu
