// The challenge and auth codes: golden records, the writers' bounds and
// every check of both readers, in their order, with its result and step.
#include <gtest/gtest.h>
#include <zimo/manager/unlock/UnlockCodes.h>

#include <cwctype>
#include <functional>
#include <string>
#include <vector>

using namespace zimo::manager::unlock;

namespace {

// Serial "TK000001", challenge A0..AF, version 1, unlock, flag 6 clear.
constexpr wchar_t kGoldenChallenge[] =
    L"14f40218544b303030303031a0a1a2a3a4a5a6a7a8a9aaabacadaeaf0000000000000000eb71a1ba";
// Serial "TK000001", payload 40..7F, unlock, flag 6 clear.
constexpr wchar_t kGoldenAuth[] =
    L"14f48200544b3030303030310000000000000000404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
    L"606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7faf45615f";

// Eight bytes with no terminator, the same serial that both golden records carry. ChallengeData()
// depends on that: padding here would move the challenge bytes and change the data length.
std::vector<BYTE> Serial() { return {'T', 'K', '0', '0', '0', '0', '0', '1'}; }

// The serial is followed directly by the 16 challenge bytes: 8 + 16 = 24 bytes, which is the 0x18
// in the fourth byte of the golden challenge. The writer pads the 32-byte data field with zeros
// behind them.
std::vector<BYTE> ChallengeData() {
  std::vector<BYTE> data = Serial();
  for (BYTE b = 0xA0; b < 0xB0; ++b) data.push_back(b);
  return data;
}

// 64 bytes, exactly the size of the payload field, so the golden auth code holds no payload
// padding: 4 header + 16 serial + 64 payload + 4 checksum = 88 bytes, or 176 digits.
std::vector<BYTE> Payload() {
  std::vector<BYTE> payload;
  for (BYTE b = 0x40; b < 0x80; ++b) payload.push_back(b);
  return payload;
}

// N is the record's size in bytes, half the number of digits: 40 for a challenge, 88 for an auth
// code. A text that does not convert is recorded as a failure, but the function still returns,
// since the ASSERT macros cannot be used where a value is returned.
template <size_t N>
std::array<BYTE, N> FromText(const std::wstring& text) {
  std::array<BYTE, N> record{};
  EXPECT_TRUE(HexStringToBinary(text, record));
  return record;
}

// The record after a change, written back as text; with bSum the checksum
// is made again, so the change reaches the checks behind it.
template <size_t N>
std::wstring Mutated(const std::wstring& text, const std::function<void(std::array<BYTE, N>&)>& fnChange, bool bSum) {
  auto record = FromText<N>(text);
  fnChange(record);
  if (bSum) {
    // The last four bytes hold the checksum over everything before them, so a 40-byte record is
    // summed over its first 36 bytes. Cases that must fail at the checksum itself do not come
    // through here; they change a digit of the text directly.
    const auto sum = CalculateUnlockCheckSum(std::span(record).first(N - 4));
    std::copy(sum.begin(), sum.end(), record.end() - 4);
  }
  std::wstring out;
  BinaryToHexString(record, out);
  return out;
}

// Only the letters a to f change. The readers must take both forms, since these codes may arrive
// in either case.
std::wstring Upper(std::wstring text) {
  for (auto& ch : text) ch = static_cast<wchar_t>(std::towupper(ch));
  return text;
}

}  // namespace

TEST(UnlockCodes, ChallengeGoldenRecord) {
  std::wstring code;
  // The header reads 14 f4 for the product id, 02 for the flags (version 1 shifted left by one,
  // mode bit 0 clear) and 18 for the data length.
  ASSERT_EQ(PackChallengeCode(ChallengeData(), 1, UNLOCK_MODE_UNLOCK, 0, UNLOCK_PRODUCT_ID, &code), S_OK);
  EXPECT_EQ(code, kGoldenChallenge);
  // Reset mode: flags 03; an 8-character serial gives data length 24 (0x18).
  ASSERT_EQ(PackChallengeCode(ChallengeData(), 1, UNLOCK_MODE_RESET, 0, UNLOCK_PRODUCT_ID, &code), S_OK);
  EXPECT_EQ(code.substr(0, 8), L"14f40318");
}

TEST(UnlockCodes, AuthGoldenRecord) {
  std::wstring code;
  // The flag byte here is 0x82: 0x80 marks an auth record and 0x02 is version 1. The writer takes
  // no version argument, so the version is its own choice.
  ASSERT_EQ(PackAuthCode(AUTH_KIND_RECORD, L"TK000001", Payload(), UNLOCK_MODE_UNLOCK, 0, UNLOCK_PRODUCT_ID, &code),
            S_OK);
  EXPECT_EQ(code, kGoldenAuth);
  // Reset with flag 6: 0xC3.
  ASSERT_EQ(PackAuthCode(AUTH_KIND_RECORD, L"TK000001", Payload(), UNLOCK_MODE_RESET, 1, UNLOCK_PRODUCT_ID, &code),
            S_OK);
  // 0xC3 is 0x80 (auth record) + 0x40 (flag 6) + 0x02 (version 1) + 0x01 (reset).
  EXPECT_EQ(code.substr(0, 6), L"14f4c3");
  // Any other kind: the payload's digits alone.
  ASSERT_EQ(PackAuthCode(0, L"TK000001", std::vector<BYTE>{0xAB, 0x01}, 0, 0, UNLOCK_PRODUCT_ID, &code), S_OK);
  // Two bytes give four digits: no header, serial, padding or checksum is added, and the serial
  // passed in leaves no trace.
  EXPECT_EQ(code, L"ab01");
}

TEST(UnlockCodes, WritersRefuseWhatDoesNotFit) {
  std::wstring code = L"kept";
  // The data field holds 32 bytes, so 33 is the first size that no longer fits. The next two calls
  // do the same for the 16-byte serial field (17 characters) and the 64-byte payload field (65
  // bytes).
  EXPECT_EQ(PackChallengeCode(std::vector<BYTE>(33, 'A'), 1, 0, 0, UNLOCK_PRODUCT_ID, &code), E_INVALIDARG);
  EXPECT_EQ(PackAuthCode(AUTH_KIND_RECORD, L"ABCDEFGHIJKLMNOPQ", Payload(), 0, 0, UNLOCK_PRODUCT_ID, &code),
            E_INVALIDARG);
  EXPECT_EQ(PackAuthCode(AUTH_KIND_RECORD, L"TK1", std::vector<BYTE>(65, 1), 0, 0, UNLOCK_PRODUCT_ID, &code),
            E_INVALIDARG);
  // A refused call leaves the caller's string alone, so an earlier code is neither cleared nor
  // half overwritten.
  EXPECT_EQ(code, L"kept");
  // A serial of 16 bytes fills the field without a terminator and reads back.
  ASSERT_EQ(PackAuthCode(AUTH_KIND_RECORD, L"ABCDEFGHIJKLMNOP", Payload(), 0, 0, UNLOCK_PRODUCT_ID, &code), S_OK);
  AuthRecord record{};
  // With all 16 bytes in use the reader must stop at the end of the field, or it would run on into
  // the payload. The expected serial is given in lower case because the comparison ignores case.
  EXPECT_EQ(UnpackAuthCode(code, UNLOCK_PRODUCT_ID, L"abcdefghijklmnop", 0, &record, nullptr, nullptr), S_OK);
}

// One row of the challenge reader's table. A null step selects the success checks in the loop, so
// it must go together with S_OK.
struct SChallengeCase {
  const char* pszName;
  std::wstring code;
  HRESULT hrExpected;
  const wchar_t* pszStep;  // the failing step, or null
};

TEST(UnlockCodes, ChallengeReaderChecksInOrder) {
  const std::wstring golden = kGoldenChallenge;
  using R = ChallengeRecord;
  // Most changes go through Mutated so that the checksum is right and the named check is the one
  // that fails. The row with 79 characters and a letter g breaks two rules and must report the
  // length, which shows that the length is checked before the digits. The serial starts at byte 4,
  // so r[6] is its third character and r[11] its eighth and last. Clearing with 0xF1 removes the
  // version bits 1 to 3; version 0 passes here, while the auth reader refuses it.
  const std::vector<SChallengeCase> cases = {
      {"golden", golden, S_OK, nullptr},
      {"upper-case digits", Upper(golden), S_OK, nullptr},
      {"version 0 accepted", Mutated<40>(golden, [](R& r) { r[2] &= 0xF1; }, true), S_OK, nullptr},
      {"79 characters", golden.substr(0, 79), UNLOCK_E_BAD_LENGTH, L"Check UKeyChallengeCode length"},
      {"81 characters", golden + L"0", UNLOCK_E_BAD_LENGTH, L"Check UKeyChallengeCode length"},
      {"79 with a non-hex character", L"g" + golden.substr(0, 78), UNLOCK_E_BAD_LENGTH,
       L"Check UKeyChallengeCode length"},
      {"letter g", L"g" + golden.substr(1), UNLOCK_E_BAD_DATA, L"Check challenge code charactor"},
      {"a blank", golden.substr(0, 40) + L" " + golden.substr(41), UNLOCK_E_BAD_DATA, L"Check challenge code charactor"},
      {"version 2", Mutated<40>(golden, [](R& r) { r[2] = (r[2] & 0xF1) | (2 << 1); }, true), UNLOCK_E_BAD_VERSION,
       L"Check challenge code version"},
      {"a digit changed", golden.substr(0, 20) + (golden[20] == L'0' ? L"1" : L"0") + golden.substr(21),
       UNLOCK_E_BAD_DATA, L"Check CheckSum"},
      {"wrong product id", Mutated<40>(golden, [](R& r) { r[0] = 0x15; }, true), UNLOCK_E_BAD_DATA, L"Check DevicePID"},
      {"record kind bit", Mutated<40>(golden, [](R& r) { r[2] |= 0x80; }, true), UNLOCK_E_BAD_DATA, L"Check Flag"},
      {"data length 19", Mutated<40>(golden, [](R& r) { r[3] = 19; }, true), UNLOCK_E_BAD_DATA,
       L"Check UKeyChallengeCodeLen"},
      {"data length 33", Mutated<40>(golden, [](R& r) { r[3] = 33; }, true), UNLOCK_E_BAD_DATA,
       L"Check UKeyChallengeCodeLen"},
      {"control character in the serial", Mutated<40>(golden, [](R& r) { r[6] = 0x07; }, true), UNLOCK_E_BAD_DATA,
       L"Check DeviceSN"},
      {"DEL in the serial", Mutated<40>(golden, [](R& r) { r[11] = 0x7F; }, true), UNLOCK_E_BAD_DATA,
       L"Check DeviceSN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    ChallengeRecord record{};
    SChallengeInfo info;
    const wchar_t* pszStep = nullptr;
    EXPECT_EQ(UnpackChallengeCode(c.code, UNLOCK_PRODUCT_ID, &record, &info, &pszStep), c.hrExpected);
    if (c.pszStep == nullptr) {
      EXPECT_EQ(pszStep, nullptr);
      EXPECT_EQ(info.strSerial, L"TK000001");
      EXPECT_EQ(info.byMode, UNLOCK_MODE_UNLOCK);
    } else {
      ASSERT_NE(pszStep, nullptr);
      EXPECT_STREQ(pszStep, c.pszStep);
      // No serial is handed out for a refused code, even where the serial itself was readable, as
      // with a wrong product id.
      EXPECT_TRUE(info.strSerial.empty());
    }
  }
}

TEST(UnlockCodes, ChallengeReaderReturnsModeVersionFlag) {
  std::wstring code;
  // Each value differs from the golden record's (reset, version 0, flag 6 set), so a reader
  // returning fixed values or mixing up the bits would show.
  ASSERT_EQ(PackChallengeCode(ChallengeData(), 0, UNLOCK_MODE_RESET, 1, UNLOCK_PRODUCT_ID, &code), S_OK);
  ChallengeRecord record{};
  SChallengeInfo info;
  ASSERT_EQ(UnpackChallengeCode(code, UNLOCK_PRODUCT_ID, &record, &info), S_OK);
  EXPECT_EQ(info.byMode, UNLOCK_MODE_RESET);
  EXPECT_EQ(info.byVersion, 0);
  EXPECT_EQ(info.byFlag6, 1);
  // The product id is compared with the caller's argument, so the code just accepted is refused
  // for another product.
  EXPECT_EQ(UnpackChallengeCode(code, 0x1234, &record, nullptr), UNLOCK_E_BAD_DATA);
}

// The serial and mode here are what the caller expects of the code, not what it contains; several
// rows keep the golden code and change only these.
struct SAuthCase {
  const char* pszName;
  std::wstring code;
  const wchar_t* pszSerial;
  BYTE byMode;
  HRESULT hrExpected;
  const wchar_t* pszStep;
};

TEST(UnlockCodes, AuthReaderChecksInOrder) {
  const std::wstring golden = kGoldenAuth;
  using R = AuthRecord;
  // Digit 10 lies in the serial field, digit 60 in the payload.
  auto changed = [&](size_t n) { return golden.substr(0, n) + (golden[n] == L'0' ? L"1" : L"0") + golden.substr(n + 1); };
  // The NUL row still has 176 characters, so it passes the length check and must be caught as a
  // bad digit; a reader that stopped at the NUL would see 100. Digit 10 belongs to byte 5 and
  // digit 60 to byte 30, and as neither checksum is renewed both stop there. The longer serial
  // guards against comparing only the stored length. Unreadable serial bytes count as another
  // token's serial, not as bad data.
  const std::vector<SAuthCase> cases = {
      {"golden", golden, L"TK000001", 0, S_OK, nullptr},
      {"upper-case digits", Upper(golden), L"TK000001", 0, S_OK, nullptr},
      {"serial in another case", golden, L"tk000001", 0, S_OK, nullptr},
      {"175 characters", golden.substr(0, 175), L"TK000001", 0, UNLOCK_E_BAD_LENGTH, L"Check code length"},
      {"177 characters", golden + L"a", L"TK000001", 0, UNLOCK_E_BAD_LENGTH, L"Check code length"},
      {"10000 characters", std::wstring(10000, L'a'), L"TK000001", 0, UNLOCK_E_BAD_LENGTH, L"Check code length"},
      {"letter g", golden.substr(0, 100) + L"g" + golden.substr(101), L"TK000001", 0, UNLOCK_E_BAD_DATA,
       L"Check auth-code charactor"},
      {"a NUL inside", golden.substr(0, 100) + std::wstring(1, L'\0') + golden.substr(101), L"TK000001", 0,
       UNLOCK_E_BAD_DATA, L"Check auth-code charactor"},
      {"a line break inside", golden.substr(0, 100) + L"\n" + golden.substr(101), L"TK000001", 0, UNLOCK_E_BAD_DATA,
       L"Check auth-code charactor"},
      {"version 0", Mutated<88>(golden, [](R& r) { r[2] &= 0xF1; }, true), L"TK000001", 0, UNLOCK_E_BAD_VERSION,
       L"Check auth-code version"},
      {"version 2", Mutated<88>(golden, [](R& r) { r[2] = (r[2] & 0xF1) | (2 << 1); }, true), L"TK000001", 0,
       UNLOCK_E_BAD_VERSION, L"Check auth-code version"},
      {"a serial digit changed", changed(10), L"TK000001", 0, UNLOCK_E_BAD_DATA, L"Verify CheckSum"},
      {"a payload digit changed", changed(60), L"TK000001", 0, UNLOCK_E_BAD_DATA, L"Verify CheckSum"},
      {"record kind bit clear", Mutated<88>(golden, [](R& r) { r[2] &= 0x7F; }, true), L"TK000001", 0,
       UNLOCK_E_BAD_DATA, L"Check Flag (IsAuthCode)"},
      {"made for the other mode", golden, L"TK000001", 1, UNLOCK_E_BAD_DATA, L"Check Flag (IsReset)"},
      {"wrong product id", Mutated<88>(golden, [](R& r) { r[1] = 0xF5; }, true), L"TK000001", 0, UNLOCK_E_BAD_DATA,
       L"Check if device PID is match"},
      {"another token's serial", golden, L"TK000002", 0, UNLOCK_E_OTHER_TOKEN, L"Check if device sn is match"},
      {"a longer serial", golden, L"TK0000011", 0, UNLOCK_E_OTHER_TOKEN, L"Check if device sn is match"},
      {"a control character in the serial", Mutated<88>(golden, [](R& r) { r[5] = 0x07; }, true), L"TK000001", 0,
       UNLOCK_E_OTHER_TOKEN, L"Check if device sn is match"},
      {"bad UTF-8 in the serial", Mutated<88>(golden, [](R& r) { r[11] = 0xC0; }, true), L"TK000001", 0,
       UNLOCK_E_OTHER_TOKEN, L"Check if device sn is match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    AuthRecord record{};
    BOOL bChecked = FALSE;
    // 0xEE is a value the reader never gives for a single flag, so the checks below can tell
    // "written as 0" from "not written".
    BYTE byFlag6 = 0xEE;
    const wchar_t* pszStep = nullptr;
    EXPECT_EQ(UnpackAuthCode(c.code, UNLOCK_PRODUCT_ID, c.pszSerial, c.byMode, &record, &bChecked, &byFlag6, &pszStep),
              c.hrExpected);
    if (c.pszStep == nullptr) {
      EXPECT_EQ(pszStep, nullptr);
      EXPECT_TRUE(bChecked);
      EXPECT_EQ(byFlag6, 0);
      const auto payload = Payload();
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), record.begin() + AUTH_PAYLOAD_OFFSET));
    } else {
      ASSERT_NE(pszStep, nullptr);
      EXPECT_STREQ(pszStep, c.pszStep);
      // On any refusal in the table the checked mark stays FALSE and the flag keeps its starting
      // value, so a caller cannot mistake a half-read code for a good one.
      EXPECT_FALSE(bChecked);
      EXPECT_EQ(byFlag6, 0xEE);
    }
  }
}

TEST(UnlockCodes, AuthRoundTripPadsThePayload) {
  const std::vector<BYTE> payload = {1, 2, 3};
  std::wstring code;
  ASSERT_EQ(PackAuthCode(AUTH_KIND_RECORD, L"SN-9", payload, UNLOCK_MODE_RESET, 1, UNLOCK_PRODUCT_ID, &code), S_OK);
  // Three payload bytes still give a full-length code, since the fields have fixed sizes.
  ASSERT_EQ(code.size(), AUTH_CODE_CHARS);
  AuthRecord record{};
  BYTE byFlag6 = 0;
  ASSERT_EQ(UnpackAuthCode(code, UNLOCK_PRODUCT_ID, L"SN-9", UNLOCK_MODE_RESET, &record, nullptr, &byFlag6), S_OK);
  EXPECT_EQ(byFlag6, 1);
  // Naming three elements sets the other 61 to zero, so the comparison covers the padding too.
  std::array<BYTE, AUTH_PAYLOAD_BYTES> expected{1, 2, 3};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), record.begin() + AUTH_PAYLOAD_OFFSET));
  EXPECT_EQ(UnpackAuthCode(code, 0x1111, L"SN-9", UNLOCK_MODE_RESET, &record, nullptr, nullptr), UNLOCK_E_BAD_DATA);
}

TEST(UnlockCodes, ChallengeDataDropsTheSerialPadding) {
  // The answer has a fixed layout: a 16-byte serial field padded with zeros, then 16 challenge
  // bytes. Dropping the 8 padding bytes turns the 32 bytes into the 24 that PackChallengeCode
  // takes.
  std::vector<BYTE> answer(16, 0);
  const auto serial = Serial();
  std::copy(serial.begin(), serial.end(), answer.begin());
  for (BYTE b = 0xA0; b < 0xB0; ++b) answer.push_back(b);
  EXPECT_EQ(ChallengeDataFromAnswer(answer), ChallengeData());
  // A 16-byte serial has no padding; a zero inside the challenge is kept.
  std::vector<BYTE> full(32, 'S');
  // Index 20 is the fifth challenge byte. Removing zeros from the whole answer, not just from the
  // serial field, would lose it and shorten the challenge.
  full[20] = 0;
  EXPECT_EQ(ChallengeDataFromAnswer(full), full);
  // Answers of 16 and 33 bytes give an empty result, not a cut or partly filled one.
  EXPECT_TRUE(ChallengeDataFromAnswer(std::vector<BYTE>(16, 1)).empty());
  EXPECT_TRUE(ChallengeDataFromAnswer(std::vector<BYTE>(33, 1)).empty());
}
