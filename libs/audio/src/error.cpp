/*
 * Turns system error codes into I/O errors and renders an error as text with a prefix chosen by
 * its kind.
 */
#include "audio/error.hpp"

#include <cstring>

namespace audio::error {

AudioError AudioError::io(const std::error_code& ec) {
  // Only these two categories hold errno-style values; others supply their own text.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return {Kind::Io, os_error_text(ec.value())};
  return {Kind::Io, ec.message()};
}

std::string AudioError::display() const {
  switch (kind) {
    case Kind::Decode: return "Audio file error: " + message;
    case Kind::Unsupported: return "Unsupported audio format: " + message;
    case Kind::Io: return "I/O error: " + message;
  }
  return message;
}

}  // namespace audio::error
