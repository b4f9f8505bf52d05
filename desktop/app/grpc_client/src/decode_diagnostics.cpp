/*
 * Re-reads protobuf wire bytes against a descriptor to find the first place where they do not fit.
 * walk reads one message key by key, check_field tests a known field and calls walk again for a
 * nested message, and the skip functions step over values that need no look inside. A Fault
 * travels back up through these calls, and each message level adds its field to the path. Both
 * entry points share this walk and differ in whether strings must be valid UTF-8.
 */
#include "decode_diagnostics.hpp"
#include "common/utf8.hpp"

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tavrin_app_lib::grpc_client::detail {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Bounds the recursion, so deeply nested input ends in a fault instead of exhausting the stack.
// Messages and groups count against the same depth.
constexpr int kMaxDepth = 100;

// A cursor over borrowed bytes. Each advance is checked first, so pos never exceeds buf.size() and
// the subtraction buf.size() - pos cannot wrap.
struct Reader {
  std::string_view buf;
  std::size_t pos = 0;

  bool at_end() const { return pos >= buf.size(); }

  // Varint of at most 10 bytes.
  std::optional<std::uint64_t> varint(std::string& why) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos >= buf.size()) {
        why = "buffer underflow";
        return std::nullopt;
      }
      auto b = static_cast<unsigned char>(buf[pos++]);
      // The low seven bits of each byte are payload, least significant group first. Bytes 0x96
      // 0x01 give 22 | (1 << 7) = 150.
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    why = "invalid varint";
    return std::nullopt;
  }

  bool skip(std::size_t n, std::string& why) {
    if (buf.size() - pos < n) {
      why = "buffer underflow";
      return false;
    }
    pos += n;
    return true;
  }

  std::optional<std::string_view> delimited(std::string& why) {
    auto len = varint(why);
    if (!len) return std::nullopt;
    // Compared as 64 bits before any narrowing, so a huge length is rejected and not truncated to
    // a small one.
    if (*len > buf.size() - pos) {
      why = "buffer underflow";
      return std::nullopt;
    }
    // A view into buf, not a copy: nested readers work on the same memory.
    auto out = buf.substr(pos, static_cast<std::size_t>(*len));
    pos += static_cast<std::size_t>(*len);
    return out;
  }
};

// The default, 0, serves the varint types: the plain and zigzag integers, bool and enum.
int expected_wire_type(const FieldDescriptor& f) {
  switch (f.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return 1;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return 5;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return 2;
    case FieldDescriptor::TYPE_GROUP:
      return 3;
    default:
      return 0;
  }
}

struct Fault {
  std::vector<std::string> path;  // innermost first
  std::string reason;
};

bool skip_value(Reader& r, int wire_type, std::uint32_t field, int depth, std::string& why);

bool skip_group(Reader& r, std::uint32_t field, int depth, std::string& why) {
  if (depth > kMaxDepth) {
    why = "recursion limit reached";
    return false;
  }
  while (true) {
    if (r.at_end()) {
      why = "unexpected end of group";
      return false;
    }
    auto key = r.varint(why);
    if (!key) return false;
    auto wt = static_cast<int>(*key & 7);
    auto num = *key >> 3;
    // Only an end tag with the number of the opening tag closes the group: field 2 opens with key
    // 19 and must end with key 20. Nested groups are consumed by their own call, so their end tags
    // do not show up here.
    if (wt == 4) {
      if (num != field) {
        why = "unexpected end group tag";
        return false;
      }
      return true;
    }
    if (!skip_value(r, wt, static_cast<std::uint32_t>(num), depth + 1, why)) return false;
  }
}

bool skip_value(Reader& r, int wire_type, std::uint32_t field, int depth, std::string& why) {
  switch (wire_type) {
    case 0:
      return r.varint(why).has_value();
    case 1:
      return r.skip(8, why);
    case 2:
      return r.delimited(why).has_value();
    case 3:
      return skip_group(r, field, depth, why);
    case 5:
      return r.skip(4, why);
    default:
      why = "invalid wire type value: " + std::to_string(wire_type);
      return false;
  }
}

std::optional<Fault> walk(const Descriptor& type, std::string_view bytes, int depth, bool check_utf8 = true);

std::optional<Fault> check_field(const Descriptor& type, const FieldDescriptor& f, Reader& r, int wt, int depth,
                                 bool check_utf8) {
  auto fail = [&](std::string why) {
    return Fault{{type.name() + "." + f.name()}, std::move(why)};
  };
  std::string why;
  int want = expected_wire_type(f);
  // Repeated numeric fields may come as one length-delimited block or as single values, so both
  // forms pass whatever the schema says about packing.
  bool packable = f.is_repeated() && want != 2 && want != 3;
  if (wt != want && !(packable && wt == 2)) {
    return fail("invalid wire type: " + std::to_string(wt) + " (expected " + std::to_string(want) + ")");
  }
  if (wt == 2 && packable) {
    auto body = r.delimited(why);
    if (!body) return fail(why);
    Reader inner{*body};
    // The block must divide into whole values. Six bytes of fixed32 give one value, then an
    // underflow on the two bytes left. The field number 0 is unused, since no packable type is a
    // group.
    while (!inner.at_end()) {
      if (!skip_value(inner, want, 0, depth, why)) return fail(why);
    }
    return std::nullopt;
  }
  if (f.type() == FieldDescriptor::TYPE_STRING) {
    auto body = r.delimited(why);
    if (!body) return fail(why);
    if (check_utf8 && !common::valid_utf8(*body)) return fail("invalid string value: data is not UTF-8 encoded");
    return std::nullopt;
  }
  if (f.type() == FieldDescriptor::TYPE_MESSAGE) {
    auto body = r.delimited(why);
    if (!body) return fail(why);
    if (auto inner = walk(*f.message_type(), *body, depth + 1, check_utf8)) {
      // Added while returning, so the path runs from the innermost level outwards.
      inner->path.push_back(type.name() + "." + f.name());
      return inner;
    }
    return std::nullopt;
  }
  if (!skip_value(r, wt, static_cast<std::uint32_t>(f.number()), depth, why)) return fail(why);
  return std::nullopt;
}

std::optional<Fault> walk(const Descriptor& type, std::string_view bytes, int depth, bool check_utf8) {
  // The path is left empty here; the check_field that made the call adds the field that led in.
  if (depth > kMaxDepth) return Fault{{}, "recursion limit reached"};
  Reader r{bytes};
  std::string why;
  auto top = [&](std::string reason) { return Fault{{type.name()}, std::move(reason)}; };
  while (!r.at_end()) {
    auto key = r.varint(why);
    if (!key) return top(why);
    // A key must fit in 32 bits: 29 for the field number and 3 for the wire type.
    if (*key > 0xFFFFFFFFu) return top("invalid key value: " + std::to_string(*key));
    auto wt = static_cast<int>(*key & 7);
    auto num = static_cast<std::uint32_t>(*key >> 3);
    if (num == 0) return top("invalid tag value: 0");
    if (wt == 6 || wt == 7) return top("invalid wire type value: " + std::to_string(wt));
    if (wt == 4) return top("unexpected end group tag");
    const FieldDescriptor* f = type.FindFieldByNumber(static_cast<int>(num));
    // An unknown field is legal, but its value must still be well formed for the walk to find the
    // next key.
    if (!f) {
      if (!skip_value(r, wt, num, depth, why)) return top(why);
      continue;
    }
    if (auto fault = check_field(type, *f, r, wt, depth, check_utf8)) return fault;
  }
  return std::nullopt;
}

}  // namespace

namespace {
std::string describe(const Descriptor& type, const Fault& fault) {
  std::string out;
  for (const auto& level : fault.path) {
    out += level;
    out += ": ";
  }
  if (fault.path.empty()) {
    out += type.name();
    out += ": ";
  }
  out += fault.reason;
  return out;
}
}  // namespace

std::string diagnose_decode_failure(const Descriptor& type, std::string_view bytes) {
  auto fault = walk(type, bytes, 1);
  // The walk can accept bytes that the parser refused for a reason not tested here, hence the
  // general text.
  if (!fault) return type.name() + ": invalid message";
  return describe(type, *fault);
}

std::optional<std::string> find_wire_type_mismatch(const Descriptor& type, std::string_view bytes) {
  // UTF-8 checking is off, so a badly encoded string in a message that did parse is not reported
  // as a mismatch.
  auto fault = walk(type, bytes, 1, false);
  if (!fault) return std::nullopt;
  return describe(type, *fault);
}

}  // namespace tavrin_app_lib::grpc_client::detail
