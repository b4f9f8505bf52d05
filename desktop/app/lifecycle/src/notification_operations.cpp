// The notification plugin's operations: desktop notifications through org.freedesktop.Notifications
// on the session bus, with GIO's D-Bus loaded only when the page first asks. Where no notification
// server answers, permission is "denied" and the log says why; what only a phone's notifications have
// (channels, scheduled and pending ones, action types) is refused with that reason.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/shared_library.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/lifecycle/shell_operations.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::run {

namespace {

using common::json::Value;
namespace args = operation_args;
using operation_args::refusal;

constexpr std::string_view kNotificationTarget = "tavrin_app_lib::notification";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;

#define NOTIFICATION_GIO_FUNCTIONS(X)                                                                    \
  X(g_bus_get_sync) X(g_dbus_connection_call_sync) X(g_variant_new_parsed) X(g_variant_get_child_value) \
  X(g_variant_get_uint32) X(g_variant_get_string) X(g_variant_ref_sink) X(g_variant_unref) X(g_object_unref) X(g_error_free) \
  X(g_dbus_connection_is_closed)
TAVRIN_LAZY_API(NotificationGio, "libgio-2.0.so.0", NOTIFICATION_GIO_FUNCTIONS)

// The desktop's notification server, as this process talks to it.
class DesktopNotifications {
 public:
  static DesktopNotifications& instance() {
    static DesktopNotifications n;
    return n;
  }

  // Whether a server answers; the first answer, and each change of it, is logged with the reason,
  // which `why` is given when none answers.
  bool available(std::string* why = nullptr) {
    auto reply = call("GetServerInformation", nullptr);
    std::lock_guard lock(m_);
    if (!reply) {
      if (why) *why = reply.error();
      if (last_available_ != 0)
        common::log::warn(kNotificationTarget, "[Notification] Notifications are denied: no notification server answers on the "
                                               "session bus ({})", reply.error());
      last_available_ = 0;
      return false;
    }
    if (last_available_ != 1) common::log::info(kNotificationTarget, "[Notification] Notification server: {}", *reply);
    last_available_ = 1;
    return true;
  }

  // Shows a notification; the page's id, when it gives one, names it for `close`.
  common::Expected<void, std::string> show(const Value& options) {
    const std::string title(options.string_or("title"));
    const std::string body(options.string_or("body"));
    const std::string icon(options.string_or("icon"));
    const auto& gio = NotificationGio::get();
    if (!gio.complete) return std::unexpected("GIO cannot be loaded: " + gio.error);
    const std::string app_name(config::identity().product_name);
    const std::string entry(config::identity().bundle_identifier);
    GVariant* parameters = gio.g_variant_new_parsed("(%s, @u 0, %s, %s, %s, @as [], {'desktop-entry': <%s>}, @i -1)",
                                                    app_name.c_str(), icon.c_str(), title.c_str(), body.c_str(), entry.c_str());
    std::uint32_t server_id = 0;
    auto reply = call("Notify", parameters, &server_id);
    if (!reply) return std::unexpected("the notification server did not take the notification: " + reply.error());
    if (const auto* id = options.find("id"); id && id->is_integer()) {
      std::lock_guard lock(m_);
      shown_[id->as_int()] = server_id;
    }
    return {};
  }

  // Takes a notification the page named by its id off the screen; false when none had that id.
  bool close(std::int64_t page_id) {
    std::uint32_t server_id = 0;
    {
      std::lock_guard lock(m_);
      auto it = shown_.find(page_id);
      if (it == shown_.end()) return false;
      server_id = it->second;
      shown_.erase(it);
    }
    const auto& gio = NotificationGio::get();
    if (!gio.complete) return false;
    auto reply = call("CloseNotification", gio.g_variant_new_parsed("(%u,)", server_id));
    if (!reply) common::log::warn(kNotificationTarget, "[Notification] Closing notification {} failed: {}", page_id, reply.error());
    return true;
  }

 private:
  // Calls the server's method; its text when it answers strings (the server's name), or the error.
  // `parameters` is a floating reference, taken by the call.
  common::Expected<std::string, std::string> call(const char* method, GVariant* parameters, std::uint32_t* first_uint = nullptr) {
    const auto& gio = NotificationGio::get();
    if (!gio.complete) return std::unexpected("GIO cannot be loaded: " + gio.error);
    std::string no_bus;
    GDBusConnection* bus = session_bus(gio, no_bus);
    if (!bus) {
      if (parameters) gio.g_variant_unref(gio.g_variant_ref_sink(parameters));
      return std::unexpected("no session bus: " + no_bus);
    }
    GError* error = nullptr;
    // The answer's type is checked by GDBus: a server that answers another is refused, not read.
    const std::string_view m(method);
    const char* reply_type = m == "GetServerInformation" ? "(ssss)" : m == "Notify" ? "(u)" : "()";
    GVariant* reply = gio.g_dbus_connection_call_sync(bus, kService, kPath, kService, method, parameters,
                                                      reinterpret_cast<const GVariantType*>(reply_type),
                                                      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      std::string why = error ? error->message : "no answer";
      if (error) gio.g_error_free(error);
      return std::unexpected(why);
    }
    std::string out;
    if (std::string_view(method) == "GetServerInformation") {
      for (gsize i = 0; i < 3; ++i) {
        GVariant* field = gio.g_variant_get_child_value(reply, i);
        if (i) out += " ";
        out += gio.g_variant_get_string(field, nullptr);
        gio.g_variant_unref(field);
      }
    } else if (first_uint) {
      GVariant* field = gio.g_variant_get_child_value(reply, 0);
      *first_uint = gio.g_variant_get_uint32(field);
      gio.g_variant_unref(field);
    }
    gio.g_variant_unref(reply);
    return out;
  }

  // The session bus, or null with `error` set. Connecting has no time limit of its own (a bus that
  // takes the connection and never answers holds the caller for ever, and every later caller behind
  // it): it is cancelled when it outlasts a call's time limit.
  // One connection to the session bus being made, which every caller meanwhile waits for.
  struct Connecting {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    GDBusConnection* bus = nullptr;
    std::string why;
  };

  // The session bus, kept for the process, or null with `why`. Connecting has no time limit of its
  // own (a bus that takes the connection and never answers holds the connecting thread for ever): it
  // runs on a thread of its own, once at a time, and a caller waits for it no longer than a call's
  // time limit.
  GDBusConnection* session_bus(const NotificationGio& gio, std::string& why) {
    std::shared_ptr<Connecting> c;
    {
      std::lock_guard lock(m_);
      // A closed connection (the bus went away) is left as it is, for a call that may still hold it.
      if (bus_ && !gio.g_dbus_connection_is_closed(bus_)) return bus_;
      bus_ = nullptr;
      if (connecting_ && connecting_->done && !connecting_->bus) connecting_.reset();  // failed: try again
      if (!connecting_) {
        connecting_ = std::make_shared<Connecting>();
        std::thread([c = connecting_] {
          const auto& gio = NotificationGio::get();
          GError* error = nullptr;
          GDBusConnection* bus = gio.g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
          std::lock_guard lock(c->m);
          c->bus = bus;
          if (!bus) c->why = error ? error->message : "no session bus";
          if (error) gio.g_error_free(error);
          c->done = true;
          c->cv.notify_all();
        }).detach();
      }
      c = connecting_;
    }
    std::unique_lock wait(c->m);
    if (!c->cv.wait_for(wait, std::chrono::milliseconds(kCallTimeoutMs), [&] { return c->done.load(); })) {
      why = "the session bus did not answer within " + std::to_string(kCallTimeoutMs / 1000) + " s";
      return nullptr;
    }
    GDBusConnection* bus = c->bus;
    why = c->why;
    wait.unlock();
    std::lock_guard lock(m_);
    if (connecting_ == c) {
      connecting_.reset();
      if (bus) bus_ = bus;
    }
    return bus;
  }

  DesktopNotifications() = default;
  std::mutex m_;
  int last_available_ = -1;  // -1 not asked yet, 0 none, 1 a server answered
  std::map<std::int64_t, std::uint32_t> shown_;
  GDBusConnection* bus_ = nullptr;  // the session bus once connected
  std::shared_ptr<Connecting> connecting_;
};

std::string permission(bool granted) { return args::json_text(Value(granted ? "granted" : "denied")); }

// The options of one notification: `options` as the page's Notification sends them, else the
// arguments themselves.
const Value& options_of(const Value& args) {
  if (const auto* o = args.is_object() ? args.find("options") : nullptr; o && o->is_object()) return *o;
  return args;
}

std::string denied(const OperationCall& call, const std::string& why) {
  return std::string(call.name) + ": notifications are denied: no notification server answers on the session bus (" + why + ")";
}

OperationAnswer notify(const OperationCall& call) {
  const Value& options = options_of(call.args);
  if (!options.is_object() || !options.find("title") || !options.find("title")->is_string())
    return std::unexpected(std::string("invalid args `options` for command `notify`: a notification needs a title"));
  auto& n = DesktopNotifications::instance();
  if (std::string why; !n.available(&why)) return std::unexpected(denied(call, why));
  if (auto shown = n.show(options); !shown) return std::unexpected(std::string(call.name) + ": " + shown.error());
  return std::string("null");
}

OperationAnswer batch(const OperationCall& call) {
  auto list = args::array(call, "notifications");
  if (!list) return std::unexpected(list.error());
  auto& n = DesktopNotifications::instance();
  if (std::string why; !n.available(&why)) return std::unexpected(denied(call, why));
  for (const auto& options : *list) {
    if (!options.is_object()) continue;
    if (auto shown = n.show(options); !shown) return std::unexpected(std::string(call.name) + ": " + shown.error());
  }
  return std::string("null");
}

// `cancel` gives ids, `remove_active` notifications with their ids.
OperationAnswer close(const OperationCall& call) {
  auto list = args::array(call, "notifications");
  if (!list) return std::unexpected(list.error());
  for (const auto& item : *list) {
    const Value* id = item.is_object() ? item.find("id") : &item;
    if (id && id->is_integer()) DesktopNotifications::instance().close(id->as_int());
  }
  return std::string("null");
}


}  // namespace

void add_notification_operations(ShellOperations& t) {
  auto n = [](const char* op) { return std::string("plugin:notification|") + op; };
  t.add(n("is_permission_granted"), [](const OperationCall&) -> OperationAnswer {
    return std::string(DesktopNotifications::instance().available() ? "true" : "false");
  });
  // Nothing to ask: the desktop shows what its notification server takes.
  for (const char* op : {"request_permission", "permission_state"})
    t.add(n(op), [](const OperationCall&) -> OperationAnswer { return permission(DesktopNotifications::instance().available()); });
  t.add(n("check_permissions"), [](const OperationCall&) -> OperationAnswer {
    return "{\"display\":" + permission(DesktopNotifications::instance().available()) + "}";
  });
  t.add(n("notify"), notify);
  t.add(n("show"), notify);
  t.add(n("batch"), batch);
  t.add(n("cancel"), close);
  t.add(n("remove_active"), close);
  t.add(n("get_pending"), refusal("notifications are shown when sent on Linux: none is scheduled or pending"));
  t.add(n("get_active"), refusal("the desktop's notification server does not tell which of its notifications are still shown"));
  for (const char* op : {"create_channel", "delete_channel", "list_channels"})
    t.add(n(op), refusal("notification channels exist only on Android"));
  t.add(n("register_action_types"), refusal("action types of notifications exist only on Android and iOS"));
  t.add(n("register_listener"), refusal("notification actions reach a listener only on Android and iOS"));
}

}  // namespace tavrin_app_lib::run
