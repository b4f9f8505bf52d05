// Registration of the protocol's descriptors with protobuf's generated pool.
#pragma once

#include <cstddef>

namespace tavrin::proto {

// Registers every linked message file's descriptors, once; safe from any thread, cheap after the
// first call. Until it has run, reflection (descriptors, JSON, Any packing) must not be used: protobuf
// registers files lazily only on the assumption that nothing reads the pool meanwhile. Programs
// register at start unless they defer (see lazy_descriptors.cpp); code that uses reflection calls
// this first (the cloud client does before every channel and every decode).
void register_descriptors();

// How many generated files' registrations the link sent to this program's deferral (0 where nothing is
// deferred). A program of the deferring form that finds 0 has a protobuf whose generated code no longer
// registers through the constructor the link wraps.
std::size_t deferred_file_count();

}  // namespace tavrin::proto
