/*
 * Reads timelines straight from a Resolve project library and turns their audio clips into 16 kHz
 * mono WAV files. A project reference is first resolved to a read-only SQLite file or a PostgreSQL
 * pool plus project ID, and the listing, checking and extracting calls all start from that handle.
 * Precheck and extract share one selection step that picks tracks, trims to the range and drops
 * duplicates, so both work on the same clips. Extract then decodes, assembles and writes the
 * files. The database state is shared between calls and is read under its mutex.
 */
#include "tavrin/asr/direct_commands.hpp"

#include <audio/trim.hpp>
#include <common/log.hpp>
#include <common/result.hpp>
#include <common/uuid.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "common/utf8.hpp"
#include "resolve_client/database/project.hpp"
#include "resolve_client/database/records.hpp"
#include "resolve_client/database/sql.hpp"
#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::asr::direct_commands {

namespace rdb = resolve_client::database;
namespace tl = resolve_client::database::timeline;
namespace fs = std::filesystem;

namespace {
// 128-bit integers are a compiler extension; the __extension__ prefix keeps pedantic builds from
// warning about them.
__extension__ typedef __int128 i128;
constexpr const char* kDirectCommandsTarget = "tavrin_app_lib::asr::direct_commands";

std::string trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Removes any run of braces at either end, so "{ab-12}" gives "ab-12". Braces in the middle stay,
// and a string of braces alone becomes empty.
std::string strip_braces(std::string s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == '{' || s[a] == '}')) ++a;
  while (b > a && (s[b - 1] == '{' || s[b - 1] == '}')) --b;
  return s.substr(a, b - a);
}

::tavrin_app_lib::error::Error reader_error(const resolve_client::error::Error& e) { return ::tavrin_app_lib::error::Error::resolve(e.display()); }

// The whole path below the root, with every symbolic link resolved, stays inside the root.
bool stays_under(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and accepts a missing tail. If
  // either path cannot be resolved, the answer is false, so doubt counts as outside.
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path q = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto ri = r.begin(), qi = q.begin();
  // Compared component by component, not as text: /lib/projects2 begins with the characters of
  // /lib/projects but does not lie under it.
  for (; ri != r.end(); ++ri, ++qi) {
    if (ri->empty()) continue;
    if (qi == q.end() || *ri != *qi) return false;
  }
  return true;
}

// Clamps to the int64 range where a plain cast would wrap a huge sum into an unrelated frame
// number.
std::int64_t saturate(i128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

std::string shortest(float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

using TakeKey = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::optional<std::vector<std::uint16_t>>>;
using SourceKey = std::pair<std::string, std::optional<std::vector<std::uint16_t>>>;

// The common starting point of precheck and extract: the open database, the chosen timeline and
// the clips left after filtering.
struct Selection {
  ProjectDb db;
  tl::TimelineSummary timeline;
  std::vector<TimelineAudioClip> clips;
};

::tavrin_app_lib::error::Result<Selection> select_clips(ResolveDatabaseState& state, const ExtractArgs& args) {
  auto db = TAVRIN_TRY(open_project_db(state, args.project));
  auto timelines = TAVRIN_TRY_MAP(tl::list_timelines(db), reader_error);
  auto it = std::find_if(timelines.begin(), timelines.end(), [&](const auto& t) { return t.id == args.timeline_id; });
  if (it == timelines.end()) return std::unexpected(::tavrin_app_lib::error::Error::resolve("找不到指定的时间线"));
  // Checked before the clips are read, because extract later divides by this rate.
  TAVRIN_TRY_VOID(validate_frame_rate(it->name, it->frame_rate));
  auto clips = TAVRIN_TRY_MAP(tl::list_audio_clips(db, args.timeline_id), reader_error);
  // As a set, a track index given twice has no extra effect, and an index without clips simply
  // matches nothing. An empty list selects no clips.
  const std::set<std::int32_t> wanted(args.track_indices.begin(), args.track_indices.end());
  std::vector<TimelineAudioClip> kept;
  for (auto& c : clips)
    if (wanted.count(c.track_index)) kept.push_back(std::move(c));
  // Trimming must come before removing duplicates, since the duplicate key holds the start, length
  // and source position. Two takes of one source that both start at 0 and last 100 and 120 frames
  // differ at first, but with a range of 0 to 80 both become 80 frames long and count as one.
  kept = clip_range(std::move(kept), args.range);
  kept = dedupe_same_source_take(std::move(kept), args.use_all_source_channels);
  return Selection{std::move(db), *it, std::move(kept)};
}
}  // namespace

::tavrin_app_lib::error::Result<ProjectDb> open_project_db(ResolveDatabaseState& state, const DirectProjectRef& project) {
  // Held until the function returns, so the library and pool cannot be swapped by another holder
  // of this mutex while the project is being opened.
  std::lock_guard lock(state.mutex);
  if (!state.library) return std::unexpected(resolve::no_active_library());
  const rdb::DbStr& lib = *state.library;
  if (lib.is_disk()) {
    // Names are checked before a path is built from them. The stays_under test that follows adds
    // what a check on names cannot see: where symbolic links lead.
    if (!rdb::is_valid_path_component(project.name) || !rdb::are_valid_path_components(project.folder_paths))
      return std::unexpected(::tavrin_app_lib::error::Error::resolve("项目名或文件夹名不是合法的路径组成部分"));
    auto path = lib.project_db_path(project.name, project.folder_paths);
    if (!path || !stays_under(*lib.root(), *path))
      return std::unexpected(::tavrin_app_lib::error::Error::resolve("项目路径不在项目库目录内"));
    auto pool = TAVRIN_TRY_MAP(rdb::open_sqlite_readonly(lib, project.name, project.folder_paths, state.sqlite_options),
                               reader_error);
    if (!pool) return std::unexpected(::tavrin_app_lib::error::Error::resolve("打不开项目库连接"));
    return ProjectDb{ProjectDb::Disk{std::move(pool)}};
  }
  if (!state.pg_pool) return std::unexpected(::tavrin_app_lib::error::Error::resolve("PostgreSQL 项目库还没有连接，请重新进入项目库页面"));
  // The ID may arrive with surrounding whitespace and braces, so both are removed before parsing.
  // Unlike a disk library, PostgreSQL finds the project by this ID alone, and its name and folders
  // are not consulted.
  auto id = common::Uuid::parse(strip_braces(trim_ws(project.unique_id)));
  if (!id)
    return std::unexpected(::tavrin_app_lib::error::Error::resolve(
        "当前项目的 ID 不是合法 UUID，无法在 PostgreSQL 项目库里定位: " + project.unique_id));
  return ProjectDb{ProjectDb::PostgreSql{state.pg_pool, *id}};
}

// Searches depth first, with an explicit stack, for the folder whose Metadata.db contains the
// project ID. Returns the folder names from cache_root down to that folder; a match in cache_root
// itself gives an empty list, which differs from nullopt for not found.
std::optional<std::vector<std::string>> find_project_folder_paths(const fs::path& cache_root, const std::string& unique_id) {
  std::string key = strip_braces(trim_ws(unique_id));
  // The query lower-cases only the stored column, so the key has to be lower case already.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (key.empty()) return std::nullopt;
  std::vector<std::pair<fs::path, std::vector<std::string>>> stack{{cache_root, {}}};
  while (!stack.empty()) {
    auto [folder, names] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    const fs::path meta = folder / "Metadata.db";
    if (fs::is_regular_file(meta, ec)) {
      auto pool = rdb::SqlitePool::open(meta, rdb::PoolOptions::single());
      // A Metadata.db that cannot be opened or queried does not end the search; the subfolders are
      // still visited.
      if (pool) {
        const rdb::sql::Param p[] = {rdb::sql::Param::text(key)};
        auto rows = (*pool)->fetch_all("SELECT 1 FROM project_metadata WHERE lower(uniqueId) = ? LIMIT 1", p);
        (*pool)->close();
        if (rows && !rows->empty()) return names;
      }
    }
    // Limits the depth: a folder 15 names deep is still expanded, while one 16 deep has its
    // Metadata.db checked but is not entered further.
    if (names.size() > 15) continue;
    fs::directory_iterator dir(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (auto end = fs::directory_iterator(); dir != end; dir.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      // Folders only; a symbolic link is not followed, so a loop cannot keep the search going.
      if (!dir->is_directory(e2) || dir->is_symlink(e2)) continue;
      auto child = names;
      child.push_back(dir->path().filename().string());
      stack.emplace_back(dir->path(), std::move(child));
    }
  }
  return std::nullopt;
}

// Asks the running Resolve which project and timeline are open, then finds the same pair in the
// library. Each step that fails returns an unavailable record with a message for the user, so
// callers check the available flag and not an error.
DirectCurrentContext current_context(ResolveDatabaseState& state) {
  namespace rpc = resolve_client::rpc;
  using C = DirectCurrentContext;
  if (!rpc::is_bridge_reachable()) return C::unavailable("达芬奇未运行，请手动选择项目与时间线");
  auto project = rpc::api::get_current_project();
  if (!project) return C::unavailable("读不到达芬奇当前项目，请手动选择");
  auto name = project->get_name();
  if (!name) return C::unavailable("读不到当前项目名，请手动选择");
  auto uid = project->get_unique_id();
  if (!uid) return C::unavailable("读不到当前项目的唯一 ID，请重试");

  DirectProjectRef ref{*name, *uid, {}};
  bool postgres = false;
  {
    std::optional<fs::path> cache_root;
    {
      // Covers only the reading of the library settings. The lock is released before the folder
      // search, which can be slow, and before open_project_db takes the same mutex.
      std::lock_guard lock(state.mutex);
      if (!state.library) return C::unavailable(resolve::no_active_library().display());
      postgres = !state.library->is_disk();
      if (!postgres) cache_root = state.library->metadata_cache_path({});
    }
    // Only a disk library needs folder names to locate the project; for PostgreSQL folder_paths
    // stays empty.
    if (!postgres) {
      if (!cache_root) return C::unavailable(::tavrin_app_lib::error::Error::resolve("读不到项目库的元数据缓存路径").display());
      auto folders = find_project_folder_paths(*cache_root, *uid);
      if (!folders)
        return C::unavailable(
            ::tavrin_app_lib::error::Error::resolve("在项目库里找不到当前项目，若是刚新建的项目请先在达芬奇里保存（⌘S）后重试").display());
      ref.folder_paths = std::move(*folders);
    }
  }
  auto timeline = project->get_current_timeline();
  // Two cases share this message: the request failed, or it succeeded but no timeline is open.
  if (!timeline || !*timeline) return C::unavailable("当前项目没有打开的时间线");
  auto tl_name = (*timeline)->get_name();
  if (!tl_name) return C::unavailable("读不到当前时间线名");
  auto db = open_project_db(state, ref);
  if (!db) return C::unavailable(db.error().display());
  auto timelines = tl::list_timelines(*db);
  if (!timelines) return C::unavailable("读取项目库失败，请手动选择");
  // Resolve has just reported an open timeline, so an empty list points to an ID that does not
  // match the database, and the message includes that ID. On a disk library the same emptiness
  // falls through to the lookup below, whose message asks the user to save.
  if (timelines->empty() && postgres)
    return C::unavailable(fmt::format(
        "在 PostgreSQL 项目库里查不到项目「{}」的任何时间线（项目 ID: {}）。达芬奇当前确实开着时间线，所以多半是项目 ID "
        "对不上，请反馈这条信息",
        *name, *uid));
  // Matched by name, and the first equal name wins. The timeline ID handed out is the library's
  // own, which is what select_clips later compares with.
  auto it = std::find_if(timelines->begin(), timelines->end(), [&](const auto& t) { return t.name == *tl_name; });
  if (it == timelines->end())
    return C::unavailable(fmt::format("在项目库里找不到时间线「{}」{}", *tl_name,
                                      postgres ? "，请确认它属于当前项目后重试" : "，请在达芬奇里保存项目（⌘S）后重试"));
  C out;
  out.available = true;
  out.project = std::move(ref);
  out.timeline_id = it->id;
  out.timeline_name = it->name;
  out.frame_rate = it->frame_rate;
  return out;
}

::tavrin_app_lib::error::Result<std::vector<DirectTimelineSummary>> list_timelines(ResolveDatabaseState& state,
                                                                             const DirectProjectRef& project) {
  auto db = TAVRIN_TRY(open_project_db(state, project));
  auto list = TAVRIN_TRY_MAP(tl::list_timelines(db), reader_error);
  std::vector<DirectTimelineSummary> out;
  for (auto& t : list) out.push_back({std::move(t.id), std::move(t.name), t.frame_rate});
  return out;
}

::tavrin_app_lib::error::Result<std::vector<tl::TimelineAudioTrack>> list_tracks(ResolveDatabaseState& state,
                                                                           const DirectProjectRef& project,
                                                                           const std::string& timeline_id) {
  auto db = TAVRIN_TRY(open_project_db(state, project));
  return TAVRIN_TRY_MAP(tl::list_audio_tracks(db, timeline_id), reader_error);
}

::tavrin_app_lib::error::Result<void> validate_frame_rate(const std::string& timeline_name, float fps) {
  // Written as a positive test so that NaN, for which every comparison is false, is rejected along
  // with 0 and negative rates.
  if (fps > 0) return {};
  return std::unexpected(::tavrin_app_lib::error::Error::resolve(
      fmt::format("时间线「{}」的帧率无效（{}），无法换算时间码", timeline_name, shortest(fps))));
}

// Keeps the part of each clip inside the half-open range from start_frame up to but not including
// end_frame. Without a range the clips pass through unchanged. For a range of 100 to 200, a clip
// at 80 with 50 frames and source position 10 loses 20 frames at the front and becomes start 100,
// length 30, source position 30.
std::vector<TimelineAudioClip> clip_range(std::vector<TimelineAudioClip> clips, const std::optional<DirectExtractRange>& range) {
  if (!range) return clips;
  const std::int64_t s = range->start_frame, e = range->end_frame;
  std::vector<TimelineAudioClip> out;
  for (auto& c : clips) {
    // Sums in 128 bits: frame numbers from a damaged library must not overflow.
    const i128 end = static_cast<i128>(c.start_frame) + c.duration_frames;
    // A clip that only touches a border is outside: one ending exactly at s or starting exactly at
    // e is dropped.
    if (end <= s || c.start_frame >= e) continue;
    if (c.start_frame < s) {
      // Source position moves forward by the same amount as the timeline start, otherwise the
      // remaining piece would play the wrong part of the source. The cut is computed before
      // start_frame is overwritten.
      const i128 cut = static_cast<i128>(s) - c.start_frame;
      c.source_in_frames = saturate(c.source_in_frames + cut);
      c.duration_frames = saturate(c.duration_frames - cut);
      c.start_frame = s;
    }
    if (static_cast<i128>(c.start_frame) + c.duration_frames > e)
      c.duration_frames = saturate(static_cast<i128>(e) - c.start_frame);
    // Also catches a reversed range: with s 500 and e 400, a clip covering 0 to 1000 ends up with
    // length -100 and is dropped.
    if (c.duration_frames <= 0) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<TimelineAudioClip> dedupe_same_source_take(std::vector<TimelineAudioClip> clips, bool use_all_source_channels) {
  // Sorting by track makes the copy on the lowest track the one that survives. The stable sort
  // keeps the given order within a track.
  std::stable_sort(clips.begin(), clips.end(), [](const auto& a, const auto& b) { return a.track_index < b.track_index; });
  std::set<TakeKey> seen;
  std::vector<TimelineAudioClip> out;
  for (auto& c : clips) {
    // When all source channels are used, the channel choice is left out of the key, so clips that
    // take channel 1 and channel 2 of the same take count as one. Otherwise they stay separate.
    TakeKey key{c.media_path, c.start_frame, c.duration_frames, c.source_in_frames,
                use_all_source_channels ? std::nullopt : std::optional(c.source_channels)};
    if (seen.insert(std::move(key)).second) out.push_back(std::move(c));
  }
  return out;
}

::tavrin_app_lib::error::Result<assemble::AssembleMode> parse_mode(const std::string& mode) {
  if (mode == "mixdown") return assemble::AssembleMode::Mixdown;
  if (mode == "perTrack") return assemble::AssembleMode::PerTrack;
  if (mode == "perClip") return assemble::AssembleMode::PerClip;
  return std::unexpected(::tavrin_app_lib::error::Error::resolve("未知的组装方式: " + mode));
}

// The frame number one hour into a timeline, used as the zero point for offsets: 25 fps gives
// 90000, and 23.976 fps gives 86313.6, rounded to 86314.
std::int64_t timeline_start_frame(float fps) {
  return static_cast<std::int64_t>(std::round(static_cast<double>(fps) * 3600.0));
}

// Keeps only ASCII letters, digits, "_" and "-", so the ID cannot bring a path separator or dot
// into the file name. Cutting at 64 bytes cannot split a character because each kept one is a
// single byte. If nothing is left, the name is "timeline".
std::string file_name_part(const std::string& timeline_id) {
  std::string out;
  for (char c : timeline_id)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') out += c;
  if (out.size() > 64) out.resize(64);
  return out.empty() ? "timeline" : out;
}

void remove_old_files(const fs::path& dir, std::chrono::seconds max_age) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // A missing or unreadable folder sets ec, and the loop then does not run. Errors on a single
  // file go to e2, so one bad file does not stop the rest.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2) || it->path().extension() != ".wav") continue;
    auto t = it->last_write_time(e2);
    if (!e2 && now - t > max_age) fs::remove(it->path(), e2);
  }
}

::tavrin_app_lib::error::Result<DirectPrecheckReport> precheck(ResolveDatabaseState& state, const ExtractArgs& args) {
  auto sel = TAVRIN_TRY(select_clips(state, args));
  auto results = clip_source::precheck_clips(sel.clips, args.use_all_source_channels);
  DirectPrecheckReport report;
  report.timeline_name = sel.timeline.name;
  report.frame_rate = sel.timeline.frame_rate;
  std::set<SourceKey> bad;
  for (auto& r : results) {
    if (r.decodable) continue;
    // Failures are remembered by source, not by clip, so one bad source counts against each clip
    // that uses it. With 5 clips, 3 of them from an undecodable source, the report says 5 in total
    // and 2 decodable.
    bad.insert({r.media_path, args.use_all_source_channels ? std::nullopt : std::optional(r.source_channels)});
    report.undecodable.push_back({r.name, r.media_path, r.error.value_or("")});
  }
  report.total_clips = static_cast<std::uint32_t>(sel.clips.size());
  for (const auto& c : sel.clips)
    if (!bad.count({c.media_path, args.use_all_source_channels ? std::nullopt : std::optional(c.source_channels)}))
      ++report.decodable_clips;
  return report;
}

::tavrin_app_lib::error::Result<DirectExtractResult> extract(
    ResolveDatabaseState& state, const ExtractArgs& args, const fs::path& out_dir,
    const std::function<clip_source::DecodedClips(const std::function<clip_source::DecodedClips()>&)>& run_decode) {
  // Parsed first, so an unknown mode fails before a database is opened or anything is decoded.
  const auto mode = TAVRIN_TRY(parse_mode(args.mode));
  auto sel = TAVRIN_TRY(select_clips(state, args));
  if (sel.clips.empty()) return std::unexpected(::tavrin_app_lib::error::Error::resolve("所选轨道没有音频内容"));
  const float fps = sel.timeline.frame_rate;
  const std::int64_t tsf = timeline_start_frame(fps);
  std::int64_t origin = sel.clips.front().start_frame;
  // Clips are ordered by track, not by time, so the first one need not be the earliest. Starting
  // from front() relies on the empty check above.
  for (const auto& c : sel.clips) origin = std::min(origin, c.start_frame);
  const bool all = args.use_all_source_channels;
  const auto& clips = sel.clips;
  // The lambda refers to sel and fps, so run_decode has to finish the work before it returns, and
  // its return value is the decoded result itself.
  auto decoded = run_decode([&] { return clip_source::decode_all_clips(clips, all, fps); });
  // Clips that fail to decode do not fail the extraction as long as one succeeds; they are
  // reported in skipped.
  if (decoded.clips.empty()) return std::unexpected(::tavrin_app_lib::error::Error::resolve("所选轨道没有任何 clip 能解码"));
  // Only the decoded clips are moved out here; decoded.failures remains intact for the result
  // below.
  auto pieces = TAVRIN_TRY_MAP(assemble::assemble(std::move(decoded.clips), mode, origin, fps),
                               ::tavrin_app_lib::error::Error::resolve);

  // In the private temporary folder: the user's only.
  if (auto ec = shell::create_private_dir(out_dir)) return std::unexpected(::tavrin_app_lib::error::Error::io(ec));
  // Nothing else removes earlier extractions' files.
  remove_old_files(out_dir, std::chrono::hours(24));
  // A fresh ID per run, together with the piece number, keeps repeated extractions of one timeline
  // from overwriting each other.
  const std::string id = common::Uuid::new_v4().to_string();
  const std::string stem = file_name_part(args.timeline_id);
  DirectExtractResult result;
  result.timeline_start_frame = tsf;
  result.frame_rate = fps;
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    auto& p = pieces[n];
    const fs::path path = out_dir / fmt::format("{}_{}_{}.wav", stem, id, n);
    // A failed write ends the whole extraction. Pieces already written stay on disk until a later
    // run finds them older than 24 hours.
    TAVRIN_TRY_VOID_MAP(audio::trim::write_wav_pcm16(path, p.samples, 16000, 1),
                        [&](auto&& e) { return ::tavrin_app_lib::error::Error::resolve(e.display()); });
    DirectExtractedAudio a;
    a.label = p.label;
    a.track_index = p.track_index;
    a.start_frame = p.start_frame;
    // At 25 fps with a zero point of 90000, a piece at frame 90050 gives 50 / 25 * 1000 = 2000 ms.
    // Converting to double before subtracting avoids integer overflow.
    const double off = (static_cast<double>(p.start_frame) - static_cast<double>(tsf)) / static_cast<double>(fps) * 1000.0;
    // A piece that begins before the one-hour mark would give a negative offset, which an unsigned
    // value cannot hold, so it is reported as 0.
    a.offset_ms = off > 0 ? static_cast<std::uint64_t>(off) : 0;
    a.wav_path = common::path_text(path.native());
    // Milliseconds from the sample count at 16 kHz mono: 24000 samples give 1500. Multiplying
    // before dividing keeps the fraction of a second.
    a.duration_ms = static_cast<std::uint64_t>(p.samples.size()) * 1000 / 16000;
    result.audios.push_back(std::move(a));
  }
  result.skipped = std::move(decoded.failures);
  common::log::info(kDirectCommandsTarget, "[asr] direct extract: {} file(s), {} skipped", result.audios.size(), result.skipped.size());
  return result;
}

}  // namespace tavrin_app_lib::asr::direct_commands
