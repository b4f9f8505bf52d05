// Writes the seeds of fuzz_resolve_blob into a folder: the test fixtures' clip records, field
// blobs, channel lists and clip names, each behind the byte that picks its decoder.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "resolve_library/fixture.hpp"

using namespace resolve_library;
using namespace std::string_literals;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  std::vector<std::string> seeds = {
      '\0' + plain_clip({{"Name", qt_typed_text("A")}, {"Duration", qt_typed(4, std::string(8, '\0'))},
                         {"Path", qt_typed_text("/Volumes/X")}}),
      '\0' + zstd_clip("/p", std::string("r[1-2]"), std::string("H.264"), std::string("f_%02d.mov"), 9),
      '\0' + zstd_clip("/q", std::nullopt, std::nullopt, std::nullopt, 4),
      '\1' + fields_blob_with_name("Interview"),
      '\2' + channels_blob(2, {channel_entry(1), channel_entry(2)}),
      "\3A001_[0001-0100].dpx\0/Volumes/Media\0A001_[00086400-00086500].dpx\0A001_%08d.dpx"s,
      "\3n[12-20]\0/v/\0\0" "50%%_%03d.exr"s,
  };
  for (std::size_t i = 0; i < seeds.size(); ++i) std::ofstream(dir / ("seed" + std::to_string(i)), std::ios::binary) << seeds[i];
  return 0;
}
