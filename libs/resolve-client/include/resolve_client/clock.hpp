#pragma once
// Time source of the Bridge client: every time-out and interval reads it, so
// tests can run them without waiting.
#include <common/clock.hpp>

namespace resolve_client {
using common::Clock;
using common::ManualClock;
using common::SystemClock;
using common::system_clock;
}  // namespace resolve_client
