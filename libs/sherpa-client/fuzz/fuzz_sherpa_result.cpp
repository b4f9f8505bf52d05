// The recognition server's answer, as any bytes a server may send.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sherpa_client/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = sherpa_client::protocol::parse_result(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)r;
  return 0;
}
