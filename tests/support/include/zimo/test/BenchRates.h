// A console reporter that also keeps each benchmark's rate (iterations per
// second of real time), for the comparisons a benchmark prints at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zimo::test {

class CRateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred && run.real_accumulated_time > 0) {
        m_rates[run.benchmark_name()] = static_cast<double>(run.iterations) / run.real_accumulated_time;
      }
    }
  }
  std::map<std::string, double> m_rates;
};

}  // namespace zimo::test
