#pragma once
// The user's session bus, reached within a time limit. GIO's own connecting has none: a bus that takes
// the connection and never answers would hold the caller for ever, and every later caller behind it (GIO
// makes its one shared connection under a lock). Every part of the program that uses the session bus
// reaches it here.
#include <chrono>
#include <optional>
#include <string>

#include "common/result.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace common::glib {

// How long reaching the session bus may take.
inline constexpr std::chrono::milliseconds kSessionBusLimit{5000};

// GIO's shared connection to the session bus, as one reference of the caller's own (given back with
// g_object_unref), or why there is none: GIO's reason, or "the session bus did not answer within 5 s".
// The connection is made on a thread of its own, one at a time for the process: a caller while one is
// being made waits for that one, until `limit` after it began; then it is given up (its thread ends).
common::Expected<GDBusConnection*, std::string> session_bus(std::chrono::milliseconds limit = kSessionBusLimit);

// For a program whose libraries also reach the session bus on their own, with no time limit (GTK, as
// it makes a window's web view): reaches it first, and where it does not answer within `limit` the
// process goes on without one. session_bus then answers that at once, and DBUS_SESSION_BUS_ADDRESS
// names no bus ("disabled:"), so that the libraries, and the processes this one starts, fail at once
// instead of waiting for ever. The reason when the bus did not answer. Call before any other thread
// starts: it changes the environment.
std::optional<std::string> forgo_silent_session_bus(std::chrono::milliseconds limit = kSessionBusLimit);

}  // namespace common::glib
