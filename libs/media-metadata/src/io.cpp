/*
 * Supplies bytes from memory or from a file through one Reader interface, with helpers on top for
 * exact reads, relative seeks and fixed-width integers. read_some may return fewer bytes than
 * asked for, and 0 for a non-empty request means the end, so callers that need a full count go
 * through read_exact or read_declared_exact. FileReader keeps its own position and one buffer, and
 * reports what it gets from the system to the FetchRecord active on the thread.
 */
#include "common/result.hpp"
#include "media_metadata/io.hpp"
#include "common/file.hpp"
#include "common/assert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace media_metadata::io {

namespace {
error::Error os_error(int err) { return error::Error::io(std::strerror(err)); }
// Points to the innermost live FetchRecord of this thread; reads on other threads are not seen by
// it.
thread_local FetchRecord* recording = nullptr;
// Called after each successful pread, so bytes served again from the buffer are not counted. Reads
// at the end of the file add no range.
void note_fetch(std::uint64_t offset, ssize_t got) {
  if (recording && got > 0) recording->add(offset, static_cast<std::uint64_t>(got));
}
}  // namespace

// Records nest like a stack: the new one takes over and the destructor brings the outer one back.
// They must therefore end in reverse order, on the thread that made them, and an outer record
// misses what an inner one receives.
FetchRecord::FetchRecord() : outer_(std::exchange(recording, this)) {}
FetchRecord::~FetchRecord() { recording = outer_; }

std::uint64_t FetchRecord::bytes() const {
  std::uint64_t n = 0;
  for (const auto& r : ranges_) n += r.length;
  return n;
}

// Gives the largest number of ranges that cover one byte, by sweeping over the edges and counting
// open ranges. Ranges 0-10 and 5-15 give 2; 0-10 and 10-20 only touch and give 1.
std::size_t FetchRecord::most() const {
  // Starts and ends of the ranges in order of offset, an end before a start at the same offset.
  std::vector<std::pair<std::uint64_t, int>> edges;
  for (const auto& r : ranges_) {
    edges.emplace_back(r.offset, 1);
    edges.emplace_back(r.offset + r.length, -1);
  }
  // The pair order puts -1 before +1 at equal offsets. This relies on ranges not being empty: an
  // empty one would close before it opens and wrap the unsigned depth.
  std::sort(edges.begin(), edges.end());
  std::size_t depth = 0, most = 0;
  for (const auto& [at, step] : edges) {
    depth = step > 0 ? depth + 1 : depth - 1;
    most = std::max(most, depth);
  }
  return most;
}

Result<std::size_t> MemReader::read_some(std::uint8_t* dst, std::size_t n) {
  // Tested before the subtraction below, which would wrap for a position past the end.
  if (pos_ >= data_.size()) return std::size_t{0};
  std::size_t avail = data_.size() - static_cast<std::size_t>(pos_);
  std::size_t k = std::min(avail, n);
  TAVRIN_ASSERT(pos_ + k <= data_.size(), "a read stays inside the bytes");
  if (k) std::memcpy(dst, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

// Takes over the descriptor, which the destructor closes. The buffer holds at least 16 bytes,
// whatever size is asked for.
FileReader::FileReader(int fd, std::size_t buffer_size) : fd_(fd), buf_(std::max<std::size_t>(buffer_size, 16)) {}

FileReader::FileReader(FileReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buf_(std::move(o.buf_)),
      buf_start_(o.buf_start_),
      buf_len_(o.buf_len_),
      pos_(o.pos_),
      fetched_(o.fetched_) {}

FileReader& FileReader::operator=(FileReader&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before it is overwritten, or it would leak. The
    // self-assignment test keeps this from closing the one about to be kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    buf_start_ = o.buf_start_;
    buf_len_ = o.buf_len_;
    pos_ = o.pos_;
    fetched_ = o.fetched_;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileReader> FileReader::open(const std::filesystem::path& path, std::size_t buffer_size) {
  auto fd = common::open_regular_file(path);
  if (!fd) {
    if (fd.error() == std::errc::invalid_argument) return fail(error::Error::io(path.string() + " is not a regular file"));
    return fail(os_error(fd.error().value()));
  }
  return FileReader(*fd, buffer_size);
}

Result<std::size_t> FileReader::read_some(std::uint8_t* dst, std::size_t n) {
  if (n == 0) return std::size_t{0};
  // Serve from the buffer when the position lies inside it.
  if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) {
    std::size_t off = static_cast<std::size_t>(pos_ - buf_start_);
    // Only the rest of the buffer is served, even if the file has more. With bytes 100 to 199
    // buffered, a read of 50 at 190 returns 10, and the next call refills.
    std::size_t k = std::min(n, buf_len_ - off);
    TAVRIN_ASSERT(buf_len_ <= buf_.size() && off + k <= buf_len_, "a buffered read stays inside what was read");
    std::memcpy(dst, buf_.data() + off, k);
    pos_ += k;
    return k;
  }
  // Such a position does not fit off_t and would turn negative in the cast, so it counts as past
  // the end.
  if (pos_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  // Large reads bypass the buffer.
  if (n >= buf_.size()) return fetch_at_position(dst, n);
  for (;;) {
    // pread takes the offset as an argument and leaves the descriptor's own offset alone, so pos_
    // alone decides where reading happens. A call interrupted by a signal is repeated.
    ssize_t got = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(pos_));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    fetched_ += static_cast<std::uint64_t>(got);
    note_fetch(pos_, got);
    buf_start_ = pos_;
    buf_len_ = static_cast<std::size_t>(got);
    break;
  }
  if (buf_len_ == 0) return std::size_t{0};
  TAVRIN_ASSERT(buf_len_ <= buf_.size(), "the system read no more than the buffer holds");
  std::size_t k = std::min(n, buf_len_);
  std::memcpy(dst, buf_.data(), k);
  pos_ += k;
  return k;
}

// Goes to the system even when the buffer already holds the bytes.
Result<std::size_t> FileReader::fetch_some(std::uint8_t* dst, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (pos_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  return fetch_at_position(dst, n);
}

// Callers have already excluded n == 0 and positions beyond off_t. The buffer and its range stay
// untouched, so they remain usable for later small reads.
Result<std::size_t> FileReader::fetch_at_position(std::uint8_t* dst, std::size_t n) {
  for (;;) {
    ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(pos_));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    fetched_ += static_cast<std::uint64_t>(got);
    note_fetch(pos_, got);
    pos_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

// Only notes the position, so seeking past the end succeeds and shows up as a read of 0 bytes. The
// buffer is kept, which makes short jumps back and forth cheap.
Result<void> FileReader::seek(std::uint64_t pos) {
  pos_ = pos;
  return {};
}

Result<std::uint64_t> FileReader::size() {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return fail(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// On failure the bytes read so far are already in dst and the position has moved. A length of 0
// succeeds without a read.
Result<void> read_exact(Reader& r, std::uint8_t* dst, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    std::size_t got = TAVRIN_TRY(r.read_some(dst + done, n - done));
    if (got == 0) return fail(error::Error::fill_buffer());
    done += got;
  }
  return {};
}

Result<void> seek_relative(Reader& r, std::int64_t delta) {
  std::uint64_t pos = r.position();
  if (delta < 0) {
    // Negating the smallest int64_t directly would overflow. For -2^63, delta + 1 negates to 2^63
    // - 1, and adding 1 as unsigned gives 2^63.
    std::uint64_t back = static_cast<std::uint64_t>(-(delta + 1)) + 1;
    if (back > pos) return fail(error::Error::io("invalid seek to a negative or overflowing position"));
    return r.seek(pos - back);
  }
  std::uint64_t fwd = static_cast<std::uint64_t>(delta);
  if (pos > std::numeric_limits<std::uint64_t>::max() - fwd)
    return fail(error::Error::io("invalid seek to a negative or overflowing position"));
  return r.seek(pos + fwd);
}

// Moves the position without checking that the bytes exist; running past the end appears at the
// next read.
Result<void> skip(Reader& r, std::uint64_t length) {
  // Lengths up to 2^63 - 1 are valid relative seeks; larger ones cannot be.
  if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(error::Error::io("invalid seek to a negative or overflowing position"));
  return seek_relative(r, static_cast<std::int64_t>(length));
}

Result<std::vector<std::uint8_t>> read_declared(Reader& r, std::uint64_t n) {
  // A declared length is not trusted: the buffer grows by at most one step ahead of the data read.
  constexpr std::uint64_t kStep = 64 * 1024;
  std::vector<std::uint8_t> out;
  std::uint64_t left = n;
  // Hitting the end early is no error here, and the result is just shorter. If 1,000,000 bytes are
  // declared and 100 exist, the buffer grows to 65,536, shrinks to 100, and the next read of 0
  // ends the loop.
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min(left, kStep));
    const std::size_t have = out.size();
    out.resize(have + want);
    std::size_t got = TAVRIN_TRY(r.read_some(out.data() + have, want));
    out.resize(have + got);
    if (got == 0) break;
    left -= got;
  }
  return out;
}

Result<std::vector<std::uint8_t>> read_declared_exact(Reader& r, std::uint64_t n) {
  auto out = TAVRIN_TRY(read_declared(r, n));
  // A short result is reported as unexpected_eof, while read_exact uses fill_buffer; parse_val
  // tells the two apart.
  if (out.size() != n) return fail(error::Error::unexpected_eof());
  return out;
}

namespace {
template <class T>
Result<T> read_be(Reader& r) {
  std::uint8_t b[sizeof(T)];
  TAVRIN_TRY_VOID(read_exact(r, b, sizeof b));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | b[i];
  return static_cast<T>(v);
}
template <class T>
Result<T> read_le(Reader& r) {
  std::uint8_t b[sizeof(T)];
  TAVRIN_TRY_VOID(read_exact(r, b, sizeof b));
  std::uint64_t v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = (v << 8) | b[i];
  return static_cast<T>(v);
}
}  // namespace

Result<std::uint16_t> le_u16(Reader& r) { return read_le<std::uint16_t>(r); }
Result<std::uint32_t> le_u32(Reader& r) { return read_le<std::uint32_t>(r); }

Result<std::uint8_t> be_u8(Reader& r) { return read_be<std::uint8_t>(r); }
Result<std::int8_t> be_i8(Reader& r) { return read_be<std::int8_t>(r); }
Result<std::uint16_t> be_u16(Reader& r) { return read_be<std::uint16_t>(r); }
Result<std::int16_t> be_i16(Reader& r) { return read_be<std::int16_t>(r); }
Result<std::uint32_t> be_u32(Reader& r) { return read_be<std::uint32_t>(r); }
Result<std::int32_t> be_i32(Reader& r) { return read_be<std::int32_t>(r); }
Result<std::uint64_t> be_u64(Reader& r) { return read_be<std::uint64_t>(r); }
Result<std::int64_t> be_i64(Reader& r) { return read_be<std::int64_t>(r); }

}  // namespace media_metadata::io
