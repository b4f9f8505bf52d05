// `tavrin invoke get_media_metadata` on MP4 files the way a user runs it: a fragmented movie, a Canon clip
// with its EXIF box, files that only carry an MP4 name or were cut before their movie box, QuickTime
// PCM and AAC sound against ffprobe, sound above 65,535 Hz in the answer and in the library's row after a scan,
// and AVC-Intra with a phone's keys, whole and cut in its user data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "media_test/box_writer.hpp"
#include "media_test/tiff_builder.hpp"
#include "mp4_fixtures.hpp"
#include "mp4_fragment_boxes.hpp"
#include "test_support/support.hpp"

namespace mp4_process_test {

using namespace mm_test;
using nlohmann::json;
using test_support::shell_quote;

namespace {

// A run of the program: its exit status, standard output and standard error.
using Run = test_support::CommandResult;

// One `invoke` of the metadata command with a private home.
Run metadata_of(const std::filesystem::path& file) {
  const auto home = temp_dir() / "home";
  return test_support::run_command({"sh", "-c", test_support::isolated_env(home) + test_support::shell_quote(TAVRIN_BIN) +
                                                    " invoke get_media_metadata " + test_support::shell_quote(json{{"p", file.string()}}.dump())});
}

// What `invoke` printed, read as JSON (the answer ends at its last brace).
json answer_of(const Run& r) { return json::parse(r.out.substr(0, r.out.rfind('}') + 1)); }

// ffmpeg, quiet and overwriting, with these arguments; its exit status.
int ffmpeg(const std::string& args) { return std::system(("ffmpeg -nostdin -v error -y " + args).c_str()); }

TEST(Mp4Process, AFragmentedMovieHasItsDurationFramesAndRates) {
  auto plain = mp4_clip("frag_source.mp4");
  auto frag = temp_dir() / "fragmented.mp4";
  ASSERT_EQ(ffmpeg("-i " + shell_quote(plain) + " -c copy -movflags frag_keyframe+empty_moov+default_base_moof " +
                   shell_quote(frag)),
            0);
  auto a = metadata_of(frag);
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  json m = answer_of(a);
  EXPECT_NEAR(m["general"]["duration"].get<double>(), 3000.0, 40.0) << a.out;
  EXPECT_EQ(m["video"]["frameCount"], 75) << a.out;
  EXPECT_NEAR(m["video"]["frameRate"].get<double>(), 25.0, 0.5) << a.out;
  EXPECT_GT(m["video"]["bitRate"].get<double>(), 0.0) << a.out;
  EXPECT_GT(m["audio"]["tracks"][0]["bitRate"].get<double>(), 0.0) << a.out;
}

// A movie extends header naming a duration no answer can hold: the program answers the fragments'
// duration, never a negative or wrapped number.
TEST(Mp4Process, ADurationBeyondRangeIsNeverAnsweredWrapped) {
  const Bytes defaults = trex(1, 1, 100);
  const std::pair<const char*, Bytes> cases[] = {
      {"mehd_ones.mp4", full_box("mehd", 1, 0, be(~0ull, 8))},
      {"mehd_2_63.mp4", full_box("mehd", 1, 0, be(1ull << 63, 8))},
      {"mehd_ones32.mp4", full_box("mehd", 0, 0, be(0xFFFFFFFFull, 4))},
  };
  for (const auto& [name, mehd] : cases) {
    auto file = write_temp(name, fragmented(cat({mehd, defaults}), moof(cat({tfhd(1), trun_defaults(50)}))));
    auto a = metadata_of(file);
    ASSERT_EQ(a.status, 0) << name << a.out << a.err;
    json m = answer_of(a);
    EXPECT_EQ(m["general"]["duration"], 2000) << name << a.out;
    EXPECT_EQ(m["video"]["frameCount"], 50) << name << a.out;
  }
}

TEST(Mp4Process, ACanonClipShowsItsCameraAndExif) {
  tiff::Builder b;
  auto i0 = b.add_ifd(), ex = b.add_ifd(), maker = b.add_ifd();
  b.entry(i0, 271, b.ascii("Canon")).entry(i0, 272, b.ascii("Canon EOS C70")).pointer(i0, 34665, {ex});
  b.maker_note(ex, maker, tiff::Builder::Maker::Canon);
  std::vector<std::uint16_t> log(12, 0);
  log[11] = 2;  // Canon Log 2
  b.entry(maker, 16422, b.shorts(log));
  TrackSpec video;
  video.samples.assign(3, Bytes(10, 0));
  std::array<std::uint8_t, 16> canon = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                        0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};
  auto path = write_temp("canon.mp4", build_movie(MovieSpec{.major = "mp42", .compatible = {"mp42"}, .tracks = {video},
                                                       .moov_extra = uuid_box(canon, box("CNDA", b.build()))}));
  auto a = metadata_of(path);
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  json m = answer_of(a);
  EXPECT_EQ(m["device"]["manufacturer"], "Canon") << a.out;
  EXPECT_EQ(m["device"]["model"], "Canon EOS C70") << a.out;
  EXPECT_EQ(m["video"]["gamma"], "Canon Log 2") << a.out;
  ASSERT_TRUE(m["exif"].is_object()) << a.out;
  EXPECT_NE(a.out.find("\"Make\""), std::string::npos) << a.out;
}

TEST(Mp4Process, FilesWithoutAMovieAnswerAMetadataError) {
  const std::pair<const char*, Bytes> files[] = {
      {"empty.mp4", {}},
      {"notes.mov", ascii("not a movie, only its name\n")},
      // A recording cut short before its movie box: a file type and media data only.
      {"cut_short.mp4", cat({ftyp("isom", {"isom", "mp42"}), box("mdat", Bytes(4096, 0x21))})},
  };
  for (const auto& [name, bytes] : files) {
    auto a = metadata_of(write_temp(name, bytes));
    EXPECT_EQ(a.status, 1) << name << ": " << a.out << a.err;
    EXPECT_NE((a.out + a.err).find("moov not found"), std::string::npos) << name << ": " << a.out << a.err;
    EXPECT_EQ(a.out.find("MPEG-4"), std::string::npos) << name << ": " << a.out;
  }
}

// What ffprobe reads from the file's first audio stream.
json ffprobe_audio(const std::filesystem::path& p) {
  std::string out;
  FILE* f = ::popen(("ffprobe -v error -print_format json -show_streams -select_streams a " + shell_quote(p)).c_str(), "r");
  if (!f) return {};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return json::parse(out, nullptr, false)["streams"][0];
}

TEST(Mp4Process, QuickTimePcmAndAacSoundAsFfprobeReadsThem) {
  struct Case {
    const char* file;
    const char* encode;  // ffmpeg's audio options
    const char* entry;   // the sample description ffmpeg writes
    const char* format;
  } cases[] = {
      {"pcm_u8.mov", "-ar 48000 -c:a pcm_u8", "raw ", "PCM"},
      {"pcm_s16be.mov", "-ar 48000 -c:a pcm_s16be", "twos", "PCM"},
      {"pcm_s16le.mov", "-ar 44100 -ac 2 -c:a pcm_s16le", "sowt", "PCM"},
      {"pcm_s24le.mov", "-ar 96000 -c:a pcm_s24le", "lpcm", "PCM"},
      // ffmpeg's .m4a layout under an MP4 name: its sample entry says 2 channels and, above 65535 Hz,
      // a rate of 0; the AAC configuration holds the pair.
      {"mono96k_m4a.mp4", "-ar 96000 -ac 1 -c:a aac -f ipod", "mp4a", "AAC"},
      {"stereo44k_m4a.mp4", "-ar 44100 -ac 2 -c:a aac -f ipod", "mp4a", "AAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto path = temp_dir() / c.file;
    ASSERT_EQ(ffmpeg("-f lavfi -i sine=sample_rate=48000 -t 0.3 " + std::string(c.encode) + " " + shell_quote(path)), 0);
    json probe = ffprobe_audio(path);
    ASSERT_TRUE(probe.is_object());
    ASSERT_EQ(probe["codec_tag_string"], c.entry);
    auto a = metadata_of(path);
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    json m = answer_of(a);
    const json& t = m["audio"]["tracks"][0];
    EXPECT_EQ(t["format"], c.format) << a.out;
    EXPECT_EQ(t["sampleRate"], std::stoul(probe["sample_rate"].get<std::string>())) << a.out;
    EXPECT_EQ(t["channelCount"], probe["channels"].get<unsigned>()) << a.out;
    EXPECT_EQ(m["audio"]["sampleRate"], t["sampleRate"]) << a.out;
    EXPECT_EQ(m["audio"]["channels"], t["channelCount"]) << a.out;
    if (std::string(c.format) == "PCM") {
      EXPECT_EQ(t["bitDepth"], probe["bits_per_sample"].get<int>()) << a.out;
    }
  }
}

// Sound above 65,535 Hz, which the sample entry's 16-bit field cannot hold, in the answer and in the library's
// row after a scan: FLAC and ALAC in MP4 (a rate of 0 in the field), PCM in QuickTime (a version-2 entry).
TEST(Mp4Process, SampleRatesAboveSixteenBitsInTheAnswerAndTheLibraryRow) {
  const auto footage = temp_dir() / "high-rates";
  std::filesystem::create_directories(footage);
  const std::pair<const char*, const char*> files[] = {
      {"flac_192k.mp4", "-ar 192000 -c:a flac -strict -2"},
      {"alac_96k_m4a.mp4", "-ar 96000 -c:a alac -f ipod"},
      {"pcm_176k.mov", "-ar 176400 -c:a pcm_s24le"},
      {"flac_88k.mp4", "-ar 88200 -c:a flac -strict -2"},
  };
  std::map<std::string, std::string> rates;  // by path, in the rows' order
  for (const auto& [name, encode] : files) {
    SCOPED_TRACE(name);
    auto path = footage / name;
    ASSERT_EQ(ffmpeg("-f lavfi -i sine=sample_rate=48000 -t 0.1 " + std::string(encode) + " " + shell_quote(path)), 0);
    const std::string rate = ffprobe_audio(path)["sample_rate"].get<std::string>();
    rates[path.string()] = rate;
    auto a = metadata_of(path);
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    json m = answer_of(a);
    EXPECT_EQ(m["audio"]["tracks"][0]["sampleRate"], std::stoul(rate)) << a.out;
    EXPECT_EQ(m["audio"]["sampleRate"], std::stoul(rate)) << a.out;
  }
  const auto home = temp_dir() / "high-rates-home";
  const json scan_args = {{"path", footage.string()}, {"extractThumbnail", false}, {"onProgress", nullptr}};
  auto scan = test_support::run_shell(test_support::isolated_env(home) + test_support::shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " +
                                      test_support::shell_quote(scan_args.dump()) + " 2>&1");
  ASSERT_EQ(scan.status, 0) << scan.out;
  std::string rows;
  for (const auto& [path, rate] : rates) rows += path + "|" + rate + "\n";
  auto db = home / ".local/share/app.tavrin.desktop/data.db";
  EXPECT_EQ(test_support::run_shell("sqlite3 " + shell_quote(db) +
                                    " 'SELECT file_path, sample_rate FROM media_assets ORDER BY file_path'")
                .out,
            rows);
}

// A phone's keys on AVC-Intra essence, whole and cut short inside its user data.
TEST(Mp4Process, AvcIntraWithQuickTimeKeysWholeAndCutInItsUserData) {
  auto path = temp_dir() / "ai12_keys.mov";
  ASSERT_EQ(ffmpeg("-f lavfi -i testsrc=size=1920x1080:rate=25 -frames:v 2 "
                   "-c:v libx264 -preset ultrafast -pix_fmt yuv422p10le -g 1 -movflags use_metadata_tags "
                   "-metadata com.apple.quicktime.make=Apple -metadata com.apple.quicktime.model='iPhone 15' "
                   "-metadata com.apple.quicktime.creationdate=2023-10-07T18:42:05-0400 " + shell_quote(path)),
            0);
  auto a = metadata_of(path);
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  json m = answer_of(a);
  EXPECT_EQ(m["video"]["codec"], "H.264") << a.out;
  EXPECT_EQ(m["video"]["codecProfile"], "High 4:2:2 Intra") << a.out;
  EXPECT_EQ(m["video"]["chromaSubsampling"], "4:2:2") << a.out;
  EXPECT_EQ(m["video"]["bitDepth"], 10) << a.out;
  EXPECT_EQ(m["device"]["manufacturer"], "Apple") << a.out;
  EXPECT_EQ(m["device"]["model"], "iPhone 15") << a.out;
  EXPECT_EQ(m["general"]["createTime"], "2023-10-07T18:42:05-04:00") << a.out;

  // The movie box is the file's last box; the end of the file now falls in its item list.
  Bytes bytes = test_support::read_bytes(path);
  auto cut = write_temp("ai12_cut.mov", Bytes(bytes.begin(), bytes.end() - 6));
  auto c = metadata_of(cut);
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  json k = answer_of(c);
  EXPECT_EQ(k["video"]["codec"], "H.264") << c.out;
  EXPECT_EQ(k["video"]["frameCount"], 2) << c.out;
  EXPECT_EQ(k["general"]["duration"], m["general"]["duration"]) << c.out;
}

// A cut by stream copy that shows no whole number of frames keeps its nominal rate; AVC-Intra without its
// configuration box has the level of its pictures' parameter sets.
TEST(Mp4Process, RateOfACutAndLevelOfAvcIntraAsFfprobeReadsThem) {
  auto source = temp_dir() / "cut_rate_source.mp4", cut = temp_dir() / "cut_rate.mp4";
  ASSERT_EQ(ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -t 3 -c:v libx264 -preset ultrafast -g 10 " +
                   shell_quote(source)),
            0);
  ASSERT_EQ(ffmpeg("-ss 1.5 -i " + shell_quote(source) + " -t 1 -c copy " + shell_quote(cut)), 0);
  auto a = metadata_of(cut);
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  json m = answer_of(a);
  ASSERT_EQ(ffprobe_video(cut)["avg_frame_rate"], "25/1");
  EXPECT_EQ(m["video"]["frameRate"], 25.0) << a.out;
  EXPECT_EQ(m["video"]["tracks"][0]["frameRate"], 25.0) << a.out;

  auto ai = temp_dir() / "invoked_avc_intra_50.mov";
  ASSERT_EQ(ffmpeg("-f lavfi -i testsrc=size=1440x1080:rate=25 -frames:v 1 -c:v libx264 -avcintra-class 50 "
                   "-pix_fmt yuv420p10le " + shell_quote(ai)),
            0);
  auto b = metadata_of(ai);
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  json k = answer_of(b);
  ASSERT_EQ(ffprobe_video(ai)["level"], 40);
  EXPECT_EQ(k["video"]["codecLevel"], "4.0") << b.out;
  EXPECT_EQ(k["video"]["codecProfile"], "High 10 Intra") << b.out;
}

}  // namespace

}  // namespace mp4_process_test
