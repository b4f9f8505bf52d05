// A small pull reader of XML held in memory as UTF-8.
//
// Safe by construction: comments, processing instructions and the document type declaration are
// skipped and define nothing; only the five predefined entities and character references are
// replaced; nothing is fetched. Skipping an element is a loop, so nesting costs no call stack.
// Attributes are lexed only when asked for, each with its own error, and their values are
// normalised only on request; an element that is skipped is followed by its tags alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "media_metadata/error.hpp"

namespace media_metadata::xml {

// Splits a qualified name at its first colon: ("p", "name") or ("", "name").
std::string_view prefix_of(std::string_view qname);
std::string_view local_name_of(std::string_view qname);

inline constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// One attribute of a start tag: its qualified name and its value between the quotes, as written.
struct Attribute {
  std::string_view qname;
  std::string_view raw;
  std::size_t offset = 0;  // of the name, in the document
  std::string_view prefix() const { return prefix_of(qname); }
  std::string_view local_name() const { return local_name_of(qname); }
};

class Reader;

// The attributes of one start tag, lexed one at a time in document order.
class Attributes {
 public:
  // The next attribute, none after the last. A malformed attribute or a repeated name is an error
  // for that attribute alone: the following call goes on with the next one.
  [[nodiscard]] std::optional<Result<Attribute>> next();
  // The normalised value of an attribute of this tag (references replaced, tab, line feed and
  // carriage return turned into spaces, nothing trimmed).
  Result<std::string> value(const Attribute& a) const;

 private:
  friend class Reader;
  friend struct Event;
  Attributes(const Reader* reader, std::string_view region, std::size_t offset)
      : reader_(reader), region_(region), base_(offset) {}
  [[nodiscard]] error::Error fail_at(std::size_t at, std::string_view what);
  const Reader* reader_ = nullptr;
  std::string_view region_;
  std::size_t base_ = 0;  // document offset of region_[0]
  std::size_t pos_ = 0;
  bool need_space_ = false;
  bool quiet_ = false;
  std::vector<std::string_view> seen_;
  std::unordered_set<std::string_view> many_;
};

enum class EventKind : std::uint8_t { Start, End, Text, Eof };

struct Event {
  EventKind kind = EventKind::Eof;
  std::string_view name;  // Start and End: the qualified name
  std::string text;       // Text: references replaced, line ends normalised
  bool empty_tag = false; // Start and End of an empty-element tag <a/>, as against <a></a>
  std::size_t offset = 0; // of the event's first byte in the document
  std::size_t level = 0;  // Start and End: 1 for the root element
  std::string_view attrs_region;  // Start: the text between the name and the tag's end, as written

  std::string_view prefix() const { return prefix_of(name); }
  std::string_view local_name() const { return local_name_of(name); }
  // Start: the tag's attributes, lexed lazily.
  Attributes attributes(const Reader& reader) const {
    return Attributes(&reader, attrs_region, offset + 1 + name.size());
  }
};

class Reader {
 public:
  // `text` must be valid UTF-8 and outlive the reader; a leading byte-order mark is passed over.
  explicit Reader(std::string_view text);

  // The next event. Text, CDATA sections and references that follow one another (comments and
  // processing instructions between them included) come as one Text event. The end of input inside
  // an element is an error naming it; the Eof event comes only when no element is open.
  Result<Event> next();
  // The event that next() will give, without taking it.
  Result<const Event*> peek();
  // Skips the rest of the element whose start tag next() gave last, its end tag included. Text
  // inside is not decoded and attributes are not lexed; tags are checked to match.
  Result<void> skip_element();

  // Open elements, the root being 1.
  std::size_t level() const { return stack_.size(); }
  // The namespace name that `prefix` ("" for the default namespace) is bound to at the open element
  // of `level` (its own declarations, then its ancestors'); none when unbound. Declarations are
  // noted as next() takes each start tag (not inside skipped elements), so a look-up costs no lexing.
  std::optional<std::string> lookup_namespace(std::string_view prefix, std::size_t level) const;
  // Whether a start tag that next() gave (and whose element is still open) carries the nil marker:
  // an attribute "nil" whose prefix is bound to the XML Schema instance namespace, valued "true" or "1".
  bool is_nil(const Event& start) const;

  // True when the declaration names version 1.1: line ends then include NEL and LINE SEPARATOR.
  bool xml11() const { return xml11_; }
  std::string_view document() const { return src_; }

  // Errors in the reader's own wording, with the line and column of `offset`.
  [[nodiscard]] error::Error error_at(std::size_t offset, std::string_view what) const;
  // An element where only text may stand.
  [[nodiscard]] error::Error unexpected_start(const Event& start) const;
  // The end of input where an element was expected.
  [[nodiscard]] error::Error unexpected_end() const;

  // Replaces references in text and normalises its line ends.
  Result<std::string> decode_text(std::string_view raw, std::size_t offset) const;
  // Normalises an attribute value as written between its quotes.
  Result<std::string> decode_attribute(std::string_view raw, std::size_t offset) const;

 private:
  struct Open {
    std::uint32_t name_at, name_len;
    std::uint32_t bindings_end;  // bindings_.size() once this element's own declarations are noted
  };
  // A namespace declaration of an open element, chained to the previous one of the same prefix.
  struct Binding {
    std::string_view prefix, raw;
    std::size_t offset;
    std::size_t shadowed;  // index of the previous binding of the prefix, or npos
  };
  Result<Event> lex(bool decode);
  Result<void> skip_markup_decl(std::size_t at);
  Result<std::size_t> scan_tag_end(std::size_t from, std::size_t tag_at) const;
  std::size_t scan_name(std::size_t from) const;
  std::string_view name_of(const Open& o) const { return src_.substr(o.name_at, o.name_len); }
  void read_declaration(std::string_view body);
  void push(const Event& start, bool note_bindings);
  void pop();
  Result<std::string> decode(std::string_view raw, std::size_t offset, bool attribute) const;

  std::string_view src_;
  std::size_t pos_ = 0;
  bool xml11_ = false;
  bool too_large_ = false;
  std::vector<Open> stack_;
  std::vector<Binding> bindings_;
  std::unordered_map<std::string_view, std::size_t> latest_;  // prefix to its innermost binding
  // An empty-element tag gives its end event next.
  std::optional<Event> pending_end_;
  std::optional<Event> peeked_;
  std::size_t last_start_level_ = 0;
};

}  // namespace media_metadata::xml
