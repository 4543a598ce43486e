// Opening a token through the operator: the device information read and
// converted, the root key chosen by the family byte, the external
// authentication with the key derived from the chip serial number, and the
// pass-through reads.
#include "OperatorBed.h"

#include <zimo/ZiDeviceInfoBlock.h>
#include <zimo/ZiRootKeys.h>
#include <zimo/test/TraceCapture.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

using zimo::test::BedIdentity;
using zimo::test::COperatorBed;
using zimo::test::EOperatorModel;

constexpr BYTE kInsExternalAuth = 0x10;  // both halves of the external authentication

// Counts a whole log without emptying it; the caller decides which commands are in it by when it
// takes the log.
size_t CountIns(const std::vector<zimo::sim::SSimCommandRecord>& log, BYTE byIns) {
  size_t n = 0;
  for (const auto& r : log) n += r.byIns == byIns ? 1 : 0;
  return n;
}

struct FamilyCase {
  BYTE byFamily;
  bool bSm2Root;
};

class OperatorInit : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(OperatorInit, RecordsFamilyRootKeyAndAuthenticates) {
  const FamilyCase c = GetParam();
  for (const EOperatorModel eModel : {EOperatorModel::Plain, EOperatorModel::Tovu}) {
    COperatorBed bed(eModel, BedIdentity(c.byFamily));
    EXPECT_EQ(bed.Record()->GetAlgFamily(), ZI_ALG_FAMILY_UNSET);
    ASSERT_EQ(bed.Open(), ZI_ERR_OK);
    EXPECT_EQ(bed.Record()->GetAlgFamily(), c.byFamily);
    // The two keys are cast to a plain pointer so that one expression can yield either. The check
    // compares addresses, so the record must point at the shared key object itself, not at a copy.
    const void* pExpected = c.bSm2Root ? static_cast<const void*>(&ZiRootKeySM2())
                                       : static_cast<const void*>(&ZiRootKeyRSA());
    EXPECT_EQ(bed.Record()->GetRootPublicKey(), pExpected);
    EXPECT_TRUE(bed.Card().GetStatus().fExternalAuthDone);

    // The kept key is the one the token accepted: a second authentication
    // with it succeeds without reading the chip serial number again.
    BYTE rgbKey[16];
    // The key is copied out first, so the input of the second authentication is not the record's
    // own storage.
    std::memcpy(rgbKey, bed.Record()->GetAuthKey(), sizeof(rgbKey));
    bed.TakeCommandLog();
    EXPECT_EQ(bed.Op()->ExternalAuth(rgbKey), ZI_ERR_OK);
    for (const auto& r : bed.TakeCommandLog()) {
      EXPECT_FALSE(r.byIns == 0x04 && r.byP1 == 3) << "chip serial read again";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, OperatorInit,
                         ::testing::Values(FamilyCase{ZI_ALG_SM4, true}, FamilyCase{ZI_ALG_3DES_2KEY, false}));

TEST(OperatorInitFlags, FamilyZeroGetsTheRsaRootKey) {
  // A token of family 0 has no channel cipher: open it without authentication.
  COperatorBed bed(EOperatorModel::Tovu, BedIdentity(0));
  ASSERT_EQ(bed.Open(1), ZI_ERR_OK);
  EXPECT_EQ(bed.Record()->GetAlgFamily(), 0);
  EXPECT_EQ(bed.Record()->GetRootPublicKey(), static_cast<const void*>(&ZiRootKeyRSA()));
}

// The log is not drained after opening, because the commands sent by the opening itself are the
// ones to count here.
TEST(OperatorInitFlags, SkipExternalAuthSendsNoAuthentication) {
  COperatorBed bed;
  ASSERT_EQ(bed.Open(1), ZI_ERR_OK);
  EXPECT_EQ(bed.Record()->GetAlgFamily(), ZI_ALG_SM4);
  EXPECT_EQ(CountIns(bed.TakeCommandLog(), kInsExternalAuth), 0u);
  EXPECT_FALSE(bed.Card().GetStatus().fExternalAuthDone);
}

TEST(OperatorInitFlags, WrongKeyFailsAndKeepsThePreviousKey) {
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  BYTE rgbKept[16];
  std::memcpy(rgbKept, bed.Record()->GetAuthKey(), sizeof(rgbKept));
  const BYTE rgbWrong[16] = {1, 2, 3};
  const HRESULT hr = bed.Op()->ExternalAuth(rgbWrong);
  EXPECT_TRUE(ZiFailed(hr));
  // Only the upper half is fixed: the failure must be one reported by the token, with whatever
  // status word it chose in the lower half.
  EXPECT_EQ((static_cast<unsigned>(hr) & 0xFFFF0000u), 0x80000000u) << std::hex << hr;
  EXPECT_EQ(std::memcmp(bed.Record()->GetAuthKey(), rgbKept, sizeof(rgbKept)), 0);
}

TEST(OperatorInitFlags, InitializeFailureReleasesTheMutex) {
  COperatorBed bed;
  // The fault matches any instruction, so the very first command of the opening fails, whichever
  // it is.
  bed.Card().InjectFault({.wIns = zimo::sim::kSimAnyIns, .nCount = 1, .eKind = zimo::sim::ESimFault::Status,
                          .wSw = 0x6F00});
  EXPECT_EQ(bed.Op()->Initialize(0), static_cast<HRESULT>(0x80006F00u));
  // Another thread can take the token's mutex at once.
  HRESULT hrOther = ZI_ERR_INVALID_HANDLE;
  // The attempt comes from another thread because a mutex may admit the thread that already holds
  // it, which would hide a missing release. The join comes before hrOther is read.
  std::thread other([&] {
    CDevMutexLock lock(bed.Context());
    hrOther = lock.Result();
  });
  other.join();
  EXPECT_EQ(hrOther, ZI_ERR_OK);
}

TEST(OperatorDeviceInfo, BlockComesBackInHostOrder) {
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  const std::vector<BYTE> raw = bed.Card().BuildDeviceInfo();
  ZI_DEVICE_INFO_BLOCK block{};
  ASSERT_EQ(bed.Op()->GetDeviceInfo(reinterpret_cast<BYTE*>(&block)), ZI_ERR_OK);
  // The token sends the words at 228 and 232 high byte first, so bytes 12 34 must become 0x1234.
  // The two bytes at 230 are a plain pair and keep their order.
  EXPECT_EQ(block.DeviceWord, static_cast<WORD>(raw[228] << 8 | raw[229]));
  EXPECT_EQ(block.RawPair[0], raw[230]);
  EXPECT_EQ(block.RawPair[1], raw[231]);
  EXPECT_EQ(block.Value232, static_cast<WORD>(raw[232] << 8 | raw[233]));
  EXPECT_EQ(ZiDeviceInfoAlgFamily(block), ZI_ALG_SM4);
  EXPECT_STREQ(block.SerialNumber, "SN0OPERATOR00001");
  // The record has kept the same converted word since the opening, so both paths must agree on the
  // byte order.
  EXPECT_EQ(bed.Record()->GetDeviceValue(), block.DeviceWord);
  EXPECT_EQ(bed.Op()->GetDeviceInfo(nullptr), ZI_ERR_INVALID_PARAMETER);
}

TEST(OperatorPassThrough, ChipSerialAndApplication) {
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  BYTE rgbSn[16] = {};
  // Zero is accepted here because this length is output only. It is not a capacity as in
  // GetTokenSN, so the caller has to provide enough room by itself.
  unsigned nSn = 0;
  ASSERT_EQ(bed.Op()->GetChipSN(rgbSn, &nSn), ZI_ERR_OK);
  const auto expected = BedIdentity().rgbChipSn;
  EXPECT_EQ(std::vector<BYTE>(rgbSn, rgbSn + nSn), expected);
  EXPECT_EQ(bed.Op()->GetChipSN(nullptr, &nSn), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.Op()->GetChipSN(rgbSn, nullptr), ZI_ERR_INVALID_PARAMETER);

  char szName[32] = {};
  BYTE rgbInfo[96] = {};
  EXPECT_EQ(bed.Op()->GetTokenAppInfo(szName, rgbInfo), ZI_ERR_OK);
  EXPECT_EQ(bed.Op()->GetTokenAppInfo(nullptr, rgbInfo), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.Op()->GetTokenAppInfo(szName, nullptr), ZI_ERR_INVALID_PARAMETER);
}

TEST(OperatorExternAuthKey, DerivedFromTheChipSerialUnderTheMasterKey) {
  COperatorBed bed;
  // Opening without authentication shows that the key can be derived without an earlier successful
  // one. The result is compared with the key the test bed computes for the same family and serial
  // number.
  ASSERT_EQ(bed.Open(1), ZI_ERR_OK);
  const auto chipSn = BedIdentity().rgbChipSn;
  BYTE rgbKey[16] = {};
  ASSERT_EQ(bed.Op()->ComputeExternAuthKey(chipSn.data(), static_cast<unsigned>(chipSn.size()), rgbKey), ZI_ERR_OK);
  const auto expected = zimo::test::ExtAuthKeyFor(ZI_ALG_SM4, chipSn);
  EXPECT_EQ(std::memcmp(rgbKey, expected.data(), 16), 0);
  EXPECT_EQ(bed.Op()->ComputeExternAuthKey(nullptr, 16, rgbKey), ZI_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bed.Op()->ComputeExternAuthKey(chipSn.data(), 16, nullptr), ZI_ERR_INVALID_PARAMETER);
}

TEST(OperatorFinalize, ClosesOnceAndRefusesASecondTime) {
  COperatorBed bed;
  ASSERT_EQ(bed.Open(), ZI_ERR_OK);
  EXPECT_EQ(bed.Finalize(), ZI_ERR_OK);
  // Closing clears the operator's device context but leaves the operator itself usable. The second
  // call goes directly to it and must be refused as an invalid parameter.
  EXPECT_EQ(bed.Op()->GetDeviceContext(), nullptr);
  EXPECT_EQ(bed.Op()->Finalize(), ZI_ERR_INVALID_PARAMETER);
}

}  // namespace
