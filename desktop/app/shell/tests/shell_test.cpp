#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "common/log.hpp"
#include "tavrin/exit_blocker.hpp"
#include "tavrin/lib.hpp"
#include "tavrin/shell/logging.hpp"
#include "tavrin/shell/settings.hpp"
#include "test_support/shell_calls.hpp"
#include "test_support/support.hpp"

using namespace tavrin_app_lib;
namespace fs = std::filesystem;

static std::string slurp(const fs::path& p) { return test_support::read_file(p); }

TEST(Settings, SavesAfterChangesAndKeepsAnUnreadableFileAside) {
  test::TempDir dir;
  fs::path file = dir.path() / "store.bin";
  {
    shell::SettingsStore s(file, std::chrono::milliseconds(1));
    ASSERT_TRUE(s.set("theme", "dark"));
    ASSERT_TRUE(s.set("closeToTray", true));
    ASSERT_TRUE(s.set("theme", "light"));
    ASSERT_TRUE(s.flush());
  }
  EXPECT_EQ(slurp(file), R"({"theme":"light","closeToTray":true})");
  {
    shell::SettingsStore s(file);
    EXPECT_EQ(s.get("theme")->as_string(), "light");
    auto removed = s.remove("theme");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(s.get("theme"));
    EXPECT_EQ(slurp(file), R"({"closeToTray":true})");  // on the disk when remove returns
    s.set_deferred("theme", "dark");
  }  // the destructor writes what is pending
  EXPECT_EQ(slurp(file), R"({"closeToTray":true,"theme":"dark"})");
  {
    shell::SettingsStore s(file);
    ASSERT_TRUE(s.remove("theme"));
  }

  std::ofstream(file) << "{not json";
  {
    shell::SettingsStore s(file);
    EXPECT_FALSE(s.get("closeToTray"));
  }
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("store.bin.corrupt-")) aside.push_back(slurp(e.path()));
  EXPECT_EQ(aside, std::vector<std::string>{"{not json"});
}

// Each file that does not hold the settings is moved aside under a name of its own, never over the
// one moved aside before, however many come within one second; the store starts empty each time.
TEST(Settings, EachDamagedFileIsKeptAsideUnderANameOfItsOwn) {
  test::TempDir dir;
  fs::path file = dir.path() / "store.bin";
  const std::multiset<std::string> damaged = {"{not json", "[1,2]", R"({"cut":)"};
  for (const auto& text : damaged) {
    std::ofstream(file) << text;
    shell::SettingsStore s(file);
    EXPECT_TRUE(s.keys().empty());
    ASSERT_TRUE(s.set("after", true));
  }
  std::multiset<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("store.bin.corrupt-")) kept.insert(slurp(e.path()));
  EXPECT_EQ(kept, damaged);
  EXPECT_EQ(slurp(file), R"({"after":true})");
}

// A file that is there but cannot be read at start (here a FIFO: root reads files of any mode) is
// never written over: each save is refused with a reason that says so, at exit too; once a file
// that reads is there, reading the store again takes it, with the change that waited on it.
TEST(Settings, AFileThatCannotBeReadAtStartIsNeverReplaced) {
  test::TempDir dir;
  fs::path file = dir.path() / "store.bin";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  {
    shell::SettingsStore s(file, std::chrono::milliseconds(1));
    auto set = s.set("theme", "dark");
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().message().find("could not be read"), std::string::npos) << set.error().message();
    EXPECT_FALSE(s.get("theme"));
    s.set_deferred("closeToTray", true);
    EXPECT_FALSE(s.flush());
    EXPECT_FALSE(s.clear());
    EXPECT_FALSE(s.remove("theme"));
    EXPECT_EQ(s.get("closeToTray"), common::json::Value(true));  // waits for a file it may write
  }
  EXPECT_TRUE(fs::is_fifo(file));

  shell::SettingsStore s(file, std::chrono::hours(1));
  s.set_deferred("closeToTray", true);
  fs::remove(file);
  std::ofstream(file) << R"({"theme":"light"})";
  ASSERT_TRUE(s.reload_all());
  EXPECT_EQ(common::json::dump(s.snapshot()), R"({"theme":"light","closeToTray":true})");
  ASSERT_TRUE(s.set("edited", 1));
  EXPECT_EQ(slurp(file), R"({"theme":"light","closeToTray":true,"edited":1})");
}

// A durable change whose write fails takes back only itself: a change another caller made while that
// write went on stays, and is what the store answers and what its own write puts in the file, whether
// that write succeeds or fails too. The first write is made long by a large setting, and fails on a
// folder in the file's place.
TEST(Settings, AFailedWriteTakesBackOnlyItsOwnChange) {
  struct Case {
    const char* name;
    bool second_fails;
    std::function<bool(shell::SettingsStore&)> first;
  };
  const std::vector<Case> cases = {
      {"a set, then a set that is saved", false, [](auto& s) { return bool(s.set("k", 1)); }},
      {"a set, then a set that fails", true, [](auto& s) { return bool(s.set("k", 1)); }},
      {"a clear, then a set that is saved", false, [](auto& s) { return bool(s.clear()); }},
      {"a removal, then a set that fails", true, [](auto& s) { return bool(s.remove("k")); }},
  };
  const std::string large(16 << 20, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first write must still be going on when the second change is made; on a machine too busy to
    // see it going on, the case is tried again, a few times.
    bool seen = false;
    for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
      test::TempDir dir;
      const fs::path file = dir.path() / "store.bin";
      shell::SettingsStore s(file, std::chrono::hours(1));
      ASSERT_TRUE(s.set("large", large));
      ASSERT_TRUE(s.set("k", 0));
      fs::remove(file);
      fs::create_directories(file / "x");
      const auto writing = [&] {
        for (const auto& e : fs::directory_iterator(dir.path()))
          if (e.path().filename().string().starts_with("store.bin.tmp-")) return true;
        return false;
      };
      std::atomic<bool> first_done{false};
      bool first_ok = true;
      std::thread first([&] {
        first_ok = c.first(s);
        first_done = true;
      });
      while (!writing() && !first_done) std::this_thread::yield();
      if (first_done) {
        first.join();
        continue;
      }
      seen = true;
      std::optional<common::json::Value> second_set;
      std::thread second([&] { second_set = s.set("k", 2) ? std::optional(common::json::Value(2)) : std::nullopt; });
      ASSERT_TRUE(test_support::wait_until([&] { return s.get("k") == common::json::Value(2); }, std::chrono::milliseconds(1)));
      first.join();
      EXPECT_FALSE(first_ok);
      if (!c.second_fails) fs::remove_all(file);  // the next write finds room for the file
      second.join();
      if (c.second_fails) {
        EXPECT_FALSE(second_set);
        EXPECT_EQ(s.get("k"), common::json::Value(0));
        fs::remove_all(file);
        ASSERT_TRUE(s.set("other", true));
      } else {
        EXPECT_TRUE(second_set);
        EXPECT_EQ(s.get("k"), common::json::Value(2));
      }
      // The file holds what the store answers (compared without the large value).
      auto on_disk = common::json::parse(slurp(file));
      ASSERT_TRUE(on_disk && on_disk->is_object());
      const auto* kept = on_disk->find("large");
      EXPECT_TRUE(kept && kept->is_string() && kept->as_string() == large);
      on_disk->erase("large");
      EXPECT_EQ(common::json::dump(*on_disk), c.second_fails ? R"({"k":0,"other":true})" : R"({"k":2})");
      EXPECT_EQ(s.get("large")->as_string().size(), large.size());
    }
    EXPECT_TRUE(seen) << "the first write ended before it was seen, five times";
  }
}

// Durable changes made at once by many callers are each on the disk when their call returns.
TEST(Settings, ChangesMadeAtOnceAreAllOnTheDisk) {
  test::TempDir dir;
  const fs::path file = dir.path() / "store.bin";
  shell::SettingsStore s(file, std::chrono::hours(1));
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 50; ++i)
    callers.emplace_back([&, i] {
      if (!s.set("k" + std::to_string(i), i)) ++failed;
      // What this caller was told is saved is in the file now.
      auto on_disk = common::json::parse(slurp(file));
      if (!on_disk || !on_disk->find("k" + std::to_string(i))) ++failed;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(s.keys().size(), 50u);
}

// Changes every 10 ms would push a plain debounce away for ever; the first one of the burst is on
// the disk within the maximum delay all the same (the burst goes on until it is, however slowly the
// saving thread is let run).
TEST(Settings, ABurstOfChangesIsSavedWithinTheMaximumDelay) {
  test::TempDir dir;
  fs::path file = dir.path() / "store.bin";
  shell::SettingsStore s(file, std::chrono::milliseconds(100), std::chrono::milliseconds(300));
  int i = 0;
  const bool saved_during_burst = test_support::wait_until([&] {
    s.set_deferred("n", i++);
    return fs::exists(file);
  });
  EXPECT_TRUE(saved_during_burst);
  ASSERT_TRUE(s.flush());
  EXPECT_EQ(slurp(file), "{\"n\":" + common::json::dump(*s.get("n")) + "}");
}

TEST(Settings, DurableChangesAreOnTheDiskOrUndone) {
  test::TempDir dir;
  {
    fs::path file = dir.path() / "store.bin";
    shell::SettingsStore s(file, std::chrono::hours(1));
    s.set_deferred("theme", "dark");
    ASSERT_TRUE(s.set_durably("folder", common::json::Value("/a")));
    EXPECT_EQ(slurp(file), R"({"theme":"dark","folder":"/a"})");  // written at once, with what was pending
    ASSERT_TRUE(s.set_durably("folder", std::nullopt));
    EXPECT_EQ(slurp(file), R"({"theme":"dark"})");

    // Another process changes the file; reloading the key sees it.
    { shell::SettingsStore other(file, std::chrono::hours(1)); ASSERT_TRUE(other.set_durably("folder", common::json::Value("/b"))); }
    EXPECT_FALSE(s.get("folder"));
    s.reload("folder");
    EXPECT_EQ(s.get("folder"), common::json::Value("/b"));
  }
  // A store whose folder cannot exist: every write fails, and the durable change is taken back.
  std::ofstream(dir.path() / "a-file") << "x";
  shell::SettingsStore s(dir.path() / "a-file" / "store.bin", std::chrono::milliseconds(1));
  s.set_deferred("theme", "dark");
  auto r = s.set_durably("folder", common::json::Value("/a"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error());
  EXPECT_FALSE(s.get("folder"));
  EXPECT_EQ(s.get("theme"), common::json::Value("dark"));
  EXPECT_FALSE(s.flush());
}

// Clearing every key is one write, undone when it fails; reading the whole file again takes what
// another process wrote, after the changes still pending here are written.
TEST(Settings, ClearIsOnTheDiskOrUndoneAndReloadReadsTheWholeFile) {
  test::TempDir dir;
  fs::path file = dir.path() / "store.bin";
  shell::SettingsStore s(file, std::chrono::hours(1));
  ASSERT_TRUE(s.set("theme", "dark"));
  s.set_deferred("closeToTray", true);
  { shell::SettingsStore other(file, std::chrono::hours(1)); }  // reads the file before the pending change
  ASSERT_TRUE(s.reload_all());
  EXPECT_EQ(slurp(file), R"({"theme":"dark","closeToTray":true})");  // the pending change was not lost
  std::ofstream(file) << R"({"theme":"light","edited":1})";
  ASSERT_TRUE(s.reload_all());
  EXPECT_EQ(common::json::dump(s.snapshot()), R"({"theme":"light","edited":1})");

  // A folder in the file's place: the clear fails and every key is back.
  fs::remove(file);
  fs::create_directories(file / "x");
  ASSERT_FALSE(s.clear());
  EXPECT_EQ(common::json::dump(s.snapshot()), R"({"theme":"light","edited":1})");
  fs::remove_all(file);
  ASSERT_TRUE(s.clear());
  EXPECT_EQ(slurp(file), "{}");
  EXPECT_TRUE(s.keys().empty());
}

// set and remove are durable of their own: a write that fails is answered, and the key keeps the
// value it had; a removal of a key that is not there writes nothing and succeeds.
TEST(Settings, SetAndRemoveAreOnTheDiskOrAnswerTheFailure) {
  test::TempDir dir;
  fs::path file = dir.path() / "store.bin";
  {
    shell::SettingsStore s(file, std::chrono::hours(1));
    ASSERT_TRUE(s.set("path", common::json::Value("/a")));
    EXPECT_EQ(slurp(file), R"({"path":"/a"})");
  }
  // A folder in the file's place: every write fails there (as on a full disk), whoever runs the test.
  shell::SettingsStore s(file, std::chrono::hours(1));
  fs::remove(file);
  fs::create_directories(file / "x");
  auto set = s.set("path", common::json::Value("/b"));
  auto removed = s.remove("path");
  auto absent = s.remove("never-set");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error());
  ASSERT_FALSE(removed);
  EXPECT_EQ(s.get("path"), common::json::Value("/a"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // Once the file can be written again, it holds what the store answered: the old value.
  fs::remove_all(file);
  ASSERT_TRUE(s.set("other", common::json::Value(std::int64_t{1})));
  EXPECT_EQ(slurp(file), R"({"path":"/a","other":1})");
}

TEST(ExitBlockers, RegistryAndTheExitCheck) {
  test::TempDir dir;
  shell::App app{shell::App::Options{test::paths_in(dir.path()), nullptr, 1, 1}};
  std::vector<std::pair<std::string, std::string>> events;
  app.listen([&](std::string_view e, const std::string& p) { events.emplace_back(std::string(e), p); });
  int exit_code = -1;
  app.set_exit_handler([&](int c) { exit_code = c; });

  EXPECT_TRUE(exit_blocker::check_exit_allowed(app, "tavrin_app_lib::run", "blocked by {}"));
  exit_blocker::register_exit_blocker("t1", "first");
  exit_blocker::register_exit_blocker("t1", "second");
  exit_blocker::register_exit_blocker("t2", "");
  ASSERT_EQ(exit_blocker::get_blockers().size(), 2u);
  EXPECT_EQ(exit_blocker::lock_blockers()->at("t1"), "second");
  EXPECT_FALSE(exit_blocker::check_exit_allowed(app, "tavrin_app_lib::run", "blocked by {}"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "exit-blocked-event");
  EXPECT_EQ(events[0].second, R"({"blockers":[{"id":"t1","reason":"second"},{"id":"t2","reason":""}]})");
  exit_blocker::unregister_exit_blocker("unknown");
  exit_blocker::force_exit(app);
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(exit_blocker::get_blockers().empty());
}

TEST(Toasts, PayloadsUseTheirWireKeys) {
  test::TempDir dir;
  shell::App app{shell::App::Options{test::paths_in(dir.path()), nullptr, 1, 1}};
  std::string payload;
  app.listen([&](std::string_view e, const std::string& p) {
    if (e == "toast-notification") payload = p;
  });
  ASSERT_TRUE(emit_toast(app, "", "m", NotificationType::Warn));
  EXPECT_EQ(payload, R"({"title":"","message":"m","type":"warn"})");
  EXPECT_EQ(common::to_json_string(RenderCompleted{3, 2, 1}), R"({"totalJobs":3,"successJobs":2,"failedJobs":1})");
  std::string kinds;
  for (auto k : {NotificationType::Success, NotificationType::Info, NotificationType::Warn, NotificationType::Error,
                 NotificationType::Secondary, NotificationType::Contrast})
    kinds += common::to_json_string(k);
  EXPECT_EQ(kinds, R"("success""info""warn""error""secondary""contrast")");
}

TEST(LogFile, LevelFilterAndRotationKeepingOneEarlierFile) {
  test::TempDir dir;
  ASSERT_FALSE(run::install_file_log(dir.path(), 300));
  common::log::info("tavrin_app_lib::resolve::sdk", "kept {}", 1);
  common::log::debug("tavrin_app_lib::resolve::sdk", "debug is not written");
  common::log::info("tavrin_shell::ipc", "shell plumbing is not written");
  std::string first = slurp(run::current_log_file(dir.path()));
  EXPECT_NE(first.find("][INFO][tavrin_app_lib::resolve::sdk] kept 1\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("debug is not"), std::string::npos);
  EXPECT_EQ(first.find("plumbing"), std::string::npos);
  for (int i = 0; i < 40; ++i) {
    common::log::info("tavrin_app_lib::x", "line {} of some length to fill the file", i);
    if (i == 20) std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // distinct time stamps
  }
  common::log::set_sink(nullptr);
  EXPECT_EQ(run::rotated_log_files(dir.path()).size(), 1u);
  EXPECT_LE(fs::file_size(run::current_log_file(dir.path())), 300u);
}

// The private temporary folder: in the runtime folder when there is one, else a random name under the
// temporary root. A folder another user made first at the old fixed name blocks nothing, and a link
// planted where the runtime folder's entry goes is refused.
TEST(PrivateTemp, RuntimeFolderFirstElseARandomName) {
  test::TempDir t;
  shell::Paths p;
  p.temp_root = t.path() / "tmp";
  p.runtime = t.path() / "run";
  fs::create_directories(p.temp_root);
  fs::create_directories(p.runtime);
  auto in_runtime = p.private_temp();
  ASSERT_TRUE(in_runtime) << in_runtime.error().message();
  EXPECT_EQ(*in_runtime, p.runtime / "tavrin-tmp");
  EXPECT_EQ(fs::status(*in_runtime).permissions() & fs::perms::all, fs::perms::owner_all);

  const fs::path fixed = p.temp_root / ("tavrin-" + std::to_string(::getuid()));
  fs::create_directories(fixed);
  fs::permissions(fixed, fs::perms::all);
  p.runtime.clear();
  auto random = p.private_temp();
  ASSERT_TRUE(random) << random.error().message();
  EXPECT_NE(*random, fixed);
  EXPECT_EQ(random->parent_path(), p.temp_root);
  EXPECT_EQ(random->filename().string().rfind("tavrin-", 0), 0u);
  EXPECT_EQ(fs::status(*random).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(*p.private_temp(), *random);  // one folder for the whole process

  p.runtime = t.path() / "run2";
  fs::create_directories(p.runtime);
  fs::create_directories(t.path() / "decoy");
  fs::create_directory_symlink(t.path() / "decoy", p.runtime / "tavrin-tmp");
  auto planted = p.private_temp();
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), std::make_error_code(std::errc::permission_denied));

  p.runtime.clear();
  p.cache = t.path() / "cache";
  auto run = p.private_runtime();
  ASSERT_TRUE(run) << run.error().message();
  if ((p.cache / "run/app.tavrin.desktop/instance.sock").native().size() < 100) {
    EXPECT_EQ(*run, p.cache / "run");
  }
}

// A home too long for the sockets' addresses (no XDG_RUNTIME_DIR, a long home): the folder of the sockets
// is a short private one of the user's in /tmp, the same one for every process with that home and
// another for another home, with room for the deepest socket.
TEST(PrivateTemp, ALongHomeKeepsTheSocketsShort) {
  test::TempDir t;
  shell::Paths p;
  const fs::path user = "/tmp/tavrin-" + std::to_string(::getuid());
  std::vector<fs::path> seen;
  for (const char* who : {"a", "b"}) {
    p.cache = t.path() / std::string(120, who[0]) / "cache";
    auto run = p.private_runtime();
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->parent_path(), user);
    EXPECT_LT((*run / "app.tavrin.desktop/instance.sock").native().size(), 108u);
    EXPECT_EQ(fs::symlink_status(*run).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::symlink_status(user).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(*p.private_runtime(), *run);
    EXPECT_FALSE(fs::exists(p.cache / "run"));
    seen.push_back(*run);
  }
  EXPECT_NE(seen[0], seen[1]);
  // A runtime folder as long is kept short the same way.
  p.runtime = t.path() / std::string(120, 'r');
  auto run = p.private_runtime();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->parent_path(), user);
  for (const auto& d : seen) fs::remove(d);
  fs::remove(*run);
}
