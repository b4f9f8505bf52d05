// libFuzzer entry: the Sony NonRealTimeMeta and Panasonic P2 clip documents, bound and mapped into a
// metadata record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/log.hpp"
#include "media_metadata/maker_formats/pana.hpp"
#include "media_metadata/maker_formats/sony_nrt.hpp"
#include "media_metadata/metadata.hpp"

// Gives the same bytes to both parsers in turn. A document that parses is mapped into a fresh
// record, which is then written as JSON, so odd values reach the writer as well; a failed parse
// skips only its own branch.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::log::set_level(common::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto doc = media_metadata::maker_formats::sony::parse_nrt_xml(bytes)) {
    media_metadata::metadata::Metadata m;
    // The Sony mapping starts from a record that already has a frame rate.
    m.video.frame_rate = 50;
    (void)media_metadata::maker_formats::sony::nrt_to_metadata(*doc, m);
    (void)media_metadata::metadata::to_json(m);
  }
  if (auto doc = media_metadata::maker_formats::pana::parse_xml(bytes)) {
    media_metadata::metadata::Metadata m;
    (void)doc->to_metadata(m);
    (void)media_metadata::metadata::to_json(m);
  }
  return 0;
}
