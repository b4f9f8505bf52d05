// The MP4 reader against ffprobe on clips made by ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "media_metadata/fps.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "mp4_fixtures.hpp"

namespace mp4_ffmpeg_test {

using namespace media_metadata;
using nlohmann::json;

namespace {

// Turns ffprobe's codec name into the name the parser reports, for video and audio streams alike.
// A coding without a branch comes back unchanged, so a new clip's codec needs a line here unless
// both sides already spell it the same.
std::string family(const json& s) {
  std::string c = s.value("codec_name", "");
  if (c == "h264") return "H.264";
  if (c == "hevc") return "H.265";
  // The ProRes flavour is part of the codec name: profile "HQ" gives "Apple ProRes 422 HQ".
  if (c == "prores") return "Apple ProRes 422 " + s.value("profile", "");
  // ffprobe has one codec name for both DNx families; only the profile's prefix tells them apart.
  if (c == "dnxhd") return s.value("profile", "").starts_with("DNXHR") ? "DNxHR" : "DNxHD";
  // Byte order and sample width are dropped here, so pcm_s24le and pcm_f32le both become "PCM";
  // the depth is compared separately.
  if (c.rfind("pcm_", 0) == 0) return "PCM";
  if (c == "aac") return "AAC";
  if (c == "ac3") return "AC-3";
  if (c == "eac3") return "E-AC-3";
  if (c == "alac") return "ALAC";
  if (c == "mp3") return "MPEG Audio";
  return c;
}

// Divides a fraction as ffprobe writes it: "30000/1001" gives 29.97003. The string must contain
// the slash.
double rate(const std::string& r) {
  auto slash = r.find('/');
  return std::stod(r.substr(0, slash)) / std::stod(r.substr(slash + 1));
}

// The parameter is a clip's file name. Parameterized cases register as "Clips/Mp4Clip", so the
// plain TESTs below can use the name Mp4Clip without this fixture.
class Mp4Clip : public ::testing::TestWithParam<std::string> {};

TEST_P(Mp4Clip, AgreesWithFfprobe) {
  auto path = mm_test::mp4_clip(GetParam());
  auto m = metadata::Metadata::parse(path);
  ASSERT_TRUE(m) << m.error().display();
  json probe = mm_test::ffprobe(path);

  // Next index into the parser's video and audio tracks. ffprobe lists streams of all kinds
  // together while the parser keeps two lists, so each kind is matched by its own order.
  std::size_t video = 0, audio = 0;
  for (const auto& s : probe["streams"]) {
    if (s["codec_type"] == "video") {
      ASSERT_LT(video, m->video.tracks.size());
      const auto& t = m->video.tracks[video++];
      EXPECT_EQ(t.codec, family(s));
      EXPECT_EQ(t.width, s["width"].get<int>());
      EXPECT_EQ(t.height, s["height"].get<int>());
      EXPECT_EQ(t.frame_count, std::stoul(s["nb_frames"].get<std::string>()));
      // The raw quotient 29.97003 would not equal the parser's 29.97; passing it through
      // normalize_fps lets the two doubles compare exactly.
      EXPECT_EQ(t.frame_rate, normalize_fps(rate(s["avg_frame_rate"])));
      std::string codec = s["codec_name"];
      if (codec == "h264" || codec == "hevc") {
        EXPECT_EQ(t.codec_profile, s["profile"].get<std::string>());
        if (codec == "h264") {
          int level = s["level"];
          // ffprobe gives an H.264 level as ten times its value: 31 becomes "3.1" and 40 becomes
          // "4.0". HEVC levels are scaled by 30 instead, so they stay out of this check.
          EXPECT_EQ(t.codec_level, std::to_string(level / 10) + "." + std::to_string(level % 10));
        }
        std::string pix = s["pix_fmt"];
        // Covers the clips listed below: yuv422p10le reads as 4:2:2 and 10 bits, yuv420p as 4:2:0
        // and 8. A 4:4:4 or 12-bit clip would need its own case.
        std::string chroma = pix.find("422") != std::string::npos ? "4:2:2" : "4:2:0";
        EXPECT_EQ(t.chroma_subsampling, chroma);
        EXPECT_EQ(t.bit_depth, pix.find("10") != std::string::npos ? 10 : 8);
      } else if (codec == "dnxhd" && t.codec == "DNxHR") {
        // ffprobe names DNxHR's profile in capitals ("DNXHR LB").
        ASSERT_TRUE(t.codec_profile);
        EXPECT_EQ("DNXHR " + *t.codec_profile, s["profile"].get<std::string>());
      } else {
        EXPECT_FALSE(t.codec_profile);
      }
      // The counter has already moved on, so 1 means the first video track, the one the summary
      // fields must repeat.
      if (video == 1) {
        EXPECT_EQ(m->video.codec, t.codec);
        EXPECT_EQ(m->video.frame_rate, t.frame_rate);
      }
    } else if (s["codec_type"] == "audio") {
      ASSERT_TRUE(m->audio);
      ASSERT_LT(audio, m->audio->tracks.size());
      const auto& t = m->audio->tracks[audio++];
      EXPECT_EQ(t.format, family(s));
      EXPECT_EQ(t.channel_count, s["channels"].get<unsigned>());
      EXPECT_EQ(t.sample_rate, std::stoul(s["sample_rate"].get<std::string>()));
      if (t.format == "PCM") {
        EXPECT_EQ(t.bit_depth, s["bits_per_sample"].get<int>());
      } else if (t.format == "ALAC" || t.format == "FLAC") {
        // Lossless codings carry their depth in their configuration.
        EXPECT_EQ(t.bit_depth, std::stoi(s["bits_per_raw_sample"].get<std::string>()));
      } else {
        EXPECT_FALSE(t.bit_depth);
      }
    }
  }
  // The bounds checks in the loop catch only missing tracks; these totals also catch tracks the
  // parser reports and ffprobe does not.
  EXPECT_EQ(video, m->video.tracks.size());
  EXPECT_EQ(audio, m->audio ? m->audio->tracks.size() : 0u);
  if (video == 0) {
    EXPECT_FALSE(m->video.codec);
  }
  double secs = std::stod(probe["format"]["duration"].get<std::string>());
  ASSERT_TRUE(m->general.duration);
  // The parser counts milliseconds and ffprobe seconds: for 1.024 s, values from 994 to 1054 pass.
  EXPECT_NEAR(static_cast<double>(*m->general.duration), secs * 1000.0, 30.0);
  std::string ext = path.extension().string();
  EXPECT_EQ(m->general.format, ext == ".mov" ? "QuickTime" : "MPEG-4");
  // The container's timecode tag comes first, then the first stream that has one. With neither,
  // the parser must report no timecode at all.
  std::string tc = probe["format"].contains("tags") ? probe["format"]["tags"].value("timecode", "") : "";
  for (const auto& s : probe["streams"])
    if (tc.empty() && s.contains("tags")) tc = s["tags"].value("timecode", "");
  if (!tc.empty()) {
    ASSERT_TRUE(m->timecode && m->timecode->timecode);
    EXPECT_EQ(m->timecode->timecode->time_address, tc);
  } else {
    EXPECT_FALSE(m->timecode);
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, Mp4Clip,
                         ::testing::Values("h264_tc.mov", "h264_faststart.mp4", "h264_422.mp4", "hevc.mp4",
                                           "prores_hq.mov", "dnx.mov", "in24.mov", "fl32.mov", "ac3.mp4", "eac3.mp4",
                                           "alac.mov", "mp3.mp4"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "h264_tc.mov" becomes "h264_tc_mov".
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '.') c = '_';
                           return n;
                         });

TEST(Mp4Clip, TimecodeAndRateOfTheDropFrameClip) {
  auto m = metadata::Metadata::parse(mm_test::mp4_clip("h264_tc.mov"));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->video.frame_rate, 29.97);
  ASSERT_TRUE(m->timecode);
  EXPECT_EQ(m->timecode->timecode->time_address, "01:00:00;00");
  // The timecode counts at the nominal 30 while the pictures run at 29.97; the semicolon in the
  // address marks drop-frame counting.
  EXPECT_EQ(m->timecode->frame_rate, 30.0);
  EXPECT_EQ(m->audio->tracks.at(0).format, "AAC");
}

// Every sample of every track sits where ffprobe finds its packet.
TEST(Mp4Clip, SampleOffsetsMatchFfprobePackets) {
  auto path = mm_test::mp4_clip("chunks.mp4");
  json packets = mm_test::ffprobe(path, "-show_packets -show_entries packet=stream_index,pos,size");
  auto file = io::FileReader::open(path);
  ASSERT_TRUE(file);
  auto info = mp4::read_info(*file);
  ASSERT_TRUE(info) << info.error().display();
  ASSERT_EQ(info->tracks.size(), 2u);
  // The audio track has several samples per chunk: the resolver must add the sizes inside a chunk.
  bool multi = false;
  for (const auto& e : info->tracks[1].tables.stsc->entries) multi |= e.samples_per_chunk > 1;
  EXPECT_TRUE(multi);
  // One running sample index per stream, from 0. Packets of the two streams arrive interleaved,
  // but within a stream they follow the sample table's order. The stream index also serves as the
  // track index.
  std::vector<std::uint32_t> next(2, 0);
  std::size_t checked = 0;
  for (const auto& p : packets["packets"]) {
    int s = p["stream_index"];
    auto loc = mp4::resolve_sample(info->tracks[static_cast<std::size_t>(s)].tables, next[static_cast<std::size_t>(s)]++);
    ASSERT_TRUE(loc) << loc.error().display();
    EXPECT_EQ(loc->offset, std::stoull(p["pos"].get<std::string>()));
    EXPECT_EQ(loc->size, std::stoul(p["size"].get<std::string>()));
    ++checked;
  }
  // Keeps the test from passing on an empty or very short packet list.
  EXPECT_GT(checked, 60u);
  // After the loop next[0] equals the track's packet count, the first index past its end: with 50
  // samples, 0 to 49 resolve and 50 must fail.
  auto past = mp4::resolve_sample(info->tracks[0].tables, next[0]);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "not valid frame");
  // The lookup that takes the file must agree with resolving the same index in the first track's
  // tables.
  auto by_path = mp4::get_video_sample_size_and_offset(*file, 3);
  auto direct = mp4::resolve_sample(info->tracks[0].tables, 3);
  ASSERT_TRUE(by_path && direct);
  EXPECT_EQ(*by_path, *direct);
}

// The first sample, converted to Annex B, decodes as a raw H.264 stream.
TEST(Mp4Clip, FirstSampleDecodesThroughFfmpeg) {
  for (const char* name : {"h264_tc.mov", "hevc.mp4", "prores_hq.mov"}) {
    auto file = io::FileReader::open(mm_test::mp4_clip(name));
    ASSERT_TRUE(file);
    auto first = mp4::first_sample::read_first_frame_essence(*file);
    ASSERT_TRUE(first) << name;
    // The name of ffmpeg's raw stream demuxer. It stays empty for ProRes, which is checked by kind
    // and fourcc and not decoded.
    std::string fmt = first->codec.kind == native_thumbnail::codec::Kind::H264   ? "h264"
                      : first->codec.kind == native_thumbnail::codec::Kind::Hevc ? "hevc"
                                                                                 : "";
    if (fmt.empty()) {
      EXPECT_EQ(first->codec.kind, native_thumbnail::codec::Kind::ProRes);
      EXPECT_EQ(first->codec.fourcc, mp4::fourcc("apch"));
      continue;
    }
    auto in = mm_test::temp_dir() / (std::string(name) + ".es");
    auto out = mm_test::temp_dir() / (std::string(name) + ".png");
    {
      FILE* f = std::fopen(in.c_str(), "wb");
      ASSERT_TRUE(f);
      std::fwrite(first->essence.data(), 1, first->essence.size(), f);
      std::fclose(f);
    }
    // The stream arrives on standard input, so -f names its format; -nostdin only turns off
    // keyboard control and does not block "-i -".
    std::string cmd = "ffmpeg -nostdin -v error -y -f " + fmt + " -i - -frames:v 1 '" + out.string() + "' < '" +
                      in.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << name;
    // ffmpeg can exit with 0 without having written a picture, so the output file is checked too.
    EXPECT_TRUE(std::filesystem::exists(out)) << name;
  }
}

}  // namespace

}  // namespace mp4_ffmpeg_test
