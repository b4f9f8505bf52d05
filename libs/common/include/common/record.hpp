// The record layer's generic code: the writing, reading and description of every kind of type, for the
// files that write, read or describe records. Headers that only declare records include
// common/record_decl.hpp (the declaration macros are described there).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "common/types.hpp"

namespace common {

namespace detail {
// Writes the shortest round-trip text of an integer.
void write_int(std::string& out, std::int64_t v);
// Unsigned values have a writer of their own because those above 9223372036854775807 have no
// std::int64_t form.
void write_uint(std::string& out, std::uint64_t v);

// A Codec is chosen by exact type, so what decltype gives for a field or a tuple element, such as
// `const std::string&`, is first reduced to `std::string`.
template <class T>
using Bare = std::remove_cvref_t<T>;

// Finds the std::variant a union type derives from. Converting a `const U*` to a pointer to its
// base lets the compiler deduce the alternatives; `base` is only named inside decltype, so it
// needs no body.
template <class U>
struct VariantOf {
  template <class... X>
  static std::variant<X...> base(const std::variant<X...>*);
  using type = decltype(base(static_cast<const U*>(nullptr)));
};
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Public entry points

template <class T>
void write(std::string& out, const T& v) { Codec<T>::write(out, v); }

template <class T>
std::string to_json_string(const T& v) {
  std::string out;
  Codec<T>::write(out, v);
  return out;
}

// Goes through text: the value is written, then parsed again, so the tree holds exactly what a
// reader of the written JSON would get, at the cost of both passes. Text that does not parse gives
// a default Value and no error. A json::Value is handed back as it is.
template <class T>
json::Value to_json(const T& v) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return v;
  } else {
    auto parsed = json::parse(to_json_string(v));
    return parsed ? std::move(*parsed) : json::Value();
  }
}

// T must be default-constructible. The read starts from a fresh T, so the fields a record may
// leave out keep the values its own initialisers gave them, and a half-filled T is dropped when
// the read fails.
template <class T>
common::Expected<T, std::string> from_json(const json::Value& v) {
  T out{};
  TAVRIN_TRY_VOID(Codec<T>::read(v, out));
  return out;
}

// Malformed text and well-formed JSON of the wrong shape both come back as the error string; the
// caller cannot tell them apart by type.
template <class T>
common::Expected<T, std::string> from_json_string(std::string_view text) {
  auto v = TAVRIN_TRY(json::parse(text));
  return from_json<T>(v);
}

template <class T>
typedesc::TypeRef describe(typedesc::Registry& reg) { return Codec<T>::describe(reg); }

// ---------------------------------------------------------------------------------------------
// Primitives

template <>
struct Codec<bool> {
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static ReadResult read(const json::Value& v, bool& out) {
    if (!v.is_bool()) return std::unexpected(detail::invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
  }
  static typedesc::TypeRef describe(typedesc::Registry&) { return typedesc::TypeRef::primitive(typedesc::Prim::Bool); }
};

template <class T>
constexpr typedesc::Prim int_prim() {
  // Where std::size_t and std::uint64_t are one type, as on 64-bit Linux, the two cannot be told
  // apart and a size is described as U64. Usize appears only where they differ.
  if constexpr (std::is_same_v<T, std::size_t> && !std::is_same_v<std::size_t, std::uint64_t>) return typedesc::Prim::Usize;
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return typedesc::Prim::I8;
    else if constexpr (sizeof(T) == 2) return typedesc::Prim::I16;
    else if constexpr (sizeof(T) == 4) return typedesc::Prim::I32;
    else return typedesc::Prim::I64;
  } else {
    if constexpr (sizeof(T) == 1) return typedesc::Prim::U8;
    else if constexpr (sizeof(T) == 2) return typedesc::Prim::U16;
    else if constexpr (sizeof(T) == 4) return typedesc::Prim::U32;
    else return typedesc::Prim::U64;
  }
}

// Covers std::int8_t and std::uint8_t too, which are written as numbers and not as characters.
// Plain char is left out, so a char field does not quietly become a number.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  static void write(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) detail::write_int(out, static_cast<std::int64_t>(v));
    else detail::write_uint(out, static_cast<std::uint64_t>(v));
  }
  // Reads without narrowing: a number outside T's range is an invalid value, as 300 is for
  // std::uint8_t. A value held as neither Int nor UInt is refused as the wrong type, even where
  // its fraction is zero.
  static ReadResult read(const json::Value& v, T& out) {
    const auto name = typedesc::prim_name(int_prim<T>());
    if (v.type() == json::Type::Int) {
      std::int64_t i = v.as_int();
      if constexpr (std::is_signed_v<T>) {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) || i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(detail::invalid_value(v, name));
      } else {
        // The sign is tested before the cast: -1 cast to std::uint64_t is 18446744073709551615,
        // which would pass the upper bound of a 64-bit T.
        if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(detail::invalid_value(v, name));
      }
      out = static_cast<T>(i);
      return {};
    }
    if (v.type() == json::Type::UInt) {
      std::uint64_t u = v.as_uint();
      // The maximum of a signed T is not negative, so comparing as unsigned is exact:
      // 9223372036854775808 is refused for std::int64_t and taken for std::uint64_t.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::unexpected(detail::invalid_value(v, name));
      out = static_cast<T>(u);
      return {};
    }
    return std::unexpected(detail::invalid_type(v, name));
  }
  static typedesc::TypeRef describe(typedesc::Registry&) { return typedesc::TypeRef::primitive(int_prim<T>()); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void write(std::string& out, T v) {
    // A float is not widened before it is written: as a double, 0.1f is about 0.10000000149011612,
    // and the text would carry those extra digits.
    if constexpr (std::is_same_v<T, float>) json::write_float(out, v);
    else json::write_double(out, static_cast<double>(v));
  }
  static ReadResult read(const json::Value& v, T& out) {
    if (!v.is_number()) return std::unexpected(detail::invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64"));
    // The number is taken as a double and then converted, so a float field holds the nearest float
    // to what the text said.
    out = static_cast<T>(v.as_double());
    return {};
  }
  static typedesc::TypeRef describe(typedesc::Registry&) {
    return typedesc::TypeRef::primitive(std::is_same_v<T, float> ? typedesc::Prim::F32 : typedesc::Prim::F64);
  }
};

template <>
struct Codec<std::string> {
  static void write(std::string& out, const std::string& v) { json::write_string(out, v); }
  static ReadResult read(const json::Value& v, std::string& out) {
    if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "a string"));
    out = v.as_string();
    return {};
  }
  static typedesc::TypeRef describe(typedesc::Registry&) { return typedesc::TypeRef::primitive(typedesc::Prim::String); }
};

template <>
struct Codec<std::monostate> {
  static void write(std::string& out, const std::monostate&) { out += "null"; }
  static ReadResult read(const json::Value& v, std::monostate&) {
    if (!v.is_null()) return std::unexpected(detail::invalid_type(v, "unit"));
    return {};
  }
  static typedesc::TypeRef describe(typedesc::Registry&) { return typedesc::TypeRef::primitive(typedesc::Prim::Unit); }
};

// ---------------------------------------------------------------------------------------------
// Containers

template <class T>
struct Codec<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) Codec<T>::write(out, *v);
    else out += "null";
  }
  // Null empties the optional, also when it held a value before. Since an empty inner optional is
  // written as null too, an optional of an optional does not keep its two kinds of empty apart:
  // both read back as the outer one empty.
  static ReadResult read(const json::Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    // Read into a local first, so `out` keeps what it held when the inner value is refused.
    T inner{};
    if (auto r = Codec<T>::read(v, inner); !r) return r;
    out = std::move(inner);
    return {};
  }
  static typedesc::TypeRef describe(typedesc::Registry& reg) { return typedesc::TypeRef::optional(Codec<T>::describe(reg)); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    bool first = true;
    for (const auto& x : v) {
      if (!first) out.push_back(',');
      first = false;
      // std::vector<bool> packs its elements into bits and does not hand out references to real
      // bools; the cast makes each element a plain bool whatever its iterator yields.
      if constexpr (std::is_same_v<T, bool>) Codec<bool>::write(out, static_cast<bool>(x));
      else Codec<T>::write(out, x);
    }
    out.push_back(']');
  }
  static ReadResult read(const json::Value& v, std::vector<T>& out) {
    if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
    // The array replaces what `out` held, such as a default list, and is not added to it. When an
    // element is refused, `out` is left with the elements before it.
    out.clear();
    out.reserve(v.as_array().size());
    for (const auto& x : v.as_array()) {
      T item{};
      if (auto r = Codec<T>::read(x, item); !r) return r;
      out.push_back(std::move(item));
    }
    return {};
  }
  static typedesc::TypeRef describe(typedesc::Registry& reg) { return typedesc::TypeRef::list(Codec<T>::describe(reg)); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void write(std::string& out, const std::map<std::string, T>& v) {
    out.push_back('{');
    bool first = true;
    // std::map walks its keys in sorted order, so equal maps give equal text whatever order they
    // were filled in.
    for (const auto& [k, x] : v) {
      json::write_key(out, k, first);
      first = false;
      Codec<T>::write(out, x);
    }
    out.push_back('}');
  }
  static ReadResult read(const json::Value& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return std::unexpected(detail::invalid_type(v, "a map"));
    out.clear();
    for (const auto& m : v.as_object()) {
      T item{};
      if (auto r = Codec<T>::read(m.value, item); !r) return r;
      // A repeated key keeps its last value, but each occurrence is read on the way: in a map of
      // integers, {"a":"x","a":2} fails on "x". A record whose duplicates are LastWins reads only
      // the last one.
      out.insert_or_assign(m.key, std::move(item));
    }
    return {};
  }
  static typedesc::TypeRef describe(typedesc::Registry& reg) {
    return typedesc::TypeRef::map(typedesc::TypeRef::primitive(typedesc::Prim::String), Codec<T>::describe(reg));
  }
};

template <class... T>
struct Codec<std::tuple<T...>> {
  static void write(std::string& out, const std::tuple<T...>& v) {
    // A tuple of no elements stands for unit and is null, not an empty array; read asks for the
    // same.
    if constexpr (sizeof...(T) == 0) {
      out += "null";
    } else {
      out.push_back('[');
      // The fold over the comma operator runs left to right: separator, then the flag, then the
      // element, one after the other for each member of the tuple.
      std::apply([&](const auto&... x) {
        bool first = true;
        ((out += first ? "" : ",", first = false, Codec<detail::Bare<decltype(x)>>::write(out, x)), ...);
      }, v);
      out.push_back(']');
    }
  }
  static ReadResult read(const json::Value& v, std::tuple<T...>& out) {
    if constexpr (sizeof...(T) == 0) {
      if (!v.is_null()) return std::unexpected(detail::invalid_type(v, "unit"));
      return {};
    } else {
      if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a tuple"));
      const auto& a = v.as_array();
      if (a.size() != sizeof...(T))
        return std::unexpected(detail::invalid_length(a.size(), "a tuple of size " + std::to_string(sizeof...(T))));
      // Holds the first failure: once it is an error the fold below skips the remaining elements,
      // so a later success cannot overwrite it. The length was checked above, so each a[i++] is
      // within the array.
      ReadResult res;
      std::size_t i = 0;
      std::apply([&](auto&... x) {
        ((res ? (res = Codec<detail::Bare<decltype(x)>>::read(a[i++], x), 0) : 0), ...);
      }, out);
      return res;
    }
  }
  static typedesc::TypeRef describe(typedesc::Registry& reg) {
    // The braces matter: the elements of a braced list are evaluated left to right, so nested
    // types reach the registry in the tuple's order. Function arguments would give no such order.
    return typedesc::TypeRef::tuple({Codec<T>::describe(reg)...});
  }
};

// ---------------------------------------------------------------------------------------------
// Records

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Calls f(std::integral_constant<std::size_t, I>{}) for each field of record C in declaration order.
// The callers take each field as a constant (FieldAt), never by reference: a description the code reads
// by reference has to be stored in the executable, and every text it names is then an address that the
// loader rewrites at each start of a position-independent program (thousands of fields, tens of pages).
template <class C>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(record_info_v<C>.fields)>>;
}
template <class C, std::size_t I>
constexpr auto field_at() {
  return std::get<I>(record_info_v<C>.fields);
}
// The index arrives as a type, so the callback is compiled once for each field and may use it in
// `constexpr` and `if constexpr`. A `return` in the callback ends that field only, not the walk;
// callbacks that must stop early test their own result at the top.
template <class C, class F>
void for_each_field(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<field_count<C>()>{});
}
// A text of a description as a string (the view taken by value, so that no description is referred to).
inline std::string text_of(std::string_view s) { return std::string(s); }

// Writes the fields without the braces around them, so that a union can put its tag in the same
// object. `first` says whether no key stands in the object yet; it is passed in and updated so
// that commas come out right across both writers.
template <class C>
void write_record_fields(std::string& out, const C& v, bool& first) {
  for_each_field<C>([&](auto index) {
    constexpr auto field = field_at<C, decltype(index)::value>();
    if constexpr (!(field.flags & kSkip)) {
      const auto& value = v.*(field.member);
      using M = Bare<decltype(value)>;
      if constexpr (IsOptional<M>::value) {
        // An empty optional with kOmitNull leaves its key out altogether; without the flag it is
        // written as "key":null. The flag has no effect on a field that is not an optional.
        if ((field.flags & kOmitNull) && !value) return;
      }
      constexpr std::string_view wire = field.wire;
      json::write_key(out, wire, first);
      first = false;
      Codec<M>::write(out, value);
    }
  });
}

// Takes an object by wire name or, as a short form, an array by position. `out` must come in
// holding its defaults: a field that may be left out is not touched when it is absent. Keys that
// match no field are ignored, and so is the key of a kSkip field. On failure `out` may be partly
// filled.
template <class C>
ReadResult read_record(const json::Value& v, C& out) {
  constexpr std::string_view name = record_info_v<C>.name;
  constexpr std::size_t n = field_count<C>();
  if (v.is_array()) {
    const auto& a = v.as_array();
    std::size_t idx = 0;
    ReadResult res;
    for_each_field<C>([&](auto index) {
      constexpr auto field = field_at<C, decltype(index)::value>();
      if (!res || (field.flags & kSkip)) return;
      using M = Bare<decltype(out.*(field.member))>;
      // For fields a, b and c where only c has kDefault, [1,2] is accepted and [1] is refused with
      // length 1. Unlike in an object, an optional without kDefault may not be left out here; it
      // has to be given as null.
      if (idx >= a.size()) {
        // A short array leaves out trailing fields only where they have a default.
        if (field.flags & kDefault) return;
        res = std::unexpected(invalid_length(a.size(), "struct " + text_of(name) + " with " + std::to_string(n) + " elements"));
        return;
      }
      res = Codec<M>::read(a[idx++], out.*(field.member));
    });
    // Elements beyond the last field are refused rather than ignored: [1,2,3,4] for three fields
    // fails, naming 3 as the expected count.
    if (res && idx < a.size())
      res = std::unexpected(invalid_length(a.size(), std::to_string(idx) + " elements in sequence"));
    return res;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct " + text_of(name)));
  // One slot more than there are fields, so that a record without fields still gets an array with
  // an element. The same holds for `last` below.
  std::array<bool, n + 1> seen{};
  ReadResult res;
  // Where a repeated key keeps its last value, only that occurrence is read: the earlier ones are
  // gone as if the object had been parsed into a map first.
  constexpr bool last_wins = record_info_v<C>.options.duplicates == Duplicates::LastWins;
  // Points into the members of `v`. The second walk compares addresses with these, so both walks
  // have to go over the same stored object, not over copies of it.
  std::array<const json::Member*, n + 1> last{};
  if constexpr (last_wins) {
    for (const auto& m : v.as_object()) {
      for_each_field<C>([&](auto index) {
        constexpr std::size_t my = decltype(index)::value;
        constexpr std::string_view wire = field_at<C, my>().wire;
        // Each later match overwrites the pointer, which leaves the last one: of {"a":"x","a":2}
        // only the 2 is read, and the "x" cannot fail the record.
        if (wire == m.key) last[my] = &m;
      });
    }
  }
  // Members are handled in the order of the JSON, so the error told is that of the earliest bad
  // member, not of the first declared field. Missing fields are looked for only after every member
  // has been read.
  for (const auto& m : v.as_object()) {
    for_each_field<C>([&](auto index) {
      constexpr std::size_t my = decltype(index)::value;
      constexpr auto field = field_at<C, my>();
      constexpr std::string_view wire = field.wire;
      if (!res || (field.flags & kSkip) || wire != m.key) return;
      if (last_wins && last[my] != &m) return;
      if (seen[my] && !last_wins) {
        res = std::unexpected("duplicate field `" + text_of(wire) + "`");
        return;
      }
      seen[my] = true;
      using M = Bare<decltype(out.*(field.member))>;
      res = Codec<M>::read(m.value, out.*(field.member));
    });
    if (!res) return res;
  }
  // What is left now is neither seen, skipped nor defaulted. The walk is in declaration order, so
  // the first missing field declared is the one named.
  for_each_field<C>([&](auto index) {
    constexpr std::size_t my = decltype(index)::value;
    constexpr auto field = field_at<C, my>();
    if (!res || seen[my] || (field.flags & (kSkip | kDefault))) return;
    using M = Bare<decltype(out.*(field.member))>;
    // An absent optional counts as null and is emptied, even when the record's initialiser gave it
    // a value. To keep that initial value the field needs kDefault, which returned above.
    if constexpr (IsOptional<M>::value) {
      (out.*(field.member)).reset();
    } else {
      res = std::unexpected("missing field `" + text_of(field.wire) + "`");
    }
  });
  return res;
}

template <class C>
void describe_record_fields(typedesc::Registry& reg, std::vector<typedesc::FieldDesc>& out) {
  for_each_field<C>([&](auto index) {
    constexpr auto field = field_at<C, decltype(index)::value>();
    if constexpr (!(field.flags & kSkip)) {
      using M = Bare<decltype(static_cast<const C*>(nullptr)->*(field.member))>;
      typedesc::FieldDesc d;
      d.name = text_of(field.wire);
      d.doc = text_of(field.doc);
      d.type = Codec<M>::describe(reg);
      // Here `optional` means that the reader accepts an object without the field, so a plain type
      // with kDefault is marked too, not only a std::optional.
      d.optional = IsOptional<M>::value || (field.flags & kDefault);
      d.file_path = (field.flags & kPath) != 0;
      out.push_back(std::move(d));
    }
  });
}

}  // namespace detail

// The generic codec of a record; records declared TAVRIN_RECORD_COMPILED reach it only in the one
// file that holds their TAVRIN_RECORD_CODEC.
template <class C>
struct RecordCodec {
  static void write(std::string& out, const C& v) {
    out.push_back('{');
    bool first = true;
    detail::write_record_fields(out, v, first);
    out.push_back('}');
  }
  static ReadResult read(const json::Value& v, C& out) { return detail::read_record(v, out); }
  // The id is entered before the fields are described. A record that reaches itself, as through a
  // list of its own type, then meets its id already there and is answered by name instead of being
  // described without end. Module and name together make the id, so two types may not share both.
  static typedesc::TypeRef describe(typedesc::Registry& reg) {
    constexpr std::string_view name = record_info_v<C>.name, module = record_info_v<C>.module, doc = record_info_v<C>.doc;
    std::string id = detail::text_of(module) + "::" + detail::text_of(name);
    if (auto* entry = reg.insert(id, detail::text_of(name), detail::text_of(module), detail::text_of(doc))) {
      std::vector<typedesc::FieldDesc> fields;
      detail::describe_record_fields<C>(reg, fields);
      // the registry may have grown while describing the fields; look the entry up again
      reg.find(id)->fields = std::move(fields);
      (void)entry;
    }
    return typedesc::TypeRef::named(id);
  }
};

// Only the write function is looked for, by argument-dependent lookup in the record's namespace;
// its read and describe counterparts are then taken for granted. The declaration must be visible
// before the first use of Codec<C>, since the answer for a type has to be the same throughout the
// program.
template <class C>
concept HasCompiledCodec = requires(std::string& out, const C& v) { tavrin_codec_write(out, v); };

template <IsRecord C>
struct Codec<C> {
  static void write(std::string& out, const C& v) {
    if constexpr (HasCompiledCodec<C>) tavrin_codec_write(out, v);
    else RecordCodec<C>::write(out, v);
  }
  static ReadResult read(const json::Value& v, C& out) {
    if constexpr (HasCompiledCodec<C>) return tavrin_codec_read(v, out);
    else return RecordCodec<C>::read(v, out);
  }
  static typedesc::TypeRef describe(typedesc::Registry& reg) {
    // The null pointer only carries the type, to choose the overload; there is no object to
    // describe.
    if constexpr (HasCompiledCodec<C>) return tavrin_codec_describe(reg, static_cast<const C*>(nullptr));
    else return RecordCodec<C>::describe(reg);
  }
};

// The compiled codec of a record declared TAVRIN_RECORD_COMPILED (common/record_decl.hpp), in one source
// file; for the largest records the writing, the reading and the description may go in three files, so
// that they compile side by side: TAVRIN_RECORD_CODEC_WRITE, _READ and _DESCRIBE.
#define TAVRIN_RECORD_CODEC_WRITE(Type) \
  void tavrin_codec_write(std::string& out, const Type& v) { ::common::RecordCodec<Type>::write(out, v); }
// Calls RecordCodec and not Codec<Type>: Codec would see the compiled function and call back into
// it without end. The other two do the same.
#define TAVRIN_RECORD_CODEC_READ(Type)                                                            \
  ::common::ReadResult tavrin_codec_read(const ::common::json::Value& v, Type& out) {             \
    return ::common::RecordCodec<Type>::read(v, out);                                             \
  }
#define TAVRIN_RECORD_CODEC_DESCRIBE(Type)                                                          \
  ::common::typedesc::TypeRef tavrin_codec_describe(::common::typedesc::Registry& reg, const Type*) { \
    return ::common::RecordCodec<Type>::describe(reg);                                              \
  }
// Belongs in the record's own namespace, where Codec<Type> finds the functions. They are ordinary
// functions, not inline, so expanding this in two source files of one program defines them twice
// and the link fails.
#define TAVRIN_RECORD_CODEC(Type) \
  TAVRIN_RECORD_CODEC_WRITE(Type) \
  TAVRIN_RECORD_CODEC_READ(Type)  \
  TAVRIN_RECORD_CODEC_DESCRIBE(Type)

// ---------------------------------------------------------------------------------------------
// Enumerations without payload, written by name

template <IsEnum E>
struct Codec<E> {
  // Found by argument-dependent lookup on the enumeration's type; the null pointer selects the
  // overload and is not read.
  static constexpr auto info() { return tavrin_enum_info(static_cast<const E*>(nullptr)); }
  // A value that was not declared comes out as null, which read refuses, so such a value does not
  // survive a round trip. Where two variants share a value, the first declared gives the name.
  static void write(std::string& out, E v) {
    for (const auto& var : info().variants)
      if (var.value == v) {
        json::write_string(out, var.wire);
        return;
      }
    out += "null";
  }
  // The wire name must match exactly, letter case included; the enumeration's number is not
  // accepted.
  static ReadResult read(const json::Value& v, E& out) {
    if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "a string"));
    for (const auto& var : info().variants)
      if (var.wire == v.as_string()) {
        out = var.value;
        return {};
      }
    // Reached only when no name matched, so the list of names for the message costs nothing on a
    // successful read.
    std::vector<std::string_view> names;
    for (const auto& var : info().variants) names.push_back(var.wire);
    return std::unexpected(detail::unknown_variant(v.as_string(), names));
  }
  static typedesc::TypeRef describe(typedesc::Registry& reg) {
    constexpr auto i = info();
    std::string id = std::string(i.module) + "::" + std::string(i.name);
    // The entry can be filled through this pointer because nothing else is registered meanwhile;
    // describing records and unions registers further types, so those look their entry up again.
    if (auto* entry = reg.insert(id, std::string(i.name), std::string(i.module), std::string(i.doc))) {
      entry->is_enum = true;
      entry->tagging = typedesc::Tagging::None;
      for (const auto& var : i.variants)
        entry->variants.push_back(typedesc::VariantDesc{std::string(var.name), std::string(var.wire), std::string(var.doc), {}});
    }
    return typedesc::TypeRef::named(id);
  }
};

// Name of an enumeration value on the wire ("" when not declared).
template <IsEnum E>
std::string_view enum_wire_name(E v) {
  for (const auto& var : tavrin_enum_info(static_cast<const E*>(nullptr)).variants)
    if (var.value == v) return var.wire;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Enumerations with payload: a type derived from std::variant

namespace detail {

// Each descriptor's type carries its variant index as a constant, from which the callback gets the
// alternative's type at compile time. The callback runs for each one, so those that want a single
// match have to guard against the rest themselves.
template <class U, class F>
void for_each_alt(F&& f) {
  constexpr const auto& info = union_info_v<U>;
  std::apply([&](const auto&... alt) { (f(alt), ...); }, info.alts);
}

// Goes through VariantOf because std::variant_alternative is defined for std::variant itself, not
// for a class derived from it.
template <class U, std::size_t I>
using AltType = std::variant_alternative_t<I, typename VariantOf<U>::type>;

}  // namespace detail

// The tagging mode decides the shape. For an alternative "move" holding 5, with tag "t" and
// content "c": External gives {"move":5}, Adjacent {"t":"move","c":5}, and the default case the
// bare 5. Internal puts a record's fields beside the tag, as in {"t":"move","x":5}.
template <IsUnion U>
struct Codec<U> {
  static constexpr const auto& info() { return union_info_v<U>; }

  static void write(std::string& out, const U& v) {
    constexpr const auto& i = union_info_v<U>;
    const std::size_t active = v.index();
    detail::for_each_alt<U>([&](const auto& alt) {
      constexpr std::size_t I = std::decay_t<decltype(alt)>::index;
      // Only the active alternative goes on, but the body below is compiled for every one; code
      // that would not compile for some payload types therefore needs `if constexpr`, as the
      // record case has.
      if (I != active) return;
      using A = detail::AltType<U, I>;
      const A& payload = std::get<I>(static_cast<const typename detail::VariantOf<U>::type&>(v));
      constexpr bool unit = std::is_same_v<A, std::monostate>;
      switch (i.tagging.mode) {
        case typedesc::Tagging::External:
          // An alternative without payload is just its name, "stop". Reading also takes the longer
          // {"stop":null}.
          if (unit) {
            json::write_string(out, alt.wire);
          } else {
            out.push_back('{');
            json::write_key(out, alt.wire, true);
            Codec<A>::write(out, payload);
            out.push_back('}');
          }
          break;
        case typedesc::Tagging::Internal:
          out.push_back('{');
          json::write_key(out, i.tagging.tag, true);
          json::write_string(out, alt.wire);
          if constexpr (IsRecord<A>) {
            // Not the first key, for the tag is already written. The fields share the object with
            // the tag, so none of them may have the tag's name, or that key would stand twice.
            bool first = false;
            detail::write_record_fields(out, payload, first);
          }
          out.push_back('}');
          break;
        case typedesc::Tagging::Adjacent:
          out.push_back('{');
          json::write_key(out, i.tagging.tag, true);
          json::write_string(out, alt.wire);
          if (!unit) {
            json::write_key(out, i.tagging.content, false);
            Codec<A>::write(out, payload);
          }
          out.push_back('}');
          break;
        default:
          Codec<A>::write(out, payload);
      }
    });
  }

  static std::vector<std::string_view> names() {
    std::vector<std::string_view> n;
    detail::for_each_alt<U>([&](const auto& alt) { n.push_back(alt.wire); });
    return n;
  }

  // Reads into a fresh payload and builds the union only on success, so a refused attempt leaves
  // `out` as it was. The untagged form relies on this when it tries one alternative after another.
  template <std::size_t I>
  static ReadResult read_alt(const json::Value& payload, U& out) {
    using A = detail::AltType<U, I>;
    A a{};
    if (auto r = Codec<A>::read(payload, a); !r) return r;
    // Chosen by index and not by type, because two alternatives may hold the same type under
    // different names.
    out = U(std::in_place_index<I>, std::move(a));
    return {};
  }

  // Reads the alternative named `name` from `payload`.
  static ReadResult read_named(std::string_view name, const json::Value& payload, U& out) {
    // The failure is prepared first and stands if no name matches. A match replaces it with the
    // outcome of reading the payload, so a known name with a bad payload reports the payload's
    // error.
    ReadResult res = std::unexpected(detail::unknown_variant(name, names()));
    bool done = false;
    detail::for_each_alt<U>([&](const auto& alt) {
      constexpr std::size_t I = std::decay_t<decltype(alt)>::index;
      if (done || alt.wire != name) return;
      done = true;
      res = read_alt<I>(payload, out);
    });
    return res;
  }

  static ReadResult read(const json::Value& v, U& out) {
    constexpr const auto& i = union_info_v<U>;
    switch (i.tagging.mode) {
      case typedesc::Tagging::External: {
        // A bare name is read with a default Value as its payload, which suits an alternative
        // without one; for a record payload it fails with that record's own error.
        if (v.is_string()) return read_named(v.as_string(), json::Value(), out);
        // Exactly one key, for the key is the name: {"a":1,"b":2} would not say which alternative
        // is meant.
        if (v.is_object() && v.as_object().size() == 1)
          return read_named(v.as_object()[0].key, v.as_object()[0].value, out);
        return std::unexpected(detail::invalid_type(v, "enum " + std::string(i.name)));
      }
      case typedesc::Tagging::Internal: {
        // The short form: an array of the tag and then the payload's fields in their order.
        if (v.is_array()) {
          const auto& a = v.as_array();
          if (a.empty()) return std::unexpected(detail::invalid_length(0, "internally tagged enum " + std::string(i.name)));
          if (!a[0].is_string()) return std::unexpected(detail::invalid_type(a[0], "a string"));
          // The elements after the tag, copied into an array of their own: ["move",1,2] gives the
          // payload [1,2], which a record reads by position.
          const json::Value rest(json::Array(a.begin() + 1, a.end()));
          ReadResult res = std::unexpected(detail::unknown_variant(a[0].as_string(), names()));
          bool done = false;
          detail::for_each_alt<U>([&](const auto& alt) {
            constexpr std::size_t I = std::decay_t<decltype(alt)>::index;
            if (done || alt.wire != a[0].as_string()) return;
            done = true;
            using A = detail::AltType<U, I>;
            if constexpr (std::is_same_v<A, std::monostate>) {
              // An alternative without payload is the tag alone: ["stop"] is taken, while
              // ["stop",1] is refused with length 2.
              if (a.size() > 1) {
                res = std::unexpected(detail::invalid_length(a.size(), "1 element in sequence"));
              } else {
                out = U(std::in_place_index<I>);
                res = {};
              }
            } else {
              res = read_alt<I>(rest, out);
            }
          });
          return res;
        }
        if (!v.is_object()) return std::unexpected(detail::invalid_type(v, "internally tagged enum " + std::string(i.name)));
        const json::Value* tag = v.find(i.tagging.tag);
        if (!tag) return std::unexpected("missing field `" + std::string(i.tagging.tag) + "`");
        if (!tag->is_string()) return std::unexpected(detail::invalid_type(*tag, "a string"));
        // Unit alternatives take no payload; records read the same object (the tag is ignored there).
        ReadResult res = std::unexpected(detail::unknown_variant(tag->as_string(), names()));
        bool done = false;
        detail::for_each_alt<U>([&](const auto& alt) {
          constexpr std::size_t I = std::decay_t<decltype(alt)>::index;
          if (done || alt.wire != tag->as_string()) return;
          done = true;
          using A = detail::AltType<U, I>;
          if constexpr (std::is_same_v<A, std::monostate>) {
            out = U(std::in_place_index<I>);
            res = {};
          } else {
            res = read_alt<I>(v, out);
          }
        });
        return res;
      }
      case typedesc::Tagging::Adjacent: {
        const std::string expected = "adjacently tagged enum " + std::string(i.name);
        // Stands in for content that was left out. It is static so that the reference passed on
        // has an object behind it, and is made once for all calls.
        static const json::Value null_value;
        // The short form: an array of the tag and the content.
        if (v.is_array()) {
          const auto& a = v.as_array();
          // Both elements are required here, also for an alternative without payload, which has to
          // be given as ["stop",null].
          if (a.size() != 2) return std::unexpected(detail::invalid_length(a.size(), expected));
          if (!a[0].is_string()) return std::unexpected(detail::invalid_type(a[0], "a string"));
          return read_named(a[0].as_string(), a[1], out);
        }
        if (!v.is_object()) return std::unexpected(detail::invalid_type(v, expected));
        const json::Value* tag = nullptr;
        const json::Value* content = nullptr;
        for (const auto& m : v.as_object()) {
          // Picks which of the two pointers this key fills. Both are collected before the payload
          // is read, because the content may stand before the tag that says how to read it. A
          // second tag or content is an error, since its slot is already filled.
          const json::Value** slot = m.key == i.tagging.tag ? &tag : m.key == i.tagging.content ? &content : nullptr;
          if (!slot) continue;  // other keys are ignored
          if (*slot) return std::unexpected("duplicate field `" + m.key + "`");
          *slot = &m.value;
        }
        if (!tag) return std::unexpected("missing field `" + std::string(i.tagging.tag) + "`");
        if (!tag->is_string()) return std::unexpected(detail::invalid_type(*tag, "a string"));
        if (!content) {
          // Only an alternative without payload may leave the content out.
          bool known = false, unit = false;
          detail::for_each_alt<U>([&](const auto& alt) {
            constexpr std::size_t I = std::decay_t<decltype(alt)>::index;
            if (alt.wire != tag->as_string()) return;
            known = true;
            unit = std::is_same_v<detail::AltType<U, I>, std::monostate>;
          });
          // An unknown name is let through, so that read_named reports it as an unknown variant
          // rather than as missing content.
          if (known && !unit) return std::unexpected("missing field `" + std::string(i.tagging.content) + "`");
        }
        return read_named(tag->as_string(), content ? *content : null_value, out);
      }
      default: {
        ReadResult res = std::unexpected("data did not match any variant of untagged enum " + std::string(i.name));
        bool done = false;
        // The first alternative that reads wins, so their declared order matters: with an integer
        // before a double, 5 becomes the integer and 5.5 the double. A record whose fields may all
        // be left out accepts {} and would hide the records after it. The reasons of the failed
        // attempts are dropped for the one general message.
        detail::for_each_alt<U>([&](const auto& alt) {
          constexpr std::size_t I = std::decay_t<decltype(alt)>::index;
          if (done) return;
          if (read_alt<I>(v, out)) {
            done = true;
            res = {};
          }
        });
        return res;
      }
    }
  }

  static typedesc::TypeRef describe(typedesc::Registry& reg) {
    constexpr const auto& i = union_info_v<U>;
    std::string id = std::string(i.module) + "::" + std::string(i.name);
    // Entered before its payloads are described, so a union that contains itself ends at its own
    // name. The variants are gathered in a local list and the entry is looked up afterwards,
    // because describing the payloads may grow the registry and move its entries.
    if (reg.insert(id, std::string(i.name), std::string(i.module), std::string(i.doc))) {
      std::vector<typedesc::VariantDesc> vars;
      detail::for_each_alt<U>([&](const auto& alt) {
        constexpr std::size_t I = std::decay_t<decltype(alt)>::index;
        using A = detail::AltType<U, I>;
        typedesc::VariantDesc d{std::string(alt.name), std::string(alt.wire), std::string(alt.doc), {}, (alt.flags & kPath) != 0};
        // An empty payload list marks an alternative without payload; otherwise it holds the one
        // type.
        if constexpr (!std::is_same_v<A, std::monostate>) d.payload.push_back(Codec<A>::describe(reg));
        vars.push_back(std::move(d));
      });
      auto* entry = reg.find(id);
      entry->is_enum = true;
      entry->tagging = i.tagging.mode;
      entry->tag = std::string(i.tagging.tag);
      entry->content = std::string(i.tagging.content);
      entry->variants = std::move(vars);
    }
    return typedesc::TypeRef::named(id);
  }
};

// snake_case to lower camelCase: "new_path" -> "newPath", digits kept ("r3d_sdk" -> "r3dSdk").
std::string to_camel_case(std::string_view snake);
// CamelCase to kebab-case: "ExitBlockedEvent" -> "exit-blocked-event".
std::string to_kebab_case(std::string_view camel);

}  // namespace common
