#pragma once
// The names of the events the back end emits, from the one table in events.inc.

#include <span>
#include <string_view>

namespace tavrin_app_lib::events {

#define TAVRIN_EVENT(id, wire, doc) inline constexpr const char* id = wire;
#include "tavrin/events.inc"
#undef TAVRIN_EVENT

struct EventInfo {
  std::string_view name;
  std::string_view doc;
};

// Every event, in the table's order.
std::span<const EventInfo> event_list();
bool is_known_event(std::string_view name);

}  // namespace tavrin_app_lib::events
