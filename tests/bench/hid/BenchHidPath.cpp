// bench_hid_path: how many GetTokenSN exchanges per second the simulated
// token serves through the HID path the product uses (HidD_SetFeature and
// HidD_GetFeature through the shim, the pipe, the server and the card model),
// against the same exchange on the card model in this process. Prints both
// rates and their ratio; run it under Wine from the build's bin folder.
#include <zimo/sim/SimCard.h>
#include <zimo/sim/SimHidToken.h>
#include <zimo/sim/SimTokenServer.h>

#include <windows.h>
extern "C" {
#include <hidsdi.h>
}

#include <benchmark/benchmark.h>
#include <zimo/test/BenchRates.h>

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

BENCHMARK(BM_ModelInProcess);
BENCHMARK(BM_HidPath)->UseRealTime();

using zimo::test::CRateReporter;

}  // namespace

int main(int argc, char** argv) {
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
  return 0;
}
