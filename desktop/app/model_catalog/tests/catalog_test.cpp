// The model catalogue against the fake cloud and the settings store: the plan's table, the first and
// the cached call, the cloud away, versions refused or unavailable, stored values that no longer read.
#include <gtest/gtest.h>

#include <future>

#include "common/json.hpp"
#include "support/cloud_test_support.hpp"
#include "tavrin/model_catalog/commands.hpp"
#include "tavrin/shell/app.hpp"

namespace {

using namespace tavrin_app_lib;
using namespace tavrin_app_lib::model_catalog;
using fake_cloud::Reply;
using types::Refetch;
using types::UseCache;

const std::vector<std::string> kLists = {"DesktopImageService/ListImageModels", "DesktopVideoService/ListVideoModels",
                                         "DesktopTtsService/ListTtsModels", "DesktopAsrService/ListAsrModels",
                                         "DesktopLlmService/ListModels"};

struct Catalog : ::testing::Test {
  cloud_test::CloudFixture f;
  cloud_test::LogRecorder logs;
  std::size_t calls(const std::string& method) { return f.cloud->calls(method).size(); }
  std::string stored() {
    auto v = f.app->settings().get(commands::kStoreKey);
    return v ? common::json::dump(*v) : std::string();
  }
  std::string answer() {
    auto c = commands::get_model_catalog(*f.app);
    return c ? common::to_json_string(*c) : "error: " + c.error().to_json_string();
  }
  // The stored value with one key removed wherever it occurs (a stored copy of an older shape).
  void store_without(const std::string& json, const std::string& key) {
    auto v = *common::json::parse(json);
    std::function<void(common::json::Value&)> strip = [&](common::json::Value& x) {
      if (x.is_object()) {
        auto& m = x.as_object();
        m.erase(std::remove_if(m.begin(), m.end(), [&](const auto& e) { return e.key == key; }), m.end());
        for (auto& e : m) strip(e.value);
      } else if (x.is_array()) {
        for (auto& e : x.as_array()) strip(e);
      }
    };
    strip(v);
    f.app->settings().set(std::string(commands::kStoreKey), std::move(v));
  }
};

TEST(catalog_plan, FiveRows) {
  using P = types::CatalogPlan;
  const std::tuple<std::optional<std::string>, std::optional<std::string>, P> rows[] = {
      {"v1", std::nullopt, UseCache{}},
      {std::nullopt, std::nullopt, Refetch{std::nullopt}},
      {"v1", "v1", UseCache{}},
      {"v1", "V1", Refetch{"V1"}},
      {std::nullopt, "v2", Refetch{"v2"}},
      {"", "", UseCache{}},
  };
  for (const auto& [cached, server, plan] : rows) EXPECT_EQ(types::plan_catalog(cached, server), plan);
}

TEST_F(Catalog, FirstCallFetchesAllFiveAndStoresThenOnlyTheVersionIsAsked) {
  f.sign_in();
  f.load_scenario("model-lists.json");
  const std::string first = answer();
  ASSERT_FALSE(first.starts_with("error")) << first;
  for (const auto& m : kLists) EXPECT_EQ(calls(m), 1u) << m;
  EXPECT_EQ(calls("DesktopModelCatalogService/GetModelCatalogVersion"), 1u);
  EXPECT_EQ(stored(), first);
  auto v = *common::json::parse(first);
  EXPECT_EQ(v.string_or("version"), "v1");
  EXPECT_EQ(v.find("llmCloud")->as_array().size(), 1u);
  EXPECT_EQ(v.find("asr")->string_or("defaultModel"), "qwenAudioAsr");

  EXPECT_EQ(answer(), first);
  for (const auto& m : kLists) EXPECT_EQ(calls(m), 1u) << m;
  EXPECT_EQ(calls("DesktopModelCatalogService/GetModelCatalogVersion"), 2u);

  // The cloud away: the stored catalogue, however old, and no error.
  f.cloud.reset();
  cloud_test::point_cloud_at("http://127.0.0.1:" + std::to_string(cloud_test::unused_port()));
  EXPECT_EQ(answer(), first);
}

TEST_F(Catalog, NothingStoredAndTheCloudAwayIsTheImageListsError) {
  f.cloud.reset();
  cloud_test::point_cloud_at("http://127.0.0.1:" + std::to_string(cloud_test::unused_port()));
  auto a = answer();
  EXPECT_TRUE(a.starts_with(R"(error: {"kind":"network","message":"Failed to create gRPC client: )")) << a;
  EXPECT_EQ(logs.count_containing("[catalog] 整体重拉失败: 网络错误: Failed to create gRPC client: "), 1u);
  EXPECT_EQ(stored(), "");
}

TEST_F(Catalog, VersionsRefusedOrUnavailableFetchEveryTimeAndStoreNothing) {
  f.load_scenario("model-lists.json");
  for (const char* scenario : {"catalog-version-unimplemented.json", "catalog-version-unavailable.json"}) {
    f.load_scenario(scenario);
    auto a = *common::json::parse(answer());
    EXPECT_EQ(a.string_or("version"), "") << scenario;
    // Signed out: no cloud language model.
    EXPECT_TRUE(a.find("llmCloud")->as_array().empty());
    EXPECT_EQ(stored(), "") << scenario;
  }
  EXPECT_EQ(calls("DesktopImageService/ListImageModels"), 2u);
  EXPECT_EQ(calls("DesktopLlmService/ListModels"), 0u);
  EXPECT_EQ(logs.count_containing("[catalog] GetModelCatalogVersion Unimplemented"), 1u);
  EXPECT_EQ(logs.count_containing("[catalog] GetModelCatalogVersion failed: catalog service down"), 1u);

  // The empty string is a version: stored, and used while the cloud names it again.
  f.load_scenario("catalog-version-empty.json");
  const std::string empty = answer();
  EXPECT_EQ(stored(), empty);
  EXPECT_EQ(answer(), empty);
  EXPECT_EQ(calls("DesktopImageService/ListImageModels"), 3u);
}

TEST_F(Catalog, ANewVersionWhileAListFailsKeepsTheOldCatalogue) {
  f.load_scenario("model-lists.json");
  const std::string v1 = answer();
  f.script("DesktopModelCatalogService/GetModelCatalogVersion", {Reply::message(R"({"version":"v2"})")});
  f.script("DesktopVideoService/ListVideoModels", {Reply::raw(fake_cloud::malformed::invalid_utf8_string(2))});
  EXPECT_EQ(answer(), v1);
  EXPECT_EQ(stored(), v1);
  EXPECT_EQ(logs.count_containing("[catalog] 整体重拉失败: 网络错误: "), 1u);
  // Every list was asked although one failed.
  EXPECT_EQ(calls("DesktopAsrService/ListAsrModels"), 2u);
}

TEST_F(Catalog, StoredValuesThatNoLongerReadAreRefetchedAndOverwritten) {
  f.load_scenario("model-lists.json");
  const std::string good = answer();
  std::size_t fetches = 1;
  for (const char* key : {"maxCount", "groupDisplayName", "billingDescription", "llmCloud"}) {
    store_without(good, key);
    EXPECT_EQ(answer(), good) << key;
    EXPECT_EQ(calls("DesktopImageService/ListImageModels"), ++fetches) << key;
    EXPECT_EQ(stored(), good) << key;
  }
  // A model without its five defaulted members still reads: the stored copy serves.
  for (const char* key : {"supportsMultiShot", "multiShotAppliesWhen", "minBillableNumeratorWhenRefVideo",
                          "minBillableDenominatorWhenRefVideo", "inputVideoBilling"})
    store_without(good, key);
  EXPECT_FALSE(answer().starts_with("error"));
  EXPECT_EQ(calls("DesktopImageService/ListImageModels"), fetches);
  // Not JSON of a catalogue at all.
  f.app->settings().set(std::string(commands::kStoreKey), common::json::Value("garbage"));
  EXPECT_EQ(answer(), good);
}

TEST_F(Catalog, ACallOnAFullBlockingPoolStillGetsItsLists) {
  // The command runs on the blocking pool; here that pool has one thread, the caller's.
  f.load_scenario("model-lists.json");
  tavrin_app_lib::shell::Paths p = f.app->paths();
  p.app_data = f.dir / "small" / "data";
  auto small = std::make_unique<tavrin_app_lib::shell::App>(tavrin_app_lib::shell::App::Options{p, f.clock, 1, 1, 1});
  auto done = std::make_shared<std::promise<bool>>();
  auto answered = done->get_future();
  small->spawn_blocking([&app = *small, done] { done->set_value(commands::get_model_catalog(app).has_value()); });
  if (answered.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    (void)small.release();  // its only thread never comes back
    FAIL() << "the catalogue waited on lists queued behind itself";
  }
  EXPECT_TRUE(answered.get());
}

}  // namespace
