/*
 * Runs a scripted WebSocket speech recogniser on loopback, with blocking I/O and one thread per
 * connection. The accept thread hands each socket to `handle`, which registers its descriptor,
 * adds TLS when configured and lets `serve` play the scenario: handshake, audio request, then an
 * answer, a close or silence. Requests and counters collect in `Impl` under one mutex, from which
 * the accessors copy. Destroying the server sets a stop flag, shuts the sockets down to wake
 * blocked threads, then joins them.
 */
#include "fake_sherpa/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/socket.h>

#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace fake_sherpa {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
// Escapes quotes and backslashes only, enough for the fixed tags and characters `computed_answer`
// passes.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string computed_answer(const Request& r) {
  static const char* kChars[] = {"今", "天", "我", "们", "讨", "论", "语", "音", "识", "别", "的", "效", "果"};
  const double seconds = r.sample_rate ? static_cast<double>(r.samples.size()) / r.sample_rate : 0;
  // One character per 0.3 s of the piece, a comma after every eighth, a full stop at the end.
  const std::size_t n = seconds < 0.3 ? 1 : static_cast<std::size_t>(seconds / 0.3);
  std::vector<std::string> tokens = {"<|zh|>", "<|NEUTRAL|>", "<|Speech|>", "<|woitn|>"};
  // Runs parallel to `tokens`: the four leading tags sit at time 0 and stay out of `text`.
  std::vector<double> times = {0, 0, 0, 0};
  std::string text;
  for (std::size_t k = 0; k < n; ++k) {
    std::string t = kChars[k % std::size(kChars)];
    // The last character takes the full stop even where a comma is due: with n = 8, k = 7 gets
    // "。".
    if (k + 1 == n) t += "。";
    else if (k % 8 == 7) t += "，";
    tokens.push_back(t);
    times.push_back(0.05 + 0.3 * static_cast<double>(k));
    text += t;
  }
  std::string out = "{\"lang\":\"<|zh|>\",\"emotion\":\"<|NEUTRAL|>\",\"event\":\"<|Speech|>\",\"text\":" + json_string(text) +
                    ",\"timestamps\":[";
  for (std::size_t i = 0; i < times.size(); ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", times[i]);
    out += (i ? "," : "") + std::string(buf);
  }
  out += "],\"durations\":[],\"tokens\":[";
  for (std::size_t i = 0; i < tokens.size(); ++i) out += (i ? "," : "") + json_string(tokens[i]);
  out += "],\"ys_log_probs\":[]}";
  return out;
}

struct Server::Impl {
  Scenario scenario;
  asio::io_context ioc;
  // Built from `ioc`, so it must stay declared after it.
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tls;
  std::thread accept_thread;
  // Guards `stopping`, `requests`, `handshakes`, `live` and `workers`; `scenario` and `tls` are
  // set before the accept thread starts and need no lock.
  mutable std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<Request> requests;
  std::size_t handshakes = 0;
  std::set<int> live;
  std::vector<std::thread> workers;

  void wait_for_stop() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stopping; });
  }
  // True when the whole delay passed, false when a stop cut it short.
  bool sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  template <class Stream>
  void serve(websocket::stream<Stream>& ws) {
    boost::system::error_code ec;
    if (scenario.answer == Answer::RejectHandshake) {
      beast::flat_buffer b;
      http::request<http::string_body> req;
      // Reads and answers plain HTTP below the WebSocket layer, so the upgrade fails with a 404
      // and `handshakes` stays unchanged.
      http::read(ws.next_layer(), b, req, ec);
      if (ec) return;
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.body() = "not found";
      res.prepare_payload();
      http::write(ws.next_layer(), res, ec);
      return;
    }
    std::string target;
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    beast::flat_buffer hb;
    http::request<http::string_body> req;
    // The upgrade request is read here rather than by `accept`, to keep its target for the record.
    http::read(ws.next_layer(), hb, req, ec);
    if (ec) return;
    target = std::string(req.target());
    ws.read_message_max(64u << 20);
    ws.accept(req, ec);
    if (ec) return;
    {
      std::lock_guard lock(m);
      ++handshakes;
    }
    if (scenario.answer == Answer::StopReading) {
      // The connection stays open but unread until the server stops.
      wait_for_stop();
      return;
    }
    Request r;
    r.target = target;
    std::string bytes;
    // Eight bytes of header come first: sample rate, then the byte count of the samples. A count
    // of 64000 raises this to 64008, however many messages carry it; 64 bits keep a count near
    // 2^32 from wrapping.
    std::uint64_t wanted = 8;
    while (bytes.size() < wanted) {
      beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) return;  // a probe's close, or a client that gave up
      r.message_sizes.push_back(buf.size());
      bytes += beast::buffers_to_string(buf.data());
      if (r.message_sizes.size() == 1 && bytes.size() >= 8) {
        std::memcpy(&r.sample_rate, bytes.data(), 4);
        std::memcpy(&r.declared_bytes, bytes.data() + 4, 4);
        wanted = 8 + static_cast<std::uint64_t>(r.declared_bytes);
      }
    }
    // The loop ends with at least 8 bytes, so the subtraction cannot wrap; a remainder under 4
    // bytes is dropped.
    r.samples.resize((bytes.size() - 8) / 4);
    if (!r.samples.empty()) std::memcpy(r.samples.data(), bytes.data() + 8, r.samples.size() * 4);
    // Must precede the clearing of the samples below, since the answer depends on their number.
    const std::string computed = scenario.answer == Answer::Computed ? computed_answer(r) : std::string();
    if (!scenario.keep_samples) r.samples = {};
    std::size_t number = 0;
    {
      std::lock_guard lock(m);
      requests.push_back(r);
      // Counts from 1. The entry is later found by index, because another worker's `push_back` may
      // move the vector's elements.
      number = requests.size();
    }
    // Called without the lock, so the callback may use the server's accessors, which already
    // include this request.
    if (scenario.on_request) scenario.on_request(number);
    if (scenario.delay.count() > 0 && !sleep_for(scenario.delay)) return;
    if (scenario.ping_first) ws.ping("hb", ec);
    switch (scenario.answer) {
      case Answer::Computed:
        ws.text(true);
        ws.write(asio::buffer(computed), ec);
        break;
      case Answer::Fixed:
        ws.text(true);
        ws.write(asio::buffer(scenario.fixed), ec);
        break;
      case Answer::Binary:
        ws.binary(true);
        ws.write(asio::buffer(std::string("binary")), ec);
        break;
      case Answer::CloseBeforeAnswer: ws.close(websocket::close_code::normal, ec); return;
      case Answer::Stall: wait_for_stop(); return;
      default: return;
    }
    if (ec) return;
    beast::flat_buffer rest;
    // Waits for the client's next move: only a WebSocket close marks the request, while a dropped
    // connection or a stop leaves the mark false.
    ws.read(rest, ec);
    if (ec == websocket::error::closed) {
      std::lock_guard lock(m);
      requests[number - 1].closed_by_client = true;
    }
  }

  void handle(tcp::socket socket) {
    const int fd = socket.native_handle();
    boost::system::error_code nodelay;
    socket.set_option(tcp::no_delay(true), nodelay);
    {
      std::lock_guard lock(m);
      // Checked under the same lock as the insertion: either the destructor finds the descriptor
      // in `live`, or this thread sees the stop and leaves.
      if (stopping) return;
      live.insert(fd);
    }
    // The descriptor leaves the list before the stream closes it, so a stop never shuts down a
    // descriptor number that was reused meanwhile.
    auto forget = [&] {
      std::lock_guard lock(m);
      live.erase(fd);
    };
    boost::system::error_code ec;
    if (tls) {
      websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), *tls);
      ws.next_layer().handshake(ssl::stream_base::server, ec);
      if (!ec) serve(ws);
      forget();
    } else {
      websocket::stream<tcp::socket> ws(std::move(socket));
      serve(ws);
      forget();
    }
  }
};

// Uses TLS only when both certificate and key are given. The socket already listens on a port the
// kernel chose when this returns, so `url()` works at once.
Server::Server(Scenario scenario) : impl_(std::make_shared<Impl>()) {
  impl_->scenario = std::move(scenario);
  if (!impl_->scenario.cert_file.empty() && !impl_->scenario.key_file.empty()) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->scenario.cert_file);
    impl_->tls->use_private_key_file(impl_->scenario.key_file, ssl::context::pem);
  }
  auto& a = impl_->acceptor;
  a.open(tcp::v4());
  a.set_option(tcp::acceptor::reuse_address(true));
  // A server that stops reading fills its small buffer soon, so the client's sends block.
  if (impl_->scenario.answer == Answer::StopReading) a.set_option(asio::socket_base::receive_buffer_size(4096));
  a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  a.listen();
  impl_->accept_thread = std::thread([impl = impl_] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(impl->ioc);
      impl->acceptor.accept(socket, ec);
      std::lock_guard lock(impl->m);
      // Tested before `ec`, because the destructor ends this loop by making `accept` fail; other
      // failures are retried.
      if (impl->stopping) return;
      if (ec) continue;
      impl->workers.emplace_back([impl, s = std::move(socket)]() mutable { impl->handle(std::move(s)); });
    }
  });
}

Server::~Server() {
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
    for (int fd : impl_->live) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Joined before the workers are collected, so that none can be added afterwards.
  impl_->accept_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->m);
    // Moved out so the joins run without the lock, which finishing workers need to leave `live`.
    workers = std::move(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string Server::url() const {
  return (impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port());
}

// A snapshot: a close that arrives later does not show in a copy already taken.
std::vector<Request> Server::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests;
}

std::size_t Server::request_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests.size();
}

// Counts accepted upgrades, including connections that never sent a whole request, so it can
// exceed `request_count()`.
std::size_t Server::handshakes() const {
  std::lock_guard lock(impl_->m);
  return impl_->handshakes;
}

}  // namespace fake_sherpa
