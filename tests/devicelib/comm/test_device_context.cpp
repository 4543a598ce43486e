// Device contexts: the short device name cut from each kind of path, the
// per-device mutex, and the device record's channel state.
#include <zimo/CDeviceContext.h>
#include <zimo/CDeviceMutex.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

namespace {

// Drives device contexts from the name cut out of a path to the mutex made from that name, and
// then the key state of the device record. The path table goes through Open, which stores the
// short name before a transport is tried, so the name can be checked although the open fails. The
// mutex tests skip Open: they set a name, create the mutex, then wait and release, and contexts
// given the same name meet at one system-wide mutex. A hold belongs to the thread that took it, so
// contention is tested from a second thread.
struct NameCase {
  const char* pszName;
  DWORD nDriverType;
  std::string path;
  HRESULT hrCut;  // ZI_ERR_OK: the cut works (the open may still fail later)
  const char* pszShortName;
};

class DeviceNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceNames, CutsTheShortNameBeforeAnyTransportOpens) {
  const NameCase& c = GetParam();
  CDeviceContext context;
  const HRESULT hr = context.Open(c.path.c_str(), c.nDriverType);
  if (c.hrCut != ZI_ERR_OK) {
    EXPECT_EQ(hr, c.hrCut) << c.pszName;
    // A refused path must leave no handle behind, and there is no name to compare, so the case
    // ends here.
    EXPECT_EQ(context.GetDeviceHandle()->GetHandle(), nullptr);
    return;
  }
  // No transport answers these made-up paths; the name was cut before.
  EXPECT_NE(hr, ZI_ERR_INVALID_DEVICE_NAME) << c.pszName;
  EXPECT_STREQ(context.GetDeviceName(), c.pszShortName) << c.pszName;
}

// A HID name runs from the # after pid_ up to &0000, so the first row gives 7&1a2b3c4d&0; a mass
// storage name runs from the # after rev_ to the next # and keeps its &0&000000. WinUSB takes the
// part between the second and third #, and a reader name is used whole. The last row's 121
// characters are refused as too long, although its markers are all in place.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceNames,
    ::testing::Values(
        NameCase{"hid", ZI_DRV_HID, "\\\\?\\hid#vid_287f&pid_0001#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                 ZI_ERR_OK, "7&1a2b3c4d&0"},
        NameCase{"hid without &0000", ZI_DRV_HID, "\\\\?\\hid#vid_287f&pid_0001#7&1a2b3c4d&0&0001#{x}",
                 ZI_ERR_INVALID_DEVICE_NAME, nullptr},
        NameCase{"hid without pid_", ZI_DRV_HID, "\\\\?\\hid#vid_287f#7&1a2b&0&0000#{x}", ZI_ERR_INVALID_DEVICE_NAME,
                 nullptr},
        NameCase{"hid without # after pid_", ZI_DRV_HID, "\\\\?\\hid#vid_287f&pid_0001&0000", ZI_ERR_INVALID_DEVICE_NAME,
                 nullptr},
        NameCase{"mass storage", ZI_DRV_MASS_STORAGE,
                 "\\\\?\\cdrom#cdrom&ven_zimo&prod_token&rev_1.00#8&2f1c&0&000000#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
                 ZI_ERR_OK, "8&2f1c&0&000000"},
        NameCase{"mass storage without rev_", ZI_DRV_MASS_STORAGE, "\\\\?\\cdrom#cdrom&ven_zimo#8&2f1c#{x}",
                 ZI_ERR_INVALID_DEVICE_NAME, nullptr},
        NameCase{"winusb", ZI_DRV_WINUSB, "\\\\?\\usb#vid_287f&pid_f414#ZM2026000001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
                 ZI_ERR_OK, "ZM2026000001"},
        NameCase{"winusb without closing #", ZI_DRV_WINUSB, "\\\\?\\usb#vid_287f&pid_f414#ZM2026000001",
                 ZI_ERR_INVALID_DEVICE_NAME, nullptr},
        NameCase{"reader name", ZI_DRV_CCID, "Zimo Token Reader 0", ZI_ERR_OK, "Zimo Token Reader 0"},
        NameCase{"unknown driver type", 4, "\\\\?\\hid#vid_287f&pid_0001#7&1&0&0000#{x}", ZI_ERR_INVALID_DEVICE, nullptr},
        NameCase{"name too long for the mutex", ZI_DRV_HID,
                 "\\\\?\\hid#vid_287f&pid_0001#" + std::string(121, 'a') + "&0000#{x}", ZI_ERR_INVALID_DEVICE_NAME,
                 nullptr}));

TEST(DeviceNames, NameIsLowerCasedOnlyWhenTheMutexIsMade) {
  CDeviceContext context;
  ASSERT_EQ(context.SetDeviceName("7&ABC&0", 7), ZI_ERR_OK);
  EXPECT_STREQ(context.GetDeviceName(), "7&ABC&0");
  // Kernel object names are case-sensitive, so the fold lets openers whose paths differ only in
  // case reach the same mutex.
  ASSERT_EQ(context.CreateDevMutex(), ZI_ERR_OK);
  EXPECT_STREQ(context.GetDeviceName(), "7&abc&0");
  EXPECT_EQ(context.SetDeviceName(nullptr, 3), ZI_ERR_INVALID_DEVICE_NAME);
}

TEST(DeviceMutex, ReentrantForItsOwnerAndExclusiveForOthers) {
  CDeviceContext first;
  CDeviceContext second;  // another opener of the same token
  for (CDeviceContext* p : {&first, &second}) {
    ASSERT_EQ(p->SetDeviceName("zimo-test-reentrant", 19), ZI_ERR_OK);
    ASSERT_EQ(p->CreateDevMutex(), ZI_ERR_OK);
  }
  ASSERT_EQ(first.WaitDevMutex(), ZI_ERR_OK);
  ASSERT_EQ(first.WaitDevMutex(), ZI_ERR_OK);  // the owner again
  std::atomic<bool> bAcquired{false};
  // A second context in this thread would simply get the mutex again, so the rival wait needs its
  // own thread.
  std::thread other([&] {
    ASSERT_EQ(second.WaitDevMutex(), ZI_ERR_OK);
    bAcquired = true;
    second.ReleaseDevMutex();
  });
  // Two waits need two releases: this one brings the count from 2 to 1, so the other thread must
  // stay blocked.
  ASSERT_EQ(first.ReleaseDevMutex(), ZI_ERR_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(bAcquired) << "acquired while the owner still held it once";
  ASSERT_EQ(first.ReleaseDevMutex(), ZI_ERR_OK);
  other.join();
  EXPECT_TRUE(bAcquired);
}

TEST(DeviceMutex, AContextGivesBackItsHoldsWhenDestroyed) {
  CDeviceContext keeper;  // another context of the same token in this thread
  ASSERT_EQ(keeper.SetDeviceName("zimo-test-destroyed", 19), ZI_ERR_OK);
  ASSERT_EQ(keeper.CreateDevMutex(), ZI_ERR_OK);
  ASSERT_EQ(keeper.WaitDevMutex(), ZI_ERR_OK);
  {
    // Same thread and same mutex, so the count climbs from 1 to 3 here; the destructor must take
    // back exactly 2.
    CDeviceContext dropped;
    ASSERT_EQ(dropped.SetDeviceName("zimo-test-destroyed", 19), ZI_ERR_OK);
    ASSERT_EQ(dropped.CreateDevMutex(), ZI_ERR_OK);
    ASSERT_EQ(dropped.WaitDevMutex(), ZI_ERR_OK);
    ASSERT_EQ(dropped.WaitDevMutex(), ZI_ERR_OK);
  }  // gives back its own two holds, not the keeper's
  std::unique_ptr<CDeviceMutex> other;
  // The full name with its Global prefix reaches the mutex that the contexts made from the bare
  // name.
  ASSERT_EQ(CDeviceMutex::Create("Global\\zimo-test-destroyed", &other), ZI_ERR_OK);
  std::thread([&] { EXPECT_EQ(other->Wait(50), ZiFoldWin32(1460)) << "the keeper's hold was released"; }).join();
  ASSERT_EQ(keeper.ReleaseDevMutex(), ZI_ERR_OK);
  std::thread([&] {
    EXPECT_EQ(other->Wait(5000), ZI_ERR_OK);
    other->Release();
  }).join();
}

TEST(DeviceMutex, ATimedOutWaitDoesNotHoldTheMutex) {
  std::unique_ptr<CDeviceMutex> owner;
  std::unique_ptr<CDeviceMutex> waiter;
  ASSERT_EQ(CDeviceMutex::Create("Global\\zimo-test-timeout", &owner), ZI_ERR_OK);
  ASSERT_EQ(CDeviceMutex::Create("Global\\zimo-test-timeout", &waiter), ZI_ERR_OK);
  ASSERT_EQ(owner->Wait(0), ZI_ERR_OK);
  std::thread other([&] {
    EXPECT_EQ(waiter->Wait(100), ZiFoldWin32(1460));  // ERROR_TIMEOUT
    EXPECT_LT(waiter->Release(), 0) << "released a mutex it never held";
  });
  // Joining before the owner releases ensures that the waiter can only time out.
  other.join();
  EXPECT_EQ(owner->Release(), ZI_ERR_OK);
}

TEST(DeviceRecord, ChannelStateFollowsTheSessionKey) {
  CDeviceInfo record;
  EXPECT_EQ(record.GetAlgFamily(), 0xFF);
  EXPECT_EQ(record.GetSecurityMode(), APDU_SEC_PLAIN);
  const std::array<BYTE, 16> key = {0xAB, 0xCD, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The key also seeds the rolling value, whose first two bytes must equal the key's, 0xAB and
  // 0xCD.
  record.SetTransKey(key.data());
  EXPECT_EQ(record.GetSecurityMode(), APDU_SEC_ENC);
  EXPECT_EQ(record.GetTransKeyLen(), 16u);
  EXPECT_EQ(record.GetRollingValue()[0], 0xAB);
  EXPECT_EQ(record.GetRollingValue()[1], 0xCD);
  // A null key returns the record to plain mode and resets the rolling value too, so the old seed
  // does not carry over.
  record.SetTransKey(nullptr);
  EXPECT_EQ(record.GetSecurityMode(), APDU_SEC_PLAIN);
  EXPECT_EQ(record.GetTransKeyLen(), 0u);
  EXPECT_EQ(record.GetRollingValue()[0], 0);

  const BYTE code[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  record.SetAuthCode(code, 20);  // at most the field
  EXPECT_EQ(record.GetAuthCodeLen(), 16u);
  // Clearing must wipe the stored bytes as well as the length, hence the look at the first byte.
  record.SetAuthCode(nullptr, 0);
  EXPECT_EQ(record.GetAuthCodeLen(), 0u);
  EXPECT_EQ(record.GetAuthCode()[0], 0);
}

}  // namespace
