/*
 * Builds the one-line message shown for an ASR error: a prefix chosen by the kind, then the
 * error's text.
 */
#include "tavrin/asr/error.hpp"

namespace tavrin_app_lib::asr::error {

std::string AsrError::display() const {
  switch (kind) {
    case Kind::AudioFile: return "Audio file error: " + text;
    case Kind::Transcription: return "Transcription failed: " + text;
    case Kind::Io: return "I/O error: " + text;
    case Kind::Audio: return "Audio error: " + text;
    case Kind::Serialization: return "Serialization error: " + text;
    // Cancellation leaves out the text, whatever it holds.
    case Kind::Cancelled: return "Operation cancelled";
    case Kind::InvalidConfig: return "Invalid configuration: " + text;
  }
  return text;
}

}  // namespace tavrin_app_lib::asr::error
