/*
 * Turns an audio file into a mono Ogg Opus file, or copies it when its extension is already
 * accepted. audio_to_opus drives the steps: decode and mix to mono, resample if Opus can't take
 * the rate, encode in 20 ms frames, and pack the packets into Ogg pages. Output goes through
 * TempOutput, which replaces the target only on commit, so a run that fails before that leaves an
 * existing target as it was. The encoder, the frame size and the Opus header must all use the same
 * rate.
 */
#include "tavrin/asr/opus_encode.hpp"

#include <audio/decode.hpp>
#include <audio/probe.hpp>
#include <audio/resample.hpp>
#include <common/log.hpp>
#include <common/result.hpp>
#include <common/utf8.hpp>
#include <fmt/format.h>
#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin_app_lib::asr::opus_encode {

namespace {
constexpr const char* kOpusEncodeTarget = "tavrin_app_lib::asr::opus_encode";
// The sample rates opus_encoder_create accepts; audio at another rate, such as 44100, is resampled
// to 16000 first.
constexpr std::uint32_t kOpusRates[] = {8000, 12000, 16000, 24000, 48000};

// Extension without its dot, in lower case: `a.MP3` gives `mp3`. A name with no extension, or with
// a non-ASCII one, gives an empty string, which should_skip_transcode takes as not accepted.
std::string lower_ext(const std::filesystem::path& p) {
  if (!p.has_extension()) return {};
  std::string e = p.extension().string().substr(1);
  for (unsigned char c : e)
    if (c >= 0x80) return {};
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e;
}

std::string os_text(int err) { return audio::error::os_error_text(err); }

std::uint64_t size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto s = std::filesystem::file_size(p, ec);
  return ec ? 0 : s;
}

// The failure to make the output file, naming it.
std::string cannot_create(const std::filesystem::path& target, int err) {
  return "Failed to create output file " + common::lossy_utf8(target.string()) + ": " + os_text(err);
}

// A file created beside `target` that becomes `target` on commit, and goes away otherwise.
class TempOutput {
 public:
  static common::Expected<TempOutput, AsrError> create(const std::filesystem::path& target) {
    TempOutput t;
    t.target_ = target;
    // The temporary file sits in the target's own directory because rename() only works within one
    // file system.
    std::string tmpl = target.string() + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(AsrError::audio_file(cannot_create(target, errno)));
    ::fchmod(fd, 0644);
    // Set before fdopen, so that the destructor removes the file if fdopen fails.
    t.path_ = buf.data();
    t.file_ = ::fdopen(fd, "wb");
    if (!t.file_) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(AsrError::audio_file(cannot_create(target, err)));
    }
    std::setvbuf(t.file_, nullptr, _IOFBF, 8192);
    return t;
  }
  TempOutput() = default;
  TempOutput(TempOutput&& o) noexcept { *this = std::move(o); }
  // In move construction the source ends up with the empty defaults, so its destructor neither
  // closes nor deletes anything.
  TempOutput& operator=(TempOutput&& o) noexcept {
    std::swap(file_, o.file_);
    std::swap(path_, o.path_);
    std::swap(target_, o.target_);
    return *this;
  }
  // After a successful commit this does nothing; otherwise the temporary file is closed if still
  // open, and deleted.
  ~TempOutput() {
    if (file_) std::fclose(file_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::FILE* file() const { return file_; }
  // Flushes, closes and renames into place.
  common::Expected<void, AsrError> commit() {
    // The data is forced to disk before the rename, so that the target's name isn't given to a
    // file whose contents are still only in memory. The first error is the one reported.
    bool ok = std::fflush(file_) == 0;
    int err = ok ? 0 : errno;
    if (ok && ::fsync(::fileno(file_)) != 0) {
      ok = false;
      err = errno;
    }
    if (std::fclose(file_) != 0 && ok) {
      ok = false;
      err = errno;
    }
    // fclose ends the stream even when it fails, so the pointer is dropped on both paths to keep
    // the destructor from closing it again.
    file_ = nullptr;
    if (!ok) return std::unexpected(AsrError::audio_file("Failed to flush: " + os_text(err)));
    if (::rename(path_.c_str(), target_.c_str()) != 0)
      return std::unexpected(AsrError::audio_file(cannot_create(target_, errno)));
    path_.clear();
    return {};
  }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  std::filesystem::path target_;
};

struct EncoderGuard {
  OpusEncoder* enc = nullptr;
  ~EncoderGuard() {
    if (enc) opus_encoder_destroy(enc);
  }
};

const std::array<std::uint32_t, 256>& crc_table() {
  // Built once, on first use, even when several threads arrive together. Entry 1 shows the method:
  // its bit reaches the top after seven shifts and the eighth brings in the polynomial, so t[1] is
  // 0x04C11DB7.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  return table;
}

// Lowest byte first: 16000 (0x3E80) in 4 bytes becomes 80 3E 00 00.
void put_le(std::vector<std::uint8_t>& v, std::uint64_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
}  // namespace

// Goes by the file name alone; the contents aren't looked at. With `is_doubao` the list is
// shorter, so `talk.m4a` is skipped normally but transcoded when the flag is set.
bool should_skip_transcode(const std::filesystem::path& path, bool is_doubao) {
  static const char* const kOthers[] = {"opus", "ogg", "mp3", "aac", "m4a", "wma", "amr"};
  static const char* const kDoubao[] = {"opus", "ogg", "mp3"};
  const std::string e = lower_ext(path);
  if (e.empty()) return false;
  if (is_doubao) return std::any_of(std::begin(kDoubao), std::end(kDoubao), [&](const char* x) { return e == x; });
  return std::any_of(std::begin(kOthers), std::end(kOthers), [&](const char* x) { return e == x; });
}

std::uint32_t ogg_crc(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body) {
  const auto& t = crc_table();
  std::uint32_t crc = 0;
  auto feed = [&](std::uint8_t b) { crc = (crc << 8) ^ t[((crc >> 24) ^ b) & 0xff]; };
  // Bytes 22 to 25 are the checksum field itself and count as zero, so the result is the same
  // before and after the field is filled in.
  for (std::size_t i = 0; i < header.size(); ++i) feed(i >= 22 && i < 26 ? 0 : header[i]);
  for (std::uint8_t b : body) feed(b);
  return crc;
}

// The 19-byte identification header: after the magic come version 1 and one channel, then pre-skip
// 0, the sample rate, gain 0 and mapping family 0. The channel count must match the encoder, which
// is created for one.
std::vector<std::uint8_t> create_opus_head(std::uint32_t rate) {
  std::vector<std::uint8_t> v{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
  put_le(v, 0, 2);
  put_le(v, rate, 4);
  put_le(v, 0, 2);
  v.push_back(0);
  return v;
}

std::vector<std::uint8_t> create_opus_tags() {
  std::vector<std::uint8_t> v{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  // The length must match the vendor string that follows, six bytes for `tavrin`; the last field
  // says that there are no comments.
  put_le(v, 6, 4);
  for (char c : std::string_view("tavrin")) v.push_back(static_cast<std::uint8_t>(c));
  put_le(v, 0, 4);
  return v;
}

common::Expected<void, AsrError> write_ogg_page(std::FILE* out, std::uint32_t serial, std::uint32_t& sequence,
                                             std::uint64_t granule, bool bos, bool eos,
                                             const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::uint8_t> lacing;
  for (const auto& p : packets) {
    // A packet's length is given as bytes of 255 followed by a smaller one: 300 becomes 255, 45,
    // and 510 becomes 255, 255, 0. The closing 0 is needed, because a final 255 would mean that
    // the packet goes on.
    lacing.insert(lacing.end(), p.size() / 255, 255);
    lacing.push_back(static_cast<std::uint8_t>(p.size() % 255));
    // The page header counts these entries in one byte, so 255 is the limit.
    if (lacing.size() > 255) return std::unexpected(AsrError::audio_file("Too many segments"));
  }
  std::vector<std::uint8_t> header{'O', 'g', 'g', 'S', 0, static_cast<std::uint8_t>((bos ? 0x02 : 0) | (eos ? 0x04 : 0))};
  put_le(header, granule, 8);
  put_le(header, serial, 4);
  put_le(header, sequence, 4);
  put_le(header, 0, 4);
  header.push_back(static_cast<std::uint8_t>(lacing.size()));
  header.insert(header.end(), lacing.begin(), lacing.end());
  std::vector<std::uint8_t> body;
  for (const auto& p : packets) body.insert(body.end(), p.begin(), p.end());
  const std::uint32_t crc = ogg_crc(header, body);
  for (int i = 0; i < 4; ++i) header[22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  if (std::fwrite(header.data(), 1, header.size(), out) != header.size() ||
      (!body.empty() && std::fwrite(body.data(), 1, body.size(), out) != body.size()))
    return std::unexpected(AsrError::audio_file(os_text(errno ? errno : EIO)));
  ++sequence;
  return {};
}

common::Expected<void, AsrError> write_ogg_opus(std::FILE* out, std::span<const float> samples, OpusEncoder* encoder,
                                             std::uint32_t rate) {
  std::uint32_t seq = 0;
  // The two headers each get a page of their own with granule 0, and only the first carries the
  // start-of-stream flag, as Ogg Opus requires.
  TAVRIN_TRY_VOID(write_ogg_page(out, kSerial, seq, 0, true, false, {create_opus_head(rate)}));
  TAVRIN_TRY_VOID(write_ogg_page(out, kSerial, seq, 0, false, false, {create_opus_tags()}));
  // One frame is 20 ms, so 320 samples at 16000 Hz. The frame count below is rounded up: 700
  // samples make 3 frames, and the last is filled with 260 zeros.
  const std::size_t n = rate / 50;
  if (samples.empty() || n == 0) return {};
  const std::size_t total = (samples.size() + n - 1) / n;
  std::vector<opus_int16> frame(n);
  std::vector<std::uint8_t> buf(4000);
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t f = 0; f < total; ++f) {
    const std::size_t base = f * n;
    for (std::size_t i = 0; i < n; ++i) {
      const float x = base + i < samples.size() ? samples[base + i] : 0.0f;
      // `x == x` is false only for NaN, which becomes silence. The clamp comes before the cast
      // because a sample of 1.5 would give 49150.5, beyond the 16-bit range.
      float v = x == x ? x * 32767.0f : 0.0f;
      v = std::clamp(v, -32768.0f, 32767.0f);
      frame[i] = static_cast<opus_int16>(v);
    }
    const int len = ::opus_encode(encoder, frame.data(), static_cast<int>(n), buf.data(), static_cast<opus_int32>(buf.size()));
    if (len < 0)
      return std::unexpected(AsrError::audio_file(fmt::format("Opus encode failed: {} ({})", opus_strerror(len), len)));
    packets.emplace_back(buf.begin(), buf.begin() + len);
    const bool last = f + 1 == total;
    // 50 frames of 20 ms put one second in a page; the last page may be shorter and carries the
    // end-of-stream flag.
    if (packets.size() == 50 || last) {
      // Granule positions count at 48000 Hz whatever the encoder's rate, and 20 ms is 960 samples
      // there. The first full page ends at 48000.
      TAVRIN_TRY_VOID(write_ogg_page(out, kSerial, seq, 960ull * (f + 1), false, last, packets));
      packets.clear();
    }
  }
  return {};
}

// Decoding is streamed: on_open sets `C` from the track format and the sink appends each buffer to
// `out.samples`, so `C` has to be known before the first buffer comes.
common::Expected<MonoAudio, AsrError> decode_audio_to_mono(const std::filesystem::path& path) {
  using audio::decode::Buffer;
  using audio::decode::SampleFormat;
  MonoAudio out;
  int C = 0;
  auto on_open = [&](const audio::decode::TrackFormat& f) {
    C = f.channels;
    if (C == 1) common::log::info(kOpusEncodeTarget, "Input is mono, skipping channel mixing");
    else common::log::info(kOpusEncodeTarget, "Input has {} channels, will mix to mono", C);
  };
  auto sink = [&](const Buffer& b) {
    if (b.format == SampleFormat::Other) {
      common::log::warn("audio::decode", "Unsupported sample format, skipping");
      return;
    }
    const std::size_t base = out.samples.size();
    out.samples.resize(base + static_cast<std::size_t>(b.frames));
    float* o = out.samples.data() + base;
    // If a buffer has fewer channels than the track, only those present are summed, yet the sum is
    // divided by `C`, so the absent ones count as silence.
    const int have = std::min(b.channels, C);
    const int stride = b.stride();
    auto mix = [&](auto tag, auto scale_fn) {
      using T = decltype(tag);
      for (int i = 0; i < b.frames; ++i) {
        if (C == 1) {
          o[i] = scale_fn(b.channel_ptr<T>(0)[static_cast<std::ptrdiff_t>(i) * stride], 1);
          continue;
        }
        if constexpr (std::is_same_v<T, float>) {
          float sum = 0;
          for (int c = 0; c < have; ++c) sum += b.channel_ptr<T>(c)[static_cast<std::ptrdiff_t>(i) * stride];
          o[i] = sum / static_cast<float>(C);
        } else {
          std::int64_t sum = 0;
          for (int c = 0; c < have; ++c) {
            std::int64_t v = b.channel_ptr<T>(c)[static_cast<std::ptrdiff_t>(i) * stride];
            if constexpr (std::is_same_v<T, std::uint8_t>) v -= 128;
            sum += v;
          }
          o[i] = scale_fn(sum, C);
        }
      }
    };
    switch (b.format) {
      case SampleFormat::U8:
        mix(std::uint8_t{}, [](auto v, int c) {
          // Unsigned 8-bit audio has silence at 128. Mono samples arrive as uint8_t and are
          // shifted here; mixed ones arrive as an int64 sum that the loop has already shifted. A
          // mono 192 gives 64 / 128 = 0.5.
          const float x = c == 1 ? static_cast<float>(v) - (std::is_same_v<decltype(v), std::uint8_t> ? 128.0f : 0.0f)
                                 : static_cast<float>(v);
          return x / static_cast<float>(c) * 0.0078125f;
        });
        break;
      case SampleFormat::S16:
        mix(std::int16_t{}, [](auto v, int c) { return static_cast<float>(v) / static_cast<float>(c) * (1.0f / 32768.0f); });
        break;
      case SampleFormat::S32:
        mix(std::int32_t{}, [](auto v, int c) {
          // Worked out in double, since a float can't hold every 32-bit value exactly.
          return static_cast<float>(static_cast<double>(v) / c * (1.0 / 2147483648.0));
        });
        break;
      case SampleFormat::F32: mix(float{}, [](auto v, int) { return static_cast<float>(v); }); break;
      case SampleFormat::Other: break;
    }
  };
  auto fmt = TAVRIN_TRY_MAP(audio::decode::stream_default_track(path, on_open, sink), [](const auto& e) {
    if (e.kind == audio::error::AudioError::Kind::Unsupported) return AsrError::audio_file("Unsupported format: " + e.message);
    return AsrError::audio_file(e.message);
  });
  out.sample_rate = fmt.sample_rate;
  return out;
}

common::Expected<TranscodeResult, AsrError> audio_to_opus(const std::filesystem::path& input,
                                                       const std::filesystem::path& output,
                                                       std::optional<std::uint32_t> bitrate_kbps, bool is_doubao) {
  if (should_skip_transcode(input, is_doubao)) {
    common::log::info(kOpusEncodeTarget, "Input format already supported, skipping transcode");
    const std::uint64_t size = size_or_zero(input);
    // `a/./b.ogg` and `a/b.ogg` count as the same file and aren't copied. The check compares the
    // path text and doesn't follow links.
    if (input.string() != output.string() && input.lexically_normal() != output.lexically_normal()) {
      auto tmp = TAVRIN_TRY(TempOutput::create(output));
      std::FILE* in = std::fopen(input.c_str(), "rbe");
      if (!in) return std::unexpected(AsrError::audio_file("Failed to copy file: " + os_text(errno)));
      std::vector<char> buf(1 << 16);
      bool ok = true;
      int err = 0;
      for (;;) {
        std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
        if (n > 0 && std::fwrite(buf.data(), 1, n, tmp.file()) != n) {
          ok = false;
          err = errno;
          break;
        }
        // A short read means the end of the file or an error, and ferror tells which.
        if (n < buf.size()) {
          if (std::ferror(in)) {
            ok = false;
            err = errno;
          }
          break;
        }
      }
      std::fclose(in);
      if (!ok) return std::unexpected(AsrError::audio_file("Failed to copy file: " + os_text(err ? err : EIO)));
      if (auto c = tmp.commit(); !c)
        return std::unexpected(AsrError::audio_file("Failed to copy file: " + c.error().text));
    }
    auto info = TAVRIN_TRY_MAP(audio::probe::get_audio_info(input), [&](auto&& e) { return AsrError::audio_file(e.display()); });
    return TranscodeResult{size, info.sample_rate};
  }

  common::log::info(kOpusEncodeTarget, "Converting \"{}\" to Opus", input.string());
  auto mono = TAVRIN_TRY(decode_audio_to_mono(input));
  common::log::info(kOpusEncodeTarget, "Decoded {} mono samples at {}Hz", mono.samples.size(), mono.sample_rate);
  std::uint32_t rate = mono.sample_rate;
  if (std::find(std::begin(kOpusRates), std::end(kOpusRates), rate) == std::end(kOpusRates)) {
    common::log::info(kOpusEncodeTarget, "Sample rate {}Hz not supported by Opus, resampling to 16kHz", rate);
    mono.samples = audio::resample::resample_linear(mono.samples, rate, 16000);
    // The samples are now at 16000 Hz, so the encoder, the header and the result must use the new
    // rate.
    rate = 16000;
  }
  EncoderGuard guard;
  int err = 0;
  guard.enc = opus_encoder_create(static_cast<opus_int32>(rate), 1, OPUS_APPLICATION_VOIP, &err);
  if (!guard.enc || err != OPUS_OK)
    return std::unexpected(AsrError::audio_file(
        fmt::format("Failed to create Opus encoder: opus_encoder_create: {} ({})", opus_strerror(err), err)));
  // Multiplied in 64 bits and capped, because a large kbps value would overflow the 32-bit Opus
  // setting: 24 gives 24000, 3000000 is cut to INT32_MAX, and no value gives 64000.
  const std::int64_t bps = bitrate_kbps ? std::min<std::int64_t>(static_cast<std::int64_t>(*bitrate_kbps) * 1000, INT32_MAX) : 64000;
  if (int r = opus_encoder_ctl(guard.enc, OPUS_SET_BITRATE(static_cast<opus_int32>(bps))); r != OPUS_OK)
    return std::unexpected(
        AsrError::audio_file(fmt::format("Failed to set bitrate: {} ({})", opus_strerror(r), r)));
  // Created only now, so a failed decode or encoder setup never makes a temporary file.
  auto tmp = TAVRIN_TRY(TempOutput::create(output));
  TAVRIN_TRY_VOID(write_ogg_opus(tmp.file(), mono.samples, guard.enc, rate));
  TAVRIN_TRY_VOID(tmp.commit());
  const std::uint64_t out_size = size_or_zero(output);
  const std::uint64_t in_size = size_or_zero(input);
  common::log::info(kOpusEncodeTarget, "Opus encoding complete: {} bytes -> {} bytes ({:.1f}x compression)", in_size, out_size,
                    static_cast<double>(in_size) / static_cast<double>(std::max<std::uint64_t>(out_size, 1)));
  return TranscodeResult{out_size, rate};
}

}  // namespace tavrin_app_lib::asr::opus_encode
