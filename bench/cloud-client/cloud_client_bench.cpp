// get_wallet_info through the command dispatcher against the fake cloud, beside the bare generated stub
// on its own channel (the floor); and get_valid_access_token with a valid token in memory.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>

#include "desktop/interface/v1/auth.grpc.pb.h"
#include "support/cloud_test_support.hpp"
#include "tavrin/auth/auth.hpp"
#include "tavrin/grpc_client/channel.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/wallet/wallet.hpp"

namespace {

using namespace tavrin_app_lib;

// Measures what the application adds on top of a plain gRPC call, and what fetching an in-memory
// token costs. Each benchmark builds its own CloudFixture, so no state passes between them. The
// two wallet benchmarks load this same canned reply, so their difference comes from the client
// side.
constexpr std::string_view kWallet =
    R"({"DesktopWalletService/GetWalletInfo": [{"message": {"balance": "1000", "frozenBalance": "200", "available": "500"}}]})";

void BM_WalletThroughDispatcher(benchmark::State& state) {
  cloud_test::CloudFixture f;
  (void)f.cloud->load_json(kWallet);
  f.sign_in();
  shell::CommandTable table;
  wallet::register_wallet_commands(table);
  std::mutex m;
  std::condition_variable cv;
  for (auto _ : state) {
    // The callback captures these flags by reference, so an iteration must not end before the
    // response has arrived.
    bool done = false, ok = false;
    shell::Invocation inv;
    inv.name = "get_wallet_info";
    inv.args = common::json::Value::object();
    inv.respond = [&](bool good, const std::string&) {
      std::lock_guard lock(m);
      done = true;
      ok = good;
      cv.notify_all();
    };
    shell::dispatch(*f.app, table, std::move(inv));
    std::unique_lock lock(m);
    // The predicate covers a response that comes before the wait starts: done is already true and
    // the wait returns at once.
    cv.wait(lock, [&] { return done; });
    if (!ok) state.SkipWithError("get_wallet_info failed");
  }
  state.SetItemsProcessed(state.iterations());
  f.cloud->reset();  // the fake keeps every call; not part of the measurement
}
BENCHMARK(BM_WalletThroughDispatcher)->UseRealTime();

void BM_WalletBareStub(benchmark::State& state) {
  // There is no sign-in here, and the context below gets no metadata.
  cloud_test::CloudFixture f;
  (void)f.cloud->load_json(kWallet);
  auto channel = grpc_client::make_channel({f.cloud->url()});
  if (!channel) return state.SkipWithError("no channel");
  auto stub = ::desktop::interface::v1::DesktopWalletService::NewStub(*channel);
  for (auto _ : state) {
    // A ClientContext serves a single RPC, so it has to be created inside the loop.
    grpc::ClientContext ctx;
    ::desktop::interface::v1::DesktopWalletInfoResponse reply;
    if (!stub->GetWalletInfo(&ctx, {}, &reply).ok()) state.SkipWithError("GetWalletInfo failed");
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WalletBareStub)->UseRealTime();

void BM_GetValidAccessToken(benchmark::State& state) {
  cloud_test::CloudFixture f;
  // Signing in before the loop keeps its cost out of the measurement.
  f.sign_in();
  common::log::set_level(common::log::Level::Info);
  for (auto _ : state) {
    auto ok = auth::get_valid_access_token(*f.app);
    if (!ok) state.SkipWithError("no valid token");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_GetValidAccessToken);

}  // namespace

BENCHMARK_MAIN();
