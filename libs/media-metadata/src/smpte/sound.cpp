/*
 * Extracts PCM audio for a time window from an MXF file, for one channel or for all of them. Both
 * readers first call prepare(), which checks the times, reads the sound layout and turns seconds
 * into a file position. Clip-wrapped sound then goes through read_clip_window(), which computes
 * the byte offset directly. Frame-wrapped sound is walked key by key from the located content
 * package, dropping leading samples and taking each channel out of its element. The reader's
 * position is shared state that every step moves, so each pass seeks first. A file that ends early
 * gives shorter data rather than an error, provided the channels stay equally long.
 */
#include "common/result.hpp"
#include "media_metadata/smpte/sound.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "media_metadata/smpte/metadata_visitor.hpp"
#include "media_metadata/smpte/mxf.hpp"

namespace media_metadata::smpte::sound {

namespace {
// 64 MiB. Limits how much memory is reserved up front, not how much audio may be returned; the
// vectors still grow past it.
constexpr std::uint64_t kCap = 64ull << 20;
// Upper bound on the KLV items visited in one frame-wrapped walk, so that a long run of tiny items
// still ends.
constexpr int kMaxItems = 4000000;
// No more channels than this are extracted at once.
constexpr std::uint64_t kMaxChannels = 1024;

// Formats a double for error messages with the fewest digits that read back to the same value. NaN
// and infinities are spelled out here instead of by fmt.
std::string shortest(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return fmt::format("{}", x);
}

// Halves move away from zero: 2.5 becomes 3 and -2.5 becomes -3.
double round_half_away(double x) { return std::round(x); }

// Converts to an unsigned integer without an out-of-range cast, which would be undefined
// behaviour.
std::uint64_t sat_u64(double x) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(x > 0)) return 0;
  // This literal rounds to 2^64 as a double, so any value that gets past the test fits the type.
  if (x >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

bool is_sound_element(const klv::Ul& key) { return mxf::is_sound_element_key(key.bytes()); }

// A D-10 AES3 element (SMPTE 331): a 4-byte header, then per sample eight channel slots of 32-bit
// little-endian AES3 subframes, whatever the number of channels in use.
bool is_aes3_element(const klv::Ul& key) { return key.byte(13) == 0x06 && key.byte(15) == 0x10; }
constexpr std::uint64_t kAes3Slots = 8;

// One sample spans 32 bytes, eight slots of four. A 6404-byte value gives (6404 - 4) / 32 = 200
// samples; a partial last sample is dropped.
std::uint64_t aes3_samples(std::size_t value_size) { return value_size < 4 ? 0 : (value_size - 4) / (kAes3Slots * 4); }

// The audio of one AES3 slot as little-endian samples of `bps` bytes (the 24 or 16 bits above the
// four auxiliary bits of each subframe).
void aes3_channel_bytes(const std::vector<std::uint8_t>& value, std::uint64_t ch, std::uint64_t bps,
                        std::vector<std::uint8_t>& out) {
  out.clear();
  // Slots past the eighth and depths other than 16 or 24 bits give an empty result, not an error.
  if (ch >= kAes3Slots || (bps != 2 && bps != 3)) return;
  std::uint64_t samples = aes3_samples(value.size());
  out.reserve(static_cast<std::size_t>(samples * bps));
  for (std::uint64_t i = 0; i < samples; ++i) {
    const std::uint8_t* p = value.data() + 4 + i * kAes3Slots * 4 + ch * 4;
    std::uint32_t word = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                         (std::uint32_t{p[3]} << 24);
    // For the word 0x0ABCDEF0, 24-bit output keeps 0xABCDEF and 16-bit output keeps its upper
    // part, 0xABCD. The mask removes the four status bits at the top.
    std::uint32_t sample = bps == 3 ? (word >> 4) & 0xFFFFFF : (word >> 12) & 0xFFFF;
    for (std::uint64_t b = 0; b < bps; ++b) out.push_back(static_cast<std::uint8_t>(sample >> (8 * b)));
  }
}

// The bytes of one channel of an element holding `cpe` interleaved channels.
void channel_bytes(const klv::Ul& key, const std::vector<std::uint8_t>& value, std::uint64_t cpe, std::uint64_t ch,
                   std::uint64_t bps, std::vector<std::uint8_t>& out) {
  // The caller reuses this buffer from element to element, so old contents must go first.
  out.clear();
  // Must come before the cpe test: an AES3 element has eight slots even when only one channel is
  // in use, so it can't be copied whole.
  if (is_aes3_element(key)) {
    aes3_channel_bytes(value, ch, bps, out);
    return;
  }
  if (cpe <= 1) {
    out = value;
    return;
  }
  std::uint64_t frame = cpe * bps;
  if (frame == 0) return;
  // Only whole frames are used; a tail shorter than one frame is ignored.
  std::uint64_t frames = value.size() / frame;
  out.reserve(static_cast<std::size_t>(frames * bps));
  for (std::uint64_t f = 0; f < frames; ++f) {
    // With 2 channels of 3 bytes a frame is 6 bytes, so channel 1 takes bytes 3 to 5, then 9 to
    // 11, and so on.
    const std::uint8_t* p = value.data() + f * frame + ch * bps;
    out.insert(out.end(), p, p + bps);
  }
}

// A clip-wrapped sound element: one element holds the whole clip, interleaved.
struct ClipSound {
  std::uint64_t value_offset = 0;
  std::uint64_t length = 0;
};

// What prepare() hands to the readers. When clip is set, start_sample gives the position;
// otherwise package_offset and skip do.
struct Window {
  SoundLayout layout;
  std::uint64_t package_offset = 0;
  std::uint64_t wanted = 0;  // bytes per channel
  // Samples to drop from the start of each channel after package_offset, because a package rarely
  // begins exactly at the requested time.
  std::uint64_t skip = 0;    // samples
  std::optional<ClipSound> clip;
  std::uint64_t start_sample = 0;  // for clip-wrapped sound
};

// The sound element at the start of the essence, when it holds more than one edit unit.
Result<std::optional<ClipSound>> clip_wrapped_sound(io::Reader& r, const mxf::MxfInfo& info) {
  using Out = std::optional<ClipSound>;
  // Edit unit 0 is where the essence begins, whatever window was asked for.
  auto loc = TAVRIN_TRY(mxf::locate_content_package(info.partitions, info.index_tables, 0));
  TAVRIN_TRY_VOID(r.seek(loc.offset));
  // The search gives up after 1024 items. Running out of items or failing to read one counts as
  // "not clip-wrapped", not as an error.
  for (int i = 0; i < 1024; ++i) {
    auto key = klv::Ul::read(r);
    if (!key) return Out{};
    auto len = klv::BerLen::read(r);
    if (!len) return Out{};
    std::uint64_t value = r.position();
    if (!is_sound_element(*key)) {
      if (!io::skip(r, len->length())) return Out{};
      continue;
    }
    // The labels are asked first. If they don't say clip-wrapped, the element's size is compared
    // with the edit unit size from the index.
    bool clip = mxf::labels_say_clip_wrapped(info, mxf::EssenceKind::Sound);
    std::uint64_t eubc = loc.segment->edit_unit_byte_count.uint32_val().value_or(0);
    // True if the element is larger than an edit unit or ends beyond it. With 10000-byte units, an
    // element of 7000 bytes whose value starts 4000 bytes in gives 4000 > 3000, so it is a clip.
    // The first test also keeps the subtraction from wrapping. An eubc of 0 gives nothing to
    // compare with.
    if (!clip && eubc != 0) clip = len->length() > eubc || value - loc.offset > eubc - len->length();
    if (!clip) return Out{};
    return Out{ClipSound{value, len->length()}};
  }
  return Out{};
}

// Turns a window in seconds into a Window. An empty optional means that no sound element was
// found, while invalid times, unusable metadata and a start outside the material are errors.
Result<std::optional<Window>> prepare(io::Reader& r, double start_sec, double dur_sec) {
  using Out = std::optional<Window>;
  if (!std::isfinite(start_sec))
    return fail(error::Error::unsupported(fmt::format("音频窗口起点不合法：start_sec={}", shortest(start_sec))));
  if (!std::isfinite(dur_sec) || dur_sec < 0)
    return fail(error::Error::unsupported(fmt::format("音频窗口时长不合法：dur_sec={}", shortest(dur_sec))));
  auto info = mxf::mxf_read(r);
  if (!info) return fail(error::Error::unsupported("MXF 结构解析失败：" + info.error().display()));
  auto layout = TAVRIN_TRY(read_sound_layout(r, *info));
  if (!layout) return Out{};
  Window w;
  w.layout = *layout;
  w.clip = TAVRIN_TRY(clip_wrapped_sound(r, *info));
  // A negative start is moved to 0 without shortening the duration.
  double start = std::max(start_sec, 0.0);
  double start_frame = std::max(std::floor(start * layout->edit_rate), 0.0);
  // A huge duration saturates here, and the multiplication below then catches sizes that don't fit
  // in 64 bits.
  std::uint64_t samples = sat_u64(round_half_away(dur_sec * layout->sample_rate));
  std::uint64_t bps = layout->bits_per_sample / 8u;
  if (__builtin_mul_overflow(samples, bps, &w.wanted))
    return fail(error::Error::unsupported(fmt::format("音频窗口请求字节数溢出：{} 样本 × {} 字节/样本", samples, bps)));
  if (w.clip) {
    w.start_sample = sat_u64(round_half_away(start * layout->sample_rate));
    std::uint64_t frame_bytes = layout->channel_count * bps;
    // A start exactly at the end is accepted and yields empty channels; only a later one fails.
    // Channel counts above kMaxChannels skip this test because both readers reject them before
    // reading a clip.
    if (frame_bytes != 0 && layout->channel_count <= kMaxChannels && w.start_sample > w.clip->length / frame_bytes)
      return fail(error::Error::unsupported(fmt::format("音频窗口起点超出素材范围：start_sec={}（换算 start_frame={}），源错误: {}",
                                                        shortest(start_sec), shortest(start_frame),
                                                        "invalid frame number")));
    return Out{w};
  }
  std::uint64_t frame_u = sat_u64(start_frame);
  // The lookup takes a signed frame number, so larger values are clamped instead of turning
  // negative.
  std::int64_t frame = frame_u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                           ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(frame_u);
  auto loc = mxf::locate_content_package(info->partitions, info->index_tables, frame);
  if (!loc)
    return fail(error::Error::unsupported(fmt::format("音频窗口起点超出素材范围：start_sec={}（换算 start_frame={}），源错误: {}",
                                                      shortest(start_sec), shortest(start_frame),
                                                      loc.error().display())));
  w.package_offset = loc->offset;
  // Example: start 1.01 s at 25 frames/s and 48000 Hz falls in frame 25. r1 is 48480 and r2 is
  // 48000, so 480 samples are skipped inside the package.
  double r1 = round_half_away(start * layout->sample_rate);
  double r2 = round_half_away(start_frame * layout->sample_rate / layout->edit_rate);
  // If rounding puts r1 below r2, sat_u64 turns the negative difference into 0.
  w.skip = sat_u64(r1 - r2);
  return Out{w};
}

// All channels of a window of clip-wrapped sound, read from the element in bounded chunks.
Result<std::vector<std::vector<std::uint8_t>>> read_clip_window(io::Reader& r, const Window& w) {
  const SoundLayout& l = w.layout;
  // The offset arithmetic below assumes that all channels are interleaved in a single element.
  if (l.element_count != 1)
    return fail(error::Error::unsupported(
        fmt::format("MXF 整段封装的声音分在 {} 个 element 中，暂不支持", l.element_count)));
  std::uint64_t bps = l.bits_per_sample / 8u;
  std::uint64_t frame = l.channel_count * bps;  // both bounded: channels by the callers, bits by 16 bits
  std::vector<std::vector<std::uint8_t>> out(static_cast<std::size_t>(l.channel_count));
  if (frame == 0) return out;
  // Complete frames in the element; a partial one at its end is not counted.
  std::uint64_t total = w.clip->length / frame;
  if (w.start_sample >= total) return out;
  // The window is cut at the end of the element, so fewer samples than requested may come back.
  std::uint64_t samples = std::min(w.wanted / bps, total - w.start_sample);
  std::uint64_t at = w.start_sample * frame;  // below the element's length
  // The value offset plus the position inside it must not wrap, or the seek would land in an
  // unrelated place.
  if (w.clip->value_offset > std::numeric_limits<std::uint64_t>::max() - at)
    return fail(error::Error::invalid_data("sound element offset overflows"));
  // The element's length is as declared: reserve no more than the frame-wrapped walk would.
  std::uint64_t per = std::min(samples * bps, std::max<std::uint64_t>(kCap / l.channel_count, 1u << 16));
  // With 16 channels this is at most 4 MiB each. The 64 KiB floor applies once there are very many
  // channels.
  for (auto& c : out) c.reserve(static_cast<std::size_t>(per));
  TAVRIN_TRY_VOID(r.seek(w.clip->value_offset + at));
  // About 1 MiB per read, in whole frames: 174762 frames of 6 bytes. At least one frame is read
  // even if it is larger than that, so the loop always advances.
  const std::uint64_t chunk = std::max<std::uint64_t>(1, (1u << 20) / frame);
  for (std::uint64_t done = 0; done < samples;) {
    std::uint64_t n = std::min(samples - done, chunk);
    auto buf = TAVRIN_TRY(io::read_declared(r, n * frame));
    // After a short read only complete frames are split up, which keeps all channels the same
    // length.
    std::uint64_t got = buf.size() / frame;
    for (std::uint64_t i = 0; i < got; ++i)
      for (std::uint64_t c = 0; c < l.channel_count; ++c) {
        const std::uint8_t* p = buf.data() + i * frame + c * bps;
        out[static_cast<std::size_t>(c)].insert(out[static_cast<std::size_t>(c)].end(), p, p + bps);
      }
    done += got;
    if (got < n) break;  // the file ends inside the element
  }
  return out;
}
}  // namespace

// Finds the first sound element from offset and returns the element count written in its own key,
// byte 14. The elements themselves are not counted, so the number is only a declaration, and the
// readers check for 0.
std::optional<std::uint64_t> scan_element_count(io::Reader& r, std::uint64_t offset) {
  if (!r.seek(offset)) return std::nullopt;
  for (int i = 0; i < 1024; ++i) {
    auto key = klv::Ul::read(r);
    if (!key) return std::nullopt;
    auto len = klv::BerLen::read(r);
    if (!len) return std::nullopt;
    if (is_sound_element(*key)) return std::uint64_t{key->byte(14)};
    if (!io::skip(r, len->length())) return std::nullopt;
  }
  return std::nullopt;
}

Result<std::optional<SoundLayout>> read_sound_layout(io::Reader& r, const mxf::MxfInfo& info) {
  using Out = std::optional<SoundLayout>;
  auto loc = TAVRIN_TRY(mxf::locate_content_package(info.partitions, info.index_tables, 0));
  auto elements = scan_element_count(r, loc.offset);
  if (!elements) return Out{};
  const auto* er = loc.segment->index_edit_rate.rational();
  // A zero denominator gives infinity or NaN here, and the check that follows rejects both.
  double edit_rate = er ? static_cast<double>(er->num) / static_cast<double>(er->den) : 0.0;
  if (!(edit_rate > 0) || !std::isfinite(edit_rate))
    return fail(error::Error::unsupported("MXF 索引段没有 edit rate，无法定位音频窗口"));
  metadata::Metadata scratch;
  std::optional<metadata_visitor::MetadataVisitor> read;
  TAVRIN_TRY_VOID(mxf::read_first_whole_header_metadata(info, [&](const mxf::PartitionInfo& part) -> Result<void> {
    // Each attempt starts from empty metadata and a new visitor, so nothing from a partition that
    // was read only in part is left over.
    scratch = metadata::Metadata{};
    read.emplace(scratch);
    TAVRIN_TRY_VOID(traverse_header_metadata_with_visitor(r, part, *read));
    return {};
  }));
  const metadata_visitor::MetadataVisitor& v = *read;
  if (v.sound_descriptors.empty())
    return fail(error::Error::unsupported("MXF 读不到 sound descriptor，拿不到采样率与位深"));
  std::vector<metadata_visitor::SoundDescriptorInfo> kept;
  // Descriptors without channels are left out of the sum and of the rate and depth checks below.
  for (const auto& d : v.sound_descriptors)
    if (d.channel_count != 0) kept.push_back(d);
  if (kept.empty()) return fail(error::Error::unsupported("MXF sound descriptor 均未声明声道数，拿不到采样率与位深"));
  // The first declared rate is used for all channels. Descriptors that give no rate are tolerated,
  // but a different one is an error, since the result carries a single rate. Bit depth follows the
  // same rule.
  std::optional<std::uint32_t> rate;
  for (const auto& d : kept)
    if (d.sample_rate) {
      rate = d.sample_rate;
      break;
    }
  if (!rate) return fail(error::Error::unsupported("MXF sound descriptor 缺采样率"));
  for (const auto& d : kept)
    if (d.sample_rate && *d.sample_rate != *rate)
      return fail(error::Error::unsupported("MXF 各声道 sound descriptor 采样率不一致，暂不支持"));
  std::optional<std::uint16_t> bits;
  for (const auto& d : kept)
    if (d.quantization_bits) {
      bits = static_cast<std::uint16_t>(*d.quantization_bits);
      break;
    }
  if (!bits) return fail(error::Error::unsupported("MXF sound descriptor 缺位深"));
  for (const auto& d : kept)
    if (d.quantization_bits && static_cast<std::uint16_t>(*d.quantization_bits) != *bits)
      return fail(error::Error::unsupported("MXF 各声道 sound descriptor 位深不一致，暂不支持"));
  // Samples are cut out as whole bytes: 24 bits become 3 bytes, while 20 bits are refused.
  if (*bits == 0 || *bits % 8 != 0)
    return fail(error::Error::unsupported(fmt::format("MXF 位深 {} 不是整字节，暂不支持", *bits)));
  SoundLayout l;
  // Channels add up over the descriptors, so four mono descriptors give 4.
  for (const auto& d : kept) l.channel_count += d.channel_count;
  l.element_count = *elements;
  l.edit_rate = edit_rate;
  l.sample_rate = *rate;
  l.bits_per_sample = *bits;
  return Out{l};
}

// Reads one channel, numbered from 0. The frame-wrapped walk loads only the elements that carry it
// and skips the others.
Result<std::optional<ChannelData>> read_range(io::Reader& r, std::uint64_t channel, double start_sec, double dur_sec) {
  using Out = std::optional<ChannelData>;
  auto w = TAVRIN_TRY(prepare(r, start_sec, dur_sec));
  if (!w) return Out{};
  const SoundLayout& l = w->layout;
  // The order matters: the zero test must come before the remainder. Passing all three also
  // guarantees that cpe is at least 1.
  if (channel >= l.channel_count || l.element_count == 0 || l.channel_count % l.element_count != 0)
    return fail(error::Error::unsupported(fmt::format("音轨 {} 越界或布局不自洽：该文件有 {} 声道、{} 个 element", channel,
                                                      l.channel_count, l.element_count)));
  std::uint64_t cpe = l.channel_count / l.element_count;
  // With 8 channels in 2 elements cpe is 4, so channel 5 is number 1 within element 1.
  std::uint64_t element = channel / cpe, in_element = channel % cpe;
  std::uint64_t bps = l.bits_per_sample / 8u;
  ChannelData out;
  out.sample_rate = l.sample_rate;
  out.bits_per_sample = l.bits_per_sample;
  if (w->clip) {
    // Clip extraction builds every channel and then keeps one, so the limit applies even to a
    // single-channel request.
    if (l.channel_count > kMaxChannels)
      return fail(error::Error::unsupported(fmt::format("MXF 声道数 {} 超出上限 {}", l.channel_count, kMaxChannels)));
    auto all = TAVRIN_TRY(read_clip_window(r, *w));
    out.bytes = std::move(all[static_cast<std::size_t>(channel)]);
    return Out{std::move(out)};
  }
  out.bytes.reserve(static_cast<std::size_t>(std::min(w->wanted, kCap)));
  std::uint64_t skip_bytes = 0;
  // If the byte count doesn't fit, the largest value is used, which skips everything instead of a
  // wrapped, too small amount.
  if (__builtin_mul_overflow(w->skip, bps, &skip_bytes)) skip_bytes = std::numeric_limits<std::uint64_t>::max();
  TAVRIN_TRY_VOID(r.seek(w->package_offset));
  std::vector<std::uint8_t> ch;
  for (int i = 0; i < kMaxItems && out.bytes.size() < w->wanted; ++i) {
    auto key = klv::Ul::read(r);
    if (!key) break;
    auto len = klv::BerLen::read(r);
    if (!len) break;
    // Byte 16 of the key is the element number and is compared with the zero-based index computed
    // above.
    if (!is_sound_element(*key) || key->byte(16) != element) {
      if (!io::skip(r, len->length())) break;
      continue;
    }
    auto value = io::read_declared_exact(r, len->length());
    // A truncated element is discarded, and what was collected before it is returned.
    if (!value) break;
    channel_bytes(*key, *value, cpe, in_element, bps, ch);
    std::size_t from = 0;
    if (skip_bytes > 0) {
      // The skip may cover several elements; each one that lies wholly inside it only lowers the
      // remainder.
      if (skip_bytes >= ch.size()) {
        skip_bytes -= ch.size();
        continue;
      }
      from = static_cast<std::size_t>(skip_bytes);
      skip_bytes = 0;
    }
    std::uint64_t room = w->wanted - out.bytes.size();
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, ch.size() - from));
    out.bytes.insert(out.bytes.end(), ch.begin() + static_cast<std::ptrdiff_t>(from),
                     ch.begin() + static_cast<std::ptrdiff_t>(from + n));
  }
  return Out{std::move(out)};
}

// Requires all channels to be equally long. On failure the message names the first shortest
// channel, counted from 1.
Result<void> validate_all_channels_aligned(const std::vector<std::vector<std::uint8_t>>& channels) {
  if (channels.empty()) return {};
  std::size_t shortest_len = channels[0].size(), longest = channels[0].size(), which = 0;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (channels[i].size() < shortest_len) {
      shortest_len = channels[i].size();
      which = i;
    }
    longest = std::max(longest, channels[i].size());
  }
  if (shortest_len != longest)
    return fail(error::Error::unsupported(fmt::format(
        "MXF 声道数据长度不一致：最短 {} 字节、最长 {} 字节（声道 {} 最短）——某个 sound element 中途缺席或跨包错位，继续解释会让声道提前结束或与其它声道整体不对齐",
        shortest_len, longest, which + 1)));
  return {};
}

// Reads all channels in one walk, ordered by element and then by position inside the element.
// Unlike read_range(), it fails if the channels end up with different lengths.
Result<std::optional<AllChannels>> read_all_channels_range(io::Reader& r, double start_sec, double dur_sec) {
  using Out = std::optional<AllChannels>;
  auto w = TAVRIN_TRY(prepare(r, start_sec, dur_sec));
  if (!w) return Out{};
  const SoundLayout& l = w->layout;
  if (l.element_count == 0 || l.channel_count % l.element_count != 0)
    return fail(error::Error::unsupported(
        fmt::format("MXF 声道布局不自洽：{} 声道分不进 {} 个 element", l.channel_count, l.element_count)));
  // Checked before any per-channel vector is created.
  if (l.channel_count > kMaxChannels)
    return fail(error::Error::unsupported(fmt::format("MXF 声道数 {} 超出上限 {}", l.channel_count, kMaxChannels)));
  std::uint64_t cpe = l.channel_count / l.element_count;
  std::uint64_t bps = l.bits_per_sample / 8u;
  AllChannels out;
  out.sample_rate = l.sample_rate;
  out.bits_per_sample = l.bits_per_sample;
  if (w->clip) {
    out.channels = TAVRIN_TRY(read_clip_window(r, *w));
    TAVRIN_TRY_VOID(validate_all_channels_aligned(out.channels));
    return Out{std::move(out)};
  }
  std::uint64_t n_out = l.element_count * cpe;
  out.channels.resize(static_cast<std::size_t>(n_out));
  // Reserve less per channel as the channel count grows, so the total stays bounded.
  std::uint64_t per = std::min(w->wanted, std::max<std::uint64_t>(kCap / std::max<std::uint64_t>(n_out, 1), 1u << 16));
  per = std::min(per, kCap);
  for (auto& c : out.channels) c.reserve(static_cast<std::size_t>(per));
  std::uint64_t skip0 = 0;
  if (__builtin_mul_overflow(w->skip, bps, &skip0)) skip0 = std::numeric_limits<std::uint64_t>::max();
  // Elements arrive one after another, and each must drop the same leading bytes, so each has its
  // own remaining count.
  std::vector<std::uint64_t> skip(static_cast<std::size_t>(l.element_count), skip0);
  TAVRIN_TRY_VOID(r.seek(w->package_offset));
  // A window of zero bytes counts as full at once, so nothing is read and the channels stay empty.
  auto all_full = [&] {
    for (const auto& c : out.channels)
      if (c.size() < w->wanted) return false;
    return true;
  };
  std::uint64_t elements_read = 0;
  std::optional<std::uint64_t> first_full_at;
  // How many more sound elements may be read once some channel is full: 256 for 4 elements.
  // Without it, a declared element that never appears would drag the walk through the rest of the
  // file.
  std::uint64_t limit = 64 * std::max<std::uint64_t>(l.element_count, 1);
  std::vector<std::uint8_t> ch;
  for (int i = 0; i < kMaxItems && !all_full(); ++i) {
    auto key = klv::Ul::read(r);
    if (!key) break;
    auto len = klv::BerLen::read(r);
    if (!len) break;
    if (!is_sound_element(*key)) {
      if (!io::skip(r, len->length())) break;
      continue;
    }
    std::uint64_t e = key->byte(16);
    // The number indexes skip and, multiplied by cpe, the output channels, so it must be checked
    // first.
    if (e >= l.element_count)
      return fail(error::Error::unsupported(fmt::format(
          "MXF sound element 编号 {} 超出声明的 element 数 {}，文件声明与实际内容不符", e, l.element_count)));
    auto value = io::read_declared_exact(r, len->length());
    if (!value) break;
    ++elements_read;
    // Bytes this element holds per channel, found without splitting it. For 2 channels of 3 bytes,
    // 9609 bytes give 1601 frames and so 4803 bytes. Elements that are skipped entirely are then
    // never taken apart.
    std::uint64_t g = is_aes3_element(*key) ? aes3_samples(value->size()) * bps
                      : cpe < 2             ? value->size()
                                            : (value->size() / (cpe * bps)) * bps;
    auto& sk = skip[static_cast<std::size_t>(e)];
    if (sk >= g) {
      sk -= g;
      continue;
    }
    for (std::uint64_t j = 0; j < cpe; ++j) {
      channel_bytes(*key, *value, cpe, j, bps, ch);
      auto& dst = out.channels[static_cast<std::size_t>(e * cpe + j)];
      // Channels that are already full ignore further data while the others catch up.
      if (sk >= ch.size() || dst.size() >= w->wanted) continue;
      std::uint64_t room = w->wanted - dst.size();
      std::size_t from = static_cast<std::size_t>(sk);
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, ch.size() - from));
      dst.insert(dst.end(), ch.begin() + static_cast<std::ptrdiff_t>(from),
                 ch.begin() + static_cast<std::ptrdiff_t>(from + n));
    }
    // Cleared only after the loop, because every channel of the element needs the same skip.
    sk = 0;
    bool some_full = false;
    for (const auto& c : out.channels) some_full = some_full || c.size() >= w->wanted;
    // Set once, when the first channel fills up; the distance from here is measured against limit.
    if (some_full && !first_full_at) first_full_at = elements_read;
    if (first_full_at && elements_read - *first_full_at > limit) {
      std::string missing = "[";
      bool first = true;
      for (std::size_t k = 0; k < out.channels.size(); ++k)
        if (out.channels[k].size() < w->wanted) {
          missing += (first ? "" : ", ") + std::to_string(k + 1);
          first = false;
        }
      missing += "]";
      return fail(error::Error::unsupported(fmt::format(
          "MXF 全声道走查停滞：声道 {}（1-based）在放宽 {} 个 sound element 后仍未收满，可能是文件实际的 element 数比声明的少（某个声道号在 essence 里根本不出现），继续走查只是在做无意义的全文件 IO",
          missing, limit)));
    }
  }
  // If the file ends early but evenly, this passes and shorter channels are returned.
  TAVRIN_TRY_VOID(validate_all_channels_aligned(out.channels));
  return Out{std::move(out)};
}

}  // namespace media_metadata::smpte::sound
