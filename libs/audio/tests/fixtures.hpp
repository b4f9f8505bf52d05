// Audio files for tests, made on first use by make_fixtures.sh in a private folder of the process.
#pragma once

#include <filesystem>
#include <string>

namespace audio_fixtures {
// The path of the named fixture (see make_fixtures.sh); made once per process.
std::filesystem::path get(const std::string& name);
// The script itself, for other tests that make fixtures into their own folders.
std::filesystem::path script();
}  // namespace audio_fixtures
