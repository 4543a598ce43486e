// The card model and its HID face, without any transport.
#include <zimo/sim/SimCard.h>
#include <zimo/sim/SimHidToken.h>
#include <zimo/sim/SimTokenCrypto.h>
#include <zimo/test/TraceSecrets.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zimo::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The serial and the chip number fill their 16-byte fields exactly, while the 19-character label
// leaves room for padding; the tests need both cases.
SSimTokenIdentity TestIdentity(std::uint8_t byAlgFamily = 19) {
  SSimTokenIdentity identity;
  identity.byAlgFamily = byAlgFamily;
  identity.strSerial = "SN0123456789ABCD";
  identity.strLabel = "Payroll signing key";
  identity.rgbChipSn = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
  return identity;
}

std::uint16_t SwOf(const Bytes& rgbReply) { return static_cast<std::uint16_t>((rgbReply[0] << 8) | rgbReply[1]); }
// Counts the data only, not the 4-byte reply header or any padding after it.
std::size_t DataLenOf(const Bytes& rgbReply) { return (static_cast<std::size_t>(rgbReply[2]) << 8) | rgbReply[3]; }
// Each byte is widened to 32 bits before its shift. As a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t Be32(const Bytes& rgb, std::size_t ib) {
  return (std::uint32_t{rgb[ib]} << 24) | (std::uint32_t{rgb[ib + 1]} << 16) | (std::uint32_t{rgb[ib + 2]} << 8) |
         rgb[ib + 3];
}
// Cuts at the first zero byte. A field filled to the end has none, find returns npos and the whole
// field is kept. The caller must see that cb bytes exist at ib.
std::string TextAt(const Bytes& rgb, std::size_t ib, std::size_t cb) {
  std::string str(reinterpret_cast<const char*>(rgb.data() + ib), cb);
  return str.substr(0, str.find('\0'));
}

// One frame and the answer it must get; cbData is the data length without the header, zero for the
// refusals.
struct SStatusCase {
  const char* pszName;
  Bytes rgbFrame;
  std::uint16_t wSw;
  std::size_t cbData;
};

class SimCardStatusTest : public testing::TestWithParam<SStatusCase> {};

TEST_P(SimCardStatusTest, AnswersWithStatusAndLength) {
  CSimCard card(TestIdentity());
  const Bytes rgbReply = card.ProcessFrame(GetParam().rgbFrame);
  // The checks below index into the header, so a shorter reply has to stop the test here.
  ASSERT_GE(rgbReply.size(), kReplyHeaderSize);
  EXPECT_EQ(SwOf(rgbReply), GetParam().wSw);
  EXPECT_EQ(DataLenOf(rgbReply), GetParam().cbData);
  // The card's own frame has no padding, so size and length field must agree exactly; padding is
  // added by the HID side.
  EXPECT_EQ(rgbReply.size(), kReplyHeaderSize + GetParam().cbData);
  // A refused, broken or even empty frame counts as processed once it reaches the card.
  EXPECT_EQ(card.GetFramesProcessed(), 1u);
}

// The header is CLA, INS, P1, P2, then Lc and Le with two bytes each. When Le is too small, the
// low status byte gives the needed size if it fits: 32 gives 6C20, but 288 does not fit in one
// byte and gives 6C00. The two body-length rows carry one body byte under an Lc of 3 and of 0.
const SStatusCase kStatusCases[] = {
    {"GetDevInfo", SimBuildCommandFrame(0xB0, 0x04, 0, 0, 288), 0x9000, 288},
    {"GetTokenLabel", SimBuildCommandFrame(0xB0, 0x04, 1, 0, 32), 0x9000, 32},
    {"GetTokenSN", SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16), 0x9000, 16},
    {"GetChipSN", SimBuildCommandFrame(0xB0, 0x04, 3, 0, 16), 0x9000, 16},
    {"LargerLeIsFine", SimBuildCommandFrame(0xB0, 0x04, 2, 0, 4096), 0x9000, 16},
    {"UnknownIns", SimBuildCommandFrame(0xB0, 0x77, 0, 0, 0), 0x6D00, 0},
    {"UnknownP1", SimBuildCommandFrame(0xB0, 0x04, 9, 0, 16), 0x6A86, 0},
    {"NonZeroP2", SimBuildCommandFrame(0xB0, 0x04, 2, 1, 16), 0x6A86, 0},
    {"LeTooSmall", SimBuildCommandFrame(0xB0, 0x04, 0, 0, 287), 0x6C00, 0},
    {"LeTooSmallForTheLabel", SimBuildCommandFrame(0xB0, 0x04, 1, 0, 31), 0x6C20, 0},
    {"UnexpectedBody", SimBuildCommandFrame(0xB0, 0x04, 3, 0, 16, Bytes{1, 2}), 0x6A80, 0},
    {"ShorterThanHeader", Bytes{0xB0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x6700, 0},
    {"Empty", Bytes{}, 0x6700, 0},
    {"BodyLengthTooLarge", Bytes{0xB0, 0x04, 0x02, 0x00, 0x00, 0x03, 0x00, 0x10, 0xAA}, 0x6700, 0},
    {"BodyLengthTooSmall", Bytes{0xB0, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0xAA}, 0x6700, 0},
    {"SecureWithoutSession", SimBuildCommandFrame(0xB4, 0x04, 2, 0, 16), 0xF525, 0},
    {"UnknownCla", SimBuildCommandFrame(0x00, 0x04, 2, 0, 16), 0x6E00, 0},
};

INSTANTIATE_TEST_SUITE_P(Frames, SimCardStatusTest, testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(SimCard, ReadCommandsReturnTheIdentity) {
  const SSimTokenIdentity identity = TestIdentity();
  CSimCard card(identity);
  const Bytes rgbLabel = card.ProcessFrame(SimBuildCommandFrame(0xB0, 0x04, 1, 0, 32));
  EXPECT_EQ(TextAt(rgbLabel, 4, 32), identity.strLabel);
  EXPECT_EQ(rgbLabel[4 + 31], 0);  // zero padded to the field
  const Bytes rgbSn = card.ProcessFrame(SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16));
  // Compared as a whole range because the serial leaves no room for a terminator; the offset of 4
  // skips the reply header.
  EXPECT_EQ(std::string(rgbSn.begin() + 4, rgbSn.end()), identity.strSerial);  // fills all 16 bytes
  const Bytes rgbChip = card.ProcessFrame(SimBuildCommandFrame(0xB0, 0x04, 3, 0, 16));
  EXPECT_EQ(Bytes(rgbChip.begin() + 4, rgbChip.end()), identity.rgbChipSn);
}

// What a token holds goes to the program's trace scan as the card comes to
// hold it; padding-like data never stands for a plaintext.
TEST(SimCard, RegistersWhatItHoldsForTheTraceScan) {
  // Finds the label under which these exact bytes were registered. An empty string means that they
  // were not registered.
  const auto labelOf = [](const Bytes& rgb) {
    for (const auto& [strLabel, rgbSecret] : zimo::test::RegisteredTraceSecrets()) {
      if (rgbSecret == rgb) return strLabel;
    }
    return std::string();
  };
  SSimTokenIdentity identity = TestIdentity();
  // A key of its own, so that a match can come from this card and not from a default key
  // registered by another test.
  identity.rgbMasterKey = {0x52, 0xE7, 0x0C, 0x99, 0x3A, 0xD1, 0x68, 0x2F, 0xB4, 0x05, 0x7E, 0xC3, 0x1B, 0x86, 0xF2, 0x40};
  // Constructing the card must be enough to register its secrets; no command is sent before the
  // checks.
  const CSimCard card(identity);
  EXPECT_EQ(labelOf(identity.rgbMasterKey), "master key");
  // Built from pointer and length so that the terminating zero does not become part of the PIN
  // bytes.
  EXPECT_EQ(labelOf(Bytes(kSimDefaultUserPin, kSimDefaultUserPin + std::char_traits<char>::length(kSimDefaultUserPin))),
            "PIN");

  // Sixteen bytes of 0x10 are what a full padding block looks like. Registered as a secret, it
  // would match harmless padding all over a trace. The text below is also 16 bytes long, so
  // content and not length decides.
  const Bytes rgbPadding(16, 0x10);
  const Bytes rgbText = {'W', 'i', 'r', 'e', ' ', '1', '2', ' ', '0', '0', '0', ' ', 'E', 'U', 'R', '.'};
  SimNotePlaintext(rgbPadding, "padding");
  SimNotePlaintext(rgbText, "a payment order");
  EXPECT_EQ(labelOf(rgbPadding), "");
  EXPECT_EQ(labelOf(rgbText), "a payment order");
}

struct SFamilyCase {
  std::uint8_t byAlgFamily;
  // A word that must appear somewhere in the model name; the rest of the name is left free.
  const char* pszModelWord;
};

// Runs the same layout checks for several families, since the family changes both the model text
// and a byte of the block.
class SimCardDevInfoTest : public testing::TestWithParam<SFamilyCase> {};

TEST_P(SimCardDevInfoTest, BlockIsLaidOutBigEndian) {
  const SSimTokenIdentity identity = TestIdentity(GetParam().byAlgFamily);
  CSimCard card(identity);
  const Bytes rgbReply = card.ProcessFrame(SimBuildCommandFrame(0xB0, 0x04, 0, 0, 288));
  const Bytes rgb(rgbReply.begin() + 4, rgbReply.end());
  // The devinfo offsets below index straight into the block, so a wrong size must end the test
  // first.
  ASSERT_EQ(rgb.size(), kDevInfoSize);
  EXPECT_EQ(rgb[devinfo::kCosVersion], 1);  // the CSP insists on COS 1.0
  EXPECT_EQ(rgb[devinfo::kCosVersion + 1], 0);
  EXPECT_NE(TextAt(rgb, devinfo::kModel, 64).find(GetParam().pszModelWord), std::string::npos);
  EXPECT_EQ(TextAt(rgb, devinfo::kLabel, 32), identity.strLabel);
  EXPECT_EQ(TextAt(rgb, devinfo::kSerialNumber, 32), identity.strSerial);
  // The family sits in bits 8 to 15 of the word, the third of its four bytes on the wire: family
  // 19 is a 0x13 there.
  EXPECT_EQ((Be32(rgb, devinfo::kAlgFamilyWord) >> 8) & 0xFF, GetParam().byAlgFamily);
  EXPECT_GT(Be32(rgb, devinfo::kTotalMemory), Be32(rgb, devinfo::kFreeMemory));
  // Two equal bytes would read the same in either order, so they must differ for a byte-order
  // mistake to be visible.
  EXPECT_NE(rgb[devinfo::kRawPair], rgb[devinfo::kRawPair + 1]);
  EXPECT_EQ(rgb[devinfo::kDeviceWord], 0x01);
  EXPECT_EQ(rgb[devinfo::kDeviceWord + 1], 0x00);
}

// Families 1 and 0 are both expected to name RSA. No name generator is given, so the tests are
// numbered.
INSTANTIATE_TEST_SUITE_P(Families, SimCardDevInfoTest,
                         testing::Values(SFamilyCase{19, "SM2"}, SFamilyCase{1, "RSA"}, SFamilyCase{0, "RSA"}));

TEST(SimIdentity, CompletionGivesDistinctTokensAndKeepsWhatWasGiven) {
  const SSimTokenIdentity a = SimCompleteIdentity({}, 0x1a2b3c4d, 0);
  const SSimTokenIdentity b = SimCompleteIdentity({}, 0x1a2b3c4d, 1);
  // The serial is SIM, the second argument as eight upper-case hex digits and the third as two:
  // 0x1a2b3c4d and 0 give 13 characters, within the 16 a card can hold.
  EXPECT_EQ(a.strSerial, "SIM1A2B3C4D00");
  EXPECT_NE(a.strSerial, b.strSerial);
  EXPECT_NE(a.rgbChipSn, b.rgbChipSn);
  EXPECT_EQ(a.rgbChipSn.size(), 16u);
  // SimCheckIdentity gives back its complaint, so empty means accepted.
  EXPECT_TRUE(SimCheckIdentity(a).empty());
  const SSimTokenIdentity given = TestIdentity();
  // An identity with its fields already set must come back unchanged, whatever the two numbers
  // are.
  EXPECT_EQ(SimCompleteIdentity(given, 1, 2), given);
}

// Each value misses its limit by one: 17 against 16, 33 against 32, 15 against exactly 16. The
// identity is rebuilt in between so that one fault at a time is judged.
TEST(SimIdentity, RejectsWhatTheCardCannotHold) {
  SSimTokenIdentity identity = TestIdentity();
  identity.strSerial = std::string(17, 'S');
  EXPECT_FALSE(SimCheckIdentity(identity).empty());
  identity = TestIdentity();
  identity.strLabel = std::string(33, 'L');
  EXPECT_FALSE(SimCheckIdentity(identity).empty());
  identity = TestIdentity();
  identity.rgbChipSn.resize(15);
  EXPECT_FALSE(SimCheckIdentity(identity).empty());
}

// ------------------------------------------------------------ HID face

struct SShapeCase {
  // Includes the report ID byte, so it is one more than the frame it has to carry.
  std::size_t cbBuffer;
  std::size_t cbFeature;
  std::uint8_t byId;
  // The full report length that goes with the ID, again counting the ID byte.
  std::size_t cbReport;
};

class SimReportShapeTest : public testing::TestWithParam<SShapeCase> {};

// Up to the feature length, reports grow in steps of 32 from 9 bytes: size = 9 + 32 * (ID - 1). A
// buffer of 10 needs ID 2 with 41 bytes, and 42 needs ID 3 with 73.
TEST_P(SimReportShapeTest, MatchesTheHostRule) {
  const auto shape = SimReportShapeFor(GetParam().cbBuffer, GetParam().cbFeature);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->byReportId, GetParam().byId);
  EXPECT_EQ(shape->cbReport, GetParam().cbReport);
}

// The rows sit on both sides of each step. An exact 2057 gives ID 65, but one byte more is capped
// to the feature length and gets ID 12. With a feature length of 329 the cap gives ID 11, and with
// 330 it gives ID 12.
INSTANTIATE_TEST_SUITE_P(Sizes, SimReportShapeTest,
                         testing::Values(SShapeCase{9, 2057, 1, 9}, SShapeCase{10, 2057, 2, 41},
                                         SShapeCase{41, 2057, 2, 41}, SShapeCase{42, 2057, 3, 73},
                                         SShapeCase{2057, 2057, 65, 2057}, SShapeCase{2058, 2057, 12, 2057},
                                         SShapeCase{2080, 2057, 12, 2057}, SShapeCase{400, 329, 11, 329},
                                         SShapeCase{400, 330, 12, 330}));

// The smallest report is 9 bytes, an ID and a bare 8-byte header, so 8 has no shape.
TEST(SimReportShape, RefusesBuffersBelowTheBase) { EXPECT_FALSE(SimReportShapeFor(8)); }

// Wraps a frame as a host would: the ID, the frame, then zeros up to the report size. An 8-byte
// frame becomes a 9-byte report with ID 1. The frame needs at least 8 bytes, since a smaller one
// has no shape to use.
Bytes ReportFor(const Bytes& rgbFrame) {
  const auto shape = SimReportShapeFor(rgbFrame.size() + 1);
  Bytes rgbReport(shape->cbReport, 0);
  rgbReport[0] = shape->byReportId;
  // The min matters for frames beyond the largest report: they are cut at its end instead of being
  // written past it.
  std::copy_n(rgbFrame.begin(), std::min(rgbFrame.size(), rgbReport.size() - 1), rgbReport.begin() + 1);
  return rgbReport;
}

// Reads one full-length report and drops the ID byte, so index 0 of the result is the busy marker
// or the first status byte.
Bytes Poll(CSimHidToken& token, ESimHidResult* peResult = nullptr) {
  Bytes rgbReport(kSimFeatureReportLength);
  const ESimHidResult eResult = token.GetFeature(12, rgbReport);
  if (peResult) {
    *peResult = eResult;
  }
  return Bytes(rgbReport.begin() + 1, rgbReport.end());
}

TEST(SimHidToken, ReplyFollowsTheBusyPolls) {
  CSimHidToken token(TestIdentity());
  // Set before the command, because the count applies to the next command sent.
  token.SetBusy(3);
  ASSERT_EQ(token.SetFeature(ReportFor(SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16))), ESimHidResult::Ok);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Poll(token)[0], kSimBusyMarker) << "poll " << i;
  }
  const Bytes rgbPayload = Poll(token);
  EXPECT_EQ(SwOf(rgbPayload), 0x9000);
  EXPECT_EQ(DataLenOf(rgbPayload), 16u);
  EXPECT_EQ(rgbPayload[4 + 16], 0);  // zero padding after the frame
  // Busy was for that one command only.
  ASSERT_EQ(token.SetFeature(ReportFor(SimBuildCommandFrame(0xB0, 0x04, 3, 0, 16))), ESimHidResult::Ok);
  EXPECT_EQ(SwOf(Poll(token)), 0x9000);
  const SSimCounters counters = token.GetCounters();
  EXPECT_EQ(counters.cFramesProcessed, 2u);
  EXPECT_EQ(counters.cBusyAnswers, 3u);
  // Three busy polls, one for the first reply and one for the second. Busy polls count as reads
  // too.
  EXPECT_EQ(counters.cGetFeature, 5u);
}

TEST(SimHidToken, BusyForeverStaysBusyUntilTheNextCommand) {
  CSimHidToken token(TestIdentity());
  token.SetBusy(kSimBusyForever);
  token.SetFeature(ReportFor(SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16)));
  // Fifty stands in for no limit; ASSERT stops at the first failure instead of repeating it.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Poll(token)[0], kSimBusyMarker);
  }
  // The new command replaces both the endless busy state and the reply that was never collected.
  token.SetFeature(ReportFor(SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16)));
  EXPECT_EQ(SwOf(Poll(token)), 0x9000);
}

// The poll order is injected payload, then busy answers, then the real reply. The injected one
// uses up neither of the others.
TEST(SimHidToken, InjectedPayloadWinsOnceOverBusyAndReply) {
  CSimHidToken token(TestIdentity());
  token.SetBusy(1);
  token.SetFeature(ReportFor(SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16)));
  // The length field claims 65535 bytes that are not there; the token must pass the payload on as
  // given and merely pad it with zeros.
  token.InjectReply(Bytes{0x90, 0x00, 0xFF, 0xFF});
  const Bytes rgbInjected = Poll(token);
  EXPECT_EQ(Bytes(rgbInjected.begin(), rgbInjected.begin() + 5), (Bytes{0x90, 0x00, 0xFF, 0xFF, 0x00}));
  EXPECT_EQ(Poll(token)[0], kSimBusyMarker);
  EXPECT_EQ(SwOf(Poll(token)), 0x9000);
  EXPECT_EQ(token.GetCounters().cInjectedReplies, 1u);
}

struct SBadReportCase {
  const char* pszName;
  Bytes rgbReport;
};

class SimHidBadReportTest : public testing::TestWithParam<SBadReportCase> {};

// A bad report is counted and refused at the HID side, so the card's frame counter has to stay at
// zero.
TEST_P(SimHidBadReportTest, IsRefusedWithoutReachingTheCard) {
  CSimHidToken token(TestIdentity());
  EXPECT_EQ(token.SetFeature(GetParam().rgbReport), ESimHidResult::BadReport);
  EXPECT_EQ(token.GetCounters().cFramesProcessed, 0u);
  EXPECT_EQ(token.GetCounters().cBadReports, 1u);
}

// Takes the report by value, so the shared constant it is called with stays unchanged.
Bytes WithId(Bytes rgbReport, std::uint8_t byId) {
  rgbReport[0] = byId;
  return rgbReport;
}

// Growing adds zero bytes, which look like ordinary padding, so the length is the one thing wrong
// with the report.
Bytes Resized(Bytes rgbReport, std::size_t cb) {
  rgbReport.resize(cb);
  return rgbReport;
}

// An 8-byte frame without a body, hence a 9-byte report with ID 1. The bad reports below are made
// from it.
const Bytes kGetSnReport = ReportFor(SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16));

// ID 2 needs 41 bytes but gets 9, and ID 1 needs 9 but gets 41. In the last row Lc is 0x40, so the
// frame would be 8 + 64 = 72 bytes and need a 73-byte report, not the 9 bytes sent.
INSTANTIATE_TEST_SUITE_P(Reports, SimHidBadReportTest,
                         testing::Values(SBadReportCase{"WrongId", WithId(kGetSnReport, 2)},
                                         SBadReportCase{"TooLongForId", Resized(kGetSnReport, 41)},
                                         SBadReportCase{"ShorterThanBase", Bytes(8, 1)},
                                         SBadReportCase{
                                             "BodyNeedsBiggerReport",
                                             ReportFor(Bytes{0xB0, 0x04, 0x02, 0x00, 0x00, 0x40, 0x00, 0x10})}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(SimHidToken, FrameLongerThanTheReportArrivesCutShort) {
  CSimHidToken token(TestIdentity());
  // The frame is 3008 bytes, of which the largest report carries 2056 after its ID.
  const Bytes rgbFrame = SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16, Bytes(3000, 0x5A));
  const Bytes rgbReport = ReportFor(rgbFrame);
  ASSERT_EQ(rgbReport.size(), kSimFeatureReportLength);
  ASSERT_EQ(rgbReport[0], 12);
  ASSERT_EQ(token.SetFeature(rgbReport), ESimHidResult::Ok);
  // At the largest size the HID side lets the cut frame through, and the card finds fewer bytes
  // than Lc promises.
  EXPECT_EQ(SwOf(Poll(token)), 0x6700);
}

// No command was sent, so these reads test the shape alone. ID 12 and ID 65 both fit the full
// length, ID 3 would need 73 bytes, and ID 2 takes exactly 41.
TEST(SimHidToken, GetFeatureChecksTheReportShape) {
  CSimHidToken token(TestIdentity());
  Bytes rgbReport(kSimFeatureReportLength);
  EXPECT_EQ(token.GetFeature(12, rgbReport), ESimHidResult::Ok);
  EXPECT_EQ(token.GetFeature(65, rgbReport), ESimHidResult::Ok);
  EXPECT_EQ(token.GetFeature(3, rgbReport), ESimHidResult::BadReport);
  Bytes rgbSmall(41);
  EXPECT_EQ(token.GetFeature(2, rgbSmall), ESimHidResult::Ok);
  Bytes rgbOdd(40);
  EXPECT_EQ(token.GetFeature(2, rgbOdd), ESimHidResult::BadReport);
}

TEST(SimHidToken, RemoveOnNextCommandSwallowsThatCommand) {
  CSimHidToken token(TestIdentity());
  token.RemoveOnNextCommand();
  EXPECT_EQ(token.SetFeature(kGetSnReport), ESimHidResult::AcceptedThenRemoved);
  // The report was accepted but the card did not run it, so a host cannot tell from the transfer
  // alone whether its command took effect.
  EXPECT_EQ(token.GetCounters().cFramesProcessed, 0u);
  token.Reset();
  EXPECT_EQ(token.SetFeature(kGetSnReport), ESimHidResult::Ok);
}

TEST(SimHidToken, BusyOnCommandRunsThatCommandThenAnswersBusy) {
  CSimHidToken token(TestIdentity());
  // The second argument picks the command by position, so the first one is answered without a busy
  // poll.
  token.SetBusyOnCommand(kSimBusyForever, 2);
  Bytes rgbReply(kSimFeatureReportLength);
  EXPECT_EQ(token.SetFeature(kGetSnReport), ESimHidResult::Ok);
  EXPECT_EQ(token.GetFeature(12, rgbReply), ESimHidResult::Ok);
  EXPECT_EQ(token.GetCounters().cBusyAnswers, 0u);
  EXPECT_EQ(token.SetFeature(kGetSnReport), ESimHidResult::Ok);
  // The second command has already run when the busy answers begin; what is held back is its
  // reply.
  EXPECT_EQ(token.GetCounters().cFramesProcessed, 2u);
  EXPECT_EQ(token.GetFeature(12, rgbReply), ESimHidResult::Ok);
  EXPECT_EQ(token.GetCounters().cBusyAnswers, 1u);
  // Index 1, because this buffer still has the report ID in front, unlike the result of Poll.
  EXPECT_EQ(rgbReply[1], kSimBusyMarker);
  // Let go: the next poll has the reply.
  token.EndBusy();
  EXPECT_EQ(token.GetFeature(12, rgbReply), ESimHidResult::Ok);
  // Still one: the last read brought the reply and not another busy answer.
  EXPECT_EQ(token.GetCounters().cBusyAnswers, 1u);
}

TEST(SimHidToken, RemoveOnCommandAnswersTheCommandsBeforeIt) {
  CSimHidToken token(TestIdentity());
  token.RemoveOnCommand(3);
  EXPECT_EQ(token.SetFeature(kGetSnReport), ESimHidResult::Ok);
  EXPECT_EQ(token.SetFeature(kGetSnReport), ESimHidResult::Ok);
  EXPECT_EQ(token.SetFeature(kGetSnReport), ESimHidResult::AcceptedThenRemoved);
  // The first two commands ran; the third was taken but not executed.
  EXPECT_EQ(token.GetCounters().cFramesProcessed, 2u);
  // The removal fires once, so the command after it is handled normally.
  EXPECT_EQ(token.SetFeature(kGetSnReport), ESimHidResult::Ok);
}

// A token kept across servers: what one card saves, another of the same
// family becomes, keys and PIN counters included; anything else is refused
// and leaves the card as it was.
TEST(SimCardState, ASavedTokenLoadsIntoAnotherCardWhole) {
  CSimCard saved(TestIdentity(kSimFamilyRsa));
  // Changes the tries left to 4 and keeps the other counters, which gives the saved state a mark
  // that can be recognised after loading.
  ASSERT_TRUE(saved.SetPin(SSimPinSetting{kSimPinUser, "", kSimKeep, 4, kSimKeep}));
  const Bytes rgbState = saved.SaveState();

  CSimCard loaded(TestIdentity(kSimFamilyRsa));
  // Two cards of the same identity have different keys. Without that, the equality after loading
  // would prove nothing.
  ASSERT_NE(loaded.GetKeys().rgbAuthPublic, saved.GetKeys().rgbAuthPublic);
  ASSERT_TRUE(loaded.LoadState(rgbState));
  EXPECT_EQ(loaded.GetKeys().rgbAuthPublic, saved.GetKeys().rgbAuthPublic);
  EXPECT_EQ(loaded.GetKeys().rgbChallengePublic, saved.GetKeys().rgbChallengePublic);
  EXPECT_EQ(loaded.GetStatus().pins[kSimPinUser].byTriesLeft, 4);
  // Saving again must give the same bytes, which also covers state that the checks above do not
  // name.
  EXPECT_EQ(loaded.SaveState(), rgbState);
}

// Describes how a good RSA state is damaged, or which card it is offered to.
struct SBadStateCase {
  const char* pszName;
  std::uint8_t byFamily;  // of the card that loads
  std::size_t cbCut;      // bytes taken off the end (SIZE_MAX: all)
  std::ptrdiff_t ibFlip;  // a byte changed (-1: none)
};

class SimCardBadStateTest : public testing::TestWithParam<SBadStateCase> {};

TEST_P(SimCardBadStateTest, IsRefusedAndChangesNothing) {
  CSimCard saved(TestIdentity(kSimFamilyRsa));
  Bytes rgbState = saved.SaveState();
  // Compares before subtracting, so that SIZE_MAX gives an empty state and the unsigned difference
  // cannot wrap round.
  rgbState.resize(GetParam().cbCut >= rgbState.size() ? 0 : rgbState.size() - GetParam().cbCut);
  // Flips the lowest bit. The index must lie within what is left after the cut, so a row should
  // not ask for both an empty state and a flip.
  if (GetParam().ibFlip >= 0) rgbState[static_cast<std::size_t>(GetParam().ibFlip)] ^= 0x01;
  CSimCard card(TestIdentity(GetParam().byFamily));
  const Bytes rgbBefore = card.SaveState();
  EXPECT_FALSE(card.LoadState(rgbState));
  // Comparing the whole saved state shows that a refused load did not leave half of the new token
  // behind.
  EXPECT_EQ(card.SaveState(), rgbBefore);
}

// The first row offers an undamaged state to a card of the other family. The others use the right
// family, and one missing byte or one changed byte near the start must be enough for a refusal.
const SBadStateCase kBadStates[] = {
    {"OtherFamily", kSimFamilySm, 0, -1},
    {"Truncated", kSimFamilyRsa, 1, -1},
    {"Empty", kSimFamilyRsa, SIZE_MAX, -1},
    {"OtherLayout", kSimFamilyRsa, 0, 2},
};

INSTANTIATE_TEST_SUITE_P(States, SimCardBadStateTest, testing::ValuesIn(kBadStates),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace zimo::sim
