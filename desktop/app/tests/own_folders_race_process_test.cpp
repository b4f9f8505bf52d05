// The application's folders are the user's own when they are used: with the data, cache, state and
// configuration folders in a folder open to everyone (mode 1777), another local user who waits (inotify)
// for a level to appear and then makes the next one first, open to all (0777) or as a link to a folder of
// theirs, never has the real `tavrin` work in a folder of theirs. Each start is refused naming that user,
// or ends with every level its user's; nothing the program writes lands in the other user's folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/support.hpp"

namespace own_folders_race_process_test {

namespace {

namespace fs = std::filesystem;
using test_support::run_shell;
using test_support::shell_quote;

constexpr const char* kRacer = "tavrin-racer";

// The uid and gid of a local user made for the test (useradd), or nothing where none can be made.
bool racer_user(uid_t& uid, gid_t& gid) {
  if (run_shell(std::string("id -u ") + kRacer + " >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin " +
                kRacer + " >/dev/null 2>&1")
          .status != 0)
    return false;
  const passwd* pw = ::getpwnam(kRacer);
  if (!pw) return false;
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  return true;
}

// What the other user does in one start: on the appearance of `trigger` in the shared folder (any name
// for "*"), each of `targets` that is not there yet is made first, as a folder open to all (with the
// application's folder in it) or as a link to the decoy.
struct Scenario {
  const char* trigger;
  std::vector<const char*> targets;
  bool links;
};

// The other user, in a process of its own: ready (one byte on `ready`) once it watches `shared`.
pid_t start_racer(uid_t uid, gid_t gid, const fs::path& shared, const fs::path& decoy, const Scenario& s, int& ready) {
  // Everything the child needs is made before the fork: the child only makes system calls.
  std::vector<std::string> made, inner;
  for (const char* t : s.targets) {
    made.push_back((shared / t).string());
    inner.push_back((shared / t / "app.tavrin.desktop").string());
  }
  const std::string shared_s = shared.string(), decoy_s = decoy.string(), trigger = s.trigger;
  int p[2];
  if (::pipe(p) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(p[1]);
    ready = p[0];
    return pid;
  }
  ::close(p[0]);
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
  ::umask(0);
  const int in = ::inotify_init1(IN_CLOEXEC);
  if (in < 0 || ::inotify_add_watch(in, shared_s.c_str(), IN_CREATE | IN_MOVED_TO) < 0) ::_exit(4);
  if (::write(p[1], "r", 1) != 1) ::_exit(5);
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) continue;
    bool go = false;
    for (char* at = buf; at < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      if (e->len > 0 && (trigger == "*" || std::strcmp(e->name, trigger.c_str()) == 0)) go = true;
      at += sizeof(inotify_event) + e->len;
    }
    if (!go) continue;
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (s.links) {
        (void)::symlink(decoy_s.c_str(), made[i].c_str());
      } else if (::mkdir(made[i].c_str(), 0777) == 0) {
        (void)::mkdir(inner[i].c_str(), 0777);
      }
    }
  }
}

void stop_racer(pid_t pid, int ready) {
  if (ready >= 0) ::close(ready);
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Whatever lies in a folder of `other`'s below `top` (links not followed) is theirs too: the program
// wrote nothing there. The first entry that is not, or nothing.
std::string written_into_theirs(const fs::path& top, uid_t other) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (owner_of(p.parent_path()) == other && owner_of(p) != other) return p.string();
  }
  return {};
}

TEST(OwnFoldersRace, AnotherUserMakingTheNextLevelFirstIsRefusedOrLosesEveryTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another local user needs root";
  uid_t uid = 0;
  gid_t gid = 0;
  if (!racer_user(uid, gid)) GTEST_SKIP() << "no other local user could be made with useradd";
  const fs::path top = test_support::new_shared_dir("tavrin-race");
  const fs::path shared = top / "shared", decoy = top / "decoy";
  const fs::path home = test_support::new_temp_dir("tavrin-race-home");
  fs::create_directories(shared);
  fs::create_directories(decoy);
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chown(decoy.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(decoy.c_str(), 0777), 0);
  const std::string env = test_support::isolated_env(home) + "XDG_DATA_HOME=" + shell_quote(shared / "data") +
                          " XDG_CACHE_HOME=" + shell_quote(shared / "cache") + " XDG_STATE_HOME=" + shell_quote(shared / "state") +
                          " XDG_CONFIG_HOME=" + shell_quote(shared / "config") + " ";
  // The levels of the user's own that a start which goes on has made.
  const std::vector<fs::path> own{shared / "data",  shared / "data/app.tavrin.desktop",  shared / "cache",
                                  shared / "cache/app.tavrin.desktop", shared / "state", shared / "state/app.tavrin.desktop",
                                  shared / "state/app.tavrin.desktop/logs", shared / "config", shared / "config/app.tavrin.desktop"};
  // The program makes the data, cache, state and configuration folders in this order: each of the
  // first three lets the other user take the next, and any of them lets them take all that is left.
  const std::vector<Scenario> scenarios{
      {"data", {"cache"}, false},  {"cache", {"state"}, false}, {"state", {"config"}, false},
      {"*", {"data", "cache", "state", "config"}, false},
      {"data", {"cache"}, true},   {"cache", {"state"}, true},  {"state", {"config"}, true},
      {"*", {"data", "cache", "state", "config"}, true},
  };
  const std::string named = "belongs to user " + std::to_string(uid);
  // Filled first: a configuration folder of theirs that is there before the start is refused before
  // anything of the user's is made.
  {
    const fs::path config = shared / "config";
    fs::create_directories(config / "app.tavrin.desktop");
    for (const fs::path& p : {config, config / "app.tavrin.desktop"}) {
      ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
      ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
    }
    const auto r = run_shell(env + shell_quote(TAVRIN_BIN) + " invoke db_get_migration_info 2>&1");
    EXPECT_NE(r.status, 0) << r.out;
    for (const std::string& part : {"configuration folder " + (config / "app.tavrin.desktop").string(), named, std::string("XDG_CONFIG_HOME")})
      EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(shared)) there.push_back(e.path().filename().string());
    EXPECT_EQ(there, std::vector<std::string>{"config"}) << "made before the refusal";
    EXPECT_EQ(written_into_theirs(shared, uid), "");
    fs::remove_all(config);
  }
  int refused = 0, went_on = 0;
  constexpr int kStarts = 20;
  for (int i = 0; i < 2 * kStarts; ++i) {
    const bool browser = i % 2 == 1;
    const Scenario& s = scenarios[static_cast<std::size_t>(i / 2) % scenarios.size()];
    const std::string what = std::string(browser ? "run --browser" : "invoke") + ", start " + std::to_string(i / 2) +
                             ", on " + s.trigger + " the other user makes " + s.targets.front() + (s.links ? " a link" : " a folder");
    int ready = -1;
    const pid_t racer = start_racer(uid, gid, shared, decoy, s, ready);
    ASSERT_GT(racer, 0);
    char byte = 0;
    ASSERT_EQ(::read(ready, &byte, 1), 1) << "the other user's process did not start";
    bool ok = false;
    std::string out;
    if (browser) {
      auto started = test_support::start_instance(env + "sh -c " +
                                                  shell_quote("echo $$; exec " + shell_quote(TAVRIN_BIN) + " run --browser") + " 2>&1");
      ok = started.failure.empty();
      out = started.failure;
      test_support::kill_instance(started.pid, started.out);
    } else {
      const auto r = run_shell(env + shell_quote(TAVRIN_BIN) + " invoke db_get_migration_info 2>&1");
      ok = r.status == 0;
      out = r.out;
    }
    stop_racer(racer, ready);
    if (ok) {
      ++went_on;
      for (const fs::path& p : own) {
        struct stat st {};
        EXPECT_TRUE(::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) << what << ": " << p;
      }
    } else {
      ++refused;
      EXPECT_NE(out.find(named), std::string::npos) << what << ": a refusal names the other user:\n" << out;
    }
    EXPECT_EQ(written_into_theirs(shared, uid), "") << what << ": written into a folder of the other user's";
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(decoy, ec)) << what << ": written into the decoy";
    for (const auto& e : fs::directory_iterator(shared, ec)) fs::remove_all(e.path(), ec);
    for (const auto& e : fs::directory_iterator(decoy, ec)) fs::remove_all(e.path(), ec);
  }
  // Which side wins each race is the scheduler's; every start ended one way or the other.
  EXPECT_EQ(refused + went_on, 2 * kStarts);
  std::error_code ec;
  fs::remove_all(top, ec);
  fs::remove_all(home, ec);
}

// Where there is a display, the refusal is the start's message box (the product's name its title), with
// the line on standard error as well.
TEST(OwnFoldersRace, AFolderOfAnotherUsersIsRefusedInTheStartsBox) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another local user's needs root";
  if (run_shell("command -v Xvfb && command -v xdotool").status != 0) GTEST_SKIP() << "a display needs Xvfb and xdotool";
  uid_t uid = 0;
  gid_t gid = 0;
  if (!racer_user(uid, gid)) GTEST_SKIP() << "no other local user could be made with useradd";
  const fs::path home = test_support::new_temp_dir("tavrin-race-box");
  const fs::path theirs = home / ".local/share/app.tavrin.desktop";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), uid, gid), 0);
  // A display of its own: Xvfb says which on the descriptor it is given. It is the stream's own process
  // (the shell execs it), so its pid stays its own until pclose reaps it: the stop signals no other.
  FILE* x = ::popen("echo pid $$; exec Xvfb -displayfd 1 -nolisten tcp 2>/dev/null", "r");
  ASSERT_NE(x, nullptr);
  char line[64] = "";
  pid_t xvfb = -1;
  std::string display;
  while ((xvfb < 0 || display.empty()) && std::fgets(line, sizeof line, x)) {
    const std::string l(line, std::strcspn(line, "\n"));
    if (l.rfind("pid ", 0) == 0) xvfb = std::atoi(l.c_str() + 4);
    else if (!l.empty()) display = ":" + l;
  }
  struct Stop {
    pid_t pid;
    FILE* f;
    ~Stop() {
      if (pid > 0) ::kill(pid, SIGTERM);
      ::pclose(f);
    }
  } stop_xvfb{xvfb, x};
  ASSERT_NE(display, "") << "Xvfb gave no display";
  const std::string env = test_support::isolated_env(home) + "WAYLAND_DISPLAY= DISPLAY=" + display + " ";
  // The start waits in its box until it is closed: its output is read once it has been ended.
  FILE* run = ::popen((env + "sh -c " + shell_quote("echo $$; exec " + shell_quote(TAVRIN_BIN) + " run") + " 2>&1").c_str(), "r");
  ASSERT_NE(run, nullptr);
  ASSERT_NE(std::fgets(line, sizeof line, run), nullptr);
  const pid_t pid = std::atoi(line);
  const auto box_shown = [&] {
    return run_shell("DISPLAY=" + display + " xdotool search --name '^Tavrin$' >/dev/null 2>&1").status == 0;
  };
  test_support::wait_until([&] { return !test_support::process_running(pid) || box_shown(); }, std::chrono::milliseconds(100));
  EXPECT_TRUE(box_shown()) << "no message box";
  ::kill(pid, SIGKILL);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, run)) out.append(buf, n);
  ::pclose(run);
  EXPECT_NE(out.find("tavrin: cannot start: the data folder " + theirs.string() + " belongs to user " + std::to_string(uid)),
            std::string::npos)
      << out;
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace

}  // namespace own_folders_race_process_test
