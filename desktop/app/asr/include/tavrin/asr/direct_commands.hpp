// Direct timeline extraction: a Resolve timeline's audio rebuilt from its clips' source files,
// read straight from the project library, without asking Resolve to render.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "common/result.hpp"

#include "resolve_client/database/timeline.hpp"
#include "tavrin/asr/assemble.hpp"
#include "tavrin/asr/direct_types.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib {
struct ResolveDatabaseState;
}

namespace tavrin_app_lib::asr::direct_commands {

using resolve_client::database::ProjectDb;
using resolve_client::database::timeline::TimelineAudioClip;

::tavrin_app_lib::error::Result<ProjectDb> open_project_db(ResolveDatabaseState& state,
                                                                     const DirectProjectRef& project);
// Depth-first search of the metadata cache tree (at most 16 levels below the root) for the
// "Metadata.db" that lists the project.
std::optional<std::vector<std::string>> find_project_folder_paths(const std::filesystem::path& cache_root,
                                                                  const std::string& unique_id);

[[nodiscard]] DirectCurrentContext current_context(ResolveDatabaseState& state);
::tavrin_app_lib::error::Result<std::vector<DirectTimelineSummary>> list_timelines(
    ResolveDatabaseState& state, const DirectProjectRef& project);
::tavrin_app_lib::error::Result<std::vector<resolve_client::database::timeline::TimelineAudioTrack>>
list_tracks(ResolveDatabaseState& state, const DirectProjectRef& project, const std::string& timeline_id);

::tavrin_app_lib::error::Result<void> validate_frame_rate(const std::string& timeline_name, float fps);
std::vector<TimelineAudioClip> clip_range(std::vector<TimelineAudioClip> clips, const std::optional<DirectExtractRange>& range);
std::vector<TimelineAudioClip> dedupe_same_source_take(std::vector<TimelineAudioClip> clips, bool use_all_source_channels);
::tavrin_app_lib::error::Result<assemble::AssembleMode> parse_mode(const std::string& mode);
// Resolve's default start timecode 01:00:00:00 in frames.
std::int64_t timeline_start_frame(float fps);
// The characters of a timeline id that may appear in a file name ([A-Za-z0-9_-]).
std::string file_name_part(const std::string& timeline_id);

struct ExtractArgs {
  DirectProjectRef project;
  std::string timeline_id;
  std::vector<std::int32_t> track_indices;
  std::string mode;
  std::optional<DirectExtractRange> range;
  bool use_all_source_channels = false;
};

::tavrin_app_lib::error::Result<DirectPrecheckReport> precheck(ResolveDatabaseState& state,
                                                                         const ExtractArgs& args);
// `run_decode` runs the batch decode (on the blocking pool in the application); `out_dir` is the
// folder "asr_direct" of the private temporary folder. WAV files there older than a day go first.
::tavrin_app_lib::error::Result<DirectExtractResult> extract(
    ResolveDatabaseState& state, const ExtractArgs& args, const std::filesystem::path& out_dir,
    const std::function<clip_source::DecodedClips(const std::function<clip_source::DecodedClips()>&)>& run_decode);

// Removes "asr_direct" files whose modification time is more than `max_age` in the past.
void remove_old_files(const std::filesystem::path& dir, std::chrono::seconds max_age);

}  // namespace tavrin_app_lib::asr::direct_commands
