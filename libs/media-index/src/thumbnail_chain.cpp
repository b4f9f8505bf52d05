#include "media_index/thumbnail_chain.hpp"

#include <sys/stat.h>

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
std::optional<Made> made_elsewhere(const std::filesystem::path& path, const Request& request) {
  auto maker = installed_maker();
  if (!maker) return std::nullopt;
  try {
    return maker->make(path, request);
  } catch (...) {
    // A maker that cannot work (no thread, no memory) leaves the picture to this process.
    return std::nullopt;
  }
}

Made made(Thumbnail picture) { return Made{std::move(picture), std::nullopt, {}}; }

Result<std::pair<Metadata, Made>> parse_with_chain_here(const std::filesystem::path& path, const Request& request) {
  auto parsed = TAVRIN_TRY(parse_with_own_picture(path, request.kits));
  Made picture = parsed.second ? made(std::move(parsed.second)) : ffmpeg_fallback(path, request);
  return std::pair<Metadata, Made>{std::move(parsed.first), std::move(picture)};
}

// The lack of a picture the program or its input gave.
Made from_failure(thumbnail_ffmpeg::FrameFailure failure) {
  using Kind = thumbnail_ffmpeg::FrameFailure::Kind;
  Made out;
  if (failure.missing) {
    out.lack = error::PictureLack::Missing;
    out.why = std::move(*failure.missing);
  } else if (failure.kind == Kind::Failed) {
    out.lack = error::PictureLack::Failed;
    out.why = std::move(failure.last);
  } else if (failure.kind == Kind::Refused) {
    out.lack = error::PictureLack::Refused;
    out.why = std::move(failure.last);
  }
  return out;
}

}  // namespace

Result<std::pair<Metadata, Thumbnail>> parse_with_own_picture(const std::filesystem::path& path,
                                                              const media_metadata::Kits& kits) {
  std::optional<Metadata> parsed;
  try {
    parsed.emplace(TAVRIN_TRY(Metadata::parse_with_thumbnail(path, kits)));
  } catch (...) {
    return std::unexpected(error::Error::message("缩略图解析任务 join 失败: " + task_failure(std::current_exception())));
  }
  Thumbnail picture = std::move(parsed->thumbnail);
  parsed->thumbnail.reset();
  return std::pair<Metadata, Thumbnail>{std::move(*parsed), std::move(picture)};
}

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

Result<std::pair<Metadata, Made>> parse_with_thumbnail_chain(const std::filesystem::path& path, const Request& request) {
  if (!installed_maker()) return parse_with_chain_here(path, request);
  // The maker's child parses the file again for the readers' own picture: the readers are cheap beside
  // decoding, and this process loads no decoder.
  auto parsed = TAVRIN_TRY(parse_only(path, request.kits));
  auto picture = made_elsewhere(path, request);
  if (!picture) return parse_with_chain_here(path, request);
  return std::pair<Metadata, Made>{std::move(parsed), std::move(*picture)};
}

Made thumbnail_only(const std::filesystem::path& path, const Request& request) {
  if (auto picture = made_elsewhere(path, request)) return std::move(*picture);
  return thumbnail_here(path, request);
}

Made thumbnail_here(const std::filesystem::path& path, const Request& request) {
  // What the readers and decoders below note as missing (a library that does not load) is this
  // answer's lack where nothing else stood in the way.
  common::missing::Watch watch;
  auto picture = [&]() -> Made {
    auto parsed = parse_with_chain_here(path, request);
    if (parsed) return std::move(parsed->second);
    common::log::debug(kThumbnailChainTarget, "[ThumbnailChain] {} 解析失败（可能是无解析器/文件损坏/SDK 缺失，{}），转系统原生 + ffmpeg 兜底",
                       common::lossy_utf8(path.native()), parsed.error().display());
    std::optional<std::vector<std::uint8_t>> native;
    try {
      native = native_thumbnail(path, request.kits);
    } catch (...) {
      native.reset();
    }
    if (native) return made(normalize(*native));
    return ffmpeg_fallback(path, request);
  }();
  if (!picture && !picture.lack) {
    if (auto why = watch.reason()) {
      picture.lack = error::PictureLack::Missing;
      picture.why = std::move(*why);
    }
  }
  return picture;
}

Thumbnail read_cached_webp(const std::filesystem::path& root, std::string_view hash, thumbnail_cache::ThumbKind kind) {
  auto bytes = thumbnail_cache::read_thumbnail(root, hash, kind);
  if (!bytes || bytes->size() < 12) return std::nullopt;
  if (std::memcmp(bytes->data(), "RIFF", 4) != 0 || std::memcmp(bytes->data() + 8, "WEBP", 4) != 0) return std::nullopt;
  return std::move(*bytes);
}

Made ffmpeg_fallback(const std::filesystem::path& path, const Request& request) {
  // The program hands over the picture's pixels, encoded here without FFmpeg's libraries: the program
  // made the picture, and loading them would cost more than its whole run.
  auto frame = thumbnail_ffmpeg::extract_frame_with_system_ffmpeg(path, request.stop, request.early);
  if (frame) return made(std::move(*frame));
  Made out = from_failure(std::move(frame.error()));
  // A failed run, a refusal or a stop is the answer: the essence would only meet the same.
  if ((out.lack && *out.lack != error::PictureLack::Missing) || request.stop.stop_requested()) return out;
  auto essence = thumbnail_ffmpeg::extract_essence_with_system_ffmpeg(path, request.stop);
  if (essence) return made(std::move(*essence));
  Made second = from_failure(std::move(essence.error()));
  return out.lack ? out : second;
}

std::unique_ptr<thumbnail_ffmpeg::EarlyFrame> start_early_frame(const std::filesystem::path& path) {
  if (installed_maker()) return nullptr;
  auto target = indexer::resolve_parse_target(path);
  if (!target) return nullptr;
  // MXF's reader makes no picture in this process but those of the camera kits' formats (which the
  // program cannot decode: its run then fails at once and is dropped).
  const std::string ext = indexer::file_extension_of(target->path);
  if (ext != "mxf" && media_metadata::metadata::has_metadata_parser(ext)) return nullptr;
  // A JPEG or PNG is this process's decoders' alone.
  if (thumbnail_ffmpeg::read_by_own_decoders(target->path)) return nullptr;
  try {
    return std::make_unique<thumbnail_ffmpeg::EarlyFrame>(target->path);
  } catch (...) {
    return nullptr;  // no memory: the picture runs the program itself when it needs it
  }
}

namespace {
PathThumbnail path_thumbnail(const tavrin_app_lib::sql::Pool& pool, const std::filesystem::path& root,
                             const std::filesystem::path& path, const media_metadata::Kits& kits,
                             std::unique_ptr<thumbnail_ffmpeg::EarlyFrame> early);
}

PathThumbnail thumbnail_for_path(const tavrin_app_lib::sql::Pool& pool, const std::filesystem::path& root,
                                 const std::filesystem::path& path, const media_metadata::Kits& kits,
                                 std::unique_ptr<thumbnail_ffmpeg::EarlyFrame> early) {
  common::missing::Watch watch;
  PathThumbnail out = path_thumbnail(pool, root, path, kits, std::move(early));
  if (out.picture || out.failed) return out;
  if (!out.missing) out.missing = watch.reason();
  if (out.missing) {
    out.lack = error::PictureLack::Missing;
    return out;
  }
  // What is at the path now is no file to read (a FIFO or a device put there while the picture was being
  // made): that is why there is none, not a file without a picture.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    out.failed = "输入不是普通文件: " + common::lossy_utf8(path.native());
    out.lack = error::PictureLack::Failed;
    return out;
  }
  // A file that only the ffmpeg program reads, with none that can be used: the program is what is
  // missing (or why the one found cannot run).
  if (auto target = indexer::resolve_parse_target(path)) {
    const auto gap = indexer::ffmpeg_cli_gap(target->path, pool, root);
    if (gap == indexer::FfmpegGap::None) return out;
    out.lack = error::PictureLack::Missing;
    out.missing = indexer::ffmpeg_gap_reason(gap);
  }
  return out;
}

namespace {
PathThumbnail path_thumbnail(const tavrin_app_lib::sql::Pool& pool, const std::filesystem::path& root,
                             const std::filesystem::path& path, const media_metadata::Kits& kits,
                             std::unique_ptr<thumbnail_ffmpeg::EarlyFrame> early) {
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
  using Row = std::tuple<std::string, std::int64_t, std::optional<std::int64_t>, std::string>;
  auto row = pool.fetch_optional<Row>(
      "SELECT file_hash, file_mtime, sequence_frame_count, parser_version FROM media_assets "
      "WHERE volume_key = ?1 AND file_path = ?2",
      key, stored);
  std::optional<Row> found = row ? std::move(*row) : std::nullopt;

  std::optional<std::string> hash;
  // The caller's run of the program for a file that only it can picture (else started below where it is
  // needed): ended at once when the cache turns out to hold the picture.
  auto found_cached = [&](Thumbnail pic, const std::string& picture_hash) {
    if (early) early->stop();
    out.picture = std::move(pic);
    out.hash = picture_hash;
    return out;
  };
  if (found) {
    const auto& [row_hash, mtime, frames, version] = *found;
    // A row an earlier reader wrote holds that reader's picture: shown until it is read again.
    bool current = mtime == target->mtime && version == indexer::PARSER_VERSION;
    if (target->sequence_frame_count) current = current && frames && *frames == *target->sequence_frame_count;
    if (current) {
      hash = row_hash;
    } else {
      out.stale = true;
      if (auto pic = cached(row_hash)) return found_cached(std::move(pic), row_hash);
    }
  }
  if (!hash) {
    // A file only the program pictures: it makes its frame while the identity hash and the row are made
    // (where a maker of pictures is installed, its child runs the program instead).
    if (!early) early = start_early_frame(target->path);
    auto h = hash::sampled_file_hash(target->path);
    if (!h) {
      common::log::debug(kThumbnailChainTarget, "[Thumbnail] hash 失败 {}: {}", target_text, h.error().display());
      return out;
    }
    hash = std::move(*h);
  }
  if (auto pic = cached(*hash)) return found_cached(std::move(pic), *hash);
  if (!found) {
    // Indexed without the question of a gap the FFmpeg program would fill: it is not asked here, and its
    // answer may need the program's discovery.
    const indexer::KnownHash known{target->path, target->mtime, target->size, *hash};
    auto indexed = indexer::index_single_file(target->path, pool, root, false, true, kits, early.get(), &known);
    if (indexed) {
      out.picture = read_cached_webp(root, *hash, ThumbKind::Auto);
      out.produced = out.picture.has_value();
      if (out.picture) out.hash = std::move(hash);
      return out;
    }
    // The row is written and the chain has run: it would only meet the same want again. What it wants
    // is a library or program that is missing (told through the watch) or room in the cache.
    if (const auto* why = indexed.error().unpictured_why()) {
      switch (indexed.error().unpictured_lack().value_or(error::PictureLack::Missing)) {
        case error::PictureLack::Unsaved: out.unsaved = *why; break;
        case error::PictureLack::Missing: out.missing = *why; break;
        case error::PictureLack::Failed:
        case error::PictureLack::Refused:
          out.failed = *why;
          out.lack = indexed.error().unpictured_lack();
          break;
      }
      return out;
    }
    common::log::debug(kThumbnailChainTarget, "[Thumbnail] 顺带入库失败 {}: {}", target_text, indexed.error().display());
  }
  auto made = thumbnail_only(target->path, Request{kits, {}, early.get()});
  if (!made) {
    if (made.lack == error::PictureLack::Missing) {
      out.missing = std::move(made.why);
    } else if (made.lack) {
      out.failed = std::move(made.why);
      out.lack = made.lack;
    }
    return out;
  }
  auto& pic = made.picture;
  if (auto w = thumbnail_cache::write_thumbnail(root, *hash, ThumbKind::Auto, *pic); !w) {
    common::log::warn(kThumbnailChainTarget, "[Thumbnail] 写缓存失败 {}: {}", target_text, error::io_text(w.error()));
    out.unsaved = "写缩略图缓存失败: " + error::io_text(w.error());
  }
  out.picture = std::move(pic);
  out.produced = true;
  out.hash = std::move(hash);
  return out;
}
}  // namespace

}  // namespace media_index::thumbnail_chain
