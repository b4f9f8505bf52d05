#pragma once
// The last resort of the thumbnail chain: the FFmpeg program grabs one frame, from the file itself (the
// descriptor opened and checked here, which it has as its standard input) or from an MXF file's first
// picture essence fed on standard input, and hands over its pixels (a PAM
// image: no picture is encoded and decoded again on the way), which are encoded here as the WebP the
// cache keeps. The picture is the one a player shows: the displayed area at its display aspect, in the
// colours of the stream's matrix and range. The program is the one the FFmpeg discovery stored; while
// none is stored, nothing runs.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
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
// The limit of one run of the program: kTimeLimitSecs, or the milliseconds that TAVRIN_FFMPEG_TIME_LIMIT_MS
// gives (a positive whole number; anything else leaves the default).
std::chrono::milliseconds time_limit();

// The part of the stored picture a player shows, in the units of an MXF picture descriptor (a field's
// lines for a picture stored as two fields): IMX D-10's 576 of 608 lines, its 32 blanking lines left out.
struct DisplayedArea {
  std::uint32_t stored_width = 0, stored_height = 0;
  std::uint32_t width = 0, height = 0, x = 0, y = 0;
  bool operator==(const DisplayedArea&) const = default;
};
// The displayed area of an MXF file's picture descriptor, where it is a proper part of the stored picture;
// none for other files, a descriptor without one, or one that names the whole picture or lies outside it.
std::optional<DisplayedArea> displayed_area(const std::filesystem::path& path);

// The filters of the three attempts, each fitting the picture at its display aspect into `max_side`: the
// first two cut out the displayed area, convert to RGB several ways (the stream's own matrix, BT.601,
// BT.709; the first also in the matrix the decoder is given for a stream that names none, and refusing
// a stream that names its matrix as unspecified) and stack them above a strip that tells a
// standard-definition frame from a larger one; the last, where those fail, converts the whole picture
// with the stream's own matrix alone. Of a stacked answer the picture kept is the one in the stream's
// own matrix, or, for a stream that names none, in BT.601, or BT.709 for a frame of 1280 × 720 or more
// (as the decoders of this process read such a frame). An answer that is not a PAM image of the form
// asked for (RGB, 8 bits, its size within `max_side`, the pixels exactly as long as it says) is none.
std::array<std::string, 3> vf_attempts(std::uint32_t max_side, const std::optional<DisplayedArea>& area = std::nullopt);

using RunResult = common::Expected<std::vector<std::uint8_t>, std::string>;
// One run: the bytes on standard output, or the failure text (time-out, stop, start failure, exit status
// with standard error cut to 500 characters, empty output). A stop request kills the process group.
RunResult run_ffmpeg(const std::string& program, const std::vector<std::string>& args, std::stop_token stop = {});
RunResult run_ffmpeg_stdin(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::uint8_t>& input, std::stop_token stop = {});

// Why a picture the program was to make is missing, for a run (or version probe) of the program that
// failed with `failure`: the library under FFmpeg that cannot be loaded, with its package, where this
// process cannot load FFmpeg's libraries either; else the failure and the program's package. None when
// the failure is not one of a library that cannot be loaded.
std::optional<std::string> unloadable_reason(std::string_view failure);

// Why an extraction has no picture: the last run's failure text (empty where no program ran) and, where
// a library the program needs cannot be loaded, what is missing (see unloadable_reason). `kind` tells a
// file the program found no picture in (it ran and ended with an error) from a run that failed as a run
// (it did not finish within the limit, was stopped, could not start, was killed, wrote past its bound, or
// the file could not be opened for it) and from a JPEG or PNG whose decoder refused it (never handed to the
// program, whose decoders paint what is cut short).
struct FrameFailure {
  enum class Kind { NoPicture, Failed, Refused };
  std::string last;
  std::optional<std::string> missing;
  Kind kind = Kind::NoPicture;
};
// WebP bytes of the picture, or why there is none.
using FrameResult = common::Expected<std::vector<std::uint8_t>, FrameFailure>;

// A JPEG or PNG by its first bytes: read by the decoders of this process, never by the program. False for
// a file that cannot be opened as a regular file.
bool read_by_own_decoders(const std::filesystem::path& path);

class EarlyFrame;
// The picture of a frame of the file (no FFmpeg, every filter failed: none). The file is opened once, as a
// regular file (a FIFO or device put at the path fails at once), and each run of the program is handed
// only that descriptor, as its standard input, which it reads as /proc/self/fd/0; a JPEG or PNG goes to
// the decoders of this process instead. A run that fails as a run ends the extraction: it is not tried
// again with another filter. With `early` started for the same file, its run is taken instead of starting
// the program again.
FrameResult extract_frame_with_system_ffmpeg(const std::filesystem::path& path, std::stop_token stop = {},
                                             EarlyFrame* early = nullptr);
// The frame of a file that only the program can picture, extracted on a thread of its own from now on,
// while the caller does what it must before it needs the picture (the database, the volume, the identity
// hash). It is handed down to the extraction that needs it, which waits for this run instead of starting
// the program again; it is taken once, by an extraction of the same file. A run nobody took is stopped
// (its program ended) by `stop` or when it goes out of scope.
class EarlyFrame {
public:
  explicit EarlyFrame(const std::filesystem::path& path);
  ~EarlyFrame();
  EarlyFrame(const EarlyFrame&) = delete;
  EarlyFrame& operator=(const EarlyFrame&) = delete;
  // Ends a run nobody took and waits for its thread; a taken run is left to its taker.
  void stop();
  struct State;

private:
  friend FrameResult extract_frame_with_system_ffmpeg(const std::filesystem::path&, std::stop_token, EarlyFrame*);
  std::shared_ptr<State> state_;
};

// The picture of the first frame of an MXF file whose essence is H.264 or HEVC, or why there is none.
FrameResult extract_essence_with_system_ffmpeg(const std::filesystem::path& path, std::stop_token stop = {});

namespace testing {
// The clock of the runs' time limit (the system clock when null).
void set_clock(std::shared_ptr<common::Clock> clock);
// The runs' time limit in place of time_limit()'s; none gives it back.
void set_time_limit(std::optional<std::chrono::milliseconds> limit);
}  // namespace testing

}  // namespace media_index::thumbnail_ffmpeg
