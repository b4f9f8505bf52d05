// The media metadata command: `get_media_metadata`.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "media_metadata/metadata.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class CommandTable;
}

namespace tavrin_app_lib::file {

// Resolves an image sequence to its first frame, checks that the file exists and parses it.
common::Expected<media_metadata::metadata::Metadata, error::Error> parse_media_metadata(const std::string& path);

}  // namespace tavrin_app_lib::file

namespace tavrin_app_lib::media {
void register_media_commands(shell::CommandTable& table);
}
