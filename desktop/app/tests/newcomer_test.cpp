// What a new user meets first, run on the real `tavrin` program: the command line's conventions, the
// tavrin:// scheme as Debian's openers find it, and bindings that a strict TypeScript compiler takes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "test_support/support.hpp"

namespace newcomer_test {

namespace {

using test_support::read_file;
using test_support::shell_quote;
using test_support::TempDir;
using test_support::write_file;

// Whether a desktop entry's Exec line must quote the program `p`: it holds a character the format
// reserves (the checkout's path may hold a space).
bool reserved_in_exec(const std::string& p) { return p.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos; }

// `p` as an Exec line's first argument: in double quotes where it holds a reserved character, with the
// characters that stay special inside them escaped, each backslash doubled again for the string value,
// and a "%" doubled.
std::string exec_field(const std::string& p) {
  const bool quote = reserved_in_exec(p);
  std::string out = quote ? "\"" : "";
  for (char c : p) {
    if (quote && (c == '"' || c == '`' || c == '$')) out += "\\\\";
    if (quote && c == '\\') out += "\\\\\\";
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return quote ? out + "\"" : out;
}

using Outcome = test_support::CommandResult;

class Newcomer : public ::testing::Test {
protected:
  TempDir home{"tavrin-newcomer"};

  std::string env() const { return test_support::isolated_env(home.path()); }

  // The program with `args`, its two streams apart.
  Outcome tavrin(const std::string& args, const std::string& vars = "") {
    return test_support::run_command({"sh", "-c", env() + vars + " " + shell_quote(TAVRIN_BIN) + " " + args});
  }

  // `tavrin run` in the background; its pid once it prints its address (-1 when it never does).
  struct Instance {
    FILE* out = nullptr;
    pid_t pid = -1;
    std::string port;
  };
  Instance start(const std::string& vars = "") {
    Instance i;
    i.out = ::popen((env() + vars + " sh -c " + shell_quote("echo $$; exec " + shell_quote(TAVRIN_BIN) + " run") + " 2>&1").c_str(), "r");
    char line[1024];
    if (i.out && std::fgets(line, sizeof line, i.out)) i.pid = std::atoi(line);
    bool serving = false;
    while (i.out && std::fgets(line, sizeof line, i.out))
      if (auto at = std::string(line).find("http://127.0.0.1:"); at != std::string::npos) {
        std::string rest = std::string(line).substr(at + 17);
        i.port = rest.substr(0, rest.find('/'));
        serving = true;
        break;
      }
    if (!serving) i.pid = -1;
    return i;
  }
  void stop(Instance& i) {
    tavrin("invoke force_exit");
    if (i.out) ::pclose(i.out);
    i.out = nullptr;
  }
};

// The usual words of a command-line program: version and help on standard output with exit 0, an
// unknown word named with exit 2, a bad port refused before anything starts.
TEST_F(Newcomer, CommandLineConventions) {
  struct Case {
    std::string args, vars;
    int status;
    std::string out, err;  // expected within standard output / standard error ("" = no expectation)
  };
  const Case cases[] = {
      {"--version", "", 0, "Tavrin 0.7.2\n", ""},
      {"-V", "", 0, "Tavrin 0.7.2\n", ""},
      {"--help", "", 0, "usage:", ""},
      {"run --help", "", 0, "usage:", ""},
      {"invoke --help", "", 0, "usage:", ""},
      {"bogus", "", 2, "", "unknown command 'bogus'"},
      {"run --bogus", "", 2, "", "'--bogus'"},
      {"help get_gpu_info", "", 0, "get_gpu_info\n", ""},
      {"invoke get_gpu_info --help", "", 0, "result:", ""},
      {"help get_gpu_inf", "", 2, "", "did you mean get_gpu_info"},
      {"invoke get_gpu_inf", "", 1, "", "did you mean get_gpu_info?"},
      {"run", "TAVRIN_PORT=70000", 2, "", "TAVRIN_PORT must be a port number from 1 to 65535, not '70000'"},
      {"run", "TAVRIN_PORT=80x", 2, "", "not '80x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vars + " tavrin " + c.args);
    auto r = tavrin(c.args, c.vars);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.out.starts_with("Tavrin ")) {
      EXPECT_EQ(r.out, c.out);
    }
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  // A refused port leaves nothing running and nothing served.
  EXPECT_FALSE(std::filesystem::exists(test_support::sockets_of(home.path()) / "run/app.tavrin.desktop/command.sock"));
}

// Failures of the verbs' own files say "tavrin:", the path and the system's reason, as the others do.
TEST_F(Newcomer, FilesAVerbCannotWriteAreNamedWithTheReason) {
  write_file(home / "a-file", "");
  const auto missing = home / "no-such-folder" / "bindings.ts";
  auto bindings = tavrin("bindings " + shell_quote(missing.string()));
  EXPECT_EQ(bindings.status, 1);
  EXPECT_EQ(bindings.err, "tavrin: cannot write " + missing.string() + ": No such file or directory (os error 2)\n");
  // The log folder under a file: the command still runs, and the line says why there is no log.
  auto logless = tavrin("invoke get_gpu_info", "XDG_STATE_HOME=" + shell_quote((home / "a-file").string()));
  EXPECT_EQ(logless.status, 0) << logless.err;
  EXPECT_NE(logless.err.find("tavrin: cannot open the log folder " + (home / "a-file/app.tavrin.desktop/logs").string() +
                             ": Not a directory (os error 20)\n"),
            std::string::npos)
      << logless.err;
}

// A write time-out that is no number is told once, on the terminal that started the instance and in its
// log, and the default holds.
TEST_F(Newcomer, ABadWriteTimeOutIsToldOnce) {
  FILE* out = ::popen((env() + " TAVRIN_WRITE_TIMEOUT_MS=soon " + shell_quote(TAVRIN_BIN) + " run 2>&1").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char line[1024];
  bool serving = false;
  while (!serving && std::fgets(line, sizeof line, out)) {
    text += line;
    serving = std::string_view(line).find("http://127.0.0.1:") != std::string_view::npos;
  }
  tavrin("invoke force_exit");
  while (std::fgets(line, sizeof line, out)) text += line;
  ::pclose(out);
  ASSERT_TRUE(serving) << text;
  const std::string warning =
      "tavrin: TAVRIN_WRITE_TIMEOUT_MS must be a number of milliseconds from 1 to 3600000, not 'soon'; the default is used\n";
  auto count = [](const std::string& in, std::string_view what) {
    std::size_t n = 0;
    for (auto at = in.find(what); at != std::string::npos; at = in.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(text, warning), 1u) << text;
  EXPECT_EQ(count(read_file(home / ".local/state/app.tavrin.desktop/logs/Tavrin.log"), "not 'soon'"), 1u);
}

// After `tavrin run`, GIO names the entry as the scheme's handler, and `gio open tavrin://…` reaches
// the running instance as a new-URL event.
TEST_F(Newcomer, DebiansOpenersFindTheSchemeHandler) {
  auto run = start();
  ASSERT_GT(run.pid, 0);
  auto mime = test_support::run_shell(env() + "gio mime x-scheme-handler/tavrin 2>&1");
  EXPECT_NE(mime.out.find("app.tavrin.desktop.desktop"), std::string::npos) << mime.out;
  EXPECT_EQ(mime.out.find("No default applications"), std::string::npos) << mime.out;
  EXPECT_NE(read_file(home / ".local/share/applications/app.tavrin.desktop.desktop").find("Icon=app.tavrin.desktop"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home / ".local/share/icons/hicolor/scalable/apps/app.tavrin.desktop.svg"));
  // The browser's request for the page icon needs no token.
  auto icon = test_support::run_shell("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + run.port +
                                      "; printf \"GET /favicon.ico HTTP/1.1\\r\\nHost: 127.0.0.1:" + run.port +
                                      "\\r\\nConnection: close\\r\\n\\r\\n\" >&3; cat <&3'");
  EXPECT_TRUE(icon.out.starts_with("HTTP/1.1 200")) << icon.out.substr(0, 200);
  EXPECT_NE(icon.out.find("image/svg+xml"), std::string::npos);

  FILE* listen = ::popen((env() + shell_quote(TAVRIN_BIN) + " listen 2>&1").c_str(), "r");
  ASSERT_NE(listen, nullptr);
  char line[4096];
  ASSERT_TRUE(std::fgets(line, sizeof line, listen));
  // GIO, and xdg-open in its generic mode (a display but no known desktop, as in a window manager's
  // session: it takes the Exec line's first word as the program), each deliver the link. No browser
  // stands in for a handler that is not found.
  const std::string generic = "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION "
                              "-u GNOME_DESKTOP_SESSION_ID -u WAYLAND_DISPLAY BROWSER=false ";
  for (const std::string opener : {"gio open", "DISPLAY=:2147483647 xdg-open"}) {
    SCOPED_TRACE(opener);
    // xdg-open's generic mode splits the Exec line on spaces: a program whose path the line must quote is
    // out of its reach, whatever the entry says.
    if (opener.find("xdg") != std::string::npos && reserved_in_exec(std::filesystem::canonical(TAVRIN_BIN).string())) {
      std::cout << "xdg-open's generic mode left out: it cannot start a program at " << TAVRIN_BIN << "\n";
      continue;
    }
    // It also splits its list of data folders on white space: an entry below a home that holds any is
    // out of its reach too.
    if (opener.find("xdg") != std::string::npos && home.path().native().find_first_of(" \t\n") != std::string::npos) {
      std::cout << "xdg-open's generic mode left out: it cannot find an entry below " << home.path() << "\n";
      continue;
    }
    const std::string link = "tavrin://open?from=" + std::string(opener.find("xdg") != std::string::npos ? "xdg" : "gio");
    auto opened = test_support::run_shell(env() + generic + opener + " '" + link + "' 2>&1");
    EXPECT_EQ(opened.status, 0) << opened.out;
    if (opened.status != 0) continue;
    bool seen = false;
    while (!seen && std::fgets(line, sizeof line, listen)) seen = std::string(line).find(link) != std::string::npos;
    EXPECT_TRUE(seen) << "the link never reached the running instance";
  }
  stop(run);
  ::pclose(listen);
}

// A run of this program leaves an entry that starts another installed copy as it is, and says so.
TEST_F(Newcomer, AnInstalledEntryOfAnotherCopyIsKept) {
  namespace fs = std::filesystem;
  const fs::path installed = home / "opt/bin/tavrin";
  write_file(installed, "#!/bin/sh\nexit 0\n");
  fs::permissions(installed, fs::perms::owner_all);
  const fs::path entry = home / ".local/share/applications/app.tavrin.desktop.desktop";
  const std::string theirs = "[Desktop Entry]\nType=Application\nName=Tavrin\nExec=" + exec_field(installed.string()) +
                             " run %u\nMimeType=x-scheme-handler/tavrin;\n";
  write_file(entry, theirs);
  auto run = start();
  ASSERT_GT(run.pid, 0);
  stop(run);
  EXPECT_EQ(read_file(entry), theirs);
  std::string logs;
  for (const auto& f : fs::directory_iterator(home / ".local/state/app.tavrin.desktop/logs")) logs += read_file(f.path());
  EXPECT_NE(logs.find("starts another installed program, " + installed.string() + "; left as it is"), std::string::npos);
  // Once that copy is gone, the entry is this program's.
  fs::remove(installed);
  run = start();
  ASSERT_GT(run.pid, 0);
  stop(run);
  // The program as the Exec line's first argument: quoted where its path holds a reserved character.
  const std::string program = fs::canonical(TAVRIN_BIN).string();
  EXPECT_NE(read_file(entry).find("Exec=" + exec_field(program) + " run %u"),
            std::string::npos)
      << read_file(entry);
  // The scheme's default, set by the first run, is Tavrin's own entry: a later start says so.
  logs.clear();
  for (const auto& f : fs::directory_iterator(home / ".local/state/app.tavrin.desktop/logs")) logs += read_file(f.path());
  EXPECT_NE(logs.find("mimeapps.list names Tavrin's own app.tavrin.desktop.desktop as the handler of x-scheme-handler/tavrin already"),
            std::string::npos) << logs;
  EXPECT_EQ(logs.find("names another handler"), std::string::npos) << logs;
}

// Without a runtime folder (cron, ssh without a login manager) and with a home too long for a socket's
// address below it, the instance still has its command socket and its single-instance guard: `tavrin
// invoke` and `tavrin listen` reach it and a second `tavrin run` hands over.
TEST_F(Newcomer, ALongHomeWithoutARuntimeFolderKeepsOneInstance) {
  namespace fs = std::filesystem;
  const fs::path long_home = home / std::string(112, 'h');
  fs::create_directories(long_home);
  const std::string vars = " env -u XDG_RUNTIME_DIR HOME=" + shell_quote(long_home.string());
  auto run = start(vars);
  ASSERT_GT(run.pid, 0);
  auto second = tavrin("run", vars);
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Handed over to the running instance"), std::string::npos) << second.out << second.err;
  FILE* listen = ::popen((env() + vars + " timeout 60 " + shell_quote(TAVRIN_BIN) + " listen 2>&1").c_str(), "r");
  ASSERT_NE(listen, nullptr);
  char line[4096];
  EXPECT_TRUE(std::fgets(line, sizeof line, listen) && std::string(line) == "{\"listening\":true}\n") << line;
  // The folder of the instance's sockets, from the lock it holds: a short one, removed at the end.
  fs::path sockets;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(run.pid) + "/fd")) {
    std::error_code ec;
    const fs::path to = fs::read_symlink(fd.path(), ec);
    if (!ec && to.filename() == "instance.lock") sockets = to.parent_path().parent_path();
  }
  EXPECT_FALSE(sockets.empty());
  EXPECT_LT((sockets / "app.tavrin.desktop/instance.sock").native().size(), 108u) << sockets;
  // Only a running instance ends on force_exit: a process of its own would end alone.
  auto exit = tavrin("invoke force_exit", vars);
  EXPECT_EQ(exit.status, 0) << exit.err;
  EXPECT_EQ(exit.err.find("cannot reach"), std::string::npos) << exit.err;
  // Ended: gone, or a zombie until pclose collects it.
  const auto ended = [&] {
    const std::string stat = read_file("/proc/" + std::to_string(run.pid) + "/stat");
    const auto paren = stat.rfind(") ");
    return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
  };
  if (!test_support::wait_until(ended)) {
    ADD_FAILURE() << "the instance did not end";
    ::kill(run.pid, SIGKILL);
  }
  ::pclose(run.out);
  ::pclose(listen);
  std::error_code ec;
  if (sockets.filename().string().starts_with("run-")) fs::remove_all(sockets, ec);
}

// A handler the user chose for the scheme stays theirs.
TEST_F(Newcomer, TheUsersOwnSchemeHandlerIsKept) {
  const std::string chosen = "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                             "x-scheme-handler/tavrin=other.desktop;\n";
  write_file(home / ".config/mimeapps.list", chosen);
  auto run = start();
  ASSERT_GT(run.pid, 0);
  EXPECT_EQ(read_file(home / ".config/mimeapps.list"), chosen);
  stop(run);
  // Without a choice, the default is added to the existing section and nothing else changes.
  write_file(home / ".config/mimeapps.list", "[Default Applications]\ntext/plain=editor.desktop;\n\n[Other]\na=b\n");
  run = start();
  ASSERT_GT(run.pid, 0);
  EXPECT_EQ(read_file(home / ".config/mimeapps.list"),
            "[Default Applications]\ntext/plain=editor.desktop;\nx-scheme-handler/tavrin=app.tavrin.desktop.desktop;\n\n"
            "[Other]\na=b\n");
  stop(run);
  // A choice in the desktop's own list (which GIO and xdg-open read first) stands as well.
  std::filesystem::remove(home / ".config/mimeapps.list");
  write_file(home / ".config/xfce-mimeapps.list", "[Default Applications]\nx-scheme-handler/tavrin=other.desktop;\n");
  write_file(home / ".local/share/applications/other.desktop",
             "[Desktop Entry]\nType=Application\nName=Other\nExec=true %u\nMimeType=x-scheme-handler/tavrin;\n");
  run = start("XDG_CURRENT_DESKTOP=XFCE");
  ASSERT_GT(run.pid, 0);
  stop(run);
  EXPECT_EQ(read_file(home / ".config/mimeapps.list").find("x-scheme-handler/tavrin"), std::string::npos);
  auto mime = test_support::run_shell(env() + "XDG_CURRENT_DESKTOP=XFCE gio mime x-scheme-handler/tavrin 2>&1");
  const std::string first = mime.out.substr(0, mime.out.find('\n'));  // the default application's line
  EXPECT_TRUE(first.ends_with(": other.desktop")) << mime.out;
}

// Progress on a terminal is one line rewritten in place; piped, it stays JSON lines.
TEST_F(Newcomer, ProgressOnATerminalIsOneUpdatingLine) {
  for (int i = 0; i < 3; ++i) write_file(home / "clips" / ("c" + std::to_string(i) + ".txt"), "not media");
  const std::string args = "invoke media_library_scan_path " +
                           shell_quote("{\"path\":\"" + (home / "clips").string() +
                                       "\",\"extractThumbnail\":false,\"onProgress\":true}");
  // `script` gives the program a terminal.
  auto tty = test_support::run_shell(env() + "script -qec " + shell_quote(shell_quote(TAVRIN_BIN) + " " + args) + " /dev/null");
  EXPECT_EQ(tty.status, 0) << tty.out;
  EXPECT_NE(tty.out.find("\r["), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("\x1b[K"), std::string::npos) << tty.out;
  EXPECT_EQ(tty.out.find("{\"event\""), std::string::npos) << tty.out;
  auto piped = tavrin(args);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.err.find("{\"event\":\"started\""), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
}

// A mimeapps.list kept elsewhere and linked into the configuration folder (dotfiles) is updated where it
// lives, and a list keeps its mode.
TEST_F(Newcomer, ALinkedMimeappsListIsUpdatedWhereItLives) {
  namespace fs = std::filesystem;
  const std::string before = "[Default Applications]\ntext/plain=editor.desktop;\n";
  const std::string after = before + "x-scheme-handler/tavrin=app.tavrin.desktop.desktop;\n";
  const fs::path decoy = home / "dotfiles/mimeapps.list";
  const fs::path list = home / ".config/mimeapps.list";
  struct Case {
    const char* what;
    bool linked;
    fs::perms mode;
  };
  for (const Case& c : {Case{"a link to a private list", true, fs::perms::owner_read | fs::perms::owner_write},
                        Case{"a private list", false, fs::perms::owner_read | fs::perms::owner_write},
                        Case{"a list the group may write", false,
                             fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::group_write | fs::perms::others_read}}) {
    SCOPED_TRACE(c.what);
    fs::remove(list);
    fs::remove(decoy);
    const fs::path file = c.linked ? decoy : list;
    write_file(file, before);
    fs::permissions(file, c.mode);
    if (c.linked) {
      fs::create_directories(list.parent_path());
      fs::create_symlink("../dotfiles/mimeapps.list", list);
    }
    auto run = start();
    ASSERT_GT(run.pid, 0);
    stop(run);
    EXPECT_EQ(read_file(file), after);
    EXPECT_EQ(fs::status(file).permissions(), c.mode);
    if (c.linked) {
      ASSERT_TRUE(fs::is_symlink(list));
      EXPECT_EQ(fs::read_symlink(list), "../dotfiles/mimeapps.list");
    }
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// A scan started through a running instance answers at once and says so, with how to follow it;
// `tavrin listen` shows the scan's progress to its end. A command that is done when it answers says
// nothing of the kind, whatever its arguments.
TEST_F(Newcomer, AScanThroughTheInstanceIsFollowedWithListen) {
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) write_file(home / "clips" / ("c" + std::to_string(i) + ".mp4"), "clip " + std::to_string(i));
  auto run = start();
  ASSERT_GT(run.pid, 0);
  // Bounded: a scan whose progress never comes fails the test instead of holding it.
  FILE* listen = ::popen((env() + "timeout 120 " + shell_quote(TAVRIN_BIN) + " listen 2>&1").c_str(), "r");
  ASSERT_NE(listen, nullptr);
  char line[65536];
  ASSERT_TRUE(std::fgets(line, sizeof line, listen));
  EXPECT_STREQ(line, "{\"listening\":true}\n");

  auto scan = tavrin("invoke media_library_scan_path " +
                     shell_quote("{\"path\":\"" + (home / "clips").string() +
                                 "\",\"extractThumbnail\":false,\"onProgress\":true}"));
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(scan.out, "null\n");
  EXPECT_NE(scan.err.find("tavrin: media_library_scan_path answered and goes on in the background in the running "
                          "instance; follow its progress with `tavrin listen`, or ask `tavrin invoke "
                          "media_library_get_scan_status`"),
            std::string::npos)
      << scan.err;

  // The scan's own progress messages, in order, up to its last one.
  const std::string mark = "{\"command\":\"media_library_scan_path\",\"channel\":{\"event\":\"";
  std::vector<std::string> events;
  std::string last;
  while (std::fgets(line, sizeof line, listen)) {
    std::string l(line);
    if (!l.starts_with(mark)) continue;
    std::string event = l.substr(mark.size(), l.find('"', mark.size()) - mark.size());
    events.push_back(event);
    last = l;
    if (event == "completed" || event == "failed" || event == "cancelled") break;
  }
  ASSERT_FALSE(events.empty()) << "no progress of the scan reached `tavrin listen`";
  EXPECT_EQ(events.front(), "started");
  EXPECT_EQ(std::count(events.begin(), events.end(), "parsing"), kFiles);
  EXPECT_EQ(events.back(), "completed") << last;
  EXPECT_NE(last.find("\"indexed\":" + std::to_string(kFiles)), std::string::npos) << last;

  auto gpu = tavrin("invoke get_gpu_info " + shell_quote("{\"onProgress\":true}"));
  EXPECT_EQ(gpu.status, 0) << gpu.err;
  EXPECT_EQ(gpu.err, "");
  // An unknown name through the instance gets the nearest names too.
  auto unknown = tavrin("invoke get_gpu_inf");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("did you mean get_gpu_info?"), std::string::npos) << unknown.err;
  stop(run);
  ::pclose(listen);
}

// A `tavrin listen` that stops reading (its output piped into a program that reads nothing) holds up the
// scan that reports to it once, for the write time-out, and is then let go: the scan completes and the
// other listener sees it end.
TEST_F(Newcomer, AListenerThatStopsReadingDoesNotHoldUpAScan) {
  constexpr int kFiles = 6000;  // enough progress to fill the pipe and both socket buffers
  for (int i = 0; i < kFiles; ++i) write_file(home / "clips" / ("c" + std::to_string(i) + ".mp4"), "clip");
  auto run = start();
  ASSERT_GT(run.pid, 0);
  const auto pid_file = home / "stalled.pid";
  ASSERT_EQ(std::system(("setsid sh -c " +
                         shell_quote(env() + shell_quote(TAVRIN_BIN) + " listen | sleep 600") + " >/dev/null 2>&1 & echo $! > " +
                         shell_quote(pid_file.string()))
                            .c_str()),
            0);
  FILE* listen = ::popen((env() + "timeout 120 " + shell_quote(TAVRIN_BIN) + " listen 2>&1").c_str(), "r");
  ASSERT_NE(listen, nullptr);
  char line[65536];
  ASSERT_TRUE(std::fgets(line, sizeof line, listen));
  ::sleep(1);  // the stalled listener has registered by now

  auto scan = tavrin("invoke media_library_scan_path " +
                     shell_quote("{\"path\":\"" + (home / "clips").string() +
                                 "\",\"extractThumbnail\":false,\"onProgress\":true}"));
  EXPECT_EQ(scan.status, 0) << scan.err;
  std::string last;
  const std::string mark = "{\"command\":\"media_library_scan_path\",\"channel\":{\"event\":\"";
  while (std::fgets(line, sizeof line, listen)) {
    std::string l(line);
    if (!l.starts_with(mark)) continue;
    last = l;
    if (l.find("\"completed\"") != std::string::npos || l.find("\"failed\"") != std::string::npos) break;
  }
  EXPECT_NE(last.find("{\"event\":\"completed\""), std::string::npos) << "the scan did not end: " << last;
  pid_t stalled = 0;
  if (FILE* f = std::fopen(pid_file.c_str(), "r")) {
    if (std::fscanf(f, "%d", &stalled) != 1) stalled = 0;
    std::fclose(f);
  }
  if (stalled > 0) ::kill(-stalled, SIGKILL);
  stop(run);
  ::pclose(listen);
}

// A FIFO where mimeapps.list belongs neither holds start-up nor is replaced.
TEST_F(Newcomer, AFifoForMimeappsListHoldsNothing) {
  std::filesystem::create_directories(home / ".config");
  ASSERT_EQ(::mkfifo((home / ".config/mimeapps.list").c_str(), 0600), 0);
  auto run = start();
  ASSERT_GT(run.pid, 0) << "start-up waited on the FIFO";
  EXPECT_TRUE(std::filesystem::is_fifo(home / ".config/mimeapps.list"));
  stop(run);
}

// The generated bindings, with their transport, pass `tsc --strict`.
TEST_F(Newcomer, BindingsCompileStrictly) {
  auto file = home / "bindings.ts";
  auto r = tavrin("bindings " + shell_quote(file.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  auto tsc = test_support::run_shell("tsc --strict --noEmit --target es2020 --lib es2020,dom " +
                                     shell_quote(file.string()) + " 2>&1");
  EXPECT_EQ(tsc.status, 0) << tsc.out.substr(0, 4000);
}

}  // namespace

}  // namespace newcomer_test
