#pragma once
// Boost.Beast and Asio for the tests that speak HTTP and WebSocket to the program. GCC 12 reports false
// uninitialised reads inside Beast's and std::regex's templates in the sanitizer builds; the warning is
// muted for these headers alone, so that it still holds for the tests' own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <regex>
#pragma GCC diagnostic pop
