// What the transport tests share: name lists split, plain command frames
// built, and one frame sent through a transport with the reply cut to what
// came back.
#pragma once

#include <zimo/IZimoComm.h>
#include <zimo/ZIMOUtil.h>

#include <string>
#include <vector>

namespace zimo::test::transport {

// Time-out of a command, in seconds.
inline constexpr DWORD kTimeout = 180;

// The names of a multi-string of nSize bytes (final NUL included).
inline std::vector<std::string> SplitNames(const char* pszNames, DWORD nSize) {
  std::vector<std::string> names;
  for (DWORD i = 0; i + 1 < nSize;) {
    const std::string name(pszNames + i);
    names.push_back(name);
    i += static_cast<DWORD>(name.size()) + 1;
  }
  return names;
}

// A plain command frame: B0 INS P1 P2, body length, Le, body.
inline std::vector<BYTE> Frame(BYTE byIns, BYTE byP1, WORD wLe, std::vector<BYTE> body = {}) {
  std::vector<BYTE> frame = {0xB0, byIns, byP1, 0x00, 0, 0, 0, 0};
  StoreBE16(frame.data() + 4, static_cast<WORD>(body.size()));
  StoreBE16(frame.data() + 6, wLe);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// Sends one frame; the reply holds what came back (nothing on failure).
inline HRESULT SendFrame(IZimoComm* pTransport, const std::vector<BYTE>& frame, std::vector<BYTE>& reply,
                         DWORD nTimeout = kTimeout) {
  reply.assign(4096, 0);
  DWORD nLen = static_cast<DWORD>(reply.size());
  const HRESULT hr =
      ZImoSendCommand(pTransport, frame.data(), static_cast<DWORD>(frame.size()), reply.data(), &nLen, nTimeout);
  reply.resize(hr == ZI_ERR_OK ? nLen : 0);
  return hr;
}

}  // namespace zimo::test::transport
