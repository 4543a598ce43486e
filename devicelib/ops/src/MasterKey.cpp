#include <zimo/ZiMasterKey.h>

#include <zimo/ZiSecureBuffer.h>

#include <algorithm>
#include <array>

namespace {

constexpr std::array<BYTE, ZI_MASTER_KEY_LEN> kDefaultMasterKey = {
    0x3c, 0x5e, 0x81, 0xb0, 0x6f, 0xa2, 0x4d, 0x97, 0xe0, 0xb8, 0x5c, 0x13, 0xa6, 0xf2, 0xd4, 0xe8};

#ifdef _WIN32
// Only the machine hive: a per-user value would let any user redirect the
// derivation for everybody's tokens on a shared machine.
bool ReadOverride(BYTE (&rgbKey)[ZI_MASTER_KEY_LEN]) {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ZI_MASTER_KEY_REG_PATH, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) {
    return false;
  }
  CWipedArray<ZI_MASTER_KEY_LEN + 1> value;
  DWORD dwType = 0;
  DWORD cbValue = static_cast<DWORD>(value.size());
  const LSTATUS status =
      RegQueryValueExW(hKey, ZI_MASTER_KEY_REG_VALUE, nullptr, &dwType, value.data(), &cbValue);
  RegCloseKey(hKey);
  if (status != ERROR_SUCCESS || dwType != REG_BINARY || cbValue != ZI_MASTER_KEY_LEN) {
    return false;
  }
  std::copy_n(value.data(), ZI_MASTER_KEY_LEN, rgbKey);
  return true;
}
#endif

}  // namespace

void ZiGetMasterKey(BYTE (&rgbKey)[ZI_MASTER_KEY_LEN]) {
#ifdef _WIN32
  if (ReadOverride(rgbKey)) {
    return;
  }
#endif
  std::copy(kDefaultMasterKey.begin(), kDefaultMasterKey.end(), rgbKey);
}
