/*
 * Reads a regular file into a string in pieces of up to 64 KiB, applying the size cap while
 * reading and checking UTF-8 once at the end.
 */
#include "read_text.hpp"
#include "common/result.hpp"

#include <common/file.hpp>
#include <common/utf8.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"

namespace tavrin_app_lib::asr::files {

common::Expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto fd = TAVRIN_TRY_MAP(common::open_regular_file(path), common::os_error_text);
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(common::os_error_text(std::error_code(err, std::generic_category())));
    }
    if (n == 0) break;
    // Tested before the append, so bytes never grows past the cap; a file of exactly
    // kMaxTextFileBytes is accepted.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxTextFileBytes) {
      ::close(fd);
      return std::unexpected(fmt::format("the file is larger than {} bytes", kMaxTextFileBytes));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!common::valid_utf8(bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace tavrin_app_lib::asr::files
