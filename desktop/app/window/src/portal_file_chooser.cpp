// The desktop portal's file chooser (org.freedesktop.portal.FileChooser on the session bus), asked
// directly: the desktop's own file dialog where a portal runs, without making the rest of GTK and GIO
// go through portals too (as GTK_USE_PORTAL would).
#include <string_view>

#include "common/glib_api.hpp"
#include "common/session_bus.hpp"
#include "portal_file_chooser.hpp"

namespace {

using common::glib::GioApi;
using common::glib::GlibApi;
using common::glib::GobjectApi;

// Messages are sent to this bus name and Response signals are accepted from it alone; available()
// asks the bus about the same name, so the check and the call agree on who answers.
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";

// Both public methods ask this before they touch the GLib and GIO function tables.
bool loaded() { return common::glib::gio_failure().empty(); }

// A call of the bus itself; its answer, or null.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* parameters) {
  // The bus gets 2000 ms to answer. A failure of any kind comes back as null with the error freed,
  // so available() reads it as "no portal". A non-null reply is the caller's to unref.
  GError* error = nullptr;
  GVariant* reply = GioApi::get().g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                 "org.freedesktop.DBus", method, parameters, nullptr,
                                                                 G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (error) GlibApi::get().g_error_free(error);
  return reply;
}

// What the portal's Response signal brings, and the loop that waits for it.
struct Waiting {
  // Lives on the stack of choose(), which hands its address to on_response; the subscription must
  // therefore end before choose() returns. A response other than 0 yields no paths, so the initial
  // 2 cannot pass for a choice.
  GMainLoop* loop = nullptr;
  bool answered = false;
  std::uint32_t response = 2;
  std::vector<std::string> paths;
};

// Runs from the main loop when the Response signal arrives: copies the chosen paths into the
// Waiting, then ends the loop that choose() runs.
void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  const auto& glib = GlibApi::get();
  GVariant* results = nullptr;
  guint32 response = 2;
  // The "@a{sv}" form hands over a reference to the dictionary, which is dropped below once the
  // paths are copied out.
  glib.g_variant_get(parameters, "(u@a{sv})", &response, &results);
  w->response = response;
  const gchar** uris = nullptr;
  // With "^a&s" only the array is allocated and its strings still belong to `results`. That is why
  // g_free takes the array alone and `results` is unreferenced after the loop.
  if (response == 0 && results && glib.g_variant_lookup(results, "uris", "^a&s", &uris) && uris) {
    for (const gchar** u = uris; *u; ++u) {
      GFile* file = GioApi::get().g_file_new_for_uri(*u);
      // A URI with no local path gives null and is skipped, so an accepted dialog can still end
      // with an empty list.
      if (char* path = GioApi::get().g_file_get_path(file)) {
        w->paths.emplace_back(path);
        glib.g_free(path);
      }
      GobjectApi::get().g_object_unref(file);
    }
    glib.g_free(uris);
  }
  if (results) glib.g_variant_unref(results);
  w->answered = true;
  glib.g_main_loop_quit(w->loop);
}

}  // namespace

namespace tavrin_app_lib::window {

bool PortalFileChooser::available() {
  if (!loaded()) return false;
  const auto& glib = GlibApi::get();
  auto reached = common::glib::session_bus();
  if (!reached) return false;
  GDBusConnection* bus = *reached;
  bool portal = false;
  // The trailing comma in "(%s,)" makes a tuple of one string, the form in which D-Bus takes
  // parameters. The new variant is floating and the call consumes it.
  if (GVariant* owned = ask_bus(bus, "NameHasOwner", glib.g_variant_new_parsed("(%s,)", kPortalName))) {
    GVariant* answer = glib.g_variant_get_child_value(owned, 0);
    portal = glib.g_variant_get_boolean(answer);
    glib.g_variant_unref(answer);
    glib.g_variant_unref(owned);
  }
  // A portal that the bus starts when it is first asked for counts as running.
  if (GVariant* names = portal ? nullptr : ask_bus(bus, "ListActivatableNames", nullptr)) {
    GVariant* list = glib.g_variant_get_child_value(names, 0);
    // Each child is a new reference and is released in its turn; the loop stops at the first
    // match.
    for (gsize i = 0; !portal && i < glib.g_variant_n_children(list); ++i) {
      GVariant* name = glib.g_variant_get_child_value(list, i);
      portal = std::string_view(glib.g_variant_get_string(name, nullptr)) == kPortalName;
      glib.g_variant_unref(name);
    }
    glib.g_variant_unref(list);
    glib.g_variant_unref(names);
  }
  GobjectApi::get().g_object_unref(bus);
  return portal;
}

common::Expected<std::optional<std::vector<std::string>>, std::string> PortalFileChooser::choose(
    const Request& request, const std::function<std::shared_ptr<void>(std::function<void()>)>& while_open) {
  // An error here means that the portal could not be asked, which the caller can tell from a
  // cancelled dialog: that is a success holding no list.
  if (!loaded()) return std::unexpected(std::string("GIO cannot be loaded"));
  const auto& gio = GioApi::get();
  const auto& glib = GlibApi::get();
  auto reached = common::glib::session_bus();
  if (!reached) return std::unexpected(reached.error());
  GDBusConnection* bus = *reached;
  // The request's object path follows from this connection's name and the token: the answer is
  // listened for there before the request goes out.
  const std::string token = "tavrin" + std::to_string(glib.g_random_int());
  // The portal drops the leading colon of the unique name and turns dots into underscores. The
  // name ":1.42" with the token "tavrin7" gives
  // "/org/freedesktop/portal/desktop/request/1_42/tavrin7".
  std::string sender = gio.g_dbus_connection_get_unique_name(bus) + 1;
  for (auto& c : sender)
    if (c == '.') c = '_';
  std::string handle = std::string(kPortalPath) + "/request/" + sender + "/" + token;

  Waiting waiting;
  waiting.loop = glib.g_main_loop_new(nullptr, FALSE);
  // The subscription keeps a bare pointer to `waiting` and has no function to free it.
  auto subscribe = [&](const std::string& path) {
    return gio.g_dbus_connection_signal_subscribe(bus, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(),
                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &waiting, nullptr);
  };
  guint subscription = subscribe(handle);

  GVariantBuilder options;
  glib.g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // Has the portal build its request path from this token, so that it matches `handle`.
  glib.g_variant_builder_add(&options, "{sv}", "handle_token", glib.g_variant_new("s", token.c_str()));
  glib.g_variant_builder_add(&options, "{sv}", "modal", glib.g_variant_new("b", TRUE));
  if (!request.save) {
    glib.g_variant_builder_add(&options, "{sv}", "multiple", glib.g_variant_new("b", request.multiple));
    glib.g_variant_builder_add(&options, "{sv}", "directory", glib.g_variant_new("b", request.directory));
  }
  if (!request.current_name.empty())
    glib.g_variant_builder_add(&options, "{sv}", "current_name", glib.g_variant_new("s", request.current_name.c_str()));
  // The folder goes as bytes with a closing zero ("^ay"), not as a D-Bus string, since a file name
  // need not be UTF-8.
  if (!request.current_folder.empty())
    glib.g_variant_builder_add(&options, "{sv}", "current_folder", glib.g_variant_new("^ay", request.current_folder.c_str()));
  if (!request.filters.empty()) {
    GVariantBuilder filters;
    glib.g_variant_builder_init(&filters, reinterpret_cast<const GVariantType*>("a(sa(us))"));
    for (const auto& [name, patterns] : request.filters) {
      GVariantBuilder globs;
      glib.g_variant_builder_init(&globs, reinterpret_cast<const GVariantType*>("a(us)"));
      for (const auto& p : patterns) glib.g_variant_builder_add(&globs, "(us)", 0u, p.c_str());
      // Adding `globs` ends that builder, so it needs no clearing. The filter "Images" with
      // "*.png" and "*.jpg" becomes ("Images", [(0, "*.png"), (0, "*.jpg")]), where 0 marks a glob
      // pattern.
      glib.g_variant_builder_add(&filters, "(sa(us))", name.c_str(), &globs);
    }
    glib.g_variant_builder_add(&options, "{sv}", "filters", glib.g_variant_new("a(sa(us))", &filters));
  }
  GError* error = nullptr;
  // This reply carries only the request's object path; the user's choice comes later as the
  // Response signal. The timeout (-1, GLib's default) thus limits the opening of the request, not
  // the time the user takes.
  GVariant* reply = gio.g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, kChooser, request.save ? "SaveFile" : "OpenFile",
      glib.g_variant_new("(ssa{sv})", "", request.title.c_str(), &options), reinterpret_cast<const GVariantType*>("(o)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &error);
  // Starts as "cancelled": success without a list. Only an error or a response of 0 replaces it.
  common::Expected<std::optional<std::vector<std::string>>, std::string> out = std::optional<std::vector<std::string>>{};
  if (!reply) {
    out = std::unexpected(std::string(error ? error->message : "no answer"));
    if (error) glib.g_error_free(error);
  } else {
    const char* answered_handle = nullptr;
    glib.g_variant_get(reply, "(&o)", &answered_handle);
    if (answered_handle && handle != answered_handle) {
      // An older portal names its own request object.
      gio.g_dbus_connection_signal_unsubscribe(bus, subscription);
      handle = answered_handle;
      // `subscription` must name the new one, as the cleanup below removes whatever it holds.
      subscription = subscribe(handle);
    }
    glib.g_variant_unref(reply);
    // `open` is released at the end of this block, before the loop that its callback quits is
    // unreferenced.
    auto open = while_open([&waiting] { GlibApi::get().g_main_loop_quit(waiting.loop); });
    // A quit that comes before the loop runs is lost, so an answer already received must skip the
    // loop or the wait would not end.
    if (!waiting.answered) glib.g_main_loop_run(waiting.loop);
    // A wait ended through the callback leaves `answered` false and counts as cancelled.
    if (waiting.answered && waiting.response == 0) out = std::optional<std::vector<std::string>>(waiting.paths);
  }
  // Must come before `waiting` goes out of scope and before the loop is released, since
  // on_response uses both.
  gio.g_dbus_connection_signal_unsubscribe(bus, subscription);
  glib.g_main_loop_unref(waiting.loop);
  GobjectApi::get().g_object_unref(bus);
  return out;
}

}  // namespace tavrin_app_lib::window
