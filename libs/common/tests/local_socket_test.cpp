#include "common/local_socket.hpp"
#include "test_support/support.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace common::local_socket;
using namespace std::chrono_literals;

namespace {

using test_support::TempDir;
using test_support::SocketDir;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A client: sends `request` (then ends its side unless `keep_open`), returns everything it reads
// until the server closes.
std::string exchange(const fs::path& path, std::string_view request, bool keep_open = false) {
  auto fd = connect_same_user(path);
  if (!fd) return "connect: " + fd.error().message();
  write_all(*fd, request);
  if (!keep_open) ::shutdown(*fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(*fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(*fd);
  return out;
}

// Echoes each line back upper-cased, until the client closes.
Server::Handler echo() {
  return [](const std::shared_ptr<Connection>& c) {
    std::string line;
    while (c->read_line(line) == Connection::Read::Line) {
      for (auto& ch : line) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      c->write(line + "\n");
    }
  };
}

}  // namespace

TEST(LocalSocket, BindsPrivatelyAndReplacesOnlyItsOwnStaleSocket) {
  SocketDir d;
  auto path = d.path() / "s.sock";
  {
    auto server = Server::start({.path = path}, echo());
    ASSERT_TRUE(server) << server.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(exchange(path, "abc\nxyz"), "ABC\n");  // the unfinished line is not answered

    // A socket that is still served is not taken over.
    auto second = Server::start({.path = path}, echo());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().value(), EADDRINUSE);
    (*server)->stop();
    EXPECT_TRUE(fs::exists(path));  // stop leaves the file; the owner removes it
  }
  // The socket of a run that ended is replaced.
  auto again = Server::start({.path = path}, echo());
  ASSERT_TRUE(again);
  EXPECT_EQ(exchange(path, "q\n"), "Q\n");
  (*again)->stop();

  // Someone else's file at the path: not removed, by start nor by the old server's clean-up.
  fs::remove(path);
  std::ofstream(path) << "not a socket";
  EXPECT_FALSE((*again)->remove_socket_file());
  EXPECT_FALSE(Server::start({.path = path}, echo()));
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_FALSE(OwnedSocketFile::record(path).remove());

  // A path too long for a socket address.
  auto too_long = Server::start({.path = d.path() / std::string(200, 'x')}, echo());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().value(), ENAMETOOLONG);
}

TEST(LocalSocket, ReadingLimitsAndTimeouts) {
  SocketDir d;
  auto path = d.path() / "s.sock";
  std::mutex m;
  std::vector<std::string> seen;
  auto server = Server::start({.path = path}, [&](const std::shared_ptr<Connection>& c) {
    std::string line;
    Connection::ReadOptions o{.max_bytes = 8, .timeout = 200ms, .final_line_at_end = true};
    for (;;) {
      auto r = c->read_line(line, o);
      std::lock_guard lock(m);
      switch (r) {
        case Connection::Read::Line: seen.push_back("line:" + line); continue;
        case Connection::Read::TooLong: seen.push_back("too long"); break;
        case Connection::Read::TimedOut: seen.push_back("timed out"); break;
        case Connection::Read::End: seen.push_back("end"); break;
        case Connection::Read::Failed: seen.push_back("failed"); break;
      }
      return;
    }
  });
  ASSERT_TRUE(server);
  exchange(path, "a\nb");
  exchange(path, "0123456789", true);
  {
    auto fd = connect_same_user(path);
    ASSERT_TRUE(fd);
    char c;
    EXPECT_EQ(::recv(*fd, &c, 1, 0), 0);  // closed by the server after its time-out
    ::close(*fd);
  }
  (*server)->stop();
  EXPECT_EQ(seen, (std::vector<std::string>{"line:a", "line:b", "end", "too long", "timed out"}));
}

// A stop wakes a handler waiting for something that never comes, one blocked reading and one waiting
// for the end of a client that has only ended its writing (which is still there, and told so); a
// handler that never returns does not hold the stop up beyond its bound.
TEST(LocalSocket, StopWakesEveryClientWithinItsBound) {
  SocketDir d;
  auto path = d.path() / "s.sock";
  // The stuck handler outlives this test's frame (the stop does not wait for it), so what it waits on
  // is shared with it rather than on this stack.
  auto release_stuck = std::make_shared<std::atomic<bool>>(false);
  auto server = Server::start({.path = path, .stop_bound = 600ms}, [&, release_stuck](const std::shared_ptr<Connection>& c) {
    std::string line;
    if (c->read_line(line) != Connection::Read::Line) return;
    if (line == "wait") {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, c->stop_token(), [] { return false; });
      c->write("stopping\n");
    } else if (line == "stuck") {
      while (!*release_stuck) std::this_thread::sleep_for(5ms);
    } else if (line == "follow") {
      std::this_thread::sleep_for(20ms);  // its writing's end has come
      const bool gone = c->peer_closed();
      c->wait_for_end();
      c->write(gone ? "gone\n" : c->stop_token().stop_requested() ? "stopping\n" : "ended\n");
    } else {
      c->wait_for_end();
    }
  });
  ASSERT_TRUE(server);
  std::vector<std::thread> clients;
  std::vector<std::string> answers(4);
  const char* requests[] = {"wait\n", "read\n", "stuck\n", "follow\n"};
  for (int i = 0; i < 4; ++i) clients.emplace_back([&, i] { answers[i] = exchange(path, requests[i], i != 3); });
  while ((*server)->active_clients() < 4) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  (*server)->stop();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);
  clients[0].join();
  clients[1].join();
  EXPECT_EQ(answers[0], "stopping\n");
  EXPECT_EQ(answers[1], "");
  clients[3].join();
  EXPECT_EQ(answers[3], "stopping\n");
  clients[2].join();  // its connection was shut down even though its handler goes on
  *release_stuck = true;
  // Later clients are refused.
  EXPECT_FALSE(connect_same_user(path));
}

TEST(LocalSocket, ClientsBeyondTheCapWaitAndFinishedOnesAreReaped) {
  SocketDir d;
  auto path = d.path() / "s.sock";
  std::atomic<int> running{0}, most{0};
  std::atomic<bool> slow{true};
  auto server = Server::start({.path = path, .max_clients = 2}, [&](const std::shared_ptr<Connection>& c) {
    int now = ++running;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    if (slow) std::this_thread::sleep_for(30ms);
    c->write("ok\n");
    --running;
  });
  ASSERT_TRUE(server);
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 6; ++i)
    clients.emplace_back([&] {
      if (exchange(path, "") == "ok\n") ++answered;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 6);
  EXPECT_EQ(most, 2);

  // One client after another: the thread count stays where it was.
  slow = false;
  auto before = thread_count();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(exchange(path, ""), "ok\n");
  while ((*server)->active_clients() > 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(thread_count(), before);
  (*server)->stop();
  EXPECT_TRUE((*server)->remove_socket_file());
  EXPECT_FALSE(fs::exists(path));
}

// Workers are kept between clients: a burst of clients at once is served side by side, and once
// it is over only a few idle workers stay; a stop while clients keep arriving ends every worker.
TEST(LocalSocket, ABurstLeavesOnlyAFewWorkersAndAStopEndsThemAll) {
  SocketDir d;
  auto path = d.path() / "s.sock";
  std::atomic<int> running{0}, most{0};
  auto server = Server::start({.path = path}, [&](const std::shared_ptr<Connection>& c) {
    int now = ++running;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(100ms);
    c->write("ok\n");
    --running;
  });
  ASSERT_TRUE(server);
  std::this_thread::sleep_for(20ms);
  const auto before = thread_count();
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 24; ++i)
    clients.emplace_back([&] {
      if (exchange(path, "") == "ok\n") ++answered;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 24);
  EXPECT_GT(most, 8);  // served side by side, not one after another
  test_support::wait_until([&] { return thread_count() <= before; }, 10ms);
  EXPECT_LE(thread_count(), before);

  std::atomic<bool> go{true};
  std::thread arriving([&] {
    while (go) exchange(path, "");
  });
  std::this_thread::sleep_for(50ms);
  (*server)->stop();
  go = false;
  arriving.join();
  EXPECT_EQ((*server)->active_clients(), 0u);
  EXPECT_FALSE(connect_same_user(path));
}

// A process's clients beyond its share are told the refusal once their request comes (and never see a
// reset), and at the cap the client that has waited longest for a line is let go for a new one.
TEST(LocalSocket, RefusalsAreToldAndIdleClientsMakeRoomAtTheCap) {
  SocketDir d;
  auto path = d.path() / "s.sock";
  auto server = Server::start({.path = path, .max_clients = 3, .max_clients_per_peer = 2, .refusal = "busy\n"}, echo());
  ASSERT_TRUE(server);
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(*connect_same_user(path));
    write_all(held.back(), "a\n");
    char b[2];
    ASSERT_EQ(::recv(held.back(), b, 2, MSG_WAITALL), 2);  // served: both are counted now
  }
  EXPECT_EQ(exchange(path, "third\n"), "busy\n");
  EXPECT_EQ(exchange(path, "fourth\n", true), "busy\n");
  for (int fd : held) ::close(fd);
  (*server)->stop();

  std::mutex served_m;
  std::vector<std::shared_ptr<Connection>> served;
  auto room = Server::start({.path = path, .max_clients = 2, .let_go_idle_at_cap = true}, [&](const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard lock(served_m);
      served.push_back(c);
    }
    echo()(c);
  });
  ASSERT_TRUE(room);
  int oldest = *connect_same_user(path), newer = *connect_same_user(path);
  timeval bound{30, 0};
  for (int fd : {oldest, newer}) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char b[2];
  for (int fd : {oldest, newer}) {
    write_all(fd, "a\n");
    ASSERT_EQ(::recv(fd, b, 2, MSG_WAITALL), 2);
  }
  // Both handlers back to waiting for a line, a moment after their answers.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        std::lock_guard lock(served_m);
        return served.size() == 2 && served[0]->waiting_since() && served[1]->waiting_since();
      },
      1ms));
  // Both places are taken by clients waiting for their next line: a third is served at once all the
  // same, and the one that waited longest is let go (its stream ends) while the other is kept.
  EXPECT_EQ(exchange(path, "c\n"), "C\n");
  EXPECT_EQ(::recv(oldest, b, 1, 0), 0);
  write_all(newer, "d\n");
  ASSERT_EQ(::recv(newer, b, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(b, 2), "D\n");
  ::close(oldest);
  ::close(newer);
}

// Crowds of clients that stay, after bursts of clients that left together: below the cap every one of
// them is served at once (workers that ended count for nothing), and at the cap with
// `let_go_idle_at_cap` a newcomer is still served while the longest waiting is let go.
TEST(LocalSocket, CrowdsThatStayAfterABurstAreServedRoundAfterRound) {
  SocketDir d;
  struct Case {
    const char* name;
    bool let_go;
    std::size_t crowd;  // clients held in each round, past the burst
  };
  const Case cases[] = {{"below the cap", false, 12}, {"at the cap, letting the idlest go", true, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = d.path() / "s.sock";
    auto server = Server::start({.path = path, .max_clients = 16, .let_go_idle_at_cap = c.let_go}, echo());
    ASSERT_TRUE(server);
    // Connected, its line sent and answered within a bound; -1 when it is not answered.
    const auto served = [&] {
      auto fd = connect_same_user(path);
      if (!fd) return -1;
      timeval bound{5, 0};
      ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      char b[2];
      if (!write_all(*fd, "a\n") || ::recv(*fd, b, 2, MSG_WAITALL) != 2) {
        ::close(*fd);
        return -1;
      }
      return *fd;
    };
    for (int round = 0; round < 20; ++round) {
      std::vector<int> held;
      for (int i = 0; i < 16; ++i) held.push_back(served());  // the burst, which leaves together
      ASSERT_EQ(std::count(held.begin(), held.end(), -1), 0) << "round " << round;
      for (int fd : held) ::close(fd);
      held.clear();
      while (held.size() < c.crowd && (held.empty() || held.back() >= 0)) held.push_back(served());
      EXPECT_EQ(std::count(held.begin(), held.end(), -1), 0) << "round " << round << ", client " << held.size();
      for (int fd : held)
        if (fd >= 0) ::close(fd);
      if (HasFailure()) break;
    }
    (*server)->stop();
  }
}
