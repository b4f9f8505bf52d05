/*
 * Converts the cloud's generated messages into the plain parameter types, and chosen values back
 * into messages. A schema is converted from the top down: each parameter, then its enum options,
 * its default and its bounds. What cannot be carried, a non-finite number or a one-of with nothing
 * set, becomes an absent optional and not an error. The functions share no state and build their
 * results as copies, so a result does not depend on the message it came from.
 */
#include "tavrin/param_spec/proto.hpp"

#include <cmath>

namespace tavrin_app_lib::param_spec {

namespace pb = ::common::types::v1;

ParamType param_type_from_wire(std::int32_t type) {
  switch (type) {
    case 2: return ParamType::Int;
    case 3: return ParamType::Float;
    case 4: return ParamType::Bool;
    case 5: return ParamType::StringArray;
    case 6: return ParamType::Enum;
    // A number without a case, such as 7, does not fail the conversion, so one unknown type leaves
    // the rest of the schema usable.
    default: return ParamType::String;
  }
}

ParamEnumOption enum_option_from_proto(const pb::ParamEnumOption& m) {
  return {m.value(), m.label(), m.description(), m.applies_when()};
}

namespace {
// JSON has no NaN or infinity: such a number is written as null, which reads back as "none" where a
// bound may be absent but not at all as a float default. Both are carried as absent from the start.
std::optional<double> finite(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Nothing comes back in two cases: a non-finite double, and a one-of with no member set. The
// switch has no default label, which lets the compiler warn when the one-of gains a member that is
// not handled here.
std::optional<ParamValue> value_from_proto(const pb::ParamValue& v) {
  switch (v.value_case()) {
    case pb::ParamValue::kStringValue: return ParamValue(v.string_value());
    // The cast picks the int64_t alternative whatever integer type the getter returns.
    case pb::ParamValue::kIntValue: return ParamValue(static_cast<std::int64_t>(v.int_value()));
    case pb::ParamValue::kDoubleValue:
      if (auto d = finite(v.double_value())) return ParamValue(*d);
      return std::nullopt;
    case pb::ParamValue::kBoolValue: return ParamValue(v.bool_value());
    case pb::ParamValue::kStringArrayValue:
      return ParamValue(std::vector<std::string>(v.string_array_value().values().begin(), v.string_array_value().values().end()));
    case pb::ParamValue::VALUE_NOT_SET: break;
  }
  return std::nullopt;
}
}  // namespace

ParamSpec parameter_from_proto(const pb::ParamSpec& m) {
  ParamSpec s;
  s.name = m.name();
  s.type = param_type_from_wire(m.type());
  s.label = m.label();
  s.description = m.description();
  s.required = m.required();
  if (m.has_default_()) s.default_value = value_from_proto(m.default_());
  for (const auto& o : m.enum_options()) s.enum_options.push_back(enum_option_from_proto(o));
  // An unset number reads as 0 from its getter, so without these checks a max_length that was
  // never sent would become a real limit of 0.
  if (m.has_min_value()) s.min_value = finite(m.min_value());
  if (m.has_max_value()) s.max_value = finite(m.max_value());
  if (m.has_max_items()) s.max_items = m.max_items();
  if (m.has_min_length()) s.min_length = m.min_length();
  if (m.has_max_length()) s.max_length = m.max_length();
  s.group = m.group();
  s.advanced = m.advanced();
  s.widget = m.widget();
  s.applies_when = m.applies_when();
  return s;
}

// The caller passes the presence because an unset message field reads as an empty message. A
// schema that is present but has no parameters gives an empty list, not nullopt.
std::optional<ParamSchema> schema_from_proto(bool present, const pb::ParamSchema& m) {
  if (!present) return std::nullopt;
  ParamSchema out;
  for (const auto& p : m.params()) out.params.push_back(parameter_from_proto(p));
  return out;
}

google::protobuf::Map<std::string, pb::ParamValue> parameters_to_proto(const ParamValues& values) {
  google::protobuf::Map<std::string, pb::ParamValue> out;
  for (const auto& [name, value] : values) {
    pb::ParamValue& v = out[name];
    std::visit(
        [&v](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // The types are compared exactly, so the double 1.0 is sent as a double and not as an
          // integer. The last branch takes whatever is left, at present only the string list.
          if constexpr (std::is_same_v<T, std::string>) v.set_string_value(x);
          else if constexpr (std::is_same_v<T, std::int64_t>) v.set_int_value(x);
          else if constexpr (std::is_same_v<T, double>) v.set_double_value(x);
          else if constexpr (std::is_same_v<T, bool>) v.set_bool_value(x);
          else {
            // Taking the mutable member selects it in the one-of even when the list is empty; if
            // only the loop did so, an empty list would arrive as no value set.
            auto* arr = v.mutable_string_array_value();
            for (const auto& s : x) arr->add_values(s);
          }
        },
        static_cast<const ParamValue::variant&>(value));
  }
  return out;
}

}  // namespace tavrin_app_lib::param_spec
