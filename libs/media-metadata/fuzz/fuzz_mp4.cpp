// libFuzzer entry: the MP4 reader, the sample resolver, the first-frame essence, Sony RTMD samples, N-RAW
// samples and the timed-metadata sessions over one input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/log.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/maker_formats/sony.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_metadata/mp4/nrmt.hpp"
#include "media_metadata/session.hpp"

namespace {
// Passes one input through the in-memory readers, a fresh one for each block, then writes it to a
// temporary file for the sessions. That file's path is set once at start, reused for every input,
// and removed when the process exits.
std::filesystem::path g_file;
// g_remove is declared after g_file and so destroyed before it, which keeps the path valid here.
// The error_code overload keeps the destructor from throwing.
struct RemoveAtExit {
  ~RemoveAtExit() {
    std::error_code ec;
    if (!g_file.empty()) std::filesystem::remove(g_file, ec);
  }
} g_remove;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::log::set_level(common::log::Level::Error);
  // The process id keeps fuzzers running side by side from overwriting each other's file.
  g_file = std::filesystem::temp_directory_path() / ("fuzz_mp4_" + std::to_string(::getpid()) + ".mp4");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace media_metadata;
  std::span<const std::uint8_t> bytes(data, size);
  {
    io::MemReader r(bytes);
    (void)mp4::mp4_read_metadata(r, false);
  }
  {
    io::MemReader r(bytes);
    if (auto info = mp4::read_info(r)) {
      for (const auto& t : info->tracks) {
        std::uint32_t n = t.tables.stsz ? t.tables.stsz->sample_count : 0;
        // Early samples, the last one and one past the end: a count of 5 gives 0, 1, 3, 4 and 5.
        // With a count of 0 the last two are both 0.
        for (std::uint32_t i : {0u, 1u, 3u, n ? n - 1 : 0u, n}) {
          auto loc = mp4::resolve_sample(t.tables, i);
          if (!loc) continue;
          (void)maker_formats::sony::read_sony_rtmd(r, loc->size, loc->offset);
          (void)mp4::box::nrmt::read_nikon_raw_sample(r, loc->offset, loc->size);
        }
      }
    }
  }
  {
    io::MemReader r(bytes);
    (void)mp4::first_sample::read_first_frame_essence(r);
  }
  {
    io::MemReader r(bytes);
    (void)maker_formats::sony::read_sony_rtmd(r, static_cast<std::uint32_t>(size), 0);
  }
  // The sessions read files: the input becomes one.
  if (std::FILE* f = std::fopen(g_file.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    // Closed before the session opens the file, so that no bytes are left in the buffer.
    std::fclose(f);
    auto s = session::open_timed_meta_session(g_file);
    for (std::uint32_t i : {0u, 1u, 3u}) (void)s->frame(i);
    (void)s->sampling();
  }
  return 0;
}
