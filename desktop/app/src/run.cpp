#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <utility>

#include "app_lib.hpp"
#include "command_help.hpp"
#include "instance_channel.hpp"
#include "progress_line.hpp"
#include "common/answer_parts.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/start_refusal.hpp"
#include "tavrin/build_info.hpp"
#include "tavrin/error.hpp"
#include "tavrin/file/system_tools.hpp"
#include "tavrin/proto/descriptors.hpp"
#include "tavrin/shell/logging.hpp"
#include "tavrin/shell/panic.hpp"
#include "tavrin/shell/paths.hpp"
#include "tavrin/storage/secure_storage.hpp"
#include "tavrin/resolve_live/live.hpp"
#include "tavrin/window/desktop.hpp"

#include <media_index/picture_child.hpp>
#include <media_index/thumbnail_chain.hpp>

namespace tavrin_app_lib {
namespace {

void usage(std::FILE* to) {
  std::fprintf(to,
               "%s %s\n"
               "usage:\n"
               "  tavrin [run] [tavrin://…]     start the application: its windows where there is a display,\n"
               "                                else its interface served on loopback for a browser\n"
               "  tavrin run --browser         serve the interface on loopback even where there is a display\n"
               "  tavrin invoke NAME [JSON]    run one command and print its answer\n"
               "  tavrin invoke --raw NAME TEXT  run one command with TEXT as its raw-bytes payload\n"
               "  tavrin help NAME             show one command's arguments and result\n"
               "  tavrin listen                follow the running instance: its events and the progress of\n"
               "                                commands (JSON lines where the output is not a terminal)\n"
               "  tavrin commands              print the typed descriptions of all commands\n"
               "  tavrin bindings [FILE]       write the interface's TypeScript bindings\n"
               "  tavrin --version             print the version\n"
               "environment:\n"
               "  TAVRIN_PORT                  the interface's port on 127.0.0.1 (1 to 65535; default: a free port)\n"
               "  TAVRIN_WRITE_TIMEOUT_MS      how long a client that takes nothing of what waits for it is kept,\n"
               "                                in milliseconds (1 to 3600000; default 120000, 5000 for followers)\n"
               "  GRPC_SERVER_URL              the cloud's address (default: the built-in one)\n"
               "  TAVRIN_CLOUD_CA_FILE         a further certificate authority to trust for the cloud (PEM)\n"
               "  TAVRIN_DIALOG_ANSWER         the answer to start-up questions asked without a window\n"
               "                                (yes or rebuild: rebuild a database of another version)\n"
               "  TAVRIN_INDEX_CONCURRENCY     media-library indexing threads (1 to 16; default: the processors,\n"
               "                                at most 4)\n"
               "  TAVRIN_FFMPEG_NO_PROGRESS_MS how long a frame or a cut by the ffmpeg program may go without\n"
               "                                progress before it is stopped, in milliseconds (1 to 3600000;\n"
               "                                default 30000)\n"
               "  RESOLVE_APP                  the DaVinci Resolve installation folder (default /opt/resolve)\n"
               "  BMD_RESOLVE_SUPPORT_DIR, BMD_RESOLVE_SYSTEM_DIR, BMD_RESOLVE_CONFIG_DIR, BMD_RESOLVE_LUT_DIR\n"
               "                                Resolve's user, system, configuration and LUT folders\n"
               "  TAVRIN_FUSCRIPT              Resolve's fuscript program\n"
               "  TAVRIN_OFX_DIR               the OFX plug-in folder packs install into (default /usr/OFX/Plugins)\n"
               "  TAVRIN_ELEVATOR              the program that runs a privileged step (default pkexec)\n"
               "  TAVRIN_APP_SOCKET, TAVRIN_BRIDGE_SOCKET\n"
               "                                the sockets shared with Resolve's Bridge plugin (default\n"
               "                                /tmp/tavrin_app.sock, /tmp/tavrin_bridge.sock)\n"
               "  HOME                         the home the XDG folders are under (when unset or not absolute: the\n"
               "                                home the password database gives the user)\n"
               "  XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR\n"
               "                                where data, logs, caches, the scheme's default and the instance's\n"
               "                                sockets go (default: the XDG folders under the home)\n"
               "exit status:\n"
               "  0                            the command or the application ended well\n"
               "  1                            the command failed or was refused (why, on standard error), or the\n"
               "                                application could not start\n"
               "  2                            the command line was refused: an unknown verb, help of no such\n"
               "                                command, run with other than tavrin:// links, a bad TAVRIN_PORT\n",
               build_info::kProductName, build_info::kVersion);
}

bool is_help_flag(std::string_view a) { return a == "-h" || a == "--help"; }

// The end of a line that names an unknown command: the nearest names, or where to find them all.
std::string nearest_names_text(shell::Builder& b, const std::string& name) {
  auto near = nearest_command_names(b, name);
  if (near.empty()) return " (tavrin commands lists them all)";
  std::string out = "; did you mean ";
  for (std::size_t i = 0; i < near.size(); ++i) out += (i ? ", " : "") + near[i];
  return out + "?";
}

// `tavrin help NAME`: the command's help on standard output, or the nearest names for one that
// does not exist.
int print_command_help(const std::string& name) {
  shell::Builder b;
  create_builder(b);
  if (auto text = command_help(b, name)) {
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
  }
  std::fprintf(stderr, "tavrin: no command named '%s'%s\n", name.c_str(), nearest_names_text(b, name).c_str());
  return 2;
}

// The names nearest to one `tavrin invoke` was refused, as the end of that refusal.
std::string nearest_to_unknown(const std::string& name) {
  shell::Builder b;
  create_builder(b);
  return nearest_names_text(b, name);
}

// The shell's own refusal (not the command's failure): a JSON string on a line of standard error.
void print_refusal(const std::string& text) {
  std::string line;
  common::json::write_string(line, text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Whether a command's channel reference asks for its messages: false and null do not.
bool wants_messages(const common::json::Value& channel) {
  return !channel.is_null() && !(channel.is_bool() && !channel.as_bool());
}

// Runs one command in this process: the back end is brought up without a window.
int invoke(const shell::Paths& paths, const std::string& name, const std::string& args_text, bool raw) {
  // Only the command asked for is kept; an unknown name leaves the table empty.
  shell::CommandTable commands = shell::CommandTable::only(name);
  register_commands(commands);
  // What this process keeps for itself ends with it: its in-memory clipboard is no clipboard.
  tavrin_app_lib::clipboard::for_one_command();
  // Declared before the application: work a command left running is drained when `app` ends, and
  // its progress messages and exit request still reach these.
  std::mutex m;
  std::condition_variable cv;
  std::optional<int> exit_code;
  std::optional<std::pair<bool, std::string>> answer;
  ProgressPrinter progress(stderr, ProgressPrinter::stderr_is_terminal());
  std::optional<shell::App> app;
  app.emplace(shell::App::Options{paths, nullptr});
  app->set_exit_handler([&](int code) {
    std::lock_guard lock(m);
    exit_code = code;
  });
  // A name the table does not know is refused as such below, not for the settings.
  if (auto refused = setup_on_demand(*app, commands.find(name))) return *refused;

  shell::Invocation inv;
  inv.name = name;
  // Relative paths among the arguments mean this terminal's folder, as they do for a command sent to a
  // running instance: both hand the command the same absolute path.
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec) inv.cwd = cwd.string();
  if (raw) {
    inv.raw_bytes = args_text;
  } else if (args_text.empty()) {
    inv.args = common::json::Value::object();
  } else if (auto v = common::json::parse(args_text)) {
    inv.args = std::move(*v);
  }
  // A channel given as false or null asks for no messages: standard error is kept for failures, and
  // the work's end is still looked at, so that a failure it tells of fails the process all the same.
  inv.on_channel = [&](const common::json::Value& channel, const std::string& message) {
    if (!wants_messages(channel)) return progress.unshown(message);
    progress.message(message);
  };
  inv.on_channel_lines = [&](const common::json::Value& channel, std::string_view lines) {
    if (!wants_messages(channel)) return progress.unshown(lines);
    progress.messages(lines);
  };
  // A start-up step that refused to go on (the database or the settings cannot be read) has said why on
  // standard error; what the command made without them is not its answer. Called with `m` held.
  const auto refused = [&] { return exit_code && *exit_code != 0; };
  // A successful answer goes to standard output as it is given (a large list is not copied first to be
  // printed later); a failure waits, since what is printed depends on how the start-up went.
  inv.respond = [&](bool ok, const std::string& json) {
    std::lock_guard lock(m);
    if (ok && !refused()) {
      progress.finish();
      std::fwrite(json.data(), 1, json.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    answer.emplace(ok, ok ? std::string() : json);
    cv.notify_all();
  };
  // A long answer written as it is made comes in pieces, each to standard output as it comes: no more
  // than a piece of it is held. A failure after the first piece leaves what was printed cut short (and
  // says so on standard error, with the exit status).
  common::AnswerParts printing("", "\n", {{}, [&](std::string_view text, bool last) {
                                    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
                                    if (last) {
                                      std::fflush(stdout);
                                      answer.emplace(true, std::string());
                                      cv.notify_all();
                                    }
                                    return written;
                                  }});
  inv.respond_piece = [&](std::string_view piece, bool last) {
    std::lock_guard lock(m);
    if (refused() && !printing.begun()) {
      if (last) {
        answer.emplace(true, std::string());
        cv.notify_all();
      }
      return true;
    }
    if (!printing.begun()) progress.finish();
    return printing.piece(piece, last);
  };
  // This thread has nothing else to do: the command runs on it (as a task of its pool), not on a thread
  // started for it.
  if (!shell::dispatch_here(*app, commands, std::move(inv))) {
    print_refusal(shell::unknown_command_message(name) + nearest_to_unknown(name));
    return 1;
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return answer.has_value(); });
  }
  // Work the command left running (a scan that answers at once) ends with the application; its
  // messages go on until then.
  app.reset();
  progress.finish();
  std::lock_guard lock(m);
  // The command's own failure after a refused start-up step only follows from it: a second, misleading
  // line.
  const bool startup_refused = refused();
  if (!answer->first && !startup_refused) std::fprintf(stderr, "%s\n", answer->second.c_str());
  std::fflush(stdout);
  if (exit_code) return *exit_code;
  if (!answer->first) return 1;
  // The work's own failure, which reached only its channel ({"event":"failed",…}): the process fails
  // with it, as it would had the command answered it.
  if (auto failed = progress.failure()) {
    std::fprintf(stderr, "%s\n", error::Error::other(*failed).to_json_string().c_str());
    return 1;
  }
  return 0;
}

// The target of the lines about the system libraries in the log.
constexpr const char* kLibrariesTarget = "tavrin_app_lib::libraries";

// A first call whose library cannot be loaded ends the process on whichever thread made it, perhaps
// holding the log's lock: its line reaches the log without taking it.
void log_last_line(const char* line) noexcept { run::write_last_line(common::log::Level::Error, kLibrariesTarget, line); }

void log_first_call_failures(const FirstCallLibraries& libraries) {
  if (libraries.set_failure_hook) libraries.set_failure_hook(&log_last_line);
}

// `tavrin run` meets a library it cannot load at its start, before a window, a socket or a thread:
// never in the middle of its work, on whichever thread first calls it. The line a first call would
// print, on standard error, in the log and, with windows, in the start's message box. False when the
// start must end.
bool load_first_call_libraries(const FirstCallLibraries& libraries) {
  if (!libraries.load_all) return true;
  char reason[1024] = "";
  if (libraries.load_all(reason, sizeof reason)) return true;
  const std::string line = std::string(program_invocation_short_name) + ": " + reason;
  std::fprintf(stderr, "%s\n", line.c_str());
  common::log::error(kLibrariesTarget, "{}", line);
  common::keep_start_refusal(line);
  return false;
}

// Where the application keeps its files, closed to other users, with its log opened there: for the
// verbs that start it or reach a running instance.
// Without a home nothing starts: the refusal is the one line said.
std::optional<shell::Paths> paths_with_log() {
  auto paths = shell::Paths::from_environment();
  if (!paths) {
    // No log yet: the line is on standard error alone (and in the message box of a start).
    const std::string line = "tavrin: cannot start: " + paths.error();
    std::fprintf(stderr, "%s\n", line.c_str());
    common::keep_start_refusal(line);
    return std::nullopt;
  }
  // Folders another user made first (where their parent is open to everyone) are not taken as this
  // user's: what they hold (settings naming programs, pictures, a database) is not the user's. Said
  // before anything is written there, the log among it.
  if (auto theirs = shell::not_own_folder(*paths)) {
    const std::string line = "tavrin: cannot start: " + *theirs;
    std::fprintf(stderr, "%s\n", line.c_str());
    common::keep_start_refusal(line);
    return std::nullopt;
  }
  // What an earlier version left open to other users is closed before anything more is written there.
  shell::close_own_folders(*paths);
  if (auto ec = run::install_file_log(paths->logs))
    std::fprintf(stderr, "tavrin: cannot open the log folder %s: %s\n", paths->logs.c_str(), common::os_error_text(ec).c_str());
  return std::move(*paths);
}

// `tavrin help [NAME]`.
int help_verb(const std::vector<std::string>& args) {
  if (args.size() == 1) {
    usage(stdout);
    return 0;
  }
  if (args.size() > 2) {
    std::fprintf(stderr, "tavrin: help takes one command name\n");
    return 2;
  }
  return print_command_help(args[1]);
}

int version_verb() {
  std::printf("%s %s\n", build_info::kProductName, build_info::kVersion);
  return 0;
}

int commands_verb() {
  shell::Builder b;
  create_builder(b);
  std::printf("%s\n", b.commands_json().c_str());
  return 0;
}

// `tavrin bindings [FILE]`.
int bindings_verb(const std::vector<std::string>& args) {
  shell::Builder b;
  create_builder(b);
  std::string ts = b.bindings_typescript();
  if (args.size() > 1) {
    if (auto ec = shell::write_file_atomic(args[1], ts, 0644)) {
      std::fprintf(stderr, "tavrin: cannot write %s: %s\n", args[1].c_str(), common::os_error_text(ec).c_str());
      return 1;
    }
  } else {
    std::fwrite(ts.data(), 1, ts.size(), stdout);
  }
  return 0;
}

// Arguments given as text that are not a JSON object are refused before anything runs: the refusal,
// or nothing when they may be sent.
std::optional<std::string> refuse_arguments(const std::string& name, const std::string& args_text) {
  auto parsed = common::json::parse(args_text);
  if (!parsed)
    return "the arguments of " + name + " are not valid JSON (" + parsed.error() +
           "); give a JSON object such as '{\"key\":\"value\"}', or use --raw to send the text as raw bytes";
  if (parsed->is_object()) return std::nullopt;
  const char* what = parsed->is_array()    ? "an array"
                     : parsed->is_string() ? "a string"
                     : parsed->is_number() ? "a number"
                     : parsed->is_bool()   ? "a boolean"
                                           : "null";
  return "the arguments of " + name + " must be a JSON object such as '{\"key\":\"value\"}', not " + what +
         " (tavrin help " + name + " lists its keys)";
}

// `tavrin invoke [--raw] NAME [ARGS]`: ARGS is a JSON object, or with --raw a text sent as the raw-bytes
// payload.
int invoke_verb(const std::vector<std::string>& args, const FirstCallLibraries& libraries) {
  bool raw = false;
  std::vector<std::string> rest;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--raw" && rest.size() < 2) raw = true;
    else rest.push_back(args[i]);
  }
  if (rest.size() == 2 && is_help_flag(rest[1])) return print_command_help(rest[0]);
  if (rest.size() == 1 && is_help_flag(rest[0])) {
    usage(stdout);
    return 0;
  }
  if (rest.empty() || rest.size() > 2) {
    usage(stderr);
    return 2;
  }
  const std::string& name = rest[0];
  std::string args_text = rest.size() > 1 ? rest[1] : std::string();
  if (!raw && !args_text.empty())
    if (auto refused = refuse_arguments(name, args_text)) {
      print_refusal(*refused);
      return 1;
    }
  auto found = paths_with_log();
  if (!found) return 1;
  const shell::Paths& paths = *found;
  log_first_call_failures(libraries);
  // Through the running instance when there is one, else in this process.
  if (auto dir = runtime_dir(paths))
    if (auto status = invoke_in_instance(instance_channel_path(*dir), name, args_text, raw,
                                         [&] { return nearest_to_unknown(name); }))
      return *status;
  // A relaunch replaces the running application; in a process of its own there is none, and the
  // successor it started would only run this command again.
  if (name == "relaunch_app") {
    // Refused as the commands' failures are: {"kind","message"}.
    std::fprintf(stderr, "%s\n",
                 error::Error::other("there is no running application to relaunch; start it with `tavrin run`")
                     .to_json_string()
                     .c_str());
    return 1;
  }
  const int code = invoke(paths, name, args_text, raw);
  // The application has ended by now (work drained, settings saved, the database closed) and the log
  // writes through: what is left of exit is tearing down libraries' static state, which a
  // one-command process does not need.
  std::fflush(nullptr);
  shell::remove_private_temps();
  std::_Exit(code);
}

int listen_verb() {
  auto paths = paths_with_log();
  if (!paths) return 1;
  auto dir = runtime_dir(*paths);
  if (auto status = dir ? listen_to_instance(instance_channel_path(*dir)) : std::nullopt) return *status;
  std::fprintf(stderr, "tavrin: no running instance to listen to; start it with `tavrin run`\n");
  return 1;
}

// An instance stays up for days and its work comes in bursts on many threads (a scan reads files on
// every core). The allocator gives each thread that allocates an arena of its own, up to eight per
// core, and what a burst leaves in each (blocks still held, free pieces too small to give back, the
// top of each heap, which trimming leaves) stays with the idle instance: after a scan these held most
// of the anonymous memory it had gained. Threads beyond the first few share their arenas instead; their small
// allocations mostly come from the per-thread caches, which take no arena's lock. The allocator's own
// setting, when the environment gives one, wins.
void limit_malloc_arenas() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") || (tunables && std::strstr(tunables, "glibc.malloc.arena_max"))) return;
  ::mallopt(M_ARENA_MAX, 4);
}

// The verb of the child processes that make a running instance's pictures; not one a user types.
constexpr std::string_view kPictureChildVerb = "picture-child";
// The name the picture children are shown by (their argv[0] and their threads' name).
constexpr const char* kProgramName = "tavrin";

// An instance keeps running after a scan: the decoders its pictures need, their libraries and their
// threads' memory would stay with it. Its pictures are made in child processes of its own program, which
// end when no picture has been asked for a few seconds.
void make_pictures_in_children(const shell::App& app) {
  media_index::picture_child::ChildPictureMaker::Options o;
  // Shown as the application, not as "exe", by ps, top and a system monitor.
  o.program = "/proc/self/exe";
  o.argv = {std::string(kProgramName), std::string(kPictureChildVerb)};
  o.clock = app.clock_ptr();
  media_index::thumbnail_chain::install_picture_maker(media_index::picture_child::ChildPictureMaker::start(std::move(o)));
}

// A start of `tavrin run` that ended with `code`: where `box`, the refusals it told (each already on
// standard error, and in the log where there is one) are shown in one message box, which the user
// closes before the process ends. Every refusal of a start is told through common::tell_start_refusal
// (or kept by common::keep_start_refusal), and every start that ends with a failure passes here.
int seen_where_started(int code, bool box) {
  if (code == 0 || !box) return code;
  const std::vector<std::string> lines = common::told_start_refusals();
  if (lines.empty()) return code;
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  // Where the display cannot be opened or GTK not loaded, the line on standard error and in the log is all.
  window::show_start_failure(text);
  return code;
}

// The start's questions and messages (the database's rebuild) in the start's message boxes; where a
// box cannot be shown, the headless answer (TAVRIN_DIALOG_ANSWER) and the log stand in.
sql::StartupDialogs start_box_dialogs() {
  const auto kind_of = [](sql::DialogKind k) {
    switch (k) {
      case sql::DialogKind::Info: return window::StartBoxKind::Info;
      case sql::DialogKind::Warning: return window::StartBoxKind::Warning;
      case sql::DialogKind::Error: return window::StartBoxKind::Error;
    }
    return window::StartBoxKind::Info;
  };
  auto shown = std::make_shared<bool>(false);
  sql::StartupDialogs headless = sql::headless_dialogs();
  sql::StartupDialogs d;
  d.windowed = true;
  d.confirm = [shown, headless](std::string_view title, std::string_view message, std::string_view ok, std::string_view cancel) {
    auto answer = window::ask_at_start(window::StartBoxKind::Warning, std::string(title), std::string(message), std::string(ok),
                                       std::string(cancel));
    if (!answer) return headless.confirm(title, message, ok, cancel);
    *shown = true;
    common::log::info("tavrin_app_lib", "[Dialog] {}: {} [{}/{}] -> {} (answered in a box)", title, message, ok, cancel,
                      *answer ? ok : cancel);
    return *answer;
  };
  d.message = [shown, headless, kind_of](sql::DialogKind kind, std::string_view title, std::string_view message) {
    headless.message(kind, title, message);
    if (window::tell_at_start(kind_of(kind), std::string(title), std::string(message))) *shown = true;
  };
  d.seen = [shown] { return *shown; };
  return d;
}

// `tavrin run` from `paths_with_log` to its end; `box`: a start refused here is shown in a message box
// (seen_where_started), and the start's questions are asked in one.
int start_application(const std::vector<std::string>& args, bool browser, bool box, const FirstCallLibraries& libraries) {
  auto found = paths_with_log();
  if (!found) return 1;
  const shell::Paths& paths = *found;
  log_first_call_failures(libraries);
  if (!load_first_call_libraries(libraries)) return 1;
  // Before any thread: the application's threads may use reflection without a cloud call first.
  tavrin::proto::register_descriptors();
  limit_malloc_arenas();
  const bool windows = !browser && window::display_available();
  if (windows && window::draw_pages_without_gpu_renderer())
    common::log::info("tavrin_app_lib::window",
                      "[Window] No GPU render node can be opened; pages are drawn without WebKit's DMA-BUF renderer");
  if (windows)
    if (auto silent = window::reach_session_bus_first())
      common::log::warn("tavrin_app_lib::window",
                        "[Window] No session bus ({}); the windows open without the tray, the desktop portal and notifications",
                        *silent);
  shell::Builder builder;
  create_builder(builder);
  shell::App app(shell::App::Options{paths, nullptr});
  make_pictures_in_children(app);
  manage_sign_in(app);
  run::RunOptions options;
  options.steps = setup_steps(builder.commands, box ? start_box_dialogs() : sql::headless_dialogs());
  options.open_address_without_terminal = true;
  options.command_help = [&builder](std::string_view name) { return command_help(builder, name); };
  // With a display the application has windows of its own; without one (or when asked), a browser
  // shows the interface served on loopback.
  if (windows)
    options.desktop = [](shell::App& a, shell::Builder& b, const embedded_ui::AssetTable& assets) {
      auto desktop = window::gtk_desktop([&b](std::string_view name) { return command_help(b, name); })(a, b, assets);
      // Windows opened later (the metadata window) are placed on the primary monitor.
      if (auto m = desktop ? window::primary_monitor() : std::nullopt)
        a.manage(std::make_shared<resolve::PrimaryMonitor>(resolve::PrimaryMonitor{m->width, m->height, m->scale}));
      return desktop;
    };
  int code = run::run_application(app, builder, args, options);
  media_index::thumbnail_chain::install_picture_maker(nullptr);
  // Commands still running get a bounded time to end; then the process ends without them, and
  // the single-instance lock goes with it.
  if (!app.wait_idle_for(std::chrono::seconds(3))) {
    common::log::warn("tavrin_app_lib", "[App Event] Commands still running at exit; not waiting for them");
    if (auto flushed = app.settings().flush(); !flushed)
      common::log::warn("tavrin_app_lib", "[App Event] Cannot save the settings at exit: {}", flushed.error().message());
    std::fflush(stdout);
    std::fflush(stderr);
    shell::remove_private_temps();
    std::_Exit(seen_where_started(code, box));
  }
  return code;
}

// `tavrin [run] [--browser] [tavrin://…]`; `tavrin URL` is how the desktop entry hands a deep link to
// the application.
int run_verb(std::vector<std::string> args, const FirstCallLibraries& libraries) {
  if (!args.empty() && args[0] == "run") args.erase(args.begin());
  // `--browser`: the interface on loopback for a browser, even where windows could be opened.
  bool browser = false;
  std::erase_if(args, [&browser](const std::string& a) { return a == "--browser" && (browser = true); });
  for (const auto& a : args) {
    if (is_help_flag(a)) {
      usage(stdout);
      return 0;
    }
    if (run::deep_links_in_args({a}).empty()) {
      std::fprintf(stderr, "tavrin: run takes only tavrin:// links, not '%s' (tavrin --help shows usage)\n", a.c_str());
      return 2;
    }
  }
  // A refused start is seen where it was started: in a message box with windows, and in the browser
  // form where there is a display but no terminal (started from the menu), where standard error
  // reaches nobody.
  const bool box = window::display_available() && (!browser || run::printed_output_unseen());
  return seen_where_started(start_application(args, browser, box, libraries), box);
}

}  // namespace

int main_entry(int argc, char** argv, const FirstCallLibraries& libraries) {
  // A write past the file-size limit fails with EFBIG and is answered like any failed write, instead
  // of the signal ending the process without a word.
  ::signal(SIGXFSZ, SIG_IGN);
  if (argc == 3 && argv[1] == kPictureChildVerb) return media_index::picture_child::child_main(argv[2], kProgramName);
  run::install_panic_hook();
  // Every later secret operation goes through the Secret Service.
  secure_storage::install_keychain_store();
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string verb = args.empty() ? "run" : args[0];
  if (is_help_flag(verb)) return help_verb({verb});
  if (verb == "help") return help_verb(args);
  if (verb == "--version" || verb == "-V" || verb == "version") return version_verb();
  if (verb == "commands") return commands_verb();
  if (verb == "bindings") return bindings_verb(args);
  if (verb == "invoke") return invoke_verb(args, libraries);
  if (verb == "listen") return listen_verb();
  if (verb == "run" || !run::deep_links_in_args({verb}).empty()) return run_verb(std::move(args), libraries);
  std::fprintf(stderr, "tavrin: unknown command '%s' (tavrin --help shows usage)\n", verb.c_str());
  return 2;
}

}  // namespace tavrin_app_lib
