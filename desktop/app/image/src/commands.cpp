/*
 * Carries out the interface's image commands by turning their arguments into gRPC requests and the
 * cloud's replies into the records of types.hpp. A cloud command opens a channel, signed in except
 * for the model list, then builds its request, returns early with a network error if the call
 * fails, and converts the reply. The upload differs: it sends plain HTTP to an address obtained
 * earlier through image_get_upload_token. Creating a task hands it to task_manager, whose cache
 * folders image_list_tasks and image_redownload later read by task id. The functions keep no state
 * of their own between calls.
 */
#include "common/result.hpp"
#include "tavrin/image/commands.hpp"

#include <cmath>

#include "common/http.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/image/cloud_calls.hpp"
#include "tavrin/image/output_cache.hpp"
#include "tavrin/image/proto.hpp"
#include "tavrin/image/task_manager.hpp"
#include "tavrin/media/media_ref.hpp"
#include "tavrin/param_spec/proto.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::image::commands {

namespace {
namespace pb = ::desktop::interface::v1;
namespace cpb = ::common::types::v1;
using error::Error;
constexpr std::string_view kCommandsTarget = "tavrin_app_lib::image::commands";

using cloud_calls::call_signed_in;
using cloud_calls::fill_task_row;
using cloud_calls::non_empty;
using cloud_calls::seconds_of;
using cloud_calls::signed_in;

// A ratio limit JSON cannot carry (NaN, an infinity) would be written as null, which the stored
// catalogue then cannot read back; it limits nothing, so it is carried as 0, "no limit".
double ratio_limit(double r) { return std::isfinite(r) ? r : 0.0; }
}  // namespace

// Filled by position, and all three members are strings, so reordering EnumOption would compile
// and mix them up.
types::EnumOption enum_option_from_proto(const cpb::EnumOption& m) { return {m.value(), m.label(), m.applies_when()}; }

types::Int32RangeOption int32_range_option_from_proto(const cpb::Int32RangeOption& m) {
  // protobuf appends an underscore to a field name that is a C++ keyword, hence default_().
  return {m.min(), m.max(), m.default_(), m.applies_when()};
}

types::Int32Range int32_range_from_proto(const cpb::Int32Range& m) { return {m.min(), m.max(), m.default_()}; }

// The order below has to follow the members of types::MediaInputConstraint. The two ratios pass
// through ratio_limit because they are the floating-point fields and so can hold NaN or an
// infinity.
types::MediaInputConstraint media_input_constraint_from_proto(const pb::MediaInputConstraint& m) {
  return {{m.allowed_formats().begin(), m.allowed_formats().end()},
          m.max_bytes(),
          m.max_count(),
          m.min_duration_seconds(),
          m.max_duration_seconds(),
          m.total_max_duration_seconds(),
          m.min_dimension_px(),
          m.max_dimension_px(),
          ratio_limit(m.min_aspect_ratio()),
          ratio_limit(m.max_aspect_ratio()),
          m.min_pixels(),
          m.max_pixels(),
          m.min_fps(),
          m.max_fps()};
}

types::AspectRatioDimension aspect_ratio_dimension_from_proto(const pb::AspectRatioDimension& m) {
  return {m.aspect_ratio(), m.width(), m.height()};
}

types::ImageResolutionOption resolution_opt_from_proto(const pb::ImageResolutionOption& m) {
  // The dimensions start empty because each nested message needs its own conversion; the loop
  // keeps the cloud's order.
  types::ImageResolutionOption o{m.value(), m.label(), m.applies_when(), m.price_per_image_fen(), {}};
  for (const auto& d : m.dimensions()) o.dimensions.push_back(aspect_ratio_dimension_from_proto(d));
  return o;
}

types::ImageModelInfo model_info_from_proto(const pb::ImageModelInfo& m) {
  // nullopt holds the place of `generation`, the eighth member, which is filled below if the
  // message has one.
  types::ImageModelInfo info{m.model_id(),       m.brand(),          m.brand_display_name(),
                             m.display_name(),   m.description(),    m.is_recommended(),
                             m.supports_kling_elements(), std::nullopt, m.default_resolution(),
                             m.default_aspect_ratio()};
  // Reading an absent protobuf message gives a default instance, not an error. Without this test a
  // model with no image constraint would appear to have one with empty lists.
  if (m.has_generation()) {
    const auto& g = m.generation();
    types::ImageGenerationConstraint c;
    c.prompt_required = g.prompt_required();
    c.negative_prompt_supported = g.negative_prompt_supported();
    for (const auto& r : g.count_ranges()) c.count_ranges.push_back(int32_range_option_from_proto(r));
    for (const auto& a : g.aspect_ratios()) c.aspect_ratios.push_back(enum_option_from_proto(a));
    for (const auto& r : g.resolutions()) c.resolutions.push_back(resolution_opt_from_proto(r));
    // The same presence test keeps "no reference input declared" apart from a slot whose limits
    // are all 0.
    if (g.has_reference_input()) c.reference_input = media_input_constraint_from_proto(g.reference_input());
    c.input_price_per_image_fen = g.input_price_per_image_fen();
    c.input_free_image_count = g.input_free_image_count();
    // The presence flag goes along because extra_schema() yields a default message when the field
    // is absent, which alone could not be told from an empty schema.
    c.extra_schema = param_spec::schema_from_proto(g.has_extra_schema(), g.extra_schema());
    info.generation = std::move(c);
  }
  return info;
}

error::Result<types::ImageModelsResponse> image_list_models(shell::App& app) {
  common::log::info(kCommandsTarget, "[Image] Fetching model list...");
  // The catalogue is readable without an account, so this command uses the public channel and
  // works before sign-in.
  auto channel = TAVRIN_TRY_MAP(grpc_client::create_public_client(app),
                                [&](auto&& e) { return Error::network("Failed to create gRPC client: " + e); });
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopImageServiceClient(channel).list_image_models(pb::ListImageModelsRequest{}),
                              [&](auto&& e) { return Error::network(e.message); });
  // A reference into `reply`, which therefore has to stay alive until the last model is converted.
  const auto& r = reply.message;
  common::log::info(kCommandsTarget, "[Image] Got {} models, default={}", r.models_size(), r.default_model());
  types::ImageModelsResponse out;
  out.models.reserve(static_cast<std::size_t>(r.models_size()));
  for (const auto& m : r.models()) out.models.push_back(model_info_from_proto(m));
  out.default_model = r.default_model();
  return out;
}

// Takes the command by value so that strings and image references can be moved into the message
// instead of copied. The values are not checked here; a count of 0 is sent as 0.
pb::ImageGenerationCommand generation_cmd_to_proto(types::ImageGenerationCommand cmd) {
  pb::ImageGenerationCommand m;
  m.set_prompt(std::move(cmd.prompt));
  // add_images appends an empty message and returns a pointer to it, which the converted reference
  // then overwrites, so the order of the images is kept.
  for (auto& ref : cmd.images) *m.add_images() = media::into_proto(std::move(ref));
  m.set_aspect_ratio(std::move(cmd.aspect_ratio));
  m.set_resolution(std::move(cmd.resolution));
  m.set_count(cmd.count);
  m.set_negative_prompt(std::move(cmd.negative_prompt));
  *m.mutable_parameters() = param_spec::parameters_to_proto(cmd.extra_params);
  // mutable_kling_extras creates the submessage, so calling it without this test would mark the
  // extras as present for every model. Extras with an empty id list are still sent as present.
  if (cmd.kling_extras) {
    auto* k = m.mutable_kling_extras();
    for (auto id : cmd.kling_extras->element_ids) k->add_element_ids(id);
  }
  return m;
}

// Asks the cloud once and neither waits for the task nor touches its follow-up, so calling it
// repeatedly does not disturb the polling.
error::Result<types::ImageTaskStatusInfo> image_get_task_status(shell::App& app, const std::string& task_id) {
  // TAVRIN_TRY leaves the function with the error if sign-in or the call fails; past this
  // statement `reply` is the bare message.
  auto reply = TAVRIN_TRY(call_signed_in(app, "Failed to create gRPC client: ", [&](grpc_client::CloudChannel& channel) {
    pb::GetImageTaskStatusRequest request;
    request.set_task_id(task_id);
    return grpc_client::DesktopImageServiceClient(channel).get_image_task_status(request);
  }));
  const auto& r = reply;
  return types::ImageTaskStatusInfo{r.task_id(), types::image_state_from_wire(r.status()), non_empty(r.error_message())};
}

// Returns the addresses as the cloud gives them and downloads nothing; image_redownload makes the
// same request and then stores the files.
error::Result<types::ImageTaskResult> image_get_result(shell::App& app, const std::string& task_id) {
  auto reply = TAVRIN_TRY(call_signed_in(app, "Failed to create gRPC client: ", [&](grpc_client::CloudChannel& channel) {
    pb::GetImageResultRequest request;
    request.set_task_id(task_id);
    return grpc_client::DesktopImageServiceClient(channel).get_image_result(request);
  }));
  const auto& r = reply;
  // Positional again: the order follows types::ImageTaskResult, and the inner braces build the
  // vector of addresses from the repeated field's iterators.
  return types::ImageTaskResult{r.task_id(),
                                types::image_state_from_wire(r.status()),
                                {r.image_urls().begin(), r.image_urls().end()},
                                r.settled_balance(),
                                non_empty(r.error_message()),
                                seconds_of(r.has_result_expires_at(), r.result_expires_at())};
}

error::Result<upload::UploadCredentials> image_get_upload_token(shell::App& app, const std::string& filename) {
  common::log::info(kCommandsTarget, "[Image] Getting upload token for: {}", filename);
  auto channel = TAVRIN_TRY(signed_in(app, "Failed to create gRPC client: "));
  pb::GetImageUploadTokenRequest request;
  request.set_filename(filename);
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopImageServiceClient(channel).get_image_upload_token(request),
                              [&](auto&& e) { return Error::network(e.message); });
  const auto& r = reply.message;
  // The query of a presigned address holds its signature, which grants the upload, so the log gets
  // the address cut before "?".
  common::log::info(kCommandsTarget, "[Image] Got upload token: key={}, upload_url={}", r.key(), output_cache::redact(r.upload_url()));
  // An absent expiry becomes 0 here, so 0 means unknown and not a time in 1970.
  return upload::UploadCredentials{r.upload_url(), r.key(), r.has_expires_at() ? r.expires_at().seconds() : 0};
}

// Needs no App and no sign-in, since the credentials already carry the permission. On either
// failure the progress channel and the returned error get the same text.
error::Result<std::string> image_upload_bytes(const upload::UploadCredentials& credentials,
                                                     const std::vector<std::uint8_t>& data,
                                                     const shell::Channel<upload::UploadProgress>& on_progress) {
  on_progress.send(upload::UploadStarted{data.size()});
  common::http::Request request;
  request.method = "PUT";
  request.url = credentials.upload_url;
  request.headers = {{"Content-Type", "image/png"}};
  // Copied by iterator range, so zero bytes inside the image do not end the body early.
  request.body = std::string(data.begin(), data.end());
  request.max_body_bytes = 1u << 20;
  auto answer = common::http::send(request);
  if (!answer) {
    // The client's words may carry the address; its signed query stays out of the text.
    std::string why = answer.error();
    // Searching for an empty string succeeds at position 0, hence the extra test on the address.
    // For an address ending in "?sig=abc", the text keeps only what stands before the "?".
    if (auto at = why.find(credentials.upload_url); at != std::string::npos && !credentials.upload_url.empty())
      why.replace(at, credentials.upload_url.size(), output_cache::redact(credentials.upload_url));
    std::string text = "Upload failed: " + why;
    // Sent before the move below, which leaves `text` without its content.
    on_progress.send(upload::UploadFailed{text});
    return std::unexpected(Error::network(std::move(text)));
  }
  // Any 2xx counts as stored, for example 200 as well as 204; a redirect such as 302 falls through
  // to the failure below.
  if (answer->status >= 200 && answer->status <= 299) {
    on_progress.send(upload::UploadCompleted{credentials.key});
    // The key, not the address, is what a later ImageGenerationCommand refers to.
    return credentials.key;
  }
  // The server may answer with bytes that are not UTF-8, so the body is converted before it joins
  // a text meant for the interface.
  std::string text =
      "Upload failed with status " + common::http::status_text(answer->status) + ": " + common::lossy_utf8(answer->body);
  on_progress.send(upload::UploadFailed{text});
  // Other and not network, because the server was reached and refused; callers can tell the two
  // cases apart by the kind of error.
  return std::unexpected(Error::other(std::move(text)));
}

// Runs in a fixed order: sign in, copy the snapshot, move the request into the message, call the
// cloud, start the follow-up. A failure at sign-in or in the call returns before any follow-up
// exists.
error::Result<types::ImageTaskCreated> image_create_task(shell::App& app, types::ImageCreateRequest req) {
  common::log::info(kCommandsTarget, "[Image] Creating task: model={}", req.model_id);
  auto channel = TAVRIN_TRY(signed_in(app, "Failed to create gRPC client: "));
  // Has to come before the command is moved into the request below; afterwards both strings would
  // be left in an unspecified state and the completion event could lose them.
  task_manager::CompletionSnapshot snapshot{req.command.resolution, req.command.aspect_ratio};
  pb::CreateImageTaskRequest request;
  request.set_model_id(std::move(req.model_id));
  request.set_source(types::gen_source_number(req.source));
  // Touching mutable_workflow_context would create the submessage, so it is left alone for a
  // request without a workflow.
  if (req.workflow_context) {
    auto* w = request.mutable_workflow_context();
    w->set_workflow_id(std::move(req.workflow_context->workflow_id));
    w->set_workflow_name(std::move(req.workflow_context->workflow_name));
    w->set_workflow_run_id(std::move(req.workflow_context->workflow_run_id));
  }
  *request.mutable_command() = generation_cmd_to_proto(std::move(req.command));
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopImageServiceClient(channel).create_image_task(request),
                              [&](auto&& e) { return Error::network(e.message); });
  const auto& r = reply.message;
  common::log::info(kCommandsTarget, "[Image] Task created: id={}, estimated_cost={}", r.task_id(), r.estimated_cost());
  // Uses the id the cloud assigned, under which the snapshot is kept until completion. It returns
  // at once, so the reply below does not wait for the images.
  task_manager::start_polling(app, r.task_id(), std::move(snapshot));
  // The state is the one the cloud reported at creation; later changes reach the interface through
  // the follow-up or image_get_task_status.
  return types::ImageTaskCreated{r.task_id(), types::image_state_from_wire(r.status()), r.estimated_cost()};
}

// Joins two sources: the cloud supplies the rows and their order, the local cache supplies the
// file paths.
error::Result<types::ImageTasksListResponse> image_list_tasks(shell::App& app, std::optional<std::int32_t> limit,
                                                                     std::optional<std::int32_t> offset,
                                                                     std::optional<types::GenSource> source) {
  auto channel = TAVRIN_TRY(signed_in(app, "Failed to create gRPC client: "));
  pb::ListImageTasksRequest request;
  // Replaces a missing limit only; an explicit 0 is sent as 0.
  request.set_limit(limit.value_or(50));
  request.set_offset(offset.value_or(0));
  // Left unset when no source is given, so the request names neither 1 nor 2.
  if (source) request.set_source(types::gen_source_number(*source));
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopImageServiceClient(channel).list_image_tasks(request),
                              [&](auto&& e) { return Error::network(e.message); });
  const auto& r = reply.message;
  types::ImageTasksListResponse out;
  out.total = r.total();
  // Looks into one cache folder per row, so a page of 50 tasks means up to 50 folder listings.
  for (const auto& t : r.tasks()) {
    types::ImageTaskListItem row;
    // Fills the members inherited from TaskRowBase; the image's own two, `item` and `local_paths`,
    // follow below.
    fill_task_row(row, t, types::image_state_from_wire(t.status()));
    if (t.has_history()) {
      const auto& h = t.history();
      // Positional, with nullopt last for kling_extras, which is set next if the record has it.
      types::ImageGenerationHistory item{h.prompt(),
                                         h.aspect_ratio(),
                                         h.resolution(),
                                         h.count(),
                                         h.negative_prompt(),
                                         {h.reference_image_urls().begin(), h.reference_image_urls().end()},
                                         std::nullopt};
      if (h.has_kling_extras())
        item.kling_extras = types::KlingImageExtras{{h.kling_extras().element_ids().begin(), h.kling_extras().element_ids().end()}};
      row.item = std::move(item);
    }
    // A task id that may not name a folder gets no local paths.
    row.local_paths = task_manager::image_output_paths(app, row.task_id);
    // The move comes last because the path lookup above still reads row.task_id.
    out.tasks.push_back(std::move(row));
  }
  return out;
}

// Checks run from cheap to costly: the id, then the state, then the addresses, and downloads start
// after all three pass.
error::Result<std::vector<std::string>> image_redownload(shell::App& app, const std::string& task_id) {
  // Refused before any network call, since the id will name a folder. An id such as ".." would
  // otherwise lead out of the kind's folder.
  if (!output_cache::is_safe_task_id(task_id))
    return std::unexpected(Error::invalid_parameters("invalid task id: " + common::lossy_utf8(task_id)));
  auto result = TAVRIN_TRY(call_signed_in(app, "gRPC client: ", [&](grpc_client::CloudChannel& channel) {
    pb::GetImageResultRequest request;
    request.set_task_id(task_id);
    return grpc_client::DesktopImageServiceClient(channel).get_image_result(request);
  }));
  const auto& r = result;
  // Pending, processing, failed and unknown status numbers all end here.
  if (types::image_state_from_wire(r.status()) != types::ImageTaskState::Completed)
    return std::unexpected(Error::other("任务未完成，无法下载"));
  if (r.image_urls().empty()) return std::unexpected(Error::other("云端产物暂不可用或已过期"));
  auto paths = task_manager::download_outputs(app, task_id, {r.image_urls().begin(), r.image_urls().end()});
  // An error is returned only if no image is present afterwards. With 4 addresses and 3 files in
  // the folder the call succeeds with 3 paths, so a caller that needs the full set has to compare
  // counts.
  if (paths.empty()) return std::unexpected(Error::other("下载失败，请稍后重试"));
  return paths;
}

// Binds command names to the functions above. The names in braces stand for the lambda's
// parameters in order, leaving out App, so adding, removing or reordering a parameter means
// changing both.
void register_image_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;
  t.add("image_list_models", Mode::Blocking, {}, [](App& app) { return image_list_models(app); },
        " List available image generation models from server");
  // The lambda takes the request by value and moves it on, because image_create_task consumes it.
  t.add("image_create_task", Mode::Blocking, {"request"},
        [](App& app, types::ImageCreateRequest request) { return image_create_task(app, std::move(request)); },
        " Create an image generation task");
  t.add("image_get_task_status", Mode::Blocking, {"task_id"},
        [](App& app, std::string task_id) { return image_get_task_status(app, task_id); }, "");
  t.add("image_get_result", Mode::Blocking, {"task_id"},
        [](App& app, std::string task_id) { return image_get_result(app, task_id); }, "");
  t.add("image_get_upload_token", Mode::Blocking, {"filename"},
        [](App& app, std::string filename) { return image_get_upload_token(app, filename); },
        " Get a presigned PUT URL for uploading a reference image into the cloud's temporary storage; wrap the\n"
        " returned key as a `kodoKey` MediaRef inside `ImageGenerationCommand.images`");
  // The one handler here without an App parameter, and the one whose mode is wrapped in
  // without_settings.
  t.add("image_upload_bytes", shell::without_settings(Mode::Blocking), {"credentials", "data", "on_progress"},
        [](upload::UploadCredentials credentials, std::vector<std::uint8_t> data,
           shell::Channel<upload::UploadProgress> on_progress) {
          return image_upload_bytes(credentials, data, on_progress);
        },
        " Upload raw bytes through a presigned PUT URL (reserved for future use)");
  // All three parameters are optional; image_list_tasks supplies the defaults, so they are not
  // repeated here.
  t.add("image_list_tasks", Mode::Blocking, {"limit", "offset", "source"},
        [](App& app, std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
           std::optional<types::GenSource> source) { return image_list_tasks(app, limit, offset, source); },
        "");
  t.add("image_redownload", Mode::Blocking, {"task_id"},
        [](App& app, std::string task_id) { return image_redownload(app, task_id); },
        " Re-download all outputs of a completed image task into the local cache");
}

}  // namespace tavrin_app_lib::image::commands
