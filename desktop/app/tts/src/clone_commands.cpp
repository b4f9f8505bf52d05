/*
 * Runs voice cloning against the cloud: lists the clone models, obtains an upload address, sends
 * the sample and creates the task. A normal run takes the commands in that order, since the upload
 * needs the token's address and key and the task names its sample by key. The three commands that
 * call the cloud service open a signed-in channel of their own and turn failures into network
 * errors, and no state is kept here between calls. Once a task is created, following it is left to
 * task_manager.
 */
#include "common/result.hpp"
#include "tavrin/tts/clone_commands.hpp"

#include "common/log.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/tts/cloud_commands.hpp"
#include "tavrin/tts/task_manager.hpp"

namespace tavrin_app_lib::tts::clone_commands {

namespace {

namespace pb = ::desktop::interface::v1;
using error::Error;
constexpr std::string_view kCloneCommandsTarget = "tavrin_app_lib::tts::clone_commands";

// The prefix puts the calling command into the error text, such as "clone token client: ", so that
// the same failure can be told apart between commands.
error::Result<grpc_client::CloudChannel> signed_in(shell::App& app, std::string_view prefix) {
  auto channel = TAVRIN_TRY_MAP(grpc_client::create_authenticated_client(app),
                                [&](auto&& e) { return Error::network(std::string(prefix) + e); });
  return channel;
}

// A clone model names itself by its model id, not by the synthesis models' enumeration.
cloud_types::TtsModelInfo clone_model(const pb::TtsModelInfo& m) {
  // Filled by position, in the field order of TtsModelInfo.
  return {m.model_id(), m.display_name(), m.description(), m.price_per_thousand_chars(), m.max_chars_per_request(),
          {m.output_formats().begin(), m.output_formats().end()}, m.is_recommended(), m.group(),
          m.group_display_name()};
}

}  // namespace

error::Result<cloud_types::VoiceCloneModelsResponse> tts_clone_list_models(shell::App& app) {
  common::log::info(kCloneCommandsTarget, "[TTS][Clone] Fetching clone model list...");
  auto channel = TAVRIN_TRY(signed_in(app, "clone list_models client: "));
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopTtsServiceClient(channel).list_voice_clone_models({}),
                              [&](auto&& e) { return Error::network(e.message); });
  const auto& r = reply.message;
  common::log::info(kCloneCommandsTarget, "[TTS][Clone] Got {} clone model(s)", r.models_size());
  cloud_types::VoiceCloneModelsResponse out;
  for (const auto& m : r.models()) out.models.push_back(clone_model(m));
  // Protobuf getters return defaults for an unset message, so without this test a reply with no
  // requirements would come out as limits of zero instead of staying absent.
  if (r.has_sample_requirements()) {
    const auto& q = r.sample_requirements();
    out.sample_requirements = cloud_types::VoiceCloneSampleRequirements{
        {q.allowed_formats().begin(), q.allowed_formats().end()},
        q.max_size_bytes(),
        q.min_duration_ms(),
        q.max_duration_ms(),
        q.recommended_min_duration_ms(),
        q.recommended_max_duration_ms(),
        q.min_sample_rate_hz(),
        q.max_channels()};
  }
  return out;
}

error::Result<cloud_types::VoiceCloneUploadToken> tts_clone_get_upload_token(shell::App& app,
                                                                                    const std::string& file_name) {
  common::log::info(kCloneCommandsTarget, "[TTS][Clone] Requesting upload token for {}", file_name);
  auto channel = TAVRIN_TRY(signed_in(app, "clone token client: "));
  pb::GetVoiceCloneUploadTokenRequest request;
  request.set_file_name(file_name);
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopTtsServiceClient(channel).get_voice_clone_upload_token(request),
                              [&](auto&& e) { return Error::network(e.message); });
  const auto& r = reply.message;
  // Whole seconds; the timestamp's nanoseconds are dropped. With no expiry set, 0 is returned.
  return cloud_types::VoiceCloneUploadToken{r.upload_url(), r.key(), r.has_expires_at() ? r.expires_at().seconds() : 0};
}

// Needs neither the app nor a signed-in channel: the address and key from
// tts_clone_get_upload_token are what the upload client works with.
error::Result<void> tts_clone_upload_sample(const std::filesystem::path& local_path, const std::string& upload_url,
                                                   const std::string& key,
                                                   const shell::Channel<upload::UploadProgress>& on_progress) {
  upload::PresignedUploadClient client(upload::UploadCredentials{upload_url, key, 0});
  TAVRIN_TRY_VOID(upload::upload_file_with_channel(client, local_path, on_progress));
  return {};
}

error::Result<cloud_types::TtsTaskCreated> tts_clone_create_task(shell::App& app,
                                                                        const cloud_types::VoiceCloneCreateRequest& req) {
  common::log::info(kCloneCommandsTarget, "[TTS][Clone] Creating clone task: model={}, texts={}, sample={}", req.clone_model,
                    req.texts.size(), req.sample_file_name);
  // Only the first text names the files. With no texts the preview is empty yet still present, and
  // build_segment_filename gives an empty one the same substitute name as an absent one.
  std::string preview = req.texts.empty() ? std::string() : cloud_commands::text_preview(req.texts.front());
  auto channel = TAVRIN_TRY(signed_in(app, "clone create client: "));
  pb::CreateVoiceCloneTaskRequest request;
  request.set_clone_model(req.clone_model);
  request.set_sample_audio_key(req.sample_audio_key);
  request.set_sample_file_name(req.sample_file_name);
  for (const auto& t : req.texts) request.add_texts(t);
  // An absent ratio is sent as 1.0, so the cloud receives a number in both cases.
  request.set_speed_ratio(req.speed_ratio.value_or(1.0));
  request.set_pitch_ratio(req.pitch_ratio.value_or(1.0));
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopTtsServiceClient(channel).create_voice_clone_task(request),
                              [&](auto&& e) { return Error::network(e.message); });
  const auto& r = reply.message;
  common::log::info(kCloneCommandsTarget, "[TTS][Clone] Task created: id={}, chars={}, estimated_cost={}", r.task_id(),
                    r.character_count(), r.estimated_cost());
  // Reached only after the cloud accepted the task, so a failed creation leaves no follow-up
  // running. It returns at once, and the outcome of the synthesis arrives through events, not
  // through this function's return value.
  task_manager::start_polling(app, r.task_id(), std::move(preview));
  return cloud_types::TtsTaskCreated{r.task_id(), cloud_types::state_from_wire(r.status()), r.character_count(),
                                     r.estimated_cost()};
}

}  // namespace tavrin_app_lib::tts::clone_commands
