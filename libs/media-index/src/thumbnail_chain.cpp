#include "media_index/thumbnail_chain.hpp"

#include <cstring>
#include <exception>
#include <mutex>

#include <common/log.hpp>
#include <common/missing.hpp>
#include <common/utf8.hpp>
#include <media_metadata/metadata.hpp>
#include <media_metadata/thumbnail_norm.hpp>

#include <media_metadata/native_thumbnail/native_thumbnail.hpp>

#include "common/result.hpp"
#include "media_index/hash.hpp"
#include "media_index/indexer.hpp"
#include "media_index/thumbnail_ffmpeg.hpp"

namespace media_index::thumbnail_chain {

namespace {

constexpr const char* kThumbnailChainTarget = "media_index::thumbnail_chain";
using media_metadata::metadata::Metadata;

std::string task_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "task panicked";
  }
}

Thumbnail normalize(const std::vector<std::uint8_t>& bytes) {
  return media_metadata::thumbnail_norm::normalize_with(bytes, {});
}

std::optional<std::vector<std::uint8_t>> native_thumbnail(const std::filesystem::path& path,
                                                          const media_metadata::Kits& kits) {
  return media_metadata::native_thumbnail::extract_with_format(path, std::nullopt, std::nullopt, kits);
}

std::mutex g_maker_m;
std::shared_ptr<PictureMaker> g_maker;

std::shared_ptr<PictureMaker> installed_maker() {
  std::lock_guard lock(g_maker_m);
  return g_maker;
}

// The picture from the installed maker; nullopt when there is none or it could not be asked.
std::optional<Thumbnail> made_elsewhere(const std::filesystem::path& path, const media_metadata::Kits& kits,
                                        std::stop_token stop) {
  auto maker = installed_maker();
  if (!maker) return std::nullopt;
  try {
    return maker->make(path, kits, stop);
  } catch (...) {
    // A maker that cannot work (no thread, no memory) leaves the picture to this process.
    return std::nullopt;
  }
}

Result<std::pair<Metadata, Thumbnail>> parse_with_chain_here(const std::filesystem::path& path,
                                                             const media_metadata::Kits& kits, std::stop_token stop) {
  std::optional<Metadata> parsed;
  try {
    parsed.emplace(TAVRIN_TRY(Metadata::parse_with_thumbnail(path, kits)));
  } catch (...) {
    return std::unexpected(error::Error::message("缩略图解析任务 join 失败: " + task_failure(std::current_exception())));
  }
  Thumbnail picture = std::move(parsed->thumbnail);
  parsed->thumbnail.reset();
  if (!picture) picture = ffmpeg_fallback(path, stop);
  return std::pair<Metadata, Thumbnail>{std::move(*parsed), std::move(picture)};
}

}  // namespace

void install_picture_maker(std::shared_ptr<PictureMaker> maker) {
  std::lock_guard lock(g_maker_m);
  g_maker = std::move(maker);
}

Result<Metadata> parse_only(const std::filesystem::path& path, const media_metadata::Kits& kits) {
  try {
    return TAVRIN_TRY(Metadata::parse(path, kits));
  } catch (...) {
    return std::unexpected(error::Error::message("元数据解析任务 join 失败: " + task_failure(std::current_exception())));
  }
}

Result<std::pair<Metadata, Thumbnail>> parse_with_thumbnail_chain(const std::filesystem::path& path,
                                                                  const media_metadata::Kits& kits,
                                                                  std::stop_token stop) {
  if (!installed_maker()) return parse_with_chain_here(path, kits, stop);
  // The maker's child parses the file again for the readers' own picture: the readers are cheap beside
  // decoding, and this process loads no decoder.
  auto parsed = TAVRIN_TRY(parse_only(path, kits));
  auto picture = made_elsewhere(path, kits, stop);
  if (!picture) return parse_with_chain_here(path, kits, stop);
  return std::pair<Metadata, Thumbnail>{std::move(parsed), std::move(*picture)};
}

Thumbnail thumbnail_only(const std::filesystem::path& path, const media_metadata::Kits& kits, std::stop_token stop) {
  if (auto picture = made_elsewhere(path, kits, stop)) return std::move(*picture);
  return thumbnail_here(path, kits, stop);
}

Thumbnail thumbnail_here(const std::filesystem::path& path, const media_metadata::Kits& kits, std::stop_token stop) {
  auto parsed = parse_with_chain_here(path, kits, stop);
  if (parsed) return std::move(parsed->second);
  common::log::debug(kThumbnailChainTarget, "[ThumbnailChain] {} 解析失败（可能是无解析器/文件损坏/SDK 缺失，{}），转系统原生 + ffmpeg 兜底",
                     common::lossy_utf8(path.native()), parsed.error().display());
  std::optional<std::vector<std::uint8_t>> native;
  try {
    native = native_thumbnail(path, kits);
  } catch (...) {
    native.reset();
  }
  if (native) return normalize(*native);
  return ffmpeg_fallback(path, stop);
}

Thumbnail read_cached_webp(const std::filesystem::path& root, std::string_view hash, thumbnail_cache::ThumbKind kind) {
  auto bytes = thumbnail_cache::read_thumbnail(root, hash, kind);
  if (!bytes || bytes->size() < 12) return std::nullopt;
  if (std::memcmp(bytes->data(), "RIFF", 4) != 0 || std::memcmp(bytes->data() + 8, "WEBP", 4) != 0) return std::nullopt;
  return std::move(*bytes);
}

Thumbnail ffmpeg_fallback(const std::filesystem::path& path, std::stop_token stop) {
  // The program's JPEG is decoded here without FFmpeg's libraries: the program made the picture, and
  // loading them would cost more than its whole run.
  if (auto jpeg = thumbnail_ffmpeg::extract_frame_with_system_ffmpeg(path, stop)) {
    if (auto webp = media_metadata::thumbnail_norm::normalize_written_jpeg(*jpeg)) return webp;
  }
  if (stop.stop_requested()) return std::nullopt;
  if (auto jpeg = thumbnail_ffmpeg::extract_essence_with_system_ffmpeg(path, stop))
    return media_metadata::thumbnail_norm::normalize_written_jpeg(*jpeg);
  return std::nullopt;
}

namespace {
PathThumbnail path_thumbnail(const tavrin_app_lib::sql::Pool& pool, const std::filesystem::path& root,
                             const std::filesystem::path& path, const media_metadata::Kits& kits);
}

PathThumbnail thumbnail_for_path(const tavrin_app_lib::sql::Pool& pool, const std::filesystem::path& root,
                                 const std::filesystem::path& path, const media_metadata::Kits& kits) {
  common::missing::Watch watch;
  PathThumbnail out = path_thumbnail(pool, root, path, kits);
  if (out.picture) return out;
  out.missing = watch.reason();
  if (out.missing) return out;
  // A file that only the ffmpeg program reads, with none that can be used: the program is what is
  // missing (or why the one found cannot run).
  if (auto target = indexer::resolve_parse_target(path)) {
    const auto gap = indexer::ffmpeg_cli_gap(target->path, pool, root);
    if (gap == indexer::FfmpegGap::None) return out;
    if (auto unusable = thumbnail_ffmpeg::INJECTED_FFMPEG().unusable()) {
      out.missing = thumbnail_ffmpeg::unloadable_reason(*unusable).value_or("ffmpeg 程序不能用: " + *unusable);
    } else if (gap == indexer::FfmpegGap::Gap) {
      out.missing = "未检测到 ffmpeg 程序，只有它能读这种文件（Debian 软件包 \"ffmpeg\"）";
    } else {
      out.missing = "未检测到 ffmpeg 程序，ProRes RAW 要 FFmpeg 8.0 及以上才能出图（Debian 软件包 \"ffmpeg\"）";
    }
  }
  return out;
}

namespace {
PathThumbnail path_thumbnail(const tavrin_app_lib::sql::Pool& pool, const std::filesystem::path& root,
                             const std::filesystem::path& path, const media_metadata::Kits& kits) {
  using thumbnail_cache::ThumbKind;
  auto cached = [&](std::string_view hash) -> Thumbnail {
    for (ThumbKind kind : {ThumbKind::UserFrame, ThumbKind::ResolveFirstFrame, ThumbKind::Auto})
      if (auto pic = read_cached_webp(root, hash, kind)) return pic;
    return std::nullopt;
  };
  PathThumbnail out;
  auto target = indexer::resolve_parse_target(path);
  if (!target) return out;
  const std::string target_text = common::lossy_utf8(target->path.native());
  auto [key, stored] = volume_info::split_for_storage(target->path.native(), volume_info::list_mounted_volumes());
  using Row = std::tuple<std::string, std::int64_t, std::optional<std::int64_t>>;
  auto row = pool.fetch_optional<Row>(
      "SELECT file_hash, file_mtime, sequence_frame_count FROM media_assets WHERE volume_key = ?1 AND file_path = ?2",
      key, stored);
  std::optional<Row> found = row ? std::move(*row) : std::nullopt;

  std::optional<std::string> hash;
  // Started below for a file that only the ffmpeg program can picture; stopped when it is not needed.
  std::optional<thumbnail_ffmpeg::EarlyFrame> early;
  if (found) {
    const auto& [row_hash, mtime, frames] = *found;
    bool current = mtime == target->mtime;
    if (target->sequence_frame_count) current = current && frames && *frames == *target->sequence_frame_count;
    if (current) {
      hash = row_hash;
    } else {
      out.stale = true;
      if (auto pic = cached(row_hash)) {
        out.picture = std::move(pic);
        out.hash = row_hash;
        return out;
      }
    }
  }
  if (!hash) {
    // No reader of this process takes the file: the program makes its frame while the identity hash and
    // the row are made (where a maker of pictures is installed, its child runs the program instead).
    if (!installed_maker() && !media_metadata::metadata::has_metadata_parser(indexer::file_extension_of(target->path)))
      early.emplace(target->path);
    auto h = hash::sampled_file_hash(target->path);
    if (!h) {
      common::log::debug(kThumbnailChainTarget, "[Thumbnail] hash 失败 {}: {}", target_text, h.error().display());
      return out;
    }
    hash = std::move(*h);
  }
  if (auto pic = cached(*hash)) {
    out.picture = std::move(pic);
    out.hash = std::move(hash);
    return out;
  }
  if (!found) {
    // Indexed without the question of a gap the FFmpeg program would fill: it is not asked here, and its
    // answer may need the program's discovery.
    auto indexed = indexer::index_single_file(target->path, pool, root, false, true, kits);
    if (indexed) {
      out.picture = read_cached_webp(root, *hash, ThumbKind::Auto);
      out.produced = out.picture.has_value();
      if (out.picture) out.hash = std::move(hash);
      return out;
    }
    // The row is written and the chain has run: it would only meet the same want again.
    if (indexed.error().unpictured_why()) return out;
    common::log::debug(kThumbnailChainTarget, "[Thumbnail] 顺带入库失败 {}: {}", target_text, indexed.error().display());
  }
  auto pic = thumbnail_only(target->path, kits);
  if (!pic) return out;
  if (auto w = thumbnail_cache::write_thumbnail(root, *hash, ThumbKind::Auto, *pic); !w)
    common::log::warn(kThumbnailChainTarget, "[Thumbnail] 写缓存失败 {}: {}", target_text, error::io_text(w.error()));
  out.picture = std::move(pic);
  out.produced = true;
  out.hash = std::move(hash);
  return out;
}
}  // namespace

}  // namespace media_index::thumbnail_chain
