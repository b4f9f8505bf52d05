// The clip-shape gate of the native thumbnailer, one per owner's kits (kits_state.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "media_metadata/native_thumbnail/native_thumbnail.hpp"

namespace media_metadata::native_thumbnail::detail {

// Hashes a clip shape by its extension, codec and chroma, for use as a table key. An absent codec
// or chroma mixes in a constant of its own.
struct ShapeHash {
  std::size_t operator()(const gate::ClipShape& s) const noexcept {
    std::size_t h = std::hash<std::string>{}(s.extension);
    auto mix = [&h](const std::optional<std::string>& t) {
      std::size_t v = t ? std::hash<std::string>{}(*t) ^ 0x9e3779b97f4a7c15ull : 0x51ed270b27a2ull;
      h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    };
    mix(s.codec);
    mix(s.chroma);
    return h;
  }
};

// The mutex guards the table; extract_with_format releases it while a worker runs, so lookup and
// update are separate steps.
struct Gate {
  std::mutex m;
  std::unordered_map<gate::ClipShape, gate::Tally, ShapeHash> table;
};

}  // namespace media_metadata::native_thumbnail::detail
