// Calls per second and CPU time per call of one path, for the figures where
// what a call burns matters as much as how long it takes (a transport that
// waits by spinning is as fast as one that sleeps, and costs a core).
//
// The path runs in blocks of a given length of time (as many calls as fit,
// so that a loaded machine is not kept for minutes); each block's elapsed
// time and the whole process's CPU time (every thread of it: a path may hand
// work to a helper thread) give one rate and one CPU figure, and the medians
// over the blocks are printed. Under Wine the process's CPU clock steps by
// 10 ms, so a block should last a second or more: the step per call of a
// block is kept with the figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include <zimo/test/BenchClocks.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace zimo::test {

struct SRateCpuFigures {
  int nBlocks = 0;
  int nCalls = 0;        // calls in all blocks
  double dRate = 0;      // calls per second, median of the blocks
  double dCpuUs = 0;     // process CPU per call, median of the blocks
  double dCpuMinUs = 0;  // and its extremes
  double dCpuMaxUs = 0;
  double dCpuStepPerCallUs = 0;  // the CPU clock's step spread over a block's calls (on average)
};


// One warm-up block of a tenth of the time, then nBlocks blocks of about
// dBlockSeconds each. fn returns false on failure, which ends the
// measurement (returns false).
template <typename Fn>
bool MeasureRateCpu(SRateCpuFigures& figures, Fn fn, int nBlocks, double dBlockSeconds) {
  const auto block = [&](double dSeconds, int& nCalls, double& dElapsed, double& dCpu) {
    const double dCpuStart = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    nCalls = 0;
    do {
      if (!fn()) return false;
      ++nCalls;
      dElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (dElapsed < dSeconds);
    dCpu = ProcessCpuSeconds() - dCpuStart;
    return dElapsed > 0;
  };
  int nCalls = 0;
  double dElapsed = 0;
  double dCpu = 0;
  if (!block(dBlockSeconds / 10, nCalls, dElapsed, dCpu)) return false;
  std::vector<double> rates, cpus;
  figures.nCalls = 0;
  for (int i = 0; i < nBlocks; ++i) {
    if (!block(dBlockSeconds, nCalls, dElapsed, dCpu)) return false;
    rates.push_back(nCalls / dElapsed);
    cpus.push_back(1e6 * dCpu / nCalls);
    figures.nCalls += nCalls;
  }
  std::sort(rates.begin(), rates.end());
  std::sort(cpus.begin(), cpus.end());
  const auto median = [](const std::vector<double>& v) {
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  figures.nBlocks = nBlocks;
  figures.dRate = median(rates);
  figures.dCpuUs = median(cpus);
  figures.dCpuMinUs = cpus.front();
  figures.dCpuMaxUs = cpus.back();
  figures.dCpuStepPerCallUs = 1e6 * ProcessCpuStepSeconds() * nBlocks / figures.nCalls;
  return true;
}

}  // namespace zimo::test
