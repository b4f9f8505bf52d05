// Panics: a failure no caller can handle. Every panic, on any thread, appends a dated block to
// "panic.log" in the application data folder and prints one line to standard error.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace tavrin_app_lib::run {

struct PanicInfo {
  std::string description;  // where it happened and its message
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
};

// Appends the record and prints the standard-error line. Never throws.
void panic_hook(const PanicInfo& info);

// The record file: "panic.log" in the application data folder, or in the working directory when
// HOME is not set or the folder cannot be created.
std::filesystem::path panic_log_path();

// Installs the hook for failures that reach the top of a thread (std::terminate): the process then
// ends with exit code 101.
void install_panic_hook();

// A panic raised by our own code, carrying where it was raised.
class Panic : public std::exception {
public:
  Panic(std::string message, std::source_location loc) : message_(std::move(message)), loc_(loc) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::source_location& where() const { return loc_; }

private:
  std::string message_;
  std::source_location loc_;
};

[[noreturn]] void panic(std::string message, std::source_location loc = std::source_location::current());

// Runs a task; an exception escaping it is recorded as a panic of the thread `thread_name` and
// swallowed, so that the thread (a pool worker) goes on. Returns false when the task panicked.
bool run_guarded(std::string_view thread_name, const std::function<void()>& task);

}  // namespace tavrin_app_lib::run
