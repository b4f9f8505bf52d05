#pragma once
// The interface's message protocol, whatever carries it (the loopback WebSocket, a window's ipc
// channel): the page sends {"type":"commands","id"} or {"type":"invoke","id","cmd","args"}; the back
// end answers with response frames and pushes event and channel frames.
#include <functional>
#include <string>
#include <string_view>

#include "tavrin/transport/server.hpp"

namespace tavrin_app_lib::transport {

// `id_json` and the bodies are JSON text; empty stands for null.
std::string response_frame(std::string_view id_json, bool ok, std::string_view body_json);
std::string event_frame(std::string_view name, std::string_view payload_json);
std::string channel_frame(std::string_view channel_ref_json, std::string_view body_json);

// Handles one message from a page of the window `window_label`: answers go to `send` as frames, from
// whichever thread the command answers on. A message that is not a JSON object is dropped.
void handle_frame(const std::string& text, std::string_view window_label, const Handlers& handlers,
                  std::function<void(std::string frame)> send);

}  // namespace tavrin_app_lib::transport
