#include "tavrin/shell/commands.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "tavrin/shell/panic.hpp"

namespace tavrin_app_lib::shell {

namespace {
#include "command_order.inc"

int list_position(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kCommandOrder); ++i)
    if (kCommandOrder[i] == name) return static_cast<int>(i);
  return static_cast<int>(std::size(kCommandOrder));  // not in the list: after every listed command
}
}  // namespace

namespace detail {

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes payload",
                     key, command, command, key);
}

std::string invalid_arg(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed(std::string_view command, std::string_view type_name) {
  return fmt::format("state not managed for command `{}`: the type `{}` was never put under management", command, type_name);
}

namespace {
// Keys whose values are paths of files or folders (their text is checked for NUL bytes).
bool names_a_path(std::string_view key) {
  if (key == "p") return true;  // the media commands' path
  std::string k;
  for (char c : key) k.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  for (std::string_view end : {"path", "paths", "dir", "dirs", "folder", "folders", "directory", "file", "files"})
    if (k.ends_with(end)) return true;
  return false;
}

bool holds_nul(const common::json::Value& v) {
  if (v.is_string()) return v.as_string().find('\0') != std::string::npos;
  if (v.is_array())
    for (const auto& item : v.as_array())
      if (item.is_string() && holds_nul(item)) return true;
  return false;
}

bool check_members(const common::json::Value& v, std::string& bad_key, unsigned depth) {
  if (depth > 64) return true;
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (names_a_path(m.key) && (m.value.is_string() || m.value.is_array())) {
        if (holds_nul(m.value)) {
          bad_key = m.key;
          return false;
        }
      } else if (!check_members(m.value, bad_key, depth + 1)) {
        return false;
      }
    }
  } else if (v.is_array()) {
    for (const auto& item : v.as_array())
      if (!check_members(item, bad_key, depth + 1)) return false;
  }
  return true;
}

namespace td = common::typedesc;

// A relative path made absolute against `cwd`. Empty and blank texts, and texts that start with
// white space, stay as given: they mean "none" to the commands (or are refused by them), and a
// folder glued in front would turn them into a path nobody typed. So do absolute paths and URLs.
std::string resolved(std::string text, const std::string& cwd) {
  if (cwd.empty() || text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return text;
  if (text.front() == '/' || text.find("://") != std::string::npos) return text;
  return cwd + (cwd.ends_with('/') ? "" : "/") + text;
}

// Whether `a` names an existing file other than the one `b` names, if any (links not followed); `*both`: `b`
// names one too.
bool another_file(const std::string& a, const std::string& b, bool* both) {
  struct stat sa {}, sb {};
  if (::lstat(a.c_str(), &sa) != 0) return false;
  *both = ::lstat(b.c_str(), &sb) == 0;
  return !*both || sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino;
}

// A path's text as the library shows it (common::path_text) becomes the path's own bytes, so that a name
// that is not UTF-8 reaches its file. Such a text is valid UTF-8, and so its own bytes can be the name of
// another file (one named with U+FFFD and two hex digits, typed as it is). Where the command changes what
// the path names, a text whose own bytes name an existing file other than the one its escapes lead to is
// refused (a reason, empty when the text is taken), rather than read as one of the two; so is one that names
// no file either way (one the command is to make) but leads into such a folder.
std::string resolve_text(std::string& text, const std::string& cwd, bool changes) {
  const std::string decoded = common::path_bytes(text);
  std::string bytes = resolved(decoded, cwd);
  if (changes && decoded != text) {
    // An escape holds no '/', so the two paths have the same components, and the folders above them as well.
    std::string literal = resolved(text, cwd), escaped = bytes;
    struct stat st {};
    while (literal != escaped && ::lstat(literal.c_str(), &st) != 0 && ::lstat(escaped.c_str(), &st) != 0) {
      const auto a = literal.rfind('/'), b = escaped.rfind('/');
      if (a == std::string::npos || b == std::string::npos) break;
      literal.resize(a);
      escaped.resize(b);
    }
    bool both = false;
    if (literal != escaped && another_file(literal, escaped, &both)) {
      const char* what = literal.size() == resolved(text, cwd).size() ? "files" : "folders";
      if (both)
        return fmt::format("the path \"{}\" could lead to two different {}: the one named by these very characters "
                           "(its text is \"{}\") and the one whose name has the bytes its U+FFFD escapes stand for "
                           "(\"{}\"); not choosing between them",
                           text, what, common::path_text(literal), common::path_text(escaped));
      return fmt::format("the path \"{}\" reads as a name whose bytes its U+FFFD escapes stand for, and there are no "
                         "such {}; the one named by these very characters has the text \"{}\"",
                         text, what, common::path_text(literal));
    }
  }
  text = std::move(bytes);
  return {};
}

using Bindings = std::vector<std::pair<std::string, td::TypeRef>>;

// Walks a call's arguments along their declared types, resolving the texts of path fields.
struct PathWalk {
  const td::Registry& reg;
  const std::string& cwd;
  bool changes = false;  // the command changes what the argument being walked names
  std::string bad_key;   // a path refused
  std::string reason;    // why

  bool text(common::json::Value& v, std::string_view key) {
    if (v.as_string().find('\0') != std::string::npos) {
      bad_key = key;
      reason = "a path cannot contain a NUL character";
      return false;
    }
    if (auto why = resolve_text(v.as_string(), cwd, changes); !why.empty()) {
      bad_key = key;
      reason = std::move(why);
      return false;
    }
    return true;
  }

  bool value(common::json::Value& v, const td::TypeRef& t, bool path, std::string_view key, const Bindings& bound,
             unsigned depth) {
    if (depth > 64 || v.is_null()) return true;
    if (path && v.is_string()) return text(v, key);
    switch (t.kind) {
      case td::TypeRef::Kind::Primitive:
        return true;
      case td::TypeRef::Kind::Optional:
        return t.args.empty() || value(v, t.args[0], path, key, bound, depth + 1);
      case td::TypeRef::Kind::List:
        if (v.is_array() && !t.args.empty())
          for (auto& item : v.as_array())
            if (!value(item, t.args[0], path, key, bound, depth + 1)) return false;
        return true;
      case td::TypeRef::Kind::Tuple:
        if (v.is_array())
          for (std::size_t i = 0; i < v.as_array().size() && i < t.args.size(); ++i)
            if (!value(v.as_array()[i], t.args[i], path, key, bound, depth + 1)) return false;
        return true;
      case td::TypeRef::Kind::Map:
        if (v.is_object() && t.args.size() == 2)
          for (auto& m : v.as_object())
            if (!value(m.value, t.args[1], path, m.key, bound, depth + 1)) return false;
        return true;
      case td::TypeRef::Kind::Generic:
        for (const auto& [name, type] : bound)
          if (name == t.name) return value(v, type, path, key, {}, depth + 1);
        return true;
      case td::TypeRef::Kind::Named:
        return named(v, t, key, bound, depth);
    }
    return true;
  }

  bool named(common::json::Value& v, const td::TypeRef& t, std::string_view key, const Bindings& outer, unsigned depth) {
    const td::NamedType* n = reg.find(t.name);
    if (!n) return true;
    Bindings bound;
    for (std::size_t i = 0; i < n->generics.size() && i < t.args.size(); ++i) {
      td::TypeRef arg = t.args[i];
      // A generic argument that is itself a parameter of the enclosing type.
      if (arg.kind == td::TypeRef::Kind::Generic)
        for (const auto& [name, type] : outer)
          if (name == arg.name) arg = type;
      bound.emplace_back(n->generics[i], std::move(arg));
    }
    if (!n->is_enum) return fields(v, *n, bound, depth);
    auto variant = [&](std::string_view wire) -> const td::VariantDesc* {
      for (const auto& var : n->variants)
        if (var.wire == wire) return &var;
      return nullptr;
    };
    auto payload = [&](common::json::Value& p, const td::VariantDesc* var) {
      return !var || var->payload.empty() || value(p, var->payload[0], var->file_path, key, bound, depth + 1);
    };
    switch (n->tagging) {
      case td::Tagging::External:
        if (v.is_object() && v.as_object().size() == 1)
          return payload(v.as_object()[0].value, variant(v.as_object()[0].key));
        return true;
      case td::Tagging::Internal: {
        if (v.is_array()) {  // the tag, then the payload's fields in their order
          auto& a = v.as_array();
          if (a.empty() || !a[0].is_string()) return true;
          const td::VariantDesc* var = variant(a[0].as_string());
          if (!var || var->payload.empty() || var->payload[0].kind != td::TypeRef::Kind::Named) return true;
          const td::NamedType* record = reg.find(var->payload[0].name);
          return !record || record->is_enum || fields(v, *record, bound, depth, 1);
        }
        const common::json::Value* tag = v.is_object() ? v.find(n->tag) : nullptr;
        if (!tag || !tag->is_string()) return true;
        return payload(v, variant(tag->as_string()));
      }
      case td::Tagging::Adjacent: {
        if (v.is_array() && v.as_array().size() == 2 && v.as_array()[0].is_string()) {
          const td::VariantDesc* var = variant(v.as_array()[0].as_string());
          return payload(v.as_array()[1], var);
        }
        if (!v.is_object()) return true;
        const common::json::Value* tag = v.find(n->tag);
        if (!tag || !tag->is_string()) return true;
        const td::VariantDesc* var = variant(tag->as_string());
        for (auto& m : v.as_object())
          if (m.key == n->content) return payload(m.value, var);
        return true;
      }
      default:
        return true;  // plain enumerations hold no texts of their own; untagged ones name no alternative
    }
  }

  // `skip`: array members before the first field (an internally tagged alternative's tag).
  bool fields(common::json::Value& v, const td::NamedType& n, const Bindings& bound, unsigned depth, std::size_t skip = 0) {
    if (v.is_object()) {
      for (auto& m : v.as_object())
        for (const auto& f : n.fields)
          if (f.name == m.key) {
            if (!value(m.value, f.type, f.file_path, m.key, bound, depth + 1)) return false;
            break;
          }
    } else if (v.is_array()) {  // a record given as the array of its fields
      for (std::size_t i = 0; i + skip < v.as_array().size() && i < n.fields.size(); ++i)
        if (!value(v.as_array()[i + skip], n.fields[i].type, n.fields[i].file_path, n.fields[i].name, bound, depth + 1))
          return false;
    }
    return true;
  }
};

bool mentions_paths(const td::Registry& reg, const CommandDesc& d) {
  if (!d.path_args.empty()) return true;
  for (const auto& t : reg.entries()) {
    for (const auto& f : t->fields)
      if (f.file_path) return true;
    for (const auto& v : t->variants)
      if (v.file_path) return true;
  }
  return false;
}
}  // namespace

}  // namespace detail

// The command's arguments as its description gives them, kept for resolving paths.
struct PathLayout {
  std::once_flag once;
  common::typedesc::Registry reg;
  CommandDesc desc;
  bool any = false;  // some argument can hold a path
};

namespace detail {

std::optional<std::string> check_path_arguments(const CommandEntry& entry, Invocation& inv) {
  if (inv.raw_bytes) return std::nullopt;
  std::string bad_key;
  if (!check_members(inv.args, bad_key, 0)) return invalid_arg(inv.name, bad_key, "a path cannot contain a NUL character");
  if (!inv.args.is_object() || !entry.paths || !entry.describe) return std::nullopt;
  PathLayout& layout = *entry.paths;
  std::call_once(layout.once, [&] {
    layout.desc = entry.describe(layout.reg);
    layout.any = mentions_paths(layout.reg, layout.desc);
  });
  if (!layout.any) return std::nullopt;
  PathWalk walk{layout.reg, inv.cwd};
  const auto among = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const auto& [snake, type] : layout.desc.args) {
    const std::string key = common::to_camel_case(snake);
    common::json::Value* v = inv.args.find(key);  // the member the body's decoding reads
    if (!v) continue;
    walk.changes = among(layout.desc.changed_path_args, snake);
    if (!walk.value(*v, type, among(layout.desc.path_args, snake), key, {}, 0))
      return invalid_arg(inv.name, walk.bad_key, walk.reason);
  }
  return std::nullopt;
}

void stream_answer(Invocation& inv, const std::function<error::Result<void>(AnswerWriter&)>& write) {
  AnswerWriter w(inv.respond_piece);
  // Nothing is read or written before the caller can take the answer (it may be passing another).
  auto r = !w.take_turn() ? error::Result<void>{} : write ? write(w) : error::Result<void>{};
  if (!r) return inv.respond(false, r.error().to_json_string());
  // A caller that went away while it was being written has its call ended; the rest is not written.
  if (w.gone()) return inv.respond(false, common::to_json_string(std::string("the caller stopped taking the answer")));
  if (!w.started()) return inv.respond(true, w.text());
  if (!w.finish()) inv.respond(false, common::to_json_string(std::string("the caller stopped taking the answer")));
}

std::string panicked(std::string_view command, std::string_view what) {
  return fmt::format("command {} panicked: {}", command, what);
}

void registration_error(std::string_view command, std::string_view what) {
  std::fprintf(stderr, "command table: %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

common::typedesc::TypeRef describe_error_kind(common::typedesc::Registry& reg) {
  const std::string id = "tavrin_app_lib::error::ErrorKind";
  if (auto* e = reg.insert(id, "ErrorKind", "tavrin_app_lib::error",
                           " 可序列化的错误类型（用于前端）\n\n 使用 tagged union 格式，前端可以根据 kind 字段进行类型判断")) {
    e->is_enum = true;
    e->tagging = common::typedesc::Tagging::Adjacent;
    e->tag = "kind";
    e->content = "message";
    // One entry per kind, in the order the variants first use it.
    for (int i = 0; i < error::kVariantCount; ++i) {
      const auto& info = error::variant_info(static_cast<error::Variant>(i));
      const std::string_view name = info.kind, doc = info.kind_doc;
      bool seen = false;
      for (int j = 0; j < i; ++j) seen = seen || error::variant_info(static_cast<error::Variant>(j)).kind == name;
      if (seen) continue;
      std::string wire(name);
      wire[0] = static_cast<char>(wire[0] - 'A' + 'a');
      e->variants.push_back({std::string(name), wire, std::string(doc), {common::typedesc::TypeRef::primitive(common::typedesc::Prim::String)}});
    }
  }
  return common::typedesc::TypeRef::named(id);
}

common::typedesc::TypeRef describe_result(common::typedesc::Registry& reg, common::typedesc::TypeRef ok, common::typedesc::TypeRef err) {
  const std::string id = "std::result::Result";
  if (auto* e = reg.insert(id, "Result", "std::result", "")) {
    e->is_enum = true;
    e->generics = {"T", "E"};
    e->tagging = common::typedesc::Tagging::External;
    e->variants = {{"Ok", "ok", "", {common::typedesc::TypeRef::generic("T")}},
                   {"Err", "err", "", {common::typedesc::TypeRef::generic("E")}}};
  }
  return common::typedesc::TypeRef::named(id, {std::move(ok), std::move(err)});
}

common::typedesc::TypeRef describe_channel(common::typedesc::Registry& reg, common::typedesc::TypeRef message) {
  const std::string id = "tavrin_app_lib::shell::Channel";
  if (auto* e = reg.insert(id, "Channel", "tavrin_app_lib::shell", " A progress channel bound to one call")) {
    e->generics = {"TSend"};
  }
  return common::typedesc::TypeRef::named(id, {std::move(message)});
}

}  // namespace detail

CommandTable::CommandTable() = default;

CommandTable CommandTable::only(std::string_view name) {
  CommandTable t;
  t.only_ = name;
  // An empty name keeps nothing rather than everything.
  if (t.only_.empty()) t.only_.push_back('\0');
  return t;
}

void CommandTable::insert(CommandEntry e) {
  if (e.name.empty()) detail::registration_error("<empty>", "a command needs a name");
  if (find(e.name)) detail::registration_error(e.name, "registered twice");
  e.order = list_position(e.name);
  e.paths = std::make_shared<PathLayout>();
  entries_.push_back(std::move(e));
  // Keep the index sorted by (length, name): one insertion, no re-sort.
  const std::size_t idx = entries_.size() - 1;
  const auto& name = entries_[idx].name;
  auto at = std::lower_bound(by_length_.begin(), by_length_.end(), idx, [&](std::size_t a, std::size_t) {
    const auto& x = entries_[a].name;
    return x.size() != name.size() ? x.size() < name.size() : x < name;
  });
  by_length_.insert(at, idx);
}

std::vector<std::string> CommandTable::unlisted() const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.order == static_cast<int>(std::size(kCommandOrder))) out.push_back(e.name);
  return out;
}

std::span<const std::string_view> command_list() { return kCommandOrder; }

const CommandEntry* CommandTable::find(std::string_view name) const {
  // Binary search over (length, bytes): one length comparison, then one memory comparison per step.
  std::size_t lo = 0, hi = by_length_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    const std::string& cand = entries_[by_length_[mid]].name;
    int c;
    if (cand.size() != name.size()) c = cand.size() < name.size() ? -1 : 1;
    else c = std::memcmp(cand.data(), name.data(), name.size());
    if (c == 0) return &entries_[by_length_[mid]];
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

std::vector<const CommandEntry*> CommandTable::in_list_order() const {
  std::vector<const CommandEntry*> out;
  for (const auto& e : entries_) out.push_back(&e);
  std::stable_sort(out.begin(), out.end(), [](const CommandEntry* a, const CommandEntry* b) { return a->order < b->order; });
  return out;
}

namespace {
// Answers exactly once, even when the body forgets or tries twice.
void make_one_shot(Invocation& inv) {
  auto responded = std::make_shared<std::atomic<bool>>(false);
  auto inner = std::move(inv.respond);
  inv.respond = [responded, inner = std::move(inner)](bool ok, const std::string& json) {
    if (responded->exchange(true)) return;
    if (inner) inner(ok, json);
  };
  // The last piece of an answer is its answer: nothing after it reaches the caller.
  if (!inv.respond_piece) return;
  auto piece = std::move(inv.respond_piece);
  inv.respond_piece = [responded, piece = std::move(piece)](std::string_view text, bool last) {
    if (last ? responded->exchange(true) : responded->load()) return false;
    return piece(text, last);
  };
}

// The caller of the command running on this thread, while its body runs.
thread_local const Invocation* t_running = nullptr;

void run_entry(App& app, const CommandEntry& entry, Invocation& inv) {
  auto respond = inv.respond;
  struct Running {
    const Invocation* outer;
    explicit Running(const Invocation& inv) : outer(std::exchange(t_running, &inv)) {}
    ~Running() { t_running = outer; }
  } running(inv);
  const char* thread = entry.mode == Mode::Async ? "tavrin-command" : entry.mode == Mode::Blocking ? "tavrin-blocking" : "main";
  bool ok = run::run_guarded(thread, [&] { entry.run(app, inv); });
  if (!ok) {
    std::string msg;
    common::json::write_string(msg, detail::panicked(entry.name, "see panic.log"));
    respond(false, msg);
  }
}

// The entry of a call whose arguments pass the shell's checks; null when the call is already answered
// (its arguments refused) or when the name is unknown (`known` false, nothing answered).
const CommandEntry* admit(const CommandTable& table, Invocation& inv, bool& known) {
  const CommandEntry* entry = table.find(inv.name);
  known = entry != nullptr;
  if (!entry) return nullptr;
  make_one_shot(inv);
  if (auto refused = detail::check_path_arguments(*entry, inv)) {
    std::string msg;
    common::json::write_string(msg, *refused);
    inv.respond(false, msg);
    return nullptr;
  }
  return entry;
}
}  // namespace

bool caller_gone() { return t_running && t_running->caller_present && !t_running->caller_present(); }

bool dispatch_here(App& app, const CommandTable& table, Invocation inv) {
  bool known = false;
  const CommandEntry* entry = admit(table, inv, known);
  if (!entry) return known;
  if (entry->mode == Mode::Sync) run_entry(app, *entry, inv);
  else if (entry->mode == Mode::Blocking) app.run_here_as_blocking([&] { run_entry(app, *entry, inv); });
  else app.run_here_as_command([&] { run_entry(app, *entry, inv); });
  return true;
}

bool dispatch(App& app, const CommandTable& table, Invocation inv) {
  bool known = false;
  const CommandEntry* entry = admit(table, inv, known);
  if (!entry) return known;
  if (entry->mode == Mode::Sync) {
    run_entry(app, *entry, inv);
    return true;
  }
  auto task = [&app, entry, inv = std::move(inv)]() mutable { run_entry(app, *entry, inv); };
  if (entry->mode == Mode::Blocking) app.spawn_blocking(std::move(task));
  else app.spawn(std::move(task));
  return true;
}

std::string unknown_command_message(std::string_view name) { return fmt::format("command {} not found", name); }

}  // namespace tavrin_app_lib::shell
