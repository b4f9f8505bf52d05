#include "app_lib.hpp"

// A short `tavrin invoke` does not pay for protobuf's descriptors: the cloud client registers them
// before its first channel, and `tavrin run` at its start.
extern const bool tavrin_defer_descriptor_registration = true;

int main(int argc, char** argv) { return tavrin_app_lib::main_entry(argc, argv); }
