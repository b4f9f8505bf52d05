/*
 * Runs the script through a shell the first time a fixture is asked for, and later finds its file
 * by name in the one shared folder.
 */
#include "fixtures.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "test_support/support.hpp"

namespace audio_fixtures {

std::filesystem::path script() { return std::filesystem::path(AUDIO_FIXTURE_SCRIPT); }

std::filesystem::path get(const std::string& name) {
  static std::mutex m;
  static std::unique_ptr<test_support::TempDir> dir;
  // Held while the script runs too, so two threads asking for the same name cannot both make it.
  std::lock_guard lock(m);
  if (!dir) dir = std::make_unique<test_support::TempDir>("tavrin-audio-fx");
  auto p = dir->path() / name;
  if (!std::filesystem::exists(p)) {
    // The script takes the folder, then the name; its error output joins standard output for the
    // exception's text.
    auto r = test_support::run_shell(test_support::shell_quote(script()) + " " + test_support::shell_quote(dir->path().string()) + " " +
                                     test_support::shell_quote(name) + " 2>&1");
    if (r.status != 0) throw std::runtime_error("fixture " + name + ": " + r.out);
  }
  return p;
}

}  // namespace audio_fixtures
