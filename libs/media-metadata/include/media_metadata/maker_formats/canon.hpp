// Canon's per-frame samples: CTMD records (time, user bits, lens, exposure, colour, EXIF directories) and cndm
// samples (SMPTE acquisition-metadata sets).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "media_metadata/error.hpp"
#include "media_metadata/exif/tiff.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"

namespace media_metadata::maker_formats::canon {

struct CanonCTMD {
  std::optional<double> focal_length, f_number, shutter_angle;
  std::optional<std::string> user_bit;
  std::optional<std::vector<exif::tiff::Ifd>> exif;
  std::optional<std::string> gamut, gamma;
  std::optional<std::uint32_t> iso;
  std::optional<std::tuple<std::uint32_t, std::uint32_t>> shutter_speed;
  std::optional<std::uint16_t> color_temperature;
  std::optional<metadata::Datetime> datetime;
  std::optional<std::uint8_t> white_balance;
};

std::optional<std::string> decode_canon_ctmd_gamma(std::uint8_t code);
std::optional<std::string> decode_canon_ctmd_gamut(std::uint8_t code);

// One CTMD sample of `size` bytes at `offset`. Fields are read only where they lie inside their record and the
// sample; EXIF containers follow their TIFF header's byte order.
Result<CanonCTMD> read_canon_ctmd(io::Reader& r, std::uint32_t size, std::uint64_t offset);
// One cndm sample: a TimedMeta holding the acquisition variant, no timecode.
Result<metadata::TimedMeta> read_canon_cndm(io::Reader& r, std::uint32_t size, std::uint64_t offset);

// The record the interface shows.
metadata::CanonTimedMeta to_canon_timed_meta(const CanonCTMD& c);
// A CTMD sample as a frame's TimedMeta ("canon" variant).
metadata::TimedMeta ctmd_to_timed_meta(const CanonCTMD& c);

}  // namespace media_metadata::maker_formats::canon
