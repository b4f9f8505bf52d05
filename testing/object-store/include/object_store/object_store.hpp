#pragma once
// A loopback object store for tests of downloads from and uploads to signed addresses (cpp-httplib on
// 127.0.0.1 and an ephemeral port). Each path answers GET with its object: a chosen status and
// Content-Type, the body at once, slowly or cut short; PUTs are kept whole and recorded.
//
//   object_store::ObjectStore store;
//   store.put_object("/tts/seg0.mp3", {.body = bytes, .content_type = "audio/mpeg"});
//   store.put_object("/tts/seg2.mp3", {.status = 404});
//   store.put_object("/tts/seg3.mp3", {.body = bytes, .cut_after = 100});   // Content-Length says more
//   auto url = store.url("/tts/seg0.mp3?X-Signature=secret");
//   store.gets("/tts/seg0.mp3");  store.stored("/clone/sample.wav");
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace object_store {

struct Object {
  std::string body;
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::chrono::milliseconds delay{0};            // before the head
  std::optional<std::size_t> cut_after;          // close the connection after this many body bytes
  std::chrono::milliseconds pause_per_chunk{0};  // a slow body: this pause before each 64 KiB
  bool chunked = false;                          // no Content-Length: the body in chunks
};

struct Seen {
  std::string method;
  std::string path;
  std::string query;  // the raw query text ("" when none)
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t body_bytes = 0;
};

class ObjectStore {
 public:
  ObjectStore() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    server_.Put(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      std::string body;
      reader([&](const char* data, std::size_t n) {
        body.append(data, n);
        return true;
      });
      Seen s = seen_of(req);
      s.body_bytes = body.size();
      std::lock_guard lock(m_);
      seen_.push_back(std::move(s));
      stored_[req.path] = std::move(body);
      res.status = put_status_;
      res.set_content(put_answer_, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ObjectStore() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  void put_object(const std::string& path, Object o) {
    std::lock_guard lock(m_);
    objects_[path] = std::move(o);
  }
  // The answer to later PUTs (200 and an empty body unless set).
  void answer_puts(int status, std::string body = {}) {
    std::lock_guard lock(m_);
    put_status_ = status;
    put_answer_ = std::move(body);
  }
  int port() const { return port_; }
  std::string url(const std::string& path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
  }
  std::vector<Seen> requests() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  std::size_t gets(const std::string& path) const {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
      return s.method == "GET" && s.path == path;
    }));
  }
  std::optional<std::string> stored(const std::string& path) const {
    std::lock_guard lock(m_);
    auto it = stored_.find(path);
    if (it == stored_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static Seen seen_of(const httplib::Request& req) {
    Seen s;
    s.method = req.method;
    s.path = req.path;
    for (const auto& [k, v] : req.params) s.query += (s.query.empty() ? "" : "&") + k + "=" + v;
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      s.headers.emplace_back(k, v);
    }
    return s;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    std::optional<Object> o;
    {
      std::lock_guard lock(m_);
      seen_.push_back(seen_of(req));
      auto it = objects_.find(req.path);
      if (it != objects_.end()) o = it->second;
    }
    if (!o) {
      res.status = 404;
      res.set_content("NoSuchKey", "text/plain");
      return;
    }
    if (o->delay.count() > 0) std::this_thread::sleep_for(o->delay);
    res.status = o->status;
    if (o->chunked) {
      auto body = std::make_shared<std::string>(std::move(o->body));
      res.set_chunked_content_provider(o->content_type, [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        return sink.write(body->data() + offset, std::min(body->size() - offset, std::size_t{65536}));
      });
      return;
    }
    if (!o->cut_after && o->pause_per_chunk.count() == 0) {
      res.set_content(o->body, o->content_type);
      return;
    }
    auto body = std::make_shared<std::string>(std::move(o->body));
    const std::size_t limit = o->cut_after ? std::min(*o->cut_after, body->size()) : body->size();
    const auto pause = o->pause_per_chunk;
    res.set_content_provider(body->size(), o->content_type,
                             [body, limit, pause](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (offset >= limit) return false;  // cut short: the connection closes
                               if (pause.count() > 0) std::this_thread::sleep_for(pause);
                               const std::size_t n = std::min({length, limit - offset, std::size_t{65536}});
                               return sink.write(body->data() + offset, n);
                             });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex m_;
  std::map<std::string, Object> objects_;
  std::map<std::string, std::string> stored_;
  std::vector<Seen> seen_;
  int put_status_ = 200;
  std::string put_answer_;
};

}  // namespace object_store
