// The sample probe on files made by sox and ffmpeg: the containers a user records samples in, a WAV
// whose header states no length, a copy without extension, and files that are no sound at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "audio/stream_header.hpp"
#include "tavrin/tts/sample_probe.hpp"
#include "test_support/support.hpp"
#include "common/record.hpp"

namespace {

using namespace tavrin_app_lib;
using test_support::run_shell;
using test_support::shell_quote;

// The audio files are made once for the whole suite, since running the encoders for each test
// would be slow. Tests share the folder, so none may change a file another one reads.
class Probe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("tts-probe");
    const std::string d = shell_quote(dir_->path().string());
    // Writing through a pipe keeps ffmpeg from seeking back to fill in the WAV length, which is
    // how nolength.wav gets its header. The copy without extension forces recognition by content,
    // and silent.mp4 holds a video track only.
    const std::string script =
        "set -e; cd " + d +
        "; sox -n -r 44100 -c 2 s10.wav synth 10 sine 440"
        "; ffmpeg -v error -i s10.wav s10.mp3; ffmpeg -v error -i s10.wav s10.flac"
        "; ffmpeg -v error -i s10.wav -c:a aac s10.m4a; ffmpeg -v error -i s10.wav -c:a libopus s10.ogg"
        "; ffmpeg -v error -i s10.wav -f wav - | cat > nolength.wav"
        "; cp s10.wav noext; echo 'not a sound' > text.wav; echo x > .wav"
        "; ffmpeg -v error -f lavfi -i color=c=black:s=64x64:d=1 -c:v mpeg4 silent.mp4 2>&1";
    ASSERT_EQ(run_shell(script).status, 0) << "fixtures";
  }
  static void TearDownTestSuite() {
    // The suite owns the folder through this raw pointer, so at() is valid only between set-up and
    // this point.
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path at(const char* name) { return dir_->path() / name; }
  static test_support::TempDir* dir_;
};
test_support::TempDir* Probe::dir_ = nullptr;

TEST_F(Probe, ContainersReportTheirDefaultTrack) {
  auto wav = tts::sample_probe::probe_sample(at("s10.wav"));
  ASSERT_TRUE(wav) << wav.error().message();
  EXPECT_EQ(common::to_json_string(*wav), R"({"durationMs":10000,"sampleRate":44100,"channels":2})");
  struct Case {
    const char* name;
    std::uint32_t rate;
  };
  // The Ogg file holds Opus, which decodes at 48 kHz whatever the source rate, hence 48000 and not
  // 44100.
  for (const Case& c : {Case{"s10.mp3", 44100}, Case{"s10.flac", 44100}, Case{"s10.m4a", 44100}, Case{"s10.ogg", 48000},
                        Case{"noext", 44100}}) {
    auto p = tts::sample_probe::probe_sample(at(c.name));
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->sample_rate, c.rate) << c.name;
    EXPECT_EQ(p->channels, 2) << c.name;
    // Lossy encoders pad the sound to whole frames, so the length may differ from 10 s by up to
    // 100 ms.
    EXPECT_NEAR(static_cast<double>(p->duration_ms), 10000.0, 100.0) << c.name;
  }
  auto nolength = tts::sample_probe::probe_sample(at("nolength.wav"));
  ASSERT_TRUE(nolength) << nolength.error().message();
  // An unstated length is no error: the duration reads 0, while rate and channels still come from
  // the header.
  EXPECT_EQ(common::to_json_string(*nolength), R"({"durationMs":0,"sampleRate":44100,"channels":2})");
  // Headers only: a few kilobytes of a 1.7 MB file.
  auto header = audio::probe::read_stream_header(at("s10.wav"));
  ASSERT_TRUE(header);
  EXPECT_LT(header->bytes_read, 300000u);
}

TEST_F(Probe, WhatIsNoSampleIsRefusedInTheOrderOfTheChecks) {
  // The kind is checked here for each refusal, so the cases below compare only the text. A sample
  // accepted by mistake returns an empty string, because error() must not be read on a success.
  auto message = [](const std::filesystem::path& p) {
    auto r = tts::sample_probe::probe_sample(p);
    EXPECT_FALSE(r) << p;
    if (r) return std::string();
    EXPECT_EQ(r.error().kind(), "invalidParameters");
    return r.error().message();
  };
  EXPECT_EQ(message(at("missing.wav")), "open sample: No such file or directory (os error 2)");
  EXPECT_EQ(message(dir_->path()), "open sample: Is a directory (os error 21)");
  EXPECT_TRUE(message(at("text.wav")).starts_with("probe sample: ")) << message(at("text.wav"));
  EXPECT_TRUE(message(at(".wav")).starts_with("probe sample: "));
  // The container itself is readable, so this file passes the format check and fails only at the
  // search for an audio track.
  EXPECT_EQ(message(at("silent.mp4")), "no audio track in sample");
  // A device that never ends is turned away at the open step, before any format detection reads
  // from it.
  EXPECT_EQ(message("/dev/zero"), "open sample: Invalid argument (os error 22)");
  ::mkfifo((dir_->path() / "fifo.wav").c_str(), 0600);
  // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the test; the
  // refusal has to come without waiting.
  EXPECT_EQ(message(at("fifo.wav")), "open sample: Invalid argument (os error 22)");
}

}  // namespace
