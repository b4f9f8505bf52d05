// The model catalogue against the fake cloud and the settings store: the plan's table, the first and
// the cached call, the cloud away, versions refused or unavailable, stored values that no longer read.
#include <gtest/gtest.h>

#include <future>

#include "common/json.hpp"
#include "test_support/support.hpp"
#include "support/cloud_test_support.hpp"
#include "tavrin/model_catalog/commands.hpp"
#include "tavrin/shell/app.hpp"

namespace {

using namespace tavrin_app_lib;
using namespace tavrin_app_lib::model_catalog;
using fake_cloud::Reply;
using types::Refetch;
using types::UseCache;

// The methods behind fetch_full's five lists. The last is called only when signed in, so a test
// that expects a call to each has to sign in first.
const std::vector<std::string> kLists = {"DesktopImageService/ListImageModels", "DesktopVideoService/ListVideoModels",
                                         "DesktopTtsService/ListTtsModels", "DesktopAsrService/ListAsrModels",
                                         "DesktopLlmService/ListModels"};

struct Catalog : ::testing::Test {
  cloud_test::CloudFixture f;
  cloud_test::LogRecorder logs;
  std::size_t calls(const std::string& method) { return f.cloud->calls(method).size(); }
  // The empty text stands for an absent key; no stored value can be mistaken for it, since even
  // the shortest JSON value dumps to at least one character.
  std::string stored() {
    auto v = f.app->settings().get(commands::kStoreKey);
    return v ? common::json::dump(*v) : std::string();
  }
  // Flattens the result to text so that whole catalogues compare as strings. A catalogue's text
  // begins with a brace, so the prefix "error" tells a failure apart.
  std::string answer() {
    auto c = commands::get_model_catalog(*f.app);
    return c ? common::to_json_string(*c) : "error: " + c.error().to_json_string();
  }
  // The stored value with one key removed wherever it occurs (a stored copy of an older shape).
  void store_without(const std::string& json, const std::string& key) {
    // Starts from the text passed in, not from what is stored, so removals from earlier calls do
    // not add up. The text has to be valid JSON, as the parse result is dereferenced at once.
    auto v = *common::json::parse(json);
    std::function<void(common::json::Value&)> strip = [&](common::json::Value& x) {
      if (x.is_object()) {
        auto& m = x.as_object();
        // Matching entries go before the descent, so the loop below walks only what remains and
        // nothing is erased while it is being iterated.
        m.erase(std::remove_if(m.begin(), m.end(), [&](const auto& e) { return e.key == key; }), m.end());
        for (auto& e : m) strip(e.value);
      } else if (x.is_array()) {
        for (auto& e : x.as_array()) strip(e);
      }
    };
    strip(v);
    ASSERT_TRUE(f.app->settings().set(std::string(commands::kStoreKey), std::move(v)));
  }
};

TEST(catalog_plan, FiveRows) {
  using P = types::CatalogPlan;
  // Two absent versions and two empty ones are different rows: with neither side known there is
  // nothing to serve and a fetch follows, while "" on both sides is a match.
  const std::tuple<std::optional<std::string>, std::optional<std::string>, P> rows[] = {
      {"v1", std::nullopt, UseCache{}},
      {std::nullopt, std::nullopt, Refetch{std::nullopt}},
      {"v1", "v1", UseCache{}},
      {"v1", "V1", Refetch{"V1"}},
      {std::nullopt, "v2", Refetch{"v2"}},
      {"", "", UseCache{}},
  };
  // Comparing the variants checks the alternative and also the version a Refetch carries, which
  // later decides whether the fetched catalogue is stored.
  for (const auto& [cached, server, plan] : rows) EXPECT_EQ(types::plan_catalog(cached, server), plan);
}

TEST_F(Catalog, FirstCallFetchesAllFiveAndStoresThenOnlyTheVersionIsAsked) {
  // Without signing in, the language model list would not be asked and its count below would stay
  // at 0.
  f.sign_in();
  f.load_scenario("model-lists.json");
  const std::string first = answer();
  ASSERT_FALSE(first.starts_with("error")) << first;
  for (const auto& m : kLists) EXPECT_EQ(calls(m), 1u) << m;
  EXPECT_EQ(calls("DesktopModelCatalogService/GetModelCatalogVersion"), 1u);
  // Equal text shows that the trip through the store keeps key order and number spelling, which
  // the other tests rely on when they compare stored() with an answer.
  EXPECT_EQ(stored(), first);
  auto v = *common::json::parse(first);
  EXPECT_EQ(v.string_or("version"), "v1");
  EXPECT_EQ(v.find("llmCloud")->as_array().size(), 1u);
  EXPECT_EQ(v.find("asr")->string_or("defaultModel"), "qwenAudioAsr");

  // The counts run on from the first call: the lists stay at 1 while the version goes to 2, so
  // this answer came from the store.
  EXPECT_EQ(answer(), first);
  for (const auto& m : kLists) EXPECT_EQ(calls(m), 1u) << m;
  EXPECT_EQ(calls("DesktopModelCatalogService/GetModelCatalogVersion"), 2u);

  // The cloud away: the stored catalogue, however old, and no error.
  f.cloud.reset();
  // Nothing listens on this port, so the version call fails and the plan falls to the stored copy.
  // calls() cannot be used from here on, as it goes through the cloud object just released.
  cloud_test::point_cloud_at("http://127.0.0.1:" + std::to_string(cloud_test::unused_port()));
  EXPECT_EQ(answer(), first);
}

TEST_F(Catalog, NothingStoredAndTheCloudAwayIsTheImageListsError) {
  f.cloud.reset();
  cloud_test::point_cloud_at("http://127.0.0.1:" + std::to_string(cloud_test::unused_port()));
  // With neither version known the plan is a fetch. It fails, and as there is no older copy to
  // return, the error itself comes out.
  auto a = answer();
  EXPECT_TRUE(a.starts_with(R"(error: {"kind":"network","message":"Failed to create gRPC client: )")) << a;
  EXPECT_EQ(logs.count_containing("[catalog] 整体重拉失败: 网络错误: Failed to create gRPC client: "), 1u);
  EXPECT_EQ(stored(), "");
}

TEST_F(Catalog, VersionsRefusedOrUnavailableFetchEveryTimeAndStoreNothing) {
  // Supplies the lists for the whole test; the scenarios loaded in the loop change the version's
  // reply and leave these in place.
  f.load_scenario("model-lists.json");
  for (const char* scenario : {"catalog-version-unimplemented.json", "catalog-version-unavailable.json"}) {
    f.load_scenario(scenario);
    auto a = *common::json::parse(answer());
    EXPECT_EQ(a.string_or("version"), "") << scenario;
    // Signed out: no cloud language model.
    EXPECT_TRUE(a.find("llmCloud")->as_array().empty());
    // Because nothing was stored, the second round starts as empty as the first and has to fetch
    // again, which gives the two image calls counted below.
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
  // Two fetches from the loop and one from the first call under the empty version; the second such
  // call was served from the store.
  EXPECT_EQ(calls("DesktopImageService/ListImageModels"), 3u);
}

TEST_F(Catalog, ANewVersionWhileAListFailsKeepsTheOldCatalogue) {
  f.load_scenario("model-lists.json");
  const std::string v1 = answer();
  // The stored copy says "v1", so naming "v2" makes the plan a fetch that carries "v2".
  f.script("DesktopModelCatalogService/GetModelCatalogVersion", {Reply::message(R"({"version":"v2"})")});
  // The reply arrives but its text is not valid UTF-8, so it cannot be decoded; that surfaces as a
  // network error, as the log line checked below shows.
  f.script("DesktopVideoService/ListVideoModels", {Reply::raw(fake_cloud::malformed::invalid_utf8_string(2))});
  // One failed list discards those that succeeded, so lists fetched under "v2" never mix with the
  // ones stored under "v1".
  EXPECT_EQ(answer(), v1);
  // With "v1" still stored, the next call sees the versions differ and tries the fetch again.
  EXPECT_EQ(stored(), v1);
  EXPECT_EQ(logs.count_containing("[catalog] 整体重拉失败: 网络错误: "), 1u);
  // Every list was asked although one failed.
  EXPECT_EQ(calls("DesktopAsrService/ListAsrModels"), 2u);
}

TEST_F(Catalog, StoredValuesThatNoLongerReadAreRefetchedAndOverwritten) {
  f.load_scenario("model-lists.json");
  const std::string good = answer();
  // Counts the fetch that produced `good`; each unreadable copy below adds one more.
  std::size_t fetches = 1;
  for (const char* key : {"maxCount", "groupDisplayName", "billingDescription", "llmCloud"}) {
    store_without(good, key);
    // The cloud names the same version throughout, so only the failed read of the stored copy can
    // cause this fetch.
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
  ASSERT_TRUE(f.app->settings().set(std::string(commands::kStoreKey), common::json::Value("garbage")));
  // The key is present and holds valid JSON, so this goes through the failed read and not through
  // the absent key.
  EXPECT_EQ(answer(), good);
}

// A store.bin written before the application starts, one per case: the stored catalogue reads only
// when every record in it reads strictly; one that does not is passed over without a word, fetched
// anew and, as the cloud names a version, written over (the store's other keys kept).
TEST_F(Catalog, StoreBinFilesReadStrictlyAndUnreadableOnesAreReplaced) {
  f.load_scenario("model-lists.json");
  const std::string good = answer();
  ASSERT_FALSE(good.starts_with("error")) << good;
  // Changes the first occurrence only. The check that `from` was found keeps a case from silently
  // testing the unchanged catalogue if the scenario's text is altered.
  auto replaced = [&](std::string from, std::string to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Puts the catalogue's values in an array by position, relying on the object keeping its members
  // in field order. Of the six, a count of 5 drops the last and a count of 7 appends an empty
  // array.
  auto as_array = [&](int count) {
    auto v = *common::json::parse(good);
    common::json::Value a = common::json::Value::array();
    for (const auto& m : v.as_object()) a.push(m.value);
    while (static_cast<int>(a.as_array().size()) > count) a.as_array().pop_back();
    while (static_cast<int>(a.as_array().size()) < count) a.push(common::json::Value::array());
    return common::json::dump(a);
  };
  auto strip = [&](const std::string& key) {
    auto v = *common::json::parse(good);
    std::function<void(common::json::Value&)> walk = [&](common::json::Value& x) {
      if (x.is_object()) {
        x.erase(key);
        for (auto& e : x.as_object()) walk(e.value);
      } else if (x.is_array()) {
        for (auto& e : x.as_array()) walk(e);
      }
    };
    walk(v);
    return common::json::dump(v);
  };
  // Each pass parses the text left by the pass before, so the removals add up and the final text
  // lacks all five members.
  std::string no_defaults = good;
  for (const char* k : {"supportsMultiShot", "multiShotAppliesWhen", "minBillableNumeratorWhenRefVideo",
                        "minBillableDenominatorWhenRefVideo", "inputVideoBilling"}) {
    auto v = *common::json::parse(no_defaults);
    for (auto& model : v.find("video")->find("models")->as_array()) model.erase(k);
    no_defaults = common::json::dump(v);
  }
  struct Case {
    std::string name;
    std::string stored;  // the value under "ai:model-catalog", as text
    // Decides every later expectation: true means the copy is answered and left on disk, false
    // means one fetch and a replaced value.
    bool reads;
  };
  // The number cases sit just past their limits: 2147483648 is one above the largest signed 32-bit
  // value, -2147483649 one below the smallest, and 9223372036854775808 one above the largest
  // signed 64-bit value. In array form a record may stop early where the remaining members can be
  // left out: the slot with three reads, the catalogue with five of six does not.
  const Case cases[] = {
      {"good", good, true},
      {"a media slot without maxCount", replaced(R"("maxCount":10,)", ""), false},
      {"a synthesis model without groupDisplayName", strip("groupDisplayName"), false},
      {"video models without their five defaulted members", no_defaults, true},
      {"a media slot of three members as an array", replaced(R"({"allowedFormats":["png","jpg"],"maxBytes":10737418240,"maxCount":10,)"
                                                               R"("minDurationSeconds":0,"maxDurationSeconds":0,"totalMaxDurationSeconds":0,)"
                                                               R"("minDimensionPx":0,"maxDimensionPx":0,"minAspectRatio":0.5625,)"
                                                               R"("maxAspectRatio":1.7777777777777777,"minPixels":0,"maxPixels":36000000,)"
                                                               R"("minFps":0,"maxFps":0})",
                                                               R"([["png","jpg"],10737418240,10])"),
       true},
      {"the catalogue as an array of six", as_array(6), true},
      {"the catalogue as an array of five", as_array(5), false},
      {"the catalogue as an array of seven", as_array(7), false},
      {"a repeated key", replaced(R"("defaultModel":"seedream-4")", R"("defaultModel":"x","defaultModel":"seedream-4")"), false},
      {"a count as a text", replaced(R"("maxCount":10,)", R"("maxCount":"10",)"), false},
      {"a count with a decimal point", replaced(R"("maxCount":10,)", R"("maxCount":10.0,)"), false},
      {"a count beyond 32 bits", replaced(R"("maxCount":10,)", R"("maxCount":2147483648,)"), false},
      {"a size beyond 64 bits", replaced(R"("maxBytes":10737418240,)", R"("maxBytes":9223372036854775808,)"), false},
      {"a price below 32 bits", replaced(R"("pricePerImageFen":20,)", R"("pricePerImageFen":-2147483649,)"), false},
      {"null for a required text", replaced(R"("defaultModel":"seedream-4")", R"("defaultModel":null)"), false},
      {"a ratio as a text", replaced(R"("minAspectRatio":0.5625,)", R"("minAspectRatio":"0.5625",)"), false},
      {"a parameter kind unknown", replaced(R"("kind":"bool")", R"("kind":"Bool")"), false},
      {"not a catalogue at all", R"("garbage")", false},
      {"arrays nested 500 deep", std::string(500, '[') + std::string(500, ']'), false},
  };
  // The applications made in the loop all call the same fake cloud, so its count runs on across
  // cases and is measured from here.
  const std::size_t lists_before = calls("DesktopImageService/ListImageModels");
  std::size_t refetches = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_app_lib::shell::Paths p = f.app->paths();
    p.app_data = f.dir / ("store-" + std::to_string(n++));
    // The case's text is spliced in raw, so a repeated key or a spelling such as 10.0 reaches the
    // reader exactly as written. "theme" is there to show that rewriting the catalogue keeps its
    // neighbours.
    const std::string file_text = R"({"theme":"dark","ai:model-catalog":)" + c.stored + "}";
    test_support::write_file(p.app_data / "store.bin", file_text);
    {
      tavrin_app_lib::shell::App app(tavrin_app_lib::shell::App::Options{p, f.clock});
      // Has to come before get_model_catalog, which overwrites an unreadable value and would make
      // this read succeed.
      EXPECT_EQ(commands::load_cached(app).has_value(), c.reads);
      auto got = commands::get_model_catalog(app);
      ASSERT_TRUE(got) << got.error().to_json_string();
      if (c.reads) {
        // The answer is always written in full object form, while the stored text may be an array
        // or lack defaulted members; reading and writing it once gives the form to compare with.
        auto expected = common::from_json_string<types::ModelCatalog>(c.stored);
        ASSERT_TRUE(expected) << expected.error();
        EXPECT_EQ(common::to_json_string(*got), common::to_json_string(*expected));
      } else {
        ++refetches;
        EXPECT_EQ(common::to_json_string(*got), good);
      }
      // Forces the settings out to store.bin, which is read back below; without it the file might
      // not yet hold the replaced value.
      ASSERT_TRUE(app.settings().flush());
    }
    auto on_disk = *common::json::parse(test_support::read_file(p.app_data / "store.bin"));
    EXPECT_EQ(on_disk.string_or("theme"), "dark");
    if (c.reads) {
      // A copy that reads is not rewritten in full form: the catalogue stored as an array is still
      // an array on disk. Both sides are parsed and dumped, so only content counts.
      EXPECT_EQ(common::json::dump(*on_disk.find("ai:model-catalog")), common::json::dump(*common::json::parse(c.stored)));
    } else {
      EXPECT_EQ(common::json::dump(*on_disk.find("ai:model-catalog")), good);
    }
    EXPECT_EQ(calls("DesktopImageService/ListImageModels"), lists_before + refetches);
  }
  // Reading a stored copy is silent, whatever it holds.
  EXPECT_EQ(logs.count_containing("[catalog]"), 0u);

  // While the cloud names no version, an unreadable stored copy is fetched past but left as it is.
  f.load_scenario("catalog-version-unimplemented.json");
  tavrin_app_lib::shell::Paths p = f.app->paths();
  p.app_data = f.dir / "store-unversioned";
  const std::string bad = replaced(R"("maxCount":10,)", "");
  test_support::write_file(p.app_data / "store.bin", R"({"ai:model-catalog":)" + bad + "}");
  {
    tavrin_app_lib::shell::App app(tavrin_app_lib::shell::App::Options{p, f.clock});
    auto got = commands::get_model_catalog(app);
    ASSERT_TRUE(got);
    // No version was named, so the fetch fills in "" and the result is answered without being
    // stored.
    EXPECT_EQ(got->version, "");
    ASSERT_TRUE(app.settings().flush());
  }
  EXPECT_EQ(common::json::dump(*common::json::parse(test_support::read_file(p.app_data / "store.bin"))->find("ai:model-catalog")),
            common::json::dump(*common::json::parse(bad)));
}

// Numbers JSON cannot carry (NaN, the infinities) sent by the cloud: the catalogue written from them
// must still read back, or every later call would fetch all five lists again.
TEST_F(Catalog, NumbersJsonCannotCarryStillLeaveAReadableStoredCopy) {
  f.load_scenario("model-lists.json");
  // Only the image reply is replaced. In protobuf's JSON form, doubles that are not finite are
  // written as the strings "NaN", "Infinity" and "-Infinity".
  f.script("DesktopImageService/ListImageModels",
           {Reply::message(R"({"defaultModel":"m","models":[{"modelId":"m","generation":{)"
                           R"("referenceInput":{"maxBytes":"1","maxCount":1,"minAspectRatio":"NaN","maxAspectRatio":"Infinity"},)"
                           R"("extraSchema":{"params":[{"name":"p","type":3,"default":{"doubleValue":"NaN"},)"
                           R"("minValue":"-Infinity","maxValue":"NaN"}]}}}]})")});
  const std::string first = answer();
  ASSERT_FALSE(first.starts_with("error")) << first;
  // The two kinds of member differ: the aspect ratios fall back to 0.0, while the parameter's
  // default and bounds become null.
  EXPECT_NE(first.find(R"("minAspectRatio":0.0,"maxAspectRatio":0.0,)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("default":null,"enumOptions":[],"minValue":null,"maxValue":null,)"), std::string::npos) << first;
  // The same answer with the image count still at 1 shows that the stored copy was read back.
  EXPECT_EQ(answer(), first);
  EXPECT_EQ(calls("DesktopImageService/ListImageModels"), 1u);
}

TEST_F(Catalog, ACallOnAFullBlockingPoolStillGetsItsLists) {
  // The command runs on the blocking pool; here that pool has one thread, the caller's.
  f.load_scenario("model-lists.json");
  tavrin_app_lib::shell::Paths p = f.app->paths();
  p.app_data = f.dir / "small" / "data";
  // Held by pointer so that the failure branch can let go of the application without running its
  // destructor.
  auto small = std::make_unique<tavrin_app_lib::shell::App>(tavrin_app_lib::shell::App::Options{p, f.clock, 1, 1, 1});
  // Shared with the task, so the promise still exists if the test gives up waiting and returns
  // first.
  auto done = std::make_shared<std::promise<bool>>();
  auto answered = done->get_future();
  small->spawn_blocking([&app = *small, done] { done->set_value(commands::get_model_catalog(app).has_value()); });
  // The bounded wait turns a deadlock, with the caller joining lists that queue behind its own
  // thread, into a failed test and not a hang.
  if (answered.wait_for(test_support::time_limit()) != std::future_status::ready) {
    (void)small.release();  // its only thread never comes back
    FAIL() << "the catalogue waited on lists queued behind itself";
  }
  // Ready is not yet success: the value is false when the command came back with an error.
  EXPECT_TRUE(answered.get());
}

}  // namespace
