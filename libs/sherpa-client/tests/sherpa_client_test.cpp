#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>

#include "fake_sherpa/server.hpp"
#include "sherpa_client/health.hpp"
#include "sherpa_client/offline_ws.hpp"
#include "sherpa_client/protocol.hpp"
#include "sherpa_client/ws.hpp"
#include "test_support/support.hpp"

using namespace sherpa_client;
using fake_sherpa::Answer;

namespace {

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 1000) / 1000.0f - 0.5f;
  return v;
}

offline_ws::TranscribeConfig config(std::uint64_t timeout_ms = 5000) {
  offline_ws::TranscribeConfig c;
  c.timeout_ms = timeout_ms;
  c.connect_timeout_ms = 5000;
  return c;
}

// A test certificate authority and a server certificate for "localhost" (and one for another name).
struct Certificates {
  test_support::TempDir dir{"sherpa-tls"};
  Certificates() {
    const std::string d = test_support::shell_quote(dir.path().string());
    const std::string script =
        "cd " + d + " && set -e && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA 2>/dev/null && "
        "for n in localhost elsewhere.invalid; do "
        "openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n 2>/dev/null && "
        "printf 'subjectAltName=DNS:%s\\n' $n > $n.ext && "
        "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 -extfile $n.ext 2>/dev/null; "
        "done && echo ok";
    auto r = test_support::run_shell(script);
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
  }
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }
};

}  // namespace

TEST(SherpaProtocol, FramesCutTheHeaderAndSamplesIntoMessagesOf10240Bytes) {
  struct Case {
    std::size_t samples;
    std::vector<std::size_t> sizes;
  };
  for (const Case& c : {Case{2558, {10240}}, Case{2559, {10240, 4}}, Case{16000, {10240, 10240, 10240, 10240, 10240, 10240, 2568}},
                        Case{1, {12}}}) {
    auto frames = protocol::build_frames(16000, ramp(c.samples));
    std::vector<std::size_t> sizes;
    for (const auto& f : frames) sizes.push_back(f.size());
    EXPECT_EQ(sizes, c.sizes) << c.samples;
  }
  auto frames = protocol::build_frames(16000, ramp(16000));
  const std::vector<std::uint8_t> head(frames[0].begin(), frames[0].begin() + 8);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0x80, 0x3E, 0x00, 0x00, 0x00, 0xFA, 0x00, 0x00}));
  // Samples go out unchanged, little-endian (-0.5 is BF000000).
  EXPECT_EQ(std::vector<std::uint8_t>(frames[0].begin() + 8, frames[0].begin() + 12), (std::vector<std::uint8_t>{0, 0, 0, 0xBF}));
}

TEST(SherpaProtocol, AnswersReadWithDefaultsAndRefuseRepeatedKeys) {
  auto empty = protocol::parse_result("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, protocol::RecognitionResult{});
  auto dup = protocol::parse_result(R"({"text":"a","text":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `text`"), std::string::npos);
  auto whole = protocol::parse_result(R"({"text":"hi","timestamps":[0,1.5],"tokens":["h","i"],"other":1})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->timestamps, (std::vector<float>{0.0f, 1.5f}));
  auto arr = protocol::parse_result(R"(["en","","","hi"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->text, "hi");
  EXPECT_FALSE(protocol::parse_result(R"({"text":"a"} x)"));
  EXPECT_FALSE(protocol::parse_result(R"([1,2,3,4,5,6,7,8,9])"));
}

TEST(SherpaClient, SendsThePieceAndReadsTheAnswerThenCloses) {
  fake_sherpa::Server server({});
  const auto samples = ramp(40000);
  auto r = offline_ws::transcribe(server.url() + "/asr?x=1", samples, 16000, config());
  ASSERT_TRUE(r) << r.error().display();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].sample_rate, 16000u);
  EXPECT_EQ(reqs[0].declared_bytes, 160000u);
  EXPECT_EQ(reqs[0].samples, samples);
  EXPECT_EQ(reqs[0].target, "/asr?x=1");
  EXPECT_EQ(reqs[0].message_sizes.size(), 16u);
  EXPECT_EQ(r->text, std::string("今天我们讨论语音。"));
  EXPECT_EQ(r->tokens.front(), "<|zh|>");
}

TEST(SherpaClient, AnswersOtherThanOneTextMessageAreErrors) {
  struct Case {
    fake_sherpa::Scenario scenario;
    SherpaError::Kind kind;
    std::string text;
  };
  fake_sherpa::Scenario ping;
  ping.ping_first = true;
  ping.answer = Answer::Fixed;
  ping.fixed = R"({"text":"pong seen"})";
  fake_sherpa::Scenario binary{.answer = Answer::Binary};
  fake_sherpa::Scenario close{.answer = Answer::CloseBeforeAnswer};
  fake_sherpa::Scenario dup{.answer = Answer::Fixed, .fixed = R"({"text":"a","text":"b"})"};
  fake_sherpa::Scenario huge{.answer = Answer::Fixed, .fixed = std::string(offline_ws::kMaxAnswerBytes + 1, ' ')};
  for (const auto& c : {Case{binary, SherpaError::Kind::Protocol, "expected text response, got binary"},
                        Case{close, SherpaError::Kind::Protocol, "connection closed before response"},
                        Case{dup, SherpaError::Kind::Json, "duplicate field `text`"},
                        Case{huge, SherpaError::Kind::Connection, ""}}) {
    fake_sherpa::Server server(c.scenario);
    auto r = offline_ws::transcribe(server.url(), ramp(100), 16000, config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_NE(r.error().text.find(c.text), std::string::npos) << r.error().text;
  }
  fake_sherpa::Server server(ping);
  auto r = offline_ws::transcribe(server.url(), ramp(100), 16000, config());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text, "pong seen");
}

TEST(SherpaClient, TimeOutsCarryTheLimitThatExpired) {
  fake_sherpa::Server stall({.answer = Answer::Stall});
  auto r = offline_ws::transcribe(stall.url(), ramp(100), 16000, config(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SherpaError::Kind::Timeout);
  EXPECT_EQ(r.error().timeout_ms, 300u);
  // A server that stops reading: the sends are bounded too, and nothing holds the caller.
  fake_sherpa::Server deaf({.answer = Answer::StopReading});
  auto big = offline_ws::transcribe(deaf.url(), std::vector<float>(8u << 20, 0.25f), 16000, config(300));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, SherpaError::Kind::Timeout);
  EXPECT_EQ(big.error().timeout_ms, 300u);
  // A peer that takes the TCP connection and never answers the opening handshake.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto c = config();
  c.connect_timeout_ms = 200;
  auto h = offline_ws::transcribe(url, ramp(10), 16000, c);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, SherpaError::Kind::Timeout);
  EXPECT_EQ(h.error().timeout_ms, 200u);
  auto probe = health::probe_endpoint(url, 200);
  EXPECT_FALSE(probe.reachable);
  EXPECT_EQ(probe.error, "连接超时 (200ms)");
}

TEST(SherpaClient, RefusedInputSendsNothingAndCancelStopsBeforeTheFirstMessage) {
  fake_sherpa::Server server({});
  auto empty = offline_ws::transcribe(server.url(), {}, 0, config());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "samples is empty");
  auto rate = offline_ws::transcribe(server.url(), ramp(3), 0, config());
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().text, "sample_rate must be > 0");
  EXPECT_EQ(server.handshakes(), 0u);
  auto c = config();
  c.cancel = std::make_shared<std::atomic<bool>>(true);
  auto cancelled = offline_ws::transcribe(server.url(), ramp(30000), 16000, c);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, SherpaError::Kind::Cancelled);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(SherpaHealth, ProbeReportsReachabilityAndTheReasonInChinese) {
  fake_sherpa::Server server({});
  auto ok = health::probe_endpoint(server.url(), 3000);
  EXPECT_TRUE(ok.reachable);
  EXPECT_FALSE(ok.error);
  fake_sherpa::Server reject({.answer = Answer::RejectHandshake});
  EXPECT_EQ(health::probe_endpoint(reject.url(), 3000).error, "服务端拒绝握手");
  auto refused = health::probe_endpoint("ws://127.0.0.1:1", 3000);
  EXPECT_FALSE(refused.reachable);
  EXPECT_EQ(refused.latency_ms, 0u);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->starts_with("网络错误: ")) << *refused.error;
  for (const char* bad : {"http://127.0.0.1:1", "ws://", "ws://host:99999", "localhost:6006"}) {
    auto r = health::probe_endpoint(bad, 1000);
    ASSERT_TRUE(r.error) << bad;
    EXPECT_TRUE(r.error->starts_with("URL 非法: ")) << bad << " " << *r.error;
  }
  EXPECT_EQ(ws::mask_userinfo("wss://user:secret@host:1/p"), "wss://***@host:1/p");
  EXPECT_EQ(ws::mask_userinfo("ws://host/p@x"), "ws://host/p@x");
}

TEST(SherpaHealth, WssVerifiesTheChainAndTheHostName) {
  Certificates certs;
  fake_sherpa::Server good({.cert_file = certs.path("localhost.pem"), .key_file = certs.path("localhost.key")});
  fake_sherpa::Server wrong({.cert_file = certs.path("elsewhere.invalid.pem"), .key_file = certs.path("elsewhere.invalid.key")});
  // Not trusted yet: the system's authorities do not know the test CA.
  auto untrusted = health::probe_endpoint(good.url(), 3000);
  ASSERT_TRUE(untrusted.error);
  EXPECT_TRUE(untrusted.error->starts_with("连接失败: ")) << *untrusted.error;
  ::setenv("SSL_CERT_FILE", certs.path("ca.pem").c_str(), 1);
  EXPECT_TRUE(health::probe_endpoint(good.url(), 3000).reachable);
  auto r = offline_ws::transcribe(good.url(), ramp(5000), 16000, config());
  EXPECT_TRUE(r) << r.error().display();
  auto mismatch = health::probe_endpoint(wrong.url(), 3000);
  ASSERT_TRUE(mismatch.error);
  EXPECT_TRUE(mismatch.error->starts_with("连接失败: ")) << *mismatch.error;
  ::unsetenv("SSL_CERT_FILE");
}
