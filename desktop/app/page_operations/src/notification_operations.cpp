// The notification plugin's operations: desktop notifications through org.freedesktop.Notifications
// on the session bus, with GIO's D-Bus loaded only when the page first asks. Where no notification
// server answers, permission is "denied" and the log says why; what only a phone's notifications have
// (channels, scheduled and pending ones, action types) is refused with that reason.
//
// A server that is slow, or never answers, holds nothing that other calls need: the calls to it go
// out asynchronously from a thread of the bus's own, each with its time limit, and the page's call is
// answered when the server has answered or failed, holding no thread meanwhile. At most kMaxWaiting
// calls of the pages wait on the server at once (one more is refused at once), and a server that let a
// call run out of time is not asked again for a while: calls meanwhile are refused at once, with why.
#include <pthread.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/glib_api.hpp"
#include "common/log.hpp"
#include "common/session_bus.hpp"
#include "groups.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/page_operations/operations.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/panic.hpp"

namespace tavrin_app_lib::page_operations {

namespace {

using common::json::Value;
using Clock = std::chrono::steady_clock;
using run::run_guarded;

constexpr std::string_view kNotificationOperationsTarget = "tavrin_app_lib::page_operations::notification";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;
// Calls of the pages that may wait on the notification server at once.
constexpr std::size_t kMaxWaiting = 1024;
// How long a server (or session bus) that let a call run out of time is not asked again.
constexpr std::chrono::seconds kQuietFor{10};
// What of each field of the server's name and version the log shows.
constexpr std::size_t kLoggedFieldBytes = 256;

using common::glib::GioApi;
using common::glib::GlibApi;
using common::glib::GobjectApi;

std::string seconds(std::chrono::milliseconds d) { return std::to_string((d.count() + 999) / 1000) + " s"; }

// At most `n` bytes of UTF-8 text, cut before a whole character, "…" marking the cut.
std::string at_most(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n)) + "…";
}

// The bus's own thread: its main loop takes the answers of the asynchronous calls, and runs what is
// handed to it in order.
class BusThread {
 public:
  BusThread() : glib_(GlibApi::get()), context_(glib_.g_main_context_new()) {
    std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "tavrin-bus");
      glib_.g_main_context_push_thread_default(context_);
      glib_.g_main_loop_run(glib_.g_main_loop_new(context_, FALSE));
    }).detach();
  }
  // Runs `f` on the bus thread (at once when called there).
  void post(std::function<void()> f) const {
    glib_.g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, &BusThread::run, new std::function<void()>(std::move(f)),
                                     &BusThread::drop);
  }

 private:
  static gboolean run(gpointer f) {
    run_guarded("tavrin-bus", *static_cast<std::function<void()>*>(f));
    return G_SOURCE_REMOVE;
  }
  static void drop(gpointer f) { delete static_cast<std::function<void()>*>(f); }

  const GlibApi& glib_;
  GMainContext* context_;
};

// One notification as the page gives it.
struct Notification {
  std::string title, body, icon;
  std::optional<std::int64_t> id;  // names it for `close`
  static Notification of(const Value& options) {
    Notification n{std::string(options.string_or("title")), std::string(options.string_or("body")),
                   std::string(options.string_or("icon")), std::nullopt};
    if (const auto* id = options.find("id"); id && id->is_integer()) n.id = id->as_int();
    return n;
  }
};

// The desktop's notification server, as this process talks to it.
class DesktopNotifications {
 public:
  using Reply = common::Expected<std::shared_ptr<GVariant>, std::string>;
  using Then = std::function<void(const Reply&)>;
  // A call of a page that waits on the server: one of kMaxWaiting places, given back when the last
  // copy goes (once the call is answered).
  using Place = std::shared_ptr<void>;

  static DesktopNotifications& instance() {
    static auto* n = new DesktopNotifications;  // the bus thread uses it for as long as the process runs
    return *n;
  }

  // A place for a call of a page, or the refusal when as many calls wait already.
  common::Expected<Place, std::string> admit() {
    std::lock_guard lock(m_);
    if (waiting_ >= kMaxWaiting)
      return std::unexpected("the notification server is busy: " + std::to_string(kMaxWaiting) +
                             " calls already wait for the notification server's answer");
    ++waiting_;
    return Place(nullptr, [this](void*) {
      std::lock_guard lock(m_);
      --waiting_;
    });
  }

  // Whether a server answers, given to `then` with the reason when none does; the first answer, and
  // each change of it, is logged with the reason. Who asks while the server is being asked shares its
  // answer: the server is asked once at a time.
  void available(std::function<void(bool, const std::string&)> then) {
    {
      std::lock_guard lock(m_);
      asking_.push_back(std::move(then));
      if (asking_.size() > 1) return;
    }
    call("GetServerInformation", nullptr, [this](const Reply& reply) {
      std::vector<std::function<void(bool, const std::string&)>> asked;
      {
        std::lock_guard lock(m_);
        asked.swap(asking_);
        if (!reply) {
          if (last_available_ != 0)
            common::log::warn(kNotificationOperationsTarget, "[Notification] Notifications are denied: no notification server answers "
                                                   "on the session bus ({})", reply.error());
          last_available_ = 0;
        } else {
          if (last_available_ != 1) common::log::info(kNotificationOperationsTarget, "[Notification] Notification server: {}", server_name(reply->get()));
          last_available_ = 1;
        }
      }
      const std::string why = reply ? std::string() : reply.error();
      for (auto& a : asked) a(reply.has_value(), why);
    });
  }

  // Shows a notification; the page's id, when it gives one, names it for `close`.
  void show(const Notification& n, std::function<void(common::Expected<void, std::string>)> then) {
    if (const std::string& why = common::glib::gio_failure(); !why.empty())
      return then(std::unexpected("GIO cannot be loaded: " + why));
    const auto& glib = GlibApi::get();
    const std::string app_name(config::identity().product_name);
    const std::string entry(config::identity().bundle_identifier);
    GVariant* parameters = glib.g_variant_new_parsed("(%s, @u 0, %s, %s, %s, @as [], {'desktop-entry': <%s>}, @i -1)",
                                                     app_name.c_str(), n.icon.c_str(), n.title.c_str(), n.body.c_str(), entry.c_str());
    call("Notify", parameters, [this, id = n.id, then = std::move(then)](const Reply& reply) { then(taken(id, reply)); });
  }

  // Takes a notification the page named by its id off the screen, without waiting for the server;
  // false when none had that id.
  bool close(std::int64_t page_id) {
    std::uint32_t server_id = 0;
    {
      std::lock_guard lock(m_);
      auto it = shown_.find(page_id);
      if (it == shown_.end()) return false;
      server_id = it->second;
      shown_.erase(it);
    }
    if (!common::glib::gio_failure().empty()) return false;
    auto place = admit();
    if (!place) {
      common::log::warn(kNotificationOperationsTarget, "[Notification] Notification {} is not closed: {}", page_id, place.error());
      return true;
    }
    call("CloseNotification", GlibApi::get().g_variant_new_parsed("(%u,)", server_id), [page_id, place = *place](const Reply& reply) {
      if (!reply) common::log::warn(kNotificationOperationsTarget, "[Notification] Closing notification {} failed: {}", page_id, reply.error());
    });
    return true;
  }

 private:
  using UseBus = std::function<void(GDBusConnection*, const std::string& why)>;
  struct Pending {
    DesktopNotifications* self;
    Then then;
  };

  DesktopNotifications() = default;

  // Whether the server took a notification; the server's id for it is kept under the page's, when the
  // page gave one.
  common::Expected<void, std::string> taken(std::optional<std::int64_t> id, const Reply& reply) {
    const auto answer = TAVRIN_TRY_MAP(reply, [](const std::string& why) {
      return "the notification server did not take the notification: " + why;
    });
    if (id) {
      const auto& glib = GlibApi::get();
      GVariant* field = glib.g_variant_get_child_value(answer.get(), 0);
      std::lock_guard lock(m_);
      shown_[*id] = glib.g_variant_get_uint32(field);
      glib.g_variant_unref(field);
    }
    return {};
  }

  static BusThread& bus_thread() {
    static auto* thread = new BusThread;  // runs for as long as the process does
    return *thread;
  }

  // The server's name, vendor and version, as the log shows them.
  static std::string server_name(GVariant* reply) {
    const auto& glib = GlibApi::get();
    std::string out;
    for (gsize i = 0; i < 3; ++i) {
      GVariant* field = glib.g_variant_get_child_value(reply, i);
      if (i) out += " ";
      out += at_most(glib.g_variant_get_string(field, nullptr), kLoggedFieldBytes);
      glib.g_variant_unref(field);
    }
    return out;
  }

  // The refusal while the server (or the bus) is known not to answer.
  std::optional<std::string> quiet() {
    std::lock_guard lock(m_);
    const auto now = Clock::now();
    if (now >= quiet_until_) return std::nullopt;
    return quiet_why_ + "; it is asked again in " +
           seconds(std::chrono::duration_cast<std::chrono::milliseconds>(quiet_until_ - now));
  }
  void go_quiet(const std::string& why) {
    std::lock_guard lock(m_);
    if (Clock::now() >= quiet_until_)
      common::log::warn(kNotificationOperationsTarget, "[Notification] {}: not asked again for {}", why, seconds(kQuietFor));
    quiet_until_ = Clock::now() + kQuietFor;
    quiet_why_ = why;
  }

  // Calls the server's method and gives `then` its answer or the failure, from the bus thread (or at
  // once from this one). `parameters` is a floating reference, taken by the call. The answer's type is
  // checked by GDBus: a server that answers another is refused, not read.
  void call(const char* method, GVariant* parameters, Then then) {
    if (const std::string& why = common::glib::gio_failure(); !why.empty())
      return then(std::unexpected("GIO cannot be loaded: " + why));
    if (auto why = quiet()) {
      if (parameters) GlibApi::get().g_variant_unref(GlibApi::get().g_variant_ref_sink(parameters));
      return then(std::unexpected(*why));
    }
    bus_thread().post([this, method, parameters, then = std::move(then)] {
      with_bus([this, method, parameters, then](GDBusConnection* bus, const std::string& why) {
        if (!bus) {
          if (parameters) GlibApi::get().g_variant_unref(GlibApi::get().g_variant_ref_sink(parameters));
          return then(std::unexpected("no session bus: " + why));
        }
        const std::string_view m(method);
        const char* reply_type = m == "GetServerInformation" ? "(ssss)" : m == "Notify" ? "(u)" : "()";
        GioApi::get().g_dbus_connection_call(bus, kService, kPath, kService, method, parameters,
                                             reinterpret_cast<const GVariantType*>(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                             kCallTimeoutMs, nullptr, &DesktopNotifications::answered, new Pending{this, then});
      });
    });
  }

  static void answered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    const auto& gio = GioApi::get();
    const auto& glib = GlibApi::get();
    GError* error = nullptr;
    GVariant* reply = gio.g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), result, &error);
    if (!reply) {
      std::string why = error ? error->message : "no answer";
      if (error && glib.g_error_matches(error, gio.g_io_error_quark(), G_IO_ERROR_TIMED_OUT)) {
        why = "the notification server did not answer within " + seconds(std::chrono::milliseconds(kCallTimeoutMs));
        pending->self->go_quiet(why);
      }
      if (error) glib.g_error_free(error);
      run_guarded("tavrin-bus", [&] { pending->then(std::unexpected(std::move(why))); });
      return;
    }
    std::shared_ptr<GVariant> answer(reply, glib.g_variant_unref);
    run_guarded("tavrin-bus", [&] { pending->then(std::move(answer)); });
  }

  // On the bus thread: gives `use` the session bus, or null with the reason. It is reached on a thread
  // of its own, once at a time, within the session bus's time limit (common::glib::session_bus, which
  // every caller meanwhile shares); without one, the bus is not asked again for a while.
  void with_bus(UseBus use) {
    if (bus_ && !GioApi::get().g_dbus_connection_is_closed(bus_)) return use(bus_, "");
    // A call still under way holds its own reference to a closed connection.
    if (bus_) GobjectApi::get().g_object_unref(std::exchange(bus_, nullptr));
    waiting_for_bus_.push_back(std::move(use));
    if (connecting_) return;
    connecting_ = true;
    std::thread([this] {
      auto reached = common::glib::session_bus(std::chrono::milliseconds(kCallTimeoutMs));
      GDBusConnection* bus = reached ? *reached : nullptr;
      std::string why = reached ? "" : reached.error();
      bus_thread().post([this, bus, why] {
        connecting_ = false;
        bus_ = bus;
        if (!bus) go_quiet("no session bus: " + why);
        auto waiting = std::move(waiting_for_bus_);
        waiting_for_bus_.clear();
        for (auto& use : waiting) use(bus, why);
      });
    }).detach();
  }

  std::mutex m_;
  std::size_t waiting_ = 0;  // calls of the pages that wait for the server
  std::vector<std::function<void(bool, const std::string&)>> asking_;  // who waits for GetServerInformation
  int last_available_ = -1;  // -1 not asked yet, 0 none, 1 a server answered
  Clock::time_point quiet_until_{};
  std::string quiet_why_;
  std::map<std::int64_t, std::uint32_t> shown_;
  // The bus thread's alone.
  GDBusConnection* bus_ = nullptr;  // the session bus once connected
  bool connecting_ = false;
  std::vector<UseBus> waiting_for_bus_;
};

std::string permission(bool granted) { return args::json_text(Value(granted ? "granted" : "denied")); }
std::string as_granted(bool granted) { return granted ? "true" : "false"; }
std::string permissions(bool granted) { return "{\"display\":" + permission(granted) + "}"; }

// The options of one notification: `options` as the page's Notification sends them, else the
// arguments themselves.
const Value& options_of(const Value& args) {
  if (const auto* o = args.is_object() ? args.find("options") : nullptr; o && o->is_object()) return *o;
  return args;
}

std::string denied(const std::string& name, const std::string& why) {
  return name + ": notifications are denied: no notification server answers on the session bus (" + why + ")";
}

// The refusal of the operation `name` for `why`.
auto refused_as(std::string_view name) {
  return [name](const std::string& why) { return std::string(name) + ": " + why; };
}

// The answer of an operation `name` that showed notifications.
OperationAnswer shown_answer(std::string_view name, const common::Expected<void, std::string>& shown) {
  TAVRIN_TRY_VOID_MAP(shown, refused_as(name));
  return std::string("null");
}

// An operation that asks whether a server answers and gives the answer as `answer` makes it.
DeferredOperationHandler asking(std::string (*answer)(bool granted)) {
  return [answer](const OperationCall& call, OperationResponder respond) -> std::optional<OperationAnswer> {
    auto place = TAVRIN_TRY_MAP(DesktopNotifications::instance().admit(), refused_as(call.name));
    DesktopNotifications::instance().available(
        [answer, respond = std::move(respond), place](bool granted, const std::string&) { respond(answer(granted)); });
    return std::nullopt;
  };
}

std::optional<OperationAnswer> notify(const OperationCall& call, OperationResponder respond) {
  const Value& options = options_of(call.args);
  if (!options.is_object() || !options.find("title") || !options.find("title")->is_string())
    return OperationAnswer(std::unexpected(std::string("invalid args `options` for command `notify`: a notification needs a title")));
  auto& n = DesktopNotifications::instance();
  auto place = TAVRIN_TRY_MAP(n.admit(), refused_as(call.name));
  n.available([&n, name = std::string(call.name), note = Notification::of(options), respond = std::move(respond),
               place](bool granted, const std::string& why) {
    if (!granted) return respond(std::unexpected(denied(name, why)));
    n.show(note, [name, respond, place](common::Expected<void, std::string> shown) { respond(shown_answer(name, shown)); });
  });
  return std::nullopt;
}

// The notifications of a batch, shown one after the other; the first that fails ends it.
struct Batch {
  std::string name;
  std::vector<Notification> notes;
  std::size_t next = 0;
  OperationResponder respond;
  DesktopNotifications::Place place;
};

void show_rest(const std::shared_ptr<Batch>& b) {
  if (b->next == b->notes.size()) return b->respond(std::string("null"));
  DesktopNotifications::instance().show(b->notes[b->next++], [b](common::Expected<void, std::string> shown) {
    if (!shown) return b->respond(shown_answer(b->name, shown));
    show_rest(b);
  });
}

std::optional<OperationAnswer> batch(const OperationCall& call, OperationResponder respond, std::vector<Value> list) {
  auto& n = DesktopNotifications::instance();
  auto place = TAVRIN_TRY_MAP(n.admit(), refused_as(call.name));
  auto b = std::make_shared<Batch>(Batch{std::string(call.name), {}, 0, std::move(respond), place});
  for (const auto& options : list)
    if (options.is_object()) b->notes.push_back(Notification::of(options));
  n.available([b](bool granted, const std::string& why) {
    if (!granted) return b->respond(std::unexpected(denied(b->name, why)));
    show_rest(b);
  });
  return std::nullopt;
}

OperationAnswer close(const OperationCall&, std::vector<Value> list) {
  for (const auto& item : list) {
    const Value* id = item.is_object() ? item.find("id") : &item;
    if (id && id->is_integer()) DesktopNotifications::instance().close(id->as_int());
  }
  return std::string("null");
}

constexpr std::string_view kChannels = "notification channels exist only on Android";

}  // namespace

void declare_notification_operations(Operations& t) {
#define TAVRIN_PAGE_OPERATION(name, ...) t.add(name, __VA_ARGS__);
#include "tavrin/page_operations/notification.inc"
#undef TAVRIN_PAGE_OPERATION
}

}  // namespace tavrin_app_lib::page_operations
