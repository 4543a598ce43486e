// Device contexts over the real HID path: opening a simulated token, the
// secure channel end to end, and the per-device mutex shared by two
// processes that use one token at the same time.
#include <zimo/CDeviceContext.h>
#include <zimo/ZiRootKeys.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/SimCardTransport.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zimo::sim::CSimTokenServer;
using zimo::sim::SSimTokenEntry;
using zimo::sim::SSimTokenIdentity;

// Runs contexts against a simulated token over HID, first for opening and session keys, then for
// two processes competing for one token. For the second, the test starts its own program again
// with a filter that picks the worker test, handing over the device path and a one-letter mark in
// environment variables. Both processes then run the same write-and-read rounds under the device
// mutex, and the child's exit code carries its result back.
constexpr char kWorkerPathVar[] = "ZIMO_TEST_MUTEX_PATH";
constexpr char kWorkerMarkVar[] = "ZIMO_TEST_MUTEX_MARK";
constexpr int kRounds = 40;

// The simulated token gets this serial and the authentication key is derived from it, so both
// sides must use the same bytes.
const std::vector<BYTE> kChipSn = {0xC0, 0xFF, 0xEE, 0x01, 0x02, 0x03, 0x04, 0x05,
                                   0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D};

std::string EnvOrEmpty(const char* pszName) {
  const char* psz = std::getenv(pszName);
  return psz != nullptr ? psz : "";
}

// Under the mutex, writes its own label and reads it back: another process
// that slipped in between would leave its own label behind.
int UseTokenExclusively(const std::string& path, char chMark) {
  // Results tell the stages apart: 1 for a failed open, 2 for a failed wait, 3 when at least one
  // round's write, read or comparison failed.
  CTovuContext context;
  if (context.Open(path.c_str(), ZI_DRV_HID) != ZI_ERR_OK) return 1;
  int nErrors = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Zero-filled to the full 32 bytes because the comparison covers the padding too; with mark A,
    // round 7 writes A-07.
    BYTE label[32] = {};
    std::snprintf(reinterpret_cast<char*>(label), sizeof(label), "%c-%02d", chMark, i);
    if (context.WaitDevMutex() != ZI_ERR_OK) return 2;
    BYTE readBack[32] = {};
    DWORD nLen = sizeof(readBack);
    if (context.GetAPDUChip()->SetTokenLabel(label) != ZI_ERR_OK ||
        context.GetAPDUChip()->GetTokenLabel(readBack, &nLen) != ZI_ERR_OK ||
        std::memcmp(label, readBack, sizeof(label)) != 0) {
      // Counted instead of returned, so the mutex is still released and the remaining rounds run.
      ++nErrors;
    }
    context.ReleaseDevMutex();
  }
  context.Close();
  return nErrors == 0 ? 0 : 3;
}

class DeviceContextHid : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_server.Start());
    SSimTokenIdentity identity;
    identity.rgbChipSn = kChipSn;
    const auto entry = m_server.AddToken(identity);
    ASSERT_TRUE(entry.has_value());
    m_token = *entry;
  }

  CSimTokenServer m_server;
  SSimTokenEntry m_token;
};

TEST_F(DeviceContextHid, OpensAndRunsTheSecureChannelOverHid) {
  CTovuContext context;
  ASSERT_EQ(context.Open(m_token.strDevicePath.c_str(), ZI_DRV_HID), ZI_ERR_OK);
  EXPECT_NE(std::string(context.GetDeviceName()).find("&0"), std::string::npos);
  CDeviceInfo* pRecord = context.GetDeviceHandle();
  // SetSessionKey receives just a flag, so the algorithm and keys must already be in the record.
  pRecord->SetAlgFamily(ZI_ALG_SM4);
  pRecord->SetRootPublicKey(&ZiRootKeySM2());
  const auto authKey = zimo::test::ExtAuthKeyFor(ZI_ALG_SM4, kChipSn);
  pRecord->SetAuthKey(authKey.data());

  ASSERT_EQ(context.WaitDevMutex(), ZI_ERR_OK);
  EXPECT_EQ(context.SetSessionKey(TRUE), ZI_ERR_OK);
  EXPECT_EQ(context.SetSessionKey(FALSE), ZI_ERR_OK);  // confirmed over the channel
  EXPECT_EQ(context.GetAPDUPin()->CheckSessionKey(), ZI_ERR_OK);
  context.ReleaseDevMutex();
  EXPECT_EQ(context.Close(), ZI_ERR_OK);
  EXPECT_EQ(pRecord->GetHandle(), nullptr);
}

TEST_F(DeviceContextHid, TwoProcessesNeverInterleaveOnOneToken) {
  // The child runs this program's worker test against the same token.
  char szExe[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, szExe, MAX_PATH);
  std::string commandLine = std::string("\"") + szExe + "\" --gtest_filter=DeviceContextHidWorker.*";
  // The child inherits the environment as it stands at CreateProcess, so the variables are set
  // before it and cleared after, which keeps the worker test skipped in this process.
  SetEnvironmentVariableA(kWorkerPathVar, m_token.strDevicePath.c_str());
  SetEnvironmentVariableA(kWorkerMarkVar, "B");
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &process));
  SetEnvironmentVariableA(kWorkerPathVar, nullptr);
  SetEnvironmentVariableA(kWorkerMarkVar, nullptr);

  EXPECT_EQ(UseTokenExclusively(m_token.strDevicePath, 'A'), 0);

  ASSERT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
  // Starts as a failure, so an exit code that cannot be read is not taken for success.
  DWORD dwExit = 1;
  GetExitCodeProcess(process.hProcess, &dwExit);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(dwExit, 0u) << "the other process saw an interleaved exchange";
  EXPECT_EQ(m_server.GetCounters(m_token.dwIndex)->cBadReports, 0u);
}

// Runs only as the child of the test above.
TEST(DeviceContextHidWorker, UsesTheTokenUnderItsMutex) {
  const std::string path = EnvOrEmpty(kWorkerPathVar);
  if (path.empty()) GTEST_SKIP() << "only runs as a child process";
  EXPECT_EQ(UseTokenExclusively(path, EnvOrEmpty(kWorkerMarkVar).c_str()[0]), 0);
}

}  // namespace
