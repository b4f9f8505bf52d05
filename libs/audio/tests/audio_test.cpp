/*
 * Checks decoding, sample conversion, resampling, probing, trimming and voice detection against
 * fixture files and small inputs built in place. Expected values come from three sources: numbers
 * worked out by hand, outside tools run through a shell, and a second route through the library
 * itself. The last kind carries the trim tests, where a cut made while decoding must match, byte
 * for byte, a cut taken from the fully decoded file. Files are written to temporary directories.
 * The log sink and the voice classifier are shared by the whole process, so the code that replaces
 * them also puts them back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <fstream>

#include <common/log.hpp>
#include <fmt/format.h>

#include "audio/decode.hpp"
#include "audio/fvad.hpp"
#include "audio/pcm.hpp"
#include "audio/probe.hpp"
#include "audio/resample.hpp"
#include "audio/trim.hpp"
#include "fixtures.hpp"
#include "test_support/support.hpp"

using namespace audio;
namespace fx = audio_fixtures;

namespace {
// Error output is merged into the result, so a tool's complaint shows up in a failed comparison.
// In a pipeline the redirection applies to the last command only.
std::string sh(const std::string& cmd) { return test_support::run_shell(cmd + " 2>&1").out; }
}  // namespace

// Every container and codec the library reads gives planes of the declared rate and channels.
TEST(Decode, FormatsRatesAndChannels) {
  struct Case {
    const char* file;
    std::uint32_t rate;
    std::uint16_t channels;
    double seconds;
  } cases[] = {
      {"st44k.wav", 44100, 2, 3},  {"u8.wav", 44100, 2, 1},       {"s24.wav", 44100, 2, 1},
      {"s32.wav", 44100, 2, 1},    {"f32.wav", 44100, 2, 1},      {"tone.aiff", 44100, 2, 1},
      {"tone.mp3", 44100, 2, 2},   {"tone.flac", 48000, 2, 1},    {"tone.m4a", 44100, 2, 1},
      {"tone.aac", 44100, 2, 1},   {"alac.m4a", 44100, 2, 1},     {"vorbis.ogg", 44100, 2, 2},
      {"opus.ogg", 48000, 2, 2},   {"mono8k.wav", 8000, 1, 1},    {"st96k.wav", 96000, 2, 2},
      {"surround51.wav", 48000, 6, 1}, {"sox12k.wav", 12000, 1, 1}, {"two_tracks.mov", 48000, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto d = decode::decode_audio(fx::get(c.file));
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->sample_rate, c.rate);
    EXPECT_EQ(d->channels, c.channels);
    ASSERT_EQ(d->planes.size(), c.channels);
    const double secs = static_cast<double>(d->planes[0].size()) / c.rate;
    // At 44.1 kHz the tolerance of 0.06 s is 2646 samples, which leaves room for the padding of a
    // couple of compressed frames.
    EXPECT_NEAR(secs, c.seconds, 0.06);
    for (auto& p : d->planes) EXPECT_EQ(p.size(), d->planes[0].size());
    // Not silence, and on the scale of [-1, 1].
    float peak = 0;
    // Only the first plane is measured; the lower bound catches silence, and the upper one catches
    // integer samples that were not scaled down.
    for (float v : d->planes[0]) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.08f);
    EXPECT_LT(peak, 1.0f);
    // Probing must agree with decoding on the rate and channel count of the same file.
    auto info = probe::get_audio_info(fx::get(c.file));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->sample_rate, c.rate);
    EXPECT_EQ(info->channels, c.channels);
  }
}

TEST(Decode, FailuresAndPartialFiles) {
  // 64-bit float is not among the decoded sample formats: the buffers are dropped.
  auto f64 = decode::decode_audio(fx::get("f64.wav"));
  // The call succeeds even so: the track is there with its planes, and only the samples are
  // absent.
  ASSERT_TRUE(f64);
  EXPECT_TRUE(f64->planes[0].empty());
  // A truncated MP3 yields what decoded.
  auto cut = decode::decode_audio(fx::get("truncated.mp3"));
  ASSERT_TRUE(cut);
  EXPECT_GT(cut->planes[0].size(), 20000u);
  // The upper bound is two seconds at 44.1 kHz, so the result must be clearly partial, neither
  // empty nor complete.
  EXPECT_LT(cut->planes[0].size(), 88200u);
  auto video = decode::decode_audio(fx::get("video_only.mp4"));
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error().display(), "Audio file error: No audio track found");
  test_support::TempDir dir;
  auto missing = decode::decode_audio(dir / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Audio file error: Failed to open file: No such file or directory (os error 2)");
  test_support::write_file(dir / "text.wav", "hello, this is not audio at all");
  auto text = decode::decode_audio(dir / "text.wav");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, error::AudioError::Kind::Unsupported);
  auto folder = decode::decode_audio(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message.find("Is a directory"), std::string::npos);
  // This input has no end, so the call must give up by itself instead of reading on for a header.
  auto zero = decode::decode_audio("/dev/zero");
  ASSERT_FALSE(zero);
  // A playlist never makes the reader open what it names.
  test_support::write_file(dir / "list.m3u8", "#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n");
  EXPECT_FALSE(decode::decode_audio(dir / "list.m3u8"));
  auto probe_text = probe::get_audio_info(dir / "text.wav");
  ASSERT_FALSE(probe_text);
  EXPECT_EQ(probe_text.error().message.rfind("Failed to probe file: ", 0), 0u);
}

TEST(Decode, RangeStartsAtTheRequestedSample) {
  for (const char* file : {"ramp48k.wav", "ramp.mov"}) {
    SCOPED_TRACE(file);
    // The arguments are track, start and length in seconds. At 48 kHz, 1.5 s is sample 72,000 and
    // 0.5 s is 24,000 samples.
    auto d = decode::decode_range(fx::get(file), 0, 1.5, 0.5);
    ASSERT_TRUE(d) << d.error().display();
    ASSERT_EQ(d->planes[0].size(), 24000u);
    // Sample 72,000 holds 72000 mod 32768 = 6464.
    EXPECT_FLOAT_EQ(d->planes[0][0], 6464.0f / 32768.0f);
    // Neighbouring samples of the ramp differ by one step, so a start that is off by a single
    // sample fails here.
    EXPECT_FLOAT_EQ(d->planes[0][1], 6465.0f / 32768.0f);
  }
  // A length beyond the end is cut to what the file holds: 144,000 samples, or 3 s at 48 kHz.
  auto whole = decode::decode_range(fx::get("ramp48k.wav"), 0, 0, 100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->planes[0].size(), 144000u);
  // A start beyond the end succeeds with an empty plane, whereas trim_to_wav reports such a range
  // as an error.
  auto after = decode::decode_range(fx::get("ramp48k.wav"), 0, 10, 1);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->planes[0].empty());
  // Tracks are counted from 0, so 2 is the first invalid index in a file with two.
  auto bad = decode::decode_range(fx::get("two_tracks.mov"), 2, 0, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "audio track 2 out of range: file has 2 audio track(s)");
  auto second = decode::decode_range(fx::get("two_tracks.mov"), 1, 0.5, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->channels, 1);
  EXPECT_EQ(second->planes[0].size(), 48000u);
}

TEST(Decode, ChannelsAcrossTracks) {
  const auto file = fx::get("two_tracks.mov");  // stereo (440, 660 Hz) then mono (1000 Hz)
  // Channels are numbered from 1 across the tracks in order: the stereo track supplies 1 and 2,
  // the mono track 3. Asking for 3 must therefore equal reading track 1 directly.
  auto mono = decode::decode_channels(file, std::vector<std::uint16_t>{3}, 0, 1);
  ASSERT_TRUE(mono) << mono.error().display();
  ASSERT_EQ(mono->planes.size(), 1u);
  auto direct = decode::decode_range(file, 1, 0, 1);
  EXPECT_EQ(mono->planes[0], direct->planes[0]);
  // The three refusals are number 0, a number above the file's total of 3, and an empty list.
  struct Bad {
    std::vector<std::uint16_t> channels;
    const char* message;
  } bad[] = {
      {{0}, "声道号为 0，不合法"},
      {{8}, "声道 8 越界：该文件共有 3 路（分布在 2 条音频轨上）"},
      {{}, "未指定要取的声道"},
  };
  for (const auto& b : bad) {
    auto r = decode::decode_channels(file, b.channels, 0, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, b.message);
  }
  // Planes come back in the order asked for, not in file order.
  auto swapped = decode::decode_channels(file, std::vector<std::uint16_t>{2, 1}, 0, 1);
  ASSERT_TRUE(swapped);
  auto stereo = decode::decode_range(file, 0, 0, 1);
  EXPECT_EQ(swapped->planes[0], stereo->planes[1]);
  EXPECT_EQ(swapped->planes[1], stereo->planes[0]);
  auto all = decode::decode_all_channels(file, 0, 1);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->planes.size(), 3u);
  EXPECT_EQ(all->sample_rate, 48000u);
  // Channels of different tracks are returned under one sample rate, so tracks at 48000 and 44100
  // Hz are refused instead of being resampled.
  auto rates = decode::decode_all_channels(fx::get("two_rates.mov"), 0, 1);
  ASSERT_FALSE(rates);
  EXPECT_EQ(rates.error().message, "音轨 1 的采样率 44100 与其余音轨 48000 不一致，暂不支持跨采样率取声道");
}

TEST(Samples, MixConvertResamplePcm) {
  // The shorter plane counts as silence past its end, yet the divisor stays 2: frame 2 is (1 + 0)
  // / 2 = 0.5.
  auto m = decode::mix_to_mono({{1, 1, 1, 1}, {1, 1}});
  EXPECT_EQ(m, (std::vector<float>{1, 1, 0.5f, 0.5f}));
  // Full scale maps to 32767 on both sides, so -32768 does not occur here. Values outside [-1, 1]
  // are clamped, and NaN becomes 0.
  auto i = decode::convert_to_i16(std::vector<float>{1.0f, -1.0f, 2.0f, NAN, -1.2f});
  EXPECT_EQ(i, (std::vector<std::int16_t>{32767, -32767, 32767, 0, -32767}));
  EXPECT_EQ(resample::resample_linear(std::vector<float>{1, 2, 3}, 48000, 16000).size(), 1u);
  // Output sample k is read at input position k / 2. Sample 1 falls halfway between 0 and 1;
  // sample 19 falls at 9.5, past the last input, and repeats the final value.
  auto up = resample::resample_linear(std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 8000, 16000);
  ASSERT_EQ(up.size(), 20u);
  EXPECT_FLOAT_EQ(up[1], 0.5f);
  EXPECT_FLOAT_EQ(up[18], 9.0f);
  EXPECT_FLOAT_EQ(up[19], 9.0f);
  auto bad = pcm::le_to_f32(std::vector<std::uint8_t>{0, 0}, 12);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Unsupported audio format: PCM 位深 12 不是 8/16/24/32");
  // The bytes 00 80 are 0x8000, or -32768, which gives exactly -1. The fifth byte is half a sample
  // and is ignored.
  auto neg = pcm::le_to_f32(std::vector<std::uint8_t>{0x00, 0x80, 0xff, 0x7f, 0x01}, 16);
  ASSERT_TRUE(neg);
  EXPECT_EQ(*neg, (std::vector<float>{-1.0f, 32767.0f / 32768.0f}));
  // One 24-bit sample, 0x800000, gives -1; the fourth byte is an incomplete remainder and is
  // dropped.
  auto s24 = pcm::le_to_f32(std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x80}, 24);
  EXPECT_EQ(*s24, std::vector<float>{-1.0f});
  // 8-bit input is taken as signed here, unlike the unsigned 8-bit samples of WAV files: 0x80 is
  // -128 and 0x40 is 64 / 128 = 0.5.
  auto s8 = pcm::le_to_f32(std::vector<std::uint8_t>{0x80, 0x40}, 8);
  EXPECT_EQ(*s8, (std::vector<float>{-1.0f, 0.5f}));
}

// The resampler fed in pieces of any size gives exactly the whole-plane resampling.
TEST(Samples, ResamplingInPiecesEqualsTheWholePlane) {
  // The length is a multiple of neither 7 nor 1024, so those piece sizes end with a short piece.
  std::vector<float> input(10007);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.8f;
  struct Rates {
    std::uint32_t from, to;
  };
  for (auto [from, to] : {Rates{44100, 16000}, Rates{48000, 16000}, Rates{8000, 16000}, Rates{96000, 48000}, Rates{16000, 16000},
                          Rates{22050, 16000}}) {
    const auto whole = resample::resample_linear(input, from, to);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1024}, input.size()}) {
      resample::LinearResampler r(from, to);
      std::vector<float> out;
      for (std::size_t i = 0; i < input.size(); i += piece)
        r.push(std::span<const float>(input).subspan(i, std::min(piece, input.size() - i)), out);
      // Samples near the end can depend on knowing that no more input follows, so the output is
      // compared only after finish.
      r.finish(out);
      // The floats are compared for exact equality; a position that drifted between pieces would
      // show up here.
      EXPECT_EQ(out, whole) << from << "->" << to << " in pieces of " << piece;
    }
  }
}

TEST(Probe, SupportedFormatsAndOgg) {
  // The extension alone decides, in any letter case; the paths name no real files.
  EXPECT_TRUE(probe::is_supported_format("/x/Take.WAV"));
  EXPECT_FALSE(probe::is_supported_format("/x/talk.opus"));
  EXPECT_FALSE(probe::is_supported_format("/x/noext"));
  test_support::TempDir dir;
  test_support::write_file(dir / "ten.ogg", "0123456789");
  auto none = probe::get_opus_duration_ms(dir / "ten.ogg");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No OGG page found");
  // A complete page followed by a capture pattern with too few bytes after it.
  std::string page = "OggS" + std::string(23, '\x01');
  test_support::write_file(dir / "short.ogg", page + "OggS12345");
  // The earlier complete page is not used as a fallback: the cut-off final one makes the whole
  // call fail.
  auto invalid = probe::get_opus_duration_ms(dir / "short.ogg");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Invalid OGG page");
  // opusenc's file: the last granule over 48 kHz.
  const auto ogg = fx::get("opusenc.ogg");
  auto ms = probe::get_opus_duration_ms(ogg);
  ASSERT_TRUE(ms);
  // grep -c prints the number of matching lines, so a leading 1 shows that opusinfo could read the
  // file and reported one length.
  auto granule = sh("opusinfo " + test_support::shell_quote(ogg.string()) + " | grep -c 'Playback length'");
  EXPECT_EQ(granule.substr(0, 1), "1");
  // 312 samples at 48 kHz are 6.5 ms, so about 2006.5 ms is expected, give or take 25.
  EXPECT_NEAR(static_cast<double>(*ms), 2000.0 + 312 * 1000.0 / 48000, 25);  // pre-skip is not subtracted
  EXPECT_TRUE(probe::is_ogg_opus(ogg));
  // Both files are Ogg, so the answer has to depend on the codec inside and not on the container.
  EXPECT_FALSE(probe::is_ogg_opus(fx::get("vorbis.ogg")));
}

TEST(Trim, WavOutput) {
  test_support::TempDir dir;
  auto r = trim::trim_to_wav(fx::get("st44k.wav"), dir / "a.wav", 500, 1500);
  ASSERT_TRUE(r) << r.error().display();
  // One second at 44100 Hz is 44100 frames of 4 bytes, and the header adds 44: 176444.
  EXPECT_EQ(r->file_size, 176444u);
  EXPECT_EQ(r->duration_ms, 1000u);
  EXPECT_EQ(r->sample_rate, 44100u);
  EXPECT_EQ(r->channels, 2u);
  const std::string a = test_support::shell_quote((dir / "a.wav").string());
  EXPECT_EQ(sh("soxi -r " + a) + sh("soxi -c " + a) + sh("soxi -s " + a), "44100\n2\n44100\n");
  auto hi = trim::trim_to_wav(fx::get("st96k.wav"), dir / "b.wav", 0, 1000);
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->sample_rate, 48000u);
  EXPECT_EQ(sh("soxi -r " + test_support::shell_quote((dir / "b.wav").string())), "48000\n");
  // The file lasts 2 s, so the range is cut to its last 500 ms: 8000 mono samples, or 16000 bytes.
  auto past_end = trim::trim_to_wav(fx::get("mono16k.wav"), dir / "c.wav", 1500, 9000);
  ASSERT_TRUE(past_end);
  EXPECT_EQ(past_end->duration_ms, 500u);
  EXPECT_EQ(past_end->file_size, 44u + 16000u);
  auto beyond = trim::trim_to_wav(fx::get("mono16k.wav"), dir / "d.wav", 5000, 6000);
  ASSERT_FALSE(beyond);
  // The start is 5000 ms at 16 kHz, sample 80000; the end is shown clipped to the file's 32000
  // samples, hence the smaller second number.
  EXPECT_EQ(beyond.error().message, "Trim range out of bounds: [80000, 32000] in 32000 samples");
  // Equal bounds are refused too, as the range would be empty.
  auto inverted = trim::trim_to_wav(fx::get("mono16k.wav"), dir / "e.wav", 10, 10);
  EXPECT_EQ(inverted.error().message, "Invalid trim range: end_ms (10) <= start_ms (10)");
  // Mono: block align 2; RIFF size is data size + 36.
  std::string bytes = test_support::read_file(dir / "c.wav");
  EXPECT_EQ(bytes[32], 2);
  // Reads a little-endian field. Going through unsigned char keeps bytes of 0x80 and above from
  // being sign-extended into the higher bits.
  auto u32 = [&](std::size_t o) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[o]) | static_cast<unsigned char>(bytes[o + 1]) << 8 |
                                      static_cast<unsigned char>(bytes[o + 2]) << 16 |
                                      static_cast<unsigned char>(bytes[o + 3]) << 24);
  };
  EXPECT_EQ(u32(4), u32(40) + 36);
  // The parent directory is not created on the way; the failed open is reported as an Io error.
  auto no_dir = trim::write_wav_pcm16(dir / "no" / "x.wav", std::vector<std::int16_t>{1}, 16000, 1);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind, error::AudioError::Kind::Io);
}

namespace {
// The interleaved 16-bit samples of [start_ms, end_ms) of the whole decoded file and their rate,
// resampled when above 48 kHz, as the trimmer writes them.
std::pair<std::vector<std::int16_t>, std::uint32_t> whole_cut(decode::DecodedAudio d, std::uint32_t start_ms,
                                                              std::uint32_t end_ms) {
  const std::uint64_t rate = d.sample_rate, len = d.planes[0].size();
  // The end is clamped to the decoded length but the start is not, so callers must pass a start
  // that lies inside the audio.
  const std::uint64_t s = rate * start_ms / 1000, e = std::min<std::uint64_t>(rate * end_ms / 1000, len);
  std::uint32_t out_rate = d.sample_rate;
  for (auto& p : d.planes) {
    p = decode::Plane(p.begin() + static_cast<std::ptrdiff_t>(s), p.begin() + static_cast<std::ptrdiff_t>(e));
    // Each plane is cut first and resampled afterwards, as in the trimmer. Resampling first would
    // let samples outside the range influence its edges.
    if (out_rate > 48000) p = resample::resample_linear(p, out_rate, 48000);
  }
  // Lowered only after the loop, because the test inside it needs the original rate for every
  // plane.
  if (out_rate > 48000) out_rate = 48000;
  const std::size_t frames = d.planes[0].size(), channels = d.planes.size();
  std::vector<std::int16_t> inter(frames * channels);
  for (std::size_t k = 0; k < frames; ++k)
    for (std::size_t c = 0; c < channels; ++c) inter[k * channels + c] = decode::to_i16(d.planes[c][k]);
  return std::make_pair(inter, out_rate);
}
std::pair<std::vector<std::int16_t>, std::uint32_t> whole_cut(const std::filesystem::path& in, std::uint32_t start_ms,
                                                              std::uint32_t end_ms) {
  auto d = decode::decode_audio(in);
  // A fatal ASSERT needs a function returning void, so this one, which returns a value, can only
  // use EXPECT.
  EXPECT_TRUE(d);
  return whole_cut(std::move(*d), start_ms, end_ms);
}

// Empty when the two WAV files have the same bytes, else where and how much their samples differ.
std::string wav_difference(const std::filesystem::path& got, const std::filesystem::path& want) {
  const std::string a = test_support::read_file(got), b = test_support::read_file(want);
  if (a == b) return "";
  if (a.size() < 44 || b.size() < 44 || a.compare(0, 44, b, 0, 44) != 0)
    return fmt::format("headers differ: {} and {} bytes", a.size(), b.size());
  std::size_t differing = 0, first = 0;
  int worst = 0;
  for (std::size_t i = 44; i + 1 < a.size(); i += 2) {
    const auto at = [&](const std::string& s) { return static_cast<std::int16_t>(static_cast<unsigned char>(s[i]) | static_cast<unsigned char>(s[i + 1]) << 8); };
    // The subtraction is done in int, so even -32768 against 32767 gives 65535 without overflow.
    const int d = std::abs(at(a) - at(b));
    if (d == 0) continue;
    // The position is an index into the interleaved samples, not a frame number.
    if (differing++ == 0) first = (i - 44) / 2;
    worst = std::max(worst, d);
  }
  return fmt::format("{} of {} samples differ, the first at {}, by up to {}", differing, (a.size() - 44) / 2, first, worst);
}

// Debug records of the decoder while alive.
struct DecodeLog {
  std::vector<std::string> lines;
  // The sink captures this, so the object must stay where it was built, and two alive at once
  // would compete for the single sink.
  DecodeLog() {
    common::log::set_level(common::log::Level::Debug);
    common::log::set_sink([this](common::log::Level, std::string_view target, std::string_view msg) {
      if (target == "audio::decode") lines.emplace_back(msg);
    });
  }
  // The sink is removed first, so that nothing can append to lines once the object is gone.
  ~DecodeLog() {
    common::log::set_sink(nullptr);
    common::log::set_level(common::log::Level::Info);
  }
  std::size_t count(std::string_view prefix) const {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
};
}  // namespace

// A cut read while decoding (sought to near its start for PCM, FLAC and MP3) has the same bytes as the
// cut of the whole decoded file, resampled when above 48 kHz.
TEST(Trim, CutWhileDecodingEqualsTheCutOfTheWholeFile) {
  test_support::TempDir dir;
  struct Case {
    const char* file;
    std::uint32_t start_ms, end_ms;
  };
  // The cases cover an end far past the file, a start that falls between samples (1234 ms at 44.1
  // kHz is 54419.4, rounded down to 54419), a resampled file and a complete one.
  for (const auto& c : {Case{"st44k.wav", 500, 1500}, Case{"st44k.wav", 1234, 99999}, Case{"tone.flac", 333, 900}, Case{"tone.mp3", 700, 1800},
                        Case{"st96k.wav", 250, 1750}, Case{"mono16k.wav", 0, 2000}}) {
    const auto in = fx::get(c.file);
    const auto out = dir / (std::string(c.file) + ".cut.wav");
    auto r = trim::trim_to_wav(in, out, c.start_ms, c.end_ms);
    ASSERT_TRUE(r) << c.file << ": " << r.error().display();
    auto [samples, rate] = whole_cut(in, c.start_ms, c.end_ms);
    ASSERT_TRUE(trim::write_wav_pcm16(dir / "expected.wav", samples, rate, r->channels));
    EXPECT_EQ(test_support::read_file(out), test_support::read_file(dir / "expected.wav")) << c.file << " " << c.start_ms;
  }
  // Nothing but the target is left behind.
  std::size_t entries = 0;
  // Counting the entries also shows that the writer's temporary files are gone.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 6u);  // five cuts (one name written twice) and the expected file
  auto beyond = trim::trim_to_wav(fx::get("tone.flac"), dir / "f.wav", 5000, 6000);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "Trim range out of bounds: [240000, 48000] in 48000 samples");
  EXPECT_FALSE(std::filesystem::exists(dir / "f.wav"));
}

// MP3 files are sought a few dozen frames before the cut, and the samples decoded there are
// dropped: the cut has the samples of the whole decoded file (the decoder's overlap and bit
// reservoir have caught up) at the start, the middle and the end of the file, for constant and
// variable rates, MPEG-2 frames whose reservoir reaches back dozens of frames, and files without an
// encoder-delay header. MP2 and AAC are decoded from the start. A cut past the end fails as it does
// when decoding from the start.
TEST(Trim, SoughtCompressedCutsEqualTheCutOfTheWholeFile) {
  test_support::TempDir dir;
  struct Case {
    std::uint32_t start_ms, end_ms;
    bool far_in;  // far enough in for a seek
  };
  // The cases run from the very start, through a cut of only 40 ms, to an end beyond the file.
  // Those starting within the first second are too early for a seek.
  const Case cases[] = {{0, 700, false},      {900, 1400, false},    {7333, 9001, true},
                        {12000, 12040, true}, {19500, 20000, true}, {19900, 25000, true}};
  // The flag says whether a cut far into the file is expected to seek; only the MP3 files do.
  const std::pair<const char*, bool> files[] = {{"long.mp3", true},        {"long_vbr.mp3", true}, {"long_lsf.mp3", true},
                                                {"long_noxing.mp3", true}, {"long.mp2", false},    {"long.m4a", false},
                                                {"long.aac", false}};
  for (const auto& [file, seeks] : files) {
    const auto in = fx::get(file);
    // Decoded once per file; whole_cut takes its argument by value, so each case cuts a fresh
    // copy.
    auto whole = decode::decode_audio(in);
    ASSERT_TRUE(whole) << file;
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} [{}, {}) ms", file, c.start_ms, c.end_ms));
      const auto out = dir / "cut.wav";
      // A new log for every case starts the counts below at zero.
      DecodeLog log;
      auto r = trim::trim_to_wav(in, out, c.start_ms, c.end_ms);
      ASSERT_TRUE(r) << r.error().display();
      // This message marks a decode that began part-way in. Without the check, a cut that silently
      // read from the start would still match the samples.
      EXPECT_EQ(log.count("Decoding from sample"), seeks && c.far_in ? 1u : 0u);
      EXPECT_EQ(log.count("The seek for sample"), 0u);
      auto [samples, rate] = whole_cut(*whole, c.start_ms, c.end_ms);
      ASSERT_TRUE(trim::write_wav_pcm16(dir / "expected.wav", samples, rate, r->channels));
      EXPECT_EQ(wav_difference(out, dir / "expected.wav"), "");
    }
    // The files are shorter than 21 s, so the whole range lies past the end. Its end is clipped to
    // len, which is why that number appears twice in the message.
    const std::uint64_t rate = whole->sample_rate, len = whole->planes[0].size();
    auto past = trim::trim_to_wav(in, dir / "past.wav", 21000, 22000);
    ASSERT_FALSE(past) << file;
    EXPECT_EQ(past.error().message, fmt::format("Trim range out of bounds: [{}, {}] in {} samples", rate * 21, len, len))
        << file;
    EXPECT_FALSE(std::filesystem::exists(dir / "past.wav")) << file;
  }
}

TEST(Fvad, DetectorAndInjectedClassifier) {
  Fvad* v = fvad_new();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(fvad_set_sample_rate(v, 16000), 0);
  // A rejected rate or mode leaves the earlier setting in force, as the 480-sample call below
  // still works at 16 kHz.
  EXPECT_EQ(fvad_set_sample_rate(v, 22050), -1);
  EXPECT_EQ(fvad_set_mode(v, 2), 0);
  EXPECT_EQ(fvad_set_mode(v, 4), -1);
  // 480 samples are 30 ms at 16 kHz, a frame length the detector accepts; 479 samples make no
  // valid frame.
  std::vector<std::int16_t> silence(480, 0);
  EXPECT_EQ(fvad_process(v, silence.data(), 480), 0);
  EXPECT_EQ(fvad_process(v, silence.data(), 479), -1);
  fvad_free(v);
  // The same silence that gave 0 above must now give 1, which shows that the answer comes from the
  // injected function.
  audio::fvad::set_test_classifier([](const std::int16_t*, std::size_t) { return 1; });
  Fvad* t = fvad_new();
  fvad_set_sample_rate(t, 16000);
  EXPECT_EQ(fvad_process(t, silence.data(), 480), 1);
  fvad_free(t);
  // The classifier is shared by all detectors, so it is cleared to keep later tests on the real
  // one.
  audio::fvad::set_test_classifier(nullptr);
}
