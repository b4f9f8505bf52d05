#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
}

namespace tavrin_app_lib::grpc_client::detail {

// Walks bytes that failed to parse as `type` and names where and why: the path innermost level first,
// each level "Message.field: ", then the reason. Used only after a failed parse.
std::string diagnose_decode_failure(const google::protobuf::Descriptor& type, std::string_view bytes);

// After a successful parse: finds a known field whose wire type does not fit its type (the parser keeps such
// a field as unknown instead of failing). Returns the failure text, or nothing when every known field fits.
std::optional<std::string> find_wire_type_mismatch(const google::protobuf::Descriptor& type, std::string_view bytes);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).

}  // namespace tavrin_app_lib::grpc_client::detail
