#include "resolve_client/rpc/handle.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "../log.hpp"
#include "common/thread_pool.hpp"
#include "resolve_client/rpc/client.hpp"

namespace resolve_client::rpc::handle {
namespace {

constexpr const char* kHandleTarget = "resolve_client::rpc::handle";

// Releases go through one queue drained by at most a few tasks on the blocking pool, so dropping a
// long list of items neither takes a thread per item nor blocks the dropper.
class ReleaseQueue {
 public:
  void push(std::string id) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(id));
    ++pending_;
    if (drainers_ < kDrainers && queue_.size() > drainers_) {
      ++drainers_;
      common::post_blocking([this] { drain(); });
    }
  }

  void wait_idle() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  static constexpr std::size_t kDrainers = 4;

  void drain() {
    std::unique_lock lock(mu_);
    while (!queue_.empty()) {
      std::string id = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      auto r = rpc_call("Handle.Release", {Json(id)});
      if (!r) RC_LOG(warn, kHandleTarget, "释放 Handle {} 失败: {}", id, r.error().display());
      lock.lock();
      if (--pending_ == 0) done_cv_.notify_all();
    }
    --drainers_;
  }

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<std::string> queue_;
  std::size_t drainers_ = 0, pending_ = 0;
};

ReleaseQueue& queue() {
  static ReleaseQueue* q = new ReleaseQueue();  // releases may run during static destruction
  return *q;
}

}  // namespace

HandleInner::~HandleInner() {
  RC_LOG(trace, kHandleTarget, "释放 Handle: {}", id);
  try {
    queue().push(id);
  } catch (...) {
    // Out of memory while dropping: the plugin keeps the object until its clean-up.
  }
}

Handle Handle::make(std::string id) {
  RC_LOG(trace, kHandleTarget, "创建 Handle: {}", id);
  return Handle(std::make_shared<HandleInner>(std::move(id)));
}

Json Handle::to_json() const {
  Json j = Json::object();
  j.set("handle", inner_->id);
  return j;
}

std::optional<std::string> optional_handle_id(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* id = value.find("handle");
  if (!id || !id->is_string()) return std::nullopt;
  return id->as_string();
}

void wait_for_pending_releases() { queue().wait_idle(); }

}  // namespace resolve_client::rpc::handle
