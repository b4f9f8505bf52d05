// The OpenAI-compatible client against loopback servers made here: streamed answers split at odd
// places, refusals, a server that hangs, one that closes mid-answer, and the connection test.
#include <gtest/gtest.h>
#include "common/result.hpp"

#include <thread>

#include "test_support/sse_server.hpp"
#include "support/cloud_test_support.hpp"
#include "tavrin/llm/openai_client.hpp"

namespace {

using namespace tavrin_app_lib::llm;
using openai_client::OpenAiClient;
using openai_types::ChatMessage;
using openai_types::ChatRole;
using Kind = error::LlmError::Kind;
using V = std::vector<std::string>;

struct Run {
  V pieces;
  common::Expected<void, error::LlmError> result;
};

Run chat(const OpenAiClient& c, std::optional<float> temperature = {}) {
  Run r;
  r.result = c.chat_stream("m1", {{ChatRole::User, "hi"}}, temperature, std::nullopt, std::nullopt,
                           [&](std::string_view p) { r.pieces.emplace_back(p); });
  return r;
}

OpenAiClient client(const std::string& url, std::optional<std::string> key = {},
                    std::chrono::milliseconds timeout = openai_client::kTotalTimeout) {
  auto c = OpenAiClient::create(url, std::move(key), timeout);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(OpenAiClient, BaseUrlsAreTrimmedAndCheckedForTheirScheme) {
  struct Case {
    std::string in;
    std::optional<std::string> stored;
  };
  for (const auto& c : std::vector<Case>{{"http://h:1/v1/", "http://h:1/v1"},
                                         {"https://h/v1//", "https://h/v1"},
                                         {"http://", "http:"},
                                         {"https://", "https:"},
                                         {"http:///", "http:"},
                                         {"HTTP://h/v1", std::nullopt},
                                         {" http://h/v1", std::nullopt},
                                         {"http:/h", std::nullopt},
                                         {"ftp://x", std::nullopt},
                                         {"https:/", std::nullopt},
                                         {"", std::nullopt},
                                         {"///", std::nullopt}}) {
    auto made = OpenAiClient::create(c.in, std::nullopt);
    if (c.stored) {
      ASSERT_TRUE(made) << c.in;
      EXPECT_EQ(made->base_url(), *c.stored);
    } else {
      ASSERT_FALSE(made) << c.in;
      EXPECT_EQ(made.error().kind, Kind::InvalidEndpoint);
      std::string trimmed = c.in;
      while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
      EXPECT_EQ(made.error().display(), "invalid endpoint: endpoint 必须以 http:// 或 https:// 开头: " + trimmed);
    }
  }
}

TEST(OpenAiClient, StreamsACrlfScriptWithACharacterSplitOverTwoChunks) {
  llm_test::SseServer server;
  const std::string zh = "\xE4\xB8\xAD";  // 中
  server.chat({200,
               {": comment\r\n", "event: message\r\n" + llm_test::piece("Hel", "\r\n") + "\r\n",
                "data:{\"choices\":[{\"delta\":{\"content\":\"" + zh.substr(0, 1), zh.substr(1) + "\"}}]}\r\n",
                "data: {\"error\":{\"message\":\"ignored\"}}\r\n" + llm_test::piece("lo", "\r\n"),
                "data:  [DONE] \r\n"}});
  auto r = chat(client(server.base("/v1/"), "sk-1"), 0.0f);
  ASSERT_TRUE(r.result) << r.result.error().display();
  EXPECT_EQ(r.pieces, (V{"Hel", zh, "lo"}));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].body, R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"temperature":0.0,"stream":true})");
  EXPECT_EQ(seen[0].head.header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(seen[0].head.header("Content-Type"), "application/json");
}

TEST(OpenAiClient, AuthorizationOnlyWithANonEmptyKey) {
  llm_test::SseServer server;
  server.chat({200, {"data: [DONE]\n"}});
  for (std::optional<std::string> key : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    ASSERT_TRUE(chat(client(server.base(), key)).result);
  }
  ASSERT_TRUE(chat(client(server.base(), std::string("  k"))).result);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].head.count("Authorization"), 0u);
  EXPECT_EQ(seen[1].head.count("Authorization"), 0u);
  EXPECT_EQ(seen[2].head.header("Authorization"), "Bearer   k");  // not trimmed
}

TEST(OpenAiClient, AnswerEndsAtDoneWithoutReadingTheRest) {
  // After "[DONE]" the server stalls; the client must not wait for the body's end.
  llm_test::SseServer server;
  server.chat({200, {llm_test::piece("a") + "data: [DONE]\n", llm_test::piece("never")}, /*stall_at=*/1});
  auto r = chat(client(server.base()));
  ASSERT_TRUE(r.result) << r.result.error().display();
  EXPECT_EQ(r.pieces, V{"a"});
}

// A body that closes before the answer's end ("[DONE]" or a finish reason) is an answer cut short: the
// pieces before stay handed on, and the failure says so. A finish reason without "[DONE]" is an end;
// one of "length", or an error from the server, is told as such.
TEST(OpenAiClient, ABodyThatClosesBeforeTheAnswersEndIsCutShort) {
  const std::string cut = "HTTP error: the answer was cut short: the stream closed before its end mark ([DONE]) or a finish reason";
  const std::string length =
      "the answer was cut at its length limit (finish_reason \"length\"): raise max_tokens or shorten the conversation";
  const std::string too_long =
      "the answer is incomplete: an event of it was longer than 16 MiB and could not be read, so the text it carried is missing";
  struct Case {
    const char* what;
    std::vector<std::string> body;
    std::string failure;  // empty: a normal end
  };
  const Case cases[] = {
      {"closed in the middle of a line", {llm_test::piece("a"), "data: {\"choices\":[{\"delta\":{\"content\":\"half"}, cut},
      {"closed after whole lines", {llm_test::piece("a")}, cut},
      {"a finish reason, no [DONE]", {llm_test::piece("a"), "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n"}, ""},
      // An answer cut at its length limit is not a whole answer, however it is written.
      {"cut at the length limit", {llm_test::piece("a"), "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\ndata: [DONE]\n"}, length},
      {"cut at the length limit, read by the record reader",
       {llm_test::piece("a"), "data: {\"x\":1e5,\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n"}, length},
      // An event too long to be read is a gap in the answer, whatever follows it: the rest is not read.
      {"an event longer than the limit",
       {llm_test::piece("a"), "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(17u << 20, 'x') + "\"}}]}\n\n" +
                                  llm_test::piece("b") + "data: [DONE]\n"},
       too_long},
      // The server's own words when it ends the answer with an error.
      {"an error member", {llm_test::piece("a"), "data: {\"error\":{\"message\":\"Rate limit reached\",\"type\":\"requests\"}}\n\n"},
       "HTTP error: the server ended the answer with an error: Rate limit reached"},
      {"an error event", {llm_test::piece("a"), "event: error\ndata: {\"message\":\"overloaded\"}\n\n"},
       "HTTP error: the server ended the answer with an error: overloaded"},
      {"an error event of plain text", {llm_test::piece("a"), "event: error\ndata: upstream gone\n\n"},
       "HTTP error: the server ended the answer with an error: upstream gone"},
      // A server's message is kept to its first 2048 bytes.
      {"an error of a megabyte", {llm_test::piece("a"), "event: error\ndata: " + std::string(1 << 20, 'x') + "\n\n"},
       "HTTP error: the server ended the answer with an error: " + std::string(2048, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    llm_test::SseServer server;
    server.chat({200, c.body});
    auto r = chat(client(server.base()));
    EXPECT_EQ(r.pieces, V{"a"});
    if (c.failure.empty()) {
      EXPECT_TRUE(r.result) << r.result.error().display();
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().display(), c.failure);
      // A whole answer that is not whole is no failure of the network.
      EXPECT_EQ(r.result.error().kind == Kind::Incomplete, c.failure == length || c.failure == too_long);
    }
  }
}

TEST(OpenAiClient, RefusalsCarryTheirStatusAndWholeBody) {
  llm_test::SseServer server;
  const std::string body401 = R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})";
  const std::string body500 = std::string(5000, 'e') + "\xFF";
  for (auto [status, body] : {std::pair{401, body401}, std::pair{500, body500}}) {
    server.chat({status, {body.substr(0, 7), body.substr(7)}});
    auto r = chat(client(server.base()));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind, Kind::Upstream);
    EXPECT_EQ(r.result.error().status, status);
    if (status == 401) EXPECT_EQ(r.result.error().display(), "upstream error 401: " + body401);
    else EXPECT_EQ(r.result.error().text, std::string(5000, 'e') + "\xEF\xBF\xBD");
    EXPECT_TRUE(r.pieces.empty());
  }
}

TEST(OpenAiClient, AServerThatClosesMidAnswerFailsAfterThePiecesItSent) {
  llm_test::SseServer server;
  server.chat({200, {llm_test::piece("one"), llm_test::piece("two"), llm_test::piece("three")}, -2, /*close_after=*/2});
  auto r = chat(client(server.base()));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind, Kind::Http);
  EXPECT_TRUE(r.result.error().display().starts_with("HTTP error: ")) << r.result.error().display();
  EXPECT_EQ(r.pieces, (V{"one", "two"}));
}

TEST(OpenAiClient, AServerThatHangsEndsAtTheTotalTimeLimit) {
  for (int stall_at : {-1, 1}) {  // before the head; in the middle of the answer
    llm_test::SseServer server;
    server.chat({200, {llm_test::piece("early"), llm_test::piece("late")}, stall_at});
    auto r = chat(client(server.base(), std::nullopt, std::chrono::milliseconds(200)));
    ASSERT_FALSE(r.result) << stall_at;
    EXPECT_EQ(r.result.error().kind, Kind::Http);
    EXPECT_NE(r.result.error().text.find("timed out"), std::string::npos) << r.result.error().text;
    EXPECT_EQ(r.pieces, stall_at == 1 ? V{"early"} : V{});
  }
}

TEST(OpenAiClient, NothingListening) {
  auto r = chat(client("http://127.0.0.1:" + std::to_string(cloud_test::unused_port()) + "/v1"));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind, Kind::Http);
}

TEST(HealthCheck, RefusedProbeShowsTheFirst200BytesOfItsBody) {
  llm_test::SseServer server;
  server.models(401, std::string(300, 'x'));
  auto h = client(server.base("/v1/")).health_check(std::chrono::milliseconds(10'000));
  EXPECT_FALSE(h.reachable);
  EXPECT_TRUE(h.latency_ms.has_value());
  EXPECT_EQ(h.error, "HTTP 401: " + std::string(200, 'x') + "...");
  EXPECT_TRUE(h.models.empty());
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].path, "/v1/models");
  EXPECT_EQ(server.seen()[0].head.count("Authorization"), 0u);
}

TEST(HealthCheck, ModelsInTheServersOrderAndUnreadableListsAsNone) {
  llm_test::SseServer server;
  auto ids = [](const openai_client::HealthCheck& h) {
    V out;
    for (const auto& m : h.models) out.push_back(m.id);
    return out;
  };
  server.models(200, R"({"data":[{"id":"a"},{"id":"b"}]})");
  auto h = client(server.base(), "k").health_check(std::chrono::milliseconds(10'000));
  EXPECT_TRUE(h.reachable);
  EXPECT_FALSE(h.error.has_value());
  EXPECT_EQ(ids(h), (V{"a", "b"}));
  EXPECT_EQ(server.seen()[0].head.header("Authorization"), "Bearer k");
  server.models(200, "<html>not json</html>");
  h = client(server.base()).health_check(std::chrono::milliseconds(10'000));
  EXPECT_TRUE(h.reachable);
  EXPECT_FALSE(h.error.has_value());
  EXPECT_TRUE(h.models.empty());
}

TEST(HealthCheck, NoAnswerGivesNoLatency) {
  auto closed = client("http://127.0.0.1:" + std::to_string(cloud_test::unused_port())).health_check(std::chrono::milliseconds(10'000));
  EXPECT_FALSE(closed.reachable);
  EXPECT_FALSE(closed.latency_ms.has_value());
  ASSERT_TRUE(closed.error.has_value());
  EXPECT_FALSE(closed.error->empty());

  llm_test::SseServer server;
  server.models(200, "{}", /*stall=*/true);
  // A time limit of 0 is the shortest one, never "no limit".
  auto hung = client(server.base()).health_check(std::chrono::milliseconds(0));
  EXPECT_FALSE(hung.reachable);
  EXPECT_FALSE(hung.latency_ms.has_value());
  // curl says "Operation timed out after …", or "Connection timeout after …" when the limit passes
  // while it is still connecting (seen on a loaded machine).
  const std::string why = hung.error.value_or("");
  EXPECT_TRUE(why.find("timed out") != std::string::npos || why.find("timeout") != std::string::npos) << why;
}

}  // namespace
