#include "tavrin/transport/server.hpp"
#include "tavrin/config/access.hpp"

#include <sys/random.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "tavrin/embedded_ui/serve.hpp"

namespace tavrin_app_lib::transport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

constexpr std::string_view kCookieName = "tavrin_token";

std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char b : bytes) {
    t.push_back(kHex[b >> 4]);
    t.push_back(kHex[b & 15]);
  }
  return t;
}

bool token_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

// Value of a query parameter in a request target (no decoding: tokens are hex).
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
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

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view item = header.substr(0, semi);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::string_view sv(beast::string_view v) { return {v.data(), v.size()}; }

std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

}  // namespace

class WsSession;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  Handlers handlers;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  uint16_t port = 0;
  std::string token;
  mutable std::mutex sessions_mutex;
  std::set<std::shared_ptr<WsSession>> sessions;
  std::once_flag stopped;

  bool host_ok(std::string_view host) const {
    std::string h = lower(host);
    return h == "127.0.0.1:" + std::to_string(port) || h == "localhost:" + std::to_string(port);
  }
  bool origin_ok(std::string_view origin) const {
    std::string o = lower(origin);
    return o == "http://127.0.0.1:" + std::to_string(port) || o == "http://localhost:" + std::to_string(port);
  }
  std::string own_origin(std::string_view host) const { return "http://" + lower(host); }

  void accept();
  void remove(const std::shared_ptr<WsSession>& s) {
    std::lock_guard lock(sessions_mutex);
    sessions.erase(s);
  }
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::weak_ptr<Server::Impl> server, std::string label)
      : ws_(std::move(socket)), server_(std::move(server)), label_(std::move(label)) {}

  void run(http::request<http::string_body> req) {
    ws_.read_message_max(16 * 1024 * 1024);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
  }

  void send(std::string text) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->closed_) return;
      self->queue_.push_back(std::move(text));
      if (self->queue_.size() == 1) self->write_next();
    });
  }

  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return finish();
    read();
  }
  void read() { ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this())); }
  void on_read(beast::error_code ec, size_t) {
    if (ec) return finish();
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    handle(text);
    read();
  }
  void write_next() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
  }
  void on_write(beast::error_code ec, size_t) {
    if (ec) return finish();
    queue_.pop_front();
    if (!queue_.empty()) write_next();
  }
  void finish() {
    closed_ = true;
    queue_.clear();
    if (auto s = server_.lock()) s->remove(shared_from_this());
  }

  void reply(const json& id, bool ok, const std::string& body_json) {
    // The body is already JSON text; splice it in rather than re-parsing it.
    std::string out = R"({"type":"response","id":)" + id.dump() + R"(,"ok":)" + (ok ? "true" : "false") +
                      (ok ? R"(,"data":)" : R"(,"error":)") + (body_json.empty() ? "null" : body_json) + "}";
    send(std::move(out));
  }

  void handle(const std::string& text) {
    json m = json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return;
    json id = m.contains("id") ? m["id"] : json(nullptr);
    std::string type = m.value("type", "");
    auto server = server_.lock();
    if (!server) return;
    if (type == "commands") {
      std::string d = server->handlers.describe ? server->handlers.describe() : "[]";
      reply(id, true, d);
      return;
    }
    if (type != "invoke") {
      reply(id, false, json("unknown message type").dump());
      return;
    }
    if (!m.contains("cmd") || !m["cmd"].is_string()) {
      reply(id, false, json("invocation without a command name").dump());
      return;
    }
    json args = m.contains("args") ? m["args"] : json::object();
    if (args.is_null()) args = json::object();
    if (!args.is_object()) {
      reply(id, false, json("arguments must be a JSON object").dump());
      return;
    }
    InvokeRequest req;
    req.name = m["cmd"].get<std::string>();
    req.args_json = args.dump();
    req.window_label = label_;
    std::weak_ptr<WsSession> weak = weak_from_this();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    req.respond = [weak, id, answered](bool ok, std::string body) {
      if (answered->exchange(true)) return;
      if (auto s = weak.lock()) s->reply(id, ok, body);
    };
    req.channel = [weak](const std::string& channel_ref, std::string body) {
      if (auto s = weak.lock())
        s->send(R"({"type":"channel","channel":)" + (channel_ref.empty() ? "null" : channel_ref) + R"(,"message":)" +
                (body.empty() ? "null" : body) + "}");
    };
    if (server->handlers.on_invoke) {
      server->handlers.on_invoke(std::move(req));
    } else {
      req.respond(false, json("no command handler").dump());
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::weak_ptr<Server::Impl> server_;
  std::string label_;
  bool closed_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // The server outlives every session: sessions live in its io_context.
  HttpSession(tcp::socket&& socket, Server::Impl* server) : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void run() { asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read, shared_from_this())); }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(64 * 1024);
    parser_->header_limit(16 * 1024);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, size_t) {
    if (ec) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    auto req = parser_->release();
    handle(std::move(req));
  }

  template <typename Response>
  void write(Response&& res) {
    auto sp = std::make_shared<std::decay_t<Response>>(std::forward<Response>(res));
    bool close = sp->need_eof();
    http::async_write(stream_, *sp, [self = shared_from_this(), sp, close](beast::error_code ec, size_t) {
      if (ec || close) {
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
      self->read();
    });
  }

  void plain(const http::request<http::string_body>& req, http::status status, std::string body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    write(std::move(res));
  }

  // Checks Host, Origin and fetch metadata, then the token. Returns the token source used.
  enum class Auth { Refused, Forbidden, Query, Cookie, Bearer };
  Auth authenticate(const http::request<http::string_body>& req) {
    auto& s = *server_;
    if (!s.host_ok(sv(req[http::field::host]))) return Auth::Forbidden;
    if (auto origin = req.find(http::field::origin); origin != req.end() && !s.origin_ok(sv(origin->value())))
      return Auth::Forbidden;
    if (auto site = req.find("Sec-Fetch-Site"); site != req.end()) {
      std::string v = lower(sv(site->value()));
      if (v != "same-origin" && v != "none") return Auth::Forbidden;
    }
    if (auto a = req.find(http::field::authorization); a != req.end()) {
      std::string_view v = sv(a->value());
      if (v.starts_with("Bearer ") && token_equal(v.substr(7), s.token)) return Auth::Bearer;
      return Auth::Refused;
    }
    if (auto c = req.find(http::field::cookie); c != req.end())
      if (auto t = cookie_value(sv(c->value()), kCookieName); t && token_equal(*t, s.token)) return Auth::Cookie;
    if (auto t = query_param(sv(req.target()), "token"); t && token_equal(*t, s.token)) return Auth::Query;
    return Auth::Refused;
  }

  void handle(http::request<http::string_body> req) {
    Auth auth = authenticate(req);
    if (auth == Auth::Forbidden) return plain(req, http::status::forbidden, "forbidden");
    if (auth == Auth::Refused) return plain(req, http::status::unauthorized, "unauthorized");
    std::string_view target = sv(req.target());
    if (websocket::is_upgrade(req)) {
      if (path_of(target) != "/ws") return plain(req, http::status::not_found, "not found");
      // A browser always names its origin; only a bearer client may go without.
      if (req.find(http::field::origin) == req.end() && auth != Auth::Bearer)
        return plain(req, http::status::forbidden, "forbidden");
      std::string label = query_param(target, "label").value_or("main");
      auto ws = std::make_shared<WsSession>(stream_.release_socket(), server_->weak_from_this(), label);
      {
        std::lock_guard lock(server_->sessions_mutex);
        server_->sessions.insert(ws);
      }
      ws->run(std::move(req));
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return plain(req, http::status::method_not_allowed, "method not allowed");
    if (auth == Auth::Query) {
      // Trade the token in the address for a cookie, and drop it from the address.
      http::response<http::empty_body> res{http::status::see_other, req.version()};
      res.set(http::field::location, strip_param(target, "token"));
      res.set(http::field::set_cookie,
              std::string(kCookieName) + "=" + server_->token + "; Path=/; HttpOnly; SameSite=Strict");
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      return write(std::move(res));
    }
    if (path_of(target).starts_with("/asset/") && !server_->options.asset_scope.empty())
      return local_file(req, embedded_ui::percent_decode(path_of(target).substr(6)));
    if (!server_->options.assets) return plain(req, http::status::not_found, "not found");
    auto a = embedded_ui::serve(*server_->options.assets, target, server_->options.policy);
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::content_type, a.content_type);
    res.set(http::field::access_control_allow_origin, server_->own_origin(sv(req[http::field::host])));
    if (!a.csp.empty()) res.set("Content-Security-Policy", a.csp);
    res.keep_alive(req.keep_alive());
    bool head = req.method() == http::verb::head;
    res.body() = std::move(a.body);
    res.prepare_payload();
    if (head) res.body().clear();
    write(std::move(res));
  }

  // A local file of the asset scope; a single "bytes=" range is honoured (media elements seek).
  void local_file(const http::request<http::string_body>& req, const std::string& path) {
    bool in_scope = false;
    for (const auto& pattern : server_->options.asset_scope) in_scope |= config::glob_match(pattern, path);
    std::error_code ec;
    if (!in_scope || !path.starts_with('/') || !std::filesystem::is_regular_file(path, ec))
      return plain(req, http::status::not_found, "not found");
    uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return plain(req, http::status::not_found, "not found");
    std::string type(embedded_ui::content_type_for(path, ""));
    if (type == "text/html" && !path.ends_with(".html") && !path.ends_with(".htm")) type = "application/octet-stream";
    if (auto range = req.find(http::field::range); range != req.end()) {
      std::string_view r = sv(range->value());
      uint64_t first = 0, last = size ? size - 1 : 0;
      bool ok = r.starts_with("bytes=") && size > 0;
      if (ok) {
        r.remove_prefix(6);
        auto dash = r.find('-');
        ok = dash != std::string_view::npos && r.find(',') == std::string_view::npos;
        if (ok) {
          std::string a(r.substr(0, dash)), b(r.substr(dash + 1));
          try {
            if (a.empty()) {  // the last N bytes
              uint64_t n = std::stoull(b);
              first = n >= size ? 0 : size - n;
            } else {
              first = std::stoull(a);
              if (!b.empty()) last = std::min<uint64_t>(std::stoull(b), size - 1);
            }
          } catch (...) {
            ok = false;
          }
          ok = ok && first <= last && first < size;
        }
      }
      if (!ok) {
        http::response<http::string_body> res{http::status::range_not_satisfiable, req.version()};
        res.set(http::field::content_range, "bytes */" + std::to_string(size));
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        return write(std::move(res));
      }
      last = std::min(last, first + (8u << 20) - 1);  // at most 8 MiB per answer
      std::string body(last - first + 1, '\0');
      FILE* f = std::fopen(path.c_str(), "rb");
      bool read_ok = f && std::fseek(f, static_cast<long>(first), SEEK_SET) == 0 &&
                     std::fread(body.data(), 1, body.size(), f) == body.size();
      if (f) std::fclose(f);
      if (!read_ok) return plain(req, http::status::not_found, "not found");
      http::response<http::string_body> res{http::status::partial_content, req.version()};
      res.set(http::field::content_type, type);
      res.set(http::field::accept_ranges, "bytes");
      res.set(http::field::content_range,
              "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
      res.keep_alive(req.keep_alive());
      res.body() = std::move(body);
      res.prepare_payload();
      return write(std::move(res));
    }
    http::file_body::value_type file;
    beast::error_code bec;
    file.open(path.c_str(), beast::file_mode::scan, bec);
    if (bec) return plain(req, http::status::not_found, "not found");
    http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(file)),
                                        std::make_tuple(http::status::ok, req.version())};
    res.set(http::field::content_type, type);
    res.set(http::field::accept_ranges, "bytes");
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> head{http::status::ok, req.version()};
      head.set(http::field::content_type, type);
      head.content_length(size);
      head.keep_alive(req.keep_alive());
      return write(std::move(head));
    }
    write(std::move(res));
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Server::Impl* server_;
};

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [self = this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (!ec) std::make_shared<HttpSession>(std::move(socket), self)->run();
    self->accept();
  });
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, std::string> Server::start(ServerOptions options, Handlers handlers) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->handlers = std::move(handlers);
  impl->token = impl->options.token.empty() ? random_token() : impl->options.token;
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl->options.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(impl->options.port) + ": " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept();
  unsigned n = std::max(1u, impl->options.threads);
  for (unsigned i = 0; i < n; ++i) impl->threads.emplace_back([ioc = &impl->ioc] { ioc->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const { return impl_->port; }
const std::string& Server::token() const { return impl_->token; }
std::string Server::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token; }

void Server::broadcast_event(std::string_view name, std::string payload_json) {
  std::string msg = R"({"type":"event","event":)" + json(std::string(name)).dump() + R"(,"payload":)" +
                    (payload_json.empty() ? "null" : payload_json) + "}";
  std::lock_guard lock(impl_->sessions_mutex);
  for (const auto& s : impl_->sessions) s->send(msg);
}

size_t Server::session_count() const {
  std::lock_guard lock(impl_->sessions_mutex);
  return impl_->sessions.size();
}

void Server::stop() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] {
    // Handlers hold no owning reference to the server: whatever is still queued is destroyed
    // with the io_context.
    asio::post(impl_->ioc, [impl = impl_.get()] {
      beast::error_code ec;
      impl->acceptor.close(ec);
    });
    {
      std::lock_guard lock(impl_->sessions_mutex);
      for (const auto& s : impl_->sessions) s->close();
      impl_->sessions.clear();
    }
    impl_->ioc.stop();
    for (auto& t : impl_->threads)
      if (t.joinable()) t.join();
  });
}

}  // namespace tavrin_app_lib::transport
