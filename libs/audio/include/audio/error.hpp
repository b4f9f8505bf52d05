// The audio library's error: a decoding problem, a format it cannot read, or an I/O failure.
#pragma once

#include <expected>
#include <string>
#include <system_error>

#include "common/os_error.hpp"
#include "common/result.hpp"

namespace audio::error {

struct AudioError {
  enum class Kind { Decode, Unsupported, Io };
  Kind kind = Kind::Decode;
  std::string message;  // for Io: the I/O error's own text

  static AudioError decode(std::string m) { return {Kind::Decode, std::move(m)}; }
  static AudioError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  static AudioError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static AudioError io(const std::error_code& ec);

  // "Audio file error: {}", "Unsupported audio format: {}", "I/O error: {}".
  std::string display() const;
  friend bool operator==(const AudioError&, const AudioError&) = default;
};

// An operating-system error as text: "message (os error N)".
using common::os_error_text;

}  // namespace audio::error

namespace audio {
template <class T>
using Result = common::Expected<T, error::AudioError>;
}  // namespace audio
