/*
 * Makes a random UUID from libuuid's generator, copying its 16 bytes.
 */
#include <uuid/uuid.h>

#include <cstring>

#include "common/uuid.hpp"

namespace common {

Uuid Uuid::new_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  Uuid u;
  std::memcpy(u.bytes.data(), raw, 16);
  return u;
}

}  // namespace common
