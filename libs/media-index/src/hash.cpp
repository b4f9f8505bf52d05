/*
 * Gives a file a hex BLAKE3 hash of its length followed by its content. Up to kWholeFileLimit all
 * bytes are hashed; above it only the first and last kSampleBlock bytes are, so large files of
 * equal length that differ only in between share a hash. The testing functions count the calls and
 * can run a hook between the two sample reads.
 */
#include "media_index/hash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include <common/file.hpp>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "media_index/blake3.hpp"

namespace media_index::hash {

namespace {

std::mutex g_hook_m;
std::atomic<std::uint64_t> g_calls{0};
std::function<void(int)> g_between_reads;

std::unexpected<error::Error> io_fail(int err) { return std::unexpected(error::Error::io({err, std::system_category()})); }

// Reads exactly `buf.size()` bytes at `offset`; a short file is the unexpected-end error.
std::error_code read_exact_at(int fd, std::span<std::uint8_t> buf, off_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    // pread takes its own offset and leaves the file position alone; after a short read the next
    // call goes on at `done`.
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    // Zero bytes before the buffer is full means the file ends early, for example when it was cut
    // after its length was read.
    if (n == 0) return error::make_error_code(error::IoCode::UnexpectedEof);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> sampled_file_hash(const std::filesystem::path& path) {
  // Counted before the file is opened, so failed calls count too.
  ++g_calls;
  common::Fd f{TAVRIN_TRY_MAP(common::open_regular_file(path), error::Error::io)};
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return io_fail(errno);
  const auto length = static_cast<std::uint64_t>(st.st_size);

  blake3::Hasher h;
  std::uint8_t le[8];
  // Least significant byte first: a length of 258 gives 02 01 and six zeros. Long files with equal
  // samples but different lengths thus feed different input to the hash.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(length >> (8 * i));
  h.update(le, sizeof le);

  if (length <= kWholeFileLimit) {
    // The bytes actually read count, should the file have changed since its length was read.
    std::vector<std::uint8_t> buf;
    buf.reserve(static_cast<std::size_t>(length));
    std::uint8_t chunk[16384];
    for (;;) {
      ssize_t n = ::read(f.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_fail(errno);
      }
      if (n == 0) break;
      buf.insert(buf.end(), chunk, chunk + n);
    }
    h.update(buf);
    return h.finalize_hex();
  }

  std::vector<std::uint8_t> block(kSampleBlock, 0);
  if (auto ec = read_exact_at(f.get(), block, 0)) return std::unexpected(error::Error::io(ec));
  h.update(block);
  {
    std::function<void(int)> hook;
    {
      std::lock_guard lock(g_hook_m);
      // Copied under the lock and called after it is released, so a hook may itself call
      // set_between_reads() without a deadlock.
      hook = g_between_reads;
    }
    if (hook) hook(f.get());
  }
  std::vector<std::uint8_t> tail(kSampleBlock, 0);
  // The subtraction relies on kWholeFileLimit being no smaller than kSampleBlock. The offset comes
  // from the length read at the start, so a file that shrank since then fails here, while growth
  // goes unnoticed.
  if (auto ec = read_exact_at(f.get(), tail, static_cast<off_t>(length - kSampleBlock)))
    return std::unexpected(error::Error::io(ec));
  h.update(tail);
  return h.finalize_hex();
}

namespace testing {
std::uint64_t calls() { return g_calls.load(); }
void reset_calls() { g_calls = 0; }
// An empty function turns the hook off.
void set_between_reads(std::function<void(int fd)> hook) {
  std::lock_guard lock(g_hook_m);
  g_between_reads = std::move(hook);
}
}  // namespace testing

}  // namespace media_index::hash
