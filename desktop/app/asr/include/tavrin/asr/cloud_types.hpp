// Records of cloud recognition shared with local recognition.
#pragma once

#include <common/record_decl.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace desktop::interface::v1 {
// Declarations are enough here because the converters at the end of this file take these messages
// by reference. Users of the records are spared the protocol headers, while code that reads a
// message's fields must include its definition.
class AsrLanguageOption;
class AsrModelInfo;
class ListAsrModelsResponse;
class GetAsrQuotaResponse;
}  // namespace desktop::interface::v1

namespace tavrin_app_lib::asr::cloud_types {

// The declaration order is tied to the protocol numbers 1, 2 and 3, so a new model belongs at the
// end. The mapping does not round-trip for unknown numbers: 7 becomes QwenAudioAsr, which goes
// back out as 1.
enum class AsrModel { QwenAudioAsr, ParaformerV2, Doubao2 };
TAVRIN_ENUM(AsrModel, "tavrin_app_lib::asr::cloud_types", " 云端识别模型（与云端协议的模型编号一一对应）",
            TAVRIN_VARIANT_DOC(QwenAudioAsr, "qwenAudioAsr",
                               " Qwen-Audio：推荐（默认），7 种方言 20 种口音、30 种语言、任意采样率、最长 12 小时，支持说话人分离与请求级热词"),
            TAVRIN_VARIANT_DOC(ParaformerV2, "paraformerV2", " Paraformer-V2：经济档，zh/en/ja/yue/ko/de/fr/ru，支持去除口语词"),
            TAVRIN_VARIANT_DOC(Doubao2, "doubao2", " 豆包 2.0（火山引擎）：13 种语言，热词通过语料上传提供"));
// The model of a protocol number: 2 Paraformer-V2, 3 Doubao 2.0, every other number Qwen-Audio.
AsrModel model_from_number(std::int32_t number);
// 1, 2, 3 in declaration order.
std::int32_t model_number(AsrModel model);

// Shares its name with the protocol message declared above; the namespace tells them apart, so
// qualify the name where both are visible. Local recognition reuses this record in
// OfflineModelInfo.
struct AsrLanguageOption {
  std::string code;
  std::string name;
  // AsrModelInfo's defaulted comparison relies on this one to compare hintable_languages.
  friend bool operator==(const AsrLanguageOption&, const AsrLanguageOption&) = default;
};
TAVRIN_RECORD(AsrLanguageOption, "tavrin_app_lib::asr::cloud_types", " 可作为语言提示的语言",
              TAVRIN_FIELD_DOC(code, " 语言代码，如 zh、en、ja"),
              TAVRIN_FIELD_DOC(name, " 语言的显示名"));


struct AsrModelInfo {
  AsrModel model = AsrModel::QwenAudioAsr;
  std::string display_name;
  std::string description;
  // Held as an integer so that sums stay exact: 90 minutes at 2 make 180, which is ¥1.80.
  std::int32_t price_per_minute = 0;
  std::string supported_languages;
  bool supports_diarization = false;
  std::int32_t max_duration_hours = 0;
  bool is_recommended = false;
  // The order takes part in equality, so the same languages in another order make two infos
  // unequal.
  std::vector<AsrLanguageOption> hintable_languages;
  bool supports_disfluency_removal = false;
  bool supports_hotwords = false;
  // Read supports_hotwords first. A plain min(count, max_hotwords) would drop the whole list when
  // the server declared no limit and this is 0.
  std::int32_t max_hotwords = 0;
  std::string hotwords_description;
  bool supports_speaker_count = false;
  std::string billing_description;
  friend bool operator==(const AsrModelInfo&, const AsrModelInfo&) = default;
};
TAVRIN_RECORD(AsrModelInfo, "tavrin_app_lib::asr::cloud_types", " 云端识别模型的信息（服务端描述）",
              TAVRIN_FIELD_DOC(model, " 模型"),
              TAVRIN_FIELD_DOC(display_name, " 显示名"),
              TAVRIN_FIELD_DOC(description, " 描述"),
              TAVRIN_FIELD_DOC(price_per_minute, " 每分钟价格（分，1 = ¥0.01）"),
              TAVRIN_FIELD_DOC(supported_languages, " 支持的语言（描述文本，非列表）"),
              TAVRIN_FIELD_DOC(supports_diarization, " 是否支持说话人分离"),
              TAVRIN_FIELD_DOC(max_duration_hours, " 最长音频时长（小时）"),
              TAVRIN_FIELD_DOC(is_recommended, " 是否推荐"),
              TAVRIN_FIELD_DOC(hintable_languages, " 可作为语言提示的语言（服务端顺序）"),
              TAVRIN_FIELD_DOC(supports_disfluency_removal, " 是否支持去除口语词（仅 Paraformer-V2）"),
              TAVRIN_FIELD_DOC(supports_hotwords, " 是否支持请求级热词"),
              TAVRIN_FIELD_DOC(max_hotwords, " 每次请求最多热词数（仅 supportsHotwords 时有意义；0 表示服务端未声明上限）"),
              TAVRIN_FIELD_DOC(hotwords_description, " 热词规则说明"),
              TAVRIN_FIELD_DOC(supports_speaker_count, " 是否可指定说话人数"),
              TAVRIN_FIELD_DOC(billing_description, " 计费说明"));

struct AsrModelsResponse {
  std::vector<AsrModelInfo> models;
  // Nothing in the record ties this to models: a defaulted response names QwenAudioAsr while its
  // list is empty, so look the model up before using its details.
  AsrModel default_model = AsrModel::QwenAudioAsr;
  friend bool operator==(const AsrModelsResponse&, const AsrModelsResponse&) = default;
};
TAVRIN_RECORD(AsrModelsResponse, "tavrin_app_lib::asr::cloud_types", " 云端识别模型列表",
              TAVRIN_FIELD_DOC(models, " 可用模型（服务端顺序）"),
              TAVRIN_FIELD_DOC(default_model, " 服务端默认（推荐）模型"));

// The three second counts are stored independently; the record does not enforce that remaining and
// used add up to total.
struct AsrQuota {
  std::int64_t remaining_seconds = 0;
  std::int64_t used_seconds = 0;
  std::int64_t total_seconds = 0;
  std::string quota_type;
  // Empty means that no expiry was given, which differs from 0, a real moment at the start of
  // 1970.
  std::optional<std::int64_t> expires_at;
};
TAVRIN_RECORD(AsrQuota, "tavrin_app_lib::asr::cloud_types", " 用户的识别时长额度",
              TAVRIN_FIELD_DOC(remaining_seconds, " 剩余秒数"),
              TAVRIN_FIELD_DOC(used_seconds, " 已用秒数"),
              TAVRIN_FIELD_DOC(total_seconds, " 总秒数"),
              TAVRIN_FIELD_DOC(quota_type, " 额度类型：free 或 paid"),
              TAVRIN_FIELD_DOC(expires_at, " 到期时间（Unix 秒，付费套餐）"));

// The four converters return plain values with no error channel, so an unexpected message has to
// end up as some valid record. The results own their strings and do not depend on the message
// staying alive.
AsrLanguageOption language_from_proto(const desktop::interface::v1::AsrLanguageOption& m);
AsrModelInfo model_info_from_proto(const desktop::interface::v1::AsrModelInfo& m);
AsrModelsResponse models_from_proto(const desktop::interface::v1::ListAsrModelsResponse& m);
AsrQuota quota_from_proto(const desktop::interface::v1::GetAsrQuotaResponse& m);

}  // namespace tavrin_app_lib::asr::cloud_types
