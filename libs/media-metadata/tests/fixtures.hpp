// Media files made by Debian's tools for the reader's tests, built once per test program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/support.hpp"

namespace mm_test {

inline std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// What ffprobe reads of a file (`what`: the sections to show), and of its first video stream.
inline nlohmann::json ffprobe(const std::filesystem::path& p, const std::string& what = "-show_streams -show_format") {
  return nlohmann::json::parse(run_capture("ffprobe -v error -print_format json " + what + " " + test_support::shell_quote(p)));
}
inline nlohmann::json ffprobe_video(const std::filesystem::path& p) {
  return ffprobe(p, "-show_streams -select_streams v")["streams"].at(0);
}

inline std::vector<std::uint8_t> run_capture_bytes(const std::string& cmd) {
  std::string s = run_capture(cmd);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// The clips are kept between test programs in the build folder; each is written once, atomically.
inline std::filesystem::path clip_dir() {
  std::filesystem::path d = MM_CLIPS_DIR;
  std::filesystem::create_directories(d);
  return d;
}

// A private folder removed at exit.
inline const std::filesystem::path& temp_dir() { return test_support::process_temp_dir("mxf-test"); }

struct Clip {
  const char* name;
  const char* ffmpeg_args;  // everything between the inputs and the output path
  bool has_audio;
};

// The clips: codecs, frame rates, sound layouts and timecodes the reader must get right.
inline const std::vector<Clip>& clips() {
  static const std::vector<Clip> list = {
      {"sd422", "-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 "
                "-c:v mpeg2video -pix_fmt yuv422p -b:v 8M -c:a pcm_s24le -ac 2 -timecode 01:00:00:00", true},
      {"hd420", "-f lavfi -i testsrc=size=1280x720:rate=50 -t 1 -c:v mpeg2video -pix_fmt yuv420p -b:v 8M", false},
      {"dnxhd", "-f lavfi -i testsrc=size=1920x1080:rate=25 -f lavfi -i sine=sample_rate=48000:frequency=300 -t 0.4 "
                "-c:v dnxhd -b:v 36M -pix_fmt yuv422p -c:a pcm_s24le -ac 8 -timecode 10:00:00:00", true},
      {"dropframe", "-f lavfi -i testsrc=size=320x240:rate=30000/1001 -f lavfi -i sine=sample_rate=48000 -t 2 "
                    "-c:v mpeg2video -pix_fmt yuv422p -c:a pcm_s24le -ac 2 -timecode '00:59:59;28'", true},
      {"bodyparts", "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 12 "
                    "-c:v mpeg2video -pix_fmt yuv422p -g 25 -c:a pcm_s24le -ac 2", true},
      // XDCAM HD422: interlaced MPEG-2 4:2:2 at 50 Mb/s, each picture stored as two fields.
      {"xdcam_hd422", "-f lavfi -i testsrc=size=1920x1080:rate=25 -f lavfi -i sine=sample_rate=48000 -t 1 "
                      "-c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 17825792 "
                      "-flags +ildct+ilme -top 1 -g 12 -c:a pcm_s24le -ac 2 -f mxf", true},
      // D-10 (IMX 50): 608-line intra MPEG-2 with four channels in 8-slot AES3 elements.
      {"d10", "-f lavfi -i testsrc=size=720x608:rate=25 -f lavfi -i sine=sample_rate=48000:frequency=500 -t 1 "
              "-c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 2000000 "
              "-rc_init_occupancy 2000000 -g 1 -flags +ildct+ilme -top 1 -intra_vlc 1 -non_linear_quant 1 "
              "-qmin 1 -qmax 12 -dc 10 -ps 1 -c:a pcm_s24le -ac 4 -f mxf_d10", true},
      // OP-Atom: one clip-wrapped element per file.
      {"opatom_dnxhd", "-f lavfi -i testsrc=size=1920x1080:rate=25 -t 1 -c:v dnxhd -b:v 36M -pix_fmt yuv422p "
                       "-f mxf_opatom", false},
      {"opatom_pcm", "-f lavfi -i sine=sample_rate=48000:frequency=700 -t 2 -c:a pcm_s24le -ac 1 -f mxf_opatom",
       true},
      {"oneframe", "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 1 -c:v mpeg2video -pix_fmt yuv422p", false},
  };
  return list;
}

inline std::filesystem::path clip_path(const std::string& name) {
  std::filesystem::path p = clip_dir() / (name + ".mxf");
  if (!std::filesystem::exists(p)) {
    for (const auto& c : clips()) {
      if (name != c.name) continue;
      std::filesystem::path tmp = temp_dir() / (name + ".mxf");
      std::string cmd = "ffmpeg -nostdin -v error -y " + std::string(c.ffmpeg_args) + " '" + tmp.string() + "'";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
      std::filesystem::path staged = clip_dir() / (name + ".mxf." + std::to_string(::getpid()));
      std::filesystem::copy_file(tmp, staged, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::rename(staged, p);
    }
  }
  return p;
}

}  // namespace mm_test
