// What the media-index tests share: a migrated database, clips made by ffmpeg (cached in the build
// folder), fixture volumes and a fake ffmpeg.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <media_index/volume_info.hpp>
#include <tavrin/sql/recovery.hpp>
#include <test_support/support.hpp>

namespace mi_test {

namespace fs = std::filesystem;

// The boot volume, as the volume enumerator lists it.
inline const media_index::volume_info::MountedVolume kBoot{std::nullopt, "", "/", "/",
                                                           media_index::volume_info::VolumeKind::Internal};

inline tavrin_app_lib::sql::Pool migrated_pool(const fs::path& dir) {
  auto pool = tavrin_app_lib::sql::run_migrations(dir / "data.db");
  if (!pool) throw std::runtime_error("migration failed: " + pool.error().message());
  return std::move(*pool);
}

struct Clip {
  const char* name;  // file name in the clip folder
  const char* args;  // ffmpeg arguments before the output path
};

inline const std::vector<Clip>& clips() {
  static const std::vector<Clip> list = {
      {"h264.mp4", "-f lavfi -i testsrc=size=640x360:rate=25 -t 1 -c:v libx264 -pix_fmt yuv420p"},
      {"prores.mov", "-f lavfi -i testsrc=size=640x360:rate=25 -t 0.4 -c:v prores_ks -profile:v 3"},
      {"mpeg4.avi", "-f lavfi -i testsrc=size=1280x720:rate=25 -t 1 -c:v mpeg4"},
      {"clip.mkv", "-f lavfi -i testsrc=size=640x480:rate=25 -t 1 -c:v libx264 -pix_fmt yuv420p"},
      {"h264.mxf", "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v libx264 -pix_fmt yuv420p -f mxf"},
      {"frame.jpg", "-f lavfi -i testsrc=size=640x360 -frames:v 1 -f mjpeg"},
      // The ffmpeg program's answer to the first filter: four pictures of 216 rows over a strip of one.
      {"first_answer.pam", "-f lavfi -i testsrc=size=384x865 -frames:v 1 -c:v pam -pix_fmt rgb24 -f image2pipe"},
      {"dnxhd.mxf", "-f lavfi -i testsrc=size=1920x1080:rate=25 -t 0.2 -c:v dnxhd -b:v 36M -pix_fmt yuv422p -f mxf"},
      {"mpeg2_422.mxf", "-f lavfi -i testsrc=size=720x576:rate=25 -t 0.4 -c:v mpeg2video -pix_fmt yuv422p -f mxf"},
  };
  return list;
}

// The clip, made once per build folder (written beside, then renamed into place).
inline fs::path clip(const std::string& name) {
  fs::path dir = MI_TEST_MEDIA_DIR;
  fs::create_directories(dir);
  fs::path p = dir / name;
  if (fs::exists(p)) return p;
  for (const auto& c : clips()) {
    if (name != c.name) continue;
    fs::path staged = dir / (".staged." + std::to_string(::getpid()) + "." + name);
    std::string cmd = "ffmpeg -nostdin -v error -y " + std::string(c.args) + " " + test_support::shell_quote(staged.string());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
    fs::rename(staged, p);
    return p;
  }
  throw std::runtime_error("no such clip: " + name);
}

// An executable shell script.
inline fs::path script(const fs::path& p, const std::string& body) {
  test_support::write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// A DPX sequence of 180 frames numbered from 328979, three of them deleted (329000, 329001, 329100).
inline fs::path dpx_sequence() {
  fs::path dir = fs::path(MI_TEST_MEDIA_DIR) / "dpx-328979";
  if (fs::exists(dir)) return dir;
  fs::path staged = fs::path(MI_TEST_MEDIA_DIR) / (".staged." + std::to_string(::getpid()) + ".dpx");
  fs::create_directories(staged);
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x36:rate=25 -frames:v 180 "
                    "-start_number 328979 " + test_support::shell_quote((staged / "A_%07d.dpx").string());
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
  for (const char* n : {"A_0329000.dpx", "A_0329001.dpx", "A_0329100.dpx"}) fs::remove(staged / n);
  std::error_code ec;
  fs::rename(staged, dir, ec);
  if (ec) fs::remove_all(staged);  // another process made it first
  return dir;
}

// The scan fixture: five containers (the MP4 tagged by exiftool), a DPX sequence, hidden files and
// folders, folders whose names hold "_", "%" and "0", a clip dated 1969 and a text file.
// Media files collected by a recursive scan: 10.
inline fs::path fixture_tree(const fs::path& root) {
  fs::path m = root / "media";
  fs::create_directories(m);
  fs::copy_file(clip("h264.mp4"), m / "clip.mp4");
  test_support::run_shell("exiftool -q -overwrite_original -Make=Canon -Model='EOS R5' " +
                          test_support::shell_quote((m / "clip.mp4").string()) + " >/dev/null 2>&1");
  fs::copy_file(clip("prores.mov"), m / "clip.mov");
  fs::copy_file(clip("h264.mxf"), m / "clip.mxf");
  fs::copy_file(clip("mpeg4.avi"), m / "clip.avi");
  fs::copy_file(clip("clip.mkv"), m / "clip.mkv");
  fs::copy(dpx_sequence(), m / "dpx");
  fs::copy_file(clip("h264.mp4"), m / ".hidden.mp4");
  fs::create_directories(m / ".cache");
  fs::copy_file(clip("h264.mp4"), m / ".cache" / "inside.mp4");
  for (const char* d : {"a_b", "a%b", "b0c"}) {
    fs::create_directories(m / d);
    fs::copy_file(clip("h264.mp4"), m / d / "copy.mp4");
  }
  fs::copy_file(clip("mpeg4.avi"), m / "old.avi");
  test_support::run_shell("touch -d '1969-07-20 20:17:00 UTC' " + test_support::shell_quote((m / "old.avi").string()));
  test_support::write_file(m / "notes.txt", "not media");
  return m;
}

inline std::string command_output(const std::string& cmd) { return test_support::run_shell(cmd).out; }

}  // namespace mi_test
