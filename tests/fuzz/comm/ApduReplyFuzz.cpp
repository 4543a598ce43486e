// Feeds arbitrary reply bytes through the frame's reply handling: length
// checks, secure-channel decryption and status-word mapping, in plain and
// secure mode, with a small and a large reply buffer.
#include <zimo/CAPDU.h>
#include <zimo/test/FakeTransport.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize) {
  // Byte 0: bit 0 secure, bit 1 small caller buffer, bit 2 RSA family.
  // Bytes 1-16: the session key. The rest: the reply frame.
  constexpr size_t kHeader = 17;
  if (nSize < kHeader) {
    return 0;
  }
  const BYTE byMode = pbyData[0];
  zimo::test::CFakeTransport transport;
  transport.Queue(zimo::test::Bytes(pbyData + kHeader, pbyData + nSize));
  CDeviceInfo record;
  record.SetHandle(&transport);
  record.SetAlgFamily((byMode & 4) != 0 ? 3 : ZI_ALG_SM4);
  record.SetTransKey(pbyData + 1);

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
