// A loopback OpenAI-compatible server for tests (cpp-httplib; its users link common_http_test_server):
// POST …/chat/completions answers a byte script as chunked parts, GET …/models a fixed answer. It
// records what it received, and can stall (until released or destroyed) or close the connection in
// the middle of an answer.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "support/recording_http_server.hpp"

namespace llm_test {

struct Script {
  int status = 200;
  std::vector<std::string> parts;  // each sent as its own chunk
  // Before the head (-1: never), or after this many parts: wait until released.
  int stall_at = -2;
  // After this many parts: close the connection without ending the body (-1: never).
  int close_after = -1;
};

struct Seen {
  std::string method, path, body;
  http_test::SeenRequest head;  // headers as sent
};

class SseServer {
 public:
  SseServer() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer_chat(req, res); });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::unique_lock lock(m_);
      if (models_stall_) {
        cv_.wait(lock, [&] { return released_; });
        return;
      }
      res.status = models_status_;
      res.set_content(models_body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server loop runs would be lost and leave the loop waiting for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SseServer() {
    release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  SseServer(const SseServer&) = delete;
  SseServer& operator=(const SseServer&) = delete;

  void chat(Script s) {
    std::lock_guard lock(m_);
    script_ = std::move(s);
  }
  void models(int status, std::string body, bool stall = false) {
    std::lock_guard lock(m_);
    models_status_ = status;
    models_body_ = std::move(body);
    models_stall_ = stall;
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  std::string base(std::string_view path = "/v1") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  void record(const httplib::Request& req) {
    Seen s{req.method, req.path, req.body, {}};
    s.head.method = req.method;
    s.head.path = req.path;
    for (const auto& [k, v] : req.headers)
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") s.head.headers.emplace_back(k, v);
    std::lock_guard lock(m_);
    seen_.push_back(std::move(s));
  }
  void wait_released() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return released_; });
  }
  void answer_chat(const httplib::Request& req, httplib::Response& res) {
    record(req);
    Script s;
    {
      std::lock_guard lock(m_);
      s = script_;
    }
    if (s.stall_at == -1) {
      wait_released();
      return;
    }
    res.status = s.status;
    res.set_chunked_content_provider("text/event-stream", [this, s](std::size_t, httplib::DataSink& sink) {
      for (std::size_t i = 0; i < s.parts.size(); ++i) {
        if (static_cast<int>(i) == s.stall_at) wait_released();
        if (static_cast<int>(i) == s.close_after) return false;
        if (!sink.write(s.parts[i].data(), s.parts[i].size())) return false;
      }
      if (static_cast<int>(s.parts.size()) == s.stall_at) wait_released();
      if (static_cast<int>(s.parts.size()) == s.close_after) return false;
      sink.done();
      return true;
    });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  Script script_;
  int models_status_ = 200;
  std::string models_body_ = R"({"data":[]})";
  bool models_stall_ = false;
  std::vector<Seen> seen_;
};

// "data: {…content…}\n" for one piece.
inline std::string piece(std::string_view content, std::string_view end = "\n") {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(content) + "\"}}]}" + std::string(end);
}

}  // namespace llm_test
