#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/transport/frames.hpp"

namespace tt = tavrin_app_lib::transport;

// What a window's page sends over its ipc channel and what comes back, through the same handling as
// the WebSocket's: the calling window's label is the one the channel was opened for, never the page's.
TEST(IpcFrames, MessagesAnswersAndTheCallingWindow) {
  std::vector<tt::InvokeRequest> calls;
  tt::Handlers handlers;
  handlers.describe = [] { return std::string(R"(["a"])"); };
  handlers.on_invoke = [&](tt::InvokeRequest r) { calls.push_back(std::move(r)); };
  struct Case {
    std::string message, frame;
  } cases[] = {
      {R"({"type":"commands","id":1})", R"({"type":"response","id":1,"ok":true,"data":["a"]})"},
      {R"({"type":"nothing","id":"x"})", R"({"type":"response","id":"x","ok":false,"error":"unknown message type"})"},
      {R"({"type":"invoke","id":2})", R"({"type":"response","id":2,"ok":false,"error":"invocation without a command name"})"},
      {R"({"type":"invoke","id":3,"cmd":"c","args":[1]})", R"({"type":"response","id":3,"ok":false,"error":"arguments must be a JSON object"})"},
      {"not json", ""},
      {"[1]", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    tt::handle_frame(c.message, "main", handlers, [&](std::string f) { sent.push_back(std::move(f)); });
    if (c.frame.empty()) EXPECT_TRUE(sent.empty()) << c.message;
    else EXPECT_EQ(sent, std::vector<std::string>{c.frame}) << c.message;
  }
  EXPECT_TRUE(calls.empty());

  std::vector<std::string> sent;
  tt::handle_frame(R"({"type":"invoke","id":4,"cmd":"plugin:window|show","window_label":"main"})",
                   "timeline-item-metadata", handlers, [&](std::string f) { sent.push_back(std::move(f)); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "plugin:window|show");
  EXPECT_EQ(calls[0].window_label, "timeline-item-metadata");
  EXPECT_EQ(calls[0].args_json, "{}");
  calls[0].channel("7", R"({"p":1})");
  calls[0].respond(true, "");
  calls[0].respond(false, R"("again")");  // answered once only
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"type":"channel","channel":7,"message":{"p":1}})",
                                            R"({"type":"response","id":4,"ok":true,"data":null})"}));
  EXPECT_EQ(tt::event_frame("exit-blocked-event", R"({"blockers":[]})"),
            R"({"type":"event","event":"exit-blocked-event","payload":{"blockers":[]}})");
}
