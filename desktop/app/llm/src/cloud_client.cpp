/*
 * Serves the cloud half of the language-model features over gRPC: one call turns the service's
 * model list into a single picker entry, the other runs a chat and passes its answer on as
 * progress records. The two treat failure differently. Listing logs it and returns an empty list,
 * so that the picker still shows the user's own endpoints. Chatting returns it as text, and once
 * the call itself has been tried it also sends a failed record through the caller's function.
 */
#include "tavrin/llm/cloud_client.hpp"
#include "common/result.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "tavrin/grpc_client/chat_stream.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"

namespace tavrin_app_lib::llm::cloud_client {

namespace {
constexpr std::string_view kCloudClientTarget = "tavrin_app_lib::llm";
namespace pb = ::desktop::interface::v1;

// Gives the role as the string that the request message carries.
std::string_view role_name(types::LlmChatRole r) {
  switch (r) {
    case types::LlmChatRole::System: return "system";
    case types::LlmChatRole::User: return "user";
    case types::LlmChatRole::Assistant: return "assistant";
  }
  // Reached only by a value outside the enumerators; it keeps every path of the function returning
  // a name.
  return "user";
}
}  // namespace

// Returns either no entry or exactly one that groups all the cloud models, so a caller can append
// to the result without checking for errors.
std::vector<types::LlmUnifiedEndpoint> list_cloud_endpoints(shell::App& app) {
  auto channel = grpc_client::create_authenticated_client(app);
  if (!channel) {
    common::log::debug(kCloudClientTarget, "[llm/cloud] create client failed (will hide cloud): {}", channel.error());
    return {};
  }
  auto reply = grpc_client::DesktopLlmServiceClient(*channel).list_models(::google::protobuf::Empty{});
  if (!reply) {
    const auto& status = reply.error();
    // A server that does not offer this method is an expected case, so it is logged at debug level
    // and does not reach the error mapping below, which has effects on the app.
    if (status.code == grpc_client::StatusCode::Unimplemented) {
      common::log::debug(kCloudClientTarget, "[llm/cloud] ListModels Unimplemented — server stub not deployed");
      return {};
    }
    common::log::warn(kCloudClientTarget, "[llm/cloud] ListModels failed: {}", status.message);
    (void)grpc_client::map_status_to_error(status, app);  // for its log line and its event only
    return {};
  }
  const pb::ListLlmModelsResponse& answer = reply->message;
  // Without models there would be a group title with nothing under it, so the entry is left out
  // altogether.
  if (answer.models_size() == 0) return {};
  types::LlmUnifiedEndpoint entry;
  entry.id = std::string(kCloudEndpointId);
  entry.name = std::string(kCloudEndpointName);
  entry.kind = types::LlmEndpointKind::Cloud;
  for (const auto& m : answer.models()) entry.models.push_back({m.id(), m.display_name()});
  // A protobuf string getter gives an empty string for an unset field; that becomes an absent
  // default here rather than a model with an empty id.
  if (!answer.default_model().empty()) entry.default_model = answer.default_model();
  return {std::move(entry)};
}

// Blocks while the answer is read and calls `send` for its pieces and its end. The error returned
// repeats the text of the failed record, so a caller must not send that record again.
common::Expected<void, std::string> chat_stream(shell::App& app, const std::string& model,
                                             const std::vector<types::LlmChatMessage>& messages,
                                             const types::LlmChatOptions& options,
                                             const std::function<void(const types::LlmChatProgress&)>& send) {
  // A failure here returns before anything was sent: the caller gets the text, the progress
  // channel gets no record.
  auto channel = TAVRIN_TRY_MAP(grpc_client::create_authenticated_streaming_client(app),
                                [&](auto&& e) { return fmt::format("create gRPC client failed: {}", e); });

  pb::ChatStreamRequest request;
  request.set_model(model);
  for (const auto& m : messages) {
    // The new message belongs to `request`; the pointer is used to fill it in place and must not
    // be deleted.
    auto* out = request.add_messages();
    out->set_role(std::string(role_name(m.role)));
    out->set_content(m.content);
  }
  // Tests whether the option is present, not its value, so a temperature of 0 is still set.
  if (options.temperature) request.set_temperature(*options.temperature);
  if (options.max_tokens) request.set_max_tokens(*options.max_tokens);
  if (options.top_p) request.set_top_p(*options.top_p);

  auto stream = grpc_client::DesktopLlmServiceClient(channel).chat_stream(request);
  if (!stream) {
    std::string text = grpc_client::chat_call_failure_text(stream.error());
    send(types::LlmChatProgress::failed(text));
    return std::unexpected(std::move(text));
  }
  // Filled by the callback below and read after the call, since the callback has no other way to
  // hand the error to this function.
  std::optional<std::string> failure;
  grpc_client::read_chat_answer(std::move(*stream), [&](grpc_client::ChatEvent event) {
    switch (event.kind) {
      case grpc_client::ChatEvent::Kind::Piece: send(types::LlmChatProgress::delta(std::move(event.text))); break;
      case grpc_client::ChatEvent::Kind::End: send(types::LlmChatProgress::done()); break;
      case grpc_client::ChatEvent::Kind::Failure:
        // The record takes a copy of the text first; moving it into `failure` before that would
        // send an empty error.
        send(types::LlmChatProgress::failed(event.text));
        failure = std::move(event.text);
        break;
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace tavrin_app_lib::llm::cloud_client
