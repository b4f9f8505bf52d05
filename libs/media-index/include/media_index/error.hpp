#pragma once
// The one error of the media index: a failure of a facility underneath (file system, database,
// metadata readers, change events), kept as it came, or a condition of the index itself.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <media_metadata/error.hpp>
#include <tavrin/sql/sql.hpp>

#include "common/result.hpp"

namespace media_index::error {

// I/O errors of our own that the system has no number for.
enum class IoCode { UnexpectedEof = 1 };
const std::error_category& io_category();
inline std::error_code make_error_code(IoCode c) { return {static_cast<int>(c), io_category()}; }

// The name of an I/O error's kind, as logs show it: "NotFound", "PermissionDenied", "TimedOut", ...
std::string io_kind_name(const std::error_code& ec);
// The text of an I/O error: the system's message and its number, "No such file or directory (os error 2)".
std::string io_text(const std::error_code& ec);
// True exactly for the not-found kind (ENOENT): the file, or a folder on its path, does not exist.
bool is_not_found(const std::error_code& ec);

struct Io {
  std::error_code code;
};
struct Watch {
  std::error_code code;
};
struct NotOnDisk {
  std::filesystem::path path;
};
struct Message {
  std::string text;
};
// Why a picture that was asked for is not there.
enum class PictureLack {
  Missing,  // a library or program it needs is not there
  Failed,   // the ffmpeg program failed on the file: it did not finish within its limit, was stopped, could
            // not start or was killed, or the file could not be opened for it
  Refused,  // the decoder of its kind (libjpeg, libpng) refused the picture: a JPEG or PNG cut short
  Unsaved,  // it was made, and the cache did not take it
};
// A picture that was asked for and could not be made (`lack` says why: a library or program it needs is
// missing, the program failed, its decoder refused it), or could not be saved in the cache. `written`: the
// file's row was written by this call (else it was found current).
struct Unpictured {
  std::string why;
  bool written = false;
  PictureLack lack = PictureLack::Missing;
};

class Error {
public:
  enum class Kind { Io, Database, MetadataParse, Watch, NotOnDisk, Message, Unpictured };

  Error(Io e) : v_(std::move(e)) {}
  Error(tavrin_app_lib::sql::SqlError e) : v_(std::move(e)) {}
  Error(media_metadata::error::Error e) : v_(std::move(e)) {}
  Error(Watch e) : v_(std::move(e)) {}
  Error(NotOnDisk e) : v_(std::move(e)) {}
  Error(Message e) : v_(std::move(e)) {}
  Error(Unpictured e) : v_(std::move(e)) {}

  static Error io(std::error_code ec) { return Io{ec}; }
  static Error not_on_disk(std::filesystem::path p) { return NotOnDisk{std::move(p)}; }
  static Error message(std::string text) { return Message{std::move(text)}; }
  static Error unpictured(std::string why, bool written = false, PictureLack lack = PictureLack::Missing) {
    return Unpictured{std::move(why), written, lack};
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The I/O error held by the I/O variant, else none.
  const std::error_code* io_code() const {
    auto* io = std::get_if<Io>(&v_);
    return io ? &io->code : nullptr;
  }
  const tavrin_app_lib::sql::SqlError* database() const {
    return std::get_if<tavrin_app_lib::sql::SqlError>(&v_);
  }
  const media_metadata::error::Error* metadata() const { return std::get_if<media_metadata::error::Error>(&v_); }
  // Why the picture could not be made, for the unpictured variant; else none.
  const std::string* unpictured_why() const {
    auto* u = std::get_if<Unpictured>(&v_);
    return u ? &u->why : nullptr;
  }
  // For the unpictured variant: why the picture is not there; else none.
  std::optional<PictureLack> unpictured_lack() const {
    auto* u = std::get_if<Unpictured>(&v_);
    return u ? std::optional<PictureLack>(u->lack) : std::nullopt;
  }
  // For the unpictured variant: whether the file's row was written by the call that failed so.
  bool unpictured_written() const {
    auto* u = std::get_if<Unpictured>(&v_);
    return u && u->written;
  }
  const std::filesystem::path* not_on_disk_path() const {
    auto* n = std::get_if<NotOnDisk>(&v_);
    return n ? &n->path : nullptr;
  }

  // "IO error: …", "Database error: …", "Metadata parse error: …", "Watch error: …", "文件不在盘上: …",
  // "缩略图无法生成: …", or the text.
  std::string display() const;

private:
  std::variant<Io, tavrin_app_lib::sql::SqlError, media_metadata::error::Error, Watch, NotOnDisk, Message, Unpictured> v_;
};

}  // namespace media_index::error

namespace media_index {
template <class T>
using Result = common::Expected<T, error::Error>;
}

template <>
struct std::is_error_code_enum<media_index::error::IoCode> : std::true_type {};
