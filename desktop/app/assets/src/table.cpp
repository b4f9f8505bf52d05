/*
 * Finds entries by key and unpacks their Brotli data, or gathers the hash sources for a page. Both
 * lookups share one binary search, so files and pages must be sorted by key. Nothing is cached:
 * each get decodes into a new vector.
 */
#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "tavrin/assets/table.hpp"

namespace tavrin_app_lib::assets {

// Gives nothing for a damaged, truncated or empty stream, never a partial result.
std::optional<std::vector<unsigned char>> brotli_decode(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(stream.size());
  constexpr size_t kChunk = 4096;
  unsigned char buf[kChunk];
  size_t in_pos = 0;
  for (;;) {
    // Input goes in by slices: 10000 bytes are offered as 4096, 4096 and 1808.
    size_t chunk_in = std::min(kChunk, stream.size() - in_pos);
    const uint8_t* next_in = stream.data() + in_pos;
    size_t avail_in = chunk_in;
    BrotliDecoderResult r;
    // One slice can unpack to many buffers, so buf is appended and reused until the decoder stops
    // asking for room.
    do {
      uint8_t* next_out = buf;
      size_t avail_out = kChunk;
      r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), buf, buf + (kChunk - avail_out));
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    in_pos += chunk_in - avail_in;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // needs more input
    if (in_pos >= stream.size()) return std::nullopt;  // truncated stream
  }
}

namespace {
template <typename T>
const T* find_key(std::span<const T> entries, std::string_view key) {
  // lower_bound gives the first entry not below the key, which may be a different one, hence the
  // equality test.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const T& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}
}  // namespace

std::optional<std::vector<unsigned char>> AssetTable::get(std::string_view key) const {
  const FileEntry* e = find_key(files_, key);
  if (!e) return std::nullopt;
  return brotli_decode(e->data);
}

// An unknown page still gets the shared script hashes.
std::vector<HashSource> AssetTable::csp_hashes(std::string_view key) const {
  std::vector<HashSource> out(script_hashes_.begin(), script_hashes_.end());
  if (const PageHashes* p = find_key(pages_, key)) out.insert(out.end(), p->sources.begin(), p->sources.end());
  return out;
}

}  // namespace tavrin_app_lib::assets
