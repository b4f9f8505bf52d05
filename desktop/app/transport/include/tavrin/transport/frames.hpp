#pragma once
// The interface's message protocol, whatever carries it (the loopback WebSocket, a window's ipc
// channel): the page sends {"type":"commands","id"} or {"type":"invoke","id","cmd","args"}; the back
// end answers with response frames and pushes event and channel frames.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tavrin/transport/server.hpp"

namespace tavrin_app_lib::transport {

// `id_json` and the bodies are JSON text; empty stands for null.
std::string response_frame(std::string_view id_json, bool ok, std::string_view body_json);
std::string event_frame(std::string_view name, std::string_view payload_json);
std::string channel_frame(std::string_view channel_ref_json, std::string_view body_json);

// How many calls one connection may have waiting for their answers: past `max`, an invocation is
// refused at once. `in_flight` is the connection's count, shared with the answers still to come.
struct CallBound {
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
  std::size_t max = 0;
};

// A carrier that sends one frame in parts, as a WebSocket sends one message in fragments: `begin` takes
// the carrier for one frame sent so, waiting while another answer has it (false when the page is gone);
// `part` sends the frame's next part, `last` its end, once there is room for it (false when the page is
// gone), and the end gives the carrier back; `abort` ends the carrier when a frame begun cannot be
// finished.
struct FrameParts {
  std::function<bool()> begin;
  std::function<bool(std::string part, bool last)> part;
  std::function<void()> abort;
};

// Handles one message from a page of the window `window_label`: answers go to `send` as frames, from
// whichever thread the command answers on. A message that is not a JSON object (or too deep, or with a
// lone surrogate) is refused in a response frame, under its "id" where that can be read. With a
// `bound`, the connection's calls in progress are counted and held to it.
void handle_frame(const std::string& text, std::string_view window_label, const Handlers& handlers,
                  std::function<void(std::string frame)> send, const CallBound* bound = nullptr);
// The same, with the frames of progress channels going to `send_channel`: it may hold the command
// that produces them until the client has taken what waits (back-pressure), where answers never wait.
// With `parts`, a long answer written as it is made goes out as its response frame in parts. With
// `send_channel_lines`, several messages of a channel given at once (each message's JSON and a line
// feed) go to it together, each to be sent as its own channel frame.
void handle_frame(const std::string& text, std::string_view window_label, const Handlers& handlers,
                  std::function<void(std::string frame)> send, std::function<void(std::string frame)> send_channel,
                  const CallBound* bound, const FrameParts* parts = nullptr,
                  std::function<void(std::string_view channel_ref, std::string_view message_lines)> send_channel_lines = {});

}  // namespace tavrin_app_lib::transport
