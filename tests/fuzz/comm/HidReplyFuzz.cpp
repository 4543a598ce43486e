// Feeds arbitrary feature-report payloads through the HID transport's reply
// extraction, with every caller buffer size from none to more than a report.
#include <zimo/ZiHidReport.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize) {
  // Bytes 0-1: the caller's buffer length (little-endian). The rest: the
  // payload after the report id, as received.
  if (nSize < 2) {
    return 0;
  }
  const DWORD nCapacity = static_cast<DWORD>(pbyData[0] | (pbyData[1] << 8)) % 8192;
  // Exactly the payload's bytes, so a read past it shows under ASan.
  const std::vector<BYTE> payload(pbyData + 2, pbyData + nSize);
  std::vector<BYTE> reply(nCapacity + 1, 0xA5);
  DWORD nLen = nCapacity;
  const HRESULT hr = ZiHidTakeReply(payload, reply.data(), &nLen);
  if (hr == ZI_ERR_OK) {
    if (nLen > nCapacity || nLen > payload.size() || nLen < 4 ||
        std::memcmp(reply.data(), payload.data(), nLen) != 0) {
      __builtin_trap();  // more than the caller holds, or not the token's bytes
    }
  }
  if (reply[nCapacity] != 0xA5) {
    __builtin_trap();  // wrote past the caller's buffer
  }
  return 0;
}
