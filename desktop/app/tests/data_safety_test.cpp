// The `tavrin` executable under faults: a full disk (a small tmpfs in a private mount namespace),
// kill -9 the moment an answer arrives, and two processes moving the user data folder at once.
// Nothing that was answered as done may be lost.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include "test_support/support.hpp"

namespace data_safety_test {

namespace fs = std::filesystem;

namespace {

using test_support::shell_quote;

std::string slurp(const fs::path& p) { return test_support::read_file(p); }

using Result = test_support::CommandResult;

// Runs a shell command line.
Result shell(const std::string& command) { return test_support::run_command({"sh", "-c", command}); }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A private home for the application, and optionally a small tmpfs that only the processes started
// through `prefix()` see (a mount namespace of their own, held open by a sleeping process).
class Sandbox {
public:
  Sandbox() {
    root_ = test_support::new_socket_dir("tavrin-safety");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directories(root_ / "home");
  }
  ~Sandbox() {
    stop_instance(SIGKILL);
    if (ns_pid_ > 0) {
      ::kill(ns_pid_, SIGKILL);
      ::pclose(ns_);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Mounts a tmpfs of the given size as the home folder. False when this system does not allow it.
  bool small_disk(const std::string& size) {
    const std::string cmd = "exec unshare -m sh -c " +
                            shell_quote("mount -t tmpfs -o size=" + size + ",mode=0755 tmpfs " + shell_quote(home().string()) +
                                  " && echo ready && exec sleep 600") +
                            " 2>/dev/null";
    ns_ = ::popen(("sh -c " + shell_quote("echo $$; " + cmd)).c_str(), "r");
    char line[256];
    if (!ns_ || !std::fgets(line, sizeof line, ns_)) return false;
    ns_pid_ = std::atoi(line);
    if (!std::fgets(line, sizeof line, ns_) || std::string(line) != "ready\n") return false;
    return true;
  }

  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  // The application data folder ("data.db", "store.bin"), found after the first start.
  fs::path app_data() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(in_view(home() / ".local" / "share"), ec))
      if (fs::exists(e.path() / "data.db")) return e.path();
    return {};
  }
  // How this process sees a path of the sandbox (through the namespace's root when there is one).
  fs::path in_view(const fs::path& p) const {
    if (ns_pid_ <= 0) return p;
    return fs::path("/proc") / std::to_string(ns_pid_) / "root" / p.relative_path();
  }

  std::string prefix() const {
    std::string env = "env -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME HOME=" +
                      shell_quote(home().string()) + " XDG_RUNTIME_DIR=" + shell_quote((root_ / "run").string()) +
                      " TAVRIN_APP_SOCKET=" + shell_quote((root_ / "app.sock").string()) +
                      " TAVRIN_BRIDGE_SOCKET=" + shell_quote((root_ / "bridge.sock").string()) + " TAVRIN_DIALOG_ANSWER= ";
    if (ns_pid_ > 0) return "nsenter -t " + std::to_string(ns_pid_) + " -m -- " + env;
    return env;
  }
  Result sh(const std::string& command) const {
    return shell((ns_pid_ > 0 ? "nsenter -t " + std::to_string(ns_pid_) + " -m -- sh -c " : "sh -c ") + shell_quote(command));
  }
  Result invoke(const std::string& name, const std::string& args = "{}") const {
    return shell(prefix() + test_support::shell_quote(TAVRIN_BIN) + " invoke " + name + " " + shell_quote(args));
  }

  // Starts `tavrin run` and waits until it serves.
  bool start_instance() {
    run_ = ::popen((prefix() + "sh -c " + shell_quote("echo $$; exec " + test_support::shell_quote(TAVRIN_BIN) + " run 2>/dev/null")).c_str(), "r");
    char line[1024];
    if (!run_ || !std::fgets(line, sizeof line, run_)) return false;
    run_pid_ = std::atoi(line);
    return std::fgets(line, sizeof line, run_) && std::string(line).find("http://127.0.0.1:") != std::string::npos;
  }
  void stop_instance(int signal) {
    if (run_pid_ <= 0) return;
    ::kill(run_pid_, signal);
    ::pclose(run_);
    run_pid_ = -1;
    run_ = nullptr;
  }

private:
  fs::path root_;
  FILE* ns_ = nullptr;
  pid_t ns_pid_ = -1;
  FILE* run_ = nullptr;
  pid_t run_pid_ = -1;
};

std::string save_args(const std::string& account) {
  return R"({"config":{"accountId":")" + account + R"(","webhookUrl":"https://hooks.example/)" + std::string(300, 'u') +
         R"(","webhookMethod":"POST","customHeaders":[]}})";
}

// A running instance answers saves on a 3 MB disk until it is full: every save answered with an id
// is there after kill -9 and a restart; every other one answered the database's error.
TEST(DataSafety, SavesOnAFullDiskAreKeptOrRefused) {
  Sandbox box;
  if (!box.small_disk("3m")) GTEST_SKIP() << "no private tmpfs here (needs unshare -m and mount)";
  ASSERT_EQ(box.invoke("db_get_migration_info").status, 0) << box.invoke("db_get_migration_info").err;
  ASSERT_TRUE(box.start_instance());
  // Fill the disk, then give back room for a few dozen pages.
  box.sh("head -c 10000000 /dev/zero > " + shell_quote((box.home() / "filler").string()) + "; truncate -s -96K " +
         shell_quote((box.home() / "filler").string()));

  std::map<std::string, std::string> answered;
  int refused = 0;
  for (int i = 0; i < 80; ++i) {
    const std::string account = "acc-" + std::to_string(i);
    auto r = box.invoke("db_save_webhook_config", save_args(account));
    if (r.status == 0) {
      answered[account] = trimmed(r.out);
    } else {
      ++refused;
      EXPECT_NE(r.err.find("error returned from database"), std::string::npos) << r.err;
    }
  }
  box.stop_instance(SIGKILL);
  std::printf("%zu saves answered, %d refused\n", answered.size(), refused);
  EXPECT_GT(answered.size(), 0u);
  EXPECT_GT(refused, 0);

  box.sh("rm " + shell_quote((box.home() / "filler").string()));
  for (const auto& [account, id] : answered) {
    auto r = box.invoke("db_get_webhook_config", R"({"accountId":")" + account + R"("})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("{\"id\":" + id + ",")) << account << " answered " << id << ", read back " << r.out;
  }
}

// Start-up with no room left: one line on standard error, a non-zero exit, and "data.db" untouched
// (nothing moved aside, nothing rebuilt), also when the answer to the rebuild question would be yes.
TEST(DataSafety, StartUpOnAFullDiskTouchesNothing) {
  Sandbox box;
  if (!box.small_disk("3m")) GTEST_SKIP() << "no private tmpfs here (needs unshare -m and mount)";
  ASSERT_EQ(box.invoke("db_get_migration_info").status, 0);
  const fs::path app_data = box.app_data();
  ASSERT_FALSE(app_data.empty());
  const std::string before = slurp(app_data / "data.db");

  box.sh("head -c 10000000 /dev/zero > " + shell_quote((box.home() / "filler").string()));
  // The write-ahead log and its index went with the last clean exit: opening needs room to make them.
  auto r = shell(box.prefix() + "TAVRIN_DIALOG_ANSWER=rebuild " + test_support::shell_quote(TAVRIN_BIN) + " invoke db_get_migration_info");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("tavrin: cannot start: "), std::string::npos) << r.err;
  EXPECT_EQ(slurp(app_data / "data.db"), before);
  for (const auto& e : fs::directory_iterator(app_data))
    EXPECT_EQ(e.path().filename().string().find(".backup-"), std::string::npos) << e.path();

  // With room again, the same database opens as it was.
  box.sh("rm " + shell_quote((box.home() / "filler").string()));
  auto again = box.invoke("db_get_migration_info");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("\"currentVersion\":1"), std::string::npos) << again.out;
}

// The text of a string field in a flat JSON answer (paths here hold no quote or backslash).
std::string field(const std::string& json, const std::string& key) {
  const std::string head = "\"" + key + "\":\"";
  const auto at = json.find(head);
  if (at == std::string::npos) return {};
  const auto start = at + head.size();
  return json.substr(start, json.find('"', start) - start);
}

// Puts a file into the user data folder and a row that names it, as a feature would.
std::string seed(const Sandbox& box) {
  // The database is made when a command first needs it.
  EXPECT_EQ(box.invoke("db_get_migration_info").status, 0);
  auto info = box.invoke("get_user_data_dir");
  EXPECT_EQ(info.status, 0) << info.err;
  const std::string current = field(info.out, "current");
  std::ofstream(fs::path(current) / "keep.txt") << "k";
  const auto r = box.sh("sqlite3 " + shell_quote((box.app_data() / "data.db").string()) +
                        " \"INSERT INTO installed_files (product_id, path, resource_type) VALUES (1, '" + current +
                        "/keep.txt', 'lut');\"");
  EXPECT_EQ(r.status, 0) << r.err;
  return current;
}

// Where the application says its folder is, and whether the files and the rows are there.
void expect_consistent(const Sandbox& box, const std::string& expected_dir) {
  auto info = box.invoke("get_user_data_dir");
  ASSERT_EQ(info.status, 0) << info.err;
  const std::string current = field(info.out, "current");
  EXPECT_EQ(current, expected_dir);
  EXPECT_EQ(slurp(fs::path(current) / "keep.txt"), "k") << current;
  const auto rows = box.sh("sqlite3 " + shell_quote((box.app_data() / "data.db").string()) + " 'SELECT path FROM installed_files'");
  EXPECT_EQ(rows.out, current + "/keep.txt\n");
}

// kill -9 of the running instance the moment `set_user_data_dir` answers: after each restart the
// setting names the folder that holds the files, and the rows point into it.
TEST(DataSafety, KilledTheMomentAMoveAnswers) {
  Sandbox box;
  seed(box);
  fs::create_directories(box.root() / "dirs");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(box.start_instance());
    const std::string target = (box.root() / "dirs" / ("d" + std::to_string(i))).string();
    const auto r = box.invoke("set_user_data_dir", R"({"newPath":")" + target + R"("})");
    box.stop_instance(SIGKILL);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_consistent(box, target);
    if (HasFailure()) break;
  }
}

// Three `invoke`s at once on a home that has no database yet: each answers (one that finds another
// making the database waits for it instead of reporting a database of another version).
TEST(DataSafety, InvokesAtOnceOnAFreshHomeEachAnswer) {
  for (int round = 0; round < 10 && !HasFailure(); ++round) {
    Sandbox box;
    std::string both;
    for (int k = 0; k < 3; ++k) {
      const std::string out = (box.root() / ("i" + std::to_string(k))).string();
      both += "(" + box.prefix() + test_support::shell_quote(TAVRIN_BIN) + " invoke assets_list >" + shell_quote(out + ".out") + " 2>" +
              shell_quote(out + ".err") + "; echo $? >" + shell_quote(out + ".rc") + ") & ";
    }
    ASSERT_EQ(shell("sh -c " + shell_quote(both + "wait")).status, 0);
    for (int k = 0; k < 3; ++k) {
      const std::string out = (box.root() / ("i" + std::to_string(k))).string();
      EXPECT_EQ(trimmed(slurp(out + ".rc")), "0") << "round " << round << ": " << slurp(out + ".err");
      EXPECT_EQ(trimmed(slurp(out + ".out")), "[]") << "round " << round;
      EXPECT_EQ(slurp(out + ".err").find("database is locked"), std::string::npos) << slurp(out + ".err");
    }
  }
}

// Two processes move the folder at the same time: one moves, the other is refused (or, when the
// first had already finished, moves on from where the first put it); the setting and the rows agree.
TEST(DataSafety, TwoProcessesMovingAtOnceAgree) {
  struct stat a {}, b {};
  if (::stat("/dev/shm", &b) != 0 || ::stat("/tmp", &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is not a separate file system here";
  Sandbox box;
  const std::string current = seed(box);
  // Enough to copy that the two moves overlap: the targets are on another file system.
  for (int i = 0; i < 8; ++i) std::ofstream(fs::path(current) / ("blob" + std::to_string(i))) << std::string(4 << 20, 'x');
  const fs::path shm = fs::path("/dev/shm") / box.root().filename();
  fs::create_directories(shm);
  for (int round = 0; round < 3 && !HasFailure(); ++round) {
    const std::string targets[2] = {(shm / ("a" + std::to_string(round))).string(),
                                    (shm / ("b" + std::to_string(round))).string()};
    std::string both;
    for (int k = 0; k < 2; ++k) {
      const std::string out = (box.root() / ("m" + std::to_string(k))).string();
      both += "(" + box.prefix() + test_support::shell_quote(TAVRIN_BIN) + " invoke set_user_data_dir " +
              shell_quote(R"({"newPath":")" + targets[k] + R"("})") + " >" + shell_quote(out + ".out") + " 2>" + shell_quote(out + ".err") +
              "; echo $? >" + shell_quote(out + ".rc") + ") & ";
    }
    ASSERT_EQ(shell("sh -c " + shell_quote(both + "wait")).status, 0);
    int moved = 0;
    std::string last;
    for (int k = 0; k < 2; ++k) {
      const std::string out = (box.root() / ("m" + std::to_string(k))).string();
      if (trimmed(slurp(out + ".rc")) == "0") {
        ++moved;
        last = targets[k];
      } else {
        EXPECT_NE(slurp(out + ".err").find("数据目录迁移正在进行中，请等待完成后再试"), std::string::npos)
            << slurp(out + ".err");
      }
    }
    ASSERT_GE(moved, 1);
    if (moved == 2) {
      // One after the other: the second moved the folder on from where the first had put it.
      last = field(box.invoke("get_user_data_dir").out, "current");
      EXPECT_TRUE(last == targets[0] || last == targets[1]) << last;
    }
    expect_consistent(box, last);
    std::printf("round %d: %d of 2 moves went through\n", round, moved);
  }
  fs::remove_all(shm);
}

}  // namespace

}  // namespace data_safety_test
