#include "tavrin/llm/state.hpp"

#include <algorithm>

namespace tavrin_app_lib::llm::state {

LlmState::LlmState(std::vector<types::LlmCustomEndpoint> endpoints, std::set<std::string> inline_keys)
    : endpoints_(std::move(endpoints)), inline_keys_(std::move(inline_keys)) {}

std::optional<types::LlmCustomEndpoint> LlmState::find(std::string_view id) const {
  std::shared_lock lock(m_);
  for (const auto& e : endpoints_)
    if (e.id == id) return e;
  return std::nullopt;
}

std::vector<types::LlmCustomEndpoint> LlmState::list() const {
  std::shared_lock lock(m_);
  return endpoints_;
}

void LlmState::save(types::LlmCustomEndpoint endpoint) {
  std::unique_lock lock(m_);
  for (auto& e : endpoints_) {
    if (e.id == endpoint.id) {
      e = std::move(endpoint);
      return;
    }
  }
  endpoints_.push_back(std::move(endpoint));
}

bool LlmState::remove(std::string_view id) {
  std::unique_lock lock(m_);
  const auto n = std::erase_if(endpoints_, [&](const types::LlmCustomEndpoint& e) { return e.id == id; });
  if (n > 0) {
    if (auto it = inline_keys_.find(std::string(id)); it != inline_keys_.end()) inline_keys_.erase(it);
  }
  return n > 0;
}

void LlmState::restore(std::vector<types::LlmCustomEndpoint> endpoints, std::set<std::string> inline_keys) {
  std::unique_lock lock(m_);
  endpoints_ = std::move(endpoints);
  inline_keys_ = std::move(inline_keys);
}

std::set<std::string> LlmState::inline_keys() const {
  std::shared_lock lock(m_);
  return inline_keys_;
}

void LlmState::set_key_inline(const std::string& id, bool inline_key) {
  std::unique_lock lock(m_);
  if (inline_key) inline_keys_.insert(id);
  else inline_keys_.erase(id);
}

}  // namespace tavrin_app_lib::llm::state
