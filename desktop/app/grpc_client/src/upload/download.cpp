#include "tavrin/upload/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <limits>
#include <system_error>

#include "common/http.hpp"
#include "common/uuid.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::download {

namespace {

std::string os_text(int err) { return error::Error::io(std::error_code(err, std::generic_category())).text(); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Visible ASCII, spaces and tabs only; anything else makes the header count as absent.
std::optional<std::string> content_type_of(const common::http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "content-type")) continue;
    for (unsigned char c : value)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Any copy of the address inside the client's words is replaced by its redacted form.
std::string scrub(std::string text, std::string_view url) {
  if (url.empty()) return text;
  const std::string safe = redact_url(url);
  for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at + safe.size())) {
    text.replace(at, url.size(), safe);
  }
  return text;
}

struct Exchange {
  GetOptions options;
  GetResponse response;
  bool head_seen = false;
  std::optional<GetError> own_failure;  // ours (cap, disk), preferred to the client's words

  std::uint64_t limit() const { return std::min(options.max_bytes, options.declared_bytes.value_or(options.max_bytes)); }
  GetError too_long() const {
    if (options.declared_bytes && *options.declared_bytes <= options.max_bytes)
      return GetError{GetFailure::Body,
                      "the answer is longer than its declared size of " + std::to_string(*options.declared_bytes) + " bytes",
                      true};
    return GetError{GetFailure::Body, "the answer is larger than " + std::to_string(options.max_bytes) + " bytes"};
  }
};

// The Content-Length of an answer, when it has one that is a plain decimal number.
std::optional<std::uint64_t> content_length_of(const common::http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "content-length")) continue;
    std::uint64_t n = 0;
    auto text = std::string_view(value);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// One GET; `sink` takes each piece of a successful answer's body (false: stop, with own_failure set).
common::Expected<GetResponse, GetError> exchange(std::string_view url, const GetOptions& options,
                                              const std::function<bool(Exchange&, std::string_view)>& sink) {
  Exchange x;
  x.options = options;
  common::http::Request request;
  request.method = "GET";
  request.url = std::string(url);
  request.follow_redirects = true;
  request.timeout = options.timeout;
  request.connect_timeout = options.connect_timeout;
  request.stall_timeout = options.stall_timeout;
  request.on_head = [&x](int status, const common::http::Headers& headers) {
    x.head_seen = true;
    x.response.status = status;
    x.response.reason = std::string(common::http::reason_phrase(status));
    x.response.content_type = content_type_of(headers);
    if (!x.response.success()) return false;  // a failed status's body is not wanted
    if (auto length = content_length_of(headers); length && *length > x.limit()) {
      x.own_failure = x.too_long();
      return false;
    }
    return true;
  };
  request.on_body = [&x, &sink](std::string_view chunk) {
    if (x.response.bytes + chunk.size() > x.limit()) {
      x.own_failure = x.too_long();
      return false;
    }
    x.response.bytes += chunk.size();
    return sink(x, chunk);
  };
  auto sent = common::http::send(request);
  if (sent) return std::move(x.response);
  if (x.own_failure) return std::unexpected(std::move(*x.own_failure));
  // Stopped by us at a failed status: that status is the answer.
  if (x.head_seen && !x.response.success() && sent.error() == common::http::kStoppedByReceiver) {
    return std::move(x.response);
  }
  return std::unexpected(GetError{x.head_seen ? GetFailure::Body : GetFailure::Request, scrub(sent.error(), url)});
}

struct PartFile {
  std::filesystem::path path;
  int fd = -1;
  bool made = false;  // by this call: a name it did not make is never removed
  bool keep = false;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (made && !keep) ::unlink(path.c_str());
  }
};

}  // namespace

std::string GetResponse::status_text() const { return common::http::status_text(status); }

std::string redact_url(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  return std::string(cut == std::string_view::npos ? url : url.substr(0, cut));
}

bool is_partial_download_name(std::string_view name) {
  return name.size() > 6 && name.front() == '.' && name.ends_with(".part");
}

common::Expected<GetResponse, GetError> get(std::string_view url, const GetOptions& options) {
  std::string body;
  auto r = exchange(url, options, [&body](Exchange&, std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  if (r && r->success()) r->body = std::move(body);
  return r;
}

common::Expected<GetResponse, GetError> get_to_file(std::string_view url, const std::filesystem::path& destination,
                                                 const GetOptions& options) {
  // The hidden file is made only once a successful answer's head has arrived.
  std::string name = destination.filename().string();
  if (name.size() > 200) name.resize(200);  // room for the suffix within the longest file name
  PartFile part;
  part.path = destination.parent_path() / ("." + name + "." + common::Uuid::new_v4().simple().substr(0, 12) + ".part");

  // The caller's journal names the hidden file before it exists.
  auto make_part = [&part, &options]() -> common::Expected<void, GetError> {
    if (options.before_part) {
      if (auto named = options.before_part(part.path); !named)
        return std::unexpected(GetError{GetFailure::Write, std::move(named.error())});
    }
    part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (part.fd < 0) return std::unexpected(GetError{GetFailure::Write, os_text(errno)});
    part.made = true;
    return {};
  };
  auto write_all = [&part, &make_part](Exchange& x, std::string_view chunk) {
    if (part.fd < 0) {
      if (auto made = make_part(); !made) {
        x.own_failure = std::move(made.error());
        return false;
      }
    }
    while (!chunk.empty()) {
      const ssize_t n = ::write(part.fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        x.own_failure = GetError{GetFailure::Write, os_text(n < 0 ? errno : ENOSPC)};
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };

  auto r = exchange(url, options, write_all);
  if (!r || !r->success()) return r;
  if (part.fd < 0) {
    // An empty body: the file is made empty.
    if (auto made = make_part(); !made) return std::unexpected(std::move(made.error()));
  }
  const int fd = part.fd;
  part.fd = -1;
  if (::close(fd) != 0) return std::unexpected(GetError{GetFailure::Write, os_text(errno)});
  if (::rename(part.path.c_str(), destination.c_str()) != 0) {
    return std::unexpected(GetError{GetFailure::Rename, os_text(errno)});
  }
  part.keep = true;
  return r;
}

}  // namespace tavrin_app_lib::download
