// What `tavrin invoke`, `tavrin listen` and `tavrin help` print, for a script and for a person at a
// terminal (given through `script`): channel messages as they come, even from a stream that pauses;
// none for a channel given as false or null; the outcome at the end of the terminal line; a running
// instance followed on a terminal; and failures a user can act on.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support/support.hpp"
#include "test_support/terminal.hpp"

namespace terminal_output_test {

namespace {

namespace fs = std::filesystem;
using test_support::shell_quote;
using test_support::write_file;

// An OpenAI-compatible chat server on loopback that streams one delta, then, while `hold` is set,
// waits for `release()` (at most a minute) before the second delta and the end of the stream.
class PausingChatServer {
public:
  PausingChatServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PausingChatServer() {
    stop_ = true;
    release();
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  void hold(bool on) {
    std::lock_guard lock(m_);
    hold_ = on;
    released_ = false;
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Whether the stream is paused after its first delta right now.
  bool paused() const { return paused_; }
  // From now on, each answer is this body after a head with `fields` added, instead of the two deltas.
  void answer_with(std::string fields, std::string body) {
    std::lock_guard lock(m_);
    scripted_ = {std::move(fields), std::move(body)};
  }

private:
  static std::string event(const std::string& text) {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\n";
  }
  static void send_all(int c, const std::string& s) {
    for (std::size_t at = 0; at < s.size();) {
      ssize_t n = ::send(c, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The request: its head, then as many body bytes as it declares.
      std::string req;
      char buf[4096];
      std::size_t need = std::string::npos;
      while (need == std::string::npos || req.size() < need) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        if (auto end = req.find("\r\n\r\n"); end != std::string::npos && need == std::string::npos) {
          std::smatch m;
          static const std::regex length("[Cc]ontent-[Ll]ength: *([0-9]+)");
          const std::string head = req.substr(0, end);
          need = end + 4 + (std::regex_search(head, m, length) ? std::stoul(m[1]) : 0);
        }
      }
      std::optional<std::pair<std::string, std::string>> scripted;
      {
        std::lock_guard lock(m_);
        scripted = scripted_;
      }
      if (scripted) {
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n" + scripted->first +
                        "Connection: close\r\n\r\n" + scripted->second);
        ::close(c);
        continue;
      }
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + event("first"));
      {
        std::unique_lock lock(m_);
        if (hold_) {
          paused_ = true;
          cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
          paused_ = false;
        }
      }
      send_all(c, event("second") + "data: [DONE]\n\n");
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool released_ = false;
  std::optional<std::pair<std::string, std::string>> scripted_;  // head fields, body
  std::thread thread_;
};

using Outcome = test_support::CommandResult;

class TerminalOutput : public ::testing::Test {
protected:
  test_support::TempDir home{"tavrin-terminal"};
  std::string env() const { return test_support::isolated_env(home.path()); }

  Outcome tavrin(const std::string& args) { return test_support::run_command({"sh", "-c", env() + shell_quote(TAVRIN_BIN) + " " + args}); }
  // The command line run on a terminal of its own: what the terminal shows (both streams).
  test_support::ProcessResult on_terminal(const std::string& args) {
    return test_support::run_shell(env() + "script -qec " + shell_quote(shell_quote(TAVRIN_BIN) + " " + args) + " /dev/null");
  }
  std::string scan_args(const std::string& on_progress) const {
    return shell_quote(R"({"path":")" + (home / "clips").string() + R"(","extractThumbnail":false,"onProgress":)" +
                       on_progress + "}");
  }
  void save_endpoint(const PausingChatServer& server) {
    auto saved = tavrin("invoke llm_save_custom_endpoint " +
                        shell_quote(R"({"endpoint":{"id":"e","name":"E","baseUrl":")" + server.base() + R"(","models":["m"]}})"));
    ASSERT_EQ(saved.status, 0) << saved.err;
  }
  static std::string chat_args(const std::string& channel) {
    return "invoke llm_chat_stream " + shell_quote(R"({"endpointId":"e","model":"m","messages":[],"onEvent":)" + channel + "}");
  }
};

// Piped, the messages are JSON lines that come while the command runs: a stream that pauses after its
// first delta has that delta on standard error during the pause, not only at the end.
TEST_F(TerminalOutput, AStreamThatPausesIsSeenDuringThePause) {
  PausingChatServer server;
  save_endpoint(server);
  server.hold(true);
  FILE* chat = ::popen((env() + shell_quote(TAVRIN_BIN) + " " + chat_args("1") + " 2>&1 >/dev/null").c_str(), "r");
  ASSERT_NE(chat, nullptr);
  char line[4096];
  ASSERT_TRUE(std::fgets(line, sizeof line, chat));
  EXPECT_STREQ(line, "{\"event\":\"delta\",\"data\":{\"content\":\"first\"}}\n");
  EXPECT_TRUE(server.paused()) << "the first delta was printed only once the stream went on";
  server.release();
  std::string rest;
  while (std::fgets(line, sizeof line, chat)) rest += line;
  const int st = ::pclose(chat);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << rest;
  EXPECT_EQ(rest, "{\"event\":\"delta\",\"data\":{\"content\":\"second\"}}\n{\"event\":\"done\"}\n");
}

// A long answer, read in many reads, piped: every delta is a line of its own on standard error, in
// order and written as the channel writes it, plain pieces and pieces with escapes alike, whether each
// event holds its delta alone or, as OpenAI sends them, beside the fields of the chunk and of the choice
// (after an opening delta with the role and no text, and before the usage); after them the end, or, for
// a body cut short or one that closes before the end mark ("[DONE]"), the failure and a failing exit, as
// for one cut at its length limit or ended by the server's error, each told as such.
TEST_F(TerminalOutput, EveryDeltaOfALongStreamIsALineInOrder) {
  PausingChatServer server;
  save_endpoint(server);
  auto openai = [](nlohmann::ordered_json delta, nlohmann::ordered_json choices = nullptr) {
    nlohmann::ordered_json chunk = {{"id", "chatcmpl-9xK2aB7cD4eF"}, {"object", "chat.completion.chunk"},
                                    {"created", 1719000000}, {"model", "gpt-4o-mini"},
                                    {"system_fingerprint", "fp_44709d6fcb"}};
    if (choices.is_null())
      choices = nlohmann::ordered_json::array(
          {{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", nullptr}}});
    chunk["choices"] = std::move(choices);
    return "data: " + chunk.dump() + "\n\n";
  };
  std::string body, realistic = openai({{"role", "assistant"}, {"content", ""}}), deltas;
  for (int i = 0; i < 20000; ++i) {
    const std::string piece = i % 7 == 3 ? "q\"" + std::to_string(i) + "\\\n\t中文" : "p" + std::to_string(i);
    nlohmann::json chunk;
    chunk["choices"] = nlohmann::json::array({nlohmann::json{{"delta", nlohmann::json{{"content", piece}}}}});
    body += "data: " + chunk.dump() + "\n\n";
    realistic += openai({{"content", piece}});
    deltas += R"({"event":"delta","data":{"content":)" + nlohmann::json(piece).dump() + "}}\n";
  }
  realistic += openai(nullptr, nlohmann::ordered_json::array());
  realistic.insert(realistic.size() - 3, R"(,"usage":{"prompt_tokens":9,"completion_tokens":20000,"total_tokens":20009})");
  const std::string ended = body + "data: [DONE]\n\n", realistic_ended = realistic + "data: [DONE]\n\n";
  // Cut at the length limit (a finish reason and the end mark), or ended by the server's error.
  const std::string at_limit = body + openai(nullptr, nlohmann::ordered_json::array({{{"index", 0}, {"delta", nlohmann::ordered_json::object()},
                                                                                    {"finish_reason", "length"}}})) +
                               "data: [DONE]\n\n";
  const std::string erred = body + "event: error\ndata: {\"error\":{\"message\":\"Rate limit reached for gpt-4o-mini\"}}\n\n";
  // An event longer than 16 MiB in the middle of the answer, which goes on to its end.
  const std::string too_long = body + openai({{"content", std::string(17u << 20, 'x')}}) + openai({{"content", "after"}}) +
                               "data: [DONE]\n\n";
  struct Case {
    const char* name;
    const std::string& body;
    bool whole;
    int status;
    std::string after;  // how standard error goes on after the deltas
  };
  const Case cases[] = {
      {"ended", ended, true, 0, "{\"event\":\"done\"}\n"},
      {"cut short", body, false, 1, "{\"event\":\"failed\""},
      {"closed before its end mark", body, true, 1,
       R"({"event":"failed","data":{"error":"HTTP error: the answer was cut short: the stream closed before its end mark ([DONE]) or a finish reason"}})"
       "\n"},
      {"OpenAI's chunks, ended", realistic_ended, true, 0, "{\"event\":\"done\"}\n"},
      {"OpenAI's chunks, closed before the end mark", realistic, true, 1, "{\"event\":\"failed\""},
      {"OpenAI's chunks, cut short", realistic, false, 1, "{\"event\":\"failed\""},
      {"cut at the length limit", at_limit, true, 1,
       R"({"event":"failed","data":{"error":"the answer was cut at its length limit (finish_reason \"length\"): raise max_tokens or shorten the conversation"}})"
       "\n"},
      {"an event longer than 16 MiB", too_long, true, 1,
       R"({"event":"failed","data":{"error":"the answer is incomplete: an event of it was longer than 16 MiB and could not be read, so the text it carried is missing"}})"
       "\n"},
      {"ended by the server's error", erred, true, 1,
       R"({"event":"failed","data":{"error":"HTTP error: the server ended the answer with an error: Rate limit reached for gpt-4o-mini"}})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer_with(c.whole ? "" : "Content-Length: " + std::to_string(c.body.size() + 1000) + "\r\n", c.body);
    auto r = tavrin(chat_args("1"));
    EXPECT_EQ(r.status, c.status) << r.err.substr(r.err.size() - std::min<std::size_t>(r.err.size(), 500));
    ASSERT_GE(r.err.size(), deltas.size());
    EXPECT_TRUE(r.err.compare(0, deltas.size(), deltas) == 0) << "the deltas on standard error differ";
    EXPECT_EQ(r.err.substr(deltas.size(), c.after.size()), c.after) << r.err.substr(deltas.size());
  }
}

// A channel given as false or null asks for no messages: standard error stays empty, in a process of
// its own and through a running instance, where the work is still followed with `tavrin listen`.
TEST_F(TerminalOutput, AFalseOrNullChannelShowsNoMessages) {
  PausingChatServer server;
  save_endpoint(server);
  for (const char* channel : {"false", "null"}) {
    SCOPED_TRACE(channel);
    auto r = tavrin(chat_args(channel));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    EXPECT_EQ(r.err, "");
  }
  auto shown = tavrin(chat_args("true"));
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.err.find("\"first\""), std::string::npos) << shown.err;
}

// On a terminal the line is rewritten in place and ends with the outcome in words.
TEST_F(TerminalOutput, OnATerminalTheLineEndsWithTheOutcome) {
  for (int i = 0; i < 3; ++i) write_file(home / "clips" / ("c" + std::to_string(i) + ".mp4"), "clip " + std::to_string(i));
  auto tty = on_terminal("invoke media_library_scan_path " + scan_args("true"));
  EXPECT_EQ(tty.status, 0) << tty.out;
  EXPECT_EQ(tty.out.find("{\"event\""), std::string::npos) << tty.out;
  // The last text drawn: after the last carriage return before the last "clear to the end of the line".
  const auto drawn = test_support::last_drawn_line(tty.out);
  ASSERT_TRUE(drawn) << tty.out;
  const std::string& line = *drawn;
  EXPECT_NE(tty.out.find("null\r\n"), std::string::npos) << tty.out;
  EXPECT_TRUE(std::regex_match(line, std::regex("completed: 3 indexed, 0 skipped, 0 errors"))) << line;

  // A watched folder's scan tells the same counts: its folder's id is not one of them.
  ASSERT_EQ(tavrin("invoke media_library_add_watched_folder " + shell_quote(R"({"path":")" + (home / "clips").string() + R"("})")).status, 0);
  auto folder = on_terminal("invoke media_library_scan_watched_folder " +
                            shell_quote(R"({"folderId":1,"extractThumbnail":false,"onProgress":true})"));
  EXPECT_EQ(folder.status, 0) << folder.out;
  const auto folder_line = test_support::last_drawn_line(folder.out);
  ASSERT_TRUE(folder_line) << folder.out;
  EXPECT_EQ(*folder_line, "completed: 0 indexed, 3 skipped, 0 errors") << *folder_line;
}

// `tavrin listen` on a terminal: each command's progress on one line that ends with its outcome,
// events as plain lines, no JSON; the scan itself, started with no messages wanted, prints none.
TEST_F(TerminalOutput, ListenOnATerminalShowsProgressLinesAndEvents) {
  for (int i = 0; i < 5; ++i) write_file(home / "clips" / ("c" + std::to_string(i) + ".mp4"), "clip " + std::to_string(i));
  FILE* run = ::popen((env() + shell_quote(TAVRIN_BIN) + " run 2>&1").c_str(), "r");
  ASSERT_NE(run, nullptr);
  char line[65536];
  bool serving = false;
  while (!serving && std::fgets(line, sizeof line, run)) serving = std::string(line).find("http://127.0.0.1:") != std::string::npos;
  ASSERT_TRUE(serving);
  // Bounded: a listener that never sees the end fails the test instead of holding it.
  FILE* listen = ::popen((env() + "timeout 120 script -qfec " + shell_quote(shell_quote(TAVRIN_BIN) + " listen") + " /dev/null").c_str(), "r");
  ASSERT_NE(listen, nullptr);
  std::string shown;
  while (shown.find("listening") == std::string::npos && std::fgets(line, sizeof line, listen)) shown += line;
  ASSERT_NE(shown.find("tavrin: listening to the running instance"), std::string::npos) << shown;

  auto scan = tavrin("invoke media_library_scan_path " + scan_args("false"));
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(scan.err.find("{\"event\""), std::string::npos) << scan.err;
  // A deep link handed to the instance is an event.
  EXPECT_EQ(tavrin("tavrin://open?from=terminal").status, 0);
  while ((shown.find("completed: ") == std::string::npos || shown.find("deep-link://new-url") == std::string::npos) &&
         std::fgets(line, sizeof line, listen))
    shown += line;
  EXPECT_TRUE(std::regex_search(shown, std::regex("\rmedia_library_scan_path  completed: 5 indexed, 0 skipped, 0 errors")))
      << shown;
  EXPECT_NE(shown.find("\ndeep-link://new-url  "), std::string::npos) << shown;
  EXPECT_NE(shown.find("tavrin://open?from=terminal"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("{\"command\""), std::string::npos) << shown;
  EXPECT_EQ(shown.find("{\"event\""), std::string::npos) << shown;
  tavrin("invoke force_exit");
  ::pclose(run);
  ::pclose(listen);
}

// Failures a user can act on: what is wrong and where, in the form the command line's failures have.
TEST_F(TerminalOutput, FailuresSayWhatIsWrongAndWhere) {
  write_file(home / "a-file", "x");
  const std::string missing = (home / "gone.txt").string();
  const std::string no_folder = (home / "a-file" / "out.zip").string();
  const std::string grades = (home / "Documents/Tavrin/library/DaVinci Resolve eXchange").string();
  struct Case {
    std::string args;
    int status;
    std::string out, err;  // expected within standard output / standard error ("" = no expectation)
    bool whole_err = false;  // `err` is all of standard error
  };
  const std::string gone = ": No such file or directory (os error 2)";
  const Case cases[] = {
      {"invoke relaunch_app", 1, "",
       R"({"kind":"other","message":"there is no running application to relaunch; start it with `tavrin run`"})"},
      {"listen", 1, "", "tavrin: no running instance to listen to"},
      {"invoke register_exit_blocker '[1,2]'", 1, "", "the arguments of register_exit_blocker must be a JSON object"},
      {"invoke register_exit_blocker '[1,2]'", 1, "", "not an array"},
      {"invoke register_exit_blocker '\"text\"'", 1, "", "not a string"},
      // The shell's own refusals are a JSON string on one line; an unknown name's holds the nearest names.
      {"invoke register_exit_blocker '[1,2]'", 1, "",
       R"x("the arguments of register_exit_blocker must be a JSON object such as '{\"key\":\"value\"}', not an array )x"
       R"x((tavrin help register_exit_blocker lists its keys)")x" "\n", true},
      {"invoke register_exit_blocker '{bad'", 1, "", R"x("the arguments of register_exit_blocker are not valid JSON ()x"},
      {"invoke get_gpu_inf", 1, "", "\"command get_gpu_inf not found; did you mean get_gpu_info?\"\n", true},
      // A failure names the path it is about.
      {"invoke fs_stat " + shell_quote(R"({"path":")" + missing + R"("})"), 1, "",
       R"({"kind":"io","message":")" + missing + gone + "\"}\n", true},
      {"invoke delete_grade_library_entry " + shell_quote(R"({"drxPath":")" + grades + R"(/a.drx"})"), 1, "",
       R"({"kind":"resolve","message":"调色库目录不可用: )" + grades + gone + "\"}\n", true},
      {"invoke write_clipboard_files " + shell_quote(R"({"paths":[")" + missing + R"("]})"), 1, "",
       R"({"kind":"other","message":"写入剪贴板失败: no valid files ()" + missing + gone + ")\"}\n", true},
      {"invoke fs_read_text_file " + shell_quote(R"({"path":")" + missing + R"("})"), 1, "",
       R"({"kind":"io","message":")" + missing + ": No such file or directory (os error 2)\"}"},
      {"invoke export_diagnostics " + shell_quote(R"({"outputPath":")" + no_folder + R"("})"), 1, "",
       "cannot write into " + (home / "a-file").string() + ": Not a directory (os error 20)"},
      {"invoke asr_test_sherpa_endpoint '{\"endpoint\":\"http://127.0.0.1:9/\"}'", 0,
       R"(URL 非法: URL scheme \"http\" not supported; a sherpa-onnx endpoint takes ws:// or wss://)", ""},
      {"help llm_chat_stream", 0, "  endpointId: string  (required)\n", ""},
      {"help llm_chat_stream", 0, "  options: LlmChatOptions | null  (optional)\n", ""},
      {"help llm_chat_stream", 0, "on failure (standard error, exit status 1):\n  {\"kind\": ErrorKind, \"message\": string}", ""},
      {"help llm_chat_stream", 0, "Given as false or null, it shows none.", ""},
      {"help get_gpu_info", 0, "  where ErrorKind is one of \"io\", ", ""},
      // A record a record holds is shown with its fields too.
      {"help send_workflow_notification", 0, "  WebhookNotificationConfig = { url: string; ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("tavrin " + c.args);
    auto r = tavrin(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    if (c.whole_err) {
      EXPECT_EQ(r.err, c.err);
    } else if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(no_folder));
}

}  // namespace

}  // namespace terminal_output_test
