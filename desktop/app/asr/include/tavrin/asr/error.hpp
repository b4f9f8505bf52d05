// The recognition module's error.
#pragma once

#include <audio/error.hpp>

#include <optional>
#include <string>

namespace tavrin_app_lib::asr::error {

struct AsrError {
  enum class Kind { AudioFile, Transcription, Io, Audio, Serialization, Cancelled, InvalidConfig };
  Kind kind = Kind::AudioFile;
  std::string text;  // the carried text (for Io the I/O error's, for Audio the audio error's display)

  static AsrError audio_file(std::string t) { return {Kind::AudioFile, std::move(t)}; }
  static AsrError transcription(std::string t) { return {Kind::Transcription, std::move(t)}; }
  static AsrError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static AsrError audio(const audio::error::AudioError& e) { return {Kind::Audio, e.display()}; }
  static AsrError serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }
  static AsrError cancelled() { return {Kind::Cancelled, {}}; }
  static AsrError invalid_config(std::string t) { return {Kind::InvalidConfig, std::move(t)}; }

  // "Audio file error: {}", "Transcription failed: {}", "I/O error: {}", "Audio error: {}",
  // "Serialization error: {}", "Operation cancelled", "Invalid configuration: {}".
  std::string display() const;
};

}  // namespace tavrin_app_lib::asr::error
