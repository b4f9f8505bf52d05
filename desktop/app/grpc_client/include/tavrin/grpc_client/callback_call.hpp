#pragma once
// Calls whose end is reported by callback (gRPC's callback API): no thread waits for the answer. The
// callbacks run on gRPC's own threads; keep them short (emit, schedule, post work elsewhere).
//
//   auto call = grpc_client::read_stream_async<TaskEvent>(channel, path, request,
//       [](TaskEvent ev) { …; return std::optional<Status>{}; },   // a status ends the call with it
//       [](StreamEnd end) { … });                                    // once, at the end
//   call->cancel();                                                  // from anywhere, at any time
//
// Status texts are those of the blocking call frames (translate_library_status, decode failures).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include "common/result.hpp"

#include "tavrin/grpc_client/call.hpp"

namespace tavrin_app_lib::grpc_client {

// How a stream read by callback ended: the final status (OK: the server ended it normally, or the
// reader stopped it with OK), and whether the server had answered (headers or an item) before.
struct StreamEnd {
  Status status;
  bool opened = false;
  std::size_t items = 0;
  Metadata metadata;  // headers, then trailers
};

// A running call: cancelling ends it soon with CANCELLED (unless it ended already).
class AsyncCall {
 public:
  virtual ~AsyncCall() = default;
  virtual void cancel() = 0;
};

namespace detail {
// Starts a server-streaming call on `path`; `on_item` gets each item's bytes and may end the call
// with a status; `on_end` is called exactly once, after the last `on_item`.
std::shared_ptr<AsyncCall> start_stream_async(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                                              const google::protobuf::Message& request, const CallOptions& options,
                                              std::function<std::optional<Status>(std::string bytes)> on_item,
                                              std::function<void(StreamEnd)> on_end);
}  // namespace detail

template <class Item, class Req>
std::shared_ptr<AsyncCall> read_stream_async(const CloudChannel& channel, const std::string& path, const Req& request,
                                             std::function<std::optional<Status>(Item)> on_item,
                                             std::function<void(StreamEnd)> on_end,
                                             const CallOptions& options = {}) {
  auto prepared = channel.prepare(options);
  if (!prepared) {
    on_end(StreamEnd{std::move(prepared.error()), false, 0, {}});
    return nullptr;
  }
  return detail::start_stream_async(
      channel.channel, path, request, *prepared,
      [on_item = std::move(on_item)](std::string bytes) -> std::optional<Status> {
        Item item;
        if (auto failure = detail::decode(bytes, item)) return failure;
        return on_item(std::move(item));
      },
      std::move(on_end));
}

// A unary call answered by callback: the first message decoded (further ones decoded and dropped), or
// the failure; "Missing response message." when the server sent none.
template <class Resp, class Req>
std::shared_ptr<AsyncCall> unary_call_async(const CloudChannel& channel, const std::string& path, const Req& request,
                                            std::function<void(common::Expected<Response<Resp>, Status>)> done,
                                            const CallOptions& options = {}) {
  auto first = std::make_shared<std::optional<Resp>>();
  return read_stream_async<Resp>(
      channel, path, request,
      [first](Resp item) -> std::optional<Status> {
        if (!*first) *first = std::move(item);
        return std::nullopt;
      },
      [first, done = std::move(done)](StreamEnd end) {
        if (!end.status.ok()) return done(std::unexpected(std::move(end.status)));
        if (!*first) return done(std::unexpected(Status{StatusCode::Internal, std::string(kMissingResponse), {}}));
        done(Response<Resp>{std::move(**first), std::move(end.metadata)});
      },
      options);
}

}  // namespace tavrin_app_lib::grpc_client
