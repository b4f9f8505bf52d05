// The Ogg tail scan over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "audio/pcm.hpp"
#include "audio/probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)audio::probe::last_ogg_granule_in(data, size);
  if (size > 0) (void)audio::pcm::le_to_f32({data + 1, size - 1}, data[0]);
  return 0;
}
