// Under Wine: the secure channel, PINs and keys through the real HID calls
// and the shims, steered and observed with the control client (button,
// session, faults, PINs, the decoded command log).
#include "SimHostChannel.h"

#include <zimo/sim/SimHidToken.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/TraceSecrets.h>

#include <windows.h>
extern "C" {
#include <hidsdi.h>
}

#include <gtest/gtest.h>

namespace zimo::sim::test {
namespace {

// One command, one reply, as the product's HID transport exchanges them.
class CHidExchange {
 public:
  // A failed open is not reported here; the caller has to ask Valid() before the first exchange,
  // as SetUp does.
  explicit CHidExchange(const std::string& strPath)
      : m_hDevice(CreateFileA(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr)) {}
  bool Valid() const { return m_hDevice.Valid(); }

  // Sends the frame as one feature report, then polls for the reply and returns it from the status
  // word on, without the report id. The result is empty when either call fails or when 100 polls
  // in a row found the token busy.
  Bytes operator()(const Bytes& rgbFrame) {
    // The extra byte is the report id: an 8-byte frame needs a report of at least 9 bytes.
    const auto shape = SimReportShapeFor(rgbFrame.size() + 1);
    Bytes rgbReport(shape->cbReport, 0);
    rgbReport[0] = shape->byReportId;
    // A short frame leaves zero padding behind it; one longer than the chosen report is cut to
    // what fits after the id.
    std::copy_n(rgbFrame.begin(), std::min(rgbFrame.size(), rgbReport.size() - 1), rgbReport.begin() + 1);
    if (!HidD_SetFeature(m_hDevice.Get(), rgbReport.data(), static_cast<ULONG>(rgbReport.size()))) {
      return {};
    }
    Bytes rgbReply(kSimFeatureReportLength, 0);
    for (int i = 0; i < 100; ++i) {
      // Each call overwrites the buffer, and HidD_GetFeature takes the wanted report id from byte
      // 0, so both are set up again for every poll.
      std::fill(rgbReply.begin(), rgbReply.end(), std::uint8_t{0});
      rgbReply[0] = 12;
      if (!HidD_GetFeature(m_hDevice.Get(), rgbReply.data(), static_cast<ULONG>(rgbReply.size()))) {
        return {};
      }
      if (rgbReply[1] != kSimBusyMarker) {
        // The length is big-endian: 0x00 0x10 means 16 data bytes, so 4 + 16 = 20 bytes are
        // returned. The min below keeps a reply that announces more than the report holds from
        // being read past its end.
        const std::size_t cbData = static_cast<std::size_t>(rgbReply[3] << 8 | rgbReply[4]);
        return Bytes(rgbReply.begin() + 1, rgbReply.begin() + 1 + std::min(4 + cbData, rgbReply.size() - 1));
      }
    }
    return {};
  }

 private:
  CSimHandle m_hDevice;
};

class SimTokenControlTest : public testing::Test {
 protected:
  // Each step needs the one before: the server must run to hold a token, and the token's path is
  // what the device opens. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(m_server.Start());
    auto entry = m_server.AddToken();
    ASSERT_TRUE(entry);
    m_entry = *entry;
    m_device = std::make_unique<CHidExchange>(m_entry.strDevicePath);
    ASSERT_TRUE(m_device->Valid());
    // The channel knows nothing of HID; every frame it sends goes through this callback, so
    // m_device has to stay alive as long as m_host is used.
    m_host = std::make_unique<CHostChannel>([this](const Bytes& rgbFrame) { return (*m_device)(rgbFrame); },
                                            kSimFamilySm);
  }

  // Members are destroyed in reverse order: the channel first, then the device it sends through,
  // the server last.
  CSimTokenServer m_server;
  SSimTokenEntry m_entry;
  std::unique_ptr<CHidExchange> m_device;
  std::unique_ptr<CHostChannel> m_host;
};

TEST_F(SimTokenControlTest, LogShowsExactlyTheDecryptedCommands) {
  CHostChannel& host = *m_host;
  // Done before the log is cleared, so that its commands do not show up in the list expected
  // below.
  ASSERT_EQ(host.ExternalAuth(), kSwOk);
  ASSERT_EQ(m_server.ClearCommandLog(m_entry.dwIndex), true);
  ASSERT_EQ(host.OpenSession(), std::optional<std::uint16_t>(kSwOk));
  ASSERT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwOk);
  ASSERT_EQ(host.CreateContainer("e2e"), kSwOk);

  const auto log = m_server.GetCommandLog(m_entry.dwIndex);
  ASSERT_TRUE(log);
  std::vector<std::string> lines;
  for (const SSimCommandRecord& record : *log) {
    lines.push_back(SimDescribeCommand(record));
  }
  // The whole list is compared, so an extra, missing or reordered command fails too. Lc counts the
  // plain data, not what travelled: the 21 of the last line are 16 bytes of authentication code, a
  // 2-byte zero and the 3 letters of "e2e".
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "B0 07 00 00 Lc=0 Le=128 -> 9000",
                       "B0 0A 00 00 Lc=129 Le=0 -> 9000",
                       "B4 18 00 00 Lc=2 Le=148 -> 9000",
                       "B4 18 01 01 Lc=130 Le=16 -> 9000",
                       "B4 40 00 00 Lc=21 Le=0 -> 9000",
                   }));
  EXPECT_EQ(log->back().rgbData, Cat({host.AuthCode(), Be16(0), Text("e2e")}));
  const auto status = m_server.GetTokenStatus(m_entry.dwIndex);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->cContainers, 1u);
  EXPECT_TRUE(status->fExternalAuthDone);
  EXPECT_EQ(status->nVerifiedPin, kSimPinUser);
}

TEST_F(SimTokenControlTest, ButtonSessionFaultsAndPinsFromTheTest) {
  CHostChannel& host = *m_host;
  ASSERT_EQ(host.OpenSession(), std::optional<std::uint16_t>(kSwOk));
  ASSERT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwOk);
  ASSERT_EQ(host.CreateContainer("c"), kSwOk);
  const Bytes rgbPrefix = host.KeyPrefix(0x0112);
  ASSERT_EQ(host.Secure(0x70, 0, 0, 0, rgbPrefix).wSw, kSwOk);

  ASSERT_TRUE(m_server.SetButtonPolicy(m_entry.dwIndex, SSimButtonPolicy{kSimButtonModel, 2, 0}));
  // The first try is answered with the wait status and leaves the token waiting. After the press
  // the same command has to be sent again; the signature comes with that second reply.
  EXPECT_EQ(host.Secure(0x73, 0, 0, 64, Cat({rgbPrefix, Bytes(32, 1)})).wSw, kSwWaitButton);
  EXPECT_TRUE(m_server.GetTokenStatus(m_entry.dwIndex)->fButtonWaiting);
  ASSERT_TRUE(m_server.PressButton(m_entry.dwIndex));
  const SReply signature = host.Secure(0x73, 0, 0, 64, Cat({rgbPrefix, Bytes(32, 1)}));
  EXPECT_EQ(signature.wSw, kSwOk);
  EXPECT_EQ(signature.rgbData.size(), 64u);

  // The host is not told, so it still sends a secured command under its old session and learns of
  // the loss from the reply.
  ASSERT_TRUE(m_server.InvalidateSession(m_entry.dwIndex));
  EXPECT_EQ(host.Secure(0x14, 0, 1, 4, Bytes{0, 0}).wSw, kSwNoSession);

  // The injected status is used up by two replies to instruction 0x04; the third command gets its
  // normal answer.
  ASSERT_TRUE(m_server.InjectStatus(m_entry.dwIndex, 0x04, 0x6F00, 2));
  EXPECT_EQ(host.Plain(0x04, 3, 0, 16).wSw, 0x6F00);
  EXPECT_EQ(host.Plain(0x04, 3, 0, 16).wSw, 0x6F00);
  EXPECT_EQ(host.Plain(0x04, 3, 0, 16).wSw, kSwOk);
  // The command asks for 16 bytes and the fault adds 7, hence the 23 below.
  ASSERT_TRUE(m_server.InjectFault(m_entry.dwIndex, SSimFault{0x04, 1, ESimFault::OverlongData, 0, 7}));
  EXPECT_EQ(host.Plain(0x04, 3, 0, 16).rgbData.size(), 23u);

  ASSERT_TRUE(m_server.SetPin(m_entry.dwIndex, SSimPinSetting{kSimPinUser, "24680", kSimKeep, kSimKeep, kSimKeep}));
  // The session was invalidated above, so PIN checks need a new one first.
  ASSERT_EQ(host.OpenSession(), std::optional<std::uint16_t>(kSwOk));
  ASSERT_TRUE(m_server.SetButtonPolicy(m_entry.dwIndex, SSimButtonPolicy{}));
  // The old PIN is now the wrong one; the 9 sits in the low bits of the status word.
  EXPECT_EQ(host.VerifyPin(kSimPinUser, kSimDefaultUserPin), kSwPinWrongBase | 9);
  EXPECT_EQ(host.VerifyPin(kSimPinUser, "24680"), kSwOk);

  ASSERT_TRUE(m_server.SetAuthKeyTrust(m_entry.dwIndex, false));
  // This checks that there is no status word at all, which is different from a handshake that ends
  // with an error status.
  EXPECT_FALSE(host.OpenSession());
  const auto keys = m_server.GetTokenKeys(m_entry.dwIndex);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->rgbAuthPublic.size(), 64u);
  // The fixture adds a single token, so this index belongs to none and the call has to fail.
  EXPECT_FALSE(m_server.PressButton(m_entry.dwIndex + 5));
}

// The server's tokens live in another process: what they held reaches this
// program's trace scan only through the server, when it stops.
TEST(SimTokenServerSecrets, TheServersTokenSecretsReachTheProgramsScan) {
  // The lookup below goes by value, so key and PIN are values of this test's own; a default could
  // already be registered by another test.
  const Bytes rgbMaster = {0x6B, 0x21, 0xD0, 0x93, 0x4E, 0xA7, 0x15, 0xC8,
                           0x3F, 0x72, 0xE4, 0x09, 0xB6, 0x5D, 0x88, 0x1A};
  const std::string strPin = "71530942";
  // Returns the label a value is registered under, or an empty string when it is unknown.
  const auto registered = [](const Bytes& rgb) {
    for (const auto& [strLabel, rgbSecret] : zimo::test::RegisteredTraceSecrets()) {
      if (rgbSecret == rgb) return strLabel;
    }
    return std::string();
  };
  {
    CSimTokenServer server;
    ASSERT_TRUE(server.Start());
    SSimTokenIdentity identity;
    identity.rgbMasterKey = rgbMaster;
    const auto entry = server.AddToken(identity);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(server.SetPin(entry->dwIndex, SSimPinSetting{kSimPinUser, strPin, 6, 6, 0}));
    // Without this check the ones after the stop would prove nothing: the key could have been
    // registered when it was handed to AddToken.
    EXPECT_EQ(registered(rgbMaster), "") << "known before the server stopped";
    server.Stop();
  }
  EXPECT_EQ(registered(rgbMaster), "master key");
  EXPECT_EQ(registered(Bytes(strPin.begin(), strPin.end())), "PIN");
}

}  // namespace
}  // namespace zimo::sim::test
