/*
 * Turns one Sony rtmd sample into timed metadata in two stages. read_sony_rtmd checks the header
 * at the sample's offset, builds the timecode from it and reads the acquisition sets that follow;
 * rtmd_to_timed_meta then converts that result without touching the reader. The header fields must
 * be consumed in file order, as the sets are read from wherever the reader stands afterwards.
 */
#include "common/result.hpp"
#include "media_metadata/maker_formats/sony.hpp"

#include <fmt/format.h>

namespace media_metadata::maker_formats::sony {

Result<RtmdSample> read_sony_rtmd(io::Reader& r, std::uint32_t sample_size, std::uint64_t sample_offset) {
  // Also protects the unsigned subtraction further down, which would wrap to a huge body length
  // for a sample shorter than its header.
  if (sample_size < kRtmdHeaderSize)
    return fail(error::Error::invalid_data(fmt::format("sample_size {} 小于 {} 字节头部", sample_size, kRtmdHeaderSize)));
  TAVRIN_TRY_VOID(r.seek(sample_offset));
  std::uint32_t marker = TAVRIN_TRY(io::be_u32(r));
  if (marker != kRtmdMarker) return fail(error::Error::invalid_format("Not sony rtmd data"));
  std::uint8_t unused[9];
  TAVRIN_TRY_VOID(io::read_exact(r, unused, 9));
  std::uint8_t hour = TAVRIN_TRY(io::be_u8(r));
  std::uint8_t min = TAVRIN_TRY(io::be_u8(r));
  std::uint8_t sec = TAVRIN_TRY(io::be_u8(r));
  std::uint16_t frames = TAVRIN_TRY(io::be_u16(r));
  std::uint16_t rate = TAVRIN_TRY(io::be_u16(r));
  // Read rather than skipped: a sample cut short inside its header is an I/O error.
  TAVRIN_TRY_VOID(io::read_exact(r, unused, 8));
  RtmdSample out;
  out.timecode = metadata::Timecode::from_sony_timed_meta(hour, min, sec, frames, rate);
  out.sets = TAVRIN_TRY(smpte::acquisition::read_acquisition_metadata_sets(r, sample_size - kRtmdHeaderSize,
                                                                           smpte::acquisition::kMakerSony));
  return out;
}

// Takes the sample by value so the timecode can be moved out of it.
metadata::TimedMeta rtmd_to_timed_meta(RtmdSample sample) {
  metadata::TimedMeta tm;
  tm.timecode = std::move(sample.timecode);
  tm.data = smpte::acquisition::to_acquisition_metadata(sample.sets);
  return tm;
}

}  // namespace media_metadata::maker_formats::sony
