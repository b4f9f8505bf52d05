/*
 * Turns the cloud protocol's model, quota and task-state messages into the app's own records. The
 * number mappings are total: an unknown model number or state falls back to a fixed value instead
 * of failing, so a newer server cannot break the conversion. A model list is built from its inner
 * messages outwards, with languages inside models and models inside the response.
 */
#include "tavrin/asr/cloud_types.hpp"

#include <desktop/interface/v1/asr.pb.h>

namespace tavrin_app_lib::asr::cloud_types {

// Numbers other than 2 and 3, including 0 and negatives, become QwenAudioAsr. An unknown model
// therefore does not survive a round trip: 7 comes in as QwenAudioAsr and goes out through
// model_number as 1.
AsrModel model_from_number(std::int32_t number) {
  if (number == 2) return AsrModel::ParaformerV2;
  if (number == 3) return AsrModel::Doubao2;
  return AsrModel::QwenAudioAsr;
}

std::int32_t model_number(AsrModel model) {
  switch (model) {
    case AsrModel::QwenAudioAsr: return 1;
    case AsrModel::ParaformerV2: return 2;
    case AsrModel::Doubao2: return 3;
  }
  // Reached only when the enum holds a value outside its enumerators; it gives the same fallback
  // as model_from_number.
  return 1;
}

AsrLanguageOption language_from_proto(const desktop::interface::v1::AsrLanguageOption& m) { return {m.code(), m.name()}; }

AsrModelInfo model_info_from_proto(const desktop::interface::v1::AsrModelInfo& m) {
  AsrModelInfo out;
  out.model = model_from_number(m.model());
  out.display_name = m.display_name();
  out.description = m.description();
  out.price_per_minute = m.price_per_minute();
  out.supported_languages = m.supported_languages();
  out.supports_diarization = m.supports_diarization();
  out.max_duration_hours = m.max_duration_hours();
  out.is_recommended = m.is_recommended();
  for (const auto& l : m.hintable_languages()) out.hintable_languages.push_back(language_from_proto(l));
  out.supports_disfluency_removal = m.supports_disfluency_removal();
  out.supports_hotwords = m.supports_hotwords();
  out.max_hotwords = m.max_hotwords();
  out.hotwords_description = m.hotwords_description();
  out.supports_speaker_count = m.supports_speaker_count();
  out.billing_description = m.billing_description();
  return out;
}

AsrModelsResponse models_from_proto(const desktop::interface::v1::ListAsrModelsResponse& m) {
  AsrModelsResponse out;
  for (const auto& info : m.models()) out.models.push_back(model_info_from_proto(info));
  out.default_model = model_from_number(m.default_model());
  return out;
}

AsrQuota quota_from_proto(const desktop::interface::v1::GetAsrQuotaResponse& m) {
  AsrQuota out;
  out.remaining_seconds = m.remaining_seconds();
  out.used_seconds = m.used_seconds();
  out.total_seconds = m.total_seconds();
  out.quota_type = m.quota_type();
  // Left unset when the quota carries no expiry, so that case is not mistaken for time 0.
  if (m.has_expires_at()) out.expires_at = m.expires_at().seconds();
  return out;
}

}  // namespace tavrin_app_lib::asr::cloud_types

#include "tavrin/asr/cloud_tasks.hpp"

namespace tavrin_app_lib::asr::cloud_types {

AsrTaskState state_from_number(std::int32_t status) {
  // The unsigned cast turns a negative status into a large number, which lands in default together
  // with 0, 1 and values above 4.
  switch (static_cast<std::uint32_t>(status)) {
    case 2: return AsrTaskState::Processing;
    case 3: return AsrTaskState::Completed;
    case 4: return AsrTaskState::Failed;
    default: return AsrTaskState::Pending;
  }
}

}  // namespace tavrin_app_lib::asr::cloud_types
