/*
 * Checks the life of a Handle against a fake bridge: copies share one count, and when the last
 * copy goes, a Handle.Release request with the id is sent. Releases may still be under way when a
 * scope ends, so the tests call wait_for_pending_releases before they read the requests or logs.
 * The last test covers reading ids from JSON and writing them back.
 */
#include <gtest/gtest.h>

#include <fake_bridge/fake_bridge.hpp>

#include "resolve_client/rpc/handle.hpp"
#include "test_support.hpp"

using namespace resolve_client::rpc;
using handle::Handle;

TEST(Handle, CopiesShareOneRelease) {
  fake_bridge::FakeBridge bridge;
  {
    auto h = Handle::make("42");
    std::vector<Handle> copies(10, h);
    // Ten copies in the vector plus h itself make 11.
    EXPECT_EQ(h.use_count(), 11);
    // Two handles made separately from one id are independent.
    auto other = Handle::make("43");
    (void)other;
  }
  handle::wait_for_pending_releases();
  auto seen = bridge.requests("Handle.Release");
  // Eleven copies of 42 and one handle for 43 give two requests, not twelve.
  ASSERT_EQ(seen.size(), 2u);
  // A set, so the order in which the two releases arrive does not matter.
  std::set<std::string> ids;
  for (const auto& params : seen) {
    ASSERT_TRUE(params.is_array());
    ASSERT_EQ(params.size(), 1u);
    ids.insert(params[0].get<std::string>());  // the bare id, never the object form
  }
  EXPECT_EQ(ids, (std::set<std::string>{"42", "43"}));
}

TEST(Handle, ABurstOfDropsReleasesEveryObject) {
  fake_bridge::FakeBridge bridge;
  {
    std::vector<Handle> many;
    for (int i = 0; i < 300; ++i) many.push_back(Handle::make(std::to_string(i)));
  }
  handle::wait_for_pending_releases();
  EXPECT_EQ(bridge.count("Handle.Release"), 300);
}

TEST(Handle, ReleaseWithoutBridgeOnlyWarns) {
  test_support::LogCapture logs;
  ::setenv("TAVRIN_BRIDGE_SOCKET", "/tmp/tavrin-no-such-dir/none.sock", 1);
  { auto h = Handle::make("h9"); }
  handle::wait_for_pending_releases();
  ::unsetenv("TAVRIN_BRIDGE_SOCKET");
  // The failed release surfaces as one log line with the id and the connection error's display
  // text.
  EXPECT_EQ(logs.count("释放 Handle h9 失败: Bridge connection failed: No such file or directory (os error 2)"), 1);
}

TEST(Handle, ObjectFormIds) {
  struct Case {
    const char* json;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"handle":"a1"})", "a1"},
      {R"({"handle":"a1","kind":"Timeline"})", "a1"},
      {R"({"handle":""})", ""},
      {R"({"handle":5})", std::nullopt},
      {R"({"handle":null})", std::nullopt},
      {R"({"id":"p1"})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(["a1"])", std::nullopt},
  };
  // An empty string still counts as an id, while a number, a null, a missing key or a non-object
  // gives none.
  for (const auto& c : cases) EXPECT_EQ(handle::optional_handle_id(common::json::parse(c.json).value()), c.id) << c.json;
  EXPECT_EQ(common::json::dump(Handle::make("x").to_json()), R"({"handle":"x"})");
}
