// Seekable byte readers and the big-endian helpers every reader uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "media_metadata/error.hpp"

namespace media_metadata::io {

// A seekable source of bytes. Seeking beyond the end is allowed; reads there give nothing.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes; 0 means the end of the data.
  virtual Result<std::size_t> read_some(std::uint8_t* dst, std::size_t n) = 0;
  // As read_some, without reading ahead of the `n` bytes into a buffer of the reader's own: for a reader
  // above that keeps what it reads.
  virtual Result<std::size_t> fetch_some(std::uint8_t* dst, std::size_t n) { return read_some(dst, n); }
  virtual Result<void> seek(std::uint64_t pos) = 0;
  virtual std::uint64_t position() const = 0;
  virtual Result<std::uint64_t> size() = 0;
};

// A cursor over bytes it does not own.
class MemReader final : public Reader {
 public:
  explicit MemReader(std::span<const std::uint8_t> data) : data_(data) {}
  Result<std::size_t> read_some(std::uint8_t* dst, std::size_t n) override;
  Result<void> seek(std::uint64_t pos) override {
    pos_ = pos;
    return {};
  }
  std::uint64_t position() const override { return pos_; }
  Result<std::uint64_t> size() override { return data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
  std::uint64_t pos_ = 0;
};

// A cursor over bytes it owns.
class OwnedMemReader final : public Reader {
 public:
  explicit OwnedMemReader(std::vector<std::uint8_t> data) : data_(std::move(data)), view_(data_) {}
  Result<std::size_t> read_some(std::uint8_t* dst, std::size_t n) override { return view_.read_some(dst, n); }
  Result<void> seek(std::uint64_t pos) override { return view_.seek(pos); }
  std::uint64_t position() const override { return view_.position(); }
  Result<std::uint64_t> size() override { return view_.size(); }

 private:
  std::vector<std::uint8_t> data_;
  MemReader view_;
};

// A file read through a buffer (8 KiB by default). Seeks inside the buffer keep it.
class FileReader final : public Reader {
 public:
  static Result<FileReader> open(const std::filesystem::path& path, std::size_t buffer_size = 8192);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override;

  Result<std::size_t> read_some(std::uint8_t* dst, std::size_t n) override;
  Result<void> seek(std::uint64_t pos) override;
  std::uint64_t position() const override { return pos_; }
  Result<std::uint64_t> size() override;

  Result<std::size_t> fetch_some(std::uint8_t* dst, std::size_t n) override;

  // Bytes fetched from the operating system so far.
  std::uint64_t bytes_fetched() const { return fetched_; }

 private:
  FileReader(int fd, std::size_t buffer_size);
  Result<std::size_t> fetch_at_position(std::uint8_t* dst, std::size_t n);
  int fd_ = -1;
  std::vector<std::uint8_t> buf_;
  std::uint64_t buf_start_ = 0;  // file offset of buf_[0]
  std::size_t buf_len_ = 0;
  std::uint64_t pos_ = 0;
  std::uint64_t fetched_ = 0;
};

// Records the ranges every file reader of the calling thread fetches from the operating system while it
// exists (the innermost one when they nest): what a call that opens its own readers, a whole parse, reads
// and how often it reads each byte. The offsets of different files fall together.
class FetchRecord {
 public:
  struct Range {
    std::uint64_t offset = 0, length = 0;
  };
  FetchRecord();
  ~FetchRecord();
  FetchRecord(const FetchRecord&) = delete;
  FetchRecord& operator=(const FetchRecord&) = delete;

  const std::vector<Range>& ranges() const { return ranges_; }
  std::uint64_t bytes() const;
  // The most fetches of any one byte (0 when nothing was fetched).
  std::size_t most() const;
  void add(std::uint64_t offset, std::uint64_t length) { ranges_.push_back({offset, length}); }

 private:
  std::vector<Range> ranges_;
  FetchRecord* outer_;
};

// Reads exactly `n` bytes; a short source is IoError "failed to fill whole buffer".
Result<void> read_exact(Reader& r, std::uint8_t* dst, std::size_t n);
// Moves by `delta` bytes from the current position.
Result<void> seek_relative(Reader& r, std::int64_t delta);
// Moves forward by an unsigned length (a declared length from the file).
Result<void> skip(Reader& r, std::uint64_t length);

// Reads at most `n` bytes, growing the buffer with what actually arrives.
Result<std::vector<std::uint8_t>> read_declared(Reader& r, std::uint64_t n);
// As read_declared; fewer than `n` bytes is IoError "unexpected end of file".
Result<std::vector<std::uint8_t>> read_declared_exact(Reader& r, std::uint64_t n);

Result<std::uint8_t> be_u8(Reader& r);
Result<std::int8_t> be_i8(Reader& r);
Result<std::uint16_t> be_u16(Reader& r);
Result<std::int16_t> be_i16(Reader& r);
Result<std::uint32_t> be_u32(Reader& r);
Result<std::int32_t> be_i32(Reader& r);
Result<std::uint64_t> be_u64(Reader& r);
Result<std::int64_t> be_i64(Reader& r);

Result<std::uint16_t> le_u16(Reader& r);
Result<std::uint32_t> le_u32(Reader& r);

}  // namespace media_metadata::io
