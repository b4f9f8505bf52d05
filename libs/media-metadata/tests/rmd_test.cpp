// RED's RMD sidecar: finding it beside a clip and reading it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/record.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/r3d/r3d.hpp"
#include "media_metadata/r3d/rmd.hpp"
#include "media_test/r3d_writer.hpp"
#include "test_support/support.hpp"

namespace rmd_test {

namespace mm = media_metadata::metadata;
namespace r3d = media_metadata::r3d;
namespace rmd = media_metadata::r3d::rmd;
using nlohmann::json;

namespace {
// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// parse the caller gets a null json, whose lookups then fail the test's own expectations.
json parsed(std::string_view xml) {
  auto r = rmd::parse_rmd_xml(xml);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? json::parse(common::to_json_string(*r)) : json();
}
// The body lands inside clip, so cases need to spell out only their sections. The root always
// carries a type and a version, whatever the body holds.
std::string wrap(std::string_view body) { return "<sidecar type=\"RSX\" version=\"2.0\"><clip>" + std::string(body) + "</clip></sidecar>"; }
}  // namespace

TEST(Rmd, FullSidecar) {
  auto j = parsed(mm_test::r3d::sample_rmd());
  EXPECT_EQ(j["version"], "2.0");
  EXPECT_EQ(j["sidecarType"], "RSX");
  EXPECT_EQ(j["lastModifiedBy"], "REDCINE-X PRO 64-bit Build 60.52420");
  const auto& c = j["colorGrading"];
  EXPECT_EQ(c["iso"], 800);
  EXPECT_EQ(c["kelvin"], 5600.0);
  EXPECT_EQ(c["colorSpace"], "REDWideGamutRGB");
  EXPECT_EQ(c["detail"], -2);
  EXPECT_EQ(c["deb"], false);
  // Compared as parsed numbers, which match only because floats are written in shortest form;
  // 0.01f widened to double is not equal to 0.01.
  EXPECT_EQ(c["liftRgb"], json::parse("[0.01,0.02,0.03]"));
  EXPECT_EQ(c["gammaRgb"], json::parse("[1.0,1.0,1.0]"));
  EXPECT_EQ(c["lumaCurve"]["blackY"], 0.05);
  EXPECT_EQ(c["lumaCurve"]["toeX"], 0.0);
  EXPECT_TRUE(c["redCurve"].is_null());
  EXPECT_TRUE(c["lut3dPath"].is_null());
  const auto& p = j["productionInfo"];
  EXPECT_EQ(p["shot"], "12A");
  EXPECT_EQ(p["director"], "Lin &amp; Co");  // the raw attribute text
  EXPECT_TRUE(p["location"].is_null());      // empty production texts are absent
  EXPECT_EQ(j["editingInfo"]["inPoint"], 10);
  EXPECT_EQ(j["editingInfo"]["cropEnabled"], true);
  EXPECT_EQ(j["editingInfo"]["rotation"], 90.0);
}

TEST(Rmd, SectionRules) {
  struct Case {
    const char* what;
    std::string xml;
    // Receives the record as JSON, or a null json when the parser refused the document.
    std::function<void(const json&)> check;
  };
  std::vector<Case> cases = {
      {"a module of another name", wrap(R"(<module name="R3DISP"><kelvin value="5600"/></module>)"),
       [](const json& j) { EXPECT_TRUE(j["colorGrading"].is_null()); }},
      {"curves and lift alone", wrap(R"(<module name="R3DIPS"><lumacurve><midx value="0.5"/></lumacurve>
         <red value="0.1"/></module>)"),
       [](const json& j) { EXPECT_TRUE(j["colorGrading"].is_null()); }},
      {"one kelvin value makes the section",
       wrap(R"(<module name="R3DIPS"><redcurve><midx value="0.5"/><midy value="x"/></greencurve><kelvin value="3200"/></module>)"),
       [](const json& j) { EXPECT_TRUE(j.is_null()); }},
      {"one kelvin value makes the section, curve kept",
       wrap(R"(<module name="R3DIPS"><redcurve><midx value="0.5"/><midy value="x"/></redcurve><kelvin value="3200"/><green value="bad"/></module>)"),
       [](const json& j) {
         const auto& c = j["colorGrading"];
         // The readable kelvin value brings the section into being, and the curve that could not
         // do so alone is now kept with it.
         EXPECT_EQ(c["kelvin"], 3200.0);
         EXPECT_EQ(c["redCurve"]["midX"], 0.5);
         // An unreadable number inside a curve that is kept reads as 0.0, not null.
         EXPECT_EQ(c["redCurve"]["midY"], 0.0);
         // The bad green value leaves the defaults standing: 0 in each channel for lift and 1 for
         // gain.
         EXPECT_EQ(c["liftRgb"], json::parse("[0.0,0.0,0.0]"));
         EXPECT_EQ(c["gainRgb"], json::parse("[1.0,1.0,1.0]"));
       }},
      {"deb TRUE and cropenabled alone",
       wrap(R"(<module name="R3DIPS"><deb value="TRUE"/><iso value="800.0"/><detail value="-2"/><tint value="1"/></module>
              <edits><cropenabled value="true"/></edits>)"),
       [](const json& j) {
         // Booleans must be in lower case and iso must be a whole number, so "TRUE" and "800.0"
         // are dropped one by one while detail in the same module is still read.
         EXPECT_TRUE(j["colorGrading"]["deb"].is_null());
         EXPECT_TRUE(j["colorGrading"]["iso"].is_null());
         EXPECT_EQ(j["colorGrading"]["detail"], -2);
         EXPECT_EQ(j["editingInfo"]["cropEnabled"], true);
       }},
      {"location and copyright alone",
       wrap(R"x(<clipuserinfo><location value="Here"/><copyright value="(c)"/></clipuserinfo>)x"),
       [](const json& j) { EXPECT_TRUE(j["productionInfo"].is_null()); }},
      {"an empty sidecar element is not read", R"(<sidecar type="RSX" version="2.0"/>)",
       [](const json& j) {
         // The attributes are there, but a self-closing root is passed over. The parse itself must
         // succeed, since looking up a key in a const null json throws.
         EXPECT_TRUE(j["version"].is_null());
         EXPECT_TRUE(j["sidecarType"].is_null());
       }},
      {"value elements without a value attribute, and text content",
       wrap(R"(<edits><in>5</in><out value="+7"/><rotation value="inf"/></edits>)"),
       [](const json& j) {
         // Only the value attribute is read, so the text 5 inside the element is ignored, whereas
         // "+7" with its sign is taken as 7.
         EXPECT_TRUE(j["editingInfo"]["inPoint"].is_null());
         EXPECT_EQ(j["editingInfo"]["outPoint"], 7);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = rmd::parse_rmd_xml(c.xml);
    // A refusal is handed on as a null json rather than failing at once, so that a case can expect
    // it.
    if (!r) {
      c.check(json());
      continue;
    }
    c.check(json::parse(common::to_json_string(*r)));
  }
  // The first closing clip tag arrives while edits is still open.
  EXPECT_FALSE(rmd::parse_rmd_xml(wrap("<edits><in value=\"1\"/></clip></edits>")));  // mismatched end tag
}

TEST(Rmd, SidecarBesideTheClip) {
  test_support::TempDir dir;
  mm_test::r3d::ClipSpec spec;
  spec.frames = 2;
  // The same bytes go under all four names, so any difference in hasRmd comes from the file names
  // and the sidecars beside them.
  auto file = mm_test::r3d::native_file(spec);
  for (const char* name : {"A001_C002_0101AB_001.R3D", "CLIP_.R3D", "CLIP.R3D", "A001_C002.R3D"})
    mm_test::r3d::write_file(dir / name, file);
  // Goes through the native reader and the JSON form. The clip itself has to be read in each case,
  // even beside a bad sidecar.
  auto has_rmd = [&](const char* clip) {
    auto m = r3d::r3d_read_metadata_native(dir / clip);
    EXPECT_TRUE(m);
    return json::parse(mm::to_json(*m))["maker"]["red"]["hasRmd"].get<bool>();
  };
  // The steps build on each other: sidecars are added one at a time, and each expectation relies
  // on what the folder holds by then.
  test_support::write_file(dir / "A001_C002_0101AB_001.RMD", mm_test::r3d::sample_rmd());
  EXPECT_FALSE(has_rmd("A001_C002_0101AB_001.R3D"));  // the segment's own name is not looked for
  // The segment suffix is taken off before the lookup, so A001_C002_0101AB_001.R3D finds
  // A001_C002_0101AB.RMD.
  test_support::write_file(dir / "A001_C002_0101AB.RMD", mm_test::r3d::sample_rmd());
  EXPECT_TRUE(has_rmd("A001_C002_0101AB_001.R3D"));
  // One sidecar serves both names: the trailing underscore of CLIP_ is dropped, and CLIP is used
  // as it is.
  test_support::write_file(dir / "CLIP.RMD", mm_test::r3d::sample_rmd());
  EXPECT_TRUE(has_rmd("CLIP_.R3D"));
  EXPECT_TRUE(has_rmd("CLIP.R3D"));
  test_support::write_file(dir / "A001_C002.RMD", "<sidecar><broken></sidecar>");
  EXPECT_FALSE(has_rmd("A001_C002.R3D"));  // a malformed sidecar counts as none
  // The byte 0xFF never occurs in UTF-8, so this otherwise well-formed element is refused for its
  // encoding alone.
  test_support::write_file(dir / "A001_C002.RMD", std::string("<sidecar version=\"\xff\"/>"));
  EXPECT_FALSE(has_rmd("A001_C002.R3D"));  // not UTF-8
}

}  // namespace rmd_test
