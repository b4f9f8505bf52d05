// Relative paths typed in a terminal: `tavrin invoke` run in a process of its own and `tavrin invoke`
// sent to a running instance (which was started from another folder) give the same answer, because
// both resolve exactly the arguments that name files or folders against the terminal's folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_support/support.hpp"

namespace invoke_paths_test {

namespace fs = std::filesystem;

namespace {

using Answer = test_support::ProcessResult;  // standard output and standard error together
using test_support::write_file;

using test_support::shell_quote;

class InvokePaths : public ::testing::Test {
protected:
  test_support::TempDir dir{"tavrin-paths"};
  fs::path home = dir.path(), terminal = home / "terminal", instance_dir = home / "elsewhere";
  void SetUp() override {
    fs::create_directories(terminal);
    fs::create_directories(instance_dir);
  }

  std::string env() const { return test_support::isolated_env(home); }

  // How often `text` occurs in the logs of every process of the test.
  std::size_t count_in_logs(const std::string& text) const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home / ".local/state/app.tavrin.desktop/logs", ec)) {
      const std::string all = test_support::read_file(e.path());
      for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    }
    return n;
  }

  // `tavrin invoke NAME ARGS` from the terminal's folder.
  Answer invoke(const std::string& name, const std::string& args) {
    const std::string cmd = "cd " + shell_quote(terminal) + " && " + env() + test_support::shell_quote(TAVRIN_BIN) + " invoke " + name + " " + shell_quote(args) + " 2>&1";
    return test_support::run_shell(cmd);
  }

  // `tavrin run` started from another folder; the pipe of its output.
  FILE* start_instance(pid_t& pid) {
    FILE* out = ::popen(("cd " + shell_quote(instance_dir) + " && " + env() + "sh -c " + test_support::shell_quote("echo $$; exec " + test_support::shell_quote(TAVRIN_BIN) + " run") + " 2>&1").c_str(), "r");
    char line[1024];
    pid = -1;
    if (out && std::fgets(line, sizeof line, out)) pid = std::atoi(line);
    while (out && std::fgets(line, sizeof line, out))
      if (std::string(line).find("http://127.0.0.1:") != std::string::npos) return out;
    return out;
  }
};

// An answer on one line of a table.
std::string one_line(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

struct Case {
  std::string name, args;
  std::function<void()> prepare;                      // puts the decoys in place before each run
  std::function<void(const Answer&)> check;           // what the answer must show (both runs)
  bool same_answer = true;                            // false: the answer is a new row's id
};

}  // namespace

TEST_F(InvokePaths, InProcessAndThroughAnInstanceAgree) {
  const std::string t = terminal.string();
  auto fresh_tree = [this] {
    fs::remove_all(terminal / "rel");
    write_file(terminal / "rel/a.txt", "abc");
    write_file(terminal / "rel/z.txt", "zzz");
    fs::create_directories(terminal / "rel/dstR");
  };
  auto ok = [](const Answer& a) { EXPECT_EQ(a.status, 0) << a.out; };
  auto no_terminal_folder = [t](const Answer& a) { EXPECT_EQ(a.out.find(t), std::string::npos) << a.out; };
  std::size_t transcribe_lines = 0;
  const std::vector<Case> cases = {
      // A file, a folder, an array of files and a destination, all relative to the terminal.
      {"fs_stat", R"({"path":"rel/a.txt"})", fresh_tree,
       [&](const Answer& a) {
         ok(a);
         EXPECT_NE(a.out.find("\"isFile\":true"), std::string::npos) << a.out;
       }},
      {"list_directory_items", R"({"p":"rel"})", fresh_tree,
       [&](const Answer& a) {
         ok(a);
         EXPECT_NE(a.out.find(t + "/rel/a.txt"), std::string::npos) << a.out;
       }},
      {"copy_files_resolved", R"({"sourcePaths":["rel/z.txt"],"destination":"rel/dstR","resolution":"overwrite"})", fresh_tree,
       [&](const Answer& a) {
         ok(a);
         EXPECT_TRUE(fs::exists(terminal / "rel/dstR/z.txt")) << a.out;
       }},
      {"export_diagnostics", R"({"outputPath":"diag.zip"})", [this] { fs::remove(terminal / "diag.zip"); },
       [&](const Answer& a) {
         ok(a);
         EXPECT_EQ(a.out, "\"" + t + "/diag.zip\"\n");
       }},
      // The data folder moves into the terminal's folder in both (and back again after each run).
      {"set_user_data_dir", R"({"newPath":"newdata"})", [this] { fs::remove_all(terminal / "newdata"); },
       [&](const Answer& a) {
         ok(a);
         EXPECT_TRUE(fs::is_directory(terminal / "newdata")) << a.out;
         EXPECT_EQ(invoke("reset_user_data_dir", "{}").status, 0);
       }},
      // Blank, empty and white-space-led values stay as given.
      {"fs_stat", R"({"path":" rel/a.txt"})", fresh_tree, no_terminal_folder},
      {"fs_stat", R"({"path":""})", fresh_tree, no_terminal_folder},
      {"set_ffmpeg_custom_path", R"({"path":"   "})", nullptr,
       [&](const Answer& a) {
         no_terminal_folder(a);
         EXPECT_EQ(invoke("get_ffmpeg_custom_path", "{}").out, "null\n");
       }},
      {"set_ffmpeg_custom_path", R"({"path":"  /x/ff  "})", nullptr, no_terminal_folder},
      // Names of Resolve's folders and projects are not paths of this machine. Neither process has
      // an active project library here (the test below gives the instance one).
      {"list_projects", R"({"paths":[{"name":"Clients"}]})", nullptr,
       [&](const Answer& a) {
         EXPECT_NE(a.out.find("\"kind\":\"notFound\""), std::string::npos) << a.out;
         no_terminal_folder(a);
       }},
      {"active_project", R"({"projectName":"Inner","folderPaths":["Clients"]})", nullptr,
       [&](const Answer& a) {
         ok(a);
         EXPECT_EQ(a.out, "null\n");
       }},
      {"media_library_import_to_resolve", R"({"filePaths":["rel/a.txt"],"folderPath":["Bin"]})", fresh_tree,
       [&](const Answer& a) {
         EXPECT_NE(a.out.find("\"kind\":\"resolve\""), std::string::npos) << a.out;
         no_terminal_folder(a);
       }},
      // Output folders and files.
      {"export_embedded_look", R"({"filePath":"rel/a.txt","outDir":"rel/looks"})", fresh_tree,
       [&](const Answer& a) {
         ok(a);
         EXPECT_EQ(a.out, "[]\n");  // a text file holds no look, so nothing is written
       }},
      {"create_zip_archive", R"({"filePaths":["rel/a.txt"],"outputPath":"rel/out.zip","baseDir":"rel"})", fresh_tree,
       [&](const Answer& a) {
         ok(a);
         EXPECT_NE(a.out.find("\"outputPath\":\"" + t + "/rel/out.zip\""), std::string::npos) << a.out;
         EXPECT_TRUE(fs::is_regular_file(terminal / "rel/out.zip")) << a.out;
       }},
      // A path inside a record argument, which the command logs before it looks for its endpoint.
      {"asr_transcribe_offline_with_save",
       R"({"params":{"audioPath":"rel/a.wav","modelName":"none","originalName":"a.wav"},"onProgress":1})", nullptr,
       [&](const Answer& a) {
         EXPECT_NE(a.out.find("找不到 sherpa endpoint: none"), std::string::npos) << a.out;
         const std::string line = "[Offline ASR] 转写并保存: " + t + "/rel/a.wav via none";
         const auto seen = count_in_logs(line);
         EXPECT_GT(seen, transcribe_lines) << line;
         transcribe_lines = seen;
       }},
      // A path inside a record argument.
      {"asr_add_local_history",
       R"({"params":{"filename":"a.json","originalPath":"rel/a.wav","originalName":"a.wav","durationMs":1,"model":"m","language":null}})",
       [this] { ASSERT_EQ(invoke("asr_clear_local_history", "{}").status, 0); },
       [&](const Answer& a) {
         ok(a);
         auto listed = invoke("asr_list_local_history", "{}");
         EXPECT_NE(listed.out.find("\"originalPath\":\"" + t + "/rel/a.wav\""), std::string::npos) << listed.out;
       },
       false},
  };

  auto run_all = [&](std::vector<Answer>& answers) {
    for (const auto& c : cases) {
      if (c.prepare) c.prepare();
      answers.push_back(invoke(c.name, c.args));
      SCOPED_TRACE(c.name + " " + c.args);
      c.check(answers.back());
    }
  };
  std::vector<Answer> here, there;
  run_all(here);

  pid_t pid = -1;
  FILE* out = start_instance(pid);
  ASSERT_GT(pid, 0);
  run_all(there);
  EXPECT_EQ(invoke("force_exit", "{}").status, 0);
  ::pclose(out);

  ASSERT_EQ(here.size(), there.size());
  std::printf("| command | in-process answer | instance answer |\n|---|---|---|\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(here[i].status, there[i].status) << cases[i].name << " " << cases[i].args;
    if (cases[i].same_answer) {
      EXPECT_EQ(here[i].out, there[i].out) << cases[i].name << " " << cases[i].args;
    }
    // The table of both answers, for whoever reads the log.
    std::printf("| %s %s | %s | %s |\n", cases[i].name.c_str(), cases[i].args.c_str(), one_line(here[i].out).c_str(),
                one_line(there[i].out).c_str());
  }
}

// With a project library active in the instance, the names of Resolve's folders reach it as typed in
// the terminal: the folder "Clients" of the library is listed and its project opened, wherever the
// terminal is.
TEST_F(InvokePaths, ResolveFolderNamesReachTheInstancesLibraryAsTyped) {
  const fs::path library = home / "lib", projects = library / "Resolve Projects/Users/guest/Projects";
  write_file(projects / "Clients/Inner/Project.db", "");
  write_file(home / ".local/share/DaVinciResolve/configs/dblist.conf", "Local:" + library.string() + ":guest*:::DISK\n");
  // A decoy folder of the same name in the terminal's folder.
  fs::create_directories(terminal / "Clients/Decoy");

  pid_t pid = -1;
  FILE* out = start_instance(pid);
  ASSERT_GT(pid, 0);
  auto active = invoke("get_resolve_active_db", "{}");
  EXPECT_EQ(active.status, 0) << active.out;
  auto listed = invoke("list_projects", R"({"paths":[{"name":"Clients"}]})");
  auto opened = invoke("active_project", R"({"projectName":"Inner","folderPaths":["Clients"]})");
  auto pool = invoke("list_media_pool", "{}");
  EXPECT_EQ(invoke("force_exit", "{}").status, 0);
  ::pclose(out);

  std::printf("list_projects: %s\nactive_project: %s\nlist_media_pool: %s\n", one_line(listed.out).c_str(),
              one_line(opened.out).c_str(), one_line(pool.out).c_str());
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("\"name\":\"Inner\""), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("Decoy"), std::string::npos) << listed.out;
  EXPECT_EQ(opened.out, "null\n");
  // The project's database is open: the media pool is read from it, not refused for want of one.
  EXPECT_EQ(pool.out.find("SQLite pool is required"), std::string::npos) << pool.out;
}

// A text stored by another program that is not UTF-8 (here an asset's name written with sqlite3) is
// answered the same in a process of its own and through a running instance: as JSON, each bad byte
// as U+FFFD, not as bytes that no JSON reader (the instance's channel included) takes.
TEST_F(InvokePaths, AStoredTextThatIsNotUtf8IsAnsweredAlikeBothWays) {
  ASSERT_EQ(invoke("assets_list", "{}").out, "[]\n");
  const fs::path db = home / ".local/share/app.tavrin.desktop/data.db";
  ASSERT_TRUE(fs::exists(db));
  ASSERT_EQ(test_support::sqlite3(db, "INSERT INTO assets (key, name, type, created_at, updated_at) VALUES "
                                      "('k1', CAST(x'66ff6f' AS TEXT), 'prop', 1, 1);"),
            "");
  const std::string name = "\"name\":\"f\xef\xbf\xbdo\"";
  const auto here_get = invoke("assets_get", R"({"key":"k1"})"), here_list = invoke("assets_list", "{}");

  pid_t pid = -1;
  FILE* out = start_instance(pid);
  ASSERT_GT(pid, 0);
  const auto there_get = invoke("assets_get", R"({"key":"k1"})"), there_list = invoke("assets_list", "{}");
  EXPECT_EQ(invoke("force_exit", "{}").status, 0);
  ::pclose(out);

  for (const auto* a : {&here_get, &here_list, &there_get, &there_list}) {
    EXPECT_EQ(a->status, 0) << a->out;
    EXPECT_NE(a->out.find(name), std::string::npos) << a->out;
  }
  EXPECT_EQ(here_get.out, there_get.out);
  EXPECT_EQ(here_list.out, there_list.out);
}

// A list longer than any one message the command socket reads (here some 20 MB) is printed whole, and
// byte for byte the same, in a process of its own and through a running instance, since both pass it on
// in pieces as it is written; a terminal that stops reading part way through does not hold the instance,
// and one that pauses is not cut short.
TEST_F(InvokePaths, ALongAssetListIsPrintedWholeAndAlikeBothWays) {
  constexpr int kAssets = 60000;
  ASSERT_EQ(invoke("assets_list", "{}").out, "[]\n");
  const fs::path db = home / ".local/share/app.tavrin.desktop/data.db";
  ASSERT_EQ(test_support::sqlite3(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                          std::to_string(kAssets - 1) +
                                          ") INSERT INTO assets (key, name, type, description, tags, created_at, updated_at) "
                                          "SELECT 'a' || i, 'Asset ' || i || ' 资产 \"q\" \\' || char(9) || char(10), 'prop', "
                                          "printf('%.*c', 200, 'd'), '[\"t\"]', i, i FROM n;"),
            "");
  const auto here = invoke("assets_list", "{}");
  ASSERT_EQ(here.status, 0) << here.out.substr(0, 2000);
  ASSERT_GT(here.out.size(), 16u << 20);
  ASSERT_TRUE(here.out.starts_with("[{") && here.out.ends_with("}]\n")) << here.out.substr(here.out.size() - 200);
  // Every asset once, the most recently updated first.
  std::size_t at = 0;
  for (int i = kAssets - 1; i >= 0; --i) {
    at = here.out.find("{\"key\":\"a" + std::to_string(i) + "\",", at);
    ASSERT_NE(at, std::string::npos) << "asset a" << i << " is missing or out of order";
  }
  EXPECT_NE(here.out.find(R"({"key":"a7","name":"Asset 7 资产 \"q\" \\\t\n",)"), std::string::npos);

  pid_t pid = -1;
  FILE* out = start_instance(pid);
  ASSERT_GT(pid, 0);
  const auto there = invoke("assets_list", "{}");
  // A reader that takes a little of the answer and ends; one that takes nothing for longer than the
  // instance waits on a client that does not read (a pager being read), then all of it.
  const std::string from_terminal = "cd " + shell_quote(terminal) + " && " + env() + test_support::shell_quote(TAVRIN_BIN) + " invoke assets_list | ";
  const auto cut = test_support::run_shell(from_terminal + "head -c 1000 | wc -c");
  const auto paused = test_support::run_shell(from_terminal + "(sleep 6; wc -c)");
  const auto again = invoke("assets_list", "{}");
  const auto one = invoke("assets_get", R"({"key":"a7"})");
  EXPECT_EQ(invoke("force_exit", "{}").status, 0);
  ::pclose(out);

  EXPECT_EQ(there.status, 0) << there.out.substr(0, 2000);
  EXPECT_TRUE(there.out == here.out) << "through the instance: " << there.out.size() << " bytes against " << here.out.size();
  EXPECT_EQ(cut.out, "1000\n");
  EXPECT_EQ(paused.out, std::to_string(here.out.size()) + "\n");
  EXPECT_TRUE(again.out == here.out) << "after a reader that stopped: " << again.out.size() << " bytes";
  EXPECT_EQ(one.status, 0) << one.out;
}

}  // namespace invoke_paths_test
