// Camera and tool files as they come: movies cut short in their user data, codecs under their sample
// entries' many names, the nominal rate and timecode of fragmented movies, edit lists, QuickTime's own
// keys, and numbers out of every field's range.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_test/box_writer.hpp"
#include "test_support/support.hpp"
#include "mp4_fixtures.hpp"

namespace mp4_camera_files_test {

using namespace media_metadata;
using namespace mm_test;
using nlohmann::json;

namespace {

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

std::string mediainfo(const std::filesystem::path& p, const std::string& inform) {
  std::string s = run_capture("mediainfo --Inform='" + inform + "' '" + p.string() + "'");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// ---- movies cut short after their tracks

TEST(CutShortMovie, ReadAsFarAsTheFileGoesWhenItsTracksAreWhole) {
  // ffmpeg writes its movie box last: header, tracks, then the user data with the title and the tool.
  auto whole_path = temp_dir() / "cut_source.mp4";
  sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 1 "
     "-c:v libx264 -preset ultrafast -c:a aac -metadata title='Day two, take four' '" + whole_path.string() + "'");
  Bytes whole = test_support::read_bytes(whole_path);
  const std::size_t moov = find_box(whole, "moov"), udta = find_box(whole, "moov/udta"),
                    meta = find_box(whole, "moov/udta/meta"), ilst = find_box(whole, "moov/udta/meta/ilst"),
                    trak = find_box(whole, "moov/trak");
  ASSERT_TRUE(moov && udta && meta && ilst && trak);
  ASSERT_EQ(moov + be32(whole, moov), whole.size()) << "the movie box is the file's last box";
  auto full = metadata::Metadata::parse(whole_path);
  ASSERT_TRUE(full && full->audio) << (full ? "no audio" : full.error().display());

  struct Case {
    const char* what;
    std::size_t length;
    bool reads;
  } cases[] = {
      {"inside the item list", ilst + 20, true},
      {"inside the user data's handler", meta + 16, true},
      {"the user data's header split", udta + 4, false},
      {"just before the user data", udta, false},
      {"inside the second track", udta - 100, false},
      {"inside the first track", trak + 200, false},
      {"inside the movie header", moov + 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = write_temp("cut_in_moov.mp4", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.length)));
    auto m = metadata::Metadata::parse(path);
    if (!c.reads) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().display(), "moov is cut short inside its tracks");
      continue;
    }
    ASSERT_TRUE(m && m->audio) << (m ? "no audio" : m.error().display());
    EXPECT_EQ(m->general.duration, full->general.duration);
    EXPECT_EQ(m->video.codec, full->video.codec);
    EXPECT_EQ(m->video.frame_count, full->video.frame_count);
    EXPECT_EQ(m->video.bit_rate, full->video.bit_rate);
    EXPECT_EQ(m->audio->tracks.at(0).sample_rate, full->audio->tracks.at(0).sample_rate);
    // mediainfo reads the cut file the same.
    EXPECT_EQ(mediainfo(path, "General;%Duration%"), std::to_string(*m->general.duration));
    EXPECT_EQ(mediainfo(path, "Video;%FrameCount%"), std::to_string(*m->video.frame_count));
  }
}

// ---- codecs by their real names

std::string chroma_of(const std::string& pix_fmt) {
  if (pix_fmt.starts_with("yuv420")) return "4:2:0";
  if (pix_fmt.starts_with("yuv422")) return "4:2:2";
  if (pix_fmt.starts_with("yuv444")) return "4:4:4";
  return pix_fmt;
}

TEST(VideoCodecs, AvcIntraEntriesAreH264WithTheirProfileChromaAndDepth) {
  // ffmpeg names intra-only 10-bit H.264 of AVC-Intra's rasters by their AVC-Intra entries, without `avcC`.
  struct Case {
    const char* entry;
    const char* size;
    const char* rate;
    const char* pix_fmt;
  } cases[] = {
      {"ai12", "1920x1080", "25", "yuv422p10le"},
      {"ai1q", "1280x720", "50", "yuv422p10le"},
      {"ai52", "1440x1080", "25", "yuv420p10le"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto path = temp_dir() / (std::string(c.entry) + ".mov");
    sh(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=") + c.size + ":rate=" + c.rate +
       " -frames:v 2 -c:v libx264 -preset ultrafast -pix_fmt " + c.pix_fmt + " -g 1 '" + path.string() + "'");
    auto probe = ffprobe_video(path);
    ASSERT_EQ(probe["codec_tag_string"], c.entry);
    auto m = metadata::Metadata::parse(path);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->video.codec, "H.264");
    EXPECT_EQ(m->video.codec_profile, probe["profile"].get<std::string>());
    EXPECT_EQ(m->video.chroma_subsampling, chroma_of(c.pix_fmt));
    EXPECT_EQ(m->video.bit_depth, 10);
    EXPECT_EQ(m->video.tracks.at(0).codec, "H.264");
  }
  // An entry that carries its `avcC` is read from it: the 4:2:0 8-bit High configuration of an avc1 clip under
  // an AVC-Intra name.
  Bytes clip = test_support::read_bytes(mp4_clip("h264_faststart.mp4"));
  std::size_t stsd = find_box(clip, "moov/trak/mdia/minf/stbl/stsd");
  ASSERT_TRUE(stsd);
  ASSERT_EQ(std::string(clip.begin() + static_cast<std::ptrdiff_t>(stsd + 20), clip.begin() + static_cast<std::ptrdiff_t>(stsd + 24)), "avc1");
  std::copy_n("ai5p", 4, clip.begin() + static_cast<std::ptrdiff_t>(stsd + 20));
  auto m = metadata::Metadata::parse(write_temp("ai5p_with_avcc.mp4", clip));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->video.codec, "H.264");
  EXPECT_EQ(m->video.codec_profile, "Main");
  EXPECT_EQ(m->video.chroma_subsampling, "4:2:0");
  EXPECT_EQ(m->video.bit_depth, 8);
}

TEST(VideoCodecs, DnxChromaAndDepthComeFromTheFirstFrameHeader) {
  struct Case {
    const char* profile;
    const char* pix_fmt;
  } cases[] = {{"dnxhr_444", "yuv444p10le"}, {"dnxhr_hqx", "yuv422p10le"}, {"dnxhr_lb", "yuv422p"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto path = temp_dir() / (std::string(c.profile) + ".mov");
    sh(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -frames:v 2 -c:v dnxhd "
                   "-profile:v ") + c.profile + " -pix_fmt " + c.pix_fmt + " '" + path.string() + "'");
    auto probe = ffprobe_video(path);
    ASSERT_EQ(probe["codec_tag_string"], "AVdh");
    auto m = metadata::Metadata::parse(path);
    ASSERT_TRUE(m) << m.error().display();
    // DNxHR by its profile, as ffprobe names it in capitals ("DNXHR 444").
    ASSERT_TRUE(m->video.codec && m->video.codec_profile);
    EXPECT_EQ(*m->video.codec, "DNxHR");
    EXPECT_EQ("DNXHR " + *m->video.codec_profile, probe["profile"]);
    EXPECT_EQ(m->video.chroma_subsampling, chroma_of(probe["pix_fmt"]));
    ASSERT_TRUE(m->video.bit_depth);
    EXPECT_EQ(std::to_string(*m->video.bit_depth), mediainfo(path, "Video;%BitDepth%"));
  }
}

// ---- fragmented movies and edit lists

TEST(FragmentedRates, NominalRateAndTimecodeFromTheFragments) {
  // ffmpeg's fragments stretch the last video sample to the sound's end; the timecode sample is in the first
  // fragment.
  struct Case {
    const char* rate;
    const char* timecode;
    double fps;
  } cases[] = {{"25", "01:00:00:00", 25.0}, {"30000/1001", "01:00:00;00", 29.97}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto path = temp_dir() / "fragmented_tc.mov";
    sh(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=") + c.rate +
       " -f lavfi -i sine=sample_rate=48000 -t 1.3 -c:v libx264 -preset ultrafast -g 10 -c:a aac -timecode '" +
       c.timecode + "' -movflags frag_keyframe+empty_moov '" + path.string() + "'");
    auto probe = ffprobe_video(path);
    EXPECT_EQ(probe["r_frame_rate"], std::string(c.rate) == "25" ? "25/1" : "30000/1001");
    auto m = metadata::Metadata::parse(path);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->video.frame_rate, c.fps);
    ASSERT_TRUE(m->timecode && m->timecode->timecode);
    EXPECT_EQ(m->timecode->timecode->time_address, mediainfo(path, "Other;%TimeCode_FirstFrame%"));
    EXPECT_EQ(m->timecode->timecode->time_address, c.timecode);
  }
}

TEST(EditList, CountAndBitRateOfThePartShown) {
  // Two seconds of media at 30 frames a second, its edit list and movie header cut to half a second.
  auto whole_path = temp_dir() / "edit_source.mov";
  sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=30 -t 2 -c:v libx264 -preset ultrafast -bf 0 '" +
     whole_path.string() + "'");
  Bytes b = test_support::read_bytes(whole_path);
  const std::size_t elst = find_box(b, "moov/trak/edts/elst"), mvhd = find_box(b, "moov/mvhd"),
                    tkhd = find_box(b, "moov/trak/tkhd");
  ASSERT_TRUE(elst && mvhd && tkhd);
  ASSERT_EQ(be32(b, mvhd + 20), 1000u) << "movie time scale";
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  ASSERT_EQ(be32(b, elst + 16), 2000u) << "one edit showing the whole media";
  put32(elst + 16, 500);
  put32(mvhd + 24, 500);
  put32(tkhd + 28, 500);
  auto path = write_temp("edit_half_second.mov", b);
  auto m = metadata::Metadata::parse(path);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->general.duration, 500);
  EXPECT_EQ(m->video.frame_count, 15u);
  EXPECT_EQ(m->video.frame_rate, 30.0);
  ASSERT_TRUE(m->video.frame_count && m->video.bit_rate);
  EXPECT_EQ(std::to_string(*m->video.frame_count), mediainfo(path, "Video;%FrameCount%"));
  EXPECT_EQ(std::to_string(*m->video.bit_rate), mediainfo(path, "Video;%BitRate%"));
  EXPECT_EQ(std::to_string(*m->general.duration), mediainfo(path, "Video;%Duration%"));
  // The untouched file shows its whole media.
  auto whole = metadata::Metadata::parse(whole_path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->video.frame_count, 60u);
}

// A rate as ffprobe writes it, "25/1" or "30000/1001".
double ratio(const std::string& r) {
  auto slash = r.find('/');
  if (slash == std::string::npos) return std::stod(r);
  return std::stod(r.substr(0, slash)) / std::stod(r.substr(slash + 1));
}

TEST(NominalRate, TheSamplesOwnDurationWhateverTheMovieShowsOrJoins) {
  // 25 frames a second, a key frame every 10.
  auto source = temp_dir() / "rate_source.mp4";
  sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 3 -c:v libx264 -preset ultrafast -g 10 '" +
     source.string() + "'");
  // Cut by stream copy at 1.5 s: the edit list shows 1.02 s, not a whole number of frames, from the key frame
  // before the cut.
  auto cut = temp_dir() / "rate_cut.mp4";
  sh("ffmpeg -nostdin -v error -y -ss 1.5 -i '" + source.string() + "' -t 1 -c copy '" + cut.string() + "'");
  // Pieces joined by looping: the video's last sample of each piece runs to the longer sound's end.
  auto piece = temp_dir() / "rate_piece.mp4", joined = temp_dir() / "rate_joined.mp4",
       joined_fragments = temp_dir() / "rate_joined_fragments.mp4";
  sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i "
     "sine=sample_rate=48000:duration=1.01 -c:v libx264 -preset ultrafast -c:a aac '" + piece.string() + "'");
  sh("ffmpeg -nostdin -v error -y -stream_loop 2 -i '" + piece.string() + "' -c copy '" + joined.string() + "'");
  sh("ffmpeg -nostdin -v error -y -i '" + joined.string() + "' -c copy -movflags frag_keyframe+empty_moov '" +
     joined_fragments.string() + "'");
  for (const auto& path : {cut, joined, joined_fragments}) {
    SCOPED_TRACE(path.filename().string());
    auto probe = ffprobe_video(path);
    auto m = metadata::Metadata::parse(path);
    ASSERT_TRUE(m) << m.error().display();
    ASSERT_TRUE(m->video.frame_rate);
    EXPECT_EQ(ratio(probe["r_frame_rate"]), 25.0);
    EXPECT_NEAR(*m->video.frame_rate, ratio(probe["r_frame_rate"]), 1e-9);
    EXPECT_EQ(m->video.tracks.at(0).frame_rate, m->video.frame_rate);
    // The count still follows the part shown, as ffprobe decodes it: the cut's part starts between two
    // frames, and mediainfo, counting from the first sample, gives one more.
    ASSERT_TRUE(m->video.frame_count);
    EXPECT_EQ(std::to_string(*m->video.frame_count),
              ffprobe(path, "-count_frames -show_streams -select_streams v")["streams"].at(0)["nb_read_frames"].get<std::string>());
  }
}

// ---- sound codings and levels the sample entries carry

TEST(SampleEntries, AvcIntraLevelFromTheFirstPicturesParameterSet) {
  // libx264's AVC-Intra classes: the entry carries no `avcC`; each picture opens with its parameter sets.
  struct Case {
    const char* klass;
    const char* size;
    const char* pix_fmt;
  } cases[] = {{"100", "1920x1080", "yuv422p10le"}, {"50", "1440x1080", "yuv420p10le"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.klass);
    auto path = temp_dir() / ("avc_intra_" + std::string(c.klass) + ".mov");
    sh(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=") + c.size +
       ":rate=25 -frames:v 1 -c:v libx264 -avcintra-class " + c.klass + " -pix_fmt " + c.pix_fmt + " '" +
       path.string() + "'");
    auto probe = ffprobe_video(path);
    const int level = probe["level"].get<int>();
    auto m = metadata::Metadata::parse(path);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->video.codec, "H.264");
    EXPECT_EQ(m->video.codec_profile, probe["profile"].get<std::string>());
    EXPECT_EQ(m->video.codec_level, fmt::format("{}.{}", level / 10, level % 10));
    EXPECT_EQ(m->video.tracks.at(0).codec_level, m->video.codec_level);
    // mediainfo writes a whole level without its ".0".
    EXPECT_EQ(mediainfo(path, "Video;%Format_Profile%"),
              *m->video.codec_profile + "@L" + (level % 10 ? *m->video.codec_level : std::to_string(level / 10)));
  }
}

TEST(SampleEntries, LosslessSoundNamesAndBitDepths) {
  struct Case {
    const char* file;
    const char* encode;
    const char* format;
  } cases[] = {
      {"flac24.mp4", "-c:a flac -sample_fmt s32 -strict -2", "FLAC"},
      {"flac16.mp4", "-c:a flac -sample_fmt s16 -strict -2", "FLAC"},
      {"alac24.mp4", "-c:a alac -sample_fmt s32p", "ALAC"},
      {"alac16.mp4", "-c:a alac -sample_fmt s16p", "ALAC"},
      // QuickTime keeps the magic cookie inside its `wave` box.
      {"alac24.mov", "-c:a alac -sample_fmt s32p", "ALAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto path = temp_dir() / c.file;
    sh(std::string("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000 -t 0.2 ") + c.encode + " '" +
       path.string() + "'");
    auto m = metadata::Metadata::parse(path);
    ASSERT_TRUE(m && m->audio) << (m ? "no audio" : m.error().display());
    const auto& t = m->audio->tracks.at(0);
    EXPECT_EQ(t.format, c.format);
    EXPECT_EQ(mediainfo(path, "Audio;%Format%"), c.format);
    ASSERT_TRUE(t.bit_depth);
    EXPECT_EQ(std::to_string(*t.bit_depth), run_capture("ffprobe -v error -select_streams a -show_entries "
                                                        "stream=bits_per_raw_sample -of csv=p=0 '" + path.string() + "'")
                                                .substr(0, 2));
  }
}

// Rates above 65535 Hz do not fit the sample entry's 16-bit field: ffmpeg writes 0 there in MP4 and a
// version-2 description in QuickTime; the coding's configuration or the media's timescale holds the rate.
// Each coding at each rate its encoder and writer take: ffmpeg's AAC encoder stops at 96 kHz, its MP4 writer
// takes no PCM (a QuickTime file of MP4 brand holds it here).
TEST(SampleEntries, SampleRatesAboveSixteenBitsAsFfprobeAndMediainfoReadThem) {
  struct Coding {
    const char* name;
    const char* encode;
    const char* ext;
    unsigned max_rate;
  } codings[] = {
      {"flac", "-c:a flac -strict -2", "mp4", 192000},
      {"alac", "-c:a alac", "mp4", 192000},
      {"alac_m4a", "-c:a alac -f ipod", "mp4", 192000},
      {"alac", "-c:a alac", "mov", 192000},
      {"aac", "-c:a aac", "mp4", 96000},
      {"aac", "-c:a aac", "mov", 96000},
      {"pcm", "-c:a pcm_s24le", "mov", 192000},
      {"pcm_mp42", "-c:a pcm_s16be -f mov -brand mp42", "mp4", 192000},
  };
  for (unsigned rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
    // One run of ffmpeg writes the rate's files; one of mediainfo reads them.
    std::string outputs, names;
    std::vector<std::filesystem::path> files;
    for (const auto& c : codings) {
      if (rate > c.max_rate) continue;
      files.push_back(temp_dir() / fmt::format("rate_{}_{}.{}", c.name, rate, c.ext));
      outputs += fmt::format(" {} '{}'", c.encode, files.back().string());
      names += " '" + files.back().string() + "'";
    }
    sh(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate={}:duration=0.05{}", rate, outputs));
    json info = json::parse(run_capture("mediainfo --Output=JSON" + names));
    ASSERT_EQ(info.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].filename().string());
      ASSERT_EQ(ffprobe(files[i], "-show_streams -select_streams a")["streams"].at(0)["sample_rate"],
                std::to_string(rate));
      std::string mi;
      for (const auto& t : info[i]["media"]["track"])
        if (t["@type"] == "Audio") mi = t.value("SamplingRate", "");
      ASSERT_EQ(mi, std::to_string(rate));
      auto m = metadata::Metadata::parse(files[i]);
      ASSERT_TRUE(m && m->audio) << (m ? "no audio" : m.error().display());
      EXPECT_EQ(m->audio->tracks.at(0).sample_rate, rate);
      EXPECT_EQ(m->audio->sample_rate, rate);
    }
  }
}

// Sample entries of other writers: a sampling rate box holds the whole rate beside a field of 0 (or of a
// rate divided to fit); with neither the rate nor a configuration, the media's timescale is the rate, as
// ffprobe reads it.
TEST(SampleEntries, RateFromTheSamplingRateBoxElseTheTimescale) {
  struct Case {
    const char* what;
    std::uint32_t field, timescale;
    Bytes children;
    std::uint32_t rate;
    bool ffprobe_agrees;
  } cases[] = {
      {"a sampling rate box beside a field of 0", 0, 1000, full_box("srat", 0, 0, be(192000, 4)), 192000, false},
      {"a sampling rate box beside the rate halved", 48000, 96000, full_box("srat", 0, 0, be(96000, 4)), 96000, false},
      {"a field of 0 alone", 0, 176400, {}, 176400, true},
      {"a field of 0 and a sampling rate box of 0", 0, 88200, full_box("srat", 0, 0, be(0, 4)), 88200, true},
      {"a rate that fits", 48000, 48000, {}, 48000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackSpec sound;
    sound.handler = "soun";
    sound.entry = "twos";
    sound.entry_body = sound_entry_body(1, 16, c.field, c.children);
    sound.timescale = c.timescale;
    sound.sample_delta = 1;
    sound.samples.assign(4, Bytes(2, 0));
    auto path = write_temp("srat.mp4", build_movie(MovieSpec{.tracks = {sound}}));
    auto m = metadata::Metadata::parse(path);
    ASSERT_TRUE(m && m->audio) << (m ? "no audio" : m.error().display());
    EXPECT_EQ(m->audio->tracks.at(0).sample_rate, c.rate);
    EXPECT_EQ(m->audio->sample_rate, c.rate);
    if (c.ffprobe_agrees) {
      EXPECT_EQ(ffprobe(path, "-show_streams -select_streams a")["streams"].at(0)["sample_rate"],
                std::to_string(c.rate));
    }
  }
}

TEST(SampleEntries, AMovieWithoutAFileTypeIsQuickTime) {
  auto path = temp_dir() / "no_ftyp_source.mov";
  sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 0.2 -c:v libx264 -preset ultrafast '" +
     path.string() + "'");
  Bytes b = test_support::read_bytes(path);
  ASSERT_EQ(std::string(b.begin() + 4, b.begin() + 8), "ftyp");
  std::copy_n("free", 4, b.begin() + 4);
  auto bare = write_temp("no_ftyp.mov", b);
  auto m = metadata::Metadata::parse(bare);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->general.format, "QuickTime");
  EXPECT_EQ(mediainfo(bare, "General;%Format%"), "QuickTime");
  auto with = metadata::Metadata::parse(path);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->general.format, "QuickTime");
}

// ---- QuickTime's own keys

std::string exiftool(const std::filesystem::path& p, const std::string& tag) {
  std::string s = run_capture("exiftool -s3 -d '%Y-%m-%dT%H:%M:%S%z' -" + tag + " '" + p.string() + "'");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(QuickTimeKeys, MakeModelSoftwareAndDateWithItsOffset) {
  // ffmpeg writes QuickTime's user data texts, and with use_metadata_tags Apple's `mdta` keys as phones do.
  auto udta = temp_dir() / "qt_udta.mov";
  sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 0.2 -c:v libx264 -preset ultrafast "
     "-metadata make=Apple -metadata model='iPhone 14 Pro' '" + udta.string() + "'");
  auto keys = temp_dir() / "qt_keys.mov";
  sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 0.2 -c:v libx264 -preset ultrafast "
     "-movflags use_metadata_tags -metadata com.apple.quicktime.make=Apple -metadata "
     "com.apple.quicktime.model='iPhone 15' -metadata com.apple.quicktime.software=17.1 -metadata "
     "com.apple.quicktime.creationdate=2023-10-07T18:42:05+0200 -metadata creation_time=2023-10-07T16:42:05Z '" +
     keys.string() + "'");
  for (const auto& path : {udta, keys}) {
    SCOPED_TRACE(path.filename().string());
    auto m = metadata::Metadata::parse(path);
    ASSERT_TRUE(m && m->device) << (m ? "no device" : m.error().display());
    EXPECT_EQ(m->device->manufacturer, exiftool(path, "Make"));
    EXPECT_EQ(m->device->model, exiftool(path, "Model"));
  }
  auto m = metadata::Metadata::parse(keys);
  ASSERT_TRUE(m && m->device && m->general.create_time);
  EXPECT_EQ(m->device->firmware, exiftool(keys, "Software"));
  // The phone's local time with its offset, not the movie header's UTC.
  EXPECT_EQ(m->general.create_time->to_string(), "2023-10-07T18:42:05+02:00");
  EXPECT_EQ(exiftool(keys, "CreationDate"), "2023-10-07T18:42:05+0200");

  // A maker's own naming keeps precedence: a Sony file type with a QuickTime make of another.
  TrackSpec video;
  video.samples.assign(3, Bytes(10, 0));
  Bytes text = cat({be(5, 2), be(0x55C4, 2), ascii("Apple")});
  auto sony = metadata::Metadata::parse(write_temp(
      "xavc_with_make.mp4", build_movie(MovieSpec{.major = "XAVC", .compatible = {"XAVC", "mp42"}, .tracks = {video},
                                                  .udta = cat({box("\xA9mak", text), box("\xA9mod", cat({be(4, 2), be(0x55C4, 2), ascii("FX6V")}))})})));
  ASSERT_TRUE(sony && sony->device) << (sony ? "no device" : sony.error().display());
  EXPECT_EQ(sony->device->manufacturer, "Sony");
  EXPECT_EQ(sony->device->model, "FX6V");
}

}  // namespace

}  // namespace mp4_camera_files_test
