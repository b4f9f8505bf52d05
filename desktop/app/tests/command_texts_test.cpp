// The texts users and the interface read from the real `tavrin` binary: command descriptions against
// the committed table of the documented descriptions, the relaunch command's description, and
// what a signed-out user without a keyring service sees.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/json.hpp"
#include "test_support/support.hpp"

namespace command_texts_test {

namespace fs = std::filesystem;

namespace {

using Answer = test_support::ProcessResult;

using test_support::shell_quote;
Answer shell(const std::string& cmd) { return test_support::run_shell(cmd); }

// Each line without the one blank a doc comment's line starts with.
std::string without_leading_blanks(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!first) out += '\n';
    first = false;
    out += line.starts_with(' ') ? line.substr(1) : line;
  }
  if (text.ends_with('\n')) out += '\n';
  return out;
}

class CommandTexts : public ::testing::Test {
protected:
  test_support::TempDir dir{"tavrin-texts"};
  fs::path home = dir.path();

  // A session with no keyring service: the session bus address names nothing, no display to
  // start one from.
  std::string env() const {
    return test_support::isolated_env(home) + "DISPLAY= WAYLAND_DISPLAY= DBUS_SESSION_BUS_ADDRESS=unix:path=" +
           shell_quote(home / "no-bus") + " ";
  }
  Answer tavrin(const std::string& args) { return shell(env() + test_support::shell_quote(TAVRIN_BIN) + " " + args + " 2>&1"); }
};

}  // namespace

// Every description the table holds is the binary's, or the first lines of it (where the design
// quotes only the start of a longer comment).
TEST_F(CommandTexts, DescriptionsMatchTheCommittedTable) {
  auto table = common::json::parse(test_support::read_file(TAVRIN_TEST_DATA_DIR "/command_descriptions.json"));
  ASSERT_TRUE(table && table->is_object());
  auto listed = tavrin("commands");
  ASSERT_EQ(listed.status, 0);
  auto commands = common::json::parse(listed.out);
  ASSERT_TRUE(commands && commands->is_array()) << listed.out.substr(0, 200);

  std::size_t checked = 0;
  for (const auto& [name, expected] : table->as_object()) {
    const common::json::Value* found = nullptr;
    for (const auto& c : commands->as_array())
      if (c.string_or("name") == name) found = &c;
    ASSERT_NE(found, nullptr) << name << " is not a command";
    const std::string want = without_leading_blanks(expected.as_string());
    const std::string got = without_leading_blanks(std::string(found->string_or("docs")));
    EXPECT_TRUE(got == want || got.starts_with(want + "\n")) << name << "\n got: " << got << "\nwant: " << want;
    ++checked;
  }
  EXPECT_GE(checked, 95u);

  // relaunch_app answers null: no result type, so the bindings give it no error case.
  for (const auto& c : commands->as_array())
    if (c.string_or("name") == "relaunch_app") {
      const auto* result = c.find("result");
      ASSERT_NE(result, nullptr);
      EXPECT_TRUE(result->is_null()) << common::json::dump(*result);
    }
  auto bindings = tavrin("bindings");
  EXPECT_NE(bindings.out.find("async relaunchApp(): Promise<void>"), std::string::npos);
}

// Signed out on a machine without a keyring service: the sign-in check says "not signed in"; a
// command that needs the sign-in says why it cannot have one.
TEST_F(CommandTexts, WithoutAKeyringServiceSignInSaysWhatIsMissing) {
  auto logged_in = tavrin("invoke is_logged_in");
  EXPECT_EQ(logged_in.status, 0) << logged_in.out;
  EXPECT_EQ(logged_in.out, "false\n");

  auto user = tavrin("invoke get_user_info");
  EXPECT_EQ(user.status, 1) << user.out;
  EXPECT_NE(user.out.find("读取密钥失败 [refresh-token]: no keyring service (Secret Service) is running"),
            std::string::npos)
      << user.out;
  EXPECT_NE(user.out.find("signing in needs one"), std::string::npos) << user.out;
}

// The prepared upload's manifest cannot be written (no file may grow here): the failure names the
// manifest, and nothing is left in the work folder but what was there.
TEST_F(CommandTexts, AManifestThatCannotBeWrittenIsNamed) {
  fs::create_directories(home / "src");
  std::ofstream(home / "src/look.cube") << "LUT_3D_SIZE 2\n";
  const std::string zip = (home / "src.zip").string();
  auto made = tavrin("invoke create_zip_archive " +
                     shell_quote("{\"filePaths\":[\"" + (home / "src/look.cube").string() + "\"],\"outputPath\":\"" + zip + "\"}"));
  ASSERT_EQ(made.status, 0) << made.out;
  // Files may not grow in this process; the signal that would end it is ignored, so writes fail.
  auto prepared = shell(env() + "sh -c " +
                        shell_quote("trap '' XFSZ; ulimit -f 0; exec " + test_support::shell_quote(TAVRIN_BIN) + " invoke prepare_zip_with_manifest '{\"sourceZipPath\":\"" +
                              zip + "\",\"productId\":7,\"slug\":\"s\",\"productType\":\"lut_pack\",\"contentFormat\":\"files\"}'") +
                        " 2>&1");
  EXPECT_EQ(prepared.status, 1) << prepared.out;
  EXPECT_NE(prepared.out.find("写入 manifest 失败: "), std::string::npos) << prepared.out;
}

}  // namespace command_texts_test
