// A writer of TIFF structures for tests: both byte orders, IFD chains (loops included), SubIFDs, Exif,
// GPS and Interoperability pointers, Canon, Panasonic and Fujifilm maker notes, every type code,
// strips, tiles and previews as data blocks, and a JPEG wrapper with the EXIF APP1 segment.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media_test/bytes.hpp"

namespace mm_test::tiff {

// How a value is laid out: plain bytes, or references resolved when the file is laid out.
struct Value {
  enum class Kind { Plain, IfdPointers, BlockPointers, BlockLengths, MakerNote };
  Kind kind = Kind::Plain;
  std::uint16_t type = 1;
  std::uint32_t count = 0;
  Bytes bytes;                         // Plain: the value in the file's byte order
  std::vector<std::size_t> targets;    // IfdPointers (IFD indices), BlockPointers/BlockLengths (block indices)
  // MakerNote: the maker IFD, the header before it and whether offsets inside count from the note.
  std::size_t maker_ifd = 0;
  Bytes maker_header;
  bool relative = false;
};

class Builder {
 public:
  explicit Builder(bool little_endian = true) : le_(little_endian) {}
  bool little_endian() const { return le_; }

  // ---- values in this file's byte order
  Bytes num(std::uint64_t v, int n) const {
    Bytes b(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) b[le_ ? i : n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  }
  Value raw(std::uint16_t type, std::uint32_t count, Bytes bytes) const {
    Value v;
    v.type = type;
    v.count = count;
    v.bytes = std::move(bytes);
    return v;
  }
  Value byte(const std::vector<std::uint8_t>& xs) const { return raw(1, static_cast<std::uint32_t>(xs.size()), xs); }
  Value ascii(const std::string& s) const {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return raw(2, static_cast<std::uint32_t>(b.size()), b);
  }
  Value shorts(const std::vector<std::uint16_t>& xs) const { return ints(3, xs, 2); }
  Value longs(const std::vector<std::uint32_t>& xs) const { return ints(4, xs, 4); }
  Value sshorts(const std::vector<std::int16_t>& xs) const { return ints(8, xs, 2); }
  Value slongs(const std::vector<std::int32_t>& xs) const { return ints(9, xs, 4); }
  Value sbytes(const std::vector<std::int8_t>& xs) const { return ints(6, xs, 1); }
  Value rationals(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& xs) const {
    Bytes b;
    for (auto [n, d] : xs) put(b, cat({num(n, 4), num(d, 4)}));
    return raw(5, static_cast<std::uint32_t>(xs.size()), b);
  }
  Value srationals(const std::vector<std::pair<std::int32_t, std::int32_t>>& xs) const {
    Bytes b;
    for (auto [n, d] : xs)
      put(b, cat({num(static_cast<std::uint32_t>(n), 4), num(static_cast<std::uint32_t>(d), 4)}));
    return raw(10, static_cast<std::uint32_t>(xs.size()), b);
  }
  Value floats(const std::vector<float>& xs) const {
    Bytes b;
    for (float f : xs) {
      std::uint32_t u;
      std::memcpy(&u, &f, 4);
      put(b, num(u, 4));
    }
    return raw(11, static_cast<std::uint32_t>(xs.size()), b);
  }
  Value doubles(const std::vector<double>& xs) const {
    Bytes b;
    for (double d : xs) {
      std::uint64_t u;
      std::memcpy(&u, &d, 8);
      put(b, num(u, 8));
    }
    return raw(12, static_cast<std::uint32_t>(xs.size()), b);
  }
  Value undefined(const Bytes& b) const { return raw(7, static_cast<std::uint32_t>(b.size()), b); }

  // ---- structure
  std::size_t add_ifd() {
    ifds_.emplace_back();
    return ifds_.size() - 1;
  }
  Builder& entry(std::size_t ifd, std::uint16_t tag, Value v) {
    ifds_[ifd].entries.emplace_back(tag, std::move(v));
    return *this;
  }
  // LONG offsets of other IFDs (the Exif, GPS and Interoperability pointers, SubIFDs).
  Builder& pointer(std::size_t ifd, std::uint16_t tag, std::vector<std::size_t> targets) {
    Value v;
    v.kind = Value::Kind::IfdPointers;
    v.type = 4;
    v.count = static_cast<std::uint32_t>(targets.size());
    v.targets = std::move(targets);
    return entry(ifd, tag, std::move(v));
  }
  // The next-IFD pointer: another IFD, or a raw offset.
  Builder& next(std::size_t ifd, std::size_t target) {
    ifds_[ifd].next_ifd = target;
    return *this;
  }
  Builder& next_raw(std::size_t ifd, std::uint32_t offset) {
    ifds_[ifd].next_raw = offset;
    return *this;
  }
  // A data block placed after the directories (strips, tiles, previews).
  std::size_t add_block(Bytes b) {
    blocks_.push_back(std::move(b));
    return blocks_.size() - 1;
  }
  // Offsets and byte counts of blocks, as two LONG fields.
  Builder& blocks(std::size_t ifd, std::uint16_t offsets_tag, std::uint16_t counts_tag, std::vector<std::size_t> ids) {
    Value o;
    o.kind = Value::Kind::BlockPointers;
    o.type = 4;
    o.count = static_cast<std::uint32_t>(ids.size());
    o.targets = ids;
    Value c;
    c.kind = Value::Kind::BlockLengths;
    c.type = 4;
    c.count = static_cast<std::uint32_t>(ids.size());
    c.targets = std::move(ids);
    entry(ifd, offsets_tag, std::move(o));
    return entry(ifd, counts_tag, std::move(c));
  }
  // A MakerNote (tag 37500, UNDEFINED) holding `maker_ifd`: Canon (no header, absolute offsets),
  // Panasonic ("Panasonic\0\0\0", absolute) or Fujifilm ("FUJIFILM" and offset 12, relative).
  enum class Maker { Canon, Panasonic, Fujifilm };
  Builder& maker_note(std::size_t exif_ifd, std::size_t maker_ifd, Maker m) {
    Value v;
    v.kind = Value::Kind::MakerNote;
    v.type = 7;
    v.maker_ifd = maker_ifd;
    if (m == Maker::Panasonic) v.maker_header = Bytes{'P', 'a', 'n', 'a', 's', 'o', 'n', 'i', 'c', 0, 0, 0};
    if (m == Maker::Fujifilm) {
      v.maker_header = cat({ascii_bytes("FUJIFILM"), Bytes{12, 0, 0, 0}});
      v.relative = true;
    }
    embedded_.insert(maker_ifd);
    return entry(exif_ifd, 37500, std::move(v));
  }

  // The whole file: the header pointing at `first` (or at `first_raw` when given).
  Bytes build(std::size_t first = 0, std::optional<std::uint32_t> first_raw = std::nullopt) const {
    return lay_out(first, first_raw, true);
  }
  // The directories without the 8-byte header: IFD 0 first, offsets counted from its first byte (the form of
  // Fujifilm's MVTG box).
  Bytes build_headerless() const { return lay_out(0, std::nullopt, false); }

  static Bytes ascii_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

 private:
  Bytes lay_out(std::size_t first, std::optional<std::uint32_t> first_raw, bool header) const {
    Layout l;
    std::uint64_t pos = header ? 8 : 0;
    for (std::size_t i = 0; i < ifds_.size(); ++i) {
      if (embedded_.count(i)) continue;
      l.ifd_at[i] = pos;
      pos += ifd_size(i);
    }
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      pos += pos & 1;
      l.block_at[b] = pos;
      pos += blocks_[b].size();
    }
    Bytes out(static_cast<std::size_t>(pos), 0);
    if (header) {
      Bytes head = le_ ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
      std::memcpy(out.data(), head.data(), 4);
      write_at(out, 4, num(first_raw ? *first_raw : l.ifd_at.at(first), 4));
    }
    // Maker IFDs are written inside their notes; only the directories placed above are walked here.
    const auto top = l.ifd_at;
    for (const auto& [i, at] : top) write_ifd(out, i, at, 0, l);
    for (const auto& [b, at] : l.block_at) std::memcpy(out.data() + at, blocks_[b].data(), blocks_[b].size());
    return out;
  }

  struct Ifd {
    std::vector<std::pair<std::uint16_t, Value>> entries;
    std::optional<std::size_t> next_ifd;
    std::optional<std::uint32_t> next_raw;
  };
  struct Layout {
    std::map<std::size_t, std::uint64_t> ifd_at, block_at;
  };

  template <class T>
  Value ints(std::uint16_t type, const std::vector<T>& xs, int width) const {
    Bytes b;
    for (T x : xs) put(b, num(static_cast<std::uint64_t>(x), width));
    return raw(type, static_cast<std::uint32_t>(xs.size()), b);
  }
  static std::uint64_t even(std::uint64_t n) { return n + (n & 1); }
  std::uint64_t value_size(const Value& v) const {
    if (v.kind == Value::Kind::MakerNote) return v.maker_header.size() + ifd_size(v.maker_ifd);
    if (v.kind != Value::Kind::Plain) return std::uint64_t{v.count} * 4;
    return v.bytes.size();
  }
  // The directory, its next pointer and its out-of-line values.
  std::uint64_t ifd_size(std::size_t i) const {
    std::uint64_t n = 2 + 12 * ifds_[i].entries.size() + 4;
    for (const auto& [tag, v] : ifds_[i].entries) {
      std::uint64_t s = value_size(v);
      if (s > 4 || v.kind == Value::Kind::MakerNote || v.type == 5 || v.type == 10 || v.type == 12) n += even(s);
    }
    return n;
  }
  static void write_at(Bytes& out, std::uint64_t at, const Bytes& b) {
    if (!b.empty()) std::memcpy(out.data() + at, b.data(), b.size());
  }
  Bytes resolve(const Value& v, const Layout& l) const {
    Bytes b;
    for (std::size_t t : v.targets) {
      if (v.kind == Value::Kind::IfdPointers) put(b, num(l.ifd_at.at(t), 4));
      else if (v.kind == Value::Kind::BlockPointers) put(b, num(l.block_at.at(t), 4));
      else put(b, num(blocks_[t].size(), 4));
    }
    return b;
  }
  // Writes IFD `i` at `at`; offsets inside are written minus `base`.
  void write_ifd(Bytes& out, std::size_t i, std::uint64_t at, std::uint64_t base, Layout& l) const {
    const Ifd& d = ifds_[i];
    write_at(out, at, num(d.entries.size(), 2));
    std::uint64_t data = at + 2 + 12 * d.entries.size() + 4;
    for (std::size_t k = 0; k < d.entries.size(); ++k) {
      const auto& [tag, v] = d.entries[k];
      std::uint64_t e = at + 2 + 12 * k;
      std::uint32_t count = v.kind == Value::Kind::MakerNote ? static_cast<std::uint32_t>(value_size(v)) : v.count;
      write_at(out, e, cat({num(tag, 2), num(v.type, 2), num(count, 4)}));
      std::uint64_t size = value_size(v);
      bool inline_value = size <= 4 && v.kind != Value::Kind::MakerNote && v.type != 5 && v.type != 10 && v.type != 12;
      if (v.kind == Value::Kind::MakerNote) {
        write_at(out, e + 8, num(data - base, 4));
        write_at(out, data, v.maker_header);
        std::uint64_t ifd_at = data + v.maker_header.size();
        l.ifd_at[v.maker_ifd] = ifd_at;
        write_ifd(out, v.maker_ifd, ifd_at, v.relative ? data : base, l);
        data += even(size);
        continue;
      }
      Bytes bytes = v.kind == Value::Kind::Plain ? v.bytes : resolve(v, l);
      if (inline_value) {
        write_at(out, e + 8, bytes);
      } else {
        write_at(out, e + 8, num(data - base, 4));
        write_at(out, data, bytes);
        data += even(size);
      }
    }
    std::uint64_t next_at = at + 2 + 12 * d.entries.size();
    if (d.next_raw) write_at(out, next_at, num(*d.next_raw, 4));
    else if (d.next_ifd) write_at(out, next_at, num(l.ifd_at.at(*d.next_ifd) - base, 4));
  }

  bool le_;
  std::vector<Ifd> ifds_;
  std::vector<Bytes> blocks_;
  struct Embedded {
    std::vector<std::size_t> ids;
    std::size_t count(std::size_t i) const {
      for (auto x : ids)
        if (x == i) return 1;
      return 0;
    }
    void insert(std::size_t i) { ids.push_back(i); }
  } embedded_;
};

// A JPEG stream: SOI, the EXIF APP1 segment holding `tiff`, then `rest` (for example an EOI).
inline Bytes jpeg_with_exif(const Bytes& tiff, const Bytes& rest = {0xFF, 0xD9}) {
  std::size_t len = tiff.size() + 8;
  return cat({Bytes{0xFF, 0xD8, 0xFF, 0xE1}, be(len, 2), ascii("Exif"), Bytes{0, 0}, tiff, rest});
}

}  // namespace mm_test::tiff
