// A program that cannot load OpenSSL when a command first needs it: a library of that name that is no
// library (a decoy folder of the test's own, first on LD_LIBRARY_PATH) ends the command with a line
// that names the library and a failing exit status, never by a signal.
#include <gtest/gtest.h>

#include <string>

#include "test_support/support.hpp"

namespace openssl_process_test {

namespace {

using test_support::quote_path;

TEST(OpenSsl, ALibsslThatCannotBeLoadedEndsTheCommandWithAnExitStatusAndAReason) {
  test_support::TempDir home("tavrin-openssl-home");
  test_support::TempDir decoy("tavrin-openssl-decoy");
  test_support::write_file(decoy / "libssl.so.3", "not a shared library\n");
  const std::string seconds = std::to_string(test_support::time_limit().count() / 2);
  // A WebSocket endpoint over TLS makes its TLS context first: OpenSSL's first call, before any
  // connection (port 1 of the loopback, where nothing answers anyway).
  auto r = test_support::run_shell("cd " + quote_path(home.path()) + " && " + test_support::isolated_env(home.path()) +
                                   "LD_LIBRARY_PATH=" + quote_path(decoy.path()) + " timeout -k 5 " + seconds + " " + test_support::shell_quote(TAVRIN_BIN) + " invoke asr_test_sherpa_endpoint '{\"endpoint\":\"wss://127.0.0.1:1/\"}' 2>&1; echo \"status=$?\"");
  // 1 where OpenSSL is loaded on its first call (the shipped form); 127 from the loader where the
  // program links it (a sanitizer build). Past 128: a signal.
  const bool refused = r.out.find("status=1\n") != std::string::npos || r.out.find("status=127\n") != std::string::npos;
  EXPECT_TRUE(refused) << r.out;
  EXPECT_NE(r.out.find("libssl.so.3"), std::string::npos) << r.out;
}

}  // namespace

}  // namespace openssl_process_test
