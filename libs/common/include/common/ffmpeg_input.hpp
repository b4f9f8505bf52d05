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

namespace common::ffmpeg_input {

// The demuxers of the containers the library indexes (its extension table: QuickTime and MP4 with their
// camera variants, AVI, FLV, Matroska and WebM, MPEG program and transport streams, MXF, ASF for WMV,
// R3D) and of the stills an image sequence's first frame is (DPX, OpenEXR, TIFF and DNG). Any other
// demuxer (a playlist, a concat list, a device) is refused.
inline constexpr const char* kFileFormats =
    "mov,mp4,m4a,3gp,3g2,mj2,avi,flv,matroska,webm,mpeg,mpegts,mpegvideo,mxf,asf,r3d,image2,dpx_pipe,exr_pipe,tiff_pipe";

// The arguments that name `absolute` (an absolute path) as FFmpeg's next input, the options before
// "-i" that restrict what that input may open included. Options of the input itself ("-ss" before the
// input) go before these.
inline std::vector<std::string> file_input(const std::filesystem::path& absolute) {
  return {"-protocol_whitelist", "file", "-format_whitelist", kFileFormats, "-i", "file:" + absolute.string()};
}

}  // namespace common::ffmpeg_input
