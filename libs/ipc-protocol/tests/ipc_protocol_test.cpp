/*
 * Feeds request lines to the parser and compares written responses as exact text, which also fixes
 * the order of the keys.
 */
#include <gtest/gtest.h>

#include "ipc_protocol/ipc_protocol.hpp"

using namespace ipc_protocol;

// Only method is required: a missing or different version and an unknown key are accepted, while a
// repeated key or a method that is not a string fails.
TEST(IpcProtocol, RequestReading) {
  struct Case {
    const char* line;
    bool ok;
    const char* id;  // dumped id, or "" for none
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"app.ping"})", true, "7"},
      {R"({"method":"auth.check"})", true, ""},
      {R"({"jsonrpc":"1.0","id":"a","method":"app.ping","params":[1],"extra":true})", true, "\"a\""},
      {R"({"id":null,"method":"app.ping"})", true, ""},
      {R"({"id":3})", false, ""},
      {R"({"method":5})", false, ""},
      {R"({"method":"a","method":"b"})", false, ""},
      {"hello", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (c.ok) {
      // Comparing the dumped form keeps types apart: the number 7 dumps as 7, the string a with
      // its quotes.
      EXPECT_EQ(r->id ? common::json::dump(*r->id) : "", c.id) << c.line;
    }
  }
  EXPECT_EQ(parse_request(R"({"method":"m"})")->jsonrpc, "2.0");
}

TEST(IpcProtocol, ResponseWriting) {
  auto ping = common::json::parse(R"({"pong":true,"version":"0.7.2","protocolVersion":1})").value();
  EXPECT_EQ(serialize(Response::ok(7, ping)),
            R"({"jsonrpc":"2.0","id":7,"result":{"pong":true,"version":"0.7.2","protocolVersion":1}})");
  EXPECT_EQ(serialize(Response::err(nullptr, PARSE_ERROR, "Parse error")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // A result that holds null is written, unlike one never set, as in the error response above.
  EXPECT_EQ(serialize(Response::ok(nullptr, nullptr)), R"({"jsonrpc":"2.0","id":null,"result":null})");
  EXPECT_STREQ(jsonrpc_version(), "2.0");
}
