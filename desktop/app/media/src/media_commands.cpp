#include <system_error>

#include "media_metadata/sequence.hpp"
#include "tavrin/media.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::file {

[[nodiscard]] std::expected<media_metadata::metadata::Metadata, error::Error> parse_media_metadata(const std::string& path) {
  std::filesystem::path resolved = media_metadata::sequence::resolve_path(path);
  std::error_code ec;
  (void)std::filesystem::status(resolved, ec);
  if (ec) return std::unexpected(error::Error::not_found(resolved.string()));
  // A format without a reader is "not supported"; whatever a reader reports about the file is a metadata error.
  std::string ext = resolved.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool has_reader = media_metadata::metadata::has_metadata_parser(ext);
  auto parsed = media_metadata::metadata::Metadata::parse(resolved);
  if (!parsed) {
    const auto& e = parsed.error();
    if (!has_reader && e.kind() == media_metadata::error::Kind::Unsupported)
      return std::unexpected(error::Error::not_supported(e.display()));
    return std::unexpected(error::Error::metadata(e.display(), e.debug()));
  }
  parsed->general.file = resolved.string();
  return std::move(*parsed);
}

}  // namespace tavrin_app_lib::file

namespace tavrin_app_lib::media {

void register_media_commands(shell::CommandTable& table) {
  table.add(
      "get_media_metadata", shell::Mode::Blocking, {"p"},
      [](shell::App& app, std::string p) -> std::expected<media_metadata::metadata::Metadata, error::Error> {
        return app.run_blocking([&] { return file::parse_media_metadata(p); });
      },
      " 读取一个媒体文件或图像序列的元数据");
}

}  // namespace tavrin_app_lib::media
