/*
 * Sends one JSON request per connection to the Bridge over a Unix socket and reads one line of
 * JSON back. rpc_call does the whole exchange on the calling thread: connect, serialize, send,
 * read up to the line feed, then let parse_response sort the answer into result or error.
 * rpc_call_async runs rpc_call on the blocking pool and waits for it under a second limit,
 * measured by a clock that set_rpc_clock can replace. That clock is shared by concurrent calls and
 * guarded by a mutex. Connection and protocol failures come back as Expected values.
 */
#include "common/result.hpp"
#include "resolve_client/rpc/client.hpp"
#include "common/fd.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>

#include "../log.hpp"
#include "wire.hpp"
#include "common/thread_pool.hpp"

namespace resolve_client::rpc {
namespace {

constexpr const char* kClientTarget = "resolve_client::rpc::client";

using common::os_error_text;

std::mutex g_clock_mu;
std::shared_ptr<Clock> g_clock;

// Hands out a shared pointer taken under the lock, so a call in progress keeps its clock even if
// set_rpc_clock swaps it meanwhile.
std::shared_ptr<Clock> rpc_clock() {
  std::lock_guard lock(g_clock_mu);
  return g_clock ? g_clock : system_clock();
}

// Matches by substring after lowercasing: "accessToken" becomes "accesstoken", which contains
// "token".
bool secret_key(const std::string& key) {
  std::string k;
  for (char c : key) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"token", "password", "passwd", "secret", "credential", "apikey", "api_key"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string bridge_socket_path() {
  const char* env = std::getenv("TAVRIN_BRIDGE_SOCKET");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return BRIDGE_SOCKET_PATH;
}

// Passing null brings back the system clock.
void set_rpc_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
}

// On success the caller owns the descriptor and must close it. On every error path the Fd guard
// closes it here.
common::Expected<int, std::string> connect_bridge_socket() {
  const std::string path = bridge_socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero has to fit as well: with a 108-byte sun_path, 107 characters is the
  // longest path accepted.
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected("path must be shorter than SUN_LEN");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  common::Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.get() < 0) return std::unexpected(os_error_text(errno));
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(os_error_text(errno));
  // The socket lives in the shared /tmp: only a Bridge of our own user counts.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(os_error_text(errno));
  if (cred.uid != ::geteuid())
    return std::unexpected("Bridge socket is served by another user (uid " + std::to_string(cred.uid) + ")");
  int fd = s.release();
  return fd;
}

// Probes by connecting only and sends no request, so a Bridge that accepts but no longer answers
// still counts as reachable. A socket served by another user does not.
bool is_bridge_reachable() {
  auto fd = connect_bridge_socket();
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// Drops null members of objects at every depth but keeps nulls inside arrays, where removal would
// shift the later positions: {"a":null,"b":[null,{"c":null}]} becomes {"b":[null,{}]}.
Json strip_null_fields(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value.as_array()) out.push(strip_null_fields(v));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& m : value.as_object())
      if (!m.value.is_null()) out.set(m.key, strip_null_fields(m.value));
    return out;
  }
  return value;
}

bool is_not_supported_on_page(std::string_view text) {
  return text.find("Not supported on current page") != std::string_view::npos;
}

// Copies the value with secrets masked. A matching key hides its whole value, even an object or
// array, so nothing nested below it gets through.
Json redact_secrets(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value.as_array()) out.push(redact_secrets(v));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& m : value.as_object())
      out.set(m.key, secret_key(m.key) ? Json("***") : redact_secrets(m.value));
    return out;
  }
  return value;
}

common::Expected<ParsedResponse, std::string> parse_response(std::string_view line) {
  auto v = TAVRIN_TRY(wire::parse_strict(line));
  if (v.is_object()) {
    auto id = v.find("id");
    auto result = v.find("result");
    // The id is checked for its type, not its value. Presence of "result" is what counts: a null
    // result is still a success, and a result wins over an "error" in the same object.
    if (id != v.end() && id->is_number_unsigned() && result != v.end()) {
      auto value = TAVRIN_TRY(wire::to_value(*result));
      return ParsedResponse{true, std::move(value), {}};
    }
    auto err = v.find("error");
    if (err != v.end() && err->is_string()) return ParsedResponse{false, nullptr, err->get<std::string>()};
  }
  return std::unexpected("data did not match any variant of untagged enum RpcResponse");
}

common::Expected<Json, Error> rpc_call(std::string_view path, std::vector<Json> params) {
  common::Fd sock{TAVRIN_TRY_MAP(connect_bridge_socket(), [](std::string e) { return Error::bridge_connection(std::move(e)); })};

  // The whole call, the request and the answer, ends by the time limit however the Bridge trickles.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(RPC_TIMEOUT_SECS);
  auto wait_for = [&](short events) -> common::Expected<void, std::string> {
    for (;;) {
      // The cast drops fractions, so less than 1 ms left counts as expired. The wait below adds 1
      // ms to make up for the same rounding: 1.7 ms left gives 1, and poll waits 2.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{sock.get(), events, 0};
      // The cap of 60000 keeps the value within int. When poll returns 0 the loop measures the
      // remaining time again instead of giving up.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(os_error_text(errno));
      // A hang-up or socket error also ends the wait as ready; the send or recv that follows then
      // reports it.
      if (r > 0) return {};
    }
    return std::unexpected("no answer within " + std::to_string(RPC_TIMEOUT_SECS) + "s");
  };

  std::string text;
  try {
    auto wire_params = TAVRIN_TRY_MAP(wire::to_wire(Json(std::move(params))), [](const std::string& e) {
      return Error::rpc_call("Failed to serialize request: " + e);
    });
    wire::WireJson req = wire::WireJson::object();
    req["id"] = 1u;
    req["path"] = std::string(path);
    req["params"] = std::move(wire_params);
    text = req.dump();
  } catch (const std::exception& e) {
    return std::unexpected(Error::rpc_call(std::string("Failed to serialize request: ") + e.what()));
  }

  if (log::trace_enabled()) {
    // The path and size are logged first, so they appear even if the request cannot be converted
    // for redaction.
    RC_LOG(trace, kClientTarget, "[RPC] {} ({} bytes)", path, text.size());
    // Parameters may carry upload credentials: never log them in clear.
    auto sent = wire::to_value(wire::WireJson::parse(text));
    if (sent) RC_LOG(trace, kClientTarget, "[RPC] Request: {}", wire::dump(redact_secrets(*sent)));
  }

  // The line feed ends the request. It is added after tracing, so the logged size leaves it out.
  text.push_back('\n');
  std::size_t off = 0;
  while (off < text.size()) {
    if (auto ready = wait_for(POLLOUT); !ready)
      return std::unexpected(Error::rpc_call("Failed to write request: " + ready.error()));
    // MSG_DONTWAIT keeps a full buffer from blocking past the deadline, and MSG_NOSIGNAL turns a
    // closed peer into an error code instead of SIGPIPE. A partial send just advances off.
    ssize_t n = ::send(sock.get(), text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(Error::rpc_call("Failed to write request: " + os_error_text(errno)));
    }
    off += static_cast<std::size_t>(n);
  }

  std::string line;
  char buf[65536];
  for (;;) {
    if (auto ready = wait_for(POLLIN); !ready)
      return std::unexpected(Error::rpc_call("Failed to read response: " + ready.error()));
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(Error::rpc_call("Failed to read response: " + os_error_text(errno)));
    }
    // The Bridge may close without a final line feed; what has arrived so far is then parsed as
    // the answer.
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto nl = chunk.find('\n');
    // Anything after the first line feed is dropped, since this connection carries a single
    // answer.
    if (nl != std::string_view::npos) chunk = chunk.substr(0, nl + 1);
    // Checked before appending, so line never grows past the limit. The line feed counts towards
    // it.
    if (line.size() + chunk.size() > MAX_ANSWER_BYTES)
      return std::unexpected(Error::rpc_call("Failed to read response: the answer is longer than " +
                                             std::to_string(MAX_ANSWER_BYTES) + " bytes"));
    line.append(chunk);
    if (nl != std::string_view::npos) break;
  }
  // Validated on the complete line, because a multi-byte character may be split between two reads.
  if (!common::valid_utf8(line))
    return std::unexpected(Error::rpc_call("Failed to read response: stream did not contain valid UTF-8"));

  if (log::trace_enabled()) {
    auto b = line.find_first_not_of(" \t\r\n");
    auto e = line.find_last_not_of(" \t\r\n");
    RC_LOG(trace, kClientTarget, "[RPC] Response: {}",
           b == std::string::npos ? std::string() : line.substr(b, e - b + 1));
  }

  auto parsed = TAVRIN_TRY_MAP(parse_response(line), [](const std::string& e) {
    return Error::rpc_call("Failed to parse response: " + e);
  });
  if (parsed.success) return std::move(parsed.result);
  // This error only lowers the log level; the caller gets it as a failure like the others.
  if (is_not_supported_on_page(parsed.error))
    RC_LOG(warn, kClientTarget, "[RPC] {} not available: {}", path, parsed.error);
  else
    RC_LOG(error, kClientTarget, "[RPC] {} failed: {}", path, parsed.error);
  return std::unexpected(Error::rpc_call(parsed.error));
}

common::Expected<Json, Error> rpc_call_async(std::string_view path, std::vector<Json> params) {
  using Result = common::Expected<Json, Error>;
  // The answer is awaited here for up to the time limit: never on a thread that may not wait.
  common::check_may_wait("rpc_call_async");
  // Shared with the pool job, which may still be running after this function has timed out and
  // returned.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  auto clock = rpc_clock();
  const auto start = clock->now();
  // The path is copied into a string because the job can outlive the text behind the caller's
  // view.
  common::post_blocking([promise, p = std::string(path), params = std::move(params)]() mutable {
    try {
      promise->set_value(rpc_call(p, std::move(params)));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });

  // Time spent queued in the pool counts here, whereas rpc_call starts its own limit only after
  // connecting. A call stuck in the queue is therefore ended by this limit.
  const auto limit = std::chrono::seconds(RPC_TIMEOUT_SECS);
  bool ready = false;
  if (dynamic_cast<SystemClock*>(clock.get())) {
    ready = future.wait_for(limit) == std::future_status::ready;
  } else {
    // An injected clock may advance independently of real time, so the future is checked in real 5
    // ms steps and the limit is compared on that clock.
    while (!(ready = future.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready)) {
      if (clock->now() - start >= limit) break;
    }
  }
  if (!ready) {
    RC_LOG(error, kClientTarget, "[RPC] Call timed out after {}s", RPC_TIMEOUT_SECS);
    return std::unexpected(Error::rpc_call("RPC call timed out after " + std::to_string(RPC_TIMEOUT_SECS) + "s"));
  }
  try {
    // Rethrows whatever the job stored with set_exception; the handlers below turn it into an
    // Error.
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(Error::rpc_call(std::string("Task join error: ") + e.what()));
  } catch (...) {
    return std::unexpected(Error::rpc_call("Task join error: task panicked"));
  }
}

}  // namespace resolve_client::rpc
