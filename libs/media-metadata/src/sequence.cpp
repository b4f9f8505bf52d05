/*
 * Groups numbered frame files in a directory into image sequences and turns a user's path into the
 * frame to open. Files belong together when prefix, digit count and lower-cased extension agree;
 * the directory scan does the grouping, and the other lookups pick from its result. Nothing is
 * cached, so each lookup reads the directory again. The end of the file holds small name tests for
 * video files.
 */
#include "media_metadata/sequence.hpp"

#include <algorithm>
#include <map>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include <common/media_formats.hpp>
#include <common/utf8.hpp>

namespace media_metadata::sequence {

namespace fs = std::filesystem;

namespace {
// Changes only ASCII letters, so the result does not depend on the locale and other bytes pass
// through.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string ext_of(const fs::path& p) {
  std::string e = p.extension().string();
  if (!e.empty()) e.erase(0, 1);
  return e;
}

bool frame_ext(const std::string& lower_ext) {
  return common::media_formats::has_extension(common::media_formats::kFrame, lower_ext);
}

// The digit count is kept beside the number because "1" and "001" have the same value but belong
// to different sequences.
struct Split {
  std::string prefix;
  std::uint32_t number;
  std::size_t digits;
};

// Takes the digits at the end of the stem: "A001_C002_0012" gives prefix "A001_C002_", number 12
// and 4 digits. A stem with no final digits, or a number above 32 bits, gives nullopt.
std::optional<Split> split_stem(const std::string& stem) {
  std::size_t end = stem.size(), start = end;
  while (start > 0 && stem[start - 1] >= '0' && stem[start - 1] <= '9') --start;
  std::size_t digits = end - start;
  if (digits == 0 || digits > 65535) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = start; i < end; ++i) {
    v = v * 10 + static_cast<std::uint64_t>(stem[i] - '0');
    // Checking after every digit keeps `v` small enough that the next multiplication cannot
    // overflow 64 bits.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return Split{stem.substr(0, start), static_cast<std::uint32_t>(v), digits};
}
}  // namespace

bool is_sequence_frame_ext(const fs::path& p) { return frame_ext(lower(ext_of(p))); }

// Shows the extension as the first file spells it, for example "shot_[0001-0120].DNG"; the
// lower-cased form steps in when those bytes are not valid UTF-8. Numbers are zero-padded to the
// digit count, at most 64.
std::string ImageSequence::display_name() const {
  std::string ext = frames.empty() ? extension : frames.front().extension().native();
  if (!frames.empty() && !ext.empty()) ext.erase(0, 1);
  if (!common::valid_utf8(ext)) ext = extension;
  const auto width = static_cast<int>(std::min<std::size_t>(digit_count, 64));
  const std::uint32_t first = frame_numbers.empty() ? 0 : frame_numbers.front();
  const std::uint32_t last = frame_numbers.empty() ? 0 : frame_numbers.back();
  return fmt::format("{}[{:0{}}-{:0{}}].{}", prefix, first, width, last, width, ext);
}

std::vector<ImageSequence> detect_in_dir(const fs::path& dir) {
  using Key = std::tuple<std::string, std::size_t, std::string>;  // prefix, digits, extension
  // The ordered map makes the result follow prefix, then digit count, then extension, whatever
  // order the directory lists.
  std::map<Key, std::vector<std::pair<std::uint32_t, fs::path>>> groups;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    // An error midway stops the listing, but the files gathered so far are still grouped.
    if (ec) break;
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::string ext = lower(ext_of(p));
    if (!frame_ext(ext)) continue;
    std::error_code ec2;
    if (!fs::is_regular_file(p, ec2)) continue;
    auto split = split_stem(p.stem().string());
    if (!split) continue;
    groups[{split->prefix, split->digits, ext}].emplace_back(split->number, p);
  }
  std::vector<ImageSequence> out;
  for (auto& [key, files] : groups) {
    // Directory order is no guide to frame order, so the files are sorted by number; equal numbers
    // keep the order in which they were found.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ImageSequence s;
    s.dir = dir;
    std::tie(s.prefix, s.digit_count, s.extension) = key;
    for (const auto& [n, p] : files) {
      // "a_01.DNG" and "a_01.dng" share a group and a number; only the first is kept, so the
      // numbers rise strictly and stay parallel to `frames`.
      if (!s.frame_numbers.empty() && s.frame_numbers.back() == n) continue;
      s.frame_numbers.push_back(n);
      s.frames.push_back(p);
    }
    // One file is enough for these two extensions; others need at least two frames.
    bool single_ok = s.extension == "ari" || s.extension == "arx";
    if (s.frames.size() >= 2 || (single_ok && !s.frames.empty())) out.push_back(std::move(s));
  }
  return out;
}

// Picks the sequence with the most frames. Because of `>=`, a tie goes to the later one in key
// order.
std::optional<ImageSequence> primary_in_dir(const fs::path& dir) {
  auto all = detect_in_dir(dir);
  std::optional<ImageSequence> best;
  for (auto& s : all)
    if (!best || s.frames.size() >= best->frames.size()) best = std::move(s);
  return best;
}

// Matches by prefix, digit count and extension, not by number, so the named frame need not exist
// itself.
std::optional<ImageSequence> sequence_of(const fs::path& frame) {
  if (!is_sequence_frame_ext(frame) || !frame.has_parent_path()) return std::nullopt;
  auto split = split_stem(frame.stem().string());
  if (!split) return std::nullopt;
  std::string ext = lower(ext_of(frame));
  for (auto& s : detect_in_dir(frame.parent_path()))
    if (s.prefix == split->prefix && s.digit_count == split->digits && s.extension == ext) return std::move(s);
  return std::nullopt;
}

// A directory gives the first frame of its largest sequence, and an existing file is returned as
// it is. A missing frame file falls back to the largest sequence in its parent directory. When
// nothing fits, the path comes back unchanged.
fs::path resolve_path(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    if (auto s = primary_in_dir(p)) return s->first_frame();
    return p;
  }
  if (fs::exists(p, ec)) return p;
  if (is_sequence_frame_ext(p) && p.has_parent_path()) {
    if (auto s = primary_in_dir(p.parent_path())) return s->first_frame();
  }
  return p;
}

}  // namespace media_metadata::sequence

namespace media_metadata::video_type {

bool is_video_file(const std::filesystem::path& p) {
  std::string e = p.extension().string();
  if (e.empty()) return false;
  e.erase(0, 1);
  for (auto& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return common::media_formats::has_extension(common::media_formats::kVideo, e);
}

bool is_hidden_file(const std::filesystem::path& p) {
  std::string n = p.filename().string();
  return !n.empty() && n[0] == '.';
}

// The extension alone would let dot-files such as "._clip.mov" through, hence the second test.
bool is_indexable_video(const std::filesystem::path& p) { return is_video_file(p) && !is_hidden_file(p); }

}  // namespace media_metadata::video_type
