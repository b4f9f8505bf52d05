/*
 * Gives a test an App whose folders, HOME and Resolve locations lie under one temporary root,
 * along with log capture and a way to run commands. Env sets the process environment and Logs sets
 * the process-wide log sink, so two objects of the same kind must not overlap in one process. A
 * test creates Env first, adds a Resolve installation if it needs one, and then calls the code
 * under test.
 */
#pragma once
// An application in a temporary folder with a fake Resolve tree around it.

#include <common/clock.hpp>
#include <common/log.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "test_support/app_harness.hpp"
#include "test_support/support.hpp"

namespace bridge_test {

namespace fs = std::filesystem;

inline std::string read(const fs::path& p) { return test_support::read_file(p); }

// Creates missing parent folders and replaces whatever the file held.
inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Captures log lines as "LEVEL message".
class Logs {
 public:
  // Trace level lets debug lines such as "Already up to date" reach the sink. The sink keeps this
  // pointer and may be called from other threads, hence the mutex.
  Logs() {
    common::log::set_level(common::log::Level::Trace);
    common::log::set_sink([this](common::log::Level l, std::string_view, std::string_view m) {
      std::lock_guard g(mu_);
      text_ += std::string(common::log::level_name(l)) + " " + std::string(m) + "\n";
    });
  }
  ~Logs() {
    // The sink is cleared before the members it writes to are destroyed. The level goes to Info,
    // whatever it was before.
    common::log::set_sink({});
    common::log::set_level(common::log::Level::Info);
  }
  bool has(const std::string& s) {
    std::lock_guard g(mu_);
    return text_.find(s) != std::string::npos;
  }
  std::string text() {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class Env {
 public:
  // The environment is complete before the App is built at the end, so anything read during
  // construction already points into root. Only variables that had a value are saved.
  explicit Env(std::shared_ptr<common::Clock> clock = nullptr) {
    root = test_support::new_shared_dir("tvb-app");
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("BMD_RESOLVE_SYSTEM_DIR", (root / "sys").c_str(), 1);
    ::setenv("BMD_RESOLVE_CONFIG_DIR", (root / "cfg").c_str(), 1);
    ::setenv("BMD_RESOLVE_SUPPORT_DIR", (root / "support").c_str(), 1);
    tavrin_app_lib::shell::App::Options o;
    o.paths = test_support::app_paths(root);
    o.clock = std::move(clock);
    fs::create_directories(o.paths.app_data);
    app = std::make_unique<tavrin_app_lib::shell::App>(std::move(o));
  }
  ~Env() {
    // The App goes first, while its folders and environment still exist. The error_code form of
    // remove_all reports a failure without throwing out of the destructor.
    app.reset();
    for (const char* v : kVars) ::unsetenv(v);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A Resolve installation of the given version (none: version unreadable).
  void install_resolve(std::optional<std::string> version = "20.3.1") {
    // Until this runs RESOLVE_APP is unset, which the tests rely on for the case without Resolve.
    // Without a version the plist is still written, just without the version key.
    auto bundle = root / "DaVinci Resolve.app";
    std::string plist = "<?xml version=\"1.0\"?><plist><dict>";
    if (version) plist += "<key>CFBundleShortVersionString</key><string>" + *version + "</string>";
    write(bundle / "Contents/Info.plist", plist + "</dict></plist>");
    fs::create_directories(root / "cfg");
    ::setenv("RESOLVE_APP", bundle.c_str(), 1);
  }
  fs::path plugin_dir() const { return root / "sys/Workflow Integration Plugins/tavrin-bridge"; }
  fs::path autoload_list() const { return root / "cfg/.wipluginslist.conf"; }

  // Any variable this class sets must be listed here, or it would outlive the test. The LUT and
  // socket entries are only cleared, so a developer's own values do not leak in.
  static constexpr const char* kVars[] = {"HOME", "RESOLVE_APP", "BMD_RESOLVE_SYSTEM_DIR", "BMD_RESOLVE_CONFIG_DIR",
                                          "BMD_RESOLVE_SUPPORT_DIR", "BMD_RESOLVE_LUT_DIR", "TAVRIN_APP_SOCKET"};
  fs::path root;
  std::unique_ptr<tavrin_app_lib::shell::App> app;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

using test_support::Answer;

// Runs one command through the dispatcher and waits for its answer ("not dispatched" or "no answer" as
// the failure's text when there is none).
inline Answer call(tavrin_app_lib::shell::App& app, const tavrin_app_lib::shell::CommandTable& table, std::string name,
                   std::string args = "{}") {
  // Looking the name up first tells an unregistered command apart from one that never answered.
  if (!table.find(name)) return {false, {}, "not dispatched"};
  return test_support::try_call(app, table, std::move(name), args).value_or(Answer{false, {}, "no answer"});
}

}  // namespace bridge_test
