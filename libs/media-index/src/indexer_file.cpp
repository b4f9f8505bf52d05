// Per-file indexing: the change check, the reuse of an identical file's parse, the parse through the
// thumbnail chain, the upsert and the picture.
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <common/log.hpp>
#include <common/utf8.hpp>
#include <media_metadata/metadata.hpp>
#include <media_metadata/sequence.hpp>

#include "common/result.hpp"
#include "media_index/hash.hpp"
#include "media_index/indexer.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "common/missing.hpp"
#include "media_index/thumbnail_chain.hpp"
#include "media_index/thumbnail_ffmpeg.hpp"
#include "scan_writer.hpp"
#include "path_log.hpp"

namespace media_index::indexer {

namespace {

constexpr const char* kIndexerFileTarget = "media_index::indexer";
using thumbnail_cache::ThumbKind;

// Guards g_stat_hook only; the parse counter is atomic and needs no lock.
std::mutex g_stat_m;
std::function<std::optional<std::error_code>(const fs::path&)> g_stat_hook;
// Counts the parses index_file_here() starts, including those that fail. parse_and_sync() does not
// add to it.
std::atomic<std::uint64_t> g_parses{0};

using detail::text_of;

std::optional<ImageSequence> sequence_for(const fs::path& path) {
  auto seq = media_metadata::sequence::sequence_of(path);
  // A sequence without frames is treated as a plain file, because the callers take first_frame()
  // of whatever sequence they get.
  if (seq && seq->frames.empty()) return std::nullopt;
  return seq;
}

// For a sequence the path, mtime and size are those of the first frame, which stands for the whole
// in the database. The size is therefore one frame's and not the total that is stored in the row.
Result<ParseTarget> target_of(const fs::path& path, const std::optional<ImageSequence>& seq) {
  ParseTarget t;
  t.path = seq ? seq->first_frame() : path;
  auto st = TAVRIN_TRY_MAP(file_status(t.path), error::Error::io);
  t.mtime = st.mtime;
  t.size = st.size;
  if (seq) t.sequence_frame_count = static_cast<std::uint32_t>(seq->frame_numbers.size());
  return t;
}

// The count itself is kept inside sampled_file_hash(), where testing::hash_calls() reads it.
Result<std::string> counted_hash(const fs::path& p) { return hash::sampled_file_hash(p); }

// The asset of a copy of a known file: the found row's parse with this file's identity.
models::NewMediaAsset reused_asset(const models::MediaAsset& row, const fs::path& path, std::string hash,
                                   std::uint64_t size, std::int64_t mtime, const ImageSequence* seq) {
  // Name, path, size, time and sequence range come from the arguments, and the media facts from
  // the row. A new media column has to be copied here too, or copies of a known file would be
  // stored without it.
  models::NewMediaAsset a;
  a.file_hash = std::move(hash);
  a.file_path = common::path_text(path.native());
  a.file_name = asset_display_name(path, seq);
  a.file_extension = file_extension_of(path);
  a.file_size = static_cast<std::int64_t>(size);
  a.file_mtime = mtime;
  // The query that finds the row accepts only PARSER_VERSION, so the copy passes the version test
  // of the next change check.
  a.parser_version = row.parser_version;
  a.width = row.width;
  a.height = row.height;
  a.resolution_label = row.resolution_label;
  a.frame_rate = row.frame_rate;
  a.video_codec = row.video_codec;
  a.codec_profile = row.codec_profile;
  a.codec_level = row.codec_level;
  a.chroma_subsampling = row.chroma_subsampling;
  a.bit_depth = row.bit_depth;
  a.color_gamut = row.color_gamut;
  a.gamma = row.gamma;
  a.duration = row.duration;
  a.bit_rate = row.bit_rate;
  a.audio_codec = row.audio_codec;
  a.sample_rate = row.sample_rate;
  a.audio_channels = row.audio_channels;
  a.camera_manufacturer = row.camera_manufacturer;
  a.camera_model = row.camera_model;
  a.lens_model = row.lens_model;
  a.shot_at_raw = row.shot_at_raw;
  a.format = row.format;
  // The count is stored beside the range because the numbers may have gaps: frames 1, 2 and 5 give
  // start 1, end 5 and count 3.
  if (seq && !seq->frame_numbers.empty()) {
    a.sequence_start = seq->frame_numbers.front();
    a.sequence_end = seq->frame_numbers.back();
    a.sequence_frame_count = static_cast<std::int64_t>(seq->frame_numbers.size());
  }
  return a;
}

// The 32 values are bound by position, so this column list and the arguments in
// insert_media_asset_in() must keep the same order; volume_key is ?29, followed by codec_profile,
// codec_level and chroma_subsampling. A new column also needs an entry in the update list, or it
// would keep its old value when a file is indexed again. On a conflict the row keeps its id, and
// RETURNING gives the id in both cases.
constexpr const char* kUpsert =
    "INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, parser_version, "
    "width, height, resolution_label, frame_rate, video_codec, bit_depth, color_gamut, gamma, duration, bit_rate, "
    "audio_codec, sample_rate, audio_channels, camera_manufacturer, camera_model, lens_model, shot_at_raw, format, "
    "sequence_start, sequence_end, sequence_frame_count, volume_key, codec_profile, codec_level, chroma_subsampling) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, "
    "?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32) "
    "ON CONFLICT(volume_key, file_path) DO UPDATE SET "
    "file_hash = excluded.file_hash, file_name = excluded.file_name, file_extension = excluded.file_extension, "
    "file_size = excluded.file_size, file_mtime = excluded.file_mtime, parser_version = excluded.parser_version, "
    "width = excluded.width, height = excluded.height, resolution_label = excluded.resolution_label, "
    "frame_rate = excluded.frame_rate, video_codec = excluded.video_codec, bit_depth = excluded.bit_depth, "
    "codec_profile = excluded.codec_profile, codec_level = excluded.codec_level, "
    "chroma_subsampling = excluded.chroma_subsampling, color_gamut = excluded.color_gamut, gamma = excluded.gamma, "
    "duration = excluded.duration, bit_rate = excluded.bit_rate, audio_codec = excluded.audio_codec, "
    "sample_rate = excluded.sample_rate, audio_channels = excluded.audio_channels, "
    "camera_manufacturer = excluded.camera_manufacturer, camera_model = excluded.camera_model, "
    "lens_model = excluded.lens_model, shot_at_raw = excluded.shot_at_raw, format = excluded.format, "
    "sequence_start = excluded.sequence_start, sequence_end = excluded.sequence_end, "
    "sequence_frame_count = excluded.sequence_frame_count, updated_at = strftime('%s', 'now') "
    "RETURNING id";

}  // namespace

// Follows symbolic links, as stat() does. A test hook may answer with an error in its place; when
// it returns nothing, the real call is made.
common::Expected<FileStatus, std::error_code> file_status(const fs::path& path) {
  {
    std::function<std::optional<std::error_code>(const fs::path&)> hook;
    {
      std::lock_guard lock(g_stat_m);
      // The hook is copied under the lock and run outside it, so that a slow hook does not hold up
      // other threads and one that calls set_stat() does not deadlock.
      hook = g_stat_hook;
    }
    if (hook)
      if (auto injected = hook(path)) return std::unexpected(*injected);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  FileStatus s;
  s.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Whole seconds, with times before 1970 clamped to 0. Two writes within the same second cannot
  // be told apart by mtime, which leaves the size to show the change.
  s.mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
  s.directory = S_ISDIR(st.st_mode);
  return s;
}

Result<ParseTarget> resolve_parse_target(const fs::path& path) { return target_of(path, sequence_for(path)); }

namespace {

// The per-file steps below run against the pool, or during a scan against its one writer.
template <class Db>
Result<std::optional<std::string>> load_change_fields_in(const Db& pool, const ParseTarget& target) {
  auto [key, stored] = storage_key(target.path.native());
  using Row = std::tuple<std::int64_t, std::int64_t, std::string, std::optional<std::int64_t>, std::string>;
  auto row = TAVRIN_TRY(pool.template fetch_optional<Row>(
      "SELECT file_mtime, file_size, parser_version, sequence_frame_count, file_hash "
      "FROM media_assets WHERE volume_key = ?1 AND file_path = ?2",
      key, stored));
  // A missing row and an outdated one give the same empty answer, which tells the callers to index
  // the file. Only a failing query is an error.
  if (!row) return std::optional<std::string>{};
  auto& [mtime, size, version, frames, hash] = *row;
  // Raising PARSER_VERSION makes the existing rows outdated, so each file is parsed again the next
  // time it is indexed.
  bool current = mtime == target.mtime && version == PARSER_VERSION;
  // Sizes cannot be compared for a sequence: for 100 frames of 10 MB the row holds 1000 MB, while
  // target.size is the first frame's 10 MB. The frame count takes their place, and a row without
  // one counts as outdated.
  if (target.sequence_frame_count) current = current && frames && *frames == *target.sequence_frame_count;
  else current = current && size == static_cast<std::int64_t>(target.size);
  if (!current) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(hash)};
}

}  // namespace

Result<std::optional<std::string>> load_change_fields(const Pool& pool, const ParseTarget& target) {
  return load_change_fields_in(pool, target);
}

std::uint64_t sequence_total_size(const ImageSequence& sequence) {
  std::uint64_t total = 0;
  // A frame whose status cannot be read adds nothing, so the total can be too low without an error
  // being reported. Every frame costs one stat call.
  for (const auto& f : sequence.frames)
    if (auto st = file_status(f)) total += st->size;
  return total;
}

namespace {

// The row's picture in the cache; a picture the cache did not take is logged and, where asked, told.
void save_picture(const fs::path& thumbnail_dir, const std::string& hash, const std::vector<std::uint8_t>& picture,
                  std::string_view shown_path, std::optional<std::string>* save_failure) {
  if (auto w = thumbnail_cache::write_thumbnail(thumbnail_dir, hash, ThumbKind::Auto, picture); !w) {
    common::log::warn(kIndexerFileTarget, "[MediaIndex] Failed to save thumbnail cache for {}: {}", shown_path,
                      error::io_text(w.error()));
    if (save_failure) *save_failure = "写缩略图缓存失败: " + error::io_text(w.error());
  }
}

template <class Db>
Result<std::int64_t> insert_media_asset_in(const Db& pool, models::NewMediaAsset a, const fs::path& path,
                                           const std::optional<std::vector<std::uint8_t>>& picture,
                                           const fs::path& thumbnail_dir,
                                           std::optional<std::string>* save_failure = nullptr) {
  // Has to run before the upsert, whose conflict key is the volume key and the stored path.
  apply_storage_form(a, path.native(), volume_info::list_mounted_volumes());
  auto id = TAVRIN_TRY(pool.template fetch_one<std::int64_t>(
      kUpsert, a.file_hash, a.file_path, a.file_name, a.file_extension, a.file_size, a.file_mtime, a.parser_version,
      a.width, a.height, a.resolution_label, a.frame_rate, a.video_codec, a.bit_depth, a.color_gamut, a.gamma,
      a.duration, a.bit_rate, a.audio_codec, a.sample_rate, a.audio_channels, a.camera_manufacturer, a.camera_model,
      a.lens_model, a.shot_at_raw, a.format, a.sequence_start, a.sequence_end, a.sequence_frame_count, a.volume_key,
      a.codec_profile, a.codec_level, a.chroma_subsampling));
  // The picture follows the row, so a failed upsert leaves no new picture in the cache. A failed
  // cache write does not undo the row.
  if (picture) save_picture(thumbnail_dir, a.file_hash, *picture, a.file_path, save_failure);
  return id;
}

// A picture that was asked for and did not come out, and what the chain said stood in its way.
struct NoPicture {
  // `none` can be set without a `lack`; index_single_file_in() then asks its watch for a reason.
  bool none = false;
  std::optional<error::PictureLack> lack;
  std::string why;
  void note(const thumbnail_chain::Made& made) {
    none = true;
    // The first obstacle is kept and later ones do not replace it, so that `lack` and `why` always
    // describe the same failure.
    if (made.lack && !lack) {
      lack = made.lack;
      why = made.why;
    }
  }
};

// `unpictured` is set when a picture was asked for and none came out; `save_failure` when one came out
// and the cache did not take it.
template <class Db>
Result<bool> index_file_here(const fs::path& path, const Db& pool, const fs::path& thumbnail_dir, bool force,
                             bool extract_thumbnail, const thumbnail_chain::Request& request, NoPicture& unpictured,
                             std::optional<std::string>& save_failure, const KnownHash* known) {
  // The result tells whether anything was stored: true for a written row or a newly cached
  // picture, false when the row was current and no picture was added. The steps run from cheap to
  // dear: change check, hash, search for a copy, and a parse only when all of these leave the
  // asset unknown.
  const auto& kits = request.kits;
  auto seq = sequence_for(path);
  const ImageSequence* seq_ptr = seq ? &*seq : nullptr;
  auto target = target_of(path, seq);
  if (!target) {
    const fs::path& p = seq ? seq->first_frame() : path;
    // Only a confirmed absence becomes NotOnDisk. Other failures, such as a denied permission or
    // an I/O error, pass through unchanged, so an unreachable file is not reported as gone.
    // target_of() fails with I/O errors only, which is why io_code() can be dereferenced.
    if (is_confirmed_gone(*target.error().io_code())) return std::unexpected(error::Error::not_on_disk(p));
    return std::unexpected(target.error());
  }
  // This file's own key pair, used below to keep its row out of the search for copies.
  auto [key, stored] = volume_info::split_for_storage(target->path.native(), volume_info::list_mounted_volumes());

  if (!force) {
    auto current = TAVRIN_TRY(load_change_fields_in(pool, *target));
    if (current) {
      const std::string& hash = *current;
      // The stored hash is still valid for an unchanged file and names its picture in the cache,
      // so the file is not hashed again. All that may remain to do is a missing picture.
      if (!extract_thumbnail || thumbnail_cache::locate(thumbnail_dir, hash)) return false;
      auto made = thumbnail_chain::thumbnail_only(target->path, request);
      if (!made) {
        unpictured.note(made);
        return false;
      }
      if (auto w = thumbnail_cache::write_thumbnail(thumbnail_dir, hash, ThumbKind::Auto, *made.picture); !w) {
        common::log::warn(kIndexerFileTarget, "[MediaIndex] Failed to save thumbnail cache for {}: {}",
                          text_of(target->path), error::io_text(w.error()));
        save_failure = "写缩略图缓存失败: " + error::io_text(w.error());
        return false;
      }
      // True although the row was not touched, because the file has a picture now that it lacked
      // before.
      return true;
    }
  }

  std::uint64_t size = 0;
  if (seq) {
    // The stored size covers all frames, while the hash below is taken from the first frame alone.
    size = sequence_total_size(*seq);
  } else {
    // The size is read afresh, while the mtime stays the one from target_of(), read before the
    // hash. A file written to in a later second thus gets an mtime that differs from the row, and
    // the next change check finds it outdated.
    size = TAVRIN_TRY_MAP(file_status(target->path), error::Error::io).size;
  }
  // The caller's hash of this very file, taken just before, at the same time and size, is not taken again.
  auto hash = known && known->path == target->path && known->mtime == target->mtime && known->size == target->size
                  ? known->hash
                  : TAVRIN_TRY(counted_hash(target->path));

  std::optional<models::NewMediaAsset> asset;
  std::optional<std::vector<std::uint8_t>> picture;
  // The chain's picture, with why it made none where something stood in its way.
  auto take = [&](thumbnail_chain::Made made) {
    if (!made) unpictured.note(made);
    picture = std::move(made.picture);
  };
  // `force` skips this search as well as the change check, so a forced file is parsed anew. The
  // file's own row is excluded because it is the one being replaced: its old media facts would
  // otherwise be copied onto itself.
  if (!force) {
    auto found = TAVRIN_TRY(pool.template fetch_optional<models::MediaAsset>(
        "SELECT " + models::select_columns(std::nullopt) +
            " FROM media_assets WHERE file_hash = ?1 AND NOT (volume_key = ?2 AND file_path = ?3) "
            "AND parser_version = ?4 LIMIT 1",
        hash, key, stored, std::string(PARSER_VERSION)));
    if (found) {
      asset = reused_asset(*found, target->path, hash, size, target->mtime, seq_ptr);
      // Pictures are stored by hash, so a copy shares the picture of the file it matches, and one
      // is made only if that is absent.
      if (extract_thumbnail && !thumbnail_cache::exists(thumbnail_dir, hash, ThumbKind::Auto))
        take(thumbnail_chain::thumbnail_only(target->path, request));
    }
  }
  // The ffmpeg program's run for this file's picture, already started (in a process that makes its
  // pictures itself): where the readers make none, the row is written while the program decodes, and
  // the picture is taken after it, from the program (`fallback`) or from the whole chain (`chain`, for
  // a file the readers cannot parse).
  enum class Later { none, fallback, chain } later = Later::none;
  if (!asset) {
    ++g_parses;
    // A Result has to hold something from the start; each branch below overwrites this empty
    // message.
    Result<media_metadata::metadata::Metadata> metadata = std::unexpected(error::Error::message(""));
    if (extract_thumbnail) {
      if (request.early) {
        auto parsed = thumbnail_chain::parse_with_own_picture(target->path, kits);
        if (parsed) {
          picture = std::move(parsed->second);
          metadata = std::move(parsed->first);
          // The file was parsed but its reader had no picture, so only the program's result is
          // still wanted, not the whole chain.
          if (!picture) later = Later::fallback;
        } else {
          metadata = std::unexpected(parsed.error());
        }
      } else {
        auto parsed = thumbnail_chain::parse_with_thumbnail_chain(target->path, request);
        if (parsed) {
          take(std::move(parsed->second));
          metadata = std::move(parsed->first);
        } else {
          metadata = std::unexpected(parsed.error());
        }
      }
    } else {
      metadata = thumbnail_chain::parse_only(target->path, kits);
    }
    if (metadata) {
      asset = metadata_to_asset(*metadata, target->path, hash, static_cast<std::int64_t>(size), target->mtime, seq_ptr);
    } else {
      // A parse failure does not fail the indexing: the file still gets a row, built from its
      // path, hash, size and mtime, and the cause goes to the debug log.
      common::log::debug(kIndexerFileTarget, "[MediaIndex] {} 无元数据（{}），按文件事实建最小行", text_of(target->path),
                         metadata.error().display());
      if (extract_thumbnail && request.early) later = Later::chain;
      else if (extract_thumbnail) take(thumbnail_chain::thumbnail_only(target->path, request));
      asset = minimal_asset(target->path, hash, static_cast<std::int64_t>(size), target->mtime, seq_ptr);
    }
  }
  if (later != Later::none) {
    // The row goes in without a picture so that it does not wait for the decoder. `asset` is moved
    // from here, so this block has to return before the second insert below.
    TAVRIN_TRY_VOID(insert_media_asset_in(pool, std::move(*asset), target->path, std::nullopt, thumbnail_dir));
    // The write-ahead log folded into the database now, not when this process closes it after the
    // picture: the syncs wait while the program still works.
    (void)pool.template fetch_one<std::tuple<std::int64_t, std::int64_t, std::int64_t>>("PRAGMA wal_checkpoint(PASSIVE)");
    auto made = later == Later::fallback ? thumbnail_chain::ffmpeg_fallback(target->path, request)
                                         : thumbnail_chain::thumbnail_only(target->path, request);
    if (made) {
      save_picture(thumbnail_dir, hash, *made.picture, text_of(target->path), &save_failure);
    } else if (!thumbnail_cache::locate(thumbnail_dir, hash)) {
      unpictured.note(made);
    }
    return true;
  }
  // The final verdict replaces what the chain noted on the way: a file lacks a picture only if one
  // was asked for, none was made and the cache has none. A forced run whose decoding fails over an
  // existing picture thus ends without a complaint.
  if (extract_thumbnail && !picture && !thumbnail_cache::locate(thumbnail_dir, hash)) unpictured.none = true;
  else unpictured = NoPicture{};
  TAVRIN_TRY_VOID(insert_media_asset_in(pool, std::move(*asset), target->path, picture, thumbnail_dir, &save_failure));
  return true;
}

// The file indexed; a picture that was asked for and could not be made for a library or program that is
// missing, or could not be saved in the cache, fails it after its row is written: the user is told why
// it has none, and the next scan tries again.
template <class Db>
Result<bool> index_single_file_in(const fs::path& path, const Db& pool, const fs::path& thumbnail_dir, bool force,
                                  bool extract_thumbnail, const media_metadata::Kits& kits, std::stop_token stop,
                                  thumbnail_ffmpeg::EarlyFrame* early = nullptr, const KnownHash* known = nullptr) {
  // Constructed before the indexing starts, so that it spans all the work whose missing parts it
  // is asked about below.
  common::missing::Watch watch;
  NoPicture unpictured;
  std::optional<std::string> save_failure;
  auto written = TAVRIN_TRY(index_file_here(path, pool, thumbnail_dir, force, extract_thumbnail,
                                            thumbnail_chain::Request{kits, stop, early}, unpictured, save_failure,
                                            known));
  // Comes first, because here a picture was made and just not stored. The error carries `written`,
  // so a caller can tell that the row exists in spite of the failure.
  if (save_failure)
    return std::unexpected(error::Error::unpictured(std::move(*save_failure), written, error::PictureLack::Unsaved));
  // A requested stop can itself be the reason why no picture came out, so nothing is reported
  // then. A file that has no picture for neither of the two reasons below is an ordinary result.
  if (unpictured.none && !stop.stop_requested()) {
    if (unpictured.lack) return std::unexpected(error::Error::unpictured(std::move(unpictured.why), written, *unpictured.lack));
    if (auto why = watch.reason()) return std::unexpected(error::Error::unpictured(std::move(*why), written));
  }
  return written;
}

template <class Db>
FfmpegGap ffmpeg_cli_gap_in(const fs::path& path, const Db& pool, const fs::path& thumbnail_dir);

template <class Db>
Result<std::pair<bool, std::optional<FfmpegGap>>> index_and_assess_in(const fs::path& path, const Db& pool,
                                                                      const fs::path& thumbnail_dir, bool force,
                                                                      bool extract_thumbnail,
                                                                      const media_metadata::Kits& kits,
                                                                      std::stop_token stop) {
  // Every error returns here, including one for a missing picture after the row was written, so a
  // gap is assessed only for files indexed without an error.
  auto written = TAVRIN_TRY(index_single_file_in(path, pool, thumbnail_dir, force, extract_thumbnail, kits, stop));
  // Empty means that no picture was asked for and nothing was assessed; FfmpegGap::None means that
  // it was assessed and nothing is lacking.
  std::optional<FfmpegGap> gap;
  if (extract_thumbnail) gap = ffmpeg_cli_gap_in(path, pool, thumbnail_dir);
  return std::pair{written, gap};
}

}  // namespace

// Passes no place for a save failure, so a picture the cache refuses is logged and the id is still
// returned.
Result<std::int64_t> insert_media_asset(const Pool& pool, models::NewMediaAsset a, const fs::path& path,
                                        const std::optional<std::vector<std::uint8_t>>& picture,
                                        const fs::path& thumbnail_dir) {
  return insert_media_asset_in(pool, std::move(a), path, picture, thumbnail_dir);
}

Result<bool> index_single_file(const fs::path& path, const Pool& pool, const fs::path& thumbnail_dir, bool force,
                               bool extract_thumbnail, const media_metadata::Kits& kits,
                               thumbnail_ffmpeg::EarlyFrame* early, const KnownHash* known) {
  // The empty stop token can never be triggered, so this call runs to its end.
  return index_single_file_in(path, pool, thumbnail_dir, force, extract_thumbnail, kits, {}, early, known);
}

// Returns the metadata and whether a row was written. Unlike index_file_here(), a parse failure is
// returned to the caller and no minimal row is stored.
Result<std::pair<media_metadata::metadata::Metadata, bool>> parse_and_sync(const fs::path& path, const Pool& pool,
                                                                          const fs::path& thumbnail_dir,
                                                                          const media_metadata::Kits& kits) {
  auto resolved = media_metadata::sequence::resolve_path(path);
  auto target = TAVRIN_TRY(resolve_parse_target(resolved));
  auto current = TAVRIN_TRY(load_change_fields(pool, target));
  if (current) {
    // The caller needs the full metadata even when the row is current, so the file is parsed
    // again, but it is neither hashed nor given a picture.
    auto m = TAVRIN_TRY(thumbnail_chain::parse_only(target.path, kits));
    return std::pair{std::move(m), false};
  }
  auto parsed = TAVRIN_TRY(thumbnail_chain::parse_with_thumbnail_chain(target.path, thumbnail_chain::Request{kits, {}, nullptr}));
  auto seq = sequence_for(target.path);
  std::uint64_t size = 0;
  if (seq) {
    size = sequence_total_size(*seq);
  } else {
    size = TAVRIN_TRY_MAP(file_status(target.path), error::Error::io).size;
  }
  auto hash = TAVRIN_TRY(counted_hash(target.path));
  auto asset = metadata_to_asset(parsed.first, target.path, hash, static_cast<std::int64_t>(size), target.mtime,
                                 seq ? &*seq : nullptr);
  TAVRIN_TRY_VOID(insert_media_asset(pool, std::move(asset), target.path, parsed.second.picture, thumbnail_dir));
  return std::pair{std::move(parsed.first), true};
}

namespace {

// Whether an MXF essence of this codec is pictured only by the ffmpeg program: the MXF reader here decodes
// H.264, HEVC and ProRes; the camera makers' raw essences (ARRIRAW, X-OCN) are beyond the program too, and a
// codec that is not known is not counted.
bool mxf_only_the_program_pictures(const std::optional<std::string>& codec) {
  if (!codec || codec->empty()) return false;
  const auto has = [&](std::string_view part) { return codec->find(part) != std::string::npos; };
  // Codec names are matched by substring. ProRes RAW contains "ProRes" and so already ends here,
  // before the RAW test.
  if (has("H.264") || has("AVC") || has("HEVC") || has("H.265") || has("ProRes")) return false;
  // The RAW test is case-sensitive: "ARRIRAW" gives false and "MPEG-2" gives true.
  return !has("RAW") && !codec->starts_with("X-OCN");
}

template <class Db>
FfmpegGap ffmpeg_cli_gap_in(const fs::path& path, const Db& pool, const fs::path& thumbnail_dir) {
  // The tests run from cheap to costly: extension, row, cache, a look into the file, and last the
  // search for the program. Changing the order would add that cost for files the earlier tests
  // settle.
  const std::string ext = file_extension_of(path);
  const bool has_parser = media_metadata::metadata::has_metadata_parser(ext);
  // MXF is read here, but its pictures are decoded here for a few codecs only (MPEG-2, DNxHD and the like
  // are the program's to picture).
  const bool mxf = ext == "mxf";
  // Three kinds can have a gap: files without a parser, MXF, and the mov, mp4 and m4v containers,
  // which may hold ProRes RAW. Any other extension with a parser returns here without a query.
  if (has_parser && !mxf && ext != "mov" && ext != "mp4" && ext != "m4v") return FfmpegGap::None;
  auto [key, stored] = storage_key(path.native());
  auto row = pool.template fetch_optional<std::tuple<std::string, std::optional<std::string>>>(
      "SELECT file_hash, video_codec FROM media_assets WHERE volume_key = ?1 AND file_path = ?2", key, stored);
  // A failed query is treated like a missing row: the gap is a hint for the user and does not turn
  // an indexed file into an error.
  if (!row || !*row) return FfmpegGap::None;
  const auto& [hash, codec] = **row;
  if (thumbnail_cache::locate(thumbnail_dir, hash)) return FfmpegGap::None;
  // An mxf file with MPEG-2 gives Gap and one with H.264 gives None. A mov whose codec is "Apple
  // ProRes RAW HQ" gives ProResRawGap, while "Apple ProRes 422" gives None.
  const FfmpegGap gap = !has_parser                                             ? FfmpegGap::Gap
                        : mxf                                                   ? (mxf_only_the_program_pictures(codec) ? FfmpegGap::Gap : FfmpegGap::None)
                        : codec && codec->starts_with("Apple ProRes RAW") ? FfmpegGap::ProResRawGap
                                                                              : FfmpegGap::None;
  if (gap == FfmpegGap::None) return FfmpegGap::None;
  // A JPEG or PNG is pictured by the decoders of this process, whatever its name: never the program's.
  // Looked at only for a file without a picture, so that a scan opens no other file again for it.
  if (!has_parser && thumbnail_ffmpeg::read_by_own_decoders(path)) return FfmpegGap::None;
  // Asked last: the question may start the FFmpeg discovery (the program run once), which a file whose
  // picture is made, or that the program would not help, does not need.
  if (thumbnail_ffmpeg::ffmpeg_available()) return FfmpegGap::None;
  return gap;
}

}  // namespace

FfmpegGap ffmpeg_cli_gap(const fs::path& path, const Pool& pool, const fs::path& thumbnail_dir) {
  return ffmpeg_cli_gap_in(path, pool, thumbnail_dir);
}

// Meant for a real gap: FfmpegGap::None would get the general text at the end.
std::string ffmpeg_gap_reason(FfmpegGap gap) {
  // A program that is there but cannot be used comes before the kind of gap, since telling the
  // user that none was found would mislead.
  if (auto unusable = thumbnail_ffmpeg::INJECTED_FFMPEG().unusable())
    return thumbnail_ffmpeg::unloadable_reason(*unusable).value_or("ffmpeg 程序不能用: " + *unusable);
  if (gap == FfmpegGap::ProResRawGap)
    return "未检测到 ffmpeg 程序，ProRes RAW 要 FFmpeg 8.0 及以上才能出图（Debian 软件包 \"ffmpeg\"）";
  return "未检测到 ffmpeg 程序，只有它能读这种文件（Debian 软件包 \"ffmpeg\"）";
}

Result<std::pair<bool, std::optional<FfmpegGap>>> index_and_assess(const fs::path& path, const Pool& pool,
                                                                   const fs::path& thumbnail_dir, bool force,
                                                                   bool extract_thumbnail,
                                                                   const media_metadata::Kits& kits) {
  return index_and_assess_in(path, pool, thumbnail_dir, force, extract_thumbnail, kits, {});
}

Result<std::pair<bool, std::optional<FfmpegGap>>> index_and_assess_batched(const fs::path& path,
                                                                           const detail::ScanWriter& writer,
                                                                           const fs::path& thumbnail_dir, bool force,
                                                                           bool extract_thumbnail,
                                                                           const media_metadata::Kits& kits,
                                                                           std::stop_token stop) {
  // The same steps as index_and_assess(), with the scan's writer in place of the pool and a stop
  // token that the caller can trigger.
  return index_and_assess_in(path, writer, thumbnail_dir, force, extract_thumbnail, kits, stop);
}

// The variable overrides the CPU count and may go up to 16, while the automatic value ends at 4.
// "8" and "+8" give 8, "0" gives 1 and "64" gives 16; an empty text, "-1", "8x" or a number too
// large for size_t is ignored and the CPU count decides.
std::size_t indexing_concurrency() {
  if (const char* v = std::getenv("TAVRIN_INDEX_CONCURRENCY"); v && common::valid_utf8(v)) {
    std::string_view s(v);
    if (s.starts_with('+')) s.remove_prefix(1);
    bool ok = !s.empty();
    std::size_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const std::size_t d = static_cast<std::size_t>(c - '0');
      // Tested before the multiplication, because n * 10 + d fits in size_t exactly when n is at
      // most (SIZE_MAX - d) / 10.
      if (n > (SIZE_MAX - d) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + d;
    }
    if (ok) return n == 0 ? 1 : std::min<std::size_t>(n, 16);
  }
  std::size_t hw = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, which can be fewer than the machine has. If the call
  // fails, the library's count is used, and 2 if that is unknown as well.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) hw = static_cast<std::size_t>(CPU_COUNT(&set));
  if (hw == 0) hw = std::thread::hardware_concurrency();
  if (hw == 0) return 2;
  return std::min<std::size_t>(hw, 4);
}

Result<bool> index_if_absent(const fs::path& path, const Pool& pool, const fs::path& thumbnail_dir,
                             const media_metadata::Kits& kits) {
  auto seq = sequence_for(path);
  // Rows of a sequence are stored under the first frame, so the lookup must use that path
  // whichever frame was passed in.
  const fs::path target = seq ? seq->first_frame() : path;
  auto [key, stored] = storage_key(target.native());
  auto row = TAVRIN_TRY(pool.fetch_optional<std::int64_t>(
      "SELECT 1 FROM media_assets WHERE volume_key = ?1 AND file_path = ?2", key, stored));
  // A row of any age counts as present: mtime, size and parser version are not compared, so an
  // outdated row stays as it is.
  if (row) return false;
  // The error for a missing picture can come back from here although the row was written, and a
  // second call then finds the row and returns false.
  auto r = TAVRIN_TRY(index_and_assess(path, pool, thumbnail_dir, false, true, kits));
  return r.first;
}

// ENOENT alone confirms it. ENOTDIR, EIO or a stale network handle leave open whether the file
// still exists.
bool is_confirmed_gone(const std::error_code& ec) { return error::is_not_found(ec); }

namespace testing {
// An empty function removes the hook, and file_status() then goes straight to stat().
void set_stat(std::function<std::optional<std::error_code>(const fs::path&)> hook) {
  std::lock_guard lock(g_stat_m);
  g_stat_hook = std::move(hook);
}
std::uint64_t hash_calls() { return hash::testing::calls(); }
std::uint64_t parse_calls() { return g_parses.load(); }
// The two counters are reset one after the other, so work running on another thread can be counted
// in one and not in the other.
void reset_counters() {
  hash::testing::reset_calls();
  g_parses = 0;
}
}  // namespace testing

}  // namespace media_index::indexer
