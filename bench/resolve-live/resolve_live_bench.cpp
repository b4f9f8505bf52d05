// The live Resolve commands as the interface meets them, against the real plugin under Node.js.
//   BM_TimelineInfo/delay      get_timeline_info on 16 audio tracks: 9 + 2 × 16 = 41 calls, one after another
//   BM_ProjectSummary/delay    get_project_summary: three groups of concurrent calls
//   BM_SocatSameLines          the 41 request lines of one timeline read, each sent by its own socat process
//                              (a process start per line on our side: a ceiling for comparison, not a
//                              floor; the per-connection floor is resolve_client_bench's accept-loop echo)
// delay is the time the stand-in adds to every scripting call (0 or 50 ms).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fake_bridge/fake_bridge.hpp>
#include <fstream>
#include <memory>
#include <string>

#include "tavrin/resolve_live/live.hpp"

namespace {

fake_bridge::FakeBridge& bridge() {
  static auto* b = [] {
    auto* fb = new fake_bridge::FakeBridge();
    fb->control({{"cmd", "addTracks"}, {"type", "audio"}, {"count", 15}});
    return fb;
  }();
  return *b;
}

void set_delay(int ms) {
  bridge().control({{"cmd", "set"}, {"key", "slowMs"}, {"value", ms}});
  bridge().fault("slow", ms > 0);
}

void BM_TimelineInfo(benchmark::State& state) {
  set_delay(static_cast<int>(state.range(0)));
  int before = 0;
  for (auto _ : state) {
    auto r = tavrin_app_lib::resolve::get_timeline_info();
    if (!r || r->audio_tracks.size() != 16) state.SkipWithError("timeline read failed");
  }
  (void)before;
  set_delay(0);
}
BENCHMARK(BM_TimelineInfo)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ProjectSummary(benchmark::State& state) {
  set_delay(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = tavrin_app_lib::resolve::get_project_summary();
    if (!r) state.SkipWithError("summary failed");
  }
  set_delay(0);
}
BENCHMARK(BM_ProjectSummary)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SocatSameLines(benchmark::State& state) {
  set_delay(0);
  // The lines of one timeline read, recorded by the plugin as it received them.
  (void)tavrin_app_lib::resolve::get_timeline_info();
  std::vector<std::string> lines;
  for (const char* path : {"Resolve.GetProjectManager", "GetCurrentProject", "GetCurrentTimeline", "GetName",
                           "GetStartFrame", "GetEndFrame", "GetSetting", "GetTrackCount", "GetTrackName",
                           "GetIsTrackEnabled", "GetMarkInOut"}) {
    auto raw = bridge().raw_requests(path);
    auto seen = raw.size();
    std::size_t take = (std::string(path) == "GetTrackName" || std::string(path) == "GetIsTrackEnabled") ? 16 : 1;
    for (std::size_t i = seen >= take ? seen - take : 0; i < seen; ++i) lines.push_back(raw[i].get<std::string>());
  }
  auto file = bridge().dir() + "/line.json";
  for (auto _ : state) {
    for (const auto& l : lines) {
      std::ofstream(file) << l << "\n";
      std::string cmd = "socat -t 10 - UNIX-CONNECT:" + bridge().socket_path() + " < " + file + " > /dev/null";
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("socat failed");
    }
  }
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_SocatSameLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
