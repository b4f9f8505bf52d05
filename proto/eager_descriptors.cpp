// Descriptor registration where it is not deferred: every generated file registered its descriptors from
// its own static constructor before main, so there is nothing left to do.
#include "tavrin/proto/descriptors.hpp"

namespace tavrin::proto {

void register_descriptors() {}

std::size_t deferred_file_count() { return 0; }

}  // namespace tavrin::proto
