/*
 * Reads audio files through FFmpeg by way of a descriptor opened here, so demuxing runs over the
 * read and seek callbacks below. Input owns the descriptor, the I/O context and the format
 * context; Decoder owns the codec state for one stream and pulls packets from an Input passed to
 * each step. The Input must therefore be open before a Decoder is created and must stay alive
 * while it is stepped. Setup failures come back as error results, while errors during decoding are
 * logged and either skipped or turned into the end of the stream.
 */
#include "input.hpp"
#include "common/file.hpp"
#include "common/result.hpp"
#include "ffmpeg_api.hpp"

#include <common/log.hpp>
#include <common/media_formats.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
}

namespace audio::detail {

namespace {
constexpr int kIoBufferSize = 64 * 1024;
constexpr const char* kInputTarget = "audio::decode";

// State behind both callbacks. FFmpeg holds its address as the opaque pointer, so it must not move
// while the I/O context exists; Impl sits on the heap for that reason.
struct FileIo {
  int fd = -1;
  std::uint64_t bytes_read = 0;
};

// Retries reads interrupted by a signal and may return fewer bytes than asked. End of file must be
// reported as AVERROR_EOF, since a plain 0 is not FFmpeg's end marker.
int read_cb(void* opaque, std::uint8_t* buf, int size) {
  auto* io = static_cast<FileIo*>(opaque);
  for (;;) {
    ssize_t n = ::read(io->fd, buf, static_cast<std::size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    // Counts bytes delivered, not file position: a range read again after a seek is counted twice.
    io->bytes_read += static_cast<std::uint64_t>(n);
    return static_cast<int>(n);
  }
}

std::int64_t seek_cb(void* opaque, std::int64_t offset, int whence) {
  auto* io = static_cast<FileIo*>(opaque);
  // AVSEEK_SIZE is a query for the file's size and must leave the position untouched, so it is
  // answered before any lseek.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(io->fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  // AVSEEK_FORCE is an FFmpeg flag that lseek does not know, so it is masked off to leave a plain
  // SEEK_ value.
  off_t r = ::lseek(io->fd, offset, whence & ~AVSEEK_FORCE);
  if (r < 0) return AVERROR(errno);
  return r;
}

// Demuxers must not open anything beyond the file they were given.
int refuse_nested(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

void quiet_ffmpeg_once() {
  // The static initialiser runs once even with concurrent callers. The log level is global to the
  // process, so it also silences FFmpeg elsewhere in the program.
  static const bool done = [] {
    if (ffmpeg::available()) ffmpeg::util().av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)done;
}
}  // namespace

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (ffmpeg::util().av_strerror(err, buf, sizeof buf) < 0) return "error " + std::to_string(err);
  return buf;
}

struct Input::Impl {
  FileIo io;
  AVIOContext* avio = nullptr;
  // avio_context_free does not release the I/O buffer, so that goes first. It is reached through
  // avio->buffer because FFmpeg may have replaced the block allocated in open. The descriptor
  // closes last, after its reader is gone.
  ~Impl() {
    if (avio) {
      ffmpeg::util().av_freep(&avio->buffer);
      ffmpeg::format().avio_context_free(&avio);
    }
    if (io.fd >= 0) ::close(io.fd);
  }
};

// Each early return destroys the partly built Input, and Impl's destructor then releases whatever
// it already holds.
Result<std::unique_ptr<Input>> Input::open(const std::filesystem::path& path, ProbeFailure on_probe_failure,
                                                        bool read_stream_info) {
  quiet_ffmpeg_once();
  std::unique_ptr<Input> in(new Input());
  in->impl_ = std::make_unique<Impl>();
  in->impl_->io.fd = TAVRIN_TRY_MAP(common::open_regular_file(path), [](std::error_code code) {
    if (code == std::errc::invalid_argument) return error::AudioError::decode("Failed to open file: not a regular file");
    return error::AudioError::decode("Failed to open file: " + error::os_error_text(code.value()));
  });

  if (std::string why; !ffmpeg::available(&why))
    return std::unexpected(error::AudioError::decode("Failed to open file: the FFmpeg libraries cannot be loaded (" + why + ")"));
  // The buffer belongs to this function until avio_alloc_context succeeds; from then on Impl frees
  // it. That is why only the next failure branch calls av_free.
  auto* buffer = static_cast<std::uint8_t*>(ffmpeg::util().av_malloc(kIoBufferSize));
  if (!buffer) return std::unexpected(error::AudioError::decode("Failed to open file: out of memory"));
  in->impl_->avio = ffmpeg::format().avio_alloc_context(buffer, kIoBufferSize, 0, &in->impl_->io, read_cb, nullptr, seek_cb);
  if (!in->impl_->avio) {
    ffmpeg::util().av_free(buffer);
    return std::unexpected(error::AudioError::decode("Failed to open file: out of memory"));
  }
  AVFormatContext* ctx = ffmpeg::format().avformat_alloc_context();
  if (!ctx) return std::unexpected(error::AudioError::decode("Failed to open file: out of memory"));
  ctx->pb = in->impl_->avio;
  // Tells FFmpeg that pb belongs to the caller, so closing the format context leaves the I/O
  // context for Impl to free.
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  ctx->io_open = refuse_nested;
  // Containers of sound the library reads; playlists, image sequences and other demuxers that would open
  // further resources are not among them.
  const std::string formats = common::media_formats::whitelist(common::media_formats::kSound);
  // The format context frees this string itself, so it needs a copy from FFmpeg's allocator rather
  // than a pointer into formats.
  ctx->format_whitelist = ffmpeg::util().av_strdup(formats.c_str());
  // The file name is only a hint for the prober; FFmpeg never opens it.
  std::string hint = path.filename().string();
  int r = ffmpeg::format().avformat_open_input(&ctx, hint.c_str(), nullptr, nullptr);
  // On failure avformat_open_input has already freed ctx, so there is nothing to close here. ctx_
  // is assigned only after success, which keeps the destructor from closing it again.
  if (r < 0) {
    std::string text = av_error_text(r);
    if (on_probe_failure == ProbeFailure::Decode)
      return std::unexpected(error::AudioError::decode("Failed to probe file: " + text));
    return std::unexpected(error::AudioError::unsupported(text));
  }
  in->ctx_ = ctx;
  // Fills codec parameters that only the first packets reveal (rates of ADTS and MPEG streams);
  // a failure leaves what the header said.
  if (read_stream_info) (void)ffmpeg::format().avformat_find_stream_info(ctx, nullptr);
  return in;
}

// The body runs before impl_ is destroyed, so the format context closes while the I/O context it
// points to still exists.
Input::~Input() {
  if (ctx_) ffmpeg::format().avformat_close_input(&ctx_);
}

std::vector<int> Input::audio_streams() const {
  std::vector<int> out;
  for (unsigned i = 0; i < ctx_->nb_streams; ++i)
    if (ctx_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) out.push_back(static_cast<int>(i));
  return out;
}

int Input::default_audio_stream() const {
  // With -1 for both the wanted and the related stream, FFmpeg chooses by its own ranking. All of
  // its negative error codes are folded into -1.
  int r = ffmpeg::format().av_find_best_stream(ctx_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  return r < 0 ? -1 : r;
}

std::optional<std::uint16_t> Input::declared_channels(int stream) const {
  int n = ctx_->streams[stream]->codecpar->ch_layout.nb_channels;
  if (n <= 0) return std::nullopt;
  // Clamps before narrowing: 65536 channels would otherwise wrap to 0.
  return static_cast<std::uint16_t>(std::min(n, 65535));
}

std::uint64_t Input::bytes_read() const { return impl_->io.bytes_read; }

// A failure leaves what the header said.
void Input::read_stream_info() { (void)ffmpeg::format().avformat_find_stream_info(ctx_, nullptr); }

// Returns 0 when the rate is unknown, which callers have to check before dividing by it.
std::uint32_t Input::sample_rate(int stream) const {
  int r = ctx_->streams[stream]->codecpar->sample_rate;
  return r > 0 ? static_cast<std::uint32_t>(r) : 0;
}

// A failure part-way destroys d, whose destructor accepts members that are still null. The discard
// marks set at the end live in the shared Input, so creating a decoder for another stream cuts off
// packets for an earlier one.
Result<std::unique_ptr<Decoder>> Decoder::create(const Input& in, int stream) {
  auto fail = [](std::string t) { return std::unexpected(error::AudioError::decode("Failed to create decoder: " + t)); };
  AVStream* st = in.ctx()->streams[stream];
  const AVCodec* codec = ffmpeg::codec().avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return fail(std::string("unsupported codec ") + ffmpeg::codec().avcodec_get_name(st->codecpar->codec_id));
  std::unique_ptr<Decoder> d(new Decoder());
  d->stream_ = stream;
  d->codec_ = ffmpeg::codec().avcodec_alloc_context3(codec);
  d->packet_ = ffmpeg::codec().av_packet_alloc();
  d->frame_ = ffmpeg::util().av_frame_alloc();
  if (!d->codec_ || !d->packet_ || !d->frame_) return fail("out of memory");
  int r = ffmpeg::codec().avcodec_parameters_to_context(d->codec_, st->codecpar);
  if (r < 0) return fail(av_error_text(r));
  // Gives the codec the unit of the packet timestamps, which it needs when it has to adjust or
  // derive them.
  d->codec_->pkt_timebase = st->time_base;
  d->codec_->thread_count = 1;
  r = ffmpeg::codec().avcodec_open2(d->codec_, codec, nullptr);
  if (r < 0) return fail(av_error_text(r));
  // Only this track's packets are needed: let the demuxer skip the others.
  for (unsigned i = 0; i < in.ctx()->nb_streams; ++i)
    in.ctx()->streams[i]->discard = static_cast<int>(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  return d;
}

Decoder::~Decoder() {
  ffmpeg::util().av_frame_free(&frame_);
  ffmpeg::codec().av_packet_free(&packet_);
  ffmpeg::codec().avcodec_free_context(&codec_);
}

// Makes the decoder accept packets again, even after draining. It does not move the Input, so
// reading resumes wherever the demuxer stands.
void Decoder::reset() {
  ffmpeg::codec().avcodec_flush_buffers(codec_);
  draining_ = false;
  done_ = false;
  invalid_run_ = 0;
  last_invalid_pos_ = -1;
}

namespace {
decode::SampleFormat map_format(int f) {
  // Planar formats are first mapped to their packed twin, so S16P and S16 both give S16; next
  // reports the layout separately in planar.
  switch (ffmpeg::util().av_get_packed_sample_fmt(static_cast<AVSampleFormat>(f))) {
    case AV_SAMPLE_FMT_U8: return decode::SampleFormat::U8;
    case AV_SAMPLE_FMT_S16: return decode::SampleFormat::S16;
    case AV_SAMPLE_FMT_S32: return decode::SampleFormat::S32;  // 24-bit PCM arrives here, same scale
    case AV_SAMPLE_FMT_FLT: return decode::SampleFormat::F32;
    default: return decode::SampleFormat::Other;
  }
}
}  // namespace

Decoder::Step Decoder::next(Input& in, const std::function<void(const decode::Buffer&, std::int64_t)>& on_frame) {
  if (done_) return Step::End;
  for (;;) {
    // Asks for a frame before reading a packet, because one packet can yield several frames.
    // Returning to this point empties the decoder before it is fed again.
    int r = ffmpeg::codec().avcodec_receive_frame(codec_, frame_);
    if (r == 0) {
      decode::Buffer b;
      b.format = map_format(frame_->format);
      b.channels = frame_->ch_layout.nb_channels;
      b.frames = frame_->nb_samples;
      b.planar = ffmpeg::util().av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame_->format)) != 0;
      // Points into frame_, which is released right after the callback, so on_frame must copy any
      // samples it wants to keep.
      b.data = frame_->extended_data;
      std::int64_t pts = frame_->best_effort_timestamp == AV_NOPTS_VALUE ? INT64_MIN : frame_->best_effort_timestamp;
      on_frame(b, pts);
      ffmpeg::util().av_frame_unref(frame_);
      return Step::Frame;
    }
    if (r == AVERROR_EOF) {
      done_ = true;
      return Step::End;
    }
    // A decoding error costs only the current packet: control falls through to read the next one.
    // While draining there is no next packet, so the error ends the stream.
    if (r != AVERROR(EAGAIN)) {
      common::log::warn(kInputTarget, "Error decoding packet: {}", av_error_text(r));
      if (draining_) {
        done_ = true;
        return Step::End;
      }
    }
    if (draining_) {
      done_ = true;
      return Step::End;
    }
    r = ffmpeg::format().av_read_frame(in.ctx(), packet_);
    if (r == AVERROR_EOF) {
      draining_ = true;
      // A null packet starts draining: the following receive calls hand out the delayed frames,
      // then report AVERROR_EOF.
      ffmpeg::codec().avcodec_send_packet(codec_, nullptr);
      continue;
    }
    if (r == AVERROR_INVALIDDATA) {
      common::log::warn(kInputTarget, "Decode error reading packet: {}", av_error_text(r));
      // A demuxer that keeps failing at one place would never end: stop there.
      std::int64_t pos = in.ctx()->pb ? ffmpeg::format().avio_seek(in.ctx()->pb, 0, SEEK_CUR) : -1;
      // Counts repeats at one position. The first failure at a new offset, say 1000, sets 0 and
      // the 65th in a row there reaches 64, which starts draining. A failure elsewhere restarts
      // the count.
      invalid_run_ = pos == last_invalid_pos_ ? invalid_run_ + 1 : 0;
      last_invalid_pos_ = pos;
      if (invalid_run_ < 64) continue;
      common::log::warn(kInputTarget, "Error reading packet: {}", "no progress after repeated decode errors");
      draining_ = true;
      ffmpeg::codec().avcodec_send_packet(codec_, nullptr);
      continue;
    }
    if (r < 0) {
      common::log::warn(kInputTarget, "Error reading packet: {}", av_error_text(r));
      draining_ = true;
      ffmpeg::codec().avcodec_send_packet(codec_, nullptr);
      continue;
    }
    // Any packet read successfully counts as progress, even one from another stream that is
    // dropped just below.
    invalid_run_ = 0;
    if (packet_->stream_index != stream_) {
      ffmpeg::codec().av_packet_unref(packet_);
      continue;
    }
    r = ffmpeg::codec().avcodec_send_packet(codec_, packet_);
    // The codec keeps its own reference to the data, so the packet is released whether or not
    // sending succeeded, ready for the next read.
    ffmpeg::codec().av_packet_unref(packet_);
    if (r < 0 && r != AVERROR(EAGAIN)) common::log::warn(kInputTarget, "Error decoding packet: {}", av_error_text(r));
  }
}

}  // namespace audio::detail
