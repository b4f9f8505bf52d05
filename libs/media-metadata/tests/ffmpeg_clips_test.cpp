// The reader against mediainfo and ffprobe on clips made by ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/smpte/mxf.hpp"

namespace ffmpeg_clips_test {

using namespace media_metadata;
using nlohmann::json;

namespace {

json mediainfo(const std::filesystem::path& p) {
  return json::parse(mm_test::run_capture("mediainfo --Output=JSON '" + p.string() + "'"));
}

const json* track(const json& mi, const std::string& type) {
  for (const auto& t : mi["media"]["track"])
    if (t["@type"] == type) return &t;
  return nullptr;
}

std::string codec_family(const std::string& mediainfo_format) {
  if (mediainfo_format == "MPEG Video") return "MPEG-2";
  if (mediainfo_format == "VC-3") return "DNxHD";
  return mediainfo_format;
}

// The mean video bit rate from the coded frames as ffprobe sees them.
double ffprobe_video_bit_rate(const std::filesystem::path& p, double fps) {
  std::string sizes = mm_test::run_capture("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" +
                                           p.string() + "'");
  std::istringstream in(sizes);
  double sum = 0, n = 0;
  for (double x; in >> x;) sum += x, n += 1;
  return n > 0 ? sum * 8.0 * fps / n : 0.0;
}

class FfmpegClip : public ::testing::TestWithParam<std::string> {};

TEST_P(FfmpegClip, AgreesWithMediainfoAndFfprobe) {
  auto path = mm_test::clip_path(GetParam());
  auto m = metadata::Metadata::parse(path);
  ASSERT_TRUE(m) << m.error().display();
  json mi = mediainfo(path);
  json fp = mm_test::ffprobe(path);
  const json* video = track(mi, "Video");
  EXPECT_EQ(m->general.format, "MXF");
  if (!video) {
    // Sound only: no video answers, and the duration is the sound's.
    EXPECT_FALSE(m->video.width);
    EXPECT_FALSE(m->video.height);
    EXPECT_FALSE(m->video.frame_count);
    EXPECT_FALSE(m->video.bit_rate);
    EXPECT_FALSE(m->video.codec);
    ASSERT_TRUE(m->general.duration);
    EXPECT_NEAR(static_cast<double>(*m->general.duration),
                std::stod(mi["media"]["track"][0]["Duration"].get<std::string>()) * 1000.0, 1.0);
  } else {
  EXPECT_EQ(m->video.width, std::stoi((*video)["Width"].get<std::string>()));
  EXPECT_EQ(m->video.height, std::stoi((*video)["Height"].get<std::string>()));
  ASSERT_TRUE(m->video.frame_rate);
  EXPECT_NEAR(*m->video.frame_rate, std::stod((*video)["FrameRate"].get<std::string>()), 0.0006);
  EXPECT_EQ(m->video.frame_count, std::stoul((*video)["FrameCount"].get<std::string>()));
  ASSERT_TRUE(m->general.duration);
  EXPECT_NEAR(static_cast<double>(*m->general.duration), std::stod((*video)["Duration"].get<std::string>()) * 1000.0,
              1.0);
  if (video->contains("ChromaSubsampling")) {
    EXPECT_EQ(m->video.chroma_subsampling, (*video)["ChromaSubsampling"].get<std::string>());
  }
  std::string family = codec_family((*video)["Format"].get<std::string>());
  EXPECT_EQ(m->video.codec, family);
  // Intra-coded, constant-size and single-frame clips: the bit rate is the coded frames' mean.
  static const std::set<std::string> mean_rate = {"xdcam_hd422", "d10", "opatom_dnxhd", "oneframe", "dnxhd"};
  if (mean_rate.contains(GetParam())) {
    double expected_rate = ffprobe_video_bit_rate(path, *m->video.frame_rate);
    ASSERT_TRUE(m->video.bit_rate);
    EXPECT_NEAR(static_cast<double>(*m->video.bit_rate), expected_rate, expected_rate * 0.01);
  }
  if (video->contains("TimeCode_FirstFrame")) {
    ASSERT_TRUE(m->timecode && m->timecode->timecode);
    EXPECT_EQ(m->timecode->timecode->time_address, (*video)["TimeCode_FirstFrame"].get<std::string>());
    EXPECT_EQ(m->timed_meta->timecode->time_address, m->timecode->timecode->time_address);
  }
  }
  std::string ffprobe_tc = fp["format"]["tags"].value("timecode", "");
  if (!ffprobe_tc.empty()) {
    ASSERT_TRUE(m->timecode && m->timecode->timecode);
    EXPECT_EQ(m->timecode->timecode->time_address, ffprobe_tc);
  }

  std::uint32_t channels = 0;
  for (const auto& t : mi["media"]["track"]) {
    if (t["@type"] != "Audio") continue;
    channels += static_cast<std::uint32_t>(std::stoul(t["Channels"].get<std::string>()));
    ASSERT_TRUE(m->audio);
    EXPECT_EQ(m->audio->sample_rate, std::stoul(t["SamplingRate"].get<std::string>()));
    EXPECT_EQ(m->audio->tracks.front().bit_depth, std::stoul(t["BitDepth"].get<std::string>()));
    EXPECT_EQ(m->audio->tracks.front().format, "PCM");
  }
  std::uint32_t ffprobe_channels = 0;
  for (const auto& s : fp["streams"])
    if (s["codec_type"] == "audio") ffprobe_channels += s["channels"].get<std::uint32_t>();
  EXPECT_EQ(channels, ffprobe_channels);
  if (channels == 0) {
    EXPECT_FALSE(m->audio);
  } else {
    EXPECT_EQ(m->audio->channels, channels);
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, FfmpegClip,
                         ::testing::Values("sd422", "hd420", "dnxhd", "dropframe", "bodyparts", "xdcam_hd422", "d10",
                                           "opatom_dnxhd", "opatom_pcm", "oneframe"),
                         [](const auto& info) { return info.param; });

TEST(FfmpegLayout, BodyPartitionsJoinIntoOneIndexTable) {
  auto file = io::FileReader::open(mm_test::clip_path("bodyparts"));
  ASSERT_TRUE(file);
  auto info = smpte::mxf::mxf_read(*file);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_GE(info->partitions.size(), 3u);  // header, body partitions, footer
  ASSERT_FALSE(info->index_tables.empty());
  std::int64_t frames = 0;
  for (const auto& s : info->index_tables.front().segments) frames += *s.index_duration.length();
  EXPECT_EQ(frames, 300);
  // A frame late in the clip is found in a later body partition.
  auto late = smpte::mxf::locate_content_package(info->partitions, info->index_tables, 299);
  ASSERT_TRUE(late) << late.error().display();
  auto beyond = smpte::mxf::locate_content_package(info->partitions, info->index_tables, 300);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().display(), "invalid frame number");
}

TEST(FfmpegLayout, PerFrameTimecodeCountsFromTheStart) {
  auto path = mm_test::clip_path("dropframe");
  auto tm = smpte::mxf::read_frame_timed_meta_at_path(path, 2);
  ASSERT_TRUE(tm) << tm.error().display();
  // 00:59:59;28 plus two frames: a tenth minute, where no frame number is dropped.
  EXPECT_EQ(tm->timecode->time_address, "01:00:00;00");
  auto upper = smpte::mxf::read_frame_timed_meta_at_path(path.parent_path() / "dropframe.MXF", 0);
  EXPECT_FALSE(upper);  // no such file: an I/O error, not a wrong extension
  EXPECT_EQ(upper.error().kind(), error::Kind::IoError);
}

TEST(FfmpegLayout, FirstPictureElementIsTheCodedFrame) {
  auto file = io::FileReader::open(mm_test::clip_path("hd420"));
  ASSERT_TRUE(file);
  auto essence = smpte::mxf::read_first_picture_essence_with_codec(*file);
  ASSERT_TRUE(essence);
  ASSERT_GE(essence->first.size(), 4u);
  // An MPEG-2 elementary stream starts with a sequence header.
  EXPECT_EQ(essence->first[0], 0x00);
  EXPECT_EQ(essence->first[1], 0x00);
  EXPECT_EQ(essence->first[2], 0x01);
  EXPECT_EQ(essence->first[3], 0xB3);
  EXPECT_EQ(essence->second, "MPEG-2");
}

TEST(FfmpegLayout, ReaderTouchesLittleOfTheFile) {
  auto path = mm_test::clip_path("bodyparts");
  auto file = io::FileReader::open(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(smpte::mxf::mxf_read_metadata(*file));
  EXPECT_LT(file->bytes_fetched() * 20, std::filesystem::file_size(path));
}

// AVC-Intra carries an MPEG video descriptor without an AVC sub-descriptor: the level is the first picture's
// sequence parameter set's, as ffprobe and mediainfo read it.
TEST(FfmpegAvcIntra, LevelAsFfprobeAndMediainfoReadIt) {
  struct Case {
    const char* size;
    int avc_class;
    const char* pix_fmt;
  } cases[] = {{"1920x1080", 100, "yuv422p10le"}, {"1280x720", 100, "yuv422p10le"}, {"1440x1080", 50, "yuv420p10le"}};
  for (const auto& c : cases) {
    std::string what = std::string(c.size) + " class " + std::to_string(c.avc_class);
    auto path = mm_test::temp_dir() / ("avci-" + std::to_string(c.avc_class) + "-" + c.size + ".mxf");
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::string(c.size) +
                           ":rate=25 -frames:v 2 -c:v libx264 -avcintra-class " + std::to_string(c.avc_class) +
                           " -pix_fmt " + c.pix_fmt + " '" + path.string() + "'")
                              .c_str()),
              0);
    auto m = metadata::Metadata::parse(path);
    ASSERT_TRUE(m) << what << ": " << m.error().display();
    EXPECT_EQ(m->video.codec, "H.264") << what;
    ASSERT_TRUE(m->video.codec_level) << what;
    int ffprobe_level = std::stoi(mm_test::run_capture("ffprobe -v error -select_streams v:0 -show_entries "
                                                       "stream=level -of csv=p=0 '" + path.string() + "'"));
    EXPECT_EQ(*m->video.codec_level, fmt::format("{}.{}", ffprobe_level / 10, ffprobe_level % 10)) << what;
    json mi = mediainfo(path);
    const json* video = track(mi, "Video");
    ASSERT_TRUE(video) << what;
    EXPECT_DOUBLE_EQ(std::stod(*m->video.codec_level), std::stod((*video)["Format_Level"].get<std::string>())) << what;
  }
}

// The number in the 8 bytes at `at`, big-endian.
std::uint64_t be64(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

// Where the value of the KLV item at `at` begins and ends.
std::pair<std::size_t, std::size_t> klv_value(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint8_t l = b[at + 16];
  if (l < 0x80) return {at + 17, at + 17 + l};
  std::size_t n = l & 0x7F, len = 0;
  for (std::size_t i = 0; i < n; ++i) len = (len << 8) | b[at + 17 + i];
  return {at + 17 + n, at + 17 + n + len};
}

// The video packets ffprobe reads, by their sizes.
std::vector<double> ffprobe_video_packets(const std::filesystem::path& p) {
  std::istringstream in(mm_test::run_capture("ffprobe -v error -select_streams v:0 -show_entries packet=size "
                                             "-of csv=p=0 '" + p.string() + "'"));
  std::vector<double> sizes;
  for (double x; in >> x;) sizes.push_back(x);
  return sizes;
}

// Recordings cut short (a card pulled, a copy that stopped): no random index pack at the end. The header
// partition gives the clip; the duration comes from the index or from the whole frames in the file.
TEST(FfmpegCutShort, HeaderPartitionAgreesWithMediainfo) {
  enum class Duration { Mediainfo, Present };
  enum class Cut { Share, FooterMetadata };
  struct Case {
    const char* what;
    const char* args;
    bool to_pipe;  // written to a pipe: the header stays open and incomplete, as a camera leaves it
    double keep;   // share of the file kept (1: all but the random index pack)
    Duration duration;
    // FooterMetadata: the footer repeats the header metadata (a byte edit: ffmpeg writes none there) and the
    // file ends halfway through it.
    Cut cut = Cut::Share;
  } cases[] = {
      // The header was rewritten at the end, closed and with the durations of the whole recording: only the
      // frames before the cut are there.
      {"closed header, cut in the essence", "-t 12 -c:v mpeg2video -g 12 -c:a pcm_s16le", false, 0.45,
       Duration::Present},
      // The footer is found near the end and links back to the body partitions and their index segments.
      {"open header, only the random index pack lost", "-t 12 -c:v mpeg2video -g 12 -c:a pcm_s16le", true, 1.0,
       Duration::Mediainfo},
      // Constant-size edit units indexed in the header: the whole units in the file.
      {"open header, constant-size units cut in the essence",
       "-t 2 -c:v dnxhd -b:v 36M -pix_fmt yuv422p -s 1920x1080 -c:a pcm_s24le", true, 0.5, Duration::Present},
      // Variable-size frames and no index: the whole frames in the file.
      {"open header, variable-size frames cut in the essence", "-t 12 -c:v mpeg2video -g 12 -c:a pcm_s16le", true,
       0.45, Duration::Present},
      // The footer's sets do not read whole; the header's do, and the essence before the footer is whole.
      {"open header, footer cut inside its metadata", "-t 12 -c:v mpeg2video -g 12 -c:a pcm_s16le", true, 1.0,
       Duration::Mediainfo, Cut::FooterMetadata},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto whole = mm_test::temp_dir() / ("cut-source-" + std::to_string(n) + ".mxf");
    auto path = mm_test::temp_dir() / ("cut-" + std::to_string(n++) + ".mxf");
    std::string inputs = "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 ";
    std::string out = c.to_pipe ? "-f mxf pipe:1 > '" + whole.string() + "'" : "'" + whole.string() + "'";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y " + inputs + c.args + " -timecode 10:00:00:00 " + out).c_str()), 0);
    // The random index pack's own length is in its last four bytes.
    auto bytes = mm_test::run_capture_bytes("cat '" + whole.string() + "'");
    ASSERT_GT(bytes.size(), 4u);
    std::size_t rip = (std::size_t{bytes[bytes.size() - 4]} << 24) | (std::size_t{bytes[bytes.size() - 3]} << 16) |
                      (std::size_t{bytes[bytes.size() - 2]} << 8) | bytes[bytes.size() - 1];
    std::size_t size = c.keep >= 1.0 ? bytes.size() - rip : static_cast<std::size_t>(bytes.size() * c.keep);
    std::vector<std::uint8_t> kept(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    if (c.cut == Cut::FooterMetadata) {
      // The random index pack's last entry is the footer; the header's metadata follows its partition pack.
      std::size_t footer = be64(bytes, bytes.size() - 12);
      auto [header_value, metadata] = klv_value(bytes, 0);
      std::size_t hbc = be64(bytes, header_value + 32);
      ASSERT_GT(hbc, 0u) << c.what;
      ASSERT_EQ(be64(bytes, klv_value(bytes, footer).first + 32), 0u) << c.what;
      auto [footer_value, footer_end] = klv_value(bytes, footer);
      kept.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(footer_end));
      for (std::size_t i = 0; i < 8; ++i) kept[footer_value + 32 + i] = static_cast<std::uint8_t>(hbc >> (56 - 8 * i));
      kept.insert(kept.end(), bytes.begin() + static_cast<std::ptrdiff_t>(metadata),
                  bytes.begin() + static_cast<std::ptrdiff_t>(metadata + hbc / 2));
    }
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(kept.data()), static_cast<std::streamsize>(kept.size()));
    }
    auto m = metadata::Metadata::parse(path);
    ASSERT_TRUE(m) << c.what << ": " << m.error().display();
    json mi = mediainfo(path);
    const json* video = track(mi, "Video");
    ASSERT_TRUE(video) << c.what;
    EXPECT_EQ(m->general.format, "MXF") << c.what;
    EXPECT_EQ(m->video.width, std::stoi((*video)["Width"].get<std::string>())) << c.what;
    EXPECT_EQ(m->video.height, std::stoi((*video)["Height"].get<std::string>())) << c.what;
    ASSERT_TRUE(m->video.frame_rate) << c.what;
    EXPECT_NEAR(*m->video.frame_rate, std::stod((*video)["FrameRate"].get<std::string>()), 0.0006) << c.what;
    EXPECT_EQ(m->video.codec, codec_family((*video)["Format"].get<std::string>())) << c.what;
    ASSERT_TRUE(m->timecode && m->timecode->timecode) << c.what;
    std::string first_frame;  // the video track's, else the timecode track's
    for (const auto& t : mi["media"]["track"])
      if (first_frame.empty() && t.contains("TimeCode_FirstFrame")) first_frame = t["TimeCode_FirstFrame"].get<std::string>();
    EXPECT_EQ(m->timecode->timecode->time_address, first_frame) << c.what;
    ASSERT_TRUE(m->audio) << c.what;
    EXPECT_EQ(m->audio->sample_rate, 48000u) << c.what;
    switch (c.duration) {
      case Duration::Mediainfo:
        ASSERT_TRUE(m->general.duration) << c.what;
        EXPECT_NEAR(static_cast<double>(*m->general.duration),
                    std::stod((*video)["Duration"].get<std::string>()) * 1000.0, 1.0) << c.what;
        EXPECT_EQ(m->video.frame_count, 300u) << c.what;
        break;
      case Duration::Present: {
        // ffprobe also counts the frame the cut went through.
        auto packets = ffprobe_video_packets(path);
        ASSERT_TRUE(m->video.frame_count) << c.what;
        EXPECT_GE(*m->video.frame_count + 1, packets.size()) << c.what;
        EXPECT_LE(*m->video.frame_count, packets.size()) << c.what;
        EXPECT_LT(*m->video.frame_count, ffprobe_video_packets(whole).size()) << c.what;
        EXPECT_EQ(m->general.duration, *m->video.frame_count * 40) << c.what;
        // The bit rate of the frames counted, as ffprobe reads them.
        double sum = 0;
        for (std::size_t i = 0; i < *m->video.frame_count && i < packets.size(); ++i) sum += packets[i];
        double expected = sum * 8.0 * 25.0 / *m->video.frame_count;
        ASSERT_TRUE(m->video.bit_rate) << c.what;
        EXPECT_NEAR(static_cast<double>(*m->video.bit_rate), expected, expected * 0.01) << c.what;
        break;
      }
    }
  }
}

// An interrupted copy of OP-Atom media: the clip's one element, which ffmpeg writes under VC-3's
// frame-wrapping label, ends early, the footer with its index is gone and the header, rewritten at the end of
// the recording, states the whole clip. The frames are the whole ones present, as ffprobe reads their packets
// (it also counts the one the cut went through), and the bit rate theirs.
TEST(FfmpegCutShort, OpAtomCopyAnswersTheFramesPresent) {
  auto whole = mm_test::temp_dir() / "opatom-cut-source.mxf";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 60 "
                         "-c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p -f mxf_opatom '" + whole.string() + "'")
                            .c_str()),
            0);
  auto bytes = mm_test::run_capture_bytes("cat '" + whole.string() + "'");
  const auto whole_packets = ffprobe_video_packets(whole);
  ASSERT_EQ(whole_packets.size(), 60u);
  int n = 0;
  for (double keep : {1.0, 0.9, 0.5, 0.12}) {
    SCOPED_TRACE(keep);
    auto path = mm_test::temp_dir() / ("opatom-cut-" + std::to_string(n++) + ".mxf");
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size() * keep));
    }
    auto m = metadata::Metadata::parse(path);
    ASSERT_TRUE(m) << m.error().display();
    auto packets = ffprobe_video_packets(path);
    // The packets of whole frames: those of the whole file's size.
    std::size_t whole_frames = 0;
    double sum = 0;
    for (; whole_frames < packets.size() && packets[whole_frames] == whole_packets[whole_frames]; ++whole_frames)
      sum += packets[whole_frames];
    ASSERT_GT(whole_frames, 0u);
    EXPECT_LE(packets.size(), whole_frames + 1);
    EXPECT_EQ(m->video.frame_count, whole_frames);
    EXPECT_EQ(m->general.duration, static_cast<std::int64_t>(whole_frames) * 40);
    ASSERT_TRUE(m->video.bit_rate);
    EXPECT_NEAR(static_cast<double>(*m->video.bit_rate), sum * 8.0 * 25.0 / static_cast<double>(whole_frames), 1.0);
  }
}

}  // namespace

namespace {

// Long-GOP essence without sound: the pictures are of many sizes, and the bit rate is their mean, for the
// whole file (from its index) as for its first part alone (a copy cut in the essence, from the pictures
// present), each as ffprobe reads the coded frames.
TEST(FfmpegLongGop, BitRateIsThePicturesMeanWholeAndCut) {
  struct Case {
    const char* what;
    const char* args;
  } cases[] = {
      {"4:2:2 GOP 12", "-c:v mpeg2video -b:v 8M -g 12 -pix_fmt yuv422p"},
      {"4:2:0 GOP 15 with B-pictures", "-c:v mpeg2video -b:v 4M -g 15 -bf 2 -pix_fmt yuv420p"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto whole = mm_test::temp_dir() / ("long-gop-" + std::to_string(n) + ".mxf");
    auto cut = mm_test::temp_dir() / ("long-gop-cut-" + std::to_string(n++) + ".mxf");
    // Noise keeps the predicted pictures from being nearly empty.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 "
                           "-vf noise=alls=30:allf=t " + std::string(c.args) + " -f mxf '" + whole.string() + "'")
                              .c_str()),
              0);
    auto bytes = mm_test::run_capture_bytes("cat '" + whole.string() + "'");
    {
      std::ofstream f(cut, std::ios::binary);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size() / 2));
    }
    for (const auto& path : {whole, cut}) {
      SCOPED_TRACE(path.filename().string());
      auto m = metadata::Metadata::parse(path);
      ASSERT_TRUE(m) << m.error().display();
      ASSERT_TRUE(m->video.frame_count && m->video.bit_rate);
      auto packets = ffprobe_video_packets(path);
      ASSERT_GE(packets.size(), *m->video.frame_count);
      double sum = 0;
      for (std::size_t i = 0; i < *m->video.frame_count; ++i) sum += packets[i];
      const double expected = sum * 8.0 * 25.0 / *m->video.frame_count;
      EXPECT_NEAR(static_cast<double>(*m->video.bit_rate), expected, expected * 0.03);
    }
  }
}

}  // namespace

}  // namespace ffmpeg_clips_test
