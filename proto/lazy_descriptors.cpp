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
// The same first use runs gRPC's static constructors where the link deferred them (the start-up form
// links copies of gRPC's archives whose constructor lists the loader does not see): nothing of gRPC may
// be used before it, which the cloud client ensures by calling it before it makes a channel.
//
// This leans on a detail of protobuf's generated code (the constructor's name), not on its public
// interface, which has no way to defer registration. With a protobuf release whose generated code
// registers otherwise, the option wraps nothing and the files register at start: slower to start, never
// wrong; the test DeferredDescriptors.LinkDefersTheGeneratedFiles then fails, naming the cause.
#include "tavrin/proto/descriptors.hpp"

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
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

// The static constructors of gRPC's archives, which the link of a start-up program takes out of the list
// the loader runs (their section renamed, proto/CMakeLists.txt); the linker marks the ends of the list.
// Weak: a link without the renamed archives has no such list.
using Constructor = void (*)(int, char**, char**);
extern "C" {
extern const Constructor __start_tavrin_deferred_init[] __attribute__((weak));
extern const Constructor __stop_tavrin_deferred_init[] __attribute__((weak));
}

namespace {
// Filled by static constructors, before main and on one thread.
std::array<const Table*, 128> g_tables{};
std::size_t g_count = 0;
bool g_registered = false;

struct Runner {};

std::size_t deferred_constructors() {
  const auto begin = reinterpret_cast<std::uintptr_t>(__start_tavrin_deferred_init);
  const auto end = reinterpret_cast<std::uintptr_t>(__stop_tavrin_deferred_init);
  return begin != 0 && end > begin ? (end - begin) / sizeof(Constructor) : 0;
}

// Runs them once, in the order the loader would have, with the arguments it passes.
void run_deferred_constructors() {
  const std::size_t n = deferred_constructors();
  for (std::size_t i = 0; i < n; ++i) __start_tavrin_deferred_init[i](0, nullptr, environ);
}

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
    // gRPC's constructors, then the files: neither needs the other.
    run_deferred_constructors();
    for (std::size_t i = 0; i < g_count; ++i) register_now(g_tables[i]);
    g_registered = true;
  });
}

std::size_t deferred_file_count() { return g_count; }

std::size_t deferred_constructor_count() { return deferred_constructors(); }

}  // namespace tavrin::proto

namespace {
// After the generated files' constructors (which run at priority 102).
[[maybe_unused]] const bool g_eager = [] {
  if (!&tavrin_defer_descriptor_registration || !tavrin_defer_descriptor_registration)
    tavrin::proto::register_descriptors();
  return true;
}();
}  // namespace
