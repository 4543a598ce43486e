/*
 * Reverses the bytes of fixed 32-bit and 16-bit fields in a device information block in place, so
 * a second call would restore the old order.
 */
#include <zimo/ZiDeviceInfoBlock.h>

#include <algorithm>

void ZiConvertDeviceInfoBlock(BYTE* pbyBlock) {
  if (pbyBlock == nullptr) {
    return;
  }
  static constexpr std::size_t kWords32[] = {200, 204, 208, 212, 216, 220};
  static constexpr std::size_t kWords16[] = {224, 226, 228, 232, 234};
  for (const std::size_t nOffset : kWords32) {
    std::reverse(pbyBlock + nOffset, pbyBlock + nOffset + 4);
  }
  for (const std::size_t nOffset : kWords16) {
    std::reverse(pbyBlock + nOffset, pbyBlock + nOffset + 2);
  }
}
