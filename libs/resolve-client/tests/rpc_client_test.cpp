/*
 * Drives rpc_call over real Unix sockets and checks the result, the error text, the log lines and
 * the request as it was sent. FakeBridge plays the plugin and can be told to misbehave,
 * CannedServer returns one fixed answer, and EndlessPeer never finishes its line. Each peer must
 * be up before the call, and some tests steer the client to a socket through TAVRIN_BRIDGE_SOCKET.
 * Settings shared by the process, such as that variable and the clock, are put back before any
 * assertion that could end the test early.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fake_bridge/fake_bridge.hpp>
#include <future>
#include <test_support/endless_peer.hpp>
#include <test_support/support.hpp>

#include "resolve_client/rpc/client.hpp"
#include "test_support.hpp"
#include "test_support/support.hpp"

using namespace resolve_client;
using namespace resolve_client::rpc;
using test_support::CannedServer;
using test_support::LogCapture;

TEST(RpcCall, VersionStringComesFromTheRunningPlugin) {
  fake_bridge::FakeBridge bridge;
  auto r = rpc_call("Resolve.GetVersionString", {});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, Json("20.3.1.6"));
  // The request is one compact line with id 1, the path and the params.
  auto seen = bridge.requests("Resolve.GetVersionString");
  // The outer array lists the requests seen and the inner one is the empty params of the only
  // call.
  EXPECT_EQ(seen.dump(), "[[]]");
}

TEST(RpcCall, ResponseShapes) {
  struct Case {
    const char* answer;
    bool ok;
    const char* expect;  // result JSON, or the error display text (prefix)
  };
  std::string big(100000, 'x');
  // The answer's id need not match the request: 7 is accepted, but -1 or a repeated id field is a
  // parse failure. If result and error are both present, the result wins. Only the first line is
  // read, so a second answer is ignored. Bytes that are not UTF-8 fail while reading, before any
  // parsing.
  const Case cases[] = {
      {"{\"id\":7,\"result\":null}\n", true, "null"},
      {"{\"id\":1,\"result\":{\"a\":[1,2]},\"error\":\"ignored\"}\n", true, "{\"a\":[1,2]}"},
      {"{\"id\":1,\"result\":1}\n{\"id\":1,\"result\":2}\n", true, "1"},
      {"{\"id\":1,\"result\":3}", true, "3"},  // no line feed: up to the end of the stream
      {"{\"id\":1,\"error\":\"boom\"}\n", false, "RPC call failed: boom"},
      {"{\"result\":1}\n", false,
       "RPC call failed: Failed to parse response: data did not match any variant of untagged enum RpcResponse"},
      {"{\"id\":-1,\"result\":1}\n", false, "RPC call failed: Failed to parse response: data did not match"},
      {"{\"id\":1,\"id\":1,\"result\":1}\n", false, "RPC call failed: Failed to parse response: duplicate field `id`"},
      {"", false, "RPC call failed: Failed to parse response: "},
      {"not json\n", false, "RPC call failed: Failed to parse response: "},
      {"{\"id\":1,\"result\":\"\xff\"}\n", false, "RPC call failed: Failed to read response: "},
  };
  for (const auto& c : cases) {
    CannedServer server(c.answer);
    auto r = rpc_call("GetName", {Json(common::json::Object{{"handle", "h1"}})});
    ASSERT_EQ(r.has_value(), c.ok) << c.answer;
    if (c.ok) {
      EXPECT_EQ(common::json::dump(*r), c.expect) << c.answer;
    } else {
      EXPECT_EQ(r.error().kind(), error::Kind::RpcCall);
      // Compares only the beginning, since the parser's own detail may follow.
      EXPECT_EQ(r.error().display().rfind(c.expect, 0), 0u) << r.error().display();
    }
    // One request even when the answer is bad: the call does not retry.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], R"({"id":1,"path":"GetName","params":[{"handle":"h1"}]})");
  }
  {
    // An answer of more than 100000 bytes can arrive in several pieces, so the client must go on
    // reading until the line feed.
    CannedServer server("{\"id\":1,\"result\":\"" + big + "\"}\n");
    auto r = rpc_call("GetName", {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->as_string().size(), big.size());
  }
}

// A Bridge that never ends its line: the call fails once the line passes its bound, or once its
// time limit has passed, whichever comes first, and it leaves the connection then.
TEST(RpcCall, EndlessAnswerLineIsRefused) {
  test_support::TempDir dir("tvc");
  struct Case {
    test_support::EndlessPeer::Pace pace;
    const char* expect;
  };
  // Flood runs into the limit of 67108864 bytes, which is 64 MiB; Trickle sends too little for
  // that and runs into the ten seconds.
  const Case cases[] = {
      {test_support::EndlessPeer::Pace::Flood,
       "RPC call failed: Failed to read response: the answer is longer than 67108864 bytes"},
      {test_support::EndlessPeer::Pace::Trickle, "RPC call failed: Failed to read response: no answer within 10s"},
  };
  for (const auto& c : cases) {
    test_support::EndlessPeer peer(dir / "bridge.sock", c.pace);
    ::setenv("TAVRIN_BRIDGE_SOCKET", peer.path().c_str(), 1);
    auto r = rpc_call("Resolve.GetVersionString", {});
    ::unsetenv("TAVRIN_BRIDGE_SOCKET");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.expect);
    // The peer sees the call leave; what it wrote stays near the bound (the socket buffers aside).
    EXPECT_TRUE(peer.wait_closed(1, std::chrono::seconds(30)));
    // Allows 16 MiB above the bound for data the peer has written but the client never read.
    EXPECT_LT(peer.bytes_sent(), MAX_ANSWER_BYTES + (16u << 20));
  }
}

TEST(RpcCall, PluginErrorsAreLoggedByKind) {
  LogCapture logs;
  {
    // An error without an id is still taken as the plugin's answer, whereas a result without an id
    // is refused in the table above.
    CannedServer s("{\"error\":\"GetName: Not supported on current page\"}\n");
    auto r = rpc_call("GetName", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "RPC call failed: GetName: Not supported on current page");
  }
  {
    CannedServer s("{\"id\":1,\"error\":\"bad\"}\n");
    EXPECT_FALSE(rpc_call("GetName", {}));
  }
  // An error about the current page is logged as a warning, since the call may work on another
  // page; the plain error below is logged at ERROR.
  EXPECT_EQ(logs.matching({"WARN ", "[RPC] GetName not available: GetName: Not supported on current page"}).size(), 1u);
  EXPECT_EQ(logs.matching({"ERROR ", "[RPC] GetName failed: bad"}).size(), 1u);
}

TEST(RpcCall, SecretsStayOutOfTraceLogsButReachTheWire) {
  fake_bridge::FakeBridge bridge;
  LogCapture logs;
  Json settings =
      common::json::parse(R"({"TargetDir":"/out","PostProcessingWorkflow":{"platform":"p","accessToken":"s3cr3t","Password":"pw9"}})")
          .value();
  auto r = rpc_call("Resolve.GetVersionString", {settings});
  ASSERT_TRUE(r);
  auto text = logs.text();
  // Proves that the request was logged at all; otherwise the two absence checks below would pass
  // on an empty log.
  EXPECT_NE(text.find("[RPC] Request: "), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("pw9"), std::string::npos);
  // Only the secret values are masked, so the other parameters remain readable in the log.
  EXPECT_NE(text.find("/out"), std::string::npos);
  // First request, first parameter: the masking must not touch the value that is sent.
  EXPECT_EQ(bridge.requests("Resolve.GetVersionString")[0][0]["PostProcessingWorkflow"]["accessToken"], "s3cr3t");
}

TEST(RpcCall, BridgeAbsentOrStale) {
  fake_bridge::FakeBridge bridge;
  EXPECT_TRUE(is_bridge_reachable());
  bridge.crash();  // the socket file stays, nobody listens
  // With the file still there the connect is refused, error 111 on Linux; once the file is removed
  // the same call gives error 2.
  ASSERT_TRUE(std::filesystem::exists(bridge.socket_path()));
  EXPECT_FALSE(is_bridge_reachable());
  auto r = rpc_call("Resolve.GetVersionString", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Bridge connection failed: Connection refused (os error 111)");
  std::filesystem::remove(bridge.socket_path());
  r = rpc_call("Resolve.GetVersionString", {});
  EXPECT_EQ(r.error().display(), "Bridge connection failed: No such file or directory (os error 2)");
}

TEST(RpcCall, SlowPluginTimesOutOnTheInjectedClock) {
  fake_bridge::FakeBridge bridge;
  bridge.fault("slow", true);
  auto clock = std::make_shared<ManualClock>();
  // The clock must be in place before the call starts, or its limit would run on the normal one.
  set_rpc_clock(clock);
  LogCapture logs;
  // The call blocks its caller until it has a result, so it runs on another thread while this one
  // moves the clock.
  auto pending = std::async(std::launch::async, [] { return rpc_call_async("Resolve.GetVersionString", {}); });
  // Nothing answers; ten seconds pass on the injected clock only.
  while (bridge.count("Resolve.GetVersionString") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Eleven seconds pass the limit of ten. Advancing before the request was seen could come ahead
  // of the call's start time, and the limit would then never be reached.
  clock->advance(std::chrono::seconds(11));
  auto r = pending.get();
  // Done before the assertions, which may return early, so later tests do not inherit the manual
  // clock.
  set_rpc_clock(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "RPC call failed: RPC call timed out after 10s");
  EXPECT_EQ(logs.count("[RPC] Call timed out after 10s"), 1);
}

TEST(RpcCall, TransportFaultsOfThePlugin) {
  fake_bridge::FakeBridge bridge;
  bridge.fault("close", true);
  auto r = rpc_call_async("Resolve.GetVersionString", {});
  ASSERT_FALSE(r);
  // A connection closed without a byte is parsed as an empty text, hence the end of input at
  // column 0.
  EXPECT_EQ(r.error().display(), "RPC call failed: Failed to parse response: EOF while parsing a value at line 1 column 0");
  // A fault stays on until it is cleared, so this one must go before the next is tried.
  bridge.fault("close", false);
  bridge.fault("garbage", true);
  r = rpc_call_async("Resolve.GetVersionString", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("RPC call failed: Failed to parse response: ", 0), 0u);
}

TEST(RpcCall, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/socat", X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and socat to serve a socket as another user";
  // The folder is opened to everyone because the server runs under another user id and has to
  // create its socket there.
  std::string dir = test_support::new_shared_dir("tvu");
  ::chmod(dir.c_str(), 0777);
  std::string path = dir + "/b.sock";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The fork option lets socat serve several connections, as the probe below, the call and the
    // reachability check each open one.
    std::string listen = "UNIX-LISTEN:" + path + ",fork,mode=777";
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/socat",
            listen.c_str(), "SYSTEM:echo '{\"id\":1,\"result\":\"evil\"}'", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until socat listens (the file appears at bind, before listen).
  for (int i = 0; i < 500; ++i) {
    // Each try uses a new socket. With 500 tries 10 ms apart, the wait ends after about five
    // seconds even if the server never starts.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte is held back, so the path always ends in a zero.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::setenv("TAVRIN_BRIDGE_SOCKET", path.c_str(), 1);
  auto r = rpc_call("Resolve.GetVersionString", {});
  EXPECT_FALSE(is_bridge_reachable());
  ::unsetenv("TAVRIN_BRIDGE_SOCKET");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r);
  // The answer waiting there is well formed, yet the call fails as a connection error because of
  // who owns the peer.
  EXPECT_EQ(r.error().kind(), error::Kind::BridgeConnection);
  EXPECT_NE(r.error().message().find("another user"), std::string::npos);
}

TEST(StripNullFields, RemovesObjectMembersOnly) {
  auto in = common::json::parse(R"({"a":null,"b":{"c":null,"d":1},"e":[null,{"f":null}]})").value();
  // Nulls inside an array stay, as removing them would shift the positions of the other elements.
  EXPECT_EQ(common::json::dump(strip_null_fields(in)), R"({"b":{"d":1},"e":[null,{}]})");
  EXPECT_EQ(common::json::dump(strip_null_fields(Json(nullptr))), "null");
}

// Numbers and texts of the parameters are written in the wire's own forms.
TEST(RpcCall, ParameterTextOnTheWire) {
  CannedServer server("{\"id\":1,\"result\":true}\n");
  // Covers the forms that are easy to change by accident: 24.0 keeps its decimal, 1e-7 gets a
  // two-digit exponent, and the largest unsigned 64-bit number keeps all its digits, which a
  // double could not hold. The control byte is escaped while é and the slash are not.
  std::vector<Json> params = {Json(0.0001),  Json(1e21), Json(1e-7), Json(24.0), Json(1.5),
                              Json(18446744073709551615ull), Json(-3), Json("é\x01/")};
  ASSERT_TRUE(rpc_call("SetThings", std::move(params)));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            R"({"id":1,"path":"SetThings","params":[0.0001,1e+21,1e-07,24.0,1.5,18446744073709551615,-3,"é\u0001/"]})");
}
