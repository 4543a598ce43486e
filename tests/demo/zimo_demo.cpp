// The main job on simulated tokens: list the tokens the HID transport finds
// and exchange the chip-information commands with each.
#include <zimo/IZimoComm.h>
#include <zimo/ZIMOUtil.h>
#include <zimo/sim/SimTokenServer.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct ChipCommand {
  const char* pszName;
  BYTE byP1;
  WORD wLe;
  bool fText;
};

constexpr ChipCommand kCommands[] = {
    {"device information", 0x00, 288, false},
    {"label", 0x01, 32, true},
    {"serial number", 0x02, 16, true},
    {"chip serial number", 0x03, 16, false},
};

std::string Hex(const BYTE* pby, size_t n) {
  std::string text(2 * n + 1, '\0');
  BytesToHex(pby, n, text.data());
  text.resize(2 * n);
  return text;
}

std::string Printable(const BYTE* pby, size_t n) {
  std::string text;
  for (size_t i = 0; i < n && pby[i] != 0; ++i) text.push_back(pby[i] >= 0x20 && pby[i] < 0x7F ? char(pby[i]) : '.');
  return text;
}

bool Exchange(IZimoComm* pTransport, const ChipCommand& command) {
  // B0 04 P1 00, no body, Le.
  BYTE frame[8] = {0xB0, 0x04, command.byP1, 0x00, 0x00, 0x00, 0x00, 0x00};
  StoreBE16(frame + 6, command.wLe);
  std::vector<BYTE> reply(4096);
  DWORD nLen = static_cast<DWORD>(reply.size());
  const HRESULT hr = ZImoSendCommand(pTransport, frame, sizeof(frame), reply.data(), &nLen, 180);
  if (hr != ZI_ERR_OK) {
    std::printf("    %-20s failed: 0x%08lX\n", command.pszName, static_cast<unsigned long>(hr));
    return false;
  }
  const WORD wSw = ReadBE16(reply.data());
  const BYTE* pbyData = reply.data() + 4;
  const size_t nData = nLen - 4;
  std::printf("    %-20s SW %04X, %zu bytes: ", command.pszName, wSw, nData);
  if (command.fText) {
    std::printf("\"%s\"\n", Printable(pbyData, nData).c_str());
  } else if (nData > 32) {
    std::printf("%s...\n", Hex(pbyData, 32).c_str());
  } else {
    std::printf("%s\n", Hex(pbyData, nData).c_str());
  }
  return wSw == 0x9000;
}

}  // namespace

int main() {
  zimo::sim::CSimTokenServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "the simulated token server did not start\n");
    return 1;
  }
  zimo::sim::SSimTokenIdentity user;
  user.strSerial = "ZM2026000001";
  user.strLabel = "Alice";
  zimo::sim::SSimTokenIdentity admin;
  admin.wPid = 0xF00B;
  admin.strSerial = "ZM2026000002";
  admin.strLabel = "Administrator";
  if (!server.AddToken(user) || !server.AddToken(admin)) {
    std::fprintf(stderr, "could not add the simulated tokens\n");
    return 1;
  }

  std::vector<char> names(4160);
  DWORD nSize = static_cast<DWORD>(names.size());
  const HRESULT hr = ZImoEnumDevice(ZI_DRV_HID, ZIMO_VID, ZIMO_PID_ANY_F, names.data(), &nSize);
  if (hr != ZI_ERR_OK) {
    std::fprintf(stderr, "enumeration failed: 0x%08lX\n", static_cast<unsigned long>(hr));
    return 1;
  }
  int nTokens = 0;
  bool fAllOk = true;
  for (DWORD i = 0; i + 1 < nSize;) {
    const std::string path(names.data() + i);
    i += static_cast<DWORD>(path.size()) + 1;
    ++nTokens;
    WORD wVid = 0;
    WORD wPid = 0;
    ZImoGetDeviceID(ZI_DRV_HID, path.c_str(), &wVid, &wPid);
    std::printf("token %d: VID %04X PID %04X\n  %s\n", nTokens, wVid, wPid, path.c_str());
    IZimoComm* pTransport = nullptr;
    if (ZImoOpenDevice(path.c_str(), &pTransport, ZI_DRV_HID) != ZI_ERR_OK) {
      std::printf("    open failed\n");
      fAllOk = false;
      continue;
    }
    for (const ChipCommand& command : kCommands) {
      fAllOk = Exchange(pTransport, command) && fAllOk;
    }
    ZImoCloseDevice(pTransport);
  }
  std::printf("%d token(s) found\n", nTokens);
  return nTokens == 2 && fAllOk ? 0 : 1;
}
