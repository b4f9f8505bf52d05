#pragma once
// A counted reference to a scripting object that lives inside the Bridge
// plugin. The plugin is told to let the object go when the last copy drops.

#include <memory>
#include <optional>
#include <string>

#include "resolve_client/rpc/json.hpp"

namespace resolve_client::rpc::handle {

struct HandleInner {
  explicit HandleInner(std::string id_) : id(std::move(id_)) {}
  ~HandleInner();
  HandleInner(const HandleInner&) = delete;
  HandleInner& operator=(const HandleInner&) = delete;
  const std::string id;
};

class Handle {
 public:
  static Handle make(std::string id);

  const std::string& id() const { return inner_->id; }
  // {"handle": id}
  Json to_json() const;
  long use_count() const { return inner_.use_count(); }

 private:
  explicit Handle(std::shared_ptr<HandleInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<HandleInner> inner_;
};

// The id of an object-form value: an object whose "handle" member is a string.
std::optional<std::string> optional_handle_id(const Json& value);

// Blocks until every release queued so far has been sent (tests, shutdown).
void wait_for_pending_releases();

}  // namespace resolve_client::rpc::handle
