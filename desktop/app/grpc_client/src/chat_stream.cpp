/*
 * Turns the messages of a chat stream into events for the caller, in the order they arrive, and
 * words the failure of a chat call. Once End or Failure is reported, nothing more follows.
 */
#include "tavrin/grpc_client/chat_stream.hpp"

namespace tavrin_app_lib::grpc_client {

void read_chat_answer(ServerStream<::desktop::interface::v1::ChatStreamResponse> stream,
                      const std::function<void(ChatEvent)>& report) {
  using Item = ::desktop::interface::v1::ChatStreamResponse;
  while (auto item = stream.next()) {
    if (!*item) {
      report({ChatEvent::Kind::Failure, std::string(kChatStreamErrorPrefix) + item->error().message});
      return;
    }
    const Item& msg = **item;
    switch (msg.event_case()) {
      case Item::kDelta:
        if (!msg.delta().empty()) report({ChatEvent::Kind::Piece, msg.delta()});
        break;
      case Item::kDone:
        report({ChatEvent::Kind::End, {}});
        return;  // dropping the stream cancels the call
      case Item::EVENT_NOT_SET:
        break;
    }
  }
  // A stream that closes without a done message still counts as a finished answer, so the caller
  // gets its End.
  report({ChatEvent::Kind::End, {}});
}

std::string chat_call_failure_text(const Status& status) {
  if (status.code == StatusCode::Unimplemented) return std::string(kChatUnimplemented);
  return status.message;
}

}  // namespace tavrin_app_lib::grpc_client
