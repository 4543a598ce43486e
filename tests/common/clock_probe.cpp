// Reads the clock's reading of the boot for a few seconds, as CSPReadClock
// gives it and as the clock less the tick count gives it, and prints how far
// each spread: test_clock_reading.sh holds Wine's server still meanwhile.
#include <zimo/CSPUtil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const ULONGLONG ullSeconds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
  std::printf("ready\n");
  std::fflush(stdout);
  ULONGLONG ullCounterLow = ~0ull, ullCounterHigh = 0, ullTicksLow = ~0ull, ullTicksHigh = 0;
  LARGE_INTEGER qpcFrequency{}, qpcStart{}, qpcNow{};
  QueryPerformanceFrequency(&qpcFrequency);
  QueryPerformanceCounter(&qpcStart);
  do {
    const SCSPClockReading reading = CSPReadClock();
    const ULONGLONG ullByTicks = reading.ullClock - GetTickCount64() * 10000;
    ullCounterLow = std::min(ullCounterLow, reading.ullBoot);
    ullCounterHigh = std::max(ullCounterHigh, reading.ullBoot);
    ullTicksLow = std::min(ullTicksLow, ullByTicks);
    ullTicksHigh = std::max(ullTicksHigh, ullByTicks);
    Sleep(1);
    QueryPerformanceCounter(&qpcNow);
  } while (static_cast<ULONGLONG>(qpcNow.QuadPart - qpcStart.QuadPart) <
           ullSeconds * static_cast<ULONGLONG>(qpcFrequency.QuadPart));
  std::printf("boot-by-counter-spread-ms %llu\nboot-by-ticks-spread-ms %llu\n",
              (ullCounterHigh - ullCounterLow) / 10000, (ullTicksHigh - ullTicksLow) / 10000);
  return 0;
}
