#include "resolve_client/rpc/json.hpp"

namespace resolve_client::rpc {
namespace {

constexpr unsigned kMaxDepth = 512;
const std::string kTooDeep = "recursion limit exceeded";

bool to_value_at(const Json& in, common::json::Value& out, unsigned depth) {
  if (depth > kMaxDepth) return false;
  switch (in.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out = nullptr; return true;
    case Json::value_t::boolean: out = in.get<bool>(); return true;
    case Json::value_t::number_integer: out = in.get<std::int64_t>(); return true;
    case Json::value_t::number_unsigned: out = in.get<std::uint64_t>(); return true;
    case Json::value_t::number_float: out = in.get<double>(); return true;
    case Json::value_t::string: out = in.get_ref<const std::string&>(); return true;
    case Json::value_t::binary: out = nullptr; return true;
    case Json::value_t::array: {
      common::json::Array a;
      a.reserve(in.size());
      for (const auto& e : in) {
        if (!to_value_at(e, a.emplace_back(), depth + 1)) return false;
      }
      out = std::move(a);
      return true;
    }
    case Json::value_t::object: {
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

bool to_wire_at(const common::json::Value& in, Json& out, unsigned depth) {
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
      out = Json::array();
      for (const auto& e : in.as_array()) {
        Json j;
        if (!to_wire_at(e, j, depth + 1)) return false;
        out.push_back(std::move(j));
      }
      return true;
    }
    case Type::Object: {
      out = Json::object();
      for (const auto& m : in.as_object()) {
        Json j;
        if (!to_wire_at(m.value, j, depth + 1)) return false;
        out[m.key] = std::move(j);  // a repeated key keeps its last value, as the wire does
      }
      return true;
    }
  }
  return true;
}

}  // namespace

[[nodiscard]] std::expected<common::json::Value, std::string> to_value(const Json& wire) {
  common::json::Value out;
  if (!to_value_at(wire, out, 0)) return std::unexpected(kTooDeep);
  return out;
}

[[nodiscard]] std::expected<Json, std::string> to_wire(const common::json::Value& value) {
  Json out;
  if (!to_wire_at(value, out, 0)) return std::unexpected(kTooDeep);
  return out;
}

}  // namespace resolve_client::rpc
