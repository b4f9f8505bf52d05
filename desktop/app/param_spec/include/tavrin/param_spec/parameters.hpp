/*
 * Holds a parameter schema and the values picked for it as plain structs that compare member by
 * member. A schema is a list of specs, a spec carries its enum options and an optional default,
 * and that default has the same variant type as the chosen values. The macro after a type lists
 * its members again for the record layer, so a member added, renamed or removed has to be changed
 * in both places.
 */
#pragma once
// A model's own parameters as the cloud describes them (`ParamSchema` of `ParamSpec`s), and the values
// the interface chooses for them (`ParamValue`, a map by parameter name). The back end carries both
// unchanged: it evaluates no condition and checks no bound.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/record_decl.hpp"

namespace tavrin_app_lib::param_spec {

// The positions here are not the protocol's numbers: Int is 1 here and 2 there, so a number from a
// message must go through param_type_from_wire and not be cast.
enum class ParamType { String, Int, Float, Bool, StringArray, Enum };
TAVRIN_ENUM(ParamType, "tavrin_app_lib::param_spec", "", TAVRIN_VARIANT(String, "string"), TAVRIN_VARIANT(Int, "int"),
            TAVRIN_VARIANT(Float, "float"), TAVRIN_VARIANT(Bool, "bool"), TAVRIN_VARIANT(StringArray, "stringArray"),
            TAVRIN_VARIANT(Enum, "enum"));

// The protocol's number: 2 to 6 as named, anything else (0, 1, 7, negatives) String.
ParamType param_type_from_wire(std::int32_t type);

// The alternative held is part of the value, so the integer 1 and the float 1.0 are not equal. A
// default-made one holds an empty string; having no value is told by an optional around it.
struct ParamValue : std::variant<std::string, std::int64_t, double, bool, std::vector<std::string>> {
  using variant::variant;
};
// The numbers are positions in the variant above: reordering its alternatives without renumbering
// these would pair a kind with the wrong type.
TAVRIN_UNION(ParamValue, "tavrin_app_lib::param_spec", " Tagged union mirroring `ParamValue.oneof value`.",
             common::adjacently_tagged("kind", "value"), TAVRIN_ALT(0, String, "string"), TAVRIN_ALT(1, Int, "int"),
             TAVRIN_ALT(2, Float, "float"), TAVRIN_ALT(3, Bool, "bool"), TAVRIN_ALT(4, StringArray, "stringArray"));

// enum_option_from_proto fills this by position, and the members are all strings, so a changed
// order would still compile and mix up the texts.
struct ParamEnumOption {
  std::string value;
  std::string label;
  std::string description;
  std::string applies_when;
  friend bool operator==(const ParamEnumOption&, const ParamEnumOption&) = default;
};
TAVRIN_RECORD(ParamEnumOption, "tavrin_app_lib::param_spec", "", TAVRIN_FIELD(value), TAVRIN_FIELD(label),
              TAVRIN_FIELD(description),
              TAVRIN_FIELD_DOC(applies_when,
                               " expr-lang 表达式，空串 = 始终可选。上下文变量为请求 proto 顶层字段\n"
                               " （snake_case：images / first_frame / driving_audio / parameters / ...）。"));

// The optional members tell a limit of 0 from no limit at all; the text members have no such
// difference and are empty when nothing was sent.
struct ParamSpec {
  std::string name;
  ParamType type = ParamType::String;
  std::string label;
  std::string description;
  bool required = false;
  // Also empty when the message has a default that sets no member of its one-of, or one that is
  // NaN or infinite.
  std::optional<ParamValue> default_value;
  std::vector<ParamEnumOption> enum_options;
  std::optional<double> min_value;
  std::optional<double> max_value;
  std::optional<std::int32_t> max_items;
  std::optional<std::int32_t> min_length;
  std::optional<std::int32_t> max_length;
  std::string group;
  bool advanced = false;
  std::string widget;
  std::string applies_when;
  friend bool operator==(const ParamSpec&, const ParamSpec&) = default;
};
// default_value goes by "default", which C++ reserves as a keyword and so cannot name the member.
TAVRIN_RECORD(ParamSpec, "tavrin_app_lib::param_spec", "", TAVRIN_FIELD(name), TAVRIN_FIELD(type), TAVRIN_FIELD(label),
              TAVRIN_FIELD(description), TAVRIN_FIELD(required), TAVRIN_FIELD(default_value, "default"),
              TAVRIN_FIELD(enum_options), TAVRIN_FIELD(min_value), TAVRIN_FIELD(max_value), TAVRIN_FIELD(max_items),
              TAVRIN_FIELD(min_length), TAVRIN_FIELD(max_length), TAVRIN_FIELD(group), TAVRIN_FIELD(advanced),
              TAVRIN_FIELD_DOC(widget,
                               " 服务端下发的控件提示，空串 = 客户端自行决定。\n"
                               " 已知取值：select_button / dropdown / radio / slider / switch"),
              TAVRIN_FIELD_DOC(applies_when,
                               " expr-lang 表达式，空串 = 始终生效。上下文变量为请求 proto 顶层字段\n"
                               " （snake_case：images / first_frame / driving_audio / parameters / ...），\n"
                               " 已选参数通过 parameters.<name> 访问。表达式不成立时前端不渲染/禁用。"));

struct ParamSchema {
  std::vector<ParamSpec> params;
  friend bool operator==(const ParamSchema&, const ParamSchema&) = default;
};
TAVRIN_RECORD(ParamSchema, "tavrin_app_lib::param_spec", "", TAVRIN_FIELD(params));

// The chosen values of a request, by parameter name.
using ParamValues = std::map<std::string, ParamValue>;

}  // namespace tavrin_app_lib::param_spec
