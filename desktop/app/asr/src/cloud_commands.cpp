/*
 * Registers the commands that pass speech recognition work to the remote service and turn its
 * replies into the app's own types. Each service command builds a client, sends one request and
 * returns at the first failure. The create commands hand new task ids to task_manager, which
 * follows them. Two further commands obtain a finished transcription, optionally recut its
 * segments, store it and return the same document. Listing models and downloading from a given
 * address need no signed-in client here; the other commands do.
 */
#include "common/result.hpp"
#include "tavrin/asr/cloud_commands.hpp"

#include <common/log.hpp>

#include <set>

#include "cloud_tasks_convert.hpp"
#include "tavrin/asr/resegment.hpp"
#include "tavrin/asr/task_manager.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/upload/download.hpp"
#include "tavrin/upload/upload.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::asr::cloud_commands {

namespace {
constexpr const char* kCloudCommandsTarget = "tavrin_app_lib::asr::cloud_commands";
using AppError = ::tavrin_app_lib::error::Error;
namespace pb = ::desktop::interface::v1;

// The recognition service over a client of the given kind; `Network` "Failed to create gRPC client: {}".
template <class Make>
::tavrin_app_lib::error::Result<grpc_client::DesktopAsrServiceClient> service(shell::App& app, Make make) {
  // A client that cannot be made ends the command here, before any request is sent. Its message
  // gets a prefix that tells it apart from a failed call, which call_failure reports without one.
  auto channel = TAVRIN_TRY_MAP(make(app), [&](auto&& e) { return AppError::network("Failed to create gRPC client: " + e); });
  return grpc_client::DesktopAsrServiceClient(std::move(channel));
}
// A failed call of this module: `Network` with the status message alone, nothing mapped or emitted.
AppError call_failure(const grpc_client::Status& s) { return AppError::network(s.message); }
}  // namespace

::tavrin_app_lib::error::Result<cloud_types::AsrModelsResponse> list_models(shell::App& app) {
  common::log::info(kCloudCommandsTarget, "[ASR] Listing available ASR models...");
  // The public client lets the list be read without signing in.
  auto asr = TAVRIN_TRY(service(app, [](shell::App& a) { return grpc_client::create_public_client(a); }));
  // TAVRIN_TRY_MAP leaves the function on failure, so the lines below can rely on a reply.
  auto reply = TAVRIN_TRY_MAP(asr.list_asr_models(pb::ListAsrModelsRequest{}), call_failure);
  common::log::info(kCloudCommandsTarget, "[ASR] Got {} models, default: {}", reply.message.models_size(), reply.message.default_model());
  return cloud_types::models_from_proto(reply.message);
}

::tavrin_app_lib::error::Result<cloud_types::AsrQuota> get_quota(shell::App& app) {
  common::log::info(kCloudCommandsTarget, "[ASR] Getting ASR quota...");
  // A quota belongs to an account, hence the authenticated client.
  auto asr = TAVRIN_TRY(service(app, [](shell::App& a) { return grpc_client::create_authenticated_client(a); }));
  auto reply = TAVRIN_TRY_MAP(asr.get_asr_quota(pb::GetAsrQuotaRequest{}), call_failure);
  const auto& q = reply.message;
  common::log::info(kCloudCommandsTarget, "[ASR] Quota: remaining={}s, used={}s, total={}s", q.remaining_seconds(), q.used_seconds(), q.total_seconds());
  return cloud_types::quota_from_proto(q);
}

namespace {
using namespace cloud_types;
// Handed to service by the commands that act for an account.
auto signed_in = [](shell::App& a) { return grpc_client::create_authenticated_client(a); };

// Cuts at the last dot only: "a.b.mp3" gives "a.b", a name without a dot stays whole, and ".mp3"
// gives an empty string. Used for the log line of the direct download.
std::string stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// Counts UTF-8 characters, not bytes, so the cut does not split a character of well-formed text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0, count = 0;
  while (pos < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[pos]);
    // The lead byte tells the length of the sequence: 0x41 moves on 1 byte, 0xC3 moves 2, 0xE8
    // moves 3 and 0xF0 moves 4.
    pos += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // A sequence cut off at the end of the text can push pos past the size, so it is limited here.
  return std::string(s.substr(0, std::min(pos, s.size())));
}

// Shared by the single and the batch create command, so both describe a file to the service in the
// same way.
pb::AsrFileInput file_to_proto(const AsrFileInput& f) {
  pb::AsrFileInput out;
  *out.mutable_file() = media::into_proto(f.file);
  out.set_filename(f.filename);
  out.set_duration_ms(f.duration_ms);
  return out;
}

::tavrin_app_lib::error::Result<AsrTranscriptionResult> get_result(shell::App& app, const std::string& task_id, pb::GetAsrResultResponse* raw) {
  // Serves both result commands. One needs only the converted value; the other passes raw to read
  // fields from the message itself.
  auto asr = TAVRIN_TRY(service(app, signed_in));
  pb::GetAsrResultRequest req;
  req.set_task_id(task_id);
  auto reply = TAVRIN_TRY_MAP(asr.get_asr_result(req), call_failure);
  // Written only after a successful call; on failure the caller's message stays untouched.
  if (raw) *raw = reply.message;
  return from_proto(reply.message);
}
}  // namespace

// In each entry the names in braces stand in the same order as the handler's parameters after app.
// A parameter added, removed or moved must change in both places.
void register_cloud_commands(shell::CommandTable& t) {
  // Only asks the service where to upload; the file itself is not opened or sent here.
  t.add(
      "asr_get_upload_credentials", shell::Mode::Blocking, {"filename", "file_size", "duration_ms"},
      [](shell::App& app, std::string filename, std::int64_t file_size, std::int64_t duration_ms) -> ::tavrin_app_lib::error::Result<upload::UploadCredentials> {
        common::log::info(kCloudCommandsTarget, "[ASR] Getting upload credentials for file: {}, size: {}, duration: {}ms", filename, file_size, duration_ms);
        auto asr = TAVRIN_TRY(service(app, signed_in));
        pb::GetAsrUploadTokenRequest req;
        req.set_filename(filename);
        req.set_file_size(file_size);
        req.set_duration_ms(duration_ms);
        auto reply = TAVRIN_TRY_MAP(asr.get_asr_upload_token(req), call_failure);
        const auto& m = reply.message;
        // The upload address passes through redact_url because a signed address grants access to
        // whoever holds it.
        common::log::info(kCloudCommandsTarget, "[ASR] Got upload credentials: key={}, upload_url={}", m.key(), download::redact_url(m.upload_url()));
        // An expiry of 0 means that the service gave none, not a moment in 1970.
        return upload::UploadCredentials{m.upload_url(), m.key(), m.has_expires_at() ? m.expires_at().seconds() : 0};
      },
      " Get upload credentials (Qiniu Kodo)");

  // One request covers all files. The expiry and the estimated cost are stated once for the whole
  // batch, while key and address come per file.
  t.add(
      "asr_batch_get_upload_credentials", shell::Mode::Blocking, {"files"},
      [](shell::App& app, std::vector<AsrBatchFileInfo> files) -> ::tavrin_app_lib::error::Result<BatchUploadCredentials> {
        common::log::info(kCloudCommandsTarget, "[ASR] Batch getting upload credentials for {} files", files.size());
        auto asr = TAVRIN_TRY(service(app, signed_in));
        pb::BatchGetAsrUploadTokensRequest req;
        for (const auto& f : files) {
          auto* info = req.add_files();
          info->set_filename(f.filename);
          info->set_file_size(f.file_size);
          info->set_duration_ms(f.duration_ms);
        }
        auto reply = TAVRIN_TRY_MAP(asr.batch_get_asr_upload_tokens(req), call_failure);
        const auto& m = reply.message;
        common::log::info(kCloudCommandsTarget, "[ASR] Got batch credentials: {} files, estimated_cost={}", m.files_size(), m.total_estimated_cost());
        BatchUploadCredentials out;
        // Each entry carries its filename, so a caller can pair it with the file without relying
        // on order.
        for (const auto& f : m.files()) out.files.push_back({f.filename(), f.key(), f.upload_url()});
        out.expires_at = m.has_expires_at() ? m.expires_at().seconds() : 0;
        out.total_estimated_cost = m.total_estimated_cost();
        return out;
      },
      " Batch get upload credentials (shared token + per-file keys)\n 一次调用代替每个文件一次 GetAsrUploadToken\n 云端按总预估费用一次性校验余额");

  // Creates the task and then has it followed in the background of task_manager; the reply holds
  // only the task id and an estimate, not a transcription.
  t.add(
      "asr_create_task", shell::Mode::Blocking, {"file", "options", "idempotency_key"},
      [](shell::App& app, AsrFileInput file, std::optional<AsrTranscribeOptions> options,
         std::string idempotency_key) -> ::tavrin_app_lib::error::Result<AsrTaskCreated> {
        common::log::info(kCloudCommandsTarget, "[ASR] Creating single ASR task for: {}", file.filename);
        auto asr = TAVRIN_TRY(service(app, signed_in));
        pb::CreateAsrTaskRequest req;
        *req.mutable_file() = file_to_proto(file);
        // The idempotency key comes from the caller and is not made here, so a repeated attempt
        // can send the same one.
        fill_options(req, options, idempotency_key);
        auto reply = TAVRIN_TRY_MAP(asr.create_asr_task(req), call_failure);
        const auto& m = reply.message;
        common::log::info(kCloudCommandsTarget, "[ASR] Task created: task_id={}, estimated={}s", m.task_id(), m.estimated_seconds());
        // Reached only when the service has accepted the task; a failed request returns above and
        // leaves nothing to poll.
        task_manager::start_polling(app, m.task_id(), file.filename);
        return AsrTaskCreated{m.task_id(), m.estimated_seconds()};
      },
      " Create single-file ASR transcription task");

  // Succeeds as a command even if some files were refused: each file's outcome is in its own
  // entry, so callers must look at success and error there.
  t.add(
      "asr_create_batch_task", shell::Mode::Blocking, {"files", "options", "idempotency_key"},
      [](shell::App& app, std::vector<AsrFileInput> files, std::optional<AsrTranscribeOptions> options,
         std::string idempotency_key) -> ::tavrin_app_lib::error::Result<AsrBatchTaskCreated> {
        common::log::info(kCloudCommandsTarget, "[ASR] Creating batch ASR task for {} files", files.size());
        auto asr = TAVRIN_TRY(service(app, signed_in));
        pb::CreateAsrBatchTaskRequest req;
        for (const auto& f : files) *req.add_files() = file_to_proto(f);
        fill_options(req, options, idempotency_key);
        auto reply = TAVRIN_TRY_MAP(asr.create_asr_batch_task(req), call_failure);
        const auto& m = reply.message;
        common::log::info(kCloudCommandsTarget, "[ASR] Batch task created: files={}, estimated={}s, success={}, failed={}", m.files_size(),
                          m.total_estimated_seconds(), m.success_count(), m.failed_count());
        // Several files can carry the same task id, and each id may be polled only once. Ids t1,
        // t1 and t2 start two polls, the first under the name of the first file with t1.
        std::set<std::string> followed;
        AsrBatchTaskCreated out;
        for (const auto& f : m.files()) {
          // The insert stands last in the condition so that a refused file or an empty id never
          // enters the set. Put first, a refused file could block the polling of a later accepted
          // one with the same id.
          if (f.success() && !f.task_id().empty() && followed.insert(f.task_id()).second)
            task_manager::start_polling(app, f.task_id(), f.filename());
          // Every file gets an entry, including those refused and those whose task is already
          // followed.
          AsrBatchFileResult r{f.file_index(), f.filename(), f.estimated_seconds(), f.success(), std::nullopt, f.task_id()};
          // Stays empty unless the message holds an error, so no error and an empty error text
          // remain distinct.
          if (f.has_error()) r.error = f.error();
          out.files.push_back(std::move(r));
        }
        // The totals are the service's own figures and are not recounted from the entries.
        out.total_estimated_seconds = m.total_estimated_seconds();
        out.success_count = m.success_count();
        out.failed_count = m.failed_count();
        return out;
      },
      " Create batch ASR transcription task (multiple files)");

  // Asks about all ids in a single request and returns the statuses in the order of the reply.
  // Entries are not matched against task_ids, so a caller should go by the id in each status.
  t.add(
      "asr_get_task_status", shell::Mode::Blocking, {"task_ids"},
      [](shell::App& app, std::vector<std::string> task_ids) -> ::tavrin_app_lib::error::Result<std::vector<AsrTaskStatusInfo>> {
        common::log::debug(kCloudCommandsTarget, "[ASR] Getting task status for {} tasks", task_ids.size());
        auto asr = TAVRIN_TRY(service(app, signed_in));
        pb::GetAsrTaskStatusRequest req;
        for (const auto& id : task_ids) req.add_task_ids(id);
        auto reply = TAVRIN_TRY_MAP(asr.get_asr_task_status(req), call_failure);
        common::log::debug(kCloudCommandsTarget, "[ASR] Got status for {} tasks", reply.message.statuses_size());
        std::vector<AsrTaskStatusInfo> out;
        for (const auto& s : reply.message.statuses()) out.push_back(from_proto(s));
        return out;
      },
      " 查询任务状态");

  t.add(
      "asr_list_tasks", shell::Mode::Blocking, {"page_size", "page"},
      [](shell::App& app, std::optional<std::int32_t> page_size, std::optional<std::int32_t> page) -> ::tavrin_app_lib::error::Result<AsrTasksListResponse> {
        // Without arguments this asks for page 1 with 20 tasks. Given values go to the service as
        // they are.
        const std::int32_t size = page_size.value_or(20), number = page.value_or(1);
        common::log::info(kCloudCommandsTarget, "[ASR] Listing tasks: page={}, page_size={}", number, size);
        auto asr = TAVRIN_TRY(service(app, signed_in));
        pb::ListAsrTasksRequest req;
        req.set_page_size(size);
        req.set_page(number);
        auto reply = TAVRIN_TRY_MAP(asr.list_asr_tasks(req), call_failure);
        AsrTasksListResponse out;
        for (const auto& task : reply.message.tasks()) out.tasks.push_back(from_proto(task));
        // The service's total, which can exceed the number of tasks on this page.
        out.total = reply.message.total();
        common::log::info(kCloudCommandsTarget, "[ASR] Got {} tasks (total: {})", out.tasks.size(), out.total);
        return out;
      },
      " 分页列出历史任务");

  // Returns the result's description without downloading or storing anything;
  // asr_fetch_and_parse_result does that.
  t.add(
      "asr_get_result", shell::Mode::Blocking, {"task_id"},
      [](shell::App& app, std::string task_id) -> ::tavrin_app_lib::error::Result<AsrTranscriptionResult> {
        common::log::info(kCloudCommandsTarget, "[ASR] Getting result for task: {}", task_id);
        // The converted value is all this command needs, so no raw message is asked for.
        auto r = get_result(app, task_id, nullptr);
        // Only a success is logged; a failure goes back unchanged in r.
        if (r) common::log::info(kCloudCommandsTarget, "[ASR] Got result: {} files, total_duration={}ms, settled_balance={}", r->results.size(),
                                 r->total_duration_ms, r->settled_balance);
        return r;
      },
      " 获取转写结果（各文件的下载地址）");

  // Runs in a fixed order: get the result, parse it, recut it if asked, store it, return it. A
  // failure at any step ends the command, so nothing is stored unless a complete document exists.
  t.add(
      "asr_fetch_and_parse_result", shell::Mode::Blocking, {"task_id", "filename", "max_chars_per_line"},
      [](shell::App& app, std::string task_id, std::string filename,
         std::optional<std::uint32_t> max_chars_per_line) -> ::tavrin_app_lib::error::Result<subtitle_doc::SubtitleDocument> {
        common::log::info(kCloudCommandsTarget, "[ASR] Fetching and parsing result for task: {}", task_id);
        pb::GetAsrResultResponse raw;
        // The converted result is dropped and only its error matters; the steps below read the raw
        // message.
        TAVRIN_TRY_VOID(get_result(app, task_id, &raw));
        if (raw.results_size() == 0) return std::unexpected(AppError::asr("No file results in ASR response"));
        // One document is made, from the first file result; the check above keeps this index
        // valid.
        const auto& first = raw.results(0);
        subtitle_doc::SubtitleDocument doc;
        // The model decides where the transcription is found: for model 3 it lies inside the
        // reply, for the others at an address that must be downloaded and parsed as JSON.
        if (raw.model() == 3) {
          if (!first.has_transcription_data()) return std::unexpected(AppError::asr("Doubao result has no transcription_data"));
          doc = task_manager::transcription_data_to_subtitle_doc(first.transcription_data(), "doubao");
        } else {
          // Checked first so that a missing address gets its own message instead of a download
          // error.
          if (first.transcription_url().empty()) return std::unexpected(AppError::asr("Bailian result has empty transcription_url"));
          // The three texts are prefixes for different points of failure, so the message tells
          // whether the request, the response status or the reading of the body went wrong.
          auto text = TAVRIN_TRY(task_manager::download_text(first.transcription_url(),
                                                             {"Failed to download transcription: ", "Download failed: ", "Failed to read response: "}));
          auto parsed = TAVRIN_TRY_MAP(subtitle_doc::SubtitleDocument::from_bailian_json(text),
                                       [&](auto&& e) { return AppError::asr("Failed to parse Bailian JSON: " + e); });
          doc = std::move(parsed);
        }
        // Without a limit the segments stay as the service cut them.
        if (max_chars_per_line) {
          const auto before = doc.segments.size();
          // Changes doc in place and must come before store_result, so that the stored document
          // and the returned one have the same segments.
          resegment::resegment_subtitle_document(doc, max_chars_per_line);
          if (doc.segments.size() != before) common::log::info(kCloudCommandsTarget, "[ASR] Resegmented: {} → {} segments", before, doc.segments.size());
        }
        // A document that cannot be stored makes the whole command fail, although it was parsed.
        auto stored = TAVRIN_TRY(task_manager::store_result(app, filename, doc, "Failed to write file: "));
        common::log::info(kCloudCommandsTarget, "[ASR] Saved to: {} ({} bytes)", stored.first, stored.second);
        return doc;
      },
      " 获取、解析并保存转写结果");

  // Takes the address straight from the caller and makes no call to the recognition service, so no
  // task id is needed. The body is parsed in the one JSON format that from_bailian_json reads.
  t.add(
      "asr_download_transcription_json", shell::Mode::Blocking, {"url", "filename", "max_chars_per_line"},
      [](shell::App& app, std::string url, std::string filename,
         std::optional<std::uint32_t> max_chars_per_line) -> ::tavrin_app_lib::error::Result<subtitle_doc::SubtitleDocument> {
        // Signed addresses are credentials: only what comes before the query is logged.
        common::log::info(kCloudCommandsTarget, "[ASR] Downloading transcription JSON for {}: {}", stem_of(filename),
                          first_chars(download::redact_url(url), 100));
        // The whole body is held in memory as text; its size is needed again for the last log
        // line.
        auto text = TAVRIN_TRY(task_manager::download_text(url, {"Failed to download transcription JSON: ", "Download failed with status: ",
                                                                 "Failed to read response body: "}));
        common::log::info(kCloudCommandsTarget, "[ASR] Downloaded Bailian JSON ({} bytes), parsing...", text.size());
        auto doc = TAVRIN_TRY_MAP(subtitle_doc::SubtitleDocument::from_bailian_json(text),
                                  [&](auto&& e) { return AppError::asr("Failed to parse Bailian JSON: " + e); });
        // Both branches log the speaker count; only the first one changes the segments.
        if (max_chars_per_line) {
          const auto before = doc.segments.size();
          resegment::resegment_subtitle_document(doc, max_chars_per_line);
          common::log::info(kCloudCommandsTarget, "[ASR] Parsed and resegmented: {} → {} segments, {} speakers", before, doc.segments.size(),
                            doc.speaker_count);
        } else {
          common::log::info(kCloudCommandsTarget, "[ASR] Parsed: {} segments, {} speakers (using cloud segmentation)", doc.segments.size(),
                            doc.speaker_count);
        }
        // Stores the parsed document, not the downloaded text, which is why the log below gives
        // two sizes.
        auto stored = TAVRIN_TRY(task_manager::store_result(app, filename, doc, "Failed to write JSON to file: "));
        common::log::info(kCloudCommandsTarget, "[ASR] Saved compact JSON to: {} ({} bytes, original {} bytes)", stored.first, stored.second,
                          text.size());
        return doc;
      },
      " 下载百炼转写 JSON，解析并保存");

  // Quota and model list have functions of their own, so other code can call them without the
  // command table; the handlers here only pass on their results.
  t.add("asr_get_quota", shell::Mode::Blocking, {}, [](shell::App& app) { return get_quota(app); }, " 查询识别时长额度");
  t.add("asr_list_models", shell::Mode::Blocking, {}, [](shell::App& app) { return list_models(app); },
        " 列出可用的云端识别模型（无需登录）");
}

}  // namespace tavrin_app_lib::asr::cloud_commands
