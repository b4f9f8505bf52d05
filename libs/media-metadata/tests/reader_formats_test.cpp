// The parse entry's readers against the table of formats (common/media_formats.hpp) that FFmpeg's
// whitelists come from: a reader's extension is a format the library indexes and FFmpeg may open, and
// every demuxer the FFmpeg program may use is that of files the library indexes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <common/ffmpeg_input.hpp>
#include <common/media_formats.hpp>

#include "media_metadata/parse.hpp"
#include "media_metadata/sequence.hpp"

namespace reader_formats_test {

namespace mm = media_metadata;
namespace formats = common::media_formats;

namespace {

std::set<std::string> names(std::string_view list) {
  std::set<std::string> out;
  formats::for_each_name(list, [&](std::string_view n) { out.emplace(n); });
  return out;
}

// Whether the library takes a file of `ext` (a video file or an image sequence's frame).
bool indexed(std::string_view ext) {
  const std::filesystem::path p = "clip." + std::string(ext);
  return mm::video_type::is_video_file(p) || mm::sequence::is_sequence_frame_ext(p);
}

// The one format of the table named as `f` is, with its extensions and demuxers.
bool in_table(const formats::Format& f) {
  int same = 0;
  for (const auto& t : formats::kFormats)
    if (t.name == f.name && t.extensions == f.extensions && t.demuxers == f.demuxers && t.uses == f.uses) ++same;
  return same == 1;
}

// The camera raws that only their makers' kits read: FFmpeg opens none of them.
const std::set<std::string> kNoDemuxer = {"braw", "ari", "arx"};

}  // namespace

TEST(ReaderFormats, EveryReaderExtensionIsAFormatTheWhitelistOpens) {
  const auto whitelist = names(common::ffmpeg_input::file_formats());
  std::set<std::string> seen;
  for (const auto& r : mm::metadata::reader_descriptors()) {
    ASSERT_NE(r.format, nullptr) << r.name;
    EXPECT_TRUE(in_table(*r.format)) << r.name;
    EXPECT_NE(r.format->uses & formats::kLibrary, 0u) << r.name;
    EXPECT_EQ(!r.probe, !r.probed_format) << r.name;
    EXPECT_EQ(!r.probe, !r.probed_read) << r.name;
    formats::for_each_name(r.extensions, [&](std::string_view e) {
      const std::string ext(e);
      EXPECT_TRUE(seen.insert(ext).second) << ext << " has two readers";
      EXPECT_EQ(mm::metadata::reader_for(ext), &r) << ext;
      EXPECT_TRUE(indexed(ext)) << ext << " of " << r.name << " is not indexed";
      for (const auto* f : {r.format, r.probed_format}) {
        if (!f) continue;
        EXPECT_TRUE(formats::in_list(f->extensions, ext)) << ext << " is not of " << f->name;
        const auto demuxers = names(f->demuxers);
        EXPECT_EQ(demuxers.empty(), kNoDemuxer.contains(ext)) << ext << " of " << f->name;
        for (const auto& d : demuxers) EXPECT_TRUE(whitelist.contains(d)) << d << " of " << ext;
      }
    });
    formats::for_each_name(r.trailer_extensions, [&](std::string_view e) {
      EXPECT_TRUE(formats::in_list(r.extensions, e)) << e << " of " << r.name;
    });
  }
  EXPECT_FALSE(seen.empty());
}

TEST(ReaderFormats, EveryWhitelistedDemuxerIsOfFilesTheLibraryIndexes) {
  const auto whitelist = names(common::ffmpeg_input::file_formats());
  ASSERT_FALSE(whitelist.empty());
  for (const auto& d : whitelist) {
    bool found = false;
    for (const auto& f : formats::kFormats) {
      if ((f.uses & formats::kLibrary) == 0 || !formats::in_list(f.demuxers, d)) continue;
      formats::for_each_name(f.extensions, [&](std::string_view e) { found = found || indexed(e); });
    }
    EXPECT_TRUE(found) << d << " opens no file the library indexes";
  }
  // Each extension of an indexed format is taken by the library, and each one it takes is of a format.
  for (const auto& f : formats::kFormats) {
    if ((f.uses & formats::kLibrary) == 0) continue;
    EXPECT_FALSE(f.extensions.empty()) << f.name;
    formats::for_each_name(f.extensions, [&](std::string_view e) { EXPECT_TRUE(indexed(e)) << e << " of " << f.name; });
  }
  for (const char* e : {"ts", "jpg", "m4a", "wav", "txt", ""}) EXPECT_FALSE(indexed(e)) << e;
}

// No user's whitelist holds a demuxer that opens what a file names (a concat list, a playlist, a
// manifest) or reads a device; the system movie reader and the essence take only their own.
TEST(ReaderFormats, WhitelistsHoldNoDemuxerThatLeadsElsewhere) {
  const unsigned uses[] = {formats::kLibrary, formats::kSound, formats::kSystemMovie, formats::kEssence};
  for (unsigned use : uses) {
    const auto list = names(formats::whitelist(use));
    EXPECT_FALSE(list.empty()) << use;
    for (const char* d : {"concat", "hls", "dash", "lavfi", "tee", "ffmetadata", "sdp", "rtsp", "v4l2", "x11grab"})
      EXPECT_FALSE(list.contains(d)) << d << " in " << use;
  }
  EXPECT_EQ(names(formats::whitelist(formats::kSystemMovie)), names(formats::kQuickTime.demuxers));
  EXPECT_FALSE(names(formats::whitelist(formats::kSound)).contains("image2"));
  EXPECT_TRUE(formats::allows(formats::kEssence, "hevc"));
  EXPECT_FALSE(formats::allows(formats::kEssence, "mpegvideo"));
}

}  // namespace reader_formats_test
