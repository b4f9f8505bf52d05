/*
 * Renders help for one command from the builder's typed descriptions, and suggests names for a
 * mistyped one. command_help writes the arguments and result as TypeScript text while collecting
 * the named types they use; it then widens that list to the types those mention and prints each
 * definition once. nearest_command_names works on its own, ranking the same descriptions by edit
 * distance.
 */
#include "command_help.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/record.hpp"
#include "tavrin/shell/builder.hpp"

namespace tavrin_app_lib {
namespace {

namespace td = common::typedesc;

constexpr std::string_view kErrorKind = "tavrin_app_lib::error::ErrorKind";

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\n");
  return std::string(s.substr(b, e - b + 1));
}

// The named types a reference mentions, in order of first mention (channels are explained apart).
void named_in(const td::TypeRef& t, std::vector<std::string>& out) {
  // Result and Channel are not listed themselves, but their arguments are still visited, so a type
  // wrapped in one is found.
  if (t.kind == td::TypeRef::Kind::Named && t.name != "std::result::Result" &&
      t.name != "tavrin_app_lib::shell::Channel" &&
      std::find(out.begin(), out.end(), t.name) == out.end())
    out.push_back(t.name);
  for (const auto& a : t.args) named_in(a, out);
}

// Levenshtein distance in a single row: before step i, row[j] is the cost of turning the first i-1
// characters of `a` into the first j of `b`. From "cat" to "cart" the last cell ends at 1, one
// insertion.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Kept before it is overwritten: the next column needs it as its diagonal.
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::string> command_help(shell::Builder& builder, std::string_view name) {
  const auto& descs = builder.descriptions();
  auto it = std::find_if(descs.begin(), descs.end(), [&](const auto& d) { return d.name == name; });
  if (it == descs.end()) return std::nullopt;
  const auto& d = *it;
  std::string out = fmt::format("{}\n", d.name);
  if (auto doc = trim(d.docs); !doc.empty()) out += fmt::format("  {}\n", doc);
  out += "\narguments (a JSON object):\n";
  if (d.args.empty()) out += "  none\n";
  std::vector<std::string> named;
  bool channel = false;
  for (const auto& [arg, type] : d.args) {
    std::string ts = td::to_typescript(type, builder.types);
    if (ts.starts_with("Channel")) channel = true;
    // An optional key may be left out or given as null; every other key must be there.
    const bool optional = type.kind == td::TypeRef::Kind::Optional;
    out += fmt::format("  {}: {}  ({})\n", common::to_camel_case(arg), ts, optional ? "optional" : "required");
    named_in(type, named);
  }
  out += "\nresult:\n";
  if (!d.result) {
    out += "  null\n";
  } else if (d.result->kind == td::TypeRef::Kind::Named && d.result->name == "std::result::Result") {
    // Only the success type is shown; the error side is covered by the failure text below.
    out += fmt::format("  {}\n", td::to_typescript(d.result->args.at(0), builder.types));
    named_in(d.result->args.at(0), named);
  } else {
    out += fmt::format("  {}\n", td::to_typescript(*d.result, builder.types));
    named_in(*d.result, named);
  }
  // Every command fails the same way: the interface's error, printed on standard error with exit status 1.
  out += "\non failure (standard error, exit status 1):\n"
         "  {\"kind\": ErrorKind, \"message\": string}, e.g. {\"kind\":\"notFound\",\"message\":\"…\"}\n";
  if (const auto* kinds = builder.types.find(kErrorKind); kinds && !kinds->variants.empty()) {
    std::string list;
    for (const auto& v : kinds->variants) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", v.wire);
    out += "  where ErrorKind is one of " + list + "\n";
  }
  out += "  or, when the command line refuses the call itself (an unknown command, arguments that are not a JSON "
         "object or cannot be decoded), that refusal as a JSON string\n";
  // The records and enumerations mentioned, and those their fields mention in turn: each once, so that
  // a type that holds itself ends the list.
  for (std::size_t i = 0; i < named.size(); ++i)
    if (const auto* t = builder.types.find(named[i])) {
      // This appends to the list being walked, hence the index and the size read afresh each
      // round. If A holds B and B holds A, the list grows from A to A, B and visiting B adds
      // nothing, so the walk ends.
      for (const auto& f : t->fields) named_in(f.type, named);
      for (const auto& v : t->variants)
        for (const auto& p : v.payload) named_in(p, named);
    }
  if (!named.empty()) out += "\ntypes:\n";
  for (const auto& id : named)
    if (const auto* t = builder.types.find(id)) {
      std::string def = td::typescript_definition(*t, builder.types);
      // Without its doc comment: the definition line alone.
      if (auto p = def.find("export type "); p != std::string::npos) def = def.substr(p + 12);
      out += "  " + trim(def) + "\n";
    }
  if (channel)
    out += "\nA progress channel may be given as any value (\"onProgress\": true); its messages are shown "
           "while the command runs. Given as false or null, it shows none.\n";
  return out;
}

std::vector<std::string> nearest_command_names(shell::Builder& builder, std::string_view name, std::size_t most) {
  std::vector<std::pair<std::size_t, std::string>> scored;
  // Names under 9 characters allow 2 edits; longer ones a third of their length, so 12 characters
  // allow 4.
  const std::size_t limit = std::max<std::size_t>(2, name.size() / 3);
  for (const auto& d : builder.descriptions()) {
    std::size_t dist = edit_distance(name, d.name);
    // A name containing the typed text counts as at most 1 away: "scan" finds
    // "media_library_scan_path", 19 insertions off. Empty text is left out because every name
    // contains it.
    if (!name.empty() && d.name.find(name) != std::string::npos) dist = std::min<std::size_t>(dist, 1);
    if (dist <= limit) scored.emplace_back(dist, d.name);
  }
  // Pairs sort by distance, then by name, so the cut to `most` keeps the nearest and ties have a
  // fixed order.
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> out;
  for (const auto& [dist, n] : scored) {
    if (out.size() == most) break;
    out.push_back(n);
  }
  return out;
}

}  // namespace tavrin_app_lib
