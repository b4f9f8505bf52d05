// Unary and server-stream call frames over gRPC's generic byte transport, with our own decoding so that
// failures carry the texts callers rely on.
#include "common/result.hpp"
#include "tavrin/grpc_client/call.hpp"

#include <grpcpp/support/client_callback.h>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include <charconv>

#include "tavrin/grpc_client/callback_call.hpp"

#include "decode_diagnostics.hpp"
#include "tavrin/proto/descriptors.hpp"

namespace tavrin_app_lib::grpc_client {

// The code is used as an index, so the table must keep the numeric order of the gRPC codes, 0 to
// 16: code 5 gives "NotFound", and a code outside the table, such as 17 or -1, gives "Unknown".
std::string_view status_code_name(StatusCode code) {
  static constexpr std::string_view names[] = {
      "Ok",         "Cancelled",          "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented",      "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  auto i = static_cast<int>(code);
  if (i < 0 || i >= static_cast<int>(std::size(names))) return "Unknown";
  return names[i];
}

namespace {

// Parses "Received message larger than max (N vs. L)".
std::optional<std::pair<std::string, std::string>> oversize_numbers(std::string_view msg) {
  constexpr std::string_view head = "Received message larger than max (";
  auto at = msg.find(head);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = msg.substr(at + head.size());
  // For "(5000 vs. 4096)" the result is {"5000", "4096"}. The separator is five characters long,
  // hence the `vs + 5` below; refusing a ")" that comes before it keeps the second length from
  // wrapping below zero.
  auto vs = rest.find(" vs. ");
  auto close = rest.find(')');
  if (vs == std::string_view::npos || close == std::string_view::npos || close < vs) return std::nullopt;
  return std::pair{std::string(rest.substr(0, vs)), std::string(rest.substr(vs + 5, close - vs - 5))};
}

}  // namespace

// Both the blocking calls and the callback streams pass the library's status through here, so a
// failure reads the same whichever way the call was made. Codes and messages that match no special
// case pass through unchanged.
Status translate_library_status(int code, std::string message, std::string details) {
  // An unknown number becomes Unknown before the cast, so the comparisons below see a named code.
  if (code < 0 || code > 16) code = static_cast<int>(StatusCode::Unknown);
  auto c = static_cast<StatusCode>(code);
  if (c == StatusCode::ResourceExhausted) {
    // The code alone does not tell an oversized message from a server that reports an exhausted
    // quota; the text does. With 5000 and 4096 the call ends as OutOfRange, "found 5000 bytes, the
    // limit is: 4096 bytes"; other ResourceExhausted answers keep their code and text.
    if (auto n = oversize_numbers(message)) {
      return {StatusCode::OutOfRange,
              "Error, decoded message length too large: found " + n->first + " bytes, the limit is: " + n->second +
                  " bytes",
              std::move(details)};
    }
  }
  // gRPC reports a unary answer without a message as UNIMPLEMENTED (older releases: INTERNAL).
  if ((c == StatusCode::Internal || c == StatusCode::Unimplemented) &&
      message == "No message returned for unary request") {
    return {StatusCode::Internal, std::string(kMissingResponse), std::move(details)};
  }
  return {c, std::move(message), std::move(details)};
}

// Merges what the channel adds with what one call asks for. The interceptor runs first and can
// refuse, in which case its status is returned and no options are produced.
common::Expected<CallOptions, Status> CloudChannel::prepare(const CallOptions& options) const {
  CallOptions out;
  if (interceptor) {
    if (auto refused = interceptor(out.metadata)) return std::unexpected(std::move(*refused));
  }
  // Appended, not merged: a key set by both the interceptor and the call is sent twice, the
  // interceptor's value first.
  out.metadata.insert(out.metadata.end(), options.metadata.begin(), options.metadata.end());
  // The call's own timeout replaces the channel's default, even when it is the longer of the two.
  out.timeout = options.timeout ? options.timeout : default_timeout;
  return out;
}

namespace detail {
namespace {

Status from_grpc(const grpc::Status& s) {
  return translate_library_status(static_cast<int>(s.error_code()), s.error_message(), s.error_details());
}

std::optional<Status> check_ready(const std::shared_ptr<grpc::Channel>& channel) {
  if (!channel) return Status{StatusCode::Unknown, std::string(kNotReadyPrefix) + "no channel", {}};
  // Passing false asks for the state without making an idle channel connect. A channel that is
  // idle, connecting or failing for the moment is let through; the call itself then reports any
  // trouble.
  if (channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    return Status{StatusCode::Unknown, std::string(kNotReadyPrefix) + "channel is shut down", {}};
  }
  return std::nullopt;
}

// Must run before the call is created on this context, since metadata and deadline are sent with
// its start. The deadline is a fixed point in time, so for a stream it bounds the whole exchange,
// not each read.
void prepare(grpc::ClientContext& ctx, const CallOptions& options) {
  for (const auto& [k, v] : options.metadata) ctx.AddMetadata(k, v);
  if (options.timeout) ctx.set_deadline(std::chrono::system_clock::now() + *options.timeout);
  ctx.set_compression_algorithm(GRPC_COMPRESS_NONE);
}

void append_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& from, Metadata& to) {
  // The references point into memory owned by the call's context, so keys and values are copied
  // out, by length because binary values may contain zero bytes.
  for (const auto& [k, v] : from) to.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
}

// A received message may lie in several slices; the parser and the diagnostics need it in one
// piece.
std::string flatten(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!bb.Dump(&slices).ok()) return out;
  out.reserve(bb.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

// A unary call is read like a stream: the library's own unary path waits for the trailers without reading
// past the first message, so a second message would stall it. Here the body is read to its end instead.
Status unary_raw(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                 const google::protobuf::Message& request, const CallOptions& options,
                 google::protobuf::Message& response, Metadata& metadata) {
  if (auto st = check_ready(channel)) return *st;
  grpc::ClientContext ctx;
  prepare(ctx, options);
  grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create<google::protobuf::MessageLite>(
          channel.get(), method, &ctx, request));
  bool got = false;
  std::optional<Status> decode_failure;
  grpc::ByteBuffer bb;
  while (reader->Read(&bb)) {
    // After a failure the remaining messages are read and dropped, because Finish expects the
    // stream to have been read to its end.
    if (decode_failure) continue;
    std::string bytes = flatten(bb);
    if (!got) {
      got = true;
      decode_failure = decode(bytes, response);
    } else {
      // A further message goes into a scratch object: `response` keeps the first one, yet a
      // malformed second one still fails the call.
      std::unique_ptr<google::protobuf::Message> extra(response.New());
      decode_failure = decode(bytes, *extra);
    }
    if (decode_failure) ctx.TryCancel();
  }
  grpc::Status st = reader->Finish();
  // Checked before the library's status, which after the TryCancel above would usually say
  // Cancelled and hide the real cause.
  if (decode_failure) return *decode_failure;
  if (!st.ok()) return from_grpc(st);
  // Reached when the server reported success without sending a message. A server error without a
  // message has already been returned with its own code. `metadata` is filled on success alone,
  // headers before trailers.
  if (!got) return {StatusCode::Internal, std::string(kMissingResponse), {}};
  append_metadata(ctx.GetServerInitialMetadata(), metadata);
  append_metadata(ctx.GetServerTrailingMetadata(), metadata);
  return {};
}

class RawStream {
 public:
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader;
  std::optional<std::string> pending;  // the first item, read when the stream was opened
  Metadata metadata;
  // True once Finish has been called; it keeps both `read` and the destructor from calling it
  // again.
  bool ended = false;

  // One read; on the end of the stream collects the final status.
  common::Expected<std::optional<std::string>, Status> read() {
    // Reading on after the end gives an empty optional, also when the end was an error: the error
    // is reported once.
    if (ended) return std::optional<std::string>{};
    grpc::ByteBuffer bb;
    if (reader->Read(&bb)) return std::optional<std::string>(flatten(bb));
    ended = true;
    grpc::Status st = reader->Finish();
    append_metadata(ctx.GetServerTrailingMetadata(), metadata);
    if (!st.ok()) return std::unexpected(from_grpc(st));
    return std::optional<std::string>{};
  }

  // A stream dropped before its end is cancelled first, so that the draining reads return soon
  // instead of waiting for the server's remaining messages.
  ~RawStream() {
    if (reader && !ended) {
      ctx.TryCancel();
      grpc::ByteBuffer bb;
      while (reader->Read(&bb)) {
      }
      (void)reader->Finish();  // cancelled here: its status says only that
    }
  }
};

void RawStreamDeleter::operator()(RawStream* s) const { delete s; }

// Blocks until the first message or the end of the stream, so a call the server refuses outright
// fails here and not at the first `next_raw`. By then the headers have arrived and can be copied.
common::Expected<RawStreamPtr, Status> open_stream(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                                                const google::protobuf::Message& request,
                                                const CallOptions& options) {
  if (auto st = check_ready(channel)) return std::unexpected(*st);
  RawStreamPtr s(new RawStream);
  prepare(s->ctx, options);
  grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING);
  s->reader.reset(grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create<google::protobuf::MessageLite>(
      channel.get(), method, &s->ctx, request));
  auto first = TAVRIN_TRY(s->read());
  append_metadata(s->ctx.GetServerInitialMetadata(), s->metadata);
  if (s->ended) {
    // Trailers were appended before the headers; keep headers first.
    Metadata all;
    append_metadata(s->ctx.GetServerInitialMetadata(), all);
    append_metadata(s->ctx.GetServerTrailingMetadata(), all);
    s->metadata = std::move(all);
  }
  // Empty when the stream ended without items; `next_raw` then goes to `read`, which sees `ended`
  // and reports the end.
  s->pending = std::move(first);
  return s;
}

common::Expected<std::optional<std::string>, Status> next_raw(RawStream& stream) {
  if (stream.pending) {
    auto item = std::move(stream.pending);
    // Moving from an optional leaves it engaged, so without the reset the next call would hand out
    // the moved-from string instead of reading on.
    stream.pending.reset();
    return item;
  }
  return stream.read();
}

const Metadata& stream_metadata(const RawStream& stream) { return stream.metadata; }

// Returns nothing on success. On failure `out` is cleared, so callers do not see a half-filled
// message.
std::optional<Status> decode(std::string_view bytes, google::protobuf::Message& out) {
  tavrin::proto::register_descriptors();
  if (out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // The parser keeps a known field with an unfitting wire type as unknown; that is a decode error here.
    auto mismatch = find_wire_type_mismatch(*out.GetDescriptor(), bytes);
    if (!mismatch) return std::nullopt;
    out.Clear();
    return Status{StatusCode::Internal, std::string(kDecodeFailurePrefix) + *mismatch, {}};
  }
  std::string why = diagnose_decode_failure(*out.GetDescriptor(), bytes);
  out.Clear();
  return Status{StatusCode::Internal, std::string(kDecodeFailurePrefix) + why, {}};
}

namespace {

// Lets a call be cancelled from any thread until its reactor has finished.
struct CallControl final : AsyncCall {
  // Guards `ctx`, which is null for a call that never started and again once the reactor has
  // finished; cancelling then does nothing.
  std::mutex m;
  grpc::ClientContext* ctx = nullptr;
  void cancel() override {
    std::lock_guard lock(m);
    if (ctx) ctx->TryCancel();
  }
};

// Reads a server stream by callbacks; deletes itself when the call is over.
class StreamReactor final : public grpc::ClientReadReactor<grpc::ByteBuffer> {
 public:
  StreamReactor(const std::string& path, const google::protobuf::Message& request,
                std::function<std::optional<Status>(std::string)> on_item, std::function<void(StreamEnd)> on_end)
      : path_(path),
        method_(path_.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING),
        request_(request.New()),
        on_item_(std::move(on_item)),
        on_end_(std::move(on_end)),
        control_(std::make_shared<CallControl>()) {
    // The call outlives the function that starts it, so the reactor keeps its own copy of the
    // request.
    request_->CopyFrom(request);
    control_->ctx = &ctx_;
  }

  std::shared_ptr<CallControl> start(grpc::Channel& channel, const CallOptions& options) {
    prepare(ctx_, options);
    // Copied to a local because OnDone may delete the reactor, and `control_` with it, before this
    // function returns.
    auto control = control_;
    grpc::internal::ClientCallbackReaderFactory<grpc::ByteBuffer>::Create<google::protobuf::MessageLite>(
        &channel, method_, &ctx_, request_.get(), this);
    StartRead(&buf_);
    StartCall();  // `this` may be gone from here on
    return control;
  }

  void OnReadInitialMetadataDone(bool ok) override {
    if (ok) opened_ = true;
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the end: OnDone follows
    opened_ = true;
    // Counted before the handler runs, so an item that makes the handler end the stream is
    // included.
    ++items_;
    std::string bytes = flatten(buf_);
    buf_.Clear();
    // A status from the handler ends the call with that status; no new read is started, and the
    // cancel leads to OnDone.
    if (auto end = on_item_(std::move(bytes))) {
      local_end_ = std::move(*end);
      ctx_.TryCancel();
      return;
    }
    // The next read starts after the handler has returned, so items arrive one at a time and in
    // order.
    StartRead(&buf_);
  }

  void OnDone(const grpc::Status& s) override {
    {
      // Under the lock, a concurrent cancel either finishes while the context still exists or
      // finds null; otherwise it could touch the context deleted below.
      std::lock_guard lock(control_->m);
      control_->ctx = nullptr;
    }
    StreamEnd end;
    end.status = local_end_ ? std::move(*local_end_) : from_grpc(s);
    end.opened = opened_;
    end.items = items_;
    // gRPC allows the headers to be read only once they have arrived, which a call that failed
    // early may never see.
    if (opened_) append_metadata(ctx_.GetServerInitialMetadata(), end.metadata);
    append_metadata(ctx_.GetServerTrailingMetadata(), end.metadata);
    // Moved out first because the member dies with the reactor. The callback then runs with the
    // call fully released.
    auto on_end = std::move(on_end_);
    delete this;
    on_end(std::move(end));
  }

 private:
  // Declared before `method_`, which keeps a pointer into this string.
  std::string path_;
  grpc::internal::RpcMethod method_;
  grpc::ClientContext ctx_;
  std::unique_ptr<google::protobuf::Message> request_;
  grpc::ByteBuffer buf_;
  std::function<std::optional<Status>(std::string)> on_item_;
  std::function<void(StreamEnd)> on_end_;
  std::shared_ptr<CallControl> control_;
  std::optional<Status> local_end_;
  bool opened_ = false;
  std::size_t items_ = 0;
};

}  // namespace

std::shared_ptr<AsyncCall> start_stream_async(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                                              const google::protobuf::Message& request, const CallOptions& options,
                                              std::function<std::optional<Status>(std::string bytes)> on_item,
                                              std::function<void(StreamEnd)> on_end) {
  if (auto st = check_ready(channel)) {
    // Here `on_end` runs on the caller's thread before this function returns, so the caller must
    // not hold a lock that the callback takes. The handle returned has nothing to cancel.
    on_end(StreamEnd{std::move(*st), false, 0, {}});
    return std::make_shared<CallControl>();
  }
  // Held by a plain pointer because the reactor owns itself until OnDone deletes it.
  auto* reactor = new StreamReactor(path, request, std::move(on_item), std::move(on_end));
  return reactor->start(*channel, options);
}

}  // namespace detail
}  // namespace tavrin_app_lib::grpc_client
