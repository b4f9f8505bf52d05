#include "media_metadata/kits.hpp"

#include <utility>

#include "kits_state.hpp"

namespace media_metadata {

namespace {
const SdkPaths kNoPaths{};
}  // namespace

Kits::Kits(SdkPaths paths) : state_(std::make_shared<detail::KitsState>(std::move(paths))) {}

Kits Kits::found_by(std::function<SdkPaths()> find) {
  Kits k;
  k.state_ = std::make_shared<detail::KitsState>(std::move(find));
  return k;
}

const SdkPaths& Kits::paths() const { return state_ ? state_->folders() : kNoPaths; }

Kits KitsSetting::current() const {
  std::lock_guard lock(m_);
  return kits_;
}

void KitsSetting::set(Kits kits) {
  {
    std::lock_guard lock(m_);
    std::swap(kits_, kits);
  }
  // The kits replaced are let go here, outside the lock; the last call that holds them releases what was
  // loaded from them.
}

}  // namespace media_metadata
