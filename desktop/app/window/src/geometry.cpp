/*
 * Keeps the windows' places and sizes in one JSON object keyed by window label, and tells from the
 * environment whether there is a display. Loading and saving both start from read_state, which
 * turns a file it cannot use into an empty object; saving then replaces one entry and writes the
 * whole object back.
 */
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/file.hpp"
#include "common/json.hpp"
#include "tavrin/shell/paths.hpp"
#include "tavrin/window/desktop.hpp"

namespace tavrin_app_lib::window {

namespace {

constexpr std::size_t kMaxStateFile = 1 << 20;

common::json::Value read_state(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return common::json::Value::object();
  // One byte over the limit: a file of 1048577 bytes or more fills the buffer and is refused
  // below, while one of exactly 1048576 is still parsed.
  std::string text(kMaxStateFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxStateFile) return common::json::Value::object();
  auto v = common::json::parse(text);
  if (!v || !v->is_object()) return common::json::Value::object();
  return std::move(*v);
}

std::optional<int> int_field(const common::json::Value& entry, std::string_view key) {
  const auto* v = entry.find(key);
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->as_double();
  // Negated so that NaN fails too; converting a double outside int's range would be undefined. 3e9
  // gives nothing, 640.9 becomes 640.
  if (!(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<int>(d);
}

}  // namespace

bool display_available() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

std::optional<Geometry> load_geometry(const std::filesystem::path& file, std::string_view label) {
  auto state = read_state(file);
  const auto* entry = state.find(label);
  if (!entry || !entry->is_object()) return std::nullopt;
  auto x = int_field(*entry, "x"), y = int_field(*entry, "y");
  auto w = int_field(*entry, "width"), h = int_field(*entry, "height");
  // A negative x or y is kept; only the size has to be positive.
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  Geometry g{*x, *y, *w, *h, false};
  if (const auto* m = entry->find("maximized"); m && m->is_bool()) g.maximized = m->as_bool();
  return g;
}

bool save_geometry(const std::filesystem::path& file, std::string_view label, const Geometry& g) {
  auto state = read_state(file);
  common::json::Value entry = common::json::Value::object();
  entry.set("x", g.x);
  entry.set("y", g.y);
  entry.set("width", g.width);
  entry.set("height", g.height);
  entry.set("maximized", g.maximized);
  state.set(std::string(label), std::move(entry));
  // The data folder, made the user's only when missing; what fails here, the write tells.
  (void)common::create_private_directories(file.parent_path());
  // The write's result tests true on failure, hence the negation.
  return !shell::write_file_atomic(file, common::json::dump(state));
}

}  // namespace tavrin_app_lib::window
