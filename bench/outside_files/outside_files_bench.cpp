// The readers of files that come from outside, on files of about 50 MB shaped the way a hostile
// file would be, and the workflow import at the sizes where a node's keys used to cost minutes.
// Every file is generated here; each benchmark checks that its reader accepted the file.
//   workflow import: one node whose data holds N keys (every 1000th key given twice)
//   drama script:    scenes each named anew with a cast line; and one cast line of N names
//   subtitle import: a Bailian result of many sentences with their words
//   pack manifest:   a manifest of many contents with their files; a pack's list of paths
//   clip XML:        a Sony clip document of many groups of items
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "media_metadata/maker_formats/sony_nrt.hpp"
#include "media_metadata/metadata.hpp"
#include "tavrin/ai_workflow/commands.hpp"
#include "tavrin/ai_workflow/import_export.hpp"
#include "tavrin/asr/subtitle_doc.hpp"
#include "tavrin/creator/zip_contents.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/drama/store.hpp"
#include "tavrin/install/install.hpp"
#include "tavrin/shell/app.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;
using namespace tavrin_app_lib;

namespace {

constexpr std::size_t kFileBytes = 50u << 20;

fs::path make_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// ---- workflow import

// A workflow package (the plain form) with one node whose data holds `keys` keys, every 1000th one
// given again later with another value.
std::string workflow_package(std::size_t keys) {
  std::string data = R"({"label":"wide")";
  data.reserve(keys * 20);
  for (std::size_t i = 0; i < keys; ++i) data += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  for (std::size_t i = 0; i < keys; i += 1000) data += ",\"k" + std::to_string(i) + "\":\"again\"";
  data += "}";
  return R"({"schemaVersion":2,"appVersion":"0.7.2","exportedAt":1,"project":{"name":"Wide","description":"",)"
         R"("coverColor":"#1","viewportX":0,"viewportY":0,"viewportZoom":1},"nodes":[{"id":"w","nodeType":"text",)"
         R"("positionX":0,"positionY":0,"data":)" +
         data + R"(}],"edges":[],"assets":[]})";
}

struct WorkflowWorld {
  fs::path home = make_dir("tavrin-bench-outside");
  std::unique_ptr<shell::App> app;
  WorkflowWorld() {
    (void)test_support::isolated_env(home);
    for (auto v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    shell::App::Options o;
    o.paths = *shell::Paths::from_environment();  // HOME is set just above
    fs::create_directories(o.paths.app_data);
    auto pool = sql::run_migrations(o.paths.app_data / "data.db");
    if (!pool) std::abort();
    app = std::make_unique<shell::App>(std::move(o));
    app->manage(std::make_shared<sql::Pool>(std::move(*pool)));
  }
  ~WorkflowWorld() {
    app.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

WorkflowWorld& workflow_world() {
  static WorkflowWorld w;
  return w;
}

void BM_WorkflowImport(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  const fs::path file = workflow_world().home / ("wide-" + std::to_string(keys) + ".json");
  const std::string text = workflow_package(keys);
  test_support::write_file(file, text);
  for (auto _ : state) {
    auto r = ai_workflow::import_export::import_project(*workflow_world().app, file.string());
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
  state.counters["file_MB"] = static_cast<double>(text.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// 100,000 and 200,000 keys, and about 50 MB (2.6 million keys).
BENCHMARK(BM_WorkflowImport)->Arg(100000)->Arg(200000)->Arg(2600000)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- drama script

// Scenes, each with a place of its own (a new asset per scene) and a cast line from a pool of 500
// names, with a paragraph of text, up to about `bytes`.
std::string scenes_script(std::size_t bytes) {
  std::string s = "第1集\n";
  s.reserve(bytes + 1024);
  for (std::size_t k = 1; s.size() < bytes; ++k) {
    s += "第" + std::to_string(k) + "场 地点" + std::to_string(k) + "\n人物：";
    for (std::size_t j = 0; j < 6; ++j) s += (j ? "、角色" : "角色") + std::to_string((k * 7 + j * 13) % 500);
    s += "\n";
    for (int line = 0; line < 6; ++line) s += "他们在雨夜的街头相遇，谁也没有先开口，远处传来汽笛声。\n";
    s += "\n";
  }
  return s;
}

// One scene whose cast line names `names` different people.
std::string cast_line_script(std::size_t names) {
  std::string s = "第1集\n第1场 大厅\n人物：";
  for (std::size_t i = 0; i < names; ++i) s += (i ? "、人" : "人") + std::to_string(i);
  return s + "\n台词。\n";
}

void drama_parse(benchmark::State& state, const std::string& script) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = make_dir("tavrin-bench-drama");
    auto pool = sql::run_migrations(dir / "data.db");
    if (!pool) std::abort();
    drama::Store store{std::move(*pool)};
    auto project = drama::create_project(store, drama::types::DramaProjectDraft{"bench", script, "9:16", std::nullopt, std::nullopt, "drama"});
    if (!project) std::abort();
    state.ResumeTiming();
    auto report = drama::parse_script(store, project->id);
    state.PauseTiming();
    if (!report || report->beat_count == 0) {
      state.SkipWithError("parse_script failed");
    } else {
      state.counters["beats"] = report->beat_count;
      // Time per beat: equal at every size when the import is linear.
      state.counters["per_beat"] = benchmark::Counter(report->beat_count, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
      state.counters["assets"] = report->assets_created;
    }
    store.pool.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(script.size()) / (1 << 20);
}

void BM_DramaScenes(benchmark::State& state) {
  drama_parse(state, scenes_script(static_cast<std::size_t>(state.range(0)) << 20));
}
BENCHMARK(BM_DramaScenes)->Arg(2)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DramaCastLine(benchmark::State& state) { drama_parse(state, cast_line_script(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_DramaCastLine)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- subtitle import

std::string bailian_result(std::size_t bytes) {
  std::string s = R"({"properties":{"original_duration_in_milliseconds":1},"transcripts":[{"sentences":[)";
  s.reserve(bytes + 1024);
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    const std::string t = std::to_string(i * 1000);
    s += (i ? "," : "") + std::string(R"({"begin_time":)") + t + R"(,"end_time":)" + t + R"(,"speaker_id":)" +
         std::to_string(i % 4) + R"(,"text":"这是一句相当长的字幕文本。","words":[)";
    for (int w = 0; w < 6; ++w)
      s += (w ? "," : "") + std::string(R"({"begin_time":)") + t + R"(,"end_time":)" + t + R"(,"text":"词","punctuation":"，"})";
    s += "]}";
  }
  return s + "]}]}";
}

void BM_SubtitleBailian(benchmark::State& state) {
  const std::string text = bailian_result(kFileBytes);
  for (auto _ : state) {
    auto doc = asr::subtitle_doc::SubtitleDocument::from_bailian_json(text);
    if (!doc) return state.SkipWithError(doc.error().c_str());
    benchmark::DoNotOptimize(doc->segments.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SubtitleBailian)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- content packs

std::string pack_manifest(std::size_t bytes) {
  std::string s = R"({"id":"pack","contents":[)";
  s.reserve(bytes + 1024);
  for (std::size_t c = 0; s.size() < bytes; ++c) {
    s += (c ? "," : "") + std::string(R"({"type":"lut","files":[)");
    for (int f = 0; f < 1000; ++f) s += (f ? ",\"" : "\"") + std::to_string(c) + "/LUT " + std::to_string(f) + ".cube\"";
    s += "]}";
  }
  return s + "]}";
}

void BM_PackManifest(benchmark::State& state) {
  const std::string text = pack_manifest(kFileBytes);
  for (auto _ : state) {
    auto m = install::parse_manifest(text);
    if (!m) return state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m->contents.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PackManifest)->Unit(benchmark::kMillisecond)->Iterations(2);

// The entry names of a pack of templates, macros, scripts and LUTs: 50 MB of paths.
void BM_PackPaths(benchmark::State& state) {
  std::vector<std::string> paths;
  std::size_t bytes = 0;
  static constexpr const char* kKinds[] = {"Templates/Edit/Titles/", "Macros/", "Scripts/Utility/", "Looks/", "Fuses/"};
  for (std::size_t i = 0; bytes < kFileBytes; ++i) {
    paths.push_back(std::string(kKinds[i % 5]) + "folder " + std::to_string(i / 100) + "/item " + std::to_string(i) +
                    (i % 5 == 3 ? ".cube" : ".setting"));
    bytes += paths.back().size();
  }
  for (auto _ : state) {
    auto types = creator::detect_resource_types_from_paths(paths);
    if (types.empty()) return state.SkipWithError("no type found");
    benchmark::DoNotOptimize(types.size());
  }
  state.counters["paths"] = static_cast<double>(paths.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PackPaths)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- clip XML

std::string clip_xml(std::size_t bytes) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<NonRealTimeMeta xmlns=\"urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00\">\n"
      "\t<Duration value=\"250\"/>\n\t<Device manufacturer=\"Sony\" modelName=\"ILME-FX6V\" serialNo=\"5012345\"/>\n"
      "\t<AcquisitionRecord>\n";
  s.reserve(bytes + 1024);
  const std::string tail = "\t</AcquisitionRecord>\n</NonRealTimeMeta>\n";
  for (std::size_t g = 0; s.size() + tail.size() < bytes; ++g) {
    s += "\t\t<Group name=\"CameraUnitMetadataSet\">\n";
    for (int i = 0; i < 8; ++i)
      s += "\t\t\t<Item name=\"Item" + std::to_string(i) + "\" value=\"value &amp; " + std::to_string(g * 8 + i) + "\"/>\n";
    s += "\t\t</Group>\n";
  }
  return s + tail;
}

void BM_ClipXml(benchmark::State& state) {
  const std::string text = clip_xml(kFileBytes);
  for (auto _ : state) {
    auto d = media_metadata::maker_formats::sony::parse_nrt_xml(text);
    if (!d) return state.SkipWithError(d.error().display().c_str());
    media_metadata::metadata::Metadata m;
    if (!media_metadata::maker_formats::sony::nrt_to_metadata(*d, m)) return state.SkipWithError("mapping failed");
    benchmark::DoNotOptimize(m.device);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClipXml)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
