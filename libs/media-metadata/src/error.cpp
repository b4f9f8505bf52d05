/*
 * Gives errors their text in two forms: a message for people and a debug form that wraps that
 * message in the name of the kind. The debug form is built from the other two functions, so a
 * change to either shows up in it.
 */
#include "media_metadata/error.hpp"

namespace media_metadata::error {

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::IoError: return "IoError";
    case Kind::ChronoError: return "ChronoError";
    case Kind::FromUtf8Error: return "FromUtf8Error";
    case Kind::SerdeJsonError: return "SerdeJsonError";
    case Kind::XmlError: return "XmlError";
    case Kind::ParseIntError: return "ParseIntError";
    case Kind::TryFromIntError: return "TryFromIntError";
    case Kind::InvalidData: return "InvalidData";
    case Kind::InvalidParam: return "InvalidParam";
    case Kind::InvalidFormat: return "InvalidFormat";
    case Kind::Unsupported: return "Unsupported";
    case Kind::Eof: return "EOF";
    case Kind::NotFound: return "NotFound";
    case Kind::BoxNotFound: return "BoxNotFound";
    case Kind::UnsupportedBoxVersion: return "UnsupportedBoxVersion";
    case Kind::BoxBadSize: return "BoxBadSize";
    case Kind::BoxBadWideSize: return "BoxBadWideSize";
    case Kind::FtypBadSize: return "FtypBadSize";
    case Kind::CheckParserStateErr: return "CheckParserStateErr";
  }
  // Reached for a value that matches none of the cases above.
  return "Unknown";
}

// Kinds with a fixed message ignore the stored text, the two not-found kinds append to it, and the
// rest return it unchanged.
std::string Error::display() const {
  switch (kind_) {
    case Kind::TryFromIntError: return "out of range integral type conversion attempted";
    case Kind::Eof: return "EOF";
    case Kind::NotFound: return text_ + " not found";
    case Kind::BoxNotFound: return text_ + " not found";
    case Kind::BoxBadSize: return "malformed size";
    case Kind::BoxBadWideSize: return "malformed wide size";
    case Kind::FtypBadSize: return "invalid ftyp size";
    case Kind::CheckParserStateErr: return "unread box content or bad parser sync";
    default: return text_;
  }
}

// With kind BoxNotFound and text moov the result is BoxNotFound("moov not found"). Quotes inside
// the message are not escaped.
std::string Error::debug() const {
  std::string out = kind_name(kind_);
  out += "(\"";
  out += display();
  out += "\")";
  return out;
}

}  // namespace media_metadata::error
