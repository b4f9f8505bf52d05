// The real `tavrin` program under the load shapes of real use: an answer that arrives all at once
// from a local model server, through every channel that carries it; clients that stop reading; a
// crowd of other local users holding every connection they may while the owner works, then a stop;
// a crowd of calls to a cloud that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include "test_support/beast.hpp"
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_cloud/fake_cloud.hpp"
#include "test_support/socket_crowd.hpp"
#include "test_support/sse_server.hpp"
#include "test_support/page_socket.hpp"
#include "test_support/support.hpp"

namespace transport_load_process_test {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using test_support::proc_status_kb;
using test_support::shell_quote;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The index a delta of the burst carries at the start of its content ("content":"00001234 …").
long delta_index(std::string_view message) {
  static constexpr std::string_view kKey = R"("content":")";
  auto at = message.find(kKey);
  if (at == std::string_view::npos || message.find(R"("event":"delta")") == std::string_view::npos) return -1;
  return std::strtol(std::string(message.substr(at + kKey.size(), 8)).c_str(), nullptr, 10);
}

class Load : public ::testing::Test {
 protected:
  fs::path home;
  FILE* run_out = nullptr;
  pid_t pid = -1;
  uint16_t port = 0;
  std::string token;

  void SetUp() override {
    home = test_support::new_socket_dir("tavrin-load");
  }
  void TearDown() override {
    test_support::kill_instance(pid, run_out);
    fs::remove_all(home);
  }

  // No display and no proxy: the instance serves the browser form and reaches the model server directly.
  std::string env() const {
    return "env -u DISPLAY -u WAYLAND_DISPLAY -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY " +
           test_support::isolated_env(home);
  }
  fs::path command_socket() const { return test_support::sockets_of(home) / "run/app.tavrin.desktop/command.sock"; }
  fs::path log_file() const { return home / ".local/state/app.tavrin.desktop/logs/Tavrin.log"; }

  void start(const std::string& vars = "") {
    auto started = test_support::start_instance(env() + vars + " sh -c " + shell_quote("echo $$; exec " + shell_quote(TAVRIN_BIN) + " run") + " 2>&1");
    run_out = started.out;
    pid = started.pid;
    port = started.port;
    token = started.token;
    ASSERT_TRUE(started.failure.empty()) << started.failure;
  }
  // The instance started with the write time-out given (ms), and the local model server saved as the
  // chat endpoint "local".
  void start_with_model(llm_test::SseServer& model, int write_timeout_ms) {
    start("TAVRIN_WRITE_TIMEOUT_MS=" + std::to_string(write_timeout_ms));
    ASSERT_GT(port, 0);
    auto saved = tavrin("invoke llm_save_custom_endpoint " +
                        shell_quote(R"({"endpoint":{"id":"local","name":"Local","baseUrl":")" + model.base() +
                              R"(","apiKey":null,"models":["m"]}})"));
    ASSERT_EQ(saved.status, 0) << saved.out;
  }
  // The status the instance ended with once asked to stop with SIGTERM, as a user's `kill` does.
  int terminate() {
    ::kill(pid, SIGTERM);
    std::string rest;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, run_out)) rest.append(buf, n);
    int st = ::pclose(run_out);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "ended with status " << (WIFEXITED(st) ? WEXITSTATUS(st) : -1) << ", by signal "
        << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << "; its last output:\n" << rest.substr(rest.size() > 6000 ? rest.size() - 6000 : 0);
    return st;
  }

  test_support::ProcessResult tavrin(const std::string& args) {
    return test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " " + args + " 2>&1");
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // receive_buffer: a fixed size for the socket's receive buffer, or 0 for the kernel's own.
  std::unique_ptr<websocket::stream<tcp::socket>> open_ws(asio::io_context& ioc, int receive_buffer = 0) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    ws->next_layer().open(tcp::v4());
    if (receive_buffer > 0) ws->next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    test_support::open_page_socket(*ws, port, token);
    return ws;
  }

  // What a WebSocket client read of a streamed chat answer: its deltas in order, then the response.
  struct StreamRead {
    long deltas = 0, messages = 0;
    std::string answer;
  };
  // Reads until the response; `pace` runs after each message (a slow reader waits there). A failure
  // (the session closed, a delta lost or out of order) is reported and ends the read.
  static StreamRead read_stream(websocket::stream<tcp::socket>& ws, const std::function<void(long)>& pace = {}) {
    StreamRead r;
    for (beast::flat_buffer b; r.answer.empty(); b.clear()) {
      beast::error_code ec;
      ws.read(b, ec);
      if (ec) {
        ADD_FAILURE() << "the session was closed after " << r.deltas << " deltas: " << ec.message();
        break;
      }
      std::string m = beast::buffers_to_string(b.data());
      ++r.messages;
      if (m.starts_with(R"({"type":"response")")) r.answer = m;
      else if (long i = delta_index(m); i >= 0) {
        if (i != r.deltas) {
          ADD_FAILURE() << "a delta was lost or came out of order: " << i << " after " << r.deltas;
          break;
        }
        ++r.deltas;
      }
      if (pace) pace(r.messages);
    }
    return r;
  }

  // A connection to the instance's command socket.
  int connect_command_socket() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, command_socket().c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool logged(const std::string& text) const { return test_support::read_file(log_file()).find(text) != std::string::npos; }
  bool wait_logged(const std::string& text) const {
    return test_support::wait_until([&] { return logged(text); }, 20ms);
  }
};

// About 50 MB of deltas (500 bytes each), sent by the local model server as fast as the socket takes them.
struct Burst {
  static constexpr long kDeltas = 100'000;
  llm_test::Script script;
  explicit Burst(long deltas = kDeltas) {
    const std::string filler(470, 'w');
    std::string part;
    char index[24];
    for (long i = 0; i < deltas; ++i) {
      std::snprintf(index, sizeof index, "%08ld", i);
      part += llm_test::piece(std::string(index) + " " + filler, "\n\n");
      if (part.size() >= 256 * 1024) script.parts.push_back(std::exchange(part, {}));
    }
    part += "data: [DONE]\n\n";
    script.parts.push_back(std::move(part));
  }
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const auto& p : script.parts) n += p.size();
    return n;
  }
};

constexpr std::string_view kChat =
    R"({"endpointId":"local","model":"m","messages":[{"role":"user","content":"hi"}],"options":null,"onEvent":1})";

// A 50 MB answer at once: through the WebSocket and through the command socket (with a `tavrin
// listen` following it) the caller gets every delta, in order, and the instance's memory stays a
// small part of the answer; a client of either that stops reading is let go at the write time-out,
// and the instance goes on serving.
TEST_F(Load, AnAnswerThatArrivesAtOnceReachesEveryClientThatReads) {
  llm_test::SseServer model;
  Burst burst;
  model.chat(burst.script);
  ASSERT_NO_FATAL_FAILURE(start_with_model(model, 3000));
  std::printf("answer: %ld deltas, %.1f MB\n", Burst::kDeltas, burst.bytes() / 1e6);

  // Through the WebSocket.
  {
    asio::io_context ioc;
    auto ws = open_ws(ioc);
    auto t0 = std::chrono::steady_clock::now();
    ws->write(asio::buffer(R"({"type":"invoke","id":1,"cmd":"llm_chat_stream","args":)" + std::string(kChat) + "}"));
    const auto read = read_stream(*ws);
    EXPECT_EQ(read.answer, R"({"type":"response","id":1,"ok":true,"data":null})");
    EXPECT_EQ(read.deltas, Burst::kDeltas);
    std::printf("WebSocket: %ld messages, %ld deltas in %.2f s, instance peak RSS %ld MB\n", read.messages, read.deltas,
                seconds_since(t0), proc_status_kb(pid, "VmHWM") / 1024);
    RecordProperty("websocket_seconds", std::to_string(seconds_since(t0)));
  }

  // Through the command socket, a `tavrin listen` following.
  {
    FILE* listen = ::popen((env() + " sh -c " + shell_quote("echo $$; exec " + shell_quote(TAVRIN_BIN) + " listen") + " 2>&1").c_str(), "r");
    ASSERT_TRUE(listen);
    char line[1024];
    ASSERT_TRUE(std::fgets(line, sizeof line, listen));
    const pid_t listen_pid = std::atoi(line);
    ASSERT_TRUE(std::fgets(line, sizeof line, listen));
    EXPECT_STREQ(line, "{\"listening\":true}\n");
    long heard = 0;
    std::thread listener([&] {
      std::string l;
      for (int c; (c = std::fgetc(listen)) != EOF;) {
        if (c != '\n') {
          l.push_back(static_cast<char>(c));
          continue;
        }
        if (l.find(R"("command":"llm_chat_stream")") != std::string::npos && delta_index(l) == heard) ++heard;
        l.clear();
        if (heard == Burst::kDeltas) break;
      }
    });
    int fd = connect_command_socket();
    ASSERT_GE(fd, 0);
    auto t0 = std::chrono::steady_clock::now();
    std::string req = R"({"invoke":"llm_chat_stream","args":)" + std::string(kChat) + "}\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    long next = 0, lines = 0;
    std::string buffer, answer;
    char chunk[65536];
    while (answer.empty()) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      ASSERT_GT(n, 0) << "the command socket was closed after " << next << " deltas";
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t from = 0;
      for (std::size_t nl; (nl = buffer.find('\n', from)) != std::string::npos; from = nl + 1) {
        std::string_view l(buffer.data() + from, nl - from);
        ++lines;
        if (!l.starts_with(R"({"channel")")) {
          answer = l;
          break;
        }
        long i = delta_index(l);
        if (i < 0) continue;
        ASSERT_EQ(i, next) << "a delta was lost or came out of order";
        ++next;
      }
      buffer.erase(0, from);
    }
    ::close(fd);
    EXPECT_EQ(answer, R"({"ok":true,"answer":null})");
    EXPECT_EQ(next, Burst::kDeltas);
    const double took = seconds_since(t0);
    listener.join();
    ::kill(listen_pid, SIGTERM);
    ::pclose(listen);
    EXPECT_EQ(heard, Burst::kDeltas) << "`tavrin listen` missed deltas";
    std::printf("command socket: %ld lines, %ld deltas in %.2f s (tavrin listen: %ld), instance peak RSS %ld MB\n",
                lines, next, took, heard, proc_status_kb(pid, "VmHWM") / 1024);
  }
#if !defined(TAVRIN_SANITIZED)
  // Memory figures under AddressSanitizer are its own (quarantine, shadow memory).
  EXPECT_LT(proc_status_kb(pid, "VmHWM"), 400 * 1024) << "the answer was held in the instance's memory";
#endif

  // Clients that ask and then take nothing: each is let go at its write time-out, and the command
  // that waited on it ends.
  {
    asio::io_context ioc;
    auto ws = open_ws(ioc);
    ws->next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    auto t0 = std::chrono::steady_clock::now();
    ws->write(asio::buffer(R"({"type":"invoke","id":1,"cmd":"llm_chat_stream","args":)" + std::string(kChat) + "}"));
    EXPECT_TRUE(wait_logged("Closing a session that took nothing for 3000 ms"));
    std::printf("WebSocket client that stopped reading let go after %.1f s\n", seconds_since(t0));

    int fd = connect_command_socket();
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string req = R"({"invoke":"llm_chat_stream","args":)" + std::string(kChat) + "}\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // It takes nothing: the instance's end shows as the peer's hang-up, with what was sent still unread.
    pollfd p{fd, POLLRDHUP, 0};
    t0 = std::chrono::steady_clock::now();
    const bool ended = ::poll(&p, 1, 60'000) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
    std::printf("command socket client that stopped reading let go after %.1f s\n", seconds_since(t0));
    ::close(fd);
    EXPECT_TRUE(ended) << "the command socket kept a client that did not read";
    auto r = tavrin("invoke get_gpu_info");
    EXPECT_EQ(r.status, 0) << r.out;
  }
  EXPECT_EQ(WEXITSTATUS(terminate()), 0);
}

// Twenty lists of 50,000 assets (some 23 MB each, three of them past what may wait for a session)
// asked at once on one WebSocket, by a client that reads as fast as it can: only one answer is sent in
// parts at a time, and the others wait for their turn before they are made, so every answer comes,
// whole, the session is kept, and the instance holds about the channel's bound for them, not the lists.
TEST_F(Load, ManyLongListsAskedAtOnceOnOneSessionAllCome) {
  constexpr int kLists = 20;
  start();
  ASSERT_GT(port, 0);
  ASSERT_EQ(test_support::sqlite3(home / ".local/share/app.tavrin.desktop/data.db",
                                  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999) "
                                  "INSERT INTO assets (key, name, type, description, created_at, updated_at) "
                                  "SELECT 'a' || i, 'Asset ' || i || ' 资产', 'prop', printf('%.*c', 250, 'd'), i, i FROM n;"),
            "");
  const long before_kb = proc_status_kb(pid, "VmRSS");
  asio::io_context ioc;
  auto ws = open_ws(ioc);
  ws->read_message_max(512u << 20);
  const auto t0 = std::chrono::steady_clock::now();
  for (int id = 1; id <= kLists; ++id)
    ws->write(asio::buffer(R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"cmd":"assets_list","args":{}})"));
  // Every answer the same list: its data compared with the first one's.
  std::string list;
  std::set<long> answered;
  std::size_t bytes = 0;
  static const std::regex head(R"(^\{"type":"response","id":(\d+),"ok":true,"data":)");
  for (beast::flat_buffer b; answered.size() < kLists; b.clear()) {
    beast::error_code ec;
    ws->read(b, ec);
    ASSERT_FALSE(ec) << "the session was closed after " << answered.size() << " answers: " << ec.message();
    const std::string m = beast::buffers_to_string(b.data());
    bytes += m.size();
    std::smatch id;
    ASSERT_TRUE(std::regex_search(m.begin(), m.begin() + std::min<std::size_t>(m.size(), 64), id, head)) << m.substr(0, 300);
    const std::string_view data = std::string_view(m).substr(id.length(0), m.size() - id.length(0) - 1);
    if (list.empty()) list = data;
    EXPECT_TRUE(data == list) << "answer " << id[1] << ": " << data.size() << " bytes against " << list.size();
    EXPECT_TRUE(answered.insert(std::stol(id[1])).second) << "answer " << id[1] << " came twice";
  }
  const double took = seconds_since(t0);
  EXPECT_TRUE(list.starts_with(R"([{)") && list.ends_with("}]") && list.size() > (20u << 20)) << list.size();
  // The session is kept: it answers the next call.
  ws->write(asio::buffer(std::string_view(R"({"type":"invoke","id":99,"cmd":"get_gpu_info","args":{}})")));
  beast::flat_buffer b;
  ws->read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), R"({"type":"response","id":99,"ok":true,"data":null})");
  const long peak_kb = proc_status_kb(pid, "VmHWM");
  std::printf("%d lists of %zu bytes on one session: %.1f MB in %.2f s; the instance's resident memory %ld MB before, "
              "peak %ld MB\n",
              kLists, list.size(), bytes / 1e6, took, before_kb / 1024, peak_kb / 1024);
  EXPECT_FALSE(logged("Closing a session"));
#if !defined(TAVRIN_SANITIZED)
  // Two lists whole would be past it.
  EXPECT_LT(peak_kb - before_kb, 2 * static_cast<long>(list.size() / 1024)) << "answers were held whole in the instance";
#endif
  EXPECT_EQ(WEXITSTATUS(terminate()), 0);
}

// A client that reads steadily but slowly through a burst of megabytes: the kernel's buffers hold
// them, and a write waiting on those completes only after the client has taken much of them, later than
// the write time-out. The client is kept for as long as it takes something, and gets every delta.
TEST_F(Load, AClientReadingSlowlyThroughABurstIsKept) {
  constexpr long kDeltas = 10'000;
  llm_test::SseServer model;
  Burst burst(kDeltas);
  model.chat(burst.script);
  ASSERT_NO_FATAL_FAILURE(start_with_model(model, 1000));
  asio::io_context ioc;
  // A receive buffer of a fixed size: its kernel then opens the window again every few kilobytes read
  // (one left to grow opens it only once a sixteenth of it is free), so a steady reader's progress
  // shows at once.
  auto ws = open_ws(ioc, 256 * 1024);
  ws->write(asio::buffer(R"({"type":"invoke","id":1,"cmd":"llm_chat_stream","args":)" + std::string(kChat) + "}"));
  std::this_thread::sleep_for(300ms);  // the burst fills the kernel's buffers
  // About 1 MB a second (a message is a delta of about 530 bytes), so that a third of the kernel's
  // 4 MB send buffer takes longer than the time-out to be taken.
  const auto read = read_stream(*ws, [](long messages) {
    if (messages % 2 == 0) std::this_thread::sleep_for(1ms);
  });
  EXPECT_EQ(read.answer, R"({"type":"response","id":1,"ok":true,"data":null})");
  EXPECT_EQ(read.deltas, kDeltas);
  EXPECT_FALSE(logged("Closing a session that took nothing"));
  EXPECT_EQ(WEXITSTATUS(terminate()), 0);
}

// Five other local users at once, each holding as many connections as one user may and then
// connecting and closing as fast as it can: the owner's requests, each on a new connection, are all
// answered; then the instance is stopped with SIGTERM while they still hold and open connections, and
// it ends cleanly.
TEST_F(Load, FiveFloodingUsersLeaveTheOwnerServedAndTheStopClean) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "acting as other users needs root and setpriv";
  start();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  // 80 held connections (more than one user may hold), three seconds of connecting and closing, the
  // count said, then more of the same until the instance is gone (at most 30 s).
  const std::string flood =
      "exec 2>/dev/null; exec {z}<> <(:); for i in $(seq 80); do exec {fd}<>/dev/tcp/127.0.0.1/" + p +
      "; done; n=0; end=$((SECONDS+3)); while [ $SECONDS -lt $end ]; do exec 3<>/dev/tcp/127.0.0.1/" + p +
      " && n=$((n+1)); exec 3>&-; read -t 0.0002 -u $z; done; echo $n; end=$((SECONDS+30)); "
      "while [ $SECONDS -lt $end ] && exec 3<>/dev/tcp/127.0.0.1/" + p + "; do exec 3>&-; read -t 0.001 -u $z; done";
  std::vector<FILE*> flooders;
  for (int uid = 65530; uid < 65535; ++uid) {
    FILE* f = ::popen(("timeout 60 setpriv --reuid=" + std::to_string(uid) +
                       " --regid=65534 --clear-groups bash -c " + shell_quote(flood)).c_str(), "r");
    ASSERT_TRUE(f);
    flooders.push_back(f);
  }
  std::this_thread::sleep_for(300ms);

  // The owner's requests, one connection each, until every flooder has said its count.
  const std::string request = "GET /s/" + token + "/ HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n";
  std::vector<double> ms;
  std::vector<std::string> wrong;
  std::vector<pollfd> said;
  for (FILE* f : flooders) said.push_back({::fileno(f), POLLIN, 0});
  auto all_said = [&] {
    ::poll(said.data(), said.size(), 0);
    return std::all_of(said.begin(), said.end(), [](const pollfd& x) { return x.revents != 0; });
  };
  while (ms.size() < 2000 && !all_said()) {
    auto t0 = std::chrono::steady_clock::now();
    const std::string got = test_support::loopback_exchange(port, request);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!got.starts_with("HTTP/1.1 200")) wrong.push_back(got.substr(0, got.find("\r\n")));
    std::this_thread::sleep_for(5ms);
  }
  long flood_connections = 0;
  for (FILE* f : flooders) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, f)) flood_connections += std::atol(line);
  }
  ASSERT_GE(ms.size(), 20u);
  EXPECT_GT(flood_connections, 500) << "the flood did not run";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << ms.size() << " owner requests failed, first: " << wrong.front();
  std::sort(ms.begin(), ms.end());
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("five flooding users (%ld connections): owner requests %zu, answered %.1f %%, p50 %.1f ms, p99 %.1f ms, "
              "worst %.1f ms\n",
              flood_connections, ms.size(), 100.0 * static_cast<double>(ms.size() - wrong.size()) / ms.size(),
              ms[ms.size() / 2], p99, ms.back());
  RecordProperty("owner_p99_ms", std::to_string(p99));
  auto r = tavrin("invoke get_gpu_info");
  EXPECT_EQ(r.status, 0) << r.out;

  // The stop, while they hold their connections and keep opening more.
  const int st = terminate();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  for (FILE* f : flooders) ::pclose(f);
}

// Followers through the command socket whose own output pauses for longer than the write time-out (a
// pager, a script that reads later): `tavrin invoke` with its standard error paused and `tavrin listen`
// with its standard output paused both read on and give every delta. A follower that truly stops
// (stopped by a signal) is cut off by the instance, and says so with a failing exit; one the instance
// ends at its exit is told so and ends with 0.
TEST_F(Load, AFollowerWhoseOutputPausesGetsEveryDeltaAndOneCutOffSaysSo) {
  constexpr long kDeltas = 20'000;  // about 10 MB
  llm_test::SseServer model;
  Burst burst(kDeltas);
  model.chat(burst.script);
  ASSERT_NO_FATAL_FAILURE(start_with_model(model, 1000));
  const auto at = [&](const char* name) { return shell_quote(home / name); };
  const auto file = [&](const char* name) { return test_support::read_file(home / name); };
  const auto deltas_in = [](const std::string& text) {
    long n = 0;
    for (auto p = text.find(R"("event":"delta")"); p != std::string::npos; p = text.find(R"("event":"delta")", p + 1)) ++n;
    return n;
  };
  const std::string chat = env() + " " + shell_quote(TAVRIN_BIN) + " invoke llm_chat_stream " + shell_quote(std::string(kChat));

  // Each output read through a pipe whose reader takes its first line, then nothing for 3 s.
  const std::string paused_reader = "{ read -r first; echo \"$first\"; : > \"$2\"; sleep 3; cat; } < \"$1\" > \"$3\"";
  ASSERT_EQ(test_support::run_shell("mkfifo " + at("listen.pipe") + " " + at("err.pipe")).status, 0);
  ASSERT_EQ(test_support::run_shell("(sh -c " + shell_quote(paused_reader) + " reader " + at("listen.pipe") + " " +
                                    at("listen.ready") + " " + at("listen.out") + " > /dev/null 2>&1 &) ; (" + env() + " " + shell_quote(TAVRIN_BIN) + " listen > " + at("listen.pipe") + " 2> " + at("listen.err") + "; echo $? > " +
                                    at("listen.status") + ") > /dev/null 2>&1 &")
                .status,
            0);
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(home / "listen.ready"); }));
  auto invoked = test_support::run_shell("(sh -c " + shell_quote(paused_reader) + " reader " + at("err.pipe") + " " +
                                         at("err.ready") + " " + at("err.out") + " > /dev/null 2>&1 &); " + chat + " 2> " +
                                         at("err.pipe") + " > " + at("invoke.out") + "; echo $?");
  EXPECT_EQ(invoked.out, "0\n");
  EXPECT_EQ(file("invoke.out"), "null\n");
  ASSERT_TRUE(test_support::wait_until([&] { return deltas_in(file("err.out")) == kDeltas; }))
      << deltas_in(file("err.out")) << " deltas on standard error";
  ASSERT_TRUE(test_support::wait_until([&] { return deltas_in(file("listen.out")) >= kDeltas; }))
      << deltas_in(file("listen.out")) << " deltas heard; " << file("listen.err");
  EXPECT_FALSE(logged("Cutting off")) << test_support::read_file(log_file());

  // A `tavrin listen` and a `tavrin invoke` stopped while the answer comes (the model holds it after
  // its first part until both are): each is cut off, and once it goes on, ends with 1 and says so.
  llm_test::Script held = burst.script;
  held.stall_at = 1;
  model.chat(held);
  const auto stopped = [&](const std::string& command, const std::string& name) {
    return "(sh -c " + shell_quote("echo $$ > \"$1\"; exec " + command) + " follower " + shell_quote(home / name) + " > " +
           shell_quote(home / (name + ".out")) + " 2> " + shell_quote(home / (name + ".err")) + "; echo $? > " +
           shell_quote(home / (name + ".status")) + ") > /dev/null 2>&1 &";
  };
  ASSERT_EQ(test_support::run_shell(stopped(env() + " " + shell_quote(TAVRIN_BIN) + " listen", "cut-listen")).status, 0);
  ASSERT_TRUE(test_support::wait_until([&] { return file("cut-listen.out").find("{\"listening\":true}") != std::string::npos; }));
  const pid_t cut_listen = std::atoi(file("cut-listen").c_str());
  ::kill(cut_listen, SIGSTOP);
  ASSERT_EQ(test_support::run_shell(stopped(chat, "cut-invoke")).status, 0);
  ASSERT_TRUE(test_support::wait_until([&] { return deltas_in(file("cut-invoke.err")) > 0; }));
  const pid_t cut_invoke = std::atoi(file("cut-invoke").c_str());
  ::kill(cut_invoke, SIGSTOP);
  model.release();
  EXPECT_TRUE(wait_logged("Cutting off a caller"));
  EXPECT_TRUE(wait_logged("Cutting off a listener"));
  ::kill(cut_listen, SIGCONT);
  ::kill(cut_invoke, SIGCONT);
  ASSERT_TRUE(test_support::wait_until([&] { return !file("cut-listen.status").empty() && !file("cut-invoke.status").empty(); }));
  EXPECT_EQ(file("cut-listen.status"), "1\n");
  EXPECT_NE(file("cut-listen.err").find("tavrin: the running instance cut this listener off"), std::string::npos)
      << file("cut-listen.err");
  EXPECT_EQ(file("cut-invoke.status"), "1\n");
  EXPECT_NE(file("cut-invoke.err").find("cuts off a caller that takes nothing"), std::string::npos)
      << file("cut-invoke.err").substr(file("cut-invoke.err").size() > 400 ? file("cut-invoke.err").size() - 400 : 0);

  // The instance's exit ends the first listener's following with its last line, and a status of 0.
  EXPECT_EQ(WEXITSTATUS(terminate()), 0);
  ASSERT_TRUE(test_support::wait_until([&] { return !file("listen.status").empty(); }));
  EXPECT_EQ(file("listen.status"), "0\n") << file("listen.err");
  // The paused reader may still be copying the pipe's last lines when the listener's status is written.
  EXPECT_TRUE(test_support::wait_until([&] { return file("listen.out").ends_with("\n{\"listening\":false}\n"); }))
      << file("listen.out").substr(file("listen.out").size() > 300 ? file("listen.out").size() - 300 : 0);
}

// A loopback port that accepts connections and never reads or answers: a cloud that is silent once
// connected to. It counts the connections it accepted.
class SilentCloud {
 public:
  SilentCloud() {
    listen_ = test_support::listen_loopback(256, port_);
    EXPECT_GE(listen_, 0);
    accepter_ = std::thread([this] {
      for (int c; (c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lock(m_);
        held_.push_back(c);
      }
    });
  }
  ~SilentCloud() {
    ::shutdown(listen_, SHUT_RDWR);
    accepter_.join();
    ::close(listen_);
    for (int c : held_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t accepted() {
    std::lock_guard lock(m_);
    return held_.size();
  }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::mutex m_;
  std::vector<int> held_;
  std::thread accepter_;
};

// Calls to a cloud that accepts and never answers: twenty at once from one page share one connection
// attempt and all fail within the connect time-out (10 s) and a second; two hundred more from a page
// that closes at once, and ten from terminals killed while they wait, are let go: they start no
// attempt of their own, neither then nor once that attempt has failed, and leave the instance free
// for the next call.
TEST_F(Load, CallsToASilentCloudShareOneAttemptAndEndWithTheirCaller) {
  static constexpr std::string_view kGone = "the caller has gone; not connecting";
  SilentCloud cloud;
  start("GRPC_SERVER_URL=" + cloud.url());
  ASSERT_GT(port, 0);
  const long threads_before = proc_status_kb(pid, "Threads");
  const auto call = [](int id) {
    return R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"cmd":"get_oauth_redirect_uri","args":{"provider":1}})";
  };
  asio::io_context ioc;
  auto page = open_ws(ioc);
  // A read that has not ended 30 s on ends with the socket.
  struct ReadBound {
    std::atomic<bool> done{false};
    std::thread thread;
    explicit ReadBound(int fd)
        : thread([this, fd] {
            for (auto until = std::chrono::steady_clock::now() + 30s; !done && std::chrono::steady_clock::now() < until;)
              std::this_thread::sleep_for(50ms);
            if (!done) ::shutdown(fd, SHUT_RDWR);
          }) {}
    ~ReadBound() {
      done = true;
      thread.join();
    }
  } bound(page->next_layer().native_handle());
  constexpr int kCalls = 20;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) page->write(asio::buffer(call(i)));
  ASSERT_TRUE(test_support::wait_until([&] { return cloud.accepted() >= 1; }));
  {
    auto gone = open_ws(ioc);
    for (int i = 0; i < 200; ++i) gone->write(asio::buffer(call(i)));
    gone->next_layer().close();
  }
  // Terminals whose `tavrin invoke` ends (killed) while its call waits: let go as well, once the
  // instance holds their connections.
  constexpr int kInvokes = 10;
  // The instance's ends of its command socket's connections carry the socket's path.
  const auto connected = [&] {
    std::istringstream unix_sockets(test_support::read_file("/proc/net/unix"));
    long n = 0;
    for (std::string line; std::getline(unix_sockets, line);) n += line.ends_with(" " + command_socket().string());
    return n - 1;  // the listening socket
  };
  std::vector<FILE*> invokes;
  std::vector<pid_t> invoke_pids;
  for (int i = 0; i < kInvokes; ++i) {
    invokes.push_back(::popen((env() + " sh -c " +
                               shell_quote("echo $$; exec " + shell_quote(TAVRIN_BIN) + " invoke get_oauth_redirect_uri '{\"provider\":1}'") +
                               " 2>&1").c_str(),
                              "r"));
    char line[64] = {};
    if (std::fgets(line, sizeof line, invokes.back())) invoke_pids.push_back(std::atoi(line));
  }
  EXPECT_TRUE(test_support::wait_until([&] { return connected() >= kInvokes; })) << connected();
  std::this_thread::sleep_for(500ms);  // their requests read and dispatched
  for (pid_t p : invoke_pids) ::kill(p, SIGKILL);
  for (FILE* f : invokes) ::pclose(f);
  const auto let_go = [&] {
    const std::string log = test_support::read_file(log_file());
    std::size_t n = 0;
    for (auto at = log.find(kGone); at != std::string::npos; at = log.find(kGone, at + 1)) ++n;
    return n;
  };
  // At once, not when the attempt they waited on ends.
  for (auto until = std::chrono::steady_clock::now() + 3s; let_go() < 200u + kInvokes && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(let_go(), 200u + kInvokes) << "calls let go of 200 + " << kInvokes;
  long threads_peak = proc_status_kb(pid, "Threads");
  std::vector<double> ends;
  for (beast::flat_buffer b; ends.size() < kCalls; b.clear()) {
    beast::error_code ec;
    page->read(b, ec);
    threads_peak = std::max(threads_peak, proc_status_kb(pid, "Threads"));
    if (ec) break;
    const std::string m = beast::buffers_to_string(b.data());
    if (!m.starts_with(R"({"type":"response")")) continue;
    EXPECT_NE(m.find(R"("ok":false)"), std::string::npos) << m;
    ends.push_back(seconds_since(t0));
  }
  ASSERT_EQ(ends.size(), std::size_t{kCalls}) << "answers that came: " << ends.size();
  std::sort(ends.begin(), ends.end());
  std::printf("twenty calls to a silent cloud failed between %.2f s and %.2f s; connections %zu; threads %ld before, "
              "%ld at most\n",
              ends.front(), ends.back(), cloud.accepted(), threads_before, threads_peak);
  EXPECT_LT(ends.back(), 11.0) << "the connect time-out is 10 s";
  EXPECT_EQ(cloud.accepted(), 1u) << "the calls shared one connection attempt";
  // The closed page's calls, queued behind the attempt, were dropped: nothing connects again.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(cloud.accepted(), 1u) << "a call of the closed page connected";
  std::printf("threads 2 s after: %ld\n", proc_status_kb(pid, "Threads"));
  // And the instance takes the next call at once: a fresh attempt.
  page->write(asio::buffer(call(kCalls)));
  EXPECT_TRUE(test_support::wait_until([&] { return cloud.accepted() >= 2; }));
  EXPECT_LT(seconds_since(t0), 30.0);
}

// Crowds of the user's other processes, five of 16 connections each, every connection having sent
// half a request and waiting: on the command socket (more than it serves at once) `tavrin invoke`
// is answered, and on the single-instance socket a second `tavrin run` hands over, each before the
// half requests' bounds (10 s and 2 s each) let them go.
TEST_F(Load, CrowdsOfHalfRequestsLeaveTheOwnersCommandsAndLaunchesServed) {
  start();
  ASSERT_GT(port, 0);
  struct Case {
    const char* socket;
    const char* half;
    const char* command;
    const char* said;  // in what the command printed
  };
  const Case cases[] = {
      {"command.sock", R"({"invoke":"get_gp)", "invoke get_gpu_info", ""},
      {"instance.sock", R"({"args":["tav)", "run", "Handed over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    const auto timed = [&](double& took) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = test_support::run_shell(env() + "timeout 20 " + shell_quote(TAVRIN_BIN) + " " + c.command + " 2>&1");
      took = seconds_since(t0);
      return r;
    };
    // What the command costs with no crowd (seconds in a sanitizer build on a loaded machine), so that
    // the bound below measures only waiting.
    double idle = 0;
    ASSERT_EQ(timed(idle).status, 0);
    for (int round = 0; round < 3; ++round) {
      test_support::SocketCrowd crowd(command_socket().parent_path() / c.socket, 5, 16, c.half);
      ASSERT_EQ(crowd.connected(), 80u) << "round " << round;
      double took = 0;
      const auto r = timed(took);
      EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.out;
      EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
      EXPECT_LT(took, idle + 4) << "round " << round;
    }
  }
}

// Followers of the user's other processes, more of them than the command socket serves at once: the
// ones past the followers' share are refused in words, and `tavrin invoke` is answered all the same.
TEST_F(Load, ACrowdOfFollowersLeavesRoomForCalls) {
  start();
  ASSERT_GT(port, 0);
  test_support::SocketCrowd crowd(command_socket(), 5, 16, "{\"listen\":true}\n");
  ASSERT_EQ(crowd.connected(), 80u);
  const auto called = test_support::run_shell(env() + "timeout 20 " + shell_quote(TAVRIN_BIN) + " invoke get_gpu_info 2>&1");
  EXPECT_EQ(called.status, 0) << called.out;
  const auto followed = test_support::run_shell(env() + "timeout 20 " + shell_quote(TAVRIN_BIN) + " listen </dev/null 2>&1");
  EXPECT_EQ(followed.status, 1) << followed.out;
  EXPECT_NE(followed.out.find("followed by 48 listeners already"), std::string::npos) << followed.out;
}

// Clients of the command socket that end their writing once their request is sent, as `nc -N`, socat
// and many scripts do, and still read: a call is answered by the cloud (its caller is not taken for
// gone), and a follower goes on hearing the progress of what is invoked.
TEST_F(Load, ClientsThatEndTheirWritingAreServedUntilTheyClose) {
  auto cloud = fake_cloud::FakeCloud::start();
  ASSERT_TRUE(cloud) << cloud.error();
  auto redirect = fake_cloud::Reply::message(R"({"redirectUri":"https://login.example/cb"})");
  redirect.delay = 200ms;
  ASSERT_TRUE((*cloud)->script("DesktopAuthService/GetOAuthRedirectUri", {redirect}));
  start("GRPC_SERVER_URL=" + (*cloud)->url());
  ASSERT_GT(port, 0);

  const int follower = connect_command_socket();
  ASSERT_GE(follower, 0);
  const std::string listen = "{\"listen\":true}\n";
  ASSERT_EQ(::send(follower, listen.data(), listen.size(), MSG_NOSIGNAL), static_cast<ssize_t>(listen.size()));
  ::shutdown(follower, SHUT_WR);
  std::string heard;
  // What the follower has heard once `want` is in it (or its connection ended, or 30 s passed).
  const auto hear = [&](std::string_view want) {
    for (auto until = std::chrono::steady_clock::now() + 30s; heard.find(want) == std::string::npos;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{follower, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char b[4096];
      const ssize_t n = ::recv(follower, b, sizeof b, 0);
      if (n <= 0) break;
      heard.append(b, static_cast<std::size_t>(n));
    }
    return heard.find(want) != std::string::npos;
  };
  ASSERT_TRUE(hear("{\"listening\":true}\n")) << heard;

  // The request, then the end of the writing side, then the answer read (socat waits up to 30 s).
  const auto called = test_support::run_shell(
      "printf '%s\\n' " + shell_quote(R"({"invoke":"get_oauth_redirect_uri","args":{"provider":1}})") +
      " | socat -t 30 - UNIX-CONNECT:" + shell_quote(command_socket()));
  EXPECT_EQ(called.out, "{\"ok\":true,\"answer\":\"https://login.example/cb\"}\n");
  EXPECT_EQ((*cloud)->calls("DesktopAuthService/GetOAuthRedirectUri").size(), 1u);

  fs::create_directories(home / "clips");
  const auto scanned = tavrin("invoke media_library_scan_path " +
                              shell_quote(R"({"path":")" + (home / "clips").string() +
                                          R"(","extractThumbnail":false,"onProgress":false})"));
  EXPECT_EQ(scanned.status, 0) << scanned.out;
  EXPECT_TRUE(hear("{\"command\":\"media_library_scan_path\",\"channel\":")) << heard;
  ::close(follower);
}

}  // namespace

}  // namespace transport_load_process_test
