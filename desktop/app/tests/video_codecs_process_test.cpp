// MPEG and DV video in MP4 and QuickTime movies made by ffmpeg, read by the real `tavrin` program as a user
// reads them: the family, profile, level, chroma and depth of each against ffprobe and mediainfo, and a
// library scan whose codec facet puts an XDCAM EX clip (MPEG-2 in MP4) with MPEG-2, apart from MPEG-4 Visual.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support/support.hpp"

namespace video_codecs_process_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::shell_quote;

namespace {

struct Case {
  const char* file;
  const char* encode;   // ffmpeg's output options
  const char* retag;    // a QuickTime code written over the one ffmpeg chose, or null
  const char* family;   // the family the program answers
};

// The answer of `tavrin invoke get_media_metadata` for `file`, with a private home.
json metadata_of(const fs::path& home, const fs::path& file) {
  auto r = test_support::run_shell(test_support::isolated_env(home) + test_support::shell_quote(TAVRIN_BIN) + " invoke get_media_metadata " +
                                   test_support::shell_quote(json{{"p", file.string()}}.dump()) + " 2>/dev/null");
  EXPECT_EQ(r.status, 0) << r.out;
  return json::parse(r.out.substr(0, r.out.rfind('}') + 1), nullptr, false);
}

// One field of mediainfo's video track.
std::string mediainfo(const fs::path& file, const std::string& field) {
  auto r = test_support::run_shell("mediainfo --Inform=" + test_support::shell_quote("Video;%" + field + "%") + " " +
                                   shell_quote(file));
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

json ffprobe_stream(const fs::path& file) {
  auto r = test_support::run_shell("ffprobe -v error -select_streams v:0 -show_streams -of json " + shell_quote(file));
  json j = json::parse(r.out, nullptr, false);
  return j.is_object() && j["streams"].is_array() && !j["streams"].empty() ? j["streams"][0] : json::object();
}

// The family by ffprobe's decoder and by mediainfo's format and version.
std::string ffprobe_family(const json& s) {
  static const std::map<std::string, std::string> names = {
      {"mpeg1video", "MPEG-1"}, {"mpeg2video", "MPEG-2"}, {"mpeg4", "MPEG-4 Visual"}, {"dvvideo", "DV"}};
  auto n = names.find(s.value("codec_name", ""));
  return n == names.end() ? s.value("codec_name", "") : n->second;
}
std::string mediainfo_family(const fs::path& file) {
  const std::string format = mediainfo(file, "Format");
  if (format == "MPEG Video") return mediainfo(file, "Format_Version") == "Version 1" ? "MPEG-1" : "MPEG-2";
  return format;
}

// Chroma by ffprobe's pixel format.
std::string ffprobe_chroma(const json& s) {
  static const std::map<std::string, std::string> names = {
      {"yuv420p", "4:2:0"}, {"yuv422p", "4:2:2"}, {"yuv411p", "4:1:1"}, {"yuv444p", "4:4:4"}};
  auto n = names.find(s.value("pix_fmt", ""));
  return n == names.end() ? "" : n->second;
}

// Writes `code` over the first sample entry's code of the movie (it follows the `stsd` box's name by sixteen
// bytes: version and flags, the count of entries and the entry's size).
void retag(const fs::path& file, const std::string& code) {
  auto bytes = test_support::read_bytes(file);
  const std::string stsd = "stsd";
  auto at = std::search(bytes.begin(), bytes.end(), stsd.begin(), stsd.end());
  ASSERT_NE(at, bytes.end());
  std::copy(code.begin(), code.end(), at + 16);
  test_support::write_file(file, std::string(bytes.begin(), bytes.end()));
}

class VideoCodecs : public ::testing::Test {
 protected:
  test_support::TempDir dir{"tavrin-video-codecs é"};
};

TEST_F(VideoCodecs, MpegAndDvAsFfprobeAndMediainfoReadThem) {
  const Case cases[] = {
      // XDCAM EX: MPEG-2 Main profile at High 1440 in MP4.
      {"xdcam_ex.mp4", "-s 1440x1080 -r 30000/1001 -c:v mpeg2video -b:v 35M -flags +ildct+ilme", nullptr, "MPEG-2"},
      // ffmpeg states Main in the object type of a 4:2:2 stream: the stream's own header says 4:2:2.
      {"mpeg2_422.mp4", "-s 320x240 -c:v mpeg2video -pix_fmt yuv422p", nullptr, "MPEG-2"},
      // Fragmented, with no headers in the `esds`: those of the first fragment's first picture.
      {"mpeg2_422_fragmented.mp4", "-s 320x240 -c:v mpeg2video -pix_fmt yuv422p -movflags frag_keyframe+empty_moov",
       nullptr, "MPEG-2"},
      {"mpeg1.mp4", "-s 320x240 -c:v mpeg1video", nullptr, "MPEG-1"},
      {"mpeg4_simple.mp4", "-s 320x240 -c:v mpeg4", nullptr, "MPEG-4 Visual"},
      {"mpeg4_advanced_simple.mp4", "-s 320x240 -c:v mpeg4 -bf 2", nullptr, "MPEG-4 Visual"},
      {"mpeg2.mov", "-s 320x240 -c:v mpeg2video -f mov", nullptr, "MPEG-2"},  // m2v1
      // XDCAM HD422 1080p25 (xd5e), and IMX 50 at 625 lines under its own code (in slices on four threads
      // whatever the cores: in one slice its constant rate needs more stuffing than a picture may hold).
      {"xdcam_hd422.mov", "-s 1920x1080 -r 25 -c:v mpeg2video -pix_fmt yuv422p -b:v 50M -f mov", nullptr, "MPEG-2"},
      {"imx50.mov",
       "-s 720x608 -r 25 -c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 2000000 "
       "-rc_init_occupancy 2000000 -g 1 -intra_vlc 1 -non_linear_quant 1 -qmax 28 -flags +ildct+ilme -threads 4 -f mov",
       "mx5p", "MPEG-2"},
      {"mpeg1.mov", "-s 320x240 -c:v mpeg1video -f mov", nullptr, "MPEG-1"},  // m1v
      {"dv_pal.mov", "-c:v dvvideo -s 720x576 -r 25 -pix_fmt yuv420p -f mov", nullptr, "DV"},          // dvcp
      {"dv_ntsc.mov", "-c:v dvvideo -s 720x480 -r 30000/1001 -pix_fmt yuv411p -f mov", nullptr, "DV"},  // dvc
      {"dvcpro50.mov", "-c:v dvvideo -s 720x576 -r 25 -pix_fmt yuv422p -f mov", nullptr, "DV"},         // dv5p
      {"dvcpro_hd.mov", "-c:v dvvideo -s 1440x1080 -r 25 -pix_fmt yuv422p -f mov", nullptr, "DV"},      // dvh5
  };
  // Each encoder's own status: a job that has ended is no longer listed by `jobs`.
  std::string script = "set -e\npids=\n";
  for (const auto& c : cases)
    script += std::string("( ffmpeg -nostdin -v error -y -f lavfi -i testsrc=rate=25 -t 0.4 ") + c.encode + " " +
              shell_quote(dir / c.file) + " ) & pids=\"$pids $!\"\n";
  script += "for p in $pids; do wait $p; done\n";
  auto made = test_support::run_shell(script + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = dir / c.file;
    if (c.retag) retag(file, c.retag);
    const json probe = ffprobe_stream(file);
    if (c.retag) {
      EXPECT_EQ(probe.value("codec_tag_string", ""), c.retag);
    }
    const json m = metadata_of(dir / "home", file);
    ASSERT_TRUE(m.is_object() && m["video"].is_object()) << m.dump();
    const json& v = m["video"];
    EXPECT_EQ(v["tracks"][0]["codec"], v["codec"]);
    EXPECT_EQ(v["codec"], c.family) << v.dump();
    EXPECT_EQ(ffprobe_family(probe), c.family);
    EXPECT_EQ(mediainfo_family(file), c.family);
    EXPECT_EQ(v["chromaSubsampling"], ffprobe_chroma(probe)) << v.dump();
    EXPECT_EQ(v["chromaSubsampling"], mediainfo(file, "ChromaSubsampling")) << v.dump();
    // mediainfo gives no depth for DVCPRO HD; DV is 8 bits whatever the profile.
    const std::string depth = mediainfo(file, "BitDepth");
    EXPECT_EQ(v["bitDepth"], depth.empty() ? 8 : std::stoi(depth)) << v.dump();
    // Profile and level as mediainfo joins them ("Main@High 1440", "Simple@L1"), none for MPEG-1 and DV;
    // ffprobe's profile names the same ("Main", "4:2:2", "Simple Profile").
    const std::string joined = mediainfo(file, "Format_Profile");
    if (joined.empty()) {
      EXPECT_FALSE(v.contains("codecProfile") && !v["codecProfile"].is_null()) << v.dump();
      EXPECT_FALSE(v.contains("codecLevel") && !v["codecLevel"].is_null()) << v.dump();
    } else {
      const auto at = joined.find('@');
      ASSERT_NE(at, std::string::npos) << joined;
      std::string level = joined.substr(at + 1);
      if (std::string(c.family) == "MPEG-4 Visual" && level.starts_with("L")) level.erase(0, 1);
      EXPECT_EQ(v["codecProfile"], joined.substr(0, at)) << v.dump();
      EXPECT_EQ(v["codecLevel"], level) << v.dump();
      std::string profile = probe.value("profile", "");
      if (profile.ends_with(" Profile")) profile.resize(profile.size() - 8);
      EXPECT_EQ(v["codecProfile"], profile) << v.dump();
    }
    EXPECT_EQ(v["frameCount"], std::stoi(mediainfo(file, "FrameCount"))) << v.dump();
  }
}

// A recording cut short inside its first picture (the movie box written first): the headers at the picture's
// head still say what the stream is, as ffprobe reads them.
TEST_F(VideoCodecs, AMovieCutShortInsideItsFirstPictureKeepsItsHeaders) {
  const fs::path whole = dir / "whole.mov", cut = dir / "cut.mov";
  auto made = test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -t 0.4 "
                                      "-c:v mpeg2video -pix_fmt yuv422p -g 1 -q:v 1 -movflags faststart " +
                                      shell_quote(whole) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  const json probe = ffprobe_stream(whole);
  const auto bytes = test_support::read_bytes(whole);
  const std::string mdat = "mdat";
  const auto at = static_cast<std::size_t>(std::search(bytes.begin(), bytes.end(), mdat.begin(), mdat.end()) - bytes.begin());
  ASSERT_LT(at + 2004, bytes.size());
  test_support::write_file(cut, std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 2004)));
  const json m = metadata_of(dir / "home", cut);
  ASSERT_TRUE(m.is_object() && m["video"].is_object()) << m.dump();
  EXPECT_EQ(m["video"]["codec"], "MPEG-2") << m.dump();
  EXPECT_EQ(m["video"]["codecProfile"], probe.value("profile", "")) << m.dump();
  EXPECT_EQ(m["video"]["codecLevel"], "Main") << m.dump();
  EXPECT_EQ(m["video"]["chromaSubsampling"], ffprobe_chroma(probe)) << m.dump();
}

// A library scan of a folder with an XDCAM EX clip and an MPEG-4 Part 2 clip: each under its own codec in the
// facet (labelled with its profile, as every codec's is), the XDCAM clip's row with the family MPEG-2 and its
// profile, level, chroma and depth.
TEST_F(VideoCodecs, TheLibrarysCodecFacetPutsXdcamExWithMpeg2) {
  const fs::path clips = dir / "clips";
  fs::create_directories(clips);
  auto made = test_support::run_shell(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc -s 1440x1080 -r 30000/1001 -c:v mpeg2video -b:v 35M "
      "-flags +ildct+ilme -t 0.2 " + shell_quote(clips / "C0001.MP4") +
      " && ffmpeg -nostdin -v error -y -f lavfi -i testsrc -s 320x240 -c:v mpeg4 -t 0.2 " +
      shell_quote(clips / "phone.mp4") + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string env = test_support::isolated_env(dir / "home");
  auto scan = test_support::run_shell(env + test_support::shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " +
                                      test_support::shell_quote(json{{"path", clips.string()},
                                                                     {"extractThumbnail", false},
                                                                     {"onProgress", false}}
                                                                    .dump()) +
                                      " 2>&1");
  ASSERT_EQ(scan.status, 0) << scan.out;
  auto facets = test_support::run_shell(env + test_support::shell_quote(TAVRIN_BIN) + " invoke media_library_get_facets '{\"filter\":{}}'");
  ASSERT_EQ(facets.status, 0) << facets.out;
  const json f = json::parse(facets.out.substr(0, facets.out.rfind('}') + 1), nullptr, false);
  ASSERT_TRUE(f.is_object()) << facets.out;
  std::map<std::string, std::int64_t> codecs;
  for (const auto& b : f["videoCodecs"]) codecs[b["label"].get<std::string>()] += b["count"].get<std::int64_t>();
  EXPECT_EQ(codecs, (std::map<std::string, std::int64_t>{{"MPEG-2 Main", 1}, {"MPEG-4 Visual Simple", 1}})) << facets.out;
  const std::string row = test_support::sqlite3(
      dir / "home" / ".local/share/app.tavrin.desktop/data.db",
      "SELECT video_codec, codec_profile, codec_level, chroma_subsampling, bit_depth FROM media_assets "
      "WHERE file_name = 'C0001.MP4';");
  EXPECT_EQ(row, "MPEG-2|Main|High 1440|4:2:0|8\n");
}

}  // namespace

}  // namespace video_codecs_process_test
