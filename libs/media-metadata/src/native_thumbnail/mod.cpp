#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "../kits_state.hpp"
#include "../log.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/native_thumbnail/codec.hpp"
#include "media_metadata/native_thumbnail/macos.hpp"
#include "media_metadata/native_thumbnail/native_thumbnail.hpp"
#include "media_metadata/native_thumbnail/vt_decode.hpp"
#include "media_metadata/smpte/mxf.hpp"
#include "media_metadata/thumbnail_norm.hpp"
#include "common/missing.hpp"
#include "common/utf8.hpp"

namespace media_metadata::native_thumbnail {

namespace {
constexpr const char* kModTarget = "media_metadata::native_thumbnail";
constexpr int kBoundSeconds = 5;

// The settings live on the heap for the whole process and are never destroyed: a worker that is still
// running while the process exits must find nothing torn down.
struct Settings {
  std::mutex m;
  std::shared_ptr<const testing::FullExtraction> full;  // null: the real extraction
  std::atomic<std::int64_t> bound_ns{std::chrono::nanoseconds(std::chrono::seconds(kBoundSeconds)).count()};
  std::atomic<std::uint64_t> started{0};
};
Settings& settings() {
  static auto* s = new Settings;
  return *s;
}

// An optional text as a debugging dump shows it: None, or Some("…") with quotes and backslashes escaped.
std::string debug_text(const std::optional<std::string>& t) {
  if (!t) return "None";
  std::string out = "Some(\"";
  for (char c : *t) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\")";
}

using common::display_text;

// One answer from one worker: shared between the caller and the worker, so either may go first.
struct Slot {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<Bytes> bytes;
};

void name_thread() {
  // The kernel keeps 15 characters of a thread's name.
  ::pthread_setname_np(::pthread_self(), "native-thumbnai");
}
}  // namespace

namespace gate {

ClipShape shape_of(const std::filesystem::path& path, const std::optional<std::string>& codec,
                   const std::optional<std::string>& chroma) {
  ClipShape s{{}, codec, chroma};
  std::string name = path.filename().native();
  if (name != "." && name != "..") {
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
      s.extension = common::lossy_utf8(std::string_view(name).substr(dot + 1));
      for (char& c : s.extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

bool skips(const Tally& t) { return !t.succeeded && (t.timed_out || t.failures >= 3); }

std::optional<Tally> tally_of(const Kits& kits, const ClipShape& shape) {
  if (!kits.state()) return std::nullopt;
  detail::Gate& g = kits.state()->native_gate;
  std::lock_guard lock(g.m);
  auto it = g.table.find(shape);
  if (it == g.table.end()) return std::nullopt;
  return it->second;
}

}  // namespace gate

RunOutcome run_bounded(std::filesystem::path path, bool full) {
  Settings& st = settings();
  std::shared_ptr<const testing::FullExtraction> seam;
  {
    std::lock_guard lock(st.m);
    seam = st.full;
  }
  auto slot = std::make_shared<Slot>();
  try {
    // A camera vendor's decoder may never return: the caller waits a bounded time and abandons the
    // worker, which is why it is a detached thread of its own and not a pool worker lost for good.
    // What the worker finds missing is the caller's to tell.
    std::thread worker([slot, seam, full, p = std::move(path), ledger = ::common::missing::current()] {
      name_thread();
      ::common::missing::Watch watch(ledger);
      std::optional<Bytes> bytes;
      if (full) {
        try {
          bytes = seam ? (*seam)(p) : extract_full(p);
        } catch (...) {
          bytes.reset();  // a failed worker answers no picture
        }
      }
      std::lock_guard lock(slot->m);
      slot->bytes = std::move(bytes);
      slot->done = true;
      slot->cv.notify_all();
    });
    st.started.fetch_add(1, std::memory_order_relaxed);
    worker.detach();
  } catch (const std::system_error&) {
    MM_WARN(kModTarget, "native_thumbnail: 无法创建工作线程");
    return {RunOutcome::Kind::NoImage, {}};
  }
  std::unique_lock lock(slot->m);
  auto bound = std::chrono::nanoseconds(st.bound_ns.load(std::memory_order_relaxed));
  if (!slot->cv.wait_for(lock, bound, [&] { return slot->done; })) return {RunOutcome::Kind::TimedOut, {}};
  if (!slot->bytes) return {RunOutcome::Kind::NoImage, {}};
  return {RunOutcome::Kind::Image, std::move(*slot->bytes)};
}

std::optional<Bytes> extract_with_format(const std::filesystem::path& path, const std::optional<std::string>& codec,
                                         const std::optional<std::string>& chroma, const Kits& kits) {
  gate::ClipShape shape = gate::shape_of(path, codec, chroma);
  detail::Gate* g = kits.state() ? &kits.state()->native_gate : nullptr;
  bool skipped = false;
  if (g) {
    std::lock_guard lock(g->m);
    auto it = g->table.find(shape);
    skipped = it != g->table.end() && gate::skips(it->second);
  }
  if (skipped) {
    MM_DEBUG(kModTarget, "native_thumbnail: 跳过完整提取（{}）：{}（codec={} chroma={}）", "同形状素材此前已确认取不到图",
             display_text(path), debug_text(codec), debug_text(chroma));
    MM_DEBUG(kModTarget, "native_thumbnail: {} 系统未能出图，交给后续兜底", display_text(path));
    return std::nullopt;
  }
  RunOutcome out = run_bounded(path, true);
  if (g) {
    std::lock_guard lock(g->m);
    gate::Tally& t = g->table[shape];
    switch (out.kind) {
      case RunOutcome::Kind::Image: t.succeeded = true; break;
      case RunOutcome::Kind::NoImage:
        if (t.failures != UINT32_MAX) ++t.failures;
        break;
      case RunOutcome::Kind::TimedOut: t.timed_out = true; break;
    }
  }
  switch (out.kind) {
    case RunOutcome::Kind::Image: return std::move(out.bytes);
    case RunOutcome::Kind::NoImage:
      MM_DEBUG(kModTarget, "native_thumbnail: {} 系统未能出图，交给后续兜底", display_text(path));
      return std::nullopt;
    case RunOutcome::Kind::TimedOut:
      MM_WARN(kModTarget, "native_thumbnail: {} 超过 {}s 未返回，放弃并交给后续兜底（同形状后续素材将直接跳过完整提取）",
              display_text(path), kBoundSeconds);
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {
bool is_mxf(const std::filesystem::path& path) {
  std::string e = gate::shape_of(path, std::nullopt, std::nullopt).extension;
  return e == "mxf";
}

// The first picture of an MXF file decoded, fitted and encoded.
std::optional<Bytes> mxf_first_frame(const std::filesystem::path& path) {
  auto file = io::FileReader::open(path);
  if (!file) return std::nullopt;
  // A DNxHD/DNxHR picture is never decoded here: its frame is not read for nothing.
  auto decodable = [](const std::optional<std::string>& name) { return !name || !name->starts_with("DNx"); };
  auto essence = smpte::mxf::read_first_picture_essence_with_codec(*file, decodable);
  if (!essence) return std::nullopt;
  auto& [bytes, label] = *essence;
  auto kind = codec::detect_codec(label, bytes);
  if (!kind) return std::nullopt;
  auto rgba = vt_decode::decode_first_frame(bytes, static_cast<std::uint8_t>(kind->kind), kind->fourcc);
  if (!rgba) return std::nullopt;
  auto fitted = thumbnail_norm::fit_rgba(rgba->pixels, rgba->width, rgba->height);
  if (!fitted) return std::nullopt;
  return thumbnail_norm::encode_rgba_to_webp(fitted->pixels, fitted->width, fitted->height);
}
}  // namespace

std::optional<Bytes> extract_full(const std::filesystem::path& path) {
  // Only regular files: a FIFO or a device would block the decoders for ever.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  if (auto sys = macos::system_thumbnail(path)) return sys;
  if (is_mxf(path)) return mxf_first_frame(path);
  return std::nullopt;
}

namespace testing {
void set_full_extraction(FullExtraction f) {
  Settings& st = settings();
  std::lock_guard lock(st.m);
  st.full = f ? std::make_shared<const FullExtraction>(std::move(f)) : nullptr;
}
void set_bound(std::chrono::nanoseconds bound) { settings().bound_ns.store(bound.count()); }
std::uint64_t workers_started() { return settings().started.load(); }
}  // namespace testing

}  // namespace media_metadata::native_thumbnail
