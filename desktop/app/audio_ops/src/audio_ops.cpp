/*
 * Turns a selection given in seconds into a WAV file and returns that file's path to the
 * interface. The registered command supplies the temporary folder; trim_to_wav then checks the
 * range and the input, builds a name and hands the work to the audio library. Seconds become whole
 * milliseconds twice: as signed 64-bit numbers for the name and as saturated 32-bit ones for the
 * trim. No state is kept between calls.
 */
#include "common/result.hpp"
#include "tavrin/audio_ops.hpp"
#include "common/utf8.hpp"

#include <audio/trim.hpp>
#include <common/log.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::audio_ops {

namespace {
constexpr const char* kAudioOpsTarget = "tavrin_app_lib::audio_ops";

// x × 1000 rounded half away from zero, saturating into u32.
std::uint32_t ms_u32(double secs) {
  const double v = std::round(secs * 1000.0);
  // Written as a negation so that NaN, for which every comparison is false, also gives 0 and never
  // reaches the cast.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// The 1e15 bound keeps the cast inside int64. 2.0 gives "2" and 1.25 gives "1.25"; NaN and
// infinities fail the finite test and are formatted as doubles.
std::string number_text(double v) {
  // Whole numbers print without a fraction, as the interface sent them.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(v));
  return fmt::format("{}", v);
}

}  // namespace

std::string trim_output_name(const std::filesystem::path& input, double start_sec, double end_sec, std::int64_t now_ms) {
  std::string stem = input.stem().string();
  if (stem.empty() || !common::valid_utf8(stem)) stem = "trim";
  auto ms = [](double s) { return fmt::format("{}ms", static_cast<std::int64_t>(std::round(s * 1000.0))); };
  // The clock value keeps a repeated trim of the same selection from reusing the name: "a.mp3"
  // from 1.5 to 3 gives "a_1500ms-3000ms_{now_ms}.wav".
  return fmt::format("{}_{}-{}_{}.wav", stem, ms(start_sec), ms(end_sec), now_ms);
}

error::Result<std::string> trim_to_wav(const std::string& input_path, double start_sec, double end_sec,
                                                     const std::filesystem::path& out_dir) {
  // The negated test also refuses NaN in either bound, along with an empty or reversed range.
  if (!(start_sec >= 0 && end_sec > start_sec))
    return std::unexpected(error::Error::invalid_parameters(
        fmt::format("切片范围无效：start={}, end={}", number_text(start_sec), number_text(end_sec))));
  std::error_code ec;
  auto st = std::filesystem::status(input_path, ec);
  if (ec || !std::filesystem::exists(st)) return std::unexpected(error::Error::not_found("输入文件不存在: " + input_path));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto output = out_dir / trim_output_name(input_path, start_sec, end_sec, now_ms);
  auto r = TAVRIN_TRY_MAP(audio::trim::trim_to_wav(input_path, output, ms_u32(start_sec), ms_u32(end_sec)),
                          [&](auto&& e) { return error::Error::asr("音频裁切失败: " + e.display()); });
  common::log::info(kAudioOpsTarget, "[audio_trim] {} -> {} ({} bytes, {}Hz, {}ch, {}ms)", input_path, output.string(),
                    r.file_size, r.sample_rate, r.channels, r.duration_ms);
  return common::path_text(output.native());
}

void register_audio_ops_commands(shell::CommandTable& t) {
  t.add(
      "audio_trim_to_wav", shell::Mode::Blocking, {shell::path_arg("input_path"), "start_sec", "end_sec"},
      [](shell::App& app, std::string input_path, double start_sec, double end_sec) -> error::Result<std::string> {
        auto tmp = TAVRIN_TRY_MAP(app.paths().private_temp(), error::Error::io);
        return trim_to_wav(input_path, start_sec, end_sec, tmp);
      },
      " 把音频的一段裁切为 WAV（系统临时目录）");
}

}  // namespace tavrin_app_lib::audio_ops
