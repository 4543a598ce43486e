// A share that can be believed: the time one path (the whole: a library
// call) spends beyond another that does part of its work (the part: the same
// token commands sent directly), both run alternately in one process.
//
// Rates from separate benchmark runs drift with whatever else the machine
// does, so their difference swings by more than the share itself. Here each
// round times a block of calls of one path, then a block of the other (the
// order flips every round so that a steady drift cancels), and each round
// yields one share. The figure is the share of the two paths' times per
// call over all their blocks (each path's time summed over the rounds), so
// it reads from the two times printed beside it; the rounds' own shares,
// their quartiles and extremes, are its spread. The calling thread's CPU
// time is taken with each block too: the whole's extra CPU time per call
// does not grow with the machine's load the way elapsed time does, and it
// bounds the share when the elapsed figures spread wide.
//
//   SShareFigures fig;
//   if (MeasureShare(fig, [&] { return FlatSign(); }, [&] { return CommandSign(); })) PrintShare("SM2", fig);
//
// Benchmarks take --share_rounds=N and --share_calls=N (ParseShareFlags,
// before benchmark::Initialize).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zimo/test/BenchClocks.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace zimo::test {

struct SShareOptions {
  int nRounds = 20;   // alternations
  int nCalls = 300;   // calls of each path per round
};

struct SShareFigures {
  int nRounds = 0;
  int nCalls = 0;
  // Time per call of each path over all its blocks, in microseconds, and
  // the quartiles of the rounds' own times per call.
  double dWholeUs = 0;
  double dPartUs = 0;
  double dWholeQ1 = 0;
  double dWholeQ3 = 0;
  double dPartQ1 = 0;
  double dPartQ3 = 0;
  // The medians of the rounds' own times per call, and the share of those
  // two: a round held up (the thread descheduled in the middle of a block)
  // weighs in the sums with its length, here no more than any other round,
  // so this reads with the rounds' quartiles below.
  double dWholeMedianUs = 0;
  double dPartMedianUs = 0;
  double dMedianShare = 0;
  // The whole's time beyond the part in per cent of the whole: of the two
  // times above, and the rounds' own shares' quartiles and extremes.
  double dShare = 0;
  double dRoundQ1 = 0;
  double dRoundQ3 = 0;
  double dRoundMin = 0;
  double dRoundMax = 0;
  // The calling thread's CPU time per call of each path over all its
  // blocks, the whole's extra CPU time per call (the difference of the
  // two), and the quartiles of the rounds' own extra CPU time, microseconds.
  double dWholeCpuUs = 0;
  double dPartCpuUs = 0;
  double dExtraCpuUs = 0;
  double dExtraCpuQ1 = 0;
  double dExtraCpuQ3 = 0;
  // The thread CPU clock's step (under Wine it ticks every 10 ms or so),
  // and what it is per call in one block: CPU figures per call below that
  // are noise.
  double dCpuStepUs = 0;
  double dCpuStepPerCallUs = 0;
};

// Removes --share_rounds=N and --share_calls=N from the arguments; what
// they do not set stays as in defaults.
inline SShareOptions ParseShareFlags(int* pArgc, char** argv, SShareOptions defaults = {}) {
  SShareOptions options = defaults;
  int nOut = 1;
  for (int i = 1; i < *pArgc; ++i) {
    const auto value = [&](const char* pszFlag, int& nValue) {
      const size_t cch = std::strlen(pszFlag);
      if (std::strncmp(argv[i], pszFlag, cch) != 0) return false;
      nValue = std::max(1, std::atoi(argv[i] + cch));
      return true;
    };
    if (!value("--share_rounds=", options.nRounds) && !value("--share_calls=", options.nCalls)) {
      argv[nOut++] = argv[i];
    }
  }
  *pArgc = nOut;
  return options;
}

namespace detail {

// Value at fraction q of a sorted list, interpolated between neighbours.
inline double Quantile(const std::vector<double>& sorted, double q) {
  const double dPos = q * static_cast<double>(sorted.size() - 1);
  const size_t i = static_cast<size_t>(dPos);
  const double dFrac = dPos - static_cast<double>(i);
  return i + 1 < sorted.size() ? sorted[i] + dFrac * (sorted[i + 1] - sorted[i]) : sorted[i];
}


struct SBlockTime {
  double dElapsed = -1.0;  // seconds; negative when a call failed
  double dCpu = 0;
};

template <typename Fn>
SBlockTime TimeBlock(Fn& fn, int nCalls) {
  SBlockTime time;
  const double dCpuStart = ThreadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < nCalls; ++i) {
    if (!fn()) return time;
  }
  time.dElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  time.dCpu = ThreadCpuSeconds() - dCpuStart;
  return time;
}

}  // namespace detail

// Runs one warm-up block of each path, then the rounds. fnWhole and fnPart
// return false on failure, which ends the measurement (returns false).
template <typename FnWhole, typename FnPart>
bool MeasureShare(SShareFigures& figures, FnWhole fnWhole, FnPart fnPart, const SShareOptions& options = {}) {
  const int nWarm = std::max(1, options.nCalls / 10);
  if (detail::TimeBlock(fnWhole, nWarm).dElapsed < 0 || detail::TimeBlock(fnPart, nWarm).dElapsed < 0) return false;
  std::vector<double> shares, wholes, parts, extraCpus;
  double dWholeSum = 0, dPartSum = 0, dWholeCpuSum = 0, dPartCpuSum = 0;
  const double dPerCall = 1e6 / options.nCalls;
  for (int iRound = 0; iRound < options.nRounds; ++iRound) {
    detail::SBlockTime whole;
    detail::SBlockTime part;
    if (iRound % 2 == 0) {
      whole = detail::TimeBlock(fnWhole, options.nCalls);
      part = detail::TimeBlock(fnPart, options.nCalls);
    } else {
      part = detail::TimeBlock(fnPart, options.nCalls);
      whole = detail::TimeBlock(fnWhole, options.nCalls);
    }
    if (whole.dElapsed <= 0 || part.dElapsed <= 0) return false;
    shares.push_back(100.0 * (whole.dElapsed - part.dElapsed) / whole.dElapsed);
    wholes.push_back(dPerCall * whole.dElapsed);
    parts.push_back(dPerCall * part.dElapsed);
    extraCpus.push_back(dPerCall * (whole.dCpu - part.dCpu));
    dWholeSum += whole.dElapsed;
    dPartSum += part.dElapsed;
    dWholeCpuSum += whole.dCpu;
    dPartCpuSum += part.dCpu;
  }
  for (auto* pList : {&shares, &wholes, &parts, &extraCpus}) {
    std::sort(pList->begin(), pList->end());
  }
  const double dPerRoundCall = dPerCall / options.nRounds;
  figures.nRounds = options.nRounds;
  figures.nCalls = options.nCalls;
  figures.dWholeUs = dPerRoundCall * dWholeSum;
  figures.dPartUs = dPerRoundCall * dPartSum;
  figures.dWholeQ1 = detail::Quantile(wholes, 0.25);
  figures.dWholeQ3 = detail::Quantile(wholes, 0.75);
  figures.dPartQ1 = detail::Quantile(parts, 0.25);
  figures.dPartQ3 = detail::Quantile(parts, 0.75);
  figures.dWholeMedianUs = detail::Quantile(wholes, 0.5);
  figures.dPartMedianUs = detail::Quantile(parts, 0.5);
  figures.dMedianShare =
      figures.dWholeMedianUs > 0 ? 100.0 * (figures.dWholeMedianUs - figures.dPartMedianUs) / figures.dWholeMedianUs : 0;
  figures.dShare = 100.0 * (dWholeSum - dPartSum) / dWholeSum;
  figures.dRoundQ1 = detail::Quantile(shares, 0.25);
  figures.dRoundQ3 = detail::Quantile(shares, 0.75);
  figures.dRoundMin = shares.front();
  figures.dRoundMax = shares.back();
  figures.dWholeCpuUs = dPerRoundCall * dWholeCpuSum;
  figures.dPartCpuUs = dPerRoundCall * dPartCpuSum;
  figures.dExtraCpuUs = figures.dWholeCpuUs - figures.dPartCpuUs;
  figures.dExtraCpuQ1 = detail::Quantile(extraCpus, 0.25);
  figures.dExtraCpuQ3 = detail::Quantile(extraCpus, 0.75);
  figures.dCpuStepUs = 1e6 * ThreadCpuStepSeconds();
  figures.dCpuStepPerCallUs = figures.dCpuStepUs / options.nCalls;
  return true;
}

// Three lines: time per call of each path over all rounds and the share of
// those two times; the medians of the rounds' times per call and the share
// of those two, beside the rounds' own shares (quartiles and extremes);
// then CPU time per call of each path, the whole's extra CPU time (their
// difference) and, where it can be one, what it is of the whole's elapsed
// time. Where a few rounds were held up the first share and the rounds'
// part ways; each is labelled with what it is taken from.
inline void PrintShare(const char* pszWhat, const SShareFigures& f) {
  // Three decimals: the share of two sub-microsecond times reads from them.
  std::printf("  %-38s elapsed %10.3f vs %10.3f us a call over all rounds: share of these %5.1f %% (%d rounds of %d)\n",
              pszWhat, f.dWholeUs, f.dPartUs, f.dShare, f.nRounds, f.nCalls);
  std::printf("  %-38s rounds' medians %10.3f vs %10.3f us a call: share of these %5.1f %%; per-round shares:"
              " quartiles %5.1f .. %5.1f, min %5.1f, max %5.1f\n",
              "", f.dWholeMedianUs, f.dPartMedianUs, f.dMedianShare, f.dRoundQ1, f.dRoundQ3, f.dRoundMin, f.dRoundMax);
  // The extra CPU time is a part of the whole's elapsed time only when the
  // CPU clock resolves it (at least its step per call of a block) and it
  // lies between zero and that elapsed time (one thread's CPU time cannot
  // pass it). Anything else is the noise of two CPU figures taken apart,
  // and a percentage of it means nothing (of a call of a microsecond it
  // reads in the thousands): the CPU time itself is printed, no share.
  char szPart[96];
  if (f.dCpuStepPerCallUs > 0 && std::abs(f.dExtraCpuUs) < f.dCpuStepPerCallUs) {
    std::snprintf(szPart, sizeof(szPart), "no share of the elapsed: extra below the step (noise)");
  } else if (f.dExtraCpuUs < 0 || f.dExtraCpuUs > f.dWholeUs) {
    std::snprintf(szPart, sizeof(szPart), "no share of the elapsed: extra %s (noise)",
                  f.dExtraCpuUs < 0 ? "below zero" : "beyond the whole's elapsed time");
  } else {
    std::snprintf(szPart, sizeof(szPart), "%5.1f %% of the elapsed", 100.0 * f.dExtraCpuUs / f.dWholeUs);
  }
  std::printf("  %-38s CPU     %10.0f vs %10.0f us: extra %6.0f us (per-round quartiles %6.0f .. %6.0f), %s;"
              " CPU clock step %.0f us, %.1f us per call of a block\n",
              "", f.dWholeCpuUs, f.dPartCpuUs, f.dExtraCpuUs, f.dExtraCpuQ1, f.dExtraCpuQ3, szPart, f.dCpuStepUs,
              f.dCpuStepPerCallUs);
}

}  // namespace zimo::test
