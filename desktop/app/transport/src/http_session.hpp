// An HTTP session of the interface's server: the checks of Host, Origin and the token, the bundle's
// files, local files of the asset scope, and the upgrade to a WebSocket session.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server_impl.hpp"
#include "tavrin/embedded_ui/serve.hpp"

namespace tavrin_app_lib::transport {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // The server outlives every session: sessions live in its io_context.
  HttpSession(tcp::socket&& socket, Server::Impl* server, std::shared_ptr<Server::Impl::Place> place);

  void run();

 private:
  const ServerLimits& limits() const;

  void read();

  void on_read(beast::error_code ec, size_t);

  // A request that cannot be read: an answer that says why where there is one, then the end.
  void refuse_unreadable(beast::error_code ec);

  template <typename Response>
  void write(Response&& res);

  void plain(const http::request<http::string_body>& req, http::status status, std::string body);
  // The page that sends a browser led here from elsewhere on to the start page, the navigation then
  // being this origin's own: nothing of the address it came by (a "#run=" fragment) goes with it.
  void bounce(const http::request<http::string_body>& req);

  // Checks Host, Origin and fetch metadata, then the token: in the "Authorization: Bearer" header,
  // as the capability path "/s/<token>/…" (then `inner` is the path after it), or once as the
  // address's "token" parameter. Another site's request is forbidden, except that a browser led from
  // elsewhere to the capability path (the page the browser form hands the browser, a file) is
  // sent on to the start page from this origin: Bounce.
  enum class Auth { Refused, Forbidden, Query, Path, Bearer, Bounce };
  Auth authenticate(const http::request<http::string_body>& req, std::string& inner);

  void handle(http::request<http::string_body> req);

  static bool brotli_accepted(const http::request<http::string_body>& req);

  void bundle_file(const http::request<http::string_body>& req, embedded_ui::AssetResponse a);

  // What every answer of a local file carries: the file can never run as a page of this origin
  // (a sandbox without script, no sniffing, and documents that could hold script only as downloads).
  template <typename Response>
  static void local_file_headers(Response& res, std::string_view type);

  // A local file of the asset scope; a single "bytes=" range is honoured (media elements seek).
  void local_file(const http::request<http::string_body>& req, const std::string& path);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Server::Impl* server_;
  std::shared_ptr<Server::Impl::Place> place_;
};

}  // namespace tavrin_app_lib::transport
