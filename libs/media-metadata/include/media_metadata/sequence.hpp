// Image sequences (numbered frame files) and video-file classification.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace media_metadata::sequence {

struct ImageSequence {
  std::filesystem::path dir;
  std::string prefix;
  std::string extension;  // lower case
  std::size_t digit_count = 0;
  std::vector<std::uint32_t> frame_numbers;
  std::vector<std::filesystem::path> frames;

  const std::filesystem::path& first_frame() const { return frames.front(); }
  // "PREFIX[FIRST-LAST].ext": the first and last frame numbers zero-padded to the digit count, the
  // first frame's own extension (the lower-case one when that is not UTF-8).
  std::string display_name() const;
};

bool is_sequence_frame_ext(const std::filesystem::path& p);
std::vector<ImageSequence> detect_in_dir(const std::filesystem::path& dir);
std::optional<ImageSequence> primary_in_dir(const std::filesystem::path& dir);
std::optional<ImageSequence> sequence_of(const std::filesystem::path& frame);
// The one file to open for a path: the first frame behind a folder or frame pattern, else the path.
std::filesystem::path resolve_path(const std::filesystem::path& p);

}  // namespace media_metadata::sequence

namespace media_metadata::video_type {
bool is_video_file(const std::filesystem::path& p);
bool is_hidden_file(const std::filesystem::path& p);
bool is_indexable_video(const std::filesystem::path& p);
}  // namespace media_metadata::video_type
