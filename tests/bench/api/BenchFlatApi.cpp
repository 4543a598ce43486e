// bench_flat_api: the flat middleware API against the simulated token over
// the HID path — open and close, PIN verification, SM2 and RSA-2048
// signatures per second — and the library's own share of a signature: the
// same signature sent with the command classes alone (transport, frame and
// token, no flat API, operator, mutex or tracing) alternates with the flat
// one in rounds (BenchShare.h), once with tracing off and once with every
// trace line formatted and handed to a sink that drops it. Last, what a
// signature costs the machine: signatures per second with the process's CPU
// time per signature (BenchCpu.h).
// Run it under Wine from the build's bin folder.
#include <benchmark/benchmark.h>
#include <zimo/CHashObject.h>
#include <zimo/ZiMiddleware.h>
#include <zimo/ZiTrace.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/test/BenchCpu.h>
#include <zimo/test/BenchGoal.h>
#include <zimo/test/BenchRates.h>
#include <zimo/test/BenchShare.h>
#include <zimo/test/HidTokenSession.h>
#include <zimo/test/HostCpu.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using zimo::sim::CSimTokenServer;
using zimo::sim::SSimTokenIdentity;
using zimo::test::CHidTokenSession;

using Bytes = std::vector<BYTE>;

constexpr char kUserPin[] = "804917";
constexpr char kSm2Container[] = "bench-sm2";
constexpr char kRsaContainer[] = "bench-rsa";

// Every trace line is built and sent; the sink drops it.
class CDropSink final : public ITraceSink {
 public:
  void SendMessage(TRACEHANDLE, ULONG, const GUID&, USHORT, std::span<const ZiTraceArg> args) override {
    benchmark::DoNotOptimize(args.size());
  }
};

// Shared by the benchmarks; set up once in main.
struct SBench {
  std::string strPath;  // the flat API's token
  IDeviceOperator* pDev = nullptr;
  CAsymKeyObject* pSm2 = nullptr;
  CAsymKeyObject* pRsa = nullptr;
  // The command-level baseline: a token of its own, opened and verified.
  CHidTokenSession* pSession = nullptr;
  WORD wSm2Key = 0;
  WORD wRsaKey = 0;
};
SBench g;

void BM_OpenClose(benchmark::State& state) {
  for (auto _ : state) {
    IDeviceOperator* pDev = nullptr;
    if (OpenDevice(ZI_DRV_HID, g.strPath.c_str(), 0, &pDev) != ZI_ERR_OK || CloseDevice(&pDev) != ZI_ERR_OK) {
      state.SkipWithError("open/close failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyPin(benchmark::State& state) {
  for (auto _ : state) {
    if (VerifyPIN(g.pDev, 1, kUserPin, static_cast<BYTE>(sizeof(kUserPin) - 1)) != ZI_ERR_OK) {
      state.SkipWithError("VerifyPIN failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A flat signature: hash object, digest set, SignHash, release.
bool SignFlatOnce(CAsymKeyObject* pKey, BYTE byHashID) {
  static const Bytes digest(32, 0x5A);
  BYTE rgbSignature[256];
  CHashObject* pHash = nullptr;
  unsigned nSignature = sizeof(rgbSignature);
  HRESULT hr = HashInit(nullptr, 0, nullptr, byHashID, &pHash);
  if (hr == ZI_ERR_OK) hr = HashSet(pHash, digest.data(), static_cast<unsigned>(digest.size()));
  if (hr == ZI_ERR_OK) hr = SignHash(pKey, pHash, rgbSignature, &nSignature);
  if (pHash != nullptr) ReleaseHash(&pHash);
  return hr == ZI_ERR_OK;
}

bool Sm2SignFlatOnce() { return SignFlatOnce(g.pSm2, ZI_ALG_SM3); }
bool RsaSignFlatOnce() { return SignFlatOnce(g.pRsa, ZI_ALG_SHA256); }

// The same token commands with the command classes alone.
bool Sm2SignCommandOnce() {
  static const Bytes digest(32, 0x5A);
  BYTE rgbSignature[64];
  DWORD nSignature = sizeof(rgbSignature);
  return g.pSession->Context().GetAPDUCrypto()->SM2SignDigest(g.pSession->AuthCode(), g.wSm2Key, digest.data(), 32,
                                                              rgbSignature, &nSignature) == ZI_ERR_OK;
}

bool RsaSignCommandOnce() {
  // The PKCS #1 block the key object builds for a SHA-256 DigestInfo.
  static const Bytes block = [] {
    Bytes b(256, 0xFF);
    b[0] = 0x00;
    b[1] = 0x01;
    b[256 - 52] = 0x00;
    return b;
  }();
  BYTE rgbSignature[256];
  DWORD nSignature = sizeof(rgbSignature);
  return g.pSession->Context().GetAPDUCrypto()->RSAPriKeyRaw(g.pSession->AuthCode(), g.wRsaKey, ZI_ALG_RSA2048,
                                                             block.data(), 256, rgbSignature, &nSignature) == ZI_ERR_OK;
}

template <bool (*Fn)()>
void Run(benchmark::State& state, const char* pszFailure) {
  for (auto _ : state) {
    if (!Fn()) {
      state.SkipWithError(pszFailure);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Sm2SignFlat(benchmark::State& state) { Run<Sm2SignFlatOnce>(state, "flat signature failed"); }
void BM_RsaSignFlat(benchmark::State& state) { Run<RsaSignFlatOnce>(state, "flat signature failed"); }
void BM_Sm2SignCommand(benchmark::State& state) { Run<Sm2SignCommandOnce>(state, "SM2SignDigest failed"); }
void BM_RsaSignCommand(benchmark::State& state) { Run<RsaSignCommandOnce>(state, "RSAPriKeyRaw failed"); }

BENCHMARK(BM_OpenClose)->UseRealTime();
BENCHMARK(BM_VerifyPin)->UseRealTime();
BENCHMARK(BM_Sm2SignFlat)->UseRealTime();
BENCHMARK(BM_Sm2SignCommand)->UseRealTime();
BENCHMARK(BM_RsaSignFlat)->UseRealTime();
BENCHMARK(BM_RsaSignCommand)->UseRealTime();

bool Fail(const char* pszWhat, HRESULT hr) {
  std::fprintf(stderr, "bench_flat_api: %s failed (%08lX)\n", pszWhat, static_cast<unsigned long>(hr));
  return false;
}

// The flat API's token: opened, verified, one SM2 and one RSA-2048 key.
bool SetUpFlat(CSimTokenServer& server) {
  SSimTokenIdentity identity;
  identity.strSerial = "BENCH-FLAT-0001";
  const auto token = server.AddToken(identity);
  if (!token) return Fail("adding the flat token", E_FAIL);
  g.strPath = token->strDevicePath;
  HRESULT hr = OpenDevice(ZI_DRV_HID, g.strPath.c_str(), 0, &g.pDev);
  if (hr != ZI_ERR_OK) return Fail("OpenDevice", hr);
  if ((hr = VerifyPIN(g.pDev, 1, kUserPin, sizeof(kUserPin) - 1)) != ZI_ERR_OK) return Fail("VerifyPIN", hr);
  const struct {
    const char* pszName;
    BYTE byAlgID;
    CAsymKeyObject** ppKey;
  } keys[] = {{kSm2Container, ZI_ALG_SM2, &g.pSm2}, {kRsaContainer, ZI_ALG_RSA2048, &g.pRsa}};
  for (const auto& k : keys) {
    if ((hr = CreateContainer(g.pDev, k.pszName)) != ZI_ERR_OK) return Fail("CreateContainer", hr);
    if ((hr = GenerateKeyPair(g.pDev, k.pszName, ZI_KEY_SIGNATURE, k.byAlgID, k.ppKey)) != ZI_ERR_OK) {
      return Fail("GenerateKeyPair", hr);
    }
  }
  return true;
}

// The baseline's token: the same keys, made with the command classes.
bool SetUpCommands(CSimTokenServer& server) {
  SSimTokenIdentity identity;
  identity.strSerial = "BENCH-CMD-00001";
  identity.rgbChipSn = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
  HRESULT hr = g.pSession->OpenAndVerify(server, identity, kUserPin);
  if (hr != ZI_ERR_OK) return Fail("the command-level session", hr);
  CTovuContext& context = g.pSession->Context();
  for (const char* pszName : {kSm2Container, kRsaContainer}) {
    if ((hr = context.GetAPDUContainer()->CreateContainer(g.pSession->AuthCode(), pszName)) != ZI_ERR_OK) {
      return Fail("creating a baseline container", hr);
    }
  }
  Bytes list(ZI_CONTAINER_ENUM_CAPACITY);
  DWORD nList = ZI_CONTAINER_ENUM_CAPACITY;
  if ((hr = context.GetAPDUContainer()->EnumContainer(list.data(), &nList)) != ZI_ERR_OK ||
      nList < 2 * ZI_CONTAINER_RECORD_LEN) {
    return Fail("listing the baseline containers", hr);
  }
  ZI_CONTAINER records[2] = {};
  std::memcpy(records, list.data(), sizeof(records));
  g.wSm2Key = ZiContainerKeyID(records[0].ContainerHeader, ZI_KEY_SIGNATURE);
  g.wRsaKey = ZiContainerKeyID(records[1].ContainerHeader, ZI_KEY_SIGNATURE);
  if ((hr = context.GetAPDUKey()->GenSm2KeyPair(g.pSession->AuthCode(), g.wSm2Key)) != ZI_ERR_OK) {
    return Fail("the baseline SM2 key", hr);
  }
  if ((hr = context.GetAPDUKey()->GenRsaKeyPair(ZI_ALG_RSA2048, g.pSession->AuthCode(), g.wRsaKey)) != ZI_ERR_OK) {
    return Fail("the baseline RSA key", hr);
  }
  return true;
}

double Rate(const zimo::test::CRateReporter& reporter, const char* pszName) {
  const auto it = reporter.m_rates.find(std::string(pszName) + "/real_time");
  return it != reporter.m_rates.end() ? it->second : 0.0;
}

// The library's share of one signature: flat and command-level signatures
// alternated in rounds; with fTraced every trace line of the flat path is
// built and sent to a sink that drops it.
void PrintShare(const char* pszWhat, bool (*fnFlat)(), bool (*fnCommand)(), bool fTraced,
                const zimo::test::SShareOptions& options) {
  CDropSink sink;
  const auto flat = [&] {
    if (fTraced) ZiTraceAttachSink(&sink, 0xFF);
    const bool fOk = fnFlat();
    if (fTraced) ZiTraceAttachSink(nullptr, 0);
    return fOk;
  };
  zimo::test::SShareFigures figures;
  if (!zimo::test::MeasureShare(figures, flat, fnCommand, options)) {
    std::printf("  %-38s failed\n", pszWhat);
    return;
  }
  zimo::test::PrintShare(pszWhat, figures);
}

// Signatures per second and the process's CPU time per signature through
// the flat API. (The HID transport's wait after each command, one a warm SM2
// signature, once spun for its whole 1 ms; bench_hid_path measures that
// wait's CPU on its own.) Then what a signature costs the machine under
// Wine: this process's CPU, the simulated token's server process's, Wine's
// server's (every pipe transfer and kernel-object wait is a request to it)
// and the prefix's other processes' (Wine's services), read from the
// host's /proc over one block.

// Blocks of two seconds: Wine's process CPU clock steps by 10 ms.
constexpr int kCpuBlocks = 5;
constexpr double kCpuBlockSeconds = 2.0;

void PrintRateCpu() {
  const struct {
    const char* pszWhat;
    bool (*fn)();
  } paths[] = {{"SM2", Sm2SignFlatOnce}, {"RSA-2048", RsaSignFlatOnce}};
  std::printf("\nSignatures per second and the process's CPU time per signature, flat API\n");
  for (const auto& path : paths) {
    zimo::test::SRateCpuFigures f;
    if (!zimo::test::MeasureRateCpu(f, path.fn, kCpuBlocks, kCpuBlockSeconds)) {
      std::printf("  %-10s failed\n", path.pszWhat);
      continue;
    }
    std::printf("  %-10s %7.1f/s, CPU %6.0f us a signature (blocks %.0f .. %.0f; %d blocks, %d signatures; CPU clock"
                " step %.1f us a call)\n",
                path.pszWhat, f.dRate, f.dCpuUs, f.dCpuMinUs, f.dCpuMaxUs, f.nBlocks, f.nCalls, f.dCpuStepPerCallUs);
    char szFigure[96];
    std::snprintf(szFigure, sizeof(szFigure), "HID path: %s signatures through the flat API, rate and CPU a signature",
                  path.pszWhat);
    zimo::test::PrintFigure(szFigure, "%.0f/s, %.0f us (this process's CPU clock)", f.dRate, f.dCpuUs);
  }
  const zimo::test::CHostCpu hostCpu;
  if (!hostCpu.Found()) {
    std::printf("  (no machine's share: this process or Wine's server not found in the host's /proc)\n");
    return;
  }
  for (const auto& path : paths) {
    const zimo::test::SHostCpu before = hostCpu.Sample();
    const auto start = std::chrono::steady_clock::now();
    int nCalls = 0;
    bool bOk = true;
    while (bOk && std::chrono::steady_clock::now() - start < std::chrono::duration<double>(2 * kCpuBlockSeconds)) {
      bOk = path.fn();
      ++nCalls;
    }
    const zimo::test::SHostCpu used = hostCpu.Sample() - before;
    if (!bOk || nCalls == 0) {
      std::printf("  %-10s failed\n", path.pszWhat);
      continue;
    }
    const auto perCall = [&](double dMs) { return dMs * 1000.0 / nCalls; };
    std::printf("  %-10s the machine's CPU a signature: %.0f us = this process %.0f + simulated token %.0f + Wine's"
                " server %.0f + Wine's other processes of the prefix %.0f (host /proc, %d signatures, 10 ms ticks)\n",
                path.pszWhat, perCall(used.TotalMs()), perCall(used.dSelfMs), perCall(used.dSimulatorsMs),
                perCall(used.dServerMs), perCall(used.dOthersMs), nCalls);
    char szFigure[112];
    std::snprintf(szFigure, sizeof(szFigure), "HID path: %s signature through the flat API, the machine's CPU a signature",
                  path.pszWhat);
    zimo::test::PrintFigure(szFigure,
                            "%.0f us: this process %.0f, simulated token (zimosim.exe) %.0f, Wine's server %.0f,"
                            " Wine's other processes %.0f",
                            perCall(used.TotalMs()), perCall(used.dSelfMs), perCall(used.dSimulatorsMs),
                            perCall(used.dServerMs), perCall(used.dOthersMs));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const zimo::test::SShareOptions shareOptions = zimo::test::ParseShareFlags(&argc, argv);
  benchmark::Initialize(&argc, argv);
  CSimTokenServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "bench_flat_api: the token server did not start\n");
    return 1;
  }
  auto pSession = std::make_unique<CHidTokenSession>();
  g.pSession = pSession.get();
  if (!SetUpFlat(server) || !SetUpCommands(server)) return 1;

  zimo::test::CRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nFlat API operations per second through the HID path\n");
  for (const char* pszName : {"BM_OpenClose", "BM_VerifyPin", "BM_Sm2SignFlat", "BM_RsaSignFlat"}) {
    std::printf("  %-44s %8.0f/s\n", pszName + 3, Rate(reporter, pszName));
  }
  std::printf("\nThe library's own share of a signature (flat API, operator, mutex, hashing, tracing): per call\n"
              "flat vs the command classes alone, alternated in one process; median share of the rounds\n");
  PrintShare("SM2 signature, tracing off", Sm2SignFlatOnce, Sm2SignCommandOnce, false, shareOptions);
  PrintShare("SM2 signature, every trace line sent", Sm2SignFlatOnce, Sm2SignCommandOnce, true, shareOptions);
  PrintShare("RSA-2048 signature, tracing off", RsaSignFlatOnce, RsaSignCommandOnce, false, shareOptions);
  PrintRateCpu();

  ReleaseKey(&g.pSm2);
  ReleaseKey(&g.pRsa);
  CloseDevice(&g.pDev);
  g.pSession = nullptr;
  return 0;
}
