// The command table and the dispatcher.
//
// A feature module registers its commands in one function:
//
//   void register_exit_blocker_commands(shell::CommandTable& t) {
//     t.add("register_exit_blocker", shell::Mode::Sync, {"id", "reason"},
//           [](std::string id, std::string reason) -> error::Result<void> { ... },
//           " 注册退出阻止器");
//   }
//
// A body's parameters are, in order: `App&` (the application handle, no key), `State<T>` (managed
// state, no key), `Channel<T>` (a progress channel, keyed), values and `std::optional` values (keyed).
// The names listed are the keyed parameters' snake_case names; on the wire they are camelCase.
// `path_arg("name")` marks a parameter whose texts name files or folders on this machine (as
// TAVRIN_PATH_FIELD marks a record's field): a relative one given from a terminal means the
// terminal's folder, and the shell makes it absolute before the body runs.
// `without_settings(Mode::Sync)` in place of the mode marks a command that runs without the settings
// and without anything found through them: it may run when store.bin is there but cannot be read.
// A body returns `error::Result<T>`, `common::Expected<T, std::string>` (failure as a JSON
// string), a plain value, or nothing.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::shell {

// Sync: answered on the caller's thread. Async: the body runs on the command pool. Blocking: the
// body waits on a peer (Resolve through the Bridge, files, child processes, the cloud) and runs on
// the blocking pool, so a slow peer never holds the command pool; to the interface it is
// asynchronous like Async.
enum class Mode { Async, Sync, Blocking };

// How a command is declared to run: its mode, and whether it needs the settings (the user data folder,
// a program's path, endpoints and switches found through them). A command needs them unless it is
// declared with `without_settings`; one that needs them is refused, before it does anything, in a
// process whose store.bin is there but cannot be read: on the defaults it would put its work where the
// user did not choose.
struct Runs {
  Mode mode;
  bool needs_settings = true;
  constexpr Runs(Mode m) : mode(m) {}
  constexpr Runs(Mode m, bool needs) : mode(m), needs_settings(needs) {}
};
// A command that reads and writes only what its arguments name, the application database, the keyring,
// Resolve or the cloud.
constexpr Runs without_settings(Mode m) { return Runs(m, false); }

// One call from the interface (or a terminal, or a test).
struct Invocation {
  std::string name;
  // The arguments: a JSON value (normally an object), or a block of raw bytes.
  common::json::Value args;
  std::optional<std::string> raw_bytes;
  // The caller's working folder (a terminal's), against which relative file paths among the
  // arguments resolve; empty when the caller has none (the interface).
  std::string cwd;
  // The answer, called exactly once: ok with the result's JSON, or not ok with the failure's JSON.
  std::function<void(bool ok, const std::string& json)> respond;
  // Optional, for a caller that passes a large answer on as it comes (a terminal, the command socket):
  // a successful answer written piece by piece (`Streamed`) is handed here in order, the pieces
  // together being the answer's JSON, `last` on the final one. Each call returns once the piece is
  // passed on, so the command writes no faster than the caller takes, and holds one piece at a time;
  // false: the caller is gone, and the rest is not written. An answer that fits in one piece goes to
  // `respond` as any other; a failure after the first piece goes to `respond` (not ok), and what was
  // handed on is a broken answer. Before anything of it is made, an empty piece that is not the last
  // asks for the caller's turn: a caller that passes one such answer at a time returns once it can
  // take this one. Without it, such an answer is handed to `respond` whole.
  std::function<bool(std::string_view piece, bool last)> respond_piece;
  // Progress-channel messages: (the channel reference the caller gave, the message as JSON).
  // Declared after `respond`, so that it goes first when an invocation ends: once the last copy of
  // `respond` is gone, the copies of `on_channel` still held are those of work that goes on.
  std::function<void(const common::json::Value& channel, const std::string& message_json)> on_channel;
  // Optional: several messages at once, in order, each JSON text followed by a newline (a JSON text
  // as the channel writes it holds none). Without it, such a batch goes to `on_channel` one message
  // at a time.
  std::function<void(const common::json::Value& channel, std::string_view message_lines)> on_channel_lines;
  // Optional, for a caller that can go away while its call waits (a page's connection): false once it
  // has. Work that would only make the caller wait (a connection to the cloud) asks `caller_gone()`
  // before it starts.
  std::function<bool()> caller_present;
};

// Whether the caller of the command that runs on this thread has gone (its `caller_present` says so);
// false outside a command, and for callers that cannot tell.
bool caller_gone();

// Where an answer written as it is made (`Streamed`) goes: the command appends to `text()` and calls
// `pass_on()` after each part it wrote (a row); once the text is past `kPiece` it goes to the caller.
class AnswerWriter {
public:
  static constexpr std::size_t kPiece = 64u << 10;
  // Without a caller taking pieces, the whole answer collects in `text()`.
  explicit AnswerWriter(std::function<bool(std::string_view piece, bool last)> sink = {}) : sink_(std::move(sink)) {}
  std::string& text() { return text_; }
  // Hands the text on when it is past a piece's size; false once the caller is gone (stop writing).
  bool pass_on() {
    if (gone_) return false;
    if (!sink_ || text_.size() < kPiece) return true;
    return hand_on(false);
  }
  // Before anything is written: the caller's turn, where it passes one such answer at a time (asked for
  // with an empty piece that is not the last); false once the caller is gone.
  bool take_turn() {
    if (sink_ && !gone_ && !sink_({}, false)) gone_ = true;
    return !gone_;
  }
  // The end of a successful answer: the rest goes as the last piece, when pieces were handed on.
  bool finish() { return gone_ ? false : !started_ || hand_on(true); }
  // Whether any piece has gone to the caller (the answer can no longer become a failure).
  bool started() const { return started_; }
  bool gone() const { return gone_; }

private:
  bool hand_on(bool last) {
    started_ = true;
    if (!sink_(text_, last)) gone_ = true;
    text_.clear();
    return !gone_;
  }
  std::function<bool(std::string_view, bool)> sink_;
  std::string text_;
  bool started_ = false, gone_ = false;
};

// An answer of type T written as it is made, by `write` (run once, on the command's thread, right
// after the body returns): a long list goes to the caller in pieces, not held whole. A failure `write`
// returns before the first piece is handed on is the command's failure, as for any answer. `write` sends
// no progress messages: a caller may hold them until the answer's end, which `write` would then wait
// for. Described as T.
template <class T>
struct Streamed {
  using value_type = T;
  std::function<error::Result<void>(AnswerWriter&)> write;
};

// Managed state of type T, looked up by type.
template <class T>
class State {
public:
  explicit State(std::shared_ptr<T> v) : v_(std::move(v)) {}
  T& operator*() const { return *v_; }
  T* operator->() const { return v_.get(); }
  const std::shared_ptr<T>& ptr() const { return v_; }

private:
  std::shared_ptr<T> v_;
};

// A progress channel bound to one call.
template <class T>
class Channel {
public:
  using Sink = std::function<void(const common::json::Value&, const std::string&)>;
  using LinesSink = std::function<void(const common::json::Value&, std::string_view)>;
  Channel() = default;
  Channel(common::json::Value ref, Sink sink, LinesSink lines = {})
      : ref_(std::move(ref)), sinks_(std::make_shared<Sinks>(Sinks{std::move(sink), std::move(lines)})) {}
  void send(const T& message) const {
    if (!sinks_ || !sinks_->one) return;
    // Each thread writes its records into a text it keeps, so that a stream of records allocates
    // nothing per record; a record sent while another is being handed on gets a text of its own,
    // and a text grown past a usual record's size is given back.
    thread_local std::string kept;
    thread_local bool kept_in_use = false;
    std::string own;
    const bool keep = !kept_in_use;
    std::string& json = keep ? kept : own;
    struct Release {
      bool keep;
      std::string& json;
      ~Release() {
        if (!keep) return;
        kept_in_use = false;
        if (json.capacity() > kKeptRoom) std::string().swap(json);
      }
    } release{keep, json};
    if (keep) kept_in_use = true;
    json.clear();
    common::Codec<T>::write(json, message);
    sinks_->one(ref_, json);
  }
  // Several messages already written as their JSON, byte for byte as `send` would write each
  // (common::Codec<T>), in order, each followed by a newline: for a stream of many messages whose
  // sender has a shorter way to that text. Handed on at once where the caller takes batches, else
  // one by one.
  void send_written_lines(std::string_view lines) const {
    if (!sinks_ || !sinks_->one || lines.empty()) return;
    if (sinks_->lines) {
      sinks_->lines(ref_, lines);
      return;
    }
    std::string json;
    while (!lines.empty()) {
      const std::size_t end = std::min(lines.find('\n'), lines.size());
      json.assign(lines.substr(0, end));
      sinks_->one(ref_, json);
      lines.remove_prefix(std::min(end + 1, lines.size()));
    }
  }
  const common::json::Value& reference() const { return ref_; }

private:
  static constexpr std::size_t kKeptRoom = 64u << 10;
  struct Sinks {
    Sink one;
    LinesSink lines;
  };
  common::json::Value ref_;
  std::shared_ptr<Sinks> sinks_;
};

// A keyed parameter's snake_case name, whether its texts name files or folders, and whether the command
// deletes, moves, renames or writes what they name.
struct ArgName {
  std::string_view name;
  bool file_path = false;
  bool changes = false;
  constexpr ArgName(const char* n) : name(n) {}
  constexpr ArgName(std::string_view n, bool path = false, bool changed = false)
      : name(n), file_path(path || changed), changes(changed) {}
};
constexpr ArgName path_arg(std::string_view name) { return ArgName(name, true); }
// A path the command deletes, moves, renames or writes: a text that could name two different files (its
// literal bytes and the bytes its escapes stand for) is refused rather than read as one of them.
constexpr ArgName changed_path_arg(std::string_view name) { return ArgName(name, true, true); }

// The typed description of one command.
struct CommandDesc {
  std::string name;
  bool asynchronous = true;
  bool needs_settings = true;  // as declared: `without_settings` clears it
  std::vector<std::pair<std::string, common::typedesc::TypeRef>> args;  // snake_case name, type
  std::vector<std::string> path_args;  // the args (snake_case) whose texts name files or folders
  std::vector<std::string> changed_path_args;  // those of them whose files the command changes
  std::optional<common::typedesc::TypeRef> result;
  std::string docs;
};

struct PathLayout;

struct CommandEntry {
  std::string name;
  Mode mode = Mode::Async;
  bool needs_settings = true;  // as declared: `without_settings` clears it
  std::string docs;
  // Decodes, runs and answers, on the calling thread.
  std::function<void(App&, Invocation&)> run;
  std::function<CommandDesc(common::typedesc::Registry&)> describe;
  int order = 0;  // position in the command list
  // Where the arguments hold paths of files or folders, worked out from the description on first use.
  std::shared_ptr<PathLayout> paths;
};

// ---------------------------------------------------------------------------------------------
namespace detail {

template <class T>
struct FnTraits : FnTraits<decltype(&T::operator())> {};
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <class R, class... A>
struct FnTraits<R(A...)> : FnTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...) const> : FnTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...)> : FnTraits<R (*)(A...)> {};

template <class T>
struct IsState : std::false_type {};
template <class T>
struct IsState<State<T>> : std::true_type {};
template <class T>
struct IsChannel : std::false_type {};
template <class T>
struct IsChannel<Channel<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
template <class T, class E>
struct IsExpected<::common::Expected<T, E>> : std::true_type {};
template <class T>
struct IsStreamed : std::false_type {};
template <class T>
struct IsStreamed<Streamed<T>> : std::true_type {};

template <class P>
using Param = std::remove_cvref_t<P>;

template <class P>
constexpr bool is_keyed() {
  using T = Param<P>;
  return !std::is_same_v<T, App> && !IsState<T>::value;
}

template <class Tuple, std::size_t... I>
constexpr std::size_t count_keyed(std::index_sequence<I...>) {
  return (0 + ... + (is_keyed<std::tuple_element_t<I, Tuple>>() ? 1 : 0));
}

// Shell texts for arguments that cannot be decoded.
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string invalid_arg(std::string_view command, std::string_view key, std::string_view reason);
std::string state_not_managed(std::string_view command, std::string_view type_name);
std::string panicked(std::string_view command, std::string_view what);
// Checks the path texts among the arguments, before any is decoded: a path holding a NUL byte is
// refused (the system would read it cut short), and relative paths of files or folders (as the
// command's description marks them) resolve against the caller's working folder. The error text
// when one is refused.
std::optional<std::string> check_path_arguments(const CommandEntry& entry, Invocation& inv);
[[noreturn]] void registration_error(std::string_view command, std::string_view what);

struct Decoder {
  std::string_view command;
  App& app;
  Invocation& inv;
  const std::vector<std::string>& keys;
  std::size_t next_key = 0;
  std::string error;

  const common::json::Value* member(std::string_view key) const {
    if (inv.raw_bytes) return nullptr;
    return inv.args.find(key);
  }

  template <class P>
  std::optional<Param<P>> decode() {
    using T = Param<P>;
    if constexpr (std::is_same_v<T, App>) {
      static_assert(!sizeof(T*), "App is taken by reference");
    } else if constexpr (IsState<T>::value) {
      using S = std::remove_cvref_t<decltype(*std::declval<T>())>;
      auto s = app.state<S>();
      if (!s) {
        error = state_not_managed(command, typeid(S).name());
        return std::nullopt;
      }
      return T(std::move(s));
    } else {
      const std::string& key = keys[next_key++];
      if (inv.raw_bytes) {
        if constexpr (IsOptional<T>::value) return T{};
        error = bytes_payload(command, key);
        return std::nullopt;
      }
      const common::json::Value* v = member(key);
      if constexpr (IsChannel<T>::value) {
        if (!v) {
          error = missing_key(command, key);
          return std::nullopt;
        }
        return T(*v, inv.on_channel, inv.on_channel_lines);
      } else if constexpr (IsOptional<T>::value) {
        if (!v || v->is_null()) return T{};
        auto r = common::from_json<T>(*v);
        if (!r) {
          error = invalid_arg(command, key, r.error());
          return std::nullopt;
        }
        return std::move(*r);
      } else {
        if (!v) {
          error = missing_key(command, key);
          return std::nullopt;
        }
        auto r = common::from_json<T>(*v);
        if (!r) {
          error = invalid_arg(command, key, r.error());
          return std::nullopt;
        }
        return std::move(*r);
      }
    }
  }
};

// Runs a streamed answer's writer and answers the call with what it wrote.
void stream_answer(Invocation& inv, const std::function<error::Result<void>(AnswerWriter&)>& write);

template <class R>
void answer(Invocation& inv, R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (IsExpected<T>::value) {
    using V = typename T::value_type;
    using E = typename T::error_type;
    if (r) {
      if constexpr (std::is_void_v<V>) inv.respond(true, "null");
      else if constexpr (IsStreamed<V>::value) stream_answer(inv, r->write);
      else inv.respond(true, common::to_json_string(*r));
    } else {
      if constexpr (std::is_same_v<E, error::Error>) inv.respond(false, r.error().to_json_string());
      else inv.respond(false, common::to_json_string(r.error()));
    }
  } else {
    inv.respond(true, common::to_json_string(r));
  }
}

template <class T>
common::typedesc::TypeRef describe_value(common::typedesc::Registry& reg) {
  if constexpr (std::is_void_v<T>) return common::typedesc::TypeRef::tuple({});
  else if constexpr (IsStreamed<T>::value) return describe_value<typename T::value_type>(reg);
  else return common::describe<T>(reg);
}

common::typedesc::TypeRef describe_error_kind(common::typedesc::Registry& reg);
common::typedesc::TypeRef describe_result(common::typedesc::Registry& reg, common::typedesc::TypeRef ok, common::typedesc::TypeRef err);
common::typedesc::TypeRef describe_channel(common::typedesc::Registry& reg, common::typedesc::TypeRef message);

}  // namespace detail

class CommandTable {
public:
  CommandTable();
  // A table that keeps only the command `name`: what a process that runs one command needs. The other
  // registrations cost one name comparison each; their checks run in full tables.
  static CommandTable only(std::string_view name);

  template <class F>
  void add(std::string_view name, Runs runs, std::initializer_list<ArgName> arg_names, F fn, std::string_view docs = {}) {
    // In a one-command table every other registration takes this branch: the code that sets up an
    // entry then sits apart from the run of name comparisons.
    if (!only_.empty() && name != only_) [[likely]] return;
    add_entry(name, runs, arg_names, std::move(fn), docs);
  }

  // Selection by exact name: no hashing, no allocation.
  const CommandEntry* find(std::string_view name) const;
  // Entries in the order of the command list.
  std::vector<const CommandEntry*> in_list_order() const;
  std::size_t size() const { return entries_.size(); }
  // Registered names that are not in the interface's command list (they sort after every listed one).
  std::vector<std::string> unlisted() const;

private:
  // Kept out of line: a module's register function then stays a short run of name comparisons, which
  // is all that a table keeping one command executes of it.
  template <class F>
  [[gnu::noinline]] void add_entry(std::string_view name, Runs runs, std::initializer_list<ArgName> arg_names, F fn,
                                   std::string_view docs) {
    using Traits = detail::FnTraits<std::decay_t<F>>;
    using Args = typename Traits::args;
    using R = typename Traits::result;
    constexpr std::size_t n = std::tuple_size_v<Args>;
    constexpr std::size_t keyed = detail::count_keyed<Args>(std::make_index_sequence<n>{});
    if (arg_names.size() != keyed) detail::registration_error(name, "the number of argument names does not match the keyed parameters");

    auto snake = std::make_shared<std::vector<std::string>>();
    auto keys = std::make_shared<std::vector<std::string>>();
    std::vector<std::string> path_args, changed_path_args;
    for (auto a : arg_names) {
      snake->emplace_back(a.name);
      keys->push_back(common::to_camel_case(a.name));
      if (a.file_path) path_args.emplace_back(a.name);
      if (a.changes) changed_path_args.emplace_back(a.name);
    }
    CommandEntry e;
    e.name = std::string(name);
    e.mode = runs.mode;
    e.needs_settings = runs.needs_settings;
    e.docs = std::string(docs);
    std::string cmd = e.name;
    e.run = [fn = std::move(fn), keys, cmd](App& app, Invocation& inv) {
      run_body<R, Args>(fn, app, inv, cmd, *keys, std::make_index_sequence<n>{});
    };
    e.describe = [snake, cmd, runs, docs = e.docs, path_args = std::move(path_args),
                  changed_path_args = std::move(changed_path_args)](common::typedesc::Registry& reg) {
      CommandDesc d;
      d.name = cmd;
      d.asynchronous = runs.mode != Mode::Sync;
      d.needs_settings = runs.needs_settings;
      d.docs = docs;
      d.path_args = path_args;
      d.changed_path_args = changed_path_args;
      std::size_t k = 0;
      describe_args<Args>(reg, *snake, k, d, std::make_index_sequence<n>{});
      d.result = describe_result<R>(reg);
      return d;
    };
    insert(std::move(e));
  }

  void insert(CommandEntry e);

  template <class R, class Args, class F, std::size_t... I>
  static void run_body(const F& fn, App& app, Invocation& inv, const std::string& cmd, const std::vector<std::string>& keys,
                       std::index_sequence<I...>) {
    detail::Decoder dec{cmd, app, inv, keys};
    // Decode in declaration order, stopping at the first failure.
    std::tuple<std::optional<std::conditional_t<std::is_same_v<detail::Param<std::tuple_element_t<I, Args>>, App>, std::reference_wrapper<App>,
                                                detail::Param<std::tuple_element_t<I, Args>>>>...>
        values;
    bool ok = true;
    (
        [&] {
          if (!ok) return;
          using P = std::tuple_element_t<I, Args>;
          if constexpr (std::is_same_v<detail::Param<P>, App>) {
            std::get<I>(values).emplace(std::ref(app));
          } else {
            auto v = dec.template decode<P>();
            if (!v) ok = false;
            else std::get<I>(values).emplace(std::move(*v));
          }
        }(),
        ...);
    if (!ok) {
      std::string msg;
      common::json::write_string(msg, dec.error);
      inv.respond(false, msg);
      return;
    }
    auto arg = [](auto& opt) -> decltype(auto) {
      using O = std::remove_cvref_t<decltype(*opt)>;
      if constexpr (std::is_same_v<O, std::reference_wrapper<App>>) return opt->get();
      else return std::move(*opt);
    };
    if constexpr (std::is_void_v<R>) {
      fn(arg(std::get<I>(values))...);
      inv.respond(true, "null");
    } else {
      detail::answer(inv, fn(arg(std::get<I>(values))...));
    }
  }

  template <class Args, std::size_t... I>
  static void describe_args(common::typedesc::Registry& reg, const std::vector<std::string>& names, std::size_t& k, CommandDesc& d,
                            std::index_sequence<I...>) {
    (
        [&] {
          using P = std::tuple_element_t<I, Args>;
          if (auto t = describe_one<P>(reg)) d.args.emplace_back(names[k++], std::move(*t));
        }(),
        ...);
  }

  template <class P>
  static std::optional<common::typedesc::TypeRef> describe_one(common::typedesc::Registry& reg) {
    using T = detail::Param<P>;
    if constexpr (!detail::is_keyed<P>()) return std::nullopt;
    else if constexpr (detail::IsChannel<T>::value) return detail::describe_channel(reg, channel_message<T>(reg));
    else return common::describe<T>(reg);
  }

  template <class C>
  static common::typedesc::TypeRef channel_message(common::typedesc::Registry& reg) {
    return []<class M>(const Channel<M>*, common::typedesc::Registry& r) { return common::describe<M>(r); }(static_cast<const C*>(nullptr), reg);
  }

  template <class R>
  static std::optional<common::typedesc::TypeRef> describe_result(common::typedesc::Registry& reg) {
    if constexpr (std::is_void_v<R>) {
      return std::nullopt;
    } else if constexpr (detail::IsExpected<R>::value) {
      using V = typename R::value_type;
      using E = typename R::error_type;
      auto ok = detail::describe_value<V>(reg);
      common::typedesc::TypeRef err = std::is_same_v<E, error::Error> ? detail::describe_error_kind(reg)
                                                                   : common::describe<std::string>(reg);
      return detail::describe_result(reg, std::move(ok), std::move(err));
    } else {
      return common::describe<R>(reg);
    }
  }

  std::string only_;                    // when not empty, the one name this table keeps
  std::vector<CommandEntry> entries_;   // registration order
  std::vector<std::size_t> by_length_;  // indices sorted by (length, name)
};

// Dispatch: false when the name is not in the table (nothing answered). A synchronous command is
// answered before this returns; an asynchronous one is moved into a task on the command pool, a
// blocking one into a task on the blocking pool.
bool dispatch(App& app, const CommandTable& table, Invocation inv);
// The same, with every command run on the calling thread, an asynchronous one as a task of the command
// pool and a blocking one as a task of the blocking pool: for a process that runs one command, where
// the calling thread only waits for the answer.
bool dispatch_here(App& app, const CommandTable& table, Invocation inv);

// The interface's command list: every command's name, in the order of the bindings.
std::span<const std::string_view> command_list();

// The shell's text for a call whose command is not in the table.
std::string unknown_command_message(std::string_view name);

}  // namespace tavrin_app_lib::shell
