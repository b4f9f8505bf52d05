/*
 * Keeps the descriptions of named types and writes them out as JSON or as TypeScript declarations.
 * A Registry owns each NamedType in order_ and finds it by identity through by_id_. A TypeRef
 * names another type by its identity, which to_typescript() turns into the declared name through
 * the Registry; the JSON form keeps the identity. Types therefore have to be registered before
 * text that refers to them is rendered, or the bare identity appears instead.
 */
#include "common/types.hpp"

#include <fmt/format.h>

namespace common::typedesc {

std::string_view prim_name(Prim p) {
  switch (p) {
    case Prim::Bool: return "bool";
    case Prim::I8: return "i8";
    case Prim::I16: return "i16";
    case Prim::I32: return "i32";
    case Prim::I64: return "i64";
    case Prim::U8: return "u8";
    case Prim::U16: return "u16";
    case Prim::U32: return "u32";
    case Prim::U64: return "u64";
    case Prim::Usize: return "usize";
    case Prim::F32: return "f32";
    case Prim::F64: return "f64";
    case Prim::String: return "String";
    case Prim::Unit: return "()";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

bool Registry::contains(std::string_view identity) const { return by_id_.find(identity) != by_id_.end(); }

namespace {
// "tavrin_app_lib::media_library" -> "MediaLibrary": the module's last segment, as a type name prefix.
std::string module_prefix(std::string_view module) {
  // A module without "::" is taken whole.
  auto sep = module.rfind("::");
  std::string_view last = sep == std::string_view::npos ? module : module.substr(sep + 2);
  std::string out;
  bool upper = true;
  for (char c : last) {
    // Separators are dropped and raise the next character; a digit there uses up the raise, so
    // "a_1b" gives "A1b".
    if (c == '_' || c == '-' || c == '.') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

bool name_taken(const std::vector<std::unique_ptr<NamedType>>& entries, std::string_view name) {
  for (const auto& e : entries)
    if (e->name == name) return true;
  return false;
}
}  // namespace

// An identity already present returns nullptr and leaves the first entry as it was. Otherwise the
// result points to the entry on the heap, so it stays valid while order_ grows. Only identity,
// name, module and doc are set here; fields, variants and generics are left for the caller.
NamedType* Registry::insert(std::string identity, std::string name, std::string module, std::string doc) {
  if (contains(identity)) return nullptr;
  // Names are what the bindings declare: a second type under a name already given is qualified by
  // its module, so the two never merge into one declaration.
  if (name_taken(order_, name)) {
    // A second "Settings", from "app::media_library", becomes "MediaLibrarySettings"; if that is
    // taken too, "MediaLibrarySettings2", then 3 and so on.
    std::string qualified = module_prefix(module) + name;
    for (int n = 2; name_taken(order_, qualified); ++n) qualified = module_prefix(module) + name + std::to_string(n);
    name = std::move(qualified);
  }
  auto t = std::make_unique<NamedType>();
  // Copied, not moved: `identity` is still needed as the key for by_id_ below.
  t->identity = identity;
  t->name = std::move(name);
  t->module = std::move(module);
  t->doc = std::move(doc);
  // Taken before the move into order_, which leaves `t` empty.
  NamedType* raw = t.get();
  order_.push_back(std::move(t));
  by_id_.emplace(std::move(identity), raw);
  return raw;
}

const NamedType* Registry::find(std::string_view identity) const {
  auto it = by_id_.find(identity);
  return it == by_id_.end() ? nullptr : it->second;
}

NamedType* Registry::find(std::string_view identity) {
  auto it = by_id_.find(identity);
  return it == by_id_.end() ? nullptr : it->second;
}

// Yields an object with one key that tells the kind, nested as the type is: an optional list of
// strings gives {"optional":{"list":{"primitive":"String"}}}.
json::Value to_json(const TypeRef& t) {
  json::Value v = json::Value::object();
  auto args = [&] {
    json::Value a = json::Value::array();
    for (const auto& x : t.args) a.push(to_json(x));
    return a;
  };
  switch (t.kind) {
    case TypeRef::Kind::Primitive: v.set("primitive", std::string(prim_name(t.prim))); break;
    // at() checks the index, so a reference without its argument throws instead of reading past
    // the end.
    case TypeRef::Kind::Optional: v.set("optional", to_json(t.args.at(0))); break;
    case TypeRef::Kind::List: v.set("list", to_json(t.args.at(0))); break;
    case TypeRef::Kind::Tuple: v.set("tuple", args()); break;
    case TypeRef::Kind::Map: {
      json::Value m = json::Value::object();
      m.set("key", to_json(t.args.at(0)));
      m.set("value", to_json(t.args.at(1)));
      v.set("map", std::move(m));
      break;
    }
    case TypeRef::Kind::Named: {
      json::Value r = json::Value::object();
      r.set("identity", t.name);
      r.set("generics", args());
      v.set("reference", std::move(r));
      break;
    }
    case TypeRef::Kind::Generic: v.set("generic", t.name); break;
  }
  return v;
}

// The result has either a "struct" key or an "enum" key, never both, so a reader can tell the two
// apart by which is there.
json::Value to_json(const NamedType& t) {
  json::Value v = json::Value::object();
  v.set("identity", t.identity);
  v.set("name", t.name);
  v.set("module", t.module);
  v.set("docs", t.doc);
  json::Value gens = json::Value::array();
  for (const auto& g : t.generics) gens.push(g);
  v.set("generics", std::move(gens));
  if (!t.is_enum) {
    json::Value fields = json::Value::array();
    for (const auto& f : t.fields) {
      json::Value fv = json::Value::object();
      fv.set("name", f.name);
      fv.set("docs", f.doc);
      fv.set("optional", f.optional);
      fv.set("type", to_json(f.type));
      fields.push(std::move(fv));
    }
    v.set("struct", std::move(fields));
  } else {
    json::Value e = json::Value::object();
    const char* tagging = "external";
    switch (t.tagging) {
      case Tagging::None: tagging = "unit"; break;
      case Tagging::External: tagging = "external"; break;
      case Tagging::Internal: tagging = "internal"; break;
      case Tagging::Adjacent: tagging = "adjacent"; break;
      case Tagging::Untagged: tagging = "untagged"; break;
    }
    e.set("repr", tagging);
    // Tag and content are left out when empty, rather than written as empty strings.
    if (!t.tag.empty()) e.set("tag", t.tag);
    if (!t.content.empty()) e.set("content", t.content);
    json::Value vars = json::Value::array();
    for (const auto& var : t.variants) {
      json::Value vv = json::Value::object();
      vv.set("name", var.name);
      // `wire` is the text that typescript_definition() puts in the declaration; `name` appears
      // only here.
      vv.set("wire", var.wire);
      vv.set("docs", var.doc);
      json::Value p = json::Value::array();
      for (const auto& x : var.payload) p.push(to_json(x));
      vv.set("fields", std::move(p));
      vars.push(std::move(vv));
    }
    e.set("variants", std::move(vars));
    v.set("enum", std::move(e));
  }
  return v;
}

namespace {
// The JSON writer serves here because a JSON string is also a valid TypeScript string literal.
std::string ts_string_literal(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// Quotes a key unless it is made of ASCII letters, digits, _ and $ and does not begin with a
// digit: max_size stays bare, "max-size" and "2d" are quoted. An empty key is quoted as well.
std::string ts_key(std::string_view k) {
  bool plain = !k.empty() && !(k[0] >= '0' && k[0] <= '9');
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$')) plain = false;
  return plain ? std::string(k) : ts_string_literal(k);
}

std::string ts_fields(const std::vector<FieldDesc>& fields, const Registry& reg) {
  std::string out = "{ ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += "; ";
    out += ts_key(fields[i].name) + ": " + to_typescript(fields[i].type, reg);
  }
  out += " }";
  return out;
}
}  // namespace

// Calls itself for the arguments, so nested types come out in one expression. Named types are only
// referred to here; their bodies come from typescript_definition(), which is why a type that
// contains itself does not recurse without end.
std::string to_typescript(const TypeRef& t, const Registry& reg) {
  switch (t.kind) {
    case TypeRef::Kind::Primitive:
      switch (t.prim) {
        case Prim::Bool: return "boolean";
        case Prim::String: return "string";
        case Prim::Unit: return "null";
        // Integers of every width and both floating-point kinds share this.
        default: return "number";
      }
    case TypeRef::Kind::Optional: return to_typescript(t.args.at(0), reg) + " | null";
    case TypeRef::Kind::List: {
      auto inner = to_typescript(t.args.at(0), reg);
      // Without the parentheses, a list of optional strings would read string | null[], where the
      // [] binds to null alone. Any space triggers them, so a map or a tuple of several types is
      // wrapped too, which does not change its meaning.
      if (inner.find(' ') != std::string::npos) inner = "(" + inner + ")";
      return inner + "[]";
    }
    case TypeRef::Kind::Tuple: {
      // An empty tuple is written like Prim::Unit.
      if (t.args.empty()) return "null";
      std::string out = "[";
      for (std::size_t i = 0; i < t.args.size(); ++i) {
        if (i) out += ", ";
        out += to_typescript(t.args[i], reg);
      }
      return out + "]";
    }
    case TypeRef::Kind::Map:
      // A mapped type takes a union of string literals as its key as well as plain string.
      return "{ [key in " + to_typescript(t.args.at(0), reg) + "]: " + to_typescript(t.args.at(1), reg) + " }";
    case TypeRef::Kind::Named: {
      const NamedType* n = reg.find(t.name);
      std::string out = n ? n->name : t.name;
      if (!t.args.empty()) {
        out += "<";
        for (std::size_t i = 0; i < t.args.size(); ++i) {
          if (i) out += ", ";
          out += to_typescript(t.args[i], reg);
        }
        out += ">";
      }
      return out;
    }
    case TypeRef::Kind::Generic: return t.name;
  }
  return "unknown";
}

// Gives one complete exported declaration: the doc comment if there is one, then the head with its
// generics, then the body. A struct becomes an object type, an enum a union with one alternative
// per variant.
std::string typescript_definition(const NamedType& t, const Registry& reg) {
  std::string head = "export type " + t.name;
  if (!t.generics.empty()) {
    head += "<";
    for (std::size_t i = 0; i < t.generics.size(); ++i) {
      if (i) head += ", ";
      head += t.generics[i];
    }
    head += ">";
  }
  std::string doc;
  if (!t.doc.empty()) {
    doc = "/**\n";
    std::size_t start = 0;
    // Splits the doc at line ends, each line behind " *". No space is added, so one has to come
    // from the doc itself. A doc that ends in a line end gives a last, bare " *" line, because
    // `start` may equal the size.
    while (start <= t.doc.size()) {
      auto end = t.doc.find('\n', start);
      if (end == std::string::npos) end = t.doc.size();
      doc += " *" + t.doc.substr(start, end - start) + "\n";
      start = end + 1;
    }
    doc += " */\n";
  }
  if (!t.is_enum) return doc + head + " = " + ts_fields(t.fields, reg) + ";\n";

  std::vector<std::string> alts;
  for (const auto& v : t.variants) {
    // front() is undefined on an empty vector, hence the test first.
    std::string payload = v.payload.empty() ? std::string() : to_typescript(v.payload.front(), reg);
    switch (t.tagging) {
      case Tagging::None: alts.push_back(ts_string_literal(v.wire)); break;
      // With wire "added" and a string payload this gives { added: string }; without a payload,
      // just "added".
      case Tagging::External:
        alts.push_back(v.payload.empty() ? ts_string_literal(v.wire)
                                          : "{ " + ts_key(v.wire) + ": " + payload + " }");
        break;
      case Tagging::Internal:
        // The payload is joined by &, so its own fields sit beside the tag: with tag "type", ({
        // type: "added" } & Item). The parentheses keep each intersection together within the
        // union.
        alts.push_back("({ " + ts_key(t.tag) + ": " + ts_string_literal(v.wire) + " }" +
                       (v.payload.empty() ? std::string() : " & " + payload) + ")");
        break;
      case Tagging::Adjacent:
        // Tag and payload have separate keys here: { t: "added"; c: string }. A variant without a
        // payload has no content key at all.
        alts.push_back("{ " + ts_key(t.tag) + ": " + ts_string_literal(v.wire) +
                       (v.payload.empty() ? std::string() : "; " + ts_key(t.content) + ": " + payload) + " }");
        break;
      case Tagging::Untagged: alts.push_back(v.payload.empty() ? "null" : payload); break;
    }
  }
  std::string body;
  for (std::size_t i = 0; i < alts.size(); ++i) {
    if (i) body += " | ";
    body += alts[i];
  }
  // An enum without variants has no possible value, and an empty right-hand side would not be
  // valid TypeScript.
  if (body.empty()) body = "never";
  return doc + head + " = " + body + ";\n";
}

}  // namespace common::typedesc
