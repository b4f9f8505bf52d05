// The generic binder of clip XML documents to plain records.
//
// Each record type is declared once: its type name and its keys in declaration order, each key with
// its form ("@attr", "Child" or "$value"), value type (text, u16, u32, record) and presence. One
// binder fills any declared record from the pull reader's events; a document binds whole or gives
// one error ("missing field `x`", "duplicate field `x`", "invalid type: …, expected …", or the
// reader's own).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "media_metadata/error.hpp"

namespace media_metadata::maker_formats::xml_bind {

enum class Form : std::uint8_t { Attr, Child, Content };
enum class Kind : std::uint8_t { Text, U16, U32, Record };
enum class Presence : std::uint8_t { Required, Optional, Defaulted, List, ListNonEmpty };

struct RecordType;

struct Key {
  std::string_view name;  // as declared, "@" included
  Form form;
  Kind kind;
  Presence presence;
  const RecordType& (*sub)();                // Record: the item's type
  void (*set_text)(void* rec, std::string v);  // Text
  void (*set_number)(void* rec, std::uint32_t v);  // U16 (checked beforehand) and U32
  void* (*new_record)(void* rec);            // Record: the value to fill (a new item for lists)
};

struct RecordType {
  std::string_view name;
  std::span<const Key> keys;
};

// Reads a whole document into `root` of type `type`. `text` must be valid UTF-8.
Result<void> read_document(std::string_view text, const RecordType& type, void* root);

// Bytes that are not UTF-8 fail here, before any reading.
Result<std::string_view> utf8_text(std::span<const std::uint8_t> bytes);

// ---- declaring keys from member pointers

template <class R>
struct Bind;  // specialised per record type: static constexpr RecordType type

namespace detail {
template <class C, class M>
C class_of(M C::*);
template <class C, class M>
M member_of(M C::*);

template <class T>
struct Opt {
  static constexpr bool value = false;
  using type = T;
};
template <class T>
struct Opt<std::optional<T>> {
  static constexpr bool value = true;
  using type = T;
};
template <class T>
struct Vec {
  static constexpr bool value = false;
};
template <class T>
struct Vec<std::vector<T>> {
  static constexpr bool value = true;
  using type = T;
};
}  // namespace detail

// A key of member `M`; its value type follows from the member's type.
template <auto M>
constexpr Key key(std::string_view name, Presence presence) {
  using C = decltype(detail::class_of(M));
  using T = decltype(detail::member_of(M));
  Form form = name.starts_with('@') ? Form::Attr : name == "$value" ? Form::Content : Form::Child;
  Key k{name, form, Kind::Text, presence, nullptr, nullptr, nullptr, nullptr};
  if constexpr (detail::Vec<T>::value) {
    using R = typename detail::Vec<T>::type;
    k.kind = Kind::Record;
    k.sub = []() -> const RecordType& { return Bind<R>::type; };
    k.new_record = [](void* rec) -> void* { return &(static_cast<C*>(rec)->*M).emplace_back(); };
  } else {
    using V = typename detail::Opt<T>::type;
    if constexpr (std::is_same_v<V, std::string>) {
      k.kind = Kind::Text;
      k.set_text = [](void* rec, std::string v) { static_cast<C*>(rec)->*M = std::move(v); };
    } else if constexpr (std::is_same_v<V, std::uint16_t> || std::is_same_v<V, std::uint32_t>) {
      k.kind = std::is_same_v<V, std::uint16_t> ? Kind::U16 : Kind::U32;
      k.set_number = [](void* rec, std::uint32_t v) { static_cast<C*>(rec)->*M = static_cast<V>(v); };
    } else {
      k.kind = Kind::Record;
      k.sub = []() -> const RecordType& { return Bind<V>::type; };
      if constexpr (detail::Opt<T>::value)
        k.new_record = [](void* rec) -> void* { return &(static_cast<C*>(rec)->*M).emplace(); };
      else
        k.new_record = [](void* rec) -> void* { return &(static_cast<C*>(rec)->*M); };
    }
  }
  return k;
}

}  // namespace media_metadata::maker_formats::xml_bind
