/*
 * Holds the data that the video commands exchange with the front end: what the cloud's catalogue
 * offers, what a creation request asks for, and what a task reports back. Catalogue, result and
 * history records are filled from the cloud's messages in commands.cpp, while a request travels
 * the other way, from its record into a message. Several records are filled there by position, so
 * the order of their members is part of how they work. The four generation modes recur as an enum,
 * as the alternatives of two variants and as map keys, and these must stay in step.
 */
#pragma once
// Video generation records: the video model list with its per-mode constraints and prices, the Kling
// subject elements, the request records of the four modes, and the task, result and history records.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/record_decl.hpp"
#include "tavrin/media/media_ref.hpp"
#include "tavrin/image/types.hpp"
#include "tavrin/param_spec/parameters.hpp"

namespace tavrin_app_lib::video::types {

using common::kDefault;
using image::types::EnumOption;
using image::types::Int32Range;
using image::types::MediaInputConstraint;

// The order T2v, I2v, R2v, V2v is also that of the alternatives in VideoCommand and
// VideoHistoryItem. A mode added here needs its counterpart in both variants and in the code that
// visits or switches over them.
enum class VideoMode { T2v, I2v, R2v, V2v };
TAVRIN_ENUM(VideoMode, "tavrin_app_lib::video::types", "", TAVRIN_VARIANT(T2v, "t2v"), TAVRIN_VARIANT(I2v, "i2v"),
            TAVRIN_VARIANT(R2v, "r2v"), TAVRIN_VARIANT(V2v, "v2v"));

// Filled by position in resolution_price_from_proto. The two flags are both bool, so swapping them
// would still compile and would attach prices to the wrong requests.
struct VideoResolutionPrice {
  bool audio = false;
  bool has_reference_video = false;
  // Whole fen for one second of output, so 60 here means 0.60 yuan per second. Task costs further
  // down use 64 bits, this rate 32.
  std::int32_t price_per_second_fen = 0;
  friend bool operator==(const VideoResolutionPrice&, const VideoResolutionPrice&) = default;
};
TAVRIN_RECORD(VideoResolutionPrice, "tavrin_app_lib::video::types", " 分辨率档位的一条价格（audio × hasReferenceVideo 笛卡尔积之一）",
              TAVRIN_FIELD_DOC(audio, " 开启声音生成时适用"),
              TAVRIN_FIELD_DOC(has_reference_video, " 请求带参考视频时适用"),
              TAVRIN_FIELD_DOC(price_per_second_fen, " 每秒输出价格（分）"));

// The first three strings are filled by position and the prices appended afterwards. A complete
// list has four rows, one for each pairing of the two flags, and a request matches the row whose
// flags both equal its own.
struct VideoResolutionOption {
  std::string value;
  std::string label;
  std::string applies_when;
  std::vector<VideoResolutionPrice> prices;
  friend bool operator==(const VideoResolutionOption&, const VideoResolutionOption&) = default;
};
TAVRIN_RECORD(VideoResolutionOption, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(value), TAVRIN_FIELD(label),
              TAVRIN_FIELD(applies_when),
              TAVRIN_FIELD_DOC(prices, " 本档位价格的完整笛卡尔积（audio × hasReferenceVideo），前端按当前请求匹配"));

// The slots are optional because absence has a meaning of its own: an empty slot says the mode
// does not take that input, while a present one with zero limits is still a slot.
// mode_constraint_from_proto sets the members by name, so their order is free here.
struct VideoModeConstraint {
  std::string prompt_required_when;
  std::string prompt_supported_when;
  bool negative_prompt_supported = false;
  bool audio_supported = false;
  // Empty when the cloud sent no range, which differs from a range whose numbers are zero.
  std::optional<Int32Range> duration_range;
  // When this list has entries it narrows the choice to them: with 5 and 10 listed, 7 is not
  // allowed even if duration_range spans it.
  std::vector<std::int32_t> duration_options;
  std::vector<EnumOption> aspect_ratios;
  std::string default_aspect_ratio;
  std::vector<VideoResolutionOption> resolutions;
  std::optional<MediaInputConstraint> first_frame_input;
  std::optional<MediaInputConstraint> last_frame_input;
  std::optional<MediaInputConstraint> reference_image_input;
  std::optional<MediaInputConstraint> reference_video_input;
  // A joint limit for images and videos, on top of what the separate slots allow. With 5 here,
  // three images leave room for two videos. Zero means no joint limit, so test for it before
  // comparing a count.
  std::int32_t image_video_total_max = 0;
  std::optional<MediaInputConstraint> audio_url_input;
  std::optional<MediaInputConstraint> driving_audio_input;
  std::optional<MediaInputConstraint> bound_audio_input;
  std::optional<MediaInputConstraint> standalone_audio_input;
  std::optional<MediaInputConstraint> source_video_input;
  bool supports_last_frame = false;
  std::optional<param_spec::ParamSchema> extra_schema;
  // The defaulted comparison covers each member. A new member whose type has no equality would
  // make this operator deleted, and the same would follow for VideoModelInfo and
  // VideoModelsResponse, which contain this record.
  friend bool operator==(const VideoModeConstraint&, const VideoModeConstraint&) = default;
};
TAVRIN_RECORD(VideoModeConstraint, "tavrin_app_lib::video::types",
              " 单个模式的全部一级约束、媒体槽位与二级（模型私有）参数 schema",
              TAVRIN_FIELD_DOC(prompt_required_when,
                               " prompt 必填条件：空串 = 始终必填；\"false\" = 从不必填；否则为表达式"),
              TAVRIN_FIELD_DOC(prompt_supported_when,
                               " prompt 输入显示条件：空串 = 始终显示；\"false\" = 隐藏"),
              TAVRIN_FIELD(negative_prompt_supported), TAVRIN_FIELD(audio_supported),
              TAVRIN_FIELD_DOC(duration_range, " 输出时长范围（秒）与默认值"),
              TAVRIN_FIELD_DOC(duration_options, " 非空时时长只能取这些离散值（秒）"),
              TAVRIN_FIELD(aspect_ratios),
              TAVRIN_FIELD_EX(default_aspect_ratio,
                              " 本模式默认画幅；空串 = 回退到模型的 defaultAspectRatio", kDefault),
              TAVRIN_FIELD(resolutions),
              TAVRIN_FIELD_DOC(first_frame_input, " i2v 首帧图片槽位；null = 无此槽位"),
              TAVRIN_FIELD_DOC(last_frame_input, " 尾帧图片的格式与尺寸限制"),
              TAVRIN_FIELD_DOC(reference_image_input, " 参考图；v2v 时为源视频之外的参考图"),
              TAVRIN_FIELD_DOC(reference_video_input, " 参考视频"),
              TAVRIN_FIELD_DOC(image_video_total_max, " 图片与视频合计数量上限；0 = 不限"),
              TAVRIN_FIELD_DOC(audio_url_input, " t2v：整段视频的伴随音频"),
              TAVRIN_FIELD_DOC(driving_audio_input, " i2v：驱动口型或动作的音频"),
              TAVRIN_FIELD_DOC(bound_audio_input, " r2v：绑定到单个参考的音频"),
              TAVRIN_FIELD_DOC(standalone_audio_input, " r2v：独立于参考的音频列表"),
              TAVRIN_FIELD_DOC(source_video_input, " v2v：被编辑或转换的源视频"),
              TAVRIN_FIELD_EX(supports_last_frame, " 本模式是否接受尾帧（仅 i2v 使用）", kDefault),
              TAVRIN_FIELD_DOC(extra_schema, " Tier-2 (model private) param schema"));

// One entry of the catalogue. Facts about the model as a whole sit here, and what depends on the
// mode sits in modes, so a default such as the aspect ratio may be overridden by the chosen mode's
// own value.
struct VideoModelInfo {
  std::string model_id;
  std::string brand;
  std::string brand_display_name;
  std::string display_name;
  std::string description;
  bool is_recommended = false;
  bool supports_kling_elements = false;
  bool supports_multi_shot = false;
  std::string multi_shot_applies_when;
  // A present key means the mode is supported, so look modes up with find or contains. Using
  // operator[] on a missing key would insert an empty constraint and make the mode look supported.
  std::map<std::string, VideoModeConstraint> modes;  // written in key order
  std::string default_resolution;
  std::string default_aspect_ratio;
  // Together with the denominator this forms a fraction. Both are 0 when the rule does not apply,
  // so the denominator has to be tested before any division.
  std::int32_t min_billable_numerator_when_ref_video = 0;
  std::int32_t min_billable_denominator_when_ref_video = 0;
  std::map<std::string, std::string> input_video_billing;
  friend bool operator==(const VideoModelInfo&, const VideoModelInfo&) = default;
};
TAVRIN_RECORD(VideoModelInfo, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(model_id), TAVRIN_FIELD(brand),
              TAVRIN_FIELD(brand_display_name), TAVRIN_FIELD(display_name), TAVRIN_FIELD(description),
              TAVRIN_FIELD(is_recommended), TAVRIN_FIELD(supports_kling_elements),
              TAVRIN_FIELD_EX(supports_multi_shot,
                              " 是否支持多镜头分镜（仅 Kling 系列为 true）", kDefault),
              TAVRIN_FIELD_EX(multi_shot_applies_when,
                              " 可开启多镜头的条件表达式；空串 = 始终可开启", kDefault),
              TAVRIN_FIELD_DOC(modes, " 按模式（t2v / i2v / r2v / v2v）的约束；缺少的键 = 不支持该模式"),
              TAVRIN_FIELD_DOC(default_resolution, " 默认分辨率（服务端目录透传）"),
              TAVRIN_FIELD(default_aspect_ratio),
              TAVRIN_FIELD_EX(min_billable_numerator_when_ref_video,
                              " 带参考视频时最低计费时长的分子；与分母同为 0 = 无此规则", kDefault),
              TAVRIN_FIELD_EX(min_billable_denominator_when_ref_video,
                              " 带参考视频时最低计费时长的分母", kDefault),
              TAVRIN_FIELD_EX(input_video_billing,
                              " 按模式（r2v / v2v）的输入视频计费方式：\"full\" 或 \"wan_capped\"；缺少 = 不计费",
                              kDefault));

// default_model is the cloud's own choice, copied beside the list. Nothing here ties it to an
// entry of models, so a lookup by that id should allow for no match.
struct VideoModelsResponse {
  std::vector<VideoModelInfo> models;
  std::string default_model;
  friend bool operator==(const VideoModelsResponse&, const VideoModelsResponse&) = default;
};
TAVRIN_RECORD(VideoModelsResponse, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(models), TAVRIN_FIELD(default_model));
TAVRIN_RECORD_COMPILED(VideoModelsResponse);

// Filled by position from a tag's id and name. Both are strings, so a swap would compile.
struct KlingElementTag {
  std::string id;
  std::string name;
};
TAVRIN_RECORD(KlingElementTag, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(id), TAVRIN_FIELD(name));

// Filled by position up to status, with the tags appended afterwards. Keep the member order in
// step with kling_element_from_proto: most neighbours are strings and would change places without
// a compile error.
struct KlingElement {
  // The number that goes into KlingExtras::element_ids when a request uses this element.
  std::int64_t element_id = 0;
  std::string element_name;
  std::string element_description;
  std::string element_type;
  std::string frontal_image_url;
  std::vector<std::string> refer_image_urls;
  std::string owned_by;
  std::string status;
  std::vector<KlingElementTag> tag_list;
};
TAVRIN_RECORD(KlingElement, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(element_id), TAVRIN_FIELD(element_name),
              TAVRIN_FIELD(element_description), TAVRIN_FIELD(element_type),
              TAVRIN_FIELD_DOC(frontal_image_url, " 主图（公网 CDN 地址）"),
              TAVRIN_FIELD_DOC(refer_image_urls, " 其它参考图（公网 CDN 地址）"),
              TAVRIN_FIELD(owned_by), TAVRIN_FIELD(status), TAVRIN_FIELD(tag_list));

// The page number and size are those of the cloud's reply, not a copy of what the caller asked
// for, so they can differ from the arguments.
struct ListKlingElementsResponse {
  std::vector<KlingElement> elements;
  std::int32_t page_num = 0;
  std::int32_t page_size = 0;
};
TAVRIN_RECORD(ListKlingElementsResponse, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(elements),
              TAVRIN_FIELD(page_num), TAVRIN_FIELD(page_size));

// ---------------------------------------------------------------------------------------------
// Requests (read only)

using media::MediaRef;

// For a command of 10 seconds, shots with index 1, 2 and 3 and durations 3, 3 and 4 fit exactly,
// as their sum is 10. The values go into the message as they stand.
struct KlingMultiShotSegment {
  std::int32_t index = 0;
  std::string prompt;
  std::int32_t duration = 0;
};
TAVRIN_RECORD(KlingMultiShotSegment, "tavrin_app_lib::video::types", " Kling 自定义分镜的一个镜头",
              TAVRIN_FIELD_DOC(index, " 镜头序号，从 1 开始递增"),
              TAVRIN_FIELD_DOC(prompt, " 镜头提示词，最长 512 字符（云端截断）"),
              TAVRIN_FIELD_DOC(duration, " 镜头时长（秒），1 到命令的 duration；各镜头合计不超过 duration"));

// multi_shot is the switch for the two members after it: shot_type is needed once it is true, and
// multi_prompt belongs to the "customize" type. With the defaults the record describes a single
// shot without elements.
struct KlingExtras {
  // Order matters, because the prompt refers to elements by position counted from 1. With the ids
  // 11 and 22 here, ${element:2} in the prompt means 22, so sorting or removing duplicates would
  // change what the prompt says.
  std::vector<std::int64_t> element_ids;
  bool multi_shot = false;
  std::string shot_type;
  std::vector<KlingMultiShotSegment> multi_prompt;
};
TAVRIN_RECORD(KlingExtras, "tavrin_app_lib::video::types", " Kling 专属参数（仅 supportsKlingElements 为 true 的模型）；{} 亦合法",
              TAVRIN_FIELD_EX(element_ids, " 主体 elementId 列表；prompt 中 ${element:N} 指第 N 个（从 1 计）", kDefault),
              TAVRIN_FIELD_EX(multi_shot, " 多镜头分镜；false = 单镜头；true 时需要 shotType", kDefault),
              TAVRIN_FIELD_EX(shot_type, " multiShot 为 true 时：\"intelligence\"（模型按 prompt 规划）或 \"customize\"（按 multiPrompt）；否则为空", kDefault),
              TAVRIN_FIELD_EX(multi_prompt, " shotType 为 \"customize\" 时的 1 到 6 个镜头", kDefault));

// Clip and length are separate: a clip with length 0 is a valid state and means that nobody
// measured it, not that it is silent or empty.
struct WanT2vExtras {
  std::optional<MediaRef> audio_url;
  std::int32_t audio_url_duration_seconds = 0;
};
TAVRIN_RECORD(WanT2vExtras, "tavrin_app_lib::video::types", " Wan 文生视频专属：整段视频的伴随音频", TAVRIN_FIELD(audio_url),
              TAVRIN_FIELD_EX(audio_url_duration_seconds, " 音频时长（秒），0 = 未测量", kDefault));

// Same shape as the text-to-video extras but with other field names, as this audio drives the
// picture instead of accompanying it. The two go into different members of different messages.
struct WanI2vExtras {
  std::optional<MediaRef> driving_audio;
  std::int32_t driving_audio_duration_seconds = 0;
};
TAVRIN_RECORD(WanI2vExtras, "tavrin_app_lib::video::types", " Wan 图生视频专属：驱动口型与动作的音频", TAVRIN_FIELD(driving_audio),
              TAVRIN_FIELD_EX(driving_audio_duration_seconds, " 音频时长（秒），0 = 未测量", kDefault));

// Belongs to a single VideoReference and not to the command, so two references in one request can
// have different voices.
struct WanReferenceExtras {
  std::optional<MediaRef> bound_audio;
  std::int32_t bound_audio_duration_seconds = 0;
};
TAVRIN_RECORD(WanReferenceExtras, "tavrin_app_lib::video::types", " Wan 专属：绑定到该参考主体的音频", TAVRIN_FIELD(bound_audio),
              TAVRIN_FIELD_EX(bound_audio_duration_seconds, " 音频时长（秒），0 = 未测量", kDefault));

// Two parallel lists: entry i of the durations describes entry i of the audio. With clips A and B
// of 5 and 8 seconds the second list is 5, 8. Whoever removes or reorders a clip must do the same
// to its duration, since position is the only link.
struct SeedanceR2vExtras {
  std::vector<MediaRef> standalone_audio;
  std::vector<std::int32_t> standalone_audio_durations_seconds;
};
TAVRIN_RECORD(SeedanceR2vExtras, "tavrin_app_lib::video::types", " Seedance 2.0 及以后（brand doubao）专属：属于整段视频的独立音频",
              TAVRIN_FIELD_EX(standalone_audio, "", kDefault),
              TAVRIN_FIELD_EX(standalone_audio_durations_seconds,
                              " 每段音频的时长（秒），与 standaloneAudio 按位置对应，上传前由前端测量", kDefault));

// Reaches the cloud only with a video reference. reference_to_proto leaves it out for an image,
// which has no sound to keep.
struct KlingReferenceExtras {
  bool keep_original_sound = false;
};
TAVRIN_RECORD(KlingReferenceExtras, "tavrin_app_lib::video::types", " Kling 专属：参考视频的选项",
              TAVRIN_FIELD_EX(keep_original_sound, " 保留参考视频原声", kDefault));

// Chooses the member of the cloud's reference message that receives the medium. The kind comes
// from the request and is not worked out from the medium.
enum class VideoReferenceKind { Image, Video };
TAVRIN_ENUM(VideoReferenceKind, "tavrin_app_lib::video::types", " 参考媒体的类型", TAVRIN_VARIANT(Image, "image"), TAVRIN_VARIANT(Video, "video"));

// kind decides which of the other members count. For an image, video_duration_seconds and
// kling_extras are ignored during conversion, while media and wan_extras are used for both kinds.
struct VideoReference {
  VideoReferenceKind kind = VideoReferenceKind::Image;
  MediaRef media;
  std::int32_t video_duration_seconds = 0;
  std::optional<WanReferenceExtras> wan_extras;
  std::optional<KlingReferenceExtras> kling_extras;
};
TAVRIN_RECORD(VideoReference, "tavrin_app_lib::video::types", " 参考生视频（r2v）的一个参考：图片或视频", TAVRIN_FIELD(kind), TAVRIN_FIELD(media),
              TAVRIN_FIELD_EX(video_duration_seconds,
                              " 参考视频时长（秒），云端据此预估冻结金额；图片参考或 0 = 按输出估算", kDefault),
              TAVRIN_FIELD_EX(wan_extras, "", kDefault),
              TAVRIN_FIELD_EX(kling_extras, "", kDefault));

// Shares eight member names with the other three commands: prompt, negative_prompt, aspect_ratio,
// resolution, duration, audio, extra_params and kling_extras. common_into reads them by name
// through a template, so renaming one in a single command stops the build there.
// completion_snapshot relies on three of them in the same way.
struct VideoT2vCommand {
  std::string prompt;
  std::string aspect_ratio;
  std::string resolution;
  std::int32_t duration = 0;
  bool audio = false;
  std::string negative_prompt;
  // Values for the model's private parameters, which VideoModeConstraint::extra_schema describes.
  // They are converted separately from the named members.
  param_spec::ParamValues extra_params;
  std::optional<KlingExtras> kling_extras;
  std::optional<WanT2vExtras> wan_extras;
};
TAVRIN_RECORD(VideoT2vCommand, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(prompt), TAVRIN_FIELD(aspect_ratio), TAVRIN_FIELD(resolution),
              TAVRIN_FIELD(duration), TAVRIN_FIELD(audio), TAVRIN_FIELD(negative_prompt), TAVRIN_FIELD(extra_params),
              TAVRIN_FIELD_EX(kling_extras, " Kling 选项（仅 Kling 模型）", kDefault),
              TAVRIN_FIELD_EX(wan_extras, " Wan 文生视频伴随音频（仅 Wan 模型）", kDefault));

// The image command differs from the text command by its two frames and by the kind of Wan audio.
// A last frame turns the request into generation between two frames.
struct VideoI2vCommand {
  std::string prompt;
  // An empty frame leaves the message's member unset, which the cloud can tell from a frame with
  // empty content.
  std::optional<MediaRef> first_frame;
  std::optional<MediaRef> last_frame;
  std::string aspect_ratio;
  std::string resolution;
  std::int32_t duration = 0;
  bool audio = false;
  std::string negative_prompt;
  param_spec::ParamValues extra_params;
  std::optional<KlingExtras> kling_extras;
  std::optional<WanI2vExtras> wan_extras;
};
TAVRIN_RECORD(VideoI2vCommand, "tavrin_app_lib::video::types", " 图生视频：首帧驱动，可选尾帧（首尾帧生成）", TAVRIN_FIELD(prompt),
              TAVRIN_FIELD(first_frame),
              TAVRIN_FIELD_EX(last_frame, " 尾帧；提供时为首尾帧生成（仅 supportsLastFrame 的模式）", kDefault),
              TAVRIN_FIELD(aspect_ratio), TAVRIN_FIELD(resolution), TAVRIN_FIELD(duration), TAVRIN_FIELD(audio),
              TAVRIN_FIELD(negative_prompt), TAVRIN_FIELD(extra_params),
              TAVRIN_FIELD_EX(kling_extras, "", kDefault),
              TAVRIN_FIELD_EX(wan_extras, " Wan 图生视频驱动音频（仅 Wan 模型）", kDefault));

// References carry their own Wan and Kling options, whereas the extras on the command concern the
// whole video.
struct VideoR2vCommand {
  std::string prompt;
  // Sent in this order, images and videos mixed as the caller placed them.
  std::vector<VideoReference> references;
  std::string aspect_ratio;
  std::string resolution;
  std::int32_t duration = 0;
  bool audio = false;
  std::string negative_prompt;
  param_spec::ParamValues extra_params;
  std::optional<KlingExtras> kling_extras;
  std::optional<SeedanceR2vExtras> seedance_extras;
};
TAVRIN_RECORD(VideoR2vCommand, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(prompt), TAVRIN_FIELD(references), TAVRIN_FIELD(aspect_ratio),
              TAVRIN_FIELD(resolution), TAVRIN_FIELD(duration), TAVRIN_FIELD(audio), TAVRIN_FIELD(negative_prompt),
              TAVRIN_FIELD(extra_params), TAVRIN_FIELD_EX(kling_extras, "", kDefault),
              TAVRIN_FIELD_EX(seedance_extras,
                              " Seedance 独立音频（仅 doubao）；与参考上的 Wan 绑定音频互斥", kDefault));

// The only command with members for a source video. Its shared members stand in a different order
// from the other commands, which does no harm because they are read by name.
struct VideoV2vCommand {
  std::string prompt;
  std::string negative_prompt;
  // When empty, the message goes out without a source and the cloud's rule of exactly one decides.
  std::optional<MediaRef> source_video;
  std::vector<MediaRef> reference_images;
  std::string aspect_ratio;
  std::string resolution;
  std::int32_t duration = 0;
  bool audio = false;
  std::int32_t source_video_duration_seconds = 0;
  // Here the option sits on the command because it concerns the source video. For reference videos
  // the same choice is made per reference, in KlingReferenceExtras.
  bool keep_original_sound = false;
  param_spec::ParamValues extra_params;
  std::optional<KlingExtras> kling_extras;
};
TAVRIN_RECORD(VideoV2vCommand, "tavrin_app_lib::video::types", " 视频生视频：编辑或按指令转换一个源视频", TAVRIN_FIELD(prompt),
              TAVRIN_FIELD(negative_prompt),
              TAVRIN_FIELD_DOC(source_video, " 被编辑或转换的源视频（云端要求恰好一个）"),
              TAVRIN_FIELD_EX(reference_images,
                              " 参考图：Wan 至多 4 张；Kling Omni 参考图与 elementIds 合计至多 4", kDefault),
              TAVRIN_FIELD(aspect_ratio), TAVRIN_FIELD(resolution), TAVRIN_FIELD(duration), TAVRIN_FIELD(audio),
              TAVRIN_FIELD_EX(source_video_duration_seconds,
                              " 源视频时长（秒），上传前由前端测量，供云端预先校验", kDefault),
              TAVRIN_FIELD_EX(keep_original_sound,
                              " 保留源视频原声（Kling：保留基础媒体声音；Wan：音频取源视频而非自动）", kDefault),
              TAVRIN_FIELD(extra_params), TAVRIN_FIELD_EX(kling_extras, "", kDefault));

// A distinct type instead of an alias, so the union entry below has a name to attach to. The
// inherited constructors accept any of the four commands, and a default-built value holds a
// VideoT2vCommand. The order is relied on by the numbers in TAVRIN_ALT and by the mode names that
// video_create_task picks by index.
struct VideoCommand : std::variant<VideoT2vCommand, VideoI2vCommand, VideoR2vCommand, VideoV2vCommand> {
  using variant::variant;
};
// The tag and the content are two neighbouring keys, so an image command reads as {"case": "i2v",
// "value": {...}}. The number in each entry is the index of the alternative in the variant.
TAVRIN_UNION(VideoCommand, "tavrin_app_lib::video::types", "", common::adjacently_tagged("case", "value"), TAVRIN_ALT(0, T2v, "t2v"),
             TAVRIN_ALT(1, I2v, "i2v"), TAVRIN_ALT(2, R2v, "r2v"), TAVRIN_ALT(3, V2v, "v2v"));

// video_create_task consumes this record: its strings and its command are moved into the cloud's
// message, so it cannot be sent a second time.
struct VideoCreateRequest {
  std::string model_id;
  VideoCommand command;
  image::types::GenSource source = image::types::GenSource::Studio;
  // Empty for a request that does not come with workflow details; the message then has no workflow
  // member at all.
  std::optional<image::types::WorkflowGenContext> workflow_context;
};
TAVRIN_RECORD(VideoCreateRequest, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(model_id), TAVRIN_FIELD(command), TAVRIN_FIELD(source),
              TAVRIN_FIELD(workflow_context));

// ---------------------------------------------------------------------------------------------
// Tasks, results and history (written only)

enum class VideoTaskState { Pending, Processing, Queued, Running, Completed, Failed, Cancelled, Expired };
// The positions are not the cloud's numbers, so convert with task_state_from_proto and do not
// cast. The cloud's 3 means completed, but position 3 in this enum is Running.
TAVRIN_ENUM(VideoTaskState, "tavrin_app_lib::video::types", "", TAVRIN_VARIANT(Pending, "pending"), TAVRIN_VARIANT(Processing, "processing"),
            TAVRIN_VARIANT(Queued, "queued"), TAVRIN_VARIANT(Running, "running"),
            TAVRIN_VARIANT(Completed, "completed"), TAVRIN_VARIANT(Failed, "failed"),
            TAVRIN_VARIANT(Cancelled, "cancelled"), TAVRIN_VARIANT(Expired, "expired"));

// Built by position in video_create_task. The status is the one at creation and is not updated
// later; the estimate may differ from the settled amount in VideoTaskResult.
struct VideoTaskCreated {
  std::string task_id;
  VideoTaskState status = VideoTaskState::Pending;
  std::int64_t estimated_cost = 0;
  std::int32_t duration = 0;
};
TAVRIN_RECORD(VideoTaskCreated, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(task_id), TAVRIN_FIELD(status),
              TAVRIN_FIELD_DOC(estimated_cost, " 预估费用（分）"), TAVRIN_FIELD(duration));

// Built by position in video_get_task_status.
struct VideoTaskStatusInfo {
  std::string task_id;
  VideoTaskState status = VideoTaskState::Pending;
  std::optional<std::string> error_message;
};
TAVRIN_RECORD(VideoTaskStatusInfo, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(task_id), TAVRIN_FIELD(status), TAVRIN_FIELD(error_message));

// Built by position in video_get_result. The record also exists for unfinished tasks, so look at
// the status before using the URL or the duration.
struct VideoTaskResult {
  std::string task_id;
  VideoTaskState status = VideoTaskState::Pending;
  // Can be empty even for a completed task, a case video_redownload answers with an error of its
  // own.
  std::string video_url;
  std::int32_t video_duration = 0;
  std::int64_t settled_balance = 0;
  std::optional<std::string> error_message;
  // The end of the result itself, which is a different limit from the shorter life of the signed
  // URL above.
  std::optional<std::int64_t> expires_at;
};
TAVRIN_RECORD(VideoTaskResult, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(task_id), TAVRIN_FIELD(status),
              TAVRIN_FIELD_DOC(video_url, " 预签名下载地址（每次调用重新签发，6 小时有效）"),
              TAVRIN_FIELD(video_duration), TAVRIN_FIELD_DOC(settled_balance, " 结算金额（分）"),
              TAVRIN_FIELD(error_message), TAVRIN_FIELD_DOC(expires_at, " 结果过期时间（Unix 秒）"));

// The first six members have the same order in all four history records, and commands.cpp fills
// them by position. A new member belongs at the end, together with the matching initializer.
struct VideoT2vHistory {
  std::string prompt;
  std::string aspect_ratio;
  std::string resolution;
  std::int32_t duration = 0;
  bool audio = false;
  std::string negative_prompt;
};
TAVRIN_RECORD(VideoT2vHistory, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(prompt), TAVRIN_FIELD(aspect_ratio), TAVRIN_FIELD(resolution),
              TAVRIN_FIELD(duration), TAVRIN_FIELD(audio), TAVRIN_FIELD(negative_prompt));

// The frames are URL strings here, not media references as in the command. An image the cloud did
// not record shows up as an empty string.
struct VideoI2vHistory {
  std::string prompt;
  std::string aspect_ratio;
  std::string resolution;
  std::int32_t duration = 0;
  bool audio = false;
  std::string negative_prompt;
  std::string first_frame_url;
  std::string last_frame_url;
};
TAVRIN_RECORD(VideoI2vHistory, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(prompt), TAVRIN_FIELD(aspect_ratio), TAVRIN_FIELD(resolution),
              TAVRIN_FIELD(duration), TAVRIN_FIELD(audio), TAVRIN_FIELD(negative_prompt),
              TAVRIN_FIELD(first_frame_url), TAVRIN_FIELD(last_frame_url));

// One list of mixed references in the request becomes two lists by kind. A request with image,
// video, image comes back as two images and one video, and the order between the kinds is gone.
struct VideoR2vHistory {
  std::string prompt;
  std::string aspect_ratio;
  std::string resolution;
  std::int32_t duration = 0;
  bool audio = false;
  std::string negative_prompt;
  std::vector<std::string> reference_image_urls;
  std::vector<std::string> reference_video_urls;
};
TAVRIN_RECORD(VideoR2vHistory, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(prompt), TAVRIN_FIELD(aspect_ratio), TAVRIN_FIELD(resolution),
              TAVRIN_FIELD(duration), TAVRIN_FIELD(audio), TAVRIN_FIELD(negative_prompt),
              TAVRIN_FIELD(reference_image_urls), TAVRIN_FIELD(reference_video_urls));

// Mirrors the shared part of the command plus its media; the source's length and the choice about
// its sound are not in the history.
struct VideoV2vHistory {
  std::string prompt;
  std::string aspect_ratio;
  std::string resolution;
  std::int32_t duration = 0;
  bool audio = false;
  std::string negative_prompt;
  std::string source_video_url;
  std::vector<std::string> reference_image_urls;
};
TAVRIN_RECORD(VideoV2vHistory, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(prompt), TAVRIN_FIELD(aspect_ratio), TAVRIN_FIELD(resolution),
              TAVRIN_FIELD(duration), TAVRIN_FIELD(audio), TAVRIN_FIELD(negative_prompt),
              TAVRIN_FIELD(source_video_url), TAVRIN_FIELD(reference_image_urls));

// The alternatives follow the order of VideoCommand, so the same index means the same mode in
// both, and the tags below are equal too.
struct VideoHistoryItem : std::variant<VideoT2vHistory, VideoI2vHistory, VideoR2vHistory, VideoV2vHistory> {
  using variant::variant;
};
TAVRIN_UNION(VideoHistoryItem, "tavrin_app_lib::video::types", "", common::adjacently_tagged("case", "value"), TAVRIN_ALT(0, T2v, "t2v"),
             TAVRIN_ALT(1, I2v, "i2v"), TAVRIN_ALT(2, R2v, "r2v"), TAVRIN_ALT(3, V2v, "v2v"));

// The common columns come from the shared task row, and the members here add what is particular to
// video. task_row_from_proto sets mode and item together.
struct VideoTaskListItem : image::types::TaskRowBase<VideoTaskState> {
  std::int32_t video_duration = 0;
  // T2v is also the fallback, so this value alone does not prove a text-to-video task. Check that
  // item is present first.
  VideoMode mode = VideoMode::T2v;
  std::optional<VideoHistoryItem> item;
  // Looked up on this device while the row is built, so the same task can have a path on one
  // device and null on another.
  std::optional<std::string> local_path;
};
TAVRIN_RECORD(VideoTaskListItem, "tavrin_app_lib::video::types", "", TAVRIN_GEN_TASK_ROW_FIELDS, TAVRIN_FIELD(video_duration),
              TAVRIN_FIELD_DOC(mode, " 生成模式（由 item 的类型得出；无 item 时为 t2v）"),
              TAVRIN_FIELD_DOC(item, " 生成请求的主要参数（云端记录）"),
              TAVRIN_FIELD_DOC(local_path, " 本地缓存的视频（绝对路径）；未缓存为 null"));

// total is copied from the cloud's reply and not counted from tasks, so the two can differ when
// the list is one page of a longer history.
struct VideoTasksListResponse : image::types::TaskPageBase<VideoTaskListItem> {};
TAVRIN_RECORD(VideoTasksListResponse, "tavrin_app_lib::video::types", "", TAVRIN_FIELD(tasks), TAVRIN_FIELD(total));

}  // namespace tavrin_app_lib::video::types
