/*
 * Runs the video commands against the cloud: arguments become a protobuf request, the call goes
 * out over a channel, and the reply is turned into the records of types.hpp. The catalogue
 * commands use a public channel, the others one that needs a signed-in user. Creating a task also
 * hands it to task_manager, which follows it to the end, and the redownload command uses the same
 * cache folder as that follow-up. Conversions from and to messages sit between the commands and
 * hold no state. Failed calls come back as error values, and the last function puts the commands
 * into the dispatcher's table.
 */
#include "common/result.hpp"
#include "tavrin/video/commands.hpp"

#include "common/log.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "common/utf8.hpp"
#include "tavrin/image/cloud_calls.hpp"
#include "tavrin/image/output_cache.hpp"
#include "tavrin/image/proto.hpp"
#include "tavrin/media/media_ref.hpp"
#include "tavrin/param_spec/proto.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/video/proto.hpp"
#include "tavrin/video/task_manager.hpp"

namespace tavrin_app_lib::video::commands {

namespace {
namespace pb = ::desktop::interface::v1;
using error::Error;
// The log target for the commands. The cache messages in video_redownload use the task manager's
// target instead, so they appear beside those of the normal download.
constexpr std::string_view kCommandsTarget = "tavrin_app_lib::video::commands";

namespace cache = image::output_cache;

using image::cloud_calls::call_signed_in;
using image::cloud_calls::fill_task_row;
using image::cloud_calls::non_empty;
using image::cloud_calls::seconds_of;
using image::cloud_calls::signed_in;

// A template because the three upload calls answer with different message types that have the same
// accessors.
template <class Response>
upload::UploadCredentials credentials_of(const Response& r) {
  // An expiry of 0 means the cloud sent none. Callers should not read it as a moment in 1970.
  return {r.upload_url(), r.key(), r.has_expires_at() ? r.expires_at().seconds() : 0};
}

// Presence has to be passed separately: the getter of an unset protobuf submessage returns a
// default instance, which looks the same as a slot sent with zero limits. That default is also why
// callers may evaluate both arguments when the slot is absent.
std::optional<types::MediaInputConstraint> slot(bool present, const pb::MediaInputConstraint& m) {
  if (!present) return std::nullopt;
  return image::commands::media_input_constraint_from_proto(m);
}
}  // namespace

// Positional, so the arguments must follow the member order of the record. The first two are both
// bool, and the compiler would not notice a swap.
types::VideoResolutionPrice resolution_price_from_proto(const pb::VideoResolutionPrice& m) {
  return {m.audio(), m.has_reference_video(), m.price_per_second_fen()};
}

// The empty braces stand for the prices, which the loop then appends in the cloud's order.
types::VideoResolutionOption resolution_opt_from_proto(const pb::VideoResolutionOption& m) {
  types::VideoResolutionOption o{m.value(), m.label(), m.applies_when(), {}};
  for (const auto& p : m.prices()) o.prices.push_back(resolution_price_from_proto(p));
  return o;
}

// Copies the constraint member by member. A field added to the message has no effect until it gets
// a line here; until then the record keeps its default.
types::VideoModeConstraint mode_constraint_from_proto(const pb::VideoModeConstraint& m) {
  types::VideoModeConstraint c;
  c.prompt_required_when = m.prompt_required_when();
  c.prompt_supported_when = m.prompt_supported_when();
  c.negative_prompt_supported = m.negative_prompt_supported();
  c.audio_supported = m.audio_supported();
  // Tested first so that a missing range stays empty instead of becoming a range of zeros.
  if (m.has_duration_range()) c.duration_range = image::commands::int32_range_from_proto(m.duration_range());
  c.duration_options.assign(m.duration_options().begin(), m.duration_options().end());
  for (const auto& a : m.aspect_ratios()) c.aspect_ratios.push_back(image::commands::enum_option_from_proto(a));
  // Copied even when empty, since the empty string tells the front end to use the model's default.
  c.default_aspect_ratio = m.default_aspect_ratio();
  for (const auto& r : m.resolutions()) c.resolutions.push_back(resolution_opt_from_proto(r));
  // The has_ call and the getter must name the same field in these lines. A mismatch would compile
  // and show one input's limits under another's name.
  c.first_frame_input = slot(m.has_first_frame_input(), m.first_frame_input());
  c.last_frame_input = slot(m.has_last_frame_input(), m.last_frame_input());
  c.reference_image_input = slot(m.has_reference_image_input(), m.reference_image_input());
  c.reference_video_input = slot(m.has_reference_video_input(), m.reference_video_input());
  c.image_video_total_max = m.image_video_total_max();
  c.audio_url_input = slot(m.has_audio_url_input(), m.audio_url_input());
  c.driving_audio_input = slot(m.has_driving_audio_input(), m.driving_audio_input());
  c.bound_audio_input = slot(m.has_bound_audio_input(), m.bound_audio_input());
  c.standalone_audio_input = slot(m.has_standalone_audio_input(), m.standalone_audio_input());
  c.source_video_input = slot(m.has_source_video_input(), m.source_video_input());
  c.supports_last_frame = m.supports_last_frame();
  // Takes presence and message separately for the same reason as slot, so a mode without private
  // parameters can be told from one with an empty schema.
  c.extra_schema = param_spec::schema_from_proto(m.has_extra_schema(), m.extra_schema());
  return c;
}

// Converts one model with its nested modes, going through mode_constraint_from_proto and from
// there down to the single prices.
types::VideoModelInfo model_info_from_proto(const pb::VideoModelInfo& m) {
  types::VideoModelInfo info;
  info.model_id = m.model_id();
  info.brand = m.brand();
  info.brand_display_name = m.brand_display_name();
  info.display_name = m.display_name();
  info.description = m.description();
  info.is_recommended = m.is_recommended();
  info.supports_kling_elements = m.supports_kling_elements();
  info.supports_multi_shot = m.supports_multi_shot();
  info.multi_shot_applies_when = m.multi_shot_applies_when();
  // A protobuf map iterates in no defined order. Inserting into std::map sorts the keys, so i2v
  // comes before t2v however the message was laid out.
  for (const auto& [key, mode] : m.modes()) info.modes.emplace(key, mode_constraint_from_proto(mode));
  info.default_resolution = m.default_resolution();
  info.default_aspect_ratio = m.default_aspect_ratio();
  info.min_billable_numerator_when_ref_video = m.min_billable_numerator_when_ref_video();
  info.min_billable_denominator_when_ref_video = m.min_billable_denominator_when_ref_video();
  // Keys are copied as they come; a mode without an entry stays absent, which means its input
  // video is not billed.
  for (const auto& [key, how] : m.input_video_billing()) info.input_video_billing.emplace(key, how);
  return info;
}

// The initializer follows the member order of the record, and its last empty braces are the tag
// list filled by the loop. The range in braces copies the repeated URL field into a vector.
types::KlingElement kling_element_from_proto(const pb::KlingElement& m) {
  types::KlingElement e{m.element_id(),
                        m.element_name(),
                        m.element_description(),
                        m.element_type(),
                        m.frontal_image_url(),
                        {m.refer_image_urls().begin(), m.refer_image_urls().end()},
                        m.owned_by(),
                        m.status(),
                        {}};
  for (const auto& t : m.tag_list()) e.tag_list.push_back({t.id(), t.name()});
  return e;
}

// Needs no sign-in, so the model list is available before the user logs in. It fails either while
// the channel is made or during the call, and only the first kind of failure gets the text about
// the client as a prefix.
error::Result<types::VideoModelsResponse> video_list_models(shell::App& app) {
  common::log::info(kCommandsTarget, "[Video] Fetching model list...");
  auto channel = TAVRIN_TRY_MAP(grpc_client::create_public_client(app),
                                [&](auto&& e) { return Error::network("Failed to create gRPC client: " + e); });
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopVideoServiceClient(channel).list_video_models(pb::ListVideoModelsRequest{}),
                              [&](auto&& e) { return Error::network(e.message); });
  const auto& r = reply.message;
  common::log::info(kCommandsTarget, "[Video] Got {} models, default={}", r.models_size(), r.default_model());
  types::VideoModelsResponse out;
  // Room for all models at once, so the vector does not move its large entries while it grows.
  out.models.reserve(static_cast<std::size_t>(r.models_size()));
  for (const auto& m : r.models()) out.models.push_back(model_info_from_proto(m));
  out.default_model = r.default_model();
  return out;
}

// Fetches a single page and does not go on to the next one. The size of the whole list is not
// known from the result.
error::Result<types::ListKlingElementsResponse> video_list_kling_elements(shell::App& app,
                                                                                std::optional<std::int32_t> page_num,
                                                                                std::optional<std::int32_t> page_size) {
  auto channel = TAVRIN_TRY_MAP(grpc_client::create_public_client(app),
                                [&](auto&& e) { return Error::network("Failed to create gRPC client: " + e); });
  pb::ListKlingElementsRequest request;
  // The defaults replace absent arguments only. Page 2 without a size asks for page 2 with 500
  // entries, but an explicit 0 is sent as 0.
  request.set_page_num(page_num.value_or(1));
  request.set_page_size(page_size.value_or(500));
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopVideoServiceClient(channel).list_kling_elements(request),
                              [&](auto&& e) { return Error::network(e.message); });
  const auto& r = reply.message;
  common::log::info(kCommandsTarget, "[Video] ListKlingElements: {} elements", r.elements_size());
  types::ListKlingElementsResponse out;
  for (const auto& e : r.elements()) out.elements.push_back(kling_element_from_proto(e));
  // Taken from the reply, so a caller sees the page the cloud says it served.
  out.page_num = r.page_num();
  out.page_size = r.page_size();
  return out;
}

// The one place that knows the cloud's numbers. Creation, status, result, history and redownload
// all go through it, so a change here reaches each of them.
types::VideoTaskState task_state_from_proto(std::int32_t status) {
  using S = types::VideoTaskState;
  switch (status) {
    case 2: return S::Processing;
    case 3: return S::Completed;
    case 4: return S::Failed;
    case 5: return S::Queued;
    case 6: return S::Running;
    case 7: return S::Cancelled;
    case 8: return S::Expired;
    // Numbers such as 0, 1 or 9 end here. A status that this program does not know therefore looks
    // unfinished, and video_redownload refuses it.
    default: return S::Pending;
  }
}

// Takes its argument by value so that the strings can be moved out. The order of the ids is kept
// because the prompt counts on it. The switch and the shot type are set without looking at each
// other.
pb::KlingExtras kling_extras_to_proto(types::KlingExtras k) {
  pb::KlingExtras m;
  for (auto id : k.element_ids) m.add_element_ids(id);
  m.set_multi_shot(k.multi_shot);
  m.set_shot_type(std::move(k.shot_type));
  for (auto& seg : k.multi_prompt) {
    auto* s = m.add_multi_prompt();
    s->set_index(seg.index);
    s->set_prompt(std::move(seg.prompt));
    s->set_duration(seg.duration);
  }
  return m;
}


// Shared by nothing but the reference mode; the caller moves each reference in. The media are
// moved on, so the argument is used up.
pb::VideoReference reference_to_proto(types::VideoReference r) {
  pb::VideoReference m;
  // The kind alone picks the branch. An image that arrives with a duration of 5 and Kling options
  // is sent with its medium and without those two.
  if (r.kind == types::VideoReferenceKind::Image) {
    *m.mutable_image() = media::into_proto(std::move(r.media));
  } else {
    *m.mutable_video() = media::into_proto(std::move(r.media));
    m.set_video_duration_seconds(r.video_duration_seconds);
    if (r.kling_extras) m.mutable_kling_extras()->set_keep_original_sound(r.kling_extras->keep_original_sound);
  }
  // Touching mutable_wan_extras makes the submessage present. A request with empty Wan options is
  // thus sent differently from one with none.
  if (r.wan_extras) {
    auto* w = m.mutable_wan_extras();
    // Without a clip the audio member stays unset, while the length below is still written.
    if (r.wan_extras->bound_audio) *w->mutable_bound_audio() = media::into_proto(std::move(*r.wan_extras->bound_audio));
    w->set_bound_audio_duration_seconds(r.wan_extras->bound_audio_duration_seconds);
  }
  return m;
}

namespace {
// Fills what the four modes have in common. It works for any command and message pair with the
// same member and setter names, so a mode that lacks one fails to compile. The strings are moved
// out of the command: call it once, and do not read those strings afterwards. The members special
// to a mode are untouched and can still be used by the caller.
template <class Cmd, class Msg>
void common_into(Cmd& c, Msg* m) {
  m->set_prompt(std::move(c.prompt));
  m->set_negative_prompt(std::move(c.negative_prompt));
  m->set_aspect_ratio(std::move(c.aspect_ratio));
  m->set_resolution(std::move(c.resolution));
  m->set_duration(c.duration);
  m->set_audio(c.audio);
  *m->mutable_parameters() = param_spec::parameters_to_proto(c.extra_params);
  // Leaves the member unset for a request without Kling options, which is the normal case for
  // other brands.
  if (c.kling_extras) *m->mutable_kling_extras() = kling_extras_to_proto(std::move(*c.kling_extras));
}
}  // namespace

// Owns the command and empties it while writing. The chosen mutable_ call creates the one command
// member that fits, and the cloud recognises the mode by it. The cast to the plain variant at the
// end gives std::visit its base type, as VideoCommand only derives from it.
void command_to_proto(types::VideoCommand command, pb::CreateVideoTaskRequest& request) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        // if constexpr is needed here: the lambda is compiled once for each command type, and an
        // ordinary if would also compile the branches that use members the type does not have.
        if constexpr (std::is_same_v<C, types::VideoT2vCommand>) {
          auto* m = request.mutable_t2v();
          common_into(c, m);
          // The optional is checked twice, once for the options and once for the clip inside them,
          // because either can be missing.
          if (c.wan_extras) {
            auto* w = m->mutable_wan_extras();
            if (c.wan_extras->audio_url) *w->mutable_audio_url() = media::into_proto(std::move(*c.wan_extras->audio_url));
            w->set_audio_url_duration_seconds(c.wan_extras->audio_url_duration_seconds);
          }
        } else if constexpr (std::is_same_v<C, types::VideoI2vCommand>) {
          auto* m = request.mutable_i2v();
          common_into(c, m);
          // The two frames are independent. With a first frame only, the last one stays unset and
          // the request is plain image-to-video.
          if (c.first_frame) *m->mutable_first_frame() = media::into_proto(std::move(*c.first_frame));
          if (c.last_frame) *m->mutable_last_frame() = media::into_proto(std::move(*c.last_frame));
          if (c.wan_extras) {
            auto* w = m->mutable_wan_extras();
            if (c.wan_extras->driving_audio)
              *w->mutable_driving_audio() = media::into_proto(std::move(*c.wan_extras->driving_audio));
            w->set_driving_audio_duration_seconds(c.wan_extras->driving_audio_duration_seconds);
          }
        } else if constexpr (std::is_same_v<C, types::VideoR2vCommand>) {
          auto* m = request.mutable_r2v();
          common_into(c, m);
          // Appends in the order of the request, so positions in the message equal those in the
          // command.
          for (auto& r : c.references) *m->add_references() = reference_to_proto(std::move(r));
          if (c.seedance_extras) {
            auto* s = m->mutable_seedance_extras();
            // Clips and lengths are appended to separate repeated fields. Both loops keep their
            // order, so entry i of one still belongs to entry i of the other.
            for (auto& a : c.seedance_extras->standalone_audio) *s->add_standalone_audio() = media::into_proto(std::move(a));
            for (auto d : c.seedance_extras->standalone_audio_durations_seconds) s->add_standalone_audio_durations_seconds(d);
          }
        } else {
          // What is left is VideoV2vCommand. A fifth command type would land in this branch, so it
          // needs a case of its own above.
          auto* m = request.mutable_v2v();
          common_into(c, m);
          if (c.source_video) *m->mutable_source_video() = media::into_proto(std::move(*c.source_video));
          for (auto& r : c.reference_images) *m->add_reference_images() = media::into_proto(std::move(r));
          // Plain numbers and flags are written without a test; 0 and false are the values an
          // unset field has anyway.
          m->set_source_video_duration_seconds(c.source_video_duration_seconds);
          m->set_keep_original_sound(c.keep_original_sound);
        }
      },
      static_cast<std::variant<types::VideoT2vCommand, types::VideoI2vCommand, types::VideoR2vCommand,
                               types::VideoV2vCommand>&>(command));
}

// Copies three values and leaves the command as it was. The generic lambda fits all four types
// since they use the same names for these members.
task_manager::CompletionSnapshot completion_snapshot(const types::VideoCommand& command) {
  return std::visit([](const auto& c) { return task_manager::CompletionSnapshot{c.resolution, c.aspect_ratio, c.audio}; },
                    static_cast<const std::variant<types::VideoT2vCommand, types::VideoI2vCommand,
                                                   types::VideoR2vCommand, types::VideoV2vCommand>&>(command));
}

// The steps depend on their order: sign-in is checked before any work, the snapshot is taken while
// the command is still whole, and the follow-up begins after the cloud has given an id. An error
// on the way returns early and leaves nothing to follow.
error::Result<types::VideoTaskCreated> video_create_task(shell::App& app, types::VideoCreateRequest req) {
  static constexpr std::string_view kModes[] = {"T2v", "I2v", "R2v", "V2v"};
  // The variant's index selects the name, so an image command with index 1 is logged as I2v. The
  // table must keep the order of VideoCommand. The line also has to stay above the move of
  // model_id.
  common::log::info(kCommandsTarget, "[Video] Creating task: model={}, mode={}", req.model_id, kModes[req.command.index()]);
  auto channel = TAVRIN_TRY(signed_in(app, "Failed to create gRPC client: "));
  // Must come before command_to_proto, which moves the strings away. Taken later, the completion
  // event could lose its resolution and aspect ratio.
  auto snapshot = completion_snapshot(req.command);
  pb::CreateVideoTaskRequest request;
  request.set_model_id(std::move(req.model_id));
  request.set_source(image::types::gen_source_number(req.source));
  // Created on demand, so a request from outside a workflow carries no empty context.
  if (req.workflow_context) {
    auto* w = request.mutable_workflow_context();
    w->set_workflow_id(std::move(req.workflow_context->workflow_id));
    w->set_workflow_name(std::move(req.workflow_context->workflow_name));
    w->set_workflow_run_id(std::move(req.workflow_context->workflow_run_id));
  }
  command_to_proto(std::move(req.command), request);
  // On failure the function returns here and start_polling is not reached.
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopVideoServiceClient(channel).create_video_task(request),
                              [&](auto&& e) { return Error::network(e.message); });
  const auto& r = reply.message;
  common::log::info(kCommandsTarget, "[Video] Task created: id={}, estimated_cost={}", r.task_id(), r.estimated_cost());
  // Hands over the cloud's id and the snapshot. The result of the follow-up arrives later as an
  // event, not through this function's return value.
  task_manager::start_polling(app, r.task_id(), std::move(snapshot));
  // Still reads from the reply, which lives until the end of the function.
  return types::VideoTaskCreated{r.task_id(), task_state_from_proto(r.status()), r.estimated_cost(), r.duration()};
}

// A single look at the task; it does not start or change a follow-up. call_signed_in supplies the
// channel to the lambda and returns the message itself, so there is no .message step as in
// video_create_task.
error::Result<types::VideoTaskStatusInfo> video_get_task_status(shell::App& app, const std::string& task_id) {
  auto reply = TAVRIN_TRY(call_signed_in(app, "Failed to create gRPC client: ", [&](grpc_client::CloudChannel& channel) {
    pb::GetVideoTaskStatusRequest request;
    request.set_task_id(task_id);
    return grpc_client::DesktopVideoServiceClient(channel).get_video_task_status(request);
  }));
  const auto& r = reply;
  // The error text goes through non_empty to fit the optional member of the record.
  return types::VideoTaskStatusInfo{r.task_id(), task_state_from_proto(r.status()), non_empty(r.error_message())};
}

// Answers for a task in any state and does not check for completion. It leaves the local cache
// alone; video_redownload is the command that stores the file.
error::Result<types::VideoTaskResult> video_get_result(shell::App& app, const std::string& task_id) {
  auto reply = TAVRIN_TRY(call_signed_in(app, "Failed to create gRPC client: ", [&](grpc_client::CloudChannel& channel) {
    pb::GetVideoResultRequest request;
    request.set_task_id(task_id);
    return grpc_client::DesktopVideoServiceClient(channel).get_video_result(request);
  }));
  const auto& r = reply;
  // Positional, in the order of VideoTaskResult. The expiry is passed with its presence so that a
  // missing time does not become a number.
  return types::VideoTaskResult{r.task_id(),        task_state_from_proto(r.status()), r.video_url(),
                                r.video_duration(), r.settled_balance(),              non_empty(r.error_message()),
                                seconds_of(r.has_result_expires_at(), r.result_expires_at())};
}

// One function for three calls of the cloud. The kind selects the request type, the call and the
// word for the log, and the replies meet again in credentials_of.
error::Result<upload::UploadCredentials> video_get_upload_token(shell::App& app, UploadKind kind,
                                                                       const std::string& filename) {
  static constexpr std::string_view kWords[] = {"image", "video", "audio"};
  // Uses the enum's value as index: Audio is 2 and gives "audio". The words must therefore keep
  // the order of UploadKind.
  const std::string_view word = kWords[static_cast<int>(kind)];
  common::log::info(kCommandsTarget, "[Video] Getting {} upload token for: {}", word, filename);
  auto channel = TAVRIN_TRY(signed_in(app, "Failed to create gRPC client: "));
  grpc_client::DesktopVideoServiceClient client(channel);
  // A result has to hold something from the start, so it begins as an error, and the chosen case
  // replaces it through finish.
  error::Result<upload::UploadCredentials> out = std::unexpected(Error::network(""));
  // Generic because each call returns its own reply type. It writes to out by reference and turns
  // either outcome into the common result.
  auto finish = [&](auto reply) {
    if (!reply) out = std::unexpected(Error::network(reply.error().message));
    else out = credentials_of(reply->message);
  };
  switch (kind) {
    case UploadKind::Image: {
      pb::GetVideoReferenceImageUploadTokenRequest request;
      request.set_filename(filename);
      finish(client.get_video_reference_image_upload_token(request));
      break;
    }
    case UploadKind::Video: {
      pb::GetVideoReferenceVideoUploadTokenRequest request;
      request.set_filename(filename);
      finish(client.get_video_reference_video_upload_token(request));
      break;
    }
    case UploadKind::Audio: {
      pb::GetVideoAudioUploadTokenRequest request;
      request.set_filename(filename);
      finish(client.get_video_audio_upload_token(request));
      break;
    }
  }
  // Logged on success only. The log receives the URL through redact, while the caller gets it
  // complete.
  if (out) common::log::info(kCommandsTarget, "[Video] Got {} upload token: key={}, upload_url={}", word, out->key, cache::redact(out->upload_url));
  return out;
}

// Builds a history row in three steps: the common columns, the part that depends on the mode, then
// the path on this device. The path comes last because it uses the task id that the first step
// puts into the row.
types::VideoTaskListItem task_row_from_proto(shell::App& app, const pb::VideoTaskInfo& t) {
  types::VideoTaskListItem row;
  fill_task_row(row, t, task_state_from_proto(t.status()));
  row.video_duration = t.video_duration();
  // Sets mode and item in the same branch so that they cannot disagree. The initializers are
  // positional and must follow the history records in types.hpp.
  switch (t.item_case()) {
    case pb::VideoTaskInfo::kT2V: {
      const auto& h = t.t2v();
      row.mode = types::VideoMode::T2v;
      row.item = types::VideoT2vHistory{h.prompt(), h.aspect_ratio(), h.resolution(), h.duration(), h.audio(), h.negative_prompt()};
      break;
    }
    case pb::VideoTaskInfo::kI2V: {
      const auto& h = t.i2v();
      row.mode = types::VideoMode::I2v;
      // A frame the cloud did not record reads as an empty string from protobuf, and it is kept
      // that way.
      row.item = types::VideoI2vHistory{h.prompt(),   h.aspect_ratio(),    h.resolution(),      h.duration(),
                                        h.audio(),    h.negative_prompt(), h.first_frame_url(), h.last_frame_url()};
      break;
    }
    case pb::VideoTaskInfo::kR2V: {
      const auto& h = t.r2v();
      row.mode = types::VideoMode::R2v;
      // The last two initializers are both lists of strings, images first. Swapping them would
      // compile and show videos as images.
      row.item = types::VideoR2vHistory{h.prompt(),
                                        h.aspect_ratio(),
                                        h.resolution(),
                                        h.duration(),
                                        h.audio(),
                                        h.negative_prompt(),
                                        {h.reference_image_urls().begin(), h.reference_image_urls().end()},
                                        {h.reference_video_urls().begin(), h.reference_video_urls().end()}};
      break;
    }
    case pb::VideoTaskInfo::kV2V: {
      const auto& h = t.v2v();
      row.mode = types::VideoMode::V2v;
      // The source URL comes before the list of reference images, as in the record.
      row.item = types::VideoV2vHistory{h.prompt(),
                                        h.aspect_ratio(),
                                        h.resolution(),
                                        h.duration(),
                                        h.audio(),
                                        h.negative_prompt(),
                                        h.source_video_url(),
                                        {h.reference_image_urls().begin(), h.reference_image_urls().end()}};
      break;
    }
    // Reached when the message has no item, or one of a kind not listed here. The row is still
    // returned, with mode T2v and an empty item, so old or unusual tasks do not vanish from the
    // list.
    default: break;
  }
  // A task id that may not name a folder gets no local path.
  row.local_path = task_manager::video_output_path(app, row.task_id);
  return row;
}

// With neither number given it asks for 50 tasks from the start; a limit of 20 and an offset of 40
// ask for 20 tasks after skipping 40. As with the elements, an explicit 0 is sent unchanged.
error::Result<types::VideoTasksListResponse> video_list_tasks(shell::App& app, std::optional<std::int32_t> limit,
                                                                     std::optional<std::int32_t> offset,
                                                                     std::optional<image::types::GenSource> source) {
  auto channel = TAVRIN_TRY(signed_in(app, "Failed to create gRPC client: "));
  pb::ListVideoTasksRequest request;
  request.set_limit(limit.value_or(50));
  request.set_offset(offset.value_or(0));
  // Without a source the filter stays unset in the request, which is not the same as asking for
  // the default source.
  if (source) request.set_source(image::types::gen_source_number(*source));
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopVideoServiceClient(channel).list_video_tasks(request),
                              [&](auto&& e) { return Error::network(e.message); });
  types::VideoTasksListResponse out;
  out.total = reply.message.total();
  // Each row also looks for a local file, so the cost of a page grows with its length beyond the
  // cloud call.
  for (const auto& t : reply.message.tasks()) out.tasks.push_back(task_row_from_proto(app, t));
  return out;
}

// Checks in a fixed order: the id, the cloud's state, the URL, the folder, then the cache. A file
// that is already there saves the download but not the cloud call, and it is returned only if the
// task is completed and has a URL.
error::Result<std::string> video_redownload(shell::App& app, const std::string& task_id) {
  // Comes first because the id becomes the name of a folder below. A refused id causes neither a
  // cloud call nor a directory.
  if (!cache::is_safe_task_id(task_id))
    return std::unexpected(Error::invalid_parameters("invalid task id: " + common::lossy_utf8(task_id)));
  auto result = TAVRIN_TRY(call_signed_in(app, "gRPC client: ", [&](grpc_client::CloudChannel& channel) {
    pb::GetVideoResultRequest request;
    request.set_task_id(task_id);
    return grpc_client::DesktopVideoServiceClient(channel).get_video_result(request);
  }));
  const auto& r = result;
  // Compares with Completed alone, so failed, cancelled and expired tasks get the same answer as
  // running ones.
  if (task_state_from_proto(r.status()) != types::VideoTaskState::Completed)
    return std::unexpected(Error::other("任务未完成，无法下载"));
  // Tested separately, since a completed task may have no file left to offer.
  if (r.video_url().empty()) return std::unexpected(Error::other("云端产物暂不可用或已过期"));
  // Creates the folder that both the cache lookup and the download work in.
  auto dir = cache::make_task_dir(app, "video", task_id);
  if (!dir) {
    common::log::error("tavrin_app_lib::video::task_manager", "[Video] Cannot create task dir for {}: {}", task_id,
                       dir.error().display());
    // The cause is in the log line above; the user sees a general text without local paths.
    return std::unexpected(Error::other("下载失败，请稍后重试"));
  }
  // A hit ends the command without a download. To force a new copy, the cached file has to be gone
  // first.
  if (auto hit = task_manager::cached_output(*dir)) {
    const std::string p = common::path_text(hit->native());
    common::log::debug("tavrin_app_lib::video::task_manager", "[Video] Already cached: {}", p);
    return p;
  }
  // Passes on the path or the error of store_output, the same function the task manager offers for
  // storing a video in its folder.
  return task_manager::store_output(*dir, r.video_url());
}

// Connects command names with the functions above. The names in braces stand for the lambda's
// parameters after app, by position, so both lists must change together. All are registered as
// Blocking, as their work waits for the network.
void register_video_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;
  t.add("video_list_models", Mode::Blocking, {}, [](App& app) { return video_list_models(app); },
        " List available video generation models from server");
  // Optional parameters let the front end leave out a value; the defaults are applied in the
  // function, not here.
  t.add("video_list_kling_elements", Mode::Blocking, {"page_num", "page_size"},
        [](App& app, std::optional<std::int32_t> page_num, std::optional<std::int32_t> page_size) {
          return video_list_kling_elements(app, page_num, page_size);
        },
        " List official Kling elements (subjects) with Redis caching on server side");
  // The request arrives by value and is moved on, which spares a copy of its prompt and media.
  t.add("video_create_task", Mode::Blocking, {"request"},
        [](App& app, types::VideoCreateRequest request) { return video_create_task(app, std::move(request)); },
        " Create a video generation task.");
  t.add("video_get_task_status", Mode::Blocking, {"task_id"},
        [](App& app, std::string task_id) { return video_get_task_status(app, task_id); },
        " Get video generation task status");
  t.add("video_get_result", Mode::Blocking, {"task_id"},
        [](App& app, std::string task_id) { return video_get_result(app, task_id); },
        " Get video generation task result (video URL)");
  // This command and the next two differ in the UploadKind they pass. The kind is fixed by the
  // command's name and is not an argument of the front end.
  t.add("video_get_image_upload_token", Mode::Blocking, {"filename"},
        [](App& app, std::string filename) { return video_get_upload_token(app, UploadKind::Image, filename); },
        " Get upload credentials for video generation reference image");
  t.add("video_get_video_upload_token", Mode::Blocking, {"filename"},
        [](App& app, std::string filename) { return video_get_upload_token(app, UploadKind::Video, filename); },
        " Get upload credentials for R2V reference video");
  t.add("video_get_audio_upload_token", Mode::Blocking, {"filename"},
        [](App& app, std::string filename) { return video_get_upload_token(app, UploadKind::Audio, filename); },
        " Get upload credentials for video generation audio (T2V companion /\n"
        " I2V driving / R2V bound_audio / R2V standalone_audio — all share this RPC).");
  // The order of the names matters especially here: limit and offset have the same type, and a
  // swap would go unnoticed.
  t.add("video_list_tasks", Mode::Blocking, {"limit", "offset", "source"},
        [](App& app, std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
           std::optional<image::types::GenSource> source) { return video_list_tasks(app, limit, offset, source); },
        " List video generation task history");
  t.add("video_redownload", Mode::Blocking, {"task_id"},
        [](App& app, std::string task_id) { return video_redownload(app, task_id); },
        " 重新下载已完成视频的产物到本地缓存。历史卡片在本地文件缺失时调用（完成时下载失败 /\n"
        " 用户删了本地文件 / 第二台设备）。内部重新拉一次 GetVideoResult 拿新鲜现签 URL（6h TTL）\n"
        " 再下载，天然不受旧 URL 过期影响。云端对象已删 / 暂不可用时返回错误（前端 toast）。");
}

}  // namespace tavrin_app_lib::video::commands
