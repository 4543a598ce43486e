// bench_transports: the same token, in one run, behind each of the four USB
// transports (HID, CCID through the smart-card service, WinUSB, mass
// storage): secure commands per second through the flat API, and the bytes
// each transport carries for one SM2 signature, from the simulated token's
// own counters. The mass-storage requests reach the token through the
// transport's SCSI port (Wine has no pass-through to a device that is not
// there); everything above that call is the product's.
// Run it under Wine from the build's bin folder.
#include <zimo/CZimoMassStorage.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/SimScsiPort.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using zimo::sim::CSimTokenServer;
using zimo::sim::ESimTransport;
using zimo::sim::SSimCounters;

constexpr char kUserPin[] = "804917";
constexpr char kContainer[] = "bench";
constexpr int kStatusCalls = 150;

struct STransport {
  const char* pszName;
  ESimTransport eTransport;
  DWORD nDriverType;
};

constexpr STransport kTransports[] = {
    {"HID", ESimTransport::Hid, ZI_DRV_HID},
    {"CCID", ESimTransport::Ccid, ZI_DRV_CCID},
    {"WinUSB", ESimTransport::WinUsb, ZI_DRV_WINUSB},
    {"mass storage", ESimTransport::MassStorage, ZI_DRV_MASS_STORAGE},
};

struct SRow {
  double dCommandsPerSecond = 0;
  std::uint64_t cbWire = 0;
  std::uint64_t cFrames = 0;
  HRESULT hr = ZI_ERR_OK;
  const char* pszStep = "";
};

HRESULT Measure(CSimTokenServer& server, const STransport& t, SRow* pRow) {
  zimo::sim::SSimTokenIdentity identity;
  identity.eTransport = t.eTransport;
  identity.strSerial = "BENCH-" + std::to_string(static_cast<int>(t.nDriverType));
  const auto entry = server.AddToken(identity);
  if (!entry) return E_FAIL;
  const std::string strPath = t.eTransport == ESimTransport::Ccid
                                  ? zimo::sim::SimFormatReaderName(server.GetTag(), entry->dwIndex)
                                  : entry->strDevicePath;
  IDeviceOperator* pDev = nullptr;
  pRow->pszStep = "OpenDevice";
  HRESULT hr = OpenDevice(static_cast<int>(t.nDriverType), strPath.c_str(), 0, &pDev);
  if (hr != ZI_ERR_OK) return hr;
  CAsymKeyObject* pKey = nullptr;
  pRow->pszStep = "VerifyPIN";
  hr = VerifyPIN(pDev, 1, kUserPin, sizeof(kUserPin) - 1);
  if (hr == ZI_ERR_OK) {
    pRow->pszStep = "CreateContainer";
    hr = CreateContainer(pDev, kContainer);
  }
  if (hr == ZI_ERR_OK) {
    pRow->pszStep = "GenerateKeyPair";
    hr = GenerateKeyPair(pDev, kContainer, ZI_KEY_SIGNATURE, ZI_ALG_SM2, &pKey);
  }
  if (hr == ZI_ERR_OK) pRow->pszStep = "GetPINStatus";

  // Each status query is two secure commands: the channel probe and the
  // query itself.
  if (hr == ZI_ERR_OK) {
    BYTE rgbStatus[3] = {};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; hr == ZI_ERR_OK && i < kStatusCalls; ++i) {
      hr = GetPINStatus(pDev, 1, &rgbStatus[0], &rgbStatus[1], &rgbStatus[2]);
    }
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pRow->dCommandsPerSecond = dSeconds > 0 ? 2.0 * kStatusCalls / dSeconds : 0;
  }

  // One signature over a prepared digest: the wire bytes of its commands.
  if (hr == ZI_ERR_OK) {
    pRow->pszStep = "SignHash";
    const BYTE rgbDigest[32] = {0x5A};
    CHashObject* pHash = nullptr;
    hr = HashInit(nullptr, 0, nullptr, ZI_ALG_SM3, &pHash);
    if (hr == ZI_ERR_OK) hr = HashSet(pHash, rgbDigest, sizeof(rgbDigest));
    const auto before = server.GetCounters(entry->dwIndex).value_or(SSimCounters{});
    BYTE rgbSignature[64] = {};
    unsigned nSignature = sizeof(rgbSignature);
    if (hr == ZI_ERR_OK) hr = SignHash(pKey, pHash, rgbSignature, &nSignature);
    const auto after = server.GetCounters(entry->dwIndex).value_or(SSimCounters{});
    pRow->cbWire = (after.cbWireIn + after.cbWireOut) - (before.cbWireIn + before.cbWireOut);
    pRow->cFrames = after.cFramesProcessed - before.cFramesProcessed;
    if (pHash != nullptr) ReleaseHash(&pHash);
  }
  if (pKey != nullptr) ReleaseKey(&pKey);
  CloseDevice(&pDev);
  return hr;
}

}  // namespace

int main() {
  // The transports load winusb.dll and winscard.dll from the system folder
  // only: loaded from beside the program first, the shims are the ones
  // they find.
  LoadLibraryW(L"winusb.dll");
  LoadLibraryW(L"winscard.dll");
  CSimTokenServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "bench_transports: the token server did not start\n");
    return 1;
  }
  zimo::test::CSimScsiPassThrough port;
  CZimoMassStorage::SetScsiPort(&port);

  std::printf("%-14s | %22s | %26s\n", "transport", "secure commands per s", "wire bytes per SM2 signature");
  std::printf("%s\n", std::string(14 + 3 + 22 + 3 + 26, '-').c_str());
  bool bOk = true;
  for (const STransport& t : kTransports) {
    SRow row;
    row.hr = Measure(server, t, &row);
    if (row.hr != ZI_ERR_OK) {
      std::printf("%-14s | %s FAILED %08lX\n", t.pszName, row.pszStep, static_cast<unsigned long>(row.hr));
      bOk = false;
      continue;
    }
    std::printf("%-14s | %22.0f | %26llu\n", t.pszName, row.dCommandsPerSecond,
                static_cast<unsigned long long>(row.cbWire));
  }
  CZimoMassStorage::SetScsiPort(nullptr);
  return bOk ? 0 : 1;
}
