// Parameter schemas: the cloud's messages into records, the records' JSON both ways, chosen values
// into the cloud's map.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/record.hpp"
#include "tavrin/param_spec/proto.hpp"

namespace {

using namespace tavrin_app_lib::param_spec;
namespace pb = ::common::types::v1;

// A row passes only if the read succeeds or fails as expected and, on success, holds the same
// alternative with the same content.
TEST(Parameters, ValuesReadByKindAndValueInEitherOrder) {
  struct Case {
    const char* json;
    std::optional<ParamValue> value;  // none: the read fails
  };
  // The rows mark the edges of the reader. Keys may come in either order and an unknown key is
  // skipped, but a repeated "kind", a missing key or a differently cased kind fails. An int takes
  // 9223372036854775807, the largest 64-bit value, and refuses the number one above it. The
  // spelling counts too: 1e2 is refused as an int although it is whole, yet reads as the float
  // 100.0, and a plain 3 read as a float gives 3.0.
  const Case cases[] = {
      {R"({"kind":"int","value":5})", ParamValue(std::int64_t{5})},
      {R"({"value":3,"kind":"float"})", ParamValue(3.0)},
      {R"({"kind":"float","value":0.5625})", ParamValue(0.5625)},
      {R"({"kind":"string","value":""})", ParamValue(std::string())},
      {R"({"kind":"bool","value":true,"extra":1})", ParamValue(true)},
      {R"({"kind":"stringArray","value":["a","b"]})", ParamValue(std::vector<std::string>{"a", "b"})},
      {R"({"kind":"int","value":9223372036854775807})", ParamValue(std::int64_t{9223372036854775807})},
      {R"({"kind":"int","value":2.5})", std::nullopt},
      {R"({"kind":"int","value":"5"})", std::nullopt},
      {R"({"kind":"int","value":9223372036854775808})", std::nullopt},
      {R"({"kind":"Int","value":5})", std::nullopt},
      {R"({"kind":"enum","value":"a"})", std::nullopt},
      {R"({"kind":"string"})", std::nullopt},
      {R"({"value":"x"})", std::nullopt},
      {R"({"kind":"stringArray","value":["a",1]})", std::nullopt},
      {R"({"kind":"bool","value":"true"})", std::nullopt},
      {R"({"kind":"int","value":1e2})", std::nullopt},
      {R"({"kind":"int","kind":"float","value":1})", std::nullopt},
      {R"({"kind":"float","value":1e2})", ParamValue(100.0)},
  };
  for (const auto& c : cases) {
    auto r = common::from_json_string<ParamValue>(c.json);
    EXPECT_EQ(r.has_value(), c.value.has_value()) << c.json;
    // EXPECT_EQ does not end the test, so both sides are checked again before either is
    // dereferenced.
    if (r && c.value) {
      // Comparing as variants checks the alternative as well as the content, so an int64 3 would
      // not pass for the double 3.0.
      EXPECT_TRUE(static_cast<const ParamValue::variant&>(*r) == *c.value) << c.json;
    }
  }
  EXPECT_EQ(common::to_json_string(ParamValue(std::int64_t{5})), R"({"kind":"int","value":5})");
  EXPECT_EQ(common::to_json_string(ParamValue(std::vector<std::string>{"a", "b"})), R"({"kind":"stringArray","value":["a","b"]})");
  // A whole float keeps its ".0" in the text, so the number still looks like a float apart from
  // its kind.
  EXPECT_EQ(common::to_json_string(ParamValue(3.0)), R"({"kind":"float","value":3.0})");
}

TEST(Parameters, CloudDescriptionsConvertKeepingPresenceAndReadBack) {
  pb::ParamSpec m;
  m.set_name("shot_type");
  m.set_label("镜头");
  m.mutable_default_();  // present without a member: no default
  m.set_min_value(0);
  m.set_max_length(12);
  auto* o = m.add_enum_options();
  o->set_value("intelligence");
  o->set_applies_when("parameters.multi_shot == true");
  // Numbers outside the known kinds, here 0, 7 and -3, fall back to "string" just as 1 does. The
  // order matters: 6 comes last and leaves m as an enum, which the full JSON comparison after the
  // loop expects.
  for (const auto& [type, text] : std::vector<std::pair<int, std::string>>{{0, "string"}, {1, "string"}, {7, "string"},
                                                                           {-3, "string"}, {2, "int"}, {3, "float"},
                                                                           {4, "bool"}, {5, "stringArray"}, {6, "enum"}}) {
    m.set_type(type);
    auto s = parameter_from_proto(m);
    auto v = common::json::parse(common::to_json_string(s));
    EXPECT_EQ(v->string_or("type"), text) << type;
  }
  auto param = parameter_from_proto(m);
  // Presence survives the conversion: a minimum set to 0 is written as 0.0, while the maximum that
  // was not set is written as null.
  EXPECT_EQ(common::to_json_string(param),
            R"({"name":"shot_type","type":"enum","label":"镜头","description":"","required":false,"default":null,)"
            R"("enumOptions":[{"value":"intelligence","label":"","description":"","appliesWhen":"parameters.multi_shot == true"}],)"
            R"("minValue":0.0,"maxValue":null,"maxItems":null,"minLength":null,"maxLength":12,"group":"","advanced":false,)"
            R"("widget":"","appliesWhen":""})");
  auto back = common::from_json_string<ParamSpec>(common::to_json_string(param));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, param);

  // Filling a member of the same default message turns "no default" into a list with one entry.
  m.mutable_default_()->mutable_string_array_value()->add_values("x");
  EXPECT_EQ(parameter_from_proto(m).default_value, ParamValue(std::vector<std::string>{"x"}));
  // The flag alone decides presence: the same empty message gives no schema with false and an
  // empty schema with true.
  EXPECT_EQ(schema_from_proto(false, pb::ParamSchema{}), std::nullopt);
  EXPECT_EQ(schema_from_proto(true, pb::ParamSchema{}), ParamSchema{});

  // Reading: optional keys may be left out, required ones may not; the type must be one of six.
  const std::string base = R"("name":"n","type":"int","label":"","description":"","required":true,"enumOptions":[],"group":"","advanced":false)";
  EXPECT_TRUE(common::from_json_string<ParamSpec>("{" + base + R"(,"widget":"slider","appliesWhen":""})"));
  // Dropping "widget" or "appliesWhen" fails the read, while "default" and the limits are missing
  // from base and do no harm.
  EXPECT_FALSE(common::from_json_string<ParamSpec>("{" + base + R"(,"appliesWhen":""})"));
  EXPECT_FALSE(common::from_json_string<ParamSpec>("{" + base + R"(,"widget":""})"));
  auto text = "{" + base + R"(,"widget":"","appliesWhen":""})";
  // The 5 characters replaced are int with its two quotes, which occur in the text only as the
  // type.
  text.replace(text.find("\"int\""), 5, "\"text\"");
  EXPECT_FALSE(common::from_json_string<ParamSpec>(text));
}

// Empty and false values must arrive as entries of their own kind instead of being dropped as
// defaults.
TEST(Parameters, ChosenValuesBecomeTheCloudsMapEntryForEntry) {
  ParamValues values{{"empty", ParamValue(std::string())}, {"n", ParamValue(std::int64_t{-7})}, {"f", ParamValue(0.5)},
                     {"b", ParamValue(false)}, {"tags", ParamValue(std::vector<std::string>{})}};
  auto map = parameters_to_proto(values);
  ASSERT_EQ(map.size(), 5u);
  // string_value() also returns "" when no member is set, so only value_case() proves that the
  // empty string was stored.
  EXPECT_EQ(map.at("empty").value_case(), pb::ParamValue::kStringValue);
  EXPECT_EQ(map.at("empty").string_value(), "");
  EXPECT_EQ(map.at("n").int_value(), -7);
  EXPECT_EQ(map.at("f").double_value(), 0.5);
  EXPECT_EQ(map.at("b").value_case(), pb::ParamValue::kBoolValue);
  EXPECT_EQ(map.at("tags").value_case(), pb::ParamValue::kStringArrayValue);
  EXPECT_TRUE(parameters_to_proto({}).empty());
  auto read = common::from_json_string<ParamValues>(R"({"a":{"kind":"int","value":1},"b":{"value":"x","kind":"string"}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
  // Chosen values are an object keyed by parameter name; a bare array has no names and is refused.
  EXPECT_FALSE(common::from_json_string<ParamValues>(R"([{"kind":"int","value":1}])"));
}

}  // namespace
