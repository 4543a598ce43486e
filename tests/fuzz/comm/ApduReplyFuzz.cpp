// Feeds arbitrary reply bytes through the frame's reply handling: length
// checks, secure-channel decryption and status-word mapping, in plain and
// secure mode, with a small and a large reply buffer.
#include <zimo/CAPDU.h>
#include <zimo/test/FakeTransport.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::array<BYTE, 16> kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                       0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize) {
  if (nSize < 1) {
    return 0;
  }
  // First byte: bit 0 secure, bit 1 small caller buffer, bit 2 RSA family.
  const BYTE byMode = pbyData[0];
  zimo::test::CFakeTransport transport;
  transport.Queue(zimo::test::Bytes(pbyData + 1, pbyData + nSize));
  CDeviceInfo record;
  record.SetHandle(&transport);
  record.SetAlgFamily((byMode & 4) != 0 ? 3 : ZI_ALG_SM4);
  record.SetTransKey(kKey.data());

  CAPDU apdu(&record);
  apdu.SetAPDUHeader((byMode & 1) != 0 ? APDU_CLA_SECURE : APDU_CLA_PLAIN, 0x14, 0, 0);
  const BYTE data[2] = {0, 0};
  apdu.SetAPDUData(2, data);
  apdu.SetLe(4);
  std::array<BYTE, 4096> reply{};
  DWORD nLen = (byMode & 2) != 0 ? 4 : static_cast<DWORD>(reply.size());
  const DWORD nCapacity = nLen;
  if (apdu.SendAPDUCmd(reply.data(), &nLen) == ZI_ERR_OK && nLen > nCapacity) {
    __builtin_trap();  // reported more than the caller's buffer holds
  }
  record.SetHandle(nullptr);
  return 0;
}
