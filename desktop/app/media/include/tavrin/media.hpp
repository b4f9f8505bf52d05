// The media metadata command, `get_media_metadata`, and the camera kits the application's readers use.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "media_metadata/kits.hpp"
#include "media_metadata/metadata.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}

namespace tavrin_app_lib::file {

// Resolves an image sequence to its first frame, checks that the file exists and parses it with the kits.
error::Result<media_metadata::metadata::Metadata> parse_media_metadata(
    const std::string& path, const media_metadata::Kits& kits);

}  // namespace tavrin_app_lib::file

namespace tavrin_app_lib::media {

// The application's camera kits, a managed state: made at start-up from the kits found in Resolve's
// installation; a change of the folders sets new kits for the readers that start after it.
using CameraKits = media_metadata::KitsSetting;
// The current kits of the application; none (every kit missing) when it has no CameraKits.
media_metadata::Kits camera_kits(const shell::App& app);

void register_media_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::media
