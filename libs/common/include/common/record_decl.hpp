// The record layer's declarations: what a header that declares records needs, and nothing of the generic
// code that writes, reads and describes them (common/record.hpp, included by the files that do).
//
// One declaration per record gives its JSON writing, its strict reading and its typed description.
//
//   struct RenderCompleted { std::uint32_t total_jobs = 0; std::uint32_t success_jobs = 0; };
//   TAVRIN_RECORD(RenderCompleted, "tavrin_app_lib", " doc",
//       TAVRIN_FIELD(total_jobs),                  // wire name "totalJobs", the member's camelCase
//       TAVRIN_FIELD(success_jobs, "succeeded"));  // a wire name of its own
//
//   enum class NotificationType { Success, Info };
//   TAVRIN_ENUM(NotificationType, "tavrin_app_lib", "",
//       TAVRIN_VARIANT(Success, "success"), TAVRIN_VARIANT(Info, "info"));
//
//   struct Shape : std::variant<Circle, Square> { using variant::variant; };
//   TAVRIN_UNION(Shape, "geo", "", common::internally_tagged("type"),
//       TAVRIN_ALT(0, Circle, "circle"), TAVRIN_ALT(1, Square, "square"));
//
// The macros go in the namespace of the type (they declare functions found by argument-dependent
// lookup). Writing: keys in declaration order, absent optionals as null, 32-bit floats in their
// shortest form. Reading: "missing field `x`", "duplicate field `x`", "invalid type: …, expected …",
// "unknown variant `x`, expected one of …"; a record may also be given as an array of its fields.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/types.hpp"

namespace common {

using ReadResult = common::Expected<void, std::string>;

// ---------------------------------------------------------------------------------------------
// Declarations

enum FieldFlags : unsigned {
  kNone = 0,
  kDefault = 1,   // a missing member keeps the field's default value
  kSkip = 2,      // never written, never read, not described
  kOmitNull = 4,  // an absent optional is left out instead of written as null
  kPath = 8,      // its texts name files or folders on this machine (a terminal's relative path means
                  // the terminal's folder)
};

template <class C, class M>
struct Field {
  std::string_view wire;
  M C::*member;
  std::string_view doc;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> make_field(std::string_view wire, M C::*member, std::string_view doc = {}, unsigned flags = kNone) {
  return Field<C, M>{wire, member, doc, flags};
}

enum class Duplicates { Reject, LastWins };

struct RecordOptions {
  Duplicates duplicates = Duplicates::Reject;
};

template <class C, class Fields>
struct RecordInfo {
  std::string_view name;
  std::string_view module;
  std::string_view doc;
  RecordOptions options;
  Fields fields;
};

template <class C, class... F>
constexpr auto make_record(std::string_view name, std::string_view module, std::string_view doc, RecordOptions opt, F... fields) {
  return RecordInfo<C, std::tuple<F...>>{name, module, doc, opt, std::tuple<F...>{fields...}};
}

template <class E>
struct EnumVariant {
  E value;
  std::string_view name;
  std::string_view wire;
  std::string_view doc;
};

template <class E, std::size_t N>
struct EnumInfo {
  std::string_view name;
  std::string_view module;
  std::string_view doc;
  std::array<EnumVariant<E>, N> variants;
};

template <class E, class... V>
constexpr auto make_enum(std::string_view name, std::string_view module, std::string_view doc, V... variants) {
  return EnumInfo<E, sizeof...(V)>{name, module, doc, {variants...}};
}

struct UnionTagging {
  typedesc::Tagging mode = typedesc::Tagging::External;
  std::string_view tag;
  std::string_view content;
};
constexpr UnionTagging externally_tagged() { return {typedesc::Tagging::External, {}, {}}; }
constexpr UnionTagging internally_tagged(std::string_view tag) { return {typedesc::Tagging::Internal, tag, {}}; }
constexpr UnionTagging adjacently_tagged(std::string_view tag, std::string_view content) {
  return {typedesc::Tagging::Adjacent, tag, content};
}
constexpr UnionTagging untagged() { return {typedesc::Tagging::Untagged, {}, {}}; }

template <std::size_t I>
struct UnionAlt {
  static constexpr std::size_t index = I;
  std::string_view name;
  std::string_view wire;
  std::string_view doc;
  unsigned flags = kNone;  // kPath only
};

template <class U, class Alts>
struct UnionInfo {
  std::string_view name;
  std::string_view module;
  std::string_view doc;
  UnionTagging tagging;
  Alts alts;
};

template <class U, class... A>
constexpr auto make_union(std::string_view name, std::string_view module, std::string_view doc, UnionTagging t, A... alts) {
  return UnionInfo<U, std::tuple<A...>>{name, module, doc, t, std::tuple<A...>{alts...}};
}

namespace detail {
// The camelCase of a member's name, made at compile time (the same rule as `to_camel_case`).
template <std::size_t N>
struct MemberName {
  char text[N]{};
  constexpr MemberName(const char (&in)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = in[i];
  }
};
template <MemberName S>
struct CamelWire {
  static constexpr auto make() {
    struct Out {
      std::array<char, sizeof(S.text)> text{};
      std::size_t size = 0;
    } out;
    bool upper = false;
    constexpr std::size_t n = sizeof(S.text) - 1;
    for (std::size_t i = 0; i < n; ++i) {
      char c = S.text[i];
      if (c == '_' && i + 1 < n) {
        upper = true;
        continue;
      }
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      upper = false;
      out.text[out.size++] = c;
    }
    return out;
  }
  static constexpr auto value = make();
  static constexpr std::string_view view{value.text.data(), value.size};
};
// Through a parameter of the record's own declaration, so that the wire name is made only in the files
// that use the record's description.
template <MemberName S, class>
constexpr std::string_view camel_wire() {
  return CamelWire<S>::view;
}
}  // namespace detail

#define TAVRIN_RECORD_EX(Type, Module, Doc, Options, ...)                                        \
  template <class Self = Type>                                                                   \
  [[maybe_unused]] constexpr auto tavrin_record_info(const Type*) {                              \
    return ::common::make_record<Type>(#Type, Module, Doc, Options __VA_OPT__(, ) __VA_ARGS__);  \
  }
#define TAVRIN_RECORD(Type, Module, Doc, ...) TAVRIN_RECORD_EX(Type, Module, Doc, ::common::RecordOptions{} __VA_OPT__(, ) __VA_ARGS__)
// TAVRIN_FIELD(member) takes the member's camelCase as its wire name; TAVRIN_FIELD(member, "wire") names it.
#define TAVRIN_FIELD(...) TAVRIN_FIELD_PICK_(__VA_ARGS__, TAVRIN_FIELD_NAMED_, TAVRIN_FIELD_CAMEL_, )(__VA_ARGS__)
#define TAVRIN_FIELD_PICK_(a, b, chosen, ...) chosen
#define TAVRIN_FIELD_CAMEL_(member) ::common::make_field(::common::detail::camel_wire<#member, Self>(), &Self::member)
#define TAVRIN_FIELD_NAMED_(member, wire) ::common::make_field(wire, &Self::member)
// TAVRIN_FIELD_DOC(member, doc) and TAVRIN_FIELD_EX(member, doc, flags) take the member's camelCase too;
// TAVRIN_FIELD_DOC(member, "wire", doc) and TAVRIN_FIELD_EX(member, "wire", doc, flags) name it.
#define TAVRIN_FIELD_DOC(...) TAVRIN_FIELD_DOC_PICK_(__VA_ARGS__, TAVRIN_FIELD_DOC_NAMED_, TAVRIN_FIELD_DOC_CAMEL_, )(__VA_ARGS__)
#define TAVRIN_FIELD_DOC_PICK_(a, b, c, chosen, ...) chosen
#define TAVRIN_FIELD_DOC_CAMEL_(member, doc) ::common::make_field(::common::detail::camel_wire<#member, Self>(), &Self::member, doc)
#define TAVRIN_FIELD_DOC_NAMED_(member, wire, doc) ::common::make_field(wire, &Self::member, doc)
#define TAVRIN_FIELD_EX(...) TAVRIN_FIELD_EX_PICK_(__VA_ARGS__, TAVRIN_FIELD_EX_NAMED_, TAVRIN_FIELD_EX_CAMEL_, )(__VA_ARGS__)
#define TAVRIN_FIELD_EX_PICK_(a, b, c, d, chosen, ...) chosen
#define TAVRIN_FIELD_EX_CAMEL_(member, doc, flags) \
  ::common::make_field(::common::detail::camel_wire<#member, Self>(), &Self::member, doc, flags)
#define TAVRIN_FIELD_EX_NAMED_(member, wire, doc, flags) ::common::make_field(wire, &Self::member, doc, flags)
// A field whose texts are paths of files or folders: TAVRIN_PATH_FIELD(member) or TAVRIN_PATH_FIELD(member, "wire").
#define TAVRIN_PATH_FIELD(...) TAVRIN_FIELD_PICK_(__VA_ARGS__, TAVRIN_PATH_FIELD_NAMED_, TAVRIN_PATH_FIELD_CAMEL_, )(__VA_ARGS__)
#define TAVRIN_PATH_FIELD_CAMEL_(member) \
  ::common::make_field(::common::detail::camel_wire<#member, Self>(), &Self::member, {}, ::common::kPath)
#define TAVRIN_PATH_FIELD_NAMED_(member, wire) ::common::make_field(wire, &Self::member, {}, ::common::kPath)

#define TAVRIN_ENUM(Type, Module, Doc, ...)                                        \
  template <class Self = Type>                                                     \
  [[maybe_unused]] constexpr auto tavrin_enum_info(const Type*) {                  \
    return ::common::make_enum<Type>(#Type, Module, Doc, __VA_ARGS__);             \
  }
#define TAVRIN_VARIANT(value, wire) ::common::EnumVariant<Self>{Self::value, #value, wire, {}}
#define TAVRIN_VARIANT_DOC(value, wire, doc) ::common::EnumVariant<Self>{Self::value, #value, wire, doc}

#define TAVRIN_UNION(Type, Module, Doc, Tagging, ...)                              \
  template <class Self = Type>                                                     \
  [[maybe_unused]] constexpr auto tavrin_union_info(const Type*) {                 \
    return ::common::make_union<Type>(#Type, Module, Doc, Tagging, __VA_ARGS__);   \
  }
#define TAVRIN_ALT(index, name, wire) ::common::UnionAlt<index>{#name, wire, {}}
#define TAVRIN_ALT_DOC(index, name, wire, doc) ::common::UnionAlt<index>{#name, wire, doc}
#define TAVRIN_ALT_EX(index, name, wire, doc, flags) ::common::UnionAlt<index>{#name, wire, doc, flags}

// ---------------------------------------------------------------------------------------------
// Detection

template <class T>
concept IsRecord = requires(const T* p) { tavrin_record_info(p); };
template <class T>
concept IsEnum = requires(const T* p) { tavrin_enum_info(p); };
template <class T>
concept IsUnion = requires(const T* p) { tavrin_union_info(p); };

template <class C>
inline constexpr auto record_info_v = tavrin_record_info(static_cast<const C*>(nullptr));
template <class U>
inline constexpr auto union_info_v = tavrin_union_info(static_cast<const U*>(nullptr));

template <class T, class = void>
struct Codec;  // write / read / describe, one specialisation per kind of type

namespace detail {
// The texts of reading errors, for codecs of their own.
std::string invalid_type(const json::Value& v, std::string_view expected);
std::string invalid_value(const json::Value& v, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);
}  // namespace detail

// Free-form JSON, described as the named type JsonValue.
template <>
struct Codec<json::Value> {
  static void write(std::string& out, const json::Value& v) { json::dump_to(out, v); }
  static ReadResult read(const json::Value& v, json::Value& out) {
    out = v;
    return {};
  }
  static typedesc::TypeRef describe(typedesc::Registry& reg);  // json_value.cpp
};

// A large record's reading, writing and description compiled once: TAVRIN_RECORD_COMPILED(Type) after
// its TAVRIN_RECORD in the header, TAVRIN_RECORD_CODEC(Type) in one source file (in the same namespace).
// Every other file that answers, reads or describes it calls those functions instead of instantiating
// the generic code for the record and everything it contains.
#define TAVRIN_RECORD_COMPILED(Type)                                                        \
  void tavrin_codec_write(std::string& out, const Type& v);                                 \
  ::common::ReadResult tavrin_codec_read(const ::common::json::Value& v, Type& out);        \
  ::common::typedesc::TypeRef tavrin_codec_describe(::common::typedesc::Registry& reg, const Type*)

}  // namespace common
