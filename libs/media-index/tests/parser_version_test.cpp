// The parser version and the readers' answers: every row records the version it was read under, and a row of
// another version is read again, so a reader that answers differently must come with a new version. The
// readers' answers over a set of small files are recorded, under the version they were made with, in
// data/parser_answers.txt; the answers of this build must be those recorded under PARSER_VERSION.
//
// The files are made here by ffmpeg (bit-exact, so that no time, random identifier or program version enters
// them), exiftool and the test writers of R3D, ARRIRAW and DNG files. An answer that rests on the exact bytes
// an encoder chose (a bit rate of H.264, ProRes or MPEG-2) could change with another build of that encoder
// and is left out of the record for those files; the files whose sizes the format fixes (DNxHD, DV,
// uncompressed pictures and sound, D-10, the written files) keep every answer.
//
// When a reader's answer changes on purpose: give PARSER_VERSION a new version, then record the answers under
// it with TAVRIN_RECORD_PARSER_ANSWERS=1 and this test (it never records over the answers of the version
// they were recorded under).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <media_index/indexer.hpp>
#include <media_index/thumbnail_chain.hpp>
#include <media_metadata/kits.hpp>
#include <media_metadata/metadata.hpp>
#include <media_test/arri_writer.hpp>
#include <media_test/r3d_writer.hpp>
#include <media_test/tiff_builder.hpp>
#include <test_support/support.hpp>

namespace parser_version_test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Fixture {
  const char* name;
  const char* ffmpeg;  // the arguments before the output path; nullptr for a file written here
  bool exact_sizes;    // the format fixes the sizes of the samples: every answer is recorded
};

// One file per reader and per kind of answer that a reader has been known to get wrong: codec families
// and their profiles, QuickTime's own codes, edit lists, timecodes, sound alone, MXF's operational patterns.
const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> list = {
      {"h264_aac.mp4", "-f lavfi -i testsrc=size=64x36:rate=25 -f lavfi -i sine=sample_rate=48000 -t 1 -c:v libx264 "
                       "-preset ultrafast -pix_fmt yuv420p -c:a aac -ac 2", false},
      {"h264_422_10.mov", "-f lavfi -i testsrc=size=64x36:rate=30000/1001 -t 0.5 -c:v libx264 -preset ultrafast "
                          "-pix_fmt yuv422p10le -timecode '00:59:59;28'", false},
      {"hevc_10.mp4", "-f lavfi -i testsrc=size=64x64:rate=50 -t 0.4 -c:v libx265 -preset ultrafast -pix_fmt yuv420p10le "
                      "-x265-params log-level=none -tag:v hvc1", false},
      {"prores_hq.mov", "-f lavfi -i testsrc=size=64x36:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.4 -c:v prores_ks "
                        "-profile:v 3 -c:a pcm_s24le -ac 2 -timecode 10:00:00:00", false},
      {"prores_4444.mov", "-f lavfi -i testsrc=size=64x36:rate=24000/1001 -t 0.3 -c:v prores_ks -profile:v 4 "
                          "-pix_fmt yuva444p10le", false},
      {"dnxhd.mov", "-f lavfi -i testsrc=size=1920x1080:rate=25 -t 0.12 -c:v dnxhd -b:v 36M -pix_fmt yuv422p", true},
      {"dnxhr_hqx.mov", "-f lavfi -i testsrc=size=256x144:rate=25 -t 0.08 -c:v dnxhd -profile:v dnxhr_hqx "
                        "-pix_fmt yuv422p10le", true},
      {"dnxhr_sq_1440.mov", "-f lavfi -i testsrc=size=2560x1440:rate=25 -frames:v 1 -threads 1 -c:v dnxhd "
                            "-profile:v dnxhr_sq -pix_fmt yuv422p", true},
      {"dnxhr_hq.mxf", "-f lavfi -i testsrc=size=256x144:rate=25 -t 0.08 -c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p "
                       "-f mxf", true},
      {"mpeg2_422.mp4", "-f lavfi -i testsrc=size=720x576:rate=25 -t 0.2 -c:v mpeg2video -pix_fmt yuv422p -b:v 8M", false},
      {"mpeg1.mp4", "-f lavfi -i testsrc=size=64x48:rate=25 -t 0.2 -c:v mpeg1video", false},
      {"mpeg4.mp4", "-f lavfi -i testsrc=size=64x48:rate=25 -t 0.2 -c:v mpeg4", false},
      // A first sample that lasts three frames, in a clip short enough that all of them take the time of
      // another standard rate.
      {"xvid_bframes.mp4", "-f lavfi -i testsrc=size=64x48:rate=25 -t 2 -c:v libxvid -bf 2", false},
      {"dv25.mov", "-f lavfi -i testsrc=size=720x576:rate=25 -t 0.12 -c:v dvvideo -pix_fmt yuv420p", true},
      {"dv50.mov", "-f lavfi -i testsrc=size=720x576:rate=25 -t 0.12 -c:v dvvideo -pix_fmt yuv422p", true},
      {"dv_ntsc.mov", "-f lavfi -i testsrc=size=720x480:rate=30000/1001 -t 0.1 -c:v dvvideo -pix_fmt yuv411p", true},
      {"dvcpro_hd.mov", "-f lavfi -i testsrc=size=1440x1080:rate=25 -t 0.08 -c:v dvvideo -pix_fmt yuv422p", true},
      {"v210.mov", "-f lavfi -i testsrc=size=64x36:rate=25 -t 0.2 -c:v v210", true},
      {"sound_only.mov", "-f lavfi -i sine=sample_rate=48000 -t 0.5 -c:a pcm_s16le -ac 2", true},
      {"op1a_mpeg2.mxf", "-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.4 "
                         "-c:v mpeg2video -pix_fmt yuv422p -b:v 8M -c:a pcm_s24le -ac 2 -timecode 01:00:00:00 -f mxf", false},
      // D-10 in slices on four threads whatever the cores: in one slice its constant rate needs more
      // stuffing than a picture may hold.
      {"d10.mxf", "-f lavfi -i testsrc=size=720x608:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.2 -c:v mpeg2video "
                  "-pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 2000000 -rc_init_occupancy 2000000 -g 1 "
                  "-flags +ildct+ilme -top 1 -intra_vlc 1 -non_linear_quant 1 -qmin 1 -qmax 12 -dc 10 -ps 1 -threads 4 "
                  "-c:a pcm_s24le -ac 4 -f mxf_d10", true},
      {"opatom_dnxhd.mxf", "-f lavfi -i testsrc=size=1920x1080:rate=25 -t 0.12 -c:v dnxhd -b:v 36M -pix_fmt yuv422p "
                           "-f mxf_opatom", true},
      {"opatom_sound.mxf", "-f lavfi -i sine=sample_rate=48000 -t 1.3 -c:a pcm_s24le -ac 1 -f mxf_opatom", true},
      // Made below from other files.
      {"cut_bframes.mp4", nullptr, false},
      {"cut_open_gop.mov", nullptr, false},
      {"camera_tags.mov", nullptr, false},
      {"clip.r3d", nullptr, true},
      {"frame.ari", nullptr, true},
      {"frame.dng", nullptr, true},
  };
  return list;
}

void write_bytes(const fs::path& p, const mm_test::Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A DNG of 16 × 8 uncompressed 16-bit samples with a camera, a lens and a shooting time.
mm_test::Bytes small_dng() {
  mm_test::tiff::Builder b;
  auto i0 = b.add_ifd(), ex = b.add_ifd(), raw = b.add_ifd();
  b.entry(i0, 254, b.longs({1}))
      .entry(i0, 271, b.ascii("Canon"))
      .entry(i0, 272, b.ascii("Canon EOS R5 C"))
      .entry(i0, 305, b.ascii("Firmware 1.0.3"))
      .entry(i0, 50706, b.byte({1, 4, 0, 0}))
      .entry(i0, 50708, b.ascii("Canon EOS R5 C"))
      .entry(i0, 51044, b.srationals({{24000, 1001}}));
  b.pointer(i0, 34665, {ex});
  b.entry(ex, 36867, b.ascii("2023:05:17 14:03:22")).entry(ex, 42036, b.ascii("RF24-70mm F2.8 L IS USM"));
  mm_test::Bytes strip;
  for (int i = 0; i < 16 * 8; ++i) {
    strip.push_back(static_cast<std::uint8_t>(i));
    strip.push_back(static_cast<std::uint8_t>(i >> 4));
  }
  b.entry(raw, 254, b.longs({0}))
      .entry(raw, 256, b.longs({16}))
      .entry(raw, 257, b.longs({8}))
      .entry(raw, 258, b.shorts({16}))
      .entry(raw, 259, b.shorts({1}))
      .entry(raw, 262, b.shorts({32803}))
      .entry(raw, 277, b.shorts({1}))
      .entry(raw, 33421, b.shorts({2, 2}))
      .entry(raw, 33422, b.undefined({0, 1, 1, 2}))
      .entry(raw, 278, b.longs({8}));
  b.blocks(raw, 273, 279, {b.add_block(strip)});
  b.pointer(i0, 330, {raw});
  return b.build();
}

// Every fixture, made in `dir`.
void make_fixtures(const fs::path& dir) {
  const std::string exact = " -fflags +bitexact -flags:v +bitexact -flags:a +bitexact ";
  std::string script = "set -e\nff() { ffmpeg -nostdin -v error -y \"$@\"; }\n";
  for (const auto& f : fixtures())
    if (f.ffmpeg) script += "( ff " + std::string(f.ffmpeg) + exact + test_support::shell_quote(dir / f.name) + " ) & jobs=\"$jobs $!\"\n";
  // A cut by stream copy of a movie with B-frames: an edit list whose one part starts at a composition offset.
  const fs::path source = dir / "cut_source.mp4";
  script += "( ff -f lavfi -i testsrc=size=64x36:rate=25 -t 2 -c:v libx264 -preset fast -bf 2 -g 10 -pix_fmt yuv420p" +
            exact + test_support::shell_quote(source) + " && ff -ss 0.7 -i " + test_support::shell_quote(source) +
            " -c copy" + exact + test_support::shell_quote(dir / "cut_bframes.mp4") + " ) & jobs=\"$jobs $!\"\n";
  // A cut with a set length of an open-GOP movie whose display order runs ahead of its decode order.
  const fs::path open_gop = dir / "open_gop_source.mp4";
  script += "( ff -f lavfi -i testsrc=size=64x36:rate=30000/1001 -t 3 -c:v libx264 -preset fast -threads 1 -x264-params "
            "open-gop=1:bframes=3:b-pyramid=normal:keyint=30 -pix_fmt yuv420p" + exact + test_support::shell_quote(open_gop) +
            " && ff -ss 1.3 -i " + test_support::shell_quote(open_gop) + " -t 1.1 -c copy" + exact +
            test_support::shell_quote(dir / "cut_open_gop.mov") + " ) & jobs=\"$jobs $!\"\n";
  script += "for j in $jobs; do wait $j; done\n";
  // The maker and model in QuickTime's user data, as exiftool writes them.
  script += "exiftool -q -q -UserData:Make=Canon '-UserData:Model=EOS R5 C' -o " +
            test_support::shell_quote(dir / "camera_tags.mov") + " " + test_support::shell_quote(dir / "prores_hq.mov") + "\n";
  auto made = test_support::run_shell(script + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  fs::remove(source);
  fs::remove(open_gop);
  mm_test::r3d::ClipSpec clip;
  clip.width = 4096;
  clip.height = 2160;
  clip.frames = 3;
  mm_test::r3d::write_file(dir / "clip.r3d", mm_test::r3d::native_file(clip));
  write_bytes(dir / "frame.ari", mm_test::AriHeader::alexa_lf().bytes);
  write_bytes(dir / "frame.dng", small_dng());
}

void drop_bit_rates(json& j) {
  if (j.is_object()) {
    j.erase("bitRate");
    for (auto& [k, v] : j.items()) drop_bit_rates(v);
  } else if (j.is_array()) {
    for (auto& v : j) drop_bit_rates(v);
  }
}

// The readers' answer for one fixture, as one line: its name and the metadata the index is built from,
// without the file's path (and without the bit rates where the encoder chose the sizes).
std::string answer_line(const fs::path& dir, const Fixture& f) {
  auto parsed = media_index::thumbnail_chain::parse_only(dir / f.name, media_metadata::Kits{});
  if (!parsed) return std::string(f.name) + " unreadable";
  json j = json::parse(media_metadata::metadata::to_json(*parsed));
  j["general"].erase("file");
  if (!f.exact_sizes) drop_bit_rates(j);
  return std::string(f.name) + " " + j.dump();
}

const fs::path& record_path() {
  static const fs::path p = fs::path(MI_TEST_SOURCE_DIR) / "data" / "parser_answers.txt";
  return p;
}

struct Record {
  std::string header;  // the comment lines before the version
  std::string version;
  std::vector<std::string> lines;
};

Record read_record() {
  Record r;
  std::istringstream in(test_support::read_file(record_path()));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) r.header += line + "\n";
    else if (line.starts_with("version ")) r.version = line.substr(8);
    else if (!line.empty()) r.lines.push_back(line);
  }
  return r;
}

}  // namespace

TEST(ParserVersion, TheReadersAnswerWhatTheirVersionRecorded) {
  test_support::TempDir dir{"tavrin-parser-answers"};
  make_fixtures(dir.path());
  if (HasFatalFailure()) return;
  std::vector<std::string> answers;
  for (const auto& f : fixtures()) answers.push_back(answer_line(dir.path(), f));
  std::sort(answers.begin(), answers.end());

  const Record record = read_record();
  const std::string version = media_index::indexer::PARSER_VERSION;
  if (std::getenv("TAVRIN_RECORD_PARSER_ANSWERS")) {
    ASSERT_NE(record.version, version) << "the answers of version " << version << " are recorded already: a reader that "
                                          "answers differently needs a new PARSER_VERSION";
    std::string text = record.header + "version " + version + "\n";
    for (const auto& a : answers) text += a + "\n";
    const fs::path staged = record_path().string() + ".new";
    test_support::write_file(staged, text);
    fs::rename(staged, record_path());
    return;
  }
  ASSERT_EQ(record.version, version) << "the answers were recorded under " << record.version << ": record them under "
                                     << version << " (TAVRIN_RECORD_PARSER_ANSWERS=1)";
  // Line by line, so that a failure names the files whose answers changed.
  std::map<std::string, std::string> recorded, now;
  auto by_name = [](const std::vector<std::string>& lines, std::map<std::string, std::string>& out) {
    for (const auto& l : lines) out[l.substr(0, l.find(' '))] = l;
  };
  by_name(record.lines, recorded);
  by_name(answers, now);
  for (const auto& [name, line] : now)
    EXPECT_EQ(line, recorded.contains(name) ? recorded[name] : "(nothing recorded)") << name << " answers differently from what version " << version
                                    << " recorded: give PARSER_VERSION a new version and record the answers under it";
  for (const auto& [name, line] : recorded) EXPECT_TRUE(now.contains(name)) << name << " is recorded but no longer made";
}

}  // namespace parser_version_test
