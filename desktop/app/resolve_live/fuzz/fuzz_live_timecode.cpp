// Resolve's frame-rate and timecode texts, and a webhook's stored custom headers: the first line is
// a rate, the second a timecode, the rest header JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavrin/resolve_live/render_event.hpp"
#include "tavrin/resolve_live/timecode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view rate = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto nl2 = rest.find('\n');
  std::string_view tc = rest.substr(0, nl2);
  std::string_view headers = nl2 == std::string_view::npos ? std::string_view() : rest.substr(nl2 + 1);
  using namespace tavrin_app_lib::resolve;
  (void)parse_fps(rate);
  if (auto f = parse_timecode_to_frame(tc, rate)) (void)frame_to_timecode(*f, rate);
  (void)frame_to_timecode(static_cast<std::int64_t>(size) * 1000003, rate);
  (void)render_event::handler::parse_custom_headers(headers);
  return 0;
}
