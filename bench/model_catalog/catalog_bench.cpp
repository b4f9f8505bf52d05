// A refetch of the catalogue with each of the five lists delayed 200 ms on the fake cloud, beside the
// same five calls made one after another; the cached catalogue (in-process and as `tavrin invoke`)
// beside `jq . store.bin` on the same stored value.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "support/cloud_test_support.hpp"
#include "tavrin/asr/cloud_commands.hpp"
#include "tavrin/image/commands.hpp"
#include "tavrin/llm/cloud_client.hpp"
#include "tavrin/model_catalog/commands.hpp"
#include "tavrin/tts/cloud_commands.hpp"
#include "tavrin/video/commands.hpp"
#include "test_support/support.hpp"

namespace {

using namespace tavrin_app_lib;
using test_support::run_shell;
using test_support::shell_quote;

// Elapsed seconds on the steady clock, so a change to the system's wall time cannot distort a
// measurement.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string scenario_text(const std::string& name) { return test_support::read_file(std::string(TAVRIN_FAKE_CLOUD_SCENARIOS) + "/" + name); }

// Times the catalogue fetch inside the benchmark loop, then makes the five list calls once, in
// turn, after it, against the same cloud and the same delays. The reported ratio therefore
// compares one fetch with one sequential pass.
void BM_RefetchBesideFiveCallsInTurn(benchmark::State& state) {
  cloud_test::CloudFixture f;
  f.sign_in();
  std::string text = scenario_text("model-lists.json");
  // Each list's 20 ms becomes 200 ms; the search goes on after the text put in, which itself holds
  // the text searched for.
  const std::string from = "\"delayMs\": 20,", to = "\"delayMs\": 200,";
  int delayed = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++delayed;
  }
  // The delays are changed by plain text replacement, so a different spacing or value in the
  // scenario would leave a list at its old speed without any other sign. The count catches that.
  if (delayed != 5) state.SkipWithError("the scenario no longer delays five lists by 20 ms");
  if (!f.cloud->load_json(text) || !f.cloud->load_json(scenario_text("catalog-version-unimplemented.json")))
    state.SkipWithError("scenario");
  double together = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    auto c = model_catalog::commands::get_model_catalog(*f.app);  // no version: every call fetches
    // Assigned, not summed: after the loop this holds the time of the last iteration.
    together = seconds_since(t);
    if (!c) state.SkipWithError(c.error().display().c_str());
  }
  // Five delays of 200 ms in turn take at least 1 s, while five that overlap fully can end soon
  // after 200 ms, a ratio near 0.2.
  auto t = std::chrono::steady_clock::now();
  bool ok = image::commands::image_list_models(*f.app).has_value();
  // The call stands left of && so that it runs even after an earlier failure; the other way round,
  // a skipped call would shorten the sequential time.
  ok = video::commands::video_list_models(*f.app).has_value() && ok;
  ok = tts::cloud_commands::tts_list_models(*f.app).has_value() && ok;
  ok = asr::cloud_commands::list_models(*f.app).has_value() && ok;
  // This call's result is tested for being empty, so a list with no endpoints counts as a failure.
  ok = !llm::cloud_client::list_cloud_endpoints(*f.app).empty() && ok;
  const double in_turn = seconds_since(t);
  if (!ok) state.SkipWithError("a list failed");
  state.counters["together_ms"] = together * 1000;
  state.counters["in_turn_ms"] = in_turn * 1000;
  state.counters["together_over_in_turn"] = together / in_turn;
}
BENCHMARK(BM_RefetchBesideFiveCallsInTurn)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CachedBesideJq(benchmark::State& state) {
  cloud_test::CloudFixture f;
  if (!f.cloud->load_json(scenario_text("model-lists.json")) || !f.cloud->load_json(scenario_text("model-lists-large.json")))
    state.SkipWithError("scenario");
  // Filled before the loop, so the first fetch stays out of the cached timing; the same value is
  // later written out for the two programs.
  auto first = model_catalog::commands::get_model_catalog(*f.app);  // stored under version "large-1"
  if (!first) state.SkipWithError(first.error().display().c_str());
  double cached = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    auto c = model_catalog::commands::get_model_catalog(*f.app);
    cached += seconds_since(t);
    benchmark::DoNotOptimize(c);
  }
  // From here on this is the mean seconds per call, no longer the sum.
  cached /= static_cast<double>(state.iterations());

  // The same stored value as a process's store.bin: `tavrin invoke` and `jq .` on it.
  test_support::TempDir home("catalog-bench");
  const auto data = home.path() / ".local/share/app.tavrin.desktop";
  test_support::write_file(data / "store.bin",
                           "{\"ai:model-catalog\":" + common::to_json_string(*first) + "}");
  // The fixture's server has to stay up through the rounds below, since the program is pointed at
  // its address.
  const std::string invoke = test_support::isolated_env(home.path()) + "GRPC_SERVER_URL=" + shell_quote(f.cloud->url()) + " " +
                             shell_quote(TAVRIN_BIN) + " invoke get_model_catalog >/dev/null";
  const std::string jq = "jq . " + shell_quote((data / "store.bin").string()) + " >/dev/null";
  double ours = 0, theirs = 0;
  const int rounds = 5;
  // The two commands alternate, so a drift in machine load falls on both. Each time includes
  // starting the shell and the program.
  for (int i = 0; i < rounds; ++i) {
    auto t = std::chrono::steady_clock::now();
    if (run_shell(invoke).status != 0) state.SkipWithError("tavrin invoke failed");
    ours += seconds_since(t);
    t = std::chrono::steady_clock::now();
    if (run_shell(jq).status != 0) state.SkipWithError("jq failed (is it installed?)");
    theirs += seconds_since(t);
  }
  state.counters["cached_in_process_ms"] = cached * 1000;
  state.counters["invoke_ms"] = ours * 1000 / rounds;
  state.counters["jq_ms"] = theirs * 1000 / rounds;
  // A mean is set against a total of five runs, hence the factor: 0.001 s cached and 0.05 s for
  // all jq runs give 0.001 * 5 / 0.05 = 0.1.
  state.counters["in_process_over_jq"] = cached * rounds / theirs;
  state.counters["invoke_over_jq"] = ours / theirs;
  state.counters["stored_bytes"] = static_cast<double>(common::to_json_string(*first).size());
}
BENCHMARK(BM_CachedBesideJq)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
