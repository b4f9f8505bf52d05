// Frame rates of H.264 movies as a user reads them with `tavrin invoke get_media_metadata`: the common rates at
// the time scales cameras and tools write (600, 1000, 12800, 90000, and ffmpeg's own after a Matroska or an
// MPEG-TS source is copied), a movie joined from pieces, one cut by its edit list and two of a variable rate,
// short clips whose first sample lasts three frames, each against ffprobe and mediainfo; a library scan of
// them whose facets hold one rate for each true rate; and edit lists that show several parts of the media:
// in order, out of order, overlapping and repeated, one part past the media's end, cuts by stream copy
// between two frames, and cuts with a set length of streams whose pictures are shown well ahead of their
// decode order.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "media_metadata/session.hpp"
#include "media_metadata/util.hpp"
#include "media_test/box_writer.hpp"
#include "mp4_fixtures.hpp"
#include "test_support/support.hpp"

namespace mp4_rates_process_test {

using namespace mm_test;
using nlohmann::json;
using test_support::shell_quote;
namespace fs = std::filesystem;

namespace {

// A rate as ffprobe or mediainfo writes it ("30000/1001", "29.970"), to the three decimals of the answers.
double rate_of(const std::string& text) {
  auto slash = text.find('/');
  double r = slash == std::string::npos ? std::stod(text) : std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
  return std::round(r * 1000.0) / 1000.0;
}

// What the rate is measured against: the rate ffprobe finds in the timestamps and mediainfo's for a movie of
// one rate; those of its piece for a movie joined from pieces (mediainfo gives the mean over the joins, 24.606
// for 25 a second, and ffprobe 30 for 29.97 joined at 1000 units); the mean of the samples, as mediainfo and
// ffprobe's average give it, for a variable rate.
// A first sample of three frames over a time scale whose durations alternate: the rate ffprobe finds (mediainfo
// gives the mean over every sample).
enum class Kind { Constant, Joined, Variable, LongFirst };

struct Clip {
  std::string name;
  Kind kind = Kind::Constant;
  std::string piece;  // of a joined movie, the clip it was joined from
};

const char* const kRates[] = {"24000/1001", "24", "25", "30000/1001", "30", "50", "60000/1001", "60"};

std::string tag(const std::string& rate) {
  std::string s = rate;
  for (auto& c : s)
    if (c == '/') c = '_';
  return s;
}

struct Reading {
  json answer;
  std::string probe_r, probe_avg, mediainfo;
};

// Every clip read by the program, ffprobe and mediainfo, all at once.
std::map<std::string, Reading> read_all(const fs::path& clips, const fs::path& out, const std::vector<Clip>& list) {
  fs::create_directories(out);
  std::string script;
  for (const auto& c : list) {
    const fs::path file = clips / c.name, base = out / c.name;
    script += "( " + test_support::isolated_env(out / ("home_" + c.name)) + test_support::shell_quote(TAVRIN_BIN) + " invoke get_media_metadata " +
              test_support::shell_quote(json{{"p", file.string()}}.dump()) + " >" + shell_quote(base.string() + ".json") +
              " 2>&1; ffprobe -v error -select_streams v -show_entries stream=r_frame_rate,avg_frame_rate -of "
              "default=nw=1 " + shell_quote(file) + " >" + shell_quote(base.string() + ".probe") +
              "; mediainfo --Inform='Video;%FrameRate%' " + shell_quote(file) + " >" + shell_quote(base.string() + ".mi") +
              " ) &\n";
  }
  script += "wait\n";
  test_support::run_shell(script);
  std::map<std::string, Reading> r;
  for (const auto& c : list) {
    const fs::path base = out / c.name;
    Reading x;
    std::string a = test_support::read_file(base.string() + ".json");
    x.answer = json::parse(a.substr(0, a.rfind('}') + 1), nullptr, false);
    for (std::string probe = test_support::read_file(base.string() + ".probe"); !probe.empty();) {
      auto nl = probe.find('\n');
      std::string line = probe.substr(0, nl);
      probe = nl == std::string::npos ? "" : probe.substr(nl + 1);
      if (line.starts_with("r_frame_rate=")) x.probe_r = line.substr(13);
      if (line.starts_with("avg_frame_rate=")) x.probe_avg = line.substr(15);
    }
    x.mediainfo = test_support::read_file(base.string() + ".mi");
    while (!x.mediainfo.empty() && (x.mediainfo.back() == '\n' || x.mediainfo.back() == '\r')) x.mediainfo.pop_back();
    r[c.name] = std::move(x);
  }
  return r;
}

// The clips, made once for the program by ffmpeg, in parallel: tiny pictures, most of them two seconds long.
class Rates : public ::testing::Test {
 protected:
  static const fs::path& dir() {
    static const fs::path d = temp_dir() / "rates";
    return d;
  }
  static fs::path clips() { return dir() / "clips"; }
  static const std::vector<Clip>& all() {
    static const std::vector<Clip> list = make();
    return list;
  }
  static const std::map<std::string, Reading>& read() {
    static const std::map<std::string, Reading> readings = read_all(clips(), dir() / "read", all());
    return readings;
  }

 private:
  static std::vector<Clip> make() {
    const fs::path src = dir() / "src";
    fs::create_directories(src);
    fs::create_directories(clips());
    std::vector<Clip> list;
    std::string script = "set -e\npids=\nff() { ffmpeg -nostdin -v error -y \"$@\"; }\n";
    // Each job's own status: a job that has ended is no longer listed by `jobs`.
    auto job = [&](const std::string& lines) { script += "( " + lines + " ) & pids=\"$pids $!\"\n"; };
    auto encode = [](const std::string& rate, const std::string& more) {
      return "ff -f lavfi -i testsrc=size=16x16:rate=" + rate + " -t 2 -pix_fmt yuv420p -c:v libx264 -preset ultrafast " + more;
    };
    for (const std::string rate : kRates) {
      for (const char* ts : {"600", "1000", "12800", "90000"}) {
        const std::string name = "r" + tag(rate) + "_t" + ts + (std::string(ts) == "600" ? ".mov" : ".mp4");
        job(encode(rate, std::string("-video_track_timescale ") + ts + " " + shell_quote(clips() / name)));
        list.push_back({name});
      }
      // Copied from Matroska (timestamps in milliseconds, B-frames) and from MPEG-TS.
      const std::string mkv = shell_quote(src / (tag(rate) + ".mkv")), ts = shell_quote(src / (tag(rate) + ".ts"));
      std::string copies = encode(rate, "-bf 2 " + mkv) + " && ff -i " + mkv + " -c copy " +
                           shell_quote(clips() / ("mkv_" + tag(rate) + ".mp4"));
      list.push_back({"mkv_" + tag(rate) + ".mp4"});
      if (rate.find("1001") != std::string::npos) {
        copies += " && ff -i " + mkv + " -c copy " + shell_quote(clips() / ("mkv_" + tag(rate) + ".mov"));
        list.push_back({"mkv_" + tag(rate) + ".mov"});
      }
      job(copies);
      job(encode(rate, "-bf 2 " + ts) + " && ff -i " + ts + " -c copy " + shell_quote(clips() / ("ts_" + tag(rate) + ".mp4")));
      list.push_back({"ts_" + tag(rate) + ".mp4"});
    }
    job(encode("30000/1001", "-g 10 -video_track_timescale 1000 -movflags frag_keyframe+empty_moov " +
                                 shell_quote(clips() / "frag_r30000_1001_t1000.mp4")));
    list.push_back({"frag_r30000_1001_t1000.mp4"});
    // Pieces joined by looping: the video's last sample of each piece runs to the longer sound's end.
    for (const auto& [rate, sound, more] : {std::tuple{"25", "1.01", ""}, std::tuple{"30000/1001", "1.05", "-video_track_timescale 1000"}}) {
      const std::string piece = "piece_" + tag(rate) + ".mp4", joined = "joined_" + tag(rate) + ".mp4";
      job(std::string("ff -f lavfi -i testsrc=size=16x16:rate=") + rate + ":duration=1 -f lavfi -i sine=sample_rate=48000:duration=" +
          sound + " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -c:a aac " + more + " " + shell_quote(clips() / piece) +
          " && ff -stream_loop 4 -i " + shell_quote(clips() / piece) + " -c copy " + shell_quote(clips() / joined));
      list.push_back({piece});
      list.push_back({joined, Kind::Joined, piece});
    }
    // Cut by stream copy at 1.5 s: the edit list shows 1.02 s from the key frame before the cut.
    const std::string long_source = shell_quote(src / "long.mp4");
    job("ff -f lavfi -i testsrc=size=16x16:rate=25 -t 3 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 10 " +
        long_source + " && ff -ss 1.5 -i " + long_source + " -t 1 -c copy " + shell_quote(clips() / "cut.mp4"));
    list.push_back({"cut.mp4"});
    // A first sample that lasts three frames: MPEG-4 Visual with B-frames at 25 and 24 a second, and 29.97
    // a second of H.264 that starts two frames after its sound, without an edit list. Over 2 s the time of
    // all the samples is that of another standard rate (23.976, 22.977, 29); at 1 to 10 s it is not.
    for (const char* seconds : {"1", "2", "3", "4", "6", "10"}) {
      for (const char* rate : {"25", "24"}) {
        const std::string name = std::string("xvid_") + rate + "_" + seconds + "s.mp4";
        job(std::string("ff -f lavfi -i testsrc=size=64x48:rate=") + rate + " -t " + seconds + " -c:v libxvid -bf 2 " +
            shell_quote(clips() / name));
        list.push_back({name});
      }
      const std::string name = std::string("late_start_30000_1001_") + seconds + "s.mp4";
      job(std::string("ff -f lavfi -i testsrc=size=16x16:rate=30000/1001:duration=") + seconds +
          " -f lavfi -i sine=sample_rate=48000:duration=" + seconds + " -vf setpts=PTS+2 -pix_fmt yuv420p -c:v libx264 "
          "-preset ultrafast -bf 0 -c:a alac -use_editlist 0 -avoid_negative_ts make_zero " + shell_quote(clips() / name));
      list.push_back({name});
    }
    // At 90000 units 59.94 a second alternates 1501 and 1502, neither of them a majority.
    job("ff -f lavfi -i testsrc=size=16x16:rate=60000/1001:duration=2 -f lavfi -i sine=sample_rate=48000:duration=2 "
        "-vf setpts=PTS+2 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -bf 0 -c:a alac -use_editlist 0 "
        "-avoid_negative_ts make_zero -video_track_timescale 90000 " + shell_quote(clips() / "late_start_60000_1001_t90000.mp4"));
    list.push_back({"late_start_60000_1001_t90000.mp4", Kind::LongFirst});
    // Variable rates: 100 of 120 frames at 30 a second (4 s), about 70 % of 60 a second, and 60 a second paused
    // for 2 of 10 s (one long sample).
    job("ff -f lavfi -i testsrc=size=16x16:rate=30 -t 4 -vf \"select='not(eq(mod(n\\,6)\\,1))'\" -vsync vfr "
        "-pix_fmt yuv420p -c:v libx264 -preset ultrafast " + shell_quote(clips() / "vfr_100_in_4s.mp4"));
    list.push_back({"vfr_100_in_4s.mp4", Kind::Variable});
    job("ff -f lavfi -i testsrc=size=16x16:rate=60 -t 2 -vf \"select='lt(random(0)\\,0.7)'\" -vsync vfr "
        "-pix_fmt yuv420p -c:v libx264 -preset ultrafast " + shell_quote(clips() / "vfr_random.mp4"));
    list.push_back({"vfr_random.mp4", Kind::Variable});
    job("ff -f lavfi -i testsrc=size=16x16:rate=60 -t 10 -vf \"select='not(between(t\\,3\\,5))'\" -vsync vfr "
        "-pix_fmt yuv420p -c:v libx264 -preset ultrafast " + shell_quote(clips() / "vfr_paused.mp4"));
    list.push_back({"vfr_paused.mp4", Kind::Variable});
    script += "for p in $pids; do wait $p; done\n";
    auto made = test_support::run_shell(script + " 2>&1");
    if (made.status != 0) ADD_FAILURE() << "making the clips: " << made.out;
    return list;
  }
};

// The rate each clip truly has, by its peers.
double true_rate(const Clip& c, const std::map<std::string, Reading>& readings) {
  const Reading& x = readings.at(c.kind == Kind::Joined ? c.piece : c.name);
  return c.kind == Kind::Variable ? rate_of(x.mediainfo) : rate_of(x.probe_r);
}

TEST_F(Rates, EveryRateAtEveryTimeScaleAsFfprobeAndMediainfoReadIt) {
  const auto& list = all();
  const auto& readings = read();
  for (const auto& c : list) {
    SCOPED_TRACE(c.name);
    const Reading& x = readings.at(c.name);
    ASSERT_TRUE(x.answer.is_object() && x.answer["video"]["frameRate"].is_number()) << x.answer.dump();
    ASSERT_FALSE(x.probe_r.empty() || x.mediainfo.empty()) << x.probe_r << " / " << x.mediainfo;
    const double answer = x.answer["video"]["frameRate"].get<double>();
    EXPECT_EQ(x.answer["video"]["tracks"][0]["frameRate"], x.answer["video"]["frameRate"]);
    // The frames of a clip's timed metadata are timed at the rate its metadata answers.
    auto sampled = media_metadata::session::NikonRawSession::open(clips() / c.name);
    ASSERT_TRUE(sampled) << sampled.error().display();
    ASSERT_TRUE((*sampled)->sampling().frame_rate);
    EXPECT_FLOAT_EQ(*(*sampled)->sampling().frame_rate, static_cast<float>(answer));
    switch (c.kind) {
      case Kind::Constant:
        EXPECT_EQ(answer, rate_of(x.probe_r));
        EXPECT_EQ(answer, rate_of(x.mediainfo));
        break;
      case Kind::Joined:
        EXPECT_EQ(answer, true_rate(c, readings));
        EXPECT_NE(answer, rate_of(x.mediainfo)) << "the mean over the joins";
        break;
      case Kind::LongFirst:
        EXPECT_EQ(answer, rate_of(x.probe_r));
        EXPECT_NE(answer, rate_of(x.mediainfo)) << "the mean over every sample";
        break;
      case Kind::Variable:
        EXPECT_EQ(answer, rate_of(x.mediainfo));
        EXPECT_EQ(answer, rate_of(x.probe_avg));
        EXPECT_NE(answer, rate_of(x.probe_r)) << "the samples' most common rate is not their mean";
        break;
    }
  }
}

TEST_F(Rates, ALibraryScanHasOneRateFacetForEachTrueRate) {
  const auto& list = all();
  const auto& readings = read();
  std::map<std::string, std::int64_t> expected;
  for (const auto& c : list) ++expected[*media_metadata::util::format_fps(true_rate(c, readings))];
  ASSERT_GE(expected.size(), 9u);

  test_support::TempDir home{"tavrin-rate-facets"};
  const std::string env = test_support::isolated_env(home.path());
  auto scan = test_support::run_shell(env + test_support::shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " +
                                      test_support::shell_quote(json{{"path", clips().string()},
                                                                     {"extractThumbnail", false},
                                                                     {"onProgress", false}}
                                                                    .dump()) + " 2>&1");
  ASSERT_EQ(scan.status, 0) << scan.out;
  auto facets = test_support::run_shell(env + test_support::shell_quote(TAVRIN_BIN) + " invoke media_library_get_facets '{\"filter\":{}}'");
  ASSERT_EQ(facets.status, 0) << facets.out;
  json f = json::parse(facets.out.substr(0, facets.out.rfind('}') + 1));
  std::map<std::string, std::int64_t> got;
  for (const auto& b : f["frameRates"]) got[b["label"].get<std::string>()] += b["count"].get<std::int64_t>();
  EXPECT_EQ(got, expected) << facets.out;
}

TEST_F(Rates, AFirstSampleOfThreeFramesLeavesTheRateToTheOthers) {
  const auto& readings = read();
  int clips_seen = 0;
  for (const auto& c : all()) {
    if (!c.name.starts_with("xvid_") && !c.name.starts_with("late_start_")) continue;
    SCOPED_TRACE(c.name);
    ++clips_seen;
    const json packets = ffprobe(clips() / c.name, "-show_packets -select_streams v")["packets"];
    ASSERT_GE(packets.size(), 3u);
    EXPECT_NEAR(packets[0]["duration"].get<double>(), 3 * packets[1]["duration"].get<double>(), 3)
        << "the clip shows what it is made for";
    const Reading& x = readings.at(c.name);
    EXPECT_EQ(x.answer["video"]["frameRate"], rate_of(x.probe_r)) << x.answer.dump();
  }
  EXPECT_EQ(clips_seen, 19);
}

// One `invoke` of the metadata command with a private home; the answer.
json metadata_of(const fs::path& file) {
  const auto home = temp_dir() / "edits_home";
  auto r = test_support::run_shell(test_support::isolated_env(home) + test_support::shell_quote(TAVRIN_BIN) + " invoke get_media_metadata " +
                                   test_support::shell_quote(json{{"p", file.string()}}.dump()) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return json::parse(r.out.substr(0, r.out.rfind('}') + 1), nullptr, false);
}

// Four seconds at 25 frames a second, a key frame each second, its moving pictures' box last.
fs::path parts_source() {
  const auto source = temp_dir() / "parts_source.mp4";
  if (!fs::exists(source)) {
    EXPECT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 4 "
                                      "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -bf 0 -g 25 " + shell_quote(source) + " 2>&1")
                  .status,
              0);
  }
  return source;
}

// One edit: its length in milliseconds, its start in seconds of the media (below 0 for an empty edit) and the
// rate it plays the media at.
struct Part {
  std::uint32_t duration = 0;
  double start = 0;
  double rate = 1.0;
};

// The source with its edit list replaced by `parts` and the movie `shown` milliseconds long, as `name`.
fs::path with_parts(const std::string& name, const std::vector<Part>& parts, std::uint32_t shown) {
  Bytes b = test_support::read_bytes(parts_source());
  const std::size_t moov = find_box(b, "moov"), mvhd = find_box(b, "moov/mvhd"), trak = find_box(b, "moov/trak"),
                    tkhd = find_box(b, "moov/trak/tkhd"), edts = find_box(b, "moov/trak/edts"),
                    elst = find_box(b, "moov/trak/edts/elst"), mdhd = find_box(b, "moov/trak/mdia/mdhd");
  EXPECT_TRUE(moov && mvhd && trak && tkhd && edts && elst && mdhd);
  EXPECT_EQ(moov + be32(b, moov), b.size()) << "the movie box is the file's last box: no chunk offset moves";
  EXPECT_EQ(be32(b, mvhd + 20), 1000u) << "movie time scale";
  const std::uint32_t media_scale = be32(b, mdhd + 20);
  Bytes entries = be(static_cast<std::uint32_t>(parts.size()), 4);
  for (auto [duration, start, rate] : parts) {
    const auto media_time = start < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(start * media_scale);
    const auto fixed = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(rate * 65536)));
    entries = cat({entries, be(duration, 4), be(media_time, 4), be(fixed, 4)});
  }
  const Bytes edits = full_box("elst", 0, 0, entries);
  const std::size_t old_size = be32(b, elst), grown = edits.size() - old_size;
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  for (std::size_t at : {moov, trak, edts}) put32(at, static_cast<std::uint32_t>(be32(b, at) + grown));
  put32(mvhd + 24, shown);
  put32(tkhd + 28, shown);
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(elst), b.begin() + static_cast<std::ptrdiff_t>(elst + old_size));
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(elst), edits.begin(), edits.end());
  return write_temp(name, b);
}

// The bytes of the source's samples from `from` to before `to` seconds.
std::uint64_t bytes_between(double from, double to) {
  std::uint64_t bytes = 0;
  const json packets = ffprobe(parts_source(), "-show_packets -select_streams v");
  for (const auto& p : packets["packets"]) {
    const double t = std::stod(p["dts_time"].get<std::string>());
    if (t >= from && t < to) bytes += std::stoull(p["size"].get<std::string>());
  }
  return bytes;
}

TEST(EditListParts, CountAndBitRateFollowEveryPartShown) {
  // Half a second of nothing, 1 s of the media from 0.5 s and 1 s from 2.0 s.
  const auto source = parts_source();
  const auto path = with_parts("two_parts.mp4", {{500, -1}, {1000, 0.5}, {1000, 2.0}}, 2500);

  // ffprobe shows 50 frames; the bytes shown are those of the samples from 0.5 s to 1.5 s and from 2.0 s to 3.0 s.
  const auto decoded = ffprobe(path, "-count_frames -show_streams -select_streams v")["streams"].at(0);
  ASSERT_EQ(decoded["nb_read_frames"], "50");
  const std::uint64_t bytes = bytes_between(0.5, 1.5) + bytes_between(2.0, 3.0);
  ASSERT_GT(bytes, 0u);
  json m = metadata_of(path), whole = metadata_of(source);
  ASSERT_TRUE(m.is_object() && whole.is_object());
  EXPECT_EQ(m["video"]["frameCount"], 50) << m.dump();
  // The track's count is its samples', as ffprobe's count of the stream gives it.
  EXPECT_EQ(m["video"]["tracks"][0]["frameCount"], std::stoi(decoded["nb_frames"].get<std::string>())) << m.dump();
  EXPECT_EQ(m["video"]["tracks"][0]["frameCount"], 100) << m.dump();
  EXPECT_NEAR(m["video"]["bitRate"].get<double>(), static_cast<double>(bytes) * 8 / 2.0, 1.0) << m.dump();
  EXPECT_NE(m["video"]["bitRate"], whole["video"]["bitRate"]);
  EXPECT_EQ(m["video"]["frameRate"], 25.0) << m.dump();
  EXPECT_EQ(whole["video"]["frameCount"], 100) << whole.dump();
}

TEST(EditListParts, PartsOutOfOrderAndOverlappingAreEachCounted) {
  // 1 s from 2.0 s, then 1 s from 0.5 s and 1 s from 1.0 s: the samples from 1.0 s to 1.5 s are shown twice;
  // and the first second shown forty times over.
  struct Case {
    const char* name;
    std::vector<Part> parts;
    std::uint64_t bytes;
    double seconds;
  };
  std::vector<Part> repeated(40, {1000, 0.0});
  const Case cases[] = {
      {"overlapping.mp4", {{1000, 2.0}, {1000, 0.5}, {1000, 1.0}},
       bytes_between(2.0, 3.0) + bytes_between(0.5, 1.5) + bytes_between(1.0, 2.0), 3},
      {"repeated.mp4", repeated, 40 * bytes_between(0, 1.0), 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = with_parts(c.name, c.parts, static_cast<std::uint32_t>(c.seconds * 1000));
    const auto decoded = ffprobe(path, "-count_frames -show_streams -select_streams v")["streams"].at(0);
    const int frames = std::stoi(decoded["nb_read_frames"].get<std::string>());
    ASSERT_EQ(frames, static_cast<int>(c.seconds * 25));
    json m = metadata_of(path);
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["video"]["frameCount"], frames) << m.dump();
    EXPECT_NEAR(m["video"]["bitRate"].get<double>(), static_cast<double>(c.bytes) * 8 / c.seconds, 1.0) << m.dump();
    EXPECT_EQ(m["video"]["frameRate"], 25.0) << m.dump();
  }
}

// The number of frames ffprobe decodes of `file`.
int decoded_frames(const fs::path& file) {
  const auto s = ffprobe(file, "-count_frames -show_streams -select_streams v")["streams"].at(0);
  return std::stoi(s["nb_read_frames"].get<std::string>());
}

// Edits that slow the picture, speed it up or hold it: each shows the samples of the media its time passes
// through at its rate, a held picture one sample for its whole time. ffprobe and mediainfo play every edit at
// the media's own rate (50 frames for 2 s at half the rate, 25 for 1 s holding one picture); what each part
// truly shows is what ffprobe decodes of the same media span played at its own rate, and one frame for each
// held picture. The movie's duration is that of the edits, as both give it.
TEST(EditListParts, SlowedSpedAndHeldPartsShowWhatTheirRateShows) {
  struct Case {
    const char* name;
    std::vector<Part> parts;
    std::vector<Part> same_media;  // the media spans shown, each at its own rate
    int held;                       // pictures held
    std::uint64_t bytes;
    double seconds;
  };
  const Case cases[] = {
      // One part of 2 s showing the media from 1.0 s to 2.0 s, and one holding the picture at 1.0 s.
      {"slowed.mp4", {{2000, 1.0, 0.5}}, {{1000, 1.0}}, 0, bytes_between(1.0, 2.0), 2},
      {"sped.mp4", {{1000, 0.0, 2.0}}, {{2000, 0.0}}, 0, bytes_between(0, 2.0), 1},
      {"held.mp4", {{1000, 1.0, 0.0}}, {}, 1, bytes_between(1.0, 1.04), 1},
      // 1 s as it is, the picture at 1.0 s held for 1 s, and 1 s of the media from 2.0 s slowed to half.
      {"mixed.mp4", {{1000, 0.0}, {1000, 1.0, 0.0}, {1000, 2.0, 0.5}}, {{1000, 0.0}, {500, 2.0}}, 1,
       bytes_between(0, 1.0) + bytes_between(1.0, 1.04) + bytes_between(2.0, 2.5), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = with_parts(c.name, c.parts, static_cast<std::uint32_t>(c.seconds * 1000));
    std::uint32_t same_length = 0;
    for (const auto& p : c.same_media) same_length += p.duration;
    const int frames =
        (c.same_media.empty() ? 0 : decoded_frames(with_parts(std::string("same_") + c.name, c.same_media, same_length))) +
        c.held;
    json m = metadata_of(path);
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["video"]["frameCount"], frames) << m.dump();
    EXPECT_EQ(m["video"]["tracks"][0]["frameCount"], 100) << "the track's samples: " << m.dump();
    EXPECT_NEAR(m["video"]["bitRate"].get<double>(), static_cast<double>(c.bytes) * 8 / c.seconds, 1.0) << m.dump();
    EXPECT_EQ(m["video"]["frameRate"], 25.0) << m.dump();
    const double probed = std::stod(ffprobe(path, "-show_format")["format"]["duration"].get<std::string>());
    const std::string mediainfo =
        test_support::run_shell("mediainfo --Inform='General;%Duration%' " + shell_quote(path)).out;
    EXPECT_EQ(m["general"]["duration"], std::lround(probed * 1000)) << m.dump();
    EXPECT_EQ(m["general"]["duration"], std::stol(mediainfo)) << m.dump();
  }
  // A part played backwards is not followed: the media's every frame, as without an edit list.
  json backwards = metadata_of(with_parts("backwards.mp4", {{1000, 2.0, -1.0}}, 1000));
  EXPECT_EQ(backwards["video"]["frameCount"], 100) << backwards.dump();
}

// One part that runs to the media's end or past it from where it starts shows what the media holds from
// there, as ffprobe decodes it (mediainfo counts the part's whole length from the media's start: 50 for 2 s):
// 0.5 s from 3.5 s of the 4 s source, which ends with the media, 0.52 s, 2 s, slowed to half, and 5 s from
// 3.5 s; a longer part never shows fewer frames. The track's count stays its samples', as ffprobe's
// `nb_frames` and mediainfo's source frame count give it.
TEST(EditListParts, OnePartPastTheMediasEndShowsWhatTheMediaHolds) {
  struct Case {
    const char* name;
    Part part;
    std::uint32_t shown;
  };
  const Case cases[] = {{"to_the_end.mp4", {500, 3.5}, 500},          {"just_past_end.mp4", {520, 3.5}, 520},
                        {"past_end.mp4", {2000, 3.5}, 2000},          {"past_end_slowed.mp4", {2000, 3.5, 0.5}, 2000},
                        {"past_end_long.mp4", {5000, 3.5}, 5000}};
  // What the media holds from 3.5 s, decoded at its own rate.
  const int held = decoded_frames(with_parts("past_end_same.mp4", {{500, 3.5}}, 500));
  ASSERT_EQ(held, 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = with_parts(c.name, {c.part}, c.shown);
    if (c.part.rate == 1.0) {
      EXPECT_EQ(decoded_frames(path), held);
    }
    const std::string mediainfo =
        test_support::run_shell("mediainfo --Inform='Video;%FrameCount% %Source_FrameCount%' " + shell_quote(path)).out;
    json m = metadata_of(path);
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["video"]["frameCount"], held) << m.dump();
    EXPECT_EQ(m["video"]["tracks"][0]["frameCount"], std::stoi(ffprobe_video(path)["nb_frames"].get<std::string>())) << m.dump();
    EXPECT_EQ(mediainfo.substr(mediainfo.find(' ') + 1, 3), std::to_string(m["video"]["tracks"][0]["frameCount"].get<int>()));
    EXPECT_EQ(m["general"]["duration"], c.shown) << m.dump();
  }
}

// A track whose table lists four billion samples of one size and no duration ahead of its last, under an
// edit of half its media: those samples are all shown at the edit's start and counted at once, without a
// step for each, and the answer comes.
TEST(EditListParts, BillionsOfSamplesOfNoDurationAreCountedAtOnce) {
  constexpr std::uint32_t kSamples = 0xFFFFFFFFu;
  const Bytes tkhd = full_box("tkhd", 0, 3, cat({be(0, 4), be(0, 4), be(1, 4), be(0, 4), be(500, 4), Bytes(8, 0), be(0, 8),
                                                 be(0x10000, 4), Bytes(12, 0), be(0x10000, 4), Bytes(12, 0),
                                                 be(0x40000000, 4), be(64u << 16, 4), be(48u << 16, 4)}));
  const Bytes edts = box("edts", full_box("elst", 0, 0, cat({be(1, 4), be(500, 4), be(0, 4), be(0x10000, 4)})));
  const Bytes mdhd = full_box("mdhd", 0, 0, cat({be(0, 4), be(0, 4), be(1000, 4), be(1000, 4), be(0x55C4, 2), be(0, 2)}));
  const Bytes entry = visual_entry_body(64, 48);
  const Bytes stbl = box(
      "stbl", cat({full_box("stsd", 0, 0, cat({be(1, 4), be(entry.size() + 8, 4), fourcc_bytes("mp4v"), entry})),
                   full_box("stts", 0, 0, cat({be(2, 4), be(kSamples - 1, 4), be(0, 4), be(1, 4), be(1000, 4)})),
                   full_box("stsc", 0, 0, cat({be(1, 4), be(1, 4), be(kSamples, 4), be(1, 4)})),
                   full_box("stsz", 0, 0, cat({be(1, 4), be(kSamples, 4)})),
                   full_box("stco", 0, 0, cat({be(1, 4), be(0, 4)}))}));
  const Bytes trak = box("trak", cat({tkhd, edts, box("mdia", cat({mdhd, hdlr("vide"), box("minf", stbl)}))}));
  const Bytes mvhd = full_box("mvhd", 0, 0, cat({be(0, 4), be(0, 4), be(1000, 4), be(500, 4), be(0x10000, 4), be(0x100, 2),
                                                 Bytes(10, 0), be(0x10000, 4), Bytes(12, 0), be(0x10000, 4),
                                                 Bytes(12, 0), be(0x40000000, 4), Bytes(24, 0), be(2, 4)}));
  const json m = metadata_of(write_temp("no_duration.mp4", cat({ftyp("isom", {"isom"}), box("moov", cat({mvhd, trak})),
                                                                box("mdat", Bytes(16, 0))})));
  ASSERT_TRUE(m.is_object()) << m.dump();
  EXPECT_EQ(m["video"]["frameCount"], kSamples) << m.dump();
  EXPECT_EQ(m["video"]["tracks"][0]["frameCount"], kSamples) << m.dump();
}

// Each cut's answer (CUT.json) beside the pictures ffprobe decoded of it (CUT.decoded), both written by the
// script that made the cuts: the answer counts the frames ffprobe decodes, and `also(video, decoded)` holds.
template <class Also>
void expect_counts_as_decoded(const std::vector<fs::path>& cuts, Also also) {
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.filename().string());
    const std::string a = test_support::read_file(cut.string() + ".json");
    json m = json::parse(a.substr(0, a.rfind('}') + 1), nullptr, false);
    ASSERT_TRUE(m.is_object()) << a;
    const int decoded = std::stoi(test_support::read_file(cut.string() + ".decoded"));
    EXPECT_EQ(m["video"]["frameCount"], decoded) << m.dump();
    also(m["video"], decoded);
  }
}

// Cuts by stream copy at 1.3, 2.5, 3.9 and 5.05 s of movies with B-frames at 23.976, 25 and 29.97 frames a
// second, in MP4 and in QuickTime: each edit starts between two frames, at a key frame's distance from the
// first sample, and shows the frames ffprobe decodes, no more.
TEST(EditListParts, CutsBetweenTwoFramesShowWhatFfprobeDecodes) {
  const fs::path dir = temp_dir() / "cuts";
  fs::create_directories(dir);
  std::vector<fs::path> cuts;
  std::string script = "set -e\npids=\nff() { ffmpeg -nostdin -v error -y \"$@\"; }\n";
  for (const std::string rate : {"24000/1001", "25", "30000/1001"})
    for (const std::string ext : {"mp4", "mov"}) {
      const fs::path source = dir / ("source_" + tag(rate) + "." + ext);
      std::string lines = "ff -f lavfi -i testsrc=size=64x48:rate=" + rate + " -t 7 -pix_fmt yuv420p -c:v libx264 -preset "
                          "ultrafast -bf 2 " + shell_quote(source);
      for (const std::string at : {"1.3", "2.5", "3.9", "5.05"}) {
        cuts.push_back(dir / ("cut_" + tag(rate) + "_at_" + at + "." + ext));
        lines += " && ff -ss " + at + " -i " + shell_quote(source) + " -c copy " + shell_quote(cuts.back());
      }
      script += "( " + lines + " ) & pids=\"$pids $!\"\n";
    }
  script += "for p in $pids; do wait $p; done\n";
  // Each cut read by the program and decoded by ffprobe, all at once.
  for (const auto& cut : cuts)
    script += "( " + test_support::isolated_env(dir / "home") + test_support::shell_quote(TAVRIN_BIN) + " invoke get_media_metadata " +
              test_support::shell_quote(json{{"p", cut.string()}}.dump()) + " >" + shell_quote(cut.string() + ".json") +
              " 2>&1; ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 " +
              shell_quote(cut) + " >" + shell_quote(cut.string() + ".decoded") + " ) &\n";
  script += "wait\n";
  auto made = test_support::run_shell(script + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  expect_counts_as_decoded(cuts, [](json& v, int) {
    EXPECT_LT(v["frameCount"].get<int>(), v["tracks"][0]["frameCount"].get<int>()) << "an edit that shows a part";
  });
}

// Cuts by stream copy with a set length (`-ss S -t D -c copy`), and to the media's end, of streams whose
// pictures are shown well ahead of their decode order: x265's open GOPs at 25 frames a second (MP4 and
// QuickTime) and at 29.97 with composition offsets below 0, and x264's open GOPs with B-pyramids at 29.97
// (MP4 and QuickTime); beside them closed-GOP HEVC, plain B-frame H.264 and DNxHR, whose pictures are all of one
// size. A cut with a length keeps the last picture in decode order but not every picture shown before it;
// each cut shows the frames ffprobe decodes, those whose own composition time falls in the edit.
TEST(EditListParts, CutsWithALengthShowThePicturesFfprobeDecodes) {
  const fs::path dir = temp_dir() / "length cuts";
  fs::create_directories(dir);
  struct Source {
    std::string name, rate, args, size = "64x48";
  };
  const std::string x265 = "-pix_fmt yuv420p -c:v libx265 -x265-params log-level=error:bframes=4:keyint=25";
  const std::string open_x264 = "-pix_fmt yuv420p -c:v libx264 -x264-params open-gop=1:bframes=3:b-pyramid=normal:keyint=30";
  const Source sources[] = {
      {"hevc_25.mp4", "25", x265},
      {"hevc_25.mov", "25", x265},
      {"hevc_2997_negative.mp4", "30000/1001", x265 + " -movflags negative_cts_offsets"},
      {"h264_open_2997.mp4", "30000/1001", open_x264},
      {"h264_open_2997.mov", "30000/1001", open_x264},
      {"hevc_closed_25.mp4", "25", x265 + ":open-gop=0"},
      {"h264_bframes_2997.mov", "30000/1001", "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -bf 2"},
      {"dnxhr_25.mov", "25", "-threads 1 -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p", "256x144"},
  };
  // Each source made and cut, then each cut read by the program and decoded by ffprobe; the sources at once.
  std::vector<fs::path> cuts;
  std::string script = "set -e\npids=\nff() { ffmpeg -nostdin -v error -y \"$@\"; }\n";
  for (const auto& s : sources) {
    const fs::path source = dir / ("source_" + s.name);
    std::string lines = "ff -f lavfi -i testsrc2=size=" + s.size + ":rate=" + s.rate + " -t 5 " + s.args + " " + shell_quote(source);
    std::string reads;
    for (const std::string at : {"0.5", "1.3", "2.0", "2.7"})
      for (const std::string length : {"1.1", "2.2", ""}) {
        const fs::path cut = dir / (at + "_" + (length.empty() ? "end" : length) + "_" + s.name);
        cuts.push_back(cut);
        lines += " && ff -ss " + at + " -i " + shell_quote(source) + (length.empty() ? "" : " -t " + length) + " -c copy " +
                 shell_quote(cut);
        reads += " && { " + test_support::isolated_env(dir / "home") + test_support::shell_quote(TAVRIN_BIN) +
                 " invoke get_media_metadata " + test_support::shell_quote(json{{"p", cut.string()}}.dump()) + " >" +
                 shell_quote(cut.string() + ".json") + " 2>&1 || true; }" +
                 " && ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                 shell_quote(cut) + " 2>/dev/null >" + shell_quote(cut.string() + ".decoded");
      }
    script += "( " + lines + reads + " ) & pids=\"$pids $!\"\n";
  }
  script += "for p in $pids; do wait $p; done\n";
  auto made = test_support::run_shell(script + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  expect_counts_as_decoded(cuts, [](json& v, int decoded) {
    EXPECT_GE(v["tracks"][0]["frameCount"].get<int>(), decoded) << "the track's count is its samples'";
  });
}

// A cut by stream copy of a movie with B-frames: its one part starts at the cut plus the first sample's
// composition offset, between two frames, and ends, in composition time, at the media's end; it shows the
// frames from its own start, as ffprobe decodes them (mediainfo counts one more, from the first sample).
TEST(EditListParts, ACutWithBFramesCountsFromItsCompositionStart) {
  const auto source = temp_dir() / "bframes_source.mp4", cut = temp_dir() / "bframes_cut.mp4";
  ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 4 -pix_fmt yuv420p "
                                    "-c:v libx264 -preset fast -bf 2 -g 25 " + shell_quote(source) +
                                    " && ffmpeg -nostdin -v error -y -ss 1.5 -i " + shell_quote(source) + " -c copy " +
                                    shell_quote(cut) + " 2>&1")
                .status,
            0);
  const int decoded = decoded_frames(cut);
  json m = metadata_of(cut);
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(m["video"]["frameCount"], decoded) << m.dump();
  EXPECT_EQ(m["video"]["tracks"][0]["frameCount"], std::stoi(ffprobe_video(cut)["nb_frames"].get<std::string>())) << m.dump();
}

}  // namespace

}  // namespace mp4_rates_process_test
