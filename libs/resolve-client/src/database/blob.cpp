#include "resolve_client/database/blob.hpp"
#include "common/utf8.hpp"

#include <zstd.h>

#include <fmt/format.h>

#include <common/result.hpp>

#include <map>
#include <memory>
#include <vector>

#include "../log.hpp"

namespace resolve_client::database::blob {

using error::Error;

namespace {

constexpr const char* kBlobTarget = "resolve_client::database::blob";

Error fill_error() {
  return Error::io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer");
}

common::Expected<std::uint32_t, Error> read_u32(Cursor& c) {
  if (c.pos > c.data.size() || c.data.size() - c.pos < 4) {
    c.pos = c.data.size();
    return std::unexpected(fill_error());
  }
  auto b = reinterpret_cast<const unsigned char*>(c.data.data() + c.pos);
  c.pos += 4;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

common::Expected<void, Error> seek(Cursor& c, std::uint64_t n) {
  if (n > SIZE_MAX - c.pos)
    return std::unexpected(Error::io(std::make_error_code(std::errc::invalid_argument),
                                     "invalid seek to a negative or overflowing position"));
  c.pos += static_cast<std::size_t>(n);
  return {};
}


// Varint of at most 10 bytes; nothing when it does not end within them or within the data.
std::optional<std::uint64_t> varint(std::string_view d, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= d.size()) return std::nullopt;
    auto b = static_cast<unsigned char>(d[pos++]);
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

// One field of a message: its number, wire type and, for length-delimited fields, the payload.
// Nothing ends the scan.
struct ProtoField {
  std::uint32_t number;
  std::uint32_t wire;
  std::string_view payload;
};

std::optional<ProtoField> next_field(std::string_view d, std::size_t& pos) {
  if (pos >= d.size()) return std::nullopt;
  auto tag = varint(d, pos);
  if (!tag) return std::nullopt;
  ProtoField f{static_cast<std::uint32_t>(*tag >> 3), static_cast<std::uint32_t>(*tag & 7), {}};
  switch (f.wire) {
    case 0:
      if (!varint(d, pos)) return std::nullopt;
      return f;
    case 1:
      if (d.size() - pos < 8) return std::nullopt;
      pos += 8;
      return f;
    case 5:
      if (d.size() - pos < 4) return std::nullopt;
      pos += 4;
      return f;
    case 2: {
      auto len = varint(d, pos);
      if (!len || *len > d.size() - pos) return std::nullopt;
      f.payload = d.substr(pos, static_cast<std::size_t>(*len));
      pos += static_cast<std::size_t>(*len);
      return f;
    }
    default: return std::nullopt;
  }
}

common::Expected<std::string, std::string> decompress(std::string_view src, std::size_t limit) {
  // One decompression context per thread: making one per clip costs more than the clip itself.
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return std::unexpected(std::string("out of memory"));
  std::string out;
  out.resize_and_overwrite(limit, [](char*, std::size_t n) { return n; });
  std::size_t n = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), src.data(), src.size());
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace

std::string hex_list(std::string_view bytes, std::size_t limit) {
  std::string s = "[";
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i)
    s += fmt::format("{}{:02x}", i ? ", " : "", static_cast<unsigned char>(bytes[i]));
  return s + "]";
}

common::Expected<std::string, Error> read_string(Cursor& c) {
  auto len = TAVRIN_TRY(read_u32(c));
  std::size_t avail = c.pos <= c.data.size() ? c.data.size() - c.pos : 0;
  if (len > avail) {
    c.pos = c.data.size();
    return std::unexpected(Error::not_supported_data());
  }
  std::string_view bytes = c.data.substr(c.pos, len);
  c.pos += len;
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t u = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 8) | static_cast<unsigned char>(bytes[i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::unexpected(Error::not_supported_data());
      std::uint32_t lo = (std::uint32_t{static_cast<unsigned char>(bytes[i + 2])} << 8) | static_cast<unsigned char>(bytes[i + 3]);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(Error::not_supported_data());
      common::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::unexpected(Error::not_supported_data());
    } else {
      common::append_utf8(out, u);
    }
  }
  return out;
}

common::Expected<std::string, Error> binary_string(Cursor& c) {
  auto t = TAVRIN_TRY(read_u32(c));
  if (t != 10) return std::unexpected(Error::not_supported_data());
  TAVRIN_TRY_VOID(seek(c, 1));
  return read_string(c);
}

common::Expected<void, Error> skip_unconcerned_val(Cursor& c) {
  auto t = TAVRIN_TRY(read_u32(c));
  TAVRIN_TRY_VOID(seek(c, 1));
  switch (t) {
    case 1: return seek(c, 1);
    case 2: return seek(c, 4);
    case 4: case 5: return seek(c, 8);
    case 10: case 12: {
      auto len = TAVRIN_TRY(read_u32(c));
      return seek(c, len);
    }
    default: return std::unexpected(Error::unknown());
  }
}

std::optional<std::size_t> zstd_frame_offset(std::string_view blob) {
  static constexpr char kMagic[] = {'\x28', '\xB5', '\x2F', '\xFD'};
  for (std::size_t off : {std::size_t{9}, std::size_t{8}, std::size_t{4}})
    if (blob.size() > off + 4 && blob.compare(off, 4, std::string_view(kMagic, 4)) == 0) return off;
  return std::nullopt;
}

common::Expected<ClipInfo, Error> try_zstd_clip_info(std::string_view blob, std::size_t offset) {
  if (offset > blob.size()) return std::unexpected(Error::not_supported_data());
  auto msg = decompress(blob.substr(offset), kClipRecordLimit);
  if (!msg) {
    RC_LOG(warn, kBlobTarget, "[try_zstd_clip_info] zstd decompress failed at offset {}: {}", offset, msg.error());
    return std::unexpected(Error::not_supported_data());
  }
  std::map<std::uint32_t, std::string> found;
  std::size_t pos = 0;
  while (auto f = next_field(*msg, pos)) {
    if (f->wire == 2 && (f->number == 1 || f->number == 2 || f->number == 5 || f->number == 6) && common::valid_utf8(f->payload))
      found[f->number] = std::string(f->payload);
  }
  auto it = found.find(1);
  if (it == found.end()) {
    RC_LOG(warn, kBlobTarget, "[try_zstd_clip_info] protobuf field 1 not found, first_32={}", hex_list(*msg, 32));
    return std::unexpected(Error::not_found("Clip path not found in decompressed data"));
  }
  ClipInfo info;
  info.path = it->second;
  auto opt = [&](std::uint32_t n) -> std::optional<std::string> {
    auto i = found.find(n);
    return i == found.end() ? std::nullopt : std::optional<std::string>(i->second);
  };
  info.range_name = opt(2);
  info.codec = opt(5);
  info.file_name = opt(6);
  return info;
}

common::Expected<ClipInfo, Error> read_clip_info(std::string_view blob) {
  if (blob.size() < 8) return std::unexpected(Error::not_supported_data());
  if (auto off = zstd_frame_offset(blob)) return try_zstd_clip_info(blob, *off);
  Cursor c{blob, 0};
  auto format = TAVRIN_TRY(read_u32(c));
  if (format == 1) {
    auto n = TAVRIN_TRY(read_u32(c));
    if (n == 0) return std::unexpected(Error::not_supported_data());
    for (std::uint32_t i = 0; i < n; ++i) {
      auto key = TAVRIN_TRY(read_string(c));
      if (key == "Path") return ClipInfo{TAVRIN_TRY(binary_string(c)), std::nullopt, std::nullopt, std::nullopt};
      TAVRIN_TRY_VOID(skip_unconcerned_val(c));
    }
    return std::unexpected(Error::not_supported_data());
  }
  RC_LOG(warn, kBlobTarget, "[read_clip_info] unknown format={}, first_bytes={}", format, hex_list(blob, 24));
  return std::unexpected(Error::not_supported_data());
}

std::optional<std::string_view> find_proto_field(std::string_view message, std::uint32_t number) {
  std::size_t pos = 0;
  while (auto f = next_field(message, pos))
    if (f->wire == 2 && f->number == number) return f->payload;
  return std::nullopt;
}

std::optional<std::string> read_custom_clip_name(std::string_view blob) {
  auto off = zstd_frame_offset(blob);
  if (!off) return std::nullopt;
  auto msg = decompress(blob.substr(*off), kFieldsBlobLimit);
  if (!msg) return std::nullopt;
  std::optional<std::string_view> cur = std::string_view(*msg);
  for (std::uint32_t n : {1u, 1u, 1u, 2u}) {
    cur = find_proto_field(*cur, n);
    if (!cur) return std::nullopt;
  }
  if (cur->empty() || !common::valid_utf8(*cur)) return std::nullopt;
  return std::string(*cur);
}

}  // namespace resolve_client::database::blob
