// The system decoder stands in as Debian's libavcodec: the frame goes in with the same boundaries (ProRes with
// its FourCC and header size; H.264 from its first SPS and PPS and its slices; HEVC from VPS, SPS, PPS and slices),
// and the picture comes out as RGBA fitted to the thumbnail size.
#include "media_metadata/native_thumbnail/vt_decode.hpp"

#include <common/ffmpeg_api.hpp>
#include <common/missing.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "../log.hpp"
#include "frames.hpp"

namespace media_metadata::native_thumbnail::vt_decode {

// Cuts the stream at each 00 00 01 into units without their start codes. The results are views
// into b, so its buffer must outlive them; input without a start code gives an empty list.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> b) {
  std::vector<std::span<const std::uint8_t>> out;
  if (b.size() < 3) return out;
  std::vector<std::size_t> starts;
  for (std::size_t j = 0; j + 2 < b.size();) {
    if (b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 1) {
      starts.push_back(j + 3);
      j += 3;
    } else {
      ++j;
    }
  }
  out.reserve(starts.size());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t s = starts[k];
    std::size_t e = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
    // Trailing zeros are cut, which also removes the first byte of a four-byte start code. In 00
    // 00 00 01 67 AA 00 00 00 01 68 the starts are 4 and 10; the first unit ends at 10 - 3 = 7 and
    // shrinks to 6, leaving 67 AA.
    std::size_t p = e;
    while (p > s && b[p - 1] == 0) --p;
    // Empty units are dropped, so access_unit may read nal[0] unchecked.
    if (p > s) out.push_back(b.subspan(s, p - s));
  }
  return out;
}

}  // namespace media_metadata::native_thumbnail::vt_decode

namespace media_metadata::native_thumbnail::vt_decode {

namespace {
constexpr const char* kVtDecodeTarget = "media_metadata::native_thumbnail::vt_decode";
namespace ff = ::common::ffmpeg;

// Both tables are indexed by kind: 0, 1 and 2 must keep the same order here, in access_unit and in
// decode_first_frame.
constexpr const char* kDecoder[] = {"h264", "hevc", "prores"};
constexpr const char* kFormatText[] = {"H.264", "HEVC", "ProRes"};

void append_unit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal) {
  static constexpr std::uint8_t start[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(start), std::end(start));
  out.insert(out.end(), nal.begin(), nal.end());
}

// The access unit the decoder gets: parameter sets first, then the slices; none when a part is missing.
std::optional<std::vector<std::uint8_t>> access_unit(std::span<const std::uint8_t> frame, std::uint8_t kind) {
  // The first parameter set of each type wins and later ones are dropped. These are views into
  // frame, copied only when the unit is assembled below.
  std::optional<std::span<const std::uint8_t>> vps, sps, pps;
  std::vector<std::span<const std::uint8_t>> slices;
  for (auto nal : split_annex_b(frame)) {
    if (kind == 0) {
      // The H.264 type is the low five bits: 0x67 gives 7 (SPS), 0x65 gives 5 (a slice).
      unsigned t = nal[0] & 0x1Fu;
      if (t == 7 && !sps) sps = nal;
      else if (t == 8 && !pps) pps = nal;
      else if (t == 1 || t == 5) slices.push_back(nal);
    } else {
      // The HEVC type is the six bits after the top one: 0x40 gives 32 (VPS). Types below 32 are
      // slices, which is what the clear 0x40 bit tests.
      unsigned t = (nal[0] >> 1) & 0x3Fu;
      if (t == 32 && !vps) vps = nal;
      else if (t == 33 && !sps) sps = nal;
      else if (t == 34 && !pps) pps = nal;
      else if ((nal[0] & 0x40u) == 0) slices.push_back(nal);
    }
  }
  if (!sps || !pps || slices.empty() || (kind == 1 && !vps)) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(frame.size() + 16);
  if (vps) append_unit(out, *vps);
  append_unit(out, *sps);
  append_unit(out, *pps);
  for (auto s : slices) append_unit(out, s);
  return out;
}

struct CodecCtxFree {
  void operator()(AVCodecContext* c) const { ff::codec().avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { ff::codec().av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { ff::util().av_frame_free(&f); }
};
}  // namespace

std::optional<thumbnail_norm::RgbaImage> decode_first_frame(std::span<const std::uint8_t> frame, std::uint8_t kind,
                                                            std::uint32_t fourcc) {
  // Rejected before kind indexes the decoder tables.
  if (kind > 2) return std::nullopt;
  std::vector<std::uint8_t> sample;
  int width = 0, height = 0;
  if (kind == 2) {
    // The size is read from bytes 16 to 19 of the ProRes frame, high byte first: 07 80 gives 1920.
    if (frame.size() < 20) return std::nullopt;
    width = (frame[16] << 8) | frame[17];
    height = (frame[18] << 8) | frame[19];
    if (width == 0 || height == 0) return std::nullopt;
    sample.assign(frame.begin(), frame.end());
  } else {
    auto au = access_unit(frame, kind);
    if (!au) return std::nullopt;
    sample = std::move(*au);
  }
  // The packet size is an int and FFmpeg adds its padding to it, so the sum must fit.
  if (sample.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return std::nullopt;
  if (std::string why; !ff::pictures_available(&why)) {
    ::common::missing::note(why);
    MM_DEBUG(kVtDecodeTarget, "vt_decode: 建解码会话失败 status={}（系统无对应解码器）", AVERROR(ENOSYS));
    return std::nullopt;
  }
  const auto& avc = ff::codec();
  const AVCodec* decoder = avc.avcodec_find_decoder_by_name(kDecoder[kind]);
  if (!decoder) {
    MM_DEBUG(kVtDecodeTarget, "vt_decode: 建解码会话失败 status={}（系统无对应解码器）", AVERROR_DECODER_NOT_FOUND);
    return std::nullopt;
  }
  std::unique_ptr<AVCodecContext, CodecCtxFree> ctx(avc.avcodec_alloc_context3(decoder));
  if (!ctx) {
    MM_DEBUG(kVtDecodeTarget, "vt_decode: 建 {} FormatDescription 失败 status={}", kFormatText[kind], AVERROR(ENOMEM));
    return std::nullopt;
  }
  ctx->thread_count = 1;
  if (kind == 2) {
    ctx->width = width;
    ctx->height = height;
    // The FourCC arrives with its first character in the high byte, while FFmpeg's tag has it in
    // the low byte: 0x61706368 becomes 0x68637061.
    ctx->codec_tag = ((fourcc >> 24) & 0xFF) | ((fourcc >> 8) & 0xFF00) | ((fourcc << 8) & 0xFF0000) | (fourcc << 24);
  }
  if (int r = avc.avcodec_open2(ctx.get(), decoder, nullptr); r < 0) {
    MM_DEBUG(kVtDecodeTarget, "vt_decode: 建解码会话失败 status={}（系统无对应解码器）", r);
    return std::nullopt;
  }
  std::unique_ptr<AVPacket, PacketFree> pkt(avc.av_packet_alloc());
  // The packet owns a buffer with the padding the decoder may read past the data, so the sample is
  // copied in rather than pointed at.
  if (!pkt || avc.av_new_packet(pkt.get(), static_cast<int>(sample.size())) < 0) return std::nullopt;
  std::copy(sample.begin(), sample.end(), pkt->data);
  if (int r = avc.avcodec_send_packet(ctx.get(), pkt.get()); r < 0) {
    MM_DEBUG(kVtDecodeTarget, "vt_decode: 解码提交失败 status={}", r);
    return std::nullopt;
  }
  std::unique_ptr<AVFrame, FrameFree> picture(ff::util().av_frame_alloc());
  if (!picture) return std::nullopt;
  // A decoder may hold a picture back until later input arrives. Since just one packet is sent, a
  // failed first receive is followed by an end-of-stream signal and one more try.
  if (avc.avcodec_receive_frame(ctx.get(), picture.get()) < 0) {
    (void)avc.avcodec_send_packet(ctx.get(), nullptr);  // drain: the receive below tells
    if (avc.avcodec_receive_frame(ctx.get(), picture.get()) < 0) return std::nullopt;
  }
  auto [tw, th] = thumbnail_norm::fit_size(static_cast<std::uint32_t>(picture->width),
                                           static_cast<std::uint32_t>(picture->height));
  int status = 0;
  auto rgba = frames::to_rgba(picture.get(), tw, th, &status);
  if (!rgba) MM_DEBUG(kVtDecodeTarget, "vt_decode: CVPixelBuffer 转 CGImage 失败 status={}", status);
  return rgba;
}

}  // namespace media_metadata::native_thumbnail::vt_decode
