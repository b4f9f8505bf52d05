// Requests per second for "/" (the page with its fresh nonces) and for a 450 KB script, served
// by the interface transport (brotli decoding on every request) and by `python3 -m http.server`
// from the same decoded files, in the same run. One connection per request for both servers,
// since the static server speaks HTTP/1.0.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tavrin/embedded_ui/serve.hpp"
#include "tavrin/transport/server.hpp"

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
  pid_t python = -1;
  uint16_t python_port = 0;
  fs::path dir;

  Servers() {
    transport::ServerOptions o;
    o.assets = &bench_ui();
    o.policy = std::string(kPolicy);
    o.threads = 2;
    tavrin = std::move(*transport::Server::start(o, {}));
    // The same files, decoded, for the static server.
    char t[] = "/tmp/tavrin-bench-XXXXXX";
    dir = ::mkdtemp(t);
    for (const auto& f : bench_ui().files()) {
      auto bytes = bench_ui().get(f.key);
      fs::path p = dir / std::string(f.key.substr(1));
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                               static_cast<std::streamsize>(bytes->size()));
    }
    {
      asio::io_context ioc;
      tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      python_port = a.local_endpoint().port();
    }
    std::string port = std::to_string(python_port), d = dir.string();
    std::vector<std::string> args = {PYTHON3, "-m", "http.server", port, "--bind", "127.0.0.1", "--directory", d};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnp(&python, PYTHON3, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 200; ++i) {  // until it listens
      try {
        asio::io_context ioc;
        tcp::socket s(ioc);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), python_port));
        break;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
  }
  ~Servers() {
    if (python > 0) {
      ::kill(python, SIGTERM);
      ::waitpid(python, nullptr, 0);
    }
    fs::remove_all(dir);
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

size_t fetch(uint16_t port, const std::string& target, const std::string& bearer) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(16 << 20);
  http::read(s, buf, p);
  if (p.get().result() != http::status::ok) throw std::runtime_error("status " + std::to_string(p.get().result_int()));
  return p.get().body().size();
}

void run(benchmark::State& state, bool ours, const std::string& target) {
  auto& s = servers();
  uint16_t port = ours ? s.tavrin->port() : s.python_port;
  std::string token = ours ? s.tavrin->token() : "";
  size_t bytes = 0;
  for (auto _ : state) bytes += fetch(port, target, token);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Tavrin_Page(benchmark::State& st) { run(st, true, "/"); }
void BM_Python_Page(benchmark::State& st) { run(st, false, "/index.html"); }
void BM_Tavrin_Script450K(benchmark::State& st) { run(st, true, "/_nuxt/big.js"); }
void BM_Python_Script450K(benchmark::State& st) { run(st, false, "/_nuxt/big.js"); }

// What decoding on every request costs by itself.
void BM_Decode_Script450K(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(bench_ui().get("/_nuxt/big.js"));
  st.SetItemsProcessed(st.iterations());
}
void BM_Serve_Page_NoNetwork(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(embedded_ui::serve(bench_ui(), "/", kPolicy));
  st.SetItemsProcessed(st.iterations());
}

}  // namespace

BENCHMARK(BM_Tavrin_Page)->UseRealTime();
BENCHMARK(BM_Python_Page)->UseRealTime();
BENCHMARK(BM_Tavrin_Script450K)->UseRealTime();
BENCHMARK(BM_Python_Script450K)->UseRealTime();
BENCHMARK(BM_Decode_Script450K);
BENCHMARK(BM_Serve_Page_NoNetwork);
BENCHMARK_MAIN();
