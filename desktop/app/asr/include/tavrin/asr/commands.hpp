// The recognition module's commands: upload preparation, durations and direct extraction.
#pragma once

namespace tavrin_app_lib::shell {
class CommandTable;
class Builder;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::asr {
void register_asr_commands(shell::CommandTable& table);
void export_asr_types(shell::Builder& b);
}  // namespace tavrin_app_lib::asr
