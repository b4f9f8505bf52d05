// The application's socket for the Bridge plugin, held by another user, as the real `tavrin run` meets
// it: the instance runs without it and tells the page and the log whose it is and the way out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/home.hpp"
#include "test_support/page_socket.hpp"
#include "test_support/support.hpp"

namespace app_socket_process_test {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using test_support::shell_quote;

// A socket of uid 65534 at the path TAVRIN_APP_SOCKET names (a decoy in the test's folder, where the
// default /tmp/tavrin_app.sock of another user would stand): a page that connects after the start gets
// a toast that names the path, its owner and TAVRIN_APP_SOCKET; the log says it too; the other user's
// socket is left where and as it was.
TEST(AppSocket, AnotherUsersSocketIsToldToThePageAndTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user's needs root to make (chown)";
  const fs::path home = test_support::new_socket_dir("tavrin-app-sock");
  const fs::path decoy = home / "decoy" / "tavrin_app.sock";
  fs::create_directories(decoy.parent_path());
  const int held = test_support::bind_unix_socket(decoy);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::listen(held, 4), 0);
  ASSERT_EQ(::lchown(decoy.c_str(), 65534, 65534), 0);
  struct stat before{};
  ASSERT_EQ(::lstat(decoy.c_str(), &before), 0);

  auto instance = test_support::start_instance("env -u DISPLAY -u WAYLAND_DISPLAY " + test_support::isolated_env(home) +
                                               " DBUS_SESSION_BUS_ADDRESS=disabled: TAVRIN_APP_SOCKET=" + shell_quote(decoy) +
                                               " sh -c " + shell_quote("echo $$; exec " + shell_quote(TAVRIN_BIN) + " run --browser") +
                                               " 2>&1");
  ASSERT_TRUE(instance.failure.empty()) << instance.failure;

  boost::asio::io_context ioc;
  websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
  test_support::open_page_socket(ws, instance.port, instance.token);
  // Each read waits at most 30 s: a notice that never comes fails the test instead of holding it.
  timeval limit{30, 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  nlohmann::json toast;
  for (int frames = 0; frames < 100 && toast.is_null(); ++frames) {
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    ASSERT_FALSE(ec) << "no toast came: " << ec.message();
    auto m = nlohmann::json::parse(beast::buffers_to_string(b.data()), nullptr, false);
    if (m.is_object() && m.value("type", "") == "event" && m.value("event", "") == "toast-notification") toast = m["payload"];
  }
  ASSERT_TRUE(toast.is_object());
  EXPECT_EQ(toast.value("type", ""), "warn");
  const std::string message = toast.value("message", "");
  const std::string owner = common::user_name(65534);
  // The owner is named once, with the uid (common::user_name says both).
  EXPECT_TRUE(message.starts_with(decoy.string() + " belongs to " + owner + ", not to " + common::user_name(::geteuid()) +
                                  " who runs this program")) << message;
  EXPECT_NE(owner.find("65534"), std::string::npos) << owner;
  EXPECT_NE(message.find("TAVRIN_APP_SOCKET="), std::string::npos) << message;
  EXPECT_NE(message.find("Bridge plugin"), std::string::npos) << message;
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
  test_support::kill_instance(instance.pid, instance.out);

  std::string log;
  std::error_code fec;
  for (const auto& f : fs::directory_iterator(home / ".local/state/app.tavrin.desktop/logs", fec)) log += test_support::read_file(f.path());
  EXPECT_NE(log.find("[IPC] The application's socket is taken: " + message), std::string::npos) << log;
  struct stat after{};
  ASSERT_EQ(::lstat(decoy.c_str(), &after), 0) << "the other user's socket was removed";
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ::close(held);
  fs::remove_all(home, fec);
}

}  // namespace app_socket_process_test
