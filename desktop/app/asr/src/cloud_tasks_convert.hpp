// Conversions between the task records and the cloud protocol's messages.
#pragma once

#include <desktop/interface/v1/asr.pb.h>

#include <string>

#include "tavrin/asr/cloud_tasks.hpp"

namespace tavrin_app_lib::asr::cloud_types {

namespace pb = ::desktop::interface::v1;

inline std::int64_t seconds_of(const google::protobuf::Timestamp& t) { return t.seconds(); }

// Status passes through state_from_number, so a number other than 2, 3 or 4 arrives as Pending.
// The error starts as nullopt and is filled only when the message carries the field, which keeps a
// present but empty error distinct from none.
inline AsrTaskStatusInfo from_proto(const pb::AsrTaskStatusInfo& m) {
  AsrTaskStatusInfo out{m.task_id(), state_from_number(m.status()), m.progress(), m.message(), std::nullopt};
  if (m.has_error()) out.error = m.error();
  return out;
}

inline AsrFileInfo from_proto(const pb::AsrFileInfo& m) {
  AsrFileInfo out{m.file_index(), m.filename(), m.duration_ms(), state_from_number(m.status()), std::nullopt, std::nullopt};
  if (m.has_actual_duration_ms()) out.actual_duration_ms = m.actual_duration_ms();
  if (m.has_error_message()) out.error_message = m.error_message();
  return out;
}

inline AsrTaskListItem from_proto(const pb::AsrTaskInfo& m) {
  AsrTaskListItem out;
  out.task_id = m.task_id();
  out.model = model_from_number(m.model());
  out.status = state_from_number(m.status());
  // The record's created_at holds a plain number, so a missing timestamp becomes 0, while a
  // missing completed_at on the next line stays unset.
  out.created_at = m.has_created_at() ? m.created_at().seconds() : 0;
  if (m.has_completed_at()) out.completed_at = m.completed_at().seconds();
  out.file_count = m.file_count();
  out.total_duration_ms = m.total_duration_ms();
  out.total_actual_duration_ms = m.total_actual_duration_ms();
  if (m.has_settled_balance()) out.settled_balance = m.settled_balance();
  for (const auto& f : m.files()) out.files.push_back(from_proto(f));
  return out;
}

inline AsrFileResultInfo from_proto(const pb::AsrFileResultInfo& m) {
  // Values are positional and must follow the field order of AsrFileResultInfo. Status is copied
  // as received here, not mapped by state_from_number as in the other conversions.
  AsrFileResultInfo out{m.file_index(), m.filename(), m.transcription_url(), m.duration_ms(), m.actual_duration_ms(), m.status(),
                        std::nullopt};
  if (m.has_error_message()) out.error_message = m.error_message();
  return out;
}

inline AsrTranscriptionResult from_proto(const pb::GetAsrResultResponse& m) {
  AsrTranscriptionResult out;
  out.task_id = m.task_id();
  out.model = model_from_number(m.model());
  out.detected_language = m.detected_language();
  for (const auto& r : m.results()) out.results.push_back(from_proto(r));
  out.total_duration_ms = m.total_duration_ms();
  out.total_actual_duration_ms = m.total_actual_duration_ms();
  out.total_billed_duration_minutes = m.total_billed_duration_minutes();
  // Read without a presence check, unlike the list item's balance, so an unset value arrives as
  // the field's default.
  out.settled_balance = m.settled_balance();
  return out;
}

// Fields 2 to 8 of both creation requests.
template <class Req>
void fill_options(Req& req, const std::optional<AsrTranscribeOptions>& options, const std::string& idempotency_key) {
  // The model is set on each request. With no options, or options without a model, it is 1, the
  // number model_number gives for QwenAudioAsr.
  req.set_model(options && options->model ? model_number(*options->model) : 1);
  if (options) {
    // Each setter runs only for a value the caller gave, so an explicit false or 0 is still
    // written while an absent option leaves the field untouched.
    if (options->language) req.set_language(*options->language);
    if (options->enable_diarization) req.set_enable_diarization(*options->enable_diarization);
    if (options->speaker_count) req.set_speaker_count(*options->speaker_count);
    if (options->disfluency_removal_enabled) req.set_disfluency_removal_enabled(*options->disfluency_removal_enabled);
    if (options->hotwords)
      for (const auto& h : *options->hotwords) req.add_hotwords(h);
  }
  // An empty key means none was given, and the field stays unset.
  if (!idempotency_key.empty()) req.set_idempotency_key(idempotency_key);
}

}  // namespace tavrin_app_lib::asr::cloud_types
