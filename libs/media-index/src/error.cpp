/*
 * Turns error codes and the alternatives of Error into names and into text for people. A category
 * of its own carries the short-read error, which has no errno. io_kind_name() and io_text() look
 * at the category before they trust the number, and Error::display() puts a prefix on that text
 * according to the alternative held.
 */
#include "media_index/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include <common/utf8.hpp>

#include "common/os_error.hpp"

namespace media_index::error {

namespace {
class IoCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "media_index::io"; }
  std::string message(int c) const override {
    switch (static_cast<IoCode>(c)) {
      case IoCode::UnexpectedEof: return "failed to fill whole buffer";
    }
    // An error_code can carry any integer, so a value outside the enum still gets a text.
    return "unknown I/O error";
  }
};
}  // namespace

const std::error_category& io_category() {
  // Error categories are compared by address, so every code has to refer to this one object.
  static const IoCategory c;
  return c;
}

// The category is compared as well as the number: an ENOENT in the generic category does not count
// as not found here.
bool is_not_found(const std::error_code& ec) { return ec.category() == std::system_category() && ec.value() == ENOENT; }

std::string io_kind_name(const std::error_code& ec) {
  // Decided before the switch because the values of this category are not errno numbers and could
  // coincide with one.
  if (ec.category() == io_category()) return "UnexpectedEof";
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return "Other";
  switch (ec.value()) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ETIMEDOUT: return "TimedOut";
    case EEXIST: return "AlreadyExists";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case ENAMETOOLONG: return "InvalidFilename";
    case EAGAIN: return "WouldBlock";
    case EIO: return "Uncategorized";
    // A missing device shares its name with a missing file, yet is_not_found() answers false for
    // both of these codes.
    case ENODEV:
    case ENXIO: return "NotFound";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENETDOWN: return "NetworkDown";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EBUSY: return "ResourceBusy";
    case EFBIG: return "FileTooLarge";
    case ENOMEM: return "OutOfMemory";
    default: return "Other";
  }
}

std::string io_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return common::os_error_text(ec);
  return ec.message();
}

std::string Error::display() const {
  // std::visit needs an overload for each alternative, so a new alternative without a text does
  // not compile.
  struct Visitor {
    std::string operator()(const Io& e) const { return "IO error: " + io_text(e.code); }
    std::string operator()(const tavrin_app_lib::sql::SqlError& e) const { return "Database error: " + e.message(); }
    std::string operator()(const media_metadata::error::Error& e) const { return "Metadata parse error: " + e.display(); }
    std::string operator()(const Watch& e) const { return "Watch error: " + io_text(e.code); }
    // A path is raw bytes and need not be valid UTF-8, hence the lossy conversion for display.
    std::string operator()(const NotOnDisk& e) const { return "文件不在盘上: " + common::lossy_utf8(e.path.native()); }
    std::string operator()(const Message& e) const { return e.text; }
    std::string operator()(const Unpictured& e) const { return "缩略图无法生成: " + e.why; }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace media_index::error
