// Reaching a running instance from a terminal: `tavrin invoke` and `tavrin listen` connect to a
// Unix socket in the instance's private runtime folder (mode 0700, peer uid checked) and speak
// JSON lines.
//   request:  {"invoke":"NAME","args":<json>,"cwd":"/caller/folder"} or {"invoke":"NAME","raw":"text"},
//             or {"listen":true}
//   answers:  {"channel":<message>}… then {"ok":true|false,"answer":<json>} (or {"handled":false}),
//             with "continues":true when the command goes on working after its answer (a scan);
//             for listen, {"listening":true} once subscribed, then {"event":"name","payload":<json>}
//             per event and {"command":"NAME","channel":<message>} per progress message of a command
//             invoked through this socket (also after its answer), until the client closes; when the
//             instance ends the following (it is exiting), {"listening":false} is the last line. A
//             follower that takes nothing for the write time-out is cut off: its connection ends
//             without that line.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrin_app_lib {
namespace shell {
class App;
class CommandTable;
}  // namespace shell

// The socket's path: "<runtime folder>/<bundle id>/command.sock".
std::filesystem::path instance_channel_path(const std::filesystem::path& runtime_dir);

class InstanceChannelServer {
public:
  ~InstanceChannelServer();
  static std::unique_ptr<InstanceChannelServer> start(shell::App& app, const shell::CommandTable& table,
                                                      const std::filesystem::path& path);
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Client side. nullopt: no running instance answers at `path`. Otherwise the exit status, with the
// answer printed as `tavrin invoke` prints it.
// `raw`: `args_text` goes as a raw-bytes payload, not as JSON. Relative paths among the arguments
// resolve against this process's working folder, which is sent along. When an instance runs but
// cannot be reached, or drops the connection before answering, it is said on standard error (and
// the status is 1): the command never runs in a second process beside a running instance. A command
// that goes on working after its answer is said to on standard error, with how to follow it.
// `nearest_to_unknown` gives what the instance's refusal of a name it does not know ends with (the
// nearest names), on its one line.
std::optional<int> invoke_in_instance(const std::filesystem::path& path, const std::string& name, const std::string& args_text,
                                      bool raw = false, const std::function<std::string()>& nearest_to_unknown = {});
std::optional<int> listen_to_instance(const std::filesystem::path& path);

}  // namespace tavrin_app_lib
