#pragma once
// The peers of image and video generation in one fixture: the fake cloud (scenario files with
// "{{STORE}}" standing for the object store's address), the loopback object store, the commands through
// the real dispatcher, a driver of the manual clock for follow-ups, and media made by ffmpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/json.hpp"
#include "support/store_fixture.hpp"
#include "tavrin/image/commands.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/video/commands.hpp"
#include "test_support/app_harness.hpp"

namespace gen_test {

using common::json::Value;
namespace fs = std::filesystem;

using test_support::Answer;

// A one-second test picture or clip made by ffmpeg, by extension ("png", "jpg", "gif", "webp", "mp4",
// "webm", "mov"); made once per process.
inline std::string media(const std::string& ext) {
  static std::mutex m;
  static std::map<std::string, std::string> made;
  std::lock_guard lock(m);
  if (auto it = made.find(ext); it != made.end()) return it->second;
  const fs::path dir = fs::temp_directory_path() / ("tavrin-gen-media-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path out = dir / ("sample." + ext);
  const bool still = ext == "png" || ext == "jpg" || ext == "gif" || ext == "webp";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=d=1:s=64x48:r=10 " +
                          std::string(still ? "-frames:v 1 " : "") + (ext == "mp4" ? "-c:v libx264 -pix_fmt yuv420p " : "") +
                          test_support::shell_quote(out.string()) + " </dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  made[ext] = test_support::read_file(out);
  return made[ext];
}

// The standard output of a shell command.
inline std::string capture(const std::string& cmd) { return test_support::run_shell(cmd).out; }

struct GenFixture : cloud_test::StoreFixture {
  GenFixture() {
    tavrin_app_lib::image::commands::register_image_commands(table);
    tavrin_app_lib::video::commands::register_video_commands(table);
  }

  void scenario(const std::string& file) { scenario_in(GEN_SCENARIOS, file); }

  // The arguments are JSON, and the name one of the table's.
  Answer call(std::string name, std::string_view args = "{}") {
    EXPECT_TRUE(common::json::parse(args)) << args;
    auto answer = test_support::try_call(*f.app, table, name, args, keep_channel());
    EXPECT_TRUE(answer) << name;
    return answer ? std::move(*answer) : Answer{};
  }

  bool drive(const std::function<bool()>& done, bool advance = true) { return f.drive(done, advance, 30000); }
};

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace gen_test
