/*
 * Recognises the speech in an audio file through a sherpa-onnx server and returns the text, timed
 * segments and duration. Without VAD, the decoded samples are spooled to a temporary file and sent
 * as one request, and result_to_segments makes at most one segment of the answer. With VAD,
 * decoding feeds a vad::Stream, and each closed piece is sent as its own request while decoding
 * goes on. Both ways share build_words for word times and map_sherpa_error for failures.
 */
#include "common/result.hpp"
#include "tavrin/asr/transcribe.hpp"

#include <common/log.hpp>
#include <fmt/format.h>
#include <sherpa_client/offline_ws.hpp>
#include <audio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <cmath>
#include <optional>

#include "tavrin/asr/preprocess.hpp"
#include "tavrin/asr/vad.hpp"
#include "text.hpp"

namespace tavrin_app_lib::asr::transcribe {

namespace {
constexpr const char* kTranscribeTarget = "tavrin_app_lib::asr::transcribe";
constexpr std::uint32_t kRate = 16000;
using recognizer::TranscribeSegment;
using recognizer::WordTimestamp;

// Seconds as milliseconds in 32-bit floats, truncated toward zero; negative and NaN give 0.
std::uint64_t to_ms(float seconds) {
  const float ms = seconds * 1000.0f;
  // Written as a negation because NaN fails every comparison, so it leaves here too.
  if (!(ms > 0.0f)) return 0;
  // The limit lies just below 2^64 (about 1.845e19); casting a larger float would be undefined.
  if (ms >= 1.8e19f) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms);
}

std::vector<float> to_f32(const std::vector<std::int16_t>& samples) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
  return out;
}

// 16-bit samples in a temporary file that has no name (it goes with its descriptor), written in
// order and then read back in order as recognition samples (× 2^-15).
class SampleSpool {
 public:
  static common::Expected<SampleSpool, error::AsrError> create() {
    const auto dir = std::filesystem::temp_directory_path();
    // Not every file system supports O_TMPFILE. The fallback creates a named file and unlinks it
    // at once, so in both cases the space is freed when the descriptor closes, even after a crash.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::string tmpl = (dir / "tavrin-asr-XXXXXX").string();
      fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(tmpl.c_str());
    }
    if (fd < 0) return std::unexpected(error::AsrError::io("创建临时音频失败: " + audio::error::os_error_text(errno)));
    return SampleSpool(fd);
  }
  // The source is left with -1, so only one object closes the descriptor.
  SampleSpool(SampleSpool&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SampleSpool& operator=(SampleSpool&&) = delete;
  ~SampleSpool() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool append(std::span<const std::int16_t> s) { return write_all(s.data(), s.size() * sizeof(std::int16_t)); }
  bool read(float* out, std::size_t n) {
    buf_.resize(n);
    std::size_t done = 0;
    const std::size_t bytes = n * sizeof(std::int16_t);
    auto* p = reinterpret_cast<char*>(buf_.data());
    while (done < bytes) {
      // pread uses its own offset, so reading starts at the first sample although the file
      // position stands at the end after writing. A short read continues where it stopped;
      // reaching the end of the file before n samples counts as failure.
      const ssize_t r = ::pread(fd_, p + done, bytes - done, static_cast<off_t>(read_at_ + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    read_at_ += bytes;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(buf_[i]) * (1.0f / 32768.0f);
    return true;
  }

 private:
  explicit SampleSpool(int fd) : fd_(fd) {}
  bool write_all(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      // write may take only part of the data, so the loop goes on with the rest; an interrupting
      // signal is no error.
      const ssize_t w = ::write(fd_, p, size);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      size -= static_cast<std::size_t>(w);
    }
    return true;
  }
  int fd_ = -1;
  std::uint64_t read_at_ = 0;
  std::vector<std::int16_t> buf_;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
}  // namespace

// Pairs each token with its start time and an end. Tokens beyond the last timestamp are dropped,
// as they have no time.
std::vector<WordTimestamp> build_words(const std::vector<std::string>& tokens, const std::vector<float>& timestamps,
                                       const std::vector<float>& durations) {
  std::vector<WordTimestamp> words;
  const std::size_t n = std::min(tokens.size(), timestamps.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& t = tokens[k];
    // Tokens of the form <|...|> are control markers and not spoken words.
    if (t.size() >= 2 && t.starts_with("<|") && t.ends_with("|>")) continue;
    const float start = timestamps[k];
    float end = start + 0.15f;
    // Without a duration, a word lasts 0.15 s or until the next token if that comes sooner: one
    // starting at 1.00 s ends at 1.15 s, but at 1.08 s if the next token starts there.
    if (k < durations.size()) end = start + durations[k];
    else if (k + 1 < timestamps.size() && timestamps[k + 1] < start + 0.15f) end = timestamps[k + 1];
    words.push_back({t, to_ms(start), to_ms(end)});
  }
  return words;
}

std::vector<TranscribeSegment> result_to_segments(const sherpa_client::protocol::RecognitionResult& r, std::uint64_t fallback_end_ms) {
  if (text::trim(r.text).empty()) return {};
  auto words = build_words(r.tokens, r.timestamps, r.durations);
  TranscribeSegment seg;
  seg.text = r.text;
  if (!words.empty()) {
    seg.start_ms = words.front().start_ms;
    // The end is never put before the start, even if the server's times are out of order.
    seg.end_ms = std::max(seg.start_ms, words.back().end_ms);
    seg.words = std::move(words);
  } else {
    seg.start_ms = 0;
    // Without word times the segment spans from 0 to the end given by the caller, which is the
    // file's duration.
    seg.end_ms = fallback_end_ms;
  }
  return {std::move(seg)};
}

error::AsrError map_sherpa_error(const sherpa_client::SherpaError& e) {
  using K = sherpa_client::SherpaError::Kind;
  switch (e.kind) {
    case K::Connection: return error::AsrError::transcription("连接 sherpa-onnx 失败: " + e.text);
    case K::Protocol: return error::AsrError::transcription("sherpa-onnx 协议错误: " + e.text);
    case K::Server: return error::AsrError::transcription("sherpa-onnx 服务端错误: " + e.text);
    // Cancelling keeps an error kind of its own, so a caller can tell it from a failed
    // recognition.
    case K::Cancelled: return error::AsrError::cancelled();
    case K::Timeout: return error::AsrError::transcription(fmt::format("sherpa-onnx 响应超时 ({}ms)", e.timeout_ms));
    case K::InvalidInput: return error::AsrError::invalid_config(e.text);
    case K::Json: return error::AsrError::serialization(e.text);
    case K::Io: return error::AsrError::io(e.text);
  }
  return error::AsrError::transcription(e.text);
}

common::Expected<Transcription, error::AsrError> transcribe_with_vad(const std::filesystem::path& path,
                                                                 const SherpaRecognizerSettings& settings,
                                                                 const std::shared_ptr<std::atomic<bool>>& cancel) {
  common::log::info(kTranscribeTarget, "[asr] offline transcribe via sherpa-onnx: {} (use_vad={})", path.string(), settings.use_vad);
  sherpa_client::offline_ws::TranscribeConfig config{cancel, settings.timeout_ms, settings.connect_timeout_ms};
  Transcription out;

  if (!settings.use_vad) {
    // One request for the whole file: the prepared samples wait in an unnamed temporary file (2 bytes
    // a sample) and are read back while the request is sent, so memory does not grow with the length.
    auto spool = TAVRIN_TRY(SampleSpool::create());
    // Kept outside the callback, which can only answer true or false. errno is saved at once,
    // before other calls can change it; a write that returns 0 sets none, so EIO stands in.
    int write_error = 0;
    auto total = preprocess::stream_audio(path, [&](std::span<const std::int16_t> s) {
      if (spool.append(s)) return true;
      write_error = errno ? errno : EIO;
      return false;
    });
    // Checked before total, so a full disk is reported as a write error whatever stream_audio
    // returns after being stopped.
    if (write_error) return std::unexpected(error::AsrError::io("写入临时音频失败: " + audio::error::os_error_text(write_error)));
    if (!total) return std::unexpected(error::AsrError::audio(total.error()));
    out.duration_secs = static_cast<double>(*total) / 16000.0;
    const auto duration_ms = static_cast<std::uint64_t>(out.duration_secs * 1000.0);
    // The request needs the sample count at its start, so the whole file must be in the spool
    // first.
    auto r = TAVRIN_TRY_MAP(sherpa_client::offline_ws::transcribe_streamed(
                                settings.endpoint, *total, kRate, [&](float* dst, std::size_t n) { return spool.read(dst, n); }, config),
                            map_sherpa_error);
    out.segments = result_to_segments(r, duration_ms);
    out.text = r.text;
    return out;
  }

  // A stretch of speech ends after 300 ms of silence, is dropped below 250 ms, is cut into parts
  // above 30 s and gets 100 ms of padding on both sides.
  vad::VadConfig vc;
  vc.min_speech_ms = 250;
  vc.min_silence_ms = 300;
  vc.max_segment_ms = 30000;
  vc.pad_ms = 100;
  vc.mode = 2;
  // The audio is decoded, cut into speech pieces and sent piece by piece as it goes: a piece is
  // recognised as soon as the detector has closed it, and only the samples still needed are held.
  vad::Stream stream(vc);
  std::vector<vad::Stream::Piece> ready;
  std::size_t sent = 0;
  // Set by recognise_ready, whose false return then stops the decoding from inside the callback.
  std::optional<error::AsrError> failure;
  auto recognise_ready = [&]() -> bool {
    for (auto& next : ready) {
      // Checked before each request, so cancelling also stops the pieces still waiting.
      if (cancel && cancel->load(std::memory_order_relaxed)) {
        failure = error::AsrError::cancelled();
        break;
      }
      const auto& piece = next.segment;
      const auto samples = to_f32(next.samples);
      // The 16-bit copy is released before the request, so only the float samples are held while
      // waiting for the server.
      next.samples = {};
      auto r = sherpa_client::offline_ws::transcribe(settings.endpoint, samples, kRate, config);
      if (!r) {
        failure = map_sherpa_error(r.error());
        break;
      }
      ++sent;
      common::log::debug(kTranscribeTarget, "[asr] VAD seg {} [{:.2f}s-{:.2f}s]: {}", sent, static_cast<float>(piece.start_ms) / 1000.0f,
                         static_cast<float>(piece.end_ms) / 1000.0f, r->text);
      auto words = build_words(r->tokens, r->timestamps, r->durations);
      for (auto& w : words) {
        // The server counts from the start of the piece. A word at 400 ms in a piece starting at
        // 29900 ms belongs at 30300 ms in the file.
        w.start_ms = saturating_add(w.start_ms, piece.start_ms);
        w.end_ms = saturating_add(w.end_ms, piece.start_ms);
      }
      const std::string trimmed(text::trim(r->text));
      // Blank results add no text and no extra space; their segment is still pushed, so each
      // recognised piece has one.
      if (!trimmed.empty()) {
        if (!out.text.empty()) out.text += ' ';
        out.text += trimmed;
      }
      TranscribeSegment seg;
      seg.text = trimmed;
      if (!words.empty()) {
        seg.start_ms = words.front().start_ms;
        seg.end_ms = std::max(words.front().start_ms, words.back().end_ms);
        seg.words = std::move(words);
      } else {
        seg.start_ms = piece.start_ms;
        seg.end_ms = piece.end_ms;
      }
      out.segments.push_back(std::move(seg));
    }
    ready.clear();
    return !failure;
  };
  auto total = preprocess::stream_audio(path, [&](std::span<const std::int16_t> samples) {
    stream.push(samples, ready);
    return recognise_ready();
  });
  // Comes before the check of total, so the caller gets the recognition error and not the one
  // caused by stopping the decoder.
  if (failure) return std::unexpected(*failure);
  if (!total) return std::unexpected(error::AsrError::audio(total.error()));
  // Speech that runs to the end of the file is closed only here, so the last pieces need one more
  // round of recognition.
  stream.finish(ready);
  if (!recognise_ready()) return std::unexpected(*failure);
  out.duration_secs = static_cast<double>(*total) / 16000.0;
  common::log::info(kTranscribeTarget, "[asr] VAD produced {} segments", sent);
  return out;
}

}  // namespace tavrin_app_lib::asr::transcribe
