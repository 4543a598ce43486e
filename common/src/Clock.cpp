#include <zimo/CSPUtil.h>

namespace {
ULONGLONG CounterNow() {
  LARGE_INTEGER qpc{};
  QueryPerformanceCounter(&qpc);
  return static_cast<ULONGLONG>(qpc.QuadPart);
}
}  // namespace

SCSPClockReading CSPReadClock() noexcept {
  LARGE_INTEGER qpcFrequency{};
  QueryPerformanceFrequency(&qpcFrequency);
  const auto ullFrequency = static_cast<ULONGLONG>(qpcFrequency.QuadPart > 0 ? qpcFrequency.QuadPart : 1);
  // The clock is read between two readings of the counter. A thread
  // pre-empted between them would put the boot late by as long, and a
  // later reading would take the clock as set back: read again, a few
  // times, until the two lie within a millisecond.
  ULONGLONG ullBefore = 0, ullAfter = 0;
  FILETIME now{};
  for (int nTry = 0; nTry < 4; ++nTry) {
    ullBefore = CounterNow();
    GetSystemTimeAsFileTime(&now);
    ullAfter = CounterNow();
    if (ullAfter - ullBefore <= ullFrequency / 1000) break;
  }
  const ULONGLONG ullCount = ullBefore + (ullAfter - ullBefore) / 2;
  SCSPClockReading reading;
  reading.ullClock = static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
  // In FILETIME units (100 ns), without overflowing for years of uptime.
  const ULONGLONG ullSinceBoot = ullCount / ullFrequency * 10000000 + ullCount % ullFrequency * 10000000 / ullFrequency;
  reading.ullBoot = reading.ullClock - ullSinceBoot;
  return reading;
}
