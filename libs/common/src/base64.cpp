/*
 * Converts between bytes and base64 text through libsodium, in the standard alphabet or the
 * unpadded URL one.
 */
#include "common/base64.hpp"

#include <sodium.h>

namespace common::base64 {

namespace {
int sodium_variant(Variant v) {
  return v == Variant::UrlNoPadding ? sodium_base64_VARIANT_URLSAFE_NO_PADDING : sodium_base64_VARIANT_ORIGINAL;
}
}  // namespace

std::string encode(std::string_view bytes, Variant variant) {
  const int v = sodium_variant(variant);
  // The encoded length counts the terminating NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), v);
  out.resize(out.size() - 1);
  return out;
}

std::optional<std::string> decode(std::string_view text, Variant variant) {
  // Room for each full group of four characters and a partial one: 7 characters give 1 * 3 + 3 = 6
  // bytes, where at most 5 are needed.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // With no characters to ignore and no end pointer, stray trailing text fails the call.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                        nullptr, sodium_variant(variant)) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace common::base64
