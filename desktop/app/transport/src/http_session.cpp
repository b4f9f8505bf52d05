/*
 * Reads HTTP requests from one loopback connection one after another, decides from the address and
 * headers what each caller may have, and answers with a bundle file, a local file, a redirect, an
 * error or a WebSocket session. A request goes from `read` through `on_read` to `handle`, which
 * branches on the verdict of `authenticate`. The answers end in `write`, which starts the next
 * `read` or shuts the sending side. An upgrade instead gives the socket to a WsSession, and this
 * object reads no more. Each pending operation holds a shared pointer to the session, which
 * therefore lives as long as its I/O.
 */
#include "http_session.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstdint>
#include <tuple>

#include "common/file.hpp"
#include "tavrin/config/access.hpp"
#include "ws_session.hpp"

namespace tavrin_app_lib::transport {

namespace {

// Value of a query parameter in a request target (no decoding: tokens are hex).
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  // The first match wins. A name without "=" gives an empty string, not nullopt: in "/ws?label"
  // the label is present and empty, so a `value_or` default does not replace it.
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The target without the parameter `name`.
std::string strip_param(std::string_view target, std::string_view name) {
  // Other parameters keep their order and spelling: "/a?token=x&b=1" becomes "/a?b=1". When
  // nothing is left the "?" goes too, so "/a?token=x" becomes "/a".
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q));
  std::string_view rest = target.substr(q + 1);
  std::string kept;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (pair.substr(0, pair.find('=')) != name) {
      if (!kept.empty()) kept.push_back('&');
      kept.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  if (!kept.empty()) out += "?" + kept;
  return out;
}

// The view points into the request's own storage, so it must not outlive the request or a change
// to that field.
std::string_view sv(beast::string_view v) { return {v.data(), v.size()}; }

std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

}  // namespace

// `place_` is this connection's share of the connection limits. It is held for the session's life
// and handed on to a WebSocket session.
HttpSession::HttpSession(tcp::socket&& socket, Server::Impl* server, std::shared_ptr<Server::Impl::Place> place)
    : stream_(std::move(socket)), server_(server), place_(std::move(place)) {
  beast::error_code ec;
  // Small answers go out without waiting to be merged. A failure here is ignored because the
  // connection works without the option.
  stream_.socket().set_option(tcp::no_delay(true), ec);
}

// Separate from the constructor because `shared_from_this` needs a shared pointer to own the
// object already. The dispatch makes the first read run on the stream's executor.
void HttpSession::run() { asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read, shared_from_this())); }

const ServerLimits& HttpSession::limits() const { return server_->options.limits; }

void HttpSession::read() {
  // A parser serves one message, so each request gets a new one. `buffer_` stays, since it may
  // already hold the start of the next request.
  parser_.emplace();
  parser_->body_limit(limits().max_body_bytes);
  parser_->header_limit(static_cast<std::uint32_t>(limits().max_header_bytes));
  // The whole request, and the wait for it on a kept-alive connection, within the limit.
  stream_.expires_after(limits().request_timeout);
  http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
}

void HttpSession::on_read(beast::error_code ec, size_t) {
  if (ec) return refuse_unreadable(ec);
  auto req = parser_->release();
  handle(std::move(req));
}

// Errors that a client can still be told about get a status. A closed connection, a timeout or
// another socket error only gets the sending side shut, and with no further read queued the
// session ends.
void HttpSession::refuse_unreadable(beast::error_code ec) {
  http::status status{};
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    status = http::status::request_header_fields_too_large;
  } else if (ec == http::error::body_limit) {
    // `bad_target` serves only to name the HTTP parser's error category: any malformed request
    // falls here, except the four codes that mean the input stopped early.
    status = http::status::payload_too_large;
  } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message &&
             ec != http::error::short_read && ec != http::error::need_more) {
    status = http::status::bad_request;
  } else {
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  // No parsed request exists to take the version from, so HTTP/1.1 is used. Keep-alive is turned
  // off because the place where a next request would start is unknown, and `write` then closes.
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain");
  res.body() = std::string(http::obsolete_reason(status)) + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  write(std::move(res));
}

template <typename Response>
void HttpSession::write(Response&& res) {
  // The message must stay in memory until the asynchronous write ends, so the completion handler
  // shares its ownership.
  auto sp = std::make_shared<std::decay_t<Response>>(std::forward<Response>(res));
  // No response tells another site where the user was, and none is sniffed into a page.
  sp->set("Referrer-Policy", "no-referrer");
  sp->set("X-Content-Type-Options", "nosniff");
  bool close = sp->need_eof();
  stream_.expires_after(limits().write_timeout);
  http::async_write(stream_, *sp, [self = shared_from_this(), sp, close](beast::error_code ec, size_t) {
    if (ec || close) {
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    // Reading resumes only once the answer is out, so requests sent ahead by a client are answered
    // one at a time and in order.
    self->read();
  });
}

void HttpSession::plain(const http::request<http::string_body>& req, http::status status, std::string body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is filled in.
  res.prepare_payload();
  write(std::move(res));
}

void HttpSession::bounce(const http::request<http::string_body>& req) {
  // Whatever followed the token in the requested address is dropped: the refresh goes to the start
  // page. That second load comes from this server's own page, so its Sec-Fetch-Site is no longer a
  // foreign one and `authenticate` can take it by its path.
  const std::string start = std::string(kCapabilityPrefix) + server_->token + "/";
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  // No script, no frame: the refresh alone, which the page's policy does not govern.
  res.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  // The body contains the token, so no cache may keep it.
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = "<!DOCTYPE html>\n<meta http-equiv=\"refresh\" content=\"0;url=" + start + "\">\n<a href=\"" + start + "\">" +
               start + "</a>\n";
  res.prepare_payload();
  write(std::move(res));
}

// The order of checks matters: Host and Origin come before any token, then the foreign-site case,
// then the capability path, the Authorization header and last the query parameter. Forbidden means
// the request came by a wrong route, Refused that it showed no valid token.
HttpSession::Auth HttpSession::authenticate(const http::request<http::string_body>& req, std::string& inner) {
  auto& s = *server_;
  std::string_view target = sv(req.target());
  // Set before the first return, because `handle` looks up bundle files by `inner` even for a
  // refused request.
  inner = std::string(target);
  if (!s.host_ok(sv(req[http::field::host]))) return Auth::Forbidden;
  if (auto origin = req.find(http::field::origin); origin != req.end() && !s.origin_ok(sv(origin->value())))
    return Auth::Forbidden;
  bool elsewhere = false;
  // A request without this header passes on, since clients other than browsers need not send it.
  // The value "none" is a load the user began, such as a typed address.
  if (auto site = req.find("Sec-Fetch-Site"); site != req.end()) {
    std::string v = lower(sv(site->value()));
    elsewhere = v != "same-origin" && v != "none";
  }
  if (elsewhere) {
    // Only the top-level page's own load (not a frame, a fetch or the socket) of the capability path.
    const auto meta = [&req](const char* name) {
      auto it = req.find(name);
      return it == req.end() ? std::string() : lower(sv(it->value()));
    };
    const bool navigation = req.method() == http::verb::get && meta("Sec-Fetch-Mode") == "navigate" &&
                            meta("Sec-Fetch-Dest") == "document" && !websocket::is_upgrade(req) &&
                            req.find(http::field::authorization) == req.end();
    if (!navigation || !target.starts_with(kCapabilityPrefix)) return Auth::Forbidden;
    std::string_view rest = target.substr(kCapabilityPrefix.size());
    return token_equal(rest.substr(0, rest.find_first_of("/?#")), s.token) ? Auth::Bounce : Auth::Forbidden;
  }
  bool path_ok = false;
  if (target.starts_with(kCapabilityPrefix)) {
    std::string_view rest = target.substr(kCapabilityPrefix.size());
    size_t end = rest.find_first_of("/?#");
    // A wrong token in the path ends the matter, even if a correct Authorization header came with
    // it. `inner` then still holds the full target.
    if (!token_equal(rest.substr(0, end), s.token)) return Auth::Refused;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // `inner` must begin with a slash: "/s/<token>/ws?label=a" gives "/ws?label=a",
    // "/s/<token>?x=1" gives "/?x=1", and "/s/<token>" alone gives "/".
    inner = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
    path_ok = true;
  }
  // When this header is present it decides alone: a wrong one refuses the request even under a
  // correct capability path.
  if (auto a = req.find(http::field::authorization); a != req.end()) {
    std::string_view v = sv(a->value());
    if (v.starts_with("Bearer ") && token_equal(v.substr(7), s.token)) return Auth::Bearer;
    return Auth::Refused;
  }
  if (path_ok) return Auth::Path;
  if (auto t = query_param(target, "token"); t && token_equal(*t, s.token)) return Auth::Query;
  return Auth::Refused;
}

void HttpSession::handle(http::request<http::string_body> req) {
  std::string inner;
  Auth auth = authenticate(req, inner);
  if (auth == Auth::Forbidden) return plain(req, http::status::forbidden, "forbidden");
  if (auth == Auth::Bounce) return bounce(req);
  bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  if (auth == Auth::Refused) {
    // The interface's bundle (scripts, styles, fonts, images) holds no secret: it is served
    // without the token, so that pages under the capability path can name it by absolute path.
    // Pages, the socket and local files need the token.
    std::string_view path = path_of(inner);
    if (get && !websocket::is_upgrade(req) && server_->options.assets && !path.starts_with("/asset/") && path != "/ws") {
      const bool br = brotli_accepted(req);
      auto a = embedded_ui::serve(*server_->options.assets, inner, server_->options.policy, embedded_ui::random_nonce, br);
      // Browsers ask for "/favicon.ico" on every load: the bundle's SVG icon answers when it has no .ico.
      if (path == "/favicon.ico" && a.resolved_key != "/favicon.ico")
        a = embedded_ui::serve(*server_->options.assets, "/favicon.svg", server_->options.policy, embedded_ui::random_nonce, br);
      // A page, or a name the bundle does not have, falls through to the same 401 answer, so a
      // caller without the token cannot tell the two apart.
      if (a.status == 200 && !a.content_type.starts_with("text/html")) return bundle_file(req, std::move(a));
    }
    return plain(req, http::status::unauthorized, std::string(kUnauthorizedText));
  }
  if (websocket::is_upgrade(req)) {
    if (path_of(inner) != "/ws") return plain(req, http::status::not_found, "not found");
    // A browser always names its origin; only a bearer client may go without.
    if (req.find(http::field::origin) == req.end() && auth != Auth::Bearer)
      return plain(req, http::status::forbidden, "forbidden");
    std::string label = query_param(inner, "label").value_or("main");
    // After `release_socket` this session's stream has no connection, so nothing here may use it
    // again. The new session shares `place_`, so the connection stays counted, and it holds the
    // server only weakly.
    auto ws = std::make_shared<WsSession>(stream_.release_socket(), server_->weak_from_this(), label, place_,
                                          limits());
    {
      // The session is listed before it runs, under the mutex that guards the set.
      std::lock_guard lock(server_->sessions_mutex);
      server_->sessions.insert(ws);
    }
    ws->run(std::move(req));
    return;
  }
  if (!get) return plain(req, http::status::method_not_allowed, "method not allowed");
  if (auth == Auth::Query) {
    // An address with the token as a parameter: on to the same page under the capability path.
    http::response<http::empty_body> res{http::status::see_other, req.version()};
    // With token T, "/page?token=T&a=1" is sent on to "/s/T/page?a=1". The Location header carries
    // the token, hence no-store below.
    res.set(http::field::location, std::string(kCapabilityPrefix) + server_->token + strip_param(inner, "token"));
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return write(std::move(res));
  }
  // Cutting 6 characters of the 7 in "/asset/" keeps the last slash, so "/asset/tmp/a.png" names
  // "/tmp/a.png". With an empty scope the request goes to the bundle like any other.
  if (path_of(inner).starts_with("/asset/") && !server_->options.asset_scope.empty())
    return local_file(req, embedded_ui::percent_decode(path_of(inner).substr(6)));
  if (!server_->options.assets) return plain(req, http::status::not_found, "not found");
  bundle_file(req, embedded_ui::serve(*server_->options.assets, inner, server_->options.policy, embedded_ui::random_nonce,
                                      brotli_accepted(req)));
}

bool HttpSession::brotli_accepted(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::accept_encoding);
  return it != req.end() && embedded_ui::accepts_brotli(sv(it->value()));
}

void HttpSession::bundle_file(const http::request<http::string_body>& req, embedded_ui::AssetResponse a) {
  http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
  res.set(http::field::content_type, a.content_type);
  // Files other than pages are sent as stored (brotli) to clients that take it, decoded to others.
  if (a.status == 200 && !a.content_type.starts_with("text/html")) res.set(http::field::vary, "Accept-Encoding");
  if (!a.content_encoding.empty()) res.set(http::field::content_encoding, a.content_encoding);
  // The Host used here has already passed `host_ok` in `authenticate`, for refused requests too.
  res.set(http::field::access_control_allow_origin, server_->own_origin(sv(req[http::field::host])));
  if (!a.csp.empty()) res.set("Content-Security-Policy", a.csp);
  // Pages carry the token in their address: never kept in a shared cache.
  if (a.content_type.starts_with("text/html")) res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  bool head = req.method() == http::verb::head;
  res.body() = std::move(a.body);
  res.prepare_payload();
  // Cleared only after `prepare_payload`, so that a HEAD answer still announces the length a GET
  // would have.
  if (head) res.body().clear();
  write(std::move(res));
}

template <typename Response>
void HttpSession::local_file_headers(Response& res, std::string_view type) {
  res.set("Content-Security-Policy", "sandbox; default-src 'none'");
  // Types a browser could open as a document with active content are offered as downloads; others,
  // such as PNG images, may be shown in place.
  bool document = type.starts_with("text/html") || type.starts_with("image/svg") || type.find("xml") != std::string_view::npos ||
                  type.starts_with("application/xhtml");
  if (document) res.set(http::field::content_disposition, "attachment");
}

void HttpSession::local_file(const http::request<http::string_body>& req, const std::string& path) {
  bool in_scope = false;
  for (const auto& pattern : server_->options.asset_scope) in_scope |= config::glob_match(pattern, path);
  // A NUL would end the path early when passed to the system as a C string, and the file opened
  // would not be the one matched against the scope.
  if (!in_scope || !path.starts_with('/') || path.find('\0') != std::string::npos)
    return plain(req, http::status::not_found, "not found");
  // Opened without waiting (a FIFO would hold a server thread), and only as a regular file.
  auto regular = common::open_regular_file(path);
  struct stat st {};
  if (!regular) return plain(req, http::status::not_found, "not found");
  // From here this function owns the descriptor: each return has to close it, until `beast::file`
  // takes it over.
  const int fd = *regular;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return plain(req, http::status::not_found, "not found");
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string type(embedded_ui::content_type_for(path, ""));
  // Only names ending in .html or .htm may be sent as HTML; any other file given that type goes
  // out as plain bytes.
  if (type == "text/html" && !path.ends_with(".html") && !path.ends_with(".htm")) type = "application/octet-stream";
  if (auto range = req.find(http::field::range); range != req.end()) {
    std::string_view r = sv(range->value());
    // Without an end the range runs to the last byte. An empty file has no byte to give, so any
    // range on it gets 416.
    uint64_t first = 0, last = size ? size - 1 : 0;
    bool ok = r.starts_with("bytes=") && size > 0;
    if (ok) {
      r.remove_prefix(6);
      auto dash = r.find('-');
      // One range only: a comma, which would ask for several, gets 416.
      ok = dash != std::string_view::npos && r.find(',') == std::string_view::npos;
      if (ok) {
        std::string a(r.substr(0, dash)), b(r.substr(dash + 1));
        try {
          if (a.empty()) {  // the last N bytes
            // For a file of 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=-5000" the whole
            // file.
            uint64_t n = std::stoull(b);
            first = n >= size ? 0 : size - n;
          } else {
            first = std::stoull(a);
            // An end past the file is cut back: "bytes=100-5000" of 1000 bytes gives 100 to 999.
            if (!b.empty()) last = std::min<uint64_t>(std::stoull(b), size - 1);
          }
        } catch (...) {
          // `stoull` throws when there is no number or it does not fit, as in "bytes=-" or
          // "bytes=x-".
          ok = false;
        }
        // Also turns down "bytes=1000-" on a 1000-byte file, and "bytes=-0", whose start comes out
        // equal to the size.
        ok = ok && first <= last && first < size;
      }
    }
    if (!ok) {
      ::close(fd);
      http::response<http::string_body> res{http::status::range_not_satisfiable, req.version()};
      res.set(http::field::content_range, "bytes */" + std::to_string(size));
      local_file_headers(res, type);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      return write(std::move(res));
    }
    // The part is held in memory, hence the cap. "bytes=0-" on a 20 MiB file returns 0 to 8388607,
    // and Content-Range tells the client where to go on.
    last = std::min(last, first + (8u << 20) - 1);  // at most 8 MiB per answer
    std::string body(last - first + 1, '\0');
    size_t got = 0;
    // `pread` may return less than asked, so it is repeated. It ends early if the file shrank
    // meanwhile, and the length check below then answers 404 rather than send a body padded with
    // zeros.
    while (got < body.size()) {
      ssize_t n = ::pread(fd, body.data() + got, body.size() - got, static_cast<off_t>(first + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != body.size()) return plain(req, http::status::not_found, "not found");
    http::response<http::string_body> res{http::status::partial_content, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::accept_ranges, "bytes");
    res.set(http::field::content_range,
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    local_file_headers(res, type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return write(std::move(res));
  }
  if (req.method() == http::verb::head) {
    ::close(fd);
    http::response<http::empty_body> head{http::status::ok, req.version()};
    head.set(http::field::content_type, type);
    local_file_headers(head, type);
    head.content_length(size);
    head.keep_alive(req.keep_alive());
    return write(std::move(head));
  }
  http::file_body::value_type file;
  beast::error_code bec;
  beast::file opened;
  // The file object now owns the descriptor and closes it on each way out, so a `::close` after
  // this would close it twice.
  opened.native_handle(fd);
  file.reset(std::move(opened), bec);
  if (bec) return plain(req, http::status::not_found, "not found");
  // The body is built in place from the moved file, which cannot be copied. It is read piece by
  // piece while being sent, so the size of the file does not matter for memory.
  http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(file)),
                                      std::make_tuple(http::status::ok, req.version())};
  res.set(http::field::content_type, type);
  res.set(http::field::accept_ranges, "bytes");
  local_file_headers(res, type);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  write(std::move(res));
}

}  // namespace tavrin_app_lib::transport
