// The settings the pages save, on the real `tavrin run`: a save that fails takes back only its own
// change, and another page's change made while it was written is what the store answers and the file
// holds; a store.bin the instance cannot read again is said so with why, its settings kept; each damaged
// store.bin is kept aside under a name of its own; a sync that fails leaves the answer, the store and
// the file in agreement and no descriptor open; pages that set at once are each answered once their
// change is on the disk; a message the instance cannot read is answered with why, not left waiting.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include "test_support/beast.hpp"
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support/page_answer.hpp"
#include "test_support/page_socket.hpp"
#include "test_support/support.hpp"

namespace settings_process_test {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

using test_support::shell_quote;

using Answer = test_support::PageAnswer;

// One page's WebSocket: calls sent, and their answers read (events and other answers passed over).
struct Page {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  int next = 1;

  int send(const std::string& cmd, const Json& args) {
    const int id = next++;
    ws.write(asio::buffer(Json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    return id;
  }
  // The answer to the call `id`; a call left unanswered for the test's time limit ends the connection,
  // and the test fails there rather than waiting for ever.
  Answer answer(int id) {
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    std::thread bound([&] {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, test_support::time_limit(), [&] { return answered; }))
        ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR);
    });
    Answer a;
    try {
      for (;;) {
        beast::flat_buffer b;
        ws.read(b);
        auto m = Json::parse(beast::buffers_to_string(b.data()), nullptr, false);
        if (!m.is_object() || m.value("type", "") != "response" || m["id"] != id) continue;
        a = test_support::page_answer(m);
        break;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no answer to call " << id << ": " << e.what();
      a.error = "no answer";
    }
    {
      std::lock_guard lock(m);
      answered = true;
    }
    cv.notify_all();
    bound.join();
    return a;
  }
  Answer call(const std::string& cmd, const Json& args) { return answer(send(cmd, args)); }
  Answer set(const std::string& key, const Json& value) {
    return call("plugin:store|set", {{"rid", 1}, {"key", key}, {"value", value}});
  }
  Json get(const std::string& key) { return call("plugin:store|get", {{"rid", 1}, {"key", key}}).data; }
};

// strace attached to every thread of a running process, failing its `fsync` calls as `options` say;
// detached again when this goes.
class FailingSyncs {
public:
  FailingSyncs(pid_t target, const std::string& options) : target_(target) {
    FILE* p = ::popen(("strace -f -qq -o /dev/null -p " + std::to_string(target) + " -e trace=fsync " + options +
                       " >/dev/null 2>&1 & echo $!")
                          .c_str(),
                      "r");
    char line[32] = {};
    if (p && std::fgets(line, sizeof line, p)) pid_ = static_cast<pid_t>(std::atoi(line));
    if (p) ::pclose(p);
    attached_ = pid_ > 0 && test_support::wait_until([&] { return every_thread_traced(); });
  }
  ~FailingSyncs() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    test_support::wait_until([&] { return ::kill(pid_, 0) != 0 || zombie(); });
  }
  FailingSyncs(const FailingSyncs&) = delete;
  FailingSyncs& operator=(const FailingSyncs&) = delete;
  bool attached() const { return attached_; }

  // Whether strace itself can run here (ptrace may be refused to the tests).
  static bool available() { return test_support::run_shell("strace -qq -o /dev/null true 2>/dev/null").status == 0; }

private:
  bool every_thread_traced() const {
    std::error_code ec;
    int threads = 0;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(target_) + "/task", ec)) {
      ++threads;
      const std::string status = test_support::read_file(t.path() / "status");
      const auto at = status.find("TracerPid:\t");
      if (at == std::string::npos || status.compare(at + 11, 2, "0\n") == 0) return false;
    }
    return threads > 0;
  }
  bool zombie() const {
    return test_support::read_file("/proc/" + std::to_string(pid_) + "/stat").find(") Z ") != std::string::npos;
  }
  pid_t target_;
  pid_t pid_ = -1;
  bool attached_ = false;
};

class Settings : public ::testing::Test {
protected:
  fs::path home;
  FILE* run_out = nullptr;
  pid_t pid = -1;
  uint16_t port = 0;
  std::string token;
  // No notification server and no update feed: what the machine's own session would answer stays out.
  std::string vars =
      " DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus https_proxy=http://127.0.0.1:1 HTTPS_PROXY=http://127.0.0.1:1";

  void SetUp() override { home = test_support::new_socket_dir("tavrin-settings"); }
  void TearDown() override {
    test_support::kill_instance(pid, run_out);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  std::string env() const { return "env -u DISPLAY -u WAYLAND_DISPLAY " + test_support::isolated_env(home) + vars; }
  fs::path data() const { return home / ".local/share/app.tavrin.desktop"; }
  fs::path store_file() const { return data() / "store.bin"; }
  Json on_disk() const { return Json::parse(test_support::read_file(store_file()), nullptr, false); }
  std::string logged() const {
    std::string all;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(home / ".local/state/app.tavrin.desktop/logs", ec))
      all += test_support::read_file(f.path());
    return all;
  }
  // The names in the data folder that begin with `prefix`.
  std::vector<fs::path> in_data(std::string_view prefix) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data(), ec))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  }

  // `tavrin run`: `as` comes before its environment (a user to run as), `wrapper` before the program
  // (a limit); `program` is the binary run (a copy that another user can reach, for `as`).
  void start(const std::string& as = "", const std::string& wrapper = "", const std::string& program = TAVRIN_BIN) {
    auto started = test_support::start_instance(as + env() + " sh -c " + shell_quote("echo $$; exec " + wrapper + shell_quote(program) + " run") +
                                                " 2>&1");
    run_out = started.out;
    pid = started.pid;
    port = started.port;
    token = started.token;
    ASSERT_TRUE(started.failure.empty()) << started.failure;
  }
  void stop() {
    auto r = tavrin("invoke force_exit");
    EXPECT_EQ(r.status, 0) << r.out;
    int st = ::pclose(run_out);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    run_out = nullptr;
    pid = -1;
  }
  std::unique_ptr<Page> open_page() {
    auto p = std::make_unique<Page>();
    test_support::open_page_socket(p->ws, port, token);
    return p;
  }
  test_support::ProcessResult tavrin(const std::string& args) {
    return test_support::run_shell(env() + " " + shell_quote(TAVRIN_BIN) + " " + args + " 2>&1");
  }
  std::size_t open_descriptors() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }
};

}  // namespace

// Two pages set one key while the first page's write fails (its value takes the file past the
// instance's file-size limit, which the earlier settings are under): the first page is told why,
// the second page's value, set while that write went on, is what every page reads, what the file
// holds and what the next run starts with.
TEST_F(Settings, ASaveThatFailsTakesBackOnlyItsOwnChange) {
  const std::string large(20 << 20, 'x');
  test_support::write_file(store_file(), Json{{"large", large}, {"k", "old"}}.dump());
  const std::string limit = "prlimit --fsize=" + std::to_string(24 << 20) + " ";
  start("", limit);
  auto first = open_page(), second = open_page(), reader = open_page();
  const int id = first->send("plugin:store|set", {{"rid", 1}, {"key", "k"}, {"value", std::string(6 << 20, 'y')}});
  // The second page sets the key once the first page's write is under way (its temporary file is there).
  ASSERT_TRUE(test_support::wait_until([&] { return !in_data("store.bin.tmp-").empty(); }, std::chrono::milliseconds(0)));
  const Answer saved = second->set("k", "new");
  const Answer failed = first->answer(id);
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("File too large"), std::string::npos) << failed.error;
  EXPECT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(reader->get("k"), Json::array({"new", true}));
  Json disk = on_disk();
  ASSERT_TRUE(disk.is_object());
  EXPECT_EQ(disk["k"], Json("new"));
  EXPECT_TRUE(disk["large"] == large) << "the large setting was not kept";

  first.reset();
  second.reset();
  reader.reset();
  stop();
  start("", limit);
  EXPECT_EQ(open_page()->get("k"), Json::array({"new", true}));
}

// A store.bin made another owner's and private while the instance runs (as a `sudo -E` run leaves it):
// the page's reload says why it cannot be read, with the system's reason, and the settings in use stay.
// Once it is the user's again, the reload reads it and saves go to it. (One that cannot be read at start
// ends the start: startup_work_test.)
TEST_F(Settings, AReloadOfAStoreThatCannotBeReadSaysWhyAndKeepsTheSettings) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "acting as another user needs root and setpriv";
  const fs::path program = test_support::binary_for_uid(TAVRIN_BIN);
  if (program.empty()) GTEST_SKIP() << "no copy of the program that another user can run";
  std::error_code ec;
  fs::remove_all(home, ec);
  home = test_support::new_shared_dir("tavrin-owner");
  (void)env();  // makes the folders the environment names
  const std::string kept = Json{{"theme", "dark"}, {"storage:user-data-dir", (home / "Footage").string()}}.dump();
  test_support::write_file(store_file(), kept);
  ASSERT_EQ(test_support::run_shell("chown -R 65534:65534 " + test_support::shell_quote(home) + " " +
                                    test_support::shell_quote(test_support::sockets_of(home)))
                .status,
            0);
  start("setpriv --reuid=65534 --regid=65534 --clear-groups ", "", program.string());
  auto page = open_page();
  EXPECT_EQ(page->get("theme"), Json::array({"dark", true}));

  ASSERT_EQ(::chown(store_file().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(store_file().c_str(), 0600), 0);
  const Answer refused = page->call("plugin:store|reload", {{"rid", 1}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("cannot read " + store_file().string() + " again: Permission denied"), std::string::npos)
      << refused.error;
  EXPECT_EQ(refused.error.find("JSON"), std::string::npos) << refused.error;
  EXPECT_EQ(page->get("theme"), Json::array({"dark", true}));
  EXPECT_EQ(test_support::read_file(store_file()), kept);

  ASSERT_EQ(::chown(store_file().c_str(), 65534, 65534), 0);
  test_support::write_file(store_file(), Json{{"theme", "system"}}.dump());
  const Answer reloaded = page->call("plugin:store|reload", {{"rid", 1}});
  ASSERT_TRUE(reloaded.ok) << reloaded.error;
  EXPECT_EQ(page->get("theme"), Json::array({"system", true}));
  ASSERT_TRUE(page->set("theme", "light").ok);
  EXPECT_EQ(on_disk(), Json({{"theme", "light"}}));
}

// A store.bin replaced while the instance runs by one it may not use (another user's private file, a
// link to a decoy file): the next save is refused and the file (or the link and what it leads to) is
// kept as it is, saves staying refused until a reload has read the user's own file again.
TEST_F(Settings, AStoreReplacedWhileRunningIsNotSavedOverUntilItIsReadAgain) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "acting as another user needs root and setpriv";
  const fs::path program = test_support::binary_for_uid(TAVRIN_BIN);
  if (program.empty()) GTEST_SKIP() << "no copy of the program that another user can run";
  std::error_code ec;
  fs::remove_all(home, ec);
  home = test_support::new_shared_dir("tavrin-replaced");
  (void)env();  // makes the folders the environment names
  test_support::write_file(store_file(), Json{{"theme", "dark"}}.dump());
  ASSERT_EQ(test_support::run_shell("chown -R 65534:65534 " + test_support::shell_quote(home) + " " +
                                    test_support::shell_quote(test_support::sockets_of(home)))
                .status,
            0);
  start("setpriv --reuid=65534 --regid=65534 --clear-groups ", "", program.string());
  auto page = open_page();
  ASSERT_TRUE(page->set("theme", "light").ok);
  const fs::path decoy = home / "decoy.json";
  struct Case {
    const char* what;
    bool link;
  };
  for (const Case c : {Case{"made root's and private", false}, Case{"a link to a decoy in its place", true}}) {
    SCOPED_TRACE(c.what);
    const std::string kept = Json{{"theme", "kept"}}.dump();
    if (c.link) {
      test_support::write_file(decoy, kept);
      ASSERT_EQ(::chown(decoy.c_str(), 65534, 65534), 0);
      fs::remove(store_file());
      fs::create_symlink(decoy, store_file());
    } else {
      test_support::write_file(store_file(), kept);
      ASSERT_EQ(::chown(store_file().c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(store_file().c_str(), 0600), 0);
    }
    const Answer refused = page->set("theme", "other");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("can no longer be read as this user's own"), std::string::npos) << refused.error;
    EXPECT_FALSE(page->set("closeToTray", true).ok) << "a later save went through";
    EXPECT_FALSE(page->call("plugin:store|reload", {{"rid", 1}}).ok);
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(store_file()));
      EXPECT_EQ(test_support::read_file(decoy), kept);
    } else {
      struct stat st {};
      ASSERT_EQ(::lstat(store_file().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(test_support::read_file(store_file()), kept);
    }
    EXPECT_NE(logged().find("can no longer be read as this user's own"), std::string::npos);
    // The user's own file again: read by the reload, saved to after it.
    fs::remove(store_file());
    test_support::write_file(store_file(), Json{{"theme", "system"}}.dump());
    ASSERT_EQ(::chown(store_file().c_str(), 65534, 65534), 0);
    const Answer reloaded = page->call("plugin:store|reload", {{"rid", 1}});
    ASSERT_TRUE(reloaded.ok) << reloaded.error;
    EXPECT_EQ(page->get("theme"), Json::array({"system", true}));
    ASSERT_TRUE(page->set("theme", "light").ok);
    EXPECT_EQ(on_disk(), Json({{"theme", "light"}}));
  }
  EXPECT_EQ(test_support::read_file(decoy), (Json{{"theme", "kept"}}.dump()));
}

// Two damaged store.bin files, one after the other: each is kept aside under a name of its own.
TEST_F(Settings, EachDamagedStoreIsKeptAsideUnderANameOfItsOwn) {
  const std::multiset<std::string> damaged = {"{not json", "[1,2]"};
  for (const auto& text : damaged) {
    test_support::write_file(store_file(), text);
    auto r = tavrin("invoke get_ffmpeg_custom_path");
    EXPECT_EQ(r.status, 0) << r.out;
  }
  std::multiset<std::string> aside;
  for (const auto& p : in_data("store.bin.corrupt-")) aside.insert(test_support::read_file(p));
  EXPECT_EQ(aside, damaged);
  EXPECT_NE(logged().find("moved aside to"), std::string::npos);
}

// A sync that fails: where the file's own sync fails, the save is refused, the store keeps the value
// the file holds and the write leaves no descriptor and no temporary file behind; where only the
// folder's sync after the rename fails, the file holds the new value, and so do the answer and the
// store.
TEST_F(Settings, AFailedSyncLeavesTheAnswerTheStoreAndTheFileInAgreement) {
  if (!FailingSyncs::available()) GTEST_SKIP() << "strace cannot run here";
  start();
  auto page = open_page();
  ASSERT_TRUE(page->set("k", "old").ok);
  {
    const FailingSyncs every_sync(pid, "-e inject=fsync:error=EIO");
    ASSERT_TRUE(every_sync.attached());
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 30; ++i) {
      const Answer refused = page->set("k", "v" + std::to_string(i));
      ASSERT_FALSE(refused.ok);
      EXPECT_NE(refused.error.find("Input/output error"), std::string::npos) << refused.error;
    }
    EXPECT_LT(open_descriptors(), before + 10) << "descriptors left open by the failed writes";
    EXPECT_EQ(page->get("k"), Json::array({"old", true}));
    EXPECT_EQ(on_disk()["k"], Json("old"));
    EXPECT_TRUE(in_data("store.bin.tmp-").empty());
  }
  {
    const FailingSyncs folder_sync(pid, "-P " + test_support::shell_quote(data()) + " -e inject=fsync:error=EIO");
    ASSERT_TRUE(folder_sync.attached());
    const Answer saved = page->set("k", "new");
    EXPECT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(page->get("k"), Json::array({"new", true}));
    EXPECT_EQ(on_disk()["k"], Json("new"));
  }
  EXPECT_NE(logged().find("was saved, but its folder could not be synced: Input/output error"), std::string::npos);
  stop();
}

// Fifty pages set at once: each answer comes once that page's change is in the file, and all of them
// are there after the instance is killed and started again.
TEST_F(Settings, PagesSettingAtOnceAreEachAnsweredOnceTheirChangeIsOnTheDisk) {
  constexpr int kPages = 50;
  start();
  std::vector<std::unique_ptr<Page>> pages;
  for (int i = 0; i < kPages; ++i) pages.push_back(open_page());
  std::atomic<int> refused{0}, missing{0};
  std::barrier together(kPages);
  std::vector<std::thread> setters;
  for (int i = 0; i < kPages; ++i)
    setters.emplace_back([&, i] {
      together.arrive_and_wait();
      const std::string key = "page-" + std::to_string(i);
      if (!pages[static_cast<std::size_t>(i)]->set(key, i).ok) ++refused;
      else if (on_disk().value(key, -1) != i) ++missing;
    });
  for (auto& t : setters) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(missing, 0);
  pages.clear();
  test_support::kill_instance(pid, run_out);
  start();
  auto page = open_page();
  for (int i = 0; i < kPages; ++i) EXPECT_EQ(page->get("page-" + std::to_string(i)), Json::array({i, true})) << i;
}

// Messages the instance cannot read, one nested 513 levels deep and one with a lone surrogate in a
// notification's title, are answered under their ids with why (one level less is served), and the
// page goes on; `tavrin invoke` through the running instance says the same of such arguments.
TEST_F(Settings, AMessageThatCannotBeReadIsAnsweredWithWhy) {
  start();
  auto page = open_page();
  const auto nested = [](int id, int arrays) {
    return R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"cmd":"plugin:store|set","args":{"rid":1,"key":"deep","value":)" +
           std::string(static_cast<std::size_t>(arrays), '[') + std::string(static_cast<std::size_t>(arrays), ']') + "}}";
  };
  page->ws.write(asio::buffer(nested(100, 511)));
  page->ws.write(asio::buffer(std::string(R"({"type":"invoke","id":101,"cmd":"plugin:notification|notify","args":{"options":{"title":"\ud800"}}})")));
  page->ws.write(asio::buffer(nested(102, 510)));
  const Answer deep = page->answer(100);
  EXPECT_FALSE(deep.ok);
  EXPECT_NE(deep.error.find("recursion limit exceeded"), std::string::npos) << deep.error;
  const Answer lone = page->answer(101);
  EXPECT_FALSE(lone.ok);
  EXPECT_NE(lone.error.find("lone leading surrogate"), std::string::npos) << lone.error;
  const Answer served = page->answer(102);
  EXPECT_TRUE(served.ok) << served.error;
  EXPECT_TRUE(page->set("after", true).ok);

  auto r = tavrin("invoke " + shell_quote("plugin:notification|notify") + " " + shell_quote(R"({"options":{"title":"\ud800"}})"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("lone leading surrogate"), std::string::npos) << r.out;
  page.reset();
  stop();
}

}  // namespace settings_process_test
