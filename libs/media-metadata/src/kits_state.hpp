// What an owner's kits hold behind media_metadata::Kits: the folders, found once, and each kit loaded from
// them when a reader first needs it. Each kit has its own lock, held while it is loaded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "media_metadata/av_borrow/loader.hpp"
#include "media_metadata/kits.hpp"
#include "native_thumbnail/gate.hpp"
#include "shims/braw.hpp"
#include "shims/r3d.hpp"
#include "shims/sony_raw.hpp"

namespace media_metadata::detail {

struct KitsState {
  explicit KitsState(SdkPaths p) : paths(std::move(p)) {}
  explicit KitsState(std::function<SdkPaths()> f) : find(std::move(f)) {}

  // The folders, found by `find` at the first call when there is one.
  const SdkPaths& folders() {
    std::call_once(found, [this] {
      if (find) paths = find();
      find = nullptr;
    });
    return paths;
  }

  // RED's kit: initialised at the first clip; a failure is tried again at the next.
  std::mutex r3d_m;
  ::r3d::SdkKitHandle r3d;

  // The Blackmagic RAW kit: one load attempt, and its outcome.
  std::mutex braw_m;
  bool braw_attempted = false;
  ::braw::CodecHandle braw;

  // Sony's RAW development library: loaded at the first frame it can take (a failed load is tried again at
  // the next), closed with the last copy of the kits and the last call that holds it.
  std::mutex sony_m;
  std::shared_ptr<const ::sony_raw::Library> sony;

  // The clip shapes the native thumbnailer stopped trying, and the tallies that decide it.
  native_thumbnail::detail::Gate native_gate;

  // Resolve's FFmpeg: decided at the first decode. Loaded libraries are never closed.
  std::mutex ffmpeg_m;
  bool ffmpeg_decided = false;
  std::unique_ptr<av_borrow::loader::FfmpegLibs> ffmpeg;

 private:
  std::once_flag found;
  std::function<SdkPaths()> find;
  SdkPaths paths;
};

}  // namespace media_metadata::detail
