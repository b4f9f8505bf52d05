#pragma once
// The page's WebSocket to a running instance, opened as the page the instance served opens it: to
// "/s/<token>/ws" on loopback, with that page's Origin. Header only: the tests that use it have
// Boost.Beast already.
#include "test_support/beast.hpp"
#include <cstdint>
#include <string>

namespace test_support {

// Connects `ws` to the instance's port (its socket may be open already, with options set) and makes
// the handshake, as the page of window `label` when one is given; throws as Beast does when either fails.
inline void open_page_socket(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws, std::uint16_t port,
                             const std::string& token, const std::string& label = "") {
  namespace websocket = boost::beast::websocket;
  ws.next_layer().connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  ws.set_option(websocket::stream_base::decorator(
      [origin = "http://" + host](websocket::request_type& r) { r.set(boost::beast::http::field::origin, origin); }));
  ws.handshake(host, "/s/" + token + "/ws" + (label.empty() ? std::string() : "?label=" + label));
}

}  // namespace test_support
