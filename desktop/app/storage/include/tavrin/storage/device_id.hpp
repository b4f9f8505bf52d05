// The machine identifier behind the device identity, and the digest that turns it into the identity.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tavrin_app_lib::secure_storage {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The hardware UUID from the output of `ioreg -rd1 -c IOPlatformExpertDevice`: the first line holding
// "IOPlatformUUID" and at least two double quotes gives the text between its last two double quotes.
std::optional<std::string> parse_ioreg_uuid(std::string_view output);

// The identifier from the text of a machine-id file: its first line, without the line end.
// Nothing when that line is empty.
std::optional<std::string> parse_machine_id(std::string_view file_text);

// Reads the first of the files that exists and holds an identifier (by default /etc/machine-id,
// then /var/lib/dbus/machine-id).
common::Expected<std::string, std::string> read_machine_id(
    const std::vector<std::filesystem::path>& candidates = {"/etc/machine-id", "/var/lib/dbus/machine-id"});

}  // namespace tavrin_app_lib::secure_storage
