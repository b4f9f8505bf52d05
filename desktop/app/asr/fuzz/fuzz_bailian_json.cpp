// A Bailian recognition result as any bytes a download or a picked file may hold; what it reads must
// write as SRT and re-read as a document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavrin/asr/subtitle_doc.hpp"
#include "common/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrin_app_lib::asr::subtitle_doc::SubtitleDocument;
  auto doc = SubtitleDocument::from_bailian_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  (void)doc->to_srt(true);
  (void)doc->to_srt_with_offset(-1000, false);
  auto back = common::from_json_string<SubtitleDocument>(common::to_json_string(*doc));
  if (!back || !(*back == *doc)) std::abort();
  return 0;
}
