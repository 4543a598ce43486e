// The device-interface walk of the three handle transports (HID, mass
// storage, WinUSB) against the simulated token, through the real SetupAPI
// and cfgmgr32 entry points (served by the setupapi shim): one set of cases,
// run over each transport's trait. What only one transport does stays in
// its own test file.
#include <zimo/IZimoComm.h>
#include <zimo/ZIMOUtil.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/TokenServerSuite.h>

#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using zimo::sim::ESimTransport;
using zimo::sim::SSimTokenEntry;
using zimo::sim::SSimTokenIdentity;
using zimo::test::transport::SplitNames;

// A transport as the walk sees it: its driver type, the interface class its
// tokens show up under, another class the same ids must not leak from, and
// how the interface's own instance id starts (the ids are read from it, or
// from its USB parent when it carries none).
struct SHidTrait {
  static constexpr const char* kName = "Hid";
  static constexpr DWORD kDriver = ZI_DRV_HID;
  static constexpr ESimTransport kTransport = ESimTransport::Hid;
  static constexpr ESimTransport kOtherClass = ESimTransport::WinUsb;
  static constexpr const char* kInstancePrefix = "HID\\VID_287F&PID_F414";
  static constexpr const char* kSerialPrefix = "HID";
};

struct SMassStorageTrait {
  static constexpr const char* kName = "MassStorage";
  static constexpr DWORD kDriver = ZI_DRV_MASS_STORAGE;
  static constexpr ESimTransport kTransport = ESimTransport::MassStorage;
  static constexpr ESimTransport kOtherClass = ESimTransport::Hid;
  // The CD-ROM interface's own instance id carries no ids.
  static constexpr const char* kInstancePrefix = "CDROM\\";
  static constexpr const char* kSerialPrefix = "MSD";
};

struct SWinUsbTrait {
  static constexpr const char* kName = "WinUsb";
  static constexpr DWORD kDriver = ZI_DRV_WINUSB;
  static constexpr ESimTransport kTransport = ESimTransport::WinUsb;
  static constexpr ESimTransport kOtherClass = ESimTransport::Hid;
  static constexpr const char* kInstancePrefix = "USB\\VID_287F&PID_F414";
  static constexpr const char* kSerialPrefix = "WUS";
};

template <typename TTrait>
class TransportEnumeration : public zimo::test::CTokenServerSuite<TransportEnumeration<TTrait>> {
  using CServerSuite = zimo::test::CTokenServerSuite<TransportEnumeration>;

 protected:
  static void SetUpTestSuite() {
    // The transport loads winusb.dll from the system folder only: loaded
    // from beside the program first, the shim is the one it finds.
    LoadLibraryW(L"winusb.dll");
    CServerSuite::SetUpTestSuite();
    const auto& pServer = CServerSuite::s_pServer;
    if (pServer == nullptr) return;
    s_user = *pServer->AddToken(Identity(0xF414, "USER0001"));
    s_admin = *pServer->AddToken(Identity(0xF00B, "ADMIN001"));
    s_other = *pServer->AddToken(Identity(0x1234, "OTHER001"));
    SSimTokenIdentity foreign = Identity(0xF414, "FOREIGN1");
    foreign.wVid = 0x1234;
    s_foreign = *pServer->AddToken(foreign);
    // Same ids as the user token under another interface class.
    SSimTokenIdentity otherClass = Identity(0xF414, "CLASS001");
    otherClass.eTransport = TTrait::kOtherClass;
    s_otherClass = *pServer->AddToken(otherClass);
  }

  static SSimTokenIdentity Identity(WORD wPid, const char* pszSerial) {
    SSimTokenIdentity identity;
    identity.wPid = wPid;
    identity.strSerial = std::string(TTrait::kSerialPrefix) + pszSerial;
    identity.eTransport = TTrait::kTransport;
    return identity;
  }

  static std::vector<std::string> Enumerate(WORD wPid) {
    std::vector<char> names(4160);
    DWORD nSize = static_cast<DWORD>(names.size());
    EXPECT_EQ(ZImoEnumDevice(TTrait::kDriver, ZIMO_VID, wPid, names.data(), &nSize), ZI_ERR_OK);
    return SplitNames(names.data(), nSize);
  }

  static inline SSimTokenEntry s_user, s_admin, s_other, s_foreign, s_otherClass;
};

using Transports = ::testing::Types<SHidTrait, SMassStorageTrait, SWinUsbTrait>;
struct STraitName {
  template <typename TTrait>
  static std::string GetName(int) {
    return TTrait::kName;
  }
};
TYPED_TEST_SUITE(TransportEnumeration, Transports, STraitName);

TYPED_TEST(TransportEnumeration, MatchesVidAndPidOfTheUsbDevice) {
  using Fixture = TestFixture;
  ASSERT_EQ(Fixture::s_user.strInstanceId.rfind(TypeParam::kInstancePrefix, 0), 0u) << Fixture::s_user.strInstanceId;
  ASSERT_EQ(Fixture::s_user.strParentInstanceId.rfind("USB\\VID_287F&PID_F414", 0), 0u);
  struct Case {
    WORD wPid;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {0xF000, {Fixture::s_user.strDevicePath, Fixture::s_admin.strDevicePath}},  // any PID 0xFxxx
      {0xF00B, {Fixture::s_admin.strDevicePath}},                                  // exact PID only
      {0xF414, {Fixture::s_user.strDevicePath}},  // neither the foreign vendor nor the other class
      {0x1234, {Fixture::s_other.strDevicePath}},
      {0x0001, {}},
  };
  for (const Case& c : cases) {
    const auto names = Fixture::Enumerate(c.wPid);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.expected) << std::hex << c.wPid;
  }
}

TYPED_TEST(TransportEnumeration, RespectsTheCallersSize) {
  using Fixture = TestFixture;
  std::vector<char> names(4160, '#');
  DWORD nSize = 0;
  EXPECT_EQ(ZImoEnumDevice(TypeParam::kDriver, ZIMO_VID, 0xF000, names.data(), &nSize), ZI_ERR_OK);
  EXPECT_EQ(nSize, 0u);
  EXPECT_EQ(names[0], '#');

  // Room for exactly one path, its NUL and the final NUL: one name, no overrun.
  const DWORD nOne = static_cast<DWORD>(
      std::max(Fixture::s_user.strDevicePath.size(), Fixture::s_admin.strDevicePath.size()) + 2);
  nSize = nOne;
  EXPECT_EQ(ZImoEnumDevice(TypeParam::kDriver, ZIMO_VID, 0xF000, names.data(), &nSize), ZI_ERR_OK);
  EXPECT_LE(nSize, nOne);
  EXPECT_EQ(SplitNames(names.data(), nSize).size(), 1u);
  EXPECT_EQ(names[nOne], '#');
}

TYPED_TEST(TransportEnumeration, DeviceIdIsTheTokensOwn) {
  using Fixture = TestFixture;
  struct Case {
    const char* pszName;
    const SSimTokenEntry* pToken;
    WORD wVid;
    WORD wPid;
  };
  const Case cases[] = {
      {"administrator token", &Fixture::s_admin, ZIMO_VID, 0xF00B},
      {"foreign vendor", &Fixture::s_foreign, 0x1234, 0xF414},
  };
  for (const Case& c : cases) {
    WORD wVid = 0;
    WORD wPid = 0;
    ASSERT_EQ(ZImoGetDeviceID(TypeParam::kDriver, c.pToken->strDevicePath.c_str(), &wVid, &wPid), ZI_ERR_OK)
        << c.pszName;
    EXPECT_EQ(wVid, c.wVid) << c.pszName;
    EXPECT_EQ(wPid, c.wPid) << c.pszName;
  }
}

}  // namespace
