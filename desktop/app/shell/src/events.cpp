/*
 * Expands the event list into a constant array, which callers read as a span or search by exact,
 * case-sensitive name.
 */
#include "tavrin/events.hpp"

#include <algorithm>
#include <array>

namespace tavrin_app_lib::events {

namespace {
constexpr std::array kEvents = {
#define TAVRIN_EVENT(id, wire, doc) EventInfo{wire, doc},
#include "tavrin/events.inc"
#undef TAVRIN_EVENT
};
}  // namespace

std::span<const EventInfo> event_list() { return kEvents; }

bool is_known_event(std::string_view name) {
  return std::ranges::any_of(kEvents, [&](const EventInfo& e) { return e.name == name; });
}

}  // namespace tavrin_app_lib::events
