/*
 * Builds error values and renders them as display text, debug text and JSON. The factories pair a
 * variant with its text, and the table expanded from the .inc list supplies the variant's name,
 * kind and display form. Rows are picked by the enum's numeric value, so the list must keep the
 * enum's order. The JSON form goes through kind() and message(), and message() may in turn go
 * through display().
 */
#include "tavrin/error.hpp"

#include "common/json.hpp"
#include "common/os_error.hpp"

#include <array>
#include <iterator>

#include <fmt/format.h>

namespace tavrin_app_lib::error {

Error Error::io(std::error_code ec) {
  Error e(Variant::IoError, common::os_error_text(ec));
  e.code_ = ec;
  return e;
}
Error Error::io_text(std::string text) { return Error(Variant::IoError, std::move(text)); }
Error Error::database(std::string text) { return Error(Variant::Database, std::move(text)); }
Error Error::uuid(std::string text) { return Error(Variant::Uuid, std::move(text)); }
// The debug text is kept apart from the display text; debug() prefers it when it is not empty.
Error Error::metadata(std::string display, std::string debug) {
  Error e(Variant::Mp4Error, std::move(display));
  e.debug_ = std::move(debug);
  return e;
}
Error Error::resolve_error(std::string display, std::string debug) {
  Error e(Variant::ResolveError, std::move(display));
  e.debug_ = std::move(debug);
  return e;
}

namespace {
constexpr VariantInfo kVariants[] = {
#define TAVRIN_ERROR_VARIANT(variant, kind, doc, display, message_is_display) {#variant, #kind, doc, display, message_is_display},
#include "tavrin/error_variants.inc"
#undef TAVRIN_ERROR_VARIANT
};
// Stops the build when the list and the count differ; it does not notice two rows in the wrong
// order.
static_assert(std::size(kVariants) == kVariantCount);
}  // namespace

const VariantInfo& variant_info(Variant v) { return kVariants[static_cast<int>(v)]; }

std::string_view variant_name(Variant v) { return variant_info(v).name; }

std::string Error::display() const {
  std::string_view form = variant_info(variant_).display;
  std::string out;
  // Only the first "{}" is replaced, so a form "IO: {}" with the text "disk full" gives "IO: disk
  // full". A form without a placeholder is returned alone and text_ is left out.
  std::size_t at = form.find("{}");
  if (at == std::string_view::npos) return std::string(form);
  out.reserve(form.size() + text_.size());
  out.append(form.substr(0, at)).append(text_).append(form.substr(at + 2));
  return out;
}

std::string Error::debug() const {
  switch (variant_) {
    case Variant::NotSupportedData:
    case Variant::Cancelled:
    case Variant::Unknown: return std::string(variant_name(variant_));
    case Variant::Mp4Error:
    case Variant::ResolveError:
      if (!debug_.empty()) return fmt::format("{}({})", variant_name(variant_), debug_);
      [[fallthrough]];
    default: {
      std::string quoted;
      // The JSON writer adds the quotes and escapes, so the text bad id under Uuid becomes
      // Uuid("bad id").
      common::json::write_string(quoted, text_);
      return fmt::format("{}({})", variant_name(variant_), quoted);
    }
  }
}

std::string_view Error::kind() const {
  // The camelCase of the kind: its first letter lowered.
  static const auto wire = [] {
    std::array<std::string, kVariantCount> out;
    for (int i = 0; i < kVariantCount; ++i) {
      out[i] = std::string(kVariants[i].kind);
      // Shifts by the ASCII distance: 'D' is 68, and 68 - 65 + 97 is 100, 'd'. Each kind must
      // therefore start with a capital A to Z.
      out[i][0] = static_cast<char>(out[i][0] - 'A' + 'a');
    }
    return out;
  }();
  // The view points into the static array, so it outlives this Error.
  return wire[static_cast<int>(variant_)];
}

std::string Error::message() const { return variant_info(variant_).message_is_display ? display() : text_; }

std::optional<std::string> Error::source() const {
  switch (variant_) {
    case Variant::Uuid:
    case Variant::Mp4Error:
    case Variant::ResolveError: return text_;
    default: return std::nullopt;
  }
}

std::string Error::to_json_string() const {
  std::string out = "{\"kind\":";
  common::json::write_string(out, kind());
  out += ",\"message\":";
  common::json::write_string(out, message());
  out += "}";
  return out;
}

}  // namespace tavrin_app_lib::error
