// The CPU clocks the benchmarks read: the calling thread's and the whole
// process's, and the smallest step each takes (under Wine they step by
// 10 ms, so a figure below the step is noise).
#pragma once

#include <chrono>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace zimo::test {

namespace detail {

#ifdef _WIN32
inline double FileTimesSeconds(const FILETIME& ftKernel, const FILETIME& ftUser) {
  const auto ticks = [](const FILETIME& ft) {
    return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  };
  return static_cast<double>(ticks(ftKernel) + ticks(ftUser)) * 1e-7;
}
#endif

// The smallest step of a CPU clock, found by spinning until it moves (twice,
// the first step being partial); bounded at about 100 ms.
template <typename FnClock>
double ClockStepSeconds(FnClock fnClock) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  double dStep = 0;
  double dLast = fnClock();
  for (int nSteps = 0; nSteps < 3 && std::chrono::steady_clock::now() < deadline;) {
    const double dNow = fnClock();
    if (dNow != dLast) {
      if (nSteps > 0 && (dStep == 0 || dNow - dLast < dStep)) dStep = dNow - dLast;
      dLast = dNow;
      ++nSteps;
    }
  }
  return dStep;
}

}  // namespace detail

// CPU time of the calling thread, in seconds.
inline double ThreadCpuSeconds() {
#ifdef _WIN32
  FILETIME ftCreation, ftExit, ftKernel, ftUser;
  if (!GetThreadTimes(GetCurrentThread(), &ftCreation, &ftExit, &ftKernel, &ftUser)) return 0;
  return detail::FileTimesSeconds(ftKernel, ftUser);
#else
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
#endif
}

// CPU time of the whole process, in seconds.
inline double ProcessCpuSeconds() {
#ifdef _WIN32
  FILETIME ftCreation, ftExit, ftKernel, ftUser;
  if (!GetProcessTimes(GetCurrentProcess(), &ftCreation, &ftExit, &ftKernel, &ftUser)) return 0;
  return detail::FileTimesSeconds(ftKernel, ftUser);
#else
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
#endif
}

inline double ThreadCpuStepSeconds() { return detail::ClockStepSeconds(&ThreadCpuSeconds); }
inline double ProcessCpuStepSeconds() { return detail::ClockStepSeconds(&ProcessCpuSeconds); }

}  // namespace zimo::test
