#pragma once
// The opener: hands an address to the desktop's handler (the browser for the sign-in page), as
// `xdg-open URL` with an argument vector, never through a shell; the interface's own address, which
// is a secret, through a page of the user's alone.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include "common/result.hpp"

namespace tavrin_app_lib::opener {

// Whether the opener's scope lets `url` be opened (http, https, mailto and tel addresses).
bool url_allowed(std::string_view url);

// Starts `xdg-open URL` (found on PATH) when the scope allows the URL; the program runs on by itself
// and is reaped in the background. The error says why nothing was started.
common::Expected<void, std::string> open_url(std::string_view url);

// The file in a private folder through which the browser is led on to the interface's address.
inline constexpr std::string_view kAddressPageName = "open.html";

// Opens the interface's address (its token is the key to the instance) in the browser without putting
// it in any program's arguments, which every local user may read in /proc: writes a page that leads
// the browser on to `url` as `dir`/open.html (mode 0600; one left by an earlier instance is replaced)
// and starts `xdg-open file://…/open.html`. `dir` is a folder of this user's alone (mode 0700), the
// single instance's. The error says why nothing was started; it never holds the address.
common::Expected<void, std::string> open_address(std::string_view url, const std::filesystem::path& dir);
// Removes the page open_address leaves in `dir`, when there is one.
void remove_address_page(const std::filesystem::path& dir);

// "file://" and the absolute path, percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// Opens a local file or folder with the desktop's handler (`xdg-open file://…`); does not wait for it.
common::Expected<void, std::string> open_path(const std::filesystem::path& path);

// Shows an item selected in the file manager (org.freedesktop.FileManager1.ShowItems on the session
// bus); where no file manager answers, opens the item's parent folder.
common::Expected<void, std::string> show_item(const std::filesystem::path& path);

}  // namespace tavrin_app_lib::opener
