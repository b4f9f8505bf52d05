// Bridge RPC costs, measured against the real plugin code under Node.js.
//   BM_SocatEchoPersistent  one connection, one line out and back per iteration (the floor)
//   BM_SocatEchoPerConnection  a new connection per line, as every Bridge call makes one; socat forks a
//                              child for each connection, so this is not a floor
//   BM_AcceptLoopEchoPerConnection  the same against an accept loop in this program that serves each
//                              connection itself (no fork, no thread): the floor for a connection per call
//   BM_RpcCall / BM_RpcCallAsync  "Resolve.GetVersionString" through the plugin
//   BM_TimelineListing5000  GetItemListInTrack on a track of 5,000 items (handles made, then released)

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fake_bridge/fake_bridge.hpp>
#include <filesystem>
#include <memory>
#include <thread>

#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "test_support/support.hpp"

namespace rpc = resolve_client::rpc;

namespace {

int connect_to(const std::string& path, int attempts = 1) {
  for (int i = 0; i < attempts; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // socat binds before it listens
  }
  return -1;
}

// socat serving an echo on a Unix socket.
class SocatEcho {
 public:
  explicit SocatEcho(bool fork_per_connection) {
    dir_ = test_support::new_socket_dir("tvbench");
    path_ = dir_ + "/echo.sock";
    std::string listen = "UNIX-LISTEN:" + path_ + (fork_per_connection ? ",fork" : "");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("socat", "socat", listen.c_str(), "PIPE", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(path_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~SocatEcho() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  pid_t pid_ = -1;
};

const std::string kLine = R"({"id":1,"path":"Resolve.GetVersionString","params":[]})" "\n";

bool echo_once(int fd) {
  if (::send(fd, kLine.data(), kLine.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kLine.size())) return false;
  std::size_t got = 0;
  char buf[256];
  while (got < kLine.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void BM_SocatEchoPersistent(benchmark::State& state) {
  SocatEcho echo(false);
  int fd = connect_to(echo.path(), 200);
  if (fd < 0) {
    state.SkipWithError("socat not available");
    return;
  }
  for (auto _ : state)
    if (!echo_once(fd)) state.SkipWithError("echo failed");
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocatEchoPersistent)->UseRealTime();

void BM_SocatEchoPerConnection(benchmark::State& state) {
  SocatEcho echo(true);
  if (int probe = connect_to(echo.path(), 200); probe >= 0) ::close(probe);
  for (auto _ : state) {
    int fd = connect_to(echo.path());
    if (fd < 0 || !echo_once(fd)) state.SkipWithError("echo failed");
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocatEchoPerConnection)->UseRealTime();

// An echo of one line per connection on a Unix socket, served by one thread that accepts, reads the
// line, writes it back and closes, one connection after another.
class AcceptLoopEcho {
 public:
  AcceptLoopEcho() {
    dir_ = test_support::new_socket_dir("tvbench");
    path_ = dir_ + "/echo.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 128) != 0) return;
    thread_ = std::thread([this] {
      char buf[512];
      for (;;) {
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // the listener was shut down
        std::size_t got = 0;
        while (got < kLine.size()) {
          const ssize_t n = ::recv(c, buf + got, sizeof buf - got, 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        if (got > 0) (void)::send(c, buf, got, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~AcceptLoopEcho() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int listener_ = -1;
  std::thread thread_;
};

void BM_AcceptLoopEchoPerConnection(benchmark::State& state) {
  AcceptLoopEcho echo;
  for (auto _ : state) {
    int fd = connect_to(echo.path(), 200);
    if (fd < 0 || !echo_once(fd)) state.SkipWithError("echo failed");
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptLoopEchoPerConnection)->UseRealTime();

std::unique_ptr<fake_bridge::FakeBridge>& bridge() {
  static std::unique_ptr<fake_bridge::FakeBridge> b;
  if (!b) b = std::make_unique<fake_bridge::FakeBridge>();
  return b;
}

void BM_RpcCall(benchmark::State& state) {
  bridge();
  for (auto _ : state) {
    auto r = rpc::rpc_call("Resolve.GetVersionString", {});
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcCall)->UseRealTime();

void BM_RpcCallAsync(benchmark::State& state) {
  bridge();
  for (auto _ : state) {
    auto r = rpc::rpc_call_async("Resolve.GetVersionString", {});
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcCallAsync)->UseRealTime();

void BM_TimelineListing5000(benchmark::State& state) {
  auto& b = bridge();
  auto project = rpc::api::get_current_project();
  if (!project) {
    state.SkipWithError("no project");
    return;
  }
  auto timeline = project->get_current_timeline().value().value();
  auto have = timeline.get_item_list_in_track("video", 1).value().size();
  if (have < 5000) b->control({{"cmd", "fill"}, {"items", 5000 - have}});
  for (auto _ : state) {
    auto items = timeline.get_item_list_in_track("video", 1);
    if (!items || items->size() != 5000) state.SkipWithError("listing failed");
    state.PauseTiming();
    items = {};
    rpc::handle::wait_for_pending_releases();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_TimelineListing5000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Dropping 5,000 handles: the time until every release has reached the plugin.
void BM_Release5000(benchmark::State& state) {
  auto project = rpc::api::get_current_project();
  if (!project) {
    state.SkipWithError("no project");
    return;
  }
  auto timeline = project->get_current_timeline().value().value();
  for (auto _ : state) {
    state.PauseTiming();
    auto items = timeline.get_item_list_in_track("video", 1);
    state.ResumeTiming();
    items = {};
    rpc::handle::wait_for_pending_releases();
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_Release5000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
