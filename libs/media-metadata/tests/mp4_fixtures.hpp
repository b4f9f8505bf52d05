// MP4 and QuickTime clips made by ffmpeg for the MP4 reader's tests, each written once per build folder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace mm_test {

struct Mp4Clip {
  const char* file;          // name with its extension
  const char* ffmpeg_args;   // everything between the inputs and the output path
};

inline const std::vector<Mp4Clip>& mp4_clips() {
  static const std::vector<Mp4Clip> list = {
      {"h264_tc.mov", "-f lavfi -i testsrc=size=320x240:rate=30000/1001 -f lavfi -i sine=sample_rate=48000 -t 1 "
                      "-c:v libx264 -profile:v high -pix_fmt yuv420p -c:a aac -timecode \'01:00:00;00\'"},
      {"h264_faststart.mp4", "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 -t 1 "
                             "-c:v libx264 -profile:v main -pix_fmt yuv420p -c:a aac -movflags +faststart"},
      {"h264_422.mp4", "-f lavfi -i testsrc=size=320x240:rate=50 -t 0.4 -c:v libx264 -pix_fmt yuv422p10le"},
      {"hevc.mp4", "-f lavfi -i testsrc=size=320x240:rate=25 -t 0.4 -c:v libx265 -pix_fmt yuv420p -tag:v hvc1 "
                   "-x265-params log-level=error"},
      {"prores_hq.mov", "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.4 "
                        "-c:v prores_ks -profile:v 3 -c:a pcm_s16le"},
      {"dnx.mov", "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.4 "
                  "-c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p -c:a pcm_s16be"},
      {"in24.mov", "-f lavfi -i sine=sample_rate=48000 -t 0.5 -c:a pcm_s24be"},
      {"fl32.mov", "-f lavfi -i sine=sample_rate=48000 -t 0.5 -c:a pcm_f32be"},
      {"ac3.mp4", "-f lavfi -i sine=sample_rate=48000 -t 0.5 -c:a ac3"},
      {"eac3.mp4", "-f lavfi -i sine=sample_rate=48000 -t 0.5 -c:a eac3"},
      {"alac.mov", "-f lavfi -i sine=sample_rate=48000 -t 0.5 -c:a alac"},
      {"mp3.mp4", "-f lavfi -i sine=sample_rate=48000 -t 0.5 -c:a libmp3lame"},
      // Three seconds in fragments of ten frames once remuxed with fragmenting flags.
      {"frag_source.mp4", "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 3 "
                          "-c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p -c:a aac"},
      // Several samples per chunk: audio and video interleaved.
      {"chunks.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 "
                     "-c:v libx264 -pix_fmt yuv420p -c:a aac"},
  };
  return list;
}

// The big-endian 32-bit word at `at`.
inline std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Offset of the first box `path` names ("moov/udta/meta"), the version word of `meta` stepped over; 0 when
// there is none.
inline std::size_t find_box(const std::vector<std::uint8_t>& b, const std::string& path) {
  std::size_t at = 0, end = b.size();
  std::size_t from = 0;
  while (from < path.size()) {
    std::string want = path.substr(from, 4);
    from += 5;
    bool found = false;
    while (at + 8 <= end) {
      std::uint32_t size = be32(b, at);
      if (size < 8) return 0;
      if (std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 4), b.begin() + static_cast<std::ptrdiff_t>(at + 8)) == want) {
        found = true;
        break;
      }
      at += size;
    }
    if (!found) return 0;
    if (from >= path.size()) return at;
    end = at + be32(b, at);
    at += want == "meta" ? 12 : 8;
  }
  return 0;
}

// Writes `bytes` to a file of that name in the test program's temporary folder; its path.
inline std::filesystem::path write_temp(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  auto p = temp_dir() / name;
  test_support::write_file(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return p;
}

inline std::filesystem::path mp4_clip(const std::string& file) {
  std::filesystem::path p = clip_dir() / file;
  if (std::filesystem::exists(p)) return p;
  for (const auto& c : mp4_clips()) {
    if (file != c.file) continue;
    std::filesystem::path tmp = temp_dir() / file;
    std::string cmd = "ffmpeg -nostdin -v error -y " + std::string(c.ffmpeg_args) + " '" + tmp.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
    std::filesystem::path staged = clip_dir() / (file + "." + std::to_string(::getpid()));
    std::filesystem::copy_file(tmp, staged, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staged, p);
    return p;
  }
  throw std::runtime_error("no such clip: " + file);
}

}  // namespace mm_test
