/*
 * Turns a camera file into a Metadata value: the lower-cased extension picks a row of kReaders,
 * and that row's function calls the matching entry of a ReaderTable. parse_with then adds what the
 * container reader does not give, namely sequence length, trailer fields, a uniform manufacturer
 * name and production fields. The picture comes last, with one source after another tried until
 * one survives conversion. The order matters: the trailer step looks at what the reader already
 * filled in, and the production step reads maker data that either of them may have set.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/result.hpp"
#include "log.hpp"
#include "media_metadata/checked.hpp"
#include "media_metadata/keeping_reader.hpp"
#include "text.hpp"
#include "media_metadata/arri_sdk/arri_sdk.hpp"
#include "media_metadata/av_borrow/av_borrow.hpp"
#include "media_metadata/color_name.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/library.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_metadata/native_thumbnail/codec.hpp"
#include "media_metadata/native_thumbnail/native_thumbnail.hpp"
#include "media_metadata/parse.hpp"
#include "media_metadata/braw/braw.hpp"
#include "media_metadata/r3d/r3d.hpp"
#include "media_metadata/sequence.hpp"
#include "media_metadata/smpte/mxf.hpp"
#include "media_metadata/dng/dng.hpp"
#include "media_metadata/sony_raw.hpp"

namespace media_metadata::metadata {

namespace {
constexpr const char* kParseTarget = "media_metadata::metadata";

// The returned view still points into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view s) {
  // '\t' to '\r' spans tab, line feed, vertical tab, form feed and carriage return. Unlike
  // std::isspace, the test does not depend on the locale and accepts negative char values.
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}
// Text made only of blanks becomes nullopt, so callers need to test just for presence.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<Metadata> isobmff_reader(io::Reader& r, bool thumb) { return mp4::mp4_read_metadata(r, thumb); }
Result<Metadata> mxf_reader(io::Reader& r) { return smpte::mxf::mxf_read_metadata(r); }
Result<Metadata> ari_reader(io::Reader& r) { return maker_formats::arri::ari_read_metadata(r); }
Result<Metadata> dng_reader(io::Reader& r, bool thumb) { return dng::dng_read_metadata(r, thumb); }
// Gives the two trailer functions one signature, with the flag choosing whether the embedded
// picture is read as well.
Result<std::optional<maker_formats::insta360::Insta360Trailer>> trailer_reader(io::Reader& r, bool picture) {
  return picture ? maker_formats::insta360::read_trailer_with_thumbnail(r) : maker_formats::insta360::read_trailer(r);
}
std::optional<std::vector<std::uint8_t>> borrowed_decoder(const FirstFrameEssence& e, bool apply, std::uint8_t orientation,
                                                          const Kits& kits) {
  return av_borrow::decode_frame(kits, e.bytes, e.codec_kind, e.secondary, apply, orientation);
}

// The table behind Metadata::parse and parse_with_thumbnail. parse_with takes any table, so single
// readers can be swapped without touching the steps around them. decode_frame_ready is the one
// entry tested before it is called; the others must be set wherever a file can reach them.
const ReaderTable kDefaults = [] {
  ReaderTable t;
  t.isobmff = isobmff_reader;
  t.braw = braw::braw_read_metadata_impl;
  t.mxf = mxf_reader;
  t.r3d = r3d::r3d_read_metadata;
  t.ari = ari_reader;
  t.dng = dng_reader;
  t.insta360_trailer = trailer_reader;
  t.xocn_thumbnail = sony_raw::xocn_extract_thumbnail;
  t.arriraw_thumbnail = arri_sdk::arriraw_extract_thumbnail;
  t.native_thumbnail = native_thumbnail::extract_with_format;
  t.decode_frame = borrowed_decoder;
  t.decode_frame_ready = av_borrow::init_ffmpeg_state;
  return t;
}();

// The read_ functions share one signature so that kReaders can point at them. Each picks from
// ReaderInput what its table entry takes: the open file here, but the path and kits for BRAW and
// R3D.
Result<Metadata> read_isobmff(const ReaderTable& rd, const ReaderInput& in) {
  return rd.isobmff(in.file, in.thumbnail);
}
Result<Metadata> read_braw(const ReaderTable& rd, const ReaderInput& in) {
  return rd.braw(in.path, in.thumbnail, in.kits);
}
Result<Metadata> read_mxf(const ReaderTable& rd, const ReaderInput& in) { return rd.mxf(in.file); }
Result<Metadata> read_r3d(const ReaderTable& rd, const ReaderInput& in) {
  return rd.r3d(in.path, in.thumbnail, in.kits);
}
// N-RAW goes through the ISO-BMFF reader first; the Nikon step then rewrites the result in place,
// so it needs the finished Metadata.
Result<Metadata> read_nikon_raw(const ReaderTable& rd, const ReaderInput& in) {
  Metadata m = TAVRIN_TRY(rd.isobmff(in.file, in.thumbnail));
  nikon_raw_postprocess(m);
  return m;
}
Result<Metadata> read_ari(const ReaderTable& rd, const ReaderInput& in) { return rd.ari(in.file); }
Result<Metadata> read_dng(const ReaderTable& rd, const ReaderInput& in) {
  // The TIFF walk goes back and forth between directories and their values: each range is read once.
  io::KeepingReader kept(in.file);
  return rd.dng(kept, in.thumbnail);
}

namespace formats = common::media_formats;

// reader_for returns the first row whose list holds the extension, so an extension belongs in one
// row only. Lists are in lower case, as dispatch_extension delivers them. Fields left out stay
// empty: no probe, no trailer, no kit thumbnails. Trailer lists can be narrower than the row's own
// list: m4v, crm and osv are read as ISO-BMFF but not searched for a trailer.
const ReaderDescriptor kReaders[] = {
    {.name = "ISO-BMFF",
     .extensions = "insv,mp4,mov,m4v,crm,osv",
     .format = &formats::kQuickTime,
     .read = read_isobmff,
     .trailer_extensions = "mp4,mov,insv"},
    {.name = "Blackmagic RAW", .extensions = "braw", .format = &formats::kBraw, .read = read_braw},
    {.name = "MXF",
     .extensions = "mxf",
     .format = &formats::kMxf,
     .read = read_mxf,
     .kit_thumbnails = kXocnKit | kArrirawKit},
    // Nikon's N-RAW is also an ISO-BMFF file under these names.
    {.name = "R3D",
     .extensions = "r3d,nev",
     .format = &formats::kR3d,
     .read = read_r3d,
     .probe = is_nikon_isobmff,
     .probed_format = &formats::kQuickTime,
     .probed_read = read_nikon_raw},
    {.name = "ARRIRAW",
     .extensions = "ari,arx",
     .format = &formats::kArriraw,
     .read = read_ari,
     .sequence_frame = true,
     .kit_thumbnails = kArrirawKit},
    {.name = "DNG", .extensions = "dng", .format = &formats::kTiff, .read = read_dng, .sequence_frame = true},
};

// Follows symbolic links, and uses the error_code overloads so that a missing or unreadable path
// gives false instead of an exception. The size is meaningful only when the result is true.
bool is_regular_file(const std::filesystem::path& p, std::uintmax_t* size) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  *size = std::filesystem::file_size(p, ec);
  return !ec;
}

// A JPEG of 4 bytes to 8 MiB.
std::optional<std::vector<std::uint8_t>> read_jpeg_candidate(const std::filesystem::path& p) {
  std::uintmax_t size = 0;
  // The size is checked before the file is opened, so an oversized neighbour is never loaded.
  if (!is_regular_file(p, &size) || size < 4 || size > 8'388'608) return std::nullopt;
  auto f = io::FileReader::open(p);
  if (!f) return std::nullopt;
  auto bytes = io::read_declared(*f, size);
  // The length is tested again on the bytes really read, because the three index accesses after it
  // depend on it. FF D8 FF is how a JPEG stream starts.
  if (!bytes || bytes->size() < 4 || (*bytes)[0] != 0xFF || (*bytes)[1] != 0xD8 || (*bytes)[2] != 0xFF)
    return std::nullopt;
  return std::move(*bytes);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// Returns the extension in lower case and without its dot: "A001.MXF" gives "mxf". Only ASCII
// letters are folded.
std::optional<std::string> dispatch_extension(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  // A dot in first place marks a hidden file such as ".mov", and a dot in last place has nothing
  // after it; neither counts as an extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) return std::nullopt;
  std::string e = name.substr(dot + 1);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(e.data()), e.size());
  // The extension can end up in an error message, so bytes that are not valid UTF-8 are turned
  // away here.
  if (detail::utf8_error_at(bytes)) return std::nullopt;
  for (auto& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return e;
}

const ReaderTable& default_readers() { return kDefaults; }

std::span<const ReaderDescriptor> reader_descriptors() { return kReaders; }

const ReaderDescriptor* reader_for(std::string_view ext) {
  for (const auto& r : kReaders)
    if (formats::in_list(r.extensions, ext)) return &r;
  return nullptr;
}

bool has_metadata_parser(std::string_view ext) { return reader_for(ext) != nullptr; }

// Looks for a "ftyp" box at the start of the file: bytes 4 to 7 hold the box type and bytes 8 to
// 11 the major brand, of which "niko" is compared. A file shorter than 12 bytes gives false.
bool is_nikon_isobmff(io::Reader& r) {
  std::uint8_t head[12];
  bool nikon = r.seek(0) && io::read_exact(r, head, sizeof head) && std::memcmp(head + 4, "ftyp", 4) == 0 &&
               std::memcmp(head + 8, "niko", 4) == 0;
  // The rewind runs whether or not the test matched, since the reader chosen next uses the same
  // file object.
  return r.seek(0) && nikon;
}

// Only the exact company name is replaced, apart from case and outer blanks; other spellings stay
// as they are.
void canonicalize_device_manufacturer(Metadata& m) {
  if (!m.device || !m.device->manufacturer) return;
  if (iequals_ascii(trim(*m.device->manufacturer), "NIKON CORPORATION")) m.device->manufacturer = "Nikon";
}

// Does nothing unless the maker data is Nikon's. The file name is filled in for any Nikon file,
// while the steps after the codec test apply only to the two raw codecs.
void nikon_raw_postprocess(Metadata& m) {
  if (!m.maker || !std::holds_alternative<NikonMeta>(*m.maker)) return;
  const auto& n = std::get<NikonMeta>(*m.maker);
  if (!m.general.file && n.original_filename) m.general.file = n.original_filename;
  if (m.video.codec != "N-RAW" && m.video.codec != "R3D NE") return;
  // The codec name has to be copied to the format before the next line overwrites it.
  m.general.format = m.video.codec;
  m.video.codec = "Nikon RAW";
  // The frame size is replaced as a pair or not at all, so width and height always come from the
  // same source.
  if (n.frame_width && n.frame_height) {
    m.video.width = n.frame_width;
    m.video.height = n.frame_height;
  }
  // A timecode is made up only when none was read, and it needs a positive, finite frame rate. A
  // recording that started at 14:03:09 with 23.976 fps gets 14:03:09:00 at a rate of 24.
  if (m.timecode || !m.video.frame_rate || !(*m.video.frame_rate > 0) || !std::isfinite(*m.video.frame_rate)) return;
  const auto& ct = m.general.create_time;
  // A date without a time of day cannot give a start timecode.
  if (!ct || ct->kind == Datetime::Kind::DateOnly) return;
  // The stored fields are the local time of day (at its offset for a time with offset).
  auto tc = Timecode::from_string(fmt::format("{:02}:{:02}:{:02}:00", ct->hour, ct->minute, ct->second));
  if (!tc) return;
  TimecodeDescription d;
  d.frame_rate = std::round(*m.video.frame_rate);
  d.timecode = std::move(tc);
  m.timecode = std::move(d);
}

// Device fields and maker data are only filled where the container reader left them empty. The
// creation time is different: a time from the trailer replaces the one already there, and one with
// an offset is preferred. The trailer's picture is left to the caller.
void Metadata::apply_insta360_meta(const maker_formats::insta360::Insta360Trailer& t) {
  Device& d = device_mut();
  if (!d.manufacturer) d.manufacturer = "Insta360";
  if (!d.model) d.model = t.camera_model;
  if (!d.firmware) d.firmware = t.firmware_version;
  if (!d.serial_no) d.serial_no = t.serial_number;
  if (auto with = t.created_at_with_offset()) general.create_time = *with;
  else if (auto without = t.created_at()) general.create_time = *without;
  auto log = t.log_gamma();
  // The colour mode is kept only when the trailer yields a log gamma; otherwise it is dropped, and
  // maker data is then created only if there is a source path.
  std::optional<std::string> color_mode = log ? t.color_mode : std::nullopt;
  if (!maker && (color_mode || t.source_path)) maker = MakerMeta(Insta360Meta{color_mode, t.source_path});
  color_name::project_color_to_video(*this, log, std::nullopt);
}

void Metadata::assemble_production(std::string_view, const std::filesystem::path&) {
  // File-name schemes: no camera vendor's naming rules are known to this library, so nothing is parsed from the
  // name and no creation time comes from it.
  Production in;
  if (maker) {
    if (const auto* a = std::get_if<ArriMeta>(&*maker)) {
      in.camera_index = a->camera_index;
      in.reel = a->reel_name;
      // Clip number 7 becomes "C007" and 1234 becomes "C1234"; zero counts as no number.
      if (a->clip_number && *a->clip_number != 0) in.clip_number = fmt::format("C{:03}", *a->clip_number);
      in.scene = a->scene;
      in.take = a->take;
    } else if (const auto* s = std::get_if<SonyMeta>(&*maker)) {
      if (s->user_descriptive) {
        in.camera_index = s->user_descriptive->camera_index;
        in.reel = s->user_descriptive->reel;
        in.scene = s->user_descriptive->scene;
        in.take = s->user_descriptive->take;
      }
    } else if (const auto* r = std::get_if<Heap<RedMeta>>(&*maker)) {
      in.reel = (*r)->reel_id;
    }
  }
  // For BRAW all five fields come from the image pairs. Each assignment also clears what the maker
  // data gave if its key is absent, and the first pair with a matching key wins.
  if (general.format == "BRAW") {
    auto pair = [&](std::string_view key) -> std::optional<std::string> {
      for (const auto& [k, v] : image)
        if (k == key) return v;
      return std::nullopt;
    };
    in.camera_index = pair("camera_number");
    in.reel = pair("reel_name");
    in.clip_number = pair("clip_number");
    in.scene = pair("scene");
    in.take = pair("take");
  }
  Production out{trimmed(in.camera_index), trimmed(in.reel), trimmed(in.clip_number), trimmed(in.scene),
                 trimmed(in.take)};
  // When nothing is left after trimming, production stays as it was instead of becoming an empty
  // record.
  if (!out.camera_index && !out.reel && !out.clip_number && !out.scene && !out.take) return;
  production = std::move(out);
}

// Replaces the thumbnail only if the bytes can be normalised; on failure the old picture and its
// transform both stay.
void Metadata::adopt_thumbnail(std::span<const std::uint8_t> bytes, const thumbnail_norm::ThumbnailTransform& t) {
  auto webp = thumbnail_norm::normalize_with(bytes, t);
  if (!webp) return;
  thumbnail = std::move(*webp);
  // The stored transform belonged to the previous picture. Left in place,
  // validate_parsed_thumbnail would apply it to the new one.
  thumbnail_transform = {};
}

// Converts the picture a reader left in place, together with its transform. One that cannot be
// converted is dropped, which lets parse_with go on to the other sources.
void Metadata::validate_parsed_thumbnail() {
  auto bytes = std::move(thumbnail);
  auto t = std::move(thumbnail_transform);
  // A moved-from optional still counts as holding a value, so it has to be emptied explicitly.
  thumbnail.reset();
  thumbnail_transform = {};
  if (!bytes) return;
  if (auto webp = thumbnail_norm::normalize_with(*bytes, t)) thumbnail = std::move(*webp);
}

// Looks for a picture stored beside the clip, first under the clip's own name with a THM
// extension, then in the card's thumbnail folder: ROOT/CLIP/C0001.MXF leads to
// ROOT/THMBNL/C0001T01.JPG. Both letter cases are tried for file systems that tell them apart.
std::optional<std::vector<std::uint8_t>> Metadata::read_sidecar_thumbnail(const std::filesystem::path& path) {
  auto accept = [](const std::filesystem::path& c) {
    auto bytes = read_jpeg_candidate(c);
    if (bytes) MM_DEBUG(kParseTarget, "thumbnail: 命中 sidecar {}", c.string());
    return bytes;
  };
  for (const char* ext : {"THM", "thm"}) {
    std::filesystem::path c = path;
    c.replace_extension(ext);
    // Keeps the input from being taken as its own sidecar.
    if (c == path) continue;
    if (auto b = accept(c)) return b;
  }
  std::filesystem::path parent = path.parent_path();
  // The folder above CLIP must be part of the path as given, so a relative "CLIP/C0001.MXF" ends
  // here.
  if (!iequals_ascii(parent.filename().string(), "CLIP") || !parent.has_parent_path() ||
      parent.parent_path() == parent)
    return std::nullopt;
  std::filesystem::path grand = parent.parent_path();
  std::string stem = path.stem().string();
  for (const char* dir : {"THMBNL", "thmbnl"})
    for (const char* ext : {"JPG", "jpg"}) {
      std::filesystem::path c = grand / dir / (stem + "T01." + ext);
      std::error_code ec;
      if (!std::filesystem::is_regular_file(c, ec)) continue;
      return accept(c);  // only the first folder candidate that exists is tried
    }
  return std::nullopt;
}

// Gets the raw bytes of the first frame plus the codec data a decoder needs. Only mxf, mp4, mov
// and m4v are handled; other extensions and all failures give nullopt.
std::optional<FirstFrameEssence> Metadata::first_frame_essence(const std::filesystem::path& path) {
  auto ext = dispatch_extension(path);
  if (!ext) return std::nullopt;
  auto file = io::FileReader::open(path);
  if (!file) return std::nullopt;
  if (*ext == "mxf") {
    auto essence = smpte::mxf::read_first_picture_essence_with_codec(*file);
    if (!essence) return std::nullopt;
    auto& [bytes, label] = *essence;
    auto codec = native_thumbnail::codec::detect_codec(label, bytes);
    if (codec) return FirstFrameEssence{std::move(bytes), static_cast<std::uint32_t>(codec->kind), codec->fourcc};
    // When the label and bytes name no known codec, ProRes can still be told by the "icpf" mark
    // that follows the four-byte frame size.
    if (bytes.size() >= 8 && std::memcmp(bytes.data() + 4, "icpf", 4) == 0)
      return FirstFrameEssence{std::move(bytes), 2, 0};
    return std::nullopt;
  }
  if (*ext == "mp4" || *ext == "mov" || *ext == "m4v") {
    auto first = mp4::first_sample::read_first_frame_essence(*file);
    if (!first) return std::nullopt;
    return FirstFrameEssence{std::move(first->essence), static_cast<std::uint32_t>(first->codec.kind),
                             first->codec.fourcc};
  }
  return std::nullopt;
}

// Runs every step on one Metadata value. A failed open, container read or trailer read fails the
// whole call, while a missing or broken picture merely leaves the thumbnail empty.
Result<Metadata> parse_with(const ReaderTable& rd, const std::filesystem::path& path, bool thumb, const Kits& kits) {
  std::filesystem::path resolved = sequence::resolve_path(path);
  auto ext_opt = dispatch_extension(resolved);
  if (!ext_opt) return fail(error::Error::unsupported("No file extension"));
  const std::string& ext = *ext_opt;
  const ReaderDescriptor* reader = reader_for(ext);
  if (!reader) return fail(error::Error::unsupported(ext));

  io::FileReader file = TAVRIN_TRY(io::FileReader::open(resolved));
  const ReaderInput in{file, resolved, thumb, kits};
  // The probe sees the content, so one extension can lead to two readers: an nev file is parsed as
  // ISO-BMFF if it carries the Nikon brand and as R3D otherwise.
  const bool probed = reader->probe && reader->probe(file);
  Metadata m = TAVRIN_TRY(probed ? reader->probed_read(rd, in) : reader->read(rd, in));

  if (reader->sequence_frame) {
    // One frame file knows nothing of its neighbours, so the count comes from the sequence found
    // on disk. With 48 frames at 24 fps the duration is 2 seconds; without a usable rate only the
    // count is set.
    if (auto seq = sequence::sequence_of(resolved); seq && seq->frames.size() > 1) {
      auto n = static_cast<std::uint32_t>(seq->frames.size());
      m.video.frame_count = n;
      if (m.video.frame_rate && *m.video.frame_rate > 0 && std::isfinite(*m.video.frame_rate))
        m.general.duration = checked::millis_of_frames(n, *m.video.frame_rate);
    }
  }
  if (formats::in_list(reader->trailer_extensions, ext)) {
    // The container reader may have left the file at any position.
    if (auto r = file.seek(0); !r) return fail(r.error());
    // The trailer's picture is requested only when thumbnails are wanted and the container had
    // none.
    bool picture = thumb && !m.thumbnail;
    auto trailer = TAVRIN_TRY(rd.insta360_trailer(file, picture));
    if (trailer) {
      m.container_kind = 6;
      m.apply_insta360_meta(*trailer);
      if (trailer->thumbnail) m.adopt_thumbnail(*trailer->thumbnail, {});
    }
  }
  canonicalize_device_manufacturer(m);
  m.assemble_production(ext, resolved);
  // This must come before the fallbacks, which test m.thumbnail: a broken embedded picture would
  // otherwise block them.
  m.validate_parsed_thumbnail();
  if (thumb) {
    // If conversion fails the slot stays empty, so the next source gets its turn; the first one
    // that converts wins.
    auto adopt = [&m](std::optional<std::vector<std::uint8_t>> bytes) {
      if (!m.thumbnail && bytes) m.adopt_thumbnail(*bytes, {});
    };
    adopt(Metadata::read_sidecar_thumbnail(resolved));
    if (!m.thumbnail && (reader->kit_thumbnails & kXocnKit)) adopt(rd.xocn_thumbnail(resolved, kits));
    if (!m.thumbnail && (reader->kit_thumbnails & kArrirawKit)) adopt(rd.arriraw_thumbnail(resolved, kits));
    if (!m.thumbnail) adopt(rd.native_thumbnail(resolved, m.video.codec, m.video.chroma_subsampling, kits));
    // The decoder is checked before the essence is read, which avoids loading a frame that nothing
    // could decode. A table without this check counts as ready.
    if (!m.thumbnail && (!rd.decode_frame_ready || rd.decode_frame_ready(kits))) {
      if (auto essence = Metadata::first_frame_essence(resolved)) {
        // Rotation is passed on as an EXIF orientation: 1 is upright, and 90, 180 and 270 degrees
        // map to 6, 3 and 8. Any other rotation stays at 1, which also switches the apply flag
        // off.
        std::uint8_t orientation = 1;
        if (m.video.rotation == 90) orientation = 6;
        else if (m.video.rotation == 180) orientation = 3;
        else if (m.video.rotation == 270) orientation = 8;
        adopt(rd.decode_frame(*essence, orientation != 1, orientation, kits));
      }
    }
  }
  return m;
}

// With the flag off, the whole search for fallback pictures is skipped.
Result<Metadata> Metadata::parse(const std::filesystem::path& path, const Kits& kits) {
  return parse_with(kDefaults, path, false, kits);
}
Result<Metadata> Metadata::parse_with_thumbnail(const std::filesystem::path& path, const Kits& kits) {
  return parse_with(kDefaults, path, true, kits);
}

}  // namespace media_metadata::metadata
