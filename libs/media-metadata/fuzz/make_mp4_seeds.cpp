// Writes the seed files of fuzz_mp4 into the folder given as the only argument: small movies made by the
// box writer (timed-metadata, N-RAW, maker boxes, 64-bit and zero sizes).
#include <cstdio>
#include <filesystem>
#include <string>

#include "media_test/box_writer.hpp"
#include "media_test/klv_builder.hpp"

using namespace mm_test;

namespace {
// Builds four small movies in memory and writes each whole to the output folder, replacing a file
// of the same name; a file that cannot be opened is skipped. The track specs are filled in step by
// step and copied into each movie.
void write(const std::filesystem::path& dir, const std::string& name, const Bytes& b) {
  if (std::FILE* f = std::fopen((dir / name).c_str(), "wb")) {
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);

  TrackSpec video;
  video.samples.assign(3, Bytes(16, 0xAB));
  TrackSpec rtmd;
  rtmd.handler = "meta";
  rtmd.entry = "rtmd";
  rtmd.entry_body = meta_entry_body();
  rtmd.id = 2;
  // Three samples at two per chunk leave a last chunk with only one.
  rtmd.samples_per_chunk = 2;
  Bytes lens = klv(acquisition_key(0x01), LocalSetWriter{}.item(0x8000, be(0xC000, 2)).body);
  for (std::uint16_t f = 0; f < 3; ++f) rtmd.samples.push_back(rtmd_sample(10, 0, 0, f, 25, lens));
  TrackSpec tc;
  tc.handler = "tmcd";
  tc.entry = "tmcd";
  tc.entry_body = tmcd_entry_body(1, 30000, 1001, 30);
  tc.id = 3;
  // One hour of drop-frame time at 30 frames: 108000 less 2 for each of 54 minutes is 107892.
  tc.samples = {be(107892, 4)};
  Bytes udta = cat({qt_meta("mdta", cat({keys({"com.apple.quicktime.make"}), ilst_texts({"Sony"})})),
                    qt_resolution('N', 2, 4), box("fsid", ascii("DJI_0001.MP4")),
                    box("NCDT", box("NCTG", nctg_entry(0x02000025, 7, 12, Bytes(12, 60))))});
  write(dir, "sony_rtmd.mp4",
        build_movie(MovieSpec{.major = "XAVC", .compatible = {"XAVC"}, .tracks = {video, rtmd, tc}, .udta = udta}));

  TrackSpec nraw;
  nraw.entry = "NRAW";
  // The leading 17 counts the whole record, itself included: 4 + 4 + 4 + 1 + 4.
  Bytes rec = cat({be(17, 4), ascii("NRMT"), be(0x01108832, 4), Bytes{0}, be(800, 4)});
  Bytes atoms = box("NRFH", rec);
  // The size also covers its own four bytes and the tag, hence the 8 added to the atoms.
  nraw.samples.assign(2, cat({be(atoms.size() + 8, 4), ascii("NRAW"), atoms}));
  write(dir, "nikon.nev", build_movie(MovieSpec{.major = "niko", .compatible = {"niko"}, .tracks = {nraw}}));

  // Set only now, after the first movie has been built from the same spec, so just the next file
  // is affected.
  video.co64 = true;
  write(dir, "moov_last_co64.mov",
        build_movie(MovieSpec{.major = "qt  ", .compatible = {"qt  "}, .tracks = {video}, .moov_first = false}));
  // Joined by hand from single boxes because it has no tracks. The box that runs to the end of the
  // file has to come last.
  write(dir, "sizes.mp4", cat({ftyp("isom"), box64("moov", box("udta", iso_meta("mdir", keys({"a"})))),
                               box_to_end("mdat", Bytes(8, 1))}));
  return 0;
}
