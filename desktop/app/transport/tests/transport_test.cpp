// GCC 12 reports false uninitialised reads inside Boost.Beast and std::regex under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/embedded_ui/table.hpp"
#include "tavrin/transport/server.hpp"

const tavrin_app_lib::embedded_ui::AssetTable& fixture_ui();

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace tavrin_app_lib::transport;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

http::response<http::string_body> get(uint16_t port, const std::string& target, const Headers& headers) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return res;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Handlers h;
    h.describe = [] { return std::string(R"([{"name":"get_gpu_info"}])"); };
    h.on_invoke = [this](InvokeRequest r) {
      ++invocations;
      last_label = r.window_label;
      if (r.name == "echo") {
        r.channel("7", R"({"step":1})");
        r.respond(true, r.args_json);
      } else {
        r.respond(false, R"({"kind":"other","message":"no"})");
      }
    };
    ServerOptions o;
    o.assets = &fixture_ui();
    o.policy = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'";
    o.asset_scope = {"**"};
    auto s = Server::start(o, h);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    host = "127.0.0.1:" + std::to_string(server->port());
    origin = "http://" + host;
  }

  Headers with_cookie(Headers extra = {}) {
    extra.emplace_back("Host", host);
    extra.emplace_back("Cookie", "other=1; tavrin_token=" + server->token());
    return extra;
  }

  std::unique_ptr<websocket::stream<tcp::socket>> open_ws(const Headers& headers, const std::string& target = "/ws") {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws->handshake(host, target);
    return ws;
  }

  json read_json(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  }

  asio::io_context ioc;
  std::unique_ptr<Server> server;
  std::string host, origin;
  std::atomic<int> invocations{0};
  std::string last_label;
};

}  // namespace

TEST_F(TransportTest, RequestsAreCheckedBeforeAnythingIsServed) {
  const std::string t = server->token();
  struct Case {
    std::string name, target;
    Headers headers;
    unsigned status;
  } cases[] = {
      {"no token", "/", {{"Host", host}}, 401},
      {"wrong token", "/?token=" + std::string(t.size(), '0'), {{"Host", host}}, 401},
      {"wrong cookie", "/", {{"Host", host}, {"Cookie", "tavrin_token=x"}}, 401},
      {"wrong bearer beats cookie", "/", {{"Host", host}, {"Authorization", "Bearer x"}, {"Cookie", "tavrin_token=" + t}}, 401},
      {"foreign host", "/?token=" + t, {{"Host", "evil.example:" + std::to_string(server->port())}}, 403},
      {"foreign origin", "/", with_cookie({{"Origin", "http://127.0.0.1:1"}}), 403},
      {"cross-site fetch", "/", with_cookie({{"Sec-Fetch-Site", "cross-site"}}), 403},
      {"bearer", "/", {{"Host", host}, {"Authorization", "Bearer " + t}}, 200},
      {"cookie", "/ai/asr", with_cookie(), 200},
      {"localhost host", "/", {{"Host", "localhost:" + std::to_string(server->port())}, {"Authorization", "Bearer " + t}}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(get(server->port(), c.target, c.headers).result_int(), c.status) << c.name;
}

TEST_F(TransportTest, TokenInAddressBecomesCookie) {
  auto res = get(server->port(), "/drama/projects/7?a=1&token=" + server->token(), {{"Host", host}});
  EXPECT_EQ(res.result(), http::status::see_other);
  EXPECT_EQ(res[http::field::location], "/drama/projects/7?a=1");
  std::string cookie(res[http::field::set_cookie]);
  EXPECT_NE(cookie.find("tavrin_token=" + server->token()), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  auto page = get(server->port(), "/drama/projects/7", with_cookie());
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page[http::field::content_type], "text/html");
  EXPECT_NE(page["Content-Security-Policy"].find("'nonce-"), std::string::npos);
  EXPECT_EQ(page[http::field::access_control_allow_origin], origin);
  auto script = get(server->port(), "/_nuxt/entry.js", with_cookie());
  EXPECT_EQ(script[http::field::content_type], "text/javascript");
  EXPECT_EQ(script.find("Content-Security-Policy"), script.end());
}

TEST_F(TransportTest, WebSocketNeedsTokenAndOrigin) {
  EXPECT_THROW(open_ws({{"Origin", origin}}), beast::system_error);
  EXPECT_THROW(open_ws(with_cookie()), beast::system_error);  // no Origin
  EXPECT_THROW(open_ws(with_cookie({{"Origin", "http://evil.example"}})), beast::system_error);
  EXPECT_EQ(invocations.load(), 0);
  EXPECT_NO_THROW(open_ws({{"Authorization", "Bearer " + server->token()}}));
}

TEST_F(TransportTest, InvocationsAnswersChannelsAndEvents) {
  auto ws = open_ws(with_cookie({{"Origin", origin}}), "/ws?label=timeline-item-metadata");
  ws->write(asio::buffer(std::string(R"({"type":"commands","id":1})")));
  auto d = read_json(*ws);
  EXPECT_EQ(d["id"], 1);
  EXPECT_EQ(d["data"][0]["name"], "get_gpu_info");

  ws->write(asio::buffer(std::string(R"({"type":"invoke","id":"a","cmd":"echo","args":{"x":[1,2]}})")));
  auto ch = read_json(*ws);
  EXPECT_EQ(ch, json::parse(R"({"type":"channel","channel":7,"message":{"step":1}})"));
  auto ans = read_json(*ws);
  EXPECT_EQ(ans, json::parse(R"({"type":"response","id":"a","ok":true,"data":{"x":[1,2]}})"));
  EXPECT_EQ(last_label, "timeline-item-metadata");

  ws->write(asio::buffer(std::string(R"({"type":"invoke","id":2,"cmd":"fails"})")));
  EXPECT_EQ(read_json(*ws)["error"]["kind"], "other");

  // Malformed frames are answered or dropped, never fatal.
  ws->write(asio::buffer(std::string(R"(not json)")));
  ws->write(asio::buffer(std::string(R"({"type":"invoke","id":3,"cmd":"echo","args":[1]})")));
  EXPECT_EQ(read_json(*ws)["ok"], false);

  for (int i = 0; i < 50 && server->session_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server->broadcast_event("exit-blocked-event", R"({"blockers":[]})");
  auto ev = read_json(*ws);
  EXPECT_EQ(ev, json::parse(R"({"type":"event","event":"exit-blocked-event","payload":{"blockers":[]}})"));
  EXPECT_EQ(invocations.load(), 2);  // the array-argument call never reached the handler
}

TEST_F(TransportTest, LocalFilesThroughTheAssetPath) {
  char t[] = "/tmp/tavrin-asset-XXXXXX";
  std::string dir = ::mkdtemp(t);
  std::string file = dir + "/clip with space.mp3";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fputs("ID3abcdefghij", f);
    std::fclose(f);
  }
  std::string target = "/asset" + dir + "/clip%20with%20space.mp3";
  EXPECT_EQ(get(server->port(), target, {{"Host", host}}).result_int(), 401u);
  auto whole = get(server->port(), target, with_cookie());
  EXPECT_EQ(whole.result_int(), 200u);
  EXPECT_EQ(whole.body(), "ID3abcdefghij");
  EXPECT_EQ(whole[http::field::content_type], "audio/mpeg");
  struct Case { const char* range; unsigned status; const char* body; } cases[] = {
      {"bytes=3-5", 206, "abc"}, {"bytes=10-", 206, "hij"}, {"bytes=-2", 206, "ij"},
      {"bytes=50-60", 416, ""}, {"bytes=5-3", 416, ""}, {"items=1-2", 416, ""},
  };
  for (const auto& c : cases) {
    auto r = get(server->port(), target, with_cookie({{"Range", c.range}}));
    EXPECT_EQ(r.result_int(), c.status) << c.range;
    EXPECT_EQ(r.body(), c.body) << c.range;
  }
  EXPECT_EQ(get(server->port(), "/asset" + dir + "/missing", with_cookie()).result_int(), 404u);
  EXPECT_EQ(get(server->port(), "/asset" + dir, with_cookie()).result_int(), 404u);  // a folder
  std::filesystem::remove_all(dir);
}
