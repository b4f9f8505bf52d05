// Requests per second for "/" (the page with its fresh nonces) and for a 450 KB script, served
// by the interface transport and by `python3 -m http.server` and nginx (when installed) from the
// same decoded files, in the same run: every round sends one request to each, the order turning
// from round to round. One connection per request for all, since the static server speaks
// HTTP/1.0. The script is asked for twice of the transport: as a client without Accept-Encoding
// (decoded bytes, "tavrin") and as a browser ("Accept-Encoding: gzip, deflate, br": the stored
// brotli stream, about a quarter of the bytes, "tavrin_br"); python and nginx (without a brotli
// module) send the decoded file to both, so only "tavrin" does the same work as they do.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/embedded_ui/serve.hpp"
#include "tavrin/transport/server.hpp"
#include "test_support/support.hpp"

const tavrin_app_lib::embedded_ui::AssetTable& bench_ui();

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace tavrin_app_lib;

namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'";

struct Servers {
  std::unique_ptr<transport::Server> tavrin;
  pid_t python = -1, nginx = -1;
  uint16_t python_port = 0, nginx_port = 0;
  fs::path dir;

  static uint16_t free_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }
  static pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  static bool wait_listening(uint16_t port) {
    for (int i = 0; i < 200; ++i) {
      try {
        asio::io_context ioc;
        tcp::socket s(ioc);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        return true;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    return false;
  }

  Servers() {
    transport::ServerOptions o;
    o.assets = &bench_ui();
    o.policy = std::string(kPolicy);
    o.threads = 2;
    tavrin = std::move(*transport::Server::start(o, {}));
    // The same files, decoded, for the static server.
    dir = test_support::new_temp_dir("tavrin-bench");
    for (const auto& f : bench_ui().files()) {
      auto bytes = bench_ui().get(f.key);
      fs::path p = dir / std::string(f.key.substr(1));
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                               static_cast<std::streamsize>(bytes->size()));
    }
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    python_port = free_port();
    python = spawn({PYTHON3, "-m", "http.server", std::to_string(python_port), "--bind", "127.0.0.1", "--directory",
                    dir.string()});
    wait_listening(python_port);
    std::string binary;
    for (const char* c : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
      if (::access(c, X_OK) == 0) binary = c;
    if (!binary.empty()) {
      nginx_port = free_port();
      fs::path conf = dir.parent_path() / (dir.filename().string() + "-nginx");
      fs::create_directories(conf / "logs");
      std::ofstream(conf / "nginx.conf")
          << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 2;\ndaemon off;\npid " << (conf / "nginx.pid").string()
          << ";\nerror_log " << (conf / "logs/error.log").string()
          << ";\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n  default_type application/octet-stream;\n"
             "  types { text/html html; text/css css; application/javascript js; }\n"
             "  server { listen 127.0.0.1:" << nginx_port << "; root " << dir.string() << "; }\n}\n";
      nginx = spawn({binary, "-p", conf.string(), "-c", (conf / "nginx.conf").string()});
      if (nginx <= 0 || !wait_listening(nginx_port)) nginx_port = 0;
    }
  }
  ~Servers() {
    for (pid_t p : {python, nginx}) {
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    fs::remove_all(dir.parent_path() / (dir.filename().string() + "-nginx"));
    fs::remove_all(dir);
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

size_t fetch(uint16_t port, const std::string& target, const std::string& bearer, bool br = false) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  if (br) req.set(http::field::accept_encoding, "gzip, deflate, br");
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(16 << 20);
  http::read(s, buf, p);
  if (p.get().result() != http::status::ok) throw std::runtime_error("status " + std::to_string(p.get().result_int()));
  return p.get().body().size();
}

struct Peer {
  std::string name;
  uint16_t port;
  std::string bearer, target;
  bool br = false;
};

void run(benchmark::State& state, const std::string& ours, const std::string& theirs, bool with_br) {
  auto& s = servers();
  std::vector<Peer> peers{{"tavrin", s.tavrin->port(), s.tavrin->token(), ours}};
  if (with_br) peers.push_back({"tavrin_br", s.tavrin->port(), s.tavrin->token(), ours, true});
  peers.push_back({"python", s.python_port, "", theirs});
  if (s.nginx_port) peers.push_back({"nginx", s.nginx_port, "", theirs});
  const size_t n = peers.size();
  std::vector<double> seconds(n, 0);
  std::vector<size_t> bytes(n, 0);
  size_t round = 0, done = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < n; ++k) {
      size_t i = (round + k) % n;
      auto t0 = std::chrono::steady_clock::now();
      bytes[i] = fetch(peers[i].port, peers[i].target, peers[i].bearer, peers[i].br);
      seconds[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    ++round;
    ++done;
  }
  auto rate = [&](size_t i) { return seconds[i] > 0 ? static_cast<double>(done) / seconds[i] : 0.0; };
  for (size_t i = 0; i < n; ++i) {
    state.counters[peers[i].name + "_req/s"] = rate(i);
    state.counters[peers[i].name + "_bytes"] = static_cast<double>(bytes[i]);
  }
  for (size_t i = 0; i < n; ++i)
    if (!peers[i].name.starts_with("tavrin")) {
      state.counters["tavrin/" + peers[i].name] = rate(0) / std::max(rate(i), 1e-9);
      if (with_br) state.counters["tavrin_br/" + peers[i].name] = rate(1) / std::max(rate(i), 1e-9);
    }
  state.SetItemsProcessed(state.iterations());
}

void BM_NewConnection_Page(benchmark::State& st) { run(st, "/", "/index.html", false); }
void BM_NewConnection_Script450K(benchmark::State& st) { run(st, "/_nuxt/big.js", "/_nuxt/big.js", true); }

// What decoding the script costs by itself (the transport does it once, on the first request).
void BM_Decode_Script450K(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(bench_ui().get("/_nuxt/big.js"));
  st.SetItemsProcessed(st.iterations());
}
void BM_Serve_Page_NoNetwork(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(embedded_ui::serve(bench_ui(), "/", kPolicy));
  st.SetItemsProcessed(st.iterations());
}

}  // namespace

BENCHMARK(BM_NewConnection_Page)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NewConnection_Script450K)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Decode_Script450K);
BENCHMARK(BM_Serve_Page_NoNetwork);
BENCHMARK_MAIN();
