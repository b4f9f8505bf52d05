// Error value shared by every reader of the metadata library.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace media_metadata::error {

enum class Kind {
  IoError,
  ChronoError,
  FromUtf8Error,
  SerdeJsonError,
  XmlError,
  ParseIntError,
  TryFromIntError,
  InvalidData,
  InvalidParam,
  InvalidFormat,
  Unsupported,
  Eof,
  NotFound,
  BoxNotFound,
  UnsupportedBoxVersion,
  BoxBadSize,
  BoxBadWideSize,
  FtypBadSize,
  CheckParserStateErr,
};

class Error {
 public:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // A failed or short read or seek; `text` is the I/O error's own text.
  static Error io(std::string text) { return {Kind::IoError, std::move(text)}; }
  // A fixed-size read that met the end of the data.
  static Error fill_buffer() { return io("failed to fill whole buffer"); }
  // A declared byte run that was shorter than declared.
  static Error unexpected_eof() { return io("unexpected end of file"); }
  static Error invalid_data(std::string text) { return {Kind::InvalidData, std::move(text)}; }
  static Error invalid_param(std::string text) { return {Kind::InvalidParam, std::move(text)}; }
  static Error invalid_format(std::string text) { return {Kind::InvalidFormat, std::move(text)}; }
  static Error unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static Error not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static Error from_utf8(std::string text) { return {Kind::FromUtf8Error, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // What the user sees.
  std::string display() const;
  // Variant name and payload, for logs.
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

const char* kind_name(Kind kind);

}  // namespace media_metadata::error

namespace media_metadata {
template <class T>
using Result = common::Expected<T, error::Error>;

inline std::unexpected<error::Error> fail(error::Error e) { return std::unexpected(std::move(e)); }
}  // namespace media_metadata
