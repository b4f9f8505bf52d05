// The system thumbnailer stands in as Debian's FFmpeg for the QuickTime family (a frame about one second in, turned
// by the track's display matrix) and as the in-process still-picture decoders (JPEG, PNG, GIF, BMP, WebP) for the
// rest, within the same waits.
#include "media_metadata/native_thumbnail/macos.hpp"

#include <common/ffmpeg_api.hpp>
#include <common/media_formats.hpp>
#include <common/missing.hpp>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "../log.hpp"
#include "common/utf8.hpp"
#include "frames.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/native_thumbnail/native_thumbnail.hpp"
#include "media_metadata/thumbnail_norm.hpp"

namespace media_metadata::native_thumbnail {

namespace {
std::atomic<std::int64_t>& still_wait_ns() {
  static auto* w = new std::atomic<std::int64_t>(std::chrono::nanoseconds(std::chrono::seconds(4)).count());
  return *w;
}
}  // namespace

void testing::set_still_image_wait(std::chrono::nanoseconds wait) { still_wait_ns().store(wait.count()); }

namespace macos {

namespace {
constexpr const char* kMacosTarget = "media_metadata::native_thumbnail::macos";
namespace ff = ::common::ffmpeg;
using Bytes = std::vector<std::uint8_t>;

// The requested time and the tolerance on either side, in 1/600 s.
constexpr double kRequested = 600.0 / 600.0;
constexpr double kTolerance = 500.0 / 600.0;
// Packets read before giving up on reaching the requested time.
constexpr int kMaxPackets = 4096;
// At most this many decoder threads per picture (thumbnails of a scan are made several at a time).
constexpr unsigned kDecodeThreads = 4;
// Frames shown earlier than this before the wanted time that no other frame needs are left undecoded.
constexpr double kSkipMargin = 0.1;

struct InputClose {
  void operator()(AVFormatContext* c) const { ff::format().avformat_close_input(&c); }
};
struct CodecCtxFree {
  void operator()(AVCodecContext* c) const { ff::codec().avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { ff::codec().av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { ff::util().av_frame_free(&f); }
};

std::string error_text(int err) {
  char buf[256] = {};
  if (ff::util().av_strerror(err, buf, sizeof buf) < 0) return "error " + std::to_string(err);
  return buf;
}

// The processors this process may run on (its affinity mask, as `taskset` or a container sets it), which
// may be fewer than the machine has: more decoder threads than these only wait for one another.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
  return std::max(std::thread::hardware_concurrency(), 1u);
}

// Clockwise quarter turns the display matrix asks for, as an EXIF orientation (1 when none).
std::uint8_t display_orientation(const AVStream* st) {
  const auto* matrix =
      reinterpret_cast<const std::int32_t*>(ff::format().av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!matrix) return 1;
  double ccw = ff::util().av_display_rotation_get(matrix);
  if (std::isnan(ccw)) return 1;
  long turns = std::lround(-ccw / 90.0);
  switch (((turns % 4) + 4) % 4) {
    case 1: return 6;
    case 2: return 3;
    case 3: return 8;
    default: return 1;
  }
}

// A frame of the movie near one second in, fitted and turned (the last frame of a clip that ends before the
// tolerance window); none when the file is not a movie the system reads, or no frame lies within the
// tolerance of a clip that goes on past it.
bool still_picture_magic(std::span<const std::uint8_t> h);

// Whether the file begins as a kind the movie reader never opens (MXF, Matroska, RIFF, MPEG program and
// transport streams, still pictures): those are told from their first bytes without loading the decoders'
// libraries, which bring about 150 shared objects for a reader that would refuse them.
bool surely_no_movie(const std::filesystem::path& path) {
  auto file = io::FileReader::open(path);
  if (!file) return false;
  std::uint8_t h[12] = {};
  if (!io::read_exact(*file, h, sizeof h)) return false;
  auto starts = [&](const char* m, std::size_t n) { return std::memcmp(h, m, n) == 0; };
  return starts("\x06\x0E\x2B\x34", 4) || starts("\x1A\x45\xDF\xA3", 4) || starts("RIFF", 4) ||
         starts("\x00\x00\x01\xBA", 4) || starts("\x00\x00\x01\xB3", 4) || h[0] == 0x47 ||
         still_picture_magic(h);
}

std::optional<thumbnail_norm::RgbaImage> movie_frame(const std::string& path) {
  if (surely_no_movie(path)) return std::nullopt;
  if (std::string why; !ff::available(&why)) {
    ::common::missing::note(why);
    return std::nullopt;
  }
  if (!ff::scale().complete) {
    ::common::missing::note(ff::scale().error);
    return std::nullopt;
  }
  const auto& fmt = ff::format();
  const auto& avc = ff::codec();
  AVFormatContext* raw = fmt.avformat_alloc_context();
  if (!raw) return std::nullopt;
  // The formats the system's movie reader opens: the QuickTime family.
  const std::string movie_formats = ::common::media_formats::whitelist(::common::media_formats::kSystemMovie);
  raw->format_whitelist = ff::util().av_strdup(movie_formats.c_str());
  raw->protocol_whitelist = ff::util().av_strdup("file");
  // A path is always a file: "file:" keeps a name such as "concat:a|b" from naming a protocol.
  std::string url = "file:" + path;
  if (int r = fmt.avformat_open_input(&raw, url.c_str(), nullptr, nullptr); r < 0) {
    MM_DEBUG(kMacosTarget, "native_thumbnail[macos]: {}: AVURLAsset URLAssetWithURL returned nil", path);
    return std::nullopt;
  }
  std::unique_ptr<AVFormatContext, InputClose> in(raw);
  (void)fmt.avformat_find_stream_info(in.get(), nullptr);  // a failure leaves what the header said
  const AVCodec* decoder = nullptr;
  int index = fmt.av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (index < 0 || !decoder) {
    MM_DEBUG(kMacosTarget, "native_thumbnail[macos]: {}: assetImageGeneratorWithAsset returned nil", path);
    return std::nullopt;
  }
  AVStream* st = in->streams[index];
  std::unique_ptr<AVCodecContext, CodecCtxFree> ctx(avc.avcodec_alloc_context3(decoder));
  if (!ctx || avc.avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) return std::nullopt;
  // The frame near one second is reached by decoding from the key frame before it: a few decoder threads
  // (whole frames side by side, or slices of one) share that work. Where every frame is a key frame only
  // that one frame is decoded, by slices: threads of whole frames would decode as many frames as they are.
  // The decoded pictures are the same.
  const AVCodecDescriptor* kind = avc.avcodec_descriptor_get(decoder->id);
  const bool intra_only = kind && (kind->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
  ctx->thread_count = static_cast<int>(std::clamp(usable_cpus(), 1u, kDecodeThreads));
  ctx->thread_type = intra_only ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
  if (int r = avc.avcodec_open2(ctx.get(), decoder, nullptr); r < 0) {
    MM_DEBUG(kMacosTarget, "native_thumbnail[macos]: {}: copyCGImageAtTime failed: {}", path, error_text(r));
    return std::nullopt;
  }
  const double tb = st->time_base.den != 0 ? av_q2d(st->time_base) : 0.0;
  const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  auto seconds_of = [&](std::int64_t pts) { return static_cast<double>(pts - start) * tb; };
  // Decoding starts at the key frame at or before the wanted time (where every frame is a key frame, the
  // frame itself). The movie's index holds decoding times: a key frame found there that is shown after
  // the wanted time (frames shown before it may be nearer) has decoding start at the key frame before the
  // tolerance window instead.
  bool reseek = false;
  if (tb > 0) {
    auto target = static_cast<std::int64_t>(kRequested / tb) + start;
    reseek = fmt.av_seek_frame(in.get(), index, target, AVSEEK_FLAG_BACKWARD) >= 0;
    if (!reseek) (void)fmt.av_seek_frame(in.get(), index, start, AVSEEK_FLAG_BACKWARD);  // else from where it is
  }
  auto seek_window = [&] {
    auto target = static_cast<std::int64_t>((kRequested - kTolerance) / tb) + start;
    if (fmt.av_seek_frame(in.get(), index, target, AVSEEK_FLAG_BACKWARD) < 0)
      (void)fmt.av_seek_frame(in.get(), index, start, AVSEEK_FLAG_BACKWARD);
  };
  // A clip known to end before the wanted time may have its picture in any frame (its last): none is
  // left undecoded.
  const std::int64_t length = st->duration > 0 ? st->duration : AV_NOPTS_VALUE;
  const bool may_skip = length == AV_NOPTS_VALUE || tb <= 0 || static_cast<double>(length) * tb > kRequested;
  std::unique_ptr<AVPacket, PacketFree> pkt(avc.av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(ff::util().av_frame_alloc());
  std::unique_ptr<AVFrame, FrameFree> best(ff::util().av_frame_alloc());
  std::unique_ptr<AVFrame, FrameFree> last(ff::util().av_frame_alloc());
  if (!pkt || !frame || !best || !last) return std::nullopt;
  bool have = false, past = false, have_last = false, ended = false;
  double best_distance = 0;
  int last_error = 0;
  auto take_frames = [&] {
    while (!past) {
      int r = avc.avcodec_receive_frame(ctx.get(), frame.get());
      if (r < 0) {
        if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) last_error = r;
        return;
      }
      std::int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
      double t = pts != AV_NOPTS_VALUE && tb > 0 ? seconds_of(pts) : 0.0;
      double distance = std::fabs(t - kRequested);
      if (distance <= kTolerance && (!have || distance < best_distance)) {
        ff::util().av_frame_unref(best.get());
        std::swap(best, frame);
        have = true;
        best_distance = distance;
      } else if (!have && t < kRequested) {
        // Before the window: the picture of a clip that ends there, its last frame.
        ff::util().av_frame_unref(last.get());
        std::swap(last, frame);
        have_last = true;
      }
      // Frames come in the order they are shown: the first one at or after the wanted time, or the one
      // before it, is the nearest, and the frames after it only lie farther.
      if (t >= kRequested) past = true;
      ff::util().av_frame_unref(frame.get());
    }
  };
  for (int n = 0; n < kMaxPackets && !past; ++n) {
    int r = fmt.av_read_frame(in.get(), pkt.get());
    if (r < 0) {
      ended = r == AVERROR_EOF;
      break;
    }
    if (pkt->stream_index == index) {
      if (reseek) {
        reseek = false;
        if (pkt->pts != AV_NOPTS_VALUE && seconds_of(pkt->pts) > kRequested) {
          avc.av_packet_unref(pkt.get());
          seek_window();
          continue;
        }
      }
      // A frame no other frame refers to is not decoded while it is shown well before the wanted time.
      const bool early = may_skip && pkt->pts != AV_NOPTS_VALUE && tb > 0 &&
                         seconds_of(pkt->pts) < kRequested - kSkipMargin;
      ctx->skip_frame = early ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
      if (int s = avc.avcodec_send_packet(ctx.get(), pkt.get()); s < 0 && s != AVERROR(EAGAIN)) last_error = s;
      take_frames();
    }
    avc.av_packet_unref(pkt.get());
  }
  if (!past) {
    (void)avc.avcodec_send_packet(ctx.get(), nullptr);  // drain: the frames taken below tell
    take_frames();
    // The clip ended before the tolerance window: its last frame.
    if (!have && !past && ended && have_last) {
      std::swap(best, last);
      have = true;
    }
  }
  if (!have) {
    if (last_error < 0)
      MM_DEBUG(kMacosTarget, "native_thumbnail[macos]: {}: copyCGImageAtTime failed: {}", path, error_text(last_error));
    else
      MM_DEBUG(kMacosTarget, "native_thumbnail[macos]: {}: copyCGImageAtTime returned nil (no NSError)", path);
    return std::nullopt;
  }
  // The picture as shown: pixel aspect applied, fitted into 384 × 384, then turned.
  std::uint32_t w = static_cast<std::uint32_t>(std::max(best->width, 0));
  std::uint32_t h = static_cast<std::uint32_t>(std::max(best->height, 0));
  AVRational sar = best->sample_aspect_ratio.num > 0 ? best->sample_aspect_ratio : st->sample_aspect_ratio;
  if (sar.num > 0 && sar.den > 0 && sar.num != sar.den) {
    double dw = std::round(static_cast<double>(w) * sar.num / sar.den);
    if (dw >= 1 && dw < 65536) w = static_cast<std::uint32_t>(dw);
  }
  auto [tw, th] = thumbnail_norm::fit_size(w, h);
  auto rgba = frames::to_rgba(best.get(), tw, th);
  if (!rgba) return std::nullopt;
  thumbnail_norm::orient_rgba(*rgba, display_orientation(st));
  return rgba;
}

bool still_picture_magic(std::span<const std::uint8_t> h) {
  auto starts = [&](const char* m, std::size_t n) { return h.size() >= n && std::memcmp(h.data(), m, n) == 0; };
  return starts("\xFF\xD8\xFF", 3) || starts("\x89PNG\r\n\x1A\n", 8) || starts("GIF87a", 6) || starts("GIF89a", 6) ||
         starts("BM", 2) || (starts("RIFF", 4) && h.size() >= 12 && std::memcmp(h.data() + 8, "WEBP", 4) == 0);
}

// Files larger than this are not read whole for a still-picture thumbnail.
constexpr std::uint64_t kMaxStillBytes = 256ull << 20;

// A still picture decoded, fitted and encoded; none for anything else.
std::optional<Bytes> still_picture(const std::filesystem::path& p) {
  auto file = io::FileReader::open(p);
  if (!file) return std::nullopt;
  auto size = file->size();
  if (!size || *size < 12 || *size > kMaxStillBytes) return std::nullopt;
  std::uint8_t head[12];
  if (!io::read_exact(*file, head, sizeof head) || !still_picture_magic(head) || !file->seek(0)) return std::nullopt;
  auto bytes = io::read_declared_exact(*file, *size);
  if (!bytes) return std::nullopt;
  // Orientation 1 makes the normaliser decode, fit and encode even a WebP.
  return thumbnail_norm::normalize_with(*bytes, thumbnail_norm::ThumbnailTransform{std::nullopt, 1});
}

struct StillSlot {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<Bytes> bytes;
};

// The still-picture thumbnailer answers on a thread of its own; a late answer is dropped (the thread is
// abandoned, so it must not be a pool worker).
std::optional<Bytes> still_picture_within_wait(const std::filesystem::path& p) {
  auto slot = std::make_shared<StillSlot>();
  try {
    std::thread([slot, path = p] {
      std::optional<Bytes> bytes;
      try {
        bytes = still_picture(path);
      } catch (...) {
      }
      std::lock_guard lock(slot->m);
      slot->bytes = std::move(bytes);
      slot->done = true;
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(slot->m);
  if (!slot->cv.wait_for(lock, std::chrono::nanoseconds(still_wait_ns().load()), [&] { return slot->done; }))
    return std::nullopt;
  return std::move(slot->bytes);
}
}  // namespace

std::optional<Bytes> system_thumbnail(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!common::valid_utf8(native)) return std::nullopt;
  if (auto rgba = movie_frame(native)) return thumbnail_norm::encode_rgba_to_webp(rgba->pixels, rgba->width, rgba->height);
  auto still = still_picture_within_wait(path);
  if (!still) return std::nullopt;
  return still;
}

}  // namespace macos

}  // namespace media_metadata::native_thumbnail
