// The fifteen commands of speech synthesis and voice cloning, and the synthesis task commands' bodies.
#include "common/log.hpp"
#include "common/result.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/tts/clone_commands.hpp"
#include "tavrin/tts/cloud_commands.hpp"
#include "tavrin/tts/preview.hpp"
#include "tavrin/tts/sample_probe.hpp"
#include "tavrin/tts/task_manager.hpp"

namespace tavrin_app_lib::tts::cloud_commands {

namespace {

namespace pb = ::desktop::interface::v1;
using namespace cloud_types;
using error::Error;
constexpr std::string_view kCommandsTarget = "tavrin_app_lib::tts::cloud_commands";

// Opens a client for one command; the task functions below call it first, so being signed out
// fails before a request is built. The channel's error text gets a prefix here, while errors from
// the calls themselves are passed on with the cloud's message alone.
error::Result<grpc_client::DesktopTtsServiceClient> tts_client(shell::App& app) {
  auto channel = TAVRIN_TRY_MAP(grpc_client::create_authenticated_client(app),
                                [&](auto&& e) { return Error::network("Failed to create gRPC client: " + e); });
  return grpc_client::DesktopTtsServiceClient(std::move(channel));
}

// The presence flag comes in separately because a protobuf getter for an unset message returns a
// default instance, whose seconds read 0. Without the flag, an unfinished task would look as if it
// had completed in 1970.
template <class Ts>
std::optional<std::int64_t> seconds_of(bool has, const Ts& ts) {
  return has ? std::optional<std::int64_t>(ts.seconds()) : std::nullopt;
}

// Protobuf strings without presence read as "" when unset, so an empty text is turned into an
// absent one and reaches the front end as null.
std::optional<std::string> non_empty(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

// Creates the task on the cloud and then hands its id to the follow-up. A failed client or a
// refused creation returns early through the TRY macros, so start_polling runs only for a task the
// cloud has accepted.
error::Result<TtsTaskCreated> create_task(shell::App& app, const TtsCreateRequest& req) {
  // Logs the length of the text and not the text itself, which is the user's content.
  common::log::info(kCommandsTarget, "[TTS] Creating task: voice={}, text_len={}", req.voice_id, req.text.size());
  std::string preview = text_preview(req.text);
  auto client = TAVRIN_TRY(tts_client(app));
  pb::CreateTtsTaskRequest request;
  request.set_text(req.text);
  request.set_voice_id(req.voice_id);
  // Only an absent ratio becomes 1.0. A given one goes to the cloud unchecked: 0 stays 0 and -1.5
  // stays -1.5, and the cloud decides whether to accept it.
  request.set_speed_ratio(req.speed_ratio.value_or(1.0));
  request.set_pitch_ratio(req.pitch_ratio.value_or(1.0));
  auto reply = TAVRIN_TRY_MAP(client.create_tts_task(request), [&](auto&& e) { return Error::network(e.message); });
  const auto& r = reply.message;
  common::log::info(kCommandsTarget, "[TTS] Task created: id={}, chars={}, estimated_cost={}", r.task_id(), r.character_count(),
                    r.estimated_cost());
  // The follow-up uses the id from the reply, and the preview made from the request's text, which
  // later names the audio files. The command then returns without waiting for the synthesis, so
  // its status is the one at creation.
  task_manager::start_polling(app, r.task_id(), std::move(preview));
  return TtsTaskCreated{r.task_id(), state_from_wire(r.status()), r.character_count(), r.estimated_cost()};
}

// Asks the cloud once and returns its answer; it neither starts a follow-up nor emits events.
error::Result<TtsTaskStatusInfo> get_task_status(shell::App& app, const std::string& task_id) {
  auto client = TAVRIN_TRY(tts_client(app));
  pb::GetTtsTaskStatusRequest request;
  request.set_task_id(task_id);
  auto reply = TAVRIN_TRY_MAP(client.get_tts_task_status(request), [&](auto&& e) { return Error::network(e.message); });
  const auto& r = reply.message;
  return TtsTaskStatusInfo{r.task_id(), state_from_wire(r.status()), non_empty(r.error_message())};
}

// Fetches one page of the history in the order the cloud gives it.
error::Result<TtsTasksListResponse> list_tasks(shell::App& app, std::optional<std::int32_t> limit,
                                                      std::optional<std::int32_t> offset) {
  auto client = TAVRIN_TRY(tts_client(app));
  pb::ListTtsTasksRequest request;
  // The defaults apply to absent values only. An explicit limit of 0 or a negative offset is sent
  // as given, without a range check.
  request.set_limit(limit.value_or(50));
  request.set_offset(offset.value_or(0));
  auto reply = TAVRIN_TRY_MAP(client.list_tts_tasks(request), [&](auto&& e) { return Error::network(e.message); });
  TtsTasksListResponse out;
  // The total is the cloud's own figure and not the size of this page: a page of 2 tasks may come
  // with a total of 31.
  out.total = reply.message.total();
  for (const auto& t : reply.message.tasks()) {
    // An absent creation time becomes 0, while absent completion and expiry times stay empty, so a
    // reader must treat createdAt 0 as unknown. The values are positional and have to follow the
    // field order of TtsTaskListItem.
    out.tasks.push_back(TtsTaskListItem{t.task_id(),
                                        t.character_count(),
                                        t.voice_id(),
                                        state_from_wire(t.status()),
                                        t.format(),
                                        t.settled_balance(),
                                        t.has_created_at() ? t.created_at().seconds() : 0,
                                        seconds_of(t.has_completed_at(), t.completed_at()),
                                        non_empty(t.error_message()),
                                        t.is_voice_clone(),
                                        non_empty(t.sample_file_name()),
                                        seconds_of(t.has_result_expires_at(), t.result_expires_at())});
  }
  return out;
}

// Returns the cloud's record of the result with its audio addresses and downloads nothing. The
// format is passed on exactly as the cloud wrote it, so it must not be used as a file extension
// unchecked.
error::Result<TtsTaskResult> get_result(shell::App& app, const std::string& task_id) {
  auto client = TAVRIN_TRY(tts_client(app));
  pb::GetTtsResultRequest request;
  request.set_task_id(task_id);
  auto reply = TAVRIN_TRY_MAP(client.get_tts_result(request), [&](auto&& e) { return Error::network(e.message); });
  const auto& r = reply.message;
  // The empty braces stand for the segment list, which the loop below fills.
  TtsTaskResult out{r.task_id(), state_from_wire(r.status()), {}, r.character_count(), r.format(), r.settled_balance(),
                    non_empty(r.error_message()), seconds_of(r.has_result_expires_at(), r.result_expires_at())};
  for (const auto& s : r.audio_segments())
    out.audio_segments.push_back({s.sequence_index(), s.audio_url(), s.audio_duration_ms(), s.char_count()});
  // Puts the segments in playing order whatever order the reply had: indexes 2, 0, 1 become 0, 1,
  // 2. The sort is stable, so segments with the same index keep the order of the reply.
  std::stable_sort(out.audio_segments.begin(), out.audio_segments.end(),
                   [](const auto& a, const auto& b) { return a.sequence_index < b.sequence_index; });
  return out;
}

}  // namespace

// Registers one shared preview state, which tts_fetch_preview_asset receives through its State
// parameter. Its calls thereby share one map of signed addresses and one lock.
void manage_tts_states(shell::App& app) { app.manage(std::make_shared<preview::TtsPreviewState>()); }

// Adds the commands to the table. Each entry gives the name the front end calls, the mode, the
// argument names, the handler and its documentation. The argument names must stand in the order of
// the handler's parameters, leaving out App and State, which do not come from the caller. Callers
// write the names in camel case, as in taskId for task_id.
void register_tts_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;
  using shell::State;

  // The only command here that goes through create_task, and so the one that starts a follow-up
  // for plain synthesis.
  t.add("tts_create_task", Mode::Blocking, {"request"},
        [](App& app, TtsCreateRequest request) { return create_task(app, request); },
        " Create a TTS synthesis task\n\n 任务创建成功后立即启动后台轮询（`task_manager::start_polling`），\n"
        " 后台会自动完成状态查询、音频下载、事件发射，前端无需再主动轮询。");
  t.add("tts_get_task_status", Mode::Blocking, {"task_id"},
        [](App& app, std::string task_id) { return get_task_status(app, task_id); }, " Get TTS task status");
  t.add("tts_list_tasks", Mode::Blocking, {"limit", "offset"},
        [](App& app, std::optional<std::int32_t> limit, std::optional<std::int32_t> offset) {
          return list_tasks(app, limit, offset);
        },
        " List TTS task history");
  // Works on the text alone, with no App and no request to the cloud, so it also answers when
  // signed out. "你好, world" counts 2 + 1 + 1 + 5 = 9.
  t.add("tts_count_chars", shell::without_settings(Mode::Sync), {"text"}, [](std::string text) { return count_chars(text); },
        " Count characters for billing estimation (client-side)\n\n Rules:\n - 1 Chinese character = 1 char\n"
        " - 1 English letter = 1 char\n - Punctuation, spaces = 1 char each\n - Newlines are not counted");

  t.add("tts_get_result", Mode::Blocking, {"task_id"},
        [](App& app, std::string task_id) { return get_result(app, task_id); }, " Get TTS task result (audio segments)");
  // The same download routine that the background follow-up uses, so it can be called again after
  // a failed run to fetch the segments still lacking. Without a text_preview the caller leaves the
  // naming of new files to that routine.
  t.add("tts_download_audio", Mode::Blocking, {"task_id", "text_preview"},
        [](App& app, std::string task_id, std::optional<std::string> text_preview) -> error::Result<TtsDownloadResult> {
          // A failure returns here with the error unchanged, and no partial list of segments is
          // reported.
          auto done = TAVRIN_TRY(download_audio_internal(app, task_id, text_preview));
          return TtsDownloadResult{task_id, std::move(done.format), std::move(done.segments)};
        },
        " Download TTS audio segments to local storage\n\n 目录结构：{user_data_dir}/tts/{task_id}/{NN}_{text_preview}.{ext}\n"
        " 已存在的段会跳过下载（按 sequence_index 比对）。");

  t.add("tts_get_local_audio", Mode::Blocking, {"task_id"},
        [](App& app, std::string task_id) { return tts_get_local_audio(app, task_id); },
        " Get local audio segments for a task (if already downloaded)\n\n"
        " 仅扫描本地文件系统，不调用服务端。返回按 sequence_index 排序的段列表。\n 任务目录不存在或为空时返回空列表。");
  t.add("tts_import_to_davinci", Mode::Blocking, {"task_id"},
        [](App& app, std::string task_id) { return tts_import_to_davinci(app, task_id); },
        " 将 TTS 任务的本地音频导入到 DaVinci Resolve 媒体池\n\n 流程：\n 1. 检查 Bridge 连接\n"
        " 2. 扫描本地任务目录，按 sequence_index 排序\n 3. 在媒体池根目录下查找或创建 \"Speech Synthesis\" 文件夹\n"
        " 4. 设为当前文件夹并导入全部音频\n\n 返回成功导入的 MediaPoolItem 数量。");

  t.add("tts_clone_list_models", Mode::Blocking, {},
        [](App& app) { return clone_commands::tts_clone_list_models(app); },
        " 列出可用的声音克隆模型与样本要求");
  // Takes a path and no App: the sample is examined on this machine before anything is uploaded.
  t.add("tts_clone_probe_sample", shell::without_settings(Mode::Blocking), {shell::path_arg("local_path")},
        [](std::string local_path) { return sample_probe::probe_sample(local_path); },
        " 读取本地样本音频的时长、采样率与声道数（不解码）");
  t.add("tts_clone_get_upload_token", Mode::Blocking, {"file_name"},
        [](App& app, std::string file_name) { return clone_commands::tts_clone_get_upload_token(app, file_name); },
        " 获取样本音频的预签名上传地址");
  // Needs no App, because the address and key from tts_clone_get_upload_token carry what the
  // upload needs. That command therefore has to be called first.
  t.add("tts_clone_upload_sample", shell::without_settings(Mode::Blocking), {shell::path_arg("local_path"), "upload_url", "key", "on_progress"},
        [](std::string local_path, std::string upload_url, std::string key,
           shell::Channel<upload::UploadProgress> on_progress) {
          return clone_commands::tts_clone_upload_sample(local_path, upload_url, key, on_progress);
        },
        " 上传样本音频到预签名地址，进度经 onProgress 通道推送");
  t.add("tts_clone_create_task", Mode::Blocking, {"request"},
        [](App& app, VoiceCloneCreateRequest request) { return clone_commands::tts_clone_create_task(app, request); },
        " 创建声音克隆合成任务（随后与普通合成任务一样由后台跟进）");

  t.add("tts_list_models", Mode::Blocking, {}, [](App& app) { return tts_list_models(app); },
        " List available TTS models from server (no auth required)");
  // The state sits between App and the arguments in the handler but has no entry in the name list;
  // the three names belong to the three parameters after it.
  t.add("tts_fetch_preview_asset", Mode::Blocking, {"voice_ids", "voice_id", "kind"},
        [](App& app, State<preview::TtsPreviewState> state, std::vector<std::string> voice_ids, std::string voice_id,
           preview::PreviewAssetKind kind) {
          return preview::tts_fetch_preview_asset(app, *state, voice_ids, voice_id, kind);
        },
        " 取 TTS 试听资源的本地路径（命中本地直接返回；未命中则签 URL → 下载 → 缓存）\n\n"
        " 前端把返回的路径转成 asset 协议地址，交给 audio / img 元素使用。\n"
        " - `voiceIds`：前端完整的本地音色列表；仅在内存中的签名地址表缺失或过期时用于整批重新签名，否则忽略\n"
        " - `voiceId`：本次请求的音色\n - `kind`：资源类型（audio / avatar）");
}

}  // namespace tavrin_app_lib::tts::cloud_commands
