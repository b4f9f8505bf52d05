#pragma once
// Downloads from signed object-storage addresses: one plain GET (no headers of our own, redirects
// followed, http and https only), the answer's status with its reason phrase, its Content-Type and its
// body, held in memory or written to a file, never more than a cap per call.
//
//   auto got = download::get(url, {.max_bytes = 8 << 20});              // body in memory
//   auto saved = download::get_to_file(url, dir / "00_片段.mp3", {});   // body straight to disk
//   if (saved && !saved->success()) … "Download HTTP " + saved->status_text();
//
// Signed addresses are credentials: every error text names the address cut before its query
// (`redact_url`), and nothing here logs one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavrin_app_lib::download {

struct GetOptions {
  // The largest body taken; a longer one fails the call (in memory and on disk alike).
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // The body's size as the source of the address declared it: a longer body fails at that size, and
  // so does an answer whose Content-Length says more than it or than `max_bytes`, before any body.
  std::optional<std::uint64_t> declared_bytes;
  // The whole exchange is not bounded unless set (a large file on a slow line takes what it takes);
  // connecting is, and so is a peer that stops sending.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout = std::chrono::seconds(30);
  std::optional<std::chrono::seconds> stall_timeout = std::chrono::seconds(60);
  // `get_to_file` only: called with the hidden file's path just before the file is made, so that a
  // caller that keeps a journal of what it makes names it there first (a process killed part-way
  // then leaves nothing its next start cannot find). A failure here fails the download as a write
  // failure, with nothing made.
  std::function<common::Expected<void, std::string>(const std::filesystem::path& part)> before_part;
  // `get_to_file` only: the mode the file is made with, less the umask (0600 for a file in the
  // application's own folders).
  unsigned mode = 0666;
};

struct GetResponse {
  int status = 0;
  std::string reason;                       // "Not Found"; empty for a status without a standard phrase
  std::optional<std::string> content_type;  // absent when missing or not visible ASCII and tabs
  std::string body;                         // `get` only; a failed status's body is not read
  std::uint64_t bytes = 0;                  // bytes of the body received (written, for `get_to_file`)

  bool success() const { return status >= 200 && status <= 299; }
  // "404 Not Found", or "599" for a status without a phrase.
  std::string status_text() const;
};

// Where a download failed: before any answer arrived (the request could not be sent or got no
// answer), while its body was read (cut short, too large, time limit), writing the hidden file, or
// renaming it into place.
enum class GetFailure { Request, Body, Write, Rename };

struct GetError {
  GetFailure where = GetFailure::Request;
  std::string text;  // the HTTP client's or the file system's words; addresses cut at "?"
  bool past_declared = false;  // the body ran past `declared_bytes` (or its head announced more)
};

// The address as errors and logs may show it: everything from its first "?" (or "#") left out.
std::string redact_url(std::string_view url);

// GET with the body read into memory. A status outside 200 to 299 is an answer, not an error: its
// body is not read.
common::Expected<GetResponse, GetError> get(std::string_view url, const GetOptions& options = {});

// GET with the body written to `destination`: first into a hidden file beside it (".<name>.<random>.part",
// made with O_EXCL), renamed over `destination` once the whole body has arrived; the hidden file is
// removed on any failure, so `destination` is either absent, as it was, or complete. A status outside
// 200 to 299 leaves the disk untouched and is answered, not failed.
common::Expected<GetResponse, GetError> get_to_file(std::string_view url,
                                                               const std::filesystem::path& destination,
                                                               const GetOptions& options = {});

// True for the hidden names `get_to_file` writes to (a folder scan skips them).
bool is_partial_download_name(std::string_view file_name);

}  // namespace tavrin_app_lib::download
