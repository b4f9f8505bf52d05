#include <gtest/gtest.h>
#include <cstdlib>
#include "media_metadata/metadata.hpp"
TEST(Probe, Print) {
  const char* p = std::getenv("PROBE");
  if (!p) GTEST_SKIP();
  auto m = media_metadata::metadata::Metadata::parse(p);
  if (!m) { std::printf("ERR %s\n", m.error().display().c_str()); return; }
  std::printf("%s\n", media_metadata::metadata::to_json(*m).c_str());
}
