#include "ws_session.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <iterator>
#include <utility>

#include "tavrin/transport/frames.hpp"

namespace tavrin_app_lib::transport {

namespace {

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

}  // namespace

WsSession::WsSession(tcp::socket&& socket, std::weak_ptr<Server::Impl> server, std::string label,
                     std::shared_ptr<Server::Impl::Place> place, const ServerLimits& limits)
    : ws_(std::move(socket)),
      watchdog_(ws_.get_executor()),
      server_(std::move(server)),
      label_(std::move(label)),
      place_(std::move(place)),
      limits_(limits) {}

WsSession::~WsSession() { outbox_->close(); }

void WsSession::run(http::request<http::string_body> req) {
  ws_.next_layer().held_by(weak_from_this());
  ws_.read_message_max(limits_.max_message_bytes);
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.async_accept(req, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
}

void WsSession::send(std::string text) { enqueue(std::move(text)); }

void WsSession::send_channel(std::string text) {
  if (!t_io_thread && !outbox_->wait_for_room(limits_.max_queued_channel_bytes)) return;
  enqueue(std::move(text));
}

void WsSession::send_channel_lines(std::string_view channel_ref, std::string_view lines) {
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

bool WsSession::begin_parts() { return outbox_->take_parts(!t_io_thread); }

bool WsSession::send_part(std::string text, bool last) {
  if (!t_io_thread && !outbox_->wait_for_part_room(limits_.max_queued_channel_bytes)) return false;
  enqueue(std::move(text), last ? Kind::LastPart : Kind::Part);
  return true;
}

void WsSession::close() {
  outbox_->close();  // producers waiting for room return now, even when the I/O threads stop first
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->abort(); });
}

bool WsSession::is_part(Kind k) { return k == Kind::Part || k == Kind::LastPart; }

void WsSession::enqueue(std::string text, Kind kind) {
  const size_t size = text.size();
  const size_t waiting = outbox_->add(size, is_part(kind));
  {
    std::lock_guard lock(inbox_m_);
    inbox_.push_back(Arrived{Out{std::move(text), kind}, waiting});
    if (std::exchange(inbox_posted_, true)) return;
  }
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->take_inbox(); });
}

void WsSession::take_inbox() {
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

void WsSession::drop_queue() {
  if (queue_.size() > 1) queue_.erase(std::next(queue_.begin()), queue_.end());
  if (!writing_) queue_.clear();
  held_.clear();
}

void WsSession::abort() {
  if (closed_) return;
  closed_ = true;
  outbox_->close();
  drop_queue();
  watchdog_.cancel();
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).close();
}

void WsSession::on_accept(beast::error_code ec) {
  if (ec) return finish();
  read();
}

void WsSession::read() { ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this())); }

void WsSession::on_read(beast::error_code ec, size_t) {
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

void WsSession::write_next() {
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

void WsSession::on_write(beast::error_code ec, size_t) {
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

std::chrono::steady_clock::duration WsSession::watch_tick() const {
  return std::max<std::chrono::steady_clock::duration>(limits_.write_timeout / 4, std::chrono::milliseconds(1));
}

long WsSession::unacknowledged() {
  int n = 0;
  if (::ioctl(beast::get_lowest_layer(ws_).socket().native_handle(), SIOCOUTQ, &n) != 0) return -1;
  return n;
}

void WsSession::watch(std::chrono::steady_clock::duration after) {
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

void WsSession::finish() {
  closed_ = true;
  outbox_->close();
  drop_queue();
  watchdog_.cancel();
  if (auto s = server_.lock()) s->remove(shared_from_this());
}

void WsSession::handle(const std::string& text) {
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

}  // namespace tavrin_app_lib::transport
