// A loopback HTTP server for tests of outbound HTTP: it records each request's method, path, headers
// (as the client sent them), body length and the beginning of the body, and answers with a scripted status and body. Bodies are
// counted as they arrive, never held.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace http_test {

struct SeenRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t body_bytes = 0;
  std::string body;  // the first 64 KiB of the body

  static bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers)
      if (same_name(k, name)) ++n;
    return n;
  }
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (same_name(k, name)) return v;
    return {};
  }
};

class RecordingServer {
 public:
  RecordingServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      SeenRequest seen;
      seen.method = req.method;
      seen.path = req.path;
      for (const auto& [k, v] : req.headers) {
        // The library's own entries about the connection, not headers of the request.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        seen.headers.emplace_back(k, v);
      }
      reader([&](const char* data, std::size_t n) {
        seen.body_bytes += n;
        if (seen.body.size() < kKeptBody) seen.body.append(data, std::min(n, kKeptBody - seen.body.size()));
        return true;
      });
      wait();
      std::lock_guard lock(m_);
      seen_.push_back(std::move(seen));
      res.status = status_;
      res.set_content(body_, content_type_);
    };
    server_.Put(".*", handle);
    server_.Post(".*", handle);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.path, {}, 0, {}};
      for (const auto& [k, v] : req.headers) {
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        seen.headers.emplace_back(k, v);
      }
      wait();
      std::lock_guard lock(m_);
      seen_.push_back(std::move(seen));
      res.status = status_;
      res.set_content(body_, content_type_);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server loop runs would be lost and leave the loop waiting for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  // The answer to every later request.
  void answer(int status, std::string body = {}, std::string content_type = "text/plain") {
    std::lock_guard lock(m_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  // Each later answer waits this long first (a server that outlasts a client's time limit).
  void delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
  int port() const { return port_; }
  std::string url(std::string_view path = "/k") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex m_;
  std::vector<SeenRequest> seen_;
  int status_ = 200;
  std::string body_;
  std::string content_type_ = "text/plain";
  std::atomic<long long> delay_ms_{0};
  static constexpr std::size_t kKeptBody = 64 * 1024;
  void wait() const {
    if (auto d = delay_ms_.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  }
};

}  // namespace http_test
