// The application's one error type for the command layer. It reaches the interface as an object of
// "kind" and "message" (the companion enumeration ErrorKind describes that shape).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace tavrin_app_lib::error {

enum class Variant : std::uint8_t {
#define TAVRIN_ERROR_VARIANT(variant, kind, doc, display, message_is_display) variant,
#include "tavrin/error_variants.inc"
#undef TAVRIN_ERROR_VARIANT
};

inline constexpr int kVariantCount = 0
#define TAVRIN_ERROR_VARIANT(variant, kind, doc, display, message_is_display) +1
#include "tavrin/error_variants.inc"
#undef TAVRIN_ERROR_VARIANT
    ;

// One row of the variant table.
struct VariantInfo {
  std::string_view name;      // the variant's name
  std::string_view kind;      // the interface's kind, PascalCase
  std::string_view kind_doc;  // its documentation
  std::string_view display;   // `{}` stands for the carried text
  bool message_is_display;
};
const VariantInfo& variant_info(Variant v);

class Error {
public:
  // Wrapped failures of other layers, passed through unchanged.
  static Error io(std::error_code ec);                  // text as the OS gives it, "... (os error N)"
  static Error io_text(std::string text);               // an I/O failure already in text form
  static Error database(std::string text);              // the SQL access layer's text
  static Error uuid(std::string text);                  // a UUID parsing failure's text
  static Error metadata(std::string display, std::string debug = {});       // media_metadata::error::Error
  static Error resolve_error(std::string display, std::string debug = {});  // resolve_client::error::Error

  static Error fs_error(std::string t) { return Error(Variant::FsError, std::move(t)); }
  static Error invalid_parameters(std::string t) { return Error(Variant::InvalidParameters, std::move(t)); }
  static Error not_supported_data() { return Error(Variant::NotSupportedData, {}); }
  static Error not_supported(std::string t) { return Error(Variant::NotSupported, std::move(t)); }
  static Error not_found(std::string t) { return Error(Variant::NotFound, std::move(t)); }
  static Error permission_denied(std::string t) { return Error(Variant::PermissionDenied, std::move(t)); }
  static Error cancelled() { return Error(Variant::Cancelled, {}); }
  static Error network(std::string t) { return Error(Variant::Network, std::move(t)); }
  static Error unauthenticated(std::string t) { return Error(Variant::Unauthenticated, std::move(t)); }
  static Error server_error(std::string t) { return Error(Variant::ServerError, std::move(t)); }
  static Error store(std::string t) { return Error(Variant::Store, std::move(t)); }
  static Error asr(std::string t) { return Error(Variant::Asr, std::move(t)); }
  static Error media_index(std::string t) { return Error(Variant::MediaIndex, std::move(t)); }
  static Error resolve(std::string t) { return Error(Variant::Resolve, std::move(t)); }
  static Error serialize(std::string t) { return Error(Variant::Serialize, std::move(t)); }
  static Error other(std::string t) { return Error(Variant::Other, std::move(t)); }
  static Error unknown() { return Error(Variant::Unknown, {}); }

  Variant variant() const { return variant_; }
  // The carried text, or the wrapped failure's own text.
  const std::string& text() const { return text_; }
  const std::error_code& io_code() const { return code_; }

  std::string display() const;
  std::string debug() const;
  std::string_view kind() const;  // the camelCase wire kind
  std::string message() const;
  // The next link in the chain of causes, as text: the wrapped failure for Uuid, Mp4Error and
  // ResolveError; none for the text variants.
  std::optional<std::string> source() const;
  // {"kind":"…","message":"…"}
  std::string to_json_string() const;

  friend bool operator==(const Error&, const Error&) = default;

private:
  Error(Variant v, std::string text) : variant_(v), text_(std::move(text)) {}
  Variant variant_;
  std::string text_;
  std::string debug_;
  std::error_code code_;
};

std::string_view variant_name(Variant v);

// A value or the application's error: what commands and the code beneath them return.
template <class T>
using Result = ::common::Expected<T, Error>;

}  // namespace tavrin_app_lib::error
