#include "tavrin/transport/server.hpp"
#include "tavrin/transport/peer.hpp"
#include "tavrin/transport/frames.hpp"
#include "common/file.hpp"
#include "tavrin/config/access.hpp"

#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/assert.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/ranked_mutex.hpp"
#include "tavrin/embedded_ui/serve.hpp"

namespace tavrin_app_lib::transport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Requests lead with "/s/<token>" (the capability path); the rest of the path is served.
constexpr std::string_view kCapabilityPrefix = "/s/";
constexpr std::string_view kUnauthorizedText =
    "unauthorized: this address does not carry the launch token.\n"
    "Run `tavrin run` again in a terminal: it prints the address of the running instance.\n";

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

std::string_view sv(beast::string_view v) { return {v.data(), v.size()}; }

std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

}  // namespace


namespace {

constexpr std::string_view kServerTarget = "tavrin_app_lib::transport";

// New connections waiting to be identified; beyond, the server stops accepting until the
// identification takes them (clients wait in the kernel's backlog meanwhile).
constexpr size_t kMaxAwaitingIdentity = 512;

}  // namespace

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

// A session's stream, between its WebSocket and its TCP stream: what the WebSocket writes (each
// message a frame or a few) is gathered here and sent to the socket in one write, while the write before
// it is in the kernel's hands, so that a stream of short messages (a chat's deltas) costs a system
// call per batch, not per message. Each write is taken whole, so that writes of several writers (the
// WebSocket's own, the session's frames) never interleave. A write is complete once it is gathered; past `kMost` gathered, it
// completes when the batch before it has gone, so that a client that does not read holds the writer up
// as before, with no more than that here.
template <class Next>
class Gathering {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  static constexpr std::size_t kMost = 256 * 1024;

  template <class... Args>
  explicit Gathering(Args&&... args) : next_(std::forward<Args>(args)...) {}
  next_layer_type& next_layer() { return next_; }
  executor_type get_executor() { return next_.get_executor(); }
  // What the stream belongs to, held by each write to the socket while it is on its way.
  void held_by(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          const std::size_t n = asio::buffer_size(b);
          if (failed_) {
            asio::post(next_.get_executor(), beast::bind_front_handler(std::move(handler), failure_, std::size_t{0}));
            return;
          }
          if (!sending_ && gathered_.empty() && n >= kMost) {
            // A long write with nothing before it goes as it is, not copied.
            sending_ = true;
            asio::async_write(next_, b, [this, owner = owner_.lock(), h = std::move(handler)](beast::error_code ec, std::size_t sent) mutable {
              went(ec);
              h(failure_, failure_ ? 0 : sent);
            });
            return;
          }
          const std::size_t before = gathered_.size();
          gathered_.resize(before + n);
          asio::buffer_copy(asio::buffer(gathered_.data() + before, n), b);
          if (sending_ && before >= kMost) {
            // Past the most gathered: the write completes once the batch on its way is taken.
            waiting_.push_back([h = std::move(handler), n](beast::error_code ec) mutable { h(ec, ec ? 0 : n); });
            return;
          }
          if (!sending_) send();
          asio::post(next_.get_executor(), beast::bind_front_handler(std::move(handler), beast::error_code{}, n));
        },
        token, buffers);
  }

  // Calls `done` once everything gathered has gone to the socket (or could not).
  template <class Handler>
  void async_flush(Handler&& done) {
    if (!sending_ && gathered_.empty()) {
      asio::post(next_.get_executor(), beast::bind_front_handler(std::forward<Handler>(done), failure_));
      return;
    }
    flushed_.push_back(std::forward<Handler>(done));
  }

 private:
  void send() {
    sending_ = true;
    sent_.swap(gathered_);
    gathered_.clear();
    // Writes that waited for the batch before this one are complete once it is taken.
    auto waiting = std::exchange(waiting_, {});
    // The session's I/O holds the session: this write does too, until it completes.
    asio::async_write(next_, asio::buffer(sent_),
                      [this, owner = owner_.lock(), waiting = std::move(waiting)](beast::error_code ec, std::size_t) mutable {
                        sent_.clear();
                        went(ec);
                        for (auto& w : waiting) w(failure_);
                      });
  }
  // A write to the socket completed: what gathered meanwhile goes next.
  void went(beast::error_code ec) {
    sending_ = false;
    if (ec && !failed_) {
      failed_ = true;
      failure_ = ec;
    }
    if (failed_) {
      for (auto& w : std::exchange(waiting_, {})) w(failure_);
      gathered_.clear();
    }
    if (!gathered_.empty()) return send();
    for (auto& f : std::exchange(flushed_, {})) f(failure_);
  }

  Next next_;
  std::weak_ptr<void> owner_;
  std::vector<char> gathered_, sent_;
  std::vector<std::move_only_function<void(beast::error_code)>> waiting_, flushed_;
  bool sending_ = false, failed_ = false;
  beast::error_code failure_;
};

// A WebSocket ends its stream once what it wrote last (its close frame) has gone.
template <class Next>
void teardown(beast::role_type role, Gathering<Next>& stream, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, Gathering<Next>& stream, Handler&& handler) {
  stream.async_flush([&stream, role, h = std::forward<Handler>(handler)](beast::error_code) mutable {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}

// Appends the frame a WebSocket server sends for a text message whole (FIN, not masked).
void append_text_frame(std::string& out, std::string_view payload) {
  out.push_back(static_cast<char>(0x81));
  const size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xff));
  }
  out.append(payload);
}

// What waits to be sent to one session, in bytes, shared with the threads that produce its channel
// messages: they wait while too much waits, until the client takes some or the session ends.
struct Outbox {
  std::mutex m;
  std::condition_variable cv;
  size_t bytes = 0;
  size_t part_bytes = 0;  // of those, the parts of an answer's frame sent in parts
  bool parts_taken = false;  // an answer has the one place for a frame sent in parts
  bool closed = false;

  size_t add(size_t n, bool part = false) {
    std::lock_guard lock(m);
    if (part) part_bytes += n;
    return bytes += n;
  }
  size_t taken(size_t n, bool part = false) {
    std::lock_guard lock(m);
    bytes -= std::min(bytes, n);
    if (part) part_bytes -= std::min(part_bytes, n);
    cv.notify_all();
    return bytes;
  }
  size_t waiting() {
    std::lock_guard lock(m);
    return bytes;
  }
  void close() {
    std::lock_guard lock(m);
    closed = true;
    cv.notify_all();
  }
  bool is_closed() {
    std::lock_guard lock(m);
    return closed;
  }
  // Returns at once while no more than `limit` waits; past it, once the client has taken half of it
  // (the producer then goes on for a while rather than at every message taken). False when the
  // session ended meanwhile. The wait is bounded by the session: one whose client takes nothing for
  // the write time-out is closed.
  bool wait_for_room(size_t limit) {
    std::unique_lock lock(m);
    if (bytes > limit) cv.wait(lock, [&] { return closed || bytes <= limit / 2; });
    return !closed;
  }
  // Takes the one place for a frame sent in parts, waiting (where `may_wait`) while another answer has
  // it. False when the session ended meanwhile, or it is taken and this thread cannot wait.
  bool take_parts(bool may_wait) {
    std::unique_lock lock(m);
    if (may_wait) cv.wait(lock, [&] { return closed || !parts_taken; });
    if (closed || parts_taken) return false;
    parts_taken = true;
    return true;
  }
  void give_parts_back() {
    std::lock_guard lock(m);
    parts_taken = false;
    cv.notify_all();
  }
  // The same for the parts of a frame sent in parts, counting only them: what waits behind the frame
  // cannot be sent before its end.
  bool wait_for_part_room(size_t limit) {
    std::unique_lock lock(m);
    if (part_bytes > limit) cv.wait(lock, [&] { return closed || part_bytes <= limit / 2; });
    return !closed;
  }
};

// Set on the server's own I/O threads: nothing there waits for a client to read (its writes are
// completed by these threads).
thread_local bool t_io_thread = false;

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::weak_ptr<Server::Impl> server, std::string label,
            std::shared_ptr<Server::Impl::Place> place, const ServerLimits& limits)
      : ws_(std::move(socket)),
        watchdog_(ws_.get_executor()),
        server_(std::move(server)),
        label_(std::move(label)),
        place_(std::move(place)),
        limits_(limits) {}
  ~WsSession() { outbox_->close(); }

  void run(http::request<http::string_body> req) {
    ws_.next_layer().held_by(weak_from_this());
    ws_.read_message_max(limits_.max_message_bytes);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
  }

  // Answers and events: queued at once.
  void send(std::string text) { enqueue(std::move(text)); }

  // A progress channel's message: the producing command waits while the client has more than the
  // bound waiting (never on the server's own threads, which complete the writes).
  void send_channel(std::string text) {
    if (!t_io_thread && !outbox_->wait_for_room(limits_.max_queued_channel_bytes)) return;
    enqueue(std::move(text));
  }

  // Several messages of a progress channel at once (`lines`: each message's JSON and a line feed),
  // framed here as the WebSocket would frame each, and sent as one.
  void send_channel_lines(std::string_view channel_ref, std::string_view lines) {
    static constexpr std::string_view kHead = R"({"type":"channel","channel":)", kMessage = R"(,"message":)";
    std::string frames;
    frames.reserve(lines.size() + (lines.size() / 64 + 1) * (kHead.size() + kMessage.size() + channel_ref.size() + 12));
    std::string payload;
    while (!lines.empty()) {
      const size_t end = std::min(lines.find('\n'), lines.size());
      const std::string_view message = lines.substr(0, end);
      lines.remove_prefix(std::min(end + 1, lines.size()));
      if (message.empty()) continue;
      payload.assign(kHead).append(channel_ref).append(kMessage).append(message).push_back('}');
      append_text_frame(frames, payload);
    }
    if (frames.empty()) return;
    if (!t_io_thread && !outbox_->wait_for_room(limits_.max_queued_channel_bytes)) return;
    enqueue(std::move(frames), Kind::Frames);
  }

  // A response frame sent in parts, as one message in fragments: one such frame at a time, and a later
  // answer waits for its turn before anything of it is made, so that what one session's answers hold
  // stays within the channel bound however many are asked at once (never on the server's own threads,
  // which no command runs on). The answer that writes it waits, as a channel does, while more than the
  // channel bound of it waits to be sent; answers, events and channel messages that come meanwhile are
  // sent after its end.
  bool begin_parts() { return outbox_->take_parts(!t_io_thread); }
  bool send_part(std::string text, bool last) {
    if (!t_io_thread && !outbox_->wait_for_part_room(limits_.max_queued_channel_bytes)) return false;
    enqueue(std::move(text), last ? Kind::LastPart : Kind::Part);
    return true;
  }

  void close() {
    outbox_->close();  // producers waiting for room return now, even when the I/O threads stop first
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->abort(); });
  }

 private:
  // A whole message, a part of the one message sent in parts, or whole messages already framed.
  enum class Kind { Whole, Part, LastPart, Frames };
  static bool is_part(Kind k) { return k == Kind::Part || k == Kind::LastPart; }
  struct Out {
    std::string text;
    Kind kind = Kind::Whole;
  };

  // From any thread. What comes while the session's I/O has not taken what came before goes with it:
  // a stream of short messages wakes the I/O once per batch, not once per message.
  void enqueue(std::string text, Kind kind = Kind::Whole) {
    const size_t size = text.size();
    const size_t waiting = outbox_->add(size, is_part(kind));
    {
      std::lock_guard lock(inbox_m_);
      inbox_.push_back(Arrived{Out{std::move(text), kind}, waiting});
      if (std::exchange(inbox_posted_, true)) return;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->take_inbox(); });
  }
  struct Arrived {
    Out out;
    size_t waiting;  // in the outbox once it came
  };
  void take_inbox() {
    std::vector<Arrived> arrived;
    {
      std::lock_guard lock(inbox_m_);
      arrived.swap(inbox_);
      inbox_posted_ = false;
    }
    for (auto& a : arrived) {
      if (closed_) return;
      const Kind kind = a.out.kind;
      if (a.waiting > limits_.max_queued_bytes) {
        // Answers and events that do not wait have piled up past the bound: the session is let go
        // rather than held in memory.
        common::log::warn(kServerTarget, "[Transport] Closing a session that does not keep up: {} messages, {} bytes waiting",
                          queue_.size(), a.waiting);
        outbox_->taken(a.out.text.size(), is_part(kind));
        abort();
        return;
      }
      if (!is_part(kind) && parts_open_) {
        held_.push_back(std::move(a.out));
        continue;
      }
      queue_.push_back(std::move(a.out));
      if (kind == Kind::Part) parts_open_ = true;
      if (kind == Kind::LastPart) {
        parts_open_ = false;
        for (auto& o : held_) queue_.push_back(std::move(o));
        held_.clear();
        outbox_->give_parts_back();
      }
    }
    if (!writing_ && !queue_.empty()) write_next();
  }

  // Drops what waits to be sent; the message being written stays until its write completes.
  void drop_queue() {
    if (queue_.size() > 1) queue_.erase(std::next(queue_.begin()), queue_.end());
    if (!writing_) queue_.clear();
    held_.clear();
  }
  void abort() {
    if (closed_) return;
    closed_ = true;
    outbox_->close();
    drop_queue();
    watchdog_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }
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
    if (closed_) return;
    // A client that sends calls faster than it takes their answers is read again once it has taken
    // them: its calls wait in its own socket, not in this process.
    if (outbox_->waiting() > limits_.max_queued_channel_bytes) read_paused_ = true;
    else read();
  }
  void write_next() {
    if (!writing_) {
      // The time without progress counts from the first write that waits on the client.
      last_progress_ = std::chrono::steady_clock::now();
      if (!watching_) {
        unacknowledged_seen_ = unacknowledged();
        watch(watch_tick());
      }
    }
    writing_ = true;
    ws_.text(true);
    const Out& o = queue_.front();
    in_write_ = 1;
    auto short_one = [](const Out& m) { return m.kind == Kind::Frames || (m.kind == Kind::Whole && m.text.size() < kShort); };
    if (short_one(o)) {
      // Short messages one after another (a chat's deltas) go in one write, as the frames the WebSocket
      // would write for each: a text frame whole, not masked, as a server sends it. The session's stream
      // gathers this write and the WebSocket's own (its answers to pings) each whole, in order.
      frames_.clear();
      in_write_ = 0;
      for (const Out& next : queue_) {
        if (!short_one(next) || frames_.size() >= kShort * 4) break;
        if (next.kind == Kind::Frames) frames_.append(next.text);
        else append_text_frame(frames_, next.text);
        ++in_write_;
      }
      // One write of the session's stream, which takes it whole: nothing the WebSocket writes meanwhile
      // (a pong) comes between its frames.
      ws_.next_layer().async_write_some(asio::buffer(frames_),
                                        beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
    } else if (o.kind == Kind::Whole)
      ws_.async_write(asio::buffer(o.text), beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
    else
      ws_.async_write_some(o.kind == Kind::LastPart, asio::buffer(o.text),
                           beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
  }
  void on_write(beast::error_code ec, size_t) {
    writing_ = false;
    if (ec || closed_) {
      queue_.clear();
      return finish();
    }
    last_progress_ = std::chrono::steady_clock::now();
    size_t bytes = 0;
    const bool part = is_part(queue_.front().kind);
    for (size_t i = 0; i < in_write_; ++i) {
      bytes += queue_.front().text.size();
      queue_.pop_front();
    }
    const size_t left = outbox_->taken(bytes, part);
    if (!queue_.empty()) write_next();
    if (read_paused_ && left <= limits_.max_queued_channel_bytes) {
      read_paused_ = false;
      read();
    }
  }
  // A client that takes nothing of what waits for it for the write time-out is let go; one that
  // reads, however slowly, is not. A write that waits on a full send buffer completes only once the
  // client has taken a good part of it, and the kernel's buffer grows to megabytes, so a client that
  // reads steadily can see no write complete for seconds: what it takes shows, sooner, as the bytes
  // the kernel holds unacknowledged going down. The watchdog looks at them a few times a time-out.
  std::chrono::steady_clock::duration watch_tick() const {
    return std::max<std::chrono::steady_clock::duration>(limits_.write_timeout / 4, std::chrono::milliseconds(1));
  }
  // Bytes written to the socket that the client has not acknowledged, or -1 where that cannot be read.
  long unacknowledged() {
    int n = 0;
    if (::ioctl(beast::get_lowest_layer(ws_).socket().native_handle(), SIOCOUTQ, &n) != 0) return -1;
    return n;
  }
  void watch(std::chrono::steady_clock::duration after) {
    watching_ = true;
    watchdog_.expires_after(after);
    watchdog_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->watching_ = false;
      if (ec || self->closed_ || !self->writing_) return;
      const auto now = std::chrono::steady_clock::now();
      const long unacknowledged = self->unacknowledged();
      if (unacknowledged >= 0 && self->unacknowledged_seen_ >= 0 && unacknowledged < self->unacknowledged_seen_)
        self->last_progress_ = now;
      self->unacknowledged_seen_ = unacknowledged;
      auto idle = now - self->last_progress_;
      if (idle < self->limits_.write_timeout)
        return self->watch(std::min<std::chrono::steady_clock::duration>(self->limits_.write_timeout - idle,
                                                                         self->watch_tick()));
      common::log::warn(kServerTarget, "[Transport] Closing a session that took nothing for {} ms: {} messages waiting",
                        self->limits_.write_timeout.count(), self->queue_.size());
      self->abort();
    });
  }
  void finish() {
    closed_ = true;
    outbox_->close();
    drop_queue();
    watchdog_.cancel();
    if (auto s = server_.lock()) s->remove(shared_from_this());
  }

  void handle(const std::string& text) {
    auto server = server_.lock();
    if (!server) return;
    // The project's parser bounds nesting, so nothing later copies or writes a document deeper than that.
    const CallBound bound{in_flight_, limits_.max_calls_in_flight};
    // Answers come from other threads, maybe while the server stops: the server is held (first) for as
    // long as the session is, so that a session let go there never outlives the I/O it belongs to.
    auto weak = weak_from_this();
    std::weak_ptr<Server::Impl> weak_server = server_;
    const FrameParts parts{
        [weak, weak_server] {
          auto server = weak_server.lock();
          auto s = server ? weak.lock() : nullptr;
          return s && s->begin_parts();
        },
        [weak, weak_server](std::string part, bool last) {
          auto server = weak_server.lock();
          auto s = server ? weak.lock() : nullptr;
          return s && s->send_part(std::move(part), last);
        },
        [weak, weak_server] {
          auto server = weak_server.lock();
          if (auto s = server ? weak.lock() : nullptr) s->close();
        }};
    // The session's calls can tell whether their page is still connected.
    Handlers handlers = server->handlers;
    if (handlers.on_invoke)
      handlers.on_invoke = [&on_invoke = server->handlers.on_invoke, outbox = outbox_](InvokeRequest req) {
        req.caller_present = [outbox] { return !outbox->is_closed(); };
        on_invoke(std::move(req));
      };
    handle_frame(
        text, label_, handlers,
        [weak, weak_server](std::string frame) {
          auto server = weak_server.lock();
          if (auto s = server ? weak.lock() : nullptr) s->send(std::move(frame));
        },
        [weak, weak_server](std::string frame) {
          auto server = weak_server.lock();
          if (auto s = server ? weak.lock() : nullptr) s->send_channel(std::move(frame));
        },
        &bound, &parts, [weak, weak_server](std::string_view channel_ref, std::string_view lines) {
          auto server = weak_server.lock();
          if (auto s = server ? weak.lock() : nullptr) s->send_channel_lines(channel_ref, lines);
        });
  }

  websocket::stream<Gathering<beast::tcp_stream>> ws_;
  asio::steady_timer watchdog_;
  beast::flat_buffer buffer_;
  std::deque<Out> queue_;
  std::deque<Out> held_;  // what came while a message is being sent in parts: sent after its end
  // A message shorter than this goes in one write with those around it.
  static constexpr size_t kShort = 64 * 1024;
  std::string frames_;   // the frames of the short messages being written
  size_t in_write_ = 1;  // the messages at the front of the queue that the write in progress sends
  std::mutex inbox_m_;
  std::vector<Arrived> inbox_;  // what came, for the I/O to take
  bool inbox_posted_ = false;  // the I/O is to take it
  bool parts_open_ = false;  // its first part is queued, its last is not
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  std::shared_ptr<std::atomic<size_t>> in_flight_ = std::make_shared<std::atomic<size_t>>(0);
  std::weak_ptr<Server::Impl> server_;
  std::string label_;
  std::shared_ptr<Server::Impl::Place> place_;
  ServerLimits limits_;
  std::chrono::steady_clock::time_point last_progress_{};
  long unacknowledged_seen_ = -1;  // at the watchdog's last look
  bool closed_ = false;
  bool writing_ = false;
  bool watching_ = false;
  bool read_paused_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // The server outlives every session: sessions live in its io_context.
  HttpSession(tcp::socket&& socket, Server::Impl* server, std::shared_ptr<Server::Impl::Place> place)
      : stream_(std::move(socket)), server_(server), place_(std::move(place)) {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void run() { asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read, shared_from_this())); }

 private:
  const ServerLimits& limits() const { return server_->options.limits; }

  void read() {
    parser_.emplace();
    parser_->body_limit(limits().max_body_bytes);
    parser_->header_limit(static_cast<std::uint32_t>(limits().max_header_bytes));
    // The whole request, and the wait for it on a kept-alive connection, within the limit.
    stream_.expires_after(limits().request_timeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, size_t) {
    if (ec) return refuse_unreadable(ec);
    auto req = parser_->release();
    handle(std::move(req));
  }

  // A request that cannot be read: an answer that says why where there is one, then the end.
  void refuse_unreadable(beast::error_code ec) {
    http::status status{};
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      status = http::status::request_header_fields_too_large;
    } else if (ec == http::error::body_limit) {
      status = http::status::payload_too_large;
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message &&
               ec != http::error::short_read && ec != http::error::need_more) {
      status = http::status::bad_request;
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain");
    res.body() = std::string(http::obsolete_reason(status)) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    write(std::move(res));
  }

  template <typename Response>
  void write(Response&& res) {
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
      self->read();
    });
  }

  void plain(const http::request<http::string_body>& req, http::status status, std::string body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    write(std::move(res));
  }

  // Checks Host, Origin and fetch metadata, then the token: in the "Authorization: Bearer" header,
  // as the capability path "/s/<token>/…" (then `inner` is the path after it), or once as the
  // address's "token" parameter.
  enum class Auth { Refused, Forbidden, Query, Path, Bearer };
  Auth authenticate(const http::request<http::string_body>& req, std::string& inner) {
    auto& s = *server_;
    std::string_view target = sv(req.target());
    inner = std::string(target);
    if (!s.host_ok(sv(req[http::field::host]))) return Auth::Forbidden;
    if (auto origin = req.find(http::field::origin); origin != req.end() && !s.origin_ok(sv(origin->value())))
      return Auth::Forbidden;
    if (auto site = req.find("Sec-Fetch-Site"); site != req.end()) {
      std::string v = lower(sv(site->value()));
      if (v != "same-origin" && v != "none") return Auth::Forbidden;
    }
    bool path_ok = false;
    if (target.starts_with(kCapabilityPrefix)) {
      std::string_view rest = target.substr(kCapabilityPrefix.size());
      size_t end = rest.find_first_of("/?#");
      if (!token_equal(rest.substr(0, end), s.token)) return Auth::Refused;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      inner = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
      path_ok = true;
    }
    if (auto a = req.find(http::field::authorization); a != req.end()) {
      std::string_view v = sv(a->value());
      if (v.starts_with("Bearer ") && token_equal(v.substr(7), s.token)) return Auth::Bearer;
      return Auth::Refused;
    }
    if (path_ok) return Auth::Path;
    if (auto t = query_param(target, "token"); t && token_equal(*t, s.token)) return Auth::Query;
    return Auth::Refused;
  }

  void handle(http::request<http::string_body> req) {
    std::string inner;
    Auth auth = authenticate(req, inner);
    if (auth == Auth::Forbidden) return plain(req, http::status::forbidden, "forbidden");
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
      auto ws = std::make_shared<WsSession>(stream_.release_socket(), server_->weak_from_this(), label, place_,
                                            limits());
      {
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
      res.set(http::field::location, std::string(kCapabilityPrefix) + server_->token + strip_param(inner, "token"));
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      return write(std::move(res));
    }
    if (path_of(inner).starts_with("/asset/") && !server_->options.asset_scope.empty())
      return local_file(req, embedded_ui::percent_decode(path_of(inner).substr(6)));
    if (!server_->options.assets) return plain(req, http::status::not_found, "not found");
    bundle_file(req, embedded_ui::serve(*server_->options.assets, inner, server_->options.policy, embedded_ui::random_nonce,
                                        brotli_accepted(req)));
  }

  static bool brotli_accepted(const http::request<http::string_body>& req) {
    auto it = req.find(http::field::accept_encoding);
    return it != req.end() && embedded_ui::accepts_brotli(sv(it->value()));
  }

  void bundle_file(const http::request<http::string_body>& req, embedded_ui::AssetResponse a) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::content_type, a.content_type);
    // Files other than pages are sent as stored (brotli) to clients that take it, decoded to others.
    if (a.status == 200 && !a.content_type.starts_with("text/html")) res.set(http::field::vary, "Accept-Encoding");
    if (!a.content_encoding.empty()) res.set(http::field::content_encoding, a.content_encoding);
    res.set(http::field::access_control_allow_origin, server_->own_origin(sv(req[http::field::host])));
    if (!a.csp.empty()) res.set("Content-Security-Policy", a.csp);
    // Pages carry the token in their address: never kept in a shared cache.
    if (a.content_type.starts_with("text/html")) res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    bool head = req.method() == http::verb::head;
    res.body() = std::move(a.body);
    res.prepare_payload();
    if (head) res.body().clear();
    write(std::move(res));
  }

  // What every answer of a local file carries: the file can never run as a page of this origin
  // (a sandbox without script, no sniffing, and documents that could hold script only as downloads).
  template <typename Response>
  static void local_file_headers(Response& res, std::string_view type) {
    res.set("Content-Security-Policy", "sandbox; default-src 'none'");
    bool document = type.starts_with("text/html") || type.starts_with("image/svg") || type.find("xml") != std::string_view::npos ||
                    type.starts_with("application/xhtml");
    if (document) res.set(http::field::content_disposition, "attachment");
  }

  // A local file of the asset scope; a single "bytes=" range is honoured (media elements seek).
  void local_file(const http::request<http::string_body>& req, const std::string& path) {
    bool in_scope = false;
    for (const auto& pattern : server_->options.asset_scope) in_scope |= config::glob_match(pattern, path);
    if (!in_scope || !path.starts_with('/') || path.find('\0') != std::string::npos)
      return plain(req, http::status::not_found, "not found");
    // Opened without waiting (a FIFO would hold a server thread), and only as a regular file.
    auto regular = common::open_regular_file(path);
    struct stat st {};
    if (!regular) return plain(req, http::status::not_found, "not found");
    const int fd = *regular;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return plain(req, http::status::not_found, "not found");
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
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
        ::close(fd);
        http::response<http::string_body> res{http::status::range_not_satisfiable, req.version()};
        res.set(http::field::content_range, "bytes */" + std::to_string(size));
        local_file_headers(res, type);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        return write(std::move(res));
      }
      last = std::min(last, first + (8u << 20) - 1);  // at most 8 MiB per answer
      std::string body(last - first + 1, '\0');
      size_t got = 0;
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
    opened.native_handle(fd);
    file.reset(std::move(opened), bec);
    if (bec) return plain(req, http::status::not_found, "not found");
    http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(file)),
                                        std::make_tuple(http::status::ok, req.version())};
    res.set(http::field::content_type, type);
    res.set(http::field::accept_ranges, "bytes");
    local_file_headers(res, type);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    write(std::move(res));
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Server::Impl* server_;
  std::shared_ptr<Server::Impl::Place> place_;
};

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

void Server::broadcast_event(std::string_view name, std::string payload_json) {
  std::string msg = event_frame(name, payload_json);
  std::lock_guard lock(impl_->sessions_mutex);
  for (const auto& s : impl_->sessions) s->send(msg);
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
