/*
 * Exercises the application's life cycle: handing a launch over to the running instance, deep
 * links, exit blockers, tray, window state, page operations, the diagnostics archive and the
 * application context. Most tests build a Harness, which sets up an App on a temporary folder with
 * one main window and records log lines, events and permitted exits. A test then acts through the
 * public functions and compares the records or the window's state. Work queued by the App must be
 * waited for with wait_idle before its effects are read.
 */
#include <pthread.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include "common/result.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "tavrin/exit_blocker.hpp"
#include "tavrin/lifecycle/diagnostics.hpp"
#include "tavrin/lifecycle/relaunch.hpp"
#include "tavrin/shell/panic.hpp"
#include "tavrin/lifecycle/run.hpp"
#include "tavrin/lifecycle/single_instance.hpp"
#include "tavrin/lifecycle/tray.hpp"
#include "tavrin/lifecycle/window.hpp"
#include "tavrin/config/access.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/page_operations/operations.hpp"
#include "tavrin/shell/app.hpp"
#include "test_support/support.hpp"

using namespace tavrin_app_lib;
namespace fs = std::filesystem;

namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Runs a shell command and returns what it wrote to standard output. The pipe is read to its end
// before pclose, so the exit status is that of a finished command.
std::string run_cmd(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int s = ::pclose(p);
  // WEXITSTATUS takes the exit code out of the wait status, so a plain 0 means success to the
  // callers.
  if (status) *status = WEXITSTATUS(s);
  return out;
}

// Records log lines and the events an App emits.
struct Harness {
  // Declared first and so destroyed last: the folder outlives the App that has its paths inside
  // it.
  TempDir dir;
  std::unique_ptr<shell::App> app;
  // Guards `lines` and `events`, which the log sink and the listener fill; `exits` and `restarts`
  // are written without it.
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<int> exits;
  int restarts = 0;

  Harness() {
    // The sink is shared by the whole process and captures `this`, so the destructor has to take
    // it out again before the Harness goes away.
    common::log::set_sink([this](common::log::Level, std::string_view, std::string_view msg) {
      std::lock_guard lock(m);
      lines.emplace_back(msg);
    });
    shell::Paths p;
    p.app_data = dir.path() / "data/app.tavrin.desktop";
    p.logs = dir.path() / "state/logs";
    p.cache = dir.path() / "cache";
    p.temp_root = dir.path();
    p.runtime = dir.path() / "run";
    fs::create_directories(p.app_data);
    app = std::make_unique<shell::App>(shell::App::Options{p, nullptr, 2, 2});
    app->listen([this](std::string_view e, const std::string& payload) {
      std::lock_guard lock(m);
      events.emplace_back(std::string(e), payload);
    });
    app->set_exit_handler([this](int code) {
      // Asks the same question as the running application, so `exits` holds just the codes of
      // requests that were let through; a blocked request leaves it empty.
      if (run::on_exit_requested(*app)) exits.push_back(code);
    });
    app->set_restart_handler([this] { ++restarts; });
    app->manage(std::make_shared<relaunch::RunningApplication>());  // as `tavrin run` does
    auto windows = std::make_shared<window::Windows>();
    // Tests rely on this window: main() reads it without checking that it exists.
    windows->create(config::main_window());
    app->manage(windows);
  }
  ~Harness() {
    // The order matters: queued work finishes, then the App goes, then the sink. Members are
    // destroyed in reverse order, so without the explicit reset the App would outlive the vectors
    // and the mutex its callbacks use.
    app->wait_idle();
    app.reset();
    common::log::set_sink({});
    // Blockers are registered without an App, so they outlast this one; any left over would block
    // the exits in a later test.
    for (auto& b : exit_blocker::get_blockers()) exit_blocker::unregister_exit_blocker(b.id);
  }
  bool logged(std::string_view text) {
    std::lock_guard lock(m);
    // A part of a line is enough, so tests can leave out the varying end of a message.
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count_events(std::string_view name) {
    std::lock_guard lock(m);
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (auto& [e, _] : events) n += e == name;
    return n;
  }
  // Returns a copy of the record as it is now, so a test must call it again after a change. It
  // must not be called once "main" is closed.
  window::WindowChrome main() { return *app->state<window::Windows>()->get("main"); }
};

}  // namespace

// ------------------------------------------------------------------ single instance

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  test_support::SocketDir d;
  auto first = lifecycle::SingleInstance::acquire(d.path() / "inst");
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->primary());
  // The messages arrive on the server's thread, so the handler locks while it appends.
  std::mutex m;
  std::vector<lifecycle::LaunchMessage> got;
  ASSERT_TRUE((*first)->serve([&](lifecycle::LaunchMessage msg) {
    std::lock_guard lock(m);
    got.push_back(std::move(msg));
  }));
  struct stat st {};
  ASSERT_EQ(::stat((d.path() / "inst").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give the owner full access and others
  // none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = lifecycle::SingleInstance::acquire(d.path() / "inst");
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->primary());
  // The accented letters and quotes check that arguments survive the encoding, not just plain
  // ASCII.
  lifecycle::LaunchMessage msg{{"tavrin://auth/callback?code=a&state=b", "ünï \"quoted\""}, "/home/x"};
  ASSERT_TRUE((*second)->hand_over(msg));
  // A launcher that ends its writing once its message is sent (as socat does) is answered all the same.
  const auto socat = test_support::run_shell("printf '%s\\n' " + test_support::shell_quote(R"({"args":["x"],"cwd":"/"})") +
                                             " | socat -t 30 - UNIX-CONNECT:" + test_support::shell_quote(d.path() / "inst/instance.sock"));
  EXPECT_EQ(socat.out, "ok\n");
  (*first)->release();  // joins the server thread: the messages have been delivered
  // One message came from hand_over and one from socat. `got` is read without the mutex, because
  // the thread that filled it has ended.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args, msg.args);
  EXPECT_EQ(got[0].cwd, "/home/x");
  EXPECT_EQ(got[1].args, std::vector<std::string>{"x"});
  // Releasing also removes the socket file, so no stale one stays behind for a later launch.
  EXPECT_FALSE(fs::exists(d.path() / "inst/instance.sock"));

  // Released: the next launch becomes the primary.
  auto third = lifecycle::SingleInstance::acquire(d.path() / "inst");
  ASSERT_TRUE(third);
  EXPECT_TRUE((*third)->primary());
}

TEST(SingleInstance, SuccessorWaitsForThePredecessorsLock) {
  test_support::SocketDir d;
  auto first = lifecycle::SingleInstance::acquire(d.path() / "inst");
  ASSERT_TRUE(first && (*first)->primary());
  // The lock is held for about 200 ms while the other acquire is already waiting, as when a
  // relaunched program starts before the old one has ended.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (*first)->release();
  });
  // The second argument is how long to wait for the lock. Without it, the second launch in the
  // test above came back as not primary while the first still held the lock.
  auto successor = lifecycle::SingleInstance::acquire(d.path() / "inst", test_support::time_limit());
  releaser.join();
  ASSERT_TRUE(successor);
  EXPECT_TRUE((*successor)->primary());
}

TEST(SingleInstance, RefusesAFolderOthersCanReach) {
  test_support::SocketDir d;
  fs::create_directories(d.path() / "open");
  ::chmod((d.path() / "open").c_str(), 0755);
  // Mode 0755 lets the group and others read and enter the folder, so it is refused and no
  // instance is made in it.
  EXPECT_FALSE(lifecycle::SingleInstance::acquire(d.path() / "open"));
  fs::create_directory_symlink(d.path() / "open", d.path() / "link");
  EXPECT_FALSE(lifecycle::ensure_private_dir(d.path() / "link"));
  // A launch message must be JSON whose `args` holds strings; a number in the list rejects the
  // whole message.
  EXPECT_FALSE(lifecycle::decode_launch("not json"));
  EXPECT_FALSE(lifecycle::decode_launch(R"({"args":[1]})"));
}

// Arguments that are not UTF-8 travel with each maximal invalid part as one U+FFFD; the rest is
// compact JSON text, control characters escaped.
TEST(SingleInstance, LaunchMessageText) {
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string r = "\xef\xbf\xbd";
  lifecycle::LaunchMessage m;
  // The count of marks depends on where a sequence goes wrong. A truncated "\xe2\x82" is one
  // maximal part and gives one mark; the surrogate "\xed\xa0\x80" fails at its second byte and
  // gives three; "\xf4\x90\x80\x80", beyond U+10FFFF, gives four. The first literal is split
  // because "\xffb" would be read as a single hex escape.
  m.args = {"a\xff" "b", "\xe2\x82", "\xed\xa0\x80z", "\xe0\x80", "\xf0\x9f\x98\x80", "\xc0\xaf",
            "q\"\\\x01\x7f", "\xf4\x90\x80\x80", "\xe2\x82\xac\xe2"};
  m.cwd = "/tmp/\xfe";
  const std::string expect = "{\"args\":[\"a" + r + "b\",\"" + r + "\",\"" + r + r + r + "z\",\"" + r + r +
                             "\",\"\xf0\x9f\x98\x80\",\"" + r + r + "\",\"q\\\"\\\\\\u0001\x7f\",\"" + r + r + r + r +
                             "\",\"\xe2\x82\xac" + r + "\"],\"cwd\":\"/tmp/" + r + "\"}\n";
  const std::string line = lifecycle::encode_launch(m);
  EXPECT_EQ(line, expect);
  auto back = lifecycle::decode_launch("\xEF\xBB\xBF" + line);  // a byte-order mark is skipped
  ASSERT_TRUE(back);
  // The number of arguments is compared and not their text, since the replaced bytes cannot be
  // recovered.
  EXPECT_EQ(back->args.size(), m.args.size());
  // Valid four-byte UTF-8 passes through unchanged.
  EXPECT_EQ(back->args[4], "\xf0\x9f\x98\x80");
  EXPECT_EQ(back->cwd, "/tmp/" + r);
  EXPECT_FALSE(lifecycle::decode_launch(R"({"args":"x"})"));
  // `cwd` is treated more leniently than `args`: a value that is not a string becomes an empty
  // folder name and the message is still accepted.
  EXPECT_EQ(lifecycle::decode_launch(R"({"args":[],"cwd":1})").value().cwd, "");
}

TEST(SingleInstance, CleanUpRemovesOnlyTheSocketThisProcessBound) {
  test_support::SocketDir d;
  auto first = lifecycle::SingleInstance::acquire(d.path() / "inst");
  // An empty handler is enough here, since no message is sent; serve is needed because it binds
  // the socket file.
  ASSERT_TRUE(first && (*first)->serve({}));
  // Someone else replaced the socket file in the meantime: it is not ours to remove.
  fs::remove(d.path() / "inst/instance.sock");
  // An ordinary file now has the same name, so a clean-up that went by the path alone would delete
  // it.
  std::ofstream(d.path() / "inst/instance.sock") << "someone else's";
  (*first)->release();
  EXPECT_TRUE(fs::exists(d.path() / "inst/instance.sock"));
  // A file that was never bound here is never removed.
  EXPECT_FALSE(lifecycle::OwnedSocketFile::record(d.path() / "inst/instance.sock").remove());
}

// ------------------------------------------------------------------ deep links

TEST(DeepLinks, SelectionOfUrls) {
  // A null `normalized` means the text is refused. The scheme is put in lower case and the rest is
  // kept as given; a flag, a file path, a space or a scheme starting with a digit is not accepted.
  struct Case { const char* in; const char* normalized; } cases[] = {
      {"tavrin://open", "tavrin://open"},
      {"TAVRIN://auth/callback?code=a&state=b", "tavrin://auth/callback?code=a&state=b"},
      {"https://example.com/x", "https://example.com/x"},
      {"--flag", nullptr},
      {"/home/user/file", nullptr},
      {"tavrin://with space", nullptr},
      {"1abc://x", nullptr},
  };
  for (auto& c : cases) {
    auto n = run::normalize_url(c.in);
    EXPECT_EQ(n.has_value(), c.normalized != nullptr) << c.in;
    // Guarded on both sides, so a wrong acceptance is reported by the line above and does not lead
    // to comparing with a null pointer.
    if (n && c.normalized) {
      EXPECT_EQ(*n, c.normalized);
    }
  }
  EXPECT_EQ(run::deep_links_in_args({"run", "https://x", "Tavrin://open", "tavrinx://no"}),
            std::vector<std::string>{"tavrin://open"});
}

TEST(DeepLinks, ColdStartAndOpenedUrlsReachTheHandler) {
  Harness h;
  std::mutex m;
  std::vector<std::string> handled;
  // The handler can end in three ways, each with its own log line: true for a callback URL, false
  // for another one, and an error for a URL holding "bad".
  h.app->manage(std::make_shared<run::DeepLinkHandler>(run::DeepLinkHandler{
      [&](shell::App&, const std::string& url) -> error::Result<bool> {
        std::lock_guard lock(m);
        handled.push_back(url);
        if (url.find("bad") != std::string::npos) return std::unexpected(error::Error::other("boom"));
        return url.starts_with("tavrin://auth/callback");
      }}));
  run::wire_deep_links(*h.app, std::vector<std::string>{"tavrin://open"});
  h.app->wait_idle();
  EXPECT_TRUE(h.logged("[DeepLink] Cold start with 1 URL(s)"));
  EXPECT_TRUE(h.logged("[DeepLink] Cold start URL not a callback"));
  EXPECT_TRUE(h.logged("[DeepLink] Deep link handler registered"));

  // The window is put away first, so the checks below show that an arriving URL brought it back.
  h.app->state<window::Windows>()->update("main", [](window::WindowChrome& w) {
    w.minimized = true;
    w.visible = false;  // closed to the tray
  });
  // The https URL is logged as received but not passed to the handler, the second succeeds and the
  // third fails, which shows that one event covers the outcomes without stopping early.
  h.app->emit_json(run::kNewUrlEvent, R"(["https://example.com","tavrin://auth/callback?code=a&state=b","tavrin://bad"])");
  h.app->wait_idle();
  EXPECT_TRUE(h.logged("[DeepLink] on_open_url triggered with 3 URL(s)"));
  EXPECT_TRUE(h.logged("[DeepLink] Received URL: https://example.com"));
  EXPECT_TRUE(h.logged("[DeepLink] URL handled successfully"));
  EXPECT_TRUE(h.logged("[DeepLink] URL handling failed: "));
  EXPECT_FALSE(h.main().minimized);
  EXPECT_TRUE(h.main().focused);
  EXPECT_TRUE(h.main().visible);
  EXPECT_EQ(handled.size(), 3u);  // the cold-start URL and the two "tavrin" URLs

  // A payload that is no array, or an array without strings, must pass silently: the number of log
  // lines stays the same.
  size_t before = h.lines.size();
  h.app->emit_json(run::kNewUrlEvent, R"({"not":"an array"})");
  h.app->emit_json(run::kNewUrlEvent, R"([1,2])");
  EXPECT_EQ(h.lines.size(), before);
}

TEST(DeepLinks, DesktopEntryDeclaresTheScheme) {
  TempDir d;
  // The program's path, and its Exec line: escaped inside the quotes, and the escapes escaped again.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/My \"App\"/tavrin", R"(Exec="/opt/My \\"App\\"/tavrin" run %u)"},
      {"/opt/a\\b $x 5%/tavrin", R"(Exec="/opt/a\\\\b \\$x 5%%/tavrin" run %u)"},
      // Quoted only where the format asks: openers that split on spaces then find the program.
      {"/usr/bin/tavrin", "Exec=/usr/bin/tavrin run %u"},
      {"/opt/5%/tavrin", "Exec=/opt/5%%/tavrin run %u"},
      {"/home/~me/tavrin", "Exec=\"/home/~me/tavrin\" run %u"},
      {"/opt/x\ny/tavrin", "Exec=\"/opt/x\\ny/tavrin\" run %u"},
  };
  // Two layers of escaping add up: a backslash in the path is doubled inside the quotes and
  // doubled again in the file, so it ends as four. A quote or dollar sign ends with two
  // backslashes before it, and a percent sign is doubled because it starts a field code.
  for (const auto& [program, exec] : cases) {
    auto f = run::write_desktop_entry(d.path() / "applications", program);
    ASSERT_TRUE(f);
    const std::string text = read_file(*f);
    EXPECT_NE(text.find("MimeType=x-scheme-handler/tavrin;"), std::string::npos);
    EXPECT_NE(text.find(exec), std::string::npos) << text;
    // A newline in the path stays an escape: the entry keeps its ten lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << text;
  }
}

// An entry that starts another program that is there (an installed copy) is left to it; one whose
// program is gone, or that starts this one, is rewritten.
TEST(DeepLinks, AnEntryOfAnotherInstalledProgramIsKept) {
  TempDir d;
  const auto dir = d.path() / "applications";
  const auto installed = d.path() / "opt/my app/tavrin";
  std::filesystem::create_directories(installed.parent_path());
  write_file(installed, "#!/bin/sh\n");
  // The script is made executable so that it can pass for an installed program.
  std::filesystem::permissions(installed, std::filesystem::perms::owner_all);
  auto entry = run::write_desktop_entry(dir, installed);
  ASSERT_TRUE(entry);
  const std::string theirs = read_file(*entry);
  // The folder "my app" holds a space, so the path has to be quoted.
  ASSERT_NE(theirs.find("Exec=\"" + installed.string() + "\" run %u"), std::string::npos) << theirs;

  // Asks for an entry for another program while the installed one still exists: the call succeeds
  // but leaves the text as it was.
  ASSERT_TRUE(run::write_desktop_entry(dir, d.path() / "build/bin/tavrin"));
  EXPECT_EQ(read_file(*entry), theirs);
  // The same program by another path: this run's entry.
  // A program as the Exec line's first argument: quoted where its path holds a reserved character (the
  // temporary folder may hold a space).
  auto exec = [](const std::filesystem::path& p) {
    return p.native().find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos ? p.string() : "\"" + p.string() + "\"";
  };
  // The link leads to the installed program, so the entry counts as this program's own and is
  // rewritten with the link's path.
  std::filesystem::create_symlink(installed, d.path() / "tavrin-link");
  ASSERT_TRUE(run::write_desktop_entry(dir, d.path() / "tavrin-link"));
  EXPECT_NE(read_file(*entry).find("Exec=" + exec(d.path() / "tavrin-link") + " run %u"), std::string::npos);
  // The entry is made to name the installed program again before that program is deleted, so the
  // next call meets an entry whose program is gone.
  ASSERT_TRUE(run::write_desktop_entry(dir, installed));
  std::filesystem::remove(installed);
  ASSERT_TRUE(run::write_desktop_entry(dir, d.path() / "build/bin/tavrin"));
  EXPECT_NE(read_file(*entry).find("Exec=" + exec(d.path() / "build/bin/tavrin") + " run %u"), std::string::npos);
}

// ------------------------------------------------------------------ exit, tray, relaunch, window

TEST(ExitAndTray, QuitAndExitRequestsAreRefusedWhileBlocked) {
  Harness h;
  // Two blockers, so that the counts in the log and in the event's payload are told apart from a
  // plain yes or no.
  exit_blocker::register_exit_blocker("render", "渲染中");
  exit_blocker::register_exit_blocker("upload", "上传中");
  // Minimised beforehand, so that the check further down shows the tray's quit restoring the
  // window.
  h.app->state<window::Windows>()->update("main", [](window::WindowChrome& w) { w.minimized = true; });

  // Three ways to leave, each refused with one event, hence the count of 3. The tray notices the
  // blockers itself and does not reach the exit handler, which is why its log line differs from
  // that of request_exit.
  tray::on_tray_menu_event(*h.app, "quit");
  h.app->request_exit(0);
  relaunch::relaunch_app(*h.app);  // refused, which is not a failure of the command
  EXPECT_TRUE(h.exits.empty());
  EXPECT_EQ(h.restarts, 0);
  EXPECT_EQ(h.count_events("exit-blocked-event"), 3u);
  auto payload = nlohmann::json::parse(h.events.front().second);
  EXPECT_EQ(payload["blockers"].size(), 2u);
  EXPECT_TRUE(h.logged("[Tray] Quit blocked: 2 blocker(s) active"));
  EXPECT_TRUE(h.logged("[App Event] Exit blocked: 2 blocker(s) active"));
  // The tray's quit brings the window forward so the user sees why.
  EXPECT_TRUE(h.main().visible);
  EXPECT_FALSE(h.main().minimized);

  // Clears the blockers as well as exiting, so the handler's own check lets the request through
  // with code 0.
  exit_blocker::force_exit(*h.app);
  EXPECT_EQ(h.exits, std::vector<int>{0});
  EXPECT_TRUE(exit_blocker::get_blockers().empty());
}

TEST(ExitAndTray, QuitWithoutBlockersExits) {
  Harness h;
  // The quit passes two checks: quit_app finds no blockers and requests the exit, then the exit
  // handler asks on_exit_requested. Each leaves its own log line.
  tray::on_tray_menu_event(*h.app, "quit");
  EXPECT_EQ(h.exits, std::vector<int>{0});
  EXPECT_TRUE(h.logged("[Tray] Quit requested, exiting"));
  EXPECT_TRUE(h.logged("[App Event] Exit requested, no blockers, allowing exit"));
}

TEST(ExitAndTray, TrayMenuMouseAndCloseToTray) {
  Harness h;
  ASSERT_TRUE(tray::create_tray(*h.app));
  auto t = h.app->state<tray::TrayState>();
  ASSERT_TRUE(t && t->icon);
  ASSERT_EQ(t->icon->menu.size(), 3u);
  EXPECT_EQ(t->icon->menu[0].text, "显示主窗口");
  EXPECT_TRUE(t->icon->menu[1].separator);
  EXPECT_EQ(t->icon->menu[2].id, "quit");
  EXPECT_EQ(t->icon->tooltip, "Tavrin");
  // 32 by 32 pixels of 4 bytes each.
  EXPECT_EQ(t->icon->icon.size(), 4096u);

  using tray::ButtonState, tray::MouseButton, tray::MouseEventKind;
  // Just a left click, on the button's release, shows the window. Pressing, the right button and a
  // double click are there to show they do nothing.
  struct Case { tray::MouseEvent e; bool shows; } mouse[] = {
      {{MouseEventKind::Click, MouseButton::Left, ButtonState::Down}, false},
      {{MouseEventKind::Click, MouseButton::Right, ButtonState::Up}, false},
      {{MouseEventKind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
      {{MouseEventKind::Click, MouseButton::Left, ButtonState::Up}, true},
  };
  for (auto& c : mouse) {
    // Hidden again before each case, so a window shown by one event cannot make the next one pass.
    h.app->state<window::Windows>()->update("main", [](window::WindowChrome& w) { w.visible = false; });
    tray::on_tray_mouse_event(*h.app, c.e);
    EXPECT_EQ(h.main().visible, c.shows);
  }

  // With no host showing the icon, closing minimises the window: hidden, it could not be brought back.
  ASSERT_TRUE(h.app->settings().set("closeToTray", *common::json::parse("true")));
  // set_tray_shown has not been called yet, so an icon is described but not shown.
  h.app->state<window::Windows>()->update("main", [](window::WindowChrome& w) { w.visible = true; w.minimized = false; });
  EXPECT_TRUE(run::on_window_event(*h.app, "main", run::WindowEvent::CloseRequested));
  EXPECT_TRUE(h.main().visible);
  EXPECT_TRUE(h.main().minimized);
  EXPECT_TRUE(h.logged("[Tray] No tray icon is shown; minimizing the main window instead of hiding it"));
  h.app->state<window::Windows>()->update("main", [](window::WindowChrome& w) { w.minimized = false; });

  // Plays the part of a host that displays the icon; from here a close can hide the window.
  tray::set_tray_shown(*h.app, true);
  // Pairs the stored JSON with whether closing should go to the tray. Values that merely look
  // true, the string and the number 1, count as off, and a null pointer stands for a removed key.
  struct Setting { const char* json; bool on; } settings[] = {
      {"true", true}, {"false", false}, {"\"true\"", false}, {"1", false}, {nullptr, false}};
  for (auto& s : settings) {
    if (s.json) ASSERT_TRUE(h.app->settings().set("closeToTray", *common::json::parse(s.json)));
    else ASSERT_TRUE(h.app->settings().remove("closeToTray"));
    h.app->state<window::Windows>()->update("main", [](window::WindowChrome& w) { w.visible = true; });
    // True means the close request was turned into hiding the window; false leaves the window's
    // recorded visibility alone, as the next check shows.
    EXPECT_EQ(run::on_window_event(*h.app, "main", run::WindowEvent::CloseRequested), s.on) << (s.json ? s.json : "absent");
    EXPECT_EQ(h.main().visible, !s.on);
    // The setting concerns the main window alone, so the metadata window's close is not held back
    // in any of the cases.
    EXPECT_FALSE(run::on_window_event(*h.app, "timeline-item-metadata", run::WindowEvent::CloseRequested));
  }

  // A second launch brings back the window closed to the tray, and the state says it is shown.
  ASSERT_TRUE(h.app->settings().set("closeToTray", *common::json::parse("true")));
  ASSERT_TRUE(run::on_window_event(*h.app, "main", run::WindowEvent::CloseRequested));
  ASSERT_FALSE(h.main().visible);
  // Starting the program again is a way back to a window that was closed to the tray, even without
  // a URL among the arguments.
  run::on_second_instance(*h.app, {"run"}, "/");
  EXPECT_TRUE(h.main().visible);
  EXPECT_TRUE(h.main().focused);
}

TEST(ExitAndTray, WindowChromeAndTrafficLights) {
  Harness h;
  window::apply_invisible_toolbar(*h.app->state<window::Windows>(), "main");
  auto w = h.main();
  // The configured window starts hidden, and changing the toolbar does not show it.
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.titlebar_transparent);
  EXPECT_EQ(w.toolbar, "window_invisible_toolbar");
  EXPECT_EQ(w.toolbar_style, 4);
  ASSERT_TRUE(window::set_traffic_light_visible(*h.app, false));
  EXPECT_EQ(h.main().buttons_hidden, (std::array<bool, 3>{true, true, true}));
  ASSERT_TRUE(window::set_traffic_light_visible(*h.app, true));
  EXPECT_EQ(h.main().buttons_hidden, (std::array<bool, 3>{}));
  // Hiding adds nothing and showing adds 2, so one of each leaves 2.
  EXPECT_EQ(h.main().tracking_area_updates, 2);
  h.app->state<window::Windows>()->close("main");
  EXPECT_TRUE(window::set_traffic_light_visible(*h.app, false));  // no window: success, nothing changes
}

// ------------------------------------------------------------------ the page operations

namespace {
// A front end with no answer of its own: what the window state answers stands.
struct SilentDesktop : run::Desktop {
  // Counts the questions put to the front end, so the test can tell an answer from the recorded
  // state from one where the front end was never asked.
  std::atomic<int> asked{0};
  void ready() override {}
  void run() override {}
  void quit() override {}
  std::size_t send_event(std::optional<std::string_view>, std::string_view, const std::string&) override { return 0; }
  std::optional<page_operations::OperationAnswer> window_operation(std::string_view, const common::json::Value&, std::string_view) override {
    ++asked;
    // An empty optional means "no answer", which sends native_or on to the recorded state;
    // returning an error here would end the operation.
    return std::nullopt;
  }
};
}  // namespace

// In the window form every granted operation answers or says why not (those that reach a peer, the
// update feed or the session's notification server, left out); the window operations ask the front
// end first and the window state answers what it records.
TEST(PageOperations, InTheWindowFormEveryGrantedOperationAnswersOrSaysWhy) {
  Harness h;
  SilentDesktop desktop;
  // The App keeps this form, and `h` is declared before `desktop`, so the form outlives the front
  // end it points to. That is why it is detached before the test ends.
  auto form = std::make_shared<page_operations::WindowForm>(&desktop);
  h.app->manage(form);
  const auto& ops = page_operations::Operations::served();
  const auto none = common::json::Value::object();
  // Going through the granted list means that an operation granted later is covered without
  // changing this test.
  for (const auto& name : config::granted_operations()) {
    if (name == "plugin:updater|check" || name.starts_with("plugin:notification|")) continue;
    auto a = ops.call({*h.app, name, none, "main"});
    // A refusal is allowed, but its text must fit the window form: wording about the browser would
    // mean that the form was not found.
    if (!a) {
      EXPECT_EQ(a.error().find("is not available"), std::string::npos) << name << ": " << a.error();
      EXPECT_EQ(a.error().find("browser"), std::string::npos) << name << ": " << a.error();
    }
  }
  EXPECT_GT(desktop.asked.load(), 0);
  ASSERT_TRUE(ops.call({*h.app, "plugin:window|show", none, "main"}));
  EXPECT_TRUE(h.main().visible);
  // Answers are JSON text, which is why the title below carries its own quotes. The window is
  // visible here because of the show just before.
  EXPECT_EQ(ops.call({*h.app, "plugin:window|is_visible", none, "main"}).value_or(""), "true");
  EXPECT_EQ(ops.call({*h.app, "plugin:window|title", none, "main"}).value_or(""), "\"Tavrin\"");
  EXPECT_EQ(ops.call({*h.app, "plugin:window|get_all_windows", none, "main"}).value_or(""), "[\"main\"]");
  // The label in the arguments wins over the calling window "main", so the refusal must name the
  // window that is absent.
  auto elsewhere = *common::json::parse(R"({"label":"timeline-item-metadata"})");
  auto absent = ops.call({*h.app, "plugin:window|is_visible", elsewhere, "main"});
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().find("there is no window timeline-item-metadata"), std::string::npos) << absent.error();
  // The front end gone (the application ending): nothing is asked of it.
  form->detach();
  // The count is taken after the detach. inner_size has no recorded fallback, so it must be
  // refused without the count changing.
  const int asked = desktop.asked.load();
  EXPECT_FALSE(ops.call({*h.app, "plugin:window|inner_size", none, "main"}));
  EXPECT_EQ(desktop.asked.load(), asked);
}

// ------------------------------------------------------------------ diagnostics

TEST(Diagnostics, ArchiveHoldsSystemInfoAndLogs) {
  Harness h;
  const auto& p = h.app->paths();
  fs::create_directories(p.logs);
  std::ofstream(p.logs / "Tavrin.log") << "current line\n";
  // Two dated logs, of which the archive takes just the newer, as logs/app.log.0; its content is
  // compared below to prove the choice.
  std::ofstream(p.logs / "Tavrin_2026-01-01_10-00-00.log") << "older\n";
  std::ofstream(p.logs / "Tavrin_2026-02-01_10-00-00.log") << "newer\n";
  std::ofstream(p.app_data / "panic.log") << "panic\n";
  ASSERT_TRUE(h.app->settings().set("bridge", *common::json::parse(R"({"version":"1.4.0"})")));

  fs::path out = h.dir.path() / "diag.zip";
  std::ofstream(out) << "an older file is replaced";
  auto r = diagnostics::export_diagnostics(*h.app, out.string());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, out.string());

  int status = -1;
  run_cmd("unzip -tq " + test_support::shell_quote(out), &status);
  EXPECT_EQ(status, 0);
  std::string listing = run_cmd("unzip -Z1 " + test_support::shell_quote(out));
  // The comparison is exact, so it fixes the order of the entries and shows that nothing else was
  // packed.
  EXPECT_EQ(listing, "system_info.json\nlogs/app.log\nlogs/app.log.0\nlogs/panic.log\n");
  EXPECT_EQ(run_cmd("unzip -p " + test_support::shell_quote(out) + " logs/app.log.0"), "newer\n");
  // Takes the time column of each file's line and counts the distinct values.
  std::string verbose = run_cmd("unzip -ZT " + test_support::shell_quote(out) + " | grep -E '^-' | awk '{print $7}' | sort -u | wc -l");
  EXPECT_EQ(verbose, "1\n");  // one modification time for every entry

  std::string json = run_cmd("unzip -p " + test_support::shell_quote(out) + " system_info.json");
  EXPECT_FALSE(json.ends_with("\n"));
  // The ordered variant keeps the keys as written; plain nlohmann::json would sort them and hide a
  // change of order.
  auto j = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "buildMode", "osName", "osVersion", "arch", "hostname",
                                            "cpuModel", "cpuCores", "totalMemoryMb", "resolveVersion",
                                            "bridgeVersion", "exportedAt"}));
  EXPECT_EQ(j["appVersion"], "0.7.2");
  // With nothing known the key is still present and holds null, so a reader can count on the full
  // set of keys.
  EXPECT_TRUE(j["resolveVersion"].is_null());
  EXPECT_EQ(j["bridgeVersion"], "1.4.0");
  EXPECT_TRUE(j["cpuCores"].is_number_unsigned());
  EXPECT_EQ(j["exportedAt"].get<std::string>().size(), 19u);
  // Checks the two-space indentation along with the value.
  EXPECT_NE(json.find("\n  \"buildMode\": \"release\""), std::string::npos);
}

TEST(Diagnostics, FailuresAndMissingFiles) {
  Harness h;
  // Nothing to collect: one entry.
  fs::path out = h.dir.path() / "only.zip";
  // Without logs the export still succeeds, since the system information does not depend on them.
  ASSERT_TRUE(diagnostics::export_diagnostics(*h.app, out.string()));
  EXPECT_EQ(run_cmd("unzip -Z1 " + test_support::shell_quote(out)), "system_info.json\n");

  // A folder that does not exist: an I/O failure, nothing created.
  fs::path missing = h.dir.path() / "no/such/folder/d.zip";
  // The folder is not created on the way: the call fails and leaves nothing behind.
  auto r = diagnostics::export_diagnostics(*h.app, missing.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "io");
  EXPECT_FALSE(fs::exists(missing));

  // A log file that vanished before it was opened is skipped with a warning.
  fs::path gone = h.dir.path() / "gone.log";
  // Calls the writer directly with a path that does not exist, which imitates a log removed
  // between being listed and being opened. The archive is still written.
  auto w = diagnostics::write_archive((h.dir.path() / "w.zip").string(), "{}", {{"app.log", gone}});
  ASSERT_TRUE(w);
  EXPECT_TRUE(h.logged("[Diagnostics] Failed to read log file app.log"));
  // 17179869184 / 1048576 is exactly 16384; one byte short of a mebibyte gives 0, so the result is
  // rounded down.
  EXPECT_EQ(diagnostics::to_mebibytes(17179869184ull), 16384u);
  EXPECT_EQ(diagnostics::to_mebibytes(1048575), 0u);
}

// ------------------------------------------------------------------ application context

TEST(ApplicationContext, BuiltOnAThreadWithAnEightMegabyteStack) {
  std::size_t stack = 0;
  // The callback measures the thread it runs on. `stack` is read after the call has returned, so
  // the call must wait for that thread.
  auto ok = run::build_application_context([&] {
    pthread_attr_t attr;
    ::pthread_getattr_np(::pthread_self(), &attr);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
    char big[4 * 1024 * 1024];  // more than a small thread stack holds
    big[0] = 1;
    // Makes the compiler treat the array's memory as used; otherwise it could drop the array and
    // nothing would test the stack.
    asm volatile("" : : "r"(big) : "memory");
  });
  // An empty result means success; after a failure it holds the exit code, as the 101 below shows.
  EXPECT_FALSE(ok);
  // At least eight mebibytes, not exactly, because the size reported may be larger than the one
  // asked for.
  EXPECT_GE(stack, 8u * 1024 * 1024);

  // A panic while building: exit code 101 and one line on standard error.
  ::testing::internal::CaptureStderr();
  auto failed = run::build_application_context([] { run::panic("the table does not parse"); });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, 101);
  EXPECT_NE(err.find("the generated application context panicked during creation"), std::string::npos) << err;
}

TEST(ApplicationContext, WindowStateIsKeptForTheTwoWindowsOnly) {
  EXPECT_TRUE(run::window_state_filter("main"));
  EXPECT_TRUE(run::window_state_filter("timeline-item-metadata"));
  // The match is exact: an empty name, other capitals and a longer name that starts with "main"
  // are refused.
  for (const char* other : {"", "Main", "settings", "main2"}) EXPECT_FALSE(run::window_state_filter(other)) << other;
}
