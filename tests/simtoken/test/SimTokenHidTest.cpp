// End to end under Wine: the simulated-token server, the shims and the real
// platform calls the product's HID transport makes (SetupAPI enumeration,
// cfgmgr32 instance ids, CreateFileA, HidD_/HidP_).
#include <zimo/sim/SimCard.h>
#include <zimo/sim/SimHidToken.h>
#include <zimo/sim/SimTokenServer.h>

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>
#include <psapi.h>
extern "C" {
#include <hidsdi.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <cwctype>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zimo::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The path is narrow because it comes from the A call and goes to CreateFileA; the ids come from
// the wide cfgmgr32 calls. The parent id stays empty when its lookup fails.
struct SFoundDevice {
  std::string strPath;
  std::wstring wstrInstanceId;
  std::wstring wstrParentId;
};

// Enumerates HID interfaces the way the product's transport does.
std::vector<SFoundDevice> EnumerateHid() {
  GUID hidGuid;
  HidD_GetHidGuid(&hidGuid);
  std::vector<SFoundDevice> found;
  // DIGCF_DEVICEINTERFACE is needed because the GUID names an interface class, and DIGCF_PRESENT
  // limits the set to devices that are plugged in.
  HDEVINFO hSet = SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  // ASSERT_ macros need a void function, so the failure is recorded here and the return follows by
  // hand.
  EXPECT_NE(hSet, INVALID_HANDLE_VALUE);
  if (hSet == INVALID_HANDLE_VALUE) {
    return found;
  }
  for (DWORD dwIndex = 0;; ++dwIndex) {
    SP_DEVICE_INTERFACE_DATA iface{};
    // SetupAPI tells structure versions apart by cbSize and rejects a structure where it is not
    // set.
    iface.cbSize = sizeof(iface);
    if (!SetupDiEnumDeviceInterfaces(hSet, nullptr, &hidGuid, dwIndex, &iface)) {
      // The loop has no count to go by; it ends when a call fails. Running out of items is the
      // normal end, any other error is a test failure.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
      break;
    }
    DWORD cbRequired = 0;
    // The first call has no buffer and is meant to fail: it only reports how many bytes the path
    // needs.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(hSet, &iface, nullptr, 0, &cbRequired, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<std::uint8_t> rgbDetail(cbRequired);
    auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(rgbDetail.data());
    // This is the size of the fixed structure, not of the longer buffer that also holds the path.
    pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    if (!SetupDiGetDeviceInterfaceDetailA(hSet, &iface, pDetail, cbRequired, nullptr, &info)) {
      ADD_FAILURE() << "interface detail: error " << GetLastError();
      continue;
    }
    SFoundDevice device;
    device.strPath = pDetail->DevicePath;
    wchar_t wszId[MAX_DEVICE_ID_LEN];
    EXPECT_EQ(CM_Get_Device_IDW(info.DevInst, wszId, MAX_DEVICE_ID_LEN, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    // Copied before the parent lookup, which uses the same buffer again.
    device.wstrInstanceId = wszId;
    DEVINST dnParent = 0;
    if (CM_Get_Parent(&dnParent, info.DevInst, 0) == CR_SUCCESS &&
        CM_Get_Device_IDW(dnParent, wszId, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS) {
      device.wstrParentId = wszId;
    }
    found.push_back(device);
  }
  SetupDiDestroyDeviceInfoList(hSet);
  return found;
}

// A set makes the comparison independent of the enumeration order. It also hides duplicates, so a
// test that cares about them has to check the count of the vector itself.
std::set<std::string> PathsOf(const std::vector<SFoundDevice>& devices) {
  std::set<std::string> paths;
  for (const auto& device : devices) {
    paths.insert(device.strPath);
  }
  return paths;
}

// A device handle exactly as the product's transport opens one.
class CDevice {
 public:
  // Sharing for read and write lets several handles to one token be open at once, which the thread
  // tests depend on. A failed open shows only in Valid().
  explicit CDevice(const std::string& strPath)
      : m_hDevice(CreateFileA(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr)) {}
  HANDLE Get() const { return m_hDevice.Get(); }
  bool Valid() const { return m_hDevice.Valid(); }

  // The report the transport builds for a frame.
  BOOL Send(const Bytes& rgbFrame) {
    // The size passed on includes the report id: an 8-byte frame asks for 9 bytes and gets the
    // smallest report.
    const auto shape = SimReportShapeFor(rgbFrame.size() + 1);
    Bytes rgbReport(shape->cbReport, 0);
    rgbReport[0] = shape->byReportId;
    // The rest of the report stays zero behind a short frame, and a frame too long for the largest
    // report loses its tail.
    std::copy_n(rgbFrame.begin(), std::min(rgbFrame.size(), rgbReport.size() - 1), rgbReport.begin() + 1);
    return HidD_SetFeature(Get(), rgbReport.data(), static_cast<ULONG>(rgbReport.size()));
  }

  // Polls until the token is not busy; the payload, or empty on failure.
  Bytes Receive(int* pcBusy = nullptr, int cMaxPolls = 100) {
    // The result is the whole report without its id, zero padding included, so its size says
    // nothing about the reply; LenOf gives the length of the data.
    Bytes rgbReport(kSimFeatureReportLength, 0);
    for (int i = 0; i < cMaxPolls; ++i) {
      std::fill(rgbReport.begin(), rgbReport.end(), std::uint8_t{0});
      // The buffer holds the previous answer after a busy poll, and byte 0 must name the wanted
      // report again before the next call.
      rgbReport[0] = 12;
      if (!HidD_GetFeature(Get(), rgbReport.data(), static_cast<ULONG>(rgbReport.size()))) {
        return {};
      }
      if (rgbReport[1] != kSimBusyMarker) {
        return Bytes(rgbReport.begin() + 1, rgbReport.end());
      }
      if (pcBusy) {
        // Only busy answers are counted, not the final one: three busy polls take four reads.
        ++*pcBusy;
      }
    }
    // Running out of polls looks the same to the caller as a failed read.
    return {};
  }

 private:
  CSimHandle m_hDevice;
};

// The status word is big-endian, so 0x90 0x00 gives 0x9000. The bytes are read without a check, so
// the payload must not be empty.
std::uint16_t SwOf(const Bytes& rgbPayload) { return static_cast<std::uint16_t>((rgbPayload[0] << 8) | rgbPayload[1]); }
// The length follows the status word, high byte first: 0x01 0x20 gives 288.
std::size_t LenOf(const Bytes& rgbPayload) { return (static_cast<std::size_t>(rgbPayload[2]) << 8) | rgbPayload[3]; }

class SimTokenHidTest : public testing::Test {
 protected:
  // The two tokens differ in family and product id, and only the first has a serial and label set
  // here, so a test can tell which one answered.
  void SetUp() override {
    ASSERT_TRUE(m_server.Start());
    SSimTokenIdentity first;
    first.strSerial = "ZS00000000000001";
    first.strLabel = "First token";
    auto a = m_server.AddToken(first);
    SSimTokenIdentity second;
    second.byAlgFamily = 1;
    second.wPid = 0xF00B;
    auto b = m_server.AddToken(second);
    ASSERT_TRUE(a && b);
    m_first = *a;
    m_second = *b;
  }

  CSimTokenServer m_server;
  SSimTokenEntry m_first;
  SSimTokenEntry m_second;
};

TEST_F(SimTokenHidTest, EnumerationListsTheServersTokens) {
  const auto found = EnumerateHid();
  // Checked apart from the paths, since a token listed twice would vanish in the set.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(PathsOf(found), (std::set<std::string>{m_first.strDevicePath, m_second.strDevicePath}));
  char szTag[16];
  // The tag is printed as eight lower-case digits with leading zeros, the form it has in the path;
  // the instance id has it in upper case.
  std::snprintf(szTag, sizeof(szTag), "%08x", static_cast<unsigned>(m_server.GetTag()));
  EXPECT_EQ(m_first.strDevicePath, std::string("\\\\.\\pipe\\hid#vid_287f&pid_f414#7&") + szTag +
                                       "00&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  for (const auto& device : found) {
    // The paths were compared as a set above, so a device that is not the first token is the
    // second.
    const SSimTokenEntry& entry = device.strPath == m_first.strDevicePath ? m_first : m_second;
    EXPECT_EQ(device.wstrInstanceId, SimWiden(entry.strInstanceId));
    EXPECT_EQ(device.wstrParentId, SimWiden(entry.strParentInstanceId));
    // The product reads VID and PID at fixed offsets of the instance id.
    EXPECT_EQ(device.wstrInstanceId.substr(8, 4), L"287F");
    // In HID\VID_287F&PID_F414 the vendor digits start after 8 characters; 4 digits and the 5
    // characters of &PID_ follow, which puts the product digits at 17.
    EXPECT_EQ(device.wstrInstanceId.substr(17, 4), entry.identity.wPid == 0xF414 ? L"F414" : L"F00B");
  }
}

TEST_F(SimTokenHidTest, GetDevInfoThroughFeatureReportsWithBusyPolls) {
  CDevice device(m_first.strDevicePath);
  ASSERT_TRUE(device.Valid()) << GetLastError();
  HIDD_ATTRIBUTES attributes{};
  // The caller has to fill in Size before the call, as the HID interface demands.
  attributes.Size = sizeof(attributes);
  ASSERT_TRUE(HidD_GetAttributes(device.Get(), &attributes));
  EXPECT_EQ(attributes.VendorID, 0x287F);
  EXPECT_EQ(attributes.ProductID, 0xF414);
  PHIDP_PREPARSED_DATA pPreparsed = nullptr;
  ASSERT_TRUE(HidD_GetPreparsedData(device.Get(), &pPreparsed));
  HIDP_CAPS caps{};
  EXPECT_EQ(HidP_GetCaps(pPreparsed, &caps), HIDP_STATUS_SUCCESS);
  EXPECT_TRUE(HidD_FreePreparsedData(pPreparsed));
  // HidP_GetCaps copies the values into caps, so they can still be read after the preparsed data
  // is freed.
  EXPECT_EQ(caps.FeatureReportByteLength, kSimFeatureReportLength);

  // Set before the command is sent, so that the first three reads of its reply are answered as
  // busy.
  ASSERT_TRUE(m_server.SetBusy(m_first.dwIndex, 3));
  ASSERT_TRUE(device.Send(SimBuildCommandFrame(0xB0, 0x04, 0, 0, 288)));
  int cBusy = 0;
  const Bytes rgbPayload = device.Receive(&cBusy);
  ASSERT_FALSE(rgbPayload.empty()) << GetLastError();
  EXPECT_EQ(cBusy, 3);
  EXPECT_EQ(SwOf(rgbPayload), 0x9000);
  ASSERT_EQ(LenOf(rgbPayload), kDevInfoSize);
  // The 4 skips status word and length. The string is built up to the first zero byte, so this
  // also shows that the 16 characters are followed by a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rgbPayload[4 + devinfo::kSerialNumber])), "ZS00000000000001");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rgbPayload[4 + devinfo::kLabel])), "First token");
  EXPECT_EQ(rgbPayload[4 + devinfo::kAlgFamilyWord + 2], 19);

  const auto counters = m_server.GetCounters(m_first.dwIndex);
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->cFramesProcessed, 1u);
  EXPECT_EQ(counters->cBusyAnswers, 3u);
  // Three busy answers and the real one make four reads, while the command itself ran just once.
  EXPECT_EQ(counters->cGetFeature, 4u);
}

// The name becomes the last part of the gtest name, so it must be unique and made of letters,
// digits or underscores.
struct SFrameCase {
  const char* pszName;
  Bytes rgbFrame;
  std::uint16_t wSw;
  std::size_t cbData;
};

// Each case runs SetUp anew, so it has its own server and tokens and no state left over from the
// case before.
class SimTokenHidFrameTest : public SimTokenHidTest, public testing::WithParamInterface<SFrameCase> {};

TEST_P(SimTokenHidFrameTest, ReplyComesBackThroughTheShims) {
  CDevice device(m_second.strDevicePath);
  ASSERT_TRUE(device.Valid());
  ASSERT_TRUE(device.Send(GetParam().rgbFrame));
  const Bytes rgbPayload = device.Receive();
  ASSERT_FALSE(rgbPayload.empty());
  EXPECT_EQ(SwOf(rgbPayload), GetParam().wSw);
  EXPECT_EQ(LenOf(rgbPayload), GetParam().cbData);
}

// A frame is 8 bytes plus its body. With 33 body bytes it is 41, and the report id makes it 42,
// one too many for a 41-byte report, so the next size is used. With 2100 body bytes even the
// largest report is too short, and the length in the header no longer matches what arrives.
INSTANTIATE_TEST_SUITE_P(
    Frames, SimTokenHidFrameTest,
    testing::Values(
        SFrameCase{"GetTokenLabel", SimBuildCommandFrame(0xB0, 0x04, 1, 0, 32), 0x9000, 32},
        SFrameCase{"GetTokenSN", SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16), 0x9000, 16},
        SFrameCase{"GetChipSN", SimBuildCommandFrame(0xB0, 0x04, 3, 0, 16), 0x9000, 16},
        SFrameCase{"UnknownIns", SimBuildCommandFrame(0xB0, 0x99, 0, 0, 0), 0x6D00, 0},
        // 41-byte frame: report id 3 of 73 bytes; it arrives whole, and the
        // read refuses the body it does not take.
        SFrameCase{"BodyInLargerReport", SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16, Bytes(33, 1)), 0x6A80, 0},
        // Longer than a feature report: id 12, cut to 2057 bytes.
        SFrameCase{"CutToFeatureLength", SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16, Bytes(2100, 1)), 0x6700, 0}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(SimTokenHidTest, MisshapenReportFailsLikeAStalledDevice) {
  CDevice device(m_first.strDevicePath);
  // The report is built by hand because Send picks the shape that fits the frame and could not
  // produce this mismatch.
  Bytes rgbReport(41, 0);
  rgbReport[0] = 2;  // a 9-byte report's frame in a 41-byte report
  const Bytes rgbFrame = SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16);
  std::copy(rgbFrame.begin(), rgbFrame.end(), rgbReport.begin() + 1);
  EXPECT_FALSE(HidD_SetFeature(device.Get(), rgbReport.data(), static_cast<ULONG>(rgbReport.size())));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

TEST_F(SimTokenHidTest, InjectedReplyReachesTheCaller) {
  CDevice device(m_first.strDevicePath);
  ASSERT_TRUE(device.Send(SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16)));
  // The length field announces 0xFFF0, or 65520 bytes, but only two follow. Receive does not look
  // at the length, so the bytes come through as they are.
  const Bytes rgbGarbage{0x90, 0x00, 0xFF, 0xF0, 0xDE, 0xAD};
  // Comes after Send: the injected bytes then take the place of the reply waiting for that
  // command.
  ASSERT_TRUE(m_server.InjectReply(m_first.dwIndex, rgbGarbage));
  const Bytes rgbPayload = device.Receive();
  // One byte more than the garbage is needed, because the check at the end looks at the byte
  // behind it.
  ASSERT_GE(rgbPayload.size(), rgbGarbage.size() + 1);
  EXPECT_TRUE(std::equal(rgbGarbage.begin(), rgbGarbage.end(), rgbPayload.begin()));
  EXPECT_EQ(rgbPayload[rgbGarbage.size()], 0);
}

TEST_F(SimTokenHidTest, RemovedTokenLeavesEnumerationAndBreaksItsHandles) {
  CDevice device(m_first.strDevicePath);
  ASSERT_TRUE(device.Valid());
  // Leaves a reply waiting when the token is removed; the read below must fail all the same and
  // not deliver it.
  ASSERT_TRUE(device.Send(SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16)));
  ASSERT_TRUE(m_server.RemoveToken(m_first.dwIndex));

  Bytes rgbReport(kSimFeatureReportLength, 0);
  rgbReport[0] = 12;
  EXPECT_FALSE(HidD_GetFeature(device.Get(), rgbReport.data(), static_cast<ULONG>(rgbReport.size())));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_FALSE(device.Send(SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(PathsOf(EnumerateHid()), (std::set<std::string>{m_second.strDevicePath}));
  // Opening by the old name must fail as well, not just the handle that was open at the time.
  EXPECT_FALSE(CDevice(m_first.strDevicePath).Valid());

  // Plugged in again: same name, fresh connections work, old ones stay dead.
  ASSERT_TRUE(m_server.InsertToken(m_first.dwIndex));
  EXPECT_EQ(PathsOf(EnumerateHid()), (std::set<std::string>{m_first.strDevicePath, m_second.strDevicePath}));
  CDevice again(m_first.strDevicePath);
  ASSERT_TRUE(again.Valid());
  ASSERT_TRUE(again.Send(SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16)));
  EXPECT_EQ(SwOf(again.Receive()), 0x9000);
  // The token is back under the same name, but this handle belongs to the connection from before
  // the removal and must not come to life again.
  EXPECT_FALSE(HidD_GetFeature(device.Get(), rgbReport.data(), static_cast<ULONG>(rgbReport.size())));
}

TEST_F(SimTokenHidTest, TokenPulledDuringACommand) {
  CDevice device(m_second.strDevicePath);
  ASSERT_TRUE(m_server.RemoveOnNextCommand(m_second.dwIndex));
  // The command is still accepted, so Send succeeds; the caller learns of the removal when it asks
  // for the reply.
  EXPECT_TRUE(device.Send(SimBuildCommandFrame(0xB0, 0x04, 2, 0, 16)));
  EXPECT_TRUE(device.Receive().empty());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(PathsOf(EnumerateHid()), (std::set<std::string>{m_first.strDevicePath}));
}

// Each thread opens its own handle, as separate transports would. Like a
// real token, a simulated one holds a single reply, so exchanges with one
// token are serialised (the product uses its per-device mutex for that);
// the two tokens run in parallel. Every reply must answer its own command.
TEST_F(SimTokenHidTest, ConcurrentTransportsGetTheirOwnReplies) {
  // Even threads use the first token and odd ones the second, four on each; 8 threads with 25
  // exchanges make 200 in all.
  constexpr int kThreads = 8;
  constexpr int kExchanges = 25;
  std::atomic<int> cGood{0};
  std::mutex rgTokenMutex[2];
  std::vector<std::thread> threads;
  for (int iThread = 0; iThread < kThreads; ++iThread) {
    threads.emplace_back([&, iThread] {
      const SSimTokenEntry& entry = iThread % 2 ? m_second : m_first;
      std::mutex& tokenMutex = rgTokenMutex[iThread % 2];
      CDevice device(entry.strDevicePath);
      // The worker threads do not assert. One that gives up adds nothing more to cGood, and the
      // total checked after the join falls short.
      if (!device.Valid()) {
        return;
      }
      for (int i = 0; i < kExchanges; ++i) {
        // Alternate label (32 bytes) and chip serial (16 bytes) reads.
        const bool fLabel = (i + iThread) % 2 == 0;
        // Held from Send to the end of Receive: a command from another thread in between would
        // replace the reply this one is waiting for. It is released after each exchange so that
        // the threads can take turns.
        std::lock_guard lock(tokenMutex);
        if (!device.Send(SimBuildCommandFrame(0xB0, 0x04, fLabel ? 1 : 3, 0, fLabel ? 32 : 16))) {
          return;
        }
        const Bytes rgbPayload = device.Receive();
        // The two commands differ in the length of their data, so a reply that belongs to the
        // other one is noticed as 16 bytes instead of 32, or the reverse.
        if (rgbPayload.empty() || SwOf(rgbPayload) != 0x9000 || LenOf(rgbPayload) != (fLabel ? 32u : 16u)) {
          return;
        }
        ++cGood;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(cGood.load(), kThreads * kExchanges);
  const auto first = m_server.GetCounters(m_first.dwIndex);
  const auto second = m_server.GetCounters(m_second.dwIndex);
  ASSERT_TRUE(first && second);
  // Counts on the token's side: a command that was lost or run twice would change the sum.
  EXPECT_EQ(first->cFramesProcessed + second->cFramesProcessed, static_cast<std::uint64_t>(kThreads * kExchanges));
}

// Threads opening one token at once the way the device library opens a HID
// token: a handle for the ids alone (answered off the handle, with no
// request), closed, then the handle it keeps, whose first request is the
// preparsed data. A device takes any number of opens, so none may fail; a
// pipe name meets ERROR_PIPE_BUSY once its waiting instances run out.
TEST_F(SimTokenHidTest, ThreadsOpeningOneTokenAtOnceAllGetIn) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  // Holds every thread until all eight have started, so that their first opens really collide.
  std::latch start(kThreads);
  std::mutex mutexRefusals;
  std::vector<DWORD> refusals;
  std::vector<std::thread> threads;
  for (int iThread = 0; iThread < kThreads; ++iThread) {
    threads.emplace_back([&] {
      // The last error belongs to the calling thread, so it has to be fetched here, in the thread
      // whose call failed, and not after the join.
      const auto refused = [&] {
        std::lock_guard lock(mutexRefusals);
        refusals.push_back(GetLastError());
      };
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        {
          // The inner block closes this handle before the next open. Each round thus makes two
          // opens, 64 over all threads and rounds.
          CDevice probe(m_first.strDevicePath);
          HIDD_ATTRIBUTES attributes{};
          attributes.Size = sizeof(attributes);
          if (!probe.Valid() || !HidD_GetAttributes(probe.Get(), &attributes)) {
            refused();
            continue;
          }
        }
        CDevice device(m_first.strDevicePath);
        PHIDP_PREPARSED_DATA pPreparsed = nullptr;
        if (!device.Valid() || !HidD_GetPreparsedData(device.Get(), &pPreparsed)) {
          refused();
          continue;
        }
        HidD_FreePreparsedData(pPreparsed);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Comparing with an empty list, not just its size, prints the error codes when the test fails.
  EXPECT_EQ(refusals, std::vector<DWORD>{}) << "last errors of the opens that failed";
}

TEST_F(SimTokenHidTest, HandlesThatAreNotTokensAreLeftToWine) {
  wchar_t wszPath[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, wszPath, MAX_PATH), 0u);
  // The test program's own file is certain to exist and is no HID device, so both calls have to
  // fail for it.
  CSimHandle hFile(CreateFileW(wszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(hFile.Valid());
  HIDD_ATTRIBUTES attributes{};
  attributes.Size = sizeof(attributes);
  EXPECT_FALSE(HidD_GetAttributes(hFile.Get(), &attributes));
  Bytes rgbReport(9, 0);
  rgbReport[0] = 1;
  EXPECT_FALSE(HidD_SetFeature(hFile.Get(), rgbReport.data(), 9));
}

TEST_F(SimTokenHidTest, TwoServersNeverShareDeviceNames) {
  // The fixture's server keeps running beside this one, which is what makes a clash of names
  // possible at all.
  CSimTokenServer other;
  ASSERT_TRUE(other.Start());
  const auto entry = other.AddToken();
  ASSERT_TRUE(entry);
  EXPECT_NE(other.GetTag(), m_server.GetTag());
  EXPECT_NE(entry->strDevicePath, m_first.strDevicePath);
  // ZIMOSIM_ID now names the newer server, and enumeration follows it.
  EXPECT_EQ(PathsOf(EnumerateHid()), (std::set<std::string>{entry->strDevicePath}));
  other.Stop();
  // Once the newer server has stopped, enumeration goes back to the fixture's server and its two
  // tokens.
  EXPECT_EQ(PathsOf(EnumerateHid()).size(), 2u);
}

// The shims must hand everything that is not a simulated token to Wine's own
// DLLs, which are loaded beside them from the system folder.
TEST(SimShims, WineBuiltinsAreLoadedBesideTheShims) {
  HMODULE rghModules[1024];
  DWORD cbNeeded = 0;
  ASSERT_TRUE(EnumProcessModules(GetCurrentProcess(), rghModules, sizeof(rghModules), &cbNeeded));
  wchar_t wszSystem[MAX_PATH];
  const UINT cchSystem = GetSystemDirectoryW(wszSystem, MAX_PATH);
  std::map<std::wstring, std::set<std::wstring>> folders;  // base name -> folders it was loaded from
  for (DWORD i = 0; i < cbNeeded / sizeof(HMODULE); ++i) {
    wchar_t wszPath[MAX_PATH];
    const DWORD cch = GetModuleFileNameW(rghModules[i], wszPath, MAX_PATH);
    std::wstring wstrPath(wszPath, cch);
    // Windows paths ignore case, so without this one folder spelled in two ways would count as
    // two.
    for (auto& ch : wstrPath) {
      ch = static_cast<wchar_t>(towlower(ch));
    }
    const auto ich = wstrPath.find_last_of(L'\\');
    folders[wstrPath.substr(ich + 1)].insert(wstrPath.substr(0, ich));
  }
  std::wstring wstrSystem(wszSystem, cchSystem);
  for (auto& ch : wstrSystem) {
    ch = static_cast<wchar_t>(towlower(ch));
  }
  for (const wchar_t* pwszDll : {L"setupapi.dll", L"hid.dll"}) {
    // One folder is the shim's and the other the system folder. A single one would mean that
    // either the shim or Wine's DLL is not loaded.
    ASSERT_EQ(folders[pwszDll].size(), 2u) << SimNarrow(pwszDll);
    EXPECT_TRUE(folders[pwszDll].contains(wstrSystem)) << SimNarrow(pwszDll);
  }
  // A thunked export and an own export on a set that is Wine's.
  HDEVINFO hSet = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  ASSERT_NE(hSet, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof(info);
  // The list is new and empty, so already the first index has to report the end of the items.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(hSet, 0, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(hSet));
  // Classes the tokens do not live in are Wine's business too.
  hSet = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  ASSERT_NE(hSet, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(hSet));
}

// Run by ChildProcessSeesTheSameTokens in a process of its own; skipped when
// run directly.
TEST(SimTokenChild, ListsTheParentsTokens) {
  wchar_t wszExpected[4096];
  // The call returns 0 when the variable is not set, and the size it needs when the buffer is too
  // small; neither leaves a usable list.
  const DWORD cch = GetEnvironmentVariableW(L"ZIMOSIM_TEST_EXPECT", wszExpected, 4096);
  if (cch == 0 || cch >= 4096) {
    GTEST_SKIP() << "only meaningful as the child of ChildProcessSeesTheSameTokens";
  }
  std::set<std::string> expected;
  std::string strAll = SimNarrow(std::wstring_view(wszExpected, cch));
  // Splits at the bars. For "a|b" the ends are 1 and 3: the last part has no bar, so min turns the
  // failed search into the string's length, and the next start, 4, ends the loop.
  for (std::size_t ich = 0; ich < strAll.size();) {
    const std::size_t ichEnd = std::min(strAll.find('|', ich), strAll.size());
    expected.insert(strAll.substr(ich, ichEnd - ich));
    ich = ichEnd + 1;
  }
  EXPECT_EQ(PathsOf(EnumerateHid()), expected);
  for (const auto& strPath : expected) {
    CDevice device(strPath);
    ASSERT_TRUE(device.Valid());
    // Exactly one command for each token; the parent checks its counter for that number.
    ASSERT_TRUE(device.Send(SimBuildCommandFrame(0xB0, 0x04, 3, 0, 16)));
    EXPECT_EQ(SwOf(device.Receive()), 0x9000);
  }
}

TEST_F(SimTokenHidTest, ChildProcessSeesTheSameTokens) {
  const std::string strExpected = m_first.strDevicePath + "|" + m_second.strDevicePath;
  // The child gets a copy of the environment when it is created, so the variable has to be set
  // before that.
  ASSERT_TRUE(SetEnvironmentVariableW(L"ZIMOSIM_TEST_EXPECT", SimWiden(strExpected).c_str()));
  wchar_t wszExe[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, wszExe, MAX_PATH), 0u);
  // The quotes keep a path with spaces in one piece, and the filter keeps the child from running
  // this test again and starting children of its own.
  std::wstring wstrCommand = std::wstring(L"\"") + wszExe + L"\" --gtest_filter=SimTokenChild.* --gtest_color=no";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  const BOOL fStarted =
      CreateProcessW(wszExe, wstrCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  // Cleared before the check of fStarted, so that it is gone even when the start failed and
  // ListsTheParentsTokens is skipped again in this process.
  SetEnvironmentVariableW(L"ZIMOSIM_TEST_EXPECT", nullptr);
  ASSERT_TRUE(fStarted) << GetLastError();
  CSimHandle hProcess(pi.hProcess);
  CloseHandle(pi.hThread);
  ASSERT_EQ(WaitForSingleObject(hProcess.Get(), 120000), WAIT_OBJECT_0);
  // Starts as a failure, so the test does not pass if the exit code cannot be read.
  DWORD dwExit = 1;
  GetExitCodeProcess(hProcess.Get(), &dwExit);
  EXPECT_EQ(dwExit, 0u);
  const auto counters = m_server.GetCounters(m_first.dwIndex);
  ASSERT_TRUE(counters);
  // A skipped test also gives exit code 0, so only this count shows that the child really found
  // the token and talked to it.
  EXPECT_EQ(counters->cFramesProcessed, 1u);  // the child's command
}

}  // namespace
}  // namespace zimo::sim
