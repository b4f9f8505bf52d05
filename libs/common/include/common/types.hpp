// Typed descriptions of the values that cross the command boundary: primitives, containers and named
// records or enumerations kept once each in a registry. The interface's bindings are generated from them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace common::typedesc {

enum class Prim { Bool, I8, I16, I32, I64, U8, U16, U32, U64, Usize, F32, F64, String, Unit };

std::string_view prim_name(Prim p);  // "bool", "i32", "String", "()" ...

struct TypeRef {
  enum class Kind { Primitive, Optional, List, Tuple, Map, Named, Generic };
  Kind kind = Kind::Primitive;
  Prim prim = Prim::Unit;
  std::string name;  // Named: the identity (module path and name); Generic: the parameter's name
  std::vector<TypeRef> args;

  static TypeRef primitive(Prim p) { return TypeRef{Kind::Primitive, p, {}, {}}; }
  static TypeRef optional(TypeRef t) { return TypeRef{Kind::Optional, Prim::Unit, {}, {std::move(t)}}; }
  static TypeRef list(TypeRef t) { return TypeRef{Kind::List, Prim::Unit, {}, {std::move(t)}}; }
  static TypeRef map(TypeRef k, TypeRef v) { return TypeRef{Kind::Map, Prim::Unit, {}, {std::move(k), std::move(v)}}; }
  static TypeRef tuple(std::vector<TypeRef> items) { return TypeRef{Kind::Tuple, Prim::Unit, {}, std::move(items)}; }
  static TypeRef named(std::string identity, std::vector<TypeRef> args = {}) {
    return TypeRef{Kind::Named, Prim::Unit, std::move(identity), std::move(args)};
  }
  static TypeRef generic(std::string param) { return TypeRef{Kind::Generic, Prim::Unit, std::move(param), {}}; }
};

struct FieldDesc {
  std::string name;  // the wire key
  std::string doc;
  TypeRef type;
  bool optional = false;  // may be missing on reading
  bool file_path = false;  // texts in it name files or folders on this machine
};

struct VariantDesc {
  std::string name;  // the variant's own name
  std::string wire;  // its name on the wire
  std::string doc;
  std::vector<TypeRef> payload;  // empty: a unit variant
  bool file_path = false;        // texts in its payload name files or folders on this machine
};

enum class Tagging { None, External, Internal, Adjacent, Untagged };

struct NamedType {
  std::string identity;
  std::string name;
  std::string module;
  std::string doc;
  std::vector<std::string> generics;
  bool is_enum = false;
  std::vector<FieldDesc> fields;
  std::vector<VariantDesc> variants;
  Tagging tagging = Tagging::None;  // enumerations only
  std::string tag;                   // Internal and Adjacent
  std::string content;               // Adjacent
};

class Registry {
public:
  bool contains(std::string_view identity) const;
  // Creates the entry on first mention; returns null when it existed already.
  NamedType* insert(std::string identity, std::string name, std::string module, std::string doc);
  const NamedType* find(std::string_view identity) const;
  NamedType* find(std::string_view identity);
  const std::vector<std::unique_ptr<NamedType>>& entries() const { return order_; }

private:
  std::map<std::string, NamedType*, std::less<>> by_id_;
  std::vector<std::unique_ptr<NamedType>> order_;
};

json::Value to_json(const TypeRef& t);
json::Value to_json(const NamedType& t);

// TypeScript rendering of a reference (named types by their short name).
std::string to_typescript(const TypeRef& t, const Registry& reg);
// "export type Name = ...;" for one entry.
std::string typescript_definition(const NamedType& t, const Registry& reg);

}  // namespace common::typedesc
