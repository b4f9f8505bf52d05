// Avid's VC-3 pictures as a user reads them with `tavrin invoke get_media_metadata` and a library scan: the
// five DNxHR profiles and DNxHD 1080p at two rates, each in MXF and in QuickTime, against mediainfo (which
// names DNxHR by its profile and DNxHD by its bit-rate class at the clip's rate) and ffprobe.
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
    const fs::path clips = dir() / "clips", out = dir() / "read";
    fs::create_directories(clips);
    fs::create_directories(out);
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
    std::vector<std::string> names;
    for (const auto& k : kinds)
      for (const char* ext : {".mxf", ".mov"}) {
        names.push_back(k.name + ext);
        script += "( ff -f lavfi -i " + k.args + " " + shell_quote(clips / names.back()) + " ) & pids=\"$pids $!\"\n";
      }
    script += "for p in $pids; do wait $p; done\n";
    for (const auto& n : names) {
      const fs::path file = clips / n, base = out / n;
      script += "( " + test_support::isolated_env(out / ("home_" + n)) + test_support::shell_quote(TAVRIN_BIN) +
                " invoke get_media_metadata " + test_support::shell_quote(json{{"p", file.string()}}.dump()) + " >" +
                shell_quote(base.string() + ".json") + " 2>&1; mediainfo --Inform='Video;%Format_Commercial_IfAny%' " +
                shell_quote(file) + " >" + shell_quote(base.string() + ".name") + "; mediainfo --Inform='Video;%BitDepth%' " +
                shell_quote(file) + " >" + shell_quote(base.string() + ".depth") +
                "; ffprobe -v error -select_streams v -show_entries stream=profile,pix_fmt -of json " + shell_quote(file) +
                " >" + shell_quote(base.string() + ".probe") + " ) &\n";
    }
    script += "wait\n";
    auto made = test_support::run_shell(script + " 2>&1");
    if (made.status != 0) ADD_FAILURE() << "making and reading the clips: " << made.out;
    std::map<std::string, Reading> r;
    for (const auto& n : names) {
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

}  // namespace

}  // namespace dnx_process_test
