// Benchmarks that set our code beside a command-line tool: the console reporter remembers each
// benchmark's adjusted time per iteration so that main() can print the ratios after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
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
    const auto ta = time_of(a), tb = time_of(b);
    return ta && tb && *tb > 0 ? *ta / *tb : 0.0;
  }

private:
  // With repetitions, the median (its name ends "_median", after any "/real_time" or "/manual_time");
  // else the first run.
  [[nodiscard]] std::optional<double> time_of(const std::string& prefix) const {
    std::optional<double> first;
    for (auto it = times_.lower_bound(prefix); it != times_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
      if (it->first.ends_with("_median")) return it->second;
      const bool aggregate = it->first.ends_with("_mean") || it->first.ends_with("_stddev") || it->first.ends_with("_cv");
      if (!first && !aggregate) first = it->second;
    }
    return first;
  }

  std::map<std::string, double> times_;
};

// Runs a shell command line to its end; a failing command ends the benchmark, whose figures would lie.
inline void run_or_abort(const std::string& command) {
  if (test_support::run_shell(command).status != 0) std::abort();
}

// The command line of `program invoke name 'args'` in a home of its own (made under the temporary folder once
// per process, and left there), with standard output dropped: the program as a user runs it, for a case
// beside an in-process call.
inline std::string invoke_command(const std::string& program, const std::string& name, const std::string& args_json) {
  static const std::filesystem::path home = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-bench-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::filesystem::create_directories(std::filesystem::path(tmpl) / "run");
    return std::filesystem::path(tmpl);
  }();
  return test_support::isolated_env(home) + test_support::shell_quote(program) + " invoke " + name + " " +
         test_support::shell_quote(args_json) + " >/dev/null";
}

}  // namespace bench_support
