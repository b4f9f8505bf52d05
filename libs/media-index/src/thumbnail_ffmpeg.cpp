#include "media_index/thumbnail_ffmpeg.hpp"

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <thread>

#include <common/clock.hpp>
#include <common/ffmpeg_api.hpp>
#include <common/ffmpeg_input.hpp>
#include <common/media_formats.hpp>
#include <common/log.hpp>
#include <common/missing.hpp>
#include <common/process.hpp>
#include <common/result.hpp>
#include <common/utf8.hpp>
#include <media_metadata/io.hpp>
#include <media_metadata/native_thumbnail/codec.hpp>
#include <media_metadata/smpte/mxf.hpp>

namespace media_index::thumbnail_ffmpeg {

namespace {

constexpr const char* kThumbnailFfmpegTarget = "media_index::thumbnail_ffmpeg";

std::mutex g_clock_m;
std::shared_ptr<common::Clock> g_clock;

std::shared_ptr<common::Clock> run_clock() {
  std::lock_guard lock(g_clock_m);
  return g_clock;
}

// The first `n` characters of the text (standard error decoded with invalid sequences replaced).
std::string first_chars(std::string_view bytes, std::size_t n) {
  std::string text = common::lossy_utf8(bytes);
  std::size_t chars = 0, i = 0;
  while (i < text.size() && chars < n) {
    auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  text.resize(std::min(i, text.size()));
  return text;
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::uint8_t>* input, std::stop_token stop) {
  common::process::Options o;
  // No banner and no keyboard: the 500 characters of standard error kept on failure then hold the cause.
  o.argv.reserve(args.size() + 3);
  o.argv.push_back(program);
  o.argv.push_back("-hide_banner");
  o.argv.push_back("-nostdin");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (input) o.input = std::string(input->begin(), input->end());
  o.timeout = std::chrono::seconds(kTimeLimitSecs);
  o.clock = run_clock();
  o.stop = stop;
  // A frame of at most 384 pixels is small; a program that writes without end is stopped.
  o.output_limit = std::size_t{64} << 20;
  o.kill_on_overflow = true;
  auto r = TAVRIN_TRY_MAP(common::process::run(o), [](const std::error_code& e) {
    return fmt::format("ffmpeg 启动失败: {}", e.message());
  });
  if (r.timed_out) return std::unexpected(fmt::format("ffmpeg 抽帧超时（>{}s），已终止子进程", kTimeLimitSecs));
  if (!r.success()) {
    std::string failed = fmt::format("ffmpeg 抽帧失败: {}", first_chars(r.err, kStderrChars));
    if (auto why = unloadable_reason(failed)) common::missing::note(std::move(*why));
    return std::unexpected(std::move(failed));
  }
  if (r.out.empty()) return std::unexpected(std::string("ffmpeg 抽帧输出为空"));
  return std::vector<std::uint8_t>(r.out.begin(), r.out.end());
}

}  // namespace

InjectedFfmpeg& INJECTED_FFMPEG() {
  static InjectedFfmpeg value;
  return value;
}

void inject_ffmpeg_path(std::optional<std::string> path) { INJECTED_FFMPEG().set(std::move(path)); }
std::optional<std::string> injected_ffmpeg_path() { return INJECTED_FFMPEG().get(); }
bool ffmpeg_available() { return INJECTED_FFMPEG().available(); }

std::optional<std::string> unloadable_reason(std::string_view failure) {
  if (failure.find("error while loading shared libraries") == std::string_view::npos) return std::nullopt;
  // The same libraries in this process say which package holds the one that is missing.
  std::string why;
  if (!common::ffmpeg::pictures_available(&why) || !common::ffmpeg::available(&why)) return why;
  std::string text(failure);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
  return text + " (the ffmpeg program's libraries: Debian package \"ffmpeg\" and what it depends on)";
}

std::array<std::string, 2> vf_attempts(std::uint32_t n) {
  std::string scale = fmt::format(
      "scale=w='min({0},iw)':h='min({0},ih)':force_original_aspect_ratio=decrease:force_divisible_by=2", n);
  return {scale, "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709," + scale + ",format=yuv420p"};
}

RunResult run_ffmpeg(const std::string& program, const std::vector<std::string>& args, std::stop_token stop) {
  return run(program, args, nullptr, stop);
}

RunResult run_ffmpeg_stdin(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::uint8_t>& input, std::stop_token stop) {
  return run(program, args, &input, stop);
}

namespace {
// The frame by the program at `program`, trying each filter in turn; with the last failure.
std::pair<std::optional<std::vector<std::uint8_t>>, std::string> frame_attempts(const std::string& program,
                                                                                const std::filesystem::path& abs,
                                                                                std::stop_token stop) {
  std::string last;
  for (const auto& vf : vf_attempts(kMaxSide)) {
    std::vector<std::string> args = {"-v", "error"};
    for (auto& a : common::ffmpeg_input::file_input(abs)) args.push_back(std::move(a));
    for (const char* a : {"-frames:v", "1", "-vf", vf.c_str(), "-q:v", "3", "-f", "mjpeg", "pipe:1"}) args.emplace_back(a);
    auto r = run_ffmpeg(program, args, stop);
    if (r) return {std::move(*r), {}};
    last = std::move(r.error());
    if (stop.stop_requested()) break;
  }
  return {std::nullopt, std::move(last)};
}

// An early run's frame, its last failure and what it found missing (noted where its answer is taken).
struct FrameOutcome {
  std::optional<std::vector<std::uint8_t>> frame;
  std::string last;
  std::optional<std::string> missing;
};
}  // namespace

struct EarlyFrame::State {
  std::filesystem::path abs;
  // None when no program could run: the caller then goes its own way and says why.
  std::shared_future<std::optional<FrameOutcome>> outcome;
  std::atomic<bool> taken{false};
  std::jthread thread;
};

namespace {
std::mutex g_early_m;
std::vector<std::shared_ptr<EarlyFrame::State>> g_early;

// The run started early for this file, once: a second extraction of the same file runs its own.
std::shared_ptr<EarlyFrame::State> take_early(const std::filesystem::path& abs) {
  std::lock_guard lock(g_early_m);
  for (const auto& s : g_early)
    if (s->abs == abs && !s->taken.exchange(true)) return s;
  return nullptr;
}
}  // namespace

EarlyFrame::EarlyFrame(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return;
  auto state = std::make_shared<State>();
  state->abs = std::move(abs);
  std::promise<std::optional<FrameOutcome>> promise;
  state->outcome = promise.get_future().share();
  try {
    state->thread = std::jthread([promise = std::move(promise), abs = state->abs](std::stop_token stop) mutable {
      auto program = injected_ffmpeg_path();
      if (!program) return promise.set_value(std::nullopt);
      common::missing::Watch watch;
      auto [frame, last] = frame_attempts(*program, abs, stop);
      promise.set_value(FrameOutcome{std::move(frame), std::move(last), watch.reason()});
    });
  } catch (...) {
    return;  // no thread: the chain runs the program itself
  }
  std::lock_guard lock(g_early_m);
  g_early.push_back(state);
  state_ = std::move(state);
}

EarlyFrame::~EarlyFrame() {
  if (!state_) return;
  bool taken = false;
  {
    // Once out of the list nobody can take it: a run another extraction waits for is left to end.
    std::lock_guard lock(g_early_m);
    std::erase(g_early, state_);
    taken = state_->taken.load();
  }
  if (!taken) state_->thread.request_stop();
  state_->thread.join();
}

std::optional<std::vector<std::uint8_t>> extract_frame_with_system_ffmpeg(const std::filesystem::path& path,
                                                                          std::stop_token stop) {
  std::optional<FrameOutcome> early;
  {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (auto state = ec ? nullptr : take_early(abs)) {
      std::stop_callback forward(stop, [&state] { state->thread.request_stop(); });
      early = state->outcome.get();
    }
  }
  if (early) {
    if (early->missing) common::missing::note(std::move(*early->missing));
    if (early->frame) return std::move(early->frame);
    common::log::debug(kThumbnailFfmpegTarget, "[MediaIndex] ffmpeg 缩略图兜底失败 {}: {}", common::lossy_utf8(path.native()),
                       early->last);
    return std::nullopt;
  }
  auto program = injected_ffmpeg_path();
  if (!program) {
    // A program that was found but cannot start for a library it needs is what the picture misses.
    if (auto unusable = INJECTED_FFMPEG().unusable())
      if (auto why = unloadable_reason(*unusable)) common::missing::note(std::move(*why));
    return std::nullopt;
  }
  // Only an absolute path reaches FFmpeg: "concat:a|b" or "-x" must never read as a protocol or an option.
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  auto [frame, last] = frame_attempts(*program, abs, stop);
  if (frame) return frame;
  common::log::debug(kThumbnailFfmpegTarget, "[MediaIndex] ffmpeg 缩略图兜底失败 {}: {}", common::lossy_utf8(path.native()), last);
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> extract_essence_with_system_ffmpeg(const std::filesystem::path& path,
                                                                            std::stop_token stop) {
  auto program = injected_ffmpeg_path();
  if (!program) return std::nullopt;
  std::optional<std::pair<std::vector<std::uint8_t>, std::optional<std::string>>> essence;
  try {
    auto file = media_metadata::io::FileReader::open(path);
    if (!file) return std::nullopt;
    essence = media_metadata::smpte::mxf::read_first_picture_essence_with_codec(*file);
  } catch (...) {
    return std::nullopt;
  }
  if (!essence) return std::nullopt;
  auto format = media_metadata::native_thumbnail::codec::ffmpeg_raw_format(essence->second, essence->first);
  namespace formats = common::media_formats;
  if (!format || !formats::allows(formats::kEssence, *format)) return std::nullopt;
  const std::string essence_formats = formats::whitelist(formats::kEssence);
  std::string last;
  for (const auto& vf : vf_attempts(kMaxSide)) {
    auto r = run_ffmpeg_stdin(*program,
                              {"-v", "error", "-protocol_whitelist", "pipe", "-format_whitelist", essence_formats, "-f",
                               std::string(*format), "-i", "pipe:0", "-frames:v", "1", "-vf", vf, "-q:v", "3", "-f",
                               "mjpeg", "pipe:1"},
                              essence->first, stop);
    if (r) return std::move(*r);
    last = std::move(r.error());
    if (stop.stop_requested()) break;
  }
  common::log::debug(kThumbnailFfmpegTarget, "[MediaIndex] ffmpeg 裸 essence 兜底失败 {}（-f {}）: {}", common::lossy_utf8(path.native()),
                     *format, last);
  return std::nullopt;
}

namespace testing {
void set_clock(std::shared_ptr<common::Clock> clock) {
  std::lock_guard lock(g_clock_m);
  g_clock = std::move(clock);
}
}  // namespace testing

}  // namespace media_index::thumbnail_ffmpeg
