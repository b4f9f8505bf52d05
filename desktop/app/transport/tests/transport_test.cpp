#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include "test_support/beast.hpp"
#include <nlohmann/json.hpp>

#include "tavrin/embedded_ui/table.hpp"
#include "tavrin/transport/peer.hpp"
#include "tavrin/transport/server.hpp"
#include "test_support/support.hpp"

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

// A path as an address's path: every byte but the unreserved characters and "/" percent-encoded (a
// temporary folder may hold a space or a letter that is not ASCII).
std::string encoded(std::string_view path) { return test_support::percent_encoded(path); }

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
        r.respond(true, common::json::dump(r.args));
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

  Headers with_host(Headers extra = {}) {
    extra.emplace_back("Host", host);
    return extra;
  }
  // `target` under the capability path.
  std::string cap(const std::string& target) const { return "/s/" + server->token() + target; }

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
      {"wrong path token", "/s/" + std::string(t.size(), '0') + "/", {{"Host", host}}, 401},
      {"token prefix only", "/s/" + t.substr(0, 8) + "/", {{"Host", host}}, 401},
      {"a cookie is no credential", "/", {{"Host", host}, {"Cookie", "tavrin_token=" + t}}, 401},
      {"wrong bearer beats path", "/s/" + t + "/", {{"Host", host}, {"Authorization", "Bearer x"}}, 401},
      {"foreign host", "/s/" + t + "/", {{"Host", "evil.example:" + std::to_string(server->port())}}, 403},
      {"foreign origin", "/s/" + t + "/", with_host({{"Origin", "http://127.0.0.1:1"}}), 403},
      {"cross-site fetch", "/s/" + t + "/", with_host({{"Sec-Fetch-Site", "cross-site"}}), 403},
      {"cross-site frame", "/s/" + t + "/",
       with_host({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}), 403},
      {"cross-site navigation without the token", "/?token=" + t,
       with_host({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}), 403},
      {"cross-site navigation with a wrong token", "/s/" + std::string(t.size(), '0') + "/",
       with_host({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}), 403},
      {"bearer", "/", {{"Host", host}, {"Authorization", "Bearer " + t}}, 200},
      {"capability path", "/s/" + t + "/ai/asr", with_host(), 200},
      {"capability path without slash", "/s/" + t, with_host(), 200},
      {"local file without token", "/asset/etc/hostname", with_host(), 401},
      {"bundle file without token", "/_nuxt/entry.js", with_host(), 200},
      {"localhost host", "/", {{"Host", "localhost:" + std::to_string(server->port())}, {"Authorization", "Bearer " + t}}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(get(server->port(), c.target, c.headers).result_int(), c.status) << c.name;
}

// The token never becomes a cookie: an address with it as a parameter moves to the capability
// path, pages are served there (never cached), and nothing refers another site back to them.
TEST_F(TransportTest, TokenStaysInTheCapabilityPath) {
  auto res = get(server->port(), "/drama/projects/7?a=1&token=" + server->token(), {{"Host", host}});
  EXPECT_EQ(res.result(), http::status::see_other);
  EXPECT_EQ(res[http::field::location], cap("/drama/projects/7?a=1"));
  EXPECT_EQ(res.find(http::field::set_cookie), res.end());

  auto page = get(server->port(), cap("/drama/projects/7"), with_host());
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page[http::field::content_type], "text/html");
  EXPECT_NE(page["Content-Security-Policy"].find("'nonce-"), std::string::npos);
  EXPECT_EQ(page[http::field::access_control_allow_origin], origin);
  EXPECT_EQ(page["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(page[http::field::cache_control], "no-store");
  EXPECT_EQ(page.find(http::field::set_cookie), page.end());
  auto script = get(server->port(), "/_nuxt/entry.js", with_host());
  EXPECT_EQ(script[http::field::content_type], "text/javascript");
  EXPECT_EQ(script.find("Content-Security-Policy"), script.end());
  EXPECT_EQ(script["Referrer-Policy"], "no-referrer");
  // Without the token a page is refused, and the refusal says how to find the address.
  auto refused = get(server->port(), "/drama/projects/7", with_host());
  EXPECT_EQ(refused.result_int(), 401u);
  EXPECT_NE(refused.body().find("tavrin run"), std::string::npos) << refused.body();
}

// A browser led to the capability path from elsewhere (the page of the user's that the browser form
// hands the browser is a file; another site) gets no page of the interface: a page that sends it on to
// the start page from this origin, without the rest of the address it came by.
TEST_F(TransportTest, ANavigationFromElsewhereIsSentOnToTheStartPage) {
  const Headers led = with_host({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}});
  for (const std::string& target : {cap("/"), cap("/drama/projects/7?a=1"), cap("/asset/etc/hostname")}) {
    auto res = get(server->port(), target, led);
    EXPECT_EQ(res.result(), http::status::ok) << target;
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_EQ(res["Content-Security-Policy"], "default-src 'none'; frame-ancestors 'none'");
    EXPECT_NE(res.body().find(R"(<meta http-equiv="refresh" content="0;url=)" + cap("/") + "\">"), std::string::npos) << res.body();
    EXPECT_EQ(res.body().find("<script"), std::string::npos);
    EXPECT_EQ(res.body().find("drama"), std::string::npos);
  }
  // Another port of 127.0.0.1 is the same site.
  const Headers same_site = with_host({{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}});
  EXPECT_NE(get(server->port(), cap("/"), same_site).body().find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_EQ(invocations.load(), 0);
}

TEST_F(TransportTest, WebSocketNeedsTokenAndOrigin) {
  EXPECT_THROW(open_ws({{"Origin", origin}}), beast::system_error);
  EXPECT_THROW(open_ws(with_host()), beast::system_error);
  EXPECT_THROW(open_ws(with_host(), cap("/ws")), beast::system_error);  // no Origin
  EXPECT_THROW(open_ws(with_host({{"Origin", "http://evil.example"}}), cap("/ws")), beast::system_error);
  EXPECT_THROW(open_ws({{"Origin", origin}, {"Cookie", "tavrin_token=" + server->token()}}), beast::system_error);
  EXPECT_EQ(invocations.load(), 0);
  EXPECT_NO_THROW(open_ws({{"Authorization", "Bearer " + server->token()}}));
}

TEST_F(TransportTest, InvocationsAnswersChannelsAndEvents) {
  auto ws = open_ws({{"Origin", origin}}, cap("/ws?label=timeline-item-metadata"));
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

  // Malformed frames are answered, never fatal.
  ws->write(asio::buffer(std::string(R"(not json)")));
  ws->write(asio::buffer(std::string(R"({"type":"invoke","id":3,"cmd":"echo","args":[1]})")));
  auto not_json = read_json(*ws);
  EXPECT_EQ(not_json["ok"], false);
  EXPECT_EQ(not_json["id"], nullptr);
  auto not_object = read_json(*ws);
  EXPECT_EQ(not_object["ok"], false);
  EXPECT_EQ(not_object["id"], 3);

  test_support::wait_until([&] { return server->session_count() != 0; }, std::chrono::milliseconds(10));
  server->send_event(std::nullopt, "exit-blocked-event", R"({"blockers":[]})");
  auto ev = read_json(*ws);
  EXPECT_EQ(ev, json::parse(R"({"type":"event","event":"exit-blocked-event","payload":{"blockers":[]}})"));
  EXPECT_EQ(invocations.load(), 2);  // the array-argument call never reached the handler
}

TEST_F(TransportTest, LocalFilesThroughTheAssetPath) {
  std::string dir = test_support::new_temp_dir("tavrin-asset");
  std::string file = dir + "/clip with space.mp3";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fputs("ID3abcdefghij", f);
    std::fclose(f);
  }
  std::string target = "/asset" + encoded(dir) + "/clip%20with%20space.mp3";
  EXPECT_EQ(get(server->port(), target, {{"Host", host}}).result_int(), 401u);
  auto whole = get(server->port(), cap(target), with_host());
  EXPECT_EQ(whole.result_int(), 200u);
  EXPECT_EQ(whole.body(), "ID3abcdefghij");
  EXPECT_EQ(whole[http::field::content_type], "audio/mpeg");
  struct Case { const char* range; unsigned status; const char* body; } cases[] = {
      {"bytes=3-5", 206, "abc"}, {"bytes=10-", 206, "hij"}, {"bytes=-2", 206, "ij"},
      {"bytes=50-60", 416, ""}, {"bytes=5-3", 416, ""}, {"items=1-2", 416, ""},
  };
  for (const auto& c : cases) {
    auto r = get(server->port(), cap(target), with_host({{"Range", c.range}}));
    EXPECT_EQ(r.result_int(), c.status) << c.range;
    EXPECT_EQ(r.body(), c.body) << c.range;
  }
  EXPECT_EQ(get(server->port(), cap("/asset" + encoded(dir) + "/missing"), with_host()).result_int(), 404u);
  EXPECT_EQ(get(server->port(), cap("/asset" + encoded(dir)), with_host()).result_int(), 404u);  // a folder
  std::filesystem::remove_all(dir);
}

// Local files never run as pages of the interface's origin: a sandbox policy, no sniffing, and
// documents that could hold script only as downloads. A FIFO is refused without waiting on it.
TEST_F(TransportTest, LocalFilesCannotActAsPages) {
  std::string dir = test_support::new_temp_dir("tavrin-asset");
  for (const char* name : {"/x.html", "/x.svg", "/x.mp3"}) {
    std::FILE* f = std::fopen((dir + name).c_str(), "wb");
    std::fputs("<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>", f);
    std::fclose(f);
  }
  struct Case {
    const char* name;
    bool attachment;
  } cases[] = {{"/x.html", true}, {"/x.svg", true}, {"/x.mp3", false}};
  for (const auto& c : cases) {
    for (const Headers& extra : {Headers{}, Headers{{"Range", "bytes=0-3"}}}) {
      auto r = get(server->port(), cap("/asset" + encoded(dir) + c.name), with_host(extra));
      EXPECT_LT(r.result_int(), 300u) << c.name;
      EXPECT_EQ(r["Content-Security-Policy"], "sandbox; default-src 'none'") << c.name;
      EXPECT_EQ(r["X-Content-Type-Options"], "nosniff") << c.name;
      EXPECT_EQ(r[http::field::content_disposition] == "attachment", c.attachment) << c.name;
    }
  }
  ASSERT_EQ(::mkfifo((dir + "/fifo.mxf").c_str(), 0600), 0);
  EXPECT_EQ(get(server->port(), cap("/asset" + encoded(dir) + "/fifo.mxf"), with_host()).result_int(), 404u);
  std::filesystem::remove_all(dir);
}

namespace {
// Sends raw bytes and reads the answer's status line ("" when the server closed without one).
std::string raw_status(uint16_t port, const std::string& bytes) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
  std::string out;
  char buf[512];
  while (out.find("\r\n") == std::string::npos) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out.substr(0, out.find("\r\n"));
}
}  // namespace

TEST_F(TransportTest, OversizedAndMalformedRequestsAreAnsweredWithTheirStatus) {
  std::string h = "Host: " + host + "\r\n";
  struct Case {
    std::string name, bytes, status;
  } cases[] = {
      {"huge header", "GET / HTTP/1.1\r\n" + h + "X-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"huge body", "POST / HTTP/1.1\r\n" + h + "Content-Length: 100000000\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad length", "POST / HTTP/1.1\r\n" + h + "Content-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_status(server->port(), c.bytes), c.status) << c.name;
}

// A message nested far deeper than the parser's limit is refused without harm, under its id, and the
// session goes on answering.
TEST_F(TransportTest, DeeplyNestedMessagesAreRefused) {
  auto ws = open_ws({{"Origin", origin}}, cap("/ws"));
  std::string deep = R"({"type":"invoke","id":1,"cmd":"echo","args":{"a":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}}";
  ws->write(asio::buffer(deep));
  std::string limit = R"({"type":"invoke","id":2,"cmd":"echo","args":{"a":)" + std::string(600, '[') +
                      std::string(600, ']') + "}}";
  ws->write(asio::buffer(limit));
  ws->write(asio::buffer(std::string(R"({"type":"invoke","id":3,"cmd":"echo","args":{"a":1}})")));
  for (int id : {1, 2}) {
    json refused = read_json(*ws);
    EXPECT_EQ(refused["id"], id);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_NE(refused["error"].get<std::string>().find("recursion limit"), std::string::npos) << refused;
  }
  json ch = read_json(*ws);
  EXPECT_EQ(ch["type"], "channel");
  EXPECT_EQ(read_json(*ws)["id"], 3);
  EXPECT_EQ(invocations.load(), 1);
}

// Bounds of one client: connections per peer, a session that never reads its answers.
TEST(TransportLimits, ConnectionsPerPeerAndUnreadAnswersAreBounded) {
  Handlers h;
  h.on_invoke = [](InvokeRequest r) { r.respond(true, "\"" + std::string(1000, 'x') + "\""); };
  ServerOptions o;
  o.limits.max_connections_per_peer = 3;
  o.limits.write_timeout = std::chrono::milliseconds(300);
  o.limits.request_timeout = std::chrono::milliseconds(300);
  auto s = Server::start(o, h);
  ASSERT_TRUE(s) << s.error();
  auto& server = **s;
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<tcp::socket>(ioc));
    held.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  }
  test_support::wait_until([&] { return server.connection_count() >= 3; }, std::chrono::milliseconds(5));
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  EXPECT_EQ(raw_status(server.port(), "GET / HTTP/1.1\r\n" + host + "\r\n"), "HTTP/1.1 503 Service Unavailable");
  // Idle connections end at the request time-out and give their places back.
  char c;
  beast::error_code ec;
  held[0]->read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec) << "an idle connection was kept";
  held.clear();
  test_support::wait_until([&] { return server.connection_count() <= 0; }, std::chrono::milliseconds(5));
  EXPECT_EQ(raw_status(server.port(), "GET / HTTP/1.1\r\n" + host + "\r\n"), "HTTP/1.1 401 Unauthorized");

  // A client that sends calls and never reads: its session is closed once it has taken nothing of its
  // answers for the write time-out.
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& r) { r.set(http::field::authorization, "Bearer " + server.token()); }));
  ws.handshake("127.0.0.1:" + std::to_string(server.port()), "/ws");
  ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  std::string call = R"({"type":"invoke","id":1,"cmd":"x","args":{}})";
  for (int i = 0; i < 20000 && server.session_count() > 0; ++i) {
    ws.write(asio::buffer(call), ec);
    if (ec) break;
  }
  test_support::wait_until([&] { return server.session_count() <= 0; }, std::chrono::milliseconds(5));
  EXPECT_EQ(server.session_count(), 0u);
}

// A burst of channel messages far beyond what may wait: the command that produces them waits for the
// client, which gets every message in order however slowly it reads; a client that stops reading is
// let go at the write time-out, and the command waiting on it goes on.
TEST(TransportLimits, ABurstWaitsForAClientThatReadsAndLetsGoOfOneThatStops) {
  constexpr int kMessages = 20000;
  std::atomic<bool> producer_done{false};
  std::vector<std::thread> producers;
  std::mutex producers_m;
  Handlers h;
  h.on_invoke = [&](InvokeRequest r) {
    std::lock_guard lock(producers_m);
    // Off the server's threads, as a command runs.
    producers.emplace_back([&, r = std::move(r)] {
      const std::string body = R"({"event":"delta","data":{"content":")" + std::string(200, 'x') + R"("}})";
      for (int i = 0; i < kMessages; ++i) r.channel(std::to_string(i), body);
      r.respond(true, "null");
      producer_done = true;
    });
  };
  ServerOptions o;
  o.limits.max_queued_channel_bytes = 64 * 1024;
  o.limits.max_queued_bytes = 256 * 1024;
  o.limits.write_timeout = std::chrono::milliseconds(2000);
  auto s = Server::start(o, h);
  ASSERT_TRUE(s) << s.error();
  auto& server = **s;
  asio::io_context ioc;
  auto connect = [&] {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    ws->set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& r) { r.set(http::field::authorization, "Bearer " + server.token()); }));
    ws->handshake("127.0.0.1:" + std::to_string(server.port()), "/ws");
    ws->write(asio::buffer(std::string(R"({"type":"invoke","id":1,"cmd":"burst","args":{}})")));
    return ws;
  };

  auto reader = connect();
  int next = 0;
  bool answered = false;
  for (beast::flat_buffer b; !answered;) {
    b.clear();
    beast::error_code ec;
    reader->read(b, ec);
    ASSERT_FALSE(ec) << "a client that reads was dropped after " << next << " messages: " << ec.message();
    json m = json::parse(beast::buffers_to_string(b.data()));
    if (m["type"] == "response") {
      answered = true;
      continue;
    }
    ASSERT_EQ(m["channel"], next) << "a message was lost or came out of order";
    ++next;
    // A slow reader: it takes a pause now and then, shorter than the write time-out.
    if (next % 5000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(next, kMessages);
  reader.reset();
  auto join_producers = [&] {
    std::lock_guard lock(producers_m);
    for (auto& t : producers) t.join();
    producers.clear();
  };
  join_producers();

  producer_done = false;
  auto stopped = connect();
  beast::flat_buffer b;
  stopped->read(b);  // it reads one message, then nothing
  test_support::wait_until([&] { return producer_done.load(); });
  EXPECT_TRUE(producer_done) << "the command still waits on a client that stopped reading";
  test_support::wait_until([&] { return server.session_count() == 0; });
  EXPECT_EQ(server.session_count(), 0u);
  join_producers();
}

// Channel messages of every frame length, given one at a time and in batches, then a long answer in
// parts, while the client pings: the client gets every message whole and in order, the answer whole,
// and an answer to each of its pings.
TEST(TransportFrames, MessagesOfEveryLengthComeWholeAndInOrderBesidePingsAndALongAnswer) {
  constexpr int kRounds = 40;
  const std::size_t lengths[] = {0, 1, 100, 120, 121, 122, 1000, 65530, 65531, 65532, 70000};
  std::string answer = "[";
  for (int i = 0; i < 200; ++i) answer += (i ? ",\"" : "\"") + std::string(1000, 'a' + i % 26) + "\"";
  answer += "]";
  std::vector<std::thread> producers;
  std::mutex producers_m;
  Handlers h;
  h.on_invoke = [&](InvokeRequest r) {
    if (r.name == "end") return r.respond(true, "null");
    std::lock_guard lock(producers_m);
    // Off the server's threads, as a command runs.
    producers.emplace_back([&, r = std::move(r)] {
      int i = 0;
      for (int round = 0; round < kRounds; ++round) {
        std::string lines;
        for (std::size_t n : lengths) {
          // A JSON string whose text leads with the message's number; its frame is `n` + 41 bytes and more.
          const std::string body = "\"" + std::to_string(100000 + i++) + std::string(n, 'x') + "\"";
          if (round % 2) lines += body + "\n";
          else r.channel("1", body);
        }
        if (!lines.empty()) r.channel_lines("1", lines);
      }
      ASSERT_TRUE(r.respond_piece("", false));
      for (std::size_t at = 0; at < answer.size(); at += 7000)
        ASSERT_TRUE(r.respond_piece(std::string_view(answer).substr(at, 7000), at + 7000 >= answer.size()));
    });
  };
  auto s = Server::start(ServerOptions{}, h);
  ASSERT_TRUE(s) << s.error();
  auto& server = **s;
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  ws.next_layer().set_option(tcp::no_delay(true));  // its pings go at once
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& r) { r.set(http::field::authorization, "Bearer " + server.token()); }));
  ws.handshake("127.0.0.1:" + std::to_string(server.port()), "/ws");
  int pongs = 0, pings = 0;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) { pongs += kind == websocket::frame_type::pong; });
  ws.write(asio::buffer(std::string(R"({"type":"invoke","id":1,"cmd":"burst","args":{}})")));
  int next = 0;
  bool ended = false;
  for (beast::flat_buffer b; !ended; b.clear()) {
    beast::error_code ec;
    ws.read(b, ec);
    ASSERT_FALSE(ec) << "after " << next << " messages: " << ec.message();
    json m = json::parse(beast::buffers_to_string(b.data()));
    if (m["type"] == "response" && m["id"] == 1) {
      EXPECT_EQ(m["data"].dump(), answer);
      ws.write(asio::buffer(std::string(R"({"type":"invoke","id":2,"cmd":"end","args":{}})")));
      continue;
    }
    if (m["type"] == "response") {
      ended = true;
      continue;
    }
    ASSERT_EQ(m["type"], "channel");
    const std::string text = m["message"];
    ASSERT_EQ(text.substr(0, 6), std::to_string(100000 + next)) << "a message was lost or came out of order";
    EXPECT_EQ(text.size(), 6 + lengths[next % std::size(lengths)]) << "message " << next;
    ++next;
    if (next % 7 == 0) {
      ws.ping({});
      ++pings;
    }
  }
  EXPECT_EQ(next, kRounds * static_cast<int>(std::size(lengths)));
  EXPECT_EQ(pongs, pings);
  std::lock_guard lock(producers_m);
  for (auto& t : producers) t.join();
}

// A client that reads steadily, a little at a time, through a burst of several megabytes: the kernel
// holds megabytes of it, and a write waiting on that completes only once the client has taken much of
// it, which can be longer than the write time-out. The client is not let go for that.
TEST(TransportLimits, AClientReadingSlowlyThroughFullKernelBuffersIsKept) {
  constexpr int kMessages = 16000;
  std::thread producer;
  Handlers h;
  h.on_invoke = [&](InvokeRequest r) {
    producer = std::thread([r = std::move(r)] {
      const std::string body = R"({"event":"delta","data":{"content":")" + std::string(250, 'x') + R"("}})";
      for (int i = 0; i < kMessages; ++i) r.channel(std::to_string(i), body);
      r.respond(true, "null");
    });
  };
  ServerOptions o;
  o.limits.write_timeout = std::chrono::milliseconds(1000);
  auto s = Server::start(o, h);
  ASSERT_TRUE(s) << s.error();
  auto& server = **s;
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  // A receive buffer of a fixed size: its kernel then opens the window again every few kilobytes read
  // (one left to grow opens it only once a sixteenth of it is free), so a steady reader's progress
  // shows at once.
  ws.next_layer().open(tcp::v4());
  ws.next_layer().set_option(asio::socket_base::receive_buffer_size(256 * 1024));
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& r) { r.set(http::field::authorization, "Bearer " + server.token()); }));
  ws.handshake("127.0.0.1:" + std::to_string(server.port()), "/ws");
  // Let the burst fill the kernel's buffers before the client starts taking it.
  ws.write(asio::buffer(std::string(R"({"type":"invoke","id":1,"cmd":"burst","args":{}})")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int received = 0;
  for (beast::flat_buffer b;; b.clear()) {
    beast::error_code ec;
    ws.read(b, ec);
    ASSERT_FALSE(ec) << "a client that reads was dropped after " << received << " messages: " << ec.message();
    if (json::parse(beast::buffers_to_string(b.data()))["type"] == "response") break;
    // About 1 MB a second, so that a third of the kernel's 4 MB send buffer takes longer than the
    // time-out to be taken.
    if (++received % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(received, kMessages);
  producer.join();
}

namespace {

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A child process that, as `uid` (65534 unless given), opens `n` connections to `port` and holds them
// until the returned pipe end is closed. Needs root.
struct OtherUser {
  pid_t pid = -1;
  int hold = -1;
  OtherUser(uint16_t port, int n, uid_t uid = 65534) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(p[1]);
      gid_t nobody = 65534;
      if (::setgroups(1, &nobody) != 0 || ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(1);
      sockaddr_in a = loopback_address(port);
      for (int i = 0; i < n; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      char c;
      while (::read(p[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(p[0]);
    hold = p[1];
  }
  ~OtherUser() {
    ::close(hold);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

// The owner of a loopback connection's client end, asked of the kernel for that one pair: this
// process's connection, another user's, a pair nobody holds, and a client that has closed its end
// (what the kernel keeps of it is not taken for root's).
TEST(PeerLookup, NamesTheUserHoldingTheClientEnd) {
  PeerLookup lookup;
  EXPECT_TRUE(lookup.by_netlink()) << "socket diagnostics are not available";
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server = loopback_address(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof server;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &len);
  auto accept_one = [&](sockaddr_in& client) {
    socklen_t l = sizeof client;
    return ::accept4(listener, reinterpret_cast<sockaddr*>(&client), &l, SOCK_CLOEXEC);
  };

  // This process's own client.
  int mine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(mine, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  sockaddr_in client{};
  int accepted = accept_one(client);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(lookup.uid_of(client, server), ::geteuid());
  using Kind = PeerLookup::Peer::Kind;
  // A pair with another port is held by nobody.
  sockaddr_in other_port = client;
  other_port.sin_port = htons(static_cast<uint16_t>(ntohs(client.sin_port) ^ 1));
  EXPECT_EQ(lookup.find(other_port, server).kind, Kind::Gone);

  // The client closes its end (the kernel may keep it as a time-wait entry it reports as root's),
  // then the server too: no one holds the client's socket any more.
  ::close(mine);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(lookup.find(client, server).kind, Kind::Gone);
  ::close(accepted);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(lookup.find(client, server).kind, Kind::Gone);

  if (::geteuid() == 0) {
    OtherUser nobody(ntohs(server.sin_port), 1);
    int theirs = accept_one(client);
    ASSERT_GE(theirs, 0);
    EXPECT_EQ(lookup.uid_of(client, server), 65534u);
    ::close(theirs);
  }
  ::close(listener);
}

// Another user holding more connections than one peer may is refused beyond its own limit, while
// the owner's requests are still answered.
TEST(TransportLimits, AnotherUsersConnectionsAreCountedApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ServerOptions o;
  o.limits.max_connections_per_peer = 3;
  auto s = Server::start(o, {});
  ASSERT_TRUE(s) << s.error();
  auto& server = **s;
  OtherUser nobody(server.port(), 6);
  test_support::wait_until([&] { return server.connection_count() >= 3; }, std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.connection_count(), 3u) << "the other user's connections beyond its limit were admitted";
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(raw_status(server.port(), "GET / HTTP/1.1\r\n" + host + "\r\n"), "HTTP/1.1 401 Unauthorized");
}

// Other users together fill only their own small share: every place of the owner's stays free.
TEST(TransportLimits, OtherUsersTogetherNeverTakeTheOwnersPlaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ServerOptions o;
  o.limits.max_connections = 6;
  o.limits.max_other_connections = 4;
  o.limits.max_connections_per_peer = 3;
  auto s = Server::start(o, {});
  ASSERT_TRUE(s) << s.error();
  auto& server = **s;
  std::vector<std::unique_ptr<OtherUser>> others;
  for (uid_t uid : {65534u, 65533u, 65532u}) others.push_back(std::make_unique<OtherUser>(server.port(), 3, uid));
  test_support::wait_until([&] { return server.connection_count() >= 4; }, std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.connection_count(), 4u) << "other users took more than their share";
  // The owner holds its own places (three each peer) and is still answered.
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> mine;
  for (int i = 0; i < 2; ++i) {
    mine.push_back(std::make_unique<tcp::socket>(ioc));
    mine.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  }
  test_support::wait_until([&] { return server.connection_count() >= 6; }, std::chrono::milliseconds(5));
  EXPECT_EQ(server.connection_count(), 6u);
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  EXPECT_EQ(raw_status(server.port(), "GET / HTTP/1.1\r\n" + host + "\r\n"), "HTTP/1.1 401 Unauthorized");
  // The last one first: each child holds the pipes of those made before it.
  while (!others.empty()) others.pop_back();
}

// A burst of connections that close at once, faster than they are identified: accepting pauses while
// they wait, then resumes, and a request after the burst is answered.
TEST(TransportLimits, AcceptingResumesAfterABurstOfConnections) {
  auto s = Server::start({}, {});
  ASSERT_TRUE(s) << s.error();
  auto& server = **s;
  sockaddr_in a = loopback_address(server.port());
  for (int i = 0; i < 3000; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(c);
  }
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(c, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(c);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401")) << (got.empty() ? "no answer within 10 s" : got.substr(0, 40));
}
