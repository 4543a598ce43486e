// PIN and session commands of both models: channel key, external
// authentication, PIN status, challenges and responses, and the wireless
// commands of the button-confirm model.
#include "test_apdu_commands_fixture.h"

#include <zimo/ZiDefs.h>

namespace zimo::test::apdu {
namespace {

// Lives at namespace scope so that operations without captures can still use its data() when they
// run, after PinCases() has returned. The sequence starts at 0x40, which keeps it distinct from
// the two zero bytes that precede it in the frame.
const Bytes kResponse = Seq(128, 0x40);

// Challenge (16) and key (132) of a challenge request, concatenated.
template <class F>
CommandCase::Operation Challenge(F request) {
  // Wraps one challenge call so that its two output buffers come back as a single 148-byte vector.
  // The callable is captured by value because the operation runs after this function has returned.
  return [request](CCommandBed& b, Outcome& o) {
    // Both buffers start as 0xEE, so bytes the call left alone can be told from zeros it wrote.
    // The short-reply row depends on this: 20 bytes arrive and the other 128 must read 0, not
    // 0xEE.
    Bytes challenge(ZI_PIN_CHALLENGE_LEN, 0xEE);
    Bytes key(ZI_PIN_CHALLENGE_KEY_LEN, 0xEE);
    const HRESULT hr = request(b, challenge.data(), key.data());
    // Runs after a failure as well, which lets failing rows compare against kFresh. In a full
    // reply, byte 16 must become key[0]; a wrong split would show up as shifted or leftover bytes.
    o.out = Cat({challenge, key});
    return hr;
  };
}

// Builds a status query whose outcome is laid out in reply order, which is not the order of the
// out-parameters of GetPINStatus.
CommandCase::Operation PinStatus(BYTE byPINType) {
  return [byPINType](CCommandBed& b, Outcome& o) {
    BYTE left = 0xEE, sec = 0xEE, def = 0xEE, extra = 0xEE;
    const HRESULT hr = b.m_pin.GetPINStatus(byPINType, &left, &sec, &def, &extra);
    // The parameters run left, sec, def, extra, while the reply runs extra, left, def, sec. For
    // the reply 01 05 00 02 the call must set extra 1, left 5, def 0 and sec 2, and this line
    // rebuilds 01 05 00 02 from them. Two swapped out-parameters would break the match. After a
    // failure all four must still be 0xEE.
    o.out = {extra, left, def, sec};
    return hr;
  };
}

// Builds a PIN check with a response of chosen length, so that the rows can probe the limit. The
// PIN type is expected in P2. The auth code has room for ZI_AUTH_CODE_LEN bytes, so a 17-byte code
// must fail and leave the length untouched.
CommandCase::Operation Verify(BYTE byPINType, DWORD nResponseLen) {
  return [=](CCommandBed& b, Outcome& o) {
    return CallOut(o, ZI_AUTH_CODE_LEN, [&](BYTE* p, DWORD* n) {
      // The temporary from Seq lives until the end of the full expression, so its pointer stays
      // valid for the whole call. Storing data() in a variable beforehand would leave it dangling.
      return b.m_pin.VerifyPIN_Response(byPINType, Seq(nResponseLen).data(), nResponseLen, p, n);
    });
  };
}

// This overload takes no PIN type, and its rows expect P2 0 where those of Verify expect the type.
// The length limit is the same: 255 bytes are refused.
CommandCase::Operation TovuVerify(DWORD nResponseLen) {
  return [=](CCommandBed& b, Outcome& o) {
    return CallOut(o, ZI_AUTH_CODE_LEN, [&](BYTE* p, DWORD* n) {
      return b.m_pinTovu.VerifyPIN_Response(Seq(nResponseLen).data(), nResponseLen, p, n);
    });
  };
}

// What Challenge reports when neither buffer was written: 16 + 132 = 148 bytes of 0xEE. Failing
// rows use it to show that no part of a refused or oversized reply reached the caller.
const Bytes kFresh = Fill(ZI_PIN_CHALLENGE_LEN + ZI_PIN_CHALLENGE_KEY_LEN, 0xEE);

// A row holds a name, the operation, the replies to script, the frames that must be sent and,
// where given, the HRESULT and the outcome. The outcome pairs the output bytes with the reported
// length: std::nullopt where the call has no length parameter, kUntouched where a failed call must
// not change it. Plain and Secure take INS, P1, P2, Le and the data. A row with no replies and no
// frames expects the call to fail before anything is sent.
std::vector<CommandCase> PinCases() {
  // Two zero bytes that lead the data of the secure PIN commands and form the whole data of
  // ClearAuthCode. They count towards the length: a 254-byte response makes 256 data bytes and is
  // sent, while 255 would make 257 and must give ZI_ERR_INVALID_LENGTH. The wireless rows do not
  // use them.
  const Bytes prefix = BE16(0);
  return {
      // --- channel key and external authentication
      {"SetSessionKey",
       [](CCommandBed& b, Outcome&) { return b.m_pin.SetSessionKey(Seq(113).data(), 113); },
       {},
       {Plain(0x0A, 0x00, 0x00, 0, Seq(113))}},
      {"CheckSessionKey is the administrator PIN's status",
       [](CCommandBed& b, Outcome&) { return b.m_pin.CheckSessionKey(); },
       {Ok({1, 2, 3, 4})},
       {Secure(0x14, 0x00, 0x00, 4, prefix)}},
      {"CheckSessionKey passes a renewal status on",
       [](CCommandBed& b, Outcome&) { return b.m_pin.CheckSessionKey(); },
       {Status(0xF525)},
       {Secure(0x14, 0x00, 0x00, 4, prefix)},
       ZI_ERR_SESSION_RENEW_1},
      {"ExternalAuth_Request",
       [](CCommandBed& b, Outcome& o) {
         // The capacity of 16 matches the Le expected in the frame, and a full reply sets the
         // length to 16.
         return CallOut(o, 16, [&](BYTE* p, DWORD* n) { return b.m_pin.ExternalAuth_Request(p, n); });
       },
       {Ok(Seq(16, 0x21))},
       {Plain(0x10, 0x00, 0x00, 16)},
       ZI_ERR_OK,
       {Seq(16, 0x21), 16}},
      {"ExternalAuth_Request shorter challenge",
       [](CCommandBed& b, Outcome& o) {
         // Only 8 bytes arrive although Le asks for 16, and that is no error. The length must come
         // from the reply, so callers have to use the returned value and not their capacity.
         return CallOut(o, 16, [&](BYTE* p, DWORD* n) { return b.m_pin.ExternalAuth_Request(p, n); });
       },
       {Ok(Seq(8, 0x21))},
       {Plain(0x10, 0x00, 0x00, 16)},
       ZI_ERR_OK,
       {Seq(8, 0x21), 8}},
      {"ExternalAuth_Response",
       [](CCommandBed& b, Outcome&) { return b.m_pin.ExternalAuth_Response(Seq(16).data(), 16); },
       {},
       {Plain(0x10, 0x01, 0x00, 0, Seq(16))}},

      // --- PIN status: byte 0 extra, 1 tries left, 2 default, 3 security state
      {"GetPINStatus hands out the four bytes",
       PinStatus(ZI_PIN_TYPE_USER),
       {Ok({0x01, 0x05, 0x00, 0x02})},
       {Secure(0x14, 0x00, 0x01, 4, prefix)},
       ZI_ERR_OK,
       {{0x01, 0x05, 0x00, 0x02}, std::nullopt}},
      {"GetPINStatus failure writes nothing",
       PinStatus(ZI_PIN_TYPE_ADMIN),
       {Status(0x6982)},
       {Secure(0x14, 0x00, 0x00, 4, prefix)},
       ZI_ERR_SECURITY_STATUS,
       {{0xEE, 0xEE, 0xEE, 0xEE}, std::nullopt}},
      {"GetPINStatus with no destinations still asks",
       [](CCommandBed& b, Outcome&) { return b.m_pin.GetPINStatus(1, nullptr, nullptr, nullptr, nullptr); },
       {Ok({1, 2, 3, 4})},
       {Secure(0x14, 0x00, 0x01, 4, prefix)}},

      // --- challenges: exactly 16 + 132 bytes whatever the reply's length
      {"VerifyPIN_Request",
       Challenge([](CCommandBed& b, BYTE* c, BYTE* k) { return b.m_pin.VerifyPIN_Request(c, k); }),
       {Ok(Seq(148, 1))},
       {Secure(0x18, 0x00, 0x00, 148, prefix)},
       ZI_ERR_OK,
       {Seq(148, 1), std::nullopt}},
      {"VerifyPIN_Request short reply copies zeros",
       Challenge([](CCommandBed& b, BYTE* c, BYTE* k) { return b.m_pin.VerifyPIN_Request(c, k); }),
       {Ok(Seq(20, 1))},
       {Secure(0x18, 0x00, 0x00, 148, prefix)},
       ZI_ERR_OK,
       {Cat({Seq(20, 1), Fill(128, 0)}), std::nullopt}},
      {"VerifyPIN_Request reply over the capacity",
       Challenge([](CCommandBed& b, BYTE* c, BYTE* k) { return b.m_pin.VerifyPIN_Request(c, k); }),
       {Ok(Seq(149))},
       {Secure(0x18, 0x00, 0x00, 148, prefix)},
       ZI_ERR_BUFFER_TOO_SMALL,
       {kFresh, std::nullopt}},
      {"ChangePIN_Request",
       Challenge([](CCommandBed& b, BYTE* c, BYTE* k) { return b.m_pin.ChangePIN_Request(c, k); }),
       {Ok(Seq(148, 2))},
       {Secure(0x16, 0x00, 0x00, 148, prefix)},
       ZI_ERR_OK,
       {Seq(148, 2), std::nullopt}},
      {"UnlockPIN_Request",
       Challenge([](CCommandBed& b, BYTE* c, BYTE* k) { return b.m_pin.UnlockPIN_Request(c, k); }),
       {Ok(Seq(148, 3))},
       {Secure(0x1A, 0x00, 0x00, 148, prefix)},
       ZI_ERR_OK,
       {Seq(148, 3), std::nullopt}},
      {"ResetApplication_Request",
       Challenge([](CCommandBed& b, BYTE* c, BYTE* k) { return b.m_pin.ResetApplication_Request(c, k); }),
       {Ok(Seq(148, 4))},
       {Secure(0x2B, 0x00, 0x00, 148, prefix)},
       ZI_ERR_OK,
       {Seq(148, 4), std::nullopt}},
      {"GetChallengeCode without the key",
       Challenge([](CCommandBed& b, BYTE* c, BYTE*) { return b.m_pin.GetChallengeCode(0x18, c, nullptr); }),
       {Ok(Seq(148, 5))},
       {Secure(0x18, 0x00, 0x00, 148, prefix)},
       ZI_ERR_OK,
       {Cat({Seq(16, 5), Fill(132, 0xEE)}), std::nullopt}},

      // --- responses
      {"VerifyPIN_Response returns the auth code",
       Verify(ZI_PIN_TYPE_USER, 128),
       {Ok(Seq(16, 0xA0))},
       {Secure(0x18, 0x01, 0x01, 16, Cat({prefix, Seq(128)}))},
       ZI_ERR_OK,
       {Seq(16, 0xA0), 16}},
      {"VerifyPIN_Response wrong PIN",
       Verify(ZI_PIN_TYPE_USER, 128),
       {Status(0x63C2)},
       {Secure(0x18, 0x01, 0x01, 16, Cat({prefix, Seq(128)}))},
       static_cast<HRESULT>(0x800063C2u),
       {{}, kUntouched}},
      {"VerifyPIN_Response of 254 bytes",
       Verify(ZI_PIN_TYPE_ADMIN, 254),
       {Ok(Seq(16))},
       {Secure(0x18, 0x01, 0x00, 16, Cat({prefix, Seq(254)}))},
       ZI_ERR_OK,
       {Seq(16), 16}},
      {"VerifyPIN_Response of 255 bytes sends nothing",
       Verify(ZI_PIN_TYPE_USER, 255),
       {},
       {},
       ZI_ERR_INVALID_LENGTH,
       {{}, kUntouched}},
      {"VerifyPIN_Response auth code over the capacity",
       Verify(ZI_PIN_TYPE_USER, 128),
       {Ok(Seq(17))},
       {Secure(0x18, 0x01, 0x01, 16, Cat({prefix, Seq(128)}))},
       ZI_ERR_BUFFER_TOO_SMALL,
       {{}, kUntouched}},
      {"ChangePIN_Response",
       [](CCommandBed& b, Outcome&) { return b.m_pin.ChangePIN_Response(ZI_PIN_TYPE_ADMIN, kResponse.data(), 128); },
       {},
       {Secure(0x16, 0x01, 0x00, 0, Cat({prefix, kResponse}))}},
      {"ChangePIN_Response of 255 bytes sends nothing",
       [](CCommandBed& b, Outcome&) { return b.m_pin.ChangePIN_Response(1, Seq(255).data(), 255); },
       {},
       {},
       ZI_ERR_INVALID_LENGTH},
      {"UnlockPIN_Response flag 1 sends P2 0",
       [](CCommandBed& b, Outcome&) { return b.m_pin.UnlockPIN_Response(1, kResponse.data(), 128); },
       {},
       {Secure(0x1A, 0x01, 0x00, 0, Cat({prefix, kResponse}))}},
      {"UnlockPIN_Response flag 3 sends P2 1",
       [](CCommandBed& b, Outcome&) { return b.m_pin.UnlockPIN_Response(3, kResponse.data(), 128); },
       {},
       {Secure(0x1A, 0x01, 0x01, 0, Cat({prefix, kResponse}))}},
      {"UnlockPIN_Response flag 2 sends P2 1",
       [](CCommandBed& b, Outcome&) { return b.m_pin.UnlockPIN_Response(2, kResponse.data(), 128); },
       {},
       {Secure(0x1A, 0x01, 0x01, 0, Cat({prefix, kResponse}))}},
      {"ResetApplication_Response flag 1 sends P2 0",
       [](CCommandBed& b, Outcome&) { return b.m_pin.ResetApplication_Response(1, kResponse.data(), 128); },
       {},
       {Secure(0x2B, 0x01, 0x00, 0, Cat({prefix, kResponse}))}},
      {"ResetApplication_Response flag 3 sends P2 1",
       [](CCommandBed& b, Outcome&) { return b.m_pin.ResetApplication_Response(3, Seq(40).data(), 40); },
       {},
       {Secure(0x2B, 0x01, 0x01, 0, Cat({prefix, Seq(40)}))}},
      {"ResetApplication_Response of 255 bytes sends nothing",
       [](CCommandBed& b, Outcome&) { return b.m_pin.ResetApplication_Response(3, Seq(255).data(), 255); },
       {},
       {},
       ZI_ERR_INVALID_LENGTH},
      {"ResetResponse",
       [](CCommandBed& b, Outcome&) { return b.m_pin.ResetResponse(0x1A, 0x05, Seq(4).data(), 4); },
       {},
       {Secure(0x1A, 0x01, 0x05, 0, Cat({prefix, Seq(4)}))}},
      {"ClearAuthCode sends two zero bytes",
       [](CCommandBed& b, Outcome&) { return b.m_pin.ClearAuthCode(); },
       {},
       {Plain(0x1C, 0x00, 0x00, 0, prefix)}},

      // --- button-confirm model
      {"Tovu GetChallengeCode carries P2",
       Challenge([](CCommandBed& b, BYTE* c, BYTE* k) { return b.m_pinTovu.GetChallengeCode(0x18, 0x01, c, k); }),
       {Ok(Seq(148, 6))},
       {Secure(0x18, 0x00, 0x01, 148, prefix)},
       ZI_ERR_OK,
       {Seq(148, 6), std::nullopt}},
      {"Tovu VerifyPIN_Request sends the PIN type",
       Challenge([](CCommandBed& b, BYTE* c, BYTE* k) { return b.m_pinTovu.VerifyPIN_Request(1, c, k); }),
       {Ok(Seq(148, 7))},
       {Secure(0x18, 0x00, 0x01, 148, prefix)},
       ZI_ERR_OK,
       {Seq(148, 7), std::nullopt}},
      {"Tovu ChangePIN_Request sends the PIN type",
       Challenge([](CCommandBed& b, BYTE* c, BYTE* k) { return b.m_pinTovu.ChangePIN_Request(0, c, k); }),
       {Ok(Seq(148, 8))},
       {Secure(0x16, 0x00, 0x00, 148, prefix)},
       ZI_ERR_OK,
       {Seq(148, 8), std::nullopt}},
      {"Tovu challenge while the token waits for its button",
       Challenge([](CCommandBed& b, BYTE* c, BYTE* k) { return b.m_pinTovu.VerifyPIN_Request(1, c, k); }),
       {Status(0xF321)},
       {Secure(0x18, 0x00, 0x01, 148, prefix)},
       ZI_ERR_WAIT_BUTTON,
       {kFresh, std::nullopt}},
      {"Tovu VerifyPIN_Response sends P2 0",
       TovuVerify(128),
       {Ok(Seq(16, 0xB0))},
       {Secure(0x18, 0x01, 0x00, 16, Cat({prefix, Seq(128)}))},
       ZI_ERR_OK,
       {Seq(16, 0xB0), 16}},
      {"Tovu VerifyPIN_Response of 255 bytes sends nothing",
       TovuVerify(255),
       {},
       {},
       ZI_ERR_INVALID_LENGTH,
       {{}, kUntouched}},
      {"Tovu ChangePIN_Response sends P2 0",
       [](CCommandBed& b, Outcome&) { return b.m_pinTovu.ChangePIN_Response(kResponse.data(), 128); },
       {},
       {Secure(0x16, 0x01, 0x00, 0, Cat({prefix, kResponse}))}},
      {"WirelessAuth",
       [](CCommandBed& b, Outcome& o) {
         return CallOut(o, 64, [&](BYTE* p, DWORD* n) {
           // The algorithm goes into P1, here as 0x11, and P2 stays 0. The auth code must come
           // before the 64 input bytes in the data.
           return b.m_pinTovu.WirelessAuth(ZI_ALG_SM2, kAuthCode.data(), Seq(64, 0x50).data(), 64, p, n);
         });
       },
       {Ok(Seq(64, 0x99))},
       {Secure(0x1D, 0x11, 0x00, 64, Cat({Auth(), Seq(64, 0x50)}))},
       ZI_ERR_OK,
       {Seq(64, 0x99), 64}},
      {"WirelessAuth answer over the capacity",
       [](CCommandBed& b, Outcome& o) {
         // One byte too few: 65 bytes arrive for a capacity of 64. The frame is still sent,
         // because the excess only shows in the reply, but no partial answer may be handed out.
         return CallOut(o, 64, [&](BYTE* p, DWORD* n) {
           // A second algorithm shows that P1 follows the argument: 0x06 here, 0x11 in the row
           // before.
           return b.m_pinTovu.WirelessAuth(ZI_ALG_POINT65, kAuthCode.data(), Seq(64).data(), 64, p, n);
         });
       },
       {Ok(Seq(65))},
       {Secure(0x1D, 0x06, 0x00, 64, Cat({Auth(), Seq(64)}))},
       ZI_ERR_BUFFER_TOO_SMALL,
       {{}, kUntouched}},
      {"WirelessIdentify_Request",
       [](CCommandBed& b, Outcome& o) {
         return CallOut(o, 16, [&](BYTE* p, DWORD* n) {
           // Unlike WirelessAuth, the algorithm goes into P2, since P1 tells the request (0) from
           // the response (1). The two inputs start at 1 and 0x80, so exchanging them would change
           // the expected data.
           return b.m_pinTovu.WirelessIdentify_Request(ZI_ALG_SM2, Seq(64, 1).data(), 64, Seq(64, 0x80).data(), 64, p,
                                                       n);
         });
       },
       {Ok(Seq(16, 0x33))},
       {Secure(0x1E, 0x00, 0x11, 16, Cat({Seq(64, 1), Seq(64, 0x80)}))},
       ZI_ERR_OK,
       {Seq(16, 0x33), 16}},
      {"WirelessIdentify_Response",
       [](CCommandBed& b, Outcome& o) {
         return CallOut(o, 16, [&](BYTE* p, DWORD* n) {
           // The first argument goes into P2 and P1 is 1. The inputs of 32 and 64 bytes make 96
           // data bytes with no length field between them, so their order must be kept.
           return b.m_pinTovu.WirelessIdentify_Response(0x01, Seq(32, 1).data(), 32, Seq(64, 0x80).data(), 64, p, n);
         });
       },
       {Ok(Seq(16, 0x44))},
       {Secure(0x1E, 0x01, 0x01, 16, Cat({Seq(32, 1), Seq(64, 0x80)}))},
       ZI_ERR_OK,
       {Seq(16, 0x44), 16}},
      {"WirelessIdentify_Response refused",
       [](CCommandBed& b, Outcome& o) {
         return CallOut(o, 16, [&](BYTE* p, DWORD* n) {
           // Same call and frame as the row before; only the status differs. 0x6982 must become
           // ZI_ERR_SECURITY_STATUS, with no output and the length unchanged.
           return b.m_pinTovu.WirelessIdentify_Response(0x01, Seq(32, 1).data(), 32, Seq(64, 0x80).data(), 64, p, n);
         });
       },
       {Status(0x6982)},
       {Secure(0x1E, 0x01, 0x01, 16, Cat({Seq(32, 1), Seq(64, 0x80)}))},
       ZI_ERR_SECURITY_STATUS,
       {{}, kUntouched}},
  };
}

// Holds no state of its own: an operation works on the CCommandBed it is handed.
class PinCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(PinCommands, Table) { RunCase(GetParam()); }

// gtest requires parameter names to be unique and made of letters, digits and underscores, so a
// new row needs a text that stays distinct once CaseName() has rendered it.
INSTANTIATE_TEST_SUITE_P(Apdu, PinCommands, ::testing::ValuesIn(PinCases()), CaseName());

// Calls the five-argument VerifyPIN_Response on a button-confirm object. The base pointer selects
// that form; the four-argument one of CAPDUPinTovu would send P2 0 instead of the PIN type.
TEST(PinCommandSlots, PlainMethodsWorkOnTheButtonConfirmObject) {
  CCommandBed bed;
  CAPDUPin* pPin = &bed.m_pinTovu;
  bed.Script({Ok(Seq(16))});
  Bytes authCode(16);
  // Goes in as 0 and the call must still succeed, so the incoming value is not taken as the
  // capacity. The buffer itself must have room for the 16-byte code.
  DWORD nLen = 0;
  ASSERT_EQ(pPin->VerifyPIN_Response(ZI_PIN_TYPE_USER, kResponse.data(), 128, authCode.data(), &nLen), ZI_ERR_OK);
  // Ends the test if no frame was sent, because the next line indexes the first one.
  ASSERT_EQ(bed.Sent().size(), 1u);
  EXPECT_EQ(bed.Sent()[0].p2, ZI_PIN_TYPE_USER);
  // Confirms that the object behind the base pointer is still the button-confirm type. This
  // compiles only while CAPDUPin is polymorphic.
  EXPECT_NE(dynamic_cast<CAPDUPinTovu*>(pPin), nullptr);
}

// Each call lacks one required pointer and has otherwise plausible arguments, so the null alone
// has to cause the refusal. No reply is scripted because none may be needed.
TEST(PinCommandChecks, MissingArgumentsAreRefusedBeforeSending) {
  CCommandBed bed;
  // Large enough for a whole challenge, 16 + 132 bytes. It serves as input and output alike, which
  // works here because the calls must stop at their argument checks.
  BYTE buf[148] = {};
  DWORD nLen = 0;
  EXPECT_EQ(bed.m_pin.SetSessionKey(nullptr, 16), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_pin.ExternalAuth_Request(nullptr, &nLen), ZI_ERR_INVALID_PARAMETER);
  // Only the challenge is mandatory: the table has a row where a null key is accepted.
  EXPECT_EQ(bed.m_pin.GetChallengeCode(0x18, nullptr, buf), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_pin.VerifyPIN_Response(1, buf, 128, nullptr, &nLen), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_pin.ChangePIN_Response(1, nullptr, 128), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.m_pinTovu.WirelessAuth(17, nullptr, buf, 64, buf, &nLen), ZI_ERR_INVALID_PARAMETER);
  // Here the output buffer is missing while both inputs are present; the line before leaves out
  // the auth code instead.
  EXPECT_EQ(bed.m_pinTovu.WirelessIdentify_Request(17, buf, 64, buf, 64, nullptr, &nLen), ZI_ERR_INVALID_PARAMETER);
  // One check at the end covers all the calls above, as they share the same bed.
  EXPECT_TRUE(bed.Sent().empty());
}

}  // namespace
}  // namespace zimo::test::apdu
