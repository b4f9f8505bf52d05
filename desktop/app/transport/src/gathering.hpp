// The stream of a WebSocket session, between its WebSocket and its TCP stream (ws_session.hpp).
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tavrin_app_lib::transport {

namespace beast = boost::beast;
namespace asio = boost::asio;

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

}  // namespace tavrin_app_lib::transport
