#include <sys/stat.h>

#include "common/log.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "media_index/indexer.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_index/thumbnail_chain.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin/media.hpp"
#include "tavrin/media_library/media_library.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::media_library::thumbnail {

namespace {
constexpr const char* kThumbnailTarget = "tavrin_app_lib::thumbnail";
}

void spawn_refresh(shell::App& app, std::string path) {
  app.spawn_blocking([&app, path = std::move(path), kits = media::camera_kits(app)] {
    auto root = thumbnail_cache_dir(app);
    if (!root) return;
    auto pool = database::managed_pool(app);
    if (!pool) return;
    auto r = media_index::indexer::index_and_assess(path, *pool, *root, false, true, kits);
    if (r) {
      emit_thumbnail_refreshed(app, path);
    } else {
      common::log::debug(kThumbnailTarget, "[Thumbnail] 后台重索引失败 {}: {}", path, r.error().display());
    }
  });
}

error::Result<std::optional<ThumbProbeResult>> thumbnail_probe(shell::App& app, const std::string& file_path) {
  // A FIFO or a device has no picture to give, and a reader would wait on it for ever: refused as the
  // frame commands refuse it. A path that is not there, or a folder, answers no picture.
  if (struct stat st {}; ::stat(file_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return std::unexpected(error::Error::invalid_parameters("输入不是普通文件: " + common::lossy_utf8(file_path)));
  // Phase 1: a picture in the cache, made now when there is none. A picture that could not be made for
  // a library or program that is missing, for a run of the ffmpeg program that failed (out of time,
  // stopped, not started, the file not opened for it) or for its decoder's refusal is an error the caller
  // sees: an empty answer is kept for a file that has no picture to give.
  bool have_picture = false;
  std::optional<std::string> picture_hash;
  std::optional<std::string> missing;
  std::optional<std::string> failed;
  std::optional<std::string> unsaved;
  // A file that only the ffmpeg program pictures: the program starts first and decodes while the cache,
  // the database and the volume are looked up (it is ended where the cache already holds the picture).
  auto early = media_index::thumbnail_chain::start_early_frame(file_path);
  if (auto root = thumbnail_cache_dir(app)) {
    if (auto pool = database::managed_pool(app)) {
      auto got = media_index::thumbnail_chain::thumbnail_for_path(*pool, *root, file_path, media::camera_kits(app),
                                                                  std::move(early));
      have_picture = got.picture.has_value();
      picture_hash = std::move(got.hash);
      missing = std::move(got.missing);
      failed = std::move(got.failed);
      unsaved = std::move(got.unsaved);
      if (got.stale) spawn_refresh(app, file_path);
      if (got.produced) emit_thumbnail_refreshed(app, file_path);
    }
  }
  if (!have_picture && (missing || failed)) {
    const std::string& why = missing ? *missing : *failed;
    common::log::warn(kThumbnailTarget, "[Thumbnail] {} 没有缩略图: {}", file_path, why);
    return std::unexpected(error::Error::other("缩略图无法生成: " + why));
  }
  // A picture made that the cache could not keep is no answer either: the user is told why.
  auto unkept = [&]() -> error::Result<std::optional<ThumbProbeResult>> {
    common::log::warn(kThumbnailTarget, "[Thumbnail] {} 的缩略图没能存下: {}", file_path, *unsaved);
    return std::unexpected(error::Error::other("缩略图无法生成: " + *unsaved));
  };
  if (!have_picture && unsaved) return unkept();
  if (!have_picture) return std::nullopt;

  // Phase 2: the cached file of the path's own row.
  auto root = TAVRIN_TRY(thumbnail_root(app));
  auto pool = database::managed_pool(app);
  if (!pool) return std::nullopt;
  auto hash = TAVRIN_TRY_MAP(lookup_asset_hash(*pool, file_path), [](const sql::SqlError& e) {
    return error::Error::other("查缩略图 hash 失败: " + e.message());
  });
  // A file without a row of its own whose bytes are an indexed file's (a card's backup copy): its picture
  // is that file's, found above under the same hash. A frame of a sequence has none of its own.
  if (!hash && picture_hash) {
    auto target = media_index::indexer::resolve_parse_target(file_path);
    if (target && target->path == std::filesystem::path(file_path)) hash = std::move(picture_hash);
  }
  if (!hash) return std::nullopt;
  auto loc = media_index::thumbnail_cache::locate(root, *hash);
  if (!loc && unsaved) return unkept();
  if (!loc) return std::nullopt;
  return ThumbProbeResult{common::path_text(loc->path.native()), static_cast<std::int64_t>(loc->mtime)};
}

}  // namespace tavrin_app_lib::media_library::thumbnail
