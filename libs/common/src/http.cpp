/*
 * Performs HTTP requests through libcurl, which is bound at run time by a table of function
 * pointers. send() checks the request, sets up a fresh handle and runs it to its end on the
 * calling thread. Meanwhile libcurl calls on_read, on_write and on_header, which reach the request
 * and the growing response through one Transfer on send()'s stack. A callback that stops the
 * transfer leaves its reason there for send() to return.
 */
#include "common/http.hpp"
#include "common/result.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>
#include <vector>

#include "common/shared_library.hpp"

namespace common::http {

namespace {

// Whether a refused certificate's reason is that its chain leads to no trusted root (OpenSSL's words,
// as libcurl passes them on).
bool unknown_issuer(std::string_view why) {
  // The last two are the spellings of different OpenSSL versions. A match anywhere in the text
  // counts, so "self-signed certificate in certificate chain" is covered too.
  for (std::string_view words : {"unable to get local issuer certificate", "unable to get issuer certificate",
                                 "self-signed certificate", "self signed certificate"})
    if (why.find(words) != std::string_view::npos) return true;
  return false;
}

// libcurl (and its TLS, name and compression libraries) is loaded at the first request.
struct Curl {
  // The types come from curl's header at build time, the addresses from the loaded library at run
  // time.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_cleanup) cleanup = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  bool complete() const { return first_missing() == nullptr; }
  // Names the first function without an address, for the error message; null means the table is
  // complete.
  const char* first_missing() const {
    const std::pair<bool, const char*> functions[] = {
        {global_init != nullptr, "curl_global_init"},   {easy_init != nullptr, "curl_easy_init"},
        {setopt != nullptr, "curl_easy_setopt"},        {perform != nullptr, "curl_easy_perform"},
        {getinfo != nullptr, "curl_easy_getinfo"},      {cleanup != nullptr, "curl_easy_cleanup"},
        {strerror != nullptr, "curl_easy_strerror"},    {slist_append != nullptr, "curl_slist_append"},
        {slist_free_all != nullptr, "curl_slist_free_all"}};
    for (const auto& [present, name] : functions)
      if (!present) return name;
    return nullptr;
  }
};

TAVRIN_SHARED_LIBRARY(curl_library, "libcurl.so.4", "libcurl4")

common::Expected<const Curl*, std::string> curl() {
  static SharedLibrary& lib = curl_library();
  // A function's static is initialised once even when several threads arrive together, so the
  // global initialisation runs at most once here. An incomplete table is kept as well: later calls
  // do not look the symbols up again.
  static const Curl loaded = [] {
    Curl c;
    c.global_init = lib.symbol<decltype(c.global_init)>("curl_global_init");
    c.easy_init = lib.symbol<decltype(c.easy_init)>("curl_easy_init");
    c.setopt = lib.symbol<decltype(c.setopt)>("curl_easy_setopt");
    c.perform = lib.symbol<decltype(c.perform)>("curl_easy_perform");
    c.getinfo = lib.symbol<decltype(c.getinfo)>("curl_easy_getinfo");
    c.cleanup = lib.symbol<decltype(c.cleanup)>("curl_easy_cleanup");
    c.strerror = lib.symbol<decltype(c.strerror)>("curl_easy_strerror");
    c.slist_append = lib.symbol<decltype(c.slist_append)>("curl_slist_append");
    c.slist_free_all = lib.symbol<decltype(c.slist_free_all)>("curl_slist_free_all");
    // Skipped for an incomplete table, in which global_init itself may be null.
    if (c.complete()) c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  if (!loaded.complete()) {
    return std::unexpected("the HTTP library is not available: " +
                           (lib.error().empty() ? lib.missing(loaded.first_missing()) : lib.error()));
  }
  return &loaded;
}

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
  const Request* request = nullptr;
  const Curl* api = nullptr;
  // Lets on_header ask for the status code while the transfer is still running.
  CURL* handle = nullptr;
  Response response;
  std::uint64_t sent = 0;         // bytes of the streamed body handed to libcurl
  std::optional<std::string> failure;  // ours, preferred to libcurl's text
  bool in_final_headers = true;
};

// Hands libcurl the next part of the streamed body. With 100 bytes left, a chunk size of 64 and
// ample room in the buffer, the calls ask for 64 and then 36 bytes, and the next one returns 0,
// which ends the body.
size_t on_read(char* out, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const BodySource& src = *t->request->upload;
  const std::uint64_t left = src.length - t->sent;
  if (left == 0) return 0;  // exactly the announced length, whatever the source still holds
  // One read of the source per call, straight into libcurl's buffer (sized to the source's chunk).
  std::size_t want = std::min<std::uint64_t>(std::max<std::size_t>(src.chunk_size, 1), left);
  // The source's chunk may be larger than the buffer libcurl offers.
  want = std::min<std::size_t>(want, size * n);
  auto got = src.read(std::span<char>(out, want));
  if (!got) {
    t->failure = std::move(got.error());
    return CURL_READFUNC_ABORT;
  }
  // The length was announced beforehand, so a source that runs dry early is a failure and not the
  // end of the body.
  if (*got == 0) {
    t->failure = "the file ended after " + std::to_string(t->sent) + " of " + std::to_string(src.length) + " bytes";
    return CURL_READFUNC_ABORT;
  }
  // Keeps the count right should the source report more than it was asked for; otherwise the
  // subtraction above could wrap around.
  const std::size_t k = std::min(*got, want);
  t->sent += k;
  return k;
}

// libcurl ends the transfer when the count returned differs from the length it passed, so 0 is the
// way to stop.
size_t on_write(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // With a receiver nothing is stored and max_body_bytes does not apply.
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(ptr, len))) {
      t->failure = std::string(kStoppedByReceiver);
      return 0;
    }
    return len;
  }
  // Checked before appending, so the stored body never passes the limit: with a limit of 10 and 8
  // bytes held, 3 more fail while 2 more still fit.
  if (t->response.body.size() + len > t->request->max_body_bytes) {
    t->failure = "the answer is larger than " + std::to_string(t->request->max_body_bytes) + " bytes";
    return 0;
  }
  t->response.body.append(ptr, len);
  return len;
}

// Called with one header line at a time, the status line and the closing empty line included.
size_t on_header(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Only this view is trimmed. The full size * n has to be returned, or libcurl takes the line as
  // refused.
  std::string_view line(ptr, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue or a redirect): keep only the last one's headers.
    t->response.headers.clear();
    return size * n;
  }
  if (line.empty()) {
    // The end of one answer's head. Report it when it is the final answer's.
    if (!t->request->on_head) return size * n;
    long status = 0;
    t->api->getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // An interim answer such as 100 Continue; the final one is still to come.
    if (status < 200) return size * n;
    // Only a redirect with a Location header leads on to another answer. A 304, which normally has
    // none, is final and is reported.
    if (t->request->follow_redirects && status >= 300 && status < 400) {
      for (const auto& [name, value] : t->response.headers) {
        // Header names are case-insensitive. Only the received name is lowered, as the literal is
        // lower case already.
        if (name.size() == 8 && std::equal(name.begin(), name.end(), "location", [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
          return size * n;  // followed: the next answer is the one that counts
        }
      }
    }
    // Runs before any of this answer's body arrives, so the receiver can refuse it on status and
    // headers alone.
    if (!t->request->on_head(static_cast<int>(status), t->response.headers)) {
      t->failure = std::string(kStoppedByReceiver);
      return 0;
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Repeated headers stay separate entries in the order they arrived, with the name's case as
    // received.
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

// Loads the library without sending anything, so a caller can learn early that it is absent.
common::Expected<void, std::string> ensure_available() {
  TAVRIN_TRY_VOID(curl());
  return {};
}

// Accepts letters, digits and the punctuation HTTP allows in a token. A space or a colon is
// refused, as it would change where the name ends.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// CR or LF would begin another header line, and NUL would cut the C string given to libcurl. The
// explicit length of 3 keeps the NUL in the searched set.
bool is_valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_http_url(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

common::Expected<Response, std::string> send(const Request& request) {
  if (!is_http_url(request.url)) return std::unexpected("only http and https addresses are supported");
  // libcurl gets a C string and would silently drop whatever follows the NUL.
  if (request.url.find('\0') != std::string::npos) return std::unexpected("the address holds a NUL byte");
  auto api = TAVRIN_TRY(curl());
  const Curl& f = *api;
  CURL* c = f.easy_init();
  if (!c) return std::unexpected("cannot start an HTTP request");

  // libcurl keeps the addresses of this object and of errbuf, so both have to outlive the
  // transfer.
  Transfer t;
  t.request = &request;
  t.api = &f;
  t.handle = c;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  bool header_failure = false;
  // A failed append returns null and leaves the old list intact, so `headers` keeps its value and
  // can still be freed.
  auto add_header = [&](const std::string& line) {
    curl_slist* next = f.slist_append(headers, line.c_str());
    if (!next) header_failure = true;
    else headers = next;
  };
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) {
      header_failure = true;
      break;
    }
    // "Name:" would make libcurl drop the header; "Name;" sends it with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // Remove what libcurl would add on its own.
  add_header("Accept:");
  // Otherwise libcurl may announce a larger body with "Expect: 100-continue" and hold it back for
  // the server's go-ahead.
  add_header("Expect:");
  // Covers a refused name or value as well as a failed append; both give the same text.
  if (header_failure) {
    if (headers) f.slist_free_all(headers);
    f.cleanup(c);
    return std::unexpected(std::string(kInvalidHeader));
  }

  f.setopt(c, CURLOPT_URL, request.url.c_str());
  f.setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A file of roots that cannot be read (a FIFO or a device would be read without end) fails an https
  // request with why; plain http needs none.
  std::optional<std::string> roots_file = request.roots_file;
  if (roots_file)
    if (std::string why = system_roots::unreadable_file(*roots_file); !why.empty()) {
      if (request.url.starts_with("https:")) {
        if (headers) f.slist_free_all(headers);
        f.cleanup(c);
        return std::unexpected(std::move(why));
      }
      roots_file.reset();
    }
  // The roots from the hashed folder, and the file given: libcurl's default bundle beside them would be
  // parsed whole at each connection (about 24 ms).
  const bool hashed = system_roots::first_hashed(request.roots_dir).has_value();
  // A given file takes this option. Without one, null switches the default bundle off, but only
  // when the hashed folder can replace it; with neither, libcurl's default stays in force.
  if (roots_file) f.setopt(c, CURLOPT_CAINFO, roots_file->c_str());
  else if (hashed) f.setopt(c, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  if (hashed) f.setopt(c, CURLOPT_CAPATH, request.roots_dir.c_str());
  // Redirect targets are held to the same schemes, so a server cannot steer the transfer to a
  // file: address.
  f.setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals, which act on the whole process and do not suit threads.
  f.setopt(c, CURLOPT_NOSIGNAL, 1L);
  f.setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  f.setopt(c, CURLOPT_HTTPHEADER, headers);
  f.setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  f.setopt(c, CURLOPT_WRITEDATA, &t);
  f.setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  f.setopt(c, CURLOPT_HEADERDATA, &t);
  if (request.follow_redirects) {
    f.setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // A sixth redirect fails the request.
    f.setopt(c, CURLOPT_MAXREDIRS, 5L);
  }
  // libcurl reads 0 as "no limit": a limit of zero (or less) is the shortest one it takes instead.
  auto limit_ms = [](std::chrono::milliseconds d) {
    return static_cast<long>(std::clamp<std::int64_t>(d.count(), 1, std::numeric_limits<long>::max()));
  };
  // Limits the whole transfer, body included, so a long stream can run into it even while data
  // flows.
  if (request.timeout) f.setopt(c, CURLOPT_TIMEOUT_MS, limit_ms(*request.timeout));
  if (request.connect_timeout) f.setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limit_ms(*request.connect_timeout));
  if (request.stall_timeout) {
    // Fails the transfer when it stays below one byte per second for the given number of seconds.
    // The time is kept between 1 second and a day, since 0 would turn the check off.
    f.setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    f.setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::clamp<std::int64_t>(request.stall_timeout->count(), 1, 86400)));
  }
  // A streamed answer (events, downloads) is read in 100 KiB steps, as the curl program reads, rather
  // than libcurl's 16 KiB: a fast stream then costs a sixth of the reads and callbacks.
  if (request.on_body) f.setopt(c, CURLOPT_BUFFERSIZE, 102400L);
  // A streamed upload takes precedence over a body held in memory. libcurl implies PUT for the
  // first and POST for the second, so the method is named only when it differs.
  if (request.upload) {
    f.setopt(c, CURLOPT_UPLOAD, 1L);
    f.setopt(c, CURLOPT_READFUNCTION, on_read);
    f.setopt(c, CURLOPT_READDATA, &t);
    // A known length is sent as Content-Length, which is why on_read must deliver exactly that
    // many bytes.
    f.setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.upload->length));
    // Large reads: one libcurl buffer holds a whole chunk of the source.
    f.setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(std::clamp<std::size_t>(request.upload->chunk_size, 16384, 2u << 20)));
    if (request.method != "PUT") f.setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body) {
    // The explicit size lets a body with NUL bytes go out whole.
    f.setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // libcurl does not copy these bytes; they stay valid because the caller's request outlives
    // this call.
    f.setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") f.setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    // Naming HEAD as a custom method would leave libcurl waiting for a body that does not come.
    f.setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    f.setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = f.perform(c);
  long status = 0;
  // Read before the cleanup, which frees the handle. The header list is freed last because the
  // handle refers to it.
  f.getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  f.cleanup(c);
  f.slist_free_all(headers);
  // Only a failed transfer is an error here. An answer such as 404 or 500 is returned as a
  // Response with its status.
  if (rc != CURLE_OK) {
    // libcurl knows a stop by a callback only as a general read or write error.
    if (t.failure) return std::unexpected(std::move(*t.failure));
    // The buffer holds the detailed text when libcurl wrote one; otherwise the code's general
    // description serves.
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(f.strerror(rc));
    // A chain that leads to no trusted root: how a private authority is trusted.
    if (rc == CURLE_PEER_FAILED_VERIFICATION && unknown_issuer(why)) why += system_roots::private_authority_hint({});
    return std::unexpected(std::move(why));
  }
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

// Returns an empty view for a code not listed. The views point to literals and stay valid for the
// whole run.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// 404 gives "404 Not Found"; an unlisted code such as 299 gives just "299", with no trailing
// space.
std::string status_text(int status) {
  std::string out = std::to_string(status);
  if (auto phrase = reason_phrase(status); !phrase.empty()) {
    out += ' ';
    out += phrase;
  }
  return out;
}

}  // namespace common::http
