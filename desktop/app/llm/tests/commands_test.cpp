// The endpoint commands and the chat over a custom endpoint, through the real dispatcher, with the
// in-memory secret store and loopback servers made here.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "test_support/sse_server.hpp"
#include "support/cloud_test_support.hpp"
#include "tavrin/llm/commands.hpp"
#include "tavrin/storage/secret_store.hpp"
#include "tavrin/storage/secure_storage.hpp"
#include "test_support/app_harness.hpp"

namespace {

using namespace tavrin_app_lib;
using common::json::Value;

constexpr std::string_view kService = "TavrinApp";

struct Fixture : ::testing::Test {
  std::shared_ptr<secure_storage::MemorySecretStore> store = secure_storage::make_memory_store();
  std::unique_ptr<test_support::AppHarness> h;
  std::mutex m;
  std::vector<std::string> records;

  Fixture() {
    secure_storage::set_default_store(store);
    start();
  }
  ~Fixture() override { secure_storage::set_default_store(nullptr); }

  // A new application on the same data folder (a restart), the list loaded as at start-up.
  void start(std::optional<std::string> stored_bin = std::nullopt) {
    std::optional<std::string> carried = stored_bin;
    if (h && !carried && std::filesystem::exists(store_bin())) carried = test_support::read_file(store_bin());
    h = std::make_unique<test_support::AppHarness>("tavrin-llm");
    if (carried) test_support::write_file(store_bin(), *carried);
    llm::commands::register_llm_commands(h->commands());
    h->app().manage(llm::commands::load_llm_state(h->app()));
    h->on_channel = [this](const std::string& msg) {
      std::lock_guard lock(m);
      records.push_back(msg);
    };
  }
  std::filesystem::path store_bin() const { return h->app().paths().app_data / "store.bin"; }
  Value stored() {
    auto v = common::json::parse(test_support::read_file(store_bin()));
    EXPECT_TRUE(v.has_value());
    const Value* list = v ? v->find("llm:custom-endpoints") : nullptr;
    return list ? *list : Value();
  }
  test_support::Answer call(std::string name, std::string_view args = "{}") { return h->call(std::move(name), args); }
  std::optional<std::string> key_of(const std::string& id) { return store->peek(kService, "llm-endpoint:" + id); }
  std::vector<std::string> taken_records() {
    std::lock_guard lock(m);
    return std::exchange(records, {});
  }
};

std::string endpoint_json(std::string_view id, std::string_view name, std::string_view url, std::string_view key_json,
                          std::string_view models = "[]") {
  return fmt::format(R"({{"endpoint":{{"id":"{}","name":"{}","baseUrl":"{}","apiKey":{},"models":{}}}}})", id, name, url,
                     key_json, models);
}

TEST_F(Fixture, SaveGivesANewIdKeepsTheKeyInTheSecretStoreAndSurvivesARestart) {
  auto saved = call("llm_save_custom_endpoint", endpoint_json("", " Local ", "http://127.0.0.1:1/v1/", R"("k")"));
  ASSERT_TRUE(saved.ok) << saved.json;
  const std::string id(saved.value.string_or("id"));
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id, common::Uuid::parse(id)->to_string());  // lower case
  EXPECT_EQ(common::Uuid::parse(id)->bytes[6] >> 4, 4);
  EXPECT_EQ(saved.value.string_or("name"), " Local ");
  EXPECT_EQ(key_of(id), "k");
  Value stored_list = stored();
  ASSERT_TRUE(stored_list.is_array());
  ASSERT_EQ(stored_list.as_array().size(), 1u);
  EXPECT_TRUE(stored_list.as_array()[0].find("apiKey")->is_null());
  EXPECT_EQ(stored_list.as_array()[0].string_or("baseUrl"), "http://127.0.0.1:1/v1/");

  start();  // restart
  auto listed = call("llm_list_custom_endpoints");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.as_array().size(), 1u);
  EXPECT_EQ(listed.value.as_array()[0].string_or("apiKey"), "k");
  EXPECT_EQ(listed.value.as_array()[0].string_or("id"), id);
}

TEST_F(Fixture, SaveRefusesBlankNamesAndUrlsAndChangesNothing) {
  struct Case {
    std::string name, url, message;
  };
  for (const auto& c : std::vector<Case>{{"", "", "名称不能为空"},
                                         {" \\u3000\\t", "http://x", "名称不能为空"},
                                         {"n", "  ", "Endpoint URL 不能为空"},
                                         {"n", "", "Endpoint URL 不能为空"}}) {
    auto a = call("llm_save_custom_endpoint", endpoint_json("", c.name, c.url, "null"));
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value.string_or("kind"), "invalidParameters");
    EXPECT_EQ(a.value.string_or("message"), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(store_bin()));
  // Any scheme is kept: only testing and chatting refuse one.
  auto ftp = call("llm_save_custom_endpoint", endpoint_json("  ", "n", "ftp://x", "null"));
  ASSERT_TRUE(ftp.ok) << ftp.json;
  EXPECT_EQ(ftp.value.string_or("id").size(), 36u);
}

TEST_F(Fixture, SaveReplacesInPlaceAppendsUnknownIdsAndMovesKeys) {
  ASSERT_TRUE(call("llm_save_custom_endpoint", endpoint_json("a", "A", "http://a", R"("ka")", R"(["m1"])")).ok);
  ASSERT_TRUE(call("llm_save_custom_endpoint", endpoint_json("b", "B", "http://b", R"("")")).ok);
  EXPECT_EQ(key_of("b"), "");  // an empty key is a key
  ASSERT_TRUE(call("llm_save_custom_endpoint", endpoint_json("a", "A2", "http://a2", "null", R"(["m2","m3"])")).ok);
  EXPECT_EQ(key_of("a"), std::nullopt);
  auto listed = call("llm_list_custom_endpoints");
  EXPECT_EQ(listed.json,
            R"([{"id":"a","name":"A2","baseUrl":"http://a2","apiKey":null,"models":["m2","m3"]},)"
            R"({"id":"b","name":"B","baseUrl":"http://b","apiKey":"","models":[]}])");
}

TEST_F(Fixture, ASaveWhoseKeyCannotBeStoredChangesNothing) {
  ASSERT_TRUE(call("llm_save_custom_endpoint", endpoint_json("a", "A", "http://a", R"("old")")).ok);
  const std::string before = test_support::read_file(store_bin());
  store->fail_with("no Secret Service");
  auto a = call("llm_save_custom_endpoint", endpoint_json("a", "A2", "http://a2", R"("new")"));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value.string_or("kind"), "other");
  EXPECT_NE(a.value.string_or("message").find("no Secret Service"), std::string::npos);
  // Dropping the key of an endpoint that has one cannot be done either.
  EXPECT_FALSE(call("llm_save_custom_endpoint", endpoint_json("a", "A3", "http://a3", "null")).ok);
  // A new endpoint without a key has nothing to remove: it is saved.
  EXPECT_TRUE(call("llm_save_custom_endpoint", endpoint_json("c", "C", "http://c", "null")).ok);
  store->fail_with(std::nullopt);
  auto listed = call("llm_list_custom_endpoints");
  EXPECT_EQ(listed.value.as_array()[0].string_or("name"), "A");
  EXPECT_EQ(listed.value.as_array()[0].string_or("apiKey"), "old");
  EXPECT_EQ(key_of("a"), "old");
  EXPECT_NE(test_support::read_file(store_bin()), before);  // only "c" was added
  EXPECT_EQ(stored().as_array().size(), 2u);
}

TEST_F(Fixture, DeleteRemovesEveryEntryOfTheIdAndItsKey) {
  auto missing = call("llm_delete_custom_endpoint", R"({"id":"x"})");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, R"({"kind":"notFound","message":"LLM endpoint: x"})");
  // Two entries of one id can only come from a stored value.
  start(R"({"llm:custom-endpoints":[{"id":"d","name":"1","baseUrl":"u","apiKey":null,"models":[]},)"
        R"({"id":"e","name":"2","baseUrl":"u","models":[]},{"id":"d","name":"3","baseUrl":"u","apiKey":null,"models":[]}]})");
  ASSERT_TRUE(store->write(kService, "llm-endpoint:d", "kd"));
  ASSERT_EQ(call("llm_list_custom_endpoints").value.as_array().size(), 3u);
  EXPECT_FALSE(call("llm_delete_custom_endpoint", R"({"id":"D"})").ok);
  auto deleted = call("llm_delete_custom_endpoint", R"({"id":"d"})");
  ASSERT_TRUE(deleted.ok) << deleted.json;
  EXPECT_EQ(deleted.json, "null");
  EXPECT_EQ(key_of("d"), std::nullopt);
  ASSERT_EQ(stored().as_array().size(), 1u);
  EXPECT_EQ(stored().as_array()[0].string_or("id"), "e");
}

TEST_F(Fixture, InlineKeysMoveToTheSecretStoreOnlyWhenItTakesThem) {
  const std::string inline_list =
      R"({"llm:custom-endpoints":[{"id":"a","name":"A","baseUrl":"http://a","apiKey":"ka","models":[]},)"
      R"({"id":"b","name":"B","baseUrl":"http://b","apiKey":null,"models":[]}]})";
  // Without a Secret Service the key stays where it is, also through a later save of another endpoint.
  store->fail_with("no Secret Service");
  start(inline_list);
  EXPECT_EQ(call("llm_list_custom_endpoints").value.as_array()[0].string_or("apiKey"), "ka");
  EXPECT_EQ(test_support::read_file(store_bin()), inline_list);
  ASSERT_TRUE(call("llm_save_custom_endpoint", endpoint_json("c", "C", "http://c", "null")).ok);
  EXPECT_EQ(stored().as_array()[0].string_or("apiKey"), "ka");

  // With one, the key moves and the stored value is rewritten without it.
  store->fail_with(std::nullopt);
  start();
  EXPECT_EQ(key_of("a"), "ka");
  const Value rewritten = stored();
  for (const auto& e : rewritten.as_array()) EXPECT_TRUE(e.find("apiKey")->is_null());
  EXPECT_EQ(call("llm_list_custom_endpoints").value.as_array()[0].string_or("apiKey"), "ka");
}

TEST_F(Fixture, AnUnreadableStoredListLoadsEmptyAndStaysUntilTheNextChange) {
  const std::string bad = R"({"llm:custom-endpoints":[{"id":"a","name":"A","baseUrl":"u","apiKey":null}]})";
  start(bad);
  EXPECT_EQ(call("llm_list_custom_endpoints").json, "[]");
  EXPECT_EQ(test_support::read_file(store_bin()), bad);
}

TEST_F(Fixture, TheSaveLogLineShowsNoKeyAndNoCredentialsOfTheUrl) {
  std::vector<std::string> lines;
  std::mutex lm;
  common::log::set_sink([&](common::log::Level, std::string_view, std::string_view msg) {
    std::lock_guard lock(lm);
    lines.emplace_back(msg);
  });
  auto a = call("llm_save_custom_endpoint",
                endpoint_json("a", "A", "https://user:pa55@host:8443/v1?api_key=sk-secret#frag", R"("sk-topsecret")"));
  common::log::set_sink(nullptr);
  ASSERT_TRUE(a.ok);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("[llm] 保存 custom endpoint: id=a, name=A, url=https://host:8443/v1\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;
  EXPECT_EQ(all.find("pa55"), std::string::npos) << all;
}

TEST(RedactUrl, CredentialsQueryAndFragmentGo) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto [in, out] : {Case{"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1"},
                         Case{"https://u:p@h/v1?key=1", "https://h/v1"},
                         Case{"https://a@b@h", "https://h"},
                         Case{"https://h?x=@y", "https://h"},
                         Case{"u:p@h/v1#k", "h/v1"},
                         Case{"", ""}}) {
    EXPECT_EQ(llm::commands::redact_url(in), out) << in;
  }
}

TEST_F(Fixture, TestEndpointReportsWhatTheProbeFound) {
  llm_test::SseServer server;
  server.models(401, std::string(300, 'x'));
  auto refused = call("llm_test_endpoint", R"({"baseUrl":")" + server.base("/v1/") + R"(","apiKey":""})");
  ASSERT_TRUE(refused.ok) << refused.json;
  EXPECT_EQ(refused.value.find("reachable")->as_bool(), false);
  EXPECT_TRUE(refused.value.find("latencyMs")->is_integer());
  EXPECT_EQ(refused.value.string_or("error"), "HTTP 401: " + std::string(200, 'x') + "...");

  server.models(200, R"({"data":[{"id":"a"},{"id":"b"}]})");
  auto ok = call("llm_test_endpoint", R"({"baseUrl":")" + server.base() + R"(","timeoutMs":18446744073709551615})");
  ASSERT_TRUE(ok.ok) << ok.json;
  EXPECT_EQ(ok.value.find("reachable")->as_bool(), true);
  EXPECT_TRUE(ok.value.find("error")->is_null());
  EXPECT_EQ(common::json::dump(*ok.value.find("models")), R"(["a","b"])");

  auto closed = call("llm_test_endpoint", R"({"baseUrl":"http://127.0.0.1:)" + std::to_string(cloud_test::unused_port()) + R"("})");
  ASSERT_TRUE(closed.ok);
  EXPECT_TRUE(closed.value.find("latencyMs")->is_null());
  EXPECT_FALSE(closed.value.find("error")->is_null());

  auto ftp = call("llm_test_endpoint", R"({"baseUrl":"ftp://x"})");
  ASSERT_FALSE(ftp.ok);
  EXPECT_EQ(ftp.json, R"({"kind":"invalidParameters","message":"endpoint 必须以 http:// 或 https:// 开头: ftp://x"})");
}

TEST_F(Fixture, ChatStreamsPiecesThenDone) {
  llm_test::SseServer server;
  const std::string zh = "\xE4\xB8\xAD";
  server.chat({200,
               {llm_test::piece("a", "\r\n"), "data: {\"choices\":[{\"delta\":{\"content\":\"" + zh.substr(0, 2),
                zh.substr(2) + "\"}}]}\r\n", llm_test::piece("c", "\r\n"), "data: [DONE]\r\n"}});
  ASSERT_TRUE(call("llm_save_custom_endpoint", endpoint_json("e", "E", server.base(), "null")).ok);
  auto a = call("llm_chat_stream",
                R"({"endpointId":"e","model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":""}],)"
                R"("options":{"temperature":0},"onEvent":1})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(taken_records(), (std::vector<std::string>{R"({"event":"delta","data":{"content":"a"}})",
                                                       R"({"event":"delta","data":{"content":")" + zh + R"("}})",
                                                       R"({"event":"delta","data":{"content":"c"}})",
                                                       R"({"event":"done"})"}));
  EXPECT_EQ(server.seen().back().body,
            R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":""}],"temperature":0.0,"stream":true})");

  ASSERT_TRUE(call("llm_chat_stream", R"({"endpointId":"e","model":"m","messages":[],"options":null,"onEvent":1})").ok);
  EXPECT_EQ(server.seen().back().body, R"({"model":"m","messages":[],"stream":true})");
}

// Each delta record is the channel's own text of the piece, whichever way the piece was read:
// where it lies, with escapes decoded, repaired from bad UTF-8 or through the full record reader.
TEST_F(Fixture, ChatDeltaRecordsAreTheChannelsOwnText) {
  const std::string line_sep = "\xE2\x80\xA8";
  struct Case {
    std::string line;     // the SSE line as the server sends it
    std::string content;  // the piece it carries
  };
  const std::vector<Case> cases = {
      {llm_test::piece("plain text"), "plain text"},
      {llm_test::piece("\xE4\xB8\xAD\xE6\x96\x87"), "\xE4\xB8\xAD\xE6\x96\x87"},
      {llm_test::piece(R"(q\"b\\n\n\u0041\u4e2d\/)"), "q\"b\\n\nA\xE4\xB8\xAD/"},
      {llm_test::piece(R"(\u0001\u001f)"), "\x01\x1f"},
      {llm_test::piece("del\x7F" + line_sep), "del\x7F" + line_sep},
      {llm_test::piece("bad\xFF" "byte"), "bad\xEF\xBF\xBD" "byte"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"full\"}}],\"n\":1e5}\n", "full"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"t\\tab\"}}],\"n\":1E5}\n", "t\tab"},
  };
  std::vector<std::string> lines, expected;
  for (const auto& c : cases) {
    lines.push_back(c.line);
    std::string record;
    common::Codec<llm::types::LlmChatProgress>::write(record, llm::types::LlmChatProgress::delta(c.content));
    expected.push_back(record);
  }
  lines.push_back("data: [DONE]\n");
  expected.push_back(R"({"event":"done"})");
  llm_test::SseServer server;
  server.chat({200, lines});
  ASSERT_TRUE(call("llm_save_custom_endpoint", endpoint_json("e", "E", server.base(), "null")).ok);
  auto a = call("llm_chat_stream", R"({"endpointId":"e","model":"m","messages":[],"onEvent":1})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(taken_records(), expected);
}

TEST_F(Fixture, ChatFailuresAndTheRecordsTheySend) {
  llm_test::SseServer server;
  server.chat({500, {"model ", "overloaded"}});
  ASSERT_TRUE(call("llm_save_custom_endpoint", endpoint_json("e", "E", server.base(), "null")).ok);
  ASSERT_TRUE(call("llm_save_custom_endpoint", endpoint_json("ftp", "F", "ftp://x", "null")).ok);
  ASSERT_TRUE(call("llm_save_custom_endpoint",
                   endpoint_json("down", "D", "http://127.0.0.1:" + std::to_string(cloud_test::unused_port()), "null"))
                  .ok);
  auto chat = [&](std::string_view id) {
    return call("llm_chat_stream", R"({"endpointId":")" + std::string(id) + R"(","model":"m","messages":[],"onEvent":1})");
  };

  auto refused = chat("e");
  EXPECT_EQ(refused.json, R"({"kind":"other","message":"upstream 500: model overloaded"})");
  EXPECT_EQ(taken_records(), std::vector<std::string>{R"({"event":"failed","data":{"error":"upstream error 500: model overloaded"}})"});

  auto down = chat("down");
  EXPECT_EQ(down.value.string_or("kind"), "network");
  auto recs = taken_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].starts_with(R"({"event":"failed","data":{"error":"HTTP error: )")) << recs[0];

  for (std::string_view id : {"nobody", "Cloud:default", "cloud:default "}) {
    auto nf = chat(id);
    EXPECT_EQ(nf.json, R"({"kind":"notFound","message":"LLM endpoint: )" + std::string(id) + R"("})");
  }
  EXPECT_EQ(chat("ftp").value.string_or("kind"), "invalidParameters");
  EXPECT_TRUE(taken_records().empty());

  auto bad_role = call("llm_chat_stream", R"({"endpointId":"e","model":"m","messages":[{"role":"tool","content":""}],"onEvent":1})");
  EXPECT_FALSE(bad_role.ok);
  EXPECT_TRUE(bad_role.value.is_string());
}

}  // namespace
