// The cloud's language-model service against the fake cloud: the picker's cloud entry and the
// streamed cloud chat, signed in and out.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/json.hpp"
#include "support/cloud_test_support.hpp"
#include "tavrin/llm/commands.hpp"
#include "tavrin/shell/commands.hpp"
#include "test_support/app_harness.hpp"

namespace {

using namespace tavrin_app_lib;
using common::json::Value;

using test_support::Answer;

struct LlmCloud : ::testing::Test {
  cloud_test::CloudFixture f;
  shell::CommandTable table;
  std::vector<std::string> records;

  LlmCloud() {
    llm::commands::register_llm_commands(table);
    f.app->manage(std::make_shared<llm::state::LlmState>(std::vector<llm::types::LlmCustomEndpoint>{
        {"u1", "Mine", "http://127.0.0.1:1/v1", "k1", {"llama3", "qwen2"}}, {"u2", "Other", "http://h", std::nullopt, {}}}));
  }

  Answer call(std::string name, std::string_view args) {
    return test_support::call_command(*f.app, table, std::move(name), args,
                                      [this](const std::string& msg) { records.push_back(msg); });
  }
  Answer chat(std::string_view options = "null") {
    return call("llm_chat_stream", std::string(R"({"endpointId":"cloud:default","model":"qwen-plus",)") +
                                       R"("messages":[{"role":"system","content":"s"},{"role":"assistant","content":"a"}],)" +
                                       R"("options":)" + std::string(options) + R"(,"onEvent":0})");
  }
};

const std::string kCustomEntries =
    R"({"id":"u1","name":"Mine","kind":"custom","models":[{"id":"llama3","displayName":null},)"
    R"({"id":"qwen2","displayName":null}],"defaultModel":null},)"
    R"({"id":"u2","name":"Other","kind":"custom","models":[],"defaultModel":null})";

TEST_F(LlmCloud, SignedOutListsOnlyTheUsersEndpointsAndCannotChat) {
  f.load_scenario("chat-answer.json");
  auto listed = call("llm_list_endpoints", "{}");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.json, "[" + kCustomEntries + "]");
  auto a = chat();
  EXPECT_EQ(a.value.string_or("kind"), "other");
  EXPECT_TRUE(a.value.string_or("message").starts_with("create gRPC client failed: ")) << a.json;
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(f.cloud->calls("DesktopLlmService/ChatStream").empty());
}

TEST_F(LlmCloud, TheCloudEntryComesFirstWhenTheCloudOffersModels) {
  f.sign_in();
  f.load_scenario("chat-answer.json");
  auto listed = call("llm_list_endpoints", "{}");
  EXPECT_EQ(listed.json, R"([{"id":"cloud:default","name":"Tavrin Cloud","kind":"cloud",)"
                         R"("models":[{"id":"qwen-plus","displayName":"Qwen Plus"}],"defaultModel":"qwen-plus"},)" +
                             kCustomEntries + "]");
  // An empty default is none; an empty display name stays a text.
  f.load_scenario("llm-chat-odd-items.json");
  EXPECT_EQ(call("llm_list_endpoints", "{}").value.as_array()[0].find("defaultModel")->is_null(), true);
  EXPECT_EQ(common::json::dump(*call("llm_list_endpoints", "{}").value.as_array()[0].find("models")),
            R"([{"id":"deepseek-v3","displayName":""},{"id":"qwen-max","displayName":"Qwen Max"}])");
  // No models: no entry, whatever the default says.
  f.load_scenario("llm-no-models.json");
  EXPECT_EQ(call("llm_list_endpoints", "{}").json, "[" + kCustomEntries + "]");
}

TEST_F(LlmCloud, UnimplementedAndUnavailableHideTheEntry) {
  f.sign_in();
  cloud_test::EventRecorder events(*f.app);
  f.load_scenario("llm-unimplemented.json");
  EXPECT_EQ(call("llm_list_endpoints", "{}").json, "[" + kCustomEntries + "]");
  EXPECT_EQ(events.count("grpc:network-error"), 0u);
  f.load_scenario("llm-unavailable.json");
  EXPECT_EQ(call("llm_list_endpoints", "{}").json, "[" + kCustomEntries + "]");
  EXPECT_EQ(events.count("grpc:network-error"), 1u);
}

TEST_F(LlmCloud, ChatStreamRecordsFromTheCloudsItems) {
  f.sign_in();
  f.load_scenario("llm-chat-odd-items.json");
  auto a = chat(R"({"temperature":0,"maxTokens":5})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(records, (std::vector<std::string>{R"({"event":"delta","data":{"content":"第一"}})",
                                               R"({"event":"delta","data":{"content":"段"}})", R"({"event":"done"})"}));
  auto calls = f.cloud->calls("DesktopLlmService/ChatStream");
  ASSERT_EQ(calls.size(), 1u);
  auto req = common::json::parse(calls[0].request_json);
  ASSERT_TRUE(req) << calls[0].request_json;
  EXPECT_EQ(req->string_or("model"), "qwen-plus");
  ASSERT_NE(req->find("temperature"), nullptr) << calls[0].request_json;  // present although 0
  EXPECT_EQ(req->find("temperature")->as_double(), 0.0);
  const Value* max_tokens = req->find("maxTokens") ? req->find("maxTokens") : req->find("max_tokens");
  ASSERT_NE(max_tokens, nullptr) << calls[0].request_json;
  EXPECT_EQ(max_tokens->as_double(), 5.0);
  EXPECT_EQ(req->find("topP"), nullptr);
  EXPECT_EQ(req->find("top_p"), nullptr);
  EXPECT_EQ(common::json::dump(*req->find("messages")),
            R"([{"role":"system","content":"s"},{"role":"assistant","content":"a"}])");

  records.clear();
  f.load_scenario("llm-no-models.json");  // a stream without its done item
  ASSERT_TRUE(chat().ok);
  EXPECT_EQ(records, (std::vector<std::string>{R"({"event":"delta","data":{"content":"无结束标记"}})", R"({"event":"done"})"}));
}

TEST_F(LlmCloud, ChatFailuresOfTheCloud) {
  f.sign_in();
  cloud_test::EventRecorder events(*f.app);
  struct Case {
    const char* scenario;
    std::vector<std::string> records;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"llm-unimplemented.json", {R"({"event":"failed","data":{"error":"云端 LLM 服务暂未实现"}})"}, "云端 LLM 服务暂未实现"},
           {"llm-unavailable.json", {R"({"event":"failed","data":{"error":"upstream connect error"}})"}, "upstream connect error"},
           {"cloud-unavailable.json",
            {R"({"event":"delta","data":{"content":"partial"}})", R"({"event":"failed","data":{"error":"gRPC stream 错误: stream reset"}})"},
            "gRPC stream 错误: stream reset"}}) {
    records.clear();
    f.load_scenario(c.scenario);
    auto a = chat();
    EXPECT_FALSE(a.ok) << c.scenario;
    EXPECT_EQ(a.value.string_or("kind"), "other") << c.scenario;
    EXPECT_EQ(a.value.string_or("message"), c.message) << c.scenario;
    EXPECT_EQ(records, c.records) << c.scenario;
  }
  EXPECT_EQ(events.count("grpc:network-error"), 0u);
}

}  // namespace
