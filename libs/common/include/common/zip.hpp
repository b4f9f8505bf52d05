// Zip archives over libzip: reading entries with bounded sizes (an archive is outside input: its
// declared sizes are checked and every read is capped by what was really inflated), and writing
// archives whose entries come from memory or from open files.
//
//   auto zip = common::zip::Reader::open(path);              // or Reader::open_buffer(bytes)
//   for (const auto& e : zip->entries()) ...                 // name, sizes, method, Unix mode
//   auto text = zip->read(e.index, 64 << 20);                // whole entry, refused past the cap
//
//   auto w = common::zip::Writer::create(out);               // replaces `out` only when closed well
//   w->add_buffer("a.json", bytes, {}); w->add_file("b.png", path, {}); w->close();
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace common::zip {

// One entry of the central directory.
struct Entry {
  std::uint64_t index = 0;
  std::string name;             // as stored; names without the UTF-8 flag are read as CP437
  std::uint64_t size = 0;       // uncompressed size the archive declares
  std::uint64_t comp_size = 0;  // compressed size the archive declares
  std::uint16_t method = 0;     // 0 stored, 8 deflate, ...
  bool encrypted = false;
  // The Unix mode (type and permission bits) when the entry was written on a Unix system and carries
  // one; none otherwise (no Unix attributes).
  std::optional<std::uint32_t> unix_mode;

  // A name ending with "/" or "\".
  bool is_directory() const;
  // A symbolic link by its Unix mode.
  bool is_symlink() const;
};

// Why a read failed.
enum class ReadFailure {
  Open,      // the entry cannot be opened (encrypted without password, unknown method, ...)
  Read,      // inflating or reading failed (damaged data, CRC mismatch)
  TooLarge,  // declared or inflated size past the caller's limit
};
struct ReadError {
  ReadFailure kind = ReadFailure::Read;
  std::string message;
};

class Reader;

// An entry open for reading in pieces.
class EntryStream {
public:
  EntryStream(EntryStream&&) noexcept;
  EntryStream& operator=(EntryStream&&) noexcept;
  ~EntryStream();
  // Up to out.size() bytes; 0 at the end.
  common::Expected<std::size_t, ReadError> read(std::span<std::byte> out);

private:
  friend class Reader;
  explicit EntryStream(void* file) : file_(file) {}
  void* file_ = nullptr;
};

class Reader {
public:
  friend class Writer;
  // Opens an archive file read-only. The error is libzip's text ("Not a zip archive", ...).
  static common::Expected<Reader, std::string> open(const std::filesystem::path& path);
  // An archive in memory; the bytes must outlive the reader.
  static common::Expected<Reader, std::string> open_buffer(std::span<const std::byte> bytes);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  std::uint64_t size() const;
  // The entry at an index; the error is libzip's text.
  common::Expected<Entry, std::string> entry(std::uint64_t index) const;
  // Every entry in index order; entries whose record cannot be read are left out.
  std::vector<Entry> entries() const;

  // Opens one entry (no password is given).
  common::Expected<EntryStream, ReadError> open_entry(std::uint64_t index) const;
  // The whole entry, at most `limit` bytes: refused (TooLarge) when its declared size is larger, and
  // when inflating yields more than `limit` bytes whatever the archive declared.
  common::Expected<std::string, ReadError> read(std::uint64_t index, std::uint64_t limit) const;
  // Streams the entry to `sink` in pieces, refusing past `limit` bytes like `read`; a sink that
  // returns an error text stops the copy with that text (kind Read).
  common::Expected<std::uint64_t, ReadError> copy_to(
      std::uint64_t index, std::uint64_t limit,
      const std::function<common::Expected<void, std::string>(std::span<const std::byte>)>& sink) const;

private:
  explicit Reader(void* archive) : za_(archive) {}
  void* za_ = nullptr;
};

// The modification time written into entries: a DOS date and time, as broken-down UTC fields.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  // The UTC calendar time of `t` (libzip's own conversion goes through local time; this does not).
  static DosTime utc(std::time_t t);
};

struct EntryOptions {
  int level = 6;  // Deflate level
  DosTime mtime;
  // External attributes as a Unix mode (for example 0100644); none leaves libzip's default.
  std::optional<std::uint32_t> unix_mode;
};

class Writer {
public:
  // Starts an archive that replaces `path` when closed: libzip writes a temporary file beside it and
  // renames it at the end, so a failed or abandoned archive leaves any earlier file as it was.
  static common::Expected<Writer, std::string> create(const std::filesystem::path& path);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();  // discards an archive that was not closed

  // An entry from memory; the bytes are copied.
  common::Expected<void, std::string> add_buffer(std::string_view name, std::string_view bytes,
                                                            const EntryOptions& options);
  // An entry holding a regular file's bytes. The file is checked now (a FIFO, a device or a folder
  // is refused with the system's text) and read when the archive is closed, one file at a time, so
  // memory and descriptors stay bounded however many files an archive holds.
  common::Expected<void, std::string> add_file(std::string_view name, const std::filesystem::path& path,
                                                          const EntryOptions& options);
  // A folder entry ("name/"), with no data.
  common::Expected<void, std::string> add_directory(std::string_view name, const EntryOptions& options);
  // An entry holding another archive's entry, inflated and compressed again when this archive is
  // closed; `from` must stay open until then.
  common::Expected<void, std::string> add_from(std::string_view name, const Reader& from, std::uint64_t index,
                                                          const EntryOptions& options);
  // Writes the central directory and renames the archive into place. An archive without entries is
  // written as the bare end record (libzip itself would write no file at all).
  common::Expected<void, std::string> close();
  // Names already added, in order.
  const std::vector<std::string>& names() const { return names_; }

private:
  Writer(void* archive, std::filesystem::path path) : za_(archive), path_(std::move(path)) {}
  common::Expected<void, std::string> add_source(std::string_view name, void* source, const EntryOptions& options);
  common::Expected<void, std::string> finish_entry(std::int64_t index, const EntryOptions& options);
  void* za_ = nullptr;
  std::filesystem::path path_;
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<std::string>> buffers_;  // kept alive until close
};

}  // namespace common::zip
