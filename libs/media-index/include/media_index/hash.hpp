#pragma once
// The identity of a media file: BLAKE3 over its length (8 bytes, little-endian) and a sample of its
// content: the whole file up to 128 KiB, else its first and its last 64 KiB. Copies share the hash,
// and so their thumbnails; a file of many gigabytes costs two reads.

#include <filesystem>
#include <functional>
#include <string>

#include "media_index/error.hpp"

namespace media_index::hash {

inline constexpr std::uint64_t kWholeFileLimit = 131'072;
inline constexpr std::size_t kSampleBlock = 65'536;

// 64 lower-case hexadecimal characters, or the I/O error (a folder, a missing file, a file that
// shrank under the reads, ...). Blocking: run it on the blocking pool.
Result<std::string> sampled_file_hash(const std::filesystem::path& path);

namespace testing {
// Files hashed since the start (or the last reset).
std::uint64_t calls();
void reset_calls();
// Called with the open descriptor after the first block of a sampled hash was read.
void set_between_reads(std::function<void(int fd)> hook);
}  // namespace testing

}  // namespace media_index::hash
