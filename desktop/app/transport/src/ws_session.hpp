// A WebSocket session of the interface: the page's calls, their answers and channel messages, the
// application's events; a client that takes nothing for the write time-out is let go.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gathering.hpp"
#include "outbox.hpp"
#include "server_impl.hpp"

namespace tavrin_app_lib::transport {

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::weak_ptr<Server::Impl> server, std::string label,
            std::shared_ptr<Server::Impl::Place> place, const ServerLimits& limits);
  ~WsSession();

  void run(http::request<http::string_body> req);

  // The window label the page connected as ("main" unless it named another).
  const std::string& label() const { return label_; }

  // Answers and events: queued at once.
  void send(std::string text);

  // A progress channel's message: the producing command waits while the client has more than the
  // bound waiting (never on the server's own threads, which complete the writes).
  void send_channel(std::string text);

  // Several messages of a progress channel at once (`lines`: each message's JSON and a line feed),
  // framed here as the WebSocket would frame each, and sent as one.
  void send_channel_lines(std::string_view channel_ref, std::string_view lines);

  // A response frame sent in parts, as one message in fragments: one such frame at a time, and a later
  // answer waits for its turn before anything of it is made, so that what one session's answers hold
  // stays within the channel bound however many are asked at once (never on the server's own threads,
  // which no command runs on). The answer that writes it waits, as a channel does, while more than the
  // channel bound of it waits to be sent; answers, events and channel messages that come meanwhile are
  // sent after its end.
  bool begin_parts();
  bool send_part(std::string text, bool last);

  void close();

 private:
  // A whole message, a part of the one message sent in parts, or whole messages already framed.
  enum class Kind { Whole, Part, LastPart, Frames };
  static bool is_part(Kind k);
  struct Out {
    std::string text;
    Kind kind = Kind::Whole;
  };

  // From any thread. What comes while the session's I/O has not taken what came before goes with it:
  // a stream of short messages wakes the I/O once per batch, not once per message.
  void enqueue(std::string text, Kind kind = Kind::Whole);
  struct Arrived {
    Out out;
    size_t waiting;  // in the outbox once it came
  };
  void take_inbox();

  // Drops what waits to be sent; the message being written stays until its write completes.
  void drop_queue();
  void abort();
  void on_accept(beast::error_code ec);
  void read();
  void on_read(beast::error_code ec, size_t);
  void write_next();
  void on_write(beast::error_code ec, size_t);
  // A client that takes nothing of what waits for it for the write time-out is let go; one that
  // reads, however slowly, is not. A write that waits on a full send buffer completes only once the
  // client has taken a good part of it, and the kernel's buffer grows to megabytes, so a client that
  // reads steadily can see no write complete for seconds: what it takes shows, sooner, as the bytes
  // the kernel holds unacknowledged going down. The watchdog looks at them a few times a time-out.
  std::chrono::steady_clock::duration watch_tick() const;
  // Bytes written to the socket that the client has not acknowledged, or -1 where that cannot be read.
  long unacknowledged();
  void watch(std::chrono::steady_clock::duration after);
  void finish();

  void handle(const std::string& text);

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

}  // namespace tavrin_app_lib::transport
