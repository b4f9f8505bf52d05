/*
 * Cuts a millisecond range out of an audio file into a 16-bit PCM WAV, and also writes samples
 * already in memory as such a file. The cut is driven by the decoder: it first reports the track's
 * format, from which the sample range and output rate are set, then hands over buffers that are
 * clipped to the range, resampled when above 48 kHz, interleaved and appended to a temporary file.
 * The writer is created only when the first samples of the range arrive. An early return leaves
 * the target path untouched, because only the writer's commit renames onto it.
 */
#include "audio/trim.hpp"

#include <common/log.hpp>
#include <common/result.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "audio/decode.hpp"
#include "audio/resample.hpp"

namespace audio::trim {

using error::AudioError;


namespace {
// Shifting puts the low byte first whatever the host's byte order, as WAV requires: 176400
// (0x0002B110) becomes 10 B1 02 00.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
}  // namespace

namespace {
constexpr std::size_t kWriteBlock = 1 << 20;

// Fills exactly 44 bytes at h. data_size counts sample bytes alone and must not exceed
// kMaxWavData, or the size fields would wrap. For 44100 Hz stereo the frame size is 4 bytes and
// the byte rate 176400.
void wav_header(std::uint8_t* h, std::uint64_t data_size, std::uint32_t sample_rate, std::uint16_t channels) {
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, static_cast<std::uint32_t>(data_size + 36));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, channels);
  put_u32(h + 24, sample_rate);
  put_u32(h + 28, static_cast<std::uint32_t>(static_cast<std::uint64_t>(sample_rate) * channels * 2));
  put_u16(h + 32, static_cast<std::uint16_t>(channels * 2));
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, static_cast<std::uint32_t>(data_size));
}

// The largest data a WAV header can state (the RIFF size, data + 36, fills 32 bits).
constexpr std::uint64_t kMaxWavData = std::numeric_limits<std::uint32_t>::max() - 36;

AudioError too_large(std::uint64_t data_size) {
  return AudioError::io(fmt::format("WAV data of {} bytes is beyond the 4 GiB a WAV header can state", data_size));
}

// A WAV file written as its samples arrive: the header is completed at the end. The file is made
// under a temporary name beside the target and renamed into place only when complete.
class WavWriter {
 public:
  WavWriter(std::filesystem::path target, std::uint32_t rate, std::uint16_t channels)
      : target_(std::move(target)), rate_(rate), channels_(channels) {}
  // A file that was not committed is closed and removed here. A successful commit clears both
  // members, so neither step runs and the renamed file stays.
  ~WavWriter() {
    if (file_) std::fclose(file_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends interleaved samples, little-endian.
  Result<void> write(std::span<const std::int16_t> samples) {
    if (!file_) TAVRIN_TRY_VOID(open());
    data_size_ += static_cast<std::uint64_t>(samples.size()) * 2;
    if (data_size_ > kMaxWavData) return std::unexpected(too_large(data_size_));
    for (std::int16_t v16 : samples) {
      const auto v = static_cast<std::uint16_t>(v16);
      block_.push_back(static_cast<std::uint8_t>(v));
      block_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    if (block_.size() >= kWriteBlock) return flush_block();
    return {};
  }
  bool empty() const { return data_size_ == 0; }
  std::uint64_t data_size() const { return data_size_; }

  // The order matters: pending samples go out, the header is rewritten at offset 0 with the final
  // size, and the file is closed before the rename, so the target never appears with the
  // provisional header. With no samples written, the result is a header-only file of 44 bytes.
  Result<void> commit() {
    if (!file_) TAVRIN_TRY_VOID(open());
    TAVRIN_TRY_VOID(flush_block());
    std::uint8_t h[44];
    wav_header(h, data_size_, rate_, channels_);
    bool ok = std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(h, 1, sizeof h, file_) == sizeof h;
    int err = ok ? 0 : errno;
    // Flush and close are attempted even after a failure, but the first error is the one kept,
    // since later calls may overwrite errno.
    if (std::fflush(file_) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (std::fclose(file_) != 0 && ok) {
      ok = false;
      err = errno;
    }
    // fclose releases the stream even when it fails, so the pointer is dropped before any return;
    // the destructor would otherwise close it twice.
    file_ = nullptr;
    if (!ok) return std::unexpected(AudioError::io(error::os_error_text(err ? err : EIO)));
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(AudioError::io(error::os_error_text(errno)));
    temp_.clear();
    return {};
  }

 private:
  Result<void> open() {
    // The temporary file sits in the target's directory, which keeps the rename within one file
    // system.
    std::string tmpl = target_.string() + ".XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(AudioError::io(error::os_error_text(errno)));
    ::fchmod(fd, 0644);
    // Recorded before fdopen, so that the destructor removes the file even if no stream can be
    // made for it.
    temp_ = tmpl;
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(AudioError::io(error::os_error_text(err)));
    }
    std::setvbuf(file_, nullptr, _IONBF, 0);  // writes go out in whole blocks of their own
    std::uint8_t h[44];
    // A header stating zero data takes the first 44 bytes, so samples land at their final offsets
    // and commit only has to overwrite it.
    wav_header(h, 0, rate_, channels_);
    // The extra 64 KiB lets a write of up to that size cross the block limit without reallocating.
    block_.reserve(kWriteBlock + 64 * 1024);
    block_.assign(h, h + sizeof h);
    return {};
  }
  Result<void> flush_block() {
    if (!block_.empty() && std::fwrite(block_.data(), 1, block_.size(), file_) != block_.size())
      return std::unexpected(AudioError::io(error::os_error_text(errno ? errno : EIO)));
    block_.clear();
    return {};
  }

  std::filesystem::path target_;
  std::string temp_;
  std::FILE* file_ = nullptr;
  std::uint32_t rate_;
  std::uint16_t channels_;
  // Bytes of sample data accepted so far, including those still in block_ but not the header.
  std::uint64_t data_size_ = 0;
  std::vector<std::uint8_t> block_;
};
}  // namespace

Result<void> write_wav_pcm16(const std::filesystem::path& path, std::span<const std::int16_t> samples,
                             std::uint32_t sample_rate, std::uint16_t channels) {
  const std::uint64_t data_size = static_cast<std::uint64_t>(samples.size()) * 2;
  // The RIFF size (data + 36) must fit its 32-bit field; a wrong header would be worse than none.
  if (data_size > kMaxWavData) return std::unexpected(too_large(data_size));
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return std::unexpected(AudioError::io(error::os_error_text(errno)));
  std::setvbuf(f, nullptr, _IONBF, 0);
  // A small file fits one block exactly. In a larger one the first block carries the header and
  // 524266 samples, and later full blocks 524288.
  std::vector<std::uint8_t> block(std::min<std::uint64_t>(data_size + 44, kWriteBlock));
  wav_header(block.data(), data_size, sample_rate, channels);
  std::size_t used = 44;
  bool ok = true;
  // Samples go out little-endian in large blocks.
  for (std::size_t i = 0; ok && i <= samples.size();) {
    const std::size_t n = std::min<std::size_t>(samples.size() - i, (block.size() - used) / 2);
    for (std::size_t k = 0; k < n; ++k) {
      const auto v = static_cast<std::uint16_t>(samples[i + k]);
      block[used + 2 * k] = static_cast<std::uint8_t>(v);
      block[used + 2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    used += n * 2;
    i += n;
    if (used > 0) ok = std::fwrite(block.data(), 1, used, f) == used;
    used = 0;
    // Tested after the write, so an empty span still makes one pass and produces the 44-byte
    // header.
    if (i == samples.size()) break;
  }
  int err = ok ? 0 : errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return std::unexpected(AudioError::io(error::os_error_text(err ? err : EIO)));
  return {};
}

Result<TrimResult> trim_to_wav(const std::filesystem::path& input, const std::filesystem::path& output,
                               std::uint32_t start_ms, std::uint32_t end_ms) {
  if (end_ms <= start_ms)
    return std::unexpected(
        AudioError::decode(fmt::format("Invalid trim range: end_ms ({}) <= start_ms ({})", end_ms, start_ms)));
  // The range is cut while the file is decoded (sought to near its start where the codec allows):
  // only the samples of the range are converted, resampled and written, in blocks as they come.
  std::uint64_t start = 0, end = 0, rate = 0;
  std::uint16_t channels = 1;
  std::uint32_t out_rate = 0;
  std::vector<decode::Plane> planes, resampled;
  std::vector<resample::LinearResampler> resamplers;
  std::vector<std::int16_t> interleaved;
  std::optional<WavWriter> writer;
  std::optional<AudioError> failure;
  std::uint64_t last_seen = 0;  // one past the last sample position decoded

  // Returns false only after setting failure, so callers may dereference it. Having no frames
  // counts as success and creates no writer. The first plane gives the frame count, and a shorter
  // or absent plane is filled with zeros.
  auto write_frames = [&](std::vector<decode::Plane>& from) -> bool {
    const std::size_t frames = from.empty() ? 0 : from[0].size();
    if (frames == 0) return true;
    interleaved.resize(frames * channels);
    for (std::size_t k = 0; k < frames; ++k)
      for (std::size_t c = 0; c < channels; ++c)
        interleaved[k * channels + c] = c < from.size() && k < from[c].size() ? decode::to_i16(from[c][k]) : 0;
    for (auto& p : from) p.clear();
    if (!writer) writer.emplace(output, out_rate, channels);
    if (auto w = writer->write(interleaved); !w) {
      failure = w.error();
      return false;
    }
    return true;
  };
  auto on_open = [&](const decode::TrackFormat& f) -> std::uint64_t {
    channels = std::max<std::uint16_t>(f.channels, 1);
    rate = f.sample_rate;
    // The 64-bit rate keeps the product from overflowing. At 44100 Hz, 500 to 1500 ms gives
    // samples 22050 up to but excluding 66150.
    start = rate * start_ms / 1000;
    end = rate * end_ms / 1000;
    planes.assign(f.channels, decode::Plane{});
    out_rate = f.sample_rate;
    if (out_rate > 48000) {
      common::log::info("audio::trim", "Resampling {}Hz -> {}Hz for WAV output", out_rate, 48000);
      resamplers.assign(planes.size(), resample::LinearResampler(out_rate, 48000));
      resampled.assign(planes.size(), decode::Plane{});
      out_rate = 48000;
    }
    return start;
  };
  auto sink = [&](const decode::Buffer& b, std::uint64_t position) -> bool {
    for (auto& p : planes) p.clear();
    decode::append_samples(b, planes);
    const std::uint64_t n = planes.empty() ? 0 : planes[0].size();
    if (n == 0) return true;
    last_seen = position + n;
    if (position >= end) return false;
    if (position + n <= start) return true;
    // With start at 22050, a buffer of 4096 frames at position 20480 gives from = 1570 and to =
    // 4096, so 2526 frames are kept. The earlier return for position >= end keeps end - position
    // from wrapping.
    const std::uint64_t from = start > position ? start - position : 0;
    const std::uint64_t to = std::min(end - position, n);
    for (auto& p : planes) {
      const std::uint64_t e = std::min<std::uint64_t>(p.size(), to);
      const std::uint64_t s = std::min(from, e);
      // The tail goes first, because erasing the front would shift the index e.
      p.erase(p.begin() + static_cast<std::ptrdiff_t>(e), p.end());
      p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(s));
    }
    if (!resamplers.empty()) {
      for (std::size_t c = 0; c < planes.size(); ++c) resamplers[c].push(planes[c], resampled[c]);
      if (!write_frames(resampled)) return false;
    } else if (!write_frames(planes)) {
      return false;
    }
    return position + n < end;
  };
  TAVRIN_TRY_VOID(decode::stream_default_track_from(input, on_open, sink));
  // A failed write merely stops the sink, so its error is picked up here.
  if (failure) return std::unexpected(*failure);
  if (!resamplers.empty() && writer) {
    for (std::size_t c = 0; c < planes.size(); ++c) resamplers[c].finish(resampled[c]);
    if (!write_frames(resampled)) return std::unexpected(*failure);
  }
  if (!writer) {
    // Nothing of the range was decoded: say why as whole-file decoding does, with the file's length
    // (counted from the start, as the decoding above may have stopped early or begun elsewhere).
    std::uint64_t len = last_seen;
    // If start and last_seen are both 0, decoding already began at the first sample and found
    // nothing, so a second pass would tell no more.
    if (len > 0 || start > 0) {
      len = 0;
      TAVRIN_TRY_VOID(decode::stream_default_track_from(
          input, [](const decode::TrackFormat&) { return std::uint64_t{0}; },
          [&](const decode::Buffer& b, std::uint64_t position) {
            if (b.format != decode::SampleFormat::Other && b.channels > 0 && b.frames > 0)
              len = position + static_cast<std::uint64_t>(b.frames);
            return true;
          }));
    }
    if (len == 0) return std::unexpected(AudioError::decode("Empty audio file"));
    return std::unexpected(AudioError::decode(
        fmt::format("Trim range out of bounds: [{}, {}] in {} samples", start, std::min(end, len), len)));
  }
  const std::uint64_t frames = writer->data_size() / 2 / channels;
  TAVRIN_TRY_VOID(writer->commit());
  TrimResult r;
  r.path = output;
  std::error_code ec;
  auto size = std::filesystem::file_size(output, ec);
  r.file_size = ec ? 0 : size;
  r.duration_ms = out_rate ? frames * 1000 / out_rate : 0;
  r.sample_rate = out_rate;
  r.channels = channels;
  common::log::info("audio::trim", "Audio trim complete: [{},{}]ms -> {} bytes ({}Hz, {}ch)", start_ms, end_ms,
                    r.file_size, out_rate, channels);
  return r;
}

}  // namespace audio::trim
