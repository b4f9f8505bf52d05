// The image and video model lists and the Kling elements against the fake cloud: conversions as the
// interface receives them, JSON read back from the stored form, and the requests sent.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/cloud_test_support.hpp"
#include "tavrin/image/commands.hpp"
#include "tavrin/image/proto.hpp"
#include "tavrin/param_spec/proto.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/video/commands.hpp"
#include "tavrin/video/proto.hpp"
#include "test_support/app_harness.hpp"

namespace {

using namespace tavrin_app_lib;
using common::json::Value;
using fake_cloud::Reply;

// The fixture puts the image and video commands in one table and sends each call through the app
// as JSON text, so a test sees what the interface would receive. A test loads a scenario or
// scripted replies into the fake cloud first, then calls a command, then checks both the answer
// and the requests the cloud recorded.
struct Lists : ::testing::Test {
  cloud_test::CloudFixture f;
  shell::CommandTable table;
  Lists() {
    image::commands::register_image_commands(table);
    video::commands::register_video_commands(table);
  }
  // The first half tells whether the command succeeded; the second is its JSON, which is the error
  // record when it did not. When no answer comes at all, the failure is recorded and {false, ""}
  // is returned, so the empty optional is not dereferenced.
  std::pair<bool, std::string> call(std::string name, std::string_view args = "{}") {
    auto answer = test_support::try_call(*f.app, table, name, args);
    EXPECT_TRUE(answer) << name;
    return answer ? std::pair{answer->ok, answer->json} : std::pair<bool, std::string>{};
  }
  // The record read back from its own JSON writes the same JSON.
  template <class T>
  void round_trip(const std::string& json) {
    // Comparing text also pins member order and number formatting, so the input must already be in
    // the writer's own form. The assertion below returns from this helper only; the calling test
    // goes on.
    auto back = common::from_json_string<T>(json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(common::to_json_string(*back), json);
  }
};

// Each family of records made from the cloud's messages, written and read back, equals what was
// made: a ratio such as 0.5625, sizes past 32 bits and past a double's exact integers, absent and
// present-but-empty members, ranges passed on unchecked.
TEST(ListRecords, MadeFromTheCloudWrittenAndReadBackEqual) {
  namespace pb = ::desktop::interface::v1;
  namespace cpb = ::common::types::v1;
  // 2^53 + 1 is 9007199254740993, the first positive integer a double cannot hold. Any detour
  // through a double would give 9007199254740992 and break the equality checks.
  constexpr std::int64_t kBig = (std::int64_t{1} << 53) + 1;
  // Here the records are compared, not their text, so a value lost while writing shows up even if
  // the text itself would be stable.
  auto round_trip = [](const auto& record) {
    using T = std::decay_t<decltype(record)>;
    // The deduced type of the parameter is a const reference; decay strips it to the plain record
    // type that from_json_string needs.
    const std::string json = common::to_json_string(record);
    auto back = common::from_json_string<T>(json);
    ASSERT_TRUE(back) << back.error() << "\n" << json;
    EXPECT_TRUE(*back == record) << json;
  };

  cpb::ParamSpec seed;
  seed.set_name("seed");
  seed.set_type(2);
  seed.mutable_default_()->set_int_value(kBig);
  // 0.5625 is 9/16 and exact in binary, so equality after the round trip needs no tolerance.
  seed.set_min_value(0.5625);
  seed.set_max_items(0);
  cpb::ParamSpec style;
  style.set_name("style");
  style.set_type(7);
  style.mutable_default_()->set_double_value(0.5625);
  auto* choice = style.add_enum_options();
  choice->set_value("a");
  choice->set_applies_when("parameters.seed > 0");
  cpb::ParamSchema schema;
  *schema.add_params() = seed;
  *schema.add_params() = style;
  const auto params = param_spec::schema_from_proto(true, schema);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->params[0].default_value, param_spec::ParamValue(kBig));
  // The spec with type number 7 reads as String although its default is a double, so the type and
  // the default are converted independently of each other.
  EXPECT_EQ(params->params[1].type, param_spec::ParamType::String);
  round_trip(*params);

  pb::MediaInputConstraint slot;
  slot.add_allowed_formats("png");
  slot.set_max_bytes(kBig);
  slot.set_max_count(3);
  slot.set_min_aspect_ratio(0.5625);
  // Unlike 9/16, this ratio has no exact binary form, so the writer must give enough digits to
  // read back the very same double.
  slot.set_max_aspect_ratio(16.0 / 9.0);
  slot.set_max_pixels(std::int64_t{1} << 40);
  slot.set_min_fps(-1);

  pb::ImageModelInfo image;
  image.set_model_id("m");
  auto* gen = image.mutable_generation();
  auto* range = gen->add_count_ranges();
  // The minimum is above the maximum on purpose of the check below: the conversion must hand on 9
  // and 1 as they came, neither swapped nor clamped.
  range->set_min(9);
  range->set_max(1);
  range->set_applies_when("parameters.compose_mode == true");
  gen->add_count_ranges()->set_max(4);
  gen->add_aspect_ratios()->set_value("16:9");
  auto* res = gen->add_resolutions();
  res->set_value("2k");
  res->set_price_per_image_fen(20);
  auto* dim = res->add_dimensions();
  dim->set_aspect_ratio("16:9");
  dim->set_width(2560);
  dim->set_height(1440);
  *gen->mutable_reference_input() = slot;
  *gen->mutable_extra_schema() = schema;
  const auto image_record = image::commands::model_info_from_proto(image);
  EXPECT_EQ(image_record.generation->reference_input->max_bytes, kBig);
  EXPECT_EQ(image_record.generation->count_ranges[0].min, 9);
  round_trip(image_record);
  // An empty message covers the model that has no generation part at all.
  round_trip(image::commands::model_info_from_proto(pb::ImageModelInfo{}));
  pb::ImageModelInfo bare = image;
  // Two kinds of emptiness are set up here. The cleared schema must become an absent value, while
  // the empty reference input is still present and must become a record holding its defaults.
  bare.mutable_generation()->clear_extra_schema();
  *bare.mutable_generation()->mutable_reference_input() = pb::MediaInputConstraint{};
  const auto bare_record = image::commands::model_info_from_proto(bare);
  EXPECT_FALSE(bare_record.generation->extra_schema);
  EXPECT_EQ(bare_record.generation->reference_input, image::types::MediaInputConstraint{});
  round_trip(bare_record);

  pb::VideoModelInfo video;
  video.set_model_id("v");
  video.set_min_billable_numerator_when_ref_video(5);
  video.set_min_billable_denominator_when_ref_video(3);
  (*video.mutable_input_video_billing())["r2v"] = "wan_capped";
  auto& i2v = (*video.mutable_modes())["i2v"];
  *i2v.mutable_first_frame_input() = slot;
  *i2v.mutable_extra_schema() = schema;
  i2v.set_supports_last_frame(true);
  auto& t2v = (*video.mutable_modes())["t2v"];
  // Another reversed range, 10 to 3, this time for durations.
  t2v.mutable_duration_range()->set_min(10);
  t2v.mutable_duration_range()->set_max(3);
  t2v.add_duration_options(5);
  auto* tier = t2v.add_resolutions();
  tier->set_value("720p");
  for (int audio = 0; audio < 2; ++audio)
    for (int ref = 0; ref < 2; ++ref) {
      auto* price = tier->add_prices();
      price->set_audio(audio == 1);
      price->set_has_reference_video(ref == 1);
      // The four prices come out as 10, 11, 12 and 13, each different, so a swapped or lost entry
      // is noticed. The last one, with audio and a reference video, is 10 + 2 + 1 = 13.
      price->set_price_per_second_fen(10 + audio * 2 + ref);
    }
  (*video.mutable_modes())["x2v"];
  // The "x2v" entry above is created by the map's operator[] alone, so this record also holds a
  // mode with no member set.
  const auto video_record = video::commands::model_info_from_proto(video);
  EXPECT_EQ(video_record.modes.at("i2v").first_frame_input->max_bytes, kBig);
  // The i2v mode never set a duration range, so it must stay absent and not turn into a range of
  // zeros.
  EXPECT_FALSE(video_record.modes.at("i2v").duration_range);
  EXPECT_EQ(video_record.modes.at("t2v").resolutions[0].prices[3].price_per_second_fen, 13);
  round_trip(video_record);
}

TEST_F(Lists, ImageModelsAsTheCloudSentThemAndReadBack) {
  f.load_scenario("model-lists.json");
  auto [ok, json] = call("image_list_models");
  ASSERT_TRUE(ok) << json;
  auto v = *common::json::parse(json);
  EXPECT_EQ(v.string_or("defaultModel"), "seedream-4");
  const auto& models = v.find("models")->as_array();
  // This has to be an assertion that stops the test, since the code below indexes both models.
  ASSERT_EQ(models.size(), 2u);
  const Value& gen = *models[0].find("generation");
  // The second range has no condition, and that is written as an empty string, not left out.
  EXPECT_EQ(common::json::dump(*gen.find("countRanges")),
            R"([{"min":1,"max":12,"default":4,"appliesWhen":"parameters.compose_mode == true"},{"min":1,"max":4,"default":1,"appliesWhen":""}])");
  // The zero limits are written out as well. maxBytes is 10 * 2^30 = 10737418240, which would not
  // fit in 32 bits.
  EXPECT_EQ(common::json::dump(*gen.find("referenceInput")),
            R"({"allowedFormats":["png","jpg"],"maxBytes":10737418240,"maxCount":10,"minDurationSeconds":0,"maxDurationSeconds":0,)"
            R"("totalMaxDurationSeconds":0,"minDimensionPx":0,"maxDimensionPx":0,"minAspectRatio":0.5625,)"
            R"("maxAspectRatio":1.7777777777777777,"minPixels":0,"maxPixels":36000000,"minFps":0,"maxFps":0})");
  // A missing generation keeps its key and is written as null, so the interface finds the same
  // members on each of the two models.
  EXPECT_EQ(common::json::dump(*models[1].find("generation")), "null");
  round_trip<image::types::ImageModelsResponse>(json);
  // Signed out the list loads, with no authorization; signed in, the token goes with it.
  EXPECT_FALSE(f.cloud->calls("DesktopImageService/ListImageModels")[0].header("authorization"));
  f.sign_in();
  EXPECT_TRUE(call("image_list_models").first);
  // The cloud records calls in order: index 0 was made before sign_in() and index 1 after it, so
  // the calls must not be reordered.
  EXPECT_TRUE(f.cloud->calls("DesktopImageService/ListImageModels")[1].header("authorization")->starts_with("Bearer "));

  // An error status with an empty message still becomes a record of kind "network", with the empty
  // message kept.
  f.script("DesktopImageService/ListImageModels", {Reply::status(5, "")});
  EXPECT_EQ(call("image_list_models").second, R"({"kind":"network","message":""})");
  // This reply arrives but its bytes cannot be decoded. That counts as a network error too; only
  // the kind is checked, so the wording of the message stays free.
  f.script("DesktopImageService/ListImageModels", {Reply::raw(fake_cloud::malformed::truncated_varint(1))});
  auto bad = call("image_list_models");
  EXPECT_FALSE(bad.first);
  EXPECT_NE(bad.second.find(R"("kind":"network")"), std::string::npos) << bad.second;
}

TEST_F(Lists, VideoModelsWriteOnlyTheirModesInKeyOrderAndNullSlots) {
  f.load_scenario("model-lists.json");
  auto [ok, json] = call("video_list_models");
  ASSERT_TRUE(ok) << json;
  auto v = *common::json::parse(json);
  const auto& models = v.find("models")->as_array();
  const Value& kling = models[0];
  // Iterating a protobuf map gives no dependable order, so the sorted keys expected here show that
  // the records put them in order themselves.
  std::vector<std::string> keys;
  for (const auto& m : kling.find("modes")->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"i2v", "t2v"}));
  EXPECT_EQ(common::json::dump(*kling.find("inputVideoBilling")), R"({"r2v":"wan_capped","v2v":"full"})");
  const Value& i2v = *kling.find("modes")->find("i2v");
  // The dereferenced lookup needs the key to exist, so this checks for a written null and not for
  // a missing member.
  EXPECT_TRUE(i2v.find("durationRange")->is_null());
  EXPECT_TRUE(i2v.find("audioUrlInput")->is_null());
  EXPECT_EQ(i2v.string_or("defaultAspectRatio"), "adaptive");
  EXPECT_EQ(common::json::dump(*kling.find("modes")->find("t2v")->find("durationRange")), R"({"min":3,"max":10,"default":5})");
  EXPECT_EQ(kling.find("modes")->find("t2v")->find("resolutions")->as_array()[0].find("prices")->as_array().size(), 4u);
  std::vector<std::string> wan_keys;
  for (const auto& m : models[1].find("modes")->as_object()) wan_keys.push_back(m.key);
  EXPECT_EQ(wan_keys, (std::vector<std::string>{"r2v", "v2v", "x2v"}));
  round_trip<video::types::VideoModelsResponse>(json);
  // Two answers of the same list compare byte for byte.
  EXPECT_EQ(call("video_list_models").second, json);
}

TEST_F(Lists, StoredVideoRecordsTakeTheirDefaultsAndRefuseTheRest) {
  f.load_scenario("model-lists.json");
  auto json = call("video_list_models").second;
  auto v = *common::json::parse(json);
  // This is a copy, not a reference: members are erased from it while v is used again further
  // down.
  Value model = v.find("models")->as_array()[1];
  // A record without these five members must still read, with false and an empty map standing in
  // for the two checked below.
  for (const char* k : {"supportsMultiShot", "multiShotAppliesWhen", "minBillableNumeratorWhenRefVideo",
                        "minBillableDenominatorWhenRefVideo", "inputVideoBilling"})
    model.as_object().erase(std::remove_if(model.as_object().begin(), model.as_object().end(), [&](const auto& m) { return m.key == k; }),
                            model.as_object().end());
  auto read = common::from_json_string<video::types::VideoModelInfo>(common::json::dump(model));
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->supports_multi_shot);
  EXPECT_TRUE(read->input_video_billing.empty());

  // Gives the object's JSON with one member taken out. A key that is not there removes nothing, so
  // the names passed in must match the written camelCase form.
  auto without = [&](const Value& object, const std::string& key) {
    Value copy = object;
    auto& members = copy.as_object();
    members.erase(std::remove_if(members.begin(), members.end(), [&](const auto& m) { return m.key == key; }), members.end());
    return common::json::dump(copy);
  };
  const Value& mode = *v.find("models")->as_array()[0].find("modes")->find("i2v");
  EXPECT_TRUE(common::from_json_string<video::types::VideoModeConstraint>(without(mode, "supportsLastFrame")));
  EXPECT_TRUE(common::from_json_string<video::types::VideoModeConstraint>(without(mode, "defaultAspectRatio")));
  EXPECT_TRUE(common::from_json_string<video::types::VideoModeConstraint>(without(mode, "firstFrameInput")));
  // These two members have no default, so leaving out either one makes the whole read fail, unlike
  // the three above.
  EXPECT_FALSE(common::from_json_string<video::types::VideoModeConstraint>(without(mode, "imageVideoTotalMax")));
  EXPECT_FALSE(common::from_json_string<video::types::VideoModeConstraint>(without(mode, "durationOptions")));
  // The array form: a short array only over defaulted trailing fields.
  EXPECT_TRUE(common::from_json_string<video::types::VideoModelInfo>(
      R"(["m","b","B","M","d",false,false,false,"",{},"720p","16:9"])"));
  // The array above gives all twelve values up to "16:9". This one stops after seven, before a
  // member that has no default.
  EXPECT_FALSE(common::from_json_string<video::types::VideoModelInfo>(R"(["m","b","B","M","d",false,false])"));
  EXPECT_TRUE(common::from_json_string<video::types::VideoResolutionPrice>("[true,false,30]"));
  // In array form the values go by position, so the missing third one is the price, which is
  // required.
  EXPECT_FALSE(common::from_json_string<video::types::VideoResolutionPrice>("[true,false]"));
  // 32-bit members refuse what does not fit.
  EXPECT_FALSE(common::from_json_string<video::types::VideoResolutionPrice>(
      R"({"audio":true,"hasReferenceVideo":false,"pricePerSecondFen":2147483648})"));
  // A stored constraint lacking maxCount does not read; one with only the first three does.
  EXPECT_FALSE(common::from_json_string<image::types::MediaInputConstraint>(R"({"allowedFormats":[],"maxBytes":1})"));
  auto three = common::from_json_string<image::types::MediaInputConstraint>(R"({"allowedFormats":[],"maxBytes":1,"maxCount":2})");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->max_fps, 0);
  EXPECT_FALSE(common::from_json_string<image::types::EnumOption>(R"({"value":"a","label":"b"})"));
}

TEST_F(Lists, KlingElementsPagesAndExactIds) {
  f.load_scenario("model-lists.json");
  auto [ok, json] = call("video_list_kling_elements");
  ASSERT_TRUE(ok) << json;
  // The digits are looked for in the raw text, and the comma in the pattern makes sure the number
  // ends there.
  EXPECT_NE(json.find(R"("elementId":9007199254740993,)"), std::string::npos) << json;
  // An element with nothing but an id still gets all its members, as empty strings and empty
  // arrays.
  EXPECT_NE(json.find(R"({"elementId":7,"elementName":"","elementDescription":"","elementType":"","frontalImageUrl":"",)"
                      R"("referImageUrls":[],"ownedBy":"","status":"","tagList":[]})"),
            std::string::npos);
  // The answers of these three calls are ignored; only the requests they cause are checked.
  call("video_list_kling_elements", R"({"pageNum":3})");
  call("video_list_kling_elements", R"({"pageSize":0,"pageNum":null})");
  call("video_list_kling_elements", R"({"pageNum":-1,"pageSize":20})");
  auto sent = f.cloud->calls("DesktopVideoService/ListKlingElements");
  ASSERT_EQ(sent.size(), 4u);
  // Without arguments the command asks for page 1 with 500 entries.
  EXPECT_EQ(sent[0].request_json, R"({"page_num":1,"page_size":500})");
  EXPECT_EQ(sent[1].request_json, R"({"page_num":3,"page_size":500})");
  // A null page number counts as not given and becomes 1. A given page size of 0 is not replaced
  // by 500; being the protobuf default, it does not show in the request's JSON.
  EXPECT_EQ(sent[2].request_json, R"({"page_num":1})");
  // A negative page is passed on unchecked.
  EXPECT_EQ(sent[3].request_json, R"({"page_num":-1,"page_size":20})");
  // A number written as a string is refused. This call comes after the recorded requests were
  // taken, so it has no part in the count of four.
  EXPECT_FALSE(call("video_list_kling_elements", R"({"pageNum":"1"})").first);
}

TEST_F(Lists, TheLargeListsConvertWriteAndReadBack) {
  f.load_scenario("model-lists-large.json");
  auto images = call("image_list_models");
  auto videos = call("video_list_models");
  // Both must have succeeded before the text is read as lists, since a failed call would return an
  // error record instead.
  ASSERT_TRUE(images.first && videos.first);
  round_trip<image::types::ImageModelsResponse>(images.second);
  round_trip<video::types::VideoModelsResponse>(videos.second);
  auto v = common::from_json_string<video::types::VideoModelsResponse>(videos.second);
  ASSERT_EQ(v->models.size(), 50u);
  // The two audio inputs are checked on different models, so a conversion that mixed up the two
  // members would be noticed if the models carry just one each.
  EXPECT_EQ(v->models[1].modes.at("r2v").bound_audio_input.has_value(), true);
  EXPECT_EQ(v->models[0].modes.at("r2v").standalone_audio_input.has_value(), true);
  EXPECT_EQ(v->models[0].modes.at("t2v").extra_schema->params[3].default_value, param_spec::ParamValue(0.5625));
}

}  // namespace
