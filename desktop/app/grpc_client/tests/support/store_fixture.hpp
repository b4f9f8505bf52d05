#pragma once
// The peers of the tests of generated outputs (images, videos, synthesized audio): the fake cloud, the
// loopback object store that the scenario files name as "{{STORE}}", and a table of commands called
// through the real dispatcher, with the channel messages of the calls kept. Header only: a program that
// includes it links the object store.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "object_store/object_store.hpp"
#include "support/cloud_test_support.hpp"
#include "tavrin/shell/commands.hpp"
#include "test_support/app_harness.hpp"

namespace cloud_test {

struct StoreFixture {
  CloudFixture f;
  object_store::ObjectStore store;
  tavrin_app_lib::shell::CommandTable table;
  std::mutex m;
  std::vector<std::string> channel;

  // A scenario file of the folder `dir` with the object store's address in place of "{{STORE}}".
  void scenario_in(const std::string& dir, const std::string& file) { f.load_scenario_file(dir + "/" + file, store.url("")); }
  // Keeps a call's channel messages in `channel`.
  test_support::OnChannel keep_channel() {
    return [this](const std::string& msg) {
      std::lock_guard lock(m);
      channel.push_back(msg);
    };
  }
  std::filesystem::path user_data() const { return f.dir / "Documents" / "Tavrin"; }
};

}  // namespace cloud_test
