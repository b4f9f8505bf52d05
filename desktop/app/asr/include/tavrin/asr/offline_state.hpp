// The managed state of local recognition: the user's endpoints and the slot of the one offline
// transcription (its guard, its cancel request and its task state).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tavrin/asr/offline_types.hpp"

namespace tavrin_app_lib::asr::offline_state {

using offline_types::SherpaEndpoint;
using offline_types::TranscriptionPhase;
using offline_types::TranscriptionTaskState;

class OfflineAsrState {
public:
  explicit OfflineAsrState(std::vector<SherpaEndpoint> endpoints);

  std::optional<SherpaEndpoint> find_endpoint(const std::string& id) const;
  std::vector<SherpaEndpoint> list_endpoints() const;
  void save_endpoint(const SherpaEndpoint& endpoint);
  bool delete_endpoint(const std::string& id);
  // Puts back a list taken with list_endpoints: a change whose store failed is taken back.
  void restore_endpoints(std::vector<SherpaEndpoint> endpoints);
  // Held across a change and the store of the list after it, so the stored value is always the list
  // after the latest change.
  std::mutex& persist_mutex() { return persist_m_; }

  void init_transcription_task(std::string audio_path, std::string original_name, std::string model_name);
  void update_transcription_task(TranscriptionPhase phase, std::uint8_t progress, std::string message);
  void fail_transcription_task(std::string message);
  void cancel_transcription_task();
  void complete_transcription_task(std::string storage_filename, std::int64_t history_id);
  void reset_transcription_task();
  TranscriptionTaskState get_transcription_task() const;

  // The one-transcription guard: true when this caller took it.
  bool try_begin() { bool expected = false; return is_transcribing_.compare_exchange_strong(expected, true, std::memory_order_acquire); }
  // Gives the guard back, then clears a cancel request.
  void end() {
    is_transcribing_.store(false, std::memory_order_release);
    cancel_requested_->store(false);
  }
  bool is_transcribing() const { return is_transcribing_.load(); }
  const std::shared_ptr<std::atomic<bool>>& cancel_requested() const { return cancel_requested_; }

private:
  mutable std::shared_mutex endpoints_m_;
  std::vector<SherpaEndpoint> endpoints_;
  std::mutex persist_m_;
  std::shared_ptr<std::atomic<bool>> cancel_requested_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> is_transcribing_{false};
  mutable std::shared_mutex task_m_;
  TranscriptionTaskState task_;
};

}  // namespace tavrin_app_lib::asr::offline_state
