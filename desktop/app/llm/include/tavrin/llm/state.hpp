// The user's own chat endpoints, shared by every command: a list in insertion order behind a
// reader-writer lock, each endpoint with its API key in memory.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/llm/types.hpp"

namespace tavrin_app_lib::llm::state {

class LlmState {
 public:
  explicit LlmState(std::vector<types::LlmCustomEndpoint> endpoints = {}, std::set<std::string> inline_keys = {});

  // A copy of the first endpoint whose id equals `id` byte for byte.
  std::optional<types::LlmCustomEndpoint> find(std::string_view id) const;
  // A copy of the whole list, in order.
  std::vector<types::LlmCustomEndpoint> list() const;
  // Replaces the first endpoint of the same id in its place, or appends.
  void save(types::LlmCustomEndpoint endpoint);
  // Removes every endpoint of that id; true when one was removed.
  bool remove(std::string_view id);
  // Puts back a list and its inline keys taken with list and inline_keys: a change whose store
  // failed is taken back.
  void restore(std::vector<types::LlmCustomEndpoint> endpoints, std::set<std::string> inline_keys);

  // The ids whose key could not be moved into the secret store at start-up: the stored list keeps
  // their key inline until a save writes it to the store, so that no key is ever lost.
  std::set<std::string> inline_keys() const;
  void set_key_inline(const std::string& id, bool inline_key);

  // Held across a save's or delete's secret-store step, list change and write of the stored list,
  // so that the store and the stored list always follow the last change.
  std::mutex& change_mutex() { return change_m_; }

 private:
  mutable std::shared_mutex m_;
  std::vector<types::LlmCustomEndpoint> endpoints_;
  std::set<std::string> inline_keys_;
  std::mutex change_m_;
};

}  // namespace tavrin_app_lib::llm::state
