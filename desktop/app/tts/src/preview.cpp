/*
 * Turns a voice and a kind of asset into the path of a local file, downloading it on the first
 * request. The file on disk is tried first, then the shared map of signed addresses, and only then
 * a signing call that replaces the whole map. The map is guarded by a reader-writer lock: lookups
 * share it, while signing holds it exclusively so that simultaneous misses cause one call. The
 * download itself runs after the lock is released.
 */
#include "common/result.hpp"
#include "tavrin/tts/preview.hpp"

#include <sys/stat.h>

#include <mutex>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/paths.hpp"
#include "tavrin/tts/cloud_commands.hpp"
#include "tavrin/upload/download.hpp"

namespace tavrin_app_lib::tts::preview {

namespace {

namespace fs = std::filesystem;
namespace pb = ::desktop::interface::v1;
using error::Error;

constexpr std::string_view kPreviewTarget = "tavrin_app_lib::tts::preview";
// 64 MiB, or 67,108,864 bytes, as the upper limit for one downloaded asset.
constexpr std::uint64_t kMaxAssetBytes = std::uint64_t{64} << 20;

// Reads the shared entry, so the caller must hold state.lock, shared or exclusive. No entry, a
// stale one and an unknown voice all give nullopt, which leads to signing. An empty address in the
// map is still a value: it is returned, and the download then fails without a new signing call.
std::optional<std::string> address_in(const std::optional<UrlCacheEntry>& entry, const common::Clock& clock,
                                      const std::string& voice_id, PreviewAssetKind kind) {
  if (!entry || entry->is_stale(clock)) return std::nullopt;
  auto it = entry->urls.find(voice_id);
  if (it == entry->urls.end()) return std::nullopt;
  return kind == PreviewAssetKind::Audio ? it->second.audio_url : it->second.avatar_url;
}

}  // namespace

// Addresses count as stale five minutes before they expire, which leaves time for the download to
// begin. With 299 s left the entry is stale, with 300 s it is still used; an expiry in the past
// gives a negative difference and is stale too.
bool UrlCacheEntry::is_stale(const common::Clock& clock) const {
  return expires_at - clock.system_now() < std::chrono::seconds(300);
}

// Names the file for a voice and creates its folder if needed, so the download can write there
// directly. The voice id goes into the name as it is; the caller must have checked that it is a
// plain file name. Voice "a" gives audio/a.opus or avatars/a.webp.
error::Result<fs::path> cache_path(shell::App& app, std::string_view voice_id, PreviewAssetKind kind) {
  const fs::path& cache = app.paths().cache;
  if (cache.empty()) return std::unexpected(Error::network("Cannot get app cache dir: no cache folder is known"));
  const fs::path dir = cache / "tts-preview-cache" / (kind == PreviewAssetKind::Audio ? "audio" : "avatars");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    ec = shell::create_private_dir(dir);
    if (ec) return std::unexpected(Error::network("Cannot create cache dir: " + Error::io(ec).text()));
  }
  return dir / (std::string(voice_id) + (kind == PreviewAssetKind::Audio ? ".opus" : ".webp"));
}

error::Result<std::string> tts_fetch_preview_asset(shell::App& app, TtsPreviewState& state,
                                                          const std::vector<std::string>& voice_ids,
                                                          const std::string& voice_id, PreviewAssetKind kind) {
  // 1. The voice id becomes a file name: nothing that leaves the folder or cuts the name short.
  if (!cloud_commands::is_plain_component(voice_id)) {
    return std::unexpected(Error::invalid_parameters("voiceId 不能作为文件名: " + common::lossy_utf8(voice_id)));
  }
  auto path = TAVRIN_TRY(cache_path(app, voice_id, kind));
  // 3. On disk: answered at once.
  struct stat st {};
  // A hit needs neither the address map nor the cloud, so cached assets also work offline. The
  // expiry applies to addresses and not to files already stored.
  if (::lstat(path.c_str(), &st) == 0) return common::path_text(path.native());

  std::optional<std::string> url;
  {
    // The shared lock lets lookups run side by side. It ends with this block, which it must, since
    // the exclusive lock below could not be taken while this thread still held it.
    std::shared_lock read(state.lock);
    url = address_in(state.entry, app.clock(), voice_id, kind);
  }
  if (!url) {
    // Held through the signing call, so other misses wait here and then find the new map at the
    // second lookup.
    std::unique_lock write(state.lock);
    url = address_in(state.entry, app.clock(), voice_id, kind);  // another call may have fetched meanwhile
    if (!url) {
      common::log::info(kPreviewTarget, "[TTS Preview] Fetching signed URL map for {} voices", voice_ids.size());
      auto channel = TAVRIN_TRY_MAP(grpc_client::create_public_client(app),
                                    [&](auto&& e) { return Error::network("Failed to create gRPC client: " + e); });
      pb::GetTtsPreviewUrlsRequest request;
      for (const auto& v : voice_ids) request.add_voice_ids(v);
      auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopTtsServiceClient(channel).get_tts_preview_urls(request),
                                  [&](auto&& e) { return Error::network(e.message); });
      const auto& r = reply.message;
      auto found = r.urls().find(voice_id);
      // Returns before state.entry is assigned, so an answer lacking the voice leaves the previous
      // entry as it was.
      if (found == r.urls().end()) return std::unexpected(Error::not_found("voiceId not in BFF response: " + voice_id));
      UrlCacheEntry entry;
      // Without an expiry the entry is dated now and is stale at the next lookup, though its
      // address still serves this call. Negative seconds are raised to 0.
      entry.expires_at = r.has_expires_at()
                             ? common::Clock::system_time{} + std::chrono::seconds(std::max<std::int64_t>(r.expires_at().seconds(), 0))
                             : app.clock().system_now();
      for (const auto& [id, urls] : r.urls()) entry.urls[id] = {urls.audio_url(), urls.avatar_url()};
      url = kind == PreviewAssetKind::Audio ? found->second.audio_url() : found->second.avatar_url();
      // Replaces the map instead of merging into it, so one expiry holds for every address in it.
      state.entry = std::move(entry);
    }
  }

  // 7. The download, outside the lock, through a name of this call's own.
  auto got = download::get_to_file(*url, path, {.max_bytes = kMaxAssetBytes, .mode = 0600});
  if (!got) {
    switch (got.error().where) {
      case download::GetFailure::Request: return std::unexpected(Error::network("Download failed: " + got.error().text));
      case download::GetFailure::Body: return std::unexpected(Error::network("Read body failed: " + got.error().text));
      case download::GetFailure::Write: return std::unexpected(Error::network("Write tmp failed: " + got.error().text));
      case download::GetFailure::Rename: return std::unexpected(Error::network("Rename failed: " + got.error().text));
    }
  }
  if (!got->success()) {
    // A signed address grants access through its query, so the message shows the redacted form.
    return std::unexpected(Error::network("HTTP error: " + got->status_text() + " for url (" + download::redact_url(*url) + ")"));
  }
  return common::path_text(path.native());
}

}  // namespace tavrin_app_lib::tts::preview
