#pragma once
// The opener: hands an address to the desktop's handler (the browser for the sign-in page), as
// `xdg-open URL` with an argument vector, never through a shell.
#include <expected>
#include <string>
#include <string_view>

namespace tavrin_app_lib::opener {

// Whether the opener's scope lets `url` be opened (http, https, mailto and tel addresses).
bool url_allowed(std::string_view url);

// Starts `xdg-open URL` (found on PATH) when the scope allows the URL; the program runs on by itself
// and is reaped in the background. The error says why nothing was started.
[[nodiscard]] std::expected<void, std::string> open_url(std::string_view url);

}  // namespace tavrin_app_lib::opener
