// First-frame thumbnails by the system's own decoders, bounded in time and gated per clip shape.
//
// `extract_with_format` runs the full extraction on a worker thread of its own and waits for it at most
// 5 seconds; a gate of the owner's kits stops trying clip shapes (extension, codec, chroma) that hung once or
// gave no picture three times, unless they gave one before (kits without an owner's state, the default, keep
// no gate: every call tries). It never fails: no picture is an empty answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media_metadata/kits.hpp"

namespace media_metadata::native_thumbnail {

using Bytes = std::vector<std::uint8_t>;

// A WebP thumbnail (longer side at most 384) of the file, or none. Blocks the calling thread for at most the
// bound; may be called from any thread, concurrently.
std::optional<Bytes> extract_with_format(const std::filesystem::path& path, const std::optional<std::string>& codec,
                                         const std::optional<std::string>& chroma, const Kits& kits);

// The work itself, on the worker thread: the system thumbnailer, then the first frame of an MXF file.
std::optional<Bytes> extract_full(const std::filesystem::path& path);

namespace gate {

// The key of the gate. An absent text differs from an empty one.
struct ClipShape {
  std::string extension;  // lossy UTF-8, ASCII lower case; empty when the name has none
  std::optional<std::string> codec;
  std::optional<std::string> chroma;
  bool operator==(const ClipShape&) const = default;
};

struct Tally {
  std::uint32_t failures = 0;  // saturating
  bool timed_out = false;
  bool succeeded = false;
  bool operator==(const Tally&) const = default;
};

ClipShape shape_of(const std::filesystem::path& path, const std::optional<std::string>& codec,
                   const std::optional<std::string>& chroma);
// Whether a shape with this tally is no longer tried.
bool skips(const Tally& t);
// The shape's tally as the gate of `kits` holds it now; none before its first full run.
std::optional<Tally> tally_of(const Kits& kits, const ClipShape& shape);

}  // namespace gate

struct RunOutcome {
  enum class Kind { Image, NoImage, TimedOut };
  Kind kind = Kind::NoImage;
  Bytes bytes;  // Image only
};

// Runs the full extraction (when `full`) on a new "native-thumbnail" thread and waits for it at most the bound;
// the thread is detached whatever happens and a late answer is dropped.
RunOutcome run_bounded(std::filesystem::path path, bool full);

// Seams for tests: each applies to the whole process from the next call on.
namespace testing {
using FullExtraction = std::function<std::optional<Bytes>(const std::filesystem::path&)>;
// Replaces `extract_full` inside the bounded run; an empty function restores it.
void set_full_extraction(FullExtraction f);
// The wait of the bounded run (5 s) and the wait for a still-image thumbnail (4 s).
void set_bound(std::chrono::nanoseconds bound);
void set_still_image_wait(std::chrono::nanoseconds wait);
// Worker threads started by `run_bounded` so far.
std::uint64_t workers_started();
}  // namespace testing

}  // namespace media_metadata::native_thumbnail
