#pragma once
// The last resort of the thumbnail chain: the FFmpeg program grabs one frame as JPEG, from the file
// itself or from an MXF file's first picture essence fed on standard input. The program is the one
// the FFmpeg discovery stored; while none is stored, nothing runs.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace common {
class Clock;
}

namespace media_index::thumbnail_ffmpeg {

class InjectedFfmpeg {
public:
  std::optional<std::string> get() const {
    discover_once();
    std::shared_lock lock(m_);
    return path_;
  }
  // `unusable`: with no path, why the program that was found cannot be used (its version probe failed).
  void set(std::optional<std::string> path, std::optional<std::string> unusable = std::nullopt) {
    std::unique_lock lock(m_);
    path_ = std::move(path);
    unusable_ = path_ ? std::nullopt : std::move(unusable);
    stored_ = true;
  }
  bool available() const { return get().has_value(); }
  std::optional<std::string> unusable() const {
    discover_once();
    std::shared_lock lock(m_);
    return unusable_;
  }
  // The discovery to run when the path is first asked for and no discovery has stored one yet (a
  // process that runs one command starts none in the background). It stores its outcome with `set`;
  // it runs at most once, and an empty function removes it.
  void set_discovery(std::function<void()> discovery) {
    std::lock_guard lock(discovery_m_);
    discovery_ = std::move(discovery);
    discovered_ = false;
  }

private:
  void discover_once() const {
    {
      std::shared_lock lock(m_);
      if (stored_) return;
    }
    // Held while the discovery runs: a second asker waits for its outcome instead of starting another.
    std::lock_guard lock(discovery_m_);
    if (discovered_ || !discovery_) return;
    discovered_ = true;
    discovery_();
  }

  mutable std::shared_mutex m_;
  std::optional<std::string> path_;
  std::optional<std::string> unusable_;
  bool stored_ = false;
  mutable std::mutex discovery_m_;
  std::function<void()> discovery_;
  mutable bool discovered_ = false;
};

// Written only by the FFmpeg discovery; read by the thumbnail fallback.
InjectedFfmpeg& INJECTED_FFMPEG();

void inject_ffmpeg_path(std::optional<std::string> path);
std::optional<std::string> injected_ffmpeg_path();
bool ffmpeg_available();

inline constexpr std::uint32_t kMaxSide = 384;
inline constexpr int kTimeLimitSecs = 30;
inline constexpr std::size_t kStderrChars = 500;

// The plain scale filter, then the same behind a BT.709 tag and a conversion to 8-bit 4:2:0.
std::array<std::string, 2> vf_attempts(std::uint32_t max_side);

using RunResult = common::Expected<std::vector<std::uint8_t>, std::string>;
// One run: the bytes on standard output, or the failure text (time-out, start failure, exit status
// with standard error cut to 500 characters, empty output). A stop request kills the process group.
RunResult run_ffmpeg(const std::string& program, const std::vector<std::string>& args, std::stop_token stop = {});
RunResult run_ffmpeg_stdin(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::uint8_t>& input, std::stop_token stop = {});

// Why a picture the program was to make is missing, for a run (or version probe) of the program that
// failed with `failure`: the library under FFmpeg that cannot be loaded, with its package, where this
// process cannot load FFmpeg's libraries either; else the failure and the program's package. None when
// the failure is not one of a library that cannot be loaded.
std::optional<std::string> unloadable_reason(std::string_view failure);

// JPEG bytes of a frame of the file, or none (no FFmpeg, both filters failed).
std::optional<std::vector<std::uint8_t>> extract_frame_with_system_ffmpeg(const std::filesystem::path& path,
                                                                          std::stop_token stop = {});
// The frame of a file that only the program can picture, extracted on a thread of its own from now on,
// while the caller does what it must before it needs the picture (the identity hash, the database).
// While it lives, extract_frame_with_system_ffmpeg for the same file waits for this run instead of
// starting the program again. A run nobody took is stopped (its program ended) when it goes out of scope.
class EarlyFrame {
public:
  explicit EarlyFrame(const std::filesystem::path& path);
  ~EarlyFrame();
  EarlyFrame(const EarlyFrame&) = delete;
  EarlyFrame& operator=(const EarlyFrame&) = delete;
  struct State;

private:
  std::shared_ptr<State> state_;
};

// JPEG bytes of the first picture of an MXF file whose essence is H.264 or HEVC, or none.
std::optional<std::vector<std::uint8_t>> extract_essence_with_system_ffmpeg(const std::filesystem::path& path,
                                                                            std::stop_token stop = {});

namespace testing {
// The clock of the 30-second limit (the system clock when null).
void set_clock(std::shared_ptr<common::Clock> clock);
}  // namespace testing

}  // namespace media_index::thumbnail_ffmpeg
