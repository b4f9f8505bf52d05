#pragma once
// The video records from the cloud's messages (heavy header: generated messages).
#include "desktop/interface/v1/generation.pb.h"
#include "tavrin/video/types.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::video::commands {

types::VideoResolutionPrice resolution_price_from_proto(const ::desktop::interface::v1::VideoResolutionPrice& m);
types::VideoResolutionOption resolution_opt_from_proto(const ::desktop::interface::v1::VideoResolutionOption& m);
types::VideoModeConstraint mode_constraint_from_proto(const ::desktop::interface::v1::VideoModeConstraint& m);
types::VideoModelInfo model_info_from_proto(const ::desktop::interface::v1::VideoModelInfo& m);
types::KlingElement kling_element_from_proto(const ::desktop::interface::v1::KlingElement& m);

// The request's command into the cloud's command member (field 10 to 13 by its case), field for field.
void command_to_proto(types::VideoCommand command, ::desktop::interface::v1::CreateVideoTaskRequest& request);
::desktop::interface::v1::KlingExtras kling_extras_to_proto(types::KlingExtras extras);
// An image reference carries its medium in member 1 and nothing of a video's; a video reference in
// member 2 with its duration and Kling options. Wan options go with both.
::desktop::interface::v1::VideoReference reference_to_proto(types::VideoReference reference);
// One history row; its local path from the task's cache folder.
types::VideoTaskListItem task_row_from_proto(shell::App& app, const ::desktop::interface::v1::VideoTaskInfo& t);

}  // namespace tavrin_app_lib::video::commands
