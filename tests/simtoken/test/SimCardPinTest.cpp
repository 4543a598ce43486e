// PINs by challenge and response, try counters and blocking, unlock and
// application reset, and the button of the button-confirm model.
#include "SimCardTestSupport.h"

#include <zimo/sim/SimRootKeys.h>

namespace zimo::sim::test {
namespace {

// A row of the verification table. Both PIN types run with both placements of the type, because
// either form has to lead to the same card state.
struct SVerifyCase {
  const char* pszName;
  std::uint8_t byPinType;
  const char* pszPin;
  bool fTovu;  // PIN type in the request (button-confirm classes) or the response
};

class SimVerifyPinTest : public testing::TestWithParam<SVerifyCase> {};

// Goes through right, wrong and right again on one bench, so the later checks depend on the
// counter left by the earlier ones: 10, then 9, then 10.
TEST_P(SimVerifyPinTest, RightPinGivesAnAuthCodeWrongPinCostsATry) {
  const SVerifyCase& c = GetParam();
  auto bench = SessionBench();
  CHostChannel& host = bench->host;
  ASSERT_EQ(host.VerifyPin(c.byPinType, c.pszPin, c.fTovu), kSwOk);
  EXPECT_EQ(host.AuthCode().size(), 16u);
  EXPECT_EQ(bench->card.GetStatus().nVerifiedPin, c.byPinType);
  // Asks the card itself for the counters. The second byte of the reply is the tries left, and the
  // last one names the verified PIN: 1 for the user, 2 for the administrator, 0 when none is
  // verified, as the blocking test below sees it.
  const SReply status = host.Secure(0x14, 0, c.byPinType, 4, Bytes{0, 0});
  EXPECT_EQ(status.rgbData, (Bytes{10, 10, 1, static_cast<std::uint8_t>(c.byPinType == kSimPinUser ? 1 : 2)}));

  // The low bits of the status word carry the tries that remain, so the first failure out of 10
  // answers with the base value combined with 9.
  EXPECT_EQ(host.VerifyPin(c.byPinType, "000000", c.fTovu), kSwPinWrongBase | 9);
  EXPECT_EQ(bench->card.GetStatus().nVerifiedPin, -1);  // a failure drops the verified state
  EXPECT_EQ(bench->card.GetStatus().pins[c.byPinType].byTriesLeft, 9);
  // The other PIN keeps its own counter. The index 1 - type relies on the two PIN types being 0
  // and 1.
  EXPECT_EQ(bench->card.GetStatus().pins[1 - c.byPinType].byTriesLeft, 10);
  // A right PIN does not just stop the countdown, it refills the counter from 9 to 10.
  ASSERT_EQ(host.VerifyPin(c.byPinType, c.pszPin, c.fTovu), kSwOk);
  EXPECT_EQ(bench->card.GetStatus().pins[c.byPinType].byTriesLeft, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, SimVerifyPinTest,
    testing::Values(SVerifyCase{"UserTypeInResponse", kSimPinUser, kSimDefaultUserPin, false},
                    SVerifyCase{"UserTypeInRequest", kSimPinUser, kSimDefaultUserPin, true},
                    SVerifyCase{"AdminTypeInResponse", kSimPinAdmin, kSimDefaultAdminPin, false},
                    SVerifyCase{"AdminTypeInRequest", kSimPinAdmin, kSimDefaultAdminPin, true}),
    [](const auto& info) { return std::string(info.param.pszName); });

// Blocking is a state of the counter, not of the PIN value: once the counter is at 0, even the
// right PIN is refused, for verification and for change alike.
TEST(SimPin, CountsDownToBlockedAndStaysBlocked) {
  auto bench = SessionBench();
  CHostChannel& host = bench->host;
  // Ten wrong PINs answer with 9 down to 0 tries left. The tenth still gets the wrong-PIN status
  // with 0; the blocked status comes only from the next attempt on.
  for (int nLeft = 9; nLeft >= 0; --nLeft) {
    EXPECT_EQ(host.VerifyPin(kSimPinUser, "1111"), kSwPinWrongBase | nLeft);
  }
  EXPECT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwPinBlocked);
  EXPECT_EQ(host.Secure(0x14, 0, kSimPinUser, 4, Bytes{0, 0}).rgbData, (Bytes{10, 0, 1, 0}));
  EXPECT_EQ(host.ChangePin(kSimPinUser, kSimDefaultUserPin, "2222"), kSwPinBlocked);

  // The administrator PIN unlocks it: tries back, PIN kept.
  EXPECT_EQ(host.AdminByPin(0x1A, "wrong admin"), kSwPinWrongBase | 9);
  // Success also refills the administrator's own counter, which the wrong attempt just before had
  // brought down to 9.
  EXPECT_EQ(host.AdminByPin(0x1A, kSimDefaultAdminPin), kSwOk);
  EXPECT_EQ(bench->card.GetStatus().pins[kSimPinAdmin].byTriesLeft, 10);
  EXPECT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwOk);
}

// A change proves knowledge of the old PIN and shares the try counter with verification: the wrong
// old PIN brings it to 9, and the successful change puts it back to 10.
TEST(SimPin, ChangeStoresTheNewPinAndDropsTheVerifiedState) {
  auto bench = SessionBench();
  CHostChannel& host = bench->host;
  ASSERT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwOk);
  EXPECT_EQ(host.ChangePin(kSimPinUser, "999999", "12345678"), kSwPinWrongBase | 9);
  EXPECT_EQ(host.ChangePin(kSimPinUser, kSimDefaultUserPin, "12345678", true), kSwOk);
  EXPECT_EQ(bench->card.GetStatus().nVerifiedPin, -1);
  EXPECT_FALSE(bench->card.GetStatus().pins[kSimPinUser].fDefault);
  EXPECT_EQ(bench->card.GetStatus().pins[kSimPinUser].byTriesLeft, 10);
  // The former PIN now counts as any wrong one and costs a try; the verification after it restores
  // the counter.
  EXPECT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwPinWrongBase | 9);
  EXPECT_EQ(host.VerifyPin(kSimPinUser, "12345678"), kSwOk);
  // Back to the default value: the default flag comes back.
  EXPECT_EQ(host.ChangePin(kSimPinUser, "12345678", kSimDefaultUserPin), kSwOk);
  EXPECT_TRUE(bench->card.GetStatus().pins[kSimPinUser].fDefault);
}

// A challenge belongs to the command that asked for it and serves one attempt, whether or not that
// attempt is accepted.
TEST(SimPin, ResponseMustAnswerItsOwnChallengeOnce) {
  auto bench = SessionBench();
  CHostChannel& host = bench->host;
  const auto challenge = host.Challenge(0x16);
  ASSERT_EQ(challenge.wSw, kSwOk);
  // The response is MD5 over the MD5 of the PIN followed by the challenge, encrypted under the key
  // that came with the challenge. Building it by hand lets the test send it with a command other
  // than the one the challenge was requested for.
  const Bytes rgbBlock = CHostChannel::Md5(Cat({CHostChannel::Md5(Text(kSimDefaultUserPin)), challenge.rgbChallenge}));
  const Bytes rgbData = Cat({Bytes{0, 0}, CHostChannel::RsaEncrypt(challenge.key, rgbBlock)});
  EXPECT_EQ(host.Secure(0x18, 1, kSimPinUser, 16, rgbData).wSw, kSwConditions);  // the challenge was for a change
  EXPECT_EQ(host.Secure(0x16, 1, kSimPinUser, 0, rgbData).wSw, kSwConditions);   // and is gone now
  EXPECT_EQ(bench->card.GetStatus().pins[kSimPinUser].byTriesLeft, 10);
  // A block the challenge key cannot open costs no try.
  ASSERT_EQ(host.Challenge(0x18).wSw, kSwOk);
  // This block was never encrypted under the challenge key, so the card refuses it as bad data
  // before it counts as a PIN attempt. The counter therefore stays at 10.
  EXPECT_EQ(host.Secure(0x18, 1, kSimPinUser, 16, Cat({Bytes{0, 0}, Bytes(128, 0x01)})).wSw, kSwWrongData);
  EXPECT_EQ(bench->card.GetStatus().pins[kSimPinUser].byTriesLeft, 10);
}

// Serves as the callback of AdminByAnswer, which hands it the bytes to sign. If signing fails the
// answer is empty, so the test fails on the card's status instead of reading a missing value.
Bytes SignedByAdmin(ByteSpan rgbData) {
  return SimAdminKeySm2().SignMessage(SimSm2DefaultUserId(), rgbData).value_or(Bytes{});
}

// Same algorithm and user id as SignedByAdmin but another key, so the answer has the right form
// and only the signer is wrong.
Bytes SignedByStranger(ByteSpan rgbData) {
  return SimStrangerKeySm2().SignMessage(SimSm2DefaultUserId(), rgbData).value_or(Bytes{});
}

// The user PIN is changed first, since otherwise its return to the default could not be seen. A
// refused reset must cost an administrator try and leave the container in place.
TEST(SimPin, ResetEmptiesTheApplicationAndRestoresTheUserPin) {
  auto bench = ReadyBench();
  CHostChannel& host = bench->host;
  ASSERT_EQ(host.ChangePin(kSimPinUser, kSimDefaultUserPin, "55555555"), kSwOk);
  EXPECT_EQ(host.AdminByAnswer(0x2B, SignedByStranger), kSwPinWrongBase | 9);
  EXPECT_EQ(bench->card.GetStatus().cContainers, 1u);
  EXPECT_EQ(host.AdminByAnswer(0x2B, SignedByAdmin), kSwOk);
  const SSimTokenStatus status = bench->card.GetStatus();
  EXPECT_EQ(status.cContainers, 0u);
  EXPECT_EQ(status.cKeyPairs, 0u);
  EXPECT_EQ(status.cFiles, 1u);  // files are the operating system's, not the application's
  EXPECT_TRUE(status.pins[kSimPinUser].fDefault);
  EXPECT_EQ(status.pins[kSimPinAdmin].byTriesLeft, 10);
  EXPECT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwOk);
}

// The administrator's token answers with its key; the user PIN comes back
// as the default one with all its tries.
TEST(SimPin, UnlockByTheAdministratorsAnswer) {
  auto bench = SessionBench();
  ASSERT_EQ(bench->host.ChangePin(kSimPinUser, kSimDefaultUserPin, "55555555"), kSwOk);
  // The fourth field sets the tries left to 0, which blocks the PIN directly instead of by ten
  // wrong attempts.
  ASSERT_TRUE(bench->card.SetPin(SSimPinSetting{kSimPinUser, "", kSimKeep, 0, kSimKeep}));
  EXPECT_EQ(bench->host.VerifyPin(kSimPinUser, "55555555"), kSwPinBlocked);
  EXPECT_EQ(bench->host.AdminByAnswer(0x1A, SignedByAdmin), kSwOk);
  EXPECT_EQ(bench->card.GetStatus().pins[kSimPinUser].byTriesLeft, 10);
  EXPECT_TRUE(bench->card.GetStatus().pins[kSimPinUser].fDefault);
  EXPECT_EQ(bench->host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwOk);
}

// What the answer must be: the issuer administrator's signature over this
// token's serial number and the challenge it has pending, 64 or 128 bytes.
TEST(SimPin, UnlockRefusesAnswersThatAreNotTheAdministratorsForThisChallenge) {
  // Each refused answer below costs the administrator PIN one try, so the expected counts run 9,
  // 8, 7, 6 and depend on the order of the steps.
  auto bench = SessionBench();
  CHostChannel& host = bench->host;
  ASSERT_TRUE(bench->card.SetPin(SSimPinSetting{kSimPinUser, "", kSimKeep, 0, kSimKeep}));
  const Bytes rgbSerial = host.Plain(0x04, 2, 0, 16).rgbData;
  // Signed over an older challenge.
  const auto old = host.Challenge(0x1A);
  ASSERT_EQ(old.wSw, kSwOk);
  // The callback ignores the bytes it is given and signs the right serial number with the earlier
  // challenge. AdminByAnswer works on a newer one, so only the challenge is out of date.
  EXPECT_EQ(host.AdminByAnswer(0x1A, [&](ByteSpan) { return SignedByAdmin(Cat({rgbSerial, old.rgbChallenge})); }),
            kSwPinWrongBase | 9);
  // Signed over another token's serial number.
  EXPECT_EQ(host.AdminByAnswer(0x1A, [](ByteSpan rgb) {
    Bytes rgbOther(rgb.begin(), rgb.end());
    // The bytes to sign start with the serial number, so flipping a bit of the first byte changes
    // the serial and leaves the current challenge intact.
    rgbOther[0] ^= 1;
    return SignedByAdmin(rgbOther);
  }), kSwPinWrongBase | 8);
  // Cut short, or padded past the signature.
  EXPECT_EQ(host.AdminByAnswer(0x1A,
                               [](ByteSpan rgb) {
                                 Bytes rgbShort = SignedByAdmin(rgb);
                                 // Drops one byte of a 64-byte SM2 signature. The resulting 63
                                 // bytes count as a wrong answer, not as a malformed command, and
                                 // so cost a try.
                                 rgbShort.pop_back();
                                 return rgbShort;
                               }),
            kSwPinWrongBase | 7);
  EXPECT_EQ(host.AdminByAnswer(0x1A, [](ByteSpan rgb) { return Cat({SignedByAdmin(rgb), Bytes{0}}); }),
            kSwPinWrongBase | 6);
  // The RSA administrator key's signature does too.
  EXPECT_EQ(host.AdminByAnswer(0x1A, [](ByteSpan rgb) {
    // This key signs a SHA-1 digest of the same bytes, where the SM2 key signs the message itself
    // with a user id. Its acceptance refills the administrator's counter from 6 to 10.
    return SimAdminKeyRsa().SignDigest(kSimAlgSha1, SimDigest(kSimAlgSha1, rgb).value_or(Bytes{})).value_or(Bytes{});
  }), kSwOk);
  EXPECT_EQ(bench->card.GetStatus().pins[kSimPinAdmin].byTriesLeft, 10);
  // A good answer once used is gone with its challenge.
  Bytes rgbUsed;
  // The assignment inside the callback keeps a copy of the accepted answer for the replay that
  // follows.
  EXPECT_EQ(host.AdminByAnswer(0x1A, [&](ByteSpan rgb) { return rgbUsed = SignedByAdmin(rgb); }), kSwOk);
  // Sent directly, without asking for a new challenge. With none pending, the card answers that
  // the conditions are not met, rather than a wrong PIN, and does not get as far as judging the
  // signature.
  EXPECT_EQ(host.Secure(0x1A, 1, 1, 0, Cat({Bytes{0, 0}, rgbUsed})).wSw, kSwConditions);
}

struct SPinSettingCase {
  const char* pszName;
  SSimPinSetting setting;
  bool fAccepted;
};

class SimSetPinTest : public testing::TestWithParam<SPinSettingCase> {};

// Checks acceptance and that a refused setting leaves the user PIN's counters as they were. What
// an accepted setting does is the subject of SetPinControlTakesEffect.
TEST_P(SimSetPinTest, TestControlSetsOrRefuses) {
  auto bench = SessionBench();
  const SSimPinStatus before = bench->card.GetStatus().pins[kSimPinUser];
  EXPECT_EQ(bench->card.SetPin(GetParam().setting), GetParam().fAccepted);
  if (!GetParam().fAccepted) {
    const SSimPinStatus after = bench->card.GetStatus().pins[kSimPinUser];
    EXPECT_EQ(after.byTriesLeft, before.byTriesLeft);
    EXPECT_EQ(after.byMaxTries, before.byMaxTries);
  }
}

// The fields after the PIN text are the maximum and the tries left, with kSimKeep for a value to
// leave alone. No tries left is a valid setting, a blocked PIN, but a maximum of 0 or 16 is
// refused, and so is 4 left out of 3 or a PIN of 33 characters.
INSTANTIATE_TEST_SUITE_P(
    Settings, SimSetPinTest,
    testing::Values(SPinSettingCase{"NewValue", {kSimPinUser, "1234", kSimKeep, kSimKeep, kSimKeep}, true},
                    SPinSettingCase{"Tries", {kSimPinUser, "", 3, 2, kSimKeep}, true},
                    SPinSettingCase{"Blocked", {kSimPinUser, "", kSimKeep, 0, kSimKeep}, true},
                    SPinSettingCase{"MoreLeftThanMax", {kSimPinUser, "", 3, 4, kSimKeep}, false},
                    SPinSettingCase{"ZeroMax", {kSimPinUser, "", 0, kSimKeep, kSimKeep}, false},
                    SPinSettingCase{"SixteenMax", {kSimPinUser, "", 16, kSimKeep, kSimKeep}, false},
                    SPinSettingCase{"PinType2", {2, "1234", kSimKeep, kSimKeep, kSimKeep}, false},
                    SPinSettingCase{"LongPin", {kSimPinUser, std::string(33, '1'), kSimKeep, kSimKeep, kSimKeep}, false}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(SimPin, SetPinControlTakesEffect) {
  auto bench = SessionBench();
  // Lowering the maximum to 3 while keeping the tries left also brings the counter down from 10:
  // the next wrong PIN answers 2, not 9.
  ASSERT_TRUE(bench->card.SetPin(SSimPinSetting{kSimPinUser, "4321", 3, kSimKeep, kSimKeep}));
  EXPECT_FALSE(bench->card.GetStatus().pins[kSimPinUser].fDefault);
  EXPECT_EQ(bench->host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwPinWrongBase | 2);
  EXPECT_EQ(bench->host.VerifyPin(kSimPinUser, "4321"), kSwOk);
  EXPECT_EQ(bench->card.GetStatus().pins[kSimPinUser].byTriesLeft, 3);
}

// ---------------------------------------------------------------- the button

struct SButtonCase {
  const char* pszName;
  // Policy bits that make this operation wait for the button.
  std::uint32_t dwNeeds;
  // Runs the operation once and returns its status word.
  std::uint16_t (*pfnRun)(SSimBench&);
};

class SimButtonTest : public testing::TestWithParam<SButtonCase> {};

// Signs a ready 32-byte digest in a single command, and the 64 bytes expected back are an SM2
// signature.
std::uint16_t SignDigest(SSimBench& b) {
  return b.host.Secure(0x73, 0, 0, 64, Cat({b.host.KeyPrefix(kSignKey), Bytes(32, 0x42)})).wSw;
}

// Runs each operation through the whole life of a wait: no policy, waiting, pressed, waiting
// again, cancelled, and pressed automatically. The operation must be repeatable, because it
// succeeds three times on the same bench.
TEST_P(SimButtonTest, WaitsUntilPressedAndOnlyWhenAsked) {
  const SButtonCase& c = GetParam();
  auto bench = ReadyBench();
  // The last field is the number of wait answers after which the button counts as pressed; 0
  // leaves that to PressButton.
  const SSimButtonPolicy policy{c.dwNeeds, 2, 0};
  // Verifies the user PIN again (some operations drop it) without a wait.
  auto reverify = [&](const SSimButtonPolicy& after) {
    // The policy has to be off here, or the verification would itself wait in the case whose
    // policy covers VerifyPin. A failed ASSERT leaves only this lambda, not the test.
    bench->card.SetButtonPolicy({});
    ASSERT_EQ(bench->host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwOk);
    bench->card.SetButtonPolicy(after);
  };
  // Off by default: the operation runs at once.
  ASSERT_EQ(c.pfnRun(*bench), kSwOk);
  reverify(policy);

  const SSimTokenStatus before = bench->card.GetStatus();
  // Asking again while waiting gives the same answer and adds to the count, hence the difference
  // of 2 below.
  EXPECT_EQ(c.pfnRun(*bench), kSwWaitButton);
  EXPECT_EQ(c.pfnRun(*bench), kSwWaitButton);
  const SSimTokenStatus waiting = bench->card.GetStatus();
  EXPECT_TRUE(waiting.fButtonWaiting);
  EXPECT_EQ(waiting.cButtonWaitAnswers, before.cButtonWaitAnswers + 2);
  // A wait never costs a try.
  EXPECT_EQ(waiting.pins[kSimPinUser].byTriesLeft, before.pins[kSimPinUser].byTriesLeft);
  EXPECT_EQ(waiting.pins[kSimPinAdmin].byTriesLeft, before.pins[kSimPinAdmin].byTriesLeft);

  bench->card.PressButton();
  EXPECT_EQ(c.pfnRun(*bench), kSwOk);
  EXPECT_FALSE(bench->card.GetStatus().fButtonWaiting);
  EXPECT_FALSE(bench->card.GetStatus().fButtonPressed);  // one press, one operation
  // The operation may have dropped the verified PIN; with it restored, the next answer shows that
  // the press was used up and not that access is missing.
  reverify(policy);
  EXPECT_EQ(c.pfnRun(*bench), kSwWaitButton);

  // The cancelling status query ends the wait and drops a press.
  bench->card.PressButton();
  EXPECT_EQ(bench->host.Secure(0x14, 0, kSimPinUser, 4, Bytes{0, 0}).wSw, kSwOk);
  EXPECT_FALSE(bench->card.GetStatus().fButtonWaiting);
  EXPECT_FALSE(bench->card.GetStatus().fButtonPressed);

  // Pressed by itself after two answers.
  reverify(SSimButtonPolicy{c.dwNeeds, 2, 2});
  EXPECT_EQ(c.pfnRun(*bench), kSwWaitButton);
  EXPECT_EQ(c.pfnRun(*bench), kSwWaitButton);
  // The third run goes through with no PressButton call, since the two waits above reached the
  // limit of 2.
  EXPECT_EQ(c.pfnRun(*bench), kSwOk);
}

// Each row must leave the bench fit for another run. ChangePin therefore sets the same default PIN
// again, and the reset row needs no container, which a reset would have removed.
const SButtonCase kButtonCases[] = {
    {"Sm2SignDigest", kSimButtonSign, SignDigest},
    {"RsaSignatureBlock", kSimButtonSign,
     [](SSimBench& b) {
       // Pads 20 bytes to a full 128-byte signature block. Command 0x57 also serves decryption, so
       // it is the block that makes this a signature.
       const auto block = SimPkcs1SignBlock(Bytes(20, 3), 128);
       return b.host.Secure(0x57, 0, 0, 128, Cat({b.host.KeyPrefix(kExchKey), *block})).wSw;
     }},
    {"AdminKeySignature", kSimButtonSign,
     [](SSimBench& b) { return b.host.Secure(0x67, 0, ZI_ALG_SM2, 64, Cat({b.host.AuthCode(), Text("x")})).wSw; }},
    {"ChangePin", kSimButtonChange,
     [](SSimBench& b) { return b.host.ChangePin(kSimPinUser, kSimDefaultUserPin, kSimDefaultUserPin, true); }},
    {"VerifyPinAlways", kSimButtonVerify,
     [](SSimBench& b) {
       const std::uint16_t wSw = b.host.VerifyPin(kSimPinUser, kSimDefaultUserPin, true);
       // Brings the host's authentication code in line with the one the card holds, empty if it
       // has none, whatever the verification answered. The status word was saved above because it
       // is the row's result.
       b.host.AuthCode() = b.card.GetState().v.authCode.empty()
                               ? Bytes{}
                               : Bytes(b.card.GetState().v.authCode.Span().begin(), b.card.GetState().v.authCode.Span().end());
       return wSw;
     }},
    {"ResetApplication", kSimButtonReset, [](SSimBench& b) {
       // A reset puts the user PIN back to its default, so the test can verify it again between
       // runs.
       return b.host.AdminByPin(0x2B, kSimDefaultAdminPin);
     }},
};

INSTANTIATE_TEST_SUITE_P(Operations, SimButtonTest, testing::ValuesIn(kButtonCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(SimButton, DecryptionNeverWaits) {
  auto bench = ReadyBench();
  bench->card.SetButtonPolicy(SSimButtonPolicy{kSimButtonAll, 0, 0});
  CHostChannel& host = bench->host;
  // Same command, key and lengths as the RsaSignatureBlock row; only the data differ. They start
  // with 0, 2 instead of the 0, 1 of a signature block, and the card runs them at once even with
  // every button bit set.
  EXPECT_EQ(host.Secure(0x57, 0, 0, 128, Cat({host.KeyPrefix(kExchKey), Bytes{0, 2}, Bytes(126, 5)})).wSw, kSwOk);
  const Bytes rgbCipher = Sm2Encrypt(PublicKeyOf(host, kSignKey), Text("secret"));
  // The 6 is the length of the decrypted text, "secret".
  EXPECT_EQ(host.Secure(0x75, 0, 0, 6, Cat({host.KeyPrefix(kSignKey), rgbCipher})).wSw, kSwOk);
}

TEST(SimButton, VerificationWaitsOnlyAfterRepeatedFailures) {
  auto bench = SessionBench();
  // With this policy bit a verification waits only after the number of failures in the second
  // field, here 2, unlike kSimButtonVerify, which waits from the first one.
  bench->card.SetButtonPolicy(SSimButtonPolicy{kSimButtonModel, 2, 0});
  CHostChannel& host = bench->host;
  EXPECT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin, true), kSwOk);
  EXPECT_EQ(host.VerifyPin(kSimPinUser, "1", true), kSwPinWrongBase | 9);
  EXPECT_EQ(host.VerifyPin(kSimPinUser, "2", true), kSwPinWrongBase | 8);
  // Now every verification waits, the right PIN and a wrong one alike, and
  // the waits cost nothing.
  EXPECT_EQ(host.VerifyPin(kSimPinUser, "3", true), kSwWaitButton);
  // The wait comes before the PIN is judged, so the answer does not tell a right PIN from a wrong
  // one and the counter stays at 8.
  EXPECT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin, true), kSwWaitButton);
  EXPECT_EQ(bench->card.GetStatus().pins[kSimPinUser].byTriesLeft, 8);
  bench->card.PressButton();
  EXPECT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin, true), kSwOk);
  EXPECT_EQ(bench->card.GetStatus().pins[kSimPinUser].byTriesLeft, 10);
  EXPECT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin, true), kSwOk);  // tries back: no wait
}

// The first parameter counts the steps: 0 sends the user id, 1 the message, 2 ends the input and 3
// fetches the signature. Only the last step waits for the button.
TEST(SimButton, ChainedSignatureSurvivesTheWait) {
  auto bench = ReadyBench();
  bench->card.SetButtonPolicy(SSimButtonPolicy{kSimButtonSign, 2, 0});
  CHostChannel& host = bench->host;
  const Bytes rgbPrefix = host.KeyPrefix(kSignKey);
  ASSERT_EQ(host.Secure(0x74, 0, 0, 0, Cat({rgbPrefix, SimSm2DefaultUserId()})).wSw, kSwOk);
  ASSERT_EQ(host.Secure(0x74, 1, 0, 0, Cat({rgbPrefix, Text("message")})).wSw, kSwOk);
  ASSERT_EQ(host.Secure(0x74, 2, 0, 0, rgbPrefix).wSw, kSwOk);
  for (int i = 0; i < 3; ++i) {
    // Repeating the fetch must not use up the digest built by the earlier steps, since the host
    // sends the message only once.
    EXPECT_EQ(host.Secure(0x74, 3, 0, 64, rgbPrefix).wSw, kSwWaitButton);
  }
  bench->card.PressButton();
  const SReply signature = host.Secure(0x74, 3, 0, 64, rgbPrefix);
  ASSERT_EQ(signature.wSw, kSwOk);
  // Checks the signature against the message itself, which would fail if a wait had reset or
  // altered the collected input.
  EXPECT_TRUE(Sm2MessageSignatureValid(PublicKeyOf(host, kSignKey), Text("message"), signature.rgbData));
}

}  // namespace
}  // namespace zimo::sim::test
