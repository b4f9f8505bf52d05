// Every command, run as a `tavrin invoke` process in a home whose database cannot be opened: none ends
// by a signal or hangs; each answers its result or a failure that says something.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_lib.hpp"
#include "common/record.hpp"
#include "common/types.hpp"
#include "test_support/support.hpp"

namespace no_database_process_test {

namespace {

namespace fs = std::filesystem;
namespace td = common::typedesc;
using test_support::shell_quote;

// A JSON value the type decodes from: the first variant of an enumeration, every field a record must
// have, null where the value may be missing, one for numbers (an id that names nothing) and "x" for
// texts (a relative path: nothing in the working folder). A record that holds itself stops at null.
std::string sample(const td::Registry& reg, const td::TypeRef& t, std::set<std::string>& open) {
  switch (t.kind) {
    case td::TypeRef::Kind::Primitive:
      switch (t.prim) {
        case td::Prim::Bool: return "false";
        case td::Prim::String: return "\"x\"";
        case td::Prim::Unit: return "null";
        case td::Prim::F32:
        case td::Prim::F64: return "1.0";
        default: return "1";
      }
    case td::TypeRef::Kind::Optional:
    case td::TypeRef::Kind::Generic: return "null";
    case td::TypeRef::Kind::List: return "[]";
    case td::TypeRef::Kind::Map: return "{}";
    case td::TypeRef::Kind::Tuple: {
      std::string out = "[";
      for (const auto& a : t.args) out += (out.size() > 1 ? "," : "") + sample(reg, a, open);
      return out + "]";
    }
    case td::TypeRef::Kind::Named: break;
  }
  // A progress channel: no messages.
  if (t.name == "tavrin_app_lib::shell::Channel") return "null";
  const td::NamedType* n = reg.find(t.name);
  if (!n || !open.insert(t.name).second) return "null";
  std::string out;
  if (!n->is_enum) {
    out = "{";
    for (const auto& f : n->fields)
      if (!f.optional) out += (out.size() > 1 ? "," : "") + ("\"" + f.name + "\":") + sample(reg, f.type, open);
    out += "}";
  } else if (n->variants.empty()) {
    out = "null";
  } else {
    const auto& v = n->variants.front();
    const std::string wire = "\"" + v.wire + "\"";
    const std::string payload = v.payload.empty() ? "null" : sample(reg, v.payload.front(), open);
    switch (n->tagging) {
      case td::Tagging::None: out = wire; break;
      case td::Tagging::External: out = v.payload.empty() ? wire : "{" + wire + ":" + payload + "}"; break;
      case td::Tagging::Untagged: out = payload; break;
      case td::Tagging::Adjacent: out = "{\"" + n->tag + "\":" + wire + ",\"" + n->content + "\":" + payload + "}"; break;
      case td::Tagging::Internal:
        out = payload.size() > 2 && payload.front() == '{' ? "{\"" + n->tag + "\":" + wire + "," + payload.substr(1)
                                                           : "{\"" + n->tag + "\":" + wire + "}";
        break;
    }
  }
  open.erase(t.name);
  return out;
}

struct Outcome {
  std::string name, args;
  test_support::ProcessResult result;
};

// Every command once, in a home whose data.db is a folder: no display, no session bus, no program on
// the PATH, the cloud and every proxy on a closed port of the loopback, Resolve's folders in the home.
TEST(NoDatabase, EveryCommandAnswersWithoutASignal) {
  tavrin_app_lib::shell::Builder b;
  tavrin_app_lib::create_builder(b);
  td::Registry reg;
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto* e : b.commands.in_list_order()) {
    auto d = e->describe(reg);
    std::string args = "{";
    for (const auto& [snake, type] : d.args) {
      std::set<std::string> open;
      args += (args.size() > 1 ? "," : "") + ("\"" + common::to_camel_case(snake) + "\":") + sample(reg, type, open);
    }
    calls.emplace_back(e->name, args + "}");
  }
  ASSERT_GE(calls.size(), tavrin_app_lib::shell::command_list().size());

  test_support::TempDir home{"tavrin-no-db"};
  fs::create_directories(home / ".local/share/app.tavrin.desktop/data.db");
  fs::create_directories(home / "work");
  fs::create_directories(home / "bin");
  const std::string closed = "http://127.0.0.1:9";
  const std::string env =
      "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u no_proxy -u NO_PROXY " +
      test_support::isolated_env(home.path()) + "PATH=" +
      test_support::shell_quote(home / "bin") + " GRPC_SERVER_URL=" + closed + " http_proxy=" + closed + " https_proxy=" + closed +
      " HTTPS_PROXY=" + closed + " ALL_PROXY=" + closed + " BMD_RESOLVE_SUPPORT_DIR=" + test_support::shell_quote(home / "resolve") +
      " BMD_RESOLVE_SYSTEM_DIR=" + test_support::shell_quote(home / "resolve-system") +
      " TAVRIN_OFX_DIR=" + test_support::shell_quote(home / "ofx") + " ";
  // A command that waits on a peer is ended after this; a hang is a failure as much as a signal is.
  constexpr int kLimit = 30;

  std::vector<Outcome> outcomes(calls.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < calls.size();) {
      const auto& [name, args] = calls[i];
      outcomes[i] = {name, args,
                     test_support::run_shell("cd " + test_support::shell_quote(home / "work") + " && timeout -k 5 " +
                                             std::to_string(kLimit) + " " + env + shell_quote(TAVRIN_BIN) + " invoke " + name + " " +
                                             shell_quote(args) + " 2>&1 </dev/null; echo \" exit=$?\"")};
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(2u, std::min(8u, std::thread::hardware_concurrency())); ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();

  int failed = 0, results = 0, undecoded = 0;
  for (const auto& o : outcomes) {
    const auto at = o.result.out.rfind(" exit=");
    ASSERT_NE(at, std::string::npos) << o.name << ": " << o.result.out;
    const int status = std::stoi(o.result.out.substr(at + 6));
    const std::string said = o.result.out.substr(0, at);
    const bool answered = said.find_first_not_of(" \n") != std::string::npos;
    results += status == 0;
    undecoded += said.find("invalid args") != std::string::npos;
    // 124: the time limit passed; above 128: ended by a signal.
    if (status == 124 || status > 128 || (status != 0 && !answered)) {
      ++failed;
      ADD_FAILURE() << o.name << " " << o.args << " exit " << status << ": " << said;
    }
  }
  EXPECT_EQ(failed, 0);
  std::cout << outcomes.size() << " commands: " << results << " answered a result, " << outcomes.size() - results
            << " a failure (" << undecoded << " of them refusing the sample arguments)\n";
}

}  // namespace

}  // namespace no_database_process_test
