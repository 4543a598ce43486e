// The control ops that reach the card, through the server core as the
// pipes and the loopback server carry them: requests checked, effects seen
// on the card, replies decoded by the protocol's own readers.
#include "SimServerCore.h"

#include <zimo/sim/SimCard.h>
#include <zimo/sim/SimHidPath.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace zimo::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives each test a fresh core holding one token at index 0, with m_binding as its device side.
// Control drives the operator's side and Exchange the host's side of the same card, so a test can
// change something through one and observe it through the other.
class SimServerCoreTest : public testing::Test {
 protected:
  void SetUp() override {
    CSimWriter writer;
    SimWriteIdentity(writer, SSimTokenIdentity{});
    // An ASSERT, because BindDevice on the next line is dereferenced at once and needs the token
    // to exist.
    ASSERT_EQ(Control(ESimOp::CtlAddToken, writer.Take()).eStatus, ESimStatus::Ok);
    m_binding = *m_core.BindDevice(0);
  }

  SSimMessage Control(ESimOp eOp, Bytes rgbBody) { return m_core.HandleControl({eOp, ESimStatus::Ok, std::move(rgbBody)}); }

  // Control requests for a token begin with its index. The writer is returned unfinished so the
  // caller can append the fields of its own operation before Take.
  static CSimWriter Indexed(std::uint32_t dwIndex = 0) {
    CSimWriter writer;
    writer.U32(dwIndex);
    return writer;
  }

  // One command frame through the token's feature reports.
  Bytes Exchange(const Bytes& rgbFrame) {
    // The extra byte is the report id in front of the frame. The shape chosen for that size fixes
    // the report's full length, and the bytes after the frame stay zero.
    const auto shape = SimReportShapeFor(rgbFrame.size() + 1);
    Bytes rgbReport(shape->cbReport, 0);
    rgbReport[0] = shape->byReportId;
    std::copy(rgbFrame.begin(), rgbFrame.end(), rgbReport.begin() + 1);
    EXPECT_EQ(m_core.HandleDevice(m_binding, {ESimOp::DevSetFeature, ESimStatus::Ok, rgbReport}).reply.eStatus,
              ESimStatus::Ok);
    CSimWriter get;
    get.U8(12).U32(static_cast<std::uint32_t>(kSimFeatureReportLength));
    const SSimDeviceResult result = m_core.HandleDevice(m_binding, {ESimOp::DevGetFeature, ESimStatus::Ok, get.Take()});
    // Drops the byte in front of the card's reply, so index 0 and 1 of the result are the high and
    // low byte of the status.
    return Bytes(result.reply.rgbBody.begin() + 1, result.reply.rgbBody.end());
  }

  SSimTokenStatus Status() {
    const SSimMessage reply = Control(ESimOp::CtlGetTokenStatus, Indexed().Take());
    CSimReader reader(reply.rgbBody);
    const SSimTokenStatus status = SimReadTokenStatus(reader);
    // Bytes left over would mean that the writer and the reader of the status disagree about its
    // layout.
    EXPECT_TRUE(reader.Done());
    return status;
  }

  CSimServerCore m_core{"core-test", 0x11223344};
  SSimDeviceBinding m_binding;
};

// One malformed request and the status it must earn. pszName becomes part of the test's name, so
// it has to be unique and made of letters and digits.
struct SBadRequestCase {
  const char* pszName;
  ESimOp eOp;
  Bytes rgbBody;
  ESimStatus eStatus;
};

class SimServerCoreRequestTest : public SimServerCoreTest, public testing::WithParamInterface<SBadRequestCase> {};

TEST_P(SimServerCoreRequestTest, IsCheckedBeforeItActs) {
  EXPECT_EQ(Control(GetParam().eOp, GetParam().rgbBody).eStatus, GetParam().eStatus);
  // A refusal must leave nothing behind: a fault request that was turned down but still queued
  // would spoil a later command.
  EXPECT_EQ(Status().cPendingFaults, 0u);
}

// Writes the index of the existing token first, so a case is refused for the field it gets wrong
// and not for a missing token.
Bytes Body(auto fnWrite) {
  CSimWriter writer;
  writer.U32(0);
  fnWrite(writer);
  return writer.Take();
}

// The cases cover an unknown token, a byte too many, a field too few and values out of range.
// LogShortBody sends the index and a first sequence number but no record count, which the log
// request also needs.
INSTANTIATE_TEST_SUITE_P(
    Requests, SimServerCoreRequestTest,
    testing::Values(
        SBadRequestCase{"PressNoToken", ESimOp::CtlPressButton, Bytes{9, 0, 0, 0}, ESimStatus::NoSuchToken},
        SBadRequestCase{"PressExtraBytes", ESimOp::CtlPressButton, Bytes{0, 0, 0, 0, 1}, ESimStatus::BadRequest},
        SBadRequestCase{"PolicyUnknownBits", ESimOp::CtlSetButtonPolicy,
                        Body([](CSimWriter& w) { SimWriteButtonPolicy(w, SSimButtonPolicy{0x100, 2, 0}); }),
                        ESimStatus::BadRequest},
        SBadRequestCase{"FaultNone", ESimOp::CtlInjectFault,
                        Body([](CSimWriter& w) { SimWriteFault(w, SSimFault{kSimAnyIns, 1, ESimFault::None, 0, 0}); }),
                        ESimStatus::BadRequest},
        SBadRequestCase{"FaultUnknownKind", ESimOp::CtlInjectFault,
                        Body([](CSimWriter& w) {
                          // The cast makes a kind that no enumerator names, as a foreign client
                          // could send it over the wire.
                          SimWriteFault(w, SSimFault{kSimAnyIns, 1, static_cast<ESimFault>(99), 0, 0});
                        }),
                        ESimStatus::BadRequest},
        SBadRequestCase{"FaultZeroCount", ESimOp::CtlInjectFault,
                        Body([](CSimWriter& w) { SimWriteFault(w, SSimFault{kSimAnyIns, 0, ESimFault::Status, 0, 0}); }),
                        ESimStatus::BadRequest},
        SBadRequestCase{"FaultHugeParam", ESimOp::CtlInjectFault,
                        Body([](CSimWriter& w) {
                          // A parameter of 1,048,576 for the trailing-garbage fault, to show that
                          // the size is bounded when the fault is requested and not when it fires.
                          SimWriteFault(w, SSimFault{kSimAnyIns, 1, ESimFault::TrailingGarbage, 0, 1u << 20});
                        }),
                        ESimStatus::BadRequest},
        SBadRequestCase{"PinOutOfRange", ESimOp::CtlSetPin,
                        Body([](CSimWriter& w) {
                          // 20 is the maximum number of tries and is the field at fault;
                          // ControlsReachTheCard sets 5 through the same operation and is
                          // accepted.
                          SimWritePinSetting(w, SSimPinSetting{kSimPinUser, "", 20, kSimKeep, kSimKeep});
                        }),
                        ESimStatus::BadRequest},
        SBadRequestCase{"SignerUnknown", ESimOp::CtlSetAuthKeyTrust, Body([](CSimWriter& w) { w.U8(3); }),
                        ESimStatus::BadRequest},
        SBadRequestCase{"LogShortBody", ESimOp::CtlGetCommandLog, Body([](CSimWriter& w) { w.U32(0); }),
                        ESimStatus::BadRequest}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(SimServerCoreTest, ControlsReachTheCard) {
  // Status injection through the control op, seen on the device path.
  CSimWriter fault = Indexed();
  // Aimed at instruction 0x04 with a count of 1, so it must hit the first matching command and
  // then be used up.
  SimWriteFault(fault, SSimFault{0x04, 1, ESimFault::Status, 0x6A82, 0});
  ASSERT_EQ(Control(ESimOp::CtlInjectFault, fault.Take()).eStatus, ESimStatus::Ok);
  EXPECT_EQ(Status().cPendingFaults, 1u);
  // The same command is sent twice. The first reply carries the injected 6A 82, seen in its low
  // byte; the second starts with 90, so the fault fired once and was removed.
  EXPECT_EQ(Exchange(SimBuildCommandFrame(0xB0, 0x04, 3, 0, 16))[1], 0x82);
  EXPECT_EQ(Exchange(SimBuildCommandFrame(0xB0, 0x04, 3, 0, 16))[0], 0x90);

  CSimWriter policy = Indexed();
  SimWriteButtonPolicy(policy, SSimButtonPolicy{kSimButtonModel, 3, 0});
  ASSERT_EQ(Control(ESimOp::CtlSetButtonPolicy, policy.Take()).eStatus, ESimStatus::Ok);
  ASSERT_EQ(Control(ESimOp::CtlPressButton, Indexed().Take()).eStatus, ESimStatus::Ok);
  // No card command runs between the press and this check, so nothing has had a chance to use the
  // press up.
  EXPECT_TRUE(Status().fButtonPressed);

  CSimWriter pin = Indexed();
  // The 5 is the maximum and the 1 the tries left, as the two checks below read them back;
  // kSimKeep leaves the last field as it was.
  SimWritePinSetting(pin, SSimPinSetting{kSimPinAdmin, "", 5, 1, kSimKeep});
  ASSERT_EQ(Control(ESimOp::CtlSetPin, pin.Take()).eStatus, ESimStatus::Ok);
  EXPECT_EQ(Status().pins[kSimPinAdmin].byTriesLeft, 1);
  EXPECT_EQ(Status().pins[kSimPinAdmin].byMaxTries, 5);

  const SSimMessage keys = Control(ESimOp::CtlGetTokenKeys, Indexed().Take());
  ASSERT_EQ(keys.eStatus, ESimStatus::Ok);
  CSimReader keyReader(keys.rgbBody);
  const SSimTokenKeys tokenKeys = SimReadTokenKeys(keyReader);
  EXPECT_TRUE(keyReader.Done());
  EXPECT_EQ(tokenKeys.rgbAuthPublic.size(), 64u);
  EXPECT_EQ(tokenKeys.rgbAuthSignature.size(), 64u);
  // 132 bytes are an RSA-1024 public key, a 128-byte modulus and a four-byte exponent, while the
  // 64-byte public keys are the two SM2 coordinates.
  EXPECT_EQ(tokenKeys.rgbChallengePublic.size(), 132u);
  EXPECT_EQ(tokenKeys.rgbAdminSm2Public.size(), 64u);
  EXPECT_EQ(tokenKeys.rgbAdminRsaPublic.size(), 132u);

  CSimWriter distrust = Indexed();
  distrust.U8(0);
  ASSERT_EQ(Control(ESimOp::CtlSetAuthKeyTrust, distrust.Take()).eStatus, ESimStatus::Ok);
  const SSimMessage after = Control(ESimOp::CtlGetTokenKeys, Indexed().Take());
  CSimReader afterReader(after.rgbBody);
  // Compared with the keys read before the switch, so that earlier read has to stay ahead of it.
  // The check shows that the signature changed, not how it verifies.
  EXPECT_NE(SimReadTokenKeys(afterReader).rgbAuthSignature, tokenKeys.rgbAuthSignature);

  // For these last two operations only the accepted status is checked, not their effect on the
  // card.
  EXPECT_EQ(Control(ESimOp::CtlInvalidateSession, Indexed().Take()).eStatus, ESimStatus::Ok);
  EXPECT_EQ(Control(ESimOp::CtlClearFaults, Indexed().Take()).eStatus, ESimStatus::Ok);
}

TEST_F(SimServerCoreTest, CommandLogComesBackInBatches) {
  for (int i = 0; i < 300; ++i) {
    // Each command asks for 256 bytes, so the logged replies alone come to 300 × 256 = 76,800
    // bytes and put weight on the body limit checked below.
    Exchange(SimBuildCommandFrame(0xB0, 0xE3, 0, 0, 256, Bytes{0, 0, 0, 0}));
  }
  std::vector<SSimCommandRecord> records;
  std::uint32_t dwFirst = 0;
  for (;;) {
    CSimWriter request = Indexed();
    request.U32(dwFirst).U32(kSimCommandLogBatch);
    const SSimMessage reply = Control(ESimOp::CtlGetCommandLog, request.Take());
    ASSERT_EQ(reply.eStatus, ESimStatus::Ok);
    ASSERT_LE(reply.rgbBody.size(), kSimMaxBody);
    CSimReader reader(reply.rgbBody);
    const std::uint32_t cRecords = reader.U32();
    for (std::uint32_t i = 0; i < cRecords; ++i) {
      records.push_back(SimReadCommandRecord(reader));
    }
    ASSERT_TRUE(reader.Done());
    // An empty batch is the only normal way out of the loop; a short batch just leads to another
    // request.
    if (cRecords == 0) {
      break;
    }
    // The first sequence number is inclusive, so the next request starts one past the last record
    // received; without the + 1 that record would come back each time and the loop would not end.
    dwFirst = records.back().dwSeq + 1;
  }
  // Exactly 300 means that no record was lost or repeated where two batches meet, and that the
  // set-up itself logged no card command.
  ASSERT_EQ(records.size(), 300u);
  EXPECT_EQ(records.back().rgbReply.size(), 256u);
  EXPECT_EQ(records.back().byIns, 0xE3);
  ASSERT_EQ(Control(ESimOp::CtlClearCommandLog, Indexed().Take()).eStatus, ESimStatus::Ok);
  CSimWriter request = Indexed();
  request.U32(0).U32(10);
  const SSimMessage empty = Control(ESimOp::CtlGetCommandLog, request.Take());
  // A cleared log still answers with a count, which is zero.
  CSimReader reader(empty.rgbBody);
  EXPECT_EQ(reader.U32(), 0u);
}

TEST_F(SimServerCoreTest, ReinsertionIsAPowerCycle) {
  CSimWriter policy = Indexed();
  SimWriteButtonPolicy(policy, SSimButtonPolicy{kSimButtonSign, 2, 0});
  ASSERT_EQ(Control(ESimOp::CtlSetButtonPolicy, policy.Take()).eStatus, ESimStatus::Ok);
  // The press is made before the removal and never used by a command, so only the power cycle can
  // account for its absence afterwards.
  ASSERT_EQ(Control(ESimOp::CtlPressButton, Indexed().Take()).eStatus, ESimStatus::Ok);
  ASSERT_EQ(m_core.RemoveToken(0), ESimStatus::Ok);
  ASSERT_EQ(m_core.InsertToken(0), ESimStatus::Ok);
  EXPECT_FALSE(Status().fButtonPressed);  // the press went with the power
}

// A HID handle's holder (the hid shim) tells the device by the pipe's name,
// as the system reports it: the ids the server answers for the token come
// back from its path, and no other transport's path passes for a HID one.
TEST_F(SimServerCoreTest, AHidPathTellsTheIdsTheTokenAnswers) {
  SSimTokenIdentity admin;
  // A second token with another product id, so a parser that returned fixed ids would fail for one
  // of the two entries.
  admin.wPid = 0xF00B;
  CSimWriter writer;
  SimWriteIdentity(writer, admin);
  ASSERT_EQ(Control(ESimOp::CtlAddToken, writer.Take()).eStatus, ESimStatus::Ok);
  for (const SSimTokenEntry& entry : m_core.List()) {
    SCOPED_TRACE(entry.strDevicePath);
    const SSimMessage reply =
        m_core.HandleDevice(*m_core.BindDevice(entry.dwIndex), {ESimOp::DevGetAttributes, ESimStatus::Ok, {}}).reply;
    CSimReader reader(reply.rgbBody);
    // The attributes are read in the order they are sent: vendor id, product id, version. The
    // first two are kept as the expected values for the path.
    const std::uint16_t wVid = reader.U16();
    const std::uint16_t wPid = reader.U16();
    EXPECT_EQ(reader.U16(), kSimHidVersion);
    // The second form lacks the first eight characters, the length of \\.\pipe, and so begins at
    // the backslash before hid.
    for (const std::string& strName : {entry.strDevicePath, entry.strDevicePath.substr(8)}) {
      std::string strUpper = strName;
      // The cast to unsigned char is required, since toupper is undefined for a negative char
      // value.
      for (char& ch : strUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // Two forms in two letter cases make four parses for each token, and all must give the same
      // ids.
      for (const std::string& strAsked : {strName, strUpper}) {
        const auto ids = SimParseHidDevicePath(strAsked);
        ASSERT_TRUE(ids.has_value()) << strAsked;
        EXPECT_EQ(ids->wVid, wVid);
        EXPECT_EQ(ids->wPid, wPid);
      }
    }
  }
  // The ids are well formed here, so the transport part of the path is the only reason left to
  // refuse it.
  for (const ESimTransport eOther : {ESimTransport::WinUsb, ESimTransport::Ccid, ESimTransport::MassStorage}) {
    EXPECT_FALSE(SimParseHidDevicePath(SimFormatDevicePath(eOther, 0x287F, 0xF414, 1, 0)).has_value());
  }
  // Each string breaks one thing: nothing at all, no product id, a product id of three digits, a
  // letter that is not hex, a misspelt pid key, and a wrong word before the first #.
  for (const char* pszBroken : {"", "\\hid#vid_287f", "\\hid#vid_287f&pid_f41", "\\hid#vid_28g7&pid_f414#",
                                "\\hid#vid_287f&pxd_f414#", "\\xhid#vid_287f&pid_f414#"}) {
    EXPECT_FALSE(SimParseHidDevicePath(pszBroken).has_value()) << pszBroken;
  }
}

}  // namespace
}  // namespace zimo::sim
