// Reading a media reference in each form the interface may send, and its conversion for the cloud.
#include <gtest/gtest.h>

#include "common/record.hpp"
#include "common/types/v1/types.pb.h"
#include "tavrin/media/media_ref.hpp"

namespace {

using tavrin_app_lib::media::MediaRef;

// The tag and the value may come in either order, as an object or as an array of two. The last
// case shows that an empty value counts as present, not as a missing field.
TEST(MediaRef, ReadsEveryAcceptedForm) {
  struct Case {
    const char* json;
    bool kodo;
    const char* text;
  };
  const Case cases[] = {
      {R"({"case":"kodoKey","value":"uploads/a.png"})", true, "uploads/a.png"},
      {R"({"value":"https://x/y.mp4","case":"directUrl"})", false, "https://x/y.mp4"},  // value first
      {R"({"case":"kodoKey","value":"k","extra":1})", true, "k"},                      // third key ignored
      {R"(["kodoKey","k2"])", true, "k2"},                                              // the array form
      {R"({"case":"directUrl","value":""})", false, ""},                                // empty text kept
  };
  for (const auto& c : cases) {
    auto r = common::from_json_string<MediaRef>(c.json);
    // Ends the test at the first refused case, because the result is dereferenced below; the
    // printed JSON tells which row it was.
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    EXPECT_EQ(r->is_kodo_key(), c.kodo) << c.json;
    EXPECT_EQ(r->text(), c.text) << c.json;
  }
}

// The tag is matched with its case, so `KodoKey` is unknown. A repeated key is refused although an
// unknown extra key is accepted above, and the array must hold exactly two elements: one and three
// both fail.
TEST(MediaRef, RefusesWithTheReadersTexts) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"case":"KodoKey","value":"k"})", "unknown variant `KodoKey`, expected `kodoKey` or `directUrl`"},
      {R"({"value":"k"})", "missing field `case`"},
      {R"({"case":"kodoKey"})", "missing field `value`"},
      {R"({"case":"kodoKey","case":"directUrl","value":"k"})", "duplicate field `case`"},
      {R"({"case":"kodoKey","value":"a","value":"b"})", "duplicate field `value`"},
      {R"({"case":"kodoKey","value":3})", "invalid type: integer `3`, expected a string"},
      {R"(["kodoKey"])", "invalid length 1, expected adjacently tagged enum MediaRef"},
      {R"(["kodoKey","k","x"])", "invalid length 3, expected adjacently tagged enum MediaRef"},
  };
  for (const auto& c : cases) {
    auto r = common::from_json_string<MediaRef>(c.json);
    // The error may be read only from a failed result, so a case that is wrongly accepted ends the
    // test here.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(MediaRef, OptionalAndListForms) {
  // Two layers are checked: the outer result says that the text was read, the inner optional that
  // null means no reference.
  auto none = common::from_json_string<std::optional<MediaRef>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Mixes the array form and the object form, so each element is read by its own shape.
  auto list = common::from_json_string<std::vector<MediaRef>>(R"([["directUrl","u"],{"case":"kodoKey","value":"k"}])");
  ASSERT_TRUE(list);
  auto protos = tavrin_app_lib::media::into_proto(std::move(*list));
  // The size is asserted before the elements are indexed, and their order must be that of the
  // list.
  ASSERT_EQ(protos.size(), 2u);
  EXPECT_EQ(protos[0].location_case(), common::types::v1::MediaRef::kDirectUrl);
  EXPECT_EQ(protos[0].direct_url(), "u");
  EXPECT_EQ(protos[1].location_case(), common::types::v1::MediaRef::kKodoKey);
  EXPECT_EQ(protos[1].kodo_key(), "k");
  // Wire bytes: field 2 for a URL, field 1 for a key.
  EXPECT_EQ(protos[0].SerializeAsString(), std::string("\x12\x01u", 3));
  // 0x0a is field 1 with wire type 2 (1 << 3 | 2), 0x01 the length and k the text. In the same way
  // 0x12 above is field 2 (2 << 3 | 2).
  EXPECT_EQ(protos[1].SerializeAsString(), std::string("\x0a\x01k", 3));
}

}  // namespace
