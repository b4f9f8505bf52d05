#pragma once
// The peers of image and video generation in one fixture: the fake cloud (scenario files with
// "{{STORE}}" standing for the object store's address), the loopback object store, the commands through
// the real dispatcher, a driver of the manual clock for follow-ups, and media made by ffmpeg.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "object_store/object_store.hpp"
#include "support/cloud_test_support.hpp"
#include "tavrin/image/commands.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/task_poller/runtime.hpp"
#include "tavrin/video/commands.hpp"
#include "test_support/support.hpp"

namespace gen_test {

using common::json::Value;
namespace fs = std::filesystem;

struct Answer {
  bool ok = false;
  std::string json;
  Value value;
  std::string kind() const { return std::string(value.is_object() ? value.string_or("kind") : ""); }
  std::string message() const { return std::string(value.is_object() ? value.string_or("message") : ""); }
};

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
inline std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

struct GenFixture {
  cloud_test::CloudFixture f;
  object_store::ObjectStore store;
  tavrin_app_lib::shell::CommandTable table;
  std::mutex m;
  std::vector<std::string> channel;

  GenFixture() {
    tavrin_app_lib::image::commands::register_image_commands(table);
    tavrin_app_lib::video::commands::register_video_commands(table);
  }

  void scenario(const std::string& file) {
    std::ifstream in(std::string(GEN_SCENARIOS) + "/" + file);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    const std::string base = store.url("");
    for (auto at = text.find("{{STORE}}"); at != std::string::npos; at = text.find("{{STORE}}", at + base.size()))
      text.replace(at, 9, base);
    auto ok = f.cloud->load_json(text);
    ASSERT_TRUE(ok) << ok.error();
  }

  Answer call(std::string name, std::string_view args = "{}") {
    std::condition_variable cv;
    std::optional<Answer> answer;
    tavrin_app_lib::shell::Invocation inv;
    inv.name = std::move(name);
    auto parsed = common::json::parse(args);
    EXPECT_TRUE(parsed) << args;
    inv.args = parsed ? *parsed : Value();
    inv.on_channel = [this](const Value&, const std::string& msg) {
      std::lock_guard lock(m);
      channel.push_back(msg);
    };
    inv.respond = [&](bool ok, const std::string& json) {
      std::lock_guard lock(m);
      auto v = common::json::parse(json);
      answer = Answer{ok, json, v ? *v : Value()};
      cv.notify_all();
    };
    EXPECT_TRUE(tavrin_app_lib::shell::dispatch(*f.app, table, std::move(inv)));
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  }

  // Waits (real time, bounded) for `done`; when `advance`, moves the manual clock to each timer that waits.
  bool drive(const std::function<bool()>& done, bool advance = true) {
    auto rt = tavrin_app_lib::task_poller::TaskRuntime::of(*f.app);
    for (int i = 0; i < 30000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (advance && rt->pending() > 0) {
        if (auto due = rt->next_due(); due && *due > f.clock->now()) f.clock->advance(*due - f.clock->now());
      }
    }
    return done();
  }

  fs::path user_data() const { return f.dir / "Documents" / "Tavrin"; }
};

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace gen_test
