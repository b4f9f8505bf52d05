// The Secret Service store through libsecret.
#include <libsecret/secret.h>
#include <sys/auxv.h>
#include <sys/stat.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/glib_api.hpp"
#include "common/result.hpp"
#include "common/session_bus.hpp"
#include "common/shared_library.hpp"
#include "tavrin/storage/secret_store.hpp"

namespace tavrin_app_lib::secure_storage {

namespace {

// A keyring service that runs (it took the call) but gave no answer: told first, before what to do.
std::string not_answering_text(std::string_view detail) {
  return "the keyring service (Secret Service) did not answer (" + std::string(detail) +
         "): it may be waiting for a prompt to be answered, or hung; restart it (such as gnome-keyring) if it stays silent";
}

// Items are matched on their attributes only, so an item made by another tool for the same service
// and account is found too.
const SecretSchema kSchema = {
    "app.tavrin.desktop.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// libsecret (and GLib under it) is loaded on the first secret operation, not at process start.
struct Api {
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free_password = nullptr;
  decltype(&secret_error_get_quark) secret_error = nullptr;
};

TAVRIN_SHARED_LIBRARY(secret_library, "libsecret-1.so.0", "libsecret-1-0")

common::Expected<const Api*, StoreError> api() {
  static common::SharedLibrary& lib = secret_library();
  static const Api loaded = [] {
    Api a;
    a.lookup = lib.symbol<decltype(a.lookup)>("secret_password_lookup_sync");
    a.store = lib.symbol<decltype(a.store)>("secret_password_store_sync");
    a.clear = lib.symbol<decltype(a.clear)>("secret_password_clear_sync");
    a.free_password = lib.symbol<decltype(a.free_password)>("secret_password_free");
    a.secret_error = lib.symbol<decltype(a.secret_error)>("secret_error_get_quark");
    return a;
  }();
  const std::pair<bool, const char*> functions[] = {
      {loaded.lookup != nullptr, "secret_password_lookup_sync"},
      {loaded.store != nullptr, "secret_password_store_sync"},
      {loaded.clear != nullptr, "secret_password_clear_sync"},
      {loaded.free_password != nullptr, "secret_password_free"},
      {loaded.secret_error != nullptr, "secret_error_get_quark"}};
  // The library, not the keyring, is what is missing here: said as such, with what to install.
  for (const auto& [present, name] : functions)
    if (!present)
      return std::unexpected(StoreError{"the keyring (Secret Service) cannot be reached: its library cannot be loaded: " +
                                            (lib.error().empty() ? lib.missing(name) : lib.error()),
                                        true});
  if (const std::string& why = common::glib::gio_failure(); !why.empty())
    return std::unexpected(StoreError{"the keyring (Secret Service) cannot be reached: GIO cannot be loaded: " + why, true});
  return &loaded;
}

// The session bus, reached within its time limit and held for one call. libsecret reaches it through
// GIO's shared connection, with no time limit of its own: a bus that takes the connection and never
// answers would hold the calling thread for ever. Once reached here, the connection is open and
// libsecret is given it at once.
class HeldBus {
 public:
  static common::Expected<HeldBus, StoreError> reach() {
    auto bus = common::glib::session_bus();
    if (!bus) return std::unexpected(StoreError{no_keyring_text("no session bus: " + bus.error()), true});
    return HeldBus(*bus);
  }
  HeldBus(HeldBus&& o) noexcept : bus_(std::exchange(o.bus_, nullptr)) {}
  HeldBus& operator=(HeldBus&&) = delete;
  ~HeldBus() {
    if (bus_) common::glib::GobjectApi::get().g_object_unref(bus_);
  }

 private:
  explicit HeldBus(GDBusConnection* bus) : bus_(bus) {}
  GDBusConnection* bus_;
};

// A keyring service that takes the calls and never answers would hold each calling thread until
// libsecret's own D-Bus time limit, 25 s, runs out, and more than once for one operation: each call
// runs on a thread of its own, which the caller waits for at most kAnswerWithin (as the notification
// server's calls are bounded), and is cancelled then. At most kMaxWaiting calls wait on the keyring at
// once (one more is refused at once; a cancelled call keeps its place until its thread has ended), and
// once a call ran out of time the keyring is not asked again for kQuietFor (calls meanwhile are refused
// at once, as when no keyring runs).
class KeyringCalls {
 public:
  static constexpr std::size_t kMaxWaiting = 8;
  static constexpr std::chrono::seconds kQuietFor{10};
  static constexpr std::chrono::milliseconds kAnswerWithin = common::glib::kSessionBusLimit;
  using Clock = std::chrono::steady_clock;

  static KeyringCalls& instance() {
    // Kept for the process: a call given up may still end on its own thread after exit has begun.
    static auto* calls = new KeyringCalls;
    return *calls;
  }

  // One call's place among those that may wait, given back when it goes.
  class Place {
   public:
    explicit Place(KeyringCalls* calls) : calls_(calls) {}
    Place(Place&& o) noexcept : calls_(std::exchange(o.calls_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (!calls_) return;
      std::lock_guard lock(calls_->m_);
      --calls_->waiting_;
    }

   private:
    KeyringCalls* calls_;
  };

  common::Expected<Place, StoreError> enter() {
    std::lock_guard lock(m_);
    if (const auto now = Clock::now(); now < quiet_until_) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(quiet_until_ - now).count();
      return std::unexpected(StoreError{not_answering_text("it is asked again in " + std::to_string(left) + " s"), true});
    }
    if (waiting_ >= kMaxWaiting)
      return std::unexpected(StoreError{"the Secret Service is busy: " + std::to_string(kMaxWaiting) + " calls already wait for its answer"});
    ++waiting_;
    return Place(this);
  }
  void timed_out() {
    std::lock_guard lock(m_);
    quiet_until_ = Clock::now() + kQuietFor;
  }

 private:
  std::mutex m_;
  std::size_t waiting_ = 0;
  Clock::time_point quiet_until_{};
};

// One keyring call, made by `call` on a thread of its own with a cancellable of the call's own, which
// holds `place` and `bus` until it ends: its outcome, or, when it has not answered within
// kAnswerWithin, why not (the call is then cancelled, and the keyring is left alone for a while).
template <class T>
common::Expected<T, StoreError> bounded(KeyringCalls::Place place, HeldBus bus,
                                        std::function<common::Expected<T, StoreError>(GCancellable*)> call) {
  struct Call {
    std::mutex m;
    std::condition_variable cv;
    std::optional<common::Expected<T, StoreError>> outcome;
    GCancellable* cancellable = common::glib::GioApi::get().g_cancellable_new();
    ~Call() { common::glib::GobjectApi::get().g_object_unref(cancellable); }
  };
  auto c = std::make_shared<Call>();
  try {
    std::thread([c, place = std::move(place), bus = std::move(bus), call = std::move(call)] {
      ::pthread_setname_np(::pthread_self(), "tavrin-keyring");
      auto outcome = call(c->cancellable);
      std::lock_guard lock(c->m);
      c->outcome = std::move(outcome);
      c->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(StoreError{std::string("cannot start the thread of a keyring call: ") + e.what()});
  }
  std::unique_lock lock(c->m);
  if (!c->cv.wait_for(lock, KeyringCalls::kAnswerWithin, [&] { return c->outcome.has_value(); })) {
    lock.unlock();
    common::glib::GioApi::get().g_cancellable_cancel(c->cancellable);
    KeyringCalls::instance().timed_out();
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(KeyringCalls::kAnswerWithin).count();
    return std::unexpected(StoreError{not_answering_text("no answer within " + std::to_string(limit) + " s"), true});
  }
  return std::move(*c->outcome);
}

// A failure reported by the Secret Service itself (a locked collection, a refused prompt) keeps its
// text; any other one (no session bus to reach, no service that provides the Secret Service on it,
// none that answers in time) means that no keyring service runs.
StoreError take_error(const Api& api, GError* error, const char* fallback) {
  StoreError e{error && error->message ? error->message : fallback};
  const bool timed_out =
      error && error->domain == common::glib::GioApi::get().g_io_error_quark() && error->code == G_IO_ERROR_TIMED_OUT;
  if (error && error->domain != api.secret_error()) {
    e.text = timed_out ? not_answering_text(e.text) : no_keyring_text(e.text);
    e.unavailable = true;
  }
  if (timed_out) KeyringCalls::instance().timed_out();
  if (error) common::glib::GlibApi::get().g_error_free(error);
  return e;
}

// No session bus can be reached, found as GDBus would look for it: no address in the environment,
// no socket "bus" in the runtime folder, and no X display for an autolaunched bus. Every secret
// operation would then fail in GDBus with this reason; it is given without loading libsecret and
// GLib at all. Any other case (a setuid process included) is left to GDBus.
std::optional<StoreError> no_session_bus() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") || std::getenv("DISPLAY") || ::getauxval(AT_SECURE) != 0) return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime == '\0') return std::nullopt;
  struct stat st {};
  if (::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  return StoreError{no_keyring_text("Cannot autolaunch D-Bus without X11 $DISPLAY"), true};
}

class LibsecretStore final : public SecretStore {
public:
  common::Expected<void, StoreError> open(std::string_view service, std::string_view account) override {
    if (service.empty() || account.empty()) return std::unexpected(StoreError{"service and account must not be empty"});
    return {};
  }

  common::Expected<std::optional<std::string>, StoreError> read(std::string_view service,
                                                             std::string_view account) override {
    if (auto none = no_session_bus()) return std::unexpected(std::move(*none));
    auto lib = TAVRIN_TRY(api());
    auto place = TAVRIN_TRY(KeyringCalls::instance().enter());
    auto bus = TAVRIN_TRY(HeldBus::reach());
    using Found = std::optional<std::string>;
    return bounded<Found>(std::move(place), std::move(bus),
                          [&f = *lib, s = std::string(service), a = std::string(account)](
                              GCancellable* cancellable) -> common::Expected<Found, StoreError> {
                            GError* error = nullptr;
                            gchar* secret = f.lookup(&kSchema, cancellable, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
                            if (error) {
                              if (secret) f.free_password(secret);
                              return std::unexpected(take_error(f, error, "Secret Service lookup failed"));
                            }
                            if (!secret) return Found{};
                            std::string value(secret);
                            f.free_password(secret);
                            return Found{std::move(value)};
                          });
  }

  common::Expected<void, StoreError> write(std::string_view service, std::string_view account,
                                        std::string_view secret) override {
    if (auto none = no_session_bus()) return std::unexpected(std::move(*none));
    auto lib = TAVRIN_TRY(api());
    auto place = TAVRIN_TRY(KeyringCalls::instance().enter());
    auto bus = TAVRIN_TRY(HeldBus::reach());
    return bounded<void>(std::move(place), std::move(bus),
                         [&f = *lib, s = std::string(service), a = std::string(account), v = std::string(secret)](
                             GCancellable* cancellable) -> common::Expected<void, StoreError> {
                           const std::string label = s + ": " + a;
                           GError* error = nullptr;
                           const gboolean ok = f.store(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), cancellable,
                                                       &error, "service", s.c_str(), "account", a.c_str(), nullptr);
                           if (!ok || error) return std::unexpected(take_error(f, error, "Secret Service refused the item"));
                           return {};
                         });
  }

  common::Expected<bool, StoreError> remove(std::string_view service, std::string_view account) override {
    if (auto none = no_session_bus()) return std::unexpected(std::move(*none));
    auto lib = TAVRIN_TRY(api());
    auto place = TAVRIN_TRY(KeyringCalls::instance().enter());
    auto bus = TAVRIN_TRY(HeldBus::reach());
    return bounded<bool>(std::move(place), std::move(bus),
                         [&f = *lib, s = std::string(service), a = std::string(account)](
                             GCancellable* cancellable) -> common::Expected<bool, StoreError> {
                           GError* error = nullptr;
                           const gboolean removed =
                               f.clear(&kSchema, cancellable, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
                           if (error) return std::unexpected(take_error(f, error, "Secret Service delete failed"));
                           return removed != FALSE;
                         });
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace tavrin_app_lib::secure_storage
