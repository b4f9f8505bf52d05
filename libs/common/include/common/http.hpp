// Outbound HTTP over libcurl (target `common_http`; only its users link it, and libcurl itself is
// loaded at the first request). One request per call, run on the calling thread.
//
//   common::http::Request r{.method = "PUT", .url = url};
//   r.headers = {{"Content-Type", "video/mp4"}};
//   r.upload = common::http::BodySource{size, [&](std::span<char> buf) { return read_some(buf); }};
//   auto answer = common::http::send(r);  // the client's error text, or the status and body
//
// Only http and https addresses are followed, redirects included. Nothing but the listed headers,
// Host and the body's Content-Length is sent: the library's own "Accept" and "Expect" are removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/system_roots.hpp"

namespace common::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A streamed request body of a length known in advance. `read` fills part or all of the buffer and
// returns the bytes written (0: no more data) or a failure text, which fails the request. Exactly
// `length` bytes are sent: a source that has more is cut there, one that ends early fails the request.
struct BodySource {
  std::uint64_t length = 0;
  std::function<common::Expected<std::size_t, std::string>(std::span<char> buffer)> read;
  // Size of each read (the buffer given to `read`).
  std::size_t chunk_size = 65536;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // A body held in memory, or a streamed one (`upload`); neither: no body.
  std::optional<std::string> body;
  std::optional<BodySource> upload;
  // No limits unless set. `timeout` bounds the whole exchange, the body included; a limit of zero or
  // less counts as 1 ms (libcurl would read 0 as "no limit"), one beyond what libcurl takes is clamped.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A transfer that moves no byte for this long fails (a peer that stalls), however long it runs otherwise.
  std::optional<std::chrono::seconds> stall_timeout;
  bool follow_redirects = false;
  // The response body as it arrives (downloads, server-sent events); returning false stops the
  // transfer, which then fails with `kStoppedByReceiver`. Without it the body is kept in
  // Response::body, up to `max_body_bytes` (more fails the request).
  std::function<bool(std::string_view chunk)> on_body;
  std::size_t max_body_bytes = 16u << 20;
  // The final answer's head (status and headers) as soon as it has arrived, before any of its body
  // (timing the head, choosing how to read the body); returning false stops the transfer, which then
  // fails with `kStoppedByReceiver`. Interim answers (1xx) and followed redirects are not reported.
  std::function<bool(int status, const Headers& headers)> on_head;
  // The trusted roots of https: a folder of certificates named by the hash of their subject (or
  // several, separated by ':'), each read when a server's chain names it (the system's, or those
  // SSL_CERT_DIR names, by default; tests give their own). Where the folder holds no such names,
  // libcurl's own default, the system's bundle, read whole.
  std::string roots_dir = common::system_roots::folders();
  // A file of roots trusted beside the folder, read whole (SSL_CERT_FILE's by default).
  std::optional<std::string> roots_file = common::system_roots::file();
};

struct Response {
  int status = 0;
  Headers headers;  // of the final answer, names as sent
  std::string body;
};

inline constexpr std::string_view kStoppedByReceiver = "transfer stopped by the receiver";

// Sends one request and waits for the whole answer. The error is a text for people: the client's
// own message (connection, TLS, time limit) or the failure of the body source.
common::Expected<Response, std::string> send(const Request& request);

// Loads the HTTP library if it is not loaded yet: its failure text when it cannot be loaded.
common::Expected<void, std::string> ensure_available();

// The standard reason phrase of a status ("Forbidden" for 403); empty for a status without one.
std::string_view reason_phrase(int status);
// "403 Forbidden"; the number alone when the status has no reason phrase.
std::string status_text(int status);

// A header name must be a token (RFC 9110); a value must hold no CR, LF or NUL. A request with any
// other header is refused with `kInvalidHeader` before anything is sent. An empty value is sent empty.
inline constexpr std::string_view kInvalidHeader = "invalid header name or value";
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// True for an address whose scheme is http or https (any case).
bool is_http_url(std::string_view url);

}  // namespace common::http
