// A small `tavrin run` for the process tests: the life-cycle commands, the exit blockers and
// `get_gpu_info`, served on loopback. With TAVRIN_TEST_FIXTURE_UI set it serves the test pages.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "tavrin/embedded_ui/table.hpp"
#include "tavrin/exit_blocker.hpp"
#include "tavrin/gpu_detection.hpp"
#include "tavrin/lifecycle/run.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/builder.hpp"
#include "tavrin/shell/logging.hpp"

const tavrin_app_lib::embedded_ui::AssetTable& fixture_ui();

int main(int argc, char** argv) {
  using namespace tavrin_app_lib;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto found = shell::Paths::from_environment();
  if (!found) {
    std::cerr << found.error() << std::endl;
    return 1;
  }
  const shell::Paths& paths = *found;
  run::install_file_log(paths.logs);
  shell::App app(shell::App::Options{paths});
  shell::Builder builder;
  exit_blocker::register_commands(builder.commands);
  gpu_detection::register_commands(builder.commands);
  run::register_lifecycle_commands(builder.commands);
  std::cout << "pid=" << ::getpid() << std::endl;
  run::RunOptions options;
  if (std::getenv("TAVRIN_TEST_FIXTURE_UI")) options.assets = &fixture_ui();
  return run::run_application(app, builder, args, options);
}
