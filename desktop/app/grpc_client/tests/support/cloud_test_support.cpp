/*
 * Prepares a process for tests that call the cloud and clears it again so that the next fixture
 * starts afresh. CloudFixture installs a memory secret store, builds the application on a manual
 * clock, starts a fake cloud and points the endpoint variable at it. Tests then script replies,
 * call the application and wait in drive(), while the two recorders collect what it emits and
 * logs. The default store, log sink, environment variables and channels are process-wide, so two
 * fixtures or two log recorders must not be alive at the same time.
 */
#include "cloud_test_support.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "tavrin/auth/auth.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/storage/secure_storage.hpp"
#include "tavrin/task_poller/runtime.hpp"
#include "test_support/app_harness.hpp"

namespace cloud_test {

namespace ss = tavrin_app_lib::secure_storage;

namespace {
std::string b64url(std::string_view in) { return common::base64::encode(in, common::base64::Variant::UrlNoPadding); }
}  // namespace

std::string make_token_with_payload(std::string_view payload_json) {
  return b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(payload_json) + ".c2ln";
}

std::string make_token(std::string_view sub, std::int64_t exp) {
  // sub is pasted in verbatim and must need no JSON escaping; sub a with exp 5 gives
  // {"sub":"a","exp":5}.
  return make_token_with_payload(R"({"sub":")" + std::string(sub) + R"(","exp":)" + std::to_string(exp) + "}");
}

EventRecorder::EventRecorder(tavrin_app_lib::shell::App& app) : app_(app) {
  // The callback holds this, so the recorder must be destroyed before the application; declaring
  // it after the fixture gives that order.
  id_ = app_.listen([this](std::string_view name, const std::string& payload) {
    std::lock_guard lock(m_);
    events_.push_back({std::string(name), payload});
  });
}
EventRecorder::~EventRecorder() { app_.unlisten(id_); }
std::vector<Event> EventRecorder::all() const {
  std::lock_guard lock(m_);
  return events_;
}
std::vector<Event> EventRecorder::named(std::string_view name) const {
  std::lock_guard lock(m_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

LogRecorder::LogRecorder() {
  common::log::set_level(common::log::Level::Trace);
  common::log::set_sink([this](common::log::Level, std::string_view, std::string_view message) {
    std::lock_guard lock(m_);
    lines_.emplace_back(message);
  });
}
LogRecorder::~LogRecorder() {
  common::log::set_sink({});
  common::log::set_level(common::log::Level::Info);
}
std::vector<std::string> LogRecorder::lines() const {
  std::lock_guard lock(m_);
  return lines_;
}
std::size_t LogRecorder::count_containing(std::string_view text) const {
  std::lock_guard lock(m_);
  std::size_t n = 0;
  // Counts lines, so a text that occurs twice in one line adds 1.
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

void point_cloud_at(const std::string& url, const std::string& ca_file) {
  ::setenv("GRPC_SERVER_URL", url.c_str(), 1);
  // Unset when empty, so a file named by an earlier call does not linger.
  if (ca_file.empty()) ::unsetenv("TAVRIN_CLOUD_CA_FILE");
  else ::setenv("TAVRIN_CLOUD_CA_FILE", ca_file.c_str(), 1);
  tavrin_app_lib::grpc_client::reset_channels_for_tests();
}

int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free loopback port";
    if (fd >= 0) ::close(fd);
    return 0;
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

CloudFixture::CloudFixture() {
  clock = std::make_shared<common::ManualClock>();
  store = ss::make_memory_store();
  ss::set_default_store(store);
  ss::clear_all_auth_keys();
  (void)tavrin_app_lib::auth::PENDING_LOGIN_STATE.take();
  app = std::make_unique<tavrin_app_lib::shell::App>(
      tavrin_app_lib::shell::App::Options{test_support::app_paths(dir), clock, 4, 4});
  auto started = fake_cloud::FakeCloud::start();
  if (!started) {
    ADD_FAILURE() << started.error();
    return;
  }
  cloud = std::move(*started);
  point_cloud_at(cloud->url());
}

CloudFixture::~CloudFixture() {
  // Followed tasks end quietly before the application goes.
  if (auto rt = app->state<tavrin_app_lib::task_poller::TaskRuntime>()) rt->stop();
  // The application goes before the fake cloud, so that work still under way has a peer until it
  // is idle.
  app->wait_idle();
  app.reset();
  cloud.reset();
  tavrin_app_lib::grpc_client::reset_channels_for_tests();
  ss::clear_all_auth_keys();
}

// Expiry is counted on the manual clock: a test that advances it by 3600 seconds reaches the
// token's exp.
void CloudFixture::sign_in(std::string refresh, std::string sub) {
  (void)ss::set_secure(ss::kRefreshToken, refresh);
  (void)ss::set_secure(ss::kAccessToken, make_token(sub, now() + 3600));
}

std::string CloudFixture::access_token() const {
  auto t = ss::get_secure(ss::kAccessToken);
  // A failed read and a missing value both give an empty string.
  return t && *t ? **t : std::string();
}

std::int64_t CloudFixture::now() const { return tavrin_app_lib::auth::unix_seconds(*clock); }

void CloudFixture::script(std::string_view method, std::vector<fake_cloud::Reply> replies) {
  auto ok = cloud->script(method, std::move(replies));
  if (!ok) ADD_FAILURE() << ok.error();
}

void CloudFixture::load_scenario(std::string_view file_name) {
  auto ok = cloud->load_json_file(std::string(TAVRIN_FAKE_CLOUD_SCENARIOS) + "/" + std::string(file_name));
  if (!ok) ADD_FAILURE() << ok.error();
}

void CloudFixture::load_scenario_file(const std::string& path, const std::string& store_url) {
  std::string text = test_support::read_file(path);
  // The search resumes after the inserted text, so a store_url that itself held the placeholder
  // would not loop; 9 is the placeholder's length.
  for (auto at = text.find("{{STORE}}"); at != std::string::npos; at = text.find("{{STORE}}", at + store_url.size()))
    text.replace(at, 9, store_url);
  auto ok = cloud->load_json(text);
  ASSERT_TRUE(ok) << ok.error();
}

bool CloudFixture::drive(const std::function<bool()>& done, bool advance, int rounds) {
  auto rt = tavrin_app_lib::task_poller::TaskRuntime::of(*app);
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (advance && rt->pending() > 0) {
      // A timer already due is left to fire by itself; the clock moves only forward.
      if (auto due = rt->next_due(); due && *due > clock->now()) clock->advance(*due - clock->now());
    }
  }
  // The last round may have moved the clock, so the condition is checked once more.
  return done();
}

}  // namespace cloud_test
