#include <gtest/gtest.h>
#include <cstdlib>
#include "media_metadata/metadata.hpp"
TEST(Probe, Print) {
  const char* p = std::getenv("PROBE");
  if (!p) GTEST_SKIP();
  auto m = media_metadata::metadata::Metadata::parse(p);
  if (!m) { std::printf("ERR %s\n", m.error().display().c_str()); return; }
  std::printf("%s\n", media_metadata::metadata::to_json(*m).c_str());
}
#include "media_metadata/smpte/mxf.hpp"
TEST(Probe, Layout) {
  const char* p = std::getenv("PROBE");
  if (!p) GTEST_SKIP();
  auto f = media_metadata::io::FileReader::open(p);
  auto info = media_metadata::smpte::mxf::mxf_read(*f);
  for (auto& pi : info->partitions) std::printf("part off=%lu len=%lu sid=%u hbc=%lu ibc=%lu kind=%d\n", pi.offset, pi.pack_length, pi.body_sid, *pi.pack.header_byte_count.uint_val(), *pi.pack.index_byte_count.uint_val(), (int)pi.kind);
  for (auto& t : info->index_tables) { std::printf("table sid=%u segs=%zu\n", t.body_sid, t.segments.size()); for (auto& s: t.segments) std::printf(" seg start=%ld dur=%ld eubc=%u deltas=%zu entries=%zu\n", *s.index_start_position.position(), *s.index_duration.length(), *s.edit_unit_byte_count.uint32_val(), s.delta_entry_array.size(), s.index_entry_array.size()); }
  auto l = media_metadata::smpte::mxf::first_content_package_layout(*info);
  if (l) std::printf("layout off=%lu eubc=%u n=%zu\n", l->offset, l->edit_unit_byte_count, l->element_count);
}
