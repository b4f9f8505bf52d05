// The boxes of a fragmented movie, written by hand for the cases ffmpeg does not write (a movie
// extends header, extreme counts and durations).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "media_test/box_writer.hpp"

namespace mm_test {

inline Bytes trex(std::uint32_t id, std::uint32_t duration, std::uint32_t size) {
  return full_box("trex", 0, 0, cat({be(id, 4), be(1, 4), be(duration, 4), be(size, 4), be(0, 4)}));
}
inline Bytes tfhd(std::uint32_t id, std::optional<std::uint32_t> duration = {}, std::optional<std::uint32_t> size = {}) {
  std::uint32_t flags = 0x020000 | (duration ? 0x08 : 0) | (size ? 0x10 : 0);
  Bytes b = be(id, 4);
  if (duration) put(b, be(*duration, 4));
  if (size) put(b, be(*size, 4));
  return full_box("tfhd", 0, flags, b);
}
// A run of `count` samples on the defaults, with a data offset and first-sample flags to step over.
inline Bytes trun_defaults(std::uint32_t count) { return full_box("trun", 0, 0x005, cat({be(count, 4), be(8, 4), be(0, 4)})); }
// A run whose samples carry their own duration, size, flags and composition offset.
inline Bytes trun_samples(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& duration_size) {
  Bytes b = be(duration_size.size(), 4);
  for (auto [d, s] : duration_size) put(b, cat({be(d, 4), be(s, 4), be(0, 4), be(0, 4)}));
  return full_box("trun", 0, 0xF00, b);
}
inline Bytes moof(const Bytes& traf_children) {
  return box("moof", cat({full_box("mfhd", 0, 0, be(1, 4)), box("traf", traf_children)}));
}
// A fragmented movie whose video track (id 1, 25 units a second) has no samples in the movie box.
inline Bytes fragmented(const Bytes& mvex_children, const Bytes& after) {
  TrackSpec video;  // no samples
  return build_movie(MovieSpec{.tracks = {video}, .moov_extra = box("mvex", mvex_children), .root_extra = after});
}

}  // namespace mm_test
