// Insta360's trailer: footer, index, metadata record, NV12 preview and the per-frame arrays.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "../log.hpp"
#include "common/civil_date.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "media_metadata/maker_records/insta360.hpp"
#include "media_metadata/thumbnail_norm.hpp"

namespace media_metadata::maker_formats::insta360 {

namespace {

constexpr const char* kInsta360Target = "media_metadata::maker_formats::insta360";
constexpr char kMagic[] = "8db42d694ccc418790edff439fe026bf";
// Ceiling of 8 MiB, tested against the index size and a record's size before either is read, so a
// length field in the file cannot ask for more than that.
constexpr std::uint64_t kMaxRecord = 8u * 1024 * 1024;

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

Result<std::vector<std::uint8_t>> read_at(io::Reader& r, std::uint64_t pos, std::uint64_t n) {
  TAVRIN_TRY_VOID(r.seek(pos));
  return io::read_declared_exact(r, n);
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Blank text and invalid UTF-8 both come back as nullopt, so a caller never stores an empty
// string. Trimming removes ASCII bytes only and therefore cannot cut a multi-byte character in
// half.
std::optional<std::string> trimmed_text(std::span<const std::uint8_t> b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (!common::valid_utf8(s)) return std::nullopt;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Forward cursor over protobuf wire data that it does not own. The invariant is i <= b.size(),
// which keeps b.size() - i from wrapping; lengths are compared with that remainder rather than
// added to i, as the sum could overflow. After a failed read the position may already have moved,
// so callers stop there.
struct Pb {
  std::span<const std::uint8_t> b;
  std::size_t i = 0;
  // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300.
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int n = 0; n < 10; ++n) {
      if (i >= b.size()) return false;
      std::uint8_t c = b[i++];
      // Nine bytes have filled 63 bits, so the tenth can supply only bit 63, and a continuation
      // flag on it makes the number invalid.
      if (n == 9) {
        if (c & 0x80) return false;
        v |= static_cast<std::uint64_t>(c & 1) << 63;
        return true;
      }
      v |= static_cast<std::uint64_t>(c & 0x7F) << (7 * n);
      if (!(c & 0x80)) return true;
    }
    return false;
  }
  bool skip(std::size_t n) {
    if (n > b.size() - i) return false;
    i += n;
    return true;
  }
  bool bytes(std::span<const std::uint8_t>& out) {
    std::uint64_t len;
    if (!varint(len) || len > b.size() - i) return false;
    out = b.subspan(i, static_cast<std::size_t>(len));
    i += static_cast<std::size_t>(len);
    return true;
  }
};

// Walks the nested message until the first length-delimited field 3 (key byte 0x1A: 26 & 7 = 2, 26
// >> 3 = 3) and returns its text, even if that is nullopt. Other fields still have to be stepped
// over by wire type to find the next key; a truncated field or another wire type ends the search
// with nothing.
std::optional<std::string> source_path_of(std::span<const std::uint8_t> msg) {
  Pb p{msg};
  while (p.i < p.b.size()) {
    std::uint64_t key;
    if (!p.varint(key)) return std::nullopt;
    switch (key & 7) {
      case 0: {
        std::uint64_t v;
        if (!p.varint(v)) return std::nullopt;
        break;
      }
      case 1:
        if (!p.skip(8)) return std::nullopt;
        break;
      case 5:
        if (!p.skip(4)) return std::nullopt;
        break;
      case 2: {
        std::span<const std::uint8_t> v;
        if (!p.bytes(v)) return std::nullopt;
        if ((key >> 3) == 3) return trimmed_text(v);
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

bool valid_date(int y, unsigned m, unsigned d) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked first because it indexes kDays just below.
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

// Compares only ASCII letters and digits, lowercased, so punctuation and spacing don't matter:
// "I-Log" reduces to "ilog" and yields "i-log". Any other mode yields nullopt.
std::optional<std::string> Insta360Trailer::log_gamma() const {
  if (!color_mode) return std::nullopt;
  std::string reduced;
  for (char c : *color_mode) {
    if (c >= 'A' && c <= 'Z') reduced.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) reduced.push_back(c);
  }
  if (reduced == "log" || reduced == "ilog") return std::string("i-log");
  return std::nullopt;
}

// local_time is a decimal number laid out as YYYYMMDDhhmmss. 20240315143005 splits into 2024, 03,
// 15, 14, 30 and 05 by dividing off the lower digits and taking the remainder by 100.
std::optional<metadata::Datetime> Insta360Trailer::created_at() const {
  if (!local_time) return std::nullopt;
  std::uint64_t v = *local_time;
  // The bounds guarantee a four-digit year, so the cast to int cannot lose anything. They don't
  // vouch for the other digit pairs, which are checked after the split.
  if (v < 19000101000000ull || v >= 20991231235960ull) return std::nullopt;
  metadata::Datetime dt;
  dt.kind = metadata::Datetime::Kind::WithoutOffset;
  dt.year = static_cast<int>(v / 10000000000ull);
  dt.month = static_cast<unsigned>(v / 100000000ull % 100);
  dt.day = static_cast<unsigned>(v / 1000000ull % 100);
  dt.hour = static_cast<unsigned>(v / 10000 % 100);
  dt.minute = static_cast<unsigned>(v / 100 % 100);
  dt.second = static_cast<unsigned>(v % 100);
  if (!valid_date(dt.year, dt.month, dt.day) || dt.hour >= 24 || dt.minute >= 60 || dt.second >= 60)
    return std::nullopt;
  return dt;
}

// Derives the UTC offset by comparing the local clock reading with utc_time_ms, and needs both.
// The date and time fields stay local; only kind and offset_seconds change.
std::optional<metadata::Datetime> Insta360Trailer::created_at_with_offset() const {
  auto local = created_at();
  // The cap also keeps the value within int64_t, so m is never negative and the divisions below
  // round down to whole days and seconds.
  if (!local || !utc_time_ms || *utc_time_ms > 185480451503999999ull) return std::nullopt;
  std::int64_t m = static_cast<std::int64_t>(*utc_time_ms);
  std::int64_t utc_day = m / 86400000, utc_sec = (m / 1000) % 86400;
  std::int64_t local_day = common::days_from_civil(local->year, local->month, local->day);
  std::int64_t local_sec = local->hour * 3600 + local->minute * 60 + local->second;
  // Local minus UTC in seconds, with the day difference included so that clocks on either side of
  // midnight compare correctly.
  std::int64_t diff = (local_day - utc_day) * 86400 + local_sec - utc_sec;
  // Snaps to the nearest quarter hour, which absorbs a small disagreement between the two times:
  // 14:30:05 local against 06:30:02 UTC is 28803 s, or 32.003 quarters, giving 32 * 900 = 28800.
  double q = std::round(static_cast<double>(diff) / 900.0);  // halves away from zero
  double offset = q * 900.0;
  // As a multiple of 900, the largest offset that passes is 85500 s either way; a full day, 86400,
  // is refused.
  if (!(offset >= -86399.0 && offset <= 86399.0)) return std::nullopt;
  metadata::Datetime dt = *local;
  dt.kind = metadata::Datetime::Kind::WithOffset;
  dt.offset_seconds = static_cast<int>(offset);
  return dt;
}

// Never fails: damaged or truncated input ends the loop and the fields read so far are kept. A
// field counts only with the expected wire type, and the last occurrence wins, so a later blank
// string clears an earlier value.
Insta360Trailer parse_metadata_record(std::span<const std::uint8_t> bytes) {
  Insta360Trailer t;
  Pb p{bytes};
  while (p.i < p.b.size()) {
    std::uint64_t key;
    if (!p.varint(key)) break;
    std::uint64_t field = key >> 3;
    unsigned wire = static_cast<unsigned>(key & 7);
    if (wire == 0) {
      std::uint64_t v;
      if (!p.varint(v)) break;
      if (field == 7) t.local_time = v;
      else if (field == 36) t.utc_time_ms = v;
    } else if (wire == 1) {
      if (!p.skip(8)) break;
    } else if (wire == 5) {
      if (!p.skip(4)) break;
    } else if (wire == 2) {
      std::span<const std::uint8_t> v;
      if (!p.bytes(v)) break;
      switch (field) {
        case 1: t.serial_number = trimmed_text(v); break;
        case 2: t.camera_model = trimmed_text(v); break;
        case 3: t.firmware_version = trimmed_text(v); break;
        case 22: t.color_mode = trimmed_text(v); break;
        case 26: t.source_path = source_path_of(v); break;
        default: break;
      }
    } else {
      break;
    }
  }
  return t;
}

// Works backwards from the end of the file: a 72-byte footer, before it a 6-byte descriptor,
// before that the index itself. An empty optional means no usable trailer was recognised, while an
// error means a read failed or the index cannot fit in the file.
Result<std::optional<TrailerIndex>> read_index(io::Reader& r) {
  std::uint64_t len = TAVRIN_TRY(r.size());
  if (len < 78) return std::optional<TrailerIndex>{};
  auto footer = TAVRIN_TRY(read_at(r, len - 72, 72));
  if (std::memcmp(footer.data() + 40, kMagic, 32) != 0) return std::optional<TrailerIndex>{};
  // The trailer's total length, counted back from the end of the file. Requiring t <= len keeps
  // trailer_start from wrapping below zero.
  std::uint32_t t = le32(footer.data() + 32);
  if (t < 1 || t > len) return std::optional<TrailerIndex>{};
  auto desc = TAVRIN_TRY(read_at(r, len - 78, 6));
  if (desc[1] != 0) return std::optional<TrailerIndex>{};
  std::uint32_t s = le32(desc.data() + 2);
  if (s < 1 || s > kMaxRecord) return std::optional<TrailerIndex>{};
  if (len - 78 < s) return fail(error::Error::io("trailer index before the start of the file"));
  auto raw = TAVRIN_TRY(read_at(r, len - 78 - s, s));
  TrailerIndex idx;
  idx.trailer_start = len - t;
  idx.file_len = len;
  // Entries are 10 bytes: the id at byte 0, then 32-bit values at bytes 2 and 6. A remainder
  // shorter than an entry is dropped, so 25 bytes give two entries. Sizes and offsets are not
  // checked until read_record uses them.
  for (std::size_t k = 0; k + 10 <= raw.size(); k += 10)
    idx.entries.push_back({raw[k], le32(raw.data() + k + 2), le32(raw.data() + k + 6)});
  return std::optional<TrailerIndex>(std::move(idx));
}

// The first entry with the id wins. A missing, empty, oversized or out-of-file record is reported
// as absent, so an error can only come from the read itself.
Result<std::optional<std::vector<std::uint8_t>>> read_record(io::Reader& r, const TrailerIndex& index,
                                                             std::uint64_t file_len, std::uint8_t id) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  auto it = std::find_if(index.entries.begin(), index.entries.end(), [&](const auto& e) { return e.id == id; });
  if (it == index.entries.end()) return Out{};
  if (it->size < 1 || it->size > kMaxRecord) return Out{};
  // Offsets count from the start of the trailer, not of the file.
  std::uint64_t start = index.trailer_start + it->offset;
  if (start + it->size > file_len) return Out{};
  auto bytes = TAVRIN_TRY(read_at(r, start, it->size));
  return Out(std::move(bytes));
}

std::optional<std::vector<std::uint8_t>> nv12_record_to_webp(std::span<const std::uint8_t> rec) {
  if (rec.size() < 40) return std::nullopt;
  std::uint32_t w = le32(rec.data() + 16), h = le32(rec.data() + 20);
  // Chroma is shared by 2x2 pixel blocks, so both sides must be even for the planes to line up.
  if (w < 1 || w > 8192 || h < 1 || h > 8192 || w % 2 || h % 2) return std::nullopt;
  // One luma byte per pixel plus half as much interleaved chroma: 640x360 needs 230400 + 115200 =
  // 345600 bytes after the 40-byte header. Surplus bytes are ignored.
  std::size_t luma = static_cast<std::size_t>(w) * h, need = luma + luma / 2;
  std::size_t have = rec.size() - 40;
  if (have < need) {
    MM_DEBUG(kInsta360Target, "insta360: 缩略图载荷长度不符（{} < {}，{}x{}）", have, need, w, h);
    return std::nullopt;
  }
  const std::uint8_t* y_plane = rec.data() + 40;
  const std::uint8_t* uv = y_plane + luma;
  std::vector<std::uint8_t> rgba(luma * 4);
  auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Fixed-point video-range YUV to RGB, scaled by 256. The 4640 is 298 * 16 - 128, folding in
      // the black level and the rounding half: luma 16 gives 128 >> 8 = 0 and luma 235 gives 65390
      // >> 8 = 255.
      int c = 298 * y_plane[static_cast<std::size_t>(y) * w + x] - 4640;
      // Clearing the low bit of x lands on the U byte of the pair, with V next to it. At x = 5, y
      // = 3, w = 640 that is 640 + 4 = 644 and 645.
      std::size_t ci = static_cast<std::size_t>(y / 2) * w + (x & ~1u);
      int d = uv[ci] - 128, e = uv[ci + 1] - 128;
      std::uint8_t* px = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      px[0] = clamp((c + 409 * e) >> 8);
      px[1] = clamp((c - 100 * d - 208 * e) >> 8);
      px[2] = clamp((c + 516 * d) >> 8);
      px[3] = 255;
    }
  }
  auto fitted = thumbnail_norm::fit_rgba(rgba, w, h);
  if (!fitted) return std::nullopt;
  return thumbnail_norm::encode_rgba_to_webp(fitted->pixels, fitted->width, fitted->height);
}

Result<std::optional<Insta360Trailer>> read_trailer(io::Reader& r) {
  auto index = TAVRIN_TRY(read_index(r));
  if (!index) return std::optional<Insta360Trailer>{};
  auto rec = TAVRIN_TRY(read_record(r, *index, index->file_len, 1));
  if (!rec) return std::optional<Insta360Trailer>{};
  return std::optional<Insta360Trailer>(parse_metadata_record(*rec));
}

// Shares one index between both records. A failed read of the picture fails the whole call, but a
// picture that is absent or cannot be converted only leaves the thumbnail empty.
Result<std::optional<Insta360Trailer>> read_trailer_with_thumbnail(io::Reader& r) {
  auto index = TAVRIN_TRY(read_index(r));
  if (!index) return std::optional<Insta360Trailer>{};
  auto rec = TAVRIN_TRY(read_record(r, *index, index->file_len, 1));
  if (!rec) return std::optional<Insta360Trailer>{};
  Insta360Trailer t = parse_metadata_record(*rec);
  auto picture = TAVRIN_TRY(read_record(r, *index, index->file_len, 2));
  if (picture) t.thumbnail = nv12_record_to_webp(*picture);
  return std::optional<Insta360Trailer>(std::move(t));
}

Result<FrameArrays> read_frame_arrays(io::Reader& r, const TrailerIndex& index) {
  FrameArrays a;
  // Reads 16-byte items, a 64-bit integer followed by the bits of a double, in file order. An
  // absent record leaves the array empty; a partial last item is dropped.
  auto pairs = [&](std::uint8_t id, std::vector<std::pair<std::uint64_t, double>>& out) -> Result<void> {
    auto rec = TAVRIN_TRY(read_record(r, index, index.file_len, id));
    if (!rec) return {};
    for (std::size_t k = 0; k + 16 <= rec->size(); k += 16) {
      double s;
      std::uint64_t bits = le64(rec->data() + k + 8);
      std::memcpy(&s, &bits, 8);
      out.emplace_back(le64(rec->data() + k), s);
    }
    return {};
  };
  TAVRIN_TRY_VOID(pairs(4, a.primary));
  TAVRIN_TRY_VOID(pairs(12, a.secondary));
  // Items are 48 bytes. The ISO is the top 13 bits of the word at byte 16, times 100 / 64: a raw
  // 256 becomes 400. The largest product, 8191 * 100, fits in 32 bits.
  auto aaa = TAVRIN_TRY(read_record(r, index, index.file_len, 9));
  if (aaa)
    for (std::size_t k = 0; k + 48 <= aaa->size(); k += 48)
      a.aaa.push_back({le32(aaa->data() + k), static_cast<std::uint32_t>((le32(aaa->data() + k + 16) >> 19) * 100u / 64u)});
  // frame_values does a binary search on time_ms and depends on this order.
  std::stable_sort(a.aaa.begin(), a.aaa.end(), [](const auto& x, const auto& y) { return x.time_ms < y.time_ms; });
  return a;
}

// The primary array decides which frames exist; the secondary shutter is matched by the same index
// and may be shorter. ISO samples have their own timing, so they are matched by nearest time
// instead.
std::optional<Insta360TimedMeta> frame_values(const FrameArrays& a, std::uint32_t i) {
  if (i >= a.primary.size()) return std::nullopt;
  Insta360TimedMeta t;
  t.frame_time_us = a.primary[i].first;
  t.shutter_seconds = a.primary[i].second;
  if (a.secondary.size() > i) t.shutter_seconds_secondary = a.secondary[i].second;
  if (!a.aaa.empty()) {
    auto key = static_cast<std::uint32_t>(*t.frame_time_us / 1000);
    auto it = std::lower_bound(a.aaa.begin(), a.aaa.end(), key, [](const AaaSample& s, std::uint32_t k) { return s.time_ms < k; });
    std::size_t m = static_cast<std::size_t>(it - a.aaa.begin());
    auto dist = [&](std::size_t k) {
      std::uint32_t tk = a.aaa[k].time_ms;
      return tk > key ? tk - key : key - tk;
    };
    // lower_bound gives the first sample at or after key, so the nearest is that one or its
    // predecessor, and a tie goes to the earlier. With samples at 100 and 133 and key 116, the
    // distances are 16 and 17, so 100 is used. Before the first or after the last sample, the end
    // one is taken.
    std::size_t best = m > 0 ? m - 1 : m;
    if (m > 0 && m < a.aaa.size() && dist(m) < dist(m - 1)) best = m;
    t.iso = a.aaa[best].iso;
  }
  return t;
}

}  // namespace media_metadata::maker_formats::insta360
