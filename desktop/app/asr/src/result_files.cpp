/*
 * Derives the paths of JSON result files and writes such files so that a reader of the final name
 * finds either the old content or the complete new one. write_atomically fills a temporary file,
 * flushes it and renames it over the target; failures after its creation remove it.
 */
#include "common/result.hpp"
#include "tavrin/asr/result_files.hpp"

#include <common/uuid.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "tavrin/storage/user_data_dir.hpp"

namespace tavrin_app_lib::asr::result_files {

// Drops the folders and the last extension: "a/b.tar.gz" becomes "b.tar.json".
std::string result_file_name(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name) + ".json";
}

std::filesystem::path result_path(const std::filesystem::path& dir, std::string_view name) {
  return dir / result_file_name(name);
}

::tavrin_app_lib::error::Result<std::filesystem::path> results_dir(shell::App& app) {
  auto base = TAVRIN_TRY(storage_paths::user_data_dir(app));
  return base / std::string(kResultsDir);
}

// A C path string ends at the first NUL, so the system would see a shortened name.
bool is_refused_name(std::string_view name) { return name.find('\0') != std::string_view::npos; }

common::Expected<void, WriteFailure> write_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // Placed beside the target because rename cannot cross file systems.
  const auto tmp = path.parent_path() / ("." + path.filename().string() + "." + common::Uuid::new_v4().simple() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(WriteFailure{WriteFailure::Step::Create, common::os_error_text(errno)});
  // Takes the error by value, so errno is read before close and unlink can change it.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(WriteFailure{WriteFailure::Step::Write, common::os_error_text(err)});
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the final name does not come to refer to data still unwritten
  // after a crash.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(WriteFailure{WriteFailure::Step::Write, common::os_error_text(err)});
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(WriteFailure{WriteFailure::Step::Create, common::os_error_text(err)});
  }
  return {};
}

}  // namespace tavrin_app_lib::asr::result_files
