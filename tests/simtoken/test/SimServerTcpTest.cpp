// The server core over loopback TCP: the same protocol the pipes carry.
#include "SimTcpServer.h"

#include <zimo/sim/SimCard.h>

#include <gtest/gtest.h>

namespace zimo::sim {
namespace {

// A request carries the same status field as a reply, so it is filled with Ok here. The default
// empty body serves operations that need no arguments, such as CtlList.
SSimMessage Request(ESimOp eOp, std::vector<std::uint8_t> rgbBody = {}) {
  return {eOp, ESimStatus::Ok, std::move(rgbBody)};
}

std::vector<std::uint8_t> IndexBody(std::uint32_t dwIndex) {
  CSimWriter writer;
  writer.U32(dwIndex);
  return writer.Take();
}

TEST(SimServerTcp, DeviceExchangeAndRemovalOverLoopback) {
  // The second argument comes back in the token's names: 0x1A2B3C4D appears as 1a2b3c4d in the
  // expected path and in upper case in the instance id.
  CSimServerCore core("tcp-test", 0x1A2B3C4D);
  CSimTcpServer server(core);
  core.SetListener(&server);
  const auto port = server.Start();
  ASSERT_TRUE(port);

  CSimTcpClient control;
  ASSERT_TRUE(control.Connect(*port));
  CSimWriter identity;
  SimWriteIdentity(identity, SSimTokenIdentity{});
  SSimMessage reply;
  ASSERT_TRUE(control.Transact(Request(ESimOp::CtlAddToken, identity.Take()), reply));
  ASSERT_EQ(reply.eStatus, ESimStatus::Ok);
  CSimReader entryReader(reply.rgbBody);
  const SSimTokenEntry entry = SimReadEntry(entryReader);
  EXPECT_EQ(entry.strDevicePath,
            "\\\\.\\pipe\\hid#vid_287f&pid_f414#7&1a2b3c4d00&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  EXPECT_EQ(entry.strInstanceId, "HID\\VID_287F&PID_F414\\7&1A2B3C4D00&0&0000");

  CSimTcpClient device;
  ASSERT_TRUE(device.Connect(*port));
  CSimWriter path;
  path.Str(entry.strDevicePath);
  ASSERT_TRUE(device.Transact(Request(ESimOp::DevOpen, path.Take()), reply));
  ASSERT_EQ(reply.eStatus, ESimStatus::Ok);

  const auto rgbFrame = SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16);
  // The frame is 8 bytes here, so with the report id in front it exactly fills a 9-byte report, id
  // 1.
  std::vector<std::uint8_t> rgbReport(9, 0);
  rgbReport[0] = 1;
  std::copy(rgbFrame.begin(), rgbFrame.end(), rgbReport.begin() + 1);
  ASSERT_TRUE(device.Transact(Request(ESimOp::DevSetFeature, rgbReport), reply));
  EXPECT_EQ(reply.eStatus, ESimStatus::Ok);
  CSimWriter get;
  // The body names report id 12 and the number of bytes the caller can take.
  get.U8(12).U32(static_cast<std::uint32_t>(kSimFeatureReportLength));
  ASSERT_TRUE(device.Transact(Request(ESimOp::DevGetFeature, get.Take()), reply));
  ASSERT_EQ(reply.rgbBody.size(), kSimFeatureReportLength);
  // Byte 0 is the report id, bytes 1 and 2 the status word, 3 and 4 the big-endian data length,
  // and the data starts at 5.
  EXPECT_EQ(reply.rgbBody[1], 0x90);
  EXPECT_EQ(reply.rgbBody[4], 16);
  EXPECT_EQ(std::string(reply.rgbBody.begin() + 5, reply.rgbBody.begin() + 8), "SIM");

  ASSERT_TRUE(control.Transact(Request(ESimOp::CtlRemoveToken, IndexBody(entry.dwIndex)), reply));
  EXPECT_EQ(reply.eStatus, ESimStatus::Ok);
  // The device connection is cut; a new one finds no token under the name.
  EXPECT_FALSE(device.Transact(Request(ESimOp::DevGetAttributes), reply));
  CSimTcpClient late;
  ASSERT_TRUE(late.Connect(*port));
  CSimWriter latePath;
  latePath.Str(entry.strDevicePath);
  ASSERT_TRUE(late.Transact(Request(ESimOp::DevOpen, latePath.Take()), reply));
  // The exchange itself succeeds; the missing token is told in the status, unlike the cut
  // connection above.
  EXPECT_EQ(reply.eStatus, ESimStatus::NoSuchToken);

  ASSERT_TRUE(control.Transact(Request(ESimOp::CtlList), reply));
  const auto entries = SimParseList(reply.rgbBody);
  ASSERT_TRUE(entries);
  // A removed token keeps its entry and is only marked as not present.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_FALSE((*entries)[0].fPresent);
  server.Stop();
}

}  // namespace
}  // namespace zimo::sim
