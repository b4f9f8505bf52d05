/*
 * Reads and writes zip archives through libzip, which is loaded at first use. Opening or creating
 * checks that the library is there; later calls rely on that, since a handle comes only from those
 * functions. Reading goes from an index to an entry's details or its stream, and copy_to passes
 * the stream on piece by piece under a size limit. Writing only registers sources: libzip reads
 * them when the writer is closed, so the data behind them must last until then. Failures come back
 * as values carrying libzip's or the system's text.
 */
#include "common/result.hpp"
#include "common/zip.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/file.hpp"
#include "common/shared_library.hpp"

namespace common::zip {

namespace {

// libzip is loaded on first use: most runs of the program never touch an archive.
#define TAVRIN_ZIP_FUNCTIONS(X) X(zip_close) X(zip_dir_add) X(zip_discard) X(zip_error_fini) \
  X(zip_error_init) X(zip_error_init_with_code) X(zip_error_strerror) X(zip_fclose) X(zip_file_add) \
  X(zip_file_get_external_attributes) X(zip_file_set_dostime) X(zip_file_set_external_attributes) \
  X(zip_file_strerror) X(zip_fopen_index) X(zip_fread) X(zip_get_num_entries) X(zip_open) \
  X(zip_open_from_source) X(zip_set_file_compression) X(zip_source_buffer) X(zip_source_buffer_create) \
  X(zip_source_file) X(zip_source_free) X(zip_source_zip) X(zip_stat_index) X(zip_stat_init) X(zip_strerror)
// lib() offers the functions named in the list above, so a new libzip call needs its name there
// first.
TAVRIN_LAZY_API(ZipApi, "libzip.so.4", "libzip4", TAVRIN_ZIP_FUNCTIONS)

const ZipApi& lib() { return ZipApi::get(); }

zip_t* za(void* p) { return static_cast<zip_t*>(p); }

std::string error_text(int code) {
  zip_error_t e;
  // zip_open reports a bare number, so an error object is built to get its text. The text belongs
  // to that object and is copied before zip_error_fini releases it.
  lib().zip_error_init_with_code(&e, code);
  std::string text = lib().zip_error_strerror(&e);
  lib().zip_error_fini(&e);
  return text;
}

// The text belongs to the archive, so this must be called before the handle is discarded.
std::string archive_error(zip_t* z) { return lib().zip_strerror(z); }

constexpr std::uint32_t kTypeMask = 0170000;
// The file type sits in the top four bits of a Unix mode: 0120777 & 0170000 is 0120000, a symbolic
// link.
constexpr std::uint32_t kSymlink = 0120000;

}  // namespace

// Judged by the name alone, with either slash; the check for an empty name guards back().
bool Entry::is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
bool Entry::is_symlink() const { return unix_mode && (*unix_mode & kTypeMask) == kSymlink; }

// ---------------------------------------------------------------------------------------------
// Reading

EntryStream::EntryStream(EntryStream&& o) noexcept : file_(std::exchange(o.file_, nullptr)) {}
EntryStream& EntryStream::operator=(EntryStream&& o) noexcept {
  if (this != &o) {
    // The stream held so far is closed before its handle is replaced, and the source is left null
    // so that its destructor closes nothing.
    if (file_) lib().zip_fclose(static_cast<zip_file_t*>(file_));
    file_ = std::exchange(o.file_, nullptr);
  }
  return *this;
}
EntryStream::~EntryStream() {
  if (file_) lib().zip_fclose(static_cast<zip_file_t*>(file_));
}

common::Expected<std::size_t, ReadError> EntryStream::read(std::span<std::byte> out) {
  auto* f = static_cast<zip_file_t*>(file_);
  // A moved-from stream reads as one at its end: 0 means no more data.
  if (!f) return 0;
  zip_int64_t n = lib().zip_fread(f, out.data(), out.size());
  if (n < 0) return std::unexpected(ReadError{ReadFailure::Read, lib().zip_file_strerror(f)});
  return static_cast<std::size_t>(n);
}

common::Expected<Reader, std::string> Reader::open(const std::filesystem::path& path) {
  if (!lib().complete) return std::unexpected(lib().error);
  int err = 0;
  zip_t* z = lib().zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return std::unexpected(error_text(err));
  return Reader(z);
}

common::Expected<Reader, std::string> Reader::open_buffer(std::span<const std::byte> bytes) {
  if (!lib().complete) return std::unexpected(lib().error);
  zip_error_t e;
  lib().zip_error_init(&e);
  // The 0 tells libzip not to free the bytes. It does not copy them either, so the caller's buffer
  // must outlive the Reader.
  zip_source_t* src = lib().zip_source_buffer_create(bytes.data(), bytes.size(), 0, &e);
  if (!src) {
    std::string text = lib().zip_error_strerror(&e);
    lib().zip_error_fini(&e);
    return std::unexpected(text);
  }
  zip_t* z = lib().zip_open_from_source(src, ZIP_RDONLY, &e);
  if (!z) {
    std::string text = lib().zip_error_strerror(&e);
    lib().zip_error_fini(&e);
    // The archive takes over the source only when opening succeeds; on failure it is still ours to
    // free.
    lib().zip_source_free(src);
    return std::unexpected(text);
  }
  lib().zip_error_fini(&e);
  return Reader(z);
}

Reader::Reader(Reader&& o) noexcept : za_(std::exchange(o.za_, nullptr)) {}
Reader& Reader::operator=(Reader&& o) noexcept {
  if (this != &o) {
    if (za_) lib().zip_discard(za(za_));
    za_ = std::exchange(o.za_, nullptr);
  }
  return *this;
}
Reader::~Reader() {
  // Discarding releases the archive without writing anything back.
  if (za_) lib().zip_discard(za(za_));
}

std::uint64_t Reader::size() const {
  zip_int64_t n = lib().zip_get_num_entries(za(za_), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

common::Expected<Entry, std::string> Reader::entry(std::uint64_t index) const {
  zip_stat_t st;
  lib().zip_stat_init(&st);
  if (lib().zip_stat_index(za(za_), index, 0, &st) != 0) return std::unexpected(archive_error(za(za_)));
  Entry e;
  e.index = index;
  // libzip marks in `valid` which fields it filled in; the others keep the defaults of Entry.
  if (st.valid & ZIP_STAT_NAME && st.name) e.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) e.comp_size = st.comp_size;
  if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
  if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) e.encrypted = st.encryption_method != ZIP_EM_NONE;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (lib().zip_file_get_external_attributes(za(za_), index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    // Archives made on Unix keep the mode in the upper 16 bits: 0x81A40000 gives 0x81A4, which is
    // 0100644. A mode of 0 counts as none recorded.
    std::uint32_t mode = attributes >> 16;
    if (mode != 0) e.unix_mode = mode;
  }
  return e;
}

// Entries whose details cannot be read are left out, so a position in the result may differ from
// the archive's index; use Entry::index to open one.
std::vector<Entry> Reader::entries() const {
  std::vector<Entry> out;
  const std::uint64_t n = size();
  for (std::uint64_t i = 0; i < n; ++i)
    if (auto e = entry(i)) out.push_back(std::move(*e));
  return out;
}

common::Expected<EntryStream, ReadError> Reader::open_entry(std::uint64_t index) const {
  zip_file_t* f = lib().zip_fopen_index(za(za_), index, 0);
  if (!f) return std::unexpected(ReadError{ReadFailure::Open, archive_error(za(za_))});
  return EntryStream(f);
}

common::Expected<std::uint64_t, ReadError> Reader::copy_to(
    std::uint64_t index, std::uint64_t limit,
    const std::function<common::Expected<void, std::string>(std::span<const std::byte>)>& sink) const {
  // The declared size is checked first, to refuse a large entry before inflating any of it. It is
  // only a claim, so the loop counts the real bytes as well.
  auto e = TAVRIN_TRY_MAP(entry(index), ([&](auto&& err) { return ReadError{ReadFailure::Read, err}; }));
  if (e.size > limit)
    return std::unexpected(ReadError{ReadFailure::TooLarge, "entry declares " + std::to_string(e.size) +
                                                                " bytes, more than the limit of " +
                                                                std::to_string(limit)});
  auto stream = TAVRIN_TRY(open_entry(index));
  std::array<std::byte, 64 * 1024> buf;
  std::uint64_t total = 0;
  for (;;) {
    auto n = TAVRIN_TRY(stream.read(buf));
    if (n == 0) break;
    total += n;
    // Checked before the sink sees the piece, so the sink never gets more than `limit` bytes. It
    // may already hold earlier pieces when an error comes back. An entry of exactly `limit` bytes
    // passes.
    if (total > limit)
      return std::unexpected(
          ReadError{ReadFailure::TooLarge, "entry inflates past the limit of " + std::to_string(limit) + " bytes"});
    if (auto r = sink(std::span<const std::byte>(buf.data(), n)); !r)
      return std::unexpected(ReadError{ReadFailure::Read, r.error()});
  }
  return total;
}

common::Expected<std::string, ReadError> Reader::read(std::uint64_t index, std::uint64_t limit) const {
  std::string out;
  // The pieces gathered before a failure are dropped; the caller gets the whole entry or an error.
  TAVRIN_TRY_VOID(copy_to(index, limit, [&](std::span<const std::byte> piece) -> common::Expected<void, std::string> {
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  }));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

DosTime DosTime::utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // DOS dates run from 1980 to 2107.
  if (tm.tm_year < 80) return DosTime{0, static_cast<std::uint16_t>((1 << 5) | 1)};
  // Only the year is clamped; month, day and time stay. 207 - 80 is 127, the most that the seven
  // bits for the year hold.
  if (tm.tm_year > 207) tm.tm_year = 207;
  DosTime d;
  // Seconds are stored in steps of two. 2024-03-15 12:30:45 gives the time 12 << 11 | 30 << 5 | 22
  // = 25558 and the date 44 << 9 | 3 << 5 | 15 = 22639.
  d.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  d.date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return d;
}

common::Expected<Writer, std::string> Writer::create(const std::filesystem::path& path) {
  if (!lib().complete) return std::unexpected(lib().error);
  int err = 0;
  // Truncating starts from an empty archive whatever stood at the path; libzip writes the new one
  // at close().
  zip_t* z = lib().zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return std::unexpected(error_text(err));
  return Writer(z, path);
}

Writer::Writer(Writer&& o) noexcept
    : za_(std::exchange(o.za_, nullptr)),
      path_(std::move(o.path_)),
      names_(std::move(o.names_)),
      buffers_(std::move(o.buffers_)) {}
Writer& Writer::operator=(Writer&& o) noexcept {
  if (this != &o) {
    // The old archive goes first, because its sources may point into the buffers replaced below.
    if (za_) lib().zip_discard(za(za_));
    za_ = std::exchange(o.za_, nullptr);
    path_ = std::move(o.path_);
    names_ = std::move(o.names_);
    buffers_ = std::move(o.buffers_);
  }
  return *this;
}
Writer::~Writer() {
  // A writer destroyed without close() drops what was added.
  if (za_) lib().zip_discard(za(za_));
}

// Sets what libzip keeps apart from the data. The index must come from a successful add, as the
// cast would turn a negative one into a huge number.
common::Expected<void, std::string> Writer::finish_entry(std::int64_t index, const EntryOptions& options) {
  auto i = static_cast<zip_uint64_t>(index);
  if (lib().zip_set_file_compression(za(za_), i, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(options.level)) != 0 ||
      lib().zip_file_set_dostime(za(za_), i, options.mtime.time, options.mtime.date, 0) != 0)
    return std::unexpected(archive_error(za(za_)));
  if (options.unix_mode &&
      lib().zip_file_set_external_attributes(za(za_), i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(*options.unix_mode) << 16) != 0)
    return std::unexpected(archive_error(za(za_)));
  return {};
}

// Takes over `source` in every case. A null one means that libzip could not create it, and the
// reason is then on the archive.
common::Expected<void, std::string> Writer::add_source(std::string_view name, void* source, const EntryOptions& options) {
  auto* src = static_cast<zip_source_t*>(source);
  if (!src) return std::unexpected(archive_error(za(za_)));
  std::string n(name);
  zip_int64_t idx = lib().zip_file_add(za(za_), n.c_str(), src, ZIP_FL_ENC_GUESS);
  if (idx < 0) {
    // libzip owns the source only once the entry is added.
    lib().zip_source_free(src);
    return std::unexpected(archive_error(za(za_)));
  }
  // Recorded before the options are applied: the entry is in the archive even if finish_entry
  // fails, and close() takes an empty list to mean no entries.
  names_.push_back(std::move(n));
  return finish_entry(idx, options);
}

common::Expected<void, std::string> Writer::add_buffer(std::string_view name, std::string_view bytes,
                                                    const EntryOptions& options) {
  if (!za_) return std::unexpected(std::string("archive already closed"));
  // libzip keeps a plain pointer to these bytes until close(). The shared string keeps them at one
  // address while `buffers_` grows or the Writer is moved.
  auto copy = std::make_shared<std::string>(bytes);
  auto r = add_source(name, lib().zip_source_buffer(za(za_), copy->data(), copy->size(), 0), options);
  buffers_.push_back(std::move(copy));
  return r;
}

common::Expected<void, std::string> Writer::add_file(std::string_view name, const std::filesystem::path& path,
                                                  const EntryOptions& options) {
  if (!za_) return std::unexpected(std::string("archive already closed"));
  // Opened only to report a file that cannot be used now, with the system's message, instead of at
  // close(). The descriptor is not read from.
  auto fd = TAVRIN_TRY_MAP(open_regular_file(path), [&](auto&& e) { return e.message(); });
  ::close(fd);
  // Start 0 and length -1 take the whole file. Its content is read at close(), so the file must
  // still be there then.
  return add_source(name, lib().zip_source_file(za(za_), path.c_str(), 0, -1), options);
}

common::Expected<void, std::string> Writer::add_from(std::string_view name, const Reader& from, std::uint64_t index,
                                                  const EntryOptions& options) {
  if (!za_) return std::unexpected(std::string("archive already closed"));
  // The data is fetched from the other archive at close(), so `from` must stay open until then.
  // Time and mode come from `options`, not from the entry copied.
  return add_source(name, lib().zip_source_zip(za(za_), za(from.za_), index, 0, 0, -1), options);
}

common::Expected<void, std::string> Writer::add_directory(std::string_view name, const EntryOptions& options) {
  if (!za_) return std::unexpected(std::string("archive already closed"));
  std::string n(name);
  // libzip adds the final slash if the name lacks one. There is no data, so no compression is set
  // and finish_entry is not used.
  zip_int64_t idx = lib().zip_dir_add(za(za_), n.c_str(), ZIP_FL_ENC_GUESS);
  if (idx < 0) return std::unexpected(archive_error(za(za_)));
  names_.push_back(std::move(n));
  auto i = static_cast<zip_uint64_t>(idx);
  if (lib().zip_file_set_dostime(za(za_), i, options.mtime.time, options.mtime.date, 0) != 0)
    return std::unexpected(archive_error(za(za_)));
  if (options.unix_mode &&
      lib().zip_file_set_external_attributes(za(za_), i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(*options.unix_mode) << 16) != 0)
    return std::unexpected(archive_error(za(za_)));
  return {};
}

common::Expected<void, std::string> Writer::close() {
  if (!za_) return std::unexpected(std::string("archive already closed"));
  // libzip would remove the file rather than write an archive without entries, so that case is
  // written by hand.
  if (names_.empty()) {
    // The end-of-central-directory record alone: an archive of no entries.
    lib().zip_discard(za(za_));
    za_ = nullptr;
    static constexpr char kEmpty[22] = {'P', 'K', 5, 6};
    // With O_NOFOLLOW the open fails if the path itself is a symbolic link.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
    bool ok = ::write(fd, kEmpty, sizeof kEmpty) == static_cast<ssize_t>(sizeof kEmpty);
    // Saved because the close that follows may overwrite errno. An error from that close counts
    // only if the write went well.
    int saved = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      saved = errno;
    }
    if (!ok) return std::unexpected(std::error_code(saved, std::system_category()).message());
    return {};
  }
  if (lib().zip_close(za(za_)) != 0) {
    // A failed zip_close leaves the archive allocated: take its text first, then discard it. The
    // handle is cleared either way, so a second close() reports an archive already closed.
    std::string text = archive_error(za(za_));
    lib().zip_discard(za(za_));
    za_ = nullptr;
    buffers_.clear();
    return std::unexpected(text);
  }
  za_ = nullptr;
  // Only now may the bytes go, since zip_close has just read them.
  buffers_.clear();
  return {};
}

}  // namespace common::zip
