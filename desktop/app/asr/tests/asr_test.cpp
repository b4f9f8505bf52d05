/*
 * Runs the local half of speech recognition against fixture files and made-up samples: Opus
 * encoding, the commands over it, trimming, speech detection, clip decoding and the layout of
 * clips on a timeline. Most expected numbers follow from sample rates, for example 16 samples per
 * millisecond at 16 kHz or 44 header bytes before 16-bit WAV data. Output goes through small
 * readers in the anonymous namespace, and in places through opusinfo, ffprobe or the built
 * program, so those must be present on the machine. The speech tests replace a classifier that is
 * shared state, so it has to be reset before the real detector runs again.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opus/opus.h>

#include <audio/decode.hpp>
#include <audio/fvad.hpp>
#include <audio/trim.hpp>

#include <cstdio>
#include <fmt/format.h>

#include "fixtures.hpp"
#include "tavrin/asr/assemble.hpp"
#include "tavrin/asr/clip_source.hpp"
#include "tavrin/asr/commands.hpp"
#include "tavrin/asr/opus_encode.hpp"
#include "tavrin/asr/preprocess.hpp"
#include "tavrin/asr/vad.hpp"
#include "tavrin/audio_ops.hpp"
#include "test_support/app_harness.hpp"

namespace asr_test {

using namespace tavrin_app_lib::asr;
namespace fx = audio_fixtures;
using test_support::shell_quote;

namespace {
// The parser throws on text that is not JSON, so a malformed answer ends the test instead of
// comparing against an empty value.
nlohmann::json J(const test_support::Answer& a) { return nlohmann::json::parse(a.json); }
// Folds the tool's error output into the returned text, so complaints can be searched as well; the
// exit status is dropped.
std::string sh(const std::string& cmd) { return test_support::run_shell(cmd + " 2>&1").out; }

// The header fields of one Ogg page that the tests compare. `packets` counts the packets that end
// on the page, not those that begin there.
struct Page {
  std::uint8_t flags;
  std::uint64_t granule;
  std::uint32_t seq;
  std::size_t packets;
};
// Walks the pages of an Ogg file.
std::vector<Page> pages(const std::string& bytes) {
  std::vector<Page> out;
  std::size_t p = 0;
  // The fixed part of a page header is 27 bytes, so a shorter remainder ends the walk and an empty
  // string gives no pages.
  while (p + 27 <= bytes.size()) {
    // Reads n little-endian bytes by starting from the highest one: 80 BB followed by zeros gives
    // 0xBB80, which is 48000. The cast to unsigned char stops bytes above 0x7F from sign-extending
    // into the result.
    auto u = [&](std::size_t o, int n) {
      std::uint64_t v = 0;
      for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[o + static_cast<std::size_t>(i)]);
      return v;
    };
    const std::size_t segs = static_cast<unsigned char>(bytes[p + 26]);
    std::size_t body = 0, packets = 0;
    for (std::size_t i = 0; i < segs; ++i) {
      const auto l = static_cast<unsigned char>(bytes[p + 27 + i]);
      body += l;
      // A segment length of 255 means the packet goes on in the next segment; anything smaller
      // ends it. A 300-byte packet is 255 and 45 and counts once; a 255-byte packet needs a
      // closing 0.
      if (l < 255) ++packets;
    }
    out.push_back({static_cast<std::uint8_t>(bytes[p + 5]), u(p + 6, 8), static_cast<std::uint32_t>(u(p + 18, 4)), packets});
    // The next page starts right after the fixed header, the segment table and the body, whose
    // length is known only from summing that table.
    p += 27 + segs + body;
  }
  return out;
}

// Gives a test its own copy, since a transcode writes its result next to the input. copy_file
// throws if the name is already taken, so each copy within a directory needs a new name.
std::filesystem::path copy_to(const std::filesystem::path& dir, const std::string& fixture, const std::string& name) {
  auto dst = dir / name;
  std::filesystem::copy_file(fx::get(fixture), dst);
  return dst;
}
}  // namespace

// Checks the page layout: 50 packets to a page, each adding 960 to the granule, which counts at 48
// kHz although the audio is 16 kHz. A clip of 2.5 s is 125 packets, so the pages hold 50, 50 and
// 25 and the last granule is 125 * 960 = 120000.
TEST(Opus, PagesGranulesAndFlags) {
  test_support::TempDir dir;
  struct Case {
    const char* fixture;
    std::vector<std::size_t> audio_packets;
    std::vector<std::uint64_t> granules;
  } cases[] = {
      {"silent16k_2_5s.wav", {50, 50, 25}, {48000, 96000, 120000}},
      {"silent16k_2s.wav", {50, 50}, {48000, 96000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto in = copy_to(dir.path(), c.fixture, std::string("p_") + c.fixture);
    auto out = dir / "p.opus";
    auto r = opus_encode::audio_to_opus(in, out, std::nullopt, false);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->sample_rate, 16000u);
    auto ps = pages(test_support::read_file(out));
    // Two header pages, the identification and the tags, come before the audio, which is why audio
    // pages are indexed from 2 below.
    ASSERT_EQ(ps.size(), 2 + c.audio_packets.size());
    // 0x02 marks the beginning of the stream and may stand on the first page alone; both header
    // pages keep granule 0 because they carry no audio.
    EXPECT_EQ(ps[0].flags, 0x02);
    EXPECT_EQ(ps[1].flags, 0x00);
    EXPECT_EQ(ps[0].granule, 0u);
    EXPECT_EQ(ps[1].granule, 0u);
    for (std::size_t i = 0; i < c.audio_packets.size(); ++i) {
      EXPECT_EQ(ps[2 + i].packets, c.audio_packets[i]);
      EXPECT_EQ(ps[2 + i].granule, c.granules[i]);
      EXPECT_EQ(ps[2 + i].seq, 2 + i);
      // 0x04 marks the end of the stream. The 2 s clip fills its last page exactly, so the mark
      // has to sit on that full page with no empty page after it.
      EXPECT_EQ(ps[2 + i].flags, i + 1 == c.audio_packets.size() ? 0x04 : 0x00);
    }
    // A standard reader checks every page's CRC.
    auto info = sh("opusinfo " + shell_quote(out.string()));
    EXPECT_EQ(info.find("CRC"), std::string::npos) << info;
    // Also shows that opusinfo really ran: a missing program would not mention CRC either, and the
    // check before this one would pass for nothing.
    EXPECT_NE(info.find("Channels: 1"), std::string::npos) << info;
  }
}

TEST(Opus, RatesPassThroughAndFailures) {
  test_support::TempDir dir;
  auto r48 = opus_encode::audio_to_opus(copy_to(dir.path(), "st48k_1s.wav", "a.wav"), dir / "a.opus", 32, false);
  ASSERT_TRUE(r48);
  EXPECT_EQ(r48->sample_rate, 48000u);
  auto r22 = opus_encode::audio_to_opus(copy_to(dir.path(), "st22k.wav", "b.wav"), dir / "b.opus", std::nullopt, false);
  ASSERT_TRUE(r22);
  EXPECT_EQ(r22->sample_rate, 16000u);
  auto head = opus_encode::create_opus_head(16000);
  // The Opus identification header is 19 bytes when it has no channel mapping table.
  EXPECT_EQ(head.size(), 19u);
  EXPECT_EQ(opus_encode::create_opus_tags().size(), 22u);
  // Bitrate 0 is refused by libopus; nothing is left at the output path.
  auto zero = opus_encode::audio_to_opus(dir / "a.wav", dir / "z.opus", 0, false);
  ASSERT_FALSE(zero);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(zero.error().display().rfind("Audio file error: Failed to set bitrate: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "z.opus"));
  // A failed encode keeps the earlier file as it was.
  test_support::write_file(dir / "bad.wav", "RIFF....WAVEjunkjunk");
  test_support::write_file(dir / "bad.opus", "earlier");
  EXPECT_FALSE(opus_encode::audio_to_opus(dir / "bad.wav", dir / "bad.opus", std::nullopt, false));
  EXPECT_EQ(test_support::read_file(dir / "bad.opus"), "earlier");
  // The extension is compared without regard to case, the flag turns m4a from skipped to
  // transcoded, and a name with no extension is not skipped.
  EXPECT_TRUE(opus_encode::should_skip_transcode("x.M4A", false));
  EXPECT_FALSE(opus_encode::should_skip_transcode("x.m4a", true));
  EXPECT_FALSE(opus_encode::should_skip_transcode("x", false));
  // A page needing more than 255 lacing values is refused before anything is written.
  std::uint32_t seq = 7;
  std::FILE* f = std::fopen((dir / "page").c_str(), "wb");
  // 255 * 256 bytes take 256 full segments plus a closing 0, that is 257, while the segment count
  // of a page is a single byte.
  auto big = opus_encode::write_ogg_page(f, 1, seq, 0, false, false, {std::vector<std::uint8_t>(255 * 256, 0)});
  std::fclose(f);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text, "Too many segments");
  // A refused page must not use up a sequence number, or the next page written would leave a gap.
  EXPECT_EQ(seq, 7u);
}

TEST(Commands, TranscodeDurationAndTrim) {
  test_support::AppHarness h;
  std::filesystem::create_directories(h.root() / "tmp");
  register_asr_commands(h.commands());
  tavrin_app_lib::audio_ops::register_audio_ops_commands(h.commands());
  auto wav = copy_to(h.root(), "st44k.wav", "st44k.wav");
  // dump() adds the quotes and escapes the path, so any character in the temporary directory's
  // name still gives valid arguments.
  auto a = h.call("asr_transcode_to_opus", R"({"inputPath":)" + nlohmann::json(wav.string()).dump() + "}");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(J(a)["sampleRate"].get<std::uint64_t>(), 16000u);
  // With no output path given, the result lands beside the input under the same stem.
  EXPECT_EQ(J(a)["outputPath"].get<std::string>(), (h.root() / "st44k.opus").string());
  auto mp3 = copy_to(h.root(), "tone.mp3", "talk.mp3");
  auto b = h.call("asr_transcode_to_opus", R"({"inputPath":)" + nlohmann::json(mp3.string()).dump() + R"(,"isDoubao":true})");
  ASSERT_TRUE(b.ok) << b.json;
  // With isDoubao set, the MP3 is passed through: its bytes are unchanged under the .opus name,
  // and so the ratio is exactly 1.
  EXPECT_EQ(test_support::read_file(h.root() / "talk.opus"), test_support::read_file(mp3));
  EXPECT_EQ(J(b)["compressionRatio"].get<double>(), 1.0);
  // Overwrites the copy just compared. The refusal names the extension, so an .opus input is
  // turned down for its name and not for its one-byte content.
  test_support::write_file(h.root() / "talk.opus", "x");
  auto c = h.call("asr_transcode_to_opus", R"({"inputPath":)" + nlohmann::json((h.root() / "talk.opus").string()).dump() + "}");
  EXPECT_FALSE(c.ok);
  EXPECT_NE(c.json.find("Unsupported audio format: .opus. Supported: wav, mp3, flac, aac, ogg, m4a, alac, aiff, aif"),
            std::string::npos);
  auto missing = h.call("asr_transcode_to_opus", R"({"inputPath":"/nonexistent/x.wav"})");
  EXPECT_NE(missing.json.find("Input file not found: /nonexistent/x.wav"), std::string::npos);

  auto dur = [&](const std::string& fixture) {
    auto p = fx::get(fixture);
    return h.call("asr_get_audio_duration", R"({"filePath":)" + nlohmann::json(p.string()).dump() + "}");
  };
  auto opus = dur("opusenc.ogg");
  ASSERT_TRUE(opus.ok) << opus.json;
  // The answer is in whole milliseconds; the tolerance leaves room for codec padding at the ends.
  EXPECT_NEAR(static_cast<double>(J(opus).get<std::uint64_t>()), 2006.5, 15);
  auto vorbis = dur("vorbis.ogg");
  ASSERT_TRUE(vorbis.ok) << vorbis.json;
  // ffprobe serves as the independent reference. It prints seconds, hence the factor 1000, and
  // stod throws if its output does not start with a number.
  const double probe = std::stod(sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                    shell_quote(fx::get("vorbis.ogg").string()))) * 1000;
  EXPECT_NEAR(static_cast<double>(J(vorbis).get<std::uint64_t>()), probe, 50);
  test_support::write_file(h.root() / "a.txt", "x");
  auto txt = h.call("asr_get_audio_duration", R"({"filePath":)" + nlohmann::json((h.root() / "a.txt").string()).dump() + "}");
  EXPECT_NE(txt.json.find("Unsupported audio format: .txt"), std::string::npos);

  auto t = h.call("audio_trim_to_wav", R"({"inputPath":)" + nlohmann::json(wav.string()).dump() +
                                           R"(,"startSec":0.5,"endSec":1.5})");
  ASSERT_TRUE(t.ok) << t.json;
  const std::string out = J(t).get<std::string>();
  // One second of 44.1 kHz stereo at 16 bits is 44100 * 2 * 2 = 176400 bytes, plus the 44-byte
  // header.
  EXPECT_EQ(std::filesystem::file_size(out), 176444u);
  EXPECT_NE(out.find("st44k_500ms-1500ms_"), std::string::npos);
  // x.wav does not exist, yet the error is about the range, so the range is checked before the
  // file. Equal ends count as an empty cut and are refused, as is a negative start.
  auto bad = h.call("audio_trim_to_wav", R"({"inputPath":"x.wav","startSec":1,"endSec":1})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(J(bad)["kind"].get<std::string>(), "invalidParameters");
  EXPECT_EQ(J(bad)["message"].get<std::string>(), "切片范围无效：start=1, end=1");
  auto neg = h.call("audio_trim_to_wav", R"({"inputPath":"x.wav","startSec":-1,"endSec":1})");
  EXPECT_EQ(J(neg)["kind"].get<std::string>(), "invalidParameters");
  // The range is valid here, so the check reaches the file and reports the missing path.
  auto gone = h.call("audio_trim_to_wav", R"({"inputPath":"/nonexistent.wav","startSec":0,"endSec":1})");
  EXPECT_EQ(J(gone)["message"].get<std::string>(), "输入文件不存在: /nonexistent.wav");
}

// The user's trim through the real program: a cut from the middle of a FLAC and of an MP3 (both
// read from near the cut) has the bytes of the same cut made in-process, and its samples are those of
// the whole decoded file.
TEST(Commands, TrimThroughTheProgramHasTheBytesOfTheCut) {
  test_support::TempDir dir;
  const std::string env = test_support::isolated_env(dir / "home");
  struct Case {
    const char* file;
    std::uint32_t start_ms, end_ms;
  };
  // Both cuts last 500 ms, which the size check further down relies on when it takes half the
  // sample rate as the frame count.
  for (const auto& c : {Case{"tone.flac", 250, 750}, Case{"long.mp3", 12000, 12500}}) {
    // Doubled braces are literal ones to fmt. The bounds become 0.25, 0.75, 12 and 12.5 s, all
    // exact in binary, so turning them back into milliseconds loses nothing.
    const std::string args = fmt::format(R"({{"inputPath":{},"startSec":{},"endSec":{}}})", nlohmann::json(fx::get(c.file).string()).dump(),
                                         c.start_ms / 1000.0, c.end_ms / 1000.0);
    // Error output is discarded so that standard output holds just the JSON string parsed below.
    auto r = test_support::run_shell(env + shell_quote(TAVRIN_BIN) + " invoke audio_trim_to_wav " + shell_quote(args) + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string out = nlohmann::json::parse(r.out).get<std::string>();
    auto same = audio::trim::trim_to_wav(fx::get(c.file), dir / "same.wav", c.start_ms, c.end_ms);
    ASSERT_TRUE(same) << same.error().display();
    EXPECT_EQ(test_support::read_file(out), test_support::read_file(dir / "same.wav")) << c.file;
    // For 44.1 kHz stereo this would be 44 + 22050 * 2 * 2 = 88244 bytes.
    EXPECT_EQ(std::filesystem::file_size(out), 44u + same->sample_rate / 2 * same->channels * 2) << c.file;
    auto whole = audio::decode::decode_audio(fx::get(c.file));
    ASSERT_TRUE(whole) << c.file;
    // First frame of the cut within the whole file; at 44.1 kHz, 250 ms is frame 11025.
    const std::size_t from = std::size_t{whole->sample_rate} * c.start_ms / 1000;
    const std::string bytes = test_support::read_file(out);
    // Differences are counted instead of asserted one by one, so a shifted cut reports one failure
    // and not thousands.
    std::size_t differing = 0;
    for (std::size_t k = 0; 44 + 2 * k + 1 < bytes.size(); ++k) {
      // Puts a little-endian sample together from its low and high byte; FF 7F becomes 32767.
      const auto got = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[44 + 2 * k]) |
                                                 static_cast<unsigned char>(bytes[45 + 2 * k]) << 8);
      // WAV samples are interleaved while the decoder keeps one plane per channel: in stereo, k =
      // 5 is channel 1 of the frame at from + 2.
      const std::size_t ch = k % whole->channels, frame = from + k / whole->channels;
      if (got != audio::decode::to_i16(whole->planes[ch][frame])) ++differing;
    }
    EXPECT_EQ(differing, 0u) << c.file;
  }
}

TEST(Preprocess, SixteenKilohertzMono) {
  auto p = preprocess::preprocess_audio(fx::get("st48k_1s.wav"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->samples.size(), 16000u);
  EXPECT_DOUBLE_EQ(p->duration_secs, 1.0);
  auto f = p->samples_f32();
  // Dividing by 32768 maps the 16-bit range onto -1 up to just under 1.
  EXPECT_FLOAT_EQ(f[100], static_cast<float>(p->samples[100]) / 32768.0f);
  auto same = preprocess::preprocess_audio(fx::get("mono16k.wav"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->samples.size(), 32000u);
}

// Frames are 30 ms, or 480 samples. Ten silent frames close a piece, each piece is padded by 100
// ms on both sides, and speech is split every 30 s. In the first case speech runs from 990 to the
// end of the frame at 1560, that is 1590, which pads to 890 and 1690.
TEST(Vad, PiecesFromInjectedDecisions) {
  using vad::VadSegment;
  struct Case {
    const char* name;
    std::size_t samples;
    // Says whether the frame that starts at t_ms is speech. Frames start at multiples of 30, so a
    // bound such as t < 1500 has 1470 as its last speech frame.
    std::function<bool(std::uint64_t t_ms)> speech;
    // Padding is clamped to the audio: 10007 samples end at 625 ms, not 700. At a split both sides
    // are padded, so neighbours overlap by 200 ms, as in 30100 and 29900. A lone 210 ms of speech
    // is dropped, yet the 120 ms left over after a split is kept, since it continues speech
    // already accepted.
    std::vector<VadSegment> expected;
  } cases[] = {
      {"closed after 300 ms of silence", 16 * 3000, [](auto t) { return t >= 990 && t <= 1560; }, {{890, 1690}}},
      {"9 silent frames stay inside", 16 * 3000,
       [](auto t) { return (t >= 990 && t < 1500) || (t >= 1770 && t < 2400); }, {{890, 2500}}},
      {"speech to the end", 10007, [](auto) { return true; }, {{0, 625}}},
      {"65 s split", 16 * 65000, [](auto) { return true; }, {{0, 30100}, {29900, 60100}, {59900, 65000}}},
      {"too short", 16 * 3000, [](auto t) { return t >= 990 && t < 1200; }, {}},
      {"no whole frame", 479, [](auto) { return true; }, {}},
      {"30,120 ms split leaves 120 ms", 16 * 40000, [](auto t) { return t >= 1020 && t < 31140; },
       {{920, 31120}, {30920, 31240}}},
      {"start clamps at 0", 16 * 3000, [](auto t) { return t >= 60 && t < 600; }, {{0, 700}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> samples(c.samples, 0);
    // The frame index travels in the samples: the classifier reads it back.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i / 480) % 30000);
    // Counts calls, so it fits one pass that asks once per frame in order. The repeated passes
    // below need the frame number stored in the samples, because a running count would be off from
    // the second pass on.
    std::size_t frame = 0;
    audio::fvad::set_test_classifier([&](const std::int16_t*, std::size_t) { return c.speech(30 * frame++) ? 1 : 0; });
    EXPECT_EQ(vad::segment(samples, {}), c.expected);
    // Read while the samples arrive, in pieces of any size, the same pieces come out with the
    // samples slice_samples cuts, under other settings too (padding longer than the silence, no split).
    audio::fvad::set_test_classifier([&](const std::int16_t* f, std::size_t) { return c.speech(30 * static_cast<std::uint64_t>(f[0])) ? 1 : 0; });
    vad::VadConfig wide;
    wide.pad_ms = 500;
    vad::VadConfig unsplit;
    unsplit.max_segment_ms = 0;
    for (const auto& config : {vad::VadConfig{}, wide, unsplit}) {
      const auto whole = vad::segment(samples, config);
      // 7 and 4099 do not divide into frames (4099 is 8 frames and 259 samples), so frames
      // straddle two pushes; 480 gives one frame per push, and the last size delivers everything
      // at once.
      for (std::size_t piece : {std::size_t{7}, std::size_t{480}, std::size_t{4099}, samples.size()}) {
        vad::Stream stream(config);
        std::vector<vad::Stream::Piece> got;
        for (std::size_t i = 0; i < samples.size(); i += piece)
          stream.push(std::span<const std::int16_t>(samples).subspan(i, std::min(piece, samples.size() - i)), got);
        // Speech that is still open when the samples stop can be closed here, as push cannot know
        // that nothing more will come.
        stream.finish(got);
        ASSERT_EQ(got.size(), whole.size()) << "pieces of " << piece << ", pad " << config.pad_ms;
        for (std::size_t k = 0; k < got.size(); ++k) {
          EXPECT_EQ(got[k].segment, whole[k]);
          EXPECT_EQ(got[k].samples, vad::slice_samples(samples, whole[k]));
        }
      }
    }
    // The classifier holds references to this case's locals, and the real detector is needed after
    // the loop.
    audio::fvad::set_test_classifier(nullptr);
  }
  EXPECT_TRUE(vad::segment({}, {}).empty());
  std::vector<std::int16_t> s(48000);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(i % 30000);
  auto piece = vad::slice_samples(s, {890, 1690});
  // At 16 samples per millisecond, 890 and 1690 ms are samples 14240 and 27040. Each sample holds
  // its own index here, so the first value proves where the cut begins.
  ASSERT_EQ(piece.size(), 27040u - 14240u);
  EXPECT_EQ(piece.front(), 14240);
  // The buffer lasts 3 s, so a range that starts at 5 s yields nothing instead of reading past the
  // end.
  EXPECT_TRUE(vad::slice_samples(s, {5000, 6000}).empty());
  // The real detector over silence finds nothing.
  EXPECT_TRUE(vad::segment(std::vector<std::int16_t>(16000, 0), {}).empty());
}

TEST(ClipSource, SourcesByContent) {
  using resolve_client::database::timeline::TimelineAudioClip;
  // MXF (by its first bytes) and the same ramp in a .mov give the same samples.
  auto mxf = clip_source::decode_clip_source(fx::get("pcm.mxf").string(), std::nullopt, 1.5, 0.5);
  ASSERT_TRUE(mxf) << mxf.error();
  auto mov = clip_source::decode_clip_source(fx::get("ramp.mov").string(), std::nullopt, 1.5, 0.5);
  ASSERT_TRUE(mov) << mov.error();
  ASSERT_EQ(mxf->sample_rate, 48000u);
  ASSERT_FALSE(mxf->planes.empty());
  ASSERT_FALSE(mov->planes.empty());
  // Half a second at 48 kHz; the last two arguments are the start and the length in seconds, not
  // start and end.
  EXPECT_EQ(mxf->planes[0].size(), 24000u);
  EXPECT_EQ(mxf->planes[0][0], mov->planes[0][0]);
  auto named = clip_source::decode_clip_source(fx::get("wav_named.mxf").string(), std::vector<std::uint16_t>{1}, 0, 1);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->planes[0].size(), 48000u);
  // Channel numbers count from 1, so 0 is refused instead of being taken as the first channel.
  auto zero = clip_source::decode_clip_source(fx::get("pcm.mxf").string(), std::vector<std::uint16_t>{0}, 0, 1);
  EXPECT_EQ(zero.error(), "声道号为 0，不合法");
  // An empty channel list is an error of its own, unlike nullopt, which the calls above decode
  // without trouble.
  EXPECT_EQ(clip_source::decode_clip_source("/m/a.wav", std::vector<std::uint16_t>{}, 0, 1).error(),
            "读不出该 clip 的声道配置（不支持的 stereo/5.1 布局？）");
  EXPECT_EQ(clip_source::decode_clip_source("/nonexistent/a.wav", std::nullopt, 0, 1).error(),
            "找不到源文件（被移动删除，或所在存储没挂载）: /nonexistent/a.wav");

  TimelineAudioClip clip;
  clip.media_path = fx::get("st48k_1s.wav").string();
  clip.source_channels = {1};
  // 25 frames at 25 frames per second is one second, hence 16000 samples after conversion to 16
  // kHz.
  clip.duration_frames = 25;
  clip.start_frame = 1025;
  clip.track_index = 2;
  auto pcm = clip_source::decode_clip(clip, false, 25);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_EQ(pcm->samples.size(), 16000u);
  auto missing = clip;
  missing.media_path = "/nonexistent/b.wav";
  // One unreadable clip must not cost the others: it is listed as a failure and the good clip
  // still comes back.
  auto all = clip_source::decode_all_clips({clip, missing}, false, 25);
  EXPECT_EQ(all.clips.size(), 1u);
  ASSERT_EQ(all.failures.size(), 1u);
  EXPECT_EQ(all.failures[0].media_path, "/nonexistent/b.wav");
  auto pre = clip_source::precheck_clips({clip, clip, missing}, false);
  // Three clips give two answers, since the repeated source is reported once, in order of first
  // appearance.
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_TRUE(pre[0].decodable);
  EXPECT_FALSE(pre[1].decodable);
}

TEST(Assemble, LayOutAndModes) {
  using clip_source::ClipPcm;
  // Fields are samples, start frame and track. With the timeline starting at 1000 and 25 frames
  // per second, frame 1025 is one second in, or sample 16000, so the longest clip ends at 32000.
  std::vector<ClipPcm> clips{{std::vector<std::int16_t>(16000, 20000), 1025, 3},
                             {std::vector<std::int16_t>(8000, 20000), 1025, 1},
                             {std::vector<std::int16_t>(100, 5), 1000, 3}};
  auto laid = assemble::lay_out(clips, 1000, 25);
  ASSERT_TRUE(laid);
  EXPECT_EQ(laid->size(), 32000u);
  EXPECT_EQ((*laid)[0], 5);
  // The 100-sample clip has long ended and the others have not begun, so the gap is silence.
  EXPECT_EQ((*laid)[15999], 0);
  EXPECT_EQ((*laid)[16000], 32767);  // the overlap is clamped
  // The 8000-sample clip stops here, leaving one clip at its own level after the clamped stretch.
  EXPECT_EQ((*laid)[24000], 20000);
  auto per_track = assemble::assemble(clips, assemble::AssembleMode::PerTrack, 1000, 25);
  ASSERT_TRUE(per_track);
  ASSERT_EQ(per_track->size(), 2u);
  // Tracks come out in order of their number although the first clip given is on track 3.
  EXPECT_EQ((*per_track)[0].label, "A1");
  EXPECT_EQ((*per_track)[1].label, "A3");
  auto per_clip = assemble::assemble(clips, assemble::AssembleMode::PerClip, 1000, 25);
  ASSERT_EQ(per_clip->size(), 3u);
  // Per clip, the input order is kept and the samples carry no leading silence: 16000, not 32000.
  EXPECT_EQ((*per_clip)[0].label, "A3 · 1025");
  EXPECT_EQ((*per_clip)[0].samples.size(), 16000u);
  auto mix = assemble::assemble(clips, assemble::AssembleMode::Mixdown, 1000, 25);
  ASSERT_EQ(mix->size(), 1u);
  EXPECT_EQ((*mix)[0].label, "混音");
  EXPECT_FALSE((*mix)[0].track_index);
  // A clip at frame 2^40 fails the layout instead of allocating the span.
  std::vector<ClipPcm> far{{std::vector<std::int16_t>(10, 1), std::int64_t{1} << 40, 1}};
  auto huge = assemble::lay_out(far, 0, 25);
  ASSERT_FALSE(huge);
  // No clips is a success with no pieces, not an error.
  EXPECT_TRUE(assemble::assemble({}, assemble::AssembleMode::Mixdown, 0, 25)->empty());
}

}  // namespace asr_test
