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
