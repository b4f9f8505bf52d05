/*
 * Opens and runs one WebSocket connection by starting asynchronous operations and driving the loop
 * on the calling thread, which is what lets each wait have a deadline. connect parses the address,
 * then goes through open_tcp, the TLS handshake for "wss" and the WebSocket handshake, all against
 * a single deadline, and hands the stream to a ConnectionImpl. From then on each send, receive or
 * close starts one operation and waits for it in run_until. A time-out or a failed operation ends
 * the connection for good.
 */
#include "common/result.hpp"
#include "sherpa_client/ws.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/os_error.hpp"

namespace sherpa_client::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds bounded_ms(std::uint64_t ms) {
  // A year is more than any caller means; it keeps deadlines far from the clocks' limits.
  constexpr std::uint64_t kMax = 365ull * 24 * 3600 * 1000;
  // The minimum is taken before the cast to signed, so the largest 64-bit value becomes
  // 31,536,000,000 ms and not a negative duration.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 0x7F may have, hence the
  // cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text of a system error the way the system library writes it, with its number.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return common::os_error_text(ec.value());
  return ec.message();
}

// End of file is named by itself because Asio keeps it outside the system and look-up categories.
bool is_io_error(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category() ||
         ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category() ||
         ec == asio::error::eof;
}

// The ways a peer's departure can show: a close message, a plain TCP end, or a TLS stream cut
// without its closing alert. receive reports them as Closed rather than Error.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == ssl::error::stream_truncated;
}

// Runs the loop until `done` or the deadline; on the deadline `abort` stops what is pending (its
// handlers then run with an aborted error) and the loop is drained. False on the deadline.
template <class Abort>
bool run_until(asio::io_context& ioc, Clock::time_point deadline, const bool& done, Abort abort) {
  // A loop that has run out of work stays stopped, and would return at once without this restart.
  ioc.restart();
  // The loop runs out of work once the operation has completed (nothing else is pending).
  ioc.run_until(deadline);
  if (done) return true;
  // The handlers write through references to the caller's locals, so they must have run before
  // this function returns. Aborting makes the pending operation finish and the second run delivers
  // it. `done` may become true in that run, but the result is still a time-out.
  abort();
  ioc.restart();
  ioc.run();
  return false;
}

// One open connection over a plain or a TLS stream. Each call runs the loop itself and `broken_`
// has no lock, so an instance is for one thread at a time.
template <class Stream>
class ConnectionImpl final : public Connection {
public:
  ConnectionImpl(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<ssl::context> tls, std::unique_ptr<websocket::stream<Stream>> ws)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), ws_(std::move(ws)) {}
  // Drops the socket without a close message; a caller that wants the polite ending calls close
  // first. Closing a socket that abort has already closed does nothing.
  ~ConnectionImpl() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).close(ec);
  }

  SendResult send_binary(std::span<const std::uint8_t> payload, std::chrono::milliseconds timeout) override {
    if (broken_) return {Status::Error, "connection is closed"};
    bool done = false;
    boost::system::error_code result;
    // Beast sends text messages unless told otherwise.
    ws_->binary(true);
    // The payload is not copied: the caller's bytes must stay valid while the write is pending,
    // which holds because run_until returns only after the handler has run.
    ws_->async_write(asio::buffer(payload.data(), payload.size()), [&](boost::system::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!run_until(*ioc_, Clock::now() + timeout, done, [&] { abort(); })) return {Status::Timeout, {}};
    if (result) {
      broken_ = true;
      return {Status::Error, error_text(result)};
    }
    return {};
  }

  Incoming receive(std::chrono::milliseconds timeout, std::size_t max_bytes) override {
    if (broken_) return {Incoming::Kind::Error, "connection is closed"};
    // A message longer than this fails the read, which comes back as Error and breaks the
    // connection.
    ws_->read_message_max(max_bytes);
    beast::flat_buffer buffer;
    bool done = false;
    boost::system::error_code result;
    ws_->async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!run_until(*ioc_, Clock::now() + timeout, done, [&] { abort(); })) return {Incoming::Kind::Timeout, {}};
    if (result) {
      broken_ = true;
      if (is_end_of_stream(result)) return {Incoming::Kind::Closed, {}};
      return {Incoming::Kind::Error, error_text(result)};
    }
    // The content of a binary message is dropped, but the connection stays usable.
    if (!ws_->got_text()) return {Incoming::Kind::Binary, {}};
    return {Incoming::Kind::Text, beast::buffers_to_string(buffer.data())};
  }

  void close(std::chrono::milliseconds timeout) override {
    if (broken_) return;
    bool done = false;
    ws_->async_close(websocket::close_reason{}, [&](boost::system::error_code) { done = true; });
    // The outcome is ignored: whether the peer answered or the time ran out, the connection counts
    // as finished.
    run_until(*ioc_, Clock::now() + timeout, done, [&] { abort(); });
    broken_ = true;
  }

private:
  // Closing the socket is what forces a pending operation to complete. The stream cannot be used
  // again, since a message may have been cut off midway.
  void abort() {
    broken_ = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).close(ec);
  }

  // Members are destroyed in reverse order, so the stream goes before the TLS context and the loop
  // it was built on. Keep this order.
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<websocket::stream<Stream>> ws_;
  // Never cleared once set: send_binary and receive then fail at once, and close does nothing.
  bool broken_ = false;
};

// Only a declined upgrade counts as Handshake; other WebSocket errors, such as a wrong accept key,
// end up as Other.
ConnectError classify(const boost::system::error_code& ec) {
  if (ec == websocket::error::upgrade_declined) return {ConnectError::Kind::Handshake, ec.message()};
  if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated)
    return {ConnectError::Kind::Other, fmt::format("TLS error: {}", ec.message())};
  if (is_io_error(ec)) return {ConnectError::Kind::Io, error_text(ec)};
  return {ConnectError::Kind::Other, ec.message()};
}

// Opens the TCP connection (and TLS) under the deadline; the error on failure.
template <class Lowest>
std::optional<ConnectError> open_tcp(asio::io_context& ioc, Lowest& socket, const WsUrl& url, Clock::time_point deadline) {
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  boost::system::error_code result;
  bool done = false;
  // A numeric address needs no look-up (and no look-up thread).
  boost::system::error_code not_numeric;
  const auto address = asio::ip::make_address(url.host, not_numeric);
  if (!not_numeric) {
    // parse_url has left one to five digits of at most 65535 in the port, so neither stoul nor the
    // narrowing cast can fail.
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, static_cast<unsigned short>(std::stoul(url.port))), url.host,
                                                    url.port);
  } else {
    resolver.async_resolve(url.host, url.port, [&](boost::system::error_code ec, tcp::resolver::results_type r) {
      result = ec;
      endpoints = std::move(r);
      done = true;
    });
    if (!run_until(ioc, deadline, done, [&] { resolver.cancel(); })) return ConnectError{ConnectError::Kind::Timeout, {}};
  }
  if (result) return classify(result);
  // Still true after a look-up. Left so, a connect that ran into the deadline would be taken for a
  // finished one.
  done = false;
  // Tries the endpoints in turn until one accepts; all of them share the time left to the
  // deadline.
  asio::async_connect(socket, endpoints, [&](boost::system::error_code ec, const tcp::endpoint&) {
    result = ec;
    done = true;
  });
  if (!run_until(ioc, deadline, done, [&] {
        boost::system::error_code ignored;
        socket.close(ignored);
      }))
    return ConnectError{ConnectError::Kind::Timeout, {}};
  if (result) return classify(result);
  boost::system::error_code ignored;
  // Lets small messages go out without waiting for earlier ones to be acknowledged. A failure
  // costs only speed, so it is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  return std::nullopt;
}

// Sends the upgrade request and checks the reply. For "wss" the TLS session must already be up, as
// the request travels inside it.
template <class Stream>
std::optional<ConnectError> handshake(asio::io_context& ioc, websocket::stream<Stream>& ws, const WsUrl& url, Clock::time_point deadline) {
  websocket::response_type response;
  boost::system::error_code result;
  bool done = false;
  ws.async_handshake(response, url.host_header, url.target, [&](boost::system::error_code ec) {
    result = ec;
    done = true;
  });
  if (!run_until(ioc, deadline, done, [&] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
      }))
    return ConnectError{ConnectError::Kind::Timeout, {}};
  if (result) return classify(result);
  return std::nullopt;
}

}  // namespace

common::Expected<WsUrl, std::string> parse_url(std::string_view url) {
  // Done before anything is cut out, because host and target are later written into the lines of
  // the upgrade request, where a space or line break would change its meaning.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return std::unexpected(std::string("invalid character in the URL"));
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(std::string("relative URL without a base"));
  const std::string scheme = lower(url.substr(0, sep));
  WsUrl out;
  if (scheme == "ws") out.tls = false;
  else if (scheme == "wss") out.tls = true;
  else return std::unexpected("URL scheme " + (scheme.empty() ? std::string("(none)") : "\"" + scheme + "\"") +
                              " not supported; a sherpa-onnx endpoint takes ws:// or wss://");
  std::string_view rest = url.substr(sep + 3);
  const std::size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = rest.substr(auth_end);
  // Cuts at the last '@', so user-info that itself holds an '@' goes as a whole. None of it is
  // used for the connection.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("invalid IPv6 address"));
      port = after.substr(1);
    }
    if (host.empty()) return std::unexpected(std::string("invalid IPv6 address"));
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  const bool explicit_port = !port.empty() || authority.ends_with(':');
  if (explicit_port) {
    // The length and digit tests come first, so stoul sees five digits at most and cannot throw;
    // "99999" then fails the range test.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535)
      return std::unexpected(std::string("invalid port number"));
  }
  out.host = std::string(host);
  out.port = explicit_port ? std::string(port) : std::string(out.tls ? "443" : "80");
  std::string shown_host = authority.starts_with('[') ? "[" + out.host + "]" : out.host;
  out.host_header = explicit_port ? shown_host + ":" + out.port : shown_host;
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // The target must begin with a slash: "?a=1" becomes "/?a=1", and an empty tail becomes "/".
  out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

std::string mask_userinfo(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const std::size_t start = sep + 3;
  const std::size_t auth_end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.substr(start, auth_end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(start + at + 1));
}

common::Expected<std::unique_ptr<Connection>, ConnectError> connect(std::string_view address, std::chrono::milliseconds timeout) {
  auto url = TAVRIN_TRY_MAP(parse_url(address), ([&](auto&& e) { return ConnectError{ConnectError::Kind::Url, e}; }));
  // One deadline for all the steps: a slow look-up leaves less time for TCP, TLS and the upgrade.
  const auto deadline = Clock::now() + timeout;
  // On the heap because the stream keeps a reference to the loop, whose address must not change
  // when ownership passes to the ConnectionImpl.
  auto ioc = std::make_unique<asio::io_context>(1);
  if (!url.tls) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(*ioc);
    if (auto e = open_tcp(*ioc, ws->next_layer(), url, deadline)) return std::unexpected(*e);
    if (auto e = handshake(*ioc, *ws, url, deadline)) return std::unexpected(*e);
    return std::make_unique<ConnectionImpl<tcp::socket>>(std::move(ioc), nullptr, std::move(ws));
  }
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_default_verify_paths(ec);
  // Without this the client would complete the handshake with any certificate.
  tls->set_verify_mode(ssl::verify_peer);
  using TlsStream = ssl::stream<tcp::socket>;
  auto ws = std::make_unique<websocket::stream<TlsStream>>(*ioc, *tls);
  TlsStream& stream = ws->next_layer();
  // Server name indication, and the certificate must name the host (or its IP address).
  boost::system::error_code not_ip;
  // Only the error matters here: it tells a name from a numeric address.
  asio::ip::make_address(url.host, not_ip);
  const bool named = static_cast<bool>(not_ip);
  // Must be set before the handshake. A name is both announced to the server and checked against
  // the certificate; a numeric address is only checked, because server name indication carries
  // names alone.
  const bool set = named ? SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()) &&
                               SSL_set1_host(stream.native_handle(), url.host.c_str())
                         : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), url.host.c_str());
  if (!set) return std::unexpected(ConnectError{ConnectError::Kind::Other, "TLS error: cannot set the host name to verify"});
  if (auto e = open_tcp(*ioc, stream.next_layer(), url, deadline)) return std::unexpected(*e);
  boost::system::error_code result;
  bool done = false;
  stream.async_handshake(ssl::stream_base::client, [&](boost::system::error_code e) {
    result = e;
    done = true;
  });
  if (!run_until(*ioc, deadline, done, [&] {
        boost::system::error_code ignored;
        stream.next_layer().close(ignored);
      }))
    return std::unexpected(ConnectError{ConnectError::Kind::Timeout, {}});
  if (result) {
    ConnectError e = classify(result);
    // A refused certificate shows up as a general TLS failure, so the verification result is asked
    // for the actual reason. When it is X509_V_OK the first classification stands.
    if (e.kind == ConnectError::Kind::Io || e.kind == ConnectError::Kind::Other) {
      const long verify = SSL_get_verify_result(stream.native_handle());
      if (verify != X509_V_OK) e = {ConnectError::Kind::Other, fmt::format("TLS error: certificate verify failed: {}", X509_verify_cert_error_string(verify))};
    }
    return std::unexpected(e);
  }
  if (auto e = handshake(*ioc, *ws, url, deadline)) return std::unexpected(*e);
  // The TLS context moves along with the loop and the stream, so all three live as long as the
  // connection.
  return std::make_unique<ConnectionImpl<TlsStream>>(std::move(ioc), std::move(tls), std::move(ws));
}

}  // namespace sherpa_client::ws
