// The results folder "asr_results" of the user data folder and the one rule that names the result file
// of a storage name; every writer, reader and remover of result files goes through it. Result files
// are replaced whole: a temporary file in the folder, then a rename.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include "common/result.hpp"

#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::asr::result_files {

inline constexpr std::string_view kResultsDir = "asr_results";

// The text after the last "/", cut before its last ".", with ".json": "a/b.c.opus" gives "b.c.json".
std::string result_file_name(std::string_view storage_name);
// The result file of a name inside `results_dir`; the name never leads outside it.
std::filesystem::path result_path(const std::filesystem::path& results_dir, std::string_view storage_name);
// The user data folder's results folder (not created here); the user data folder's failure as it came.
::tavrin_app_lib::error::Result<std::filesystem::path> results_dir(shell::App& app);
// A storage name the system could not use as given (a NUL inside it would cut the name short).
bool is_refused_name(std::string_view storage_name);

struct WriteFailure {
  enum class Step { Create, Write } step = Step::Create;
  std::string text;  // the system's error text
};
// Writes the bytes to a new temporary file beside `path` (mode 0666 less the umask), syncs it and
// renames it over `path`: readers see the old content or the new, never a part.
common::Expected<void, WriteFailure> write_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tavrin_app_lib::asr::result_files
