#include <brotli/decode.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "tavrin/embedded_ui/table.hpp"

namespace tavrin_app_lib::embedded_ui {

namespace {

// The decoder takes a ring buffer of up to the stream's 4 MiB window for every file. Fresh
// memory of that size costs page faults on each request (several times the decoding itself),
// so each thread keeps its last large block for the next decoder.
constexpr size_t kLargeBlock = 256 * 1024;
struct alignas(std::max_align_t) BlockHeader {
  size_t size;
};
struct BlockCache {
  BlockHeader* block = nullptr;
  ~BlockCache() { std::free(block); }
};
thread_local BlockCache t_cache;

void* decoder_alloc(void*, size_t size) {
  if (size >= kLargeBlock && t_cache.block && t_cache.block->size >= size) {
    BlockHeader* b = std::exchange(t_cache.block, nullptr);
    return b + 1;
  }
  auto* b = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (!b) return nullptr;
  b->size = size;
  return b + 1;
}

void decoder_free(void*, void* p) {
  if (!p) return;
  BlockHeader* b = static_cast<BlockHeader*>(p) - 1;
  if (b->size >= kLargeBlock && (!t_cache.block || t_cache.block->size < b->size)) {
    std::free(std::exchange(t_cache.block, b));
    return;
  }
  std::free(b);
}

}  // namespace

std::optional<std::vector<unsigned char>> brotli_decode(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(decoder_alloc, decoder_free, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(stream.size());
  // The whole stream is in memory: handing it to the decoder at once lets it size its ring
  // buffer to the file instead of the 4 MiB window (several times faster on large files).
  // Output still comes in 4 KiB steps.
  constexpr size_t kChunk = 4096;
  unsigned char buf[kChunk];
  const uint8_t* next_in = stream.data();
  size_t avail_in = stream.size();
  for (;;) {
    uint8_t* next_out = buf;
    size_t avail_out = kChunk;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf, buf + (kChunk - avail_out));
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;  // error or truncated stream
  }
}

namespace {
template <typename T>
const T* find_key(std::span<const T> entries, std::string_view key) {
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

std::span<const unsigned char> AssetTable::stream(std::string_view key) const {
  const FileEntry* e = find_key(files_, key);
  return e ? e->data : std::span<const unsigned char>();
}

std::shared_ptr<const std::string> AssetTable::decoded(std::string_view key) const {
  const FileEntry* e = find_key(files_, key);
  if (!e) return nullptr;
  // Keyed by the stream itself: every table's files are constant data that live as long as the process.
  static std::mutex m;
  static std::unordered_map<const unsigned char*, std::shared_ptr<const std::string>> cache;
  {
    std::lock_guard lock(m);
    if (auto it = cache.find(e->data.data()); it != cache.end()) return it->second;
  }
  auto bytes = brotli_decode(e->data);
  if (!bytes) return nullptr;
  auto text = std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::lock_guard lock(m);
  return cache.try_emplace(e->data.data(), std::move(text)).first->second;
}

std::vector<HashSource> AssetTable::csp_hashes(std::string_view key) const {
  std::vector<HashSource> out(script_hashes_.begin(), script_hashes_.end());
  if (const PageHashes* p = find_key(pages_, key)) out.insert(out.end(), p->sources.begin(), p->sources.end());
  return out;
}

}  // namespace tavrin_app_lib::embedded_ui
