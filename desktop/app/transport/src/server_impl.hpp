// The server's own state (Server::Impl), which its sessions share: the counts of connections, the I/O
// threads, the sessions and the identification of new connections (server.cpp); and what the sessions
// of the server have in common. Private to the transport's sources.
#pragma once

#include "tavrin/transport/peer.hpp"
#include "tavrin/transport/server.hpp"

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/assert.hpp"
#include "common/log.hpp"
#include "common/ranked_mutex.hpp"

namespace tavrin_app_lib::transport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Requests lead with "/s/<token>" (the capability path); the rest of the path is served.
inline constexpr std::string_view kCapabilityPrefix = "/s/";
inline constexpr std::string_view kUnauthorizedText =
    "unauthorized: this address does not carry the launch token.\n"
    "Run `tavrin run` again in a terminal: it prints the address of the running instance.\n";

inline constexpr std::string_view kServerTarget = "tavrin_app_lib::transport";

inline std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

// Set on the server's own I/O threads: nothing there waits for a client to read (its writes are
// completed by these threads).
extern thread_local bool t_io_thread;

class WsSession;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  Handlers handlers;
  // Connection accounting; declared before the io_context so that sessions destroyed with it
  // can still give their place back (also under sessions_mutex, when a session dropped there was the
  // last to hold its place).
  mutable common::RankedMutex<common::LockRank::TransportConnections> connections_mutex;
  std::map<std::string, size_t> per_peer;
  size_t connections = 0;        // all
  size_t owner_connections = 0;  // of them, the owner's
  size_t other_connections = 0;  // and everybody else's
  bool told_full = false;
  const std::string owner_peer = "uid " + std::to_string(::geteuid());

  asio::io_context ioc;
  // The I/O threads keep running while accepting waits on identification and nothing else is
  // pending.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(ioc);
  tcp::acceptor acceptor{ioc};
  asio::steady_timer backoff{ioc};
  // The server's own I/O threads, for as long as it serves: never the command pool's, which the
  // requests they read are dispatched to.
  std::vector<std::thread> threads;
  uint16_t port = 0;
  std::string token;
  mutable common::RankedMutex<common::LockRank::TransportSessions> sessions_mutex;
  std::set<std::shared_ptr<WsSession>> sessions;
  std::once_flag stopped;

  // Identification of new connections, on a thread of its own so that the I/O threads never wait
  // on the kernel's answer. Declared after the io_context: the waiting sockets go first.
  std::mutex identify_mutex;
  std::condition_variable identify_wake;
  struct Arrival {
    tcp::socket socket;
    tcp::endpoint peer;
  };
  std::deque<Arrival> awaiting_identity;
  tcp::endpoint accepting_peer;  // filled by the one accept in progress
  bool accept_paused = false;  // the queue was full; the identifier resumes accepting
  bool identify_stop = false;
  // Its own thread, not a pool's: it lives as long as the server and blocks in the kernel's socket
  // diagnostics, which must never hold up the I/O threads nor a command or blocking pool's worker.
  std::thread identifier;

  // One connection's place in the counts, given back when the connection ends.
  struct Place {
    Place(Impl* s, std::string p) : server(s), peer(std::move(p)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { server->release(peer); }
    Impl* server;
    std::string peer;
  };

  bool host_ok(std::string_view host) const {
    std::string h = lower(host);
    return h == "127.0.0.1:" + std::to_string(port) || h == "localhost:" + std::to_string(port);
  }
  bool origin_ok(std::string_view origin) const {
    std::string o = lower(origin);
    return o == "http://127.0.0.1:" + std::to_string(port) || o == "http://localhost:" + std::to_string(port);
  }
  std::string own_origin(std::string_view host) const { return "http://" + lower(host); }

  // Who is on the other end: the local user when the kernel says, else the address; nullopt when
  // the kernel says no process holds the client's end any more (nobody could read an answer).
  std::optional<std::string> peer_of(PeerLookup& lookup, const tcp::endpoint& remote) const {
    if (remote.address().is_v4()) {
      sockaddr_in client{}, server{};
      std::memcpy(&client, remote.data(), sizeof client);
      server.sin_family = AF_INET;
      server.sin_port = htons(port);
      server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // where the acceptor listens
      auto peer = lookup.find(client, server);
      if (peer.kind == PeerLookup::Peer::Kind::Gone) return std::nullopt;
      if (peer.kind == PeerLookup::Peer::Kind::User) return "uid " + std::to_string(peer.uid);
    }
    return "address " + remote.address().to_string();
  }

  // The owner's connections and everybody else's are counted apart: other users (or addresses the
  // kernel does not name) share a small number of places and never take one of the owner's.
  bool is_owner(const std::string& peer) const { return peer == owner_peer; }

  std::shared_ptr<Place> take_place(const std::string& peer) {
    std::lock_guard lock(connections_mutex);
    const auto& limits = options.limits;
    const bool owner = is_owner(peer);
    size_t& mine = per_peer[peer];
    size_t& share = owner ? owner_connections : other_connections;
    if (share >= (owner ? limits.max_connections : limits.max_other_connections) ||
        mine >= limits.max_connections_per_peer) {
      const size_t held = mine;
      if (held == 0) per_peer.erase(peer);  // `mine` is gone with it
      if (!told_full) {
        told_full = true;
        common::log::warn(kServerTarget, "[Transport] Refusing connections: {} open, {} of them from {}, {} of other users",
                          connections, held, peer, other_connections);
      }
      return nullptr;
    }
    ++mine;
    ++share;
    ++connections;
    return std::make_shared<Place>(this, peer);
  }
  void release(const std::string& peer) {
    std::lock_guard lock(connections_mutex);
    TAVRIN_ASSERT(connections > 0 && per_peer.contains(peer), "a place given back is one that was taken");
    if (auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
    size_t& share = is_owner(peer) ? owner_connections : other_connections;
    if (share > 0) --share;
    if (connections > 0) --connections;
    told_full = false;
  }

  void accept();
  void identify_later(tcp::socket socket, const tcp::endpoint& peer);
  void identify_loop();
  void admit(tcp::socket socket, const std::string& peer);
  void stop_identifying() {
    {
      std::lock_guard lock(identify_mutex);
      identify_stop = true;
    }
    identify_wake.notify_all();
    if (identifier.joinable()) identifier.join();
    std::lock_guard lock(identify_mutex);
    awaiting_identity.clear();
  }
  void remove(const std::shared_ptr<WsSession>& s) {
    std::lock_guard lock(sessions_mutex);
    sessions.erase(s);
  }
};

}  // namespace tavrin_app_lib::transport
