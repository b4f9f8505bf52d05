// Peers that never stop, met by the real program: a Bridge whose answer line never ends is refused
// with a clear error, and the program's memory stays far below what the peer would send.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "test_support/endless_peer.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;

namespace {

// The peak resident memory (KiB) `/usr/bin/time` wrote, or -1.
long peak_kib(const fs::path& report) {
  const std::string text = test_support::read_file(report);
  const auto at = text.rfind("peak ");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + 5));
}

TEST(EndlessBridge, InvokeRefusesAnAnswerLineThatNeverEnds) {
  test_support::TempDir home("tavrin-endless");
  // The socket's folder is short whatever TMPDIR is: a socket path has at most 107 bytes.
  test_support::TempDir sockets("tvb", "/tmp");
  test_support::EndlessPeer bridge(sockets / "bridge.sock", test_support::EndlessPeer::Pace::Flood);
  const fs::path report = home / "time.txt";
  const auto r = test_support::run_shell(test_support::isolated_env(home.path()) + "TAVRIN_BRIDGE_SOCKET=" +
                                         test_support::quote_path(bridge.path()) + " /usr/bin/time -f 'peak %M' -o " +
                                         test_support::quote_path(report) + " " TAVRIN_BIN " invoke get_resolve_version '{}' 2>&1");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Failed to read response: the answer is longer than 67108864 bytes"), std::string::npos) << r.out;
  // The line's bound and its copies, far below a stream that goes on until the reader leaves.
  const long peak = peak_kib(report);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 512L << 10) << "KiB";
  EXPECT_TRUE(bridge.wait_closed(1, std::chrono::seconds(30)));
  EXPECT_LT(bridge.bytes_sent(), std::uint64_t{128} << 20);
}

}  // namespace
