#pragma once
// The indexer: the row of a parsed file (or of one that could not be parsed) and the storage form
// under which rows are keyed; per-file indexing; scans; removal and reconciliation.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>
#include "common/result.hpp"

#include <media_metadata/kits.hpp>

#include "media_index/error.hpp"
#include "media_index/models.hpp"
#include "media_index/progress.hpp"
#include "media_index/volume_info.hpp"

namespace media_metadata::metadata {
struct Metadata;
}
namespace media_metadata::sequence {
struct ImageSequence;
}

namespace media_index::thumbnail_ffmpeg {
class EarlyFrame;
}

namespace media_index::indexer {

// The parser version every row records; a row of another version is stale and parsed again, and a watched
// folder of another version is shown as outdated. It changes whenever a reader answers differently: the
// readers' answers over a set of files are recorded under it (tests/data/parser_answers.txt), and a test
// holds this build's answers against them.
inline constexpr const char* PARSER_VERSION = "0.9.1";

using media_metadata::sequence::ImageSequence;

// The row of a parsed file: volume_key "" and the absolute path (the storage form comes last).
models::NewMediaAsset metadata_to_asset(const media_metadata::metadata::Metadata& metadata,
                                        const std::filesystem::path& path, std::string hash, std::int64_t size,
                                        std::int64_t mtime, const ImageSequence* sequence);
// The row of a file whose metadata could not be read: every technical column empty.
models::NewMediaAsset minimal_asset(const std::filesystem::path& path, std::string hash, std::int64_t size,
                                    std::int64_t mtime, const ImageSequence* sequence);
// The sequence's display name, else the path's last component (lossy UTF-8; "" for none).
std::string asset_display_name(const std::filesystem::path& path, const ImageSequence* sequence);
// The path's extension as lossy UTF-8, lower-cased; "" when the name has none.
std::string file_extension_of(const std::filesystem::path& path);
// An ISO-8601 text without its fractional seconds: "…T08:00:00.500+08:00" gives "…T08:00:00+08:00".
std::string datetime_to_sort_key(std::string_view iso);

// split_for_storage of the path against the mounted volumes.
std::pair<std::string, std::string> storage_key(std::string_view path);
void apply_storage_form(models::NewMediaAsset& asset, std::string_view path,
                        const std::vector<volume_info::MountedVolume>& volumes);
// Whether a stored path lies one level below a stored folder ("" is a removable volume's root).
bool is_direct_child_stored(std::string_view parent, std::string_view child);

using Pool = tavrin_app_lib::sql::Pool;
namespace fs = std::filesystem;

// ---- Per-file indexing. Every operation below blocks (status calls, hashing, parsing, pictures):
// run it on the blocking pool. Whatever parses a file reads it with the caller's camera kits (none when
// not given).

// The file that stands for a path (an image sequence's first frame) and its measurements.
struct ParseTarget {
  fs::path path;
  std::optional<std::uint32_t> sequence_frame_count;
  std::int64_t mtime = 0;  // whole seconds since 1970; 0 before 1970
  std::uint64_t size = 0;
};

Result<ParseTarget> resolve_parse_target(const fs::path& path);
// The stored hash when the row of the target is current (same time, same size or frame count, same
// parser version); none when there is no row or it is stale.
Result<std::optional<std::string>> load_change_fields(const Pool& pool, const ParseTarget& target);
// The summed size of the frame files (a frame that cannot be read adds nothing).
std::uint64_t sequence_total_size(const ImageSequence& sequence);
// Applies the storage form, upserts the row (one row per volume key and stored path) and writes the
// picture as Auto; answers the row's id. A failed picture write is logged, not returned.
Result<std::int64_t> insert_media_asset(const Pool& pool, models::NewMediaAsset asset, const fs::path& path,
                                        const std::optional<std::vector<std::uint8_t>>& picture,
                                        const fs::path& thumbnail_dir);
// Brings one file (or its whole image sequence) in step with its row: true when it wrote the row or
// a missing picture. `force` parses again even a current row and reuses no other row's parse.
// `early`: the ffmpeg program's frame of the file, already started, taken where the picture needs it.
// `known`: the identity hash the caller has just taken of the file the row is for, with the time and
// size it was taken at; used only while the file still shows those.
struct KnownHash {
  fs::path path;
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
  std::string hash;
};
Result<bool> index_single_file(const fs::path& path, const Pool& pool, const fs::path& thumbnail_dir,
                               bool force, bool extract_thumbnail, const media_metadata::Kits& kits = {},
                               thumbnail_ffmpeg::EarlyFrame* early = nullptr, const KnownHash* known = nullptr);
// The metadata for the preview; writes the row and picture only when the row is stale or missing.
Result<std::pair<media_metadata::metadata::Metadata, bool>> parse_and_sync(const fs::path& path, const Pool& pool,
                                                                          const fs::path& thumbnail_dir,
                                                                          const media_metadata::Kits& kits = {});

// Whether a file lacks a picture that only the FFmpeg program could make.
enum class FfmpegGap { None, Gap, ProResRawGap };
FfmpegGap ffmpeg_cli_gap(const fs::path& path, const Pool& pool, const fs::path& thumbnail_dir);
// Why a file of this gap has no picture: the program is not found (for ProRes RAW, one of FFmpeg 8.0 or
// later), or why the one found cannot be used. For a gap other than None.
std::string ffmpeg_gap_reason(FfmpegGap gap);
// index_single_file, then (with thumbnails) the FFmpeg gap test.
Result<std::pair<bool, std::optional<FfmpegGap>>> index_and_assess(const fs::path& path, const Pool& pool,
                                                                   const fs::path& thumbnail_dir,
                                                                   bool force, bool extract_thumbnail,
                                                                   const media_metadata::Kits& kits = {});
// Files indexed at once: TAVRIN_INDEX_CONCURRENCY (0 gives 1, capped at 16), else min(hardware, 4).
std::size_t indexing_concurrency();
// Indexes the path only when the library has no row for it (a stale row is left alone).
Result<bool> index_if_absent(const fs::path& path, const Pool& pool, const fs::path& thumbnail_dir,
                             const media_metadata::Kits& kits = {});

// ---- Scans

struct DirectorySource {
  fs::path path;
  bool recursive = true;
};
struct PathsSource {
  std::vector<fs::path> paths;
};
// What a scan covers: a folder (the only source whose vanished files are swept) or a list of files.
struct IndexSource : std::variant<DirectorySource, PathsSource> {
  using variant::variant;
  // The folder as text; "" for a list.
  std::string display_path() const;
  // The sub-folders that could not be read go to `unreadable` (when given); only the folder itself
  // failing to read fails the collection.
  Result<std::vector<fs::path>> collect(const std::atomic<bool>& cancel,
                                        std::vector<fs::path>* unreadable = nullptr) const;
};

// Appends the folder's media files: its sequences' first frames, then its other files and (with
// `recursive`) its sub-folders depth first; hidden folders are never entered. A sub-folder that cannot
// be read (another user's 0700 folder, a drive's lost+found) is skipped and appended to `unreadable`
// (when given) and the walk goes on; the folder itself failing to read is the walk's error.
Result<void> collect_video_files(const fs::path& folder, std::vector<fs::path>& out,
                                 const std::atomic<bool>& cancel, bool recursive,
                                 std::vector<fs::path>* unreadable = nullptr);

enum class ScanOutcome { Completed, Cancelled };

// The scan: Started, Scanning, Parsing per file, then Completed or Cancelled. Cancelling is a
// success too; the outcome tells the two apart. A sub-folder that cannot be read is skipped, logged and
// counted in Completed (with its path among the first few) while the rest is indexed. A folder that
// cannot be read, or any other error that ends the run, ends it with Failed (the error's text) and that
// error. When the database does not keep rows the scan wrote (a batch that could
// not be committed), or keeps refusing writes, the scan stops starting files, counts the lost files
// as errors, leaves a watched folder partial and ends with Failed (the counts and the storage's
// error) and that error; the rows committed before stay. The run keeps its own copy of the kits: every
// file of it is read with the same kits.
Result<ScanOutcome> run_index(std::optional<std::int64_t> folder_id, const IndexSource& source,
                              const Pool& pool, const fs::path& thumbnail_dir,
                              const std::atomic<bool>& cancel, const models::ScanProgressSink& progress,
                              bool extract_thumbnail, const media_metadata::Kits& kits = {});
Result<ScanOutcome> align_directory(std::optional<std::int64_t> folder_id, const fs::path& folder,
                                    bool recursive, const Pool& pool, const fs::path& thumbnail_dir,
                                    const std::atomic<bool>& cancel,
                                    const models::ScanProgressSink& progress, bool extract_thumbnail,
                                    const media_metadata::Kits& kits = {});
// Registers the mounted removable volumes before a scan; failures are logged.
void register_mounted_volumes(const Pool& pool);
void mark_scan_partial(const Pool& pool, std::optional<std::int64_t> folder_id);
// Sets the parser version of every watched folder whose range holds no row of another version.
void reconcile_folder_parser_versions(const Pool& pool);

// ---- Removal and reconciliation. Rows are deleted in one order: orphan hashes (an EXCEPT over the
// rows still there), delete, commit, then the pictures of the orphans.

struct Gone {};
struct Drifted {
  fs::path path;
};
struct Unchanged {};
using RowVerdict = std::variant<Gone, Drifted, Unchanged>;

// True exactly for the not-found kind: anything else is no proof that a file is gone.
bool is_confirmed_gone(const std::error_code& ec);

using Connection = tavrin_app_lib::sql::Connection;
// On the caller's transaction: (rows deleted, hashes no other row holds).
Result<std::pair<std::uint64_t, std::vector<std::string>>> delete_asset(Connection& tx, std::int64_t id);
Result<std::pair<std::uint64_t, std::vector<std::string>>> delete_folder_assets(Connection& tx,
                                                                                           std::string_view volume_key,
                                                                                           std::string_view lower,
                                                                                           std::string_view upper);
// The rows of a scanned folder whose files the scan did not find and that are confirmed gone.
Result<std::uint32_t> sweep_vanished(const Pool& pool, const fs::path& folder, bool recursive,
                                     const std::vector<fs::path>& collected,
                                     const fs::path& thumbnail_dir);
// Every row (or one volume's) against the disk: (rows deleted, rows indexed again). Groups whose
// volume is not confirmed reachable are not judged; drifted rows are indexed again with the kits.
Result<std::pair<std::uint32_t, std::uint32_t>> reconcile_library(
    const Pool& pool, const std::optional<std::string>& volume_key, const fs::path& thumbnail_dir,
    const media_metadata::Kits& kits = {});
// Every row of a removable volume and its registry row; the empty key does nothing.
Result<std::uint32_t> purge_volume(const Pool& pool, std::string_view volume_key,
                                   const fs::path& thumbnail_dir);

// The status of a file as the indexer reads it (links followed).
struct FileStatus {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds; 0 before 1970
  bool directory = false;
};
common::Expected<FileStatus, std::error_code> file_status(const fs::path& path);

namespace testing {
// Replaces file_status for chosen paths: answer an error to inject it, none to ask the system.
void set_stat(std::function<std::optional<std::error_code>(const fs::path&)> hook);
// Files hashed and parsed by the per-file indexing since the start (or the last reset).
std::uint64_t hash_calls();
std::uint64_t parse_calls();
void reset_counters();
}  // namespace testing

}  // namespace media_index::indexer
