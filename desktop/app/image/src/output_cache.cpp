/*
 * Keeps a task's output files on disk, one folder per task under a folder per kind in the user
 * data directory. Callers get the folder from task_dir_path or make_task_dir, look for an existing
 * file by its stem, and call fetch for what is absent. fetch downloads beside the task folder,
 * lets the caller's function pick an extension, then renames the file into place. The file system
 * holds the cache state; no index is kept in memory.
 */
#include "common/result.hpp"
#include "tavrin/image/output_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "tavrin/storage/user_data_dir.hpp"
#include "tavrin/upload/download.hpp"

namespace tavrin_app_lib::image::output_cache {

namespace fs = std::filesystem;

// The id becomes a single path component, so a slash or a dot name would lead to another folder.
// Control bytes are refused too, while bytes from 0x80 up pass, which lets UTF-8 ids through.
bool is_safe_task_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // unsigned char matters: with a signed char, UTF-8 bytes would be negative and fail the c < 0x20
  // test.
  for (unsigned char c : id) {
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Only computes the path and creates nothing: kind "image" and id "t1" give image/t1 under the
// user data directory. An unusable id and an unavailable user data directory both come back as
// nullopt.
std::optional<fs::path> task_dir_path(shell::App& app, std::string_view kind, std::string_view task_id) {
  if (!is_safe_task_id(task_id)) return std::nullopt;
  auto base = storage_paths::user_data_dir(app);
  if (!base) return std::nullopt;
  return *base / kind / fs::path(std::string(task_id));
}

// Same path as task_dir_path, but the folders are created and each failure keeps its own error. A
// folder that already exists is not an error, so a repeated call for one task succeeds.
error::Result<fs::path> make_task_dir(shell::App& app, std::string_view kind, std::string_view task_id) {
  if (!is_safe_task_id(task_id)) return std::unexpected(error::Error::invalid_parameters("invalid task id"));
  auto base = TAVRIN_TRY(storage_paths::user_data_dir(app));
  fs::path dir = base / kind / fs::path(std::string(task_id));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(error::Error::fs_error("create_dir_all: " + error::Error::io(ec).text()));
  return dir;
}

// Finds a file by its name without the last extension, since the extension is known only after a
// download. Stem "0" matches "0.png" and a bare "0", but not "0.tar.gz", whose stem is "0.tar". If
// several match, the first in directory order wins, and that order is unspecified.
std::optional<fs::path> cached_with_stem(const fs::path& dir, std::string_view stem) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = dir / it->path().filename();
    std::error_code sec;
    if (!fs::is_regular_file(p, sec)) continue;
    const std::string name = p.filename().native();
    const auto dot = name.rfind('.');
    const std::string_view without = dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(0, dot);
    if (common::valid_utf8(without) && without == stem) return p;
  }
  return std::nullopt;
}

std::vector<fs::path> list_output_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A folder that is missing or unreadable gives an empty list, not an error.
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = dir / it->path().filename();
    std::error_code sec;
    if (fs::is_regular_file(p, sec)) out.push_back(p);
  }
  // Directory order is unspecified, so sorting makes the result repeatable. Names compare as
  // bytes, which puts "10.png" before "2.png".
  std::stable_sort(out.begin(), out.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return out;
}

// Drops the query string before a URL goes into error text. Without a '?', find returns npos and
// substr keeps the whole URL.
std::string redact(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

namespace {

// Reads up to 16 bytes for signature checks. A file that can't be opened gives an empty string, so
// the extension choice has to rest on other evidence.
std::string read_head(const fs::path& p) {
  std::string head(16, '\0');
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    // read may deliver fewer bytes than asked or be interrupted by a signal; only end of file or a
    // real error ends the loop early.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the zero padding so that a short file doesn't appear to have 16 bytes.
  head.resize(got);
  return head;
}

}  // namespace

// task_dir must already exist, because the final rename creates no folders. The error's where
// field tells callers whether the request, the body, the HTTP status or the local write failed.
common::Expected<fs::path, FetchError> fetch(std::string_view url, const fs::path& task_dir, std::string_view stem,
                                          const ChooseExt& choose_ext, const FetchOptions& options) {
  // The staging name lives in the kind's folder, beside the task folders: a listing of the task
  // folder never sees a file being written.
  const fs::path staging = task_dir.parent_path() / ("." + task_dir.filename().string() + "." + std::string(stem) + "." +
                                                     common::Uuid::new_v4().simple().substr(0, 12) + ".download");
  download::GetOptions get_options;
  get_options.max_bytes = options.max_bytes;
  auto got = download::get_to_file(url, staging, get_options);
  if (!got) {
    const auto& e = got.error();
    const FetchFailure where = e.where == download::GetFailure::Request ? FetchFailure::Request
                               : e.where == download::GetFailure::Body  ? FetchFailure::Body
                                                                        : FetchFailure::Write;
    return std::unexpected(FetchError{where, e.text});
  }
  if (!got->success()) {
    const char* cls = got->status >= 500 ? "server error" : got->status >= 400 ? "client error" : "unexpected status";
    return std::unexpected(FetchError{FetchFailure::Status, "HTTP status " + std::string(cls) + " (" +
                                                                got->status_text() + ") for url (" + redact(url) + ")"});
  }
  // Chosen only after the download, since the choice can depend on the file's first bytes.
  const std::string ext = choose_ext(read_head(staging), got->content_type, url);
  fs::path final_path = task_dir / (std::string(stem) + (ext.empty() ? "" : "." + ext));
  std::error_code ec;
  // The task folder gains the file in one step under its final name, replacing any file already
  // called that.
  fs::rename(staging, final_path, ec);
  if (ec) {
    std::error_code ignored;
    // Uses a separate error code so that the cleanup can't overwrite the rename error reported
    // below.
    fs::remove(staging, ignored);
    return std::unexpected(FetchError{FetchFailure::Write, error::Error::io(ec).text()});
  }
  return final_path;
}

namespace {
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

// Strips parameters, surrounding blanks and case: " Image/PNG; q=1" becomes "image/png".
std::optional<std::string> media_type(const std::optional<std::string>& content_type) {
  if (!content_type) return std::nullopt;
  std::string_view v = *content_type;
  return lower_ascii(trim(v.substr(0, v.find(';'))));
}

std::string url_extension(std::string_view url) {
  std::string_view path = url.substr(0, url.find('?'));
  const auto dot = path.rfind('.');
  return lower_ascii(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

}  // namespace tavrin_app_lib::image::output_cache
