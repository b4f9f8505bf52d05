// Where the program keeps a user's files when HOME does not say: the user's home from the password
// database, or no start at all. Run as users of the test's own in a private mount namespace: their
// password entries are bound over /etc/passwd there and /tmp is a file system of its own, so what the
// program leaves in /tmp is seen exactly and nothing outside the namespace is touched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support/support.hpp"

namespace home_process_test {

namespace {

using test_support::shell_quote;

// A script's first lines in a mount namespace of its own whose /tmp is a fresh file system (`name`
// names it), and its helpers. The program is read before the mount and copied into the new /tmp
// (/tmp/.program/tavrin, which every user can run): the checkout may lie below /tmp, which the mount
// hides, or below a folder other users cannot pass through. "private-tmp" is said once /tmp is the
// namespace's own. `bare ARGS...` runs a program with a bare environment (no HOME, no XDG folders, the
// cloud on a closed port of the loopback) and ends it after half the test's time; `wait_address FILE
// PID` waits as long for the address the start PID prints into FILE, and no longer than PID runs: where
// it ended first, its exit status and what it printed are said.
std::string private_tmp(const std::string& name) {
  const auto half = test_support::time_limit().count() / 2;
  return "set -e\nmount --make-rprivate /\nexec 3<" + shell_quote(TAVRIN_BIN) + "\nmount -t tmpfs -o mode=1777 " + name +
         " /tmp\necho private-tmp\nmkdir -m 755 /tmp/.program\ncat <&3 >/tmp/.program/tavrin\nexec 3<&-\n"
         "chmod 755 /tmp/.program/tavrin\ntavrin=/tmp/.program/tavrin\n"
         "bare() { timeout -k 5 " + std::to_string(half) +
         " env -i PATH=/usr/bin:/bin TAVRIN_DIALOG_ANSWER= GRPC_SERVER_URL=http://127.0.0.1:9 \"$@\"; }\n"
         "wait_address() {\n"
         "  n=0\n"
         "  until grep -q http://127.0.0.1: \"$1\"; do\n"
         "    if ! kill -0 \"$2\" 2>/dev/null; then\n"
         "      wait \"$2\"; echo \"no address: the start ended with status $? and printed: $(cat \"$1\")\"; return 1\n"
         "    fi\n"
         "    [ $n -lt " + std::to_string(half * 10) + " ] || { echo \"no address in " + std::to_string(half) +
         " s: $(cat \"$1\")\"; return 1; }\n"
         "    sleep 0.1; n=$((n+1))\n"
         "  done\n"
         "}\n";
}

test_support::ProcessResult in_namespace(const std::string& script) {
  return test_support::run_shell("unshare -m sh -c " + shell_quote(script) + " 2>&1");
}

// The uids of the test's users: not in this machine's password database, so no file of a real user
// can be theirs.
bool uid_is_free(int uid) { return test_support::run_shell("getent passwd " + std::to_string(uid) + " >/dev/null").status != 0; }

TEST(Home, WithoutHomeTheFilesGoToTheUsersOwnHomeOrNothingStarts) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "acting as another user in a namespace of its own needs root, setpriv and unshare";
  int uid = 42000 + static_cast<int>(::getpid() % 1000) * 2;
  while (!uid_is_free(uid) || !uid_is_free(uid + 1)) uid += 2;
  const std::string u = std::to_string(uid), v = std::to_string(uid + 1);
  // `as USER ARGS...`: the program as that user with a bare environment (no HOME, or the one given),
  // the sockets in its home.
  const std::string script = private_tmp("tavrin-home-test") + R"(
{ cat /etc/passwd; echo "tavrin-home-a:x:)" + u + ":" + u + R"(::/tmp/home-a:/bin/sh"; echo "tavrin-home-b:x:)" + v + ":" + v +
                             R"(::/tmp/missing-b:/bin/sh"; } > /tmp/passwd
mount --bind /tmp/passwd /etc/passwd
mkdir -m 700 /tmp/home-a && chown )" + u + ":" + u + R"( /tmp/home-a
set +e
as() { who=$1; shift; bare setpriv --reuid=$who --regid=$who --clear-groups env \
  TAVRIN_APP_SOCKET=/tmp/home-a/app.sock TAVRIN_BRIDGE_SOCKET=/tmp/home-a/bridge.sock "$@"; }
as )" + u + R"( "$tavrin" invoke set_ffmpeg_custom_path '{"path":"/opt/tavrin-home/ffmpeg"}' >/tmp/invoke.out 2>&1
echo "invoke=$?"
as )" + u + R"( HOME=relative/home "$tavrin" invoke get_ffmpeg_custom_path 2>&1
as )" + u + R"( "$tavrin" run --browser >/tmp/run.out 2>&1 &
wait_address /tmp/run.out $!
as )" + u + R"( "$tavrin" invoke force_exit >/dev/null 2>&1
wait
as )" + v + R"( "$tavrin" invoke get_gpu_info >/tmp/refused.out 2>&1
echo "refused=$?"
cat /tmp/refused.out
echo "---"
cd /tmp && find . -path ./home-a -prune -o -path ./.program -prune -o -print | sort
echo "---"
cd /tmp/home-a && find . | sort
)";
  auto r = in_namespace(script);
  if (r.out.find("private-tmp\n") == std::string::npos) GTEST_SKIP() << "no private mount namespace here: " << r.out;
  const auto first = r.out.find("---\n"), second = r.out.find("---\n", first + 4);
  ASSERT_NE(second, std::string::npos) << r.out;
  const std::string said = r.out.substr(0, first), in_tmp = r.out.substr(first + 4, second - first - 4),
                    in_home = r.out.substr(second + 4);
  // The first user's files, setting, log, desktop entry and scheme handler are in its own home,
  // HOME unset or relative.
  EXPECT_NE(said.find("invoke=0"), std::string::npos) << r.out;
  EXPECT_NE(said.find("/opt/tavrin-home/ffmpeg"), std::string::npos) << r.out;
  for (const char* file : {"./.local/share/app.tavrin.desktop/data.db", "./.local/state/app.tavrin.desktop/logs",
                           "./.local/share/applications/app.tavrin.desktop.desktop", "./.config/mimeapps.list"})
    EXPECT_NE(in_home.find(std::string(file) + "\n"), std::string::npos) << file << " in\n" << in_home << "\n" << r.out;
  // Nothing of either user in /tmp: only what the test itself put there.
  EXPECT_EQ(in_tmp, ".\n./invoke.out\n./passwd\n./refused.out\n./run.out\n") << r.out;
  // The second user, whose entry names a home that is not there, is refused with a line that says so.
  EXPECT_NE(said.find("refused=1"), std::string::npos) << r.out;
  EXPECT_NE(said.find("no home folder"), std::string::npos) << r.out;
  EXPECT_NE(said.find("/tmp/missing-b"), std::string::npos) << r.out;
  EXPECT_NE(said.find("set HOME"), std::string::npos) << r.out;
}

// Another user's /tmp/tavrin-<uid>, where a long home without XDG_RUNTIME_DIR keeps its sockets: the
// start is refused with the folder, its owner and the way out named, and the way out starts it. The
// folder is planted in a /tmp of the namespace's own.
TEST(Home, AnotherUsersShortRuntimeFolderIsNamedWithItsOwnerAndTheWayOut) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "a private /tmp needs root and unshare";
  const std::string home = "/tmp/home-" + std::string(120, 'h');
  const std::string uid = std::to_string(::getuid());
  const std::string script = private_tmp("tavrin-runtime-test") + R"(
mkdir -p )" + home + R"( /tmp/tavrin-)" + uid + R"( /tmp/own-run
chown 65534:65534 /tmp/tavrin-)" + uid + R"(
chmod 700 /tmp/own-run
set +e
as() { bare HOME=)" + home + R"( TAVRIN_APP_SOCKET=/tmp/app.sock TAVRIN_BRIDGE_SOCKET=/tmp/bridge.sock "$@"; }
as "$tavrin" run --browser >/tmp/refused.out 2>&1
echo "refused=$?"
cat /tmp/refused.out
as XDG_RUNTIME_DIR=/tmp/own-run "$tavrin" run --browser >/tmp/run.out 2>&1 &
wait_address /tmp/run.out $!
grep -q http://127.0.0.1: /tmp/run.out && echo started
as XDG_RUNTIME_DIR=/tmp/own-run "$tavrin" invoke force_exit >/dev/null 2>&1
wait
)";
  auto r = in_namespace(script);
  if (r.out.find("private-tmp\n") == std::string::npos) GTEST_SKIP() << "no private mount namespace here: " << r.out;
  EXPECT_NE(r.out.find("refused=1"), std::string::npos) << r.out;
  for (const std::string& part : {"/tmp/tavrin-" + uid, std::string("belongs to user 65534"), std::string("XDG_RUNTIME_DIR")})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
  EXPECT_NE(r.out.find("started"), std::string::npos) << r.out;
}

// Another user's app.tavrin.desktop in the user's own runtime folder, where the instance keeps its
// sockets and lock: the start is refused with the folder, its owner and the way out, and nothing of the
// other user's is used.
TEST(Home, AnotherUsersFolderInTheRuntimeFolderIsNamedWithItsOwnerAndTheWayOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user's needs root";
  test_support::TempDir dir("tavrin runtime owner");
  // In /tmp itself, whatever TMPDIR says: a runtime folder too long for a socket's address is not used.
  char short_run[] = "/tmp/tavrin-rt-XXXXXX";
  ASSERT_NE(::mkdtemp(short_run), nullptr);
  struct Remove {
    std::string path;
    ~Remove() { test_support::run_shell("rm -rf " + shell_quote(path)); }
  } remove{short_run};
  const std::string run = std::string(short_run) + "/run", theirs = run + "/app.tavrin.desktop";
  const auto r = test_support::run_shell("mkdir -m 700 " + shell_quote(run) + " && mkdir " + shell_quote(theirs) + " && chown 65534 " +
                                         shell_quote(theirs) + " && " + test_support::isolated_env(dir / "home") +
                                         "XDG_RUNTIME_DIR=" + shell_quote(run) + " timeout 60 " + shell_quote(TAVRIN_BIN) +
                                         " run --browser 2>&1; echo \"status=$?\"; ls -A " + shell_quote(theirs));
  EXPECT_NE(r.out.find("status=1"), std::string::npos) << r.out;
  for (const std::string& part : {theirs + " belongs to user 65534", std::string("XDG_RUNTIME_DIR")})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
  EXPECT_EQ(r.out.substr(r.out.find("status=")).find('\n'), r.out.substr(r.out.find("status=")).size() - 1)
      << "nothing made in their folder: " << r.out;
}

// A data folder that refuses is named, with the system's reason, beside SQLite's own text: the folder
// that takes no new file, the one that would not make it, a database file that is a folder. Run as
// another user in a /tmp of the namespace's own (the owner of a folder is never refused by its mode).
TEST(Home, AFolderThatRefusesTheDatabaseIsNamedWithTheReason) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "acting as another user in a namespace of its own needs root, setpriv and unshare";
  struct Case {
    std::string made;  // run in the home before the program
    std::string said;
  };
  const std::string data = "/tmp/h/.local/share/app.tavrin.desktop";
  const std::vector<Case> cases = {
      {"mkdir -p " + data + " && chmod 500 " + data, "the folder " + data + " refused a new file: Permission denied"},
      {"mkdir -p /tmp/h/.local/share && chmod 500 /tmp/h/.local/share",
       "the folder /tmp/h/.local/share refused to make app.tavrin.desktop: Permission denied"},
      {"mkdir -p " + data + "/data.db", data + "/data.db cannot be opened for reading and writing: Is a directory"},
  };
  for (const auto& c : cases) {
    const std::string script = private_tmp("tavrin-refusal-test") + R"(
mkdir -m 700 /tmp/h
chown 65534:65534 /tmp/h
setpriv --reuid=65534 --regid=65534 --clear-groups sh -c ')" + c.made + R"('
set +e
bare setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp/h \
  TAVRIN_APP_SOCKET=/tmp/h/app.sock TAVRIN_BRIDGE_SOCKET=/tmp/h/bridge.sock "$tavrin" invoke db_get_migration_info
echo "exit=$?"
)";
    auto r = in_namespace(script);
    if (r.out.find("private-tmp\n") == std::string::npos) GTEST_SKIP() << "no private mount namespace here: " << r.out;
    EXPECT_NE(r.out.find("exit=1"), std::string::npos) << c.made << ": " << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << c.made << ": " << r.out;
    EXPECT_NE(r.out.find("(code: 14)"), std::string::npos) << c.made << ": " << r.out;
  }
}

}  // namespace

}  // namespace home_process_test
