#pragma once
// Outcome of a cloud call: the gRPC status a failed call ends in, and the metadata of an answer.
// Light header: no gRPC or protobuf includes.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin_app_lib::grpc_client {

enum class StatusCode : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "Ok", "Unknown", "OutOfRange", ... (the code's name as the status mapping prints it).
std::string_view status_code_name(StatusCode code);

// A failed call: code, message and the server's structured details (serialised google.rpc.Status, may be empty).
struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;
  std::string details;

  bool ok() const { return code == StatusCode::Ok; }
  friend bool operator==(const Status&, const Status&) = default;
};

// Response headers followed by trailers, in the order received. Binary entries ("-bin") keep their raw bytes.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Texts the call frames produce themselves.
inline constexpr std::string_view kNotReadyPrefix = "Service was not ready: ";
inline constexpr std::string_view kMissingResponse = "Missing response message.";
inline constexpr std::string_view kDecodeFailurePrefix = "failed to decode Protobuf message: ";
// Largest message the client accepts (gRPC's default receive limit, 4 MiB).
inline constexpr std::uint32_t kMaxReceiveMessageBytes = 4 * 1024 * 1024;

// Turns a status as the gRPC library reports it into the status callers see. Every library-specific
// wording is rewritten here and nowhere else:
//  - "Received message larger than max (N vs. L)" (RESOURCE_EXHAUSTED) becomes OUT_OF_RANGE
//    "Error, decoded message length too large: found N bytes, the limit is: L bytes";
//  - "No message returned for unary request" (UNIMPLEMENTED or INTERNAL) becomes INTERNAL "Missing response message.".
Status translate_library_status(int code, std::string message, std::string details);

// One line for logs and error texts: code=NAME, message="…", then the error information of the status's
// details (google.rpc.Status with a google.rpc.ErrorInfo) as reason="…", domain="…"[, metadata={k="v", …}].
std::string format_grpc_status(const Status& status);

}  // namespace tavrin_app_lib::grpc_client
