// Opening and closing tokens through the flat API's device manager: the
// operator chosen by product id, the vendor check before any transport, and
// nothing left behind by a failed open; and the dispatch record.
#include <gtest/gtest.h>
#include <zimo/CDeviceOperator.h>
#include <zimo/CTovuOperator.h>

#include "FlatApiBed.h"

namespace {

using zimo::test::CFlatApiTest;
using zimo::test::FlatIdentity;

class DeviceManager : public CFlatApiTest {};

TEST_F(DeviceManager, OperatorFollowsTheProductId) {
  struct Case {
    WORD wPid;
    bool bButtonModel;
  };
  for (const Case c : {Case{ZI_PID_ADMIN_DEVICE, false}, Case{0xF001, true}, Case{0xF414, true}}) {
    SCOPED_TRACE(c.wPid);
    ASSERT_EQ(AddAndOpen(FlatIdentity(ZI_ALG_SM4, c.wPid)), ZI_ERR_OK);
    ASSERT_NE(m_pDev, nullptr);
    EXPECT_EQ(dynamic_cast<CTovuOperator*>(m_pDev) != nullptr, c.bButtonModel);
    EXPECT_NE(dynamic_cast<CDeviceOperator*>(m_pDev), nullptr);
    EXPECT_EQ(CloseDevice(&m_pDev), ZI_ERR_OK);
    EXPECT_EQ(m_pDev, nullptr);
  }
}

TEST_F(DeviceManager, ForeignVendorIsRefusedBeforeAnyCommand) {
  auto identity = FlatIdentity();
  identity.wVid = 0x1234;
  AddToken(identity);
  IDeviceOperator* pDev = reinterpret_cast<IDeviceOperator*>(0x1);  // must stay untouched
  EXPECT_EQ(OpenDevice(ZI_DRV_HID, m_token.strDevicePath.c_str(), 0, &pDev), ZI_ERR_INVALID_DEVICE);
  EXPECT_EQ(pDev, reinterpret_cast<IDeviceOperator*>(0x1));
  EXPECT_TRUE(CommandsSince(0).empty());
}

TEST_F(DeviceManager, FailedInitialiseLeavesNothingBehind) {
  AddToken();
  // The device information read is the first command of every open.
  ASSERT_TRUE(s_pServer->InjectStatus(m_token.dwIndex, zimo::sim::kSimAnyIns, 0x6F00));
  IDeviceOperator* pDev = nullptr;
  EXPECT_EQ(OpenDevice(ZI_DRV_HID, m_token.strDevicePath.c_str(), 0, &pDev), static_cast<HRESULT>(0x80006F00u));
  EXPECT_EQ(pDev, nullptr);
  // The transport was closed and the mutex given back: the next open works
  // at once.
  EXPECT_EQ(OpenDevice(ZI_DRV_HID, m_token.strDevicePath.c_str(), 0, &m_pDev), ZI_ERR_OK);
}

TEST_F(DeviceManager, OpenSkipsAuthenticationOnRequest) {
  ASSERT_EQ(AddAndOpen(FlatIdentity(), 1), ZI_ERR_OK);
  const auto status = s_pServer->GetTokenStatus(m_token.dwIndex);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->fExternalAuthDone);
}

TEST_F(DeviceManager, ArgumentsAndIds) {
  AddToken(FlatIdentity(ZI_ALG_SM4, 0xF00B));
  int nVid = 0;
  int nPid = 0;
  ASSERT_EQ(GetDeviceID(ZI_DRV_HID, m_token.strDevicePath.c_str(), &nVid, &nPid), ZI_ERR_OK);
  EXPECT_EQ(nVid, ZIMO_VID);
  EXPECT_EQ(nPid, 0xF00B);
  EXPECT_EQ(GetDeviceID(ZI_DRV_HID, nullptr, &nVid, &nPid), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(GetDeviceID(ZI_DRV_HID, m_token.strDevicePath.c_str(), nullptr, &nPid), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(GetDeviceID(ZI_DRV_HID, m_token.strDevicePath.c_str(), &nVid, nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(OpenDevice(ZI_DRV_HID, nullptr, 0, &m_pDev), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(OpenDevice(ZI_DRV_HID, m_token.strDevicePath.c_str(), 0, nullptr), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CloseDevice(nullptr), ZI_ERR_INVALID_PARAMETER);
  IDeviceOperator* pNone = nullptr;
  EXPECT_EQ(CloseDevice(&pNone), ZI_ERR_INVALID_PARAMETER);
}

TEST(DispatchRecord, SameRecordVersionAndOrder) {
  MiddlewareFunctionList* pFirst = nullptr;
  MiddlewareFunctionList* pSecond = nullptr;
  ASSERT_EQ(GetMiddlewareFunctionList(&pFirst), ZI_ERR_OK);
  ASSERT_EQ(GetMiddlewareFunctionList(&pSecond), ZI_ERR_OK);
  EXPECT_EQ(pFirst, pSecond);
  EXPECT_EQ(pFirst->byMajorVersion, 1);
  EXPECT_EQ(pFirst->byMinorVersion, 0);
  EXPECT_EQ(offsetof(MiddlewareFunctionList, pfn), sizeof(void*));
  const ZI_MIDDLEWARE_FUNCTION expected[] = {
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&GetDeviceID),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&ReleaseKey),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&HashInit),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&GetTovuAppInfo),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&WaitPressButton),
      reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&PrikeyDecEx),
  };
  const unsigned indices[] = {0, 23, 29, 56, 60, 70};
  for (size_t i = 0; i < std::size(indices); ++i) {
    EXPECT_EQ(pFirst->pfn[indices[i]], expected[i]) << "index " << indices[i];
  }
  for (const ZI_MIDDLEWARE_FUNCTION pfn : pFirst->pfn) EXPECT_NE(pfn, nullptr);
  EXPECT_EQ(GetMiddlewareFunctionList(nullptr), ZI_ERR_INVALID_PARAMETER);
}

}  // namespace
