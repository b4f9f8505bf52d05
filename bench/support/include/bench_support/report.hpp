// Benchmarks that set our code beside a command-line tool: the console reporter remembers each
// benchmark's adjusted time per iteration so that main() can print the ratios after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <test_support/support.hpp>

namespace bench_support {

class TimesReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of the first benchmark whose name starts with `a` over that of `b` (names carry their
  // arguments and iteration counts after the function name); 0 when either did not run.
  [[nodiscard]] double ratio(const std::string& a, const std::string& b) const {
    // With repetitions, the medians.
    if (times_.contains(a + "_median") && times_.contains(b + "_median")) return ratio(a + "_median", b + "_median");
    auto ia = times_.lower_bound(a), ib = times_.lower_bound(b);
    if (ia == times_.end() || ib == times_.end() || ia->first.rfind(a, 0) != 0 || ib->first.rfind(b, 0) != 0) return 0.0;
    return ib->second > 0 ? ia->second / ib->second : 0.0;
  }

private:
  std::map<std::string, double> times_;
};

// Runs a shell command line to its end; a failing command ends the benchmark, whose figures would lie.
inline void run_or_abort(const std::string& command) {
  if (test_support::run_shell(command).status != 0) std::abort();
}

}  // namespace bench_support
