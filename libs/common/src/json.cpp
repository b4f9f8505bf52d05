/*
 * Reads JSON text into a tree of values, writes such trees back as text, and looks up, changes,
 * compares and describes them. Parsing is a recursive descent with one cursor over the text; the
 * first failure is stored with its place, and false travels back up to the entry point. The
 * compact path follows the same grammar but appends to the output as it reads. Writing goes
 * through one recursive function, which shares its string and number writers with the error
 * descriptions. Objects are sequences of members, so duplicate keys survive parsing and the lookup
 * decides which one counts.
 */
#include "common/json.hpp"
#include "common/assert.hpp"
#include "common/utf8.hpp"
#include "common/result.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common::json {

// Integers beyond 2^53 may be rounded. Anything that is not a number gives 0.0, so a caller that
// must tell the two apart checks the type first.
double Value::as_double() const {
  switch (type()) {
    case Type::Int: return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::UInt: return static_cast<double>(std::get<std::uint64_t>(v_));
    case Type::Double: return std::get<double>(v_);
    default: return 0.0;
  }
}

// Searches from the back, so the last duplicate wins: in {"a":1,"a":2} the key a gives 2. The
// pointer refers to the stored member and does not outlive it. Null means either no object or no
// such key.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  for (auto it = o.rbegin(); it != o.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

// Shares the const search. Casting const away is sound because this overload is chosen only for a
// value that is not const.
Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// A null value becomes an object first. The first member with the key is overwritten in place and
// later ones go: setting a to 9 in {"a":1,"b":2,"a":3} leaves {"a":9,"b":2}.
Value& Value::set(std::string key, Value v) {
  if (is_null()) v_ = Object{};
  auto& o = as_object();
  for (auto it = o.begin(); it != o.end();) {
    if (it->key == key) {
      it->value = std::move(v);
      // drop later duplicates so that the key is held once
      auto keep = it;
      // The scan starts behind the kept member, which would otherwise match its own key and be
      // erased.
      ++it;
      while (it != o.end()) {
        if (it->key == keep->key) it = o.erase(it);
        else ++it;
      }
      return keep->value;
    }
    ++it;
  }
  o.push_back(Member{std::move(key), std::move(v)});
  return o.back().value;
}

// Removes every duplicate; if only the last one went, find would bring up an earlier one. The
// result tells whether anything was removed.
bool Value::erase(std::string_view key) {
  if (!is_object()) return false;
  auto& o = as_object();
  auto before = o.size();
  std::erase_if(o, [&](const Member& m) { return m.key == key; });
  return o.size() != before;
}

// A null value becomes an array first. The reference returned is to the stored element.
Value& Value::push(Value v) {
  if (is_null()) v_ = Array{};
  auto& a = as_array();
  a.push_back(std::move(v));
  return a.back();
}

// A member of another type counts as absent: for {"a":1} the key a gives the fallback. The view
// points into the stored string or into the caller's fallback and must not outlive it.
std::string_view Value::string_or(std::string_view key, std::string_view fallback) const {
  const Value* v = find(key);
  if (v && v->is_string()) return v->as_string();
  return fallback;
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number() && a.type() != b.type()) {
    // With a double on one side both are compared as doubles, so 1 equals 1.0. Large integers are
    // rounded by this: 9007199254740993 equals 9007199254740992.0.
    if (a.type() == Type::Double || b.type() == Type::Double) return a.as_double() == b.as_double();
    return false;  // an int64 and a uint64 that is beyond int64 never compare equal
  }
  // Objects are compared as sequences, so the order of members counts: {"a":1,"b":2} differs from
  // {"b":2,"a":1}.
  return a.v_ == b.v_;
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

// Declared ahead because the parser's compact path writes its scalars with it.
void dump_impl(std::string& out, const Value& v, int indent, int level);

// Good for one parse: neither the position nor the error is reset. The reading methods share a
// contract: they start at the first byte of their item, leave pos_ just behind it on success, and
// on failure return false with error_ set.
class Parser {
public:
  Parser(std::string_view text, ParseOptions opt) : s_(text), opt_(opt) {}

  common::Expected<Value, std::string> run() {
    skip_ws();
    Value v;
    if (!parse_value(v, 0)) return std::unexpected(error_);
    skip_ws();
    if (pos_ != s_.size()) {
      fail("trailing characters");
      return std::unexpected(error_);
    }
    return v;
  }

  // The text as dump(parse(text)) writes it, without building the document: the same checks, the same
  // errors, and no more memory than the output and one scalar.
  common::Expected<std::string, std::string> compact() {
    std::string out;
    // The input's length is only an estimate: whitespace is dropped, but a number can grow, as
    // `1e2` does to 100.0.
    out.reserve(s_.size());
    skip_ws();
    if (!compact_value(out, 0)) return std::unexpected(error_);
    skip_ws();
    if (pos_ != s_.size()) {
      fail("trailing characters");
      return std::unexpected(error_);
    }
    return out;
  }

  // The byte at pos must be the opening quote, since parse_string steps over it unchecked. The
  // caller's pos moves only on success; out is appended to, and may hold part of the string after
  // a failure.
  [[nodiscard]] bool string_at(std::size_t& pos, std::string& out) {
    pos_ = pos;
    if (!parse_string(out)) return false;
    pos = pos_;
    return true;
  }

private:
  bool fail(std::string_view what) {
    if (error_.empty()) {
      std::size_t line = 1, col = 1;
      for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
        if (s_[i] == '\n') { ++line; col = 1; } else { ++col; }
      }
      error_ = fmt::format("{} at line {} column {}", what, line, col);
    }
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++pos_;
      else break;
    }
  }

  // substr stops at the end of the text, so a cut word such as `nul` just compares unequal. What
  // follows the word is left to the caller: `nullx` passes here and fails on the x. After a
  // mismatch pos_ still stands at the word's start, where the error then points.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) { pos_ += word.size(); return true; }
    return fail("expected value");
  }

  // Chooses by the first byte; callers have skipped whitespace before. depth counts the containers
  // around this value: with max_depth 2, [[1]] is read and [[[1]]] fails.
  bool parse_value(Value& out, unsigned depth) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    char c = s_[pos_];
    switch (c) {
      case 'n': if (!literal("null")) return false; out = Value(); return true;
      case 't': if (!literal("true")) return false; out = Value(true); return true;
      case 'f': if (!literal("false")) return false; out = Value(false); return true;
      case '"': {
        std::string str;
        if (!parse_string(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case '[': return parse_array(out, depth + 1);
      case '{': return parse_object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return fail("expected value");
    }
  }

  bool compact_value(std::string& out, unsigned depth) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    const char c = s_[pos_];
    if (c == '[') return compact_array(out, depth + 1);
    if (c == '{') return compact_object(out, depth + 1);
    Value scalar;
    if (!parse_value(scalar, depth)) return false;
    dump_impl(out, scalar, -1, 0);
    return true;
  }

  // Mirrors parse_array check for check, so that both paths report the same error for the same
  // text. A change to the grammar has to be made in both; the same goes for compact_object and
  // parse_object.
  bool compact_array(std::string& out, unsigned depth) {
    if (depth > opt_.max_depth) return fail("recursion limit exceeded");
    ++pos_;
    out.push_back('[');
    skip_ws();
    // The empty list is settled before the loop because the loop demands a value. After a comma a
    // `]` is therefore an error: `[1,]` gives "expected value".
    if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; out.push_back(']'); return true; }
    for (bool first = true;; first = false) {
      skip_ws();
      if (!first) out.push_back(',');
      if (!compact_value(out, depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list");
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] == ']') { ++pos_; break; }
      return fail("expected `,` or `]`");
    }
    out.push_back(']');
    return true;
  }

  bool compact_object(std::string& out, unsigned depth) {
    if (depth > opt_.max_depth) return fail("recursion limit exceeded");
    ++pos_;
    out.push_back('{');
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; out.push_back('}'); return true; }
    std::string key;
    for (bool first = true;; first = false) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != '"') return fail("key must be a string");
      // The buffer is reused for all members, and parse_string appends to it.
      key.clear();
      if (!parse_string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      if (!first) out.push_back(',');
      // The decoded key is written anew instead of copied, so its escapes are normalised as those
      // of values are.
      write_string(out, key);
      out.push_back(':');
      if (!compact_value(out, depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] == '}') { ++pos_; break; }
      return fail("expected `,` or `}`");
    }
    out.push_back('}');
    return true;
  }

  // Elements gather in a local array, and out is assigned only at the end: a failure leaves out as
  // it was.
  bool parse_array(Value& out, unsigned depth) {
    if (depth > opt_.max_depth) return fail("recursion limit exceeded");
    ++pos_;
    Array arr;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; out = Value(std::move(arr)); return true; }
    for (;;) {
      skip_ws();
      Value v;
      if (!parse_value(v, depth)) return false;
      arr.push_back(std::move(v));
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list");
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] == ']') { ++pos_; break; }
      return fail("expected `,` or `]`");
    }
    out = Value(std::move(arr));
    return true;
  }

  bool parse_object(Value& out, unsigned depth) {
    if (depth > opt_.max_depth) return fail("recursion limit exceeded");
    ++pos_;
    Object obj;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; out = Value(std::move(obj)); return true; }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != '"') return fail("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      Value v;
      if (!parse_value(v, depth)) return false;
      // Duplicates are kept in text order without a check; find later takes the last.
      obj.push_back(Member{std::move(key), std::move(v)});
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] == '}') { ++pos_; break; }
      return fail("expected `,` or `}`");
    }
    out = Value(std::move(obj));
    return true;
  }


  // Collects four hex digits, four bits each: 00e9 goes through 0, 0, 0xE to 0xE9.
  bool hex4(std::uint32_t& v) {
    TAVRIN_ASSERT(pos_ <= s_.size(), "the parser's position stays inside the text");
    // Relies on the assertion above: with pos_ beyond the end the unsigned subtraction would wrap
    // to a huge count.
    if (s_.size() - pos_ < 4) return fail("EOF while parsing a string");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("invalid escape");
    }
    return true;
  }

  // Length of a valid UTF-8 sequence starting at p, or 0.
  std::size_t utf8_len(std::size_t p) const {
    TAVRIN_ASSERT(p < s_.size(), "a UTF-8 sequence is read from a byte of the text");
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s_[i]); };
    unsigned char c = b(p);
    std::size_t n;
    std::uint32_t cp = 0;
    if (c < 0x80) return 1;
    // The lead byte gives the length and the top bits. For C3 A9, n is 2 and cp starts as 3; the
    // loop below makes it (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return 0;
    // Must come before the loop, which reads all n bytes.
    if (p + n > s_.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
      if ((b(p + i) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b(p + i) & 0x3F);
    }
    // Refuses a code point spelled with more bytes than it needs, such as C0 80 for 0.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
    // Four bytes can hold numbers past the end of Unicode, and surrogates belong to UTF-16 alone.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
  }

  // Appends the decoded string to out without clearing it. Every turn of the loop consumes an
  // escape, a run of ASCII or one multi-byte character, until the closing quote.
  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      char c = s_[pos_];
      if (c == '"') { ++pos_; return true; }
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return fail("EOF while parsing a string");
        char e = s_[pos_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (s_.size() - pos_ < 6 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                return fail("lone leading surrogate in hex escape");
              pos_ += 2;
              std::uint32_t lo = 0;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
              // Each half carries ten bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return fail("lone trailing surrogate in hex escape");
            }
            append_utf8(out, cp);
            break;
          }
          // Steps back so that the reported column is that of the bad letter.
          default: --pos_; return fail("invalid escape");
        }
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (static_cast<unsigned char>(c) < 0x80) {
        // A run of plain ASCII at once.
        std::size_t end = pos_ + 1;
        // The byte at pos_ has already passed the checks, so a run holds at least one byte and the
        // outer loop moves on.
        while (end < s_.size()) {
          const auto d = static_cast<unsigned char>(s_[end]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++end;
        }
        out.append(s_.data() + pos_, end - pos_);
        pos_ = end;
        continue;
      }
      // Multi-byte characters are checked and then copied unchanged. With surrogates refused in
      // escapes too, only valid UTF-8 is appended.
      std::size_t n = utf8_len(pos_);
      if (n == 0) return fail("invalid unicode code point");
      out.append(s_.data() + pos_, n);
      pos_ += n;
    }
  }

  // The JSON grammar is checked by hand and the token converted afterwards, because from_chars is
  // laxer: it would take leading zeros and, for doubles, words such as inf.
  bool parse_number(Value& out) {
    std::size_t start = pos_;
    bool neg = false;
    if (s_[pos_] == '-') { neg = true; ++pos_; }
    if (pos_ >= s_.size()) return fail("invalid number");
    // A leading zero ends the integer part. In `01` the 1 stays unread, and the caller fails on
    // it.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return fail("invalid number");
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + pos_;
    // Integers without a sign are read as unsigned, negative ones as signed, so
    // 18446744073709551615 stays exact while 18446744073709551616 becomes a double.
    if (!is_float) {
      if (neg) {
        std::int64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) { out = Value(static_cast<long long>(v)); return true; }
      } else {
        std::uint64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) { out = Value(static_cast<unsigned long long>(v)); return true; }
      }
      // out of the 64-bit range: fall through to a double
    }
    double d = 0.0;
    auto r = std::from_chars(b, e, d);
    if (r.ptr != e || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) return fail("invalid number");
    // from_chars leaves d alone on a range error and does not say which way it went. strtod does:
    // 1e-400 gives 0 and is accepted, 1e400 gives infinity and is refused below. The copy supplies
    // the terminating zero that strtod needs.
    if (r.ec == std::errc::result_out_of_range) d = std::strtod(std::string(b, e).c_str(), nullptr);  // 0 or inf
    if (!std::isfinite(d)) return fail("number out of range");
    out = Value(d);
    return true;
  }

  // A view only: the text must outlive the parser.
  std::string_view s_;
  ParseOptions opt_;
  // Never beyond s_.size(); equal to it at the end of the text.
  std::size_t pos_ = 0;
  // Empty until the first failure, which is how fail knows that it is the first.
  std::string error_;
};

// A negative indent writes everything on one line. Otherwise children stand at level + 1 and the
// closing bracket at level. Members go out in stored order, duplicates included.
void dump_impl(std::string& out, const Value& v, int indent, int level) {
  auto newline = [&](int lvl) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(lvl * indent), ' ');
  };
  switch (v.type()) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Type::Int: out += fmt::format("{}", v.as_int()); break;
    case Type::UInt: out += fmt::format("{}", v.as_uint()); break;
    case Type::Double: write_double(out, v.as_double()); break;
    case Type::String: write_string(out, v.as_string()); break;
    case Type::Array: {
      const auto& a = v.as_array();
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        newline(level + 1);
        dump_impl(out, a[i], indent, level + 1);
      }
      // Skipped for an empty array, which stays `[]` even when indented.
      if (!a.empty()) newline(level);
      out.push_back(']');
      break;
    }
    case Type::Object: {
      const auto& o = v.as_object();
      out.push_back('{');
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i) out.push_back(',');
        newline(level + 1);
        write_string(out, o[i].key);
        out.push_back(':');
        if (indent >= 0) out.push_back(' ');
        dump_impl(out, o[i].value, indent, level + 1);
      }
      if (!o.empty()) newline(level);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

common::Expected<Value, std::string> parse(std::string_view text, ParseOptions options) {
  return Parser(text, options).run();
}

common::Expected<std::string, std::string> compact(std::string_view text, ParseOptions options) {
  return Parser(text, options).compact();
}

// Finds where a value ends without checking it. Both kinds of bracket share one counter, and those
// inside strings are ignored: in `{"a":"}"},1` from 0 the result is 9. A value that is not
// finished gives the text's size.
std::size_t value_end(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  if (pos >= n) return n;
  const char c = text[pos];
  if (c == '"' || c == '{' || c == '[') {
    std::size_t depth = 0;  // of open objects and lists
    bool in_string = false;
    for (; pos < n; ++pos) {
      const char d = text[pos];
      if (in_string) {
        // Passes over the escaped byte, so that \" does not end the string. A backslash as the
        // last byte moves pos past n, which ends the loop as well.
        if (d == '\\') ++pos;
        else if (d == '"') {
          in_string = false;
          // At depth 0 the string is the value itself, not a part of a container.
          if (depth == 0) return pos + 1;
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && depth > 0 && --depth == 0) {
        return pos + 1;
      }
    }
    return n;
  }
  while (pos < n && text[pos] != ',' && text[pos] != '}' && text[pos] != ']') ++pos;
  // For numbers and words, whitespace before the delimiter is included: `12 ,` from 0 gives 3.
  return pos;
}

// Makes sure of the opening quote that string_at relies on. What follows the string is not looked
// at, and on failure pos is unchanged.
[[nodiscard]] bool read_string(std::string_view text, std::size_t& pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '"') return false;
  return Parser(text, {}).string_at(pos, out);
}

void dump_to(std::string& out, const Value& v) { dump_impl(out, v, -1, 0); }

std::string dump(const Value& v) {
  std::string out;
  dump_to(out, v);
  return out;
}

// Indents by two spaces: {"a":1} becomes three lines, with `"a": 1` indented in the middle.
std::string dump_pretty(const Value& v) {
  std::string out;
  dump_impl(out, v, 2, 0);
  return out;
}

namespace {

// The bytes that end a run of plain characters: control characters, '"' and '\\'.
constexpr auto kStopsRun = [] {
  // One entry for each byte value, so an unsigned char indexes it without a bounds check. Bytes
  // from 0x80 up count as plain.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Copies n bytes; short copies (names, keys) with a few moves instead of a call.
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, std::size_t n) {
  if (n >= 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    // Two moves that may overlap cover 8 to 15 bytes: for n = 11 they take bytes 0 to 7 and 3 to
    // 10. The four-byte pair below does the same for 4 to 7.
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else {
    for (std::size_t k = 0; k < n; ++k) to[k] = from[k];
  }
}

// See plain_run_end; here so that the writer has it inline.
[[gnu::always_inline]] inline std::size_t run_end(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
  // Also needed for correctness: the last step below loads the eight bytes before the end, which a
  // shorter text does not have.
  if (n < 8) {
    // Short texts (names, most keys) byte by byte.
    while (i < n && !kStopsRun[static_cast<unsigned char>(p[i])]) ++i;
    return i;
  }
#if defined(__SSE2__)
  // Sixteen bytes at a time while none of them is below 0x20, a quotation mark or a reverse solidus.
  if (i + 16 <= n) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    // SSE2 compares bytes as signed only. Flipping the top bit keeps the unsigned order: 0x1F
    // becomes 0x9F (-97), below 0xA0 (-96), while 0xC3 becomes 0x43 (67) and is not taken for a
    // control character.
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));  // unsigned order through a signed compare
    const __m128i space_flipped = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
    do {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                        _mm_cmplt_epi8(_mm_xor_si128(w, flip), space_flipped));
      const int mask = _mm_movemask_epi8(stop);
      // The mask has one bit for each byte, the first byte lowest, so the count of trailing zeros
      // is the offset of the first stop.
      if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      i += 16;
    } while (i + 16 <= n);
  }
#endif
  // Eight bytes at a time, the last eight overlapping those already seen. Each test marks the high
  // bit of a byte below 0x20, a quotation mark or a reverse solidus; a borrow may mark bytes after
  // such a byte too, but never one before it, so the lowest mark is the first such byte.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto marks = [&](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, p + at, sizeof w);
    // Puts the first byte of the text lowest on big-endian machines too, as the counting of
    // trailing zeros expects.
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    // The XOR turns the byte looked for into zero, which the subtraction of ones then marks.
    const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    return (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
  };
  if (i < n) {
    while (i + 8 <= n) {
      // A mark is the top bit of its byte: for byte 2 that is bit 23, and 23 / 8 is 2.
      if (const std::uint64_t m = marks(i)) return i + static_cast<std::size_t>(__builtin_ctzll(m)) / 8;
      i += 8;
    }
    if (i == n) return n;
    // Marks of the bytes before i are dropped: they are known to be plain.
    const std::size_t at = n - 8;
    // With n = 13 and i = 8, at is 5 and the shift of 24 bits drops bytes 5 to 7. Here i - at lies
    // between 1 and 7, so the shift stays below 64.
    const std::uint64_t m = marks(at) & (~std::uint64_t{0} << (8 * (i - at)));
    return m ? at + static_cast<std::size_t>(__builtin_ctzll(m)) / 8 : n;
  }
  return i;
}

}  // namespace

std::size_t plain_run_end(std::string_view s, std::size_t from) { return run_end(s, from); }

void write_key(std::string& out, std::string_view key, bool first) {
  // JSON text is UTF-8: a key that is not (stored by another writer) goes out with each bad byte as
  // U+FFFD, so every reader of the text, this library's own included, can read it back.
  if (!valid_utf8(key)) {
    write_key(out, lossy_utf8(key), first);
    return;
  }
  if (run_end(key, 0) == key.size()) {
    // As write_string: the size given to the writing step is not used.
    const std::size_t at = out.size(), total = at + (first ? 0 : 1) + key.size() + 3;
    // The lambda has to fill every byte from the old end up to total: the comma if there is one,
    // two quotes, the key and the colon. The key must not be a view into out, whose buffer may
    // move.
    out.resize_and_overwrite(total, [&](char* p, std::size_t) {
      char* q = p + at;
      if (!first) *q++ = ',';
      *q++ = '"';
      copy_bytes(q, key.data(), key.size());
      q += key.size();
      *q++ = '"';
      *q = ':';
      return total;
    });
    return;
  }
  if (!first) out.push_back(',');
  write_string(out, key);
  out.push_back(':');
}

void write_string(std::string& out, std::string_view s) {
  // As write_key: a text that is not UTF-8 goes out with each bad byte as U+FFFD.
  if (!valid_utf8(s)) {
    write_string(out, lossy_utf8(s));
    return;
  }
  std::size_t i = run_end(s, 0);
  if (i == s.size()) {
    // Nothing to escape, as in nearly every string: quoted in one step.
    // (The size given to the writing step is not used: this library may pass the grown capacity.)
    const std::size_t at = out.size(), total = at + s.size() + 2;
    out.resize_and_overwrite(total, [&](char* p, std::size_t) {
      p[at] = '"';
      copy_bytes(p + at + 1, s.data(), s.size());
      p[total - 1] = '"';
      return total;
    });
    return;
  }
  // A lower bound only, since each escape adds at least one byte.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // The bytes before i were scanned above and go out without a second look.
  out.append(s.data(), i);
  for (; i < s.size(); ++i) {
    // Characters that need no escape go out as one run.
    const std::size_t end = run_end(s, i);
    // Behind the run stands a byte that needs an escape, which the switch handles and ++i steps
    // over. When the run reaches the end there is no such byte, hence the break.
    if (end > i) {
      out.append(s.data() + i, end - i);
      i = end;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

namespace {
template <class F>
void write_floating(std::string& out, F f) {
  // JSON has no spelling for infinity or NaN; they read back as null, not as numbers.
  if (!std::isfinite(f)) { out += "null"; return; }
  char buf[64];
  // Gives the shortest text that reads back as the same value of type F, well within 64 bytes.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // Keep a float recognisable as such: 1 becomes 1.0, as the usual JSON writers do.
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}
}  // namespace

void write_double(std::string& out, double d) { write_floating(out, d); }
// Not widened to double first: 0.1f is written as 0.1, where the widened value would give
// 0.10000000149011612.
void write_float(std::string& out, float f) { write_floating(out, f); }

// Scalars are shown with their value, containers by kind only. Strings are quoted and escaped, so
// a line break in one does not break up the message.
std::string describe_unexpected(const Value& v) {
  switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case Type::Int: return fmt::format("integer `{}`", v.as_int());
    case Type::UInt: return fmt::format("integer `{}`", v.as_uint());
    case Type::Double: {
      std::string s;
      write_double(s, v.as_double());
      return fmt::format("floating point `{}`", s);
    }
    case Type::String: {
      std::string s;
      write_string(s, v.as_string());
      return "string " + s;
    }
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  // Reached only if type() gives something outside the cases above.
  return "value";
}

}  // namespace common::json
