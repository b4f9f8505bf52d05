/*
 * Runs a table of Error values through their display and debug texts, then checks that an IO error
 * exposes its system error code while an RPC error has none.
 */
#include <gtest/gtest.h>

#include "resolve_client/error.hpp"

using resolve_client::error::Error;

TEST(ResolveClientError, DisplayAndDebugTexts) {
  struct Case {
    Error e;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {Error::other("Failed to parse XML: x"), "Failed to parse XML: x", "Other(\"Failed to parse XML: x\")"},
      {Error::bridge_connection("No such file or directory (os error 2)"),
       "Bridge connection failed: No such file or directory (os error 2)",
       "BridgeConnection(\"No such file or directory (os error 2)\")"},
      {Error::not_supported_data(), "Not supported data", "NotSupportedData"},
      {Error::bridge_not_installed(), "Bridge plugin not installed", "BridgeNotInstalled"},
      {Error::rpc_call("say \"hi\""), "RPC call failed: say \"hi\"", "RpcCall(\"say \\\"hi\\\"\")"},
      {Error::invalid_response(), "Invalid RPC response", "InvalidResponse"},
      {Error::unknown(), "Unknown error", "Unknown"},
      {Error::not_found("clip"), "Not found: clip", "NotFound(\"clip\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    // The debug text quotes its payload and escapes it, so each quote in say "hi" gains a
    // backslash; the display text carries the payload raw after its prefix.
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

TEST(ResolveClientError, OnlyIoCarriesASource) {
  auto io = Error::io(std::make_error_code(std::errc::permission_denied));
  // Stops the test here if the source is empty, since the next line dereferences it.
  ASSERT_TRUE(io.source().has_value());
  EXPECT_EQ(*io.source(), std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.display(), "IO error: Permission denied");
  EXPECT_FALSE(Error::rpc_call("x").source().has_value());
}
