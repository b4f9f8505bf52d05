/*
 * Keeps the endpoint list and the record of the current transcription task in memory. Each has its
 * own shared mutex, so polling the task doesn't wait for an endpoint edit. Readers get copies, so
 * no reference outlives its lock. Storing the list is left to the callers that change it.
 */
#include "tavrin/asr/offline_state.hpp"

#include <algorithm>

namespace tavrin_app_lib::asr::offline_state {

OfflineAsrState::OfflineAsrState(std::vector<SherpaEndpoint> endpoints) : endpoints_(std::move(endpoints)) {}

std::optional<SherpaEndpoint> OfflineAsrState::find_endpoint(const std::string& id) const {
  std::shared_lock lock(endpoints_m_);
  for (const auto& e : endpoints_)
    if (e.id == id) return e;
  return std::nullopt;
}

std::vector<SherpaEndpoint> OfflineAsrState::list_endpoints() const {
  std::shared_lock lock(endpoints_m_);
  return endpoints_;
}

// Replaces the endpoint with the same id in place, so its position in the list stays; an unknown
// id is appended.
void OfflineAsrState::save_endpoint(const SherpaEndpoint& endpoint) {
  std::unique_lock lock(endpoints_m_);
  for (auto& e : endpoints_)
    if (e.id == endpoint.id) {
      e = endpoint;
      return;
    }
  endpoints_.push_back(endpoint);
}

// False means that no endpoint had this id and the list is unchanged.
bool OfflineAsrState::delete_endpoint(const std::string& id) {
  std::unique_lock lock(endpoints_m_);
  return std::erase_if(endpoints_, [&](const SherpaEndpoint& e) { return e.id == id; }) > 0;
}

void OfflineAsrState::restore_endpoints(std::vector<SherpaEndpoint> endpoints) {
  std::unique_lock lock(endpoints_m_);
  endpoints_ = std::move(endpoints);
}

void OfflineAsrState::init_transcription_task(std::string audio_path, std::string original_name, std::string model_name) {
  std::unique_lock lock(task_m_);
  task_.phase = TranscriptionPhase::Preprocessing;
  task_.progress = 0;
  task_.message = "准备中...";
  task_.audio_path = std::move(audio_path);
  task_.original_name = std::move(original_name);
  task_.model_name = std::move(model_name);
  // Results of the run before are dropped, or a new task would still show the old error, file name
  // or history id.
  task_.error.reset();
  task_.storage_filename.reset();
  task_.history_id.reset();
}

void OfflineAsrState::update_transcription_task(TranscriptionPhase phase, std::uint8_t progress, std::string message) {
  std::unique_lock lock(task_m_);
  task_.phase = phase;
  task_.progress = progress;
  task_.message = std::move(message);
}

void OfflineAsrState::fail_transcription_task(std::string message) {
  std::unique_lock lock(task_m_);
  // `progress` isn't touched, so the record shows how far the run got: a failure in saving leaves
  // it at 95.
  task_.phase = TranscriptionPhase::Failed;
  task_.error = message;
  task_.message = std::move(message);
}

void OfflineAsrState::cancel_transcription_task() {
  std::unique_lock lock(task_m_);
  task_.phase = TranscriptionPhase::Cancelled;
  task_.message = "已取消";
}

void OfflineAsrState::complete_transcription_task(std::string storage_filename, std::int64_t history_id) {
  std::unique_lock lock(task_m_);
  task_.phase = TranscriptionPhase::Completed;
  task_.progress = 100;
  task_.message = "转写完成";
  task_.storage_filename = std::move(storage_filename);
  task_.history_id = history_id;
}

void OfflineAsrState::reset_transcription_task() {
  std::unique_lock lock(task_m_);
  task_ = TranscriptionTaskState{};
}

TranscriptionTaskState OfflineAsrState::get_transcription_task() const {
  std::shared_lock lock(task_m_);
  return task_;
}

}  // namespace tavrin_app_lib::asr::offline_state
