#pragma once
// Pictures made in child processes: a running instance re-executes its own program with an internal verb,
// and the child runs the thumbnail chain for each request it reads on standard input, answering on
// standard output. The decoders' libraries, their data and their threads' memory then go away with the
// child instead of staying with the instance.
//
// Every message is a frame: a 4-byte little-endian length, then that many bytes. A request holds the
// file's path, the camera kits' folders, the FFmpeg program and why it cannot be used, each as a 1-byte
// presence flag (the path always present), a 4-byte length and its bytes; an answer is one byte (0: no
// picture, 1: a picture, 2: no picture for a library or program that is missing, 3: none for the ffmpeg
// program's run that failed, 4: none for a decoder's refusal) followed by the picture's WebP bytes, or by
// the reason's text. A length beyond the frame's bound, a short read or a
// frame that does not decode ends the child, and on the instance's side counts as a failed picture.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <common/clock.hpp>
#include <common/result.hpp>
#include <media_metadata/kits.hpp>

#include "media_index/thumbnail_chain.hpp"

namespace media_index::picture_child {

inline constexpr std::size_t kMaxRequest = std::size_t{256} << 10;
inline constexpr std::size_t kMaxAnswer = std::size_t{4} << 20;

struct Request {
  std::filesystem::path path;
  media_metadata::SdkPaths kits;
  std::optional<std::string> ffmpeg;  // the FFmpeg program the chain's last resort runs; none: it runs none
  std::optional<std::string> ffmpeg_unusable;  // without one: why the program found cannot be used
};

std::vector<std::uint8_t> encode_request(const Request& r);
std::optional<Request> decode_request(std::span<const std::uint8_t> frame);
// `missing`: why there is no picture, where something stood in its way (only without a picture), and
// `lack` what it was.
std::vector<std::uint8_t> encode_answer(const thumbnail_chain::Thumbnail& picture,
                                        const std::optional<std::string>& missing = std::nullopt,
                                        error::PictureLack lack = error::PictureLack::Missing);
// The answer's picture (or none); nullopt when the frame is garbled or the picture is not WebP. The
// reason of a picture that is not there goes to `missing` when given, and what stood in its way to `lack`.
std::optional<thumbnail_chain::Thumbnail> decode_answer(std::span<const std::uint8_t> frame,
                                                        std::optional<std::string>* missing = nullptr,
                                                        std::optional<error::PictureLack>* lack = nullptr);

enum class FrameError {
  End,        // the stream ended before the frame began
  Truncated,  // it ended inside the frame
  Oversize,   // the length is beyond the bound
  TimedOut,   // the deadline passed
  Stopped,    // the stop token asked to stop
  Io,         // reading failed
};

// When a read gives up: at `deadline` on `clock`, or when `stop` is asked to stop.
struct Patience {
  std::shared_ptr<common::Clock> clock;
  common::Clock::steady_time deadline;
  std::stop_token stop;
};

// One frame's payload from `fd`, at most `max` bytes; without patience it waits as long as it takes.
common::Expected<std::vector<std::uint8_t>, FrameError> read_frame(int fd, std::size_t max,
                                                                  const Patience* patience = nullptr);
// The frame of `payload` written whole to `fd`; false when the reader has gone or writing failed.
bool write_frame(int fd, std::span<const std::uint8_t> payload);

// The child's side: requests from `in`, answers to `out`, until `in` ends (0) or a frame is bad (1).
int serve(int in, int out);
// The child process: it dies with its parent, whose process id `parent` is (else it ends at once), keeps
// no descriptor but its standard streams, takes `name` as its name (and its threads'), and serves
// standard input and output.
int child_main(std::string_view parent, const char* name = nullptr);

// The cores this process may run on (at least 1).
std::size_t usable_cores();

// The instance's side: a pool of children, one per caller at a time, grown to the number of callers
// asking at once up to `most` (the cores this process may use); further callers wait for a child to be
// given back, or for their stop. A child idle for `idle` ends. A child that dies, garbles its answer or takes longer
// than `time_limit` is killed with its process group, and that file has no picture. When no child can
// be started, `make` answers nullopt and the chain makes the picture in this process.
class ChildPictureMaker final : public thumbnail_chain::PictureMaker {
 public:
  struct Options {
    std::vector<std::string> argv;  // the child's program (a path, unless `program` is given) and arguments
    std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
    std::chrono::milliseconds idle{std::chrono::seconds(3)};
    std::shared_ptr<common::Clock> clock;  // the system clock when null
    std::size_t most = usable_cores();
    // The file run, argv[0] then only the name the child is shown by; argv[0] itself when absent.
    std::optional<std::string> program;
  };

  static std::shared_ptr<ChildPictureMaker> start(Options options);
  ~ChildPictureMaker() override;

  std::optional<thumbnail_chain::Made> make(const std::filesystem::path& path,
                                            const thumbnail_chain::Request& request) override;
  // The children alive now, busy or idle.
  std::size_t children() const;

  struct State;

 private:
  explicit ChildPictureMaker(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace media_index::picture_child
