/*
 * Checks how a page's text messages become calls and answer frames. Each test passes messages to
 * handle_frame with handlers that collect the calls and a sender that collects the outgoing
 * frames, then compares those frames as whole strings, so key order and error wording count too.
 * The first test covers answers, refusals, channel messages and events; the second covers the
 * bound on unanswered calls. Requests are kept and answered after handle_frame has returned, as a
 * real command may do.
 */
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
  handlers.help = [](std::string_view name) -> std::optional<std::string> {
    if (name == "a") return "a\n  读取\n";
    return std::nullopt;
  };
  // The columns follow from the messages. In the title case the lone escape fills columns 52 to
  // 57, and column 58 is the closing quote, where a second escape was needed. In the nested case
  // 29 characters precede the first bracket, so column 540 is the 511th bracket, at depth 513 with
  // the two objects around it. Its id "late" stands after the point of failure and must still be
  // found.
  struct Case {
    std::string message, frame;
  } cases[] = {
      {R"({"type":"commands","id":1})", R"({"type":"response","id":1,"ok":true,"data":["a"]})"},
      {R"({"type":"nothing","id":"x"})", R"({"type":"response","id":"x","ok":false,"error":"unknown message type"})"},
      {R"({"type":"invoke","id":2})", R"({"type":"response","id":2,"ok":false,"error":"invocation without a command name"})"},
      {R"({"type":"invoke","id":3,"cmd":"c","args":[1]})", R"({"type":"response","id":3,"ok":false,"error":"arguments must be a JSON object"})"},
      {R"({"type":"help","id":5,"cmd":"a"})", R"({"type":"response","id":5,"ok":true,"data":"a\n  读取\n"})"},
      {R"({"type":"help","id":6,"cmd":"b"})", R"({"type":"response","id":6,"ok":false,"error":"no command named 'b'"})"},
      {R"({"type":"help","id":7})", R"({"type":"response","id":7,"ok":false,"error":"help without a command name"})"},
      // What cannot be read is refused, under the id the message gave where it reads.
      {"not json", R"({"type":"response","id":null,"ok":false,"error":"the message was refused: it is not JSON that can be read: expected value at line 1 column 1"})"},
      {"[1]", R"({"type":"response","id":null,"ok":false,"error":"the message was refused: it is not a JSON object"})"},
      {R"({"type":"invoke","id":8,"cmd":"c","args":{"title":"\ud800"}})",
       R"({"type":"response","id":8,"ok":false,"error":"the message was refused: it is not JSON that can be read: lone leading surrogate in hex escape at line 1 column 58"})"},
      {R"({"type":"invoke","args":{"a":)" + std::string(513, '[') + std::string(513, ']') + R"(},"id":"late","cmd":"c"})",
       R"({"type":"response","id":"late","ok":false,"error":"the message was refused: it is not JSON that can be read: recursion limit exceeded at line 1 column 540"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    tt::handle_frame(c.message, "main", handlers, [&](std::string f) { sent.push_back(std::move(f)); });
    if (c.frame.empty()) EXPECT_TRUE(sent.empty()) << c.message;
    else EXPECT_EQ(sent, std::vector<std::string>{c.frame}) << c.message;
  }
  // None of the messages above may reach on_invoke, not even those of type "invoke".
  EXPECT_TRUE(calls.empty());

  // Must outlive the stored request, whose channel and respond still write here after handle_frame
  // returns.
  std::vector<std::string> sent;
  // The message claims the window "main" while the channel belongs to another label; the label of
  // the channel has to win.
  tt::handle_frame(R"({"type":"invoke","id":4,"cmd":"plugin:window|show","window_label":"main"})",
                   "timeline-item-metadata", handlers, [&](std::string f) { sent.push_back(std::move(f)); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "plugin:window|show");
  EXPECT_EQ(calls[0].window_label, "timeline-item-metadata");
  // A call without "args" arrives with an empty object, not null.
  EXPECT_EQ(common::json::dump(calls[0].args), "{}");
  // The channel id is given as text but stands in the frame as a bare number, and the payload is
  // embedded as JSON, not as a quoted string.
  calls[0].channel("7", R"({"p":1})");
  // An empty payload is sent as null.
  calls[0].respond(true, "");
  calls[0].respond(false, R"("again")");  // answered once only
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"type":"channel","channel":7,"message":{"p":1}})",
                                            R"({"type":"response","id":4,"ok":true,"data":null})"}));
  EXPECT_EQ(tt::event_frame("exit-blocked-event", R"({"blockers":[]})"),
            R"({"type":"event","event":"exit-blocked-event","payload":{"blockers":[]}})");
}

// A connection's calls waiting for their answers are held to its bound: one more is refused at once,
// and an answer (only the first of a call's answers) makes room again.
TEST(IpcFrames, CallsInProgressAreHeldToTheConnectionsBound) {
  std::vector<tt::InvokeRequest> calls;
  tt::Handlers handlers;
  // Requests are only stored, so each stays in progress until the test answers it.
  handlers.on_invoke = [&](tt::InvokeRequest r) { calls.push_back(std::move(r)); };
  // A shared counter starting at 0, and room for two calls.
  const tt::CallBound bound{std::make_shared<std::atomic<std::size_t>>(0), 2};
  std::vector<std::string> sent;
  auto invoke = [&](int id) {
    tt::handle_frame(R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"cmd":"c"})", "main", handlers,
                     [&](std::string f) { sent.push_back(std::move(f)); }, &bound);
  };
  invoke(1);
  invoke(2);
  invoke(3);
  // The third call is refused without reaching the handler, and its refusal is the only frame so
  // far.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(sent, std::vector<std::string>{
                      R"({"type":"response","id":3,"ok":false,"error":"too many calls in progress on this connection; wait for their answers"})"});
  calls[0].respond(true, "1");
  calls[0].respond(true, "1");  // a second answer frees nothing more
  // Two in progress less one answered leaves 1; had the repeated answer counted, this would be 0
  // and the bound would let too many through.
  EXPECT_EQ(bound.in_flight->load(), 1u);
  invoke(4);
  invoke(5);
  // Call 4 takes the freed place and brings the count back to 2, so call 5 is refused: the handler
  // has seen 1, 2 and 4.
  EXPECT_EQ(calls.size(), 3u);
  // Only the last frame is compared, as `sent` also holds the refusal of call 3 and the answer to
  // call 1.
  EXPECT_EQ(sent.back(), R"({"type":"response","id":5,"ok":false,"error":"too many calls in progress on this connection; wait for their answers"})");
}
