// The secure channel from both ends (the host side built with the product's
// own crypto), external authentication, the root's signature, the faults a
// test can make the token commit, the command log and power cycles.
#include "SimCardTestSupport.h"

#include <zimo/sim/SimRootKeys.h>

namespace zimo::sim::test {
namespace {

// One cipher family per row. The wrapped-key length is checked against what the host really sent
// and also sizes the garbage blob in the root-signature test.
struct SFamilyCase {
  const char* pszName;
  std::uint8_t byFamily;
  unsigned cbWrapped;  // the wrapped session key the host sends
};

// Each test in this suite runs once per family, so a token of the right family has to be built
// from GetParam() inside the test.
class SimSecureChannelTest : public testing::TestWithParam<SFamilyCase> {};

TEST_P(SimSecureChannelTest, SessionRoundTripAndRollingValue) {
  auto bench = std::make_unique<SSimBench>(TokenIdentity(GetParam().byFamily));
  CHostChannel& host = bench->host;
  // No session yet: the token asks for one.
  EXPECT_EQ(host.Raw(CHostChannel::Frame(kClaSecure, 0x14, 0, 1, 4, Bytes(16, 0)))[1], 0x25);
  // OpenSession gives the token's status word, or an empty optional when the host stops before it
  // has one, so the expected value is spelled as an optional.
  ASSERT_EQ(host.OpenSession(), std::optional<std::uint16_t>(kSwOk));
  EXPECT_EQ(host.LastWrappedLength(), GetParam().cbWrapped);
  // Both sides derive the first rolling value from the key, so it never travels by itself: a key
  // starting 12 34 gives 0x1234.
  EXPECT_EQ(host.Rolling(), static_cast<std::uint16_t>(host.SessionKey()[0] << 8 | host.SessionKey()[1]));

  const SReply status = host.Secure(0x14, 0, kSimPinUser, 4, Bytes{0, 0});
  ASSERT_EQ(status.wSw, kSwOk);
  EXPECT_TRUE(status.fSealed);
  EXPECT_EQ(status.rgbData.size(), 4u);
  EXPECT_EQ(host.LastReplyLengthField(), 4u);  // the two bytes the host skips: the data length
  // Read after a successful exchange, so this is the value both sides expect next; the card's own
  // state must agree with the host's copy.
  const std::uint16_t wSecond = host.Rolling();
  EXPECT_EQ(bench->card.GetState().v.session.wRolling, wSecond);

  // A stale rolling value, a lying Lc and a body that does not decrypt.
  const auto wStale = static_cast<std::uint16_t>(wSecond ^ 0x0101);
  // ParsePlain is used because these refusals come back unsealed; trying to open them as secure
  // replies would test the wrong thing.
  EXPECT_EQ(CHostChannel::ParsePlain(host.Raw(host.SecureFrame(0x14, 0, 1, 4, Bytes{0, 0}, wStale))).wSw,
            kSwSessionBroken);
  // The body carries two bytes but the frame claims three; the rolling value is left at its
  // correct default, so the length alone causes the refusal.
  EXPECT_EQ(CHostChannel::ParsePlain(host.Raw(host.SecureFrame(0x14, 0, 1, 4, Bytes{0, 0}, std::nullopt, 3))).wSw,
            kSwWrongLength);
  // Sixteen bytes make one whole cipher block, so this gets as far as decryption; the fifteen
  // bytes below are not a whole block and must end in the same status.
  EXPECT_EQ(CHostChannel::ParsePlain(host.Raw(CHostChannel::Frame(kClaSecure, 0x14, 0, 1, 4, Bytes(16, 0x5A)))).wSw,
            kSwSessionBroken);
  EXPECT_EQ(CHostChannel::ParsePlain(host.Raw(CHostChannel::Frame(kClaSecure, 0x14, 0, 1, 4, Bytes(15, 0x5A)))).wSw,
            kSwSessionBroken);
  // Refused commands leave the rolling value alone on both sides.
  EXPECT_EQ(host.Secure(0x14, 0, kSimPinUser, 4, Bytes{0, 0}).wSw, kSwOk);

  // The session is dropped on the card alone. The host still seals with its old key, and the token
  // must answer that it has no session rather than a broken one.
  bench->card.InvalidateSession();
  EXPECT_EQ(host.Secure(0x14, 0, kSimPinUser, 4, Bytes{0, 0}).wSw, kSwNoSession);
  ASSERT_EQ(host.OpenSession(), std::optional<std::uint16_t>(kSwOk));
  EXPECT_EQ(host.Secure(0x14, 0, kSimPinUser, 4, Bytes{0, 0}).wSw, kSwOk);
  bench->card.Reset();
  EXPECT_EQ(host.Secure(0x14, 0, kSimPinUser, 4, Bytes{0, 0}).wSw, kSwNoSession);
}

// External authentication answers a challenge with the master key, so the checks run in order: no
// challenge, the right key, a wrong key, and then a token that holds another key.
TEST_P(SimSecureChannelTest, ExternalAuthenticationProvesTheMasterKey) {
  auto bench = std::make_unique<SSimBench>(TokenIdentity(GetParam().byFamily));
  CHostChannel& host = bench->host;
  // The thirty-two zero bytes are not judged at all: without an outstanding challenge the token
  // refuses on conditions, not on security status.
  EXPECT_EQ(host.Plain(0x10, 1, 0, 0, Bytes(32, 0)).wSw, kSwConditions);  // no challenge out
  EXPECT_EQ(host.ExternalAuth(), kSwOk);
  EXPECT_TRUE(bench->card.GetStatus().fExternalAuthDone);
  const Bytes rgbOtherMaster(16, 0x42);
  // A failed attempt also withdraws the earlier success, which is why the flag is read again after
  // it.
  EXPECT_EQ(host.ExternalAuth(rgbOtherMaster), kSwSecurityStatus);
  EXPECT_FALSE(bench->card.GetStatus().fExternalAuthDone);

  // A token of another issuer accepts only that issuer's key.
  SSimTokenIdentity identity = TokenIdentity(GetParam().byFamily);
  identity.rgbMasterKey = rgbOtherMaster;
  SSimBench other(identity);
  EXPECT_EQ(other.host.ExternalAuth(), kSwSecurityStatus);
  EXPECT_EQ(other.host.ExternalAuth(rgbOtherMaster), kSwOk);
  // Its session key is wrapped under the wrong key: the token cannot open it.
  SSimBench mismatched(identity);
  // The optional holds a status here, so the host did send its wrapped key and the refusal came
  // from the token, unlike the untrusted auth key in the next test.
  EXPECT_EQ(mismatched.host.OpenSession(), std::optional<std::uint16_t>(kSwWrongData));
}

TEST_P(SimSecureChannelTest, OnlyARootSignedAuthKeyOpensASession) {
  auto bench = std::make_unique<SSimBench>(TokenIdentity(GetParam().byFamily));
  bench->card.SetAuthKeyTrust(false);
  // An empty optional means the host gave up before any session status: it will not wrap a key for
  // an auth key whose signature does not check.
  EXPECT_FALSE(bench->host.OpenSession());
  bench->card.SetAuthKeyTrust(true);
  EXPECT_EQ(bench->host.OpenSession(), std::optional<std::uint16_t>(kSwOk));
  // A wrapped key that does not open leaves the current session working.
  EXPECT_EQ(bench->host.Plain(0x0A, 0, 0, 0, Bytes(GetParam().cbWrapped, 0x11)).wSw, kSwWrongData);
  // The command goes through under the key from the successful OpenSession, so a bad blob must be
  // rejected before the stored session is replaced.
  EXPECT_EQ(bench->host.Secure(0x14, 0, kSimPinUser, 4, Bytes{0, 0}).wSw, kSwOk);
}

// The name generator turns pszName into the test name, so the names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Families, SimSecureChannelTest,
                         testing::Values(SFamilyCase{"Sm", kSimFamilySm, 129}, SFamilyCase{"Rsa", kSimFamilyRsa, 128}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// Family 1 can hand out an auth key but has no cipher for the channel. The wrapped key is refused
// on conditions, and a secure frame is then told that there is no session.
TEST(SimSecureChannel, FamilyWithoutChannelCipherHasNoSession) {
  SSimBench bench(TokenIdentity(1));
  EXPECT_EQ(bench.host.Plain(0x07, 0, 0, 260).rgbData.size(), 260u);  // an RSA auth key all the same
  EXPECT_EQ(bench.host.Plain(0x0A, 0, 0, 0, Bytes(128, 1)).wSw, kSwConditions);
  EXPECT_EQ(CHostChannel::ParsePlain(bench.host.Raw(CHostChannel::Frame(kClaSecure, 0x14, 0, 1, 4, Bytes(16, 0)))).wSw,
            kSwNoSession);
}

// The fixture's root keys and the public keys must be halves of the same pairs; otherwise a
// signature made with one would fail against the other and the session tests would break for an
// unrelated reason.
TEST(SimSecureChannel, RootFixtureMatchesTheCompiledInPublicHalves) {
  EXPECT_EQ(SimRootKeySm2().PublicBlob(), RootSm2Public());
  const ZI_RSA_PUBLIC_KEY root = RootRsaPublic();
  EXPECT_EQ(SimRootKeyRsa().Modulus(), Bytes(root.Modulus, root.Modulus + 128));
  // The exponent is 65537, written as four big-endian bytes: 00 01 00 01.
  EXPECT_EQ(SimRootKeyRsa().Exponent4(), (Bytes{0, 1, 0, 1}));
}

// ---------------------------------------------------------------- faults

struct SFaultCase {
  const char* pszName;
  // In order: the INS it applies to, how many times it fires, the kind, a status word for Status
  // faults, and a byte count for the faults that change lengths.
  SSimFault fault;
  bool fSecure;
  std::uint8_t byIns;
  std::uint8_t byP1;
  std::uint8_t byP2;
  std::uint16_t wLe;
  Bytes rgbData;
  // Gets the raw frame, since some faults show in the clear header and others only when the reply
  // is opened. The lambdas must capture nothing to convert to this pointer.
  void (*pfnCheck)(SSimBench&, const Bytes& rgbFrame);
};

// One row is one fault and one command; the shared body sends the command, and the row's own check
// judges the reply.
class SimFaultTest : public testing::TestWithParam<SFaultCase> {};

TEST_P(SimFaultTest, TokenMisbehavesAsAsked) {
  const SFaultCase& c = GetParam();
  auto bench = ReadyBench();
  bench->card.InjectFault(c.fault);
  // SecureFrame builds the frame without sending it, so the raw reply can go to the check
  // unopened.
  const Bytes rgbFrame = c.fSecure ? bench->host.SecureFrame(c.byIns, c.byP1, c.byP2, c.wLe, c.rgbData)
                                   : CHostChannel::Frame(kClaPlain, c.byIns, c.byP1, c.byP2, c.wLe, c.rgbData);
  // Taken just before sending, so it is the number the faulted command will get. The check may
  // send more commands, and asking for one record from here still finds the right one.
  const std::uint32_t dwSeq = bench->card.GetStatus().dwNextSeq;
  c.pfnCheck(*bench, bench->host.Raw(rgbFrame));
  const auto log = bench->card.GetCommandLog(dwSeq, 1, 1 << 20);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].eFault, c.fault.eKind);
  // The rows inject a fault with a count of one, so a single matching command must use it up.
  EXPECT_EQ(bench->card.GetStatus().cPendingFaults, 0u);
}

// The status word is the first two bytes, big-endian, so the reply must hold at least those two.
std::uint16_t SwOf(const Bytes& rgb) { return static_cast<std::uint16_t>(rgb[0] << 8 | rgb[1]); }
// Bytes 2 and 3 hold the data length the token claims, which several faults make differ from the
// real one: 00 10 reads as 16.
std::size_t LengthFieldOf(const Bytes& rgb) { return static_cast<std::size_t>(rgb[2] << 8 | rgb[3]); }

const SFaultCase kFaultCases[] = {
    {"StatusInsteadOfRunning", {0x40, 1, ESimFault::Status, 0x6F00, 0}, true, 0x40, 0, 0, 0,
     Cat({Bytes(16, 0), Be16(0), Text("never")}),
     [](SSimBench& b, const Bytes& r) {
       EXPECT_EQ(SwOf(r), 0x6F00);
       EXPECT_EQ(r.size(), 4u);
       // Still the one container the bench came with: a Status fault replaces the command, so the
       // create did not run.
       EXPECT_EQ(b.card.GetStatus().cContainers, 1u);
     }},
    {"WrongRollingBreaksTheNextCommand", {0x14, 1, ESimFault::WrongRolling, 0, 0}, true, 0x14, 0, 1, 4, Bytes{0, 0},
     [](SSimBench& b, const Bytes& r) {
       // This reply opens normally. The damage is that the two sides now hold different rolling
       // values, which shows up on the next command.
       EXPECT_TRUE(b.host.OpenSecureReply(r).fSealed);
       EXPECT_EQ(b.host.Secure(0x14, 0, 1, 4, Bytes{0, 0}).wSw, kSwSessionBroken);
     }},
    {"BadPadding", {0x14, 1, ESimFault::BadPadding, 0, 0}, true, 0x14, 0, 1, 4, Bytes{0, 0},
     [](SSimBench& b, const Bytes& r) {
       EXPECT_EQ(SwOf(r), kSwOk);
       // Status and length are both correct, so a host can notice this fault only by checking the
       // padding after decryption.
       EXPECT_EQ(LengthFieldOf(r), r.size() - 4);
       EXPECT_FALSE(b.host.OpenSecureReply(r).fSealed);
     }},
    {"ShortReply", {kSimAnyIns, 1, ESimFault::ShortReply, 0, 3}, false, 0x04, 3, 0, 16, {},
     [](SSimBench&, const Bytes& r) {
       // The header still promises 16 bytes but three are cut off, so 4 + 13 = 17 bytes arrive.
       EXPECT_EQ(LengthFieldOf(r), 16u);
       EXPECT_EQ(r.size(), 4u + 13u);
     }},
    {"TrailingGarbage", {0x04, 1, ESimFault::TrailingGarbage, 0, 5}, false, 0x04, 3, 0, 16, {},
     [](SSimBench&, const Bytes& r) {
       // The header is honest about the 16 data bytes and says nothing of the five after them, 25
       // bytes in all.
       EXPECT_EQ(LengthFieldOf(r), 16u);
       EXPECT_EQ(r.size(), 4u + 16u + 5u);
     }},
    {"OverlongData", {0x04, 1, ESimFault::OverlongData, 0, 4}, false, 0x04, 3, 0, 16, {},
     [](SSimBench&, const Bytes& r) {
       // Here the header counts the extra bytes: 16 + 4 = 20 data bytes, more than the Le of 16
       // asked for.
       EXPECT_EQ(LengthFieldOf(r), 20u);
       EXPECT_EQ(r.size(), 24u);
     }},
    {"OverlongSecureData", {0x14, 1, ESimFault::OverlongData, 0, 300}, true, 0x14, 0, 1, 4, Bytes{0, 0},
     [](SSimBench& b, const Bytes& r) { EXPECT_EQ(b.host.OpenSecureReply(r).rgbData.size(), 304u); }},
    {"EmptyData", {0x38, 1, ESimFault::EmptyData, 0, 0}, false, 0x38, 0, 0, 256,
     Cat({Be16(0), Be16(kSimLogFileId), Be16(0)}),
     [](SSimBench&, const Bytes& r) {
       // Success with nothing but the header, although the command asked for up to 256 bytes.
       EXPECT_EQ(SwOf(r), kSwOk);
       EXPECT_EQ(r.size(), 4u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Faults, SimFaultTest, testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(SimFaults, CountsFiltersAndClearing) {
  auto bench = ReadyBench();
  CHostChannel& host = bench->host;
  // The count of two is spent by INS alone. P1 differs between the two hits, and the 0x50 command
  // in between costs nothing.
  bench->card.InjectFault(SSimFault{0x04, 2, ESimFault::Status, 0x6A82, 0});
  EXPECT_EQ(host.Plain(0x50, 0, 0, 4).wSw, kSwOk);  // another INS is not touched
  EXPECT_EQ(host.Plain(0x04, 3, 0, 16).wSw, 0x6A82);
  EXPECT_EQ(host.Plain(0x04, 2, 0, 16).wSw, 0x6A82);
  EXPECT_EQ(host.Plain(0x04, 3, 0, 16).wSw, kSwOk);

  // This count does not run down, so ClearFaults is what ends it.
  bench->card.InjectFault(SSimFault{kSimAnyIns, kSimFaultForever, ESimFault::Status, 0x6F00, 0});
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(host.Plain(0x50, 0, 0, 4).wSw, 0x6F00);
  }
  bench->card.ClearFaults();
  EXPECT_EQ(host.Plain(0x50, 0, 0, 4).wSw, kSwOk);

  // A fault for secure replies waits for one that succeeds.
  bench->card.InjectFault(SSimFault{kSimAnyIns, 1, ESimFault::BadPadding, 0, 0});
  EXPECT_EQ(host.Plain(0x50, 0, 0, 4).wSw, kSwOk);
  // Sixteen zero bytes stand where the auth code belongs, so the token refuses the command. A
  // refusal has no sealed body to spoil, and the fault stays pending.
  EXPECT_EQ(host.Secure(0x73, 0, 0, 64, Cat({Bytes(16, 0), Be16(0), Be16(kSignKey), Bytes(32, 1)})).wSw,
            kSwSecurityStatus);
  EXPECT_EQ(bench->card.GetStatus().cPendingFaults, 1u);
  EXPECT_FALSE(host.Secure(0x14, 0, 1, 4, Bytes{0, 0}).fSealed);
  EXPECT_EQ(bench->card.GetStatus().cPendingFaults, 0u);
}

// ---------------------------------------------------------------- the log

TEST(SimCommandLog, RecordsDecodedCommandsAndTheirAnswers) {
  auto bench = SessionBench();
  CHostChannel& host = bench->host;
  // Read after the bench has opened its session, so the setup commands stay out of the page
  // fetched below.
  const std::uint32_t dwFirst = bench->card.GetStatus().dwNextSeq;
  ASSERT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwOk);
  ASSERT_EQ(host.CreateContainer("logged"), kSwOk);
  EXPECT_EQ(host.Plain(0x77, 1, 2, 0).wSw, kSwInsNotSupported);
  // Two bytes are too few for the 8-byte header, yet the frame must still get a record.
  host.Raw(Bytes{0xB0, 0x04});

  const auto log = bench->card.GetCommandLog(dwFirst, 100, 1 << 20);
  ASSERT_EQ(log.size(), 5u);
  // Challenge, response, create, the unknown INS, the broken frame.
  EXPECT_EQ(log[0].byIns, 0x18);
  EXPECT_TRUE(log[0].fSecure);
  EXPECT_EQ(log[0].rgbData, (Bytes{0, 0}));
  EXPECT_EQ(log[0].rgbReply.size(), 148u);
  EXPECT_EQ(log[1].byP1, 1);
  EXPECT_EQ(log[1].rgbData.size(), 130u);
  // The answer to the PIN response is the code the host puts in front of later commands, as the
  // create record below shows.
  EXPECT_EQ(log[1].rgbReply, host.AuthCode());
  EXPECT_EQ(log[2].byCla, kClaSecure);
  EXPECT_EQ(log[2].byIns, 0x40);
  // The log holds the command after decryption, without its channel wrapping: 16 bytes of code, 2
  // of Be16 and 6 of name make the Lc of 24.
  EXPECT_EQ(log[2].rgbData, Cat({host.AuthCode(), Be16(0), Text("logged")}));
  EXPECT_EQ(log[2].wSw, kSwOk);
  EXPECT_EQ(SimDescribeCommand(log[2]), "B4 40 00 00 Lc=24 Le=0 -> 9000");
  // On the wire: 8-byte header and the sealed body (2 + 2 + 24 bytes padded
  // to 32); the answer is its 4-byte header and one sealed block.
  EXPECT_EQ(log[2].cbCommandFrame, 8u + 32u);
  EXPECT_EQ(log[2].cbReplyFrame, 4u + 16u);
  EXPECT_EQ(log[4].cbCommandFrame, 2u);
  EXPECT_EQ(log[3].wSw, kSwInsNotSupported);
  // An undecodable frame is logged with its size and status, so its INS and parameter fields must
  // not be relied on.
  EXPECT_FALSE(log[4].fDecoded);
  EXPECT_EQ(log[4].wSw, kSwWrongLength);
  // Consecutive numbers let a reader continue from the last number it saw and notice a gap.
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i].dwSeq, log[i - 1].dwSeq + 1);
  }

  // Paging by count and by size; clearing keeps the numbering going.
  EXPECT_EQ(bench->card.GetCommandLog(dwFirst, 2, 1 << 20).size(), 2u);
  // One byte is less than any record, yet one record comes back; a reader with a small limit
  // therefore still moves forward.
  EXPECT_EQ(bench->card.GetCommandLog(dwFirst, 100, 1).size(), 1u);
  bench->card.ClearCommandLog();
  EXPECT_TRUE(bench->card.GetCommandLog(0, 100, 1 << 20).empty());
  host.Plain(0x50, 0, 0, 1);
  const auto after = bench->card.GetCommandLog(0, 100, 1 << 20);
  ASSERT_EQ(after.size(), 1u);
  // The new command follows straight on from the last one before the clear, so a number is not
  // reused for a different command.
  EXPECT_EQ(after[0].dwSeq, log.back().dwSeq + 1);
}

// The round trip compares the whole record, so a field added to one of the two functions but not
// the other shows up here. The values mostly differ, so that swapped fields are noticed too.
TEST(SimCommandLog, RecordsSurviveTheWireFormat) {
  SSimCommandRecord record{7, 0xB4, 0x73, 1, 2, 64, true, true, Bytes{1, 2, 3}, 0x9000, Bytes(64, 9),
                           ESimFault::WrongRolling, 72, 84};
  CSimWriter writer;
  SimWriteCommandRecord(writer, record);
  const Bytes rgb = writer.Take();
  CSimReader reader(rgb);
  EXPECT_EQ(SimReadCommandRecord(reader), record);
  // Nothing may be left unread, or records stored one after another would drift apart.
  EXPECT_TRUE(reader.Done());
}

// ---------------------------------------------------------------- power

TEST(SimPower, ResetDropsVolatileStateAndKeepsTheRest) {
  auto bench = ReadyBench();
  bench->card.SetButtonPolicy(SSimButtonPolicy{kSimButtonSign, 2, 0});
  CHostChannel& host = bench->host;
  // Leaves a signature waiting for the button, so the reset has pending volatile state to drop.
  EXPECT_EQ(host.Secure(0x73, 0, 0, 64, Cat({host.KeyPrefix(kSignKey), Bytes(32, 1)})).wSw, kSwWaitButton);
  bench->card.Reset();
  const SSimTokenStatus status = bench->card.GetStatus();
  EXPECT_FALSE(status.fSessionValid);
  // Minus one means that no PIN is verified.
  EXPECT_EQ(status.nVerifiedPin, -1);
  EXPECT_FALSE(status.fButtonWaiting);
  EXPECT_EQ(status.cContainers, 1u);
  EXPECT_EQ(status.cKeyPairs, 2u);
  EXPECT_EQ(status.cFiles, 1u);
  ASSERT_EQ(host.OpenSession(), std::optional<std::uint16_t>(kSwOk));
  // A new session does not bring the PIN back. The same signature now fails on security before it
  // reaches the button, where it stopped earlier.
  EXPECT_EQ(host.Secure(0x73, 0, 0, 64, Cat({host.KeyPrefix(kSignKey), Bytes(32, 1)})).wSw, kSwSecurityStatus);
}

}  // namespace
}  // namespace zimo::sim::test
