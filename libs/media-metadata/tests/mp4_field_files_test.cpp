// Files as cameras, phones and tools write them: fragmented movies, files that only carry an MP4 name,
// QuickTime PCM codings, AAC configurations that disagree with their sample entry, and Canon's EXIF box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <span>

#include "media_metadata/fps.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_test/box_writer.hpp"
#include "media_test/tiff_builder.hpp"
#include "mp4_fixtures.hpp"
#include "mp4_fragment_boxes.hpp"
#include "test_support/support.hpp"

namespace mp4_field_files_test {

using namespace media_metadata;
using namespace mm_test;
using nlohmann::json;

namespace {

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

json ffprobe_streams(const std::filesystem::path& p) {
  return json::parse(run_capture("ffprobe -v error -print_format json -show_streams '" + p.string() + "'"))["streams"];
}

// ---- fragmented movies

// A fragmented movie and what its metadata reads: frame count, duration, frame rate, bit rate.
struct FragmentCase {
  const char* what;
  Bytes file;
  std::optional<std::uint32_t> frames;
  std::optional<std::int64_t> duration_ms;
  std::optional<double> rate;
  std::optional<std::uint64_t> bit_rate;
};

void expect_fragment_cases(const std::string& file_name, std::span<const FragmentCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = metadata::Metadata::parse(write_temp(file_name, c.file));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->video.frame_count, c.frames);
    EXPECT_EQ(m->general.duration, c.duration_ms);
    EXPECT_EQ(m->video.frame_rate, c.rate);
    EXPECT_EQ(m->video.bit_rate, c.bit_rate);
  }
}

struct Layout {
  const char* name;
  const char* movflags;
};

class FragmentedMovie : public ::testing::TestWithParam<Layout> {};

// The same samples remuxed by ffmpeg into a fragmented layout read as they do in the plain movie, and as
// mediainfo reads the fragments.
TEST_P(FragmentedMovie, ReadsAsThePlainMovieOfTheSameSamples) {
  auto plain_path = mp4_clip("frag_source.mp4");
  auto frag_path = temp_dir() / (std::string(GetParam().name) + ".mp4");
  sh("ffmpeg -nostdin -v error -y -i '" + plain_path.string() + "' -c copy -movflags " + GetParam().movflags + " '" +
     frag_path.string() + "'");
  auto plain = metadata::Metadata::parse(plain_path);
  auto frag = metadata::Metadata::parse(frag_path);
  ASSERT_TRUE(plain && frag) << (plain ? frag.error().display() : plain.error().display());

  EXPECT_EQ(plain->video.frame_count, 75u);
  EXPECT_EQ(frag->video.frame_count, plain->video.frame_count);
  // ffmpeg's fragments stretch the last frame to the audio's end; mediainfo reads the same length. The rate is
  // the nominal one of the plain movie and ffprobe, not the average over the stretched frame (which mediainfo
  // gives when every sample is in a fragment).
  std::string length = run_capture("mediainfo --Inform='General;%Duration%' '" + frag_path.string() + "'");
  ASSERT_FALSE(length.empty());
  auto probe = ffprobe_streams(frag_path);
  ASSERT_FALSE(probe.empty());
  EXPECT_EQ(probe.at(0)["r_frame_rate"], "25/1");
  ASSERT_TRUE(frag->video.frame_rate);
  EXPECT_EQ(frag->video.frame_rate, 25.0);
  EXPECT_EQ(frag->video.frame_rate, plain->video.frame_rate);
  ASSERT_TRUE(frag->general.duration && plain->general.duration);
  EXPECT_NEAR(static_cast<double>(*frag->general.duration), std::stod(length), 2.0);
  EXPECT_NEAR(static_cast<double>(*frag->general.duration), static_cast<double>(*plain->general.duration), 40.0);
  ASSERT_TRUE(frag->video.bit_rate && plain->video.bit_rate);
  EXPECT_NEAR(static_cast<double>(*frag->video.bit_rate), static_cast<double>(*plain->video.bit_rate),
              0.02 * static_cast<double>(*plain->video.bit_rate));
  ASSERT_TRUE(frag->audio && plain->audio);
  const auto& fa = frag->audio->tracks.at(0);
  const auto& pa = plain->audio->tracks.at(0);
  EXPECT_EQ(fa.sample_rate, pa.sample_rate);
  EXPECT_EQ(fa.channel_count, pa.channel_count);
  ASSERT_TRUE(fa.bit_rate && pa.bit_rate);
  EXPECT_NEAR(static_cast<double>(*fa.bit_rate), static_cast<double>(*pa.bit_rate), 0.02 * static_cast<double>(*pa.bit_rate));
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, FragmentedMovie,
                         ::testing::Values(Layout{"empty_moov", "frag_keyframe+empty_moov"},
                                           Layout{"base_moof", "frag_keyframe+empty_moov+default_base_moof"},
                                           Layout{"first_fragment_in_moov", "frag_keyframe"},
                                           Layout{"global_sidx", "frag_keyframe+empty_moov+global_sidx"}),
                         [](const auto& info) { return std::string(info.param.name); });

Bytes sidx(std::uint32_t timescale, const std::vector<std::pair<bool, std::uint32_t>>& refs) {
  Bytes b = cat({be(1, 4), be(timescale, 4), be(0, 4), be(0, 4), be(0, 2), be(refs.size(), 2)});
  for (auto [index, d] : refs) put(b, cat({be((index ? 0x80000000u : 0u) | 1000u, 4), be(d, 4), be(0x90000000u, 4)}));
  return full_box("sidx", 0, 0, b);
}


TEST(FragmentBoxes, CountsDurationsAndSizesFromTheirHeaders) {
  const Bytes defaults = trex(1, 1, 100);
  const FragmentCase cases[] = {
      {"track defaults in trex", fragmented(defaults, cat({moof(cat({tfhd(1), trun_defaults(50)})),
                                                            moof(cat({tfhd(1), trun_defaults(50)}))})),
       100, 4000, 25.0, 20000},
      {"fragment defaults over trex", fragmented(defaults, moof(cat({tfhd(1, 2, 50), trun_defaults(50)}))), 50, 4000,
       12.5, 5000},
      {"per-sample durations and sizes", fragmented(defaults, moof(cat({tfhd(1), trun_samples({{1, 10}, {2, 20}, {3, 30}})}))),
       3, 240, 12.5, 2000},
      {"mehd names the movie's duration", fragmented(cat({full_box("mehd", 1, 0, be(9000, 8)), defaults}),
                                                     moof(cat({tfhd(1), trun_defaults(100)}))),
       100, 9000, 25.0, 20000},
      {"segment index only", fragmented(defaults, cat({sidx(1000, {{false, 2000}, {true, 9999}, {false, 1500}}),
                                                       moof(cat({tfhd(7), trun_defaults(10)}))})),
       std::nullopt, 3500, std::nullopt, std::nullopt},
      {"no fragment yet", fragmented(defaults, {}), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // A last sample stretched to the sound's end: the rate is the one most samples have.
      {"one stretched sample", fragmented(defaults, moof(cat({tfhd(1), trun_samples({{1, 10}, {1, 10}, {1, 10}, {3, 10}})}))),
       4, 240, 25.0, 1333},
  };
  expect_fragment_cases("fragments.mp4", cases);
}

// Durations, counts and rates out of every field's range: none, never a wrapped or negative number.
TEST(FragmentBoxes, ExtremeValuesGiveNoneNotWrappedNumbers) {
  constexpr std::uint32_t max32 = 0xFFFFFFFFu;
  const Bytes defaults = trex(1, 1, 100);
  Bytes plain;
  {
    TrackSpec video;
    video.samples.assign(25, Bytes(10, 0));
    plain = build_movie(MovieSpec{.tracks = {video}});
  }
  // The movie header's duration of all ones ("not known"), in place of the samples' second.
  Bytes unknown_header = plain;
  {
    const Bytes mvhd = ascii("mvhd");
    auto at = std::search(unknown_header.begin(), unknown_header.end(), mvhd.begin(), mvhd.end());
    ASSERT_NE(at, unknown_header.end());
    std::fill_n(at + 20, 4, 0xFF);
  }
  const FragmentCase cases[] = {
      {"mehd of all ones: the fragments' duration",
       fragmented(cat({full_box("mehd", 1, 0, be(~0ull, 8)), defaults}), moof(cat({tfhd(1), trun_defaults(50)}))), 50,
       2000, 25.0, 20000},
      {"mehd past int64 milliseconds", fragmented(cat({full_box("mehd", 1, 0, be(1ull << 63, 8)), defaults}),
                                                  moof(cat({tfhd(1), trun_defaults(50)}))),
       50, 2000, 25.0, 20000},
      {"32-bit mehd of all ones", fragmented(cat({full_box("mehd", 0, 0, be(max32, 4)), defaults}),
                                             moof(cat({tfhd(1), trun_defaults(50)}))),
       50, 2000, 25.0, 20000},
      {"run durations whose sum leaves 64 bits",
       fragmented(trex(1, max32, 100), cat({moof(cat({tfhd(1), trun_defaults(max32)})), moof(cat({tfhd(1), trun_defaults(max32)}))})),
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"movie header of all ones", unknown_header, 25, std::nullopt, 25.0, 2000},
  };
  expect_fragment_cases("extremes.mp4", cases);
}

// ---- files that only carry a movie's name

TEST(NotAMovie, FilesWithoutBoxesAreAnErrorNotAnEmptyRecord) {
  Bytes random(4096);
  std::mt19937 gen(53);
  for (auto& b : random) b = static_cast<std::uint8_t>(gen());
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty.mp4", {}},
      {"random.mov", random},
      {"notes.mp4", ascii("Shot list for day two\nA001 wide, A002 close\n")},
      {"only_free.mov", box("free", Bytes(32, 0))},
      // A recording cut short before the movie box was written: a file type and media data, no movie.
      {"cut_short.mp4", cat({ftyp("isom", {"isom", "mp42"}), box("free", {}), box("mdat", Bytes(4096, 0x21))})},
      {"cut_short_mdat_only.mov", box_to_end("mdat", Bytes(2048, 0x42))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = metadata::Metadata::parse(write_temp(c.name, c.bytes));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), error::Kind::BoxNotFound);
    EXPECT_EQ(m.error().display(), "moov not found");
  }
  // An old QuickTime movie has no file-type box: its movie box is enough.
  TrackSpec video;
  video.samples.assign(5, Bytes(10, 0));
  Bytes movie = build_movie(MovieSpec{.tracks = {video}});
  movie.erase(movie.begin(), movie.begin() + static_cast<std::ptrdiff_t>(ftyp("isom", {"isom"}).size()));
  auto m = metadata::Metadata::parse(write_temp("no_ftyp.mov", movie));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->video.frame_count, 5u);
  // A fragment of a fragmented stream carries its movie fragments without the movie box: it is read.
  Bytes fragment = cat({ftyp("iso6", {"iso6", "msdh"}), moof(cat({tfhd(1), trun_defaults(25)})), box("mdat", Bytes(64, 0))});
  auto f = metadata::Metadata::parse(write_temp("segment.mp4", fragment));
  EXPECT_TRUE(f) << f.error().display();
}

TEST(NotAMovie, AnFfmpegRecordingCutBeforeItsMovieBoxIsAnError) {
  // ffmpeg writes the movie box after the media data, as a camera does when it stops: a file cut short
  // keeps its file type and (part of) its media data.
  auto whole = temp_dir() / "whole_for_cut.mp4";
  sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=48000 -t 1 "
     "-c:v libx264 -preset ultrafast -c:a aac '" + whole.string() + "'");
  Bytes bytes = test_support::read_bytes(whole);
  std::size_t moov = 0;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    std::uint64_t size = (std::uint64_t{bytes[at]} << 24) | (std::uint64_t{bytes[at + 1]} << 16) |
                         (std::uint64_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4), bytes.begin() + static_cast<std::ptrdiff_t>(at + 8)) == "moov") {
      moov = at;
      break;
    }
    ASSERT_GE(size, 8u);
    at += size;
  }
  ASSERT_GT(moov, 0u) << "ffmpeg wrote its movie box first";
  ASSERT_TRUE(metadata::Metadata::parse(whole));
  for (std::size_t cut : {moov, moov / 2}) {
    SCOPED_TRACE(cut);
    auto m = metadata::Metadata::parse(write_temp("cut_before_moov.mp4", Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut))));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().display(), "moov not found");
  }
}

// ---- QuickTime PCM

TEST(QuickTimePcm, EveryPcmDescriptionIsPcmWithItsBitDepth) {
  struct Case {
    const char* codec;
    const char* rate;
    const char* entry;
  } cases[] = {
      {"pcm_u8", "48000", "raw "},     {"pcm_s16be", "48000", "twos"}, {"pcm_s16le", "48000", "sowt"},
      {"pcm_s32le", "48000", "in32"},  {"pcm_f64be", "48000", "fl64"}, {"pcm_s24le", "192000", "lpcm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    auto path = temp_dir() / (std::string(c.codec) + ".mov");
    sh(std::string("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=") + c.rate + " -t 0.2 -c:a " + c.codec +
       " '" + path.string() + "'");
    auto probe = ffprobe_streams(path).at(0);
    ASSERT_EQ(probe["codec_tag_string"], c.entry);
    auto m = metadata::Metadata::parse(path);
    ASSERT_TRUE(m && m->audio) << (m ? "no audio" : m.error().display());
    const auto& t = m->audio->tracks.at(0);
    EXPECT_EQ(t.format, "PCM");
    EXPECT_EQ(t.bit_depth, probe["bits_per_sample"].get<int>());
    EXPECT_EQ(t.sample_rate, std::stoul(probe["sample_rate"].get<std::string>()));
    EXPECT_EQ(t.channel_count, probe["channels"].get<unsigned>());
  }
}

// ---- AAC: channels and sample rate from one place

// Bits written most significant first.
struct BitWriter {
  Bytes out;
  int used = 8;
  BitWriter& put(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (used == 8) {
        out.push_back(0);
        used = 0;
      }
      if ((v >> i) & 1u) out.back() |= static_cast<std::uint8_t>(0x80u >> used);
      ++used;
    }
    return *this;
  }
};

Bytes esds(const Bytes& asc) {
  Bytes dsi = cat({Bytes{0x05, static_cast<std::uint8_t>(asc.size())}, asc});
  Bytes dcd = cat({Bytes{0x40, 0x15}, be(0, 3), be(128000, 4), be(128000, 4), dsi});
  Bytes es = cat({be(1, 2), Bytes{0}, Bytes{0x04, static_cast<std::uint8_t>(dcd.size())}, dcd});
  return full_box("esds", 0, 0, cat({Bytes{0x03, static_cast<std::uint8_t>(es.size())}, es}));
}

TEST(AacConfiguration, ChannelsAndRateComeAsOnePair) {
  // An .m4a (ffmpeg's iPod layout) read as MP4: ffmpeg writes 2 channels and, above 65535 Hz, a rate of 0
  // into its sample entry.
  auto path = temp_dir() / "mono96k_m4a.mp4";
  sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=96000 -t 0.3 -c:a aac -f ipod '" + path.string() + "'");
  auto probe = ffprobe_streams(path).at(0);
  auto m = metadata::Metadata::parse(path);
  ASSERT_TRUE(m && m->audio) << (m ? "no audio" : m.error().display());
  EXPECT_EQ(m->audio->tracks.at(0).channel_count, probe["channels"].get<unsigned>());
  EXPECT_EQ(m->audio->tracks.at(0).sample_rate, std::stoul(probe["sample_rate"].get<std::string>()));
  EXPECT_EQ(m->audio->sample_rate, 96000u);

  // Sample entries that say 2 channels at 48 kHz, and the configurations they carry.
  struct Case {
    const char* what;
    Bytes asc;
    std::uint32_t channels, rate;
  } cases[] = {
      {"LC mono 44.1 kHz", BitWriter{}.put(2, 5).put(4, 4).put(1, 4).put(0, 3).out, 1, 44100},
      {"LC with an explicit rate", BitWriter{}.put(2, 5).put(15, 4).put(22000, 24).put(6, 4).put(0, 3).out, 6, 22000},
      {"SBR doubles the core rate", BitWriter{}.put(5, 5).put(6, 4).put(1, 4).put(3, 4).put(2, 5).out, 1, 48000},
      {"parametric stereo on a mono core", BitWriter{}.put(29, 5).put(8, 4).put(1, 4).put(5, 4).put(2, 5).out, 2, 32000},
      {"channels in a program configuration: the entry's pair", BitWriter{}.put(2, 5).put(4, 4).put(0, 4).out, 2, 48000},
      {"a cut configuration: the entry's pair", Bytes{0x11}, 2, 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackSpec sound;
    sound.handler = "soun";
    sound.entry = "mp4a";
    sound.entry_body = sound_entry_body(2, 16, 48000, esds(c.asc));
    sound.timescale = 48000;
    sound.sample_delta = 1024;
    sound.samples.assign(4, Bytes(20, 0));
    auto a = metadata::Metadata::parse(write_temp("config.mp4", build_movie(MovieSpec{.tracks = {sound}})));
    ASSERT_TRUE(a && a->audio) << (a ? "no audio" : a.error().display());
    EXPECT_EQ(a->audio->tracks.at(0).format, "AAC");
    EXPECT_EQ(a->audio->tracks.at(0).channel_count, c.channels);
    EXPECT_EQ(a->audio->tracks.at(0).sample_rate, c.rate);
  }
}

// ---- Canon's EXIF box

// EXIF directories as a Canon camera writes them into CNDA: identity, lens and body serial, and a maker note
// with the firmware and the log information (colour space at 9, log version at 11).
Bytes canon_cnda(std::uint16_t log_version, std::uint16_t color_space) {
  tiff::Builder b;
  auto i0 = b.add_ifd(), ex = b.add_ifd(), maker = b.add_ifd();
  b.entry(i0, 271, b.ascii("Canon")).entry(i0, 272, b.ascii("Canon EOS R5 C")).pointer(i0, 34665, {ex});
  b.entry(ex, 42033, b.ascii("012345678901")).entry(ex, 42036, b.ascii("RF24-70mm F2.8 L IS USM"));
  b.maker_note(ex, maker, tiff::Builder::Maker::Canon);
  b.entry(maker, 7, b.ascii("Firmware Version 1.0.2.1"));
  std::vector<std::uint16_t> log(12, 0);
  log[9] = color_space;
  log[11] = log_version;
  b.entry(maker, 16422, b.shorts(log));
  return b.build();
}

Bytes canon_movie(const Bytes& cnda) {
  TrackSpec video;
  video.samples.assign(3, Bytes(10, 0));
  return build_movie(MovieSpec{.major = "mp42", .compatible = {"mp42", "isom"}, .tracks = {video},
                               .moov_extra = uuid_box(mp4::box::kCanonUuid, box("CNDA", cnda))});
}

TEST(CanonExif, TheCameraLensLogGammaAndExifSection) {
  auto m = metadata::Metadata::parse(write_temp("canon.mp4", canon_movie(canon_cnda(3, 2))));
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_TRUE(m->device);
  EXPECT_EQ(m->device->manufacturer, "Canon");
  EXPECT_EQ(m->device->model, "Canon EOS R5 C");
  EXPECT_EQ(m->device->firmware, "Firmware Version 1.0.2.1");
  EXPECT_EQ(m->device->serial_no, "012345678901");
  EXPECT_EQ(m->device->lens_model, "RF24-70mm F2.8 L IS USM");
  EXPECT_EQ(m->maker_kind, metadata::Manufacturers::Canon);
  EXPECT_EQ(m->video.gamma, "Canon Log 3");
  EXPECT_EQ(m->video.color_gamut, "Cinema Gamut");
  ASSERT_TRUE(m->exif);
  bool make = false, maker_dir = false;
  for (const auto& d : m->exif->directories) {
    for (const auto& e : d.entries) make |= e.key == "Make" && e.value == "Canon";
    maker_dir |= d.name.display() == "Maker IFD" && !d.entries.empty();
  }
  EXPECT_TRUE(make);
  EXPECT_TRUE(maker_dir);
  EXPECT_EQ(m->video.frame_count, 3u);
}

TEST(CanonExif, LogOffAndUnreadableBlocks) {
  auto off = metadata::Metadata::parse(write_temp("canon_off.mp4", canon_movie(canon_cnda(0, 0))));
  ASSERT_TRUE(off) << off.error().display();
  EXPECT_FALSE(off->video.gamma);
  EXPECT_EQ(off->device->model, "Canon EOS R5 C");
  // A block that is not a TIFF structure adds nothing and costs the clip nothing.
  for (const Bytes& junk : {Bytes{}, ascii("II*\0"), ascii("not a tiff block at all")}) {
    auto m = metadata::Metadata::parse(write_temp("canon_junk.mp4", canon_movie(junk)));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_FALSE(m->exif);
    EXPECT_FALSE(m->device);
    EXPECT_EQ(m->video.frame_count, 3u);
  }
}

}  // namespace

}  // namespace mp4_field_files_test
