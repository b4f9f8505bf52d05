// The cloud road of recognition: models, quota, tasks and results of the cloud recogniser.
#pragma once

#include <expected>
#include "common/result.hpp"

#include "tavrin/asr/cloud_types.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::asr::cloud_commands {

// `asr_list_models`'s work: `ListAsrModels` on the public client (no sign-in needed). Failures are
// `Network`: "Failed to create gRPC client: {}", or the call's status message alone. The model
// catalogue runs it too.
::tavrin_app_lib::error::Result<cloud_types::AsrModelsResponse> list_models(shell::App& app);
// `asr_get_quota`'s work, on the signed-in client.
::tavrin_app_lib::error::Result<cloud_types::AsrQuota> get_quota(shell::App& app);

// asr_list_models, asr_get_quota.
void register_cloud_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::asr::cloud_commands
