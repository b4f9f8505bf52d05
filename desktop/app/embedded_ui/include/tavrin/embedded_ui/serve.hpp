#pragma once
// Answers a request of the interface from an asset table: the lookup fallbacks and the
// per-response content security policy with fresh nonces.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tavrin/embedded_ui/table.hpp"

namespace tavrin_app_lib::embedded_ui {

struct AssetResponse {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::string csp;          // empty when the response carries no policy
  std::string resolved_key; // the key that answered (empty on failure)
  std::string content_encoding;  // "br" when `body` is the file's stored brotli stream
};

using NonceSource = std::function<uint64_t()>;

// 8 bytes of the system's random source.
uint64_t random_nonce();

// The request path (everything after the origin, query and fragment included) to the name
// that is looked up; see lookup order in serve().
std::string request_name(std::string_view target);

// Serves `target`: tries "/name", "/name.html", "/name/index.html", then "/index.html";
// pages get `policy` extended with the table's hashes and one fresh nonce per placeholder.
// With `brotli_accepted`, a file that is sent unchanged (anything but a page) is answered with its
// stored brotli stream as the body and content_encoding "br"; otherwise bodies are decoded bytes
// (each file is decoded once, on its first request).
AssetResponse serve(const AssetTable& table, std::string_view target, std::string_view policy,
                    const NonceSource& nonce = random_nonce, bool brotli_accepted = false);

// Whether an Accept-Encoding value admits "br" (named, or "*", with a weight above zero).
bool accepts_brotli(std::string_view accept_encoding);

// Content type from the content where recognised, else from the name's extension.
std::string_view content_type_for(std::string_view name, std::string_view content);

// Percent-decoding; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view s);
std::string sanitize_utf8(std::string_view s);

}  // namespace tavrin_app_lib::embedded_ui
