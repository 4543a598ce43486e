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

// Runs the flat API's id, open and close calls against tokens of the shared simulated server, and
// compares the exported function record with a table written out by hand. The token tests look at
// both ends: the HRESULT and handle the caller gets, and what the server logged or reports for
// that token. A handle stored in m_pDev is closed by the fixture's TearDown, so opens that are
// meant to fail after a token was added write to a local pointer instead. The record test is a
// plain TEST and needs neither server nor token.
class DeviceManager : public CFlatApiTest {};

// Each turn opens a new token and closes it again inside the loop, because AddAndOpen writes over
// m_pDev and TearDown closes just the handle it finds there at the end.
TEST_F(DeviceManager, OperatorFollowsTheProductId) {
  struct Case {
    WORD wPid;
    bool bButtonModel;
  };
  for (const Case c : {Case{ZI_PID_ADMIN_DEVICE, false}, Case{0xF001, true}, Case{0xF414, true}}) {
    SCOPED_TRACE(c.wPid);
    ASSERT_EQ(AddAndOpen(FlatIdentity(ZI_ALG_SM4, c.wPid)), ZI_ERR_OK);
    ASSERT_NE(m_pDev, nullptr);
    // Comparing with bButtonModel checks both directions: the cast must succeed for 0xF001 and
    // 0xF414 and must fail for ZI_PID_ADMIN_DEVICE.
    EXPECT_EQ(dynamic_cast<CTovuOperator*>(m_pDev) != nullptr, c.bButtonModel);
    EXPECT_NE(dynamic_cast<CDeviceOperator*>(m_pDev), nullptr);
    EXPECT_EQ(CloseDevice(&m_pDev), ZI_ERR_OK);
    // CloseDevice has to clear the caller's pointer: TearDown takes a null m_pDev to mean there is
    // nothing left to close.
    EXPECT_EQ(m_pDev, nullptr);
  }
}

TEST_F(DeviceManager, ForeignVendorIsRefusedBeforeAnyCommand) {
  auto identity = FlatIdentity();
  // Only the vendor id differs from an identity that opens in the other tests, so a refusal can
  // come from nothing else.
  identity.wVid = 0x1234;
  AddToken(identity);
  // A null start value could not tell an untouched pointer from one set to null. The value is
  // compared, not dereferenced, and it stays out of m_pDev so that TearDown does not try to close
  // it.
  IDeviceOperator* pDev = reinterpret_cast<IDeviceOperator*>(0x1);  // must stay untouched
  EXPECT_EQ(OpenDevice(ZI_DRV_HID, m_token.strDevicePath.c_str(), 0, &pDev), ZI_ERR_INVALID_DEVICE);
  EXPECT_EQ(pDev, reinterpret_cast<IDeviceOperator*>(0x1));
  // Asking from sequence number 0 covers the token's whole log, so even one command sent by the
  // open would show here.
  EXPECT_TRUE(CommandsSince(0).empty());
}

TEST_F(DeviceManager, FailedInitialiseLeavesNothingBehind) {
  // AddToken sends the token nothing, so the status injected next is still waiting when OpenDevice
  // sends its first command.
  AddToken();
  // The device information read is the first command of every open.
  ASSERT_TRUE(s_pServer->InjectStatus(m_token.dwIndex, zimo::sim::kSimAnyIns, 0x6F00));
  IDeviceOperator* pDev = nullptr;
  // The expected result is the token's status word with the top bit set: 0x80000000 | 0x6F00 =
  // 0x80006F00.
  EXPECT_EQ(OpenDevice(ZI_DRV_HID, m_token.strDevicePath.c_str(), 0, &pDev), static_cast<HRESULT>(0x80006F00u));
  EXPECT_EQ(pDev, nullptr);
  // The transport was closed and the mutex given back: the next open works
  // at once.
  EXPECT_EQ(OpenDevice(ZI_DRV_HID, m_token.strDevicePath.c_str(), 0, &m_pDev), ZI_ERR_OK);
}

TEST_F(DeviceManager, OpenSkipsAuthenticationOnRequest) {
  // The second argument goes to OpenDevice as dwFlags. With 1 the open must still succeed, while
  // the token's status shows that no external authentication took place.
  ASSERT_EQ(AddAndOpen(FlatIdentity(), 1), ZI_ERR_OK);
  const auto status = s_pServer->GetTokenStatus(m_token.dwIndex);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->fExternalAuthDone);
}

TEST_F(DeviceManager, ArgumentsAndIds) {
  // The product id differs from FlatIdentity's default 0xF414, so reading back 0xF00B shows that
  // the id belongs to the device at this path.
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
  // A pointer to a null handle is refused like a null pointer. Since a successful close clears the
  // handle, closing the same variable twice gives this error.
  IDeviceOperator* pNone = nullptr;
  EXPECT_EQ(CloseDevice(&pNone), ZI_ERR_INVALID_PARAMETER);
}

TEST(DispatchRecord, SameRecordVersionAndOrder) {
  MiddlewareFunctionList* pFirst = nullptr;
  MiddlewareFunctionList* pSecond = nullptr;
  ASSERT_EQ(GetMiddlewareFunctionList(&pFirst), ZI_ERR_OK);
  ASSERT_EQ(GetMiddlewareFunctionList(&pSecond), ZI_ERR_OK);
  // Both calls must hand out the same address: there is one shared record, not a copy per caller.
  EXPECT_EQ(pFirst, pSecond);
  EXPECT_EQ(pFirst->byMajorVersion, 1);
  EXPECT_EQ(pFirst->byMinorVersion, 0);
  // The function array has to start one pointer into the record, 8 bytes in a 64-bit build and 4
  // in a 32-bit one. Callers index from there, so other packing would shift every entry.
  EXPECT_EQ(offsetof(MiddlewareFunctionList, pfn), sizeof(void*));
  // Every place of the record, in the order callers index it by.
  struct SEntry {
    const char* pszName;
    ZI_MIDDLEWARE_FUNCTION pfn;
  };
// Name and address come from the same macro argument, so the text of a failure cannot drift from
// the pointer compared. The cast drops the signature: the table checks which function sits in a
// place, not its parameters.
#define ZI_ENTRY(fn) SEntry{#fn, reinterpret_cast<ZI_MIDDLEWARE_FUNCTION>(&fn)}
  const SEntry expected[] = {
      ZI_ENTRY(GetDeviceID),  // 0
      ZI_ENTRY(EnumDevice),  // 1
      ZI_ENTRY(OpenDevice),  // 2
      ZI_ENTRY(CloseDevice),  // 3
      ZI_ENTRY(EnumContainer),  // 4
      ZI_ENTRY(CreateContainer),  // 5
      ZI_ENTRY(DeleteContainer),  // 6
      ZI_ENTRY(ReadContainer),  // 7
      ZI_ENTRY(VerifyPIN),  // 8
      ZI_ENTRY(ChangePIN),  // 9
      ZI_ENTRY(UnlockPIN),  // 10
      ZI_ENTRY(GetPINStatus),  // 11
      ZI_ENTRY(ExternalAuth),  // 12
      ZI_ENTRY(SetSessionKey),  // 13
      ZI_ENTRY(ResetSecurity),  // 14
      ZI_ENTRY(InitTokenUser),  // 15
      ZI_ENTRY(GenerateRandom),  // 16
      ZI_ENTRY(GenerateKeyPair),  // 17
      ZI_ENTRY(ImportKeyPair),  // 18
      ZI_ENTRY(ExportPublicKey),  // 19
      ZI_ENTRY(ImportCert),  // 20
      ZI_ENTRY(ExportCert),  // 21
      ZI_ENTRY(GetUserKey),  // 22
      ZI_ENTRY(ReleaseKey),  // 23
      ZI_ENTRY(SignRawMessage),  // 24
      ZI_ENTRY(PrikeyDec),  // 25
      ZI_ENTRY(VerifySignature),  // 26
      ZI_ENTRY(PubkeyEnc),  // 27
      ZI_ENTRY(SignWithAdminKey),  // 28
      ZI_ENTRY(HashInit),  // 29
      ZI_ENTRY(HashSet),  // 30
      ZI_ENTRY(HashUpdate),  // 31
      ZI_ENTRY(HashFinal),  // 32
      ZI_ENTRY(SignHash),  // 33
      ZI_ENTRY(ReleaseHash),  // 34
      ZI_ENTRY(SymKeyInit),  // 35
      ZI_ENTRY(SymKeyUpdate),  // 36
      ZI_ENTRY(SymKeyFinal),  // 37
      ZI_ENTRY(EraseMF),  // 38
      ZI_ENTRY(EraseCOS),  // 39
      ZI_ENTRY(InitTokenFile),  // 40
      ZI_ENTRY(InitTokenConfig),  // 41
      ZI_ENTRY(GetTokenAppInfo),  // 42
      ZI_ENTRY(GetDeviceInfo),  // 43
      ZI_ENTRY(SetTokenName),  // 44
      ZI_ENTRY(GetTokenName),  // 45
      ZI_ENTRY(SetTokenSN),  // 46
      ZI_ENTRY(GetTokenSN),  // 47
      ZI_ENTRY(WriteFlash),  // 48
      ZI_ENTRY(ReadFlash),  // 49
      ZI_ENTRY(EraseFlash),  // 50
      ZI_ENTRY(GetCosFileInfo),  // 51
      ZI_ENTRY(CreateCosFile),  // 52
      ZI_ENTRY(WriteCosFile),  // 53
      ZI_ENTRY(ReadCosFile),  // 54
      ZI_ENTRY(DeleteCosFile),  // 55
      ZI_ENTRY(GetTovuAppInfo),  // 56
      ZI_ENTRY(WirelessAuth),  // 57
      ZI_ENTRY(WirelessIdentifyInit),  // 58
      ZI_ENTRY(WirelessIdentify),  // 59
      ZI_ENTRY(WaitPressButton),  // 60
      ZI_ENTRY(InitTokenUserEx),  // 61
      ZI_ENTRY(VerifyPinEx),  // 62
      ZI_ENTRY(ChangePinEx),  // 63
      ZI_ENTRY(CreateContainerEx),  // 64
      ZI_ENTRY(DeleteContainerEx),  // 65
      ZI_ENTRY(GenerateKeyPairEx),  // 66
      ZI_ENTRY(ImportKeyPairEx),  // 67
      ZI_ENTRY(ImportCertEx),  // 68
      ZI_ENTRY(SignHashEx),  // 69
      ZI_ENTRY(PrikeyDecEx),  // 70
  };
#undef ZI_ENTRY
  // A change in the record's size stops the build until the table follows, and the loop below can
  // index pfn with the table's length.
  static_assert(std::size(expected) == ZI_MIDDLEWARE_FUNCTION_COUNT);
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(pFirst->pfn[i], expected[i].pfn) << "index " << i << " should be " << expected[i].pszName;
  }
  for (const ZI_MIDDLEWARE_FUNCTION pfn : pFirst->pfn) EXPECT_NE(pfn, nullptr);
  EXPECT_EQ(GetMiddlewareFunctionList(nullptr), ZI_ERR_INVALID_PARAMETER);
}

}  // namespace
