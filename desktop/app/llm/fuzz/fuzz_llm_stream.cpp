// Any bytes, cut into blocks at places the input chooses, go through the line parser of streamed
// answers: no crash, every piece is valid UTF-8 and non-empty, the held bytes stay within one line
// plus one block, and the pieces do not depend on where the blocks were cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "common/log.hpp"
#include "tavrin/llm/openai_stream.hpp"

namespace {

using tavrin_app_lib::llm::openai_client::ChatStreamParser;

constexpr std::size_t kMaxLine = 4096;

std::vector<std::string> run(std::string_view bytes, std::size_t step) {
  std::vector<std::string> pieces;
  ChatStreamParser p(
      [&](std::string_view piece) {
        if (piece.empty() || !common::valid_utf8(piece)) std::abort();
        pieces.emplace_back(piece);
      },
      kMaxLine);
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    auto block = bytes.substr(i, step);
    if (p.feed(block)) break;
    if (p.buffered() > kMaxLine + block.size()) std::abort();
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    common::log::set_sink([](common::log::Level, std::string_view, std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = run(bytes, bytes.size() + 1);
  auto cut = run(bytes, step);
  // Lines longer than the limit are skipped depending on the cuts; without them the cuts never matter.
  if (bytes.size() <= kMaxLine && whole != cut) std::abort();
  return 0;
}
