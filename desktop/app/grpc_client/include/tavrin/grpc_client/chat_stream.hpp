#pragma once
// Reading the answer of DesktopLlmService/ChatStream into pieces, its end, or a failure.
#include <functional>
#include <string>

#include "tavrin/grpc_client/clients.hpp"

namespace tavrin_app_lib::grpc_client {

struct ChatEvent {
  enum class Kind { Piece, End, Failure };
  Kind kind = Kind::End;
  std::string text;  // the piece, or the failure's text
  friend bool operator==(const ChatEvent&, const ChatEvent&) = default;
};

inline constexpr std::string_view kChatStreamErrorPrefix = "gRPC stream 错误: ";
inline constexpr std::string_view kChatUnimplemented = "云端 LLM 服务暂未实现";

// Reports non-empty pieces in order, then exactly one End or Failure. Items without a member are skipped;
// `done` (either value) ends the answer and drops the stream, which cancels it on the server.
void read_chat_answer(ServerStream<::desktop::interface::v1::ChatStreamResponse> stream,
                      const std::function<void(ChatEvent)>& report);

// The failure text of a chat call that could not be opened.
std::string chat_call_failure_text(const Status& status);

}  // namespace tavrin_app_lib::grpc_client
