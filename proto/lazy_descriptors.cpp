// Descriptor registration, deferred where a program asks for it.
//
// Every file protoc generates, and each of protobuf's own well-known types, registers its descriptors
// from a static constructor (`AddDescriptorsRunner`) that parses the whole serialized
// FileDescriptorProto before main: most of the instructions and heap of a short `tavrin invoke` that
// never speaks to the cloud. The link of a program in the start-up form sends those constructors here
// (`--wrap`, set on tavrin_proto for such programs), where they only note the file. The notes are registered, in the order the constructors ran, by
// `register_descriptors()`, which a program calls before its first use of reflection, or by the
// static constructor below, right after the files' own, in every program that does not define
// `tavrin_defer_descriptor_registration` as true (the `tavrin` executable does).
//
// Registration must finish before any thread reads the generated pool: protobuf adds files to the
// pool's index without a lock, on the assumption that this happens before main.
//
// This leans on a detail of protobuf's generated code (the constructor's name), not on its public
// interface, which has no way to defer registration. With a protobuf release whose generated code
// registers otherwise, the option wraps nothing and the files register at start: slower to start, never
// wrong; the test DeferredDescriptors.LinkDefersTheGeneratedFiles then fails, naming the cause.
#include "tavrin/proto/descriptors.hpp"

#include <array>
#include <cstddef>
#include <mutex>

namespace google::protobuf::internal {
struct DescriptorTable;
}
using Table = google::protobuf::internal::DescriptorTable;

extern "C" {
// Weak: a protobuf without the constructor links too (its files then never reach the wrappers below).
__attribute__((weak)) void __real__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(void*, const Table*);
}
// Defined (as true) by a program whose start must not pay for registration.
extern const bool tavrin_defer_descriptor_registration __attribute__((weak));

namespace {
// Filled by static constructors, before main and on one thread.
std::array<const Table*, 128> g_tables{};
std::size_t g_count = 0;
bool g_registered = false;

struct Runner {};

void register_now(const Table* table) {
  Runner runner;
  __real__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(&runner, table);
}
}  // namespace

extern "C" {
// The complete- and base-object constructors of AddDescriptorsRunner(const DescriptorTable*).
void __wrap__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(void*, const Table* table) {
  if (g_registered || g_count == g_tables.size()) register_now(table);
  else g_tables[g_count++] = table;
}
void __wrap__ZN6google8protobuf8internal20AddDescriptorsRunnerC2EPKNS1_15DescriptorTableE(void* self, const Table* table) {
  __wrap__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(self, table);
}
}

namespace tavrin::proto {

void register_descriptors() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::size_t i = 0; i < g_count; ++i) register_now(g_tables[i]);
    g_registered = true;
  });
}

std::size_t deferred_file_count() { return g_count; }

}  // namespace tavrin::proto

namespace {
// After the generated files' constructors (which run at priority 102).
[[maybe_unused]] const bool g_eager = [] {
  if (!&tavrin_defer_descriptor_registration || !tavrin_defer_descriptor_registration)
    tavrin::proto::register_descriptors();
  return true;
}();
}  // namespace
