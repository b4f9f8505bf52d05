// Runs the `tavrin` executable the way a user or script does.
#include <gtest/gtest.h>

#include <signal.h>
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
    std::filesystem::create_directory(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(home); }

  std::string env() const {
    return "env -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME HOME=" + quote(home) +
           " XDG_RUNTIME_DIR=" + quote(home / "run") + " TAVRIN_APP_SOCKET=" + quote(home / "app.sock") +
           " TAVRIN_BRIDGE_SOCKET=" + quote(home / "bridge.sock") + " TAVRIN_DIALOG_ANSWER= ";
  }

  Result tavrin(const std::string& args) {
    std::string cmd = env() + TAVRIN_BIN " " + args + " 2>&1";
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

// A running instance: `invoke` goes through it, `listen` follows its events, an exit request is
// refused under a blocker and `force_exit` ends it with code 0.
TEST_F(Cli, ARunningInstanceAnswersInvokeAndListen) {
  FILE* run = ::popen((env() + "sh -c 'echo $$; exec " TAVRIN_BIN " run' 2>&1").c_str(), "r");
  ASSERT_NE(run, nullptr);
  char line[1024];
  ASSERT_TRUE(std::fgets(line, sizeof line, run));
  pid_t pid = std::atoi(line);
  ASSERT_TRUE(std::fgets(line, sizeof line, run));
  EXPECT_NE(std::string(line).find("http://127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(std::string(line).find("token="), std::string::npos) << line;

  FILE* listen = ::popen((env() + TAVRIN_BIN " listen 2>&1").c_str(), "r");
  ASSERT_NE(listen, nullptr);
  ASSERT_TRUE(std::fgets(line, sizeof line, listen));
  ASSERT_EQ(std::string(line), "{\"listening\":true}\n");
  // The blocker lives in the running instance, so a later exit request is refused there.
  auto reg = tavrin("invoke register_exit_blocker '{\"id\":\"job\",\"reason\":\"r\"}'");
  EXPECT_EQ(reg.status, 0) << reg.out;
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(std::fgets(line, sizeof line, listen));
  EXPECT_EQ(std::string(line), "{\"event\":\"exit-blocked-event\",\"payload\":{\"blockers\":[{\"id\":\"job\",\"reason\":\"r\"}]}}\n");
  EXPECT_EQ(::kill(pid, 0), 0) << "the instance keeps running under a blocker";
  EXPECT_EQ(tavrin("invoke force_exit").status, 0);
  int st = ::pclose(run);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ::pclose(listen);
}
