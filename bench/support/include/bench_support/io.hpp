// Bytes this process has read so far (`rchar` of /proc/self/io): a reader's own, or a child's once it
// has been reaped.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace bench_support {

inline std::uint64_t rchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t v = 0;
  while (in >> key >> v)
    if (key == "rchar:") return v;
  return 0;
}

}  // namespace bench_support
