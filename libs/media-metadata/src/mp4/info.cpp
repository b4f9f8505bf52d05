// The walk that keeps what the MP4 reader, the resolver and the sessions need, and the sample resolver.
#include <fmt/format.h>

#include "../log.hpp"
#include "../text.hpp"
#include "common/result.hpp"
#include "media_metadata/checked.hpp"
#include "media_metadata/mp4/mp4.hpp"

namespace media_metadata::mp4 {

namespace {

constexpr const char* kInfoTarget = "media_metadata::mp4";
using box::BoxType;
using visitor::Action;

// Fills the caller's Mp4Info in place while the box walk calls it, so the info must outlive the
// visitor. Several fields carry state from one box to the next: the last track added is the
// current one, a `meta` handler applies to the XML after it, and a `tfhd` sets up the runs that
// follow. The result therefore depends on the order of boxes in the file.
class InfoVisitor final : public visitor::BoxVisitor {
 public:
  explicit InfoVisitor(Mp4Info& info) : info_(info) {}

  Result<Action> visit_box(io::Reader& r, const box::BoxHeader& h, const path::BoxPath& p) override {
    const std::uint32_t t = h.type.code;
    bool in_trak = false;
    for (const auto& bt : p.types())
      if (bt == BoxType("trak")) in_trak = true;
    // The path holds the ancestors of the box, not the box itself. Inside a `trak` the last track
    // is the right one, because it was appended when that `trak` was entered.
    Track* track = in_trak && !info_.tracks.empty() ? &info_.tracks.back() : nullptr;
    if (p.empty() && (t == fourcc("moov") || t == fourcc("moof"))) info_.has_movie = true;

    switch (t) {
      case fourcc("ftyp"): {
        if (!p.empty()) return Action::Skip;
        info_.ftyp = TAVRIN_TRY(box::read_ftyp(r, h));
        return Action::Skip;
      }
      case fourcc("trak"):
        if (!p.ends_with({"moov"})) return Action::Skip;
        // Added before descending, so that the child boxes find their track at the back of the
        // list.
        info_.tracks.emplace_back();
        return Action::Descend;
      case fourcc("moov"):
      case fourcc("udta"):
      case fourcc("mdia"):
      case fourcc("minf"):
      case fourcc("stbl"):
      case fourcc("NCDT"):
        return Action::Descend;
      case fourcc("meta"):
        // Cleared so that a `meta` without its own handler does not pass on the one from an
        // earlier `meta`.
        meta_handler_ = 0;
        TAVRIN_TRY_VOID(skip_meta_version(r, h));
        return Action::Descend;
      case fourcc("uuid"):
        return h.user_type && *h.user_type == box::kCanonUuid ? Action::Descend : Action::Skip;
      case fourcc("mvhd"):
        if (p.ends_with({"moov"})) {
          info_.mvhd = TAVRIN_TRY(box::read_mvhd(r, h));
        }
        return Action::Skip;
      case fourcc("hdlr"): {
        // The direct parent decides whose handler this is. A `meta` inside a track sets
        // meta_handler_ and leaves the track's handler alone, and a QuickTime `hdlr` under `minf`
        // is ignored, as it would otherwise replace the media handler.
        if (p.ends_with({"meta"})) {
          box::HandlerBox hd = TAVRIN_TRY(box::read_hdlr(r, h));
          meta_handler_ = hd.handler_type;
        } else if (track && p.ends_with({"mdia"})) {
          box::HandlerBox hd = TAVRIN_TRY(box::read_hdlr(r, h));
          track->handler = hd.handler_type;
        }
        return Action::Skip;
      }
      case fourcc("tkhd"):
        if (track) {
          track->tkhd = TAVRIN_TRY(box::read_tkhd(r, h));
        }
        return Action::Skip;
      case fourcc("edts"):
        return track && p.ends_with({"trak"}) ? Action::Descend : Action::Skip;
      case fourcc("elst"):
        if (track && p.ends_with({"edts"})) {
          // Without its edits a track reads as its whole media.
          auto edits = box::read_elst(r, h);
          if (edits) track->edits = std::move(*edits);
          else MM_DEBUG(kInfoTarget, "edit list not read: {}", edits.error().display());
        }
        return Action::Skip;
      case fourcc("mdhd"):
        if (track) {
          track->mdhd = TAVRIN_TRY(box::read_mdhd(r, h));
        }
        return Action::Skip;
      case fourcc("stsd"):
        if (track && p.ends_with({"stbl"})) {
          track->stsd = TAVRIN_TRY(box::read_stsd(r, h));
        }
        return Action::Skip;
      case fourcc("stts"):
        if (track && p.ends_with({"stbl"})) {
          track->stts = TAVRIN_TRY(box::read_stts(r, h));
        }
        return Action::Skip;
      case fourcc("ctts"):
        if (track && p.ends_with({"stbl"})) {
          // As with the edit list, a failure here is logged and the walk goes on with ctts unset.
          auto offsets = box::read_ctts(r, h);
          if (offsets) track->ctts = std::move(*offsets);
          else MM_DEBUG(kInfoTarget, "composition offsets not read: {}", offsets.error().display());
        }
        return Action::Skip;
      case fourcc("stsz"):
        if (track && p.ends_with({"stbl"})) {
          track->tables.stsz = TAVRIN_TRY(box::read_stsz(r, h));
        }
        return Action::Skip;
      case fourcc("stsc"):
        if (track && p.ends_with({"stbl"})) {
          track->tables.stsc = TAVRIN_TRY(box::read_stsc(r, h));
        }
        return Action::Skip;
      // Both boxes fill the same chunk offset table, so resolve_sample needs no case for the
      // offset width.
      case fourcc("stco"):
      case fourcc("co64"):
        if (track && p.ends_with({"stbl"})) {
          track->tables.stco = TAVRIN_TRY(box::read_stco(r, h));
        }
        return Action::Skip;
      case fourcc("mvex"):
        if (!p.ends_with({"moov"})) return Action::Skip;
        info_.fragmented = true;
        return Action::Descend;
      case fourcc("mehd"):
        if (p.ends_with({"mvex"})) {
          info_.fragment_duration = TAVRIN_TRY(box::read_mehd(r, h));
        }
        return Action::Skip;
      case fourcc("trex"):
        if (p.ends_with({"mvex"})) {
          box::TrackExtends x = TAVRIN_TRY(box::read_trex(r, h));
          // Kept in a list until a `tfhd` names its track, since start_fragment looks the defaults
          // up by track id. A `trex` that comes after the fragment does not help it.
          info_.trex.push_back(x);
        }
        return Action::Skip;
      case fourcc("moof"):
        if (!p.empty()) return Action::Skip;
        // The fragment's own start is saved because the data offsets of its runs may count from
        // it.
        moof_offset_ = h.offset;
        first_traf_ = true;
        return Action::Descend;
      case fourcc("traf"):
        // Without the reset, a `traf` lacking a usable `tfhd` would add its runs to the track of
        // the previous one.
        traf_track_.reset();
        // The flag passes to the first `traf` and is then used up: three of them in one `moof` see
        // true, false, false.
        traf_first_in_moof_ = first_traf_;
        first_traf_ = false;
        return p.ends_with({"moof"}) ? Action::Descend : Action::Skip;
      case fourcc("tfhd"):
        if (p.ends_with({"traf"})) {
          box::TrackFragmentHeader f = TAVRIN_TRY(box::read_tfhd(r, h));
          start_fragment(f);
        }
        return Action::Skip;
      case fourcc("trun"):
        if (traf_track_ && p.ends_with({"traf"})) {
          box::TrackRunTotals run = TAVRIN_TRY(box::read_trun(r, h, traf_duration_, traf_size_));
          Track& ft = info_.tracks[*traf_track_];
          // These totals saturate, so absurd counts in a file stop at the maximum and do not wrap
          // to a small number.
          ft.fragments.sample_count = checked::saturating_add(ft.fragments.sample_count, run.sample_count);
          ft.fragments.duration = checked::saturating_add(ft.fragments.duration, run.duration);
          ft.fragments.bytes = checked::saturating_add(ft.fragments.bytes, run.bytes);
          ft.fragments.durations.merge(run.durations);
          // Just the track's first run may give the location, and it needs a known base and first
          // size. The data offset is signed: with base 1000, an offset of -200 gives 800 through
          // unsigned wraparound, while -1200 is refused because it would land before the start of
          // the file.
          if (ft.fragment_runs == 0 && traf_base_ && run.first_size &&
              (run.data_offset >= 0 || static_cast<std::uint64_t>(-run.data_offset) <= *traf_base_))
            ft.first_fragment_sample = SampleLocation{*run.first_size, *traf_base_ + static_cast<std::uint64_t>(run.data_offset)};
          // Counted even when no location was stored, so a later run is not taken for the first.
          // total_duration also uses it to tell whether the track has fragments.
          ++ft.fragment_runs;
        }
        return Action::Skip;
      case fourcc("sidx"): {
        if (!p.empty()) return Action::Skip;
        box::SegmentIndex x = TAVRIN_TRY(box::read_sidx(r, h));
        // The first index sets the reference and timescale, and later ones add their duration if
        // both match: 5000 and then 3000 give 8000. An index for another reference is left out, as
        // it would count the same time again or mix units.
        auto& s = info_.segment_index;
        if (!s) s = x;
        else if (s->reference_id == x.reference_id && s->timescale == x.timescale)
          s->duration = checked::saturating_add(s->duration, x.duration);
        return Action::Skip;
      }
      case fourcc("keys"): {
        box::KeysBox k = TAVRIN_TRY(box::read_keys(r, h));
        info_.keys = std::move(k.names);
        return Action::Skip;
      }
      case fourcc("ilst"): {
        box::IlstBox l = TAVRIN_TRY(box::read_ilst(r, h));
        // Items from several `ilst` boxes pile up in file order, whereas a later `keys` box
        // replaces the names before it.
        for (auto& item : l.items) info_.ilst.push_back(std::move(item));
        return Action::Skip;
      }
      case fourcc("xml "): {
        if (!p.ends_with({"meta"})) return Action::Skip;
        auto bytes = TAVRIN_TRY(box::read_xml_text(r, h));
        // The handler is stored beside the text; it is 0 if no `hdlr` came before the XML in this
        // `meta`.
        info_.xml_docs.emplace_back(meta_handler_, std::move(bytes));
        return Action::Skip;
      }
      case fourcc("\xA9res"): {
        auto q = box::dbgi::read_qt_resolution(r, h);
        if (q) info_.qt_resolution = *q;
        else MM_DEBUG(kInfoTarget, "©res not read: {}", q.error().display());
        return Action::Skip;
      }
      case fourcc("fsid"): {
        auto bytes = TAVRIN_TRY(box::read_payload(r, h));
        std::string s = detail::utf8_lossy(bytes);
        while (!s.empty() && s.back() == '\0') s.pop_back();
        // A payload of nothing but NULs leaves an earlier value in place.
        if (!s.empty()) info_.fsid = std::move(s);
        return Action::Skip;
      }
      case fourcc("\xA9mak"):
      case fourcc("\xA9mod"): {
        if (!p.ends_with({"moov", "udta"})) return Action::Skip;
        // QuickTime's user data text: a 16-bit length and language, then the text (the first one is kept).
        auto bytes = box::read_payload(r, h);
        if (!bytes || bytes->size() < 4) return Action::Skip;
        // The length is big-endian and counts the text alone, without the four bytes before it: 00
        // 05 needs a payload of at least 9 bytes.
        std::size_t n = (std::size_t{(*bytes)[0]} << 8) | (*bytes)[1];
        if (n > bytes->size() - 4) return Action::Skip;
        std::span<const std::uint8_t> text(bytes->data() + 4, n);
        // Text that is not valid UTF-8 is dropped, not repaired as for `fsid`.
        if (detail::utf8_error_at(text)) return Action::Skip;
        std::string value(text.begin(), text.end());
        while (!value.empty() && (value.back() == '\0' || value.back() == ' ')) value.pop_back();
        if (value.empty()) return Action::Skip;
        auto& slot = t == fourcc("\xA9mak") ? info_.qt_make : info_.qt_model;
        if (!slot) slot = std::move(value);
        return Action::Skip;
      }
      case fourcc("dbgi"):
        info_.has_dbgi = true;
        return Action::Skip;
      case fourcc("CNDA"): {
        info_.cnda = TAVRIN_TRY(box::read_payload(r, h));
        return Action::Skip;
      }
      case fourcc("MVTG"): {
        info_.mvtg = TAVRIN_TRY(box::read_payload(r, h));
        return Action::Skip;
      }
      case fourcc("GPMF"): {
        // The first payload wins and later ones are not even read, unlike the neighbouring maker
        // boxes, where the last one stays.
        if (!info_.gpmf) {
          info_.gpmf = TAVRIN_TRY(box::read_payload(r, h));
        }
        return Action::Skip;
      }
      case fourcc("NCTG"): {
        info_.nctg = TAVRIN_TRY(box::read_payload(r, h));
        return Action::Skip;
      }
      default:
        return Action::Skip;
    }
  }

  // A movie box that is the last box of the file and runs past its end is read as far as the file goes;
  // the record needs its tracks whole, so the end of the file inside a track, or anywhere among the movie's
  // own boxes but its user data (where a track may have followed), marks the movie as cut inside its
  // tracks. User data is read as far as it is there.
  bool cut_short(const path::BoxPath& p, std::optional<box::BoxType> b) override {
    if (p.empty()) {
      if (b != BoxType("moov")) return false;
      info_.movie_cut_short = true;
      return true;
    }
    // An absent type equals neither name, so a cut where the box type is unknown does not count as
    // user data.
    const bool user_data = b == BoxType("udta") || b == BoxType("meta");
    // A path of one box means the cut is in a direct child of a top-level box. A cut `udta` under
    // `moov` is accepted, a cut `mvhd` there marks the tracks as cut, and so does a cut at any
    // depth below a `trak`, even in its user data.
    bool in_tracks = p.size() == 1 && !user_data;
    for (const auto& bt : p.types())
      if (bt == BoxType("trak") || bt == BoxType("mvex")) in_tracks = true;
    if (in_tracks) {
      info_.tracks_cut_short = true;
      return false;
    }
    return user_data;
  }

 private:
  // The track a `traf` describes and the sample defaults of its runs: the `tfhd` ones, else the `trex` ones.
  void start_fragment(const box::TrackFragmentHeader& f) {
    traf_track_.reset();
    // Tracks match by the id in their `tkhd`, so one without that box gets no fragments. The loop
    // does not stop at a hit, so the last track wins if ids repeat.
    for (std::size_t i = 0; i < info_.tracks.size(); ++i)
      if (info_.tracks[i].tkhd && info_.tracks[i].tkhd->track_id == f.track_id) traf_track_ = i;
    if (!traf_track_) return;
    box::TrackExtends defaults;
    for (const auto& x : info_.trex)
      if (x.track_id == f.track_id) defaults = x;
    traf_duration_ = f.default_sample_duration.value_or(defaults.default_sample_duration);
    traf_size_ = f.default_sample_size.value_or(defaults.default_sample_size);
    // The base of the data offsets: the header's own, else the movie fragment's start (for a later track
    // fragment without default-base-is-moof it is where the one before left off, not kept here).
    traf_base_ = f.base_data_offset;
    // If neither case holds, the base stays empty and the run's location is not recorded, though
    // its counts and durations still are.
    if (!traf_base_ && (f.base_is_moof || traf_first_in_moof_)) traf_base_ = moof_offset_;
  }

  Mp4Info& info_;
  std::uint32_t meta_handler_ = 0;
  // An index, not a pointer, stays good when the track list grows and moves its elements.
  std::optional<std::size_t> traf_track_;
  std::uint32_t traf_duration_ = 0, traf_size_ = 0;
  std::optional<std::uint64_t> traf_base_;
  std::uint64_t moof_offset_ = 0;
  bool first_traf_ = false, traf_first_in_moof_ = false;
};

}  // namespace

// Zero stands for a missing or empty `stsd`, which timed_meta_track relies on to pass over such
// tracks.
std::uint32_t Track::entry_code() const {
  if (!stsd || stsd->entries.empty()) return 0;
  return stsd->entries.front().code;
}

namespace {
// Sums count times delta over the table: entries (3, 1000) and (1, 500) give 3500. The cast makes
// the product 64-bit before the saturating sum.
std::uint64_t table_duration(const std::optional<box::TimeToSampleBox>& stts) {
  std::uint64_t sum = 0;
  if (stts)
    for (auto [n, d] : stts->entries) sum = checked::saturating_add(sum, static_cast<std::uint64_t>(n) * d);
  return sum;
}
}  // namespace

// The table comes first; the `mdhd` duration is used when the table is absent or sums to zero.
std::uint64_t Track::media_duration() const {
  std::uint64_t sum = table_duration(stts);
  if (sum == 0 && mdhd) sum = mdhd->duration;
  return sum;
}

// Samples listed in the movie box and those in fragments are added, as a track may have both.
std::uint64_t Track::sample_count() const {
  return checked::saturating_add(tables.stsz ? tables.stsz->sample_count : 0, fragments.sample_count);
}

// With fragments present, the `mdhd` fallback of media_duration is bypassed: just the sample table
// and the runs count.
std::uint64_t Track::total_duration() const {
  if (fragment_runs == 0) return media_duration();
  return checked::saturating_add(fragments.duration, table_duration(stts));
}

std::uint64_t Track::total_bytes() const {
  return checked::saturating_add(tables.stsz ? tables.stsz->total_bytes() : 0, fragments.bytes);
}

// Gives a position in tracks, not a track id; the first track with the handler wins.
std::optional<std::size_t> Mp4Info::find_track(std::uint32_t handler) const {
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].handler == handler) return i;
  return std::nullopt;
}

std::optional<std::size_t> Mp4Info::timed_meta_track() const {
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].handler == fourcc("meta") && tracks[i].entry_code() != 0) return i;
  return std::nullopt;
}

// The visitor writes into info by reference, so info is declared first. If the walk fails, the
// error is returned and the partly filled info is dropped.
Result<Mp4Info> read_info(io::Reader& r) {
  Mp4Info info;
  InfoVisitor v(info);
  TAVRIN_TRY_VOID(parse_with_visitor(r, v));
  return info;
}

// Turns a zero-based sample number into a size and file offset by walking the runs of chunks. Take
// four chunks with entries (chunk 1, 3 samples each) and (chunk 3, 2 each). Sample 7 lies past the
// first run of 6, so idx is 1, the chunk index is 2 and within is 1; its offset is that of the
// third chunk plus the size of sample 6. Samples in fragments are not covered.
Result<SampleLocation> resolve_sample(const SampleTables& t, std::uint32_t sample) {
  if (!t.stsz) return fail(error::Error(error::Kind::BoxNotFound, "sample size box"));
  if (!t.stsc) return fail(error::Error(error::Kind::BoxNotFound, "sample to chunk box"));
  if (!t.stco) return fail(error::Error(error::Kind::BoxNotFound, "chunk offset box"));
  const auto& sz = *t.stsz;
  const auto& entries = t.stsc->entries;
  const auto& offsets = t.stco->offsets;
  if (sample >= sz.sample_count) return fail(error::Error::invalid_data("not valid frame"));
  std::uint64_t chunk_count = offsets.size();
  std::uint64_t first = 0;  // first sample of the current run
  for (std::size_t j = 0; j < entries.size(); ++j) {
    const auto& e = entries[j];
    // Chunk numbers start at 1. A number outside the offset table ends the walk, and the sample is
    // reported as not valid.
    if (e.first_chunk == 0 || e.first_chunk > chunk_count) break;
    // The last entry runs to the final chunk, so its exclusive end is one past the count.
    std::uint64_t next = j + 1 < entries.size() ? entries[j + 1].first_chunk : chunk_count + 1;
    // Entries must strictly ascend, or the unsigned subtraction for the run length would wrap.
    if (next <= e.first_chunk) return fail(error::Error::invalid_data("sample to chunk entries out of order"));
    // Clipping the run here keeps the chunk index inside the offset table.
    if (next > chunk_count + 1) next = chunk_count + 1;
    if (e.samples_per_chunk == 0) continue;
    std::uint64_t run = (next - e.first_chunk) * e.samples_per_chunk;
    if (sample < first + run) {
      std::uint64_t idx = sample - first;
      std::uint64_t chunk = e.first_chunk - 1 + idx / e.samples_per_chunk;
      std::uint64_t within = idx % e.samples_per_chunk;
      std::uint64_t offset = offsets[static_cast<std::size_t>(chunk)];
      // A nonzero sample_size is shared by the whole table, so a product is enough; otherwise the
      // sizes of the samples earlier in the same chunk are added up.
      if (sz.sample_size) {
        offset += within * sz.sample_size;
      } else {
        for (std::uint64_t k = sample - within; k < sample; ++k) offset += sz.sizes[static_cast<std::size_t>(k)];
      }
      return SampleLocation{sz.size_of(sample), offset};
    }
    first += run;
  }
  // Reached when the runs cover fewer samples than the size table declares.
  return fail(error::Error::invalid_data("not valid frame"));
}

// The track index is zero-based in file order. Each call walks the boxes again, so for many
// samples it is cheaper to keep one Mp4Info and call resolve_sample.
Result<SampleLocation> get_sample_size_and_offset(io::Reader& r, std::uint32_t track_index, std::uint32_t sample) {
  Mp4Info info = TAVRIN_TRY(read_info(r));
  if (track_index >= info.tracks.size()) return fail(error::Error(error::Kind::BoxNotFound, "sample size box"));
  return resolve_sample(info.tracks[track_index].tables, sample);
}

// Same lookup for the first `vide` track; having none gives the same error as a missing size box.
Result<SampleLocation> get_video_sample_size_and_offset(io::Reader& r, std::uint32_t frame) {
  Mp4Info info = TAVRIN_TRY(read_info(r));
  auto i = info.find_track(fourcc("vide"));
  if (!i) return fail(error::Error(error::Kind::BoxNotFound, "sample size box"));
  return resolve_sample(info.tracks[*i].tables, frame);
}

}  // namespace media_metadata::mp4
