// The FFmpeg operations of the real program given files that only claim to be clips: a frame or a cut
// is taken of a real clip, and a "clip" that is really a concat list fails instead of reading the file
// it names, and a FIFO is refused instead of waited on. A path that is missing, unreadable, not a file
// or becomes a FIFO is told at once; a time or range past the clip's end fails naming its duration and
// leaves no file; a run that makes no progress is stopped and told, and one whose caller has gone ends;
// an `invoke` killed during its run leaves no output behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/page_socket.hpp"
#include "test_support/support.hpp"

namespace ffmpeg_inputs_process_test {

namespace fs = std::filesystem;

namespace {

using test_support::shell_quote;

TEST(FfmpegInputs, AConcatListNamedLikeAClipIsNotFollowed) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  test_support::TempDir dir{"tavrin-ffin"};
  const fs::path home = dir.path(), media = home / "media";
  fs::create_directories(media);
  // The decoy it points at: a real clip, 3 s of it, and so are the frames at 1 s.
  const fs::path secret = media / "secret.mp4", clip = media / "clip.mp4", innocent = media / "innocent.mp4";
  for (const auto& p : {secret, clip})
    ASSERT_EQ(test_support::run_shell("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 3 -pix_fmt yuv420p -y " +
                                      shell_quote(p.string()))
                  .status,
              0);
  test_support::write_file(innocent, "ffconcat version 1.0\nfile secret.mp4\n");

  const auto call = [&](const std::string& name, const nlohmann::json& args) {
    const auto r = test_support::run_shell("timeout 60 " + test_support::isolated_env(home) + " " + test_support::shell_quote(TAVRIN_BIN) + " invoke " + name + " " +
                                           shell_quote(args.dump()) + " 2>&1");
    // The answer is the last line: a path on success, the error's object on failure.
    auto text = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
    return std::pair{r.status, nlohmann::json::parse(text.substr(text.find_last_of('\n') + 1), nullptr, false)};
  };
  const auto frame = [&](const fs::path& p) {
    return call("ffmpeg_extract_frame", {{"inputPath", p.string()}, {"timestampSec", 1}});
  };
  const auto trim = [&](const fs::path& p) {
    return call("ffmpeg_trim_video", {{"inputPath", p.string()}, {"startSec", 0.5}, {"endSec", 2}});
  };

  // A real clip: the frame and the cut are made, the cut a playable MP4 of the range's length.
  const auto [frame_status, frame_out] = frame(clip);
  ASSERT_EQ(frame_status, 0) << frame_out.dump();
  EXPECT_TRUE(fs::exists(frame_out.get<std::string>()));
  const auto [trim_status, trim_out] = trim(clip);
  ASSERT_EQ(trim_status, 0) << trim_out.dump();
  const auto duration = test_support::run_shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                                shell_quote(trim_out.get<std::string>()));
  ASSERT_EQ(duration.status, 0) << duration.out;
  EXPECT_NEAR(std::stod(duration.out), 1.5, 0.2);

  // The concat list: both fail, and nothing is made of the file it names.
  for (const auto& [status, out] : {frame(innocent), trim(innocent)}) {
    EXPECT_NE(status, 0) << out.dump();
    ASSERT_TRUE(out.is_object()) << "made " << out.dump();
    EXPECT_NE(out.value("message", std::string()).find("whitelist"), std::string::npos) << out.dump();  // FFmpeg's cause
  }

  // A FIFO, named itself or through a link, on which FFmpeg would wait for ever: both are refused at once.
  const fs::path fifo = media / "fifo.mp4", link = media / "link.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, link);
  for (const auto& p : {fifo, link}) {
    SCOPED_TRACE(p.filename().string());
    for (const auto& [status, out] : {frame(p), trim(p)}) {
      EXPECT_EQ(status, 1) << out.dump();  // not timeout's 124
      ASSERT_TRUE(out.is_object()) << out.dump();
      EXPECT_NE(out.value("message", std::string()).find("输入不是普通文件"), std::string::npos) << out.dump();
    }
  }
}


using nlohmann::json;

void make_clip(const fs::path& p, int seconds) {
  ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10 -t " + std::to_string(seconds) +
                                    " -pix_fmt yuv420p -y " + shell_quote(p) + " 2>&1")
                .status,
            0);
}

struct Answer {
  int status = -1;  // the exit status of `invoke` (124: cut by the test's `timeout`)
  json out;         // the answer: a path, or the error's object
  std::string kind() const { return out.is_object() ? out.value("kind", std::string()) : std::string(); }
  std::string message() const { return out.is_object() ? out.value("message", std::string()) : std::string(); }
};

// `tavrin invoke NAME ARGS` behind `prefix` (a user to act as, an environment), cut after 60 s.
Answer invoke(const std::string& prefix, const fs::path& program, const std::string& name, const json& args) {
  const auto r = test_support::run_shell("timeout 60 " + prefix + " " + shell_quote(program) + " invoke " + name + " " +
                                         shell_quote(args.dump()) + " 2>&1");
  auto text = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  return {r.status, json::parse(text.substr(text.find_last_of('\n') + 1), nullptr, false)};
}

json frame_args(const fs::path& p, double t) { return {{"inputPath", p.string()}, {"timestampSec", t}}; }
json trim_args(const fs::path& p, double s, double e) { return {{"inputPath", p.string()}, {"startSec", s}, {"endSec", e}}; }

// A terminal's `tavrin invoke ffmpeg_trim_video` of the first second of `clip`, started in the background:
// its output (standard error joined), for pclose, and its pid (0 where it did not start).
std::pair<FILE*, pid_t> start_trim(const std::string& env, const fs::path& clip) {
  FILE* caller = ::popen((env + " sh -c " +
                          shell_quote("echo $$; exec " + shell_quote(TAVRIN_BIN) + " invoke ffmpeg_trim_video " +
                                      shell_quote(trim_args(clip, 0, 1).dump())) +
                          " 2>&1")
                             .c_str(),
                         "r");
  if (caller == nullptr) return {nullptr, 0};
  char line[64] = {};
  if (std::fgets(line, sizeof line, caller) == nullptr) {
    ::pclose(caller);
    return {nullptr, 0};
  }
  return {caller, static_cast<pid_t>(std::atoi(line))};
}

// The files the commands left anywhere under `home` or its runtime folder (their output folder).
std::vector<fs::path> outputs_under(const fs::path& home) {
  std::vector<fs::path> out;
  for (const fs::path& top : {home, test_support::sockets_of(home)}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find("_frame_") != std::string::npos || (name.ends_with(".mp4") && name.find("ms-") != std::string::npos))
        out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Each answer of the frame and the cut: a missing path, a folder, a device, a time or a range past the
// clip's end, and the frame and the cut that exist. A failure is said at once with its kind; one past the
// end names the clip's duration and leaves no file; a success names a file that holds a frame.
TEST(FrameCommands, EachAnswerNamesWhatExists) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  test_support::TempDir home{"tavrin-ffanswer"};
  const fs::path media = home.path() / "media", clip = media / "clip.mp4", gone = media / "gone.mp4";
  fs::create_directories(media);
  make_clip(clip, 2);
  const std::string env = test_support::isolated_env(home.path());
  struct Case {
    const char* what;
    const char* name;
    json args;
    // expectations: the error's kind and a piece of its message, or (kind empty) a success
    std::string kind, told;
  };
  const Case cases[] = {
      {"missing", "ffmpeg_extract_frame", frame_args(gone, 1), "notFound", gone.string() + ": No such file or directory"},
      {"missing", "ffmpeg_trim_video", trim_args(gone, 0, 1), "notFound", gone.string() + ": No such file or directory"},
      {"folder", "ffmpeg_extract_frame", frame_args(media, 1), "invalidParameters", "输入不是普通文件: " + media.string()},
      {"device", "ffmpeg_trim_video", trim_args("/dev/zero", 0, 1), "invalidParameters", "输入不是普通文件: /dev/zero"},
      {"2^64 s", "ffmpeg_extract_frame", frame_args(clip, 18446744073709551616.0), "invalidParameters", "时间戳无效"},
      {"2^64 s", "ffmpeg_trim_video", trim_args(clip, 0, 18446744073709551616.0), "invalidParameters", "切片范围无效"},
      {"far past the end", "ffmpeg_extract_frame", frame_args(clip, 100), "other", "100 秒处没有帧（片段时长 2 s）"},
      {"just past the end", "ffmpeg_extract_frame", frame_args(clip, 2.5), "other", "2.5 秒处没有帧（片段时长 2 s）"},
      {"range past the end", "ffmpeg_trim_video", trim_args(clip, 50, 60), "other", "50 到 60 秒之间没有帧（片段时长 2 s）"},
      {"a frame", "ffmpeg_extract_frame", frame_args(clip, 1), "", ""},
      {"a cut", "ffmpeg_trim_video", trim_args(clip, 0.5, 1.5), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.name);
    const Answer a = invoke(env, TAVRIN_BIN, c.name, c.args);
    if (!c.kind.empty()) {
      EXPECT_EQ(a.status, 1) << a.out.dump();
      EXPECT_EQ(a.kind(), c.kind) << a.out.dump();
      EXPECT_NE(a.message().find(c.told), std::string::npos) << a.out.dump();
      continue;
    }
    ASSERT_EQ(a.status, 0) << a.out.dump();
    ASSERT_TRUE(a.out.is_string()) << a.out.dump();
    // A frame there: FFmpeg counts the frames of what was written.
    const auto frames = test_support::run_shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                                "stream=nb_read_frames -of csv=p=0 " +
                                                shell_quote(a.out.get<std::string>()));
    ASSERT_EQ(frames.status, 0) << frames.out;
    EXPECT_GT(std::stoi(frames.out), 0) << frames.out;
  }
  // Only the frame and the cut made: nothing is left of the runs that made none.
  EXPECT_EQ(outputs_under(home.path()).size(), 2u);
}

bool can_act_as_another_user() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }
const std::string kAsAnother = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// A clip that the user cannot read is told as such, by both commands: as root (who reads any file), the
// program runs as uid 65534 on a file of root's of mode 0600; otherwise the file's modes are 000.
TEST(FrameCommands, AnUnreadableClipIsToldAsSuch) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const bool root = ::geteuid() == 0;
  if (root && !can_act_as_another_user()) GTEST_SKIP() << "acting as another user needs setpriv";
  const fs::path program = root ? test_support::binary_for_uid(TAVRIN_BIN) : fs::path(TAVRIN_BIN);
  if (program.empty()) GTEST_SKIP() << "no copy of the program that another user can run";
  const fs::path home = test_support::new_shared_dir("tavrin-ffunread"), media = home / "media", clip = media / "clip.mp4";
  fs::create_directories(media);
  make_clip(clip, 2);
  const std::string prefix = (root ? kAsAnother : std::string()) + test_support::isolated_env(home);
  if (root) {
    ASSERT_EQ(test_support::run_shell("chown -R 65534:65534 " + shell_quote(home) + " " +
                                      shell_quote(test_support::sockets_of(home)) + " && chown 0:0 " + shell_quote(media) +
                                      " " + shell_quote(clip))
                  .status,
              0);
    fs::permissions(media, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    fs::permissions(clip, fs::perms::owner_read | fs::perms::owner_write);
  } else {
    fs::permissions(clip, fs::perms::none);
  }
  for (const auto& [name, args] : {std::pair{"ffmpeg_extract_frame", frame_args(clip, 1)}, std::pair{"ffmpeg_trim_video", trim_args(clip, 0, 1)}}) {
    SCOPED_TRACE(name);
    const Answer a = invoke(prefix, program, name, args);
    EXPECT_EQ(a.status, 1) << a.out.dump();
    EXPECT_EQ(a.kind(), "permissionDenied") << a.out.dump();
    EXPECT_NE(a.message().find(clip.string() + ": Permission denied"), std::string::npos) << a.out.dump();
  }
  fs::permissions(clip, fs::perms::owner_read | fs::perms::owner_write);
  std::error_code ec;
  fs::remove_all(home, ec);
}

// In a folder every user may write (1777), another user makes a FIFO at the path 20 to 120 ms after the
// call: each call ends at once with an error (the path missing, or not a file), never waiting on it.
TEST(FrameCommands, AFifoMadeByAnotherUserAfterTheCallEndsItAtOnce) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  if (!can_act_as_another_user()) GTEST_SKIP() << "making the FIFO as another user needs root and setpriv";
  test_support::TempDir home{"tavrin-fffifo"};
  const fs::path drop = test_support::new_shared_dir("tavrin-ffdrop") / "drop";
  fs::create_directories(drop);
  fs::permissions(drop.parent_path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(drop, fs::perms::all | fs::perms::sticky_bit);
  const std::string env = test_support::isolated_env(home.path());
  struct Call {
    const char* name;
    double a, b;
  };
  const Call calls[] = {{"ffmpeg_extract_frame", 1, 0},  {"ffmpeg_extract_frame", 0, 0}, {"ffmpeg_extract_frame", 0.5, 0},
                        {"ffmpeg_extract_frame", 1.5, 0}, {"ffmpeg_trim_video", 0, 1}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const fs::path path = drop / ("clip" + std::to_string(i) + ".mp4");
    const json args = std::string_view(calls[i].name) == "ffmpeg_trim_video" ? trim_args(path, calls[i].a, calls[i].b)
                                                                              : frame_args(path, calls[i].a);
    const std::string delay = std::to_string(0.020 + 0.025 * i);
    const auto r = test_support::run_shell("(sleep " + delay + "; " + kAsAnother + "mkfifo " + shell_quote(path) + ") & " +
                                           "timeout 60 " + env + " " + shell_quote(TAVRIN_BIN) + " invoke " + calls[i].name + " " +
                                           shell_quote(args.dump()) + " 2>&1; echo \"status=$?\"; wait");
    EXPECT_NE(r.out.find("status=1\n"), std::string::npos) << r.out;  // not timeout's 124
    const bool told = r.out.find("\"kind\":\"notFound\"") != std::string::npos ||
                      r.out.find("输入不是普通文件") != std::string::npos;
    EXPECT_TRUE(told) << r.out;
    struct stat st {};
    EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "no FIFO was made";
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

// A stand-in `ffmpeg` that records each start and then waits for ever: the frame and the cut start it
// once (no version probe first), and with the no-progress limit shortened each run is stopped and told.
TEST(FrameCommands, ARunThatMakesNoProgressIsStoppedAndTold) {
  test_support::TempDir home{"tavrin-ffstall"};
  const fs::path bin = home.path() / "bin", clip = home.path() / "clip.mp4", ran = home.path() / "ran.txt";
  test_support::write_file(clip, "not looked at by the stand-in");
  test_support::write_file(bin / "ffmpeg", "#!/bin/sh\necho \"$1\" >> " + shell_quote(ran) + "\nexec sleep 600\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const std::string env = test_support::isolated_env(home.path()) + " PATH=" + shell_quote(bin.string() + ":" + std::getenv("PATH")) +
                          " TAVRIN_FFMPEG_NO_PROGRESS_MS=1500";
  for (const auto& [name, args, told] :
       {std::tuple{"ffmpeg_extract_frame", frame_args(clip, 1), "ffmpeg 抽帧未完成：1.5 秒内没有进展"},
        std::tuple{"ffmpeg_trim_video", trim_args(clip, 0, 1), "ffmpeg 切片未完成：1.5 秒内没有进展"}}) {
    SCOPED_TRACE(name);
    fs::remove(ran);
    const Answer a = invoke(env, TAVRIN_BIN, name, args);
    EXPECT_EQ(a.status, 1) << a.out.dump();
    EXPECT_EQ(a.kind(), "other") << a.out.dump();
    EXPECT_NE(a.message().find(told), std::string::npos) << a.out.dump();
    EXPECT_EQ(test_support::read_file(ran), "-hide_banner\n");
  }
  EXPECT_TRUE(outputs_under(home.path()).empty());
}

// A running instance whose frame run waits for ever (a stand-in `ffmpeg`, no no-progress limit to speak
// of): when the caller goes (a page's socket closed, a terminal's `invoke` killed), the run is stopped.
TEST(FrameCommands, ARunWhoseCallerHasGoneIsStopped) {
  test_support::TempDir home{"tavrin-ffgone"};
  const fs::path bin = home.path() / "bin", clip = home.path() / "clip.mp4", ran = home.path() / "ran.txt";
  test_support::write_file(clip, "not looked at by the stand-in");
  // The version probe of the instance's discovery is answered; any other run records its id and waits.
  test_support::write_file(bin / "ffmpeg", "#!/bin/sh\n[ \"$1\" = -version ] && { echo 'ffmpeg version 9.9'; exit 0; }\n"
                                           "echo $$ > " + shell_quote(ran) + ".new && mv " + shell_quote(ran) + ".new " +
                                               shell_quote(ran) + "\nexec sleep 600\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY " + test_support::isolated_env(home.path()) + " PATH=" +
                          shell_quote(bin.string() + ":" + std::getenv("PATH")) + " TAVRIN_FFMPEG_NO_PROGRESS_MS=3600000";
  auto started = test_support::start_instance(env + " sh -c " + shell_quote("echo $$; exec " + shell_quote(TAVRIN_BIN) + " run --browser") + " 2>&1");
  pid_t instance = started.pid;
  FILE* instance_out = started.out;
  ASSERT_TRUE(started.failure.empty()) << started.failure;
  // The id of the stand-in the call started, once it runs.
  const auto started_run = [&] {
    pid_t pid = 0;
    EXPECT_TRUE(test_support::wait_until([&] {
      std::ifstream in(ran);
      return static_cast<bool>(in >> pid) && pid > 0;
    }));
    return pid;
  };

  {
    SCOPED_TRACE("a page");
    fs::remove(ran);
    boost::asio::io_context ioc;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
    test_support::open_page_socket(ws, started.port, started.token);
    ws.write(boost::asio::buffer(json{{"type", "invoke"}, {"id", 1}, {"cmd", "ffmpeg_extract_frame"}, {"args", frame_args(clip, 1)}}.dump()));
    const pid_t run = started_run();
    ASSERT_GT(run, 0);
    ws.next_layer().close();
    EXPECT_TRUE(test_support::wait_until([&] { return !test_support::process_running(run); })) << "the run goes on";
  }
  {
    SCOPED_TRACE("a terminal");
    fs::remove(ran);
    const auto [caller, caller_pid] = start_trim(env, clip);
    ASSERT_GT(caller_pid, 0);
    const pid_t run = started_run();
    ASSERT_GT(run, 0);
    ::kill(caller_pid, SIGKILL);
    ::pclose(caller);
    EXPECT_TRUE(test_support::wait_until([&] { return !test_support::process_running(run); })) << "the run goes on";
  }
  // The instance goes on answering.
  EXPECT_EQ(test_support::run_shell(env + " " + shell_quote(TAVRIN_BIN) + " invoke get_user_data_dir").status, 0);
  test_support::kill_instance(instance, instance_out);
}

// A terminal's `invoke` killed (SIGKILL) while its cut runs: the program it started ends with it, and
// what that run had written is not left under the name of a made file; the next call clears it away.
TEST(FrameCommands, AnInvokeKilledDuringACutLeavesNoOutput) {
  test_support::TempDir home{"tavrin-ffkilled"};
  const fs::path bin = home.path() / "bin", clip = home.path() / "clip.mp4", ran = home.path() / "ran.txt",
                 hold = home.path() / "hold";
  test_support::write_file(clip, "not looked at by the stand-in");
  // A stand-in that writes a part of its output (its last argument); while `hold` is there it records its
  // id and waits for ever, else it ends with success.
  test_support::write_file(bin / "ffmpeg", "#!/bin/sh\nfor a; do last=$a; done\necho part > \"$last\"\n[ -e " + shell_quote(hold) +
                                               " ] || exit 0\necho $$ > " + shell_quote(ran) + ".new && mv " + shell_quote(ran) +
                                               ".new " + shell_quote(ran) + "\nexec sleep 600\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  test_support::write_file(hold, "");
  const std::string env = test_support::isolated_env(home.path()) + " PATH=" + shell_quote(bin.string() + ":" + std::getenv("PATH"));
  const auto [caller, caller_pid] = start_trim(env, clip);
  ASSERT_GT(caller_pid, 0);
  pid_t run = 0;
  EXPECT_TRUE(test_support::wait_until([&] {
    std::ifstream in(ran);
    return static_cast<bool>(in >> run) && run > 0;
  }));
  ASSERT_GT(run, 0);
  ::kill(caller_pid, SIGKILL);
  ::pclose(caller);
  EXPECT_TRUE(test_support::wait_until([&] { return !test_support::process_running(run); })) << "the run goes on";

  fs::remove(hold);
  const Answer a = invoke(env, TAVRIN_BIN, "ffmpeg_trim_video", trim_args(clip, 0, 1));
  ASSERT_EQ(a.status, 0) << a.out.dump();
  ASSERT_TRUE(a.out.is_string()) << a.out.dump();
  EXPECT_EQ(outputs_under(home.path()), std::vector<fs::path>{fs::path(a.out.get<std::string>())});
}

// An output folder that is full or read-only (a small tmpfs of the test's own, in a mount namespace of
// its own, over the runtime folder's output folder): the answer tells FFmpeg's cause, and no file is left.
TEST(FrameCommands, AFullOrReadOnlyOutputFolderIsToldWithItsCause) {
  test_support::TempDir home{"tavrin-ffdisk"};
  const fs::path clip = home.path() / "clip.mp4", out = test_support::sockets_of(home.path()) / "run" / "tavrin-tmp";
  make_clip(clip, 2);
  fs::create_directories(out);
  fs::permissions(out, fs::perms::owner_all);
  if (test_support::run_shell("unshare -m true 2>&1").status != 0) GTEST_SKIP() << "no mount namespace here (not root)";
  const std::string env = test_support::isolated_env(home.path());
  for (const auto& [what, name, args, told] :
       {std::tuple{"full", "ffmpeg_extract_frame", frame_args(clip, 1), "No space left on device"},
        std::tuple{"full", "ffmpeg_trim_video", trim_args(clip, 0, 1), "No space left on device"},
        std::tuple{"read-only", "ffmpeg_trim_video", trim_args(clip, 0, 1), "Read-only file system"}}) {
    SCOPED_TRACE(std::string(what) + " " + name);
    const std::string fill = std::string(what) == "full"
                                 ? "dd if=/dev/zero of=" + shell_quote((out / "fill").string()) + " bs=4k count=4 2>/dev/null; "
                                 : "mount -o remount,ro " + shell_quote(out.string()) + "; ";
    const std::string inner = "mount -t tmpfs -o size=16k,mode=0700 tmpfs " + shell_quote(out.string()) + " && " + fill + env + " " +
                              shell_quote(TAVRIN_BIN) + " invoke " + name + " " + shell_quote(args.dump()) +
                              " 2>&1; echo; ls -A " + shell_quote(out.string());
    const auto r = test_support::run_shell("timeout 60 unshare -m sh -c " + shell_quote(inner));
    ASSERT_EQ(r.status, 0) << r.out;
    const auto lines = r.out.substr(0, r.out.find("\n\n"));
    const json answer = json::parse(lines.substr(lines.find_last_of('\n') + 1), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r.out;
    EXPECT_EQ(answer.value("kind", std::string()), "other") << r.out;
    EXPECT_NE(answer.value("message", std::string()).find(told), std::string::npos) << r.out;
    // What the folder holds afterwards: only the test's filling.
    EXPECT_EQ(r.out.substr(r.out.find("\n\n") + 2), std::string(what) == "full" ? "fill\n" : "") << r.out;
  }
}

}  // namespace

}  // namespace ffmpeg_inputs_process_test
