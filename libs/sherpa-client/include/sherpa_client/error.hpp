// The recognition client's error.
#pragma once

#include <cstdint>
#include <string>

namespace sherpa_client {

struct SherpaError {
  enum class Kind { Connection, Protocol, Server, Cancelled, Timeout, InvalidInput, Json, Io };
  Kind kind = Kind::Connection;
  std::string text;               // the carried text (Json: the reader's message; Io: the I/O error's)
  std::uint64_t timeout_ms = 0;   // Timeout: the configured value of the time-out that expired

  static SherpaError connection(std::string t) { return {Kind::Connection, std::move(t), 0}; }
  static SherpaError protocol(std::string t) { return {Kind::Protocol, std::move(t), 0}; }
  static SherpaError cancelled() { return {Kind::Cancelled, {}, 0}; }
  static SherpaError timeout(std::uint64_t ms) { return {Kind::Timeout, {}, ms}; }
  static SherpaError invalid_input(std::string t) { return {Kind::InvalidInput, std::move(t), 0}; }
  static SherpaError json(std::string t) { return {Kind::Json, std::move(t), 0}; }

  std::string display() const;
};

}  // namespace sherpa_client
