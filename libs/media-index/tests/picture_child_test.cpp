// The frames between an instance and the children that make its pictures, the child's loop, and the
// pool's answers when a child misbehaves (stand-in children made by the test with /bin/sh).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <common/fd.hpp>

#include "fixtures.hpp"
#include "media_index/picture_child.hpp"
#include "test_support/support.hpp"

namespace picture_child_test {

namespace {

using namespace media_index::picture_child;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

struct Pair {
  common::Fd a, b;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a.reset(sv[0]);
    b.reset(sv[1]);
  }
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes le32(std::uint32_t n) { return {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The written bytes, then the end of the stream, read as one frame of at most `max` bytes.
common::Expected<Bytes, FrameError> read_back(const Bytes& written, std::size_t max) {
  Pair p;
  std::size_t done = 0;
  while (done < written.size()) {
    auto w = ::write(p.a.get(), written.data() + done, written.size() - done);
    if (w <= 0) return std::unexpected(FrameError::Io);
    done += static_cast<std::size_t>(w);
  }
  p.a.reset();
  return read_frame(p.b.get(), max);
}

using media_index::thumbnail_chain::Thumbnail;
// An answer of no picture (not a failure to ask).
const std::optional<Thumbnail> kNoPicture{std::in_place};
// The picture of a maker's answer (nullopt where it could not be asked).
std::optional<Thumbnail> picture_of(const std::optional<media_index::thumbnail_chain::Made>& made) {
  if (!made) return std::nullopt;
  return made->picture;
}
media_index::thumbnail_chain::Request stopping(std::stop_token stop) { return {{}, std::move(stop), nullptr}; }
const Bytes kWebp = bytes(std::string_view("RIFF\x04\0\0\0WEBPVP8 ", 16));

TEST(PictureChildFrames, LengthsAreBoundedAndShortStreamsAreSaidSo) {
  struct Case {
    const char* name;
    Bytes written;
    std::optional<FrameError> error;  // none: the frame reads back as "abc"
  };
  const Case cases[] = {
      {"nothing", {}, FrameError::End},
      {"half a length", {3, 0}, FrameError::Truncated},
      {"body cut short", cat({le32(3), bytes("ab")}), FrameError::Truncated},
      {"one byte over the bound", cat({le32(9), bytes("abcdefghi")}), FrameError::Oversize},
      {"a length of 4 GB", le32(0xFFFFFFFFu), FrameError::Oversize},
      {"whole", cat({le32(3), bytes("abc")}), std::nullopt},
      {"whole, more after it", cat({le32(3), bytes("abc"), le32(1)}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_back(c.written, 8);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, bytes("abc"));
    }
  }
}

TEST(PictureChildFrames, GarbledRequestsAndAnswersDoNotDecode) {
  Request full{"/m/clip one.mp4", {}, "/usr/bin/ffmpeg"};
  full.kits.braw_sdk_dir = "/opt/braw";
  full.kits.arri_image_sdk_dir = "/opt/arri";
  auto decoded = decode_request(encode_request(full));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->path, full.path);
  EXPECT_EQ(decoded->kits.braw_sdk_dir, full.kits.braw_sdk_dir);
  EXPECT_EQ(decoded->kits.arri_image_sdk_dir, full.kits.arri_image_sdk_dir);
  EXPECT_FALSE(decoded->kits.r3d_sdk_dir);
  EXPECT_EQ(decoded->ffmpeg, full.ffmpeg);

  const Bytes good = encode_request(Request{"/m/a.mp4", {}, std::nullopt});
  const Bytes absent_rest = {0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes frame;
  };
  const Case requests[] = {
      {"empty", {}},
      {"no path", cat({{0}, absent_rest})},
      {"empty path", cat({{1}, le32(0), absent_rest})},
      {"a field's length past the end", cat({{1}, le32(100), bytes("/m/a.mp4"), absent_rest})},
      {"a flag that is neither", cat({{2}, le32(1), bytes("/"), absent_rest})},
      {"a NUL in the path", cat({{1}, le32(3), bytes(std::string_view("/a\0", 3)), absent_rest})},
      {"fields missing", cat({{1}, le32(1), bytes("/")})},
      {"bytes after the last field", cat({good, {0}})},
  };
  for (const auto& c : requests) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_request(c.frame));
  }

  EXPECT_EQ(decode_answer(encode_answer(std::nullopt)), kNoPicture);
  EXPECT_EQ(decode_answer(encode_answer(kWebp)), std::optional<Thumbnail>(kWebp));
  // No picture for a library that is missing: the reason comes across; beside a picture it is not sent.
  std::optional<std::string> missing;
  EXPECT_EQ(decode_answer(encode_answer(std::nullopt, "libavcodec.so.59: cannot open"), &missing), kNoPicture);
  EXPECT_EQ(missing, "libavcodec.so.59: cannot open");
  missing.reset();
  EXPECT_EQ(decode_answer(encode_answer(kWebp, "unused"), &missing), std::optional<Thumbnail>(kWebp));
  EXPECT_EQ(missing, std::nullopt);
  // A run of the program that failed and a decoder's refusal come across as what they are.
  using media_index::error::PictureLack;
  for (auto lack : {PictureLack::Missing, PictureLack::Failed, PictureLack::Refused}) {
    std::optional<PictureLack> told;
    EXPECT_EQ(decode_answer(encode_answer(std::nullopt, "why", lack), &missing, &told), kNoPicture);
    EXPECT_EQ(told, lack);
    EXPECT_EQ(missing, "why");
  }
  missing.reset();
  const Case answers[] = {
      {"empty", {}},
      {"a missing library without its reason", {2}},
      {"none with bytes after it", {0, 1}},
      {"a picture that is not WebP", cat({{1}, bytes("\xFF\xD8\xFF\xE0 JFIF....")})},
      {"a picture too short to be one", {1, 'R', 'I', 'F', 'F'}},
      {"an unknown kind", cat({{7}, kWebp})},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_answer(c.frame));
  }
}

// The child's loop answers each request, ends quietly at the end of its input and with a failure at a
// garbled request.
TEST(PictureChildServe, AnswersUntilTheEndOrAGarbledRequest) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "not-a-clip.mp4", "no picture in here");
  for (bool garbled : {false, true}) {
    SCOPED_TRACE(garbled);
    Pair p;
    int status = -1;
    std::thread child([&] { status = serve(p.b.get(), p.b.get()); });
    ASSERT_TRUE(write_frame(p.a.get(), encode_request(Request{dir.path() / "not-a-clip.mp4", {}, std::nullopt})));
    auto answer = read_frame(p.a.get(), kMaxAnswer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(decode_answer(*answer), kNoPicture);
    if (garbled) ASSERT_TRUE(write_frame(p.a.get(), bytes("\x05garbage")));
    else ::shutdown(p.a.get(), SHUT_WR);
    child.join();
    EXPECT_EQ(status, garbled ? 1 : 0);
  }
}

// Stand-in children: each misbehaves in one way; the file then has no picture, within the time limit,
// and the child is gone. A program that cannot be started leaves the picture to the caller.
TEST(ChildPictureMaker, AChildThatMisbehavesCostsThatPictureOnly) {
  test_support::TempDir dir;
  const auto clip = dir.path() / "clip.mp4";
  test_support::write_file(clip, "x");
  struct Case {
    const char* name;
    std::string script;  // run by /bin/sh; reads the request on standard input
  };
  const Case cases[] = {
      {"dies at once", "exit 3"},
      {"never answers", "exec sleep 30"},
      {"answers garbage", "head -c 4 >/dev/null; printf '\\005\\000\\000\\000hello'; exec sleep 30"},
      {"answers a length past the bound", "head -c 4 >/dev/null; printf '\\377\\377\\377\\177'; exec sleep 30"},
      {"answers half a frame", "head -c 4 >/dev/null; printf '\\011\\000\\000\\000\\001RI'; exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto maker = ChildPictureMaker::start({{"/bin/sh", "-c", c.script}, 300ms, 3s, nullptr});
    auto picture = maker->make(clip, {});
    ASSERT_TRUE(picture);
    EXPECT_FALSE(*picture);
    // A child that failed is not a file without a picture.
    EXPECT_EQ(picture->lack, media_index::error::PictureLack::Failed) << picture->why;
    EXPECT_EQ(maker->children(), 0u);
  }
  auto none = ChildPictureMaker::start({{(dir.path() / "no-such-program").string()}, 300ms, 3s, nullptr});
  EXPECT_FALSE(none->make(clip, {}));
}

// A program the child started in a process group of its own, as its runner starts the FFmpeg program,
// ends with the child when the picture takes too long.
TEST(ChildPictureMaker, ProgramsAChildStartedEndWithIt) {
  test_support::TempDir dir;
  const auto clip = dir.path() / "clip.mp4";
  test_support::write_file(clip, "x");
  const auto pid_file = dir.path() / "started.pid";
  const std::string script =
      "setsid sh -c 'echo $$ > \"$1\"; exec sleep 86400' sh " + test_support::shell_quote(pid_file.string()) + " & exec sleep 30";
  auto maker = ChildPictureMaker::start({{"/bin/sh", "-c", script}, 500ms, 3s, nullptr});
  auto picture = maker->make(clip, {});
  ASSERT_TRUE(picture);
  EXPECT_FALSE(*picture);
  ASSERT_TRUE(test_support::wait_until([&] { return !test_support::read_file(pid_file).empty(); }));
  const pid_t started = static_cast<pid_t>(std::stol(test_support::read_file(pid_file)));
  // Gone, or ended and waiting for whoever inherited it to reap it.
  auto ended = [&] {
    std::ifstream in("/proc/" + std::to_string(started) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
  };
  EXPECT_TRUE(test_support::wait_until(ended));
  if (!ended()) ::kill(-started, SIGKILL);
}

// A stop request ends a child at work; an idle child ends after the idle time, and the next picture
// starts a new one.
TEST(ChildPictureMaker, StopAndIdleEndChildren) {
  test_support::TempDir dir;
  const auto clip = dir.path() / "clip.mp4";
  test_support::write_file(clip, "x");
  auto slow = ChildPictureMaker::start({{"/bin/sh", "-c", "exec sleep 30"}, 30s, 3s, nullptr});
  std::stop_source stop;
  std::thread asker([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto picture = slow->make(clip, stopping(stop.get_token()));
  asker.join();
  ASSERT_TRUE(picture);
  EXPECT_FALSE(*picture);
  EXPECT_EQ(slow->children(), 0u);

  // An answer of no picture for every request, as long as the input lasts.
  const std::string none_loop = "while head -c 4 >/dev/null; do printf '\\001\\000\\000\\000\\000'; done";
  auto idle = ChildPictureMaker::start({{"/bin/sh", "-c", none_loop}, 5s, 200ms, nullptr});
  EXPECT_EQ(picture_of(idle->make(clip, {})), kNoPicture);
  EXPECT_EQ(idle->children(), 1u);
  EXPECT_TRUE(test_support::wait_until([&] { return idle->children() == 0; }));
  EXPECT_EQ(picture_of(idle->make(clip, {})), kNoPicture);
}

// With room for one child, a second caller waits while the first holds it: the pool never grows past
// one, and each caller's stop ends its wait or its picture with no picture.
TEST(ChildPictureMaker, CallersBeyondTheBoundWaitForAChild) {
  test_support::TempDir dir;
  const auto clip = dir.path() / "clip.mp4";
  test_support::write_file(clip, "x");
  ChildPictureMaker::Options o{{"/bin/sh", "-c", "exec sleep 30"}, 30s, 3s, nullptr};
  o.most = 1;
  auto maker = ChildPictureMaker::start(o);
  std::stop_source first_stop, second_stop;
  std::optional<Thumbnail> first;
  std::thread holder([&] { first = picture_of(maker->make(clip, stopping(first_stop.get_token()))); });
  ASSERT_TRUE(test_support::wait_until([&] { return maker->children() == 1; }, 1ms));
  std::thread asker([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(maker->children(), 1u);
    second_stop.request_stop();
  });
  EXPECT_EQ(picture_of(maker->make(clip, stopping(second_stop.get_token()))), kNoPicture);
  asker.join();
  first_stop.request_stop();
  holder.join();
  EXPECT_EQ(first, kNoPicture);
  EXPECT_EQ(maker->children(), 0u);
}

}  // namespace

}  // namespace picture_child_test
