// Runs the `tavrin` executable the way a user or script does.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct Result {
  int status = -1;
  std::string out;  // standard output and standard error together
};

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class Cli : public ::testing::Test {
protected:
  std::filesystem::path home;
  void SetUp() override {
    char tmpl[] = "/tmp/tavrin-cli-XXXXXX";
    home = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(home); }

  Result tavrin(const std::string& args) {
    std::string cmd = "env -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME HOME=" + quote(home) +
                      " " TAVRIN_BIN " " + args + " 2>&1";
    Result r;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
};

}  // namespace

TEST_F(Cli, InvokeAnswersAndRejectsAsTheShellDoes) {
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"invoke get_gpu_info", 0, {"null\n"}},
      {"invoke get_gpu_info '{\"x\":1}'", 0, {"null\n"}},
      {"invoke Get_gpu_info", 1, {"Get_gpu_info"}},
      {"invoke register_exit_blocker '{}'", 1, {"`id`"}},
      {"invoke register_exit_blocker '{\"id\":1,\"reason\":\"r\"}'", 1, {"`id`", "expected a string"}},
      {"invoke register_exit_blocker '{\"id\":\"a\",\"reason\":\"r\"}'", 0, {"null\n"}},
      {"invoke register_exit_blocker '{\"id\":\"a\"'", 1, {"`id`", "bytes payload"}},
      {"invoke force_exit", 0, {"null\n"}},
  };
  for (const auto& c : cases) {
    auto r = tavrin(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    for (const auto& e : c.expect) EXPECT_NE(r.out.find(e), std::string::npos) << c.args << "\n" << r.out;
  }
}

TEST_F(Cli, CommandsAndBindings) {
  auto commands = tavrin("commands");
  ASSERT_EQ(commands.status, 0);
  for (const char* s : {"\"name\": \"get_gpu_info\"", "\"asynchronous\": false", "\"docs\": \" 注册退出阻止器\""})
    EXPECT_NE(commands.out.find(s), std::string::npos) << s;
  auto bindings = tavrin("bindings");
  ASSERT_EQ(bindings.status, 0);
  for (const char* s : {"async getGpuInfo()", "async registerExitBlocker(id: string, reason: string)",
                        "toastNotification: {", "export type ToastNotification = { title: string; message: string; type: NotificationType };"})
    EXPECT_NE(bindings.out.find(s), std::string::npos) << s;
}
