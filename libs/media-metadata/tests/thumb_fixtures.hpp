// Clips made by Debian's ffmpeg for the first-frame thumbnail tests, each written once into the build folder.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace mm_test {

// MM_THUMB_CLIPS_DIR is a macro the build has to define as a string. create_directories makes
// missing parents and accepts a folder that is already there, so every call may repeat it.
inline std::filesystem::path thumb_clip_dir() {
  std::filesystem::path d = MM_THUMB_CLIPS_DIR;
  std::filesystem::create_directories(d);
  return d;
}

// Shell lines that write {out}; {src} is a plain H.264 clip made first.
inline const std::map<std::string, std::string>& thumb_recipes() {
  // Built once, on the first call. A key is both the clip's file name and, in braces, the token by
  // which another recipe names its input, as {h264.mp4} does in rotated.mp4. References must not
  // form a cycle, because thumb_clip follows them by recursion.
  static const std::map<std::string, std::string> r = {
      {"h264.mp4", "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 2 -c:v libx264 "
                   "-pix_fmt yuv420p -f mp4 {out}"},
      {"hevc.mp4", "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 2 -c:v libx265 "
                   "-x265-params log-level=error -pix_fmt yuv420p -tag:v hvc1 -f mp4 {out}"},
      {"prores.mov", "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 1 -c:v prores_ks "
                     "-profile:v 3 -vendor apl0 -pix_fmt yuv422p10le -f mov {out}"},
      {"prores.mxf", "ffmpeg -nostdin -v error -y -r 25 -i {prores.mov} -c copy -f mxf {out}"},
      {"short.mp4", "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 0.4 -c:v libx264 "
                    "-pix_fmt yuv420p -f mp4 {out}"},
      {"rotated.mp4", "ffmpeg -nostdin -v error -y -i {h264.mp4} -c copy -metadata:s:v:0 rotate=90 -f mp4 {out}"},
      {"annexb.h264", "ffmpeg -nostdin -v error -y -i {h264.mp4} -c copy -bsf:v h264_mp4toannexb -frames:v 1 "
                      "-f h264 {out}"},
      {"hevc.hevc", "ffmpeg -nostdin -v error -y -i {hevc.mp4} -c copy -bsf:v hevc_mp4toannexb -frames:v 1 "
                    "-f hevc {out}"},
      {"sd.mp4", "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x480:rate=25 -t 1 -c:v libx264 "
                 "-pix_fmt yuv420p -f mp4 {out}"},
      {"hd.mp4", "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=1920x1080:rate=25 -t 1 -c:v libx264 "
                 "-pix_fmt yuv420p -f mp4 {out}"},
      {"fullrange.mp4", "ffmpeg -nostdin -v error -y -f lavfi -i color=c=0x808080:size=320x240:rate=25 -t 1 "
                        "-c:v libx264 -pix_fmt yuvj420p -color_range pc -f mp4 {out}"},
      {"limited.mp4", "ffmpeg -nostdin -v error -y -f lavfi -i color=c=0x808080:size=320x240:rate=25 -t 1 "
                      "-c:v libx264 -pix_fmt yuv420p -f mp4 {out}"},
      {"big.png", "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=4096x2160 -frames:v 1 -f image2 "
                  "-c:v png {out}"},
      {"clip.avi", "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mpeg4 -f avi {out}"},
  };
  return r;
}

// The fixture's path, made on first use (concurrent test processes each write their own copy, then rename).
inline std::filesystem::path thumb_clip(const std::string& name) {
  std::filesystem::path p = thumb_clip_dir() / name;
  // Being there is the whole test, so a changed recipe takes effect only once the old clip is
  // deleted from the folder.
  if (std::filesystem::exists(p)) return p;
  auto it = thumb_recipes().find(name);
  if (it == thumb_recipes().end()) throw std::runtime_error("no recipe for " + name);
  std::string cmd = it->second;
  // Makes the inputs before the clip itself. For rotated.mp4 the token {h264.mp4} is found,
  // thumb_clip("h264.mp4") makes that clip or finds it, and its quoted path takes the token's
  // place. Only the first use of each token is replaced. {out} is no key, so it is left for the
  // step below.
  for (const auto& [other, _] : thumb_recipes()) {
    std::string token = "{" + other + "}";
    if (auto at = cmd.find(token); at != std::string::npos) cmd.replace(at, token.size(), "'" + thumb_clip(other).string() + "'");
  }
  // The process id keeps parallel test processes apart. The file lies in the clip folder itself,
  // so the rename below stays within one file system.
  std::filesystem::path tmp = thumb_clip_dir() / (".tmp." + std::to_string(::getpid()) + "." + name);
  // 5 is the length of "{out}". Every recipe needs that token: without it find gives npos and
  // replace throws std::out_of_range.
  cmd.replace(cmd.find("{out}"), 5, "'" + tmp.string() + "'");
  // Throws before the rename, so output left by a failed command keeps its temporary name and is
  // not taken for the clip later.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture command failed: " + cmd);
  // Puts the finished file in place in one step. If another process got there first, its copy is
  // replaced by an equally complete one.
  std::filesystem::rename(tmp, p);
  return p;
}

}  // namespace mm_test
