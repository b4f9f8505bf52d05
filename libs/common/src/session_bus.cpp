#include "common/session_bus.hpp"

#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/glib_api.hpp"

namespace common::glib {

namespace {

using Clock = std::chrono::steady_clock;

// One connection being made, which every caller meanwhile waits for.
struct Connecting {
  std::mutex m;
  std::condition_variable cv;
  const Clock::time_point began = Clock::now();
  GCancellable* cancellable = GioApi::get().g_cancellable_new();
  std::atomic<bool> done{false};
  GDBusConnection* bus = nullptr;  // this attempt's own reference, once made
  std::string why;
  std::string given_up;  // why the attempt was given up, once it was
  ~Connecting() {
    if (bus) GobjectApi::get().g_object_unref(bus);
    GobjectApi::get().g_object_unref(cancellable);
  }
};

std::mutex connecting_m;
// The attempt being made, or the last one; kept for the process (its thread may outlive every caller).
std::shared_ptr<Connecting>& current() {
  static auto* c = new std::shared_ptr<Connecting>;
  return *c;
}
// Why the process goes on without a session bus, once it does.
std::optional<std::string>& forgone() {
  static auto* f = new std::optional<std::string>;
  return *f;
}

std::string seconds(std::chrono::milliseconds d) { return std::to_string((d.count() + 999) / 1000) + " s"; }

struct Reached {
  GDBusConnection* bus = nullptr;
  std::string why;
  std::shared_ptr<Connecting> given_up;  // the attempt, when it outlasted the limit
};

Reached reach(std::chrono::milliseconds limit) {
  if (const std::string& why = gio_failure(); !why.empty()) return {nullptr, "GIO cannot be loaded: " + why, nullptr};
  std::shared_ptr<Connecting> c;
  {
    std::lock_guard lock(connecting_m);
    if (forgone()) return {nullptr, *forgone(), nullptr};
    auto& attempt = current();
    // An attempt that made a connection keeps its reference to it for the process, so that GIO's shared
    // connection stays open (GIO holds it only while someone does) and every later caller gets it at
    // once. An attempt that failed, was given up or whose connection has closed is made again.
    if (attempt && attempt->done && (!attempt->bus || GioApi::get().g_dbus_connection_is_closed(attempt->bus)))
      attempt.reset();
    if (!attempt) {
      auto made = std::make_shared<Connecting>();
      try {
        std::thread([made] {
          ::pthread_setname_np(::pthread_self(), "tavrin-bus-open");
          GError* error = nullptr;
          GDBusConnection* bus = GioApi::get().g_bus_get_sync(G_BUS_TYPE_SESSION, made->cancellable, &error);
          std::lock_guard lock(made->m);
          made->bus = bus;
          if (!bus) made->why = !made->given_up.empty() ? made->given_up : error ? error->message : "no session bus";
          if (error) GlibApi::get().g_error_free(error);
          made->done = true;
          made->cv.notify_all();
        }).detach();
      } catch (const std::system_error& e) {
        return {nullptr, std::string("cannot start the thread that connects to the session bus: ") + e.what(), nullptr};
      }
      attempt = std::move(made);
    }
    c = attempt;
  }
  std::unique_lock wait(c->m);
  if (!c->cv.wait_until(wait, c->began + limit, [&] { return c->done.load(); })) {
    const std::string why = "the session bus did not answer within " + seconds(limit);
    if (c->given_up.empty()) c->given_up = why;
    wait.unlock();
    // GIO gives up the connection it was making, and the thread ends.
    GioApi::get().g_cancellable_cancel(c->cancellable);
    return {nullptr, why, c};
  }
  if (!c->bus) return {nullptr, c->why, nullptr};
  return {static_cast<GDBusConnection*>((GobjectApi::get().g_object_ref)(c->bus)), "", nullptr};
}

}  // namespace

common::Expected<GDBusConnection*, std::string> session_bus(std::chrono::milliseconds limit) {
  Reached r = reach(limit);
  if (!r.bus) return std::unexpected(std::move(r.why));
  return r.bus;
}

std::optional<std::string> forgo_silent_session_bus(std::chrono::milliseconds limit) {
  Reached r = reach(limit);
  if (r.bus) GobjectApi::get().g_object_unref(r.bus);
  if (!r.given_up) return std::nullopt;
  {
    // Once the given-up attempt has ended GIO holds no connection being made: one asked for later
    // reads the address again.
    std::unique_lock wait(r.given_up->m);
    r.given_up->cv.wait_for(wait, limit, [&] { return r.given_up->done.load(); });
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  std::lock_guard lock(connecting_m);
  forgone() = r.why;
  return r.why;
}

}  // namespace common::glib
