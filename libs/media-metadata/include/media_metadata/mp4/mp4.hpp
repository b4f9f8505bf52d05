// The MP4/QuickTime reader: one walk into what the file holds, the sample resolver and the metadata record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/mp4/box.hpp"
#include "media_metadata/native_thumbnail/codec.hpp"

namespace media_metadata::mp4 {

// The sample tables of one track; each is absent until its box is read.
struct SampleTables {
  std::optional<box::SampleSizeBox> stsz;
  std::optional<box::SampleToChunkBox> stsc;
  std::optional<box::ChunkOffsetBox> stco;  // stco or co64
};

struct SampleLocation {
  std::uint32_t size = 0;
  std::uint64_t offset = 0;
  bool operator==(const SampleLocation&) const = default;
};

// Size and file offset of sample `sample` (from 0). Missing tables fail with "sample size box not found",
// "sample to chunk box not found" or "chunk offset box not found"; an index past the samples with
// "not valid frame".
Result<SampleLocation> resolve_sample(const SampleTables& t, std::uint32_t sample);

struct Track {
  std::optional<box::TrackHeader> tkhd;
  std::optional<box::MediaHeader> mdhd;
  std::uint32_t handler = 0;  // handler type of the media (vide, soun, tmcd, meta...)
  std::optional<box::SampleDescriptionBox> stsd;
  std::optional<box::TimeToSampleBox> stts;
  std::vector<box::EditEntry> edits;
  // The samples' composition offsets (`ctts`): an edit's media time counts composition time.
  std::optional<box::CompositionOffsetBox> ctts;
  SampleTables tables;
  // The samples of this track in the movie fragments (`trun` boxes), summed.
  box::TrackRunTotals fragments;
  std::uint32_t fragment_runs = 0;
  // The first sample of the fragments, where its run's data offsets place it.
  std::optional<SampleLocation> first_fragment_sample;

  // Code of the first sample description, 0 when there is none.
  std::uint32_t entry_code() const;
  // Sum of the sample durations of the sample table in media time units.
  std::uint64_t media_duration() const;
  // The whole track, sample table and fragments together: samples, duration in media time units, bytes.
  std::uint64_t sample_count() const;
  std::uint64_t total_duration() const;
  std::uint64_t total_bytes() const;
};

// Everything the walk keeps of one file.
struct Mp4Info {
  std::optional<box::FileTypeBox> ftyp;
  std::optional<box::MovieHeader> mvhd;
  std::vector<Track> tracks;
  std::vector<std::vector<std::uint8_t>> keys;  // names of the last `keys` box
  std::vector<box::IlstItem> ilst;
  // `xml ` documents with the handler type of the `meta` box that holds them.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> xml_docs;
  std::optional<box::dbgi::QTResolutionAtom> qt_resolution;
  std::optional<std::string> fsid;
  // QuickTime's user data texts of the camera's make and model (`©mak`, `©mod`).
  std::optional<std::string> qt_make, qt_model;
  bool has_dbgi = false;
  std::optional<std::vector<std::uint8_t>> cnda, mvtg, nctg;
  std::optional<std::vector<std::uint8_t>> gpmf;  // payload of GoPro's GPMF box
  // Movie fragments: `mvex` seen, the `mehd` duration (movie time scale), the `trex` defaults, and the
  // `sidx` durations of the first stream the index boxes name.
  bool fragmented = false;
  std::optional<std::uint64_t> fragment_duration;
  std::vector<box::TrackExtends> trex;
  std::optional<box::SegmentIndex> segment_index;
  // A root `moov` (or, in a fragment file, a `moof`) was found: the file holds a movie. A file type and
  // media data alone (a recording cut short before its movie box was written) do not.
  bool has_movie = false;
  // The movie box runs past the end of the file (read as far as it goes), and the end falls inside its
  // tracks (or between them).
  bool movie_cut_short = false;
  bool tracks_cut_short = false;

  // Index of the first track whose handler is `handler`.
  std::optional<std::size_t> find_track(std::uint32_t handler) const;
  // Index of the first timed-metadata track (a `meta` handler with a sample description).
  std::optional<std::size_t> timed_meta_track() const;
};

// Walks the whole file once.
Result<Mp4Info> read_info(io::Reader& r);

// Size and offset of sample `sample` of the track at `track_index` (tracks in file order).
Result<SampleLocation> get_sample_size_and_offset(io::Reader& r, std::uint32_t track_index,
                                                               std::uint32_t sample);
// Size and offset of frame `frame` of the first video track.
Result<SampleLocation> get_video_sample_size_and_offset(io::Reader& r, std::uint32_t frame);

// The metadata record of an MP4/QuickTime file. Reads from the start; the position afterwards is undefined.
Result<metadata::Metadata> mp4_read_metadata(io::Reader& r, bool thumbnail);
// Builds the record from what the walk kept (reads the timecode and timed-metadata samples).
Result<metadata::Metadata> metadata_from_info(io::Reader& r, const Mp4Info& info);

// The camera maker named by the file-type brands.
metadata::Manufacturers manufacturer_from_ftyp(const box::FileTypeBox& f);

// Names of a sound track's coding from its sample entry code and MPEG-4 object type.
std::optional<std::string> sound_format_name(std::uint32_t code, std::optional<std::uint8_t> object_type);

// The codec text of a video sample description ("H.264 (High)" ...) and its configuration record.
struct VideoCoding {
  std::optional<std::string> codec;  // family
  std::optional<std::string> profile, level, chroma;
  std::optional<std::uint16_t> bit_depth;
  std::optional<std::uint16_t> width, height;
  std::optional<std::vector<std::uint8_t>> config;  // avcC or hvcC payload
};
VideoCoding describe_video_entry(const box::SampleEntry& e);

namespace first_sample {

struct FirstFrame {
  std::vector<std::uint8_t> essence;
  native_thumbnail::codec::CodecKind codec;
};
// The first video sample, in the form FFmpeg's decoders take (Annex B for H.264 and HEVC), or none.
std::optional<FirstFrame> read_first_frame_essence(io::Reader& r);

}  // namespace first_sample

}  // namespace media_metadata::mp4
