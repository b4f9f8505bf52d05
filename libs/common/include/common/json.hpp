// A small JSON document model: what crosses the command boundary, the settings store and stored files.
// Objects keep their members in order and keep repeated keys, so that readers can decide what a
// repeated key means. Parsing and writing live in json.cpp; this header stays light.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include "common/result.hpp"

namespace common::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Type { Null, Bool, Int, UInt, Double, String, Array, Object };

class Value {
public:
  // Defined below, once Member is complete.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(long i);
  Value(long long i);
  Value(unsigned i);
  Value(unsigned long i);
  Value(unsigned long long i);
  Value(double d);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Array a);
  Value(Object o);

  static Value object();
  static Value array();

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { auto t = type(); return t == Type::Int || t == Type::UInt || t == Type::Double; }
  bool is_integer() const { auto t = type(); return t == Type::Int || t == Type::UInt; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_double() const;  // any number as a double
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object access: the last member with that key, or null when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets (replacing every member of that key) or appends; turns a null value into an object first.
  Value& set(std::string key, Value v);
  bool erase(std::string_view key);
  // Appends to an array; turns a null value into an array first.
  Value& push(Value v);

  // Convenience lookups that never throw.
  std::string_view string_or(std::string_view key, std::string_view fallback = {}) const;

  friend bool operator==(const Value& a, const Value& b);

private:
  void set_unsigned(unsigned long long i);
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;  // starts as null
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value Value::object() { return Value(Object{}); }
inline Value Value::array() { return Value(Array{}); }
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) : v_(std::int64_t{i}) {}
inline Value::Value(long i) : v_(std::int64_t{i}) {}
inline Value::Value(long long i) : v_(std::int64_t{i}) {}
inline Value::Value(unsigned i) : v_(std::int64_t{i}) {}
inline Value::Value(unsigned long i) { set_unsigned(i); }
inline Value::Value(unsigned long long i) { set_unsigned(i); }
inline Value::Value(double d) : v_(d) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline void Value::set_unsigned(unsigned long long i) {
  if (i <= static_cast<unsigned long long>(INT64_MAX)) v_ = static_cast<std::int64_t>(i);
  else v_ = static_cast<std::uint64_t>(i);
}

struct ParseOptions {
  unsigned max_depth = 512;
};

// Strict RFC 8259 parsing of one document (surrounding white space allowed). The error text names the
// position: "expected value at line 1 column 3".
common::Expected<Value, std::string> parse(std::string_view text, ParseOptions options = {});

// What dump(parse(text)) answers, checked and written as it reads, without holding the document:
// for texts far larger than their compact writing should cost in memory.
common::Expected<std::string, std::string> compact(std::string_view text, ParseOptions options = {});
// The end of the value that begins at text[pos] of a text as compact writes it (valid, without white
// space): one past its closing mark, or for a number or a literal the position of what follows it.
// Every index stays within the text: a value the text cuts short ends at text.size().
std::size_t value_end(std::string_view text, std::size_t pos);

// Compact writing; strings are escaped, non-ASCII is written as UTF-8.
std::string dump(const Value& v);
void dump_to(std::string& out, const Value& v);
// Two-space indented writing, for files meant to be read by people.
std::string dump_pretty(const Value& v);

// Writing helpers shared with the record layer.
void write_string(std::string& out, std::string_view s);
// A member's opening: a comma first unless `first`, the key as write_string writes it, and a colon.
void write_key(std::string& out, std::string_view key, bool first);
// The end of the run from `from` of characters that a string holds as they are, written or read:
// anything but a quotation mark, a reverse solidus or a control character (below U+0020).
std::size_t plain_run_end(std::string_view s, std::size_t from);
// Reads the string whose opening quotation mark is text[pos] as parse does, appending its characters
// to `out` and moving `pos` past its closing mark; false where parse would refuse it.
[[nodiscard]] bool read_string(std::string_view text, std::size_t& pos, std::string& out);
void write_double(std::string& out, double d);  // shortest form that reads back the same double
void write_float(std::string& out, float f);    // shortest form of the 32-bit value ("29.97")

// Text naming a value the way the readers' error messages do: "integer `1`", "string \"a\"", "map".
std::string describe_unexpected(const Value& v);

}  // namespace common::json
