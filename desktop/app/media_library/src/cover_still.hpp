// The still of Resolve's playhead made into a cached cover: shared by the cover from the playhead and
// the cover batch.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include "common/result.hpp"

#include "media_index/thumbnail_cache.hpp"
#include "resolve_client/rpc/api.hpp"
#include "tavrin/error.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::media_library::cover {

// Has Resolve export the frame under the playhead of the current timeline into a temporary still of
// the application cache, reads it, crops it to `aspect` when one is given, and stores it under the
// hash as the picture of `kind`. The still is removed whatever became of the cover.
error::Result<void> store_playhead_still(const shell::App& app,
                                                                     const resolve_client::rpc::api::Project& project,
                                                                     std::optional<double> aspect,
                                                                     const std::filesystem::path& thumbs,
                                                                     std::string_view hash,
                                                                     media_index::thumbnail_cache::ThumbKind kind);

}  // namespace tavrin_app_lib::media_library::cover
