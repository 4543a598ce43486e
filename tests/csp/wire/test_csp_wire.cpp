// The delegation protocol's bytes: golden messages, the item reader in both
// modes, and the key-blob envelope field for both pointer widths.
#include <gtest/gtest.h>
#include <zimo/csp/wire/DelegationWire.h>

#include <cstring>
#include <string>
#include <vector>

namespace zimo::csp::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the viewed bytes into an owned vector, because std::span has no operator== and the golden
// comparisons need values that compare by content.
Bytes Of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Little-endian words as bytes.
Bytes Words(std::initializer_list<std::uint32_t> words) {
  // The shifts by 0, 8, 16 and 24 put the lowest byte first whatever the host's byte order, so
  // 0xBE00 becomes 00 BE 00 00.
  Bytes b;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return b;
}

// Takes its first argument by value, so it can append in place while the caller's vector stays
// unchanged and calls can be nested.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A request starts with one word, the operation id, while a reply starts with two, its id and the
// constructor's second argument. A DWORD item takes three words: type 1, length 4 and the value.
TEST(DelegationWire, ReleaseContextRequestAndReplyByteForByte) {
  CMessageWriter request(static_cast<std::uint32_t>(EOp::ReleaseContext));
  request.Dword(0x00ABCDEF);
  request.Dword(0);
  const Bytes expected = {0x20, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0xEF, 0xCD, 0xAB, 0,
                          1,    0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Of(request.Bytes()), expected);

  CMessageWriter reply(ReplyId(0x20), 0);
  EXPECT_EQ(Of(reply.Bytes()), (Bytes{0x21, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DelegationWire, NullContainerNameIsATwelveByteItem) {
  CMessageWriter request(static_cast<std::uint32_t>(EOp::AcquireContext));
  // A null buffer still writes its whole header, type 2, length 0 and address 0, so the item after
  // it starts twelve bytes later.
  request.Buffer(nullptr, 0);
  request.Dword(0xF0000000);
  EXPECT_EQ(Of(request.Bytes()), Cat(Words({0x10, 2, 0, 0}), Words({1, 4, 0xF0000000})));
}

TEST(DelegationWire, SizeQueryMarkHasAddressZeroAndADataMarkDoesNot) {
  std::uint8_t rgb[8] = {};
  for (const bool bWantData : {false, true}) {
    SCOPED_TRACE(bWantData);
    CMessageWriter request(static_cast<std::uint32_t>(EOp::GetProvParam));
    request.Dword(7);
    request.Dword(80);
    // Whether the pointer is null is what counts here. The address word of rgb differs from run to
    // run, so the checks below compare it with zero instead of with golden bytes.
    request.Mark(bWantData ? rgb : nullptr);
    request.Dword(32);
    request.Dword(0);
    const Bytes bytes = Of(request.Bytes());
    // Four bytes of operation id and five twelve-byte items make 64. The mark is the third item
    // and starts at 4 + 2 * 12 = 28, with its type at 28, its length at 32 and its address at 36.
    ASSERT_EQ(bytes.size(), 4u + 5 * 12);
    EXPECT_EQ(LoadWord(&bytes[28]), kItemBuffer);
    EXPECT_EQ(LoadWord(&bytes[32]), 0u) << "a mark carries no bytes";
    EXPECT_EQ(LoadWord(&bytes[36]) != 0, bWantData);
    // The server reads the mark back as wanted or not.
    const SParsed parsed = ReadItems(std::span(bytes).subspan(4), FindOperation(0x40)->request, EReadMode::Strict);
    ASSERT_EQ(parsed.eResult, EParse::Complete);
    EXPECT_EQ(parsed.items[2].bPresent, bWantData);
    EXPECT_EQ(parsed.items[3].uValue, 32u);
  }
  // The reply of a size query: an absent buffer, then the size.
  CMessageWriter reply(ReplyId(0x40), 0);
  // Here the reply header is 0x41 and 0, the absent buffer is 2, 0, 0 and the size is 1, 4, 17,
  // which makes eight words.
  reply.Buffer(nullptr, 0);
  reply.Dword(17);
  EXPECT_EQ(Of(reply.Bytes()), Words({0x41, 0, 2, 0, 0, 1, 4, 17}));
}

TEST(DelegationWire, EveryOperationIdItsNameAndItsReplyId) {
  const std::pair<std::uint32_t, const char*> table[] = {
      {0x10, "AcquireContext"},  {0x20, "ReleaseContext"},  {0x30, "SetProvParam"},    {0x40, "GetProvParam"},
      {0x50, "GenRandom"},       {0x60, "GenKey"},          {0x70, "DeriveKey"},       {0x80, "GetUserKey"},
      {0x90, "DuplicateKey"},    {0xA0, "DestroyKey"},      {0xB0, "SetKeyParam"},     {0xC0, "GetKeyParam"},
      {0xD0, "ExportKey"},       {0xE0, "ImportKey"},       {0xF0, "CreateHash"},      {0x100, "DuplicateHash"},
      {0x110, "DestroyHash"},    {0x120, "SetHashParam"},   {0x130, "GetHashParam"},   {0x140, "HashData"},
      {0x150, "HashSessionKey"}, {0x160, "SignHash"},       {0x170, "VerifySignature"}, {0x180, "Encrypt"},
      {0x190, "Decrypt"}};
  // Equal counts together with a successful lookup of each distinct id below show that the table
  // and Operations() cover the same set. A new operation therefore needs a row here.
  ASSERT_EQ(Operations().size(), std::size(table));
  for (const auto& [uOp, pszName] : table) {
    SCOPED_TRACE(pszName);
    const SOperation* op = FindOperation(uOp);
    ASSERT_NE(op, nullptr);
    EXPECT_STREQ(op->pszName, pszName);
    EXPECT_EQ(ReplyId(uOp), uOp + 1);
    EXPECT_TRUE(IsReplyTo(uOp + 1, uOp));
    // The near misses are the request id itself, the word after the reply, and the neighbours of
    // the next operation's id. For 0x10 these are 0x10, 0x12, 0x1F and 0x21, the last being the
    // reply id of 0x20.
    for (std::uint32_t uOther : {uOp, uOp + 2, uOp + 0xF, uOp + 0x11}) EXPECT_FALSE(IsReplyTo(uOther, uOp));
  }
  // These ids lie below the first operation, between two operations, one step past the last and at
  // the top of the range.
  for (std::uint32_t uStray : {0u, 0x15u, 0x45u, 0x1A0u, 0xFFFFFFFFu}) EXPECT_EQ(FindOperation(uStray), nullptr);
}

TEST(DelegationWire, AddressWordOfAPresentBufferIsNeverZero) {
  EXPECT_EQ(AddressWord(nullptr), 0u);
  // An address whose low 32 bits are zero would look like an absent buffer once cut to a word, so
  // 0x1200000000 must give 1. Such a non-null address exists only with 64-bit pointers.
  if constexpr (sizeof(void*) == 8) {
    const std::uint64_t uHigh = 0x1200000000ull;
    EXPECT_EQ(AddressWord(reinterpret_cast<void*>(static_cast<std::uintptr_t>(uHigh))), 1u);
  }
  EXPECT_EQ(AddressWord(reinterpret_cast<void*>(std::uintptr_t{0x12345678})), 0x12345678u);
}

TEST(DelegationWire, WriterRefusesItemsPastTheLimit) {
  // The DWORD item takes 12 bytes and the buffer's header another 12, so this size brings the
  // items to exactly kMaxItemBytes. The operation id in front does not count towards the limit.
  std::vector<std::uint8_t> big(kMaxItemBytes - 12 - 12);
  CMessageWriter fits(0x140);
  fits.Dword(1);
  fits.Buffer(big.data(), static_cast<std::uint32_t>(big.size()));
  EXPECT_TRUE(fits.Fits());
  fits.Dword(2);  // one word too many
  EXPECT_FALSE(fits.Fits());
}

// One run of the item reader. pszKinds has one letter for each item expected, B for a buffer, D
// for a DWORD and M for a mark, and bEnd tells the reader that no more bytes will follow.
struct SReadCase {
  const char* pszName;
  Bytes bytes;
  const char* pszKinds;
  EReadMode eMode;
  bool bEnd;
  EParse eExpected;
};

TEST(DelegationWire, ItemReaderCases) {
  const Bytes dword7 = Words({1, 4, 7});
  // Three bytes follow the header without padding, so an item placed after this one starts at
  // offset 15 and need not be word-aligned.
  const Bytes buf3 = Cat(Words({2, 3, 0x1000}), Bytes{'a', 'b', 0});
  const SReadCase cases[] = {
      {"complete", Cat(buf3, dword7), "BD", EReadMode::Strict, false, EParse::Complete},
      {"header of the last item missing", Cat(buf3, Words({1, 4})), "BD", EReadMode::Strict, false, EParse::NeedMore},
      {"bytes of a buffer missing", Words({2, 3, 0x1000}), "B", EReadMode::Strict, false, EParse::NeedMore},
      {"split inside a word", Bytes{2, 0}, "B", EReadMode::Strict, false, EParse::NeedMore},
      {"DWORD of length 8", Words({1, 8, 7}), "D", EReadMode::Strict, false, EParse::Malformed},
      {"buffer where a DWORD belongs", buf3, "D", EReadMode::Strict, false, EParse::Malformed},
      {"type 0 on the wire", Words({0, 4, 7}), "D", EReadMode::Strict, false, EParse::Malformed},
      {"absent buffer with a length", Words({2, 5, 0}), "B", EReadMode::Strict, false, EParse::Malformed},
      {"mark with bytes", buf3, "M", EReadMode::Strict, false, EParse::Malformed},
      {"length word past the limit", Words({2, kMaxItemBytes + 1, 1}), "B", EReadMode::Strict, false,
       EParse::Malformed},
      {"length word of 4 GiB", Words({2, 0xFFFFFFFF, 1}), "B", EReadMode::Lenient, false, EParse::Malformed},
      {"lenient: DWORD of another type", buf3, "D", EReadMode::Lenient, false, EParse::Complete},
      {"lenient: short reply at its end", buf3, "BD", EReadMode::Lenient, true, EParse::Complete},
      {"lenient: short reply before its end", buf3, "BD", EReadMode::Lenient, false, EParse::NeedMore},
  };
  for (const SReadCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    // NeedMore means that the bytes so far could still become a valid message, Malformed that more
    // bytes would not help. A length word past the limit is Malformed in either mode although its
    // bytes have not come, so a reader does not wait for them.
    EXPECT_EQ(ReadItems(c.bytes, c.pszKinds, c.eMode, c.bEnd).eResult, c.eExpected);
  }
}

TEST(DelegationWire, ItemValuesPointIntoTheBytesRead) {
  const Bytes bytes = Cat(Cat(Words({2, 3, 0x1000}), Bytes{'a', 'b', 0}), Words({1, 4, 0x10000}));
  const SParsed parsed = ReadItems(bytes, "BD", EReadMode::Strict);
  ASSERT_EQ(parsed.eResult, EParse::Complete);
  // The reader used 12 + 3 bytes for the buffer and 12 for the DWORD, 27 in all.
  EXPECT_EQ(parsed.cbUsed, bytes.size());
  // The item points just behind its twelve-byte header in the caller's storage and not at a copy,
  // so the bytes must outlive the parsed result.
  EXPECT_EQ(parsed.items[0].pb, bytes.data() + 12);
  EXPECT_EQ(parsed.items[0].cb, 3u);
  EXPECT_EQ(parsed.items[1].uValue, 0x10000u);
}

TEST(DelegationWire, LenientReaderReadsMissingItemsAsAbsent) {
  // A reply that ends after its buffer: the DWORD reads as 0xFFFFFFFF; a
  // DWORD of another type likewise, and the reader does not move.
  const Bytes buf = Cat(Words({2, 2, 0x1000}), Bytes{9, 9});
  SParsed parsed = ReadItems(buf, "BD", EReadMode::Lenient, true);
  ASSERT_EQ(parsed.eResult, EParse::Complete);
  EXPECT_TRUE(parsed.items[0].bPresent);
  EXPECT_EQ(parsed.items[1].uValue, 0xFFFFFFFFu);
  EXPECT_TRUE(parsed.bTruncated);
  // The first D meets type 7, gives 0xFFFFFFFF and stays where it is. The B meets the same word,
  // reads as absent and steps over four bytes, which brings the last D to 1, 4, 5.
  parsed = ReadItems(Cat(Words({7}), Words({1, 4, 5})), "DBD", EReadMode::Lenient);
  ASSERT_EQ(parsed.eResult, EParse::Complete);
  EXPECT_EQ(parsed.items[0].uValue, 0xFFFFFFFFu);
  EXPECT_FALSE(parsed.items[1].bPresent) << "type 7 is no buffer; the reader steps over its type word";
  EXPECT_EQ(parsed.items[2].uValue, 5u);
  // Both substitutes came from a wrong type and not from running out of bytes, so the result does
  // not count as truncated.
  EXPECT_FALSE(parsed.bTruncated);
  // A header-only reply at the end of the stream: every item missing.
  parsed = ReadItems({}, "BD", EReadMode::Lenient, true);
  // With bEnd set, even an empty span is a complete reply, and the caller has to look at the items
  // to see that nothing came.
  ASSERT_EQ(parsed.eResult, EParse::Complete);
  EXPECT_FALSE(parsed.items[0].bPresent);
  EXPECT_EQ(parsed.items[1].uValue, 0xFFFFFFFFu);
}

// A size query's answer: the length in an absent buffer's length word, no
// bytes behind it; the reader keeps the length and stays in step. A request
// may not carry such an item.
TEST(DelegationWire, AbsentBufferWithItsLengthKeepsTheLengthAndTheStreamInStep) {
  CMessageWriter reply(0x181, 0);
  reply.AbsentBuffer(0xF0008);
  reply.Dword(5);
  ASSERT_TRUE(reply.Fits());
  const Bytes bytes(reply.Bytes().begin(), reply.Bytes().end());
  EXPECT_EQ(bytes, Cat(Words({0x181, 0, 2, 0xF0008, 0}), Words({1, 4, 5})));
  const std::span<const std::uint8_t> items = std::span(bytes).subspan(kReplyHeaderBytes);
  SParsed parsed = ReadItems(items, "BD", EReadMode::Lenient);
  ASSERT_EQ(parsed.eResult, EParse::Complete);
  EXPECT_FALSE(parsed.items[0].bPresent);
  // bSized tells an absent buffer that states a length from one that does not. Here cb is that
  // stated length and there are no bytes to read behind it.
  EXPECT_TRUE(parsed.items[0].bSized);
  EXPECT_EQ(parsed.items[0].cb, 0xF0008u);
  EXPECT_EQ(parsed.items[1].uValue, 5u);
  EXPECT_EQ(ReadItems(items, "BD", EReadMode::Strict).eResult, EParse::Malformed);
  CMessageWriter tooLong(0x181, 0);
  // The limit holds for the stated length too, although the item itself takes only twelve bytes on
  // the wire.
  tooLong.AbsentBuffer(kMaxItemBytes + 1);
  EXPECT_FALSE(tooLong.Fits());
}

// ------------------------------------------------------------ key blobs

Bytes Sm2Blob(bool bEncrypted, std::uint32_t cbEnvelope) {
  // Four header bytes and three words put the envelope field at offset 16. The envelope's length
  // is stated in bits, so 161 bytes are written as 1288.
  Bytes b = {kPrivateKeyBlob, 2, static_cast<std::uint8_t>(bEncrypted ? 1 : 0), 0};
  b = Cat(b, Words({kAlgSm2Exchange, 0, cbEnvelope * 8}));
  b.resize(24, 0xEE);  // the sender's address, whatever it was
  return b;
}

Bytes RsaBlob(bool bEncrypted, std::uint32_t uBits, std::uint32_t cbEnvelope) {
  // Four header bytes and four words end at offset 20. The filler up to 32 leaves room for a
  // 4-byte field at 20 or an 8-byte field at 24.
  Bytes b = {kPrivateKeyBlob, 2, static_cast<std::uint8_t>(bEncrypted ? 1 : 0), 0};
  b = Cat(b, Words({0xA400, 0x32415352, uBits, cbEnvelope * 8}));
  b.resize(32, 0xEE);
  return b;
}

TEST(DelegationWire, EnvelopeFieldGoldenBytesForBothWidths) {
  struct SCase {
    const char* pszName;
    Bytes blob;
    EPointerWidth eWidth;
    Bytes expected;
  };
  // All eight bytes differ, so a swapped word or a wrong cut shows up. The 32-bit field keeps the
  // low half, 0x55667788.
  const std::uint64_t uAddress = 0x1122334455667788ull;
  const SCase cases[] = {
      {"SM2, 32-bit", Sm2Blob(true, 161), EPointerWidth::Bits32,
       Cat(Cat(Bytes{7, 2, 1, 0}, Words({0xBE00, 0, 161 * 8, 0x55667788})), Bytes(4, 0xEE))},
      {"SM2, 64-bit", Sm2Blob(true, 161), EPointerWidth::Bits64,
       Cat(Bytes{7, 2, 1, 0}, Words({0xBE00, 0, 161 * 8, 0x55667788, 0x11223344}))},
      {"RSA encrypted, 32-bit", RsaBlob(true, 2048, 300), EPointerWidth::Bits32,
       Cat(Cat(Bytes{7, 2, 1, 0}, Words({0xA400, 0x32415352, 2048, 300 * 8, 0x55667788})), Bytes(8, 0xEE))},
      {"RSA encrypted, 64-bit", RsaBlob(true, 2048, 300), EPointerWidth::Bits64,
       Cat(Cat(Bytes{7, 2, 1, 0}, Words({0xA400, 0x32415352, 2048, 300 * 8})), Cat(Bytes(4, 0xEE), Words({0x55667788, 0x11223344})))},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    Bytes blob = c.blob;
    // The 400 bytes at hand exceed the 161 and 300 that the blobs state, so the envelope is
    // accepted and the result is 0.
    EXPECT_EQ(PointBlobAtEnvelope(blob, uAddress, 400, c.eWidth), 0u);
    // Bytes outside the field must keep their 0xEE filler: the last four of the 32-bit SM2 blob,
    // and in the 64-bit RSA blob the four at offset 20 that align the field to eight.
    EXPECT_EQ(blob, c.expected);
  }
}

TEST(DelegationWire, EnvelopeFieldIsAlwaysOverwrittenAndBadEnvelopesRefused) {
  struct SCase {
    const char* pszName;
    Bytes blob;
    std::uint64_t uAddress;
    std::uint32_t cbEnvelope;
    std::uint32_t uExpected;
    bool bFieldCleared;
  };
  // The second case is one byte short, 160 at hand against 161 stated, which pins the comparison
  // at its edge.
  const SCase cases[] = {
      {"encrypted SM2 without an envelope", Sm2Blob(true, 161), 0, 0, kBadData, true},
      {"envelope shorter than stated", Sm2Blob(true, 161), 0x1000, 160, kBadData, true},
      {"encrypted RSA without an envelope", RsaBlob(true, 2048, 300), 0, 0, kBadData, true},
      {"plain SM2: the sender's address is still cleared", Sm2Blob(false, 0), 0, 0, 0, true},
  };
  for (const EPointerWidth eWidth : {EPointerWidth::Bits32, EPointerWidth::Bits64}) {
    for (const SCase& c : cases) {
      SCOPED_TRACE(std::string(c.pszName) + (eWidth == EPointerWidth::Bits32 ? " 32" : " 64"));
      Bytes blob = c.blob;
      EXPECT_EQ(PointBlobAtEnvelope(blob, c.uAddress, c.cbEnvelope, eWidth), c.uExpected);
      const auto field = EnvelopeFieldOf(blob, eWidth);
      ASSERT_TRUE(field.has_value());
      // The field must be zero even when the call returned kBadData, so an address that came with
      // the blob does not survive a refusal.
      EXPECT_EQ(Bytes(blob.begin() + field->cbOffset, blob.begin() + field->cbOffset + field->cbSize),
                Bytes(field->cbSize, 0));
    }
  }
  // Blobs without an envelope field are left exactly as they came.
  for (Bytes blob : {RsaBlob(false, 1024, 0), Bytes{1, 2, 1, 0, 0x01, 0x66, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}}) {
    const Bytes before = blob;
    // An address and a length are passed on purpose: a blob without the field must ignore them and
    // still give 0.
    EXPECT_EQ(PointBlobAtEnvelope(blob, 0x1000, 100, EPointerWidth::Bits64), 0u);
    EXPECT_EQ(blob, before);
  }
  // Too short to hold the field: refused, not written past its end.
  Bytes shortBlob = Sm2Blob(true, 161);
  // The 32-bit SM2 field covers offsets 16 to 19, so 18 bytes cut it in half.
  shortBlob.resize(18);
  EXPECT_EQ(PointBlobAtEnvelope(shortBlob, 0x1000, 400, EPointerWidth::Bits32), kBadData);
}

TEST(DelegationWire, ClientRefusesRsaBlobsOfAFormOrSizeTheTokenDoesNotTake) {
  struct SCase {
    Bytes blob;
    bool bRefused;
  };
  // RSA is taken at 1024 and 2048 bits in plain form, but encrypted only at 2048. The 512 and 3072
  // rows hold the size limits from both sides, and the SM2 rows show that neither form of that key
  // is refused.
  const SCase cases[] = {{RsaBlob(true, 1024, 0), true},    {RsaBlob(false, 1024, 0), false},
                         {RsaBlob(false, 2048, 0), false},  {RsaBlob(true, 2048, 300), false},
                         {RsaBlob(false, 3072, 0), true},   {RsaBlob(false, 512, 0), true},
                         {Sm2Blob(true, 161), false},       {Sm2Blob(false, 0), false}};
  for (const SCase& c : cases) EXPECT_EQ(IsRefusedPrivateKeyBlob(c.blob), c.bRefused);
}

TEST(DelegationWire, DerElementLengths) {
  struct SCase {
    Bytes head;
    std::optional<std::uint32_t> expected;
  };
  // The result counts tag, length bytes and content: 30 81 C8 gives 3 + 200 = 203, and 30 82 04 00
  // gives 4 + 1024 = 1028. Four length bytes, the indefinite form 0x80 and a head that ends before
  // its length is complete give no value.
  const SCase cases[] = {
      {{0x30, 0x05}, 7},
      {{0x30, 0x81, 0xC8}, 203},
      {{0x30, 0x82, 0x04, 0x00}, 1028},
      {{0x30, 0x83, 0x01, 0x00, 0x00}, 65541},
      {{0x30, 0x83, 0x10, 0x00, 0x00}, std::nullopt},  // past the message limit
      {{0x30, 0x84, 0, 0, 1, 0}, std::nullopt},
      {{0x30, 0x80}, std::nullopt},
      {{0x30, 0x82, 0x04}, std::nullopt},
      {{0x30}, std::nullopt},
  };
  for (const SCase& c : cases) EXPECT_EQ(DerElementLength(c.head), c.expected);
}

}  // namespace
}  // namespace zimo::csp::wire
