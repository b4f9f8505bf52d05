/*
 * Plain value records carry image generation data from the cloud's replies to the interface and
 * back, with sources and task states as enums whose wire numbers are mapped by the two inline
 * functions. A concrete record is paired with a TAVRIN_RECORD list that names its fields, so a new
 * member has to be added in both places. Several of these structs are filled by brace lists in
 * commands.cpp, which makes the order of their members part of the contract. Optional members tell
 * "the cloud sent nothing" apart from an empty or zero value. The two base templates at the end
 * hold what the history rows and pages of image and video tasks have in common.
 */
#pragma once
// Image generation records: the constraint records both model catalogues share, the image model
// list with its constraints and prices, the request, task and history records, and the records the
// video side shares (where a generation started, the workflow that started it).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record_decl.hpp"
#include "tavrin/media/media_ref.hpp"
#include "tavrin/param_spec/parameters.hpp"

namespace tavrin_app_lib::image::types {

using common::kDefault;

// The limits of one input slot. From `minDurationSeconds` on, 0 means no limit.
struct MediaInputConstraint {
  // media_input_constraint_from_proto fills this struct by position. Swapping two neighbours of
  // one type, such as min_dimension_px and max_dimension_px, would still compile and silently
  // exchange the two limits.
  std::vector<std::string> allowed_formats;
  std::int64_t max_bytes = 0;
  std::int32_t max_count = 0;
  std::int32_t min_duration_seconds = 0;
  std::int32_t max_duration_seconds = 0;
  std::int32_t total_max_duration_seconds = 0;
  std::int32_t min_dimension_px = 0;
  std::int32_t max_dimension_px = 0;
  // Width divided by height, so 16:9 is about 1.78 and 9:16 about 0.56. A NaN or infinite value
  // from the cloud arrives here as 0.
  double min_aspect_ratio = 0;
  double max_aspect_ratio = 0;
  // Pixel products need 64 bits: 50000 × 50000 is 2,500,000,000, above the 32-bit maximum of
  // 2,147,483,647.
  std::int64_t min_pixels = 0;
  std::int64_t max_pixels = 0;
  std::int32_t min_fps = 0;
  std::int32_t max_fps = 0;
  friend bool operator==(const MediaInputConstraint&, const MediaInputConstraint&) = default;
};
TAVRIN_RECORD(MediaInputConstraint, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(allowed_formats),
              TAVRIN_FIELD(max_bytes), TAVRIN_FIELD(max_count),
              TAVRIN_FIELD_EX(min_duration_seconds, " 单文件最短时长（秒），0 = 不限；仅音视频槽位有意义", kDefault),
              TAVRIN_FIELD_EX(max_duration_seconds, " 单文件最长时长（秒），0 = 不限；仅音视频槽位有意义", kDefault),
              TAVRIN_FIELD_EX(total_max_duration_seconds,
                              " 槽位内所有文件总时长上限（秒），0 = 不限；仅 maxCount > 1 时有意义", kDefault),
              TAVRIN_FIELD_EX(min_dimension_px, " 宽、高各自下限（像素），0 = 不限；仅图片/视频槽位", kDefault),
              TAVRIN_FIELD_EX(max_dimension_px, " 宽、高各自上限（像素），0 = 不限；仅图片/视频槽位", kDefault),
              TAVRIN_FIELD_EX(min_aspect_ratio, " 宽 / 高 下限，0 = 不限；仅图片/视频槽位", kDefault),
              TAVRIN_FIELD_EX(max_aspect_ratio, " 宽 / 高 上限，0 = 不限；仅图片/视频槽位", kDefault),
              TAVRIN_FIELD_EX(min_pixels, " 宽 × 高 下限，0 = 不限；仅图片/视频槽位", kDefault),
              TAVRIN_FIELD_EX(max_pixels, " 宽 × 高 上限，0 = 不限；仅图片/视频槽位", kDefault),
              TAVRIN_FIELD_EX(min_fps, " 最低帧率，0 = 不限；仅视频槽位", kDefault),
              TAVRIN_FIELD_EX(max_fps, " 最高帧率，0 = 不限；仅视频槽位", kDefault));

struct Int32Range {
  std::int32_t min = 0;
  std::int32_t max = 0;
  // `default` is a C++ keyword and cannot name a member, so the record list below gives this field
  // the name "default" explicitly.
  std::int32_t default_value = 0;
  friend bool operator==(const Int32Range&, const Int32Range&) = default;
};
TAVRIN_RECORD(Int32Range, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(min), TAVRIN_FIELD(max),
              TAVRIN_FIELD(default_value, "default"));

// An Int32Range with a condition, written out flat instead of derived so that the converter can
// fill it with one brace list.
struct Int32RangeOption {
  std::int32_t min = 0;
  std::int32_t max = 0;
  std::int32_t default_value = 0;
  std::string applies_when;
  friend bool operator==(const Int32RangeOption&, const Int32RangeOption&) = default;
};
TAVRIN_RECORD(Int32RangeOption, "tavrin_app_lib::image::types",
              " 带条件的整数范围；appliesWhen 为空时等价于普通 Int32Range", TAVRIN_FIELD(min), TAVRIN_FIELD(max),
              TAVRIN_FIELD(default_value, "default"), TAVRIN_FIELD(applies_when));

struct EnumOption {
  std::string value;
  std::string label;
  // Condition text passed on as the cloud sent it; the converters do not evaluate it.
  std::string applies_when;
  friend bool operator==(const EnumOption&, const EnumOption&) = default;
};
TAVRIN_RECORD(EnumOption, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(value), TAVRIN_FIELD(label),
              TAVRIN_FIELD(applies_when));

// Belongs to one ImageResolutionOption, so the same ratio can have a different width and height
// under each resolution.
struct AspectRatioDimension {
  std::string aspect_ratio;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const AspectRatioDimension&, const AspectRatioDimension&) = default;
};
TAVRIN_RECORD(AspectRatioDimension, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(aspect_ratio), TAVRIN_FIELD(width),
              TAVRIN_FIELD(height));

struct ImageResolutionOption {
  std::string value;
  std::string label;
  std::string applies_when;
  // Whole fen, a hundredth of a yuan: 25 means 0.25 yuan. Integers keep price sums free of
  // rounding.
  std::int32_t price_per_image_fen = 0;
  std::vector<AspectRatioDimension> dimensions;
  friend bool operator==(const ImageResolutionOption&, const ImageResolutionOption&) = default;
};
TAVRIN_RECORD(ImageResolutionOption, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(value), TAVRIN_FIELD(label),
              TAVRIN_FIELD(applies_when), TAVRIN_FIELD(price_per_image_fen), TAVRIN_FIELD(dimensions));

struct ImageGenerationConstraint {
  bool prompt_required = false;
  bool negative_prompt_supported = false;
  // Order matters, because the first entry whose condition holds is the one that applies; sorting
  // or merging the entries could change the permitted count.
  std::vector<Int32RangeOption> count_ranges;
  std::vector<EnumOption> aspect_ratios;
  std::vector<ImageResolutionOption> resolutions;
  // Absent when the cloud sent no such message, which differs from a present constraint whose
  // limits are 0.
  std::optional<MediaInputConstraint> reference_input;
  std::int32_t input_price_per_image_fen = 0;
  // With 2 free images at 10 fen each, 5 reference images leave 3 billed and cost 30 fen; 2 or
  // fewer cost nothing.
  std::int32_t input_free_image_count = 0;
  // Describes the model's private parameters; their values travel in
  // ImageGenerationCommand::extra_params.
  std::optional<param_spec::ParamSchema> extra_schema;
  friend bool operator==(const ImageGenerationConstraint&, const ImageGenerationConstraint&) = default;
};
TAVRIN_RECORD(ImageGenerationConstraint, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(prompt_required),
              TAVRIN_FIELD(negative_prompt_supported),
              TAVRIN_FIELD_DOC(count_ranges,
                               " 每次生成张数范围：多条互斥（按 appliesWhen），前端取第一条成立的；空 = 每次 1 张"),
              TAVRIN_FIELD(aspect_ratios), TAVRIN_FIELD(resolutions), TAVRIN_FIELD(reference_input),
              TAVRIN_FIELD_DOC(input_price_per_image_fen,
                               " 每张计费输入（参考）图价格（分）；0 = 输入图免费（多数模型）"),
              TAVRIN_FIELD_DOC(input_free_image_count,
                               " 免费输入图张数；超出部分每张按 inputPricePerImageFen 计费"),
              TAVRIN_FIELD(extra_schema));

struct ImageModelInfo {
  std::string model_id;
  std::string brand;
  std::string brand_display_name;
  std::string display_name;
  std::string description;
  bool is_recommended = false;
  bool supports_kling_elements = false;
  // model_info_from_proto starts this as nullopt and sets it once the nested lists are converted,
  // so code reading a model has to test it before using any constraint.
  std::optional<ImageGenerationConstraint> generation;
  std::string default_resolution;
  std::string default_aspect_ratio;
  friend bool operator==(const ImageModelInfo&, const ImageModelInfo&) = default;
};
TAVRIN_RECORD(ImageModelInfo, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(model_id), TAVRIN_FIELD(brand),
              TAVRIN_FIELD(brand_display_name), TAVRIN_FIELD(display_name), TAVRIN_FIELD(description),
              TAVRIN_FIELD(is_recommended), TAVRIN_FIELD(supports_kling_elements),
              TAVRIN_FIELD_DOC(generation, " 生成约束；模型未声明图片生成约束时为 null"),
              TAVRIN_FIELD_DOC(default_resolution, " 默认分辨率（服务端目录透传）"),
              TAVRIN_FIELD(default_aspect_ratio));

struct ImageModelsResponse {
  std::vector<ImageModelInfo> models;
  // Copied from the reply without a check that `models` holds it, so a lookup by this id has to
  // allow for no match.
  std::string default_model;
  friend bool operator==(const ImageModelsResponse&, const ImageModelsResponse&) = default;
};
TAVRIN_RECORD(ImageModelsResponse, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(models), TAVRIN_FIELD(default_model));
TAVRIN_RECORD_COMPILED(ImageModelsResponse);

// ---------------------------------------------------------------------------------------------
// Requests, tasks and history

// Where a generation was started; sent as 1 and 2.
enum class GenSource { Studio, Workflow };
TAVRIN_ENUM(GenSource, "tavrin_app_lib::image::types", " 生成任务的来源：工具页（STUDIO）或 AI 工作流（WORKFLOW）",
            TAVRIN_VARIANT(Studio, "STUDIO"), TAVRIN_VARIANT(Workflow, "WORKFLOW"));
// The enumerators themselves are 0 and 1, so a plain cast would send the wrong numbers. A third
// enumerator would be sent as 2 until it gets a case here.
inline std::int32_t gen_source_number(GenSource s) { return s == GenSource::Studio ? 1 : 2; }

// Sent with a new task whenever the request holds one; image_create_task tests its presence and
// not the `source` value.
struct WorkflowGenContext {
  std::string workflow_id;
  std::string workflow_name;
  std::string workflow_run_id;
};
TAVRIN_RECORD(WorkflowGenContext, "tavrin_app_lib::image::types", " 发起生成的工作流快照（仅 source = WORKFLOW 时提供）",
              TAVRIN_FIELD(workflow_id), TAVRIN_FIELD(workflow_name), TAVRIN_FIELD(workflow_run_id));

struct KlingImageExtras {
  // Order matters, as the prompt refers to positions counted from 1: with ids 71 and 42,
  // ${element:2} means 42, which is index 1 here.
  std::vector<std::int64_t> element_ids;
  friend bool operator==(const KlingImageExtras&, const KlingImageExtras&) = default;
};
TAVRIN_RECORD(KlingImageExtras, "tavrin_app_lib::image::types",
              " Kling 图片模型专属参数（brand = kling 且 supportsKlingElements 为 true 时才提供）",
              TAVRIN_FIELD_EX(element_ids,
                              " 要使用的主体 elementId 列表；prompt 中 ${element:N} 指第 N 个（从 1 计）", kDefault));

// The order of the enumerators is not the cloud's numbering; image_state_from_wire does the
// translation.
enum class ImageTaskState { Pending, Processing, Completed, Failed };
TAVRIN_ENUM(ImageTaskState, "tavrin_app_lib::image::types", "", TAVRIN_VARIANT(Pending, "pending"),
            TAVRIN_VARIANT(Processing, "processing"), TAVRIN_VARIANT(Completed, "completed"),
            TAVRIN_VARIANT(Failed, "failed"));
// The cloud's status number: 2 processing, 3 completed, 4 failed, every other number pending.
inline ImageTaskState image_state_from_wire(std::int32_t status) {
  switch (status) {
    case 2: return ImageTaskState::Processing;
    case 3: return ImageTaskState::Completed;
    case 4: return ImageTaskState::Failed;
    // A status number added by the cloud later lands here too, so it reads as an unfinished task
    // and image_redownload refuses it.
    default: return ImageTaskState::Pending;
  }
}

struct ImageTaskStatusInfo {
  std::string task_id;
  ImageTaskState status = ImageTaskState::Pending;
  // nullopt when the cloud's text is empty, so a present message has content.
  std::optional<std::string> error_message;
};
TAVRIN_RECORD(ImageTaskStatusInfo, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(task_id), TAVRIN_FIELD(status),
              TAVRIN_FIELD(error_message));

struct ImageTaskResult {
  std::string task_id;
  ImageTaskState status = ImageTaskState::Pending;
  // Can be empty even for a completed task; image_redownload reports that as outputs that are
  // unavailable or expired.
  std::vector<std::string> image_urls;
  std::int64_t settled_balance = 0;
  std::optional<std::string> error_message;
  // nullopt when the cloud gives no expiry, so 0 need not double as a marker.
  std::optional<std::int64_t> expires_at;
};
TAVRIN_RECORD(ImageTaskResult, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(task_id), TAVRIN_FIELD(status),
              TAVRIN_FIELD_DOC(image_urls, " 生成图片的下载地址（云端顺序）"),
              TAVRIN_FIELD_DOC(settled_balance, " 结算金额（分）"), TAVRIN_FIELD(error_message),
              TAVRIN_FIELD_DOC(expires_at, " 结果过期时间（Unix 秒）"));

// generation_cmd_to_proto consumes this record and moves its strings and images out. Anything
// still needed afterwards has to be copied first, as image_create_task does for the completion
// snapshot.
struct ImageGenerationCommand {
  std::string prompt;
  std::vector<media::MediaRef> images;
  std::string aspect_ratio;
  std::string resolution;
  std::int32_t count = 0;
  std::string negative_prompt;
  param_spec::ParamValues extra_params;
  std::optional<KlingImageExtras> kling_extras;
};
TAVRIN_RECORD(ImageGenerationCommand, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(prompt),
              TAVRIN_FIELD_DOC(images, " 参考图（kodoKey 为 image_get_upload_token 返回的 key）"),
              TAVRIN_FIELD(aspect_ratio), TAVRIN_FIELD(resolution), TAVRIN_FIELD(count), TAVRIN_FIELD(negative_prompt),
              TAVRIN_FIELD_DOC(extra_params, " 模型私有参数（extraSchema）"),
              TAVRIN_FIELD_EX(kling_extras, " Kling 主体（仅 Kling 图片模型）", kDefault));

struct ImageCreateRequest {
  std::string model_id;
  ImageGenerationCommand command;
  GenSource source = GenSource::Studio;
  std::optional<WorkflowGenContext> workflow_context;
};
TAVRIN_RECORD(ImageCreateRequest, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(model_id), TAVRIN_FIELD(command),
              TAVRIN_FIELD(source), TAVRIN_FIELD_EX(workflow_context, "", kDefault));

struct ImageTaskCreated {
  std::string task_id;
  ImageTaskState status = ImageTaskState::Pending;
  // An estimate known at creation; the amount really charged comes later as settled_balance in the
  // result and the history row.
  std::int64_t estimated_cost = 0;
};
TAVRIN_RECORD(ImageTaskCreated, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(task_id), TAVRIN_FIELD(status),
              TAVRIN_FIELD_DOC(estimated_cost, " 预估费用（分）"));

// The cloud's record of a past command. Unlike ImageGenerationCommand it holds reference images as
// addresses instead of MediaRefs, and it has no private model parameters.
struct ImageGenerationHistory {
  std::string prompt;
  std::string aspect_ratio;
  std::string resolution;
  std::int32_t count = 0;
  std::string negative_prompt;
  std::vector<std::string> reference_image_urls;
  std::optional<KlingImageExtras> kling_extras;
};
TAVRIN_RECORD(ImageGenerationHistory, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(prompt),
              TAVRIN_FIELD(aspect_ratio), TAVRIN_FIELD(resolution), TAVRIN_FIELD(count), TAVRIN_FIELD(negative_prompt),
              TAVRIN_FIELD(reference_image_urls), TAVRIN_FIELD_EX(kling_extras, "", kDefault));

// What a history row of a generation task (image or video) starts with; each kind's row adds its own
// fields and lists them all, these first, in its record.
template <class State>
struct TaskRowBase {
  // cloud_calls::fill_task_row assigns the fields of this base by name. A field added here also
  // needs a line there and an entry in TAVRIN_GEN_TASK_ROW_FIELDS.
  std::string task_id;
  std::string model_id;
  // Requires the kind's state enum to have a Pending enumerator.
  State status = State::Pending;
  std::int64_t settled_balance = 0;
  // Unix seconds, with 0 standing for a missing timestamp; completed_at and expires_at use nullopt
  // for that instead.
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error_message;
  std::optional<std::int64_t> expires_at;
};
// TaskRowBase's fields as a row's record lists them.
#define TAVRIN_GEN_TASK_ROW_FIELDS                                                                         \
  TAVRIN_FIELD(task_id), TAVRIN_FIELD(model_id), TAVRIN_FIELD(status),                                    \
      TAVRIN_FIELD_DOC(settled_balance, " 结算金额（分）"), TAVRIN_FIELD(created_at), TAVRIN_FIELD(completed_at), \
      TAVRIN_FIELD(error_message), TAVRIN_FIELD(expires_at)

// One page of a generation kind's history.
template <class Row>
struct TaskPageBase {
  std::vector<Row> tasks;
  // Taken from the reply and not counted from `tasks`, so the two may differ on a page cut by the
  // limit.
  std::int32_t total = 0;
};

struct ImageTaskListItem : TaskRowBase<ImageTaskState> {
  // nullopt when the cloud sent no request record for the task.
  std::optional<ImageGenerationHistory> item;
  // Read from the task's cache folder while the page is built, not from the cloud; empty when
  // nothing is cached.
  std::vector<std::string> local_paths;
};
TAVRIN_RECORD(ImageTaskListItem, "tavrin_app_lib::image::types", "", TAVRIN_GEN_TASK_ROW_FIELDS,
              TAVRIN_FIELD_DOC(item, " 生成请求参数（云端记录）"),
              TAVRIN_FIELD_DOC(local_paths, " 本地缓存的输出文件（绝对路径，按文件名排序）"));

// A type of its own instead of an alias, so the record list can carry this name.
struct ImageTasksListResponse : TaskPageBase<ImageTaskListItem> {};
TAVRIN_RECORD(ImageTasksListResponse, "tavrin_app_lib::image::types", "", TAVRIN_FIELD(tasks), TAVRIN_FIELD(total));

}  // namespace tavrin_app_lib::image::types
