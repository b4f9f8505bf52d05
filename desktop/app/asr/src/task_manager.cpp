/*
 * Follows a cloud recognition task to its end and turns the result into stored subtitle documents
 * and one completion event. start_polling hands an AsrPoller to the task stream; on completion
 * handle_completion fetches the result, and file_document builds each file's document from inline
 * data or a downloaded JSON body and stores it through store_result. A file that cannot be
 * processed is logged and left without subtitles while the others go on. If the result itself
 * cannot be fetched, the failed event is sent in place of the completed one.
 */
#include "common/result.hpp"
#include "tavrin/asr/task_manager.hpp"

#include <desktop/interface/v1/asr.pb.h>

#include <limits>

#include "common/os_error.hpp"
#include "text.hpp"

namespace tavrin_app_lib::asr::task_manager {

namespace {
// Protobuf times are signed; a negative one reads as 0.
std::uint64_t ms(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
}  // namespace

// Maps the inline protobuf result to a document. Sentences keep their order and are kept even when
// their trimmed text is empty, unlike in from_bailian_json.
subtitle_doc::SubtitleDocument transcription_data_to_subtitle_doc(const desktop::interface::v1::TranscriptionData& data,
                                                                  std::string_view model_name) {
  subtitle_doc::SubtitleDocument doc;
  doc.language = "auto";
  doc.model_name = std::string(model_name);
  std::uint32_t index = 0;
  for (const auto& s : data.sentences()) {
    // Tested before the increment, so the 32-bit index, which starts at 1, cannot wrap to 0.
    if (index == std::numeric_limits<std::uint32_t>::max()) break;
    subtitle_doc::SubtitleSegment seg;
    seg.index = ++index;
    seg.text = std::string(text::trim(s.text()));
    seg.start_ms = ms(s.begin_time());
    seg.end_ms = ms(s.end_time());
    // The id is text and is used as sent: "2" gives "Speaker 2", with no 1 added as there is for
    // Bailian's integer ids. An empty id leaves the speaker unset.
    if (!s.speaker_id().empty()) seg.speaker = "Speaker " + s.speaker_id();
    doc.segments.push_back(std::move(seg));
  }
  // doc.words stays unset when the result has no words, rather than holding an empty list.
  if (data.words_size() > 0) {
    std::vector<subtitle_doc::SubtitleWord> words;
    words.reserve(static_cast<std::size_t>(data.words_size()));
    // Punctuation arrives as a field of its own and is joined to its word: "hello" and "," give
    // "hello,".
    for (const auto& w : data.words()) words.push_back({w.text() + w.punctuation(), ms(w.begin_time()), ms(w.end_time())});
    doc.words = std::move(words);
  }
  // Must follow the loop, since it reads the segments: the duration becomes the last segment's
  // end, and speakers are counted by distinct label. Segments ending at 1200 and 3400 give 3400.
  doc.update_stats();
  return doc;
}

}  // namespace tavrin_app_lib::asr::task_manager

// ---- following tasks and their completion work ----------------------------------------------------

#include <common/icu_api.hpp>
#include <common/log.hpp>
#include <common/utf8.hpp>
#include <fmt/format.h>

#include <cctype>
#include <filesystem>

#include "tavrin/asr/result_files.hpp"
#include "tavrin/events.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/grpc_client/codes.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/task_poller/task_poller.hpp"
#include "tavrin/task_stream/task_stream.hpp"
#include "tavrin/upload/download.hpp"

namespace tavrin_app_lib::asr::task_manager {

namespace {
constexpr const char* kTaskManagerTarget = "tavrin_app_lib::asr::task_manager";
using AppError = ::tavrin_app_lib::error::Error;
namespace pb = ::desktop::interface::v1;
namespace fs = std::filesystem;

// The charset parameter of a Content-Type, lower-cased; none when absent.
std::optional<std::string> charset_of(const std::optional<std::string>& content_type) {
  if (!content_type) return std::nullopt;
  std::string ct;
  // The cast matters: tolower is undefined for the negative values a plain char can have.
  for (char c : *content_type) ct.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  auto at = ct.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  std::string cs = ct.substr(at + 8);
  // Cuts off later parameters before the quotes and spaces are stripped. For text/plain;
  // Charset="GBK"; x=1 the value goes from "gbk"; x=1 to "gbk" in quotes, and ends as bare gbk.
  if (auto end = cs.find(';'); end != std::string::npos) cs.resize(end);
  while (!cs.empty() && (cs.back() == ' ' || cs.back() == '"')) cs.pop_back();
  cs.erase(0, cs.find_first_not_of(" \""));
  return cs;
}

// Gives the body as UTF-8 text, or an error message that the caller puts its own prefix on.
common::Expected<std::string, std::string> decode_body(std::string body, const std::optional<std::string>& content_type) {
  const auto cs = charset_of(content_type);
  // A missing charset is taken as UTF-8, and ASCII is a subset of it, so these bodies are only
  // validated and returned unchanged.
  if (!cs || *cs == "utf-8" || *cs == "utf8" || *cs == "us-ascii") {
    if (!common::valid_utf8(body)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return body;
  }
  // ICU's converters, for result bodies in a charset other than UTF-8, are loaded on first use.
  const common::IcuApi& icu = common::IcuApi::get();
  if (!icu.complete) return std::unexpected("charset " + *cs + " cannot be decoded: " + icu.error);
  // Room for three output bytes per input byte plus a little spare: a 100-byte body gets 316. If
  // the text still did not fit, ICU would report an overflow, which fails below, so cut text is
  // never returned.
  std::string out(body.size() * 3 + 16, '\0');
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = icu.ucnv_convert("UTF-8", cs->c_str(), out.data(), static_cast<int32_t>(out.size()), body.data(),
                                     static_cast<int32_t>(body.size()), &err);
  if (U_FAILURE(err) || n < 0) return std::unexpected("cannot decode the body as " + *cs);
  // Drops the unused tail; n is the length ICU wrote, without a terminator.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The task-specific part given to task_stream: how to ask for the status, how long to wait and
// what to do at the end. It owns the file name, so the name outlives the start_polling call.
struct AsrPoller {
  std::string filename;
  static constexpr std::chrono::milliseconds poll_interval{2000};
  // 300 attempts at 2000 ms are 600 seconds, the ten minutes named in timeout_error; change the
  // three together.
  static constexpr std::uint32_t max_attempts = 300;
  static constexpr std::string_view progress_event = events::kAsrTaskProgressEvent, failed_event = events::kAsrTaskFailedEvent,
                                    timeout_error = "转写超时（超过10分钟）";
  void query_status(shell::App& app, const std::string& id, task_poller::StatusCallback done) const {
    task_poller::query_asr_task_status(app, id, std::move(done));
  }
  void on_completed(shell::App& app, const std::string& id, std::function<void()> finished) const {
    // handle_completion can fail only before it emits its own event, so a task gets either the
    // completed event or this failed one, not both.
    if (auto r = handle_completion(app, id, filename); !r) {
      common::log::error(kTaskManagerTarget, "[ASR] Failed to handle completion for {}: {}", id, r.error().display());
      app.emit(events::kAsrTaskFailedEvent, task_poller::TaskFailedPayload{id, r.error().display()});
    }
    // Called on success and failure alike, after the event has been emitted.
    finished();
  }
};

// One file's document: inline for Doubao 2.0, else downloaded from its address.
::tavrin_app_lib::error::Result<subtitle_doc::SubtitleDocument> file_document(shell::App& app, bool doubao, const pb::AsrFileResultInfo& r) {
  subtitle_doc::SubtitleDocument doc;
  if (doubao) {
    if (!r.has_transcription_data()) return std::unexpected(AppError::asr("Doubao result has no transcription_data"));
    doc = transcription_data_to_subtitle_doc(r.transcription_data(), "doubao");
  } else {
    if (r.transcription_url().empty()) return std::unexpected(AppError::asr("Bailian result has empty transcription_url"));
    // The log gets the redacted form, not the address used for the download.
    common::log::info(kTaskManagerTarget, "[ASR] Downloading from URL: {}", download::redact_url(r.transcription_url()));
    auto text = TAVRIN_TRY(download_text(r.transcription_url(), {"Failed to download transcription: ", "Download failed: ", "Failed to read response: "}));
    auto parsed = TAVRIN_TRY_MAP(subtitle_doc::SubtitleDocument::from_bailian_json(text),
                                 [&](auto&& e) { return AppError::asr("Failed to parse Bailian JSON: " + e); });
    doc = std::move(parsed);
  }
  common::log::info(kTaskManagerTarget, "[ASR] Parsed: {} segments", doc.segments.size());
  // A document that was parsed but could not be stored counts as a failure of this file, so
  // subtitles reach the event only once they are on disk.
  auto stored = TAVRIN_TRY(store_result(app, r.filename(), doc, "Failed to write JSON to file: "));
  common::log::info(kTaskManagerTarget, "[ASR] Saved to: {} ({} bytes)", stored.first, stored.second);
  return doc;
}
}  // namespace

::tavrin_app_lib::error::Result<std::string> download_text(std::string_view url, const DownloadTexts& texts) {
  // The size limit bounds what a result may take in memory. A request failure gets the not_sent
  // text; other failures are reported as an unreadable response.
  auto got = TAVRIN_TRY_MAP(download::get(url, {.max_bytes = kMaxResultBytes}), [&](const auto& e) {
    if (e.where == download::GetFailure::Request) return AppError::network(std::string(texts.not_sent) + e.text);
    return AppError::network(std::string(texts.unreadable) + e.text);
  });
  // A reply with an error status ends here, so its body is never decoded or parsed as a result.
  if (!got.success()) return std::unexpected(AppError::network(std::string(texts.bad_status) + got.status_text()));
  return TAVRIN_TRY_MAP(decode_body(std::move(got.body), got.content_type),
                        [&](auto&& e) { return AppError::network(std::string(texts.unreadable) + e); });
}

::tavrin_app_lib::error::Result<std::pair<std::string, std::size_t>> store_result(shell::App& app, std::string_view storage_name,
                                                                          const subtitle_doc::SubtitleDocument& doc,
                                                                          std::string_view write_failure) {
  // Same name check and path mapping as asr_save_transcription, so the load command finds what is
  // stored here and a later save replaces it.
  if (result_files::is_refused_name(storage_name)) return std::unexpected(AppError::asr("存储文件名不能包含 NUL 字符"));
  auto dir = TAVRIN_TRY(result_files::results_dir(app));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(AppError::asr("Failed to create asr_results directory: " + common::os_error_text(ec)));
  const std::string json = common::to_json_string(doc);
  const auto path = result_files::result_path(dir, storage_name);
  // Only a failure after the file was created uses the caller's write_failure text; a failed
  // creation has a fixed message.
  if (auto w = result_files::write_atomically(path, json); !w)
    return std::unexpected(AppError::asr((w.error().step == result_files::WriteFailure::Step::Create ? std::string("Failed to create local file: ")
                                                                                                       : std::string(write_failure)) +
                                         w.error().text));
  // The path and the byte count are returned for the caller's log.
  return std::make_pair(path.string(), json.size());
}

void start_polling(shell::App& app, std::string task_id, std::string filename) {
  // The file name given here only travels back in the completed event; results are stored under
  // the names in the server's reply.
  task_stream::follow_to_completion(app, std::move(task_id), grpc_client::WatchTaskKind::SpeechRecognition,
                                    AsrPoller{std::move(filename)}, {"ASR", ""});
}

::tavrin_app_lib::error::Result<void> handle_completion(shell::App& app, const std::string& task_id, const std::string& filename) {
  auto channel = TAVRIN_TRY_MAP(grpc_client::create_authenticated_client(app),
                                [&](auto&& e) { return AppError::network("Failed to create gRPC client: " + e); });
  pb::GetAsrResultRequest req;
  req.set_task_id(task_id);
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopAsrServiceClient(std::move(channel)).get_asr_result(req),
                              [&](auto&& e) { return AppError::network("Failed to get ASR result: " + e.message); });
  const auto& res = reply.message;
  // Decides for the whole reply where documents come from: model 3 carries them inline, other
  // values point to a download.
  const bool doubao = res.model() == 3;
  AsrTaskCompletedEvent event;
  event.files.reserve(static_cast<std::size_t>(res.results_size()));
  for (const auto& r : res.results()) {
    AsrCompletedFile file{r.file_index(), r.filename(), r.status(), std::nullopt, std::nullopt};
    if (r.has_error_message()) file.error_message = r.error_message();
    // A failed file keeps just its error message. Any other status is treated as having a result
    // to read.
    if (r.status() != "failed") {
      auto doc = file_document(app, doubao, r);
      // An error here is logged and the loop goes on, so one bad file does not cost the others
      // their subtitles.
      if (doc) {
        common::log::info(kTaskManagerTarget, "[ASR] {} parsed: {} segments", r.filename(), doc->segments.size());
        file.subtitles = std::move(*doc);
      } else {
        common::log::error(kTaskManagerTarget, "[ASR] {} parse failed: {}", r.filename(), doc.error().display());
      }
    }
    // Pushed whatever the outcome, so event.files has one entry per result, in the order of the
    // reply.
    event.files.push_back(std::move(file));
  }
  event.task_id = task_id;
  event.detected_language = res.detected_language();
  // The single-file fields describe the first result; without results the address is empty.
  event.transcription_url = res.results_size() > 0 ? res.results(0).transcription_url() : std::string();
  event.file_count = res.results_size();
  event.total_duration_ms = res.total_duration_ms();
  event.settled_balance = res.settled_balance();
  event.filename = filename;
  // A copy of the first entry's subtitles, not of the first that succeeded, so it is unset when
  // the first file has none.
  if (!event.files.empty()) event.subtitles = event.files.front().subtitles;
  // Sent after the loop, when the documents it carries are already stored, and also when no file
  // produced subtitles.
  app.emit(events::kAsrTaskCompletedEvent, event);
  return {};
}

}  // namespace tavrin_app_lib::asr::task_manager
