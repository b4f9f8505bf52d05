#pragma once
// Uploads to presigned object-storage addresses: the file is sent with one HTTP PUT straight to the
// address the cloud handed out, and only the object's key goes to later cloud calls.
//
//   upload::PresignedUploadClient client(credentials);
//   auto key = upload::upload_file_with_channel(client, path, on_progress);  // "started", "progress"…, "completed"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "common/http.hpp"
#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::upload {

struct UploadCredentials {
  std::string upload_url;
  std::string key;
  std::int64_t expires_at = 0;
};
TAVRIN_RECORD(UploadCredentials, "tavrin_app_lib::upload", "",
              TAVRIN_FIELD_DOC(upload_url,
                               " Presigned PUT URL — client HTTP PUTs file bytes directly to this address"),
              TAVRIN_FIELD_DOC(key,
                               " File key (server-generated unique path, e.g., asr/{account_id}/{date}/{filename})"),
              TAVRIN_FIELD_DOC(expires_at, " URL expiration timestamp (Unix seconds)"));

// The messages of an upload's progress channel: {"event": "started" | "progress" | "completed" | "failed", "data": {…}}.
struct UploadStarted {
  std::uint64_t total_bytes = 0;
};
TAVRIN_RECORD(UploadStarted, "tavrin_app_lib::upload", "",
              TAVRIN_FIELD_DOC(total_bytes, "total_bytes", " Total file size in bytes"));
struct UploadProgressed {
  std::uint8_t progress = 0;
  std::uint64_t bytes_uploaded = 0;
  std::uint64_t total_bytes = 0;
};
TAVRIN_RECORD(UploadProgressed, "tavrin_app_lib::upload", "",
              TAVRIN_FIELD_DOC(progress, " Progress percentage (0-100)"),
              TAVRIN_FIELD_DOC(bytes_uploaded, "bytes_uploaded", " Bytes uploaded so far"),
              TAVRIN_FIELD_DOC(total_bytes, "total_bytes", ""));
struct UploadCompleted {
  std::string file_key;
};
TAVRIN_RECORD(UploadCompleted, "tavrin_app_lib::upload", "", TAVRIN_FIELD_DOC(file_key, "file_key", " Kodo file key"));
struct UploadFailed {
  std::string error;
};
TAVRIN_RECORD(UploadFailed, "tavrin_app_lib::upload", "", TAVRIN_FIELD_DOC(error, " Error message"));

struct UploadProgress : std::variant<UploadStarted, UploadProgressed, UploadCompleted, UploadFailed> {
  using variant::variant;
};
TAVRIN_UNION(UploadProgress, "tavrin_app_lib::upload", "", common::adjacently_tagged("event", "data"),
             TAVRIN_ALT_DOC(0, Started, "started", " Upload started"),
             TAVRIN_ALT_DOC(1, Progress, "progress", " Upload progress update"),
             TAVRIN_ALT_DOC(2, Completed, "completed", " Upload completed"),
             TAVRIN_ALT_DOC(3, Failed, "failed", " Upload failed"));

// The uploader of one set of credentials, built just before the upload. Its HTTP client has no time
// limits and verifies certificates as the system does.
class PresignedUploadClient {
 public:
  explicit PresignedUploadClient(UploadCredentials credentials) : credentials_(std::move(credentials)) {}
  const UploadCredentials& credentials() const { return credentials_; }

 private:
  UploadCredentials credentials_;
};

// Percentage, bytes sent so far, total: called at most once per percentage point.
using ProgressCallback = std::function<void(std::uint8_t percent, std::uint64_t bytes_uploaded, std::uint64_t total)>;

// Sends the PUT with `fd`'s first `size` bytes as the body, read in 65,536-byte chunks. The answer's
// status and body, or the HTTP client's error text (a read error of the file included).
common::Expected<common::http::Response, std::string> put_file_streaming(
    const PresignedUploadClient& client, int fd, std::uint64_t size, std::string_view content_type,
    const ProgressCallback& on_progress);

// Uploads `path` reporting on `channel`; the credentials' key on success.
//   FsError "Failed to get file metadata: …" (nothing sent), FsError "Failed to open file: …",
//   Network "Upload failed: …", Other "Upload failed with status 403 Forbidden: <body>".
error::Result<std::string> upload_file_with_channel(
    const PresignedUploadClient& client, const std::filesystem::path& path,
    const shell::Channel<UploadProgress>& channel);

// The same upload reporting per-file progress through `on_progress` (the batch uploads).
error::Result<std::string> upload_file_with_key(const PresignedUploadClient& client,
                                                                            const std::filesystem::path& path,
                                                                            const ProgressCallback& on_progress);

// The content type of a file by its last extension, case-insensitively; "application/octet-stream"
// for anything outside the table.
std::string_view content_type_from_path(const std::filesystem::path& path);

}  // namespace tavrin_app_lib::upload
