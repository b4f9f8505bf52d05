// Command selection over the 370 names of the command list, against a hash map lookup of the same
// names. Reports allocations per lookup (operator new is counted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrin/shell/commands.hpp"

namespace {
std::atomic<std::size_t> g_allocs{0};
#include "command_order.inc"
}  // namespace

// The counting operator new pairs malloc with free on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++g_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using tavrin_app_lib::shell::CommandTable;

CommandTable& table() {
  static CommandTable t = [] {
    CommandTable t;
    for (auto n : kCommandOrder) t.add(n, tavrin_app_lib::shell::Mode::Async, {}, [] {});
    return t;
  }();
  return t;
}

// Names as they arrive from a transport: separate buffers, not the table's own strings.
const std::vector<std::string>& incoming() {
  static std::vector<std::string> v(std::begin(kCommandOrder), std::end(kCommandOrder));
  return v;
}

void BM_TableFind(benchmark::State& state) {
  auto& t = table();
  const auto& names = incoming();
  std::size_t i = 0;
  std::size_t before = g_allocs.load();
  for (auto _ : state) {
    const auto* e = t.find(names[i]);
    benchmark::DoNotOptimize(e);
    if (++i == names.size()) i = 0;
  }
  state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TableFind);

void BM_UnorderedMapFind(benchmark::State& state) {
  std::unordered_map<std::string, int> map;
  for (std::size_t k = 0; k < std::size(kCommandOrder); ++k) map.emplace(std::string(kCommandOrder[k]), static_cast<int>(k));
  const auto& names = incoming();
  std::size_t i = 0;
  std::size_t before = g_allocs.load();
  for (auto _ : state) {
    auto it = map.find(names[i]);
    benchmark::DoNotOptimize(it);
    if (++i == names.size()) i = 0;
  }
  state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_UnorderedMapFind);

}  // namespace

BENCHMARK_MAIN();
