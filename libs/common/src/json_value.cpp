/*
 * Describes a JSON value to the type registry as an untagged enum. The entry is filled only when
 * insert returns one; the reference by name is returned either way.
 */
#include "common/json_value.hpp"

#include "common/record.hpp"

namespace common {

typedesc::TypeRef Codec<json::Value>::describe(typedesc::Registry& reg) {
  const std::string id = "common::json_value::JsonValue";
  if (auto* entry = reg.insert(id, "JsonValue", "common::json_value", "")) {
    using typedesc::Prim;
    using typedesc::TypeRef;
    entry->is_enum = true;
    entry->tagging = typedesc::Tagging::Untagged;
    // Refers to the entry by its id, so lists and maps can hold the very type being described.
    auto self = TypeRef::named(id);
    entry->variants = {
        {"Null", "Null", "", {}},
        {"Bool", "Bool", "", {TypeRef::primitive(Prim::Bool)}},
        {"Number", "Number", "", {TypeRef::primitive(Prim::F64)}},
        {"String", "String", "", {TypeRef::primitive(Prim::String)}},
        {"Array", "Array", "", {TypeRef::list(self)}},
        {"Object", "Object", "", {TypeRef::map(TypeRef::primitive(Prim::String), self)}},
    };
  }
  return typedesc::TypeRef::named(id);
}

}  // namespace common
