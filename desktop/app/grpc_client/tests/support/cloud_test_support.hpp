#pragma once
// Test support for everything that calls the cloud: the fake cloud, the in-memory secret store, a
// signed-in user, tokens, and recorders of events and log lines.
//
//   cloud_test::CloudFixture f;                 // memory store, fake cloud, endpoint pointed at it
//   f.sign_in();                                // refresh token stored, valid access token in memory
//   auto r = wallet::get_wallet_info(*f.app);   // goes out with "authorization: Bearer …"
//   f.cloud->calls("DesktopWalletService/GetWalletInfo");
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/storage/secret_store.hpp"
#include "test_support/support.hpp"

namespace cloud_test {

// An unsigned JSON Web Token ("alg": "none") with this payload.
std::string make_token_with_payload(std::string_view payload_json);
std::string make_token(std::string_view sub, std::int64_t exp);

struct Event {
  std::string name;
  std::string payload;
};

// Every event the application emits, in order.
class EventRecorder {
 public:
  explicit EventRecorder(tavrin_app_lib::shell::App& app);
  ~EventRecorder();
  std::vector<Event> all() const;
  std::vector<Event> named(std::string_view name) const;
  std::size_t count(std::string_view name) const { return named(name).size(); }

 private:
  tavrin_app_lib::shell::App& app_;
  int id_ = 0;
  mutable std::mutex m_;
  std::vector<Event> events_;
};

// Every log line at any level while it lives.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  std::vector<std::string> lines() const;
  std::size_t count_containing(std::string_view text) const;

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// A private folder, an application handle on a manual clock, the in-memory secret store as the
// process-wide store, a plain fake cloud and GRPC_SERVER_URL pointing at it. The process's channels,
// tokens and pending login are reset, so fixtures can follow each other in one process.
struct CloudFixture {
  CloudFixture();
  ~CloudFixture();

  // Refresh token `refresh` in the store and an access token for `sub` valid for an hour.
  void sign_in(std::string refresh = "refresh-1", std::string sub = "acct-1");
  // The access token currently in memory (empty when none).
  std::string access_token() const;
  std::int64_t now() const;  // the clock's Unix second
  void script(std::string_view method, std::vector<fake_cloud::Reply> replies);
  void load_scenario(std::string_view file_name);  // a file of testing/fake-cloud/scenarios
  // The scenario file at `path` with `store_url` in place of each "{{STORE}}" (the object store's
  // address in the scenarios of generated outputs).
  void load_scenario_file(const std::string& path, const std::string& store_url);
  // Waits (real time, at most `rounds` milliseconds or so) for `done`; when `advance`, moves the clock
  // to each timer of the follow-ups that waits.
  bool drive(const std::function<bool()>& done, bool advance = true, int rounds = 20000);

  test_support::TempDir home{"tavrin-cloud-test"};  // removed with everything in it, last
  std::filesystem::path dir = home.path();
  std::shared_ptr<common::ManualClock> clock;
  std::shared_ptr<tavrin_app_lib::secure_storage::MemorySecretStore> store;
  std::unique_ptr<tavrin_app_lib::shell::App> app;
  std::unique_ptr<fake_cloud::FakeCloud> cloud;
};

// Points the process's cloud endpoint at `url` and forgets the stored channels.
void point_cloud_at(const std::string& url, const std::string& ca_file = {});
// A loopback port on which nothing listens (it was free a moment ago).
int unused_port();

}  // namespace cloud_test
