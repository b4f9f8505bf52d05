/*
 * Walks the directories of a TIFF structure and flattens them into one vector of Ifd. parse_tiff
 * follows the main chain, and entries that point to further directories make the walk jump there
 * and come back, so a child directory lands in the result ahead of the one that points to it. The
 * whole walk shares one Reader position, so code that jumps must seek back before the next entry
 * is read. It also shares one byte budget, which pays for directories, for values stored outside
 * their entry and for expanded maker records. Byte order has to be settled before the first
 * directory is read, by parse_header or by the caller.
 */
#include "common/result.hpp"
#include "media_metadata/exif/tiff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "../log.hpp"
#include "media_metadata/io.hpp"

namespace media_metadata::exif::tag {

const char* namespace_name(TagNamespace ns) {
  static constexpr const char* kNames[] = {"Tiff",
                                           "Exif",
                                           "Gps",
                                           "Interop",
                                           "Canon",
                                           "CanonCameraSettings",
                                           "CanonShotInfo",
                                           "CanonFileInfo",
                                           "CanonProcessingInfo",
                                           "CanonSensorInfo",
                                           "CanonHDRInfo",
                                           "CanonLogInfo",
                                           "Fuji",
                                           "Nikon",
                                           "Panasonic"};
  auto i = static_cast<std::size_t>(ns);
  // The enumerator's number is the index, so the table must keep the order of TagNamespace. A
  // value past the table's end gives "Unknown" instead of reading outside it.
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

}  // namespace media_metadata::exif::tag

namespace media_metadata::exif::tiff {

namespace {
constexpr const char* kTiffTarget = "media_metadata::exif::tiff";
// The limit is tested after the offset joins the visited set, so 64 directories are parsed and the
// 65th stops the walk.
constexpr std::size_t kMaxChain = 64;
constexpr std::size_t kMaxSubIfds = 8;
}  // namespace

std::string DirectoryGroup::display() const {
  switch (kind) {
    case MainIfd:
      if (number == 0) return "Primary";
      if (number == 1) return "Thumbnail";
      return fmt::format("IFD{}", number);
    case ExifIfd: return "Exif IFD";
    case GpsIfd: return "GPS IFD";
    case InteropIfd: return "Interoperability IFD";
    case MakerIfd: return "Maker IFD";
    case SubIfd: return fmt::format("SubIFD{}", number);
    default: return "XMP";
  }
}

// Only main directories are numbered along a chain. The check at 0xFFFF matters because the cast
// would wrap 65535 + 1 to 0, which display() shows as "Primary".
Result<DirectoryGroup> DirectoryGroup::ifd_num_increase() const {
  if (kind != MainIfd) return fail(error::Error::invalid_format("not valid ifd"));
  if (number == 0xFFFF) return fail(error::Error::invalid_format("IFD 序号溢出"));
  return DirectoryGroup{MainIfd, static_cast<std::uint16_t>(number + 1)};
}

// On duplicate tags the first entry in directory order wins. The pointer refers into fields, so it
// lasts only while that vector is unchanged; null means no match in this namespace.
const Field* Ifd::find(std::uint16_t tag, TagNamespace ns) const {
  for (const auto& f : fields)
    if (f.tag == tag && f.ns == ns) return &f;
  return nullptr;
}

Result<std::uint16_t> Parser::u16(io::Reader& r) const { return little_endian ? io::le_u16(r) : io::be_u16(r); }
Result<std::uint32_t> Parser::u32(io::Reader& r) const { return little_endian ? io::le_u32(r) : io::be_u32(r); }

// The allowance is fixed on first use as twice the reader's size plus 1 MiB, and later calls
// return the same counter whatever reader they pass. For 3,000,000 bytes it is 6,000,000 +
// 1,048,576 = 7,048,576. A reader that cannot tell its size leaves just the 1 MiB.
std::uint64_t* Parser::budget(io::Reader& r) {
  if (!budget_) {
    auto size = r.size();
    std::uint64_t n = size ? *size : 0;
    // Sizes above 2^61 are capped at 2^62, so neither the doubling nor the addition can overflow.
    budget_ = (n > (std::uint64_t{1} << 61) ? (std::uint64_t{1} << 62) : 2 * n) + (std::uint64_t{1} << 20);
  }
  return &*budget_;
}

Result<void> Parser::charge(io::Reader& r, std::uint64_t bytes) {
  auto* b = budget(r);
  // Comparing before subtracting keeps the unsigned counter from wrapping; a refused charge leaves
  // it as it was.
  if (bytes > *b) return fail(error::Error::invalid_data("TIFF field values exceed twice the size of the data"));
  *b -= bytes;
  return {};
}

Result<std::uint32_t> Parser::parse_header(io::Reader& r) {
  std::uint8_t h[8];
  TAVRIN_TRY_VOID(io::read_exact(r, h, 8));
  if (h[0] == 0x49 && h[1] == 0x49 && h[2] == 0x2A && h[3] == 0x00) little_endian = true;
  else if (h[0] == 0x4D && h[1] == 0x4D && h[2] == 0x00 && h[3] == 0x2A) little_endian = false;
  else return fail(error::Error::invalid_format("Invalid TIFF header"));
  // Each byte is widened to 32 bits before its shift, because a plain uint8_t would promote to int
  // and a high byte of 0x80 or more would reach the sign bit. The bytes 00 00 00 08 in big-endian
  // order give 8, the lowest offset accepted, since the header itself fills bytes 0 to 7.
  std::uint32_t off = little_endian ? (std::uint32_t{h[4]} | std::uint32_t{h[5]} << 8 | std::uint32_t{h[6]} << 16 |
                                       std::uint32_t{h[7]} << 24)
                                    : (std::uint32_t{h[4]} << 24 | std::uint32_t{h[5]} << 16 |
                                       std::uint32_t{h[6]} << 8 | std::uint32_t{h[7]});
  if (off < 8) return fail(error::Error::invalid_format(fmt::format("Invalid TIFF IFD0 offset: {}", off)));
  return off;
}

// With headerless set, the first directory starts at the reader's current position and
// little_endian must already hold the right value. Offsets still count from the reader's start. An
// error in a main directory discards all collected directories, while a loop or an overlong chain
// ends the walk and keeps them.
Result<std::vector<Ifd>> Parser::parse_tiff(io::Reader& r, bool headerless) {
  std::uint64_t offset;
  if (headerless) {
    offset = r.position();
  } else {
    offset = TAVRIN_TRY(parse_header(r));
  }
  std::vector<Ifd> out;
  std::unordered_set<std::uint64_t> visited;
  DirectoryGroup group{DirectoryGroup::MainIfd, 0};
  while (true) {
    if (!visited.insert(offset).second) {
      MM_DEBUG(kTiffTarget, "[TIFF] IFD 链在 offset {} 成环，中止", offset);
      break;
    }
    if (visited.size() > kMaxChain) {
      MM_DEBUG(kTiffTarget, "[TIFF] IFD 链超过 {} 节，中止", kMaxChain);
      break;
    }
    TAVRIN_TRY_VOID(parse_ifd_without_next_ifd_pointer(r, offset, TagNamespace::Tiff, group, out));
    // The directory parser leaves the reader just behind the last entry, which is where the link
    // to the next directory stands. Zero ends the chain.
    std::uint32_t next = TAVRIN_TRY(u32(r));
    group = TAVRIN_TRY(group.ifd_num_increase());
    if (next == 0) break;
    offset = next;
  }
  return out;
}

// An entry takes 12 bytes: tag 2, type 2, count 4 and a value slot of 4. On success the reader
// stands at the next entry, even if the value lay elsewhere. An empty optional means the entry was
// passed over; an error ends the directory.
Result<std::optional<Field>> Parser::parse_ifd_entry(io::Reader& r) {
  std::uint16_t tag = TAVRIN_TRY(u16(r));
  std::uint16_t type = TAVRIN_TRY(u16(r));
  std::uint32_t count = TAVRIN_TRY(u32(r));
  if (!value::readable_type(type)) {
    // SBYTE, FLOAT, IFD and unknown types: the entry is passed over, the walk goes on.
    MM_DEBUG(kTiffTarget, "[TIFF] 跳过 tag {} 的不支持类型 {}", tag, type);
    TAVRIN_TRY_VOID(io::skip(r, 4));
    return std::optional<Field>();
  }
  auto v = TAVRIN_TRY(value::parse_val(r, little_endian, type, count, budget(r)));
  Field f;
  f.value = std::move(v);
  f.tag = tag;
  return std::optional<Field>(std::move(f));
}

Result<void> Parser::parse_ifd_without_next_ifd_pointer(io::Reader& r, std::uint64_t offset, TagNamespace ns,
                                                        DirectoryGroup group, std::vector<Ifd>& out) {
  TAVRIN_TRY_VOID(r.seek(offset));
  std::uint16_t count = TAVRIN_TRY(u16(r));
  // Entries are paid for before they are read, and again on each visit, so many pointers to one
  // large directory use up the budget. A directory of 10 entries costs 120 bytes.
  TAVRIN_TRY_VOID(charge(r, std::uint64_t{count} * 12));
  Ifd ifd;
  ifd.group = group;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto entry = TAVRIN_TRY(parse_ifd_entry(r));
    if (!entry) continue;
    Field f = std::move(*entry);
    f.ns = ns;
    if (ns == TagNamespace::Tiff) {
      // Tag 330 is followed from main directories only, so SubIFDs do not nest. With the namespace
      // changing at each other pointer, the deepest path is main, SubIFD, Exif, then Interop or
      // maker note. Unlike the pointers below, this field also stays in the directory's own list.
      if (f.tag == 330 && group.kind == DirectoryGroup::MainIfd) {
        parse_sub_ifds(r, f, out);
      } else if (f.tag == 34665) {
        TAVRIN_TRY_VOID(parse_child_ifd(r, f, TagNamespace::Exif, {DirectoryGroup::ExifIfd, 0}, out));
        continue;
      } else if (f.tag == 34853) {
        TAVRIN_TRY_VOID(parse_child_ifd(r, f, TagNamespace::Gps, {DirectoryGroup::GpsIfd, 0}, out));
        continue;
      }
    } else if (ns == TagNamespace::Exif) {
      if (f.tag == 37500) {
        TAVRIN_TRY_VOID(parse_maker_note(r, f, out));
        continue;
      }
      if (f.tag == 40965) {
        TAVRIN_TRY_VOID(parse_child_ifd(r, f, TagNamespace::Interop, {DirectoryGroup::InteropIfd, 0}, out));
        continue;
      }
    }
    ifd.fields.push_back(std::move(f));
  }
  out.push_back(std::move(ifd));
  return {};
}

// A child directory must stand alone: a link other than zero behind its entries is an error. The
// position is saved and restored because the caller is still in the middle of its own entries.
Result<void> Parser::parse_child_ifd(io::Reader& r, const Field& pointer, TagNamespace ns, DirectoryGroup group,
                                     std::vector<Ifd>& out) {
  auto target = pointer.value.first_uint();
  if (!target) return fail(error::Error::invalid_format("Invalid pointer"));
  const std::uint64_t back = r.position();
  TAVRIN_TRY_VOID(parse_ifd_without_next_ifd_pointer(r, *target, ns, group, out));
  std::uint32_t next = TAVRIN_TRY(u32(r));
  if (next != 0) return fail(error::Error::invalid_format("Unexpected next IFD"));
  return r.seek(back);
}

void Parser::parse_sub_ifds(io::Reader& r, const Field& field, std::vector<Ifd>& out) {
  const std::uint64_t back = r.position();
  if (auto offsets = field.value.iter_uint()) {
    // Offsets after the eighth are ignored, and the link behind a SubIFD's entries is not read.
    std::size_t n = std::min(offsets->size(), kMaxSubIfds);
    for (std::size_t j = 0; j < n; ++j) {
      auto res = parse_ifd_without_next_ifd_pointer(r, (*offsets)[j], TagNamespace::Tiff,
                                                    {DirectoryGroup::SubIfd, static_cast<std::uint16_t>(j)}, out);
      (void)res;  // a failing SubIFD is passed over
    }
  }
  (void)r.seek(back);  // to a place already read: the next read tells
}

// The note never becomes a field itself: it is either parsed into a directory of its own or
// dropped, as for makers without a case here.
Result<void> Parser::parse_maker_note(io::Reader& r, const Field& note, std::vector<Ifd>& out) {
  const std::uint64_t back = r.position();
  const auto* undef = note.value.as<value::Undefined>();
  switch (maker) {
    case kMakerCanon:
    case kMakerPanasonic: {
      // A maker note that is not UNDEFINED is dropped.
      if (!undef) break;
      // ofs is the position of the entry's value slot, not of the note, so the slot is read again
      // to find where the note begins. If the slot holds 1000, entries are read from 1000, or from
      // 1012 for the maker with the 12-byte lead. The sum is 64 bits wide, so it cannot wrap.
      TAVRIN_TRY_VOID(r.seek(undef->ofs));
      std::uint32_t at = TAVRIN_TRY(u32(r));
      std::uint64_t start = std::uint64_t{at} + (maker == kMakerPanasonic ? 12 : 0);
      TAVRIN_TRY_VOID(r.seek(start));
      TAVRIN_TRY_VOID(parse_maker_ifd(r, maker == kMakerCanon ? TagNamespace::Canon : TagNamespace::Panasonic,
                                      {DirectoryGroup::MakerIfd, 0}, out));
      break;
    }
    case kMakerFujifilm: {
      if (!undef) return fail(error::Error::invalid_format("maker note pointer is not undefined data"));
      // Offsets inside a Fujifilm note count from the note's first byte.
      io::MemReader note_reader(undef->bytes);
      TAVRIN_TRY_VOID(note_reader.seek(12));
      Parser inner(little_endian, maker);
      // The inner parser continues with the outer counter, and the remainder is copied back
      // afterwards. Without this it would open a fresh allowance measured on the note alone.
      inner.budget_ = budget_;
      TAVRIN_TRY_VOID(inner.parse_maker_ifd(note_reader, TagNamespace::Fuji, {DirectoryGroup::MakerIfd, 0}, out));
      budget_ = inner.budget_;
      break;
    }
    default: break;
  }
  return r.seek(back);
}

// Reads the entry count at the current position, so the caller seeks first. No pointers are
// followed and no link behind the entries is read.
Result<void> Parser::parse_maker_ifd(io::Reader& r, TagNamespace ns, DirectoryGroup group, std::vector<Ifd>& out) {
  std::uint16_t count = TAVRIN_TRY(u16(r));
  TAVRIN_TRY_VOID(charge(r, std::uint64_t{count} * 12));
  Ifd ifd;
  ifd.group = group;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto entry = TAVRIN_TRY(parse_ifd_entry(r));
    if (!entry) continue;
    Field f = std::move(*entry);
    if (ns == TagNamespace::Canon) {
      static constexpr std::array<std::pair<std::uint16_t, TagNamespace>, 7> kRecords{{
          {1, TagNamespace::CanonCameraSettings},
          {4, TagNamespace::CanonShotInfo},
          {147, TagNamespace::CanonFileInfo},
          {160, TagNamespace::CanonProcessingInfo},
          {224, TagNamespace::CanonSensorInfo},
          {16421, TagNamespace::CanonHDRInfo},
          {16422, TagNamespace::CanonLogInfo},
      }};
      bool split = false;
      for (const auto& [t, rns] : kRecords)
        if (f.tag == t) {
          // Each element becomes a Field with a vector of its own, so the expansion is paid for
          // beforehand at 16 bytes an element: 100 elements cost 1600.
          TAVRIN_TRY_VOID(charge(r, std::uint64_t{f.value.size()} * 16));
          parse_value_by_tag_auto_increment(f.value, rns, ifd.fields);
          split = true;
          break;
        }
      if (split) continue;
    }
    f.ns = ns;
    ifd.fields.push_back(std::move(f));
  }
  out.push_back(std::move(ifd));
  return {};
}

// The index of an element becomes its tag: shorts {10, 20} give tag 0 with 10 and tag 1 with 20.
// Values of other types add nothing, and the caller drops the original field either way.
void parse_value_by_tag_auto_increment(const value::ExifValue& v, TagNamespace ns, std::vector<Field>& out) {
  if (const auto* s = v.as<std::vector<std::uint16_t>>()) {
    for (std::size_t i = 0; i < s->size(); ++i)
      out.push_back({value::ExifValue(std::vector<std::uint16_t>{(*s)[i]}), static_cast<std::uint16_t>(i), ns});
  } else if (const auto* l = v.as<std::vector<std::uint32_t>>()) {
    for (std::size_t i = 0; i < l->size(); ++i)
      out.push_back({value::ExifValue(std::vector<std::uint32_t>{(*l)[i]}), static_cast<std::uint16_t>(i), ns});
  }
}

}  // namespace media_metadata::exif::tiff
