#pragma once
// Voice previews (a short audio sample and an avatar per voice) kept as files in the application's
// cache folder, "tts-preview-cache/{audio,avatars}/<voice id>.{opus,webp}". A file on disk is answered
// at once; otherwise the cloud signs the addresses of the interface's whole voice list in one call,
// the map is kept in memory until 300 s before it expires, and the asset is downloaded.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::tts::preview {

enum class PreviewAssetKind { Audio, Avatar };
TAVRIN_ENUM(PreviewAssetKind, "tavrin_app_lib::tts::preview", " 试听资源类型", TAVRIN_VARIANT(Audio, "audio"),
            TAVRIN_VARIANT(Avatar, "avatar"));

struct PreviewAssetUrls {
  std::string audio_url;
  std::string avatar_url;
};

// One signed address map of the cloud.
struct UrlCacheEntry {
  std::map<std::string, PreviewAssetUrls> urls;
  common::Clock::system_time expires_at{};
  // Fewer than 300 s left (or none): exactly 300 s left is not stale.
  bool is_stale(const common::Clock& clock) const;
};

struct TtsPreviewState {
  std::shared_mutex lock;  // held exclusively across the cloud call that refreshes `entry`
  std::optional<UrlCacheEntry> entry;
};

// The asset's file (whether or not it exists), its kind's folder made when missing.
error::Result<std::filesystem::path> cache_path(shell::App& app, std::string_view voice_id,
                                                                            PreviewAssetKind kind);

// The command's body: the asset's file path.
error::Result<std::string> tts_fetch_preview_asset(shell::App& app, TtsPreviewState& state,
                                                                               const std::vector<std::string>& voice_ids,
                                                                               const std::string& voice_id,
                                                                               PreviewAssetKind kind);

}  // namespace tavrin_app_lib::tts::preview
