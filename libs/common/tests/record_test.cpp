/*
 * Checks how structs, enums and variants are written as JSON, read back, and described for
 * TypeScript. The sample types come first, each followed by a macro that lists its members or
 * alternatives, with a JSON name wherever the derived one is not wanted. The tests pass values of
 * these types through the writer and the reader and compare exact text, error messages included.
 * Two tests describe types into a registry local to the test and inspect its entries.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/json_value.hpp"
#include "common/record.hpp"

namespace sample {

enum class Kind { Success, Warn };
// The quoted texts are what JSON carries, and the refusal of `loud` lists them in this order.
TAVRIN_ENUM(Kind, "sample", " kind doc", TAVRIN_VARIANT(Success, "success"), TAVRIN_VARIANT(Warn, "warn"));

// An object may leave out `tracks`, `bytes` and `extra`, which are registered with a default, and
// `note`, whose type is optional; the first accepted case of the strict reading test omits all
// four. Leaving out `name` is an error.
struct Clip {
  std::string name;
  float fps = 0;
  std::int64_t frames = 0;
  std::uint32_t tracks = 0;
  std::optional<std::string> note;
  Kind kind = Kind::Success;
  std::vector<std::uint8_t> bytes;
  common::json_value::JsonValue extra;
};
// The order of these entries matters in three ways: it is the order of the keys written, the
// position of each value when a record is read from an array, and the index into `fields` in the
// registry test. Moving an entry changes all three.
TAVRIN_RECORD(Clip, "sample::media", " A clip",
              TAVRIN_FIELD(name),
              TAVRIN_FIELD_DOC(fps, "fps", " frames per second"),
              TAVRIN_FIELD(frames, "frameCount"),
              TAVRIN_FIELD_EX(tracks, "tracks", "", common::kDefault),
              TAVRIN_FIELD(note),
              TAVRIN_FIELD(kind, "type"),
              TAVRIN_FIELD_EX(bytes, "bytes", "", common::kDefault),
              TAVRIN_FIELD_EX(extra, "extra", "", common::kDefault));

struct Loose {
  std::string a;
};
// Clip, registered without options, refuses a repeated key; LastWins makes this record take the
// final one instead.
TAVRIN_RECORD_EX(Loose, "sample", "", (common::RecordOptions{common::Duplicates::LastWins}), TAVRIN_FIELD(a));

struct Nothing {};
TAVRIN_RECORD(Nothing, "sample", "");

struct Circle {
  double r = 0;
};
TAVRIN_RECORD(Circle, "sample", "", TAVRIN_FIELD(r));
struct Square {
  double side = 0;
};
TAVRIN_RECORD(Square, "sample", "", TAVRIN_FIELD(side));

// The inherited constructors let a test build the union straight from an alternative, as in
// `External(Circle{1.5})`.
struct External : std::variant<Circle, Square, std::monostate> {
  using variant::variant;
};
// The number in each entry is the alternative's position in the variant, so both lists have to
// stay in step. An alternative with data becomes an object with its name as the one key; the
// monostate has no data and becomes the bare string "empty".
TAVRIN_UNION(External, "sample", "", common::externally_tagged(), TAVRIN_ALT(0, Circle, "circle"),
             TAVRIN_ALT(1, Square, "square"), TAVRIN_ALT(2, Empty, "empty"));
struct Internal : std::variant<Circle, Square> {
  using variant::variant;
};
// The tag is written among the alternative's own fields, as in {"type":"square","side":2.0}, so
// the alternatives here are records with named fields.
TAVRIN_UNION(Internal, "sample", "", common::internally_tagged("type"), TAVRIN_ALT(0, Circle, "circle"),
             TAVRIN_ALT(1, Square, "square"));
// Two alternatives share the type std::string, so the type alone cannot select one: values are
// built with std::in_place_index and read with std::get by index.
struct Adjacent : std::variant<std::string, std::string, std::monostate> {
  using variant::variant;
};
TAVRIN_UNION(Adjacent, "sample", "", common::adjacently_tagged("kind", "message"), TAVRIN_ALT(0, Io, "io"),
             TAVRIN_ALT(1, Other, "other"), TAVRIN_ALT(2, Unknown, "unknown"));
struct Untagged : std::variant<std::int64_t, std::string, Circle> {
  using variant::variant;
};
// With no tag in the JSON, the shape of the value decides: "s" gives index 1, {"r":2} gives index
// 2, and `true` fits none and is refused.
TAVRIN_UNION(Untagged, "sample", "", common::untagged(), TAVRIN_ALT(0, Int, "Int"), TAVRIN_ALT(1, Str, "Str"),
             TAVRIN_ALT(2, Circle, "Circle"));

struct Named {
  int frame_rate_num = 0;
  int x = 0;
  int tc_2_in = 0;
  int own = 0;
};
TAVRIN_RECORD(Named, "sample", "", TAVRIN_FIELD(frame_rate_num), TAVRIN_FIELD(x), TAVRIN_FIELD(tc_2_in),
              TAVRIN_FIELD(own, "OwnName"));

struct Documented {
  int frame_count = 0;
  int max_size = 0;
  int own = 0;
};
// The documentation macro takes either member and text, or member, JSON name and text; both forms
// are used here.
TAVRIN_RECORD(Documented, "sample", "", TAVRIN_FIELD_DOC(frame_count, " frames"),
              TAVRIN_FIELD_EX(max_size, " bound", common::kDefault), TAVRIN_FIELD_DOC(own, "OwnName", " own"));
}  // namespace sample

using namespace sample;

TEST(Record, WritesInDeclarationOrderWithShortestFloatsAndNulls) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the round trip fails if integers
  // pass through floating point. Likewise 29.97f widened to double would print as
  // 29.969999313354492, so floats have to be written at their own precision.
  Clip c{"a", 29.97f, 9007199254740993LL, 2, std::nullopt, Kind::Warn, {1, 2}, common::json::Value()};
  EXPECT_EQ(common::to_json_string(c),
            R"({"name":"a","fps":29.97,"frameCount":9007199254740993,"tracks":2,"note":null,"type":"warn","bytes":[1,2],"extra":null})");
  auto back = common::from_json_string<Clip>(common::to_json_string(c));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->frames, 9007199254740993LL);
  EXPECT_FLOAT_EQ(back->fps, 29.97f);
}

TEST(Record, ReadsStrictlyWithTheUsualTexts) {
  struct Case {
    const char* json;
    const char* error;  // empty: accepted
  };
  // An integer is accepted for the float `fps`, but 2.5 is refused for the integer `frameCount`.
  // For `tracks`, -1 is of the right kind but out of range, hence "invalid value" and not "invalid
  // type". In the array form, ["a",1,2] fails although `tracks` comes next and has a default,
  // because `note` and `type` after it have none.
  const Case cases[] = {
      {R"({"name":"a","fps":1,"frameCount":2,"type":"success"})", ""},
      {R"({"name":"a","fps":1,"frameCount":2,"type":"success","unknownKey":1})", ""},
      {R"({"fps":1,"frameCount":2,"type":"success"})", "missing field `name`"},
      {R"({"name":"a","name":"b","fps":1,"frameCount":2,"type":"success"})", "duplicate field `name`"},
      {R"({"name":1,"fps":1,"frameCount":2,"type":"success"})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","fps":"x","frameCount":2,"type":"success"})", "invalid type: string \"x\", expected f32"},
      {R"({"name":"a","fps":1,"frameCount":2,"tracks":-1,"type":"success"})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","fps":1,"frameCount":2,"type":"loud"})", "unknown variant `loud`, expected `success` or `warn`"},
      {R"({"name":"a","fps":1,"frameCount":2.5,"type":"success"})", "invalid type: floating point `2.5`, expected i64"},
      {R"("text")", "invalid type: string \"text\", expected struct Clip"},
      {R"(["a",1,2,3,null,"warn",[],{"x":[1]}])", ""},
      {R"(["a",1])", "invalid length 2, expected struct Clip with 8 elements"},
      // A short array may end before defaulted fields only.
      {R"(["a",1,2,3,null,"warn"])", ""},
      {R"(["a",1,2])", "invalid length 3, expected struct Clip with 8 elements"},
      {R"(["a",1,2,3,null,"warn",[],{},0])", "invalid length 9, expected 8 elements in sequence"},
  };
  for (const auto& c : cases) {
    auto r = common::from_json_string<Clip>(c.json);
    if (*c.error == 0) {
      // The streamed message is evaluated only when the check fails, so error() is read only when
      // there is an error.
      EXPECT_TRUE(r) << c.json << " -> " << r.error();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
  auto loose = common::from_json_string<Loose>(R"({"a":"1","a":"2"})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->a, "2");
  // Only the last value counts: an earlier one of the wrong type is gone, a later wrong one fails.
  loose = common::from_json_string<Loose>(R"({"a":5,"a":"2"})");
  ASSERT_TRUE(loose) << loose.error();
  EXPECT_EQ(loose->a, "2");
  EXPECT_FALSE(common::from_json_string<Loose>(R"({"a":"2","a":null})"));
}

TEST(Record, EnumerationTaggings) {
  EXPECT_EQ(common::to_json_string(External(Circle{1.5})), R"({"circle":{"r":1.5}})");
  EXPECT_EQ(common::to_json_string(External(std::monostate{})), R"("empty")");
  // A whole double keeps its fraction, 2.0, while the integer alternative below is written as
  // plain 7.
  EXPECT_EQ(common::to_json_string(Internal(Square{2})), R"({"type":"square","side":2.0})");
  EXPECT_EQ(common::to_json_string(Adjacent(std::in_place_index<1>, "m")), R"({"kind":"other","message":"m"})");
  EXPECT_EQ(common::to_json_string(Adjacent(std::in_place_index<2>)), R"({"kind":"unknown"})");
  EXPECT_EQ(common::to_json_string(Untagged(std::int64_t{7})), "7");

  EXPECT_EQ(common::from_json_string<External>(R"({"square":{"side":3}})")->index(), 1u);
  EXPECT_EQ(common::from_json_string<External>(R"("empty")")->index(), 2u);
  EXPECT_EQ(common::from_json_string<Internal>(R"({"type":"circle","r":1})")->index(), 0u);
  auto adj = common::from_json_string<Adjacent>(R"({"kind":"io","message":"disk"})");
  ASSERT_TRUE(adj);
  EXPECT_EQ(std::get<0>(*adj), "disk");
  EXPECT_EQ(common::from_json_string<Untagged>(R"("s")")->index(), 1u);
  EXPECT_EQ(common::from_json_string<Untagged>(R"({"r":2})")->index(), 2u);

  // The wording depends on the number of choices: two are joined by "or", three are introduced by
  // "one of".
  EXPECT_EQ(common::from_json_string<Internal>(R"({"type":"hexagon"})").error(),
            "unknown variant `hexagon`, expected `circle` or `square`");
  EXPECT_EQ(common::from_json_string<External>(R"("triangle")").error(),
            "unknown variant `triangle`, expected one of `circle`, `square`, `empty`");
  EXPECT_EQ(common::from_json_string<Internal>(R"({"r":1})").error(), "missing field `type`");
  EXPECT_FALSE(common::from_json_string<Untagged>("true"));
}

TEST(Record, DescribesTheRecordOnceInTheRegistry) {
  common::typedesc::Registry reg;
  // Describing the list also registers Clip and the types its fields refer to, while the returned
  // value holds only a reference by identity. Describing Clip again must add nothing, so the count
  // below stays at three.
  auto ref = common::describe<std::vector<Clip>>(reg);
  common::describe<Clip>(reg);
  EXPECT_EQ(common::json::dump(common::typedesc::to_json(ref)),
            R"({"list":{"reference":{"identity":"sample::media::Clip","generics":[]}}})");
  ASSERT_EQ(reg.entries().size(), 3u);  // Clip, Kind, JsonValue
  const auto* clip = reg.find("sample::media::Clip");
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->doc, " A clip");
  ASSERT_EQ(clip->fields.size(), 8u);
  EXPECT_EQ(clip->fields[1].name, "fps");
  EXPECT_EQ(clip->fields[1].doc, " frames per second");
  EXPECT_TRUE(clip->fields[4].optional);
  // The numeric types all become `number`, and `note` becomes `string | null`. The space that
  // opens the doc text is what separates it from the asterisk.
  EXPECT_EQ(common::typedesc::typescript_definition(*clip, reg),
            "/**\n * A clip\n */\nexport type Clip = { name: string; fps: number; frameCount: number; tracks: number; "
            "note: string | null; type: Kind; bytes: number[]; extra: JsonValue };\n");
  EXPECT_EQ(common::typedesc::typescript_definition(*reg.find("common::json_value::JsonValue"), reg),
            "export type JsonValue = null | boolean | number | string | JsonValue[] | { [key in string]: JsonValue };\n");
}

TEST(Record, RecordWithoutFields) {
  EXPECT_EQ(common::to_json_string(Nothing{}), "{}");
  // An unknown key is ignored even when the record has no fields, and an empty array is a complete
  // record.
  EXPECT_TRUE(common::from_json_string<Nothing>(R"({"x":1})"));
  EXPECT_TRUE(common::from_json_string<Nothing>("[]"));
}

TEST(Record, NameConversions) {
  // A digit inside a word does not start a new one: `r3d` becomes `R3d`.
  EXPECT_EQ(common::to_camel_case("get_resolve_r3d_sdk_info"), "getResolveR3dSdkInfo");
  EXPECT_EQ(common::to_camel_case("max_chars_per_line"), "maxCharsPerLine");
  EXPECT_EQ(common::to_camel_case("x"), "x");
  EXPECT_EQ(common::to_kebab_case("ExitBlockedEvent"), "exit-blocked-event");
}

TEST(Record, WireNamesDefaultToTheMembersCamelCase) {
  sample::Named n{1, 2, 3, 4};
  // In `tc_2_in` the digit has no upper case, so its underscore simply disappears and `in` is
  // capitalised: `tc2In`.
  EXPECT_EQ(common::to_json_string(n), R"({"frameRateNum":1,"x":2,"tc2In":3,"OwnName":4})");
  auto back = common::from_json<sample::Named>(*common::json::parse(R"({"frameRateNum":5,"x":6,"tc2In":7,"OwnName":8})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tc_2_in, 7);
}

// Documented fields take the member's camelCase too, unless they name their own; the description agrees.
TEST(Record, DocumentedFieldsDeriveTheirWireNamesToo) {
  EXPECT_EQ(common::to_json_string(sample::Documented{1, 2, 3}), R"({"frameCount":1,"maxSize":2,"OwnName":3})");
  common::typedesc::Registry reg;
  common::describe<sample::Documented>(reg);
  const auto* entry = reg.find("sample::Documented");
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->fields.size(), 3u);
  EXPECT_EQ(entry->fields[0].name, "frameCount");
  EXPECT_EQ(entry->fields[0].doc, " frames");
  EXPECT_EQ(entry->fields[1].name, "maxSize");
  // This field is a plain int, so it is optional because of its registered default, unlike Clip's
  // `note`, which is optional by type.
  EXPECT_TRUE(entry->fields[1].optional);
  EXPECT_EQ(entry->fields[2].name, "OwnName");
  EXPECT_EQ(entry->fields[2].doc, " own");
}
