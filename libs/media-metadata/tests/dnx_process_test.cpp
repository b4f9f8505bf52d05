// Avid's VC-3 pictures as a user reads them with `tavrin invoke get_media_metadata` and a library scan: the
// five DNxHR profiles and DNxHD 1080p at two rates, each in MXF and in QuickTime, against mediainfo (which
// names DNxHR by its profile and DNxHD by its bit-rate class at the clip's rate) and ffprobe; and the DNxHR
// profiles at 1080p, 1440p, UHD and 4K DCI in QuickTime beside the same essence in MXF.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "test_support/support.hpp"

namespace dnx_process_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::shell_quote;

namespace {

struct Reading {
  json answer;
  std::string commercial, bit_depth;  // mediainfo's
  std::string profile, pix_fmt;       // ffprobe's
};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Each clip in `clips` read by the program, mediainfo and ffprobe into `out`: the reads of a group in turn, the
// groups at once.
std::map<std::string, Reading> read_clips(const fs::path& clips, const fs::path& out,
                                          const std::vector<std::vector<std::string>>& groups) {
  fs::create_directories(out);
  std::string script;
  for (const auto& group : groups) {
    script += "(\n";
    for (const auto& n : group) {
      const fs::path file = clips / n, base = out / n;
      script += test_support::isolated_env(out / ("home_" + n)) + test_support::shell_quote(TAVRIN_BIN) +
                " invoke get_media_metadata " + test_support::shell_quote(json{{"p", file.string()}}.dump()) + " >" +
                shell_quote(base.string() + ".json") + " 2>&1; mediainfo --Inform='Video;%Format_Commercial_IfAny%' " +
                shell_quote(file) + " >" + shell_quote(base.string() + ".name") + "; mediainfo --Inform='Video;%BitDepth%' " +
                shell_quote(file) + " >" + shell_quote(base.string() + ".depth") +
                "; ffprobe -v error -select_streams v -show_entries stream=profile,pix_fmt -of json " + shell_quote(file) +
                " >" + shell_quote(base.string() + ".probe") + "\n";
    }
    script += ") &\n";
  }
  script += "wait\n";
  auto done = test_support::run_shell(script + " 2>&1");
  if (done.status != 0) ADD_FAILURE() << "reading the clips: " << done.out;
  std::map<std::string, Reading> r;
  for (const auto& group : groups)
    for (const auto& n : group) {
      const fs::path base = out / n;
      Reading x;
      const std::string a = test_support::read_file(base.string() + ".json");
      x.answer = json::parse(a.substr(0, a.rfind('}') + 1), nullptr, false);
      x.commercial = trimmed(test_support::read_file(base.string() + ".name"));
      x.bit_depth = trimmed(test_support::read_file(base.string() + ".depth"));
      const json probe = json::parse(test_support::read_file(base.string() + ".probe"), nullptr, false);
      if (probe.is_object() && !probe["streams"].empty()) {
        x.profile = probe["streams"][0].value("profile", "");
        x.pix_fmt = probe["streams"][0].value("pix_fmt", "");
      }
      r[n] = std::move(x);
    }
  return r;
}

// The clips, made once for the program, tiny where the codec allows (DNxHD's 1080p is one frame), and every
// clip read by the program, mediainfo and ffprobe, all at once.
class Vc3Clips : public ::testing::Test {
 protected:
  static const fs::path& dir() {
    static const fs::path d = mm_test::temp_dir() / "vc3";
    return d;
  }
  static const std::map<std::string, Reading>& read() {
    static const std::map<std::string, Reading> readings = make_and_read();
    return readings;
  }

 private:
  static std::map<std::string, Reading> make_and_read() {
    const fs::path clips = dir() / "clips";
    fs::create_directories(clips);
    struct Kind {
      std::string name, args;
    };
    const std::vector<Kind> kinds = {
        {"dnxhr_lb", "testsrc=size=256x144:rate=25 -frames:v 2 -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p"},
        {"dnxhr_sq", "testsrc=size=256x144:rate=25 -frames:v 2 -c:v dnxhd -profile:v dnxhr_sq -pix_fmt yuv422p"},
        {"dnxhr_hq", "testsrc=size=256x144:rate=25 -frames:v 2 -c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p"},
        {"dnxhr_hqx", "testsrc=size=256x144:rate=25 -frames:v 2 -c:v dnxhd -profile:v dnxhr_hqx -pix_fmt yuv422p10le"},
        {"dnxhr_444", "testsrc=size=256x144:rate=25 -frames:v 2 -c:v dnxhd -profile:v dnxhr_444 -pix_fmt yuv444p10le"},
        {"dnxhd_36_25", "testsrc=size=1920x1080:rate=25 -frames:v 1 -c:v dnxhd -b:v 36M -pix_fmt yuv422p"},
        {"dnxhd_45_2997", "testsrc=size=1920x1080:rate=30000/1001 -frames:v 1 -c:v dnxhd -b:v 45M -pix_fmt yuv422p"},
    };
    std::string script = "set -e\npids=\nff() { ffmpeg -nostdin -v error -y \"$@\"; }\n";
    std::vector<std::vector<std::string>> names;
    for (const auto& k : kinds)
      for (const char* ext : {".mxf", ".mov"}) {
        names.push_back({k.name + ext});
        script += "( ff -f lavfi -i " + k.args + " " + shell_quote(clips / names.back().front()) + " ) & pids=\"$pids $!\"\n";
      }
    script += "for p in $pids; do wait $p; done\n";
    auto made = test_support::run_shell(script + " 2>&1");
    if (made.status != 0) ADD_FAILURE() << "making the clips: " << made.out;
    return read_clips(clips, dir() / "read", names);
  }
};

// The codec and its profile as one text, as the library's codec facet shows them.
std::string named(const json& v) {
  std::string s = v["codec"].is_string() ? v["codec"].get<std::string>() : "(none)";
  if (v["codecProfile"].is_string()) s += " " + v["codecProfile"].get<std::string>();
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TEST_F(Vc3Clips, DnxhrIsNamedByItsProfileAndDnxhdByItsBitRateClass) {
  const auto& readings = read();
  ASSERT_EQ(readings.size(), 14u);
  for (const auto& [name, x] : readings) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(x.answer.is_object() && x.answer["video"].is_object()) << x.answer.dump();
    ASSERT_FALSE(x.commercial.empty() || x.profile.empty());
    const json& v = x.answer["video"];
    EXPECT_EQ(named(v), x.commercial) << v.dump();
    // ffprobe names the DNxHR profiles in capitals ("DNXHR HQ") and DNxHD by its family alone.
    EXPECT_EQ(upper(name.starts_with("dnxhr") ? named(v) : v["codec"].get<std::string>()), x.profile) << v.dump();
    EXPECT_EQ(v["bitDepth"].is_number() ? std::to_string(v["bitDepth"].get<int>()) : "(none)", x.bit_depth) << v.dump();
    EXPECT_EQ(v["chromaSubsampling"], x.pix_fmt.starts_with("yuv444") ? "4:4:4" : "4:2:2") << v.dump();
    if (name.ends_with(".mov")) {
      ASSERT_EQ(v["tracks"].size(), 1u) << v.dump();
      EXPECT_EQ(named(v["tracks"][0]), x.commercial) << v.dump();
      EXPECT_EQ(v["tracks"][0]["bitDepth"], v["bitDepth"]) << v.dump();
    }
  }
  EXPECT_EQ(named(readings.at("dnxhr_hq.mxf").answer["video"]), "DNxHR HQ");
  EXPECT_EQ(named(readings.at("dnxhd_36_25.mov").answer["video"]), "DNxHD 36");
  EXPECT_EQ(named(readings.at("dnxhd_45_2997.mxf").answer["video"]), "DNxHD 45");
}

TEST_F(Vc3Clips, ALibraryScanHasOneCodecFacetForEachProfile) {
  const auto& readings = read();
  std::map<std::string, std::int64_t> expected;
  for (const auto& [name, x] : readings) ++expected[x.commercial];
  ASSERT_EQ(expected.size(), 7u);

  test_support::TempDir home{"tavrin-vc3-facets"};
  const std::string env = test_support::isolated_env(home.path());
  auto scan = test_support::run_shell(env + test_support::shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " +
                                      test_support::shell_quote(json{{"path", (dir() / "clips").string()},
                                                                     {"extractThumbnail", false},
                                                                     {"onProgress", false}}
                                                                    .dump()) + " 2>&1");
  ASSERT_EQ(scan.status, 0) << scan.out;
  auto facets = test_support::run_shell(env + test_support::shell_quote(TAVRIN_BIN) +
                                        " invoke media_library_get_facets '{\"filter\":{}}'");
  ASSERT_EQ(facets.status, 0) << facets.out;
  const json f = json::parse(facets.out.substr(0, facets.out.rfind('}') + 1));
  std::map<std::string, std::int64_t> got;
  for (const auto& b : f["videoCodecs"]) got[b["label"].get<std::string>()] += b["count"].get<std::int64_t>();
  EXPECT_EQ(got, expected) << facets.out;
}

// DNxHR at the sizes it is made at, whose frame header grows with the picture (0x280 bytes at 1920×1080,
// 0x2D8 at 2560×1440, 0x38C at 3840×2160 and 4096×2160): the five profiles of one picture each, made in MXF
// and copied into QuickTime, so that both hold the same essence. The QuickTime file is named as its MXF twin
// is, and as mediainfo and ffprobe name it.
TEST(Vc3Sizes, DnxhrInQuickTimeIsNamedAtEverySizeAsInMxf) {
  const fs::path dir = mm_test::temp_dir() / "vc3 sizes", clips = dir / "clips";
  fs::create_directories(clips);
  struct Profile {
    const char* name;
    const char* pix_fmt;
    const char* named;
    int depth;
  };
  const Profile profiles[] = {{"dnxhr_lb", "yuv422p", "DNxHR LB", 8},
                              {"dnxhr_sq", "yuv422p", "DNxHR SQ", 8},
                              {"dnxhr_hq", "yuv422p", "DNxHR HQ", 8},
                              {"dnxhr_hqx", "yuv422p10le", "DNxHR HQX", 10},
                              {"dnxhr_444", "yuv444p10le", "DNxHR 444", 10}};
  const std::pair<int, int> sizes[] = {{1920, 1080}, {2560, 1440}, {3840, 2160}, {4096, 2160}};
  // One encoder thread each: a UHD encoder's threads hold gigabytes between them.
  std::string script = "set -e\npids=\nff() { ffmpeg -nostdin -v error -y -threads 1 \"$@\"; }\n";
  std::vector<std::vector<std::string>> groups;
  for (const auto& p : profiles) {
    std::string lines = "true";
    groups.emplace_back();
    for (auto [w, h] : sizes) {
      const std::string base = std::string(p.name) + "_" + std::to_string(w) + "x" + std::to_string(h);
      lines += " && ff -f lavfi -i testsrc2=s=" + std::to_string(w) + "x" + std::to_string(h) +
               ":r=25:d=0.04 -threads 1 -c:v dnxhd -profile:v " + p.name + " -pix_fmt " + p.pix_fmt + " " +
               shell_quote(clips / (base + ".mxf")) + " && ff -i " + shell_quote(clips / (base + ".mxf")) +
               " -c copy -write_tmcd 0 " + shell_quote(clips / (base + ".mov"));
      groups.back().push_back(base + ".mov");
      groups.back().push_back(base + ".mxf");
    }
    script += "( " + lines + " ) & pids=\"$pids $!\"\n";
  }
  script += "for p in $pids; do wait $p; done\n";
  auto made = test_support::run_shell(script + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  const auto readings = read_clips(clips, dir / "read", groups);
  ASSERT_EQ(readings.size(), 40u);
  std::size_t p_index = 0;
  for (const auto& group : groups) {
    const Profile& p = profiles[p_index++];
    for (std::size_t i = 0; i < group.size(); i += 2) {
      const Reading &mov = readings.at(group[i]), &mxf = readings.at(group[i + 1]);
      SCOPED_TRACE(group[i]);
      ASSERT_TRUE(mov.answer.is_object() && mov.answer["video"].is_object()) << mov.answer.dump();
      ASSERT_TRUE(mxf.answer.is_object() && mxf.answer["video"].is_object()) << mxf.answer.dump();
      const json &v = mov.answer["video"], &twin = mxf.answer["video"];
      EXPECT_EQ(named(v), p.named) << v.dump();
      EXPECT_EQ(v["bitDepth"], p.depth) << v.dump();
      EXPECT_EQ(v["chromaSubsampling"], std::string(p.pix_fmt).starts_with("yuv444") ? "4:4:4" : "4:2:2") << v.dump();
      for (const char* field : {"codec", "codecProfile", "bitDepth", "chromaSubsampling", "width", "height"})
        EXPECT_EQ(v[field], twin[field]) << field << ": " << v.dump() << " / " << twin.dump();
      ASSERT_EQ(v["tracks"].size(), 1u) << v.dump();
      EXPECT_EQ(named(v["tracks"][0]), p.named) << v.dump();
      EXPECT_EQ(v["tracks"][0]["bitDepth"], p.depth) << v.dump();
      // As mediainfo and ffprobe name it (ffprobe in capitals, "DNXHR HQ").
      EXPECT_EQ(mov.commercial, p.named);
      EXPECT_EQ(mov.bit_depth, std::to_string(p.depth));
      EXPECT_EQ(mov.profile, upper(p.named));
    }
  }
}

}  // namespace

}  // namespace dnx_process_test
