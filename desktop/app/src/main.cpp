#include "app_lib.hpp"

#if TAVRIN_SYSTEM_LIBS_ON_FIRST_CALL
#include "lazy_link/library.hpp"
#endif

// A short `tavrin invoke` does not pay for protobuf's descriptors: the cloud client registers them
// before its first channel, and `tavrin run` at its start.
extern const bool tavrin_defer_descriptor_registration = true;

int main(int argc, char** argv) {
  tavrin_app_lib::FirstCallLibraries libraries;
#if TAVRIN_SYSTEM_LIBS_ON_FIRST_CALL
  libraries.load_all = &lazy_link::load_all;
  libraries.set_failure_hook = &lazy_link::set_failure_hook;
#endif
  return tavrin_app_lib::main_entry(argc, argv, libraries);
}
