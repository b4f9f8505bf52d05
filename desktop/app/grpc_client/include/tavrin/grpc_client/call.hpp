#pragma once
// Call frames of the cloud services: one unary call or one server stream on a method path.
// Included by the cloud feature modules only (callers need the generated message types anyway).
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "tavrin/grpc_client/status.hpp"

namespace grpc {
class Channel;
}
namespace google::protobuf {
class Message;
}

namespace tavrin_app_lib::grpc_client {

struct CallOptions {
  // Extra request metadata (lower-case keys), added after what the channel's interceptors add.
  Metadata metadata;
  // Time limit of this call; none by default.
  std::optional<std::chrono::milliseconds> timeout;
};

// Runs in the call frame before anything is sent: adds request metadata (replacing entries of the same
// key), or ends the call at once with the status it returns.
using Interceptor = std::function<std::optional<Status>(Metadata& request_metadata)>;

// A channel as the client stubs use it: the shared connection, the interceptor that every call on it
// passes through (none: nothing is added), and the time limit of calls that set none themselves.
struct CloudChannel {
  std::shared_ptr<grpc::Channel> channel;
  Interceptor interceptor;
  std::optional<std::chrono::milliseconds> default_timeout;

  CloudChannel() = default;
  // Implicit: a bare channel is a cloud channel without interceptor or time limit.
  CloudChannel(std::shared_ptr<grpc::Channel> ch) : channel(std::move(ch)) {}
  CloudChannel(std::nullptr_t) {}  // no channel: every call fails as not ready
  CloudChannel(std::shared_ptr<grpc::Channel> ch, Interceptor i, std::optional<std::chrono::milliseconds> timeout = {})
      : channel(std::move(ch)), interceptor(std::move(i)), default_timeout(timeout) {}

  // The options a call goes out with: the interceptor's metadata first, then the caller's; the
  // channel's time limit unless the caller set one. A status ends the call before it is sent.
  common::Expected<CallOptions, Status> prepare(const CallOptions& options) const;
};

template <class T>
struct Response {
  T message;
  Metadata metadata;
};

namespace detail {

// Sends `request` to `path`, decodes the first response message into `response` (further messages are
// decoded and dropped) and collects headers and trailers.
Status unary_raw(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                 const google::protobuf::Message& request, const CallOptions& options,
                 google::protobuf::Message& response, Metadata& metadata);

// Decodes `bytes` into `out` (which must be in its default state). On failure returns the INTERNAL status
// naming the path at which decoding failed, innermost level first.
std::optional<Status> decode(std::string_view bytes, google::protobuf::Message& out);

class RawStream;
struct RawStreamDeleter {
  void operator()(RawStream*) const;
};
using RawStreamPtr = std::unique_ptr<RawStream, RawStreamDeleter>;

// Opens a server stream and reads its first item, so that a call refused before any item fails here.
common::Expected<RawStreamPtr, Status> open_stream(const std::shared_ptr<grpc::Channel>& channel,
                                                const std::string& path, const google::protobuf::Message& request,
                                                const CallOptions& options);
// Next raw item: bytes, std::nullopt at the end (OK), or the final status.
common::Expected<std::optional<std::string>, Status> next_raw(RawStream& stream);
const Metadata& stream_metadata(const RawStream& stream);

}  // namespace detail

template <class Resp, class Req>
common::Expected<Response<Resp>, Status> unary_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                                                 const Req& request, const CallOptions& options = {}) {
  Response<Resp> response;
  if (Status st = detail::unary_raw(channel, path, request, options, response.message, response.metadata);
      !st.ok()) {
    return std::unexpected(std::move(st));
  }
  return response;
}

// Items of a server stream. `next()` yields a decoded item, an error status (after which the stream yields
// nothing more) or std::nullopt when the server closed the stream with OK. Dropping the stream cancels the call.
template <class T>
class ServerStream {
 public:
  explicit ServerStream(detail::RawStreamPtr raw) : raw_(std::move(raw)) {}

  std::optional<common::Expected<T, Status>> next() {
    if (finished_) return std::nullopt;
    auto item = detail::next_raw(*raw_);
    if (!item) {
      finished_ = true;
      return common::Expected<T, Status>(std::unexpect, std::move(item.error()));
    }
    if (!*item) {
      finished_ = true;
      return std::nullopt;
    }
    T message;
    if (auto failure = detail::decode(**item, message)) {
      finished_ = true;
      return common::Expected<T, Status>(std::unexpect, std::move(*failure));
    }
    return common::Expected<T, Status>(std::move(message));
  }

  // Response headers (and, once the stream has ended, its trailers).
  const Metadata& metadata() const { return detail::stream_metadata(*raw_); }

 private:
  detail::RawStreamPtr raw_;
  bool finished_ = false;
};

template <class Item, class Req>
common::Expected<ServerStream<Item>, Status> server_stream_call(const std::shared_ptr<grpc::Channel>& channel,
                                                             const std::string& path, const Req& request,
                                                             const CallOptions& options = {}) {
  auto raw = TAVRIN_TRY(detail::open_stream(channel, path, request, options));
  return ServerStream<Item>(std::move(raw));
}

template <class Resp, class Req>
common::Expected<Response<Resp>, Status> unary_call(const CloudChannel& channel, const std::string& path,
                                                 const Req& request, const CallOptions& options = {}) {
  auto prepared = TAVRIN_TRY(channel.prepare(options));
  return unary_call<Resp>(channel.channel, path, request, prepared);
}

template <class Item, class Req>
common::Expected<ServerStream<Item>, Status> server_stream_call(const CloudChannel& channel, const std::string& path,
                                                             const Req& request, const CallOptions& options = {}) {
  auto prepared = TAVRIN_TRY(channel.prepare(options));
  return server_stream_call<Item>(channel.channel, path, request, prepared);
}

// "/" + full service name + "/" + method name.
inline std::string method_path(std::string_view service, std::string_view method) {
  std::string p;
  p.reserve(service.size() + method.size() + 2);
  p += '/';
  p += service;
  p += '/';
  p += method;
  return p;
}

}  // namespace tavrin_app_lib::grpc_client
