/*
 * Turns a finished synthesis task into audio files on disk and brings them into DaVinci Resolve;
 * it also lists the models and prepares texts for file names. The segment index ties the parts
 * together: build_segment_filename writes it at the front of a name, scan_segment_files reads it
 * back, and download, local listing and import rely on that scan. The task's folder is thus the
 * record of what has been fetched, and no state is held in memory between calls. Import works with
 * files already present, so the download has to come first.
 */
#include "common/result.hpp"
#include "tavrin/tts/cloud_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/storage/user_data_dir.hpp"
#include "tavrin/upload/download.hpp"

namespace tavrin_app_lib::tts::cloud_types {

// The number 1 needs no case, as Pending is also the default. An unknown number, say 7, thus reads
// as not finished yet rather than as failed.
TtsTaskState state_from_wire(std::int32_t status) {
  switch (status) {
    case 2: return TtsTaskState::Processing;
    case 3: return TtsTaskState::Completed;
    case 4: return TtsTaskState::Failed;
    default: return TtsTaskState::Pending;
  }
}

std::string tts_model_name(std::int32_t value) {
  switch (value) {
    case 1: return "TTS_MODEL_QWEN3_TTS_FLASH";
    case 2: return "TTS_MODEL_DOUBAO_TTS_2";
    default: return "TTS_MODEL_UNSPECIFIED";
  }
}

}  // namespace tavrin_app_lib::tts::cloud_types

namespace tavrin_app_lib::tts::cloud_commands {

namespace {

namespace fs = std::filesystem;
namespace pb = ::desktop::interface::v1;
using cloud_types::state_from_wire;
using error::Error;

constexpr std::string_view kCloudCommandsTarget = "tavrin_app_lib::tts::cloud_commands";
// Also the key for finding the folder again in tts_import_to_davinci: with another text, projects
// that already have this folder would get a second one.
constexpr std::string_view kFolderName = "Speech Synthesis";
// A synthesis segment is seconds of speech; far more than any is refused rather than filling the disk.
constexpr std::uint64_t kMaxSegmentBytes = std::uint64_t{512} << 20;

std::string os_text(const std::error_code& ec) { return Error::io(ec).text(); }

// The Unicode white space characters, including the ideographic space U+3000 found in Chinese
// text, which an ASCII test would miss.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string utf8_of(const std::u32string& cps) {
  std::string out;
  for (char32_t c : cps) common::append_utf8(out, c);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- texts

std::string text_preview(std::string_view text) {
  // Cutting at code points keeps a character whole: 20 common Chinese characters are 60 bytes of
  // UTF-8, and a cut at byte 20 would split the seventh.
  auto cps = common::code_points(text);
  if (cps.size() > 20) cps.resize(20);
  return utf8_of(cps);
}

// Line breaks do not count: "ab\r\nc" gives 3. Spaces and tabs do.
std::int32_t count_chars(std::string_view text) {
  std::int64_t n = 0;
  for (char32_t c : common::code_points(text))
    if (c != U'\n' && c != U'\r') ++n;
  return static_cast<std::int32_t>(std::min<std::int64_t>(n, INT32_MAX));
}

bool is_plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // unsigned char matters: where char is signed, the bytes of UTF-8 text above 0x7F would be
  // negative, fall below 0x20 and make a Chinese id fail.
  for (unsigned char c : id)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::optional<std::string> sanitize_filename_segment(std::string_view text) {
  std::u32string cps = common::code_points(text);
  for (char32_t& c : cps) {
    const bool forbidden = c == U'/' || c == U'\\' || c == U':' || c == U'*' || c == U'?' || c == U'"' || c == U'<' ||
                           c == U'>' || c == U'|' || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (forbidden) c = U' ';
  }
  // Words joined by one space: no leading, trailing or repeated white space.
  std::u32string joined;
  bool pending_space = false;
  for (char32_t c : cps) {
    if (is_white_space(c)) {
      // The space is written when the next word starts, so trailing white space is dropped;
      // leading white space is dropped because joined is still empty.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
  }
  // The cut comes before the final trim because it can itself end on a space or dot: 19 letters, a
  // space and another word leave 20 characters, then 19.
  if (joined.size() > 20) joined.resize(20);
  while (!joined.empty() && (joined.back() == U'.' || is_white_space(joined.back()))) joined.pop_back();
  if (joined.empty()) return std::nullopt;
  return utf8_of(joined);
}

// The format comes from the cloud and becomes part of a path, so only ASCII letters and digits
// pass: "wav" stays, "WAV" keeps its case, "ogg/opus" becomes "mp3". An empty format or one longer
// than 10 characters also gives "mp3".
std::string extension_for_format(std::string_view format) {
  if (format.empty() || format.size() > 10) return "mp3";
  for (unsigned char c : format)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "mp3";
  return std::string(format);
}

// Index 0, preview "你好: 世界" and "mp3" give "00_你好 世界.mp3". The index must stay in front, followed
// by an underscore, or segment_index_of cannot read it back.
std::string build_segment_filename(std::int32_t index, const std::optional<std::string>& preview,
                                   std::string_view extension) {
  std::optional<std::string> prefix;
  if (preview) prefix = sanitize_filename_segment(*preview);
  std::string number = std::to_string(index);
  // Two digits at least: 7 becomes "07", 123 stays. Past 99 the names no longer sort as text, so
  // order has to come from the parsed number, as in scan_segment_files.
  if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
  return number + "_" + prefix.value_or("未命名") + "." + std::string(extension);
}

std::optional<std::int32_t> segment_index_of(std::string_view name) {
  // The stem: the name without its last extension ("a.b.c" → "a.b"; a leading dot starts no extension).
  std::string_view stem = name;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) stem = name.substr(0, dot);
  if (stem.empty() || !common::valid_utf8(stem)) return std::nullopt;
  // The first underscore ends the number, so a preview may hold underscores: "07_a_b.mp3" is still
  // 7, while "cover.mp3" has no index.
  auto underscore = stem.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  std::string_view number = stem.substr(0, underscore);
  // An optional sign, then only digits (std::from_chars alone takes no "+").
  std::string_view digits = number;
  // digits is for checking only; number keeps a minus sign for the parse below. The all-digits
  // test also refuses a second sign, as in "+-7".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (number.front() == '+') number.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Judges files by name, not by content or extension. A folder that cannot be opened gives an empty
// map, the same answer as an empty folder, and an error midway ends the walk with what was found
// so far.
std::map<std::int32_t, fs::path> scan_segment_files(const fs::path& dir) {
  std::map<std::int32_t, fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Counted as present, it would make download_audio_internal skip the segment and hand out an
    // unfinished file.
    if (download::is_partial_download_name(name)) continue;  // a download still in progress
    // emplace keeps the first entry, so of two files with one index the one met first wins, and
    // directory order is unspecified.
    if (auto index = segment_index_of(name)) out.emplace(*index, it->path());
  }
  return out;
}

// ---------------------------------------------------------------- folders

error::Result<fs::path> get_tts_audio_dir(shell::App& app) {
  auto root = TAVRIN_TRY_MAP(storage_paths::user_data_dir(app),
                             [&](auto&& e) { return Error::network("Cannot get user data dir: " + e.display()); });
  fs::path dir = root / "tts";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::network("Cannot create tts dir: " + os_text(ec)));
  }
  return dir;
}

error::Result<fs::path> get_tts_task_dir(shell::App& app, std::string_view task_id) {
  // Checked before the path is joined: ".." would climb out of the tts folder, and an id starting
  // with a slash would replace the base path altogether, as operator/ does with an absolute right
  // side.
  if (!is_plain_component(task_id)) {
    return std::unexpected(Error::invalid_parameters("任务 ID 不能作为文件夹名: " + common::lossy_utf8(task_id)));
  }
  auto audio = TAVRIN_TRY(get_tts_audio_dir(app));
  fs::path dir = audio / std::string(task_id);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::network("Cannot create task dir: " + os_text(ec)));
  }
  return dir;
}

namespace {

// The task folder when it exists (nothing for an id that names no folder or a folder that is not there).
error::Result<std::optional<fs::path>> existing_task_dir(shell::App& app, const std::string& task_id) {
  // Looks without creating the task's folder, unlike get_tts_task_dir, so a question about an
  // unknown id leaves no empty folder. The tts folder above it may still be made by this call.
  auto audio = TAVRIN_TRY(get_tts_audio_dir(app));
  if (!is_plain_component(task_id)) return std::optional<fs::path>();
  fs::path dir = audio / task_id;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::optional<fs::path>();
  return std::optional<fs::path>(dir);
}

std::vector<std::pair<std::int32_t, fs::path>> in_index_order(const std::map<std::int32_t, fs::path>& files) {
  return {files.begin(), files.end()};  // the map is ordered by index
}

error::Result<grpc_client::CloudChannel> signed_in_client(shell::App& app, std::string_view prefix) {
  auto channel = TAVRIN_TRY_MAP(grpc_client::create_authenticated_client(app),
                                [&](auto&& e) { return Error::network(std::string(prefix) + e); });
  return channel;
}

}  // namespace

// ---------------------------------------------------------------- download

error::Result<DownloadOutcome> download_audio_internal(shell::App& app, const std::string& task_id,
                                                              const std::optional<std::string>& preview) {
  auto client = TAVRIN_TRY(signed_in_client(app, "Failed to create gRPC client: "));
  pb::GetTtsResultRequest request;
  request.set_task_id(task_id);
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopTtsServiceClient(client).get_tts_result(request),
                              [&](auto&& e) { return Error::network(e.message); });
  const auto& result = reply.message;
  if (result.audio_segments().empty()) return std::unexpected(Error::network("No audio segments returned"));

  // Pointers let the segments be sorted without copying or changing the reply, which must outlive
  // them.
  std::vector<const pb::AudioSegment*> segments;
  for (const auto& s : result.audio_segments()) segments.push_back(&s);
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto* a, const auto* b) { return a->sequence_index() < b->sequence_index(); });
  const std::string extension = extension_for_format(result.format());

  auto dir = TAVRIN_TRY(get_tts_task_dir(app, task_id));
  const auto present = scan_segment_files(dir);

  DownloadOutcome out{task_id, extension, {}};
  // A failure on one segment ends the call, but the files saved before it stay; the next call
  // finds them in the scan and fetches the rest.
  for (const auto* segment : segments) {
    const std::int32_t index = segment->sequence_index();
    // A match needs the index alone, so a file saved under another preview is reused. It comes
    // before the address test: a segment on disk needs no address.
    if (auto it = present.find(index); it != present.end()) {
      common::log::debug(kCloudCommandsTarget, "[TTS] Segment {} already exists: {}", index, common::path_text(it->second.native()));
      out.segments.push_back({index, common::path_text(it->second.native())});
      continue;
    }
    if (segment->audio_url().empty()) {
      return std::unexpected(Error::network("Segment " + std::to_string(index) + " has empty audio_url"));
    }
    const std::string name = build_segment_filename(index, preview, extension);
    const fs::path path = dir / name;
    common::log::info(kCloudCommandsTarget, "[TTS] Downloading segment {} for task {} → {}", index, task_id, name);
    auto got = download::get_to_file(segment->audio_url(), path, {.max_bytes = kMaxSegmentBytes});
    if (!got) {
      switch (got.error().where) {
        case download::GetFailure::Request: return std::unexpected(Error::network("Download failed: " + got.error().text));
        case download::GetFailure::Body: return std::unexpected(Error::network("Read response failed: " + got.error().text));
        case download::GetFailure::Write:
        case download::GetFailure::Rename: return std::unexpected(Error::network("Write file failed: " + got.error().text));
      }
    }
    if (!got->success()) return std::unexpected(Error::network("Download HTTP " + got->status_text()));
    common::log::info(kCloudCommandsTarget, "[TTS] Segment {} saved: {} ({} bytes)", index, common::path_text(path.native()), got->bytes);
    out.segments.push_back({index, common::path_text(path.native())});
  }
  return out;
}

// ---------------------------------------------------------------- models

error::Result<cloud_types::TtsModelsResponse> tts_list_models(shell::App& app) {
  common::log::info(kCloudCommandsTarget, "[TTS] Fetching model list...");
  auto channel = TAVRIN_TRY_MAP(grpc_client::create_public_client(app),
                                [&](auto&& e) { return Error::network("Failed to create gRPC client: " + e); });
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopTtsServiceClient(channel).list_tts_models(pb::ListTtsModelsRequest{}),
                              [&](auto&& e) { return Error::network(e.message); });
  const auto& r = reply.message;
  common::log::info(kCloudCommandsTarget, "[TTS] Got {} models", r.models_size());
  cloud_types::TtsModelsResponse out;
  for (const auto& m : r.models()) {
    out.models.push_back({cloud_types::tts_model_name(m.model()), m.display_name(), m.description(),
                          m.price_per_thousand_chars(), m.max_chars_per_request(),
                          {m.output_formats().begin(), m.output_formats().end()}, m.is_recommended(), m.group(),
                          m.group_display_name()});
  }
  out.default_model = cloud_types::tts_model_name(r.default_model());
  return out;
}

// ---------------------------------------------------------------- local audio and Resolve

error::Result<std::vector<TtsLocalSegment>> tts_get_local_audio(shell::App& app, const std::string& task_id) {
  auto dir = TAVRIN_TRY(existing_task_dir(app, task_id));
  std::vector<TtsLocalSegment> out;
  if (!dir) return out;
  for (const auto& [index, path] : in_index_order(scan_segment_files(*dir))) out.push_back({index, common::path_text(path.native())});
  return out;
}

error::Result<std::int32_t> tts_import_to_davinci(shell::App& app, const std::string& task_id) {
  namespace api = resolve_client::rpc::api;
  if (!resolve_client::rpc::is_bridge_reachable()) {
    return std::unexpected(Error::resolve("DaVinci Resolve Bridge 未连接，请确保 DaVinci Resolve 正在运行"));
  }
  auto dir = TAVRIN_TRY(existing_task_dir(app, task_id));
  if (!dir) return std::unexpected(Error::not_found("TTS 任务目录不存在: " + task_id + "，请先下载音频"));
  const auto files = in_index_order(scan_segment_files(*dir));
  // The folder can exist without audio: get_tts_task_dir makes it before the first download
  // finishes, so a failed download can leave this state.
  if (files.empty()) return std::unexpected(Error::not_found("本地未找到 TTS 音频文件，请先下载"));
  std::vector<std::string> paths;
  // The files' own bytes (the Bridge's JSON can carry only UTF-8: a name that is not reaches Resolve with
  // its stray bytes replaced).
  for (const auto& [index, path] : files) paths.push_back(path.native());
  common::log::info(kCloudCommandsTarget, "[TTS] Importing {} audio file(s) to DaVinci for task {}", paths.size(), task_id);

  auto bridge = [](std::string_view what, const api::Error& e) { return Error::resolve(std::string(what) + e.display()); };
  auto project = TAVRIN_TRY_MAP(api::get_current_project(), [&](auto&& e) { return bridge("无法获取当前项目: ", e); });
  auto pool = TAVRIN_TRY_MAP(project.get_media_pool(), [&](auto&& e) { return bridge("无法获取媒体池: ", e); });
  auto root = TAVRIN_TRY_MAP(pool.get_root_folder(), [&](auto&& e) { return bridge("无法获取媒体池根目录: ", e); });
  auto subs = TAVRIN_TRY_MAP(root.get_sub_folder_list(), [&](auto&& e) { return bridge("无法列出子目录: ", e); });

  std::optional<api::Folder> folder;
  for (const auto& sub : subs) {
    auto name = sub.get_name();
    // A folder whose name cannot be read is passed over instead of failing the import; if none
    // matches, a new one is made.
    if (name && *name == kFolderName) {
      common::log::info(kCloudCommandsTarget, "[TTS] Reusing existing MediaPool folder '{}'", *name);
      folder = sub;
      break;
    }
  }
  subs.clear();  // the other folders' handles are released now
  if (!folder) {
    common::log::info(kCloudCommandsTarget, "[TTS] Creating MediaPool folder '{}'", kFolderName);
    auto made = TAVRIN_TRY_MAP(pool.add_sub_folder(root, std::string(kFolderName)),
                               [&](auto&& e) { return bridge("无法创建媒体池文件夹: ", e); });
    folder = std::move(made);
  }
  // import_media takes no target and files land in the current folder, so this has to come first.
  // The selection is not put back afterwards.
  TAVRIN_TRY_VOID_MAP(pool.set_current_folder(*folder), [&](auto&& e) { return bridge("无法设置当前文件夹: ", e); });
  auto items = TAVRIN_TRY_MAP(pool.import_media(std::move(paths)), [&](auto&& e) { return bridge("导入媒体失败: ", e); });
  // Counts the items Resolve returned, which need not equal the number of paths sent.
  const auto count = static_cast<std::int32_t>(std::min<std::size_t>(items.size(), INT32_MAX));
  common::log::info(kCloudCommandsTarget, "[TTS] Successfully imported {} media item(s) into folder '{}'", count, kFolderName);
  return count;
}

}  // namespace tavrin_app_lib::tts::cloud_commands
