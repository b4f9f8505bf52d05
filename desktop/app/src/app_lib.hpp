// The application library's entry points.
#pragma once

#include <string>
#include <vector>

#include "tavrin/shell/app.hpp"
#include "tavrin/shell/builder.hpp"

namespace tavrin_app_lib {

// Registers every command, the typed events and the further exported types.
void create_builder(shell::Builder& builder);

// The setup steps that bring the features up, in their order. Returns the process exit code when
// setup cannot continue (for example 1 when the database cannot be made usable).
std::optional<int> setup(shell::App& app);

// `tavrin …`: the program's command line.
int main_entry(int argc, char** argv);

}  // namespace tavrin_app_lib
