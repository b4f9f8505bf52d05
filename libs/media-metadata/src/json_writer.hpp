// Compact JSON text writer used for the records of this library.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media_metadata/json_value.hpp"

namespace media_metadata::detail {

// Commas are placed with two flags instead of a stack of levels. Keys, values and opening brackets
// call comma() first; open() then sets first_ so that the first member gets no comma, and close()
// clears it, because the closed container is itself an element of its parent. The caller pairs
// begin with end and writes one value after each key.
class JsonWriter {
 public:
  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k) {
    comma();
    string_raw(k);
    out_ += ':';
    after_key_ = true;
  }
  void null() {
    comma();
    out_ += "null";
  }
  void boolean(bool b) {
    comma();
    out_ += b ? "true" : "false";
  }
  void uint(std::uint64_t v) {
    comma();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void sint(std::int64_t v) {
    comma();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void number(double v) {
    comma();
    // JSON has no spelling for NaN or infinity, so both become null.
    if (!std::isfinite(v)) {
      out_ += "null";
      return;
    }
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    out_ += s;
    // to_chars gives the shortest form, which is "5" for 5.0; the suffix makes it "5.0" so that it
    // still reads as a floating-point number. A text such as "1e+30" is left alone.
    if (s.find_first_of(".eE") == std::string_view::npos) out_ += ".0";
  }
  void string(std::string_view s) {
    comma();
    string_raw(s);
  }
  void value(const JsonValue& v);

  template <class T>
  void opt(const std::optional<T>& o) {
    if (!o) {
      null();
    } else if constexpr (std::is_same_v<T, std::string>) {
      string(*o);
    } else if constexpr (std::is_same_v<T, double>) {
      number(*o);
    } else if constexpr (std::is_same_v<T, bool>) {
      // Chosen before the integer branches: bool counts as an unsigned type and would otherwise be
      // written as 1 or 0.
      boolean(*o);
    } else if constexpr (std::is_signed_v<T>) {
      sint(*o);
    } else {
      uint(*o);
    }
  }

 private:
  void open(char c) {
    comma();
    out_ += c;
    first_ = true;
  }
  void close(char c) {
    out_ += c;
    first_ = false;
  }
  void comma() {
    // The value after a key needs no comma, as key() has already placed one and cleared first_.
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out_ += ',';
    first_ = false;
  }
  void string_raw(std::string_view s);

  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
};

}  // namespace media_metadata::detail
