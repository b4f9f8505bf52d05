// The camera vendors' kits an owner hands to the readers: the folders they are read from and the kits
// loaded from those folders. Nothing here is process-wide: each owner (the application, a test, a
// benchmark) makes its own, and two owners never see each other's folders or loaded kits.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace media_metadata {

// Where the camera vendors' kits live.
struct SdkPaths {
  std::optional<std::filesystem::path> r3d_sdk_dir;
  std::optional<std::filesystem::path> sony_raw_lib;
  std::optional<std::filesystem::path> braw_sdk_dir;
  std::optional<std::filesystem::path> ffmpeg_lib_dir;
  std::optional<std::filesystem::path> arri_image_sdk_dir;
};

namespace detail {
// The folders and what was loaded from them (src/kits_state.hpp).
struct KitsState;
}  // namespace detail

// One owner's kits. A copy shares the folders and the kits loaded from them: each kit is loaded when a reader
// first needs it and released with the last copy (a library once opened stays in the process). What a reader
// hands out that outlives its call (an open clip, a session) keeps a copy. The default has no folders: every
// kit is missing, and nothing is looked for. Safe to use from several threads at once.
class Kits {
 public:
  Kits() = default;
  explicit Kits(SdkPaths paths);
  // Folders that `find` looks for at the first `paths()`, once: an owner that never reads a kit never
  // looks for one.
  static Kits found_by(std::function<SdkPaths()> find);

  // The folders; all absent for the default.
  const SdkPaths& paths() const;
  // What the readers load from the folders; null for the default.
  detail::KitsState* state() const { return state_.get(); }

 private:
  std::shared_ptr<detail::KitsState> state_;
};

// The kits of an owner whose folders change while readers run (the application when the user changes
// them): each reader takes the current kits for its call, and a change makes new kits for the calls that
// start after it, while the calls already running keep theirs.
class KitsSetting {
 public:
  KitsSetting() = default;
  explicit KitsSetting(Kits kits) : kits_(std::move(kits)) {}
  KitsSetting(const KitsSetting&) = delete;
  KitsSetting& operator=(const KitsSetting&) = delete;

  Kits current() const;
  void set(Kits kits);

 private:
  mutable std::mutex m_;
  Kits kits_;
};

}  // namespace media_metadata
