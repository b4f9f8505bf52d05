// Folders whose names are not UTF-8 (a Latin-1 "data\xE9"), met by the real program: every path it
// stores or answers is the text that leads back to the folder's bytes (common::path_text), so that the
// text, given back to a command or read at the next start, reaches the same files and makes no folder
// of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "test_support/support.hpp"

namespace path_text_process_test {

namespace fs = std::filesystem;
using test_support::ProcessResult;

namespace {

using test_support::shell_quote;
std::string text_of(const fs::path& p) { return common::path_text(p.native()); }

// Every string of a JSON answer (object members and array items, at any depth).
void strings_of(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_object() || v.is_array())
    for (const auto& item : v) strings_of(item, out);
}

class LatinFolders : public ::testing::Test {
protected:
  test_support::TempDir dir{"tavrin-latin"};
  fs::path home = dir.path();
  fs::path latin = home / "data\xE9";                     // the folder the user picks
  fs::path lossy = home / "data\xEF\xBF\xBD";             // what a lossy text of it names

  std::string env() const { return test_support::isolated_env(home); }
  fs::path database() const { return home / ".local/share/app.tavrin.desktop/data.db"; }

  // `tavrin invoke NAME ARGS` (to the running instance when there is one); the answer alone.
  ProcessResult invoke(const std::string& name, const std::string& args = "{}", const std::string& vars = "") const {
    return test_support::run_shell(env() + vars + " " + test_support::shell_quote(TAVRIN_BIN) + " invoke " + name + " " + shell_quote(args) + " 2>/dev/null");
  }
  nlohmann::json answer(const std::string& name, const std::string& args = "{}", const std::string& vars = "") const {
    const auto r = invoke(name, args, vars);
    EXPECT_EQ(r.status, 0) << name << " " << args << ": " << r.out;
    auto v = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << name << ": " << r.out;
    return v;
  }
  std::string current_dir() const { return answer("get_user_data_dir").value("current", std::string()); }
  std::string rows() const { return test_support::sqlite3(database(), "SELECT path FROM installed_files"); }

  // The folders of the home whose names start with "data".
  std::set<std::string> data_folders() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(home))
      if (e.path().filename().native().starts_with("data")) out.insert(e.path().filename().native());
    return out;
  }

  // Puts a file into the data folder and an installed file's row that names it; the folder's text.
  std::string seed() {
    EXPECT_EQ(invoke("db_get_migration_info").status, 0);  // the database is made when first needed
    const std::string current = current_dir();
    test_support::write_file(fs::path(common::path_bytes(current)) / "keep.txt", "k");
    EXPECT_EQ(test_support::sqlite3(database(), "INSERT INTO installed_files (product_id, path, resource_type) VALUES (1, '" +
                                                    current + "/keep.txt', 'lut');"),
              "");
    return current;
  }

  // The data folder moves to the Latin-1 folder and back; `restart` runs between the steps (a start
  // of the program, or of its instance).
  void there_and_back(const std::function<void()>& restart) {
    const std::string before = seed();
    const std::string text = text_of(latin);
    ASSERT_NE(text, latin.native());  // the escape form, not the bytes
    EXPECT_EQ(answer("set_user_data_dir", nlohmann::json{{"newPath", text}}.dump()), nullptr);
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start ? "after a restart" : "after the move");
      EXPECT_EQ(current_dir(), text);
      EXPECT_EQ(test_support::read_file(latin / "keep.txt"), "k");
      EXPECT_EQ(rows(), text + "/keep.txt\n");
      EXPECT_TRUE(fs::is_regular_file(common::path_bytes(text + "/keep.txt")));
      EXPECT_EQ(data_folders(), std::set<std::string>{latin.filename().native()});
      EXPECT_FALSE(fs::exists(lossy));
      restart();
    }
    EXPECT_EQ(answer("reset_user_data_dir"), nullptr);
    EXPECT_EQ(current_dir(), before);
    EXPECT_EQ(test_support::read_file(fs::path(before) / "keep.txt"), "k");
    EXPECT_EQ(rows(), before + "/keep.txt\n");
    EXPECT_TRUE(data_folders().empty());
  }
};

}  // namespace

TEST_F(LatinFolders, UserDataFolderThereAndBack) {
  there_and_back([] {});  // each invoke is a start of its own
}

TEST_F(LatinFolders, UserDataFolderThereAndBackThroughARunningInstance) {
  struct Instance : test_support::StartedInstance {
    ~Instance() { test_support::kill_instance(pid, out); }
  } instance;
  const auto start = [&] {
    static_cast<test_support::StartedInstance&>(instance) =
        test_support::start_instance(env() + " sh -c " + test_support::shell_quote("echo $$; exec " + test_support::shell_quote(TAVRIN_BIN) + " run --browser") + " 2>&1");
    ASSERT_TRUE(instance.failure.empty()) << instance.failure;
  };
  start();
  there_and_back([&] {
    // A relative path typed in a terminal whose folder is the Latin-1 one means a file there.
    const auto stat = test_support::run_shell("cd " + test_support::shell_quote(latin) + " && " + env() +
                                              " " + test_support::shell_quote(TAVRIN_BIN) + " invoke fs_stat '{\"path\":\"keep.txt\"}' 2>/dev/null");
    EXPECT_NE(stat.out.find("\"isFile\":true"), std::string::npos) << stat.out;
    test_support::kill_instance(instance.pid, instance.out);
    // A command without the instance reads the setting as a start does.
    EXPECT_EQ(current_dir(), text_of(latin));
    EXPECT_FALSE(fs::exists(lossy));
    start();
  });
}

// The modules' answers in a home whose name is not UTF-8 (so the default data folder, the runtime folder
// and the caches are in it) each lead to their file, and given back to a command reach it.
TEST_F(LatinFolders, ModulesAnswerPathsThatLeadToTheirFiles) {
  home = dir.path() / "home\xE9";
  const fs::path data = home / "Documents/Tavrin";
  const std::string prefix = text_of(home) + "/";
  EXPECT_EQ(current_dir(), text_of(data));
  // The strings of an answer that name files of the home: at least one, each leading to a file.
  const auto paths_in = [&](const nlohmann::json& v) {
    std::vector<std::string> all, out;
    strings_of(v, all);
    for (const auto& s : all)
      if (s.starts_with(prefix)) out.push_back(s);
    EXPECT_FALSE(out.empty()) << v.dump();
    for (const auto& s : out) EXPECT_TRUE(fs::is_regular_file(common::path_bytes(s))) << s;
    return out;
  };

  // The folders assets are imported from and Resolve's own folders in the home: named by the texts that
  // lead to them.
  for (const char* command : {"list_import_asset_directories", "list_resolve_asset_directories"}) {
    std::vector<std::string> all;
    strings_of(answer(command), all);
    int in_home = 0;
    for (const auto& s : all) {
      if (!s.starts_with(text_of(dir.path()) + "/")) continue;
      EXPECT_TRUE(s.starts_with(prefix)) << command << ": " << s;
      ++in_home;
    }
    EXPECT_GT(in_home, 0) << command;
  }

  // Speech synthesis outputs.
  test_support::write_file(data / "tts/t1/00_a.mp3", "ID3");
  test_support::write_file(data / "tts/t1/01_b.mp3", "ID3");
  EXPECT_EQ(paths_in(answer("tts_get_local_audio", R"({"taskId":"t1"})")).size(), 2u);

  // The grade library: the answered path, given back, deletes that file.
  const fs::path drx = data / "library/DaVinci Resolve eXchange/Look \xE9.drx";
  test_support::write_file(drx, "<drx/>");
  const auto grades = paths_in(answer("list_grade_library"));
  ASSERT_EQ(grades.size(), 1u);
  EXPECT_EQ(answer("delete_grade_library_entry", nlohmann::json{{"drxPath", grades[0]}}.dump()), nullptr);
  EXPECT_FALSE(fs::exists(drx));

  // A media library folder: answered by its text when added and listed.
  const fs::path footage = home / "Footage \xE9";
  fs::create_directories(footage);
  const auto added = answer("media_library_add_watched_folder", nlohmann::json{{"path", text_of(footage)}}.dump());
  EXPECT_EQ(added["folder"].value("path", std::string()), text_of(footage)) << added.dump();
  const auto folders = answer("media_library_list_watched_folders");
  ASSERT_TRUE(folders.is_array() && folders.size() == 1) << folders.dump();
  EXPECT_EQ(folders[0].value("path", std::string()), text_of(footage));

  // System tools: FFmpeg at a custom path in the home, run from there, and a frame extracted into the
  // runtime folder, which is in the home too.
  fs::create_directories(home / "bin");
  fs::create_symlink("/usr/bin/ffmpeg", home / "bin/ffmpeg");
  const std::string program = text_of(home / "bin/ffmpeg");
  const auto status = answer("set_ffmpeg_custom_path", nlohmann::json{{"path", program}}.dump());
  EXPECT_EQ(status.value("path", std::string()), program) << status.dump();
  EXPECT_EQ(status.value("available", false), true) << status.dump();
  EXPECT_EQ(answer("get_ffmpeg_custom_path"), program);
  const fs::path clip = home / "clip \xE9.mp4";
  ASSERT_EQ(test_support::run_shell("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -pix_fmt yuv420p -y " +
                                    test_support::shell_quote(clip))
                .status,
            0);
  paths_in(answer("ffmpeg_extract_frame", nlohmann::json{{"inputPath", text_of(clip)}, {"timestampSec", 0.5}}.dump()));
}

}  // namespace path_text_process_test

namespace path_text_process_test {

namespace {

// A Latin-1 "F\xE9" beside a UTF-8 "F\uFFFDE9" that reads like its escaped text: two rows, each path
// answered (and echoed back by the commands that are given it) leading to its own file only.
TEST_F(LatinFolders, TwoNamesThatReadAlikeAreTwoRowsEachLeadingToItsOwnFile) {
  const fs::path footage = home / "footage";
  const fs::path latin_clip = footage / "F\xE9" / "clip.mp4", utf8_clip = footage / "F\xEF\xBF\xBD" "E9" / "clip.mp4";
  for (const auto& [clip, seconds] : {std::pair{latin_clip, "1"}, std::pair{utf8_clip, "3"}}) {
    fs::create_directories(clip.parent_path());
    ASSERT_EQ(test_support::run_shell("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t " + std::string(seconds) +
                                      " -pix_fmt yuv420p -y " + test_support::shell_quote(clip))
                  .status,
              0);
  }
  const std::vector<std::string> texts = {text_of(latin_clip), text_of(utf8_clip)};
  ASSERT_NE(texts[0], texts[1]);
  answer("media_library_scan_path", nlohmann::json{{"path", text_of(footage)}, {"extractThumbnail", false}, {"onProgress", nullptr}}.dump());
  const auto listed = answer("media_library_query_assets", R"({"filter":{}})");
  std::set<std::string> rows;
  for (const auto& a : listed.value("assets", nlohmann::json::array())) {
    const std::string path = a.value("filePath", std::string());
    rows.insert(path);
    EXPECT_EQ(fs::file_size(common::path_bytes(path)), a.value("fileSize", 0u)) << path;
  }
  EXPECT_EQ(rows, std::set<std::string>(texts.begin(), texts.end())) << listed.dump();
  for (const auto& t : texts) EXPECT_EQ(answer("media_library_get_asset", nlohmann::json{{"path", t}}.dump()).value("filePath", ""), t);

  // The commands that answer the paths they are given answer the same texts.
  const auto probes = answer("media_library_probe_paths", nlohmann::json{{"paths", texts}, {"fields", nullptr}}.dump());
  ASSERT_EQ(probes.size(), 2u) << probes.dump();
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(probes[i].value("path", ""), texts[i]) << probes.dump();
  const std::string missing = text_of(footage / "F\xE9" / "none.mp4");
  EXPECT_EQ(answer("fs_filter_missing_paths", nlohmann::json{{"paths", {texts[0], missing, texts[1]}}}.dump()),
            nlohmann::json::array({missing}));

  // Deleting by one text takes that file alone.
  EXPECT_EQ(answer("delete_file_or_folder", nlohmann::json{{"path", texts[1]}}.dump()), nullptr);
  EXPECT_FALSE(fs::exists(utf8_clip));
  EXPECT_TRUE(fs::is_regular_file(latin_clip));
}

}  // namespace

}  // namespace path_text_process_test
