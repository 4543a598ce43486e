// Paint time per frame of the demo page (350 x 240: labels, buttons, a
// password edit, a combo box, a list of 20 rows) in a real window: a full
// refresh of the dialog layer (every element repainted into the surface and
// the surface put on the window), one control's refresh (the edit repainted
// into its page's canvas, the page's band and the window updated), and one
// step of list scrolling. The refresh tick is 40 ms; a full refresh must
// stay far below it.
#include "DemoHost.h"

#include <benchmark/benchmark.h>
#include <zimo/test/BenchGoal.h>
#include <zimo/test/BenchRates.h>

namespace {

using zimo::test::CDemoHost;
using zimo::test::SDemoPage;

struct SBed {
  SBed() {
    host.Open(0, 0, zimo::test::kDemoWidth, zimo::test::kDemoHeight);
    zimo::test::BuildDemoPage(host.page, host.m_hRefDC, &demo);
    host.Show();
  }
  zimo::test::CGdiplusSession gdiplus;
  CDemoHost host;
  SDemoPage demo;
};

SBed& Bed() {
  static SBed bed;
  return bed;
}

void BM_FullRefresh(benchmark::State& state) {
  SBed& b = Bed();
  for (auto _ : state) {
    b.host.MarkDirty();
    b.host.page->MarkDirty();
    b.host.RefreshLayer();
  }
}

void BM_OneControlRefresh(benchmark::State& state) {
  SBed& b = Bed();
  CPage* pPage = b.host.page;
  CEditCtrl* pEdit = b.demo.password;
  const POINT ptCanvas{0, 0};
  for (auto _ : state) {
    pEdit->MarkDirty();
    BOOL bOut = FALSE;
    pEdit->Paint(pPage->m_hCanvasDC, &ptCanvas, FALSE, &bOut);
    BitBlt(b.host.m_hMemDC, 0, 0, pPage->Width(), pPage->Height(), pPage->m_hCanvasDC, 0, pPage->m_nScrollOffset,
           SRCCOPY);
    BitBlt(b.host.m_hWindowDC, 0, 0, pPage->Width(), pPage->Height(), b.host.m_hMemDC, 0, 0, SRCCOPY);
  }
}

void BM_ListScrollStep(benchmark::State& state) {
  SBed& b = Bed();
  CScrollList* pList = b.demo.list;
  int nOffset = 0;
  for (auto _ : state) {
    nOffset = (nOffset + 7) % (pList->MaxOffset() + 1);
    pList->SetScrollOffset(nOffset);
    b.host.RefreshLayer();
  }
}

BENCHMARK(BM_FullRefresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneControlRefresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListScrollStep)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zimo::test::CRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A full refresh must stay far below the 40 ms refresh tick.
  constexpr double kGoalMs = 5;
  const auto it = reporter.m_rates.find("BM_FullRefresh");
  if (it == reporter.m_rates.end() || it->second <= 0) {
    std::fprintf(stderr, "bench_ui_paint: no time for the full refresh\n");
    return 1;
  }
  const double dFullMs = 1000.0 / it->second;
  zimo::test::PrintGoal("UI: a full refresh of the demo page (350 x 240) into its window", "< 5 ms", dFullMs < kGoalMs,
                        "%.2f ms a frame (real time)", dFullMs);
  return 0;
}
