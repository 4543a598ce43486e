// Chip commands: device information, label, serial numbers, the device
// authentication key, erasing and the flash pieces of both models.
#include "test_apdu_commands_fixture.h"

#include <zimo/ZiDefs.h>

#include <cstring>

namespace zimo::test::apdu {
namespace {

// Checks each chip command in both directions: the exact frames it sends, and what it makes of the
// scripted reply. Most of the work is in one table, whose rows hold a call, the answers, the
// expected frames, the result and the output; small helpers flatten key structures and paired
// buffers into one byte string so that a row can compare them. Two tests outside the table cover
// what it does not: flash calls made through a base class pointer, and null buffers, which must be
// refused with nothing sent.
Bytes Sm2Record(const ZI_SM2_PUBLIC_KEY& key) { return Cat({Bytes(key.X, key.X + 32), Bytes(key.Y, key.Y + 32)}); }

// Flattens the key to 140 bytes: 128 of modulus, 4 of modulus length, 4 of exponent and 4 of
// exponent length. The length fields are included so that a row fails if the command leaves either
// unset.
Bytes RsaRecord(const ZI_RSA_PUBLIC_KEY& key) {
  return Cat({Bytes(key.Modulus, key.Modulus + 128), BE32(key.ModulusLen),
              Bytes(key.PublicExponent, key.PublicExponent + 4), BE32(key.PublicExponentLen)});
}

// Both buffers have the larger RSA sizes, 132 and 128 bytes, and start as 0xEE, so bytes the
// command does not write stay visible. For SM2 the joined output is therefore 64 bytes of key, 68
// of 0xEE, 64 of signature and 64 of 0xEE.
HRESULT ExportAuthKey(CCommandBed& b, Outcome& o, BYTE byAlgID) {
  Bytes publicKey(132, 0xEE);
  Bytes signature(128, 0xEE);
  const HRESULT hr = b.m_chip.ExportAuthKey(byAlgID, publicKey.data(), signature.data());
  // Filled only on success, so a refused call leaves the outcome without bytes.
  if (hr == ZI_ERR_OK) o.out = Cat({publicKey, signature});
  return hr;
}

// Takes the base class by reference, so the same helper reaches the flash read of either model.
// The command is given no buffer size, so nBuffer must match the piece the model reads: 256 bytes,
// or 2048 for the button-confirm one.
HRESULT ReadFlash(CAPDUChip& chip, Outcome& o, DWORD nBuffer) {
  Bytes buf(nBuffer);
  const HRESULT hr = chip.ReadFlash(0x1200, buf.data());
  if (hr == ZI_ERR_OK) o.out = buf;
  return hr;
}

// Five characters and 27 zero bytes make up the fixed 32 bytes, as SetTokenLabel is given no
// length and reads all of them.
const Bytes kLabel = Cat({Text("Token"), Fill(27, 0)});
// Counts up from 0x40 and wraps after 0xFF, so the 256 bytes all differ and a shifted or shortened
// piece cannot compare equal.
const Bytes kFlashPiece = Seq(256, 0x40);

// A row gives the name, call, answers, expected frames, result and output; trailing parts may be
// left out. No expected frames means that the command must stop before sending. A refused status
// comes back with 0x8000 in the upper half, so 0x6982 is expected as 0x80006982.
std::vector<CommandCase> ChipCases() {
  return {
      {"SetTokenLabel always sends 32 bytes",
       [](CCommandBed& b, Outcome&) { return b.m_chip.SetTokenLabel(kLabel.data()); },
       {},
       {Plain(0x02, 0x00, 0x00, 0, kLabel)}},
      {"SetTokenSN of 16 bytes",
       [](CCommandBed& b, Outcome&) { return b.m_chip.SetTokenSN(Seq(16).data(), 16); },
       {},
       {Plain(0x03, 0x00, 0x00, 0, Seq(16))}},
      {"SetTokenSN of 17 bytes sends nothing",
       [](CCommandBed& b, Outcome&) { return b.m_chip.SetTokenSN(Seq(17).data(), 17); },
       {},
       {},
       ZI_ERR_INVALID_LENGTH},
      {"SetTokenSN refused by the token",
       [](CCommandBed& b, Outcome&) { return b.m_chip.SetTokenSN(Seq(8).data(), 8); },
       {Status(0x6982)},
       {Plain(0x03, 0x00, 0x00, 0, Seq(8))},
       static_cast<HRESULT>(0x80006982u)},
      {"GetDevInfo",
       [](CCommandBed& b, Outcome& o) {
         // The capacity given here is also what the frame announces as expected reply length,
         // hence 288 in both places.
         return CallOut(o, 288, [&](BYTE* p, DWORD* n) { return b.m_chip.GetDevInfo(p, n); });
       },
       {Ok(Seq(288))},
       {Plain(0x04, 0x00, 0x00, 288)},
       ZI_ERR_OK,
       {Seq(288), 288}},
      {"GetDevInfo reply over the capacity",
       [](CCommandBed& b, Outcome& o) {
         // One byte more than the 288 announced. The frame has gone out by then, so the row
         // expects it, but the caller's length must keep its old value.
         return CallOut(o, 288, [&](BYTE* p, DWORD* n) { return b.m_chip.GetDevInfo(p, n); });
       },
       {Ok(Seq(289))},
       {Plain(0x04, 0x00, 0x00, 288)},
       ZI_ERR_BUFFER_TOO_SMALL,
       {{}, kUntouched}},
      {"GetTokenLabel",
       [](CCommandBed& b, Outcome& o) {
         return CallOut(o, 32, [&](BYTE* p, DWORD* n) { return b.m_chip.GetTokenLabel(p, n); });
       },
       {Ok(kLabel)},
       {Plain(0x04, 0x01, 0x00, 32)},
       ZI_ERR_OK,
       {kLabel, 32}},
      {"GetTokenSN shorter than the capacity",
       [](CCommandBed& b, Outcome& o) {
         // The length is capacity on the way in and actual size on the way out: 16 is announced,
         // 10 bytes arrive and 10 is reported.
         return CallOut(o, 16, [&](BYTE* p, DWORD* n) { return b.m_chip.GetTokenSN(p, n); });
       },
       {Ok(Seq(10, 0x30))},
       {Plain(0x04, 0x02, 0x00, 16)},
       ZI_ERR_OK,
       {Seq(10, 0x30), 10}},
      {"GetTokenSN failure leaves the length",
       [](CCommandBed& b, Outcome& o) {
         // A caller must not take a length from a failed call, so the row expects it unchanged.
         return CallOut(o, 16, [&](BYTE* p, DWORD* n) { return b.m_chip.GetTokenSN(p, n); });
       },
       {Status(0x6A86)},
       {Plain(0x04, 0x02, 0x00, 16)},
       static_cast<HRESULT>(0x80006A86u),
       {{}, kUntouched}},
      {"GetChipSN",
       [](CCommandBed& b, Outcome& o) {
         // The four queries share instruction 0x04 and differ in P1, from 0 for the device
         // information to 3 here.
         return CallOut(o, 16, [&](BYTE* p, DWORD* n) { return b.m_chip.GetChipSN(p, n); });
       },
       {Ok(Seq(16, 0x80))},
       {Plain(0x04, 0x03, 0x00, 16)},
       ZI_ERR_OK,
       {Seq(16, 0x80), 16}},
      {"InitAuthKey SM2 stores X and Y",
       [](CCommandBed& b, Outcome& o) {
         ZI_SM2_PUBLIC_KEY key{};
         // The symmetric algorithm passed in decides the kind of public key that comes back: with
         // SM4 it is an SM2 key, so 64 bytes are announced, 32 each for X and Y.
         const HRESULT hr = b.m_chip.InitAuthKey(ZI_ALG_SM4, Seq(5).data(), 5, &key);
         o.out = Sm2Record(key);
         return hr;
       },
       {Ok(Seq(64, 0x10))},
       {Plain(0x05, 0x00, 0x00, 64, Seq(5))},
       ZI_ERR_OK,
       {Seq(64, 0x10), std::nullopt}},
      {"InitAuthKey RSA sets both length fields",
       [](CCommandBed& b, Outcome& o) {
         // Zeroed first, so the lengths 128 and 4 in the record can only come from the command.
         // The 132-byte reply holds just the modulus and the exponent.
         ZI_RSA_PUBLIC_KEY key{};
         const HRESULT hr = b.m_chip.InitAuthKey(ZI_ALG_3DES_3KEY, Seq(3).data(), 3, &key);
         o.out = RsaRecord(key);
         return hr;
       },
       {Ok(Seq(132, 0x20))},
       {Plain(0x05, 0x00, 0x00, 132, Seq(3))},
       ZI_ERR_OK,
       {Cat({Seq(128, 0x20), BE32(128), Slice(Seq(132, 0x20), 128, 4), BE32(4)}), std::nullopt}},
      {"InitAuthKey with another algorithm sends nothing",
       [](CCommandBed& b, Outcome&) {
         ZI_SM2_PUBLIC_KEY key{};
         // SM2 names the resulting key pair and not the symmetric algorithm this call expects, so
         // it is refused before a frame is built.
         return b.m_chip.InitAuthKey(ZI_ALG_SM2, Seq(3).data(), 3, &key);
       },
       {},
       {},
       ZI_ERR_INVALID_ALGORITHM},
      {"ImportAuthKey sends both parts",
       [](CCommandBed& b, Outcome&) { return b.m_chip.ImportAuthKey(Seq(4).data(), 4, Seq(6, 0x50).data(), 6); },
       {},
       {Plain(0x06, 0x00, 0x00, 0, Seq(4)), Plain(0x06, 0x01, 0x00, 0, Seq(6, 0x50))}},
      {"ImportAuthKey stops after a failed first part",
       [](CCommandBed& b, Outcome&) { return b.m_chip.ImportAuthKey(Seq(4).data(), 4, Seq(6, 0x50).data(), 6); },
       {Status(0x6982)},
       {Plain(0x06, 0x00, 0x00, 0, Seq(4))},
       static_cast<HRESULT>(0x80006982u)},
      {"ImportAuthKey second part fails",
       [](CCommandBed& b, Outcome&) { return b.m_chip.ImportAuthKey(Seq(4).data(), 4, Seq(6, 0x50).data(), 6); },
       {Ok(), Status(0x6A80)},
       {Plain(0x06, 0x00, 0x00, 0, Seq(4)), Plain(0x06, 0x01, 0x00, 0, Seq(6, 0x50))},
       static_cast<HRESULT>(0x80006A80u)},
      {"ExportAuthKey SM2 splits 64 and 64",
       [](CCommandBed& b, Outcome& o) { return ExportAuthKey(b, o, ZI_ALG_SM4); },
       {Ok(Seq(128))},
       {Plain(0x07, 0x00, 0x00, 128)},
       ZI_ERR_OK,
       // the rest of the 132/128-byte buffers is not written
       {Cat({Seq(64), Fill(68, 0xEE), Seq(64, 64), Fill(64, 0xEE)}), std::nullopt}},
      {"ExportAuthKey RSA splits 132 and 128",
       [](CCommandBed& b, Outcome& o) { return ExportAuthKey(b, o, 3); },
       {Ok(Seq(260))},
       {Plain(0x07, 0x00, 0x00, 260)},
       ZI_ERR_OK,
       {Seq(260), std::nullopt}},
      {"ExportAuthKey short reply copies zeros",
       [](CCommandBed& b, Outcome& o) { return ExportAuthKey(b, o, ZI_ALG_SM4); },
       {Ok(Seq(10, 1))},
       {Plain(0x07, 0x00, 0x00, 128)},
       ZI_ERR_OK,
       {Cat({Seq(10, 1), Fill(54, 0), Fill(68, 0xEE), Fill(64, 0), Fill(64, 0xEE)}), std::nullopt}},
      {"ExportAuthKey algorithm 17 sends nothing",
       [](CCommandBed& b, Outcome& o) { return ExportAuthKey(b, o, ZI_ALG_SM2); },
       {},
       {},
       ZI_ERR_INVALID_ALGORITHM},
      {"EraseCOS_Request",
       [](CCommandBed& b, Outcome& o) {
         // Request and response share one instruction: P1=0 fetches 16 bytes, P1=1 in the next row
         // sends the answer. The EraseMF pair follows the same pattern under 0x09.
         return CallOut(o, 16, [&](BYTE* p, DWORD* n) { return b.m_chip.EraseCOS_Request(p, n); });
       },
       {Ok(Seq(16, 0x90))},
       {Plain(0x08, 0x00, 0x00, 16)},
       ZI_ERR_OK,
       {Seq(16, 0x90), 16}},
      {"EraseCOS_Response",
       [](CCommandBed& b, Outcome&) { return b.m_chip.EraseCOS_Response(Seq(16).data(), 16); },
       {},
       {Plain(0x08, 0x01, 0x00, 0, Seq(16))}},
      {"EraseMF_Request",
       [](CCommandBed& b, Outcome& o) {
         return CallOut(o, 16, [&](BYTE* p, DWORD* n) { return b.m_chip.EraseMF_Request(p, n); });
       },
       {Ok(Seq(16, 0x70))},
       {Plain(0x09, 0x00, 0x00, 16)},
       ZI_ERR_OK,
       {Seq(16, 0x70), 16}},
      {"EraseMF_Response",
       [](CCommandBed& b, Outcome&) { return b.m_chip.EraseMF_Response(Seq(16).data(), 16); },
       {},
       {Plain(0x09, 0x01, 0x00, 0, Seq(16))}},
      {"EraseFlash", [](CCommandBed& b, Outcome&) { return b.m_chip.EraseFlash(); }, {}, {Plain(0xE1, 0x00, 0x00, 0)}},
      {"WriteFlash sends offset and 256 bytes",
       [](CCommandBed& b, Outcome&) { return b.m_chip.WriteFlash(0x1200, kFlashPiece.data()); },
       {},
       {Plain(0xE2, 0x00, 0x00, 0, Cat({BE32(0x1200), kFlashPiece}))}},
      {"WriteFlash of the button-confirm model",
       [](CCommandBed& b, Outcome&) { return b.m_chipTovu.WriteFlash(0x1200, kFlashPiece.data()); },
       {},
       {Plain(0xE9, 0x00, 0x00, 0, Cat({BE32(0x1200), kFlashPiece}))}},
      {"ReadFlash announces 256",
       [](CCommandBed& b, Outcome& o) { return ReadFlash(b.m_chip, o, 256); },
       {Ok(Seq(256, 7))},
       {Plain(0xE3, 0x00, 0x00, 256, BE32(0x1200))},
       ZI_ERR_OK,
       {Seq(256, 7), std::nullopt}},
      {"ReadFlash reply over the capacity",
       [](CCommandBed& b, Outcome& o) { return ReadFlash(b.m_chip, o, 256); },
       {Ok(Seq(257))},
       {Plain(0xE3, 0x00, 0x00, 256, BE32(0x1200))},
       ZI_ERR_BUFFER_TOO_SMALL},
      {"ReadFlash of the button-confirm model announces 2048",
       [](CCommandBed& b, Outcome& o) { return ReadFlash(b.m_chipTovu, o, 2048); },
       {Ok(Seq(2048, 3))},
       {Plain(0xEA, 0x00, 0x00, 2048, BE32(0x1200))},
       ZI_ERR_OK,
       {Seq(2048, 3), std::nullopt}},
  };
}

class ChipCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ChipCommands, Table) { RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Apdu, ChipCommands, ::testing::ValuesIn(ChipCases()), CaseName());

// Calls through a base class pointer must reach the overrides; if they were not virtual, the
// frames would carry 0xE2 and 0xE3 instead.
TEST(ChipCommandSlots, FlashCommandsDispatchToTheModel) {
  CCommandBed bed;
  CAPDUChip* pChip = &bed.m_chipTovu;
  // Sized for the derived model although the pointer is to the base: the read fills 2048 bytes,
  // and a 256-byte buffer would be overrun.
  Bytes buf(ZI_FLASH_READ_PIECE_TOVU);
  ASSERT_EQ(pChip->WriteFlash(0, kFlashPiece.data()), ZI_ERR_OK);
  ASSERT_EQ(pChip->ReadFlash(0, buf.data()), ZI_ERR_OK);
  const auto sent = bed.Sent();
  // Stops the test before the list is indexed if a frame is missing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ins, 0xE9);
  EXPECT_EQ(sent[1].ins, 0xEA);
  EXPECT_EQ(sent[1].le, 2048);
}

// Each call has one null pointer and otherwise usable arguments, so the refusal can be traced to
// that pointer.
TEST(ChipCommandChecks, MissingBuffersAreRefusedBeforeSending) {
  CCommandBed bed;
  DWORD nLen = 0;
  BYTE buf[16] = {};
  EXPECT_EQ(bed.m_chip.SetTokenLabel(nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_chip.SetTokenSN(nullptr, 4), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_chip.GetTokenSN(nullptr, &nLen), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_chip.GetChipSN(buf, nullptr), ZI_ERR_INVALID_PARAMETER);
  // The 16-byte buffer is smaller than the 64-byte signature of this algorithm, so the null check
  // must come before any copying.
  EXPECT_EQ(bed.m_chip.ExportAuthKey(ZI_ALG_SM4, nullptr, buf), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_chip.InitAuthKey(ZI_ALG_SM4, buf, 4, nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_chip.WriteFlash(0, nullptr), ZI_ERR_INVALID_PARAMETER);
  // The override is called directly because it does not go through the base version's check.
  EXPECT_EQ(bed.m_chipTovu.ReadFlash(0, nullptr), ZI_ERR_INVALID_PARAMETER);
  // One bed serves all the calls above, so this single check covers them together.
  EXPECT_TRUE(bed.Sent().empty());
}

}  // namespace
}  // namespace zimo::test::apdu
