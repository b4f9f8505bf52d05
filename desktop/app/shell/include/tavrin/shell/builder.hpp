// The command builder: the command table with the typed descriptions of its commands, the typed
// events and the further exported types; `tavrin commands` and `tavrin bindings` print from it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/record.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::shell {

namespace detail {
template <class T>
constexpr std::string_view type_name() {
  if constexpr (common::IsRecord<T>) return common::record_info_v<T>.name;
  else if constexpr (common::IsUnion<T>) return common::union_info_v<T>.name;
  else return tavrin_enum_info(static_cast<const T*>(nullptr)).name;
}
[[noreturn]] void duplicate_event(const std::string& name);
}  // namespace detail

struct EventDesc {
  std::string name;  // the registered name
  std::string binding;  // lower camelCase of the payload type's name
  common::typedesc::TypeRef payload;
};

class Builder {
public:
  CommandTable commands;
  common::typedesc::Registry types;

  // Registers a typed event under the kebab-case of its payload type's name.
  template <class T>
  void event() {
    std::string type_name(detail::type_name<T>());
    std::string name = common::to_kebab_case(type_name);
    if (events_.count(name)) detail::duplicate_event(name);
    std::string binding = type_name;
    binding[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(binding[0])));
    events_.emplace(name, EventDesc{name, binding, common::describe<T>(types)});
  }
  // Registers an event whose name is not its payload type's (a plugin's own, as "deep-link://new-url"),
  // bound as `binding`.
  template <class T>
  void event(std::string name, std::string binding) {
    if (events_.count(name)) detail::duplicate_event(name);
    events_.emplace(name, EventDesc{name, std::move(binding), common::describe<T>(types)});
  }
  template <class T>
  void export_type() {
    common::describe<T>(types);
  }

  // The descriptions of all commands, in list order (built once).
  const std::vector<CommandDesc>& descriptions();
  const std::map<std::string, EventDesc>& events() const { return events_; }

  // `tavrin commands`: a JSON array of the command descriptions.
  std::string commands_json();
  // `tavrin bindings`: TypeScript bindings for the interface.
  std::string bindings_typescript();

private:
  std::map<std::string, EventDesc> events_;
  std::vector<CommandDesc> descriptions_;
  bool described_ = false;
};

}  // namespace tavrin_app_lib::shell
