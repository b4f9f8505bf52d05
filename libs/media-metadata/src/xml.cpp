/*
 * A pull parser that turns XML text into start, end, text and end-of-input events. Reader::next
 * takes an event from lex and then updates the stack of open elements and the namespace bindings,
 * while peek only lexes and leaves both alone. Names and raw attribute values are views into the
 * source text, which must outlive the reader and its events. Attributes lexes a start tag's
 * attributes on demand, and their values are decoded only when asked for. Errors carry a byte
 * offset that is turned into line and column when the message is made.
 */
#include "common/result.hpp"
#include "media_metadata/xml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/utf8.hpp"

namespace media_metadata::xml {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every byte from 0x80 up counts as part of a name, so non-ASCII names pass without their UTF-8
// being decoded.
bool name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool name_char(unsigned char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Returns `from` itself when no name starts there; callers compare the two to detect a missing
// name.
std::size_t name_end(std::string_view s, std::size_t from) {
  if (from >= s.size() || !name_start(static_cast<unsigned char>(s[from]))) return from;
  std::size_t i = from + 1;
  while (i < s.size() && name_char(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

bool starts_with(std::string_view s, std::size_t at, std::string_view what) {
  return s.size() - std::min(at, s.size()) >= what.size() && s.compare(at, what.size(), what) == 0;
}

// Version 1.1 also admits the control characters 1 to 0x1F as references. Zero, surrogates, 0xFFFE
// and 0xFFFF are valid in neither version.
bool valid_char(std::uint32_t cp, bool xml11) {
  if (cp == 0x9 || cp == 0xA || cp == 0xD) return true;
  if (xml11 && cp >= 0x1 && cp < 0x20) return true;
  return (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The line end at `raw[i]` under the document's version: its length in bytes, or 0.
std::size_t line_end_at(std::string_view raw, std::size_t i, bool xml11) {
  // Positions past the end read as 0, so the look-ahead below needs no bounds checks of its own.
  auto at = [&](std::size_t k) { return k < raw.size() ? static_cast<unsigned char>(raw[k]) : 0u; };
  unsigned c = at(i);
  if (c == '\r') {
    // A pair counts as one line end, or a CR LF file would show each line break twice. Version 1.1
    // adds U+0085 (C2 85), alone or after CR, and U+2028 (E2 80 A8).
    if (at(i + 1) == '\n') return 2;
    if (xml11 && at(i + 1) == 0xC2 && at(i + 2) == 0x85) return 3;
    return 1;
  }
  if (c == '\n') return 1;
  if (xml11 && c == 0xC2 && at(i + 1) == 0x85) return 2;
  if (xml11 && c == 0xE2 && at(i + 1) == 0x80 && at(i + 2) == 0xA8) return 3;
  return 0;
}

}  // namespace

// Splits at the first colon: "xsi:nil" has the prefix "xsi" and the local name "nil". Without a
// colon the prefix is empty and the local name is the whole name.
std::string_view prefix_of(std::string_view qname) {
  auto c = qname.find(':');
  return c == std::string_view::npos ? std::string_view{} : qname.substr(0, c);
}
std::string_view local_name_of(std::string_view qname) {
  auto c = qname.find(':');
  return c == std::string_view::npos ? qname : qname.substr(c + 1);
}

// ---- attributes

error::Error Attributes::fail_at(std::size_t at, std::string_view what) {
  // Lookups that pass over malformed attributes need no message (and no line count).
  if (quiet_) return error::Error(error::Kind::XmlError, std::string());
  return reader_->error_at(base_ + at, what);
}

// Gives the next attribute, an error for a malformed one, or nullopt at the end of the region.
// Every error path moves pos_ forward, so a caller may go on after an error and the loop still
// ends.
std::optional<Result<Attribute>> Attributes::next() {
  const std::string_view s = region_;
  std::size_t i = pos_;
  bool spaced = false;
  while (i < s.size() && is_space(s[i])) {
    ++i;
    spaced = true;
  }
  if (i >= s.size()) {
    pos_ = i;
    return std::nullopt;
  }
  // After an error the lexing goes on at the next white space outside quotes.
  auto resync = [&](std::size_t from) {
    // Quotes are tracked so that white space inside a value does not count as a place to resume;
    // an unclosed quote uses up the rest of the region.
    char quote = 0;
    std::size_t k = from;
    for (; k < s.size(); ++k) {
      char c = s[k];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (is_space(c)) {
        break;
      }
    }
    pos_ = k;
    need_space_ = false;
  };
  // In a='1'b='2' nothing separates the two attributes. The first is returned, and b is reported
  // and passed over whole.
  if (need_space_ && !spaced) {
    resync(i);
    return std::unexpected(fail_at(i, "attributes must be separated by white space"));
  }
  const std::size_t start = i;
  std::size_t e = name_end(s, i);
  if (e == i) {
    resync(i);
    return std::unexpected(fail_at(i, "malformed attribute name"));
  }
  std::string_view qname = s.substr(start, e - start);
  i = e;
  std::size_t before_eq = i;
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size() || s[i] != '=') {
    // "a b='1'": the next attribute starts after the white space.
    if (i > before_eq) {
      pos_ = i;
      need_space_ = false;
    } else {
      resync(i);
    }
    return std::unexpected(fail_at(start, fmt::format("attribute {} has no value", qname)));
  }
  ++i;
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) {
    resync(i);
    return std::unexpected(fail_at(start, fmt::format("value of attribute {} is not quoted", qname)));
  }
  char quote = s[i];
  std::size_t close = s.find(quote, i + 1);
  if (close == std::string_view::npos) {
    pos_ = s.size();
    return std::unexpected(fail_at(start, fmt::format("value of attribute {} is not closed", qname)));
  }
  std::string_view raw = s.substr(i + 1, close - i - 1);
  // The position moves on before the remaining checks, so an attribute refused for '<' or for
  // repetition costs only itself.
  pos_ = close + 1;
  need_space_ = true;
  if (raw.find('<') != std::string_view::npos)
    return std::unexpected(fail_at(start, fmt::format("'<' in the value of attribute {}", qname)));
  bool repeated = false;
  // Up to 16 names a linear search is enough; after that the set takes over, filled first with the
  // names already seen. Names are compared as written, prefix included.
  if (seen_.size() < 16) {
    repeated = std::find(seen_.begin(), seen_.end(), qname) != seen_.end();
    if (!repeated) seen_.push_back(qname);
  } else {
    // Many attributes: a set keeps the check linear.
    if (many_.empty()) many_.insert(seen_.begin(), seen_.end());
    repeated = !many_.insert(qname).second;
  }
  if (repeated) return std::unexpected(fail_at(start, fmt::format("attribute {} is repeated", qname)));
  return Attribute{qname, raw, base_ + start};
}

// An attribute's offset is that of its name. Both views point into the same text, so the distance
// between them leads to the value: in id = "x" it is 6. Errors inside the value then report the
// right place.
Result<std::string> Attributes::value(const Attribute& a) const {
  std::size_t at = a.offset + static_cast<std::size_t>(a.raw.data() - a.qname.data());
  return reader_->decode_attribute(a.raw, at);
}

// ---- reader

Reader::Reader(std::string_view text) : src_(text) {
  if (starts_with(src_, 0, "\xEF\xBB\xBF")) pos_ = 3;
  // stack_ stores offsets as 32-bit numbers. The constructor only notes a larger text; lex reports
  // it as an error.
  too_large_ = src_.size() > std::numeric_limits<std::uint32_t>::max();
}

// Counts lines from the start of the text on each call, so its cost grows with the offset. Columns
// count code points, not bytes, and '\n' alone starts a new line.
error::Error Reader::error_at(std::size_t offset, std::string_view what) const {
  offset = std::min(offset, src_.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    unsigned char c = static_cast<unsigned char>(src_[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return error::Error(error::Kind::XmlError, fmt::format("XML error at line {}, column {}: {}", line, column, what));
}

error::Error Reader::unexpected_start(const Event& start) const {
  return error_at(start.offset, fmt::format("unexpected start tag <{}> where only text may stand", start.name));
}

error::Error Reader::unexpected_end() const {
  return error_at(src_.size(), "unexpected end of input where an element was expected");
}

Result<std::string> Reader::decode_text(std::string_view raw, std::size_t offset) const {
  return decode(raw, offset, false);
}

// Shared by text and attribute values, which differ only in what white space becomes. One pass
// handles literal line ends and references.
Result<std::string> Reader::decode(std::string_view raw, std::size_t offset, bool attribute) const {
  // Literal white space of an attribute value becomes a space; characters written as references stay.
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    // Only literal line ends are normalised, so a carriage return written as &#13; survives. A
    // literal CR LF in an attribute value becomes a single space.
    if (std::size_t n = line_end_at(raw, i, xml11_)) {
      out += attribute ? ' ' : '\n';
      i += n;
      continue;
    }
    char c = raw[i];
    if (c != '&') {
      out += attribute && c == '\t' ? ' ' : c;
      ++i;
      continue;
    }
    // A reference: &name; or &#digits; or &#xhex;
    std::size_t j = i + 1;
    if (j < raw.size() && raw[j] == '#') {
      ++j;
      bool hex = j < raw.size() && raw[j] == 'x';
      if (hex) ++j;
      std::uint32_t cp = 0;
      std::size_t digits = 0;
      for (; j < raw.size(); ++j, ++digits) {
        char d = raw[j];
        unsigned v;
        if (d >= '0' && d <= '9') v = static_cast<unsigned>(d - '0');
        else if (hex && d >= 'a' && d <= 'f') v = static_cast<unsigned>(d - 'a' + 10);
        else if (hex && d >= 'A' && d <= 'F') v = static_cast<unsigned>(d - 'A' + 10);
        else break;
        // Adding stops once the value is past 0x10FFFF, so long digit runs cannot overflow 32
        // bits, and valid_char still sees a value that is too large. &#x41; goes 4, then 4 * 16 +
        // 1 = 65, the letter A.
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + v;
      }
      if (j >= raw.size() || raw[j] != ';' || digits == 0)
        return std::unexpected(error_at(offset + i, "character reference without its closing ';'"));
      if (!valid_char(cp, xml11_))
        return std::unexpected(
            error_at(offset + i, fmt::format("character reference {} names no valid character", raw.substr(i, j + 1 - i))));
      common::append_utf8(out, static_cast<char32_t>(cp));
      i = j + 1;
      continue;
    }
    std::size_t e = name_end(raw, j);
    if (e == j || e >= raw.size() || raw[e] != ';')
      return std::unexpected(error_at(offset + i, "'&' without a reference closed by ';'"));
    std::string_view name = raw.substr(j, e - j);
    char r = 0;
    // Only XML's five predefined entities are known. Entities declared in a document type are
    // passed over with it, so a reference to one is an error.
    if (name == "lt") r = '<';
    else if (name == "gt") r = '>';
    else if (name == "amp") r = '&';
    else if (name == "apos") r = '\'';
    else if (name == "quot") r = '"';
    else return std::unexpected(error_at(offset + i, fmt::format("unknown entity &{};", name)));
    // The character goes straight to the output and is not scanned again: &amp;lt; gives the text
    // &lt; and not '<'.
    out += r;
    i = e + 1;
  }
  return out;
}

Result<std::string> Reader::decode_attribute(std::string_view raw, std::size_t offset) const {
  if (auto lt = raw.find('<'); lt != std::string_view::npos)
    return std::unexpected(error_at(offset + lt, "'<' in an attribute value"));
  return decode(raw, offset, true);
}

std::size_t Reader::scan_name(std::size_t from) const { return name_end(src_, from); }

// Finds the '>' that closes a start tag. Quoted values are jumped over whole, because '>' may
// stand in them, as in <a b="x>y">; a '<' within quotes is left for the attribute code to refuse.
Result<std::size_t> Reader::scan_tag_end(std::size_t from, std::size_t tag_at) const {
  std::size_t i = from;
  while (i < src_.size()) {
    char c = src_[i];
    if (c == '"' || c == '\'') {
      std::size_t close = src_.find(c, i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    if (c == '>') return i;
    if (c == '<') return std::unexpected(error_at(i, "'<' inside a start tag"));
    ++i;
  }
  return std::unexpected(error_at(tag_at, "start tag is not closed"));
}

Result<void> Reader::skip_markup_decl(std::size_t at) {
  // <!DOCTYPE ...>, with an internal subset in brackets: declarations are passed over unread.
  std::size_t i = at + 9;
  int depth = 0;
  while (i < src_.size()) {
    char c = src_[i];
    // Quoted literals, comments and processing instructions are jumped over whole, so brackets or
    // '>' inside them neither change the depth nor end the declaration.
    if (c == '"' || c == '\'') {
      std::size_t close = src_.find(c, i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else if (starts_with(src_, i, "<!--")) {
      std::size_t close = src_.find("-->", i + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
    } else if (starts_with(src_, i, "<?")) {
      std::size_t close = src_.find("?>", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 2;
    } else if (c == '[') {
      ++depth;
      ++i;
    } else if (c == ']') {
      --depth;
      ++i;
    } else if (c == '>' && depth <= 0) {
      pos_ = i + 1;
      return {};
    } else {
      ++i;
    }
  }
  return std::unexpected(error_at(at, "document type declaration is not closed"));
}

void Reader::read_declaration(std::string_view body) {
  // The base offset 0 is no real position, which does no harm because the quiet flag keeps
  // positions out of the errors. Malformed parts are skipped, and only a version of exactly 1.1
  // switches the rules.
  Attributes attrs(this, body, 0);
  attrs.quiet_ = true;
  while (auto a = attrs.next()) {
    if (!*a) continue;
    if ((*a)->qname == "version") xml11_ = (*a)->raw == "1.1";
  }
}

// Produces one event and moves pos_ but leaves stack_ and the bindings to the caller; peek and
// skip_element depend on that. With `decode` false, text is passed over undecoded, so a bad
// reference in it raises no error.
Result<Event> Reader::lex(bool decode) {
  // The end of an empty tag comes out before anything else is read.
  if (pending_end_) {
    Event e = std::move(*pending_end_);
    pending_end_.reset();
    return e;
  }
  if (too_large_) return std::unexpected(error_at(0, "document larger than 4 GiB"));
  Event text_event;
  text_event.kind = EventKind::Text;
  bool have_text = false;
  const std::size_t decl_at = starts_with(src_, 0, "\xEF\xBB\xBF") ? 3 : 0;
  // Text runs, CDATA sections, comments and processing instructions are gathered until a tag or
  // the end of input, so a<!--x-->b gives one text event "ab". Its offset is that of the first
  // piece.
  while (true) {
    if (pos_ >= src_.size()) {
      if (have_text) return text_event;
      if (!stack_.empty())
        return std::unexpected(error_at(src_.size(), fmt::format("unexpected end of input: element <{}> is not closed",
                                                                 name_of(stack_.back()))));
      Event eof;
      eof.offset = src_.size();
      return eof;
    }
    if (src_[pos_] != '<') {
      std::size_t end = std::min(src_.find('<', pos_), src_.size());
      if (!have_text) text_event.offset = pos_;
      if (decode) {
        auto t = TAVRIN_TRY(decode_text(src_.substr(pos_, end - pos_), pos_));
        text_event.text += t;
      }
      have_text = true;
      pos_ = end;
      continue;
    }
    if (starts_with(src_, pos_, "<!--")) {
      std::size_t close = src_.find("-->", pos_ + 4);
      if (close == std::string_view::npos) return std::unexpected(error_at(pos_, "comment is not closed"));
      pos_ = close + 3;
      continue;
    }
    if (starts_with(src_, pos_, "<![CDATA[")) {
      if (stack_.empty()) return std::unexpected(error_at(pos_, "CDATA section outside the root element"));
      std::size_t close = src_.find("]]>", pos_ + 9);
      if (close == std::string_view::npos) return std::unexpected(error_at(pos_, "CDATA section is not closed"));
      if (!have_text) text_event.offset = pos_;
      if (decode) {
        std::string_view body = src_.substr(pos_ + 9, close - pos_ - 9);
        // In CDATA only line ends are changed; '&' and '<' stand for themselves.
        for (std::size_t i = 0; i < body.size();) {
          if (std::size_t n = line_end_at(body, i, xml11_)) {
            text_event.text += '\n';
            i += n;
          } else {
            text_event.text += body[i++];
          }
        }
      }
      have_text = true;
      pos_ = close + 3;
      continue;
    }
    if (starts_with(src_, pos_, "<!")) {
      if (!stack_.empty() || !starts_with(src_, pos_, "<!DOCTYPE"))
        return std::unexpected(error_at(pos_, "unexpected markup declaration"));
      TAVRIN_TRY_VOID(skip_markup_decl(pos_));
      continue;
    }
    if (starts_with(src_, pos_, "<?")) {
      std::size_t close = src_.find("?>", pos_ + 2);
      if (close == std::string_view::npos) return std::unexpected(error_at(pos_, "processing instruction is not closed"));
      // The XML declaration counts only at the very start, after a byte order mark if there is
      // one. The white space test keeps <?xml-stylesheet from being taken for it. It is read
      // before any content, as the version decides how line ends are treated.
      if (pos_ == decl_at && starts_with(src_, pos_, "<?xml") && close > pos_ + 5 && is_space(src_[pos_ + 5]))
        read_declaration(src_.substr(pos_ + 5, close - pos_ - 5));
      pos_ = close + 2;
      continue;
    }
    // A tag ends the text before it.
    if (have_text) return text_event;
    // Text gathered so far was returned with pos_ still on the '<', so the next call starts with
    // this tag.
    const std::size_t at = pos_;
    if (starts_with(src_, pos_, "</")) {
      std::size_t e = scan_name(pos_ + 2);
      if (e == pos_ + 2) return std::unexpected(error_at(at, "malformed end tag"));
      std::string_view name = src_.substr(pos_ + 2, e - pos_ - 2);
      std::size_t i = e;
      while (i < src_.size() && is_space(src_[i])) ++i;
      if (i >= src_.size() || src_[i] != '>') return std::unexpected(error_at(at, fmt::format("malformed end tag </{}>", name)));
      if (stack_.empty()) return std::unexpected(error_at(at, fmt::format("end tag </{}> without a start tag", name)));
      if (name != name_of(stack_.back()))
        return std::unexpected(error_at(
            at, fmt::format("end tag </{}> does not match start tag <{}>", name, name_of(stack_.back()))));
      Event end;
      end.kind = EventKind::End;
      end.name = name;
      end.offset = at;
      // The element is still on the stack here, while a start tag is not yet, hence the + 1 below;
      // both events of an element carry the same level.
      end.level = stack_.size();
      pos_ = i + 1;
      return end;
    }
    std::size_t e = scan_name(pos_ + 1);
    if (e == pos_ + 1) return std::unexpected(error_at(at, "malformed start tag"));
    std::size_t gt = TAVRIN_TRY(scan_tag_end(e, at));
    Event start;
    start.kind = EventKind::Start;
    start.name = src_.substr(pos_ + 1, e - pos_ - 1);
    start.offset = at;
    start.level = stack_.size() + 1;
    std::size_t region_end = gt;
    // For an empty tag the slash is cut off so that it does not reach the attribute lexer.
    if (gt > e && src_[gt - 1] == '/') {
      start.empty_tag = true;
      --region_end;
    }
    start.attrs_region = src_.substr(e, region_end - e);
    // The name ended at a character that is neither white space nor the end of the tag, as in
    // <a"b">.
    if (!start.attrs_region.empty() && !is_space(start.attrs_region.front()))
      return std::unexpected(error_at(at, fmt::format("malformed start tag <{}>", start.name)));
    pos_ = gt + 1;
    return start;
  }
}

// Opens an element. Without `note_bindings` its namespace declarations are not read, which suits
// skipped elements; bindings_end is still recorded, so pop works the same for both.
void Reader::push(const Event& start, bool note_bindings) {
  if (note_bindings) {
    Attributes attrs = start.attributes(*this);
    attrs.quiet_ = true;
    while (auto a = attrs.next()) {
      if (!*a) continue;
      std::string_view q = (*a)->qname;
      std::string_view prefix;
      // xmlns="..." declares the default namespace under the empty prefix, xmlns:p="..." declares
      // p; other attributes are passed over.
      if (q == "xmlns") prefix = {};
      else if (prefix_of(q) == "xmlns") prefix = local_name_of(q);
      else continue;
      // latest_ maps a prefix to its innermost binding, and each binding remembers the one it
      // hides. If p is bound at index 0 and again at 3, latest_ holds 3 and that binding's
      // `shadowed` is 0.
      auto [it, fresh] = latest_.try_emplace(prefix, bindings_.size());
      std::size_t shadowed = fresh ? std::string_view::npos : it->second;
      it->second = bindings_.size();
      std::size_t at = static_cast<std::size_t>((*a)->raw.data() - src_.data());
      bindings_.push_back({prefix, (*a)->raw, at, shadowed});
    }
  }
  // The casts to 32 bits hold because lex refuses texts too large for them.
  stack_.push_back({static_cast<std::uint32_t>(start.name.data() - src_.data()),
                    static_cast<std::uint32_t>(start.name.size()), static_cast<std::uint32_t>(bindings_.size())});
}

// Closes the innermost element. Its bindings are those past the parent's bindings_end; they are
// undone newest first, so each prefix falls back to the binding it had before. The stack must not
// be empty.
void Reader::pop() {
  std::size_t keep = stack_.size() >= 2 ? stack_[stack_.size() - 2].bindings_end : 0;
  while (bindings_.size() > keep) {
    const Binding& b = bindings_.back();
    if (b.shadowed == std::string_view::npos) latest_.erase(b.prefix);
    else latest_[b.prefix] = b.shadowed;
    bindings_.pop_back();
  }
  stack_.pop_back();
}

Result<Event> Reader::next() {
  Event e;
  if (peeked_) {
    e = std::move(*peeked_);
    peeked_.reset();
  } else {
    e = TAVRIN_TRY(lex(true));
  }
  // The stack changes only here, also for an event that was peeked earlier, so the open elements
  // match what the caller has been given.
  if (e.kind == EventKind::Start) {
    push(e, true);
    last_start_level_ = stack_.size();
    // An empty tag yields a start and an end like any other element; the end waits in pending_end_
    // for the next lex.
    if (e.empty_tag) {
      Event end;
      end.kind = EventKind::End;
      end.name = e.name;
      end.empty_tag = true;
      end.offset = e.offset;
      end.level = e.level;
      pending_end_ = std::move(end);
    }
  } else if (e.kind == EventKind::End) {
    pop();
  }
  return e;
}

// Repeated calls give the same event, and the pointer holds until next or skip_element takes it.
// The namespaces a peeked start tag declares cannot be looked up yet.
Result<const Event*> Reader::peek() {
  if (!peeked_) {
    auto e = TAVRIN_TRY(lex(true));
    peeked_ = std::move(e);
  }
  return &*peeked_;
}

// Reads past the end tag of the element whose start next returned last, so the following event is
// whatever comes after it.
Result<void> Reader::skip_element() {
  const std::size_t target = last_start_level_;
  if (peeked_) {
    // A peeked event has not touched the open elements yet.
    Event e = std::move(*peeked_);
    peeked_.reset();
    // An empty tag that was peeked is neither pushed nor given a pending end, so the depth stays
    // balanced.
    if (e.kind == EventKind::Start && !e.empty_tag) push(e, false);
    else if (e.kind == EventKind::End) pop();
  }
  // The element is open while the depth is at least its level. For level 2, a child takes the
  // depth to 3 and back to 2, and the element's own end tag takes it to 1 and stops the loop.
  while (stack_.size() >= target && target > 0) {
    auto e = TAVRIN_TRY(lex(false));
    if (e.kind == EventKind::Start) {
      if (!e.empty_tag) push(e, false);
    } else if (e.kind == EventKind::End) {
      pop();
    } else if (e.kind == EventKind::Eof) {
      break;
    }
  }
  // A further call without a new start tag then skips nothing.
  last_start_level_ = 0;
  return {};
}

// Resolves a prefix as seen from the element at `level`, which must be open. A level deeper than
// the open elements is taken as the innermost one.
std::optional<std::string> Reader::lookup_namespace(std::string_view prefix, std::size_t level) const {
  if (prefix == "xml") return std::string("http://www.w3.org/XML/1998/namespace");
  if (prefix == "xmlns") return std::string("http://www.w3.org/2000/xmlns/");
  level = std::min(level, stack_.size());
  if (level == 0) return std::nullopt;
  auto it = latest_.find(prefix);
  if (it == latest_.end()) return std::nullopt;
  // Declarations of elements deeper than `level` do not count.
  std::size_t limit = stack_[level - 1].bindings_end;
  // Follows the hidden bindings outward until one declared at `level` or above. With p bound at 0
  // and 3 and a limit of 2, index 3 is passed over and 0 is used.
  std::size_t i = it->second;
  while (i != std::string_view::npos && i >= limit) i = bindings_[i].shadowed;
  if (i == std::string_view::npos) return std::nullopt;
  auto v = decode_attribute(bindings_[i].raw, bindings_[i].offset);
  // An empty value withdraws a namespace, so it counts as no binding; one that cannot be decoded
  // is treated alike.
  if (!v || v->empty()) return std::nullopt;
  return std::move(*v);
}

// Compares the namespace and not the prefix, so any prefix bound to kXsiNamespace will do. The
// start event must come from next rather than peek, or declarations on the element itself are not
// found. Only "true" and "1" count, without surrounding spaces.
bool Reader::is_nil(const Event& start) const {
  if (start.kind != EventKind::Start) return false;
  Attributes attrs = start.attributes(*this);
  attrs.quiet_ = true;
  while (auto a = attrs.next()) {
    if (!*a) continue;
    const Attribute& at = **a;
    if (at.local_name() != "nil" || at.prefix().empty() || at.prefix() == "xmlns") continue;
    auto v = attrs.value(at);
    if (!v || (*v != "true" && *v != "1")) continue;
    auto ns = lookup_namespace(at.prefix(), start.level);
    if (ns && *ns == kXsiNamespace) return true;
  }
  return false;
}

}  // namespace media_metadata::xml
