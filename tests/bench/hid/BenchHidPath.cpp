// bench_hid_path: how many GetTokenSN exchanges per second the simulated
// token serves through the HID path the product uses (HidD_SetFeature and
// HidD_GetFeature through the shim, the pipe, the server and the card model),
// against the same exchange on the card model in this process. Prints both
// rates and their ratio. Then the product's HID transport against the bare
// exchange, alternated in rounds (BenchShare.h): the transport adds its wait
// after the command (1 ms) and little else, so its extra time is that wait
// and its extra CPU time what the wait burns. Run it under Wine from the
// build's bin folder.
#include <zimo/sim/SimCard.h>
#include <zimo/sim/SimHidToken.h>
#include <zimo/sim/SimTokenServer.h>
#include <zimo/CZimoHID.h>

#include <windows.h>
extern "C" {
#include <hidsdi.h>
}

#include <benchmark/benchmark.h>
#include <zimo/test/BenchGoal.h>
#include <zimo/test/BenchRates.h>
#include <zimo/test/BenchShare.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace zimo::sim;

std::vector<std::uint8_t> GetTokenSnReport() {
  const auto rgbFrame = SimBuildCommandFrame(kClaPlain, 0x04, 2, 0, 16);
  const auto shape = SimReportShapeFor(rgbFrame.size() + 1);
  std::vector<std::uint8_t> rgbReport(shape->cbReport, 0);
  rgbReport[0] = shape->byReportId;
  std::copy(rgbFrame.begin(), rgbFrame.end(), rgbReport.begin() + 1);
  return rgbReport;
}

void BM_ModelInProcess(benchmark::State& state) {
  CSimHidToken token(SimCompleteIdentity({}, 0x12345678, 0));
  auto rgbReport = GetTokenSnReport();
  std::vector<std::uint8_t> rgbReply(kSimFeatureReportLength);
  for (auto _ : state) {
    token.SetFeature(rgbReport);
    token.GetFeature(12, rgbReply);
    benchmark::DoNotOptimize(rgbReply.data());
  }
  if (rgbReply[1] != 0x90) {
    state.SkipWithError("the model did not answer 9000");
  }
  state.SetItemsProcessed(state.iterations());
}

// Set up once in main: the server process and one open device handle.
HANDLE g_hDevice = INVALID_HANDLE_VALUE;

bool BareExchange() {
  static const auto rgbReport = GetTokenSnReport();
  std::vector<std::uint8_t> rgbRequest = rgbReport;
  std::vector<std::uint8_t> rgbReply(kSimFeatureReportLength);
  rgbReply[0] = 12;
  return HidD_SetFeature(g_hDevice, rgbRequest.data(), static_cast<ULONG>(rgbRequest.size())) &&
         HidD_GetFeature(g_hDevice, rgbReply.data(), static_cast<ULONG>(rgbReply.size())) && rgbReply[1] == 0x90;
}

void BM_HidPath(benchmark::State& state) {
  auto rgbReport = GetTokenSnReport();
  std::vector<std::uint8_t> rgbReply(kSimFeatureReportLength);
  for (auto _ : state) {
    rgbReply[0] = 12;
    if (!HidD_SetFeature(g_hDevice, rgbReport.data(), static_cast<ULONG>(rgbReport.size())) ||
        !HidD_GetFeature(g_hDevice, rgbReply.data(), static_cast<ULONG>(rgbReply.size()))) {
      state.SkipWithError("HID exchange failed");
      break;
    }
  }
  if (rgbReply[1] != 0x90) {
    state.SkipWithError("the token did not answer 9000");
  }
  state.SetItemsProcessed(state.iterations());
}

// The product's transport on its own handle of the same token: the frame
// as a feature report, the wait the token is given, the reply polled back.
CZimoHID* g_pTransport = nullptr;

bool TransportExchange() {
  const auto rgbFrame = SimBuildCommandFrame(kClaPlain, 0x04, 2, 0, 16);
  BYTE rgbReply[ZI_HID_BUFFER_LEN];
  DWORD nReply = sizeof(rgbReply);
  return g_pTransport->ZImoSendCommand(rgbFrame.data(), static_cast<DWORD>(rgbFrame.size()), rgbReply, &nReply, 10) ==
             ZI_ERR_OK &&
         nReply >= 2 && rgbReply[0] == 0x90 && rgbReply[1] == 0x00;
}

BENCHMARK(BM_ModelInProcess);
BENCHMARK(BM_HidPath)->UseRealTime();

using zimo::test::CRateReporter;

}  // namespace

int main(int argc, char** argv) {
  // The wait's CPU is tens of microseconds a call against a thread CPU clock
  // that steps by 10 ms under Wine: 2,000 calls a block resolve 5 us (300
  // resolved 33, every figure one to three steps). Fewer rounds keep the
  // run near two minutes.
  zimo::test::SShareOptions defaults;
  defaults.nRounds = 10;
  defaults.nCalls = 2000;
  const zimo::test::SShareOptions shareOptions = zimo::test::ParseShareFlags(&argc, argv, defaults);
  benchmark::Initialize(&argc, argv);
  CSimTokenServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "bench_hid_path: the token server did not start\n");
    return 1;
  }
  const auto token = server.AddToken();
  if (!token) {
    std::fprintf(stderr, "bench_hid_path: cannot add a token\n");
    return 1;
  }
  CSimHandle hDevice(CreateFileA(token->strDevicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                 nullptr));
  if (!hDevice) {
    std::fprintf(stderr, "bench_hid_path: cannot open %s (error %lu)\n", token->strDevicePath.c_str(), GetLastError());
    return 1;
  }
  g_hDevice = hDevice.Get();

  CRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto itModel = reporter.m_rates.find("BM_ModelInProcess");
  const auto itHid = reporter.m_rates.find("BM_HidPath/real_time");
  if (itModel != reporter.m_rates.end() && itHid != reporter.m_rates.end()) {
    std::printf("\nGetTokenSN exchanges per second\n");
    std::printf("  card model in process : %12.0f\n", itModel->second);
    std::printf("  HID path (shim, pipe) : %12.0f\n", itHid->second);
    std::printf("  model / HID path      : %12.1f\n", itModel->second / itHid->second);
  }

  CZimoHID transport;
  if (transport.ZImoOpenDevice(token->strDevicePath.c_str()) != ZI_ERR_OK) {
    std::fprintf(stderr, "bench_hid_path: the transport cannot open the token\n");
    return 1;
  }
  g_pTransport = &transport;
  zimo::test::SShareFigures f;
  if (!zimo::test::MeasureShare(f, TransportExchange, BareExchange, shareOptions)) {
    std::fprintf(stderr, "bench_hid_path: an exchange failed\n");
    return 1;
  }
  std::printf("\nThe HID transport against the bare exchange (its wait after the command), alternated\n");
  zimo::test::PrintShare("GetTokenSN through the transport", f);
  // The spinning wait burned its whole 1 ms; the goal is half of that gone.
  constexpr double kSpunWaitUs = 1000;
  zimo::test::PrintGoal("HID transport: CPU of its wait after a command (one a warm SM2 signature)",
                        "<= 500 us (half the spun 1 ms)", f.dExtraCpuUs <= kSpunWaitUs / 2,
                        "%.0f us (%.0f against %.0f us an exchange; per-round quartiles %.0f to %.0f; %.0f/s through"
                        " the transport; clock step %.0f us a call)",
                        f.dExtraCpuUs, f.dWholeCpuUs, f.dPartCpuUs, f.dExtraCpuQ1, f.dExtraCpuQ3, 1e6 / f.dWholeUs,
                        f.dCpuStepPerCallUs);
  return 0;
}
