/*
 * Appends values to a JSON text: value() picks the writer that fits the type held, and
 * string_raw() quotes and escapes text.
 */
#include "json_writer.hpp"

namespace media_metadata::detail {

void JsonWriter::string_raw(std::string_view s) {
  out_ += '"';
  // Reading the bytes as unsigned keeps those from 0x80 up out of the control character branch, so
  // UTF-8 sequences pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out_ += "\\u00";
          out_ += hex[c >> 4];
          out_ += hex[c & 15];
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
}

void JsonWriter::value(const JsonValue& v) {
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) null();
        else if constexpr (std::is_same_v<T, bool>) boolean(x);
        else if constexpr (std::is_same_v<T, std::int64_t>) sint(x);
        else if constexpr (std::is_same_v<T, std::uint64_t>) uint(x);
        else if constexpr (std::is_same_v<T, double>) number(x);
        else string(x);
      },
      v.v);
}

}  // namespace media_metadata::detail
