// Registration of the protocol's descriptors with protobuf's generated pool.
#pragma once

#include <cstddef>

namespace tavrin::proto {

// Registers every linked message file's descriptors, once; safe from any thread, cheap after the
// first call. Until it has run, reflection (descriptors, JSON, Any packing) must not be used: protobuf
// registers files lazily only on the assumption that nothing reads the pool meanwhile. Programs
// register at start unless they defer (see lazy_descriptors.cpp); code that uses reflection calls
// this first (the cloud client does before every channel and every decode). In a program whose link
// deferred gRPC's static constructors, the first call runs them first: nothing of gRPC may be used
// before (the cloud client calls this before anything else when it makes a channel).
void register_descriptors();

// How many generated files' registrations the link sent to this program's deferral (0 where nothing is
// deferred). A program of the deferring form that finds 0 has a protobuf whose generated code no longer
// registers through the constructor the link wraps.
std::size_t deferred_file_count();

// How many of gRPC's static constructors the link left for register_descriptors() to run (0 where the
// link runs them at start). A program of the deferring form that finds 0 was linked with gRPC's own
// archives instead of the copies proto/CMakeLists.txt makes.
std::size_t deferred_constructor_count();

}  // namespace tavrin::proto
