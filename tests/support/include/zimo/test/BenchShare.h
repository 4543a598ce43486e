// A share that can be believed: the time one path (the whole: a library
// call) spends beyond another that does part of its work (the part: the same
// token commands sent directly), both run alternately in one process.
//
// Rates from separate benchmark runs drift with whatever else the machine
// does, so their difference swings by more than the share itself. Here each
// round times a block of calls of one path, then a block of the other (the
// order flips every round so that a steady drift cancels), and each round
// yields one share; the median of the rounds is the figure, the quartiles
// and extremes its spread.
//
//   SShareFigures fig;
//   if (MeasureShare(fig, [&] { return FlatSign(); }, [&] { return CommandSign(); })) PrintShare("SM2", fig);
//
// Benchmarks take --share_rounds=N and --share_calls=N (ParseShareFlags,
// before benchmark::Initialize).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zimo::test {

struct SShareOptions {
  int nRounds = 20;   // alternations
  int nCalls = 300;   // calls of each path per round
};

struct SShareFigures {
  int nRounds = 0;
  int nCalls = 0;
  // Median time per call of each path over the rounds, in microseconds.
  double dWholeUs = 0;
  double dPartUs = 0;
  // The whole's time beyond the part, in per cent of the whole, per round:
  // median, quartiles and extremes.
  double dMedian = 0;
  double dQ1 = 0;
  double dQ3 = 0;
  double dMin = 0;
  double dMax = 0;
};

// Removes --share_rounds=N and --share_calls=N from the arguments.
inline SShareOptions ParseShareFlags(int* pArgc, char** argv) {
  SShareOptions options;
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

// Seconds for nCalls of fn; negative when a call failed.
template <typename Fn>
double TimeBlock(Fn& fn, int nCalls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < nCalls; ++i) {
    if (!fn()) return -1.0;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace detail

// Runs one warm-up block of each path, then the rounds. fnWhole and fnPart
// return false on failure, which ends the measurement (returns false).
template <typename FnWhole, typename FnPart>
bool MeasureShare(SShareFigures& figures, FnWhole fnWhole, FnPart fnPart, const SShareOptions& options = {}) {
  const int nWarm = std::max(1, options.nCalls / 10);
  if (detail::TimeBlock(fnWhole, nWarm) < 0 || detail::TimeBlock(fnPart, nWarm) < 0) return false;
  std::vector<double> shares;
  std::vector<double> wholes;
  std::vector<double> parts;
  for (int iRound = 0; iRound < options.nRounds; ++iRound) {
    double dWhole = 0;
    double dPart = 0;
    if (iRound % 2 == 0) {
      dWhole = detail::TimeBlock(fnWhole, options.nCalls);
      dPart = detail::TimeBlock(fnPart, options.nCalls);
    } else {
      dPart = detail::TimeBlock(fnPart, options.nCalls);
      dWhole = detail::TimeBlock(fnWhole, options.nCalls);
    }
    if (dWhole <= 0 || dPart <= 0) return false;
    shares.push_back(100.0 * (dWhole - dPart) / dWhole);
    wholes.push_back(1e6 * dWhole / options.nCalls);
    parts.push_back(1e6 * dPart / options.nCalls);
  }
  std::sort(shares.begin(), shares.end());
  std::sort(wholes.begin(), wholes.end());
  std::sort(parts.begin(), parts.end());
  figures.nRounds = options.nRounds;
  figures.nCalls = options.nCalls;
  figures.dWholeUs = detail::Quantile(wholes, 0.5);
  figures.dPartUs = detail::Quantile(parts, 0.5);
  figures.dMedian = detail::Quantile(shares, 0.5);
  figures.dQ1 = detail::Quantile(shares, 0.25);
  figures.dQ3 = detail::Quantile(shares, 0.75);
  figures.dMin = shares.front();
  figures.dMax = shares.back();
  return true;
}

// One line: per-call times, the median share, its quartiles and extremes.
inline void PrintShare(const char* pszWhat, const SShareFigures& f) {
  std::printf("  %-38s %7.0f us vs %7.0f us: share %5.1f %% (quartiles %5.1f .. %5.1f, min %5.1f, max %5.1f;"
              " %d rounds of %d)\n",
              pszWhat, f.dWholeUs, f.dPartUs, f.dMedian, f.dQ1, f.dQ3, f.dMin, f.dMax, f.nRounds, f.nCalls);
}

}  // namespace zimo::test
