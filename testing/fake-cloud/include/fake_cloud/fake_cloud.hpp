#pragma once
// A stand-in for the maker's cloud: a gRPC server built from the project's .proto files that answers every
// method of the thirteen services from scripted replies and records every request it receives.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/result.hpp"

namespace fake_cloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One message sent by the fake: the encoding of a message, or any bytes at all (raw mode).
struct Item {
  std::string bytes;
  std::chrono::milliseconds delay{0};  // wait before sending it
};

// One structured detail of a failure (a google.protobuf.Any).
struct Any {
  std::string type_url;
  std::string value;  // the encoded message
};
// The standard error-information detail (google.rpc.ErrorInfo).
Any error_info(std::string reason, std::string domain, Headers metadata = {});

// What one call receives: messages (one for a unary method, any number for a stream), then a status.
struct Reply {
  std::vector<Item> items;
  int status_code = 0;  // a gRPC status code; 0 is OK
  std::string status_message;
  std::chrono::milliseconds delay{0};  // wait before the final status
  Headers headers;                     // initial metadata
  Headers trailers;                    // trailing metadata
  // Details of a failure, sent with it in the standard rich-error form (google.rpc.Status).
  std::vector<Any> status_details;
  // Only for requests whose fields have these values: a JSON object of the request's protobuf JSON
  // fields (either naming: {"taskId": "B"} or {"task_id": "B"}). Empty: any request.
  std::string match_json;

  // A message given as protobuf JSON of the method's response (or stream item) type; it is encoded when
  // the reply is scripted. Use `raw` for bytes that are sent as they are.
  std::vector<std::string> json_items;

  static Reply message(std::string json);
  static Reply raw(std::string bytes);
  static Reply status(int code, std::string message);
  static Reply stream(std::vector<std::string> json_items, int end_code = 0, std::string end_message = {});
};

// Byte strings that do not decode, for raw replies.
namespace malformed {
std::string invalid_utf8_string(int field_number);  // a length-delimited field holding 0xFF 0xFE
std::string field_number_zero();                    // key 0
std::string truncated_varint(int field_number);     // a varint whose last byte still has its continuation bit
std::string wire_type(int field_number, int wire_type);  // a key with the given wire type (6 or 7), then nothing
}  // namespace malformed

// A message of exactly `size` bytes made of one field the response types do not know (number 1000), so it
// decodes to the default value when size is within the receive limit.
std::string padding_message(std::size_t size);

struct RecordedCall {
  std::string method;  // full path, "/desktop.interface.v1.DesktopAuthService/GetMe"
  Headers metadata;    // request metadata as the server saw it
  std::string request_bytes;
  std::string request_json;  // the request decoded and written as protobuf JSON; empty if it did not decode

  // First value of a metadata key, if present.
  std::optional<std::string> header(std::string_view key) const;
};

struct MethodInfo {
  std::string service;  // "desktop.interface.v1.DesktopAuthService"
  std::string method;   // "GetMe"
  std::string path;     // "/desktop.interface.v1.DesktopAuthService/GetMe"
  std::string request_type;   // full protobuf names
  std::string response_type;
  bool server_stream = false;
};

struct TlsFiles {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

// A certificate authority and a server certificate for 127.0.0.1 and localhost, made with the openssl tool
// in `dir`, the server's valid for `server_days` (-1: it expired yesterday). ca.pem, server.pem and
// server.key are written there.
struct TestPki {
  std::string ca_pem;
  std::string ca_file;
  TlsFiles server;
};
common::Expected<TestPki, std::string> make_test_pki(const std::string& dir, int server_days = 2);

class FakeCloud {
 public:
  // Listens on 127.0.0.1 and an ephemeral port, plain or with TLS.
  static common::Expected<std::unique_ptr<FakeCloud>, std::string> start(std::optional<TlsFiles> tls = std::nullopt,
                                                                       int port = 0);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT", or "https://127.0.0.1:PORT" with TLS.
  std::string url() const;

  // Sets the replies of one method, named by its path or as "Service/Method" (package left out). Calls take
  // them in order; the last one keeps answering. A reply with a request condition (`match_json`) answers
  // only matching requests, in the same way among the replies of that condition; the others answer the
  // rest. Without a reply for a call the method answers its default message (a stream: no item) and OK.
  common::Expected<void, std::string> script(std::string_view method, std::vector<Reply> replies);
  // The same from JSON: {"Service/Method": [reply, ...], ...} where a reply is
  //   {"message": {...}} | {"items": [{...} | {"rawHex": "..."}, ...]} | {"rawHex": "..."}
  // with optional "match": {request fields}, "status": {"code": N, "message": "...", "details": [detail, ...]},
  // "delayMs", "itemDelayMs", "headers", "trailers"; a detail is
  //   {"errorInfo": {"reason": "...", "domain": "...", "metadata": {"k": "v"}}} | {"typeUrl": "...", "valueHex": "..."}
  common::Expected<void, std::string> load_json(std::string_view scenario);
  common::Expected<void, std::string> load_json_file(const std::string& path);

  // Every call received, in arrival order (optionally only those of one method).
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(std::string_view method) const;
  // Forgets scripts and recorded calls.
  void reset();

  // The catalogue as the .proto files declare it.
  static std::vector<MethodInfo> methods();

  struct Impl;

 private:
  explicit FakeCloud(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake_cloud
