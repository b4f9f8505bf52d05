#pragma once
// The follow-up of a generation task (an image's or a video's) after its creation: the request facts
// its completion repeats are kept by task id, the task stream is watched, the registry polls when the
// stream gives up, and the kind's completion step runs once the task is done.
//
//   gen_follow::start(app, task_id, snapshot, kImageKind);   // returns at once
//   auto snap = gen_follow::take<CompletionSnapshot>(task_id); // in the completion step
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/grpc_client/codes.hpp"
#include "tavrin/image/output_cache.hpp"
#include "tavrin/task_poller/task_poller.hpp"

namespace tavrin_app_lib::image::gen_follow {

// One kind of generation task as its follow-up runs it.
struct Kind {
  std::string_view tag;  // how the log lines name the kind: "Image", "Video"
  grpc_client::WatchTaskKind watch;
  std::chrono::milliseconds poll_interval;
  std::uint32_t max_attempts;
  std::string_view progress_event;
  std::string_view failed_event;
  std::string_view timeout_error;
  void (*query_status)(shell::App& app, const std::string& task_id, task_poller::StatusCallback done);
  // Fetches the result, stores the outputs and sends the completion event; blocks, and never fails
  // towards its caller.
  void (*complete)(shell::App& app, const std::string& task_id);
};

// Watches the task, else polls it, then completes it; returns at once.
void follow(shell::App& app, std::string task_id, const Kind& kind);

// The snapshots of one kind by task id, kept from a task's start to its completion.
template <class Snapshot>
output_cache::SnapshotStore<Snapshot>& snapshots() {
  static auto* store = new output_cache::SnapshotStore<Snapshot>;
  return *store;
}

// Keeps the snapshot and starts the follow-up; returns at once.
template <class Snapshot>
void start(shell::App& app, std::string task_id, Snapshot snapshot, const Kind& kind) {
  snapshots<Snapshot>().put(task_id, std::move(snapshot));
  follow(app, std::move(task_id), kind);
}

// Takes the task's snapshot out of the store; the empty one when none is kept.
template <class Snapshot>
Snapshot take(const std::string& task_id) {
  return snapshots<Snapshot>().take(task_id);
}

}  // namespace tavrin_app_lib::image::gen_follow
