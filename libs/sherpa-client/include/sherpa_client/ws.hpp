// A WebSocket client connection for the recognition requests: "ws" plain, "wss" over TLS that always
// verifies the certificate chain and the host name. Every operation is bounded by a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sherpa_client::ws {

struct WsUrl {
  bool tls = false;
  std::string host;         // without brackets for IPv6
  std::string port;         // explicit, or the scheme's default
  std::string host_header;  // host as written, with ":port" when the address gives one
  std::string target;       // path and query; "/" when empty
};
// The address as a WebSocket URL; the error text names what is wrong with it.
common::Expected<WsUrl, std::string> parse_url(std::string_view url);
// The address as it may appear in logs: any user-info replaced by "***".
std::string mask_userinfo(std::string_view url);

struct ConnectError {
  enum class Kind { Timeout, Io, Url, Handshake, Other };
  Kind kind = Kind::Other;
  std::string text;
};

class Connection {
public:
  enum class Status { Ok, Timeout, Error };
  struct SendResult {
    Status status = Status::Ok;
    std::string error;
  };
  struct Incoming {
    enum class Kind { Text, Binary, Closed, Timeout, Error };
    Kind kind = Kind::Closed;
    std::string data;  // Text: the message; Error: the error's text
  };

  virtual ~Connection() = default;
  virtual SendResult send_binary(std::span<const std::uint8_t> payload, std::chrono::milliseconds timeout) = 0;
  // The next data message; pings are answered with pongs on the way, pongs ignored.
  virtual Incoming receive(std::chrono::milliseconds timeout, std::size_t max_bytes) = 0;
  // Sends a close message without status (and waits at most `timeout` for the peer's); errors ignored.
  virtual void close(std::chrono::milliseconds timeout) = 0;
};

common::Expected<std::unique_ptr<Connection>, ConnectError> connect(std::string_view url,
                                                                              std::chrono::milliseconds timeout);

// A time-out in milliseconds as a duration that cannot overflow the clocks.
std::chrono::milliseconds bounded_ms(std::uint64_t ms);

}  // namespace sherpa_client::ws
