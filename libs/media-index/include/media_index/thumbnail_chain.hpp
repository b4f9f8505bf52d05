#pragma once
// Where a file's metadata and picture come from: the metadata readers (embedded preview, sidecar,
// camera kits, native thumbnailer, decoded first frame), then, for a picture alone, the native
// thumbnailer by itself, then FFmpeg on the file and on its raw essence. Every picture that leaves
// the chain is WebP, at most 384 pixels on its longer side when it had to be decoded. The chain
// writes nothing. The readers use the caller's camera kits (none when not given). Every entry point
// blocks: run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <media_metadata/kits.hpp>
#include <media_metadata/metadata.hpp>

#include "media_index/error.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_index/thumbnail_ffmpeg.hpp"

namespace media_index::thumbnail_chain {

using Thumbnail = std::optional<std::vector<std::uint8_t>>;

// What the chain is given for one file: the caller's camera kits (none by default), the stop that ends
// its work and the programs it runs, and the ffmpeg program's run already started for this file
// (start_early_frame), which the chain takes wherever it reaches the program instead of starting it again.
struct Request {
  media_metadata::Kits kits;
  std::stop_token stop;
  thumbnail_ffmpeg::EarlyFrame* early = nullptr;
};

// The chain's picture, or why there is none: `lack` where something stood in its way (a library or program
// that is missing, the program's run that failed, its decoder's refusal), with `why`; no lack for a file
// that has no picture to give.
struct Made {
  Thumbnail picture;
  std::optional<error::PictureLack> lack;
  std::string why;
  explicit operator bool() const { return picture.has_value(); }
};

// Where pictures are made when not in this process (a running instance makes them in a child process,
// so that the decoders' libraries never stay loaded in it). `make` answers what `thumbnail_here` makes
// (the request's early run is not taken), or nullopt when it could not be asked; the chain then makes
// the picture here.
class PictureMaker {
 public:
  virtual ~PictureMaker() = default;
  virtual std::optional<Made> make(const std::filesystem::path& path, const Request& request) = 0;
};
// From now on every picture of the chain goes through `maker`; null makes them in this process again.
void install_picture_maker(std::shared_ptr<PictureMaker> maker);

// Metadata without a picture.
Result<media_metadata::metadata::Metadata> parse_only(const std::filesystem::path& path,
                                                     const media_metadata::Kits& kits = {});
// Metadata (without its thumbnail) and the picture: the readers' own, else FFmpeg's. A file the
// readers cannot parse fails with the metadata-parse error and starts no FFmpeg. With a picture maker
// installed, the metadata is parsed here without a picture and the picture comes from the maker.
Result<std::pair<media_metadata::metadata::Metadata, Made>> parse_with_thumbnail_chain(const std::filesystem::path& path,
                                                                                       const Request& request = {});
// Metadata (without its thumbnail) and the readers' own picture, none where they make none: never the
// FFmpeg program's, nor a picture maker's.
Result<std::pair<media_metadata::metadata::Metadata, Thumbnail>> parse_with_own_picture(
    const std::filesystem::path& path, const media_metadata::Kits& kits = {});
// The picture alone; still tries the native thumbnailer and FFmpeg when the readers fail. Never fails:
// without a picture it says why where something stood in its way.
Made thumbnail_only(const std::filesystem::path& path, const Request& request = {});
// The same, always in this process: what a picture maker's child runs.
Made thumbnail_here(const std::filesystem::path& path, const Request& request = {});
// A cached picture, only when its bytes begin as WebP ("RIFF", then "WEBP" at offset 8).
Thumbnail read_cached_webp(const std::filesystem::path& root, std::string_view hash, thumbnail_cache::ThumbKind kind);
// FFmpeg on the file (taking the request's early run for it), then on the first picture's raw essence;
// a JPEG or PNG by the decoders of this process alone. A run of the program that failed (out of time,
// stopped), a library or program missing, or a decoder's refusal is the answer's lack; the essence is not
// tried after a failed run.
Made ffmpeg_fallback(const std::filesystem::path& path, const Request& request = {});
// The ffmpeg program's run for the picture of a file that only it can picture (no reader of this process
// takes it, or MXF; never a JPEG or PNG), started now so that it works while the caller opens the database
// and looks the file up; none for other files, or where a picture maker is installed (its child runs the
// program). A run that is not needed ends when it is dropped.
std::unique_ptr<thumbnail_ffmpeg::EarlyFrame> start_early_frame(const std::filesystem::path& path);

// The best picture of a file known only by its path.
struct PathThumbnail {
  Thumbnail picture;      // from the cache or made by this call; none when nothing could be had
  bool stale = false;     // the file has a row whose time or frame count no longer matches it
  bool produced = false;  // made by this call (indexing or the chain), not found in the cache
  // Without a picture: why none could be made, where a library or program it needs is missing (FFmpeg's
  // libraries, or the ffmpeg program for a file only it reads); none otherwise.
  std::optional<std::string> missing;
  // Without a picture: why none could be made, where the ffmpeg program's run failed (it did not finish
  // within its limit, was stopped, could not start, or the file could not be opened for it) or the decoder
  // of its kind refused it; `lack` says which. None for a file that has no picture to give.
  std::optional<std::string> failed;
  std::optional<error::PictureLack> lack;
  // A picture made that the cache did not take (a full disk, a folder that cannot be written): why.
  std::optional<std::string> unsaved;
  // With a picture: the hash it is cached under (a copy of a pictured file finds the original's).
  std::optional<std::string> hash;
};
// The row's hash when the row still describes the file (else the file's own hash), the cache, and only
// then a picture made by indexing a file without a row, or by the chain. Never fails; a picture that
// could not be made for something missing says so in `missing`, one the program or a decoder failed on in
// `failed`. `early` (start_early_frame of the same
// path) is the program's run the picture takes; it is ended as soon as the cache holds the picture.
// Without one, the run is started here where it is needed, once the row turns out not to be current.
PathThumbnail thumbnail_for_path(const tavrin_app_lib::sql::Pool& pool, const std::filesystem::path& root,
                                 const std::filesystem::path& path, const media_metadata::Kits& kits = {},
                                 std::unique_ptr<thumbnail_ffmpeg::EarlyFrame> early = nullptr);

}  // namespace media_index::thumbnail_chain
