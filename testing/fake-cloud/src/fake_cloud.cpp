/*
 * Runs an in-process gRPC server on the loopback address that answers calls with scripted replies
 * and logs what it received. Scripts arrive through script() or load_json(), are turned into
 * protobuf wire bytes against the method's output type, and wait in one queue per method path.
 * Service creates a CallReactor for a call; it reads one request, logs it, picks a reply from the
 * queue and hands it to a worker thread that sends items, delays and status. Impl is the shared
 * state, and its mutex guards the queues, the log and the thread list. The rest builds
 * deliberately broken messages, padding messages, error details and a short-lived test PKI made
 * with the openssl command.
 */
#include "common/result.hpp"
#include "fake_cloud/fake_cloud.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/types/v1/types.pb.h"
#include "desktop/interface/v1/asr.pb.h"
#include "desktop/interface/v1/auth.pb.h"
#include "desktop/interface/v1/creator.pb.h"
#include "desktop/interface/v1/generation.pb.h"
#include "desktop/interface/v1/llm.pb.h"
#include "desktop/interface/v1/platform.pb.h"
#include "desktop/interface/v1/store.pb.h"
#include "desktop/interface/v1/tts.pb.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

// Handed to posix_spawnp below so that the child process inherits this process's environment.
extern char** environ;

namespace fake_cloud {

namespace pb = google::protobuf;

namespace {

constexpr std::string_view kPackage = "desktop.interface.v1";
// Read only by methods(). Scripting and answering calls go through find_method, which searches the
// whole descriptor pool and is not limited to this list.
constexpr std::string_view kServices[] = {
    "DesktopAuthService",     "DesktopWalletService", "DesktopPlatformService",     "DesktopNotificationService",
    "DesktopModelCatalogService", "DesktopStoreService", "DesktopCreatorService",   "DesktopAsrService",
    "DesktopTtsService",      "DesktopImageService",  "DesktopVideoService",        "DesktopLlmService",
    "TaskStreamService"};

// Makes sure every generated file has registered its descriptors before the pool is searched by name:
// files register on first use, and a static library only links what is used.
void register_descriptors() {
  // A function-local static is initialised once even when several gRPC threads arrive together, so
  // later calls cost almost nothing.
  static const bool once = [] {
    (void)common::types::v1::TaskEvent::descriptor();
    (void)desktop::interface::v1::GetAsrQuotaResponse::descriptor();
    (void)desktop::interface::v1::DesktopGetMeResponse::descriptor();
    (void)desktop::interface::v1::ListPendingUploadsResponse::descriptor();
    (void)desktop::interface::v1::ListVideoModelsResponse::descriptor();
    (void)desktop::interface::v1::ChatStreamResponse::descriptor();
    (void)desktop::interface::v1::ListPlatformBindingsResponse::descriptor();
    (void)desktop::interface::v1::CheckUpdatesResponse::descriptor();
    (void)desktop::interface::v1::ListTtsModelsResponse::descriptor();
    (void)google::rpc::Status::descriptor();
    (void)google::rpc::ErrorInfo::descriptor();
    return true;
  }();
  (void)once;
}

// Accepts "/pkg.Service/Method", "pkg.Service/Method" and "Service/Method". Returns null when
// there is no slash or when the service or method is not in the generated pool. The descriptor
// belongs to the pool and must not be freed.
const pb::MethodDescriptor* find_method(std::string_view name) {
  register_descriptors();
  std::string_view s = name;
  if (s.starts_with('/')) s.remove_prefix(1);
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return nullptr;
  std::string service(s.substr(0, slash));
  // Only a service name without a dot gets the default package: "DesktopAsrService/X" is looked up
  // as "desktop.interface.v1.DesktopAsrService", while a name that already has a package is used
  // as written.
  if (service.find('.') == std::string::npos) service = std::string(kPackage) + "." + service;
  const auto* sd = pb::DescriptorPool::generated_pool()->FindServiceByName(service);
  if (!sd) return nullptr;
  return sd->FindMethodByName(std::string(s.substr(slash + 1)));
}

// The leading-slash form is the same text gRPC reports as the method of a call, so it serves both
// as the script key and for comparing log entries.
std::string path_of(const pb::MethodDescriptor& m) { return "/" + m.service()->full_name() + "/" + m.name(); }

// The factory keeps ownership of the prototype; New() makes a separate heap object that the
// returned pointer owns.
std::unique_ptr<pb::Message> new_message(const pb::Descriptor* d) {
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Parsing uses the default options, which reject unknown fields, so a misspelt field name in a
// script becomes an error prefixed with the message type. A message with only default values may
// encode to an empty string, which is a valid result.
common::Expected<std::string, std::string> encode_json(const pb::Descriptor* type, const std::string& json) {
  auto msg = new_message(type);
  auto st = pb::util::JsonStringToMessage(json, msg.get());
  if (!st.ok()) return std::unexpected(type->full_name() + ": " + std::string(st.message()));
  return msg->SerializeAsString();
}

// Dump leaves the buffer intact, so the same request can be flattened more than once. A failed
// dump gives an empty string, the same as an empty message.
std::string flatten(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!bb.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Writes seven bits per byte, lowest group first, with the high bit set on each byte except the
// last. For 300 the loop emits 0xAC and leaves 2, so the output is AC 02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Must agree with put_varint, since padding_message relies on it to predict lengths: 127 takes one
// byte, 128 takes two.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

// ---- replies and malformed bytes ----

Reply Reply::message(std::string json) {
  Reply r;
  // The text stays JSON for now because the output type is unknown until script() ties the reply
  // to a method and encodes it.
  r.json_items.push_back(std::move(json));
  return r;
}

Reply Reply::raw(std::string bytes) {
  Reply r;
  // Raw bytes skip JSON encoding and are sent exactly as given, so they need not form a valid
  // message.
  r.items.push_back(Item{std::move(bytes), {}});
  return r;
}

Reply Reply::status(int code, std::string message) {
  Reply r;
  r.status_code = code;
  r.status_message = std::move(message);
  return r;
}

Reply Reply::stream(std::vector<std::string> json_items, int end_code, std::string end_message) {
  Reply r;
  r.json_items = std::move(json_items);
  r.status_code = end_code;
  r.status_message = std::move(end_message);
  return r;
}

namespace malformed {
// A correctly framed length-delimited field whose two payload bytes, FF FE, can never occur in
// UTF-8. For field 1 the result is 0A 02 FF FE.
std::string invalid_utf8_string(int field_number) {
  std::string out;
  put_varint(out, static_cast<std::uint64_t>(field_number) << 3 | 2);
  out += "\x02\xff\xfe";
  return out;
}
// The explicit length is needed because the first byte is NUL and would otherwise end the string.
// The bytes read as field 0 with varint type and value 1.
std::string field_number_zero() { return std::string("\x00\x01", 2); }
// The key announces a varint, but the single value byte 0x80 says that another byte follows and
// the message ends there.
std::string truncated_varint(int field_number) {
  std::string out;
  put_varint(out, static_cast<std::uint64_t>(field_number) << 3);
  out += "\x80";
  return out;
}
// Writes only the key, with no value after it. Field 1 with wire type 3 gives the single byte 0B.
std::string wire_type(int field_number, int wt) {
  std::string out;
  put_varint(out, static_cast<std::uint64_t>(field_number) << 3 | static_cast<std::uint64_t>(wt));
  return out;
}
}  // namespace malformed

std::string padding_message(std::size_t size) {
  // Field 1000 with a length-delimited payload; the key value 8002 takes two bytes. The smallest
  // message is therefore three bytes, and a smaller size returns an empty string. For size 200 the
  // search starts at payload 197, which needs a two-byte length and totals 201, then settles on
  // 196, since 2 + 2 + 196 = 200.
  constexpr std::uint64_t key = 1000u << 3 | 2;
  const std::size_t key_len = varint_size(key);
  if (size < key_len + 1) return {};
  // Find a payload length whose prefix makes the whole exactly `size` bytes.
  std::size_t payload = size - key_len - 1;
  while (payload > 0 && key_len + varint_size(payload) + payload != size) --payload;
  std::string out;
  out.reserve(size);
  put_varint(out, key);
  put_varint(out, payload);
  out.append(payload, 'x');
  return out;
}

namespace {
// Appends key, length and payload. It serves strings and nested messages alike, since both use
// wire type 2.
void put_bytes(std::string& out, int field, std::string_view bytes) {
  put_varint(out, static_cast<std::uint64_t>(field) << 3 | 2);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// google.rpc.Status {code = 1, message = 2, details = 3 (google.protobuf.Any {type_url = 1, value = 2})}.
std::string encode_status(int code, std::string_view message, const std::vector<Any>& details) {
  std::string out;
  if (code != 0) {
    put_varint(out, 1u << 3);
    // Widening through int64 sign-extends a negative code to the ten-byte form protobuf uses for a
    // negative int32.
    put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(code)));
  }
  if (!message.empty()) put_bytes(out, 2, message);
  for (const auto& d : details) {
    std::string any;
    put_bytes(any, 1, d.type_url);
    put_bytes(any, 2, d.value);
    put_bytes(out, 3, any);
  }
  return out;
}
}  // namespace

// Encoded by hand with put_bytes; empty reason and domain are left out, as proto3 does for default
// values.
Any error_info(std::string reason, std::string domain, Headers metadata) {
  // google.rpc.ErrorInfo {reason = 1, domain = 2, metadata = 3 (map<string, string>)}.
  std::string v;
  if (!reason.empty()) put_bytes(v, 1, reason);
  if (!domain.empty()) put_bytes(v, 2, domain);
  // On the wire a map is a repeated nested message with key = 1 and value = 2, so each pair
  // becomes its own field 3.
  for (const auto& [k, x] : metadata) {
    std::string entry;
    put_bytes(entry, 1, k);
    put_bytes(entry, 2, x);
    put_bytes(v, 3, entry);
  }
  return Any{"type.googleapis.com/google.rpc.ErrorInfo", std::move(v)};
}

// Compares keys exactly and returns the first match when a key was sent more than once. gRPC
// metadata keys are lower case, so pass the key in lower case.
std::optional<std::string> RecordedCall::header(std::string_view key) const {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// ---- server ----

struct FakeCloud::Impl {
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpc::CallbackGenericService> service;
  // Filled in by the server builder with the port actually bound, which matters when port 0 was
  // requested.
  int port = 0;
  bool tls = false;
  // Atomic because workers poll it in pause() without holding mu.
  std::atomic<bool> stopping{false};

  // Guards scripts, log and workers. It is mutable so that const readers can lock it.
  mutable std::mutex mu;
  std::map<std::string, std::deque<Reply>> scripts;  // by path
  std::vector<RecordedCall> log;
  // Threads are added per answered call and stay here, finished or not, until the destructor joins
  // them.
  std::vector<std::thread> workers;

  // The reply for one call of `path` whose request reads as `request` (protobuf JSON in both namings).
  Reply next_reply(const pb::MethodDescriptor& m, const std::vector<nlohmann::json>& request) {
    std::lock_guard lock(mu);
    auto it = scripts.find(path_of(m));
    if (it != scripts.end()) {
      auto& q = it->second;
      // A condition holds when each of its top-level fields equals that field in at least one view
      // of the request. Values are compared whole, in protobuf's JSON form: a 64-bit integer is a
      // string there, so the condition must write "5" and not 5. An empty object {} matches any
      // request.
      auto matches = [&](const Reply& r) {
        auto cond = nlohmann::json::parse(r.match_json, nullptr, false);
        if (!cond.is_object()) return false;
        for (auto c = cond.begin(); c != cond.end(); ++c) {
          bool found = false;
          for (const auto& req : request)
            if (auto f = req.find(c.key()); f != req.end() && *f == c.value()) found = true;
          if (!found) return false;
        }
        return true;
      };
      // Replies with a condition that this request meets come first, then those without one.
      for (bool conditional : {true, false}) {
        for (auto r = q.begin(); r != q.end(); ++r) {
          // The first pass skips replies without a condition and those whose condition fails; the
          // second pass skips those that have a condition.
          if (r->match_json.empty() == conditional || (conditional && !matches(*r))) continue;
          // A reply is used up only if another with the same condition follows it; the last one
          // stays and repeats. With A and B queued without conditions, successive calls get A, B,
          // B, B. Replies with different conditions do not use each other up.
          bool later = std::any_of(std::next(r), q.end(), [&](const Reply& o) { return o.match_json == r->match_json; });
          // Copied before the erase below, which invalidates the iterator.
          Reply out = *r;
          if (later) q.erase(r);
          return out;
        }
      }
    }
    // Unscripted: the default message (which encodes to no bytes) for a unary method, nothing for a stream.
    Reply r;
    // The empty item still matters: a unary client expects one message along with an OK status.
    if (!m.server_streaming()) r.items.push_back(Item{});
    return r;
  }

  // Parsing and JSON conversion happen before the lock is taken, so a large request does not hold
  // up other calls.
  void record(const grpc::GenericCallbackServerContext& ctx, std::string bytes) {
    RecordedCall call;
    call.method = ctx.method();
    for (const auto& [k, v] : ctx.client_metadata()) {
      call.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    // For an unknown method or bytes that do not parse, request_json stays empty, but the call is
    // still logged with its metadata and raw bytes.
    if (const auto* m = find_method(call.method)) {
      auto msg = new_message(m->input_type());
      if (msg->ParseFromString(bytes)) {
        std::string json;
        pb::util::JsonPrintOptions opts;
        opts.preserve_proto_field_names = true;
        if (pb::util::MessageToJsonString(*msg, &json, opts).ok()) call.request_json = std::move(json);
      }
    }
    call.request_bytes = std::move(bytes);
    std::lock_guard lock(mu);
    log.push_back(std::move(call));
  }

  void spawn(std::function<void()> fn) {
    std::lock_guard lock(mu);
    workers.emplace_back(std::move(fn));
  }
};

namespace {

// The request as protobuf JSON, with the fields' JSON names and with their proto names, every field
// written (defaults included) so that a condition can name any of them.
std::vector<nlohmann::json> request_views(const pb::MethodDescriptor& m, const std::string& bytes) {
  std::vector<nlohmann::json> out;
  auto msg = new_message(m.input_type());
  // Without views no named field can match, so an unparsable request falls through to the replies
  // that have no condition.
  if (!msg->ParseFromString(bytes)) return out;
  for (bool proto_names : {false, true}) {
    std::string json;
    pb::util::JsonPrintOptions opts;
    opts.preserve_proto_field_names = proto_names;
    opts.always_print_primitive_fields = true;
    if (pb::util::MessageToJsonString(*msg, &json, opts).ok()) {
      auto j = nlohmann::json::parse(json, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
  }
  return out;
}

// Links gRPC's callbacks to the worker thread. Both hold it through a shared_ptr, so the worker's
// mutex and condition variable do not depend on the reactor's lifetime.
struct CallState {
  std::mutex m;
  std::condition_variable cv;
  bool write_done = false;
  bool write_ok = false;
  bool cancelled = false;
};

// Handles one call and owns itself: created with new in CreateReactor, deleted in OnDone.
// Callbacks come on gRPC threads and must not block, so the waiting is done in run() on a worker.
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(FakeCloud::Impl& impl, grpc::GenericCallbackServerContext* ctx)
      : impl_(impl), ctx_(ctx), state_(std::make_shared<CallState>()) {
    // The only read started for the call, so any further messages from the client are not looked
    // at.
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (started_) return;
    started_ = true;
    // Logged before the method lookup, so calls to unknown methods show up too. When the client
    // closes without sending a message, ok is false and the request counts as empty bytes.
    impl_.record(*ctx_, ok ? flatten(request_) : std::string());
    std::string path = ctx_->method();
    if (!find_method(path)) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + path));
      return;
    }
    Reply reply = impl_.next_reply(*find_method(path), request_views(*find_method(path), ok ? flatten(request_) : std::string()));
    // The reply is moved into the closure, so replacing or resetting the scripts does not affect a
    // call already under way.
    impl_.spawn([this, state = state_, reply = std::move(reply)] { run(state, reply); });
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(state_->m);
    // Set under the lock so that run() cannot miss the wake-up between testing write_done and
    // going to sleep.
    state_->write_done = true;
    state_->write_ok = ok;
    state_->cv.notify_all();
  }

  void OnCancel() override {
    std::lock_guard lock(state_->m);
    state_->cancelled = true;
    state_->cv.notify_all();
  }

  // gRPC calls this last, after Finish and all other callbacks, so nothing may use the reactor
  // afterwards.
  void OnDone() override { delete this; }

 private:
  // Waits `d`, returning false when the call was cancelled or the server is stopping.
  bool pause(const std::shared_ptr<CallState>& st, std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    std::unique_lock lock(st->m);
    while (!st->cancelled && !impl_.stopping) {
      if (std::chrono::steady_clock::now() >= until) return true;
      // Short waits are needed because the destructor sets stopping without notifying cv. A cancel
      // does notify, and the loop then ends at once.
      st->cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    return false;
  }

  // Sends headers, items, trailing delay and status in that order. Each path ends in exactly one
  // Finish, after which OnDone may delete the reactor from another thread, so no member may be
  // touched past that point.
  void run(const std::shared_ptr<CallState>& st, const Reply& reply) {
    // Must come before the first write, because that write sends the initial metadata.
    for (const auto& [k, v] : reply.headers) ctx_->AddInitialMetadata(k, v);
    bool alive = true;
    for (const auto& item : reply.items) {
      if (item.delay.count() > 0 && !pause(st, item.delay)) {
        alive = false;
        break;
      }
      grpc::Slice slice(item.bytes);
      grpc::ByteBuffer bb(&slice, 1);
      {
        std::lock_guard lock(st->m);
        // Cleared before StartWrite, since the completion can arrive on another thread before
        // StartWrite returns; clearing it afterwards could erase that signal and leave the wait
        // below hanging.
        st->write_done = false;
      }
      StartWrite(&bb);
      std::unique_lock lock(st->m);
      // gRPC allows one write in flight, and bb must live until it completes. Waiting here
      // satisfies both before the next iteration.
      st->cv.wait(lock, [&] { return st->write_done; });
      if (!st->write_ok) {
        alive = false;
        break;
      }
    }
    // The reply's own delay runs after the last item and before the status; delays between
    // messages belong to the items.
    if (alive && reply.delay.count() > 0) alive = pause(st, reply.delay);
    // Trailers travel with the status, so they have to be added before Finish.
    for (const auto& [k, v] : reply.trailers) ctx_->AddTrailingMetadata(k, v);
    if (!alive) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
      return;
    }
    // Details go out as a serialized google.rpc.Status, which gRPC carries in the
    // grpc-status-details-bin trailer. With code 0 they are ignored.
    if (reply.status_code != 0 && !reply.status_details.empty())
      Finish(grpc::Status(static_cast<grpc::StatusCode>(reply.status_code), reply.status_message,
                          encode_status(reply.status_code, reply.status_message, reply.status_details)));
    else
      Finish(grpc::Status(static_cast<grpc::StatusCode>(reply.status_code), reply.status_message));
  }

  FakeCloud::Impl& impl_;
  grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<CallState> state_;
  grpc::ByteBuffer request_;
  bool started_ = false;
};

class Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeCloud::Impl& impl) : impl_(impl) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new CallReactor(impl_, ctx);
  }

 private:
  FakeCloud::Impl& impl_;
};

}  // namespace

FakeCloud::FakeCloud(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeCloud::~FakeCloud() {
  // Set first so that workers inside pause() give up within about 10 ms and finish their calls,
  // rather than sitting out long scripted delays.
  impl_->stopping = true;
  if (impl_->server) impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // Taken out under the lock but joined without it, so that callbacks needing mu during the
    // joins are not blocked.
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
  if (impl_->server) impl_->server->Wait();
}

common::Expected<std::unique_ptr<FakeCloud>, std::string> FakeCloud::start(std::optional<TlsFiles> tls, int port) {
  register_descriptors();
  auto impl = std::make_unique<Impl>();
  // The service keeps a reference to *impl. Moving the unique_ptr into FakeCloud later leaves the
  // Impl at the same address, so the reference stays valid.
  impl->service = std::make_unique<Service>(*impl);
  impl->tls = tls.has_value();
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (tls) {
    grpc::SslServerCredentialsOptions opts;
    // gRPC's pair takes the private key first, then the certificate chain.
    opts.pem_key_cert_pairs.push_back({tls->private_key_pem, tls->cert_chain_pem});
    creds = grpc::SslServerCredentials(opts);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  // Port 0 lets the system choose a free port; the result is written to impl->port, which stays 0
  // if binding fails.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &impl->port);
  builder.RegisterCallbackGenericService(impl->service.get());
  // Minus one removes the limit on outgoing messages, so oversized replies can be scripted.
  builder.SetMaxSendMessageSize(-1);
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) return std::unexpected(std::string("the fake cloud could not listen"));
  return std::unique_ptr<FakeCloud>(new FakeCloud(std::move(impl)));
}

int FakeCloud::port() const { return impl_->port; }

std::string FakeCloud::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// Replaces whatever was queued for the method. All replies are encoded before anything is stored,
// so bad JSON leaves the earlier script in place. An empty list brings back the unscripted
// behaviour.
common::Expected<void, std::string> FakeCloud::script(std::string_view method, std::vector<Reply> replies) {
  const auto* m = find_method(method);
  if (!m) return std::unexpected("unknown method " + std::string(method));
  for (auto& r : replies) {
    std::vector<Item> items;
    for (const auto& json : r.json_items) {
      auto bytes = TAVRIN_TRY(encode_json(m->output_type(), json));
      items.push_back(Item{std::move(bytes), {}});
    }
    r.json_items.clear();
    // Items already in bytes follow the ones encoded from JSON, whichever was added to the reply
    // first.
    for (auto& i : r.items) items.push_back(std::move(i));
    r.items = std::move(items);
  }
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path_of(*m)] = std::deque<Reply>(std::make_move_iterator(replies.begin()),
                                                   std::make_move_iterator(replies.end()));
  return {};
}

namespace {

// Spaces are dropped first, so "0a 1f" gives the two bytes 10 and 31 (1 * 16 + 15). Empty input
// gives empty bytes; an odd digit count or any other character is an error.
common::Expected<std::string, std::string> from_hex(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c == ' ') continue;
    digits.push_back(c);
  }
  if (digits.size() % 2) return std::unexpected(std::string("odd number of hex digits"));
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = digits[i + static_cast<std::size_t>(j)];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::unexpected(std::string("bad hex digit"));
      v = v * 16 + d;
    }
    out.push_back(static_cast<char>(v));
  }
  return out;
}

Headers headers_of(const nlohmann::json& j) {
  Headers out;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

}  // namespace

// Keys are method names in any form find_method accepts, and values are lists of replies. Methods
// are scripted one at a time in key order, so an error at a later key leaves the earlier ones in
// force.
common::Expected<void, std::string> FakeCloud::load_json(std::string_view scenario) {
  auto doc = nlohmann::json::parse(scenario, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(std::string("scenario is not a JSON object"));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto* m = find_method(it.key());
    if (!m) return std::unexpected("unknown method " + it.key());
    if (!it.value().is_array()) return std::unexpected(it.key() + ": replies must be a list");
    std::vector<Reply> replies;
    for (const auto& rj : it.value()) {
      if (!rj.is_object()) return std::unexpected(it.key() + ": a reply must be an object");
      Reply r;
      // One value per reply, applied before each of its items, including the first.
      auto item_delay = std::chrono::milliseconds(rj.value("itemDelayMs", 0));
      // An object containing "rawHex" is taken as literal bytes; anything else is read as protobuf
      // JSON of the method's output type.
      auto add_item = [&](const nlohmann::json& ij) -> common::Expected<void, std::string> {
        std::string bytes;
        if (ij.is_object() && ij.contains("rawHex")) {
          auto b = TAVRIN_TRY(from_hex(ij["rawHex"].get<std::string>()));
          bytes = std::move(b);
        } else {
          auto b = TAVRIN_TRY(encode_json(m->output_type(), ij.dump()));
          bytes = std::move(b);
        }
        r.items.push_back(Item{std::move(bytes), item_delay});
        return {};
      };
      if (rj.contains("message")) {
        TAVRIN_TRY_VOID(add_item(rj["message"]));
      }
      if (rj.contains("rawHex")) {
        // Wrapped in an object so that add_item takes its hex branch. A reply may combine all
        // three forms; the items go out as message, rawHex, then the items list.
        TAVRIN_TRY_VOID(add_item(nlohmann::json{{"rawHex", rj["rawHex"]}}));
      }
      if (rj.contains("items")) {
        for (const auto& ij : rj["items"]) {
          TAVRIN_TRY_VOID(add_item(ij));
        }
      }
      if (rj.contains("status")) {
        r.status_code = rj["status"].value("code", 0);
        r.status_message = rj["status"].value("message", "");
        if (auto d = rj["status"].find("details"); d != rj["status"].end()) {
          if (!d->is_array()) return std::unexpected(it.key() + ": status details must be a list");
          for (const auto& dj : *d) {
            if (dj.contains("errorInfo")) {
              const auto& ei = dj["errorInfo"];
              r.status_details.push_back(
                  error_info(ei.value("reason", ""), ei.value("domain", ""), headers_of(ei.value("metadata", nlohmann::json::object()))));
            } else if (dj.contains("typeUrl")) {
              auto b = TAVRIN_TRY(from_hex(dj.value("valueHex", "")));
              r.status_details.push_back(Any{dj["typeUrl"].get<std::string>(), std::move(b)});
            } else {
              return std::unexpected(it.key() + ": a status detail is {\"errorInfo\": ...} or {\"typeUrl\": ...}");
            }
          }
        }
      }
      if (rj.contains("match")) {
        if (!rj["match"].is_object()) return std::unexpected(it.key() + ": \"match\" must be an object of request fields");
        // Dumping writes keys in sorted order, so two conditions that list the same fields in a
        // different order give equal text, which next_reply depends on when it looks for a later
        // reply with the same condition.
        r.match_json = rj["match"].dump();
      }
      r.delay = std::chrono::milliseconds(rj.value("delayMs", 0));
      if (rj.contains("headers")) r.headers = headers_of(rj["headers"]);
      if (rj.contains("trailers")) r.trailers = headers_of(rj["trailers"]);
      replies.push_back(std::move(r));
    }
    if (auto ok = script(path_of(*m), std::move(replies)); !ok) return ok;
  }
  return {};
}

common::Expected<void, std::string> FakeCloud::load_json_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  TAVRIN_TRY_VOID_MAP(load_json(s.str()), [&](auto&& e) { return path + ": " + e; });
  return {};
}

// Returns a copy taken under the lock, so the caller can go through it while new calls arrive.
std::vector<RecordedCall> FakeCloud::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedCall> FakeCloud::calls(std::string_view method) const {
  const auto* m = find_method(method);
  // An unknown name is compared as given, so calls to methods outside the descriptor pool can
  // still be found by their full path.
  std::string path = m ? path_of(*m) : std::string(method);
  std::vector<RecordedCall> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& c : impl_->log) {
    if (c.method == path) out.push_back(c);
  }
  return out;
}

// Later calls get the unscripted default until script() is used again. Worker threads and calls in
// progress are left alone.
void FakeCloud::reset() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
  impl_->log.clear();
}

std::vector<MethodInfo> FakeCloud::methods() {
  register_descriptors();
  std::vector<MethodInfo> out;
  for (auto name : kServices) {
    const auto* sd = pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(kPackage) + "." + std::string(name));
    if (!sd) continue;
    for (int i = 0; i < sd->method_count(); ++i) {
      const auto* m = sd->method(i);
      out.push_back(MethodInfo{sd->full_name(), m->name(), path_of(*m), m->input_type()->full_name(),
                               m->output_type()->full_name(), m->server_streaming()});
    }
  }
  return out;
}

// ---- test certificates ----

namespace {

// Runs a program found through PATH and waits for it. True only for a normal exit with code 0; a
// failed start or death by a signal gives false. The pointers in args refer to the strings in
// argv, which outlive the call.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors 1 and 2 go to /dev/null so that the tool's output does not mix with this process's
  // own.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Writes its files into dir, which must already exist. The CA lasts two days, while server_days
// sets the lifetime of the server certificate alone.
common::Expected<TestPki, std::string> make_test_pki(const std::string& dir, int server_days) {
  const std::string ca_key = dir + "/ca.key", ca = dir + "/ca.pem", key = dir + "/server.key",
                    csr = dir + "/server.csr", cert = dir + "/server.pem", ext = dir + "/server.ext";
  {
    std::ofstream out(ext);
    out << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    if (!out) return std::unexpected("cannot write " + ext);
  }
  // The order matters: the last step signs the request from the second with the CA key from the
  // first. The -nodes option leaves the keys unencrypted, so no passphrase is asked for.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Tavrin Test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
       "-out", csr, "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days",
       std::to_string(server_days), "-extfile", ext},
  };
  for (const auto& s : steps) {
    // Stops at the first failure and names the step by its first two arguments, for example "req
    // -x509".
    if (!run(s)) return std::unexpected("openssl failed: " + s[1] + " " + s[2]);
  }
  auto ca_pem = slurp(ca), cert_pem = slurp(cert), key_pem = slurp(key);
  if (!ca_pem || !cert_pem || !key_pem) return std::unexpected(std::string("cannot read the test certificates"));
  return TestPki{*ca_pem, ca, TlsFiles{*cert_pem, *key_pem}};
}

}  // namespace fake_cloud
