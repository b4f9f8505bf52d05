#pragma once
// The FFmpeg executable the thumbnail fallback runs: absent until the FFmpeg discovery has found one.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace media_index::thumbnail_ffmpeg {

class InjectedFfmpeg {
public:
  std::optional<std::string> get() const {
    std::shared_lock lock(m_);
    return path_;
  }
  void set(std::optional<std::string> path) {
    std::unique_lock lock(m_);
    path_ = std::move(path);
  }

private:
  mutable std::shared_mutex m_;
  std::optional<std::string> path_;
};

// Written only by the FFmpeg discovery; read by the thumbnail fallback.
InjectedFfmpeg& INJECTED_FFMPEG();

}  // namespace media_index::thumbnail_ffmpeg
