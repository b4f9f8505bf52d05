// The gamma and gamut extraction over box files made by the box writer of the test media.
#include <gtest/gtest.h>

#include <fstream>

#include "media_metadata/library.hpp"
#include "media_metadata/mp4/box.hpp"
#include "media_test/box_writer.hpp"
#include "test_support/support.hpp"

using namespace mm_test;
using media_metadata::extract_gamma_gamut;
using test_support::TempDir;

namespace {
std::filesystem::path write(const TempDir& dir, const std::string& name, const Bytes& b) {
  auto p = dir / name;
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}
Bytes sony_xml(const std::string& items) {
  return ascii(R"(<?xml version="1.0" encoding="UTF-8"?><NonRealTimeMeta xmlns="urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00"><AcquisitionRecord><Group name="CameraUnitMetadataSet">)" +
               items + "</Group></AcquisitionRecord></NonRealTimeMeta>");
}
Bytes sony_meta(const std::string& items) { return qt_meta("nrtm", box("xml ", sony_xml(items))); }
Bytes moov(const Bytes& children) { return box("moov", children); }
}  // namespace

TEST(GammaGamut, ExtensionRules) {
  TempDir dir;
  auto braw = extract_gamma_gamut(dir / "missing.braw");
  ASSERT_TRUE(braw);
  EXPECT_TRUE(braw->not_applicable);
  EXPECT_FALSE(braw->gamma);
  auto mkv = extract_gamma_gamut(dir / "clip.mkv");
  ASSERT_FALSE(mkv);
  EXPECT_EQ(mkv.error().display(), "Format 'mkv' not supported for gamma extraction");
  EXPECT_EQ(extract_gamma_gamut(dir / "clip").error().display(), "No file extension");
  EXPECT_EQ(extract_gamma_gamut(dir / "missing.MOV").error().kind(), media_metadata::error::Kind::IoError);
}

TEST(GammaGamut, CameraPlaces) {
  TempDir dir;
  struct Case {
    const char* name;
    Bytes file;
    std::optional<std::string> gamma, gamut;
    bool not_applicable = false;
  };
  const Case cases[] = {
      {"sony.MOV",
       cat({ftyp("XAVC"), moov(sony_meta(R"(<Item name="CaptureColorPrimaries" value="S-Gamut3.Cine"/>)"
                                         R"(<Item name="CaptureGammaEquation" value="s-log3-cine"/>)"))}),
       "s-log3-cine", "S-Gamut3.Cine"},
      // A gamut alone keeps the walk going; the first gamma found wins, a later one is never seen.
      {"later.mp4",
       cat({ftyp("mp42"), moov(cat({sony_meta(R"(<Item name="CaptureColorPrimaries" value="S-Gamut3"/>)"),
                                    qt_meta("mdta", cat({keys({"com.atomos.hdr.gamma", "com.atomos.hdr.gamut"}),
                                                         ilst_texts({"HLG", "Rec2020"})})),
                                    sony_meta(R"(<Item name="CaptureGammaEquation" value="S-Log3"/>)")}))}),
       "HLG", "S-Gamut3"},
      {"atomos.mov",
       cat({ftyp("qt  "), moov(qt_meta("mdta", cat({keys({"com.atomos.hdr.gamut", "com.atomos.hdr.gamma"}),
                                                    ilst_texts({"V-Gamut", "V-Log"})})))}),
       "V-Log", "V-Gamut"},
      {"arri.mov",
       cat({ftyp("qt  ", {"qt  ", "ARRI"}),
            moov(qt_meta("mdta", cat({keys({"com.atomos.hdr.gamma"}), ilst_texts({"LogC3"})})))}),
       std::nullopt, std::nullopt, true},
      // A Sony XML under another handler is not read.
      {"other.mp4", cat({ftyp("mp42"), moov(qt_meta("mdir", box("xml ", sony_xml(R"(<Item name="CaptureGammaEquation" value="S-Log2"/>)"))))}),
       std::nullopt, std::nullopt},
      // A short MVTG payload is passed over, as is a broken XML.
      {"fuji.mov", cat({ftyp("qt  "), moov(cat({box("udta", box("MVTG", ascii("short"))),
                                                 qt_meta("nrtm", box("xml ", ascii("<NonRealTimeMeta><")))}))}),
       std::nullopt, std::nullopt},
      {"canon.crm", cat({ftyp("crx "), moov(uuid_box(media_metadata::mp4::box::kCanonUuid, box("CNDA", ascii("II*\0"))))}),
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = extract_gamma_gamut(write(dir, c.name, c.file));
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->gamma, c.gamma) << c.name;
    EXPECT_EQ(r->gamut, c.gamut) << c.name;
    EXPECT_EQ(r->not_applicable, c.not_applicable) << c.name;
  }
}
