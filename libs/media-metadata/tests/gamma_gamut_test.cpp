// The gamma and gamut extraction over box files made by the box writer of the test media.
#include <gtest/gtest.h>

#include <fstream>

#include "media_metadata/library.hpp"
#include "media_metadata/mp4/box.hpp"
#include "media_test/box_writer.hpp"
#include "media_test/tiff_builder.hpp"
#include "test_support/support.hpp"

namespace gamma_gamut_test {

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
// EXIF directories whose Canon maker note holds the log information record (log version at 11, colour space
// at 9), as a Canon camera writes them into CNDA.
Bytes canon_exif(std::uint16_t log_version, std::uint16_t color_space) {
  mm_test::tiff::Builder b;
  auto i0 = b.add_ifd(), ex = b.add_ifd(), maker = b.add_ifd();
  b.entry(i0, 271, b.ascii("Canon")).pointer(i0, 34665, {ex});
  b.maker_note(ex, maker, mm_test::tiff::Builder::Maker::Canon);
  std::vector<std::uint16_t> log(12, 0);
  log[9] = color_space;
  log[11] = log_version;
  b.entry(maker, 16422, b.shorts(log));
  return b.build();
}
// Fujifilm's MVTG: a 16-byte header, then EXIF directories whose Fujifilm maker note holds the recording mode,
// as cameras write them (no TIFF header, offsets from the first directory) or behind a TIFF header.
Bytes fuji_mvtg(std::uint16_t mode, bool tiff_header = false) {
  mm_test::tiff::Builder b;
  auto i0 = b.add_ifd(), ex = b.add_ifd(), maker = b.add_ifd();
  b.entry(i0, 271, b.ascii("FUJIFILM")).pointer(i0, 34665, {ex});
  b.maker_note(ex, maker, mm_test::tiff::Builder::Maker::Fujifilm);
  b.entry(maker, 0x3803, b.shorts({mode}));
  return box("MVTG", cat({Bytes(16, 0), tiff_header ? b.build() : b.build_headerless()}));
}
Bytes canon_uuid(const Bytes& cnda) { return uuid_box(media_metadata::mp4::box::kCanonUuid, box("CNDA", cnda)); }
// A CRM whose first track is Canon's timed metadata with these samples, followed by a video track.
Bytes crm(const std::vector<Bytes>& samples, bool with_video = true) {
  MovieSpec spec{.major = "crx ", .compatible = {"crx "}};
  TrackSpec ctmd;
  ctmd.handler = "meta";
  ctmd.entry = "CTMD";
  ctmd.entry_body = meta_entry_body();
  ctmd.samples = samples;
  spec.tracks.push_back(ctmd);
  if (with_video) {
    TrackSpec video;
    video.id = 2;
    video.samples = {Bytes(8, 0)};
    spec.tracks.push_back(video);
  }
  return build_movie(spec);
}
// The file cut inside its last sample.
Bytes cut(Bytes b, std::size_t n) {
  b.resize(b.size() - n);
  return b;
}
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
      {"clog3.MP4", cat({ftyp("mp42"), moov(canon_uuid(canon_exif(3, 2)))}), "CLogV3", "CinemaGamut"},
      // Canon Log off gives no gamma; the colour space is still a gamut.
      {"off.mp4", cat({ftyp("mp42"), moov(canon_uuid(canon_exif(0, 1)))}), std::nullopt, "BT.2020"},
      {"flog.mov", cat({ftyp("qt  "), moov(box("udta", fuji_mvtg(16)))}), "F-log", std::nullopt},
      {"normal.mov", cat({ftyp("qt  "), moov(box("udta", fuji_mvtg(0)))}), std::nullopt, std::nullopt},
      {"hlg.mov", cat({ftyp("qt  "), moov(box("udta", fuji_mvtg(32, true)))}), "HLG", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = extract_gamma_gamut(write(dir, c.name, c.file));
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->gamma, c.gamma) << c.name;
    EXPECT_EQ(r->gamut, c.gamut) << c.name;
    EXPECT_EQ(r->not_applicable, c.not_applicable) << c.name;
  }
  // An MVTG whose bytes after its header are not a TIFF structure fails the extraction.
  auto broken = extract_gamma_gamut(
      write(dir, "broken.mov", cat({ftyp("qt  "), moov(box("udta", box("MVTG", cat({Bytes(16, 0), ascii("XX*\0....")}))))})));
  EXPECT_FALSE(broken);
}

TEST(GammaGamut, CanonTimedMetadataOfCrm) {
  TempDir dir;
  // Colour record: gamut code 3 (Cinema Gamut), gamma code 6 (Canon Log 3), colour temperature.
  Bytes colour = ctmd_record(6, cat({Bytes{3, 6}, Bytes(2, 0), le(5600, 2), Bytes(2, 0)}));
  Bytes focal = ctmd_record(4, cat({le(50, 2), le(1, 2)}));
  struct Case {
    const char* name;
    Bytes file;
    std::optional<std::string> gamma, gamut;
  };
  const Case cases[] = {
      {"colour.crm", crm({cat({focal, colour}), focal}), "Canon Log 3", "Cinema Gamut"},
      // Only the first sample is read.
      {"later.crm", crm({focal, colour}), std::nullopt, std::nullopt},
      // Unknown gamma code: the gamut alone is returned.
      {"gamut.crm", crm({ctmd_record(6, cat({Bytes{4, 99}, Bytes(6, 0)}))}), std::nullopt, "BT.2020"},
      // A first sample that runs past the end of the file cannot be read: ignored.
      {"cut.crm", cut(crm({colour}, false), 4), std::nullopt, std::nullopt},
      {"garbage.crm", crm({ascii("\xff\xff\xff\x7f garbage")}), std::nullopt, std::nullopt},
      // The same first sample in an MP4 is not looked at.
      {"colour.mp4", crm({colour}), std::nullopt, std::nullopt},
      // No track at all: the fallback finds no sample and gives nothing.
      {"empty.crm", cat({ftyp("crx "), moov(Bytes{})}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = extract_gamma_gamut(write(dir, c.name, c.file));
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->gamma, c.gamma) << c.name;
    EXPECT_EQ(r->gamut, c.gamut) << c.name;
    EXPECT_FALSE(r->not_applicable) << c.name;
  }
}

}  // namespace gamma_gamut_test
