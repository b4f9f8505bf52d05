#include "media_index/thumbnail_ffmpeg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <common/clock.hpp>
#include <common/fd.hpp>
#include <common/file.hpp>
#include <common/pictures.hpp>
#include <common/ffmpeg_api.hpp>
#include <common/ffmpeg_input.hpp>
#include <common/media_formats.hpp>
#include <common/log.hpp>
#include <common/process.hpp>
#include <common/result.hpp>
#include <common/utf8.hpp>
#include <media_metadata/io.hpp>
#include <media_metadata/native_thumbnail/codec.hpp>
#include <media_metadata/smpte/mxf.hpp>
#include <media_metadata/thumbnail_norm.hpp>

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

// Why a run gave no answer: the text, and whether the run failed as a run (time-out, stop, start failure,
// a signal, output past its bound) rather than the program ending with an error of its own.
struct RunFailure {
  std::string text;
  bool failed = false;
};
// What a run wrote on standard output, or why it failed.
using Output = common::Expected<std::string, RunFailure>;

// The limit in seconds as the messages say it: "30", "0.5".
std::string limit_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

// `input` is written to the program's standard input; else `input_fd`, when given, is its standard input.
Output run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::uint8_t>* input,
           std::stop_token stop, std::size_t expected_output = 0,
           std::function<void(std::string_view)> on_output = {}, int input_fd = -1) {
  common::process::Options o;
  // No banner and no keyboard: the 500 characters of standard error kept on failure then hold the cause.
  o.argv.reserve(args.size() + 3);
  o.argv.push_back(program);
  o.argv.push_back("-hide_banner");
  o.argv.push_back("-nostdin");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (input) o.input = std::string(input->begin(), input->end());
  else o.input_fd = input_fd;
  const auto limit = time_limit();
  o.timeout = limit;
  o.clock = run_clock();
  o.stop = stop;
  // A frame of at most 384 pixels is small; a program that writes without end is stopped.
  o.output_limit = std::size_t{64} << 20;
  o.output_reserve = expected_output;
  o.on_output = std::move(on_output);
  o.kill_on_overflow = true;
  auto ran = common::process::run(o);
  if (!ran) return std::unexpected(RunFailure{fmt::format("ffmpeg 启动失败: {}", ran.error().message()), true});
  auto& r = *ran;
  if (r.timed_out)
    return std::unexpected(RunFailure{fmt::format("ffmpeg 抽帧超时（>{}s），已终止子进程", limit_text(limit)), true});
  if (r.stopped) return std::unexpected(RunFailure{"ffmpeg 抽帧已取消，已终止子进程", true});
  if (r.output_exceeded) return std::unexpected(RunFailure{"ffmpeg 抽帧输出超出上限，已终止子进程", true});
  if (r.signal) {
    return std::unexpected(RunFailure{
        fmt::format("ffmpeg 抽帧失败: {}: {}", common::process::describe_end(r), first_chars(r.err, kStderrChars)), true});
  }
  if (!r.success()) {
    return std::unexpected(RunFailure{fmt::format("ffmpeg 抽帧失败: {}", first_chars(r.err, kStderrChars))});
  }
  if (r.out.empty()) return std::unexpected(RunFailure{std::string("ffmpeg 抽帧输出为空")});
  return std::move(r.out);
}

RunResult as_bytes(Output out) {
  if (!out) return std::unexpected(std::move(out.error().text));
  return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out->data()),
                                   reinterpret_cast<const std::uint8_t*>(out->data()) + out->size());
}

}  // namespace

InjectedFfmpeg& INJECTED_FFMPEG() {
  static InjectedFfmpeg value;
  return value;
}

void inject_ffmpeg_path(std::optional<std::string> path) { INJECTED_FFMPEG().set(std::move(path)); }
std::optional<std::string> injected_ffmpeg_path() { return INJECTED_FFMPEG().get(); }
bool ffmpeg_available() { return INJECTED_FFMPEG().available(); }

namespace {
// The limit a test set in place of the default.
std::mutex g_limit_m;
std::optional<std::chrono::milliseconds> g_limit;
}  // namespace

std::chrono::milliseconds time_limit() {
  {
    std::lock_guard lock(g_limit_m);
    if (g_limit) return *g_limit;
  }
  const std::chrono::milliseconds fallback = std::chrono::seconds(kTimeLimitSecs);
  const char* v = std::getenv("TAVRIN_FFMPEG_TIME_LIMIT_MS");
  if (!v || !*v || std::strlen(v) > 9) return fallback;
  long long ms = 0;
  for (const char* c = v; *c; ++c) {
    if (*c < '0' || *c > '9') return fallback;
    ms = ms * 10 + (*c - '0');
  }
  return ms > 0 ? std::chrono::milliseconds(ms) : fallback;
}

std::optional<std::string> unloadable_reason(std::string_view failure) {
  if (failure.find("error while loading shared libraries") == std::string_view::npos) return std::nullopt;
  // The same libraries in this process say which package holds the one that is missing.
  std::string why;
  if (!common::ffmpeg::pictures_available(&why) || !common::ffmpeg::available(&why)) return why;
  std::string text(failure);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
  return text + " (the ffmpeg program's libraries: Debian package \"ffmpeg\" and what it depends on)";
}

RunResult run_ffmpeg(const std::string& program, const std::vector<std::string>& args, std::stop_token stop) {
  return as_bytes(run(program, args, nullptr, stop));
}

RunResult run_ffmpeg_stdin(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::uint8_t>& input, std::stop_token stop) {
  return as_bytes(run(program, args, &input, stop));
}

namespace {

// The sizes of the displayed picture fitted into `n`: the stored width times the pixel aspect, never
// larger than the picture is (the same fit as the decoders of this process).
std::string fit_filter(std::uint32_t n) {
  return fmt::format(
      "scale=w='max(1,round(iw*sar*min(1,{0}/max(iw*sar,ih))))':h='max(1,round(ih*min(1,{0}/max(iw*sar,ih))))'"
      ":flags=bilinear",
      n);
}

// The displayed area cut out of a frame of the stored size (a frame of two fields has twice the
// descriptor's lines; a frame of any other size, already cut by its decoder, is left whole), its pixel
// aspect first made that of the displayed area, so that the display aspect of the whole stored picture
// becomes the displayed area's.
std::string area_filter(const DisplayedArea& a) {
  const std::string fits = fmt::format("eq(iw,{0})*(eq(ih,{1})+eq(ih,2*{1}))", a.stored_width, a.stored_height);
  const std::string fields = fmt::format("if(eq(ih,{}),1,2)", a.stored_height);
  return fmt::format(
      "setsar=sar='if(eq(w,{0})*(eq(h,{1})+eq(h,2*{1})),sar*{2}/{1}*{0}/{3},sar)':max=100000,"
      "crop=w='if({4},{3},iw)':h='if({4},{2}*{5},ih)':x='if({4},{6},0)':y='if({4},{7}*{5},0)',",
      a.stored_width, a.stored_height, a.height, a.width, fits, fields, a.x, a.y);
}

// The formats the fitted picture keeps before its conversion to RGB: its decoder's own YUV (or RGB), so
// that each conversion below applies its matrix to the stream's own samples.
constexpr const char* kKeptFormats =
    "yuv420p|yuvj420p|yuv422p|yuvj422p|yuv444p|yuvj444p|yuv411p|yuv410p|yuv440p|yuvj440p|yuv420p10le|"
    "yuv422p10le|yuv444p10le|yuv420p12le|yuv422p12le|yuv444p12le|gray|gray10le|gray12le|gbrp|gbrp10le|gbrp12le";

constexpr std::size_t kMaxHeader = 128;

// The matrix the first attempt gives the decoder for a stream that names none (FCC, which no stream of
// these kinds names): its picture in that matrix is then the one in the stream's own.
constexpr const char* kUnnamedMatrix = "fcc";

// The PAM image the program wrote: "P7", then WIDTH, HEIGHT, DEPTH, MAXVAL and TUPLTYPE lines (any order),
// "ENDHDR", then the samples, exactly as many as the header says.
struct Pam {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> samples;
};
std::optional<Pam> read_pam(std::span<const std::uint8_t> bytes, std::uint32_t max_width, std::uint32_t max_height) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kMaxHeader));
  const std::string_view end_mark = "\nENDHDR\n";
  const auto end = text.find(end_mark);
  if (!text.starts_with("P7\n") || end == std::string_view::npos) return std::nullopt;
  std::optional<std::uint32_t> width, height, depth, maxval;
  bool rgb = false;
  std::string_view lines = text.substr(3, end + 1 - 3);
  while (!lines.empty()) {
    const auto nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    lines.remove_prefix(nl + 1);
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "TUPLTYPE") {
      if (value != "RGB") return std::nullopt;
      rgb = true;
      continue;
    }
    std::optional<std::uint32_t>* slot = key == "WIDTH"    ? &width
                                         : key == "HEIGHT" ? &height
                                         : key == "DEPTH"  ? &depth
                                         : key == "MAXVAL" ? &maxval
                                                           : nullptr;
    if (!slot || *slot || value.empty() || value.size() > 6) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    *slot = v;
  }
  if (!rgb || depth != 3u || maxval != 255u || !width || !height || *width == 0 || *height == 0 ||
      *width > max_width || *height > max_height)
    return std::nullopt;
  const std::size_t at = end + end_mark.size();
  if (bytes.size() - at != static_cast<std::size_t>(*width) * *height * 3) return std::nullopt;
  return Pam{*width, *height, bytes.subspan(at)};
}

}  // namespace

namespace {
// The displayed area of the MXF file named `path`, read from `read_from` (the path, or a descriptor of
// this process open on the file as /proc/self/fd/N).
std::optional<DisplayedArea> displayed_area_of(const std::filesystem::path& path, const std::filesystem::path& read_from) {
  auto ext = path.extension().string();
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext != ".mxf") return std::nullopt;
  std::optional<media_metadata::maker_formats::arri::ArriSdkBlobs> header;
  try {
    auto file = media_metadata::io::FileReader::open(read_from);
    if (!file) return std::nullopt;
    auto read = media_metadata::smpte::mxf::read_arri_sdk_blobs(*file);
    if (!read) return std::nullopt;
    header = std::move(*read);
  } catch (...) {
    return std::nullopt;
  }
  const auto& d = header->dims;
  if (!d.stored_width || !d.stored_height || !d.display_width || !d.display_height) return std::nullopt;
  DisplayedArea a;
  a.stored_width = *d.stored_width;
  a.stored_height = *d.stored_height;
  a.width = *d.display_width;
  a.height = *d.display_height;
  if (d.display_x_offset.value_or(0) < 0 || d.display_y_offset.value_or(0) < 0) return std::nullopt;
  a.x = static_cast<std::uint32_t>(d.display_x_offset.value_or(0));
  a.y = static_cast<std::uint32_t>(d.display_y_offset.value_or(0));
  // Sizes a frame could have; an area that is the whole picture, or does not lie inside it, is no cut.
  constexpr std::uint32_t kMax = 1u << 15;
  if (a.stored_width == 0 || a.stored_height == 0 || a.stored_width > kMax || a.stored_height > kMax) return std::nullopt;
  if (a.width == 0 || a.height == 0) return std::nullopt;
  if (std::uint64_t{a.x} + a.width > a.stored_width || std::uint64_t{a.y} + a.height > a.stored_height) return std::nullopt;
  if (a.width == a.stored_width && a.height == a.stored_height) return std::nullopt;
  return a;
}
}  // namespace

std::optional<DisplayedArea> displayed_area(const std::filesystem::path& path) { return displayed_area_of(path, path); }

std::array<std::string, 3> vf_attempts(std::uint32_t n, const std::optional<DisplayedArea>& area) {
  const std::string cut = area ? area_filter(*area) : std::string();
  const std::string fit = fit_filter(n);
  // The picture three or four times over a strip of one row (a frame smaller than 1280 × 720) or two:
  // which of them is the stream's picture is told by program_picture. The strip comes from the frame
  // as decoded, before any cut, as the size the decoders of this process judge by.
  auto stacked = [&](bool unnamed) {
    const std::string matrices = unnamed ? "split=4[own][unnamed][bt601][bt709];" : "split=3[own][bt601][bt709];";
    const std::string as_unnamed =
        unnamed ? fmt::format("[unnamed]scale=in_color_matrix={}:in_range=auto,format=rgb24[unnamed_rgb];",
                              kUnnamedMatrix)
                : std::string();
    // A frame whose matrix is named as unspecified in its own stream is refused here (the matrix filter
    // takes only a named one), so that the next attempt reads it as one that names none.
    const std::string named_check =
        unnamed ? ",split=2[named][mark];[named]colormatrix=dst=bt601,nullsink;" : "[mark];";
    return fmt::format(
        "split=2[picture][probe];[picture]{0}{1},format={2},{3}"
        "[own]scale=in_color_matrix=auto:in_range=auto,format=rgb24[own_rgb];{4}"
        "[bt601]scale=in_color_matrix=bt601:in_range=auto,format=rgb24[bt601_rgb];"
        "[bt709]scale=in_color_matrix=bt709:in_range=auto,format=rgb24[bt709_rgb];"
        "[probe]crop=w=4:h='if(lt(ih,720)*lt(iw,1280),4,8)':x=0:y=0{5}"
        "[mark][own_rgb]scale2ref=w=iw:h=main_h/4[strip][own_ref];[strip]format=rgb24[strip_rgb];"
        "[own_ref]{6}[bt601_rgb][bt709_rgb][strip_rgb]vstack=inputs={7}",
        cut, fit, kKeptFormats, matrices, as_unnamed, named_check, unnamed ? "[unnamed_rgb]" : "", unnamed ? 5 : 4);
  };
  // The second attempt reads a stream with the decoder's own idea of an unnamed matrix; the last cuts
  // nothing: where the others fail, a picture with its blanking lines beats none.
  return {stacked(true), stacked(false), fit + ":in_color_matrix=auto:in_range=auto,format=rgb24"};
}

namespace {
// What a run of each attempt answers (vf_attempts): the first's stacked pictures, the second's, the last's one.
enum class Answer { unnamed_stacked, stacked, plain };

// The stream's picture among those the program wrote, as packed RGB rows (see vf_attempts).
std::optional<Pam> program_picture(std::span<const std::uint8_t> bytes, Answer answer, std::uint32_t max_side) {
  if (answer == Answer::plain) return read_pam(bytes, max_side, max_side);
  const std::uint32_t pictures = answer == Answer::unnamed_stacked ? 4 : 3;
  auto pam = read_pam(bytes, max_side, max_side * pictures + 2);
  if (!pam) return std::nullopt;
  // The pictures of `h` rows each, then the strip of one row or two.
  const std::uint32_t strip = pam->height % pictures, h = pam->height / pictures;
  if (strip == 0 || strip > 2 || h == 0) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(pam->width) * h * 3;
  auto picture = [&](std::uint32_t i) { return pam->samples.subspan(i * n, n); };
  auto as_pam = [&](std::span<const std::uint8_t> samples) { return Pam{pam->width, h, samples}; };
  const auto own = picture(0), bt601 = picture(pictures - 2), bt709 = picture(pictures - 1);
  // The stream's own matrix, where it names one; a stream that names none is read as BT.601, or BT.709 in
  // a frame of 1280 × 720 or more (as the decoders of this process read it). Where the decoder was told
  // which matrix a stream without one has, the picture in that matrix is what tells it; otherwise the
  // picture that is the same as in BT.601 (which a stream naming BT.601 shares).
  const bool large = strip == 2;
  const auto unnamed_as = answer == Answer::unnamed_stacked ? picture(1) : bt601;
  if (!std::equal(own.begin(), own.end(), unnamed_as.begin())) return as_pam(own);
  return as_pam(large ? bt709 : bt601);
}

// The most bytes a run's answer can take: four pictures of the largest size over a strip of two rows.
constexpr std::size_t kLargestAnswer = kMaxHeader + std::size_t{kMaxSide} * (4 * kMaxSide + 2) * 3;
}  // namespace

namespace {
// The picture by the program at `program` from the input arguments, trying each filter in turn; with the
// last failure and what is missing. The program's standard input is `stdin_bytes`, else `input_fd`.
FrameResult picture_attempts(const std::string& program, const std::vector<std::string>& input,
                             const std::vector<std::uint8_t>* stdin_bytes, const std::optional<DisplayedArea>& area,
                             std::stop_token stop, int input_fd = -1) {
  FrameFailure failure;
  const auto filters = vf_attempts(kMaxSide, area);
  for (std::size_t i = 0; i < filters.size(); ++i) {
    // The filters work on a picture of 384 pixels: threads of their own would cost more to start than
    // they save (the decoder keeps its threads).
    std::vector<std::string> args = {"-v", "error", "-filter_threads", "1"};
    // The first attempt gives a stream that names no matrix one that no camera writes, to tell it apart.
    if (i == 0) args.insert(args.end(), {"-colorspace:v", kUnnamedMatrix});
    args.insert(args.end(), input.begin(), input.end());
    for (const char* a : {"-frames:v", "1", "-vf"}) args.emplace_back(a);
    args.push_back(filters[i]);
    for (const char* a : {"-c:v", "pam", "-f", "image2pipe", "pipe:1"}) args.emplace_back(a);
    const auto answer = i == 0 ? Answer::unnamed_stacked : i == 1 ? Answer::stacked : Answer::plain;
    auto as_span = [](std::string_view out) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    };
    // The picture is encoded as soon as the program has written all of it, while the program still
    // tears down its libraries; it is taken only where the run then ends well with no byte more.
    std::optional<std::pair<std::size_t, std::vector<std::uint8_t>>> ahead;
    auto encode_ahead = [&](std::string_view out) {
      if (ahead) return;
      auto picture = program_picture(as_span(out), answer, kMaxSide);
      if (!picture) return;
      auto webp = media_metadata::thumbnail_norm::encode_rgb_to_webp(picture->samples, picture->width, picture->height);
      ahead.emplace(out.size(), webp ? std::move(*webp) : std::vector<std::uint8_t>());
    };
    auto r = run(program, args, stdin_bytes, stop, kLargestAnswer, encode_ahead, input_fd);
    if (r) {
      // The picture encoded ahead is of these very bytes; otherwise it is read now.
      if (!ahead || ahead->first != r->size()) {
        ahead.reset();
        encode_ahead(*r);
      }
      if (ahead && !ahead->second.empty()) return std::move(ahead->second);
      failure.last = "ffmpeg 抽帧输出不是所要的图像";
    } else {
      failure.last = std::move(r.error().text);
      if (!failure.missing) failure.missing = unloadable_reason(failure.last);
      // A run that did not end as a program ends (out of time, stopped, not started, killed) says nothing
      // of the file: another filter would meet the same.
      if (r.error().failed) {
        failure.kind = FrameFailure::Kind::Failed;
        break;
      }
    }
    if (stop.stop_requested()) break;
    // The second attempt is for a stream the matrix filter refused (one naming its matrix as unspecified);
    // any other failure of the first goes straight to the last.
    if (i == 0 && failure.last.find("colormatrix") == std::string::npos) ++i;
  }
  if (stop.stop_requested()) failure.kind = FrameFailure::Kind::Failed;
  return std::unexpected(std::move(failure));
}

FrameFailure failed(std::string why, FrameFailure::Kind kind = FrameFailure::Kind::Failed) {
  FrameFailure f;
  f.last = std::move(why);
  f.kind = kind;
  return f;
}

// The largest JPEG or PNG decoded here for a picture the readers did not make.
constexpr std::uint64_t kMaxOwnPictureBytes = std::uint64_t{256} << 20;

// Whether the file open at `fd` is a JPEG or PNG by its first bytes.
bool own_decoders_read(int fd) {
  std::uint8_t head[8] = {};
  ssize_t n = 0;
  while ((n = ::pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  const std::span<const std::uint8_t> bytes(head, static_cast<std::size_t>(n));
  return common::pictures::is_jpeg(bytes) || common::pictures::is_png(bytes);
}

// The picture of a JPEG or PNG open at `fd` (`size` bytes) by the decoders of this process, or why they
// refused it.
FrameResult own_picture(int fd, std::uint64_t size, const std::string& shown) {
  const char* kind = "JPEG/PNG";
  if (size > kMaxOwnPictureBytes)
    return std::unexpected(failed(fmt::format("{} 超过 {} 字节，不解码: {}", kind, kMaxOwnPictureBytes, shown),
                                  FrameFailure::Kind::Refused));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failed(fmt::format("读取 {} 失败: {}", shown, std::strerror(errno))));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  kind = common::pictures::is_jpeg(bytes) ? "JPEG" : "PNG";
  auto decoded = common::pictures::decode(bytes, media_metadata::thumbnail_norm::kMaxDecodePixels, kMaxSide);
  if (!decoded)
    return std::unexpected(
        failed(fmt::format("{} 解码器拒绝了这张图（{}）: {}", kind, decoded.error(), shown), FrameFailure::Kind::Refused));
  auto fitted = media_metadata::thumbnail_norm::fit_rgba(decoded->pixels, decoded->width, decoded->height);
  auto webp = fitted ? media_metadata::thumbnail_norm::encode_rgba_to_webp(fitted->pixels, fitted->width, fitted->height)
                     : std::nullopt;
  if (!webp) return std::unexpected(failed(fmt::format("{} 的缩略图编码失败: {}", kind, shown)));
  return std::move(*webp);
}

// The file opened as the program's input: a regular file (opened without waiting, so that a FIFO put at the
// path cannot hold the open), or why not. A file that is not there has no picture.
common::Expected<common::Fd, FrameFailure> open_input(const std::filesystem::path& abs) {
  auto fd = common::open_regular_file(abs);
  if (fd) return common::Fd(*fd);
  const std::string shown = common::lossy_utf8(abs.native());
  if (fd.error().value() == ENOENT) return std::unexpected(failed("文件不在盘上: " + shown, FrameFailure::Kind::NoPicture));
  if (fd.error().value() == EINVAL) return std::unexpected(failed("输入不是普通文件: " + shown));
  return std::unexpected(failed(fmt::format("打开 {} 失败: {}", shown, fd.error().message())));
}

// The extraction of the file at `abs`: opened once; a JPEG or PNG is pictured here, anything else by the
// program (none when there is none) reading only that descriptor.
FrameResult frame_attempts(const std::optional<std::string>& program, const std::filesystem::path& abs,
                           std::stop_token stop) {
  auto fd = open_input(abs);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(failed(fmt::format("读取文件状态失败: {}", std::strerror(errno))));
  if (own_decoders_read(fd->get()))
    return own_picture(fd->get(), static_cast<std::uint64_t>(st.st_size), common::lossy_utf8(abs.native()));
  if (!program) {
    // A program that was found but cannot start for a library it needs is what the picture misses.
    FrameFailure failure;
    if (auto unusable = INJECTED_FFMPEG().unusable()) failure.missing = unloadable_reason(*unusable);
    return std::unexpected(std::move(failure));
  }
  // The program reads the very file opened and checked here, whatever is at the path by then; the name
  // is its own descriptor's, so that the program seeks in it as in any file.
  std::vector<std::string> input = common::ffmpeg_input::file_input("/proc/self/fd/0");
  const auto area = displayed_area_of(abs, "/proc/self/fd/" + std::to_string(fd->get()));
  return picture_attempts(*program, input, nullptr, area, stop, fd->get());
}
}  // namespace

bool read_by_own_decoders(const std::filesystem::path& path) {
  auto fd = common::open_regular_file(path);
  if (!fd) return false;
  const common::Fd owned(*fd);
  return own_decoders_read(owned.get());
}

struct EarlyFrame::State {
  std::filesystem::path abs;
  // None when no program could run: the taker then goes its own way and says why.
  std::shared_future<std::optional<FrameResult>> outcome;
  std::atomic<bool> taken{false};
  std::jthread thread;
};

EarlyFrame::EarlyFrame(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return;
  auto state = std::make_shared<State>();
  state->abs = std::move(abs);
  std::promise<std::optional<FrameResult>> promise;
  state->outcome = promise.get_future().share();
  try {
    state->thread = std::jthread([promise = std::move(promise), abs = state->abs](std::stop_token stop) mutable {
      auto program = injected_ffmpeg_path();
      if (!program) return promise.set_value(std::nullopt);
      promise.set_value(frame_attempts(program, abs, stop));
    });
  } catch (...) {
    return;  // no thread: the extraction runs the program itself
  }
  state_ = std::move(state);
}

void EarlyFrame::stop() {
  if (!state_) return;
  if (!state_->taken.exchange(true)) state_->thread.request_stop();
  if (state_->thread.joinable()) state_->thread.join();
}

EarlyFrame::~EarlyFrame() { stop(); }

FrameResult extract_frame_with_system_ffmpeg(const std::filesystem::path& path, std::stop_token stop,
                                             EarlyFrame* early) {
  // Only an absolute path reaches FFmpeg: "concat:a|b" or "-x" must never read as a protocol or an option.
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(failed(fmt::format("路径无法解析: {}", ec.message())));
  std::optional<FrameResult> outcome;
  if (auto* state = early ? early->state_.get() : nullptr; state && state->abs == abs && !state->taken.exchange(true)) {
    std::stop_callback forward(stop, [state] { state->thread.request_stop(); });
    // While the program still decodes, this thread loads the encoder its picture is about to meet.
    if (state->outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      media_metadata::thumbnail_norm::prepare_webp_encoder();
    outcome = state->outcome.get();
  }
  if (!outcome) outcome = frame_attempts(injected_ffmpeg_path(), abs, stop);
  if (!*outcome)
    common::log::debug(kThumbnailFfmpegTarget, "[MediaIndex] ffmpeg 缩略图兜底失败 {}: {}", common::lossy_utf8(path.native()),
                       outcome->error().last);
  return std::move(*outcome);
}

FrameResult extract_essence_with_system_ffmpeg(const std::filesystem::path& path, std::stop_token stop) {
  auto program = injected_ffmpeg_path();
  if (!program) return std::unexpected(FrameFailure{});
  std::optional<std::pair<std::vector<std::uint8_t>, std::optional<std::string>>> essence;
  try {
    auto file = media_metadata::io::FileReader::open(path);
    if (!file) return std::unexpected(FrameFailure{});
    essence = media_metadata::smpte::mxf::read_first_picture_essence_with_codec(*file);
  } catch (...) {
    return std::unexpected(FrameFailure{});
  }
  if (!essence) return std::unexpected(FrameFailure{});
  auto format = media_metadata::native_thumbnail::codec::ffmpeg_raw_format(essence->second, essence->first);
  namespace formats = common::media_formats;
  if (!format || !formats::allows(formats::kEssence, *format)) return std::unexpected(FrameFailure{});
  const std::vector<std::string> input = {"-protocol_whitelist", "pipe", "-format_whitelist",
                                          formats::whitelist(formats::kEssence), "-f", std::string(*format),
                                          "-i", "pipe:0"};
  auto r = picture_attempts(*program, input, &essence->first, displayed_area(path), stop);
  if (!r)
    common::log::debug(kThumbnailFfmpegTarget, "[MediaIndex] ffmpeg 裸 essence 兜底失败 {}（-f {}）: {}",
                       common::lossy_utf8(path.native()), *format, r.error().last);
  return r;
}

namespace testing {
void set_clock(std::shared_ptr<common::Clock> clock) {
  std::lock_guard lock(g_clock_m);
  g_clock = std::move(clock);
}
void set_time_limit(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(g_limit_m);
  g_limit = limit;
}
}  // namespace testing

}  // namespace media_index::thumbnail_ffmpeg
