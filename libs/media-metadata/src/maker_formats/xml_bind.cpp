/*
 * Fills plain records from XML by walking one pull reader alongside the declared keys. The bytes
 * are first checked as UTF-8, then the root element is bound, and each child record is bound
 * recursively on the same reader, so every level must consume exactly its own element. Values
 * reach the target only through the function pointers in the keys. The first problem ends the run
 * with an error, and the target may then be partly filled.
 */
#include "common/result.hpp"
#include "xml_bind.hpp"

#include <fmt/format.h>

#include "../text.hpp"
#include "media_metadata/xml.hpp"

namespace media_metadata::maker_formats::xml_bind {

namespace {

// XML's own four white space characters, independent of the locale.
bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An empty string counts as blank.
bool blank(std::string_view s) {
  for (char c : s)
    if (!xml_space(c)) return false;
  return true;
}

// The text between double quotes with the escapes of a debug string.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // C1 controls are U+0080..U+009F, written C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      i += 2;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Bytes from 0x80 up are copied unchanged, which keeps multi-byte characters whole.
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

error::Error invalid_type(std::string_view text, std::string_view expected) {
  return error::Error(error::Kind::XmlError, fmt::format("invalid type: string {}, expected {}", quoted(text), expected));
}
error::Error missing_field(std::string_view key) {
  return error::Error(error::Kind::XmlError, fmt::format("missing field `{}`", key));
}
error::Error duplicate_field(std::string_view key) {
  return error::Error(error::Kind::XmlError, fmt::format("duplicate field `{}`", key));
}

// White space at both ends removed, one leading "+", then decimal digits within `max`.
std::optional<std::uint32_t> number(std::string_view text, std::uint32_t max) {
  while (!text.empty() && xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && xml_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested per digit to stop early and rule out overflow: with a limit of 65535, "65536" fails
    // at its last digit.
    if (v > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Holds the single reader shared by all nested record() calls, so its position is the only link
// between them. An instance serves one document.
class Binder {
 public:
  explicit Binder(std::string_view text) : r_(text) {}

  // Skips blank text up to the first start tag and binds that element as the root, whatever its
  // name is. Other text, or an end of input before it, is an error.
  Result<void> document(const RecordType& type, void* root) {
    while (true) {
      auto ev = TAVRIN_TRY(r_.next());
      switch (ev.kind) {
        case xml::EventKind::Text:
          if (blank(ev.text)) continue;
          return std::unexpected(invalid_type(ev.text, fmt::format("struct {}", type.name)));
        case xml::EventKind::Start: return record(ev, type, root);  // nothing after the root is read
        case xml::EventKind::End:
        case xml::EventKind::Eof: return std::unexpected(r_.unexpected_end());
      }
    }
  }

 private:
  // Text, u16 or u32 from a string.
  Result<void> store_scalar(const Key& k, void* obj, std::string text) {
    if (k.kind == Kind::Text) {
      k.set_text(obj, std::move(text));
      return {};
    }
    bool wide = k.kind == Kind::U32;
    // The limit is applied here, so the narrowing cast in a u16 key's setter cannot lose bits.
    auto n = number(text, wide ? 0xFFFFFFFFu : 0xFFFFu);
    if (!n) return std::unexpected(invalid_type(text, wide ? "u32" : "u16"));
    k.set_number(obj, *n);
    return {};
  }

  // The text of an element that holds text only; its start tag has been taken.
  Result<std::string> text_only(const xml::Event& start) {
    // Text may arrive in several events, so the pieces are joined. A child element is refused.
    std::string out;
    (void)start;
    while (true) {
      auto ev = TAVRIN_TRY(r_.next());
      if (ev.kind == xml::EventKind::Text) out += ev.text;
      else if (ev.kind == xml::EventKind::Start) return std::unexpected(r_.unexpected_start(ev));
      else return out;  // its end tag
    }
  }

  // Expects the start tag to be taken already and reads through the matching end tag. Attributes
  // are stored first, then children, and the check for missing keys comes last.
  Result<void> record(const xml::Event& start, const RecordType& type, void* obj) {
    const auto keys = type.keys;
    // One bit per key index, which limits a record type to 64 keys. It serves both the duplicate
    // and the missing checks.
    std::uint64_t filled = 0;
    auto find = [&](Form form, std::string_view name) -> int {
      for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].form == form && keys[i].name.substr(form == Form::Attr ? 1 : 0) == name) return static_cast<int>(i);
      return -1;
    };
    int content = -1;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i].form == Form::Content) content = static_cast<int>(i);

    // Attributes first, in document order; every one is lexed, even when no key names it.
    auto attrs = start.attributes(r_);
    while (auto a = attrs.next()) {
      if (!*a) return std::unexpected(a->error());
      const xml::Attribute& at = **a;
      std::string_view p = at.prefix();
      // Namespace declarations and xml: names are matched with their prefix, so xml:lang cannot
      // fill a key "@lang". Other attributes match by local name alone.
      bool whole = at.qname == "xmlns" || p == "xmlns" || p == "xml";
      int i = find(Form::Attr, whole ? at.qname : at.local_name());
      if (i < 0) continue;
      const Key& k = keys[static_cast<std::size_t>(i)];
      // Two attributes that differ only in prefix reach the same key and are reported as
      // duplicates.
      if (filled & (1ull << i)) return std::unexpected(duplicate_field(k.name));
      filled |= 1ull << i;
      auto v = TAVRIN_TRY(attrs.value(at));
      TAVRIN_TRY_VOID(store_scalar(k, obj, std::move(v)));
    }
    const bool record_nil = r_.is_nil(start);

    while (true) {
      auto ev = TAVRIN_TRY(r_.next());
      if (ev.kind == xml::EventKind::End) break;
      if (ev.kind == xml::EventKind::Eof) return std::unexpected(r_.unexpected_end());
      if (ev.kind == xml::EventKind::Text) {
        if (blank(ev.text) || content < 0) continue;
        const Key& k = keys[static_cast<std::size_t>(content)];
        if (filled & (1ull << content)) return std::unexpected(duplicate_field(k.name));
        filled |= 1ull << content;
        k.set_text(obj, std::move(ev.text));
        continue;
      }
      // A child element.
      int i = find(Form::Child, ev.local_name());
      if (i < 0 && content >= 0) {
        // Bound to the text member, which cannot take an element.
        if (filled & (1ull << content))
          return std::unexpected(duplicate_field(keys[static_cast<std::size_t>(content)].name));
        return std::unexpected(r_.unexpected_start(ev));
      }
      if (i < 0) {
        // Unknown children are skipped with their whole content, so extra elements do not fail the
        // document.
        TAVRIN_TRY_VOID(r_.skip_element());
        continue;
      }
      const Key& k = keys[static_cast<std::size_t>(i)];
      // For a list the bit covers the whole run, so its items must be adjacent: Group,
      // ChangeTable, Group fails with a duplicate `Group`.
      if (filled & (1ull << i)) return std::unexpected(duplicate_field(k.name));
      filled |= 1ull << i;
      // A nil mark on the child or on the enclosing record leaves an optional member empty, yet
      // the key already counts as filled.
      if (k.presence == Presence::Optional && (record_nil || r_.is_nil(ev))) {
        TAVRIN_TRY_VOID(r_.skip_element());
        continue;
      }
      if (k.kind != Kind::Record) {
        auto text = TAVRIN_TRY(text_only(ev));
        TAVRIN_TRY_VOID(store_scalar(k, obj, std::move(text)));
        continue;
      }
      const RecordType& sub = k.sub();
      if (k.presence != Presence::List && k.presence != Presence::ListNonEmpty) {
        TAVRIN_TRY_VOID(record(ev, sub, k.new_record(obj)));
        continue;
      }
      // A run of items of the first item's qualified name.
      const std::string_view item_name = ev.name;
      TAVRIN_TRY_VOID(record(ev, sub, k.new_record(obj)));
      while (true) {
        // Peeking leaves the event that ends the run in the reader for the outer loop.
        const xml::Event* next = TAVRIN_TRY(r_.peek());
        if (next->kind == xml::EventKind::Text && blank(next->text)) {
          TAVRIN_TRY_VOID(r_.next());
          continue;
        }
        // The run compares qualified names, so a sibling with another prefix but the same local
        // name ends it and is then reported as a duplicate.
        if (next->kind != xml::EventKind::Start || next->name != item_name) break;
        auto item = TAVRIN_TRY(r_.next());
        TAVRIN_TRY_VOID(record(item, sub, k.new_record(obj)));
      }
    }

    // Optional, Defaulted and List keys may be absent; their members keep the value they had on
    // entry.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (filled & (1ull << i)) continue;
      if (keys[i].presence == Presence::Required || keys[i].presence == Presence::ListNonEmpty)
        return std::unexpected(missing_field(keys[i].name));
    }
    return {};
  }

  xml::Reader r_;
};

}  // namespace

Result<void> read_document(std::string_view text, const RecordType& type, void* root) {
  Binder b(text);
  return b.document(type, root);
}

// The result is a view into `bytes`, not a copy, so the caller must keep the buffer alive while
// using it.
Result<std::string_view> utf8_text(std::span<const std::uint8_t> bytes) {
  if (auto at = media_metadata::detail::utf8_error_at(bytes))
    return std::unexpected(error::Error::from_utf8(fmt::format("clip XML is not valid UTF-8 (byte {})", *at)));
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace media_metadata::maker_formats::xml_bind
