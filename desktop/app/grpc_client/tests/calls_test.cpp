// Call frames against the fake cloud on loopback, plain and over TLS.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <filesystem>

#include "fake_cloud/fake_cloud.hpp"
#include "tavrin/grpc_client/channel.hpp"
#include "tavrin/grpc_client/chat_stream.hpp"
#include "tavrin/grpc_client/clients.hpp"

namespace {

namespace v1 = ::desktop::interface::v1;
using namespace tavrin_app_lib::grpc_client;
using fake_cloud::FakeCloud;
using fake_cloud::Reply;

class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = FakeCloud::start();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = std::move(*cloud);
    auto ch = make_channel({cloud_->url()});
    ASSERT_TRUE(ch) << ch.error();
    channel_ = *ch;
  }
  void script(std::string_view method, std::vector<Reply> replies) {
    auto ok = cloud_->script(method, std::move(replies));
    ASSERT_TRUE(ok) << ok.error();
  }
  std::vector<ChatEvent> chat() {
    auto stream = DesktopLlmServiceClient(channel_).chat_stream({});
    std::vector<ChatEvent> events;
    if (!stream) {
      events.push_back({ChatEvent::Kind::Failure, chat_call_failure_text(stream.error())});
      return events;
    }
    read_chat_answer(std::move(*stream), [&](ChatEvent e) { events.push_back(std::move(e)); });
    return events;
  }

  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<grpc::Channel> channel_;
};

std::string lookup(const Metadata& md, std::string_view key) {
  for (const auto& [k, v] : md) {
    if (k == key) return v;
  }
  return "<absent>";
}

TEST_F(CallsTest, UnaryReturnsTheScriptedReplyWithHeadersAndTrailers) {
  Reply r = Reply::message(R"({"authUrl": "https://login.example/a", "state": "s1"})");
  r.headers = {{"x-request-id", "42"}};
  r.trailers = {{"x-served-by", "fake"}};
  script("DesktopAuthService/GetOAuthUrl", {r});
  v1::GetOAuthUrlRequest req;
  req.set_provider(1);
  auto res = DesktopAuthServiceClient(channel_).get_o_auth_url(req, {{{"x-client-info", "tavrin/0.7.2"}}});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->message.auth_url(), "https://login.example/a");
  EXPECT_EQ(res->message.state(), "s1");
  EXPECT_EQ(lookup(res->metadata, "x-request-id"), "42");
  EXPECT_EQ(lookup(res->metadata, "x-served-by"), "fake");
  auto calls = cloud_->calls("DesktopAuthService/GetOAuthUrl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request_bytes, std::string("\x08\x01", 2));
  EXPECT_EQ(calls[0].header("x-client-info"), "tavrin/0.7.2");
}

TEST_F(CallsTest, UnaryFailures) {
  struct Case {
    const char* name;
    Reply reply;
    StatusCode code;
    std::string message;  // prefix
  };
  const std::vector<Case> cases = {
      {"server status", Reply::status(16, "token expired"), StatusCode::Unauthenticated, "token expired"},
      {"no message", Reply{}, StatusCode::Internal, "Missing response message."},
      {"over the limit", Reply::raw(fake_cloud::padding_message(4'194'305)), StatusCode::OutOfRange,
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
      {"invalid UTF-8", Reply::raw(fake_cloud::malformed::invalid_utf8_string(1)), StatusCode::Internal,
       "failed to decode Protobuf message: GetOAuthRedirectUriResponse.redirect_uri: invalid string value"},
      {"field 0", Reply::raw(fake_cloud::malformed::field_number_zero()), StatusCode::Internal,
       "failed to decode Protobuf message: GetOAuthRedirectUriResponse: invalid tag value: 0"},
      {"truncated varint", Reply::raw(fake_cloud::malformed::truncated_varint(2)), StatusCode::Internal,
       "failed to decode Protobuf message: GetOAuthRedirectUriResponse: buffer underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script("DesktopAuthService/GetOAuthRedirectUri", {c.reply});
    auto res = DesktopAuthServiceClient(channel_).get_o_auth_redirect_uri({});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, c.code);
    EXPECT_TRUE(res.error().message.starts_with(c.message)) << res.error().message;
  }
}

TEST_F(CallsTest, MessageOfExactlyTheLimitDecodes) {
  script("DesktopWalletService/GetWalletInfo", {Reply::raw(fake_cloud::padding_message(4'194'304))});
  auto res = DesktopWalletServiceClient(channel_).get_wallet_info({});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->message.balance(), 0);
}

TEST_F(CallsTest, UnaryBodyWithTwoMessagesReturnsTheFirst) {
  script("DesktopWalletService/GetWalletInfo", {Reply::stream({R"({"balance": "1"})", R"({"balance": "2"})"})});
  auto res = DesktopWalletServiceClient(channel_).get_wallet_info({});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->message.balance(), 1);

  // The second message is decoded too, and an undecodable one fails the call.
  Reply bad = Reply::stream({R"({"balance": "1"})"});
  bad.items.push_back({fake_cloud::malformed::wire_type(1, 2) + std::string(1, '\0'), {}});
  script("DesktopWalletService/GetWalletInfo", {bad});
  auto failed = DesktopWalletServiceClient(channel_).get_wallet_info({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, StatusCode::Internal);
  EXPECT_EQ(failed.error().message,
            "failed to decode Protobuf message: DesktopWalletInfoResponse.balance: invalid wire type: 2 (expected 0)");
}

TEST_F(CallsTest, TaskStatusFollowsItsSequenceAndTheLastReplyRepeats) {
  script("DesktopTtsService/GetTtsTaskStatus",
         {Reply::message(R"({"taskId": "t", "status": 1})"), Reply::message(R"({"taskId": "t", "status": 2})"),
          Reply::message(R"({"taskId": "t", "status": 3})")});
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    auto res = DesktopTtsServiceClient(channel_).get_tts_task_status({});
    ASSERT_TRUE(res);
    seen.push_back(res->message.status());
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 3}));
}

TEST_F(CallsTest, ChatAnswerPiecesAndEnd) {
  using K = ChatEvent::Kind;
  struct Case {
    const char* name;
    Reply reply;
    std::vector<ChatEvent> expected;
  };
  const std::vector<Case> cases = {
      {"piece, empty, piece, done",
       Reply::stream({R"({"delta": "Hel"})", R"({"delta": ""})", R"({"delta": "lo"})", R"({"done": false})",
                      R"({"delta": "never read"})"}),
       {{K::Piece, "Hel"}, {K::Piece, "lo"}, {K::End, ""}}},
      {"ends OK without done", Reply::stream({R"({"delta": "a"})", R"({})", R"({"delta": "b"})"}),
       {{K::Piece, "a"}, {K::Piece, "b"}, {K::End, ""}}},
      {"broken mid-way", Reply::stream({R"({"delta": "a"})"}, 14, "connection reset"),
       {{K::Piece, "a"}, {K::Failure, "gRPC stream 错误: connection reset"}}},
      {"undecodable item", [] {
         Reply r = Reply::stream({R"({"delta": "a"})"});
         r.items.push_back({fake_cloud::malformed::invalid_utf8_string(1), {}});
         return r;
       }(),
       {{K::Piece, "a"},
        {K::Failure,
         "gRPC stream 错误: failed to decode Protobuf message: ChatStreamResponse.delta: invalid string value: data is "
         "not UTF-8 encoded"}}},
      {"refused before the first item", Reply::status(12, "not deployed"), {{K::Failure, "云端 LLM 服务暂未实现"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script("DesktopLlmService/ChatStream", {c.reply});
    EXPECT_EQ(chat(), c.expected);
  }
}

TEST_F(CallsTest, DroppedStreamIsCancelledOnTheServer) {
  Reply r = Reply::stream({R"({"taskId": "t", "status": 2})"});
  r.delay = std::chrono::seconds(30);  // the server would hold the stream open
  script("TaskStreamService/WatchTasks", {r});
  {
    v1::WatchTasksRequest req;
    req.set_task_type(1);
    req.add_task_ids("t");
    auto stream = TaskStreamServiceClient(channel_).watch_tasks(req);
    ASSERT_TRUE(stream);
    auto first = stream->next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->status(), 2);
  }  // dropping returns at once rather than after the server's delay
  auto calls = cloud_->calls("TaskStreamService/WatchTasks");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request_json, R"({"task_type":1,"task_ids":["t"]})");
}

TEST_F(CallsTest, ChannelThatIsNotReady) {
  auto res = DesktopAuthServiceClient(nullptr).get_me({});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, StatusCode::Unknown);
  EXPECT_TRUE(res.error().message.starts_with("Service was not ready: ")) << res.error().message;
}

TEST_F(CallsTest, ScenarioFromJson) {
  auto ok = cloud_->load_json(R"({
    "DesktopAsrService/GetAsrQuota": [{"message": {"remainingSeconds": "7"}, "headers": {"x-a": "1"}}],
    "desktop.interface.v1.DesktopAsrService/ListAsrModels": [{"status": {"code": 14, "message": "down"}}],
    "DesktopLlmService/ChatStream": [{"items": [{"delta": "x"}, {"rawHex": "0a 02 ff fe"}]}]
  })");
  ASSERT_TRUE(ok) << ok.error();
  auto quota = DesktopAsrServiceClient(channel_).get_asr_quota({});
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->message.remaining_seconds(), 7);
  EXPECT_EQ(lookup(quota->metadata, "x-a"), "1");
  EXPECT_EQ(chat(), (std::vector<ChatEvent>{
                        {ChatEvent::Kind::Piece, "x"},
                        {ChatEvent::Kind::Failure,
                         "gRPC stream 错误: failed to decode Protobuf message: ChatStreamResponse.delta: invalid "
                         "string value: data is not UTF-8 encoded"}}));
  auto models = DesktopAsrServiceClient(channel_).list_asr_models({});
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error(), (Status{StatusCode::Unavailable, "down", ""}));
  EXPECT_FALSE(cloud_->load_json(R"({"NoSuchService/Method": []})"));
  EXPECT_FALSE(cloud_->load_json(R"({"DesktopAsrService/GetAsrQuota": [{"message": {"noSuchField": 1}}]})"));
}

TEST(CallsTls, ClientTrustsTheTestAuthorityAndTheFakeSeesTheMetadata) {
  auto dir = std::filesystem::temp_directory_path() / ("tavrin-pki-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pki = fake_cloud::make_test_pki(dir.string());
  ASSERT_TRUE(pki) << pki.error();
  auto cloud = FakeCloud::start(pki->server);
  ASSERT_TRUE(cloud) << cloud.error();
  ASSERT_TRUE((*cloud)->script("DesktopWalletService/GetWalletInfo",
                               {Reply::message(R"({"balance": "1200", "frozenBalance": "200", "available": "1000"})")}));

  ::setenv("GRPC_SERVER_URL", (*cloud)->url().c_str(), 1);
  ::setenv("TAVRIN_CLOUD_CA_FILE", pki->ca_file.c_str(), 1);
  auto endpoint = endpoint_from_env();
  ::unsetenv("GRPC_SERVER_URL");
  ::unsetenv("TAVRIN_CLOUD_CA_FILE");
  ASSERT_TRUE(endpoint) << endpoint.error();
  auto channel = make_channel(*endpoint);
  ASSERT_TRUE(channel) << channel.error();

  CallOptions opts{{{"authorization", "Bearer abc"}, {"x-client-info", "tavrin-desktop/0.7.2 (linux)"}}, {}};
  auto res = DesktopWalletServiceClient(*channel).get_wallet_info({}, opts);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->message.available(), 1000);
  auto calls = (*cloud)->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/desktop.interface.v1.DesktopWalletService/GetWalletInfo");
  EXPECT_EQ(calls[0].header("authorization"), "Bearer abc");
  EXPECT_EQ(calls[0].header("x-client-info"), "tavrin-desktop/0.7.2 (linux)");

  // Without the test authority the server is not trusted.
  auto untrusting = make_channel({(*cloud)->url()});
  ASSERT_TRUE(untrusting);
  auto refused = DesktopWalletServiceClient(*untrusting).get_wallet_info({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::Unavailable);
  EXPECT_EQ((*cloud)->calls().size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(Endpoint, UrlParsing) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* target;
  };
  const Case cases[] = {
      {"https://api.example.com", true, true, "api.example.com:443"},
      {"https://api.example.com/", true, true, "api.example.com:443"},
      {"http://127.0.0.1:50051", true, false, "127.0.0.1:50051"},
      {"http://[::1]:8080", true, false, "[::1]:8080"},
      {"ftp://x", false, false, ""},
      {"https:/", false, false, ""},
      {"http://host:99999", false, false, ""},
      {"http://host/path", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = parse_endpoint_url(c.url);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->tls, c.tls);
    EXPECT_EQ(p->target(), c.target);
  }
}

}  // namespace
