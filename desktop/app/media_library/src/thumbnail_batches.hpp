// What the cover batch and the missing-thumbnail batch share: one run gate and one cancel flag.
#pragma once

#include <expected>
#include "common/result.hpp"

#include "tavrin/error.hpp"
#include "tavrin/media_library/media_library.hpp"

namespace tavrin_app_lib::media_library::detail {

// Claims the gate of the thumbnail batches. Only once the claim has succeeded is a cancel request
// left from before cleared: a refused start never touches the cancel of the batch that runs.
error::Result<void> claim_thumbnail_batch(const MediaLibraryState& state);
// Opens the gate again, the cancel flag first, so a batch that claims the gate next keeps its own cancel.
void release_thumbnail_batch(const MediaLibraryState& state);

void register_missing_thumbs_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::media_library::detail
