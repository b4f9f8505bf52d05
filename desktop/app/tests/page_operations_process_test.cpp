// The page operations ("plugin:<plugin>|<operation>") as the page calls them over its
// WebSocket, on the real `tavrin` program: the settings the interface saves are the back end's, on the
// disk when the answer comes and there after a restart; every operation the access table grants
// answers or says why it cannot be done here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include "test_support/beast.hpp"
#include <fake_bridge/fake_bridge.hpp>
#include <fake_cloud/fake_cloud.hpp>
#include <filesystem>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/utf8.hpp"
#include "support/recording_http_server.hpp"
#include "tavrin/config/access.hpp"
#include "test_support/page_answer.hpp"
#include "test_support/page_socket.hpp"
#include "test_support/support.hpp"

namespace page_operations_process_test {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

using test_support::shell_quote;

using Answer = test_support::PageAnswer;

class PageOperations : public ::testing::Test {
 protected:
  fs::path home;
  FILE* run_out = nullptr;
  pid_t pid = -1;
  uint16_t port = 0;
  std::string token;
  // No notification server and no update feed: what the machine's own session would answer stays out.
  std::string vars = " DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus https_proxy=http://127.0.0.1:1 HTTPS_PROXY=http://127.0.0.1:1";

  struct Ws {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    int next = 1;
    std::vector<Json> events;  // {event, payload} pushed to this page, in their order
  };
  std::unique_ptr<Ws> page;

  void SetUp() override {
    home = test_support::new_socket_dir("tavrin-ops");
  }
  void TearDown() override {
    page.reset();
    test_support::kill_instance(pid, run_out);
    fs::remove_all(home);
  }

  std::string env() const { return "env -u DISPLAY -u WAYLAND_DISPLAY " + test_support::isolated_env(home) + vars; }
  fs::path store_file() const { return home / ".local/share/app.tavrin.desktop/store.bin"; }
  fs::path log_dir() const { return home / ".local/state/app.tavrin.desktop/logs"; }

  // `tavrin run`, or `program` run with the environment: it prints its pid first and execs the program.
  void start(const std::string& program = "") {
    auto started = test_support::start_instance(
        env() + " " + (program.empty() ? "sh -c " + shell_quote("echo $$; exec " + test_support::shell_quote(TAVRIN_BIN) + " run") + " 2>&1" : program));
    run_out = started.out;
    pid = started.pid;
    port = started.port;
    token = started.token;
    ASSERT_TRUE(started.failure.empty()) << started.failure;
    page = open_page();
  }
  void stop() {
    page.reset();
    auto r = invoke("force_exit");
    EXPECT_EQ(r.status, 0) << r.out;
    int st = ::pclose(run_out);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    pid = -1;
  }

  std::unique_ptr<Ws> open_page(const std::string& label = "") {
    auto w = std::make_unique<Ws>();
    test_support::open_page_socket(w->ws, port, token, label);
    return w;
  }

  // One call of the page, answered (events pushed meanwhile are kept in the page's `events`).
  static Answer call(Ws& w, const std::string& name, const Json& args = Json::object()) {
    const int id = w.next++;
    w.ws.write(asio::buffer(Json{{"type", "invoke"}, {"id", id}, {"cmd", name}, {"args", args}}.dump()));
    for (;;) {
      beast::flat_buffer b;
      w.ws.read(b);
      auto m = Json::parse(beast::buffers_to_string(b.data()));
      if (m.value("type", "") == "event") w.events.push_back({{"event", m["event"]}, {"payload", m["payload"]}});
      if (m.value("type", "") != "response" || m.value("id", 0) != id) continue;
      return test_support::page_answer(m);
    }
  }
  Answer call(const std::string& name, const Json& args = Json::object()) { return call(*page, name, args); }

  test_support::ProcessResult invoke(const std::string& args) {
    return test_support::run_shell(env() + " " + test_support::shell_quote(TAVRIN_BIN) + " invoke " + args + " 2>&1");
  }
  Json on_disk() const { return Json::parse(test_support::read_file(store_file())); }
  std::string logged() const {
    std::string all;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(log_dir(), ec)) all += test_support::read_file(f.path());
    return all;
  }
};

}  // namespace

// What the page sets is on the disk when its answer comes, what the next read of the same or another
// page sees, and what the next run starts with; the other operations of the store work on the same
// settings, and names that are not the store are refused.
TEST_F(PageOperations, TheStoreIsTheBackEndsSettingsOnTheDiskAndAfterARestart) {
  start();
  auto rid = call("plugin:store|load", {{"path", "store.bin"}, {"options", {{"autoSave", 100}}}});
  ASSERT_TRUE(rid.ok) << rid.error;
  ASSERT_TRUE(rid.data.is_number_integer());
  const Json r = rid.data;
  EXPECT_EQ(call("plugin:store|get_store", {{"path", "store.bin"}}).data, r);

  for (auto [key, value] : std::vector<std::pair<std::string, Json>>{{"theme", "dark"},
                                                                     {"closeToTray", true},
                                                                     {"renderNotifyWebhook", true},
                                                                     {"media-library.offline-sync", {{"on", true}}}}) {
    auto set = call("plugin:store|set", {{"rid", r}, {"key", key}, {"value", value}});
    ASSERT_TRUE(set.ok) << key << ": " << set.error;
    // Durable when answered, as the back end's own changes are.
    EXPECT_EQ(on_disk()[key], value) << key;
  }
  // Under the page operations' own target, apart from the content-pack store's.
  EXPECT_NE(logged().find("[INFO][tavrin_app_lib::page_operations::store] [Store] The interface set closeToTray\n"), std::string::npos);
  EXPECT_EQ(call("plugin:store|get", {{"rid", r}, {"key", "theme"}}).data, Json::array({"dark", true}));
  EXPECT_EQ(call("plugin:store|get", {{"rid", r}, {"key", "none"}}).data, Json::array({nullptr, false}));
  EXPECT_EQ(call("plugin:store|has", {{"rid", r}, {"key", "closeToTray"}}).data, true);
  EXPECT_EQ(call("plugin:store|length", {{"rid", r}}).data, 4);
  EXPECT_EQ(call("plugin:store|keys", {{"rid", r}}).data,
            Json::array({"theme", "closeToTray", "renderNotifyWebhook", "media-library.offline-sync"}));
  EXPECT_EQ(call("plugin:store|entries", {{"rid", r}}).data[0], Json::array({"theme", "dark"}));
  EXPECT_EQ(call("plugin:store|values", {{"rid", r}}).data[1], true);
  // Another page of the same instance reads the same settings.
  auto other = open_page();
  EXPECT_EQ(call(*other, "plugin:store|get", {{"rid", r}, {"key", "closeToTray"}}).data, Json::array({true, true}));
  EXPECT_EQ(call("plugin:store|delete", {{"rid", r}, {"key", "theme"}}).data, true);
  EXPECT_EQ(call("plugin:store|delete", {{"rid", r}, {"key", "theme"}}).data, false);
  EXPECT_FALSE(on_disk().contains("theme"));
  EXPECT_TRUE(call("plugin:store|save", {{"rid", r}}).ok);

  // Refusals that name what is wrong.
  auto elsewhere = call("plugin:store|load", {{"path", "other.json"}});
  EXPECT_FALSE(elsewhere.ok);
  EXPECT_NE(elsewhere.error.find("store.bin"), std::string::npos) << elsewhere.error;
  EXPECT_EQ(call("plugin:store|get_store", {{"path", "../other.json"}}).data, nullptr);
  auto wrong_rid = call("plugin:store|get", {{"rid", 99}, {"key", "closeToTray"}});
  EXPECT_FALSE(wrong_rid.ok);
  EXPECT_NE(wrong_rid.error.find("resource id 99"), std::string::npos) << wrong_rid.error;
  auto no_key = call("plugin:store|set", {{"rid", r}, {"value", 1}});
  EXPECT_NE(no_key.error.find("missing required key key"), std::string::npos) << no_key.error;
  // Arguments of another type are named so, and a value the page left out is not saved as null.
  for (const auto& [args, says] : std::vector<std::pair<Json, std::string>>{
           {{{"rid", 1.5}, {"key", "k"}}, "invalid type: floating point `1.5`, expected i64"},
           {{{"rid", "1"}, {"key", "k"}}, "invalid type: string \"1\", expected i64"},
           {{{"rid", r}, {"key", "unset"}}, "missing required key value"}}) {
    auto refused = call("plugin:store|set", args);
    EXPECT_FALSE(refused.ok) << args;
    EXPECT_NE(refused.error.find(says), std::string::npos) << args << ": " << refused.error;
  }
  EXPECT_FALSE(on_disk().contains("unset"));
  other.reset();
  stop();

  // The next run starts with what the page saved; a change made to the file meanwhile is read again.
  start();
  EXPECT_EQ(call("plugin:store|get", {{"rid", r}, {"key", "closeToTray"}}).data, Json::array({true, true}));
  EXPECT_EQ(call("plugin:store|get", {{"rid", r}, {"key", "media-library.offline-sync"}}).data,
            Json::parse(R"([{"on":true},true])"));
  test_support::write_file(store_file(), R"({"closeToTray":false,"edited":1})");
  ASSERT_TRUE(call("plugin:store|reload", {{"rid", r}}).ok);
  EXPECT_EQ(call("plugin:store|get", {{"rid", r}, {"key", "edited"}}).data, Json::array({1, true}));
  EXPECT_EQ(call("plugin:store|get", {{"rid", r}, {"key", "closeToTray"}}).data, Json::array({false, true}));
  // Another program's file that is not a settings object, or a FIFO in its place: the reload is
  // refused at once, and the settings in use stay.
  test_support::write_file(store_file(), "[1,2]");
  auto not_object = call("plugin:store|reload", {{"rid", r}});
  EXPECT_NE(not_object.error.find("not a file holding a JSON object"), std::string::npos) << not_object.error;
  fs::remove(store_file());
  ASSERT_EQ(::mkfifo(store_file().c_str(), 0600), 0);
  EXPECT_FALSE(call("plugin:store|reload", {{"rid", r}}).ok);
  EXPECT_EQ(call("plugin:store|get", {{"rid", r}, {"key", "edited"}}).data, Json::array({1, true}));
  ASSERT_TRUE(call("plugin:store|clear", {{"rid", r}}).ok);
  EXPECT_EQ(on_disk(), Json::object());
  EXPECT_EQ(call("plugin:store|length", {{"rid", r}}).data, 0);
  stop();
}

// A page that reads the file again while another page sets keys loses none of the keys answered as
// set: neither in what the pages read nor on the disk.
TEST_F(PageOperations, AReloadWhileAnotherPageSetsLosesNoSetKey) {
  start();
  const Json r = call("plugin:store|load", {{"path", "store.bin"}}).data;
  auto setter = open_page();
  std::atomic<bool> done{false};
  std::atomic<int> reloads{0};
  std::thread reload([&] {
    while (!done) {
      auto a = call("plugin:store|reload", {{"rid", r}});
      if (!a.ok) ADD_FAILURE() << a.error;
      ++reloads;
    }
  });
  constexpr int kKeys = 1000;
  for (int i = 0; i < kKeys; ++i) {
    auto set = call(*setter, "plugin:store|set", {{"rid", r}, {"key", "k" + std::to_string(i)}, {"value", i}});
    if (!set.ok) ADD_FAILURE() << set.error;
  }
  done = true;
  reload.join();
  const Json keys = call("plugin:store|keys", {{"rid", r}}).data;
  const Json disk = on_disk();
  int lost_in_memory = 0, lost_on_disk = 0;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "k" + std::to_string(i);
    lost_in_memory += std::find(keys.begin(), keys.end(), key) == keys.end();
    lost_on_disk += !disk.contains(key);
  }
  EXPECT_EQ(lost_in_memory, 0) << "after " << reloads << " reloads";
  EXPECT_EQ(lost_on_disk, 0) << "after " << reloads << " reloads";
  setter.reset();
  stop();
}

// Every operation the access table grants answers a result or a refusal that names why it cannot be
// done here, never the generic "not available"; one it does not grant is refused by the table.
TEST_F(PageOperations, EveryGrantedOperationAnswersOrSaysWhyNot) {
  start();
  const auto granted = tavrin_app_lib::config::granted_operations();
  EXPECT_EQ(granted.size(), 156u);
  std::size_t answered = 0;
  for (const auto& name : granted) {
    auto a = call(name);
    if (a.ok) {
      ++answered;
      continue;
    }
    EXPECT_EQ(a.error.find("is not available"), std::string::npos) << name << ": " << a.error;
    EXPECT_FALSE(a.error.empty()) << name;
  }
  std::cout << answered << " of " << granted.size() << " granted operations answered with no arguments\n";
  EXPECT_NE(call("plugin:os|hostname").error.find("not allowed by ACL"), std::string::npos);

  // The browser form's own reasons, and answers of the system.
  struct Case {
    std::string name;
    Json args;
    std::string says;  // in the refusal; empty: answered
    Json data = nullptr;
  };
  const std::vector<Case> cases = {
      {"plugin:dialog|open", {{"options", {{"multiple", false}}}}, "type the file's path"},
      {"plugin:dialog|save", Json::object(), "file dialogs need the application's window"},
      {"plugin:dialog|message", {{"message", "m"}}, "message box needs the application's window"},
      {"plugin:window|is_visible", {{"label", "main"}}, "shown in a browser"},
      {"plugin:window-state|save_window_state", {{"flags", 63}}, "shown in a browser"},
      {"plugin:menu|new", Json::object(), "macOS"},
      {"plugin:menu|set_as_help_menu_for_nsapp", Json::object(), "macOS"},
      {"plugin:tray|new", Json::object(), "shell's own"},
      {"plugin:notification|notify", {{"options", {{"title", "t"}}}}, "no notification server"},
      {"plugin:notification|list_channels", Json::object(), "Android"},
      {"plugin:notification|request_permission", Json::object(), "", "denied"},
      {"plugin:notification|is_permission_granted", Json::object(), "", false},
      {"plugin:window-state|filename", Json::object(), "", ".window-state.json"},
      {"plugin:os|platform", Json::object(), "", "linux"},
      {"plugin:app|supports_multiple_windows", Json::object(), "", true},
      {"plugin:path|join", {{"paths", {"/a/b", "../c", "d.txt"}}}, "", "/a/c/d.txt"},
      {"plugin:path|basename", {{"path", "/a/clip.mxf"}, {"ext", "mxf"}}, "", "clip"},
      {"plugin:path|extname", {{"path", "/a/clip.MXF"}}, "", "MXF"},
      {"plugin:path|dirname", {{"path", "/a/b/"}}, "", "/a"},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, "", false},
      {"plugin:path|resolve_directory", {{"directory", 14}, {"path", "store.bin"}}, "",
       (home / ".local/share/app.tavrin.desktop/store.bin").string()},
      {"plugin:path|resolve_directory", {{"directory", 11}}, "no resource folder"},
      {"plugin:log|log", {{"level", 4}, {"message", "from the page"}}, ""},
      // A record of its own that a page would slip in, and a terminal's colour code.
      {"plugin:log|log", {{"message", "two\n[2026-01-01][00:00:00][ERROR][tavrin_app_lib::resolve] forged\x1b[31m"}}, ""},
      {"plugin:event|emit", {{"event", "page-said"}, {"payload", {{"x", 1}}}}, ""},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    if (c.says.empty()) {
      EXPECT_TRUE(a.ok) << c.name << ": " << a.error;
      EXPECT_EQ(a.data, c.data) << c.name;
    } else {
      EXPECT_FALSE(a.ok) << c.name;
      EXPECT_NE(a.error.find(c.says), std::string::npos) << c.name << ": " << a.error;
    }
  }
  const std::string log = logged();
  EXPECT_NE(log.find("[Page main] from the page"), std::string::npos);
  EXPECT_NE(log.find("[Page main] two\\n[2026-01-01][00:00:00][ERROR][tavrin_app_lib::resolve] forged\\x1b[31m\n"),
            std::string::npos);
  EXPECT_EQ(log.find("\n[2026-01-01]"), std::string::npos);
  EXPECT_NE(log.find("Notifications are denied: no notification server answers on the session bus"), std::string::npos);
  // The page's own event came back to it, as it gave it.
  EXPECT_NE(std::find(page->events.begin(), page->events.end(), Json{{"event", "page-said"}, {"payload", {{"x", 1}}}}),
            page->events.end());
  stop();
}

// Events of the pages themselves: one page emits what another listens to, to every page or to one
// window's pages only; a name the event plugin does not take, or a window no page is open as, is
// refused; a change of the store reaches the other page as "store://change"; and nothing of it is
// logged as an error.
TEST_F(PageOperations, APagesEventsAndTheStoresChangesReachTheOtherPages) {
  start("sh -c " + shell_quote("echo $$; exec " + test_support::shell_quote(TAVRIN_BIN) + " run --browser") + " 2>&1");
  auto other = open_page("timeline-item-metadata");
  ASSERT_TRUE(call(*other, "plugin:event|listen", {{"event", "clip-picked"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}).ok);
  ASSERT_TRUE(call(*other, "plugin:event|listen", {{"event", "store://change"}, {"target", {{"kind", "Any"}}}, {"handler", 8}}).ok);

  const Json payload = {{"clip", "A001_C002"}, {"frames", {1, 2, 3}}, {"note", "ü \"quoted\""}};
  auto sent = call("plugin:event|emit", {{"event", "clip-picked"}, {"payload", payload}});
  ASSERT_TRUE(sent.ok) << sent.error;
  auto to_other = call("plugin:event|emit_to", {{"target", "timeline-item-metadata"}, {"event", "app/picked:one_2"}, {"payload", 5}});
  ASSERT_TRUE(to_other.ok) << to_other.error;
  auto as_object = call("plugin:event|emit_to", {{"target", {{"kind", "AnyLabel"}, {"label", "timeline-item-metadata"}}}, {"event", "plain"}});
  ASSERT_TRUE(as_object.ok) << as_object.error;
  const Json r = call("plugin:store|load", {{"path", "store.bin"}}).data;
  ASSERT_TRUE(call("plugin:store|set", {{"rid", r}, {"key", "theme"}, {"value", "dark"}}).ok);

  // Refused, and sent to nobody.
  for (const auto& [name, args, says] : std::vector<std::tuple<std::string, Json, std::string>>{
           {"plugin:event|emit", {{"event", "two words"}}, "is not allowed"},
           {"plugin:event|emit", {{"event", ""}}, "is not allowed"},
           {"plugin:event|emit", {{"event", "x\ny"}}, "is not allowed"},
           {"plugin:event|emit_to", {{"target", "no-such-window"}, {"event", "lost"}}, "no page of the window no-such-window"},
           {"plugin:event|emit_to", {{"target", {{"kind", "App"}}}, {"event", "lost"}}, "names no window"},
           {"plugin:event|emit_to", {{"event", "lost"}}, "missing required key target"}}) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " " << args;
    EXPECT_NE(a.error.find(says), std::string::npos) << name << " " << args << ": " << a.error;
  }

  // What each page has heard of these by the answer of its next call (its events come before it);
  // the back end's own events may come between.
  const auto of_these = [](const std::vector<Json>& events) {
    std::vector<Json> kept;
    for (const auto& e : events)
      for (const char* name : {"clip-picked", "app/picked:one_2", "plain", "store://change", "lost", "two words", ""})
        if (e["event"] == name) kept.push_back(e);
    return kept;
  };
  ASSERT_TRUE(call(*other, "plugin:event|unlisten", {{"event", "clip-picked"}, {"eventId", 1}}).ok);
  const std::vector<Json> heard = {
      {{"event", "clip-picked"}, {"payload", payload}},
      {{"event", "app/picked:one_2"}, {"payload", 5}},
      {{"event", "plain"}, {"payload", nullptr}},
      {{"event", "store://change"},
       {"payload", {{"path", store_file().string()}, {"resourceId", r}, {"key", "theme"}, {"value", "dark"}, {"exists", true}}}}};
  EXPECT_EQ(of_these(other->events), heard);
  // The emitting page heard its own event to every page, and none of those sent to the other window.
  ASSERT_TRUE(call("plugin:app|version").ok);
  std::vector<std::string> own;
  for (const auto& e : of_these(page->events)) own.push_back(e["event"]);
  EXPECT_EQ(own, (std::vector<std::string>{"clip-picked", "store://change"}));

  other.reset();
  stop();
  // No error line, apart from the missing keyring of the test's own session.
  std::istringstream log(logged());
  for (std::string line; std::getline(log, line);)
    if (line.find("[ERROR]") != std::string::npos && line.find("[ERROR][tavrin_app_lib::secure_storage]") == std::string::npos)
      ADD_FAILURE() << line;
}

// The working folder the instance started in is removed: a path resolved against it is refused with
// that reason, the call is answered, and the instance goes on serving.
TEST_F(PageOperations, APathResolvedAfterTheWorkingFolderWentIsRefused) {
  const fs::path folder = home / "started-here";
  fs::create_directories(folder);
  start("sh -c " + shell_quote("cd " + shell_quote(folder.string()) + " && echo $$ && exec " + test_support::shell_quote(TAVRIN_BIN) + " run") + " 2>&1");
  EXPECT_EQ(call("plugin:path|resolve", {{"paths", {"clip.mxf"}}}).data, (folder / "clip.mxf").string());
  fs::remove(folder);
  auto gone = call("plugin:path|resolve", {{"paths", {"clip.mxf"}}});
  EXPECT_FALSE(gone.ok);
  EXPECT_NE(gone.error.find("the working folder cannot be read"), std::string::npos) << gone.error;
  EXPECT_EQ(call("plugin:path|resolve", {{"paths", {"/media", "clip.mxf"}}}).data, "/media/clip.mxf");
  stop();
}

// A home whose name is not UTF-8 (a Latin-1 "home\xE9"), with the user's folders named in user-dirs.dirs.
class LatinHome : public PageOperations {
 protected:
  fs::path root;
  void SetUp() override {
    PageOperations::SetUp();
    root = home;
    home = root / "home\xE9";
    fs::create_directories(home);
  }
  void TearDown() override {
    PageOperations::TearDown();
    fs::remove_all(root);
  }
  static std::string text_of(const fs::path& p) { return common::path_text(p.native()); }
};

// The folders the page is answered (the home, the user's folders, paths made of them) are the texts
// that lead back to their bytes, and the page's paths given back reach the same folders: none is a
// lossy "home\uFFFD" that names no folder. The user's folders are read as the shell reads its
// documents folder: the last line of a name counts, and one that names the home itself is not taken.
TEST_F(LatinHome, PathsAnsweredToThePageLeadToTheFoldersOfTheHome) {
  const fs::path docs = home / "Docs \xE9", music = home / "Musik \xE9", videos = home / "Filme";
  for (const auto& d : {docs, music, videos, home / "Videos-old", home / "Desktop"}) fs::create_directories(d);
  test_support::write_file(home / ".config/user-dirs.dirs",
                           "XDG_DOCUMENTS_DIR=\"$HOME/Docs \xE9\"\nXDG_MUSIC_DIR=\"" + music.string() +
                               "\"\nXDG_VIDEOS_DIR=\"$HOME/Videos-old\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\nXDG_DESKTOP_DIR=\"$HOME\"\n");
  start("sh -c " + shell_quote("cd " + shell_quote(docs.string()) + " && echo $$ && exec " + test_support::shell_quote(TAVRIN_BIN) + " run --browser") + " 2>&1");
  // An answer that is a path: the text of `expected`, whose bytes name that folder or file.
  const auto leads_to = [](const Answer& a, const fs::path& expected, bool exists = true) {
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(a.data.is_string()) << a.data;
    const std::string t = a.data.get<std::string>();
    EXPECT_EQ(t, text_of(expected));
    EXPECT_EQ(common::path_bytes(t), expected.native());
    EXPECT_EQ(fs::exists(common::path_bytes(t)), exists) << t;
  };
  for (const auto& [directory, folder] : std::vector<std::pair<int, fs::path>>{
           {21, home}, {6, docs}, {1, music}, {10, videos}, {18, home / "Desktop"}, {3, home / ".config"}}) {
    SCOPED_TRACE(directory);
    leads_to(call("plugin:path|resolve_directory", {{"directory", directory}}), folder);
  }
  leads_to(call("plugin:path|resolve_directory", {{"directory", 21}, {"path", text_of("Docs \xE9")}}), docs);
  leads_to(call("plugin:path|join", {{"paths", {text_of(home), text_of("Docs \xE9"), "clip.mxf"}}}),
           docs / "clip.mxf", false);
  leads_to(call("plugin:path|resolve", {{"paths", {text_of("../Musik \xE9")}}}), music);
  leads_to(call("plugin:path|resolve", {{"paths", {text_of(home), "Filme"}}}), videos);
  leads_to(call("plugin:path|normalize", {{"path", text_of(home / "Filme/../Docs \xE9/")}}), docs);
  leads_to(call("plugin:path|dirname", {{"path", text_of(docs / "clip.mxf")}}), docs);
  leads_to(call("plugin:path|basename", {{"path", text_of(docs)}}), "Docs \xE9", false);
  EXPECT_EQ(call("plugin:path|basename", {{"path", text_of(home / "Look \xE9.dr\xE9")}, {"ext", text_of("dr\xE9")}}).data,
            text_of("Look \xE9"));
  EXPECT_EQ(call("plugin:path|extname", {{"path", text_of(home / "clip.mx\xE9")}}).data, text_of("mx\xE9"));
  // The store's full path, as resolved for the page, names the store.
  const auto store = call("plugin:path|resolve_directory", {{"directory", 14}, {"path", "store.bin"}});
  leads_to(store, store_file(), false);
  auto rid = call("plugin:store|load", {{"path", store.data}});
  EXPECT_TRUE(rid.ok) << rid.error;
  EXPECT_FALSE(fs::exists(root / "home\xEF\xBF\xBD"));
  stop();
}

// A process started by `sh -c 'echo $$; exec ...'`: its pid, then what it prints.
struct Child {
  FILE* out = nullptr;
  pid_t pid = -1;
  explicit Child(const std::string& command) {
    out = ::popen(("sh -c " + shell_quote("echo $$; exec " + command)).c_str(), "r");
    if (auto line = read_line()) pid = std::stoi(*line);
  }
  ~Child() { test_support::kill_instance(pid, out); }
  std::optional<std::string> read_line() {
    char buf[512];
    if (!out || !std::fgets(buf, sizeof buf, out)) return std::nullopt;
    std::string line(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
};

bool can_serve_notifications() {
  return ::access("/usr/bin/dbus-daemon", X_OK) == 0 &&
         test_support::run_shell("/usr/bin/python3 -c 'import dbus, gi' 2>&1").status == 0;
}

// A session bus of the test's own, which starts no service (the keyring) by itself, with the desktop
// session's limit of calls waiting for answers: its address.
// A path as a D-Bus address spells it: each byte outside these as %XX (which needs no escaping in XML).
std::string bus_address_path(const fs::path& path) {
  std::string out;
  for (const unsigned char c : path.native()) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       std::string_view("-_/.\\*").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// A session bus of the test's own (`bus`, at `address`: empty when it did not start), and on it the
// stand-in desktop service (testing/notification-server) once `serve` has started it.
struct PrivateSession {
  std::unique_ptr<Child> bus;
  std::string address;
  std::unique_ptr<Child> service;

  explicit PrivateSession(const fs::path& home) {
    test_support::write_file(home / "bus.conf",
                             "<busconfig><type>session</type><listen>unix:dir=" + bus_address_path(home) +
                                 "</listen><policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                                 "</policy><limit name=\"max_replies_per_connection\">50000</limit></busconfig>");
    bus = std::make_unique<Child>("dbus-daemon --nofork --print-address=1 --config-file=" + shell_quote((home / "bus.conf").string()));
    address = bus->read_line().value_or("");
  }
  // The instance's variables for this bus.
  std::string vars() const { return " DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address); }
  // Starts the stand-in service, recording the calls it takes in `calls`, with its further arguments
  // (what to answer, the name to own) and its errors in `calls`.err, and waits until it is ready or
  // has ended: which, and why it ended.
  ::testing::AssertionResult serve(const fs::path& calls, const std::string& args = "") {
    service = std::make_unique<Child>("env DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address) + " /usr/bin/python3 " +
                                      shell_quote(TAVRIN_NOTIFICATION_SERVER) + " " + shell_quote(calls.string()) + " " + args + " 2>" +
                                      shell_quote(calls.string() + ".err"));
    test_support::wait_until([&] { return fs::exists(calls.string() + ".ready") || !test_support::process_running(service->pid); });
    if (fs::exists(calls.string() + ".ready")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the stand-in server ended before it was ready: "
                                         << test_support::read_file(calls.string() + ".err");
  }
};

// A page's notification reaches the desktop's notification server on a private session bus, with the
// application's name and desktop entry; one the page names by an id is closed by that id. Before the
// server is there, permission is denied.
TEST_F(PageOperations, ANotificationOfThePageReachesTheDesktopsServer) {
  if (!can_serve_notifications()) GTEST_SKIP() << "dbus-daemon and Python's D-Bus bindings are needed";
  PrivateSession session(home);
  ASSERT_FALSE(session.address.empty());
  vars = session.vars();
  start();
  EXPECT_EQ(call("plugin:notification|permission_state").data, "denied");

  const fs::path calls = home / "notifications.jsonl";
  ASSERT_TRUE(session.serve(calls));
  EXPECT_EQ(call("plugin:notification|is_permission_granted").data, true);
  EXPECT_EQ(call("plugin:notification|request_permission").data, "granted");
  auto shown = call("plugin:notification|notify", {{"options", {{"title", "渲染全部完成"}, {"body", "总计 2 个任务"}, {"id", 7}}}});
  ASSERT_TRUE(shown.ok) << shown.error;
  ASSERT_TRUE(call("plugin:notification|cancel", {{"notifications", {7}}}).ok);
  auto untitled = call("plugin:notification|notify", {{"options", {{"body", "no title"}}}});
  EXPECT_NE(untitled.error.find("needs a title"), std::string::npos) << untitled.error;

  std::vector<Json> got;
  ASSERT_TRUE(test_support::wait_until([&] {
    got.clear();
    std::istringstream lines(test_support::read_file(calls));
    for (std::string l; std::getline(lines, l);) got.push_back(Json::parse(l));
    return got.size() >= 2;
  }));
  ASSERT_EQ(got.size(), 2u) << Json(got).dump();
  EXPECT_EQ(got[0]["method"], "Notify");
  EXPECT_EQ(got[0]["summary"], "渲染全部完成");
  EXPECT_EQ(got[0]["body"], "总计 2 个任务");
  EXPECT_EQ(got[0]["app_name"], "Tavrin");
  EXPECT_EQ(got[0]["hints"]["desktop-entry"], "app.tavrin.desktop");
  EXPECT_EQ(got[1], Json({{"method", "CloseNotification"}, {"id", got[0]["id"]}}));
  // Under the page operations' own target, apart from the webhooks'.
  EXPECT_NE(logged().find("[INFO][tavrin_app_lib::page_operations::notification] [Notification] Notification server: stand-in tavrin tests 1.0"),
            std::string::npos);
  stop();
}

// A notification server that answers with other types than the desktop's: what the page asks is
// refused, and the instance goes on.
TEST_F(PageOperations, ANotificationServerAnsweringOtherTypesIsRefused) {
  if (!can_serve_notifications()) GTEST_SKIP() << "dbus-daemon and Python's D-Bus bindings are needed";
  PrivateSession session(home);
  ASSERT_FALSE(session.address.empty());
  const fs::path calls = home / "notifications.jsonl";
  ASSERT_TRUE(session.serve(calls, "--other-types"));
  vars = session.vars();
  start();
  EXPECT_EQ(call("plugin:notification|is_permission_granted").data, false);
  auto shown = call("plugin:notification|notify", {{"options", {{"title", "t"}}}});
  EXPECT_FALSE(shown.ok);
  EXPECT_NE(shown.error.find("denied"), std::string::npos) << shown.error;
  EXPECT_EQ(call("plugin:os|platform").data, "linux");
  stop();
}

// A session bus that takes the connection and never answers: each notification call is answered
// with the failure within its time limit, and calls made at once hold no thread for ever.
TEST_F(PageOperations, ABusThatNeverAnswersHoldsNoNotificationCallForEver) {
  const int bus = test_support::bind_unix_socket(home / "bus");
  ASSERT_GE(bus, 0);
  ASSERT_EQ(::listen(bus, 64), 0);  // connections wait in the backlog, never accepted nor answered
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_bus{bus};
  vars += " DBUS_SESSION_BUS_ADDRESS=unix:path=" + shell_quote(bus_address_path(home / "bus"));
  start();
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i)
    page->ws.write(asio::buffer(Json{{"type", "invoke"}, {"id", 100 + i}, {"cmd", "plugin:notification|notify"},
                                     {"args", {{"options", {{"title", "t"}}}}}}.dump()));
  std::atomic<int> answered{0};
  std::vector<std::string> errors;
  std::thread reader([&] {
    beast::error_code ec;
    while (answered < kCalls) {
      beast::flat_buffer b;
      page->ws.read(b, ec);
      if (ec) return;
      auto m = Json::parse(beast::buffers_to_string(b.data()));
      if (m.value("type", "") != "response") continue;
      errors.push_back(m["error"].is_string() ? m["error"].get<std::string>() : m.dump());
      ++answered;
    }
  });
  const bool all = test_support::wait_until([&] { return answered == kCalls; });
  if (!all) test_support::kill_instance(pid, run_out);  // the reader's socket closes
  reader.join();
  ASSERT_TRUE(all) << answered << " of " << kCalls << " calls answered";
  for (const auto& e : errors) {
    EXPECT_NE(e.find("denied"), std::string::npos) << e;
    EXPECT_NE(e.find("the session bus did not answer"), std::string::npos) << e;
  }
  EXPECT_NE(logged().find("the session bus did not answer"), std::string::npos);
  // The bus is not asked again for a while: the next notification is refused at once.
  const auto t = std::chrono::steady_clock::now();
  auto again = call("plugin:notification|notify", {{"options", {{"title", "again"}}}});
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.error.find("the session bus did not answer"), std::string::npos) << again.error;
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(2)) << "the next notification waited on the bus again";
  EXPECT_EQ(call("plugin:os|platform").data, "linux");
  stop();
}

// Pages that each send many calls at once (notifications unless told), and every answer as it comes,
// with its time. Each page's calls are followed by one that the instance refuses as it reads it: its
// answer tells that the instance has taken all of them.
template <class Ws>
struct CallFlood {
  using Clock = std::chrono::steady_clock;
  struct Page {
    std::unique_ptr<Ws> ws;
    std::vector<std::pair<Clock::time_point, std::string>> answers;  // "ok" or the refusal
    std::thread reader;
  };
  static constexpr int kTaken = 1;
  std::vector<Page> pages;
  std::atomic<int> answered{0}, taken{0};
  int expected = 0;

  template <class Open>
  CallFlood(Open&& open, int page_count, int each, const std::string& cmd = "plugin:notification|notify",
            const Json& args = {{"options", {{"title", "t"}}}})
      : pages(page_count), expected(page_count * each) {
    for (auto& p : pages) {
      p.ws = open();
      for (int i = 0; i < each; ++i)
        p.ws->ws.write(asio::buffer(Json{{"type", "invoke"}, {"id", 1000 + i}, {"cmd", cmd}, {"args", args}}.dump()));
      p.ws->ws.write(asio::buffer(Json{{"type", "invoke"}, {"id", kTaken}, {"cmd", "plugin:os|platform"}, {"args", 1}}.dump()));
    }
    for (auto& p : pages)
      p.reader = std::thread([&p, each, this] {
        beast::error_code ec;
        for (bool marked = false; !marked || static_cast<int>(p.answers.size()) < each;) {
          beast::flat_buffer b;
          p.ws->ws.read(b, ec);
          if (ec) return;
          auto m = Json::parse(beast::buffers_to_string(b.data()));
          if (m.value("type", "") != "response") continue;
          if (m.value("id", 0) == kTaken) {
            marked = true;
            ++taken;
            continue;
          }
          p.answers.emplace_back(Clock::now(), m.value("ok", false)       ? std::string("ok")
                                               : m["error"].is_string() ? m["error"].get<std::string>()
                                                                        : m["error"].dump());
          ++answered;
        }
      });
  }
  // Waits until the instance has taken every page's notifications.
  bool wait_taken() {
    return test_support::wait_until([&] { return taken == static_cast<int>(pages.size()); });
  }
  // Waits for every answer; when they do not all come, `stop` ends the instance (the readers' sockets close).
  template <class Stop>
  bool wait(Stop&& stop) {
    const bool all = test_support::wait_until([&] { return answered == expected; });
    if (!all) stop();
    for (auto& p : pages) p.reader.join();
    return all;
  }
};

// The flood tests: a stand-in service on a private session bus that records the calls it takes, the
// instance started on that bus, pages that send it many calls at once, and meanwhile another page's path
// operation and `tavrin invoke` from another process.
class StandInFlood : public PageOperations {
 protected:
  using Clock = CallFlood<Ws>::Clock;
  std::optional<PrivateSession> session;
  fs::path calls;  // what the stand-in took, one call a line
  std::unique_ptr<CallFlood<Ws>> flood;

  void TearDown() override {
    // The instance ends first: the readers of a flood that was not waited for see their pages close.
    PageOperations::TearDown();
    if (flood)
      for (auto& p : flood->pages)
        if (p.reader.joinable()) p.reader.join();
    flood.reset();
    session.reset();
  }

  // The stand-in with its arguments `service` (what to answer, the name to own), recording into the
  // home's `recorded`, and the instance on its bus with the further variables `more`.
  void start_with_stand_in(const std::string& recorded, const std::string& service, const std::string& more = "") {
    if (!can_serve_notifications()) GTEST_SKIP() << "dbus-daemon and Python's D-Bus bindings are needed";
    session.emplace(home);
    ASSERT_FALSE(session->address.empty());
    calls = home / recorded;
    ASSERT_TRUE(session->serve(calls, service));
    vars = session->vars() + more;
    start();
  }
  // `each` calls from each of `pages` pages (notifications unless told), all taken by the instance, and
  // the first of them by the stand-in: the calls now wait on it.
  void flood_taken(int pages, int each, const std::string& cmd = "plugin:notification|notify",
                   const Json& args = {{"options", {{"title", "t"}}}}) {
    flood = std::make_unique<CallFlood<Ws>>([&] { return open_page(); }, pages, each, cmd, args);
    ASSERT_TRUE(flood->wait_taken());
    ASSERT_TRUE(test_support::wait_until([&] { return !test_support::read_file(calls).empty(); }));
  }
  // Waits for every answer of the flood; when they do not all come, the instance is ended.
  bool flood_answered() {
    return flood->wait([&] { test_support::kill_instance(pid, run_out); });
  }

  // Another page's path operation and `tavrin invoke` from another process, made at once, each with
  // the time it was answered.
  struct Others {
    Answer base;
    Clock::time_point based_at;
    test_support::ProcessResult stat;
    std::optional<Clock::time_point> invoked_at;
    // Both answered before `t`, when `what` came.
    void before(Clock::time_point t, std::string_view what) const {
      const auto ms = [&](Clock::time_point at) { return std::chrono::duration_cast<std::chrono::milliseconds>(at - t).count(); };
      EXPECT_LT(based_at, t) << "the page's basename was answered " << ms(based_at) << " ms after " << what;
      ASSERT_TRUE(invoked_at);
      EXPECT_LT(*invoked_at, t) << "invoke from another process was answered " << ms(*invoked_at) << " ms after " << what;
    }
    // Both answered within 2 s of `from`, where the calls that wait on the stand-in (`what`) hold
    // nothing else; seconds where they hold the threads the others need.
    void soon_after(Clock::time_point from, std::string_view what) const {
      EXPECT_LT(based_at - from, std::chrono::seconds(2)) << "the page's basename waited for " << what;
      ASSERT_TRUE(invoked_at);
      EXPECT_LT(*invoked_at - from, std::chrono::seconds(2)) << "invoke from another process waited for " << what;
    }
  };
  Others other_calls() {
    Others o;
    std::thread other_process([&] {
      o.stat = invoke("fs_stat " + shell_quote(Json{{"path", home.string()}}.dump()));
      o.invoked_at = Clock::now();
    });
    o.base = call("plugin:path|basename", {{"path", "/srv/clips/a.mxf"}});
    o.based_at = Clock::now();
    other_process.join();
    EXPECT_TRUE(o.base.ok) << o.base.error;
    EXPECT_EQ(o.base.data, "a.mxf");
    EXPECT_EQ(o.stat.status, 0) << o.stat.out;
    EXPECT_TRUE(o.invoked_at);
    return o;
  }
};

// A notification server that takes every call and never answers: the notifications sent at once by
// several pages wait on it without holding what other calls need. Another page's path operation and
// `tavrin invoke` from another process are answered before the first notification's time limit runs
// out; every notification is answered with the reason, those beyond the bound of what may wait at once
// refused at once; and while the server is known not to answer, a notification is refused without waiting.
TEST_F(StandInFlood, ANotificationServerThatNeverAnswersHoldsUpNoOtherCall) {
  ASSERT_NO_FATAL_FAILURE(start_with_stand_in("notifications.jsonl", "--never-answers"));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(flood_taken(3, 450));
  const auto others = other_calls();
  ASSERT_TRUE(flood_answered()) << flood->answered << " of " << flood->expected;
  // The first answer of a notification that waited for the server's.
  const auto busy = "wait for the notification server";
  std::optional<Clock::time_point> timed_out;
  for (const auto& p : flood->pages)
    for (const auto& [t, text] : p.answers)
      if (text.find(busy) == std::string::npos && (!timed_out || t < *timed_out)) timed_out = t;
  ASSERT_TRUE(timed_out) << "no notification waited for the server's answer";
  others.before(*timed_out, "the first notification timed out");
  int refused_at_once = 0, late_refusals = 0, other = 0;
  std::string another;
  for (const auto& p : flood->pages)
    for (const auto& [t, text] : p.answers) {
      if (text.find(busy) != std::string::npos && text.find("notify: ") != std::string::npos) {
        ++refused_at_once;
        late_refusals += t > *timed_out;
      } else if (text.find("notify: ") == std::string::npos || text.find("did not answer") == std::string::npos) {
        ++other;
        another = text;
      }
    }
  EXPECT_EQ(other, 0) << "such as: " << another;
  EXPECT_GT(refused_at_once, 0) << "every one of " << flood->expected << " notifications waited on the server";
  EXPECT_EQ(late_refusals, 0) << "refusals of notifications beyond the bound waited";

  // Known not to answer: refused without being sent, with the reason.
  const auto sent = test_support::read_file(calls).size();
  auto again = call("plugin:notification|notify", {{"options", {{"title", "again"}}}});
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.error.find("did not answer"), std::string::npos) << again.error;
  EXPECT_EQ(test_support::read_file(calls).size(), sent) << "the server was asked";
  EXPECT_EQ(call("plugin:notification|permission_state").data, "denied");
  EXPECT_EQ(call("plugin:os|platform").data, "linux");
  stop();
}

// A notification server that names itself with 8 MB of text: the notifications sent at once are all
// shown, another page's call and `tavrin invoke` from another process are answered meanwhile at once,
// and neither the instance's memory nor its log holds the name once for each notification.
TEST_F(StandInFlood, ANotificationServerWithAHugeNameCostsTheOtherCallsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_with_stand_in("notifications.jsonl", "--huge-name"));
  if (IsSkipped()) return;
  const long before_kb = test_support::proc_status_kb(pid, "VmHWM");

  constexpr int kEach = 300;
  ASSERT_NO_FATAL_FAILURE(flood_taken(1, kEach));
  const auto sent_at = Clock::now();
  const auto others = other_calls();
  ASSERT_TRUE(flood_answered()) << flood->answered << " of " << flood->expected;

  const auto& answers = flood->pages[0].answers;
  int shown = 0;
  std::string refused;
  for (const auto& [t, text] : answers)
    if (text == "ok") ++shown;
    else refused = text.substr(0, 300);
  EXPECT_EQ(shown, kEach) << "such as: " << refused;
  const auto last = answers.back().first;
  // Well within a notification's time limit of 5 s.
  others.soon_after(sent_at, "the notifications");
  ASSERT_TRUE(others.invoked_at);
  const long grew_mb = (test_support::proc_status_kb(pid, "VmHWM") - before_kb) / 1024;
  const auto ms = [&](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - sent_at).count(); };
  std::printf("basename answered after %lld ms, invoke after %lld ms, every notification after %lld ms; the instance's "
              "peak resident memory grew by %ld MB\n",
              static_cast<long long>(ms(others.based_at)), static_cast<long long>(ms(*others.invoked_at)), static_cast<long long>(ms(last)),
              grew_mb);
  // The sanitizers' own bookkeeping takes a share of every allocation.
#if defined(TAVRIN_SANITIZED)
  constexpr long kBoundMb = 192;
#else
  constexpr long kBoundMb = 64;
#endif
  EXPECT_LT(grew_mb, kBoundMb) << "the server's name was held for many notifications at once";
  const auto log = logged();
  EXPECT_NE(log.find("[Notification] Notification server: stand-in 8 MB"), std::string::npos);
  EXPECT_LT(log.size(), 64u * 1024) << "the log holds the server's name whole";
  stop();
}

// A keyring service (the Secret Service) that takes every call and never answers: the sign-in checks
// a page sends at once wait on it without holding what other calls need. Another page's path operation
// and `tavrin invoke` from another process are answered before the first check's time limit runs out;
// the checks beyond the bound of those that may wait at once are refused at once, and once the keyring
// is gone every check is answered.
TEST_F(StandInFlood, AKeyringThatNeverAnswersHoldsUpNoOtherCall) {
  ASSERT_NO_FATAL_FAILURE(start_with_stand_in("keyring.jsonl", "--never-answers --name org.freedesktop.secrets"));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(flood_taken(1, 100, "is_logged_in"));
  const auto others = other_calls();
  const auto busy = "the Secret Service is busy";
  ASSERT_TRUE(test_support::wait_until([&] { return flood->answered >= 1; }));
  // The checks beyond the bound are answered; those that wait, once the keyring is gone.
  const auto refused_at = Clock::now();
  session->service.reset();
  ASSERT_TRUE(flood_answered()) << flood->answered << " of " << flood->expected;

  int refused_at_once = 0, waited = 0;
  std::optional<Clock::time_point> first_waited;
  for (const auto& [t, text] : flood->pages[0].answers) {
    if (text.find(busy) != std::string::npos) {
      ++refused_at_once;
      EXPECT_LT(t, refused_at) << text;
    } else {
      ++waited;
      if (!first_waited || t < *first_waited) first_waited = t;
    }
  }
  EXPECT_GT(refused_at_once, 0) << "every one of the checks waited on the keyring";
  EXPECT_GT(waited, 0) << "no check waited on the keyring";
  ASSERT_TRUE(first_waited) << "no check waited on the keyring";
  others.before(*first_waited, "the first check that waited");
  EXPECT_EQ(call("plugin:os|platform").data, "linux");
  stop();
}

// A session bus that takes every connection and never answers (a listening socket of the test's own),
// and a keyring service that takes every call and never answers on a bus that does: the sign-in check,
// which asks the keyring, is answered that nobody is signed in once the bound has passed (5 s, the bus's
// or the keyring's; libsecret alone waits 25 s for each of its calls), in a process of its own and
// through a running instance, where other calls meanwhile are answered at once.
TEST_F(PageOperations, ASessionBusOrKeyringThatNeverAnswersHoldsNoKeyringCallBeyondItsLimit) {
  using Clock = std::chrono::steady_clock;
  const auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  constexpr double kBound = 15;  // the limit of 5 s, with room for a slow machine; below libsecret's own 25 s
  for (const bool keyring : {false, true}) {
    SCOPED_TRACE(keyring ? "a keyring that never answers" : "a session bus that never answers");
    std::optional<PrivateSession> session;
    int silent = -1;
    if (keyring) {
      if (!can_serve_notifications()) {
        std::printf("[   NOTE   ] no keyring that never answers: dbus-daemon and Python's D-Bus bindings are needed\n");
        continue;
      }
      session.emplace(home);
      ASSERT_FALSE(session->address.empty());
      ASSERT_TRUE(session->serve(home / "keyring.jsonl", "--never-answers --name org.freedesktop.secrets"));
      vars = session->vars();
    } else {
      silent = test_support::bind_unix_socket(home / "silent-bus");
      ASSERT_GE(silent, 0);
      ASSERT_EQ(::listen(silent, 64), 0);  // connections wait in the backlog, never answered
      vars = " DBUS_SESSION_BUS_ADDRESS=unix:path=" + shell_quote(bus_address_path(home / "silent-bus"));
    }

    auto t = Clock::now();
    auto alone = test_support::run_shell("timeout 60 " + env() + " " + test_support::shell_quote(TAVRIN_BIN) + " invoke is_logged_in 2>&1");
    EXPECT_EQ(alone.status, 0) << alone.out;
    EXPECT_EQ(alone.out, "false\n");
    EXPECT_LT(seconds_since(t), kBound);
    if (keyring) {
      EXPECT_FALSE(test_support::read_file(home / "keyring.jsonl").empty()) << "the keyring was never asked";
      // A sign-out the keyring never confirmed is refused, and told as a keyring that does not answer.
      auto out = test_support::run_shell("timeout 60 " + env() + " " + test_support::shell_quote(TAVRIN_BIN) + " invoke clear_auth 2>&1");
      EXPECT_EQ(out.status, 1) << out.out;
      EXPECT_NE(out.out.find("未能退出登录: 删除密钥失败 [refresh-token]: the keyring service (Secret Service) did not answer"),
                std::string::npos)
          << out.out;
    }

    start();
    auto checking = open_page();
    t = Clock::now();
    auto checked = std::async(std::launch::async, [&] { return call(*checking, "is_logged_in"); });
    EXPECT_EQ(call("plugin:os|platform").data, "linux");
    EXPECT_LT(seconds_since(t), 2) << "another call waited on the sign-in check";
    ASSERT_EQ(checked.wait_for(std::chrono::duration<double>(kBound)), std::future_status::ready) << "the sign-in check waits";
    const auto answered = checked.get();
    EXPECT_TRUE(answered.ok) << answered.error;
    EXPECT_EQ(answered.data, false);
    checking.reset();
    stop();
    if (silent >= 0) ::close(silent);
  }
}

// A file manager that takes every call and never answers: the items a page asks at once to be shown
// in their folders wait on it without holding what other calls need. Another page's path operation
// and `tavrin invoke` from another process are answered well within a call's time limit of 3 s, and
// every item is answered, its folder opened where the file manager did not show it.
TEST_F(StandInFlood, AFileManagerThatNeverAnswersHoldsUpNoOtherCall) {
  // The folders are opened by a stand-in that records them.
  const fs::path bin = home / "bin", opened = home / "opened.txt";
  test_support::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + shell_quote(opened.string()) + "\n");
  ASSERT_EQ(::chmod((bin / "xdg-open").c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(start_with_stand_in("file-manager.jsonl", "--never-answers --name org.freedesktop.FileManager1",
                                              " PATH=" + shell_quote(bin.string() + ":/usr/bin:/bin")));
  if (IsSkipped()) return;

  constexpr int kItems = 200;
  ASSERT_NO_FATAL_FAILURE(flood_taken(1, kItems, "plugin:opener|reveal_item_in_dir", {{"path", (home / "clip.mxf").string()}}));
  const auto asked_at = Clock::now();
  const auto others = other_calls();
  // Well within a call's time limit of 3 s.
  others.soon_after(asked_at, "the file manager");
  ASSERT_TRUE(flood_answered()) << flood->answered << " of " << flood->expected;
  int shown = 0;
  for (const auto& [t, text] : flood->pages[0].answers) shown += text == "ok";
  EXPECT_EQ(shown, kItems);
  ASSERT_TRUE(test_support::wait_until([&] {
    std::istringstream lines(test_support::read_file(opened));
    int n = 0;
    for (std::string l; std::getline(lines, l);) n += l.starts_with("file:///");
    return n == kItems;
  }));
  stop();
}

// "renderNotifyWebhook" set by the page: the end of a render on the Bridge sends the signed-in user's
// webhook to a loopback server; before the page set it, a render's end sent none.
TEST_F(PageOperations, TheRenderWebhookThePageTurnsOnIsSentWhenARenderEnds) {
  // The webhook is the signed-in user's, and the sign-in lives in a keyring: the instance runs in a
  // private D-Bus session with its own keyring.
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "node"})
    if (test_support::run_shell(std::string("command -v ") + tool + " >/dev/null").status != 0) GTEST_SKIP() << tool << " is not installed";
  fake_bridge::FakeBridge bridge({"--app-socket", (test_support::sockets_of(home) / "app.sock").string()});
  auto cloud = fake_cloud::FakeCloud::start();
  ASSERT_TRUE(cloud) << cloud.error();
  ASSERT_TRUE((*cloud)->script("DesktopAuthService/ExchangeAuthCode",
                               {fake_cloud::Reply::message(R"({"accessToken":"eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.)"
                                                           R"(eyJzdWIiOiJhY2N0LTEiLCJleHAiOjQxMDI0NDQ4MDB9.c2ln",)"
                                                           R"("refreshToken":"refresh-acct-1","expiresIn":"3600"})")}));
  http_test::RecordingServer receiver;

  // The cloud is reached directly, without the proxy that keeps the update feed out of reach.
  vars = " TAVRIN_BRIDGE_SOCKET=" + shell_quote(bridge.socket_path()) + " GRPC_SERVER_URL=" + shell_quote((*cloud)->url());
  test_support::write_file(home / "signed-in-run.sh", "echo $$\nexport HOME=" + shell_quote(home.string()) + " XDG_RUNTIME_DIR=" +
                                                          shell_quote((test_support::sockets_of(home) / "run").string()) +
                                                          "\nunset XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME\n"
                                                          "exec " + test_support::shell_quote(TAVRIN_BIN) + " run\n");
  // What the session's bus and keyring say goes to a file of their own: the first line is the pid.
  ASSERT_NO_FATAL_FAILURE(start("env -u TAVRIN_KEYRING_SESSION " + shell_quote(TAVRIN_WITH_KEYRING) + " sh " +
                                shell_quote((home / "signed-in-run.sh").string()) + " 2>" + shell_quote((home / "session.err").string())));
  auto state = invoke("generate_login_state");
  ASSERT_EQ(state.status, 0) << state.out;
  auto signed_in = invoke("complete_auth_callback " + shell_quote(Json{{"code", "c"}, {"state", Json::parse(state.out)}}.dump()));
  ASSERT_EQ(signed_in.status, 0) << signed_in.out;
  const Json hook = {{"config",
                      {{"accountId", "acct-1"},
                       {"webhookUrl", receiver.url("/hook")},
                       {"webhookMethod", "POST"},
                       {"customHeaders", Json::array()}}}};
  auto saved = invoke("db_save_webhook_config " + shell_quote(hook.dump()));
  ASSERT_EQ(saved.status, 0) << saved.out;

  // Renders one queued job on the Bridge and waits until the page hears of its end.
  auto render = [&] {
    bridge.control({{"cmd", "addRenderJob"}});
    auto started = invoke("start_rendering " + shell_quote(R"({"jobIds":[],"interactive":false})"));
    ASSERT_EQ(started.status, 0) << started.out;
    for (;;) {
      beast::flat_buffer b;
      page->ws.read(b);
      auto m = Json::parse(beast::buffers_to_string(b.data()));
      if (m.value("type", "") == "event" && m.value("event", "") == "render-completed") break;
    }
  };
  ASSERT_NO_FATAL_FAILURE(render());

  auto r = call("plugin:store|load", {{"path", "store.bin"}}).data;
  ASSERT_TRUE(call("plugin:store|set", {{"rid", r}, {"key", "renderNotifyWebhook"}, {"value", true}}).ok);
  ASSERT_NO_FATAL_FAILURE(render());
  ASSERT_TRUE(test_support::wait_until([&] { return !receiver.requests().empty(); }));
  // The first render, before the page turned the webhook on, sent none.
  const auto hooks = receiver.requests();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].path, "/hook");
  EXPECT_FALSE(hooks[0].body.empty());
  page.reset();
  stop();
}

}  // namespace page_operations_process_test
