// The browser form's address holds the token that lets its holder act as the user: started without a
// terminal, the real `tavrin run --browser` (and a second launch handed to it) gets it to the browser in a
// file of the user's alone, never in a program's arguments, which every local user reads in /proc.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include "test_support/beast.hpp"
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include "test_support/page_socket.hpp"
#include "test_support/support.hpp"

namespace browser_address_process_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::shell_quote;

class BrowserAddress : public ::testing::Test {
 protected:
  fs::path home;  // the owner's home, runtime and temporary folders, open for other users to look into
  fs::path own;   // the test's own (mode 0700): what the stand-in browser noted, the token for the reader
  FILE* run_out = nullptr;
  pid_t pid = -1;

  void SetUp() override {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "looking at the instance as another user needs root and setpriv";
    home = test_support::new_shared_dir("tavrin-address");
    own = test_support::new_temp_dir("tavrin-address-own");
    env_line = test_support::isolated_env(home);
    fs::create_directories(home / "tmp");
    fs::create_directories(own / "bin");
    fs::create_directories(own / "opened");
    // A careless user's folders: every one other users may enter and read.
    for (const fs::path& d : {home, home / "tmp", test_support::sockets_of(home), test_support::sockets_of(home) / "run"})
      fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    // The stand-in browser notes its arguments and stays, as a browser does, with them in its command line.
    test_support::write_file(own / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shell_quote((own / "opened").string()) +
                                                      "/$$.part && mv " + shell_quote((own / "opened").string()) + "/$$.part " +
                                                      shell_quote((own / "opened").string()) + "/$$\nsleep 600\n");
    fs::permissions(own / "bin/xdg-open", fs::perms::owner_all);
  }
  void TearDown() override {
    test_support::kill_instance(pid, run_out);
    std::error_code ec;
    if (!own.empty()) close_browsers();
    if (!home.empty()) fs::remove_all(home, ec);
    if (!own.empty()) fs::remove_all(own, ec);
  }
  // Each stand-in is a session of its own (the browser outlives the instance): it goes with its sleep,
  // and with the note of its arguments.
  void close_browsers() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(own / "opened", ec)) {
      if (const pid_t browser = std::atoi(e.path().filename().c_str()); browser > 0) ::kill(-browser, SIGKILL);
      fs::remove(e.path(), ec);
    }
  }

  std::string env_line;
  std::string display = ":99";
  // The environment of the desktop entry's launch: no terminal, a desktop session, the stand-in first on PATH.
  std::string env() const {
    return "env -u WAYLAND_DISPLAY " + env_line + "TMPDIR=" + shell_quote((home / "tmp").string()) + " DISPLAY=" + display + " PATH=" +
           shell_quote((own / "bin").string() + ":/usr/bin:/bin") + " ";
  }
  fs::path instance_dir() const { return test_support::sockets_of(home) / "run/app.tavrin.desktop"; }

  // The arguments each stand-in browser was started with, once `count` of them have been.
  std::vector<std::string> opened(std::size_t count) {
    std::vector<std::string> args;
    EXPECT_TRUE(test_support::wait_until([&] {
      args.clear();
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(own / "opened", ec))
        if (e.path().extension() != ".part") {
          std::string a = test_support::read_file(e.path());
          if (a.ends_with('\n')) a.pop_back();
          args.push_back(a);
        }
      return args.size() >= count;
    }, 20ms)) << "the browser was not started";
    return args;
  }

  // What user 65534 finds the token in: every process's command line and environment it may read, and
  // every file below the owner's folders. The token reaches the reader on its standard input alone.
  std::string found_by_another_user(const std::string& token) {
    test_support::write_file(own / "token", token + "\n");
    // grep fails on what it may not read (other users' environments) and says nothing of it.
    const std::string script = "cd / && { grep -rlasF -D skip -f - /proc/[0-9]*/cmdline /proc/[0-9]*/environ \"$0\"; echo read; }";
    auto r = test_support::run_shell("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " + shell_quote(script) + " " +
                                     shell_quote(home.string()) + " < " + shell_quote((own / "token").string()));
    EXPECT_TRUE(r.status == 0 && r.out.ends_with("read\n")) << "the other user's reader did not run: " << r.out;
    if (r.out.ends_with("read\n")) r.out.resize(r.out.size() - 5);
    std::string found = r.out;
    // The command lines that hold it, to tell whose they are.
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("/proc/") && line.ends_with("/cmdline")) {
        std::string cmd = test_support::read_file(line);
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        found += "  " + cmd + "\n";
      }
    return found;
  }
};

}  // namespace

// As another local user sees it while the browser form opens its browser, from its own start (asked
// for, or where the display cannot be opened) and then from a second launch: the token is in no program's
// arguments and no file that user can read. The browser, the owner's, reads the page it was handed and
// is led on to the address, which works; the page goes with the instance.
TEST_F(BrowserAddress, TheBrowserGetsTheAddressThroughAFileOfTheOwnersAlone) {
  // A page an earlier instance left behind, as a link to a file of the user's: replaced, never written through.
  fs::create_directories(instance_dir());
  fs::permissions(instance_dir(), fs::perms::owner_all);
  test_support::write_file(home / "decoy", "keep me");
  fs::create_symlink(home / "decoy", instance_dir() / "open.html");
  const fs::path page = instance_dir() / "open.html";

  struct Case {
    const char* name;
    const char* run;      // the arguments of the first launch
    const char* display;  // no X server answers either
  } cases[] = {{"the browser form asked for", "run --browser", ":99"}, {"no display to be opened", "run", ":32001"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    display = c.display;
    auto started = test_support::start_instance(env() + "setsid sh -c " +
                                                shell_quote("echo $$; exec </dev/null; exec " + shell_quote(TAVRIN_BIN) + " " + c.run) + " 2>&1");
    run_out = started.out;
    pid = started.pid;
    ASSERT_TRUE(started.failure.empty()) << started.failure;

    auto first = opened(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first[0].starts_with("file://")) << "xdg-open was handed " << first[0];
    EXPECT_EQ(test_support::file_uri_path(first[0]), page);
    struct stat st {};
    ASSERT_EQ(::lstat(page.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(instance_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(test_support::read_file(home / "decoy"), "keep me");

    // The browser reads the page as the owner and follows it to the address: the page's WebSocket answers.
    const std::string text = test_support::read_file(test_support::file_uri_path(first[0]));
    const std::string to = test_support::page_leads_to(text);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(to, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/s/([0-9a-f]+)/)"))) << text;
    EXPECT_EQ(to, started.address);
    {
      boost::asio::io_context ioc;
      boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
      test_support::open_page_socket(ws, static_cast<std::uint16_t>(std::stoi(m[1].str())), m[2].str());
      ws.write(boost::asio::buffer(std::string(R"({"type":"invoke","id":1,"cmd":"get_gpu_info","args":{}})")));
      std::string answer;
      do {
        boost::beast::flat_buffer b;
        ws.read(b);
        answer = boost::beast::buffers_to_string(b.data());
      } while (answer.starts_with(R"({"type":"event")"));
      EXPECT_EQ(answer, R"({"type":"response","id":1,"ok":true,"data":null})");
    }

    // A second launch from the desktop entry, handed to this instance, opens the same page.
    auto again = test_support::run_shell(env() + "setsid -w sh -c " + shell_quote("exec " + shell_quote(TAVRIN_BIN) + " run") + " </dev/null 2>&1");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("Handed over"), std::string::npos) << again.out;
    auto both = opened(2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], both[1]);

    EXPECT_EQ(found_by_another_user(started.token), "");

    // The page goes with the instance.
    EXPECT_EQ(test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke force_exit").status, 0);
    int status = ::pclose(run_out);
    run_out = nullptr;
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(page)));
    close_browsers();
  }
}

}  // namespace browser_address_process_test
