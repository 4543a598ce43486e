#include <zimo/ZiMasterKey.h>

#include <zimo/ZiSettings.h>

#include <algorithm>
#include <array>

namespace {

constexpr std::array<BYTE, ZI_MASTER_KEY_LEN> kDefaultMasterKey = {
    0x3c, 0x5e, 0x81, 0xb0, 0x6f, 0xa2, 0x4d, 0x97, 0xe0, 0xb8, 0x5c, 0x13, 0xa6, 0xf2, 0xd4, 0xe8};

}  // namespace

void ZiGetMasterKey(BYTE (&rgbKey)[ZI_MASTER_KEY_LEN]) {
  // Only the machine hive: a per-user value would let any user redirect the
  // derivation for everybody's tokens on a shared machine.
  if (ZiReadMachineBinary(ZI_MASTER_KEY_REG_VALUE, rgbKey, ZI_MASTER_KEY_LEN)) {
    return;
  }
  std::copy(kDefaultMasterKey.begin(), kDefaultMasterKey.end(), rgbKey);
}
