/*
 * Registers the `asr_*` commands that resegment and align subtitle documents, keep the list of
 * sherpa-onnx endpoints, and transcribe audio through one of them. Both transcribing commands copy
 * the endpoint, claim the one slot with try_begin, hold it with Guard and go through
 * run_offline_transcription. The saving one also keeps the task record up to date, then writes a
 * JSON file and a history row. Endpoint edits change memory first, then the settings store, and
 * are undone in memory when storing fails.
 */
#include "common/result.hpp"
#include "tavrin/asr/offline_commands.hpp"

#include <common/log.hpp>
#include <common/uuid.hpp>
#include <fmt/format.h>
#include <sherpa_client/health.hpp>
#include <sherpa_client/ws.hpp>

#include <chrono>
#include <filesystem>

#include "common/os_error.hpp"
#include "read_text.hpp"
#include "tavrin/asr/align.hpp"
#include "tavrin/asr/local_history.hpp"
#include "tavrin/asr/resegment.hpp"
#include "tavrin/asr/result_files.hpp"
#include "tavrin/asr/transcribe.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/storage/user_data_dir.hpp"
#include "text.hpp"

namespace tavrin_app_lib::asr::offline_commands {

namespace {
namespace fs = std::filesystem;
using AppError = ::tavrin_app_lib::error::Error;
using offline_state::OfflineAsrState;
using offline_types::SherpaEndpoint;
using offline_types::TranscribeProgress;
using offline_types::TranscriptionPhase;
using Progress = shell::Channel<TranscribeProgress>;
constexpr const char* kOfflineCommandsTarget = "tavrin_app_lib::asr::offline_commands";

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::string debug_opt(std::optional<std::uint32_t> v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }

// Holds the one-transcription guard for a command; gives it back (and clears a cancel request) at the end.
class Guard {
public:
  // Build it only after try_begin has returned true. Built after a refused try_begin, it would end
  // the run that holds the slot.
  explicit Guard(OfflineAsrState& s) : s_(s) {}
  ~Guard() { s_.end(); }
  // A copy would call end() twice, and the second call could free a slot that another run has
  // since taken.
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

private:
  OfflineAsrState& s_;
};

// Gives `auto` when the options or the language in them are missing. An empty string that was set
// is passed on as it is.
std::string resolve_language(const std::optional<offline_types::OfflineTranscribeOptions>& options) {
  if (options && options->language) return *options->language;
  return "auto";
}

// Wall-clock milliseconds since 1970 from the app's clock. A time before 1970 would be negative
// and turn into a huge number in the cast, so it becomes 0.
std::uint64_t unix_ms(shell::App& app) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().system_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The saving steps after a successful run; the failure's text.
common::Expected<std::pair<std::string, std::int64_t>, std::string> save_result(shell::App& app, const subtitle_doc::SubtitleDocument& doc,
                                                                              const offline_types::OfflineTranscribeParams& params,
                                                                              const SherpaEndpoint& endpoint) {
  const std::string filename = fmt::format("local_{}.json", unix_ms(app));
  auto base = TAVRIN_TRY_MAP(storage_paths::user_data_dir(app), [&](auto&& e) { return "获取数据目录失败: " + e.display(); });
  const fs::path dir = base / std::string(result_files::kResultsDir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("创建 asr_results 目录失败: " + common::os_error_text(ec));
  const fs::path path = result_files::result_path(dir, filename);
  const std::string json = common::to_json_string(doc);
  // The file goes first and the history row second, so a row is inserted only once its file has
  // been written. When the pool or the insert fails after this, the file stays on disk without a
  // row.
  if (auto w = result_files::write_atomically(path, json); !w)
    return std::unexpected((w.error().step == result_files::WriteFailure::Step::Create ? "创建文件失败: " : "写文件失败: ") + w.error().text);
  common::log::info(kOfflineCommandsTarget, "[Offline ASR] 保存到: {}", path.string());
  auto pool = TAVRIN_TRY(database::managed_pool(app, [](std::string text) { return "写入历史记录失败: " + text; }));
  local_history::AddLocalHistoryParams row;
  row.filename = filename;
  row.original_path = params.audio_path;
  row.original_name = params.original_name;
  // The row's field is signed: a plain cast of a value above INT64_MAX would come out negative, so
  // the value is capped first.
  row.duration_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(doc.duration_ms, INT64_MAX));
  row.model = endpoint.display_name;
  row.language = doc.language;
  auto id = TAVRIN_TRY_MAP(local_history::insert_row(pool, row), [&](auto&& e) { return "写入历史记录失败: " + e; });
  return std::make_pair(filename, id);
}
}  // namespace

// Codes without an entry come back unchanged, so `fr` is shown as `fr`.
std::string language_display_name(std::string_view code) {
  if (code == "zh") return "中文";
  if (code == "en") return "英语";
  if (code == "ja") return "日语";
  if (code == "ko") return "韩语";
  if (code == "yue") return "粤语";
  if (code == "auto") return "自动检测";
  return std::string(code);
}

std::shared_ptr<OfflineAsrState> load_offline_asr_state(shell::App& app) {
  std::vector<SherpaEndpoint> endpoints;
  // No stored value leaves the list empty, and so does a value that can't be read; neither stops
  // the load.
  if (auto value = app.settings().get(kEndpointsKey)) {
    auto read = common::from_json<std::vector<SherpaEndpoint>>(*value);
    if (read) {
      endpoints = std::move(*read);
    } else {
      // The next save stores the new list over this one: the user's servers are kept aside first.
      app.settings().set_deferred(std::string(kUnreadableKey), *value);
      common::log::warn(kOfflineCommandsTarget, "[Offline ASR] 已保存的 endpoint 列表无法读取（{}），原值已另存到 {}", read.error(), kUnreadableKey);
    }
  }
  return std::make_shared<OfflineAsrState>(std::move(endpoints));
}

::tavrin_app_lib::error::Result<void> persist_endpoints(shell::App& app, const std::vector<SherpaEndpoint>& endpoints) {
  // The list is written as JSON text and parsed again to get the JSON value handed to the store.
  // The whole list goes under one key, so the commands that edit it call this with persist_mutex
  // held.
  auto value = TAVRIN_TRY_MAP(common::json::parse(common::to_json_string(endpoints)),
                              [&](auto&& e) { return AppError::asr("序列化 endpoint 列表失败: " + e); });
  if (auto written = app.settings().set_durably(std::string(kEndpointsKey), std::move(value)); !written)
    return std::unexpected(AppError::asr("写入 store 失败: " + written.error().message()));
  return {};
}

::tavrin_app_lib::error::Result<subtitle_doc::SubtitleDocument> run_offline_transcription(const std::string& audio_path, const SherpaEndpoint& endpoint,
                                                                                  const std::shared_ptr<std::atomic<bool>>& cancel,
                                                                                  const Progress& channel, const std::string& language,
                                                                                  std::optional<std::uint32_t> max_chars_per_line,
                                                                                  OfflineAsrState* slot) {
  // Reports progress to the channel and, when `slot` isn't null, to the task record as well. The
  // caller must already hold the transcription slot. The steady clock keeps a change of the system
  // time out of the elapsed time, which includes the probe.
  const auto started = std::chrono::steady_clock::now();
  // Shared way out for failures: the task record, the channel and the returned error get the same
  // text. The message is moved last, since the two uses before it still need it.
  auto failed = [&](std::string message) -> ::tavrin_app_lib::error::Result<subtitle_doc::SubtitleDocument> {
    if (slot) slot->fail_transcription_task(message);
    channel.send(TranscribeProgress::failed(message));
    return std::unexpected(AppError::asr(std::move(message)));
  };
  // Cancelling also returns an error, so the caller gets no document; the record and the channel
  // say cancelled rather than failed.
  auto cancelled = [&]() -> ::tavrin_app_lib::error::Result<subtitle_doc::SubtitleDocument> {
    if (slot) slot->cancel_transcription_task();
    channel.send(TranscribeProgress::cancelled());
    return std::unexpected(AppError::asr("Transcription cancelled"));
  };
  // Probing first lets an unreachable server fail with its name in the message, before any audio
  // is handled.
  auto report = sherpa_client::health::probe_endpoint(endpoint.endpoint, endpoint.connect_timeout_ms);
  if (!report.reachable)
    return failed(fmt::format("无法连接 sherpa-onnx 服务（{}）：{}", endpoint.display_name, report.error.value_or("未知错误")));
  if (slot) slot->update_transcription_task(TranscriptionPhase::Preprocessing, 0, "预处理音频...");
  channel.send(TranscribeProgress::preprocessing(0));
  transcribe::SherpaRecognizerSettings settings{endpoint.endpoint, endpoint.timeout_ms, endpoint.connect_timeout_ms,
                                                endpoint.model_kind == offline_types::SherpaModelKind::SenseVoice};
  if (cancel && cancel->load()) return cancelled();
  if (slot) slot->update_transcription_task(TranscriptionPhase::Transcribing, 10, "调用 sherpa-onnx...");
  channel.send(TranscribeProgress::transcribing(10, std::nullopt));
  auto result = transcribe::transcribe_with_vad(audio_path, settings, cancel);
  if (!result) {
    // A cancelled call comes back as an error too, so the flag tells the two apart. A call that
    // fails for another reason while the flag is set still counts as cancelled. A result that
    // arrives in spite of a late request is kept.
    if (cancel && cancel->load()) return cancelled();
    return failed(result.error().display());
  }
  const double ms = result->duration_secs * 1000.0;
  // The fraction is cut off, so 12.3456 s gives 12345 ms. Zero, negative and NaN durations fail
  // the comparison and give 0, which keeps the cast to unsigned defined.
  const std::uint64_t duration_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  channel.send(TranscribeProgress::transcribing(90, result->text));
  // The segments are moved out here, so only the other fields of `result` may be read afterwards.
  auto segments = resegment::resegment_for_subtitle_with_config(std::move(result->segments), max_chars_per_line);
  auto doc = recognizer::segments_to_subtitle(std::move(segments), endpoint.display_name, language, duration_ms);
  // Only the channel hears of completion here. The task record keeps its phase, because the saving
  // command still has work to do.
  channel.send(TranscribeProgress::completed());
  const auto elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
  // Seconds of audio per second of work: 60 s of audio done in 12 s logs 5.00x, so higher is
  // faster. The test avoids dividing by zero.
  const float rtf = elapsed > 0 ? static_cast<float>(result->duration_secs) / elapsed : 0.0f;
  common::log::info(kOfflineCommandsTarget, "[Offline ASR] 转写完成: {} 段, 耗时 {:.2f}s, RTF: {:.2f}x", doc.segments.size(), elapsed, rtf);
  return doc;
}

// The argument names of an entry follow the handler's parameters in order, leaving out App and
// State, so a parameter added or moved in a handler needs the same change in its list. Handlers
// that take neither App nor State have their mode wrapped in without_settings.
void register_offline_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;
  using shell::State;
  using St = State<OfflineAsrState>;

  t.add(
      "asr_resegment_document", shell::without_settings(Mode::Async), {"doc", "max_chars_per_line"},
      [](subtitle_doc::SubtitleDocument doc, std::optional<std::uint32_t> max_chars_per_line) {
        // The document is changed in place, so the old count has to be read before the call.
        const std::size_t before = doc.segments.size();
        resegment::resegment_subtitle_document(doc, max_chars_per_line);
        common::log::info("tavrin_app_lib::asr::cloud_commands", "[ASR] Resegmented: {} → {} segments (max_chars: {})", before,
                          doc.segments.size(), debug_opt(max_chars_per_line));
        return doc;
      },
      " 按每行字符上限重新切分字幕文档");

  t.add(
      "asr_list_sherpa_endpoints", Mode::Async, {},
      [](St st) -> ::tavrin_app_lib::error::Result<std::vector<SherpaEndpoint>> { return st->list_endpoints(); },
      " 列出所有已配置的 sherpa-onnx endpoint");

  t.add(
      "asr_save_sherpa_endpoint", Mode::Blocking, {"endpoint"},
      [](App& app, St st, SherpaEndpoint endpoint) -> ::tavrin_app_lib::error::Result<SherpaEndpoint> {
        if (blank(endpoint.display_name)) return std::unexpected(AppError::asr("显示名称不能为空"));
        if (blank(endpoint.endpoint)) return std::unexpected(AppError::asr("服务地址不能为空"));
        // The id is set before the endpoint is stored and returned, so the caller learns it. An id
        // that is given but not in the list is appended under that id.
        if (blank(endpoint.id)) endpoint.id = common::Uuid::new_v4().to_string();
        {
          // Held over the snapshot, the edit, the store and a possible rollback. Without it a
          // second edit could slip in between and be lost when `before` is put back, or an older
          // list could be stored over a newer one.
          std::lock_guard lock(st->persist_mutex());
          auto before = st->list_endpoints();
          st->save_endpoint(endpoint);
          if (auto stored = persist_endpoints(app, st->list_endpoints()); !stored) {
            st->restore_endpoints(std::move(before));
            return std::unexpected(stored.error());
          }
        }
        // The address may carry a user name and password, so it is masked before it is logged.
        common::log::info(kOfflineCommandsTarget, "[Offline ASR] 保存 endpoint: id={}, name={}, url={}", endpoint.id, endpoint.display_name,
                          sherpa_client::ws::mask_userinfo(endpoint.endpoint));
        return endpoint;
      },
      " 新增或更新一个 endpoint。\n - `endpoint.id` 为空：后端生成 UUID 并追加\n - `endpoint.id` 已存在：整体替换");

  t.add(
      "asr_delete_sherpa_endpoint", Mode::Blocking, {"id"},
      [](App& app, St st, std::string id) -> ::tavrin_app_lib::error::Result<void> {
        {
          std::lock_guard lock(st->persist_mutex());
          auto before = st->list_endpoints();
          // An unknown id ends here, before anything is stored.
          if (!st->delete_endpoint(id)) return std::unexpected(AppError::asr("找不到 endpoint: " + id));
          if (auto stored = persist_endpoints(app, st->list_endpoints()); !stored) {
            st->restore_endpoints(std::move(before));
            return std::unexpected(stored.error());
          }
        }
        common::log::info(kOfflineCommandsTarget, "[Offline ASR] 删除 endpoint: id={}", id);
        return {};
      },
      " 删除一个 endpoint");

  t.add(
      "asr_test_sherpa_endpoint", shell::without_settings(Mode::Blocking), {"endpoint", "timeout_ms"},
      [](std::string endpoint, std::optional<std::uint64_t> timeout_ms) -> ::tavrin_app_lib::error::Result<offline_types::EndpointHealthInfo> {
        common::log::info(kOfflineCommandsTarget, "[Offline ASR] 测试 endpoint: {}", sherpa_client::ws::mask_userinfo(endpoint));
        auto r = sherpa_client::health::probe_endpoint(endpoint, timeout_ms.value_or(10000));
        // An unreachable server is a normal answer here: the command succeeds and the reply
        // carries `reachable` as false.
        return offline_types::EndpointHealthInfo{r.reachable, r.latency_ms, std::move(r.error)};
      },
      " 探测任意 endpoint URL 是否可达（不修改持久化状态）");

  t.add(
      "asr_list_offline_models", Mode::Async, {},
      [](St st) -> ::tavrin_app_lib::error::Result<std::vector<offline_types::OfflineModelInfo>> {
        std::vector<offline_types::OfflineModelInfo> out;
        for (auto& e : st->list_endpoints()) {
          offline_types::OfflineModelInfo m;
          // `name` holds the endpoint id, because the transcribing commands look `model_name` up
          // by id. The display name would not be found there.
          m.name = e.id;
          m.display_name = e.display_name;
          m.endpoint = e.endpoint;
          m.connect_timeout_ms = e.connect_timeout_ms;
          for (const auto& code : e.supported_languages) m.hintable_languages.push_back({code, language_display_name(code)});
          out.push_back(std::move(m));
        }
        return out;
      },
      " 列出离线模型（每个已配置的 endpoint 对应一项；列表为空表示用户未配置）");

  t.add(
      "asr_transcribe_offline", Mode::Blocking, {shell::path_arg("audio_path"), "model_name", "options", "max_chars_per_line", "on_progress"},
      [](St st, std::string audio_path, std::string model_name, std::optional<offline_types::OfflineTranscribeOptions> options,
         std::optional<std::uint32_t> max_chars_per_line, Progress on_progress) -> ::tavrin_app_lib::error::Result<subtitle_doc::SubtitleDocument> {
        common::log::info(kOfflineCommandsTarget, "[Offline ASR] 转写: {} via {}", audio_path, model_name);
        // This is a copy, so editing or deleting the endpoint during the run doesn't affect it.
        auto endpoint = st->find_endpoint(model_name);
        if (!endpoint) return std::unexpected(AppError::asr("找不到 sherpa endpoint: " + model_name));
        // Must come before the Guard: a refused call returns here without touching the run that
        // holds the slot.
        if (!st->try_begin()) return std::unexpected(AppError::asr("已有转写正在进行"));
        Guard guard(*st);
        // The null slot leaves the task record alone, so asr_get_transcription_state doesn't show
        // this run; the caller follows it through on_progress.
        return run_offline_transcription(audio_path, *endpoint, st->cancel_requested(), on_progress, resolve_language(options),
                                         max_chars_per_line, nullptr);
      },
      " 离线转写（sherpa-onnx），返回字幕文档");

  t.add(
      "asr_cancel_transcription", Mode::Async, {},
      [](St st) -> ::tavrin_app_lib::error::Result<void> {
        // Only raises the flag and returns without waiting for the run to stop. With no run active
        // nothing is set, so a stray request doesn't cancel the next one.
        if (st->is_transcribing()) {
          st->cancel_requested()->store(true);
          common::log::info(kOfflineCommandsTarget, "[Offline ASR] 收到取消请求");
        }
        return {};
      },
      " 取消正在进行的离线转写");

  t.add(
      "asr_is_transcribing", Mode::Async, {}, [](St st) -> ::tavrin_app_lib::error::Result<bool> { return st->is_transcribing(); },
      " 是否有离线转写正在进行");

  t.add(
      "asr_get_transcription_state", Mode::Async, {},
      [](St st) -> ::tavrin_app_lib::error::Result<offline_types::TranscriptionTaskState> { return st->get_transcription_task(); },
      " 当前离线转写任务状态");

  t.add(
      "asr_clear_transcription_state", Mode::Async, {},
      [](St st) -> ::tavrin_app_lib::error::Result<void> {
        // Clears the record only. A run in progress goes on, and its next update fills in a phase
        // again.
        st->reset_transcription_task();
        return {};
      },
      " 清除离线转写任务状态");

  t.add(
      "asr_transcribe_offline_with_save", Mode::Blocking, {"params", "on_progress"},
      [](App& app, St st, offline_types::OfflineTranscribeParams params,
         Progress on_progress) -> ::tavrin_app_lib::error::Result<offline_types::TranscriptionTaskState> {
        common::log::info(kOfflineCommandsTarget, "[Offline ASR] 转写并保存: {} via {}", params.audio_path, params.model_name);
        auto endpoint = st->find_endpoint(params.model_name);
        if (!endpoint) return std::unexpected(AppError::asr("找不到 sherpa endpoint: " + params.model_name));
        if (!st->try_begin()) return std::unexpected(AppError::asr("已有转写正在进行"));
        Guard guard(*st);
        // The record is reset only after the slot is claimed, so a refused call can't wipe the
        // record of the run in progress.
        st->init_transcription_task(params.audio_path, params.original_name, params.model_name);
        // On failure or cancel the early return is enough: run_offline_transcription has already
        // set the record and told the channel, and Guard frees the slot.
        auto doc = TAVRIN_TRY(run_offline_transcription(params.audio_path, *endpoint, st->cancel_requested(), on_progress,
                                                        resolve_language(params.options), params.max_chars_per_line, &*st));
        st->update_transcription_task(TranscriptionPhase::Saving, 95, "保存结果...");
        auto saved = save_result(app, doc, params, *endpoint);
        if (!saved) {
          // Saving happens outside run_offline_transcription, so its failure has to be entered in
          // the record here.
          st->fail_transcription_task(saved.error());
          return std::unexpected(AppError::asr(saved.error()));
        }
        st->complete_transcription_task(saved->first, saved->second);
        on_progress.send(TranscribeProgress::completed());
        // Read after completion, so the reply can hold the file name and the history id. The
        // document itself isn't returned.
        return st->get_transcription_task();
      },
      " 离线转写并保存结果文件与历史记录，返回最终任务状态");

  t.add(
      "asr_align_with_transcript", shell::without_settings(Mode::Blocking), {"doc", "transcript", "max_chars_per_line"},
      [](subtitle_doc::SubtitleDocument doc, std::string transcript,
         std::optional<std::uint32_t> max_chars_per_line) -> ::tavrin_app_lib::error::Result<subtitle_doc::SubtitleDocument> {
        common::log::info("tavrin_app_lib::asr::align", "[ASR Align] 开始对齐: {} 段, {} 词, transcript {} 字符", doc.segments.size(),
                          doc.words ? doc.words->size() : 0, transcript.size());
        auto aligned = TAVRIN_TRY_MAP(align::align_document(doc, transcript, max_chars_per_line), AppError::asr);
        common::log::info("tavrin_app_lib::asr::align", "[ASR Align] 完成: {} 段", aligned.segments.size());
        return aligned;
      },
      " 用参考文本对齐识别结果，得到新的字幕文档");

  t.add(
      "asr_read_text_file", shell::without_settings(Mode::Blocking), {shell::path_arg("path")},
      [](std::string path) -> ::tavrin_app_lib::error::Result<std::string> {
        return TAVRIN_TRY_MAP(files::read_utf8_file(path),
                              [&](auto&& e) { return AppError::asr(fmt::format("读取文件 '{}' 失败: {}", path, e)); });
      },
      " 读取文本文件（UTF-8）");
}

}  // namespace tavrin_app_lib::asr::offline_commands
