// The shim over the Blackmagic RAW kit: loads the kit (once for each owner of the kits, media_metadata::Kits), opens
// clips with their metadata turned into UTF-8 texts, reads per-frame metadata and decodes the first frame into a JPEG.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace braw {

// One open clip with its clip metadata as texts, in the kit's order.
struct BrawClip;
struct BrawClipDeleter {
  void operator()(BrawClip* c) const;
};
using BrawClipHandle = std::unique_ptr<BrawClip, BrawClipDeleter>;

// One loaded kit: the codec of the library's factory, released with it; the library stays loaded.
struct Codec;
struct CodecDeleter {
  void operator()(Codec* c) const;
};
using CodecHandle = std::unique_ptr<Codec, CodecDeleter>;

// The kit of the library in `folder`; null when it cannot be loaded.
CodecHandle sdk_initialize(std::string_view folder);
// A clip of the kit; the kit outlives it.
BrawClipHandle clip_open(Codec& kit, std::string_view path);

std::uint32_t clip_width(const BrawClip& c);
std::uint32_t clip_height(const BrawClip& c);
float clip_frame_rate(const BrawClip& c);
std::uint64_t clip_frame_count(const BrawClip& c);
std::string clip_camera_type(const BrawClip& c);
bool clip_has_audio(const BrawClip& c);
std::uint32_t clip_audio_bit_depth(const BrawClip& c);
std::uint32_t clip_audio_channel_count(const BrawClip& c);
std::uint32_t clip_audio_sample_rate(const BrawClip& c);
std::size_t clip_metadata_count(const BrawClip& c);
std::string clip_metadata_key(const BrawClip& c, std::size_t index);
std::string clip_metadata_value_string(const BrawClip& c, std::size_t index);
std::string clip_metadata_string(const BrawClip& c, std::string_view key);
std::string clip_frame_timecode(const BrawClip& c, std::uint64_t frame);
// key, value, key, value ... of the frame's metadata.
std::vector<std::string> clip_frame_all_metadata(const BrawClip& c, std::uint64_t frame);
std::string clip_processing_attribute_string(const BrawClip& c, std::string_view name);
std::vector<std::uint8_t> clip_extract_thumbnail(const BrawClip& c);

}  // namespace braw
