#include "tavrin/transport/server.hpp"
#include "tavrin/transport/frames.hpp"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "http_session.hpp"
#include "server_impl.hpp"
#include "ws_session.hpp"

namespace tavrin_app_lib::transport {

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

// New connections waiting to be identified; beyond, the server stops accepting until the
// identification takes them (clients wait in the kernel's backlog meanwhile).
constexpr size_t kMaxAwaitingIdentity = 512;

}  // namespace

// Set on the server's own I/O threads: nothing there waits for a client to read (its writes are
// completed by these threads).
thread_local bool t_io_thread = false;

void Server::Impl::identify_later(tcp::socket socket, const tcp::endpoint& peer) {
  bool full;
  {
    std::lock_guard lock(identify_mutex);
    awaiting_identity.push_back({std::move(socket), peer});
    full = awaiting_identity.size() >= kMaxAwaitingIdentity;
    if (full) accept_paused = true;
  }
  identify_wake.notify_one();
  if (!full) accept();
}

void Server::Impl::identify_loop() {
  PeerLookup lookup;
  if (!lookup.by_netlink())
    common::log::warn(kServerTarget, "[Transport] Socket diagnostics are not available; peers are found in the socket tables");
  std::deque<Arrival> batch;
  while (true) {
    bool resume = false;
    {
      // Everything waiting is taken at once; accepting goes on while it is identified.
      std::unique_lock lock(identify_mutex);
      identify_wake.wait(lock, [&] { return identify_stop || !awaiting_identity.empty(); });
      if (identify_stop) return;
      batch.swap(awaiting_identity);
      resume = std::exchange(accept_paused, false);
    }
    if (resume) asio::post(ioc, [self = this] { self->accept(); });
    for (auto& arrival : batch) {
      auto found = peer_of(lookup, arrival.peer);
      if (!found) {
        // A client that connected and closed at once: dropped without taking a place or a session.
        beast::error_code ec;
        arrival.socket.close(ec);
        continue;
      }
      auto executor = arrival.socket.get_executor();
      asio::post(executor, [self = this, s = std::make_shared<tcp::socket>(std::move(arrival.socket)), peer = std::move(*found)] {
        self->admit(std::move(*s), peer);
      });
    }
    batch.clear();
  }
}

void Server::Impl::admit(tcp::socket socket, const std::string& peer) {
  if (auto place = take_place(peer)) {
    std::make_shared<HttpSession>(std::move(socket), this, std::move(place))->run();
    return;
  }
  // Over a limit: told so at once, without waiting on the client.
  beast::error_code ec;
  socket.non_blocking(true, ec);
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
      "too many connections\n";
  socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), accepting_peer, [self = this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec == std::errc::too_many_files_open_in_system) {
      // Out of descriptors: the pending client stays in the backlog; try again a little later
      // instead of spinning on it.
      common::log::warn(kServerTarget, "[Transport] Cannot accept a connection: {}; retrying in 100 ms", ec.message());
      self->backoff.expires_after(std::chrono::milliseconds(100));
      self->backoff.async_wait([self](beast::error_code wait_ec) {
        if (!wait_ec && self->acceptor.is_open()) self->accept();
      });
      return;
    }
    if (ec) return self->accept();
    // The peer's identity is asked of the kernel off the I/O threads; the connection is admitted
    // (or refused over its peer's limit) once it is known.
    self->identify_later(std::move(socket), self->accepting_peer);
  });
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { stop(); }

common::Expected<std::unique_ptr<Server>, std::string> Server::start(ServerOptions options, Handlers handlers) {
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
  impl->identifier = std::thread([impl = impl.get()] { impl->identify_loop(); });
  impl->accept();
  unsigned n = std::max(1u, impl->options.threads);
  for (unsigned i = 0; i < n; ++i)
    impl->threads.emplace_back([ioc = &impl->ioc] {
      t_io_thread = true;
      ioc->run();
    });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const { return impl_->port; }
const std::string& Server::token() const { return impl_->token; }
std::string Server::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(kCapabilityPrefix) + impl_->token + "/";
}

size_t Server::send_event(std::optional<std::string_view> target, std::string_view name, std::string_view payload_json) {
  std::string msg = event_frame(name, payload_json);
  size_t sent = 0;
  std::lock_guard lock(impl_->sessions_mutex);
  for (const auto& s : impl_->sessions) {
    if (target && s->label() != *target) continue;
    s->send(msg);
    ++sent;
  }
  return sent;
}

size_t Server::session_count() const {
  std::lock_guard lock(impl_->sessions_mutex);
  return impl_->sessions.size();
}

size_t Server::connection_count() const {
  std::lock_guard lock(impl_->connections_mutex);
  return impl_->connections;
}

void Server::stop() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] {
    // Handlers hold no owning reference to the server: whatever is still queued is destroyed
    // with the io_context.
    asio::post(impl_->ioc, [impl = impl_.get()] {
      beast::error_code ec;
      impl->acceptor.close(ec);
      impl->backoff.cancel();
    });
    {
      std::lock_guard lock(impl_->sessions_mutex);
      for (const auto& s : impl_->sessions) s->close();
      impl_->sessions.clear();
    }
    impl_->stop_identifying();
    impl_->ioc.stop();
    for (auto& t : impl_->threads)
      if (t.joinable()) t.join();
  });
}

}  // namespace tavrin_app_lib::transport
