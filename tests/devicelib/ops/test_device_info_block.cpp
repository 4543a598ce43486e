// The device information block: which fields turn to host order and which
// stay as the token sent them, on the block a simulated token answers with.
#include <zimo/ZiDeviceInfoBlock.h>
#include <zimo/sim/SimCard.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

zimo::sim::SSimTokenIdentity Identity(BYTE byFamily) {
  zimo::sim::SSimTokenIdentity identity;
  identity.byAlgFamily = byFamily;
  identity.strSerial = "SN-INFO-0001";
  identity.strLabel = "Info block";
  identity.rgbChipSn = std::vector<BYTE>(16, 0x42);
  return identity;
}

ZI_DEVICE_INFO_BLOCK Converted(const std::vector<BYTE>& raw) {
  std::vector<BYTE> bytes = raw;
  ZiConvertDeviceInfoBlock(bytes.data());
  ZI_DEVICE_INFO_BLOCK block{};
  std::memcpy(&block, bytes.data(), sizeof(block));
  return block;
}

TEST(DeviceInfoBlock, NumbersTurnToHostOrderAndTheRawPairStays) {
  zimo::sim::CSimCard card(Identity(ZI_ALG_SM4));
  const std::vector<BYTE> raw = card.BuildDeviceInfo();
  ASSERT_EQ(raw.size(), ZI_DEVICE_INFO_BLOCK_LEN);
  const ZI_DEVICE_INFO_BLOCK block = Converted(raw);

  EXPECT_EQ(ZiDeviceInfoAlgFamily(block), ZI_ALG_SM4);
  // Every converted number equals its big-endian reading of the raw block.
  const auto be32 = [&](size_t n) {
    return DWORD{raw[n]} << 24 | DWORD{raw[n + 1]} << 16 | DWORD{raw[n + 2]} << 8 | raw[n + 3];
  };
  const auto be16 = [&](size_t n) { return static_cast<WORD>(raw[n] << 8 | raw[n + 1]); };
  EXPECT_EQ(block.Value200, be32(200));
  EXPECT_EQ(block.TotalMemory, be32(216));
  EXPECT_EQ(block.FreeMemory, be32(220));
  EXPECT_EQ(block.Value224, be16(224));
  EXPECT_EQ(block.DeviceWord, be16(228));
  EXPECT_EQ(block.Value232, be16(232));
  EXPECT_EQ(block.Value234, be16(234));
  // The pair at 230 comes back in the token's byte order.
  EXPECT_EQ(block.RawPair[0], raw[230]);
  EXPECT_EQ(block.RawPair[1], raw[231]);
  // Texts and versions are bytes and stay as they are.
  EXPECT_EQ(std::string(block.SerialNumber), "SN-INFO-0001");
  EXPECT_EQ(std::memcmp(block.COSVersion, raw.data() + 2, 2), 0);
  EXPECT_EQ(std::memcmp(block.Reserved236, raw.data() + 236, 52), 0);
}

TEST(DeviceInfoBlock, TheFamilyByteNamesTheRootKeyFamily) {
  for (const BYTE byFamily : {BYTE{ZI_ALG_SM4}, BYTE{3}, BYTE{0}}) {
    zimo::sim::CSimCard card(Identity(byFamily));
    EXPECT_EQ(ZiDeviceInfoAlgFamily(Converted(card.BuildDeviceInfo())), byFamily);
  }
}

}  // namespace
