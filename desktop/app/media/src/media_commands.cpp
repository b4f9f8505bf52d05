#include <system_error>

#include "common/result.hpp"
#include "common/utf8.hpp"
#include "media_metadata/sequence.hpp"
#include "tavrin/media.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::file {

error::Result<media_metadata::metadata::Metadata> parse_media_metadata(
    const std::string& path, const media_metadata::Kits& kits) {
  std::filesystem::path resolved = media_metadata::sequence::resolve_path(path);
  std::error_code ec;
  (void)std::filesystem::status(resolved, ec);  // only its error code is read
  if (ec) return std::unexpected(error::Error::not_found(resolved.string()));
  // An unsupported format is "not supported"; whatever else a reader reports about the file is a metadata error.
  auto parsed = media_metadata::metadata::Metadata::parse(resolved, kits);
  if (!parsed) {
    const auto& e = parsed.error();
    // An unsupported format: no reader for the extension, a reader this build does not have, or a file the
    // reader refuses as not its format (an .ari that is not ARRIRAW).
    if (e.kind() == media_metadata::error::Kind::Unsupported)
      return std::unexpected(error::Error::not_supported(e.display()));
    return std::unexpected(error::Error::metadata(e.display(), e.debug()));
  }
  parsed->general.file = common::path_text(resolved.native());  // the text that leads back to the file
  return std::move(*parsed);
}

}  // namespace tavrin_app_lib::file

namespace tavrin_app_lib::media {

media_metadata::Kits camera_kits(const shell::App& app) {
  auto kits = app.state<CameraKits>();
  return kits ? kits->current() : media_metadata::Kits{};
}

void register_media_commands(shell::CommandTable& table) {
  table.add(
      "get_media_metadata", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("p")},
      [](shell::App& app, std::string p) -> error::Result<media_metadata::metadata::Metadata> {
        // The kits of this call: a change of the folders meanwhile is for the calls after it.
        media_metadata::Kits kits = camera_kits(app);
        return app.run_blocking([&] { return file::parse_media_metadata(p, kits); });
      },
      " 读取一个媒体文件或图像序列的元数据");
}

}  // namespace tavrin_app_lib::media
