/*
 * Moves JSON between the shared value type and nlohmann's ordered type by walking the tree, one
 * recursive function for each direction. Both walks carry a depth count and give up with false
 * past the limit, which the public wrappers turn into an error text. Parsing stays on the nlohmann
 * side and adds a check for repeated members through a parser callback. Log text goes through the
 * same conversion, so it is written the way requests are.
 */
#include "wire.hpp"
#include "common/result.hpp"

#include <set>
#include <stdexcept>
#include <vector>

namespace resolve_client::rpc::wire {
namespace {

// The root counts as depth 0, so a scalar inside 512 nested arrays is still accepted and one
// inside 513 is refused.
constexpr unsigned kMaxDepth = 512;
const std::string kTooDeep = "recursion limit exceeded";

// Containers are built in a local and moved into out at the end, so a refusal leaves out as it
// was.
bool to_value_at(const WireJson& in, common::json::Value& out, unsigned depth) {
  if (depth > kMaxDepth) return false;
  switch (in.type()) {
    case WireJson::value_t::null:
    case WireJson::value_t::discarded: out = nullptr; return true;
    case WireJson::value_t::boolean: out = in.get<bool>(); return true;
    case WireJson::value_t::number_integer: out = in.get<std::int64_t>(); return true;
    // Kept apart from the signed case so that values above the int64 maximum, such as
    // 18446744073709551615, stay exact.
    case WireJson::value_t::number_unsigned: out = in.get<std::uint64_t>(); return true;
    case WireJson::value_t::number_float: out = in.get<double>(); return true;
    case WireJson::value_t::string: out = in.get_ref<const std::string&>(); return true;
    case WireJson::value_t::binary: out = nullptr; return true;
    case WireJson::value_t::array: {
      common::json::Array a;
      a.reserve(in.size());
      for (const auto& e : in) {
        // The child is converted in place. The reference stays valid because the recursion never
        // appends to this array.
        if (!to_value_at(e, a.emplace_back(), depth + 1)) return false;
      }
      out = std::move(a);
      return true;
    }
    case WireJson::value_t::object: {
      common::json::Object o;
      o.reserve(in.size());
      for (auto it = in.begin(); it != in.end(); ++it) {
        auto& m = o.emplace_back(common::json::Member{it.key(), {}});
        if (!to_value_at(it.value(), m.value, depth + 1)) return false;
      }
      out = std::move(o);
      return true;
    }
  }
  return true;
}

// Unlike to_value_at, this may leave out partly filled when it returns false, so callers must drop
// it.
bool to_wire_at(const Json& in, WireJson& out, unsigned depth) {
  using common::json::Type;
  if (depth > kMaxDepth) return false;
  switch (in.type()) {
    case Type::Null: out = nullptr; return true;
    case Type::Bool: out = in.as_bool(); return true;
    case Type::Int: out = in.as_int(); return true;
    case Type::UInt: out = in.as_uint(); return true;
    case Type::Double: out = in.as_double(); return true;
    case Type::String: out = in.as_string(); return true;
    case Type::Array: {
      out = WireJson::array();
      for (const auto& e : in.as_array()) {
        WireJson j;
        if (!to_wire_at(e, j, depth + 1)) return false;
        out.push_back(std::move(j));
      }
      return true;
    }
    case Type::Object: {
      out = WireJson::object();
      for (const auto& m : in.as_object()) {
        WireJson j;
        if (!to_wire_at(m.value, j, depth + 1)) return false;
        out[m.key] = std::move(j);  // a repeated key keeps its last value, as the wire does
      }
      return true;
    }
  }
  return true;
}

}  // namespace

common::Expected<Json, std::string> to_value(const WireJson& wire) {
  common::json::Value out;
  if (!to_value_at(wire, out, 0)) return std::unexpected(kTooDeep);
  return out;
}

common::Expected<WireJson, std::string> to_wire(const Json& value) {
  WireJson out;
  if (!to_wire_at(value, out, 0)) return std::unexpected(kTooDeep);
  return out;
}

common::Expected<WireJson, std::string> parse_strict(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return std::unexpected("EOF while parsing a value at line 1 column 0");
  // One set of seen names per open object, innermost last: {"a":{"a":1}} passes, {"a":1,"a":2}
  // does not.
  std::vector<std::set<std::string>> keys;
  // The exception thrown here leaves the parser and is caught below, so a repeated member is
  // reported like a syntax error.
  auto cb = [&](int, WireJson::parse_event_t ev, WireJson& parsed) {
    switch (ev) {
      case WireJson::parse_event_t::object_start: keys.emplace_back(); break;
      case WireJson::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case WireJson::parse_event_t::key: {
        auto k = parsed.get<std::string>();
        if (!keys.empty() && !keys.back().insert(k).second)
          throw std::runtime_error("duplicate field `" + k + "`");
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return WireJson::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string dump(const Json& value) {
  auto w = to_wire(value);
  // A value too deep for the wire is still printed, by the shared writer.
  if (!w) return common::json::dump(value);
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  return w->dump(-1, ' ', false, WireJson::error_handler_t::replace);
}

}  // namespace resolve_client::rpc::wire
