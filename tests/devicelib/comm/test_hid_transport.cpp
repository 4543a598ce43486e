// The HID transport against the simulated token, through the real SetupAPI,
// cfgmgr32 and hid.dll entry points (served by the shims). Enumeration and
// device ids: test_transport_enumeration.cpp.
#include <zimo/CZimoHID.h>
#include <zimo/IZimoComm.h>
#include <zimo/ZIMOUtil.h>
#include <zimo/sim/SimHidToken.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/BenchClocks.h>
#include <zimo/test/TokenServerSuite.h>

#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

using zimo::test::transport::Frame;
using zimo::test::transport::kTimeout;
using zimo::test::transport::SendFrame;
using zimo::test::transport::SplitNames;

using zimo::sim::SSimTokenEntry;
using zimo::sim::SSimTokenIdentity;


class HidTransport : public zimo::test::CTokenServerSuite<HidTransport> {
 protected:
  static void SetUpTestSuite() {
    CTokenServerSuite::SetUpTestSuite();
    if (s_pServer == nullptr) return;
    s_user = *s_pServer->AddToken(Identity(0xF414, "SIMUSER0001"));
  }

  static SSimTokenIdentity Identity(WORD wPid, const char* pszSerial) {
    SSimTokenIdentity identity;
    identity.wPid = wPid;
    identity.strSerial = pszSerial;
    return identity;
  }

  static std::vector<std::string> Enumerate(WORD wPid) {
    std::vector<char> names(4160);
    DWORD nSize = static_cast<DWORD>(names.size());
    EXPECT_EQ(ZImoEnumDevice(ZI_DRV_HID, ZIMO_VID, wPid, names.data(), &nSize), ZI_ERR_OK);
    return SplitNames(names.data(), nSize);
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CTokenServerSuite::SetUp());
    ASSERT_EQ(ZImoOpenDevice(s_user.strDevicePath.c_str(), &m_pTransport, ZI_DRV_HID), ZI_ERR_OK);
  }
  void TearDown() override {
    if (m_pTransport != nullptr) {
      EXPECT_EQ(ZImoCloseDevice(m_pTransport), ZI_ERR_OK);
    }
  }

  HRESULT Send(const std::vector<BYTE>& frame, std::vector<BYTE>& reply, DWORD nTimeout = kTimeout) {
    return SendFrame(m_pTransport, frame, reply, nTimeout);
  }

  static SSimTokenEntry s_user;
  IZimoComm* m_pTransport = nullptr;
};

SSimTokenEntry HidTransport::s_user;

TEST_F(HidTransport, ExchangesChipInformation) {
  std::vector<BYTE> reply;
  ASSERT_EQ(Send(Frame(0x04, 0x00, 288), reply), ZI_ERR_OK);
  ASSERT_EQ(reply.size(), 4u + 288u);
  EXPECT_EQ(reply[0], 0x90);
  EXPECT_EQ(reply[1], 0x00);
  EXPECT_EQ(ReadBE16(reply.data() + 2), 288);

  ASSERT_EQ(Send(Frame(0x04, 0x02, 16), reply), ZI_ERR_OK);
  ASSERT_GE(reply.size(), 4u + 11u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data() + 4), 11), "SIMUSER0001");

  // The transport carries status words without judging them.
  ASSERT_EQ(Send(Frame(0xEE, 0x00, 0), reply), ZI_ERR_OK);
  EXPECT_EQ(std::vector<BYTE>(reply.begin(), reply.end()), (std::vector<BYTE>{0x6D, 0x00, 0x00, 0x00}));
}

// The token is given its time: 1 ms before the first poll, then the
// schedule's wait after each busy answer (2, 8, 40, 50, 1000, 100 and
// 1000 ms for seven), never less, whatever a sleep does with the system's
// timer.
TEST_F(HidTransport, WaitsOutABusyToken) {
  const auto before = *s_pServer->GetCounters(s_user.dwIndex);
  ASSERT_TRUE(s_pServer->SetBusy(s_user.dwIndex, 7));
  std::vector<BYTE> reply;
  LARGE_INTEGER frequency{}, start{}, end{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  ASSERT_EQ(Send(Frame(0x04, 0x03, 16), reply), ZI_ERR_OK);
  QueryPerformanceCounter(&end);
  EXPECT_EQ(reply[0], 0x90);
  EXPECT_EQ(s_pServer->GetCounters(s_user.dwIndex)->cBusyAnswers - before.cBusyAnswers, 7u);
  const LONGLONG nWaitedMs = (end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart;
  EXPECT_GE(nWaitedMs, 1 + 2 + 8 + 40 + 50 + 1000 + 100 + 1000);
}

// And sleeps them rather than spinning: a spinning wait spends its time as
// the process's CPU, a sleeping one next to none. Five commands answered
// busy four times each wait 1 + 2 + 8 + 40 + 50 ms apiece, 505 ms in all,
// every one of them under the 100 ms the transport once spun; the
// exchanges themselves take a few milliseconds of CPU, so a quarter of the
// waits is a wide margin both ways (and a spinning wait that got less than
// a quarter of a core would be a machine too loaded to tell).
TEST_F(HidTransport, SleepsThroughTheBusyWaits) {
  constexpr unsigned kCommands = 5;
  constexpr double kWaitsMs = kCommands * (1 + 2 + 8 + 40 + 50);
  std::vector<BYTE> reply;
  const double dCpuBefore = zimo::test::ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < kCommands; ++i) {
    ASSERT_TRUE(s_pServer->SetBusy(s_user.dwIndex, 4));
    ASSERT_EQ(Send(Frame(0x04, 0x03, 16), reply), ZI_ERR_OK);
    EXPECT_EQ(reply[0], 0x90);
  }
  const double dElapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const double dCpuMs = 1000 * (zimo::test::ProcessCpuSeconds() - dCpuBefore);
  EXPECT_GE(dElapsedMs, kWaitsMs);
  EXPECT_LT(dCpuMs, kWaitsMs / 4) << "the process spent " << dCpuMs << " ms of CPU in " << dElapsedMs
                                  << " ms of waiting: the waits were spun";
}

TEST_F(HidTransport, ATokenThatStaysBusyGetsTheTimeOutReply) {
  ASSERT_TRUE(s_pServer->SetBusy(s_user.dwIndex, zimo::sim::kSimBusyForever));
  std::vector<BYTE> reply;
  ASSERT_EQ(Send(Frame(0x04, 0x03, 16), reply, 1), ZI_ERR_OK);
  EXPECT_EQ(reply, (std::vector<BYTE>{0x05, 0xB4, 0x00, 0x00}));
  // The token is still busy with that command: a power cycle ends it.
  ASSERT_TRUE(s_pServer->RemoveToken(s_user.dwIndex));
  ASSERT_TRUE(s_pServer->InsertToken(s_user.dwIndex));
}

TEST_F(HidTransport, MalformedRepliesGetClearResults) {
  struct Case {
    const char* pszName;
    std::vector<BYTE> payload;
    DWORD nCallerLen;
    HRESULT hrExpected;
    std::vector<BYTE> expected;
  };
  const Case cases[] = {
      {"states more than a report holds", {0x90, 0x00, 0xFF, 0xFF}, 4096, ZI_ERR_INVALID_LENGTH, {}},
      {"states more than the caller holds", {0x90, 0x00, 0x00, 0x10}, 8, ZI_ERR_BUFFER_TOO_SMALL, {}},
      {"zero length", {0x90, 0x00, 0x00, 0x00}, 4096, ZI_ERR_OK, {0x90, 0x00, 0x00, 0x00}},
      {"all zeros", {}, 4096, ZI_ERR_OK, {0x00, 0x00, 0x00, 0x00}},
      {"unknown status word", {0x12, 0x34, 0x00, 0x01, 0x55}, 4096, ZI_ERR_OK, {0x12, 0x34, 0x00, 0x01, 0x55}},
  };
  const auto frame = Frame(0x04, 0x03, 16);
  for (const Case& c : cases) {
    ASSERT_TRUE(s_pServer->InjectReply(s_user.dwIndex, c.payload)) << c.pszName;
    std::vector<BYTE> reply(c.nCallerLen + 16, 0xEE);
    DWORD nLen = c.nCallerLen;
    EXPECT_EQ(ZImoSendCommand(m_pTransport, frame.data(), static_cast<DWORD>(frame.size()), reply.data(), &nLen,
                              kTimeout),
              c.hrExpected)
        << c.pszName;
    if (c.hrExpected == ZI_ERR_OK) {
      EXPECT_EQ(std::vector<BYTE>(reply.begin(), reply.begin() + nLen), c.expected) << c.pszName;
    }
    EXPECT_EQ(reply[c.nCallerLen], 0xEE) << c.pszName << ": wrote past the caller's buffer";
  }
  // The token still answers normally afterwards.
  std::vector<BYTE> reply;
  ASSERT_EQ(Send(frame, reply), ZI_ERR_OK);
  EXPECT_EQ(reply[0], 0x90);
}

TEST_F(HidTransport, RefusesFramesLongerThanAFeatureReport) {
  std::vector<BYTE> reply;
  // 2056 bytes is the longest frame a 2057-byte report carries.
  const auto longest = Frame(0xEE, 0x00, 0, std::vector<BYTE>(2048, 0x5A));
  ASSERT_EQ(longest.size(), 2056u);
  ASSERT_EQ(Send(longest, reply), ZI_ERR_OK);
  EXPECT_EQ(reply[0], 0x6D);

  const auto tooLong = Frame(0xEE, 0x00, 0, std::vector<BYTE>(2049, 0x5A));
  const auto before = *s_pServer->GetCounters(s_user.dwIndex);
  EXPECT_EQ(Send(tooLong, reply), ZI_ERR_INVALID_LENGTH);
  EXPECT_EQ(s_pServer->GetCounters(s_user.dwIndex)->cSetFeature, before.cSetFeature) << "sent anyway";
}

TEST_F(HidTransport, ATokenRemovedMidExchangeFailsAndDisappears) {
  ASSERT_TRUE(s_pServer->RemoveOnNextCommand(s_user.dwIndex));
  std::vector<BYTE> reply;
  const HRESULT hr = Send(Frame(0x04, 0x00, 288), reply);
  EXPECT_LT(hr, 0);
  EXPECT_EQ(Enumerate(0xF414), std::vector<std::string>{});
  // A later command on the dead handle fails too; closing it still works.
  EXPECT_LT(Send(Frame(0x04, 0x00, 288), reply), 0);
  ASSERT_TRUE(s_pServer->InsertToken(s_user.dwIndex));
  EXPECT_EQ(Enumerate(0xF414), std::vector<std::string>{s_user.strDevicePath});
}

// The check asks the token nothing and tells an open handle whose token
// left, also once the token is back under the same name: only a new open
// reaches the new arrival.
TEST_F(HidTransport, TheDeviceCheckTellsAHandleWhoseTokenLeft) {
  const auto before = *s_pServer->GetCounters(s_user.dwIndex);
  EXPECT_EQ(m_pTransport->ZImoCheckDevice(), ZI_ERR_OK);
  EXPECT_EQ(s_pServer->GetCounters(s_user.dwIndex)->cSetFeature, before.cSetFeature) << "a command was sent";
  ASSERT_TRUE(s_pServer->RemoveToken(s_user.dwIndex));
  const HRESULT hrGone = m_pTransport->ZImoCheckDevice();
  ASSERT_TRUE(s_pServer->InsertToken(s_user.dwIndex));
  EXPECT_EQ(hrGone, ZiFoldWin32(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(m_pTransport->ZImoCheckDevice(), ZiFoldWin32(ERROR_DEVICE_NOT_CONNECTED)) << "the token is back";
  IZimoComm* pAgain = nullptr;
  ASSERT_EQ(ZImoOpenDevice(s_user.strDevicePath.c_str(), &pAgain, ZI_DRV_HID), ZI_ERR_OK);
  EXPECT_EQ(pAgain->ZImoCheckDevice(), ZI_ERR_OK);
  EXPECT_EQ(ZImoCloseDevice(pAgain), ZI_ERR_OK);
}

TEST(HidTransportArguments, BadHandlesPathsAndDriverTypes) {
  IZimoComm* pTransport = nullptr;
  EXPECT_EQ(ZImoOpenDevice("\\\\.\\pipe\\hid#vid_287f&pid_f414#7&deadbeef00&0&0000#{x}", &pTransport, ZI_DRV_HID),
            ZI_ERR_OPEN_DEVICE);
  EXPECT_EQ(pTransport, nullptr);
  EXPECT_EQ(ZImoCloseDevice(nullptr), ZI_ERR_INVALID_PARAMETER);
  BYTE cmd[8] = {};
  BYTE reply[16] = {};
  DWORD nLen = sizeof(reply);
  EXPECT_EQ(ZImoSendCommand(nullptr, cmd, 8, reply, &nLen, 1), ZI_ERR_INVALID_PARAMETER);

  for (const DWORD nType : {0u, 4u, 6u}) {
    char names[64];
    DWORD nSize = sizeof(names);
    WORD wVid = 0;
    WORD wPid = 0;
    EXPECT_EQ(ZImoEnumDevice(nType, ZIMO_VID, 0xF000, names, &nSize), ZI_ERR_NO_MEMORY) << nType;
    EXPECT_EQ(ZImoOpenDevice("x", &pTransport, nType), ZI_ERR_NO_MEMORY) << nType;
    EXPECT_EQ(ZImoGetDeviceID(nType, "x", &wVid, &wPid), ZI_ERR_NO_MEMORY) << nType;
  }

  // A transport that was never opened refuses to send.
  CZimoHID hid;
  EXPECT_EQ(hid.ZImoSendCommand(cmd, 8, reply, &nLen, 1), ZI_ERR_INVALID_DEVICE);
}

}  // namespace
