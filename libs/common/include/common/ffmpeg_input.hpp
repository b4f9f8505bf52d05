// A local file given to the FFmpeg program as an input, and nothing it could lead to. A file that only
// claims to be a clip (a concat list, a playlist, an HLS manifest named "clip.mp4") must cost FFmpeg a
// failed open, never a read of the files or addresses it names: only the file protocol and the demuxers
// of real media containers are allowed, and the name is given as "file:" + the absolute path, so that a
// name such as "concat:a|b" or "-x" never reads as a protocol or an option.
//
//   o.argv = {program, "-ss", "1.5"};
//   for (auto& a : common::ffmpeg_input::file_input(abs)) o.argv.push_back(std::move(a));
//   o.argv.push_back(out);   // the output side takes no whitelist
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/media_formats.hpp"

namespace common::ffmpeg_input {

// The demuxers of the formats the library indexes (common/media_formats.hpp: the containers of its video
// files and the stills an image sequence's first frame is). Any other demuxer (a playlist, a concat list,
// a device) is refused.
inline std::string file_formats() { return media_formats::whitelist(media_formats::kLibrary); }

// The arguments that name `absolute` (an absolute path) as FFmpeg's next input, the options before
// "-i" that restrict what that input may open included. Options of the input itself ("-ss" before the
// input) go before these.
inline std::vector<std::string> file_input(const std::filesystem::path& absolute) {
  return {"-protocol_whitelist", "file", "-format_whitelist", file_formats(), "-i", "file:" + absolute.string()};
}

}  // namespace common::ffmpeg_input
