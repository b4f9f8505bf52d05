// The session bus reached within its time limit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/glib_api.hpp"
#include "common/session_bus.hpp"
#include "test_support/support.hpp"

namespace {

using namespace std::chrono_literals;

// A D-Bus address's value: every byte but the few it allows as they are written %-escaped.
std::string escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_/.\\*").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02x", c);
      out += hex;
    }
  }
  return out;
}

// Threads of this process named `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Connections waiting in the backlog of the listening socket `fd`, taken (and closed) now.
int take_connections(int fd) {
  int n = 0;
  for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
  return n;
}

// A bus that takes every connection and never answers: callers together are each answered with why once
// the limit has passed, over the one connection made for all of them; that attempt is then given up, its
// thread ending, and a later call tries the bus again.
TEST(SessionBus, ABusThatNeverAnswersHoldsNoCallerAndNoThread) {
  const auto dir = test_support::new_socket_dir("bus");
  const int bus = test_support::bind_unix_socket(dir / "bus");
  ASSERT_GE(bus, 0);
  ASSERT_EQ(::listen(bus, 16), 0);  // connections wait in the backlog, never answered
  ASSERT_EQ(::fcntl(bus, F_SETFL, O_NONBLOCK), 0);
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + escaped((dir / "bus").string())).c_str(), 1);

  std::vector<std::future<common::Expected<GDBusConnection*, std::string>>> callers;
  for (int i = 0; i < 3; ++i) callers.push_back(std::async(std::launch::async, [] { return common::glib::session_bus(1s); }));
  for (auto& c : callers) {
    ASSERT_EQ(c.wait_for(test_support::time_limit()), std::future_status::ready);
    auto reached = c.get();
    ASSERT_FALSE(reached);
    EXPECT_EQ(reached.error(), "the session bus did not answer within 1 s");
  }
  EXPECT_TRUE(test_support::wait_until([] { return threads_named("tavrin-bus-open") == 0; }));
  EXPECT_EQ(take_connections(bus), 1);

  auto again = common::glib::session_bus(200ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the session bus did not answer within 1 s");
  EXPECT_TRUE(test_support::wait_until([] { return threads_named("tavrin-bus-open") == 0; }));
  EXPECT_EQ(take_connections(bus), 1);

  if (kept) ::setenv("DBUS_SESSION_BUS_ADDRESS", kept->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::close(bus);
  std::filesystem::remove_all(dir);
}

// A bus that answers: every caller gets the one shared connection, made once, also after the earlier
// callers gave theirs back; no caller makes another connection or starts another thread for it. Run in a
// process of its own on a bus of its own (dbus-run-session), since GIO ends a process whose shared
// connection closes.
TEST(SessionBus, EveryCallerGetsTheOneConnection) {
  if (!std::getenv("TAVRIN_SESSION_BUS_CHILD")) {
    if (test_support::run_shell("command -v dbus-run-session >/dev/null").status != 0) GTEST_SKIP() << "dbus-run-session is needed";
    const auto child = test_support::run_shell(
        "TAVRIN_SESSION_BUS_CHILD=1 dbus-run-session -- " + test_support::shell_quote(std::filesystem::read_symlink("/proc/self/exe").string()) +
        " --gtest_filter=SessionBus.EveryCallerGetsTheOneConnection 2>&1");
    EXPECT_EQ(child.status, 0) << child.out;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    return;
  }
  auto first = common::glib::session_bus();
  ASSERT_TRUE(first) << first.error();
  const std::string name = common::glib::GioApi::get().g_dbus_connection_get_unique_name(*first);
  common::glib::GobjectApi::get().g_object_unref(*first);
  // The thread that made the connection ends a moment after its caller was answered.
  ASSERT_TRUE(test_support::wait_until([] { return threads_named("tavrin-bus-open") == 0; }));
  for (int i = 0; i < 3; ++i) {
    auto again = common::glib::session_bus();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(common::glib::GioApi::get().g_dbus_connection_get_unique_name(*again), name);
    EXPECT_EQ(threads_named("tavrin-bus-open"), 0);
    common::glib::GobjectApi::get().g_object_unref(*again);
  }
}

}  // namespace
