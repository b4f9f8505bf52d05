#include "tavrin/upload/upload.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/log.hpp"

namespace tavrin_app_lib::upload {

namespace {

constexpr std::size_t kChunkSize = 65536;
// Enough of a storage service's error answer for a person to read.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
constexpr std::string_view kUploadTarget = "tavrin_app_lib::upload";

using common::os_error_text;


error::Result<std::string> upload(const PresignedUploadClient& client, const std::filesystem::path& path,
                                                const std::function<void(const UploadProgress&)>& report,
                                                const ProgressCallback& on_progress) {
  const std::string& p = path.native();
  // 1. The size. A name with a NUL byte names no file.
  if (p.find('\0') != std::string::npos) {
    return std::unexpected(error::Error::fs_error("Failed to get file metadata: file name contained an unexpected NUL byte"));
  }
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return std::unexpected(error::Error::fs_error("Failed to get file metadata: " + os_error_text(errno)));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  report(UploadStarted{size});

  auto fail = [&](error::Error e) -> error::Result<std::string> {
    report(UploadFailed{e.display()});
    return std::unexpected(std::move(e));
  };

  const std::string_view type = content_type_from_path(path);
  // 4. Open without waiting (a FIFO would wait for a writer for ever); only regular files are sent.
  common::Fd file;
  auto opened = common::open_regular_file(p);
  if (!opened) return fail(error::Error::fs_error("Failed to open file: " + os_error_text(opened.error().value())));
  file.reset(*opened);

  auto answer = put_file_streaming(client, file.get(), size, type, on_progress);
  if (!answer) return fail(error::Error::network("Upload failed: " + answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return fail(error::Error::other("Upload failed with status " + common::http::status_text(answer->status) + ": " +
                                    common::lossy_utf8(answer->body)));
  }
  report(UploadCompleted{client.credentials().key});
  return client.credentials().key;
}

}  // namespace

common::Expected<common::http::Response, std::string> put_file_streaming(const PresignedUploadClient& client, int fd,
                                                                      std::uint64_t size, std::string_view content_type,
                                                                      const ProgressCallback& on_progress) {
  common::http::Request request;
  request.method = "PUT";
  request.url = client.credentials().upload_url;
  // Content-Length comes from the body's announced size; nothing else is added.
  request.headers = {{"Content-Type", std::string(content_type)}};
  // No limit on the whole transfer (a large file on a slow line takes its time), but a peer that takes
  // no byte for a minute ends it, as downloads do.
  request.connect_timeout = std::chrono::seconds(30);
  request.stall_timeout = std::chrono::seconds(60);
  std::uint64_t uploaded = 0;
  int last_percent = 0;
  request.upload = common::http::BodySource{
      size,
      [&](std::span<char> buffer) -> common::Expected<std::size_t, std::string> {
        ssize_t n;
        do n = ::read(fd, buffer.data(), buffer.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(os_error_text(errno));
        if (n == 0) return std::size_t{0};
        uploaded += static_cast<std::uint64_t>(n);
        const int percent = size == 0 ? 100 : static_cast<int>(std::min<std::uint64_t>(100, uploaded * 100 / size));
        if (percent != last_percent) {
          last_percent = percent;
          if (on_progress) on_progress(static_cast<std::uint8_t>(percent), uploaded, size);
        }
        return static_cast<std::size_t>(n);
      },
      kChunkSize};
  std::string body;
  request.on_body = [&](std::string_view chunk) {
    if (body.size() < kMaxErrorBody) body.append(chunk.substr(0, kMaxErrorBody - body.size()));
    return true;
  };
  auto answer = common::http::send(request);
  if (!answer) {
    common::log::warn(kUploadTarget, "[Upload] PUT failed: {}", answer.error());
    return answer;
  }
  answer->body = std::move(body);
  return answer;
}

error::Result<std::string> upload_file_with_channel(const PresignedUploadClient& client,
                                                                  const std::filesystem::path& path,
                                                                  const shell::Channel<UploadProgress>& channel) {
  return upload(
      client, path, [&](const UploadProgress& m) { channel.send(m); },
      [&](std::uint8_t percent, std::uint64_t bytes, std::uint64_t total) {
        channel.send(UploadProgressed{percent, bytes, total});
      });
}

error::Result<std::string> upload_file_with_key(const PresignedUploadClient& client,
                                                              const std::filesystem::path& path,
                                                              const ProgressCallback& on_progress) {
  return upload(client, path, [](const UploadProgress&) {}, on_progress);
}

std::string_view content_type_from_path(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},     {"png", "image/png"},        {"gif", "image/gif"},
      {"webp", "image/webp"}, {"mp4", "video/mp4"},      {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"},
      {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"},       {"aac", "audio/aac"},        {"wav", "audio/wav"},
      {"flac", "audio/flac"}, {"ogg", "audio/ogg"},      {"opus", "audio/ogg"},
  };
  for (const auto& [e, type] : kTable) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace tavrin_app_lib::upload
